// Preview files of placed images: the pixel matrix, the nearest-neighbour reducer and
// writePreviewFiles. Every GIF written here is decoded again by Pillow (Debian's
// python3) through tests/data/preview/gif_probe.py.

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PixelMatrix.h"
#include "PreviewFiles.h"
#include "PreviewWorker.h"
#include "required_peer.h"
#include "settings.h"
#include "synchlog.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}
void put32(Bytes& out, unsigned long value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}
void putElement(Bytes& out, unsigned group, unsigned element, const Bytes& value) {
    put16(out, group);
    put16(out, element);
    put32(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}
Bytes us(unsigned value) {
    Bytes b;
    put16(b, value);
    return b;
}

// The value of a synthetic image at (row, column).
using Pattern = std::function<int(int row, int column)>;

struct ImageFile {
    std::string path;
    PixelDataLocation pixelData;
};

// Writes an Implicit VR Little Endian data set with Modality, Rows, Columns, Bits
// Allocated and Pixel Data; `trailer` bytes of a padding element may follow the pixels.
ImageFile writeImage(const std::string& path, const std::string& modality, int rows, int columns,
                     int bits, const Pattern& pattern, std::size_t trailer = 0) {
    Bytes out;
    Bytes text(modality.begin(), modality.end());
    if (text.size() % 2) text.push_back(' ');
    putElement(out, 0x0008, 0x0060, text);
    putElement(out, 0x0028, 0x0010, us(rows));
    putElement(out, 0x0028, 0x0011, us(columns));
    putElement(out, 0x0028, 0x0100, us(bits));
    Bytes pixels;
    pixels.reserve(static_cast<std::size_t>(rows) * columns * 2);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int v = pattern(r, c);
            if (bits > 8)
                put16(pixels, static_cast<unsigned>(v) & 0xFFFF);
            else
                pixels.push_back(static_cast<unsigned char>(v));
        }
    put16(out, 0x7FE0);
    put16(out, 0x0010);
    put32(out, pixels.size());
    ImageFile file{path, PixelDataLocation{out.size(), pixels.size()}};
    out.insert(out.end(), pixels.begin(), pixels.end());
    if (trailer > 0) putElement(out, 0xFFFC, 0xFFFC, Bytes(trailer - 8, 0xFF));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), out.size());
    return file;
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int le16(const Bytes& b, std::size_t at) { return static_cast<int16_t>(b[at] | (b[at + 1] << 8)); }

// Source index of destination index i when n values are reduced or enlarged to m:
// trunc(i / (m / n)) with the quotient in single precision.
int nearest(int i, int m, int n) {
    const float q = static_cast<float>(m) / static_cast<float>(n);
    return static_cast<int>(static_cast<float>(i) / q);
}

struct GifProbe {
    bool skipped = false;
    std::string header;  // "<format> <version> <width> <height> <frames>"
    std::string palette;
    int low = -1, high = -1;
    std::map<std::pair<int, int>, int> grey;  // (x, y) -> grey
    int at(int x, int y) const {
        const auto found = grey.find({x, y});
        return found == grey.end() ? -1 : found->second;
    }
};

// Decodes the GIF with Pillow; `points` are (x, y) pixels whose grey value is wanted.
GifProbe probeGif(const std::string& gif, const std::vector<std::pair<int, int>>& points) {
    GifProbe probe;
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) {
        probe.skipped = true;
        return probe;
    }
    std::string command = python + " " + KELDRIN_TEST_DATA + "/preview/gif_probe.py '" + gif + "'";
    for (const auto& p : points)
        command += " " + std::to_string(p.first) + "," + std::to_string(p.second);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return probe;
    }
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        probe.skipped = true;
        return probe;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "Pillow could not decode " << gif << "\n"
        << output;
    std::istringstream lines(output);
    std::string line;
    std::getline(lines, probe.header);
    std::getline(lines, line);
    probe.palette = line;
    std::getline(lines, line);
    std::sscanf(line.c_str(), "extrema %d %d", &probe.low, &probe.high);
    while (std::getline(lines, line)) {
        int x, y, g;
        if (std::sscanf(line.c_str(), "%d,%d %d", &x, &y, &g) == 3) probe.grey[{x, y}] = g;
    }
    return probe;
}

// The bytes of our own GIF87a layout: header, screen descriptor with a 256-entry
// global table of greys, then one 128 x 128 image, not interlaced, LZW code size 8.
void expectGifLayout(const Bytes& gif) {
    ASSERT_GT(gif.size(), 13u + 768u + 11u);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF87a");
    EXPECT_EQ(le16(gif, 6), 128);
    EXPECT_EQ(le16(gif, 8), 128);
    EXPECT_EQ(gif[10] & 0x80, 0x80) << "global colour table flag";
    EXPECT_EQ(gif[10] & 0x07, 7) << "global colour table of 256 entries";
    for (int i = 0; i < 256; ++i) {
        const std::size_t at = 13 + 3 * i;
        ASSERT_TRUE(gif[at] == i && gif[at + 1] == i && gif[at + 2] == i) << "colour " << i;
    }
    const std::size_t image = 13 + 768;
    EXPECT_EQ(gif[image], 0x2C) << "image descriptor right after the colour table";
    EXPECT_EQ(le16(gif, image + 1), 0);
    EXPECT_EQ(le16(gif, image + 3), 0);
    EXPECT_EQ(le16(gif, image + 5), 128);
    EXPECT_EQ(le16(gif, image + 7), 128);
    EXPECT_EQ(gif[image + 9] & 0xC0, 0) << "no local colour table, not interlaced";
    EXPECT_EQ(gif[image + 10], 8) << "LZW minimum code size";
    EXPECT_EQ(gif.back(), 0x3B) << "trailer";
}

class PreviewFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';
        dir_ = fs::temp_directory_path() /
               ("keldrin_preview_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        useSettings({});
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    void useSettings(std::vector<std::string> lines) {
        settings_ = std::make_unique<SettingsList>();
        settings_->setLines(std::move(lines));
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static PreviewSource sourceFor(const ImageFile& file, const std::string& modality, long rows,
                                   long columns, long bits, bool withLocation) {
        PreviewSource source;
        source.filePath = file.path;
        source.modality = modality;
        source.rows = rows;
        source.columns = columns;
        source.bitsAllocated = bits;
        if (withLocation) source.pixelData = file.pixelData;
        return source;
    }
    // The same source, read from bytes in memory.
    template <typename Buffer>
    static PreviewSource heldSourceFor(const ImageFile& file, const std::string& modality,
                                       long rows, long columns, long bits, bool withLocation,
                                       const Buffer& bytes) {
        PreviewSource source = sourceFor(file, modality, rows, columns, bits, withLocation);
        source.fileBytes = bytes.data();
        source.fileSize = bytes.size();
        return source;
    }
    PreviewOutcome run(const ImageFile& file, const std::string& modality, long rows, long columns,
                       long bits, bool withLocation = false) {
        return writePreviewFiles(*settings_, &log_,
                                 sourceFor(file, modality, rows, columns, bits, withLocation));
    }

    // Decodes the GIF (expected beside `dicom`) independently and checks its frame;
    // returns the probe with the grey values of `points`.
    GifProbe checkGif(const std::string& dicom, const std::vector<std::pair<int, int>>& points) {
        const std::string gif = dicom.substr(0, dicom.size() - 4) + ".gif";
        EXPECT_TRUE(fs::exists(gif));
        expectGifLayout(readAll(gif));
        GifProbe probe = probeGif(gif, points);
        if (!probe.skipped) {
            EXPECT_EQ(probe.header, "GIF GIF87a 128 128 1");
            EXPECT_EQ(probe.palette, "palette grey");
        }
        return probe;
    }

    fs::path dir_;
    MemoryLogView view_;
    SynchLog log_{view_};
    std::unique_ptr<SettingsList> settings_;
};

#define SKIP_WITHOUT_PILLOW(probe) \
    KELDRIN_REQUIRE_PEER(!(probe).skipped, "Debian python3 with Pillow")

// ---- The pixel matrix and the reducer ------------------------------------------------

TEST(PreviewMatrix, SizesAndRowsAndRefusals) {
    RIMatrix m;
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.width(), -1);
    EXPECT_EQ(m.height(), -1);
    ASSERT_TRUE(m.SetSize(3, 2));
    EXPECT_EQ(m.width(), 3);
    EXPECT_EQ(m.height(), 2);
    EXPECT_EQ(m.count(), 6u);
    EXPECT_EQ(m.row(1), m.values() + 3);
    for (auto bad : {std::pair<int, int>{-1, 2}, {2, -1}, {32768, 1}, {1, 32768}}) {
        EXPECT_FALSE(m.SetSize(bad.first, bad.second));
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.count(), 0u);
    }
    EXPECT_TRUE(m.SetSize(0, 0));
    EXPECT_EQ(m.count(), 0u);
}

TEST(PreviewReducer, NearestNeighbourWithSinglePrecisionQuotients) {
    struct Case {
        int h, w, H, W;
        std::vector<int> rows, columns;  // expected source row of each destination row, etc.
    };
    const std::vector<Case> cases = {
        {4, 4, 4, 4, {0, 1, 2, 3}, {0, 1, 2, 3}},  // same size: a copy
        {4, 2, 2, 4, {0, 2}, {0, 0, 1, 1}},        // halve rows, double columns
        {3, 5, 2, 2, {0, 1}, {0, 2}},              // 3/2 = 1.5 -> rows 0, 1
        // 2/14 rounds up in single precision, so 1 / (2/14) falls just below 7: row 6.
        {14, 14, 2, 2, {0, 6}, {0, 6}},
    };
    for (const Case& c : cases) {
        RIMatrix source;
        ASSERT_TRUE(source.SetSize(c.w, c.h));
        for (int r = 0; r < c.h; ++r)
            for (int k = 0; k < c.w; ++k)
                source.row(r)[k] = static_cast<int16_t>(-1000 + r * 100 + k);
        IRCThumbNail reducer(source);
        ASSERT_TRUE(reducer.MakeThumbNail(c.H, c.W));
        const RIMatrix& d = reducer.destination();
        ASSERT_EQ(d.height(), c.H);
        ASSERT_EQ(d.width(), c.W);
        for (int i = 0; i < c.H; ++i)
            for (int j = 0; j < c.W; ++j)
                EXPECT_EQ(d.row(i)[j], -1000 + c.rows[i] * 100 + c.columns[j])
                    << c.h << "x" << c.w << " -> " << c.H << "x" << c.W << " at " << i << "," << j;
    }
}

TEST(PreviewReducer, EmptySourceOrBadSizeIsRefused) {
    RIMatrix empty;
    IRCThumbNail fromEmpty(empty);
    EXPECT_FALSE(fromEmpty.MakeThumbNail(2, 2));
    EXPECT_TRUE(fromEmpty.MakeThumbNail(0, 0));  // nothing to fill, nothing to read
    RIMatrix one;
    ASSERT_TRUE(one.SetSize(1, 1));
    one.row(0)[0] = 7;
    IRCThumbNail reducer(one);
    EXPECT_FALSE(reducer.MakeThumbNail(-1, 4));
    EXPECT_TRUE(reducer.destination().empty());
    ASSERT_TRUE(reducer.MakeThumbNail(3, 2));  // enlarging repeats the one value
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_EQ(reducer.destination().row(i)[j], 7);
}

// ---- writePreviewFiles -----------------------------------------------------------------

