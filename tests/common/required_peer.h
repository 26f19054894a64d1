// Tests that need an independent program (a peer, pydicom, Pillow) skip when it is
// missing, except on a CI machine (CI=true), where every one of them must be installed
// and a missing one is a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool keldrinInCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Use at the top of a test body or SetUp: returns from it unless `available`.
#define KELDRIN_REQUIRE_PEER(available, what)                              \
    if (available) {                                                       \
    } else if (keldrinInCI())                                              \
        FAIL() << what << " is not installed; in CI (CI=true) it must be"; \
    else                                                                   \
        GTEST_SKIP() << what << " is not installed"
