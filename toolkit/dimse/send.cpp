/*
 * Turns command objects, data objects and stored files into PDVs and hands them to the upper layer
 * one at a time. Objects go through the DCM exporter, which fills a buffer and passes it to
 * writeCallback; files are read directly in blocks of the same size. Both paths end in writePdv,
 * which writes the fragment and reports progress. A SendContext on the sender's stack holds the
 * state of one send, so nothing is carried over from one message to the next.
 */
#include "send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "condition.h"
#include "dcm.h"
#include "dcmtransfer.h"
#include "dulprotocol.h"
#include "negotiation.h"
#include "settings.h"
#include "synchlog.h"

// State of one send, reached by the exporter's callback through its untyped context pointer. The
// list points at the pdv member of the same object, so a copied context would still write the
// original's PDV. The buffers and the association are borrowed and must outlive the send.
struct SENDclass::SendContext {
    DulAssociationKey** association;
    DUL* dul;
    ConditionClass* cond;
    DulPdv pdv;
    DulPdvList list;
    SrvSendProgressCallback callback;
    void* user;
    unsigned long bytesSent;
    unsigned long totalSize;
    // The previous buffer, held back so that the last-fragment flag always travels on a
    // PDV with data, even when the exporter's final buffer is empty.
    unsigned char* pending;
    unsigned long pendingLength;
    bool hasPending;
};

SENDclass::SENDclass(SettingsList& /*settings*/, ConditionClass& cond, DCM& dcm, DUL& dul)
    : log_(cond.synchLog()), cond_(cond), dcm_(dcm), dul_(dul) {}

void SENDclass::log(const char* line) const { logLine(log_, line); }

// Reuses the context's single PDV for each fragment, changing only its length, last flag and data.
// The context ID and PDV type must have been set beforehand.
CONDITION SENDclass::writePdv(SendContext* ctx, void* data, unsigned long length, bool last) {
    ctx->pdv.fragmentLength = static_cast<uint32_t>(length);
    ctx->pdv.lastFragment = last ? 1 : 0;
    ctx->pdv.data = data;
    if (ctx->dul->DUL_WritePDVs(ctx->association, &ctx->list) != DulNormal)
        return ctx->cond->COND_PushCondition(SrvSendFailed, SRV_Message(SrvSendFailed), "unknown",
                                             "writeCallback");
    // Bytes are counted once the upper layer has taken them, so the progress callback does not
    // report a fragment that failed.
    ctx->bytesSent += length;
    if (ctx->callback != nullptr) {
        CONDITION c = ctx->callback(ctx->bytesSent, ctx->totalSize, ctx->user);
        // A callback result of any severity but success ends the send, although the fragment just
        // reported has already been written.
        if (CONDITION_Severity(c) != SEV_SUCC)
            return ctx->cond->COND_PushCondition(SrvSendFailed, SRV_Message(SrvSendFailed),
                                                 "unknown", "writeCallback");
    }
    return DCM_NORMAL;
}

// Runs one buffer behind the exporter. With buffers A, B and a final C, the first call holds A,
// the second sends A and holds B, and the third sends B and then C with the last flag. If C is
// empty, B carries the flag instead.
CONDITION SENDclass::writeCallback(void* buffer, unsigned long length, int last, void* context,
                                   ConditionClass* /*cond*/, DUL* /*dul*/) {
    auto* ctx = static_cast<SendContext*>(context);
    if (!last && length == 0) return DCM_NORMAL;  // nothing to send yet
    if (ctx->hasPending) {
        // An empty final buffer: the held-back PDV is the last one.
        bool pendingIsLast = last && length == 0;
        ctx->hasPending = false;
        CONDITION c = writePdv(ctx, ctx->pending, ctx->pendingLength, pendingIsLast);
        // Returning after a held-back last PDV avoids sending an empty one behind it.
        if (c != DCM_NORMAL || pendingIsLast) return c;
    }
    // The final buffer needs no copy because it is written before the exporter gets control back.
    if (last) return writePdv(ctx, buffer, length, true);
    // The exporter reuses its buffer after this call: keep a copy until the next one.
    std::memcpy(ctx->pending, buffer, length);
    // The copy fits because the pending buffer is allocated with the same size as the export
    // buffer.
    ctx->pendingLength = length;
    ctx->hasPending = true;
    return DCM_NORMAL;
}

