#include "ReceivedAnonymization.h"

#include "Anonymization.h"
#include "ReceivedObject.h"
#include "ServerOptions.h"
#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "dcmobjecthandle.h"
#include "platform.h"
#include "settings.h"

namespace {

// name, or name.2, name.3 ... when that is taken in the directory.
std::string freeName(const std::string& directory, const std::string& name) {
    std::string candidate = name;
    for (int n = 2; platform::pathExists(directory + "/" + candidate); ++n)
        candidate = name + "." + std::to_string(n);
    return candidate;
}

}  // namespace

std::string ReceivedAnonymization::notAnonymizedDirectory() const {
    return options_.baseDir + "/NotAnonymized";
}

// The anonymous values are seldom as long as the real ones, so in the rewritten file the
// pixel values lie elsewhere than in the received one: the previews are told where. A
// deflated object's previews read the inflated copy of what was received, which the
// rewrite leaves as it was.
void ReceivedAnonymization::relocatePixelData(ReceivedObject* received) {
    if (!received->pixelDataKnown || received->pixelCopyFd >= 0) return;
    received->pixelDataKnown = false;  // the previews then take the last bytes of the file
    const std::string path = received->classDirectory + "/" + received->fileName;
    const uint32_t options =
        DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText | DcmOptions::AcceptOddLengths;
    const int depth = ConditionClass::depth();
    DcmObjectHandle object(*kit_.dcm);
    const CONDITION opened = options_.writePart10
                                 ? kit_.dcm->DCM_OpenStoredFile(path.c_str(), options, object.out())
                                 : kit_.dcm->DCM_OpenFile(path.c_str(), options, object.out());
    if (opened == DCM_NORMAL) received->locatePixelData(*kit_.dcm, object.out(), *kit_.cond);
    // A file that cannot be read again leaves the previews to the file's last bytes.
    while (ConditionClass::depth() > depth) kit_.cond->COND_TakeCondition(false);
}

bool ReceivedAnonymization::active() const {
    return anonymization_ != nullptr && anonymization_->automatic();
}

std::string ReceivedAnonymization::anonymize(ReceivedObject* received) {
    received->anonymized = active();
    if (!received->anonymized) return std::string();
    const std::string failure =
        anonymization_->anonymizeReceivedFile(kit_.dcm->dumpList(), *kit_.dcm);
    // The de-identification profile names the object after its new SOP Instance UID, and
    // changes far more than the list shows: the whole values are read again from it.
    const std::string renamed = kit_.dcm->dumpList().value("FileName");
    if (!renamed.empty() && renamed != received->fileName) {
        received->fileName = renamed;
        received->textName = kit_.dcm->dumpList().value("TextName");
        received->filePath = received->classDirectory + "/" + received->fileName;
        received->instanceUID = renamed.substr(0, renamed.size() - 4);
        received->values.clear();
        if (failure.empty()) {
            const uint32_t options = DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText |
                                     DcmOptions::AcceptOddLengths;
            const int depth = ConditionClass::depth();
            DcmObjectHandle object(*kit_.dcm);
            if (kit_.dcm->DCM_OpenStoredFile(received->filePath.c_str(), options, object.out()) ==
                DCM_NORMAL)
                kit_.dcm->DCM_ElementValues(object.out(), &received->values);
            while (ConditionClass::depth() > depth) kit_.cond->COND_TakeCondition(false);
        }
    }
    if (failure.empty()) {
        relocatePixelData(received);
        return failure;
    }

    // Nothing of this object may be filed with its real values: it goes aside whole.
    const std::string aside = notAnonymizedDirectory();
    std::string where = received->classDirectory + "/" + received->fileName;
    if (platform::makePrivateDirectory(aside) == 0) {
        // Owner-only: these hold the object's real values.
        const std::string file = aside + "/" + freeName(aside, received->fileName);
        platform::makeOwnerOnly(where);
        if (platform::moveFile(where, file, false, options_.syncBeforeSuccess) == 0) {
            where = file;
            const std::string text = received->classDirectory + "/" + received->textName;
            if (platform::pathExists(text)) {
                platform::makeOwnerOnly(text);
                platform::moveFile(text, aside + "/" + freeName(aside, received->textName), false,
                                   options_.syncBeforeSuccess);
            }
        }
    }
    return "anonymization failed: " + failure + "; the object was not filed and lies in " + where;
}
