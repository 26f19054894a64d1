// Shared set-up of the data-object fuzz targets: one set of toolkit objects for the whole
// run, verbose so that the diagnostic paths are exercised too.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "condition.h"
#include "dcm.h"
#include "dcmdict.h"
#include "dcmsupport.h"
#include "settings.h"
#include "synchlog.h"

// Member order matters: log is bound to view, and the constructor passes settings and the log on,
// so those three must be declared before the pointers that depend on them.
struct DcmFuzzKit {
    MemoryLogView view;
    SynchLog log{view};
    SettingsList settings;
    ConditionClass* cond;
    DCMsupport* support;
    DCMdictionary* dictionary;
    DCM* dcm;

    DcmFuzzKit() {
        cond = new ConditionClass(settings, &log);
        support = new DCMsupport(settings, *cond);
        dictionary = new DCMdictionary(settings, *cond);
        dcm = new DCM(settings, *cond, *support, *dictionary, nullptr, true);
    }

    // The options a fuzz input's first byte selects.
    static uint32_t options(uint8_t selector) {
        // The whole byte goes into the modulo, so the flag bits also influence the base value.
        // Selector 0x2B is 43, and 43 % 6 = 1 picks 2; its bits 0x08 and 0x20 then add
        // NormaliseText and OmitGroupLengths.
        static const uint32_t kOrders[] = {1, 2, 3, 4, 5, 9};
        uint32_t o = kOrders[selector % 6];
        if (selector & 0x08) o |= DcmOptions::NormaliseText;
        if (selector & 0x10) o |= DcmOptions::TrustStreamVR;
        if (selector & 0x20) o |= DcmOptions::OmitGroupLengths;
        return o;
    }

    // Uses an object the way the receiver does: values, dump, export in two encodings.
    void exercise(DcmObject** object, uint32_t options) {
        for (LstNode* g = LIST_First((*object)->groups); g; g = g->next) {
            for (LstNode* n = LIST_First(static_cast<DcmGroupItem*>(g)->elements); n; n = n->next) {
                DcmElementItem* item = static_cast<DcmElementItem*>(n);
                if (item->element.vr == DCM_SQ) continue;
                unsigned char buffer[256];
                DcmElement e{};
                e.tag = item->element.tag;
                e.vr = item->element.vr;
                e.length = sizeof buffer;
                e.value = buffer;
                uint32_t got = 0;
                dcm->DCM_GetElementValue(object, &e, &got, nullptr);
            }
        }
        dcm->DCM_DumpElements(object, 2, 0, 0);
        unsigned char buffer[64];
        // Discards each piece and reports DCM_NORMAL, so an export is not cut short from this
        // side.
        auto sink = [](void*, unsigned long, int, void*, ConditionClass*, DUL*) -> CONDITION {
            return DCM_NORMAL;
        };
        dcm->DCM_ExportStream(object, options & DcmOptions::ByteOrderMask, buffer, sizeof buffer,
                              sink, nullptr);
        dcm->DCM_ExportStream(object, DcmOptions::ExplicitBigEndian, buffer, sizeof buffer, sink,
                              nullptr);
    }

    // The targets keep one static kit, so this has to run after an input has been used; otherwise
    // conditions, dump list and log text would carry over into the next one.
    void reset() {
        ConditionClass::clearForTest();
        dcm->clearDumpList();
        view.clear();
    }
};
