/*
 * Builds one constant table of settings and answers two kinds of name lookup on it. findSetting
 * walks the rows in order and stops at the first match, exact for a plain setting and by beginning
 * for a family. closestSettingName walks the same rows but scores each by edit distance, for names
 * the first lookup turned down. Both go through settingsSchema(), which builds the table on first
 * use and keeps it, so the pointers they return need no freeing.
 */
#include "settingsschema.h"

#include <algorithm>
#include <cctype>

namespace {

// The pair works because 1 > 0 makes hasRange() false. Use both or neither: kNoMinimum with a
// maximum of 100 would be a real range, 1 to 100.
constexpr long kNoMinimum = 1;  // with kNoMaximum: any whole number
constexpr long kNoMaximum = 0;
// 86400, the upper limit of the settings counted in seconds.
constexpr long kDay = 24 * 3600;

// The literal stays null here; defaultOn() tests the kind before it builds a string from the
// literal, so the null is never read.
SettingRow text(const char* name, const char* help) {
    return {name, SettingKind::Text, nullptr, 0, kNoMinimum, kNoMaximum, nullptr, help};
}
// The literal must not be null, since defaultOn() makes a std::string of it. It also fixes the
// default: "FALSE" means the flag starts on, "TRUE" that it starts off. Only `stays` may be null.
SettingRow flag(const char* name, const char* literal, const char* stays, const char* help) {
    return {name, SettingKind::Flag, literal, 0, kNoMinimum, kNoMaximum, stays, help};
}
// Nothing here compares defaultNumber with the range, so a new row has to keep its default inside
// minimum..maximum itself, as the present ones with a range do.
SettingRow number(const char* name, long defaultNumber, long minimum, long maximum,
                  const char* help) {
    return {name, SettingKind::Number, nullptr, defaultNumber, minimum, maximum, nullptr, help};
}

// Family rows are written out by position, so they depend on the member order of SettingRow. Their
// names must end in the dot: closestSettingName cuts a name just after its first dot before
// comparing. No other row has a dot in its name, which keeps a family from matching a plain
// setting.
std::vector<SettingRow> makeSchema() {
    return {
        text("ApplicationTitle", "application title"),
        text("AEtitle", "AE title senders must call (shown in the window)"),
        flag("CheckCalledAETitle", "FALSE", "the called AE title check stays on",
             "reject associations whose called AE title differs from AEtitle"),
        // Out of range stops the start with an error (the listener says so): no range here.
        number("ListeningPort", 104, kNoMinimum, kNoMaximum, "TCP port, 0 to 65535"),
        text("ListeningAddress", "empty: every address; otherwise exactly one numeric address"),
        number("AssociationRequestTimeout", 30, 1, kDay,
               "seconds a new connection has to deliver its whole A-ASSOCIATE-RQ"),
        number("MaxPendingConnections", 64, 1, 10000,
               "connections waiting at once for their association request"),
        // 0 (or absent): no bound.
        number("MaxAssociationsPerAddress", 0, 0, 100000,
               "connections from one peer address at once, waiting or being served"),
        flag("Debug", "FALSE", "debugging stays on", "verbose logging and message dumps"),
        flag("Silent", "TRUE", "silent mode stays off", "no echo, progress and message-dump lines"),
        flag("AssociationSummary", "TRUE", nullptr,
             "one log line per association; its grid row counts; progress lines only with Debug"),
        text("LogFile", "a copy of the log on disk, appended; relative: under BaseDir"),
        number("LogFileMaxMB", 10, 1, 100000,
               "megabytes at which LogFile is rotated (3 earlier files kept)"),
        number("nThreads", 1, 1, 1000,
               "associations served at once, and the rows of the Incoming Studies grid"),
        // 0 (or absent): never.
        number("IdleSlotReclaim", 0, 0, kDay,
               "seconds idle after which an association may be released to make room"),
        text("BaseDir", "root of everything Keldrin writes"),
        text("ImagesDir", "image tree, BaseDir/ImagesDir"),
        text("IncomingDir", "reception area, BaseDir/IncomingDir"),
        text("DirectoryStructure", "the fields that build each object's directory"),
        number("MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile", 512, kNoMinimum,
               kNoMaximum, "a \".short\" copy is written only for larger images"),
        number("WidthOrHeightOfShortFile", 512, kNoMinimum, kNoMaximum,
               "larger dimension of the \".short\" copy"),
        text("ProjectLeader", "project identifier for anonymisation"),
        flag("AutomaticAnonymization", "TRUE", "automatic anonymization stays off",
             "anonymise every received object from the start"),
        flag("WritePart10", "TRUE", "objects are filed as bare data sets, not as DICOM files",
             "file every object as a standard DICOM file"),
        text("DeidentificationProfile",
             "exactly Basic: the de-identification profile after the anonymised fields"),
        flag("AllowBurnedInAnnotation", "TRUE",
             "objects with burned-in annotation stay out of the anonymised tree",
             "with the profile, file objects whose Burned In Annotation is YES"),
        text("TransferSyntaxes", "transfer syntaxes accepted for storage, in order of preference"),
        flag("RememberWindow", "TRUE", nullptr, "the window reopens as it was last closed"),
        flag("DesktopNotifications", "TRUE", nullptr,
             "a desktop notification when an association stored images"),
        flag("OpenImagesFolderMenu", "TRUE", nullptr, "the File menu opens the image tree"),
        flag("ShowFreeSpace", "TRUE", nullptr, "the status line shows the free space"),
        flag("FitWindowToGrid", "TRUE", nullptr,
             "the window opens wide enough for every Incoming Studies column, Patient Name first"),
        flag("BusyIndicator", "TRUE", nullptr,
             "the header's bar moves only while objects arrive; no timer runs while idle"),
        flag("PreviewsInBackground", "TRUE", nullptr,
             "previews of large and of compressed images are written by worker threads"),
        flag("SyncBeforeSuccess", "TRUE",
             "objects are not flushed to disk before success is answered",
             "flush each filed object to stable storage before success is answered"),
        flag("Utf8FileNames", "TRUE", "names on disk keep the bytes the values came in",
             "directory names built from values are decoded into UTF-8"),
        number("AssociationTimeout", 180, 1, kDay,
               "seconds an established association may stay silent"),
        text("QueryRetrieve", "exactly Stored: C-FIND and C-MOVE answered from the index"),
        text("QueryRetrievePeers", "the peers that may query and retrieve"),
        flag("QueryExtendedNegotiation", "TRUE", nullptr,
             "accept relational queries and fuzzy name matching when a requester asks"),
        text("StoragePeers", "the only peers that may associate: AE, AE@address, AE#CN=name"),
        // A TlsPort that is not a port stops the start with an error (the listener says so).
        text("TlsPort", "a second listening port that speaks DICOM over TLS"),
        text("TlsCertificate", "PEM file of the receiver's own TLS certificate"),
        text("TlsPrivateKey", "PEM file of the key of TlsCertificate"),
        text("TlsCaCertificates", "PEM file of the trusted certificates: mutual TLS"),
        text("TlsProtocols", "the lowest TLS version, TLSv1.2 or TLSv1.3"),
        flag("StudyIndex", "TRUE", nullptr, "keep the index without QueryRetrieve=Stored"),
        text("IndexDatabase",
             "postgresql://user@host:port/dbname: the index in PostgreSQL, shared by instances"),
        text("IndexDatabasePasswordFile", "file holding the password of IndexDatabase's user"),
        text("InstanceName", "this receiver's name in a shared index (default host-AEtitle)"),
        {"InstanceAddress.", SettingKind::Family, nullptr, 0, kNoMinimum, kNoMaximum, nullptr,
         "[AE@]host:port of another instance, asked to send what this one cannot read"},
        flag("StorageCommitment", "TRUE", nullptr,
             "answer storage commitment requests (N-ACTION) with N-EVENT-REPORT"),
        number("CommitmentRetryHours", 24, 1, 24 * 365,
               "hours a storage commitment report is retried on new associations"),
        {"CommitmentDestination.", SettingKind::Family, nullptr, 0, kNoMinimum, kNoMaximum, nullptr,
         "host:port where an AE title takes its storage commitment reports"},
        {"MoveDestination.", SettingKind::Family, nullptr, 0, kNoMinimum, kNoMaximum, nullptr,
         "host:port of a C-MOVE destination, one line per AE title"},
        {"ForwardTo.", SettingKind::Family, nullptr, 0, kNoMinimum, kNoMaximum, nullptr,
         "AE@host:port a stored object is forwarded to, one line per destination name"},
        {"ForwardFilter.", SettingKind::Family, nullptr, 0, kNoMinimum, kNoMaximum, nullptr,
         "which objects go to the ForwardTo of the same name"},
    };
}

// `a` is the name being looked up and `b` the one in the table; the loop compares over the length
// of `b`, and what is left of `a` decides the result.
bool sameName(const std::string& a, const char* b, bool prefixOnly) {
    std::string::size_type i = 0;
    for (; b[i] != '\0'; ++i) {
        // A name that ends before `b` does matches in neither mode: "Debu" is not "Debug".
        if (i >= a.size()) return false;
        // toupper is undefined for negative values other than EOF, and a byte above 0x7F is
        // negative where char is signed, hence the casts.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    // Here i is the length of `b`. A family needs at least one more character: "MoveDestination.X"
    // (17 against 16) matches, the bare "MoveDestination." does not. A plain name must end here
    // too, so "Debugger" is not "Debug".
    return prefixOnly ? i < a.size() : i == a.size();
}

// Letters inserted, removed or replaced (case aside) to turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
    // One row of the edit distance table is enough: after round i, row[j] is the distance from the
    // first i letters of `a` to the first j of `b`.
    std::vector<size_t> row(b.size() + 1);
    // From an empty `a`, j letters have to be inserted. With `a` empty this row is the result.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The previous round's row[0], saved before the next line overwrites it with i, the cost
        // of removing i letters.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Still the previous round's value; the next column needs it as its diagonal once
            // row[j] is overwritten.
            const size_t above = row[j];
            const bool same = std::toupper(static_cast<unsigned char>(a[i - 1])) ==
                              std::toupper(static_cast<unsigned char>(b[j - 1]));
            // In order: remove a letter of `a`, insert one of `b`, or keep or replace. Swapped
            // letters count as two replacements, so "Degub" is 2 away from "Debug".
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Meant for names findSetting has refused; a known plain name would come back as itself. For a
// family the result is the common beginning with its dot, not a full name.
const char* closestSettingName(const std::string& name) {
    const char* best = nullptr;
    size_t bestDistance = 0;
    for (const SettingRow& row : settingsSchema()) {
        std::string candidate = row.name;
        std::string compared = name;
        // A family member is judged by its beginning: "MoveDestinaton.X" -> "MoveDestination.".
        if (row.kind == SettingKind::Family) {
            const std::string::size_type dot = name.find('.');
            // Without a dot the name cannot belong to a family, so family rows are left out of the
            // comparison.
            if (dot == std::string::npos) continue;
            // The dot is kept because the row's name has one, and the rest is cut so that a long
            // ending does not count as mistakes.
            compared = name.substr(0, dot + 1);
        }
        const size_t distance = editDistance(compared, candidate);
        // The null test lets the first row compared set bestDistance, whose initial 0 is no real
        // distance. On a tie the earlier row stays.
        if (best == nullptr || distance < bestDistance) {
            best = row.name;
            bestDistance = distance;
        }
    }
    // A slip is a few letters: at most three, and at most a third of the name.
    const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, name.size() / 3));
    // For five letters the limit is 5 / 3 = 1: "Debog" gets "Debug", while "Degub" at distance 2
    // gets null. From nine letters on it is 3. The length is that of the whole name, a family
    // member's ending included.
    return best != nullptr && bestDistance <= allowed ? best : nullptr;
}

const std::vector<SettingRow>& settingsSchema() {
    // Initialised once, even when several threads call first at the same time. The vector is
    // const, so it never reallocates and pointers to its rows hold until static objects are
    // destroyed at exit.
    static const std::vector<SettingRow> rows = makeSchema();
    return rows;
}

const SettingRow* findSetting(const std::string& name) {
    for (const SettingRow& row : settingsSchema()) {
        // The address is that of the row inside the static table, not of a copy; the loop variable
        // has to remain a reference for that.
        if (sameName(name, row.name, row.kind == SettingKind::Family)) return &row;
    }
    return nullptr;
}
