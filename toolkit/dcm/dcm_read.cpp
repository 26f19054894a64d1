// The readers: DICOM streams in memory (DCM_ImportStream) and in files (DCM_OpenFile).
//
// Every length read from the input is checked against what remains of the enclosing level
// (and of the source) before anything is read, skipped or allocated, and sequences may nest
// only kMaxNesting levels deep, so that a crafted stream can neither overrun a buffer nor
// exhaust memory or the stack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "condition.h"
#include "dcm.h"
#include "dcm_internal.h"
#include "dcmdict.h"
#include "dcmsupport.h"

namespace {

// Size of the read-ahead window, and also the limit from which a read goes straight to its
// destination.
constexpr size_t kFileBuffer = 64 * 1024;

// Bounds of one nesting level. readLevel and readSequence each make one on the stack, point the
// reader at it and put the outer one back before they return.
struct Level {
    bool known;    // the level has a defined length
    uint64_t end;  // offset just past the level (the enclosing limit when not known)
};

}  // namespace

// Sets byte order and VR kind from a byte-order option value.
static void readerEncoding(bool& bigEndian, bool& explicitVR, uint32_t byteOrder) {
    switch (byteOrder) {
        case DcmOptions::ImplicitBigEndian:
            bigEndian = true;
            explicitVR = false;
            break;
        case DcmOptions::ExplicitLittleEndian:
            bigEndian = false;
            explicitVR = true;
            break;
        case DcmOptions::ExplicitBigEndian:
            bigEndian = true;
            explicitVR = true;
            break;
        // Implicit VR little endian, and also whatever other value is passed in.
        default:
            bigEndian = false;
            explicitVR = false;
            break;
    }
}

// State of one pass over a source, shared by the nested calls that read it. Each of them moves pos
// forward, so a sequence goes on exactly where its last item stopped. It lives on the stack of the
// opening function and is gone once the object is built.
struct DCM::Reader {
    // Source: bytes in memory or an open file (or both: a file whose bytes are in memory,
    // read from memory, its values left on disk read through the descriptor later).
    const unsigned char* mem = nullptr;
    int fd = -1;
    uint64_t sourceSize = 0;
    uint64_t pos = 0;
    // Window over the file: buffer holds the bytes from bufferStart on, bufferLength of them
    // valid. It stays unused when mem is set.
    std::vector<unsigned char> buffer;
    uint64_t bufferStart = 0;
    size_t bufferLength = 0;

    bool fileReader = false;
    const char* fileName = "";
    uint32_t options = 0;
    bool bigEndian = false;
    bool explicitVR = false;
    // Set when pixel data was located but not read; openDescriptor then hands the descriptor to
    // the object instead of closing it.
    bool leftOnDisk = false;
    uint32_t oddLengths = 0;
    // The object declares a multi-byte ISO 2022 character set (Japanese, Korean, Chinese):
    // there a "," byte can be half of a character, so names keep their commas.
    bool multiByteCodes = false;
    int streamVR = -1;  // VR code the last explicit header named (-1: none)
    // Must point at a level before remaining() is called; the functions that create a Reader set
    // the outermost one.
    Level* level = nullptr;

    // Bytes left before the nearer of the level's end and the source's end: with a level end of
    // 500, a source of 400 bytes and pos at 380 it is 20. A position at or past the end gives 0
    // instead of wrapping round.
    uint64_t remaining() const {
        uint64_t end = std::min(level->end, sourceSize);
        return end > pos ? end - pos : 0;
    }
    const char* routine(const char* fileRoutine, const char* streamRoutine) const {
        return fileReader ? fileRoutine : streamRoutine;
    }

