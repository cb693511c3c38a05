// The product's JSON forms: the reader that takes any object member by member (in full, or the
// definition keys only), the stored form of "agent.db" and the preinstalled-state file, and the
// client form that GET "/game/<uid>" answers. Keys are read without regard to case; a member of an
// unknown key or of another JSON type than its key's is ignored. Writers append with Insert, so the
// object handed to them must not hold any of their members.
#include "Duvaz/Product/Product.h"

#include <cctype>

#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Versioning/ConfigBlobs.h"
#include "System/String/String.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

using F = ProductFields;

struct TextKey {
    const char* key;
    std::string F::*field;
};
struct FlagKey {
    const char* key;
    bool F::*field;
};
struct IntKey {
    const char* key;
    int32_t F::*field;
};

// Assigned unchanged.
constexpr TextKey kDefinitionTexts[] = {
    {"product", &F::productCode},          {"updater_product", &F::updaterProduct},
    {"update_method", &F::updateMethod},   {"update_regex", &F::updateRegex},
    {"update_identifier", &F::updateIdentifier}, {"priority_file_layout", &F::priorityFileLayout},
    {"patch_url", &F::patchUrl},           {"patch_url_beta", &F::patchUrlBeta},
    {"uid_override", &F::uidOverride},
};
// Paths relative to "install_dir", assigned normalised.
constexpr TextKey kDefinitionPaths[] = {
    {"archive_override_subpath", &F::archiveOverrideSubpath}, {"data_dir", &F::dataDir},
    {"base_update_files_dir", &F::baseUpdateFilesDir},       {"torrent_file_path", &F::torrentFilePath},
    {"manifest_file_path", &F::manifestFilePath},            {"priority_file_path", &F::priorityFilePath},
    {"binary_version_path", &F::binaryVersionPath},          {"binary_launch_path", &F::binaryLaunchPath},
    {"binary_launch_path64", &F::binaryLaunchPath64},        {"shortcut_target_path", &F::shortcutTargetPath},
    {"uninstall_path", &F::uninstallPath},
};
constexpr TextKey kStateTexts[] = {{"baseline", &F::baseline}};
constexpr FlagKey kDefinitionFlags[] = {
    {"ptr", &F::ptr},
    {"beta", &F::beta},
    {"supports_multibox", &F::supportsMultibox},
    {"perform_ogg_to_wav", &F::performOggToWav},
    {"fullpath_hash", &F::fullpathHash},
    {"turnstile", &F::turnstile},
    {"side_by_side_patching", &F::sideBySidePatching},
    {"alternate", &F::alternate},
    {"supports_offline", &F::supportsOffline},
    {"use_old_updater", &F::useOldUpdater},
};
constexpr FlagKey kStateFlags[] = {
    {"patch_application_complete", &F::patchApplicationComplete},
    {"download_complete", &F::downloadComplete},
    {"background_download_complete", &F::backgroundDownloadComplete},
    {"background_download_available", &F::backgroundDownloadAvailable},
    {"opt_in_feedback", &F::optInFeedback},
};
constexpr IntKey kDefinitionInts[] = {
    {"expansion_level", &F::expansionLevel},
    {"migration_required_build", &F::migrationRequiredBuild},
    {"universal_patch_id", &F::universalPatchId},
    {"use_sparse", &F::useSparse},
};

bool Is(const std::string& key, const char* name) { return Zentrova::String::EqualNoCase(key.c_str(), name); }

template <typename Table>
auto FindKey(const Table& table, const std::string& key) -> decltype(&table[0]) {
    for (const auto& entry : table) {
        if (Is(key, entry.key)) {
            return &entry;
        }
    }
    return nullptr;
}

// The strings of an array in order; other elements are skipped (a list holds texts only).
std::vector<std::string> StringsOf(const json::Array& array, bool skipEmpty) {
    std::vector<std::string> out;
    for (const json::UnknownElement& element : array) {
        if (const auto* text = element.As<json::String>()) {
            if (!skipEmpty || !text->Value().empty()) {
                out.push_back(text->Value());
            }
        }
    }
    return out;
}

// Two hexadecimal digits a byte; a text shorter than 32 characters reads as if padded with '0'.
Digest DigestOf(const std::string& text) {
    char padded[33];
    for (size_t i = 0; i < 32; ++i) {
        padded[i] = i < text.size() ? text[i] : '0';
    }
    padded[32] = '\0';
    Digest digest{};
    Util::HexToMd5(digest.data(), padded);
    return digest;
}

