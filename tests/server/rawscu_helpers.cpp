/*
 * Encodes DICOM upper-layer PDUs and command sets into byte vectors and exchanges them with a
 * server on the loopback address. Building works from the inside out: elements form a command set,
 * pData wraps that in a PDU, and Connection::send writes the bytes. Receiving runs the other way:
 * readPDU cuts one PDU from the stream, readCommand joins fragments and decodes them into a
 * Response, and readStatus picks out one value. PDU and item fields are big-endian while elements
 * are little-endian, so each has its own writers.
 */
#include "rawscu_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "testpeer.h"

namespace rawscu {

namespace {

// High byte first, as PDU fields need; us() and element() write the low byte first and can't be
// swapped with this.
void put16(Bytes& b, uint16_t v) {
    b.push_back(v >> 8);
    b.push_back(v & 0xff);
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
void putText(Bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }
// Item and PDU heads come from the shared test peer.
using ::item;
using ::pdu;
Bytes textItem(uint8_t type, const std::string& text) {
    return item(type, Bytes(text.begin(), text.end()));
}
// Implicit VR layout: tag, 32-bit length, value, with no VR between. Number 0x0100 in group 0
// holding us(0x0030) becomes 00 00 00 01 02 00 00 00 30 00. The value is written as given, so
// callers pad it to even length first.
void element(Bytes& b, uint16_t group, uint16_t number, const Bytes& value) {
    b.push_back(group & 0xff);
    b.push_back(group >> 8);
    b.push_back(number & 0xff);
    b.push_back(number >> 8);
    uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i) b.push_back((n >> (8 * i)) & 0xff);
    b.insert(b.end(), value.begin(), value.end());
}
}  // namespace

Bytes us(uint16_t v) { return Bytes{static_cast<uint8_t>(v & 0xff), static_cast<uint8_t>(v >> 8)}; }

// "1.2.840.10008.1.1" has 17 characters, so it goes out as 18 bytes.
Bytes uid(const std::string& text) {
    Bytes b(text.begin(), text.end());
    if (b.size() % 2) b.push_back(0);
    return b;
}

Bytes commandSet(const std::vector<Field>& fields) {
    // The body is encoded first because the group length counts the bytes after its own element.
    // Fields keep the caller's order, so they must be passed ascending and without element 0.
    Bytes body;
    for (const Field& f : fields) element(body, 0, f.first, f.second);
    Bytes out;
    Bytes length;
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) length.push_back((n >> (8 * i)) & 0xff);
    element(out, 0, 0, length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The pointer refers into fields and is valid only while that vector is unchanged; the first match
// wins.
const Bytes* Response::find(uint16_t element) const {
    for (const Field& f : fields)
        if (f.first == element) return &f.second;
    return nullptr;
}

int Response::us(uint16_t element) const {
    const Bytes* v = find(element);
    // A value that isn't exactly two bytes also gives -1, which no real value (0 to 65535) can
    // equal.
    if (v == nullptr || v->size() != 2) return -1;
    return (*v)[0] | ((*v)[1] << 8);
}

// Strips trailing NULs and spaces so that padded values compare equal to the unpadded text. A
// missing element and an empty one both give an empty string.
std::string Response::text(uint16_t element) const {
    const Bytes* v = find(element);
    if (v == nullptr) return std::string();
    std::string t(v->begin(), v->end());
    while (!t.empty() && (t.back() == '\0' || t.back() == ' ')) t.pop_back();
    return t;
}

Bytes associateRQ(const Request& r) {
    Bytes body;
    // Protocol version 1, then two reserved bytes.
    put16(body, 1);
    put16(body, 0);
    std::string called = r.called, calling = r.calling;
    // Both titles occupy fixed 16-byte fields: shorter ones are filled with spaces, longer ones
    // cut.
    called.resize(16, ' ');
    calling.resize(16, ' ');
    putText(body, called);
    putText(body, calling);
    body.resize(body.size() + 32, 0);
    Bytes ctxItem = textItem(0x10, r.applicationContext);
    body.insert(body.end(), ctxItem.begin(), ctxItem.end());
    for (const Context& c : r.contexts) {
        Bytes sub{c.id, 0, 0, 0};
        Bytes as = textItem(0x30, c.abstractSyntax);
        sub.insert(sub.end(), as.begin(), as.end());
        for (const std::string& ts : c.transferSyntaxes) {
            Bytes t = textItem(0x40, ts);
            sub.insert(sub.end(), t.begin(), t.end());
        }
        Bytes pc = item(0x20, sub);
        body.insert(body.end(), pc.begin(), pc.end());
    }
    Bytes user;
    Bytes maxLength;
    // Announces the largest P-DATA-TF body this side accepts; readPDU doesn't enforce it.
    put32(maxLength, 16384);
    Bytes ml = item(0x51, maxLength);
    user.insert(user.end(), ml.begin(), ml.end());
    if (!r.implementationUID.empty()) {
        Bytes impl = textItem(0x52, r.implementationUID);
        user.insert(user.end(), impl.begin(), impl.end());
    }
    Bytes u = item(0x50, user);
    body.insert(body.end(), u.begin(), u.end());
    return pdu(1, body);
}

Bytes pData(uint8_t contextID, uint8_t control, const Bytes& payload) {
    Bytes body;
    // The length covers the context ID and control bytes too: a 10-byte payload gives 12. In
    // control, bit 0 marks a command and bit 1 the last fragment.
    put32(body, static_cast<uint32_t>(payload.size() + 2));
    body.push_back(contextID);
    body.push_back(control);
    body.insert(body.end(), payload.begin(), payload.end());
    return pdu(4, body);
}

Bytes echoRQ(uint16_t messageID) {
    // In 0x0800, the value 0x0101 says that no data set follows; storeRQ sends a different value
    // because one does.
    return commandSet({{0x0002, uid("1.2.840.10008.1.1")},
                       {0x0100, us(0x0030)},
                       {0x0110, us(messageID)},
                       {0x0800, us(0x0101)}});
}

Bytes storeRQ(uint16_t messageID, const std::string& classUID, const std::string& instanceUID) {
    return commandSet({{0x0002, uid(classUID)},
                       {0x0100, us(0x0001)},
                       {0x0110, us(messageID)},
                       {0x0700, us(0x0000)},
                       {0x0800, us(0x0000)},
                       {0x1000, uid(instanceUID)}});
}

Bytes textDataSet(const std::vector<std::pair<uint32_t, std::string>>& elements) {
    Bytes out;
    for (const auto& e : elements) {
        std::string value = e.second;
        if (value.size() % 2 != 0) value.push_back(' ');
        // The upper half of the tag is the group, the lower half the element: 0x00080018 splits
        // into 0x0008 and 0x0018.
        element(out, static_cast<uint16_t>(e.first >> 16), static_cast<uint16_t>(e.first & 0xffff),
                Bytes(value.begin(), value.end()));
    }
    return out;
}

Bytes releaseRQ() { return pdu(5, Bytes(4, 0)); }
Bytes abortRQ() { return pdu(7, Bytes(4, 0)); }

Connection::Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, so callers check connected() instead of catching an
    // exception.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 lets the destructor run after an explicit close without closing the
    // descriptor twice.
    fd_ = -1;
}

bool Connection::send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into a false return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool Connection::readExact(uint8_t* out, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout restarts for each chunk, so a slowly sending peer can stretch the total wait
        // beyond timeoutMs.
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t r = ::recv(fd_, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

uint8_t Connection::readPDU(Bytes* body, int timeoutMs) {
    uint8_t head[6];
    if (fd_ < 0 || !readExact(head, 6, timeoutMs)) return 0;
    uint32_t length =
        (uint32_t(head[2]) << 24) | (uint32_t(head[3]) << 16) | (uint32_t(head[4]) << 8) | head[5];
    Bytes b(length);
    if (length > 0 && !readExact(b.data(), length, timeoutMs)) return 0;
    // The body is read even when the caller passes null, which keeps the stream at the start of
    // the next PDU.
    if (body != nullptr) *body = std::move(b);
    return head[0];
}

bool Connection::readCommand(Response* response, int timeoutMs, uint8_t* otherPDU,
                             Bytes* otherBody) {
    Bytes command;
    for (;;) {
        Bytes body;
        uint8_t type = readPDU(&body, timeoutMs);
        if (type != 4) {
            if (otherPDU != nullptr) *otherPDU = type;
            if (otherBody != nullptr) *otherBody = body;
            return false;
        }
        size_t at = 0;
        bool last = false;
        while (at + 6 <= body.size()) {
            uint32_t n = (uint32_t(body[at]) << 24) | (uint32_t(body[at + 1]) << 16) |
                         (uint32_t(body[at + 2]) << 8) | body[at + 3];
            // n counts the context ID and control bytes, so the fragment starts at offset 6 and
            // ends at 4 + n: n = 12 yields 10 bytes.
            command.insert(command.end(), body.begin() + at + 6, body.begin() + at + 4 + n);
            // Bit 1 of the control byte marks the last fragment; without it the outer loop reads
            // another PDU and keeps appending to command.
            last = (body[at + 5] & 0x02) != 0;
            at += 4 + n;
        }
        if (last) break;
    }
    response->fields.clear();
    for (size_t at = 0; at + 8 <= command.size();) {
        uint16_t group = command[at] | (command[at + 1] << 8);
        uint16_t number = command[at + 2] | (command[at + 3] << 8);
        uint32_t n = command[at + 4] | (command[at + 5] << 8) | (command[at + 6] << 16) |
                     (uint32_t(command[at + 7]) << 24);
        // An element running past the end stops decoding; those already decoded stay and the call
        // still returns true.
        if (at + 8 + n > command.size()) break;
        if (group == 0)
            response->fields.emplace_back(
                number, Bytes(command.begin() + at + 8, command.begin() + at + 8 + n));
        at += 8 + n;
    }
    return true;
}

int Connection::readStatus(int timeoutMs) {
    Response response;
    if (!readCommand(&response, timeoutMs)) return -1;
    // Gives -1 both when no command arrived and when the command has no two-byte status.
    return response.us(0x0900);
}

bool Connection::waitClosed(int timeoutMs) {
    if (fd_ < 0) return true;
    uint8_t scrap[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t r = ::recv(fd_, scrap, sizeof scrap, 0);
        // A receive error, such as a reset, counts as closed too. fd_ itself stays open until
        // close() or the destructor.
        if (r <= 0) return true;
    }
}

}  // namespace rawscu
