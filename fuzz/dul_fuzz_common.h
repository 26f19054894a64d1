// Shared set-up of the upper-layer fuzz targets: one quiet set of upper-layer objects for
// the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "condition.h"
#include "dulcond.h"
#include "dulconstruct.h"
#include "dulfsm.h"
#include "dulparse.h"
#include "dulprotocol.h"
#include "settings.h"

struct DulFuzzKit {
    SettingsList settings;
    ConditionClass cond{settings, nullptr};
    DULmessage message{settings};
    DULparse parse{settings, cond, message, false};
    DULconstruct construct{settings, cond, message, false};
    DULfsm fsm{settings, cond, message, parse, construct, false};
    DUL dul{settings, cond, fsm, parse, construct, message, false};
};
