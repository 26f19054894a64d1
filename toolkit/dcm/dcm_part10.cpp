// Stored objects in either form: the Part-10 file (preamble, "DICM", File Meta Information)
// in any transfer syntax this receiver stores, or the bare data set.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "condition.h"
#include "dcm.h"
#include "dcm_internal.h"
#include "dcmtransfer.h"
#include "platform.h"

namespace {

// No meta group of a real file comes near this; a longer one is taken as malformed.
constexpr size_t kMaxMetaGroup = 64 * 1024;
// An inflated data set larger than this is refused (a small file must not fill memory).
constexpr uint64_t kMaxInflated = uint64_t(1) << 30;

// Built from single bytes, so neither the host's byte order nor the alignment of p matters: 02 00
// gives 0x0002. The caller must have checked that both bytes are there.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Filled by scanMetaGroup: end is set only when it returns true, fault only when it returns false.
// syntax stays empty if the group holds no (0002,0010).
struct MetaScan {
    uint64_t end = 0;        // offset of the first byte after group 0002
    std::string syntax;      // (0002,0010) without its pad
    const char* fault = "";  // why the group cannot be walked
};

// Walks the explicit VR little endian elements of group 0002 that follow "DICM".
bool scanMetaGroup(const unsigned char* bytes, size_t length, MetaScan* scan) {
    // 128 bytes of preamble plus the four of "DICM".
    size_t pos = 132;
    while (pos + 8 <= length) {
        const uint16_t group = le16(bytes + pos);
        if (group != 0x0002) break;
        const uint16_t element = le16(bytes + pos + 2);
        const int vr = lookupExtendedVRCode(reinterpret_cast<const char*>(bytes + pos + 4));
        uint64_t header = 8;
        uint64_t valueLength = le16(bytes + pos + 6);
        if (vr < 0) {
            scan->fault = "unknown VR";
            return false;
        }
        // In the long form two reserved bytes and a 32-bit length follow the VR, so the value
        // starts at 12 instead of 8. A 20-byte UI at 200 moves pos to 228; a 2-byte OB there moves
        // it to 214.
        if (isLongVR(vr)) {
            if (pos + 12 > length) break;
            header = 12;
            valueLength = le32(bytes + pos + 8);
        }
        // The sum is formed in 64 bits, so a length near 4 GiB cannot wrap around and pass. The
        // test must stay ahead of the uid below, which reads valueLength bytes.
        if (valueLength == DCM_UNDEFINED_LENGTH || pos + header + valueLength > length) {
            scan->fault = "element longer than the group";
            return false;
        }
        if (element == 0x0010) {
            std::string uid(reinterpret_cast<const char*>(bytes + pos + header), valueLength);
            while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
            scan->syntax = uid;
        }
        pos += header + valueLength;
    }
    // The walk used up the whole 64 KiB window without meeting another group, so the end of the
    // group is unknown.
    if (pos + 8 > length && length == kMaxMetaGroup) {
        scan->fault = "group too long";
        return false;
    }
    scan->end = pos;
    return true;
}

}  // namespace

// Returns 0 when the file cannot be read, is not Part-10 or has a malformed meta group. A
// successful scan gives at least 132, so 0 is unambiguous.
uint64_t dcmDataSetOffset(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<unsigned char> head(kMaxMetaGroup);
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (got < 0 || !dcmIsPart10(head.data(), static_cast<size_t>(got))) return 0;
    MetaScan scan;
    if (!scanMetaGroup(head.data(), static_cast<size_t>(got), &scan)) return 0;
    return scan.end;
}

// Looks at the head of the file to choose a path: a bare data set goes to DCM_OpenFile, a Part-10
// file to openDescriptor, and a deflated one through inflateStoredFile first. *object is null
// until one of these sets it.
CONDITION DCM::DCM_OpenStoredFile(const char* fileName, uint32_t options, DcmObject** object) {
    if (object == nullptr || fileName == nullptr)
        return push(DCM_NULLADDRESS, "DCM_OpenStoredFile");
    *object = nullptr;
    options |= DcmOptions::TrustStreamVR | DcmOptions::ExtendedVRs;
    // A bare data set has no meta group, so that option is dropped even if the caller set it; the
    // caller's byte order is kept.
    const uint32_t bare = options & ~DcmOptions::MetaHeader;
    int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return DCM_OpenFile(fileName, bare, object);  // pushes the failure to open
    }
    std::vector<unsigned char> head(
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kMaxMetaGroup)));
    const ssize_t got = head.empty() ? 0 : ::pread(fd, head.data(), head.size(), 0);
    if (got < 0 || !dcmIsPart10(head.data(), static_cast<size_t>(got))) {
        ::close(fd);
        return DCM_OpenFile(fileName, bare, object);
    }
    head.resize(static_cast<size_t>(got));
    MetaScan scan;
    if (!scanMetaGroup(head.data(), head.size(), &scan)) {
        ::close(fd);
        push(DCM_BADMETAGROUP, fileName, scan.fault, "DCM_OpenStoredFile");
        return push(DCM_FILEOPENFAILED, fileName, "DCM_OpenStoredFile");
    }
    const DcmTransferSyntax* syntax = dcmFindTransferSyntax(scan.syntax.c_str());
    // The meta group is explicit little endian whatever the data set uses, so the caller's byte
    // order gives way to it here.
    const uint32_t part10 = (options & ~DcmOptions::ByteOrderMask) | DcmOptions::MetaHeader |
                            DcmOptions::ExplicitLittleEndian;
    // An unknown syntax also takes this way. fd is handed over and not closed here afterwards.
    if (syntax == nullptr || !syntax->deflated) {
        return openDescriptor(fd, fileName, static_cast<uint64_t>(st.st_size), part10, object);
    }
    return inflateStoredFile(fd, fileName, static_cast<uint64_t>(st.st_size), scan.end, part10,
                             object);
}

