// The TCP transport of the protocol machine: connecting, sending PDUs, reading PDU
// heads and bodies with time-outs, closing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "condition.h"
#include "dulcond.h"
#include "dulconstruct.h"
#include "dulfsm.h"
#include "dulprotocol.h"
#include "dultls.h"
#include "synchlog.h"
#include "uniquefd.h"

namespace {

// Uses the steady clock, so deadlines built from it don't move when the system's time of day is
// set.
long long nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Turns a remaining time into a poll argument. A deadline already passed gives 0, since poll takes
// a negative value as waiting without end, and anything above a day is cut to 86,400,000 ms so
// that the cast to int cannot overflow.
int clampMilliseconds(long long ms) {
    if (ms < 0) return 0;
    if (ms > 24LL * 3600 * 1000) return 24 * 3600 * 1000;
    return static_cast<int>(ms);
}

// Connects, waiting at most `seconds` (none when 0 or less) for the peer's host to
// answer: an address that swallows the connection attempt cannot hold the caller for the
// system's own minutes-long connect time-out. A readable wakeFd (when 0 or more) ends the
// wait at once (ECANCELED). 0 on success, otherwise the errno value.
int connectWithin(int s, const struct sockaddr_in& address, int seconds, int wakeFd) {
    const int flags = fcntl(s, F_GETFL, 0);
    const bool waits = seconds > 0 || wakeFd >= 0;
    if (waits && flags >= 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int rc;
    do {
        rc = connect(s, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    } while (rc < 0 && errno == EINTR);
    int error = rc < 0 ? errno : 0;
    if (error == EINPROGRESS) {
        const long long deadline = nowMilliseconds() + static_cast<long long>(seconds) * 1000;
        struct pollfd fds[2]{};
        fds[0].fd = s;
        fds[0].events = POLLOUT;
        fds[1].fd = wakeFd;  // poll ignores a negative descriptor
        fds[1].events = POLLIN;
        int n;
        do {
            n = poll(fds, 2, seconds > 0 ? clampMilliseconds(deadline - nowMilliseconds()) : -1);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            error = ETIMEDOUT;
        } else if (n < 0) {
            error = errno;
        } else if (fds[0].revents == 0) {
            error = ECANCELED;
        } else {
            socklen_t length = sizeof error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
        }
    }
    if (waits && flags >= 0) fcntl(s, F_SETFL, flags);
    return error;
}

// Sends at once the acknowledgement of what was read, before the reader waits for more.
// A sender with Nagle's algorithm on holds its next small segment back until everything
// before it is acknowledged, and the kernel would otherwise delay that ACK by up to 40 ms
// while this side only reads: with a store of many PDUs that wait falls on every image.
void acknowledgeNow(int socket) {
    int on = 1;
    // The kernel doesn't keep this option set, so readTCP asks for it again before each wait. The
    // result is ignored because a refusal costs only delay.
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Reads what the association's stream has without waiting, as recvmsg with MSG_DONTWAIT
// does: the count, 0 at the end of the stream, -1 with errno (EAGAIN: nothing yet). A TLS
// session that must send before it can read on sets *wantsWrite.
ssize_t streamRead(DulAssociationKey* key, struct msghdr* message, bool* wantsWrite) {
    *wantsWrite = false;
    if (key->tls == nullptr) return recvmsg(key->socket, message, MSG_DONTWAIT);
    DulTlsWait wait = DulTlsWait::Failed;
    const ssize_t n = dulTlsReadv(key->tls, message->msg_iov, message->msg_iovlen, &wait);
    if (n > 0) return n;
    switch (wait) {
        case DulTlsWait::Write:
            *wantsWrite = true;
            errno = EAGAIN;
            return -1;
        case DulTlsWait::Read:
            errno = EAGAIN;
            return -1;
        case DulTlsWait::Closed:
            return 0;
        default:
            errno = ECONNRESET;
            return -1;
    }
}

// Waits until the stream can go on (readable, or writable when a TLS session asks to
// send first); false on the time-out (negative: none), and, when wakeable, as soon as
// the association's wake descriptor is readable.
bool waitStream(DulAssociationKey* key, long milliseconds, bool wantsWrite, bool wakeable = false) {
    const int wake = wakeable ? key->wakeFd : -1;
    if (!wantsWrite) return waitReadableOrWoken(key->socket, wake, milliseconds);
    struct pollfd fds[2]{};
    fds[0].fd = key->socket;
    fds[0].events = POLLOUT;
    fds[1].fd = wake;
    fds[1].events = POLLIN;
    int n;
    do {
        n = poll(fds, 2, milliseconds < 0 ? -1 : clampMilliseconds(milliseconds));
    } while (n < 0 && errno == EINTR);
    return n != 0 && fds[0].revents != 0;
}

}  // namespace

// Seconds of the monotonic clock plus one, so the value is not 0 even right after boot. readTCP
// takes a timerStart of 0 as a timer that is not running and subtracts other values from this
// clock.
time_t dulSeconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + 1;
}

// Gives code outside this unit the clock that readTCP compares requestDeadline with; a deadline
// taken from another clock would be meaningless there.
long long dulMilliseconds() { return nowMilliseconds(); }

bool waitReadable(int socket, long milliseconds) {
    return waitReadableOrWoken(socket, -1, milliseconds);
}

// Waits for the socket or for a wake-up descriptor, without limit when milliseconds is negative.
// False means either time-out or wake-up, so a caller that must tell them apart has to check its
// own stop flag. Bytes already held in a key's readAhead don't show up here, because only the
// socket is polled.
bool waitReadableOrWoken(int socket, int wakeFd, long milliseconds) {
    struct pollfd fds[2]{};
    fds[0].fd = socket;
    fds[0].events = POLLIN;
    fds[1].fd = wakeFd;  // poll ignores a negative descriptor
    fds[1].events = POLLIN;
    long long deadline = nowMilliseconds() + (milliseconds < 0 ? 0 : milliseconds);
    for (;;) {
        // Taken anew on each round, so a wait interrupted by a signal goes on with what is left of
        // it.
        int wait = milliseconds < 0 ? -1 : clampMilliseconds(deadline - nowMilliseconds());
        int n = poll(fds, 2, wait);
        if (n > 0) {
            // The socket is looked at first: when data and a wake-up arrive together, the data
            // wins.
            if (fds[0].revents != 0)
                return true;  // readable, end of stream or error: the read will tell
            return false;     // woken
        }
        if (n == 0) return false;
        // A failing poll counts as readable, so that the caller's read meets the error and reports
        // it instead of taking it for a time-out.
        if (errno != EINTR) return true;
    }
}

// ---------------------------------------------------------------------------------
// Connecting and closing.

CONDITION DULfsm::requestAssociationTCP(DulNetworkKey** network, DulAssociationParams* params,
                                        DulAssociationKey** association) {
    DulAssociationKey* key = *association;
    char host[DUL_LEN_ADDRESS + 1] = {};
    int port = 0;
    // "tls://host:port": the association runs over TLS.
    const char* called = params->calledPresentationAddress;
    const bool overTls = std::strncmp(called, DUL_TLS_PREFIX, std::strlen(DUL_TLS_PREFIX)) == 0;
    if (overTls) called += std::strlen(DUL_TLS_PREFIX);
    if (std::sscanf(called, "%64[^:]:%d", host, &port) != 2) {
        return cond_.COND_PushCondition(DulIllegalServiceParameter,
                                        message_.DUL_Message(DulIllegalServiceParameter),
                                        params->calledPresentationAddress);
    }
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                        std::strerror(errno));
    }
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        key->socket = DUL_NO_SOCKET;
        return cond_.COND_PushCondition(DulUnknownHost, message_.DUL_Message(DulUnknownHost), host);
    }
    struct sockaddr_in address {};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    int error = connectWithin(s.get(), address, key->timeout, key->wakeFd);
    if (error != 0) {
        key->socket = DUL_NO_SOCKET;
        return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                        std::strerror(error));
    }
    key->socket = s.release();
    struct linger off {};
    if (setsockopt(key->socket, SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0) {
        return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                        std::strerror(errno));
    }
    DUL::setTCPBufferLength(key->socket);
    dulSetSendTimeout(key->socket, key->timeout);
    dulSetNoDelay(key->socket);
    if (overTls) return startClientTls(network, key, host);
    return DulNormal;
}

