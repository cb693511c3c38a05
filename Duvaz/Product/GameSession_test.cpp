// Game launch and sessions through the resource tree's own dispatch, with a real stub game
// (testdata/StubGame.cpp) laid out as a bundle: it records its user, working folder and argument
// vector beside its bundle and runs until it is killed.
#include "Duvaz/Product/GameSession.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Product/GameSessionResource.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "System/Platform/Process.h"
#include "System/Platform/UserFolders.h"

namespace Duvaz {
namespace {

namespace Platform = Zentrova::Platform;
using ProductTesting::Answer;

constexpr uint32_t kNobody = 65534;

// What the stub game recorded of its start.
struct Started {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t euid = 0;
    uint32_t gid = 0;
    std::string cwd;
    std::string home;
    std::vector<std::string> arguments;
};

// Undoes the escapes of an "arg" line: a backslash and "n" become a line feed, a backslash and any
// other character become that character. So line\nfeed on one line of the record is again a single
// argument with a line feed in it; a backslash at the very end stays as it is.
std::string Unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// The pid comes from the name alone: for "started-123.txt" atoi reads 123 and stops at the dot.
// The name must therefore begin with "started-", which AllStarted tests before it calls this.
// False means the file could not be opened; lines with an unknown key are passed over.
bool ReadStarted(const std::string& path, Started* out) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    const std::string name = std::filesystem::path(path).filename().string();
    out->pid = std::atoi(name.c_str() + std::strlen("started-"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        // Everything after the key and one space, so spaces inside a path or an argument survive:
        // "arg two words" gives "two words". A line that is no more than the key and its space
        // gives an empty string, which keeps an empty argument in its place.
        std::string rest = line.size() > key.size() + 1 ? line.substr(key.size() + 1) : std::string();
        if (key == "uid") {
            fields >> out->uid >> out->euid;
        } else if (key == "gid") {
            fields >> out->gid;
        } else if (key == "cwd") {
            out->cwd = rest;
        } else if (key == "home") {
            out->home = rest;
        } else if (key == "arg") {
            out->arguments.push_back(Unescaped(rest));
        }
    }
    return true;
}

// Waits for a condition that an event of another process makes true; false after 20 s.
template <class Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool IsLive(int32_t pid) { return Platform::ProcessIsLive(pid); }

// A lookup that succeeds every time and names this process as the client, under whatever user the
// test wants to play. The uid is captured by value, so the lookup may outlive this call.
SenderLookup SenderOf(uint32_t uid) {
    return [uid](RequestSender* out) {
        out->pid = static_cast<int32_t>(getpid());
        out->uid = uid;
        return true;
    };
}

// The request's sender as a super-user agent must know it: this process's own user.
SenderLookup OwnSender() { return SenderOf(static_cast<uint32_t>(geteuid())); }

// Lays out stub bundles below folder_ and finds the started games again in two ways: by the
// records they leave and by the program a process runs. The second also finds a game that left no
// record, which the clean-up needs.
class GameSessionTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        // The games may run as another user, who must reach their folders.
        ::chmod(folder_.c_str(), 0755);
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(MakeGameSessionRoot(UriKey("gamesession", true)));
        previous_ = GetBringToFrontTimings();
        // Four tries 25 ms apart end the search for a child after about 0.1 s, where the defaults
        // of 40 tries and 250 ms take about 10 s. The setting outlasts the fixture, hence the copy
        // kept for TearDown.
        SetBringToFrontTimings({4, 25});
    }
    void TearDown() override {
        KillGamesOfThisTest();
        SetBringToFrontTimings(previous_);
        ResourceTreeTest::TearDown();
    }

