// Anonymising a received object on disk: the eleven elements and side-file lines, the
// file replaced under its own name, both file forms, and failures that leave the
// received file as it was.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../dcm/dcm_fixture.h"
#include "Anonymization.h"
#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {

// Writes small DICM objects to a scratch incoming directory, has them anonymized on disk, and
// reads back the object, its side file and the database. receive() returns the element-value list
// that anonymizeReceivedFile() takes, including the entries that locate the files; an empty string
// from that call means success. Tests then open the result with reopen() or compare raw bytes. The
// failure cases obstruct one path each and check that the received files keep their contents.
class ReceivedFileTest : public DcmTest {
  protected:
    // The settings and the log come with DcmTest, so its SetUp runs first. BaseDir and
    // ProjectLeader have to be in the settings before startUp() and setAutomatic() use them.
    void SetUp() override {
        DcmTest::SetUp();
        base = makeTempDir();
        incoming = base + "/Incoming/CT";
        fs::create_directories(incoming);
        settings.append("BaseDir=" + base);
        settings.append("ProjectLeader=PROJ");
        anon = std::make_unique<Anonymization>(settings, &log);
        anon->startUp();
        anon->setAutomatic(true);
    }

    // Writes an object as the storage server leaves it: the data set in the incoming
    // directory, its dump in the element-value list and the ".txt" file beside it.
    DcmDumpList receive(const std::string& name, uint32_t writeOptions, bool withReason) {
        // writeOptions of 0 stands for a bare data set in implicit little endian; with MetaHeader
        // the object also gets the group 0002 elements of a Part 10 file.
        DcmObject* o = create();
        if (writeOptions & DcmOptions::MetaHeader) {
            // The length is given because the value starts with a NUL byte, which would otherwise
            // end the string at once.
            addText(&o, 0x00020001, DCM_OB, std::string("\0\1", 2));
            // The UID has 25 characters; a length of 26 takes in the literal's terminating NUL,
            // the padding DICOM uses to make a UID even.
            addText(&o, 0x00020002, DCM_UI, std::string("1.2.840.10008.5.1.4.1.1.2", 26));
            addText(&o, 0x00020003, DCM_UI, "1.2.3.4");
            addText(&o, 0x00020010, DCM_UI, "1.2.840.10008.1.2.1");
        }
        addText(&o, 0x00080016, DCM_UI, std::string("1.2.840.10008.5.1.4.1.1.2", 26));
        addText(&o, 0x00080050, DCM_SH, "ACC1");
        addText(&o, 0x00080080, DCM_LO, "General Hospital");
        addText(&o, 0x00080090, DCM_PN, "Referrer^Rita");
        addText(&o, 0x00081050, DCM_PN, "Performer^Paul");
        addText(&o, 0x00100010, DCM_PN, "Real^Name");
        addText(&o, 0x00100020, DCM_LO, "MRN123");
        addText(&o, 0x00100030, DCM_DA, "19600101");
        addText(&o, 0x00100040, DCM_CS, "F ");
        if (withReason) addText(&o, 0x00321030, DCM_LO, "Headache");
        addUS(&o, 0x00280010, 2);
        addUS(&o, 0x00280011, 2);
        // Eight bytes fit the 2 by 2 image at two bytes per pixel. Their values differ, so a
        // shifted or swapped byte would show.
        addBinary(&o, 0x7FE00010, DCM_OW, "\1\2\3\4\5\6\7\10", 8);
        const std::string path = incoming + "/" + name + ".dcm";
        EXPECT_EQ(dcm->DCM_WriteFile(
                      &o, writeOptions == 0 ? DcmOptions::ImplicitLittleEndian : writeOptions,
                      path.c_str()),
                  DCM_NORMAL);
        dcm->DCM_CloseObject(&o);
        // The object is opened again from disk, so the list describes what was really written and
        // not what was built in memory.
        DcmObject* opened = nullptr;
        EXPECT_EQ(dcm->DCM_OpenFile(
                      path.c_str(),
                      writeOptions == 0 ? DcmOptions::ImplicitLittleEndian : DcmOptions::MetaHeader,
                      &opened),
                  DCM_NORMAL);
        // Cleared first, because a test may receive several objects and each list must hold the
        // elements of its own.
        dcm->clearDumpList();
        dcm->DCM_DumpElements(&opened, 0, 1, 0);
        dcm->DCM_CloseObject(&opened);
        DcmDumpList list = dcm->dumpList();
        // These three entries are not elements: they tell the anonymization where the object and
        // its side file lie.
        list.append("OriginalDirectory", incoming);
        list.append("FileName", name + ".dcm");
        list.append("TextName", name + ".txt");
        return list;
    }

