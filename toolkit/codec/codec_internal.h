// The decoders behind decodeFrame, one per file. Each checks the stream against `image`
// and fills `out` (bytes sized by the caller's nativeFrameBytes check) or names the fault.
#pragma once

#include "pixelcodec.h"

namespace pixelcodec {
namespace detail {

bool decodeRle(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
               DecodedFrame* out, std::string* error);
bool decodeJpeg(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                DecodedFrame* out, std::string* error);
bool decodeJpegLossless(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                        DecodedFrame* out, std::string* error);
bool decodeJpegLS(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                  DecodedFrame* out, std::string* error);
bool decodeJpeg2000(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                    DecodedFrame* out, std::string* error);

// The process of a JPEG stream by its first start-of-frame marker: Lossless (SOF3, 7, 11,
// 15), Dct (any other), or Unknown when none is found before the first scan.
enum class JpegProcess { Unknown, Dct, Lossless };
// precision (when given) is set to that frame's sample precision, 0 when none is found.
JpegProcess jpegProcess(const std::uint8_t* data, std::size_t size, int* precision = nullptr);

// Bytes per sample of the decoded form: 1 up to 8 bits allocated, otherwise 2.
inline int bytesPerSample(const ImageDescription& image) { return image.bitsAllocated > 8 ? 2 : 1; }
inline long storedBits(const ImageDescription& image) {
    return image.bitsStored > 0 ? image.bitsStored : image.bitsAllocated;
}

// Writes sample value v at index k of the native bytes (little endian when wide).
inline void putSample(std::uint8_t* to, std::size_t k, bool wide, std::uint32_t v) {
    if (wide) {
        to[2 * k] = static_cast<std::uint8_t>(v);
        to[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
    } else {
        to[k] = static_cast<std::uint8_t>(v);
    }
}

}  // namespace detail
}  // namespace pixelcodec
