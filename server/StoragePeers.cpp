#include "StoragePeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "MoveDestination.h"
#include "SimpleStorage.h"
#include "dulkeys.h"
#include "settings.h"

namespace {

// The peer's own IP address (never a name from the resolver, which the peer may control).
std::string peerAddress(DulAssociationKey* association) {
    if (association == nullptr || association->socket == DUL_NO_SOCKET) return std::string();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(association->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
            inet_ntop(AF_INET, a6.sin6_addr.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    }
    return text;
}

// A numeric address in the form the peer's own address is written in (so that
// "0:0::1" and "::1" are one address); any other text as it is.
std::string canonicalAddress(std::string text) {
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
    while (std::getline(entries, entry, ',')) {
        entry = aeTitleWithoutSpaces(entry);
        std::string name;
        const auto hash = entry.find('#');
        if (hash != std::string::npos) {
            name = entry.substr(hash + 1);
            entry = aeTitleWithoutSpaces(entry.substr(0, hash));
            if (name.rfind("CN=", 0) == 0) name = name.substr(3);
        }
        const auto at = entry.find('@');
        const std::string listed = aeTitleWithoutSpaces(entry.substr(0, at));
        if (listed.empty() || listed != title) continue;
        if (at != std::string::npos && canonicalAddress(entry.substr(at + 1)) != from) {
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

bool SimpleStorage::storagePeerAllowed(std::string* reason) const {
    const std::string list = settings_.value("StoragePeers");
    if (list.empty()) return true;  // everyone, as without the setting
    const std::string commonName =
        session_.association != nullptr ? session_.association->peerCommonName : "";
    return storagePeerListed(list, session_.params.callingAPTitle, storagePeerAddress(), commonName,
                             reason);
}

std::string SimpleStorage::storagePeerAddress() const {
    return session_.association != nullptr ? session_.association->peerAddress : std::string();
}

bool SimpleStorage::queryRetrieveAllowed(std::string* reason) const {
    if (!options_.storedQueryRetrieve) return true;
    const std::string calling = aeTitleWithoutSpaces(session_.params.callingAPTitle);
    const std::string address = peerAddress(session_.association);
    std::stringstream entries(settings_.value("QueryRetrievePeers"));
    std::string entry;
    bool listed = false;
    while (std::getline(entries, entry, ',')) {
        entry = aeTitleWithoutSpaces(entry);
        const auto at = entry.find('@');
        const std::string title = at == std::string::npos ? entry : entry.substr(0, at);
        if (title.empty() || title != calling) continue;
        listed = true;
        if (at == std::string::npos || entry.substr(at + 1) == address) return true;
    }
    if (listed)
        *reason = "listed in QueryRetrievePeers, but not from address " + address;
    else if (settings_.value("QueryRetrievePeers").empty())
        *reason = "QueryRetrievePeers lists no peer";
    else
        *reason = "not in QueryRetrievePeers";
    return false;
}