    // A bundle folder/<name>.app whose Info.plist names program (a copy of the stub game); the folder
    // is open to every user, so that a game run as another user can leave its record there.
    std::string MakeBundle(const std::string& folder, const std::string& name, const std::string& program) {
        const std::string bundle = Path(folder + "/" + name + ".app");
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>"
            << program << "</string></dict></plist>\n";
        const std::string executable = bundle + "/Contents/MacOS/" + program;
        std::filesystem::copy_file(STUB_GAME_PATH, executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
        // Climbs from the given folder up to, but not including, folder_, whose path is the
        // shorter one: "games/m3" opens games/m3 and then games. With 0777 a game under another
        // user can create its record beside the bundle.
        for (std::string path = Path(folder); path.size() > folder_.size(); path = std::filesystem::path(path).parent_path()) {
            ::chmod(path.c_str(), 0777);
        }
        return bundle;
    }

    // The game m3 in games/m3: "Game.app" runs "GameMain", stored launch arguments ["-windowed"].
    ProductPtr AddStubGame(const std::string& uid = "m3") {
        // The uid picks the folder, so stub games with different uids keep their bundles and
        // records apart. binaryLaunchPath is relative to the install folder: for "m3" the launch
        // path is games/m3/Game.app below the test's folder.
        ProductPtr product(new Product(uid, false));
        MakeBundle("games/" + uid, "Game", "GameMain");
        product->SetInstallDir(Path("games/" + uid));
        product->fields.binaryLaunchPath = "Game.app";
        product->fields.updateMethod = "patch on demand";
        product->fields.productCode = "m3";
        product->fields.launchArguments = {"-windowed"};
        AddGameOf(product);
        return product;
    }

    // Whether pid runs one of this test's game programs. Once a game ended, the system may give its
    // id to any other process (sooner still while a test here winds the next id back), which the
    // test must neither signal nor take for the game.
    bool RunsGameOfThisTest(int32_t pid) {
        std::error_code ignored;
        // The links in folder_ are resolved because the system may report a program by its
        // resolved path. The added "/" keeps out a neighbour whose name merely starts the same:
        // "/tmp/t1/" is no prefix of "/tmp/t10/game".
        const std::string folder = std::filesystem::weakly_canonical(folder_, ignored).string() + "/";
        std::string executable;
        return IsLive(pid) && Platform::ProcessExecutable(pid, &executable) && executable.rfind(folder, 0) == 0;
    }

    // Every game of this test ends with it, whether it recorded its start or not: one left running
    // keeps the test's output open, and ctest waits for that until its time-out.
    void KillGamesOfThisTest() {
        // One round is not enough: a launcher may start its child after the ids were listed, and a
        // killed game may take a moment to go. The loop ends with the first round that finds
        // nothing, and gives up after 100 rounds, at least 1 s.
        for (int round = 0; round < 100; ++round) {
            std::vector<int32_t> pids;
            Platform::ListProcessIds(&pids);
            bool found = false;
            for (int32_t pid : pids) {
                if (RunsGameOfThisTest(pid)) {
                    Platform::KillProcess(pid);
                    found = true;
                }
            }
            if (!found) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "games of this test still run";
    }

    // Reads the records anew on each call, in whatever order the folder walk yields them, so
    // callers look for a pid or an argument rather than a position. The walk takes an error code
    // because running games add files meanwhile: an error ends it early without an exception, and
    // a polling caller simply looks again.
    std::vector<Started> AllStarted() {
        std::vector<Started> all;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(folder_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            const std::string name = it->path().filename().string();
            Started started;
            if (name.rfind("started-", 0) == 0 && it->path().extension() == ".txt" &&
                ReadStarted(it->path().string(), &started)) {
                all.push_back(started);
            }
        }
        return all;
    }
    // Fails the test without stopping it when the record does not come in time; the result is then
    // a Started with pid 0 and no arguments. The match is copied out because the vector it lies in
    // ends with the loop.
    Started WaitForStart(int32_t pid) {
        Started started;
        EXPECT_TRUE(WaitFor([&] {
            for (const Started& one : AllStarted()) {
                if (one.pid == pid) {
                    started = one;
                    return true;
                }
            }
            return false;
        })) << "pid " << pid << " left no record";
        return started;
    }

    // POST "/gamesession" as a client of this process's user.
    Answer Launch(const std::string& body) { return Request(kVerbPost, "/gamesession", body, OwnSender()); }
    // This GET is more than a look: it is also how the product finds out that the game has ended,
    // as the test of lastPlayed shows. -1 is the session's own answer for a game that no longer
    // runs; 0 means the body held no numeric pid.
    int32_t SessionPid(const std::string& uri) {
        const Answer answer = Request(kVerbGet, uri);
        const auto* pid = answer.body.Find("pid") != answer.body.end() ? answer.body.Find("pid")->element.As<json::Number>()
                                                                       : nullptr;
        return pid != nullptr ? static_cast<int32_t>(pid->Value()) : 0;
    }

    BringToFrontTimings previous_;
};

TEST(LaunchArguments, ClientsThenStoredThenTheUid) {
    struct Case {
        const char* what;
        std::string uid;
        bool feedback;
        bool sideBySide;
        bool turnstile;
        std::vector<std::string> expected;
    };
    // The rows share the client's "-a" and "b c" and the stored "-windowed". "--turnstileall" goes
    // in front when feedback, side-by-side patching and turnstile are all set; the last row shows
    // that two of them add nothing. The exemption from "-uid" goes by exact spelling, so "Client"
    // still gets it.
    const std::vector<Case> cases = {
        {"any uid ends the line", "m3", false, false, false, {"-a", "b c", "-windowed", "-uid", "m3"}},
        {"client is exempt", "client", false, false, false, {"-a", "b c", "-windowed"}},
        {"vantora is exempt", "vantora", false, false, false, {"-a", "b c", "-windowed"}},
        {"exempt only as written", "Client", false, false, false, {"-a", "b c", "-windowed", "-uid", "Client"}},
        {"all three flags", "m3", true, true, true, {"--turnstileall", "-a", "b c", "-windowed", "-uid", "m3"}},
        {"two of three flags", "m3", true, false, true, {"-a", "b c", "-windowed", "-uid", "m3"}},
    };
    for (const Case& c : cases) {
        ProductPtr product(new Product(c.uid, false));
        product->fields.launchArguments = {"-windowed"};
        product->fields.optInFeedback = c.feedback;
        product->fields.sideBySidePatching = c.sideBySide;
        product->fields.turnstile = c.turnstile;
        EXPECT_EQ(product->BuildLaunchArguments({"-a", "b c"}), c.expected) << c.what;
    }
}

TEST_F(GameSessionTest, ThePostLaunchesTheBundleProgramWithItsArgumentVector) {
    ProductPtr product = AddStubGame();
    // The body tries the reader's rules: "UID" matches without regard to case, run64bit is a
    // number rather than a Boolean and so stays false, and the 5 among the arguments is dropped.
    const Answer answer = Launch(
        R"({"UID": "m3", "run64bit": 1, "launch_arguments": ["-x", "say \"hi\"", 5, "two words", "line\nfeed"]})");
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.text, "{\n\t\"response_uri\" : \"/gamesession/m3\"\n}");
    ASSERT_TRUE(WaitFor([&] { return !AllStarted().empty(); }));
    ASSERT_EQ(product->GetSessions().size(), 1u);
    ASSERT_EQ(product->GetSessions().begin()->first, 1);
    const int32_t pid = product->GetSessions().begin()->second->GetPid();
    const Started started = WaitForStart(pid);
    // The argument vector as it was given, quotes and line feeds included; the number was skipped.
    EXPECT_EQ(started.arguments,
              (std::vector<std::string>{"-x", "say \"hi\"", "two words", "line\nfeed", "-windowed", "-uid", "m3"}));
    EXPECT_EQ(started.uid, static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(started.cwd, Path("games/m3"));

    const Answer session = Request(kVerbGet, "/gamesession/m3/1");
    ASSERT_EQ(session.status, 200) << session.text;
    // The session's text joins the arguments with line feeds and shows no quotes, so "line\nfeed"
    // reads here like two arguments. That the game got it as one is proved by its own record
    // above.
    EXPECT_EQ(session.text, "{\n\t\"pid\" : " + std::to_string(pid) + ".000000,\n\t\"launch_path\" : \"" +
                                Path("games/m3/Game.app") +
                                "\",\n\t\"launch_arguments\" : \"-x\\nsay hi\\ntwo words\\nline\\nfeed\\n-windowed\\n-uid\\nm3\"\n}");
    EXPECT_EQ(product->GetRunningKinds(), (std::vector<int32_t>{kOperationGame, kOperationGameSession}));
    const Answer tracker = Request(kVerbGet, "/gamesession/m3");
    EXPECT_EQ(tracker.text, "{\n\t\"1\" : {\n\t\t\"link\" : \"/gamesession/m3/1\"\n\t}\n}");

    // Without "supports_multibox" a second game is refused while the first runs.
    const Answer second = Launch(R"({"uid": "m3"})");
    EXPECT_EQ(second.text, "{\n\t\"conflict_uri\" : \"/gamesession/m3\",\n\t\"error\" : 2410.000000\n}");

    const Answer ended = Request(kVerbDelete, "/gamesession/m3/1");
    EXPECT_EQ(ended.status, 200);
    EXPECT_TRUE(WaitFor([&] { return !RunsGameOfThisTest(pid); }));
    EXPECT_FALSE(Find("/gamesession/m3/1"));
    EXPECT_TRUE(product->GetSessions().empty());
    // The admission goes back when the session object itself goes, which can be later than its
    // removal from the list checked above, so this is polled.
    EXPECT_TRUE(WaitFor([&] { return product->GetRunningKinds() == std::vector<int32_t>{kOperationGame}; }));
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("Launched " + Path("games/m3/Game.app") + " as PID: " +
                                                  std::to_string(pid) + " w/ -x\nsay hi\ntwo words"),
              std::string::npos);
}

