#include "Duvaz/Service/Authorization.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "System/Platform/Process.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

std::atomic<int32_t> gMode{kAuthorizeNormal};

constexpr size_t kNameBufferSize = 1024;

size_t FindNoCase(const std::string& text, const char* name) {
    size_t length = std::strlen(name);
    for (size_t i = 0; i + length <= text.size(); ++i) {
        if (Zentrova::String::EqualsNoCaseN(text.c_str() + i, name, length)) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

void SetAuthorizationMode(int32_t mode) { gMode.store(mode); }
int32_t GetAuthorizationMode() { return gMode.load(); }

bool FindHeaderValue(const std::string& headers, const char* name, bool ignoreCase, std::string* value) {
    size_t at = ignoreCase ? FindNoCase(headers, name) : headers.find(name);
    if (at == std::string::npos) {
        return false;
    }
    size_t start = at + std::strlen(name);
    size_t end = headers.find('\n', start);
    *value = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
    Util::TrimBlanks(*value);
    return true;
}

bool IsAdmittedUser(uint32_t uid) {
    static const uint32_t own = Zentrova::Platform::EffectiveUserId();
    return uid == own || uid == 0;
}

bool AuthorizeByPeer(const RequestPeer& peer, ClientToken* token, int32_t headerPid) {
    PeerProcess found;
    if (peer.kind == RequestPeer::kTcp) {
        // What a TCP client says about itself is never believed: only the kernel's owner counts.
        if (peer.findOwner) {
            found = peer.findOwner();
        }
    } else if (headerPid > 0 && headerPid == peer.pipePeer.pid) {
        found = peer.pipePeer;
    }
    const int32_t pid = found.pid;
    if (pid < 1) {
        // The kernel names the user of a TCP connection, but only that user's (and the superuser's)
        // open files show which process holds it: a superuser's client says who it is in "pid:".
        if (found.uid != kUnknownUser) {
            const char* why = found.uid == 0 ? " (a client of the superuser names its process id in a \"pid:\" header)"
                              : IsAdmittedUser(found.uid) ? ""
                                                          : "; this agent admits only its own user and the superuser";
            LogPrintf(kAgentErrorsLog, 0, "Refused a client of user %u: its process cannot be found%s.\n", found.uid,
                      why);
        }
        return false;
    }
    if (!IsAdmittedUser(found.uid)) {
        LogPrintf(kAgentErrorsLog, 0,
                  "Refused a client of another user: process %d runs as user %u; this agent admits only user %u "
                  "and the superuser.\n",
                  pid, found.uid, Zentrova::Platform::EffectiveUserId());
        return false;
    }
    char name[kNameBufferSize] = {};
    if (!Zentrova::Process::GetName(pid, name, sizeof(name))) {
        return false;
    }
    ProcessRegistry* registry = GetProcessRegistry();
    if (registry == nullptr || registry->IsRefusedName(name)) {
        return false;
    }
    return IssueClientToken(name, token, pid);
}

bool AuthorizeRequest(int32_t verb, const std::string& path, const RequestPeer& peer, std::string& headers,
                      ClientToken* token) {
    int32_t mode = GetAuthorizationMode();
    if (mode == kAuthorizeNone) {
        return true;
    }
    token->fill(0);
    std::string text;
    if (FindHeaderValue(headers, "Authorization:", false, &text)) {
        ClientToken sent{};
        if (TokenFromText(text, &sent) && IsTokenRegistered(sent)) {
            *token = sent;
            return true;
        }
    }
    if (mode != kAuthorizeNormal || verb != kVerbGet || path != "/agent") {
        return false;
    }
    int32_t headerPid = -1;
    if (FindHeaderValue(headers, "pid:", true, &text)) {
        headerPid = static_cast<int32_t>(std::atoi(text.c_str()));
    }
    if (!AuthorizeByPeer(peer, token, headerPid)) {
        token->fill(0);
        return false;
    }
    headers += "Authorization:" + TokenToText(*token) + "\n";
    return true;
}

}  // namespace Duvaz
