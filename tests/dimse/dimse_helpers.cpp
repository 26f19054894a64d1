/*
 * Builds DICOM byte streams by hand and runs one association between a scripted socket peer and
 * the toolkit's own accepting side. runWithPeer ties the parts together: it opens an Acceptor,
 * starts the script on a PeerThread, accepts and serves on the calling thread, and drops the
 * association before joining. The put functions write little-endian elements for message contents,
 * whereas PDU and PDV lengths on the wire are big-endian. Messages go out through sendMessage and
 * sendPData and come back through readPDU and readMessage.
 */
#include "dimse_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace dimsetest {

std::vector<CONDITION> stackConditions() {
    std::vector<CONDITION> out;
    for (int i = 0; i < ConditionClass::depth(); ++i) out.push_back(ConditionClass::conditionAt(i));
    return out;
}

// Entry i belongs to entry i of stackConditions() as long as the stack does not change between the
// two calls.
std::vector<std::string> stackTexts() {
    std::vector<std::string> out;
    for (int i = 0; i < ConditionClass::depth(); ++i) out.push_back(ConditionClass::textAt(i));
    return out;
}

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    putU16(out, static_cast<uint16_t>(v));
    putU16(out, static_cast<uint16_t>(v >> 16));
}

// Group and element are written as two 16-bit halves, each little-endian, so 0x7FE00010 becomes E0
// 7F 10 00. The value goes in as given, without padding, which lets a caller build an odd-length
// element on purpose.
void putElement(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& value) {
    putU16(out, static_cast<uint16_t>(tag >> 16));
    putU16(out, static_cast<uint16_t>(tag));
    putU32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// DICOM values have even length: UIDs are padded with a NUL, other text with a space. A
// 25-character UID is stored as 26 bytes and its length field says 26.
void putText(std::vector<uint8_t>& out, uint32_t tag, const std::string& text, char pad) {
    std::vector<uint8_t> value(text.begin(), text.end());
    if (value.size() % 2 != 0) value.push_back(static_cast<uint8_t>(pad));
    putElement(out, tag, value);
}

void putUS(std::vector<uint8_t>& out, uint32_t tag, uint16_t v) {
    std::vector<uint8_t> value;
    putU16(value, v);
    putElement(out, tag, value);
}

std::vector<uint8_t> makeDataSet(size_t total, const std::string& classUID,
                                 const std::string& instanceUID) {
    std::vector<uint8_t> out;
    putText(out, 0x00080016, classUID, '\0');
    putText(out, 0x00080018, instanceUID, '\0');
    if (total % 2 == 0) {
        putText(out, 0x00100010, "DOE^JOHN", ' ');
    } else {  // an odd total: a name of odd length, left unpadded
        putElement(out, 0x00100010, {'D', 'O', 'E', '^', 'J', 'O', 'H', 'N', 'X'});
    }
    // The 8 is the tag and length of the pixel element itself. The subtraction is unsigned, so
    // total must cover that header and the elements already written. With two 25-character UIDs
    // and total 101, 34 + 34 + 17 = 85 bytes are written and 8 pixel bytes remain; the odd name
    // keeps the pixel length even.
    size_t pixels = (total - out.size() - 8);
    std::vector<uint8_t> value(pixels);
    for (size_t i = 0; i < pixels; ++i) value[i] = static_cast<uint8_t>(i * 7 + 3);
    putElement(out, 0x7FE00010, value);
    return out;
}

namespace {
// Appends instead of assigning, so a stream longer than the export buffer is still gathered whole
// over several calls. The context is the vector that encodeCommand passes in.
CONDITION collect(void* buffer, unsigned long length, int, void* context, ConditionClass*, DUL*) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    auto* bytes = static_cast<uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return DCM_NORMAL;
}

uint32_t readBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

// Returns an empty vector when the toolkit cannot build the command. The built object is only
// needed for the export and is closed here.
std::vector<uint8_t> encodeCommand(Toolkit& tk, MsgHeader* message) {
    std::vector<uint8_t> out;
    DcmObject* object = nullptr;
    if (tk.msg->MSG_BuildCommand(message, &object) != MsgNormal) return out;
    unsigned char buffer[2048];
    tk.dcm->DCM_ExportStream(&object, DcmOptions::ImplicitLittleEndian, buffer, sizeof buffer,
                             collect, &out);
    tk.dcm->DCM_CloseObject(&object);
    return out;
}

RawPeer::~RawPeer() { closeSocket(); }

// Ends the connection without a release or abort PDU, so the other side just sees the socket
// close.
void RawPeer::closeSocket() { peer_.close(); }

bool RawPeer::connectTo(int port) { return peer_.connectTo(port); }

// Nests the items as the DICOM upper layer wants them: application context (0x10), one
// presentation context (0x20) per proposal holding its abstract (0x30) and transfer syntaxes
// (0x40), then user information (0x50) with the maximum PDU length. The answer's type and body
// stay in the public fields even when it is not an accept, so a script can examine a refusal.
bool RawPeer::associate(const std::vector<ProposedContext>& contexts, uint32_t maxPDU) {
    Bytes items = item(0x10, text("1.2.840.10008.3.1.1.1"));
    for (const ProposedContext& c : contexts) {
        Bytes context = cat({{c.id, 0, 0, 0}, item(0x30, text(c.abstractSyntax))});
        for (const std::string& ts : c.transferSyntaxes)
            context = cat({context, item(0x40, text(ts))});
        items = cat({items, item(0x20, context)});
    }
    Bytes user = cat({item(0x51, be32(maxPDU)), item(0x52, text("1.2.3.4.5.6"))});
    items = cat({items, item(0x50, user)});
    if (!peer_.send(pdu(0x01, associateBody("KELDRIN", "RAWPEER", items)))) return false;
    return readPDU(&associateAnswerType, &associateAnswer) && associateAnswerType == 0x02;
}

bool RawPeer::sendPData(const std::vector<RawPdv>& pdvs) {
    Bytes body;
    for (const RawPdv& p : pdvs) {
        // Bit 0 marks a command and bit 1 the last fragment: a final command PDV gets 3, an
        // unfinished data set PDV gets 0.
        const uint8_t control = static_cast<uint8_t>((p.type == 0 ? 1 : 0) | (p.last ? 2 : 0));
        body = cat({body, pdvItem(p.contextID, control, p.bytes)});
    }
    return peer_.send(pdu(0x04, body));
}

bool RawPeer::sendMessage(uint8_t contextID, uint8_t type, const std::vector<uint8_t>& bytes,
                          size_t fragment) {
    size_t offset = 0;
    // The body runs at least once, so an empty message still sends one empty PDV with the last
    // flag. Ten bytes with fragment 4 go out as 4, 4 and 2, and only the third is marked last. The
    // fragment size must be above zero, or offset would never advance.
    do {
        size_t n = std::min(fragment, bytes.size() - offset);
        RawPdv p{contextID, type, offset + n == bytes.size(),
                 std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + n)};
        if (!sendPData({p})) return false;
        offset += n;
    } while (offset < bytes.size());
    return true;
}