TEST_F(GameSessionTest, ErrorsOfThePost) {
    ProductPtr product = AddStubGame();
    // "w3" names a 64-bit bundle that is not there, so the row with run64bit gets past the uid and
    // the admission and fails at the launch.
    ProductPtr broken(new Product("w3", false));
    broken->SetInstallDir(MakeInstall("games/w3"));
    broken->fields.binaryLaunchPath = "Game.app";
    broken->fields.binaryLaunchPath64 = "Missing64.app";
    AddGameOf(broken);
    // Held by this variable to the end of the test: while it lives, the row for "m3" is refused
    // with the update's URI.
    OperationPtr update = Product::BeginOperation(product, kOperationUpdate);
    struct Case {
        std::string body;
        int32_t status;
        std::string answer;
    };
    // A uid that is missing, empty or a number reaches OnPost as an empty string and is the one
    // case with status 400. An unknown product, a busy one and a failed launch keep 200 and tell
    // the error in the body.
    const std::vector<Case> cases = {
        {"{}", 400, "{\n\t\"error\" : 2312.000000\n}"},
        {R"({"uid": ""})", 400, "{\n\t\"error\" : 2312.000000\n}"},
        {R"({"uid": 3})", 400, "{\n\t\"error\" : 2312.000000\n}"},
        {R"({"uid": "sc2"})", 200, "{\n\t\"error\" : 2421.000000\n}"},
        {R"({"uid": "m3"})", 200, "{\n\t\"conflict_uri\" : \"/update/m3\",\n\t\"error\" : 2410.000000\n}"},
        {R"({"uid": "w3", "run64bit": true})", 200,
         "{\n\t\"launch_path\" : \"" + Path("games/w3/Missing64.app") + "\",\n\t\"error\" : 2115.000000\n}"},
    };
    for (const Case& c : cases) {
        const Answer answer = Launch(c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.text, c.answer) << c.body;
    }
    EXPECT_TRUE(AllStarted().empty());
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog)
                  .find("GameSessionRootResource - Failed to execute (" + Path("games/w3/Missing64.app") + ")."),
              std::string::npos);
    // A launch that failed must give its admission back; a kind left behind here could refuse the
    // next POST for "w3".
    EXPECT_EQ(broken->GetRunningKinds(), std::vector<int32_t>{kOperationGame});
}

