// The agent's record of one game: its identity (the uid), where it lives ("install_dir" and the paths
// below it), how it is updated ("update_method", the patch URLs, the patch configuration), what is
// installed (locales, expansion level, versions) and its state flags ("playable" and the rest).
// Every feature resource finds a product through its game resource, admits its operation on it
// (BeginOperation) and then reads or changes it. Fields are named by their JSON keys; the JSON forms
// (the full reader, the stored form in "agent.db" and the client form of GET "/game/<uid>") are in
// ProductJson.cpp.
//
// Concurrency: a product is shared by request workers, operation threads and sessions, always
// through counted references. It has four recursive mutexes: the operations lock (running kinds and
// the session table; never held while another product's is taken), the version lock (the cached
// versioner and its answer), the launch lock (a game launch, an uninstall run) and the state lock.
// The plain fields are read and written without a lock by whoever holds the product's admission; the
// game resource also serialises its own readers and writers of one product. The version refresh holds
// no admission, so its writes of fields and the patch configuration, and the whole-record writers
// that other threads run beside it (the stored form a save writes, the client form, the version
// task's status), take the state lock. It is the innermost lock: held briefly, never across a
// download, and no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/Async/Services.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/GameSession.h"
#include "Duvaz/Product/UpdateEvents.h"
#include "Duvaz/Resource/Resource.h"
#include "Duvaz/Version/BuildFinder.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "Duvaz/Versioning/ProductConfig.h"
#include "Duvaz/Versioning/RemoteVersioner.h"
#include "System/Lock/Lock.h"
#include "System/String/Text.h"

namespace Duvaz {

class Product;
using ProductPtr = Zentrova::Lock::RefPtr<Product>;
class ToolRemoteVersioner;
class OnDemandVersioner;
struct ManifestArchiveEntry;

// The steps of Product::RefreshVersionInfo, a mask.
enum RefreshFlag : uint32_t {
    kRefreshPermissions = 1,     // repair the install folder's permissions first
    kRefreshQuery = 2,           // ask the versioner for the remote version
    kRefreshStale = 4,           // make the cached answer stale first, so that one query is made
    kRefreshMfil = 8,            // write the ".mfil" file and, when playable, check the streamed files
    kRefreshTorrent = 16,        // fetch the torrent file and the priority file
    kRefreshEverything = 0x7fffffff
};

// The numbers of a refresh besides 0 and the permission repair's.
enum RefreshError : int32_t {
    kRefreshNoVersioner = 2400,   // no versioner, or the queries did not settle within five
    kRefreshQueryFailed = 2220,   // a query failed
    kRefreshApplyFailed = 2211,   // applying an answer failed
    kRefreshMfilFailed = 2112,    // writing the ".mfil" file failed
    kRefreshTorrentFailed = 2212  // fetching the torrent or priority file failed
};

// The update methods, compared without regard to case unless said otherwise.
inline constexpr const char kPatchOnDemand[] = "patch on demand";
inline constexpr const char kSimpleUpdate[] = "simple update";
inline constexpr const char kClientUpdate[] = "client update";
inline constexpr const char kManualUpdate[] = "manual update";    // compared exactly
inline constexpr const char kMigrateUpdate[] = "migrate update";  // compared exactly

// A patch that moves an install to another base: its file below "install_dir", its URI and size.
struct PatchReference {
    std::string patchPath;
    std::string uri;
    int64_t patchSize = 0;

