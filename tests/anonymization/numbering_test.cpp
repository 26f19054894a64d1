// Numbering of anonymous identifiers, the recomputation of the current identifier, the
// project identifier, and the translation between real and anonymous identifiers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Anonymization.h"
#include "dcmdumplist.h"
#include "settings.h"
#include "synchlog.h"

namespace fs = std::filesystem;
using Column = AnonymizationDatabase::Column;

namespace {

// Drives an Anonymization over a scratch directory and an in-memory settings list, and checks the
// numbers it hands out. A test calls start() first, then passes objects through anonymize(), which
// replaces their values in place; the returned list, the table and the current identifier show the
// outcome. Settings are shared with the object under test, so a change on either side is seen by
// the other. Later tests seed the database through its file, run calls from two threads, and check
// the rewriting of side-file text, which needs no database.
class NumberingTest : public ::testing::Test {
  protected:
    // The process id and the test name keep parallel runs and different tests out of each other's
    // database. The directory is emptied first, because rows left by an earlier run would shift
    // every expected number.
    void SetUp() override {
        base = fs::temp_directory_path() /
               ("keldrin_numbering_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base);
        settings.setLines({"BaseDir=" + base.string(), "ProjectLeader=PROJ"});
    }
    void TearDown() override { fs::remove_all(base); }

    // Must run before anonymize(), which dereferences anon without a check. startUp() comes before
    // setAutomatic(true), since the latter derives the current identifier from the rows that are
    // loaded.
    Anonymization& start() {
        anon = std::make_unique<Anonymization>(settings, &log);
        anon->startUp();
        anon->setAutomatic(true);
        return *anon;
    }

    // Leaves out some of the anonymized elements, such as 00321030, so that tests can see what
    // happens to a missing one. The name follows from the patient: "MRN1" gives "Real^MRN1".
    static DcmDumpList object(const std::string& patient, const std::string& accession,
                              const std::string& sex = "F") {
        DcmDumpList list;
        list.append("00100020", patient);
        list.append("00080050", accession);
        list.append("00100010", "Real^" + patient);
        list.append("00100040", sex);
        list.append("00100030", "19600101");
        list.append("00080090", "Referrer^R");
        list.append("00080080", "General Hospital");
        return list;
    }

    // Anonymises the values of an object; returns its list afterwards.
    DcmDumpList anonymize(const std::string& patient, const std::string& accession,
                          const std::string& sex = "F") {
        DcmDumpList list = object(patient, accession, sex);
        anon->anonymizeValues(list);
        return list;
    }

    // Declaration order matters: log is built on view, and anon receives settings and a pointer to
    // log, so anon is declared last and destroyed first.
    fs::path base;
    SettingsList settings;
    MemoryLogView view;
    SynchLog log{view};
    std::unique_ptr<Anonymization> anon;
};

// Fills just the anonymous record number; the other cells stay empty, which is enough for
// recomputing the current identifier.
AnonymizationDatabase::Row rowFor(const std::string& anonPatient) {
    AnonymizationDatabase::Row row(AnonymizationDatabase::kColumns);
    row[Column::AnonMedicalRecNo] = anonPatient;
    return row;
}

}  // namespace

// Patient numbers run across the project, study numbers within one patient. MRN1 with ACC1 and
// ACC2 gives PROJ_00001_00001 and PROJ_00001_00002, then MRN2 with ACC9 gives PROJ_00002_00001.
TEST_F(NumberingTest, StudiesAndImagesOfPatients) {
    Anonymization& a = start();
    EXPECT_EQ(a.currentIdentifier(), "PROJ_00001");

    DcmDumpList first = anonymize("MRN1", "ACC1");
    EXPECT_EQ(first.value("00100020"), "PROJ_00001");
    EXPECT_EQ(first.value("00100010"), "PROJ_00001");
    EXPECT_EQ(first.value("00080050"), "00001");
    EXPECT_EQ(first.value("00100040"), "X");
    EXPECT_EQ(first.value("00100030"), "XXXXXXXX");
    EXPECT_EQ(first.value("00321030"), "XXXXXXXXXXXXXXX");  // missing in the object: replaced too
    EXPECT_EQ(a.currentIdentifier(), "PROJ_00002");
    auto table = a.table();
    // Row 0 holds the titles, so one filed study makes two rows and the first study is row 1.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1][Column::Index], "1");
    EXPECT_EQ(table[1][Column::AnonID], "PROJ_00001_00001");
    EXPECT_EQ(table[1][Column::MedicalRecNo], "MRN1");
    EXPECT_EQ(table[1][Column::AccessionNo], "ACC1");
    EXPECT_EQ(table[1][6], "Real^MRN1");
    EXPECT_EQ(table[1][22], "");

    // Second study of the same patient.
    DcmDumpList second = anonymize("MRN1", "ACC2");
    EXPECT_EQ(second.value("00100020"), "PROJ_00001");
    EXPECT_EQ(second.value("00080050"), "00002");
    // A known patient uses up no patient number, so the next new one still gets 00002.
    EXPECT_EQ(a.currentIdentifier(), "PROJ_00002");
    table = a.table();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2][Column::AnonID], "PROJ_00001_00002");

    // A second image of the first study: no row, the same values.
    DcmDumpList again = anonymize("MRN1", "ACC1");
    // The pair of record number and accession number identifies the study; with both known, its
    // row is reused.
    EXPECT_EQ(a.table().size(), 3u);
    EXPECT_EQ(again.lines(), first.lines());

    // Another patient.
    DcmDumpList other = anonymize("MRN2", "ACC9");
    EXPECT_EQ(other.value("00100020"), "PROJ_00002");
    EXPECT_EQ(other.value("00080050"), "00001");
    EXPECT_EQ(a.table()[3][Column::AnonID], "PROJ_00002_00001");
    EXPECT_EQ(a.currentIdentifier(), "PROJ_00003");
    // The two identifying fields follow the current identifier, so they already show what the next
    // new patient will get.
    EXPECT_EQ(a.fields()[FieldPatientID].text, "PROJ_00003");
    EXPECT_EQ(a.fields()[FieldPatientName].text, "PROJ_00003");
}

