/*
 * Takes DICOM pixel data from the encapsulated value to a decoded frame. A caller maps the
 * transfer syntax to a codec, has the fragments of one frame joined into a code stream, and passes
 * that stream on for decoding. The decoding step checks the image description and allocates the
 * output before it picks a decoder, then restores the sign bits of signed samples. Conversion from
 * YBR to RGB is a separate step on the decoded frame. Failures are reported as false with a text
 * in error, and no state is kept between calls.
 */
#include "pixelcodec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec_internal.h"

namespace pixelcodec {

// Padding is stripped first, because UIDs in a data set are filled to an even length with a null
// byte, and some come with spaces. A UID that is not in the table gives a default CodecInfo.
CodecInfo codecOf(const std::string& transferSyntaxUID) {
    std::string uid = transferSyntaxUID;
    while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
    struct Row {
        const char* uid;
        CodecInfo info;
    };
    // Entries are compared whole, since the first UID is the beginning of the others. The deflated
    // syntax (ending in 1.99) counts as native because deflate covers the data set as a whole and
    // the pixel data inside it are not encapsulated.
    static const Row rows[] = {
        {"1.2.840.10008.1.2", {Codec::Native, false, ""}},
        {"1.2.840.10008.1.2.1", {Codec::Native, false, ""}},
        {"1.2.840.10008.1.2.2", {Codec::Native, false, ""}},
        {"1.2.840.10008.1.2.1.99", {Codec::Native, false, ""}},
        {"1.2.840.10008.1.2.4.50", {Codec::JpegBaseline, true, "ISO_10918_1"}},
        {"1.2.840.10008.1.2.4.51", {Codec::JpegBaseline, true, "ISO_10918_1"}},
        {"1.2.840.10008.1.2.4.57", {Codec::JpegLossless, false, ""}},
        {"1.2.840.10008.1.2.4.70", {Codec::JpegLossless, false, ""}},
        {"1.2.840.10008.1.2.4.80", {Codec::JpegLS, false, ""}},
        {"1.2.840.10008.1.2.4.81", {Codec::JpegLS, true, "ISO_14495_1"}},
        {"1.2.840.10008.1.2.4.90", {Codec::Jpeg2000, false, ""}},
        {"1.2.840.10008.1.2.4.91", {Codec::Jpeg2000, true, "ISO_15444_1"}},
        {"1.2.840.10008.1.2.5", {Codec::Rle, false, ""}},
    };
    for (const Row& row : rows)
        if (uid == row.uid) return row.info;
    return CodecInfo{};
}

// Returns the size of one decoded frame, or 0 for a description that is not supported, so 0 must
// be treated as an error and not as an empty frame. For 512 x 512 with one sample of two bytes it
// is 524288.
std::uint64_t nativeFrameBytes(const ImageDescription& image) {
    if (image.rows < 1 || image.columns < 1 || image.rows > 65535 || image.columns > 65535)
        return 0;
    if (image.samplesPerPixel != 1 && image.samplesPerPixel != 3) return 0;
    if (image.bitsAllocated < 1 || image.bitsAllocated > 16) return 0;
    // The factors are widened before multiplying: 65535 x 65535 pixels with 3 samples of 2 bytes
    // exceed 32 bits but fit easily in 64.
    return static_cast<std::uint64_t>(image.rows) * static_cast<std::uint64_t>(image.columns) *
           static_cast<std::uint64_t>(image.samplesPerPixel) *
           static_cast<std::uint64_t>(detail::bytesPerSample(image));
}

namespace {

constexpr std::uint32_t kItem = 0xFFFEE000;
constexpr std::uint32_t kSequenceDelimiter = 0xFFFEE0DD;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// A tag is two little-endian 16-bit numbers, group first, and not one 32-bit number. The bytes FE
// FF 00 E0 give FFFEE000 here, where le32 would give E000FFFE.
std::uint32_t itemTag(const std::uint8_t* p) {
    const std::uint32_t group = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1])
                                                                       << 8;
    const std::uint32_t element =
        static_cast<std::uint32_t>(p[2]) | static_cast<std::uint32_t>(p[3]) << 8;
    return group << 16 | element;
}

// Two offsets are kept because they have different origins: the Basic Offset Table is matched
// against itemOffset, and the bytes are copied from dataOffset.
struct Fragment {
    std::size_t itemOffset;  // of its item tag, counted from the first fragment's
    std::size_t dataOffset;  // of its first byte in the value
    std::size_t length;
};

