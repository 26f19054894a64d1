// The decoders of compressed pixel data: frames out of the encapsulated items, and each
// decoder against streams made here (RLE and JPEG lossless by small encoders of this test,
// JPEG-LS by CharLS, JPEG by libjpeg-turbo), with the faults a damaged stream has.
#include <charls/charls.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pixelcodec.h"

using pixelcodec::Codec;
using pixelcodec::DecodedFrame;
using pixelcodec::ImageDescription;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes the low byte first, so 22 becomes 16 00 00 00. Item lengths, offset table entries and the
// RLE header all rely on this order.
void put32(Bytes& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
// The group 0xFFFE goes out as FE FF, then the element low byte first and a 32-bit length, so a
// body starts 8 bytes after its item. An odd body is not padded; the callers pass even ones.
void item(Bytes& out, std::uint16_t element, const Bytes& body) {
    out.insert(out.end(), {0xFE, 0xFF, static_cast<std::uint8_t>(element),
                           static_cast<std::uint8_t>(element >> 8)});
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}
// An encapsulated value: the offset table's entries, the fragments, the delimiter.
Bytes encapsulated(const std::vector<std::uint32_t>& table, const std::vector<Bytes>& fragments,
                   bool delimiter = true) {
    Bytes out;
    Bytes offsets;
    for (std::uint32_t v : table) put32(offsets, v);
    // The first item is the offset table even when it has no entries. An empty table still takes 8
    // bytes, which is why the first fragment's tag lies at byte 8 in the damage tests.
    item(out, 0xE000, offsets);
    for (const Bytes& f : fragments) item(out, 0xE000, f);
    if (delimiter) item(out, 0xE0DD, {});
    return out;
}

// With stored left at 0, pattern() and jpegLS() fall back on the allocated bits for the sample
// range.
ImageDescription image(long rows, long columns, long samples, long bits, long stored = 0) {
    ImageDescription d;
    d.rows = rows;
    d.columns = columns;
    d.samplesPerPixel = samples;
    d.bitsAllocated = bits;
    d.bitsStored = stored;
    d.photometric = samples == 3 ? "RGB" : "MONOCHROME2";
    return d;
}

// Native little-endian samples of a pattern with runs and edges.
std::vector<std::uint16_t> pattern(const ImageDescription& d) {
    std::vector<std::uint16_t> v;
    // The highest value the samples may hold: 12 stored bits give 4095, and 8 allocated bits with
    // none stored give 255. The remainder by top + 1 below keeps each sample inside that range.
    const long top = (1L << (d.bitsStored > 0 ? d.bitsStored : d.bitsAllocated)) - 1;
    // Samples are interleaved by pixel. The left third of a row holds one value per component,
    // which gives the RLE coder its runs; the rest grows by r for each column, so in a wide image
    // the high byte changes too.
    for (long r = 0; r < d.rows; ++r)
        for (long c = 0; c < d.columns; ++c)
            for (long s = 0; s < d.samplesPerPixel; ++s)
                v.push_back(static_cast<std::uint16_t>(c < d.columns / 3
                                                           ? (r * 37 + s * 11) % (top + 1)
                                                           : (r * c + s * 5) % (top + 1)));
    return v;
}
// The layout the decoders are compared with: one byte per sample up to 8 allocated bits, otherwise
// two with the low byte first.
Bytes native(const ImageDescription& d, const std::vector<std::uint16_t>& v) {
    Bytes out;
    for (std::uint16_t x : v) {
        out.push_back(static_cast<std::uint8_t>(x));
        if (d.bitsAllocated > 8) out.push_back(static_cast<std::uint8_t>(x >> 8));
    }
    return out;
}

bool decode(Codec codec, const Bytes& stream, const ImageDescription& d, DecodedFrame* out,
            std::string* error) {
    return pixelcodec::decodeFrame(codec, stream.data(), stream.size(), d, out, error);
}

}  // namespace

// ---- frames -------------------------------------------------------------------------

