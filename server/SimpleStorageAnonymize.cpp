// Anonymisation of a received object before it is filed, and the place for objects whose
// anonymisation failed: they never reach either image tree.
#include "Anonymization.h"
#include "SimpleStorage.h"
#include "dcm.h"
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

std::string SimpleStorage::anonymizeReceivedObject() {
    auto* anonymization = static_cast<Anonymization*>(settings_.handle("Anonymization"));
    anonymized_ = anonymization != nullptr && anonymization->automatic();
    if (!anonymized_) return std::string();
    const std::string failure = anonymization->anonymizeReceivedFile(dcm_->dumpList(), *dcm_);
    if (failure.empty()) return failure;

    // Nothing of this object may be filed with its real values: it goes aside whole.
    const std::string aside = notAnonymizedDirectory();
    std::string where = classDirectory_ + "/" + fileName_;
    if (platform::makeDirectory(aside) == 0) {
        const std::string file = aside + "/" + freeName(aside, fileName_);
        if (platform::moveFile(where, file, false, syncBeforeSuccess_) == 0) {
            where = file;
            const std::string text = classDirectory_ + "/" + textName_;
            if (platform::pathExists(text))
                platform::moveFile(text, aside + "/" + freeName(aside, textName_), false,
                                   syncBeforeSuccess_);
        }
    }
    return "anonymization failed: " + failure + "; the object was not filed and lies in " + where;
}
