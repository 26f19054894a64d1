// The object dump: dumpList lines, the text file and the verbose lines.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dcm_fixture.h"

namespace {

// Checks the three outputs of DCM_DumpElements: the list of "name=value" lines kept by dcm, the
// text file written beside an opened object file, and the verbose lines in the log. Tests build an
// object in memory or write an encoded file by hand, dump it and compare the whole output in
// order, so a change in wording or spacing shows up. The list grows with each dump until it is
// cleared, which matters when a test dumps twice. One test works on DcmDumpList alone, without an
// object.
class DumpTest : public DcmTest {
  public:
    void SetUp() override {
        DcmTest::SetUp();
        dir = makeTempDir();
    }
    std::string readText(const std::string& path) {
        // A file that is missing reads as an empty string, so use access() to tell whether it
        // exists.
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

TEST_F(DumpTest, DumpListLinesAndValueTexts) {
    DcmObject* o = create();
    addText(&o, 0x00100020, DCM_LO, "12345");
    addUS(&o, 0x00280010, 512);
    addText(&o, 0x00280030, DCM_DS, "0.5\\0.5");
    addText(&o, 0x00080018, DCM_UI, "1.2.3");  // stored with its NUL pad
    addText(&o, 0x00081030, DCM_LO, std::string(200, 'x'));
    // The same text is added as LT and as ST because the list treats them differently: LT gets a
    // blank for the line break, ST keeps the break.
    addText(&o, 0x00204000, DCM_LT, "one\ntwo");
    addText(&o, 0x00080081, DCM_ST, "one\ntwo");
    addUL(&o, 0x0018106E, 7);  // no line for UL
    addText(&o, 0x00100010, DCM_PN, "");
    DcmObject* it = create();
    addText(&it, 0x00081155, DCM_UI, "1.2.9");
    // The sequence takes the item over, so only the outer object is closed at the end.
    addSequence(&o, 0x00081140, {it});
    ASSERT_EQ(dcm->DCM_DumpElements(&o, 0, 0, 0), DCM_NORMAL);
    // Lines come in tag order, not in the order the elements were added. The 200 characters are
    // cut to 127, and an empty value still gets its line.
    const std::vector<std::string> expected = {
        "00080018=1.2.3",   "00080081=one\ntwo", "00081030=" + std::string(127, 'x'),
        "00100010=",       // the item's 00081155 is not the object's own: no line
        "00100020=12345",  // an added odd value: its pad is not part of its length
        "00204000=one two", "00280010=512",      "00280030=0.5\\0.5",
    };
    EXPECT_EQ(dcm->dumpList().lines(), expected);
    // A second dump appends again; lookups answer the first line.
    dcm->dumpList().setValue("00100020", "CHANGED");
    dcm->DCM_DumpElements(&o, 0, 0, 0);
    // Each dump adds 8 lines, so two make 16. The second dump's "12345" stands behind the changed
    // line and is not what value() returns.
    EXPECT_EQ(dcm->dumpList().size(), 16);
    EXPECT_EQ(dcm->dumpList().value("00100020"), "CHANGED");
    EXPECT_EQ(dcm->dumpList().value("0028001a"), "");
    EXPECT_FALSE(dcm->dumpList().has("0028001A"));
    EXPECT_TRUE(dcm->dumpList().has("00280030"));
    dcm->clearDumpList();
    EXPECT_EQ(dcm->dumpList().size(), 0);
    dcm->DCM_CloseObject(&o);
}

// The dump keeps its 127 bytes but never ends inside a UTF-8 character; the values for
// placement and the index are whole.
TEST_F(DumpTest, DumpCutsAtCharactersAndElementValuesAreWhole) {
    std::string wide;  // 64 characters of three bytes each: 192 bytes
    for (int i = 0; i < 64; ++i) wide += "\xe6\x97\xa5";
    const std::string latin1 = std::string(126, 'a') + "\xe9\xe9\xe9";  // not UTF-8
    DcmObject* o = create();
    addText(&o, 0x00100020, DCM_LO, wide);
    addText(&o, 0x00100010, DCM_PN, latin1);
    addText(&o, 0x00081030, DCM_LO, std::string(200, 'x'));
    addText(&o, 0x00204000, DCM_LT, "one\ntwo");
    addUS(&o, 0x00280010, 512);
    DcmObject* it = create();
    addText(&it, 0x00100020, DCM_LO, "IN-ITEM");
    addSequence(&o, 0x00081140, {it});
    ASSERT_EQ(dcm->DCM_DumpElements(&o, 0, 0, 0), DCM_NORMAL);
    const DcmDumpList& dump = dcm->dumpList();
    EXPECT_EQ(dump.value("00100020"), wide.substr(0, 126));    // 42 whole characters
    EXPECT_EQ(dump.value("00100010"), latin1.substr(0, 127));  // bytes, as before
    EXPECT_EQ(dump.value("00081030"), std::string(127, 'x'));
    DcmDumpList values;
    ASSERT_EQ(dcm->DCM_ElementValues(&o, &values), DCM_NORMAL);
    EXPECT_EQ(values.value("00100020"), wide);
    EXPECT_EQ(values.value("00100010"), latin1);
    EXPECT_EQ(values.value("00081030"), std::string(200, 'x'));
    EXPECT_EQ(values.value("00204000"), "one two");  // the same form as the dump
    EXPECT_EQ(values.value("00280010"), "512");
    EXPECT_EQ(values.size(), dump.size());  // no line of the item's
    dcm->DCM_CloseObject(&o);
}

// A line's name is the text before its first "=", matched with letter case aside.
TEST(DumpListTest, LinesAreFoundByTheirWholeName) {
    // The lines are near misses of one another: names that are prefixes of others, a line without
    // "=", and values that contain "=" themselves.
    DcmDumpList list;
    for (const char* line : {"00100010=Doe^John", "0010001=short", "00100020", "Modality=MR=CT",
                             "A=B=C", "00080060=", "0008006=X"})
        list.append(line);
    struct Case {
        const char* name;
        bool found;
        const char* value;
    };
    for (const Case& c :
         {Case{"00100010", true, "Doe^John"}, Case{"0010001", true, "short"},
          Case{"001000", false, ""}, Case{"00100020", true, ""}, Case{"modality", true, "MR=CT"},
          Case{"Modality=MR", false, ""}, Case{"A", true, "B=C"}, Case{"A=B", false, ""},
          Case{"00080060", true, ""}, Case{"000800600", false, ""}, Case{"", false, ""}}) {
        std::string value = "unchanged";
        EXPECT_EQ(list.lookup(c.name, &value), c.found) << c.name;
        // value() answers "" both for a missing name and for an empty value; only lookup() tells
        // the two apart, as "001000" and "00080060" show.
        EXPECT_EQ(list.value(c.name), c.value) << c.name;
    }
    list.setValue("MODALITY", "CT");
    EXPECT_EQ(list.value("Modality"), "CT");
    // Setting a value under another letter case changed the existing line in place, so there are
    // still 7.
    EXPECT_EQ(list.size(), 7);
}

TEST_F(DumpTest, TextFileBesideTheObjectFile) {
    Bytes b;
    b.el(0x00080060, "CT")
        .el(0x00081140, "")
        .el(0x00100010, "DOE^J ")
        .el(0x00280010, Bytes().u16(512).s);
    b.el(0x00280030, "0.5 ").el(0x7FE00010, std::string(16, '\1'));
    const std::string path = dir + "/img.dcm";
    std::ofstream(path, std::ios::binary) << b.s;
    DcmObject* o = nullptr;
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 2, &o), DCM_NORMAL);
    // An OB value writes nothing: the next element follows on the same line.
    const unsigned char ob[2] = {1, 2};
    addBinary(&o, 0x00091001, DCM_OB, ob, 2);
    ASSERT_EQ(dcm->DCM_DumpElements(&o, 0, 1, 0), DCM_NORMAL);
    dcm->DCM_CloseObject(&o);
    // The group length counts the added element: 8 bytes of header and 2 of value make 10, printed
    // in hex and then in decimal. Rows is shown the same way, 0x200 and 512. The pixel data of an
    // opened file is named as being on disk, not printed.
    EXPECT_EQ(readText(dir + "/img.txt"),
              "ID Modality=CT\n"
              "ID Referenced Image Sequence=\nSEQUENCE\n"
              "Unknown group length=a  10\n"
              "PAT Patient Name=DOE^J \n"
              "IMG Rows=200  512\n"
              "IMG Pixel Spacing=0.5 \n"
              "PXL Pixel Data=Data on disk\n");
    // The unknown OB element has no label and no text: it left no trace; read values keep
    // their pad blanks.
    EXPECT_EQ(dcm->dumpList().value("00280010"), "512");
    EXPECT_EQ(dcm->dumpList().value("00100010"), "DOE^J ");