TEST(Frames, FoundByTheOffsetTableOrTheFragments) {
    // Offsets count from the first fragment's item tag, so the table {0, 22} starts the second
    // frame at c and gives it c and d. Without a table, a and c are told apart as frame starts by
    // their FF D8, and b is joined to a.
    const Bytes a{0xFF, 0xD8, 1, 2}, b{3, 4}, c{0xFF, 0xD8, 5, 6}, d{7, 8};
    // Each fragment item takes 8 bytes of header: offsets 0, 12, 22, 34.
    struct Case {
        const char* name;
        Bytes value;
        long frames;
        long index;
        Bytes expected;
    } cases[] = {
        {"offset table, second of two frames",
         encapsulated({0, 22}, {a, b, c, d}),
         2,
         1,
         {0xFF, 0xD8, 5, 6, 7, 8}},
        {"offset table, first frame",
         encapsulated({0, 22}, {a, b, c, d}),
         2,
         0,
         {0xFF, 0xD8, 1, 2, 3, 4}},
        {"one frame takes every fragment",
         encapsulated({}, {a, b, c}),
         1,
         0,
         {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD8, 5, 6}},
        {"a fragment per frame", encapsulated({}, {a, b, c}), 3, 1, {3, 4}},
        {"frames begin at start markers", encapsulated({}, {a, b, c}), 2, 1, {0xFF, 0xD8, 5, 6}},
        {"no sequence delimiter", encapsulated({}, {a, b}, false), 1, 0, {0xFF, 0xD8, 1, 2, 3, 4}},
    };
    for (const Case& k : cases) {
        // A fresh frame and error for each case, so that nothing left by an earlier one can
        // satisfy a check.
        Bytes frame;
        std::string error;
        EXPECT_TRUE(pixelcodec::frameBytes(k.value.data(), k.value.size(), k.frames, k.index,
                                           &frame, &error))
            << k.name << ": " << error;
        EXPECT_EQ(frame, k.expected) << k.name;
    }
}

TEST(Frames, DamagedItemsAreRefusedWithinTheValue) {
    const Bytes a{0xFF, 0xD8, 1, 2}, b{3, 4};
    Bytes longItem = encapsulated({}, {a});
    // Bytes 0 to 7 are the empty table item and 8 to 11 the fragment's tag, so byte 12 is the low
    // byte of its length. It now claims 64 bytes where 4 and the delimiter's 8 are left.
    longItem[12] = 0x40;  // the fragment's length byte: past the end
    Bytes notAnItem = encapsulated({}, {a});
    notAnItem[8] = 0x00;  // the fragment's tag is no item
    const Bytes good = encapsulated({}, {a, b});
    struct Case {
        const char* name;
        Bytes value;
        long frames;
        long index;
        // A part of the expected message. Checking it shows that the value was refused for the
        // damage made here and not for some other fault.
        const char* reason;
    } cases[] = {
        {"item longer than the value", longItem, 1, 0, "runs past the end"},
        {"header cut short", Bytes(good.begin(), good.begin() + 12), 1, 0, "inside an item header"},
        {"not an item", notAnItem, 1, 0, "other than items"},
        {"no fragment", encapsulated({}, {}), 1, 0, "no fragment"},
        {"empty value", Bytes{}, 1, 0, "inside an item header"},
        {"table entries for fewer frames", encapsulated({0}, {a, b}), 2, 0, "1 entries for 2"},
        {"table points between fragments", encapsulated({0, 5}, {a, b}), 2, 1, "between fragments"},
        {"table entries do not increase", encapsulated({12, 0}, {a, b}), 2, 0, "do not increase"},
        {"frame beyond the last", good, 2, 2, "does not exist"},
        {"fragments that do not divide", encapsulated({}, {a, b, b}), 2, 0, "cannot be divided"},
    };
    for (const Case& k : cases) {
        // Among the cases, the cut at 12 bytes leaves the fragment's tag without its length,
        // offset 5 falls inside the first item, which spans 0 to 11, and three fragments with a
        // single start marker fit neither way of forming two frames.
        Bytes frame;
        std::string error;
        EXPECT_FALSE(pixelcodec::frameBytes(k.value.data(), k.value.size(), k.frames, k.index,
                                            &frame, &error))
            << k.name;
        EXPECT_NE(error.find(k.reason), std::string::npos) << k.name << ": " << error;
    }
}

// ---- RLE ----------------------------------------------------------------------------

