// A small upper-layer client for the server's tests: builds the PDUs by hand so that a
// test can send exactly what a (mis)behaving peer would.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rawscu {

using Bytes = std::vector<uint8_t>;

struct Context {
    uint8_t id;
    std::string abstractSyntax;
    std::vector<std::string> transferSyntaxes;
};

struct Request {
    std::string called = "KELDRIN";
    std::string calling = "RAWSCU";
    std::string applicationContext = "1.2.840.10008.3.1.1.1";
    std::string implementationUID = "1.2.3.4.5.6";
    std::vector<Context> contexts;
};

Bytes associateRQ(const Request& request);
Bytes pData(uint8_t contextID, uint8_t control, const Bytes& payload);
Bytes echoRQ(uint16_t messageID);
Bytes releaseRQ();
Bytes abortRQ();

// A command set: (element of group 0000, value) in order, the group length put first.
using Field = std::pair<uint16_t, Bytes>;
Bytes commandSet(const std::vector<Field>& fields);
Bytes us(uint16_t value);
Bytes uid(const std::string& text);  // padded with a NUL to even length

// A command that came back: its elements of group 0000 by element number.
struct Response {
    std::vector<Field> fields;
    const Bytes* find(uint16_t element) const;
    int us(uint16_t element) const;  // -1 when missing
    std::string text(uint16_t element) const;
};
// A C-STORE-RQ command for a data set that follows.
Bytes storeRQ(uint16_t messageID, const std::string& classUID, const std::string& instanceUID);
// An Implicit VR Little Endian data set of text elements (tag, value), tags ascending;
// odd values get the padding space.
Bytes textDataSet(const std::vector<std::pair<uint32_t, std::string>>& elements);

class Connection {
  public:
    explicit Connection(int port);
    ~Connection();
    bool connected() const { return fd_ >= 0; }
    int socket() const { return fd_; }
    bool send(const Bytes& bytes);
    // Reads one PDU; type 0 when the connection closed or nothing came within the time.
    uint8_t readPDU(Bytes* body, int timeoutMs = 10000);
    // Status of the next command response (reads P-DATA-TF PDUs); -1 on failure.
    int readStatus(int timeoutMs = 10000);
    // The next command (reads P-DATA-TF PDUs up to its last fragment); false on failure,
    // with the type of the PDU that came instead (0: closed or nothing) in otherPDU.
    bool readCommand(Response* response, int timeoutMs = 10000, uint8_t* otherPDU = nullptr,
                     Bytes* otherBody = nullptr);
    // Reads and drops what comes until the receiver closes; true when it closed within
    // the time.
    bool waitClosed(int timeoutMs);
    void close();

  private:
    bool readExact(uint8_t* out, size_t n, int timeoutMs);
    int fd_ = -1;
};

}  // namespace rawscu
