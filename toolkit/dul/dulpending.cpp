/*
 * Accepts connections on up to two listening sockets and collects each one's association request
 * on a background thread, so that a taker on another thread receives a connection with its bytes
 * already read. run() polls the listeners, the eventfd, the pending connections and the lingering
 * sockets; acceptOne() adds to pending_, progress() advances a connection, and finished ones move
 * to ready_, from which take() removes them. While the thread runs, it alone changes pending_, so
 * it reads that list without lock_ and takes the lock to change it. Limits and callbacks must be
 * set before start(), because the thread reads them unlocked.
 */
#include "dulpending.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dulfsm.h"
#include "dulpdu.h"
#include "dulprotocol.h"

namespace {

const char* const kRoutine = "(DUL::DUL_ReceiveAssociationRQ): ";

// A connection that went away (or failed) between its arrival and the accept: the next
// connection is waited for as if it had never come.
bool peerCausedAcceptError(int error) {
    // A true result makes acceptOne() report success without adding a connection, so run() polls
    // again with no pause. EAGAIN is what a non-blocking listener gives when the announced
    // connection is gone by the time of the accept.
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
    // A true result makes run() stop polling both listening sockets until the next start().
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

// acceptOne() answers these by giving up its oldest pending connection, which frees a descriptor
// for the next attempt.
bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Each byte is widened before its shift, since a plain uint8_t would become a signed int and 0x80
// << 24 would reach the sign bit. The bytes 00 00 01 00 give 256.
uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::string dulPeerAddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        // The IPv4 address is the last four of the sixteen bytes, hence the offset of 12. With the
        // dotted form, a host counts as one address in fromAddress() whichever family of socket it
        // came through.
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            inet_ntop(AF_INET, a6.sin6_addr.s6_addr + 12, text, sizeof text);
            return text;
        }
        inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        return std::string("[") + text + "]";
    }
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    }
    // Any other address family yields an empty text, because the buffer starts zeroed.
    return text;
}

// The descriptor is closed by hand wherever a connection is dropped; destroying this struct does
// not itself call close on fd. ready and failed are set by progress()'s callers and acted on at
// the top of run()'s next round.
struct DulPendingStage::Connection {
    int fd = -1;
    std::unique_ptr<DulStream> stream;
    std::string address;
    long long deadline = 0;
    bool started = false;  // the stream's first step is done
    // What poll waits for next; a handshake or an encrypted read may need the socket to be
    // writable instead.
    short events = POLLIN;
    std::vector<uint8_t> bytes;
    bool ready = false;
    bool failed = false;
    // Meaningful once ready is set.
    Ready::Kind kind = Ready::Kind::Closed;
};

DulPendingStage::DulPendingStage(LogLine log) : log_(std::move(log)) {}

DulPendingStage::~DulPendingStage() { stop(); }

// Values of zero or below select the defaults: setLimits(0, -5) gives 64 waiting connections and
// no bound per address.
void DulPendingStage::setLimits(int maxPending, int maxPerAddress) {
    maxPending_ = maxPending > 0 ? maxPending : kDefaultMaxPending;
    maxPerAddress_ = maxPerAddress > 0 ? maxPerAddress : 0;
}

void DulPendingStage::start(const Setup& setup) {
    stop();
    setup_ = setup;
    // stop() leaves the flag set, so it has to be cleared before the new thread first tests it.
    quit_.store(false);
    // Created before the thread, which polls it from its first round. Being non-blocking, neither
    // a wake nor the read that clears it can hang.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

void DulPendingStage::stop() {
    if (thread_.joinable()) {
        // The flag goes up before the wake, so the woken thread sees it; the join comes before the
        // clean-up, because run() uses pending_ and lingering_ without the lock.
        quit_.store(true);
        uint64_t one = 1;
        ssize_t written = write(wake_, &one, sizeof one);
        (void)written;
        thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& c : pending_) ::close(c->fd);
    pending_.clear();
    // Connections already taken are no longer in this queue and stay open; entries for a failed
    // accept carry no descriptor.
    for (Ready& r : ready_)
        if (r.fd >= 0) ::close(r.fd);
    ready_.clear();
    for (const Lingering& l : inbox_) ::close(l.fd);
    inbox_.clear();
    for (const Lingering& l : lingering_) ::close(l.fd);
    lingering_.clear();
    readyChanged_.notify_all();
}

void DulPendingStage::linger(int fd, long milliseconds) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (thread_.joinable()) {
            inbox_.push_back({fd, dulMilliseconds() + milliseconds});
            // Marks the socket as handed over, so that the close below applies just to one the
            // thread did not get.
            fd = -1;
        }
    }
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    // The thread may be asleep in poll with a timeout worked out before this socket came, so it is
    // woken to take over the inbox.
    uint64_t one = 1;
    ssize_t written = write(wake_, &one, sizeof one);
    (void)written;
}

