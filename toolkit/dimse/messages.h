// DIMSE message records and the message handler that turns command objects (group 0000)
// into records and back, and describes status codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cond.h"
#include "msgcond.h"

class ConditionClass;
class DCM;
class SettingsList;
class SynchLog;
class THRclass;
struct DcmObject;

// Message types; the command field each carries is in the message table.
enum MsgType : int32_t {
    MSG_K_C_ECHO_REQ = 0,
    MSG_K_C_ECHO_RESP = 1,
    MSG_K_C_FIND_REQ = 2,
    MSG_K_C_FIND_RESP = 3,
    MSG_K_C_GET_REQ = 4,
    MSG_K_C_GET_RESP = 5,
    MSG_K_C_MOVE_REQ = 6,
    MSG_K_C_MOVE_RESP = 7,
    MSG_K_C_STORE_REQ = 10,
    MSG_K_C_STORE_RESP = 11,
    MSG_K_C_CANCEL_REQ = 12,
    MSG_K_N_EVENT_REPORT_REQ = 13,
    MSG_K_N_EVENT_REPORT_RESP = 14,
    MSG_K_N_GET_REQ = 15,
    MSG_K_N_GET_RESP = 16,
    MSG_K_N_SET_REQ = 17,
    MSG_K_N_SET_RESP = 18,
    MSG_K_N_ACTION_REQ = 19,
    MSG_K_N_ACTION_RESP = 20,
    MSG_K_N_CREATE_REQ = 21,
    MSG_K_N_CREATE_RESP = 22,
    MSG_K_N_DELETE_REQ = 23,
    MSG_K_N_DELETE_RESP = 24,
    MSG_K_REFERENCED_ITEM = 25,
    MSG_K_NONE = 26,  // in the status table: any type
};

// Command field codes (0000,0100).
enum : uint16_t {
    DCM_ECHO_REQUEST = 0x0030,
    DCM_ECHO_RESPONSE = 0x8030,
    DCM_FIND_REQUEST = 0x0020,
    DCM_FIND_RESPONSE = 0x8020,
    DCM_GET_REQUEST = 0x0010,
    DCM_GET_RESPONSE = 0x8010,
    DCM_MOVE_REQUEST = 0x0021,
    DCM_MOVE_RESPONSE = 0x8021,
    DCM_STORE_REQUEST = 0x0001,
    DCM_STORE_RESPONSE = 0x8001,
    DCM_CANCEL_REQUEST = 0x0FFF,
    DCM_EVENT_REPORT_REQUEST = 0x0100,
    DCM_EVENT_REPORT_RESPONSE = 0x8100,
    DCM_N_GET_REQUEST = 0x0110,
    DCM_N_GET_RESPONSE = 0x8110,
    DCM_SET_REQUEST = 0x0120,
    DCM_SET_RESPONSE = 0x8120,
    DCM_ACTION_REQUEST = 0x0130,
    DCM_ACTION_RESPONSE = 0x8130,
    DCM_CREATE_REQUEST = 0x0140,
    DCM_CREATE_RESPONSE = 0x8140,
    DCM_DELETE_REQUEST = 0x0150,
    DCM_DELETE_RESPONSE = 0x8150,
};

// Data set type (0000,0800) of a command that no data set follows.
constexpr uint16_t DCM_CMDDATANULL = 0x0101;
constexpr uint16_t DCM_CMDDATAOTHER = 0x0000;
constexpr uint16_t DCM_CMDDATAIDENTIFIER = 0x0102;
constexpr uint16_t DCM_CMDDATAFAILEDLIST = 0x0100;

// Priorities (0000,0700).
constexpr uint16_t DCM_PRIORITYMEDIUM = 0x0000;
constexpr uint16_t DCM_PRIORITYHIGH = 0x0001;
constexpr uint16_t DCM_PRIORITYLOW = 0x0002;

// Status codes used by the responders.
constexpr uint16_t MSG_K_SUCCESS_STATUS = 0x0000;
constexpr uint16_t MSG_K_CANCEL_STATUS = 0xFE00;
constexpr uint16_t MSG_K_PENDING_STATUS = 0xFF00;
constexpr uint16_t MSG_K_OUT_OF_RESOURCES = 0xA700;
constexpr uint16_t MSG_K_CANNOT_UNDERSTAND = 0xC000;
constexpr uint16_t MSG_K_DATASET_DOES_NOT_MATCH = 0xA900;  // data set does not match SOP class
constexpr uint16_t MSG_K_SOP_CLASS_NOT_SUPPORTED = 0x0122;
constexpr uint16_t MSG_K_UNRECOGNIZED_OPERATION = 0x0211;

// Sizes of the text buffers of the records (value plus terminator).
constexpr int MSG_LEN_UID = 65;
// A received C-STORE's instance UID is held with room beyond the 64 characters a UID may
// have, so that the storage server sees an over-long one and refuses it.
constexpr int MSG_LEN_RECEIVED_UID = 129;
constexpr int MSG_LEN_COMMENT = 65;
constexpr int MSG_LEN_TITLE = 20;

