// Time to write the preview files (".gif", and ".short" where the size calls for it) of
// a placed image: a 512 x 512 CT (GIF only) and a 2048 x 2500 CR (".short" and GIF).
// Each figure is the median of several runs; the file is in the page cache after the
// first, so the figures are the cost of reading, reducing, encoding and writing.

#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PreviewFiles.h"
#include "previous_gif_encoder.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

// A data set whose last bytes are rows x columns 16-bit values (a smooth ramp with noise).
std::string writeImage(const fs::path& dir, const char* name, int rows, int columns) {
    std::vector<unsigned char> bytes(132, 0);  // stands for the elements before Pixel Data
    bytes.reserve(bytes.size() + static_cast<std::size_t>(rows) * columns * 2);
    unsigned noise = 12345;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            noise = noise * 1103515245u + 12345u;
            const unsigned v = static_cast<unsigned>((r + c) % 2048) + ((noise >> 16) & 63);
            bytes.push_back(static_cast<unsigned char>(v & 0xFF));
            bytes.push_back(static_cast<unsigned char>(v >> 8));
        }
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

double medianMilliseconds(const SettingsList& settings, const PreviewSource& source, int runs,
                          bool& ok) {
    std::vector<double> times;
    ok = true;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const PreviewOutcome outcome = writePreviewFiles(settings, nullptr, source);
        const auto end = std::chrono::steady_clock::now();
        if (!outcome.failure.empty()) {
            std::fprintf(stderr, "preview failed: %s\n", outcome.failure.c_str());
            ok = false;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

long peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A 32767 x 16384 image of 16-bit values (1 GB), written a row block at a time so that
// making it costs no memory.
std::string writeHugeImage(const fs::path& dir, int rows, int columns) {
    const std::string path = (dir / "huge.dcm").string();
    std::ofstream out(path, std::ios::binary);
    std::vector<unsigned char> block(static_cast<std::size_t>(columns) * 2 * 256);
    for (int r = 0; r < rows; r += 256) {
        const int count = std::min(256, rows - r);
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < columns; ++c) {
                const unsigned v = static_cast<unsigned>((r + i + c) % 4096);
                block[(static_cast<std::size_t>(i) * columns + c) * 2] = v & 0xFF;
                block[(static_cast<std::size_t>(i) * columns + c) * 2 + 1] = v >> 8;
            }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(static_cast<std::size_t>(count) * columns * 2));
    }
    return path;
}

// The 128 x 128 grey indices of a thumbnail the previews wrote; empty when giflib cannot
// read it.
std::vector<unsigned char> thumbnailIndices(const std::string& gifPath) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(gifPath.c_str(), &error);
    if (gif == nullptr) return {};
    std::vector<unsigned char> indices;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1 && gif->SWidth == 128 &&
        gif->SHeight == 128) {
        const unsigned char* raster = gif->SavedImages[0].RasterBits;
        indices.assign(raster, raster + 128 * 128);
    }
    DGifCloseFile(gif, &error);
    return indices;
}

