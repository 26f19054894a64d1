// The object dump: dumpList lines, the ".txt" file beside the object's file, verbose lines.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "condition.h"
#include "dcm.h"
#include "dcm_internal.h"
#include "dcmcharset.h"
#include "dcmsupport.h"
#include "platform.h"
#include "receivednames.h"

namespace {

// Cap for the text dumpObject sends to the dump list, the text file and the log. DCM_ElementValues
// passes 0 instead, so its values are not cut.
constexpr uint32_t kMaxValueText = 127;

// The value text of a text element, ending early at a NUL, line feeds made blanks for the
// VRs whose values are shown on one line. limit (0: none) cuts it to that many bytes; a
// value in UTF-8 is cut before the character the limit falls in, never inside it.
std::string valueText(const DcmElement& e, uint32_t limit) {
    std::string text;
    // An undefined length is a marker and not a byte count, so it must be turned away before
    // e.length bounds the search below. Both cases give an empty string.
    if (e.value == nullptr || e.length == DCM_UNDEFINED_LENGTH) return text;
    const char* p = static_cast<const char*>(e.value);
    // The value need not end in a NUL, so the search stops at e.length. Without a NUL the whole
    // length counts as text, and trailing blanks are kept.
    const void* nul = std::memchr(p, '\0', e.length);
    const uint32_t whole =
        nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - p) : e.length;
    uint32_t n = limit != 0 && whole > limit ? limit : whole;
    // Since n < whole, p[n] is the first byte dropped and can be read. A byte of the form 10xxxxxx
    // continues a character, so the cut moves back to that character's lead byte. With limit 127
    // and a two-byte character at offsets 126 and 127, p[127] is a continuation byte, n becomes
    // 126, and the character is dropped whole. Text in another encoding is cut at exactly the
    // limit.
    if (n < whole && validUtf8(p, whole)) {
        while (n > 0 && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80) --n;
    }
    text.assign(p, n);
    // Only line feeds change here, and only for these VRs. Others that isTextVR accepts, such as
    // ST, keep theirs, and carriage returns stay in all of them, so dumpObject cleans its own copy
    // before writing a line to the file.
    switch (e.vr) {
        case DCM_DS:
        case DCM_IS:
        case DCM_LO:
        case DCM_LT:
        case DCM_SH:
        case DCM_PN:
        case DCM_UT:
        case DCM_UC:
        case DCM_UR:
            for (char& c : text) {
                if (c == '\n') c = ' ';
            }
            break;
        default:
            break;
    }
    return text;
}

// Decides, for the dump and for DCM_ElementValues alike, which elements are shown through
// valueText. A VR added here reaches both outputs, but valueText needs its own entry if line feeds
// are to become blanks.
bool isTextVR(DcmVR vr) {
    switch (vr) {
        case DCM_AE:
        case DCM_AS:
        case DCM_CS:
        case DCM_DA:
        case DCM_DT:
        case DCM_ST:
        case DCM_TM:
        case DCM_UI:
        case DCM_DS:
        case DCM_IS:
        case DCM_LO:
        case DCM_LT:
        case DCM_SH:
        case DCM_PN:
        case DCM_UT:
        case DCM_UC:
        case DCM_UR:
            return true;
        default:
            return false;
    }
}

// Value number index of a US, SS, UL, SL or AT element (held in host order).
long binaryValue(const DcmElement& e, uint32_t index) {
    // The index is not checked against e.length, so callers first make sure that the value holds
    // that many units. The bytes are copied with memcpy because the buffer need not be aligned for
    // the wider types.
    const unsigned char* p = static_cast<const unsigned char*>(e.value);
    switch (e.vr) {
        case DCM_US: {
            uint16_t v;
            std::memcpy(&v, p + 2 * index, 2);
            return v;
        }
        case DCM_SS: {
            int16_t v;
            std::memcpy(&v, p + 2 * index, 2);
            return v;
        }
        case DCM_SL: {
            int32_t v;
            std::memcpy(&v, p + 4 * index, 4);
            return v;
        }
        default: {
            uint32_t v;
            std::memcpy(&v, p + 4 * index, 4);
            return static_cast<long>(v);
        }
    }
}