TEST_F(NumberingTest, ClearedFieldKeepsTheRealValue) {
    Anonymization& a = start();
    a.setFieldEnabled(3, false);  // Patient Sex
    DcmDumpList first = anonymize("MRN1", "ACC1", "M");
    EXPECT_EQ(first.value("00100040"), "M");
    EXPECT_EQ(a.table()[1][9], "M");
    // Known patient, new study: the real value again, not the patient row's.
    DcmDumpList second = anonymize("MRN1", "ACC2", "O");
    // The first study of MRN1 was filed with "M". The "O" sent here has to win, because a cleared
    // field passes on what the object itself carries.
    EXPECT_EQ(second.value("00100040"), "O");
    // A known study with the field cleared later: the row's real value is copied.
    a.setFieldEnabled(3, true);
    // Enabling the field again does not turn this study's value into "X": ACC2 was filed while the
    // field was cleared, and further images follow its row.
    EXPECT_EQ(anonymize("MRN1", "ACC2", "O").value("00100040"), "O");
    a.setFieldEnabled(4, false);  // Patient Birthdate
    // The birthdate field was still enabled when ACC2 was filed, so that study first got the
    // replacement text; clearing the field brings the real date back for its next image.
    EXPECT_EQ(anonymize("MRN1", "ACC2", "O").value("00100030"), "19600101");
    EXPECT_EQ(a.table()[2][11], "19600101");
}

// A field unticked after a patient's first study: that patient's next study keeps its real
// value there, whatever the patient row holds; the other fields still follow the row.
TEST_F(NumberingTest, FieldUntickedForAKnownPatientsNewStudy) {
    struct Case {
        int field;
        const char* element;
        const char* real;  // the new study's own value
    } cases[] = {
        {FieldPatientID, "00100020", "MRN1"},
        {FieldPatientName, "00100010", "Real^MRN1"},
        {FieldAccessionNumber, "00080050", "ACC2"},
        {3, "00100040", "O"},         // Patient Sex
        {4, "00100030", "19600101"},  // Patient Birthdate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        fs::remove_all(base / "Receiver");
        Anonymization& a = start();
        EXPECT_NE(anonymize("MRN1", "ACC1").value(c.element), c.real);
        a.setFieldEnabled(c.field, false);
        const DcmDumpList second = anonymize("MRN1", "ACC2", "O");
        EXPECT_EQ(second.value(c.element), c.real);
        if (c.field != FieldPatientID) {
            EXPECT_EQ(second.value("00100020"), "PROJ_00001");
        }
        if (c.field != FieldAccessionNumber) {
            EXPECT_EQ(second.value("00080050"), "00002");
        }
        // The next patient is still the project's next number.
        a.setFieldEnabled(c.field, true);
        EXPECT_EQ(anonymize("MRN2", "ACC3").value("00100020"), "PROJ_00002");
    }
}