    // The options must match the form the file was written in; the default is a data set without a
    // meta header. The caller closes the object returned.
    DcmObject* reopen(const std::string& name,
                      uint32_t options = DcmOptions::ImplicitLittleEndian) {
        DcmObject* o = nullptr;
        EXPECT_EQ(dcm->DCM_OpenFile((incoming + "/" + name + ".dcm").c_str(), options, &o),
                  DCM_NORMAL);
        return o;
    }

    std::string base;
    std::string incoming;
    std::unique_ptr<Anonymization> anon;
};

}  // namespace

TEST_F(ReceivedFileTest, ObjectAndSideFileCarryTheAnonymousValues) {
    anon->setFieldEnabled(3, false);  // Patient Sex stays
    DcmDumpList list = receive("1.2.3", 0, false);
    // Kept to show further down that the real values were in the file to begin with; without that,
    // their absence afterwards would prove nothing.
    const std::string before = readFile(incoming + "/1.2.3.dcm");
    ASSERT_EQ(anon->anonymizeReceivedFile(list, *dcm), "");

    EXPECT_EQ(list.value("00100020"), "PROJ_00001");
    EXPECT_EQ(list.value("00080050"), "00001");
    // The same name, nothing left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(incoming)) names.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.2.3.dcm", "1.2.3.txt"}));

    DcmObject* o = reopen("1.2.3");
    EXPECT_EQ(value(&o, 0x00100020), "PROJ_00001");
    EXPECT_EQ(value(&o, 0x00100010), "PROJ_00001");
    EXPECT_EQ(value(&o, 0x00080050), "00001 ");  // padded to even length
    EXPECT_EQ(value(&o, 0x00100030), "XXXXXXXX");
    // The replacement text has an odd length, so one space is added on disk.
    EXPECT_EQ(value(&o, 0x00080080), "XXXXXXXXXXXXXXX ");
    EXPECT_EQ(value(&o, 0x00100040), "F ");  // cleared field: the element is untouched
    // Missing in the received object: added with the replacement text.
    EXPECT_EQ(value(&o, 0x00321030), "XXXXXXXXXXXXXXX ");
    EXPECT_EQ(value(&o, 0x00321032), "XXXXXXXXXXXXXXX ");
    // The pixel data and the SOP class are not among the replaced elements and must come through
    // byte for byte.
    EXPECT_EQ(value(&o, 0x7FE00010), "\1\2\3\4\5\6\7\10");
    EXPECT_EQ(value(&o, 0x00080016), std::string("1.2.840.10008.5.1.4.1.1.2", 26));
    dcm->DCM_CloseObject(&o);

    const std::string side = readFile(incoming + "/1.2.3.txt");
    EXPECT_NE(side.find("PAT Patient ID=PROJ_00001\n"), std::string::npos);
    EXPECT_NE(side.find("PAT Patient Name=PROJ_00001\n"), std::string::npos);
    EXPECT_NE(side.find("ID Institution Name=XXXXXXXXXXXXXXX\n"), std::string::npos);
    EXPECT_EQ(side.find("SDY Study Reason"), std::string::npos);  // no line, none added
    // Each value must be gone from both files. The sex is not listed, as its field was cleared and
    // the real value stays.
    for (const char* real : {"MRN123", "Real^Name", "ACC1", "19600101", "General Hospital",
                             "Referrer^Rita", "Performer^Paul"}) {
        EXPECT_EQ(side.find(real), std::string::npos) << real;
        EXPECT_EQ(readFile(incoming + "/1.2.3.dcm").find(real), std::string::npos) << real;
        EXPECT_NE(before.find(real), std::string::npos) << real;
    }
    // The database on disk has the row.
    AnonymizationDatabase saved(anon->databasePath(), nullptr);
    ASSERT_TRUE(saved.load());
    ASSERT_EQ(saved.rows().size(), 2u);
    EXPECT_EQ(saved.rows()[1][AnonymizationDatabase::MedicalRecNo], "MRN123");
    EXPECT_EQ(saved.currentIdentifier(), "PROJ_00002");
}

