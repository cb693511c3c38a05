/*
 * Keeps the agent's product record and answers the requests, saves and loads of the "/agent"
 * resource around it. At start-up LoadState fills the product and files the clients that still run
 * under their URIs; RestoreClientInterests later turns those entries into new tokens, one URI at a
 * time. StartUpdateThread has UpdatePatchUrls work out the URLs and folders before the factory
 * receives the product. One process-wide lock guards the service hosts, and a lock in each
 * resource guards its session, self-update and restored clients. Requests that change saved values
 * or client interests ask the database for a flush before their reply is complete.
 */
#include "Duvaz/Service/AgentResource.h"

#include <cctype>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Service/ShutdownState.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

// The agent folder's rights before the self-update writes there: the owner's read and write (and
// search on folders) on what the agent's user owns. Entries of other users are left to them, never
// elevated and never opened to everyone; links are not followed.
void RepairAgentFolderRights(const std::string& folder) {
    if (folder.empty() || !Zentrova::File::IsDirectory(folder.c_str())) {
        LogPrintf(kAgentErrorsLog, 0, "AgentRootResource - Could not properly detect vantora folder.\n");
        return;
    }
    // An incomplete repair is logged and nothing more: the caller gets no result and goes on to
    // start the update.
    if (!Zentrova::Platform::AddOwnerRightsInTree(folder, Zentrova::Platform::EffectiveUserId())) {
        LogPrintf(kAgentErrorsLog, 0,
                  "AgentRootResource - The rights of some entries in %s were left alone: they belong to "
                  "another user, are links or could not be changed.\n",
                  folder.c_str());
    }
}

// The hosts and the port are shared by all products of the process; lock guards them, as a setter
// may run while another thread builds URLs.
struct ServiceHosts {
    Zentrova::Lock::Mutex lock;
    std::string patchHost = "patch.zentrova.net";
    std::string versionHost = "version.zentrova.net";
    int32_t patchPort = 1119;
    ServiceHosts() { Zentrova::Lock::InitMutex(&lock); }
};

ServiceHosts& Hosts() {
    // Made on first use. Initialisation of a local static is thread-safe, so the mutex is ready
    // before anyone can lock it.
    static ServiceHosts hosts;
    return hosts;
}

// Makes text match literally inside a regular expression: "a.b:80" becomes "a\.b\:80", so the dot
// no longer stands for any character. Letters and digits must stay bare, because a backslash would
// give some of them a special meaning, as in "\d".
std::string EscapeForPattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The cast matters for bytes above 127: a negative char passed to isalnum is undefined
        // behaviour.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Turns the host label of a patch URL into a region. Two letters are the region itself ("EU" gives
// "eu"). Four are read as language and country, and only the country counts: "enGB" gives "eu",
// "ptBR" gives "us", "zhTW" gives "kr". A country outside the tables becomes its own region, so
// "koKR" gives "kr" and "enUS" gives "us". Labels of other lengths give an empty text, apart from
// the two test names.
std::string RegionOf(const std::string& captured) {
    // The test names come before the length rules, which would answer an empty text for them.
    if (Zentrova::String::EqualNoCase(captured.c_str(), "public-test")) {
        return "xx";
    }
    if (Zentrova::String::EqualNoCase(captured.c_str(), "cn-test")) {
        return "cn";
    }
    if (captured.size() == 2) {
        return Lower(captured);
    }
    if (captured.size() != 4) {
        return "";
    }
    // Raised to upper case because the tables are compared exactly; "engb" and "enGB" then end
    // alike.
    std::string pair = captured.substr(2);
    for (char& c : pair) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static const char* const kUs[] = {"BR", "MX"};
    static const char* const kEu[] = {"GB", "DE", "ES", "FR", "PT", "IT", "PL", "RU"};
    for (const char* code : kUs) {
        if (pair == code) {
            return "us";
        }
    }
    for (const char* code : kEu) {
        if (pair == code) {
            return "eu";
        }
    }
    if (pair == "TW") {
        return "kr";
    }
    return Lower(pair);
}

// A flush whose save the request's reply waits for (see ResourceDatabase::RequestFlush).
void RequestFlush() {
    // Without a database nothing is saved and the request carries on.
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
}

}  // namespace