TEST_F(GameSessionTest, AnOverrideLaunchesTheOtherGameUnderItsUid) {
    ProductPtr target = AddStubGame("s2");
    ProductPtr front(new Product("s2_front", false));
    front->SetInstallDir(MakeInstall("games/front"));
    front->fields.binaryLaunchPath = "Game.app";
    front->fields.uidOverride = "s2";
    AddGameOf(front);
    // With an override that leads nowhere OnPost stays with the product it found, so the answer is
    // the failed launch of Missing.app, 2115, and not the unknown product, 2421.
    ProductPtr dangling(new Product("lone", false));
    dangling->SetInstallDir(MakeInstall("games/lone"));
    dangling->fields.binaryLaunchPath = "Missing.app";
    dangling->fields.uidOverride = "nobody-has-this";
    AddGameOf(dangling);

    const Answer answer = Launch(R"({"uid": "s2_front"})");
    EXPECT_EQ(answer.text, "{\n\t\"response_uri\" : \"/gamesession/s2\"\n}");
    ASSERT_EQ(target->GetSessions().size(), 1u);
    EXPECT_TRUE(front->GetSessions().empty());
    EXPECT_EQ(WaitForStart(target->GetSessions().begin()->second->GetPid()).arguments.back(), "s2");
    // An override that names no game is passed over: the game's own binary is tried.
    EXPECT_EQ(Launch(R"({"uid": "lone"})").body.Find("error")->element, json::UnknownElement(json::Number(2115)));
}

