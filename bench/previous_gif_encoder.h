// The thumbnail's GIF encoder as it was before its dictionary became one open-addressed
// table (a direct table of two-index strings, short lists of children, a hash beyond
// them), kept so that preview_bench can time the encoder against it in the same run.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace previous {

inline int collectGifBytes(GifFileType* gif, const GifByteType* bytes, int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + length);
    return length;
}

constexpr unsigned kLzwClear = 256;
constexpr unsigned kLzwEnd = 257;
constexpr unsigned kLzwFirstFree = 258;
constexpr unsigned kLzwLastCode = 4095;  // never assigned: the table starts again instead
constexpr unsigned kLzwSlotBits = 14;    // four slots for each code: short probes
constexpr unsigned kLzwSlotMask = (1u << kLzwSlotBits) - 1;
constexpr std::uint32_t kLzwEmpty = 0xFFFFFFFFu;
// The children of a longer string's code kept in its list; any further ones go to the hash.
constexpr unsigned kLzwListed = 8;

// A scrambled 14-bit value for each index. The slot of (prefix code, index) is
// prefix << 2 ^ scramble[index]: a shift and an xor on the prefix, which the lookup of the
// next pixel waits for, and for one index every prefix has a slot of its own.
struct LzwScramble {
    unsigned value[256];
    constexpr LzwScramble() : value() {
        std::uint32_t x = 2463534242u;  // xorshift32
        for (unsigned& v : value) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = x & kLzwSlotMask;
        }
    }
};
constexpr LzwScramble kLzwScramble{};

// The dictionary, one per thread and empty between calls. Each lookup waits for the one
// before (its prefix is the code just found), so what counts is how few and how near the
// loads are:
// - a string of two indices (a single index as prefix, most lookups of an image) has its
//   code in `pair`, at prefix << 8 | index: one load, no probing;
// - a longer string is a child of its prefix's code: the first kLzwListed children of a
//   code are listed, newest first (`child`, then `sibling`, each with the index it adds
//   in `last`): a few small arrays that stay in the nearest cache, and a prefix seldom has
//   more than one or two children;
// - a code's children beyond those are in the hash (key prefix << 8 | index, its code
//   beside it), so that no image, however made, makes a list long.
// 0 stands for "none" in `pair`, `child` and `sibling`: no string's code is below 258.
// What was set is listed or cleared whole, so that emptying it costs little.
struct LzwTable {
    std::uint16_t pair[1u << 16];
    std::uint16_t pairTaken[4096];
    unsigned pairCount = 0;
    std::uint16_t child[4096];
    std::uint16_t sibling[4096];
    std::uint8_t last[4096];
    std::uint16_t children[4096];  // of each code, listed or hashed
    std::uint32_t key[1u << kLzwSlotBits];
    std::uint16_t code[1u << kLzwSlotBits];
    std::uint16_t taken[4096];
    unsigned takenCount = 0;
    LzwTable() {
        std::fill(std::begin(pair), std::end(pair), 0);
        std::fill(std::begin(child), std::end(child), 0);
        std::fill(std::begin(children), std::end(children), 0);
        std::fill(std::begin(key), std::end(key), kLzwEmpty);
    }
    void empty() {
        for (unsigned k = 0; k < pairCount; ++k) pair[pairTaken[k]] = 0;
        pairCount = 0;
        std::fill(std::begin(child), std::end(child), 0);
        std::fill(std::begin(children), std::end(children), 0);
        for (unsigned k = 0; k < takenCount; ++k) key[taken[k]] = kLzwEmpty;
        takenCount = 0;
    }
    // The code of the string prefix + index, 0 when there is none yet.
    unsigned find(unsigned prefix, unsigned index) const {
        if (prefix < 256) return pair[prefix << 8 | index];
        unsigned k = child[prefix];
        while (k != 0 && last[k] != index) k = sibling[k];
        if (k != 0 || children[prefix] <= kLzwListed) return k;
        const std::uint32_t wanted = prefix << 8 | index;
        std::uint32_t found;
        for (unsigned at = slot(prefix, index); (found = key[at]) != kLzwEmpty;
             at = (at + 1) & kLzwSlotMask)
            if (found == wanted) return code[at];
        return 0;
    }
    // Gives the string prefix + index, which find() does not know, the code `next`.
    void add(unsigned prefix, unsigned index, unsigned next) {
        if (prefix < 256) {
            pair[prefix << 8 | index] = static_cast<std::uint16_t>(next);
            pairTaken[pairCount++] = static_cast<std::uint16_t>(prefix << 8 | index);
        } else if (children[prefix]++ < kLzwListed) {
            last[next] = static_cast<std::uint8_t>(index);
            sibling[next] = child[prefix];
            child[prefix] = static_cast<std::uint16_t>(next);
        } else {
            unsigned at = slot(prefix, index);
            while (key[at] != kLzwEmpty) at = (at + 1) & kLzwSlotMask;
            key[at] = prefix << 8 | index;
            code[at] = static_cast<std::uint16_t>(next);
            taken[takenCount++] = static_cast<std::uint16_t>(at);
        }
    }
    static unsigned slot(unsigned prefix, unsigned index) {
        return (prefix << 2 ^ kLzwScramble.value[index]) & kLzwSlotMask;
    }
};

