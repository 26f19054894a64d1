// Shared pieces of the DIMSE tests: a complete toolkit set bound to an in-memory log, a
// scripted raw peer that speaks PDUs over a real loopback socket, and byte encoders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dimse_toolkit.h"
#include "testpeer.h"

namespace dimsetest {

// Conditions on the stack, bottom first.
std::vector<CONDITION> stackConditions();
std::vector<std::string> stackTexts();

// Little-endian implicit-VR element encoders.
void putU16(std::vector<uint8_t>& out, uint16_t v);
void putU32(std::vector<uint8_t>& out, uint32_t v);
void putElement(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& value);
void putText(std::vector<uint8_t>& out, uint32_t tag, const std::string& text, char pad);
void putUS(std::vector<uint8_t>& out, uint32_t tag, uint16_t v);

// A data set of exactly `total` bytes (at least 100): SOP class and instance UIDs, a
// patient name (of odd length, unpadded, when total is odd), and Pixel Data filling the
// rest with a byte pattern.
std::vector<uint8_t> makeDataSet(size_t total, const std::string& classUID,
                                 const std::string& instanceUID);

// A command object encoded as its stream (built and exported by the toolkit).
std::vector<uint8_t> encodeCommand(Toolkit& tk, MsgHeader* message);

struct RawPdv {
    uint8_t contextID;
    uint8_t type;  // 0 command, 1 data set
    bool last;
    std::vector<uint8_t> bytes;
};

struct ProposedContext {
    uint8_t id;
    std::string abstractSyntax;
    std::vector<std::string> transferSyntaxes;
};

// A scripted requester over the shared test peer. All its work is plain socket I/O, so it may run
// on a thread of its own beside the toolkit under test.
class RawPeer {
  public:
    ~RawPeer();
    bool connectTo(int port);
    bool associate(const std::vector<ProposedContext>& contexts, uint32_t maxPDU = 16384);
    bool sendPData(const std::vector<RawPdv>& pdvs);
    // Splits one message stream into PDVs of at most `fragment` bytes, one PDU each.
    bool sendMessage(uint8_t contextID, uint8_t type, const std::vector<uint8_t>& bytes,
                     size_t fragment);
    bool readPDU(uint8_t* type, std::vector<uint8_t>* body);
    // Reads P-DATA-TF PDUs until a PDV of the given type with the last flag arrived;
    // the message's bytes go to *bytes.
    bool readMessage(uint8_t wantType, std::vector<uint8_t>* bytes, uint8_t* contextID = nullptr);
    bool release();
    void abort();
    void closeSocket();

    std::vector<uint8_t> associateAnswer;  // body of the A-ASSOCIATE-AC
    uint8_t associateAnswerType = 0;

  private:
    TestPeer peer_;
};

// The accepting side of one loopback association on the toolkit under test: opens a
// network on a free port, receives the association and accepts its contexts.
class Acceptor {
  public:
    explicit Acceptor(Toolkit& tk);
    ~Acceptor();
    int port() const { return port_; }
    // Receives the A-ASSOCIATE-RQ and acknowledges it, accepting every context through
    // SRV_AcceptServiceClass. False when that failed.
    bool accept();
    // The accepted context with this ID.
    DulPresentationContext* context(uint8_t id);
    void drop();

    DulNetworkKey* network = nullptr;
    DulAssociationKey* association = nullptr;
    DulAssociationParams params{};

  private:
    Toolkit& tk_;
    int port_ = 0;
    void finish();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watchdog_;
};

// Runs the peer script on a thread; join() waits for it and tells whether it succeeded.
class PeerThread {
  public:
    explicit PeerThread(std::function<bool()> script);
    ~PeerThread();
    bool join();

  private:
    std::thread thread_;
    bool result_ = false;
    bool joined_ = false;
};

std::string tempDirectory();

}  // namespace dimsetest

namespace dimsetest {

// One loopback association: the raw peer runs `script` after associating with
// `contexts`; on this thread the association is accepted and `serve` runs on it. The
// association is dropped before the peer is joined. Returns the script's result.
bool runWithPeer(Toolkit& tk, const std::vector<ProposedContext>& contexts,
                 const std::function<bool(RawPeer&)>& script,
                 const std::function<void(Acceptor&)>& serve, uint32_t peerMaxPDU = 16384);

// A C-ECHO request command, hand-encoded (no group length), optionally padded with a
// filler element so that the whole stream has `total` bytes.
std::vector<uint8_t> echoCommand(size_t total = 0, uint16_t command = 0x0030,
                                 const char* classUID = kVerification);

// Receives one command on the accepted association, waiting for it; null when none came.
MsgHeader* receiveRequest(Toolkit& tk, Acceptor& acceptor, uint8_t* contextID);

// A C-STORE request command, encoded.
std::vector<uint8_t> storeCommand(Toolkit& tk, const char* classUID, const char* instanceUID,
                                  uint16_t messageID);

// Waits on the peer side until the acceptor ends the association (closes the socket).
bool waitForClose(RawPeer& peer);

}  // namespace dimsetest