// Every record starts with these two fields.
struct MsgHeader {
    MsgType type;
    uint32_t conditionalFields;  // one bit per conditional element, see each record
};

struct MsgCEchoReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    char classUID[MSG_LEN_UID];
};

enum : uint32_t { MSG_K_C_ECHORESP_CLASSUID = 0x1 };
struct MsgCEchoResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_LEN_UID];
};

// C-FIND and C-GET requests share this layout.
struct MsgCFindReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t priority;
    DcmObject* identifier;
    char classUID[MSG_LEN_UID];
};
using MsgCGetReq = MsgCFindReq;

enum : uint32_t { MSG_K_C_FINDRESP_CLASSUID = 0x1, MSG_K_C_FINDRESP_ERRORCOMMENT = 0x2 };
struct MsgCFindResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    DcmObject* identifier;
    char classUID[MSG_LEN_UID];
    char errorComment[MSG_LEN_COMMENT];
};

struct MsgCMoveReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t priority;
    char moveDestination[MSG_LEN_TITLE];
    DcmObject* identifier;
    char classUID[MSG_LEN_UID];
};

// C-GET and C-MOVE responses share this layout.
enum : uint32_t {
    MSG_K_C_MOVE_REMAINING = 0x10,
    MSG_K_C_MOVE_COMPLETED = 0x20,
    MSG_K_C_MOVE_FAILED = 0x40,
    MSG_K_C_MOVE_WARNING = 0x80,
    MSG_K_C_MOVERESP_CLASSUID = 0x100,
    MSG_K_C_MOVERESP_ERRORCOMMENT = 0x200,
};
struct MsgCMoveResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    uint16_t remainingSubOperations;
    uint16_t completedSubOperations;
    uint16_t failedSubOperations;
    uint16_t warningSubOperations;
    DcmObject* dataSet;
    char classUID[MSG_LEN_UID];
    char errorComment[MSG_LEN_COMMENT];
};
using MsgCGetResp = MsgCMoveResp;

enum : uint32_t { MSG_K_C_STORE_MOVEMESSAGEID = 0x1, MSG_K_C_STORE_MOVEAETITLE = 0x2 };
struct MsgCStoreReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t priority;
    uint16_t moveOriginatorMessageID;
    DcmObject* dataSet;    // the data set to send, or null: then fileName is sent
    const char* fileName;  // not owned
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_RECEIVED_UID];
    char moveOriginatorAETitle[MSG_LEN_TITLE];
};

enum : uint32_t {
    MSG_K_C_STORERESP_CLASSUID = 0x1,
    MSG_K_C_STORERESP_INSTANCEUID = 0x2,
    MSG_K_C_STORERESP_ERRORCOMMENT = 0x4,
};
struct MsgCStoreResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
    char errorComment[MSG_LEN_COMMENT];
};

struct MsgCCancelReq : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
};

struct MsgNEventReportReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t eventTypeID;
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
    DcmObject* dataSet;  // event information
};

enum : uint32_t {
    MSG_K_N_EVENTREPORTRESP_EVENTTYPEID = 0x1,
    MSG_K_N_EVENTREPORTRESP_EVENTREPLY = 0x2,
    MSG_K_N_EVENTREPORTRESP_REQUESTEDCLASSUID = 0x4,
    MSG_K_N_EVENTREPORTRESP_REQUESTEDINSTANCEUID = 0x8,
    MSG_K_N_EVENTREPORTRESP_ERRORCOMMENT = 0x10,
    MSG_K_N_EVENTREPORTRESP_ERRORID = 0x20,
};
struct MsgNEventReportResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    uint16_t eventTypeID;
    DcmObject* dataSet;  // event reply
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
    char requestedClassUID[MSG_LEN_UID];
    char requestedInstanceUID[MSG_LEN_UID];
    char errorComment[MSG_LEN_COMMENT];
    uint16_t errorID;
};

// The attribute list is owned by the record (allocated with malloc, freed by MSG_Free).
struct MsgNGetReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    char requestedClassUID[MSG_LEN_UID];
    char requestedInstanceUID[MSG_LEN_UID];
    uint32_t* attributeList;
    uint32_t attributeCount;
};

// N-GET and N-SET responses share this layout.
enum : uint32_t {
    MSG_K_N_GETRESP_ATTRIBUTELIST = 0x1,
    MSG_K_N_GETRESP_REQUESTEDCLASSUID = 0x2,
    MSG_K_N_GETRESP_REQUESTEDINSTANCEUID = 0x4,
    MSG_K_N_GETRESP_ERRORCOMMENT = 0x8,
    MSG_K_N_GETRESP_ERRORID = 0x10,
};
struct MsgNGetResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
    DcmObject* dataSet;
    uint32_t* attributeList;
    uint32_t attributeCount;
    char requestedClassUID[MSG_LEN_UID];
    char requestedInstanceUID[MSG_LEN_UID];
    char errorComment[MSG_LEN_COMMENT];
    uint16_t errorID;
};
using MsgNSetResp = MsgNGetResp;

