// Interchange with pydicom (Debian's python3): files it makes are read with the right values,
// and files we write read back in pydicom with the same values. Skipped without pydicom.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "dcm_fixture.h"
#include "required_peer.h"

namespace {

// access() does no PATH search, so the interpreter is named by its full path; the same name then
// starts the shell commands.
const char* const kPython = "/usr/bin/python3";

std::string script() { return std::string(KELDRIN_TEST_DATA) + "/dcm/pydicom_files.py"; }

// Runs a command; returns its standard output, or sets ok false when it failed.
std::string run(const std::string& command, bool* ok) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // A null stream means that no shell could be started. A missing program or a failing script
    // shows up later instead, as a nonzero status from pclose.
    if (p == nullptr) {
        *ok = false;
        return out;
    }
    std::array<char, 4096> buffer;
    // Output is appended by count, not as a C string, so a NUL inside an element's value does not
    // cut the text short.
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
    *ok = pclose(p) == 0;
    return out;
}

class PydicomTest : public DcmTest {
  public:
    // The base fixture comes first, then the probe for pydicom, then the making of the files.
    // run() overwrites ok, so the import is tried only when the interpreter is there, and its
    // result replaces that of access().
    void SetUp() override {
        DcmTest::SetUp();
        bool ok = access(kPython, X_OK) == 0;
        if (ok) run(std::string(kPython) + " -c 'import pydicom' 2>/dev/null", &ok);
        KELDRIN_REQUIRE_PEER(ok, "pydicom (Debian python3-pydicom)");
        dir = makeTempDir();
        // The single quotes keep a path with spaces together as one shell argument.
        run(std::string(kPython) + " '" + script() + "' make '" + dir + "'", &ok);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to open
        // files that were never made.
        ASSERT_TRUE(ok) << "making the pydicom files failed";
    }
    // Returns what the script prints for a file. The check is EXPECT because gtest's ASSERT macros
    // return without a value and cannot be used in a function that returns a string.
    std::string pydicomRead(const std::string& path) {
        bool ok = false;
        std::string out =
            run(std::string(kPython) + " '" + script() + "' read '" + path + "'", &ok);
        EXPECT_TRUE(ok) << "pydicom could not read " << path;
        return out;
    }
    std::string path(const char* name) { return dir + "/" + name; }
    std::string dir;
};

