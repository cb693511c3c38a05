#include "Duvaz/Registration/RunOnceConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "System/Hash/Digest.h"

namespace Duvaz {
namespace {

class RunOnceConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < known_.size(); ++i) {
            known_[i] = static_cast<char>('a' + i % 26);
        }
        uint8_t digest[16];
        Zentrova::MD5::Hash(digest, known_.data(), known_.size());
        SetKnownRunOnceDigest(digest);
    }
    void TearDown() override { SetKnownRunOnceDigest(nullptr); }

    std::string known_ = std::string(237, ' ');
};

TEST_F(RunOnceConfigTest, TheKnownFileBecomesTheFixedText) {
    const std::string expected =
        "SET readTOS \"-1\"\r\nSET readEULA \"-1\"\r\nSET readScanning \"-1\"\r\nSET readContest \"-1\"\r\n"
        "SET checkAddonVersion \"1\"\r\nSET locale \"itIT\"\r\nSET playIntroMovie \"4\"\r\nSET showToolsUI \"1\"\r\n"
        "SET accounttype \"MP\"\r\n";
    ASSERT_EQ(expected.size(), 195u);
    for (const char* name : {"Conf/RunOnce-Installer.conf", "conf/runonce-installer.CONF", "Conf\\RunOnce-Installer.conf"}) {
        SCOPED_TRACE(name);
        const std::string before = known_;
        const void* data = known_.data();
        uint64_t size = known_.size();
        ASSERT_TRUE(RewriteRunOnceConfig(name, data, size));
        EXPECT_EQ(size, 195u);
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), expected);
        EXPECT_EQ(known_, before);  // the caller's buffer is not changed
    }
    EXPECT_EQ(RunOnceConfigText(), expected);
}

TEST_F(RunOnceConfigTest, AnyOtherFileIsWrittenAsItIs) {
    std::string other = known_;
    other[100] = '#';
    const struct {
        const char* name;
        const std::string* content;
        uint64_t size;
    } kCases[] = {
        {"Conf/RunOnce-Installer.conf", &other, 237},
        {"Conf/RunOnce-Installer.conf.bak", &known_, 237},
        {"x/Conf/RunOnce-Installer.conf", &known_, 237},
        {"Conf/RunOnce-Installer.conf", &known_, 236},
        {"Conf/RunOnce-Installer.conf", &known_, 237 + (uint64_t{1} << 32)},
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.name);
        const void* data = entry.content->data();
        uint64_t size = entry.size;
        EXPECT_FALSE(RewriteRunOnceConfig(entry.name, data, size));
        EXPECT_EQ(data, entry.content->data());
        EXPECT_EQ(size, entry.size);
    }
    // Without a known digest nothing is ever replaced.
    SetKnownRunOnceDigest(nullptr);
    const void* data = known_.data();
    uint64_t size = known_.size();
    EXPECT_FALSE(RewriteRunOnceConfig("Conf/RunOnce-Installer.conf", data, size));
    EXPECT_EQ(size, 237u);
}

}  // namespace
}  // namespace Duvaz
