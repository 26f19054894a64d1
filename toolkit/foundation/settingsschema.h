// Every setting Keldrin reads from its settings file, once: name, kind, default, range,
// the exact value a flag takes and one line of help. Reading (SettingsList::flag and
// number), the start-up warnings and the check of the README's and the man page's
// settings tables all go by this table; a new setting is a new row.
#pragma once

#include <string>
#include <vector>

enum class SettingKind {
    Text,    // any text; an absent line is the empty text
    Flag,    // switched by one exact value (`literal`), anything else keeps the default
    Number,  // a whole number; not one, or outside minimum..maximum, keeps the default
    Family,  // a family of names: `name` is their common beginning (MoveDestination.)
};

struct SettingRow {
    const char* name;
    SettingKind kind;
    // Flag: the only value that switches away from the default: "TRUE" turns on a flag
    // that is off by default, "FALSE" turns off one that is on.
    const char* literal;
    // Number: the value taken when the line is absent, not a whole number or out of range.
    long defaultNumber;
    // Number: the range a value must lie in; minimum > maximum: any whole number.
    long minimum;
    long maximum;
    // Flag: what stays in effect when the value is neither TRUE nor FALSE, the end of the
    // start-up warning line; null: such a value gets no warning. (Every Number that does
    // not count gets one, naming the default.)
    const char* stays;
    const char* help;

    bool defaultOn() const { return kind == SettingKind::Flag && std::string(literal) == "FALSE"; }
    bool hasRange() const { return kind == SettingKind::Number && minimum <= maximum; }
};

// The rows, in the order the README lists them.
const std::vector<SettingRow>& settingsSchema();
// The row of a name (letter case aside; a Family row for each name that begins with its
// own), or null for a name Keldrin does not read.
const SettingRow* findSetting(const std::string& name);
// The known name closest to one that is not a setting (letters compared without case,
// a family by its common beginning), for the "did you mean" of the start-up warning;
// null when none is near enough to be a likely slip.
const char* closestSettingName(const std::string& name);
