// DICOM data held in memory: command objects, data sets and the item objects nested in
// sequences; reading them from streams and files, writing them, and dumping them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cond.h"
#include "dcmcond.h"
#include "dcmdumplist.h"
#include "dcmelement.h"
#include "intrusivelist.h"

class SettingsList;
class ConditionClass;
class SynchLog;
class DCMsupport;
class DCMdictionary;
class DUL;  // the upper layer; only handed on to export callbacks

enum DcmObjectType : uint8_t {
    DcmObjectUnknown = 0,
    DcmObjectCommand = 1,
    DcmObjectImage = 2,
    DcmObjectElementList = 3,
};

constexpr int DCM_LEN_KEY = 32;
constexpr int DCM_LEN_FILENAME = 1024;
constexpr const char* DCM_OBJECT_KEY = "KEY ACR NEMA V3 OBJECT";

struct DcmObject;

// How an element lives inside an object (one allocation holding the value).
struct DcmElementItem : LstNode {
    DcmElement element;     // value: own storage, sequence list, or null when left on disk
    int byteOrder;          // of the held or on-disk value: 1 little, 2 big endian
    int64_t fileOffset;     // of a value left on disk
    int64_t readPosition;   // next on-disk byte to copy during export
    uint32_t capacity;      // bytes reserved for the value
    uint32_t streamLength;  // bytes the value took in the stream it was read from
    uint32_t paddedLength;  // length written out (length + 1 when odd)
};

struct DcmGroupItem : LstNode {
    uint16_t group;
    uint32_t baseLength;  // sum of paddedLength + 8 over the elements but the group length
    int longVRCount;      // SQ, OB and OW elements of the group
    LST_HEAD elements;    // DcmElementItem, ascending element order
};

// One item of a sequence; an SQ element's value is an LST_HEAD of these. When given to
// DCM_AddElement the object takes the list, the nodes and the item objects over: make the
// list with LIST_New, the nodes with calloc (they are released with free) and the item
// objects with DCM_CreateObject. An SQ element added with no list (value nullptr) is an
// empty sequence, written with length 0.
struct DcmSequenceItem : LstNode {
    DcmObject* object;
};

struct DcmObject {
    char key[DCM_LEN_KEY];
    DcmObjectType type;
    bool removeFileOnClose;
    bool groupLengths;
    uint32_t size;
    uint32_t streamOffset;
    uint16_t bitsAllocated;
    uint16_t pixelRepresentation;
    int fd;
    char fileName[DCM_LEN_FILENAME];
    LST_HEAD groups;
    bool hasPreamble;
    unsigned char preamble[128];
    int transferSyntax;
    int64_t metaGroupLength;
    int longVRCount;
    char waveformInterpretation[20];
    bool ownsFile;               // top-level object that closes fd
    bool inflated;               // read from the inflated copy of a deflated file (fd is that copy)
    uint32_t oddLengthElements;  // read with AcceptOddLengths: values of odd length, items included
};

// Receives each filled export buffer: bytes filled since the previous call, a last-buffer
// flag, the caller's context, the condition stack and the DUL given to DCM. Anything other
// than DCM_NORMAL stops the export.
using DcmExportCallback = CONDITION (*)(void* buffer, unsigned long length, int last, void* context,
                                        ConditionClass* cond, DUL* dul);

// Where the Pixel Data value of an opened file lies (see DCM_GetPixelDataLocation).
struct DcmPixelDataLocation {
    int64_t fileOffset;     // first value byte in the file
    uint32_t length;        // value length; DCM_UNDEFINED_LENGTH for encapsulated data
    uint32_t streamLength;  // bytes the value takes in the file (all fragments when encapsulated)
    DcmVR vr;               // OB or OW
    int byteOrder;          // 1 little, 2 big endian
    uint16_t bitsAllocated;
    // -1: the value lies in the object's fileName. Otherwise the descriptor of the
    // anonymous inflated copy it lies in (a deflated stored file), open while the object is.
    int copyFd;
};

class DCM {
  public:
    DCM(SettingsList& settings, ConditionClass& cond, DCMsupport& support,
        DCMdictionary& dictionary, DUL* dul, bool debug);
    ~DCM();
    DCM(const DCM&) = delete;
    DCM& operator=(const DCM&) = delete;

