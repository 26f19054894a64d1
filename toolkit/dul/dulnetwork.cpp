// The network side of the transport: the listening endpoint, the stoppable wait for a
// connection's association request (through the pending stage, dulpending.h), and the
// socket buffer sizes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "condition.h"
#include "dulfsm.h"
#include "dulprotocol.h"
#include "dultls.h"
#include "settings.h"
#include "synchlog.h"
#include "uniquefd.h"

namespace {

bool familyMissing(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

// A socket bound to the address, or -1 with the reason in error. An IPv6 socket takes
// IPv4 connections as well only when v6only is false.
int boundSocket(const sockaddr* address, socklen_t length, bool v6only, int& error) {
    UniqueFd s(socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        error = errno;
        return -1;
    }
    int on = 1;
    int v6 = v6only ? 1 : 0;
    if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (address->sa_family == AF_INET6 &&
         setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6) < 0) ||
        bind(s.get(), address, length) < 0) {
        error = errno;
        return -1;
    }
    return s.release();
}

// The ListeningAddress value as a socket address: an IPv4 address in dotted decimal or
// a numeric IPv6 address (also in brackets, with a "%zone" where needed); false for
// anything else (no name look-up, no short forms such as 1.2.3).
bool numericAddress(std::string text, int port, sockaddr_storage& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    auto& a4 = reinterpret_cast<sockaddr_in&>(address);
    if (inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof a4;
        return true;
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (text.find(':') == std::string::npos ||
        getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// Numeric text of an address: dotted decimal for IPv4 (an IPv4-mapped IPv6 address
// included), the usual IPv6 form otherwise.
std::string addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            const uint8_t* a = a6.sin6_addr.s6_addr + 12;
            std::snprintf(text, sizeof text, "%-d.%-d.%-d.%-d", a[0], a[1], a[2], a[3]);
        } else {
            inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        }
    } else if (address.ss_family == AF_INET) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
        std::snprintf(text, sizeof text, "%-d.%-d.%-d.%-d", a[0], a[1], a[2], a[3]);
    }
    return text;
}

}  // namespace

// Binds and listens on the port (0: the system picks one) at ListeningAddress (or every
// address); the socket, or -1 with the reason. The bound address goes to key.
int DUL::listeningSocket(DulNetworkKey* key, int port, std::string* reason) {
    // Without ListeningAddress: one IPv6 socket on "::" that takes IPv4 connections as
    // well, or an IPv4 socket where the system has no IPv6. With it: that address only.
    const std::string wanted = settings_.value("ListeningAddress");
    sockaddr_storage address{};
    socklen_t length = 0;
    int error = 0;
    int s = -1;
    if (wanted.empty()) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        s = boundSocket(reinterpret_cast<sockaddr*>(&address), sizeof a6, false, error);
        key->listenFamilies = DUL_LISTEN_IPV4 | DUL_LISTEN_IPV6;
        if (s < 0 && familyMissing(error)) {
            std::memset(&address, 0, sizeof address);
            auto& a4 = reinterpret_cast<sockaddr_in&>(address);
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = htonl(INADDR_ANY);
            a4.sin_port = htons(static_cast<uint16_t>(port));
            s = boundSocket(reinterpret_cast<sockaddr*>(&address), sizeof a4, false, error);
            key->listenFamilies = DUL_LISTEN_IPV4;
        }
    } else {
        if (!numericAddress(wanted, port, address, length)) {
            *reason = "ListeningAddress " + wanted + " is not an IPv4 or IPv6 address";
            return -1;
        }
        s = boundSocket(reinterpret_cast<sockaddr*>(&address), length, true, error);
        key->listenFamilies = address.ss_family == AF_INET6 ? DUL_LISTEN_IPV6 : DUL_LISTEN_IPV4;
    }
    if (s < 0) {
        *reason = std::strerror(error);
        return -1;
    }
    UniqueFd bound(s);
    length = sizeof address;
    struct linger off {};
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&address), &length) < 0 ||
        setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0) {
        *reason = std::strerror(errno);
        return -1;
    }
    const std::string text = addressText(address);
    dulCopyField(key->listenAddress,
                 (address.ss_family == AF_INET6 ? "[" + text + "]" : text).c_str());
    if (debug_) {
        Log("(DUL::initializeNetworkTCP): ");
        Log("(DUL::initializeNetworkTCP): ***BEFORE LISTEN***");
        Log("(DUL::initializeNetworkTCP): ");
    }
    if (listen(s, 50) < 0) {
        *reason = std::strerror(errno);
        return -1;
    }
    if (debug_) {
        Log("(DUL::initializeNetworkTCP): ");
        Log("(DUL::initializeNetworkTCP): ***AFTER LISTEN***");
        Log("(DUL::initializeNetworkTCP): ");
    }
    return bound.release();
}

