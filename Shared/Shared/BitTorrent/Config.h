// Where the downloader's session settings come from. The owner's Config overwrites the settings it
// knows in the session's settings record; ProvidedConfig reads them by number (SettingNames.h) from
// a source class with the three numbered readers (the agent's Downloader::Configuration).
#pragma once

#include <cstdint>
#include <string>

#include <libtorrent/settings_pack.hpp>

#include "Shared/Shared/BitTorrent/SettingNames.h"
#include "libtorrent-extensions/session_settings.hpp"

namespace Shared::BitTorrent {

// The session's settings: libtorrent's own, this system's additions, and the settings that
// libtorrent 2.0 dropped from its settings_pack, which the downloader carries out through peer
// classes (the local network's rate limits, and whether local peers are exempt from the global
// ones).
struct SessionSettings {
    lt::settings_pack pack;
    lt_ext::extension_settings extensions;
    int32_t localDownloadRateLimit = 0;
    int32_t localUploadRateLimit = 0;
    bool ignoreLimitsOnLocalNetwork = true;
};

class Config {
public:
    virtual ~Config() = default;
    // Overwrites the fields whose settings the source knows; the others keep their values.
    virtual void ApplyTo(SessionSettings& settings) const = 0;
};

// T answers GetBoolSetting, GetIntSetting and GetStringSetting (number, value&): true, with the
// value written, when it knows the number.
template <class T>
class ProvidedConfig : public Config {
public:
    explicit ProvidedConfig(const T* source) : source_(source) {}

    void ApplyTo(SessionSettings& settings) const override {
        lt::settings_pack& pack = settings.pack;
        auto boolean = [&](int32_t number, int name) {
            bool value = false;
            if (source_->GetBoolSetting(number, value)) {
                pack.set_bool(name, value);
            }
        };
        auto integer = [&](int32_t number, int name) {
            int32_t value = 0;
            if (source_->GetIntSetting(number, value)) {
                pack.set_int(name, value);
            }
        };
        auto ownBoolean = [&](int32_t number, bool& field) {
            bool value = false;
            if (source_->GetBoolSetting(number, value)) {
                field = value;
            }
        };
        auto ownInteger = [&](int32_t number, int32_t& field) {
            int32_t value = 0;
            if (source_->GetIntSetting(number, value)) {
                field = value;
            }
        };
        lt_ext::extension_settings& extensions = settings.extensions;

        boolean(kEnableOutgoingTCP, lt::settings_pack::enable_outgoing_tcp);
        boolean(kEnableOutgoingUTP, lt::settings_pack::enable_outgoing_utp);
        boolean(kEnableIncomingTCP, lt::settings_pack::enable_incoming_tcp);
        boolean(kEnableIncomingUTP, lt::settings_pack::enable_incoming_utp);
        boolean(kStrictEndGameMode, lt::settings_pack::strict_end_game_mode);
        pack.set_int(lt::settings_pack::mixed_mode_algorithm, lt::settings_pack::prefer_tcp);
        // file_checks_delay_per_block: 2.0 has no such setting.
        integer(kURLSeedWaitRetry, lt::settings_pack::urlseed_wait_retry);
        ownInteger(kUrlSeedBanDuration, extensions.url_seed_ban_duration);
        std::string text;
        if (source_->GetStringSetting(kUserAgent, text)) {
            pack.set_str(lt::settings_pack::user_agent, text);
        }
        integer(kConnectionsLimit, lt::settings_pack::connections_limit);
        integer(kConnectionSpeed, lt::settings_pack::connection_speed);
        integer(kMaxPeerListSize, lt::settings_pack::max_peerlist_size);
        integer(kMaxPausedPeerListSize, lt::settings_pack::max_paused_peerlist_size);
        integer(kMaxPexPeers, lt::settings_pack::max_pex_peers);
        ownBoolean(kEnableFullFileCheck, extensions.enable_full_file_check);
        pack.set_bool(lt::settings_pack::use_parole_mode, true);
        // rate_limit_utp: 2.0 limits uTP like every other connection.
        settings.ignoreLimitsOnLocalNetwork = false;
        integer(kDownloadRateLimit, lt::settings_pack::download_rate_limit);
        ownInteger(kLocalDownloadRateLimit, settings.localDownloadRateLimit);
        integer(kUploadRateLimit, lt::settings_pack::upload_rate_limit);
        ownInteger(kLocalUploadRateLimit, settings.localUploadRateLimit);
        ownBoolean(kEnableP2P, extensions.enable_p2p);
        ownInteger(kNumActiveWebSeeds, extensions.num_active_web_seeds);
        ownInteger(kNumTestingWebSeeds, extensions.num_testing_web_seeds);
        ownInteger(kInactivityInterval, extensions.inactivity_interval);
    }

private:
    const T* source_;
};

}  // namespace Shared::BitTorrent