    // Takes "patch_path", "uri" (strings) and "patch_size" (a number, truncated) when present with
    // that type, matched without regard to case; the others stay.
    void Read(const json::Object& object);
    bool operator==(const PatchReference& other) const = default;
};

// The fields of the record that travel as JSON members, by their keys.
struct ProductFields {
    std::vector<std::string> installedLocales;   // "installed_locales"
    std::vector<std::string> displayLocales;     // "display_locales"
    std::vector<std::string> supportedLocales;   // "supported_locales": when not empty, the only choices
    std::string selectedLocale;                  // "selected_locale"
    std::string selectedAssetLocale;             // "selected_asset_locale"
    int32_t currentVersion = 0;                  // "current_version"
    bool everPlayable = false;                   // "ever_playable"
    json::Object opaqueProductSpecific;          // "opaque_product_specific", kept whole
    bool ptr = false;                            // "ptr"
    bool beta = false;                           // "beta"
    bool supportsMultibox = false;               // "supports_multibox"
    bool fullpathHash = false;                   // "fullpath_hash"
    bool baseUpdateFilesDirGiven = false;        // "base_update_files_dir" was read
    std::string archiveOverrideSubpath;          // "archive_override_subpath"
    std::string priorityFileLayout;              // "priority_file_layout"
    std::string productCode;                     // "product"
    std::string updaterProduct;                  // "updater_product"
    std::string updateIdentifier;                // "update_identifier"
    std::string updateMethod;                    // "update_method"
    std::string updateRegex;                     // "update_regex"
    std::string patchUrl;                        // "patch_url"
    std::string patchUrlBeta;                    // "patch_url_beta"
    std::string uninstallPath;                   // "uninstall_path"
    std::string region;                          // "region"
    std::vector<std::string> launchArguments;    // "launch_arguments"
    std::vector<std::string> bgdlMediakeyUrls;   // "bgdl_mediakey_urls"
    int64_t lastPlayed = 0;                      // "last_played"
    bool turnstile = false;                      // "turnstile"
    bool sideBySidePatching = false;             // "side_by_side_patching"
    bool supportsOffline = false;                // "supports_offline"
    int32_t migrationRequiredBuild = -1;         // "migration_required_build"
    std::string baseline;                        // "baseline"
    bool downloadComplete = false;               // "download_complete"
    bool patchApplicationComplete = false;       // "patch_application_complete"
    bool backgroundDownloadAvailable = false;    // "background_download_available"
    bool backgroundDownloadComplete = false;     // "background_download_complete"
    // "data_needs_check" (agent.db only): a repair found pieces damaged or missing and did not fetch
    // them; the next download re-hashes every present piece instead of trusting that it is there.
    bool dataNeedsCheck = false;
    bool performOggToWav = false;                // "perform_ogg_to_wav"
    double updateProgress = 0.0;                 // "update_progress"
    double updatePlayableProgress = 0.0;         // "update_playable_progress"
    int32_t universalPatchId = -1;               // "universal_patch_id"
    int32_t useSparse = 0;                       // "use_sparse": a mode, its two low bits tested
    int32_t expansionLevel = 0;                  // "expansion_level"
    bool playable = false;                       // "playable"
    bool alternate = false;                      // "alternate"
    bool useOldUpdater = true;                   // "use_old_updater"
    std::string installDir;                      // "install_dir": absolute, '/' separators, no trailing '/'
    // "install_mount_point" (agent.db only): the mount point that held the install folder when it was
    // last seen; empty until then.
    std::string installMountPoint;
    std::string dataDir;                         // "data_dir" (paths below are relative to install_dir)
    std::string baseUpdateFilesDir;              // "base_update_files_dir"
    std::string torrentFilePath;                 // "torrent_file_path"
    std::string manifestFilePath;                // "manifest_file_path"
    std::string priorityFilePath;                // "priority_file_path"
    std::string binaryVersionPath;               // "binary_version_path"
    std::string binaryLaunchPath;                // "binary_launch_path"
    std::string binaryLaunchPath64;              // "binary_launch_path64"
    std::string shortcutTargetPath;              // "shortcut_target_path"
    std::string uidOverride;                     // "uid_override"
    bool optInFeedback = false;                  // "opt_in_feedback"
    json::Array uninstall;                       // "uninstall": steps of the uninstall task, kept whole
    PatchReference migrationInfo;                // "migration_info"
    PatchReference rebaseInfo;                   // "rebase_info"
};

// The field of a path key of the stored form ("binary_launch_path", "data_dir" ...; the key compared
// without regard to case), relative to "install_dir"; null for any other key.
std::string ProductFields::* PathFieldOf(const std::string& key);

// Which stored form to write: the one "agent.db" keeps, or the "config" of the preinstalled-state
// file ".agent.db" in the install folder, which leaves out what belongs to this machine's agent:
// "install_dir", "sessions" and "uninstall".
enum class StoredForm { kDatabase, kPreinstalled };

// The running-kind rule of admission: what a request of kind meets on a product whose running
// kinds are running (in order).
struct AdmissionDecision {
    int32_t state = Operation::kAdmitted;
    int32_t conflictingKind = kOperationNone;
};
AdmissionDecision DecideAdmission(const std::vector<int32_t>& running, int32_t kind, bool sideBySidePatching,
                                  bool supportsMultibox);

// A JSON number truncated toward zero; outside the 64-bit range (or NaN) the lowest value.
int64_t TruncateToInt64(double value);

class Product : public Zentrova::Lock::RefCounted {
public:
    // Defaults everywhere; running kinds [0], and [0, 1] for a product made for an install.
    Product(std::string uid, bool installing);
    ~Product() override;
    Product(const Product&) = delete;
    Product& operator=(const Product&) = delete;