namespace {

int boundPort(int s) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&address), &length) < 0) return 0;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

}  // namespace

CONDITION DUL::initializeNetworkTCP(DulNetworkKey** network, int* port) {
    DulNetworkKey* key = *network;
    auto fail = [&](const std::string& reason) {
        if (key->listenSocket != DUL_NO_SOCKET) {
            close(key->listenSocket);
            key->listenSocket = DUL_NO_SOCKET;
        }
        if (key->tlsListenSocket != DUL_NO_SOCKET) {
            close(key->tlsListenSocket);
            key->tlsListenSocket = DUL_NO_SOCKET;
        }
        return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                        reason.c_str());
    };

    // The TLS contexts serve outgoing associations as well, so they are made whatever the
    // network's mode.
    if (DulTls::configured(settings_)) {
        std::string error;
        std::vector<std::string> warnings;
        std::unique_ptr<DulTls> tls = DulTls::create(settings_, &error, &warnings);
        for (const std::string& warning : warnings)
            Log(("(DUL::initializeNetworkTCP): " + warning).c_str());
        if (!tls) return fail("TLS: " + error);
        key->tls = tls.release();
    }
    if ((key->applicationFunction & DUL_AEACCEPTOR) == 0) return DulNormal;
    key->port = port == nullptr ? 0 : *port;

    // A port beyond 16 bits would otherwise be cut to another one.
    if (key->port < 0 || key->port > 65535) {
        return fail("port " + std::to_string(key->port) + " is not between 0 and 65535");
    }
    const std::string tlsPortText = settings_.value("TlsPort");
    const bool withTls = !tlsPortText.empty();
    long tlsPort = -1;
    if (withTls) {
        char* end = nullptr;
        tlsPort = std::strtol(tlsPortText.c_str(), &end, 10);
        if (end == tlsPortText.c_str() || *end != '\0' || tlsPort < 0 || tlsPort > 65535)
            return fail("TlsPort " + tlsPortText + " is not between 0 and 65535");
        if (key->tls == nullptr || !key->tls->canServe())
            return fail("TlsPort needs TlsCertificate and TlsPrivateKey");
    }
    // Beside TlsPort, ListeningPort=0 closes the plain port.
    const bool plain = !withTls || settings_.value("ListeningPort") != "0";
    std::string reason;
    if (plain) {
        key->listenSocket = listeningSocket(key, key->port, &reason);
        if (key->listenSocket < 0) {
            key->listenSocket = DUL_NO_SOCKET;
            return fail(reason);
        }
        // Port 0 asks the system for a free port; the caller learns which one.
        key->port = boundPort(key->listenSocket);
    } else {
        key->port = 0;
    }
    if (port != nullptr) *port = key->port;
    if (withTls) {
        key->tlsListenSocket = listeningSocket(key, static_cast<int>(tlsPort), &reason);
        if (key->tlsListenSocket < 0) {
            key->tlsListenSocket = DUL_NO_SOCKET;
            return fail("TLS port " + tlsPortText + ": " + reason);
        }
        key->tlsPort = boundPort(key->tlsListenSocket);
    }
    return DulNormal;
}

namespace {

// A connection on the TLS port: the handshake is its first step, and the request is read
// through the session. The session goes to the association key once the request is in.
class TlsStream : public DulStream {
  public:
    TlsStream(SSL* ssl, int fd, std::string address)
        : ssl_(ssl), fd_(fd), address_(std::move(address)) {
        // The session works on a non-blocking socket, now and for the association.
        const int flags = fcntl(fd, F_GETFL, 0);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    ~TlsStream() override {
        if (ssl_ != nullptr) dulTlsClose(ssl_);
    }
    Step start() override {
        std::string error;
        switch (dulTlsHandshakeStep(ssl_, &error)) {
            case DulTlsWait::Done:
                return Step::Done;
            case DulTlsWait::Read:
                return Step::WantRead;
            case DulTlsWait::Write:
                return Step::WantWrite;
            case DulTlsWait::Failed:
            case DulTlsWait::Closed:
                break;
        }
        failure_ = "TLS handshake with " + address_ +
                   " failed: " + (error.empty() ? std::string("the peer closed") : error);
        return Step::Failed;
    }
    ssize_t readSome(uint8_t* buffer, size_t size) override {
        struct iovec part {
            buffer, size
        };
        DulTlsWait wait = DulTlsWait::Failed;
        const ssize_t n = dulTlsReadv(ssl_, &part, 1, &wait);
        if (n > 0) return n;
        switch (wait) {
            case DulTlsWait::Read:
            case DulTlsWait::Write:
                waitsFor_ = wait == DulTlsWait::Write ? Step::WantWrite : Step::WantRead;
                errno = EAGAIN;
                return -1;
            case DulTlsWait::Closed:
                return 0;
            default:
                failure_ = "TLS stream from " + address_ + " broken";
                errno = EIO;
                return -1;
        }
    }
    Step readWaitsFor() const override { return waitsFor_; }
    std::string failure() const override { return failure_; }
    int fd() const override { return fd_; }
    SSL* release() {
        SSL* ssl = ssl_;
        ssl_ = nullptr;
        return ssl;
    }

  private:
    SSL* ssl_;
    int fd_;
    std::string address_;
    Step waitsFor_ = Step::WantRead;
    std::string failure_;
};

// A connection that cannot go on from the start (no session could be made for it).
class FailedStream : public DulStream {
  public:
    FailedStream(int fd, std::string why) : fd_(fd), why_(std::move(why)) {}
    Step start() override { return Step::Failed; }
    ssize_t readSome(uint8_t*, size_t) override {
        errno = EIO;
        return -1;
    }
    std::string failure() const override { return why_; }
    int fd() const override { return fd_; }

