/*
 * Turns libtorrent's status record into the owner's state and phase codes, and works out the
 * progress from the wanted bytes handed in through SetWanted.
 */
#include "Shared/Shared/BitTorrent/TorrentStatus.h"

#include <libtorrent/torrent_flags.hpp>

#include "Shared/Shared/BitTorrent/Network.h"

namespace Shared::BitTorrent {

std::string TorrentStatus::GetText(int32_t key) const {
    auto found = texts_.find(key);
    return found == texts_.end() ? std::string() : found->second;
}

void TorrentStatus::SetText(int32_t key, const std::string& text) { texts_[key] = text; }

void TorrentStatus::SetNoNetworkFlag() {
    // Only ever sets the flag: once the network is back, it stays until ClearFlag takes it away.
    if (IsNetworkDown()) {
        SetFlag(ConnectionLost);
    }
}

double TorrentStatus::GetProgress() const {
    return totalWanted_ > 0 ? static_cast<double>(totalWantedDone_) / static_cast<double>(totalWanted_) : 0.0;
}

int32_t TorrentStatus::StateOf(const lt::torrent_status& status) {
    // Tested before the state, so a torrent paused while checking files gives 4, not 2.
    if (status.flags & lt::torrent_flags::paused) {
        return 4;
    }
    // 2.0 numbers its states as the older library did; 0 (queued for checking) no longer occurs.
    switch (static_cast<int>(status.state)) {
        case 0:
        case 2:
        case 6:
        case 7:
            return 1;
        case 1:
            return 2;
        case 3:
            return 3;
        case 5:
            return 5;
        case 4:
            return 6;
        default:
            return 0;
    }
}

// Unlike StateOf it ignores the paused flag: a torrent paused while checking files still gives 2
// here.
int32_t TorrentStatus::PhaseOf(const lt::torrent_status& status) {
    switch (static_cast<int>(status.state)) {
        case 0:
        case 6:
        case 7:
            return 0;
        case 1:
            return 2;
        case 2:
        case 3:
            return 3;
        case 4:
        case 5:
            return 4;
        default:
            return -1;
    }
}

}  // namespace Shared::BitTorrent