    // Copies up to n bytes from the current position; returns how many were copied.
    size_t read(void* destination, size_t n) {
        unsigned char* out = static_cast<unsigned char*>(destination);
        // Also keeps the subtraction in the next check from wrapping round.
        if (pos >= sourceSize) return 0;
        // The cut is at the end of the source, not of the level. Keeping a read inside its level
        // is the caller's task, by way of remaining().
        if (n > sourceSize - pos) n = static_cast<size_t>(sourceSize - pos);
        if (mem != nullptr) {
            std::memcpy(out, mem + pos, n);
            pos += n;
            return n;
        }
        size_t done = 0;
        while (done < n) {
            // Skipping data just moves pos, so each round tests whether it still falls in the
            // window. If it does not, the window is filled afresh from the new position.
            if (pos >= bufferStart && pos < bufferStart + bufferLength) {
                size_t offset = static_cast<size_t>(pos - bufferStart);
                size_t take = std::min(n - done, bufferLength - offset);
                std::memcpy(out + done, buffer.data() + offset, take);
                done += take;
                pos += take;
                continue;
            }
            // A large remainder is read straight into the destination without a second copy. The
            // window is not touched and stays valid for its own range.
            if (n - done >= kFileBuffer) {
                ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(pos));
                if (got <= 0) break;
                done += static_cast<size_t>(got);
                pos += static_cast<uint64_t>(got);
                continue;
            }
            if (buffer.empty()) buffer.resize(kFileBuffer);
            ssize_t got = ::pread(fd, buffer.data(), kFileBuffer, static_cast<off_t>(pos));
            // End of file or an error: the window is marked empty, and the caller learns of it
            // from a count smaller than it asked for.
            if (got <= 0) {
                bufferLength = 0;
                break;
            }
            bufferStart = pos;
            bufferLength = static_cast<size_t>(got);
        }
        return done;
    }

    void setEncoding(uint32_t byteOrder) { readerEncoding(bigEndian, explicitVR, byteOrder); }

    uint16_t u16(const unsigned char* p) const {
        return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                         : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint32_t u32(const unsigned char* p) const {
        return bigEndian
                   ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                   : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
};

// Settles the VR of tags that may be US or SS depending on the image. It works from what the
// object has learned so far, so the elements it depends on must come earlier in the stream; an
// item starts with its parent's pixel representation. Tags not listed keep the VR they have.
void DCM::resolveContextVR(const DcmObject* object, DcmElement* element) const {
    switch (element->tag) {
        case 0x00280106:
        case 0x00280107:
        case 0x00280108:
        case 0x00280109:
        case 0x00280110:
        case 0x00280111:
        case 0x00281201:
        case 0x00281202:
        case 0x00281203:
        case 0x00283002:
        case 0x00283006:
            element->vr = object->pixelRepresentation == 1 ? DCM_SS : DCM_US;
            break;
        case DCM_WAVEFORMDATA:
            if (std::strcmp(object->waveformInterpretation, "SS") == 0) element->vr = DCM_SS;
            break;
        default:
            break;
    }
}

// Binary VRs divide the length by the size of a value, so 12 bytes of UL give 3 and an empty US
// gives 0. Text VRs count the separators, so "A\B\C" gives 3 and empty text gives 1. readLevel
// calls this after the value has been normalised, so it sees the final length.
uint32_t DCM::computeMultiplicity(const DcmElement* element) const {
    switch (element->vr) {
        case DCM_AT:
        case DCM_FL:
        case DCM_SL:
        case DCM_UL:
            return element->length / 4;
        case DCM_FD:
            return element->length / 8;
        case DCM_SS:
        case DCM_US:
            return element->length / 2;
        // LT and ST are text, but a backslash is an ordinary character in them, so they always
        // count as one value.
        case DCM_DD:
        case DCM_LT:
        case DCM_OT:
        case DCM_SQ:
        case DCM_ST:
        case DCM_UK:
        case DCM_RT:
        case DCM_Contextual:
        case DCM_OB:
        case DCM_OW:
        case DCM_Delimiter:
            return 1;
        default:
            if (!support_.isStringVR(element->vr)) return 1;
            if (element->value == nullptr) return 1;
            {
                const char* p = static_cast<const char*>(element->value);
                return 1 + static_cast<uint32_t>(std::count(p, p + element->length, '\\'));
            }
    }
}

// Whether a Specific Character Set value names a multi-byte ISO 2022 code element.
static bool namesMultiByteISO2022(const unsigned char* value, uint32_t length) {
    // The length is given explicitly because the value need not end with a NUL.
    const std::string text(reinterpret_cast<const char*>(value), length);
    for (const char* term :
         {"ISO 2022 IR 87", "ISO 2022 IR 159", "ISO 2022 IR 149", "ISO 2022 IR 58"}) {
        const std::string::size_type at = text.find(term);
        // "ISO 2022 IR 87" must not match the start of a longer number.
        if (at != std::string::npos) {
            // The term counts at the end of the text or before a non-digit: "ISO 2022 IR 58\"
            // matches, "ISO 2022 IR 587" does not.
            const std::string::size_type end = at + std::strlen(term);
            if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end])))
                return true;
        }
    }
    return false;
}

// Cleans a text value in place by the habits of its VR, then updates its length and padding. Since
// the length changes, it must run before the multiplicity is computed and before the item's size
// is added to the object.
void DCM::normaliseValue(DcmElementItem* item, bool keepNameCommas) const {
    DcmElement& e = item->element;
    if (e.value == nullptr || e.length == 0 || e.length == DCM_UNDEFINED_LENGTH) return;
    char* p = static_cast<char*>(e.value);
    std::string text(p, e.length);
    std::string out;
    auto trimRight = [](std::string& s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
    };
    switch (e.vr) {
        case DCM_AS:
        case DCM_CS:
        case DCM_DS:
        case DCM_IS:
        case DCM_LO:
        case DCM_SH: {
            size_t a = text.find_first_not_of(' ');
            out = a == std::string::npos ? std::string() : text.substr(a);
            trimRight(out);
            break;
        }
        // Keeps digits, range hyphens and value separators: "2024.01.31" becomes "20240131".
        case DCM_DA:
            for (char c : text) {
                if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '\\') out += c;
            }
            break;
        // Keeps the fraction point as well: "12:30:05.5" becomes "123005.5".
        case DCM_TM:
            for (char c : text) {
                if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                    c == '\\') {
                    out += c;
                }
            }
            break;
        // Leading blanks are part of the layout of free text, so just the trailing ones go.
        case DCM_LT:
        case DCM_ST:
            out = text;
            trimRight(out);
            break;
        case DCM_UI:
            out = text;
            // Takes off at most one NUL and then at most one blank, the padding a UID may carry.
            if (!out.empty() && out.back() == '\0') out.pop_back();
            if (!out.empty() && out.back() == ' ') out.pop_back();
            break;
        case DCM_PN: {
            trimRight(text);
            // The trailing blanks are already gone; with a multi-byte character set nothing else
            // may be changed.
            if (keepNameCommas) {
                out = text;
                break;
            }
            // A comma becomes the component separator and blanks after either separator are
            // dropped, so "DOE, JOHN" and "DOE^ JOHN" both become "DOE^JOHN".
            for (size_t i = 0; i < text.size(); ++i) {
                char c = text[i];
                if (c == ',' || c == '^') {
                    out += '^';
                    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
                } else {
                    out += c;
                }
            }
            break;
        }
        default:
            // Other VRs keep their bytes, length and padding as they were read.
            return;
    }
    // The cleaned text is never longer than the value, so it fits the item's storage.
    const uint32_t n = static_cast<uint32_t>(out.size());
    std::memcpy(p, out.data(), n);
    e.length = n;
    // The element length leaves the pad out and paddedLength includes it: 7 characters left give 7
    // and 8. A UID is padded with a NUL, other text with a blank.
    if (n & 1) p[n] = e.vr == DCM_UI ? '\0' : ' ';
    item->paddedLength = n + (n & 1);
}

