// The dictionary, the UID table and the support helpers.
#include <cctype>
#include <fstream>
#include <sstream>

#include "dcm_fixture.h"
#include "dcmcond.h"

namespace {

using DictionaryTest = DcmTest;

// The tag list the table was generated from: one line per group.
std::vector<std::pair<uint16_t, std::vector<uint32_t>>> expectedTags() {
    // KELDRIN_SOURCE_DIR has to come from the build. If the file cannot be opened the loop reads
    // nothing and the result is empty, which the caller checks for before comparing.
    std::ifstream in(std::string(KELDRIN_SOURCE_DIR) + "/tools/dcmdict_tags.txt");
    std::vector<std::pair<uint16_t, std::vector<uint32_t>>> groups;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream s(line);
        std::string group, count;
        // The first word is the group, the second is read to step past it, and the rest are
        // element numbers in hex. A line "0010 2 0010 0020" gives group 0x0010 with the tags
        // 0x00100010 and 0x00100020, in file order. A word that is not hex makes stoul throw,
        // which fails the test.
        s >> group >> count;
        uint16_t g = static_cast<uint16_t>(std::stoul(group, nullptr, 16));
        std::vector<uint32_t> tags;
        std::string element;
        while (s >> element) tags.push_back(uint32_t(g) << 16 | std::stoul(element, nullptr, 16));
        groups.emplace_back(g, tags);
    }
    return groups;
}

// The table itself is compared with a fresh run of its generator in pydicom_test.cpp.
TEST_F(DictionaryTest, TableHasTheGroupsEntriesAndOrderOfTheTagList) {
    auto expected = expectedTags();
    ASSERT_FALSE(expected.empty());
    // This must stop the test, because the loop below uses the table's index on the expected list
    // and would run past its end. The entry count inside the loop is asserted for the same reason.
    ASSERT_EQ(DCMdictionary::groupCount(), static_cast<int>(expected.size()));
    const DcmDictionaryGroup* groups = DCMdictionary::groups();
    for (int g = 0; g < DCMdictionary::groupCount(); ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(groups[g].group, expected[g].first);
        // Strictly ascending, so a group number can appear only once in the table.
        if (g > 0) {
            EXPECT_LT(groups[g - 1].group, groups[g].group);
        }
        ASSERT_EQ(groups[g].count, static_cast<int>(expected[g].second.size()));
        for (int i = 0; i < groups[g].count; ++i) {
            EXPECT_EQ(groups[g].entries[i].tag, expected[g].second[i]);
            // 47 characters and the closing NUL fill 48 bytes.
            EXPECT_LE(std::strlen(groups[g].entries[i].label), 47u);
        }
    }
}

// Each entry is found by its own tag, with its VR and label (the first one, should a
// group list a tag twice), and belongs to the group that lists it.
TEST_F(DictionaryTest, EveryEntryIsFoundByItsTag) {
    const DcmDictionaryGroup* groups = DCMdictionary::groups();
    for (int g = 0; g < DCMdictionary::groupCount(); ++g) {
        for (int i = 0; i < groups[g].count; ++i) {
            const DcmDictionaryEntry& entry = groups[g].entries[i];
            SCOPED_TRACE(entry.tag);
            EXPECT_EQ(DCM_TAG_GROUP(entry.tag), groups[g].group);
            const DcmDictionaryEntry* first = &entry;
            // Looks back through the group for an earlier entry with the same tag and stops at the
            // first one. If entries 3 and 5 shared a tag, the look-up of either would have to
            // answer with entry 3.
            for (int j = 0; j < i && first == &entry; ++j)
                if (groups[g].entries[j].tag == entry.tag) first = &groups[g].entries[j];
            DcmElement e{};
            e.tag = entry.tag;
            ASSERT_TRUE(dictionary->findElement(&e));
            EXPECT_EQ(e.vr, first->vr);
            EXPECT_STREQ(e.label, first->label);
        }
    }
    // Checked once after all look-ups: since the stack is never cleared in between, a condition
    // left by any of them would still be there.
    EXPECT_EQ(ConditionClass::depth(), 0);
}

