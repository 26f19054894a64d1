// JPEG 2000 (reversible and irreversible) through OpenJPEG, reading the code stream (or a
// JP2 file) from memory. OpenJPEG undoes the multiple-component transform, so YBR_RCT and
// YBR_ICT images come out as RGB. The header is checked against the data set before any
// tile is decoded, so that a stream cannot make the library allocate for a larger image.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "codec_internal.h"

namespace pixelcodec {
namespace detail {

namespace {

// A read position over memory that belongs to the caller; nothing here frees it. The three
// callbacks below keep at between 0 and size, so size - at cannot wrap around.
struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

// Hands OpenJPEG the next bytes, fewer than asked for near the end. With nothing left it returns
// -1, which OpenJPEG takes as the end of the stream; a return of 0 would not say that.
OPJ_SIZE_T readFrom(void* buffer, OPJ_SIZE_T bytes, void* user) {
    auto* source = static_cast<Source*>(user);
    const std::size_t left = source->size - source->at;
    if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t n = std::min<std::size_t>(bytes, left);
    std::memcpy(buffer, source->data + source->at, n);
    source->at += n;
    return n;
}

OPJ_OFF_T skipIn(OPJ_OFF_T bytes, void* user) {
    auto* source = static_cast<Source*>(user);
    // A backward skip past the start is refused before the position changes, so a failed call
    // leaves at as it was.
    if (bytes < 0) {
        const std::size_t back = static_cast<std::size_t>(-bytes);
        if (back > source->at) return -1;
        source->at -= back;
        return bytes;
    }
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(bytes), source->size - source->at);
    source->at += n;
    return static_cast<OPJ_OFF_T>(n);
}

// An offset equal to size is accepted: it is the position just past the last byte, from which
// readFrom reports the end.
OPJ_BOOL seekTo(OPJ_OFF_T offset, void* user) {
    auto* source = static_cast<Source*>(user);
    if (offset < 0 || static_cast<std::uint64_t>(offset) > source->size) return OPJ_FALSE;
    source->at = static_cast<std::size_t>(offset);
    return OPJ_TRUE;
}

// Keeps the first error text and ignores later ones, since an error inside the library can be
// followed by more general ones. Trailing line breaks and spaces are cut so that the text can
// stand in a one-line message.
void keepMessage(const char* message, void* user) {
    auto* text = static_cast<std::string*>(user);
    if (text->empty() && message != nullptr) {
        *text = message;
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    }
}
void ignore(const char*, void*) {}

struct CodecFree {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamFree {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageFree {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

}  // namespace

bool decodeJpeg2000(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                    DecodedFrame* out, std::string* error) {
    static const std::uint8_t jp2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
    // The size is tested first, so memcmp does not read beyond a stream shorter than the
    // signature. Without the signature the data are taken as a bare code stream.
    const bool jp2 =
        size >= sizeof jp2Signature && std::memcmp(data, jp2Signature, sizeof jp2Signature) == 0;
    std::unique_ptr<opj_codec_t, CodecFree> codec(
        opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec) {
        *error = "JPEG 2000: no decoder";
        return false;
    }
    // The error handler holds a pointer to this string, so it has to stay in scope for as long as
    // the codec can report errors.
    std::string message;
    opj_set_error_handler(codec.get(), keepMessage, &message);
    opj_set_warning_handler(codec.get(), ignore, nullptr);
    opj_set_info_handler(codec.get(), ignore, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    // Prefers the message OpenJPEG gave and falls back on the text passed in when the library said
    // nothing. It returns false so that a caller can report and leave in one statement.
    const auto failed = [&](const char* what) {
        *error = std::string("JPEG 2000: ") + (message.empty() ? what : message.c_str());
        return false;
    };
    if (!opj_setup_decoder(codec.get(), &parameters)) return failed("cannot set up the decoder");

    // Declared before the stream, which keeps a pointer to it, and therefore destroyed after it.
    Source source{data, size, 0};
    std::unique_ptr<opj_stream_t, StreamFree> stream(opj_stream_create(1u << 16, OPJ_TRUE));
    if (!stream) return failed("no stream");
    // The null argument is the function that would free the user data: the stream does not own
    // source, which is a local variable.
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), size);
    opj_stream_set_read_function(stream.get(), readFrom);
    opj_stream_set_skip_function(stream.get(), skipIn);
    opj_stream_set_seek_function(stream.get(), seekTo);