TEST_F(PreviewFiles, CtOf512GetsNoShortFileAndTheCtWindow) {
    // Four bands of columns: at the lower bound, inside the window twice, at the upper bound.
    const int band[4] = {844, 1000, 1094, 1344};
    const ImageFile file = writeImage(path("1.2.3.dcm"), "CT", 512, 512, 16,
                                      [&](int, int c) { return band[c / 128]; });
    const PreviewOutcome outcome = run(file, "CT", 512, 512, 16);
    EXPECT_TRUE(outcome.gifWritten) << outcome.failure;
    EXPECT_FALSE(outcome.shortWritten);
    EXPECT_FALSE(fs::exists(path("1.2.3.short")));
    GifProbe probe = checkGif(file.path, {{16, 5}, {48, 60}, {80, 100}, {112, 127}});
    SKIP_WITHOUT_PILLOW(probe);
    EXPECT_EQ(probe.at(16, 5), 0);
    EXPECT_EQ(probe.at(48, 60), 156 * 256 / 500);  // 79
    EXPECT_EQ(probe.at(80, 100), 128);
    EXPECT_EQ(probe.at(112, 127), 255);

    const std::deque<std::string> expected = {" ", "  Finished Writing This File!!!!",
                                              "This image is now available for viewing.", " "};
    EXPECT_EQ(view_.lines(), expected);
}

TEST_F(PreviewFiles, CtBelowTheWindowIsAllBlack) {
    const ImageFile file = writeImage(path("dark.dcm"), "CT", 256, 256, 16,
                                      [](int r, int c) { return (r * c) % 844; });
    ASSERT_TRUE(run(file, "CT", 256, 256, 16).gifWritten);
    GifProbe probe = checkGif(file.path, {});
    SKIP_WITHOUT_PILLOW(probe);
    EXPECT_EQ(probe.high, 0);
}

TEST_F(PreviewFiles, LargeCrGetsShortFileAndCentredInvertedThumbnail) {
    // Columns 2048, rows 2500. Top quarter 500 (mid grey), the rest 0 (light), one bright
    // pixel of 1000 in a row the thumbnail never samples sets the window.
    const int rows = 2500, columns = 2048;
    const Pattern pattern = [](int r, int c) {
        if (r == 2499 && c == 2047) return 1000;
        return r < 625 ? 500 : 0;
    };
    const ImageFile file = writeImage(path("cr.dcm"), "CR", rows, columns, 16, pattern);
    const PreviewOutcome outcome = run(file, "CR", rows, columns, 16);
    ASSERT_TRUE(outcome.shortWritten && outcome.gifWritten) << outcome.failure;

    const Bytes reduced = readAll(path("cr.short"));
    ASSERT_EQ(reduced.size(), 4u + 419u * 512u * 2u);
    EXPECT_EQ(le16(reduced, 0), 419);  // width
    EXPECT_EQ(le16(reduced, 2), 512);  // height
    for (int i : {0, 127, 128, 300, 511})
        for (int j : {0, 1, 200, 418}) {
            const int value = le16(reduced, 4 + (static_cast<std::size_t>(i) * 419 + j) * 2);
            EXPECT_EQ(value, pattern(nearest(i, 512, rows), nearest(j, 419, columns)))
                << i << "," << j;
        }

    // Thumbnail 104 x 128 with 12 black columns either side.
    GifProbe probe =
        checkGif(file.path, {{11, 64}, {12, 64}, {115, 64}, {116, 64}, {60, 10}, {60, 120}});
    SKIP_WITHOUT_PILLOW(probe);
    EXPECT_EQ(probe.at(11, 64), 0);
    EXPECT_EQ(probe.at(12, 64), 255);
    EXPECT_EQ(probe.at(115, 64), 255);
    EXPECT_EQ(probe.at(116, 64), 0);
    EXPECT_EQ(probe.at(60, 10), 255 - 500 * 256 / 1001);  // 128
    EXPECT_EQ(probe.at(60, 120), 255);
}

TEST_F(PreviewFiles, EightBitValuesSpanTheGreys) {
    // Left half 0, middle 128, right 255: the largest value 255 maps to white.
    const ImageFile file = writeImage(path("sc.dcm"), "OT", 256, 256, 8, [](int, int c) {
        return c < 96 ? 0 : (c < 160 ? 128 : 255);
    });
    ASSERT_TRUE(run(file, "OT", 256, 256, 8).gifWritten);
    EXPECT_FALSE(fs::exists(path("sc.short")));
    GifProbe probe = checkGif(file.path, {{10, 10}, {64, 64}, {120, 127}});
    SKIP_WITHOUT_PILLOW(probe);
    EXPECT_EQ(probe.at(10, 10), 0);
    EXPECT_EQ(probe.at(64, 64), 128);
    EXPECT_EQ(probe.at(120, 127), 255);
}

TEST_F(PreviewFiles, ThumbnailIsCentredVerticallyForWideImages) {
    // 100 rows x 200 columns: thumbnail 128 x 64 at row offset 32. MR keeps value 7 of 7 white.
    const ImageFile file =
        writeImage(path("wide.dcm"), "MR", 100, 200, 16, [](int, int) { return 7; });
    ASSERT_TRUE(run(file, "MR", 100, 200, 16).gifWritten);
    GifProbe probe =
        checkGif(file.path, {{64, 31}, {64, 32}, {64, 95}, {64, 96}, {0, 50}, {127, 50}});
    SKIP_WITHOUT_PILLOW(probe);
    EXPECT_EQ(probe.at(64, 31), 0);
    EXPECT_EQ(probe.at(64, 32), 255);
    EXPECT_EQ(probe.at(64, 95), 255);
    EXPECT_EQ(probe.at(64, 96), 0);
    EXPECT_EQ(probe.at(0, 50), 255);
    EXPECT_EQ(probe.at(127, 50), 255);
}

