// C-STORE of a large data set over a loopback association, from the toolkit's own
// requester (a child process sending a file) to its storage responder (this process),
// which writes the data set straight into a file. Prints the throughput and the
// receiver's resident memory before and at its peak: the data set never sits in memory.
//
//   dimse_store_bench [megabytes] [directory]      (default 100 MB in /tmp)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/dimse/dimse_toolkit.h"

namespace {

using dimsetest::kMR;
using dimsetest::Toolkit;
// Used both inside the data set and in the C-STORE request, so that the two name the same
// instance.
constexpr const char* kInstance = "1.2.826.0.1.3680043.2.1143.99.1";

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// The tag is given as 0xGGGGEEEE and written as two little endian halves, group first: 0x7FE00010
// becomes e0 7f 10 00. With the 32-bit length, low half first, a header takes 8 bytes.
void putHeader(std::vector<uint8_t>& out, uint32_t tag, uint32_t length) {
    putU16(out, static_cast<uint16_t>(tag >> 16));
    putU16(out, static_cast<uint16_t>(tag));
    putU16(out, static_cast<uint16_t>(length));
    putU16(out, static_cast<uint16_t>(length >> 16));
}
// Takes the text by value because it may pad it. The padding comes before the header, so the
// length includes it: "BENCH^LARGE" has 11 characters and is written as 12.
void putText(std::vector<uint8_t>& out, uint32_t tag, std::string text) {
    if (text.size() % 2) text.push_back('\0');
    putHeader(out, tag, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Writes an implicit-VR data set whose Pixel Data makes it `bytes` long, in chunks.
bool writeDataSet(const std::string& path, uint64_t bytes) {
    std::vector<uint8_t> head;
    putText(head, 0x00080016, kMR);
    putText(head, 0x00080018, kInstance);
    putText(head, 0x00100010, "BENCH^LARGE");
    // What is left after the head and the 8 bytes of the Pixel Data header, rounded down to an
    // even length. With a head of 100 bytes, 104,857,600 bytes leave 104,857,492 for the pixels,
    // and the file comes out exactly as long as asked.
    uint32_t pixels = static_cast<uint32_t>((bytes - head.size() - 8) & ~1ull);
    putHeader(head, 0x7FE00010, pixels);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), head.size());
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (uint64_t left = pixels; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        out.write(chunk.data(), n);
        left -= n;
    }
    // A failed write leaves the stream in a failed state that later writes don't clear, so one
    // test after the loop is enough for the errors met so far.
    return static_cast<bool>(out);
}

// The resident set at this moment, in kB, or -1 when the line isn't found; unlike the peak below,
// it can go down again.
long residentKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The highest resident set since the process started, so the 1 MB buffer used to write the source
// file counts as well.
long peakKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The requester's side needs no progress reports; it just returns SrvNormal.
CONDITION requestCallback(MsgCStoreReq*, MsgCStoreResp*, unsigned long, unsigned long, const char*,
                          DimseServer*, DumpMSG*) {
    return SrvNormal;
}

// A global, since the callback's parameters leave no place for a counter of main's. Only the
// receiving process counts; the child has its own copy after the fork.
int progressCalls = 0;
// Called in two ways: without a response it is a progress report and is counted; with one it sets
// status 0, success, which the sender tests at the end.
CONDITION storeCallback(MsgCStoreReq*, MsgCStoreResp* response, unsigned long, unsigned long,
                        DcmObject**, const char*, DulPresentationContext*, DCM*, DimseServer*) {
    if (response == nullptr)
        ++progressCalls;
    else
        response->status = 0;
    return SrvNormal;
}

// Runs in the child process and returns its exit code: 0 when stored, 9 plus the toolkit's failure
// number when no association was made, 12 when the store itself failed.
int sender(int port, const std::string& file) {
    Toolkit tk;
    DulNetworkKey* network = nullptr;
    DulAssociationParams params{};
    DulAssociationKey* association = nullptr;
    if (int failed =
            tk.requestAssociation(port, "BENCH_SCU", kMR, 30, &network, &params, &association))
        return 9 + failed;
    MsgCStoreReq request{};
    request.type = MSG_K_C_STORE_REQ;
    request.messageID = tk.srv1->SRV_MessageIDOut();
    request.dataSetType = DCM_CMDDATAOTHER;
    dulCopyField(request.classUID, kMR);
    dulCopyField(request.instanceUID, kInstance);
    request.fileName = file.c_str();
    MsgCStoreResp response{};
    CONDITION c = tk.storage->SRV_CStoreRequest(&association, &params, &request, &response,
                                                requestCallback, "bench");
    // The release has to come before the drop: main's second SRV_ReceiveCommand is waiting for it.
    tk.dul->DUL_ReleaseAssociation(&association);
    tk.dul->DUL_DropAssociation(&association);
    tk.dul->DUL_FreeParameterLists(&params);
    tk.dul->DUL_DropNetwork(&network);
    // Both are needed: c tells how the exchange went here, the status what the receiver answered.
    return (c == SrvNormal && response.status == 0) ? 0 : 12;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    // The process ID keeps concurrent runs apart. It is taken before the fork, so parent and child
    // agree on the source path.
    std::string source = dir + "/keldrin-bench-" + std::to_string(::getpid()) + "-source.dcm";
    std::string target = dir + "/keldrin-bench-" + std::to_string(::getpid()) + "-received.dcm";
    uint64_t bytes = megabytes * 1024 * 1024;
    if (!writeDataSet(source, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }

    // Carries the port number to the child, which is forked before the port is known.
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return 1;
    // Forking before any Toolkit exists gives each process its own and keeps the sender's memory
    // out of the receiver's figures.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[1]);
        int port = 0;
        // Blocks until the parent sends the port. If the parent ends first, the read returns 0
        // bytes, since the child has closed its own write end, and the child exits with 9.
        if (::read(pipeEnds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
            ::_exit(9);
        ::_exit(sender(port, source));
    }
    ::close(pipeEnds[0]);

    Toolkit tk;
    DulNetworkKey* network = nullptr;
    // Port 0 asks for any free port; the one chosen comes back through the pointer and is what the
    // child is sent.
    int port = 0;
    if (tk.dul->DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AE_ACCEPTOR, &port, 30, 0, &network) !=
        DulNormal)
        return 1;
    // Taken with the toolkit and network set up but before the child learns the port, so the
    // growth covers the association and the store.
    long before = residentKB();
    if (::write(pipeEnds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
    ::close(pipeEnds[1]);

    DulAssociationParams params{};
    params.maxPDU = 16384;
    dulCopyField(params.acceptorImplementationClassUID, "1.2.826.0.1.3680043.2.1143.7");
    dulCopyField(params.acceptorImplementationVersionName, "VASTRO17APR98");
    DulAssociationKey* association = nullptr;
    if (tk.dul->DUL_ReceiveAssociationRQ(&network, WaitUnbounded, &params, &association) !=
        DulNormal)
        return 1;
    // The requested contexts must be settled before the acknowledgement that follows, which
    // answers the peer with the outcome.
    LIST_ForEach<DulPresentationContext>(
        params.requestedPresentationContexts, [&](DulPresentationContext* ctx) {
            tk.srv1->SRV_AcceptServiceClass(ctx, RoleDefault, &params);
        });
    tk.dul->DUL_AcknowledgeAssociationRQ(&association, &params);

    // Starts after the association is set up, so the throughput covers only the command and the
    // data set.
    auto start = std::chrono::steady_clock::now();
    uint8_t id = 0;
    MsgType type = MSG_K_NONE;
    MsgHeader* request = nullptr;
    CONDITION c =
        tk.service->SRV_ReceiveCommand(&association, &params, 0, 0, &id, nullptr, &type, &request);
    // Looks up the accepted context the command came in on. It stays null when none matches; the
    // store is then skipped, no target is written and the run counts as failed.
    DulPresentationContext* context = nullptr;
    LIST_ForEach<DulPresentationContext>(params.acceptedPresentationContexts,
                                         [&](DulPresentationContext* ctx) {
                                             if (ctx->presentationContextID == id) context = ctx;
                                         });
    MsgCStoreResp response{};
    if (c == SrvNormal && type == MSG_K_C_STORE_REQ && context != nullptr)
        c = tk.storage->SRV_CStoreResponse(&association, context, &request, &response,
                                           target.c_str(), storeCallback, "bench");
    auto end = std::chrono::steady_clock::now();
    // Frees the store request before the same pointer is used for the next command.
    tk.msg->MSG_Free(&request);
    // The next thing expected is the sender's release, which is acknowledged so that the sender
    // can finish.
    if (tk.service->SRV_ReceiveCommand(&association, &params, 0, 0, &id, nullptr, &type,
                                       &request) == SrvPeerRequestedRelease)
        tk.dul->DUL_AcknowledgeRelease(&association);
    tk.dul->DUL_DropAssociation(&association);
    tk.dul->DUL_FreeParameterLists(&params);
    tk.dul->DUL_DropNetwork(&network);

    int status = 0;
    ::waitpid(child, &status, 0);
    long peak = peakKB();
    double seconds = std::chrono::duration<double>(end - start).count();
    // file_size throws for a missing file, hence the test; a store that wrote nothing counts as 0
    // bytes.
    uint64_t received = std::filesystem::exists(target) ? std::filesystem::file_size(target) : 0;
    // Success needs both sides: a normal status here, a child that exited by itself with 0, and a
    // received file as long as the source. The exit code means something only once WIFEXITED
    // holds.
    bool ok = c == SrvNormal && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              received == std::filesystem::file_size(source);
    std::printf("dimse_store_bench: C-STORE of %.1f MB over loopback: %.2f s, %.1f MB/s\n",
                received / 1048576.0, seconds, received / 1048576.0 / seconds);
    std::printf(
        "dimse_store_bench: receiver resident memory %.1f MB before, peak %.1f MB "
        "(growth %.1f MB), %d progress reports, %s\n",
        before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, progressCalls,
        ok ? "stored" : "FAILED");
    std::filesystem::remove(source);
    std::filesystem::remove(target);
    return ok ? 0 : 1;
}
