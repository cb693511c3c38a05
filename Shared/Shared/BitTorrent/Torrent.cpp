#include "Shared/Shared/BitTorrent/Torrent.h"

#include <algorithm>
#include <exception>

#include <libtorrent/address.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "Shared/Shared/BitTorrent/TorrentSink.h"
#include "Shared/Shared/BitTorrent/TorrentStorage.h"

namespace Shared::BitTorrent {

namespace {

std::string JoinFilePath(const std::string& savePath, const std::string& path) {
    std::string joined = savePath;
    if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') {
        joined += '/';
    }
    joined += path;
    std::replace(joined.begin(), joined.end(), '\\', '/');
    return joined;
}

// libtorrent throws on every call of a handle whose torrent is gone (a removal under way); the wrapper
// lives on until the removal is reported, and its calls then do nothing.
template <class Call>
bool Guarded(Call call) {
    try {
        call();
        return true;
    } catch (const lt::system_error&) {
        return false;
    }
}

}  // namespace

bool ReadLibraryStatus(const lt::torrent_handle& handle, lt::status_flags_t flags, lt::torrent_status* status) {
    return Guarded([&] { *status = handle.status(flags); });
}

Torrent::Torrent(TorrentSink* sink, std::shared_ptr<const lt::torrent_info> info, lt_ext::torrent_keys keys,
                 const lt::torrent_handle& handle, std::shared_ptr<TorrentStorage> storage,
                 const std::string& savePath, int32_t firstThreshold, int32_t secondThreshold,
                 const char* priorityFile, lt_ext::extra_alert_queue* alerts,
                 std::shared_ptr<lt_ext::bucket_link> gate)
    : info_(std::move(info)),
      keys_(std::move(keys)),
      handle_(handle),
      infoHash_(info_->info_hashes().get_best()),
      sink_(sink),
      storage_(std::move(storage)),
      savePath_(savePath),
      gate_(std::move(gate)) {
    Zentrova::Lock::InitMutex(&statusMutex_);
    Zentrova::Lock::InitMutex(&manifestMutex_);
    Zentrova::Lock::InitMutex(&peersMutex_);
    Zentrova::Lock::InitMutex(&pauseMutex_);
    status_.SetPieceCount(info_->num_pieces());
    buckets_ = std::make_unique<lt_ext::priority_buckets>(info_, keys_, lt_ext::handle_target(handle_), alerts, handle_);
    if (gate_ != nullptr) {
        gate_->attach(buckets_.get());
    }
    if (!handle_.is_valid()) {
        return;
    }
    Zentrova::Lock::ScopedLock lock(&manifestMutex_);
    if (priorityFile != nullptr) {
        manifest_.Load(priorityFile);
    }
    TagFilter everything({});
    manifest_.Apply(info_->files(), keys_, storage_ != nullptr ? storage_->GetTagFilter() : everything, &hasNextFiles_);
    manifest_.SetThreshold(DownloadManifest::kFirstThreshold, firstThreshold);
    manifest_.SetThreshold(DownloadManifest::kSecondThreshold, secondThreshold);
    ApplyPiecePriorities();
    ApplyBucketBounds();
}

Torrent::~Torrent() {
    if (gate_ != nullptr) {
        gate_->attach(nullptr);
    }
    buckets_.reset();
    Zentrova::Lock::DestroyMutex(&pauseMutex_);
    Zentrova::Lock::DestroyMutex(&peersMutex_);
    Zentrova::Lock::DestroyMutex(&manifestMutex_);
    Zentrova::Lock::DestroyMutex(&statusMutex_);
}

void Torrent::Pause() {
    Zentrova::Lock::ScopedLock lock(&pauseMutex_);
    pausedByOwner_ = true;
    KeepPeersForResume();
    Guarded([&] { handle_.pause(); });
}

void Torrent::Resume() {
    Zentrova::Lock::ScopedLock lock(&pauseMutex_);
    pausedByOwner_ = false;
    ResumeHandle();
}

void Torrent::ResumeHandle() {
    RetryKeptPeers();
    Guarded([&] { handle_.resume(); });
}

