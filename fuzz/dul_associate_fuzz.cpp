// Feeds arbitrary bytes to the A-ASSOCIATE-RQ/-AC parser and the translation into the
// association parameters; a parsed PDU is built and parsed again, which must succeed
// whenever the builder accepts its values.
#include "dul_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DulFuzzKit* kit = new DulFuzzKit();
    if (size < 6 || size > (1u << 20)) return 0;
    // An exact-size copy, so that any read past the PDU is caught.
    std::vector<uint8_t> pdu(data, data + size);
    uint32_t length = static_cast<uint32_t>(size - 6);

    DulAssociatePdu parsed;
    CONDITION cond = kit->parse.parseAssociate(pdu.data(), length, &parsed);
    if (cond == DulNormal) {
        DulAssociationParams params{};
        // The same bytes read as a request and, with the contexts just made, as an answer.
        if (kit->fsm.translateAssociateRQ(parsed, &params) == DulNormal) {
            DulAssociationParams answer = params;
            answer.acceptedPresentationContexts = nullptr;
            if (kit->fsm.translateAssociateAC(parsed, &answer) == DulNormal) {
                LST_HEAD requested = answer.requestedPresentationContexts;
                answer.requestedPresentationContexts = nullptr;
                kit->dul.DUL_FreeParameterLists(&answer);
                (void)requested;
            }
            // Round trip: what the builder accepts, the parser must read back.
            params.maxPDU = 16384;
            DulAssociatePdu built;
            if (kit->construct.constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &built) ==
                DulNormal) {
                std::vector<uint8_t> bytes(size_t(built.length) + 6);
                size_t written = 0;
                if (kit->construct.streamAssociatePDU(&built, bytes.data(), bytes.size(),
                                                      &written) == DulNormal) {
                    DulAssociatePdu again;
                    if (kit->parse.parseAssociate(bytes.data(), built.length, &again) != DulNormal)
                        std::abort();
                    DulAssociationParams back{};
                    if (kit->fsm.translateAssociateRQ(again, &back) != DulNormal) std::abort();
                    if (std::strcmp(back.calledAPTitle, params.calledAPTitle) != 0) std::abort();
                    kit->dul.DUL_FreeParameterLists(&back);
                    dulFreeAssociatePduLists(again);
                }
                dulFreeAssociatePduLists(built);
            }
            kit->dul.DUL_FreeParameterLists(&params);
        }
    }
    dulFreeAssociatePduLists(parsed);
    ConditionClass::clearForTest();
    return 0;
}