TEST_F(PydicomTest, FilesMadeByPydicomReadWithTheRightValues) {
    // The bare files carry no meta header, so the caller has to name their encoding; for the
    // others MetaHeader is enough and the file tells it. One set of expected values serves the
    // whole table, whatever the encoding.
    struct Case {
        const char* name;
        uint32_t options;
        bool explicitVR;
    } cases[] = {
        {"implicit_bare.dcm", DcmOptions::ImplicitLittleEndian, false},
        {"undefined_sequences.dcm", DcmOptions::ImplicitLittleEndian, false},
        {"implicit_part10.dcm", DcmOptions::MetaHeader, false},
        {"explicit_le_part10.dcm", DcmOptions::MetaHeader, true},
        {"explicit_be_part10.dcm", DcmOptions::MetaHeader, true},
        {"encapsulated.dcm", DcmOptions::MetaHeader, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DcmObject* o = nullptr;
        ASSERT_EQ(dcm->DCM_OpenFile(path(c.name).c_str(), c.options, &o), DCM_NORMAL);
        EXPECT_EQ(value(&o, 0x00100010), "DOE^JOHN");
        // Without NormaliseText the padding stays in the value: five characters are stored as six.
        EXPECT_EQ(value(&o, 0x00100020), "12345 ");
        EXPECT_EQ(value(&o, 0x00080080), "Odd Hospital");
        EXPECT_EQ(value(&o, 0x00080090), "ABC ");
        // The UID has 13 characters and is padded with NUL, not a space. The explicit length of 14
        // is needed because a string built from the bare literal would stop at that NUL.
        EXPECT_EQ(value(&o, 0x00080018), std::string("1.2.3.4.5.6.7\0", 14));
        EXPECT_EQ(value(&o, 0x00280030), "0.5\\0.5 ");
        EXPECT_EQ(us(&o, 0x00280010), 4);
        EXPECT_EQ(us(&o, 0x00280011), 4);
        EXPECT_EQ(value(&o, 0x00204000), "line one\nline two ");
        auto seq = items(o, 0x00081140);
        ASSERT_EQ(seq.size(), 2u);
        EXPECT_EQ(value(&seq[1], 0x00081155), "1.2.3.10");
        auto nested = items(seq[0], 0x00081110);
        ASSERT_EQ(nested.size(), 1u);
        EXPECT_EQ(value(&nested[0], 0x00081155), "1.2.3.11");
        EXPECT_EQ(value(&o, 0x00091010), "private text");
        // An implicit stream carries no VR for a private element, so its type can be checked only
        // where the stream itself names it.
        if (c.explicitVR) {
            EXPECT_EQ(item(o, 0x00091010)->element.vr, DCM_LO);
            EXPECT_EQ(us(&o, 0x00091011), 77);
        }
        DcmElementItem* px = item(o, 0x7FE00010);
        ASSERT_NE(px, nullptr);
        // A null value is not an empty one here: the bytes are fetched when asked for, as value()
        // does further down.
        EXPECT_EQ(px->element.value, nullptr);  // left in the file
        DcmPixelDataLocation where{};
        ASSERT_EQ(dcm->DCM_GetPixelDataLocation(&o, &where), DCM_NORMAL);
        // Encapsulated pixels have no plain length. What is known is the size of the fragment
        // stream with its item headers: 16 + 22 + 14 + 8 = 60 bytes.
        if (std::string(c.name) == "encapsulated.dcm") {
            EXPECT_EQ(where.length, DCM_UNDEFINED_LENGTH);
            EXPECT_EQ(px->element.vr, DCM_OB);
            // Offset table item with two offsets, two fragments, closing item.
            EXPECT_EQ(where.streamLength, (8u + 8) + (8 + 14) + (8 + 6) + 8);
        } else {
            // 4 rows of 4 pixels at two bytes make 32 bytes, filled with 0 to 31. For the
            // big-endian file the length is checked but not the content.
            EXPECT_EQ(where.length, 32u);
            std::string pixels(32, '\0');
            for (int i = 0; i < 32; ++i) pixels[i] = static_cast<char>(i);
            if (std::string(c.name) != "explicit_be_part10.dcm") {
                EXPECT_EQ(value(&o, 0x7FE00010), pixels);
            }
            // The value lies where the location says.
            std::ifstream f(path(c.name), std::ios::binary);
            // The offset counts from the start of the file, so preamble and meta header are
            // included in it.
            f.seekg(where.fileOffset);
            std::string raw(32, '\0');
            f.read(raw.data(), 32);
            if (std::string(c.name) != "explicit_be_part10.dcm") {
                EXPECT_EQ(raw, pixels);
            }
        }
        // A successful read must leave nothing on the condition stack, or a later check of it
        // would see stale entries.
        EXPECT_EQ(ConditionClass::depth(), 0);
        dcm->DCM_CloseObject(&o);
    }
}

// With NormaliseText the padding is gone, so the ID is "12345" here and not "12345 " as in the
// test above. The dump is checked in the list held by dcm and in a text file beside the source.
TEST_F(PydicomTest, DumpOfAReceivedFile) {
    DcmObject* o = nullptr;
    ASSERT_EQ(dcm->DCM_OpenFile(path("implicit_bare.dcm").c_str(),
                                DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText, &o),
              DCM_NORMAL);
    ASSERT_EQ(dcm->DCM_DumpElements(&o, 0, 1, 0), DCM_NORMAL);
    // The list is read after this, so it must not depend on the object still being open.
    dcm->DCM_CloseObject(&o);
    EXPECT_EQ(dcm->dumpList().value("00100020"), "12345");
    EXPECT_EQ(dcm->dumpList().value("00100010"), "DOE^JOHN");
    EXPECT_EQ(dcm->dumpList().value("00280010"), "4");
    EXPECT_EQ(dcm->dumpList().value("00280030"), "0.5\\0.5");
    // The line break inside the value becomes a space in the list, which keeps the entry on one
    // line.
    EXPECT_EQ(dcm->dumpList().value("00204000"), "line one line two");
    // Only the object's own elements: an item's UID is not the object's.
    EXPECT_FALSE(dcm->dumpList().has("00081155"));
    std::ifstream txt(path("implicit_bare.txt"));
    std::stringstream all;
    all << txt.rdbuf();
    const std::string text = all.str();
    EXPECT_NE(text.find("PAT Patient Name=DOE^JOHN\n"), std::string::npos);
    EXPECT_NE(text.find("PAT Patient ID=12345\n"), std::string::npos);
    EXPECT_NE(text.find("IMG Rows=4  4\n"), std::string::npos);
    EXPECT_NE(text.find("PXL Pixel Data=Data on disk\n"), std::string::npos);
    EXPECT_NE(text.find("ID Referenced Image Sequence=\nSEQUENCE\n"), std::string::npos);
    EXPECT_EQ(text.find("1.2.3.11"), std::string::npos);  // items are not in the file
}

// Each source is opened, written again in a matching form and given to pydicom, whose output for
// both files must agree. The encapsulated file is not in the table, since fragments of undefined
// length are refused on export.
TEST_F(PydicomTest, FilesWeWriteReadBackInPydicom) {
    struct Case {
        const char* source;
        uint32_t openOptions;
        uint32_t writeOptions;
    } cases[] = {
        {"implicit_bare.dcm", DcmOptions::ImplicitLittleEndian, DcmOptions::ImplicitNative},
        {"undefined_sequences.dcm", DcmOptions::ImplicitLittleEndian, DcmOptions::ImplicitNative},
        {"explicit_le_part10.dcm", DcmOptions::MetaHeader, DcmOptions::MetaHeader},
        {"explicit_be_part10.dcm", DcmOptions::MetaHeader, DcmOptions::MetaHeader},
        {"implicit_part10.dcm", DcmOptions::MetaHeader, DcmOptions::MetaHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        DcmObject* o = nullptr;
        ASSERT_EQ(dcm->DCM_OpenFile(path(c.source).c_str(), c.openOptions, &o), DCM_NORMAL);
        const std::string written = path("written.dcm");
        ASSERT_EQ(dcm->DCM_WriteFile(&o, c.writeOptions, written.c_str()), DCM_NORMAL);
        dcm->DCM_CloseObject(&o);
        const std::string before = pydicomRead(path(c.source));
        // Two failed reads would both give an empty string and compare equal, so the source's text
        // has to hold something first.
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(pydicomRead(written), before);
    }

    // A data set made here from scratch.
    DcmObject* o = create();
    addText(&o, 0x00100010, DCM_PN, "ROE^JANE");
    addText(&o, 0x00280030, DCM_DS, "0.25\\0.5");
    addUS(&o, 0x00280010, 512);
    // In memory the tag is one 32-bit number, but a stream holds the group and then the element as
    // two 16-bit ones: 10 00 20 00. Written as a plain 32-bit little-endian value it would come
    // back as (0020, 0010).
    const uint32_t tags[1] = {0x00100020};
    addBinary(&o, 0x00000901, DCM_AT, tags, 4);
    // The item passes to the sequence below and is not closed here; closing the outer object is
    // the one close.
    DcmObject* it = create();
    addText(&it, 0x00081155, DCM_UI, "1.2.3");
    addSequence(&o, 0x00081140, {it});
    const std::string written = path("made.dcm");
    ASSERT_EQ(dcm->DCM_WriteFile(&o, DcmOptions::ImplicitNative, written.c_str()), DCM_NORMAL);
    dcm->DCM_CloseObject(&o);
    const std::string out = pydicomRead(written);
    EXPECT_NE(out.find("00100010 PN ROE^JANE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("00280030 DS 0.25\\0.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("00280010 US 512\n"), std::string::npos) << out;
    EXPECT_NE(out.find("00000901 AT (0010, 0020)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("00081140 SQ 1\n 00081155 UI 1.2.3\n"), std::string::npos) << out;
}

// The dictionary table in the tree is exactly what its generator makes from the tag list
// and pydicom's dictionary: a hand edit, or a change to the generator or the tag list
// without a fresh run, fails here.
TEST_F(PydicomTest, DictionaryTableIsWhatItsGeneratorWrites) {
    // A file that cannot be opened is reported by name and reads as empty text; the check is not
    // fatal, so the comparison still runs.
    auto read = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        EXPECT_TRUE(in.good()) << file;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // The generator writes into the temporary folder, so a run of the tests does not touch the
    // table in the tree.
    const std::string generated = path("dcmdict_table.cpp");
    bool ok = false;
    run(std::string(kPython) + " '" KELDRIN_SOURCE_DIR "/tools/gen_dcmdict.py' '" + generated +
            "' >/dev/null",
        &ok);
    ASSERT_TRUE(ok) << "the generator failed";
    // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing both
    // tables in full.
    EXPECT_TRUE(read(generated) == read(KELDRIN_SOURCE_DIR "/toolkit/dcm/dcmdict_table.cpp"))
        << "toolkit/dcm/dcmdict_table.cpp differs from what tools/gen_dcmdict.py writes";
}

}  // namespace
