// The de-identification profile: the new UIDs' form and consistency, the actions at any
// depth on one object, the secret file, and the documentation page that lists the table.
#include "Deidentification.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "../dcm/dcm_fixture.h"
#include "BasicProfile.h"
#include "scratch_files.h"

using anonymization::Deidentifier;

namespace {

// The 128-bit number a decimal text stands for.
unsigned __int128 decimal(const std::string& digits) {
    unsigned __int128 n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

}  // namespace

TEST(Deidentification, ReplacementUidsAreConsistentUuidsPerSecret) {
    const Deidentifier one(std::string(32, 'a'), "KELDRIN");
    const Deidentifier other(std::string(32, 'b'), "KELDRIN");
    const std::string uid = "1.2.826.0.1.3680043.8.498.1234567890";
    const std::string replaced = one.replacementUid(uid);
    ASSERT_EQ(replaced.compare(0, 5, "2.25."), 0) << replaced;
    const std::string digits = replaced.substr(5);
    EXPECT_LE(replaced.size(), 64u);
    EXPECT_NE(digits[0], '0');
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    // A UUID of version 8 with the RFC 4122 variant.
    const unsigned __int128 n = decimal(digits);
    EXPECT_EQ(static_cast<unsigned>((n >> 76) & 0xf), 8u);
    EXPECT_EQ(static_cast<unsigned>((n >> 62) & 0x3), 2u);
    // The same UID, padded or not, gives the same new UID; another secret another one.
    EXPECT_EQ(one.replacementUid(uid + std::string(1, '\0')), replaced);
    EXPECT_EQ(one.replacementUid(uid + " "), replaced);
    EXPECT_NE(other.replacementUid(uid), replaced);
    EXPECT_NE(one.replacementUid(uid + "1"), replaced);
}

TEST(Deidentification, BurnedInAnnotationValues) {
    struct {
        const char* value;
        bool burnedIn;
    } cases[] = {{"YES", true}, {"YES ", true}, {" YES", true},
                 {"NO", false}, {"", false},    {"yes", false}};
    for (const auto& c : cases) EXPECT_EQ(Deidentifier::burnedIn(c.value), c.burnedIn) << c.value;
}

class DeidentifyObject : public DcmTest {};

TEST_F(DeidentifyObject, ActionsAtAnyDepth) {
    const Deidentifier profile(std::string(32, 'k'), "KELDRIN");
    DcmObject* o = create();
    addText(&o, 0x00080016, DCM_UI, "1.2.840.10008.5.1.4.1.1.2");  // a class: kept
    addText(&o, 0x00080018, DCM_UI, "1.2.3.4.5");                  // U
    addText(&o, 0x00080020, DCM_DA, "20021122");                   // Z
    addText(&o, 0x00080023, DCM_DA, "20021125");                   // Z/D: a dummy
    addText(&o, 0x00081070, DCM_PN, "Operator^Olga");              // X/Z/D: a dummy
    addText(&o, 0x00101010, DCM_AS, "071Y");                       // X
    addText(&o, 0x00100010, DCM_PN, "PROJ_00001");                 // kept: anonymised field
    addText(&o, 0x00080060, DCM_CS, "CT");                         // not listed: kept
    addText(&o, 0x00090010, DCM_LO, "PRIVATE CREATOR");            // private: removed
    addText(&o, 0x00091010, DCM_LO, "private value");
    addText(&o, 0x60003000, DCM_OW, std::string("ov", 2));  // overlay data: removed
    addText(&o, 0x00200052, DCM_UI, "7.8.9\\1.2.3.4.5");    // several UIDs
    DcmObject* reference = create();
    addText(&reference, 0x00081150, DCM_UI, "1.3.6.1.4.1.9590.100.1.1");  // a class UID
    addText(&reference, 0x00081155, DCM_UI, "1.2.3.4.5");
    addText(&reference, 0x00100010, DCM_PN, "Nested^Name");  // the field is kept on top only
    addText(&reference, 0x00191010, DCM_LO, "private in an item");
    addSequence(&o, 0x00081140, {reference});  // X/Z/U*: kept, its item de-identified
    DcmObject* other = create();
    addText(&other, 0x00100020, DCM_LO, "SEQ-ID");
    addSequence(&o, 0x00101002, {other});  // X: removed whole
    // An unknown tag's sequence read as bytes: an item holding a Patient's Name.
    const std::string itemBytes(
        "\xfe\xff\x00\xe0\x0c\x00\x00\x00\x10\x00\x10\x00\x04\x00\x00\x00A^B ", 20);
    addText(&o, 0x00441234, DCM_UK, itemBytes);
    addText(&o, 0x00441236, DCM_UK, "plain bytes!");  // not a sequence: kept
    DcmObject* person = create();
    addText(&person, 0x00080100, DCM_SH, "EMPLOYEE-4711");
    addSequence(&o, 0x00401101, {person});  // D: kept without items

    std::string instance;
    ASSERT_EQ(profile.apply(*dcm, &o, {0x00100010}, &instance), "");
    const std::string newUid = profile.replacementUid("1.2.3.4.5");
    EXPECT_EQ(instance, newUid);
    struct {
        uint32_t tag;
        std::string expected;
    } top[] = {
        {0x00080016, "1.2.840.10008.5.1.4.1.1.2"},
        {0x00080018, newUid},
        {0x00080020, ""},
        {0x00080023, "19000101"},
        {0x00081070, "ANONYMOUS"},
        {0x00101010, "<missing>"},
        {0x00100010, "PROJ_00001"},
        {0x00080060, "CT"},
        {0x00090010, "<missing>"},
        {0x00091010, "<missing>"},
        {0x60003000, "<missing>"},
        {0x00200052, profile.replacementUid("7.8.9") + "\\" + newUid},
        {0x00101002, "<missing>"},
        {0x00120062, "YES"},
        {0x00441234, "<missing>"},
        {0x00441236, "plain bytes!"},
    };
    for (const auto& c : top) {
        std::string v = value(&o, c.tag);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
        EXPECT_EQ(v, c.expected) << std::hex << c.tag;
    }
    DcmElementItem* sequence = item(o, 0x00081140);
    ASSERT_NE(sequence, nullptr);
    auto* first = LIST_FirstAs<DcmSequenceItem>(static_cast<LST_HEAD>(sequence->element.value));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(value(&first->object, 0x00081150), "1.3.6.1.4.1.9590.100.1.1");
    EXPECT_EQ(value(&first->object, 0x00081155), newUid);  // still points at the object
    EXPECT_EQ(value(&first->object, 0x00100010), "");
    EXPECT_EQ(value(&first->object, 0x00191010), "<missing>");
    DcmElementItem* emptied = item(o, 0x00401101);
    ASSERT_NE(emptied, nullptr);
    EXPECT_EQ(LIST_Size(static_cast<LST_HEAD>(emptied->element.value)), 0);
    DcmElementItem* method = item(o, 0x00120064);
    ASSERT_NE(method, nullptr);
    auto* code = LIST_FirstAs<DcmSequenceItem>(static_cast<LST_HEAD>(method->element.value));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(value(&code->object, 0x00080100), "113100");
    dcm->DCM_CloseObject(&o);
}

TEST(Deidentification, SecretIsMadeOnceOwnerOnlyAndNeverReplaced) {
    TempDir dir;
    const std::string path = (dir.path / Deidentifier::kSecretFileName).string();
    std::string secret, again;
    bool created = false;
    ASSERT_EQ(Deidentifier::loadOrCreateSecret(path, &secret, &created), "");
    EXPECT_TRUE(created);
    EXPECT_EQ(secret.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(Deidentifier::loadOrCreateSecret(path, &again, &created), "");
    EXPECT_FALSE(created);
    EXPECT_EQ(again, secret);
    // A damaged secret is refused and stays as it is.
    writeFile(path, "not hex\n");
    EXPECT_NE(Deidentifier::loadOrCreateSecret(path, &again, &created), "");
    EXPECT_EQ(readFile(path), "not hex\n");
}

// The documentation page states what is done to every attribute of the table.
TEST(Deidentification, DocumentationListsTheWholeTable) {
    std::ifstream in(std::string(KELDRIN_SOURCE_DIR) + "/docs/deidentification.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    ASSERT_FALSE(page.empty());
    for (size_t i = 0; i < anonymization::kBasicProfileSize; ++i) {
        const auto& entry = anonymization::kBasicProfile[i];
        char tag[16];
        std::snprintf(tag, sizeof tag, "(%04X,%04X)", entry.tag >> 16, entry.tag & 0xffff);
        const std::string row =
            std::string("| ") + tag + " | " + entry.name + " | " + entry.action + " | ";
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
}