void Torrent::KeepPeersForResume() {
    std::vector<lt::peer_info> peers;
    if (!Guarded([&] { handle_.get_peer_info(peers); })) {
        return;
    }
    Zentrova::Lock::ScopedLock lock(&peersMutex_);
    for (const lt::peer_info& peer : peers) {
        clearPeers_ = true;
        bool kept = std::any_of(keptPeers_.begin(), keptPeers_.end(),
                                [&](const KeptPeer& known) { return known.endpoint == peer.ip; });
        // A peer that connected to us did so from a port of its own: it comes back by itself or
        // through the trackers.
        if ((peer.flags & lt::peer_info::local_connection) && !kept) {
            // What libtorrent learnt of it. A peer new to its list is tried over uTP first whatever
            // these say, so one it reached over TCP (after uTP failed) costs one uTP timeout after
            // the resume; a later naming must not set the uTP flag, or it goes back to uTP.
            lt::pex_flags_t flags = lt::pex_encryption | lt::pex_holepunch;
            if (peer.flags & lt::peer_info::utp_socket) {
                flags |= lt::pex_utp;
            }
            keptPeers_.push_back(KeptPeer{peer.ip, peer.source, flags});
        }
    }
}

void Torrent::RetryKeptPeers() {
    std::vector<KeptPeer> peers;
    {
        Zentrova::Lock::ScopedLock lock(&peersMutex_);
        if (!clearPeers_) {
            return;
        }
        clearPeers_ = false;
        peers.swap(keptPeers_);
    }
    // Their failures and reconnect times go with the peer list; the trackers' peers come back with
    // the announce that follows the resume.
    Guarded([&] {
        handle_.clear_peers();
        for (const KeptPeer& peer : peers) {
            handle_.connect_peer(peer.endpoint, peer.source, peer.flags);
        }
    });
}

void Torrent::SetThresholds(int32_t first, int32_t second) {
    {
        Zentrova::Lock::ScopedLock lock(&manifestMutex_);
        manifest_.SetThreshold(DownloadManifest::kFirstThreshold, first);
        manifest_.SetThreshold(DownloadManifest::kSecondThreshold, second);
        ApplyBucketBounds();
    }
    ReportSectionSizes();
}

void Torrent::PrioritizeBins(const std::vector<int32_t>& levels) {
    Zentrova::Lock::ScopedLock lock(&manifestMutex_);
    manifest_.PrioritizeBins(levels);
    ApplyPiecePriorities();
    ApplyBucketBounds();
}

void Torrent::PrioritizeFiles(const std::vector<std::string>& names) {
    Zentrova::Lock::ScopedLock lock(&manifestMutex_);
    manifest_.PrioritizeFiles(info_->files(), names);
    ApplyPiecePriorities();
    ApplyBucketBounds();
}

void Torrent::GetFiles(std::vector<FileInfo>* files) const {
    files->clear();
    const lt::file_storage& storage = info_->files();
    int64_t pieceLength = storage.piece_length();
    for (lt::file_index_t file : storage.file_range()) {
        const lt_ext::file_keys& fileKeys = keys_.file(static_cast<int>(file));
        if (storage_ != nullptr && !storage_->GetTagFilter().Matches(fileKeys.tags)) {
            continue;
        }
        if (fileKeys.type == "alignment" || storage.pad_file_at(file)) {
            continue;
        }
        FileInfo entry;
        entry.firstPiece = static_cast<int32_t>(storage.file_offset(file) / pieceLength);
        entry.endPiece = static_cast<int32_t>((storage.file_offset(file) + storage.file_size(file)) / pieceLength);
        entry.path = JoinFilePath(savePath_, storage.file_path(file));
        files->push_back(std::move(entry));
    }
}

int32_t Torrent::GetPieceLength() const { return info_ != nullptr ? info_->piece_length() : -1; }

TorrentStatus Torrent::GetStatus() const {
    Zentrova::Lock::ScopedLock lock(&statusMutex_);
    return status_;
}

int32_t Torrent::GetState() const {
    lt::torrent_status status;
    if (!ReadLibraryStatus(handle_, {}, &status)) {
        return 0;
    }
    HideIntermediateFinish(&status);
    return TorrentStatus::StateOf(status);
}

bool Torrent::HasEnoughSpace() { return storage_ != nullptr && storage_->HasEnoughSpace(); }

bool Torrent::InvalidatePiece(int32_t piece) {
    return storage_ != nullptr && piece >= 0 && piece < info_->num_pieces() &&
           storage_->InvalidatePiece(lt::piece_index_t(piece));
}

void Torrent::ForceRecheck() {
    buckets_->reset_have();
    Guarded([&] { handle_.force_recheck(); });
}

