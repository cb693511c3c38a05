// "/option" and "/createshortcut" through the resource tree's own dispatch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/Agent/CreateShortcutRoot.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Agent/OptionRoot.h"
#include "Duvaz/Product/ProductTestSupport.h"

namespace Duvaz {
namespace {

using ProductTesting::Answer;

class OptionRootTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new OptionRootResource(UriKey("option", true))));
        DownloadEngine::CreateInstance(engine_);
        ASSERT_TRUE(engine_);
        Set(false, true);
    }
    void Set(bool p2p, bool ignore) {
        engine_->SetP2PEnabled(p2p);
        engine_->SetIgnoreSpeedTest(ignore);
    }
    std::string Values() { return Request(kVerbGet, "/option").text; }
    static std::string ValuesText(bool p2p, bool ignore) {
        return std::string("{\n\t\"p2penable\" : ") + (p2p ? "true" : "false") + ",\n\t\"ignorespeedtest\" : " +
               (ignore ? "true" : "false") + "\n}";
    }

    DownloadEngine::Ptr engine_;
};

TEST_F(OptionRootTest, PostsSetResetOrRefuseTheOptions) {
    const struct {
        const char* body;
        int32_t status;
        bool p2p;
        bool ignore;
    } kCases[] = {
        {"{}", 200, true, false},                                             // both back to their defaults
        {R"({"p2penable": {}})", 200, true, true},                            // only that one
        {R"({"p2penable": true, "ignorespeedtest": false})", 200, true, false},
        {R"({"ignorespeedtest": false})", 200, false, false},                 // an absent key keeps its value
        {R"({"p2penable": true, "ignorespeedtest": "yes"})", 400, false, true},  // nothing changes
        {R"({"p2penable": 1})", 400, false, true},
        {R"({"p2penable": {"a": 1}})", 400, false, true},
        {R"({"P2PEnable": true, "IgnoreSpeedTest": false})", 200, false, true},  // names are exact
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.body);
        Set(false, true);
        Answer answer = Request(kVerbPost, "/option", entry.body);
        EXPECT_EQ(answer.status, entry.status);
        EXPECT_EQ(answer.text, entry.status == 200 ? "{\n\t\"response_uri\" : \"/option\"\n}"
                                                   : "{\n\t\"error\" : 2311.000000\n}");
        EXPECT_EQ(Values(), ValuesText(entry.p2p, entry.ignore));
    }
    EXPECT_EQ(Request(kVerbDelete, "/option").status, 405);
}

TEST_F(OptionRootTest, AStoredEmptyObjectChangesNothing) {
    auto* option = dynamic_cast<OptionRootResource*>(Find("/option").Get());
    ASSERT_NE(option, nullptr);
    json::Object saved;
    option->SaveState(saved);
    EXPECT_EQ(saved, [] {
        json::Object expected;
        expected["optionroot"] = json::Object();
        return expected;
    }());
    EXPECT_TRUE(option->LoadState(json::Object()));
    EXPECT_EQ(Values(), ValuesText(false, true));
    json::Object stored;
    stored["p2penable"] = json::Boolean(true);
    EXPECT_TRUE(option->LoadState(stored));
    EXPECT_EQ(Values(), ValuesText(true, true));
    EXPECT_TRUE(option->LoadState(json::String("x")));
    EXPECT_EQ(Values(), ValuesText(true, true));
}

class CreateShortcutTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(ResourcePtr(new CreateShortcutRootResource(UriKey("createshortcut", true))));
        const char* home = getenv("HOME");
        savedHome_ = home != nullptr ? home : "";
        hadHome_ = home != nullptr;
        home_ = Path("home");
        std::filesystem::create_directories(home_ + "/Desktop");
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        if (hadHome_) {
            setenv("HOME", savedHome_.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        ResourceTreeTest::TearDown();
    }
    std::string Read(const std::string& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string home_;
    std::string savedHome_;
    bool hadHome_ = false;
};

TEST_F(CreateShortcutTest, ALinkToTheLauncherGoesOnTheDesktop) {
    AddGame("m3", "games/m3");
    Answer answer = Request(kVerbPost, "/createshortcut", R"({"UID": "m3", "title": "Ashvale: the game"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text, "{\n\t\"error\" : 0.000000\n}");
    // The title is cut before the colon; on the desktop the link is a launcher.
    const std::string launcher = home_ + "/Desktop/Ashvale.desktop";
    ASSERT_TRUE(std::filesystem::exists(launcher));
    EXPECT_NE(Read(launcher).find("X-Duvaz-Target=" + Path("games/m3/Game Launcher.app")), std::string::npos);
    // Made again over an existing one.
    EXPECT_EQ(Request(kVerbPost, "/createshortcut", R"({"uid": "m3", "title": "Ashvale"})").text,
              "{\n\t\"error\" : 0.000000\n}");
}

TEST_F(CreateShortcutTest, RequestsThatMakeNoLink) {
    AddGame("m3", "games/m3");
    const struct {
        const char* body;
        int32_t status;
        const char* text;
    } kCases[] = {
        {"{}", 400, "{\n\t\"error\" : 2312.000000\n}"},
        {R"({"uid": 3, "title": "x"})", 400, "{\n\t\"error\" : 2312.000000\n}"},
        {R"({"uid": "nope", "title": "x"})", 200, "{\n\t\"error\" : 2421.000000\n}"},
        {R"({"uid": "m3"})", 200, "{\n\t\"error\" : 2400.000000\n}"},
        {R"({"uid": "m3", "title": ":x"})", 200, "{\n\t\"error\" : 2400.000000\n}"},
        {R"({"uid": "m3", "title": "."})", 200, "{\n\t\"error\" : 2400.000000\n}"},
        {R"({"uid": "m3", "title": "..|x"})", 200, "{\n\t\"error\" : 2400.000000\n}"},
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.body);
        Answer answer = Request(kVerbPost, "/createshortcut", entry.body);
        EXPECT_EQ(answer.status, entry.status);
        EXPECT_EQ(answer.text, entry.text);
    }
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/Desktop"));
    EXPECT_TRUE(std::filesystem::is_empty(home_ + "/Desktop"));
}

// Titles that would lead out of the desktop: each link lands directly on it, or none is made.
TEST_F(CreateShortcutTest, NoTitleMakesALinkOutsideTheDesktop) {
    AddGame("m3", "games/m3");
    const std::string desktop = home_ + "/Desktop";
    const std::string longTitle(300, 'x');
    const struct {
        std::string title;
        const char* made;  // the launcher on the desktop, or none
    } kCases[] = {
        {R"(..\..\x)", nullptr},
        {R"(a\b)", "a.desktop"},
        {longTitle, nullptr},  // below: cut to the longest name a launcher may have
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.title);
        std::filesystem::remove_all(desktop);
        std::filesystem::create_directories(desktop);
        json::Object body;
        body["uid"] = json::String("m3");
        body["title"] = json::String(entry.title);
        std::string text;
        json::Writer::Write(body, text);
        Answer answer = Request(kVerbPost, "/createshortcut", text);
        EXPECT_EQ(answer.status, 200);
        std::vector<std::string> made;
        for (const auto& item : std::filesystem::directory_iterator(desktop)) {
            made.push_back(item.path().filename().string());
        }
        if (entry.title == longTitle) {
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0], std::string(CreateShortcutRootResource::kMaxTitleBytes, 'x') + ".desktop");
        } else if (entry.made == nullptr) {
            EXPECT_TRUE(made.empty());
            EXPECT_EQ(answer.text, "{\n\t\"error\" : 2400.000000\n}");
        } else {
            EXPECT_EQ(made, std::vector<std::string>{entry.made});
        }
        // Nothing beside the desktop, above it or in the test's folder.
        for (const std::string& folder : {home_, Path(""), Path("games")}) {
            for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
                const std::string path = item.path().string();
                if (path.rfind(desktop, 0) != 0) {
                    EXPECT_EQ(path.find(".desktop"), std::string::npos) << path;
                    EXPECT_NE(item.path().filename().string(), "x") << path;
                }
            }
        }
    }
}

TEST(CreateShortcutTitle, IsCutBeforeTheFirstForbiddenCharacter) {
    EXPECT_EQ(CreateShortcutRootResource::CutTitle("a\\b"), "a");
    EXPECT_EQ(CreateShortcutRootResource::CutTitle(std::string(300, 'x')).size(), CreateShortcutRootResource::kMaxTitleBytes);
    const std::string accented = std::string(CreateShortcutRootResource::kMaxTitleBytes - 1, 'x') + "\xC3\xA9";
    EXPECT_EQ(CreateShortcutRootResource::CutTitle(accented).size(), CreateShortcutRootResource::kMaxTitleBytes - 1)
        << "never inside a character";
    EXPECT_TRUE(CreateShortcutRootResource::IsDirectChildOf("/a/b/c", "/a/b"));
    EXPECT_FALSE(CreateShortcutRootResource::IsDirectChildOf("/a/b/c/d", "/a/b"));
    EXPECT_FALSE(CreateShortcutRootResource::IsDirectChildOf("/a/b/../x", "/a/b"));
    EXPECT_FALSE(CreateShortcutRootResource::IsDirectChildOf("/a/b", "/a/b"));
    EXPECT_EQ(CreateShortcutRootResource::CutTitle("a:b"), "a");
    EXPECT_EQ(CreateShortcutRootResource::CutTitle("a b?c*d"), "a b");
    EXPECT_EQ(CreateShortcutRootResource::CutTitle("\"q"), "");
    EXPECT_EQ(CreateShortcutRootResource::CutTitle("plain"), "plain");
}

}  // namespace
}  // namespace Duvaz
