/*
 * Looks up transfer syntaxes in a constant table and builds the leading bytes of a Part-10 file.
 * The look-ups hand out pointers into that table, which stay valid for the life of the program and
 * must not be freed. For the file header, the meta elements are first collected in a buffer of
 * their own, because the group length written before them is their total size. The put helpers
 * append in little-endian order whatever the host's order is.
 */
#include "dcmtransfer.h"

#include <cstring>

#include "dcmelement.h"

namespace {

// The compressed syntaxes are explicit little endian as well; the encapsulated flag sets them
// apart. Explicit big endian (1.2.840.10008.1.2.2) has no row and is looked up as unknown.
const DcmTransferSyntax kTransferSyntaxes[] = {
    {DCM_IMPLICIT_LITTLE_ENDIAN, "Implicit VR Little Endian", DcmOptions::ImplicitLittleEndian,
     false, false},
    {DCM_EXPLICIT_LITTLE_ENDIAN, "Explicit VR Little Endian", DcmOptions::ExplicitLittleEndian,
     false, false},
    {DCM_DEFLATED_EXPLICIT_LITTLE_ENDIAN, "Deflated Explicit VR Little Endian",
     DcmOptions::ExplicitLittleEndian, true, false},
    {"1.2.840.10008.1.2.4.50", "JPEG Baseline", DcmOptions::ExplicitLittleEndian, false, true},
    {"1.2.840.10008.1.2.4.51", "JPEG Extended", DcmOptions::ExplicitLittleEndian, false, true},
    {"1.2.840.10008.1.2.4.57", "JPEG Lossless, Non-Hierarchical", DcmOptions::ExplicitLittleEndian,
     false, true},
    {"1.2.840.10008.1.2.4.70", "JPEG Lossless, First-Order Prediction (SV1)",
     DcmOptions::ExplicitLittleEndian, false, true},
    {"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless", DcmOptions::ExplicitLittleEndian, false, true},
    {"1.2.840.10008.1.2.4.81", "JPEG-LS Near-Lossless", DcmOptions::ExplicitLittleEndian, false,
     true},
    {"1.2.840.10008.1.2.4.90", "JPEG 2000 Lossless", DcmOptions::ExplicitLittleEndian, false, true},
    {"1.2.840.10008.1.2.4.91", "JPEG 2000", DcmOptions::ExplicitLittleEndian, false, true},
    {"1.2.840.10008.1.2.5", "RLE Lossless", DcmOptions::ExplicitLittleEndian, false, true},
};

void put16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

// Low half first: 0x12345678 goes out as 78 56 34 12.
void put32(std::vector<unsigned char>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

// One element with a 16-bit length; the value is padded to an even length.
void putShort(std::vector<unsigned char>& out, uint16_t element, const char* vr,
              const std::string& value, char pad) {
    std::string v = value;
    // The length written below includes the pad: the 17 characters of 1.2.840.10008.1.2 are stored
    // as 18.
    if (v.size() & 1) v += pad;
    put16(out, 0x0002);
    put16(out, element);
    out.push_back(static_cast<unsigned char>(vr[0]));
    out.push_back(static_cast<unsigned char>(vr[1]));
    put16(out, static_cast<uint16_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

const DcmTransferSyntax* dcmFindTransferSyntax(const char* uid) {
    if (uid == nullptr) return nullptr;
    size_t n = std::strlen(uid);
    while (n > 0 && (uid[n - 1] == '\0' || uid[n - 1] == ' ')) --n;
    for (const DcmTransferSyntax& ts : kTransferSyntaxes) {
        // The lengths must agree too, or a shortened UID such as 1.2.840.10008.1.2.4.5 would match
        // the row ending in .50, and an empty one would match the first row.
        if (std::strlen(ts.uid) == n && std::strncmp(ts.uid, uid, n) == 0) return &ts;
    }
    return nullptr;
}

const DcmTransferSyntax* dcmTransferSyntaxes(size_t* count) {
    if (count != nullptr) *count = sizeof kTransferSyntaxes / sizeof kTransferSyntaxes[0];
    return kTransferSyntaxes;
}

std::string dcmTransferSyntaxText(const char* uid) {
    const DcmTransferSyntax* ts = dcmFindTransferSyntax(uid);
    // An unknown UID comes back as given, with its pad if it has one; null gives an empty text.
    if (ts == nullptr) return uid != nullptr ? uid : "";
    return std::string(ts->name) + " (" + ts->uid + ")";
}

std::vector<unsigned char> dcmFileMetaBytes(const DcmFileMeta& meta) {
    std::vector<unsigned char> body;
    // (0002,0001) File Meta Information Version, OB 00\01.
    put16(body, 0x0002);
    put16(body, 0x0001);
    body.push_back('O');
    body.push_back('B');
    // OB has two reserved bytes before a 32-bit length, unlike the elements that putShort()
    // writes.
    put16(body, 0);
    put32(body, 2);
    body.push_back(0x00);
    body.push_back(0x01);
    putShort(body, 0x0002, "UI", meta.mediaStorageSOPClassUID, '\0');
    putShort(body, 0x0003, "UI", meta.mediaStorageSOPInstanceUID, '\0');
    putShort(body, 0x0010, "UI", meta.transferSyntaxUID, '\0');
    putShort(body, 0x0012, "UI", meta.implementationClassUID, '\0');
    // The four UIDs above are written even when empty, with length 0; the two texts from here on
    // are dropped instead.
    if (!meta.implementationVersionName.empty())
        putShort(body, 0x0013, "SH", meta.implementationVersionName, ' ');
    if (!meta.sourceApplicationEntityTitle.empty())
        putShort(body, 0x0016, "AE", meta.sourceApplicationEntityTitle, ' ');

    std::vector<unsigned char> out;
    out.reserve(132 + 12 + body.size());
    out.resize(128, 0);
    for (char c : {'D', 'I', 'C', 'M'}) out.push_back(static_cast<unsigned char>(c));
    put16(out, 0x0002);
    put16(out, 0x0000);
    out.push_back('U');
    out.push_back('L');
    put16(out, 4);
    // The group length counts the bytes that follow this element, so the preamble, "DICM" and
    // these 12 bytes stay out of it.
    put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The minimum of 136 is 128 + 4 for preamble and "DICM" plus one 4-byte tag. Of that tag just the
// group is compared, low byte first; the element number may be anything.
bool dcmIsPart10(const unsigned char* head, size_t length) {
    return head != nullptr && length >= 136 && std::memcmp(head + 128, "DICM", 4) == 0 &&
           head[132] == 0x02 && head[133] == 0x00;
}
