// Test handlers and helpers shared by the task layer's tests: a handler whose body records what it
// does and can be held at a gate, a wait with a time-out, and the text of the agent's log files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "System/Log/Log.h"

namespace Duvaz::AsyncTesting {

// Polls until the condition holds or thirty seconds have passed; the answer is the condition. The
// bound only ends a hung test: queues of timed bodies take seconds on a loaded machine.
inline bool WaitFor(const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the bodies of a test did, in order, and how many ran at once at most.
class Recorder {
public:
    void Begin(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("begin " + name);
        ++active_;
        if (active_ > maxActive_) {
            maxActive_ = active_;
        }
    }
    void End(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("end " + name);
        --active_;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The names in the order their bodies began.
    std::vector<std::string> Begins() {
        std::vector<std::string> out;
        for (const std::string& event : Events()) {
            if (event.rfind("begin ", 0) == 0) {
                out.push_back(event.substr(6));
            }
        }
        return out;
    }
    int MaxActive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxActive_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    int active_ = 0;
    int maxActive_ = 0;
};

// A handler for tests. Its body records its begin and end; with a gate it waits until the gate
// opens or a stop is requested.
class TestHandler : public IAsyncHandler {
public:
    TestHandler(const std::string& name, bool queued, Recorder* recorder, bool gated = false)
        : IAsyncHandler(name, queued), recorder_(recorder), gated_(gated) {}

    int32_t Run() override {
        runs_++;
        if (recorder_ != nullptr) {
            recorder_->Begin(GetName());
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            inBody_ = true;
            condition_.notify_all();
            condition_.wait(lock, [this] { return !gated_ || open_ || IsStopRequested(); });
            inBody_ = false;
        }
        if (lingerMs_ > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs_));
        }
        if (recorder_ != nullptr) {
            recorder_->End(GetName());
        }
        finished_++;
        return exitCode_;
    }
    void OnCancel() override {
        cancels_++;
        std::lock_guard<std::mutex> lock(mutex_);
        condition_.notify_all();
    }
    void SaveConfig(const std::string& name, json::Object& object) override {
        if (!config_.Empty()) {
            object[name] = config_;
        }
    }
    std::string GetTypeName() override { return typeName_; }
    int32_t WriteStatus(json::Object& object) override {
        object["state"] = json::Number(state_);
        return 200;
    }
    int32_t HandlePost(const json::Object& body, json::Object& reply) override {
        posts_++;
        lastPost_ = body;
        reply["handled"] = json::Boolean(true);
        return postStatus_;
    }
    bool ShouldRequeue(json::Object&) override { return requeue_; }
    bool IsFinal() override { return final_; }

    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    bool WaitInBody() {
        return WaitFor([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return inBody_;
        });
    }

    std::atomic<int> runs_{0};
    std::atomic<int> finished_{0};
    std::atomic<int> cancels_{0};
    std::atomic<int> posts_{0};
    json::Object lastPost_;
    json::Object config_;
    std::string typeName_ = "update";
    int32_t state_ = 0;
    int32_t postStatus_ = 200;
    int32_t exitCode_ = 7;
    int lingerMs_ = 0;
    bool requeue_ = true;
    bool final_ = false;

private:
    Recorder* recorder_;
    bool gated_;
    bool open_ = false;
    bool inBody_ = false;
    std::mutex mutex_;
    std::condition_variable condition_;
};

using TestHandlerPtr = Zentrova::Lock::RefPtr<TestHandler>;

inline TestHandlerPtr MakeHandler(const std::string& name, bool queued, Recorder* recorder, bool gated,
                                  int32_t value, bool head = false) {
    TestHandlerPtr handler(new TestHandler(name, queued, recorder, gated));
    Concurrency::PrioritySetting setting;
    setting.value = value;
    setting.insert_at_head = head;
    handler->SetPriority(setting);
    return handler;
}

// A temporary folder for the logs of one test program, removed when it ends.
inline const std::string& LogFolder() { return Testing::ProgramLogFolder("duvaz-async"); }

// The text of this run's log file Logs/<base>.log, as the agent's log front end names it.
inline std::string ReadLogs(const std::string& base) {
    LogFolder();
    return Testing::ReadRunLog(("Logs/" + base + ".log").c_str());
}

// The number of times needle occurs in text.
inline size_t CountOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace Duvaz::AsyncTesting