CONDITION DULfsm::startClientTls(DulNetworkKey** network, DulAssociationKey* key,
                                 const char* host) {
    const DulTls* tls = network != nullptr && *network != nullptr ? (*network)->tls : nullptr;
    std::string error = "a tls:// destination needs the TLS settings (TlsCaCertificates)";
    SSL* ssl = tls != nullptr ? tls->connectSession(key->socket, host, &error) : nullptr;
    if (ssl != nullptr) {
        const int flags = fcntl(key->socket, F_GETFL, 0);
        fcntl(key->socket, F_SETFL, flags | O_NONBLOCK);
        const long long deadline =
            nowMilliseconds() + static_cast<long long>(key->timeout > 0 ? key->timeout : 30) * 1000;
        if (dulTlsHandshake(ssl, key->socket, deadline, key->wakeFd, &error)) {
            key->tls = ssl;
            if (debug_)
                Log(("(DULfsm::requestAssociationTCP) TLS to " + std::string(host) + ": " +
                     dulTlsDescription(ssl))
                        .c_str());
            return DulNormal;
        }
        dulTlsClose(ssl);
    }
    Log(("(DULfsm::requestAssociationTCP) TLS with " + std::string(host) + " failed: " + error)
            .c_str());
    close(key->socket);
    key->socket = DUL_NO_SOCKET;
    return cond_.COND_PushCondition(DulTcpInitError, message_.DUL_Message(DulTcpInitError),
                                    ("TLS: " + error).c_str());
}

