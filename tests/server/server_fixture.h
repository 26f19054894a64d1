// The listener thread and its server over real loopback connections, for the server's
// tests: a fresh server per start() with its own settings, log and free port.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "ListenerThread.h"
#include "SimpleStorage.h"
#include "rawscu_helpers.h"
#include "settings.h"
#include "synchlog.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A log view the test thread can read while the listener writes.
class LockedLogView : public LogView {
  public:
    void appendLine(const std::string& line) override {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
    }
    int lineCount() const override {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<int>(lines_.size());
    }
    // Erasing from an empty vector is undefined, so an empty log is left alone.
    void deleteFirstLine() override {
        std::lock_guard<std::mutex> g(m_);
        if (!lines_.empty()) lines_.erase(lines_.begin());
    }
    // Copies under the lock; the caller's copy does not change when the listener writes on.
    std::vector<std::string> snapshot() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }
    // Looks within single lines, so text that is spread over two lines is not found. The lock is
    // held for the whole search.
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// Context ID 1, which is also the default that echo() sends its command on. Tests that need
// another ID change their own copy.
const rawscu::Context kEcho{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}};

// Gives each test its own directory and log view, and a server that lives from start() to stop().
// A test may run several servers in turn, but must stop one before starting the next.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID and the test name keep tests that run at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path() /
               ("keldrin_server_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test that has called stop() itself leaves thread_ empty. A server still running must
        // end before its directory is removed.
        if (thread_) stop();
        fs::remove_all(dir_);
    }

    void start(std::vector<std::string> extra = {}, OwnerThreadGate* gate = nullptr,
               int associationTimeout = 0, int acceptWait = 1, IncomingStudySink* grid = nullptr) {
        // Port 0 lets the system choose a free port, which is read back from the server below.
        std::vector<std::string> lines = {"AEtitle=KELDRIN", "ListeningPort=0",
                                          "Debug=FALSE",     "BaseDir=" + dir_.string(),
                                          "ImagesDir=img",   "IncomingDir=in"};
        // Each line goes to the very front, so of several extra lines for one setting the last one
        // given wins.
        for (auto& l : extra) lines.insert(lines.begin(), l);  // earlier lines win
        // A fresh list each time: its run-time handles cannot be replaced.
        settingsList_ = std::make_unique<SettingsList>();
        settingsList_->setLines(lines);
        // The log object is new but view_ is not, so lines from an earlier server of the same test
        // remain unless the test clears them.
        log_ = std::make_unique<SynchLog>(view_, gate);
        thread_ = std::make_unique<DicomSCPListeningThread>(grid, *settingsList_, true,
                                                            ServerLinks{log_.get(), nullptr});
        ASSERT_TRUE(thread_->Created());
        // Both limits are set before Resume() lets the thread run; zero keeps the server's own
        // value.
        if (associationTimeout > 0) thread_->Server()->setAssociationTimeout(associationTimeout);
        if (acceptWait > 0) thread_->Server()->setAcceptWaitSeconds(acceptWait);
        thread_->Resume();
        auto deadline = Clock::now() + std::chrono::seconds(10);
        // The port stays 0 until the server listens, so waiting for it keeps a test from
        // connecting too early.
        while (thread_->Server()->listeningPort() == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = thread_->Server()->listeningPort();
        ASSERT_NE(port_, 0);
    }

    // Asks the server and then the thread to stop, waits for the thread, and only then destroys
    // it. Returns the seconds this took.
    double stop(OwnerThreadGate* gate = nullptr) {
        auto begin = Clock::now();
        thread_->Server()->RequestStop(true);
        thread_->Terminate();
        thread_->WaitFor(gate);
        thread_.reset();
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }

    // Result PDU type of an association request, with the A-ASSOCIATE-RJ fields.
    uint8_t associate(const rawscu::Request& request, rawscu::Bytes* body, rawscu::Connection& c) {
        EXPECT_TRUE(c.connected());
        c.send(rawscu::associateRQ(request));
        return c.readPDU(body);
    }

    // Runs a whole association and returns the echo's status, or -1 when it is not accepted or no
    // status comes. The context proposed is kEcho whatever contextID says; the argument only
    // changes where the command is sent.
    int echo(uint8_t contextID = 1) {
        rawscu::Connection c(port_);
        rawscu::Request r;
        r.contexts = {kEcho};
        rawscu::Bytes body;
        if (associate(r, &body, c) != 2) return -1;
        c.send(rawscu::pData(contextID, 0x03, rawscu::echoRQ(1)));
        int status = c.readStatus();
        // Ends the association in good order, so the listener is free for the next peer.
        c.send(rawscu::releaseRQ());
        c.readPDU(nullptr);
        return status;
    }

    fs::path dir_;
    std::unique_ptr<SettingsList> settingsList_;
    SettingsList settings_;
    LockedLogView view_;
    std::unique_ptr<SynchLog> log_;
    // Declared after the settings, the view and the log it uses, so it is destroyed before them.
    std::unique_ptr<DicomSCPListeningThread> thread_;
    int port_ = 0;
};

}  // namespace
