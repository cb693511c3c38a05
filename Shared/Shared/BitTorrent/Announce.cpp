/*
 * Moves tracker announces from libtorrent to the separate announcer: a torrent's trackers are
 * first taken out of its metadata, then handed over with the added torrent's handle.
 */
#include "Shared/Shared/BitTorrent/Announce.h"

#include <algorithm>

#include "Shared/Shared/BitTorrent/Torrent.h"

namespace Shared::BitTorrent {

lt_ext::announcer_settings AnnouncerSettings(const lt_ext::extension_settings& extensions,
                                             const lt::settings_pack& session) {
    lt_ext::announcer_settings settings;
    settings.user_agent = session.get_str(lt::settings_pack::user_agent);
    settings.xl = extensions.announce_xl;
    settings.num_want = session.get_int(lt::settings_pack::num_want);
    // Zero or a negative setting becomes 1, here and for the time-out below.
    settings.min_interval = std::max(1, session.get_int(lt::settings_pack::min_announce_interval));
    settings.timeout = std::max(1, session.get_int(lt::settings_pack::tracker_completion_timeout));
    return settings;
}

std::vector<std::string> TakeTrackers(lt::torrent_info& info) {
    std::vector<lt::announce_entry> entries = info.trackers();
    // A stable sort keeps the given order inside a tier: a, b, c in tiers 1, 0, 1 come out as b,
    // a, c.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const lt::announce_entry& a, const lt::announce_entry& b) { return a.tier < b.tier; });
    std::vector<std::string> trackers;
    for (const lt::announce_entry& entry : entries) {
        trackers.push_back(entry.url);
    }
    // The entries were copied above, so clearing loses nothing; a second call returns an empty
    // list.
    info.clear_trackers();
    return trackers;
}

void AddToAnnouncer(lt_ext::announcer& announcer, Torrent* torrent, std::vector<std::string> trackers) {
    std::vector<std::string> direct;
    for (const lt::web_seed_entry& seed : torrent->Keys().direct_seeds) {
        direct.push_back(seed.url);
    }
    announcer.add_torrent(torrent->Handle(), torrent->Info().name(), std::move(trackers), std::move(direct),
                          torrent->Keys().web_seed_cookie);
}

}  // namespace Shared::BitTorrent