// First half of an element header: reads the tag and looks up its VR. An end exactly at an element
// boundary is reported as DCM_STREAMCOMPLETE, which readLevel takes as the normal end.
// readVRLength must follow to read the other half.
CONDITION DCM::readGroupElement(Reader& r, DcmObject* object, DcmElement* element) {
    const uint64_t left = r.remaining();
    if (left == 0) return DCM_STREAMCOMPLETE;
    // Every source has a known size, so a stream that ends inside a header is too short.
    if (left < 4) return push(DCM_ILLEGALSTREAMLENGTH, static_cast<long>(left), "readFile");
    unsigned char b[4];
    if (r.read(b, 4) != 4) return push(DCM_FILEACCESSERROR, r.fileName, "readGroupElement");
    // The object's size counts the bytes taken from the stream as they are read; readLevel uses it
    // to find the end of the meta group.
    object->size += 4;
    const uint16_t group = r.u16(b);
    const uint16_t number = r.u16(b + 2);
    verboseLine("(DCM::readGroupElement) %04x %04x", group, number);
    // Clears the caller's uninitialised element before the tag is set and the dictionary
    // consulted.
    std::memset(element, 0, sizeof *element);
    element->tag = DCM_MAKETAG(group, number);
    dictionary_.findElement(element);  // DCM_UK when unknown
    if (element->vr == DCM_Contextual) resolveContextVR(object, element);
    return DCM_NORMAL;
}

// Second half of the header. The four bytes are a 32-bit length in implicit VR, or two VR letters
// and a 16-bit length in explicit VR; long VRs have a further 32-bit length after them. On success
// a defined length is known to fit in what remains, and the functions that read or skip the value
// rely on that.
CONDITION DCM::readVRLength(Reader& r, DcmObject* object, DcmElement* element) {
    uint64_t left = r.remaining();
    if (left == 0) return DCM_STREAMCOMPLETE;
    if (left < 4) return push(DCM_ILLEGALSTREAMLENGTH, static_cast<long>(left), "readVRLength");
    unsigned char b[4];
    if (r.read(b, 4) != 4) return push(DCM_FILEACCESSERROR, r.fileName, "readVRLength");
    object->size += 4;
    const uint16_t group = DCM_TAG_GROUP(element->tag);
    const uint16_t number = DCM_TAG_ELEMENT(element->tag);
    r.streamVR = -1;
    // Items and delimiters carry no VR even in an explicit VR stream, so their four bytes are
    // always a length.
    if (r.explicitVR && element->vr != DCM_Delimiter) {
        char text[3] = {static_cast<char>(b[0]), static_cast<char>(b[1]), '\0'};
        const bool extended = (r.options & DcmOptions::ExtendedVRs) != 0;
        int streamVR = extended ? lookupExtendedVRCode(text) : lookupVRCode(text);
        if (streamVR < 0) {
            // Unprintable bytes are replaced so that the text can go into a message.
            for (char& c : text) {
                if (c != '\0' && !std::isprint(static_cast<unsigned char>(c))) c = '?';
            }
            return push(DCM_UNRECOGNIZEDVRCODE, text, "readVRLength");
        }
        // OB never replaces a VR the dictionary knows (pixel data and the like), but it
        // does name the VR of a tag the dictionary does not know. Nor does UN, which only
        // says that the sender did not know the VR.
        r.streamVR = streamVR;
        const bool namesNoVR = streamVR == DCM_OB || streamVR == DCM_UN;
        if (streamVR != element->vr && (!namesNoVR || element->vr == DCM_UK)) {
            // The stream's VR is taken when the dictionary has no definite one, or when the
            // options say to trust the stream. Otherwise a difference is an error, except for
            // pixel data, whose VR is set from the bits allocated in readElementValue.
            if (element->vr == DCM_UK || element->vr == DCM_Contextual ||
                (r.options & DcmOptions::TrustStreamVR) != 0) {
                element->vr = static_cast<DcmVR>(streamVR);
            } else if (element->tag != DCM_PIXELDATA) {
                return push(DCM_VRMISMATCH, text, element->tag);
            }
        }
        // The VR the stream wrote decides the layout of the header, even if the element keeps the
        // dictionary's VR. Using element->vr here would put the reader out of step. The two bytes
        // after a long VR's letters are not used.
        if (isLongVR(streamVR)) {
            left = r.remaining();
            if (left < 4)
                return push(DCM_ILLEGALSTREAMLENGTH, static_cast<long>(left), "readVRLength");
            unsigned char l[4];
            if (r.read(l, 4) != 4) return push(DCM_FILEACCESSERROR, r.fileName, "readVRLength");
            object->size += 4;
            element->length = r.u32(l);
        } else {
            element->length = r.u16(b + 2);
        }
    } else {
        element->length = r.u32(b);
    }
    verboseLine("(DCM::readVRLength) %s %u %06lx %s", lookupExtendedVRText(element->vr),
                element->length, static_cast<unsigned long>(r.pos), element->label);
    // An undefined length passes without these checks; the functions that read the value deal with
    // it.
    if (element->length != DCM_UNDEFINED_LENGTH) {
        if ((element->length & 1) && (r.options & DcmOptions::AcceptOddLengths) != 0) {
            // A sequence or item holding one is odd as well; only values count.
            if (group != 0xFFFE && element->vr != DCM_SQ) ++r.oddLengths;
        } else if (element->length & 1) {
            return push(DCM_UNEVENELEMENTLENGTH, group, number, static_cast<long>(element->length),
                        "readFile");
        }
        left = r.remaining();
        if (element->length > left) {
            return push(DCM_ELEMENTLENGTHERROR, group, number, static_cast<long>(element->length),
                        static_cast<long>(left), "readFile");
        }
    }
    return DCM_NORMAL;
}

