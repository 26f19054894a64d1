// JPEG-LS (lossless and near-lossless) through CharLS's C API. CharLS undoes the colour
// transforms it knows; a stream coded plane by plane comes out plane by plane and is
// interleaved here.
#include <charls/charls.h>

#include <memory>

#include "codec_internal.h"

namespace pixelcodec {
namespace detail {

namespace {

// Lets unique_ptr release the decoder on each of the early returns below.
struct DecoderFree {
    void operator()(charls_jpegls_decoder* decoder) const {
        charls_jpegls_decoder_destroy(decoder);
    }
};

// CharLS reports success as 0.
bool ok(charls_jpegls_errc result) { return static_cast<int>(result) == 0; }

// Returns false, so that a caller can write the message and leave in one statement.
bool fail(charls_jpegls_errc result, std::string* error) {
    *error = std::string("JPEG-LS: ") + charls_get_error_message(result);
    return false;
}

}  // namespace

bool decodeJpegLS(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                  DecodedFrame* out, std::string* error) {
    // A stream cut short is refused here: CharLS takes seconds to find out on its own.
    std::size_t end = size;
    while (end > 0 && data[end - 1] == 0x00) --end;  // the fragment's padding
    // Zero bytes after the marker are allowed because a fragment is padded to an even length. The
    // test for 4 bytes comes first, so end - 2 cannot wrap on an empty or all-zero stream.
    if (end < 4 || data[end - 2] != 0xFF || data[end - 1] != 0xD9) {
        *error = "JPEG-LS: the stream is cut short (it does not end with an end-of-image marker)";
        return false;
    }
    std::unique_ptr<charls_jpegls_decoder, DecoderFree> decoder(charls_jpegls_decoder_create());
    if (!decoder) {
        *error = "JPEG-LS: no decoder";
        return false;
    }
    // The calls follow the order CharLS requires: source, header, queries about the frame, then
    // decoding. The source is not copied, so data must stay valid until the decoding is done.
    charls_jpegls_errc result = charls_jpegls_decoder_set_source_buffer(decoder.get(), data, size);
    if (!ok(result)) return fail(result, error);
    result = charls_jpegls_decoder_read_header(decoder.get());
    if (!ok(result)) return fail(result, error);
    charls_frame_info frame{};
    result = charls_jpegls_decoder_get_frame_info(decoder.get(), &frame);
    if (!ok(result)) return fail(result, error);
    const int bytes = bytesPerSample(image);
    // Compared before decoding, since rows, columns and samples from the data set steer the
    // interleaving loops below. The bound on the bits keeps a sample within the bytes allocated to
    // it.
    if (static_cast<long>(frame.width) != image.columns ||
        static_cast<long>(frame.height) != image.rows ||
        frame.component_count != image.samplesPerPixel || frame.bits_per_sample < 2 ||
        frame.bits_per_sample > (bytes == 2 ? 16 : 8)) {
        *error = "JPEG-LS: the stream is " + std::to_string(frame.width) + " x " +
                 std::to_string(frame.height) + " with " + std::to_string(frame.component_count) +
                 " components of " + std::to_string(frame.bits_per_sample) +
                 " bits, the data set " + std::to_string(image.columns) + " x " +
                 std::to_string(image.rows) + " with " + std::to_string(image.samplesPerPixel) +
                 " samples of " + std::to_string(image.bitsAllocated) + " bits allocated";
        return false;
    }
    charls_interleave_mode mode{};
    result = charls_jpegls_decoder_get_interleave_mode(decoder.get(), &mode);
    if (!ok(result)) return fail(result, error);
    std::size_t needed = 0;
    result = charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &needed);
    if (!ok(result)) return fail(result, error);
    // The size must match exactly: a larger one would overrun the buffer decodeFrame allocated,
    // and a smaller one would leave part of the frame zero. The stride argument of 0 above asks
    // for rows without gaps.
    if (needed != out->bytes.size()) {
        *error = "JPEG-LS: the decoded frame would take " + std::to_string(needed) +
                 " bytes, not " + std::to_string(out->bytes.size());
        return false;
    }
    // Mode 0 means no interleaving. With a single sample per pixel, planes and pixels are laid out
    // alike, so the extra buffer is not needed.
    const bool planes = image.samplesPerPixel > 1 && static_cast<int>(mode) == 0;
    std::vector<std::uint8_t> planar(planes ? needed : 0);
    // Interleaved streams are decoded straight into the frame; plane-by-plane ones go through a
    // buffer of the same size, because the reordering cannot read and write the same memory in
    // this simple loop.
    std::uint8_t* target = planes ? planar.data() : out->bytes.data();
    result = charls_jpegls_decoder_decode_to_buffer(decoder.get(), target, needed, 0);
    if (!ok(result)) return fail(result, error);
    if (planes) {
        const std::size_t pixels =
            static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.columns);
        const std::size_t samples = static_cast<std::size_t>(image.samplesPerPixel);
        const std::size_t b = static_cast<std::size_t>(bytes);
        // Moves whole samples of b bytes, keeping their byte order. With 4 pixels, 3 samples and 1
        // byte, sample 1 of pixel 2 is read from 1 * 4 + 2 = 6 and written to 2 * 3 + 1 = 7.
        for (std::size_t s = 0; s < samples; ++s)
            for (std::size_t k = 0; k < pixels; ++k)
                for (std::size_t i = 0; i < b; ++i)
                    out->bytes[(k * samples + s) * b + i] = planar[(s * pixels + k) * b + i];
    }
    return true;
}

}  // namespace detail
}  // namespace pixelcodec
