// The agent module's tests start their child processes from a program of their own
// (testdata/TestChild.cpp) with posix_spawn: a fork of the multithreaded test program could hang in
// its child on a lock that another thread held at the moment of the fork.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/Platform/Process.h"

namespace Duvaz::AgentTesting {

class TestChild {
public:
    // Starts the child with the mode and its arguments; with captureOutput its standard output is
    // read by ReadLine.
    explicit TestChild(const std::vector<std::string>& arguments, bool captureOutput = false) {
        Zentrova::Platform::SpawnRequest request;
        request.executable = AGENT_TEST_CHILD_PATH;
        request.arguments = {request.executable};
        request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
        request.captureOutput = captureOutput;
        EXPECT_TRUE(Zentrova::Platform::SpawnProcess(request, &pid_, captureOutput ? &output_ : nullptr));
    }
    ~TestChild() {
        Kill();
        if (output_ >= 0) {
            Zentrova::Platform::CloseProcessDescriptor(output_);
        }
    }
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    int32_t Pid() const { return pid_; }
    // The exit status once the child has ended, -1 when it could not be waited for.
    int Wait() {
        int32_t code = -1;
        if (pid_ > 0 && Zentrova::Platform::WaitChild(pid_, -1, &code) == 1) {
            pid_ = -1;
            return code;
        }
        return -1;
    }
    void Kill() {
        if (pid_ > 0) {
            Zentrova::Platform::KillProcess(pid_);
            Wait();
        }
    }
    // One line of the child's output without its line feed; "" when none came within 10 s.
    std::string ReadLine() {
        std::string line;
        char byte = 0;
        while (output_ >= 0 && Zentrova::Platform::ReadAvailable(output_, &byte, 1, 10000) == 1 && byte != '\n') {
            line.push_back(byte);
        }
        return line;
    }

private:
    int32_t pid_ = -1;
    int output_ = -1;
};

}  // namespace Duvaz::AgentTesting