namespace {

// PackBits: runs of three or more equal bytes as repeats, the rest as literals.
Bytes packBits(const Bytes& plane) {
    Bytes out;
    std::size_t i = 0;
    while (i < plane.size()) {
        // A run stops at 128 bytes, the longest one count byte can express, so a longer stretch of
        // equal bytes becomes several runs.
        std::size_t run = 1;
        while (i + run < plane.size() && run < 128 && plane[i + run] == plane[i]) ++run;
        if (run >= 3) {
            // A count byte above 128 means repeat the next byte 257 minus count times: a run of 3
            // is written as 254, one of 128 as 129. The value 128 is never written.
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(plane[i]);
            i += run;
            continue;
        }
        // The literal grows until three equal bytes begin, 128 bytes are taken or the plane ends.
        // The bytes 7 7 7 1 2 thus become 254 7, then 1 1 2, where the first 1 is the literal's
        // length less one.
        std::size_t n = 0;
        while (i + n < plane.size() && n < 128 &&
               !(i + n + 2 < plane.size() && plane[i + n] == plane[i + n + 1] &&
                 plane[i + n] == plane[i + n + 2]))
            ++n;
        if (n == 0) n = 1;
        out.push_back(static_cast<std::uint8_t>(n - 1));
        out.insert(out.end(), plane.begin() + static_cast<long>(i),
                   plane.begin() + static_cast<long>(i + n));
        i += n;
    }
    return out;
}

// One segment holds one byte position of one component over the whole image, so 16-bit colour
// gives 3 x 2 = 6 segments.
Bytes rle(const ImageDescription& d, const std::vector<std::uint16_t>& v) {
    const std::size_t bytes = d.bitsAllocated > 8 ? 2 : 1;
    const std::size_t samples = static_cast<std::size_t>(d.samplesPerPixel);
    std::vector<Bytes> segments;
    for (std::size_t s = 0; s < samples; ++s)
        for (std::size_t b = 0; b < bytes; ++b) {
            // The high byte's plane comes before the low byte's, the reverse of the order native()
            // writes. For 16 bits, b = 0 shifts by 8 and b = 1 by 0.
            Bytes plane;
            for (std::size_t k = s; k < v.size(); k += samples)
                plane.push_back(static_cast<std::uint8_t>(v[k] >> (8 * (bytes - 1 - b))));
            segments.push_back(packBits(plane));
        }
    Bytes out;
    put32(out, static_cast<std::uint32_t>(segments.size()));
    // The header is the segment count and 15 offsets of 4 bytes each, 64 bytes in all, so the
    // first segment starts at 64. Offsets count from the start of the header, and unused ones stay
    // 0.
    std::uint32_t at = 64;
    for (std::size_t k = 0; k < 15; ++k) {
        put32(out, k < segments.size() ? at : 0);
        if (k < segments.size()) at += static_cast<std::uint32_t>(segments[k].size());
    }
    for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
    return out;
}

}  // namespace

TEST(Rle, DecodesEveryByteOfEverySample) {
    // The three images need 2, 3 and 6 segments. The first row of the 300-column image is all
    // zeros, so its runs also pass the limit of 128.
    for (const ImageDescription& d :
         {image(7, 300, 1, 16), image(9, 5, 3, 8), image(3, 4, 3, 16)}) {
        const auto values = pattern(d);
        DecodedFrame out;
        std::string error;
        ASSERT_TRUE(decode(Codec::Rle, rle(d, values), d, &out, &error)) << error;
        // Compared with native(), this checks that the separate byte planes were woven back into
        // interleaved samples with the low byte first.
        EXPECT_EQ(out.bytes, native(d, values));
    }
}

TEST(Rle, DamagedStreamsAreRefused) {
    const ImageDescription d = image(4, 6, 1, 16);
    const Bytes good = rle(d, pattern(d));
    Bytes segments = good;
    // Byte 0 is the low byte of the segment count; one 16-bit component needs 2 segments, not 3.
    segments[0] = 3;
    Bytes offset = good;
    // Bytes 8 to 11 hold the second offset. At most 25 bytes per packed plane follow the 64 of the
    // header, so 255 lies beyond the stream.
    offset[8] = 0xFF;  // the second segment's offset, past the end
    Bytes early = good;
    early[4] = 10;  // the first segment starts inside the header
    const struct {
        const char* name;
        Bytes stream;
        const char* reason;
    } cases[] = {
        {"header cut short", Bytes(good.begin(), good.begin() + 40), "header is cut short"},
        {"wrong number of segments", segments, "segments where 2"},
        {"segment beyond the frame", offset, "outside the frame"},
        {"segment inside the header", early, "outside the frame"},
        {"last segment cut short", Bytes(good.begin(), good.end() - 3), "shorter than the image"},
    };
    for (const auto& k : cases) {
        DecodedFrame out;
        std::string error;
        EXPECT_FALSE(decode(Codec::Rle, k.stream, d, &out, &error)) << k.name;
        EXPECT_NE(error.find(k.reason), std::string::npos) << k.name << ": " << error;
    }
}

// ---- JPEG lossless --------------------------------------------------------------------