std::string Torrent::GetDisplayName() const { return keys_.download_label.empty() ? info_->name() : keys_.download_label; }

std::string Torrent::GetInfoHashText() const {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char byte : infoHash_) {
        auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

void Torrent::SetPriorityBuckets(const std::vector<uint32_t>& boundaries) { buckets_->set_priority_buckets(boundaries); }

std::string Torrent::GetLaunchTarget(int32_t kind) const {
    if (kind == 1) {
        return keys_.launch_target;
    }
    if (kind == 2) {
        return keys_.mac_launch_target;
    }
    return std::string();
}

bool Torrent::ConnectPeer(const std::string& address, uint16_t port) {
    lt::error_code error;
    lt::address_v4 ip = lt::make_address_v4(address, error);
    if (error) {
        return false;
    }
    lt::tcp::endpoint endpoint(ip, port);
    {
        // Given while a pause's peers wait for the resume, it is given again after the resume's clear.
        Zentrova::Lock::ScopedLock lock(&peersMutex_);
        if (clearPeers_) {
            keptPeers_.push_back(KeptPeer{endpoint, {}, lt::pex_encryption | lt::pex_utp | lt::pex_holepunch});
        }
    }
    return Guarded([&] { handle_.connect_peer(endpoint); });
}

void Torrent::SetLimits(int32_t download, int32_t upload, int32_t connections) {
    Guarded([&] {
        handle_.set_download_limit(download);
        handle_.set_upload_limit(upload);
        handle_.set_max_connections(connections);
    });
}

void Torrent::ReportSectionSizes() {
    auto sizes = std::make_unique<SectionSizes>();
    auto pieces = std::make_unique<PiecePriorityMap>();
    lt::torrent_status status;
    ReadLibraryStatus(handle_, lt::torrent_handle::query_pieces, &status);
    const lt::typed_bitfield<lt::piece_index_t>& have = status.pieces;
    {
        Zentrova::Lock::ScopedLock lock(&manifestMutex_);
        manifest_.ComputeSectionSizes(info_->files(), have, sizes.get(), pieces.get());
    }
    sink_->OnSectionSizes(this, std::move(sizes), std::move(pieces));
}

TorrentStatus& Torrent::TakeSnapshot(const lt::torrent_status& status) {
    lt::torrent_status copy = status;
    HideIntermediateFinish(&copy);
    int64_t total = 0;
    int64_t done = 0;
    buckets_->wanted_bytes(&total, &done);
    Zentrova::Lock::ScopedLock lock(&statusMutex_);
    status_.SetLibraryStatus(copy);
    status_.SetWanted(total, done);
    return status_;
}

void Torrent::HideIntermediateFinish(lt::torrent_status* status) const {
    if ((status->state == lt::torrent_status::finished || status->state == lt::torrent_status::seeding) &&
        !buckets_->wanted_complete()) {
        status->state = lt::torrent_status::downloading;
        status->is_finished = false;
        status->is_seeding = false;
    }
}

void Torrent::ReleaseFiles() {
    Guarded([&] { handle_.flush_cache(); });
}

void Torrent::LeaveUploadMode(const lt::torrent_status& status) {
    Guarded([&] {
        handle_.unset_flags(lt::torrent_flags::upload_mode);
        if (status.errc) {
            handle_.clear_error();
        }
    });
    // libtorrent pauses a torrent whose check failed; the error cleared alone leaves it paused.
    Zentrova::Lock::ScopedLock lock(&pauseMutex_);
    if (status.errc && (status.flags & lt::torrent_flags::paused) && !pausedByOwner_) {
        ResumeHandle();
    }
}

void Torrent::ApplyPiecePriorities() {
    buckets_->set_piece_priorities(manifest_.GetPiecePriorities(), keys_.pick_behavior);
}

void Torrent::ApplyBucketBounds() {
    // Unsigned sums: a threshold of 2147483647 gives the boundary 2147483648, above every priority.
    std::vector<uint32_t> boundaries = {
        static_cast<uint32_t>(manifest_.GetThreshold(DownloadManifest::kFirstThreshold)) + 1u,
        static_cast<uint32_t>(manifest_.GetThreshold(DownloadManifest::kSecondThreshold)) + 1u};
    buckets_->set_priority_buckets(boundaries);
}

}  // namespace Shared::BitTorrent