// The leading decimal digits of a text; 0 when it begins otherwise.
int32_t LeadingNumber(const std::string& text) {
    int64_t value = 0;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) {
            return INT32_MAX;
        }
    }
    return static_cast<int32_t>(value);
}

void AddText(json::Object& out, const char* name, const std::string& value) {
    out.Insert(json::Object::Member(name, json::String(value)));
}
void AddNumber(json::Object& out, const char* name, double value) {
    out.Insert(json::Object::Member(name, json::Number(value)));
}
void AddFlag(json::Object& out, const char* name, bool value) {
    out.Insert(json::Object::Member(name, json::Boolean(value)));
}
void AddDigest(json::Object& out, const char* name, const Digest& digest) {
    char text[33];
    Util::DigestToHex(digest.data(), text, sizeof(text));
    AddText(out, name, text);
}
void AddObject(json::Object& out, const char* name, const json::Object& value) {
    out.Insert(json::Object::Member(name, value));
}
void AddPatchReference(json::Object& out, const char* name, const PatchReference& reference) {
    json::Object record;
    AddText(record, "patch_path", reference.patchPath);
    AddText(record, "uri", reference.uri);
    AddNumber(record, "patch_size", static_cast<double>(reference.patchSize));
    AddObject(out, name, record);
}

}  // namespace

std::string ProductFields::* PathFieldOf(const std::string& key) {
    const TextKey* path = FindKey(kDefinitionPaths, key);
    return path != nullptr ? path->field : nullptr;
}

// ---- Reading ---------------------------------------------------------------------------------------

void Product::ReadJson(const json::Object& object, bool full) {
    // A definition-only read (the refresh's game blob) takes no other lock, so it runs under the state
    // lock; a full read may take the version and operations locks and runs under the game resource's
    // form lock, which the save holds too.
    ScopedLock state(&stateLock_, !full);
    for (const json::Object::Member& member : object) {
        const std::string& key = member.name;
        const json::UnknownElement& value = member.element;
        bool taken = false;
        if (const auto* text = value.As<json::String>()) {
            ReadDefinitionString(key, text->Value(), &taken);
            if (!taken && full) {
                ReadStateString(key, text->Value());
            }
        } else if (const auto* number = value.As<json::Number>()) {
            ReadDefinitionNumber(key, number->Value(), &taken);
            if (!taken && full) {
                ReadStateNumber(key, number->Value());
            }
        } else if (const auto* flag = value.As<json::Boolean>()) {
            ReadDefinitionFlag(key, flag->Value(), &taken);
            if (!taken && full) {
                ReadStateFlag(key, flag->Value());
            }
        } else {
            ReadDefinitionValue(key, value, &taken);
            if (!taken && full) {
                ReadStateValue(key, value);
            }
        }
    }

    if (fields.selectedLocale.empty() && !fields.installedLocales.empty()) {
        SetSelectedLocale(fields.installedLocales.front());
    }
    if (fields.selectedAssetLocale.empty() && !fields.selectedLocale.empty()) {
        SetSelectedAssetLocale(fields.selectedLocale);
    }
    if (fields.updateMethod == kManualUpdate) {
        fields.everPlayable = true;
        fields.playable = true;
        fields.patchApplicationComplete = true;
        fields.downloadComplete = true;
    }
    UpdateLocalBuildPath();
    state.Release();
    {
        ScopedLock lock(&operationsLock_);
        for (const auto& entry : sessions_) {
            entry.second->SetLaunchPath(GetLaunchBinaryPath(entry.second->Is64Bit()));
            entry.second->SetInstallFolder(fields.installDir);
        }
    }
    PruneEndedSessions();
}

void Product::ReadDefinitionString(const std::string& key, const std::string& value, bool* taken) {
    *taken = true;
    if (const TextKey* entry = FindKey(kDefinitionTexts, key)) {
        fields.*(entry->field) = value;
    } else if (const TextKey* path = FindKey(kDefinitionPaths, key)) {
        fields.*(path->field) = Util::NormalizeFolderPath(value);
        if (path->field == &F::baseUpdateFilesDir) {
            fields.baseUpdateFilesDirGiven = true;
        }
    } else {
        *taken = false;
    }
}

