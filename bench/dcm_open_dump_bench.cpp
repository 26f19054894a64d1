// Opening and dumping received files: the peak resident memory of a 200 MB single-frame
// image (its Pixel Data must stay on disk) and the time to open and dump a 512 x 512 CT.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "condition.h"
#include "dcm.h"
#include "dcmdict.h"
#include "dcmsupport.h"
#include "settings.h"
#include "synchlog.h"

namespace {

// Peak resident set (VmHWM) in kB.
long peakKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line reads like "VmHWM:     5120 kB"; the offset 6 skips the prefix, and atol passes
        // the blanks before the number and stops at the space after it, giving 5120.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    // Reached when the status file cannot be read or has no such line.
    return -1;
}

// Makes the peak equal to the current resident set, so that later peaks are measured from here.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Appends elements to s in implicit VR little endian: group and element (2 bytes each), a 4-byte
// length, then the value, with no VR field. Nothing is sorted, so callers must add the tags in
// ascending order.
struct Writer {
    std::string s;
    void el(uint16_t g, uint16_t e, std::string v) {
        // Padding comes before the length is taken, so the length field counts the pad byte: a
        // 31-character value is stored as 32.
        if (v.size() & 1) v += ' ';  // values have even lengths
        auto u16 = [&](uint16_t x) { s += char(x & 0xff), s += char(x >> 8); };
        u16(g);
        u16(e);
        uint32_t n = static_cast<uint32_t>(v.size());
        for (int i = 0; i < 4; ++i) s += char((n >> (8 * i)) & 0xff);
        s += v;
    }
    // A binary 16-bit value, low byte first: 512 becomes 00 02. It has two bytes whatever the
    // number, so el() never pads it.
    void us(uint16_t g, uint16_t e, uint16_t v) {
        el(g, e, std::string{char(v & 0xff), char(v >> 8)});
    }
};

// A CT-like header as a storage receiver gets it: implicit VR little endian, about 60
// attributes, one short sequence; then the Pixel Data header of the given length.
std::string header(uint16_t rows, uint16_t columns, uint32_t pixelBytes) {
    Writer w;
    w.el(0x0008, 0x0005, "ISO_IR 100");
    w.el(0x0008, 0x0008, "ORIGINAL\\PRIMARY\\AXIAL ");
    // The explicit count of 26 keeps the trailing NUL (25 characters plus one). Built from the
    // literal alone, the string would end before the NUL and el() would pad with a space instead.
    w.el(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.2\0", 26));
    w.el(0x0008, 0x0018, "1.2.826.0.1.3680043.2.1125.1.12345678901234567890");
    w.el(0x0008, 0x0020, "20261220");
    w.el(0x0008, 0x0021, "20261220");
    w.el(0x0008, 0x0022, "20261220");
    w.el(0x0008, 0x0023, "20261220");
    w.el(0x0008, 0x0030, "101010");
    w.el(0x0008, 0x0031, "101010");
    w.el(0x0008, 0x0032, "101010");
    w.el(0x0008, 0x0033, "101010");
    w.el(0x0008, 0x0050, "A1234567");
    w.el(0x0008, 0x0060, "CT");
    w.el(0x0008, 0x0070, "KELDRIN MEDICAL ");
    w.el(0x0008, 0x0080, "GENERAL HOSPITAL");
    w.el(0x0008, 0x0090, "REFERRING^DOCTOR");
    w.el(0x0008, 0x1010, "CTSCANNER01 ");
    w.el(0x0008, 0x1030, "CT HEAD WITHOUT CONTRAST");
    w.el(0x0008, 0x103E, "AXIAL 5MM ");
    std::string item;
    {
        // The item's elements get their own Writer because the item's length has to be known
        // before its header can be written.
        Writer i;
        i.el(0x0008, 0x1150, std::string("1.2.840.10008.5.1.4.1.1.2\0", 26));
        i.el(0x0008, 0x1155, "1.2.826.0.1.3680043.2.1125.1.99");
        item = i.s;
    }
    Writer seq;
    // The item tag (FFFE,E000) in little endian order; the count of 4 is needed because the third
    // byte is zero.
    seq.s = std::string("\xfe\xff\x00\xe0", 4);
    // The item length, low byte first. The two elements take 8 + 26 and 8 + 32 bytes, so 74 is
    // written as 4A 00 00 00. With lengths given, neither the item nor the sequence needs a
    // delimiter.
    for (int b = 0; b < 4; ++b) seq.s += char((item.size() >> (8 * b)) & 0xff);
    seq.s += item;
    w.el(0x0008, 0x1140, seq.s);
    w.el(0x0010, 0x0010, "DOE^JOHN");
    w.el(0x0010, 0x0020, "PAT00012");
    w.el(0x0010, 0x0030, "19500101");
    w.el(0x0010, 0x0040, "M ");
    w.el(0x0010, 0x1010, "076Y");
    w.el(0x0018, 0x0015, "HEAD");
    w.el(0x0018, 0x0050, "5.0 ");
    w.el(0x0018, 0x0060, "120 ");
    w.el(0x0018, 0x1000, "SN123456");
    w.el(0x0018, 0x1020, "V1.0");
    w.el(0x0018, 0x1100, "250.0 ");
    w.el(0x0018, 0x1150, "1000");
    w.el(0x0018, 0x1151, "300 ");
    w.el(0x0018, 0x1152, "300 ");
    w.el(0x0018, 0x1210, "STANDARD");
    w.el(0x0018, 0x5100, "HFS ");
    w.el(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1125.2.1");
    w.el(0x0020, 0x000E, "1.2.826.0.1.3680043.2.1125.3.1");
    w.el(0x0020, 0x0010, "STUDY1");
    w.el(0x0020, 0x0011, "2 ");
    w.el(0x0020, 0x0012, "1 ");
    w.el(0x0020, 0x0013, "42");
    w.el(0x0020, 0x0032, "-125.0\\-125.0\\42.5 ");
    w.el(0x0020, 0x0037, "1\\0\\0\\0\\1\\0 ");
    w.el(0x0020, 0x0052, "1.2.826.0.1.3680043.2.1125.4.1");
    w.el(0x0020, 0x1041, "42.5");
    w.us(0x0028, 0x0002, 1);
    w.el(0x0028, 0x0004, "MONOCHROME2 ");
    w.us(0x0028, 0x0010, rows);
    w.us(0x0028, 0x0011, columns);
    w.el(0x0028, 0x0030, "0.488281\\0.488281 ");
    w.us(0x0028, 0x0100, 16);
    w.us(0x0028, 0x0101, 12);
    w.us(0x0028, 0x0102, 11);
    w.us(0x0028, 0x0103, 0);
    w.el(0x0028, 0x1050, "40");
    w.el(0x0028, 0x1051, "80");
    w.el(0x0028, 0x1052, "-1024 ");
    w.el(0x0028, 0x1053, "1 ");
    std::string s = w.s;
    // Tag (7FE0,0010) and length are written by hand, since el() would need the whole pixel value
    // in memory; writeImage() appends the bytes after this header.
    s += std::string("\xe0\x7f\x10\x00", 4);
    for (int b = 0; b < 4; ++b) s += char((pixelBytes >> (8 * b)) & 0xff);
    return s;
}

bool writeImage(const std::string& path, uint16_t rows, uint16_t columns, uint32_t pixelBytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::string h = header(rows, columns, pixelBytes);
    std::fwrite(h.data(), 1, h.size(), f);
    // One reused 1 MiB block keeps the memory small whatever the image size: the large image is
    // 200 such blocks, the CT half of one.
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (uint32_t done = 0; done < pixelBytes;) {
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(chunk.size()), pixelBytes - done);
        std::fwrite(chunk.data(), 1, n, f);
        done += n;
    }
    return std::fclose(f) == 0;
}

}  // namespace

