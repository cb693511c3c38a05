// The agent's local interface: chooses the port, runs the HTTP server (Duvaz/Http) with OnHttpRequest
// as its callback and the pipe transport under a name made from the port, records the port in the
// port file "<agent folder>Agent.dat", and turns every request into a request of the resource tree.
//
// Calls from the agent program (main thread):
//   Duvaz::StartFrontend(Duvaz::GetAgentOptions(), &port)  after ResourceDatabase::Open and the tree;
//   Duvaz::GetLocalServerPort(), Duvaz::GetPreviousAgentPort()  once it runs;
//   Duvaz::StopFrontend()  at the end, before ResourceDatabase::Shutdown.
// The front end's state is set on the main thread before the server's threads start and only read by
// them. Requests run on the HTTP workers and on the pipe thread at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Http/HttpServer.h"
#include "Duvaz/Service/AgentOptions.h"

namespace Duvaz {

struct ResourceRequest;
struct ResourceReply;

using RequestFunction = int32_t (*)(const ResourceRequest& request, ResourceReply& reply);
using RefusalReporter = void (*)();

// Where the front end's files go and what it calls; anything left empty takes the agent's default.
struct FrontendSettings {
    std::string agentDirectory;  // ends with '/'; default Duvaz::Util::GetAgentDirectory()
    std::string bundleName;      // default Duvaz::Util::GetBundleName()
    // Dispatch into the resource tree; default Duvaz::DispatchRequest.
    RequestFunction requestFunction = nullptr;
    // A refused request's usage event ("Duvaz Error", stage 7, code 0); default the usage tracker.
    RefusalReporter refusalReporter = nullptr;
};

// Set before the start (the main thread); later changes take effect at the next start.
void SetFrontendSettings(const FrontendSettings& settings);

// The agent's start: the browser guard unless "--allowexternip", the authorization mode (0 with
// "--nohttpauth", 2 for the elevated agent, else 1), then StartLocalServer with "--port=". *port
// receives the port listened on.
bool StartFrontend(const AgentOptions& options, int32_t* port);
// StopLocalServer.
bool StopFrontend();

// Stores the guard and the mode, then InitializeHttpProtocolServer (loopback only while guarded).
bool StartLocalServer(int32_t* port, bool browserGuard, int32_t authorizationMode);
// Port 0: the port file's number (a stored 1119 counts as none); then the port, else 1120, else the
// first free port of 6881..6999. The server's limits come from the settings store (ServerLimits.h)
// at each start. Writes the port file, starts the pipe. False when nothing listens.
bool InitializeHttpProtocolServer(int32_t* port, bool loopbackOnly);
bool StopLocalServer();

std::string GetPortFilePath();
// The number in the port file (leading blanks, sign, digits); *port when the file is missing, empty
// or unreadable (an open is tried 11 times, 100 ms apart).
int32_t ReadPortFile(int32_t* port);
// Only agents without a parent port; failures are ignored. Written as bare digits, mode 0644.
void WritePortFile(int32_t port);
// "<agent folder><bundle name>.<port>.pipe", plus ".admin" for the elevated agent.
std::string MakePipeName(bool elevated, int32_t port);
// Removes the pipe sockets of this bundle in the agent folder that no agent listens on any more
// (a killed agent leaves its own behind); answers how many. For the agent that holds the folder.
int32_t RemoveAbandonedPipes();
// The bound port, or -1 without a server.
int32_t GetLocalServerPort();
// The port read from the port file when it differs from the bound port, else 0.
int32_t GetPreviousAgentPort();

// The HTTP server's callback: false closes the connection without a reply (browser guard).
bool OnHttpRequest(HttpRequest* request, HttpResponse* response);
// "mimetype: JSON" into the reply's header buffer (grown to 15 bytes when smaller).
void SetJsonFormat(ResourceReply& reply);

// For the transports: the request function (404 when none), and the usage event of a refusal.
void DispatchToTree(const ResourceRequest& request, ResourceReply& reply);
void ReportRefusedRequest();

}  // namespace Duvaz
