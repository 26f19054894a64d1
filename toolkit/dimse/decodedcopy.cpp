/*
 * Turns an object with compressed pixel data into one with native pixel data, in memory.
 * decodePixelDataInPlace wraps decode, which reads the image attributes, fetches the compressed
 * stream, decodes frame after frame into one buffer and then swaps the Pixel Data element and
 * corrects the attributes that describe it. The checks and the decoding come before the first
 * change, so a frame that cannot be decoded leaves the object untouched. syntaxesToPropose gives
 * the order in which a sender offers transfer syntaxes.
 */
#include "decodedcopy.h"

#include <cstring>
#include <new>
#include <vector>

#include "condition.h"
#include "pixelcodec.h"

namespace {

constexpr uint32_t kPixelData = 0x7FE00010;
constexpr uint32_t kRows = 0x00280010;
constexpr uint32_t kColumns = 0x00280011;
constexpr uint32_t kSamplesPerPixel = 0x00280002;
constexpr uint32_t kBitsAllocated = 0x00280100;
constexpr uint32_t kBitsStored = 0x00280101;
constexpr uint32_t kPixelRepresentation = 0x00280103;
constexpr uint32_t kPlanarConfiguration = 0x00280006;
constexpr uint32_t kPhotometric = 0x00280004;
constexpr uint32_t kNumberOfFrames = 0x00280008;
constexpr uint32_t kLossyImageCompression = 0x00282110;
constexpr uint32_t kLossyCompressionMethod = 0x00282114;
constexpr uint32_t kExtendedOffsetTable = 0x7FE00001;
constexpr uint32_t kExtendedOffsetTableLengths = 0x7FE00002;

// The attributes the decoders need, each only when the object has it.
struct Attributes {
    // These defaults stand for attributes the object does not have: one sample per pixel, and
    // zeros that make an image without rows or columns fail the frame size test in decode.
    uint16_t rows = 0, columns = 0, samples = 1, allocated = 0, stored = 0, representation = 0;
    char photometric[68] = {};
    char frames[16] = {};
    char lossy[16] = {};
    char method[68] = {};
};

void parse(DCM& dcm, DcmObject** object, Attributes* a) {
    uint32_t found = 0;
    // Builds one parse request: where the value goes, how many bytes fit, and the bit to set in
    // found. The request keeps the address of found, so it must not be used after parse returns.
    auto flagged = [&](uint32_t tag, DcmVR vr, void* value, uint32_t length, uint32_t bit) {
        DcmFlaggedElement f{};
        f.e.tag = tag;
        f.e.vr = vr;
        f.e.length = length;
        f.e.value = value;
        f.flag = bit;
        f.flagAddress = &found;
        return f;
    };
    // The text buffers are offered one byte short of their size, so the zero they were initialised
    // with stays behind the longest value as its terminator.
    DcmFlaggedElement elements[] = {
        flagged(kRows, DCM_US, &a->rows, 2, 1),
        flagged(kColumns, DCM_US, &a->columns, 2, 2),
        flagged(kSamplesPerPixel, DCM_US, &a->samples, 2, 4),
        flagged(kBitsAllocated, DCM_US, &a->allocated, 2, 8),
        flagged(kBitsStored, DCM_US, &a->stored, 2, 16),
        flagged(kPixelRepresentation, DCM_US, &a->representation, 2, 32),
        flagged(kPhotometric, DCM_CS, a->photometric, sizeof a->photometric - 1, 64),
        flagged(kNumberOfFrames, DCM_IS, a->frames, sizeof a->frames - 1, 128),
        flagged(kLossyImageCompression, DCM_CS, a->lossy, sizeof a->lossy - 1, 256),
        flagged(kLossyCompressionMethod, DCM_CS, a->method, sizeof a->method - 1, 512),
    };
    dcm.DCM_ParseObject(object, nullptr, 0, elements,
                        static_cast<int>(sizeof elements / sizeof elements[0]), nullptr);
}

bool setText(DCM& dcm, DcmObject** object, uint32_t tag, DcmVR vr, const std::string& text) {
    DcmElement e{};
    e.tag = tag;
    e.vr = vr;
    e.vm = 1;
    // The length leaves out the terminating NUL: "RGB" is given as 3.
    e.length = static_cast<uint32_t>(text.size());
    e.value = const_cast<char*>(text.c_str());
    return dcm.DCM_ModifyElement(object, &e, 1, nullptr, 0, nullptr) == DCM_NORMAL;
}

bool decode(DCM& dcm, DcmObject** object, const std::string& storedSyntax, std::string* reason) {
    const pixelcodec::CodecInfo codec = pixelcodec::codecOf(storedSyntax);
    if (codec.codec == pixelcodec::Codec::Native || codec.codec == pixelcodec::Codec::Unsupported) {
        *reason = "no decoder reads the transfer syntax " + storedSyntax;
        return false;
    }
    Attributes a;
    parse(dcm, object, &a);
    pixelcodec::ImageDescription image;
    image.rows = a.rows;
    image.columns = a.columns;
    image.samplesPerPixel = a.samples;
    image.bitsAllocated = a.allocated;
    image.bitsStored = a.stored;
    image.pixelRepresentation = a.representation;
    image.photometric = a.photometric;
    // A missing Number of Frames means a single frame, and so does a value that reads as zero or
    // less. The frame loop therefore runs at least once and out is filled after it.
    image.numberOfFrames = a.frames[0] != '\0' ? std::atol(a.frames) : 1;
    if (image.numberOfFrames < 1) image.numberOfFrames = 1;
    const std::uint64_t frameBytes = pixelcodec::nativeFrameBytes(image);
    if (frameBytes == 0) {
        *reason = "rows, columns, samples or bits allocated do not describe an image";
        return false;
    }
    const std::uint64_t total = frameBytes * static_cast<std::uint64_t>(image.numberOfFrames);
    // Tested before memory for the frames is reserved. A frame of 512 x 512 pixels with 16 bits
    // takes 524288 bytes, so 2048 of them make exactly 1 << 30 and pass, and 2049 are refused.
    if (total > kMaxDecodedObjectBytes) {
        *reason = std::to_string(image.numberOfFrames) + " frames decoded would take " +
                  std::to_string(total) + " bytes, more than the limit of " +
                  std::to_string(kMaxDecodedObjectBytes);
        return false;
    }

    DcmPixelDataLocation at{};
    // Encapsulated pixel data have an undefined length in DICOM; a defined one means native
    // values, which need no decoding.
    if (dcm.DCM_GetPixelDataLocation(object, &at) != DCM_NORMAL ||
        at.length != DCM_UNDEFINED_LENGTH) {
        *reason = "the object has no encapsulated pixel data";
        return false;
    }
    std::vector<std::uint8_t> items(at.streamLength);
    DcmElement pixels{};
    pixels.tag = kPixelData;
    pixels.vr = DCM_OB;
    pixels.length = at.streamLength;
    pixels.value = items.data();
    uint32_t got = 0;
    if (dcm.DCM_GetElementValue(object, &pixels, &got, nullptr) != DCM_NORMAL ||
        got != at.streamLength) {
        *reason = "the compressed pixel data cannot be read";
        return false;
    }

    std::vector<std::uint8_t> decoded;
    // The extra byte leaves room for the pad below without a second allocation.
    decoded.reserve(static_cast<std::size_t>(total) + 1);
    std::string photometric = image.photometric;
    std::vector<std::uint8_t> frame;
    pixelcodec::DecodedFrame out;
    for (long k = 0; k < image.numberOfFrames; ++k) {
        std::string error;
        if (!pixelcodec::frameBytes(items.data(), items.size(), image.numberOfFrames, k, &frame,
                                    &error) ||
            !pixelcodec::decodeFrame(codec.codec, frame.data(), frame.size(), image, &out,
                                     &error)) {
            *reason = "frame " + std::to_string(k + 1) + " of " +
                      std::to_string(image.numberOfFrames) + " cannot be decoded: " + error;
            return false;
        }
        decoded.insert(decoded.end(), out.bytes.begin(), out.bytes.end());
        photometric = out.photometric;
    }
    // Assigning an empty vector gives the memory back, which clear() need not do. The compressed
    // copy is gone before the object takes the decoded one; pixels.value points nowhere valid
    // until it is set again below.
    items = std::vector<std::uint8_t>();
    if (decoded.size() % 2 != 0) decoded.push_back(0);  // values have even lengths

    // First change to the object. After this point a false result may leave it without usable
    // pixel data.
    if (dcm.DCM_RemoveElement(object, kPixelData) != DCM_NORMAL) {
        *reason = "the compressed pixel data cannot be replaced";
        return false;
    }
    // The decoder's own bit depth decides, not the attribute read earlier: 16 gives OW, 8 gives
    // OB.
    pixels.vr = out.bitsAllocated > 8 ? DCM_OW : DCM_OB;
    pixels.vm = 1;
    pixels.length = static_cast<uint32_t>(decoded.size());
    pixels.value = decoded.data();
    bool ok = dcm.DCM_AddElement(object, &pixels) == DCM_NORMAL;
    // The offset tables of the fragments mean nothing for native values.
    dcm.DCM_RemoveElement(object, kExtendedOffsetTable);
    // The results are ignored because an object need not have these tables; conditions this leaves
    // are removed by decodePixelDataInPlace.
    dcm.DCM_RemoveElement(object, kExtendedOffsetTableLengths);
    ok = ok && setText(dcm, object, kPhotometric, DCM_CS, photometric);
    // Planar Configuration applies only to images with several samples per pixel; 0 says the
    // samples lie together, as in RGBRGB.
    if (ok && image.samplesPerPixel > 1) {
        uint16_t byPixel = 0;
        DcmElement e{};
        e.tag = kPlanarConfiguration;
        e.vr = DCM_US;
        e.vm = 1;
        e.length = 2;
        e.value = &byPixel;
        ok = dcm.DCM_ModifyElement(object, &e, 1, nullptr, 0, nullptr) == DCM_NORMAL;
    }
    // What a lossy compression took away stays said.
    const bool lossy = std::strcmp(a.lossy, "01") == 0 || codec.lossy;
    if (ok && lossy) ok = setText(dcm, object, kLossyImageCompression, DCM_CS, "01");
    // A method already recorded stays, since it names an earlier compression.
    if (ok && lossy && a.method[0] == '\0' && codec.method[0] != '\0')
        ok = setText(dcm, object, kLossyCompressionMethod, DCM_CS, codec.method);
    if (!ok) *reason = "the decoded pixel data cannot be put into the object";
    return ok;
}

}  // namespace

