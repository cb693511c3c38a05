/*
 * Checks ReadErrorServer against the real settings store, redirected to a temporary folder through
 * XDG_CONFIG_HOME. The test goes through stages whose order matters: nothing stored, both values
 * stored, bad ports, then an empty host.
 */
#include "log-reporter/FaultpostCore/ErrorServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;

// The user's preferences in a temporary folder, for the whole program (the registry finds its
// folders once).
class FaultpostErrorServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "faultpost-prefs-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so pattern is copied only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    static void TearDownTestSuite() {
        // With an error_code a failed removal does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    static std::string folder;
};
std::string FaultpostErrorServer::folder;

TEST_F(FaultpostErrorServer, TheHostAndPortFromTheUsersDefaults) {
    // Has to come before the writes, as it needs a store without either value.
    Faultpost::ErrorServer defaults = Faultpost::ReadErrorServer();
    EXPECT_EQ(defaults.host, "errors.zentrova.net");
    EXPECT_EQ(defaults.port, 8086);

    ASSERT_TRUE(SRegCompat::WriteString("Faultpost", "ErrorServerHost", "127.0.0.1"));
    ASSERT_TRUE(SRegCompat::WriteInteger("Faultpost", "ErrorServerPort", 12345));
    ASSERT_TRUE(SRegCompat::Flush());
    std::ifstream file(folder + "/com.zentrova.Faultpost.prefs");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Finding the host in this file also shows that the writes went to the temporary folder.
    EXPECT_NE(text.find("$Current User\\Faultpost\\ErrorServerHost\n127.0.0.1\n"), std::string::npos) << text;
    const Faultpost::ErrorServer set = Faultpost::ReadErrorServer();
    EXPECT_EQ(set.host, "127.0.0.1");
    EXPECT_EQ(set.port, 12345);

    // The last good port was 12345, so 8086 shows that a bad value falls back to the default and
    // not to an earlier setting.
    for (int32_t bad : {0, -1, 70000}) {
        ASSERT_TRUE(SRegCompat::WriteInteger("Faultpost", "ErrorServerPort", bad));
        EXPECT_EQ(Faultpost::ReadErrorServer().port, 8086) << bad;
    }
    ASSERT_TRUE(SRegCompat::WriteString("Faultpost", "ErrorServerHost", ""));
    EXPECT_EQ(Faultpost::ReadErrorServer().host, "errors.zentrova.net");
}

}  // namespace