void Product::ReadStateString(const std::string& key, const std::string& value) {
    if (Is(key, "install_dir")) {
        fields.installDir = Util::NormalizeFolderPath(value);
    } else if (Is(key, "install_mount_point")) {
        fields.installMountPoint = value;
    } else if (Is(key, "selected_locale")) {
        SetSelectedLocale(value);
    } else if (Is(key, "selected_asset_locale")) {
        SetSelectedAssetLocale(value);
    } else if (Is(key, "config_url")) {
        config.configUrl = value;
    } else if (Is(key, "config_xml")) {
        config.configXml = value;
    } else if (Is(key, "game_data")) {
        config.gameData = value;
    } else if (Is(key, "torrent_hash")) {
        config.torrentHash = DigestOf(value);
    } else if (Is(key, "mfil_hash")) {
        config.mfilHash = DigestOf(value);
    } else if (Is(key, "game_data_hash")) {
        config.gameDataHash = DigestOf(value);
    } else if (Is(key, "region")) {
        SetRegion(value);
    } else if (const TextKey* entry = FindKey(kStateTexts, key)) {
        fields.*(entry->field) = value;
    }
}

void Product::ReadDefinitionNumber(const std::string& key, double value, bool* taken) {
    *taken = true;
    if (const IntKey* entry = FindKey(kDefinitionInts, key)) {
        fields.*(entry->field) = Json::TruncateToInt32(value);
    } else if (Is(key, "last_played")) {
        fields.lastPlayed = TruncateToInt64(value);
    } else {
        *taken = false;
    }
}

void Product::ReadStateNumber(const std::string& key, double value) {
    if (Is(key, "update_progress")) {
        fields.updateProgress = value;
    } else if (Is(key, "update_playable_progress")) {
        fields.updatePlayableProgress = value;
    } else if (Is(key, "current_version")) {
        fields.currentVersion = Json::TruncateToInt32(value);
        config.build = fields.currentVersion;
    }
}

void Product::ReadDefinitionFlag(const std::string& key, bool value, bool* taken) {
    *taken = true;
    if (const FlagKey* entry = FindKey(kDefinitionFlags, key)) {
        fields.*(entry->field) = value;
    } else if (Is(key, "use_sparse")) {
        fields.useSparse = value ? 3 : 0;
    } else {
        *taken = false;
    }
}

void Product::ReadStateFlag(const std::string& key, bool value) {
    if (Is(key, "playable")) {
        SetPlayable(value);
    } else if (Is(key, "ever_playable")) {
        fields.everPlayable = value || fields.playable;
    } else if (Is(key, "data_needs_check")) {
        fields.dataNeedsCheck = value;
    } else if (const FlagKey* entry = FindKey(kStateFlags, key)) {
        fields.*(entry->field) = value;
    }
}

void Product::ReadDefinitionValue(const std::string& key, const json::UnknownElement& value, bool* taken) {
    *taken = true;
    const auto* object = value.As<json::Object>();
    const auto* array = value.As<json::Array>();
    const bool isNull = value.Is<json::Null>();
    if (Is(key, "archive_list") && (object != nullptr || isNull)) {
        // Accepted and ignored.
    } else if (Is(key, "form") && object != nullptr) {
        ReadFormJson(*object);
    } else if (Is(key, "migration_info") && object != nullptr) {
        fields.migrationInfo.Read(*object);
    } else if (Is(key, "rebase_info") && object != nullptr) {
        fields.rebaseInfo.Read(*object);
    } else if (Is(key, "opaque_product_specific") && object != nullptr) {
        fields.opaqueProductSpecific = *object;
    } else if (Is(key, "launch_arguments") && (array != nullptr || isNull)) {
        fields.launchArguments = array != nullptr ? StringsOf(*array, true) : std::vector<std::string>();
    } else if (Is(key, "bgdl_mediakey_urls") && (array != nullptr || isNull)) {
        fields.bgdlMediakeyUrls = array != nullptr ? StringsOf(*array, false) : std::vector<std::string>();
    } else if (Is(key, "display_locales") && array != nullptr) {
        fields.displayLocales = StringsOf(*array, false);
    } else if (Is(key, "supported_locales") && array != nullptr) {
        fields.supportedLocales = StringsOf(*array, false);
    } else if (Is(key, "uninstall") && array != nullptr) {
        fields.uninstall = *array;
    } else {
        *taken = false;
    }
}

void Product::ReadStateValue(const std::string& key, const json::UnknownElement& value) {
    if (Is(key, "sessions")) {
        if (const auto* sessions = value.As<json::Object>()) {
            ReadStoredSessions(*sessions);
        }
    } else if (Is(key, "installed_locales")) {
        if (const auto* array = value.As<json::Array>()) {
            fields.installedLocales = StringsOf(*array, false);
        }
    }
}