struct MsgNSetReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    DcmObject* dataSet;  // modification list
    char requestedClassUID[MSG_LEN_UID];
    char requestedInstanceUID[MSG_LEN_UID];
};

struct MsgNActionReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t actionTypeID;
    DcmObject* dataSet;  // action information
    char requestedClassUID[MSG_LEN_UID];
    char requestedInstanceUID[MSG_LEN_UID];
};

enum : uint32_t {
    MSG_K_N_ACTIONRESP_ACTIONREPLY = 0x1,
    MSG_K_N_ACTIONRESP_ERRORCOMMENT = 0x8,
    MSG_K_N_ACTIONRESP_ERRORID = 0x10,
    MSG_K_N_ACTIONRESP_ACTIONTYPEID = 0x20,
    MSG_K_N_ACTIONRESP_CLASSUID = 0x40,
    MSG_K_N_ACTIONRESP_INSTANCEUID = 0x80,
};
struct MsgNActionResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    uint16_t actionTypeID;
    DcmObject* dataSet;  // action reply
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
    char errorComment[MSG_LEN_COMMENT];
    uint16_t errorID;
};

enum : uint32_t { MSG_K_N_CREATEREQ_INSTANCEUID = 0x1 };
struct MsgNCreateReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    DcmObject* dataSet;
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
};

enum : uint32_t {
    MSG_K_N_CREATERESP_ATTRIBUTELIST = 0x1,
    MSG_K_N_CREATERESP_ERRORCOMMENT = 0x8,
    MSG_K_N_CREATERESP_ERRORID = 0x10,
    MSG_K_N_CREATERESP_CLASSUID = 0x40,
    MSG_K_N_CREATERESP_INSTANCEUID = 0x80,
};
struct MsgNCreateResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    DcmObject* dataSet;
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
    uint32_t* attributeList;
    uint32_t attributeCount;
    char errorComment[MSG_LEN_COMMENT];
    uint16_t errorID;
};

struct MsgNDeleteReq : MsgHeader {
    uint16_t messageID;
    uint16_t dataSetType;
    char requestedClassUID[MSG_LEN_UID];
    char requestedInstanceUID[MSG_LEN_UID];
};

enum : uint32_t {
    MSG_K_N_DELETERESP_ERRORCOMMENT = 0x4,
    MSG_K_N_DELETERESP_ERRORID = 0x8,
    MSG_K_N_DELETERESP_CLASSUID = 0x10,
    MSG_K_N_DELETERESP_INSTANCEUID = 0x20,
};
struct MsgNDeleteResp : MsgHeader {
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_LEN_UID];
    char instanceUID[MSG_LEN_UID];
    char errorComment[MSG_LEN_COMMENT];
    uint16_t errorID;
};

struct MsgReferencedItem : MsgHeader {
    char referencedClassUID[MSG_LEN_UID];
    char referencedInstanceUID[MSG_LEN_UID];
};

// Status classes of the status table.
enum MsgStatusClass : int32_t {
    MSG_K_CLASS_SUCCESS = 0,
    MSG_K_CLASS_PENDING = 1,
    MSG_K_CLASS_CANCEL = 2,
    MSG_K_CLASS_WARNING = 3,
    MSG_K_CLASS_FAILURE = 4,
    MSG_K_CLASS_REFUSED = 5,
};

struct MsgStatusDescription {
    uint16_t code;
    uint16_t mask;
    MsgType messageType;
    MsgStatusClass statusClass;
    char description[65];
};

// Size in bytes of the record of a message type (0 for unassigned or illegal types).
size_t msgRecordSize(int32_t type);
// Command field of a message type; false for types without one (25 and illegal ones).
bool msgCommandField(int32_t type, uint16_t* command);
// Message type of a command field; false when no message type carries it.
bool msgTypeOfCommand(uint16_t command, MsgType* type);

class MSGhandler {
  public:
    MSGhandler(SettingsList& settings, ConditionClass& cond, THRclass& thr, DCM& dcm);
    MSGhandler(const MSGhandler&) = delete;
    MSGhandler& operator=(const MSGhandler&) = delete;

    // Parses a command object into a record. When *message is null a record of the right
    // size is allocated and handed out (release it with MSG_Free, also after a failure).
    // The object stays the caller's.
    CONDITION MSG_ParseCommand(DcmObject** object, MsgHeader** message);
    // Builds a new command object from a record; the caller closes the object.
    CONDITION MSG_BuildCommand(MsgHeader* message, DcmObject** object);
    // Releases a record and clears the reference. C-FIND requests and responses also
    // close their identifier; other attached objects stay the caller's.
    CONDITION MSG_Free(MsgHeader** message);
    // Fills the row of the first status-table entry matching code and type.
    CONDITION MSG_StatusLookup(uint16_t code, MsgType type, MsgStatusDescription* row);

    static const MsgStatusDescription* statusTable(int* count);

  private:
    SynchLog* log_;
    ConditionClass& cond_;
    THRclass& thr_;
    DCM& dcm_;
};

// Typed access to a record through its header.
template <class T>
T* msgAs(MsgHeader* message) {
    return static_cast<T*>(message);
}