// Common path of commands and data sets. The dataSet flag selects the encoding, the buffer size,
// the PDV type and how the exporter's result is judged.
CONDITION SENDclass::send(DulAssociationKey** association, DulPresentationContext* context,
                          DcmObject** object, bool dataSet, SrvSendProgressCallback callback,
                          void* user, unsigned long totalSize, const char* routine) {
    // Commands are Implicit VR Little Endian on every context; data sets leave in it or in
    // Explicit VR Little Endian, as the context accepted.
    const bool explicitLE =
        dataSet && std::strcmp(context->acceptedTransferSyntax, DCM_EXPLICIT_LITTLE_ENDIAN) == 0;
    // The check comes before any export, so a context accepted with another syntax fails without a
    // byte being sent.
    if (dataSet && !explicitLE &&
        std::strcmp(context->acceptedTransferSyntax, DICOM_TRANSFERLITTLEENDIAN) != 0)
        return cond_.COND_PushCondition(
            SrvUnsupportedTransferSyntax, SRV_Message(SrvUnsupportedTransferSyntax),
            context->acceptedTransferSyntax, context->abstractSyntax, routine);

    // Each export buffer becomes one PDV; keep it within the peer's maximum PDU length
    // (the PDV item adds 6 bytes) so that it travels in one P-DATA-TF.
    unsigned long size = dataSet ? kDataSetPDVSize : kCommandPDVSize;
    if (association != nullptr && *association != nullptr) {
        uint32_t peerMax = (*association)->maxPDV;
        // With a peer maximum of 4096 a data-set buffer shrinks from 16364 to 4090 bytes, while a
        // 2048-byte command buffer is unaffected. A maximum of 0, which means no limit in DICOM,
        // leaves the default size.
        if (peerMax > 6 + 64) size = std::min<unsigned long>(size, peerMax - 6);
    }
    // The non-throwing form of new lets a failed allocation be reported as a condition, like the
    // other failures here.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    std::unique_ptr<unsigned char[]> pending(new (std::nothrow) unsigned char[size]);
    if (!buffer || !pending)
        return cond_.COND_PushCondition(SrvMallocFailure, SRV_Message(SrvMallocFailure),
                                        static_cast<int>(size), routine);

    // Value initialisation starts the byte count at 0 with nothing held back.
    SendContext ctx{};
    ctx.association = association;
    ctx.dul = &dul_;
    ctx.cond = &cond_;
    ctx.pdv.presentationContextID = context->presentationContextID;
    ctx.pdv.pdvType = dataSet ? DUL_DATASETPDV : DUL_COMMANDPDV;
    ctx.list.count = 1;
    ctx.list.pdv = &ctx.pdv;
    ctx.callback = callback;
    ctx.pending = pending.get();
    ctx.user = user;
    ctx.totalSize = totalSize;

    const uint32_t encoding = explicitLE
                                  ? DcmOptions::ExplicitLittleEndian | DcmOptions::ExtendedVRs
                                  : DcmOptions::ImplicitLittleEndian;
    // The exporter calls writeCallback before it returns, so the context and both buffers can live
    // in this function.
    CONDITION c = dcm_.DCM_ExportStream(object, encoding, buffer.get(), size, writeCallback, &ctx);
    if (!dataSet) {
        // A command whose PDV could not be written is a failed send, even though the
        // exporter reports the callback's refusal with a warning.
        if (c != DCM_NORMAL)
            return cond_.COND_PushCondition(SrvSendFailed, SRV_Message(SrvSendFailed), "COMMAND",
                                            "SRV_SendCommand");
        return SrvNormal;
    }
    if (CONDITION_IsError(c))
        return cond_.COND_PushCondition(SrvSendFailed, SRV_Message(SrvSendFailed), "DATA SET",
                                        "SRV_SendDataSet");
    // A result that is neither normal nor an error, such as the warning for a refused callback,
    // also fails the send. It is logged first because the pushed condition does not contain the
    // exporter's code.
    if (c != DCM_NORMAL) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "(SENDclass::SRV_SendDataSet: Unexepected condition after export command: "
                      "%x",
                      static_cast<unsigned>(c));
        log(line);
        return cond_.COND_PushCondition(SrvSendFailed, SRV_Message(SrvSendFailed), "DATA SET",
                                        "SRV_SendDataSet");
    }
    return SrvNormal;
}