TEST_F(GameSessionTest, ASuperUserAgentLaunchesAsTheClientsUserOrNotAtAll) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the super-user changes the user of a program";
    }
    Platform::UserAccount nobody;
    ASSERT_TRUE(Platform::FindUserAccount(kNobody, &nobody));
    ProductPtr product = AddStubGame();
    const Answer answer = Request(kVerbPost, "/gamesession", R"({"uid": "m3"})", SenderOf(kNobody));
    ASSERT_EQ(answer.status, 200) << answer.text;
    ASSERT_EQ(product->GetSessions().size(), 1u);
    const Started started = WaitForStart(product->GetSessions().begin()->second->GetPid());
    // Real and effective user are compared separately: a program with root left in either of them
    // could take the rights back.
    EXPECT_EQ(started.uid, kNobody);
    EXPECT_EQ(started.euid, kNobody);
    EXPECT_EQ(started.gid, nobody.gid);
    EXPECT_EQ(started.home, nobody.home);
    // The first game is ended, and its admission waited for below, because a product still busy
    // would answer the next POSTs with 2410 before the client's user mattered.
    EXPECT_EQ(Request(kVerbDelete, "/gamesession/m3").status, 200);
    EXPECT_TRUE(WaitFor([&] { return product->GetRunningKinds() == std::vector<int32_t>{kOperationGame}; }));

    // A client whose user cannot be told gets no game at all: never one run as root.
    const size_t before = AllStarted().size();
    // Two ways of not knowing the client are tried, an empty function and a lookup that fails;
    // ClientUserId turns both into -1.
    const SenderLookup unknown = [](RequestSender*) { return false; };
    for (const SenderLookup& sender : {SenderLookup(), unknown}) {
        const Answer refused = Request(kVerbPost, "/gamesession", R"({"uid": "m3"})", sender);
        EXPECT_EQ(refused.text,
                  "{\n\t\"launch_path\" : \"" + Path("games/m3/Game.app") + "\",\n\t\"error\" : 2115.000000\n}");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(AllStarted().size(), before);
    const std::string errors = Testing::ReadRunLog(kAgentErrorsLog);
    EXPECT_NE(errors.find("GameSession: Failed to launch process de-elevated (as user -1); it is not launched with "
                          "the agent's own rights."),
              std::string::npos);
    EXPECT_EQ(errors.find("Trying again as current token"), std::string::npos);
    EXPECT_EQ(product->GetRunningKinds(), std::vector<int32_t>{kOperationGame});
}

TEST_F(GameSessionTest, SessionIdsTakeTheLargestFreeIdAndTheTrackerEndsThemAll) {
    ProductPtr product = AddStubGame();
    product->fields.supportsMultibox = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Launch(R"({"uid": "m3"})").status, 200);
    }
    auto ids = [&] {
        std::vector<int32_t> out;
        for (const auto& entry : product->GetSessions()) {
            out.push_back(entry.first);
        }
        return out;
    };
    ASSERT_EQ(ids(), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(Request(kVerbDelete, "/gamesession/m3/1").status, 200);
    ASSERT_EQ(Launch(R"({"uid": "m3"})").status, 200);
    EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2, 3}));  // sessions 2 and 3: the next is 1
    ASSERT_EQ(Request(kVerbDelete, "/gamesession/m3/3").status, 200);
    ASSERT_EQ(Launch(R"({"uid": "m3"})").status, 200);
    EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2, 3}));  // sessions 1 and 2: the next is 3

    // Taken before the DELETE, since afterwards the product has no session left to ask for a pid.
    std::vector<int32_t> pids;
    for (const auto& entry : product->GetSessions()) {
        pids.push_back(entry.second->GetPid());
    }
    EXPECT_EQ(Request(kVerbDelete, "/gamesession/m3").status, 200);
    for (int32_t pid : pids) {
        EXPECT_TRUE(WaitFor([&] { return !RunsGameOfThisTest(pid); })) << pid;
    }
    EXPECT_TRUE(product->GetSessions().empty());
    EXPECT_FALSE(Find("/gamesession/m3"));
}