    // Nested dumps and dumps without the switch never write a file.
    std::remove((dir + "/img.txt").c_str());
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 2, &o), DCM_NORMAL);
    dcm->DCM_DumpElements(&o, 0, 1, 1);
    dcm->DCM_DumpElements(&o, 0, 0, 0);
    dcm->DCM_CloseObject(&o);
    EXPECT_NE(access((dir + "/img.txt").c_str(), F_OK), 0);
}

TEST_F(DumpTest, TextFileKeepsOneLinePerElement) {
    Bytes b;
    // The carriage return and the line feed each become a blank, so two blanks follow "Street 1".
    // Left alone, the rest of the value would look like a patient ID line of its own.
    b.el(0x00080081, "Street 1\r\nPAT Patient ID=FORGED1")  // ST: line breaks become blanks
        .el(0x00100020, "REAL");
    const std::string path = dir + "/lines.dcm";
    std::ofstream(path, std::ios::binary) << b.s;
    DcmObject* o = nullptr;
    ASSERT_EQ(dcm->DCM_OpenFile(path.c_str(), 2, &o), DCM_NORMAL);
    const unsigned char ob[2] = {1, 2};
    // A known label is written with "=" and a line end even without a text value, unlike the
    // unknown OB element in the test above.
    addBinary(&o, 0x00020001, DCM_OB, ob, 2);  // labelled, without a text value
    addUS(&o, 0x00280010, 0);
    ASSERT_EQ(dcm->DCM_DumpElements(&o, 0, 1, 0), DCM_NORMAL);
    dcm->DCM_CloseObject(&o);
    EXPECT_EQ(readText(dir + "/lines.txt"),
              "META Group Length=a  10\n"
              "META File Meta Information Version=\n"
              "ID Institution Address=Street 1  PAT Patient ID=FORGED1\n"
              "PAT Patient ID=REAL\n"
              "IMG Group Length=a  10\n"
              "IMG Rows=0  0\n");
    // The element-value list keeps the value as it is.
    EXPECT_EQ(dcm->dumpList().value("00080081"), "Street 1\r\nPAT Patient ID=FORGED1");
}

