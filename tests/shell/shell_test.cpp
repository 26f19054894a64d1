/*
 * Runs the program's start-up from end to end with no window and no network, then checks what the
 * user would see. Each test writes a settings file into its own temporary directory, builds a
 * KeldrinShell on a log and a settings list, and calls start with the executable's path, a host
 * and a callback that stands for the listener. The host records captions, labels and the Configure
 * box, the log keeps its lines in memory, and start's returned State tells how far it got. The
 * last two tests need no directory and call static helpers directly.
 */
#include "shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Anonymization.h"
#include "settings.h"
#include "synchlog.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the window. Texts keep the value of the latest call, while the two flags start
// false and are only ever set, so a test that needs them false again must use a fresh host.
struct RecordingHost : ShellHost {
    void setCaption(const std::string& c) override { caption = c; }
    void setApplicationTitle(const std::string& t) override { title = t; }
    void showLogTab() override { logTab = true; }
    void setAddressLabels(const std::string& a, const std::string& i,
                          const std::string& p) override {
        ae = a;
        ip = i;
        port = p;
    }
    void showConfigureBox(const std::vector<std::string>& s) override {
        summary = s;
        configureBoxShown = true;
    }
    // Answers at once with the preset value, so no test waits on a real socket. A test must set
    // listening before it calls start; the default Yes lets the others reach Running.
    Listening waitUntilListening() override { return listening; }
    std::string caption, title, ae, ip, port;
    std::vector<std::string> summary;
    bool logTab = false;
    bool configureBoxShown = false;
    Listening listening = Listening::Yes;
};

// GoogleTest builds a new fixture object for each test, so log lines and settings never carry
// over. view must stay declared before log, because log is constructed on it and members are built
// in declaration order.
class ShellTest : public ::testing::Test {
  protected:
    // The process id and test name in the path keep test processes running at the same time out of
    // each other's files.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("keldrin-shell-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // Runs after the test body has ended, also when an ASSERT left it early, so the shell, a local
    // of that body, is already destroyed when its files go.
    void TearDown() override { fs::remove_all(dir); }
    // The anonymisation database the start-up opens stays in the test's directory.
    void writeIni(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // start reads it. Each call replaces the whole file. BaseDir is added as a last line only
        // when the text has none, so the text must end in a newline or the two lines would run
        // together.
        std::ofstream(dir / "Keldrin.ini") << text
                                           << (text.find("BaseDir=") == std::string::npos
                                                   ? "BaseDir=" + (dir / "data").string() + "\n"
                                                   : std::string());
    }
    // No file of this name is created: the path only tells start in which directory to look for
    // Keldrin.ini.
    std::string exe() const { return (dir / "keldrin").string(); }
    fs::path dir;
    MemoryLogView view;
    SynchLog log{view};
    SettingsList settings;
    RecordingHost host;
};

// A matching stamp is 22 characters long: 10 for the date, 8 for the time, 2 for AM or PM and 2
// spaces. That is why the tests cut log lines with substr(22) to compare the text without the
// clock.
const std::regex kStamp(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (AM|PM))");

}  // namespace

TEST_F(ShellTest, MissingSettingsFile) {
    KeldrinShell shell(log, settings);
    EXPECT_EQ(shell.start(exe(), host, [] { return true; }), KeldrinShell::State::SettingsMissing);
    EXPECT_EQ(host.caption, "Keldrin, Version 3.0");
    EXPECT_TRUE(host.logTab);
    ASSERT_EQ(view.lineCount(), 13);
    EXPECT_TRUE(std::regex_match(view.lines()[0].substr(0, 22), kStamp));
    EXPECT_EQ(view.lines()[0].substr(22), "  Initializing Keldrin with the");
    // Continuation lines carry an indent in place of the stamp, so they are compared whole.
    EXPECT_EQ(view.lines()[1], std::string(42, ' ') + "file called Keldrin.ini");
    EXPECT_EQ(view.lines()[4], "ERROR    ERROR    ERROR    ERROR    ERROR    ERROR    ERROR");
    EXPECT_EQ(view.lines()[6], "    The file \"Keldrin.ini\" could not be found in the same");
    EXPECT_EQ(view.lines()[10], "and the .ini file must be called \"Keldrin.ini\" ");
    EXPECT_EQ(view.lines()[12], " Please correct the problem and restart Keldrin.");
}

