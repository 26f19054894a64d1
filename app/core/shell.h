// Start-up of the receiver, shared by the window and the headless front end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Anonymization;
class SettingsList;
class SynchLog;

// What a front end shows of the start-up; the headless one ignores most of it.
class ShellHost {
  public:
    virtual ~ShellHost() = default;
    virtual void setCaption(const std::string& /*caption*/) {}
    virtual void setApplicationTitle(const std::string& /*title*/) {}
    virtual void showLogTab() {}
    virtual void setAddressLabels(const std::string& /*ae*/, const std::string& /*ip*/,
                                  const std::string& /*port*/) {}
    virtual void showConfigureBox(const std::vector<std::string>& /*summary*/) {}
    // Once the listener thread runs: waits until it listens, or has found that it cannot
    // (it has logged why), or a while has passed without either.
    enum class Listening { Yes, No, NotYetKnown };
    virtual Listening waitUntilListening() { return Listening::Yes; }
    // The anonymisation database is open; automatic() tells whether the setting
    // AutomaticAnonymization switched it on.
    virtual void anonymizationStarted(Anonymization& /*anonymization*/) {}
};

class KeldrinShell {
  public:
    enum class State {
        Running,
        SettingsMissing,
        SettingsUnreadable,
        ListenerNotStarted,
        // The listener thread runs but cannot listen (the port is in use, say).
        NotListening,
        NoListener
    };

    static constexpr const char* kObjectName = "TolvaneKeldrin";
    static constexpr const char* kCaption = "Keldrin, Version 3.0";

    KeldrinShell(SynchLog& log, SettingsList& settings);
    ~KeldrinShell();

    // The main window's start-up steps. initThreads creates and starts the listener;
    // when it is empty start-up ends once the settings and the log are in place. The
    // settings come from configPath when it is given (--config), else from Keldrin.ini
    // beside executablePath.
    State start(const std::string& executablePath, ShellHost& host,
                const std::function<bool()>& initThreads,
                const std::string& configPath = std::string());

    void LogLine(const std::string& line);
    bool debug() const { return debug_; }
    const std::vector<std::string>& connectionSummary() const { return connectionSummary_; }
    // The anonymisation table, fields and switch; null until the settings are loaded.
    Anonymization* anonymization() const { return anonymization_.get(); }
    // The settings file start-up looked for, and why it could not be loaded (the
    // system's reason, as "No such file or directory"); empty once it was loaded.
    const std::string& settingsPath() const { return settingsPath_; }
    const std::string& settingsProblem() const { return settingsProblem_; }
    // The warnings about the settings file that start() logged (the window shows them too).
    const std::vector<std::string>& settingsWarningsAtStart() const { return startWarnings_; }

    // Local date and time by a pattern; empty means "MM/DD/YYYY HH:MM:SS AM/PM".
    static std::string TimeStampText(const std::string& pattern);
    // Part of the path before its last "/", or "" when it has none.
    static std::string ExecutableDirectory(const std::string& path);
    static std::string LocalIPAddress();

    // One text per settings trap in the loaded lines: a boolean whose value is neither
    // exactly TRUE nor FALSE, an integer that is not a whole number, a name with spaces
    // around it, a later line of a name already set. Each names the line and what
    // takes effect; the values keep their exact-match meaning.
    static std::vector<std::string> settingsWarnings(const SettingsList& settings);

  private:
    void logMissingSettings(const std::string& configPath);
    void openAnonymization();
    // LogFile: every later line also goes to that file (under BaseDir when relative).
    void openLogFile();
    SynchLog& log_;
    SettingsList& settings_;
    bool debug_ = true;
    std::vector<std::string> connectionSummary_;
    std::unique_ptr<Anonymization> anonymization_;
    std::string settingsPath_;
    std::string settingsProblem_;
    std::vector<std::string> startWarnings_;
};
