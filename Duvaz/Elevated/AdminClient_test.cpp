#include "Duvaz/Elevated/AdminClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Duvaz/Elevated/AdminCommands.h"
#include "Duvaz/Elevated/ElevatedTestSupport.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Json/Reader.h"
#include "Shared/Shared/Util/Permissions.h"

namespace Duvaz {
namespace {

using namespace ElevatedTesting;
using namespace Admin;

// A command whose run here answers as told; it counts its runs.
class ScriptedCommand : public Command<ScriptedCommand> {
public:
    static constexpr const char* kName = "scripted";
    ScriptedCommand() = default;
    explicit ScriptedCommand(bool result) : result_(result) {}
    bool Execute() override {
        ++runs;
        return result_;
    }
    void Serialize(json::Object& out) override { out.Insert(json::Object::Member(kName, json::Object())); }
    void Deserialize(const json::Object& /*members*/) override {}
    int runs = 0;

private:
    bool result_ = false;
};

// The body without the writer's white space outside texts.
std::string Compact(const std::string& text) {
    std::string compact;
    bool inText = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
            inText = !inText;
        }
        if (inText || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) {
            compact.push_back(c);
        }
    }
    return compact;
}

bool g_root = false;
bool FakeRoot() { return g_root; }

// The agent program as the client sees it, scripted: whether an elevated agent is registered (or
// becomes so once the helper has run), what the helper answers and what "/admin" answers.
class FakeAgentProgram {
public:
    FakeAgentProgram() {
        AdminAgentConnector connector;
        connector.find = [this](AdminAgent* out) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!registered) {
                return false;
            }
            out->serverUrl = "http://127.0.0.1:1";
            out->authorization = "TOKEN";
            out->port = 1;
            return true;
        };
        connector.launch = [this] {
            ++launches;
            std::unique_lock<std::mutex> lock(mutex_);
            prompting_ = true;
            promptStarted_.notify_all();
            answered_.wait(lock, [this] { return !holdPrompt; });
            prompting_ = false;
            if (helperResult == kResultSucceeded && registersWhenStarted) {
                registered = true;
            }
            return helperResult;
        };
        connector.post = [this](const AdminAgent& agent, const std::string& body, std::string* answer) {
            std::lock_guard<std::mutex> guard(mutex_);
            bodies.push_back(body);
            EXPECT_EQ(agent.authorization, "TOKEN");
            *answer = answerText;
            return answerStatus;
        };
        SetAdminAgentConnector(connector);
        AdminClientSettings settings;
        settings.registrationIntervalMs = 1;
        settings.runningAsRoot = FakeRoot;
        SetAdminClientSettings(settings);
    }
    ~FakeAgentProgram() {
        SetAdminAgentConnector(AdminAgentConnector());
        SetAdminClientSettings(AdminClientSettings());
        g_root = false;
    }

    void WaitUntilPrompting() {
        std::unique_lock<std::mutex> lock(mutex_);
        promptStarted_.wait(lock, [this] { return prompting_; });
    }
    void AnswerPrompt() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            holdPrompt = false;
        }
        answered_.notify_all();
    }

    bool registered = false;
    bool registersWhenStarted = true;
    bool holdPrompt = false;
    int32_t helperResult = kResultSucceeded;
    int32_t answerStatus = 200;
    std::string answerText = "{}";
    std::atomic<int> launches{0};
    std::vector<std::string> bodies;

private:
    std::mutex mutex_;
    std::condition_variable promptStarted_;
    std::condition_variable answered_;
    bool prompting_ = false;
};

