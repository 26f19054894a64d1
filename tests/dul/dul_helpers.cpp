#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "dul_support.h"

DulKit::DulKit(bool debug) {
    log = std::make_unique<SynchLog>(view);
    settings.appendHandle("SynchLog", log.get());
    cond = std::make_unique<ConditionClass>(settings);
    message = std::make_unique<DULmessage>(settings);
    parse = std::make_unique<DULparse>(settings, *cond, *message, debug);
    construct = std::make_unique<DULconstruct>(settings, *cond, *message, debug);
    fsm = std::make_unique<DULfsm>(settings, *cond, *message, *parse, *construct, debug);
    dul = std::make_unique<DUL>(settings, *cond, *fsm, *parse, *construct, *message, debug);
    fsm->initializeFSM();
    toolkitResetForTests();
}

DulKit::~DulKit() { ConditionClass::clearForTest(); }

bool DulKit::logged(const std::string& line) const {
    for (const std::string& l : view.lines())
        if (l == line) return true;
    return false;
}

bool DulKit::loggedPrefix(const std::string& prefix) const {
    for (const std::string& l : view.lines())
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

bool stackHolds(CONDITION cond, const std::string& text) {
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        if (ConditionClass::conditionAt(i) == cond &&
            (text.empty() || ConditionClass::textAt(i) == text))
            return true;
    }
    return false;
}

void fillRequest(DUL& dul, DulAssociationParams& params, const std::vector<ContextSpec>& contexts,
                 const std::string& called, const std::string& calling) {
    params = DulAssociationParams{};
    dulCopyField(params.applicationContextName, kAppContext);
    dulCopyField(params.calledAPTitle, called.c_str());
    dulCopyField(params.callingAPTitle, calling.c_str());
    params.maxPDU = 16384;
    dulCopyField(params.requesterImplementationClassUID, "1.2.826.0.1.3680043.9.7433.1");
    dulCopyField(params.requesterImplementationVersionName, "KELDRIN");
    dulCopyField(params.acceptorImplementationClassUID, "1.2.826.0.1.3680043.9.7433.2");
    dulCopyField(params.acceptorImplementationVersionName, "VASTRO17APR98");
    params.requestedPresentationContexts = LIST_New();
    for (const ContextSpec& c : contexts) {
        std::vector<const char*> syntaxes;
        for (const std::string& s : c.transferSyntaxes) syntaxes.push_back(s.c_str());
        syntaxes.push_back(nullptr);
        DulPresentationContext* ctx = nullptr;
        dul.makePresentationCtx(&ctx, c.proposedRole, c.acceptedRole, c.id, c.result,
                                c.abstractSyntax.c_str(), c.acceptedTransferSyntax.c_str(),
                                syntaxes.data());
        LIST_Append(params.requestedPresentationContexts, ctx);
    }
}

void addAccepted(DUL& dul, DulAssociationParams& params, const std::vector<ContextSpec>& contexts) {
    if (params.acceptedPresentationContexts == nullptr)
        params.acceptedPresentationContexts = LIST_New();
    for (const ContextSpec& c : contexts) {
        DulPresentationContext* ctx = nullptr;
        dul.DUL_MakePresentationCtx(&ctx, c.proposedRole, c.acceptedRole, c.id, c.result,
                                    c.abstractSyntax.c_str(), c.acceptedTransferSyntax.c_str(),
                                    nullptr);
        LIST_Append(params.acceptedPresentationContexts, ctx);
    }
}

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes item(uint8_t type, const Bytes& value) {
    return cat({{type, 0}, be16(uint16_t(value.size())), value});
}
Bytes pdu(uint8_t type, const Bytes& body) {
    return cat({{type, 0}, be32(uint32_t(body.size())), body});
}
Bytes paddedTitle(const std::string& title) {
    Bytes out = text(title);
    out.resize(16, ' ');
    return out;
}
Bytes associateBody(const std::string& called, const std::string& calling, const Bytes& items,
                    uint16_t protocol) {
    return cat(
        {be16(protocol), be16(0), paddedTitle(called), paddedTitle(calling), Bytes(32, 0), items});
}
Bytes pdvItem(uint8_t context, uint8_t control, const Bytes& data) {
    return cat({be32(uint32_t(data.size() + 2)), {context, control}, data});
}
Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}
Bytes verificationRQ(uint32_t maxLength) {
    Bytes context =
        cat({{1, 0, 0, 0}, item(0x30, text(kVerification)), item(0x40, text(kImplicitLE))});
    Bytes user = cat({item(0x51, be32(maxLength)), item(0x52, text("1.2.3.4.5"))});
    return pdu(1, associateBody(
                      "KELDRIN", "RAWPEER",
                      cat({item(0x10, text(kAppContext)), item(0x20, context), item(0x50, user)})));
}

namespace {

bool waitIn(int s, int timeoutMs) {
    struct pollfd fd {};
    fd.fd = s;
    fd.events = POLLIN;
    return poll(&fd, 1, timeoutMs) > 0;
}

bool receiveOn(int s, uint8_t* buffer, size_t size, int timeoutMs) {
    size_t got = 0;
    while (got < size) {
        if (!waitIn(s, timeoutMs)) return false;
        ssize_t n = recv(s, buffer + got, size - got, 0);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

}  // namespace

Bytes receivePDUOn(int s, int timeoutMs) {
    uint8_t head[6];
    if (!receiveOn(s, head, 6, timeoutMs)) return {};
    uint32_t length =
        (uint32_t(head[2]) << 24) | (uint32_t(head[3]) << 16) | (uint32_t(head[4]) << 8) | head[5];
    Bytes out(head, head + 6);
    out.resize(6 + size_t(length));
    if (length > 0 && !receiveOn(s, out.data() + 6, length, timeoutMs)) return {};
    return out;
}

bool sendOn(int s, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

RawPeer::~RawPeer() { close(); }

bool RawPeer::connectTo(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool RawPeer::send(const Bytes& bytes) { return sendOn(socket_, bytes); }

Bytes RawPeer::receivePDU(int timeoutMs) { return receivePDUOn(socket_, timeoutMs); }

bool RawPeer::waitClosed(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[256];
    while (std::chrono::steady_clock::now() < end) {
        if (!waitIn(socket_, 50)) continue;
        ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

void RawPeer::close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

RawListener::RawListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    listen(socket_, 5);
}

RawListener::~RawListener() {
    if (socket_ >= 0) ::close(socket_);
}

int RawListener::acceptOne(int timeoutMs) {
    if (!waitIn(socket_, timeoutMs)) return -1;
    return accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
}
