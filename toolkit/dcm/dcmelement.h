// The records in which attributes travel between the data-object layer and its users:
// tags, value representation codes, the element record and its flagged form, the option
// bits of the open, import, create, export and write operations.
#pragma once

#include <cstddef>
#include <cstdint>

// A tag: group in the high 16 bits, element in the low 16 bits.
constexpr uint32_t DCM_MAKETAG(uint16_t group, uint16_t element) {
    return (static_cast<uint32_t>(group) << 16) | element;
}
constexpr uint16_t DCM_TAG_GROUP(uint32_t tag) { return static_cast<uint16_t>(tag >> 16); }
constexpr uint16_t DCM_TAG_ELEMENT(uint32_t tag) { return static_cast<uint16_t>(tag & 0xffff); }

// Value representation codes. The numeric values are fixed (they are stored in records
// and tables); DCM_Contextual marks attributes whose VR depends on the data set, and
// DCM_Delimiter the item and delimitation tags.
enum DcmVR : uint8_t {
    DCM_AE = 0,
    DCM_AS = 1,
    DCM_AT = 2,
    DCM_CS = 3,
    DCM_DA = 4,
    DCM_DD = 5,
    DCM_DS = 6,
    DCM_FD = 7,
    DCM_FL = 8,
    DCM_IS = 9,
    DCM_LO = 10,
    DCM_LT = 11,
    DCM_OT = 12,
    DCM_SH = 13,
    DCM_SL = 14,
    DCM_SQ = 15,
    DCM_SS = 16,
    DCM_ST = 17,
    DCM_TM = 18,
    DCM_UI = 19,
    DCM_UL = 20,
    DCM_US = 21,
    DCM_UK = 22,
    DCM_RT = 23,
    DCM_Contextual = 24,
    DCM_PN = 25,
    DCM_OB = 26,
    DCM_OW = 27,
    DCM_DT = 28,
    DCM_Delimiter = 29,
    // VRs of later editions of the standard that explicit-VR streams from today's senders
    // carry. The readers accept them only with DcmOptions::ExtendedVRs; all of them have a
    // 12-byte explicit header with a 32-bit length.
    DCM_UN = 30,
    DCM_UT = 31,
    DCM_UC = 32,
    DCM_UR = 33,
    DCM_OF = 34,
    DCM_OD = 35,
    DCM_OL = 36,
    DCM_OV = 37,
    DCM_SV = 38,
    DCM_UV = 39,
};
constexpr int DCM_VR_COUNT = 30;
constexpr int DCM_VR_EXTENDED_COUNT = 40;

// Two-character text of a code ("  " for DCM_Contextual, "" for DCM_Delimiter and for a
// code outside the table, the later VRs included).
const char* lookupVRText(int vr);
// Code of a two-character text (codes 0 to 29 are scanned); -1 when none matches.
int lookupVRCode(const char* text);
// The same over the later VRs as well (codes 0 to 39), with their texts.
const char* lookupExtendedVRText(int vr);
int lookupExtendedVRCode(const char* text);
// SQ, OB, OW and the later VRs: 12-byte explicit header with a 32-bit length.
inline bool isLongVR(int vr) {
    return vr == DCM_SQ || vr == DCM_OB || vr == DCM_OW ||
           (vr >= DCM_VR_COUNT && vr < DCM_VR_EXTENDED_COUNT);
}
// The later text VRs (UT, UC, UR), whose values the dumps show like LT.
inline bool isExtendedTextVR(int vr) { return vr == DCM_UT || vr == DCM_UC || vr == DCM_UR; }

constexpr int DCM_LEN_LABEL = 47;
constexpr uint32_t DCM_UNDEFINED_LENGTH = 0xFFFFFFFFu;

// The unit in which callers pass attributes in and out. Binary values are in host
// (little-endian) order; text values are the raw characters without terminator. For SQ,
// `value` is an LST_HEAD of DcmSequenceItem (see dcm.h).
struct DcmElement {
    uint32_t tag;
    DcmVR vr;
    char label[DCM_LEN_LABEL + 1];
    uint32_t vm;
    uint32_t length;  // DCM_UNDEFINED_LENGTH for sequences and encapsulated pixel data
    void* value;
};

// An element with a flag: DCM_ModifyElement writes it only when `flag` is set in
// *flagAddress; DCM_ParseObject sets `flag` there when it found the element.
struct DcmFlaggedElement {
    DcmElement e;
    uint32_t flag;
    uint32_t* flagAddress;
};

// Option bits (one 32-bit word).
struct DcmOptions {
    static constexpr uint32_t ByteOrderMask = 0x7F;
    static constexpr uint32_t ImplicitNative = 1;
    static constexpr uint32_t ImplicitLittleEndian = 2;
    static constexpr uint32_t ImplicitBigEndian = 3;
    static constexpr uint32_t ExplicitLittleEndian = 4;
    static constexpr uint32_t ExplicitBigEndian = 5;
    static constexpr uint32_t MetaHeader = 0x80;
    static constexpr uint32_t NormaliseText = 0x100;
    static constexpr uint32_t RemoveFileOnClose = 0x200;
    static constexpr uint32_t OmitGroupLengths = 0x400;
    static constexpr uint32_t UseLengthToEnd = 0x1000;
    static constexpr uint32_t RetryLowerCaseName = 0x2000;
    static constexpr uint32_t TrustStreamVR = 0x4000;
    // Explicit-VR streams may carry the later VRs (UN, UT, UC, UR, OF, OD, OL, OV, SV, UV).
    // A UN of undefined length holds a sequence in implicit VR little endian.
    static constexpr uint32_t ExtendedVRs = 0x8000;
    // Values of odd length (which some scanners write) are read as they are, and counted
    // in the top-level object's oddLengthElements, instead of failing the read.
    static constexpr uint32_t AcceptOddLengths = 0x10000;
};