void Product::ReadFormJson(const json::Object& form) {
    for (const json::Object::Member& answer : form) {
        const auto* inner = answer.element.As<json::Object>();
        if (inner == nullptr) {
            continue;
        }
        if (Is(answer.name, "game_dir")) {
            for (const json::Object::Member& member : *inner) {
                const auto* text = member.element.As<json::String>();
                if (text != nullptr && Is(member.name, "game_dir")) {
                    SetInstallDir(text->Value());
                }
            }
        }
        if (Is(answer.name, "language")) {
            for (const json::Object::Member& member : *inner) {
                if (const auto* list = member.element.As<json::Array>()) {
                    if (Is(member.name, "language")) {
                        fields.installedLocales = StringsOf(*list, false);
                    }
                } else if (const auto* text = member.element.As<json::String>()) {
                    if (Is(member.name, "selected_locale")) {
                        fields.selectedLocale = text->Value();
                    } else if (Is(member.name, "selected_asset_locale")) {
                        fields.selectedAssetLocale = text->Value();
                    }
                }
            }
        }
    }
}

void Product::ReadStoredSessions(const json::Object& sessions) {
    ScopedLock lock(&operationsLock_);
    for (const json::Object::Member& member : sessions) {
        const auto* record = member.element.As<json::Object>();
        if (record == nullptr) {
            continue;
        }
        int32_t pid = 0;
        std::string params;
        bool run64bit = false;
        for (const json::Object::Member& field : *record) {
            if (const auto* number = field.element.As<json::Number>()) {
                if (Is(field.name, "pid")) {
                    pid = Json::TruncateToInt32(number->Value());
                }
            } else if (const auto* text = field.element.As<json::String>()) {
                if (Is(field.name, "params")) {
                    params = text->Value();
                }
            } else if (const auto* flag = field.element.As<json::Boolean>()) {
                if (Is(field.name, "run64bit")) {
                    run64bit = flag->Value();
                }
            }
        }
        sessions_[LeadingNumber(member.name)] = GameSessionPtr(new GameSession(params, pid, run64bit));
    }
}

void Product::ReadJsonText(const std::string& text) {
    JsonDocument document(text);
    ReadJson(document.GetObject(), false);
}

void Product::LoadFromJson(const json::Object& object) {
    ReadJson(object, true);
    config.Validate(fields.productCode);
    ApplyGameBlob(config.gameData);
    SetRegionFromPatchUrl();
}

void Product::LoadStoredJson(const json::UnknownElement& value) {
    Reset();
    if (const auto* object = value.As<json::Object>()) {
        LoadFromJson(*object);
    }
    ScopedLock lock(&operationsLock_);
    for (const auto& entry : sessions_) {
        entry.second->SetOperation(AdmitRestoredSession());
    }
}

void Product::ApplyGameBlob(const std::string& text) {
    if (text.empty()) {
        return;
    }
    JsonDocument document(text);
    if (!document.IsValid()) {
        return;
    }
    ConfigTagFilter filter({!fields.installedLocales.empty() ? fields.installedLocales.front() : fields.selectedLocale,
                            GetPlatformName()});
    ReadJson(SelectConfigSections(filter, document.GetObject()), false);
}

// ---- The stored form --------------------------------------------------------------------------------

void Product::WriteStoredJson(json::Object& out, StoredForm form) {
    const json::Object sessions = form == StoredForm::kDatabase ? StoredSessionsJson() : json::Object();
    ScopedLock state(&stateLock_);
    WriteDefinitionJson(out);
    if (form == StoredForm::kDatabase) {
        AddText(out, "install_dir", fields.installDir);
    }
    AddNumber(out, "current_version", fields.currentVersion);
    AddFlag(out, "playable", fields.playable);
    AddFlag(out, "ever_playable", fields.everPlayable);
    AddText(out, "selected_locale", fields.selectedLocale);
    AddText(out, "selected_asset_locale", fields.selectedAssetLocale);
    AddNumber(out, "update_progress", fields.updateProgress);
    AddNumber(out, "update_playable_progress", fields.updatePlayableProgress);
    AddNumber(out, "last_played", static_cast<double>(fields.lastPlayed));
    AddFlag(out, "opt_in_feedback", fields.optInFeedback);
    if (!sessions.Empty()) {
        AddObject(out, "sessions", sessions);
    }
    WriteConfigJson(out);
    WriteCompletionJson(out);
    WriteRecordsJson(out, form);
}

