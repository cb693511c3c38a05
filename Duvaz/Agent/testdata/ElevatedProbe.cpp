// The agent with a driver for the end-to-end tests of the elevated operations: it runs as the agent
// program does (also as the elevation helper and, started by it, as the elevated agent), and as a
// normal agent it also reads lines from standard input and runs each through the elevated-operations
// client, answering one line "PROBE {"code": <result>}" per line on standard output:
//   <mode> <command object>   ExecuteCommand of the command in the mode (0 to 4)
//   ensure                    EnsureAdminProcess
//   post <body>               the body as it is, posted to "/admin" of the elevated agent registered
//                             under "/spawned": "PROBE {"code": <HTTP status, 0 with none>,
//                             "answer": <the answer's text>, "token": <the token it was sent with>}"
// The end of standard input ends the agent.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/ElevatedOperations.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Json/Reader.h"
#include "System/Process/Process.h"

namespace {

// A text as a one-line JSON string.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += static_cast<unsigned char>(c) < ' ' ? ' ' : c;
        }
    }
    return out + "\"";
}

std::string PostRaw(const std::string& body) {
    Duvaz::AdminAgent agent;
    if (!Duvaz::FindAdminProcess(&agent)) {
        return "{\"code\": 0}";
    }
    std::string answer;
    const int32_t status = Duvaz::PostToAdminAgent(agent, body, &answer);
    return "{\"code\": " + std::to_string(status) + ", \"answer\": " + Quoted(answer) +
           ", \"token\": " + Quoted(agent.authorization) + "}";
}

int32_t RunLine(const std::string& line) {
    if (line == "ensure") {
        return Duvaz::EnsureAdminProcess();
    }
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
        return -100;
    }
    json::Object object;
    try {
        json::Reader::Read(object, line.substr(space + 1));
    } catch (const json::Exception&) {
        return -100;
    }
    Duvaz::Admin::RemoteCommandPtr command(Duvaz::CreateRemoteCommand(object));
    if (!command) {
        return -100;
    }
    return Duvaz::ExecuteCommand(command.Get(), std::atoi(line.substr(0, space).c_str()));
}

void Drive() {
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("post ", 0) == 0) {
            std::printf("PROBE %s\n", PostRaw(line.substr(5)).c_str());
            std::fflush(stdout);
            continue;
        }
        const int32_t code = RunLine(line);
        std::printf("PROBE {\"code\": %d}\n", code);
        std::fflush(stdout);
    }
    Duvaz::GetShutdownState().shutdownRequested = true;
}

}  // namespace

int main() {
    std::vector<std::string> arguments;
    Zentrova::Process::GetArguments(&arguments);
    if (Duvaz::IsElevationHelperRun(arguments)) {
        return Duvaz::RunElevationHelper(arguments);
    }
    bool elevated = false;
    for (const std::string& argument : arguments) {
        elevated = elevated || argument.rfind("--adminport=", 0) == 0;
    }
    Duvaz::RaiseStackLimit();
    Duvaz::InstallSignalHandlers();
    if (!elevated) {
        std::thread(Drive).detach();
    }
    return Duvaz::RunAgent();
}
