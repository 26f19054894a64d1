/*
 * Text is decoded one code point at a time, folded to plain lower-case letters where a table or a
 * fixed offset covers it, and written back as UTF-8. The searched text and the wanted text pass
 * through the same folding, so a plain substring search can match them across differences of case,
 * accent and name separator. A byte that cannot be decoded is copied as it is, and decoding
 * resumes at the next one.
 */
#include "searchform.h"

namespace {

// U+00C0 to U+00FF without accents, in lower case ("" for the signs × and ÷).
const char* const kLatin1[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y"};

// U+0100 to U+017F (Latin Extended-A): the first code point of each run and its letters.
struct Run {
    unsigned first;
    const char* letters;
};
// A run ends where the next one starts: U+0141 is at or above 0x139 and below 0x143, so it becomes
// "l". The entries must stay in ascending order, and the last one, with null letters, bounds the
// run before it and ends the loop in appendFolded.
const Run kExtendedA[] = {{0x100, "a"}, {0x106, "c"}, {0x10E, "d"},    {0x112, "e"},  {0x11C, "g"},
                          {0x124, "h"}, {0x128, "i"}, {0x132, "ij"},   {0x134, "j"},  {0x136, "k"},
                          {0x139, "l"}, {0x143, "n"}, {0x14C, "o"},    {0x152, "oe"}, {0x154, "r"},
                          {0x15A, "s"}, {0x162, "t"}, {0x168, "u"},    {0x174, "w"},  {0x176, "y"},
                          {0x179, "z"}, {0x17F, "s"}, {0x180, nullptr}};

void appendUtf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code point at text[at], its length in *length; -1 for a byte that starts no
// well-formed sequence.
long decodeAt(const std::string& text, std::size_t at, std::size_t* length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t count = lead < 0x80         ? 1
                        : (lead >> 5) == 6  ? 2
                        : (lead >> 4) == 14 ? 3
                        : (lead >> 3) == 30 ? 4
                                            : 0;
    if (count == 0 || at + count > text.size()) return -1;
    // The mask drops the length bits of the lead byte: for the two bytes C3 89 it is 0x1F, which
    // leaves 3, and the loop makes (3 << 6) | 9 = 0xC9.
    unsigned c = count == 1 ? lead : lead & (0x7F >> count);
    for (std::size_t i = 1; i < count; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return -1;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    *length = count;
    return static_cast<long>(c);
}

void appendFolded(std::string& out, unsigned c) {
    if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c + 0x20);
    } else if (c >= 0xC0 && c <= 0xFF) {
        out += kLatin1[c - 0xC0];
    } else if (c >= 0x100 && c <= 0x17F) {
        for (std::size_t i = 0; kExtendedA[i].letters != nullptr; ++i) {
            if (c < kExtendedA[i + 1].first) {
                out += kExtendedA[i].letters;
                return;
            }
        }
    } else if (c >= 0x391 && c <= 0x3A9) {  // Greek capitals
        appendUtf8(out, c + 0x20);
    } else if (c >= 0x410 && c <= 0x42F) {  // Cyrillic capitals
        appendUtf8(out, c + 0x20);
    } else if (c >= 0x400 && c <= 0x40F) {
        // These sixteen capitals have their small letters 0x50 further on, at 0x450 to 0x45F, not
        // 0x20 as in the range above.
        appendUtf8(out, c + 0x50);
    } else {
        appendUtf8(out, c);
    }
}

}  // namespace

std::string searchForm(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    bool space = false;
    for (std::size_t at = 0; at < utf8.size();) {
        std::size_t length = 1;
        const long c = decodeAt(utf8, at, &length);
        if (c < 0) {
            if (space && !out.empty()) out += ' ';
            space = false;
            out += utf8[at++];
            continue;
        }
        at += length;
        if (c == '^' || c == ' ' || c == '\t') {
            // The separator is only remembered; its space is written when something follows, so a
            // run gives one space and separators at either end of the text give none.
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        appendFolded(out, static_cast<unsigned>(c));
    }
    return out;
}

bool searchFormContains(const std::string& text, const std::string& wanted) {
    const std::string form = searchForm(wanted);
    // Wanted text made of separators only also folds to nothing and so matches every text.
    return form.empty() || searchForm(text).find(form) != std::string::npos;
}
