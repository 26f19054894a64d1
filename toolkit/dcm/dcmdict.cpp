#include "dcmdict.h"

#include <cstring>

#include "condition.h"
#include "dcmcond.h"
#include "settings.h"

DCMdictionary::DCMdictionary(SettingsList& settings, ConditionClass& cond)
    : cond_(cond), log_(settings.synchLog()) {}

CONDITION DCMdictionary::DCM_LookupElement(DcmElement* element) const {
    if (findElement(element)) return DCM_NORMAL;
    const uint16_t group = DCM_TAG_GROUP(element->tag);
    const uint16_t number = DCM_TAG_ELEMENT(element->tag);
    const DcmDictionaryGroup* table = groups();
    for (int g = 0; g < groupCount(); ++g) {
        if (table[g].group == group)
            return cond_.COND_PushCondition(DCM_UNRECOGNIZEDELEMENT,
                                            DCM_Message(DCM_UNRECOGNIZEDELEMENT), group, number,
                                            "DCM_LookupElement");
    }
    return cond_.COND_PushCondition(DCM_UNRECOGNIZEDGROUP, DCM_Message(DCM_UNRECOGNIZEDGROUP),
                                    group, "DCM_LookupElement");
}

bool DCMdictionary::findElement(DcmElement* element) const {
    element->vr = DCM_UK;
    element->label[0] = '\0';
    const uint16_t group = DCM_TAG_GROUP(element->tag);
    const uint16_t number = DCM_TAG_ELEMENT(element->tag);
    const DcmDictionaryGroup* table = groups();
    for (int g = 0; g < groupCount(); ++g) {
        if (table[g].group != group) continue;
        for (int i = 0; i < table[g].count; ++i) {
            const DcmDictionaryEntry& entry = table[g].entries[i];
            if (entry.tag == element->tag) {
                element->vr = entry.vr;
                const std::size_t n = ::strnlen(entry.label, DCM_LEN_LABEL);
                std::memcpy(element->label, entry.label, n);
                element->label[n] = '\0';
                return true;
            }
        }
        return false;  // a group the dictionary knows, without this element
    }
    if (number == 0) {
        element->vr = DCM_UL;
        std::strcpy(element->label, "Unknown group length");
        return true;
    }
    return false;
}