// Measures encapsulated pixel data by stepping from fragment to fragment without reading their
// contents. The total includes the item headers and the closing delimiter: an empty offset table
// (8), a fragment of 1000 bytes (1008) and the delimiter (8) give 1024. The position is left
// behind the delimiter.
CONDITION DCM::scanCompressedPixels(Reader& r, DcmObject* /*object*/, uint32_t* total) {
    uint64_t scanned = 0;
    for (;;) {
        unsigned char b[8];
        if (r.read(b, 8) != 8) return push(DCM_FILEACCESSERROR, r.fileName, "scanCompressedPixels");
        scanned += 8;
        const uint16_t group = r.u16(b);
        const uint16_t number = r.u16(b + 2);
        const uint32_t length = r.u32(b + 4);
        verboseLine("(DCM::scanCompressedPixels): Sequence item: %4x %4x %u (%x)", group, number,
                    length, length);
        // Any tag that is not an item ends the scan, and its eight header bytes are already
        // counted.
        if (DCM_MAKETAG(group, number) != DCM_ITEM) break;
        const uint64_t left = r.remaining();
        if (length > left) {
            return push(DCM_ELEMENTLENGTHERROR, group, number, static_cast<long>(length),
                        static_cast<long>(left), "scanCompressedPixels");
        }
        r.pos += length;
        scanned += length;
    }
    verboseLine("(DCM::scanCompressedPixels): Scanned Bytes: %lu",
                static_cast<unsigned long>(scanned));
    // Keeps the total even: a fragment of 1001 bytes in place of 1000 gives 1025, and the byte
    // that follows is taken as padding to make 1026.
    if ((scanned & 1) && r.remaining() > 0) {
        r.pos += 1;
        scanned += 1;
    }
    // The total is stored in 32 bits and must not look like the undefined length either.
    if (scanned >= DCM_UNDEFINED_LENGTH) {
        return push(DCM_ELEMENTLENGTHERROR, 0x7FE0, 0x0010, static_cast<long>(scanned),
                    static_cast<long>(r.remaining()), "scanCompressedPixels");
    }
    *total = static_cast<uint32_t>(scanned);
    return DCM_NORMAL;
}

// Creates the item for an element that is not a sequence. Pixel data in a file is just located and
// left there; other values are read into memory and turned into host order. The item is passed to
// the caller on success alone, so a failure leaves it nothing to free.
CONDITION DCM::readElementValue(Reader& r, DcmObject* object, DcmElement* element,
                                DcmElementItem** itemOut) {
    *itemOut = nullptr;
    const uint16_t group = DCM_TAG_GROUP(element->tag);
    const uint16_t number = DCM_TAG_ELEMENT(element->tag);
    const int streamOrder = r.bigEndian ? DCM_BYTEORDER_BIG : DCM_BYTEORDER_LITTLE;
    DcmElementItem* item = nullptr;
    CONDITION cond;

    if (element->tag == DCM_PIXELDATA) {
        // Depends on the bits allocated being known already; they belong to group 0028, which
        // comes before group 7FE0.
        element->vr = object->bitsAllocated == 8 ? DCM_OB : DCM_OW;
        // Taken before the position moves on, since this offset is where the value is later read
        // from.
        const uint64_t start = r.pos;
        uint32_t streamLength = element->length;
        if (element->length == DCM_UNDEFINED_LENGTH) {
            cond = scanCompressedPixels(r, object, &streamLength);
            if (cond != DCM_NORMAL) return cond;
        } else {
            r.pos += element->length;  // checked against what remains by readVRLength
        }
        cond = newElementItem(element, false, &item);
        if (cond != DCM_NORMAL) return cond;
        item->byteOrder = streamOrder;
        item->fileOffset = static_cast<int64_t>(start);
        item->readPosition = 0;
        item->streamLength = streamLength;
        item->element.value = nullptr;
        if (!r.fileReader) {
            // In memory: keep a copy of the bytes (the raw fragments when encapsulated).
            void* block = std::realloc(item, sizeof(DcmElementItem) + streamLength + 1);
            // A failed realloc leaves the old block in place, so it still has to be freed.
            if (block == nullptr) {
                std::free(item);
                return push(DCM_MALLOCFAILURE, static_cast<long>(streamLength), "readFile");
            }
            item = static_cast<DcmElementItem*>(block);
            item->capacity = streamLength;
            // The bytes lie directly behind the item in the same block. The pointer is set after
            // the realloc because the block may have moved.
            item->element.value = reinterpret_cast<unsigned char*>(item + 1);
            std::memcpy(item->element.value, r.mem + start, streamLength);
        } else {
            // Tells openDescriptor to keep the file open for the object.
            r.leftOnDisk = true;
        }
        // An undefined length is the odd number 0xFFFFFFFF, so adding 1 wraps it round to 0.
        item->paddedLength = element->length + (element->length & 1);  // 0 when undefined
        object->size += item->paddedLength;
        *itemOut = item;
        return DCM_NORMAL;
    }

    // Pixel data was handled above and sequences go to readSequence, so no value that gets here
    // may have an undefined length.
    if (element->length == DCM_UNDEFINED_LENGTH) {
        return push(DCM_ELEMENTLENGTHERROR, group, number, static_cast<long>(element->length),
                    static_cast<long>(r.remaining()), "readFile");
    }
    cond = newElementItem(element, true, &item);
    if (cond != DCM_NORMAL) return cond;
    unsigned char* value = static_cast<unsigned char*>(item->element.value);
    if (element->length > 0 && r.read(value, element->length) != element->length) {
        std::free(item);
        return push(DCM_FILEACCESSERROR, r.fileName, "readFile");
    }
    // An AT value is a pair of 16-bit numbers, not one 32-bit number, so it needs its own
    // conversion in either byte order.
    if (item->element.vr == DCM_AT) {
        dcmTagsFromStream(value, element->length, r.bigEndian);
    } else if (r.bigEndian) {
        int unit = dcmSwapUnit(item->element.vr, element->tag, object->bitsAllocated);
        if (unit > 1) dcmSwapUnits(value, element->length, unit);
    }
    // The bytes have been swapped by now, so the item no longer has the stream's order. Pixel data
    // above keeps that order, as its bytes are not swapped here.
    item->byteOrder = DCM_BYTEORDER_LITTLE;
    // Stays at the length the stream had, even if normalising shortens the value and its padded
    // length below.
    item->streamLength = element->length;
    item->paddedLength = element->length;
    if (element->tag == 0x00080005)
        r.multiByteCodes = namesMultiByteISO2022(value, element->length);
    // Must come after the character set check, which needs the value as it was read and decides
    // whether names keep their commas.
    if ((r.options & DcmOptions::NormaliseText) != 0) normaliseValue(item, r.multiByteCodes);
    object->size += item->paddedLength;
    *itemOut = item;
    return DCM_NORMAL;
}

