/*
 * Turns the keys of a query into SQL conditions for two databases and walks the trees of object
 * files that fill the index. The attribute table drives the query side: whereClause looks each key
 * up in it, skips keys below the query's level, and has condition append the key's values to
 * params while it returns SQL text holding only placeholders. The two dialects differ in
 * placeholders, wildcard operators and the way text is decoded, so each choice is made for both.
 * On the file side, readObjectFiles runs on forEachObjectFile and passes rows to the caller's add,
 * which can end the walk.
 */
#include "IndexQuery.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dcmcharset.h"
#include "receivednames.h"
#include "searchform.h"

namespace indexquery {

namespace {

// The modalities of a study, as one value of "\"-separated terms.
constexpr const char* kModalities = "REPLACE(GROUP_CONCAT(DISTINCT modality), ',', '\\')";
// PostgreSQL takes the backslash as separator directly. SQLite's GROUP_CONCAT accepts no separator
// together with DISTINCT, so there the commas it puts in are replaced afterwards.
constexpr const char* kSharedModalities = "string_agg(DISTINCT modality, '\\')";
// Its SOP classes, alike.
constexpr const char* kClasses = "REPLACE(GROUP_CONCAT(DISTINCT sop_class_uid), ',', '\\')";
constexpr const char* kSharedClasses = "string_agg(DISTINCT sop_class_uid, '\\')";

// Each entry has either a column or a pair of aggregates, never both, and code tells the two kinds
// apart by testing column for null. The level is the highest one at which a key takes part in
// matching: a kSeries attribute is ignored in a STUDY query. The character set sits at kPatient
// and so belongs to every level.
const Attribute kAttributes[] = {
    {0x00100020, kPatient, "patient_id", nullptr, nullptr},
    {0x00100010, kPatient, "patient_name", nullptr, nullptr},
    {0x00100030, kPatient, "birth_date", nullptr, nullptr},
    {0x00100040, kPatient, "sex", nullptr, nullptr},
    {0x00080005, kPatient, "charset", nullptr, nullptr},
    {0x00201200, kPatient, nullptr, "COUNT(DISTINCT study_uid)", "COUNT(DISTINCT study_uid)"},
    {0x00201202, kPatient, nullptr, "COUNT(DISTINCT series_uid)", "COUNT(DISTINCT series_uid)"},
    {0x00201204, kPatient, nullptr, "COUNT(DISTINCT sop_instance_uid)",
     "COUNT(DISTINCT sop_instance_uid)"},
    {0x0020000D, kStudy, "study_uid", nullptr, nullptr},
    {0x00200010, kStudy, "study_id", nullptr, nullptr},
    {0x00080020, kStudy, "study_date", nullptr, nullptr},
    {0x00080030, kStudy, "study_time", nullptr, nullptr},
    {0x00080050, kStudy, "accession", nullptr, nullptr},
    {0x00081030, kStudy, "study_description", nullptr, nullptr},
    {0x00080090, kStudy, "referring_physician", nullptr, nullptr},
    {0x00080061, kStudy, nullptr, kModalities, kSharedModalities},
    {0x00080062, kStudy, nullptr, kClasses, kSharedClasses},
    {0x00201206, kStudy, nullptr, "COUNT(DISTINCT series_uid)", "COUNT(DISTINCT series_uid)"},
    {0x00201208, kStudy, nullptr, "COUNT(DISTINCT sop_instance_uid)",
     "COUNT(DISTINCT sop_instance_uid)"},
    {0x0020000E, kSeries, "series_uid", nullptr, nullptr},
    {0x00080060, kSeries, "modality", nullptr, nullptr},
    {0x00200011, kSeries, "series_number", nullptr, nullptr},
    {0x0008103E, kSeries, "series_description", nullptr, nullptr},
    {0x00201209, kSeries, nullptr, "COUNT(DISTINCT sop_instance_uid)",
     "COUNT(DISTINCT sop_instance_uid)"},
    {0x00080016, kImage, "sop_class_uid", nullptr, nullptr},
    {0x00080018, kImage, "sop_instance_uid", nullptr, nullptr},
    {0x00200013, kImage, "instance_number", nullptr, nullptr},
};
// The two computed attributes that can restrict a query; the computed counts are returned but add
// no condition.
constexpr uint32_t TAG_MODALITIESINSTUDY = 0x00080061;
constexpr uint32_t TAG_SOPCLASSESINSTUDY = 0x00080062;

// A wildcard value as a GLOB pattern: "*" and "?" keep their meaning, "[" is literal.
std::string globPattern(const std::string& value) {
    // "[[]" is a set whose one member is "[", which makes it literal: "A[1*" becomes "A[[]1*".
    std::string out;
    for (char c : value) {
        if (c == '[')
            out += "[[]";
        else
            out += c;
    }
    return out;
}

// The same as a LIKE pattern (backslash its escape): "*" and "?" become "%" and "_",
// which, like the backslash, are literal in the value.
std::string likePattern(const std::string& value) {
    // Example: "A_1*" becomes "A\_1%", so the underscore matches only itself and the star any run
    // of characters.
    std::string out;
    for (char c : value) {
        if (c == '*')
            out += '%';
        else if (c == '?')
            out += '_';
        else if (c == '%' || c == '_' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

// The next parameter's place holder, once its value is in params.
std::string placeholder(Dialect dialect, const std::vector<std::string>& params) {
    // PostgreSQL's number is the count of params, so the value must be pushed first: the third
    // value gives "$3", counting those the caller had put there before. SQLite binds its bare "?"
    // by position, so text and values must grow in the same order.
    return dialect == Dialect::Sqlite ? "?" : "$" + std::to_string(params.size());
}

// The SQL condition that matches `expression` against one key value (universal keys give
// none), its parameters appended to params.
std::string condition(Dialect dialect, const std::string& expression, const IndexKey& key,
                      std::vector<std::string>* params) {
    const std::string& v = key.value;
    // An empty result means no restriction, and callers must leave it out of the SQL. A "*" is not
    // sent as a pattern.
    if (v.empty() || v == "*") return std::string();
    // A UID list matches any of its members: "1.2\1.3" gives "IN (?,?)" or "IN ($1,$2)". Other
    // value representations go on to the tests below with their backslash untouched.
    if (key.vr == "UI" && v.find('\\') != std::string::npos) {
        std::string list;
        for (const std::string& uid : split(v, '\\')) {
            params->push_back(uid);
            list += (list.empty() ? "" : ",") + placeholder(dialect, *params);
        }
        return expression + " IN (" + list + ")";
    }
    // A range, compared as text, which works because these values run from the largest unit to the
    // smallest. "20240101-20240131" gives both bounds, "20240101-" only the lower one. This test
    // comes before the wildcard test.
    if ((key.vr == "DA" || key.vr == "TM" || key.vr == "DT") && v.find('-') != std::string::npos) {
        const auto dash = v.find('-');
        const std::string from = v.substr(0, dash), to = v.substr(dash + 1);
        std::string out;
        if (!from.empty()) {
            params->push_back(from);
            out += expression + " >= " + placeholder(dialect, *params);
        }
        if (!to.empty()) {
            // An upper bound covers all of its last unit: 1200 includes 120059.
            params->push_back(to + "\x7f");
            out += std::string(out.empty() ? "" : " AND ") + expression +
                   " <= " + placeholder(dialect, *params);
        }
        // A lone "-" has neither bound and restricts nothing. The parentheses keep the two bounds
        // together wherever the condition is placed.
        return out.empty() ? out : "(" + out + ")";
    }
    // GLOB distinguishes letter case, as LIKE does in PostgreSQL, while SQLite's own LIKE ignores
    // it for ASCII letters.
    if (v.find_first_of("*?") != std::string::npos) {
        if (dialect == Dialect::Sqlite) {
            params->push_back(globPattern(v));
            return expression + " GLOB ?";
        }
        params->push_back(likePattern(v));
        return expression + " LIKE " + placeholder(dialect, *params);
    }
    params->push_back(v);
    return expression + " = " + placeholder(dialect, *params);
}

}  // namespace

const Attribute* attributeOf(uint32_t tag) {
    // The pointer returned leads into the static table and stays valid; null means that the
    // attribute is not indexed.
    for (const Attribute& a : kAttributes)
        if (a.tag == tag) return &a;
    return nullptr;
}

// The comparison is exact, so "study" in lower case gives -1.
int levelOf(const std::string& level) {
    if (level == "PATIENT") return kPatient;
    if (level == "STUDY") return kStudy;
    if (level == "SERIES") return kSeries;
    if (level == "IMAGE") return kImage;
    return -1;
}

uint32_t groupTag(int level) {
    switch (level) {
        case kPatient:
            return 0x00100020;
        case kStudy:
            return 0x0020000D;
        case kSeries:
            return 0x0020000E;
        // Takes kImage and also any value that is no level, such as the -1 of levelOf.
        default:
            return 0x00080018;
    }
}

// The lookup is used without a null test: each tag groupTag returns must keep an entry with a
// column in kAttributes.
const char* groupColumn(int level) { return attributeOf(groupTag(level))->column; }

std::vector<std::string> split(const std::string& text, char separator) {
    // The result is never empty: empty text gives one empty part, and a separator at the end gives
    // a last empty part, so "A\" becomes "A" and "".
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool plainAscii(const std::string& text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass as below 0x80 without
    // the cast. Empty text counts as plain.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string sortedTerms(const std::string& value) {
    if (value.find('\\') == std::string::npos) return value;
    std::vector<std::string> terms = split(value, '\\');
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    std::string joined;
    // An empty term sorts to the front and disappears here, since joined is still empty when the
    // next one is added: "\CT" becomes "CT".
    for (const std::string& term : terms) joined += (joined.empty() ? "" : "\\") + term;
    return joined;
}

void settleValues(const std::vector<IndexKey>& keys, std::vector<std::string>* values) {
    // keys and values run in parallel; the shorter of the two ends the loop.
    for (size_t i = 0; i < keys.size() && i < values->size(); ++i)
        if (keys[i].tag == TAG_MODALITIESINSTUDY || keys[i].tag == TAG_SOPCLASSESINSTUDY)
            (*values)[i] = sortedTerms((*values)[i]);
}

const char* decodedColumn(const char* column) {
    // Compares the text, not the pointers; column must not be null, and the names must stay equal
    // to those in kAttributes.
    if (std::strcmp(column, "patient_name") == 0) return "patient_name_text";
    if (std::strcmp(column, "referring_physician") == 0) return "referring_physician_text";
    return nullptr;
}

std::string whereClause(Dialect dialect, int level, const std::vector<IndexKey>& keys,
                        std::vector<std::string>* params, bool fuzzy) {
    // The result starts with " AND " when it is not empty, so the caller's SQL needs a condition
    // in front of it.
    std::string where;
    // The query's own character set, for the values that are not plain ASCII.
    std::string queryCharset;
    // A pass of its own, because the character set may stand after the keys whose values it
    // decodes.
    for (const IndexKey& key : keys)
        if (key.tag == 0x00080005) queryCharset = key.value;
    for (const IndexKey& key : keys) {
        const Attribute* a = attributeOf(key.tag);
        if (a == nullptr || a->level > level) continue;
        std::string c;
        if (a->column != nullptr) {
            if (key.tag == 0x00080005) continue;  // returned, never matched
            const bool text = key.vr == "PN" || key.vr == "LO" || key.vr == "SH" ||
                              key.vr == "ST" || key.vr == "LT";
            // The local index keeps names decoded as well; other text is decoded as read.
            const char* stored = decodedColumn(a->column);
            // With PostgreSQL the fuzzy flag has no effect and a name takes one of the branches
            // below.
            if (fuzzy && dialect == Dialect::Sqlite && key.vr == "PN") {
                // Fuzzy semantic matching: both sides decoded and folded alike.
                IndexKey folded = key;
                // Decoding comes before folding, because the search form is made from text and not
                // from bytes in the query's character set. The stored side names ISO_IR 192
                // (UTF-8) when its column is already decoded, and otherwise the row's own charset.
                folded.value = searchForm(DcmCharacterSet(queryCharset).decode(key.value));
                const std::string column = stored != nullptr
                                               ? std::string("folded(") + stored + ", 'ISO_IR 192')"
                                               : std::string("folded(") + a->column + ", charset)";
                c = condition(dialect, column, folded, params);
            } else if (text && !plainAscii(key.value)) {
                // Matched on the decoded text of both sides (PostgreSQL holds it decoded).
                IndexKey decoded = key;
                decoded.value = DcmCharacterSet(queryCharset).decode(key.value);
                const std::string column = dialect != Dialect::Sqlite ? std::string(a->column)
                                           : stored != nullptr
                                               ? std::string(stored)
                                               : std::string("decoded(") + a->column + ", charset)";
                c = condition(dialect, column, decoded, params);
            } else {
                // Plain ASCII text and values that are not text are compared with the column as
                // stored, without a decoding function around it.
                c = condition(dialect, a->column, key, params);
            }
        } else if (key.tag == TAG_MODALITIESINSTUDY || key.tag == TAG_SOPCLASSESINSTUDY) {
            // A study matches when one of its objects has one of the values.
            const bool modalities = key.tag == TAG_MODALITIESINSTUDY;
            IndexKey one = key;
            // condition chooses its branch by the value representation, so it is set here from the
            // attribute and does not depend on what the key carried.
            one.vr = modalities ? "CS" : "UI";
            std::string any;
            for (const std::string& value : split(key.value, '\\')) {
                one.value = value;
                std::string m =
                    condition(dialect, modalities ? "modality" : "sop_class_uid", one, params);
                if (m.empty()) {
                    any.clear();
                    break;
                }
                any += (any.empty() ? "" : " OR ") + m;
            }
            // The subquery selects whole studies, not single rows. For a study with CT and MR
            // objects, a query for CT still keeps the MR rows, so its modalities and counts cover
            // the entire study.
            if (!any.empty())
                c = "study_uid IN (SELECT study_uid FROM instances WHERE " + any + ")";
        }
        if (!c.empty()) where += " AND " + c;
    }
    return where;
}

// Calls visit(path) for every object file under the roots (a regular file named ".dcm",
// not a link), root after root; visit returns false to stop the walk, and so does this.
bool forEachObjectFile(const std::vector<std::string>& roots,
                       const std::function<bool(const std::string&)>& visit) {
    namespace fs = std::filesystem;
    for (const std::string& root : roots) {
        std::error_code ec;
        // A root that does not exist or is no directory is passed over, and the walk goes on with
        // the next.
        if (!fs::is_directory(root, ec)) continue;
        for (fs::recursive_directory_iterator
                 it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            // is_regular_file follows links, so a link to a file passes it and only the is_symlink
            // test turns it away.
            if (!it->is_regular_file(ec) || it->is_symlink(ec) ||
                p.extension() != receivednames::kObject)
                continue;
            if (!visit(p.string())) return false;
        }
    }
    return true;
}

bool readObjectFiles(const std::vector<std::string>& roots, const StudyIndex::RowReader& read,
                     const std::function<void(size_t seen)>& progress,
                     std::unordered_set<std::string>* indexed, std::vector<std::string>* unreadable,
                     size_t* seen, size_t* added, const std::function<bool(const IndexRow&)>& add) {
    // Starts at the current time, so a walk shorter than three seconds reports no progress. The
    // clock is steady, so a change of the system time does not disturb the interval.
    auto last = std::chrono::steady_clock::now();
    return forEachObjectFile(roots, [&](const std::string& path) {
        // Adds to the caller's count, which is not reset here. With 10 files, 7 of them in indexed
        // and 1 unreadable, seen grows by 10 and added by 2.
        ++*seen;
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - last >= std::chrono::seconds(3)) {
            progress(*seen);
            last = now;
        }
        // erase both tests for the path and removes it, so after a full walk indexed holds just
        // the rows whose files were not met. The paths must be spelled as the walk builds them
        // from the roots.
        if (indexed != nullptr && indexed->erase(path) != 0) return true;  // has its row
        IndexRow row;
        if (!read(path, &row)) {
            if (unreadable != nullptr) unreadable->push_back(path);
            // An unreadable file does not end the walk; only a failed add does.
            return true;
        }
        if (!add(row)) return false;
        ++*added;
        return true;
    });
}

bool fileGone(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a path that has become a link counts as gone, in line with
    // the walk, which leaves links out.
    return ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode);
}

}  // namespace indexquery
