/*
 * One test decides what counts as an object's file name, and the stem and companion names are
 * derived through it.
 */
#include "receivednames.h"

#include <cstring>

namespace receivednames {

bool isObjectName(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t length = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    const std::size_t suffix = std::strlen(kObject);
    // The length test comes first so that the subtraction cannot wrap; "dir/.dcm" fails it, with 4
    // against 4.
    return length > suffix && name.compare(name.size() - suffix, suffix, kObject) == 0;
}

std::string stemOf(const std::string& name) {
    return isObjectName(name) ? name.substr(0, name.size() - std::strlen(kObject)) : name;
}

std::string companionOf(const std::string& objectPath, const char* extension) {
    return stemOf(objectPath) + extension;
}

}  // namespace receivednames
