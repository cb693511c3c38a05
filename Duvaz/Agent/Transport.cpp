#include "Duvaz/Agent/Transport.h"

#include <cstring>
#include <memory>
#include <strings.h>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/AgentPlatform.h"
#include "Duvaz/Agent/ElevatedOperations.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Service/ClientToken.h"
#include "Duvaz/Service/Frontend.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Util.h"
#include "System/Process/Process.h"
#include "System/Socket/Socket.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Transport {

void Request::Reset() {
    method.clear();
    path.clear();
    server.clear();
    port = 0;
    headers.clear();
    body = nullptr;
    bodyLength = 0;
    pipeName.clear();
    mode = kPipeThenHttp;
    url.clear();
}

int32_t Request::Send(Request& request, Response& response) {
    // A status of 0 means the exchange never ran: that is no delivery.
    auto httpDelivered = [&] {
        int32_t status = SendHttp(request, response);
        return status > 0 && status < 400;
    };
    switch (request.mode) {
        case kHttpOnly:
            return httpDelivered() ? 1 : 2;
        case kPipeOnly:
            return SendPipe(request, response) == 0 ? 1 : 2;
        case kHttpThenPipe:
            return httpDelivered() || SendPipe(request, response) == 0 ? 1 : 2;
        case kPipeThenHttp:
            return SendPipe(request, response) == 0 || httpDelivered() ? 1 : 2;
        default:
            return 0;
    }
}

int32_t Request::SendHttp(Request& request, Response& response) {
    auto buffer = std::make_shared<Zentrova::URL::StringBuffer>();
    Zentrova::URL::CallbackPtr callback;
    std::string body;
    if (request.body != nullptr) {
        body.assign(request.body, request.bodyLength);
    }
    Zentrova::URL::Request(&callback, request.method.c_str(), request.body != nullptr ? body.c_str() : nullptr,
                           nullptr, buffer, 60000);
    auto* http = static_cast<Zentrova::URL::HttpCallback*>(callback.get());
    for (const auto& [name, value] : request.headers) {
        http->headers[name] = value;
    }
    Zentrova::URL::Perform(GetUrl(request).c_str(), callback);
    const int32_t status = http->statusCode.load();
    if (status != 0) {
        response.status = status;
        const std::string& text = buffer->Text();
        response.bytes.assign(text.begin(), text.end());
    }
    return response.status;
}

const std::string& Request::GetUrl(Request& request) {
    if (request.server.empty()) {
        return request.path;
    }
    if (request.url.empty()) {
        request.url = "http://" + request.server + ":" + std::to_string(request.port) + request.path;
    }
    return request.url;
}

std::string Request::BuildPipeMessage(const Request& request) {
    std::string message = request.method;
    message.push_back('\0');
    message += request.path;
    message.push_back('\0');
    for (const auto& [name, value] : request.headers) {
        message += name + ":" + value + "\n";
    }
    message.push_back('\0');
    if (request.body != nullptr) {
        message.append(request.body, request.bodyLength);
    }
    message.push_back('\0');
    return message;
}

int32_t Request::SendPipe(Request& request, Response& response) {
    ClientDispatcher dispatcher(&response, request.pipeName);
    dispatcher.Queue(BuildPipeMessage(request));
    return Zentrova::NamedPipe::ClientThread(&dispatcher) == 0 && dispatcher.Delivered() ? 0 : -1;
}

ClientDispatcher::ClientDispatcher(Response* response, std::string pipeName)
    : response_(response), pipeName_(std::move(pipeName)) {}

void ClientDispatcher::OnData(const char* bytes, size_t length, bool isLast) {
    inbox_.append(bytes, length);
    if (!isLast) {
        return;
    }
    // A reply too short to hold its status (an empty one too) ends the exchange undelivered.
    if (inbox_.size() >= 4) {
        int32_t status = 0;
        std::memcpy(&status, inbox_.data(), 4);
        response_->status = status;
        response_->bytes.assign(inbox_.begin() + 4, inbox_.end());
        if (!response_->bytes.empty() && response_->bytes.back() == 0) {
            response_->bytes.pop_back();
        }
        delivered_ = true;
    }
    running_ = false;
}

void ClientDispatcher::GetResponse(std::string& text) {
    text.clear();
    if (!outbox_.empty()) {
        text = std::move(outbox_.front());
        outbox_.pop_front();
    }
}

void ClientDispatcher::LogError(const char* format, const char* name, int error) {
    LogPrintf(Duvaz::kAgentClientLog, 0, format, name, error);
}

}  // namespace Transport