// Tells whether a fragment opens with a JPEG or JPEG-LS start of image (FF D8) or a JPEG 2000
// start of code stream (FF 4F). It is used to divide fragments into frames when there is no offset
// table.
bool startsFrame(const std::uint8_t* value, const Fragment& f) {
    if (f.length < 2) return false;
    const std::uint8_t* p = value + f.dataOffset;
    return p[0] == 0xFF && (p[1] == 0xD8 || p[1] == 0x4F);
}

}  // namespace

// Collects the code stream of one frame, with index counted from 0. It first lists the items of
// the value, then decides which run of fragments belongs to the frame: by the offset table if it
// has entries, otherwise by the number of fragments or by how they begin. The bytes of that run
// are joined in order, including any padding.
bool frameBytes(const std::uint8_t* value, std::size_t length, long numberOfFrames, long index,
                std::vector<std::uint8_t>* frame, std::string* error) {
    // A missing or senseless number of frames is taken as one.
    if (numberOfFrames < 1) numberOfFrames = 1;
    if (index < 0 || index >= numberOfFrames) {
        *error = "frame " + std::to_string(index) + " of " + std::to_string(numberOfFrames) +
                 " frames does not exist";
        return false;
    }
    // The Basic Offset Table, then the fragments, each an item of its own.
    std::vector<std::uint32_t> offsets;
    std::vector<Fragment> fragments;
    std::size_t at = 0;
    std::size_t firstFragment = 0;
    bool table = true;
    while (true) {
        // at does not pass length, because an item is accepted only if it fits in what is left;
        // the subtraction therefore cannot wrap.
        if (length - at < 8) {
            if (at == length && !table) break;  // no delimiter: the value ends with a fragment
            *error = "the encapsulated pixel data end inside an item header";
            return false;
        }
        const std::uint32_t tag = itemTag(value + at);
        const std::uint32_t itemLength = le32(value + at + 4);
        if (tag == kSequenceDelimiter) break;
        if (tag != kItem) {
            *error = "the encapsulated pixel data hold something other than items";
            return false;
        }
        // 0xFFFFFFFF marks an undefined length, which a fragment may not have. The length is
        // compared with what remains, not added to at, so a huge value cannot overflow the sum.
        if (itemLength == 0xFFFFFFFFu || itemLength > length - at - 8) {
            *error = "an item of the encapsulated pixel data runs past the end of the value";
            return false;
        }
        // The first item is the offset table even when it is empty; an empty one leaves offsets
        // without entries and the later fallbacks apply.
        if (table) {
            if (itemLength % 4 != 0) {
                *error = "the Basic Offset Table's length is not a multiple of 4";
                return false;
            }
            for (std::uint32_t k = 0; k < itemLength; k += 4)
                offsets.push_back(le32(value + at + 8 + k));
            table = false;
            // Offsets in the table count from the item tag of the first fragment. A table with two
            // entries takes 8 + 8 bytes, so firstFragment is 16. If that fragment holds 100 bytes,
            // its itemOffset is 0 and its dataOffset 24, and the next item has itemOffset 108.
            firstFragment = at + 8 + itemLength;
        } else {
            fragments.push_back(Fragment{at - firstFragment, at + 8, itemLength});
        }
        at += 8 + static_cast<std::size_t>(itemLength);
    }
    if (table) {
        *error = "the encapsulated pixel data have no Basic Offset Table item";
        return false;
    }
    if (fragments.empty()) {
        *error = "the encapsulated pixel data hold no fragment";
        return false;
    }

    // The fragments of the frame: [first, last).
    std::size_t first = 0;
    std::size_t last = 0;
    const std::size_t wanted = static_cast<std::size_t>(index);
    if (!offsets.empty()) {
        // Must hold before offsets[wanted] is read, since wanted has been checked against the
        // number of frames and not against the table.
        if (offsets.size() != static_cast<std::size_t>(numberOfFrames)) {
            *error = "the Basic Offset Table has " + std::to_string(offsets.size()) +
                     " entries for " + std::to_string(numberOfFrames) + " frames";
            return false;
        }
        // An offset has to hit the start of an item exactly. On a miss, found keeps its value.
        const auto fragmentAt = [&](std::uint32_t offset, std::size_t* found) {
            for (std::size_t k = 0; k < fragments.size(); ++k)
                if (fragments[k].itemOffset == offset) {
                    *found = k;
                    return true;
                }
            return false;
        };
        if (!fragmentAt(offsets[wanted], &first)) {
            *error = "the Basic Offset Table points between fragments";
            return false;
        }
        // The last frame runs to the end of the fragments; an earlier one stops where the next
        // frame's offset points.
        last = fragments.size();
        if (wanted + 1 < offsets.size() && !fragmentAt(offsets[wanted + 1], &last)) {
            *error = "the Basic Offset Table points between fragments";
            return false;
        }
        // first < last is needed by the copy below; equal or falling offsets would give an empty
        // or reversed run.
        if (last <= first) {
            *error = "the Basic Offset Table's entries do not increase";
            return false;
        }
    } else if (numberOfFrames == 1) {
        first = 0;
        last = fragments.size();
    } else if (fragments.size() == static_cast<std::size_t>(numberOfFrames)) {
        // As many fragments as frames: one fragment is taken for each frame.
        first = wanted;
        last = wanted + 1;
    } else {
        // Several fragments per frame and no table: a new frame begins where a fragment opens like
        // a code stream. If 5 fragments for 2 frames have such openings at 0 and 3, frame 0 is [0,
        // 3) and frame 1 is [3, 5). If the count of openings differs from the number of frames,
        // the division would be a guess and is refused.
        std::vector<std::size_t> starts;
        for (std::size_t k = 0; k < fragments.size(); ++k)
            if (k == 0 || startsFrame(value, fragments[k])) starts.push_back(k);
        if (starts.size() != static_cast<std::size_t>(numberOfFrames)) {
            *error = std::to_string(fragments.size()) + " fragments without a Basic Offset " +
                     "Table cannot be divided into " + std::to_string(numberOfFrames) + " frames";
            return false;
        }
        first = starts[wanted];
        last = wanted + 1 < starts.size() ? starts[wanted + 1] : fragments.size();
    }
    // The fragments are separate parts of the value, so their sum stays below length and cannot
    // overflow.
    std::size_t total = 0;
    for (std::size_t k = first; k < last; ++k) total += fragments[k].length;
    try {
        frame->resize(total);
    } catch (const std::bad_alloc&) {
        *error = "no memory for the frame";
        return false;
    }
    std::size_t to = 0;
    for (std::size_t k = first; k < last; ++k) {
        // An empty frame may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (fragments[k].length > 0)
            std::memcpy(frame->data() + to, value + fragments[k].dataOffset, fragments[k].length);
        to += fragments[k].length;
    }
    return true;
}

