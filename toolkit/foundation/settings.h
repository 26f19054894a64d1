// The settings list: the name=value lines of Keldrin.ini (and entries set at run time,
// such as the project identifier). Objects (the log, the grid) are passed as what they
// are, never through this list.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

class SettingsList {
  public:
    enum class LoadResult { Loaded, Missing, Unreadable };

    // Replaces the lines with those of the file (CR LF or LF line ends).
    LoadResult loadFromFile(const std::string& path);
    void setLines(std::vector<std::string> lines);
    std::vector<std::string> lines() const;

    // Value of the first line whose name (text before the first "=") equals the key,
    // letter case aside; the empty text when none matches. Values are not trimmed.
    std::string value(const std::string& key) const;
    bool has(const std::string& key) const;
    // Decimal integer value, or the default when absent or not a whole number.
    long integer(const std::string& key, long defaultValue) const;
    // Debug-style flag: on unless the value is exactly offLiteral ("FALSE").
    bool onUnless(const std::string& key, const char* offLiteral = "FALSE") const;
    // Silent-style flag: on only when the value is exactly onLiteral ("TRUE").
    bool onlyIf(const std::string& key, const char* onLiteral = "TRUE") const;

    // A setting of the schema read by its row: a Flag is on or off per its literal; a
    // Number is the default when absent, not a whole number or out of its range. A name
    // the schema does not hold with that kind is a programming error (std::logic_error).
    bool flag(const std::string& name) const;
    long number(const std::string& name) const;

    void append(const std::string& line);
    // Deletes the first line of that name, then appends name=value.
    void replace(const std::string& key, const std::string& value);

  private:
    static std::string upper(const std::string& text);
    mutable std::shared_mutex lock_;
    std::vector<std::string> lines_;
};