TEST(AdminClient, ResultCodesOfEveryMode) {
    ElevatedTesting::LogFolder();
    enum Agent { kNone, kRegistered, kStartedByHelper };
    const struct {
        const char* what;
        bool root;
        bool hereSucceeds;
        Agent agent;
        int32_t helper;  // what the helper answers
        int32_t status;  // what "/admin" answers
        const char* answer;
        int32_t codes[5];  // modes 0 to 4
    } cases[] = {
        {"root: done here", true, true, kNone, kResultSucceeded, 200, "{}", {3, 3, 3, 3, 3}},
        {"root: fails here", true, false, kRegistered, kResultSucceeded, 200, "{}", {4, 4, 4, 4, 4}},
        {"done here first", false, true, kRegistered, kResultSucceeded, 200, "{}", {3, 3, 3, 3, 3}},
        {"done by the elevated agent", false, false, kRegistered, kResultSucceeded, 200, "{}", {4, 3, 3, 3, 3}},
        {"the started agent does it", false, false, kStartedByHelper, kResultSucceeded, 201, "{\"error\": 0}",
         {4, 3, 0, 3, 0}},
        {"the elevated agent fails it", false, false, kRegistered, kResultSucceeded, 200, "{\"error\": 2115}",
         {4, 4, 4, 4, 4}},
        {"elevation declined", false, false, kNone, kResultDeclined, 200, "{}", {4, 1, 0, 1, 0}},
        {"helper missing", false, false, kNone, kResultNotDelivered, 200, "{}", {4, 0, 0, 0, 0}},
        {"started, never registers", false, false, kNone, kResultSucceeded, 200, "{}", {4, 0, 0, 0, 0}},
        {"agent gone mid-command", false, false, kRegistered, kResultSucceeded, 404, "", {4, 4, 4, 4, 4}},
    };
    for (const auto& c : cases) {
        for (int32_t mode = 0; mode <= 4; ++mode) {
            FakeAgentProgram program;
            g_root = c.root;
            program.registered = c.agent == kRegistered;
            program.registersWhenStarted = c.agent == kStartedByHelper;
            program.helperResult = c.helper;
            program.answerStatus = c.status;
            program.answerText = c.answer;
            RemoteCommandPtr command(new ScriptedCommand(c.hereSucceeds));
            EXPECT_EQ(ExecuteCommand(command.Get(), mode), c.codes[mode]) << c.what << ", mode " << mode;
            // Modes 2 and 4 never start the helper; as root nothing leaves the process.
            const bool mayStart = !c.root && (mode == 1 || (mode == 3 && !c.hereSucceeds));
            if (!mayStart || c.agent == kRegistered) {
                EXPECT_EQ(program.launches.load(), 0) << c.what << ", mode " << mode;
            }
            if (c.root || mode == 0) {
                EXPECT_TRUE(program.bodies.empty()) << c.what << ", mode " << mode;
            }
            const int runsHere = static_cast<ScriptedCommand*>(command.Get())->runs;
            EXPECT_EQ(runsHere, mode == 0 || mode >= 3 || c.root ? 1 : 0) << c.what << ", mode " << mode;
        }
    }
    FakeAgentProgram program;
    RemoteCommandPtr command(new ScriptedCommand(true));
    EXPECT_EQ(ExecuteCommand(command.Get(), -1), kResultBadMode);
    EXPECT_EQ(ExecuteCommand(command.Get(), 5), kResultBadMode);
    EXPECT_EQ(static_cast<ScriptedCommand*>(command.Get())->runs, 0);
}

TEST(AdminClient, AnswersOfTheAdminResource) {
    ElevatedTesting::LogFolder();
    const struct {
        int32_t status;
        const char* answer;
        int32_t code;
    } cases[] = {
        {200, "{}", 3},
        {201, "{}", 3},
        {200, "{\"error\": 0}", 3},
        {200, "{\"error\": 0.5}", 3},  // converted to an integer
        {200, "{\"error\": 2115}", 4},
        {201, "{\"error\": -1}", 4},
        {200, "{\"error\": \"2115\"}", 4},  // unreadable
        {200, "not json", 4},
        {200, "", 4},
        {200, "[1]", 4},
        {400, "{\"error\": 2311}", 4},
        {404, "", 4},
        {500, "{}", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadAdminAnswer("ping_task", "{\"ping_task\":{}}", c.status, c.answer), c.code)
            << c.status << " " << c.answer;
    }
    // Nothing is delivered to no agent.
    RemoteCommandPtr command(new KeepAdminAliveCommand);
    EXPECT_EQ(PostAdminCommand(nullptr, command.Get()), kResultNotDelivered);
}