    // ---- Identity ------------------------------------------------------------------------------
    std::string GetUid();
    void SetUid(const std::string& uid);
    bool SetUidOverride(const std::string& uid);
    bool SetOptInFeedback(bool value);
    void SetAlternate(bool value) { fields.alternate = value; }
    void SetExpansionLevel(int32_t level) { fields.expansionLevel = level; }
    // Fields back to their defaults before a stored form is loaded (uid, running kinds, sessions,
    // install folder, patch URLs, records and the fields not listed stay).
    void Reset();

    // ---- Paths (each joined below "install_dir" with the bounded 1024-byte join) ----------------
    std::string MakeFullPath(const std::string& relative) const;
    std::string GetDataDirPath() const { return MakeFullPath(fields.dataDir); }
    std::string GetManifestFilePath() const { return MakeFullPath(fields.manifestFilePath); }
    std::string GetTorrentFilePath() const { return MakeFullPath(fields.torrentFilePath); }
    std::string GetPriorityFilePath() const { return MakeFullPath(fields.priorityFilePath); }
    // The 32-bit launch binary, or the 64-bit one ("roab" derives its name when none is given).
    std::string GetLaunchBinaryPath(bool want64Bit) const;
    std::string GetBinaryVersionPath() const;
    std::string GetShortcutTargetPath() const;
    std::string GetMigrationPatchPath() const;
    std::string GetRebasePatchPath() const;
    // "install_dir" := the path normalised; the local build record follows.
    void SetInstallDir(const std::string& path);

    // ---- Update methods and the install --------------------------------------------------------
    bool IsPatchOnDemand() const;
    bool IsSimpleUpdate() const;
    bool IsClientUpdate() const;
    // Neither "patch on demand" nor "client update".
    bool HasOtherUpdateMethod() const;
    // "install_dir" is a folder on the local file stack.
    bool HasInstallDir() const;
    // Something to launch (either launch binary), or, for the standard methods, a patch URL to
    // install from.
    bool HasLaunchTarget() const;
    // The install folder is missing because its volume is away, not because it was deleted: the
    // mount point that held it when it was last seen (NoteInstallVolume) is not in the mount table
    // now. A game is then kept, hidden, until the volume returns; with the volume there (or nothing
    // recorded) a missing folder was deleted.
    bool IsInstallVolumeAway();
    // Records the mount point that holds the install folder, which is there.
    void NoteInstallVolume();

    // ---- Playable state ------------------------------------------------------------------------
    // True: "playable" and "ever_playable". False: the unplayable reset (completion flags cleared,
    // progress values of 1.0 or more back to 0, "playable" false; "ever_playable" stays).
    void SetPlayable(bool playable);
    bool IsPlayable(bool forced) const { return forced || fields.playable; }

    // ---- Versions and variants -----------------------------------------------------------------
    int32_t GetProductVariant() const;
    int32_t GetChannelVariant() const;
    int32_t GetBuildChannelMask() const;
    int32_t GetLocalBuild(bool skipRefresh);
    int32_t QueryLocalBuild(bool skipRefresh);
    std::string GetLocalVersionText(bool force);
    bool IsUpToDate();

    // ---- Locales and content tags --------------------------------------------------------------
    bool SetSelectedLocale(const std::string& locale);
    bool SetSelectedAssetLocale(const std::string& locale);
    std::vector<std::string> GetContentTags(bool addNext, bool selectedOnly) const;
    void GetLocaleTags(std::vector<std::string>& out) const;