  private:
    int fd_;
    std::string why_;
};

std::string withoutBrackets(const std::string& address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

}  // namespace

DulPendingStage::StreamFactory DUL::tlsStreamFactory(DulNetworkKey* network) {
    DulTls* tls = network->tls;
    return [tls](int fd) -> std::unique_ptr<DulStream> {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        std::string address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            address = dulPeerAddressText(peer);
        SSL* ssl = tls != nullptr ? tls->acceptSession(fd) : nullptr;
        if (ssl == nullptr)
            return std::make_unique<FailedStream>(
                fd, "no TLS session for the connection from " + address);
        return std::make_unique<TlsStream>(ssl, fd, address);
    };
}

CONDITION DUL::receiveTransportConnectionTCP(DulNetworkKey** network, int waitMode,
                                             DulAssociationParams* params,
                                             DulAssociationKey** association) {
    DulNetworkKey* net = *network;
    DulAssociationKey* key = *association;
    if (debug_)
        Log("(DUL::receiveTransportConnectionTCP): *************BEFORE ACCEPT*************");
    // The pending stage accepts and reads every connection's request side by side (on
    // both ports; over TLS its handshake first); this takes the oldest that is ready.
    DulPendingStage::Ready ready;
    for (;;) {
        if (stopRequested_.load()) return DulStopped;
        if (pending_.take(&ready, waitMode == WaitBounded ? 0 : long(acceptWaitSeconds_) * 1000,
                          &stopRequested_))
            break;
        if (stopRequested_.load()) return DulStopped;
        if (waitMode == WaitBounded) {
            return cond_.COND_PushCondition(DulNoAssociationRequest, "%s",
                                            message_.DUL_Message(DulNoAssociationRequest));
        }
    }
    if (ready.kind == DulPendingStage::Ready::Kind::AcceptFailed) {
        cond_.COND_PushCondition(DulTcpInitError, "Accept Error In %s, socket %d",
                                 "receiveTransportConnectionTCP", net->listenSocket);
        CONDITION failed =
            cond_.COND_PushCondition(DulTcpInitError, "%s", std::strerror(ready.acceptError));
        if (ready.listenSocketLost) {
            // Only this makes the network unusable: the caller sets it up anew.
            pending_.stop();
            if (net->listenSocket != DUL_NO_SOCKET) close(net->listenSocket);
            if (net->tlsListenSocket != DUL_NO_SOCKET) close(net->tlsListenSocket);
            net->listenSocket = DUL_NO_SOCKET;
            net->tlsListenSocket = DUL_NO_SOCKET;
        }
        return failed;
    }
    if (debug_) {
        Log(("(DUL::receiveTransportConnectionTCP): *************AFTER ACCEPT(sock:" +
             std::to_string(ready.fd) + "/errno: 0)*************")
                .c_str());
    }
    // The address as numbers: no name is looked up while peers wait to be accepted.
    dulCopyField(params->callingPresentationAddress, ready.address.c_str());
    dulCopyField(key->peerAddress, withoutBrackets(ready.address).c_str());
    key->socket = ready.fd;
    if (auto* tls = dynamic_cast<TlsStream*>(ready.stream.get())) key->tls = tls->release();
    key->stream = std::move(ready.stream);
    key->prefix = std::move(ready.bytes);
    key->prefixPosition = 0;
    key->requestDeadline = ready.deadline;
    return DulNormal;
}

void DUL::setTCPBufferLength(int socket) {
    const char* text = std::getenv("TCP_BUFFER_LENGTH");
    int length = 0;
    if (text == nullptr || std::sscanf(text, "%d", &length) != 1) return;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &length, sizeof length);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &length, sizeof length);
}