TEST_F(ShellTest, UnreadableSettingsFile) {
    // A directory with the settings file's name exists but cannot be read as a file, which
    // separates this result from SettingsMissing and does not depend on the user's file
    // permissions.
    fs::create_directories(dir / "Keldrin.ini");
    KeldrinShell shell(log, settings);
    // No listener callback is given: start has to return at the settings, before it would need
    // one.
    EXPECT_EQ(shell.start(exe(), host, {}), KeldrinShell::State::SettingsUnreadable);
    ASSERT_EQ(view.lineCount(), 4);
    EXPECT_EQ(view.lines()[2].substr(22), "  Error loading ini file...");
    EXPECT_EQ(view.lines()[3].substr(22), "  System Halted...");
}

TEST_F(ShellTest, StartsAndPublishesLogHandle) {
    writeIni("ApplicationTitle=Receiver\nAEtitle=KELDRIN\nListeningPort=abc\n");
    KeldrinShell shell(log, settings);
    bool started = false;
    // The assignment yields true, so the callback records that it ran and reports success in one
    // step.
    EXPECT_EQ(shell.start(exe(), host, [&] { return started = true; }),
              KeldrinShell::State::Running);
    EXPECT_TRUE(started);
    EXPECT_EQ(host.title, "Receiver");
    EXPECT_FALSE(settings.has("SynchLog"));  // the log is passed as itself, not as a line
    // The eight are two opening lines, one warning, the success line between two blanks, and two
    // debugging lines.
    ASSERT_EQ(view.lineCount(), 8);          // debugging is on without a Debug line
    EXPECT_EQ(view.lines()[2].substr(22),
              "  Warning, settings line 3: ListeningPort=abc is not a whole number: "
              "ListeningPort stays 104");
    // Started once the listener listens, not before.
    EXPECT_EQ(view.lines()[3], " ");
    EXPECT_EQ(view.lines()[4], "    Keldrin Started Successfully.");
    EXPECT_EQ(view.lines()[5], " ");
    EXPECT_EQ(view.lines()[6].substr(22),
              "(TolvaneKeldrin::TFDicomSCPForm): Success Initializing Threads...");
    EXPECT_EQ(view.lines()[7].substr(22),
              "(TolvaneKeldrin::TFDicomSCPForm): Ending Initialization...");
    EXPECT_EQ(host.ae, "AE Title:         KELDRIN");
    EXPECT_EQ(host.port, "Port Number: 104");
    // rfind with position 0 tests only the start of the label. The address after it depends on the
    // machine, so it is not compared here, and summary[1] is left out below for the same reason.
    EXPECT_EQ(host.ip.rfind("IP Address:    ", 0), 0u);
    ASSERT_EQ(host.summary.size(), 3u);
    EXPECT_EQ(host.summary[0], "KELDRIN");
    EXPECT_EQ(host.summary[2], "104");
}

