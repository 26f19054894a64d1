// The least CPU the store benchmark's work costs on this machine, without Keldrin: what the
// kernel spends on the traffic of one association and on the files of each object, however
// fast the receiver's own code is. The store benchmark runs it in every round beside Keldrin,
// so that its CPU per image can be read against what the machine allows at that moment
// (this machine's speed changes by up to two times over minutes).
//
// Network: a sender thread writes each object as gdcmscu does (a command PDU, then 16390-byte
// P-DATA PDUs in writes of 8192, 8192 and 6 bytes, Nagle's algorithm on) and waits for an
// answer; the receiving thread reads as Keldrin does (what the socket holds, up to a PDU and
// 64 KB more; when it is empty, an immediate ACK and a poll) and answers each object with
// one write. Without the immediate ACK each PDU's 6-byte tail waits for a delayed ACK.
// Files: an incoming file created, reserved and written in one piece, its dump beside it, both
// moved into a target directory, the thumbnail written there.
//
// With KELDRIN_FLOOR_SENDER=whole the sender writes each PDU in one write with Nagle's
// algorithm off, as the store benchmark's raw sender does.
//
// Usage: kernel_floor_bench [OBJECTS [BYTES [DIRECTORY]]]; defaults 1000 objects of 525136
// bytes (the CT images of the store benchmark) in a temporary directory. The last line reads
// "floor <network ms> <files ms>" per object, for the store benchmark.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPduBytes = 16390;       // 6-byte PDU head, 16384-byte body
constexpr std::size_t kFragmentBytes = 16378;  // the body less the 6-byte PDV item head
constexpr std::size_t kSenderWrite = 8192;
constexpr std::size_t kReadAhead = 65536;
constexpr std::size_t kCommandBytes = 170;  // a C-STORE-RQ's PDU as gdcmscu sends it
constexpr std::size_t kAnswerBytes = 170;   // a C-STORE-RSP's PDU as Keldrin sends it
constexpr std::size_t kDumpBytes = 1123;    // the CT image's dump and thumbnail
constexpr std::size_t kThumbnailBytes = 1001;
constexpr std::size_t kReserveFrom = 256 * 1024;  // smaller files are written unreserved

double threadCpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The bytes of one object on the wire: the command PDU, then its data set in full PDUs and
// one shorter last PDU, each as the list of writes the sender makes.
bool wholePduWrites() {
    const char* sender = std::getenv("KELDRIN_FLOOR_SENDER");
    return sender != nullptr && std::string(sender) == "whole";
}

std::vector<std::size_t> senderWrites(std::size_t objectBytes) {
    std::vector<std::size_t> writes{kCommandBytes};
    const std::size_t largest = wholePduWrites() ? kPduBytes : kSenderWrite;
    for (std::size_t left = objectBytes; left > 0;) {
        const std::size_t fragment = std::min(left, kFragmentBytes);
        left -= fragment;
        for (std::size_t pdu = fragment + 12; pdu > 0;) {
            const std::size_t piece = std::min(pdu, largest);
            writes.push_back(piece);
            pdu -= piece;
        }
    }
    return writes;
}

void sendObjects(int port, int objects, const std::vector<std::size_t>& writes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (wholePduWrites()) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    std::vector<char> data(kPduBytes, 'd');
    char answer[kAnswerBytes];
    for (int i = 0; i < objects; ++i) {
        for (const std::size_t piece : writes) writeAll(fd, data.data(), piece);
        for (std::size_t got = 0; got < sizeof answer;) {
            const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
            if (n <= 0) fail("read answer");
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

// CPU of the receiving thread per object, in milliseconds.
double networkFloor(int objects, std::size_t objectBytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    const std::vector<std::size_t> writes = senderWrites(objectBytes);
    std::size_t wireBytes = 0;
    for (const std::size_t piece : writes) wireBytes += piece;
    std::thread sender(sendObjects, ntohs(address.sin_port), objects, writes);

    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) fail("accept");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<char> buffer(kPduBytes + kReadAhead);
    const std::vector<char> answer(kAnswerBytes, 'a');
    const int on = 1;
    const double start = threadCpuMilliseconds();
    long reads = 0;
    long polls = 0;
    for (int i = 0; i < objects; ++i) {
        for (std::size_t got = 0; got < wireBytes;) {
            const ssize_t n =
                ::recv(fd, buffer.data(), std::min(buffer.size(), wireBytes - got), 0);
            ++reads;
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
                ++polls;
                pollfd wait{fd, POLLIN, 0};
                ::poll(&wait, 1, -1);
            } else {
                fail("recv");
            }
        }
        writeAll(fd, answer.data(), answer.size());
    }
    const double spent = threadCpuMilliseconds() - start;
    std::printf("traffic: %.1f reads and %.1f polls per object\n",
                static_cast<double>(reads) / objects, static_cast<double>(polls) / objects);
    sender.join();
    ::close(fd);
    ::close(listener);
    return spent / objects;
}

int createFile(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) fail(path.c_str());
    return fd;
}