void Product::WriteDefinitionJson(json::Object& out) {
    AddText(out, "uid_override", fields.uidOverride);
    AddNumber(out, "expansion_level", fields.expansionLevel);
    AddNumber(out, "migration_required_build", fields.migrationRequiredBuild);
    AddFlag(out, "ptr", fields.ptr);
    AddFlag(out, "beta", fields.beta);
    AddObject(out, "opaque_product_specific", fields.opaqueProductSpecific);
    AddFlag(out, "supports_multibox", fields.supportsMultibox);
    AddFlag(out, "fullpath_hash", fields.fullpathHash);
    AddText(out, "archive_override_subpath", fields.archiveOverrideSubpath);
    AddText(out, "data_dir", fields.dataDir);
    AddFlag(out, "turnstile", fields.turnstile);
    AddNumber(out, "use_sparse", fields.useSparse);
    AddFlag(out, "side_by_side_patching", fields.sideBySidePatching);
    AddNumber(out, "universal_patch_id", fields.universalPatchId);
    if (fields.baseUpdateFilesDirGiven) {
        AddText(out, "base_update_files_dir", fields.baseUpdateFilesDir);
    }
    AddText(out, "region", fields.region);
    AddText(out, "patch_url", fields.patchUrl);
    AddText(out, "patch_url_beta", fields.patchUrlBeta);
    AddText(out, "priority_file_layout", fields.priorityFileLayout);
    AddText(out, "product", fields.productCode);
    AddText(out, "updater_product", fields.updaterProduct);
    AddText(out, "update_identifier", fields.updateIdentifier);
    AddText(out, "update_method", fields.updateMethod);
    AddText(out, "update_regex", fields.updateRegex);
    AddText(out, "torrent_file_path", fields.torrentFilePath);
    AddText(out, "manifest_file_path", fields.manifestFilePath);
    AddText(out, "priority_file_path", fields.priorityFilePath);
    AddText(out, "binary_version_path", fields.binaryVersionPath);
    AddText(out, "binary_launch_path", fields.binaryLaunchPath);
    AddText(out, "binary_launch_path64", fields.binaryLaunchPath64);
    AddText(out, "shortcut_target_path", fields.shortcutTargetPath);
    AddText(out, "uninstall_path", fields.uninstallPath);
    AddFlag(out, "alternate", fields.alternate);
    AddFlag(out, "supports_offline", fields.supportsOffline);
    Json::SetStringArray(out, "installed_locales", fields.installedLocales);
    Json::SetStringArray(out, "display_locales", fields.displayLocales);
    Json::SetStringArray(out, "launch_arguments", fields.launchArguments);
    Json::SetStringArray(out, "bgdl_mediakey_urls", fields.bgdlMediakeyUrls);
}

json::Object Product::StoredSessionsJson() {
    json::Object sessions;
    ScopedLock lock(&operationsLock_);
    for (const auto& [id, session] : sessions_) {
        if (!session->IsRunning()) {
            continue;
        }
        json::Object record;
        AddNumber(record, "pid", session->GetPid());
        AddText(record, "params", session->GetArguments());
        AddFlag(record, "run64bit", session->Is64Bit());
        sessions[std::to_string(id)] = record;
    }
    return sessions;
}

void Product::WriteConfigJson(json::Object& out) {
    AddText(out, "config_url", config.configUrl);
    AddDigest(out, "mfil_hash", config.mfilHash);
    AddDigest(out, "torrent_hash", config.torrentHash);
    AddNumber(out, "build", config.build);
    AddText(out, "config_xml", config.configXml);
    AddDigest(out, "game_data_hash", config.gameDataHash);
    AddText(out, "game_data", config.gameData);
}

void Product::WriteCompletionJson(json::Object& out) {
    AddFlag(out, "patch_application_complete", fields.patchApplicationComplete);
    AddFlag(out, "download_complete", fields.downloadComplete);
    AddFlag(out, "background_download_available", fields.backgroundDownloadAvailable);
    AddFlag(out, "background_download_complete", fields.backgroundDownloadComplete);
    AddFlag(out, "perform_ogg_to_wav", fields.performOggToWav);
    AddText(out, "baseline", fields.baseline);
}

