#include "PreviewFiles.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "CompressedPreview.h"
#include "platform.h"
#include "receivednames.h"
#include "settings.h"
#include "synchlog.h"

int IRCThumbNail::sourceIndex(int index, int destinationSize, int sourceSize) {
    // The scale factor is a single-precision value; the source index is the destination
    // index divided by it, cut towards zero. The clamp only guards against a rounding
    // that would land one past the last source row or column.
    const float scale = static_cast<float>(destinationSize) / static_cast<float>(sourceSize);
    return std::min(static_cast<int>(static_cast<float>(index) / scale), sourceSize - 1);
}

namespace {

// Nearest neighbour: output row i of width values takes source row
// sourceIndex(i, height, rows) at the columns sourceIndex(j, width, columns). rowOf(r)
// gives source row r, asked once for each row taken, in increasing order; outRow(i) gives
// output row i. A source row taken again (an enlarged image) is copied from the output row
// just made.
template <typename T, typename RowOf, typename OutRow>
void nearestNeighbour(int height, int width, int rows, int columns, RowOf rowOf, OutRow outRow) {
    std::vector<int> sourceColumn(static_cast<std::size_t>(width));
    for (int j = 0; j < width; ++j)
        sourceColumn[static_cast<std::size_t>(j)] = IRCThumbNail::sourceIndex(j, width, columns);
    int previous = -1;  // the source row of the output row before
    for (int i = 0; i < height; ++i) {
        const int r = IRCThumbNail::sourceIndex(i, height, rows);
        T* to = outRow(i);
        if (r == previous) {
            std::memcpy(to, outRow(i - 1), static_cast<std::size_t>(width) * sizeof(T));
            continue;
        }
        previous = r;
        const T* from = rowOf(r);
        for (int j = 0; j < width; ++j) to[j] = from[sourceColumn[static_cast<std::size_t>(j)]];
    }
}

}  // namespace

bool IRCThumbNail::MakeThumbNail(int height, int width) {
    if (!destination_.SetSize(width, height)) return false;
    if (height == 0 || width == 0) return true;
    const int h = source_.height();
    const int w = source_.width();
    if (h <= 0 || w <= 0) {
        destination_.SetSize(-1, -1);
        return false;
    }
    nearestNeighbour<int16_t>(
        height, width, h, w, [&](int r) { return source_.row(r); },
        [&](int i) { return destination_.row(i); });
    return true;
}

namespace {

constexpr const char* kSettingMinimum =
    "MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile";
constexpr const char* kSettingShortSize = "WidthOrHeightOfShortFile";
constexpr int kGifSide = 128;

// Display windows: CT images get a fixed soft-tissue window, everything else runs from
// 0 to the largest stored value.
constexpr int kCtLevel = 1094;
constexpr int kCtWidth = 500;
bool hasFixedWindow(const std::string& modality) { return modality == "CT"; }

// Why the previews of one file stop; carried to the single log line.
struct PreviewFailure {
    std::string reason;
};

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string systemError() { return std::strerror(errno); }

// Reduced size whose larger side is `side` and whose aspect follows rows / columns.
// Exact integer arithmetic gives trunc(side / rows x columns) without rounding noise.
void reducedSize(long rows, long columns, long side, int& height, int& width) {
    const float aspect = static_cast<float>(rows) / static_cast<float>(columns);
    if (aspect > 1.0f) {
        height = static_cast<int>(side);
        width = static_cast<int>(side * columns / rows);
    } else {
        width = static_cast<int>(side);
        height = static_cast<int>(side * rows / columns);
    }
}

// A buffer that keeps its memory from one file to the next, so that the previews of a
// stream of images neither allocate nor fault in fresh pages for every image. Its bytes
// are not cleared: every use fills what it reads.
template <typename T>
class ReusedBuffer {
  public:
    T* take(std::size_t count) {
        if (count > capacity_) {
            data_.reset();
            data_.reset(new T[count]);
            capacity_ = count;
        }
        return data_.get();
    }
    // Blocks above this size are given back after use rather than kept for the next file.
    void trim(std::size_t keep) {
        if (capacity_ > keep) {
            data_.reset();
            capacity_ = 0;
        }
    }

