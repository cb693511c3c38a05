/*
 * Each limit starts at the value HttpServerLimits is built with and may be replaced from the
 * settings store. ReadLimit takes a field still holding that value, passes it on as the default
 * and overwrites it only with a number of at least 1.
 */
#include "Duvaz/Service/ServerLimits.h"

#include "Duvaz/Log/Log.h"
#include "Duvaz/Settings/Settings.h"

namespace Duvaz {

namespace {

template <typename T>
void ReadLimit(Settings& settings, const char* name, T* limit) {
    const T builtIn = *limit;
    const int32_t value = settings.GetInt(name, static_cast<int32_t>(builtIn));
    // Text that does not start with a number reads as 0, so "abc" ends here just as "0" and "-5"
    // do.
    if (value < 1) {
        LogPrintf(kAgentErrorsLog, 0, "Setting \"%s\" is %d, which is no limit; the server keeps %lld.\n", name,
                  value, static_cast<long long>(builtIn));
        return;
    }
    *limit = static_cast<T>(value);
}

}  // namespace

HttpServerLimits ReadServerLimits(Settings& settings) {
    HttpServerLimits limits;
    ReadLimit(settings, "http_io_timeout_ms", &limits.ioTimeoutMs);
    ReadLimit(settings, "http_request_timeout_ms", &limits.requestTimeoutMs);
    ReadLimit(settings, "http_max_header_bytes", &limits.maxHeadBytes);
    ReadLimit(settings, "http_max_body_bytes", &limits.maxBodyBytes);
    ReadLimit(settings, "http_max_active_jobs", &limits.maxActiveJobs);
    ReadLimit(settings, "http_max_body_bytes_in_flight", &limits.maxBodyBytesInFlight);
    ReadLimit(settings, "http_backlog", &limits.backlog);
    ReadLimit(settings, "http_worker_idle_ms", &limits.workerIdleMs);
    return limits;
}

}  // namespace Duvaz