    // Object model. Every operation returns DCM_NORMAL or the condition it pushed last.
    CONDITION DCM_CreateObject(DcmObject** object, uint32_t options);
    CONDITION DCM_CloseObject(DcmObject** object);
    CONDITION DCM_AddElement(DcmObject** object, const DcmElement* element);
    CONDITION DCM_RemoveElement(DcmObject** object, uint32_t tag);
    // Removes every element of a group (the file meta information of a stored file, say,
    // before its data set is sent); the group item stays, empty.
    CONDITION DCM_RemoveGroup(DcmObject** object, uint16_t group);
    // element: tag and vr, buffer capacity in length, buffer in value. DCM_GETINCOMPLETE
    // (not pushed) when the buffer was smaller than the value. nextOffset may be null.
    // Values left on disk are read from the file; an encapsulated value (undefined length)
    // comes out as its raw fragment items (streamLength bytes).
    CONDITION DCM_GetElementValue(DcmObject** object, DcmElement* element, uint32_t* returnedLength,
                                  uint32_t* nextOffset);
    CONDITION DCM_GetElementSize(DcmObject** object, uint32_t tag, uint32_t* size);
    CONDITION DCM_GetObjectSize(DcmObject** object, uint32_t* size);
    // Replaces (removes every copy, then adds) each element, and each flagged element whose bit is
    // set in its flag word; a text VR's length becomes strlen(value). updateCount may be null.
    CONDITION DCM_ModifyElement(DcmObject** object, DcmElement* elements, int count,
                                DcmFlaggedElement* flagged, int flaggedCount, int* updateCount);
    // Copies values into the elements' buffers (text values NUL-terminated, trailing blanks
    // removed: buffers need room for the NUL); a missing plain element fails, a missing
    // flagged element is skipped, a found one sets its bit. parseCount may be null.
    CONDITION DCM_ParseObject(DcmObject** object, DcmElement* elements, int count,
                              DcmFlaggedElement* flagged, int flaggedCount, int* parseCount);
    // Adds one element from the template whose value is the texts at `offset` inside each
    // node of the list joined by "\".
    CONDITION addListElement(DcmObject** object, const DcmElement* templ, LST_HEAD list,
                             size_t offset);

    // Readers.
    CONDITION DCM_OpenFile(const char* fileName, uint32_t options, DcmObject** object);
    // The same for a file whose bytes (all `size` of them) the caller holds, open as fd for
    // reading: the object is read from the bytes, and what DCM_OpenFile leaves on disk is
    // read through fd later, wherever the file has moved. The object takes fd over (it is
    // closed here unless a value stays on disk, and on failure).
    CONDITION DCM_OpenFileInMemory(const char* fileName, int fd, const unsigned char* bytes,
                                   uint64_t size, uint32_t options, DcmObject** object);
    CONDITION DCM_ImportStream(const unsigned char* bytes, unsigned long length, uint32_t options,
                               DcmObject** object);

    // A stored object in either form. A Part-10 file (preamble, "DICM", group 0002) is
    // read by the transfer syntax its meta group names: explicit VR after the meta group
    // for Explicit VR Little Endian and the encapsulated syntaxes, the inflated data set
    // for Deflated Explicit VR Little Endian (held in an anonymous copy, so the object's
    // values left on disk are not in fileName: DCM_GetPixelDataLocation names the copy).
    // Any other file is a bare data set in the byte order of `options`. MetaHeader is
    // chosen here; TrustStreamVR and ExtendedVRs are always on (a sender's explicit VRs
    // stand). The object keeps fileName, so its dump goes beside the stored file.
    CONDITION DCM_OpenStoredFile(const char* fileName, uint32_t options, DcmObject** object);
    // Writes an object in the form it was read: the Part-10 form when it was read with its
    // preamble (group 0002 as the object holds it, the data set by its (0002,0010):
    // encapsulated pixel data copied as they are, a deflated data set deflated again),
    // otherwise a bare data set in the byte order of `options`.
    CONDITION DCM_WriteStoredFile(DcmObject** object, uint32_t options, const char* fileName);

    // Writers. The buffer must be longer than 20 bytes (132 for MetaHeader). A MetaHeader
    // export takes the encoding of the data set from (0002,0010): the three uncompressed
    // syntaxes and, in explicit VR little endian, the encapsulated ones of dcmtransfer.h.
    // A deflated data set is written by DCM_WriteFile only.
    CONDITION DCM_ExportStream(DcmObject** object, uint32_t options, unsigned char* buffer,
                               unsigned long bufferLength, DcmExportCallback callback,
                               void* context);
    CONDITION DCM_WriteFile(DcmObject** object, uint32_t options, const char* fileName);

    // Dump into dumpList (top-level elements only), the ".txt" file beside the object's
    // file (writeTextFile, top level only) and the verbose log (sequence items included).
    CONDITION DCM_DumpElements(DcmObject** object, long valueCount, int writeTextFile, int nested);
    // The values the object's placement and its index row are made from: the lines of the
    // dump list (top-level text elements and the first value of each US element, in the
    // same form), but every text value whole, never cut to the dump's 127 bytes.
    CONDITION DCM_ElementValues(DcmObject** object, DcmDumpList* values);

