// The agent with a driver for the end-to-end tests of versioning: it runs as the agent program does
// and also reads one JSON command a line from standard input, runs it against the running agent's games
// and the patch service their URLs name, and answers one line "PROBE <JSON>" on standard output:
//   {"op": "ondemand", "uid": u}        the on-demand versioner of the game queried (kept for the next)
//   {"op": "tool", "uid": u}            the tool versioner of the game queried (kept for the next)
//   {"op": "config_xml", "uid": u}      the kept on-demand answer's configuration XML downloaded and
//                                       read for the game (2999 when it does not parse); a record that
//                                       was read is adopted by the game
//   {"op": "game_blob", "uid": u}       the game blob of the kept answer downloaded
//   {"op": "patch_files", "uid": u}     the game's ".mfil" file written, its torrent and priority file
//                                       fetched
//   {"op": "remote_config", "url": s, "product": s, "tags": [s...]}
//   {"op": "report", "url": s, "records": [[program, component, version]...]}
// The end of standard input ends the agent.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Service/ShutdownState.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Duvaz/Versioning/ConfigBlobs.h"
#include "Duvaz/Versioning/OnDemandVersioner.h"
#include "Duvaz/Versioning/ToolVersioner.h"
#include "System/Process/Process.h"

namespace {

using namespace Duvaz;

// The last versioner queried for each game, by uid. Both kinds share the one slot, so a tool query
// replaces a kept on-demand answer and the reverse; readers therefore find out the kind with
// dynamic_cast. Only the Drive thread touches the map, so it has no lock.
std::map<std::string, RemoteVersionerPtr> g_versioners;

// The buffer holds the 32 hex digits of a 16-byte digest and the closing zero.
std::string Hex(const Digest& digest) {
    char text[33];
    Util::DigestToHex(digest.data(), text, sizeof(text));
    return text;
}

json::Array Texts(const std::vector<std::string>& texts) {
    json::Array array;
    for (const std::string& text : texts) {
        array.Insert(json::String(text));
    }
    return array;
}

// Serves both the versioner's configuration and the game's own, so that a test can compare the two
// field by field.
void DescribeConfig(const ProductConfig& config, json::Object& out) {
    out["config_url"] = json::String(config.configUrl);
    out["build"] = json::Number(config.build);
    out["torrent_hash"] = json::String(Hex(config.torrentHash));
    out["mfil_hash"] = json::String(Hex(config.mfilHash));
    out["config_digest"] = json::String(Hex(config.configDigest));
    out["game_data_hash"] = json::String(Hex(config.gameDataHash));
    std::vector<std::string> servers;
    for (const ServerEntry& server : config.servers) {
        servers.push_back(server.id + "=" + server.url);
    }
    out["servers"] = Texts(servers);
    // Each threshold becomes an array [speed, red, yellow], its meaning given by position alone.
    json::Array thresholds;
    for (const SpeedThreshold& threshold : config.thresholds) {
        json::Array entry;
        entry.Insert(json::Number(static_cast<double>(threshold.speed)));
        entry.Insert(json::Number(threshold.red));
        entry.Insert(json::Number(threshold.yellow));
        thresholds.Insert(entry);
    }
    out["thresholds"] = thresholds;
    json::Object settings;
    for (const auto& [name, value] : config.settings) {
        settings[name] = json::String(value);
    }
    out["settings"] = settings;
    json::Array priorityFiles;
    for (const auto& [key, entry] : config.priorityFiles) {
        priorityFiles.Insert(json::String(entry.url));
    }
    out["priority_files"] = priorityFiles;
    std::vector<std::string> hosts;
    // The content server list has its own lock. Only the URLs are copied while it is held and the
    // JSON is built afterwards; a return added between Lock and Unlock would leave the list
    // locked.
    config.contentServers->Lock();
    for (const auto& entry : config.contentServers->entries) {
        hosts.push_back(entry.url);
    }
    config.contentServers->Unlock();
    out["content_servers"] = Texts(hosts);
}

void DescribeBlobs(const RemoteInstructions& blobs, const std::string& cdnList, json::Object& out) {
    out["install_url"] = json::String(blobs.installUrl);
    out["game_url"] = json::String(blobs.gameUrl);
    out["cdn_list"] = json::String(cdnList);
}

void RunOnDemand(const ProductPtr& product, json::Object& out) {
    std::string query;
    // Without a ready query the text is put together here: code "abc", locale "enUS" and variant 2
    // give "product=abc;region=enUS;productvariant=2".
    if (!product->GetOnDemandQuery(&query)) {
        // The words as the product holds them: the versioner's request refuses what is no request word.
        query = "product=" + product->fields.productCode + ";region=" + product->fields.selectedLocale +
                ";productvariant=" + std::to_string(product->GetProductVariant());
    }
    Zentrova::Lock::RefPtr<OnDemandVersioner> versioner(
        new OnDemandVersioner(product->fields.patchUrl, product->fields.productCode, query));
    // Query has to run before the configuration is described. Its code does not stop the rest:
    // after a failure the answer still shows what the versioner holds, and the versioner is still
    // kept.
    out["code"] = json::Number(versioner->Query());
    DescribeConfig(versioner->config, out);
    DescribeBlobs(*versioner, versioner->cdnList, out);
    g_versioners[product->GetUid()] = versioner.Get();
}

void RunTool(const ProductPtr& product, json::Object& out) {
    // The callback owns a copy of the game pointer, because the versioner stays in g_versioners
    // after this call and may outlive the caller's reference.
    ProductPtr held = product;
    ToolRemoteVersionerPtr versioner(new ToolRemoteVersioner(product->fields.patchUrl, product->fields.productCode,
                                                             [held](bool skip) { return held->QueryLocalBuild(skip); }));
    out["code"] = json::Number(versioner->Query());
    const ToolRemoteVersioner::PatchInfo& info = versioner->GetPatchInfo();
    out["latest_build"] = json::Number(info.latestBuild);
    out["full_url"] = json::String(info.fullUrl);
    DescribeBlobs(*versioner, versioner->cdnList, out);
    out["game_md5"] = json::String(Hex(versioner->gameMd5));
    g_versioners[product->GetUid()] = versioner.Get();
}

void RunConfigXml(const ProductPtr& product, json::Object& out) {
    // The lookup adds an empty slot for a game not queried yet. That slot and a kept tool
    // versioner both end as a null pointer here and are answered with -1.
    auto* versioner = dynamic_cast<OnDemandVersioner*>(g_versioners[product->GetUid()].Get());
    if (versioner == nullptr) {
        out["code"] = json::Number(-1);
        return;
    }
    int32_t code = versioner->config.DownloadConfigXml();
    // Parsing is tried only after a successful download, so a download error keeps its own code
    // and 2999 stands for a parse failure alone.
    if (code == 0 && !versioner->config.ParseConfigXml(product->fields.productCode)) {
        code = 2999;
    }
    // After any failure the game keeps the configuration it had. Both are reported below,
    // "answered" from the versioner and "product" from the game, so a test can see whether the
    // adoption took place.
    if (code == 0) {
        product->config.Assign(versioner->config);
    }
    out["code"] = json::Number(code);
    json::Object answered;
    DescribeConfig(versioner->config, answered);
    out["answered"] = answered;
    json::Object adopted;
    DescribeConfig(product->config, adopted);
    out["product"] = adopted;
}

void RunGameBlob(const ProductPtr& product, json::Object& out) {
    RemoteVersioner* held = g_versioners[product->GetUid()].Get();
    std::string text;
    // Stays -1 when no versioner of either kind is kept for the game.
    int32_t code = -1;
    // The on-demand download gives a code and leaves its text in the configuration; the tool's
    // gives only success or failure, which is turned into 0 or kConfigFetchFailed, and writes the
    // text directly.
    if (auto* onDemand = dynamic_cast<OnDemandVersioner*>(held)) {
        code = onDemand->config.DownloadGameData(onDemand->gameUrl);
        text = onDemand->config.gameData;
    } else if (auto* tool = dynamic_cast<ToolRemoteVersioner*>(held)) {
        code = tool->DownloadGameBlob(tool->cdnList, &text) ? 0 : kConfigFetchFailed;
    }
    out["code"] = json::Number(code);
    out["text"] = json::String(text);
}

void RunRemoteConfig(const json::Object& command, json::Object& out) {
    std::string url;
    std::string productCode;
    std::vector<std::string> tags;
    Json::GetString(command, "url", url);
    Json::GetString(command, "product", productCode);
    Json::GetStringArray(command, "tags", tags);
    ConfigTagFilter filter(url, productCode, tags);
    json::Object config;
    // The download fills config, so it must come before the copy into the answer.
    out["code"] = json::Number(DownloadRemoteConfig(filter, &config));
    out["config"] = config;
}

void RunReport(const json::Object& command, json::Object& out) {
    std::string url;
    Json::GetString(command, "url", url);
    std::vector<Version::ComponentRecord> records;
    const auto list = command.Find("records");
    // A missing list, or one that is no array, still posts a report, just without records. An
    // entry that is not an array of exactly three is skipped: [["a","b","1"],["c"]] gives one
    // record.
    if (list != command.end()) {
        if (const auto* array = list->element.As<json::Array>()) {
            for (const json::UnknownElement& element : *array) {
                const auto* fields = element.As<json::Array>();
                if (fields == nullptr || fields->Size() != 3) {
                    continue;
                }
                std::string texts[3];
                for (size_t i = 0; i < 3; ++i) {
                    Json::ToString((*fields)[i], texts[i]);
                }
                records.emplace_back(Version::FourCharCode::FromString(texts[0]),
                                     Version::FourCharCode::FromString(texts[1]), "", texts[2]);
            }
        }
    }
    Version::ComponentCatalog* catalog = Version::ComponentBlueprints::Instance();
    std::vector<std::string> log;
    Version::ComponentAnswers answers;
    // The callback writes to the local log by reference, so it must not be called once this
    // function has returned.
    const bool ok = catalog->PostVersionReport(url.c_str(), records, &answers,
                                               [&log](const char* text) { log.push_back(text); });
    out["ok"] = json::Boolean(ok);
    out["status"] = json::Number(catalog->GetLastPostStatus());
    out["log"] = Texts(log);
    json::Object answered;
    for (const auto& [record, text] : answers) {
        // The key is program and component only; answers that differ in nothing else would
        // overwrite each other.
        answered[record.program.ToString() + "/" + record.component.ToString()] = json::String(text);
    }
    out["answers"] = answered;
}

std::string RunLine(const std::string& line) {
    json::Object out;
    const JsonDocument document(line);
    const json::Object& command = document.GetObject();
    std::string op;
    std::string uid;
    Json::GetString(command, "op", op);
    Json::GetString(command, "uid", uid);
    // These two commands carry their own URL and need no game, so they are matched before the uid
    // is looked up. For the others the game comes first: an unknown op with an unknown uid is
    // answered "no game", not "unknown op".
    if (op == "remote_config") {
        RunRemoteConfig(command, out);
    } else if (op == "report") {
        RunReport(command, out);
    } else if (ProductPtr product = GameResource::Find(uid)) {
        if (op == "ondemand") {
            RunOnDemand(product, out);
        } else if (op == "tool") {
            RunTool(product, out);
        } else if (op == "config_xml") {
            RunConfigXml(product, out);
        } else if (op == "game_blob") {
            RunGameBlob(product, out);
        } else if (op == "patch_files") {
            out["mfil"] = json::Boolean(product->WriteMfil());
            // Runs even when writing the ".mfil" file failed; the two results are reported apart.
            out["fetched"] = json::Boolean(product->FetchTorrentAndPriorityFile());
        } else {
            out["error"] = json::String("unknown op");
        }
    } else {
        out["error"] = json::String("no game " + uid);
    }
    std::string text;
    json::Writer::Write(out, text);
    // The reader takes one line as one answer, so line breaks and tabs in the written JSON become
    // spaces.
    for (char& c : text) {
        c = c == '\n' || c == '\t' ? ' ' : c;
    }
    return text;
}

void Drive() {
    for (std::string line; std::getline(std::cin, line);) {
        const std::string answer = RunLine(line);
        std::printf("PROBE %s\n", answer.c_str());
        // Standard output to a pipe is buffered in blocks; without the flush a test waiting for
        // this answer before its next command would hang.
        std::fflush(stdout);
    }
    // The kept versioners, and the game pointers in their callbacks, are let go before the agent
    // is told to shut down, not left to the destruction of globals at exit.
    g_versioners.clear();
    Duvaz::GetShutdownState().shutdownRequested = true;
}

}  // namespace

int main() {
    Duvaz::RaiseStackLimit();
    Duvaz::InstallSignalHandlers();
    // Detached because Drive may sit in getline for as long as standard input stays open; a join
    // would keep the process from ending when the agent stops for another reason.
    std::thread(Drive).detach();
    return Duvaz::RunAgent();
}