int main() {
    // Each object is handed ones declared above it, so this order must stay; destruction then runs
    // in reverse, users before what they use.
    MemoryLogView view;
    SynchLog log(view);
    SettingsList settings;
    ConditionClass cond(settings, &log);
    DCMsupport support(settings, cond);
    DCMdictionary dictionary(settings, cond);
    DCM dcm(settings, cond, support, dictionary, nullptr, false);

    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/keldrin_dcm_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string big = dir + "/big.dcm";
    const std::string ct = dir + "/ct.dcm";
    // 200 MB single frame: 10240 x 10240 x 16 bits.
    if (!writeImage(big, 10240, 10240, 10240u * 10240u * 2) ||
        !writeImage(ct, 512, 512, 512 * 512 * 2)) {
        std::fprintf(stderr, "cannot write the test images in %s\n", dir.c_str());
        return 1;
    }

    int status = 0;
    // Peak memory of open + dump of the large image, from the process's baseline.
    resetPeak();
    // Read straight after the reset, so this is the current resident set, and writing the test
    // files does not count in the growth.
    const long baseline = peakKb();
    DcmObject* o = nullptr;
    CONDITION c = dcm.DCM_OpenFile(
        big.c_str(), DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText, &o);
    if (c == DCM_NORMAL) c = dcm.DCM_DumpElements(&o, 0, 1, 0);
    const long peak = peakKb();
    if (o != nullptr) dcm.DCM_CloseObject(&o);
    dcm.clearDumpList();
    // Reading the pixels into memory would add about 204800 kB, twenty times the limit, so the
    // check leaves ample room for noise.
    const long growthKb = peak - baseline;
    std::printf(
        "200 MB image: open+dump %s, peak RSS %ld kB, baseline %ld kB, growth %ld kB (limit 10240 "
        "kB)\n",
        c == DCM_NORMAL ? "ok" : "FAILED", peak, baseline, growthKb);
    // Comes before the log lines are printed, so that whatever it logs is among them.
    if (c != DCM_NORMAL) cond.COND_ReportConditions();
    for (const std::string& line : view.lines()) std::fprintf(stderr, "%s\n", line.c_str());
    if (c != DCM_NORMAL || growthKb > 10 * 1024) status = 1;

    // Time to open and dump a 512 x 512 CT (text file included), averaged.
    const int runs = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        c = dcm.DCM_OpenFile(ct.c_str(),
                             DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText, &o);
        // Leaves c at the failure, which marks the result line FAILED, sets the exit status and
        // keeps the second loop from running.
        if (c != DCM_NORMAL) break;
        dcm.DCM_DumpElements(&o, 0, 1, 0);
        dcm.DCM_CloseObject(&o);
        dcm.clearDumpList();
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("512x512 CT: open+dump+text file %.1f us per file (%d runs)%s\n",
                seconds / runs * 1e6, runs, c == DCM_NORMAL ? "" : " FAILED");
    if (c != DCM_NORMAL) status = 1;
    // The same opens without the dump; the difference from the first figure is the cost of dumping
    // and writing the text file.
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs && c == DCM_NORMAL; ++i) {
        c = dcm.DCM_OpenFile(ct.c_str(),
                             DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText, &o);
        if (c == DCM_NORMAL) dcm.DCM_CloseObject(&o);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("512x512 CT: open alone %.1f us per file\n", seconds / runs * 1e6);

    std::remove(big.c_str());
    std::remove(ct.c_str());
    // The dumps' text files lie beside the images and must go too, as rmdir removes only an empty
    // directory.
    std::remove((dir + "/big.txt").c_str());
    std::remove((dir + "/ct.txt").c_str());
    rmdir(dir.c_str());
    return status;
}
