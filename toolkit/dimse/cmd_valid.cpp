/*
 * Decides which DIMSE commands may be used under an abstract syntax. A table maps each listed SOP
 * class UID to a zero-terminated list of command codes, and classes with the same set of services
 * share one list. A check first finds the row by exact UID, then scans its list; an unlisted UID
 * permits nothing. All the data is constant, so the pointers handed out stay valid for the life of
 * the program and need no locking.
 */
#include "cmd_valid.h"

#include <cstring>

#include "messages.h"

namespace {

// Each service permits its request and its response.
const uint16_t kEcho[] = {DCM_ECHO_REQUEST, DCM_ECHO_RESPONSE, 0};
// The closing 0 is what stops the scan in isCommandPermitted(); a list without it would be read
// past its end. The order of the codes before it does not matter.
const uint16_t kStore[] = {DCM_STORE_REQUEST, DCM_STORE_RESPONSE, 0};
// A cancel has no response of its own in DICOM, so it stands alone beside the pair. The same holds
// for the move and get lists.
const uint16_t kFind[] = {DCM_FIND_REQUEST, DCM_FIND_RESPONSE, DCM_CANCEL_REQUEST, 0};
const uint16_t kMove[] = {DCM_MOVE_REQUEST, DCM_MOVE_RESPONSE, DCM_CANCEL_REQUEST, 0};
const uint16_t kGet[] = {DCM_GET_REQUEST, DCM_GET_RESPONSE, DCM_CANCEL_REQUEST, 0};
// DCM_N_GET_* is the normalised N-GET, which reads attributes of a managed object; DCM_GET_* in
// kGet is the C-GET that retrieves stored objects. The two are not interchangeable.
const uint16_t kEventGet[] = {DCM_EVENT_REPORT_REQUEST, DCM_EVENT_REPORT_RESPONSE,
                              DCM_N_GET_REQUEST, DCM_N_GET_RESPONSE, 0};
const uint16_t kEventGetSet[] = {DCM_EVENT_REPORT_REQUEST,
                                 DCM_EVENT_REPORT_RESPONSE,
                                 DCM_N_GET_REQUEST,
                                 DCM_N_GET_RESPONSE,
                                 DCM_SET_REQUEST,
                                 DCM_SET_RESPONSE,
                                 0};
const uint16_t kCreateGetSet[] = {DCM_CREATE_REQUEST,
                                  DCM_CREATE_RESPONSE,
                                  DCM_N_GET_REQUEST,
                                  DCM_N_GET_RESPONSE,
                                  DCM_SET_REQUEST,
                                  DCM_SET_RESPONSE,
                                  0};
// The union of kEventGetSet and kCreateGetSet. It serves the study management meta class, which
// covers the study class using the first list and the study component class using the second.
const uint16_t kEventCreateGetSet[] = {
    DCM_EVENT_REPORT_REQUEST, DCM_EVENT_REPORT_RESPONSE, DCM_CREATE_REQUEST,
    DCM_CREATE_RESPONSE,      DCM_N_GET_REQUEST,         DCM_N_GET_RESPONSE,
    DCM_SET_REQUEST,          DCM_SET_RESPONSE,          0};
// Under a meta class, the commands for its member classes arrive on the meta class's own abstract
// syntax, so this list has to hold them all: those of film session and film box
// (kCreateSetActionDelete), image box (kSet) and printer (kEventGet). A command added to one of
// those lists is needed here too.
const uint16_t kPrintMeta[] = {DCM_CREATE_REQUEST,
                               DCM_CREATE_RESPONSE,
                               DCM_N_GET_REQUEST,
                               DCM_N_GET_RESPONSE,
                               DCM_SET_REQUEST,
                               DCM_SET_RESPONSE,
                               DCM_EVENT_REPORT_REQUEST,
                               DCM_EVENT_REPORT_RESPONSE,
                               DCM_ACTION_REQUEST,
                               DCM_ACTION_RESPONSE,
                               DCM_DELETE_REQUEST,
                               DCM_DELETE_RESPONSE,
                               0};
const uint16_t kCreateSetActionDelete[] = {
    DCM_CREATE_REQUEST, DCM_CREATE_RESPONSE, DCM_SET_REQUEST,
    DCM_SET_RESPONSE,   DCM_ACTION_REQUEST,  DCM_ACTION_RESPONSE,
    DCM_DELETE_REQUEST, DCM_DELETE_RESPONSE, 0};
// Image boxes come into being with their film box, so a client sets them but neither creates nor
// deletes them.
const uint16_t kSet[] = {DCM_SET_REQUEST, DCM_SET_RESPONSE, 0};
const uint16_t kCreateSetDelete[] = {DCM_CREATE_REQUEST,
                                     DCM_CREATE_RESPONSE,
                                     DCM_SET_REQUEST,
                                     DCM_SET_RESPONSE,
                                     DCM_DELETE_REQUEST,
                                     DCM_DELETE_RESPONSE,
                                     0};
// Storage commitment asks with an N-ACTION and gets the outcome later in an N-EVENT-REPORT.
const uint16_t kEventAction[] = {DCM_EVENT_REPORT_REQUEST, DCM_EVENT_REPORT_RESPONSE,
                                 DCM_ACTION_REQUEST, DCM_ACTION_RESPONSE, 0};

// Having a name in UIDclass does not make a class usable: ECG Waveform Storage
// (1.2.840.10008.5.1.4.1.1.9.1.1) is named there but has no row here, so no command is permitted
// for it. The search stops at the first equal UID, so each UID should have one row.
const PermittedCommands kTable[] = {
    {"1.2.840.10008.1.1", kEcho},

    {"1.2.840.10008.5.1.4.1.1.1", kStore},
    {"1.2.840.10008.5.1.4.1.1.2", kStore},
    {"1.2.840.10008.5.1.4.1.1.3", kStore},
    {"1.2.840.10008.5.1.4.1.1.3.1", kStore},
    {"1.2.840.10008.5.1.4.1.1.4", kStore},
    {"1.2.840.10008.5.1.4.1.1.20", kStore},
    {"1.2.840.10008.5.1.4.1.1.6", kStore},
    {"1.2.840.10008.5.1.4.1.1.6.1", kStore},
    {"1.2.840.10008.5.1.4.1.1.7", kStore},
    {"1.2.840.10008.5.1.4.1.1.12.1", kStore},
    {"1.2.840.10008.5.1.4.1.1.12.2", kStore},
    {"1.2.840.10008.5.1.4.1.1.8", kStore},
    {"1.2.840.10008.5.1.4.1.1.9", kStore},
    {"1.2.840.10008.5.1.4.1.1.10", kStore},
    {"1.2.840.10008.5.1.4.1.1.11", kStore},
    {"1.2.840.10008.5.1.4.1.1.128", kStore},
    {"1.2.840.10008.5.1.4.1.1.129", kStore},
    {"1.2.840.10008.5.1.4.1.1.481.1", kStore},
    {"1.2.840.10008.5.1.4.1.1.481.2", kStore},
    {"1.2.840.10008.5.1.4.1.1.481.3", kStore},
    {"1.2.840.10008.5.1.4.1.1.481.5", kStore},
    {"1.2.840.10008.1.9", kStore},

    {"1.2.840.10008.5.1.4.1.2.1.1", kFind},
    {"1.2.840.10008.5.1.4.1.2.2.1", kFind},
    {"1.2.840.10008.5.1.4.1.2.3.1", kFind},
    {"1.2.840.10008.5.1.4.1.2.1.2", kMove},
    {"1.2.840.10008.5.1.4.1.2.2.2", kMove},
    {"1.2.840.10008.5.1.4.1.2.3.2", kMove},
    {"1.2.840.10008.5.1.4.1.2.1.3", kGet},
    {"1.2.840.10008.5.1.4.1.2.2.3", kGet},
    {"1.2.840.10008.5.1.4.1.2.3.3", kGet},

    {"1.2.840.10008.3.1.2.1.1", kEventGet},
    {"1.2.840.10008.3.1.2.5.1", kEventGet},
    {"1.2.840.10008.5.1.1.14", kEventGet},
    {"1.2.840.10008.5.1.1.16", kEventGet},
    {"1.2.840.10008.3.1.2.2.1", kEventGetSet},
    {"1.2.840.10008.3.1.2.1.4", kEventGetSet},
    {"1.2.840.10008.3.1.2.3.1", kEventGetSet},
    {"1.2.840.10008.3.1.2.6.1", kEventGetSet},
    {"1.2.840.10008.3.1.2.5.4", kEventGetSet},
    {"1.2.840.10008.3.1.2.3.2", kCreateGetSet},
    {"1.2.840.10008.3.1.2.5.5", kEventCreateGetSet},

    {"1.2.840.10008.5.1.1.9", kPrintMeta},
    {"1.2.840.10008.5.1.1.18", kPrintMeta},
    {"1.2.840.10008.5.1.1.9.1", kPrintMeta},
    {"1.2.840.10008.5.1.1.18.1", kPrintMeta},
    {"1.2.840.10008.5.1.1.1", kCreateSetActionDelete},
    {"1.2.840.10008.5.1.1.2", kCreateSetActionDelete},
    {"1.2.840.10008.5.1.1.4", kSet},
    {"1.2.840.10008.5.1.1.4.1", kSet},
    {"1.2.840.10008.5.1.1.4.2", kSet},
    {"1.2.840.10008.5.1.1.15", kSet},
    {"1.2.840.10008.5.1.1.22", kCreateSetDelete},
    {"1.2.840.10008.5.1.1.24", kCreateSetDelete},
    {"1.2.840.10008.1.20.1", kEventAction},
};
// Adding or dropping a row stops the build until this number is changed as well. Just the count is
// checked, not the contents.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 56, "56 rows");

}  // namespace

// The comparison is exact: a UID still carrying a trailing blank finds no row. Null gives null.
const PermittedCommands* findPermittedCommands(const char* abstractSyntax) {
    if (abstractSyntax == nullptr) return nullptr;
    for (const PermittedCommands& row : kTable)
        if (std::strcmp(row.abstractSyntax, abstractSyntax) == 0) return &row;
    return nullptr;
}

// Requests and responses are judged alike, without regard to which side sends them. With
// 1.2.840.10008.1.1, DCM_ECHO_RESPONSE gives true and DCM_STORE_REQUEST false. Command 0 gives
// false for every class, because the scan ends at the 0 before comparing it.
bool isCommandPermitted(const char* abstractSyntax, uint16_t command) {
    const PermittedCommands* row = findPermittedCommands(abstractSyntax);
    if (row == nullptr) return false;
    for (const uint16_t* c = row->commands; *c != 0; ++c)
        if (*c == command) return true;
    return false;
}

// The rows have no end mark, so a caller that walks them needs the count; null may be passed when
// it is not wanted.
const PermittedCommands* permittedCommandTable(int* count) {
    if (count != nullptr) *count = static_cast<int>(sizeof kTable / sizeof kTable[0]);
    return kTable;
}
