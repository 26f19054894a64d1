// The element-value list that DCM_DumpElements fills: lines "GGGGEEEE=value", the tag as
// eight upper-case hexadecimal digits. Names are matched without regard to case and the
// first matching line wins.
#pragma once

#include <string>
#include <vector>

class DcmDumpList {
  public:
    void append(const std::string& line);
    void append(const std::string& name, const std::string& value);
    // Value of the first line of that name; empty when absent (see lookup()).
    std::string value(const std::string& name) const;
    // True and *value set when a line of that name exists.
    bool lookup(const std::string& name, std::string* value) const;
    bool has(const std::string& name) const;
    // Replaces the value of the first line of that name in place, or appends the line.
    void setValue(const std::string& name, const std::string& value);
    void clear();
    int size() const { return static_cast<int>(lines_.size()); }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::vector<std::string> lines_;
};
