// Test support: a local HTTP sink on 127.0.0.1 that the process-wide settings point the analytics
// service and the statistics announce at, so that no test sends a hit anywhere else. Test use only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

    std::vector<std::string> Targets() {
        std::vector<std::string> targets;
        for (const auto& request : server_.Requests()) {
            targets.push_back(request.target);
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

    std::string Base() const { return server_.Base(); }

private:
    AnalyticsSink()
        : server_([](const Zentrova::URL::Test::RecordedRequest&) {
              return Zentrova::URL::Test::Reply::Ok("");
          }) {
        const std::string base = server_.Base();
        Settings::Instance().SetConfigXml("<settings><setting name=\"analytics_url\" value=\"" + base +
                                          "\"/><setting name=\"tracker_stats_url\" value=\"" + base +
                                          "/announce\"/></settings>");
        // The HTTP library starts on this (the main) thread: OpenSSL keeps the error state of the
        // thread that starts it, which a short-lived sender thread would leave behind.
        Zentrova::URL::InitializeClientLibrary();
    }

    Zentrova::URL::Test::TestServer server_;
};

// Makes the sink on the main thread before a test program's first test, for programs whose code
// under test sends usage reports (error answers do).
class AnalyticsSinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AnalyticsSink::Instance(); }
};

}  // namespace Duvaz::Test
