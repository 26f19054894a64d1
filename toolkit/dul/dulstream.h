// The byte stream a new connection's first bytes are read through while it waits for its
// A-ASSOCIATE-RQ: the plain socket here; a secure session can wrap the same socket and
// run its handshake in the first step. Every call returns at once; the pending stage
// polls the descriptor for what the stream says it waits for.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class DulStream {
  public:
    enum class Step {
        Done,       // ready for the request's bytes
        WantRead,   // call again when the socket is readable
        WantWrite,  // call again when the socket is writable
        Failed,     // the connection cannot go on; failure() says why
    };
    virtual ~DulStream() = default;

    // Whatever must happen before the first byte of the request (nothing for a plain
    // socket; a handshake for a secure one), one non-blocking step at a time.
    virtual Step start() = 0;
    // Reads what is there without waiting: the count (> 0), 0 at the end of the stream,
    // -1 with errno EAGAIN when nothing is there yet, -1 with another errno on failure.
    virtual ssize_t readSome(uint8_t* buffer, size_t size) = 0;
    // What readSome waits for when it returns EAGAIN (a secure session may need to write).
    virtual Step readWaitsFor() const { return Step::WantRead; }
    // Why start or readSome failed, for the log.
    virtual std::string failure() const { return std::string(); }
    // The socket. It belongs to the connection, not to the stream: the stream never
    // closes it.
    virtual int fd() const = 0;
};

class DulPlainStream : public DulStream {
  public:
    explicit DulPlainStream(int fd) : fd_(fd) {}
    Step start() override { return Step::Done; }
    ssize_t readSome(uint8_t* buffer, size_t size) override {
        return ::recv(fd_, buffer, size, MSG_DONTWAIT);
    }
    int fd() const override { return fd_; }

  private:
    int fd_;
};