TEST(AdminClient, CallersDuringAPromptWaitForItsOutcome) {
    ElevatedTesting::LogFolder();
    for (const int32_t outcome : {kResultSucceeded, kResultDeclined}) {
        FakeAgentProgram program;
        program.helperResult = outcome;
        program.holdPrompt = true;
        std::atomic<int32_t> first{-2};
        std::atomic<int32_t> second{-2};
        std::thread one([&] {
            RemoteCommandPtr command(new ScriptedCommand(false));
            first = ExecuteCommand(command.Get(), kModeElevated);
        });
        program.WaitUntilPrompting();
        std::thread two([&] {
            RemoteCommandPtr command(new ScriptedCommand(false));
            second = ExecuteCommand(command.Get(), kModeHereFirst);
        });
        // The second caller is not answered while the first one's prompt is open.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(second.load(), -2);
        program.AnswerPrompt();
        one.join();
        two.join();
        EXPECT_EQ(first.load(), outcome);
        EXPECT_EQ(second.load(), outcome);
        EXPECT_EQ(program.launches.load(), 1) << "one prompt for both";
        EXPECT_EQ(program.bodies.size(), outcome == kResultSucceeded ? 2u : 0u);
    }
    // A call after a declined prompt asks again.
    FakeAgentProgram program;
    program.helperResult = kResultDeclined;
    RemoteCommandPtr command(new ScriptedCommand(false));
    EXPECT_EQ(ExecuteCommand(command.Get(), kModeElevated), kResultDeclined);
    EXPECT_EQ(ExecuteCommand(command.Get(), kModeElevated), kResultDeclined);
    EXPECT_EQ(program.launches.load(), 2);
}

TEST(AdminClient, EnsureAndKeepAlive) {
    ElevatedTesting::LogFolder();
    {
        FakeAgentProgram program;
        program.helperResult = kResultDeclined;
        EXPECT_EQ(EnsureAdminProcess(), kResultNotDelivered);
        SendAdminKeepAlive();  // never starts one
        EXPECT_EQ(program.launches.load(), 1);
        EXPECT_TRUE(program.bodies.empty());
        program.helperResult = kResultSucceeded;
        EXPECT_EQ(EnsureAdminProcess(), kResultSucceeded);
        SendAdminKeepAlive();
        ASSERT_EQ(program.bodies.size(), 1u);
        EXPECT_EQ(Compact(program.bodies[0]), "{\"ping_task\":{}}");
    }
    // Without the agent program nothing can be delivered.
    RemoteCommandPtr command(new ScriptedCommand(false));
    EXPECT_EQ(ExecuteCommand(command.Get(), kModeHereFirst), Shared::IsRunningAsRoot() ? 4 : 0);
}

TEST(AdminClient, RegisteredCommandsRunHereFirst) {
    ElevatedTesting::LogFolder();
    FakeAgentProgram program;
    program.registered = true;
    ScratchFolder scratch;
    int32_t code = -2;
    json::Object made;
    json::Reader::Read(made, "{\"create_folder\": {\"folder_path\": \"" + (scratch / "made") + "\"}}");
    EXPECT_TRUE(RunRegisteredCommand(made, &code));
    EXPECT_EQ(code, kResultSucceeded);
    EXPECT_TRUE(fs::is_directory(scratch / "made"));
    EXPECT_TRUE(program.bodies.empty()) << "done here";

    made = json::Object();
    json::Reader::Read(made, "{\"create_folder\": {\"folder_path\": \"/proc/duvaz-never\"}}");
    EXPECT_TRUE(RunRegisteredCommand(made, &code)) << "failed here, done by the elevated agent";
    ASSERT_EQ(program.bodies.size(), 1u);
    EXPECT_EQ(Compact(program.bodies[0]), "{\"create_folder\":{\"folder_path\":\"/proc/duvaz-never\"}}");

    json::Object unknown;
    json::Reader::Read(unknown, "{\"format_disk\": {}}");
    EXPECT_FALSE(RunRegisteredCommand(unknown, &code));
    EXPECT_EQ(code, kResultFailed);
    EXPECT_FALSE(RunRegisteredCommand(json::Object()));
}

