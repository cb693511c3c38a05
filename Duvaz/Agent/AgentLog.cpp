#include "Duvaz/Agent/AgentLog.h"

#include <cstdarg>
#include <cstdio>

#include "System/Log/Log.h"

namespace Duvaz::AgentLog {

void Printf(const char* fileName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    Zentrova::Log::VPrintf(0, fileName, format, args);
    std::vfprintf(stdout, format, copy);
    std::fflush(stdout);
    va_end(copy);
    va_end(args);
}

}  // namespace Duvaz::AgentLog