TEST_F(ShellTest, PortLabelShowsTheTlsPortWhenOpen) {
    // Port 0 drops the plain port from the label, so the third case shows only the TLS port.
    struct Case {
        const char* ini;
        const char* label;
    } cases[] = {
        {"ListeningPort=11112\n", "Port Number: 11112"},
        {"ListeningPort=11112\nTlsPort=2762\n", "Port Number: 11112, TLS 2762"},
        {"ListeningPort=0\nTlsPort=2762\n", "Port Number: TLS 2762"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        writeIni(std::string("AEtitle=KELDRIN\nDebug=FALSE\n") + c.ini);
        // Settings, shell and host are new in each round so that no port survives from the case
        // before; the log is shared because its lines are not checked.
        SettingsList lines;
        KeldrinShell shell(log, lines);
        RecordingHost shown;
        EXPECT_EQ(shell.start(exe(), shown, [] { return true; }), KeldrinShell::State::Running);
        EXPECT_EQ(shown.port, c.label);
    }
}

TEST_F(ShellTest, AutomaticAnonymizationIsOnBeforeTheListenerStarts) {
    // RecordingHost leaves this callback at its inherited behaviour; here the pointer is kept, to
    // be compared with the one the shell itself hands out.
    struct AnonymizationHost : RecordingHost {
        void anonymizationStarted(Anonymization& a) override { started = &a; }
        Anonymization* started = nullptr;
    } shown;
    // Only the exact upper-case TRUE turns it on. With "true" the anonymisation object and its
    // database still exist, but automatic() is false.
    for (const char* value : {"TRUE", "true"}) {
        SCOPED_TRACE(value);
        // Removes the database of the round before, so the file check below concerns this round
        // and numbering begins afresh.
        fs::remove_all(dir / "data");
        writeIni(std::string("AutomaticAnonymization=") + value + "\nProjectLeader=lab\n");
        SettingsList lines;
        KeldrinShell shell(log, lines);
        bool onAtListenerStart = false;
        ASSERT_EQ(shell.start(exe(), shown,
                              [&] {
                                  // Asks the shell in the middle of start, which fixes the order:
                                  // anonymisation must be set up by the time the listener callback
                                  // runs. The null test comes first so that a missing object is
                                  // recorded as false.
                                  Anonymization* a = shell.anonymization();
                                  onAtListenerStart = a != nullptr && a->automatic();
                                  return true;
                              }),
                  KeldrinShell::State::Running);
        const bool on = std::string(value) == "TRUE";
        EXPECT_EQ(onAtListenerStart, on);
        ASSERT_EQ(shown.started, shell.anonymization());
        EXPECT_EQ(shell.anonymization()->automatic(), on);
        EXPECT_TRUE(fs::exists(dir / "data" / "Receiver" / "xyzzy.kdb"));
        if (on) {
            // With anonymisation on, the leader is put in upper case in the settings list as well.
            // From "lab" and an empty database the first identifier is LAB, an underscore and 1
            // padded to five digits.
            EXPECT_EQ(lines.value("ProjectLeader"), "LAB");
            EXPECT_EQ(shell.anonymization()->currentIdentifier(), "LAB_00001");
        }
    }
}

// Whether the listener could listen decides the success line and the Configure box: a
// port in use shows neither (its error is shown instead).
TEST_F(ShellTest, StartedOnlyOnceListening) {
    using L = ShellHost::Listening;
    struct Case {
        L listening;
        KeldrinShell::State state;
        bool successLine;
        bool configureBox;
        const char* otherLine;  // after the time stamp, or ""
    } cases[] = {
        {L::Yes, KeldrinShell::State::Running, true, true, ""},
        {L::No, KeldrinShell::State::NotListening, false, false, ""},
        {L::NotYetKnown, KeldrinShell::State::Running, false, true,
         "  Keldrin is still setting up its network; the \"Listening\" line follows once it "
         "receives."},
    };
    // One file serves all three cases, as only the host's answer differs. Debug=FALSE keeps out
    // the debugging lines, which would otherwise follow and take the last place in the log checked
    // below.
    writeIni("AEtitle=KELDRIN\nDebug=FALSE\n");
    for (const Case& c : cases) {
        // A scoped enum has no stream output of its own, so the trace shows its number.
        SCOPED_TRACE(static_cast<int>(c.listening));
        // Each case gets its own log, since the count and the last line are taken over everything
        // logged.
        MemoryLogView lines;
        SynchLog caseLog{lines};
        SettingsList list;
        KeldrinShell shell(caseLog, list);
        RecordingHost shown;
        shown.listening = c.listening;
        EXPECT_EQ(shell.start(exe(), shown, [] { return true; }), c.state);
        const auto logged = lines.lines();
        // Counting whole lines also catches a success line written twice.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "    Keldrin Started Successfully."),
                  c.successLine ? 1 : 0);
        EXPECT_EQ(shown.configureBoxShown, c.configureBox);
        if (*c.otherLine != '\0') {
            // back() on an empty vector is undefined, so this check must stop the test first.
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged.back().substr(22), c.otherLine);
        }
    }
}

TEST_F(ShellTest, ListenerFailure) {
    writeIni("Debug=FALSE\n");
    KeldrinShell shell(log, settings);
    // A callback returning false ends in ListenerNotStarted. NotListening is the other outcome:
    // the callback succeeded, but the host then answered No.
    EXPECT_EQ(shell.start(exe(), host, [] { return false; }),
              KeldrinShell::State::ListenerNotStarted);
    EXPECT_EQ(view.lines().back().substr(22), "  Couldn't initialize threads.  System Halted...");
}

TEST_F(ShellTest, ConfigFileInsteadOfTheOneBesideTheExecutable) {
    // Both files are valid and differ in the AE title, so the label tells which one was read.
    writeIni("AEtitle=BESIDE\n");
    const fs::path other = dir / "elsewhere.ini";
    // Written without writeIni, so BaseDir has to be given by hand to keep the database in the
    // test's directory.
    std::ofstream(other) << "AEtitle=GIVEN\nBaseDir=" << (dir / "data").string() << "\n";
    KeldrinShell shell(log, settings);
    EXPECT_EQ(shell.start(
                  exe(), host, [] { return true; }, other.string()),
              KeldrinShell::State::Running);
    EXPECT_EQ(view.lines()[1], std::string(42, ' ') + "file " + other.string());
    EXPECT_EQ(host.ae, "AE Title:         GIVEN");
}