// Every label starts with its group's prefix, which the dumps show.
TEST_F(DictionaryTest, GroupPrefixes) {
    struct Row {
        uint16_t group;
        const char* prefix;
    };
    // Rows are compared with the table by index, so they must stand in the table's own order,
    // ascending by group. A prefix of blanks is a real requirement too: those labels must begin
    // with five of them.
    const Row rows[] = {
        {0x0000, "CMD "},  {0x0002, "META "},      {0x0004, "DIR "},  {0x0008, "ID "},
        {0x0010, "PAT "},  {0x0018, "ACQ "},       {0x0020, "REL "},  {0x0028, "IMG "},
        {0x0032, "SDY "},  {0x0038, "VIS "},       {0x003A, "WAV "},  {0x0040, "PRC "},
        {0x0050, "DEV "},  {0x0054, "NMI "},       {0x0088, "MED "},  {0x2000, "BFS "},
        {0x2010, "BFB "},  {0x2020, "BIB "},       {0x2030, "BAB "},  {0x2040, "IOB "},
        {0x2100, "PJ "},   {0x2110, "PRINTER "},   {0x3002, "RT "},   {0x3004, "DVH "},
        {0x3006, "SSET "}, {0x300A, "     "},      {0x300C, "     "}, {0x300E, "     "},
        {0x4008, "RES "},  {0x5000, "CRV "},       {0x6000, "OLY "},  {0x7FE0, "PXL "},
        {0xFFFC, "Pad"},   {0xFFFE, "DELIMITER "},
    };
    const DcmDictionaryGroup* groups = DCMdictionary::groups();
    // A group added to the table without a row here fails at this point, before the loop could
    // read past the rows.
    ASSERT_EQ(DCMdictionary::groupCount(), static_cast<int>(std::size(rows)));
    for (int g = 0; g < DCMdictionary::groupCount(); ++g) {
        SCOPED_TRACE(rows[g].prefix);
        EXPECT_EQ(groups[g].group, rows[g].group);
        for (int i = 0; i < groups[g].count; ++i) {
            const char* label = groups[g].entries[i].label;
            if (groups[g].entries[i].tag == 0x21100099) continue;  // the one label without prefix
            EXPECT_EQ(std::strncmp(label, rows[g].prefix, std::strlen(rows[g].prefix)), 0) << label;
        }
    }
}

// Each tag goes through both look-ups, the one that leaves a condition and the one that does not,
// and they must agree on result, VR and label.
TEST_F(DictionaryTest, LookupsOfTheEdgeCases) {
    struct Case {
        uint32_t tag;
        CONDITION result;
        DcmVR vr;
        const char* label;
    };
    // A tag in an absent group reports the group, and an absent element in a listed group reports
    // the element. Element 0000 is different: it succeeds as a UL group length even where the
    // group is absent, as 0x00090000 shows. Group 0x6002 is not covered by the entries of 0x6000.
    // A null label means the text is not spelled out here.
    const Case cases[] = {
        {0x00100010, DCM_NORMAL, DCM_PN, "PAT Patient Name"},
        {0x00090010, DCM_UNRECOGNIZEDGROUP, DCM_UK, ""},
        {0x00090000, DCM_NORMAL, DCM_UL, "Unknown group length"},
        {0x00109999, DCM_UNRECOGNIZEDELEMENT, DCM_UK, ""},
        {0x00181075, DCM_NORMAL, DCM_DS, "ACQ Radionuclide Half Life"},
        {0x00181076, DCM_NORMAL, DCM_DS, "ACQ Radionuclide Positron Fraction"},
        {0x00180030, DCM_NORMAL, DCM_LO, "ACQ Radionuclide (RET)"},
        {0x60023000, DCM_UNRECOGNIZEDGROUP, DCM_UK, ""},
        {0x60003000, DCM_NORMAL, DCM_OW, "OLY Data"},
        {0x00280106, DCM_NORMAL, DCM_Contextual, nullptr},
        {0x7FE00010, DCM_NORMAL, DCM_OT, "PXL Pixel Data"},
        {0x00000000, DCM_NORMAL, DCM_UL, "CMD Group Length"},
        {0x00280100, DCM_NORMAL, DCM_US, "IMG Bits Allocated"},
        {0x00080010, DCM_NORMAL, DCM_RT, "ID Recognition Code (RET)"},
        {0xFFFEE00D, DCM_NORMAL, DCM_Delimiter, "DELIMITER Item Delimitation Item"},
        {0xFFFCFFFC, DCM_NORMAL, DCM_OB, "Pad item"},
        {0x21100099, DCM_NORMAL, DCM_SH, "Printer Queue ID"},
        {0x00001030, DCM_NORMAL, DCM_AE, "CMD AE Title"},
        {0x00001031, DCM_NORMAL, DCM_US, "CMD Message ID"},
        {0x003A0103, DCM_NORMAL, DCM_CS, "WAV Data Value Representation"},
        {0x003A1000, DCM_NORMAL, DCM_Contextual, "WAV Waveform Data"},
    };
    for (const Case& c : cases) {
        // The trace prints the tag in decimal: 0x00100010 appears as 1048592.
        SCOPED_TRACE(c.tag);
        ConditionClass::clearForTest();
        DcmElement e{};
        e.tag = c.tag;
        // Deliberately wrong starting values: a failed look-up must replace them with DCM_UK and
        // an empty label, not leave them standing.
        e.vr = DCM_AE;
        std::strcpy(e.label, "junk");
        EXPECT_EQ(dictionary->DCM_LookupElement(&e), c.result);
        EXPECT_EQ(e.vr, c.vr);
        if (c.label != nullptr) {
            EXPECT_STREQ(e.label, c.label);
        }
        // A failure leaves exactly one condition. This count holds only because the stack was
        // cleared for this row.
        EXPECT_EQ(ConditionClass::depth(), c.result == DCM_NORMAL ? 0 : 1);
        // The readers' look-up: the same answer, and never a condition.
        ConditionClass::clearForTest();
        DcmElement quiet{};
        quiet.tag = c.tag;
        quiet.vr = DCM_AE;
        std::strcpy(quiet.label, "junk");
        EXPECT_EQ(dictionary->findElement(&quiet), c.result == DCM_NORMAL);
        EXPECT_EQ(quiet.vr, c.vr);
        // Compared with the first look-up's answer, so the row without a label of its own is
        // covered as well.
        EXPECT_STREQ(quiet.label, e.label);
        EXPECT_EQ(ConditionClass::depth(), 0);
    }
    ConditionClass::clearForTest();
    DcmElement e{};
    e.tag = 0x00109999;
    dictionary->DCM_LookupElement(&e);
    EXPECT_EQ(ConditionClass::textAt(0),
              "DCM unrecognized element: (0010 9999) in DCM_LookupElement");
}

