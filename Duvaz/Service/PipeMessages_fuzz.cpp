// Feeds arbitrary bytes to the agent's named-pipe server as a client's socket would bring them:
// length-prefixed messages, read by the server's own steps from one end of a socket pair, each
// complete one parsed into its four fields and authorized, with the process at the other end
// unknown. The bytes are served twice: with the agent's authorization (every message is refused,
// as no token is registered) and with none (every message reaches the tree, which is absent here).
// Each message gets exactly one reply: the four bytes of its status (401 for one of fewer fields).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Duvaz/Service/Authorization.h"
#include "Duvaz/Service/PipeDispatcher.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Log/Log.h"
#include "System/Pipe/Pipe.h"

namespace {

namespace Pipe = Zentrova::NamedPipe;

// Comfortably below what a socket pair holds, so that the whole input is written before it is read.
constexpr size_t kMaxInput = 64 * 1024;

int32_t StatusOf(const std::string& reply) {
    int32_t status = 0;
    if (reply.size() != sizeof(status)) {
        std::abort();  // neither a refusal nor the absent tree writes a body
    }
    std::memcpy(&status, reply.data(), sizeof(status));
    return status;
}

void Serve(const uint8_t* data, size_t size, int32_t mode, int32_t fieldsStatus) {
    Duvaz::SetAuthorizationMode(mode);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = write(ends[1], data + done, size - done);
        if (wrote <= 0) {
            std::abort();
        }
        done += static_cast<size_t>(wrote);
    }
    shutdown(ends[1], SHUT_WR);

    Duvaz::NamedPipe::Dispatcher dispatcher("/tmp/duvaz-pipe-fuzz");
    Pipe::Connection record;
    record.socket = ends[0];
    record.peer.pid = 0;  // a peer the kernel could not name
    const std::string name = dispatcher.GetName();
    // Every read takes at least one byte or ends the connection.
    for (size_t reads = 0; reads <= size + 1; ++reads) {
        const Pipe::ReadResult result = Pipe::ReadMessage(&dispatcher, &record, name);
        if (result == Pipe::ReadResult::kClosed) {
            break;
        }
        if (result == Pipe::ReadResult::kComplete) {
            const bool fourFields = std::count(record.message.begin(), record.message.end(), '\0') >= 3;
            Pipe::Deliver(&dispatcher, &record);
            std::string reply;
            dispatcher.GetResponse(reply);
            if (StatusOf(reply) != (fourFields ? fieldsStatus : 401)) {
                std::abort();
            }
        }
    }
    close(ends[0]);
    close(ends[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    Duvaz::UsageTracker::Instance().Stop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    Serve(data, size, Duvaz::kAuthorizeNormal, 401);
    Serve(data, size, Duvaz::kAuthorizeNone, 404);
    return 0;
}
