// Fuzzes DCM_OpenFile (every received data set is opened from its file). The first byte
// selects the options (bit 0x40: Part-10 header; bit 0x80: a stored file in either form,
// opened with DCM_OpenStoredFile, which inflates deflated data sets, and written back with
// DCM_WriteStoredFile); the rest becomes the file.
#include <unistd.h>

#include <cstdio>

#include "dcm_fuzz_common.h"

namespace {

// The file each input becomes, and its text file; removed when the fuzzer exits.
struct ScratchFile {
    std::string path = "/tmp/keldrin_dcm_fuzz_" + std::to_string(getpid()) + ".dcm";
    std::string copy = path + ".copy";
    ~ScratchFile() {
        std::remove(path.c_str());
        std::remove(copy.c_str());
        std::remove((path.substr(0, path.size() - 4) + ".txt").c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DcmFuzzKit kit;
    static ScratchFile scratch;
    const std::string& path = scratch.path;
    if (size < 1) return 0;
    uint32_t options = DcmFuzzKit::options(data[0]);
    if (data[0] & 0x40) options |= DcmOptions::MetaHeader;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    DcmObject* object = nullptr;
    const bool stored = (data[0] & 0x80) != 0;
    const CONDITION opened = stored ? kit.dcm->DCM_OpenStoredFile(path.c_str(), options, &object)
                                    : kit.dcm->DCM_OpenFile(path.c_str(), options, &object);
    if (opened == DCM_NORMAL) {
        DcmPixelDataLocation where;
        kit.dcm->DCM_GetPixelDataLocation(&object, &where);
        kit.exercise(&object, options);
        kit.dcm->DCM_DumpElements(&object, 0, 1, 0);  // the .txt file beside it
        if (stored) kit.dcm->DCM_WriteStoredFile(&object, options, scratch.copy.c_str());
        kit.dcm->DCM_CloseObject(&object);
    }
    kit.reset();
    return 0;
}
