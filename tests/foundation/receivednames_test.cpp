#include "receivednames.h"

#include <gtest/gtest.h>

// Companion files sit beside the object under its name without ".dcm"; a name without
// ".dcm" (or only ".dcm") is kept whole, and a directory ending in ".dcm" is no name.
TEST(ReceivedNames, CompanionsBesideTheObject) {
    struct Case {
        const char* object;
        const char* text;
        const char* stem;
    };
    const Case cases[] = {
        {"/in/CT/1.2.3.dcm", "/in/CT/1.2.3.txt", "/in/CT/1.2.3"},
        {"1.2.3.dcm", "1.2.3.txt", "1.2.3"},
        {"/in/CT/1.2.3", "/in/CT/1.2.3.txt", "/in/CT/1.2.3"},  // nothing of the UID cut away
        {"/in/CT/.dcm", "/in/CT/.dcm.txt", "/in/CT/.dcm"},
        {"/in/x.dcm/1.2", "/in/x.dcm/1.2.txt", "/in/x.dcm/1.2"},
        {"/in/1.2.dcm.dcm", "/in/1.2.dcm.txt", "/in/1.2.dcm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        EXPECT_EQ(receivednames::companionOf(c.object, receivednames::kText), c.text);
        EXPECT_EQ(receivednames::stemOf(c.object), c.stem);
    }
    EXPECT_EQ(receivednames::companionOf("/t/9.dcm", receivednames::kThumbnail), "/t/9.gif");
    EXPECT_EQ(receivednames::companionOf("/t/9.dcm", receivednames::kShort), "/t/9.short");
}