  private:
    std::unique_ptr<T[]> data_;
    std::size_t capacity_ = 0;
};

// One pair per thread: the receiving threads and the preview worker each have their own.
struct PreviewBuffers {
    ReusedBuffer<unsigned char> image;  // the whole pixel data of an image that fits a block
    ReusedBuffer<unsigned char> raw;    // the bytes of the rows being converted
    ReusedBuffer<int16_t> values;
};
thread_local PreviewBuffers t_buffers;

// The two blocks held between files are at most this big (a 1024 x 1024 image of 16-bit
// values fits); the blocks of a larger image are released when its previews are written.
constexpr std::size_t kKeptBlockBytes = 2u << 20;

// The previews read and convert the pixel data in blocks of at most this many bytes.
constexpr std::uint64_t kBlockBytes = 4u << 20;

// The pixel values of the file, read as the object declares them, a block of rows at a
// time: the previews never hold more than a few rows of the source in memory. The values
// are the Pixel Data element's value when its place is known, otherwise the last
// rows x columns x samples x bitsAllocated / 8 bytes of the file. Unsigned 16-bit values
// (which may exceed 32767) are given as value - base() with base() 32768, so that 16-bit
// signed rows keep their order; three samples per pixel become their luminance.
class PixelRows {
  public:
    explicit PixelRows(const PreviewSource& source)
        : rows_(static_cast<std::uint64_t>(source.rows)),
          columns_(static_cast<std::uint64_t>(source.columns)),
          samples_(static_cast<std::uint64_t>(source.samplesPerPixel)),
          wide_(source.bitsAllocated > 8),
          planes_(source.samplesPerPixel == 3 && source.planarConfiguration == 1) {
        const std::uint64_t bytesPerValue = wide_ ? 2 : 1;
        rowBytes_ = columns_ * samples_ * bytesPerValue;
        const std::uint64_t readBytes = rows_ * rowBytes_;
        // Without a declared representation 16-bit values are signed, 8-bit ones unsigned.
        signed_ = source.pixelRepresentation < 0 ? wide_ : source.pixelRepresentation == 1;
        base_ = wide_ && !signed_ ? 32768 : 0;

        // The file's bytes are taken from memory when the caller still holds them.
        const bool inMemory = source.fileBytes != nullptr && source.pixelFile.empty();
        std::uint64_t fileSize = source.fileSize;
        if (!inMemory) {
            const std::string& path = source.pixelFile.empty() ? source.filePath : source.pixelFile;
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) throw PreviewFailure{"cannot open the file: " + systemError()};
            struct stat st {};
            if (::fstat(fd_, &st) != 0) throw PreviewFailure{"cannot seek in the file"};
            fileSize = static_cast<std::uint64_t>(st.st_size);
        }
        if (source.pixelData) {
            const PixelDataLocation& at = *source.pixelData;
            if (at.offset > fileSize || at.length > fileSize - at.offset)
                throw PreviewFailure{"the Pixel Data value lies beyond the end of the file"};
            if (at.length < readBytes)
                throw PreviewFailure{"the Pixel Data value is shorter than rows x columns values"};
            start_ = at.offset;
        } else {
            const std::uint64_t pixelBytes =
                rows_ * columns_ * samples_ * static_cast<std::uint64_t>(source.bitsAllocated) / 8;
            if (fileSize < pixelBytes)
                throw PreviewFailure{"the file is shorter than its pixel data"};
            start_ = fileSize - pixelBytes;
            if (readBytes > fileSize - start_)
                throw PreviewFailure{"the file is shorter than its pixel data"};
        }
        if (inMemory) image_ = source.fileBytes + start_;
    }
    ~PixelRows() {
        if (fd_ >= 0) ::close(fd_);
        t_buffers.image.trim(kKeptBlockBytes);
        t_buffers.raw.trim(kKeptBlockBytes);
        t_buffers.values.trim(kKeptBlockBytes / sizeof(int16_t));
    }
    PixelRows(const PixelRows&) = delete;
    PixelRows& operator=(const PixelRows&) = delete;

    int base() const { return base_; }

    // An image whose pixel data fit one block is read with one call; its rows are then
    // converted as they are needed.
    void readWholeWhenSmall() {
        if (image_ != nullptr) return;  // in memory already
        const std::uint64_t bytes = rows_ * rowBytes_;
        if (bytes > kBlockBytes) return;
        unsigned char* image = t_buffers.image.take(static_cast<std::size_t>(bytes));
        readAt(start_, image, bytes);
        image_ = image;
    }

    // Rows first .. first + count - 1, columns values each, into out.
    void read(std::uint64_t first, std::uint64_t count, int16_t* out) {
        const std::uint64_t bytesPerValue = wide_ ? 2 : 1;
        const std::size_t values = static_cast<std::size_t>(count * columns_);
        if (image_ != nullptr && samples_ == 1) {
            convert(image_ + first * rowBytes_, values, out);
            return;
        }
        unsigned char* raw = t_buffers.raw.take(static_cast<std::size_t>(count * rowBytes_));
        if (planes_) {
            // Colour by plane: the same rows of each of the three planes.
            const std::uint64_t planeBytes = rows_ * columns_ * bytesPerValue;
            const std::uint64_t part = count * columns_ * bytesPerValue;
            for (std::uint64_t p = 0; p < 3; ++p)
                readAt(start_ + p * planeBytes + first * columns_ * bytesPerValue, raw + p * part,
                       part);
        } else {
            readAt(start_ + first * rowBytes_, raw, count * rowBytes_);
        }
        if (samples_ == 1) {
            convert(raw, values, out);
            return;
        }
        for (std::size_t k = 0; k < values; ++k) {
            const int red = sample(raw, planes_ ? k : 3 * k);
            const int green = sample(raw, planes_ ? values + k : 3 * k + 1);
            const int blue = sample(raw, planes_ ? 2 * values + k : 3 * k + 2);
            out[k] =
                static_cast<int16_t>((299 * red + 587 * green + 114 * blue + 500) / 1000 - base_);
        }
    }

