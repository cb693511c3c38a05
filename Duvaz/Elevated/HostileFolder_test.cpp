// A game folder that holds links to folders outside it (the user's documents, another user's home,
// "/etc"), walked with listings that give entry types and with listings that give none: the
// deletions, the uninstall's tree delete and the permission repair leave everything outside the
// folder as it was, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Duvaz/Elevated/AdminCommand.h"
#include "Duvaz/Elevated/ElevatedTestSupport.h"
#include "Duvaz/Elevated/PermissionWalk.h"
#include "Duvaz/Json/Json.h"
#include "System/File/File.h"
#include "System/Platform/File.h"

namespace Duvaz {
namespace {

using ElevatedTesting::FakeHome;
using ElevatedTesting::MakeTree;
using ElevatedTesting::ScratchFolder;
namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;

// Every entry below top, links not followed: its kind, mode, owner, and its bytes or link text.
using Digest = std::map<std::string, std::tuple<uint32_t, uint32_t, uint32_t, std::string>>;

Digest DigestOf(const std::string& top) {
    Digest digest;
    std::vector<fs::path> entries = {top};
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        entries.push_back(entry.path());
    }
    for (const fs::path& path : entries) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0) {
            continue;
        }
        std::string content;
        if (S_ISREG(status.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            content = bytes.str();
        } else if (S_ISLNK(status.st_mode)) {
            content = fs::read_symlink(path).string();
        }
        digest[fs::relative(path, top).string()] = {status.st_mode & S_IFMT, status.st_mode & 07777, status.st_uid,
                                                    content};
    }
    return digest;
}

// The entries of /etc the test looks at, by kind, mode and owner: what a delete, move or permission
// change through a link would alter. Their bytes and times are not compared, since other tests add
// users and entries there meanwhile.
Digest DigestOfEtc() {
    Digest digest;
    for (const char* name : {"/etc", "/etc/passwd", "/etc/group", "/etc/hosts"}) {
        struct stat status;
        if (::lstat(name, &status) == 0) {
            digest[name] = {status.st_mode & S_IFMT, status.st_mode & 07777, status.st_uid, std::string()};
        }
    }
    return digest;
}

Admin::RemoteCommandPtr Command(const std::string& name, const std::string& members) {
    JsonDocument body("{\"" + name + "\": " + members + "}");
    EXPECT_TRUE(body.IsValid()) << members;
    return Admin::RemoteCommandPtr(CreateRemoteCommand(body.GetObject()));
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class HostileFolderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ElevatedTesting::LogFolder();
        MakeTree(home_.Path(), {"Documents/", "Documents/letter.txt", "Documents/Taxes/", "Documents/Taxes/2026.pdf"});
        ::chmod((home_ / "Documents/letter.txt").c_str(), 0600);
        MakeTree(other_.Path(), {"private/", "private/diary"});
        ::chmod((other_ / "private/diary").c_str(), 0600);
        if (::geteuid() == 0) {
            for (const auto& entry : fs::recursive_directory_iterator(other_.Path())) {
                ::lchown(entry.path().c_str(), kNobody, kNobody);
            }
            ::lchown(other_.Path().c_str(), kNobody, kNobody);
        }
    }
    void TearDown() override { Zentrova::Platform::SetFolderEntryTypesUnknown(false); }

    // The game folder, made anew: data without access for anyone (the repair has work to do) and a
    // link to each outside folder at its top and deeper down.
    std::string MakeGame() {
        const std::string game = scratch_ / "game";
        fs::remove_all(game);
        MakeTree(scratch_.Path(), {"game/", "game/Data/", "game/Data/a.kvr", "game/Data/Deep/", "game/Data/Deep/b",
                                   "game/Game.app/", "game/Game.app/Contents/", "game/Game.app/Contents/MacOS/",
                                   "game/Game.app/Contents/MacOS/Game"});
        ::chmod((scratch_ / "game/Data/a.kvr").c_str(), 0);
        ::chmod((scratch_ / "game/Game.app/Contents/MacOS/Game").c_str(), 0);
        ::chmod((scratch_ / "game/Data/Deep/b").c_str(), 0400);
        fs::create_directory_symlink(home_ / "Documents", game + "/Documents");
        fs::create_directory_symlink(other_.Path(), game + "/Data/their-home");
        fs::create_directory_symlink("/etc", game + "/Data/Deep/etc");
        fs::create_symlink(home_ / "Documents/letter.txt", game + "/letter");
        return game;
    }

    void ExpectOutsideUntouched(const char* what) {
        EXPECT_EQ(DigestOf(home_.Path()), documents_) << what;
        EXPECT_EQ(DigestOf(other_.Path()), others_) << what;
        EXPECT_EQ(DigestOfEtc(), etc_) << what;
    }

    FakeHome home_;
    ScratchFolder other_;  // another user's home
    ScratchFolder scratch_;
    Digest documents_;
    Digest others_;
    Digest etc_;
};

TEST_P(HostileFolderTest, NothingOutsideTheGameFolderChanges) {
    documents_ = DigestOf(home_.Path());
    others_ = DigestOf(other_.Path());
    etc_ = DigestOfEtc();
    const std::string game = scratch_ / "game";
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"the uninstall's tree delete", [&] { Zentrova::File::DeleteDirectoryTree(game.c_str(), true); }},
        {"delete_folder of the folder",
         [&] { Command("delete_folder", "{\"folder_path\": " + Quoted(game) + "}")->Execute(); }},
        {"delete_folder under a root, with a wildcard and an exclusion",
         [&] {
             Command("delete_folder", "{\"root\": \"%game%\", \"install_path\": " + Quoted(game) +
                                          ", \"relative_paths\": [\"*\", \"Data\"], \"exclusions\": [\"Data/Keep\"]}")
                 ->Execute();
         }},
        {"delete_folder under a root, naming the links",
         [&] {
             Command("delete_folder", "{\"root\": \"%game%\", \"install_path\": " + Quoted(game) +
                                          ", \"relative_paths\": [\"Documents\", \"Data/their-home\", "
                                          "\"Data/Deep/etc\", \"letter\"]}")
                 ->Execute();
         }},
        {"delete_file under a root",
         [&] {
             Command("delete_file", "{\"root\": \"%game%\", \"install_path\": " + Quoted(game) +
                                        ", \"relative_paths\": [\"letter\", \"Documents\", \"Data/their-home\"]}")
                 ->Execute();
         }},
        {"fix_folder_permissions of the folder",
         [&] { Command("fix_folder_permissions", "{\"folder_path\": " + Quoted(game) + "}")->Execute(); }},
        {"the permission repair", [&] { FixPermissionsIfExists(game.c_str(), 10); }},
    };
    for (const auto& [what, operation] : operations) {
        MakeGame();
        Zentrova::Platform::SetFolderEntryTypesUnknown(GetParam());
        operation();
        Zentrova::Platform::SetFolderEntryTypesUnknown(false);
        ExpectOutsideUntouched(what);
    }
    // The repair (the last operation) did its work inside: the program runs, data never does.
    EXPECT_EQ(ElevatedTesting::ModeOf(scratch_ / "game/Game.app/Contents/MacOS/Game"), 0755u);
    EXPECT_EQ(ElevatedTesting::ModeOf(scratch_ / "game/Data/a.kvr") & 0111u, 0u);
}

INSTANTIATE_TEST_SUITE_P(EntryTypes, HostileFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Unknown") : std::string("Given");
                         });

}  // namespace
}  // namespace Duvaz
