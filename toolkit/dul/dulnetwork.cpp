// The network side of the transport: the listening endpoint, the stoppable wait for a
// connection's association request (through the pending stage, dulpending.h), and the
// socket buffer sizes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "condition.h"
#include "dulfsm.h"
#include "dulprotocol.h"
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

CONDITION DUL::initializeNetworkTCP(DulNetworkKey** network, int* port) {
    DulNetworkKey* key = *network;
    if ((key->applicationFunction & DUL_AEACCEPTOR) == 0) return DulNormal;
    key->port = port == nullptr ? 0 : *port;

    auto fail = [&](const std::string& reason) {
        if (key->listenSocket != DUL_NO_SOCKET) {
            close(key->listenSocket);
            key->listenSocket = DUL_NO_SOCKET;
        }
        return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                        reason.c_str());
    };
    // A port beyond 16 bits would otherwise be cut to another one.
    if (key->port < 0 || key->port > 65535) {
        return fail("port " + std::to_string(key->port) + " is not between 0 and 65535");
    }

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
        a6.sin6_port = htons(static_cast<uint16_t>(key->port));
        s = boundSocket(reinterpret_cast<sockaddr*>(&address), sizeof a6, false, error);
        key->listenFamilies = DUL_LISTEN_IPV4 | DUL_LISTEN_IPV6;
        if (s < 0 && familyMissing(error)) {
            std::memset(&address, 0, sizeof address);
            auto& a4 = reinterpret_cast<sockaddr_in&>(address);
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = htonl(INADDR_ANY);
            a4.sin_port = htons(static_cast<uint16_t>(key->port));
            s = boundSocket(reinterpret_cast<sockaddr*>(&address), sizeof a4, false, error);
            key->listenFamilies = DUL_LISTEN_IPV4;
        }
    } else {
        if (!numericAddress(wanted, key->port, address, length)) {
            return fail("ListeningAddress " + wanted + " is not an IPv4 or IPv6 address");
        }
        s = boundSocket(reinterpret_cast<sockaddr*>(&address), length, true, error);
        key->listenFamilies = address.ss_family == AF_INET6 ? DUL_LISTEN_IPV6 : DUL_LISTEN_IPV4;
    }
    if (s < 0) return fail(std::strerror(error));
    key->listenSocket = s;

    length = sizeof address;
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&address), &length) < 0)
        return fail(std::strerror(errno));
    // Port 0 asks the system for a free port; the caller learns which one.
    key->port =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(address).sin_port);
    if (port != nullptr) *port = key->port;
    const std::string bound = addressText(address);
    dulCopyField(key->listenAddress,
                 (address.ss_family == AF_INET6 ? "[" + bound + "]" : bound).c_str());
    struct linger off {};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0)
        return fail(std::strerror(errno));
    if (debug_) {
        Log("(DUL::initializeNetworkTCP): ");
        Log("(DUL::initializeNetworkTCP): ***BEFORE LISTEN***");
        Log("(DUL::initializeNetworkTCP): ");
    }
    if (listen(s, 50) < 0) return fail(std::strerror(errno));
    if (debug_) {
        Log("(DUL::initializeNetworkTCP): ");
        Log("(DUL::initializeNetworkTCP): ***AFTER LISTEN***");
        Log("(DUL::initializeNetworkTCP): ");
    }
    return DulNormal;
}

CONDITION DUL::receiveTransportConnectionTCP(DulNetworkKey** network, int waitMode,
                                             DulAssociationParams* params,
                                             DulAssociationKey** association) {
    DulNetworkKey* net = *network;
    DulAssociationKey* key = *association;
    if (debug_)
        Log("(DUL::receiveTransportConnectionTCP): *************BEFORE ACCEPT*************");
    // The pending stage accepts and reads every connection's request side by side; this
    // takes the oldest that is ready.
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
        if (ready.listenSocketLost && net->listenSocket != DUL_NO_SOCKET) {
            // Only this makes the network unusable: the caller sets it up anew.
            pending_.stop();
            close(net->listenSocket);
            net->listenSocket = DUL_NO_SOCKET;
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
    key->socket = ready.fd;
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
