/*
 * Checks the profile sections against small fake system trees and the whole profile against the
 * machine that runs the tests. The fixture gives each test a temporary folder of its own, Write
 * fills it with files, and the section function is then given a path in it. Display and audio
 * texts are compared in full, since they come from those files alone. Hardware and software are
 * searched for single lines.
 */
#include "report-dialog/Core/SystemProfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "profile-test-XXXXXX").string();
        // mkdtemp puts the real name into the pattern itself, so root can be taken from it only
        // after the call. A failed assertion here keeps the test body from running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // With an error_code, a failed removal does not throw out of the teardown.
        fs::remove_all(root, ignored);
    }
    // The path must be relative: joining an absolute path to root would discard root and write
    // outside the test folder.
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories((root / path).parent_path());
        // The stream is a temporary, so it is closed and its text written out at the end of this
        // statement, before a section reads the file.
        std::ofstream(root / path) << text;
    }
    fs::path root;
};

TEST_F(ProfileFiles, DisplaysAreCardsWithTheirDriverIdsAndConnectors) {
    Write("drivers/i915/.keep", "");
    Write("card0/device/vendor", "0x8086\n");
    Write("card0/device/device", "0x3e92\n");
    // The link comes after the vendor and device files because writing them has created its parent
    // folder.
    fs::create_directory_symlink(root / "drivers/i915", root / "card0/device/driver");
    Write("card0-HDMI-A-1/status", "connected\n");
    Write("card0-HDMI-A-1/modes", "1920x1080\n1280x720\n");
    // Written after the HDMI connector but expected before it, which shows that the connectors are
    // sorted.
    Write("card0-DP-1/status", "disconnected\n");
    Write("card1/device/vendor", "0x1af4\n");
    // Neither this entry nor "version" begins with "card", so neither may appear in the output.
    Write("renderD128/dev", "226:128\n");
    Write("version", "drm 1.1.0\n");
    EXPECT_EQ(DisplaysSection(root.string()),
              "Graphics/Displays:\n\n"
              "    card0:\n\n"
              "      Driver: i915\n"
              "      Vendor ID: 0x8086\n"
              "      Device ID: 0x3e92\n"
              "      Displays:\n"
              "        DP-1: disconnected\n"
              "        HDMI-A-1: connected, 1920x1080\n\n"
              "    card1:\n\n"
              "      Vendor ID: 0x1af4\n\n");
    EXPECT_EQ(DisplaysSection((root / "missing").string()), "Graphics/Displays:\n\n    No display adapters found.\n\n");
}

TEST_F(ProfileFiles, AudioCardsFromTheCardsFile) {
    Write("cards",
          " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
          "                      HDA Intel PCH at 0xf7f10000 irq 33\n"
          " 1 [Headset        ]: USB-Audio - USB Headset\n"
          "                      Logitech USB Headset at usb-0000:00:14.0-2, full speed\n");
    EXPECT_EQ(AudioSection((root / "cards").string()),
              "Audio:\n\n"
              "    HDA Intel PCH:\n\n      Card: PCH\n      Driver: HDA-Intel\n\n"
              "    USB Headset:\n\n      Card: Headset\n      Driver: USB-Audio\n\n");
    // This line has no bracketed id, so it is skipped and the section reports that there are no
    // cards.
    Write("empty", "--- no soundcards ---\n");
    EXPECT_EQ(AudioSection((root / "empty").string()), "Audio:\n\n    No sound cards found.\n\n");
}

TEST_F(ProfileFiles, HardwareAndSoftwareFromTheFirmwareAndTheSystemFiles) {
    Write("sys/class/dmi/id/product_name", "ThinkPad X1 Carbon\n");
    Write("sys/class/dmi/id/sys_vendor", "LENOVO\n");
    // No board_vendor is written, so the expected line holds the board name alone, without a
    // leading blank. The same goes for bios_vendor and the firmware version.
    Write("sys/class/dmi/id/board_name", "20HR\n");
    Write("sys/class/dmi/id/bios_version", "N1MET51W (1.36 )\n");
    // Present in the tree only to show that the serial number does not get into the text.
    Write("sys/class/dmi/id/product_serial", "SECRET-123\n");
    Write("proc/meminfo", "MemTotal:       8388608 kB\n");
    // Two processor entries with the same physical id make one package with two logical
    // processors.
    Write("proc/cpuinfo", "processor\t: 0\nphysical id\t: 0\ncpu MHz\t\t: 2600.000\nprocessor\t: 1\nphysical id\t: 0\n");
    Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    // 93784 seconds are 86400 + 7200 + 180 + 4, hence 1 day, 2 hours and 3 minutes.
    Write("proc/uptime", "93784.12 1000.0\n");
    const std::string hardware = HardwareSection(root.string());
    EXPECT_EQ(hardware.rfind("Hardware:\n\n    Hardware Overview:\n\n", 0), 0u) << hardware;
    EXPECT_NE(hardware.find("      Model Name: ThinkPad X1 Carbon\n"), std::string::npos) << hardware;
    EXPECT_NE(hardware.find("      Manufacturer: LENOVO\n"), std::string::npos);
    EXPECT_NE(hardware.find("      Board: 20HR\n"), std::string::npos);
    EXPECT_NE(hardware.find("      Firmware Version: N1MET51W (1.36 )\n"), std::string::npos);
    EXPECT_NE(hardware.find("      Processor Speed: 2.60 GHz\n"), std::string::npos);
    EXPECT_NE(hardware.find("      Number of Processors: 1\n"), std::string::npos);
    EXPECT_NE(hardware.find("      Logical Processors: 2\n"), std::string::npos);
    EXPECT_NE(hardware.find("      Memory: 8.0 GB\n"), std::string::npos);
    EXPECT_EQ(hardware.find("SECRET"), std::string::npos);
    const std::string software = SoftwareSection(root.string());
    EXPECT_NE(software.find("      System Version: Debian GNU/Linux 12 (bookworm)\n"), std::string::npos) << software;
    // KernelRelease is not given the root folder, so its value does not come from the fake files
    // and only the fixed prefix is checked.
    EXPECT_NE(software.find("      Kernel Version: Linux "), std::string::npos);
    EXPECT_NE(software.find("      Time since boot: 1 day 2:03\n"), std::string::npos);
}

TEST(SystemProfile, TheMachinesProfileHasItsFourSectionsInOrder) {
    const std::string profile = SystemProfileText();
    const size_t hardware = profile.find("Hardware:\n");
    const size_t software = profile.find("Software:\n");
    const size_t displays = profile.find("Graphics/Displays:\n");
    const size_t audio = profile.find("Audio:\n");
    EXPECT_EQ(hardware, 0u);
    EXPECT_LT(hardware, software);
    EXPECT_LT(software, displays);
    EXPECT_LT(displays, audio);
    // find gives npos, the largest value, for a missing section, so the comparison above would
    // pass without an audio section. This check closes that gap.
    EXPECT_NE(audio, std::string::npos);
    EXPECT_NE(profile.find("Kernel Version: Linux "), std::string::npos) << profile;
    EXPECT_NE(profile.find("Logical Processors: "), std::string::npos) << profile;
}

}  // namespace
