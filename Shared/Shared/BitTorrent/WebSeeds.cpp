/*
 * Connects a torrent and the session's settings to the web seed fetcher, and turns the system
 * proxy lookup into a URL string.
 */
#include "Shared/Shared/BitTorrent/WebSeeds.h"

#include "Shared/Shared/BitTorrent/SystemProxy.h"
#include "Shared/Shared/BitTorrent/Torrent.h"

namespace Shared::BitTorrent {

std::string WebSeedProxy(const std::string& url) {
    ProxySettings proxy = find_system_proxy(url.c_str());
    if (proxy.type == ProxyType::none || proxy.hostname.empty()) {
        return std::string();
    }
    return "http://" + proxy.hostname + ":" + std::to_string(proxy.port);
}

lt_ext::web_fetcher_settings WebSeedSettings(const lt_ext::extension_settings& extensions,
                                             const lt::settings_pack& session) {
    // Fields not assigned below, such as held_bytes_limit, keep the defaults of
    // web_fetcher_settings.
    lt_ext::web_fetcher_settings settings;
    settings.num_active_web_seeds = extensions.num_active_web_seeds;
    settings.num_testing_web_seeds = extensions.num_testing_web_seeds;
    settings.web_seed_sort_interval = extensions.web_seed_sort_interval;
    settings.url_seed_ban_duration = extensions.url_seed_ban_duration;
    settings.direct_download_threshold = extensions.direct_download_threshold;
    settings.content_hosts = extensions.content_hosts;
    settings.urlseed_wait_retry = session.get_int(lt::settings_pack::urlseed_wait_retry);
    settings.user_agent = session.get_str(lt::settings_pack::user_agent);
    return settings;
}

void AddWebSeeds(lt_ext::web_fetcher& fetcher, Torrent* torrent) {
    auto info = std::make_shared<lt::torrent_info const>(torrent->Info());
    // The callback holds the raw pointer, so the Torrent must outlive any call the fetcher makes
    // to it; each call reads the buckets' priority at that moment.
    fetcher.add_torrent(torrent->Handle(), info, torrent->Keys(),
                        [torrent](lt::piece_index_t piece) { return torrent->Buckets().free_priority(piece); });
    // Without direct seeds the loop does nothing, yet the torrent stays registered with the
    // fetcher.
    for (const lt::web_seed_entry& seed : torrent->Keys().direct_seeds) {
        fetcher.add_web_seed(torrent->Handle(), seed.url, seed.extra_headers, lt_ext::web_seed_origin::torrent_file);
    }
}

}  // namespace Shared::BitTorrent