    // The largest value of the image (never below -32767), in blocks of about 4 MB.
    int largest() {
        const std::uint64_t block = std::max<std::uint64_t>(1, kBlockBytes / rowBytes_);
        int found = -32767;
        int16_t* values =
            t_buffers.values.take(static_cast<std::size_t>(std::min(block, rows_) * columns_));
        for (std::uint64_t first = 0; first < rows_; first += block) {
            const std::uint64_t count = std::min(block, rows_ - first);
            const std::size_t n = static_cast<std::size_t>(count * columns_);
            read(first, count, values);
            found = std::max(found, largestOf(values, n) + base_);
        }
        // An image that fits one block stays in memory for the reductions (one read).
        if (block >= rows_) whole_ = values;
        return found;
    }

    // Reduces the image to height x width by nearest neighbour, reading only the source
    // rows the reduction takes (the same as IRCThumbNail on the whole matrix).
    void reduce(int height, int width, RIMatrix& out) {
        if (!out.SetSize(width, height)) throw PreviewFailure{"cannot reduce the image"};
        if (height == 0 || width == 0) return;
        std::vector<int16_t> row(whole_ != nullptr ? 0 : static_cast<std::size_t>(columns_));
        const auto rowOf = [&](int r) -> const int16_t* {
            if (whole_ != nullptr) return whole_ + static_cast<std::size_t>(r) * columns_;
            read(static_cast<std::uint64_t>(r), 1, row.data());
            return row.data();
        };
        nearestNeighbour<int16_t>(height, width, static_cast<int>(rows_),
                                  static_cast<int>(columns_), rowOf,
                                  [&](int i) { return out.row(i); });
    }

