// The install location view's model on temporary trees and a mounted disk image, and link detection.
#include "Duvaz/AgentInstaller/Source/Operations/PathViewModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "System/Platform/Media.h"
#include "System/Platform/Process.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Platform = Zentrova::Platform;
using PathView::Icon;
using PathView::Model;

// ExpectedNames works the staircase out a second way, with std::filesystem, so the tests hold
// wherever the scratch folder lies.
class PathViewModelTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    // The folders of path (an existing one) from the deepest up to its volume's root, as names.
    static std::vector<std::string> ExpectedNames(const std::string& path) {
        std::string mount;
        EXPECT_TRUE(Platform::MountPointOf(path.c_str(), &mount));
        std::vector<std::string> names;
        // canonical resolves links as SetPath does. The loop leaves out the mount point, whose
        // display name is added after it, so the root comes last as in Items().
        for (fs::path at = fs::canonical(path); at.string() != mount && at != at.root_path(); at = at.parent_path()) {
            names.push_back(at.filename().string());
        }
        names.push_back(PathView::VolumeDisplayName(mount));
        return names;
    }
    static std::vector<std::string> Names(const Model& model) {
        std::vector<std::string> names;
        for (const PathView::Item& item : model.Items()) {
            names.push_back(item.name);
        }
        return names;
    }
};

TEST_F(PathViewModelTest, ExistingFoldersFromTheVolumeRootDown) {
    fs::create_directories(Path("Games/Duvaz"));
    Model model(100.0f);
    EXPECT_EQ(model.Height(), 100.0f) << "no item: the base height";
    const PathView::WindowChange change = model.SetPath(Path("Games/Duvaz"), "");
    const std::vector<std::string> expected = ExpectedNames(Path("Games/Duvaz"));
    EXPECT_EQ(Names(model), expected);
    ASSERT_GE(model.Items().size(), 3u);
    EXPECT_EQ(model.Items()[0].name, "Duvaz");
    EXPECT_EQ(model.Items()[1].name, "Games");
    for (const PathView::Item& item : model.Items()) {
        EXPECT_EQ(item.icon, Icon::kFolderIcon);
    }
    // A new model is not visible, so the content size is asked for.
    EXPECT_EQ(change.kind, PathView::Resize::kContent);
    EXPECT_EQ(change.height, 100.0f + 24.0f * static_cast<float>(expected.size() - 1));
    EXPECT_TRUE(model.NeedsDisplay());

    // Visible: the frame moves; without a new folder, missing trailing parts do not show.
    model.SetVisible(true);
    const PathView::WindowChange shown = model.SetPath(Path("Games/Duvaz/Missing/More"), "");
    EXPECT_EQ(shown.kind, PathView::Resize::kFrame);
    // The two missing parts are dropped on the way back to "Games/Duvaz", so the names are the
    // same as before, yet GetPath keeps the path as it was given.
    EXPECT_EQ(Names(model), expected);
    EXPECT_EQ(model.GetPath(), Path("Games/Duvaz/Missing/More"));
}

TEST_F(PathViewModelTest, ANewFolderShowsItsMissingParts) {
    fs::create_directories(Path("Games"));
    Model model(80.0f);
    model.SetPath(Path("Games/Maker"), "Duvaz");
    // Neither "Maker" nor "Duvaz" exists, so both come before the existing folders, deepest first.
    std::vector<std::string> expected = {"Duvaz", "Maker"};
    for (const std::string& name : ExpectedNames(Path("Games"))) {
        expected.push_back(name);
    }
    EXPECT_EQ(Names(model), expected);
    EXPECT_EQ(model.Items()[0].icon, Icon::kOpenFolder);
    EXPECT_EQ(model.Items()[1].icon, Icon::kOpenFolder);
    // A missing part has no path to show, while the first existing one carries its resolved path.
    EXPECT_EQ(model.Items()[1].path, "");
    EXPECT_EQ(model.Items()[2].icon, Icon::kFolderIcon);
    EXPECT_EQ(model.Items()[2].path, fs::canonical(Path("Games")).string());
    EXPECT_EQ(model.Height(), 80.0f + 24.0f * static_cast<float>(expected.size() - 1));

    // Nothing of a relative path exists: no item, the base height.
    model.SetPath("no/such/place", "");
    // The search for an existing part tries "no/such/place", "no/such" and "no", then finds no
    // slash left and gives up without an item.
    EXPECT_TRUE(model.Items().empty());
    EXPECT_EQ(model.Height(), 80.0f);
    // A link in the path is shown as what it leads to.
    fs::create_directory_symlink(Path("Games"), Path("Shortcut"));
    model.SetPath(Path("Shortcut"), "");
    EXPECT_EQ(model.Items()[0].name, "Games");
}