namespace {

// Collects bits with the highest first, as JPEG's entropy-coded data has them. Call align() before
// a marker or before taking out, or the last bits held in buffer are lost.
struct BitWriter {
    Bytes out;
    unsigned buffer = 0;
    int held = 0;
    // Writes the low bits of value, so put(5, 5) gives 00101; a count of 0 writes nothing.
    void put(unsigned value, int bits) {
        for (int k = bits - 1; k >= 0; --k) {
            buffer = buffer << 1 | ((value >> k) & 1);
            if (++held == 8) flush();
        }
    }
    void flush() {
        out.push_back(static_cast<std::uint8_t>(buffer));
        // A data byte FF gets a zero byte after it, so that a reader does not take it for the
        // start of a marker. Real markers must therefore be added to out directly and not through
        // put().
        if (buffer == 0xFF) out.push_back(0);
        buffer = 0;
        held = 0;
    }
    // Fills the open byte with one bits, the padding JPEG uses before a marker; on a byte boundary
    // it adds nothing.
    void align() {
        while (held != 0) put(1, 1);
    }
};

// The length is big-endian and counts its own two bytes but not the marker: the 34-byte Huffman
// table body gets 00 24, which is 36.
void segment(Bytes& out, std::uint8_t marker, const Bytes& body) {
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                           static_cast<std::uint8_t>(body.size() + 2)});
    out.insert(out.end(), body.begin(), body.end());
}

// Process 14 with one Huffman table in which every difference category (0 to 16) has a
// 5-bit code equal to the category; every component in one scan.
Bytes jpegLossless(const ImageDescription& d, const std::vector<std::uint16_t>& v, int predictor,
                   int restartInterval, int precision) {
    const int rows = static_cast<int>(d.rows), columns = static_cast<int>(d.columns);
    const int samples = static_cast<int>(d.samplesPerPixel);
    Bytes out{0xFF, 0xD8};
    Bytes table{0x00};
    // The 16 counts say how many codes each length has: 17 of length 5 and no others. JPEG hands
    // out codes of one length in rising order, so the values 0 to 16 listed next get the codes
    // 00000 to 10000.
    for (int l = 1; l <= 16; ++l) table.push_back(l == 5 ? 17 : 0);
    for (int s = 0; s <= 16; ++s) table.push_back(static_cast<std::uint8_t>(s));
    segment(out, 0xC4, table);
    Bytes frame{static_cast<std::uint8_t>(precision), static_cast<std::uint8_t>(rows >> 8),
                static_cast<std::uint8_t>(rows),      static_cast<std::uint8_t>(columns >> 8),
                static_cast<std::uint8_t>(columns),   static_cast<std::uint8_t>(samples)};
    // Each component has its identifier, counted from 1, sampling factors of 1 x 1 and a zero
    // table field. Equal sampling means that one coded unit is one pixel with all its samples.
    for (int c = 0; c < samples; ++c)
        frame.insert(frame.end(), {static_cast<std::uint8_t>(c + 1), 0x11, 0});
    // Marker C3 announces a lossless, sequential, Huffman-coded frame. The JpegBaseline codec also
    // has to recognise it.
    segment(out, 0xC3, frame);
    if (restartInterval > 0)
        segment(out, 0xDD,
                {static_cast<std::uint8_t>(restartInterval >> 8),
                 static_cast<std::uint8_t>(restartInterval)});
    Bytes scan{static_cast<std::uint8_t>(samples)};
    for (int c = 0; c < samples; ++c)
        scan.insert(scan.end(), {static_cast<std::uint8_t>(c + 1), 0x00});
    // In a lossless scan the first of these bytes selects the predictor; the two zeros after it
    // mean, among other things, that no low bits are shifted away.
    scan.insert(scan.end(), {static_cast<std::uint8_t>(predictor), 0, 0});
    segment(out, 0xDA, scan);
    BitWriter bits;
    const auto at = [&](int r, int c, int s) {
        return static_cast<int>(v[(static_cast<std::size_t>(r) * columns + c) * samples + s]);
    };
    // since counts pixels, not samples, after the last restart; marker counts restarts, and its
    // remainder by 8 cycles D0 to D7.
    int since = 0, marker = 0;
    bool firstLine = true, firstSample = true;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // Tested before a pixel is coded, so no restart marker follows the last one. An
            // interval of 11 on 9 rows of 11 columns gives 8 markers, one before each row but the
            // first.
            if (restartInterval > 0 && since == restartInterval) {
                bits.align();
                bits.out.insert(bits.out.end(),
                                {0xFF, static_cast<std::uint8_t>(0xD0 + marker++ % 8)});
                since = 0;
                // Prediction starts afresh after a restart. When that falls inside a row, the rest
                // of the row is predicted from the left, and the next row may look upwards again.
                firstLine = firstSample = true;
            }
            for (int s = 0; s < samples; ++s) {
                int p;
                // Nothing is coded before this sample, so the middle of the range stands in for a
                // neighbour: 2048 at 12 bits.
                if (firstSample)
                    p = 1 << (precision - 1);
                else if (firstLine)
                    p = c > 0 ? at(r, c - 1, s) : at(r - 1, c, s);
                else if (c == 0)
                    p = at(r - 1, 0, s);
                else {
                    // a is the sample to the left, b the one above and x the one above and to the
                    // left, all of the same component.
                    const int a = at(r, c - 1, s), b = at(r - 1, c, s), x = at(r - 1, c - 1, s);
                    // The index is the predictor's number. With a = 10, b = 14 and x = 12,
                    // predictor 4 gives 12, 5 gives 11, 6 gives 13 and 7 gives 12. Entry 0 only
                    // fills the place, as the tests use 1 to 7.
                    const int table7[] = {
                        0,           a, b, x, a + b - x, a + ((b - x) >> 1), b + ((a - x) >> 1),
                        (a + b) >> 1};
                    p = table7[predictor];
                }
                // Differences are taken modulo 65536 and brought into -32768 to 32767. Sample 0
                // predicted as 65535 becomes 1, which the decoder undoes by wrapping in the same
                // way.
                int diff = (at(r, c, s) - p) & 0xFFFF;
                if (diff >= 32768) diff -= 65536;
                // Category 16 stands for this one difference and carries no further bits. A 16-bit
                // image whose first sample is 0 reaches it at once, since the first prediction is
                // 32768.
                if (diff == -32768) {
                    bits.put(16, 5);
                    continue;
                }
                // The category is the number of bits in the magnitude: 0 for 0, 3 for 5 or -5.
                int category = 0;
                while ((diff < 0 ? -diff : diff) >> category) ++category;
                bits.put(static_cast<unsigned>(category), 5);
                // A negative difference is stored as diff + 2^category - 1, whose leading bit is
                // 0: -5 becomes 2, written 010, while 5 is written 101. Category 0 needs no bits.
                if (category > 0)
                    bits.put(static_cast<unsigned>(diff < 0 ? diff + (1 << category) - 1 : diff),
                             category);
            }
            // Cleared only after the whole pixel, because the first sample of every component
            // takes the mid-range prediction.
            firstSample = false;
            ++since;
        }
        firstLine = false;
    }
    // Completes the last byte; without it the final bits would never reach out, and the end marker
    // would follow a damaged sample.
    bits.align();
    out.insert(out.end(), bits.out.begin(), bits.out.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

}  // namespace

