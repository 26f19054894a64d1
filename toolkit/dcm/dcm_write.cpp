// The writer: encodes an object into a DICOM stream handed, buffer by buffer, to a callback.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "condition.h"
#include "dcm.h"
#include "dcm_internal.h"
#include "dcmtransfer.h"

// Output state shared by all nesting levels of one export: headers and values are appended at
// used, and exportFlush hands the buffer to the callback and empties it. Both entry points
// initialise it by position, so the order of the fields matters.
struct DCM::ExportState {
    unsigned char* buffer;
    unsigned long length;
    unsigned long used;
    DcmExportCallback callback;
    void* context;
    // Called (after the meta group has been handed over) when a deflated data set starts;
    // only a writer that can deflate sets it.
    void (*dataSetStarts)(void* context) = nullptr;

    // The writers flush once this is 20 or less. The longest element header takes 12 bytes and the
    // widest unit swapped in memory 8, so after a flush either fits.
    unsigned long free() const { return length - used; }
};

namespace {

struct Encoding {
    bool bigEndian;
    bool explicitVR;
};

// Any value not listed, 0 included, comes out as implicit little endian; exportStream therefore
// rejects 0 before it calls this.
Encoding encodingOf(uint32_t byteOrder) {
    switch (byteOrder) {
        case DcmOptions::ImplicitBigEndian:
            return {true, false};
        case DcmOptions::ExplicitLittleEndian:
            return {false, true};
        case DcmOptions::ExplicitBigEndian:
            return {true, true};
        default:
            return {false, false};
    }
}

void put16(unsigned char* p, uint16_t v, bool bigEndian) {
    if (bigEndian) {
        p[0] = static_cast<unsigned char>(v >> 8);
        p[1] = static_cast<unsigned char>(v);
    } else {
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
    }
}

// The two halves change places as well as their bytes: 0x00012345 is written 00 01 23 45 in big
// endian and 45 23 01 00 in little endian.
void put32(unsigned char* p, uint32_t v, bool bigEndian) {
    if (bigEndian) {
        put16(p, static_cast<uint16_t>(v >> 16), true);
        put16(p + 2, static_cast<uint16_t>(v), true);
    } else {
        put16(p, static_cast<uint16_t>(v), false);
        put16(p + 2, static_cast<uint16_t>(v >> 16), false);
    }
}

// Writes an element header; returns its size (0 when the whole buffer is too short).
unsigned long exportElementHeader(unsigned char* out, unsigned long room, uint32_t tag, int vr,
                                  uint32_t length, Encoding enc) {
    // Waveform data go out as OB in the long form, whatever VR the element carries.
    const char* text = tag == DCM_WAVEFORMDATA ? "OB" : lookupExtendedVRText(vr);
    // A VR without a text still needs two characters in an explicit header, or the length after it
    // would be misplaced.
    if (text[0] == '\0') text = "xx";
    // Items and delimiters have no VR field even in explicit VR: tag and 32-bit length, 8 bytes in
    // all.
    const bool delimiter = vr == DCM_Delimiter || DCM_TAG_GROUP(tag) == 0xFFFE;
    const bool longForm = tag == DCM_WAVEFORMDATA || isLongVR(vr);
    const unsigned long size = (enc.explicitVR && !delimiter && longForm) ? 12 : 8;
    if (room < size) return 0;
    // Group and element are written as two 16-bit numbers. A single put32 would put the element
    // first in little endian: 0x7FE00010 must become E0 7F 10 00, not 10 00 E0 7F.
    put16(out, DCM_TAG_GROUP(tag), enc.bigEndian);
    put16(out + 2, DCM_TAG_ELEMENT(tag), enc.bigEndian);
    if (!enc.explicitVR || delimiter) {
        put32(out + 4, length, enc.bigEndian);
    } else if (longForm) {
        out[4] = static_cast<unsigned char>(text[0]);
        out[5] = static_cast<unsigned char>(text[1]);
        out[6] = 0;
        out[7] = 0;
        put32(out + 8, length, enc.bigEndian);
    } else {
        out[4] = static_cast<unsigned char>(text[0]);
        out[5] = static_cast<unsigned char>(text[1]);
        // Only 16 bits are kept here, so exportStream refuses longer values before it asks for
        // this header.
        put16(out + 6, static_cast<uint16_t>(length), enc.bigEndian);
    }
    return size;
}

// The file a writer fills; after dataSetStarts every byte goes through deflate.
struct FileSink {
    FILE* file;
    const char* fileName;
    bool deflating = false;
    bool failed = false;
    z_stream z{};
};

// Runs between the last byte of the meta group and the first of the data set. It cannot return an
// error, so it leaves failed set and the next call of writeFileCallback reports it.
void startDeflating(void* context) {
    FileSink* sink = static_cast<FileSink*>(context);
    // Raw deflate (no zlib header), as the deflated transfer syntax stores it.
    if (deflateInit2(&sink->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        sink->failed = true;
        return;
    }
    sink->deflating = true;
}

// Receives each flushed buffer, possibly with length 0. Until startDeflating has run the bytes go
// to the file as they are; afterwards they pass through deflate, and the call with last set
// finishes the stream.
CONDITION writeFileCallback(void* buffer, unsigned long length, int last, void* context,
                            ConditionClass* cond, DUL* /*dul*/) {
    FileSink* sink = static_cast<FileSink*>(context);
    if (sink->failed) {
        return cond->COND_PushCondition(DCM_DEFLATEFAILED, DCM_Message(DCM_DEFLATEFAILED),
                                        sink->fileName, "deflateInit2", "writeFile");
    }
    if (!sink->deflating) {
        if (length > 0 && std::fwrite(buffer, 1, length, sink->file) != length) {
            return cond->COND_PushCondition(DCM_FILEIOERROR, DCM_Message(DCM_FILEIOERROR), "",
                                            std::strerror(errno));
        }
        return DCM_NORMAL;
    }
    unsigned char out[16384];
    sink->z.next_in = static_cast<Bytef*>(buffer);
    sink->z.avail_in = static_cast<uInt>(length);
    // Z_FINISH makes deflate write out what it still holds along with the end mark. Before that, a
    // call may well produce no output at all.
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int z;
    do {
        sink->z.next_out = out;
        sink->z.avail_out = sizeof out;
        z = deflate(&sink->z, flush);
        // Z_BUF_ERROR is not tested, as it only says that no progress was possible, for instance
        // on an empty buffer or after output that exactly filled out.
        if (z == Z_STREAM_ERROR) {
            return cond->COND_PushCondition(DCM_DEFLATEFAILED, DCM_Message(DCM_DEFLATEFAILED),
                                            sink->fileName, "deflate", "writeFile");
        }
        const size_t produced = sizeof out - sink->z.avail_out;
        if (produced > 0 && std::fwrite(out, 1, produced, sink->file) != produced) {
            return cond->COND_PushCondition(DCM_FILEIOERROR, DCM_Message(DCM_FILEIOERROR), "",
                                            std::strerror(errno));
        }
    } while (sink->z.avail_out == 0 || (last && z != Z_STREAM_END));
    return DCM_NORMAL;
}

}  // namespace

// Hands over what has gathered and empties the buffer, also when the callback fails. Any status
// but DCM_NORMAL ends the export; DCM_CALLBACKABORTED is pushed after whatever the callback itself
// pushed.
CONDITION DCM::exportFlush(ExportState& state, int last) {
    CONDITION cond = state.callback(state.buffer, state.used, last, state.context, &cond_, dul_);
    state.used = 0;
    if (cond != DCM_NORMAL) return push(DCM_CALLBACKABORTED, "exportStream");
    return DCM_NORMAL;
}

// Copies the value of one element into the buffer in chunks, converting it to the target
// byte order by VR (exportData).
CONDITION DCM::exportValue(DcmObject* object, DcmElementItem* item, ExportState& state,
                           bool bigEndian, bool raw) {
    const DcmElement& e = item->element;
    // Raw: the bytes as they stood in the stream (encapsulated pixel data: every fragment
    // item and the closing delimiter), copied unchanged.
    const uint32_t total = raw ? item->streamLength : item->paddedLength;
    const int targetOrder = bigEndian ? DCM_BYTEORDER_BIG : DCM_BYTEORDER_LITTLE;
    uint32_t done = 0;
    // Values on disk are read from readPosition, so starting again at fileOffset lets the same
    // object be exported more than once.
    item->readPosition = item->fileOffset;
    while (done < total) {
        if (state.free() <= 20) {
            CONDITION cond = exportFlush(state, 0);
            if (cond != DCM_NORMAL) return cond;
        }
        uint32_t count = static_cast<uint32_t>(
            std::min<unsigned long>(state.free(), static_cast<unsigned long>(total - done)));
        verboseLine("(DCM::exportStream) Export: (%08x) %u", e.tag, count);
        unsigned char* out = state.buffer + state.used;
        int unit = 1;
        bool swap = false;
        bool tags = false;
        if (raw) {
            // copied as it is
        } else if (e.value == nullptr) {
            // Left on disk: read straight from the file into the buffer.
            const int u = dcmSwapUnit(e.vr, e.tag, object->bitsAllocated);
            // A value on disk still has the byte order of its file, so only a differing target
            // needs a swap. Values in memory follow the rules in the switch below.
            if (targetOrder != item->byteOrder && u > 1) {
                unit = u;
                swap = true;
            }
        } else {
            switch (e.vr) {
                case DCM_AT:
                    // In memory an AT value is a row of 32-bit tags in host order, which have to
                    // be split into group and element rather than swapped as a whole.
                    unit = 4;
                    tags = true;
                    break;
                case DCM_SS:
                case DCM_US:
                case DCM_OW:
                    unit = 2;
                    // Pixel data keep the byte order they were read in, even in memory. The other
                    // values of these VRs are held little endian, so only a big endian target
                    // swaps them.
                    swap = e.tag == DCM_PIXELDATA ? targetOrder != item->byteOrder : bigEndian;
                    break;
                case DCM_SL:
                case DCM_UL:
                case DCM_FL:
                    unit = 4;
                    swap = bigEndian;
                    break;
                case DCM_FD:
                    unit = 8;
                    swap = bigEndian;
                    break;
                case DCM_UK:
                case DCM_RT:
                case DCM_Contextual:
                case DCM_Delimiter:
                    verboseLine("(DCM::exportData) Default: %08x", e.tag);
                    break;
                default:
                    if (e.vr >= DCM_VR_COUNT) verboseLine("(DCM::exportData) Default: %08x", e.tag);
                    break;
            }
        }
        // Only whole units are taken, so that no number is split between two buffers. With 30
        // bytes free, a longer FD value gives 24; the 6 bytes left over then cause a flush.
        uint32_t whole = count - count % unit;
        if (whole == 0) {
            // A tail shorter than one unit (a malformed value): copied as it is.
            whole = count;
            // A 10-byte FD value ends up here: 8 bytes are swapped in the first round, and the
            // last 2 follow unswapped. Without this case whole would stay 0 and the loop would not
            // end.
            unit = 1;
            swap = false;
            tags = false;
        }
        if (e.value == nullptr) {
            ssize_t got =
                object->fd >= 0 ? ::pread(object->fd, out, whole, item->readPosition) : -1;
            // A short read counts as failure: the header already announced the full length, so
            // missing bytes would shift everything after them.
            if (got != static_cast<ssize_t>(whole)) {
                return push(DCM_FILEACCESSERROR, object->fileName, "exportData");
            }
            item->readPosition += whole;
        } else {
            std::memcpy(out, static_cast<const unsigned char*>(e.value) + done, whole);
        }
        if (tags) {
            for (uint32_t i = 0; i + 4 <= whole; i += 4) {
                uint32_t tag;
                std::memcpy(&tag, out + i, 4);
                // The tag 0x00080018 becomes 08 00 18 00 in little endian and 00 08 00 18 in big
                // endian.
                put16(out + i, DCM_TAG_GROUP(tag), bigEndian);
                put16(out + i + 2, DCM_TAG_ELEMENT(tag), bigEndian);
            }
        } else if (swap) {
            dcmSwapUnits(out, whole, unit);
        }
        state.used += whole;
        done += whole;
        if (state.free() <= 20) {
            CONDITION cond = exportFlush(state, 0);
            if (cond != DCM_NORMAL) return cond;
        }
    }
    return DCM_NORMAL;
}

// Writes one data set and calls itself for each sequence item, with depth raised by one and the
// same state. Depth 0 may start with preamble and meta group; deeper levels are wrapped in an item
// header and an item delimiter.
CONDITION DCM::exportStream(DcmObject* object, uint32_t options, ExportState& state, int depth) {
    CONDITION cond = checkObject(&object, "exportStream");
    if (cond != DCM_NORMAL) return cond;
    // An item inside a sequence has no preamble or meta group of its own.
    const bool meta = depth == 0 && (options & DcmOptions::MetaHeader) != 0;
    uint32_t byteOrder = options & DcmOptions::ByteOrderMask;
    uint32_t fileOrder = byteOrder;
    bool deflated = false;
    if (meta) {
        // One byte more than the 64 offered to DCM_ParseObject, so a UID of full length still ends
        // in a zero.
        char ts[65] = {0};
        DcmElement e{};
        e.tag = 0x00020010;
        e.vr = DCM_UI;
        e.length = 64;
        e.value = ts;
        cond = DCM_ParseObject(&object, &e, 1, nullptr, 0, nullptr);
        if (cond != DCM_NORMAL) return cond;
        fileOrder = static_cast<uint32_t>(dcmTransferSyntaxCode(ts));
        const DcmTransferSyntax* syntax = dcmFindTransferSyntax(ts);
        // The table is asked only for syntaxes without a code of their own. A deflated one counts
        // only if the writer set dataSetStarts; otherwise fileOrder stays 0 and the export is
        // refused.
        if (fileOrder == 0 && syntax != nullptr && (!syntax->deflated || state.dataSetStarts)) {
            fileOrder = syntax->byteOrder;
            deflated = syntax->deflated;
        }
        if (fileOrder == 0) return push(DCM_ILLEGALOPTION, "Transfer Syntax");
        // The meta group goes out in explicit little endian; fileOrder waits for the first group
        // after it.
        byteOrder = DcmOptions::ExplicitLittleEndian;
    }
    if (byteOrder == 0) return push(DCM_ILLEGALOPTION, "Byte order");
    // Each write below needs more than 20 bytes free, which in so small a buffer not even a flush
    // could provide.
    if (state.length <= 20) {
        return push(DCM_EXPORTBUFFERTOOSMALL, static_cast<int>(state.length), "exportStream");
    }
    Encoding enc = encodingOf(byteOrder);
    if (meta) {
        if (state.length < 132) {
            return push(DCM_EXPORTBUFFERTOOSMALL, static_cast<int>(state.length), "exportPreamble");
        }
        if (state.used > 0) {
            cond = exportFlush(state, 0);
            if (cond != DCM_NORMAL) return cond;
        }
        std::memcpy(state.buffer, object->preamble, 128);
        std::memcpy(state.buffer + 128, "DICM", 4);
        state.used = 132;
    }
    if (depth > 0) {
        if (state.free() <= 20) {
            cond = exportFlush(state, 0);
            if (cond != DCM_NORMAL) return cond;
        }
        // Items get an undefined length, so their size need not be known beforehand; the delimiter
        // at the end closes them. In little endian the header is FE FF 00 E0 FF FF FF FF.
        state.used += exportElementHeader(state.buffer + state.used, state.free(), DCM_ITEM,
                                          DCM_Delimiter, DCM_UNDEFINED_LENGTH, enc);
    }
    // True from the start without a meta group, as the encoding then holds throughout. Otherwise
    // the first group other than 0002 makes the switch, so group 0002 must come first in the list.
    bool switched = !meta;
    for (LstNode* gn = LIST_First(object->groups); gn != nullptr; gn = gn->next) {
        DcmGroupItem* group = static_cast<DcmGroupItem*>(gn);
        if (!switched && group->group != 0x0002) {
            enc = encodingOf(fileOrder);
            switched = true;
            if (deflated) {
                // The buffer still holds the end of the meta group, which must reach the callback
                // before compression starts.
                cond = exportFlush(state, 0);
                if (cond != DCM_NORMAL) return cond;
                state.dataSetStarts(state.context);
            }
        }
        DcmElementItem* first = LIST_FirstAs<DcmElementItem>(group->elements);
        if (first != nullptr && DCM_TAG_ELEMENT(first->element.tag) == 0 &&
            first->element.value != nullptr && first->element.length == 4) {
            // The group length depends on the encoding: each long-form element takes 4 more bytes
            // in explicit VR. A baseLength of 100 with three of them gives 112. The result is
            // stored in the object itself, in host order, and exportValue swaps it if needed.
            uint32_t value = group->baseLength +
                             (enc.explicitVR ? static_cast<uint32_t>(group->longVRCount) * 4 : 0);
            std::memcpy(first->element.value, &value, 4);
        }
        for (LstNode* en = LIST_First(group->elements); en != nullptr; en = en->next) {
            DcmElementItem* item = static_cast<DcmElementItem*>(en);
            const DcmElement& e = item->element;
            if (DCM_TAG_ELEMENT(e.tag) == 0 && group->group != 0x0000 && group->group != 0x0002) {
                continue;  // group lengths are written for command and meta groups only
            }
            if (e.tag == DCM_WAVEFORMDATA) log("(DCM::exportStream) Found waveform for export");
            const bool encapsulated = e.vr != DCM_SQ && e.length == DCM_UNDEFINED_LENGTH;
            if (encapsulated && (e.tag != DCM_PIXELDATA || !enc.explicitVR || enc.bigEndian)) {
                // Encapsulated pixel data exist only in explicit VR little endian; writing
                // them empty would lose them.
                return push(DCM_UNDEFINEDLENGTHEXPORT, DCM_TAG_GROUP(e.tag), DCM_TAG_ELEMENT(e.tag),
                            "exportStream");
            }
            // A short-form explicit header has a 16-bit length: 70000 would be written as 4464,
            // and a reader would take the rest of the value for elements. Implicit VR has 32 bits
            // and needs no such test.
            if (enc.explicitVR && e.vr != DCM_SQ && !isLongVR(e.vr) && e.tag != DCM_WAVEFORMDATA &&
                item->paddedLength > 0xFFFF) {
                return push(DCM_VALUETOOLONGFORVR, DCM_TAG_GROUP(e.tag), DCM_TAG_ELEMENT(e.tag),
                            static_cast<long>(item->paddedLength), lookupVRText(e.vr),
                            "exportStream");
            }
            if (state.free() <= 20) {
                cond = exportFlush(state, 0);
                if (cond != DCM_NORMAL) return cond;
            }
            // A sequence without a list is an empty one, written zero-length.
            const bool emptySequence = e.vr == DCM_SQ && e.value == nullptr;
            // Sequences and encapsulated pixel data are closed by a delimiter rather than
            // measured, so their length field is undefined.
            const uint32_t length = emptySequence                    ? 0
                                    : e.vr == DCM_SQ || encapsulated ? DCM_UNDEFINED_LENGTH
                                                                     : item->paddedLength;
            state.used += exportElementHeader(state.buffer + state.used, state.free(), e.tag,
                                              encapsulated ? DCM_OB : e.vr, length, enc);
            item->readPosition = item->fileOffset;
            if (encapsulated) {
                // The raw bytes already include the closing delimiter, so none is written after
                // them.
                cond = exportValue(object, item, state, false, true);
                if (cond != DCM_NORMAL) return cond;
            } else if (emptySequence) {
                // nothing follows the header
            } else if (e.vr == DCM_SQ) {
                cond = exportFlush(state, 0);
                if (cond != DCM_NORMAL) return cond;
                LST_HEAD list = static_cast<LST_HEAD>(e.value);
                if (list != nullptr) {
                    for (LstNode* sn = LIST_First(list); sn != nullptr; sn = sn->next) {
                        DcmSequenceItem* seq = static_cast<DcmSequenceItem*>(sn);
                        // The items take the encoding now in force, not the caller's option: after
                        // a meta group it came from the transfer syntax, and the two may differ.
                        // MetaHeader is cleared as well.
                        uint32_t nested =
                            (options & ~DcmOptions::MetaHeader & ~DcmOptions::ByteOrderMask) |
                            (enc.bigEndian ? (enc.explicitVR ? DcmOptions::ExplicitBigEndian
                                                             : DcmOptions::ImplicitBigEndian)
                                           : (enc.explicitVR ? DcmOptions::ExplicitLittleEndian
                                                             : DcmOptions::ImplicitLittleEndian));
                        cond = exportStream(seq->object, nested, state, depth + 1);
                        if (cond != DCM_NORMAL) return cond;
                    }
                }
                if (state.free() <= 20) {
                    cond = exportFlush(state, 0);
                    if (cond != DCM_NORMAL) return cond;
                }
                // Closes the undefined length given in the sequence header, and is written even if
                // the list held no items.
                state.used += exportElementHeader(state.buffer + state.used, state.free(),
                                                  DCM_SEQUENCEDELIMITATION, DCM_Delimiter, 0, enc);
            } else if (item->paddedLength > 0) {
                cond = exportValue(object, item, state, enc.bigEndian);
                if (cond != DCM_NORMAL) return cond;
            }
        }
    }
    if (depth > 0) {
        if (state.free() <= 20) {
            cond = exportFlush(state, 0);
            if (cond != DCM_NORMAL) return cond;
        }
        state.used += exportElementHeader(state.buffer + state.used, state.free(),
                                          DCM_ITEMDELIMITATION, DCM_Delimiter, 0, enc);
    }
    // Only the outermost level passes last, and does so even with an empty buffer, since
    // writeFileCallback needs that call to finish a deflated stream.
    return exportFlush(state, depth == 0 ? 1 : 0);
}

// Exports through the caller's own buffer, which must be longer than 20 bytes, or at least 132
// with MetaHeader. The callback must be done with the bytes when it returns, as the buffer is
// filled again from the start.
CONDITION DCM::DCM_ExportStream(DcmObject** object, uint32_t options, unsigned char* buffer,
                                unsigned long bufferLength, DcmExportCallback callback,
                                void* context) {
    CONDITION cond = checkObject(object, "DCM_ExportStream");
    if (cond != DCM_NORMAL) return cond;
    if (buffer == nullptr || callback == nullptr) return push(DCM_NULLADDRESS, "DCM_ExportStream");
    // dataSetStarts stays null, so an export with MetaHeader refuses an object whose transfer
    // syntax is deflated.
    ExportState state{buffer, bufferLength, 0, callback, context};
    return exportStream(*object, options, state, 0);
}

// The target is truncated before anything is read, so it must not be the file that still holds
// values of this object; DCM_WriteStoredFile avoids that with a temporary name. After a failure
// the partly written file stays for the caller to remove.
CONDITION DCM::DCM_WriteFile(DcmObject** object, uint32_t options, const char* fileName) {
    CONDITION cond = checkObject(object, "DCM_WriteFile");
    if (cond != DCM_NORMAL) return cond;
    // Mode 0644 less the umask for a new file: never writable by group or others.
    const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        // Saved first, because close may change errno.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return push(DCM_FILECREATEFAILED, fileName, std::strerror(error));
    }
    unsigned char buffer[2048];
    FileSink sink{file, fileName};
    ExportState state{buffer, sizeof buffer, 0, writeFileCallback, &sink, startDeflating};
    cond = exportStream(*object, options, state, 0);
    if (sink.deflating) deflateEnd(&sink.z);
    // fclose writes out what stdio still buffers, so a full disk may show up only here. An earlier
    // error is kept in preference to this one.
    if (std::fclose(file) != 0 && cond == DCM_NORMAL) {
        cond = push(DCM_FILEIOERROR, fileName, std::strerror(errno));
    }
    return cond;
}
