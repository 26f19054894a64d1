// JPEG processes 1, 2 and 4 through libjpeg-turbo's public API. Debian 12's library reads
// 8-bit samples only, so a 12-bit extended stream is refused with that reason. Colour
// streams come out as RGB (the library turns YCbCr back). A stream the library warns
// about (corrupt or cut short) is refused rather than shown half made up.
#include <csetjmp>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "codec_internal.h"

namespace pixelcodec {
namespace detail {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// A progressive stream of very many scans takes the decoder a pass over the image for
// each: more than this many is refused as the hostile stream it is.
constexpr int kMaxScans = 500;

struct Progress {
    jpeg_progress_mgr base;
    ErrorManager* errors;
};

void checkScans(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > kMaxScans) {
        auto* progress = reinterpret_cast<Progress*>(info->progress);
        std::snprintf(progress->errors->message, sizeof progress->errors->message,
                      "the stream has more than %d scans", kMaxScans);
        std::longjmp(progress->errors->jump, 2);
    }
}

void failed(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings are counted (num_warnings) but not printed.
void quiet(j_common_ptr info, int level) {
    if (level < 0) {
        auto* manager = reinterpret_cast<ErrorManager*>(info->err);
        if (info->err->num_warnings == 0) (*info->err->format_message)(info, manager->message);
        ++info->err->num_warnings;
    }
}

// The part that longjmp may leave: nothing in it needs destroying.
bool run(jpeg_decompress_struct* info, ErrorManager* manager, Progress* progress,
         const std::uint8_t* data, std::size_t size, const ImageDescription& image,
         DecodedFrame* out, std::string* error) {
    if (setjmp(manager->jump) != 0) {
        *error = std::string("JPEG: ") + manager->message;
        return false;
    }
    jpeg_create_decompress(info);
    progress->base.progress_monitor = checkScans;
    progress->errors = manager;
    info->progress = &progress->base;
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    jpeg_read_header(info, TRUE);
    if (info->data_precision != 8) {
        *error = "JPEG: " + std::to_string(info->data_precision) +
                 "-bit samples are not supported by this libjpeg-turbo (8-bit only)";
        return false;
    }
    if (static_cast<long>(info->image_width) != image.columns ||
        static_cast<long>(info->image_height) != image.rows ||
        info->num_components != image.samplesPerPixel || image.bitsAllocated != 8) {
        *error = "JPEG: the stream is " + std::to_string(info->image_width) + " x " +
                 std::to_string(info->image_height) + " with " +
                 std::to_string(info->num_components) + " components of 8 bits, the data set " +
                 std::to_string(image.columns) + " x " + std::to_string(image.rows) + " with " +
                 std::to_string(image.samplesPerPixel) + " samples of " +
                 std::to_string(image.bitsAllocated) + " bits";
        return false;
    }
    info->out_color_space = image.samplesPerPixel == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(info);
    const std::size_t stride =
        static_cast<std::size_t>(image.columns) * static_cast<std::size_t>(image.samplesPerPixel);
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = out->bytes.data() + stride * info->output_scanline;
        if (jpeg_read_scanlines(info, &row, 1) != 1) break;
    }
    if (info->output_scanline < info->output_height) {
        *error = "JPEG: the stream ends before the last row";
        return false;
    }
    jpeg_finish_decompress(info);
    if (info->err->num_warnings > 0) {
        *error = std::string("JPEG: ") + manager->message;
        return false;
    }
    if (image.samplesPerPixel == 3) out->photometric = "RGB";
    return true;
}

}  // namespace

bool decodeJpeg(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                DecodedFrame* out, std::string* error) {
    int precision = 0;
    jpegProcess(data, size, &precision);
    if (precision != 0 && precision != 8) {
        *error = "JPEG: " + std::to_string(precision) +
                 "-bit samples are not supported by this libjpeg-turbo (8-bit only)";
        return false;
    }
    jpeg_decompress_struct info{};
    ErrorManager manager{};
    info.err = jpeg_std_error(&manager.base);
    manager.base.error_exit = failed;
    manager.base.emit_message = quiet;
    Progress progress{};
    const bool ok = run(&info, &manager, &progress, data, size, image, out, error);
    jpeg_destroy_decompress(&info);
    return ok;
}

}  // namespace detail
}  // namespace pixelcodec
