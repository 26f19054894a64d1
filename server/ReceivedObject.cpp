#include "ReceivedObject.h"

#include <fcntl.h>

#include "condition.h"
#include "dcm.h"

void ReceivedObject::locatePixelData(DCM& dcm, DcmObject** object, ConditionClass& cond) {
    DcmPixelDataLocation at{};
    pixelDataKnown = false;
    pixelDataEncapsulated = false;
    if (dcm.DCM_GetPixelDataLocation(object, &at) == DCM_NORMAL) {
        pixelDataEncapsulated = at.length == DCM_UNDEFINED_LENGTH;
        if (pixelDataEncapsulated && at.fileOffset >= 0 && at.copyFd < 0) {
            // The items of compressed pixel data, for the decoder of the previews.
            pixelDataKnown = true;
            pixelDataOffset = static_cast<uint64_t>(at.fileOffset);
            pixelDataLength = at.streamLength;
        } else if (at.length != DCM_UNDEFINED_LENGTH && at.fileOffset >= 0) {
            // The inflated copy goes when the object is closed: keep it open.
            if (at.copyFd >= 0) pixelCopyFd = ::fcntl(at.copyFd, F_DUPFD_CLOEXEC, 0);
            pixelDataKnown = at.copyFd < 0 || pixelCopyFd >= 0;
            pixelDataOffset = static_cast<uint64_t>(at.fileOffset);
            pixelDataLength = at.length;
        }
    } else {
        cond.COND_TakeCondition(false);
    }
}
