// A complete set of the toolkit objects the DIMSE layer uses, built in the server's order
// and bound to an in-memory log; shared by the DIMSE tests and the DIMSE benchmark.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "condition.h"
#include "dcm.h"
#include "dcmdict.h"
#include "dcmsupport.h"
#include "dulconstruct.h"
#include "dulfsm.h"
#include "dulparse.h"
#include "dulprotocol.h"
#include "dump.h"
#include "find.h"
#include "incoming.h"
#include "messages.h"
#include "messagetransfer.h"
#include "move.h"
#include "movestore.h"
#include "negotiation.h"
#include "send.h"
#include "settings.h"
#include "storage.h"
#include "synchlog.h"
#include "thr.h"
#include "verify.h"

namespace dimsetest {

// Standard DICOM UIDs: SOP classes for image storage, verification and study-level query and move,
// followed by two transfer syntaxes.
constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";
constexpr const char* kVerification = "1.2.840.10008.1.1";
constexpr const char* kStudyFind = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr const char* kStudyMove = "1.2.840.10008.5.1.4.1.2.2.2";
constexpr const char* kImplicit = "1.2.840.10008.1.2";
constexpr const char* kExplicit = "1.2.840.10008.1.2.1";

// Records the grid cells the storage responder writes.
class RecordingSink : public IncomingStudySink {
  public:
    // A later write to a column replaces the earlier text, while writes counts every call. Two
    // writes to column 2 leave one cell and a count of 2, which lets a test notice repeated
    // updates.
    void SetIncomingStudyCell(int column, const std::string& text) override {
        cells[column] = text;
        ++writes;
    }
    std::map<int, std::string> cells;
    int writes = 0;
};

// The responders' server: it shows its association in the sink given.
class TestServer : public DimseServer {
  public:
    IncomingStudySink* ownGridSink() const override { return grid; }
    IncomingStudySink* grid = nullptr;
};

// One complete set of the toolkit objects the DIMSE layer uses, in the server's order.
struct Toolkit {
    // The flag reaches the DUL objects except dulMessage, as well as dcm, dump and srv1.
    explicit Toolkit(bool debug = false);
    ~Toolkit();

    // Declared before log, which is constructed from it and so must be destroyed first.
    MemoryLogView view;
    SynchLog log{view};
    SettingsList settings;
    RecordingSink sink;
    TestServer server;
    // Held by pointer so that the constructor body can fill settings before the first of them is
    // built. Each later object is given references to earlier ones, so the declarations follow the
    // same order as the construction.
    std::unique_ptr<ConditionClass> cond;
    std::unique_ptr<DCMsupport> support;
    std::unique_ptr<DCMdictionary> dictionary;
    std::unique_ptr<THRclass> thr;
    std::unique_ptr<DULmessage> dulMessage;
    std::unique_ptr<DULparse> dulParse;
    std::unique_ptr<DULconstruct> dulConstruct;
    std::unique_ptr<DULfsm> dulFsm;
    std::unique_ptr<DUL> dul;
    std::unique_ptr<DCM> dcm;
    std::unique_ptr<MSGhandler> msg;
    std::unique_ptr<DumpMSG> dump;
    std::unique_ptr<SRV1> srv1;
    std::unique_ptr<SENDclass> send;
    std::unique_ptr<ServiceClass> service;
    std::unique_ptr<Verify> verify;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<IAP> iap;
    std::unique_ptr<MoveClass> move;
    std::unique_ptr<FINDclass> find;

    bool logHas(const std::string& text) const;
    std::vector<std::string> logLines() const;