// What a client, a registration or an install body set and no game blob brings back after a
// restart: written last, after "selected_locale", so a reload chooses the stored locale before the
// supported list is known again.
void Product::WriteRecordsJson(json::Object& out, StoredForm form) {
    AddFlag(out, "use_old_updater", fields.useOldUpdater);
    Json::SetStringArray(out, "supported_locales", fields.supportedLocales);
    AddPatchReference(out, "migration_info", fields.migrationInfo);
    AddPatchReference(out, "rebase_info", fields.rebaseInfo);
    if (form == StoredForm::kDatabase && !fields.uninstall.Empty()) {
        out.Insert(json::Object::Member("uninstall", fields.uninstall));
    }
    if (form == StoredForm::kDatabase && !fields.installMountPoint.empty()) {
        AddText(out, "install_mount_point", fields.installMountPoint);
    }
    if (form == StoredForm::kDatabase && fields.dataNeedsCheck) {
        AddFlag(out, "data_needs_check", true);
    }
}

// ---- The client form --------------------------------------------------------------------------------

void Product::WriteClientJson(json::Object& out) {
    // What takes other locks (or reads the install) is gathered before the state lock.
    const std::string localVersion = GetLocalVersionText(false);
    const bool needsMigration = NeedsMigration();
    json::Object operations;
    WriteOperationsJson(operations);
    ScopedLock state(&stateLock_);
    AddText(out, "uid_override", fields.uidOverride);
    AddText(out, "install_dir", fields.installDir);
    AddText(out, "binary_launch_path", fields.binaryLaunchPath);
    AddText(out, "binary_launch_path64", fields.binaryLaunchPath64);
    if (!fields.selectedLocale.empty()) {
        AddText(out, "selected_locale", fields.selectedLocale);
    }
    if (!fields.selectedAssetLocale.empty()) {
        AddText(out, "selected_asset_locale", fields.selectedAssetLocale);
    }
    AddNumber(out, "expansion_level", fields.expansionLevel);
    AddNumber(out, "current_version", fields.currentVersion);
    AddText(out, "local_version", localVersion);
    AddObject(out, "opaque_product_specific", fields.opaqueProductSpecific);
    AddFlag(out, "supports_multibox", fields.supportsMultibox);
    AddFlag(out, "turnstile", fields.turnstile);
    AddFlag(out, "use_sparse", (fields.useSparse & 1) != 0);
    out["operations"] = operations["operations"];
    AddFlag(out, "playable", fields.playable);
    AddFlag(out, "ever_playable", fields.everPlayable);
    AddNumber(out, "last_played", static_cast<double>(fields.lastPlayed));
    AddNumber(out, "update_progress", fields.updateProgress);
    AddFlag(out, "needs_rebase", HasPendingRebase() || needsMigration);
    AddText(out, "product", fields.productCode);
    AddText(out, "update_method", fields.updateMethod);
    AddText(out, "region", fields.region);
    AddText(out, "patch_url", fields.patchUrl);
    AddText(out, "patch_url_beta", fields.patchUrlBeta);
    AddText(out, "config_url", config.configUrl);
    AddDigest(out, "mfil_hash", config.mfilHash);
    AddDigest(out, "torrent_hash", config.torrentHash);
    AddFlag(out, "alternate", fields.alternate);
    AddFlag(out, "supports_offline", fields.supportsOffline);
    if (fields.optInFeedback) {
        AddFlag(out, "opt_in_feedback", true);
    }
    Json::SetStringArray(out, "installed_locales", fields.installedLocales);
    Json::SetStringArray(out, "display_locales", fields.displayLocales);
    WriteCompletionJson(out);
}

void Product::WriteOperationsJson(json::Object& out) {
    static const char* const kNames[] = {nullptr,   "install", "update",    "version", "gamesession",
                                         "repair",  "uninstall", "backfill", "move",    "modify"};
    static const char* const kUris[] = {nullptr,        "/install/%s", "/update/%s", "/version/%s",
                                        "/gamesession/%s", "/repair/%s", "/game/%s",   "/backfill/%s",
                                        "/game/%s",     "/game/%s"};
    std::vector<int32_t> kinds;
    std::string uid;
    bool dropped = false;
    {
        ScopedLock lock(&operationsLock_);
        dropped = DropEndedSessionsLocked();
        kinds = runningKinds_;
        uid = uid_;
    }
    if (dropped) {
        ValidateClients();
    }
    json::Array operations;
    for (int32_t kind : kinds) {
        if (kind < kOperationInstall || kind > kOperationModify) {
            continue;
        }
        char uri[Util::kFormatBufferSize];
        Util::Sprintf1024(uri, kUris[kind], uid.c_str());
        json::Object entry;
        AddText(entry, kNames[kind], uri);
        operations.Insert(entry);
    }
    out["operations"] = operations;
}

}  // namespace Duvaz