  private:
    // n single-sample values as declared, less base_. Each case is a plain loop over the
    // bytes that the compiler turns into vector code.
    void convert(const unsigned char* __restrict raw, std::size_t n,
                 int16_t* __restrict out) const {
        if (wide_ && signed_) {
            for (std::size_t k = 0; k < n; ++k)
                out[k] = static_cast<int16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
        } else if (wide_) {
            // value - 32768 is the value with its top bit flipped.
            for (std::size_t k = 0; k < n; ++k)
                out[k] = static_cast<int16_t>((raw[2 * k] | (raw[2 * k + 1] << 8)) ^ 0x8000);
        } else if (signed_) {
            for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<int8_t>(raw[k]);
        } else {
            for (std::size_t k = 0; k < n; ++k) out[k] = raw[k];
        }
    }
    static int16_t largestOf(const int16_t* __restrict values, std::size_t n) {
        int16_t top = values[0];
        for (std::size_t k = 1; k < n; ++k) top = values[k] > top ? values[k] : top;
        return top;
    }
    int sample(const unsigned char* raw, std::size_t k) const {
        if (wide_) {
            const unsigned v = raw[2 * k] | (static_cast<unsigned>(raw[2 * k + 1]) << 8);
            return signed_ ? static_cast<int16_t>(v) : static_cast<int>(v);
        }
        return signed_ ? static_cast<int8_t>(raw[k]) : static_cast<int>(raw[k]);
    }
    void readAt(std::uint64_t offset, unsigned char* to, std::uint64_t length) {
        if (image_ != nullptr) {
            std::memcpy(to, image_ + (offset - start_), static_cast<std::size_t>(length));
            return;
        }
        while (length > 0) {
            const ssize_t n =
                ::pread(fd_, to, static_cast<std::size_t>(length), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw PreviewFailure{"cannot read the pixel data"};
            to += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
    }

    std::uint64_t rows_;
    std::uint64_t columns_;
    std::uint64_t samples_;
    bool wide_;
    bool planes_;
    bool signed_ = false;
    int base_ = 0;
    std::uint64_t rowBytes_ = 0;
    std::uint64_t start_ = 0;
    int fd_ = -1;
    // All bytes of the pixel data, when readWholeWhenSmall() took them or the file is in memory.
    const unsigned char* image_ = nullptr;
    const int16_t* whole_ = nullptr;  // all values, when largest() read them in one block
};

// A preview is written under a temporary name beside its place and renamed into it once
// complete, so that its name never shows an empty or half-written file (after a crash, say).
std::string temporaryName(const std::string& path) { return path + ".tmp"; }

// Puts the complete temporary file in its place (replacing an old preview or a link there).
void putInPlace(const std::string& temporary, const std::string& path, const char* what) {
    const int error = platform::moveFile(temporary, path, true, false);
    if (error != 0) {
        platform::removeFile(temporary);
        throw PreviewFailure{std::string("cannot put the ") + what +
                             " file in its place: " + platform::errorText(error)};
    }
}

// Writes a file through `fill`; a file left half-written is removed.
template <typename Fill>
void writeFile(const std::string& path, const char* what, Fill fill) {
    // An old temporary file (or a link) of that name is replaced, never written through.
    const std::string temporary = temporaryName(path);
    int fd = -1;
    const int error = platform::createFile(temporary, true, &fd);
    std::FILE* raw = error == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (raw == nullptr) {
        if (fd >= 0) ::close(fd);
        throw PreviewFailure{std::string("cannot create the ") + what +
                             " file: " + platform::errorText(error != 0 ? error : errno)};
    }
    File file(raw);
    bool written = fill(file.get());
    written = std::fclose(file.release()) == 0 && written;
    if (!written) {
        platform::removeFile(temporary);
        throw PreviewFailure{std::string("cannot write the ") + what + " file"};
    }
    putInPlace(temporary, path, what);
}

// Writes the bytes as one file, without a stream buffer in between; a file left
// half-written is removed.
void writeBytes(const std::string& path, const char* what,
                const std::vector<unsigned char>& bytes) {
    const std::string temporary = temporaryName(path);
    int fd = -1;
    const int error = platform::createFile(temporary, true, &fd);
    if (error != 0)
        throw PreviewFailure{std::string("cannot create the ") + what +
                             " file: " + platform::errorText(error)};
    bool written = platform::writeAll(fd, bytes.data(), bytes.size());
    written = ::close(fd) == 0 && written;
    if (!written) {
        platform::removeFile(temporary);
        throw PreviewFailure{std::string("cannot write the ") + what + " file"};
    }
    putInPlace(temporary, path, what);
}

void writeShortFile(const std::string& path, const RIMatrix& reduced, int base) {
    writeFile(path, receivednames::kShort, [&](std::FILE* file) {
        const auto put16 = [](unsigned char* at, int16_t value) {
            const auto bits = static_cast<uint16_t>(value);
            at[0] = static_cast<unsigned char>(bits & 0xFF);
            at[1] = static_cast<unsigned char>(bits >> 8);
        };
        unsigned char header[4];
        put16(header, reduced.width());
        put16(header + 2, reduced.height());
        if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return false;
        std::vector<unsigned char> line(static_cast<std::size_t>(reduced.width()) * 2);
        for (int r = 0; r < reduced.height(); ++r) {
            const int16_t* from = reduced.row(r);
            for (int c = 0; c < reduced.width(); ++c)
                put16(&line[static_cast<std::size_t>(c) * 2],
                      static_cast<int16_t>(static_cast<uint16_t>(from[c] + base)));
            if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) return false;
        }
        return true;
    });
}

// giflib hands the encoded bytes to this function; they are collected in memory and
// written out as one file afterwards.
int collectGifBytes(GifFileType* gif, const GifByteType* bytes, int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + length);
    return length;
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        if (gif != nullptr) EGifCloseFile(gif, nullptr);
    }
};
struct MapFreer {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

constexpr unsigned kLzwClear = 256;
constexpr unsigned kLzwEnd = 257;
constexpr unsigned kLzwFirstFree = 258;
constexpr unsigned kLzwLastCode = 4095;  // never assigned: the table starts again instead
// The dictionary: one open-addressed table of the strings (prefix code, index), each slot
// the key prefix << 8 | index in its upper 20 bits and the string's code in its lower 12.
// At most 3837 strings in 8192 slots: under half full, so a probe seldom goes past its
// first slot. 32 KB: the whole table stays in the nearest cache. Each lookup waits for the
// code the one before found; one load and a compare are all it costs on that path.
constexpr unsigned kLzwSlotBits = 13;
constexpr unsigned kLzwSlotMask = (1u << kLzwSlotBits) - 1;
constexpr std::uint32_t kLzwEmpty = 0xFFFFFFFFu;  // no key is 0xFFFFF: code 4095 is never a prefix

// One per thread, empty between calls; the slots taken are listed, so that emptying it
// costs as many stores as strings were added.
struct LzwTable {
    std::uint32_t slot[1u << kLzwSlotBits];
    std::uint16_t taken[4096];
    unsigned takenCount = 0;
    LzwTable() { std::fill(std::begin(slot), std::end(slot), kLzwEmpty); }
    void empty() {
        for (unsigned k = 0; k < takenCount; ++k) slot[taken[k]] = kLzwEmpty;
        takenCount = 0;
    }
    // The entry of the string prefix + index, or kLzwEmpty with `at` the slot where it
    // would go.
    std::uint32_t find(unsigned prefix, unsigned index, unsigned& at) const {
        const std::uint32_t key = prefix << 8 | index;
        at = (key * 0x9E3779B1u) >> (32 - kLzwSlotBits);  // Fibonacci hashing: spreads neighbours
        for (;;) {
            const std::uint32_t entry = slot[at];
            if (entry >> 12 == key || entry == kLzwEmpty) return entry;
            at = (at + 1) & kLzwSlotMask;
        }
    }
    // Gives the string prefix + index the code `next`, in the empty slot find() gave it.
    void add(unsigned at, unsigned prefix, unsigned index, unsigned next) {
        slot[at] = (prefix << 8 | index) << 12 | next;
        taken[takenCount++] = static_cast<std::uint16_t>(at);
    }
};

// The strings of one index repeated (runs: black around a body, a flat background), which
// the table holds as well. A run of n equal pixels would take n lookups, each waiting for
// the one before; with the codes of the runs listed per index, the longest known run is
// found at once. The runs of an index are made one longer at a time, so those known are
// 1 .. longest[index] long; they are listed up to kLzwRunCap (a 128 x 128 image makes
// runs of at most 181), longer ones are only in the table.
constexpr unsigned kLzwRunCap = 256;
struct LzwRuns {
    std::uint16_t code[256][kLzwRunCap + 1];  // code[b][k]: the run of k times b
    std::uint16_t longest[256];
    std::uint16_t length[4096];  // of each code: its run's length, 0 when it is none
    std::uint8_t byte[4096];     // and the index it repeats
    LzwRuns() {
        for (unsigned b = 0; b < 256; ++b) {
            code[b][1] = static_cast<std::uint16_t>(b);
            length[b] = 1;
            byte[b] = static_cast<std::uint8_t>(b);
        }
        empty();
    }
    void empty() { std::fill(std::begin(longest), std::end(longest), 1); }
};

// How many of the n values from p on are `value`.
std::size_t sameRun(const unsigned char* p, std::size_t n, unsigned value) {
    const std::uint64_t spread = 0x0101010101010101ull * value;
    std::size_t m = 0;
    while (m + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + m, 8);
        const std::uint64_t differ = word ^ spread;
        if (differ != 0) return m + static_cast<std::size_t>(__builtin_ctzll(differ) >> 3);
        m += 8;
    }
    while (m < n && p[m] == value) ++m;
    return m;
}