TEST_F(GameSessionTest, ARemovedTrackerForgetsItsGamesWhichKeepRunning) {
    ProductPtr product = AddStubGame();
    ASSERT_EQ(Launch(R"({"uid": "m3"})").status, 200);
    const int32_t pid = product->GetSessions().begin()->second->GetPid();
    WaitForStart(pid);
    // Called directly rather than by a request, since a DELETE on the tracker would kill the game.
    // Removing the tracker releases its session resources, and the last release ends the session
    // with no kill.
    static_cast<GameSessionRootResource*>(Find("/gamesession").Get())->RemoveTracker(product);
    EXPECT_TRUE(WaitFor([&] { return product->GetSessions().empty(); }));
    EXPECT_FALSE(Find("/gamesession/m3/1"));
    EXPECT_TRUE(IsLive(pid));
}

TEST_F(GameSessionTest, LastPlayedIsSetOnceWhenTheGameIsFoundEnded) {
    ProductPtr product = AddStubGame();
    ASSERT_EQ(Launch(R"({"uid": "m3", "launch_arguments": ["--stub-exit"]})").status, 200);
    const int32_t pid = product->GetSessions().begin()->second->GetPid();
    WaitForStart(pid);
    ASSERT_TRUE(WaitFor([&] { return !RunsGameOfThisTest(pid); }));
    // The game has ended but nothing has looked at it yet, so the time is not set; the GET in the
    // next line is the look that sets it.
    EXPECT_EQ(product->fields.lastPlayed, 0);
    EXPECT_EQ(SessionPid("/gamesession/m3/1"), -1);
    const int64_t first = product->fields.lastPlayed;
    EXPECT_GT(first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(SessionPid("/gamesession/m3/1"), -1);
    // Drops the ended session from the product while its resource stays in the tree, which makes
    // the case below possible.
    product->PruneEndedSessions();
    EXPECT_EQ(product->fields.lastPlayed, first);
    // An id the product no longer has: -1 and the 32-bit launch path.
    const Answer gone = Request(kVerbGet, "/gamesession/m3/1");
    EXPECT_EQ(gone.text, "{\n\t\"pid\" : -1.000000,\n\t\"launch_path\" : \"" + Path("games/m3/Game.app") + "\"\n}");
}

TEST_F(GameSessionTest, ALauncherGameIsFollowedToItsChild) {
    ProductPtr product = AddStubGame();
    product->fields.turnstile = true;
    product->fields.binaryLaunchPath = "Launcher.app";
    MakeBundle("games/m3", "Launcher", "LauncherMain");
    const std::string child = Path("games/m3/Game.app/Contents/MacOS/GameMain");
    // The raw strings on both sides close around the child's path, so the body carries two
    // arguments: the stub's launcher switch and the program it is to start.
    ASSERT_EQ(Launch(R"({"uid": "m3", "launch_arguments": ["--stub-launcher", ")" + child + R"("]})").status, 200);
    const GameSessionPtr session = product->GetSessions().begin()->second;
    int32_t found = 0;
    ASSERT_TRUE(WaitFor([&] {
        for (const Started& started : AllStarted()) {
            if (started.arguments == std::vector<std::string>{"--stub-child"}) {
                found = started.pid;
                return true;
            }
        }
        return false;
    }));
    // The child's record can be there before the thread has noticed the child, so the switch of
    // GetPid away from the launcher's id is waited for as well.
    ASSERT_TRUE(WaitFor([&] { return session->GetPid() == found; }));
    EXPECT_EQ(SessionPid("/gamesession/m3/1"), found);
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("CheckChildPid: found child pid: " + std::to_string(found) + " using path " +
                                                  Path("games/m3/Game.app")),
              std::string::npos);
    EXPECT_EQ(Request(kVerbDelete, "/gamesession/m3/1").status, 200);
    EXPECT_TRUE(WaitFor([&] { return !RunsGameOfThisTest(found); }));
}

