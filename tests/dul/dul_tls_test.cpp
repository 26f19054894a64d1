// The TLS contexts as the settings make them: which files and combinations are refused
// (with a reason that names the setting and never the key's contents), and the warnings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dultls.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

// A CA, a server certificate signed by it and a second unrelated key, made once for the
// program with openssl (missing openssl skips the tests).
class TlsFiles : public ::testing::Test {
  protected:
    // gtest calls this once before the first test of the suite, so the slow key generation is
    // shared by both tests. If mkdtemp fails, dir_ stays empty and made_ stays false, and SetUp
    // then skips each test.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/keldrin-dul-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string d = dir_;
        // The steps are chained with &&, so one failing command fails the whole script. open.key
        // is a copy of server.key that differs only in its mode, so a case using it tests the
        // permissions alone; other.key is a valid key that belongs to no certificate here, and
        // locked.key is encrypted. The closing parenthesis in the last piece is matched by the one
        // added in the system call.
        const std::string script =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key "
            "-out ca.pem"
            " && openssl req -newkey rsa:2048 -nodes -subj /CN=keldrin -keyout server.key -out "
            "server.csr"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-out server.pem"
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key"
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-128-cbc "
            "-pass pass:secret-phrase -out locked.key"
            " && chmod 600 server.key other.key locked.key && cp server.key open.key"
            " && chmod 644 open.key && echo not a certificate > junk.pem) >/dev/null 2>&1";
        // The parentheses make a subshell, so the redirection at the end silences all the commands
        // and not just the last one.
        made_ = std::system(("(" + script).c_str()) == 0;
    }
    static void TearDownTestSuite() {
        // With an error_code, remove_all reports trouble instead of throwing out of the teardown.
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    void SetUp() override {
        // A skip in SetUp keeps gtest from running the test body, so the tests may take the files
        // for granted.
        if (!made_) GTEST_SKIP() << "openssl could not make the test certificates";
    }
    static std::string path(const char* name) { return dir_ + "/" + name; }
    // A file that cannot be opened gives an empty string and no error, so callers have to check
    // the text they get.
    static std::string fileText(const std::string& p) {
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string dir_;
    static bool made_;
};
std::string TlsFiles::dir_;
bool TlsFiles::made_ = false;

TEST_F(TlsFiles, SettingsTable) {
    // Each row is one settings file and what create must make of it. The last two fields are
    // compared only when a context was made, so their values in refused rows have no effect.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool made;
        const char* error;    // part of the reason when refused
        const char* warning;  // part of a warning, or empty for none
        bool serves;
        bool mutual;
    } cases[] = {
        {"server",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("server.key")},
         true,
         "",
         "",
         true,
         false},
        {"mutual",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("server.key"),
          "TlsCaCertificates=" + path("ca.pem")},
         true,
         "",
         "",
         true,
         true},
        {"client only", {"TlsCaCertificates=" + path("ca.pem")}, true, "", "", false, true},
        {"key readable by others",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("open.key")},
         true,
         "",
         "readable by group or others (mode 0644)",
         true,
         false},
        {"key of another certificate",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("other.key")},
         false,
         "does not belong to TlsCertificate",
         "",
         false,
         false},
        {"key with a pass phrase",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("locked.key")},
         false,
         "TlsPrivateKey",
         "",
         false,
         false},
        {"certificate missing",
         {"TlsCertificate=" + path("none.pem"), "TlsPrivateKey=" + path("server.key")},
         false,
         "TlsCertificate",
         "",
         false,
         false},
        {"certificate not PEM",
         {"TlsCertificate=" + path("junk.pem"), "TlsPrivateKey=" + path("server.key")},
         false,
         "TlsCertificate",
         "",
         false,
         false},
        {"certificate without key",
         {"TlsCertificate=" + path("server.pem")},
         false,
         "go together",
         "",
         false,
         false},
        {"CA file not PEM",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("server.key"),
          "TlsCaCertificates=" + path("junk.pem")},
         false,
         "TlsCaCertificates",
         "",
         false,
         false},
        {"protocols raised",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("server.key"),
          "TlsProtocols=TLSv1.3"},
         true,
         "",
         "",
         true,
         false},
        {"protocols not known",
         {"TlsCertificate=" + path("server.pem"), "TlsPrivateKey=" + path("server.key"),
          "TlsProtocols=TLSv1.1"},
         true,
         "",
         "neither TLSv1.2 nor TLSv1.3",
         true,
         false},
    };
    // The key is read back so that the messages can be searched for it; the assertion guards
    // against a search for text that came from an unreadable file.
    const std::string secret = fileText(path("server.key"));
    ASSERT_NE(secret.find("PRIVATE KEY"), std::string::npos);
    // Forty characters from the line after the PEM header. The header is left out because it reads
    // the same for other keys.
    const std::string body = secret.substr(secret.find('\n') + 1, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsList settings;
        settings.setLines(c.lines);
        // This holds for the refused rows too, such as the certificate without a key: configured
        // tells whether TLS was asked for, and create whether it can be had.
        EXPECT_TRUE(DulTls::configured(settings));
        std::string error;
        std::vector<std::string> warnings;
        // A refusal is a null pointer with a reason in error. A warning does not prevent a
        // context: the TLSv1.1 row gets one and is still made.
        std::unique_ptr<DulTls> tls = DulTls::create(settings, &error, &warnings);
        EXPECT_EQ(tls != nullptr, c.made) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        std::string warned;
        for (const std::string& w : warnings) warned += w + "\n";
        if (*c.warning == '\0')
            EXPECT_EQ(warned, "");
        else
            EXPECT_NE(warned.find(c.warning), std::string::npos) << warned;
        // Neither text ever holds key material or a pass phrase.
        EXPECT_EQ((error + warned).find(body), std::string::npos);
        EXPECT_EQ((error + warned).find("secret-phrase"), std::string::npos);
        if (tls) {
            EXPECT_EQ(tls->canServe(), c.serves);
            EXPECT_EQ(tls->mutual(), c.mutual);
        }
    }
    SettingsList none;
    none.setLines({"ListeningPort=104", "TlsProtocols=TLSv1.3"});
    EXPECT_FALSE(DulTls::configured(none));  // the version alone sets nothing up
}