// The image data of the GIF: the LZW codes of the 8-bit indices, packed from the least
// significant bit up into sub-blocks of at most 255 bytes, each after its length byte (the
// empty block that ends them is not included). The codes are those giflib's own encoder
// (EGifPutLine) writes for the same pixels, byte for byte: a clear code first; codes 9 bits
// wide, one bit wider once the next free code reaches the width's limit; a clear code and
// a fresh table instead of code 4095; the end code last. Its dictionary is its own
// (LzwTable, with LzwRuns for runs of one index): giflib's hash clusters on images like
// these, and its lookups took most of the time of a preview.
// `out` is replaced; its memory (and that of the packing) is kept from call to call, so
// that a preview does not grow and trim the heap again for every image.
void lzwBlocks(const unsigned char* pixels, std::size_t count, std::vector<unsigned char>& out) {
    // On the heap: every thread's block of thread-local storage would carry it otherwise.
    thread_local std::unique_ptr<LzwTable> kept;
    if (!kept) kept = std::make_unique<LzwTable>();
    LzwTable& table = *kept;
    thread_local std::unique_ptr<LzwRuns> keptRuns;
    if (!keptRuns) keptRuns = std::make_unique<LzwRuns>();
    LzwRuns& runs = *keptRuns;
    thread_local std::vector<unsigned char> packed;
    table.empty();  // also after a call that ended in an exception
    runs.empty();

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

    // The string `current` ends before `index`, which starts the next one.
    auto endString = [&](unsigned current, unsigned index, unsigned at, unsigned runLength) {
        emit(current);
        if (next >= kLzwLastCode) {
            emit(kLzwClear);
            next = kLzwFirstFree;
            width = 9;
            limit = 1u << width;
            table.empty();
            runs.empty();
            return;
        }
        table.add(at, current, index, next);
        runs.length[next] = static_cast<std::uint16_t>(runLength);
        if (runLength != 0) {
            runs.byte[next] = static_cast<std::uint8_t>(index);
            runs.code[index][runLength] = static_cast<std::uint16_t>(next);
            runs.longest[index] = static_cast<std::uint16_t>(runLength);
        }
        ++next;
    };

    emit(kLzwClear);
    if (count > 0) {
        unsigned current = pixels[0];
        for (std::size_t i = 1; i < count;) {
            const unsigned index = pixels[i];
            const unsigned length = runs.length[current];
            if (length != 0 && runs.byte[current] == index) {
                // current is a run of index, and so are the next m pixels (counted only
                // as far as the longest run known and one pixel more).
                const unsigned longest = runs.longest[index];
                const std::size_t m = sameRun(
                    pixels + i, std::min<std::size_t>(count - i, longest - length + 1), index);
                if (length + m <= longest) {
                    current = runs.code[index][length + m];
                    i += m;
                    continue;
                }
                if (longest < kLzwRunCap) {
                    // The longest run known, then a pixel that makes it one longer.
                    i += longest - length;
                    current = runs.code[index][longest];
                    unsigned at;
                    table.find(current, index, at);
                    endString(current, index, at, longest + 1);
                    current = index;
                    ++i;
                    continue;
                }
            }
            unsigned at;
            const std::uint32_t entry = table.find(current, index, at);
            ++i;
            if (entry != kLzwEmpty) {
                current = entry & 0xFFFu;
                continue;
            }
            endString(current, index, at, 0);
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

// Encodes a 128 x 128 image of 8-bit grey indices as GIF87a: global colour table of
// 256 greys, one image, not interlaced, LZW minimum code size 8. giflib writes the file;
// the image data it is given already compressed (lzwBlocks).
std::vector<unsigned char> encodeGif(const std::vector<unsigned char>& pixels) {
    std::vector<unsigned char> out;
    std::unique_ptr<ColorMapObject, MapFreer> greys(GifMakeMapObject(256, nullptr));
    if (!greys) throw PreviewFailure{"cannot make the GIF colour table"};
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<GifByteType>(i);
        greys->Colors[i] = GifColorType{grey, grey, grey};
    }
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(&out, collectGifBytes, &error));
    if (!gif)
        throw PreviewFailure{std::string("cannot start the GIF encoder: ") + GifErrorString(error)};
    EGifSetGifVersion(gif.get(), false);
    auto check = [&](int result) {
        if (result != GIF_OK)
            throw PreviewFailure{std::string("GIF encoder: ") + GifErrorString(gif->Error)};
    };
    check(EGifPutScreenDesc(gif.get(), kGifSide, kGifSide, 8, 0, greys.get()));
    // The image descriptor is followed by the code size, which giflib writes itself.
    check(EGifPutImageDesc(gif.get(), 0, 0, kGifSide, kGifSide, false, nullptr));
    thread_local std::vector<unsigned char> blocks;
    lzwBlocks(pixels.data(), pixels.size(), blocks);
    for (std::size_t at = 0; at < blocks.size(); at += blocks[at] + 1u)
        check(at == 0 ? EGifPutCode(gif.get(), 8, &blocks[at])
                      : EGifPutCodeNext(gif.get(), &blocks[at]));
    check(EGifPutCodeNext(gif.get(), nullptr));  // the empty block that ends the image data
    const int closed = EGifCloseFile(gif.release(), &error);
    if (closed != GIF_OK)
        throw PreviewFailure{std::string("GIF encoder: ") + GifErrorString(error)};
    return out;
}

// The grey window of a modality: values from lower to upper map to 0 .. 255 (then xor
// invert).
struct GreyWindow {
    int lower = 0;
    int upper = 0;
    float divisor = 1;
    unsigned invert = 0;
};

// Maps a row of n values to grey indices 0 .. 255 of the window. Without branches, so that it
// becomes vector code.
void windowRow(const int16_t* __restrict from, unsigned char* __restrict to, int n, int base,
               const GreyWindow& window) {
    const int lower = window.lower;
    const int upper = window.upper;
    const float divisor = window.divisor;
    const unsigned invert = window.invert;
    for (int c = 0; c < n; ++c) {
        const int t = from[c] + base;
        const int inside = std::min(std::max(t, lower), upper);
        const int scaled = static_cast<int>(static_cast<float>((inside - lower) * 256) / divisor);
        // At or below the window is black, even where the window is a single value; at or
        // above it white. As masks rather than selections: the compiler would otherwise
        // compute the quotient only where it is used, and a division it may not execute
        // everywhere keeps the loop out of vector code.
        const int above = -static_cast<int>(t >= upper);  // all bits set, or none
        const int below = -static_cast<int>(t <= lower);
        const int grey = ((scaled & ~above) | (255 & above)) & ~below;
        to[c] = static_cast<unsigned char>(static_cast<unsigned>(grey) ^ invert);
    }
}

GreyWindow greyWindow(const std::string& modality, int largest) {
    GreyWindow window;
    window.upper = largest;
    int width = largest + 1;  // held in int: a largest value of 32767 gives 32768, not a wrap
    if (hasFixedWindow(modality)) {
        window.lower = kCtLevel - kCtWidth / 2;
        window.upper = kCtLevel + kCtWidth / 2;
        width = kCtWidth;
    }
    // (t - lower) x 256 / width, as a single-precision division, which vector code does
    // several pixels at a time: exact after truncation for every numerator below 2^24
    // (256 x a width of at most 65536), since the float quotient can then never round up
    // to the next whole number. A width of 0 or less never reaches it (every pixel is black).
    window.divisor = static_cast<float>(width > 0 ? width : 1);
    // CR shows low values light, high values dark: 255 - grey, for grey in 0 .. 255.
    window.invert = modality == "CR" ? 255 : 0;
    return window;
}

// The thumbnail's place on the black 128 x 128 square: centred.
unsigned char* thumbnailAt(std::vector<unsigned char>& square, int height, int width) {
    const int rowOffset = (kGifSide - height) / 2;
    const int columnOffset = (kGifSide - width) / 2;
    return &square[static_cast<std::size_t>(rowOffset) * kGifSide + columnOffset];
}

// Maps the thumbnail to grey indices with the window and centres it on a black 128 x 128
// square.
std::vector<unsigned char> windowedSquare(const RIMatrix& thumbnail, const GreyWindow& window,
                                          int base) {
    std::vector<unsigned char> square(static_cast<std::size_t>(kGifSide) * kGifSide, 0);
    unsigned char* to = thumbnailAt(square, thumbnail.height(), thumbnail.width());
    for (int r = 0; r < thumbnail.height(); ++r, to += kGifSide)
        windowRow(thumbnail.row(r), to, thumbnail.width(), base, window);
    return square;
}

// The same for an image the thumbnail enlarges: the image's own values are mapped to
// greys, fewer than the thumbnail has, and the greys repeated by nearest neighbour as the
// reduction repeats the values (the window is a function of each value alone).
std::vector<unsigned char> enlargedSquare(const RIMatrix& image, int height, int width,
                                          const GreyWindow& window, int base) {
    const int rows = image.height();
    const int columns = image.width();
    std::vector<unsigned char> greys(static_cast<std::size_t>(rows) * columns);
    for (int r = 0; r < rows; ++r)
        windowRow(image.row(r), &greys[static_cast<std::size_t>(r) * columns], columns, base,
                  window);
    std::vector<unsigned char> square(static_cast<std::size_t>(kGifSide) * kGifSide, 0);
    unsigned char* at = thumbnailAt(square, height, width);
    nearestNeighbour<unsigned char>(
        height, width, rows, columns,
        [&](int r) { return &greys[static_cast<std::size_t>(r) * columns]; },
        [&](int i) { return at + static_cast<std::size_t>(i) * kGifSide; });
    return square;
}

// The ".short" the settings ask for an image of at least one row and column: wanted when
// its rows or columns exceed the minimum; the side as set, and the reduced size when that
// side is an image size (writePreviews refuses one that is not).
struct ShortFilePlan {
    bool wanted = false;
    long side = 0;
    bool sideValid = false;
    int height = 0;
    int width = 0;
};

// Rows and columns the previews take: at least one of each, at most RIMatrix::kMaxSide.
bool isImageSize(const PreviewSource& source) {
    return source.rows >= 1 && source.rows <= RIMatrix::kMaxSide && source.columns >= 1 &&
           source.columns <= RIMatrix::kMaxSide;
}

ShortFilePlan shortFilePlan(const SettingsList& settings, const PreviewSource& source) {
    ShortFilePlan plan;
    const long minimum = settings.number(kSettingMinimum);
    plan.wanted = source.rows > minimum || source.columns > minimum;
    if (!plan.wanted) return plan;
    plan.side = settings.number(kSettingShortSize);
    plan.sideValid = plan.side >= 0 && plan.side <= RIMatrix::kMaxSide;
    if (plan.sideValid)
        reducedSize(source.rows, source.columns, plan.side, plan.height, plan.width);
    return plan;
}

void writePreviews(const SettingsList& settings, const PreviewSource& source,
                   PreviewOutcome& outcome) {
    if (!source.compressedSyntax.empty()) {
        // Compressed: the previews of the first frame's decoded values.
        pixelcodec::DecodedFrame frame;
        PreviewSource decoded;
        std::string reason;
        if (!decodeFirstFrame(source, &frame, &decoded, &reason)) throw PreviewFailure{reason};
        writePreviews(settings, decoded, outcome);
        return;
    }
    if (!isImageSize(source))
        throw PreviewFailure{"rows " + std::to_string(source.rows) + " and columns " +
                             std::to_string(source.columns) + " are not an image size"};
    if (source.bitsAllocated < 1 || source.bitsAllocated > 16)
        throw PreviewFailure{"bits allocated " + std::to_string(source.bitsAllocated) +
                             " is not supported"};

    if (source.samplesPerPixel != 1 && source.samplesPerPixel != 3)
        throw PreviewFailure{std::to_string(source.samplesPerPixel) +
                             " samples per pixel are not supported"};
    if (source.samplesPerPixel == 3 && source.bitsAllocated != 8 && source.bitsAllocated != 16)
        throw PreviewFailure{"colour images of " + std::to_string(source.bitsAllocated) +
                             " bits allocated are not supported"};

    PixelRows pixels(source);
    pixels.readWholeWhenSmall();
    const int base = pixels.base();
    // Only a window that runs up to the largest value needs it, and it takes a pass over
    // every pixel.
    const int largest = hasFixedWindow(source.modality) ? 0 : pixels.largest();

    const ShortFilePlan plan = shortFilePlan(settings, source);
    if (plan.wanted) {
        if (!plan.sideValid)
            throw PreviewFailure{std::string(kSettingShortSize) + " " + std::to_string(plan.side) +
                                 " is not an image size"};
        RIMatrix reduced;
        pixels.reduce(plan.height, plan.width, reduced);
        writeShortFile(receivednames::companionOf(source.filePath, receivednames::kShort), reduced,
                       base);
        outcome.shortWritten = true;
    }

    int height = 0;
    int width = 0;
    reducedSize(source.rows, source.columns, kGifSide, height, width);
    const GreyWindow window = greyWindow(source.modality, largest);
    RIMatrix thumbnail;
    std::vector<unsigned char> square;
    if (static_cast<long>(height) * width > source.rows * source.columns) {
        pixels.reduce(static_cast<int>(source.rows), static_cast<int>(source.columns), thumbnail);
        square = enlargedSquare(thumbnail, height, width, window, base);
    } else {
        pixels.reduce(height, width, thumbnail);
        square = windowedSquare(thumbnail, window, base);
    }
    const std::vector<unsigned char> gif = encodeGif(square);
    writeBytes(receivednames::companionOf(source.filePath, receivednames::kThumbnail),
               receivednames::kThumbnail, gif);
    outcome.gifWritten = true;
}

}  // namespace

