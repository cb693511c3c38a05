/*
 * Turns the events of one download into byte counts per section, an overall progress figure and a
 * single error code. SetSections sets the baseline, OnProgress moves it forward by the bytes newly
 * done, and OnDownloadComplete fills all three sections. OnProgress also passes the flags word
 * through ReportStatusFlags and then stores the whole status for GetLastStatus. The byte counts
 * are guarded by mutex_ and the last status by statusMutex_ in the base class; no method here
 * holds both at once.
 */
#include "Duvaz/DownloadEngine/Downloads/StatusInfo.h"

#include <algorithm>
#include <cstdio>

namespace Duvaz {

SectionRecord ToSectionRecord(const Shared::BitTorrent::SectionSizes& sizes) {
    SectionRecord record;
    for (int section = 0; section < 3; ++section) {
        // Total becomes size and present becomes done, so a section whose data is all there counts
        // as complete as soon as SetSections reads the record.
        record.size[section] = static_cast<int64_t>(sizes.total[section]);
        record.done[section] = static_cast<int64_t>(sizes.present[section]);
    }
    return record;
}

Shared::BitTorrent::TorrentStatus IStatusInfo::GetLastStatus() const {
    std::lock_guard<std::mutex> guard(statusMutex_);
    // The return value is copied before the guard is released, so the caller can read it without a
    // lock.
    return lastStatus_;
}

void IStatusInfo::StoreLastStatus(const Shared::BitTorrent::TorrentStatus& status) {
    std::lock_guard<std::mutex> guard(statusMutex_);
    lastStatus_ = status;
}

// Picks one code when several bits are set: bits 1 and 2 outrank the rest, and bit 0 outranks bit
// 9. Flags 0x201 give 803, and 0x202 give 2213 because the later max with 801 cannot lower it.
// Other bits add nothing, so they alone give 0.
int32_t StatusFlagsCode(uint32_t flags) {
    int32_t code = 0;
    for (int bit = 0; bit < 14; ++bit) {
        if ((flags & (1u << bit)) == 0) {
            continue;
        }
        switch (bit) {
            case 0: code = std::max(code, 803); break;
            case 1:
            case 2: code = 2213; break;
            case 9: code = std::max(code, 801); break;
            default: break;
        }
    }
    return code;
}

void ReportStatusFlags(IStatusInfo& status, uint32_t flags) {
    const int32_t code = StatusFlagsCode(flags);
    if (code >= 2000) {
        status.SetErrorCode(code);
    } else if (code >= 800 && code <= 899) {
        status.impedimentLatched = true;
        status.SetImpediment(code);
    } else if (code == 0 && status.impedimentLatched) {
        // Without the latch, every report with code 0 would call SetImpediment(0) and, in
        // StatusInfo, wipe an error code set by other means.
        status.impedimentLatched = false;
        status.SetImpediment(0);
    }
}

void StatusInfo::OnDownloadAdded() {
    std::printf("Downloader State change: %d\n", 1);
    std::fflush(stdout);
}

void StatusInfo::OnDownloadComplete() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (int section = 0; section < 3; ++section) {
        // A negative size is raised to 0 first, so that done never ends up below zero.
        sectionSize_[section] = std::max<int64_t>(sectionSize_[section], 0);
        sectionDone_[section] = sectionSize_[section];
        sectionComplete_[section] = true;
    }
    sectionsKnown_ = true;
}

void StatusInfo::OnProgress(const Shared::BitTorrent::TorrentStatus& status) {
    std::printf("%f, %f, %f\n", static_cast<double>(status.GetTotalWantedDone()) / 1000000.0,
                static_cast<double>(status.GetTotalWanted()) / 1000000.0,
                static_cast<double>(status.GetDownloadRate()) / 1000000.0);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const int64_t total = status.GetTotalWantedDone();
        // Measured against the highest total so far, not the last one. With counted_ at 100, a
        // report of 80 moves no section, and a following 120 adds 20, not 40; totalDone_ still
        // follows each report down and up.
        int64_t delta = total - counted_;
        totalDone_ = total;
        counted_ = std::max(counted_, total);
        if (sectionsKnown_ && delta > 0) {
            // Fills the sections in order and carries the surplus on. With sizes 10, 20, 30 and 8
            // bytes done in the first, a delta of 5 completes section 0 at 10 and puts 3 into
            // section 1.
            for (int section = 0; section < 3 && delta > 0; ++section) {
                sectionDone_[section] += delta;
                delta = 0;
                if (sectionDone_[section] >= sectionSize_[section]) {
                    delta = sectionDone_[section] - sectionSize_[section];
                    sectionDone_[section] = sectionSize_[section];
                    sectionComplete_[section] = true;
                }
            }
        }
    }
    // Runs after mutex_ is released, because it calls virtual setters and the mutex is not
    // recursive.
    ReportStatusFlags(*this, status.GetFlags());
    StoreLastStatus(status);
}

void StatusInfo::SetSections(const SectionRecord& record, std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces) {
    // This class keeps no piece map, so the one it was handed is freed at once.
    pieces.reset();
    double done[3];
    double size[3];
    {
        std::lock_guard<std::mutex> guard(mutex_);
        totalDone_ = 0;
        for (int section = 0; section < 3; ++section) {
            sectionSize_[section] = record.size[section];
            sectionDone_[section] = record.done[section];
            sectionComplete_[section] = record.done[section] >= record.size[section];
            totalDone_ += record.done[section];
            done[section] = static_cast<double>(record.done[section]) / 1000000.0;
            size[section] = static_cast<double>(record.size[section]) / 1000000.0;
        }
        // The bytes already present are in the section counts, so counting starts from their sum;
        // otherwise the next OnProgress would add them again.
        counted_ = totalDone_;
        sectionsKnown_ = true;
    }
    std::printf("POD Thresholds : %f, %f, %f / %f, %f, %f\n", done[0], done[1], done[2], size[0], size[1], size[2]);
    std::fflush(stdout);
}

double StatusInfo::GetProgress() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!sectionsKnown_) {
        return 0.0;
    }
    const int64_t sum = sectionSize_[0] + sectionSize_[1] + sectionSize_[2];
    // Sections that are all empty give 0 instead of a division by zero.
    return sum > 0 ? static_cast<double>(totalDone_) / static_cast<double>(sum) : 0.0;
}

int64_t StatusInfo::GetSectionSizeTotal() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::max<int64_t>(sectionSize_[0] + sectionSize_[1] + sectionSize_[2], 0);
}

int64_t StatusInfo::GetTotalBytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return totalDone_;
}

int64_t StatusInfo::GetSectionDone(int32_t section) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // The section must be 0 to 2, as it indexes the array directly.
    return sectionDone_[section];
}

int64_t StatusInfo::GetSectionSize(int32_t section) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sectionSize_[section];
}

bool StatusInfo::IsSectionComplete(int32_t section) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sectionComplete_[section];
}

}  // namespace Duvaz
