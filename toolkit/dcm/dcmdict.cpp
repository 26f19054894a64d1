#include "dcmdict.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "condition.h"
#include "dcmcond.h"
#include "settings.h"

namespace {

// Every entry of the table in the order of its tag, for a binary search: a walk through
// the group cost up to a few hundred comparisons for each element read. The tags are
// apart from the entries, so that the search reads as few cache lines as it can. The first
// record of a group is the one searched, and its first entry of a tag, as the walk did.
struct TagIndex {
    std::vector<uint32_t> tags;
    std::vector<const DcmDictionaryEntry*> entries;
};

const TagIndex& entriesByTag() {
    static const TagIndex index = [] {
        std::vector<const DcmDictionaryEntry*> all;
        const DcmDictionaryGroup* table = DCMdictionary::groups();
        const int groupCount = DCMdictionary::groupCount();
        for (int g = 0; g < groupCount; ++g) {
            if (g > 0 && table[g].group == table[g - 1].group) continue;
            for (int i = 0; i < table[g].count; ++i) all.push_back(&table[g].entries[i]);
        }
        std::stable_sort(all.begin(), all.end(),
                         [](const DcmDictionaryEntry* a, const DcmDictionaryEntry* b) {
                             return a->tag < b->tag;
                         });
        TagIndex sorted;
        for (const DcmDictionaryEntry* entry : all) {
            if (!sorted.tags.empty() && sorted.tags.back() == entry->tag) continue;
            sorted.tags.push_back(entry->tag);
            sorted.entries.push_back(entry);
        }
        return sorted;
    }();
    return index;
}

bool knownGroup(uint16_t group) {
    const DcmDictionaryGroup* table = DCMdictionary::groups();
    const int groupCount = DCMdictionary::groupCount();
    for (int g = 0; g < groupCount; ++g)
        if (table[g].group == group) return true;
    return false;
}

}  // namespace

DCMdictionary::DCMdictionary(SettingsList& /*settings*/, ConditionClass& cond)
    : cond_(cond), log_(cond.synchLog()) {}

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
    const TagIndex& index = entriesByTag();
    const auto at = std::lower_bound(index.tags.begin(), index.tags.end(), element->tag);
    if (at != index.tags.end() && *at == element->tag) {
        const DcmDictionaryEntry& entry = *index.entries[at - index.tags.begin()];
        element->vr = entry.vr;
        const std::size_t n = ::strnlen(entry.label, DCM_LEN_LABEL);
        std::memcpy(element->label, entry.label, n);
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
