#include "hextext.h"

#include <gtest/gtest.h>

// Every byte value goes out and comes back; anything but an even run of hexadecimal digits
// is refused (strtol would have taken a sign, spaces or "0x").
TEST(HexText, RoundTripAndRefusals) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    const std::string text = hexText(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "feff");
    std::string back;
    ASSERT_TRUE(bytesFromHex(text, &back));
    EXPECT_EQ(back, all);
    EXPECT_TRUE(bytesFromHex("ABcd", &back));
    EXPECT_EQ(back, std::string("\xab\xcd"));
    for (const char* bad : {"abc", " f0f", "-f0f", "0x12", "zz", "12 3"}) {
        back = "left";
        EXPECT_FALSE(bytesFromHex(bad, &back)) << bad;
        EXPECT_TRUE(back.empty()) << bad;
    }
}
