#include "dcmdumplist.h"

#include <strings.h>

#include <utility>

namespace {

// Whether the line's name (text before its first "=") equals name, letter case aside. The
// line must end or have its "=" right after as many characters as name has; those cannot
// hold an "=" when they equal a name without one, so the line need not be searched.
bool nameMatches(const std::string& line, const std::string& name) {
    const std::string::size_type n = name.size();
    return line.size() >= n && (line.size() == n || line[n] == '=') &&
           strncasecmp(line.data(), name.data(), n) == 0 && name.find('=') == std::string::npos;
}

}  // namespace

void DcmDumpList::append(const std::string& line) { lines_.push_back(line); }

void DcmDumpList::append(const std::string& name, const std::string& value) {
    std::string line;
    line.reserve(name.size() + 1 + value.size());
    line.append(name).append(1, '=').append(value);
    lines_.push_back(std::move(line));
}

bool DcmDumpList::lookup(const std::string& name, std::string* value) const {
    for (const std::string& line : lines_) {
        if (nameMatches(line, name)) {
            if (value != nullptr) {
                std::string::size_type eq = line.find('=');
                *value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
            }
            return true;
        }
    }
    return false;
}

std::string DcmDumpList::value(const std::string& name) const {
    std::string v;
    lookup(name, &v);
    return v;
}

bool DcmDumpList::has(const std::string& name) const { return lookup(name, nullptr); }

void DcmDumpList::setValue(const std::string& name, const std::string& value) {
    for (std::string& line : lines_) {
        if (nameMatches(line, name)) {
            line = name + "=" + value;
            return;
        }
    }
    append(name, value);
}

void DcmDumpList::clear() { lines_.clear(); }
