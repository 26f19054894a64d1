// The anonymisation table and the file it is kept in.
//
// The table has 24 text columns; row 0 holds the column titles, every further row one
// anonymised study (real values in the even columns from 2 on, the anonymous values
// beside them). Beside the table lies the current identifier: the anonymous patient
// identifier the next new patient receives.
//
// File layout (integers 32-bit little-endian, texts the cell bytes without terminator):
//   0   19  "KeldrinDatabase" filled with zero bytes
//   19   4  length of the whole file
//   23   4  N, then N bytes of the current identifier
//   27+N 4  R, the number of rows, title row included
//   then R records: record length (this field included), column count C, and C times
//   a text length L followed by L bytes.
//
// The file is the only record of which anonymous identifier belongs to which patient,
// so it is never lost to a crash or overwritten while unreadable: a save writes a
// temporary file beside it, flushes it to disk and renames it over the old one, after the
// old one has become the previous generation (xyzzy.kdb.previous, itself replaced by a
// rename); a file that cannot be read is renamed aside before anything new is written,
// and at start a damaged file is replaced by its previous generation. Both files, and
// everything set aside, are owner-only (0600), in an owner-only directory.
//
// Not thread-safe: the owner (Anonymization) serialises every use.
#pragma once

#include <string>
#include <vector>

class SynchLog;

class AnonymizationDatabase {
  public:
    static constexpr int kColumns = 24;
    static constexpr const char* kSignature = "KeldrinDatabase";
    static constexpr int kSignatureSize = 19;
    static constexpr const char* kFileName = "xyzzy.kdb";
    static constexpr const char* kFreshIdentifier = "100";
    // Column titles of row 0 and the display width of each column in font sizes.
    static const char* const kTitles[kColumns];
    static const int kWidthFactors[kColumns];

    // Column numbers the anonymiser and the query use.
    enum Column {
        Index = 0,
        AnonID = 1,
        MedicalRecNo = 2,
        AnonMedicalRecNo = 3,
        AccessionNo = 4,
        AnonAccessionNo = 5,
    };

    using Row = std::vector<std::string>;

    // BaseDir + "/Receiver/xyzzy.kdb"; without BaseDir, "Receiver/xyzzy.kdb" under the
    // working directory.
    static std::string pathFor(const std::string& baseDir);

    AnonymizationDatabase(std::string path, SynchLog* log);

    // How start-up found the file.
    enum class Origin {
        Loaded,    // the file itself was read
        Restored,  // it was missing or damaged; its previous generation was read instead
        Fresh,     // neither could be read: the title row only (a new file when missing)
    };
    static constexpr const char* kPreviousSuffix = ".previous";

    // Sets the table to the title row; loads the file, or else its previous generation
    // (which then becomes the file, one log line); creates the file (its directory too)
    // with the current identifier "100" when neither can be read.
    Origin startUp();
    // Writes the table and the current identifier (temporary file, flush, rename).
    // False when the file could not be written; the table is left as it is.
    bool save();
    // Reads the file into the table. False when no database was read: the table is
    // then unchanged, and an existing file that could not be read is set aside under
    // xyzzy.kdb.damaged-<time stamp> so that the next save cannot overwrite it.
    bool load();

    const std::vector<Row>& rows() const { return rows_; }
    std::vector<Row>& rows() { return rows_; }
    // A new data row of empty cells, its index filled; returns its number.
    size_t appendRow();
    const std::string& currentIdentifier() const { return currentIdentifier_; }
    void setCurrentIdentifier(const std::string& id) { currentIdentifier_ = id; }
    const std::string& path() const { return path_; }

    // The file's bytes for a table and current identifier, and the way back. decode
    // refuses (false, outputs untouched) a text that is not such a file in every length.
    static std::string encode(const std::vector<Row>& rows, const std::string& current);
    static bool decode(const std::string& bytes, std::vector<Row>* rows, std::string* current);
    static Row titleRow();

  private:
    void setAside(const std::string& why);
    bool restorePrevious(const std::string& why);
    int keepPreviousGeneration();
    void log(const std::string& line) const;

    std::string path_;
    SynchLog* log_;
    std::vector<Row> rows_;
    std::string currentIdentifier_;
    // An unreadable file is still at the path (it could not be renamed): no save.
    bool keptUnreadable_ = false;
    // The bytes of the file as last saved or loaded: the previous generation where the
    // file system cannot link.
    std::string lastBytes_;
    // Why the last load failed (for the start-up line).
    std::string lastFailure_;
    std::string asideLine_;
    bool deferAsideLine_ = false;
};
