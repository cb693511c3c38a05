// End to end over real loopback HTTP and the real pipe, with client processes of their own (forked
// children that only make system calls), so that the kernel names a real other process as the peer.
#include "Duvaz/Service/Frontend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Resource/ProcessRegistry.h"
#include "Duvaz/Resource/TestSupport.h"
#include "Duvaz/Service/AgentResource.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Service/ShutdownState.h"
#include "Duvaz/Settings/Settings.h"
#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/Socket/Socket.h"

namespace Duvaz {
namespace {

// Atomic because the reporter is called on the server's threads while the test reads the count.
// SetUp puts it back to 0.
std::atomic<int> gRefusals{0};
void CountRefusal() { ++gRefusals; }

// The admitted clients as they are now, copied under the registry's mutex: the server's workers
// change the registry while a test reads it.
std::map<int32_t, ProcessRegistry::ClientEntry> Clients() {
    ProcessRegistry* registry = GetProcessRegistry();
    Zentrova::Lock::ScopedLock guard(registry->GetMutex());
    // The copy is made before the guard is destroyed, so the whole map is read under the mutex.
    return registry->Clients();
}

// ---- The client process ----------------------------------------------------------------------------
// Commands: kind (1 HTTP to port, 2 pipe message to path, 3 rename the process), target, payload.
// Answers: length and bytes (HTTP: everything until the server closes; pipe: the reply payload).
struct Command {
    // Plain fixed-size data, so that its bytes can be written to a pipe and read back as they are
    // by the forked child. The payload follows separately, length bytes long.
    int32_t kind;
    int32_t port;
    char path[200];
    uint32_t length;
};

// Static buffers, so the child needs no heap: it is forked from a process that may have other
// threads, and a lock of the allocator held by one of them would stay locked in the child.
char gChildBuffer[1 << 16];
char gChildReply[1 << 16];

bool ReadFull(int fd, void* data, size_t length) {
    char* at = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = read(fd, at, length);
        // A pipe or socket may hand over fewer bytes than asked for, so the loop goes on until all
        // have come. End of data and errors both give false; a length of 0 succeeds without a
        // read.
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteFull(int fd, const void* data, size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        // The counterpart of ReadFull: a short write continues with the rest, at the place where
        // it stopped.
        ssize_t n = write(fd, at, length);
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Sends one request and collects the reply until the server closes the connection. A failed
// connection and a connection closed without an answer both give 0 bytes, which the browser test
// sees as an empty string.
uint32_t HttpExchangeRaw(int port, const char* request, uint32_t length, char* reply, uint32_t capacity) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t have = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && WriteFull(fd, request, length)) {
        ssize_t n;
        // Reading also ends when the buffer is full; a longer reply is cut at capacity.
        while (have < capacity && (n = read(fd, reply + have, capacity - have)) > 0) {
            have += static_cast<uint32_t>(n);
        }
    }
    close(fd);
    return have;
}

// Both directions use the same frame: a 32-bit length in the machine's byte order, then that many
// bytes. Any failing step, or a reply larger than the buffer, gives a length of 0.
uint32_t PipeExchangeRaw(const char* path, const char* message, uint32_t length, char* reply, uint32_t capacity) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field, so that the zeroed address keeps its terminating NUL.
    size_t pathLength = strnlen(path, sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path, path, pathLength);
    uint32_t replyLength = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !WriteFull(fd, &length, sizeof(length)) || !WriteFull(fd, message, length) ||
        !ReadFull(fd, &replyLength, sizeof(replyLength)) || replyLength > capacity ||
        !ReadFull(fd, reply, replyLength)) {
        replyLength = 0;
    }
    close(fd);
    return replyLength;
}

// Runs in the child and handles one command at a time. Every command is answered, so the parent
// can wait for its completion. The loop ends when the command pipe is closed, when a payload would
// not fit the buffer, or when the answer cannot be written.
[[noreturn]] void ChildLoop(int commands, int answers) {
    Command command;
    while (ReadFull(commands, &command, sizeof(command)) && command.length <= sizeof(gChildBuffer) &&
           ReadFull(commands, gChildBuffer, command.length)) {
        uint32_t length = 0;
        if (command.kind == 1) {
            length = HttpExchangeRaw(command.port, gChildBuffer, command.length, gChildReply, sizeof(gChildReply));
        } else if (command.kind == 2) {
            length = PipeExchangeRaw(command.path, gChildBuffer, command.length, gChildReply, sizeof(gChildReply));
        } else if (command.kind == 3) {
            // Writing here changes the process name that the kernel reports for the child. Linux
            // keeps at most 15 characters; "otherprogram" has 12 and fits.
            int fd = open("/proc/self/comm", O_WRONLY);
            if (fd >= 0) {
                WriteFull(fd, gChildBuffer, command.length);
                close(fd);
            }
        }
        // A rename has an answer as well, of length 0, so Rename returns only after the new name
        // is in place.
        if (!WriteFull(answers, &length, sizeof(length)) || !WriteFull(answers, gChildReply, length)) {
            break;
        }
    }
    // Leaves without the exit handlers and static destructors inherited from the test program,
    // which belong to the parent.
    _exit(0);
}

