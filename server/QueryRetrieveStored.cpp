#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "IndexQuery.h"
#include "IndexWriter.h"
#include "QueryRetrieveSource.h"
#include "RetrieveKeys.h"
#include "StudyIndex.h"
#include "dcm.h"
#include "dcmcharset.h"

namespace {

constexpr uint32_t TAG_QUERYLEVEL = 0x00080052;
constexpr uint32_t TAG_RETRIEVEAETITLE = 0x00080054;

// The keys of an identifier: every element but the level and group lengths, with its value
// as text (trailing spaces and NULs removed); a sequence as a key without a value (sequence
// keys are returned, empty, and never matched).
std::vector<IndexKey> keysOf(DcmObject** identifier) {
    std::vector<IndexKey> keys;
    if (identifier == nullptr || *identifier == nullptr || (*identifier)->groups == nullptr)
        return keys;
    for (LstNode* g = (*identifier)->groups->head; g != nullptr; g = g->next) {
        auto* group = static_cast<DcmGroupItem*>(g);
        if (group->elements == nullptr) continue;
        for (LstNode* e = group->elements->head; e != nullptr; e = e->next) {
            const DcmElement& element = static_cast<DcmElementItem*>(e)->element;
            if (DCM_TAG_ELEMENT(element.tag) == 0 || element.tag == TAG_QUERYLEVEL) continue;
            std::string value;
            if (element.vr != DCM_SQ && element.value != nullptr &&
                element.length != DCM_UNDEFINED_LENGTH)
                value.assign(static_cast<const char*>(element.value), element.length);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\0'))
                value.pop_back();
            keys.push_back({element.tag, lookupVRText(element.vr), value});
        }
    }
    return keys;
}

constexpr uint32_t TAG_SPECIFICCHARACTERSET = 0x00080005;

// The key the index groups a level's matches by, as a return key; as CS, so that it is
// compared as stored, never decoded (a Patient ID is LO).
IndexKey groupKeyOf(const std::string& level) {
    return {indexquery::groupTag(indexquery::levelOf(level)), "CS", std::string()};
}

using indexquery::plainAscii;

// Turns the VR text of a key back into its code; text that names no VR becomes LO.
DcmVR vrOf(const std::string& text) {
    const int code = lookupVRCode(text.c_str());
    return code < 0 ? DCM_LO : static_cast<DcmVR>(code);
}

// Answers from the index of the received objects.
class StoredAnswers : public QueryRetrieveSource {
  public:
    StoredAnswers(StudyIndex& index, QueryLogLine log, InstanceAddressOf instanceAddress)
        : index_(index), log_(std::move(log)), instanceAddress_(std::move(instanceAddress)) {}

    bool findMatches(const QueryRequest& query, std::vector<QueryMatch>* matches) override {
        const std::vector<IndexKey> keys = keysOf(query.identifier);
        // An answer whose values are not plain ASCII names their character set, whether the
        // query asked for it or not: it is looked up as one more column.
        const bool charsetAsked = std::any_of(keys.begin(), keys.end(), [](const IndexKey& k) {
            return k.tag == TAG_SPECIFICCHARACTERSET;
        });
        std::vector<IndexKey> lookup = keys;
        if (!charsetAsked) lookup.push_back({TAG_SPECIFICCHARACTERSET, "CS", std::string()});
        // Last, the key the index groups the level by: it pairs a match with its decoded text
        // below, even when objects were filed between the two look-ups.
        const size_t groupColumn = lookup.size();
        lookup.push_back(groupKeyOf(query.level));
        // The answer covers every object answered before the query, on any association.
        IndexWriter::flushAll();
        std::vector<std::vector<std::string>> rows;
        std::vector<bool> mixed;
        IndexFindOptions options;
        options.fuzzy = query.fuzzy;
        options.mixedCharacterSets = &mixed;
        std::string error;
        if (!index_.find(query.level, lookup, &rows, &error, options)) {
            if (log_)
                log_("(SimpleStorage::findCallback) The index cannot answer the query: " + error);
            return false;
        }
        // A match whose objects were written in different character sets cannot name one
        // for its raw values: its text comes again decoded, and the answer is ISO_IR 192.
        std::map<std::string, std::vector<std::string>> decoded;
        if (std::find(mixed.begin(), mixed.end(), true) != mixed.end()) {
            IndexFindOptions again;
            again.fuzzy = query.fuzzy;
            again.decodedText = true;
            std::vector<std::vector<std::string>> decodedRows;
            if (index_.find(query.level, lookup, &decodedRows, &error, again))
                for (std::vector<std::string>& row : decodedRows)
                    if (row.size() > groupColumn) decoded[row[groupColumn]] = std::move(row);
        }
        const size_t charsetColumn =
            charsetAsked
                ? static_cast<size_t>(std::find_if(keys.begin(), keys.end(),
                                                   [](const IndexKey& k) {
                                                       return k.tag == TAG_SPECIFICCHARACTERSET;
                                                   }) -
                                      keys.begin())
                : keys.size();
        for (size_t m = 0; m < rows.size(); ++m) {
            const auto again = m < mixed.size() && mixed[m] && rows[m].size() > groupColumn
                                   ? decoded.find(rows[m][groupColumn])
                                   : decoded.end();
            const bool transcoded = again != decoded.end();
            std::vector<std::string>& row = transcoded ? again->second : rows[m];
            std::string values;
            for (size_t i = 0; i < keys.size(); ++i)
                if (i != charsetColumn || !charsetAsked) values += row[i];
            if (transcoded && !plainAscii(values)) row[charsetColumn] = "ISO_IR 192";
            QueryMatch match;
            for (size_t i = 0; i < keys.size(); ++i) {
                const std::string& value =
                    keys[i].tag == TAG_RETRIEVEAETITLE ? query.calledAETitle : row[i];
                match.push_back({keys[i].tag, vrOf(keys[i].vr), value});
            }
            if (!charsetAsked && !plainAscii(values)) {
                // The stored object's set; without one, what its bytes were read as.
                std::string charset = row[charsetColumn];
                if (charset.empty()) charset = validUtf8(values) ? "ISO_IR 192" : "ISO_IR 100";
                match.push_back({TAG_SPECIFICCHARACTERSET, DCM_CS, charset});
            }
            matches->push_back(std::move(match));
        }
        return true;
    }