// ---- AgentProduct --------------------------------------------------------------------------------

void AgentProduct::SetServiceHosts(const std::string& patchHost, const std::string& versionHost) {
    ServiceHosts& hosts = Hosts();
    // Both hosts change under one lock, so UpdatePatchUrls cannot pair a new patch host with an
    // old version host. The port stays as it was.
    Zentrova::Lock::ScopedLock guard(&hosts.lock);
    hosts.patchHost = patchHost;
    hosts.versionHost = versionHost;
}

void AgentProduct::SetPatchService(const std::string& host, int32_t port) {
    ServiceHosts& hosts = Hosts();
    Zentrova::Lock::ScopedLock guard(&hosts.lock);
    hosts.patchHost = host;
    hosts.patchPort = port;
}

void AgentProduct::InitFromBundle() {
    ParseBuildType(&buildType, Util::GetBuildType());
    version = Util::GetBundleVersionText();
    // Both folders must be set before UpdatePatchUrls runs. It appends the bundle name directly,
    // so each folder has to end with its separator.
    agentFolder = Util::GetAgentDirectory();
    bundleFolder = Util::GetBundleFolder();
}

void AgentProduct::ParseBuildType(BuildType* record, const std::string& text) {
    record->name = text;
    // Cleared first, so that a record used before does not keep its old number when no name
    // matches.
    record->number = 0;
    static const struct {
        const char* name;
        int32_t number;
    } kTypes[] = {{"beta", 3}, {"ptr", 2}, {"retail", 1}};
    for (const auto& type : kTypes) {
        if (Zentrova::String::EqualNoCase(text.c_str(), type.name)) {
            record->number = type.number;
            return;
        }
    }
}

void AgentProduct::SetOptInFeedback(bool value) {
    if (value == optInFeedback) {
        return;
    }
    // Stored before the listeners are told, so one that reads the product finds the new value.
    optInFeedback = value;
    Notify([value](AgentSettingsListener* listener) { listener->OnOptInFeedbackChanged(value); });
}

// May run again at any time: the beta URL is filled only when empty, the region changes only when
// the patch URL matches, and the folders are worked out anew from what is on disk.
void AgentProduct::UpdatePatchUrls() {
    std::string patchHost;
    std::string versionHost;
    std::string port;
    {
        // The values are copied out, so the pattern matching and the disk access below run without
        // the lock.
        ServiceHosts& hosts = Hosts();
        Zentrova::Lock::ScopedLock guard(&hosts.lock);
        patchHost = hosts.patchHost;
        versionHost = hosts.versionHost;
        port = ":" + std::to_string(hosts.patchPort);
    }
    std::string publicTest = "http://public-test." + patchHost + port + "/patch";
    if (patchUrlBeta.empty()) {
        patchUrlBeta = publicTest;
    }
    // A patch URL on the "cn." host moves the beta URL from "public-test" to "cn-test", but only
    // while it still equals the generated text. A beta URL that was loaded or set otherwise stays.
    std::string chinaHost = Lower("cn." + patchHost);
    if (Lower(patchUrl).find(chinaHost) != std::string::npos && patchUrlBeta == publicTest) {
        patchUrlBeta = "http://cn-test." + patchHost + port + "/patch";
    }
    // Two forms match: a region label before the patch host with its port and "/patch", or before
    // the version host with a single word as path. Both anchors are needed, so that a URL with
    // anything more around these forms does not count. The "(?i)" lets "enUS" match the lower-case
    // label class.
    std::string pattern = "(?i)^http://(?P<region>[a-z,\\-]+)\\.(?:" + EscapeForPattern(patchHost + port) +
                          "/patch|" + EscapeForPattern(versionHost) + "/\\w+)$";
    Util::Regex regex(pattern.c_str());
    std::string captured;
    if (regex.IsValid() && regex.Match(patchUrl.c_str()) && regex.GetNamedGroup("region", &captured) &&
        !captured.empty()) {
        // A label that matches but is unknown, such as "abc", empties the region. Only a URL that
        // does not match keeps the earlier one.
        region = RegionOf(captured);
    }
    const std::string inAgentFolder = agentFolder + Util::GetBundleName();
    // The condition covers the whole "or": the agent folder is taken when the running bundle's
    // folder is unknown or when a bundle of that name lies in the agent folder, otherwise the
    // running bundle's folder.
    updateFolder = bundleFolder.empty() || Zentrova::File::IsDirectory(inAgentFolder.c_str()) ? agentFolder : bundleFolder;
    executablePath = updateFolder + Util::GetBundleName();
}