// Numbers a previous run gave out stay taken: the patient after one given a number skips
// every taken number that follows it, not only the first.
TEST_F(NumberingTest, NextPatientSkipsARunOfTakenNumbers) {
    Anonymization a(settings, nullptr);
    a.startUp();
    std::vector<AnonymizationDatabase::Row> rows = {AnonymizationDatabase::titleRow()};
    for (const char* p : {"PROJ_00002", "PROJ_00003", "PROJ_00004"}) rows.push_back(rowFor(p));
    AnonymizationDatabase file(a.databasePath(), nullptr);
    file.rows() = rows;
    ASSERT_TRUE(file.save());
    anon = std::make_unique<Anonymization>(settings, &log);
    anon->startUp();
    anon->setAutomatic(true);
    anon->setFieldText(FieldPatientID, "PROJ_00001");
    anon->setFieldText(FieldPatientName, "PROJ_00001");
    EXPECT_EQ(anonymize("MRN1", "ACC1").value("00100020"), "PROJ_00001");
    EXPECT_EQ(anon->currentIdentifier(), "PROJ_00005");
    EXPECT_EQ(anonymize("MRN2", "ACC2").value("00100020"), "PROJ_00005");
    EXPECT_EQ(anonymize("MRN3", "ACC3").value("00100020"), "PROJ_00006");
}

// Covers values that end in no usable number. Numbering has to step over them and go on, both for
// studies and for patients.
TEST_F(NumberingTest, NumbersThatCannotBeFormed) {
    Anonymization& a = start();
    // An earlier study filed with its accession number left real.
    a.setFieldEnabled(FieldAccessionNumber, false);
    anonymize("MRN1", "ACC1");
    a.setFieldEnabled(FieldAccessionNumber, true);
    // ACC1 was filed under its real accession number and took no study number, so ACC2 is the
    // first to get one.
    EXPECT_EQ(anonymize("MRN1", "ACC2").value("00080050"), "00001");
    EXPECT_EQ(anonymize("MRN1", "ACC3").value("00080050"), "00002");
    // Drops the messages of the steps above, so that the count below covers just ACC4 and ACC5.
    view.clear();
    a.setFieldEnabled(FieldAccessionNumber, false);
    anonymize("MRN1", "ACC4");
    a.setFieldEnabled(FieldAccessionNumber, true);
    // ACC4 stands between ACC3 and ACC5 with a real accession number. The count resumes from
    // ACC3's 00002 and gives 00003, with a single message logged.
    EXPECT_EQ(anonymize("MRN1", "ACC5").value("00080050"), "00003");
    ASSERT_EQ(view.lines().size(), 1u);
    EXPECT_NE(view.lines()[0].find("is not a number"), std::string::npos);

    // A Patient ID replacement text without a number after its last "_".
    view.clear();
    // The text is used as it stands for MRN2. It does not belong to the project's series, where
    // MRN1's PROJ_00001 remains the highest.
    a.setFieldText(FieldPatientID, "STUDYGROUP");
    EXPECT_EQ(anonymize("MRN2", "B1").value("00100020"), "STUDYGROUP");
    EXPECT_EQ(a.currentIdentifier(), "PROJ_00002");  // one more than the project's highest
    ASSERT_EQ(view.lines().size(), 1u);
    EXPECT_NE(view.lines()[0].find("No patient number"), std::string::npos);
}

