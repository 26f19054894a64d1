// Helpers shared by the units of DCM (not part of its interface).
#pragma once

#include <cstdint>

#include "dcm.h"

constexpr int DCM_BYTEORDER_LITTLE = 1;
constexpr int DCM_BYTEORDER_BIG = 2;
constexpr uint32_t DCM_PIXELDATA = 0x7FE00010;
constexpr uint32_t DCM_WAVEFORMDATA = 0x003A1000;
constexpr uint32_t DCM_ITEM = 0xFFFEE000;
constexpr uint32_t DCM_ITEMDELIMITATION = 0xFFFEE00D;
constexpr uint32_t DCM_SEQUENCEDELIMITATION = 0xFFFEE0DD;

// Byte-order option of a transfer syntax UID: 2, 4 or 5; 0 for any other UID.
int dcmTransferSyntaxCode(const char* uid);
// Reverses the bytes of each whole unit.
void dcmSwapUnits(unsigned char* p, uint32_t count, int unit);
// Unit in which a value of this VR is swapped between byte orders (0: never).
int dcmSwapUnit(int vr, uint32_t tag, uint16_t bitsAllocated);
// Turns AT values as they lie in a stream (group, element) into host-order tags.
void dcmTagsFromStream(unsigned char* p, uint32_t count, bool bigEndian);
// Encoded size of an in-memory sequence with undefined lengths.
uint32_t dcmSequenceSize(LST_HEAD list);