// Reads the items of a sequence, each as an object of its own through readLevel, which calls back
// here for deeper sequences. It ends at the defined length, at a tag that is not an item, or at
// the end of the enclosing level. On failure the items already read are released together with the
// sequence.
CONDITION DCM::readSequence(Reader& r, DcmObject* object, DcmElement* element,
                            DcmElementItem** itemOut, int depth) {
    *itemOut = nullptr;
    element->vr = DCM_SQ;
    DcmElementItem* item = nullptr;
    CONDITION cond = newElementItem(element, false, &item);
    if (cond != DCM_NORMAL) return cond;
    LST_HEAD list = LIST_New();
    if (list == nullptr) {
        std::free(item);
        return push(DCM_LISTFAILURE, "readSequence");
    }
    item->element.value = list;
    const uint64_t start = r.pos;
    Level* outer = r.level;
    // A sequence of 200 bytes at position 1000 ends at 1200. One of undefined length takes the
    // enclosing limit and relies on its delimiter.
    Level sequence{element->length != DCM_UNDEFINED_LENGTH,
                   element->length != DCM_UNDEFINED_LENGTH ? r.pos + element->length : outer->end};
    r.level = &sequence;
    const char* prefix = r.fileReader ? "(DCM::readSequence)" : "(DCM::readFile)";
    cond = DCM_NORMAL;
    // A sequence of length 0 skips the loop and keeps its empty list.
    while (element->length != 0) {
        uint64_t left = r.remaining();
        if (sequence.known && left == 0) break;
        verboseLine("%s Sequence Length: %lu %lx", prefix, static_cast<unsigned long>(left),
                    static_cast<unsigned long>(left));
        if (left == 0) break;  // end of stream ends an open sequence
        const uint64_t itemOffset = r.pos;
        if (left < 8) {
            cond = push(DCM_ILLEGALSTREAMLENGTH, static_cast<long>(left), "readFile");
            break;
        }
        unsigned char b[8];
        if (r.read(b, 8) != 8) {
            cond = push(DCM_FILEACCESSERROR, r.fileName, "readSequence");
            break;
        }
        const uint16_t group = r.u16(b);
        const uint16_t number = r.u16(b + 2);
        const uint32_t length = r.u32(b + 4);
        verboseLine("%s Sequence item: %4x %4x %u (%x)", prefix, group, number, length, length);
        // Normally the sequence delimiter; its eight bytes have been read, so the position is
        // already behind it.
        if (DCM_MAKETAG(group, number) != DCM_ITEM) break;
        if (length != DCM_UNDEFINED_LENGTH && length > r.remaining()) {
            cond = push(DCM_ELEMENTLENGTHERROR, group, number, static_cast<long>(length),
                        static_cast<long>(r.remaining()), "readFile");
            break;
        }
        // Checked before the recursive call, as each level of nesting uses stack space.
        if (depth + 1 > kMaxNesting) {
            cond = push(DCM_NESTINGTOODEEP, kMaxNesting, "readSequence");
            break;
        }
        DcmObject* child = nullptr;
        cond = readLevel(r, &child, depth + 1, length != DCM_UNDEFINED_LENGTH, length, object);
        if (cond != DCM_NORMAL) break;
        // The offset of the item's own tag, not of its first element.
        child->streamOffset = static_cast<uint32_t>(itemOffset);
        DcmSequenceItem* seq =
            static_cast<DcmSequenceItem*>(std::calloc(1, sizeof(DcmSequenceItem)));
        if (seq == nullptr) {
            DCM_CloseObject(&child);
            cond = push(DCM_MALLOCFAILURE, static_cast<long>(sizeof(DcmSequenceItem)), "readFile");
            break;
        }
        // Constructs the item in calloc memory, because such items are released with free.
        new (seq) DcmSequenceItem();
        seq->object = child;
        // Until the append succeeds the list does not own the item, so both the object and its
        // holder must be released here.
        if (LIST_Append(list, seq) != LST_NORMAL) {
            DCM_CloseObject(&child);
            std::free(seq);
            cond = push(DCM_LISTFAILURE, "readFile");
            break;
        }
    }
    // The level is a local variable, so the reader must stop pointing at it before either return.
    r.level = outer;
    if (cond != DCM_NORMAL) {
        freeItem(item);
        return cond;
    }
    const uint64_t consumed = r.pos - start;
    // Counts the item headers and the delimiter too. The cap keeps the value clear of 0xFFFFFFFF,
    // which would mean undefined.
    item->streamLength = static_cast<uint32_t>(std::min<uint64_t>(consumed, 0xFFFFFFF0u));
    item->paddedLength = item->streamLength;
    object->size += item->paddedLength;
    *itemOut = item;
    return DCM_NORMAL;
}

