#include "ListenerThread.h"

#include <system_error>

#include "SimpleStorage.h"
#include "settings.h"
#include "synchlog.h"

DicomSCPListeningThread::DicomSCPListeningThread(IncomingStudySink* owner, SettingsList& settings,
                                                 bool createSuspended, const ServerLinks& links)
    : owner_(owner), settings_(settings) {
    baseDir_ = settings_.value("BaseDir");
    imagesDir_ = settings_.value("ImagesDir");
    incomingDir_ = settings_.value("IncomingDir");
    port_ = static_cast<int>(settings_.number("ListeningPort"));
    debug_ = settings_.flag("Debug");
    server_ = std::make_unique<SimpleStorage>(owner_, baseDir_, imagesDir_, incomingDir_, port_,
                                              settings_, debug_, 0, links);
    running_ = !createSuspended;
    try {
        thread_ = std::thread([this] { run(); });
        created_ = true;
    } catch (const std::system_error&) {
        created_ = false;
    }
}

DicomSCPListeningThread::~DicomSCPListeningThread() {
    if (thread_.joinable()) {
        if (!ended_.load()) {
            server_->RequestStop(true);
            Terminate();
            Resume();  // a thread still suspended must run to see the termination
        }
        thread_.join();
    }
}

void DicomSCPListeningThread::Resume() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        running_ = true;
    }
    resumed_.notify_all();
}

void DicomSCPListeningThread::Terminate() { terminated_.store(true); }

void DicomSCPListeningThread::run() {
    {
        std::unique_lock<std::mutex> guard(mutex_);
        resumed_.wait(guard, [this] { return running_; });
    }
    // A thread terminated before it ever ran has nothing to stop.
    if (!(terminated_.load() && server_->StopRequested())) Execute();
    ended_.store(true);
    if (OwnerThreadGate* gate = waiter_.load()) gate->notify();
}

void DicomSCPListeningThread::Execute() {
    for (;;) {
        if (server_->IsFinished() && terminated_.load()) return;
        server_->ProcessThread();
        // A server that ended on an error but was not told to stop runs again; a stop
        // request without termination keeps it from spinning on a network it will not
        // open again.
        if (server_->StopRequested() && !terminated_.load()) {
            std::unique_lock<std::mutex> guard(mutex_);
            resumed_.wait_for(guard, std::chrono::milliseconds(100));
        }
    }
}

void DicomSCPListeningThread::WaitFor(OwnerThreadGate* gate) {
    if (!thread_.joinable()) return;
    if (gate != nullptr) {
        waiter_.store(gate);
        gate->serveUntil([this] { return ended_.load(); });
        waiter_.store(nullptr);
    }
    thread_.join();
}