TEST(JpegLossless, EveryPredictorAndRestartIntervals) {
    // Restart intervals of 11 and 22 fall on row ends, 5 does not. The single row of 300 columns
    // is predicted from the left only, and both images of 16-bit precision start with the
    // difference -32768.
    const struct {
        ImageDescription d;
        int predictor;
        int restart;
        int precision;
    } cases[] = {
        {image(9, 11, 1, 16, 12), 1, 0, 12},  {image(9, 11, 1, 16, 16), 2, 0, 16},
        {image(9, 11, 1, 16, 12), 3, 0, 12},  {image(9, 11, 1, 16, 12), 4, 11, 12},
        {image(9, 11, 3, 8), 5, 0, 8},        {image(9, 11, 1, 16, 12), 6, 22, 12},
        {image(9, 11, 1, 8), 7, 5, 8},  // a restart inside a row
        {image(1, 300, 1, 16, 16), 1, 0, 16},
    };
    for (const auto& k : cases) {
        const auto values = pattern(k.d);
        DecodedFrame out;
        std::string error;
        const Bytes stream = jpegLossless(k.d, values, k.predictor, k.restart, k.precision);
        // The syntax of the baseline process still reads a lossless stream by its marker.
        for (Codec codec : {Codec::JpegLossless, Codec::JpegBaseline}) {
            ASSERT_TRUE(decode(codec, stream, k.d, &out, &error))
                << "predictor " << k.predictor << ": " << error;
            EXPECT_EQ(out.bytes, native(k.d, values)) << "predictor " << k.predictor;
        }
    }
}