CONDITION DCM::readPreamble(Reader& r, DcmObject* object) {
    const uint64_t left = r.remaining();
    if (left < 132) return push(DCM_ILLEGALSTREAMLENGTH, static_cast<long>(left), "readPreamble");
    unsigned char magic[4];
    if (r.read(object->preamble, 128) != 128 || r.read(magic, 4) != 4) {
        return push(DCM_FILEACCESSERROR, r.fileName, "readPreamble");
    }
    // The 128 bytes and the four letters are part of the sum by which readLevel finds the end of
    // the meta group.
    object->size += 132;
    if (std::memcmp(magic, "DICM", 4) != 0) return DCM_FILEOPENFAILED;  // pushed by DCM_OpenFile
    object->hasPreamble = true;
    return DCM_NORMAL;
}

// Reads one object, either the whole data set (depth 0) or a sequence item. For each element it
// reads the header, lets readSequence or readElementValue build the item, checks the order and
// files the item under its group. The caller gets the object on success alone; on failure whatever
// was built is released here.
CONDITION DCM::readLevel(Reader& r, DcmObject** out, int depth, bool knownLength, uint64_t length,
                         const DcmObject* parent) {
    *out = nullptr;
    Level* outer = r.level;
    // An inner level can never reach past its outer one or past the source, whatever length it
    // claims.
    const uint64_t limit = std::min(outer->end, r.sourceSize);
    Level level{knownLength, knownLength ? std::min(r.pos + length, limit) : limit};
    DcmObject* object = nullptr;
    CONDITION cond = DCM_CreateObject(&object, r.options);
    if (cond != DCM_NORMAL) return cond;
    if (r.fileReader) {
        std::strncpy(object->fileName, r.fileName, DCM_LEN_FILENAME - 1);
        object->fd = r.fd;
        // Belongs to the outermost object alone; otherwise closing an item would delete the file.
        if (depth == 0 && (r.options & DcmOptions::RemoveFileOnClose) != 0) {
            object->removeFileOnClose = true;
        }
    }
    // An item may hold US or SS tags without giving the pixel representation itself, so it starts
    // with its parent's.
    if (parent != nullptr) object->pixelRepresentation = parent->pixelRepresentation;
    r.level = &level;

    // True while the meta group is being read, which happens just at the top of a file opened with
    // the MetaHeader option.
    bool metaPending = depth == 0 && r.fileReader && (r.options & DcmOptions::MetaHeader) != 0;
    // Starts below any real tag, so that even 0000,0000 is accepted first.
    int32_t lastGroup = -1;
    int32_t lastElement = -1;
    DcmGroupItem* current = nullptr;
    DcmElementItem* item = nullptr;

    if (knownLength && length == 0) goto done;
    if (metaPending) {
        cond = readPreamble(r, object);
        if (cond != DCM_NORMAL) goto failed;
    }
    for (;;) {
        if (level.known && r.remaining() == 0) break;
        DcmElement e;
        cond = readGroupElement(r, object, &e);
        if (cond == DCM_STREAMCOMPLETE) break;
        if (cond != DCM_NORMAL) goto failed;
        if (e.tag == DCM_WAVEFORMDATA) verboseLine("(DCM::readFile1): Found waveform");
        cond = readVRLength(r, object, &e);
        if (cond == DCM_STREAMCOMPLETE) break;
        if (cond != DCM_NORMAL) goto failed;
        if (e.tag == DCM_ITEMDELIMITATION || e.tag == DCM_SEQUENCEDELIMITATION) {
            // A defined-length item that still ends with a delimiter: keep the position in
            // step with the enclosing sequence.
            if (level.known) r.pos = std::max(r.pos, level.end);
            cond = DCM_NORMAL;
            goto done;
        }
        if (r.streamVR == DCM_UN && (e.length == DCM_UNDEFINED_LENGTH || e.vr == DCM_SQ) &&
            e.tag != DCM_PIXELDATA) {
            // A sequence sent as UN (its sender did not know the VR): its items are implicit
            // VR little endian, whether its length is defined or not.
            const bool bigEndian = r.bigEndian;
            const bool explicitVR = r.explicitVR;
            // The enclosing encoding is saved above and put back after the call, because the
            // elements that follow the sequence still use it.
            r.setEncoding(DcmOptions::ImplicitLittleEndian);
            cond = readSequence(r, object, &e, &item, depth);
            r.bigEndian = bigEndian;
            r.explicitVR = explicitVR;
        } else if (e.vr == DCM_SQ || (e.vr == DCM_UK && e.length == DCM_UNDEFINED_LENGTH)) {
            // An unknown element of undefined length can only be a sequence.
            cond = readSequence(r, object, &e, &item, depth);
        } else {
            cond = readElementValue(r, object, &e, &item);
        }
        if (cond != DCM_NORMAL) goto failed;
        item->element.vm = computeMultiplicity(&item->element);

        {
            const int32_t g = DCM_TAG_GROUP(e.tag);
            const int32_t n = DCM_TAG_ELEMENT(e.tag);
            // Tags must strictly increase, so a repeated tag is refused like one out of order. The
            // item is not in a list yet and is freed at the failed label.
            if (!(g > lastGroup || (g == lastGroup && n > lastElement))) {
                cond =
                    push(DCM_ELEMENTOUTOFORDER, g, n, r.routine("checkAttributeOrder", "readFile"));
                goto failed;
            }
            lastGroup = g;
            lastElement = n;
            // As the tags increase, a group cannot come back once another has started, and
            // comparing with the latest group is enough.
            if (current == nullptr || current->group != g) {
                current = static_cast<DcmGroupItem*>(std::calloc(1, sizeof(DcmGroupItem)));
                if (current == nullptr) {
                    cond = push(DCM_ELEMENTCREATEFAILED, "handleGroupItem", g, 0xFFFF,
                                static_cast<int>(sizeof(DcmGroupItem)));
                    goto failed;
                }
                new (current) DcmGroupItem();
                current->group = static_cast<uint16_t>(g);
                current->elements = LIST_New();
                if (current->elements == nullptr ||
                    LIST_Append(object->groups, current) != LST_NORMAL) {
                    if (current->elements != nullptr) LIST_Free(&current->elements);
                    std::free(current);
                    current = nullptr;
                    cond = push(DCM_LISTFAILURE, "handleGroupItem");
                    goto failed;
                }
            }
            if (n == 0 && !object->groupLengths) {
                // Group lengths are not kept in this object; the meta group's still tells
                // where the data set (and its transfer syntax) begins.
                if (metaPending && e.tag == 0x00020000) updateSpecialElements(object, item);
                freeItem(item);
                item = nullptr;
            } else {
                if (n != 0) {
                    // Counts 8 header bytes per element and leaves the 4 extra bytes of long VRs
                    // to longVRCount, so the length can be worked out for either kind of VR. The
                    // group length element does not count itself.
                    current->baseLength += item->paddedLength + 8;
                    if (isLongVR(item->element.vr)) {
                        current->longVRCount++;
                        object->longVRCount++;
                    }
                }
                if (LIST_Append(current->elements, item) != LST_NORMAL) {
                    cond = push(DCM_LISTFAILURE, "readFile");
                    goto failed;
                }
                DcmElementItem* placed = item;
                // The list owns the item from here on; clearing the pointer keeps the failed label
                // from freeing it a second time.
                item = nullptr;
                updateObjectType(object, &placed->element);
                updateSpecialElements(object, placed);
            }
        }
        // The 144 bytes are the 132 of preamble and "DICM" plus the 12 of the group length
        // element, which does not count itself. A meta group length of 192 therefore ends the
        // group at 336. The encoding must change exactly here, before the next header is read.
        if (metaPending && object->metaGroupLength >= 0 &&
            static_cast<int64_t>(object->size) == object->metaGroupLength + 144) {
            metaPending = false;
            // A syntax other than these two, a compressed one for example, has its data set in
            // explicit VR little endian.
            r.setEncoding(object->transferSyntax == DcmOptions::ImplicitLittleEndian
                              ? DcmOptions::ImplicitLittleEndian
                          : object->transferSyntax == DcmOptions::ExplicitBigEndian
                              ? DcmOptions::ExplicitBigEndian
                              : DcmOptions::ExplicitLittleEndian);
        }
    }
done:
    // With the elements complete, the group lengths can be set from the sums gathered above.
    for (LstNode* node = LIST_First(object->groups); node != nullptr; node = node->next) {
        DcmGroupItem* group = static_cast<DcmGroupItem*>(node);
        setGroupLength(group);
        if (object->hasPreamble && group->group == 0x0002) {
            // The meta group is always explicit VR: its long VRs have 4 more header bytes,
            // so that the value shown is the one the file holds.
            DcmElementItem* first = LIST_FirstAs<DcmElementItem>(group->elements);
            if (first != nullptr && first->element.tag == 0x00020000 &&
                first->element.value != nullptr && first->element.length == 4) {
                // An element of 10 bytes with a short VR and one of 6 with a long VR give a base
                // length of 18 + 14 = 32, and 36 with the extra header bytes.
                const uint32_t value =
                    group->baseLength + 4 * static_cast<uint32_t>(group->longVRCount);
                std::memcpy(first->element.value, &value, 4);
            }
        }
    }
    r.level = outer;
    *out = object;
    return DCM_NORMAL;

// The outer level is restored here too, since the level is a local variable. An item that has not
// been filed yet is freed separately from the object.
failed:
    r.level = outer;
    if (item != nullptr) freeItem(item);
    if (verbose_ && (cond == DCM_ILLEGALSTREAMLENGTH || cond == DCM_UNEVENELEMENTLENGTH ||
                     cond == DCM_ELEMENTLENGTHERROR)) {
        // With verbose output on, shows how far the reader got before a length error; no text file
        // is written.
        DCM_DumpElements(&object, 0, 0, 0);
    }
    // The partial object never deletes or closes the file it came from.
    object->removeFileOnClose = false;
    object->ownsFile = false;
    object->fd = -1;
    DCM_CloseObject(&object);
    return cond;
}

