/*
 * Translates VR codes to their two-letter texts and back through one table, in which the index of
 * an entry is its code. The plain lookups see the first DCM_VR_COUNT entries and the extended ones
 * the whole table, so both agree on the codes they share. DCMsupport adds a test for text VRs and
 * the joining of list texts, and reports a failed allocation through the condition stack.
 */
#include "dcmsupport.h"

#include <cstdlib>
#include <cstring>

#include "condition.h"
#include "dcmcond.h"
#include "settings.h"

namespace {

// The order is fixed by the codes: entry 0 is "AE" and entry 25 is "PN", so an entry cannot be
// moved on its own.
const char* const kVRText[DCM_VR_EXTENDED_COUNT] = {
    "AE", "AS", "AT", "CS", "DA", "DD", "DS", "FD", "FL", "IS", "LO", "LT", "OT", "SH",
    "SL", "SQ", "SS", "ST", "TM", "UI", "UL", "US", "UK", "RT", "  ", "PN", "OB", "OW",
    "DT", "",   "UN", "UT", "UC", "UR", "OF", "OD", "OL", "OV", "SV", "UV"};

int scanVRCodes(const char* text, int count) {
    if (text == nullptr) return -1;
    // Two characters are compared, so the text need not end after the VR; a shorter text matches
    // nothing and gives -1.
    for (int code = 0; code < count; ++code) {
        // The delimiter code has no text and is never matched.
        if (kVRText[code][0] != '\0' && std::strncmp(kVRText[code], text, 2) == 0) return code;
    }
    return -1;
}

}  // namespace

const char* lookupVRText(int vr) {
    if (vr < 0 || vr >= DCM_VR_COUNT) return "";
    return kVRText[vr];
}

int lookupVRCode(const char* text) { return scanVRCodes(text, DCM_VR_COUNT); }

const char* lookupExtendedVRText(int vr) {
    if (vr < 0 || vr >= DCM_VR_EXTENDED_COUNT) return "";
    return kVRText[vr];
}

int lookupExtendedVRCode(const char* text) { return scanVRCodes(text, DCM_VR_EXTENDED_COUNT); }

DCMsupport::DCMsupport(SettingsList& /*settings*/, ConditionClass& cond)
    : cond_(cond), log_(cond.synchLog()) {}

bool DCMsupport::isStringVR(int vr) const {
    switch (vr) {
        case DCM_AE:
        case DCM_AS:
        case DCM_CS:
        case DCM_DA:
        case DCM_DS:
        case DCM_IS:
        case DCM_LO:
        case DCM_LT:
        case DCM_SH:
        case DCM_ST:
        case DCM_TM:
        case DCM_UI:
        case DCM_PN:
        case DCM_DT:
            return true;
        default:
            return false;
    }
}

CONDITION DCMsupport::DCM_ListToString(LST_HEAD list, size_t offset, char** text) const {
    *text = nullptr;
    if (list == nullptr || LIST_Size(list) == 0) return DCM_NORMAL;
    size_t total = 0;
    for (LstNode* node = LIST_First(list); node != nullptr; node = node->next) {
        total += std::strlen(reinterpret_cast<const char*>(node) + offset) + 1;
    }
    char* joined = static_cast<char*>(std::malloc(total));
    if (joined == nullptr) {
        return cond_.COND_PushCondition(DCM_MALLOCFAILURE, DCM_Message(DCM_MALLOCFAILURE),
                                        static_cast<long>(total), "DCM_ListToString");
    }
    char* p = joined;
    for (LstNode* node = LIST_First(list); node != nullptr; node = node->next) {
        const char* part = reinterpret_cast<const char*>(node) + offset;
        size_t n = std::strlen(part);
        std::memcpy(p, part, n);
        p += n;
        *p++ = '\\';
    }
    // Each text left a "\" behind it, and the last one becomes the terminator: "AB" and "C" take 3
    // + 2 = 5 bytes and give "AB\C".
    p[-1] = '\0';
    *text = joined;
    return DCM_NORMAL;
}