CONDITION SENDclass::SRV_SendCommand(DulAssociationKey** association,
                                     DulPresentationContext* context, DcmObject** object) {
    // Commands have no progress callback, so the total size of 0 is not read.
    return send(association, context, object, false, nullptr, nullptr, 0, "SRV_SendCommand");
}

CONDITION SENDclass::SRV_SendDataSet(DulAssociationKey** association,
                                     DulPresentationContext* context, DcmObject** object,
                                     SrvSendProgressCallback callback, void* user) {
    uint32_t size = 0;
    // The size serves only as the total for the progress callback, but if it cannot be determined
    // nothing is sent.
    if (dcm_.DCM_GetObjectSize(object, &size) != DCM_NORMAL)
        return cond_.COND_PushCondition(SrvObjectAccessFailed, SRV_Message(SrvObjectAccessFailed),
                                        "data set", "SRV_SendDataSet");
    return send(association, context, object, true, callback, user, size, "SRV_SendDataSet");
}

CONDITION SENDclass::SRV_SendFileDataSet(DulAssociationKey** association,
                                         DulPresentationContext* context, const char* fileName,
                                         uint64_t offset, const char* transferSyntax) {
    static const char* kRoutine = "SRV_SendFileDataSet";
    auto failed = [&]() {
        return cond_.COND_PushCondition(SrvSendFailed, SRV_Message(SrvSendFailed), "DATA SET",
                                        kRoutine);
    };
    // The bytes leave without conversion, so the file's syntax must be exactly the accepted one. A
    // null syntax is refused as well.
    if (transferSyntax == nullptr ||
        std::strcmp(context->acceptedTransferSyntax, transferSyntax) != 0)
        return cond_.COND_PushCondition(
            SrvUnsupportedTransferSyntax, SRV_Message(SrvUnsupportedTransferSyntax),
            context->acceptedTransferSyntax, context->abstractSyntax, kRoutine);
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed();
    struct stat info {};
    // At least one byte must follow the offset. This guarantees that the loop below runs and that
    // a last fragment is sent.
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) <= offset ||
        ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        ::close(fd);
        return failed();
    }
    unsigned long size = kDataSetPDVSize;
    if (association != nullptr && *association != nullptr) {
        const uint32_t peerMax = (*association)->maxPDV;
        // The same limit as for exported objects keeps each block within one P-DATA-TF.
        if (peerMax > 6 + 64) size = std::min<unsigned long>(size, peerMax - 6);
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (!buffer) {
        ::close(fd);
        return cond_.COND_PushCondition(SrvMallocFailure, SRV_Message(SrvMallocFailure),
                                        static_cast<int>(size), kRoutine);
    }
    // The callback stays null, so writePdv reports no progress for files, and no pending buffer is
    // needed because writeCallback is not involved.
    SendContext ctx{};
    ctx.association = association;
    ctx.dul = &dul_;
    ctx.cond = &cond_;
    ctx.pdv.presentationContextID = context->presentationContextID;
    ctx.pdv.pdvType = DUL_DATASETPDV;
    ctx.list.count = 1;
    ctx.list.pdv = &ctx.pdv;
    // The amount is fixed from the size read above, so bytes appended to the file during the send
    // are left out. For 40000 bytes and a 16364-byte buffer the fragments are 16364, 16364 and
    // 7272.
    uint64_t left = static_cast<uint64_t>(info.st_size) - offset;
    while (left > 0) {
        const unsigned long want = static_cast<unsigned long>(std::min<uint64_t>(left, size));
        unsigned long got = 0;
        // A read may return fewer bytes than asked for, so the block is filled completely before
        // it is sent.
        while (got < want) {
            const ssize_t n = ::read(fd, buffer.get() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            // Zero means that the file ended before its recorded size. Earlier fragments may
            // already have gone out by then, so the peer can be left with an incomplete data set.
            if (n <= 0) {
                ::close(fd);
                return failed();
            }
            got += static_cast<unsigned long>(n);
        }
        // Subtracting before the write makes left reach 0 on the final block, which sets the last
        // flag without holding a block back.
        left -= want;
        if (writePdv(&ctx, buffer.get(), want, left == 0) != DCM_NORMAL) {
            ::close(fd);
            return failed();
        }
    }
    ::close(fd);
    return SrvNormal;
}
