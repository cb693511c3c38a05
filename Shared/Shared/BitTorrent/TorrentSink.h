// The owner of one torrent: the events of that torrent. OnTorrentAdded runs on the thread that added
// the torrent; every other call comes from the downloader thread. After OnTorrentRemoved the wrapper
// is deleted.
#pragma once

#include <cstdint>
#include <memory>

#include "Shared/Shared/BitTorrent/DownloadManifest.h"

namespace Shared::BitTorrent {

class Torrent;
class TorrentStatus;

class TorrentSink {
public:
    virtual ~TorrentSink() = default;
    virtual void OnTorrentAdded(Torrent* torrent) = 0;
    virtual void OnTorrentRemoved(Torrent* torrent) = 0;
    virtual void OnDownloadStarted(Torrent* torrent) = 0;
    virtual void OnTorrentFinished(Torrent* torrent) = 0;
    virtual void OnTorrentPaused(Torrent* torrent) = 0;
    virtual void OnTorrentResumed(Torrent* torrent) = 0;
    virtual void OnStateChanged(Torrent* torrent, const TorrentStatus& status) = 0;
    // The bytes of each section and the pieces with their levels; the sink keeps both.
    virtual void OnSectionSizes(Torrent* torrent, std::unique_ptr<SectionSizes> sizes,
                                std::unique_ptr<PiecePriorityMap> pieces) = 0;
    virtual void OnPieceFinished(Torrent* torrent, int32_t piece) = 0;
    // bucket: the completed bucket's boundary, its threshold plus one as an unsigned value (a
    // threshold of 2147483647 gives 2147483648, above every stop-at-bin).
    virtual void OnBucketComplete(Torrent* torrent, uint32_t bucket) = 0;
    virtual void OnFilesReleased(Torrent* torrent) = 0;
    virtual void OnHashFailed(Torrent* torrent, int32_t piece) = 0;
    virtual void OnPieceInvalid(Torrent* torrent, int32_t piece) = 0;
    virtual void OnCheckingStarted(Torrent*) {}
    // Never called by the downloader.
    virtual void OnTorrentNotice(Torrent*) {}
    // A code of the downloader's error table (Texts.h's ErrorCode).
    virtual void OnError(int32_t code) = 0;
    // A status flag that was set, or 0 when one was cleared.
    virtual void OnStatusFlag(uint32_t flag) = 0;
};

}  // namespace Shared::BitTorrent
