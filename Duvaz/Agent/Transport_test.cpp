#include "Duvaz/Agent/Transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Agent/AgentPlatform.h"
#include "Duvaz/Agent/AgentTestChild.h"
#include "Duvaz/Agent/CrashHandler.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Service/AgentOptions.h"
#include "System/Platform/Socket.h"
#include "System/Thread/Thread.h"

namespace {

namespace P = Zentrova::Platform;

// A pipe server that answers every request with the same bytes.
class CannedPipeServer : public Zentrova::NamedPipe::Dispatcher {
public:
    explicit CannedPipeServer(std::string name) : name_(std::move(name)) {}
    void OnData(const char* bytes, size_t length, bool isLast) override {
        request_.append(bytes, length);
        if (isLast) {
            requests.push_back(request_);
            request_.clear();
        }
    }
    void GetResponse(std::string& text) override { text = reply; }
    bool IsRunning() override { return running_; }
    std::string GetName() override { return name_; }
    void LogError(const char* /*format*/, const char* /*name*/, int /*error*/) override {}

    bool Start() { return Zentrova::NamedPipe::StartServer(this, &thread_); }
    void Stop() {
        running_ = false;
        Zentrova::Thread::Join(thread_);
        Zentrova::Thread::Release(thread_);
    }

    std::string reply;
    std::vector<std::string> requests;

private:
    std::string name_;
    std::string request_;
    std::atomic<bool> running_{true};
    Zentrova::Thread::ThreadHandle* thread_ = nullptr;
};

std::string TempPipePath() {
    char pattern[] = "/tmp/duvaz-transport-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    return std::string(pattern) + "/agent.pipe";
}

std::string StatusBytes(int32_t status) { return std::string(reinterpret_cast<const char*>(&status), 4); }

TEST(TransportTest, RegistrationBodyLayout) {
    const std::string body = Duvaz::FormatRegistrationBody(42, "1.2.3.4", true, 6881,
                                                           "0123456789ABCDEF0123456789ABCDEF", "retail");
    EXPECT_EQ(body,
              "{\r\n\t\"pid\": 42,\r\n\t\"version\": \"1.2.3.4\",\r\n\t\"admin\": true,\r\n\t\"port\": 6881,\r\n"
              "\t\"authorization\": \"0123456789ABCDEF0123456789ABCDEF\",\r\n\t\"type\": \"retail\"\r\n}\r\n");
    EXPECT_TRUE(Duvaz::JsonDocument(body).IsValid());
    EXPECT_EQ(Duvaz::FormatForcedShutdownBody(), "{\r\n\t\"forced_shutdown\": true\r\n}\r\n");
}

TEST(TransportTest, PipeMessageFields) {
    Transport::Request request;
    request.method = "POST";
    request.path = "/spawned";
    request.headers["pid"] = "7";
    request.headers["Authorization"] = "AB";
    const char body[] = "{}";
    request.body = body;
    request.bodyLength = 2;
    const std::string message = Transport::Request::BuildPipeMessage(request);
    EXPECT_EQ(message, std::string("POST\0/spawned\0Authorization:AB\npid:7\n\0{}\0", 41));
}

TEST(TransportTest, PeerRecordTakesTypedMembersOnly) {
    Duvaz::PeerAgent record;
    Duvaz::JsonDocument document(
        R"({"PID": 12.7, "Authorization": "TOKEN", "type": "Retail", "version": 3, "port": "x"})");
    ASSERT_TRUE(document.IsValid());
    Duvaz::FillPeerRecord(record, document.GetObject());
    EXPECT_EQ(record.pid, 12);
    EXPECT_EQ(record.authorization, "TOKEN");
    EXPECT_EQ(record.type, "Retail");
    EXPECT_EQ(record.version, "");  // a number is no version text
    EXPECT_EQ(record.port, -1);
}

TEST(TransportTest, UnreachablePeerIsNotDelivered) {
    // A port nobody listens on: the exchange never runs, which is 404, and out stays as it was.
    std::string out = "untouched";
    EXPECT_EQ(TransportRequest("http://127.0.0.1:1/agent", 1, false, "GET", nullptr, nullptr, out), 404);
    EXPECT_EQ(out, "untouched");
    Duvaz::PeerAgent record;
    record.port = 1;
    EXPECT_FALSE(Duvaz::FetchPeerInfo(record));
}

TEST(TransportTest, PipeRepliesNeedTheirStatus) {
    const std::string path = TempPipePath();
    CannedPipeServer server(path);
    ASSERT_TRUE(server.Start());
    const struct {
        std::string reply;
        bool delivered;
        int32_t status;
        std::string body;
    } cases[] = {
        {"", false, 0, ""},
        {"abc", false, 0, ""},  // shorter than the status
        {StatusBytes(204), true, 204, ""},
        {StatusBytes(200) + std::string("{}\0", 3), true, 200, "{}"},  // the closing zero is dropped
        {StatusBytes(201) + "ok", true, 201, "ok"},
    };
    for (const auto& c : cases) {
        server.reply = c.reply;
        Transport::Request request;
        request.method = "GET";
        request.path = "/agent";
        request.pipeName = path;
        request.mode = Transport::Request::kPipeOnly;
        Transport::Response response;
        EXPECT_EQ(Transport::Request::SendPipe(request, response), c.delivered ? 0 : -1) << c.reply.size();
        EXPECT_EQ(Transport::Request::Send(request, response), c.delivered ? 1 : 2) << c.reply.size();
        EXPECT_EQ(response.status, c.status) << c.reply.size();
        EXPECT_EQ(std::string(response.bytes.begin(), response.bytes.end()), c.body) << c.reply.size();
    }
    server.Stop();
    ASSERT_FALSE(server.requests.empty());
    EXPECT_EQ(server.requests[0], std::string("GET\0/agent\0\0\0", 13));
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(TransportTest, PipeFirstThenHttpForAnElevatedTarget) {
    const std::string path = TempPipePath();
    Transport::Request request;
    request.method = "GET";
    request.path = "/agent";
    request.server = "127.0.0.1";
    request.port = 1;  // nobody listens
    request.pipeName = path;
    request.mode = Transport::Request::kPipeThenHttp;
    Transport::Response response;
    EXPECT_EQ(Transport::Request::Send(request, response), 2) << "neither the pipe nor HTTP answers";

    CannedPipeServer server(path);
    ASSERT_TRUE(server.Start());
    server.reply = StatusBytes(200) + "pipe";
    EXPECT_EQ(Transport::Request::Send(request, response), 1);
    EXPECT_EQ(std::string(response.bytes.begin(), response.bytes.end()), "pipe");
    server.Stop();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// A loopback listener whose connections this process accepts and holds.
class HeldListener {
public:
    HeldListener() {
        fd_ = P::CreateTcpSocket();
        EXPECT_TRUE(P::BindIpv4(fd_, P::MakeIpv4Address(P::LoopbackAddressBe(), 0)));
        EXPECT_TRUE(P::ListenSocket(fd_, 8));
        P::Ipv4Address address;
        EXPECT_TRUE(P::GetLocalIpv4(fd_, &address));
        port = P::NetToHost16(address.portBe);
        thread_ = std::thread([this] {
            while (true) {
                const int accepted = P::AcceptIpv4(fd_, nullptr);
                if (accepted < 0 || stopping_) {
                    P::CloseDescriptor(accepted);
                    return;
                }
                held_.push_back(accepted);
            }
        });
    }
    ~HeldListener() {
        stopping_ = true;
        const int wake = P::CreateTcpSocket();
        P::ConnectIpv4(wake, P::MakeIpv4Address(P::LoopbackAddressBe(), static_cast<uint16_t>(port)));
        thread_.join();
        P::CloseDescriptor(wake);
        for (int fd : held_) {
            P::CloseDescriptor(fd);
        }
        P::CloseDescriptor(fd_);
    }
    int32_t port = 0;

private:
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<int> held_;
    std::thread thread_;
};

// Sets an environment variable for the scope, restoring what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TokenRuleTest : public ::testing::Test {
protected:
    void SetUp() override { Duvaz::GetAgentOptions().elevated = true; }
    void TearDown() override { Duvaz::GetAgentOptions().elevated = false; }
    // Whoever is asked, the elevation was done for no user of this machine (as root: the tools'
    // variables name the invoking user; as a normal user they are not believed).
    ScopedEnv pkexec_{"PKEXEC_UID", nullptr};
    ScopedEnv sudo_{"SUDO_UID", nullptr};
    HeldListener listener_;
};

TEST_F(TokenRuleTest, OnlyThePortsOwnerOfTheRightUserGetsTheToken) {
    Duvaz::PeerAgent record;
    record.port = listener_.port;
    record.pid = getpid();  // owns the port, is no ancestor, runs as the invoking user
    EXPECT_EQ(Duvaz::FindPortOwner(listener_.port), getpid());
    EXPECT_TRUE(Duvaz::MayReceiveToken(record));

    // An ancestor that does not own the port it named.
    record.pid = getppid();
    EXPECT_FALSE(Duvaz::MayReceiveToken(record));
    record.pid = -1;
    EXPECT_FALSE(Duvaz::MayReceiveToken(record));
    record.pid = getpid();
    record.port = 1;  // nobody answers there
    EXPECT_FALSE(Duvaz::MayReceiveToken(record));

    Duvaz::GetAgentOptions().elevated = false;  // a normal agent hands its token to anyone
    EXPECT_TRUE(Duvaz::MayReceiveToken(record));
}

TEST_F(TokenRuleTest, ASuperuserChildTrustsOnlyTheInvokingUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the elevation tools' user is believed only by the superuser";
    }
    ScopedEnv other("PKEXEC_UID", "4242");
    Duvaz::PeerAgent record;
    record.port = listener_.port;
    record.pid = getpid();
    EXPECT_FALSE(Duvaz::MayReceiveToken(record)) << "the port's owner runs as another user than the invoking one";
}

TEST_F(TokenRuleTest, AParentThatRunsAnotherProgramGetsNoToken) {
    // The child asks about this process, its parent and the owner of the port, of the child's own
    // user: everything a parent needs but the program, which is another file than the child's.
    // (An agent and its elevated child of the same program file: tests/elevated_e2e.py.)
    Duvaz::AgentTesting::TestChild child({"token", std::to_string(listener_.port), std::to_string(getpid())});
    EXPECT_EQ(child.Wait(), 1);
}

// How the elevated agent was started decides whether it serves: by root or through pkexec, yes;
// through sudo by another user only when an administrator named that user (tests/elevated_e2e.py
// writes such a file).
TEST(ElevatedStartTest, ASudoStartByAnotherUserNeedsTheAdministratorsWord) {
    ScopedEnv pkexec("PKEXEC_UID", "1000");
    const struct {
        const char* sudoUid;
        bool allowed;
        const char* why;
    } cases[] = {
        {nullptr, true, ""},
        {"0", true, ""},
        {"12x", false, "SUDO_UID is not a user id"},
        {"4000000000", false, "has no account"},
        {"65534", false, "names the user nobody"},
    };
    for (const auto& c : cases) {
        ScopedEnv sudo("SUDO_UID", c.sudoUid);
        std::string why;
        EXPECT_EQ(Duvaz::AgentPlatform::IsElevatedStartAllowed(&why), c.allowed) << (c.sudoUid ? c.sudoUid : "none");
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(TransportTest, PackVersionCode) { EXPECT_EQ(Duvaz::CrashHandler::PackVersionCode(13, 0), 19130011u); }

}  // namespace
