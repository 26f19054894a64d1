#include "headless.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "platform.h"
#include "settings.h"
#include "shell.h"

void StdoutLogView::appendLine(const std::string& line) {
    MemoryLogView::appendLine(line);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int runHeadless() {
    // SIGINT and SIGTERM are taken by sigwait below; block them before any thread starts
    // so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    StdoutLogView view;
    SynchLog log(view);
    SettingsList settings;
    KeldrinShell shell(log, settings);
    ShellHost host;
    KeldrinShell::State state = shell.start(platform::executablePath(), host, {});
    if (state == KeldrinShell::State::SettingsMissing) return 1;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
