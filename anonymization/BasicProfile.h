// The de-identification profile's table as data (see BasicProfile.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace anonymization {

struct BasicProfileEntry {
    uint32_t tag;
    const char* action;  // the Basic column's code: "D", "Z", "X", "K", "U" or a choice
    const char* name;
};

extern const BasicProfileEntry kBasicProfile[];
extern const size_t kBasicProfileSize;

}  // namespace anonymization
