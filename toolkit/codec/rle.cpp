// RLE Lossless: a 64-byte header of sixteen little-endian 32-bit values (the number of
// segments, then each segment's offset), then the segments, each one byte plane of the
// frame (for each sample, its most significant byte first) packed as PackBits runs.
#include <cstring>

#include "codec_internal.h"

namespace pixelcodec {
namespace detail {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Unpacks one segment into `plane` (pixels bytes). False when it yields fewer bytes; bytes
// beyond the plane (an encoder's padding) are ignored.
bool unpack(const std::uint8_t* from, std::size_t size, std::uint8_t* plane, std::size_t pixels) {
    std::size_t in = 0;
    std::size_t out = 0;
    while (out < pixels && in < size) {
        const int n = static_cast<std::int8_t>(from[in++]);
        if (n >= 0) {
            std::size_t count = static_cast<std::size_t>(n) + 1;
            if (count > size - in) return false;
            if (count > pixels - out) count = pixels - out;
            std::memcpy(plane + out, from + in, count);
            in += static_cast<std::size_t>(n) + 1;
            out += count;
        } else if (n != -128) {
            if (in >= size) return false;
            std::size_t count = static_cast<std::size_t>(1 - n);
            if (count > pixels - out) count = pixels - out;
            std::memset(plane + out, from[in++], count);
            out += count;
        }
    }
    return out == pixels;
}

}  // namespace

bool decodeRle(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
               DecodedFrame* out, std::string* error) {
    if (size < 64) {
        *error = "the RLE header is cut short";
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(bytesPerSample(image));
    const std::size_t samples = static_cast<std::size_t>(image.samplesPerPixel);
    const std::size_t segments = le32(data);
    if (segments != samples * bytes) {
        *error = "the RLE header names " + std::to_string(segments) + " segments where " +
                 std::to_string(samples * bytes) + " are needed";
        return false;
    }
    const std::size_t pixels =
        static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.columns);
    std::vector<std::uint8_t> plane(pixels);
    for (std::size_t s = 0; s < segments; ++s) {
        const std::size_t begin = le32(data + 4 + 4 * s);
        const std::size_t end = s + 1 < segments ? le32(data + 8 + 4 * s) : size;
        if (begin < 64 || begin > end || end > size) {
            *error = "RLE segment " + std::to_string(s + 1) + " lies outside the frame";
            return false;
        }
        if (!unpack(data + begin, end - begin, plane.data(), pixels)) {
            *error = "RLE segment " + std::to_string(s + 1) + " is shorter than the image";
            return false;
        }
        // Segment s is byte (s % bytes) of sample s / bytes, most significant first.
        const std::size_t sample = s / bytes;
        const std::size_t byte = bytes - 1 - s % bytes;
        std::uint8_t* to = out->bytes.data() + sample * bytes + byte;
        const std::size_t step = samples * bytes;
        for (std::size_t k = 0; k < pixels; ++k) to[k * step] = plane[k];
    }
    return true;
}

}  // namespace detail
}  // namespace pixelcodec
