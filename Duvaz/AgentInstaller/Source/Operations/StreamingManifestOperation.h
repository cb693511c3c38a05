// "create_streaming_manifest": writes the streaming manifest (".mfil" text: the content servers of the
// product and its partial manifest's name) at a path below the current target folder. The text comes
// from the patch service through the download engine's streaming configuration, once per engine
// life: it is kept until the engine shuts down (ForgetStreamingManifest), so every later element and
// the engine's own "Installer.mfil" get the same text, and a later product, after the shutdown, gets
// its own servers. The patch URL ("{LdapPatchUrl}", which clients hand in) is used only when it leads
// to the patch service, as registration checks clients' URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"
#include "Duvaz/Versioning/RemoteVersioner.h"

class CreateStreamingManifest : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CreateStreamingManifest, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<CreateStreamingManifest>(attributes, out);
    }
    static const AttributeParser<CreateStreamingManifest>& Table();
    static constexpr float kDurationWeight = 32768.0f;
    static constexpr uint64_t kDiskSpace = 2048;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override;

    InstallerStatus SetPath(const char* value);
    InstallerStatus SetOptional(const char* value);
    InstallerStatus SetConflict(const char* value);

    // The kept text, or the text fetched for the product of the symbols and the locale (installer
    // argument 14, else the product data's "{ProductLocaleCode}"). ERROR
    // "{UnableToInitializeStreaming} ..." when something is missing or the fetch fails.
    static InstallerStatus GetStreamingManifestContents(std::string* text);

private:
    std::string path_;
    bool optional_ = false;
    // The conflict phase refused the path: nothing is written there, optional or not.
    bool refused_ = false;
    UninstallInfo uninstall_;
    ConflictResolution resolution_;
};

// Writes text into the file at path (installer form) from its start and cuts it there; with create
// set, the file (and its folders) is made first, else it must exist.
InstallerStatus WriteStreamingManifestFile(const std::string& path, const std::string& text, bool create);
// A problem met while fetching: an ERROR reported through the message log.
void ReportStreamingManifestError(const char* text);
// Whether the patch URL may be fetched: http(s) on the patch service's endpoints or a host trusted
// for clients' URLs.
bool IsStreamingPatchUrlAllowed(const std::string& url);
// The engine's shutdown: the kept text goes.
void ForgetStreamingManifest();

// The versioner the streaming configuration asks through, made for a product code; the engine's
// product object supplies it. The default asks the patch service directly.
using StreamingVersionerFactory = std::function<Duvaz::RemoteVersionerPtr(const std::string& productCode)>;
void SetStreamingVersionerFactory(StreamingVersionerFactory factory);
