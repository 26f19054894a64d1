// The verification and storage responders over loopback associations: C-ECHO, C-STORE of
// small and large data sets with their progress reports, files that cannot be created or
// written, a command PDV inside a data set, and the project's own C-STORE requester.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dcmtransfer.h"
#include "dimse_helpers.h"

using namespace dimsetest;
namespace fs = std::filesystem;

namespace {

// SOP class of Computed Radiography images. The large case below uses it because the distance
// between progress reports differs from class to class.
const char* kCR = "1.2.840.10008.5.1.4.1.1.1";

// DICOM requires odd context IDs, and every class gets a context of its own. Implicit VR Little
// Endian is the sole syntax offered, so a received file can be compared byte for byte with what
// makeDataSet built. The time-out test writes ID 5 for MR as a literal, so a renumbering here must
// be carried over there.
const std::vector<ProposedContext> kContexts = {
    {1, kVerification, {kImplicit}},
    {3, kCT, {kImplicit}},
    {5, kMR, {kImplicit}},
    {7, kCR, {kImplicit}},
};

// Copies the half-open range [from, to): slice(v, 0, 16000) gives the first 16000 bytes. Nothing
// is checked, so the caller must keep from <= to <= v.size().
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

// Finds the ID under which the class was proposed, so that a test sends on a matching context. A
// class not in kContexts gives 0, which is no valid context ID.
uint8_t contextFor(const char* classUID) {
    for (const ProposedContext& c : kContexts)
        if (c.abstractSyntax == classUID) return c.id;
    return 0;
}

// Parses a response command received by the raw peer.
MsgHeader* parseCommand(Toolkit& tk, const std::vector<uint8_t>& bytes) {
    DcmObject* object = nullptr;
    // DICOM encodes command sets in Implicit VR Little Endian whatever the context's transfer
    // syntax is, so the form can be fixed here.
    if (tk.dcm->DCM_ImportStream(bytes.data(), bytes.size(), DcmOptions::ImplicitLittleEndian,
                                 &object) != DCM_NORMAL)
        return nullptr;
    MsgHeader* m = nullptr;
    // A header left behind by a failed parse is released here. After a successful parse it belongs
    // to the caller, who has to end it with MSG_Free.
    if (tk.msg->MSG_ParseCommand(&object, &m) != MsgNormal) tk.msg->MSG_Free(&m);
    // Closed on both outcomes. The callers read the header after this point, so it must not depend
    // on the object.
    tk.dcm->DCM_CloseObject(&object);
    return m;
}

// Reads the whole file unaltered. A file that cannot be opened gives an empty vector, so a
// comparison with expected bytes fails instead of throwing.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Passed through the responder's user pointer: the test sets the answer beforehand and reads the
// call count afterwards.
struct EchoUser {
    int calls = 0;
    CONDITION answer = SrvNormal;
};

// Fills in a complete, successful response even when it is going to refuse. If no response reaches
// the peer, the returned condition alone is the cause, not an unfinished message.
CONDITION echoCallback(MsgCEchoReq* request, MsgCEchoResp* response, void* user,
                       DulPresentationContext*, DimseServer*) {
    auto* u = static_cast<EchoUser*>(user);
    ++u->calls;
    response->messageIDRespondedTo = request->messageID;
    response->dataSetType = DCM_CMDDATANULL;
    response->status = 0;
    return u->answer;
}

// Runs the same exchange twice, with a callback that accepts and one that refuses. In both rounds
// the callback must run exactly once and the request must be released; only the accepting round
// may put a response on the wire.
TEST(Echo, AnsweredOrRefusedByTheCallback) {
    Toolkit tk;
    for (CONDITION answer : {SrvNormal, SrvCallbackAborted}) {
        // The condition stack outlives a round, so texts left from the previous one would
        // otherwise be found by the check on texts.back().
        ConditionClass::clearForTest();
        EchoUser user;
        user.answer = answer;
        std::vector<uint8_t> response;
        bool gotResponse = false;
        CONDITION result = 0;
        std::vector<std::string> texts;
        runWithPeer(
            tk, kContexts,
            [&](RawPeer& p) {
                // The fields are context ID, PDV type (0 command, 1 data set), last-fragment flag
                // and bytes.
                if (!p.sendPData({{1, 0, true, echoCommand()}})) return false;
                // A missing response is not a failure of the peer script: the refusing round
                // expects false here, and the verdict is left to the checks below.
                gotResponse = p.readMessage(0, &response);
                return waitForClose(p);
            },
            [&](Acceptor& a) {
                uint8_t id = 0;
                MsgHeader* request = receiveRequest(tk, a, &id);
                // A fatal assertion inside this lambda leaves only the lambda. The test body goes
                // on, and the initial values of result and gotResponse then make its checks fail.
                ASSERT_NE(request, nullptr);
                MsgCEchoResp echo{};
                echo.type = MSG_K_C_ECHO_RESP;
                echo.dataSetType = DCM_CMDDATANULL;
                result = tk.verify->SRV_CEchoResponse(&a.association, a.context(id), &request,
                                                      &echo, echoCallback, &user);
                // Copied directly after the call, so that conditions pushed while the association
                // is taken down cannot become the last text.
                texts = stackTexts();
                EXPECT_EQ(request, nullptr);  // released once the callback ran
            });
        EXPECT_EQ(user.calls, 1);
        if (answer == SrvNormal) {
            EXPECT_EQ(result, SrvNormal);
            ASSERT_TRUE(gotResponse);
            MsgHeader* m = parseCommand(tk, response);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(m->type, MSG_K_C_ECHO_RESP);
            auto* r = msgAs<MsgCEchoResp>(m);
            // 5 is the message ID in the command built by echoCommand; the callback copied it from
            // the request.
            EXPECT_EQ(r->messageIDRespondedTo, 5);
            EXPECT_EQ(r->status, 0);
            EXPECT_EQ(r->dataSetType, DCM_CMDDATANULL);
            // Compared as a whole value, so an optional field flagged by mistake fails the test
            // too.
            EXPECT_EQ(r->conditionalFields, 0x1u);
            EXPECT_STREQ(r->classUID, kVerification);
            tk.msg->MSG_Free(&m);
        } else {
            EXPECT_EQ(result, SrvCallbackAborted);
            EXPECT_FALSE(gotResponse);
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.back(),
                      "SRV User callback function aborted service in SRV_CEchoRequest");
        }
    }
}