// The tag as eight upper-case hexadecimal digits and a NUL (as "%08X" writes it).
void hexTag(uint32_t tag, char* to) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Filled from the last digit backwards, with leading zeros kept: 0x00100020 becomes
    // "00100020". The caller's buffer must hold 9 bytes.
    for (int k = 7; k >= 0; --k) {
        to[k] = kDigits[tag & 0xF];
        tag >>= 4;
    }
    to[8] = '\0';
}

}  // namespace

// Walks groups and elements in list order and calls itself for the items of sequences. The object
// must already have passed checkObject. A null file means no text output.
void DCM::dumpObject(DcmObject* object, long valueCount, FILE* file, bool inItem) {
    verboseLine("(DCM::DCM_DumpElements): DCM Dump Elements");
    switch (object->type) {
        case DcmObjectUnknown:
            verboseLine("(DCM::DCM_DumpElements): Object type: UNKNOWN");
            break;
        case DcmObjectCommand:
            verboseLine("(DCM::DCM_DumpElements): Object type: COMMAND");
            break;
        case DcmObjectImage:
            verboseLine("(DCM::DCM_DumpElements): Object type: IMAGE");
            break;
        case DcmObjectElementList:
            verboseLine("(DCM::DCM_DumpElements): Object type: ELEMENT LIST");
            break;
        default:
            verboseLine("(DCM::DCM_DumpElements): Object type: Unknown (error)");
            break;
    }
    verboseLine("(DCM::DCM_DumpElements): Object size: %u", object->size);

    for (LstNode* gn = LIST_First(object->groups); gn != nullptr; gn = gn->next) {
        DcmGroupItem* group = static_cast<DcmGroupItem*>(gn);
        verboseLine("(DCM::DCM_DumpElements): Group: %x, Length: %u", group->group,
                    group->baseLength);
        for (LstNode* en = LIST_First(group->elements); en != nullptr; en = en->next) {
            DcmElementItem* item = static_cast<DcmElementItem*>(en);
            const DcmElement& e = item->element;
            verboseLine("(DCM::DCM_DumpElements): %x %x %u", DCM_TAG_GROUP(e.tag),
                        DCM_TAG_ELEMENT(e.tag), e.length);
            verboseLine("(DCM::DCM_DumpElements): /%s/", e.label);
            // One line per element in the text file: a labelled element always ends its
            // line, whether or not it has a text value.
            const bool labelled = file != nullptr && e.label[0] != '\0';
            if (labelled) {
                std::fputs(e.label, file);
                std::fputc('=', file);
            }
            // True from the start when there is no file or no label, so the closing fputc at the
            // end of the loop never runs on a null file and adds no blank line for an unlabelled
            // element.
            bool lineEnded = !labelled;
            // A sequence is let through because a null value there means an empty sequence. Any
            // other null value is reported as left on disk and gets no dump list line. The text
            // written already ends the line, so the continue may skip the closing newline.
            if (e.value == nullptr && e.vr != DCM_SQ) {
                verboseLine("(DCM::DCM_DumpElements): Data on disk");
                if (file != nullptr) std::fputs("Data on disk\n", file);
                continue;
            }
            char name[9];
            hexTag(e.tag, name);
            if (isTextVR(e.vr)) {
                std::string text = valueText(e, kMaxValueText);
                if (!inItem) dumpList_.append(name, text);
                verboseLine("(DCM::DCM_DumpElements): %s", text.c_str());
                if (file != nullptr) {
                    // A CR or LF inside a value would start a line of its own.
                    std::string line = text;
                    // Done on a copy, so the dump list and the log keep the value as valueText
                    // returned it.
                    for (char& c : line) {
                        if (c == '\n' || c == '\r') c = ' ';
                    }
                    line += '\n';
                    std::fwrite(line.data(), 1, line.size(), file);
                    lineEnded = true;
                }
            } else {
                switch (e.vr) {
                    case DCM_US:
                    case DCM_AT:
                    case DCM_UL:
                    case DCM_SL:
                    case DCM_SS: {
                        const uint32_t unit = (e.vr == DCM_US || e.vr == DCM_SS) ? 2 : 4;
                        // Whole units only: a US value of 6 bytes gives 3 values, and one of 5
                        // bytes gives 2, with the last byte ignored.
                        const uint32_t values = e.length / unit;
                        const long first = values > 0 ? binaryValue(e, 0) : 0;
                        // US is the only binary VR that enters the dump list. An empty one is
                        // still added, with an empty text, so its tag is present.
                        if (e.vr == DCM_US && !inItem) {
                            dumpList_.append(name,
                                             values > 0 ? std::to_string(first) : std::string());
                        }
                        // Leaves the switch with lineEnded unchanged, so a labelled element still
                        // has its line closed below.
                        if (values == 0) break;
                        // Narrowing to the value's own width keeps the sign extension of long out
                        // of the hexadecimal form: an SS value of -1 prints as "ffff  -1", not
                        // with eight digits.
                        const unsigned hex = e.vr == DCM_SS   ? static_cast<uint16_t>(first)
                                             : e.vr == DCM_SL ? static_cast<uint32_t>(first)
                                                              : static_cast<unsigned>(first);
                        verboseLine("(DCM::DCM_DumpElements): %x %ld", hex, first);
                        if (file != nullptr) {
                            std::fprintf(file, "%x  %ld\n", hex, first);
                            lineEnded = true;
                        }
                        if (e.vr != DCM_AT && verbose_) {
                            const char* prefix = e.vr == DCM_US   ? "(DCM::dumpUS) "
                                                 : e.vr == DCM_SS ? "(DCM::dumpSS) "
                                                 : e.vr == DCM_SL ? "(DCM::dumpSL) "
                                                                  : "(DCM::dumpUL) ";
                            // The smaller of the two counts, compared as signed, so a zero or
                            // negative valueCount lists nothing. A count of 1 is skipped as well,
                            // because the first value has been logged above.
                            long count = static_cast<long>(values) < valueCount
                                             ? static_cast<long>(values)
                                             : valueCount;
                            if (count > 1) {
                                for (long i = 0; i < count; ++i) {
                                    const long v = binaryValue(e, static_cast<uint32_t>(i));
                                    verboseLine("%s%ld", prefix, v);
                                    // The bare prefix marks the end of each run of eight values.
                                    // Ten values give one such line after the eighth and another
                                    // after the loop.
                                    if ((i + 1) % 8 == 0) verboseLine("%s", prefix);
                                }
                                verboseLine("%s", prefix);
                            }
                        }
                        break;
                    }
                    case DCM_DD:
                    case DCM_FD:
                    case DCM_FL:
                    case DCM_OT:
                    case DCM_UK:
                    case DCM_RT:
                    case DCM_OB:
                    case DCM_OW:
                    case DCM_UN:
                    case DCM_OF:
                    case DCM_OD:
                    case DCM_OL:
                    case DCM_OV:
                    case DCM_SV:
                    case DCM_UV:
                        verboseLine("(DCM::DCM_DumpElements): Unimplemented");
                        break;
                    case DCM_SQ: {
                        verboseLine("(DCM::DCM_DumpElements): SEQUENCE");
                        if (file != nullptr) {
                            // The leading newline ends the "label=" line, so SEQUENCE stands on a
                            // line of its own.
                            std::fputs("\nSEQUENCE\n", file);
                            lineEnded = true;
                        }
                        verboseLine("(DCM::DCM_DumpElements): DCM Dump Sequence");
                        LST_HEAD list = static_cast<LST_HEAD>(e.value);
                        if (list != nullptr) {
                            for (LstNode* sn = LIST_First(list); sn != nullptr; sn = sn->next) {
                                DcmSequenceItem* seq = static_cast<DcmSequenceItem*>(sn);
                                // The recursive call dereferences the item's object at once, so it
                                // is checked first. An item that fails is passed over and the dump
                                // goes on with the next.
                                if (seq->object != nullptr &&
                                    checkObject(&seq->object, "DCM_DumpElements") == DCM_NORMAL) {
                                    dumpObject(seq->object, valueCount, nullptr, true);
                                }
                            }
                        }
                        verboseLine("(DCM::DCM_DumpElements): DCM Dump Sequence Complete");
                        break;
                    }
                    default:
                        verboseLine("(DCM::DCM_DumpElements): Some unimplemented logic if here");
                        break;
                }
            }
            // Reached with lineEnded false by labelled elements that wrote no value, such as OB
            // data or an empty US, which then appear as "label=" alone.
            if (!lineEnded) std::fputc('\n', file);
        }
    }
    verboseLine("(DCM::DCM_DumpElements): DCM Dump Elements Complete");
}

