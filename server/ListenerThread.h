// The listener thread: runs the storage server's main loop until it is told to stop.
//
// Use from the front end (window or headless), all on its own thread:
//   auto* thread = new DicomSCPListeningThread(sink, settings, true);   // suspended
//   if (!thread->Created()) ... "Error Initializing listening thread..."
//   ... set up the grid ...
//   thread->Resume();
//   ... later, to stop (the close sequence):
//   thread->Server()->RequestStop(true);
//   thread->Terminate();
//   thread->WaitFor(&gate);        // serves log hand-overs until the thread has ended
//   delete thread;                 // destroys the server and its toolkit objects
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ServerLinks.h"

class IncomingStudySink;
class OwnerThreadGate;
class SettingsList;
class SimpleStorage;

class DicomSCPListeningThread {
  public:
    // Reads BaseDir, ImagesDir, IncomingDir, ListeningPort (104) and Debug, builds the
    // server (which creates the directories; it logs to links.log and anonymises with
    // links.anonymization) and creates the thread. With createSuspended the thread waits
    // for Resume() before it runs anything; otherwise it starts at once.
    DicomSCPListeningThread(IncomingStudySink* owner, SettingsList& settings, bool createSuspended,
                            const ServerLinks& links = ServerLinks());
    // Requests the stop and waits for the thread when that was not done before.
    ~DicomSCPListeningThread();
    DicomSCPListeningThread(const DicomSCPListeningThread&) = delete;
    DicomSCPListeningThread& operator=(const DicomSCPListeningThread&) = delete;

    // False when the operating system could not create the thread.
    bool Created() const { return created_; }
    // Lets a suspended thread run. Calling it again does nothing.
    void Resume();
    // The termination request: the thread ends once the server has finished.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // True once Execute has returned.
    bool Ended() const { return ended_.load(); }
    // Waits until the thread has ended. With a gate, keeps serving the log insertions
    // the listener hands over meanwhile (the gate's owner thread must be the caller).
    void WaitFor(OwnerThreadGate* gate);

    SimpleStorage* Server() { return server_.get(); }

    const std::string& baseDir() const { return baseDir_; }
    const std::string& imagesDir() const { return imagesDir_; }
    const std::string& incomingDir() const { return incomingDir_; }
    int port() const { return port_; }

  private:
    // The thread's body: ProcessThread again and again until finished and terminated.
    void Execute();
    void run();

    IncomingStudySink* owner_;
    SettingsList& settings_;
    std::string baseDir_;
    std::string imagesDir_;
    std::string incomingDir_;
    int port_ = 104;
    bool debug_ = true;
    std::unique_ptr<SimpleStorage> server_;

    std::thread thread_;
    bool created_ = false;
    std::mutex mutex_;
    std::condition_variable resumed_;
    bool running_ = false;  // released from suspension
    std::atomic<bool> terminated_{false};
    std::atomic<bool> ended_{false};
    std::atomic<OwnerThreadGate*> waiter_{nullptr};
};