TEST_F(ShellTest, AddressLabelShowsTheOneListeningAddress) {
    const std::pair<std::string, bool> cases[] = {{"ListeningAddress=127.0.0.1", true},
                                                  {"ListeningAddress=::1", true},
                                                  {"ListeningAddress=0.0.0.0", false},
                                                  {"ListeningAddress=::", false},
                                                  {"", false}};
    for (const auto& c : cases) {
        writeIni(c.first + "\n");
        SettingsList list;
        RecordingHost shown;
        KeldrinShell shell(log, list);
        ASSERT_EQ(shell.start(exe(), shown, [] { return true; }), KeldrinShell::State::Running);
        // Takes the text after the equals sign, so "ListeningAddress=::1" gives "::1". The other
        // cases ask the shell for the local address again and rely on getting the same answer as
        // start did.
        const std::string ip =
            c.second ? c.first.substr(c.first.find('=') + 1) : KeldrinShell::LocalIPAddress();
        EXPECT_EQ(shown.ip, "IP Address:    " + ip) << c.first;
        EXPECT_EQ(shell.connectionSummary()[1], ip) << c.first;
    }
}

TEST_F(ShellTest, MissingConfigFileIsNamed) {
    const std::string missing = (dir / "none.ini").string();
    KeldrinShell shell(log, settings);
    EXPECT_EQ(shell.start(
                  exe(), host, [] { return true; }, missing),
              KeldrinShell::State::SettingsMissing);
    EXPECT_TRUE(host.logTab);
    const auto lines = view.lines();
    // Searched for rather than indexed, so the message may gain lines around it without breaking
    // the test.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "    The settings file \"" + missing + "\" given with --config"),
              lines.end());
    EXPECT_EQ(lines.back(), " Please correct the problem and restart Keldrin.");
}

