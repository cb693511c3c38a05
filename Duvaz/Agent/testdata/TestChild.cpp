// The child processes of the agent module's tests, started with posix_spawn so that nothing of the
// multithreaded test program runs in them. Modes:
//   token <port> <pid>  as an elevated agent, asks whether the process pid (owning port) may get this
//                       agent's token; exits 0 when it may, 1 when not
//   nobody              becomes the user nobody, says "ready" on standard output, then waits
//   wait                waits until it is killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Duvaz/Agent/Transport.h"
#include "Duvaz/Service/AgentOptions.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "token") == 0) {
        Duvaz::GetAgentOptions().elevated = true;
        Duvaz::PeerAgent record;
        record.port = std::atoi(argv[2]);
        record.pid = std::atoi(argv[3]);
        return Duvaz::MayReceiveToken(record) ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "nobody") == 0) {
        const uid_t nobody = 65534;
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) {
            return 2;
        }
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        for (;;) {
            pause();
        }
    }
    std::fprintf(stderr, "usage: %s token <port> <pid> | nobody | wait\n", argv[0]);
    return 64;
}