    std::string findRefusal(const QueryRequest& query) override {
        return findKeysProblem(query.sopClass, query.level, keysOf(query.identifier),
                               query.relational);
    }

    std::string retrieveRefusal(const QueryRequest& query) override {
        return retrieveKeysProblem(query.sopClass, query.level, keysOf(query.identifier));
    }

    bool retrieveEntries(const QueryRequest& query, std::vector<RetrieveEntry>* entries) override {
        std::vector<StudyIndex::StoredObject> objects;
        IndexWriter::flushAll();
        std::string error;
        if (!index_.select(query.level, keysOf(query.identifier), &objects, &error)) {
            if (log_)
                log_("(SimpleStorage::moveCallback) The index cannot answer the retrieve: " +
                     error);
            return false;
        }
        for (const StudyIndex::StoredObject& o : objects) {
            // Another instance's object (a shared index) is sent from its path when this
            // one can read it there; otherwise its sub-operation fails, and this says why.
            RetrieveEntry entry{o.modality,       o.sopClassUID, o.sopInstanceUID, o.path,
                                o.transferSyntax, std::string(), std::string()};
            if (!o.instanceName.empty() && ::access(o.path.c_str(), R_OK) != 0) {
                const std::string address =
                    instanceAddress_ ? instanceAddress_(o.instanceName) : std::string();
                if (!address.empty()) {
                    entry.owner = o.instanceName;
                    entry.ownerAddress = address;
                }
                if (log_)
                    log_("(SimpleStorage::moveCallback) Object " + o.sopInstanceUID +
                         " was filed by instance " + o.instanceName + " as " + o.path +
                         ", which this instance cannot read; " +
                         (address.empty() ? std::string("its sub-operation fails")
                                          : "instance " + o.instanceName + " (" + address +
                                                ") is asked to send it"));
            }
            entries->push_back(std::move(entry));
        }
        return true;
    }

  private:
    StudyIndex& index_;
    QueryLogLine log_;
    InstanceAddressOf instanceAddress_;
};

// QueryRetrieve=Stored without a usable index: nothing can be answered.
class UnusableIndex : public QueryRetrieveSource {
  public:
    UnusableIndex(std::string reason, QueryLogLine log)
        : reason_(std::move(reason)), log_(std::move(log)) {}
    bool findMatches(const QueryRequest&, std::vector<QueryMatch>*) override {
        if (log_) log_("(SimpleStorage::findCallback) The query fails: " + reason_);
        return false;
    }
    bool retrieveEntries(const QueryRequest&, std::vector<RetrieveEntry>*) override {
        if (log_) log_("(SimpleStorage::moveCallback) The retrieve fails: " + reason_);
        return false;
    }

  private:
    std::string reason_;
    QueryLogLine log_;
};

}  // namespace

std::unique_ptr<QueryRetrieveSource> makeStoredAnswers(StudyIndex& index, QueryLogLine log,
                                                       InstanceAddressOf instanceAddress) {
    return std::make_unique<StoredAnswers>(index, std::move(log), std::move(instanceAddress));
}

std::unique_ptr<QueryRetrieveSource> makeUnusableIndexAnswers(const std::string& reason,
                                                              QueryLogLine log) {
    return std::make_unique<UnusableIndex>(reason, std::move(log));
}