// Each trap gets one line naming the line and what takes effect; values that mean what
// they say get none.
TEST(SettingsWarnings, OneLinePerTrap) {
    // Warnings are compared as a whole vector, so their order counts, and an empty one means that
    // none may appear.
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> warnings;
    };
    // Line numbers start at 1 and count every entry. A sign is part of a whole number, so -5 and
    // +2 pass without a warning, as does a line with no equals sign. Twenty nines exceed 64 bits,
    // yet must be reported as out of range, not as no number. The DirectoryStructure value splits
    // at both slash and underscore into four fields, of which the second and fourth are reported.
    const Case cases[] = {
        {{"Debug=FALSE", "Silent=TRUE", "CheckCalledAETitle=TRUE", "ListeningPort=-5",
          "nThreads=+2", "AEtitle=x", "no equals sign"},
         {}},
        {{"AEtitle=K", "Debug=false"},
         {"Warning, settings line 2: Debug=false is not FALSE: debugging stays on"}},
        {{"silent=true"},
         {"Warning, settings line 1: silent=true is not TRUE: silent mode stays off"}},
        {{"SyncBeforeSuccess=yes"},
         {"Warning, settings line 1: SyncBeforeSuccess=yes is not TRUE: objects are not flushed "
          "to disk before success is answered"}},
        {{"WritePart10=true"},
         {"Warning, settings line 1: WritePart10=true is not TRUE: objects are filed as bare "
          "data sets, not as DICOM files"}},
        {{"CheckCalledAETitle=no"},
         {"Warning, settings line 1: CheckCalledAETitle=no is not FALSE: the called AE title "
          "check stays on"}},
        {{"Debug=FALSE "},
         {"Warning, settings line 1: Debug=FALSE  is not FALSE: debugging stays on"}},
        {{"ListeningPort=11112x", "WidthOrHeightOfShortFile="},
         {"Warning, settings line 1: ListeningPort=11112x is not a whole number: ListeningPort "
          "stays 104",
          "Warning, settings line 2: WidthOrHeightOfShortFile= is not a whole number: "
          "WidthOrHeightOfShortFile stays 512"}},
        {{"Debug = FALSE"},
         {"Warning, settings line 1: Debug = FALSE sets \"Debug \", not Debug: spaces around a "
          "name count, so the line is ignored"}},
        {{"AEtitle=A", "aetitle=B", "Debug=nonsense"},
         {"Warning, settings line 2: aetitle=B is ignored: line 1 sets aetitle first",
          "Warning, settings line 3: Debug=nonsense is not FALSE: debugging stays on"}},
        // A move destination's AE title keeps its letter case; the name before it does not.
        {{"MoveDestination.VIEWER=a:1", "MoveDestination.viewer=b:2", "MOVEDESTINATION.VIEWER=c:3"},
         {"Warning, settings line 3: MOVEDESTINATION.VIEWER=c:3 is ignored: line 1 sets "
          "MOVEDESTINATION.VIEWER first"}},
        {{"AssociationTimeout=3s"},
         {"Warning, settings line 1: AssociationTimeout=3s is not a whole number: "
          "AssociationTimeout stays 180"}},
        // A whole number outside the setting's range keeps the default, and says so; the
        // range's ends themselves count.
        {{"nThreads=1001", "AssociationRequestTimeout=0",
          "AssociationTimeout=99999999999999999999"},
         {"Warning, settings line 1: nThreads=1001 is outside 1 to 1000: nThreads stays 1",
          "Warning, settings line 2: AssociationRequestTimeout=0 is outside 1 to 86400: "
          "AssociationRequestTimeout stays 30",
          "Warning, settings line 3: AssociationTimeout=99999999999999999999 is outside 1 to "
          "86400: AssociationTimeout stays 180"}},
        {{"nThreads=1000", "AssociationRequestTimeout=1", "AssociationTimeout=86400"}, {}},
        // Only the line that takes effect is judged.
        {{"Debug=FALSE", "Debug=false"},
         {"Warning, settings line 2: Debug=false is ignored: line 1 sets Debug first"}},
        // Slips in a name get the nearest setting; a name like none gets no guess; comment
        // lines are not settings.
        {{"ListenPort=11314", "nThread=8", "AETitel=FOO", "MoveDestinaton.VIEWER=a:1",
          "Colour=blue", "; ListeningPort=11112 is the example's", "#nThreads=4"},
         {"Warning, settings line 1: ListenPort is not a setting; did you mean ListeningPort?",
          "Warning, settings line 2: nThread is not a setting; did you mean nThreads?",
          "Warning, settings line 3: AETitel is not a setting; did you mean AEtitle?",
          "Warning, settings line 4: MoveDestinaton.VIEWER is not a setting; did you mean "
          "MoveDestination.?",
          "Warning, settings line 5: Colour is not a setting Keldrin reads: the line is "
          "ignored"}},
        // Spaces around a text value count; a directory field that names no tag.
        {{"BaseDir=data  ", "AEtitle= KELDRIN",
          "DirectoryStructure=0x00100020/0x0008006/ab00080050_0x0008002G"},
         {"Warning, settings line 1: the value of BaseDir begins or ends with spaces, which "
          "count: \"data  \"",
          "Warning, settings line 2: the value of AEtitle begins or ends with spaces, which "
          "count: \" KELDRIN\"",
          "Warning, settings line 3: DirectoryStructure field \"0x0008006\" is not 0x and eight "
          "hexadecimal digits: its directory level is named (null)",
          "Warning, settings line 3: DirectoryStructure field \"0x0008002G\" is not 0x and "
          "eight hexadecimal digits: its directory level is named (null)"}},
    };
    for (const Case& c : cases) {
        SettingsList settings;
        // The lines go straight into the list, so neither a file nor a shell object is needed.
        settings.setLines(c.lines);
        // The first line names the failing case, so each case must hold at least one.
        EXPECT_EQ(KeldrinShell::settingsWarnings(settings), c.warnings) << c.lines[0];
    }
}

TEST(ShellHelpers, ExecutableDirectoryAndTimeStamp) {
    EXPECT_EQ(KeldrinShell::ExecutableDirectory("/opt/keldrin/keldrin"), "/opt/keldrin");
    // Without a slash there is no directory part, and a file directly under the root gives the
    // same empty result, because nothing stands before its only slash.
    EXPECT_EQ(KeldrinShell::ExecutableDirectory("keldrin"), "");
    EXPECT_EQ(KeldrinShell::ExecutableDirectory("/keldrin"), "");
    std::string stamp = KeldrinShell::TimeStampText("");
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
    // The hour starts at index 11, after ten date characters and a space. On a 12-hour clock
    // midnight is 12, so 0 must not appear.
    int hour = std::stoi(stamp.substr(11, 2));
    EXPECT_GE(hour, 1);
    EXPECT_LE(hour, 12);
    // In a format, mm is the month and nn the two digits after the hour. The pattern checks only
    // the layout, as the clock moves between calls.
    EXPECT_TRUE(std::regex_match(KeldrinShell::TimeStampText("yyyy-mm-dd hh:nn"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
}
