// The status of one download: the receiver of all its events. StatusInfo is the plain form: the last
// torrent status, the bytes of the download's three sections (the parts its two thresholds cut),
// an error code and the paused flag; the owners of the downloads read its progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Shared/Shared/BitTorrent/DownloadManifest.h"
#include "Shared/Shared/BitTorrent/TorrentStatus.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// The section record: the sizes of sections 0 to 2, then the bytes of each already present.
struct SectionRecord {
    int64_t size[3] = {0, 0, 0};
    int64_t done[3] = {0, 0, 0};
};
SectionRecord ToSectionRecord(const Shared::BitTorrent::SectionSizes& sizes);

class IStatusInfo : public virtual Zentrova::Lock::RefCounted {
public:
    ~IStatusInfo() override = default;
    virtual void OnDownloadAdded() = 0;
    virtual void OnVerifyStarted() = 0;
    virtual void OnDownloadComplete() = 0;
    virtual void OnProgress(const Shared::BitTorrent::TorrentStatus& status) = 0;
    virtual void SetErrorCode(int32_t code) = 0;
    // 0 clears.
    virtual void SetImpediment(int32_t code) = 0;
    virtual void SetSections(const SectionRecord& record, std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces) = 0;
    // The torrent's files with their pieces and the piece length.
    virtual void SetPieceRanges(const std::vector<Shared::BitTorrent::FileInfo>& files, int32_t pieceSize) = 0;
    virtual void OnPieceDone(int32_t piece) = 0;
    virtual void SetPaused(bool paused) = 0;
    virtual void OnPieceRejected(int32_t piece) = 0;

    // The impediment latch of this download: set by an impediment, cleared (with a 0) by the first
    // report without one.
    std::atomic<bool> impedimentLatched{false};

    // A copy of the last torrent status.
    Shared::BitTorrent::TorrentStatus GetLastStatus() const;

protected:
    void StoreLastStatus(const Shared::BitTorrent::TorrentStatus& status);

private:
    mutable std::mutex statusMutex_;
    Shared::BitTorrent::TorrentStatus lastStatus_;
};
using StatusInfoPtr = Zentrova::Lock::RefPtr<IStatusInfo>;

// The flags word of a torrent status as one code for the status object: 803 no network, 2213 not
// authorised or gone, 801 disk full; 0 clears a latched impediment once.
int32_t StatusFlagsCode(uint32_t flags);
void ReportStatusFlags(IStatusInfo& status, uint32_t flags);

class StatusInfo : public IStatusInfo {
public:
    void OnDownloadAdded() override;
    void OnVerifyStarted() override {}
    void OnDownloadComplete() override;
    void OnProgress(const Shared::BitTorrent::TorrentStatus& status) override;
    void SetErrorCode(int32_t code) override { errorCode_ = code; }
    void SetImpediment(int32_t code) override { errorCode_ = code; }
    void SetSections(const SectionRecord& record, std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces) override;
    void SetPieceRanges(const std::vector<Shared::BitTorrent::FileInfo>&, int32_t) override {}
    void OnPieceDone(int32_t) override {}
    void SetPaused(bool paused) override { paused_ = paused; }
    void OnPieceRejected(int32_t) override {}

    // 0 until the sections are known; then the bytes done over the sum of the sizes.
    double GetProgress() const;
    int64_t GetSectionSizeTotal() const;
    int64_t GetTotalBytes() const;
    int32_t GetDownloadRate() const { return GetLastStatus().GetDownloadRate(); }
    int32_t GetErrorCode() const { return errorCode_; }
    bool IsPaused() const { return paused_; }
    int64_t GetSectionDone(int32_t section) const;
    int64_t GetSectionSize(int32_t section) const;
    bool IsSectionComplete(int32_t section) const;

private:
    mutable std::mutex mutex_;
    int64_t totalDone_ = 0;
    // The most bytes done any status reported: bytes that went and came back are counted once.
    int64_t counted_ = 0;
    int64_t sectionSize_[3] = {0, 0, 0};
    int64_t sectionDone_[3] = {0, 0, 0};
    bool sectionComplete_[3] = {false, false, false};
    std::atomic<int32_t> errorCode_{0};
    std::atomic<bool> paused_{false};
    bool sectionsKnown_ = false;
};

}  // namespace Duvaz
