// Shared pieces of the upper-layer tests: one complete set of upper-layer objects with
// an in-memory log, PDU byte builders, and a raw TCP peer.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "condition.h"
#include "dulcond.h"
#include "dulconstruct.h"
#include "dulfsm.h"
#include "dulparse.h"
#include "dulprotocol.h"
#include "settings.h"
#include "synchlog.h"
#include "testpeer.h"

// Failure messages name states and events by their table numbers.
inline void PrintTo(DulState state, std::ostream* out) { *out << "Sta" << static_cast<int>(state); }
inline void PrintTo(DulEvent event, std::ostream* out) {
    *out << "Evt" << static_cast<int>(event) + 1;
}

struct DulKit {
    explicit DulKit(bool debug = false);
    ~DulKit();
    bool logged(const std::string& line) const;
    bool loggedPrefix(const std::string& prefix) const;

    MemoryLogView view;
    std::unique_ptr<SynchLog> log;
    SettingsList settings;
    std::unique_ptr<ConditionClass> cond;
    std::unique_ptr<DULmessage> message;
    std::unique_ptr<DULparse> parse;
    std::unique_ptr<DULconstruct> construct;
    std::unique_ptr<DULfsm> fsm;
    std::unique_ptr<DUL> dul;
};

// Condition-stack inspection.
bool stackHolds(CONDITION cond, const std::string& text = std::string());

// Association parameters with the given contexts already made by DUL_MakePresentationCtx.
struct ContextSpec {
    uint8_t id;
    std::string abstractSyntax;
    std::vector<std::string> transferSyntaxes = {};
    DulRole proposedRole = RoleDefault;
    DulRole acceptedRole = RoleDefault;
    uint8_t result = 0;
    std::string acceptedTransferSyntax = {};
};
void fillRequest(DUL& dul, DulAssociationParams& params, const std::vector<ContextSpec>& contexts,
                 const std::string& called = "KELDRIN", const std::string& calling = "PEER");
void addAccepted(DUL& dul, DulAssociationParams& params, const std::vector<ContextSpec>& contexts);

// A small A-ASSOCIATE-RQ proposing verification with Implicit VR Little Endian.
Bytes verificationRQ(uint32_t maxLength = 16384);

constexpr const char* kVerification = "1.2.840.10008.1.1";
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kCTImage = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kSCImage = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kAppContext = "1.2.840.10008.3.1.1.1";
