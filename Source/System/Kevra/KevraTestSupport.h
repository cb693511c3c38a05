// Helpers of the archive library's tests: the test-only writer of archives (KevraTestWriter.h),
// scratch folders and the thread's newest error text.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Kevra/KevraTestWriter.h"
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

}  // namespace Zentrova::Kevra::Testing