// With the field cleared, a reason that is present stays as it is, and a missing one reads back as
// empty instead of as the replacement text.
TEST_F(ReceivedFileTest, ReasonClearedAndMissingGivesAnEmptyElement) {
    anon->setFieldEnabled(10, false);  // Reason for Study
    DcmDumpList withReason = receive("1.2.4", 0, true);
    ASSERT_EQ(anon->anonymizeReceivedFile(withReason, *dcm), "");
    DcmObject* o = reopen("1.2.4");
    EXPECT_EQ(value(&o, 0x00321030), "Headache");
    dcm->DCM_CloseObject(&o);

    // The same patient and accession number as before, so this is another image of a known study;
    // the "Headache" of the first image must not turn up in it.
    DcmDumpList without = receive("1.2.5", 0, false);
    ASSERT_EQ(anon->anonymizeReceivedFile(without, *dcm), "");
    o = reopen("1.2.5");
    EXPECT_EQ(value(&o, 0x00321030), "");
    dcm->DCM_CloseObject(&o);
}

TEST_F(ReceivedFileTest, Part10FileKeepsItsMetaHeaderAndTransferSyntax) {
    DcmDumpList list = receive("1.2.6", DcmOptions::MetaHeader, false);
    ASSERT_EQ(anon->anonymizeReceivedFile(list, *dcm), "");
    const std::string bytes = readFile(incoming + "/1.2.6.dcm");
    // A Part 10 file starts with a 128-byte preamble followed by the four characters "DICM", 132
    // bytes in all.
    ASSERT_GT(bytes.size(), 132u);
    EXPECT_EQ(bytes.substr(128, 4), "DICM");
    // Explicit VR: the Patient ID element carries its VR on disk.
    EXPECT_NE(bytes.find(std::string("\x10\x00\x20\x00LO", 6)), std::string::npos);
    DcmObject* o = reopen("1.2.6", DcmOptions::MetaHeader);
    EXPECT_EQ(value(&o, 0x00020010), std::string("1.2.840.10008.1.2.1", 20));
    EXPECT_EQ(value(&o, 0x00100020), "PROJ_00001");
    EXPECT_EQ(value(&o, 0x7FE00010), "\1\2\3\4\5\6\7\10");
    dcm->DCM_CloseObject(&o);
}

// Most obstructions put a directory where a file is expected, which makes opening it for reading
// or writing fail. The database case comes last, because it leaves the base directory without a
// usable Receiver directory for whatever would follow.
TEST_F(ReceivedFileTest, FailuresLeaveTheReceivedFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> obstruct;
        const char* reason;
    } cases[] = {
        {"copy cannot be written",
         [](const std::string& file) { fs::create_directory(file + ".1"); },
         "could not be written"},
        {"side copy cannot be written",
         [](const std::string& file) {
             // Cutting four characters removes ".dcm", so the obstacle lands on the name of the
             // side file's copy.
             fs::create_directory(file.substr(0, file.size() - 4) + ".txt.1");
         },
         "side file"},
        {"received file unreadable",
         [](const std::string& file) {
             fs::remove(file);
             fs::create_directory(file);
         },
         "could not be read"},
        {"database cannot be saved",
         [this](const std::string&) {
             // With a plain file in place of the directory, nothing can be saved below it.
             fs::remove_all(base + "/Receiver");
             std::ofstream(base + "/Receiver") << "a file where the directory was";
         },
         "could not be saved"},
    };
    // Each case gets its own file name, 1.2.10 to 1.2.13, so that the obstacles of one do not
    // affect the next.
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "1.2." + std::to_string(n++);
        DcmDumpList list = receive(name, 0, false);
        const std::string file = incoming + "/" + name + ".dcm";
        // Both files are read before the obstruction, as one case destroys the object itself.
        const std::string received = readFile(file);
        const std::string side = readFile(incoming + "/" + name + ".txt");
        c.obstruct(file);
        const std::string failure = anon->anonymizeReceivedFile(list, *dcm);
        EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
        EXPECT_EQ(ConditionClass::depth(), 0);
        // In the unreadable case the object is now a directory, and there are no contents to
        // compare.
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(readFile(file), received);
            EXPECT_EQ(readFile(incoming + "/" + name + ".txt"), side);
        }
        // Tests for a regular file and not for mere existence, because in the first case the test
        // itself made a directory of that name.
        EXPECT_FALSE(fs::is_regular_file(file + ".1"));
    }
}
