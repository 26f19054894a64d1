// Feeds arbitrary bytes to the P-DATA-TF walk as a received body and takes every PDV
// it hands out, touching each fragment byte.
#include "dul_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DulFuzzKit* kit = new DulFuzzKit();
    if (size > 200000) return 0;
    // The body in a buffer of exactly its size, so that any read past it is caught.
    std::vector<uint8_t> body(data, data + size);
    DulAssociationKey key{};
    dulCopyField(key.keyType, DUL_KEY_ASSOCIATION);
    dulCopyField(key.networkType, DUL_NETWORK_TCP);
    key.socket = DUL_NO_SOCKET;
    key.pdvIndex = -1;
    key.nextPDUType = DUL_TYPEDATA;
    key.fragmentBuffer = body.data();
    key.fragmentBufferLength = static_cast<uint32_t>(size);
    key.receivedDataLength = static_cast<uint32_t>(size);

    CONDITION cond = kit->fsm.setupPDVs(&key);
    if (cond == DulPDataArrived) {
        DulAssociationKey* handle = &key;
        DulPdv pdv{};
        uint32_t handed = 0;
        volatile uint8_t sink = 0;
        while (kit->dul.DUL_NextPDV(&handle, &pdv) == DulNormal) {
            const uint8_t* p = static_cast<const uint8_t*>(pdv.data);
            if (p < body.data() || p + pdv.fragmentLength > body.data() + size) std::abort();
            for (uint32_t i = 0; i < pdv.fragmentLength; ++i) sink = sink + p[i];
            if (++handed > key.pdvCount) std::abort();
        }
        if (handed != key.pdvCount) std::abort();
    }
    ConditionClass::clearForTest();
    return 0;
}
