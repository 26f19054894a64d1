// The index of the filed objects: the time one filed object adds (one row written as the
// object is filed), and C-FIND at study level over an index of 100,000 instances
// (1,000 patients, 2 studies each, 2 series of 25 images), as stored query/retrieve runs
// it: the median of 50 queries of each kind.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "StudyIndex.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Goes through double, so parts of a millisecond are kept.
double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy and needs at least one value. With an even count it takes the upper of the
// two middle values: for 50 times, the 26th smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Pads with zeros on the left: number(7, 4) gives "0007". Text already wide enough is returned
// whole, and the comparison keeps the unsigned subtraction from wrapping.
std::string number(int n, int width) {
    std::string text = std::to_string(n);
    return std::string(width > static_cast<int>(text.size()) ? width - text.size() : 0, '0') + text;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("keldrin-index-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    StudyIndex index;
    std::string error;
    if (!index.open((dir / "index.sqlite").string(), &error)) {
        std::fprintf(stderr, "cannot open the index: %s\n", error.c_str());
        return 1;
    }

    // 1000 x 2 x 2 x 25 makes 100,000 rows in 2,000 studies. The queries below and the caption
    // with 2,000 in it depend on these numbers.
    constexpr int kPatients = 1000, kStudies = 2, kSeries = 2, kImages = 25;
    std::vector<double> adds;
    adds.reserve(kPatients * kStudies * kSeries * kImages);
    const auto started = Clock::now();
    for (int p = 0; p < kPatients; ++p) {
        for (int s = 0; s < kStudies; ++s) {
            // Each level appends its own number to the UID above it, so every instance UID is
            // unique: patient 500, study 1, series 0, image 24 gives 1.2.3.500.1.0.24.
            const std::string study = "1.2.3." + std::to_string(p) + "." + std::to_string(s);
            for (int e = 0; e < kSeries; ++e) {
                const std::string series = study + "." + std::to_string(e);
                for (int i = 0; i < kImages; ++i) {
                    IndexRow row;
                    row.patientID = "P" + number(p, 4);
                    row.patientName = "Doe^" + row.patientID;
                    row.birthDate = "19700101";
                    row.sex = "O";
                    row.studyUID = study;
                    // Years run from 2010 to 2024 with the patient number, the month is 01 or 06
                    // by study and the day is 15: patient 2, study 0 gets 20120115.
                    row.studyDate = "20" + number(10 + p % 15, 2) + number(1 + s * 5, 2) + "15";
                    row.studyTime = "101010";
                    // Unique per study, from A000000 to A001999; patient 388, study 1 gets
                    // A000777, the one queried below.
                    row.accession = "A" + number(p * kStudies + s, 6);
                    row.studyDescription = "Head";
                    row.seriesUID = series;
                    row.modality = e == 0 ? "MR" : "CT";
                    row.seriesNumber = std::to_string(e + 1);
                    row.sopClassUID = "1.2.840.10008.5.1.4.1.1.4";
                    row.sopInstanceUID = series + "." + std::to_string(i);
                    row.instanceNumber = std::to_string(i + 1);
                    row.path =
                        "/data/DicomImages/" + row.patientID + "/" + row.sopInstanceUID + ".dcm";
                    row.size = 530000;
                    row.receivedAt = "2024-01-01 10:00:00";
                    // The clock starts once the row is filled in, so the median covers the add
                    // alone, while the total also includes building the rows.
                    const auto t = Clock::now();
                    if (!index.add(row, nullptr, &error)) {
                        std::fprintf(stderr, "add failed: %s\n", error.c_str());
                        return 1;
                    }
                    adds.push_back(milliseconds(Clock::now() - t));
                }
            }
        }
    }
    const double total = milliseconds(Clock::now() - started);
    std::printf("index: %zu rows written one by one in %.0f ms, median %.3f ms per filed object\n",
                index.rowCount(), total, median(adds));

    struct Query {
        const char* name;
        std::vector<IndexKey> keys;
    };
    // Empty keys match everything in C-FIND and ask for the attribute to be returned, so they
    // don't narrow the result.
    const std::vector<IndexKey> returned = {{0x0020000D, "UI", ""},
                                            {0x00100010, "PN", ""},
                                            {0x00080061, "CS", ""},
                                            {0x00201208, "IS", ""}};
    auto with = [&](std::vector<IndexKey> keys) {
        keys.insert(keys.end(), returned.begin(), returned.end());
        return keys;
    };
    // Expected matches, in order: 2 studies of one patient; 200 from P0500 to P0599; 67 in January
    // 2012 (patients 2, 17, up to 992, first study only); 1 accession number; all 2,000.
    const Query queries[] = {
        {"patient ID", with({{0x00100020, "LO", "P0500"}})},
        {"patient name wildcard", with({{0x00100010, "PN", "Doe^P05*"}})},
        {"study date range", with({{0x00080020, "DA", "20120101-20120131"}})},
        {"accession number", with({{0x00080050, "SH", "A000777"}})},
        {"all studies (2,000 matches)", with({})},
    };
    for (const Query& q : queries) {
        std::vector<double> times;
        size_t matches = 0;
        for (int run = 0; run < 50; ++run) {
            // A fresh list for each run, so the count printed is that of one query and not a sum.
            std::vector<std::vector<std::string>> found;
            const auto t = Clock::now();
            if (!index.find("STUDY", q.keys, &found, &error)) {
                std::fprintf(stderr, "find failed: %s\n", error.c_str());
                return 1;
            }
            times.push_back(milliseconds(Clock::now() - t));
            matches = found.size();
        }
        std::printf("C-FIND at study level by %s: %zu matches, median %.2f ms\n", q.name, matches,
                    median(times));
    }
    // The index is still open here, as it lives until main returns; POSIX systems allow removing
    // files in use.
    fs::remove_all(dir);
    return 0;
}