// A TLS peer that vanishes while Keldrin writes to it ends that write with a failure; it
// does not raise SIGPIPE (which would end the whole program, the window included).
TEST_F(TlsFiles, WritingToAVanishedPeerFailsWithoutASignal) {
    // The default action is set explicitly because an ignored SIGPIPE, which a process can
    // inherit, would let this test pass even if the write raised the signal.
    std::signal(SIGPIPE, SIG_DFL);
    SettingsList settings;
    // One context plays both ends. With the CA file set the client presents a certificate as well,
    // and it is the same server.pem, which is why the server later reads keldrin as its peer's
    // name.
    settings.setLines({"TlsCertificate=" + path("server.pem"),
                       "TlsPrivateKey=" + path("server.key"),
                       "TlsCaCertificates=" + path("ca.pem")});
    std::string error;
    std::vector<std::string> warnings;
    std::unique_ptr<DulTls> tls = DulTls::create(settings, &error, &warnings);
    ASSERT_TRUE(tls) << error;
    // A socket pair gives two connected ends inside this process, with no port to choose or listen
    // on.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // O_NONBLOCK is added to the flags already set. Reads and writes that cannot go on then return
    // at once, and the handshake can hold to its deadline.
    for (int fd : ends) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    SSL* server = tls->acceptSession(ends[0]);
    SSL* client = tls->connectSession(ends[1], "keldrin", &error);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr) << error;
    using namespace std::chrono;
    // The deadline is a point in time, not a duration: milliseconds on the steady clock, ten
    // seconds from now, shared by both handshakes.
    const long long deadline =
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 10000;
    bool clientDone = false;
    std::string clientError;
    // Each side of a handshake waits for the other's messages, so the client runs on a thread of
    // its own while the server runs here. clientDone and clientError need no lock because they are
    // read only after the join.
    std::thread peer(
        [&] { clientDone = dulTlsHandshake(client, ends[1], deadline, -1, &clientError); });
    std::string serverError;
    // This must not be an ASSERT: returning before the join would destroy a running std::thread,
    // which ends the program.
    EXPECT_TRUE(dulTlsHandshake(server, ends[0], deadline, -1, &serverError)) << serverError;
    peer.join();
    ASSERT_TRUE(clientDone) << clientError;
    EXPECT_NE(dulTlsDescription(server).find("certificate subject /CN=keldrin"), std::string::npos);
    EXPECT_EQ(dulTlsPeerCommonName(server), "keldrin");

    // The client's session and descriptor both go away while the server's end stays open, which
    // makes the peer vanish for the writes below.
    dulTlsClose(client);
    close(ends[1]);
    std::vector<uint8_t> data(65536, 0x5A);
    DulTlsWait wait = DulTlsWait::Done;
    // wait starts as Done to enter the loop, and a write that takes bytes sets it back to Done.
    // Done and Read mean try again; any other state ends the loop. The limit of 100 turns a loss
    // that is never noticed into a failed expectation instead of a hang.
    for (int i = 0; i < 100 && (wait == DulTlsWait::Done || wait == DulTlsWait::Read); ++i) {
        if (dulTlsWrite(server, data.data(), data.size(), &wait) > 0) wait = DulTlsWait::Done;
    }
    EXPECT_TRUE(wait == DulTlsWait::Failed || wait == DulTlsWait::Closed);
    dulTlsClose(server);
    close(ends[0]);
}

}  // namespace
