// Decoding of encapsulated (compressed) pixel data: the frames of a Pixel Data value held
// as fragments, and the decoders of the compressed transfer syntaxes this receiver can
// store. JPEG (8-bit processes 1, 2 and 4) goes to libjpeg-turbo, JPEG-LS to CharLS,
// JPEG 2000 to OpenJPEG; RLE and the JPEG lossless process (14), which Debian 12's
// libjpeg-turbo does not offer, are decoded here. Nothing here throws: each operation
// returns false and names the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pixelcodec {

enum class Codec {
    Native,        // the pixel data are not compressed
    JpegBaseline,  // JPEG processes 1, 2 and 4 (8-bit through libjpeg-turbo)
    JpegLossless,  // JPEG process 14, any first-order predictor
    JpegLS,        // lossless and near-lossless
    Jpeg2000,      // reversible and irreversible
    Rle,
    Unsupported,  // a compressed syntax no decoder here reads (JPEG XL, HTJ2K, video, ...)
};

struct CodecInfo {
    Codec codec = Codec::Unsupported;
    bool lossy = false;       // the syntax can lose information (the stream may not)
    const char* method = "";  // Lossy Image Compression Method (0028,2114) when lossy
};

// The codec of a transfer syntax UID (a trailing NUL or blank pad ignored). The three
// uncompressed syntaxes and deflate are Native; an unknown UID is Unsupported.
CodecInfo codecOf(const std::string& transferSyntaxUID);

// A frame's decoded size above this is refused before any memory is taken for it.
constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{256} << 20;

// What the data set says the pixels are.
struct ImageDescription {
    long rows = 0;
    long columns = 0;
    long samplesPerPixel = 1;
    long bitsAllocated = 16;
    long bitsStored = 0;  // 0: as bitsAllocated
    long pixelRepresentation = 0;
    std::string photometric;  // Photometric Interpretation, without padding
    long numberOfFrames = 1;
};

// One frame's bytes as a native (uncompressed) image has them: samples interleaved by
// pixel (Planar Configuration 0), 8-bit samples in one byte, wider ones in two bytes little
// endian, rows x columns x samples of them.
struct DecodedFrame {
    std::vector<std::uint8_t> bytes;
    long bitsAllocated = 8;  // 8 or 16
    long samplesPerPixel = 1;
    // The photometric interpretation of the decoded values: RGB where the decoder
    // turned the colour transform back (JPEG's YCbCr, JPEG 2000's YBR_RCT and YBR_ICT),
    // otherwise as the data set declares.
    std::string photometric;
};

// The bytes of the frame `index` (from 0) of an encapsulated Pixel Data value (the items
// from the Basic Offset Table up to the sequence delimiter), its fragments joined. Frames
// follow the Basic Offset Table when it has entries; without one, a single frame takes
// every fragment, as many fragments as frames take one each, and otherwise a frame begins
// at each fragment that opens with a JPEG or JPEG 2000 start marker. Every length and
// offset is checked against `length`.
bool frameBytes(const std::uint8_t* value, std::size_t length, long numberOfFrames, long index,
                std::vector<std::uint8_t>* frame, std::string* error);

// Decodes one frame compressed with `codec` into its native form, checking that the
// stream's size, samples and precision are those of `image`.
bool decodeFrame(Codec codec, const std::uint8_t* data, std::size_t size,
                 const ImageDescription& image, DecodedFrame* out, std::string* error);

// The bytes one native frame of `image` takes (0 when its size is out of range).
std::uint64_t nativeFrameBytes(const ImageDescription& image);

// Turns YBR_FULL (and YBR_FULL_422 given at full size) values into RGB in place, for the
// grey previews; other interpretations are left alone. 8-bit samples only.
void convertToRgb(DecodedFrame* frame);

}  // namespace pixelcodec
