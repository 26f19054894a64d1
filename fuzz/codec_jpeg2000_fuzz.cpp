// Fuzzes the Jpeg2000 decoder: four bytes of image description, then the frame.
#include "codec_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzDecode(pixelcodec::Codec::Jpeg2000, data, size);
}
