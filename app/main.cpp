#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commandline.h"
#include "headless.h"
#include "indextool.h"
#include "platform.h"

#ifdef KELDRIN_WITH_GUI
#include <QApplication>
#include <QMessageBox>

#include "about.h"
#include "helpfile.h"
#include "listener.h"
#include "mainwindow.h"
#include "platform.h"
#endif

namespace {

// A local X display ":N" (or ":N.S") is usable only when its server socket exists; a
// stale DISPLAY would otherwise end the program inside the GUI library.
bool xDisplayReachable(const std::string& display) {
    if (display.empty() || display[0] != ':') return true;  // remote: let the GUI try
    std::string number = display.substr(1);
    number = number.substr(0, number.find('.'));
    if (number.empty()) return false;
    struct stat info {};
    return ::stat(("/tmp/.X11-unix/X" + number).c_str(), &info) == 0;
}

bool displayAvailable() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    if (wayland && *wayland) return true;
    return display && *display && xDisplayReachable(display);
}

#ifdef KELDRIN_WITH_GUI
int runWindow(char* programName, const std::string& configPath) {
    // The options are ours; the GUI library gets only the program name.
    int guiArgc = 1;
    char* guiArgv[] = {programName, nullptr};
    QApplication app(guiArgc, guiArgv);
    QApplication::setApplicationName("Keldrin");
    try {
        // The constructor runs the whole start-up, the modal Configure box included.
        TTolvaneKeldrin window(platform::executablePath(), storageListenerFactory(), nullptr,
                               configPath);
        window.setDialogs(new TAboutBox(&window), new THelpFileForm(&window));
        window.show();
        return app.exec();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, "Keldrin", QString::fromUtf8(error.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, "Keldrin", "An unexpected error ended Keldrin.");
    }
    return 1;
}
#else
// Where the window program lies relative to this one's directory when both packages are
// installed (bin/keldrin and lib/keldrin/keldrin-window under one prefix).
constexpr const char* kWindowProgram = "/../lib/keldrin/keldrin-window";

// Built without the window: hands over to the window program when it is installed, with
// the same options and, when none was given, this program's own settings file.
void runInstalledWindow(int argc, char** argv, const std::string& configPath) {
    const std::string exe = platform::executablePath();
    const std::string dir = exe.substr(0, exe.rfind('/'));
    const std::string window = dir + kWindowProgram;
    if (::access(window.c_str(), X_OK) != 0) return;
    std::vector<std::string> args{window};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (configPath.empty()) args.push_back("--config=" + dir + "/Keldrin.ini");
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(window.c_str(), pointers.data());
    std::fprintf(stderr, "keldrin: cannot start %s (%s); running headless\n", window.c_str(),
                 std::strerror(errno));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    CommandLineOptions options;
    std::string error;
    if (!parseCommandLine(argc, argv, options, error)) {
        std::fprintf(stderr, "keldrin: %s\n%s", error.c_str(), usageText().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", versionText().c_str());
        return 0;
    }
    if (options.list || options.reindex || options.queue)
        return runIndexCommand(options, platform::executablePath());
    const bool headless = options.headless || !displayAvailable();
#ifdef KELDRIN_WITH_GUI
    if (!headless) return runWindow(argv[0], options.configPath);
#else
    if (!headless) runInstalledWindow(argc, argv, options.configPath);
#endif
    return runHeadless(options.configPath);
}
