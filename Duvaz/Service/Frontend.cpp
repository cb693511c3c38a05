/*
 * Binds a local port, opens a pipe named after that port and answers HTTP requests from the
 * resource tree. Starting settles the port first, since the port file and the pipe name are both
 * made from the port really bound. A request then passes the browser guard, the authorization and
 * the tree, in that order, and an early refusal ends it there. One process-wide state object holds
 * the server, the pipe and the settings that the start, the stop and the request callback share.
 */
#include "Duvaz/Service/Frontend.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Duvaz/Resource/Resource.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/Authorization.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Service/PipeDispatcher.h"
#include "Duvaz/Service/ServerLimits.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/Socket.h"
#include "System/Socket/Socket.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

namespace {

constexpr int32_t kReservedPort = 1119;  // the patch service's port: never the agent's
constexpr uint16_t kDefaultPort = 1120;
constexpr uint16_t kRangeFirst = 6881;
constexpr uint16_t kRangeLast = 6999;
constexpr int kPortFileOpenRetries = 10;
constexpr uint32_t kPortFileRetryMs = 100;
constexpr uint32_t kMimeHeaderSize = 15;
constexpr int32_t kUnauthorized = 401;

// One instance per process, handed out by State(). pipeThread is set only while the pipe server
// runs, and previousPort is 0 unless the last start read a number from the port file.
struct FrontendState {
    FrontendSettings settings;
    std::unique_ptr<HttpProtocol> server;
    std::unique_ptr<NamedPipe::Dispatcher> pipe;
    Zentrova::Thread::ThreadHandle* pipeThread = nullptr;
    bool browserGuard = true;
    int32_t previousPort = 0;
};

FrontendState& State() {
    // Built at the first call, so it does not depend on the order in which static objects of
    // different files are set up.
    static FrontendState state;
    return state;
}

std::string AgentDirectory() {
    const std::string& folder = State().settings.agentDirectory;
    return folder.empty() ? std::string(Util::GetAgentDirectory()) : folder;
}

std::string BundleName() {
    const std::string& name = State().settings.bundleName;
    return name.empty() ? std::string(Util::GetBundleName()) : name;
}

// Requests from web pages carry these; a browser never gets an answer from the agent.
bool IsBrowserRequest(const std::string& headers) {
    // NextHeaderLine moves position forward, so each round looks at the next header line.
    size_t position = 0;
    std::string name;
    std::string value;
    while (NextHeaderLine(headers, position, name, value)) {
        if (Zentrova::String::EqualNoCase(name.c_str(), "Referer")) {
            return true;
        }
        // The header name is matched in any case, the value only as the exact prefix "Mozilla". A
        // value shorter than seven characters compares as different, so no length check is needed.
        if (Zentrova::String::EqualNoCase(name.c_str(), "User-Agent") && value.compare(0, 7, "Mozilla") == 0) {
            return true;
        }
    }
    return false;
}

// The processes that hold tokens: a client that asks again is found without a search.
std::vector<int32_t> KnownClientPids() {
    // The ids are copied out under the registry's mutex, so the search for the peer that uses them
    // runs without holding it. Without an open database the list is empty.
    std::vector<int32_t> pids;
    if (ProcessRegistry* registry = GetProcessRegistry()) {
        Zentrova::Lock::ScopedLock lock(registry->GetMutex());
        for (const auto& entry : registry->Clients()) {
            pids.push_back(entry.first);
        }
    }
    return pids;
}

// This end's and the other end's address of the request's connection.
bool ConnectionAddresses(HttpRequest* request, Zentrova::Net::Address* local, Zentrova::Net::Address* remote) {
    // An HTTPJob has a socket that can be asked for both ends. For any other request the local end
    // is put together from the loopback address and the bound port, and only the other end comes
    // from the request.
    if (auto* job = dynamic_cast<HTTPJob*>(request)) {
        return Zentrova::Net::GetLocalAddress(job->Socket(), local) &&
               Zentrova::Net::GetPeerAddress(job->Socket(), remote);
    }
    const Zentrova::Net::Address* peer = request->GetPeerAddress();
    int32_t port = GetLocalServerPort();
    if (peer == nullptr || port < 1) {
        return false;
    }
    *local = Zentrova::Net::MakeAddress(Zentrova::Platform::LoopbackAddressBe(), static_cast<uint16_t>(port));
    *remote = *peer;
    return true;
}

// The kernel's owner of the connection, for the handlers that must know who sent a request (no
// claim is taken here).
bool FindConnectionSender(HttpRequest* request, RequestSender* out) {
    Zentrova::Net::Address local;
    Zentrova::Net::Address remote;
    Zentrova::Platform::TcpPeer peer;
    if (!ConnectionAddresses(request, &local, &remote) ||
        !Zentrova::Platform::FindTcpPeer(local, remote, &peer, KnownClientPids()) || peer.pid < 1) {
        // A process id below 1 names no single process, so it counts as not found and *out stays
        // untouched.
        return false;
    }
    out->pid = peer.pid;
    out->uid = peer.uid;
    return true;
}

// Gives authorization the process behind the connection. Unlike FindConnectionSender it also
// passes on the "pid:" claim. An owner that cannot be found comes back as a default PeerProcess,
// not as an error.
PeerProcess FindConnectionOwner(HttpRequest* request) {
    Zentrova::Net::Address local;
    Zentrova::Net::Address remote;
    if (!ConnectionAddresses(request, &local, &remote)) {
        return {};
    }
    // An agent running as a normal user cannot read root's descriptors, so an elevated child is
    // found by its "pid:" claim, which only holds when the kernel says the socket is root's.
    std::string claim;
    // No header gives -1, which names no process; a header without a number gives 0.
    const int32_t claimedPid =
        FindHeaderValue(request->GetHeaderText(), "pid:", true, &claim) ? std::atoi(claim.c_str()) : -1;
    Zentrova::Platform::TcpPeer found;
    if (!Zentrova::Platform::FindTcpPeerOrRootClaim(local, remote, claimedPid, &found, KnownClientPids())) {
        return {};
    }
    return {found.pid, found.uid};
}

// Tries the ports first..last with OnHttpRequest as the callback; a single port is given as a
// range of one, as 1120..1120.
bool TryListen(HttpProtocol* server, bool loopbackOnly, uint16_t first, uint16_t last) {
    return server->Listen(&OnHttpRequest, nullptr, loopbackOnly, first, last, nullptr);
}

int32_t ParseLeadingInteger(const std::string& text) { return static_cast<int32_t>(std::atoi(text.c_str())); }

}  // namespace