    // Opens a requestor network and associates with 127.0.0.1:port, proposing one class in
    // Implicit VR Little Endian. 0 on success; otherwise the step that failed: 1 the
    // network, 2 the proposed context, 3 the association.
    int requestAssociation(int port, const char* callingTitle, const char* sopClass, int timeout,
                           DulNetworkKey** network, DulAssociationParams* params,
                           DulAssociationKey** association);
};

inline Toolkit::Toolkit(bool debug) {
    server.grid = &sink;
    cond = std::make_unique<ConditionClass>(settings, &log);
    ConditionClass::clearForTest();
    support = std::make_unique<DCMsupport>(settings, *cond);
    dictionary = std::make_unique<DCMdictionary>(settings, *cond);
    thr = std::make_unique<THRclass>(settings, *cond);
    dulMessage = std::make_unique<DULmessage>(settings);
    dulParse = std::make_unique<DULparse>(settings, *cond, *dulMessage, debug);
    dulConstruct = std::make_unique<DULconstruct>(settings, *cond, *dulMessage, debug);
    dulFsm =
        std::make_unique<DULfsm>(settings, *cond, *dulMessage, *dulParse, *dulConstruct, debug);
    dul = std::make_unique<DUL>(settings, *cond, *dulFsm, *dulParse, *dulConstruct, *dulMessage,
                                debug);
    dul->setAssociationTimeoutOverride(20);
    dul->setAcceptWaitSeconds(1);
    dcm = std::make_unique<DCM>(settings, *cond, *support, *dictionary, dul.get(), debug);
    msg = std::make_unique<MSGhandler>(settings, *cond, *thr, *dcm);
    dump = std::make_unique<DumpMSG>(settings, *cond, *dictionary, *dcm, *msg, debug);
    srv1 = std::make_unique<SRV1>(settings, *cond, *dul, *thr);
    send = std::make_unique<SENDclass>(settings, *cond, *dcm, *dul);
    service = std::make_unique<ServiceClass>(settings, *cond, *dul, *msg, *thr, *dcm);
    verify = std::make_unique<Verify>(settings, *cond, *msg, *dcm, *send, &server, *service);
    storage =
        std::make_unique<Storage>(settings, *cond, *msg, *dcm, *send, *service, &server, *dump);
    iap = std::make_unique<IAP>(settings, *cond, *storage, *dcm, *srv1);
    move = std::make_unique<MoveClass>(settings, *cond, *msg, *dcm, *send, &server, *dul, *service,
                                       *iap);
    find = std::make_unique<FINDclass>(settings, *cond, *dcm, *msg, *send, *service, &server);
    srv1->SRV_Debug(debug);
}

// Resets the objects in exact reverse of their construction, so none outlives something it was
// given a reference to. The cond object is left out on purpose of the order: it stays alive
// through all the resets and goes with the remaining members, followed by settings, log and view.
inline Toolkit::~Toolkit() {
    find.reset();
    move.reset();
    iap.reset();
    storage.reset();
    verify.reset();
    service.reset();
    send.reset();
    srv1.reset();
    dump.reset();
    msg.reset();
    dcm.reset();
    dul.reset();
    dulFsm.reset();
    dulConstruct.reset();
    dulParse.reset();
    dulMessage.reset();
    thr.reset();
    dictionary.reset();
    support.reset();
    // Static state outlives this object, so the stack and the service debug flag are put back for
    // the next Toolkit.
    ConditionClass::clearForTest();
    ServiceClass::setDebug(false);
}

// The steps depend on each other: the network must be open and the proposed context must be in
// params before the request is sent. On results 2 and 3 the network opened in step 1 is not
// dropped here, so the caller still has to drop it. On result 1 params is left untouched.
inline int Toolkit::requestAssociation(int port, const char* callingTitle, const char* sopClass,
                                       int timeout, DulNetworkKey** network,
                                       DulAssociationParams* params,
                                       DulAssociationKey** association) {
    // A requestor listens on no port, but DUL_OpenNetwork takes a pointer to one, so it gets a
    // zero.
    int none = 0;
    if (dul->DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AE_REQUESTOR, &none, timeout, 0, network) !=
        DulNormal)
        return 1;
    *params = DulAssociationParams{};
    dulCopyField(params->applicationContextName, "1.2.840.10008.3.1.1.1");
    dulCopyField(params->callingAPTitle, callingTitle);
    dulCopyField(params->calledAPTitle, "KELDRIN");
    params->maxPDU = 16384;
    std::string address = "127.0.0.1:" + std::to_string(port);
    dulCopyField(params->calledPresentationAddress, address.c_str());
    dulCopyField(params->callingPresentationAddress, "localhost");
    dulCopyField(params->requesterImplementationClassUID, "1.2.826.0.1.3680043.2.1143.7");
    dulCopyField(params->requesterImplementationVersionName, "VASTRO17APR98");
    if (srv1->SRV_RequestServiceClass(sopClass, RoleDefault, params) != SrvNormal) return 2;
    if (dul->DUL_RequestAssociation(network, params, association) != DulNormal) return 3;
    return 0;
}

// Looks for the text within single lines, so a phrase split over two log lines is not found. An
// empty text matches as soon as the log has one line.
inline bool Toolkit::logHas(const std::string& text) const {
    for (const std::string& line : view.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

inline std::vector<std::string> Toolkit::logLines() const {
    const std::deque<std::string> lines = view.lines();
    return std::vector<std::string>(lines.begin(), lines.end());
}

}  // namespace dimsetest
