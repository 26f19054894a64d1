/*
 * Takes the receiver from a settings path to a listening server, logging the stages and telling a
 * ShellHost what to show. start() drives the rest in a fixed order: load the settings, open the
 * log file, log the settings warnings, create the Anonymization, start it up, start the listener
 * and wait for it, then publish the addresses. Settings that cannot be loaded or a listener thread
 * that does not start end the sequence early with their own State, whereas a listener that cannot
 * listen still reaches the end. The static helpers use no shell state and can be called without a
 * KeldrinShell.
 */
#include "shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "Anonymization.h"
#include "logfile.h"
#include "platform.h"
#include "settings.h"
#include "settingsschema.h"
#include "synchlog.h"
#include "timestamp.h"

// Both references are kept, not copied: the log and the settings must outlive the shell, and the
// Anonymization made in start() is handed both as well.
KeldrinShell::KeldrinShell(SynchLog& log, SettingsList& settings)
    : log_(log), settings_(settings) {}

// The listener thread, which uses the anonymisation, has ended before the shell goes.
KeldrinShell::~KeldrinShell() = default;

void KeldrinShell::LogLine(const std::string& line) { log_.AddLine(line); }

std::string KeldrinShell::ExecutableDirectory(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string KeldrinShell::LocalIPAddress() { return platform::localIPAddress(); }

namespace {

// Lowers the letters of text but not those of token, so a token has to be written in lower case. A
// text that ends inside the token is no match.
bool startsWithNoCase(const std::string& text, size_t at, const char* token) {
    for (size_t i = 0; token[i] != '\0'; ++i) {
        if (at + i >= text.size()) return false;
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != token[i]) return false;
    }
    return true;
}

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Accepts one optional sign and then at least one digit, with nothing else around: "+5" and "-12"
// pass, while "", "-" and "5 " do not. settingsWarnings() asks this before inRange(), because
// strtoll() alone would read "12ab" as 12.
bool wholeNumber(const std::string& text) {
    std::string::size_type i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// A whole number inside the row's range (one too large for any integer is outside).
bool inRange(const std::string& text, const SettingRow& row) {
    // strtoll() sets errno on overflow but does not reset it on success, so an old ERANGE would
    // reject a good number. "99999999999999999999" comes back clamped with ERANGE and counts as
    // outside, whatever the row's maximum is.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return errno != ERANGE && v >= row.minimum && v <= row.maximum;
}

std::string twoDigits(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// Why a file cannot be read, in the system's words.
std::string fileProblem(const std::string& path) {
    // Opening alone does not show the problem in every case: a directory opens for reading and
    // fails at the first read(), so one byte is tried too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    char byte;
    const ssize_t got = ::read(fd, &byte, 1);
    // Kept before close(), which may set errno itself.
    const int error = errno;
    ::close(fd);
    return got < 0 ? std::strerror(error) : "it could not be read";
}

}  // namespace

// Walks the pattern from left to right, replacing tokens and copying other characters. At 14:07 on
// 5 March 2026, "mm/dd/yyyy hh:mm" gives "03/05/2026 14:07": the first mm is the month, the second
// follows an hour and becomes the minutes.
std::string KeldrinShell::TimeStampText(const std::string& pattern) {
    if (pattern.empty()) return defaultTimeStamp();
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const std::string fmt = pattern.empty() ? "mm/dd/yyyy hh:nn:ss am/pm" : pattern;
    const bool twelveHour =
        fmt.find("am/pm") != std::string::npos || fmt.find("AM/PM") != std::string::npos;
    int hour = t.tm_hour;
    if (twelveHour) {
        // Hour 0 becomes 12 and 13 becomes 1, while 12 stays 12 by way of 12 % 12 = 0. AM or PM is
        // later taken from t.tm_hour, since hour has lost that half of the day.
        hour = hour % 12;
        if (hour == 0) hour = 12;
    }
    // Tokens of the usual date/time patterns: yyyy yy mm m dd d hh h nn n ss s am/pm.
    std::string out;
    size_t i = 0;
    bool lastWasHour = false;
    while (i < fmt.size()) {
        // Longer tokens are tested before their own beginnings: with yy ahead of yyyy, the year
        // 2026 would come out as 2626.
        if (startsWithNoCase(fmt, i, "am/pm")) {
            out += t.tm_hour < 12 ? "AM" : "PM";
            i += 5;
        } else if (startsWithNoCase(fmt, i, "yyyy")) {
            out += std::to_string(t.tm_year + 1900);
            i += 4;
        } else if (startsWithNoCase(fmt, i, "yy")) {
            out += twoDigits((t.tm_year + 1900) % 100);
            i += 2;
        } else if (startsWithNoCase(fmt, i, "mm") && !lastWasHour) {
            out += twoDigits(t.tm_mon + 1);
            i += 2;
        } else if (startsWithNoCase(fmt, i, "dd")) {
            out += twoDigits(t.tm_mday);
            i += 2;
        } else if (startsWithNoCase(fmt, i, "hh")) {
            out += twoDigits(hour);
            i += 2;
            // The continue skips the reset at the end of the loop, which would otherwise forget
            // the hour before its minutes are reached.
            lastWasHour = true;
            continue;
        } else if (startsWithNoCase(fmt, i, "nn") ||
                   (startsWithNoCase(fmt, i, "mm") && lastWasHour)) {
            out += twoDigits(t.tm_min);
            i += 2;
        } else if (startsWithNoCase(fmt, i, "ss")) {
            out += twoDigits(t.tm_sec);
            i += 2;
        } else {
            char c = fmt[i];
            out += c;
            ++i;
            // In "hh:mm" the colon keeps the hour in mind; in "hh mm" the space drops it, and mm
            // is the month.
            if (c != ':') lastWasHour = false;
            continue;
        }
        lastWasHour = false;
    }
    return out;
}

namespace {

// The fields of a directory script ("/" between levels, "_" within one) that do not name
// a tag as two characters (0x by convention; they are not read) and eight hexadecimal
// digits.
std::vector<std::string> malformedDirectoryFields(const std::string& script) {
    // A field is checked when a separator ends it. "0x00100020/PatientID" returns PatientID, which
    // has nine characters instead of ten. Empty fields, as between the slashes of "a//b", are not
    // reported.
    std::vector<std::string> bad;
    std::string field;
    auto check = [&] {
        bool tag = field.size() == 10;
        for (size_t k = 2; tag && k < field.size(); ++k)
            tag = std::isxdigit(static_cast<unsigned char>(field[k])) != 0;
        if (!field.empty() && !tag) bad.push_back(field);
        field.clear();
    };
    for (char c : script) {
        if (c == '/' || c == '_')
            check();
        else
            field += c;
    }
    // The last field has no separator behind it and would be missed without this call.
    check();
    return bad;
}

}  // namespace

// Goes through the lines in order, testing first the line, then its name, then its value. A line
// that repeats a name, has blanks around its name or names no setting leaves the loop with that
// one warning. Numbers in the texts start at 1, hence i + 1.
std::vector<std::string> KeldrinShell::settingsWarnings(const SettingsList& settings) {
    std::vector<std::string> warnings;
    const std::vector<std::string> lines = settings.lines();
    std::map<std::string, size_t> firstLines;  // upper-case name -> its first line number
    auto warn = [&](size_t number, const std::string& text) {
        warnings.push_back("Warning, settings line " + std::to_string(number) + ": " + text);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string::size_type eq = line.find('=');
        if (eq == std::string::npos) continue;
        // A comment line: ";" (or "#") first.
        const std::string::size_type start = line.find_first_not_of(" \t");
        // The line holds an "=", so a character that is not blank exists and start is a valid
        // index.
        if (line[start] == ';' || line[start] == '#') continue;
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        std::string key = upperCase(name);
        // The AE title of a move destination keeps its letter case: MoveDestination.viewer
        // and MoveDestination.VIEWER name two destinations.
        static const std::string kMoveDestination = "MOVEDESTINATION.";
        if (key.compare(0, kMoveDestination.size(), kMoveDestination) == 0)
            key = kMoveDestination + name.substr(kMoveDestination.size());
        const auto first = firstLines.emplace(key, i + 1);
        if (!first.second) {
            warn(i + 1, line + " is ignored: line " + std::to_string(first.first->second) +
                            " sets " + name + " first");
            continue;
        }

        const std::string::size_type begin = name.find_first_not_of(" \t");
        const std::string::size_type end = name.find_last_not_of(" \t");
        // A name that is empty or blank throughout gives npos for begin; the first test keeps it
        // away from the substr() below and leaves it to findSetting().
        if (begin != std::string::npos && (begin != 0 || end + 1 != name.size())) {
            warn(i + 1, line + " sets \"" + name + "\", not " +
                            name.substr(begin, end - begin + 1) +
                            ": spaces around a name count, so the line is ignored");
            continue;
        }
        const SettingRow* row = findSetting(name);
        if (row == nullptr) {
            const char* closest = closestSettingName(name);
            if (closest != nullptr)
                warn(i + 1, name + " is not a setting; did you mean " + closest + "?");
            else
                warn(i + 1, name + " is not a setting Keldrin reads: the line is ignored");
            continue;
        }
        if (row->kind == SettingKind::Text && !value.empty() &&
            (std::isspace(static_cast<unsigned char>(value.front())) ||
             std::isspace(static_cast<unsigned char>(value.back()))))
            warn(i + 1, "the value of " + name + " begins or ends with spaces, which count: \"" +
                            value + "\"");
        if (key == "DIRECTORYSTRUCTURE") {
            for (const std::string& field : malformedDirectoryFields(value))
                warn(i + 1, "DirectoryStructure field \"" + field +
                                "\" is not 0x and eight hexadecimal digits: its directory level "
                                "is named (null)");
        }
        // The comparison is exact, so "True" and " TRUE" are reported. A flag whose row has no
        // stays text is passed over.
        if (row->kind == SettingKind::Flag && row->stays != nullptr && value != "TRUE" &&
            value != "FALSE") {
            warn(i + 1, line + " is not " + row->literal + ": " + row->stays);
        } else if (row->kind == SettingKind::Number) {
            const std::string stays =
                std::string(row->name) + " stays " + std::to_string(row->defaultNumber);
            // An empty value lands here too, since wholeNumber() wants at least one digit.
            if (!wholeNumber(value)) {
                warn(i + 1, line + " is not a whole number: " + stays);
            } else if (row->hasRange() && !inRange(value, *row)) {
                warn(i + 1, line + " is outside " + std::to_string(row->minimum) + " to " +
                                std::to_string(row->maximum) + ": " + stays);
            }
        }
    }
    return warnings;
}

// These lines reach log_ but not the log file, because openLogFile() runs only after the settings
// have loaded.
void KeldrinShell::logMissingSettings(const std::string& configPath) {
    if (!configPath.empty()) {
        // The file was named on the command line: say which one is missing.
        static const char* const kHead[] = {
            " ", " ", "ERROR    ERROR    ERROR    ERROR    ERROR    ERROR    ERROR", " "};
        for (const char* line : kHead) LogLine(line);
        LogLine("    The settings file \"" + configPath + "\" given with --config");
        LogLine("could not be found.");
        LogLine(" ");
        LogLine(" Please correct the problem and restart Keldrin.");
        return;
    }
    static const char* const kLines[] = {
        " ",
        " ",
        "ERROR    ERROR    ERROR    ERROR    ERROR    ERROR    ERROR",
        " ",
        "    The file \"Keldrin.ini\" could not be found in the same",
        "directory as Keldrin.exe",
        " ",
        "    The .ini file must be present in the same directory as the .exe file",
        "and the .ini file must be called \"Keldrin.ini\" ",
        " ",
        " Please correct the problem and restart Keldrin.",
    };
    for (const char* line : kLines) LogLine(line);
}

KeldrinShell::State KeldrinShell::start(const std::string& executablePath, ShellHost& host,
                                        const std::function<bool()>& initThreads,
                                        const std::string& configPath) {
    host.setCaption(kCaption);
    LogLine(TimeStampText("") + "  Initializing Keldrin with the");
    LogLine(std::string(42, ' ') +
            (configPath.empty() ? std::string("file called Keldrin.ini") : "file " + configPath));

    const std::string path =
        configPath.empty() ? ExecutableDirectory(executablePath) + "/Keldrin.ini" : configPath;
    settingsPath_ = path;
    const SettingsList::LoadResult loaded = settings_.loadFromFile(path);
    // LoadResult tells the kind of failure but not its cause, so the file is opened again to ask
    // the system.
    if (loaded != SettingsList::LoadResult::Loaded) settingsProblem_ = fileProblem(path);
    switch (loaded) {
        case SettingsList::LoadResult::Missing:
            logMissingSettings(configPath);
            host.showLogTab();
            return State::SettingsMissing;
        case SettingsList::LoadResult::Unreadable:
            LogLine(TimeStampText("") + "  Error loading ini file...");
            LogLine(TimeStampText("") + "  System Halted...");
            return State::SettingsUnreadable;
        case SettingsList::LoadResult::Loaded:
            break;
    }

    // Opened before the warnings are logged, so that the file gets them too.
    openLogFile();
    startWarnings_ = settingsWarnings(settings_);
    for (const std::string& warning : startWarnings_) {
        LogLine(TimeStampText("") + "  " + warning);
    }
    host.setApplicationTitle(settings_.value("ApplicationTitle"));
    // Made even when no listener is wanted, so anonymization() is not null after
    // State::NoListener.
    anonymization_ = std::make_unique<Anonymization>(settings_, &log_);

    // An empty std::function tests false, and calling it would throw std::bad_function_call. This
    // path returns before openAnonymization().
    if (!initThreads) return State::NoListener;
    // Open before the listener runs, so that AutomaticAnonymization holds for the very
    // first object that arrives.
    openAnonymization();
    if (!initThreads()) {
        LogLine(TimeStampText("") + "  Couldn't initialize threads.  System Halted...");
        return State::ListenerNotStarted;
    }
    // Started only once it listens: a port in use is not a successful start.
    const ShellHost::Listening listening = host.waitUntilListening();
    if (listening == ShellHost::Listening::Yes) {
        LogLine(" ");
        LogLine("    Keldrin Started Successfully.");
        LogLine(" ");
    } else if (listening == ShellHost::Listening::NotYetKnown) {
        LogLine(TimeStampText("") +
                "  Keldrin is still setting up its network; the \"Listening\" line follows "
                "once it receives.");
    }

    // Until this line debug() gives the member's starting value, true, and it keeps that after an
    // early return.
    debug_ = settings_.flag("Debug");
    if (debug_) {
        LogLine(TimeStampText("") + "(" + kObjectName +
                "::TFDicomSCPForm): Success Initializing Threads...");
        LogLine(TimeStampText("") + "(" + kObjectName +
                "::TFDicomSCPForm): Ending Initialization...");
    }

    const std::string ae = settings_.value("AEtitle");
    // With ListeningAddress naming one address, that is the one senders must use.
    const std::string only = settings_.value("ListeningAddress");
    // An empty value and the wildcard addresses name no single address a sender could use, so the
    // machine's own is shown in their place.
    const bool anyAddress = only.empty() || only == "0.0.0.0" || only == "::" || only == "[::]";
    const std::string ip = anyAddress ? LocalIPAddress() : only;
    std::string port = std::to_string(settings_.number("ListeningPort"));
    // With TlsPort the TLS port shows beside the plain one (alone when ListeningPort=0
    // closes that).
    const std::string tlsPort = settings_.value("TlsPort");
    // ListeningPort 104 with TlsPort 2762 gives "104, TLS 2762"; ListeningPort 0 gives "TLS 2762".
    if (!tlsPort.empty()) port = (port == "0" ? "" : port + ", ") + "TLS " + tlsPort;
    host.setAddressLabels("AE Title:         " + ae, "IP Address:    " + ip,
                          "Port Number: " + port);
    connectionSummary_ = {ae, ip, port};
    // Where senders are to send only when something receives there; the failure is shown
    // instead.
    if (listening != ShellHost::Listening::No) host.showConfigureBox(connectionSummary_);
    host.anonymizationStarted(*anonymization_);
    // NotListening is returned after the labels and anonymizationStarted(), so the front end can
    // still show the anonymisation.
    return listening == ShellHost::Listening::No ? State::NotListening : State::Running;
}

void KeldrinShell::openLogFile() {
    std::string path = settings_.value("LogFile");
    if (path.empty()) return;
    // A relative name lies under BaseDir, like the image tree.
    if (path.front() != '/') {
        // With BaseDir "/data", "logs/k.log" becomes "/data/logs/k.log". Without BaseDir the name
        // stays relative to the working directory of the process.
        const std::string base = settings_.value("BaseDir");
        if (!base.empty()) path = base + "/" + path;
    }
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare "k.log" has an empty parent, so there is nothing to create. The error is dropped here
    // because a missing directory makes file->open() fail, and that failure is logged.
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    // Widened before the shift: 4096 MB is 4294967296 bytes, which 32 bits cannot hold.
    const uint64_t maxBytes = static_cast<uint64_t>(settings_.number("LogFileMaxMB")) << 20;
    auto file = std::make_unique<LogFile>(path, maxBytes);
    const std::string failure = file->open();
    // A log file that cannot be opened does not stop start-up: the LogFile is destroyed on return
    // and log_ goes on without it.
    if (!failure.empty()) {
        LogLine(TimeStampText("") + "  Warning: " + failure + "; the log is not copied there");
        return;
    }
    // The lines of this start that came before the settings were read.
    file->write({TimeStampText("") + "  Initializing Keldrin with the",
                 std::string(42, ' ') + "file " + settingsPath_});
    // The opening lines went straight to the file, since log_ has already received its own. From
    // here log_ owns the file.
    log_.setFile(std::move(file));
}

void KeldrinShell::openAnonymization() {
    anonymization_->startUp();
    // AutomaticAnonymization=TRUE does at start what ticking the check box does, with the
    // project identifier from the settings in place of the dialog's.
    if (settings_.flag("AutomaticAnonymization")) {
        // An empty ProjectLeader leaves the project as startUp() left it. The project is set
        // before the switch goes on, so that no object is anonymised under the former one, and
        // currentIdentifier() is asked after both.
        const std::string project = settings_.value("ProjectLeader");
        if (!project.empty()) anonymization_->setProjectLeader(project);
        anonymization_->setAutomatic(true);
        LogLine(TimeStampText("") + "  Automatic anonymization is on for project " +
                settings_.value("ProjectLeader") + "; next new patient " +
                anonymization_->currentIdentifier() + "; database " +
                anonymization_->databasePath());
    }
}