size_t DulPendingStage::waitingCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_.size() + ready_.size();
}

bool DulPendingStage::requestReady() const {
    std::lock_guard<std::mutex> guard(lock_);
    // The whole queue is searched, because closed connections or accept failures may stand ahead
    // of a request.
    for (const Ready& r : ready_)
        if (r.kind == Ready::Kind::Request) return true;
    return false;
}

bool DulPendingStage::take(Ready* ready, long milliseconds, const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> guard(lock_);
    auto done = [&] { return !ready_.empty() || (stop != nullptr && stop->load()); };
    if (milliseconds > 0)
        readyChanged_.wait_for(guard, std::chrono::milliseconds(milliseconds), done);
    // A set stop flag wins over a ready connection, which then stays queued for a later take or
    // for stop().
    if (ready_.empty() || (stop != nullptr && stop->load())) return false;
    *ready = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void DulPendingStage::wakeTaker() {
    // With the lock held, the notification cannot fall between a taker's test of its stop flag and
    // its going to sleep, where it would be lost.
    std::lock_guard<std::mutex> guard(lock_);
    readyChanged_.notify_all();
}

void DulPendingStage::hand(Ready ready) {
    std::lock_guard<std::mutex> guard(lock_);
    ready_.push_back(std::move(ready));
    readyChanged_.notify_all();
}

// Runs on the stage's thread. The erase moves later connections down by one, so the caller must
// look at the same index again.
void DulPendingStage::closePending(size_t index, const std::string& why) {
    if (log_) log_(kRoutine + why);
    std::lock_guard<std::mutex> guard(lock_);
    ::close(pending_[index]->fd);
    pending_.erase(pending_.begin() + static_cast<long>(index));
}

void DulPendingStage::makeRoom() {
    std::string why;
    // Connections that have not finished their request go before those already waiting for the
    // taker. The address is copied first, since the erase destroys it.
    if (!pending_.empty()) {
        why = pending_.front()->address;
        ::close(pending_.front()->fd);
        pending_.erase(pending_.begin());
    } else if (!ready_.empty()) {
        why = ready_.front().address;
        if (ready_.front().fd >= 0) ::close(ready_.front().fd);
        ready_.pop_front();
    } else {
        return;
    }
    if (log_)
        log_(kRoutine + std::to_string(maxPending_) +
             " connections are waiting for their association request or its answer "
             "(MaxPendingConnections); the oldest, from " +
             why + ", is closed");
}

// Connections already taken are not counted here; acceptOne() adds them through activeCount_.
int DulPendingStage::fromAddress(const std::string& address) const {
    int count = 0;
    for (const auto& c : pending_) count += c->address == address ? 1 : 0;
    for (const Ready& r : ready_) count += r.address == address ? 1 : 0;
    return count;
}

// Reads until the stream would block, the request is whole, or the connection turns out to be
// something else. It changes just the connection passed in and is called without lock_.
DulPendingStage::Progress DulPendingStage::progress(Connection& c) {
    if (!c.started) {
        switch (c.stream->start()) {
            case DulStream::Step::Done:
                // Falls through to reading instead of waiting for poll, because the first bytes
                // may have come along with the handshake.
                c.started = true;
                c.events = POLLIN;
                break;
            case DulStream::Step::WantRead:
                c.events = POLLIN;
                return Progress::Waiting;
            case DulStream::Step::WantWrite:
                c.events = POLLOUT;
                return Progress::Waiting;
            case DulStream::Step::Failed:
                return Progress::Failed;
        }
    }
    for (;;) {
        // Asks first for the rest of the head, then for the rest of the body, and so not for
        // anything beyond this PDU.
        size_t want = 0;
        if (c.bytes.size() < DUL_PDU_HEAD_LENGTH) {
            want = DUL_PDU_HEAD_LENGTH - c.bytes.size();
        } else {
            // The length field starts at offset 2 and does not count the head: with a six-byte
            // head, a field of 200 gives a total of 206. The sum is made in 64 bits because a
            // field near 4 GiB would wrap in 32.
            const uint64_t total = uint64_t(bigEndian32(c.bytes.data() + 2)) + DUL_PDU_HEAD_LENGTH;
            // Tested before any of the body is read, so an unusable length does not make the
            // buffer grow.
            if (c.bytes[0] != DUL_TYPEASSOCIATERQ || total > DUL_MAX_ASSOCIATE_PDU ||
                total < DUL_ASSOCIATE_FIXED_LENGTH) {
                // The protocol machine answers whatever this is.
                c.kind = Ready::Kind::Other;
                return Progress::Ready;
            }
            if (c.bytes.size() == total) {
                c.kind = Ready::Kind::Request;
                return Progress::Ready;
            }
            want = size_t(total) - c.bytes.size();
        }
        const size_t have = c.bytes.size();
        // The buffer grows by at most 64 KiB per read, following what has arrived and not what the
        // head announces.
        const size_t chunk = std::min<size_t>(want, 65536);
        c.bytes.resize(have + chunk);
        const ssize_t n = c.stream->readSome(c.bytes.data() + have, chunk);
        // Kept at once, before another call can change errno.
        const int error = errno;
        // Cuts the buffer back to what came, so its size is the count of bytes received, on which
        // the next pass relies.
        c.bytes.resize(have + (n > 0 ? size_t(n) : 0));
        if (n > 0) continue;
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            c.events = c.stream->readWaitsFor() == DulStream::Step::WantWrite ? POLLOUT : POLLIN;
            return Progress::Waiting;
        }
        // A failure text means the stream itself broke down, and the stage closes the connection
        // with that text in the log.
        if (n < 0 && !c.stream->failure().empty()) return Progress::Failed;
        // The end of the stream (or a socket error) before the request was whole: the
        // protocol machine finds it closed.
        c.kind = Ready::Kind::Closed;
        return Progress::Ready;
    }
}

