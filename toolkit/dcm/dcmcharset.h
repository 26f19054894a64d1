// Text values of a data object in Unicode: the bytes of a value are read in the
// character sets that the object's Specific Character Set (0008,0005) names, through
// the C library's iconv, and come out as UTF-8.
//
//   DcmCharacterSet charset(list.value("00080005"));   // once per object
//   std::string name = charset.decode(list.value("00100010"));
//
// Single-byte sets (ISO_IR 100 ... 166, 13), UTF-8 (ISO_IR 192), GB18030 and GBK are
// read as a whole; the "ISO 2022 ..." forms switch sets at their escape sequences
// (Japanese, Korean and Chinese multi-byte sets included). A value without any
// Specific Character Set is read as UTF-8 when it is valid UTF-8 and as ISO 8859-1
// otherwise (what such objects usually hold). Bytes a set cannot read become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Whether the bytes are well-formed UTF-8 (plain ASCII included): lead bytes C2..F4, each
// followed by its continuation bytes.
bool validUtf8(const char* p, size_t n);
inline bool validUtf8(const std::string& text) { return validUtf8(text.data(), text.size()); }

class DcmCharacterSet {
  public:
    // The value of Specific Character Set as stored: terms separated by "\".
    explicit DcmCharacterSet(const std::string& specificCharacterSet = std::string());

    std::string decode(const std::string& value) const;

    // Every term was recognised (an empty value counts as recognised).
    bool known() const { return known_; }

    // The graphic sets a value can switch between; public for the decoder's helpers.
    enum class Graphic {
        None,
        Ascii,
        JisRoman,     // JIS X 0201 Romaji in G0
        JisKatakana,  // JIS X 0201 Katakana in G1
        Jis0208,      // JIS X 0208, two bytes in G0
        Jis0212,      // JIS X 0212, two bytes in G0
        Ksx1001,      // KS X 1001, two bytes in G1
        Gb2312,       // GB 2312, two bytes in G1
        SingleByte,   // an ISO 8859 or TIS 620 set in G1 (iconv name below)
    };

  private:
    struct State {
        Graphic g0 = Graphic::Ascii;
        Graphic g1 = Graphic::None;
        const char* g1Name = nullptr;  // iconv name of a SingleByte G1
    };
    std::string decodeIso2022(const std::string& value) const;

    bool known_ = true;
    bool iso2022_ = false;
    bool unspecified_ = false;
    const char* whole_ = nullptr;  // iconv name when the value is read as a whole
    State initial_;
};