TEST_F(PreviewFiles, ShortFileSizeFollowsTheLargerSide) {
    struct Case {
        int rows, columns;
        int width, height;  // of the ".short"; 0 x 0: none written
    };
    const std::vector<Case> cases = {
        {512, 512, 0, 0},      // neither side above 512
        {512, 513, 512, 511},  // 512 / 513 x 512 = 511.0019...
        {513, 100, 99, 512},   // 512 / 513 x 100 = 99.80...
        {600, 1200, 512, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows x " + std::to_string(c.columns) + " columns");
        const std::string name = "s" + std::to_string(c.rows) + "x" + std::to_string(c.columns);
        const ImageFile file = writeImage(path(name + ".dcm"), "MR", c.rows, c.columns, 16,
                                          [](int r, int k) { return r + k; });
        const PreviewOutcome outcome = run(file, "MR", c.rows, c.columns, 16);
        ASSERT_TRUE(outcome.gifWritten) << outcome.failure;
        EXPECT_EQ(outcome.shortWritten, c.width > 0);
        if (c.width == 0) {
            EXPECT_FALSE(fs::exists(path(name + ".short")));
            continue;
        }
        const Bytes reduced = readAll(path(name + ".short"));
        ASSERT_EQ(reduced.size(), 4u + static_cast<std::size_t>(c.width) * c.height * 2);
        EXPECT_EQ(le16(reduced, 0), c.width);
        EXPECT_EQ(le16(reduced, 2), c.height);
        const int i = c.height - 1, j = c.width - 1;  // the last value, from near the far corner
        EXPECT_EQ(le16(reduced, reduced.size() - 2),
                  nearest(i, c.height, c.rows) + nearest(j, c.width, c.columns));
    }
}

TEST_F(PreviewFiles, ShortFileSettingsAreReadForEveryFile) {
    const Pattern pattern = [](int r, int c) { return r * 100 + c; };
    const ImageFile file = writeImage(path("mr.dcm"), "MR", 256, 256, 16, pattern);

    useSettings({"MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile=100"});
    ASSERT_TRUE(run(file, "MR", 256, 256, 16).shortWritten);
    Bytes reduced = readAll(path("mr.short"));
    ASSERT_EQ(reduced.size(), 4u + 512u * 512u * 2u);  // S defaults to 512: enlarged
    EXPECT_EQ(le16(reduced, 0), 512);
    EXPECT_EQ(le16(reduced, 2), 512);
    EXPECT_EQ(le16(reduced, 4 + (3 * 512 + 5) * 2), pattern(1, 2));  // values unwindowed

    useSettings({"minimumwidthorheightoforiginalfilebeforecreatingashortfile=100",
                 "WidthOrHeightOfShortFile=64"});
    ASSERT_TRUE(run(file, "MR", 256, 256, 16).shortWritten);
    reduced = readAll(path("mr.short"));
    ASSERT_EQ(reduced.size(), 4u + 64u * 64u * 2u);  // overwritten at the new size
    EXPECT_EQ(le16(reduced, 4 + (63 * 64 + 1) * 2), pattern(252, 4));

    fs::remove(path("mr.short"));
    useSettings({"MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile=256"});
    ASSERT_TRUE(run(file, "MR", 256, 256, 16).gifWritten);
    EXPECT_FALSE(fs::exists(path("mr.short")));
    checkGif(file.path, {});
}

// Which previews PreviewsInBackground hands to its worker: those of many values (large
// images, or a large ".short"); a CT or MR series' own stay in line.
TEST(PreviewValues, CountTheImageAndItsShortFile) {
    struct Case {
        const char* what;
        int rows, columns, samples;
        std::vector<std::string> settings;
        std::uint64_t values;
        bool background;
    };
    const std::string minimum100 = "MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile=100";
    const Case cases[] = {
        {"512 x 512 CT, no .short", 512, 512, 1, {}, 512u * 512u, false},
        {"64 x 64 MR", 64, 64, 1, {}, 64u * 64u, false},
        {"2048 x 2500 CR, .short 419 x 512", 2500, 2048, 1, {}, 2500u * 2048u + 512u * 419u, true},
        {"1024 x 1024, .short 512 x 512", 1024, 1024, 1, {}, 1024u * 1024u + 512u * 512u, true},
        {"256 x 256 MR enlarged to a 2048 .short",
         256,
         256,
         1,
         {minimum100, "WidthOrHeightOfShortFile=2048"},
         256u * 256u + 2048u * 2048u,
         true},
        {"600 x 600 colour, .short 512 x 512",
         600,
         600,
         3,
         {},
         600u * 600u * 3u + 512u * 512u,
         true},
        {"an out-of-range .short side is not counted",
         1024,
         1024,
         1,
         {"WidthOrHeightOfShortFile=40000"},
         1024u * 1024u,
         true},
        {"no rows", 0, 512, 1, {}, 0, false},
        {"too many columns", 512, 40000, 1, {}, 0, false},
    };
    for (const Case& c : cases) {
        SettingsList settings;
        settings.setLines(c.settings);
        PreviewSource source;
        source.rows = c.rows;
        source.columns = c.columns;
        source.samplesPerPixel = c.samples;
        const std::uint64_t values = previewValues(settings, source);
        EXPECT_EQ(values, c.values) << c.what;
        EXPECT_EQ(values >= kBackgroundPreviewValues, c.background) << c.what;
    }
}

TEST_F(PreviewFiles, PixelDataElementIsUsedWhenItsPlaceIsKnown) {
    // Trailing padding after Pixel Data: the last bytes of the file are not the pixels.
    // Rows 0-63 hold 0 and the rest 100; the padding bytes would read as -1.
    const Pattern pattern = [](int r, int) { return r < 64 ? 0 : 100; };
    const ImageFile file = writeImage(path("padded.dcm"), "MR", 128, 128, 16, pattern, 256);
    ASSERT_TRUE(run(file, "MR", 128, 128, 16, /*withLocation=*/true).gifWritten);
    GifProbe probe = checkGif(file.path, {{5, 0}, {5, 63}, {5, 64}, {5, 127}});
    if (!probe.skipped) {
        EXPECT_EQ(probe.at(5, 0), 0);
        EXPECT_EQ(probe.at(5, 63), 0);
        EXPECT_EQ(probe.at(5, 64), 255);
        EXPECT_EQ(probe.at(5, 127), 255);
    }
    // Without the place, the picture is shifted by the 256 padding bytes (one row), and
    // the padding element's length, 248, read as a pixel, becomes the largest value.
    ASSERT_TRUE(run(file, "MR", 128, 128, 16).gifWritten);
    probe = checkGif(file.path, {{5, 62}, {5, 63}, {5, 127}});
    SKIP_WITHOUT_PILLOW(probe);
    EXPECT_EQ(probe.at(5, 62), 0);
    EXPECT_EQ(probe.at(5, 63), 100 * 256 / 249);
    EXPECT_EQ(probe.at(5, 127), 0);  // padding value -1 lies below the window
}

TEST_F(PreviewFiles, ObjectWithoutGeometryIsReadAsDefault256By256) {
    // Defaults 256 x 256 x 16: the last 131072 bytes of the file.
    const std::string plan = path("plan.dcm");
    {
        Bytes bytes(100, 0x11);
        bytes.resize(100 + 131072, 0);
        std::ofstream(plan, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    PreviewSource source;  // rows, columns and bits allocated keep their defaults
    source.filePath = plan;
    source.modality = "RTPLAN";
    const PreviewOutcome outcome = writePreviewFiles(*settings_, &log_, source);
    EXPECT_TRUE(outcome.gifWritten) << outcome.failure;
    EXPECT_FALSE(outcome.shortWritten);
    GifProbe probe = checkGif(plan, {});
    SKIP_WITHOUT_PILLOW(probe);
    EXPECT_EQ(probe.high, 0);
}

TEST_F(PreviewFiles, UnreadableFilesGetNoPreviewsAndOneLogLine) {
    struct Case {
        const char* what;
        std::size_t fileBytes;  // 0: no file at all
        long rows, columns, bits;
        std::optional<PixelDataLocation> at;
    };
    const std::vector<Case> cases = {
        {"missing file", 0, 256, 256, 16, std::nullopt},
        {"shorter than 256x256x16", 131071, 256, 256, 16, std::nullopt},
        {"shorter than 8-bit pixels", 99, 10, 10, 8, std::nullopt},
        {"pixel data beyond the end", 1000, 10, 10, 16, PixelDataLocation{900, 200}},
        {"pixel data too short", 1000, 10, 10, 16, PixelDataLocation{0, 199}},
        {"no rows", 1000, 0, 10, 16, std::nullopt},
        {"negative columns", 1000, 10, -4, 16, std::nullopt},
        {"rows beyond 16 bits", 1000, 40000, 1, 16, std::nullopt},
        {"huge image in a small file", 1000, 32767, 32767, 16, std::nullopt},
        {"huge image, place known", 1000, 32767, 32767, 16, PixelDataLocation{10, 990}},
        {"32 bits allocated", 1000, 10, 10, 32, std::nullopt},
        {"packed 1-bit pixels", 1000, 10, 10, 1, std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dicom = path("bad" + std::to_string(index++) + ".dcm");
        if (c.fileBytes > 0) {
            std::ofstream out(dicom, std::ios::binary);
            out << std::string(c.fileBytes, '\0');
        }
        view_.clear();
        PreviewSource source;
        source.filePath = dicom;
        source.modality = "MR";
        source.rows = c.rows;
        source.columns = c.columns;
        source.bitsAllocated = c.bits;
        source.pixelData = c.at;
        useSettings({"MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile=1"});
        const PreviewOutcome outcome = writePreviewFiles(*settings_, &log_, source);
        EXPECT_FALSE(outcome.gifWritten);
        EXPECT_FALSE(outcome.shortWritten);
        EXPECT_FALSE(outcome.failure.empty());
        const std::string stem = dicom.substr(0, dicom.size() - 4);
        EXPECT_FALSE(fs::exists(stem + ".gif"));
        EXPECT_FALSE(fs::exists(stem + ".short"));
        ASSERT_EQ(view_.lines().size(), 1u);
        EXPECT_EQ(view_.lines()[0].rfind(
                      "(IRCThumbNail::writePreviewFiles) No preview files for " + dicom, 0),
                  0u)
            << view_.lines()[0];
    }
}

TEST_F(PreviewFiles, UncreatableShortFileStopsThePreviews) {
    // A directory in the place of the ".short" file makes its creation fail (even for root).
    const ImageFile file =
        writeImage(path("ro.dcm"), "MR", 600, 600, 16, [](int, int) { return 1; });
    fs::create_directory(path("ro.short"));
    const PreviewOutcome outcome = run(file, "MR", 600, 600, 16);
    EXPECT_FALSE(fs::exists(path("ro.gif")));
    EXPECT_FALSE(outcome.shortWritten);
    EXPECT_FALSE(outcome.gifWritten);
    EXPECT_NE(outcome.failure.find(".short"), std::string::npos) << outcome.failure;
}

TEST_F(PreviewFiles, CompanionNamesReplaceTheDcmEnding) {
    const ImageFile plain =
        writeImage(path("1.2.840.5"), "MR", 8, 8, 16, [](int, int) { return 1; });
    ASSERT_TRUE(run(plain, "MR", 8, 8, 16).gifWritten);
    EXPECT_TRUE(fs::exists(path("1.2.840.5.gif")));  // no ".dcm" to replace: nothing cut off
    const ImageFile dcm = writeImage(path("4.5.dcm"), "MR", 8, 8, 16, [](int, int) { return 1; });
    ASSERT_TRUE(run(dcm, "MR", 8, 8, 16).gifWritten);
    EXPECT_TRUE(fs::exists(path("4.5.gif")));
    checkGif(dcm.path, {});
}

}  // namespace

// ---- Pixels read as the object declares them -------------------------------------------

TEST_F(PreviewFiles, PixelsAreReadAsDeclared) {
    // 256 x 256; the left half has one value (or colour), the right half another.
    struct Case {
        const char* name;
        long bits;
        long representation;
        long samples;
        long planar;
        std::vector<int> left;  // one value per sample
        std::vector<int> right;
        int leftGrey;
        int rightGrey;
    } cases[] = {
        // Unsigned 16-bit: 60000 is the brightest value, 30000 about half of it.
        {"unsigned 16", 16, 0, 1, 0, {60000}, {30000}, 255, 30000 * 256 / 60001},
        // Signed 8-bit: -100 lies below the window's lower bound 0.
        {"signed 8", 8, 1, 1, 0, {-100}, {100}, 0, 255},
        // Red and blue as luminance (76 and 29), colour by pixel and colour by plane; the
        // window runs from 0 to the brightest luminance.
        {"RGB by pixel", 8, 0, 3, 0, {255, 0, 0}, {0, 0, 255}, 255, 29 * 256 / 77},
        {"RGB by plane", 8, 0, 3, 1, {255, 0, 0}, {0, 0, 255}, 255, 29 * 256 / 77},
        {"RGB 16-bit", 16, 0, 3, 0, {0, 65535, 0}, {0, 0, 65535}, 255, 7471 * 256 / 38470},
    };
    const int rows = 256, columns = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pixels;
        auto put = [&](int v) {
            if (c.bits > 8)
                put16(pixels, static_cast<unsigned>(v) & 0xFFFF);
            else
                pixels.push_back(static_cast<unsigned char>(v));
        };
        const auto valueAt = [&](int column, int sampleIndex) {
            return column < columns / 2 ? c.left[sampleIndex] : c.right[sampleIndex];
        };
        if (c.samples == 3 && c.planar == 1) {
            for (int s = 0; s < 3; ++s)
                for (int r = 0; r < rows; ++r)
                    for (int col = 0; col < columns; ++col) put(valueAt(col, s));
        } else {
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < columns; ++col)
                    for (int s = 0; s < c.samples; ++s) put(valueAt(col, s));
        }
        Bytes out;
        putElement(out, 0x0008, 0x0060, {'O', 'T'});
        put16(out, 0x7FE0);
        put16(out, 0x0010);
        put32(out, pixels.size());
        const PixelDataLocation at{out.size(), pixels.size()};
        out.insert(out.end(), pixels.begin(), pixels.end());
        const std::string file =
            path(std::string("declared_") + std::to_string(&c - cases) + ".dcm");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), out.size());

        PreviewSource source;
        source.filePath = file;
        source.modality = "OT";
        source.rows = rows;
        source.columns = columns;
        source.bitsAllocated = c.bits;
        source.pixelRepresentation = c.representation;
        source.samplesPerPixel = c.samples;
        source.planarConfiguration = c.planar;
        source.pixelData = at;
        ASSERT_TRUE(writePreviewFiles(*settings_, &log_, source).gifWritten);
        GifProbe probe = checkGif(file, {{10, 64}, {120, 64}});  // (column, row)
        SKIP_WITHOUT_PILLOW(probe);
        EXPECT_EQ(probe.at(10, 64), c.leftGrey);
        EXPECT_EQ(probe.at(120, 64), c.rightGrey);
    }
}

