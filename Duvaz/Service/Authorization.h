// The per-request admission decision of the local interface. A client names itself with its token
// ("Authorization:" and 32 hexadecimal digits); a client without a valid token may ask GET "/agent"
// to be admitted, and is then identified by the system, never by what it claims: on TCP the kernel
// names the process that owns the other end of the connection and its user, on the pipe the socket's
// peer credentials must match the "pid:" header line. Only processes of the agent's own user and of
// the superuser are admitted; browsers (by process name) never are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Duvaz/Service/ClientToken.h"

namespace Duvaz {

// 0 accept every request ("--nohttpauth"), 1 normal agent, 2 elevated agent (tokens tested, never
// issued over the local interface).
enum AuthorizationMode : int32_t { kAuthorizeNone = 0, kAuthorizeNormal = 1, kAuthorizeElevated = 2 };

inline constexpr uint32_t kUnknownUser = 0xFFFFFFFFu;

// A process at the other end and the user the kernel says owns its end of the connection.
struct PeerProcess {
    int32_t pid = -1;  // -1 when none is found
    uint32_t uid = kUnknownUser;
};

// Who is at the other end, as the transport can tell.
struct RequestPeer {
    enum Kind { kTcp, kPipe } kind = kTcp;
    // TCP: finds the owning process and user; asked only when a token must be issued.
    std::function<PeerProcess()> findOwner;
    // Pipe: the peer's process and user from the socket's credentials.
    PeerProcess pipePeer;
};

void SetAuthorizationMode(int32_t mode);
int32_t GetAuthorizationMode();

// Decides whether the request may reach the resource tree. headers is the request's header text; when
// a token is issued, "Authorization:<32 digits>\n" is appended so that the tree sees it. token
// receives the accepted or issued token (zero in mode 0 and when refused).
bool AuthorizeRequest(int32_t verb, const std::string& path, const RequestPeer& peer, std::string& headers,
                      ClientToken* token);
// Identifies the peer process and issues its token; false when it cannot be identified, runs as
// another user than the agent's (or the superuser), its name cannot be read, it is a browser, or no
// token can be made. A process of another user is named in "Logs/AgentErrors.log".
bool AuthorizeByPeer(const RequestPeer& peer, ClientToken* token, int32_t headerPid);
// Whether the user may be admitted: the agent's own (effective) user, or the superuser.
bool IsAdmittedUser(uint32_t uid);

// The value of the first header line holding name (exact bytes, or ignoring case), up to the next
// line feed, blanks and tabs trimmed; false when no line holds it.
bool FindHeaderValue(const std::string& headers, const char* name, bool ignoreCase, std::string* value);

}  // namespace Duvaz