bool decodePixelDataInPlace(DCM& dcm, ConditionClass& cond, DcmObject** object,
                            const std::string& storedSyntax, std::string* reason) {
    // The depth is taken first, so that only conditions pushed during the decoding are removed at
    // the end and the caller's older ones remain.
    const int depth = ConditionClass::depth();
    bool ok = false;
    try {
        ok = decode(dcm, object, storedSyntax, reason);
    } catch (const std::bad_alloc&) {
        *reason = "no memory for the decoded copy";
    }
    while (ConditionClass::depth() > depth) cond.COND_TakeCondition(false);
    return ok;
}

std::vector<std::string> syntaxesToPropose(const std::string& storedSyntax) {
    std::vector<std::string> syntaxes;
    // The two uncompressed syntaxes are skipped here because they follow below in any case, and
    // would otherwise be offered twice. "1.2.840.10008.1.2.4.50" gives three proposals,
    // "1.2.840.10008.1.2.1" gives two.
    if (!storedSyntax.empty() && storedSyntax != "1.2.840.10008.1.2" &&
        storedSyntax != "1.2.840.10008.1.2.1")
        syntaxes.push_back(storedSyntax);
    syntaxes.push_back(std::string());
    syntaxes.push_back("1.2.840.10008.1.2.1");
    return syntaxes;
}
