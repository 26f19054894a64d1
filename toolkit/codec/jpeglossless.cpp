// The JPEG lossless process (process 14: Huffman coding of the difference from a
// first-order prediction), which Debian 12's libjpeg-turbo does not read. Predictors 1 to 7,
// a point transform, restart intervals, one scan with every component or one scan per
// component; samples of 2 to 16 bits with no subsampling.
#include <array>

#include "codec_internal.h"

namespace pixelcodec {
namespace detail {

namespace {

// Thrown by the parsing code for a stream it cannot read and turned into an error text in
// decodeJpegLossless, so the functions between need no error returns.
struct Fault {
    std::string what;
};

// A table as defineTables builds it and decodeSymbol searches it. Index 0 of the arrays is unused,
// because code lengths run from 1 to 16. A length without codes has maxCode -1.
struct HuffmanTable {
    bool defined = false;
    // Canonical decoding: the codes of each length l lie in [minCode[l], maxCode[l]] and
    // their symbols start at values[first[l]].
    std::array<std::int32_t, 17> minCode{};
    std::array<std::int32_t, 17> maxCode{};
    std::array<std::int32_t, 17> first{};
    std::vector<std::uint8_t> values;
};

struct Component {
    int id = 0;
    int table = 0;  // the scan's DC table selector
};

// A cursor over the stream with two ways of reading: whole bytes for marker segments, single bits
// for coded data. Both move at_, and up to 7 bits can be left in buffer_, so bits_ has to be
// cleared, as toMarker does, when reading goes from coded data back to markers.
class Stream {
  public:
    Stream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t at() const { return at_; }
    // Does not check the position; decode compares it with the size after a jump.
    void seek(std::size_t at) { at_ = at; }
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() {
        if (at_ >= size_) throw Fault{"the stream ends inside a marker segment"};
        return data_[at_++];
    }
    unsigned u16() {
        const unsigned high = byte();
        // The high byte is read in a statement of its own because the order in which two calls
        // within one expression run is not fixed.
        return high << 8 | byte();
    }
    // The next marker code (after any fill bytes).
    unsigned marker() {
        if (byte() != 0xFF) throw Fault{"a marker is missing where one must be"};
        std::uint8_t code = byte();
        while (code == 0xFF) code = byte();
        return code;
    }

