// The agent's command line: one process-wide options record, filled once at start-up by
// ParseAgentArguments and read everywhere else through GetAgentOptions. Option names match without
// regard to letter case ("--PORT=7000" sets the port). Numbers read like atoi (letters give 0), but a
// value that is not a plain decimal number is reported as a message so the user learns why it did
// not take. The record is written on the main thread before any other thread reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Duvaz {

struct AgentOptions {
    static constexpr size_t kLocaleSize = 32;    // the text keeps at most size - 1 characters
    static constexpr size_t kDbPathSize = 2048;
    static constexpr size_t kSessionSize = 64;

    bool allowGamePost = false;   // "--allowgamepost"
    bool allowExternIp = false;   // "--allowexternip": every address, browser guard off
    bool noHttpAuth = false;      // "--nohttpauth": authorization mode 0 (refused when running as root)
    bool testAgentAdmin = false;  // "--testagentadmin"
    bool show = false;            // "--show": kept, read by nobody
    std::string locale = "enUS";  // "--locale="
    std::string dbPath;           // "--db_path="
    int32_t port = 0;             // "--port="
    int32_t parentPort = 0;       // "--adminport=", else "--betaport="
    bool elevated = false;        // "--adminport=" gave at least 1
    int32_t autoCloseDelay = 10;  // "--autoclosedelay=", seconds
    std::string session;          // "--session="
    int32_t crashDelay = 0;       // "--crashdelay=", seconds
    bool turnstileAll = false;    // "--turnstileall"
};

// Fills options from args (element 0 is the program) in the documented order and logs every
// argument ("Argument[%d]: '%s'\n"). runsAsRoot tells whether the process is the superuser: such an
// agent never turns authorization off, whatever "--nohttpauth" says. Each message (a malformed
// number, a refused or overlong option) is logged to "Logs/AgentErrors.log" and appended to
// messages when given.
void ParseAgentArguments(const std::vector<std::string>& args, AgentOptions* options, bool runsAsRoot,
                         std::vector<std::string>* messages = nullptr);
// The process-wide record: ParseAgentArguments over the process's own arguments, run once by the
// agent's start-up (InitializeAgent) through ParseProcessArguments.
AgentOptions& GetAgentOptions();
// Reads the process's arguments (Zentrova::Process::GetArguments) into GetAgentOptions(); false when
// the system gives none.
bool ParseProcessArguments();

// True when some element after the program equals option, ignoring case; otherwise defaultValue.
bool HasArgument(const std::vector<std::string>& args, const char* option, bool defaultValue);
// The first element that begins with prefix (ignoring case): atoi of the rest (a non-number gives 0).
// No such element: defaultValue. When the rest is not a plain decimal number and malformed is given,
// *malformed receives the element.
int32_t GetIntArgument(const std::vector<std::string>& args, const char* prefix, int32_t defaultValue,
                       std::string* malformed = nullptr);
// For every element that begins with prefix (ignoring case) and whose rest is shorter than size, the
// rest goes to out; the last such element wins, a rest that does not fit leaves out as it was.
// Answers whether an element was skipped because it did not fit.
bool GetTextArgument(const std::vector<std::string>& args, const char* prefix, std::string* out, size_t size);
// The elements from 1 on, each cut at 1023 characters, joined with "\n" (the restart argument text).
void JoinArguments(std::string* out, const std::vector<std::string>& args);
// "Argument[%d]: '%s'\n" for every element from 0 on, to "Logs/Duvaz.log" and standard output.
void LogArguments(const std::vector<std::string>& args);

}  // namespace Duvaz
