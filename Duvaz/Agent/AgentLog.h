// Log lines of the agent program: each goes to its log file and, with the same format and arguments,
// to standard output.
#pragma once

namespace Duvaz::AgentLog {

inline constexpr const char* kAgentLog = "Logs/Duvaz.log";
inline constexpr const char* kErrorLog = "Logs/AgentErrors.log";
inline constexpr const char* kShutdownLog = "Shutdown.log";

void Printf(const char* fileName, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Duvaz::AgentLog
