#include "dcmdict.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "condition.h"
#include "dcmcond.h"
#include "settings.h"

namespace {

struct TagEntry {
    uint32_t tag;
    const DcmDictionaryEntry* entry;
};

// Every entry of the table in the order of its tag, for a binary search: a walk through
// the group cost up to a few hundred comparisons for each element read (the first record
// of a group is the one searched, as the walk did).
const std::vector<TagEntry>& entriesByTag() {
    static const std::vector<TagEntry> sorted = [] {
        std::vector<TagEntry> all;
        const DcmDictionaryGroup* table = DCMdictionary::groups();
        const int groupCount = DCMdictionary::groupCount();
        for (int g = 0; g < groupCount; ++g) {
            if (g > 0 && table[g].group == table[g - 1].group) continue;
            for (int i = 0; i < table[g].count; ++i)
                all.push_back(TagEntry{table[g].entries[i].tag, &table[g].entries[i]});
        }
        std::stable_sort(all.begin(), all.end(),
                         [](const TagEntry& a, const TagEntry& b) { return a.tag < b.tag; });
        all.erase(std::unique(all.begin(), all.end(),
                              [](const TagEntry& a, const TagEntry& b) { return a.tag == b.tag; }),
                  all.end());
        return all;
    }();
    return sorted;
}

bool knownGroup(uint16_t group) {
    const DcmDictionaryGroup* table = DCMdictionary::groups();
    const int groupCount = DCMdictionary::groupCount();
    for (int g = 0; g < groupCount; ++g)
        if (table[g].group == group) return true;
    return false;
}

}  // namespace

DCMdictionary::DCMdictionary(SettingsList& settings, ConditionClass& cond)
    : cond_(cond), log_(settings.synchLog()) {}

CONDITION DCMdictionary::DCM_LookupElement(DcmElement* element) const {
    if (findElement(element)) return DCM_NORMAL;
    const uint16_t group = DCM_TAG_GROUP(element->tag);
    const uint16_t number = DCM_TAG_ELEMENT(element->tag);
    if (knownGroup(group))
        return cond_.COND_PushCondition(DCM_UNRECOGNIZEDELEMENT,
                                        DCM_Message(DCM_UNRECOGNIZEDELEMENT), group, number,
                                        "DCM_LookupElement");
    return cond_.COND_PushCondition(DCM_UNRECOGNIZEDGROUP, DCM_Message(DCM_UNRECOGNIZEDGROUP),
                                    group, "DCM_LookupElement");
}

bool DCMdictionary::findElement(DcmElement* element) const {
    element->vr = DCM_UK;
    element->label[0] = '\0';
    const std::vector<TagEntry>& index = entriesByTag();
    const auto at =
        std::lower_bound(index.begin(), index.end(), element->tag,
                         [](const TagEntry& entry, uint32_t tag) { return entry.tag < tag; });
    if (at != index.end() && at->tag == element->tag) {
        element->vr = at->entry->vr;
        const std::size_t n = ::strnlen(at->entry->label, DCM_LEN_LABEL);
        std::memcpy(element->label, at->entry->label, n);
        element->label[n] = '\0';
        return true;
    }
    // The length of a group the dictionary does not know; a known group lists its own.
    if (DCM_TAG_ELEMENT(element->tag) == 0 && !knownGroup(DCM_TAG_GROUP(element->tag))) {
        element->vr = DCM_UL;
        std::strcpy(element->label, "Unknown group length");
        return true;
    }
    return false;
}
