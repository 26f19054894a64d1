/*
 * Pushes, takes, reports and overflows conditions, then checks both the stack left behind and the
 * lines that reached the log. The stack is not part of a ConditionClass object: static calls read
 * it, it outlives the object, and each thread has its own. The fixture therefore clears it around
 * each test. Output runs from ConditionClass through a SynchLog into a view held in memory, whose
 * lines the tests compare.
 */
#include "condition.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "synchlog.h"

namespace {

class ConditionTest : public ::testing::Test {
  protected:
    // Cleared before as well as after, so a test starts from depth 0 whatever ran earlier on this
    // thread.
    void SetUp() override { ConditionClass::clearForTest(); }
    void TearDown() override { ConditionClass::clearForTest(); }
    // The log is built on the view, so the view has to be declared first; it is then also
    // destroyed last.
    MemoryLogView view;
    SynchLog log{view};
    SettingsList settings;
};

}  // namespace

TEST_F(ConditionTest, PushReturnsConditionAndFormats) {
    ConditionClass cond(settings, &log);
    // %2x pads to two places, so 0x9 becomes " 9" and two spaces follow the colon.
    EXPECT_EQ(cond.COND_PushCondition(0x110012, "Unrecognized PDU type: %2x", 0x9), 0x110012u);
    EXPECT_EQ(ConditionClass::textAt(0), "Unrecognized PDU type:  9");
    // A null format still pushes an entry, with a fixed text in place of the message.
    cond.COND_PushCondition(0x20012, nullptr);
    EXPECT_EQ(ConditionClass::textAt(1), "NULL Control string passed to PushCondition");
    // Longer texts are cut: 300 characters go in and 256 are kept.
    cond.COND_PushCondition(0x20012, "%s", std::string(300, 'x').c_str());
    EXPECT_EQ(ConditionClass::textAt(2), std::string(256, 'x'));
}

TEST_F(ConditionTest, TakeEmptiesOrPops) {
    ConditionClass cond(settings, &log);
    EXPECT_EQ(cond.COND_TakeCondition(false), COND_NORMAL);
    EXPECT_EQ(ConditionClass::depth(), 0);
    cond.COND_PushCondition(1, "a");
    EXPECT_EQ(cond.COND_TakeCondition(false), 1u);
    EXPECT_EQ(ConditionClass::depth(), 0);
    cond.COND_PushCondition(1, "a");
    cond.COND_PushCondition(2, "b");
    cond.COND_PushCondition(3, "c");
    // With false only the newest entry goes, so 3 is returned and 1 and 2 stay. With true the
    // newest is still what is returned, here 2, but the whole stack is emptied.
    EXPECT_EQ(cond.COND_TakeCondition(false), 3u);
    EXPECT_EQ(ConditionClass::depth(), 2);
    EXPECT_EQ(cond.COND_TakeCondition(true), 2u);
    EXPECT_EQ(ConditionClass::depth(), 0);
}

TEST_F(ConditionTest, DumpFormatAndReport) {
    ConditionClass cond(settings, &log);
    cond.COND_PushCondition(0x2fff2, "first");
    cond.COND_PushCondition(0x10011, "second");
    // The report returns the newest condition, writes the stack oldest first and leaves it empty.
    EXPECT_EQ(cond.COND_ReportConditions(), 0x10011u);
    ASSERT_EQ(view.lineCount(), 2);
    // The code is right-aligned in eight places after one space: five digits here get three more
    // spaces, and the four of 9999 in the overflow test get four.
    EXPECT_EQ(view.lines()[0], "(ConditionClass::dumpstack):    2fff2 first");
    EXPECT_EQ(view.lines()[1], "(ConditionClass::dumpstack):    10011 second");
    EXPECT_EQ(ConditionClass::depth(), 0);
    cond.dumpstack();  // empty stack writes nothing
    EXPECT_EQ(view.lineCount(), 2);
}

