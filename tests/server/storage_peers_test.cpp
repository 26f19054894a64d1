// Which calling AE titles, addresses and certificates StoragePeers admits.
#include <gtest/gtest.h>

#include "StoragePeers.h"

namespace {

TEST(StoragePeers, AdmissionTable) {
    const std::string list =
        " CT1 , MR1@10.0.0.5, PACS@::1, SECURE@127.0.0.1#CN=modality-7, ANYWHERE#CN=viewer";
    struct Case {
        const char* calling;
        const char* address;
        const char* commonName;
        bool admitted;
        const char* reason;  // a part of the reason for a refusal
    } cases[] = {
        {"CT1", "192.168.1.9", "", true, ""},
        {"CT1 ", "192.168.1.9", "", true, ""},                     // padded as on the wire
        {"ct1", "192.168.1.9", "", false, "not in StoragePeers"},  // letter case counts
        {"CT", "192.168.1.9", "", false, "not in StoragePeers"},
        {"MR1", "10.0.0.5", "", true, ""},
        {"MR1", "10.0.0.6", "", false, "not from address 10.0.0.6"},
        {"PACS", "0:0:0:0:0:0:0:1", "", true, ""},  // one address, written another way
        {"PACS", "127.0.0.1", "", false, "not from address 127.0.0.1"},
        {"SECURE", "127.0.0.1", "modality-7", true, ""},
        {"SECURE", "127.0.0.1", "", false, "it showed none"},
        {"SECURE", "127.0.0.1", "modality-8", false, "certificate of modality-8"},
        {"SECURE", "127.0.0.2", "modality-7", false, "not from address"},
        {"ANYWHERE", "10.1.1.1", "viewer", true, ""},
        {"", "10.1.1.1", "", false, "not in StoragePeers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.calling) + " " + c.address + " " + c.commonName);
        std::string reason;
        EXPECT_EQ(storagePeerListed(list, c.calling, c.address, c.commonName, &reason), c.admitted);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

}  // namespace