bool RawPeer::readPDU(uint8_t* type, std::vector<uint8_t>* body) {
    const Bytes got = peer_.receivePDU(20000);
    if (got.empty()) return false;
    *type = got[0];
    // The first 6 bytes are the PDU header: type, a reserved byte and the 4-byte length.
    body->assign(got.begin() + 6, got.end());
    return true;
}

// PDVs of the other type are skipped and their bytes dropped, so a script must read a command
// before its data set. A PDU other than P-DATA-TF ends the wait with false. Whatever follows the
// last fragment in the same PDU is discarded.
bool RawPeer::readMessage(uint8_t wantType, std::vector<uint8_t>* bytes, uint8_t* contextID) {
    bytes->clear();
    for (;;) {
        uint8_t type = 0;
        std::vector<uint8_t> body;
        if (!readPDU(&type, &body) || type != 0x04) return false;
        size_t offset = 0;
        while (offset + 6 <= body.size()) {
            uint32_t itemLength = readBE32(&body[offset]);
            // The item length counts the context ID and control byte but not its own 4 bytes. A
            // length of 10 at offset 0 means 8 data bytes at 6 to 13, with the next item at 14.
            // Lengths below 2 or past the body are refused before any data is copied.
            if (itemLength < 2 || offset + 4 + itemLength > body.size()) return false;
            uint8_t ctx = body[offset + 4];
            uint8_t control = body[offset + 5];
            uint8_t pdvType = (control & 1) ? 0 : 1;
            if (pdvType == wantType) {
                bytes->insert(bytes->end(), body.begin() + offset + 6,
                              body.begin() + offset + 4 + itemLength);
                if (contextID != nullptr) *contextID = ctx;
                if (control & 2) return true;
            }
            offset += 4 + itemLength;
        }
    }
}