TEST_F(GameSessionTest, ALaunchersChildIsNotTakenBeforeItRunsAProgramOfItsOwn) {
    // A loaded machine may hold a launcher's child between its fork and its exec for long: it then
    // still runs the launcher's program, and following it would follow the launcher.
    ProductPtr product = AddStubGame();
    product->fields.turnstile = true;
    product->fields.binaryLaunchPath = "Launcher.app";
    MakeBundle("games/m3", "Launcher", "LauncherMain");
    const std::string child = Path("games/m3/Game.app/Contents/MacOS/GameMain");
    ASSERT_EQ(Launch(R"({"uid": "m3", "launch_arguments": ["--stub-launcher-held", ")" + child + R"("]})").status, 200);
    const GameSessionPtr session = product->GetSessions().begin()->second;
    int32_t launcher = 0;
    ASSERT_TRUE(WaitFor([&] {
        for (const Started& started : AllStarted()) {
            if (!started.arguments.empty() && started.arguments[0] == "--stub-launcher-held") {
                launcher = started.pid;
                return true;
            }
        }
        return false;
    }));
    // The held child has not started a program of its own, so it is looked for among all processes
    // by its parent's id instead of by a record.
    int32_t held = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<int32_t> pids;
        Platform::ListProcessIds(&pids);
        for (int32_t pid : pids) {
            int32_t parent = 0;
            if (Platform::ParentProcessId(pid, &parent) && parent == launcher) {
                held = pid;
                return true;
            }
        }
        return false;
    }));
    // The search for the child ends without one, and the session stays the launcher's.
    const std::string givenUp = "Could not find the child process id for " + std::to_string(launcher);
    // The log line marks the end of the search. A check of GetPid before it would pass too early,
    // while the thread could still take the child.
    ASSERT_TRUE(WaitFor([&] { return Testing::ReadRunLog(kAgentErrorsLog).find(givenUp) != std::string::npos; }))
        << "the session took pid " << session->GetPid() << " (the held child is " << held << ")";
    EXPECT_EQ(session->GetPid(), launcher);
    Platform::KillProcess(held);
}

TEST_F(GameSessionTest, ALaunchersChildOutsideTheGameIsNeverKilled) {
    ProductPtr product = AddStubGame();
    product->fields.turnstile = true;
    product->fields.binaryLaunchPath = "Launcher.app";
    MakeBundle("games/m3", "Launcher", "LauncherMain");
    // Below the test's folder but outside games/m3, so the clean-up still finds this program while
    // the session must not count it as its game.
    MakeBundle("elsewhere", "Other", "OtherMain");
    const std::string child = Path("elsewhere/Other.app/Contents/MacOS/OtherMain");
    ASSERT_EQ(Launch(R"({"uid": "m3", "launch_arguments": ["--stub-launcher", ")" + child + R"("]})").status, 200);
    const GameSessionPtr session = product->GetSessions().begin()->second;
    int32_t found = 0;
    ASSERT_TRUE(WaitFor([&] {
        for (const Started& started : AllStarted()) {
            if (started.arguments == std::vector<std::string>{"--stub-child"}) {
                found = started.pid;
                return true;
            }
        }
        return false;
    }));
    // The child is followed although its program lies elsewhere; the place is judged when a kill
    // is asked for, and Terminate then sends nothing.
    ASSERT_TRUE(WaitFor([&] { return session->GetPid() == found; }));
    EXPECT_FALSE(session->Terminate()) << "a program outside the game's folder is not the game";
    EXPECT_TRUE(IsLive(found));
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("no longer runs the game"), std::string::npos);
    Platform::KillProcess(found);
}

TEST_F(GameSessionTest, ALauncherWhoseChildNeverComesIsGivenUp) {
    ProductPtr product = AddStubGame();
    product->fields.turnstile = true;
    ASSERT_EQ(Launch(R"({"uid": "m3"})").status, 200);
    const GameSessionPtr session = product->GetSessions().begin()->second;
    const int32_t pid = session->GetPid();
    // Running while the child is looked for; afterwards the launch path's bundle still runs.
    EXPECT_TRUE(session->IsRunning());
    ASSERT_TRUE(WaitFor([] {
        return Testing::ReadRunLog(kAgentErrorsLog).find("GameSession: Could not find the child process id for") !=
               std::string::npos;
    }));
    EXPECT_TRUE(session->IsRunning());
    Platform::KillProcess(pid);
    // With the search over and the program gone nothing counts as running any more; the end of a
    // process takes a moment, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return !session->IsRunning(); }));
}

// A process of the given program whose id is pid: the kernel hands out pid next when ns_last_pid
// names the one before it. False when another process takes it first every time.
bool SpawnWithPid(int32_t pid, const std::vector<std::string>& arguments, int32_t* out) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // For id 500 this writes 499. The stream is a temporary, closed at the end of the
        // statement, so the number is in place before the spawn. A fork elsewhere in the system
        // can still take the id in between, which is why each attempt writes it afresh.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1);
        Platform::SpawnRequest request;
        request.executable = arguments.front();
        request.arguments = arguments;
        int32_t got = 0;
        if (!Platform::SpawnProcess(request, &got, nullptr)) {
            return false;
        }
        if (got == pid) {
            *out = got;
            return true;
        }
        // A process with another id is ended and waited for at once, so that failed attempts leave
        // neither running copies nor finished children behind.
        Platform::KillProcess(got);
        Platform::WaitChild(got, -1, nullptr);
    }
    return false;
}