int32_t TransportRequest(const char* url, int32_t port, bool admin, const char* method, const char* authorization,
                         const char* body, std::string& out) {
    Transport::Request request;
    request.pipeName = Duvaz::MakePipeName(admin, port);
    request.port = port;
    request.method = method != nullptr ? method : "GET";

    const std::string text = url != nullptr ? url : "";
    const size_t query = text.find('?');
    const size_t slash = text.rfind('/', query == std::string::npos ? std::string::npos : query);
    request.path = "/" + (slash == std::string::npos ? text : text.substr(slash + 1));

    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const size_t start = std::min(text.size(), colon + 3);
        const size_t end = text.find_first_of(":/", start);
        request.server = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    } else {
        LogPrintf(Duvaz::kAgentErrorsLog, 0, "TransportRequest: Unabled to extract server from url (%s).\n",
                  text.c_str());
    }
    if (authorization != nullptr) {
        request.headers["Authorization"] = authorization;
    }
    request.headers["pid"] = std::to_string(Zentrova::Process::GetCurrentId());
    request.body = body;
    request.bodyLength = body != nullptr ? static_cast<uint32_t>(std::strlen(body)) : 0;
    if (!admin) {
        request.mode = Transport::Request::kHttpOnly;
    }
    Transport::Response response;
    if (Transport::Request::Send(request, response) != 1) {
        return 404;
    }
    out.assign(response.bytes.begin(), response.bytes.end());
    return response.status;
}

int32_t TransportGet(const char* url, int32_t port, bool admin, const char* authorization, std::string& out) {
    return TransportRequest(url, port, admin, "GET", authorization, nullptr, out);
}

int32_t TransportPost(const char* url, int32_t port, bool admin, const char* body, const char* authorization,
                      std::string& out) {
    return TransportRequest(url, port, admin, "POST", authorization, body, out);
}

int32_t TransportDelete(const char* url, int32_t port, bool admin, const char* body, const char* authorization,
                        std::string& out) {
    return TransportRequest(url, port, admin, "DELETE", authorization, body, out);
}