// Collects what storeCallback sees. Progress calls and the final call are kept apart, because a
// failed reception may report progress and still must never reach the final call.
struct StoreUser {
    std::vector<unsigned long> progress;  // bytes received at each progress call
    int finalCalls = 0;
    bool objectHadInstance = false;
};

// The responder uses one callback for two purposes. A null response marks a progress report, where
// only the byte count is of interest; a non-null response marks the final call, where the stored
// object can be examined and the status has to be set.
CONDITION storeCallback(MsgCStoreReq*, MsgCStoreResp* response, unsigned long received,
                        unsigned long, DcmObject** object, const char* userText,
                        DulPresentationContext*, DCM* dcm, DimseServer*) {
    // The user argument is typed as text, but the responder hands the pointer on unchanged, so the
    // tests send a StoreUser through it and cast it back here.
    auto* u = reinterpret_cast<StoreUser*>(const_cast<char*>(userText));
    if (response == nullptr) {
        u->progress.push_back(received);
        return SrvNormal;
    }
    ++u->finalCalls;
    uint32_t size = 0;
    // Asking for the SOP Instance UID (0008,0018) proves that the object handed over was really
    // parsed from the received data set.
    u->objectHadInstance = dcm->DCM_GetElementSize(object, 0x00080018, &size) == DCM_NORMAL;
    response->status = 0;
    return SrvNormal;
}

// FullDevice: the file may not grow beyond 64 KiB (a file-size limit stands in for a
// full disk); Link: a link to a file outside is planted at the name.
enum class Target { File, MissingDirectory, EmptyName, FullDevice, Link };

