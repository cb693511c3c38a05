// The listener interfaces of the update steps: what the download step reports to the update driver
// (progress, errors and completion by section) and to the steps beside it (pieces, ranges, rates).
// The update issue's driver and steps implement them; the download step notifies them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Shared/BitTorrent/DownloadManifest.h"
#include "Shared/Shared/BitTorrent/Torrent.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// The reporting stage of a progress notification; the download step always reports stage 0.
using ReportingStages = int32_t;

class UpdateListener {
public:
    virtual ~UpdateListener() = default;
    virtual void OnError(int32_t source, int32_t code) = 0;
    // 0 means the impediment is over.
    virtual void OnImpediment(int32_t source, int32_t code) = 0;
    virtual void OnProgress(int32_t source, ReportingStages section, int64_t bytesDone) = 0;
    virtual void OnInitialized(int32_t source, const std::vector<int64_t>& sectionSizes, double speed) = 0;
    virtual void OnSectionComplete(int32_t source, int32_t section) = 0;
    virtual void OnComplete(int32_t source) = 0;
};

// A counted holder of a piece list.
class PieceListHolder : public Zentrova::Lock::RefCounted {
public:
    explicit PieceListHolder(std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces)
        : pieces_(std::move(pieces)) {}
    const Shared::BitTorrent::PiecePriorityMap* Get() const { return pieces_.get(); }

private:
    std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces_;
};

class PieceListener {
public:
    virtual ~PieceListener() = default;
    // A piece is stored; downloadComplete: the whole download is (piece 0 then).
    virtual void OnPieceComplete(int32_t piece, bool downloadComplete) = 0;
    // The torrent's selected files with their pieces, and the piece length they were counted in.
    virtual void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>& files, int32_t pieceSize) = 0;
    // The piece table: per piece (priority class << 1) | present.
    virtual void OnPriorityInfo(const Zentrova::Lock::RefPtr<PieceListHolder>& pieces) = 0;
    virtual void OnDownloadRate(int32_t rate) = 0;
    // The torrent's files are known (after every file list, and when a check of its data starts).
    virtual void OnTorrentReady() = 0;
    virtual void OnDownloadComplete() = 0;
};

}  // namespace Duvaz
