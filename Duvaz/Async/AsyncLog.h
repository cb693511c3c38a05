// One line to an agent log file and the same text to standard output, the convention of the task
// layer and of the database ("Logs/Queue.log", "Logs/AgentErrors.log", "Logs/Duvaz.log").
#pragma once

namespace Duvaz::Async {

void LogLine(const char* fileName, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Duvaz::Async