// One reception: what the peer sends, where the file is to go, and what must come of it. The
// fields from result onwards are expectations.
struct StoreCase {
    const char* name;
    const char* classUID;
    size_t size;
    Target target;
    bool commandInside;
    bool unreadable;  // an element longer than the data set
    CONDITION result;
    // False where the responder must give up without answering; status and errorComment are then
    // not looked at.
    bool responded;
    uint16_t status;
    bool errorComment;
    // Bytes received at each expected report, in order. The last fragment brings no report of its
    // own, as the final call follows it.
    std::vector<unsigned long> progress;
    int finalCalls;
};

// Takes each case through a new association in a shared directory. The cases must leave no file
// behind, since most of them use the same file name and the responder would otherwise meet an
// existing file.
TEST(Store, ReceivesIntoFilesAndAnswers) {
    Toolkit tk;
    std::string dir = tempDirectory();
    // Payload of one PDV: with the 4-byte item length, the context ID and the control byte in
    // front, it makes a PDU body of 16384 bytes.
    const size_t f = 16378;
    // The distance between reports depends on the class. A CT set of 200000 bytes takes 13
    // fragments and reports after the 4th, 7th and 10th (65512, 114646 and 163780 bytes). The CR
    // set first reports at 851656 bytes, while MR already reports at 16000. The full-disk case
    // expects the same three CT reports, so the responder has to read the data set to its end
    // after writing has failed, and only then answer.
    const StoreCase cases[] = {
        {"small MR", kMR, 5000, Target::File, false, false, SrvNormal, true, 0, false, {}, 1},
        {"CT, three progress reports",
         kCT,
         200000,
         Target::File,
         false,
         false,
         SrvNormal,
         true,
         0,
         false,
         {4 * f, 7 * f, 10 * f},
         1},
        {"large CR",
         kCR,
         2000000,
         Target::File,
         false,
         false,
         SrvNormal,
         true,
         0,
         false,
         {52 * f, 103 * f},
         1},
        {"directory missing",
         kMR,
         5000,
         Target::MissingDirectory,
         false,
         false,
         SrvFileNotCreated,
         true,
         0xA700,
         true,
         {},
         0},
        {"empty file name",
         kMR,
         5000,
         Target::EmptyName,
         false,
         false,
         SrvFileNotCreated,
         true,
         0xA700,
         true,
         {},
         0},
        {"disk full",
         kCT,
         200000,
         Target::FullDevice,
         false,
         false,
         SrvFileNotCreated,
         true,
         0xA700,
         true,
         {4 * f, 7 * f, 10 * f},
         0},
        {"link planted at the name",
         kMR,
         5000,
         Target::Link,
         false,
         false,
         SrvNormal,
         true,
         0,
         false,
         {},
         1},
        {"unreadable data set",
         kMR,
         5000,
         Target::File,
         false,
         true,
         SrvFileNotCreated,
         true,
         0xC000,
         true,
         {},
         0},
        {"command PDV inside the data set",
         kMR,
         100000,
         Target::File,
         true,
         false,
         SrvUnexpectedPDVType,
         false,
         0,
         false,
         {16000},
         0},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        // The grid row is checked cell by cell below; text from an earlier case would hide a cell
        // that was not written.
        tk.sink.cells.clear();
        std::vector<uint8_t> bytes = makeDataSet(c.size, c.classUID, "1.2.3.4.5.6");
        if (c.unreadable) {
            // The kept 200 bytes and the 4-byte tag put the new element's length at offset 204.
            // Overwriting its two low bytes turns 100 into 65535.
            bytes.resize(200);
            putElement(bytes, 0x7FE10010, std::vector<uint8_t>(100));
            bytes[204] = 0xFF;  // the last element claims far more bytes than follow
            bytes[205] = 0xFF;
        }
        uint8_t ctx = contextFor(c.classUID);
        // Message ID 21 has to come back in the response.
        std::vector<uint8_t> command = storeCommand(tk, c.classUID, "1.2.3.4.5.6", 21);

        std::string path;
        switch (c.target) {
            case Target::File:
                path = dir + "/received.dcm";
                break;
            case Target::MissingDirectory:
                path = dir + "/missing/received.dcm";
                break;
            case Target::EmptyName:
                path = "";
                break;
            case Target::FullDevice:
                path = dir + "/full.dcm";
                break;
            case Target::Link:
                path = dir + "/linked.dcm";
                // The link points to an existing file with known content, so writing through the
                // link would show up as a changed "keep".
                std::ofstream(dir + "/outside.dat") << "keep";
                fs::create_symlink(dir + "/outside.dat", path);
                break;
        }
        struct rlimit unlimited {};
        // Saved before any change, because the limit belongs to the whole process and has to be
        // put back after the case.
        getrlimit(RLIMIT_FSIZE, &unlimited);
        if (c.target == Target::FullDevice) {
            // Without this, the write that crosses the limit would end the process by signal. With
            // it ignored, the write fails with EFBIG, whose text appears in the expected error
            // comment.
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = unlimited;
            // Only the soft limit is lowered; an unprivileged process may raise that again up to
            // its hard limit. Four fragments (65512 bytes) still fit under 65536, the fifth does
            // not.
            small.rlim_cur = 65536;
            setrlimit(RLIMIT_FSIZE, &small);
        }

        StoreUser user;
        std::vector<uint8_t> response;
        bool gotResponse = false;
        CONDITION result = 0;
        bool requestHeld = false;
        runWithPeer(
            tk, kContexts,
            [&](RawPeer& p) {
                if (!p.sendPData({{ctx, 0, true, command}})) return false;
                if (c.commandInside) {
                    // The first fragment is not marked as last, so the receiver is still inside
                    // the data set when a command PDV arrives on the same context.
                    if (!p.sendPData({{ctx, 1, false, slice(bytes, 0, 16000)}}) ||
                        !p.sendPData({{ctx, 0, true, echoCommand()}}))
                        return false;
                } else if (!p.sendMessage(ctx, 1, bytes, f)) {
                    return false;
                }
                gotResponse = p.readMessage(0, &response);
                return waitForClose(p);
            },
            [&](Acceptor& a) {
                uint8_t id = 0;
                MsgHeader* request = receiveRequest(tk, a, &id);
                ASSERT_NE(request, nullptr);
                ASSERT_EQ(request->type, MSG_K_C_STORE_REQ);
                MsgCStoreResp resp{};
                result = tk.storage->SRV_CStoreResponse(&a.association, a.context(id), &request,
                                                        &resp, path.c_str(), storeCallback,
                                                        reinterpret_cast<const char*>(&user));
                // Noted before the release below, since who owns the request after the call is
                // part of what is tested.
                requestHeld = request != nullptr;
                tk.msg->MSG_Free(&request);
            });
        // Restored before the checks: a fatal assertion further down returns from the test and
        // would leave the limit in force for later tests.
        setrlimit(RLIMIT_FSIZE, &unlimited);
        EXPECT_EQ(result, c.result);
        // The request stays with the caller only if the file could not be created at the start.
        // Once reception into a file has begun, the responder releases it, whether the store
        // succeeds or not.
        EXPECT_EQ(requestHeld,
                  c.target == Target::MissingDirectory || c.target == Target::EmptyName);
        EXPECT_EQ(user.progress, c.progress);
        EXPECT_EQ(user.finalCalls, c.finalCalls);
        EXPECT_EQ(gotResponse, c.responded);
        // An expected response that never came has been reported one line up; without the second
        // condition empty bytes would be parsed.
        if (c.responded && gotResponse) {
            MsgHeader* m = parseCommand(tk, response);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(m->type, MSG_K_C_STORE_RESP);
            auto* r = msgAs<MsgCStoreResp>(m);
            EXPECT_EQ(r->messageIDRespondedTo, 21);
            EXPECT_EQ(r->status, c.status);
            EXPECT_STREQ(r->classUID, c.classUID);
            EXPECT_STREQ(r->instanceUID, "1.2.3.4.5.6");
            // This bit must be set exactly when an error comment is sent.
            EXPECT_EQ((r->conditionalFields & 0x4) != 0, c.errorComment);
            if (c.errorComment) {
                // Each kind of failure has its own text: unreadable content, a failed write with
                // the system's reason, and a file that could not be created.
                EXPECT_STREQ(r->errorComment, c.unreadable ? "Received data set could not be read"
                                              : c.target == Target::FullDevice
                                                  ? "Unable to write local file: File too large"
                                                  : "Storage Service unable to create local file");
            }
            tk.msg->MSG_Free(&m);
        }
        if (c.result == SrvNormal) {
            EXPECT_TRUE(user.objectHadInstance);
            // No head was passed to the responder, so the file has to be the data set as sent,
            // with nothing in front.
            EXPECT_EQ(readFile(path), bytes);
            // Exactly mode 0644; a file created with private permissions has to be opened up
            // before the store counts as done.
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
            // symlink_status does not follow links, so in the link case this shows that a new file
            // took the link's place.
            EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
            EXPECT_EQ(tk.sink.cells[1], "1");
            // The time of reception varies, so only the length of its fixed format is compared: 22
            // characters.
            EXPECT_EQ(tk.sink.cells[3].size(), std::string("07/04/2002 03:05:09 PM").size());
            for (int column = 4; column <= 10; ++column) EXPECT_EQ(tk.sink.cells[column], " ");
            fs::remove(path);
        }
        // The reason is kept for the caller's log line; no file existed, so no line says so.
        EXPECT_EQ(tk.storage->failureReason().empty(), c.result == SrvNormal);
        EXPECT_FALSE(tk.logHas("This file already exists.  "));
        if (c.target == Target::Link) {
            std::ifstream outside(dir + "/outside.dat");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "keep");
        }
        // Nothing incomplete is ever left to be taken for a stored file.
        if (c.result != SrvNormal && !path.empty()) {
            // Looking at the name itself also catches a dangling link, which a check that follows
            // links would report as absent. The empty name is left out, as there is nothing to
            // look for.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        }
    }
    fs::remove_all(dir);
}

