// Helpers of the archive library's tests: the test-only writer of archives (KevraTestWriter.h),
// scratch folders and the thread's newest error text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "System/Error/Error.h"
#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/StreamingServices.h"
#include "System/Platform/Folders.h"

namespace Zentrova::Kevra::Testing {

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, Bytes(text.begin(), text.end()));
}

inline std::string LastErrorText() {
    Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    return record != nullptr && record->message != nullptr ? record->message : "";
}

inline std::array<uint8_t, 16> Md5Of(const std::string& data) {
    std::array<uint8_t, 16> digest{};
    Zentrova::MD5::Hash(digest.data(), data.data(), data.size());
    return digest;
}

// A private scratch folder (root_) inside a private outer folder, both removed afterwards; the outer
// folder holds what tests place outside the root.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("zkevra-", &outer_));
        root_ = outer_ + "/root";
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(outer_, ignored);
    }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    std::string Outside(const std::string& relative) const { return outer_ + "/" + relative; }

    std::string outer_;
    std::string root_;
};

// Archives in a scratch folder that is also the library's base folder; every archive and file the
// test opens is closed afterwards.
class ArchiveFixture : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_TRUE(SFileSetBasePath(root_.c_str()));
        SFileSetLooseFileFlags(0);
        SFileSetMD5TrackingFlag(0);
    }
    void TearDown() override {
        for (SFileHandle* file : files_) {
            SFileCloseFile(file);
        }
        for (uint64_t handle : archives_) {
            SFileCloseArchive(handle);
        }
        SFileSetBasePath("");
        ScratchFolder::TearDown();
    }

    uint64_t Open(const std::string& name, const std::vector<TestFile>& files, const Layout& layout = {},
                  uint32_t priority = 0, uint32_t flags = 0) {
        const std::string path = Path(name);
        WriteBytes(path, BuildArchive(files, layout));
        uint64_t handle = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &handle)) << name << ": " << LastErrorText();
        archives_.push_back(handle);
        return handle;
    }
    uint64_t OpenPath(const std::string& path, uint32_t flags = 0) {
        uint64_t handle = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, flags, &handle)) << path << ": " << LastErrorText();
        archives_.push_back(handle);
        return handle;
    }
    SFileHandle* File(uint64_t archive, const char* name, uint32_t flags = 0, const uint8_t* md5 = nullptr,
                      uint32_t* result = nullptr) {
        SFileHandle* file = nullptr;
        const uint32_t opened = SFileOpenFileEx(archive, name, md5, flags, &file, nullptr, -1);
        if (result != nullptr) {
            *result = opened;
        }
        if (file != nullptr) {
            files_.push_back(file);
        }
        return file;
    }
    // The whole content of name, or "<code>" when it does not open or read.
    std::string Read(uint64_t archive, const char* name, uint32_t flags = 0, const uint8_t* md5 = nullptr) {
        SFileHandle* file = File(archive, name, flags, md5);
        if (file == nullptr) {
            return "<" + std::to_string(SFileGetLastError()) + ">";
        }
        std::string data(SFileGetFileSize(file), '\0');
        uint32_t count = 0;
        if (!data.empty() && (!SFileReadFile(file, data.data(), static_cast<uint32_t>(data.size()), &count) ||
                              count != data.size())) {
            return "<read>";
        }
        return data;
    }
    void CloseFile(SFileHandle* file) {
        files_.erase(std::find(files_.begin(), files_.end(), file));
        SFileCloseFile(file);
    }
    void CloseArchive(uint64_t handle) {
        archives_.erase(std::find(archives_.begin(), archives_.end(), handle));
        EXPECT_TRUE(SFileCloseArchive(handle));
    }

    std::vector<uint64_t> archives_;
    std::vector<SFileHandle*> files_;
};

// A fake streaming storage behind every host file while it lives: streaming is on, the storage is
// active and writable, and the ranges listed in `remote` are not local. Marking a range remote is
// recorded (and `onMarkRemote` may put good bytes back); the flags can be switched per test.
class FakeStreaming : public Zentrova::Storage::HostFileStorage, public Zentrova::Storage::HostFileLocality {
public:
    FakeStreaming() {
        current_ = this;
        previousLookup_ = Zentrova::Storage::SetHostFileStorageLookup(&Find);
        previousServices_ = InstallStreamingServices(StreamingServices{&Enabled, &MarkRemote, &ChainLocal});
    }
    ~FakeStreaming() override {
        Zentrova::Storage::SetHostFileStorageLookup(previousLookup_);
        InstallStreamingServices(previousServices_);
        current_ = nullptr;
    }
    FakeStreaming(const FakeStreaming&) = delete;
    FakeStreaming& operator=(const FakeStreaming&) = delete;

    bool IsActive() const override { return active; }
    Zentrova::Storage::HostFileLocality* Locality() override { return this; }
    bool IsWritable() const override { return writable; }
    bool IsLocal(uint64_t offset, uint64_t size) override {
        ++questions;
        for (const auto& [start, length] : remote) {
            if (offset < start + length && start < offset + size) {
                return false;
            }
        }
        return true;
    }
    void AddReference() override { ++references; }
    void Release() override { --references; }

    bool enabled = true;
    bool active = true;
    bool writable = true;
    bool markSucceeds = true;
    int32_t chainLocal = 1;
    std::vector<std::pair<uint64_t, uint64_t>> remote;  // host-file ranges that are not local
    std::vector<std::pair<uint64_t, uint32_t>> marked;  // ranges marked remote, in order
    std::function<void(uint64_t position, uint32_t length)> onMarkRemote;
    int references = 0;  // balanced after every question
    int questions = 0;

private:
    static Zentrova::Storage::HostFileStorage* Find(Zentrova::File::FileHandle*) { return current_; }
    static bool Enabled() { return current_ != nullptr && current_->enabled; }
    static bool MarkRemote(Zentrova::File::FileHandle*, uint64_t position, uint32_t length, uint32_t) {
        if (current_ == nullptr || !current_->markSucceeds) {
            return false;
        }
        current_->marked.emplace_back(position, length);
        if (current_->onMarkRemote) {
            current_->onMarkRemote(position, length);
        }
        return true;
    }
    static int32_t ChainLocal(const char*) { return current_ != nullptr ? current_->chainLocal : 1; }

    static inline FakeStreaming* current_ = nullptr;
    Zentrova::Storage::HostFileStorageLookup previousLookup_ = nullptr;
    StreamingServices previousServices_{};
};

}  // namespace Zentrova::Kevra::Testing