std::vector<unsigned char> encodeThumbnailGif(const std::vector<unsigned char>& indices) {
    if (indices.size() != static_cast<std::size_t>(kGifSide) * kGifSide)
        throw std::runtime_error("a thumbnail has 128 x 128 indices");
    try {
        return encodeGif(indices);
    } catch (const PreviewFailure& failure) {
        throw std::runtime_error(failure.reason);
    }
}

PreviewOutcome writePreviewFiles(const SettingsList& settings, SynchLog* log,
                                 const PreviewSource& source) noexcept {
    PreviewOutcome outcome;
    try {
        writePreviews(settings, source, outcome);
    } catch (const PreviewFailure& failure) {
        outcome.failure = failure.reason;
    } catch (const std::exception& error) {  // memory, mainly: the store goes on regardless
        outcome.failure = error.what();
    }
    try {
        if (!outcome.failure.empty()) {
            logLine(log, "(IRCThumbNail::writePreviewFiles) No preview files for " +
                             source.filePath + ": " + outcome.failure);
        } else {
            logLines(log, {" ", "  Finished Writing This File!!!!",
                           "This image is now available for viewing.", " "});
        }
    } catch (const std::exception&) {
        // A log that cannot take a line has nowhere to report it either.
    }
    return outcome;
}

std::uint64_t previewValues(const SettingsList& settings, const PreviewSource& source) {
    if (!isImageSize(source) || source.samplesPerPixel < 1) return 0;  // refused at once
    std::uint64_t values = static_cast<std::uint64_t>(source.rows) *
                           static_cast<std::uint64_t>(source.columns) *
                           static_cast<std::uint64_t>(source.samplesPerPixel);
    const ShortFilePlan plan = shortFilePlan(settings, source);
    if (plan.wanted && plan.sideValid)
        values += static_cast<std::uint64_t>(plan.height) * static_cast<std::uint64_t>(plan.width);
    return values;
}

bool previewFilesMissing(const SettingsList& settings, const PreviewSource& source) {
    auto missing = [](const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0;
    };
    if (missing(receivednames::companionOf(source.filePath, receivednames::kThumbnail)))
        return true;
    if (!isImageSize(source)) return false;
    const ShortFilePlan plan = shortFilePlan(settings, source);
    return plan.wanted && plan.sideValid &&
           missing(receivednames::companionOf(source.filePath, receivednames::kShort));
}

std::string thumbnailPathFor(const std::string& dicomPath) {
    return receivednames::companionOf(dicomPath, receivednames::kThumbnail);
}