// True also covers connections that were dropped on the way; false means that run() has to report
// *error and pause.
bool DulPendingStage::acceptOne(int listenSocket, const StreamFactory& factory, int* error) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int s = -1;
    do {
        // accept4 overwrites the length, so it is set again for each attempt.
        length = sizeof peer;
        s = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        const int e = errno;
        if (peerCausedAcceptError(e)) return true;
        std::lock_guard<std::mutex> guard(lock_);
        // The new connection is still queued in the kernel, so the next poll reports it again and
        // the freed descriptor can serve it. With nothing pending to give up, the error goes to
        // the taker.
        if (outOfDescriptors(e) && !pending_.empty()) {
            // The waiting connections hold the descriptors a genuine peer needs.
            if (log_)
                log_(kRoutine + std::string("No descriptor left for a new connection (") +
                     std::strerror(e) + "); the oldest waiting connection, from " +
                     pending_.front()->address + ", is closed");
            ::close(pending_.front()->fd);
            pending_.erase(pending_.begin());
            return true;
        }
        *error = e;
        return false;
    }
    // The keyword struct is needed because the member function linger hides the type's name. All
    // zero turns lingering off, so a close returns without waiting for unsent data.
    struct linger off {};
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0 ||
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        if (log_)
            log_(kRoutine + std::string("A new connection could not be set up (") +
                 std::strerror(errno) + "); closed");
        ::close(s);
        return true;
    }
    DUL::setTCPBufferLength(s);
    dulSetSendTimeout(s, setup_.sendTimeoutSeconds);
    dulSetNoDelay(s);

    const std::string address = dulPeerAddressText(peer);
    auto c = std::make_unique<Connection>();
    c->fd = s;
    c->stream = factory ? factory(s) : nullptr;
    if (!c->stream) c->stream = std::make_unique<DulPlainStream>(s);
    c->address = address;
    // Counted from the accept and not extended later, so a handshake and the request share it: 30
    // seconds gives now + 30000. The cast keeps the product out of int range limits.
    c->deadline = dulMilliseconds() + static_cast<long long>(setup_.requestTimeoutSeconds) * 1000;
    // Asked before the stage's lock is taken: the server holds its own lock while it asks
    // the stage whether a request waits.
    const int served = maxPerAddress_ > 0 && activeCount_ ? activeCount_(address) : 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (maxPerAddress_ > 0) {
            // With a bound of 4, one connection here and three being served make 4, and the new
            // one is closed.
            const int already = fromAddress(address) + served;
            if (already >= maxPerAddress_) {
                if (log_)
                    log_(kRoutine + std::string("Connection from ") + address +
                         " closed: that address has " + std::to_string(already) +
                         " connections here already (MaxAssociationsPerAddress=" +
                         std::to_string(maxPerAddress_) + ")");
                ::close(s);
                return true;
            }
        }
        // Comes after the bound per address, so a connection refused there does not cost another
        // its place.
        if (pending_.size() + ready_.size() >= size_t(maxPending_)) makeRoom();
    }
    // The request often comes with the connection: look at once.
    const Progress p = progress(*c);
    c->ready = p == Progress::Ready;
    c->failed = p == Progress::Failed;
    std::lock_guard<std::mutex> guard(lock_);
    // Added even when ready or failed already; the top of run()'s next round hands it on or closes
    // it.
    pending_.push_back(std::move(c));
    return true;
}

