// Start-up of the receiver, shared by the window and the headless front end.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
};

class KeldrinShell {
  public:
    enum class State {
        Running,
        SettingsMissing,
        SettingsUnreadable,
        ListenerNotStarted,
        NoListener
    };

    static constexpr const char* kObjectName = "TolvaneKeldrin";
    static constexpr const char* kCaption = "Keldrin, Version 3.0";

    KeldrinShell(SynchLog& log, SettingsList& settings) : log_(log), settings_(settings) {}

    // The main window's start-up steps. initThreads creates and starts the listener;
    // when it is empty start-up ends once the settings and the log are in place.
    State start(const std::string& executablePath, ShellHost& host,
                const std::function<bool()>& initThreads);

    void LogLine(const std::string& line);
    bool debug() const { return debug_; }
    const std::vector<std::string>& connectionSummary() const { return connectionSummary_; }
    // The settings file start-up looked for, and why it could not be loaded (the
    // system's reason, as "No such file or directory"); empty once it was loaded.
    const std::string& settingsPath() const { return settingsPath_; }
    const std::string& settingsProblem() const { return settingsProblem_; }

    // Local date and time by a pattern; empty means "MM/DD/YYYY HH:MM:SS AM/PM".
    static std::string TimeStampText(const std::string& pattern);
    // Part of the path before its last "/", or "" when it has none.
    static std::string ExecutableDirectory(const std::string& path);
    static std::string LocalIPAddress();

  private:
    void logMissingSettings();
    SynchLog& log_;
    SettingsList& settings_;
    bool debug_ = true;
    std::vector<std::string> connectionSummary_;
    std::string settingsPath_;
    std::string settingsProblem_;
};