    // Entropy-coded bits, with stuffed zero bytes removed; stops at a marker.
    int bit() {
        if (bits_ == 0) {
            // An 0xFF followed by a nonzero byte is a marker and is left unread, so coded data
            // that run short cannot consume the next segment as bits.
            if (at_ >= size_ || (data_[at_] == 0xFF && at_ + 1 < size_ && data_[at_ + 1] != 0))
                throw Fault{"the coded data end early"};
            buffer_ = data_[at_++];
            if (buffer_ == 0xFF) ++at_;  // the stuffed 0x00
            bits_ = 8;
        }
        --bits_;
        // Bits are taken from the most significant end: bits_ drops from 8 to 7 first, so the
        // first bit returned is bit 7 of the byte.
        return (buffer_ >> bits_) & 1;
    }
    int bits(int count) {
        int v = 0;
        for (int k = 0; k < count; ++k) v = v << 1 | bit();
        return v;
    }
    void alignToByte() { bits_ = 0; }
    // Past the coded data to the next marker (not a stuffed byte).
    void toMarker() {
        bits_ = 0;
        while (at_ + 1 < size_ && !(data_[at_] == 0xFF && data_[at_ + 1] != 0)) ++at_;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    unsigned buffer_ = 0;
    // How many bits of buffer_ are still unread; 0 makes the next call of bit() load a byte.
    int bits_ = 0;
};

// Reads one segment, which may define several tables one after another. A later definition
// replaces an earlier one with the same identifier, so a scan uses the tables as they stand when
// it begins.
void defineTables(Stream& s, std::array<HuffmanTable, 4>& tables) {
    const std::size_t start = s.at();
    // The length counts its own two bytes, hence the start is taken before u16() moves the
    // position.
    const std::size_t end = start + s.u16();
    while (s.at() < end) {
        const int kind = s.byte();
        const int id = kind & 0x0F;
        if (id > 3) throw Fault{"a Huffman table has identifier " + std::to_string(id)};
        std::array<int, 17> counts{};
        int total = 0;
        for (int l = 1; l <= 16; ++l) total += counts[static_cast<std::size_t>(l)] = s.byte();
        // Symbols are single bytes, so there are at most 256 different ones.
        if (total > 256) throw Fault{"a Huffman table has more than 256 codes"};
        HuffmanTable table;
        table.values.resize(static_cast<std::size_t>(total));
        for (auto& v : table.values) v = s.byte();
        // Codes are assigned in order, and the running code is doubled on going to the next
        // length. With three codes of length 2 and one of length 3, length 2 gets 00, 01 and 10
        // (minCode 0, maxCode 2, first 0), and length 3 starts at 3 * 2 = 6, which is 110 (first
        // 3).
        std::int32_t code = 0;
        std::int32_t k = 0;
        for (std::size_t l = 1; l <= 16; ++l) {
            table.first[l] = k;
            table.minCode[l] = code;
            code += counts[l];
            k += counts[l];
            table.maxCode[l] = counts[l] > 0 ? code - 1 : -1;
            // Length l has room for 1 << l codes. Counts that need more cannot form a prefix code,
            // and they would also let the running code grow from length to length.
            if (code > (1 << l)) throw Fault{"a Huffman table's code lengths overflow"};
            code <<= 1;
        }
        table.defined = true;
        // The upper half of kind is the table class. Lossless scans use class 0 (DC) tables;
        // tables of another class are read to keep the position right and then dropped.
        if ((kind >> 4) == 0) tables[static_cast<std::size_t>(id)] = std::move(table);
    }
    // The loop stops at or beyond end, so a table that overruns its segment is caught here.
    if (s.at() != end) throw Fault{"a Huffman table segment has the wrong length"};
}

// Adds one bit at a time until the code falls within the range of its length. With the table 00,
// 01, 10, 110, the bits 1, 1 give 3, above maxCode 2 for that length; a further 0 gives 6, which
// matches length 3 and yields values[3 + 6 - 6]. After 16 bits without a match the data are
// faulty.
int decodeSymbol(Stream& s, const HuffmanTable& table) {
    std::int32_t code = 0;
    for (std::size_t l = 1; l <= 16; ++l) {
        code = code << 1 | s.bit();
        if (table.maxCode[l] >= 0 && code <= table.maxCode[l] && code >= table.minCode[l])
            return table.values[static_cast<std::size_t>(table.first[l] + code - table.minCode[l])];
    }
    throw Fault{"the coded data hold a code no Huffman table has"};
}

// Reads one difference: a Huffman-coded category, then that many extra bits. Values whose leading
// bit is 0 stand for negative differences. In category 3, the bits 101 are 5, and 010 are 2, which
// becomes 2 - 8 + 1 = -5.
int difference(Stream& s, const HuffmanTable& table) {
    const int category = decodeSymbol(s, table);
    if (category == 0) return 0;
    // Category 16 has no extra bits. Its one value, 32768, is half of the 16-bit range, and the
    // mask in decode makes adding it the same as subtracting it.
    if (category == 16) return 32768;
    if (category > 16) throw Fault{"a difference category above 16"};
    const int v = s.bits(category);
    return v < (1 << (category - 1)) ? v - (1 << category) + 1 : v;
}

// Walks the marker segments in stream order. Tables, the restart interval and the frame header are
// remembered as they arrive, and a scan uses what has been set up to then. Scans write to values;
// the output frame is filled after the last one, so a fault on the way leaves out->bytes
// untouched.
void decode(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
            DecodedFrame* out) {
    Stream s(data, size);
    if (s.marker() != 0xD8) throw Fault{"the stream does not start with a start-of-image marker"};
    std::array<HuffmanTable, 4> tables;
    std::vector<int> frameIds;  // component identifiers in frame order
    int precision = 0;
    unsigned restartInterval = 0;
    bool decodedAny = false;
    const bool wide = bytesPerSample(image) == 2;
    const std::size_t columns = static_cast<std::size_t>(image.columns);
    const std::size_t rows = static_cast<std::size_t>(image.rows);
    const std::size_t samples = static_cast<std::size_t>(image.samplesPerPixel);
    // Sized from the data set and not from the stream, whose own dimensions have to match before a
    // scan is accepted. 16 bits hold the largest precision taken.
    std::vector<std::uint16_t> values(rows * columns * samples);

    while (true) {
        const unsigned code = s.marker();
        if (code == 0xD9) break;  // end of image
        if (code == 0xC4) {
            defineTables(s, tables);
        } else if (code == 0xC3 || code == 0xC7 || code == 0xCB || code == 0xCF) {
            // The other three lossless frame types are hierarchical or use arithmetic coding, so
            // they get a message of their own.
            if (code != 0xC3)
                throw Fault{"only Huffman-coded non-hierarchical lossless frames are read"};
            // One frame per stream: a second header would add components the samples of
            // the data set have no room for.
            if (!frameIds.empty()) throw Fault{"the stream holds a second frame header"};
            const std::size_t start = s.at();
            const std::size_t end = start + s.u16();
            precision = s.byte();
            const unsigned height = s.u16();
            const unsigned width = s.u16();
            const unsigned count = s.byte();
            // This must come before a scan is read: the scan loops run over the data set's rows
            // and columns, and precision bounds the shifts made there.
            if (precision < 2 || precision > (wide ? 16 : 8) || height != rows ||
                width != columns || count != samples)
                throw Fault{"the stream is " + std::to_string(width) + " x " +
                            std::to_string(height) + " with " + std::to_string(count) +
                            " components of " + std::to_string(precision) + " bits, the data set " +
                            std::to_string(columns) + " x " + std::to_string(rows) + " with " +
                            std::to_string(samples) + " samples of " +
                            std::to_string(image.bitsAllocated) + " bits allocated"};
            for (unsigned c = 0; c < count; ++c) {
                frameIds.push_back(s.byte());
                if (s.byte() != 0x11) throw Fault{"subsampled components are not read"};
                // The quantization table selector, which has no use without a transform.
                s.byte();
            }
            if (s.at() != end) throw Fault{"the frame header has the wrong length"};
        } else if ((code >= 0xC0 && code <= 0xCF) && code != 0xC8 && code != 0xCC) {
            throw Fault{"the stream is not coded with the lossless process"};
        } else if (code == 0xDD) {
            if (s.u16() != 4) throw Fault{"the restart interval segment has the wrong length"};
            // An interval of 0 turns restarts off. The value holds for the scans that follow until
            // another segment changes it.
            restartInterval = s.u16();
        } else if (code == 0xDA) {
            if (frameIds.empty()) throw Fault{"a scan comes before the frame header"};
            const std::size_t start = s.at();
            const std::size_t end = start + s.u16();
            const unsigned count = s.byte();
            if (count < 1 || count > samples) throw Fault{"a scan has no components"};
            std::vector<std::size_t> index(count);  // the frame position of each
            std::vector<Component> scan(count);
            for (unsigned c = 0; c < count; ++c) {
                scan[c].id = s.byte();
                // The upper four bits select the DC table; the lower four select an AC table,
                // which lossless scans do not have.
                scan[c].table = s.byte() >> 4;
                std::size_t k = 0;
                while (k < frameIds.size() && frameIds[k] != scan[c].id) ++k;
                // Identifiers are free numbers chosen by the encoder, so they are looked up in the
                // frame header's list, and the position found there decides which sample of the
                // pixel is written.
                if (k == frameIds.size() || k >= samples || scan[c].table > 3 ||
                    !tables[static_cast<std::size_t>(scan[c].table)].defined)
                    throw Fault{"a scan names a component or table that is not defined"};
                index[c] = k;
            }
            const int predictor = s.byte();
            s.byte();  // end of spectral selection: unused
            const int pointTransform = s.byte() & 0x0F;
            if (s.at() != end) throw Fault{"the scan header has the wrong length"};
            // Predictor 0 belongs to hierarchical streams. The point transform must be below the
            // precision, or bits would be 0 and the shift for initial negative.
            if (predictor < 1 || predictor > 7 || pointTransform >= precision)
                throw Fault{"predictor " + std::to_string(predictor) + " with point transform " +
                            std::to_string(pointTransform) + " is not a lossless scan"};
            // Prediction works on samples without the low bits the point transform removed. At
            // precision 12 with point transform 2, bits is 10, mask is 1023 and initial is 512;
            // the decoded value is shifted left by 2 when stored.
            const int bits = precision - pointTransform;
            const int mask = (1 << bits) - 1;
            const int initial = 1 << (bits - 1);
            // Two rows per component are enough, because the predictors look no further than left,
            // above and above left.
            std::vector<std::vector<int>> previousRow(count, std::vector<int>(columns));
            std::vector<std::vector<int>> row(count, std::vector<int>(columns));
            unsigned sinceRestart = 0;
            bool firstLine = true;  // of the image or of a restart interval
            bool firstSample = true;
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t x = 0; x < columns; ++x) {
                    // The interval counts pixels of the scan, since without subsampling one unit
                    // holds one sample of each scan component. Testing before a pixel is decoded
                    // means that no marker is expected after the last one.
                    if (restartInterval != 0 && sinceRestart == restartInterval) {
                        // Drops the padding bits of the last coded byte and moves to the marker;
                        // reading on without this would take leftover bits as the start of the
                        // next interval.
                        s.toMarker();
                        const unsigned rst = s.marker();
                        if (rst < 0xD0 || rst > 0xD7) throw Fault{"a restart marker is missing"};
                        sinceRestart = 0;
                        // Prediction starts afresh after a restart, so that an interval can be
                        // decoded without the samples before it.
                        firstLine = true;
                        firstSample = true;
                    }
                    for (unsigned c = 0; c < count; ++c) {
                        const int diff =
                            difference(s, tables[static_cast<std::size_t>(scan[c].table)]);
                        int prediction;
                        const std::vector<int>& above = previousRow[c];
                        const std::vector<int>& here = row[c];
                        // The chosen predictor applies where all three neighbours exist. The first
                        // sample uses half the range, the rest of the first line uses the left
                        // neighbour, and the first column of later lines uses the sample above.
                        if (firstSample) {
                            prediction = initial;
                        } else if (firstLine) {
                            prediction = x > 0 ? here[x - 1] : above[x];
                        } else if (x == 0) {
                            prediction = above[0];
                        } else {
                            const int a = here[x - 1];
                            const int b = above[x];
                            const int cc = above[x - 1];
                            switch (predictor) {
                                case 1:
                                    prediction = a;
                                    break;
                                case 2:
                                    prediction = b;
                                    break;
                                case 3:
                                    prediction = cc;
                                    break;
                                case 4:
                                    prediction = a + b - cc;
                                    break;
                                case 5:
                                    // The shift of a negative difference rounds down, so b - cc =
                                    // -3 adds -2; a division by 2 would add -1 and the error would
                                    // carry on through the row.
                                    prediction = a + ((b - cc) >> 1);
                                    break;
                                case 6:
                                    prediction = b + ((a - cc) >> 1);
                                    break;
                                default:
                                    prediction = (a + b) >> 1;
                                    break;
                            }
                        }
                        // The sum is taken modulo 2 to the power of bits. With 8 bits, a
                        // prediction of 250 and a difference of 10 give 260 & 255 = 4. The
                        // unshifted result is kept in row, as later predictions need it in that
                        // form.
                        const int v = (prediction + diff) & mask;
                        row[c][x] = v;
                        values[(r * columns + x) * samples + index[c]] =
                            static_cast<std::uint16_t>(v << pointTransform);
                    }
                    // Cleared after the component loop and not inside it, so that each component
                    // of the first pixel starts from initial.
                    firstSample = false;
                    ++sinceRestart;
                }
                // Swapping exchanges the buffers without copying. The old contents of row are
                // overwritten from left to right before they are read.
                for (unsigned c = 0; c < count; ++c) std::swap(previousRow[c], row[c]);
                firstLine = false;
            }
            decodedAny = true;
            // Leaves the position on the next marker, where the outer loop expects one.
            s.toMarker();
        } else if (code >= 0xD0 && code <= 0xD7) {
            // A stray restart marker between scans carries nothing.
        } else {
            // Segments such as application data and comments are skipped by their length, which
            // includes its own two bytes; a length below 2 would move the position backwards.
            const unsigned length = s.u16();
            if (length < 2) throw Fault{"a marker segment has the wrong length"};
            s.seek(s.at() + length - 2);
            if (s.at() > size) throw Fault{"a marker segment runs past the end of the stream"};
        }
        if (s.done()) break;  // no end-of-image marker: what was decoded stands
    }
    if (!decodedAny) throw Fault{"the stream holds no scan"};
    for (std::size_t k = 0; k < values.size(); ++k)
        putSample(out->bytes.data(), k, wide, values[k]);
}

}  // namespace

// Finds the coding process from the first frame header without decoding anything. It gives Unknown
// if the stream does not start as a JPEG, loses its marker structure, or reaches a scan or the end
// first. The caller may pass null for precision; otherwise it is 0 unless a frame header was
// found.
JpegProcess jpegProcess(const std::uint8_t* data, std::size_t size, int* precision) {
    if (precision != nullptr) *precision = 0;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return JpegProcess::Unknown;
    std::size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return JpegProcess::Unknown;
        const unsigned code = data[at + 1];
        // 0xFF may be repeated as fill before a marker, so the search moves on by one byte.
        if (code == 0xFF) {
            ++at;
            continue;
        }
        // 0xC4, 0xC8 and 0xCC lie in the range of the frame markers but are not frame headers.
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            // The precision follows the two marker bytes and the two length bytes. The loop
            // condition covers only those four, hence the further size test.
            if (precision != nullptr && at + 4 < size) *precision = data[at + 4];
            // Includes lossless types that decode refuses, so such a stream gets the message about
            // its type and is not passed to the DCT decoder.
            return code == 0xC3 || code == 0xC7 || code == 0xCB || code == 0xCF
                       ? JpegProcess::Lossless
                       : JpegProcess::Dct;
        }
        if (code == 0xDA || code == 0xD9) return JpegProcess::Unknown;
        // Two marker bytes plus the segment length, which counts itself. Even a length of 0 moves
        // forward by 2, so the loop ends.
        at += 2 + (static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3]);
    }
    return JpegProcess::Unknown;
}

// Turns a Fault into an error text. Other exceptions pass through; decodeFrame catches the one for
// exhausted memory.
bool decodeJpegLossless(const std::uint8_t* data, std::size_t size, const ImageDescription& image,
                        DecodedFrame* out, std::string* error) {
    try {
        decode(data, size, image, out);
    } catch (const Fault& fault) {
        *error = "JPEG lossless: " + fault.what;
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace pixelcodec
