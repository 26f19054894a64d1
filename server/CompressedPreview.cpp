/*
 * Decodes the first frame of a compressed image and describes the result as if it were an
 * uncompressed one. The encapsulated value comes from the caller's memory or, without that, from a
 * mapping of the file that lives until decoding ends. The frame's bytes are cut out, decoded and
 * converted to RGB, in that order. The description then points into the frame's own buffer, so the
 * frame must outlive it.
 */
#include "CompressedPreview.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "dcmtransfer.h"

namespace {

// A read-only view of a file's bytes [offset, offset + length).
class MappedRange {
  public:
    MappedRange(const std::string& path, std::uint64_t offset, std::uint64_t length,
                std::string* reason) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *reason = std::string("cannot open the file: ") + std::strerror(errno);
            return;
        }
        struct stat st {};
        // Comparing with the room left avoids a sum that could wrap: with 1000 bytes, offset 900
        // and length 200, 200 exceeds the 100 left and the range is refused.
        if (::fstat(fd, &st) != 0 || offset > static_cast<std::uint64_t>(st.st_size) ||
            length > static_cast<std::uint64_t>(st.st_size) - offset) {
            *reason = "the Pixel Data value lies beyond the end of the file";
            ::close(fd);
            return;
        }
        const long page = ::sysconf(_SC_PAGESIZE);
        // mmap takes page-aligned offsets only. With 4096-byte pages, offset 10000 and length 500,
        // start is 8192, 2308 bytes are mapped and data_ points 1808 bytes in.
        const std::uint64_t start = offset - offset % static_cast<std::uint64_t>(page);
        mappedLength_ = static_cast<std::size_t>(length + (offset - start));
        // mmap refuses a zero length, so an empty range at a page start keeps data_ null without a
        // reason.
        if (mappedLength_ > 0) {
            void* at = ::mmap(nullptr, mappedLength_, PROT_READ, MAP_PRIVATE, fd,
                              static_cast<off_t>(start));
            if (at == MAP_FAILED) {
                *reason = std::string("cannot read the file: ") + std::strerror(errno);
                mappedLength_ = 0;
            } else {
                mapped_ = at;
                data_ = static_cast<const std::uint8_t*>(at) + (offset - start);
            }
        }
        ::close(fd);
    }
    ~MappedRange() {
        if (mapped_ != nullptr) ::munmap(mapped_, mappedLength_);
    }
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;
    const std::uint8_t* data() const { return data_; }

  private:
    void* mapped_ = nullptr;
    std::size_t mappedLength_ = 0;
    const std::uint8_t* data_ = nullptr;
};

}  // namespace

bool previewDecodable(const std::string& transferSyntaxUID) {
    const pixelcodec::Codec codec = pixelcodec::codecOf(transferSyntaxUID).codec;
    return codec != pixelcodec::Codec::Native && codec != pixelcodec::Codec::Unsupported;
}

bool decodeFirstFrame(const PreviewSource& source, pixelcodec::DecodedFrame* frame,
                      PreviewSource* decoded, std::string* reason) {
    const pixelcodec::CodecInfo codec = pixelcodec::codecOf(source.compressedSyntax);
    if (!source.pixelData) {
        *reason = "its compressed pixel data were not found";
        return false;
    }
    const PixelDataLocation at = *source.pixelData;
    const std::uint8_t* value = nullptr;
    std::unique_ptr<MappedRange> mapped;
    if (source.fileBytes != nullptr) {
        if (at.offset > source.fileSize || at.length > source.fileSize - at.offset) {
            *reason = "the Pixel Data value lies beyond the end of the file";
            return false;
        }
        value = source.fileBytes + at.offset;
    } else {
        mapped = std::make_unique<MappedRange>(source.filePath, at.offset, at.length, reason);
        // An empty value may have no data either, so null is a failure just when bytes were
        // expected; the reason is then already set.
        if (mapped->data() == nullptr && at.length > 0) return false;
        value = mapped->data();
    }
    pixelcodec::ImageDescription image;
    image.rows = source.rows;
    image.columns = source.columns;
    image.samplesPerPixel = source.samplesPerPixel;
    image.bitsAllocated = source.bitsAllocated;
    image.bitsStored = source.bitsStored;
    image.pixelRepresentation = source.pixelRepresentation < 0 ? 0 : source.pixelRepresentation;
    image.photometric = source.photometric;
    image.numberOfFrames = source.numberOfFrames;
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!pixelcodec::frameBytes(value, static_cast<std::size_t>(at.length), source.numberOfFrames,
                                0, &bytes, &error) ||
        !pixelcodec::decodeFrame(codec.codec, bytes.data(), bytes.size(), image, frame, &error)) {
        *reason = "its pixel data (" + dcmTransferSyntaxText(source.compressedSyntax.c_str()) +
                  ") cannot be decoded: " + error;
        return false;
    }
    // Conversion comes first, since the description below copies the frame's layout and buffer
    // address.
    pixelcodec::convertToRgb(frame);
    *decoded = source;
    // Cleared so that the copy no longer presents its values as compressed.
    decoded->compressedSyntax.clear();
    decoded->pixelFile.clear();
    decoded->bitsAllocated = frame->bitsAllocated;
    decoded->samplesPerPixel = frame->samplesPerPixel;
    decoded->planarConfiguration = 0;
    decoded->photometric = frame->photometric;
    // Borrowed, not copied: changing or freeing frame->bytes leaves this pointer dangling.
    decoded->fileBytes = frame->bytes.data();
    decoded->fileSize = frame->bytes.size();
    decoded->pixelData = PixelDataLocation{0, frame->bytes.size()};
    return true;
}
