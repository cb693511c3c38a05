// Shared pieces of the streaming tests: a scratch folder, the scripted range server of tests/
// (started on a free port, stopped by its pid), child processes that run this test program again
// for the cases that need a second process, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "System/Error/Error.h"
#include "System/Hash/Digest.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/URL/URL.h"

namespace Zentrova::Streaming::Testing {

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteWhole(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string LastMessage() {
    Error::ErrorRecord* record = Error::GetLastErrorRecord();
    return record != nullptr && record->message != nullptr ? record->message : "";
}

// Whether any record of the thread's chain holds the text.
inline bool HasErrorText(const std::string& text) {
    for (Error::ErrorRecord* record = Error::GetLastErrorRecord(); record != nullptr; record = record->next) {
        if (record->message != nullptr && std::string(record->message).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline void ClearErrors() {
    Error::SetLastError(0);
    Error::SetCurrentRecord(nullptr);
}

// The MD5 of data as 32 lower-case hex digits.
inline std::string Md5Hex(const std::string& data) {
    uint8_t digest[16];
    MD5::Hash(digest, data.data(), data.size());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

// Bytes that differ from position to position, so a misplaced copy shows.
inline std::string PatternBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t value = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(value >> 16);
    }
    return bytes;
}

// The transport encoding of data: blocks of m bytes after their digests, cut into pieces of S data bytes.
inline std::vector<std::string> EncodePieces(const std::string& data, size_t m, size_t split) {
    std::vector<std::string> pieces;
    for (size_t start = 0; start < data.size(); start += split) {
        std::string piece;
        const std::string part = data.substr(start, split);
        for (size_t block = 0; block < part.size(); block += m) {
            const std::string bytes = part.substr(block, m);
            piece += Md5Hex(bytes) + bytes;
        }
        pieces.push_back(piece);
    }
    return pieces;
}

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Platform::MakeTemporaryFolder("zstream-", &root_));
        ClearErrors();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    std::string root_;
};

// The scripted content server over a folder.
class RangeServer {
public:
    explicit RangeServer(const std::string& root) {
        Platform::SpawnRequest request;
        if (!Platform::FindOnPath("python3", &request.executable)) {
            ADD_FAILURE() << "python3 is not installed (scripts/install-deps installs it)";
            return;
        }
        request.arguments = {"python3", STREAMING_TEST_SERVER, "--root", root};
        request.captureOutput = true;
        if (!Platform::SpawnProcess(request, &pid_, &output_)) {
            ADD_FAILURE() << "the range server did not start";
            return;
        }
        std::string line;
        char byte = 0;
        while (line.find('\n') == std::string::npos &&
               Platform::ReadAvailable(output_, &byte, 1, 20000) == 1) {
            line.push_back(byte);
        }
        if (line.rfind("PORT ", 0) == 0) {
            port_ = std::atoi(line.c_str() + 5);
        }
        EXPECT_GT(port_, 0) << "no port from the range server: " << line;
    }
    ~RangeServer() {
        if (pid_ > 0) {
            int32_t code = 0;
            Platform::KillProcess(pid_);
            Platform::WaitChild(pid_, -1, &code);
        }
        if (output_ >= 0) {
            Platform::CloseProcessDescriptor(output_);
        }
    }
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;

    int Port() const { return port_; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // A control request's answer ("" when it failed).
    std::string Control(const std::string& pathAndQuery) const {
        auto buffer = std::make_shared<URL::StringBuffer>();
        URL::CallbackPtr callback;
        URL::Get(&callback, buffer, 10000);
        if (!URL::Perform((Base() + "_control/" + pathAndQuery).c_str(), callback)) {
            return std::string();
        }
        return buffer->Text();
    }
    // path "*": every path without a fault of its own; delayMs: the wait of a "slow" answer.
    void Fault(const std::string& path, const std::string& kind, int count, int delayMs = 2000) const {
        EXPECT_EQ(Control("fault?path=" + path + "&kind=" + kind + "&count=" + std::to_string(count) +
                          "&delay=" + std::to_string(delayMs)),
                  "ok");
    }
    void Clear() const { EXPECT_EQ(Control("clear"), "ok"); }
    // Recorded requests, "<path> <Range or ->", control requests left out.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        const std::string text = Control("requests");
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

private:
    int32_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
};

// ---- Child processes -------------------------------------------------------------------------------
// A child runs this program again with only the child test selected; the arguments after "--child"
// name a registered body and its own arguments. The body's answer is the child's exit code.

using ChildBody = std::function<int(const std::vector<std::string>& arguments)>;

inline std::map<std::string, ChildBody>& ChildBodies() {
    static std::map<std::string, ChildBody> bodies;
    return bodies;
}

struct ChildRegistration {
    ChildRegistration(const char* name, ChildBody body) { ChildBodies()[name] = std::move(body); }
};

inline Platform::SpawnRequest ChildRequest(const std::vector<std::string>& arguments) {
    Platform::SpawnRequest request;
    Platform::OwnExecutablePath(&request.executable);
    request.arguments = {request.executable, "--gtest_filter=StreamingChild.DISABLED_Body",
                         "--gtest_also_run_disabled_tests", "--child"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    return request;
}

inline int32_t StartChild(const std::vector<std::string>& arguments) {
    int32_t pid = -1;
    if (!Platform::SpawnProcess(ChildRequest(arguments), &pid, nullptr)) {
        ADD_FAILURE() << "the child did not start";
        return -1;
    }
    return pid;
}

inline int WaitForChild(int32_t pid, int64_t timeoutMs = 60000) {
    int32_t code = -1;
    if (pid <= 0) {
        return -1;
    }
    if (Platform::WaitChild(pid, timeoutMs, &code) != 1) {
        Platform::KillProcess(pid);
        Platform::WaitChild(pid, -1, &code);
        return -1;
    }
    return code;
}

inline int RunChild(const std::vector<std::string>& arguments) { return WaitForChild(StartChild(arguments)); }

// Waits until the file exists (a child's signal); false after the time-out.
inline bool WaitForFile(const std::string& path, int timeoutMs = 30000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::filesystem::exists(path);
}

}  // namespace Zentrova::Streaming::Testing
