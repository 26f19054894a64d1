// Shared by the decoder fuzz targets: the first four bytes of an input describe the image
// the stream is decoded as (rows and columns 1 to 64, one or three samples, 8 or 16 bits
// allocated with the bits stored below them), the rest is the compressed frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pixelcodec.h"

inline bool fuzzImage(const uint8_t* data, size_t size, pixelcodec::ImageDescription* image) {
    if (size < 4) return false;
    image->rows = 1 + data[0] % 64;
    image->columns = 1 + data[1] % 64;
    image->samplesPerPixel = data[2] & 1 ? 3 : 1;
    image->bitsAllocated = data[2] & 2 ? 16 : 8;
    image->bitsStored = image->bitsAllocated - (data[3] % (image->bitsAllocated - 1));
    image->pixelRepresentation = data[2] & 4 ? 1 : 0;
    image->photometric =
        image->samplesPerPixel == 3 ? (data[2] & 8 ? "YBR_FULL" : "RGB") : "MONOCHROME2";
    return true;
}

// Decodes the input with one codec; a decoded frame must have the image's size.
inline int fuzzDecode(pixelcodec::Codec codec, const uint8_t* data, size_t size) {
    pixelcodec::ImageDescription image;
    if (!fuzzImage(data, size, &image)) return 0;
    pixelcodec::DecodedFrame frame;
    std::string error;
    if (pixelcodec::decodeFrame(codec, data + 4, size - 4, image, &frame, &error)) {
        if (frame.bytes.size() != pixelcodec::nativeFrameBytes(image)) __builtin_trap();
        pixelcodec::convertToRgb(&frame);
    }
    return 0;
}