// ---- AgentRootResource ---------------------------------------------------------------------------

AgentRootResource::AgentRootResource(const UriKey& key, const AgentProductPtr& product)
    : CompositeResource(key), pid_(Zentrova::Process::GetCurrentId()), product_(product) {
    Zentrova::Lock::InitMutex(&lock_);
}

AgentRootResource::AgentRootResource(const UriKey& key, const std::string& defaultPatchUrl,
                                     const AgentProductPtr& product)
    : AgentRootResource(key, product) {
    defaultPatchUrl_ = defaultPatchUrl;
    if (product_) {
        // In force from the start, so an agent without a saved state has a patch URL. LoadObject
        // decides later whether a saved one replaces it.
        product_->patchUrl = defaultPatchUrl;
    }
}

AgentRootResource::~AgentRootResource() {
    // CancelSelfUpdate takes lock_ itself, so it runs ahead of the block that locks again to drop
    // the reference. The mutex is destroyed last, after its final use here.
    CancelSelfUpdate();
    {
        Zentrova::Lock::ScopedLock guard(&lock_);
        selfUpdate_ = nullptr;
    }
    DetachChildren();
    Zentrova::Lock::DestroyMutex(&lock_);
}

void AgentRootResource::SetSessionHash(const std::string& session) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    session_ = session;
}

void AgentRootResource::SetPort(int32_t port) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    port_ = port;
}

bool AgentRootResource::IsBetaBuild() const { return product_ && product_->buildType.number == 3; }

void AgentRootResource::OnGet(const RequestContext& context, ResourceResponse& response) {
    json::Object& body = response.body;
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        // The download settings live under the agent itself ("/agent/download").
        for (const char* uri : {"/update", "/install", "/backfill", "/agent/download", "/config"}) {
            // A URI that is not in the tree adds nothing to the reply. The order of the list is
            // the order of the members, ahead of the agent's own.
            if (ResourcePtr resource = database->FindResource(UriKey(uri, false))) {
                resource->SerializeDefault(body);
            }
        }
    }
    Json::SetInt(body, "pid", pid_);
    // Only the reference is taken under lock_. It keeps the task alive while the status is written
    // without the lock.
    SelfUpdateTaskPtr selfUpdate;
    {
        Zentrova::Lock::ScopedLock guard(&lock_);
        selfUpdate = selfUpdate_;
    }
    if (selfUpdate) {
        selfUpdate->WriteSelfUpdateStatus(body);
    } else {
        // The agent writes "state" itself only when there is no task; otherwise the status comes
        // from the task alone.
        Json::SetInt(body, "state", 1004);
    }
    Json::SetString(body, "version", product_ ? product_->version : std::string());
    Json::SetString(body, "type", product_ ? product_->buildType.name : std::string());
    body.Insert(json::Object::Member("opt_in_feedback",
                                     json::UnknownElement(json::Boolean(product_ && product_->optInFeedback))));
    std::string session;
    {
        Zentrova::Lock::ScopedLock guard(&lock_);
        session = session_;
    }
    Json::SetString(body, "session", session);
    // The client gets the token of its own request back; a zero token leaves the member out.
    if (!IsZeroToken(context.token)) {
        Json::SetString(body, "authorization", TokenToText(context.token));
    }
    response.status = 200;
}

