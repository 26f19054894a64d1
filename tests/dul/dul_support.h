// Shared pieces of the upper-layer tests: one complete set of upper-layer objects with
// an in-memory log, PDU byte builders, and a raw TCP peer.
#pragma once

#include <cstdint>
#include <memory>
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

// Failure messages name states and events by their table numbers.
inline void PrintTo(DulState state, std::ostream* out) { *out << "Sta" << static_cast<int>(state); }
inline void PrintTo(DulEvent event, std::ostream* out) {
    *out << "Evt" << static_cast<int>(event) + 1;
}

using Bytes = std::vector<uint8_t>;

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

// Byte builders (big-endian, as on the wire).
Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
Bytes text(const std::string& s);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes item(uint8_t type, const Bytes& value);
Bytes pdu(uint8_t type, const Bytes& body);
Bytes paddedTitle(const std::string& title);
Bytes associateBody(const std::string& called, const std::string& calling, const Bytes& items,
                    uint16_t protocol = 1);
Bytes pdvItem(uint8_t context, uint8_t control, const Bytes& data);
// Hex digits, two per byte; spaces between fields are left out.
Bytes fromHex(const std::string& hex);
// A small A-ASSOCIATE-RQ proposing verification with Implicit VR Little Endian.
Bytes verificationRQ(uint32_t maxLength = 16384);

// A raw TCP peer on the loopback interface.
class RawPeer {
  public:
    RawPeer() = default;
    ~RawPeer();
    bool connectTo(int port);
    bool send(const Bytes& bytes);
    // One whole PDU; empty on time-out or when the connection ends first.
    Bytes receivePDU(int timeoutMs = 5000);
    // True when the other side closes within the time.
    bool waitClosed(int timeoutMs = 5000);
    void close();
    int socket() const { return socket_; }

  private:
    bool receiveExactly(uint8_t* buffer, size_t size, int timeoutMs);
    int socket_ = -1;
};

// A listening socket on 127.0.0.1 with a free port, for requester-side tests.
class RawListener {
  public:
    RawListener();
    ~RawListener();
    int port() const { return port_; }
    // Accepts one connection (or -1 after the time).
    int acceptOne(int timeoutMs = 5000);

  private:
    int socket_ = -1;
    int port_ = 0;
};

// Receives a PDU on an accepted raw socket.
Bytes receivePDUOn(int socket, int timeoutMs = 5000);
bool sendOn(int socket, const Bytes& bytes);

constexpr const char* kVerification = "1.2.840.10008.1.1";
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kCTImage = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kSCImage = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kAppContext = "1.2.840.10008.3.1.1.1";
