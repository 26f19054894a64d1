// The listener thread and the server over real loopback connections: the stop, the
// association time-out, the association check and a network that cannot be set up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server_fixture.h"

TEST_F(ServerTest, StopWhileIdleEndsWithinTheAcceptWait) {
    start({}, nullptr, 0, 0);  // the real 5-second accept wait
    EXPECT_EQ(echo(), 0);
    EXPECT_LT(stop(), 6.0);
}

TEST_F(ServerTest, StopDuringAnAssociationWaitsForItAndServesTheLog) {
    OwnerThreadGate gate;
    gate.setOwnerToCurrentThread();
    start({}, &gate);
    // The listener hands over its start-up line before it waits for connections.
    gate.serveUntil([&] { return view_.contains("  Listening "); });
    rawscu::Connection c(port_);
    rawscu::Request r;
    r.contexts = {kEcho};
    // The listener hands its lines to this thread: serve them while the peer works.
    std::thread peer([&] {
        c.send(rawscu::associateRQ(r));
        EXPECT_EQ(c.readPDU(nullptr), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        c.send(rawscu::pData(1, 0x03, rawscu::echoRQ(1)));
        EXPECT_EQ(c.readStatus(), 0);
        c.send(rawscu::releaseRQ());
        c.readPDU(nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate.serve();
    double seconds = stop(&gate);
    peer.join();
    EXPECT_GT(seconds, 1.0);  // waited for the association
    EXPECT_TRUE(view_.contains("Echo Request Received/Acknowledged"));
    EXPECT_TRUE(view_.contains("  Finished Writing Files!!!!"));
}

TEST_F(ServerTest, SilentAssociationIsAbortedAfterItsTimeOut) {
    start({}, nullptr, 1);
    rawscu::Connection c(port_);
    rawscu::Request r;
    r.contexts = {kEcho};
    ASSERT_EQ(associate(r, nullptr, c), 2);
    auto begin = Clock::now();
    EXPECT_EQ(c.readPDU(nullptr, 8000), 7);  // A-ABORT
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 6.0);
    EXPECT_EQ(echo(), 0);
    EXPECT_TRUE(view_.contains("association aborted"));
}

// The receiver's end of a loopback connection of this process: the socket whose peer is
// the client's socket.
// The port of an IPv4 or IPv6 socket address (the receiver's socket is an IPv6 one on a
// dual-stack listener, with the IPv4 peer mapped into it).
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

int receiverSocketOf(int client) {
    sockaddr_storage mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage peer{};
        length = sizeof peer;
        if (fd != client && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            portOf(peer) == portOf(mine))
            return fd;
    }
    return -1;
}

TEST_F(ServerTest, AssociationTimeOutIs180SecondsUnlessShortened) {
    // What an association gets, read from its socket's send time-out (set from the same
    // value as the wait for the peer's next PDU).
    for (int shortened : {0, 2}) {
        SCOPED_TRACE(shortened);
        start({}, nullptr, shortened);
        rawscu::Connection c(port_);
        rawscu::Request r;
        r.contexts = {kEcho};
        ASSERT_EQ(associate(r, nullptr, c), 2);
        const int receiver = receiverSocketOf(c.socket());
        ASSERT_GE(receiver, 0);
        timeval timeout{};
        socklen_t length = sizeof timeout;
        ASSERT_EQ(::getsockopt(receiver, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length), 0);
        EXPECT_EQ(timeout.tv_sec, shortened == 0 ? 180 : shortened);
        c.send(rawscu::releaseRQ());
        c.readPDU(nullptr);
        c.close();
        stop();
    }
}

TEST_F(ServerTest, ListenerDefaults) {
    // What the listener hands the server when the settings leave them out, and as set.
    struct Case {
        std::vector<std::string> settings;
        int port;
        bool debug;
    } cases[] = {
        {{}, 104, true},
        {{"ListeningPort=11112", "Debug=FALSE"}, 11112, false},
        {{"Debug=false"}, 104, true},  // only exactly FALSE turns it off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        SettingsList settings;
        std::vector<std::string> lines = {"BaseDir=" + dir_.string(), "ImagesDir=img",
                                          "IncomingDir=in"};
        lines.insert(lines.end(), c.settings.begin(), c.settings.end());
        settings.setLines(lines);
        SynchLog log(view_);
        DicomSCPListeningThread listener(nullptr, settings, true,
                                         ServerLinks{&log, nullptr});  // never resumed
        EXPECT_EQ(listener.port(), c.port);
        EXPECT_EQ(listener.Server()->debug(), c.debug);
    }
}

TEST_F(ServerTest, AssociationCheck) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::string called;
        std::string context;
        std::string implementation;
        uint8_t pdu;  // 2 accepted, 3 rejected
        uint8_t reason;
    } cases[] = {
        {"own title", {}, "KELDRIN", "1.2.840.10008.3.1.1.1", "1.2.3", 2, 0},
        {"own title, spaces aside", {}, " KELDRIN", "1.2.840.10008.3.1.1.1", "1.2.3", 2, 0},
        {"other title", {}, "OTHER", "1.2.840.10008.3.1.1.1", "1.2.3", 3, 7},
        {"title case matters", {}, "keldrin", "1.2.840.10008.3.1.1.1", "1.2.3", 3, 7},
        {"check off",
         {"CheckCalledAETitle=FALSE"},
         "OTHER",
         "1.2.840.10008.3.1.1.1",
         "1.2.3",
         2,
         0},
        {"check on unless FALSE",
         {"CheckCalledAETitle=false"},
         "OTHER",
         "1.2.840.10008.3.1.1.1",
         "1.2.3",
         3,
         7},
        {"no own title", {"AEtitle="}, "ANYONE", "1.2.840.10008.3.1.1.1", "1.2.3", 2, 0},
        {"wrong application context", {}, "KELDRIN", "1.2.3.4", "1.2.3", 3, 2},
        {"no implementation class UID", {}, "KELDRIN", "1.2.840.10008.3.1.1.1", "", 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        rawscu::Connection connection(port_);
        rawscu::Request r;
        r.called = c.called;
        r.applicationContext = c.context;
        r.implementationUID = c.implementation;
        r.contexts = {kEcho};
        rawscu::Bytes body;
        uint8_t type = associate(r, &body, connection);
        EXPECT_EQ(type, c.pdu);
        if (type == 3) {
            ASSERT_EQ(body.size(), 4u);
            EXPECT_EQ(body[1], 1);  // rejected permanent
            EXPECT_EQ(body[2], 1);  // by the service user
            EXPECT_EQ(body[3], c.reason);
        } else {
            connection.send(rawscu::releaseRQ());
            connection.readPDU(nullptr);
        }
        connection.close();
        EXPECT_EQ(echo(), 0) << "serving afterwards";
        stop();
    }
}

TEST_F(ServerTest, NetworkThatCannotBeSetUpEndsWithStatus1) {
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    settings_.setLines(
        {"ListeningPort=" + std::to_string(port), "Debug=FALSE", "BaseDir=" + dir_.string()});
    log_ = std::make_unique<SynchLog>(view_);
    SimpleStorage server(nullptr, dir_.string(), "img", "in", port, settings_, false, 0,
                         ServerLinks{log_.get(), nullptr});
    int status = -1;
    std::string reason;
    server.setExitHandler([&](int s, const std::string& why) {
        status = s;
        reason = why;
    });
    server.ProcessThread();
    ::close(blocker);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(server.IsFinished());
    EXPECT_TRUE(view_.contains("Unable to listen on port " + std::to_string(port)));
    // The system's reason, for the window's message box.
    EXPECT_EQ(reason,
              "Unable to listen on port " + std::to_string(port) + " (Address already in use)");
}