void dulSetNoDelay(int socket) {
    // PDUs are written whole; holding small ones back for acknowledgements only adds delay.
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void dulSetSendTimeout(int socket, int seconds) {
    // A peer that stops reading must not hold a send for ever.
    struct timeval tv {};
    // A zero timeval means no limit to the kernel, so a timeout of 0 or less lets a send block for
    // as long as it takes.
    tv.tv_sec = seconds > 0 ? seconds : 0;
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void DULfsm::closeTransportTCP(DulAssociationKey** association) {
    DulAssociationKey* key = *association;
    if (key->socket == DUL_NO_SOCKET) return;
    if (key->tls != nullptr) {
        // The close notification goes first (without waiting for the peer's); what the
        // peer still sends is then read away as raw bytes below.
        dulTlsClose(key->tls);
        key->tls = nullptr;
    }
    if (key->answerSent) {
        // Our end of the stream follows the A-ABORT or A-ASSOCIATE-RJ; what the peer still
        // sends is read and dropped until it closes (for a short while at most), because
        // closing on unread bytes resets the connection and may cost the peer our answer.
        key->answerSent = false;
        shutdown(key->socket, SHUT_WR);
        if (closeAfterAnswer_) {
            // The network's pending stage reads away and closes, without holding this thread.
            closeAfterAnswer_(key->socket);
            key->socket = DUL_NO_SOCKET;
            return;
        }
        const long long until = nowMilliseconds() + DUL_ANSWER_LINGER_MS;
        uint8_t scrap[4096];
        for (;;) {
            const long long left = until - nowMilliseconds();
            if (left <= 0 || !waitReadable(key->socket, static_cast<long>(left))) break;
            ssize_t n = recv(key->socket, scrap, sizeof scrap, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
    }
    close(key->socket);
    key->socket = DUL_NO_SOCKET;
}

// ---------------------------------------------------------------------------------
// Sending.

CONDITION DULfsm::sendAll(DulAssociationKey* key, const void* data, size_t length,
                          const char* routine) {
    return sendParts(key, data, length, nullptr, 0, routine);
}

// Writes all of the data through the association's TLS session, waiting for the socket
// as the session asks, at most the association's time-out for each wait.
CONDITION DULfsm::sendTls(DulAssociationKey* key, const void* data, size_t length,
                          const char* routine) {
    const uint8_t* next = static_cast<const uint8_t*>(data);
    const long bound = key->timeout > 0 ? long(key->timeout) * 1000 : -1;
    while (length > 0) {
        DulTlsWait wait = DulTlsWait::Failed;
        const ssize_t n = dulTlsWrite(key->tls, next, length, &wait);
        if (n > 0) {
            next += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (wait == DulTlsWait::Read || wait == DulTlsWait::Write) {
            if (waitStream(key, bound, wait == DulTlsWait::Write)) continue;
            return cond_.COND_PushCondition(DulTcpIoError, message_.DUL_Message(DulTcpIoError),
                                            "the peer takes nothing more", routine);
        }
        return cond_.COND_PushCondition(
            DulTcpIoError, message_.DUL_Message(DulTcpIoError),
            wait == DulTlsWait::Closed ? "the peer closed the connection" : "the TLS stream broke",
            routine);
    }
    return DulNormal;
}

// Sends a head and a body in one call where the system takes them whole, so that a PDU
// does not leave as two segments with the second waiting for the peer's acknowledgement.
CONDITION DULfsm::sendParts(DulAssociationKey* key, const void* head, size_t headLength,
                            const void* body, size_t bodyLength, const char* routine) {
    const int socket = key->socket;
    if (socket == DUL_NO_SOCKET) {
        return cond_.COND_PushCondition(DulTcpIoError, message_.DUL_Message(DulTcpIoError),
                                        "no connection", routine);
    }
    if (key->tls != nullptr) {
        if (body == nullptr || bodyLength == 0) return sendTls(key, head, headLength, routine);
        // Head and body in one write (so that the PDU head does not travel in a record of
        // its own), as over plain TCP in one call.
        constexpr size_t kJoined = 1 << 20;
        if (headLength + bodyLength <= kJoined) {
            thread_local std::vector<uint8_t> joined;
            if (joined.size() < headLength + bodyLength) joined.resize(headLength + bodyLength);
            std::memcpy(joined.data(), head, headLength);
            std::memcpy(joined.data() + headLength, body, bodyLength);
            return sendTls(key, joined.data(), headLength + bodyLength, routine);
        }
        CONDITION cond = sendTls(key, head, headLength, routine);
        return cond != DulNormal ? cond : sendTls(key, body, bodyLength, routine);
    }
    struct iovec parts[2];
    parts[0].iov_base = const_cast<void*>(head);
    parts[0].iov_len = headLength;
    parts[1].iov_base = const_cast<void*>(body);
    parts[1].iov_len = body == nullptr ? 0 : bodyLength;
    struct iovec* next = parts;
    int count = parts[1].iov_len > 0 ? 2 : 1;
    while (count > 0) {
        struct msghdr message {};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const char* text = n == 0 ? "nothing sent" : std::strerror(errno);
            return cond_.COND_PushCondition(DulTcpIoError, message_.DUL_Message(DulTcpIoError),
                                            text, routine);
        }
        size_t sent = static_cast<size_t>(n);
        while (count > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
    return DulNormal;
}

CONDITION DULfsm::sendAssociatePDU(DulAssociationParams* params, uint8_t type,
                                   DulAssociationKey** association, const char* routine) {
    DulAssociatePdu pdu;
    CONDITION cond = construct_.constructAssociatePDU(params, type, &pdu);
    if (cond != DulNormal) return cond;
    size_t size = size_t(pdu.length) + DUL_PDU_HEAD_LENGTH;
    uint8_t local[4096];
    std::unique_ptr<uint8_t[]> allocated;
    uint8_t* buffer = local;
    if (size > sizeof local) {
        allocated.reset(new (std::nothrow) uint8_t[size]);
        if (!allocated) {
            dulFreeAssociatePduLists(pdu);
            return cond_.COND_PushCondition(
                DulMallocError, message_.DUL_Message(DulMallocError),
                type == DUL_TYPEASSOCIATERQ ? "sendAssociationRQTCP" : "ReplyAssociationTCP",
                int(size));
        }
        buffer = allocated.get();
    }
    size_t written = 0;
    cond = construct_.streamAssociatePDU(&pdu, buffer, size, &written);
    dulFreeAssociatePduLists(pdu);
    if (cond != DulNormal) return cond;
    return sendAll(*association, buffer, written, routine);
}

CONDITION DULfsm::sendAssociationRQTCP(DulAssociationParams* params,
                                       DulAssociationKey** association) {
    return sendAssociatePDU(params, DUL_TYPEASSOCIATERQ, association, "requestAssociationTCP");
}

CONDITION DULfsm::ReplyAssociationTCP(DulAssociationParams* params,
                                      DulAssociationKey** association) {
    return sendAssociatePDU(params, DUL_TYPEASSOCIATEAC, association, "ReplyAssociationTCP");
}

CONDITION DULfsm::sendSimplePDU(const DulSimplePdu& pdu, DulAssociationKey** association,
                                const char* routine) {
    uint8_t buffer[DUL_SIMPLE_PDU_LENGTH];
    size_t written = 0;
    CONDITION cond = construct_.streamRejectReleaseAbortPDU(&pdu, buffer, sizeof buffer, &written);
    if (cond != DulNormal) return cond;
    return sendAll(*association, buffer, written, routine);
}

CONDITION DULfsm::sendAssociationRJTCP(DulRejectParams* reject, DulAssociationKey** association) {
    DulSimplePdu pdu;
    construct_.constructAssociateRejectPDU(reject->result, reject->source, reject->reason, &pdu);
    (*association)->answerSent = true;
    return sendSimplePDU(pdu, association, "sendAssociationRJTCP");
}

// Marks the key's answer as sent before sending, so closeTransportTCP reads away the peer's
// remaining data even when the send itself fails.
CONDITION DULfsm::sendAbortTCP(DulRejectParams* abort, DulAssociationKey** association) {
    DulSimplePdu pdu;
    construct_.constructAbortPDU(abort->source, abort->reason, &pdu);
    (*association)->answerSent = true;
    return sendSimplePDU(pdu, association, "sendAbortTCP");
}

// Sends an A-ABORT with the source and reason already stored in the key's abortParams, which must
// therefore be filled in first.
CONDITION DULfsm::sendProtocolAbort(DulAssociationKey** association) {
    DulRejectParams abort = (*association)->abortParams;
    return sendAbortTCP(&abort, association);
}

CONDITION DULfsm::sendReleaseRQTCP(DulAssociationKey** association) {
    DulSimplePdu pdu;
    construct_.constructReleaseRQPDU(&pdu);
    return sendSimplePDU(pdu, association, "sendReleaseRQTCP");
}

CONDITION DULfsm::sendReleaseRPTCP(DulAssociationKey** association) {
    DulSimplePdu pdu;
    construct_.constructReleaseRPPDU(&pdu);
    return sendSimplePDU(pdu, association, "sendReleaseRPTCP");
}

CONDITION DULfsm::writeDataPDU(DulAssociationKey** association, DulDataPduHead* head) {
    uint8_t buffer[DUL_DATA_PDU_HEAD_LENGTH];
    size_t written = 0;
    CONDITION cond = construct_.streamDataPDUHead(head, buffer, sizeof buffer, &written);
    if (cond != DulNormal) return cond;
    // The fragment goes straight from the caller's data, in the same call as the head.
    uint32_t fragment = head->presentationDataLength - 2;
    if (fragment > 0 && head->data == nullptr) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "PDV without data in writeDataPDU");
    }
    return sendParts(*association, buffer, written, head->data, fragment, "writeDataPDU");
}

// Splits each PDV of the list into fragments the peer accepts and sends each as a PDU of its own.
// The 6 bytes taken off the peer's maximum are the PDV's length field (4), context ID (1) and
// control header (1). A null list sends nothing and counts as success.
CONDITION DULfsm::sendPDataTCP(DulAssociationKey** association, DulPdvList* pdvs) {
    DulAssociationKey* key = *association;
    if (pdvs == nullptr) return DulNormal;
    // Unsigned on purpose: a peer maximum below 6 (0 included) wraps round to no limit.
    // A maximum of exactly 6 would leave room for empty fragments only: no limit either.
    uint32_t maxFragment = key->maxPDV - 6;
    if (maxFragment == 0) maxFragment = UINT32_MAX;
    for (uint32_t i = 0; i < pdvs->count; ++i) {
        const DulPdv& pdv = pdvs->pdv[i];
        uint32_t remaining = pdv.fragmentLength;
        const uint8_t* data = static_cast<const uint8_t*>(pdv.data);
        // The body runs at least once, so a PDV of length 0 still goes out as an empty fragment
        // and can carry the last-fragment mark.
        do {
            uint32_t fragment = remaining < maxFragment ? remaining : maxFragment;
            // Only the final piece may carry the mark, and only if the caller set it. With maxPDV
            // 16384, a PDV of 40000 bytes leaves as 16378, 16378 and 7244, and just the third can
            // be marked last.
            bool last = fragment == remaining && pdv.lastFragment != 0;
            DulDataPduHead head;
            construct_.constructDataPDUHead(data, fragment, pdv.pdvType, pdv.presentationContextID,
                                            last, &head);
            CONDITION cond = writeDataPDU(association, &head);
            if (cond != DulNormal) return cond;
            if (data != nullptr) data += fragment;
            remaining -= fragment;
        } while (remaining > 0);
    }
    return DulNormal;
}

// ---------------------------------------------------------------------------------
// Reading.

CONDITION DULfsm::readTCP(DulAssociationKey** association, int mode, int timeout, uint8_t* buffer,
                          size_t size, bool midPDU, uint8_t* then, size_t thenSize) {
    DulAssociationKey* key = *association;
    if (key->socket == DUL_NO_SOCKET) return DulNetworkClosed;
    if (timeout < 0) timeout = key->timeout;
    const long long boundMs = static_cast<long long>(key->timeout > 0 ? key->timeout : 0) * 1000;

    long long deadline = -1;  // for the rest of the read, once it is bounded
    if (midPDU) deadline = nowMilliseconds() + boundMs;
    // Until the association request is in, no wait goes past its deadline, and reaching
    // it is a time-out (ARTIM), not a stalled peer.
    const bool requestBound =
        key->requestDeadline > 0 && (deadline < 0 || key->requestDeadline <= deadline);
    if (requestBound) deadline = key->requestDeadline;

    // The bytes wanted, in the order they come: buffer, then `then`.
    if (then == nullptr) thenSize = 0;
    const size_t total = size + thenSize;
    auto placeOf = [&](size_t offset, size_t* room) -> uint8_t* {
        if (offset < size) {
            *room = size - offset;
            return buffer + offset;
        }
        *room = total - offset;
        return then + (offset - size);
    };

    size_t got = 0;
    // What the pending stage read comes first, then what an earlier read took in beyond
    // its request.
    while (got < total && key->prefixPosition < key->prefix.size()) {
        size_t room = 0;
        uint8_t* to = placeOf(got, &room);
        const size_t n = std::min(key->prefix.size() - key->prefixPosition, room);
        std::memcpy(to, key->prefix.data() + key->prefixPosition, n);
        key->prefixPosition += n;
        got += n;
        if (key->prefixPosition == key->prefix.size()) {
            std::vector<uint8_t>().swap(key->prefix);
            key->prefixPosition = 0;
        }
    }
    while (got < total && key->readAheadPosition < key->readAheadLength) {
        size_t room = 0;
        uint8_t* to = placeOf(got, &room);
        const size_t n = std::min(key->readAheadLength - key->readAheadPosition, room);
        std::memcpy(to, key->readAhead + key->readAheadPosition, n);
        key->readAheadPosition += n;
        got += n;
    }
    if (key->readAheadPosition == key->readAheadLength) {
        key->readAheadLength = 0;
        key->readAheadPosition = 0;
    }
    if (got == total) return DulNormal;

    // Before the first byte a bounded read waits at most the association's time-out, counted
    // from its timer; after it, the rest of the PDU must follow within the bound.
    bool beforeFirstByte = mode == WaitBounded && got == 0;
    while (got < total) {
        // The request goes straight into the caller's memory; a short one also reads ahead
        // into the key's buffer, whatever follows it. What is there is taken without
        // waiting; only an empty socket is waited on.
        const size_t wanted = total - got;
        const bool ahead = wanted < DulAssociationKey::kReadAheadBytes;
        struct iovec parts[3];
        size_t count = 0;
        for (size_t offset = got; offset < total;) {
            size_t room = 0;
            uint8_t* to = placeOf(offset, &room);
            parts[count++] = {to, room};
            offset += room;
        }
        if (ahead) parts[count++] = {key->readAhead, DulAssociationKey::kReadAheadBytes};
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        bool wantsWrite = false;
        ssize_t n = streamRead(key, &message, &wantsWrite);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            acknowledgeNow(key->socket);
            if (beforeFirstByte) {
                long long wait = static_cast<long long>(timeout) * 1000;
                if (key->timerStart != 0)
                    wait -= static_cast<long long>(dulSeconds() - key->timerStart) * 1000;
                if (requestBound && deadline - nowMilliseconds() < wait)
                    wait = deadline - nowMilliseconds();
                // Waiting for the next PDU may be cut short: an idle association released to
                // make room ends as if it had been silent too long.
                if (!waitStream(key, wait > 0 ? static_cast<long>(wait) : 0, wantsWrite, true))
                    return DulReadTimeout;
            } else if (deadline < 0) {
                waitStream(key, -1, wantsWrite);
            } else if (!waitStream(key, clampMilliseconds(deadline - nowMilliseconds()),
                                   wantsWrite)) {
                if (requestBound) return DulReadTimeout;
                // The peer learns why: an A-ABORT from the upper layer, then the close.
                Log("(DULfsm::readTCP) The peer stopped in the middle of a PDU; association "
                    "aborted.");
                DulRejectParams abort{0, DUL_ABORT_PROVIDER, DUL_ABORT_NO_REASON};
                if (sendAbortTCP(&abort, association) != DulNormal) cond_.COND_TakeCondition(false);
                closeTransportTCP(association);
                return DulNetworkClosed;
            }
            continue;
        }
        if (n <= 0) return DulNetworkClosed;
        beforeFirstByte = false;
        if (got == 0 && deadline < 0) deadline = nowMilliseconds() + boundMs;
        if (static_cast<size_t>(n) > wanted) {
            key->readAheadLength = static_cast<size_t>(n) - wanted;
            key->readAheadPosition = 0;
            got = total;
        } else {
            got += static_cast<size_t>(n);
        }
    }
    return DulNormal;
}

CONDITION DULfsm::readPDUTCPHead(DulAssociationKey** association, uint8_t* buffer, size_t size,
                                 int mode, int timeout, uint8_t* type, uint8_t* reserved,
                                 uint32_t* length) {
    DulAssociationKey* key = *association;
    if (size < DUL_PDU_HEAD_LENGTH) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "buffer too small in readPDUTCPHead");
    }
    if (key->inputState == DUL_HEAD_NEEDED) {
        if (key->idleSince != nullptr) key->idleSince->store(dulMilliseconds());
        CONDITION cond = readTCP(association, mode, timeout, buffer, DUL_PDU_HEAD_LENGTH, false);
        if (key->idleSince != nullptr) key->idleSince->store(0);
        if (cond != DulNormal) return cond;
        if (buffer[0] < DUL_TYPEASSOCIATERQ || buffer[0] > DUL_TYPEABORT) {
            return cond_.COND_PushCondition(
                DulUnrecognizedPdu, message_.DUL_Message(DulUnrecognizedPdu), unsigned(buffer[0]));
        }
        std::memcpy(key->pduHead, buffer, DUL_PDU_HEAD_LENGTH);
        DulByteReader head(buffer, DUL_PDU_HEAD_LENGTH);
        head.u8(key->nextPDUType);
        head.u8(key->nextPDUReserved);
        head.u32(key->nextPDULength);
        key->inputState = DUL_HEAD_READ;
    } else {
        std::memcpy(buffer, key->pduHead, DUL_PDU_HEAD_LENGTH);
    }
    *type = key->nextPDUType;
    *reserved = key->nextPDUReserved;
    *length = key->nextPDULength;
    return DulNormal;
}

// Adds the limit on incoming P-DATA-TF PDUs to the plain head read. On an excessive length the
// head stays remembered and the body unread. Other PDU types are not limited here; readPDU and
// readPDUBody hold them to the buffer's size.
CONDITION DULfsm::readPDUHead(DulAssociationKey** association, uint8_t* buffer, size_t size,
                              int mode, int timeout, uint8_t* type, uint8_t* reserved,
                              uint32_t* length) {
    CONDITION cond =
        readPDUTCPHead(association, buffer, size, mode, timeout, type, reserved, length);
    if (cond != DulNormal) return cond;
    DulAssociationKey* key = *association;
    if (*type == DUL_TYPEDATA && *length > key->maxPDVInput) {
        return cond_.COND_PushCondition(DulIllegalPduLength,
                                        message_.DUL_Message(DulIllegalPduLength), int(*length),
                                        int(key->maxPDVInput), "readPDUHead");
    }
    return DulNormal;
}

CONDITION DULfsm::readPDU(DulAssociationKey** association, int mode, int timeout, uint8_t* buffer,
                          size_t size, uint8_t* type, uint8_t* reserved, uint32_t* length) {
    CONDITION cond = readPDUHead(association, buffer, size, mode, timeout, type, reserved, length);
    if (cond != DulNormal) return cond;
    // The sum is formed in 64 bits, because a length near the 32-bit maximum would wrap round and
    // pass as small.
    if (uint64_t(*length) + DUL_PDU_HEAD_LENGTH > size) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "buffer too small in readPDU");
    }
    std::memcpy(buffer, (*association)->pduHead, DUL_PDU_HEAD_LENGTH);
    cond = readTCP(association, mode, timeout, buffer + DUL_PDU_HEAD_LENGTH, *length, true);
    if (cond != DulNormal) return cond;
    (*association)->inputState = DUL_HEAD_NEEDED;
    return DulNormal;
}

