// Test support: a local HTTP sink on 127.0.0.1 that the process-wide settings point the analytics
// service and the statistics announce at, so that no test sends a hit anywhere else. Test use only.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Settings/Settings.h"
#include "System/URL/TestServer.h"
#include "System/URL/URL.h"

namespace Duvaz::Test {

class AnalyticsSink {
public:
    // The process-wide sink; the first call points the settings at it.
    static AnalyticsSink& Instance() {
        static AnalyticsSink sink;
        return sink;
    }

    // The targets of the requests received so far, in order.
    std::vector<std::string> Targets() {
        std::vector<std::string> targets;
        struct stat status {};
        if (::fstat(log_, &status) != 0 || status.st_size <= 0) {
            return targets;
        }
        std::string text(static_cast<size_t>(status.st_size), '\0');
        const ssize_t got = ::pread(log_, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        // A line still being written has no end yet.
        for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            targets.push_back(text.substr(begin, end - begin));
        }
        return targets;
    }

    // Waits (up to five seconds) for a request whose target holds every text; answers the first one.
    std::string WaitFor(const std::vector<std::string>& texts) {
        for (int i = 0; i < 500; ++i) {
            for (const std::string& target : Targets()) {
                bool all = true;
                for (const std::string& text : texts) {
                    all = all && target.find(text) != std::string::npos;
                }
                if (all) {
                    return target;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }

    // Every target holding the text.
    std::vector<std::string> Matching(const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& target : Targets()) {
            if (target.find(text) != std::string::npos) {
                found.push_back(target);
            }
        }
        return found;
    }

    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    ~AnalyticsSink() {
        // The server ends once every holder of the pipe's end is gone; a forked test child that
        // exits through exit() leaves it to the process that made it.
        if (::getpid() == owner_) {
            ::close(alive_);
        }
    }

private:
    // The server runs in a process of its own, forked while this process has no other thread: a test
    // that forks must find no thread of ours that could hold the allocator's locks (a forked child
    // would wait on them for ever). It is no child of this process either (forked twice), so that the
    // tests that look at their own children, or wait for any, never meet it. It appends each target
    // as a line to a memory file both share, and ends when this process has ended.
    AnalyticsSink() {
        log_ = ::memfd_create("duvaz-analytics-sink", MFD_CLOEXEC);
        int ports[2];
        int alive[2];
        if (log_ < 0 || ::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(alive, O_CLOEXEC) != 0) {
            Fail("cannot make the sink's file or pipes");
        }
        owner_ = ::getpid();
        const pid_t between = ::fork();
        if (between < 0) {
            Fail("cannot start the sink's process");
        }
        if (between == 0) {
            if (::fork() != 0) {
                ::_exit(0);
            }
            ::close(ports[0]);
            ::close(alive[1]);
            Serve(alive[0], ports[1]);
        }
        ::waitpid(between, nullptr, 0);
        ::close(ports[1]);
        ::close(alive[0]);
        alive_ = alive[1];
        uint16_t port = 0;
        if (::read(ports[0], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port)) || port == 0) {
            Fail("the sink's process did not start its server");
        }
        ::close(ports[0]);
        port_ = port;
        const std::string base = Base();
        Settings::Instance().SetConfigXml("<settings><setting name=\"analytics_url\" value=\"" + base +
                                          "\"/><setting name=\"tracker_stats_url\" value=\"" + base +
                                          "/announce\"/></settings>");
        // The HTTP library starts on this (the main) thread: OpenSSL keeps the error state of the
        // thread that starts it, which a short-lived sender thread would leave behind.
        Zentrova::URL::InitializeClientLibrary();
    }

    [[noreturn]] void Serve(int alive, int portPipe) {
        // Holds no output of the test's open: whoever reads the test's output sees its end with it.
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) {
            ::dup2(null, fd);
        }
        // An appending description of its own, so that the lines never overwrite one another.
        const int log = ::open(("/proc/self/fd/" + std::to_string(log_)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        std::mutex writing;
        Zentrova::URL::Test::TestServer server([log, &writing](const Zentrova::URL::Test::RecordedRequest& request) {
            const std::string line = request.target + "\n";
            std::lock_guard<std::mutex> guard(writing);
            if (::write(log, line.data(), line.size()) < 0) {
                ::_exit(3);
            }
            return Zentrova::URL::Test::Reply::Ok("");
        });
        const uint16_t port = server.Port();
        if (log < 0 || ::write(portPipe, &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) {
            ::_exit(2);
        }
        ::close(portPipe);
        // The end of the test process closes the pipe's other end.
        char byte;
        ssize_t got;
        while ((got = ::read(alive, &byte, 1)) > 0 || (got < 0 && errno == EINTR)) {
        }
        ::_exit(0);
    }

    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "analytics sink: %s: %s\n", what, std::strerror(errno));
        std::abort();
    }

    int log_ = -1;
    int alive_ = -1;
    pid_t owner_ = -1;
    uint16_t port_ = 0;
};

// Makes the sink on the main thread before a test program's first test, for programs whose code
// under test sends usage reports (error answers do).
class AnalyticsSinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AnalyticsSink::Instance(); }
};

}  // namespace Duvaz::Test
