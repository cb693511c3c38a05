// "registry_key" and "remove_registry_key" through the script engine, with the preference files in
// the scratch tree's preferences and shared folders.
#include "Duvaz/AgentInstaller/Source/Operations/RegistryOperations.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

using RegistryOperationsTest = OperationsTest;

TEST_F(RegistryOperationsTest, ValuesWrittenInPostflightAndTheirUninstallRecords) {
    // The alias element needs an existing item at postflight; without this folder it would only
    // warn and write nothing.
    fs::create_directories(Path("game/Game.app"));
    // The names are escaped in the script and decoded by parsing, so the key is really A&"B and
    // the value <v>, as the reads below show. The first two elements give string and dword in
    // opposite orders to show that the later attribute wins.
    ASSERT_EQ(Load("<target location=\"user\">"
                   "<registry_key where=\"machine\" key_name=\"Duvaz\\Game\" value_name=\"Size\" string=\"x\" dword=\"5\"/>"
                   "<registry_key where=\"user\" key_name=\"Duvaz\\A&amp;&quot;B\" value_name=\"&lt;v&gt;\" dword=\"1\""
                   " string=\"text\"/>"
                   "<registry_key where=\"vantora\" key_name=\"Duvaz\" value_name=\"Path\" target_path=\"Game.app\"/>"
                   "<registry_key where=\"user\" key_name=\"Duvaz\" value_name=\"Alias\" target_alias=\"Game.app\"/>"
                   "<remove_registry_key key=\"Duvaz\" value=\"Old\" flags=\"1\"/>"
                   "</target>")
                  .code,
              kInstallerSuccess);
    // Gives the removal element something to delete; its flags="1" is the number of kCurrentUser.
    SRegCompat::WriteString("Duvaz", "Old", "old", SRegCompat::kCurrentUser);
    // Emptied first, so the exact comparison below sees only what RunChecks records.
    InstallerState::Instance().uninstallElements.clear();
    ASSERT_TRUE(RunChecks());
    // Five elements but four records: a removal leaves none. The destinations come out as numbers:
    // machine 4, user 1, vantora 2.
    EXPECT_EQ(InstallerState::Instance().uninstallElements,
              (std::vector<std::string>{
                  "<remove_registry_key key=\"Duvaz\\Game\" value=\"Size\" flags=\"4\" />",
                  "<remove_registry_key key=\"Duvaz\\A&amp;&quot;B\" value=\"&lt;v&gt;\" flags=\"1\" />",
                  "<remove_registry_key key=\"Duvaz\" value=\"Path\" flags=\"2\" />",
                  "<remove_registry_key key=\"Duvaz\" value=\"Alias\" flags=\"1\" />",
              }));
    // The removal element adds nothing, so the sum is 4 times 256, or 1024.
    EXPECT_EQ(list.GetTotalDiskSpace(), 4 * 256);
    char text[1024] = {};
    EXPECT_FALSE(SRegCompat::ReadString("Duvaz", "Path", text, sizeof text, SRegCompat::kVantora))
        << "nothing is written before postflight";
    // The && keeps the stages in order and stops at the first one that fails.
    ASSERT_TRUE(list.Preflight(statuses) && list.Execute(statuses) && list.Postflight(statuses));
    ASSERT_TRUE(SRegCompat::Flush());

    // Read back from the files.
    int32_t number = 0;
    EXPECT_TRUE(SRegCompat::ReadInteger("Duvaz\\Game", "Size", &number, SRegCompat::kLocalMachine));
    EXPECT_EQ(number, 5) << "the later value attribute decides";
    EXPECT_TRUE(SRegCompat::ReadString("Duvaz\\A&\"B", "<v>", text, sizeof text, SRegCompat::kCurrentUser));
    EXPECT_STREQ(text, "text");
    EXPECT_TRUE(SRegCompat::ReadString("Duvaz", "Path", text, sizeof text, SRegCompat::kVantora));
    // The stored text is the full native path, the target folder joined with "Game.app", not the
    // relative one from the script.
    EXPECT_EQ(std::string(text), Path("game") + "/Game.app");
    EXPECT_TRUE(SRegCompat::ReadPathFromAlias("Duvaz", "Alias", text, sizeof text, SRegCompat::kCurrentUser));
    EXPECT_EQ(std::string(text), Path("game") + "/Game.app");
    EXPECT_FALSE(SRegCompat::ReadString("Duvaz", "Old", text, sizeof text, SRegCompat::kCurrentUser));
    EXPECT_TRUE(fs::exists(Path("config/com.zentrova.Duvaz.prefs")) || !fs::is_empty(Path("config")));

    // Validated again without the engine's reset: the records twice.
    statuses.clear();
    ASSERT_TRUE(list.Validate(statuses));
    EXPECT_EQ(InstallerState::Instance().uninstallElements.size(), 8u);
    // The state is one shared instance, so records left here would be seen by whatever test runs
    // next.
    InstallerState::Instance().uninstallElements.clear();
}

