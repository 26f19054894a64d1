// Anonymising one received object on disk: the object itself and its ".txt" side file
// are written anew beside the received ones, flushed, and renamed over them, so that a
// crash leaves either the received file or its anonymised form, never a part of one.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Anonymization.h"
#include "AnonymizationFiles.h"
#include "condition.h"
#include "dcm.h"
#include "dcmdumplist.h"
#include "platform.h"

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
// then it is added, empty.
std::string writeAnonymizedCopy(DCM& dcm, const std::string& file, const std::string& copy,
                                const Anonymization::Values& values,
                                const std::array<FieldChoice, kAnonymizedFieldCount>& fields) {
    // Either stored form: a Part-10 file keeps its meta group and transfer syntax (a
    // deflated data set is deflated again, encapsulated pixel data copied as they are); a
    // bare data set stays the Implicit VR Little Endian stream it was received as.
    const uint32_t options = DcmOptions::ImplicitNative;
    DcmObject* object = nullptr;
    if (dcm.DCM_OpenStoredFile(file.c_str(), options, &object) != DCM_NORMAL)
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
    if (failure.empty() && dcm.DCM_WriteStoredFile(&object, options, copy.c_str()) != DCM_NORMAL)
        failure = "the anonymized copy " + copy + " could not be written" + takeConditions(dcm);
    dcm.DCM_CloseObject(&object);
    if (failure.empty()) {
        if (int error = anonymization::syncExisting(copy))
            failure = "the anonymized copy " + copy + " could not be flushed: " + errorText(error);
    }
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
        if (!refusal_.empty()) return refusal_;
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
