// A steady C-STORE sender for the store benchmark: one association, one presentation
// context (CT Image Storage, Implicit VR Little Endian), N images of SIDE x SIDE 16-bit
// values made in memory, each sent as its command PDU and data PDUs of the largest size the
// receiver accepts, every PDU in one write with Nagle's algorithm off, each image waiting
// for the answer to the one before. It spends a few microseconds per image, so the
// receiver's time is what is measured (gdcmscu spends about a millisecond per CT image).
//
// Usage: raw_store_sender PORT IMAGES [SIDE [CALLED [CALLING [FIRST]]]]
// Defaults: 512 x 512, called KELDRIN, calling RAWBENCH; FIRST numbers the images' UIDs
// (several senders of one run use different ranges, a million apart) and, divided by a
// million, their study's accession number. Exit status 0 when every image was
// answered 0x0000; prints "sent N answered-0000 M" at the end.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kCtStorage[] = "1.2.840.10008.5.1.4.1.1.2";
const char kImplicitLittle[] = "1.2.840.10008.1.2";
const char kApplicationContext[] = "1.2.840.10008.3.1.1.1";
const char kImplementation[] = "1.2.826.0.1.3680043.9.7433.1.45";
const char kUidRoot[] = "1.2.826.0.1.3680043.9.7433.45.";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "raw_store_sender: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

using Bytes = std::vector<unsigned char>;