// A receiver given to the responder is the server its callback is handed and the one whose
// grid row shows the reception; the server the toolkit was built with sees none of it.
TEST(Store, ReceiverGivenTakesTheCallbackAndTheRow) {
    Toolkit tk;
    std::string dir = tempDirectory();
    const std::string path = dir + "/received.dcm";
    RecordingSink ownRow;
    TestServer receiver;
    receiver.grid = &ownRow;
    struct Seen {
        DimseServer* server = nullptr;
        int calls = 0;
    } seen;
    // The lambda captures nothing and reaches its state through userText, as storeCallback does.
    // The server is noted at every call, so the last call decides the value checked.
    SrvStoreCallback callback = [](MsgCStoreReq*, MsgCStoreResp* response, unsigned long,
                                   unsigned long, DcmObject**, const char* userText,
                                   DulPresentationContext*, DCM*, DimseServer* server) {
        auto* s = reinterpret_cast<Seen*>(const_cast<char*>(userText));
        s->server = server;
        ++s->calls;
        if (response != nullptr) response->status = 0;
        return SrvNormal;
    };
    // Large enough for CT progress reports, so the callback runs before the final call as well.
    const std::vector<uint8_t> bytes = makeDataSet(200000, kCT, "1.2.3.4.5.7");
    const std::vector<uint8_t> command = storeCommand(tk, kCT, "1.2.3.4.5.7", 22);
    CONDITION result = 0;
    runWithPeer(
        tk, kContexts,
        [&](RawPeer& p) {
            std::vector<uint8_t> response;
            if (!p.sendPData({{contextFor(kCT), 0, true, command}}) ||
                !p.sendMessage(contextFor(kCT), 1, bytes, 16378))
                return false;
            p.readMessage(0, &response);
            return waitForClose(p);
        },
        [&](Acceptor& a) {
            uint8_t id = 0;
            MsgHeader* request = receiveRequest(tk, a, &id);
            ASSERT_NE(request, nullptr);
            MsgCStoreResp resp{};
            // No head is given here (null and 0); the last argument names the receiver that
            // replaces the toolkit's own server.
            result = tk.storage->SRV_CStoreResponse(
                &a.association, a.context(id), &request, &resp, path.c_str(), callback,
                reinterpret_cast<const char*>(&seen), nullptr, 0, &receiver);
            tk.msg->MSG_Free(&request);
        });
    EXPECT_EQ(result, SrvNormal);
    EXPECT_GT(seen.calls, 1);  // progress and the final call
    EXPECT_EQ(seen.server, &receiver);
    EXPECT_EQ(ownRow.cells[1], "1");
    EXPECT_EQ(tk.sink.writes, 0);
    fs::remove_all(dir);
}