    // ---- Rebase, migration and the preinstalled state -------------------------------------------
    bool HasPendingRebase() const;
    bool NeedsMigration();
    bool HasPreinstalledState() const;
    bool CanReadPreinstalledState() const;

    // ---- Streaming and sparse data ---------------------------------------------------------------
    bool InitializeStreaming();
    void RemovePlaceholderArchive() const;

    // ---- Regions and patch URLs ------------------------------------------------------------------
    // Stores the region word of text and recomputes both patch URLs when the word is known and differs
    // from "region"; an unknown word keeps the region and the URLs.
    void SetRegion(const std::string& text);
    // An empty "region" taken from a regional "patch_url".
    void SetRegionFromPatchUrl();
    // "product=%s;region=%s;productvariant=%d" with "product", "selected_locale" and the variant; false
    // when "product" or "selected_locale" is no request word.
    bool GetOnDemandQuery(std::string* out) const;

    // ---- JSON forms (ProductJson.cpp) ---------------------------------------------------------------
    // Every member in order by its value's type; full false takes the definition keys only.
    void ReadJson(const json::Object& object, bool full);
    // A text read as JSON, definition keys only.
    void ReadJsonText(const std::string& text);
    // A full read, then the configuration checks, the stored game blob and a region from the URL.
    void LoadFromJson(const json::Object& object);
    // Reset, LoadFromJson of an object, then every session re-admitted.
    void LoadStoredJson(const json::UnknownElement& value);
    // Appends the stored form to an object that holds none of its members.
    void WriteStoredJson(json::Object& out, StoredForm form = StoredForm::kDatabase);
    // Appends the client form (GET "/game/<uid>").
    void WriteClientJson(json::Object& out);
    // out["operations"] := the running kinds 1 to 9 as [{name: URI}].
    void WriteOperationsJson(json::Object& out);
    // The game blob's configuration for the product's locale and platform, definition keys only.
    void ApplyGameBlob(const std::string& text);

    // ---- Patch files (PatchFiles.cpp) ------------------------------------------------------------
    // The ".mfil" server list file at "manifest_file_path" from the patch configuration (nothing
    // without a "manifest_file_path"); false when it could not be written.
    bool WriteMfil();
    // The torrent file to "torrent_file_path" and the priority file of ("priority_file_layout",
    // "selected_locale") to "priority_file_path"; false when a download failed.
    bool FetchTorrentAndPriorityFile();

    // ---- Version refresh (VersionRefresh.cpp, StreamingState.cpp) -----------------------------------
    // The install folder's permissions (repaired with kRefreshPermissions, else only checked while
    // playable), then with kRefreshQuery, under the version lock, the versioner asked until its answer
    // is recent (kRefreshStale first makes it stale), each answer applied; at most five queries, then
    // the playable check of the local build, then kRefreshMfil and kRefreshTorrent. 0, or the number of
    // the step that failed (RefreshError, or the permission repair's).
    int32_t RefreshVersionInfo(uint32_t flags);
    // The versioner of the update method, made anew; the cached one stays when the new one has its
    // source, else the new one is cached. Null when none can be made (an on-demand product whose
    // product code or locale is no request word).
    RemoteVersionerPtr GetVersioner();
    // A tool or on-demand answer into the product; other methods take nothing and succeed.
    bool ApplyVersionerAnswer(RemoteVersioner* versioner);
    // The newest build among the versioner and its alternates, its playable consequences and its game
    // blob (fetched when its digest is new); false only when that fetch failed.
    bool ApplyToolAnswer(ToolRemoteVersioner* versioner);
    // The versioner's record against the product's: the configuration XML and the game blob fetched
    // when their digests are new; the record is adopted only when both succeeded.
    bool ApplyOnDemandAnswer(OnDemandVersioner* versioner);
    bool UpdateConfigXml(ProductConfig& record);
    bool UpdateGameBlob(ProductConfig& record, const OnDemandVersioner& versioner);
    // The manifest at "manifest_file_path" against the install: each archive present and complete
    // (CheckManifestArchive), the extracted files of its archives in place (CheckLooseFiles).
    void VerifyStreamingState();
    // False (and the product unplayable) for an archive that is missing, or incomplete while the manifest
    // streams it (flag 0x10); clears "download_complete" or "patch_application_complete" as they no
    // longer hold.
    bool CheckManifestArchive(const ManifestArchiveEntry& entry);
    bool IsArchiveDataComplete(const ManifestArchiveEntry& entry) const;
    bool HasCachedPatch(const ManifestArchiveEntry& entry) const;
    // Every file entry of the product's archives (each name once, the archives' own metadata left out)
    // exists below "install_dir" with the size its archive records; true when the archives cannot be
    // opened.
    bool CheckLooseFiles();

