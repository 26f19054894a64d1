/*
 * Decides from a comma-separated list whether a peer may store. Entries are tried in order, each
 * one's title, address and certificate name in turn, and the first that passes all it asks for
 * admits the peer. Failing that, the reason tells how close an entry came.
 */
#include "StoragePeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "MoveDestination.h"
#include "dulkeys.h"
#include "settings.h"

namespace {

// A numeric address in the form the peer's own address is written in (so that
// "0:0::1" and "::1" are one address); any other text as it is.
std::string canonicalAddress(std::string text) {
    // An IPv6 address may be listed in square brackets; they go before parsing, as inet_pton does
    // not accept them.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1 &&
        inet_ntop(AF_INET, bytes, out, sizeof out) != nullptr)
        return out;
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1 &&
        inet_ntop(AF_INET6, bytes, out, sizeof out) != nullptr)
        return out;
    return text;
}

}  // namespace

bool storagePeerListed(const std::string& list, const std::string& calling,
                       const std::string& address, const std::string& commonName,
                       std::string* reason) {
    const std::string title = aeTitleWithoutSpaces(calling);
    const std::string from = canonicalAddress(address);
    std::stringstream entries(list);
    std::string entry;
    std::string closest;
    // A comma always ends an entry, even inside a certificate name.
    while (std::getline(entries, entry, ',')) {
        entry = aeTitleWithoutSpaces(entry);
        std::string name;
        // The certificate part is cut off before '@' is looked for, so a name containing '@' is
        // not taken for an address. "CT1@ADDR#CN=scan" gives name "scan", then title "CT1" and
        // address "ADDR".
        const auto hash = entry.find('#');
        if (hash != std::string::npos) {
            name = entry.substr(hash + 1);
            entry = aeTitleWithoutSpaces(entry.substr(0, hash));
            if (name.rfind("CN=", 0) == 0) name = name.substr(3);
        }
        const auto at = entry.find('@');
        const std::string listed = aeTitleWithoutSpaces(entry.substr(0, at));
        // An entry without a title matches nobody, not even a peer whose own title is empty.
        if (listed.empty() || listed != title) continue;
        if (at != std::string::npos && canonicalAddress(entry.substr(at + 1)) != from) {
            // The search goes on, as the same title may be listed again with another address. This
            // reason never replaces an earlier one, whereas a certificate mismatch below does,
            // having passed the address check.
            if (closest.empty()) closest = "listed in StoragePeers, but not from address " + from;
            continue;
        }
        if (hash != std::string::npos && name != commonName) {
            closest = commonName.empty()
                          ? "listed in StoragePeers with a certificate, but it showed none"
                          : "listed in StoragePeers, but not with the certificate of " + commonName;
            continue;
        }
        return true;
    }
    *reason = closest.empty() ? "calling AE title not in StoragePeers" : closest;
    return false;
}
