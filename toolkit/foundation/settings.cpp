/*
 * The settings live as raw name=value lines, scanned from the top on each lookup, so the readers
 * depend on the order of the lines. The typed readers build on value: integer and the two literal
 * tests interpret its text, and flag and number choose among them from the setting's schema row. A
 * shared lock lets readers run together and gives writers sole access; it is not recursive, so no
 * method here calls another while holding it.
 */
#include "settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "settingsschema.h"

std::string SettingsList::upper(const std::string& text) {
    std::string out(text);
    // std::toupper is undefined for negative values other than EOF, which a plain char above 0x7F
    // can be.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

SettingsList::LoadResult SettingsList::loadFromFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return LoadResult::Missing;
    if (!S_ISREG(st.st_mode)) return LoadResult::Unreadable;
    std::ifstream in(path, std::ios::binary);
    if (!in) return LoadResult::Unreadable;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (in.bad()) return LoadResult::Unreadable;
    // Only a completed read gets here, so after a missing or unreadable file the earlier lines
    // stay in force.
    setLines(std::move(lines));
    return LoadResult::Loaded;
}

void SettingsList::setLines(std::vector<std::string> lines) {
    std::unique_lock guard(lock_);
    lines_ = std::move(lines);
}

std::vector<std::string> SettingsList::lines() const {
    std::shared_lock guard(lock_);
    return lines_;
}

std::string SettingsList::value(const std::string& key) const {
    const std::string wanted = upper(key);
    std::shared_lock guard(lock_);
    for (const std::string& line : lines_) {
        std::string::size_type eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Only the first "=" divides the line, so A=b=c gives "b=c" for A.
        if (upper(line.substr(0, eq)) == wanted) return line.substr(eq + 1);
    }
    return std::string();
}

bool SettingsList::has(const std::string& key) const {
    const std::string wanted = upper(key);
    std::shared_lock guard(lock_);
    for (const std::string& line : lines_) {
        std::string::size_type eq = line.find('=');
        if (eq != std::string::npos && upper(line.substr(0, eq)) == wanted) return true;
    }
    return false;
}

long SettingsList::integer(const std::string& key, long defaultValue) const {
    const std::string text = value(key);
    if (text.empty()) return defaultValue;
    // A whole number: optional sign, decimal digits, nothing else.
    std::string::size_type i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return defaultValue;
    for (std::string::size_type j = i; j < text.size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return defaultValue;
    }
    errno = 0;
    long v = std::strtol(text.c_str(), nullptr, 10);
    // long can be wider than int, so 3000000000 is refused by the int bounds even where strtol
    // accepts it.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return defaultValue;
    return v;
}

bool SettingsList::onUnless(const std::string& key, const char* offLiteral) const {
    // A missing key reads as empty text, which differs from "FALSE" and so counts as on; the
    // comparison minds letter case, so "false" is on too.
    return value(key) != offLiteral;
}

bool SettingsList::onlyIf(const std::string& key, const char* onLiteral) const {
    return value(key) == onLiteral;
}

namespace {

const SettingRow& rowOf(const std::string& name, SettingKind kind) {
    const SettingRow* row = findSetting(name);
    if (row == nullptr || row->kind != kind)
        throw std::logic_error("setting " + name + " is not in the schema as read here");
    return *row;
}

}  // namespace

bool SettingsList::flag(const std::string& name) const {
    const SettingRow& row = rowOf(name, SettingKind::Flag);
    // The literal is the one value that moves a flag off its default; other text leaves it there.
    return row.defaultOn() ? onUnless(name, row.literal) : onlyIf(name, row.literal);
}

long SettingsList::number(const std::string& name) const {
    const SettingRow& row = rowOf(name, SettingKind::Number);
    const long v = integer(name, row.defaultNumber);
    // A value out of range gives the default and is not pulled to the nearest bound.
    if (row.hasRange() && (v < row.minimum || v > row.maximum)) return row.defaultNumber;
    return v;
}

void SettingsList::append(const std::string& line) {
    std::unique_lock guard(lock_);
    lines_.push_back(line);
}

void SettingsList::replace(const std::string& key, const std::string& newValue) {
    const std::string wanted = upper(key);
    std::unique_lock guard(lock_);
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        std::string::size_type eq = it->find('=');
        if (eq != std::string::npos && upper(it->substr(0, eq)) == wanted) {
            // Erasing invalidates the iterator, so the loop must end here. The lock stays held
            // until the new line is in, so no reader finds the key missing in between.
            lines_.erase(it);
            break;
        }
    }
    lines_.push_back(key + "=" + newValue);
}