// Reads a bare data set from memory; the MetaHeader option is ignored. Values, pixel data
// included, are copied into the object, so the caller's bytes are not needed afterwards. A length
// of 0 gives an empty object, even with a null pointer.
CONDITION DCM::DCM_ImportStream(const unsigned char* bytes, unsigned long length, uint32_t options,
                                DcmObject** object) {
    if (object == nullptr) return push(DCM_NULLADDRESS, "DCM_ImportStream");
    *object = nullptr;
    if ((options & DcmOptions::ByteOrderMask) == 0) return push(DCM_ILLEGALOPTION, "Byte order");
    if (bytes == nullptr && length > 0) return push(DCM_NULLADDRESS, "DCM_ImportStream");
    Reader r;
    r.mem = bytes;
    r.sourceSize = length;
    r.options = options & ~DcmOptions::MetaHeader;
    r.setEncoding(options & DcmOptions::ByteOrderMask);
    Level top{true, length};
    r.level = &top;
    CONDITION cond = readLevel(r, object, 0, true, length, nullptr);
    if (cond == DCM_NORMAL) (*object)->oddLengthElements = r.oddLengths;
    return cond;
}

// Fetches the value of 0008,0001 from the first 24 bytes of the file, which must hold two elements
// of 12 bytes each: the length of group 0008 and this one. The bytes are parsed as a small stream
// of their own.
CONDITION DCM::readLengthToEnd(int fd, const char* fileName, uint32_t options, uint32_t* length) {
    unsigned char head[24];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
        return push(DCM_FILEACCESSERROR, fileName, "(DCM)readLengthToEnd");
    }
    DcmObject* object = nullptr;
    // The length to end must not be looked for again in these 24 bytes, so that option is taken
    // out.
    CONDITION cond =
        DCM_ImportStream(head, sizeof head, options & ~DcmOptions::UseLengthToEnd, &object);
    if (cond != DCM_NORMAL) return cond;
    uint32_t value = 0;
    DcmElement e{};
    e.tag = 0x00080001;
    e.vr = DCM_UL;
    e.length = 4;
    e.value = &value;
    cond = DCM_GetElementValue(&object, &e, nullptr, nullptr);
    DCM_CloseObject(&object);
    if (cond != DCM_NORMAL) return cond;
    *length = value;
    return DCM_NORMAL;
}

