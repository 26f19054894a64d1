// Owns a data object and closes it through its DCM when it goes, unless it was handed on
// with release(): the error paths of the code that builds or opens one need no close.
#pragma once

#include "dcm.h"

class DcmObjectHandle {
  public:
    explicit DcmObjectHandle(DCM& dcm) : dcm_(dcm) {}
    ~DcmObjectHandle() { reset(); }
    DcmObjectHandle(const DcmObjectHandle&) = delete;
    DcmObjectHandle& operator=(const DcmObjectHandle&) = delete;

    DcmObject* get() const { return object_; }
    // For the DCM_* and MSG_* calls that make or take an object through DcmObject**.
    DcmObject** out() { return &object_; }
    explicit operator bool() const { return object_ != nullptr; }
    DcmObject* release() {
        DcmObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset() {
        if (object_ != nullptr) dcm_.DCM_CloseObject(&object_);
        object_ = nullptr;
    }

  private:
    DCM& dcm_;
    DcmObject* object_ = nullptr;
};