bool AgentRootResource::StartUpdateThread(const SelfUpdateFactory& factory) {
    // Held to the end, so two callers cannot both find selfUpdate_ empty. The factory and
    // StartSelfUpdate run inside it and should return promptly, since a GET on another thread
    // waits for the same lock.
    Zentrova::Lock::ScopedLock guard(&lock_);
    bool started = false;
    if (!selfUpdate_ && product_) {
        // Has to come first: it sets the executablePath tested next. That path names a bundle,
        // which is a directory.
        product_->UpdatePatchUrls();
        if (Zentrova::File::IsDirectory(product_->executablePath.c_str())) {
            // The rights of the folder the update writes to, nothing beside it.
            RepairAgentFolderRights(product_->UpdateFolder());
            // The task is kept even when it answers that it did not start. GET then shows its
            // status, and a later call fails without asking the factory again.
            selfUpdate_ = factory(product_);
            started = selfUpdate_ && selfUpdate_->StartSelfUpdate();
        }
    }
    if (!started) {
        LogPrintf(kAgentErrorsLog, 0, "StartUpdateThread Failed to start self-update thread in AgentRootResource.\r\n");
    }
    return started;
}

void AgentRootResource::CancelSelfUpdate() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    if (selfUpdate_) {
        // The task is told to stop but stays in place, so GET goes on showing its status and
        // StartUpdateThread still refuses a second one.
        selfUpdate_->CancelSelfUpdate();
    }
}

void AgentRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    // Set before the body is looked at: a missing body, unknown members and values of another type
    // are all answered with 200 and change nothing.
    response.status = 200;
    if (context.body == nullptr) {
        return;
    }
    bool value = false;
    if (Json::GetBool(*context.body, "opt_in_feedback", value) && product_) {
        product_->SetOptInFeedback(value);
        // Saved before the reply says so, also when it did not change: an earlier save may have failed.
        RequestFlush();
    }
    // value may still hold the opt-in from above, so it counts only after GetBool has read
    // "log_flush" into it.
    if (Json::GetBool(*context.body, "log_flush", value) && value) {
        CloseLogFiles();
    }
}

bool AgentRootResource::Delete(const ResourceRequest* request, ResourceReply* reply) {
    // The agent resource lives as long as the tree; only a client's DELETE reaches this verb.
    if (request == nullptr) {
        return false;
    }
    LogPrintf(kDuvazLog, 0, "Request Issued: DELETE %s\n", request->uri.c_str());
    // Revoked ahead of the flush, so that the save no longer finds the client among the active
    // ones.
    RevokeToken(request->token);
    // The client's saved interests are gone with it.
    RequestFlush();
    if (!request->body.empty()) {
        JsonDocument document(request->body);
        bool forced = false;
        // Only a true "forced_shutdown" sets the shutdown flag. Without it the DELETE just signs
        // the client off, and both cases get the same empty 200 reply.
        if (Json::GetBool(document.GetObject(), "forced_shutdown", forced) && forced) {
            LogPrintf(kDuvazLog, 0, "AgentRootResource - force shutdown requested.\n");
            GetShutdownState().shutdownRequested.store(true);
        }
    }
    if (reply != nullptr) {
        json::Object empty;
        WriteResponse(200, &empty, *reply);
    }
    return false;
}

void AgentRootResource::SaveState(json::Object& out) {
    json::Object state;
    Json::SetString(state, "patch_url", product_ ? product_->patchUrl : std::string());
    Json::SetString(state, "patch_url_beta", product_ ? product_->patchUrlBeta : std::string());
    state.Insert(json::Object::Member(
        "uninstall_version",
        json::UnknownElement(json::Number(product_ ? static_cast<double>(product_->uninstallVersion) : 0.0))));
    state.Insert(json::Object::Member("opt_in_feedback",
                                      json::UnknownElement(json::Boolean(product_ && product_->optInFeedback))));
    Json::SetString(state, "config_xml", Settings::Instance().GetConfigXml());
    // Without a registry the client list is left out, which LoadObject accepts as a state without
    // clients.
    if (ProcessRegistry* registry = GetProcessRegistry()) {
        SaveActiveProcesses(*registry, state);
    }
    // Whether "patch_url" is the settings' default: a later start with other settings makes its own.
    const bool isDefault = product_ && !defaultPatchUrl_.empty() && product_->patchUrl == defaultPatchUrl_;
    // False as well when the agent has no default URL, so the saved URL is taken over at the next
    // load.
    state.Insert(json::Object::Member("patch_url_default", json::UnknownElement(json::Boolean(isDefault))));
    out.Insert(json::Object::Member(GetTypeName(), json::UnknownElement(std::move(state))));
}

