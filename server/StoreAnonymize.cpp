// Anonymisation of a received object before it is filed, and the place for objects whose
// anonymisation failed: they never reach either image tree.
#include "Anonymization.h"
#include "ServerOptions.h"
#include "StoreHandler.h"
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

std::string StoreHandler::notAnonymizedDirectory() const {
    return options_.baseDir + "/NotAnonymized";
}

// The anonymous values are seldom as long as the real ones, so in the rewritten file the
// pixel values lie elsewhere than in the received one: the previews are told where. A
// deflated object's previews read the inflated copy of what was received, which the
// rewrite leaves as it was.
void StoreHandler::relocatePixelData() {
    if (!received_.pixelDataKnown || received_.pixelCopyFd >= 0) return;
    received_.pixelDataKnown = false;  // the previews then take the last bytes of the file
    const std::string path = received_.classDirectory + "/" + received_.fileName;
    const uint32_t options =
        DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText | DcmOptions::AcceptOddLengths;
    const int depth = ConditionClass::depth();
    DcmObjectHandle object(*kit_.dcm);
    const CONDITION opened = options_.writePart10
                                 ? kit_.dcm->DCM_OpenStoredFile(path.c_str(), options, object.out())
                                 : kit_.dcm->DCM_OpenFile(path.c_str(), options, object.out());
    if (opened == DCM_NORMAL) locatePixelData(*kit_.dcm, object.out());
    // A file that cannot be read again leaves the previews to the file's last bytes.
    while (ConditionClass::depth() > depth) kit_.cond->COND_TakeCondition(false);
}

bool StoreHandler::anonymizing() const {
    Anonymization* anonymization = links_.anonymization;
    return anonymization != nullptr && anonymization->automatic();
}

std::string StoreHandler::anonymizeReceivedObject() {
    Anonymization* anonymization = links_.anonymization;
    received_.anonymized = anonymization != nullptr && anonymization->automatic();
    if (!received_.anonymized) return std::string();
    const std::string failure =
        anonymization->anonymizeReceivedFile(kit_.dcm->dumpList(), *kit_.dcm);
    // The de-identification profile names the object after its new SOP Instance UID, and
    // changes far more than the list shows: the whole values are read again from it.
    const std::string renamed = kit_.dcm->dumpList().value("FileName");
    if (!renamed.empty() && renamed != received_.fileName) {
        received_.fileName = renamed;
        received_.textName = kit_.dcm->dumpList().value("TextName");
        received_.filePath = received_.classDirectory + "/" + received_.fileName;
        received_.instanceUID = renamed.substr(0, renamed.size() - 4);
        received_.values.clear();
        if (failure.empty()) {
            const uint32_t options = DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText |
                                     DcmOptions::AcceptOddLengths;
            const int depth = ConditionClass::depth();
            DcmObjectHandle object(*kit_.dcm);
            if (kit_.dcm->DCM_OpenStoredFile(received_.filePath.c_str(), options, object.out()) ==
                DCM_NORMAL)
                kit_.dcm->DCM_ElementValues(object.out(), &received_.values);
            while (ConditionClass::depth() > depth) kit_.cond->COND_TakeCondition(false);
        }
    }
    if (failure.empty()) {
        relocatePixelData();
        return failure;
    }

    // Nothing of this object may be filed with its real values: it goes aside whole.
    const std::string aside = notAnonymizedDirectory();
    std::string where = received_.classDirectory + "/" + received_.fileName;
    if (platform::makePrivateDirectory(aside) == 0) {
        // Owner-only: these hold the object's real values.
        const std::string file = aside + "/" + freeName(aside, received_.fileName);
        platform::makeOwnerOnly(where);
        if (platform::moveFile(where, file, false, options_.syncBeforeSuccess) == 0) {
            where = file;
            const std::string text = received_.classDirectory + "/" + received_.textName;
            if (platform::pathExists(text)) {
                platform::makeOwnerOnly(text);
                platform::moveFile(text, aside + "/" + freeName(aside, received_.textName), false,
                                   options_.syncBeforeSuccess);
            }
        }
    }
    return "anonymization failed: " + failure + "; the object was not filed and lies in " + where;
}