// Reads a body without its head in front, unlike readPDU. When rest is given, the first bytes go
// to buffer and the remainder to rest, which spares a copy of the fragment; split tells the caller
// which way it went.
CONDITION DULfsm::readPDUBody(DulAssociationKey** association, int mode, int timeout,
                              uint8_t* buffer, size_t size, uint8_t* type, uint8_t* reserved,
                              uint32_t* length, uint8_t* rest, size_t restRoom, size_t first,
                              bool* split) {
    uint8_t head[DUL_PDU_HEAD_LENGTH];
    CONDITION cond =
        readPDUHead(association, head, sizeof head, mode, timeout, type, reserved, length);
    if (cond != DulNormal) return cond;
    // Applies even if the body is going to be split, so the buffer can hold all of it when the
    // second area turns out too small.
    if (*length > size) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "buffer too small in readPDUBody");
    }
    // The order of the tests matters: the subtraction would wrap round if the body were shorter
    // than first. With first 6 and a body of 1000, 994 bytes must fit into rest; with room for
    // 500, everything goes into buffer. As first is at most the length here, it fits the buffer as
    // well.
    const bool apart = rest != nullptr && *length >= first && *length - first <= restRoom;
    cond = apart ? readTCP(association, mode, timeout, buffer, first, true, rest, *length - first)
                 : readTCP(association, mode, timeout, buffer, *length, true);
    if (cond != DulNormal) return cond;
    (*association)->inputState = DUL_HEAD_NEEDED;
    if (split != nullptr) *split = apart;
    return DulNormal;
}