bool AgentRootResource::LoadState(const json::UnknownElement& saved) {
    const json::Object* object = saved.As<json::Object>();
    // A value that is no object, or an empty one, counts as loaded and changes nothing.
    if (object == nullptr || object->Empty()) {
        return true;
    }
    if (!LoadObject(*object)) {
        LogPrintf(kAgentErrorsLog, 0, "Database parse failure\n");
        return false;
    }
    return true;
}

// Applies each member as it is read and takes nothing back: when it answers false, the values
// before the bad one stay. Product values of a wrong type are treated as missing, whereas a wrong
// "config_xml" or "active_processes" fails the load.
bool AgentRootResource::LoadObject(const json::Object& object) {
    std::string text;
    if (product_) {
        // Databases written before the flag only ever held the default of their settings.
        bool wasDefault = true;
        Json::GetBool(object, "patch_url_default", wasDefault);
        // A saved default gives way to the present one. With the flag true and a default given
        // now, the saved URL is ignored; with the flag false, or with no default now, it is used.
        if (Json::GetString(object, "patch_url", text) && !(wasDefault && !defaultPatchUrl_.empty())) {
            product_->patchUrl = text;
        }
        if (Json::GetString(object, "patch_url_beta", text)) {
            product_->patchUrlBeta = text;
        }
        int32_t number = 0;
        if (Json::GetInt(object, "uninstall_version", number)) {
            product_->uninstallVersion = static_cast<uint32_t>(number);
        }
        bool flag = false;
        if (Json::GetBool(object, "opt_in_feedback", flag)) {
            // Written straight to the field, not through SetOptInFeedback, so loading tells no
            // listener.
            product_->optInFeedback = flag;
        }
    }
    auto xml = object.Find("config_xml");
    if (xml != object.end()) {
        if (!Json::ToString(xml->element, text)) {
            return false;
        }
        Settings::Instance().SetConfigXml(text);
    }
    auto processes = object.Find("active_processes");
    if (processes == object.end()) {
        return true;
    }
    const json::Array* list = processes->element.As<json::Array>();
    if (list == nullptr) {
        return false;
    }
    for (const json::UnknownElement& element : *list) {
        const json::Object* record = element.As<json::Object>();
        RestoredProcess process;
        if (record == nullptr || !Json::GetInt(*record, "pid", process.pid) ||
            !Json::GetString(*record, "process_name", process.processName) ||
            !Json::GetStringArray(*record, "uris", process.uris)) {
            // One bad record ends the whole load; the records before it stay filed.
            return false;
        }
        char name[1024] = {};
        // The system may have given the pid to another program since the save, so a process must
        // run under it with the saved name. Otherwise the record is skipped and the load goes on.
        if (!Zentrova::Process::GetName(process.pid, name, sizeof(name)) || process.processName != name) {
            continue;
        }
        Zentrova::Lock::ScopedLock guard(&lock_);
        for (const std::string& uri : process.uris) {
            // Filed once under each URI, so RestoreClientInterests can find the client by any of
            // them.
            restoredProcesses_.emplace(uri, process);
        }
    }
    return true;
}

bool AgentRootResource::RestoreClientInterests(const std::string& uri) {
    std::vector<RestoredProcess> found;
    {
        // Matches are copied out, so lock_ is not held during the calls that issue tokens. The
        // entries themselves stay in the map.
        Zentrova::Lock::ScopedLock guard(&lock_);
        auto [first, last] = restoredProcesses_.equal_range(uri);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
        }
    }
    for (const RestoredProcess& process : found) {
        ClientToken token{};
        if (IssueClientToken(process.processName.c_str(), &token, process.pid)) {
            AddUriInterest(token, uri);
        }
    }
    // Tells whether clients were filed under uri, not whether each of them received a token.
    return !found.empty();
}

std::multimap<std::string, AgentRootResource::RestoredProcess> AgentRootResource::RestoredProcesses() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    // A copy, which the caller can walk without lock_.
    return restoredProcesses_;
}

}  // namespace Duvaz
