// An independent peer (a dcmjs-dimse client in Node.js) associates with an acceptor
// built on the upper-layer operations, sends one C-ECHO (that client does not associate
// without a request; the test answers it with a hand-made response command) and releases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dul_support.h"
#include "required_peer.h"

namespace {

// Value of an US element of a group-0000 command in Implicit VR Little Endian, or -1.
int commandUS(const Bytes& command, uint16_t element) {
    size_t at = 0;
    // Each element is an 8-byte header (group, element, 32-bit length, low byte first) followed by
    // its value. The walk needs a whole header to go on, so fewer than 8 trailing bytes end it
    // with -1.
    while (at + 8 <= command.size()) {
        uint16_t group = uint16_t(command[at] | command[at + 1] << 8);
        uint16_t tag = uint16_t(command[at + 2] | command[at + 3] << 8);
        uint32_t length = uint32_t(command[at + 4] | command[at + 5] << 8 | command[at + 6] << 16 |
                                   command[at + 7] << 24);
        // A length that reaches past the buffer ends the search, so the value bytes read below are
        // within the command.
        if (at + 8 + length > command.size()) return -1;
        if (group == 0 && tag == element && length == 2)
            return command[at + 8] | command[at + 9] << 8;
        // Even an element of length 0 moves the walk on by 8 bytes, so the loop ends.
        at += 8 + length;
    }
    return -1;
}

// Writes the group as 0 and does no padding, so the caller must pass a value of even length.
// Element 0x0100 with the value us(0x8030) becomes 00 00 00 01 02 00 00 00 30 80.
void appendElement(Bytes& out, uint16_t element, const Bytes& value) {
    uint32_t n = uint32_t(value.size());
    out.insert(out.end(), {0, 0, uint8_t(element), uint8_t(element >> 8), uint8_t(n),
                           uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    out.insert(out.end(), value.begin(), value.end());
}

Bytes us(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// A C-ECHO-RSP with status 0 for the given message ID.
Bytes echoResponse(uint16_t messageID) {
    // The body is built first because element 0x0000, which leads the command, holds the number of
    // bytes after it. Here the UID element takes 8 + 18 bytes and the four US elements 10 each, so
    // the length is 66 and the whole command 78 bytes.
    Bytes body;
    Bytes uid = text(kVerification);
    uid.push_back(0);  // to an even length
    appendElement(body, 0x0002, uid);
    appendElement(body, 0x0100, us(0x8030));
    appendElement(body, 0x0120, us(messageID));
    appendElement(body, 0x0800, us(0x0101));
    appendElement(body, 0x0900, us(0x0000));
    uint32_t n = uint32_t(body.size());
    Bytes out;
    appendElement(out, 0x0000, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Tries two fixed paths, not PATH, and returns the first that this process may execute. An empty
// string means neither was found.
std::string nodeExecutable() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

TEST(IndependentPeer, DcmjsDimseClientAssociatesAndReleases) {
    const std::string node = nodeExecutable();
    const std::string modules = std::string(KELDRIN_SOURCE_DIR) + "/tests/peers/node_modules";
    KELDRIN_REQUIRE_PEER(!node.empty() && access((modules + "/dcmjs-dimse").c_str(), R_OK) == 0,
                         "node or dcmjs-dimse (tests/peers, npm ci)");
    DulKit kit;
    DulNetworkKey* network = nullptr;
    DulAssociationKey* association = nullptr;
    kit.dul->setAssociationTimeoutOverride(10);
    int port = 0;
    // The network is opened before the fork because the child hands the client the value that port
    // holds after this call.
    ASSERT_EQ(kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE ACCEPTOR", &port, 180, 2, &network),
              DulNormal);

    // mkstemp overwrites the six X characters, so this must be a writable array. It then holds the
    // name used to read and delete the file at the end.
    char output[] = "/tmp/keldrin-dcmjs-XXXXXX";
    int out = mkstemp(output);
    ASSERT_GE(out, 0);
    // The child is forked before the watchdog thread is started, as a fork copies only the calling
    // thread.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both output streams share one descriptor and so one file offset, which keeps the
        // client's messages from overwriting each other.
        dup2(out, 1);
        dup2(out, 2);
        setenv("NODE_PATH", modules.c_str(), 1);
        std::string script = std::string(KELDRIN_SOURCE_DIR) + "/tests/dul/dcmjs_client.js";
        std::string portText = std::to_string(port);
        execl(node.c_str(), node.c_str(), script.c_str(), portText.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers inherited
        // from the test process, and 127 fails the exit status check at the end.
        _exit(127);
    }
    close(out);

    DulAssociationParams params{};
    params.maxPDU = 16384;
    dulCopyField(params.acceptorImplementationClassUID, "1.2.826.0.1.3680043.9.7433.2");
    dulCopyField(params.acceptorImplementationVersionName, "VASTRO17APR98");
    // Should the client never connect, a stop request ends the wait.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        // At most 250 waits of 100 ms, about 25 seconds. finished is set only after the client has
        // exited, so this limit covers the whole exchange and not just the connection.
        for (int i = 0; i < 250 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Also runs after a normal finish, which is why the stop request is withdrawn after the
        // join.
        kit.dul->DUL_RequestStop(true);
    });
    CONDITION received =
        kit.dul->DUL_ReceiveAssociationRQ(&network, WaitUnbounded, &params, &association);
    EXPECT_EQ(received, DulNormal);
    EXPECT_STREQ(params.calledAPTitle, "KELDRIN");
    EXPECT_STREQ(params.callingAPTitle, "DCMJS");
    EXPECT_STREQ(params.applicationContextName, kAppContext);
    // The result is tested first, so association is dereferenced only after a successful receive.
    // In Sta3 the association still awaits the local answer.
    if (received == DulNormal && association->protocolState == DulState::Sta3) {
        // Accept whatever is proposed in Implicit VR Little Endian, refuse the rest.
        params.acceptedPresentationContexts = LIST_New();
        LIST_ForEach<DulPresentationContext>(
            params.requestedPresentationContexts, [&](DulPresentationContext* c) {
                bool implicit = false;
                LIST_ForEach<DulTransferSyntaxItem>(
                    c->proposedTransferSyntaxes, [&](DulTransferSyntaxItem* t) {
                        implicit = implicit || std::string(t->transferSyntax) == kImplicitLE;
                    });
                DulPresentationContext* answer = nullptr;
                // The answer repeats the context ID so that the client can match it to its
                // proposal. A context proposing only Explicit VR Little Endian leaves implicit
                // false and gets result 4.
                kit.dul->DUL_MakePresentationCtx(&answer, RoleDefault, RoleDefault,
                                                 c->presentationContextID, implicit ? 0 : 4,
                                                 c->abstractSyntax, kImplicitLE, nullptr);
                LIST_Append(params.acceptedPresentationContexts, answer);
            });
        EXPECT_EQ(kit.dul->DUL_AcknowledgeAssociationRQ(&association, &params), DulNormal);
        // The echo request: command PDVs up to the last fragment.
        Bytes command;
        uint8_t context = 0;
        bool last = false;
        // last is tested before reading, so no further read is started once the command is
        // complete. A timeout or any other event also ends the loop, and the assertion below then
        // fails.
        while (!last &&
               kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 10) == DulPDataArrived) {
            DulPdv pdv{};
            // One read may deliver several PDVs, so they are all taken before the next read. Their
            // bytes are joined in order of arrival.
            while (kit.dul->DUL_NextPDV(&association, &pdv) == DulNormal) {
                const uint8_t* d = static_cast<const uint8_t*>(pdv.data);
                command.insert(command.end(), d, d + pdv.fragmentLength);
                context = pdv.presentationContextID;
                last = last || (pdv.pdvType == DUL_COMMANDPDV && pdv.lastFragment);
            }
            ConditionClass::clearForTest();
        }
        ASSERT_TRUE(last);
        EXPECT_EQ(commandUS(command, 0x0100), 0x0030);  // C-ECHO-RQ
        // The response carries the request's message ID, by which the client pairs the two.
        Bytes response = echoResponse(uint16_t(commandUS(command, 0x0110)));
        // The PDV points into response and the list points to the PDV, so both must live until the
        // write returns. The whole command goes out as a single last fragment.
        DulPdv answer{uint32_t(response.size()), context, DUL_COMMANDPDV, 1, response.data()};
        DulPdvList list{1, &answer};
        EXPECT_EQ(kit.dul->DUL_WritePDVs(&association, &list), DulNormal);
        EXPECT_EQ(kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 10),
                  DulPeerRequestedRelease);
        EXPECT_EQ(kit.dul->DUL_AcknowledgeRelease(&association), DulNormal);
        EXPECT_EQ(association->protocolState, DulState::Sta1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    finished = true;
    // The join comes before the stop request is withdrawn; otherwise the watchdog could set it
    // again afterwards.
    watchdog.join();
    kit.dul->DUL_RequestStop(false);
    std::ifstream in(output);
    std::stringstream log;
    log << in.rdbuf();
    unlink(output);
    // WEXITSTATUS has a meaning only after a normal exit, so a client killed by a signal fails
    // here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dcmjs-dimse client:\n"
                                                               << log.str();

    if (association != nullptr) kit.dul->DUL_DropAssociation(&association);
    kit.dul->DUL_FreeParameterLists(&params);
    kit.dul->DUL_DropNetwork(&network);
}

}  // namespace