TEST_F(NumberingTest, RecomputedCurrentIdentifier) {
    struct Case {
        const char* name;
        std::vector<std::string> patients;
        const char* expected;
    } cases[] = {
        {"repeat", {"PROJ_00001", "PROJ_00002", "PROJ_00001"}, "PROJ_00003"},
        {"two", {"PROJ_00001", "PROJ_00002"}, "PROJ_00003"},
        {"none of the project", {"OTHER_00001", "OTHER_00002"}, "PROJ_00001"},
        {"empty table", {}, "PROJ_00001"},
        // Out of order the walk stops on a taken number; the next free one is given.
        {"out of order", {"PROJ_00002", "PROJ_00001"}, "PROJ_00003"},
        // ... and every taken number after it, not only the first.
        {"out of order, a run taken", {"PROJ_00002", "PROJ_00003", "PROJ_00001"}, "PROJ_00004"},
        {"gap", {"PROJ_00001", "PROJ_00003"}, "PROJ_00002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base / "Receiver");
        Anonymization a(settings, nullptr);
        a.startUp();
        // Rows are put in through the file, as a previous run would have left them.
        std::vector<AnonymizationDatabase::Row> rows = {AnonymizationDatabase::titleRow()};
        for (const std::string& p : c.patients) rows.push_back(rowFor(p));
        AnonymizationDatabase file(a.databasePath(), nullptr);
        file.rows() = rows;
        file.setCurrentIdentifier("100");
        ASSERT_TRUE(file.save());
        a.startUp();
        a.setFieldText(FieldAccessionNumber, "00042");
        a.setAutomatic(true);
        EXPECT_EQ(a.currentIdentifier(), c.expected);
        EXPECT_EQ(a.fields()[FieldPatientID].text, c.expected);
        EXPECT_EQ(a.fields()[FieldPatientName].text, c.expected);
        const bool anyOfProject = !c.patients.empty() && c.patients[0].rfind("PROJ_", 0) == 0;
        EXPECT_EQ(a.fields()[FieldAccessionNumber].text, anyOfProject ? "00042" : "00001");
    }
}

TEST_F(NumberingTest, ProjectIdentifier) {
    Anonymization& a = start();
    // The identifier is stored in upper case in the shared settings list, and the next
    // setAutomatic(true) builds the field texts from it.
    a.setProjectLeader("proj7");
    EXPECT_EQ(settings.value("ProjectLeader"), "PROJ7");
    a.setAutomatic(true);
    EXPECT_EQ(a.fields()[FieldPatientID].text, "PROJ7_00001");

    // No project identifier at all: NULL, also in the settings list.
    settings.setLines({"BaseDir=" + base.string()});
    // setLines() alone does not renumber; the identifier is picked up from the settings by this
    // call, so it follows each change of them.
    a.setAutomatic(true);
    EXPECT_EQ(settings.value("ProjectLeader"), "NULL");
    EXPECT_EQ(a.fields()[FieldPatientID].text, "NULL_00001");

    // A lower-case identifier from the settings file numbers in upper case throughout.
    settings.setLines({"BaseDir=" + base.string(), "ProjectLeader=low"});
    a.setAutomatic(true);
    EXPECT_EQ(anonymize("M1", "A1").value("00100020"), "LOW_00001");
    EXPECT_EQ(a.currentIdentifier(), "LOW_00002");
}

// The three studies become PROJ_00001_00001, PROJ_00001_00002 and PROJ_00002_00001. Which entries
// are filled decides the search: real numbers go first and overwrite the identifier, as the "x"
// case shows. Otherwise the underscores decide: two mean a study, one a patient, and other counts
// find nothing. Letter case of the identifier does not matter.
TEST_F(NumberingTest, Query) {
    Anonymization& a = start();
    anonymize("MRN1", "ACC1");
    anonymize("MRN1", "ACC2");
    anonymize("MRN2", "ACC3");
    const std::string none = Anonymization::kNoResults;
    struct Case {
        const char* name;
        QueryEntries in;
        QueryEntries out;
    } cases[] = {
        {"all empty", {"", "", ""}, {"", "", ""}},
        {"both", {"MRN1", "ACC2", ""}, {"MRN1", "ACC2", "PROJ_00001_00002"}},
        {"both, no match", {"MRN1", "ACC3", ""}, {"MRN1", "ACC3", none}},
        {"record number", {"MRN2", "", "x"}, {"MRN2", "", "PROJ_00002"}},
        {"unknown record number", {"NOPE", "", ""}, {"NOPE", "", none}},
        {"accession", {"", "ACC1", ""}, {"", "ACC1", "PROJ_00001_00001"}},
        {"study identifier", {"", "", "proj_00001_00002"}, {"MRN1", "ACC2", "PROJ_00001_00002"}},
        {"patient identifier", {"", "", "PROJ_00002"}, {"MRN2", "", "PROJ_00002"}},
        {"unknown study", {"", "", "PROJ_00001_00009"}, {none, "", "PROJ_00001_00009"}},
        {"three underscores", {"", "", "A_PROJ_00001_00001"}, {none, "", "A_PROJ_00001_00001"}},
        {"no underscore", {"", "", "PROJ"}, {none, "", "PROJ"}},
        // The last character does not count: one "_" before it.
        {"trailing underscore", {"", "", "PROJ_00002_"}, {none, "", "PROJ_00002_"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // query() writes its answer into the entries it is given, so each case works on a copy.
        QueryEntries e = c.in;
        a.query(e);
        EXPECT_EQ(e.medicalRecordNumber, c.out.medicalRecordNumber);
        EXPECT_EQ(e.accessionNumber, c.out.accessionNumber);
        EXPECT_EQ(e.identifier, c.out.identifier);
    }
}

// One thread files objects while the other calls what a user interface would. If a recomputation
// ran in the middle of a numbering, two patients could receive the same identifier.
TEST_F(NumberingTest, HandlersAndAnonymisationDoNotOverlap) {
    Anonymization& a = start();
    // 300 different accession numbers over 40 patients: i = 0, 40 and 80 all belong to MRN0, so
    // known and new patients alternate with the calls below.
    std::thread server([&] {
        for (int i = 0; i < 300; ++i)
            anonymize("MRN" + std::to_string(i % 40), "A" + std::to_string(i));
    });
    for (int i = 0; i < 300; ++i) {
        a.setAutomatic(true);
        QueryEntries e{"MRN1", "", ""};
        a.query(e);
        // Field 5 is not the Patient ID, so changing its text writes to shared state without
        // altering the identifiers checked later.
        a.setFieldText(5, "R" + std::to_string(i));
        (void)a.table();
    }
    // The table is read after the join, when all 300 objects have been filed.
    server.join();
    // Every patient has one anonymous identifier, and no two patients share one.
    std::map<std::string, std::string> anonymousOf, realOf;
    const auto table = a.table();
    for (size_t r = 1; r < table.size(); ++r) {
        const std::string& real = table[r][Column::MedicalRecNo];
        const std::string& anonymous = table[r][Column::AnonMedicalRecNo];
        // Checked with count() first, since operator[] would insert an empty string for a new key
        // and the comparison would fail.
        if (anonymousOf.count(real)) {
            EXPECT_EQ(anonymousOf[real], anonymous);
        }
        if (realOf.count(anonymous)) {
            EXPECT_EQ(realOf[anonymous], real);
        }
        anonymousOf[real] = anonymous;
        realOf[anonymous] = real;
    }
    EXPECT_EQ(anonymousOf.size(), 40u);
}

TEST(AnonymizationSideFile, ReplacesTheFirstLineOfEachName) {
    Anonymization::Values values;
    // The text carries the field's index, so the expected output shows which value went where: V0
    // for the Patient ID, V2 for the name, V7 for the requesting physician.
    for (int i = 0; i < kAnonymizedFieldCount; ++i) values[i] = "V" + std::to_string(i);
    // The first requesting physician line has a space before "=", and still counts as the first of
    // its name; the line without the space is then left alone.
    const std::string text =
        "PAT Patient Name=Real^Name\n"
        "PAT Patient ID=MRN1\n"
        "SDY Requesting Physician =Doe^J\n"
        "SDY Requesting Physician=not this one\n"
        "PAT Patient ID=second line stays\n"
        "IMG Rows=Data on disk\n";
    const std::string expected =
        "PAT Patient Name=V2\n"
        "PAT Patient ID=V0\n"
        "SDY Requesting Physician =V7\n"
        "SDY Requesting Physician=not this one\n"
        "PAT Patient ID=second line stays\n"
        "IMG Rows=Data on disk\n";
    // No "SDY Study Reason" line: none is added.
    std::array<bool, kAnonymizedFieldCount> all;
    all.fill(true);
    EXPECT_EQ(Anonymization::anonymizeSideText(text, values, all), expected);
    EXPECT_EQ(Anonymization::anonymizeSideText("", values, all), "");
    // A field left as it is keeps its line.
    std::array<bool, kAnonymizedFieldCount> notName = all;
    notName[FieldPatientName] = false;
    // 27 is the length of the first line with its newline, so just the name line is compared.
    EXPECT_EQ(Anonymization::anonymizeSideText(text, values, notName).substr(0, 27),
              "PAT Patient Name=Real^Name\n");
}
