#include "RetrieveKeys.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

constexpr uint32_t TAG_CHARACTERSET = 0x00080005;

struct LevelKey {
    const char* level;
    uint32_t tag;
    const char* name;
    bool uid;  // a list of UIDs may select several at the retrieve level
};

const LevelKey kPatient{"PATIENT", 0x00100020, "Patient ID", false};
const LevelKey kStudy{"STUDY", 0x0020000D, "Study Instance UID", true};
const LevelKey kSeries{"SERIES", 0x0020000E, "Series Instance UID", true};
const LevelKey kImage{"IMAGE", 0x00080018, "SOP Instance UID", true};

// The levels of the model, top down; empty for a class that is no retrieve model.
std::vector<LevelKey> levelsOf(const std::string& sopClass) {
    static const std::string kPatientRoot = "1.2.840.10008.5.1.4.1.2.1.";
    static const std::string kStudyRoot = "1.2.840.10008.5.1.4.1.2.2.";
    static const std::string kPatientStudyOnly = "1.2.840.10008.5.1.4.1.2.3.";
    auto is = [&](const std::string& root) { return sopClass.compare(0, root.size(), root) == 0; };
    if (is(kPatientRoot)) return {kPatient, kStudy, kSeries, kImage};
    if (is(kStudyRoot)) return {kStudy, kSeries, kImage};
    if (is(kPatientStudyOnly)) return {kPatient, kStudy};
    return {};
}

const IndexKey* keyOf(const std::vector<IndexKey>& keys, uint32_t tag) {
    for (const IndexKey& key : keys)
        if (key.tag == tag) return &key;
    return nullptr;
}

}  // namespace

std::string retrieveKeysProblem(const std::string& sopClass, const std::string& level,
                                const std::vector<IndexKey>& keys) {
    const std::vector<LevelKey> levels = levelsOf(sopClass);
    const auto at = std::find_if(levels.begin(), levels.end(),
                                 [&](const LevelKey& l) { return level == l.level; });
    if (at == levels.end()) return "Query/Retrieve Level " + level + " is not one of this model";
    for (auto l = levels.begin(); l != at + 1; ++l) {
        const IndexKey* key = keyOf(keys, l->tag);
        // The levels above narrow the retrieve when they are given; the retrieve level's
        // own key must always be.
        if (l != at && (key == nullptr || key->value.empty())) continue;
        if (key == nullptr || key->value.empty()) return std::string(l->name) + " missing or empty";
        if (key->value.find_first_of("*?") != std::string::npos)
            return std::string(l->name) + " holds a wildcard";
        const bool list = key->value.find('\\') != std::string::npos;
        if (list && (l != at || !l->uid)) return std::string(l->name) + " must be a single value";
    }
    for (const IndexKey& key : keys) {
        if (key.value.empty() || key.tag == TAG_CHARACTERSET) continue;
        const bool unique = std::any_of(levels.begin(), at + 1,
                                        [&](const LevelKey& l) { return l.tag == key.tag; });
        if (!unique) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "(%04X,%04X)", key.tag >> 16, key.tag & 0xFFFF);
            return std::string("Key ") + tag + " is not a unique key of this retrieve";
        }
    }
    return std::string();
}

std::string findKeysProblem(const std::string& sopClass, const std::string& level,
                            const std::vector<IndexKey>& keys, bool relational) {
    const std::vector<LevelKey> levels = levelsOf(sopClass);
    const auto at = std::find_if(levels.begin(), levels.end(),
                                 [&](const LevelKey& l) { return level == l.level; });
    if (!levels.empty() && at == levels.end())
        return "Query/Retrieve Level " + level + " is not one of this model";
    // A UID names one thing: it matches by value or list of values, never by pattern.
    for (const IndexKey& key : keys) {
        if (key.vr != "UI" || key.value.find_first_of("*?") == std::string::npos) continue;
        char tag[16];
        std::snprintf(tag, sizeof tag, "(%04X,%04X)", key.tag >> 16, key.tag & 0xFFFF);
        return std::string("UID ") + tag + " holds a wildcard";
    }
    if (relational) return std::string();  // any key at any level
    // The unique keys of the levels above pick one entity each. A series or an image is
    // looked for within one study (and one series): those keys must be given then.
    const bool withinOne = level == "SERIES" || level == "IMAGE";
    for (auto l = levels.begin(); l != at && l != levels.end(); ++l) {
        const IndexKey* key = keyOf(keys, l->tag);
        if (key != nullptr && key->value.find_first_of("*?") != std::string::npos)
            return std::string(l->name) + " above the level holds a wildcard";
        if (!withinOne) continue;
        if (key == nullptr || key->value.empty())
            return std::string(l->name) + " above the level missing or empty";
        if (key->value.find('\\') != std::string::npos)
            return std::string(l->name) + " above the level must be a single value";
    }
    return std::string();
}
