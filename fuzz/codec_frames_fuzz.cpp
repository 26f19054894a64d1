// Fuzzes the splitting of an encapsulated Pixel Data value into frames: the first byte gives
// the number of frames (1 to 8), the rest is the value; every frame is asked for.
#include <vector>

#include "pixelcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const long frames = 1 + data[0] % 8;
    std::vector<uint8_t> frame;
    std::string error;
    for (long k = 0; k < frames; ++k)
        pixelcodec::frameBytes(data + 1, size - 1, frames, k, &frame, &error);
    return 0;
}
