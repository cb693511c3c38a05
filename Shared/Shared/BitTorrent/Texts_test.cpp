#include "Shared/Shared/BitTorrent/Texts.h"

#include <gtest/gtest.h>

#include "Shared/Shared/BitTorrent/SettingNames.h"

namespace Shared::BitTorrent {
namespace {

TEST(DownloaderTexts, ErrorTextsFollowTheirCodes) {
    struct Case {
        int32_t code;
        int64_t detail;
        const char* text;
    } cases[] = {
        {0, 0, "No error!?!?"},
        {1, 0, "Invalid torrent file."},
        {2, 4096, "Insufficient space, please free up additional space."},
        {3, 0, "Could not connect to tracker!"},
        {4, 0, "Could not initialize storage. You may not have permission to write to the destination path."},
        {5, 0, "An I/O error has occurred. (0)"},
        {5, 13, "An I/O error has occurred. (13)"},
        {5, 6,
         "There is not enough disk space to complete the download. Please make additional space available on your "
         "hard disk and try again."},
        {5, 128,
         "There is not enough disk space to complete the download. Please make additional space available on your "
         "hard disk and try again."},
        {6, 0, "Another copy of the Zentrova Downloader is already downloading that file to that location."},
        {7, 0, "This download is not authorized."},
        {8, 0, "This download requires administrator rights.  Please use an administrator account and try again."},
        {9, 0, "An unknown error has occurred:9"},
        {10, 0,
         "Could not write storage. You may not have permission to write to the destination path. Please check if "
         "another application is running."},
        {11, 0, "An unknown error has occurred:11"},
        {2212, 0, "An unknown error has occurred:2212"},
        {-1, 0, "An unknown error has occurred:-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetErrorText(c.code, c.detail), c.text) << c.code << "/" << c.detail;
    }
    EXPECT_EQ(GetErrorText(9), "An unknown error has occurred:9");
}

TEST(DownloaderTexts, LookupAndFormat) {
    EXPECT_EQ(Lookup("LocalAddressInfo"), "Local Address: %s");
    EXPECT_EQ(Lookup("NoSuchKey"), "{NoSuchKey}");
    EXPECT_EQ(Lookup("noerror"), "{noerror}") << "keys compare exactly";
    EXPECT_EQ(Lookup(nullptr), "{}");
    EXPECT_EQ(FormatText("PublicAddressInfo", "203.0.113.9"), "Public Address: 203.0.113.9");
    EXPECT_EQ(FormatText("IOError2", 28), "An I/O error has occurred. (28)");
    const std::string longText(3000, 'x');
    EXPECT_EQ(FormatText("LocalAddressInfo", longText.c_str()).size(), 1023u);
}

TEST(DownloaderTexts, SizesAroundEachUnitsEdge) {
    constexpr int64_t kKiB = 1024;
    constexpr int64_t kMiB = kKiB * 1024;
    constexpr int64_t kGiB = kMiB * 1024;
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 KB"},
        {1, "1.00 bytes"},
        {999, "999 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1025, "1.00 KB"},
        {1536, "1.50 KB"},
        {12 * kKiB + 353, "12.3 KB"},
        {123 * kKiB + 461, "123 KB"},
        {kMiB - 1, "1024 KB"},  // 1023.999 rounds up in print, still in KB
        {kMiB - 512, "1023 KB"},
        {kMiB, "1.00 MB"},
        {kMiB + kMiB / 2, "1.50 MB"},
        {kGiB - 1, "1024 MB"},
        {kGiB, "1.00 GB"},
        {2 * kGiB, "2.00 GB"},
        {1023 * kGiB, "1023 GB"},
        {1024 * kGiB, "1024 GB"},
        {int64_t{1} << 41, "2048 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
    }
    EXPECT_EQ(FormatSize(0, true), "--");
    EXPECT_EQ(FormatSize(5, true), "5.00 bytes");
}

TEST(DownloaderSettings, ThirtyFourNamedSettings) {
    EXPECT_EQ(kSettingCount, 34);
    EXPECT_STREQ(SettingName(kEnableOutgoingTCP), "EnableOutgoingTCP");
    EXPECT_STREQ(SettingName(kEnableIncomingTCP), "EnableIncomingTCP");
    EXPECT_STREQ(SettingName(kUserAgent), "UserAgent");
    EXPECT_STREQ(SettingName(kReportBucket), "ReportBucket");
    EXPECT_STREQ(SettingName(kUrlSeedBanDuration), "UrlSeedBanDuration");
    EXPECT_STREQ(SettingName(33), "InactivityNotificationInterval");
    EXPECT_STREQ(SettingName(34), "");
    EXPECT_STREQ(SettingName(-1), "");
}

}  // namespace
}  // namespace Shared::BitTorrent