TEST_F(PathViewModelTest, StepsAreLaidOutFromTheRootDown) {
    fs::create_directories(Path("a/b"));
    Model model(60.0f);
    model.SetPath(Path("a/b"), "");
    const std::vector<PathView::Step> steps = model.Layout(200.0f);
    ASSERT_EQ(steps.size(), model.Items().size());
    EXPECT_EQ(steps.front().item, &model.Items().back()) << "the volume root is drawn first";
    EXPECT_EQ(steps.back().item->name, "b");
    for (size_t i = 0; i < steps.size(); ++i) {
        const float n = static_cast<float>(i);
        // For n = 1 the icon is at (32, 32) and the name at (60, 150): both go 20 to the right per
        // step, while the icon's y grows by 24 and the name's shrinks by 24.
        EXPECT_EQ(steps[i].icon.x, 12.0f + 20.0f * n);
        EXPECT_EQ(steps[i].icon.y, 8.0f + 24.0f * n);
        EXPECT_EQ(steps[i].icon.width, 20.0f);
        EXPECT_EQ(steps[i].icon.height, 20.0f);
        EXPECT_EQ(steps[i].name.x, 40.0f + 20.0f * n);
        EXPECT_EQ(steps[i].name.y, 200.0f - 26.0f - 24.0f * n);
    }
}

// Runs a program to its end; its exit code, -1 when it did not start.
int RunProgram(const std::vector<std::string>& arguments) {
    Platform::SpawnRequest request;
    if (!Platform::FindOnPath(arguments[0].c_str(), &request.executable)) {
        // System tools often live in folders that PATH lacks, so these are tried when the search
        // fails. With the program in both, the later "/sbin/" is used.
        for (const char* folder : {"/usr/sbin/", "/sbin/"}) {
            if (access((folder + arguments[0]).c_str(), X_OK) == 0) {
                request.executable = folder + arguments[0];
            }
        }
        if (request.executable.empty()) {
            return -1;
        }
    }
    request.arguments = arguments;
    int32_t pid = 0;
    int32_t code = -1;
    // -1 also stands for a wait that does not answer 1, so callers that compare with 0 treat it
    // like any other failure.
    if (!Platform::SpawnProcess(request, &pid, nullptr) || Platform::WaitChild(pid, 120000, &code) != 1) {
        return -1;
    }
    return code;
}

TEST_F(PathViewModelTest, ALabelledDiskImageNamesTheVolumeRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a disk image needs root";
    }
    const std::string image = Path("disk.img");
    const std::string mount = Path("mnt");
    fs::create_directories(mount);
    // The image gets an ext4 file system labelled "Duvaz Disk". A machine without the tools skips
    // the test rather than failing it.
    if (RunProgram({"truncate", "-s", "8M", image}) != 0 || RunProgram({"mkfs.ext4", "-q", "-L", "Duvaz Disk", image}) != 0) {
        GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not available to make the image";
    }
    if (RunProgram({"mount", "-o", "loop", image, mount}) != 0) {
        GTEST_SKIP() << "this machine does not allow loop mounts here";
    }
    fs::create_directories(mount + "/Games/Duvaz");
    Model model(50.0f);
    model.SetPath(mount + "/Games/Duvaz", "Patch");
    // Names are copied while the image is mounted, and it is unmounted before they are checked.
    // Height needs no disk, as it counts stored items.
    const std::vector<std::string> names = Names(model);
    EXPECT_EQ(RunProgram({"umount", mount}), 0);
    // "Patch" is the folder still to be made. The last name is the label and not the mount
    // folder's "mnt", which shows that the label was found.
    EXPECT_EQ(names, (std::vector<std::string>{"Patch", "Duvaz", "Games", "Duvaz Disk"}));
    EXPECT_EQ(model.Height(), 50.0f + 24.0f * 3);
}

TEST(DetectUrls, Table) {
    struct Case {
        const char* text;
        // Byte offset, word length and address of each expected link, in text order.
        std::vector<std::tuple<size_t, size_t, std::string>> links;
    };
    // Offsets count bytes: in the no-break space case 4 letters and a 2 byte space put the word at
    // 6. In the "%zz" case the refused word takes 14 bytes and a space follows, so the next word
    // starts at 15. A refused word, such as the one with "<c>", does not keep later ones from
    // being found.
    const Case cases[] = {
        {"see www.example.com for more", {{4, 15, "http://www.example.com"}}},
        {"https://duvaz.test/a?b=1", {{0, 24, "https://duvaz.test/a?b=1"}}},
        {"ftp.example.com\nmailto:help@example.com", {{0, 15, "ftp://ftp.example.com"}, {16, 23, "mailto:help@example.com"}}},
        {"xwww.example.com and a-mailto:x@y.z", {}},
        {"go(https://a.b/c) x://y", {{18, 5, "x://y"}}},
        {"bad http://a.b/<c> and http://ok.test", {{23, 14, "http://ok.test"}}},
        {"WWW.example.com", {}},
        {"tab\twww.a.b\r\nx", {{4, 7, "http://www.a.b"}}},
        {"caf\xc3\xa9 http://caf\xc3\xa9.test", {}},
        {"nbsp\xc2\xa0www.a.b", {{6, 7, "http://www.a.b"}}},
        {"://nothing", {}},
        {"http://a.b/%zz http://a.b/%20", {{15, 14, "http://a.b/%20"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::tuple<size_t, size_t, std::string>> found;
        for (const DetectedLink& link : detectURLs(c.text)) {
            found.emplace_back(link.offset, link.length, link.url);
        }
        EXPECT_EQ(found, c.links);
    }
}

}  // namespace