// The image data of the GIF: the LZW codes of the 8-bit indices, packed from the least
// significant bit up into sub-blocks of at most 255 bytes, each after its length byte (the
// empty block that ends them is not included). The codes are those giflib's own encoder
// (EGifPutLine) writes for the same pixels, byte for byte: a clear code first; codes 9 bits
// wide, one bit wider once the next free code reaches the width's limit; a clear code and
// a fresh table instead of code 4095; the end code last. Its dictionary is its own
// (LzwTable): giflib's hash clusters on images like these, and its lookups took most of
// the time of a preview.
// `out` is replaced; its memory (and that of the packing) is kept from call to call, so
// that a preview does not grow and trim the heap again for every image.
inline void lzwBlocks(const unsigned char* pixels, std::size_t count,
                      std::vector<unsigned char>& out) {
    // On the heap: every thread's block of thread-local storage would carry it otherwise.
    thread_local std::unique_ptr<LzwTable> kept;
    if (!kept) kept = std::make_unique<LzwTable>();
    LzwTable& table = *kept;
    thread_local std::vector<unsigned char> packed;
    table.empty();  // also after a call that ended in an exception

    // The codes are packed first, then cut into blocks. At most one code of 12 bits per
    // pixel, a clear code for every 3837 codes, the first clear, last and end codes; and
    // room for the 8-byte stores of the packing.
    const std::size_t codes = count + count / 3837 + 4;
    packed.resize(codes * 12 / 8 + 16);
    unsigned char* to = packed.data();
    std::uint64_t bits = 0;
    unsigned held = 0;  // bits of `bits` not yet stored for good: fewer than 8
    unsigned width = 9;
    unsigned limit = 1u << width;
    unsigned next = kLzwFirstFree;
    auto emit = [&](unsigned code) {
        bits |= static_cast<std::uint64_t>(code) << held;
        held += width;
        const unsigned char word[8] = {
            static_cast<unsigned char>(bits),       static_cast<unsigned char>(bits >> 8),
            static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24),
            static_cast<unsigned char>(bits >> 32), static_cast<unsigned char>(bits >> 40),
            static_cast<unsigned char>(bits >> 48), static_cast<unsigned char>(bits >> 56)};
        std::memcpy(to, word, sizeof word);  // the whole bytes stay; the last one is redone
        to += held >> 3;
        bits >>= held & ~7u;
        held &= 7;
        if (next >= limit && code <= kLzwLastCode) limit = 1u << ++width;
    };

    emit(kLzwClear);
    if (count > 0) {
        unsigned current = pixels[0];
        for (std::size_t i = 1; i < count; ++i) {
            const unsigned index = pixels[i];
            const unsigned found = table.find(current, index);
            if (found != 0) {
                current = found;
                continue;
            }
            emit(current);
            if (next >= kLzwLastCode) {
                emit(kLzwClear);
                next = kLzwFirstFree;
                width = 9;
                limit = 1u << width;
                table.empty();
            } else {
                table.add(current, index, next++);
            }
            current = index;
        }
        emit(current);
    }
    emit(kLzwEnd);
    if (held > 0) ++to;  // the last bits, already stored

    const std::size_t bytes = static_cast<std::size_t>(to - packed.data());
    out.resize(bytes + (bytes + 254) / 255);
    unsigned char* block = out.data();
    for (std::size_t at = 0; at < bytes; at += 255) {
        const std::size_t n = std::min<std::size_t>(255, bytes - at);
        *block++ = static_cast<unsigned char>(n);
        std::memcpy(block, packed.data() + at, n);
        block += n;
    }
}

inline std::vector<unsigned char> encodeGif(const std::vector<unsigned char>& pixels) {
    std::vector<unsigned char> out;
    ColorMapObject* greys = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<GifByteType>(i);
        greys->Colors[i] = GifColorType{grey, grey, grey};
    }
    int error = 0;
    GifFileType* gif = EGifOpen(&out, collectGifBytes, &error);
    EGifSetGifVersion(gif, false);
    bool ok = EGifPutScreenDesc(gif, 128, 128, 8, 0, greys) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, 128, 128, false, nullptr) == GIF_OK;
    thread_local std::vector<unsigned char> blocks;
    lzwBlocks(pixels.data(), pixels.size(), blocks);
    for (std::size_t at = 0; ok && at < blocks.size(); at += blocks[at] + 1u)
        ok = (at == 0 ? EGifPutCode(gif, 8, &blocks[at]) : EGifPutCodeNext(gif, &blocks[at])) ==
             GIF_OK;
    ok = ok && EGifPutCodeNext(gif, nullptr) == GIF_OK;
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    GifFreeMapObject(greys);
    if (!ok) throw std::runtime_error("GIF encoder failed");
    return out;
}

}  // namespace previous
