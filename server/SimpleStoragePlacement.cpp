#include "SimpleStoragePlacement.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform.h"

namespace placement {

namespace {

struct ClassDirectory {
    const char* name;
    const char* uid;
};

const ClassDirectory kClassDirectories[] = {
    {"CR", "1.2.840.10008.5.1.4.1.1.1"},         {"CT", "1.2.840.10008.5.1.4.1.1.2"},
    {"MR", "1.2.840.10008.5.1.4.1.1.4"},         {"NM", "1.2.840.10008.5.1.4.1.1.20"},
    {"US1993", "1.2.840.10008.5.1.4.1.1.6"},     {"US", "1.2.840.10008.5.1.4.1.1.6.1"},
    {"USMF", "1.2.840.10008.5.1.4.1.1.3.1"},     {"USMF1993", "1.2.840.10008.5.1.4.1.1.3"},
    {"SC", "1.2.840.10008.5.1.4.1.1.7"},         {"XRA", "1.2.840.10008.5.1.4.1.1.12.1"},
    {"XRF", "1.2.840.10008.5.1.4.1.1.12.2"},     {"PET", "1.2.840.10008.5.1.4.1.1.128"},
    {"PETCURVE", "1.2.840.10008.5.1.4.1.1.129"}, {"RTIMAGE", "1.2.840.10008.5.1.4.1.1.481.1"},
    {"RTDOSE", "1.2.840.10008.5.1.4.1.1.481.2"}, {"RTSSET", "1.2.840.10008.5.1.4.1.1.481.3"},
    {"RTPLAN", "1.2.840.10008.5.1.4.1.1.481.5"},
};

constexpr size_t kMaxComponent = 255;

bool endsWith(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

const char* const kViewerNoteName = "RequiredForDicomViewer.txt";

const char* classDirectoryName(const std::string& sopClassUID) {
    for (const ClassDirectory& entry : kClassDirectories) {
        if (sopClassUID == entry.uid) return entry.name;
    }
    return nullptr;
}

std::string safePathComponent(const std::string& value) {
    if (value.empty()) return "(null)";
    if (value == ".") return "_";
    if (value == "..") return "__";
    std::string out = value.substr(0, kMaxComponent);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    return out;
}

ReceivedNames receivedFileNames(const std::string& sopInstanceUID) {
    // Leave room for the extension within one directory entry.
    std::string uid = safePathComponent(sopInstanceUID.substr(0, kMaxComponent - 4));
    ReceivedNames names;
    if (endsWith(uid, ".dcm")) {
        names.fileName = uid;
        names.textName = uid.substr(0, uid.size() - 3) + "txt";
    } else {
        names.fileName = uid + ".dcm";
        names.textName = uid + ".txt";
    }
    return names;
}

std::string buildTargetPath(const std::string& root, const std::string& script,
                            const ValueLookup& lookup, const MakeDirectory& makeDirectory) {
    // Delimiters in order; the last character never counts as one, and an implicit "/"
    // stands before the first field.
    std::vector<char> delimiters{'/'};
    for (size_t i = 0; i + 1 < script.size(); ++i) {
        if (script[i] == '/' || script[i] == '_') delimiters.push_back(script[i]);
    }
    const size_t n = delimiters.size() - 1;
    // A field is "0x" + tag; the element-value list name is its third character on.
    auto valueOf = [&lookup](const std::string& field) {
        return lookup(field.size() > 2 ? field.substr(2) : std::string());
    };
    auto joiner = [](char delimiter) { return delimiter == '/' ? "/" : "_"; };

    std::string path = root;
    std::string rest = script;
    for (size_t k = 1; k <= n; ++k) {
        const char after = delimiters[k];
        std::string::size_type at = rest.find(after);
        std::string field = rest.substr(0, at);
        rest = at == std::string::npos ? std::string() : rest.substr(at + 1);
        path += joiner(delimiters[k - 1]);
        path += safePathComponent(valueOf(field));  // empty gives "(null)"
        if (after == '/' || k == n) makeDirectory(path);
    }
    const std::string last = valueOf(rest);
    if (!last.empty()) {
        path += joiner(delimiters[n]);
        path += safePathComponent(last);
        makeDirectory(path);
    }
    return path;
}

bool writeViewerNote(const std::string& directory) {
    const std::string path = directory + "/" + kViewerNoteName;
    if (platform::pathExists(path)) return true;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    static const char* const kLines[] = {
        "This text file is required for proper operation of the",
        "Dicom Viewer.  It is important that the file be",
        "named 'RequiredForDicomViewer.txt' so that this",
        "directory will be automatically recognized.  This",
        "file should be copied to any directory with the",
        "following extensions (.dcm, .gif), if the file is",
        "missing or corrupted in any way.",
    };
    bool ok = true;
    for (const char* line : kLines) ok = ok && std::fprintf(f, "%s\n", line) >= 0;
    return std::fclose(f) == 0 && ok;
}

bool moveToTargetDirectory(const std::string& classDirectory, const std::string& targetDirectory,
                           const std::string& fileName, const std::string& textName) {
    if (platform::pathExists(targetDirectory + "/" + fileName)) return true;
    platform::moveFile(classDirectory + "/" + fileName, targetDirectory + "/" + fileName);
    if (platform::pathExists(targetDirectory + "/" + textName)) return true;
    platform::moveFile(classDirectory + "/" + textName, targetDirectory + "/" + textName);
    return false;
}

void removeFile(const std::string& path) {
    ::chmod(path.c_str(), 0666);
    if (std::remove(path.c_str()) != 0) {
        std::fprintf(stderr, "Unable to delete %s: %s\n", path.c_str(), std::strerror(errno));
    }
}

}  // namespace placement