TEST(JpegLossless, SignedSamplesOfFewerBitsGetTheirSignBits) {
    ImageDescription d = image(3, 4, 1, 16, 12);
    d.pixelRepresentation = 1;
    // 12-bit patterns of -1, -2048, 2047, 0 ... as a stream of 12-bit precision codes them.
    std::vector<std::uint16_t> coded, expected;
    for (int k = 0; k < 12; ++k) {
        // Every row holds -1, -2048, 2047 and then k itself (3, 7 or 11), so both ends of the
        // signed 12-bit range occur.
        const int v = (k % 4 == 0) ? -1 : (k % 4 == 1) ? -2048 : (k % 4 == 2) ? 2047 : k;
        // The coded value keeps 12 bits and the expected one all 16: -1 is coded as 0FFF and must
        // come out as FFFF, -2048 as 0800 and F800.
        coded.push_back(static_cast<std::uint16_t>(v & 0xFFF));
        expected.push_back(static_cast<std::uint16_t>(v));
    }
    DecodedFrame out;
    std::string error;
    ASSERT_TRUE(decode(Codec::JpegLossless, jpegLossless(d, coded, 1, 0, 12), d, &out, &error))
        << error;
    EXPECT_EQ(out.bytes, native(d, expected));
    // Unsigned, the same stream keeps its values.
    d.pixelRepresentation = 0;
    // The samples are the same, but 0FFF must now stay 0FFF: the sign is extended only when the
    // pixel representation says that samples are signed.
    ASSERT_TRUE(decode(Codec::JpegLossless, jpegLossless(d, coded, 1, 0, 12), d, &out, &error));
    EXPECT_EQ(out.bytes, native(d, coded));
}

TEST(JpegLossless, DamagedStreamsAreRefused) {
    const ImageDescription d = image(6, 7, 1, 16, 12);
    const Bytes good = jpegLossless(d, pattern(d), 1, 0, 12);
    Bytes noTable = good;
    // After the start marker (2 bytes), the table's marker (2) and its length (2), byte 6 holds
    // the table class in its upper four bits; 1 there means AC.
    noTable[6] = 0x10;  // the Huffman table becomes an AC table: the scan has none
    // The frame header twice (a fuzzed stream did this with other component identifiers,
    // whose samples the data set had no room for).
    Bytes twoFrames = good;
    for (std::size_t i = 0; i + 3 < good.size(); ++i) {
        if (good[i] != 0xFF || good[i + 1] != 0xC3) continue;
        // The length leaves out the two marker bytes, so the segment spans 2 + length bytes from
        // i. The copy goes in right behind the original.
        const std::size_t length = (std::size_t{good[i + 2]} << 8) | good[i + 3];
        twoFrames.insert(twoFrames.begin() + static_cast<std::ptrdiff_t>(i + 2 + length),
                         good.begin() + static_cast<std::ptrdiff_t>(i),
                         good.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        break;
    }
    // Makes sure the loop found the frame header; otherwise the last case would test an undamaged
    // stream.
    ASSERT_GT(twoFrames.size(), good.size());
    const struct {
        const char* name;
        Bytes stream;
        ImageDescription d;
        // The size in the message is columns by rows, while image() takes rows first. The cut at
        // 30 bytes falls in the Huffman table, whose segment runs from byte 2 to 39.
        const char* reason;
    } cases[] = {
        {"cut inside the coded data", Bytes(good.begin(), good.end() - 20), d, "end early"},
        {"cut inside a marker segment", Bytes(good.begin(), good.begin() + 30), d, "ends inside"},
        {"another size", good, image(6, 8, 1, 16, 12), "the stream is 7 x 6"},
        {"no DC table", noTable, d, "not defined"},
        {"no start of image", Bytes(good.begin() + 2, good.end()), d, "start-of-image"},
        {"a second frame header", twoFrames, d, "second frame header"},
    };
    for (const auto& k : cases) {
        DecodedFrame out;
        std::string error;
        EXPECT_FALSE(decode(Codec::JpegLossless, k.stream, k.d, &out, &error)) << k.name;
        EXPECT_NE(error.find(k.reason), std::string::npos) << k.name << ": " << error;
    }
}

// ---- JPEG-LS ---------------------------------------------------------------------------

namespace {

// Takes interleaved native bytes and returns the stream, or an empty vector if any encoder call
// failed; callers must check for that.
Bytes jpegLS(const ImageDescription& d, const Bytes& pixels, charls_interleave_mode mode) {
    charls_jpegls_encoder* encoder = charls_jpegls_encoder_create();
    charls_frame_info info{
        static_cast<std::uint32_t>(d.columns), static_cast<std::uint32_t>(d.rows),
        static_cast<std::int32_t>(d.bitsStored > 0 ? d.bitsStored : d.bitsAllocated),
        static_cast<std::int32_t>(d.samplesPerPixel)};
    Bytes out(pixels.size() * 2 + 1024);
    std::size_t written = 0;
    Bytes source = pixels;
    // RGBRGB becomes RRGGBB: with n = 2, byte 5 (k = 1, s = 2) stays at 2 * 2 + 1 = 5, while byte
    // 1 moves to 2. The copy moves single bytes, so colour must be 8-bit here.
    if (d.samplesPerPixel == 3 && static_cast<int>(mode) == 0) {
        // Coded plane by plane: the encoder takes the planes one after the other.
        const std::size_t n = pixels.size() / 3;
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t s = 0; s < 3; ++s) source[s * n + k] = pixels[k * 3 + s];
    }
    // The chain stops at the first call that fails. The frame, the interleaving and the
    // destination have to be set before encoding, and the size written is known only after it.
    const bool ok =
        static_cast<int>(charls_jpegls_encoder_set_frame_info(encoder, &info)) == 0 &&
        static_cast<int>(charls_jpegls_encoder_set_interleave_mode(encoder, mode)) == 0 &&
        static_cast<int>(
            charls_jpegls_encoder_set_destination_buffer(encoder, out.data(), out.size())) == 0 &&
        static_cast<int>(charls_jpegls_encoder_encode_from_buffer(encoder, source.data(),
                                                                  source.size(), 0)) == 0 &&
        static_cast<int>(charls_jpegls_encoder_get_bytes_written(encoder, &written)) == 0;
    // Destroyed on success and failure alike, since nothing returns earlier.
    charls_jpegls_encoder_destroy(encoder);
    out.resize(ok ? written : 0);
    return out;
}

}  // namespace

