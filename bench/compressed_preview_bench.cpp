// Time to write the previews of a compressed 512 x 512 CT: the first frame decoded, then the
// ".gif" made from it. Given files by bench/compressed_bench.sh (made with gdcmconv) as
// TRANSFER-SYNTAX-UID=PATH arguments; the median of 20 runs of each. Without arguments it
// says so and does nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PreviewFiles.h"
#include "settings.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("compressed_preview_bench: run through bench/compressed_bench.sh\n");
        return 0;
    }
    SettingsList settings;
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const std::size_t eq = arg.find('=');
        const std::string syntax = arg.substr(0, eq);
        const std::string path = arg.substr(eq + 1);
        std::ifstream in(path, std::ios::binary);
        const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
        // The Pixel Data element of undefined length, as an explicit VR file has it.
        const unsigned char tag[] = {0xE0, 0x7F, 0x10, 0x00, 0x4F, 0x42,
                                     0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        const auto at = std::search(file.begin(), file.end(), std::begin(tag), std::end(tag));
        if (at == file.end()) {
            std::fprintf(stderr, "%s: no encapsulated pixel data\n", path.c_str());
            status = 1;
            continue;
        }
        PreviewSource source;
        source.filePath = path;
        source.modality = "CT";
        source.rows = 512;
        source.columns = 512;
        source.bitsAllocated = 16;
        source.bitsStored = 12;
        source.pixelRepresentation = 0;
        source.photometric = "MONOCHROME2";
        source.compressedSyntax = syntax;
        const std::uint64_t offset = static_cast<std::uint64_t>(at - file.begin()) + sizeof tag;
        source.pixelData = PixelDataLocation{offset, file.size() - offset};
        std::vector<double> times;
        for (int run = 0; run < 20; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const PreviewOutcome outcome = writePreviewFiles(settings, nullptr, source);
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            if (!outcome.gifWritten) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), outcome.failure.c_str());
                status = 1;
                break;
            }
        }
        std::sort(times.begin(), times.end());
        std::printf("preview of a 512 x 512 CT in %s: %.2f ms per image (median of %zu)\n",
                    syntax.c_str(), times[times.size() / 2], times.size());
    }
    return status;
}
