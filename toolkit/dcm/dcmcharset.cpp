#include "dcmcharset.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

using Graphic = DcmCharacterSet::Graphic;

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Terms read as a whole, without code extensions.
struct WholeTerm {
    const char* term;
    const char* iconvName;
};
const WholeTerm kWholeTerms[] = {
    {"ISO_IR 6", "ASCII"},        {"ISO_IR 100", "ISO-8859-1"},  {"ISO_IR 101", "ISO-8859-2"},
    {"ISO_IR 109", "ISO-8859-3"}, {"ISO_IR 110", "ISO-8859-4"},  {"ISO_IR 144", "ISO-8859-5"},
    {"ISO_IR 127", "ISO-8859-6"}, {"ISO_IR 126", "ISO-8859-7"},  {"ISO_IR 138", "ISO-8859-8"},
    {"ISO_IR 148", "ISO-8859-9"}, {"ISO_IR 203", "ISO-8859-15"}, {"ISO_IR 166", "TIS-620"},
    {"ISO_IR 192", "UTF-8"},      {"GB18030", "GB18030"},        {"GBK", "GBK"},
};

// Terms with code extensions: the escape sequence that designates each set, the set,
// whether it goes to G0 or G1, and the iconv name of a single-byte G1 set.
struct ExtensionTerm {
    const char* term;
    const char* escape;  // bytes after ESC
    Graphic set;
    bool g1;
    const char* iconvName;
};
const ExtensionTerm kExtensionTerms[] = {
    {"ISO 2022 IR 6", "(B", Graphic::Ascii, false, nullptr},
    {"ISO 2022 IR 100", "-A", Graphic::SingleByte, true, "ISO-8859-1"},
    {"ISO 2022 IR 101", "-B", Graphic::SingleByte, true, "ISO-8859-2"},
    {"ISO 2022 IR 109", "-C", Graphic::SingleByte, true, "ISO-8859-3"},
    {"ISO 2022 IR 110", "-D", Graphic::SingleByte, true, "ISO-8859-4"},
    {"ISO 2022 IR 144", "-L", Graphic::SingleByte, true, "ISO-8859-5"},
    {"ISO 2022 IR 127", "-G", Graphic::SingleByte, true, "ISO-8859-6"},
    {"ISO 2022 IR 126", "-F", Graphic::SingleByte, true, "ISO-8859-7"},
    {"ISO 2022 IR 138", "-H", Graphic::SingleByte, true, "ISO-8859-8"},
    {"ISO 2022 IR 148", "-M", Graphic::SingleByte, true, "ISO-8859-9"},
    {"ISO 2022 IR 203", "-b", Graphic::SingleByte, true, "ISO-8859-15"},
    {"ISO 2022 IR 166", "-T", Graphic::SingleByte, true, "TIS-620"},
    {"ISO 2022 IR 13", ")I", Graphic::JisKatakana, true, nullptr},
    {"ISO 2022 IR 13", "(J", Graphic::JisRoman, false, nullptr},
    {"ISO 2022 IR 87", "$B", Graphic::Jis0208, false, nullptr},
    {"ISO 2022 IR 159", "$(D", Graphic::Jis0212, false, nullptr},
    {"ISO 2022 IR 149", "$)C", Graphic::Ksx1001, true, nullptr},
    {"ISO 2022 IR 58", "$)A", Graphic::Gb2312, true, nullptr},
};

std::string trimmed(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// iconv descriptors to UTF-8, opened once per thread and name.
class Converters {
  public:
    ~Converters() {
        for (auto& entry : open_) {
            if (entry.second != reinterpret_cast<iconv_t>(-1)) iconv_close(entry.second);
        }
    }
    iconv_t get(const char* name) {
        auto found = open_.find(name);
        if (found != open_.end()) return found->second;
        iconv_t cd = iconv_open("UTF-8", name);
        open_.emplace(name, cd);
        return cd;
    }

  private:
    std::map<std::string, iconv_t> open_;
};

// Appends the bytes read in the named set to out; unreadable bytes become U+FFFD.
void convert(const char* name, const std::string& bytes, std::string& out) {
    if (bytes.empty()) return;
    thread_local Converters converters;
    iconv_t cd = converters.get(name);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        out += kReplacement;
        return;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string input = bytes;
    char* in = &input[0];
    size_t inLeft = input.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* o = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = iconv(cd, &in, &inLeft, &o, &outLeft);
        out.append(buffer, o - buffer);
        if (result != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // A byte the set does not have (EILSEQ) or a sequence cut off at the end
        // (EINVAL): mark it and go on after it.
        out += kReplacement;
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* o = buffer;
    size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &o, &outLeft);
    out.append(buffer, o - buffer);
}

// The set and its iconv reading for bytes of one kind: the G0 sets read bytes below
// 0x80, the G1 sets bytes from 0x80 on.
struct Reading {
    const char* iconvName;  // null: copied as ASCII
    int width;              // bytes per character
    unsigned char highBit;  // added to each byte (G0 multi-byte sets read as EUC)
    const char* prefix;     // put before each character (JIS X 0212 in EUC-JP)
};

Reading readingOf(Graphic set, const char* singleByteName) {
    switch (set) {
        case Graphic::Ascii:
            return {nullptr, 1, 0, nullptr};
        case Graphic::JisRoman:
            return {"JIS_C6220-1969-RO", 1, 0, nullptr};
        case Graphic::JisKatakana:
            return {"SJIS", 1, 0, nullptr};  // its single bytes 0xA1 to 0xDF
        case Graphic::Jis0208:
            return {"EUC-JP", 2, 0x80, nullptr};
        case Graphic::Jis0212:
            return {"EUC-JP", 2, 0x80, "\x8F"};
        case Graphic::Ksx1001:
            return {"EUC-KR", 2, 0, nullptr};
        case Graphic::Gb2312:
            return {"GB2312", 2, 0, nullptr};
        case Graphic::SingleByte:
            return {singleByteName, 1, 0, nullptr};
        case Graphic::None:
            break;
    }
    return {"", 1, 0, nullptr};  // no such set: every byte unreadable
}

}  // namespace

