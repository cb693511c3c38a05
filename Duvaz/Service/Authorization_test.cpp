// Admission of a client that asks for its token: which users the agent admits over each transport.
#include "Duvaz/Service/Authorization.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Duvaz/Resource/TestSupport.h"
#include "Duvaz/Service/ClientRegistry.h"

namespace Duvaz {
namespace {

class AdmissionTest : public Testing::ResourceTest {
protected:
    void SetUp() override {
        Testing::ResourceTest::SetUp();
        SetAuthorizationMode(kAuthorizeNormal);
    }

    static RequestPeer Tcp(PeerProcess owner) {
        RequestPeer peer;
        peer.kind = RequestPeer::kTcp;
        peer.findOwner = [owner] { return owner; };
        return peer;
    }

    static RequestPeer Pipe(PeerProcess credentials) {
        RequestPeer peer;
        peer.kind = RequestPeer::kPipe;
        peer.pipePeer = credentials;
        return peer;
    }

    // GET "/agent" without a token, from the peer; the header text holds the pid line of pipe clients.
    bool AskForToken(const RequestPeer& peer, std::string headers, ClientToken* token) {
        return AuthorizeRequest(kVerbGet, "/agent", peer, headers, token) &&
               headers.find("Authorization:" + TokenToText(*token) + "\n") != std::string::npos;
    }
};

TEST_F(AdmissionTest, OnlyTheAgentsOwnUserAndTheSuperuserAreAdmitted) {
    const int32_t self = static_cast<int32_t>(getpid());
    const uint32_t own = static_cast<uint32_t>(geteuid());
    const uint32_t other = own == 4242 ? 4243 : 4242;
    const std::string pidLine = "pid: " + std::to_string(self) + "\n";
    struct Case {
        const char* name;
        RequestPeer peer;
        bool admitted;
    } cases[] = {
        {"TCP, the agent's user", Tcp({self, own}), true},
        {"TCP, the superuser", Tcp({self, 0}), true},
        {"TCP, another user", Tcp({self, other}), false},
        {"TCP, an owner the kernel could not tell", Tcp({self, kUnknownUser}), false},
        {"pipe, the agent's user", Pipe({self, own}), true},
        {"pipe, another user", Pipe({self, other}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientToken token{};
        EXPECT_EQ(AskForToken(c.peer, pidLine, &token), c.admitted);
        EXPECT_EQ(IsZeroToken(token), !c.admitted);
        EXPECT_EQ(IsTokenRegistered(token), c.admitted);
    }
    const std::string log = Testing::ReadRunLog(kAgentErrorsLog);
    const std::string refusal = "Refused a client of another user: process " + std::to_string(self) + " runs as user ";
    EXPECT_NE(log.find(refusal + std::to_string(other) + "; this agent admits only user " + std::to_string(own)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(refusal + std::to_string(kUnknownUser) + ";"), std::string::npos) << log;
}

TEST_F(AdmissionTest, APipeClientMustBeThePeerItNames) {
    const int32_t self = static_cast<int32_t>(getpid());
    ClientToken token{};
    EXPECT_FALSE(AskForToken(Pipe({self, static_cast<uint32_t>(geteuid())}), "pid: 1\n", &token));
    EXPECT_FALSE(AskForToken(Pipe({self, static_cast<uint32_t>(geteuid())}), "", &token));
    EXPECT_TRUE(IsZeroToken(token));
    // Not a question of the user: nothing is logged about one.
    EXPECT_EQ(Testing::ReadRunLog(kAgentErrorsLog).find("Refused a client"), std::string::npos);
}

// The check of every request watches the admitted process itself: its token goes with it, whether it
// was issued now or registered by an earlier run (restored entries, watched from their first check).
TEST_F(AdmissionTest, ATokenHoldsOnlyWhileItsOwnProcessRuns) {
    for (bool restored : {false, true}) {
        SCOPED_TRACE(restored ? "an entry of an earlier run" : "a token issued now");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        ClientToken token{};
        if (restored) {
            ASSERT_TRUE(MakeRandomToken(&token));
            RegisterClient(*GetProcessRegistry(), "client", token, child);
        } else {
            ASSERT_TRUE(IssueClientToken("client", &token, child));
        }
        EXPECT_TRUE(IsTokenRegistered(token));
        EXPECT_TRUE(IsTokenRegistered(token));  // the second check asks the watch
        ASSERT_EQ(kill(child, SIGKILL), 0);
        // Ended but not reaped: a zombie is no client.
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
        EXPECT_FALSE(IsTokenRegistered(token));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_FALSE(IsTokenRegistered(token));
        ValidateClients();
        EXPECT_EQ(GetProcessRegistry()->Clients().count(child), 0u);
    }
}

}  // namespace
}  // namespace Duvaz
