#include "Duvaz/Agent/AgentLog.h"

#include <cstdarg>

#include "Duvaz/Log/Log.h"

namespace Duvaz::AgentLog {

void Printf(const char* fileName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogPrintfV(fileName, 0, format, args);
    va_end(args);
}

}  // namespace Duvaz::AgentLog
