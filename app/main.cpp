#include <cstdlib>
#include <cstring>
#include <exception>

#include "headless.h"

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

bool displayAvailable() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return (display && *display) || (wayland && *wayland) || (platform && *platform);
}

#ifdef KELDRIN_WITH_GUI
int runWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Keldrin");
    try {
        // The constructor runs the whole start-up, the modal Configure box included.
        TTolvaneKeldrin window(platform::executablePath(), storageListenerFactory());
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
#endif

}  // namespace

int main(int argc, char** argv) {
    bool headless = !displayAvailable();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
    }
#ifdef KELDRIN_WITH_GUI
    if (!headless) return runWindow(argc, argv);
#endif
    return runHeadless();
}