// Median over several batches of the time one encoding of the thumbnail takes.
template <typename Encode>
double gifMicroseconds(const std::vector<unsigned char>& indices, Encode encode) {
    constexpr int kBatches = 15, kPerBatch = 200;
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int b = 0; b < kBatches; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPerBatch; ++i) bytes += encode(indices).size();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count() / kPerBatch);
    }
    std::sort(times.begin(), times.end());
    if (bytes == 0) std::printf("no GIF bytes\n");
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("keldrin_preview_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    SettingsList settings;  // both preview settings at their defaults (512)

    struct Case {
        const char* label;
        const char* name;
        const char* modality;
        int rows, columns;
        int runs;
    };
    const Case cases[] = {
        {"512 x 512 CT (gif)", "ct.dcm", "CT", 512, 512, 50},
        {"2048 x 2500 CR (short 419 x 512 + gif)", "cr.dcm", "CR", 2500, 2048, 15},
    };
    bool allOk = true;
    for (const Case& c : cases) {
        PreviewSource source;
        source.filePath = writeImage(dir, c.name, c.rows, c.columns);
        source.modality = c.modality;
        source.rows = c.rows;
        source.columns = c.columns;
        source.bitsAllocated = 16;
        bool ok = false;
        const double ms = medianMilliseconds(settings, source, c.runs, ok);
        allOk = allOk && ok;
        std::printf("writePreviewFiles %-40s median %8.2f ms over %d runs\n", c.label, ms, c.runs);
    }

    // The GIF encoder alone, on the 512 x 512 CT's thumbnail and on one of noise (every
    // index random: the most codes, the dictionary started again several times).
    const std::vector<unsigned char> ctThumbnail = thumbnailIndices((dir / "ct.gif").string());
    std::vector<unsigned char> noise(128 * 128);
    unsigned seed = 2463534242u;
    for (unsigned char& v : noise) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        v = static_cast<unsigned char>(seed >> 24);
    }
    // Against the encoder before its dictionary became one table, in the same run; the
    // bytes must be the same.
    auto current = [](const std::vector<unsigned char>& v) { return encodeThumbnailGif(v); };
    auto earlierEncoder = [](const std::vector<unsigned char>& v) {
        return previous::encodeGif(v);
    };
    if (ctThumbnail.empty()) {
        std::fprintf(stderr, "cannot read the CT thumbnail back\n");
        allOk = false;
    }
    struct Thumbnail {
        const char* label;
        const std::vector<unsigned char>* indices;
    };
    for (const Thumbnail& t : {Thumbnail{"thumbnail of the 512 x 512 CT", &ctThumbnail},
                               Thumbnail{"128 x 128 random indices", &noise}}) {
        if (t.indices->empty()) continue;
        if (current(*t.indices) != earlierEncoder(*t.indices)) {
            std::fprintf(stderr, "GIF of the %s differs from the earlier encoder's\n", t.label);
            allOk = false;
        }
        const double after = gifMicroseconds(*t.indices, current);
        const double earlier = gifMicroseconds(*t.indices, earlierEncoder);
        std::printf("GIF encoding %-32s median %6.1f us (the earlier encoder %6.1f us: %.2f x)\n",
                    t.label, after, earlier, after / earlier);
        if (t.indices == &ctThumbnail)
            std::printf(
                "GIF encoding of the CT thumbnail at most 0.5 x the earlier encoder's "
                "time: %.2f, %s\n",
                after / earlier, after <= 0.5 * earlier ? "met" : "MISSED");
    }
    if (const char* dump = std::getenv("KELDRIN_BENCH_THUMBNAIL"))
        std::ofstream(dump, std::ios::binary)
            .write(reinterpret_cast<const char*>(ctThumbnail.data()),
                   static_cast<std::streamsize>(ctThumbnail.size()));

    // Memory: the previews of a 1 GB image read it a block of rows at a time.
    const int hugeRows = 32767, hugeColumns = 16384;
    PreviewSource huge;
    huge.filePath = writeHugeImage(dir, hugeRows, hugeColumns);
    huge.modality = "MR";
    huge.rows = hugeRows;
    huge.columns = hugeColumns;
    huge.bitsAllocated = 16;
    const long before = peakResidentKilobytes();
    const auto start = std::chrono::steady_clock::now();
    const PreviewOutcome outcome = writePreviewFiles(settings, nullptr, huge);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = peakResidentKilobytes();
    allOk = allOk && outcome.failure.empty() && outcome.shortWritten && outcome.gifWritten;
    std::printf(
        "writePreviewFiles %-40s %8.2f s, peak resident %.1f MB (%.1f MB before; "
        "bound 50 MB)\n",
        "32767 x 16384 MR (1 GB; short + gif)", seconds, peak / 1024.0, before / 1024.0);
    allOk = allOk && peak < 50 * 1024;
    fs::remove_all(dir);
    return allOk ? 0 : 1;
}