    // Our addition for the preview writer: where the Pixel Data (7FE0,0010) of an object
    // opened with DCM_OpenFile (or DCM_OpenStoredFile) lies in its file (or inflated copy).
    // DCM_NORMAL when the value was left on disk; DCM_ELEMENTNOTFOUND (pushed) when the object has
    // no Pixel Data or holds it in memory.
    CONDITION DCM_GetPixelDataLocation(DcmObject** object, DcmPixelDataLocation* location);

    void setVerbose(bool verbose) { verbose_ = verbose; }
    bool verbose() const { return verbose_; }

    DcmDumpList& dumpList() { return dumpList_; }
    void clearDumpList() { dumpList_.clear(); }

    DCMdictionary& dictionary() { return dictionary_; }
    DCMsupport& support() { return support_; }
    ConditionClass& conditions() { return cond_; }
    // Deepest sequence nesting the readers accept.
    static constexpr int kMaxNesting = 64;

  private:
    struct Reader;

    CONDITION push(CONDITION cond, ...);
    void verboseLine(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void log(const std::string& line) const;
    CONDITION checkObject(DcmObject** object, const char* routine);
    CONDITION findCreateGroup(DcmObject* object, uint16_t group, DcmGroupItem** found);
    CONDITION newElementItem(const DcmElement* element, bool allocateValue, DcmElementItem** item);
    CONDITION insertNewElement(DcmObject* object, DcmGroupItem* group, DcmElement* element);
    void removeAccounting(DcmObject* object, DcmGroupItem* group, DcmElementItem* item);
    void setGroupLength(DcmGroupItem* group);
    void updateObjectType(DcmObject* object, const DcmElement* element);
    void updateSpecialElements(DcmObject* object, DcmElementItem* item);
    DcmElementItem* findItem(DcmObject* object, uint32_t tag, DcmGroupItem** group);
    void freeItem(DcmElementItem* item);
    CONDITION modifyOne(DcmObject** object, const DcmElement* element);
    CONDITION parseOne(DcmObject** object, DcmElement* element);

    // Reader (dcm_read.cpp).
    CONDITION readLevel(Reader& reader, DcmObject** object, int depth, bool knownLength,
                        uint64_t length, const DcmObject* parent);
    CONDITION readGroupElement(Reader& reader, DcmObject* object, DcmElement* element);
    CONDITION readVRLength(Reader& reader, DcmObject* object, DcmElement* element);
    CONDITION readElementValue(Reader& reader, DcmObject* object, DcmElement* element,
                               DcmElementItem** item);
    CONDITION readSequence(Reader& reader, DcmObject* object, DcmElement* element,
                           DcmElementItem** item, int depth);
    CONDITION scanCompressedPixels(Reader& reader, DcmObject* object, uint32_t* total);
    CONDITION readPreamble(Reader& reader, DcmObject* object);
    CONDITION readLengthToEnd(int fd, const char* fileName, uint32_t options, uint32_t* length);
    // The file reader over an open file of `size` bytes (fd is the object's or closed).
    // bytes: the file's contents, when the caller holds them (read from there, not fd).
    CONDITION openDescriptor(int fd, const char* fileName, uint64_t size, uint32_t options,
                             DcmObject** object, const unsigned char* bytes = nullptr);
    CONDITION inflateStoredFile(int fd, const char* fileName, uint64_t size, uint64_t metaEnd,
                                uint32_t options, DcmObject** object);
    void resolveContextVR(const DcmObject* object, DcmElement* element) const;
    // keepNameCommas: PN values keep "," as it is (multi-byte ISO 2022 character sets).
    void normaliseValue(DcmElementItem* item, bool keepNameCommas) const;
    uint32_t computeMultiplicity(const DcmElement* element) const;

    // Writer (dcm_write.cpp).
    struct ExportState;
    CONDITION exportStream(DcmObject* object, uint32_t options, ExportState& state, int depth);
    CONDITION exportFlush(ExportState& state, int last);
    CONDITION exportValue(DcmObject* object, DcmElementItem* item, ExportState& state,
                          bool bigEndian, bool raw = false);

    // Dump (dcm_dump.cpp).
    // inItem: a sequence item's elements, which go to the verbose log only; dumpList holds
    // the object's own (top-level) attributes, so that nothing nested can stand in for
    // them (a referenced patient's ID, an icon's rows).
    void dumpObject(DcmObject* object, long valueCount, FILE* file, bool inItem);

    SettingsList& settings_;
    ConditionClass& cond_;
    DCMsupport& support_;
    DCMdictionary& dictionary_;
    DUL* dul_;
    bool verbose_;
    SynchLog* log_;
    DcmDumpList dumpList_;
};
