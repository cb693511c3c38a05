// Shared pieces of the file module's tests: a private scratch folder, small file helpers, the
// thread's last error, a tmpfs mount for the cases that need a full or read-only volume, and a layer
// that records what passes through it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Platform/Folders.h"

namespace Zentrova::File::Testing {

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteWhole(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string LastMessage() {
    Error::ErrorRecord* record = Error::GetLastErrorRecord();
    return record != nullptr && record->message != nullptr ? record->message : "";
}

inline void ClearErrors() {
    Error::SetLastError(0);
    Error::SetLastSystemError(0);
    Error::SetCurrentRecord(nullptr);
}

// A layer that records the slot of every request it sees and passes the request on.
inline std::vector<uint32_t> g_seen;

template <uint32_t Slot>
bool RecordAndPass(StackRef& self, Request* request) {
    g_seen.push_back(Slot);
    return PassDown(self, request);
}

template <uint32_t... Slots>
constexpr StackOps MakeRecorder(std::integer_sequence<uint32_t, Slots...>) {
    return StackOps{{&RecordAndPass<Slots>...}};
}

inline const StackOps kRecorder = MakeRecorder(std::make_integer_sequence<uint32_t, kSlotCount>{});

// The recorder on top of the current stack for the guard's lifetime, named as the streaming layer
// when asked.
class RecorderOnTop {
public:
    explicit RecorderOnTop(bool asStreamingLayer) {
        GetPathKind("/");  // installs the stack below
        PushLayer(GetCurrentStack(), &kRecorder);
        if (asStreamingLayer) {
            SetStreamingTable(&kRecorder);
        }
        g_seen.clear();
    }
    ~RecorderOnTop() {
        PopLayer(GetCurrentStack(), &kRecorder);
        SetStreamingTable(nullptr);
        g_seen.clear();
    }
    RecorderOnTop(const RecorderOnTop&) = delete;
    RecorderOnTop& operator=(const RecorderOnTop&) = delete;
};

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Platform::MakeTemporaryFolder("zfile-", &root_));
        ClearErrors();
    }
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // A fresh tmpfs of the given size at root/name; false (the caller skips) unless we may mount.
    bool MountTmpfs(const std::string& name, const char* options) {
        if (::geteuid() != 0) {
            return false;
        }
        std::string target = Path(name);
        std::filesystem::create_directories(target);
        if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options) != 0) {
            return false;
        }
        mounts_.push_back(target);
        return true;
    }
    bool RemountReadOnly(const std::string& name) {
        return ::mount("tmpfs", Path(name).c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    std::string root_;
    std::vector<std::string> mounts_;
};

}  // namespace Zentrova::File::Testing