void DulPendingStage::run() {
    long long acceptPausedUntil = 0;  // after an accept failure, no busy loop
    bool listening = true;
    while (!quit_.load()) {
        const long long now = dulMilliseconds();
        // Hand on what is ready; close what ran out of time or failed.
        for (size_t i = 0; i < pending_.size();) {
            Connection& c = *pending_[i];
            // Tested before the deadline, so that the log gives the real reason.
            if (c.failed) {
                const std::string why = c.stream->failure();
                closePending(i, "Connection from " + c.address +
                                    " closed before its association request" +
                                    (why.empty() ? std::string() : ": " + why));
                continue;
            }
            // A request that is complete is handed on even if its deadline has passed meanwhile.
            if (!c.ready && c.deadline <= now) {
                closePending(i, "No complete association request within " +
                                    std::to_string(setup_.requestTimeoutSeconds) +
                                    " seconds from " + c.address + "; connection closed");
                continue;
            }
            if (c.ready) {
                Ready r;
                r.kind = c.kind;
                r.fd = c.fd;
                r.stream = std::move(c.stream);
                r.bytes = std::move(c.bytes);
                r.address = c.address;
                r.deadline = c.deadline;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    // Both lists change under one lock, so waitingCount() neither misses the
                    // connection nor counts it twice. The erase destroys c, which is why r was
                    // filled first.
                    pending_.erase(pending_.begin() + static_cast<long>(i));
                    ready_.push_back(std::move(r));
                }
                readyChanged_.notify_all();
                continue;
            }
            ++i;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            lingering_.insert(lingering_.end(), inbox_.begin(), inbox_.end());
            inbox_.clear();
        }
        for (size_t i = 0; i < lingering_.size();) {
            // Beyond maxPending_ sockets, the oldest are closed early until the rest fit.
            if (lingering_[i].until > now && lingering_.size() <= size_t(maxPending_)) {
                ++i;
                continue;
            }
            ::close(lingering_[i].fd);
            lingering_.erase(lingering_.begin() + static_cast<long>(i));
        }

        std::vector<pollfd> fds;
        fds.reserve(3 + pending_.size() + lingering_.size());
        const bool accepting = listening && now >= acceptPausedUntil;
        // poll skips a negative descriptor and reports no events for it, so the places 0 to 2 stay
        // fixed while accepting pauses or no second socket exists.
        fds.push_back({accepting ? setup_.listenSocket : -1, POLLIN, 0});
        fds.push_back({accepting ? setup_.secureListenSocket : -1, POLLIN, 0});
        fds.push_back({wake_, POLLIN, 0});
        long long until = now + 3600 * 1000;
        if (!accepting && listening) until = std::min(until, acceptPausedUntil);
        // The entries follow the order of pending_ and then lingering_; the loops after poll match
        // them by position.
        for (const auto& c : pending_) {
            fds.push_back({c->fd, c->events, 0});
            until = std::min(until, c->deadline);
        }
        for (const Lingering& l : lingering_) {
            fds.push_back({l.fd, POLLIN, 0});
            until = std::min(until, l.until);
        }
        // Clamped at zero, because a negative timeout would make poll wait without end.
        const int n = poll(fds.data(), fds.size(), static_cast<int>(std::max(0LL, until - now)));
        // A timeout or an interruption leads back to the top, where deadlines are dealt with.
        if (n <= 0) continue;
        if (fds[2].revents != 0) {
            // Resets the eventfd's counter; otherwise poll would return at once in every later
            // round.
            uint64_t count = 0;
            ssize_t got = read(wake_, &count, sizeof count);
            (void)got;
        }
        size_t at = 3;
        for (auto& c : pending_) {
            const short revents = fds[at++].revents;
            if (revents == 0 || c->ready || c->failed) continue;
            const Progress p = progress(*c);
            c->ready = p == Progress::Ready;
            c->failed = p == Progress::Failed;
        }
        for (size_t i = 0; i < lingering_.size(); ++i, ++at) {
            if (fds[at].revents == 0) continue;
            uint8_t scrap[4096];
            ssize_t got;
            // Unread data at the close can make TCP send a reset, which may destroy the answer
            // before the peer has read it.
            do {
                got = recv(lingering_[i].fd, scrap, sizeof scrap, MSG_DONTWAIT);
            } while (got > 0);
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                lingering_[i].until = 0;  // closed at the top of the next round
        }
        // Comes after the loops above, because acceptOne() adds to and erases from pending_ and
        // would upset their match with fds.
        for (int port = 0; port < 2; ++port) {
            if (fds[port].revents == 0) continue;
            int error = 0;
            if (!acceptOne(fds[port].fd, port == 0 ? factory_ : setup_.secureFactory, &error)) {
                Ready failed;
                failed.kind = Ready::Kind::AcceptFailed;
                failed.acceptError = error;
                failed.listenSocketLost = listeningSocketBroken(error);
                if (failed.listenSocketLost) listening = false;
                // The refused connection keeps the listener readable, so without the pause poll
                // would return at once again and again.
                acceptPausedUntil = dulMilliseconds() + 200;
                hand(std::move(failed));
            }
        }
    }
}
