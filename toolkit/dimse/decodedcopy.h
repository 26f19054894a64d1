// The decoded copy of a stored object whose pixel data are compressed, for a destination
// that does not take its transfer syntax (C-MOVE sub-operations; C-GET and forwarding send
// the same way). Only the object in memory changes: the stored file stays as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dcm.h"

// Decoded copies above this size (every frame together) are refused.
constexpr std::uint64_t kMaxDecodedObjectBytes = std::uint64_t{1} << 30;

// Replaces the encapsulated Pixel Data (7FE0,0010) of `object`, stored in the transfer
// syntax `storedSyntax`, with every frame decoded into native values (OW above 8 bits
// allocated, OB otherwise; samples by pixel), and the attributes that describe them:
// Photometric Interpretation (RGB where the decoder turned a colour transform back) and
// Planar Configuration 0. An image from a lossy syntax keeps, or is given, Lossy Image
// Compression "01" and its method. Leaves the condition stack as it found it. False with the
// reason when there is nothing to decode or a frame cannot be decoded.
bool decodePixelDataInPlace(DCM& dcm, ConditionClass& cond, DcmObject** object,
                            const std::string& storedSyntax, std::string* reason);

// The transfer syntaxes to propose for sending an object stored in `storedSyntax`, in this
// order: the stored one (so that the stored bytes can leave as they are), then Implicit
// VR Little Endian ("", the default) and Explicit VR Little Endian, in which a compressed
// object leaves decoded.
std::vector<std::string> syntaxesToPropose(const std::string& storedSyntax);