TEST_F(GameSessionTest, AGameWhosePidWasReusedIsNeverKilled) {
    if (geteuid() != 0 || access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
        GTEST_SKIP() << "choosing the next process id needs the super-user";
    }
    ProductPtr product = AddStubGame();
    ASSERT_EQ(Launch(R"({"uid": "m3"})").status, 200);
    const int32_t pid = product->GetSessions().begin()->second->GetPid();
    WaitForStart(pid);
    Platform::KillProcess(pid);
    // An ended process keeps its id until its parent has collected it, so the test waits until the
    // id is wholly gone before asking for it again.
    ASSERT_TRUE(WaitFor([&] { return !Platform::ProcessExists(pid); }));
    // Another copy of the same program under the same id: only its start time tells it apart, so it
    // starts some clock ticks later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t reused = 0;
    const std::string program = Path("games/m3/Game.app/Contents/MacOS/GameMain");
    // The program is the very one the session launched, so the check of its place inside the
    // bundle passes and the start time has to decide.
    if (!SpawnWithPid(pid, {program, "--reused"}, &reused)) {
        GTEST_SKIP() << "another process took the id first";
    }
    WaitForStart(reused);
    EXPECT_EQ(Request(kVerbDelete, "/gamesession/m3/1").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(IsLive(reused));
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("GameSession: pid " + std::to_string(pid) + " no longer runs the game"),
              std::string::npos);
    Platform::KillProcess(reused);
    Platform::WaitChild(reused, -1, nullptr);
}

TEST_F(GameSessionTest, RestoredSessionsCountOnlyTheirOwnProcess) {
    ProductPtr product = AddStubGame();
    const std::string program = Path("games/m3/Game.app/Contents/MacOS/GameMain");
    int32_t game = 0;
    int32_t other = 0;
    Platform::SpawnRequest request;
    request.executable = program;
    request.arguments = {program, "--restored"};
    ASSERT_TRUE(Platform::SpawnProcess(request, &game, nullptr));
    request.executable = "/bin/sleep";
    request.arguments = {"sleep", "30"};
    ASSERT_TRUE(Platform::SpawnProcess(request, &other, nullptr));
    // The record proves that the program is running; read earlier, the new process might still
    // show the test's own program and be dropped from the stored sessions.
    WaitForStart(game);

    // The product's own stored form is the base and just its sessions are replaced, so the other
    // fields come back as they were.
    json::Object stored;
    product->WriteStoredJson(stored);
    json::Object sessions;
    for (const auto& [id, pid] : {std::pair<const char*, int32_t>{"1", game}, {"2", other}}) {
        json::Object record;
        record["pid"] = json::Number(pid);
        record["params"] = json::String("-windowed\n-uid\nm3");
        record["run64bit"] = json::Boolean(false);
        sessions[id] = record;
    }
    stored["sessions"] = sessions;
    product->LoadStoredJson(stored);
    // The process of session 2 runs no program of the game: it was dropped when the form was read.
    ASSERT_EQ(product->GetSessions().size(), 1u);
    EXPECT_EQ(product->GetSessions().begin()->first, 1);
    EXPECT_EQ(product->GetRunningKinds(), (std::vector<int32_t>{kOperationGame, kOperationGameSession}));
    // Reading the stored form fills the product alone; its sessions become resources with this
    // call.
    product->PublishSessions(Find("/gamesession"));
    EXPECT_TRUE(Find("/gamesession/m3/1"));
    EXPECT_FALSE(Find("/gamesession/m3/2"));
    EXPECT_EQ(SessionPid("/gamesession/m3/1"), game);

    EXPECT_EQ(Request(kVerbDelete, "/gamesession/m3/1").status, 200);
    // This test is the parent of the restored game, so it has to collect the ended process itself;
    // a result of 0 is taken as not ended yet.
    EXPECT_TRUE(WaitFor([&] { return Platform::WaitChild(game, 0, nullptr) != 0; }));
    EXPECT_TRUE(IsLive(other));
    EXPECT_EQ(product->GetRunningKinds(), std::vector<int32_t>{kOperationGame});
    Platform::KillProcess(other);
    Platform::WaitChild(other, -1, nullptr);
}

}  // namespace
}  // namespace Duvaz
