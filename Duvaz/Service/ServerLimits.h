// What one connection to the local HTTP server, and all of them together, may cost: decided by the
// settings store. Each limit has a setting of its own, read with the built-in limit as its default
// (so the value in use is stored with the settings from then on):
//   "http_io_timeout_ms"             one receive or send, milliseconds
//   "http_request_timeout_ms"        the whole request, head and body, milliseconds
//   "http_max_header_bytes"          the request line and headers
//   "http_max_body_bytes"            one body (a larger CONTENT-LENGTH is refused)
//   "http_max_active_jobs"           connections served at once
//   "http_max_body_bytes_in_flight"  announced bodies of all connections together
//   "http_backlog"                   connections the system queues before they are accepted
//   "http_worker_idle_ms"            how long a worker the pool grew by waits for work before it ends
#pragma once

#include "Duvaz/Http/HttpServer.h"

namespace Duvaz {

class Settings;

// The limits the settings give. A value below 1 is no limit the server can keep: the built-in one
// holds and the setting is named in "Logs/AgentErrors.log".
HttpServerLimits ReadServerLimits(Settings& settings);

}  // namespace Duvaz
