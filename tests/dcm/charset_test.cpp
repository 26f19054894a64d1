// Text values read per Specific Character Set: the single-byte sets, UTF-8, GB18030,
// the ISO 2022 forms with their escape sequences, and what unreadable bytes become.
#include <gtest/gtest.h>

#include <string>

#include "dcmcharset.h"

namespace {

// charset is the attribute's value as it stands in a data set, with a backslash between its terms;
// bytes is the raw text and utf8 the expected result.
struct Case {
    const char* name;
    const char* charset;
    std::string bytes;
    const char* utf8;
};

// A leading backslash leaves the first term empty, so text starts in the default set until an
// escape switches. ESC $ B selects two-byte Japanese codes, so the four bytes ;3ED are two
// characters, and ESC ( B returns to ASCII. Without a charset, valid UTF-8 is taken as such and
// other bytes as Latin-1: both C3 BC and FC give ü. EF BF BD is the replacement character U+FFFD;
// for an unknown escape it replaces only the ESC byte, and %G stays as text.
const Case kCases[] = {
    {"no charset, ASCII", "", "DOE^JOHN", "DOE^JOHN"},
    {"no charset, Latin-1 bytes", "", "M\xFCller^Zo\xEB", "Müller^Zoë"},
    {"no charset, UTF-8 bytes", "", "M\xC3\xBCller", "Müller"},
    {"ISO_IR 6", "ISO_IR 6", "DOE^JOHN", "DOE^JOHN"},
    {"ISO_IR 100", "ISO_IR 100", "M\xFCller^Zo\xEB", "Müller^Zoë"},
    {"ISO_IR 100 padded", "ISO_IR 100 ", "Buc^J\xE9r\xF4me", "Buc^Jérôme"},
    {"ISO_IR 101", "ISO_IR 101", "Wa\xB3\xEAsa", "Wałęsa"},
    {"ISO_IR 109", "ISO_IR 109", "\xC5\xE6", "Ċĉ"},
    {"ISO_IR 110", "ISO_IR 110", "\xA7\xB3", "§ŗ"},
    {"ISO_IR 144", "ISO_IR 144", "\xBB\xEE\xDA\xE1\xD5\xDC\xD1\xE3\xE0\xD3", "Люксембург"},
    {"ISO_IR 127", "ISO_IR 127", "\xE2\xC8\xC7\xCE", "قباخ"},
    {"ISO_IR 126", "ISO_IR 126", "\xC4\xE9\xEF\xED\xF5\xF3\xE9\xEF\xF2", "Διονυσιος"},
    {"ISO_IR 138", "ISO_IR 138", "\xF9\xF8\xE5\xEF", "שרון"},
    {"ISO_IR 148", "ISO_IR 148", "\xC7\xE9\xF0\xFE", "Çéğş"},
    {"ISO_IR 166", "ISO_IR 166", "\xB9\xD2\xC2", "นาย"},
    {"ISO_IR 13", "ISO_IR 13", "\xD4\xCF\xC0\xDE", "ﾔﾏﾀﾞ"},
    {"ISO_IR 192", "ISO_IR 192", "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE6\x9D\xB1",
     "Wang^XiaoDong=王^小東"},
    {"GB18030", "GB18030", "Wang^XiaoDong=\xCD\xF5^\xD0\xA1\xB6\xAB", "Wang^XiaoDong=王^小东"},
    {"ISO 2022 IR 87", "\\ISO 2022 IR 87",
     "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B",
     "Yamada^Tarou=山田^太郎=やまだ^たろう"},
    {"ISO 2022 IR 13 and 87", "ISO 2022 IR 13\\ISO 2022 IR 87",
     "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3=\x1B$B;3ED\x1B(J^\x1B$BB@O:\x1B(J", "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎"},
    {"ISO 2022 IR 149", "\\ISO 2022 IR 149",
     "Hong^Gildong=\x1B$)C\xFB\xF3^\x1B$)C\xD1\xCE\xD4\xD7=\x1B$)C\xC8\xAB^\x1B$)C\xB1\xE6\xB5\xBF",
     "Hong^Gildong=洪^吉洞=홍^길동"},
    {"ISO 2022 IR 58", "\\ISO 2022 IR 58", "Zhang^SanFeng=\x1B$)A\xD5\xC5^\xC8\xFD\xB7\xE1",
     "Zhang^SanFeng=张^三丰"},
    {"ISO 2022 IR 100", "ISO 2022 IR 100", "M\xFCller", "Müller"},
    {"ISO 2022 IR 6 with IR 144 switched in", "ISO 2022 IR 6\\ISO 2022 IR 144",
     "Ivan=\x1B-L\xB8\xD2\xD0\xDD", "Ivan=Иван"},
    // Bytes that cannot be read are marked; what follows them still is.
    {"ISO_IR 192, broken sequence", "ISO_IR 192", "A\xC3(B", "A\xEF\xBF\xBD(B"},
    {"ISO 2022, unknown escape", "\\ISO 2022 IR 87", "A\x1B%GB", "A\xEF\xBF\xBD%GB"},
    {"ISO 2022, G1 byte without a G1 set", "\\ISO 2022 IR 87", "A\xE9", "A\xEF\xBF\xBD"},
    {"ISO 2022 IR 87, cut off", "\\ISO 2022 IR 87", "\x1B$B;", "\xEF\xBF\xBD"},
    {"unknown term read as no charset", "ISO_IR 999", "Zo\xEB", "Zoë"},
};

}  // namespace

TEST(DcmCharacterSet, DecodesEachSetToUnicode) {
    for (const Case& c : kCases) {
        // Each case builds its own object, so no escape state carries over from one text to the
        // next.
        EXPECT_EQ(DcmCharacterSet(c.charset).decode(c.bytes), c.utf8) << c.name;
    }
}

TEST(DcmCharacterSet, KnowsWhichTermsItRecognises) {
    EXPECT_TRUE(DcmCharacterSet("").known());
    EXPECT_TRUE(DcmCharacterSet("ISO_IR 100").known());
    // An empty first term counts as known, but a single unknown term among several, as in the last
    // check, makes the whole value unknown.
    EXPECT_TRUE(DcmCharacterSet("\\ISO 2022 IR 87\\ISO 2022 IR 159").known());
    EXPECT_FALSE(DcmCharacterSet("ISO_IR 999").known());
    EXPECT_FALSE(DcmCharacterSet("ISO 2022 IR 6\\ISO 2022 IR 999").known());
}

// What the dump, the charset guess of a query answer and a value without a character set
// all take as UTF-8.
TEST(ValidUtf8, TakesWellFormedSequencesOnly) {
    // E2 82 AC is U+20AC, the euro sign. C0 AF would give 2F, a slash that fits in one byte, so
    // the longer form is refused; F5 80 80 80 would give 140000 hex, above the last code point.
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"Doe^John", true},
        {"M\xC3\xBCller", true},
        {"\xE2\x82\xAC", true},      // three bytes
        {"\xF0\x9F\x98\x80", true},  // four bytes
        {"M\xFCller", false},        // ISO 8859-1
        {"\xC3", false},             // cut off at the end
        {"\xE2\x82", false},
        {"\xC0\xAF", false},          // overlong
        {"\xF5\x80\x80\x80", false},  // beyond U+10FFFF
        {"\xC3\x28", false},          // no continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.bytes), c.valid) << c.bytes;
}