bool validUtf8(const char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        size_t follow = 0;
        if (c < 0x80)
            follow = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            follow = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            follow = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            follow = 3;
        else
            return false;
        if (follow > 0 && i + follow >= n) return false;
        for (size_t k = 1; k <= follow; ++k) {
            if ((static_cast<unsigned char>(p[i + k]) & 0xC0) != 0x80) return false;
        }
        i += 1 + follow;
    }
    return true;
}

DcmCharacterSet::DcmCharacterSet(const std::string& specificCharacterSet) {
    std::vector<std::string> terms;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = specificCharacterSet.find('\\', start);
        terms.push_back(trimmed(specificCharacterSet.substr(start, slash - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Trailing padding, NULs included, is not part of the last term.
    for (std::string& term : terms) term.erase(term.find_last_not_of(std::string(" \0", 2)) + 1);

    if (terms.size() == 1 && terms[0].empty()) {
        unspecified_ = true;
        return;
    }
    // JIS X 0201 has no iconv set of its own: it is read as its two halves, as the
    // ISO 2022 form reads it.
    for (const std::string& term : terms) {
        if (term.rfind("ISO 2022", 0) == 0 || term == "ISO_IR 13") iso2022_ = true;
    }
    if (!iso2022_) {
        for (const WholeTerm& whole : kWholeTerms) {
            if (terms[0] == whole.term) whole_ = whole.iconvName;
        }
        if (whole_ == nullptr) {
            known_ = false;
            unspecified_ = true;
        }
        return;
    }
    // The first term's sets are in use at the start of each value.
    const std::string first = terms[0] == "ISO_IR 13" ? "ISO 2022 IR 13" : terms[0];
    for (const ExtensionTerm& extension : kExtensionTerms) {
        if (first != extension.term) continue;
        if (extension.g1) {
            initial_.g1 = extension.set;
            initial_.g1Name = extension.iconvName;
        } else {
            initial_.g0 = extension.set;
        }
    }
    for (const std::string& term : terms) {
        if (term.empty() || term == "ISO_IR 13") continue;
        bool found = false;
        for (const ExtensionTerm& extension : kExtensionTerms) found |= term == extension.term;
        if (!found) known_ = false;
    }
}

std::string DcmCharacterSet::decode(const std::string& value) const {
    if (iso2022_) return decodeIso2022(value);
    if (unspecified_) {
        if (validUtf8(value)) return value;
        std::string out;
        convert("ISO-8859-1", value, out);
        return out;
    }
    std::string out;
    convert(whole_, value, out);
    return out;
}

std::string DcmCharacterSet::decodeIso2022(const std::string& value) const {
    std::string out;
    State state = initial_;
    std::string run;  // bytes waiting to be read in one set
    Reading runReading{nullptr, 1, 0, nullptr};
    bool runOpen = false;
    auto finishRun = [&] {
        if (!runOpen) return;
        if (runReading.iconvName == nullptr)
            out += run;
        else if (runReading.iconvName[0] == '\0')
            for (size_t k = 0; k < run.size(); ++k) out += kReplacement;
        else
            convert(runReading.iconvName, run, out);
        run.clear();
        runOpen = false;
    };

    size_t i = 0;
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == 0x1B) {
            finishRun();
            bool matched = false;
            for (const ExtensionTerm& extension : kExtensionTerms) {
                const size_t length = std::strlen(extension.escape);
                if (value.compare(i + 1, length, extension.escape) != 0) continue;
                if (extension.g1) {
                    state.g1 = extension.set;
                    state.g1Name = extension.iconvName;
                } else {
                    state.g0 = extension.set;
                }
                i += 1 + length;
                matched = true;
                break;
            }
            if (!matched) {
                out += kReplacement;
                ++i;
            }
            continue;
        }
        // Control characters and space are the same in every set.
        const bool g1Byte = c >= 0x80;
        const Graphic set = g1Byte ? state.g1 : state.g0;
        if (!g1Byte && (c <= 0x20 || c == 0x7F)) {
            finishRun();
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const Reading reading = readingOf(set, state.g1Name);
        if (!runOpen || reading.iconvName != runReading.iconvName ||
            reading.width != runReading.width || reading.highBit != runReading.highBit ||
            reading.prefix != runReading.prefix) {
            finishRun();
            runReading = reading;
            runOpen = true;
        }
        if (reading.prefix != nullptr) run += reading.prefix;
        for (int k = 0; k < reading.width && i < value.size(); ++k, ++i)
            run += static_cast<char>(static_cast<unsigned char>(value[i]) | reading.highBit);
    }
    finishRun();
    return out;
}