namespace {
bool decodeWith(Codec codec, const std::uint8_t* data, std::size_t size,
                const ImageDescription& image, DecodedFrame* out, std::string* error);
void signExtend(const ImageDescription& image, DecodedFrame* out);
}  // namespace

// Checks the description, prepares the output and runs the decoder. After a failure out may hold
// zeros or a partly written image, so its contents count only when true is returned.
bool decodeFrame(Codec codec, const std::uint8_t* data, std::size_t size,
                 const ImageDescription& image, DecodedFrame* out, std::string* error) {
    const std::uint64_t bytes = nativeFrameBytes(image);
    if (bytes == 0) {
        *error = "rows " + std::to_string(image.rows) + ", columns " +
                 std::to_string(image.columns) + ", " + std::to_string(image.samplesPerPixel) +
                 " samples of " + std::to_string(image.bitsAllocated) +
                 " bits allocated are not an image this decoder takes";
        return false;
    }
    // The limit is tested before the allocation, so a description with very large dimensions costs
    // no memory.
    if (bytes > kMaxFrameBytes) {
        *error = "a frame of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                 std::to_string(kMaxFrameBytes) + " bytes";
        return false;
    }
    if (detail::storedBits(image) < 1 || detail::storedBits(image) > image.bitsAllocated) {
        *error = "bits stored " + std::to_string(image.bitsStored) + " do not fit bits allocated " +
                 std::to_string(image.bitsAllocated);
        return false;
    }
    try {
        // The decoders write into this buffer and do not resize it here; its length follows from
        // the data set, and decodeJpegLS compares its own result with it.
        out->bytes.assign(static_cast<std::size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        *error = "no memory for the decoded frame";
        return false;
    }
    out->bitsAllocated = image.bitsAllocated > 8 ? 16 : 8;
    out->samplesPerPixel = image.samplesPerPixel;
    // Set before decoding because a decoder may replace it, as decodeJpeg2000 does when it
    // delivers RGB.
    out->photometric = image.photometric;
    bool decoded = false;
    try {
        decoded = decodeWith(codec, data, size, image, out, error);
    } catch (const std::bad_alloc&) {
        *error = "no memory to decode the frame";
        return false;
    }
    if (decoded) signExtend(image, out);
    return decoded;
}

namespace {

// Chooses the decoder. Native and Unsupported have none and end in the error at the bottom, so
// uncompressed frames are not to be sent through decodeFrame.
bool decodeWith(Codec codec, const std::uint8_t* data, std::size_t size,
                const ImageDescription& image, DecodedFrame* out, std::string* error) {
    {
        switch (codec) {
            case Codec::Rle:
                return detail::decodeRle(data, size, image, out, error);
            case Codec::JpegBaseline:
            case Codec::JpegLossless: {
                // The syntax names the process; a stream whose frame marker says otherwise
                // goes to the decoder of its own process.
                const detail::JpegProcess process = detail::jpegProcess(data, size);
                // The transfer syntax decides only when no frame header was found. A stream
                // labelled lossless that carries a baseline frame header goes to decodeJpeg, and
                // the reverse goes to decodeJpegLossless.
                const bool lossless = process == detail::JpegProcess::Unknown
                                          ? codec == Codec::JpegLossless
                                          : process == detail::JpegProcess::Lossless;
                if (lossless) return detail::decodeJpegLossless(data, size, image, out, error);
                return detail::decodeJpeg(data, size, image, out, error);
            }
            case Codec::JpegLS:
                return detail::decodeJpegLS(data, size, image, out, error);
            case Codec::Jpeg2000:
                return detail::decodeJpeg2000(data, size, image, out, error);
            case Codec::Native:
            case Codec::Unsupported:
                break;
        }
    }
    *error = "no decoder for this transfer syntax";
    return false;
}

// Signed samples of fewer bits than they are stored in: a stream coded with the precision
// of bits stored gives them without their sign bits above, which uncompressed images have.
void signExtend(const ImageDescription& image, DecodedFrame* out) {
    const long stored = detail::storedBits(image);
    // Applies to signed data in 16-bit samples with unused bits above the stored ones; with 16
    // bits stored, the sign is already in place.
    if (image.pixelRepresentation != 1 || out->bitsAllocated != 16 || stored >= 16) return;
    const unsigned sign = 1u << (stored - 1);
    const unsigned high = 0xFFFFu & ~((1u << stored) - 1);
    std::uint8_t* p = out->bytes.data();
    for (std::size_t k = 0; k + 1 < out->bytes.size(); k += 2) {
        const unsigned v = p[k] | static_cast<unsigned>(p[k + 1]) << 8;
        // With 12 bits stored, sign is 0x0800 and high is 0xF000: 0x0FFF becomes 0xFFFF, which is
        // -1, while 0x07FF stays 2047. A sample that has bits set above the stored ones is left as
        // it is, so one the decoder already extended is not changed.
        if ((v & high) == 0 && (v & sign) != 0)
            p[k + 1] = static_cast<std::uint8_t>((v | high) >> 8);
    }
}

}  // namespace

// Converts in place and changes the label, so a second call does nothing. Frames with another
// label, sample count or depth are returned unchanged. YBR_FULL_422 is handled like YBR_FULL
// because the frame holds a full triplet for every pixel.
void convertToRgb(DecodedFrame* frame) {
    if (frame->samplesPerPixel != 3 || frame->bitsAllocated != 8) return;
    if (frame->photometric != "YBR_FULL" && frame->photometric != "YBR_FULL_422") return;
    const auto clamp = [](double v) {
        // Adding 0.5 before the cast rounds to the nearest number, as the cast itself cuts off the
        // fraction. The limits keep the value within what a byte can hold.
        return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v + 0.5)));
    };
    std::uint8_t* p = frame->bytes.data();
    for (std::size_t k = 0; k + 2 < frame->bytes.size(); k += 3) {
        // The three inputs are copied before the first output is written, because the results
        // overwrite them. For Y 100, Cb 128 and Cr 228, cb is 0 and cr is 100: red is 240.2,
        // stored as 240, green 28.6, stored as 29, and blue stays 100.
        const double y = p[k];
        const double cb = p[k + 1] - 128.0;
        const double cr = p[k + 2] - 128.0;
        p[k] = clamp(y + 1.402 * cr);
        p[k + 1] = clamp(y - 0.344136 * cb - 0.714136 * cr);
        p[k + 2] = clamp(y + 1.772 * cb);
    }
    frame->photometric = "RGB";
}

}  // namespace pixelcodec
