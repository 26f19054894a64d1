// Fuzzes DCM_ImportStream (command PDVs and identifiers arrive this way from the network).
// The first byte selects the options; the rest is the stream.
#include "dcm_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DcmFuzzKit kit;
    if (size < 1) return 0;
    const uint32_t options = DcmFuzzKit::options(data[0]);
    DcmObject* object = nullptr;
    if (kit.dcm->DCM_ImportStream(data + 1, size - 1, options, &object) == DCM_NORMAL) {
        kit.exercise(&object, options);
        kit.dcm->DCM_CloseObject(&object);
    }
    kit.reset();
    return 0;
}
