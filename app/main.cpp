#include <cstdlib>
#include <cstring>

#include "headless.h"

#ifdef KELDRIN_WITH_GUI
#include <QApplication>

#include "mainwindow.h"
#endif

namespace {

bool displayAvailable() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return (display && *display) || (wayland && *wayland) || (platform && *platform);
}

}  // namespace

int main(int argc, char** argv) {
    bool headless = !displayAvailable();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
    }
#ifdef KELDRIN_WITH_GUI
    if (!headless) {
        QApplication app(argc, argv);
        QApplication::setApplicationName("Keldrin");
        TTolvaneKeldrin window;
        window.show();
        return app.exec();
    }
#endif
    return runHeadless();
}
