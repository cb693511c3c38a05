#include "Duvaz/Service/AgentOptions.h"

#include <cstdlib>
#include <cstring>

#include "Duvaz/Log/Log.h"
#include "System/Platform/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

// A value atoi reads in full: optional blanks, an optional sign, then digits only.
bool IsPlainNumber(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    if (*text == '+' || *text == '-') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return false;
    }
    while (*text >= '0' && *text <= '9') {
        ++text;
    }
    return *text == '\0';
}

bool BeginsWithNoCase(const std::string& element, const char* prefix, size_t prefixLength) {
    return element.size() >= prefixLength &&
           Zentrova::String::EqualsNoCaseN(element.c_str(), prefix, prefixLength);
}

void Report(std::vector<std::string>* messages, const std::string& message) {
    LogPrintf(kAgentErrorsLog, 0, "%s\n", message.c_str());
    if (messages != nullptr) {
        messages->push_back(message);
    }
}

int32_t ReadNumber(const std::vector<std::string>& args, const char* prefix, int32_t defaultValue,
                   std::vector<std::string>* messages) {
    std::string malformed;
    int32_t value = GetIntArgument(args, prefix, defaultValue, &malformed);
    if (!malformed.empty()) {
        Report(messages, "Argument '" + malformed + "' does not hold a decimal number; " + prefix + " is " +
                             std::to_string(value) + ".");
    }
    return value;
}

void ReadText(const std::vector<std::string>& args, const char* prefix, std::string* out, size_t size,
              std::vector<std::string>* messages) {
    if (GetTextArgument(args, prefix, out, size)) {
        Report(messages, std::string("A value of ") + prefix + " longer than " + std::to_string(size - 1) +
                             " characters was ignored.");
    }
}

}  // namespace

bool HasArgument(const std::vector<std::string>& args, const char* option, bool defaultValue) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (Zentrova::String::EqualNoCase(args[i].c_str(), option)) {
            return true;
        }
    }
    return defaultValue;
}

int32_t GetIntArgument(const std::vector<std::string>& args, const char* prefix, int32_t defaultValue,
                       std::string* malformed) {
    size_t prefixLength = std::strlen(prefix);
    for (size_t i = 1; i < args.size(); ++i) {
        if (BeginsWithNoCase(args[i], prefix, prefixLength)) {
            const char* rest = args[i].c_str() + prefixLength;
            if (malformed != nullptr && !IsPlainNumber(rest)) {
                *malformed = args[i];
            }
            return static_cast<int32_t>(std::atoi(rest));
        }
    }
    return defaultValue;
}

bool GetTextArgument(const std::vector<std::string>& args, const char* prefix, std::string* out, size_t size) {
    size_t prefixLength = std::strlen(prefix);
    bool skipped = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (BeginsWithNoCase(args[i], prefix, prefixLength)) {
            size_t restLength = args[i].size() - prefixLength;
            if (restLength < size) {
                out->assign(args[i], prefixLength, std::string::npos);
            } else {
                skipped = true;
            }
        }
    }
    return skipped;
}

void JoinArguments(std::string* out, const std::vector<std::string>& args) {
    out->clear();
    for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) {
            out->push_back('\n');
        }
        out->append(args[i], 0, 1023);
    }
}

void LogArguments(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        LogPrintf(kDuvazLog, 0, "Argument[%d]: '%s'\n", static_cast<int>(i), args[i].c_str());
    }
}

void ParseAgentArguments(const std::vector<std::string>& args, AgentOptions* options, bool runsAsRoot,
                         std::vector<std::string>* messages) {
    options->port = ReadNumber(args, "--port=", 0, messages);
    options->parentPort = ReadNumber(args, "--adminport=", 0, messages);
    if (options->parentPort < 1) {
        options->parentPort = ReadNumber(args, "--betaport=", 0, messages);
    } else {
        options->elevated = true;
    }
    options->allowGamePost = HasArgument(args, "--allowgamepost", options->allowGamePost);
    options->allowExternIp = HasArgument(args, "--allowexternip", options->allowExternIp);
    options->noHttpAuth = HasArgument(args, "--nohttpauth", options->noHttpAuth);
    options->testAgentAdmin = HasArgument(args, "--testagentadmin", options->testAgentAdmin);
    ReadText(args, "--db_path=", &options->dbPath, AgentOptions::kDbPathSize, messages);
    ReadText(args, "--locale=", &options->locale, AgentOptions::kLocaleSize, messages);
    options->autoCloseDelay = ReadNumber(args, "--autoclosedelay=", options->autoCloseDelay, messages);
    options->show = HasArgument(args, "--show", options->show);
    options->crashDelay = ReadNumber(args, "--crashdelay=", options->crashDelay, messages);
    options->turnstileAll = HasArgument(args, "--turnstileall", options->turnstileAll);
    ReadText(args, "--session=", &options->session, AgentOptions::kSessionSize, messages);
    // An agent with the superuser's rights must never accept unauthenticated requests.
    if (options->noHttpAuth && runsAsRoot) {
        options->noHttpAuth = false;
        Report(messages, "--nohttpauth is refused for an agent that runs as root; client authorization stays on.");
    }
    LogArguments(args);
}

AgentOptions& GetAgentOptions() {
    static AgentOptions options;
    return options;
}

bool ParseProcessArguments() {
    std::vector<std::string> args;
    if (!Zentrova::Process::GetArguments(&args)) {
        return false;
    }
    ParseAgentArguments(args, &GetAgentOptions(), Zentrova::Platform::IsSuperuser());
    return true;
}

}  // namespace Duvaz