TEST_F(DictionaryTest, LabelsOtherCodeMatches) {
    // The comparison is exact, trailing blanks included: "SDY Requesting Physician " without its
    // last blank would fail. Changing a label's spacing in the table therefore breaks this test.
    const std::pair<uint32_t, const char*> labels[] = {
        {0x00100020, "PAT Patient ID"},
        {0x00080050, "ID Accession Number"},
        {0x00100040, "PAT Patient Sex"},
        {0x00100030, "PAT Patient Birthdate"},
        {0x00080090, "ID Referring Physician's Name"},
        {0x00081060, "ID Name of Physician(s) Reading Study"},
        {0x00321032, "SDY Requesting Physician "},
        {0x00081050, "ID Performing Physician's Name"},
        {0x00080080, "ID Institution Name"},
        {0x00321030, "SDY Study Reason"},
        {0x00101005, "PAT Patient's Birth Name "},
        {0x00180023, "ACQ MR Acquisition Type "},
        {0x00880000, "MED Media Group Length "},
        {0x21000020, "PJ execution status of print job"},
        {0x21100010, "PRINTER printer device status"},
    };
    for (const auto& [tag, label] : labels) {
        DcmElement e{};
        e.tag = tag;
        ASSERT_EQ(dictionary->DCM_LookupElement(&e), DCM_NORMAL);
        EXPECT_STREQ(e.label, label);
    }
}

TEST_F(DictionaryTest, UidTableAndLookup) {
    // Adding or removing a UID means changing this number too.
    ASSERT_EQ(UIDclass::tableSize(), 58);
    UidRecord r{};
    EXPECT_EQ(uids->UID_Lookup("1.2.840.10008.5.1.4.1.1.2", &r), UID_NORMAL);
    EXPECT_EQ(r.type, UID_SOPCLASS);
    EXPECT_STREQ(r.description, "CT Image Storage");
    EXPECT_STREQ(r.originator, "NEMA");
    EXPECT_EQ(uids->UID_Lookup(KELDRIN_IMPLEMENTATION_CLASS_UID, &r), UID_NORMAL);
    EXPECT_EQ(r.type, UID_IMPLEMENTATIONCLASS);
    EXPECT_STREQ(r.originator, KELDRIN_ORGANISATION_CODE);
    EXPECT_EQ(ConditionClass::depth(), 0);

    // A value to recognise afterwards: a failed look-up fills in uid, description and originator
    // but leaves type alone, so the 9 must survive.
    r.type = 9;
    EXPECT_EQ(uids->UID_Lookup("1.2.840.10008.1.2.4.50", &r), UID_UIDNOTFOUND);
    EXPECT_STREQ(r.uid, "1.2.840.10008.1.2.4.50");
    EXPECT_STREQ(r.description, "UID Not Found");
    EXPECT_STREQ(r.originator, "NONE");
    EXPECT_EQ(r.type, 9);
    // Index 0 is the bottom of the stack, and the stack was empty before the failed look-up.
    EXPECT_EQ(ConditionClass::textAt(0),
              "UID Could not find UID 1.2.840.10008.1.2.4.50 in UID_Lookup");
    // A prefix of a known UID is not a match.
    EXPECT_EQ(uids->UID_Lookup("1.2.840.10008.1", &r), UID_UIDNOTFOUND);
}