// The 128 x 128 grey indices of a GIF written by the previews (decoded with giflib).
Bytes gifIndices(const std::string& gif) {
    int error = 0;
    GifFileType* decoded = DGifOpenFileName(gif.c_str(), &error);
    if (decoded == nullptr) {
        ADD_FAILURE() << "giflib cannot open " << gif << ": " << GifErrorString(error);
        return {};
    }
    Bytes indices;
    if (DGifSlurp(decoded) == GIF_OK && decoded->ImageCount == 1)
        indices.assign(decoded->SavedImages[0].RasterBits,
                       decoded->SavedImages[0].RasterBits + 128 * 128);
    else
        ADD_FAILURE() << "giflib cannot decode " << gif;
    DGifCloseFile(decoded, &error);
    return indices;
}

// Every pixel of the thumbnail of a 128 x 128 MR image (no reduction), decoded with giflib:
// the window from 0 to the largest value maps value v to trunc(v x 256 / (largest + 1)), and
// the largest itself to 255. The widths are those where a quotient computed any other way
// than exactly would first be off: small ones, one whose reciprocal rounds down (41 x 256 / 82
// must give 128: a multiplication by 1 / 82 in single precision gives 127), powers of two
// and their neighbours, and the widest window there is (unsigned 16-bit values up to 65535).
TEST_F(PreviewFiles, WindowGreysAreTheExactQuotientForEveryWidth) {
    const int side = 128;
    for (const int largest : {1, 2, 6, 81, 254, 255, 256, 999, 4095, 16383, 32767, 65534, 65535}) {
        SCOPED_TRACE("largest " + std::to_string(largest));
        const auto value = [&](int r, int c) {
            const long k = static_cast<long>(r) * side + c;  // 0 .. 16383, spread over 0 .. largest
            return static_cast<int>(k * largest / (side * side - 1));
        };
        const ImageFile file =
            writeImage(path("w" + std::to_string(largest) + ".dcm"), "MR", side, side, 16, value);
        PreviewSource source = sourceFor(file, "MR", side, side, 16, true);
        source.pixelRepresentation = 0;
        ASSERT_TRUE(writePreviewFiles(*settings_, &log_, source).gifWritten);

        const Bytes grey = gifIndices(file.path.substr(0, file.path.size() - 4) + ".gif");
        ASSERT_EQ(grey.size(), static_cast<std::size_t>(side) * side);
        int wrong = 0;
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                const int v = value(r, c);
                const int expected = v >= largest ? 255 : v * 256 / (largest + 1);
                const int got = grey[r * side + c];
                if (got != expected && ++wrong <= 3)
                    ADD_FAILURE() << "value " << v << " gave grey " << got << ", not " << expected;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Every pixel of the thumbnail of images smaller than it, decoded with giflib: each grey is
// the window's grey of the nearest source value, the thumbnail centred on black. Square,
// wide and tall images, one row, a CR (inverted) and a CT (fixed window) among them.
TEST_F(PreviewFiles, EnlargedThumbnailsRepeatTheNearestValuesGrey) {
    struct Case {
        const char* modality;
        int rows, columns;
    } cases[] = {{"MR", 64, 64}, {"MR", 30, 50},   {"MR", 50, 30},  {"MR", 1, 100},
                 {"CR", 40, 20}, {"CT", 100, 127}, {"MR", 127, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modality) + " " + std::to_string(c.rows) + " x " +
                     std::to_string(c.columns));
        const auto value = [&](int r, int col) { return (r * 37 + col * 11) % 1500; };
        const std::string name = path("e" + std::to_string(&c - cases) + ".dcm");
        const ImageFile file = writeImage(name, c.modality, c.rows, c.columns, 16, value);
        ASSERT_TRUE(run(file, c.modality, c.rows, c.columns, 16).gifWritten);

        int largest = 0;
        for (int r = 0; r < c.rows; ++r)
            for (int col = 0; col < c.columns; ++col) largest = std::max(largest, value(r, col));
        const bool ct = std::string(c.modality) == "CT";
        const int lower = ct ? 1094 - 500 / 2 : 0;  // the CT window: level 1094, width 500
        const int upper = ct ? 1094 + 500 / 2 : largest;
        const int width = ct ? 500 : largest + 1;
        const auto grey = [&](int v) {
            const int g = v <= lower ? 0 : v >= upper ? 255 : (v - lower) * 256 / width;
            return std::string(c.modality) == "CR" ? 255 - g : g;
        };
        const int height = c.rows >= c.columns ? 128 : 128 * c.rows / c.columns;
        const int across = c.rows >= c.columns ? 128 * c.columns / c.rows : 128;
        const int top = (128 - height) / 2, left = (128 - across) / 2;

        const Bytes indices = gifIndices(file.path.substr(0, file.path.size() - 4) + ".gif");
        ASSERT_EQ(indices.size(), 128u * 128u);
        int wrong = 0;
        for (int i = 0; i < 128; ++i)
            for (int j = 0; j < 128; ++j) {
                const bool inside = i >= top && i < top + height && j >= left && j < left + across;
                const int expected = inside ? grey(value(nearest(i - top, height, c.rows),
                                                         nearest(j - left, across, c.columns)))
                                            : 0;
                if (indices[i * 128 + j] != expected && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << i << ", " << j << ": grey "
                                  << int(indices[i * 128 + j]) << ", not " << expected;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// What giflib's own encoder writes for those indices, with the same layout.
Bytes giflibFile(const Bytes& indices) {
    Bytes out;
    auto collect = [](GifFileType* gif, const GifByteType* bytes, int length) {
        auto* to = static_cast<Bytes*>(gif->UserData);
        to->insert(to->end(), bytes, bytes + length);
        return length;
    };
    int error = 0;
    GifFileType* gif = EGifOpen(&out, collect, &error);
    ColorMapObject* greys = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i) {
        const auto g = static_cast<GifByteType>(i);
        greys->Colors[i] = GifColorType{g, g, g};
    }
    EGifSetGifVersion(gif, false);
    EXPECT_EQ(EGifPutScreenDesc(gif, 128, 128, 8, 0, greys), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, 128, 128, false, nullptr), GIF_OK);
    Bytes line(128);
    for (int r = 0; r < 128; ++r) {
        std::copy_n(indices.begin() + r * 128, 128, line.begin());
        EXPECT_EQ(EGifPutLine(gif, line.data(), 128), GIF_OK);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(greys);
    return out;
}

// The thumbnails' image data are compressed by our own LZW encoder: every file must be
// byte for byte what giflib's encoder writes for the same pixels. The cases run the table
// through its restarts (noise), to long strings and 12-bit codes (flat and smooth images),
// through black borders, to a string with more children than its list keeps, and through
// runs of one index (found whole, not pixel by pixel) of every length up to the longest
// the table knows and beyond, between noise that makes the table start again.
TEST_F(PreviewFiles, GifBytesAreThoseOfGiflibsEncoder) {
    std::uint32_t seed = 12345;
    const auto noise = [&seed](int, int) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) & 0x7FFF);
    };
    struct Case {
        const char* name;
        const char* modality;
        int rows, columns, bits;
        Pattern pattern;
    };
    const std::vector<Case> cases = {
        {"CT of noise", "CT", 512, 512, 16, [&](int r, int c) { return 700 + noise(r, c) % 800; }},
        {"8-bit noise, every index", "OT", 128, 128, 8,
         [&](int r, int c) { return noise(r, c) & 0xFF; }},
        {"flat", "MR", 64, 64, 16, [](int, int) { return 7; }},
        {"smooth MR, enlarged", "MR", 64, 64, 16, [](int r, int c) { return r * 64 + c; }},
        {"wide CR, black above and below", "CR", 60, 200, 16,
         [](int r, int c) { return (r * 7 + c * 3) % 1024; }},
        {"one pixel", "OT", 1, 1, 8, [](int, int) { return 200; }},
        // 7 8 9 then another index, again and again: the string 7 8 9 gets a child for
        // every index, far more than a code's list of children holds.
        {"one string followed by every index", "OT", 128, 128, 8,
         [](int r, int c) {
             const int k = r * 128 + c;
             return k % 4 < 3 ? 7 + k % 4 : k / 4 * 37 % 256;
         }},
        // Stretches of 1 to 150 equal pixels of three indices, every other one noise.
        {"runs between noise", "OT", 128, 128, 8,
         [&](int r, int c) {
             const int k = r * 128 + c;
             const int stretch = k / 151;
             return stretch % 2 == 0 && k % 151 < stretch % 150 + 1 ? stretch / 2 % 3 * 90
                                                                    : noise(r, c) & 0xFF;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageFile file = writeImage(path(std::to_string(&c - cases.data()) + ".dcm"),
                                          c.modality, c.rows, c.columns, c.bits, c.pattern);
        ASSERT_TRUE(run(file, c.modality, c.rows, c.columns, c.bits, true).gifWritten);
        const std::string gif = file.path.substr(0, file.path.size() - 4) + ".gif";
        const Bytes written = readAll(gif);
        const Bytes indices = gifIndices(gif);
        ASSERT_EQ(indices.size(), 128u * 128u);
        const Bytes expected = giflibFile(indices);
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the GIF differs from giflib's encoding";
    }
}

TEST_F(PreviewFiles, LayoutsThatCannotBePreviewedGetOneLine) {
    const ImageFile file = writeImage(path("two.dcm"), "OT", 16, 16, 8, [](int, int) { return 1; });
    PreviewSource source;
    source.filePath = file.path;
    source.rows = 16;
    source.columns = 16;
    source.bitsAllocated = 8;
    source.samplesPerPixel = 2;
    const PreviewOutcome outcome = writePreviewFiles(*settings_, &log_, source);
    EXPECT_FALSE(outcome.gifWritten);
    EXPECT_NE(outcome.failure.find("2 samples per pixel are not supported"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("two.gif")));
}

// ---- A file whose bytes the caller still holds -------------------------------------------

TEST_F(PreviewFiles, FileHeldInMemoryGivesTheSamePreviewsWithoutReadingTheFile) {
    useSettings({"MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile=300",
                 "WidthOrHeightOfShortFile=200"});
    struct Case {
        const char* name;
        const char* modality;
        int rows, columns, bits;
        bool withLocation;
        std::size_t trailer;
    } cases[] = {
        {"CT window, no short file", "CT", 256, 256, 16, true, 0},
        {"MR with a short file", "MR", 400, 320, 16, true, 24},
        {"8-bit, place not known", "OT", 300, 500, 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path(std::string("held_") + std::to_string(&c - cases) + ".dcm");
        const ImageFile file = writeImage(
            name, c.modality, c.rows, c.columns, c.bits,
            [](int r, int col) { return (r * 37 + col * 11) % 3000 - 500; }, c.trailer);
        ASSERT_TRUE(run(file, c.modality, c.rows, c.columns, c.bits, c.withLocation).gifWritten);
        const std::string stem = name.substr(0, name.size() - 4);
        const Bytes gif = readAll(stem + ".gif");
        const Bytes shortFile = readAll(stem + ".short");
        fs::remove(stem + ".gif");
        fs::remove(stem + ".short");

        // Only the bytes in memory are left to read from.
        const Bytes held = readAll(name);
        fs::remove(name);
        const PreviewOutcome outcome = writePreviewFiles(
            *settings_, &log_,
            heldSourceFor(file, c.modality, c.rows, c.columns, c.bits, c.withLocation, held));
        EXPECT_TRUE(outcome.gifWritten) << outcome.failure;
        EXPECT_EQ(readAll(stem + ".gif"), gif);
        EXPECT_EQ(fs::exists(stem + ".short"), !shortFile.empty());
        EXPECT_EQ(readAll(stem + ".short"), shortFile);
    }
}

TEST_F(PreviewFiles, WorkerTakesOverTheBytesItIsGivenAndHandsMemoryBack) {
    std::vector<std::string> stems;
    {
        PreviewWorker worker(*settings_, &log_, 2);
        ByteBuffer bytes;  // the receiver's buffer, refilled for every file
        for (int n = 0; n < 6; ++n) {
            const std::string name = path("queued_" + std::to_string(n) + ".dcm");
            const ImageFile file =
                writeImage(name, "MR", 64, 64, 16, [n](int r, int c) { return r * 64 + c + n; });
            const Bytes held = readAll(name);
            bytes.assign(held.begin(), held.end());
            fs::remove(name);  // the worker has nothing else to read from
            worker.submit(heldSourceFor(file, "MR", 64, 64, 16, true, bytes), -1, &bytes);
            EXPECT_TRUE(bytes.empty());  // taken; any memory handed back holds no bytes
            stems.push_back(name.substr(0, name.size() - 4));
        }
        // A file beyond what the queue may hold in memory stays with the caller and is read.
        const std::string big = path("big.dcm");
        const ImageFile file =
            writeImage(big, "MR", 64, 64, 16, [](int r, int c) { return r + c; });
        ByteBuffer large(PreviewWorker::kQueuedBytes + 1, 0);
        worker.submit(heldSourceFor(file, "MR", 64, 64, 16, true, large), -1, &large);
        EXPECT_EQ(large.size(), PreviewWorker::kQueuedBytes + 1);
        worker.drain();
        stems.push_back(big.substr(0, big.size() - 4));
    }
    for (const std::string& stem : stems) EXPECT_TRUE(fs::exists(stem + ".gif")) << stem;
    for (const std::string& line : view_.lines())
        EXPECT_EQ(line.find("cannot"), std::string::npos) << line;
}