TEST_F(RegistryOperationsTest, ValidationOrderAndRefusedWords) {
    struct Case {
        std::string element;
        std::string message;
    };
    // Each case supplies a little more than is needed to pass the check before it. The bare
    // element lacks everything and still reports the flags first, and a destination alone then
    // reports the missing type.
    const Case cases[] = {
        {"<registry_key key_name=\"k\" value_name=\"v\" string=\"s\"/>",
         "Registry key flags left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
        {"<registry_key/>", "Registry key flags left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
        {"<registry_key where=\"user\"/>",
         "Registry key type left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
        {"<registry_key where=\"user\" dword=\"1\"/>",
         "Registry key name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
        {"<registry_key where=\"user\" dword=\"1\" key_name=\"k\"/>",
         "Registry value name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
        {"<remove_registry_key key=\"k\" value=\"v\"/>",
         "Registry key flags left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
        {"<remove_registry_key flags=\"1\" value=\"v\"/>",
         "Registry key name left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
        {"<remove_registry_key flags=\"1\" key=\"k\"/>",
         "Registry value name left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Load(c.element).code, kInstallerSuccess) << c.element;
        // The element under test sits at index 2 of the loaded list, behind two other entries.
        const InstallerStatus status = list.At(2).Validate();
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.errorId, kInstallerTextErrorId);
    }
    // The symbol is given a valid destination so that the refusal of "{Where}" proves the word is
    // not expanded. "User" and "MACHINE" show that case matters. Load itself returns these errors,
    // so they come at parsing, before any Validate.
    Symbols::Instance().SetBaseValue("Where", "user");
    for (const char* word : {"{Where}", "User", "MACHINE", ""}) {
        EXPECT_EQ(Load(std::string("<registry_key where=\"") + word + "\"/>").message,
                  std::string("Unknown registry key destination \"") + word +
                      "\"! <ContactTechSupport> (CreateRegistryKey::SetRegistryDestination)");
    }
}

TEST_F(RegistryOperationsTest, WriteAndRemoveWarnings) {
    // Three failing elements but two warnings: the alias target does not exist, the deletion under
    // ".." fails, and the same deletion with optional="1" stays silent.
    ASSERT_EQ(Load("<target location=\"user\">"
                   "<registry_key where=\"user\" key_name=\"Duvaz\" value_name=\"Gone\" target_alias=\"Absent.app\"/>"
                   "<remove_registry_key key=\"..\" value=\"v\" flags=\"1\"/>"
                   "<remove_registry_key key=\"..\" value=\"v\" flags=\"1\" optional=\"1\"/></target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << "warnings do not stop the install";
    std::vector<std::string> warnings;
    for (const InstallerStatus& status : statuses) {
        if (status.code == kInstallerWarning) {
            warnings.push_back(status.message);
        }
    }
    // The warnings come in the order of the elements, and the suffix "aliasWithPath" tells a
    // missing item from a failed write.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "<CouldntCreateRegistryKeyDuvazGone> (CreateRegistryKey::Postflight/aliasWithPath)",
                            "<ErrorRemovingRegistryKey..v>"}));
}

}  // namespace

namespace {

// A runner killed while its postflights write and flush values over and over: every preference file
// is whole afterwards, all its values of one generation.
TEST_F(RegistryOperationsTest, AKillDuringPostflightLeavesEveryPreferenceFileWhole) {
    std::string body = "<target location=\"user\">";
    // Forty values for each of two destinations, all holding the same generation number, so a file
    // mixing two generations would show unequal values.
    for (int i = 0; i < 40; ++i) {
        body += "<registry_key where=\"user\" key_name=\"Duvaz\\Keys\" value_name=\"v" + std::to_string(i) +
                "\" string=\"{Generation}\"/>";
        body += "<registry_key where=\"machine\" key_name=\"Duvaz\\Machine\" value_name=\"m" + std::to_string(i) +
                "\" string=\"{Generation}\"/>";
    }
    body += "</target>";
    // Loaded and checked once in the parent, so a bad script fails here and not unseen in the
    // child.
    ASSERT_EQ(Load(body).code, kInstallerSuccess);
    ASSERT_TRUE(RunChecks());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop and ends only by the kill, so it does not run the rest of
    // the test or the fixture's cleanup on the shared scratch tree.
    if (child == 0) {
        for (int generation = 0;; ++generation) {
            Symbols::Instance().SetBaseValue("Generation", std::to_string(generation));
            // The values expand at parsing: parse again for each generation.
            Load(body);
            list.Postflight(statuses);
            SRegCompat::Flush();
            // By now generations 0 to 3 have each been through a postflight and a flush, so the
            // files exist before the parent may kill.
            if (generation == 3) {  // from here on every moment is inside some postflight or flush
                WriteWhole(Path("running"), "running");
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls for the marker file, giving up after 120 seconds so that a stuck child cannot hang the
    // test.
    while (!fs::exists(Path("running")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Noted before the kill but asserted only after waitpid, so a child that never got ready is
    // still killed and reaped.
    const bool reached = fs::exists(Path("running"));
    kill(child, SIGKILL);
    int status = 0;
    // The wait also makes sure that the child is gone before its files are read; otherwise it
    // could still be writing them.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(reached);
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Path(""))) {
        // Everything else in the tree, such as the "running" marker, is passed over.
        if (entry.path().extension() != ".prefs") {
            continue;
        }
        ++files;
        const auto records = SRegCompat::ParsePreferences(ReadWhole(entry.path().string()));
        // All forty values must be there: a file cut short would have fewer or fail to parse.
        ASSERT_EQ(records.size(), 40u) << entry.path();
        for (const auto& record : records) {
            // Comparing with the first record is enough, since the generation itself does not
            // matter, only that all forty agree.
            EXPECT_EQ(record.bytes, records.front().bytes) << entry.path() << ": values of two generations";
        }
    }
    // One file for each destination used, user and machine; without this count the loop would also
    // pass when it found no file.
    EXPECT_EQ(files, 2u);
}

}  // namespace