void be16(Bytes& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
void be32(Bytes& b, std::uint32_t v) {
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}
void le16(Bytes& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}

// An Implicit VR Little Endian element; text values are padded to an even length (UIDs
// with NUL, others with a space).
void element(Bytes& b, unsigned group, unsigned elem, const std::string& value, bool uid = false) {
    le16(b, group);
    le16(b, elem);
    const std::size_t length = value.size() + value.size() % 2;
    le32(b, static_cast<std::uint32_t>(length));
    b.insert(b.end(), value.begin(), value.end());
    if (value.size() % 2) b.push_back(uid ? '\0' : ' ');
}
void elementUs(Bytes& b, unsigned group, unsigned elem, unsigned value) {
    le16(b, group);
    le16(b, elem);
    le32(b, 2);
    le16(b, value);
}

void item(Bytes& b, unsigned type, const Bytes& body) {
    b.push_back(static_cast<unsigned char>(type));
    b.push_back(0);
    be16(b, static_cast<unsigned>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

void writeAll(int fd, const iovec* parts, int count) {
    std::vector<iovec> left(parts, parts + count);
    std::size_t at = 0;
    while (at < left.size()) {
        const ssize_t n = ::writev(fd, &left[at], static_cast<int>(left.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        std::size_t done = static_cast<std::size_t>(n);
        while (at < left.size() && done >= left[at].iov_len) done -= left[at++].iov_len;
        if (at < left.size()) {
            left[at].iov_base = static_cast<char*>(left[at].iov_base) + done;
            left[at].iov_len -= done;
        }
    }
}

void readAll(int fd, unsigned char* to, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, to, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("read");
        to += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One PDU: its type and body.
Bytes readPdu(int fd, unsigned& type) {
    unsigned char head[6];
    readAll(fd, head, sizeof head);
    type = head[0];
    const std::uint32_t length = static_cast<std::uint32_t>(head[2]) << 24 |
                                 static_cast<std::uint32_t>(head[3]) << 16 | head[4] << 8 | head[5];
    if (length > (1u << 24)) fail("PDU too long");
    Bytes body(length);
    readAll(fd, body.data(), length);
    return body;
}

void sendPdu(int fd, unsigned type, const unsigned char* body, std::size_t size) {
    unsigned char head[6] = {
        static_cast<unsigned char>(type),       0,
        static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
        static_cast<unsigned char>(size >> 8),  static_cast<unsigned char>(size)};
    iovec parts[2] = {{head, sizeof head}, {const_cast<unsigned char*>(body), size}};
    writeAll(fd, parts, size ? 2 : 1);
}

// One P-DATA-TF of a single PDV: the PDU head, the PDV head and the fragment in one write.
void sendPdv(int fd, unsigned control, const unsigned char* data, std::size_t size) {
    const std::size_t pdv = size + 2;
    const std::size_t body = pdv + 4;
    unsigned char head[12] = {0x04,
                              0,
                              static_cast<unsigned char>(body >> 24),
                              static_cast<unsigned char>(body >> 16),
                              static_cast<unsigned char>(body >> 8),
                              static_cast<unsigned char>(body),
                              static_cast<unsigned char>(pdv >> 24),
                              static_cast<unsigned char>(pdv >> 16),
                              static_cast<unsigned char>(pdv >> 8),
                              static_cast<unsigned char>(pdv),
                              1,
                              static_cast<unsigned char>(control)};
    iovec parts[2] = {{head, sizeof head}, {const_cast<unsigned char*>(data), size}};
    writeAll(fd, parts, 2);
}

// The receiver's maximum PDU length from its A-ASSOCIATE-AC (0: no limit).
std::uint32_t maximumLength(const Bytes& ac) {
    for (std::size_t at = 68; at + 4 <= ac.size();) {
        const unsigned type = ac[at];
        const std::size_t length = static_cast<std::size_t>(ac[at + 2]) << 8 | ac[at + 3];
        if (type == 0x50) {
            for (std::size_t sub = at + 4; sub + 4 <= at + 4 + length && sub + 4 <= ac.size();) {
                const std::size_t subLength =
                    static_cast<std::size_t>(ac[sub + 2]) << 8 | ac[sub + 3];
                if (ac[sub] == 0x51 && subLength == 4 && sub + 8 <= ac.size())
                    return static_cast<std::uint32_t>(ac[sub + 4]) << 24 | ac[sub + 5] << 16 |
                           ac[sub + 6] << 8 | ac[sub + 7];
                sub += 4 + subLength;
            }
        }
        at += 4 + length;
    }
    return 0;
}

// The status (0000,0900) of an answer's command, or -1.
int answerStatus(const Bytes& pdata) {
    // PDV items: length, context, control, then the command's elements.
    for (std::size_t at = 0; at + 6 <= pdata.size();) {
        const std::size_t length = static_cast<std::size_t>(pdata[at]) << 24 | pdata[at + 1] << 16 |
                                   pdata[at + 2] << 8 | pdata[at + 3];
        const std::size_t end = std::min(pdata.size(), at + 4 + length);
        for (std::size_t e = at + 6; e + 8 <= end;) {
            const unsigned group = pdata[e] | pdata[e + 1] << 8;
            const unsigned elem = pdata[e + 2] | pdata[e + 3] << 8;
            const std::size_t size = static_cast<std::size_t>(pdata[e + 4]) | pdata[e + 5] << 8 |
                                     pdata[e + 6] << 16 |
                                     static_cast<std::size_t>(pdata[e + 7]) << 24;
            if (group == 0 && elem == 0x0900 && size == 2 && e + 10 <= end)
                return pdata[e + 8] | pdata[e + 9] << 8;
            e += 8 + size;
        }
        at += 4 + length;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: raw_store_sender PORT IMAGES [SIDE [CALLED [CALLING [FIRST]]]]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int images = std::atoi(argv[2]);
    const int side = argc > 3 ? std::atoi(argv[3]) : 512;
    const std::string called = argc > 4 ? argv[4] : "KELDRIN";
    const std::string calling = argc > 5 ? argv[5] : "RAWBENCH";
    const long first = argc > 6 ? std::atol(argv[6]) : 0;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");

    // A-ASSOCIATE-RQ
    Bytes rq;
    be16(rq, 1);
    be16(rq, 0);
    std::string calledField = called, callingField = calling;
    calledField.resize(16, ' ');
    callingField.resize(16, ' ');
    rq.insert(rq.end(), calledField.begin(), calledField.end());
    rq.insert(rq.end(), callingField.begin(), callingField.end());
    rq.insert(rq.end(), 32, 0);
    item(rq, 0x10, text(kApplicationContext));
    Bytes context{1, 0, 0, 0};
    item(context, 0x30, text(kCtStorage));
    item(context, 0x40, text(kImplicitLittle));
    item(rq, 0x20, context);
    Bytes user;
    Bytes maxLength;
    be32(maxLength, 16384);
    item(user, 0x51, maxLength);
    item(user, 0x52, text(kImplementation));
    item(rq, 0x50, user);
    sendPdu(fd, 0x01, rq.data(), rq.size());
    unsigned type = 0;
    const Bytes ac = readPdu(fd, type);
    if (type != 0x02) {
        std::fprintf(stderr, "raw_store_sender: association not accepted (PDU type %u)\n", type);
        return 1;
    }
    if (ac.size() < 68) fail("short A-ASSOCIATE-AC");
    // A refused context: the result byte of the first presentation context item.
    for (std::size_t at = 68; at + 8 <= ac.size();) {
        const std::size_t length = static_cast<std::size_t>(ac[at + 2]) << 8 | ac[at + 3];
        if (ac[at] == 0x21 && ac[at + 6] != 0) {
            std::fprintf(stderr, "raw_store_sender: CT storage refused (%u)\n", ac[at + 6]);
            return 1;
        }
        at += 4 + length;
    }
    std::uint32_t limit = maximumLength(ac);
    if (limit == 0 || limit > 1u << 20) limit = 1u << 20;
    const std::size_t fragment = limit - 6;  // PDV item head: 4 length bytes, context, control

    // The data set, made once; each image changes only its instance UID and number.
    const std::string study = std::string(kUidRoot) + std::to_string(::getpid()) + ".1";
    const std::string series = study + ".1";
    char number[32];
    std::snprintf(number, sizeof number, "%010ld", first);
    const std::string instancePrefix = series + ".";
    Bytes dataset;
    element(dataset, 0x0008, 0x0016, kCtStorage, true);
    const std::size_t uidAt = dataset.size() + 8 + instancePrefix.size();
    element(dataset, 0x0008, 0x0018, instancePrefix + number, true);
    element(dataset, 0x0008, 0x0020, "20270104");
    element(dataset, 0x0008, 0x0030, "120000");
    // Senders of one run file into study directories of their own, as different scanners'
    // studies would: the accession number names the directory.
    element(dataset, 0x0008, 0x0050, "A" + std::to_string(first / 1000000));
    element(dataset, 0x0008, 0x0060, "CT");
    element(dataset, 0x0010, 0x0010, "BENCH^RAW");
    element(dataset, 0x0010, 0x0020, "PID45");
    element(dataset, 0x0020, 0x000D, study, true);
    element(dataset, 0x0020, 0x000E, series, true);
    element(dataset, 0x0020, 0x0011, "1");
    const std::size_t numberAt = dataset.size() + 8;
    element(dataset, 0x0020, 0x0013, number);
    elementUs(dataset, 0x0028, 0x0002, 1);
    element(dataset, 0x0028, 0x0004, "MONOCHROME2");
    elementUs(dataset, 0x0028, 0x0010, static_cast<unsigned>(side));
    elementUs(dataset, 0x0028, 0x0011, static_cast<unsigned>(side));
    elementUs(dataset, 0x0028, 0x0100, 16);
    elementUs(dataset, 0x0028, 0x0101, 16);
    elementUs(dataset, 0x0028, 0x0102, 15);
    elementUs(dataset, 0x0028, 0x0103, 0);
    const std::size_t pixels = static_cast<std::size_t>(side) * side;
    le16(dataset, 0x7FE0);
    le16(dataset, 0x0010);
    le32(dataset, static_cast<std::uint32_t>(pixels * 2));
    // A body in the CT window: a disc of values about 1100 with noise in air (0).
    unsigned seed = 12345;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            seed = seed * 1103515245u + 12345u;
            const long dr = r - side / 2, dc = c - side / 2;
            const bool inside = dr * dr + dc * dc < static_cast<long>(side) * side * 9 / 64;
            le16(dataset, inside ? 1000 + ((seed >> 16) & 255) : 0);
        }

    int answeredGood = 0;
    for (int i = 0; i < images; ++i) {
        std::snprintf(number, sizeof number, "%010ld", first + i);
        std::memcpy(&dataset[uidAt], number, 10);
        std::memcpy(&dataset[numberAt], number, 10);
        const std::string instance = instancePrefix + number;
        Bytes command;
        Bytes fields;
        element(fields, 0x0000, 0x0002, kCtStorage, true);
        elementUs(fields, 0x0000, 0x0100, 0x0001);
        elementUs(fields, 0x0000, 0x0110, static_cast<unsigned>(i % 65535 + 1));
        elementUs(fields, 0x0000, 0x0700, 0);
        elementUs(fields, 0x0000, 0x0800, 0x0000);
        element(fields, 0x0000, 0x1000, instance, true);
        le16(command, 0x0000);
        le16(command, 0x0000);
        le32(command, 4);
        le32(command, static_cast<std::uint32_t>(fields.size()));
        command.insert(command.end(), fields.begin(), fields.end());
        sendPdv(fd, 0x03, command.data(), command.size());
        for (std::size_t at = 0; at < dataset.size(); at += fragment) {
            const std::size_t n = std::min(fragment, dataset.size() - at);
            sendPdv(fd, at + n == dataset.size() ? 0x02 : 0x00, &dataset[at], n);
        }
        const Bytes answer = readPdu(fd, type);
        if (type != 0x04) {
            std::fprintf(stderr, "raw_store_sender: PDU type %u instead of an answer\n", type);
            return 1;
        }
        if (answerStatus(answer) == 0) ++answeredGood;
    }
    const unsigned char release[4] = {0, 0, 0, 0};
    sendPdu(fd, 0x05, release, sizeof release);
    readPdu(fd, type);
    ::close(fd);
    std::printf("sent %d answered-0000 %d\n", images, answeredGood);
    return answeredGood == images ? 0 : 1;
}
