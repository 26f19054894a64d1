// The test peer shared by the unit tests: byte builders for the upper layer's PDUs (big
// endian, as on the wire) and a scripted peer over a loopback socket.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Byte builders (big-endian, as on the wire).
Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
Bytes text(const std::string& s);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes item(uint8_t type, const Bytes& value);
Bytes pdu(uint8_t type, const Bytes& body);
Bytes paddedTitle(const std::string& title);
Bytes associateBody(const std::string& called, const std::string& calling, const Bytes& items,
                    uint16_t protocol = 1);
Bytes pdvItem(uint8_t context, uint8_t control, const Bytes& data);
// Hex digits, two per byte; spaces between fields are left out.
Bytes fromHex(const std::string& hex);

// A scripted peer on the loopback interface: a test reads as the exchange it checks,
// send(pdu), expect(type), expectClosed().
class TestPeer {
  public:
    TestPeer() = default;
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;
    bool connectTo(int port);
    bool send(const Bytes& bytes);
    // One whole PDU; empty on time-out or when the connection ends first.
    Bytes receivePDU(int timeoutMs = 5000);
    // The next PDU is of this type (kept in *received when asked).
    bool expect(uint8_t type, int timeoutMs = 5000, Bytes* received = nullptr);
    // The other side closes within the time (what it still sends is read away).
    bool expectClosed(int timeoutMs = 5000);
    void close();
    int socket() const { return socket_; }

  private:
    int socket_ = -1;
};

// A listening socket on 127.0.0.1 with a free port, for requester-side tests.
class TestListener {
  public:
    TestListener();
    ~TestListener();
    int port() const { return port_; }
    // Accepts one connection (or -1 after the time).
    int acceptOne(int timeoutMs = 5000);

  private:
    int socket_ = -1;
    int port_ = 0;
};

// Receives a PDU on an accepted raw socket.
Bytes receivePDUOn(int socket, int timeoutMs = 5000);
bool sendOn(int socket, const Bytes& bytes);
