// The per-request admission decision of the local interface. A client names itself with its token
// ("Authorization:" and 32 hexadecimal digits); a client without a valid token may ask GET "/agent"
// to be admitted, and is then identified by the system, never by what it claims: on TCP the kernel
// names the process that owns the other end of the connection, on the pipe the socket's peer
// credentials must match the "pid:" header line. Browsers (by process name) are never admitted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Duvaz/Service/ClientToken.h"

namespace Duvaz {

// 0 accept every request ("--nohttpauth"), 1 normal agent, 2 elevated agent (tokens tested, never
// issued over the local interface).
enum AuthorizationMode : int32_t { kAuthorizeNone = 0, kAuthorizeNormal = 1, kAuthorizeElevated = 2 };

// Who is at the other end, as the transport can tell.
struct RequestPeer {
    enum Kind { kTcp, kPipe } kind = kTcp;
    // TCP: finds the owning process (-1 when none); asked only when a token must be issued.
    std::function<int32_t()> findOwner;
    // Pipe: the peer's process id from the socket's credentials (-1 when unknown).
    int32_t pipePid = -1;
};

void SetAuthorizationMode(int32_t mode);
int32_t GetAuthorizationMode();

// Decides whether the request may reach the resource tree. headers is the request's header text; when
// a token is issued, "Authorization:<32 digits>\n" is appended so that the tree sees it. token
// receives the accepted or issued token (zero in mode 0 and when refused).
bool AuthorizeRequest(int32_t verb, const std::string& path, const RequestPeer& peer, std::string& headers,
                      ClientToken* token);
// Identifies the peer process and issues its token; false when it cannot be identified, its name
// cannot be read, it is a browser, or no token can be made.
bool AuthorizeByPeer(const RequestPeer& peer, ClientToken* token, int32_t headerPid);

// The value of the first header line holding name (exact bytes, or ignoring case), up to the next
// line feed, blanks and tabs trimmed; false when no line holds it.
bool FindHeaderValue(const std::string& headers, const char* name, bool ignoreCase, std::string* value);

}  // namespace Duvaz
