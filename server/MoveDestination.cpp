/*
 * Turns settings lines into destinations: a lookup scans the lines in order, and the first one
 * that names the wanted title decides the outcome through the address parser. Nothing is cached,
 * so each call works on the lines as they stand, and the caller's destination is written only when
 * parsing succeeds.
 */
#include "MoveDestination.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "settings.h"

namespace {

constexpr const char kPrefix[] = "MoveDestination.";

}  // namespace

bool parseDestinationAddress(const std::string& text, MoveDestination* destination) {
    std::string value = text;
    constexpr const char kTls[] = "tls://";
    const bool tls = value.compare(0, sizeof kTls - 1, kTls) == 0;
    if (tls) value = value.substr(sizeof kTls - 1);
    // The last colon splits off the port, so ::1:104 yields the host ::1, which the next check
    // refuses because it still holds a colon.
    const auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return false;
    const std::string host = value.substr(0, colon);
    if (host.find(':') != std::string::npos || host.size() > 64) return false;
    const std::string port = value.substr(colon + 1);
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // Text left after the digits, as in 104x, fails here; a number too large for long is clamped
    // by strtol and fails the upper bound.
    if (end == port.c_str() || *end != '\0' || number < 1 || number > 65535) return false;
    destination->host = host;
    destination->port = static_cast<int>(number);
    destination->tls = tls;
    return true;
}

std::string aeTitleWithoutSpaces(const std::string& title) {
    const auto first = title.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return title.substr(first, title.find_last_not_of(' ') - first + 1);
}

MoveDestinationLookup findMoveDestination(const SettingsList& settings, const std::string& title,
                                          MoveDestination* destination) {
    return findDestination(settings, kPrefix, title, destination);
}

MoveDestinationLookup findDestination(const SettingsList& settings, const char* prefix,
                                      const std::string& title, MoveDestination* destination) {
    const size_t prefixLength = std::strlen(prefix);
    const std::string wanted = aeTitleWithoutSpaces(title);
    if (wanted.empty()) return MoveDestinationLookup::Unknown;
    for (const std::string& line : settings.lines()) {
        const auto equals = line.find('=');
        // At least one character must stand between prefix and equals sign, which also keeps the
        // subtraction below from wrapping. With MoveDestination.ARCHIVE=pacs:104 the prefix length
        // is 16, equals is 23 and 7 characters are compared.
        if (equals == std::string::npos || equals <= prefixLength) continue;
        if (strncasecmp(line.c_str(), prefix, prefixLength) != 0) continue;
        if (line.compare(prefixLength, equals - prefixLength, wanted) != 0) continue;
        return parseDestinationAddress(line.substr(equals + 1), destination)
                   ? MoveDestinationLookup::Found
                   : MoveDestinationLookup::Invalid;
    }
    return MoveDestinationLookup::Unknown;
}
