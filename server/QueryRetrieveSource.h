// Where the answers to C-FIND and C-MOVE come from. The server's query and retrieve
// callbacks see only this interface; the built-in example answers are one source, an
// index of the received objects can be another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dcmelement.h"

class DCM;
class StudyIndex;
struct DcmObject;

// One attribute of a C-FIND match, as it goes into the response identifier.
struct QueryValue {
    uint32_t tag;
    DcmVR vr;
    std::string value;
};
using QueryMatch = std::vector<QueryValue>;

// One object that a C-MOVE sends, with the short kind text its log lines show.
struct RetrieveEntry {
    std::string kind;
    std::string classUID;
    std::string instanceUID;
    std::string fileName;
    std::string transferSyntax;  // the file's, when it is not Implicit VR Little Endian
    // Filed by another instance of a shared index where this one cannot read it, with that
    // instance's InstanceAddress: a C-MOVE asks it to send the object.
    std::string owner, ownerAddress;
};

// What a query or retrieve asks for.
struct QueryRequest {
    std::string sopClass;        // abstract syntax of the request's presentation context
    std::string level;           // PATIENT, STUDY, SERIES or IMAGE
    DcmObject** identifier;      // the request's identifier (read only)
    DCM* dcm;                    // to read it
    std::string calledAETitle;   // the title the requester called this receiver by
    std::string callingAETitle;  // the requester's own title
    // What SOP Class Extended Negotiation agreed for the class: any key at any level, and
    // names matched without regard to letter case and accents.
    bool relational = false;
    bool fuzzy = false;
};

class QueryRetrieveSource {
  public:
    virtual ~QueryRetrieveSource() = default;
    // The matches of a C-FIND, in the order they are answered; false when the query
    // cannot be answered at all.
    virtual bool findMatches(const QueryRequest& query, std::vector<QueryMatch>* matches) = 0;
    // Why a retrieve's identifier asks for what may not be retrieved (its error comment),
    // or "" when it may go ahead. The built-in examples take any identifier.
    virtual std::string retrieveRefusal(const QueryRequest& /*query*/) { return std::string(); }
    // The same for a C-FIND's identifier.
    virtual std::string findRefusal(const QueryRequest& /*query*/) { return std::string(); }
    // The objects a C-MOVE sends, in order; false when the retrieve cannot be answered.
    virtual bool retrieveEntries(const QueryRequest& query,
                                 std::vector<RetrieveEntry>* entries) = 0;
};

// The built-in example answers: four made-up patients ("Name:1" to "Name:4", born
// 19931201 to 19931204) for every query, and an MR and a CT image, both read from the file
// "mr1.1", for every retrieve.
std::unique_ptr<QueryRetrieveSource> makeExampleAnswers();

// Answers from the index of the received objects (QueryRetrieve=Stored); a query the index
// cannot answer fails, and log receives one line saying why.
using QueryLogLine = std::function<void(const std::string& line)>;
// instanceAddress(name): the InstanceAddress of another instance of a shared index, or "".
using InstanceAddressOf = std::function<std::string(const std::string& name)>;
std::unique_ptr<QueryRetrieveSource> makeStoredAnswers(StudyIndex& index, QueryLogLine log,
                                                       InstanceAddressOf instanceAddress = {});
// QueryRetrieve=Stored when the index cannot be used: every C-FIND and C-MOVE fails (never
// answered from the examples), each with a line to log naming the reason.
std::unique_ptr<QueryRetrieveSource> makeUnusableIndexAnswers(const std::string& reason,
                                                              QueryLogLine log);