// The peer sends 16000 of 50000 bytes and then keeps the connection open in silence. The responder
// has to end the wait by itself and remove what it has written.
TEST(Store, SenderStoppingInsideTheDataSetTimesOut) {
    Toolkit tk;
    // Shortens the wait to one second; the bounds on the measured time below rest on this value.
    tk.dul->setAssociationTimeoutOverride(1);
    std::string dir = tempDirectory();
    std::string path = dir + "/received.dcm";
    std::vector<uint8_t> bytes = makeDataSet(50000, kMR, "1.2.3");
    std::vector<uint8_t> command = storeCommand(tk, kMR, "1.2.3", 1);
    CONDITION result = 0;
    double seconds = 0;
    StoreUser user;
    runWithPeer(
        tk, kContexts,
        [&](RawPeer& p) {
            return p.sendPData({{5, 0, true, command}}) &&
                   p.sendPData({{5, 1, false, slice(bytes, 0, 16000)}}) && waitForClose(p);
        },
        [&](Acceptor& a) {
            uint8_t id = 0;
            MsgHeader* request = receiveRequest(tk, a, &id);
            ASSERT_NE(request, nullptr);
            MsgCStoreResp resp{};
            auto begin = std::chrono::steady_clock::now();
            result = tk.storage->SRV_CStoreResponse(&a.association, a.context(id), &request, &resp,
                                                    path.c_str(), storeCallback,
                                                    reinterpret_cast<const char*>(&user));
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            tk.msg->MSG_Free(&request);
        });
    // Only the severity is fixed, not which error condition reports the time-out.
    EXPECT_EQ(CONDITION_Severity(result), SEV_ERROR);
    // The receiver's own time-out (1 s) ended the reception, not the peer giving up.
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 4.0);
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

