// Anonymising one received object on disk: the object itself and its ".txt" side file
// are written anew beside the received ones, flushed, and renamed over them, so that a
// crash leaves either the received file or its anonymised form, never a part of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Anonymization.h"
#include "condition.h"
#include "dcm.h"
#include "dcmdumplist.h"

namespace {

std::string errorText(int error) { return std::strerror(error); }

bool readFile(const std::string& path, std::string* bytes, int* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    bytes->clear();
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Writes the bytes to a new file (replacing one of that name) and flushes it to disk.
bool writeSynced(const std::string& path, const std::string& bytes, int* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    bool ok = written == bytes.size() && ::fsync(fd) == 0;
    if (!ok) *error = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    return ok;
}

bool syncFile(const std::string& path, int* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
        *error = errno;
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

void syncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A Part-10 file (preamble and "DICM") keeps its meta header and transfer syntax; a bare
// data set is the Implicit VR Little Endian stream it was received as.
bool isPart10(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[132];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return n == 132 && std::memcmp(head + 128, "DICM", 4) == 0;
}

// The condition texts the data-object layer pushed, for the log line; the stack is
// cleared afterwards.
std::string takeConditions(DCM& dcm) {
    std::string texts;
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        if (!texts.empty()) texts += "; ";
        texts += ConditionClass::textAt(i);
    }
    dcm.conditions().COND_TakeCondition(true);
    return texts.empty() ? std::string() : " (" + texts + ")";
}

// Writes the object with its eleven elements set to the anonymous values into copy.
// A field left as it is keeps its element untouched, unless the element is missing:
// then it is added, empty.
std::string writeAnonymizedCopy(DCM& dcm, const std::string& file, const std::string& copy,
                                const Anonymization::Values& values,
                                const std::array<FieldChoice, kAnonymizedFieldCount>& fields) {
    const uint32_t options = isPart10(file) ? DcmOptions::MetaHeader : DcmOptions::ImplicitNative;
    DcmObject* object = nullptr;
    if (dcm.DCM_OpenFile(file.c_str(), options, &object) != DCM_NORMAL)
        return "the received file " + file + " could not be read" + takeConditions(dcm);
    std::string failure;
    for (int i = 0; i < kAnonymizedFieldCount && failure.empty(); ++i) {
        const AnonymizedField& field = kAnonymizedFields[i];
        uint32_t size = 0;
        const bool present = dcm.DCM_GetElementSize(&object, field.tag, &size) == DCM_NORMAL;
        if (!present) dcm.conditions().COND_TakeCondition(true);
        if (present && !fields[i].enabled) continue;
        // A field left as it is keeps the object's own value: none, when it had none.
        std::string text = fields[i].enabled ? values[i] : std::string();
        DcmElement element{};
        element.tag = field.tag;
        element.vr = field.vr;
        element.vm = 1;
        element.length = static_cast<uint32_t>(text.size());
        element.value = text.data();
        if (dcm.DCM_ModifyElement(&object, &element, 1, nullptr, 0, nullptr) != DCM_NORMAL)
            failure = "element " + std::string(field.listName) + " could not be set" +
                      takeConditions(dcm);
    }
    if (failure.empty() && dcm.DCM_WriteFile(&object, options, copy.c_str()) != DCM_NORMAL)
        failure = "the anonymized copy " + copy + " could not be written" + takeConditions(dcm);
    dcm.DCM_CloseObject(&object);
    int error = 0;
    if (failure.empty() && !syncFile(copy, &error))
        failure = "the anonymized copy " + copy + " could not be flushed: " + errorText(error);
    return failure;
}

std::array<bool, kAnonymizedFieldCount> enabledFields(
    const std::array<FieldChoice, kAnonymizedFieldCount>& fields) {
    std::array<bool, kAnonymizedFieldCount> enabled{};
    for (int i = 0; i < kAnonymizedFieldCount; ++i) enabled[i] = fields[i].enabled;
    return enabled;
}

}  // namespace

std::string Anonymization::anonymizeReceivedFile(DcmDumpList& list, DCM& dcm) {
    const std::string directory = list.value("OriginalDirectory");
    const std::string file = directory + "/" + list.value("FileName");
    const std::string text = directory + "/" + list.value("TextName");
    const std::string copy = file + ".1";
    const std::string textCopy = text + ".1";

    Values values;
    std::array<FieldChoice, kAnonymizedFieldCount> fields;
    std::string failure;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const size_t row = numberStudy(list);
        for (int i = 0; i < kAnonymizedFieldCount; ++i)
            values[i] = database_.rows()[row][kAnonymizedFields[i].realColumn + 1];
        fields = fields_;
        errno = 0;
        if (!database_.save()) {
            failure = "the anonymization database " + database_.path() +
                      " could not be saved: " + errorText(errno);
        } else if (!database_.load()) {
            failure = "the anonymization database " + database_.path() + " could not be read back";
        }
    }
    changed();
    if (!failure.empty()) return failure;

    failure = writeAnonymizedCopy(dcm, file, copy, values, fields);

    // The side file: a missing one is skipped.
    std::string sideText;
    int error = 0;
    bool haveSide = false;
    if (failure.empty()) {
        if (readFile(text, &sideText, &error)) {
            haveSide = true;
            if (!writeSynced(textCopy, anonymizeSideText(sideText, values, enabledFields(fields)),
                             &error))
                failure = "the anonymized side file " + textCopy +
                          " could not be written: " + errorText(error);
        } else if (error != ENOENT) {
            failure = "the side file " + text + " could not be read: " + errorText(error);
        }
    }
    if (failure.empty() && ::rename(copy.c_str(), file.c_str()) != 0)
        failure = "the anonymized copy could not replace " + file + ": " + errorText(errno);
    if (failure.empty() && haveSide && ::rename(textCopy.c_str(), text.c_str()) != 0)
        failure = "the anonymized side file could not replace " + text + ": " + errorText(errno);
    if (!failure.empty()) {
        // Only the copies go; the received file stays whatever happened.
        struct stat st {};
        if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(copy.c_str());
        if (::lstat(textCopy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(textCopy.c_str());
        return failure;
    }
    syncDirectory(directory);
    return std::string();
}