CONDITION DCM::DCM_OpenFile(const char* fileName, uint32_t options, DcmObject** object) {
    if (object == nullptr || fileName == nullptr) return push(DCM_NULLADDRESS, "DCM_OpenFile");
    *object = nullptr;
    if ((options & 0xFF) == 0) return push(DCM_ILLEGALOPTION, "Byte order");
    int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    std::string name = fileName;
    // The second try turns backslashes into slashes and capitals into small letters: "DIR\IMG1"
    // becomes "dir/img1". The name that worked is the one passed on.
    if (fd < 0 && (options & DcmOptions::RetryLowerCaseName) != 0) {
        for (char& c : name) {
            c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    struct stat st {};
    // Needs a regular file, because the reader depends on a size known in advance.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return push(DCM_FILEOPENFAILED, fileName, "DCM_OpenFile");
    return openDescriptor(fd, name.c_str(), static_cast<uint64_t>(st.st_size), options, object);
}

// Parses from bytes, which must hold size bytes, but pixel data is still left to be read through
// fd later. The descriptor is taken over in all cases, also when the arguments are refused. The
// object keeps no pointer into bytes.
CONDITION DCM::DCM_OpenFileInMemory(const char* fileName, int fd, const unsigned char* bytes,
                                    uint64_t size, uint32_t options, DcmObject** object) {
    if (object == nullptr || fileName == nullptr || bytes == nullptr) {
        if (fd >= 0) ::close(fd);
        return push(DCM_NULLADDRESS, "DCM_OpenFile");
    }
    *object = nullptr;
    if ((options & 0xFF) == 0) {
        ::close(fd);
        return push(DCM_ILLEGALOPTION, "Byte order");
    }
    if (fd < 0) return push(DCM_FILEOPENFAILED, fileName, "DCM_OpenFile");
    return openDescriptor(fd, fileName, size, options, object, bytes);
}

// Common end of the ways to open a file. It takes over fd and either closes it or gives it to the
// object. It sets up the reader, runs readLevel from the top and turns a failure there into
// DCM_FILEOPENFAILED.
CONDITION DCM::openDescriptor(int fd, const char* fileName, uint64_t size, uint32_t options,
                              DcmObject** object, const unsigned char* bytes) {
    if (size == 0) {
        ::close(fd);
        return DCM_FILEACCESSERROR;
    }
    Reader r;
    r.mem = bytes;
    r.fd = fd;
    r.fileReader = true;
    r.fileName = fileName;
    r.sourceSize = size;
    r.options = options;
    uint64_t length = r.sourceSize;
    if ((options & DcmOptions::UseLengthToEnd) != 0) {
        uint32_t toEnd = 0;
        if (readLengthToEnd(fd, fileName, options, &toEnd) != DCM_NORMAL) {
            ::close(fd);
            return push(DCM_FILEOPENFAILED, fileName, "DCM_OpenFile");
        }
        // Reading starts behind the two elements just examined, and the length they gave counts
        // from there. readLevel cuts it to the size of the file if it claims more.
        r.pos = 24;
        length = toEnd;
    }
    if ((options & DcmOptions::MetaHeader) != 0) {
        // The meta group has a fixed encoding, whatever the byte order in the options; readLevel
        // changes it when the group ends.
        r.setEncoding(DcmOptions::ExplicitLittleEndian);
    } else {
        r.setEncoding(options & DcmOptions::ByteOrderMask);
    }
    Level top{true, r.sourceSize};
    r.level = &top;
    CONDITION cond = readLevel(r, object, 0, true, length, nullptr);
    if (cond != DCM_NORMAL) {
        ::close(fd);
        *object = nullptr;
        return push(DCM_FILEOPENFAILED, fileName, "DCM_OpenFile");
    }
    (*object)->oddLengthElements = r.oddLengths;
    // The descriptor is needed after this call just when pixel data stayed in the file. Otherwise
    // the values are in memory and the file can be closed at once.
    if (r.leftOnDisk) {
        (*object)->fd = fd;
        (*object)->ownsFile = true;
    } else {
        ::close(fd);
        (*object)->fd = -1;
    }
    return DCM_NORMAL;
}
