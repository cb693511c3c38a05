// The downloader's side of the tracker announces: the announcer's settings from the session's, and a
// new torrent's trackers, which libtorrent is not given.
#pragma once

#include <string>
#include <vector>

#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include "libtorrent-extensions/announcer.hpp"
#include "libtorrent-extensions/session_settings.hpp"

namespace Shared::BitTorrent {

class Torrent;

lt_ext::announcer_settings AnnouncerSettings(const lt_ext::extension_settings& extensions,
                                             const lt::settings_pack& session);
// Takes the trackers out of the torrent's metadata, in their tier order, so that libtorrent's own
// client never announces.
std::vector<std::string> TakeTrackers(lt::torrent_info& info);
// The torrent announces to trackers; its direct list without a reply's is the torrent file's own.
void AddToAnnouncer(lt_ext::announcer& announcer, Torrent* torrent, std::vector<std::string> trackers);

}  // namespace Shared::BitTorrent
