// The product's version refresh: its versioner by update method, the query rounds, and the answers of
// the tool and on-demand versioners applied to the product, its patch configuration and its playable
// state.
#include <string>
#include <vector>

#include "Duvaz/Elevated/PermissionWalk.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Versioning/OnDemandVersioner.h"
#include "Duvaz/Versioning/ToolVersioner.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

// Both constants below this one that are error codes go out under this stage, as do the other
// failures of the refresh, so the code alone tells them apart.
constexpr int32_t kRefreshStage = 1;
// The repair and the plain check share this depth. With different depths the check could turn down
// a folder that the repair had just accepted.
constexpr uint32_t kPermissionDepth = 10;
constexpr int kMaxQueries = 5;
constexpr int32_t kMissingDigest = 2214;
constexpr int32_t kUnreadableConfigXml = 2999;

void ReportRefreshError(int32_t code) { UsageTracker::Instance().ReportError(kRefreshStage, code); }

bool IsZero(const Digest& digest) { return Util::IsZeroDigest(digest.data()); }

}  // namespace

int32_t Product::RefreshVersionInfo(uint32_t flags) {
    const std::string uid = GetUid();
    // With the flag the folder is repaired, and a failure ends the refresh with the repair's own
    // code. Without it the folder is merely checked, and only while the game is playable, since a
    // failed check has nothing else to change.
    if ((flags & kRefreshPermissions) != 0) {
        const int32_t result = FixPermissionsIfExists(fields.installDir.c_str(), kPermissionDepth);
        if (result != 0) {
            ReportRefreshError(result);
            SetPlayable(false);
            return result;
        }
    } else if (fields.playable && !CheckPermissionsIfExists(fields.installDir.c_str(), kPermissionDepth)) {
        SetPlayable(false);
    }

    if ((flags & kRefreshQuery) != 0) {
        // Held from the choice of the versioner to its last answer, so two refreshes cannot mix
        // their rounds. GetVersioner takes the same lock again inside, so it must stay a lock that
        // its holder can take twice.
        ScopedLock lock(&versionLock_);
        RemoteVersionerPtr current = GetVersioner();
        if (!current) {
            ReportRefreshError(kRefreshNoVersioner);
            LogPrintf(kAgentErrorsLog, 0, "Failed to initialize versioner for '%s'.\n", uid.c_str());
            return kRefreshNoVersioner;
        }
        // Done once, ahead of the rounds. Inside the loop it would undo each fresh answer and the
        // refresh could never settle.
        if ((flags & kRefreshStale) != 0) {
            current->MakeAnswerStale();
        }
        // An answer may change the source (a patch URL, the region), which makes a new versioner that
        // has to ask again. Five queries that never settle on a recent answer end the refresh; a fifth
        // whose versioner stays recent lets it go on.
        for (int queries = 0; !current->IsRecent(); ++queries) {
            if (queries == kMaxQueries) {
                LogPrintf(kAgentErrorsLog, 0, "PatchService Query looping exceeded limit for '%s'.\n", uid.c_str());
                ReportRefreshError(kRefreshNoVersioner);
                return kRefreshNoVersioner;
            }
            const int32_t result = current->Query();
            if (result != 0) {
                ReportRefreshError(result);
                LogPrintf(kAgentErrorsLog, 0, "PatchService communication - Failed to get remote version info for '%s'.\n",
                          uid.c_str());
                return kRefreshQueryFailed;
            }
            if (!ApplyVersionerAnswer(current.Get())) {
                return kRefreshApplyFailed;
            }
            // Chosen again from the fields as the answer left them. An unchanged source gives back
            // the same versioner, now recent, and the loop ends.
            current = GetVersioner();
            if (!current) {
                ReportRefreshError(kRefreshNoVersioner);
                LogPrintf(kAgentErrorsLog, 0, "Failed to initialize versioner for '%s'.\n", uid.c_str());
                return kRefreshNoVersioner;
            }
        }
    }

    if (fields.playable) {
        // Read before the state lock is taken, so the lock covers just the comparison and the
        // change. The step comes after the query because an answer may have raised currentVersion:
        // local 5 against 6 ends playability, 5 against 5 does not.
        const int32_t local = GetLocalBuild(false);
        ScopedLock state(&stateLock_);
        if (local < fields.currentVersion) {
            SetPlayable(false);
        }
    }
    // The manifest file is written from the configuration the query may have just replaced, and
    // the streaming check reads that file, so neither step can move up.
    if ((flags & kRefreshMfil) != 0 && !fields.manifestFilePath.empty()) {
        if (!WriteMfil()) {
            return kRefreshMfilFailed;
        }
        if (fields.playable) {
            VerifyStreamingState();
        }
    }
    if ((flags & kRefreshTorrent) != 0 && !FetchTorrentAndPriorityFile()) {
        return kRefreshTorrentFailed;
    }
    return 0;
}

