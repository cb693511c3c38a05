/*
 * Runs the displays section on a small imitation of the kernel's DRM folder, built afresh under
 * the temporary directory for each test, and compares the whole text. The full profile is read
 * from the machine that runs the test, so there only the order of the sections and two lines are
 * checked.
 */
#include "log-reporter/FaultpostCore/SystemProfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class FaultpostDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "drm-test-XXXXXX").string();
        // mkdtemp replaces the X's in the pattern's own buffer, so root is taken from it after the
        // call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Creates the parent folders first, so a test can name a nested file directly.
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    }
    fs::path root;
};

TEST_F(FaultpostDisplays, CardsWithTheirDriverIdsAndConnectors) {
    // The file only brings the folder into being; the driver's name comes from the folder "i915"
    // that the link below points to.
    Write("drivers/i915/.keep", "");
    Write("card0/device/vendor", "0x8086\n");
    Write("card0/device/device", "0x3e92\n");
    fs::create_directory_symlink(root / "drivers/i915", root / "card0/device/driver");
    Write("card0-HDMI-A-1/status", "connected\n");
    Write("card0-HDMI-A-1/modes", "1920x1080\n1280x720\n");
    Write("card0-DP-1/status", "disconnected\n");
    Write("card1/device/vendor", "0x1af4\n");
    // This entry and the next don't begin with "card" and must not show up in the text.
    Write("renderD128/dev", "226:128\n");
    Write("version", "drm 1.1.0\n");
    // DP-1 comes before HDMI-A-1 although it was written later, since connectors are sorted. It
    // has no modes file, so its status stands alone, and card1 has neither Driver nor Displays.
    EXPECT_EQ(Faultpost::DisplaysSection(root.string()),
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
}

TEST_F(FaultpostDisplays, NoCards) {
    EXPECT_EQ(Faultpost::DisplaysSection((root / "missing").string()),
              "Graphics/Displays:\n\n    No display adapters found.\n\n");
}

TEST(FaultpostProfile, HasItsThreeSections) {
    const std::string profile = Faultpost::SystemProfileText();
    const size_t hardware = profile.find("Hardware:\n");
    const size_t software = profile.find("Software:\n");
    const size_t displays = profile.find("Graphics/Displays:\n");
    EXPECT_EQ(hardware, 0u);
    EXPECT_LT(hardware, software);
    EXPECT_LT(software, displays);
    // npos is the largest size_t, so the comparison above would hold even with the displays
    // section absent.
    EXPECT_NE(displays, std::string::npos);
    EXPECT_NE(profile.find("Kernel Version: Linux "), std::string::npos) << profile;
    EXPECT_NE(profile.find("Logical Processors: "), std::string::npos) << profile;
}

}  // namespace