void SetFrontendSettings(const FrontendSettings& settings) { State().settings = settings; }

bool StartFrontend(const AgentOptions& options, int32_t* port) {
    // The elevated option is looked at first, so an elevated agent keeps its mode even when
    // noHttpAuth is set as well.
    int32_t mode = kAuthorizeNormal;
    if (options.elevated) {
        mode = kAuthorizeElevated;
    } else if (options.noHttpAuth) {
        mode = kAuthorizeNone;
    }
    *port = options.port;
    return StartLocalServer(port, !options.allowExternIp, mode);
}

bool StopFrontend() { return StopLocalServer(); }

bool StartLocalServer(int32_t* port, bool browserGuard, int32_t authorizationMode) {
    State().browserGuard = browserGuard;
    SetAuthorizationMode(authorizationMode);
    return InitializeHttpProtocolServer(port, browserGuard);
}

// Settles the port in steps: the given or stored number, then 1120, then the range. *port is both
// input and output, and after success it holds the port really bound.
bool InitializeHttpProtocolServer(int32_t* port, bool loopbackOnly) {
    FrontendState& state = State();
    LogPrintf(kDuvazLog, 0, "Initialize HttpProtocol Server Called.\n");
    // Known only from this start's port file: a given port leaves it 0.
    state.previousPort = 0;
    if (*port == 0) {
        // A stored 1119 is remembered in previousPort before it is dropped from *port. The start
        // then goes on to 1120, and GetPreviousAgentPort answers 1119.
        state.previousPort = ReadPortFile(port);
        if (*port == kReservedPort) {
            *port = 0;
        }
    }
    if (!state.server) {
        state.server = std::make_unique<HttpProtocol>();
    }
    // Set before the first attempt to listen, so that the limits hold from the first connection
    // on.
    state.server->SetLimits(ReadServerLimits(Settings::Instance()));
    // The default is stored in the state, where DispatchToTree looks it up for both transports.
    if (state.settings.requestFunction == nullptr) {
        state.settings.requestFunction = &DispatchRequest;
    }
    bool listening = false;
    // A number outside 1..65535 would be cut to another port by the cast below, so it is passed
    // over and the defaults are tried.
    if (*port > 0 && *port <= 0xFFFF) {
        uint16_t wanted = static_cast<uint16_t>(*port);
        listening = TryListen(state.server.get(), loopbackOnly, wanted, wanted);
    }
    // Each attempt runs only when the ones before it failed.
    listening = listening || TryListen(state.server.get(), loopbackOnly, kDefaultPort, kDefaultPort);
    listening = listening || TryListen(state.server.get(), loopbackOnly, kRangeFirst, kRangeLast);
    if (!listening) {
        return false;
    }
    *port = state.server->GetPort();
    WritePortFile(*port);
    // The pipe comes after the port because its name contains the port. A pipe that fails to start
    // is logged and dropped, and the agent goes on with HTTP alone.
    if (!state.pipe) {
        state.pipe = std::make_unique<NamedPipe::Dispatcher>(MakePipeName(GetAgentOptions().elevated, *port));
        if (!Zentrova::NamedPipe::StartServer(state.pipe.get(), &state.pipeThread)) {
            LogPrintf(kAgentErrorsLog, 0, "Failed to start the pipe server.\n");
            state.pipe.reset();
            state.pipeThread = nullptr;
        }
    }
    LogPrintf(kDuvazLog, 0, "Duvaz started on port #%d\n", *port);
    return true;
}