TEST_F(DictionaryTest, ImplementationClassUidIsAValid29CharacterUid) {
    const std::string uid = KELDRIN_IMPLEMENTATION_CLASS_UID;
    EXPECT_EQ(uid.size(), 29u);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(uid.rfind("2.25.", 0), 0u);
    std::istringstream parts(uid);
    std::string part;
    while (std::getline(parts, part, '.')) {
        // Has to stop the test, because the next check reads the first character of the part.
        ASSERT_FALSE(part.empty());
        // A component may be a single 0 but may not begin with one: "0" and "25" pass, "025" does
        // not.
        EXPECT_TRUE(part == "0" || part[0] != '0') << part;
        // isdigit() is undefined for negative values, which a plain char can hold; hence the cast.
        for (char c : part) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)));
    }
}

TEST_F(DictionaryTest, ListToStringJoinsTexts) {
    // The list links are in the base class and the text lies behind them, so DCM_ListToString is
    // told by an offset where to find the text in each node.
    struct Node : LstNode {
        char text[16];
    };
    LST_HEAD list = LIST_New();
    // These nodes live on the stack and must never reach free(), so they are taken off the list
    // one by one before the list itself is freed.
    Node nodes[3];
    const char* texts[] = {"A", "BC", "D"};
    for (int i = 0; i < 3; ++i) {
        std::strcpy(nodes[i].text, texts[i]);
        LIST_Append(list, &nodes[i]);
    }
    // The node type is not standard-layout (it derives from LstNode), so measure the offset.
    const size_t offset = static_cast<size_t>(
        nodes[0].text - reinterpret_cast<char*>(static_cast<LstNode*>(&nodes[0])));
    // A pointer that is neither null nor usable shows that the call really sets its result; it
    // must not be read or freed.
    char* joined = reinterpret_cast<char*>(1);
    ASSERT_EQ(support->DCM_ListToString(list, offset, &joined), DCM_NORMAL);
    EXPECT_STREQ(joined, "A\\BC\\D");
    // The joined text is allocated for the caller, who releases it with free().
    std::free(joined);
    while (LIST_TakeFirst(list)) {
    }
    joined = reinterpret_cast<char*>(1);
    // An empty list is no error: the result is a null pointer and not an empty string, so a caller
    // has to allow for that.
    EXPECT_EQ(support->DCM_ListToString(list, offset, &joined), DCM_NORMAL);
    EXPECT_EQ(joined, nullptr);
    EXPECT_EQ(support->DCM_ListToString(nullptr, 0, &joined), DCM_NORMAL);
    LIST_Free(&list);
}

TEST_F(DictionaryTest, VRTextsAndConditionTexts) {
    EXPECT_STREQ(lookupVRText(DCM_PN), "PN");
    EXPECT_STREQ(lookupVRText(DCM_Contextual), "  ");
    EXPECT_STREQ(lookupVRText(DCM_Delimiter), "");
    // A code without a text gives an empty string, not null.
    EXPECT_STREQ(lookupVRText(40), "");
    EXPECT_EQ(lookupVRCode("OW"), DCM_OW);
    // A VR text that is not in the table gives -1, so the result must be checked before it is used
    // as a VR.
    EXPECT_EQ(lookupVRCode("UN"), -1);
    EXPECT_EQ(lookupVRCode("UT"), -1);
    EXPECT_TRUE(support->isStringVR(DCM_DT));
    EXPECT_FALSE(support->isStringVR(DCM_US));
    EXPECT_STREQ(DCM_Message(DCM_NORMAL), "Normal return from DCM routine");
    // The placeholders take group, element, length and function name in that order, and the length
    // has to be passed as a long.
    EXPECT_STREQ(DCM_Message(DCM_UNEVENELEMENTLENGTH),
                 "DCM attempt to add data element (%x %x) with uneven length (%ld)  in %s");
    // Unlike the VR texts, a condition without a message gives null, so test the pointer before
    // printing it.
    EXPECT_EQ(DCM_Message(DCM_STREAMCOMPLETE), nullptr);
    EXPECT_STREQ(UID_Message(UID_GENERATEFAILED), "UID Failed to generate a uniqe identifier");
}

}  // namespace