// Writes and removes a scratch file as large as the objects just before their files are
// written (not with KELDRIN_BENCH_PRIME=0), as the store benchmark does before each round:
// on a virtual machine that hands freed memory back to its host, writing into memory
// freed a while ago costs several times the CPU of memory in use a moment before.
void primeMemory(const fs::path& directory, std::size_t bytes) {
    const char* prime = std::getenv("KELDRIN_BENCH_PRIME");
    if (prime != nullptr && std::string(prime) == "0") return;
    const fs::path scratch = directory / "prime.scratch";
    const std::vector<char> block(1 << 20, 0);
    const int fd = createFile(scratch, O_WRONLY | O_TRUNC);
    // A short write (a full disk) ends the priming; the files are measured unprimed then.
    for (std::size_t written = 0; written < bytes + bytes / 8; written += block.size())
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    ::close(fd);
    fs::remove(scratch);
}

// CPU per object of creating, writing and moving its files, in milliseconds.
double filesFloor(int objects, std::size_t objectBytes, const fs::path& directory) {
    const fs::path incoming = directory / "incoming";
    const fs::path target = directory / "tree" / "patient" / "study" / "series";
    fs::create_directories(incoming);
    fs::create_directories(target);
    const std::vector<char> object(objectBytes, 'o');
    const std::vector<char> small(std::max(kDumpBytes, kThumbnailBytes), 't');
    primeMemory(directory, objectBytes * static_cast<std::size_t>(objects));
    const double start = threadCpuMilliseconds();
    for (int i = 0; i < objects; ++i) {
        const std::string name = "1.2.826.0.1.3680043." + std::to_string(i);
        const fs::path file = incoming / (name + ".dcm");
        const fs::path dump = incoming / (name + ".txt");
        int fd = createFile(file, O_RDWR | O_EXCL);
        // Reserved first when at least a write block, as the receiver does.
        if (objectBytes >= kReserveFrom)
            ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(objectBytes));
        writeAll(fd, object.data(), object.size());
        ::close(fd);
        fd = createFile(dump, O_WRONLY | O_TRUNC);
        writeAll(fd, small.data(), kDumpBytes);
        ::close(fd);
        if (::rename(file.c_str(), (target / (name + ".dcm")).c_str()) != 0 ||
            ::rename(dump.c_str(), (target / (name + ".txt")).c_str()) != 0)
            fail("rename");
        fd = createFile(target / (name + ".gif"), O_WRONLY | O_TRUNC);
        writeAll(fd, small.data(), kThumbnailBytes);
        ::close(fd);
    }
    const double spent = threadCpuMilliseconds() - start;
    fs::remove_all(directory / "incoming");
    fs::remove_all(directory / "tree");
    return spent / objects;
}

}  // namespace

int main(int argc, char** argv) {
    const int objects = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 525136;
    if (objects <= 0 || bytes == 0) {
        std::fprintf(stderr, "usage: kernel_floor_bench [OBJECTS [BYTES [DIRECTORY]]]\n");
        return 2;
    }
    fs::path directory;
    const bool temporary = argc <= 3;
    if (temporary) {
        std::string pattern = (fs::temp_directory_path() / "keldrin-floor-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
        directory = pattern;
    } else {
        directory = argv[3];
    }
    const double network = networkFloor(objects, bytes);
    const double files = filesFloor(objects, bytes, directory);
    if (temporary) fs::remove_all(directory);
    std::printf(
        "%d objects of %zu bytes, without Keldrin: the receiving thread's CPU %.3f ms "
        "per object for the traffic (read, ACK, poll, answer), %.3f ms for the files "
        "(create, reserve, write, move); together %.3f ms\n",
        objects, bytes, network, files, network + files);
    std::printf("floor %.4f %.4f\n", network, files);
    return 0;
}
