// Anonymisation of a received object before it is filed, and the place for objects whose
// anonymisation failed: they never reach either image tree.
#include "Anonymization.h"
#include "SimpleStorage.h"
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

std::string SimpleStorage::notAnonymizedDirectory() const { return baseDir_ + "/NotAnonymized"; }

// The anonymous values are seldom as long as the real ones, so in the rewritten file the
// pixel values lie elsewhere than in the received one: the previews are told where. A
// deflated object's previews read the inflated copy of what was received, which the
// rewrite leaves as it was.
void SimpleStorage::relocatePixelData() {
    if (!pixelDataKnown_ || pixelCopyFd_ >= 0) return;
    pixelDataKnown_ = false;  // the previews then take the last bytes of the file
    const std::string path = classDirectory_ + "/" + fileName_;
    const uint32_t options =
        DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText | DcmOptions::AcceptOddLengths;
    const int depth = ConditionClass::depth();
    DcmObjectHandle object(*dcm_);
    const CONDITION opened = writePart10_
                                 ? dcm_->DCM_OpenStoredFile(path.c_str(), options, object.out())
                                 : dcm_->DCM_OpenFile(path.c_str(), options, object.out());
    if (opened == DCM_NORMAL) locatePixelData(*dcm_, object.out());
    // A file that cannot be read again leaves the previews to the file's last bytes.
    while (ConditionClass::depth() > depth) cond_->COND_TakeCondition(false);
}

bool SimpleStorage::anonymizing() const {
    auto* anonymization = static_cast<Anonymization*>(settings_.handle("Anonymization"));
    return anonymization != nullptr && anonymization->automatic();
}

std::string SimpleStorage::anonymizeReceivedObject() {
    auto* anonymization = static_cast<Anonymization*>(settings_.handle("Anonymization"));
    anonymized_ = anonymization != nullptr && anonymization->automatic();
    if (!anonymized_) return std::string();
    const std::string failure = anonymization->anonymizeReceivedFile(dcm_->dumpList(), *dcm_);
    if (failure.empty()) {
        relocatePixelData();
        return failure;
    }

    // Nothing of this object may be filed with its real values: it goes aside whole.
    const std::string aside = notAnonymizedDirectory();
    std::string where = classDirectory_ + "/" + fileName_;
    if (platform::makePrivateDirectory(aside) == 0) {
        // Owner-only: these hold the object's real values.
        const std::string file = aside + "/" + freeName(aside, fileName_);
        platform::makeOwnerOnly(where);
        if (platform::moveFile(where, file, false, syncBeforeSuccess_) == 0) {
            where = file;
            const std::string text = classDirectory_ + "/" + textName_;
            if (platform::pathExists(text)) {
                platform::makeOwnerOnly(text);
                platform::moveFile(text, aside + "/" + freeName(aside, textName_), false,
                                   syncBeforeSuccess_);
            }
        }
    }
    return "anonymization failed: " + failure + "; the object was not filed and lies in " + where;
}
