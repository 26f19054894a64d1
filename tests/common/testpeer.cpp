// The test peer: byte builders for the upper layer's PDUs and a scripted peer over a
// loopback socket.
#include "testpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

// Builds upper layer PDUs as byte strings and exchanges them over loopback TCP sockets. The small
// builders nest: cat() joins integers and text into items, and pdu() puts the header around the
// finished body. Reading goes through waitIn() and receiveOn(), so a silent partner ends in a
// timeout and not in a hang. TestPeer connects to a port, while TestListener offers one and
// accepts connections.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The length field has 16 bits, so the value may hold at most 65535 bytes.
Bytes item(uint8_t type, const Bytes& value) {
    return cat({{type, 0}, be16(uint16_t(value.size())), value});
}
// The length counts the body alone, without these six header bytes.
Bytes pdu(uint8_t type, const Bytes& body) {
    return cat({{type, 0}, be32(uint32_t(body.size())), body});
}
// Titles fill exactly 16 characters: shorter ones get trailing spaces, longer ones are cut.
Bytes paddedTitle(const std::string& title) {
    Bytes out = text(title);
    out.resize(16, ' ');
    return out;
}
Bytes associateBody(const std::string& called, const std::string& calling, const Bytes& items,
                    uint16_t protocol) {
    // The fixed part takes 2 + 2 + 16 + 16 + 32 = 68 bytes; the items follow.
    return cat(
        {be16(protocol), be16(0), paddedTitle(called), paddedTitle(calling), Bytes(32, 0), items});
}
// The length includes the context and control bytes: 10 bytes of data give 12.
Bytes pdvItem(uint8_t context, uint8_t control, const Bytes& data) {
    return cat({be32(uint32_t(data.size() + 2)), {context, control}, data});
}
// Spaces are ignored and a single last digit is dropped: "01 0A" gives the bytes 1 and 10.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}
namespace {

// A closed connection also counts as readable; the recv() that follows tells it from data.
bool waitIn(int s, int timeoutMs) {
    struct pollfd fd {};
    fd.fd = s;
    fd.events = POLLIN;
    return poll(&fd, 1, timeoutMs) > 0;
}

// The timeout applies to each wait, so a slow sender can take longer in total.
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

// Returns the header and body together, or nothing on timeout, close or excessive length.
Bytes receivePDUOn(int s, int timeoutMs) {
    uint8_t head[6];
    if (!receiveOn(s, head, 6, timeoutMs)) return {};
    uint32_t length =
        (uint32_t(head[2]) << 24) | (uint32_t(head[3]) << 16) | (uint32_t(head[4]) << 8) | head[5];
    if (length > (1u << 24)) return {};  // no test sends a PDU this long
    Bytes out(head, head + 6);
    out.resize(6 + size_t(length));
    if (length > 0 && !receiveOn(s, out.data() + 6, length, timeoutMs)) return {};
    return out;
}

// send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into a false result where SIGPIPE would end the test program.
bool sendOn(int s, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

TestPeer::~TestPeer() { close(); }

bool TestPeer::connectTo(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool TestPeer::send(const Bytes& bytes) { return sendOn(socket_, bytes); }

Bytes TestPeer::receivePDU(int timeoutMs) { return receivePDUOn(socket_, timeoutMs); }

// Data that arrives before the close is read and discarded. Waiting in steps of 50 ms lets the
// deadline be checked again; a reset counts as closed too.
bool TestPeer::expectClosed(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[256];
    while (std::chrono::steady_clock::now() < end) {
        if (!waitIn(socket_, 50)) continue;
        ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

// The PDU is handed out even when its type is wrong, so a test can look at it.
bool TestPeer::expect(uint8_t type, int timeoutMs, Bytes* received) {
    Bytes got = receivePDU(timeoutMs);
    if (received != nullptr) *received = got;
    return !got.empty() && got[0] == type;
}

// Resetting to -1 makes a second call harmless, such as the destructor's after an explicit close.
void TestPeer::close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

TestListener::TestListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    // Port 0 let the system choose a free port; this call finds out which.
    getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    listen(socket_, 5);
}

TestListener::~TestListener() {
    if (socket_ >= 0) ::close(socket_);
}

// Gives -1 on timeout; otherwise the caller owns the descriptor and closes it.
int TestListener::acceptOne(int timeoutMs) {
    if (!waitIn(socket_, timeoutMs)) return -1;
    return accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
}