// Reads a PDU's body away in small pieces so that the next read starts at a head. It uses the
// remembered head if there is one and otherwise reads one first. After a failure midway the head
// still counts as read although part of the body is gone, so the call cannot be repeated.
CONDITION DULfsm::discardPDUBody(DulAssociationKey** association) {
    DulAssociationKey* key = *association;
    uint8_t piece[1024];
    uint8_t type = 0, reserved = 0;
    uint32_t length = 0;
    CONDITION cond = readPDUTCPHead(association, piece, sizeof piece, WaitBounded, -1, &type,
                                    &reserved, &length);
    if (cond != DulNormal) return cond;
    uint32_t left = length;
    while (left > 0) {
        uint32_t n = left < sizeof piece ? left : uint32_t(sizeof piece);
        // Each piece is a read of its own, so outside the request phase the time bound starts
        // afresh with each one.
        cond = readTCP(association, WaitBounded, -1, piece, n, true);
        if (cond != DulNormal) return cond;
        left -= n;
    }
    key->inputState = DUL_HEAD_NEEDED;
    return DulNormal;
}

// Clears a PDU whose head has been read but whose body nobody wants. Without a pending head or a
// connection there is nothing to do. A body above 1024 bytes, or one that cannot be read, costs
// the connection, because the stream's position would be lost.
void DULfsm::consumeSmallPDU(DulAssociationKey** association) {
    DulAssociationKey* key = *association;
    if (key->inputState != DUL_HEAD_READ || key->socket == DUL_NO_SOCKET) return;
    if (key->nextPDULength > 1024 || discardPDUBody(association) != DulNormal) {
        Log("(DULfsm::consumeSmallPDU) Release PDU with an unreadable body; connection closed.");
        closeTransportTCP(association);
        // Discarding may have stopped halfway with the head still marked as read; the key must not
        // offer that head again.
        key->inputState = DUL_HEAD_NEEDED;
    }
}

// ---------------------------------------------------------------------------------

void DULfsm::dump_pdu(const char* caption, const uint8_t* pdu, size_t length) {
    // The length logged is the full one, taken before the cut to 512 below.
    Log((std::string("(DULfsm::dump_pdu) PDU Type: ") + caption +
         " PDU Length: " + std::to_string(length))
            .c_str());
    if (length > 512) {
        Log("(DULfsm::dump_pdu) PDU Type: Only dumping 512 bytes");
        length = 512;
    }
    for (size_t i = 0; i < length; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "(DULfsm::dump_pdu)   %02x", unsigned(pdu[i]));
        Log(line);
        // A blank entry after every 16 bytes groups the output; each byte is a log line of its
        // own.
        if ((i + 1) % 16 == 0) Log("(DULfsm::dump_pdu) ");
    }
    Log("(DULfsm::dump_pdu) ");
}
