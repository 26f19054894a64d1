// The upper layer's condition texts, as the log shows them.
#include <gtest/gtest.h>

#include "dulcond.h"
#include "settings.h"

// Looks up a sample of conditions in the message table and compares the texts, format placeholders
// included, because the lookup returns the raw pattern with nothing filled in. Conditions without
// an entry must give null.
TEST(DulMessages, TableTexts) {
    SettingsList settings;
    DULmessage messages(settings);
    struct Case {
        CONDITION cond;
        const char* text;
    } cases[] = {
        {0x10011, "Normal return from DUL routine"},
        {0x100015, "No requests for associations for this server"},
        {0x110012, "Unrecognized PDU type: %2x"},
        {0x220012, "DUL Illegal or ill-formed pdu of type: %02x"},
        {0x230014, "DUL Finite State Machine Error, State: %d Event %d"},
        {0x2B0014, "DUL Illegal PDU Length %d.  Max expected %d in %s"},
        {0x2F0012, "DUL Presentation Context translation failure in %s"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(messages.DUL_Message(c.cond), nullptr) << std::hex << c.cond;
        EXPECT_STREQ(messages.DUL_Message(c.cond), c.text);
    }
    EXPECT_EQ(messages.DUL_Message(DulStopped), nullptr);  // returned, never pushed
    EXPECT_EQ(messages.DUL_Message(0xC0012), nullptr);
    int count = 0;
    // The table ends at an entry whose text is null, which is not counted. Adding or removing an
    // entry means changing the 38 below.
    for (const CondMessage* m = DULmessage::table(); m->text != nullptr; ++m) ++count;
    EXPECT_EQ(count, 38);
}
