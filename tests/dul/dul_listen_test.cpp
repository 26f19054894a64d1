// Where the acceptor listens: dual-stack by default, one address with ListeningAddress,
// and how an accepted peer's address is written.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "dul_support.h"

namespace {
// Set by a test to play a system without IPv6: socket(AF_INET6, ...) then fails as it
// does there.
std::atomic<bool> g_withoutIPv6{false};
}  // namespace

// Every socket() of this test program comes here (the upper layer is linked in
// statically); without the flag it is the system's own.
extern "C" int socket(int domain, int type, int protocol) noexcept {
    using Call = int (*)(int, int, int);
    static const Call system = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "socket"));
    if (domain == AF_INET6 && g_withoutIPv6.load()) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return system(domain, type, protocol);
}

namespace {

// Connects from an optional local address to host:port; true when the connection is made.
bool connects(const std::string& host, int port, const std::string& from = std::string()) {
    sockaddr_storage to{};
    socklen_t length = 0;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    std::memcpy(&to, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
    int s = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(s);
            return false;
        }
    }
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&to), length) == 0;
    ::close(s);
    return ok;
}

// Whether this machine has the IPv6 loopback address (containers may lack it).
bool haveIPv6Loopback() {
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class ListenTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (association != nullptr) kit.dul->DUL_DropAssociation(&association);
        if (network != nullptr) kit.dul->DUL_DropNetwork(&network);
    }
    CONDITION open(const std::string& address, int wantedPort = 0) {
        ConditionClass::clearForTest();
        kit.settings.setLines({});
        if (!address.empty()) kit.settings.setLines({"ListeningAddress=" + address});
        port = wantedPort;
        return kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE ACCEPTOR", &port, 2, 2, &network);
    }
    DulKit kit;
    DulNetworkKey* network = nullptr;
    DulAssociationKey* association = nullptr;
    int port = 0;
};

}  // namespace

TEST_F(ListenTest, DefaultTakesIPv4AndIPv6OnOneSocket) {
    ASSERT_EQ(open(""), DulNormal);
    if (network->listenFamilies == DUL_LISTEN_IPV4) GTEST_SKIP() << "no IPv6 on this machine";
    EXPECT_STREQ(network->listenAddress, "[::]");
    EXPECT_TRUE(connects("127.0.0.1", port));
    if (haveIPv6Loopback()) {
        EXPECT_TRUE(connects("::1", port));
    }
}

TEST_F(ListenTest, WithoutIPv6TheDefaultFallsBackToIPv4) {
    g_withoutIPv6 = true;
    const CONDITION opened = open("");
    g_withoutIPv6 = false;
    ASSERT_EQ(opened, DulNormal);
    EXPECT_STREQ(network->listenAddress, "0.0.0.0");
    EXPECT_EQ(network->listenFamilies, DUL_LISTEN_IPV4);
    EXPECT_TRUE(connects("127.0.0.1", port));
    // An IPv6 address asked for explicitly does not fall back.
    kit.dul->DUL_DropNetwork(&network);
    g_withoutIPv6 = true;
    EXPECT_EQ(open("::1"), DulTcpInitError);
    g_withoutIPv6 = false;
}

TEST_F(ListenTest, OneAddressRefusesTheOthers) {
    struct Case {
        const char* setting;
        const char* shown;
        int families;
        const char* accepted;
        std::vector<const char*> refused;
        bool needsIPv6;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", DUL_LISTEN_IPV4, "127.0.0.1", {"::1", "127.0.0.2"}, false},
        {"0.0.0.0", "0.0.0.0", DUL_LISTEN_IPV4, "127.0.0.1", {"::1"}, false},
        {"::1", "[::1]", DUL_LISTEN_IPV6, "::1", {"127.0.0.1"}, true},
        {"[::1]", "[::1]", DUL_LISTEN_IPV6, "::1", {"127.0.0.1"}, true},
        {"::", "[::]", DUL_LISTEN_IPV6, "::1", {"127.0.0.1"}, true},
    };
    const bool ipv6 = haveIPv6Loopback();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        if (c.needsIPv6 && !ipv6) continue;
        ASSERT_EQ(open(c.setting), DulNormal);
        EXPECT_STREQ(network->listenAddress, c.shown);
        EXPECT_EQ(network->listenFamilies, c.families);
        EXPECT_TRUE(connects(c.accepted, port));
        for (const char* other : c.refused) {
            if (std::strchr(other, ':') != nullptr && !ipv6) continue;
            EXPECT_FALSE(connects(other, port)) << other;
        }
        kit.dul->DUL_DropNetwork(&network);
    }
}

TEST_F(ListenTest, AddressesAndPortsThatCannotBeListenedOn) {
    const char* addresses[] = {"localhost", "1.2.3", "127.0.0.1:104", "[127.0.0.1]", " ::1"};
    for (const char* address : addresses) {
        EXPECT_EQ(open(address), DulTcpInitError) << address;
        EXPECT_TRUE(
            stackHolds(DulTcpInitError, std::string("TCP Initialization Error: ListeningAddress ") +
                                            address + " is not an IPv4 or IPv6 address"))
            << address;
        EXPECT_EQ(network, nullptr);
    }
    // Past the last port (a port above it would otherwise be cut to 16 bits: 70000 to 4464,
    // 65536 to 0, any free port) and below the first.
    for (int port : {65536, 70000, -1}) {
        EXPECT_EQ(open("", port), DulTcpInitError) << port;
        EXPECT_TRUE(stackHolds(DulTcpInitError, "TCP Initialization Error: port " +
                                                    std::to_string(port) +
                                                    " is not between 0 and 65535"))
            << port;
        EXPECT_EQ(network, nullptr);
    }
}

TEST_F(ListenTest, PeerAddressInItsOwnForm) {
    ASSERT_EQ(open(""), DulNormal);
    // An address without a name shows as the address; on the dual-stack socket an IPv4
    // peer is still written in dotted decimal, not as ::ffff:127.0.0.3.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &peer.sin_addr);
    char name[NI_MAXHOST];
    const bool named = getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, name,
                                   sizeof name, nullptr, 0, NI_NAMEREQD) == 0;
    std::thread client([&] { connects("127.0.0.3", port, "127.0.0.3"); });
    DulAssociationParams params{};
    params.maxPDU = 16384;
    kit.dul->DUL_ReceiveAssociationRQ(&network, WaitUnbounded, &params, &association);
    client.join();
    EXPECT_EQ(std::string(params.callingPresentationAddress).find("::ffff:"), std::string::npos);
    if (!named) {
        EXPECT_STREQ(params.callingPresentationAddress, "127.0.0.3");
    }
    kit.dul->DUL_FreeParameterLists(&params);
}