    opj_image_t* header = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &header)) {
        // On failure the header may or may not have been allocated, and no smart pointer owns it
        // yet, so it is released by hand.
        opj_image_destroy(header);
        return failed("the header cannot be read");
    }
    std::unique_ptr<opj_image_t, ImageFree> decoded(header);
    const int bytes = bytesPerSample(image);
    const auto sizeFault = [&]() {
        *error = "JPEG 2000: the stream is " + std::to_string(header->x1 - header->x0) + " x " +
                 std::to_string(header->y1 - header->y0) + " with " +
                 std::to_string(header->numcomps) + " components, the data set " +
                 std::to_string(image.columns) + " x " + std::to_string(image.rows) + " with " +
                 std::to_string(image.samplesPerPixel) + " samples of " +
                 std::to_string(image.bitsAllocated) + " bits allocated";
        return false;
    };
    // The image area is the difference of two corners, which need not start at zero: x0 = 10 and
    // x1 = 522 make 512 columns. The corners are compared first because the subtraction is
    // unsigned and would wrap if they were reversed.
    if (header->x1 < header->x0 || header->y1 < header->y0 ||
        static_cast<long>(header->x1 - header->x0) != image.columns ||
        static_cast<long>(header->y1 - header->y0) != image.rows ||
        static_cast<long>(header->numcomps) != image.samplesPerPixel)
        return sizeFault();
    for (OPJ_UINT32 c = 0; c < header->numcomps; ++c) {
        const opj_image_comp_t& comp = header->comps[c];
        // Steps other than 1 mean a subsampled component, which would have fewer samples than the
        // frame has pixels. The bound on prec keeps the shifts further down in range and the
        // samples within the bytes allocated to them.
        if (comp.dx != 1 || comp.dy != 1 || comp.prec < 1 ||
            comp.prec > static_cast<OPJ_UINT32>(bytes == 2 ? 16 : 8))
            return sizeFault();
    }
    // Code blocks are decoded on a few threads: a CT takes a quarter of the time on four.
    opj_codec_set_threads(codec.get(), static_cast<int>(std::min(
                                           4u, std::max(1u, std::thread::hardware_concurrency()))));
    if (!opj_decode(codec.get(), stream.get(), decoded.get()) ||
        !opj_end_decompress(codec.get(), stream.get()))
        return failed("the stream cannot be decoded");

    const std::size_t pixels =
        static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.columns);
    const std::size_t samples = static_cast<std::size_t>(image.samplesPerPixel);
    for (std::size_t s = 0; s < samples; ++s) {
        const opj_image_comp_t& comp = decoded->comps[s];
        // The loop below reads rows * columns values from comp.data, so the pointer and the
        // component's real size are tested after decoding, not assumed from the header.
        if (comp.data == nullptr || comp.w != static_cast<OPJ_UINT32>(image.columns) ||
            comp.h != static_cast<OPJ_UINT32>(image.rows))
            return failed("a component was not decoded whole");
        // The range the component's precision allows: 12 bits give -2048 to 2047 when signed and 0
        // to 4095 when unsigned. Values outside it are clamped, so they cannot spill into higher
        // bits.
        const long low = comp.sgnd ? -(1L << (comp.prec - 1)) : 0;
        const long high = comp.sgnd ? (1L << (comp.prec - 1)) - 1 : (1L << comp.prec) - 1;
        for (std::size_t k = 0; k < pixels; ++k) {
            const long v = std::min(high, std::max(low, static_cast<long>(comp.data[k])));
            // OpenJPEG keeps a plane for each component, while the frame is interleaved by pixel:
            // with 3 samples, component 1 of pixel 2 goes to sample 2 * 3 + 1 = 7.
            putSample(out->bytes.data(), k * samples + s, bytes == 2,
                      static_cast<std::uint32_t>(v));
        }
    }
    // The samples need no change here. decodeFrame has copied the data set's photometric
    // interpretation into out beforehand, and it no longer describes them.
    if (samples == 3 && (image.photometric == "YBR_RCT" || image.photometric == "YBR_ICT"))
        out->photometric = "RGB";
    return true;
}

}  // namespace detail
}  // namespace pixelcodec
