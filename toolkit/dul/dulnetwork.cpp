// The network side of the transport: the listening endpoint, the stoppable wait for a
// connection, accepting it and naming the peer, and the socket buffer sizes.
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
#include "synchlog.h"

namespace {

// A connection that went away (or failed) between its arrival and the accept: the next
// connection is waited for as if it had never come.
bool peerCausedAcceptError(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

// The listening socket itself is no longer usable (as opposed to a shortage of
// descriptors or memory, which passes).
bool listeningSocketBroken(int error) {
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

}  // namespace

CONDITION DUL::initializeNetworkTCP(DulNetworkKey** network, int* port) {
    DulNetworkKey* key = *network;
    if ((key->applicationFunction & DUL_AEACCEPTOR) == 0) return DulNormal;
    key->port = port == nullptr ? 0 : *port;

    auto fail = [&](int error) {
        if (key->listenSocket != DUL_NO_SOCKET) {
            close(key->listenSocket);
            key->listenSocket = DUL_NO_SOCKET;
        }
        return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                        std::strerror(error));
    };
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(errno);
    key->listenSocket = s;
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return fail(errno);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(key->port));
    if (bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) < 0)
        return fail(errno);
    socklen_t length = sizeof address;
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&address), &length) < 0)
        return fail(errno);
    // Port 0 asks the system for a free port; the caller learns which one.
    key->port = ntohs(address.sin_port);
    if (port != nullptr) *port = key->port;
    struct linger off {};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0) return fail(errno);
    if (debug_) {
        Log("(DUL::initializeNetworkTCP): ");
        Log("(DUL::initializeNetworkTCP): ***BEFORE LISTEN***");
        Log("(DUL::initializeNetworkTCP): ");
    }
    if (listen(s, 50) < 0) return fail(errno);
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
    int listenSocket = net->listenSocket;
    if (waitMode == WaitBounded) {
        if (!waitReadable(listenSocket, 0)) {
            return cond_.COND_PushCondition(DulNoAssociationRequest, "%s",
                                            message_.DUL_Message(DulNoAssociationRequest));
        }
    }
    struct sockaddr_in peer {};
    socklen_t peerLength = sizeof peer;
    int s = -1;
    for (;;) {
        if (waitMode != WaitBounded) {
            while (!waitReadableOrWoken(listenSocket, stopWake_, long(acceptWaitSeconds_) * 1000)) {
                if (stopRequested_.load()) return DulStopped;
            }
        }
        if (stopRequested_.load()) return DulStopped;

        if (debug_)
            Log("(DUL::receiveTransportConnectionTCP): *************BEFORE ACCEPT*************");
        do {
            peerLength = sizeof peer;
            s = accept4(listenSocket, reinterpret_cast<struct sockaddr*>(&peer), &peerLength,
                        SOCK_CLOEXEC);
        } while (s < 0 && errno == EINTR);
        int acceptError = s < 0 ? errno : 0;
        if (debug_) {
            Log(("(DUL::receiveTransportConnectionTCP): *************AFTER ACCEPT(sock:" +
                 std::to_string(s) + "/errno: " + std::to_string(acceptError) + ")*************")
                    .c_str());
        }
        if (s >= 0) break;
        if (peerCausedAcceptError(acceptError) && waitMode != WaitBounded) continue;
        cond_.COND_PushCondition(DulTcpInitError, "Accept Error In %s, socket %d",
                                 "receiveTransportConnectionTCP", listenSocket);
        CONDITION failed =
            cond_.COND_PushCondition(DulTcpInitError, "%s", std::strerror(acceptError));
        if (listeningSocketBroken(acceptError)) {
            // Only this makes the network unusable: the caller sets it up anew.
            close(net->listenSocket);
            net->listenSocket = DUL_NO_SOCKET;
        }
        return failed;
    }
    struct linger off {};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0) {
        int error = errno;
        close(s);
        cond_.COND_PushCondition(DulTcpInitError, "In %s, socket %d",
                                 "receiveTransportConnectionTCP", s);
        return cond_.COND_PushCondition(DulTcpInitError, "%s", std::strerror(error));
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        int error = errno;
        close(s);
        return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                        std::strerror(error));
    }
    setTCPBufferLength(s);
    dulSetSendTimeout(s, key->timeout);
    dulSetNoDelay(s);

    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), peerLength, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) == 0) {
        if ((net->options & DUL_FULLDOMAINNAME) == 0) {
            char* dot = std::strchr(host, '.');
            if (dot != nullptr) *dot = '\0';
        }
        dulCopyField(key->remoteNode, host);
        dulCopyField(params->callingPresentationAddress, host);
    } else {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
        std::snprintf(params->callingPresentationAddress, sizeof params->callingPresentationAddress,
                      "%-d.%-d.%-d.%-d", a[0], a[1], a[2], a[3]);
    }
    key->socket = s;
    return DulNormal;
}

void DUL::setTCPBufferLength(int socket) {
    const char* text = std::getenv("TCP_BUFFER_LENGTH");
    int length = 0;
    if (text == nullptr || std::sscanf(text, "%d", &length) != 1) return;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &length, sizeof length);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &length, sizeof length);
}
