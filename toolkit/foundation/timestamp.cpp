#include "timestamp.h"

#include <ctime>

std::string defaultTimeStamp() {
    // Each object asks twice or more within the same second: the text of the last second
    // asked for is kept (per thread).
    thread_local std::time_t formattedSecond = -1;
    thread_local std::string formatted;
    const std::time_t now = std::time(nullptr);
    if (now != formattedSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%m/%d/%Y %I:%M:%S %p", &local);
        formatted = text;
        formattedSecond = now;
    }
    return formatted;
}
