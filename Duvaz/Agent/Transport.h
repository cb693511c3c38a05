// One agent calling another on the same machine: TransportRequest sends one request to the other
// agent's local interface over loopback HTTP or over its named pipe, and on top of it sit the three
// conversations agents hold ("AgentCommunication"): a child registers with its parent, an agent asks
// whether the agent on a port is of its own version and type, and an agent stops a retail agent that
// still runs on its previous port. A child also carries the forced-shutdown event, which ends it
// 300000 ms after the last reset by its parent's elevated commands.
//
// Everything runs on the calling thread; each call has its own request, response and dispatcher.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/Agent/EventManager.h"
#include "Duvaz/Json/Elements.h"
#include "System/Pipe/Pipe.h"

namespace Transport {

struct Response {
    int32_t status = 0;
    std::vector<uint8_t> bytes;
};

struct Request {
    enum Mode : int32_t { kHttpOnly = 0, kPipeOnly = 1, kHttpThenPipe = 2, kPipeThenHttp = 3 };

    Request() { Reset(); }
    void Reset();

    // 1 delivered, 2 not delivered, 0 for a mode outside 0 to 3.
    static int32_t Send(Request& request, Response& response);
    // The HTTP status; unchanged (0 on a fresh response) when the exchange did not run.
    static int32_t SendHttp(Request& request, Response& response);
    // 0 when the pipe delivered a reply, -1 otherwise.
    static int32_t SendPipe(Request& request, Response& response);
    static const std::string& GetUrl(Request& request);
    // The pipe message: method, path, header lines, body, each ended by a zero byte.
    static std::string BuildPipeMessage(const Request& request);

    std::string method;
    std::string path;
    std::string server;
    int32_t port = 0;
    std::map<std::string, std::string> headers;
    const char* body = nullptr;
    uint32_t bodyLength = 0;
    std::string pipeName;
    int32_t mode = kPipeThenHttp;
    std::string url;
};

// The client half of the pipe protocol.
class ClientDispatcher : public Zentrova::NamedPipe::Dispatcher {
public:
    ClientDispatcher(Response* response, std::string pipeName);

    void OnData(const char* bytes, size_t length, bool isLast) override;
    void GetResponse(std::string& text) override;
    bool IsRunning() override { return running_; }
    std::string GetName() override { return pipeName_; }
    // Into "Logs/AgentClient.log".
    void LogError(const char* format, const char* name, int error) override;

    void Queue(std::string message) { outbox_.push_back(std::move(message)); }
    // A whole reply came: at least its 4-byte status.
    bool Delivered() const { return delivered_; }

private:
    bool running_ = true;
    bool delivered_ = false;
    std::string inbox_;
    std::deque<std::string> outbox_;
    Response* response_;
    std::string pipeName_;
};

}  // namespace Transport

// The request's HTTP status, or 404 when no transport delivered it (out untouched then). A request
// that never ran (status 0) counts as not delivered.
int32_t TransportRequest(const char* url, int32_t port, bool admin, const char* method, const char* authorization,
                         const char* body, std::string& out);
int32_t TransportGet(const char* url, int32_t port, bool admin, const char* authorization, std::string& out);
int32_t TransportPost(const char* url, int32_t port, bool admin, const char* body, const char* authorization,
                      std::string& out);
int32_t TransportDelete(const char* url, int32_t port, bool admin, const char* body, const char* authorization,
                        std::string& out);

namespace Duvaz {

// The record of another agent.
struct PeerAgent {
    bool admin = false;  // the peer's pipe is the ".admin" one
    int32_t port = -1;
    int32_t pid = -1;
    std::string authorization;  // the token the peer issued to this agent
    std::string type;
    std::string version;
};

// The process-wide record of the parent agent.
PeerAgent& GetParentAgentConnection();

// GET "/agent" of the peer and fill the record; true when it gave a pid and a token.
bool FetchPeerInfo(PeerAgent& record);
void FillPeerRecord(PeerAgent& record, const json::Object& members);
// POST "/spawned" of the parent with this agent's registration and a token for the parent. An
// elevated child issues the token only when the parent is the process that started it (its parent,
// through an elevation tool) or runs as the user that started it.
bool RegisterWithParent(PeerAgent& record);
// The process that answers on the loopback port (the owner of the other end of a new connection to
// it); -1 when none answers or it cannot be found within about half a second.
int32_t FindPortOwner(int32_t port);
// Whether this agent may hand its token to the peer: always for a normal agent; an elevated one only
// when the peer's reported pid owns its port and is the agent that started it (an ancestor) or runs
// as the user the elevation was done for.
bool MayReceiveToken(const PeerAgent& record);
// Retries for about 30 s.
bool ConnectToPeer(PeerAgent& record, bool registerWithParent);
void SetPeerPort(PeerAgent& record, int32_t port);
// One FetchPeerInfo; then the peer's type and version equal these, ignoring case.
bool IsSameAgent(PeerAgent& record, const std::string& version, const std::string& type);
// The registration body in its fixed layout ("{\r\n", "\t\"name\": value,\r\n" ..., "}\r\n").
std::string FormatRegistrationBody(int32_t pid, const std::string& version, bool admin, int32_t port,
                                   const std::string& token, const std::string& type);
std::string FormatForcedShutdownBody();

const UriKey& ForcedShutdownEventKey();  // "forced shutdown event"

class ForcedShutdownEvent : public AgentEvent {
public:
    ForcedShutdownEvent() : AgentEvent(ForcedShutdownEventKey()) {}
    bool Run() override;
};

void RegisterForcedShutdownEvent();
void ResetForcedShutdownTimer();

}  // namespace Duvaz

void ForceShutdownRetailAgent(int32_t port);