// Takes over fd and closes it on every path. The copy keeps the meta group at its old offsets, so
// openDescriptor can read it like an ordinary Part-10 file.
CONDITION DCM::inflateStoredFile(int fd, const char* fileName, uint64_t size, uint64_t metaEnd,
                                 uint32_t options, DcmObject** object) {
    static const char* kRoutine = "DCM_OpenStoredFile";
    // The meta group as it is, then the inflated data set, in an anonymous file.
    int copy = ::memfd_create("keldrin-inflated", MFD_CLOEXEC);
    if (copy < 0) {
        ::close(fd);
        push(DCM_INFLATEFAILED, fileName, std::strerror(errno), kRoutine);
        return push(DCM_FILEOPENFAILED, fileName, kRoutine);
    }
    // Closes both descriptors but not the zlib state: once inflateInit2 has succeeded, inflateEnd
    // must run before this is called.
    auto fail = [&](const char* why) {
        ::close(fd);
        ::close(copy);
        push(DCM_INFLATEFAILED, fileName, why, kRoutine);
        return push(DCM_FILEOPENFAILED, fileName, kRoutine);
    };
    std::vector<unsigned char> in(64 * 1024);
    std::vector<unsigned char> out(256 * 1024);
    // metaEnd cannot exceed kMaxMetaGroup, the size of the scanned head, so the 64 KiB of in are
    // just enough; the two sizes must change together.
    if (::pread(fd, in.data(), metaEnd, 0) != static_cast<ssize_t>(metaEnd) ||
        !platform::writeAll(copy, in.data(), metaEnd))
        return fail("cannot copy the meta group");

    z_stream z{};
    // Negative window bits select raw deflate data, without zlib header or checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("inflateInit2");
    uint64_t pos = metaEnd;
    uint64_t inflated = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (pos >= size) break;  // the stream ends early
            const ssize_t n = ::pread(fd, in.data(), in.size(), static_cast<off_t>(pos));
            if (n <= 0) break;
            pos += static_cast<uint64_t>(n);
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        const size_t produced = out.size() - z.avail_out;
        inflated += produced;
        // Tested before the write, so the excess never reaches the copy. Exactly 1 GiB still
        // passes.
        if (inflated > kMaxInflated) {
            inflateEnd(&z);
            return fail("larger than 1 GiB");
        }
        if (!platform::writeAll(copy, out.data(), produced)) {
            inflateEnd(&z);
            return fail(std::strerror(errno));
        }
    }
    inflateEnd(&z);
    // Only a stream that reached its own end mark is accepted. zlib sets msg for corrupt data;
    // otherwise the generic text is used.
    if (status != Z_STREAM_END) return fail(z.msg != nullptr ? z.msg : "truncated stream");
    ::close(fd);
    // The size is that of the copy, not of the stored file: a meta group ending at 340 and 1000000
    // inflated bytes make 1000340.
    CONDITION cond = openDescriptor(copy, fileName, metaEnd + inflated, options, object);
    if (cond == DCM_NORMAL) (*object)->inflated = true;
    return cond;
}

CONDITION DCM::DCM_WriteStoredFile(DcmObject** object, uint32_t options, const char* fileName) {
    CONDITION cond = checkObject(object, "DCM_WriteStoredFile");
    if (cond != DCM_NORMAL) return cond;
    if (fileName == nullptr) return push(DCM_NULLADDRESS, "DCM_WriteStoredFile");
    // An object read with a preamble is written back as Part-10, whatever byte order the caller
    // asked for; exportStream then takes the data set's encoding from (0002,0010).
    if ((*object)->hasPreamble) {
        options = (options & ~DcmOptions::ByteOrderMask) | DcmOptions::MetaHeader |
                  DcmOptions::ExplicitLittleEndian;
    }
    // The object's values left on disk may lie in the very file it replaces: write beside
    // it and rename, so the old file is read to the end and a failure leaves it as it was.
    std::string temporary = std::string(fileName) + ".XXXXXX";
    // The name differs only in its suffix, so the file lies in the target's directory and rename
    // stays within one file system.
    int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) return push(DCM_FILECREATEFAILED, temporary.c_str(), std::strerror(errno));
    // mkstemp creates the file with mode 0600. It gets the mode of the file it replaces, or 0644
    // less the creation mask: a mask of 027 gives 0640. DCM_WriteFile reopens the existing file,
    // which leaves this mode alone.
    struct stat st {};
    ::fchmod(
        fd, ::stat(fileName, &st) == 0 ? (st.st_mode & 07777) : (0644 & ~platform::creationMask()));
    ::close(fd);
    cond = DCM_WriteFile(object, options, temporary.c_str());
    if (cond == DCM_NORMAL && std::rename(temporary.c_str(), fileName) != 0)
        cond = push(DCM_FILEIOERROR, fileName, std::strerror(errno));
    // Covers a failed write as well as a failed rename, so no temporary file stays behind.
    if (cond != DCM_NORMAL) ::unlink(temporary.c_str());
    return cond;
}
