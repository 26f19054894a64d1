// The pending stage of the accepting side: every connection that has not yet delivered
// a complete A-ASSOCIATE-RQ is waited on together, in one poll over the listening socket
// and all of them, each with its own deadline, on a thread of its own. A genuine peer's
// request is handed on (take) as soon as it is complete, however many silent or slow
// connections came before it and whatever the listener is busy with.
//
// Each pending connection reads through a DulStream (dulstream.h) whose first step may be
// a handshake; the stage drives both without ever blocking. A connection leaves the stage
// as one of the kinds of Ready below, or is closed by the stage itself, with a log line:
// at its deadline, beyond the bounds (MaxPendingConnections, MaxAssociationsPerAddress),
// or when its stream fails. The stage also finishes closing connections that were
// answered with an A-ABORT or A-ASSOCIATE-RJ, reading away what their peers still send,
// so that no such close holds the listener either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dulstream.h"

// The peer's address as numbers: IPv4 dotted (also when it came as an IPv4-mapped IPv6
// address), IPv6 in brackets. No name is looked up.
std::string dulPeerAddressText(const sockaddr_storage& address);

class DulPendingStage {
  public:
    // Wraps a newly accepted socket; the default makes a DulPlainStream. Called on the
    // stage's thread.
    using StreamFactory = std::function<std::unique_ptr<DulStream>(int fd)>;
    // Associations from an address that are being served already (for the per-address
    // bound). Called on the stage's thread.
    using ActiveCount = std::function<int(const std::string& address)>;
    using LogLine = std::function<void(const std::string&)>;

    static constexpr int kDefaultMaxPending = 64;

    explicit DulPendingStage(LogLine log);
    ~DulPendingStage();  // stops the thread and closes every connection it holds
    DulPendingStage(const DulPendingStage&) = delete;
    DulPendingStage& operator=(const DulPendingStage&) = delete;

    // Before start: maxPending: connections waiting for their request or for the listener
    // at most (beyond it the oldest is closed); maxPerAddress: connections from one
    // address at most, waiting or being served (0: no bound).
    void setLimits(int maxPending, int maxPerAddress);
    void setStreamFactory(StreamFactory factory) { factory_ = std::move(factory); }
    void setActiveCount(ActiveCount count) { activeCount_ = std::move(count); }

    // What leaves the stage.
    struct Ready {
        enum class Kind {
            Request,       // a complete A-ASSOCIATE-RQ: bytes hold exactly that PDU
            Other,         // the first head shows another PDU, or an unusable length
            Closed,        // the peer closed (or the socket failed) before its request was whole
            AcceptFailed,  // accept failed (acceptError) for a reason that is not the peer's
        };
        Kind kind = Kind::Closed;
        int fd = -1;  // now the taker's to close
        std::unique_ptr<DulStream> stream;
        std::vector<uint8_t> bytes;  // what arrived, to be read before the socket
        std::string address;         // the peer's numeric address
        long long deadline = 0;      // monotonic milliseconds
        int acceptError = 0;
        bool listenSocketLost = false;  // AcceptFailed: the stage no longer uses the socket
    };
    struct Setup {
        int listenSocket = -1;
        // A second listening socket (-1: none) whose connections get their streams from
        // secureFactory instead (DICOM over TLS).
        int secureListenSocket = -1;
        StreamFactory secureFactory;
        int requestTimeoutSeconds = 30;  // a new connection's deadline
        int sendTimeoutSeconds = 0;      // set on each accepted socket
    };
    // Starts the thread on the listening sockets (which stay the caller's to close, after
    // stop).
    void start(const Setup& setup);
    // Stops the thread and closes every connection the stage holds.
    void stop();
    bool running() const { return thread_.joinable(); }

    // The oldest ready connection: waits at most `milliseconds` (0: looks once). False
    // when none is ready by then or once `stop` is set.
    bool take(Ready* ready, long milliseconds, const std::atomic<bool>* stop);
    // Wakes a take that waits (after the caller has set its stop flag).
    void wakeTaker();

    // Closes fd once its peer has closed or after `milliseconds`, whichever comes first,
    // reading away what arrives meanwhile. The socket's sending side is shut already. Any
    // thread; without the thread running the socket is closed at once.
    void linger(int fd, long milliseconds);
    // Connections waiting for their request, and ready ones not yet taken.
    size_t waitingCount() const;
    // Whether a complete A-ASSOCIATE-RQ waits to be taken.
    bool requestReady() const;

  private:
    struct Connection;
    enum class Progress { Waiting, Ready, Failed };
    void run();
    Progress progress(Connection& c);
    // Takes one waiting connection from the listening socket; false when accept failed for
    // a reason that is not the peer's (then *error is set).
    bool acceptOne(int listenSocket, const StreamFactory& factory, int* error);
    void closePending(size_t index, const std::string& why);
    // Makes room for one more connection: the oldest waiting one (or else the oldest ready
    // one) is closed. Under lock_.
    void makeRoom();
    int fromAddress(const std::string& address) const;  // under lock_
    void hand(Ready ready);

    LogLine log_;
    StreamFactory factory_;
    ActiveCount activeCount_;
    int maxPending_ = kDefaultMaxPending;
    int maxPerAddress_ = 0;
    Setup setup_;
    std::thread thread_;
    int wake_ = -1;  // eventfd: stop, or a new lingering socket
    std::atomic<bool> quit_{false};

    mutable std::mutex lock_;  // pending_'s addresses and count, ready_, inbox_
    std::condition_variable readyChanged_;
    std::vector<std::unique_ptr<Connection>> pending_;  // oldest first
    std::deque<Ready> ready_;                           // oldest first
    struct Lingering {
        int fd;
        long long until;
    };
    std::vector<Lingering> inbox_;      // handed over by linger, not yet polled
    std::vector<Lingering> lingering_;  // the thread's own
};