    // ---- Operation admission -------------------------------------------------------------------
    // Admits, refuses or finds running an operation of kind (the admission table). A record that is not
    // refused holds its kind until its last reference goes.
    static OperationPtr BeginOperation(const ProductPtr& product, int32_t kind);
    // Removes the first running entry of kind; nothing when there is none.
    void EndOperation(int32_t kind);
    std::vector<int32_t> GetRunningKinds();

    // ---- Sessions (ProductSessions.cpp) ---------------------------------------------------------
    // Launches the game (the launch binary for the bitness) with BuildLaunchArguments, as userId when
    // the agent is the super-user (the client's user; -1 when unknown, which launches nothing), and
    // keeps it as a session holding operation under the largest free id not above the count plus one.
    // One launch of the product at a time (the launch lock).
    bool StartSession(const OperationPtr& operation, bool run64bit, const std::vector<std::string>& clientArguments,
                      int64_t userId, int32_t* sessionId);
    // The client's arguments, then "launch_arguments"; "--turnstileall" first when "opt_in_feedback",
    // "side_by_side_patching" and "turnstile" are all set; "-uid <uid>" last unless the uid is
    // "client" or "vantora".
    std::vector<std::string> BuildLaunchArguments(const std::vector<std::string>& clientArguments);
    // {"pid", "launch_path", "launch_arguments" when not empty} of the session of id; "pid" -1 once its
    // game has ended (the first time, "last_played" becomes now) or for an id the product does not have.
    void WriteSessionJson(int32_t id, json::Object& out);
    // Forgets the session of id (with kill, its game is killed first when it still is the game); with
    // serial, only when the session of id is that one.
    void EndSession(int32_t id, bool kill, uint64_t serial = 0);
    // The serial of the session of id (GameSession::GetSerial); 0 when there is none.
    uint64_t GetSessionSerial(int32_t id);
    // Drops the sessions whose game has ended; their admissions end with them.
    void PruneEndedSessions();
    // Publishes every session under the "/gamesession" root (after "agent.db" was loaded).
    void PublishSessions(const ResourcePtr& sessionRoot);
    std::map<int32_t, GameSessionPtr> GetSessions();

    // ---- Patch metadata and the preinstalled state (PatchMetadata.cpp) ------------------------------
    // Reads "metadata.blob" where the patcher makes that name resolve: its catalog redirects and
    // post-update events replace the product's. False when there is none.
    bool ReadPatchMetadata();
    // The same for a text already read.
    void ApplyPatchMetadata(const std::string& text);
    // The catalog path ('\\' read as '/') through the redirect table; a relative result is joined below
    // "install_dir".
    std::string ResolveCatalogPath(const std::string& path) const;
    // Runs every post-update event in order, each after a failure too, then clears the list; true when
    // every one succeeded.
    bool RunUpdateEvents();
    const std::vector<OnUpdateEventPtr>& GetUpdateEvents() const { return updateEvents_; }
    // Writes ".agent.db" in "install_dir": {"uid": uid, "config": the stored form without what belongs
    // to this machine, "preinstalled" true}. True when it was written whole.
    bool ExportPreinstalledState(const std::string& uid);
    // Reads ".agent.db" of "install_dir": 0 taken (the uid matched one of accepted without regard to
    // case), 1 no text, 2 not valid (also a file that neither this agent's user nor root owns), 3 uid
    // not accepted. What could run something or point somewhere else keeps the product's own value:
    // sessions, uninstall steps and path, launch arguments, patch and configuration URLs, the stored
    // game blob, and path keys that are absolute or name "..".
    int32_t ImportPreinstalledState(const std::vector<std::string>& accepted);
    bool ImportPreinstalledStateFor(const std::string& uid);

