// Which settings line a C-MOVE destination resolves to, and which lines are unusable.
#include <gtest/gtest.h>

#include "MoveDestination.h"
#include "settings.h"

namespace {

// Loads one settings list and looks up a table of titles in it, checking the result, the fields
// filled in and the address built back from them. Unknown means that no line answers to the title,
// Invalid that a line does but its value cannot be used.
TEST(MoveDestination, LookupTable) {
    SettingsList settings;
    // The setting's name matches in any letter case, as the Archive line shows, while the title
    // after the dot must match exactly. Ports run from 1 to 65535, so LASTPORT is found and
    // PASTLAST, one higher, is not.
    settings.setLines({
        "AEtitle=KELDRIN",
        "MoveDestination.VIEWER=viewer.example:104",
        "movedestination.Archive=10.0.0.7:11112",
        "MoveDestination.VIEWER=other:1",  // a later line never wins
        "MoveDestination.NOPORT=host",
        "MoveDestination.BADPORT=host:70000",
        "MoveDestination.LASTPORT=host:65535",
        "MoveDestination.PASTLAST=host:65536",
        "MoveDestination.ZEROPORT=host:0",
        "MoveDestination.TEXTPORT=host:10x",
        "MoveDestination.EMPTYHOST=:104",
        "MoveDestination.V6=::1:104",
        "MoveDestination.=host:104",
        "MoveDestination.SECURE=tls://pacs.example:2762",
        "MoveDestination.TLSNOPORT=tls://pacs.example",
        "MoveDestination.TLSCASE=TLS://pacs.example:2762",
    });
    struct Case {
        const char* title;
        MoveDestinationLookup result;
        const char* host;
        int port;
        // Rows that leave this out expect a plain connection; only SECURE sets it.
        bool tls = false;
    } cases[] = {
        {"VIEWER", MoveDestinationLookup::Found, "viewer.example", 104},
        {"  VIEWER  ", MoveDestinationLookup::Found, "viewer.example", 104},
        {"Archive", MoveDestinationLookup::Found, "10.0.0.7", 11112},
        {"viewer", MoveDestinationLookup::Unknown, "", 0},  // the title's letter case counts
        {"ARCHIVE", MoveDestinationLookup::Unknown, "", 0},
        {"VIEW", MoveDestinationLookup::Unknown, "", 0},
        {"viewer.example:104", MoveDestinationLookup::Unknown, "", 0},
        {"", MoveDestinationLookup::Unknown, "", 0},
        {"NOPORT", MoveDestinationLookup::Invalid, "", 0},
        {"BADPORT", MoveDestinationLookup::Invalid, "", 0},
        {"LASTPORT", MoveDestinationLookup::Found, "host", 65535},
        {"PASTLAST", MoveDestinationLookup::Invalid, "", 0},
        {"ZEROPORT", MoveDestinationLookup::Invalid, "", 0},
        {"TEXTPORT", MoveDestinationLookup::Invalid, "", 0},
        {"EMPTYHOST", MoveDestinationLookup::Invalid, "", 0},
        {"V6", MoveDestinationLookup::Invalid, "", 0},
        {"SECURE", MoveDestinationLookup::Found, "pacs.example", 2762, true},
        {"TLSNOPORT", MoveDestinationLookup::Invalid, "", 0},
        {"TLSCASE", MoveDestinationLookup::Invalid, "", 0},  // the scheme is written in lower case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        MoveDestination where;
        EXPECT_EQ(findMoveDestination(settings, c.title, &where), c.result);
        // Checked for failed lookups too: BADPORT has a readable host, yet host must stay empty
        // and port 0, so no half-parsed destination reaches the caller.
        EXPECT_EQ(where.host, c.host);
        EXPECT_EQ(where.port, c.port);
        EXPECT_EQ(where.tls, c.tls);
        if (c.result == MoveDestinationLookup::Found) {
            EXPECT_EQ(where.address(),
                      (c.tls ? "tls://" : "") + std::string(c.host) + ":" + std::to_string(c.port));
        }
    }
}

}  // namespace