// Counted in the child process alone. The parent never runs this callback, so each fork starts
// with a copy that is still 0.
int g_requestCallbacks = 0;
CONDITION requestCallback(MsgCStoreReq*, MsgCStoreResp* response, unsigned long sent,
                          unsigned long total, const char*, DimseServer*, DumpMSG*) {
    ++g_requestCallbacks;
    // The final call is the one with a response, and by then everything must have been sent. A
    // shortfall is returned as an error, which ends the child with code 13.
    if (response != nullptr && sent != total) return SrvRequestFailed;
    return SrvNormal;
}

// The child process: requests an association and sends the file with C-STORE.
int requesterProcess(int portPipe, const std::string& file) {
    int port = 0;
    // Blocks until the parent has a listening port to tell. If the parent closes the pipe without
    // writing, the read comes up short and the child ends instead of hanging.
    if (::read(portPipe, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 9;
    Toolkit tk;
    DulNetworkKey* network = nullptr;
    DulAssociationParams params{};
    DulAssociationKey* association = nullptr;
    // The number returned for a failed step is added to 9, so the exit code tells where the
    // association broke down.
    if (int failed =
            tk.requestAssociation(port, "KELDRIN_SCU", kMR, 20, &network, &params, &association))
        return 9 + failed;

    MsgCStoreReq request{};
    request.type = MSG_K_C_STORE_REQ;
    request.messageID = tk.srv1->SRV_MessageIDOut();
    // Announces that a data set follows the command.
    request.dataSetType = DCM_CMDDATAOTHER;
    request.priority = DCM_PRIORITYMEDIUM;
    dulCopyField(request.classUID, kMR);
    dulCopyField(request.instanceUID, "1.2.3.99");
    // Only the pointer is stored, so the string must live until the request has been sent.
    request.fileName = file.c_str();
    MsgCStoreResp response{};
    CONDITION c = tk.storage->SRV_CStoreRequest(&association, &params, &request, &response,
                                                requestCallback, "text");
    int code = 0;
    if (c != SrvNormal)
        code = 13;
    else if (response.status != 0 || response.messageIDRespondedTo != request.messageID)
        code = 14;
    else if (g_requestCallbacks != 2)
        code = 15;
    // The release is sent even after a failed store, because the parent waits for it in
    // SRV_ReceiveCommand. The association is dropped before the network it runs on.
    tk.dul->DUL_ReleaseAssociation(&association);
    tk.dul->DUL_DropAssociation(&association);
    tk.dul->DUL_FreeParameterLists(&params);
    tk.dul->DUL_DropNetwork(&network);
    return code;
}

// A stored file goes out as its bare data set (a Part-10 file without its meta group), and
// the responder writes the head it is given in front of the data set as received.
TEST(Store, OwnRequesterToOwnResponder) {
    for (bool part10 : {false, true}) {
        SCOPED_TRACE(part10 ? "Part-10 source, head written" : "bare source and file");
        std::string dir = tempDirectory();
        std::vector<uint8_t> bytes = makeDataSet(100000, kMR, "1.2.3.99");
        // The source's meta group and the head to be written differ in the sender alone. If the
        // source's group were sent along or copied, the comparison at the end would show it.
        auto metaFrom = [](const char* sender) {
            DcmFileMeta meta{kMR, "1.2.3.99", kImplicit, "1.2.3", "TEST", sender};
            return dcmFileMetaBytes(meta);
        };
        std::string source = dir + "/source.dcm";
        {
            std::ofstream out(source, std::ios::binary);
            if (part10) {
                std::vector<unsigned char> head = metaFrom("SENDER");
                out.write(reinterpret_cast<const char*>(head.data()), head.size());
            }
            out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        const std::vector<unsigned char> head =
            part10 ? metaFrom("KELDRIN_SCU") : std::vector<unsigned char>();
        // Carries the port to the child, which is forked before the acceptor exists and so cannot
        // know it.
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        // Forked before the toolkit and the acceptor are built, so the child inherits neither of
        // them nor a listening socket.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it neither goes on with the test nor runs the
        // parent's exit handlers.
        if (child == 0) {
            ::close(pipeEnds[1]);
            ::_exit(requesterProcess(pipeEnds[0], source));
        }
        ::close(pipeEnds[0]);

        Toolkit tk;
        std::string target = dir + "/received.dcm";
        StoreUser user;
        CONDITION stored = 0, after = 0;
        {
            Acceptor acceptor(tk);
            int port = acceptor.port();
            ASSERT_EQ(::write(pipeEnds[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
            ::close(pipeEnds[1]);
            ASSERT_TRUE(acceptor.accept());
            uint8_t id = 0;
            MsgType type = MSG_K_NONE;
            MsgHeader* request = receiveRequest(tk, acceptor, &id);
            ASSERT_NE(request, nullptr);
            ASSERT_EQ(request->type, MSG_K_C_STORE_REQ);
            MsgCStoreResp resp{};
            stored = tk.storage->SRV_CStoreResponse(
                &acceptor.association, acceptor.context(id), &request, &resp, target.c_str(),
                storeCallback, reinterpret_cast<const char*>(&user),
                head.empty() ? nullptr : head.data(), head.size());
            // The store must leave the association in step: the next thing received has to be the
            // child's release, not a remainder of the data set.
            after = tk.service->SRV_ReceiveCommand(&acceptor.association, &acceptor.params, 0, 0,
                                                   &id, nullptr, &type, &request);
            if (after == SrvPeerRequestedRelease)
                tk.dul->DUL_AcknowledgeRelease(&acceptor.association);
        }
        int status = 0;
        // The acceptor has gone out of scope by now, so its connection is closed and cannot keep
        // the child waiting.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Other codes name the step: 9 to 12 for pipe and association, 13 a failed request, 14 a
        // wrong response, 15 a wrong number of callbacks.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(stored, SrvNormal);
        EXPECT_EQ(after, SrvPeerRequestedRelease);
        EXPECT_EQ(user.finalCalls, 1);
        EXPECT_TRUE(user.objectHadInstance);  // the file was read back in its form
        // In the bare round the head is empty and the file equals the data set alone.
        std::vector<uint8_t> expected(head.begin(), head.end());
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(readFile(target), expected);
        fs::remove_all(dir);
    }
}

}  // namespace