// Builds a versioner from the present fields on each call, but keeps the stored one when both have
// the same source. That preserves its recent answer; replacing it each time would make each
// refresh ask the service again.
RemoteVersionerPtr Product::GetVersioner() {
    ScopedLock lock(&versionLock_);
    RemoteVersionerPtr made;
    if (IsSimpleUpdate() || IsClientUpdate()) {
        // The versioner lives in the product, so its build source holds no reference back to it.
        auto localBuild = [this](bool fallback) { return QueryLocalBuild(fallback); };
        if (fields.optInFeedback && !fields.patchUrlBeta.empty()) {
            made = new ToolRemoteVersioner(
                std::vector<VersionSource>{{fields.productCode, fields.patchUrl}, {fields.productCode, fields.patchUrlBeta}},
                localBuild);
        } else {
            made = new ToolRemoteVersioner(fields.patchUrl, fields.productCode, localBuild);
        }
    } else if (IsPatchOnDemand()) {
        std::string query;
        if (!GetOnDemandQuery(&query)) {
            return RemoteVersionerPtr();
        }
        made = new OnDemandVersioner(fields.patchUrl, fields.productCode, query);
    } else {
        made = new UnsupportedVersioner();
    }
    if (!versioner || !made->IsSameSource(versioner.Get())) {
        versioner = made;
    }
    return versioner;
}

// Picks the handling by update method. An answer whose class does not match the method is refused,
// which the caller turns into kRefreshApplyFailed; methods without a versioner of their own have
// nothing to apply and succeed.
bool Product::ApplyVersionerAnswer(RemoteVersioner* answered) {
    if (IsSimpleUpdate() || IsClientUpdate()) {
        auto* tool = dynamic_cast<ToolRemoteVersioner*>(answered);
        return tool != nullptr && ApplyToolAnswer(tool);
    }
    if (IsPatchOnDemand()) {
        auto* onDemand = dynamic_cast<OnDemandVersioner*>(answered);
        return onDemand != nullptr && ApplyOnDemandAnswer(onDemand);
    }
    return true;
}

// Compares the local build with the newest answer, then fetches the game blob when its digest is
// new. Local 10 against 20 makes the game unplayable with current version 20; local 30 against 0
// makes it playable and keeps 30.
bool Product::ApplyToolAnswer(ToolRemoteVersioner* answered) {
    const ToolRemoteVersionerPtr newest = ToolRemoteVersioner::SelectNewest(answered);
    const int32_t remote = newest->GetPatchInfo().latestBuild;
    const int32_t local = GetLocalBuild(false);
    {
        ScopedLock state(&stateLock_);
        if (local >= remote) {
            // A local build above a real remote one changes nothing.
            if (local == remote || remote < 1) {
                SetPlayable(true);
            }
        } else {
            SetPlayable(false);
        }
        fields.currentVersion = remote >= 1 ? remote : local;
    }

    // A zero digest names no blob and an equal one is already applied, so neither may touch the
    // playable state again.
    if (IsZero(newest->gameMd5) || newest->gameMd5 == config.gameDataHash) {
        return true;
    }
    // Cleared before the download, so a failed one leaves the game unplayable. The old digest
    // stays too, and the next answer tries the same blob again.
    SetPlayable(false);
    std::string blob;
    if (!newest->DownloadGameBlob(newest->cdnList, &blob)) {
        return false;
    }
    ApplyGameBlob(blob);
    // Digest and text change under one lock, so a thread holding it never sees the digest of one
    // blob beside the text of another. The move has to follow ApplyGameBlob, which still needs the
    // text.
    ScopedLock state(&stateLock_);
    config.gameDataHash = newest->gameMd5;
    config.gameData = std::move(blob);
    return true;
}