TEST(AdminClient, EachWrapperSendsItsCommandInItsMode) {
    ElevatedTesting::LogFolder();
    ScratchFolder scratch;
    const std::string file = scratch / "file";
    std::ofstream(file) << "x";
    const std::string never = "/proc/duvaz-never";
    const struct {
        const char* command;
        std::function<int32_t()> call;
        bool startsHelper;  // with no elevated agent running
    } cases[] = {
        // Mode 1: never run here, even when it would succeed.
        {"create_folder", [&] { return CreateFolder(scratch / "made"); }, true},
        {"move_path", [&] { return MovePath(file, scratch / "moved"); }, true},
        {"delete_folder", [&] { return DeleteFolder(scratch / "made"); }, true},
        {"execute", [&] { return ExecuteBinary("/bin/true", {}, true); }, true},
        // Mode 3 and 4: here first; these fail here.
        {"delete_file", [&] { return DeleteFile(never); }, true},
        {"fix_file_attributes", [&] { return FixFileAttributes(never, 32); }, true},
        {"fix_file_permissions", [&] { return FixFilePermissions(never); }, true},
        {"fix_folder_permissions", [&] { return FixFolderPermissions(never); }, true},
        {"fix_folder_permissions", [&] { return FixParentFolderPermissions(never + "/x"); }, true},
        {"create_link", [&] { return CreateLink(never.c_str(), (never + "/link").c_str()); }, true},
        {"execute", [&] { return ExecuteBinaryLocalFirst(never, {}, true, false); }, true},
        {"execute", [&] { return ExecuteBinaryLocalFirst(never, {}, true, true); }, false},
        {"preallocate_file", [&] { return PreallocateFile(never, 10, false); }, true},
        {"preallocate_file", [&] { return PreallocateFile(never, 10, true); }, false},
    };
    for (const auto& c : cases) {
        FakeAgentProgram program;
        program.registered = true;
        EXPECT_EQ(c.call(), kResultSucceeded) << c.command;
        ASSERT_EQ(program.bodies.size(), 1u) << c.command;
        json::Object body;
        json::Reader::Read(body, program.bodies[0]);
        EXPECT_EQ(body.begin()->name, c.command);

        FakeAgentProgram none;
        none.helperResult = kResultDeclined;
        EXPECT_EQ(c.call(), c.startsHelper ? kResultDeclined : kResultNotDelivered) << c.command;
        EXPECT_EQ(none.launches.load(), c.startsHelper ? 1 : 0) << c.command;
    }
    EXPECT_TRUE(fs::exists(file)) << "nothing ran here";
    EXPECT_FALSE(fs::exists(scratch / "made"));

    // The commands that succeed here never reach the elevated agent.
    FakeAgentProgram program;
    program.registered = true;
    EXPECT_EQ(FixFilePermissions(file), kResultSucceeded);
    EXPECT_EQ(ModeOf(file), 0644u) << "data: its owner reads and writes, everyone reads, nobody runs it";
    EXPECT_EQ(AddFirewallException(file, "Game"), kResultSucceeded);
    EXPECT_EQ(SetProcessToken(1, "token", true, true), kResultSucceeded);
    EXPECT_TRUE(program.bodies.empty());
}

}  // namespace
}  // namespace Duvaz