TEST(JpegLS, LosslessInEveryInterleaving) {
    const struct {
        ImageDescription d;
        charls_interleave_mode mode;
    } cases[] = {
        {image(10, 13, 1, 16, 12), static_cast<charls_interleave_mode>(0)},
        {image(10, 13, 3, 8), static_cast<charls_interleave_mode>(0)},  // plane by plane
        {image(10, 13, 3, 8), static_cast<charls_interleave_mode>(2)},  // by pixel
    };
    for (const auto& k : cases) {
        const Bytes pixels = native(k.d, pattern(k.d));
        const Bytes stream = jpegLS(k.d, pixels, k.mode);
        // An empty stream means that the encoder failed, which would otherwise look like a decoder
        // fault.
        ASSERT_FALSE(stream.empty());
        DecodedFrame out;
        std::string error;
        ASSERT_TRUE(decode(Codec::JpegLS, stream, k.d, &out, &error)) << error;
        EXPECT_EQ(out.bytes, pixels);
    }
    const ImageDescription d = image(10, 13, 1, 16, 12);
    const Bytes stream = jpegLS(d, native(d, pattern(d)), static_cast<charls_interleave_mode>(0));
    DecodedFrame out;
    std::string error;
    // Rows and columns are swapped, so the pixel count is the same and only a check of each
    // dimension can refuse the stream.
    EXPECT_FALSE(decode(Codec::JpegLS, stream, image(13, 10, 1, 16, 12), &out, &error));
    EXPECT_NE(error.find("the stream is 13 x 10"), std::string::npos) << error;
    EXPECT_FALSE(decode(Codec::JpegLS, Bytes(stream.begin(), stream.begin() + stream.size() / 2), d,
                        &out, &error));
}

// ---- JPEG (libjpeg-turbo) ---------------------------------------------------------------

