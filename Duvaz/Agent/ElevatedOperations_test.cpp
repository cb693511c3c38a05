#include "Duvaz/Agent/ElevatedOperations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/AgentTestChild.h"
#include "Duvaz/Agent/SpawnedTestSupport.h"
#include "Duvaz/Elevated/AdminCommands.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Process/Process.h"
#include "System/URL/TestServer.h"

namespace Duvaz {
namespace {

namespace fs = std::filesystem;
using namespace Admin;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

// A command whose run here answers as told.
class ScriptedCommand : public Command<ScriptedCommand> {
public:
    static constexpr const char* kName = "scripted";
    explicit ScriptedCommand(bool result = false) : result_(result) {}
    bool Execute() override { return result_; }
    void Serialize(json::Object& out) override { out.Insert(json::Object::Member(kName, json::Object())); }
    void Deserialize(const json::Object& /*members*/) override {}

private:
    bool result_;
};

bool g_root = false;
bool FakeRoot() { return g_root; }
bool Superuser() { return true; }

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Elevation helpers written as scripts into a folder that only root (or this user) may change,
// beside the test program; run directly, as the elevation tool runs the program for root.
class HelperFolder {
public:
    HelperFolder() {
        std::string program;
        Zentrova::Platform::OwnExecutablePath(&program);
        std::string reason;
        if (!Zentrova::Platform::IsTrustedProgram(program, ::getuid(), &reason)) {
            return;
        }
        std::string pattern = fs::path(program).parent_path().string() + "/helpers-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            ::chmod(path_.c_str(), 0755);
        }
    }
    ~HelperFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    bool Valid() const { return !path_.empty(); }
    // A helper whose body runs after it has noted its run (a line in "<name>.ran") and its arguments.
    std::string Write(const std::string& name, const std::string& body) const {
        const std::string script = path_ + "/" + name;
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"$0.ran\"\n" << body << "\n";
        ::chmod(script.c_str(), 0755);
        return script;
    }
    static int Runs(const std::string& script) {
        std::ifstream in(script + ".ran");
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The client connected to this test program as the agent: "/spawned" of its own, helpers as
// scripts, a stand-in for the elevated agent's "/admin" on a loopback port.
class ElevatedClientTest : public SpawnedTreeTest {
protected:
    void SetUp() override {
        SpawnedTreeTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "a child's admin flag is believed only of a process of the superuser";
        }
        if (!helpers_.Valid()) {
            GTEST_SKIP() << "no folder beside the test program that only root may change";
        }
        InstallElevatedAgentFinder();
        AdminClientSettings client;
        client.registrationIntervalMs = 10;
        client.runningAsRoot = FakeRoot;
        SetAdminClientSettings(client);
        Zentrova::Process::SetSuperuserQuery(Superuser);
    }
    void TearDown() override {
        SetElevationHelperSettings(ElevationHelperSettings());
        SetAdminClientSettings(AdminClientSettings());
        SetAdminAgentConnector(AdminAgentConnector());
        SetElevatedAgentFunction(nullptr);
        Zentrova::Process::SetSuperuserQuery(nullptr);
        g_root = false;
        SpawnedTreeTest::TearDown();
    }
    void UseHelper(const std::string& program, uint32_t limitMs = 20000) {
        ElevationHelperSettings settings;
        settings.program = program;
        settings.limitMs = limitMs;
        SetElevationHelperSettings(settings);
    }
    void RegisterAdmin(uint16_t port) {
        EXPECT_EQ(Register(getpid(), port, true, GetAgentVersion()).rfind("/spawned/", 0), 0u);
    }
    void Unregister() {
        for (const auto& [key, child] : spawned_->GetChildren()) {
            spawned_->RemoveChild(key);
        }
    }

    HelperFolder helpers_;
};

TEST_F(ElevatedClientTest, ResultCodesOfEveryModeEndToEnd) {
    enum Answer { kSucceeds, kFails, kHangsUp };
    std::atomic<int> answer{kSucceeds};
    TestServer admin([&](const Zentrova::URL::Test::RecordedRequest& request) {
        EXPECT_EQ(request.target, "/admin");
        EXPECT_EQ(request.Header("Authorization"), "0123456789ABCDEF0123456789ABCDEF");
        if (answer == kHangsUp) {
            Reply gone;
            gone.mode = Reply::Mode::kRaw;  // the agent ends before it answers
            return gone;
        }
        return Reply::Ok(answer == kSucceeds ? "{}" : "{\"error\": 2115}");
    });
    const std::string declines = helpers_.Write("declines", "exit 5");
    const std::string starts = helpers_.Write("starts", "exit 0");
    enum Agent { kNone, kRegistered, kStartedByHelper };
    const struct {
        const char* what;
        bool root;
        Agent agent;
        Answer answer;
        std::string helper;
        int32_t codes[5];
    } cases[] = {
        {"done in-process as root", true, kRegistered, kSucceeds, starts, {4, 4, 4, 4, 4}},
        {"done by the elevated agent", false, kRegistered, kSucceeds, starts, {4, 3, 3, 3, 3}},
        {"done by the agent the helper started", false, kStartedByHelper, kSucceeds, starts, {4, 3, 0, 3, 0}},
        {"failed by the elevated agent", false, kRegistered, kFails, starts, {4, 4, 4, 4, 4}},
        {"elevation declined", false, kNone, kSucceeds, declines, {4, 1, 0, 1, 0}},
        {"helper missing", false, kNone, kSucceeds, helpers_.Path() + "/missing", {4, 0, 0, 0, 0}},
        {"elevated agent gone mid-command", false, kRegistered, kHangsUp, starts, {4, 4, 4, 4, 4}},
    };
    for (const auto& c : cases) {
        for (int32_t mode = 0; mode <= 4; ++mode) {
            Unregister();
            g_root = c.root;
            answer = c.answer;
            UseHelper(c.helper);
            if (c.agent == kRegistered) {
                RegisterAdmin(admin.Port());
            }
            const size_t requests = admin.Count();
            const int runs = HelperFolder::Runs(c.helper);
            // The started agent registers once the helper has run, as a real one does.
            std::atomic<bool> done{false};
            std::thread registrar([&] {
                while (c.agent == kStartedByHelper && !done && HelperFolder::Runs(c.helper) == runs) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (c.agent == kStartedByHelper && !done) {
                    RegisterAdmin(admin.Port());
                }
            });
            RemoteCommandPtr command(new ScriptedCommand(false));
            EXPECT_EQ(ExecuteCommand(command.Get(), mode), c.codes[mode]) << c.what << ", mode " << mode;
            done = true;
            registrar.join();
            if (c.root || mode == 0) {
                EXPECT_EQ(admin.Count(), requests) << c.what << ", mode " << mode << ": nothing left the process";
                EXPECT_EQ(HelperFolder::Runs(c.helper), runs) << c.what << ", mode " << mode;
            }
            if (mode == 2 || mode == 4) {
                EXPECT_EQ(HelperFolder::Runs(c.helper), runs) << c.what << ", mode " << mode << " never starts one";
            }
        }
    }
    // As root a command that succeeds here is done here, whatever the mode.
    g_root = true;
    for (int32_t mode = 0; mode <= 4; ++mode) {
        RemoteCommandPtr command(new ScriptedCommand(true));
        EXPECT_EQ(ExecuteCommand(command.Get(), mode), kResultSucceeded) << mode;
    }
}

TEST_F(ElevatedClientTest, TheHelpersExitCodesAndArguments) {
    const struct {
        int exitCode;
        int32_t result;
        const char* logged;
    } cases[] = {
        {0, kResultSucceeded, nullptr},
        {1, kResultNotDelivered, "TurnstileError: Could not find acceptable Duvaz to launch."},
        {2, kResultNotDelivered, "TurnstileError: A malformed argument was passed to Duvaz through Turnstile"},
        {3, kResultNotDelivered, "TurnstileError: Failed to launch Duvaz through Turnstile at"},
        {4, kResultNotDelivered, "TurnstileError: An error occurred while launching AgentAsAdmin through Turnstile."},
        {5, kResultDeclined, "TurnstileError: User was declined or cancelled elevation prompt."},
        {6, kResultNotDelivered, "TurnstileError: An error occurred while launching AgentAsAdmin through Turnstile."},
        {127, kResultNotDelivered, "TurnstileError: An error occurred while launching AgentAsAdmin through Turnstile."},
    };
    for (const auto& c : cases) {
        const std::string helper = helpers_.Write("exits" + std::to_string(c.exitCode), "exit " + std::to_string(c.exitCode));
        UseHelper(helper);
        EXPECT_EQ(LaunchAgentTurnstile(4242), c.result) << c.exitCode;
        if (c.logged != nullptr) {
            EXPECT_NE(AsyncTesting::ReadLogs("AgentErrors").find(c.logged), std::string::npos) << c.exitCode;
        }
    }
    // The arguments in their order: the port, then the session of this agent.
    const std::string helper = helpers_.Write("arguments", "exit 0");
    UseHelper(helper);
    GetAgentOptions().session = "SESSION";
    EXPECT_EQ(LaunchAgentTurnstile(4242), kResultSucceeded);
    GetAgentOptions().session.clear();
    EXPECT_EQ(ReadWhole(helper + ".ran"), "--turnstileadmin --adminport=4242 --session=SESSION\n");

    UseHelper(helpers_.Path() + "/missing");
    EXPECT_EQ(LaunchAgentTurnstile(4242), kResultNotDelivered);
    EXPECT_NE(AsyncTesting::ReadLogs("AgentErrors").find("AgentError: Could not find Duvaz Turnstile at"),
              std::string::npos);
}

TEST_F(ElevatedClientTest, AHelperOthersMayChangeIsNeverRun) {
    const fs::path open = fs::path(helpers_.Path()) / "open";
    fs::create_directory(open);
    std::ofstream(open / "helper") << "#!/bin/sh\ntouch \"$0.ran\"\n";
    ::chmod((open / "helper").c_str(), 0755);
    for (const mode_t folderMode : {0777, 01777, 0775}) {
        ::chmod(open.c_str(), folderMode);
        UseHelper((open / "helper").string());
        EXPECT_EQ(LaunchAgentTurnstile(4242), kResultNotDelivered) << std::oct << folderMode;
    }
    ::chmod(open.c_str(), 0755);
    ::chmod((open / "helper").c_str(), 0757);
    EXPECT_EQ(LaunchAgentTurnstile(4242), kResultNotDelivered) << "a program others may write to";
    EXPECT_FALSE(fs::exists(open / "helper.ran"));
    EXPECT_NE(AsyncTesting::ReadLogs("AgentErrors").find("is not run: "), std::string::npos);
    ::chmod((open / "helper").c_str(), 0755);
    EXPECT_EQ(LaunchAgentTurnstile(4242), kResultSucceeded);
    EXPECT_TRUE(fs::exists(open / "helper.ran"));
}

TEST_F(ElevatedClientTest, AHelperThatNeverEndsIsEndedAtItsLimit) {
    const std::string helper = helpers_.Write("prompts", "echo $$ > \"$0.pid\"\nexec sleep 60");
    UseHelper(helper, 300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LaunchAgentTurnstile(4242), kResultNotDelivered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const int32_t pid = std::atoi(ReadWhole(helper + ".pid").c_str());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && Zentrova::Platform::ProcessIsLive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Zentrova::Platform::ProcessIsLive(pid)) << "ended by its pid";
    EXPECT_NE(AsyncTesting::ReadLogs("AgentErrors").find("did not end within 300 ms and was ended"), std::string::npos);
}

TEST_F(ElevatedClientTest, TwoCallersWhileTheHelperPrompts) {
    TestServer admin([](const Zentrova::URL::Test::RecordedRequest&) { return Reply::Ok("{}"); });
    const struct {
        const char* what;
        std::string body;
        uint32_t limitMs;
        int32_t result;
    } cases[] = {
        {"the prompt is declined", "sleep 0.3\nexit 5", 20000, kResultDeclined},
        {"the prompt is never answered", "exec sleep 60", 500, kResultNotDelivered},
    };
    for (const auto& c : cases) {
        const std::string helper = helpers_.Write(std::string("two-") + std::to_string(c.limitMs), c.body);
        UseHelper(helper, c.limitMs);
        std::atomic<int32_t> first{-2};
        std::atomic<int32_t> second{-2};
        const auto start = std::chrono::steady_clock::now();
        std::thread one([&] {
            RemoteCommandPtr command(new ScriptedCommand(false));
            first = ExecuteCommand(command.Get(), kModeElevated);
        });
        while (HelperFolder::Runs(helper) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::thread two([&] {
            RemoteCommandPtr command(new ScriptedCommand(false));
            second = ExecuteCommand(command.Get(), kModeHereFirst);
        });
        one.join();
        two.join();
        EXPECT_EQ(first.load(), c.result) << c.what;
        EXPECT_EQ(second.load(), c.result) << c.what;
        EXPECT_EQ(HelperFolder::Runs(helper), 1) << c.what << ": one prompt for both";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
    }
    EXPECT_EQ(admin.Count(), 0u);
}

TEST_F(ElevatedClientTest, FindsOnlyALiveAgentOfThisVersion) {
    AdminAgent agent;
    EXPECT_FALSE(FindAdminProcess(&agent));
    ASSERT_EQ(Register(getpid(), 7001, true, "0.0.0.1"), "/spawned/1");
    EXPECT_FALSE(FindAdminProcess(&agent)) << "another version";
    ASSERT_EQ(Register(getpid(), 7002, false, GetAgentVersion()), "/spawned/2");
    EXPECT_FALSE(FindAdminProcess(&agent)) << "not elevated";
    {
        AgentTesting::TestChild dying(std::vector<std::string>{"wait"});
        ASSERT_EQ(Register(dying.Pid(), 7003, true, GetAgentVersion()), "/spawned/3");
        EXPECT_TRUE(FindAdminProcess(&agent));
        EXPECT_EQ(agent.port, 7003);
    }
    EXPECT_FALSE(FindAdminProcess(&agent)) << "an agent that has ended is pruned, never used";
    EXPECT_FALSE(spawned_->FindChild(UriKey("3", false)));

    ASSERT_EQ(Register(getpid(), 7004, true, GetAgentVersion()), "/spawned/3");
    ASSERT_TRUE(FindAdminProcess(&agent));
    EXPECT_EQ(agent.uri, "/spawned/3");
    EXPECT_EQ(agent.serverUrl, "http://127.0.0.1:7004");
    EXPECT_EQ(agent.authorization, "0123456789ABCDEF0123456789ABCDEF");

    // POST "/spawned" {"elevate": true} finds it without running the helper.
    const std::string helper = helpers_.Write("unused", "exit 0");
    UseHelper(helper);
    json::Object answer;
    EXPECT_EQ(Send(kVerbPost, "/spawned", TokenOf(getpid()), "{\"elevate\": true}", &answer), 200);
    EXPECT_EQ(answer.Find("error"), answer.end());
    EXPECT_EQ(HelperFolder::Runs(helper), 0);
}

TEST(ElevationHelper, TakesOnlyTheArgumentsItPassesOn) {
    EXPECT_TRUE(IsElevationHelperRun({"Duvaz", "--adminport=1", "--TurnstileAdmin"}));
    EXPECT_FALSE(IsElevationHelperRun({"--turnstileadmin", "--adminport=1"})) << "the program itself";
    EXPECT_FALSE(IsElevationHelperRun({"Duvaz", "--turnstileadmin=1"}));
    const std::vector<std::vector<std::string>> refused = {
        {"Duvaz", "--turnstileadmin"},
        {"Duvaz", "--turnstileadmin", "--adminport=0"},
        {"Duvaz", "--turnstileadmin", "--adminport=70000"},
        {"Duvaz", "--turnstileadmin", "--adminport=12x"},
        {"Duvaz", "--turnstileadmin", "--adminport=1", "--adminport=2"},
        {"Duvaz", "--turnstileadmin", "--adminport=1", "--port=7"},
        {"Duvaz", "--turnstileadmin", "--adminport=1", "--db_path=/etc/x"},
        {"Duvaz", "--turnstileadmin", "--adminport=1", "--session=two\nlines"},
        {"Duvaz", "--turnstileadmin", "--adminport=1", "--session=" + std::string(64, 'a')},
    };
    for (const auto& arguments : refused) {
        EXPECT_EQ(RunElevationHelper(arguments), 2) << arguments.back();
    }
    if (geteuid() != 0) {
        EXPECT_EQ(RunElevationHelper({"Duvaz", "--turnstileadmin", "--adminport=1", "--turnstilebeta",
                                      "--testagentadmin", "--session=S"}),
                  3)
            << "only root starts the elevated agent";
    }
}

TEST(ElevatedAgent, InitializeElevationSupportSucceeds) { EXPECT_TRUE(InitializeElevationSupport()); }

TEST(ElevatedAgent, TurnstileArgumentsFollowTheOptions) {
    AgentOptions& options = GetAgentOptions();
    options.testAgentAdmin = true;
    options.session = "S1";
    const std::vector<std::string> arguments = TurnstileArguments(7);
    options.testAgentAdmin = false;
    options.session.clear();
    // The build type of the test program's folder decides "--turnstileptr" and "--turnstilebeta".
    std::vector<std::string> expected = {"--turnstileadmin", "--adminport=7"};
    if (GetAgentBuildType().number == 2) {
        expected.emplace_back("--turnstileptr");
    } else if (GetAgentBuildType().number == 3) {
        expected.emplace_back("--turnstilebeta");
    }
    expected.emplace_back("--testagentadmin");
    expected.emplace_back("--session=S1");
    EXPECT_EQ(arguments, expected);
}

}  // namespace
}  // namespace Duvaz
