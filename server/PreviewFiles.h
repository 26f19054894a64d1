// Preview files of a placed image: the nearest-neighbour reducer IRCThumbNail and
// writePreviewFiles, which writes the ".gif" thumbnail and, for large images, the
// reduced ".short" copy beside the DICOM file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PixelMatrix.h"

class SettingsList;
class SynchLog;

// Reduces (or enlarges) a source matrix by nearest neighbour, without averaging.
class IRCThumbNail {
  public:
    // The source is not owned and must outlive the reducer.
    explicit IRCThumbNail(const RIMatrix& source) : source_(source) {}

    // Sizes the destination to height x width and fills it from the source: destination
    // (i, j) is source (trunc(i / (H / h)), trunc(j / (W / w))), each quotient taken in
    // single precision. False (destination empty) when a size is out of range or the
    // source is empty while the destination is not.
    bool MakeThumbNail(int height, int width);

    const RIMatrix& destination() const { return destination_; }

    // The source row (or column) of destination row (or column) index when
    // sourceSize values are reduced or enlarged to destinationSize.
    static int sourceIndex(int index, int destinationSize, int sourceSize);

  private:
    const RIMatrix& source_;
    RIMatrix destination_;
};

// Where the value of the object's Pixel Data element (7FE0,0010) lies in the file, when
// the reader of the object knows it.
struct PixelDataLocation {
    std::uint64_t offset = 0;  // file offset of the first byte of the value
    std::uint64_t length = 0;  // value length in bytes
};

// What the placement knows about the file it has just moved.
struct PreviewSource {
    std::string filePath;     // target directory + "/" + file name (ends in ".dcm")
    std::string modality;     // Modality (0008,0060) as the dump gives it; "" when absent
    long rows = 256;          // Rows (0028,0010), 256 when absent
    long columns = 256;       // Columns (0028,0011), 256 when absent
    long bitsAllocated = 16;  // Bits Allocated (0028,0100), 16 when absent
    // Pixel Representation (0028,0103): 0 unsigned, 1 signed; -1 when absent, and then
    // 16-bit values are taken as signed and 8-bit ones as unsigned.
    long pixelRepresentation = -1;
    long samplesPerPixel = 1;      // (0028,0002); 3 is shown as luminance
    long planarConfiguration = 0;  // (0028,0006): 0 colour by pixel, 1 colour by plane
    // When absent, the pixel values are taken to be the last
    // rows x columns x bitsAllocated / 8 bytes of the file.
    std::optional<PixelDataLocation> pixelData;
    // The file the values are read from when it is not filePath (the inflated copy of a
    // deflated object); pixelData is then its place in that file.
    std::string pixelFile;
    // The bytes of the file at filePath, when the caller holds them (nothing is then read
    // from the file): fileBytes[0 .. fileSize). Not used with pixelFile.
    const unsigned char* fileBytes = nullptr;
    std::uint64_t fileSize = 0;
    // Compressed pixel data: the transfer syntax they are encoded in, and pixelData the
    // place of the encapsulated value (every item); the first frame is decoded for the
    // previews (CompressedPreview.h). Empty for native pixel data.
    std::string compressedSyntax;
    std::string photometric;  // Photometric Interpretation (0028,0004)
    long bitsStored = 0;      // (0028,0101); 0 when absent
    long numberOfFrames = 1;  // (0028,0008)
};

// Where writePreviewFiles puts the ".gif" thumbnail of the DICOM file at dicomPath.
std::string thumbnailPathFor(const std::string& dicomPath);

// What writePreviewFiles did; callers may ignore it.
struct PreviewOutcome {
    bool gifWritten = false;
    bool shortWritten = false;
    std::string failure;  // why the previews were not (all) written; "" on success
};

// Writes "<name>.gif" (always) and "<name>.short" (when rows or columns exceed
// MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile) beside the file, reading
// both preview settings from the list on every call. Logs the four closing lines on
// success to log (may be null), and one line naming the reason when the previews cannot
// be written. Never throws; a failure never affects the stored image.
PreviewOutcome writePreviewFiles(const SettingsList& settings, SynchLog* log,
                                 const PreviewSource& source) noexcept;

// Whether a preview writePreviewFiles would write beside the file is not there (or is
// empty): the ".gif", or the ".short" the settings ask for.
bool previewFilesMissing(const SettingsList& settings, const PreviewSource& source);

// The thumbnail's GIF87a file for 128 x 128 grey indices (row by row): 256 greys, LZW
// minimum code size 8. Throws std::runtime_error when giflib refuses.
std::vector<unsigned char> encodeThumbnailGif(const std::vector<unsigned char>& indices);

// About how many values writing the previews of `source` reads and writes: every sample of
// the image (no pass reads more) and every value of its ".short", if the settings ask for
// one. 0 for a size writePreviewFiles refuses at once.
std::uint64_t previewValues(const SettingsList& settings, const PreviewSource& source);

// Previews of fewer values than this take less time than handing them to another thread
// (a 512 x 512 CT's take about 0.1 ms): PreviewsInBackground writes them in line.
constexpr std::uint64_t kBackgroundPreviewValues = std::uint64_t{1} << 20;