bool StopLocalServer() {
    FrontendState& state = State();
    // Tells how the HTTP server stopped; without a server it stays false, whatever happens to the
    // pipe.
    bool result = false;
    if (state.server) {
        result = state.server->Stop();
        state.server.reset();
    }
    if (state.pipe) {
        // The order matters: Stop asks the pipe server to end, Join waits for its thread, and only
        // then is the dispatcher destroyed. Destroying it earlier would take it away from a thread
        // still using it.
        state.pipe->Stop();
        if (state.pipeThread != nullptr) {
            Zentrova::Thread::Join(state.pipeThread);
            Zentrova::Thread::Release(state.pipeThread);
            state.pipeThread = nullptr;
        }
        state.pipe.reset();
    }
    return result;
}

std::string GetPortFilePath() {
    char path[Util::kFormatBufferSize];
    Util::Sprintf1024(path, "%sAgent.dat", AgentDirectory().c_str());
    return path;
}

int32_t ReadPortFile(int32_t* port) {
    std::string path = GetPortFilePath();
    if (!Zentrova::File::IsFile(path.c_str())) {
        return *port;
    }
    Zentrova::File::FileHandle* handle = nullptr;
    // Counted from 0, the attempts 0 to 9 are each followed by a pause and attempt 10 gives up, so
    // a file that stays closed costs about one second.
    for (int attempt = 0; !Zentrova::File::Open(path.c_str(), 0x1005, &handle); ++attempt) {
        if (attempt == kPortFileOpenRetries) {
            return *port;
        }
        Zentrova::Thread::SleepMs(kPortFileRetryMs);
        LogPrintf(kAgentErrorsLog, 0, "Failed to open %s, Attempt: %d\n", path.c_str(), attempt + 1);
    }
    std::string text;
    Zentrova::File::FileInfo info{};
    // A port is a handful of digits; anything longer is not a port file of ours.
    if (Zentrova::File::GetFileInfo(handle, &info) && info.size > 0 && info.size < 64) {
        text.resize(info.size);
        // A failed read may have filled part of the buffer; clearing it keeps half a number from
        // being taken as a port.
        if (!Zentrova::File::ReadAtExact(handle, text.data(), 0, static_cast<uint32_t>(info.size), 0)) {
            text.clear();
        }
    }
    Zentrova::File::Close(handle);
    // Text such as "  +1120" gives 1120. Text without a leading number gives 0, which
    // InitializeHttpProtocolServer treats as no port.
    if (!text.empty()) {
        *port = ParseLeadingInteger(text);
    }
    return *port;
}

void WritePortFile(int32_t port) {
    // An agent started with a parent port leaves the port file as it is.
    if (GetAgentOptions().parentPort != 0) {
        return;
    }
    std::string path = GetPortFilePath();
    Zentrova::File::FileHandle* handle = nullptr;
    if (!Zentrova::File::Open(path.c_str(), 0x402, &handle)) {
        return;
    }
    std::string text = std::to_string(port);
    Zentrova::File::WriteBuffer(handle, text.data(), static_cast<uint32_t>(text.size()));
    Zentrova::File::Close(handle);
}

std::string MakePipeName(bool elevated, int32_t port) {
    char name[Util::kFormatBufferSize];
    // With the folder "/a/", the bundle "Duvaz.app" and port 1120 this makes "/a/Duvaz.app.1120",
    // which becomes "/a/Duvaz.app.1120.pipe" below. The folder brings its own final slash.
    Util::Sprintf1024(name, "%s%s.%d", AgentDirectory().c_str(), BundleName().c_str(), port);
    std::string text = std::string(name) + ".pipe";
    if (elevated) {
        text += ".admin";
    }
    return text;
}

namespace {

// "<bundle name>.<port>.pipe", or the same with ".admin": the pipe names MakePipeName gives.
bool IsPipeName(const std::string& name, const std::string& bundle) {
    // The dot is part of the comparison, so a bundle whose name merely begins with this one does
    // not match. A name that is too short compares as different.
    if (name.compare(0, bundle.size() + 1, bundle + ".") != 0) {
        return false;
    }
    size_t at = bundle.size() + 1;
    const size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
        ++at;
    }
    const std::string rest = name.substr(at);
    // At least one digit is required. For "Duvaz.app.1120.pipe" the scan runs from 10 to 14 and
    // leaves ".pipe"; for "Duvaz.app..pipe" it does not move, and the name is rejected.
    return at > digits && (rest == ".pipe" || rest == ".pipe.admin");
}

}  // namespace