    // ---- Uninstall (Uninstall.cpp) ------------------------------------------------------------------
    // Under the launch lock: the uninstaller of "uninstall_path" ("--noui=1", administrator rights),
    // when it lies in the game folder; unless it succeeded or the user declined the elevation, the
    // deletion of the install folder when it is a game folder (CheckGameFolder). A missing folder
    // counts as deleted. True when the game is uninstalled.
    bool RunUninstall();

    Zentrova::Lock::Mutex* OperationsLock() { return &operationsLock_; }
    Zentrova::Lock::Mutex* VersionLock() { return &versionLock_; }
    Zentrova::Lock::Mutex* LaunchLock() { return &launchLock_; }
    Zentrova::Lock::Mutex* StateLock() { return &stateLock_; }

    ProductFields fields;
    // A second copy of "playable" that SetPlayable keeps and the completion of an update's loose
    // files sets: with both completion flags it tells that the game's data is current. Not stored.
    bool dataCurrent = false;
    ProductConfig config;
    LocalBuildInfo localBuild;
    // Cached between version refreshes; under the version lock.
    RemoteVersionerPtr versioner;
    // The names of a final archive's groups: game, source build, build and platform.
    static constexpr const char kFinalArchivePattern[] =
        "(?P<game>\\w+)-(?P<srcbuild>\\d+)-(?P<build>\\d+)-(?P<platform>\\w+)-final\\.kvr$";

private:
    // Under the operations lock: drops the ended sessions; true when any went.
    bool DropEndedSessionsLocked();
    // Under the operations lock: a gamesession admission for a session read from a stored form.
    OperationPtr AdmitRestoredSession();
    void ReadDefinitionString(const std::string& key, const std::string& value, bool* taken);
    void ReadStateString(const std::string& key, const std::string& value);
    void ReadDefinitionNumber(const std::string& key, double value, bool* taken);
    void ReadStateNumber(const std::string& key, double value);
    void ReadDefinitionFlag(const std::string& key, bool value, bool* taken);
    void ReadStateFlag(const std::string& key, bool value);
    void ReadDefinitionValue(const std::string& key, const json::UnknownElement& value, bool* taken);
    void ReadStateValue(const std::string& key, const json::UnknownElement& value);
    void ReadFormJson(const json::Object& form);
    void ReadStoredSessions(const json::Object& sessions);
    void WriteDefinitionJson(json::Object& out);
    // The running sessions' records (under the operations lock, so outside the state lock).
    json::Object StoredSessionsJson();
    void WriteConfigJson(json::Object& out);
    void WriteCompletionJson(json::Object& out);
    void WriteRecordsJson(json::Object& out, StoredForm form);
    bool SetLocale(std::string ProductFields::*field, const std::string& locale);
    // localBuild read again (the install is read outside the state lock); the version read.
    Version::VersionNumber RefreshLocalBuild(bool force, bool useBuildFinder, int32_t channelMask);
    // localBuild.path := the binary version path, under the state lock.
    void UpdateLocalBuildPath();

    std::string uid_;
    std::vector<int32_t> runningKinds_;
    std::map<int32_t, GameSessionPtr> sessions_;
    // From the patch's "metadata.blob"; filled and read within one operation, so not locked.
    std::map<uint64_t, std::string> catalogRedirects_;
    std::vector<OnUpdateEventPtr> updateEvents_;
    Zentrova::Lock::Mutex operationsLock_;
    Zentrova::Lock::Mutex versionLock_;
    Zentrova::Lock::Mutex launchLock_;
    Zentrova::Lock::Mutex stateLock_;
};

namespace Util {

// Every '\\' turned into '/', then one trailing '/' removed when the text is longer than one character.
std::string NormalizeFolderPath(const std::string& path);
// A file, or a folder whose extension is "app" (any case).
bool IsLaunchableFile(const std::string& path);
// The folder ('\\' as '/') with a separator and ".agent.db"; false when it does not fit size bytes.
bool MakeAgentDbPath(const std::string& folder, std::string* out, size_t size = 2048);
using Zentrova::String::HasParentComponent;

}  // namespace Util

}  // namespace Duvaz