namespace Duvaz {

namespace {

std::string AgentUrl(int32_t port, const char* path) {
    char url[1024];
    Util::Sprintf1024(url, "http://127.0.0.1:%d%s", port, path);
    return url;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

int32_t FindPortOwner(int32_t port) {
    int32_t socket = -1;
    if (!Zentrova::Net::Connect("127.0.0.1", static_cast<uint16_t>(port), &socket, 0, 0, true)) {
        Zentrova::Net::CloseSocket(&socket);
        return -1;
    }
    // The other end has a process only once the server has accepted the connection.
    int32_t owner = -1;
    for (int attempt = 0; attempt < 50 && owner < 0; ++attempt) {
        owner = Zentrova::Net::FindPeerProcess(socket);
        if (owner < 0) {
            Zentrova::Thread::SleepMs(10);
        }
    }
    Zentrova::Net::CloseSocket(&socket);
    return owner;
}

bool MayReceiveToken(const PeerAgent& record) {
    if (!GetAgentOptions().elevated) {
        return true;
    }
    // The pid is what the peer said of itself; only the kernel's owner of its port confirms it.
    if (record.pid <= 0 || FindPortOwner(record.port) != record.pid) {
        return false;
    }
    // Only this very program is a parent: not any process of the user that listens on the port.
    if (!AgentPlatform::RunsOwnProgram(record.pid)) {
        return false;
    }
    if (AgentPlatform::IsAncestorOfSelf(record.pid)) {
        return true;
    }
    uint32_t uid = 0;
    return AgentPlatform::GetProcessUserId(record.pid, &uid) && uid == AgentPlatform::GetInvokingUserId();
}

PeerAgent& GetParentAgentConnection() {
    static PeerAgent record;
    return record;
}

void SetPeerPort(PeerAgent& record, int32_t port) { record.port = port; }

void FillPeerRecord(PeerAgent& record, const json::Object& members) {
    for (const json::Object::Member& member : members) {
        const std::string& name = member.name;
        if (const json::String* text = member.element.As<json::String>()) {
            if (EqualsIgnoringCase(name, "authorization")) {
                record.authorization = text->Value();
            } else if (EqualsIgnoringCase(name, "type")) {
                record.type = text->Value();
            } else if (EqualsIgnoringCase(name, "version")) {
                record.version = text->Value();
            }
        } else if (const json::Number* number = member.element.As<json::Number>()) {
            if (EqualsIgnoringCase(name, "port")) {
                record.port = Json::TruncateToInt32(number->Value());
            } else if (EqualsIgnoringCase(name, "pid")) {
                record.pid = Json::TruncateToInt32(number->Value());
            }
        }
    }
}

bool FetchPeerInfo(PeerAgent& record) {
    const std::string url = AgentUrl(record.port, "/agent");
    std::string out;
    const int32_t status = TransportRequest(url.c_str(), record.port, record.admin, "GET", nullptr, nullptr, out);
    if (status != 200) {
        return false;
    }
    JsonDocument document(out);
    if (document.IsValid()) {
        FillPeerRecord(record, document.GetObject());
    }
    return record.pid != -1 && !record.authorization.empty();
}

std::string FormatRegistrationBody(int32_t pid, const std::string& version, bool admin, int32_t port,
                                   const std::string& token, const std::string& type) {
    char body[1024];
    Util::Sprintf1024(body,
                      "{\r\n\t\"pid\": %d,\r\n\t\"version\": \"%s\",\r\n\t\"admin\": %s,\r\n\t\"port\": %d,\r\n"
                      "\t\"authorization\": \"%s\",\r\n\t\"type\": \"%s\"\r\n}\r\n",
                      pid, version.c_str(), admin ? "true" : "false", port, token.c_str(), type.c_str());
    return body;
}

std::string FormatForcedShutdownBody() { return "{\r\n\t\"forced_shutdown\": true\r\n}\r\n"; }

bool RegisterWithParent(PeerAgent& record) {
    const std::string url = AgentUrl(record.port, "/spawned");
    if (!MayReceiveToken(record)) {
        LogPrintf(kAgentErrorsLog, 0,
                  "AgentCommunication: The agent on port %d (pid %d) did not start this agent; no token "
                  "is handed to it.\n",
                  record.port, record.pid);
        return false;
    }
    // Before the token leaves: the parent may send its first command as soon as it has it.
    if (GetAgentOptions().elevated) {
        AdoptParentAgent(record);
    }
    ClientToken token{};
    if (!IssueClientToken(Util::GetBundleName(), &token, record.pid)) {
        LogPrintf(kAgentErrorsLog, 0, "AgentCommunication: No token could be issued for the parent.\n");
        return false;
    }
    const std::string body =
        FormatRegistrationBody(Zentrova::Process::GetCurrentId(), GetAgentVersion(), AgentPlatform::IsRunningAsRoot(),
                               GetAgentPort(), TokenToText(token), GetAgentBuildType().name);
    std::string out;
    const int32_t status = TransportRequest(url.c_str(), record.port, record.admin, "POST",
                                            record.authorization.c_str(), body.c_str(), out);
    if (status == 200) {
        return true;
    }
    LogPrintf(kDuvazLog, 0, "AgentCommunication: Received %d when posting child data to parent Duvaz.\n", status);
    return false;
}

bool ConnectToPeer(PeerAgent& record, bool registerWithParent) {
    const uint32_t start = static_cast<uint32_t>(Zentrova::Time::MonotonicMs());
    do {
        if (FetchPeerInfo(record)) {
            if (!registerWithParent || RegisterWithParent(record)) {
                return true;
            }
            LogPrintf(kDuvazLog, 0,
                      "AgentCommunication: Could not send process information to parent Duvaz. Trying "
                      "again.\n");
        } else {
            LogPrintf(kDuvazLog, 0,
                      "AgentCommunication: Could not establish a connection to parent Duvaz. Trying "
                      "again.\n");
        }
        Zentrova::Thread::SleepMs(100);
    } while (Zentrova::Time::TickDelta(start, static_cast<uint32_t>(Zentrova::Time::MonotonicMs())) < 30001);
    LogPrintf(kAgentErrorsLog, 0,
              "AgentCommunication: Failed to establish a connection to the parent Duvaz on port %d.\n", record.port);
    return false;
}

bool IsSameAgent(PeerAgent& record, const std::string& version, const std::string& type) {
    return FetchPeerInfo(record) && EqualsIgnoringCase(record.type, type) && EqualsIgnoringCase(record.version, version);
}

const UriKey& ForcedShutdownEventKey() {
    static const UriKey key("forced shutdown event", false);
    return key;
}

bool ForcedShutdownEvent::Run() {
    GetShutdownState().shutdownRequested = true;
    return true;
}

void RegisterForcedShutdownEvent() {
    // "admin_idle_ms" shortens the idle time for tests.
    const int32_t idle = Settings::Instance().GetInt("admin_idle_ms", 300000);
    EventManager::Instance().RegisterPeriodicEvent(AgentEventPtr(new ForcedShutdownEvent), idle, idle);
}

void ResetForcedShutdownTimer() { EventManager::Instance().ResetPeriodicTimer(ForcedShutdownEventKey()); }

}  // namespace Duvaz

void ForceShutdownRetailAgent(int32_t port) {
    Duvaz::PeerAgent record;
    record.port = port;
    if (!Duvaz::ConnectToPeer(record, false) || strcasecmp(record.type.c_str(), "retail") != 0) {
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent";
    const std::string body = Duvaz::FormatForcedShutdownBody();
    std::string out;
    const int32_t status =
        TransportRequest(url.c_str(), port, false, "DELETE", record.authorization.c_str(), body.c_str(), out);
    if (status == 200) {
        LogPrintf(Duvaz::kDuvazLog, 0, "Performed Forced Shutdown of Retail Duvaz (pid %d) running on port %d.\n",
                  record.pid, port);
    } else {
        LogPrintf(Duvaz::kAgentErrorsLog, 0, "Failed Forced Shutdown of Retail Duvaz (pid %d) running on port %d.\n",
                  record.pid, port);
    }
}