int32_t RemoveAbandonedPipes() {
    const std::string folder = AgentDirectory();
    const std::string bundle = BundleName();
    // The names are collected first and the files removed after the folder is closed, so the
    // listing does not change while it is being read.
    std::vector<std::string> candidates;
    if (Zentrova::Platform::Folder* listing = Zentrova::Platform::OpenFolder(folder.c_str())) {
        Zentrova::Platform::FolderEntry entry;
        while (Zentrova::Platform::ReadFolder(listing, &entry)) {
            if (IsPipeName(entry.name, bundle)) {
                candidates.push_back(folder + entry.name);
            }
        }
        Zentrova::Platform::CloseFolder(listing);
    }
    int32_t removed = 0;
    for (const std::string& path : candidates) {
        // The name only makes a file a candidate; this call decides whether it goes, and only real
        // removals are counted.
        if (Zentrova::Platform::RemoveAbandonedSocketFile(path)) {
            LogPrintf(kDuvazLog, 0, "Removed the pipe %s: no agent listens on it.\n", path.c_str());
            ++removed;
        }
    }
    return removed;
}

int32_t GetLocalServerPort() {
    FrontendState& state = State();
    if (!state.server || !state.server->IsRunning()) {
        return -1;
    }
    return state.server->GetPort();
}

int32_t GetPreviousAgentPort() {
    // A previous port of 0 gives 0 in either case, so callers can take 0 as nothing to report.
    int32_t previous = State().previousPort;
    return previous != GetLocalServerPort() ? previous : 0;
}

void SetJsonFormat(ResourceReply& reply) {
    static const char kText[] = "mimetype: JSON";
    // The text has 14 characters and a terminating NUL, exactly kMimeHeaderSize. When the buffer
    // cannot be grown, the reply keeps the header it had.
    if (reply.header == nullptr || reply.headerCapacity < kMimeHeaderSize) {
        char* grown = reply.grow != nullptr ? reply.grow(reply.header, kMimeHeaderSize) : nullptr;
        if (grown == nullptr) {
            return;
        }
        // The grown buffer may lie elsewhere, so the pointer and the capacity are replaced
        // together.
        reply.header = grown;
        reply.headerCapacity = kMimeHeaderSize;
    }
    Zentrova::String::Copy(reply.header, kText, reply.headerCapacity);
}

void DispatchToTree(const ResourceRequest& request, ResourceReply& reply) {
    RequestFunction function = State().settings.requestFunction;
    if (function == nullptr) {
        reply.status = 404;
        return;
    }
    function(request, reply);
}

void ReportRefusedRequest() {
    RefusalReporter reporter = State().settings.refusalReporter;
    if (reporter != nullptr) {
        reporter();
    } else {
        UsageTracker::Instance().ReportError(7, 0);
    }
}

bool OnHttpRequest(HttpRequest* request, HttpResponse* response) {
    ResourceRequest resourceRequest;
    resourceRequest.verb = request->GetVerb();
    const std::string& raw = request->GetRawUri();
    // The tree is given the path alone: "/agent?x=1" becomes "/agent". Without a question mark
    // find gives npos and the whole text is kept.
    resourceRequest.uri = raw.substr(0, raw.find('?'));
    resourceRequest.body = request->GetBody();
    resourceRequest.query = request->GetParameterValues();
    resourceRequest.headers = request->GetHeaderText();
    // Looked up only when a handler asks. The lambda keeps a bare pointer to the request, so it
    // must not be called after this function returns.
    resourceRequest.findSender = [request](RequestSender* out) { return FindConnectionSender(request, out); };
    // Checked before authorization, so a browser's request is given no token and is not reported
    // as refused.
    if (State().browserGuard && IsBrowserRequest(resourceRequest.headers)) {
        return false;
    }
    RequestPeer peer;
    peer.kind = RequestPeer::kTcp;
    // Passed as a function too, which leaves it to the authorization whether the owner has to be
    // found at all.
    peer.findOwner = [request] { return FindConnectionOwner(request); };
    if (!AuthorizeRequest(resourceRequest.verb, resourceRequest.uri, peer, resourceRequest.headers,
                          &resourceRequest.token)) {
        ReportRefusedRequest();
        response->status = kUnauthorized;
        return true;
    }
    OwnedReply reply;
    SetJsonFormat(reply.Get());
    DispatchToTree(resourceRequest, reply.Get());
    // A handler may leave the body null; the answer then consists of the status alone.
    if (reply.Get().body != nullptr) {
        response->Append(reply.Get().body);
    }
    response->status = reply.Get().status;
    return true;
}

}  // namespace Duvaz