TEST_F(DumpTest, VerboseLines) {
    dcm->setVerbose(true);
    DcmObject* o = create();
    addText(&o, 0x00100020, DCM_LO, "ID1 ");
    std::vector<uint16_t> values(10);
    for (int i = 0; i < 10; ++i) values[i] = static_cast<uint16_t>(i + 1);
    addBinary(&o, 0x00280011, DCM_US, values.data(), 20);
    const unsigned char ob[2] = {1, 2};
    addBinary(&o, 0x00091001, DCM_OB, ob, 2);
    view.clear();
    ASSERT_EQ(dcm->DCM_DumpElements(&o, 10, 0, 0), DCM_NORMAL);
    const std::deque<std::string> logged = view.lines();
    std::vector<std::string> lines(logged.begin(), logged.end());
    const std::vector<std::string> expected = {
        "(DCM::DCM_DumpElements): DCM Dump Elements",
        "(DCM::DCM_DumpElements): Object type: ELEMENT LIST",
        "(DCM::DCM_DumpElements): Object size: 86",
        "(DCM::DCM_DumpElements): Group: 9, Length: 10",
        "(DCM::DCM_DumpElements): 9 0 4",
        "(DCM::DCM_DumpElements): /Unknown group length/",
        "(DCM::DCM_DumpElements): a 10",
        "(DCM::DCM_DumpElements): 9 1001 2",
        "(DCM::DCM_DumpElements): //",
        "(DCM::DCM_DumpElements): Unimplemented",
        "(DCM::DCM_DumpElements): Group: 10, Length: 12",
        "(DCM::DCM_DumpElements): 10 0 4",
        "(DCM::DCM_DumpElements): /PAT Group Length/",
        "(DCM::DCM_DumpElements): c 12",
        "(DCM::DCM_DumpElements): 10 20 4",
        "(DCM::DCM_DumpElements): /PAT Patient ID/",
        "(DCM::DCM_DumpElements): ID1 ",
        "(DCM::DCM_DumpElements): Group: 28, Length: 28",
        "(DCM::DCM_DumpElements): 28 0 4",
        "(DCM::DCM_DumpElements): /IMG Group Length/",
        "(DCM::DCM_DumpElements): 1c 28",
        "(DCM::DCM_DumpElements): 28 11 20",
        "(DCM::DCM_DumpElements): /IMG Columns/",
        "(DCM::DCM_DumpElements): 1 1",
        "(DCM::dumpUS) 1",
        "(DCM::dumpUS) 2",
        "(DCM::dumpUS) 3",
        "(DCM::dumpUS) 4",
        "(DCM::dumpUS) 5",
        "(DCM::dumpUS) 6",
        "(DCM::dumpUS) 7",
        "(DCM::dumpUS) 8",
        "(DCM::dumpUS) ",
        "(DCM::dumpUS) 9",
        "(DCM::dumpUS) 10",
        "(DCM::dumpUS) ",
        "(DCM::DCM_DumpElements): DCM Dump Elements Complete",
    };
    EXPECT_EQ(lines, expected);
    dcm->DCM_CloseObject(&o);
}

}  // namespace