TEST_F(ConditionTest, OverflowDumpsAndKeepsOldest) {
    ConditionClass cond(settings, &log);
    for (int i = 0; i < 99; ++i) cond.COND_PushCondition(0x1000 + i, "entry %d", i);
    EXPECT_EQ(ConditionClass::depth(), 99);
    EXPECT_EQ(view.lineCount(), 0);
    // The hundredth push fills the stack. All 100 entries are dumped, the new one last, then the
    // overflow message makes 101 lines, and only the oldest entry, 0x1000, remains.
    cond.COND_PushCondition(0x9999, "last");
    ASSERT_EQ(view.lineCount(), 101);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(view.lines()[i].rfind("(ConditionClass::dumpstack): ", 0), 0u) << i;
    }
    EXPECT_EQ(view.lines()[99], "(ConditionClass::dumpstack):     9999 last");
    EXPECT_EQ(view.lines()[100], "(ConditionClass::COND_PushCondition): CONDITION Stack overflow");
    EXPECT_EQ(ConditionClass::depth(), 1);
    EXPECT_EQ(ConditionClass::conditionAt(0), 0x1000u);
}

TEST_F(ConditionTest, NoLogHandleIsSilent) {
    SettingsList bare;
    ConditionClass cond(bare, nullptr);
    cond.COND_PushCondition(1, "x");
    EXPECT_EQ(cond.COND_ReportConditions(), 1u);
}

TEST(ConditionValues, FieldsAndHelpers) {
    // The lowest hexadecimal digit is the severity, the next three are the facility and the rest
    // is the number: 0x2fff2 is number 2, facility 0xfff, severity 2.
    EXPECT_EQ(FORM_COND(FAC_DUL, SEV_SUCC, 1), 0x10011u);
    EXPECT_EQ(FORM_COND(FAC_SRV, SEV_SUCC, 1), 0x10081u);
    EXPECT_EQ(FORM_COND(FAC_APP, SEV_ERROR, 2), 0x2fff2u);
    EXPECT_EQ(CONDITION_Severity(0x230014), static_cast<uint32_t>(SEV_FATAL));
    EXPECT_EQ(CONDITION_Facility(0x230014), static_cast<uint32_t>(FAC_DUL));
}

TEST_F(ConditionTest, EachThreadReportsOnlyItsOwnConditions) {
    // Two associations served on two threads at once: each report holds its own lines only.
    ConditionClass cond(settings, &log);
    std::mutex viewLock;
    // Appends from both threads are serialized by the mutex. Deleting does nothing, so no reported
    // line is lost before the count below.
    class Locked : public LogView {
      public:
        Locked(std::mutex& m, std::vector<std::string>& lines) : m_(m), lines_(lines) {}
        void appendLine(const std::string& line) override {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back(line);
        }
        int lineCount() const override { return static_cast<int>(lines_.size()); }
        void deleteFirstLine() override {}

      private:
        std::mutex& m_;
        std::vector<std::string>& lines_;
    };
    std::vector<std::string> lines;
    Locked view(viewLock, lines);
    SynchLog shared(view);
    SettingsList threadSettings;
    auto work = [&](const char* name, CONDITION code) {
        ConditionClass own(threadSettings, &shared);
        // Each round ends with a report that empties the stack, so a depth other than 3 would mean
        // that pushes of another thread got in.
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 3; ++i) own.COND_PushCondition(code, "%s %d", name, i);
            EXPECT_EQ(ConditionClass::depth(), 3);
            EXPECT_EQ(own.COND_ReportConditions(), code);
        }
    };
    // This entry must survive both workers and stay out of their reports.
    cond.COND_PushCondition(0x70012, "main thread's");
    std::thread a(work, "alpha", 0x20012u);
    std::thread b(work, "beta", 0x30012u);
    a.join();
    b.join();
    EXPECT_EQ(ConditionClass::depth(), 1) << "the main thread's stack is its own";
    EXPECT_EQ(lines.size(), 2u * 200 * 3);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("main thread's"), std::string::npos);
        const bool alpha = line.find("   20012 alpha ") != std::string::npos;
        const bool beta = line.find("   30012 beta ") != std::string::npos;
        // Exactly one match is required: a line that pairs one thread's code with the other's name
        // matches neither.
        EXPECT_TRUE(alpha != beta) << line;
    }
}
