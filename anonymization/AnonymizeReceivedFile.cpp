// Anonymising one received object on disk: the object itself and its ".txt" side file
// are written anew beside the received ones, flushed, and renamed over them, so that a
// crash leaves either the received file or its anonymised form, never a part of one.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "Anonymization.h"
#include "AnonymizationFiles.h"
#include "Deidentification.h"
#include "condition.h"
#include "dcm.h"
#include "dcmdumplist.h"
#include "platform.h"
#include "receivednames.h"

namespace {

std::string errorText(int error) { return std::strerror(error); }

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
// then it is added, empty. With the profile, it is applied after the fields (which it
// leaves as they were set) and *instanceUID receives the new SOP Instance UID.
// Either stored form: a Part-10 file keeps its meta group and transfer syntax (a deflated
// data set is deflated again, encapsulated pixel data copied as they are); a bare data set
// stays the Implicit VR Little Endian stream it was received as.
constexpr uint32_t kStoredOptions = DcmOptions::ImplicitNative;

// The object (opened by the caller, closed here) is written to copy.
std::string writeAnonymizedCopy(DCM& dcm, DcmObject* object, const std::string& copy,
                                const Anonymization::Values& values,
                                const std::array<FieldChoice, kAnonymizedFieldCount>& fields,
                                const anonymization::Deidentifier* profile,
                                std::string* instanceUID) {
    const uint32_t options = kStoredOptions;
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
    if (failure.empty() && profile != nullptr) {
        std::set<uint32_t> keep;
        for (int i = 0; i < kAnonymizedFieldCount; ++i)
            if (fields[i].enabled) keep.insert(kAnonymizedFields[i].tag);
        const std::string why = profile->apply(dcm, &object, keep, instanceUID);
        if (!why.empty()) failure = "the de-identification profile failed: " + why;
    }
    if (failure.empty() && dcm.DCM_WriteStoredFile(&object, options, copy.c_str()) != DCM_NORMAL)
        failure = "the anonymized copy " + copy + " could not be written" + takeConditions(dcm);
    dcm.DCM_CloseObject(&object);
    if (failure.empty()) {
        if (int error = anonymization::syncExisting(copy))
            failure = "the anonymized copy " + copy + " could not be flushed: " + errorText(error);
    }
    return failure;
}

// The ".txt" dump of the de-identified object written anew beside it, and the
// element-value list filled from it, so that placement, the grid and the index see only
// the de-identified values. Nothing of the dump goes to the log.
std::string dumpAgain(DCM& dcm, const std::string& file) {
    const bool verbose = dcm.verbose();
    dcm.setVerbose(false);
    DcmObject* object = nullptr;
    const uint32_t options =
        DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText | DcmOptions::AcceptOddLengths;
    std::string failure;
    dcm.clearDumpList();
    if (dcm.DCM_OpenStoredFile(file.c_str(), options, &object) != DCM_NORMAL) {
        failure = "the de-identified file " + file + " could not be read" + takeConditions(dcm);
    } else {
        dcm.DCM_DumpElements(&object, 0, 1, 0);
        dcm.DCM_CloseObject(&object);
    }
    dcm.setVerbose(verbose);
    return failure;
}

// The top-level Burned In Annotation value ("" when there is none).
std::string burnedInAnnotation(DCM& dcm, DcmObject** object) {
    char buffer[32] = {0};
    DcmElement e{};
    e.tag = 0x00280301;
    e.vr = DCM_CS;
    e.length = sizeof buffer - 1;
    e.value = buffer;
    uint32_t got = 0;
    const int depth = ConditionClass::depth();
    std::string value;
    if (dcm.DCM_GetElementValue(object, &e, &got, nullptr) == DCM_NORMAL)
        value.assign(buffer, got < sizeof buffer ? got : sizeof buffer - 1);
    while (ConditionClass::depth() > depth) dcm.conditions().COND_TakeCondition(false);
    return value;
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
    const anonymization::Deidentifier* profile = nullptr;
    bool allowBurnedIn = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!refusal_.empty()) return refusal_;
        profile = deidentifier_.get();
        allowBurnedIn = allowBurnedIn_;
    }
    DcmObject* object = nullptr;
    if (dcm.DCM_OpenStoredFile(file.c_str(), kStoredOptions, &object) != DCM_NORMAL)
        return "the received file " + file + " could not be read" + takeConditions(dcm);
    // Text in the pixels is not examined: such an object is not filed at all (and uses up
    // no identifier).
    if (profile != nullptr && !allowBurnedIn &&
        anonymization::Deidentifier::burnedIn(burnedInAnnotation(dcm, &object))) {
        dcm.DCM_CloseObject(&object);
        return "Burned In Annotation (0028,0301) is YES, so the pixel data may show identifying "
               "text (AllowBurnedInAnnotation=TRUE files such objects)";
    }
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
    if (!failure.empty()) {
        dcm.DCM_CloseObject(&object);
        return failure;
    }

    std::string instanceUID;
    failure = writeAnonymizedCopy(dcm, object, copy, values, fields, profile, &instanceUID);
    if (failure.empty() && profile != nullptr) {
        // The de-identified object is named after its new SOP Instance UID; the received
        // file and its dump, with the real values, go.
        const std::string fileName = instanceUID + receivednames::kObject;
        const std::string textName = instanceUID + receivednames::kText;
        const std::string newFile = directory + "/" + fileName;
        if (int error = anonymization::replaceWith(copy, newFile)) {
            platform::removeFile(copy);
            return "the de-identified copy could not be named " + newFile + ": " + errorText(error);
        }
        if (newFile != file) platform::removeFile(file);
        platform::removeFile(text);
        failure = dumpAgain(dcm, newFile);
        list.append("OriginalDirectory", directory);
        list.append("FileName", fileName);
        list.append("TextName", textName);
        return failure;
    }

    // The side file: a missing one is skipped.
    std::string sideText;
    bool haveSide = false;
    if (failure.empty()) {
        const int error = anonymization::readWholeFile(text, &sideText);
        if (error == 0) {
            haveSide = true;
            const std::string anonymized =
                anonymizeSideText(sideText, values, enabledFields(fields));
            if (int written = anonymization::writeSynced(textCopy, anonymized))
                failure = "the anonymized side file " + textCopy +
                          " could not be written: " + errorText(written);
        } else if (error != ENOENT) {
            failure = "the side file " + text + " could not be read: " + errorText(error);
        }
    }
    if (failure.empty()) {
        if (int error = anonymization::replaceWith(copy, file))
            failure = "the anonymized copy could not replace " + file + ": " + errorText(error);
    }
    if (failure.empty() && haveSide) {
        if (int error = anonymization::replaceWith(textCopy, text))
            failure =
                "the anonymized side file could not replace " + text + ": " + errorText(error);
    }
    if (!failure.empty()) {
        // Only the copies go; the received file stays whatever happened.
        struct stat st {};
        if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) platform::removeFile(copy);
        if (::lstat(textCopy.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            platform::removeFile(textCopy);
        return failure;
    }
    return std::string();
}