bool RawPeer::release() {
    if (!peer_.send(pdu(0x05, Bytes(4, 0)))) return false;
    return peer_.expect(0x06, 20000);
}

void RawPeer::abort() {
    peer_.send(pdu(0x07, Bytes(4, 0)));
    closeSocket();
}

Acceptor::Acceptor(Toolkit& tk) : tk_(tk) {
    // Clears a stop request that an earlier Acceptor's watchdog may have left on the same toolkit.
    tk_.dul->DUL_RequestStop(false);
    port_ = 0;
    // Port 0 asks for a free port; the number comes back through port_, which port() hands to the
    // peer.
    tk_.dul->DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AE_ACCEPTOR, &port_, 20, 0, &network);
    watchdog_ = std::thread([this] {
        // Ends a forgotten accept wait, so that a broken peer cannot hang the test run.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; }))
            tk_.dul->DUL_RequestStop(true);
    });
}

// Sets done_ under the mutex so the watchdog cannot miss the change between testing it and going
// to sleep.
void Acceptor::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    wake_.notify_all();
}

Acceptor::~Acceptor() {
    drop();
    // Needed when accept() was never called; otherwise the join below could wait out the
    // watchdog's 30 seconds.
    finish();
    if (watchdog_.joinable()) watchdog_.join();
}

bool Acceptor::accept() {
    std::memset(&params, 0, sizeof params);
    params.maxPDU = 16384;
    dulCopyField(params.acceptorImplementationClassUID, "1.2.826.0.1.3680043.2.1143.7");
    dulCopyField(params.acceptorImplementationVersionName, "VASTRO17APR98");
    CONDITION c = tk_.dul->DUL_ReceiveAssociationRQ(&network, WaitUnbounded, &params, &association);
    // Called before the result is checked, because the watchdog guards only the unbounded wait
    // above. Left running, it could request a stop while a test is still serving.
    finish();
    if (c != DulNormal || params.applicationContextName[0] == '\0') return false;
    LIST_ForEach<DulPresentationContext>(
        params.requestedPresentationContexts, [&](DulPresentationContext* ctx) {
            tk_.srv1->SRV_AcceptServiceClass(ctx, RoleDefault, &params);
        });
    // Starts the tests from an empty stack, without conditions left from receiving the request or
    // accepting contexts.
    ConditionClass::clearForTest();
    dulCopyField(params.respondingAPTitle, params.calledAPTitle);
    return tk_.dul->DUL_AcknowledgeAssociationRQ(&association, &params) == DulNormal;
}

// Null when no accepted context has this ID. The result points into the lists of params, so it
// must not be used after drop().
DulPresentationContext* Acceptor::context(uint8_t id) {
    DulPresentationContext* found = nullptr;
    LIST_ForEach<DulPresentationContext>(params.acceptedPresentationContexts,
                                         [&](DulPresentationContext* ctx) {
                                             if (ctx->presentationContextID == id) found = ctx;
                                         });
    return found;
}

