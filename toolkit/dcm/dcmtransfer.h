// The transfer syntaxes this receiver can store, and the File Meta Information that makes
// a received data set a standard DICOM file (128-byte preamble, "DICM", group 0002).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* DCM_IMPLICIT_LITTLE_ENDIAN = "1.2.840.10008.1.2";
constexpr const char* DCM_EXPLICIT_LITTLE_ENDIAN = "1.2.840.10008.1.2.1";
constexpr const char* DCM_DEFLATED_EXPLICIT_LITTLE_ENDIAN = "1.2.840.10008.1.2.1.99";

struct DcmTransferSyntax {
    const char* uid;
    const char* name;
    uint32_t byteOrder;  // DcmOptions byte order of the data set (after the deflation, if any)
    bool deflated;       // the data set travels and is stored deflated (raw zlib deflate)
    bool encapsulated;   // the pixel data are compressed fragments
};

// The row of a UID (a trailing NUL or blank pad is ignored); null for any other UID.
const DcmTransferSyntax* dcmFindTransferSyntax(const char* uid);
// Every row, Implicit VR Little Endian first.
const DcmTransferSyntax* dcmTransferSyntaxes(size_t* count);
// "name (uid)" for a UID of the table, the UID alone for any other.
std::string dcmTransferSyntaxText(const char* uid);

// What a Part-10 file records about its object and where it came from.
struct DcmFileMeta {
    std::string mediaStorageSOPClassUID;
    std::string mediaStorageSOPInstanceUID;
    std::string transferSyntaxUID;
    std::string implementationClassUID;
    std::string implementationVersionName;
    std::string sourceApplicationEntityTitle;  // left out when empty
};

// The bytes a Part-10 file starts with: 128 zero bytes, "DICM", then group 0002 in
// explicit VR little endian: (0002,0000) with the group's length, (0002,0001) 00\01 and
// the elements of `meta` (UIDs padded with NUL, texts with a blank, to even lengths).
std::vector<unsigned char> dcmFileMetaBytes(const DcmFileMeta& meta);

// Where the data set of a stored file starts: after the meta group of a Part-10 file, 0 for
// a bare data set (and for a file that cannot be read or whose meta group is malformed).
uint64_t dcmDataSetOffset(const std::string& path);

// Whether a file starting with these bytes is in the Part-10 form: "DICM" at offset 128
// followed by a group 0002 element. Needs at least 136 bytes to say yes.
bool dcmIsPart10(const unsigned char* head, size_t length);