namespace {

Bytes jpegBaseline(const ImageDescription& d, const Bytes& pixels) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The library's standard handler ends the process on a fatal error, so a failed encoding stops
    // the whole test program instead of returning here.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer the library allocates the memory itself and enlarges it as needed; the
    // pointer and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(d.columns);
    info.image_height = static_cast<JDIMENSION>(d.rows);
    info.input_components = static_cast<int>(d.samplesPerPixel);
    info.in_color_space = d.samplesPerPixel == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Must follow in_color_space, from which the defaults are derived: RGB input is coded as
    // YCbCr. The quality is set afterwards, or the defaults would replace it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(d.columns * d.samplesPerPixel);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(pixels.data()) + stride * info.next_scanline;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Copied before the free below; destroying the compressor does not release this buffer, which
    // belongs to the caller.
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace

TEST(Jpeg, EightBitGreyAndColourWithinTheLossOfQuality100) {
    for (const ImageDescription& d : {image(16, 24, 1, 8), image(16, 24, 3, 8)}) {
        // A smooth ramp that peaks at 20 + 60 + 69 + 60 = 209, so no byte wraps into an edge that
        // would raise the coding loss. The components differ by a constant 30, which keeps the
        // chroma even.
        Bytes pixels;
        for (long r = 0; r < d.rows; ++r)
            for (long c = 0; c < d.columns; ++c)
                for (long s = 0; s < d.samplesPerPixel; ++s)
                    pixels.push_back(static_cast<std::uint8_t>(20 + r * 4 + c * 3 + s * 30));
        const Bytes stream = jpegBaseline(d, pixels);
        DecodedFrame out;
        std::string error;
        ASSERT_TRUE(decode(Codec::JpegBaseline, stream, d, &out, &error)) << error;
        // Has to stop the test on a mismatch, because the loop below indexes both arrays by the
        // size of pixels.
        ASSERT_EQ(out.bytes.size(), pixels.size());
        int worst = 0;
        for (std::size_t k = 0; k < pixels.size(); ++k)
            worst = std::max(worst, std::abs(out.bytes[k] - pixels[k]));
        EXPECT_LE(worst, 12);
        EXPECT_EQ(out.photometric, d.samplesPerPixel == 3 ? "RGB" : "MONOCHROME2");
        if (d.samplesPerPixel == 3) {
            // Declared as the YCbCr it is coded in, it still comes out as RGB.
            ImageDescription ybr = d;
            // Only the declared photometric differs; the stream is the same one.
            ybr.photometric = "YBR_FULL_422";
            ASSERT_TRUE(decode(Codec::JpegBaseline, stream, ybr, &out, &error)) << error;
            EXPECT_EQ(out.photometric, "RGB");
        }
        // Cut short, it is refused rather than shown with made-up rows.
        EXPECT_FALSE(
            decode(Codec::JpegBaseline, Bytes(stream.begin(), stream.end() - 40), d, &out, &error));
        EXPECT_FALSE(
            decode(Codec::JpegBaseline, stream, image(24, 16, d.samplesPerPixel, 8), &out, &error));
        EXPECT_NE(error.find("the stream is 24 x 16"), std::string::npos) << error;
    }
}

// ---- limits and the table of syntaxes ---------------------------------------------------

TEST(Decoding, LimitsAndSyntaxes) {
    DecodedFrame out;
    std::string error;
    const Bytes stream(64, 0);
    // A frame above the memory bound is refused before any memory is taken for it.
    EXPECT_FALSE(decode(Codec::Rle, stream, image(20000, 20000, 1, 16), &out, &error));
    EXPECT_NE(error.find("exceeds the limit"), std::string::npos) << error;
    // These three are refused for the description or the codec: two samples per pixel, 12 bits
    // stored in 8 allocated, and a syntax without a decoder.
    EXPECT_FALSE(decode(Codec::Rle, stream, image(4, 4, 2, 8), &out, &error));
    EXPECT_FALSE(decode(Codec::Rle, stream, image(4, 4, 1, 8, 12), &out, &error));
    EXPECT_FALSE(decode(Codec::Unsupported, stream, image(4, 4, 1, 8), &out, &error));

    // YBR_FULL (an RLE colour image, say) becomes RGB for the previews.
    DecodedFrame ybr;
    ybr.samplesPerPixel = 3;
    ybr.bitsAllocated = 8;
    ybr.photometric = "YBR_FULL";
    // Three pixels as Y, Cb, Cr: mid grey, red and white. For the red one, R = 76 + 1.402 x (255 -
    // 128) = 254, while G and B come to about 0; Cb and Cr of 128 leave the grey values unchanged.
    ybr.bytes = {128, 128, 128, 76, 85, 255, 255, 128, 128};
    pixelcodec::convertToRgb(&ybr);
    EXPECT_EQ(ybr.photometric, "RGB");
    EXPECT_EQ(ybr.bytes, (Bytes{128, 128, 128, 254, 0, 0, 255, 255, 255}));

    EXPECT_EQ(pixelcodec::codecOf("1.2.840.10008.1.2.4.80").codec, Codec::JpegLS);
    // The explicit length of 20 keeps the NUL that DICOM appends to a UID of odd length, here 19
    // characters; codecOf has to ignore it.
    EXPECT_EQ(pixelcodec::codecOf(std::string("1.2.840.10008.1.2.5\0", 20)).codec, Codec::Rle);
    // The syntax ending in 50 is baseline JPEG, which loses detail; the one ending in 90 is JPEG
    // 2000 restricted to lossless coding.
    EXPECT_TRUE(pixelcodec::codecOf("1.2.840.10008.1.2.4.50").lossy);
    EXPECT_FALSE(pixelcodec::codecOf("1.2.840.10008.1.2.4.90").lossy);
    EXPECT_EQ(pixelcodec::codecOf("1.2.840.10008.1.2.1").codec, Codec::Native);
    // JPEG XL and HTJ2K are read by no decoder here.
    EXPECT_EQ(pixelcodec::codecOf("1.2.840.10008.1.2.4.110").codec, Codec::Unsupported);
    EXPECT_EQ(pixelcodec::codecOf("1.2.840.10008.1.2.4.201").codec, Codec::Unsupported);
}