// May run twice, since runWithPeer calls it and the destructor calls it again. The association
// goes before the network it arrived on.
void Acceptor::drop() {
    if (association != nullptr) tk_.dul->DUL_DropAssociation(&association);
    tk_.dul->DUL_FreeParameterLists(&params);
    if (network != nullptr) tk_.dul->DUL_DropNetwork(&network);
}

PeerThread::PeerThread(std::function<bool()> script)
    : thread_([this, script] { result_ = script(); }) {}

PeerThread::~PeerThread() {
    // Destroying a std::thread that is still joinable would terminate the program.
    if (!joined_) join();
}

bool PeerThread::join() {
    if (thread_.joinable()) thread_.join();
    joined_ = true;
    return result_;
}

std::string tempDirectory() {
    // A writable array, because mkdtemp replaces the X characters in place. If that fails, the
    // result is plain /tmp.
    char pattern[] = "/tmp/keldrin-dimse-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir == nullptr ? std::string("/tmp") : std::string(dir);
}

}  // namespace dimsetest

namespace dimsetest {

bool runWithPeer(Toolkit& tk, const std::vector<ProposedContext>& contexts,
                 const std::function<bool(RawPeer&)>& script,
                 const std::function<void(Acceptor&)>& serve, uint32_t peerMaxPDU) {
    Acceptor acceptor(tk);
    int port = acceptor.port();
    // The lambda borrows contexts and script by reference, which holds because the thread is
    // joined before this function returns.
    PeerThread peer([&, port] {
        RawPeer p;
        if (!p.connectTo(port) || !p.associate(contexts, peerMaxPDU)) return false;
        return script(p);
    });
    bool accepted = acceptor.accept();
    EXPECT_TRUE(accepted);
    if (accepted) serve(acceptor);
    // Must come before the join: a script sitting in waitForClose gets no end of connection until
    // the association is dropped.
    acceptor.drop();
    return peer.join();
}

std::vector<uint8_t> echoCommand(size_t total, uint16_t command, const char* classUID) {
    std::vector<uint8_t> out;
    putText(out, 0x00000002, classUID, '\0');
    putUS(out, 0x00000100, command);
    putUS(out, 0x00000110, 5);
    putUS(out, 0x00000800, 0x0101);
    // With the default class the elements above take 26 + 3 * 10 = 56 bytes, so a total of 100
    // gives a 36-byte filler. Totals up to 64 add none, as the filler's own header takes 8 bytes.
    // Use even totals, since putText pads an odd filler by one byte.
    if (total > out.size() + 8)
        putText(out, 0x00004000, std::string(total - out.size() - 8, 'x'), ' ');
    return out;
}

MsgHeader* receiveRequest(Toolkit& tk, Acceptor& acceptor, uint8_t* contextID) {
    MsgType type = MSG_K_NONE;
    MsgHeader* request = nullptr;
    CONDITION c = tk.service->SRV_ReceiveCommand(&acceptor.association, &acceptor.params, 0, 0,
                                                 contextID, nullptr, &type, &request);
    // A failed expectation does not stop the test, so callers must still check the returned
    // pointer for null.
    EXPECT_EQ(c, SrvNormal);
    return request;
}

std::vector<uint8_t> storeCommand(Toolkit& tk, const char* classUID, const char* instanceUID,
                                  uint16_t messageID) {
    MsgCStoreReq store{};
    store.type = MSG_K_C_STORE_REQ;
    store.messageID = messageID;
    dulCopyField(store.classUID, classUID);
    dulCopyField(store.instanceUID, instanceUID);
    return encodeCommand(tk, &store);
}

// Discards PDUs until a read yields nothing. It returns true in every case, so a script can use it
// as its final result.
bool waitForClose(RawPeer& peer) {
    uint8_t type = 0;
    std::vector<uint8_t> body;
    while (peer.readPDU(&type, &body)) {
    }
    return true;
}

}  // namespace dimsetest