CONDITION DCM::DCM_DumpElements(DcmObject** object, long valueCount, int writeTextFile,
                                int nested) {
    CONDITION cond = checkObject(object, "DCM_DumpElements");
    if (cond != DCM_NORMAL) return cond;
    FILE* file = nullptr;
    int fd = -1;
    char* text = nullptr;
    size_t textLength = 0;
    // A nested call only loses the text file; its elements still go to the dump list, since inItem
    // is passed as false below.
    if (!nested && writeTextFile) {
        const std::string objectPath = (*object)->fileName;
        if (!objectPath.empty()) {
            const std::string name = receivednames::companionOf(objectPath, receivednames::kText);
            // A file that cannot be created is skipped; an old one (or a link) of that name
            // is replaced, never written through. The text is gathered in memory and
            // written with one call.
            if (platform::createFile(name, true, &fd) == 0) {
                file = ::open_memstream(&text, &textLength);
                // Without the memory stream the descriptor is given up and the dump still fills
                // the list and the log.
                if (file == nullptr) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
    }
    // Lines are added to whatever dumpList_ already holds; a caller wanting this object's lines
    // alone calls clearDumpList first.
    dumpObject(*object, valueCount, file, false);
    if (file != nullptr) {
        // The stream must be closed before text and textLength are used, as closing flushes it and
        // sets both. The buffer then belongs to this function and is released with free, even when
        // the close failed and nothing was written.
        if (std::fclose(file) == 0) platform::writeAll(fd, text, textLength);
        std::free(text);
        ::close(fd);
    }
    return DCM_NORMAL;
}

CONDITION DCM::DCM_ElementValues(DcmObject** object, DcmDumpList* values) {
    CONDITION cond = checkObject(object, "DCM_ElementValues");
    if (cond != DCM_NORMAL) return cond;
    // Earlier contents are dropped, but only after the object has passed its check; on failure the
    // caller's list stays as it was.
    values->clear();
    char name[9];
    for (LstNode* gn = LIST_First((*object)->groups); gn != nullptr; gn = gn->next) {
        DcmGroupItem* group = static_cast<DcmGroupItem*>(gn);
        for (LstNode* en = LIST_First(group->elements); en != nullptr; en = en->next) {
            const DcmElement& e = static_cast<DcmElementItem*>(en)->element;
            // Values left on disk and empty sequences give no line, the same as in the dump list.
            if (e.value == nullptr) continue;
            if (isTextVR(e.vr)) {
                hexTag(e.tag, name);
                values->append(name, valueText(e, 0));
            } else if (e.vr == DCM_US) {
                hexTag(e.tag, name);
                // One US value takes two bytes, so a shorter element must not reach binaryValue;
                // it is listed with an empty text.
                values->append(name,
                               e.length >= 2 ? std::to_string(binaryValue(e, 0)) : std::string());
            }
        }
    }
    return DCM_NORMAL;
}