// Owns a child process and the parent's ends of two pipes, one for commands and one for answers.
// Requests made through it come from another process id, as those of a real client do.
class ClientProcess {
public:
    ClientProcess() {
        int commands[2];
        int answers[2];
        EXPECT_EQ(pipe(commands), 0);
        EXPECT_EQ(pipe(answers), 0);
        pid_ = fork();
        // The child stays in ChildLoop and does not return from the constructor, so it runs no
        // test code.
        if (pid_ == 0) {
            // Each side closes the ends it does not use. If the child kept its own writing end of
            // the command pipe, its read would not end when the parent closes the other one.
            close(commands[1]);
            close(answers[0]);
            ChildLoop(commands[0], answers[1]);
        }
        close(commands[0]);
        close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
    }
    ~ClientProcess() { End(); }

    int32_t Pid() const { return pid_; }
    std::string Http(int32_t port, const std::string& request) { return Run(1, port, "", request); }
    std::string Pipe(const std::string& path, const std::string& message) { return Run(2, 0, path, message); }
    void Rename(const std::string& name) { Run(3, 0, "", name); }
    // Kills the process and reaps it, so that its id names no live process.
    void End() {
        // May be called more than once: after the first time pid_ is -1 and the destructor finds
        // nothing to do.
        if (pid_ > 0) {
            close(commands_);
            close(answers_);
            kill(pid_, SIGKILL);
            // Until it is reaped, a killed child still occupies its process id, and a check by id
            // could take it for a living process.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    // Sends the command and its payload, then waits for the matching answer. Commands and answers
    // therefore alternate, and one client has at most one request under way.
    std::string Run(int32_t kind, int32_t port, const std::string& path, const std::string& payload) {
        Command command{};
        command.kind = kind;
        command.port = port;
        // At most 199 bytes are copied; the command was zeroed, so the path stays terminated for
        // the child.
        std::memcpy(command.path, path.c_str(), std::min(path.size(), sizeof(command.path) - 1));
        command.length = static_cast<uint32_t>(payload.size());
        EXPECT_TRUE(WriteFull(commands_, &command, sizeof(command)));
        EXPECT_TRUE(WriteFull(commands_, payload.data(), payload.size()));
        uint32_t length = 0;
        EXPECT_TRUE(ReadFull(answers_, &length, sizeof(length)));
        std::string reply(length, '\0');
        EXPECT_TRUE(ReadFull(answers_, reply.data(), length));
        return reply;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

// ---- Fixture ---------------------------------------------------------------------------------------

const char kUnauthorized[] = "HTTP/1.0 401 Unauthorized\r\n\r\n";

std::string Get(const std::string& uri, const std::string& headers = "") {
    // Each header line given must bring its own "\r\n"; the last one here is the empty line that
    // ends the head.
    return "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n";
}

std::string WithBody(const std::string& verb, const std::string& uri, const std::string& headers,
                     const std::string& body) {
    return verb + " " + uri + " HTTP/1.0\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string Auth(const std::string& token) { return "Authorization: " + token + "\r\n"; }

// The "authorization" member of a reply, or "".
std::string TokenOf(const std::string& reply) {
    size_t at = reply.find("\"authorization\" : \"");
    // The text searched for is 19 characters long, so the token starts 19 after the match and
    // takes 32 digits.
    return at == std::string::npos ? std::string() : reply.substr(at + 19, 32);
}

std::string PipeMessage(const std::string& verb, const std::string& uri, const std::string& headers,
                        const std::string& body = "") {
    // NULs separate verb, address, headers and body. Each is added as a string of length 1,
    // because a literal "\0" would be appended as an empty text.
    return verb + std::string(1, '\0') + uri + std::string(1, '\0') + headers + std::string(1, '\0') + body;
}

// A pipe reply begins with its status as four bytes, the lowest first: 200 is C8 00 00 00.
std::string StatusBytes(const std::string& reply) { return reply.substr(0, 4); }

// Gives each test a tree with "/" and "/agent", and a folder of its own for the port file and the
// pipe. The server is not started here, so a test can choose port, mode and guard itself.
class FrontendTest : public Testing::ResourceTest {
protected:
    void SetUp() override {
        Testing::ResourceTest::SetUp();
        root_ = new RootResource();
        ASSERT_TRUE(database_->Insert(UriKey("/", true), NodePtr(root_.Get())));
        AgentProductPtr product(new AgentProduct);
        product->version = "1.2.3.4";
        product->buildType.name = "retail";
        auto* agent = new AgentRootResource(UriKey("/agent", true), product);
        agent->SetSessionHash("S1");
        agent_ = agent;
        ASSERT_TRUE(root_->AddChild(agent_));
        // This flag and the refusal count belong to the whole process; without the reset a test
        // would see what an earlier one left.
        GetShutdownState().shutdownRequested.store(false);
        gRefusals = 0;

        FrontendSettings settings;
        // The front end puts names directly behind the folder, so the slash has to be part of it.
        settings.agentDirectory = folder_ + "/";
        settings.bundleName = "Duvaz.app";
        settings.refusalReporter = &CountRefusal;
        SetFrontendSettings(settings);
    }

    void TearDown() override {
        // The server goes first, so that no request is using the tree when the references and then
        // the database are given up. A test that started no server may call this too.
        StopLocalServer();
        agent_.Reset();
        root_.Reset();
        Testing::ResourceTest::TearDown();
    }

    // On a loopback port the kernel has just handed out, so that test programs running side by side
    // leave the agent's default ports to the port selection test.
    int32_t Start(int32_t mode = 1, bool guard = true) {
        int32_t port = FreeLoopbackPort();
        EXPECT_GT(port, 0);
        // StartLocalServer writes back the port it bound. If another program takes the free port
        // in between, the result is one of the defaults, so tests must use the returned number.
        EXPECT_TRUE(StartLocalServer(&port, guard, mode));
        return port;
    }

    // With no port given: the port file's, else the agent's defaults.
    int32_t StartOnDefaultPorts() {
        // Port 0 is what makes the start read the port file.
        int32_t port = 0;
        EXPECT_TRUE(StartLocalServer(&port, true, 1));
        return port;
    }

    static int32_t FreeLoopbackPort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        int32_t port = -1;
        // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The
        // socket is closed afterwards, so the port is free again but not reserved; -1 means that
        // none was found.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        if (fd >= 0) {
            close(fd);
        }
        return port;
    }

    std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string AllLogs() {
        Zentrova::Log::CloseAllFiles(0);
        std::string text;
        // Reads every regular file below the test's folder, not just the logs, so a token written
        // to any of them would be found.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
            if (entry.is_regular_file()) {
                text += ReadFile(entry.path().string());
            }
        }
        return text;
    }

    ResourcePtr root_;
    ResourcePtr agent_;
};

// Follows one client through its first contact: the token it is given, the spellings of it that
// are accepted or refused, and a repeated GET that keeps it.
TEST_F(FrontendTest, NewClientLearnsItsTokenAndUsesIt) {
    int32_t port = Start();
    ClientProcess client;
    std::string reply = client.Http(port, Get("/agent"));
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    const char* members[] = {"\"pid\" : ", "\"state\" : ", "\"version\" : \"1.2.3.4\"", "\"type\" : \"retail\"",
                             "\"opt_in_feedback\" : false", "\"session\" : \"S1\"", "\"authorization\" : \""};
    size_t last = 0;
    for (const char* member : members) {
        size_t at = reply.find(member);
        ASSERT_NE(at, std::string::npos) << member << "\n" << reply;
        // Requiring a growing position checks the order of the members as well as their presence.
        EXPECT_GT(at, last) << member;
        last = at;
    }
    std::string token = TokenOf(reply);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    auto entries = Clients();
    ASSERT_EQ(entries.count(client.Pid()), 1u) << "the token belongs to the client process, not to this one";

    EXPECT_EQ(client.Http(port, Get("/", Auth(token))).rfind("HTTP/1.0 200 OK", 0), 0u);
    std::string lower = token;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(client.Http(port, Get("/", Auth(lower))).rfind("HTTP/1.0 200 OK", 0), 0u) << "read in either case";
    std::string wrong = token;
    // Changes the first digit to one that surely differs: 'A' becomes 'B', anything else becomes
    // 'A'.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(client.Http(port, Get("/", Auth(wrong))), kUnauthorized);
    // With 31 digits the text is one short of a token, and TokenFromText gives false.
    EXPECT_EQ(client.Http(port, Get("/", Auth(token.substr(0, 31)))), kUnauthorized);
    // The digits may be in either case, but the header's name may not: "authorization" is not
    // accepted.
    EXPECT_EQ(client.Http(port, Get("/", "authorization: " + token + "\r\n")), kUnauthorized);
    // The wrong, the short and the misnamed token make three; the accepted requests add nothing.
    EXPECT_EQ(gRefusals.load(), 3);

    // A known token on GET "/agent" issues nothing new and answers it back.
    std::string again = client.Http(port, Get("/agent", Auth(token)));
    EXPECT_EQ(TokenOf(again), token);
    EXPECT_EQ(AllLogs().find(token), std::string::npos) << "the token is never logged";
}

TEST_F(FrontendTest, ClaimedPidIsNeverBelievedOverTcp) {
    int32_t port = Start();
    ClientProcess client;
    // The connection is the client's whatever it says; the token is registered for the real owner.
    std::string reply = client.Http(port, Get("/agent", "pid: " + std::to_string(getpid()) + "\r\n"));
    ASSERT_EQ(TokenOf(reply).size(), 32u);
    auto entries = Clients();
    // The claim named this test's own process, which exists, so the absence shows that the claim
    // was ignored and not merely invalid.
    EXPECT_EQ(entries.count(getpid()), 0u);
    EXPECT_EQ(entries.count(client.Pid()), 1u);
}

TEST_F(FrontendTest, AnotherGetWithoutTheTokenReissuesItInTheSameEntry) {
    int32_t port = Start();
    ClientProcess client;
    // Neither request sends a token, so the second one looks like a first contact from a process
    // already known.
    const std::string first = TokenOf(client.Http(port, Get("/agent")));
    const std::string second = TokenOf(client.Http(port, Get("/agent")));
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
    EXPECT_EQ(client.Http(port, Get("/", Auth(first))), kUnauthorized) << "the old token stopped working";
    EXPECT_EQ(client.Http(port, Get("/", Auth(second))).rfind("HTTP/1.0 200", 0), 0u);
    auto entries = Clients();
    // A single entry shows that the new token replaced the old one and was not stored beside it.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(TokenToText(entries.at(client.Pid()).token), second);
}

TEST_F(FrontendTest, APidUnderAnotherNameLosesTheOldEntryAndItsInterests) {
    ResourcePtr task(new CompositeResource(UriKey("/task", false)));
    ASSERT_TRUE(database_->Insert(UriKey("/task", false), NodePtr(task.Get())));
    // Gives up the test's own reference, which leaves the database to hold the resource.
    task.Reset();
    int32_t port = Start();
    ClientProcess client;
    const std::string first = TokenOf(client.Http(port, Get("/agent")));
    ClientToken token{};
    ASSERT_TRUE(TokenFromText(first, &token));
    // Called directly on the registry, so that "/task" has one interested client before the name
    // changes.
    AddUriInterest(token, "/task");

    // The process id now names another program.
    client.Rename("otherprogram");
    const std::string second = TokenOf(client.Http(port, Get("/agent")));
    ASSERT_EQ(second.size(), 32u);
    // Same process id, other name: the old entry is revoked before the new one is made, so token,
    // name and interests must all have changed.
    EXPECT_NE(second, first);
    auto entries = Clients();
    ASSERT_EQ(entries.count(client.Pid()), 1u);
    EXPECT_EQ(entries.at(client.Pid()).processName, "otherprogram");
    EXPECT_TRUE(entries.at(client.Pid()).uris.empty());
    // The old program was the only one interested, so its revocation removes the resource from the
    // tree.
    EXPECT_FALSE(database_->Find(UriKey("/task", false))) << "the old program's interests went with it";
    EXPECT_EQ(client.Http(port, Get("/", Auth(first))), kUnauthorized);
}

TEST_F(FrontendTest, BrowsersGetNoReply) {
    int32_t port = Start();
    ClientProcess client;
    // An empty string means the connection was closed without an answer; a refusal by the
    // authorization would have given the 401 text.
    EXPECT_EQ(client.Http(port, Get("/agent", "User-Agent: Mozilla/5.0\r\n")), "");
    EXPECT_EQ(client.Http(port, Get("/agent", "user-agent: Mozilla/5.0 (X11)\r\n")), "");
    EXPECT_EQ(client.Http(port, Get("/agent", "Referer: http://example.org/\r\n")), "");
    EXPECT_EQ(client.Http(port, Get("/agent", "REFERER: x\r\n")), "");
    // The guard acts before the authorization, so there is no refusal to report and no entry in
    // the registry.
    EXPECT_EQ(gRefusals.load(), 0);
    EXPECT_TRUE(Clients().empty());
    // The header alone does no harm: only a value that begins with "Mozilla" is held back.
    EXPECT_EQ(client.Http(port, Get("/agent", "User-Agent: DuvazClient/1.0\r\n")).rfind("HTTP/1.0 200", 0), 0u);

    // No browser header is sent this time, so the request passes the guard and is refused by the
    // authorization, with an answer.
    client.Rename("Safari");
    EXPECT_EQ(client.Http(port, Get("/agent")), kUnauthorized) << "browser processes are refused by name";
}

TEST_F(FrontendTest, GuardOffServesBrowsers) {
    // The second argument turns the guard off. It also controls the loopback restriction, so this
    // server is not limited to loopback.
    int32_t port = Start(1, false);
    ClientProcess client;
    EXPECT_EQ(client.Http(port, Get("/agent", "User-Agent: Mozilla/5.0\r\n")).rfind("HTTP/1.0 200", 0), 0u);
}

TEST_F(FrontendTest, ModesNoneAndElevated) {
    int32_t port = Start(0);
    ClientProcess client;
    // A POST without a token succeeds in mode 0, whereas mode 1 refuses requests without one.
    std::string reply = client.Http(port, WithBody("POST", "/agent", "", "{}"));
    EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(TokenOf(client.Http(port, Get("/agent"))), "") << "mode 0 carries the zero token";
    // The mode is given at the start, so the server is stopped and started again to change it.
    StopLocalServer();
    port = Start(2);
    EXPECT_EQ(client.Http(port, Get("/agent")), kUnauthorized) << "the elevated agent issues no tokens";
}

TEST_F(FrontendTest, TokenEndsWithItsProcessOrOnDelete) {
    int32_t port = Start();
    std::string token;
    {
        // The inner block ends the client's life: its destructor kills and reaps the process while
        // the token is kept outside.
        ClientProcess client;
        token = TokenOf(client.Http(port, Get("/agent")));
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(client.Http(port, Get("/", Auth(token))).rfind("HTTP/1.0 200", 0), 0u);
    }
    char reply[4096];
    std::string request = Get("/", Auth(token));
    // Sent by this process, since the client is gone. The request is refused although
    // ValidateClients has not been called yet: the token counts only while its process runs.
    uint32_t length = HttpExchangeRaw(port, request.data(), static_cast<uint32_t>(request.size()), reply, sizeof(reply));
    EXPECT_EQ(std::string(reply, length), kUnauthorized) << "the process has ended";
    ValidateClients();
    // The call above takes away the entry itself, where the refusal before it depended only on the
    // process having ended.
    EXPECT_TRUE(Clients().empty());

    ClientProcess second;
    token = TokenOf(second.Http(port, Get("/agent")));
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(second.Http(port, WithBody("DELETE", "/agent", Auth(token), "")).rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(second.Http(port, Get("/", Auth(token))), kUnauthorized) << "revoked by DELETE";
    // Without a body, DELETE revokes the token but does not ask the agent to shut down, even with
    // no other client left.
    EXPECT_FALSE(GetShutdownState().shutdownRequested.load());

    token = TokenOf(second.Http(port, Get("/agent")));
    // The same request with "forced_shutdown" set to true does ask for it.
    std::string body = "{\n\t\"forced_shutdown\" : true\n}";
    EXPECT_EQ(second.Http(port, WithBody("DELETE", "/agent", Auth(token), body)).rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_TRUE(GetShutdownState().shutdownRequested.load());
}

TEST_F(FrontendTest, PipeDispatchesLikeHttp) {
    int32_t port = Start();
    std::string pipeName = MakePipeName(false, port);
    EXPECT_EQ(pipeName, folder_ + "/Duvaz.app." + std::to_string(port) + ".pipe");
    EXPECT_EQ(MakePipeName(true, 1120), folder_ + "/Duvaz.app.1120.pipe.admin");
    // 401 is 0x191, so its bytes are 91 01 00 00. The length is given because the text contains
    // NULs, where a plain literal would end.
    const std::string refused("\x91\x01\x00\x00", 4);

    ClientProcess client;
    std::string pidLine = "pid: " + std::to_string(client.Pid()) + "\n";
    // The verb is written in lower case here and is accepted.
    std::string reply = client.Pipe(pipeName, PipeMessage("get", "/agent", pidLine));
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(StatusBytes(reply), std::string("\xC8\x00\x00\x00", 4));
    EXPECT_EQ(reply.back(), '\0') << "the body keeps its terminating NUL";
    std::string token = TokenOf(reply);
    ASSERT_EQ(token.size(), 32u);

    // No blank follows the colon, unlike the header that Auth makes for HTTP; the pipe accepts
    // this form.
    reply = client.Pipe(pipeName, PipeMessage("GET", "/", "Authorization:" + token + "\n"));
    EXPECT_EQ(StatusBytes(reply), std::string("\xC8\x00\x00\x00", 4));
    EXPECT_NE(reply.find("\"agent\""), std::string::npos) << "the root lists its children";

    EXPECT_EQ(client.Pipe(pipeName, PipeMessage("POST", "/", "", "{}")), refused);
    // The ten bytes are "GET", one NUL and "/agent", so there is only one separator where
    // PipeMessage writes three.
    EXPECT_EQ(client.Pipe(pipeName, std::string("GET\0/agent", 10)), refused) << "too few fields";
    EXPECT_EQ(client.Pipe(pipeName, PipeMessage("GET", "/", "Authorization:" + token.substr(0, 20) + "\n")), refused);
    // A pid line that names another process than the socket's peer admits nobody.
    EXPECT_EQ(client.Pipe(pipeName, PipeMessage("GET", "/agent", "pid: " + std::to_string(getpid()) + "\n")),
              refused);
    // Over the pipe a client without a pid line gets no token, while over HTTP the same request is
    // enough.
    EXPECT_EQ(client.Pipe(pipeName, PipeMessage("GET", "/agent", "")), refused);
    // The same token works over HTTP.
    EXPECT_EQ(client.Http(port, Get("/", Auth(token))).rfind("HTTP/1.0 200", 0), 0u);
}

// Remembers what its Patch slot was handed; every other verb answers as a plain leaf does.
class PatchRecorder : public Testing::LeafResource {
public:
    explicit PatchRecorder(const std::string& uri) : LeafResource(uri, false) {}
    void Patch(const ResourceRequest& request, ResourceReply& reply) override {
        // Patch runs on a server thread while the test reads the values, so both sides take the
        // mutex.
        std::lock_guard<std::mutex> guard(mutex_);
        ++calls_;
        body_ = request.body;
        token_ = request.token;
        json::Object answer;
        // Sends back the size of the body received, so a test can see from the reply alone whether
        // all of it arrived.
        Json::SetInt(answer, "patched", static_cast<int32_t>(request.body.size()));
        WriteResponse(200, &answer, reply);
    }
    int32_t Calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    std::string Body() {
        std::lock_guard<std::mutex> guard(mutex_);
        return body_;
    }
    ClientToken Token() {
        std::lock_guard<std::mutex> guard(mutex_);
        return token_;
    }

private:
    std::mutex mutex_;
    int32_t calls_ = 0;
    std::string body_;
    ClientToken token_{};
};

const std::string kPipeOk("\xC8\x00\x00\x00", 4);
const std::string kPipeRefused("\x91\x01\x00\x00", 4);

// A token issued over the pipe to the client that asks with its own pid.
std::string PipeToken(ClientProcess& client, const std::string& pipeName) {
    // The pid must be the client's own: a line naming another process is refused, and the result
    // would then be an empty string.
    return TokenOf(client.Pipe(pipeName, PipeMessage("GET", "/agent", "pid: " + std::to_string(client.Pid()) + "\n")));
}

std::string PipeFromHere(const std::string& pipeName, const std::string& message) {
    // The static buffer is used again by the next call; the reply is returned as a copy, so
    // earlier results stay as they were.
    static char reply[1 << 16];
    uint32_t length = PipeExchangeRaw(pipeName.c_str(), message.data(), static_cast<uint32_t>(message.size()), reply,
                                      sizeof(reply));
    return std::string(reply, length);
}

TEST_F(FrontendTest, PipeTokenEndsWithItsProcess) {
    // The HTTP test's rule seen from the pipe: a token ends with the process it was issued to,
    // whoever sends it afterwards.
    int32_t port = Start();
    const std::string pipeName = MakePipeName(false, port);
    std::string token;
    {
        ClientProcess client;
        token = PipeToken(client, pipeName);
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(StatusBytes(client.Pipe(pipeName, PipeMessage("GET", "/", "Authorization:" + token + "\n"))),
                  kPipeOk);
    }
    // Sent by this process: the token alone decides, and its process has ended.
    EXPECT_EQ(PipeFromHere(pipeName, PipeMessage("GET", "/", "Authorization:" + token + "\n")), kPipeRefused);
    ValidateClients();
    EXPECT_TRUE(Clients().empty());
    // Refused again after the entry itself is gone, with the same answer as before.
    EXPECT_EQ(PipeFromHere(pipeName, PipeMessage("GET", "/", "Authorization:" + token + "\n")), kPipeRefused);
}

// A running agent with "/patchable" in its tree and one client that holds a pipe token.
class PipePatchTest : public FrontendTest {
protected:
    void SetUp() override {
        FrontendTest::SetUp();
        // recorder_ is a plain pointer for calling the test's own methods; patchable_ is the
        // reference that keeps the object alive.
        recorder_ = new PatchRecorder("/patchable");
        patchable_ = recorder_;
        ASSERT_TRUE(database_->Insert(UriKey("/patchable", false), NodePtr(patchable_.Get())));
        // The resource is already in the tree when the server starts, and the pipe's name is known
        // only once the port is.
        pipeName_ = MakePipeName(false, Start());
        token_ = PipeToken(client_, pipeName_);
        ASSERT_EQ(token_.size(), 32u);
        auth_ = "Authorization:" + token_ + "\n";
    }
    void TearDown() override {
        // Released before the base class stops the server and closes the database, which still
        // holds its own reference.
        patchable_.Reset();
        FrontendTest::TearDown();
    }

    std::string Send(const std::string& word, const std::string& uri, const std::string& body) {
        return client_.Pipe(pipeName_, PipeMessage(word, uri, auth_, body));
    }

    PatchRecorder* recorder_ = nullptr;
    ResourcePtr patchable_;
    std::string pipeName_;
    // Made together with the fixture, before SetUp starts the server, so the child is forked while
    // this test's server threads do not exist yet.
    ClientProcess client_;
    std::string token_;
    std::string auth_;
};

TEST_F(PipePatchTest, VerbWords) {
    // The word is matched without regard to case. The body has 9 bytes, hence "patched" : 9 in the
    // reply.
    for (const char* word : {"PATCH", "patch", "PaTcH"}) {
        SCOPED_TRACE(word);
        const int32_t before = recorder_->Calls();
        std::string reply = Send(word, "/patchable", "{\"a\" : 1}");
        EXPECT_EQ(StatusBytes(reply), kPipeOk);
        EXPECT_NE(reply.find("\"patched\" : 9"), std::string::npos) << reply;
        EXPECT_EQ(recorder_->Calls(), before + 1);
        EXPECT_EQ(recorder_->Body(), "{\"a\" : 1}");
        EXPECT_EQ(TokenToText(recorder_->Token()), token_) << "the request carries the client's token";
    }

    const int32_t calls = recorder_->Calls();
    // A word that is no verb gives status 0 when the address exists. For an unknown address the
    // answer is 404, which is 0x194 and so 94 01 00 00.
    struct Case {
        const char* word;
        const char* uri;
        std::string reply;
    };
    const Case cases[] = {
        {"FETCH", "/patchable", std::string(4, '\0')},
        {"", "/patchable", std::string(4, '\0')},
        {"PATCHX", "/patchable", std::string(4, '\0')},
        {"FETCH", "/nowhere", std::string("\x94\x01\x00\x00", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.uri);
        std::string reply = Send(c.word, c.uri, "{}");
        // The status and no body.
        EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(recorder_->Calls(), calls) << "an unknown verb reaches no slot";
    EXPECT_NE(LogText().find("Unrecognized request type: 0\n"), std::string::npos);
}

TEST_F(PipePatchTest, MessageOfManyChunksIsParsedOnce) {
    // Over 16 KiB, so it arrives in several chunks; a NUL inside the body stays part of it.
    std::string body = "{\"fill\" : \"" + std::string(40000, 'f') + "\"}";
    // Position 20000 lies within the run of 'f' characters. Code that treated the body as a C
    // string would stop there, and the reported size would be too small.
    body[20000] = '\0';
    std::string reply = Send("PATCH", "/patchable", body);
    EXPECT_EQ(StatusBytes(reply), kPipeOk);
    // 11 characters before the filling, 40000 of it and 2 after it make 40013.
    EXPECT_NE(reply.find("\"patched\" : " + std::to_string(body.size())), std::string::npos) << reply.substr(0, 64);
    // One call shows that the chunks were joined before dispatch, not handled one by one.
    EXPECT_EQ(recorder_->Calls(), 1);
    EXPECT_EQ(recorder_->Body(), body);

    // The next message starts afresh.
    reply = Send("PATCH", "/patchable", "{}");
    EXPECT_EQ(StatusBytes(reply), kPipeOk);
    EXPECT_EQ(recorder_->Calls(), 2);
    EXPECT_EQ(recorder_->Body(), "{}");
}

// Server limits in the process-wide settings for one test; the built-in ones come back at its end.
class ServerLimitSettings {
public:
    // Has to be made before the server starts, because the limits are read from the settings at
    // each start.
    ServerLimitSettings(const std::string& maxBodyBytes, const std::string& maxHeaderBytes) {
        Set(maxBodyBytes, maxHeaderBytes);
    }
    ~ServerLimitSettings() {
        // A default-constructed limits object supplies the values to go back to, so the test
        // repeats no numbers.
        const HttpServerLimits builtIn;
        Set(std::to_string(builtIn.maxBodyBytes), std::to_string(builtIn.maxHeadBytes));
    }

private:
    static void Set(const std::string& body, const std::string& header) {
        Settings::Instance().SetConfigXml("<settings><setting name=\"http_max_body_bytes\" value=\"" + body +
                                          "\"/><setting name=\"http_max_header_bytes\" value=\"" + header +
                                          "\"/></settings>");
    }
};

TEST_F(FrontendTest, TheSettingsDecideTheServerLimits) {
    // Mode 0 below lets the POST through without a token, so that the size alone decides.
    ServerLimitSettings limits("16", "512");
    int32_t port = Start(0);
    ClientProcess client;
    const std::string fits = "{\"x\" : \"123456\"}";
    ASSERT_EQ(fits.size(), 16u);
    EXPECT_EQ(client.Http(port, WithBody("POST", "/agent", "", fits)).rfind("HTTP/1.0 200", 0), 0u);
    // One blank more makes 17 bytes, one over the limit of 16.
    EXPECT_EQ(client.Http(port, WithBody("POST", "/agent", "", fits + " ")), "HTTP/1.0 411 Length Required\r\n\r\n");
    const std::string header = "X-Filler: " + std::string(400, 'f') + "\r\n";
    EXPECT_EQ(client.Http(port, Get("/agent", header)).rfind("HTTP/1.0 200", 0), 0u);
    // One filler line has 412 bytes and stays under 512; two have 824 and go over it. Here the
    // connection is closed without an answer, unlike the case of the body.
    EXPECT_EQ(client.Http(port, Get("/agent", header + header)), "") << "a header block over the limit is cut off";
}

TEST_F(FrontendTest, PortFileAndGivenPort) {
    const std::string portFile = folder_ + "/Agent.dat";
    struct Case {
        const char* name;
        bool fileHoldsPort;     // the port file names the free port, else 1125
        const char* fileForm;   // how ("%d", or with blanks and a sign); "" for no file
        bool givePort;          // the port is given ("--port=") instead
        int32_t parentPort;     // "--betaport=" / "--adminport="
        bool fileWritten;
    };
    const Case cases[] = {
        {"port file names a free port", true, "%d", false, 0, true},
        {"port file with blanks and a sign", true, "  +%d", false, 0, true},
        {"given port: the file is not read", false, "%d", true, 0, true},
        {"agent with a parent port writes no file", false, "", true, 6882, false},
    };
    // All the cases share one folder, so each begins by removing the port file that the one before
    // may have left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t free = FreeLoopbackPort();
        ASSERT_GT(free, 0);
        std::remove(portFile.c_str());
        if (*c.fileForm != '\0') {
            char text[32];
            // In the third case the file says 1125 while the free port is given, so binding the
            // free port shows that the file had no say.
            std::snprintf(text, sizeof(text), c.fileForm, c.fileHoldsPort ? free : 1125);
            std::ofstream(portFile) << text;
        }
        GetAgentOptions().parentPort = c.parentPort;
        int32_t port = c.givePort ? free : 0;
        const bool started = StartLocalServer(&port, true, 1);
        // Put back before the assertion, because a failing assertion leaves the test at once and
        // the option would stay set for the tests after it.
        GetAgentOptions().parentPort = 0;
        ASSERT_TRUE(started);
        EXPECT_EQ(port, free);
        EXPECT_EQ(GetPreviousAgentPort(), 0) << "the previous port is the bound one, or the file was not read";
        if (c.fileWritten) {
            // The bound port is written as bare digits, so the blanks and the sign of the second
            // case are gone afterwards.
            EXPECT_EQ(ReadFile(portFile), std::to_string(free));
        } else {
            EXPECT_FALSE(std::filesystem::exists(portFile));
        }
        StopLocalServer();
    }
}

// Held while a test uses the agent's default ports, so that copies of it in other build trees of the
// machine take their turn instead of taking 1120 from each other halfway.
class DefaultPortsLock {
public:
    DefaultPortsLock() {
        const std::string path = (std::filesystem::temp_directory_path() / "duvaz-agent-default-ports.lock").string();
        fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            // Waits until the other holder lets go. The lock ends when the descriptor is closed,
            // also when the test program dies. If the file cannot be opened, the test goes on
            // without a lock.
            flock(fd_, LOCK_EX);
        }
    }
    ~DefaultPortsLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    DefaultPortsLock(const DefaultPortsLock&) = delete;
    DefaultPortsLock& operator=(const DefaultPortsLock&) = delete;

private:
    int fd_ = -1;
};

TEST_F(FrontendTest, PortSelectionAndPortFile) {
    DefaultPortsLock ports;
    std::string portFile = folder_ + "/Agent.dat";
    EXPECT_EQ(GetPortFilePath(), portFile);
    int32_t probe = -1;
    // Takes port 1120 for a moment to learn whether it is free. The lock keeps out only other
    // copies of this test, so another program may still hold the port, and the test is then
    // skipped.
    bool freeDefault = Zentrova::Net::ListenLocal(1120, &probe, true, 1, -1, -1, true, true);
    Zentrova::Net::CloseSocket(&probe);
    if (!freeDefault) {
        GTEST_SKIP() << "port 1120 is taken by something else on this machine";
    }
    int32_t port = StartOnDefaultPorts();
    EXPECT_EQ(port, 1120);
    EXPECT_EQ(ReadFile(portFile), "1120");
    EXPECT_EQ(GetLocalServerPort(), 1120);
    StopLocalServer();
    EXPECT_EQ(GetLocalServerPort(), -1);

    // A given port that is taken: 1120 next. The port file is not read, so no previous port is known.
    std::ofstream(portFile) << "1125";
    int32_t holder = -1;
    const int32_t taken = FreeLoopbackPort();
    // Held for the whole start, so the given port cannot be bound and the next choice must follow.
    ASSERT_TRUE(Zentrova::Net::ListenLocal(static_cast<uint16_t>(taken), &holder, true, 1, -1, -1, true, true));
    port = taken;
    EXPECT_TRUE(StartLocalServer(&port, true, 1));
    Zentrova::Net::CloseSocket(&holder);
    EXPECT_EQ(port, 1120);
    // The file held 1125, and a start that had read it would report that number here.
    EXPECT_EQ(GetPreviousAgentPort(), 0);
    EXPECT_EQ(ReadFile(portFile), "1120");
    StopLocalServer();

    // 1120 taken: a free port of 6881..6999. Other programs of the machine (BitTorrent clients,
    // aria2c in other tests) come and go on these ports, so which one is first cannot be checked;
    // a port the test holds itself must be passed over.
    int32_t blocker = -1;
    ASSERT_TRUE(Zentrova::Net::ListenLocal(1120, &blocker, true, 1, -1, -1, true, true));
    int32_t heldLow = -1;
    // Another program may already have 6881; the test then holds nothing there, and the lower
    // bound checked below is 6881 instead of 6882.
    const bool holdsLow = Zentrova::Net::ListenLocal(6881, &heldLow, true, 1, -1, -1, true, true);
    std::remove(portFile.c_str());
    port = StartOnDefaultPorts();
    // Closed only after the start; released earlier, 1120 would have been bound again.
    Zentrova::Net::CloseSocket(&blocker);
    if (holdsLow) {
        Zentrova::Net::CloseSocket(&heldLow);
    }
    EXPECT_GE(port, holdsLow ? 6882 : 6881);
    EXPECT_LE(port, 6999);
    EXPECT_EQ(ReadFile(portFile), std::to_string(port));
    StopLocalServer();

    // A stored 1119 counts as none, but is remembered as the previous port.
    std::ofstream(portFile) << "1119";
    port = StartOnDefaultPorts();
    EXPECT_EQ(port, 1120);
    // The number read was 1119 and the bound port is 1120; as they differ, the stored one is
    // reported.
    EXPECT_EQ(GetPreviousAgentPort(), 1119);
}

TEST_F(FrontendTest, InterestsRemoveUnwantedResources) {
    ResourcePtr task(new CompositeResource(UriKey("/task", false)));
    ASSERT_TRUE(database_->Insert(UriKey("/task", false), NodePtr(task.Get())));
    task.Reset();
    ClientProcess a;
    ClientProcess b;
    ClientToken tokenA{};
    ClientToken tokenB{};
    // No server is needed here: tokens are issued and revoked by direct calls, under two real
    // processes whose names are simply given.
    ASSERT_TRUE(IssueClientToken("clientA", &tokenA, a.Pid()));
    ASSERT_TRUE(IssueClientToken("clientB", &tokenB, b.Pid()));
    AddUriInterest(tokenA, "/task");
    // The same address in another case must not count again. The count is 1 for the first client
    // and 1 for the second; if it were 3, revoking both would leave 1 and the resource would stay.
    AddUriInterest(tokenA, "/TASK");
    AddUriInterest(tokenB, "/task");

    json::Object saved;
    SaveActiveProcesses(*GetProcessRegistry(), saved);
    std::string text;
    json::Writer::Write(saved, text);
    EXPECT_NE(text.find("\"process_name\" : \"clientA\""), std::string::npos) << text;

    // The count goes from 2 to 1, and the resource stays until the second revocation brings it to
    // 0.
    RevokeToken(tokenA);
    EXPECT_TRUE(database_->Find(UriKey("/task", false))) << "another client still wants it";
    RevokeToken(tokenB);
    EXPECT_FALSE(database_->Find(UriKey("/task", false)));
    EXPECT_FALSE(HasAuthorizedClient());
    const std::string log = LogText();
    const std::string removal = "Removing uri \"/task\" since it has no process interested in it.\n";
    const size_t at = log.find(removal);
    EXPECT_NE(at, std::string::npos) << log;
    // The search goes on one character after the first match, so finding nothing means exactly one
    // such line.
    EXPECT_EQ(log.find(removal, at + 1), std::string::npos) << "logged once";
}

}  // namespace
}  // namespace Duvaz
