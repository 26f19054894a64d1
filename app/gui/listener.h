// What the window needs of the listener thread: start it, stop it, and know when it
// has ended. The window talks to the thread only through this interface, so that its
// tests can run with a stand-in thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

class IncomingStudySink;
class OwnerThreadGate;
class SettingsList;
class SynchLog;
class Anonymization;

class ListenerHandle {
  public:
    virtual ~ListenerHandle() = default;
    // Starts the suspended thread.
    virtual void Resume() = 0;
    // Asks the server to stop waiting for connections (its RequestStop with true).
    virtual void RequestStop() = 0;
    // Tells the thread to return once its server has finished.
    virtual void Terminate() = 0;
    // Waits until the thread's body has returned, carrying out the log insertions the
    // thread hands over through the gate meanwhile (the caller owns the gate).
    virtual void WaitFor(OwnerThreadGate& gate) = 0;
    // Called on the listener thread, with the exit status and the reason, when the
    // server cannot go on and the process is to end (the network cannot be set up).
    // The thread then waits for the termination request instead of ending the process,
    // so that the window can tell the user first.
    using FailureHandler = std::function<void(int status, const std::string& reason)>;
    virtual void SetFailureHandler(FailureHandler /*handler*/) {}
    // After Resume: waits at most milliseconds until the thread has set up its network or
    // found that it cannot, carrying out the log insertions meanwhile (the caller owns the
    // gate). A stand-in thread that does not say counts as listening.
    enum class Start { Listening, Failed, NotYetKnown };
    virtual Start WaitUntilListening(OwnerThreadGate& /*gate*/, int /*milliseconds*/) {
        return Start::Listening;
    }
};

// Creates the listener thread suspended, for the grid sink, the settings list, the log and
// the anonymisation (either may be null); returns null when the thread cannot be created.
using ListenerFactory = std::function<std::unique_ptr<ListenerHandle>(
    IncomingStudySink* owner, SettingsList& settings, SynchLog* log, Anonymization* anonymization)>;

// The factory of the real listener thread (DicomSCPListeningThread). Empty when this
// build has no listener thread.
ListenerFactory storageListenerFactory();
