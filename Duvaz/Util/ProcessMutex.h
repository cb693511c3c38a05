// A recursive mutex for a process-wide record: made on first use (a function-local static) and never
// torn down, so threads that still run while the process exits may take it.
#pragma once

#include "System/Lock/Lock.h"

namespace Duvaz::Util {

struct ProcessMutex {
    ProcessMutex() { Zentrova::Lock::InitMutex(&mutex); }
    Zentrova::Lock::Mutex mutex;
};

}  // namespace Duvaz::Util