// Fetches what changed into the versioner's own record and adopts it last, so a failed document
// leaves the product's configuration and current version as they were.
bool Product::ApplyOnDemandAnswer(OnDemandVersioner* answered) {
    ProductConfig& record = answered->config;
    // With the old updater a lower build is ignored but counts as success: an answer of 15 for a
    // product at 20 changes nothing.
    if (fields.useOldUpdater && record.build < config.build) {
        return true;
    }
    if (record.build != config.build) {
        SetPlayable(false);
    }
    // The order matters: UpdateGameBlob applies the blob to the product at once, so it may run
    // only after the XML has been fetched and parsed.
    if (!UpdateConfigXml(record) || !UpdateGameBlob(record, *answered)) {
        return false;
    }
    // Both documents are in the record; adopting it only moves what was fetched.
    ScopedLock state(&stateLock_);
    if (record.mfilHash != config.mfilHash) {
        SetPlayable(false);
    }
    // Compared before Assign overwrites the old hash. A product that had no torrent hash yet gets
    // no new background download.
    if (!IsZero(config.torrentHash) && record.torrentHash != config.torrentHash) {
        fields.backgroundDownloadAvailable = true;
        fields.backgroundDownloadComplete = false;
    }
    config.Assign(record);
    fields.currentVersion = config.build;
    return true;
}

// Equal digests normally mean there is nothing to fetch. Two zero digests beside a URL are an
// error instead, because the document could then never be noticed as new.
bool Product::UpdateConfigXml(ProductConfig& record) {
    if (record.configDigest == config.configDigest) {
        if (IsZero(record.configDigest) && !record.configUrl.empty()) {
            ReportRefreshError(kMissingDigest);
            ProductConfig::LogMissingDigest(ProductConfig::Document::kConfigXml, record.configUrl);
            return false;
        }
        return true;
    }
    SetPlayable(false);
    if (record.DownloadConfigXml() != 0) {
        return false;
    }
    if (!record.ParseConfigXml(fields.productCode)) {
        ReportRefreshError(kUnreadableConfigXml);
        LogPrintf(kAgentErrorsLog, 0, "Failed to parse Config xml file (%s). Contents:\n*********\n%s\n********\n",
                  record.configUrl.c_str(), record.configXml.c_str());
        return false;
    }
    return true;
}

// Works as UpdateConfigXml does, with the blob's URL taken from the versioner because the record
// holds only the digest and the text.
bool Product::UpdateGameBlob(ProductConfig& record, const OnDemandVersioner& answered) {
    if (record.gameDataHash != config.gameDataHash) {
        SetPlayable(false);
        if (record.DownloadGameData(answered.gameUrl) != 0) {
            return false;
        }
        ApplyGameBlob(record.gameData);
        return true;
    }
    if (IsZero(record.gameDataHash) && !answered.gameUrl.empty()) {
        ReportRefreshError(kMissingDigest);
        ProductConfig::LogMissingDigest(ProductConfig::Document::kGameBlob, answered.gameUrl);
        return false;
    }
    return true;
}

}  // namespace Duvaz
