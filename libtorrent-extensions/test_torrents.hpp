// Torrent files for tests: libtorrent's create_torrent makes the metainfo, and the maker's keys are
// added to the generated entry before it is bencoded (per-file keys sit inside "info", which
// create_torrent knows nothing of).
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/settings_pack.hpp>

namespace lt_ext::testing {

// A session on loopback alone: any free port, no discovery, no port mapping, TCP only, and several
// sessions of one machine may connect to each other.
inline lt::settings_pack loopback_settings() {
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    return pack;
}

struct test_file {
    std::string path;  // relative, '/' separated; the first element names the torrent
    std::int64_t size = 0;
};

// The metainfo of files with the given piece length; piece hashes are taken from data when it holds
// the torrent's bytes, else every piece hashes the empty string.
inline lt::entry make_torrent_entry(std::vector<test_file> const& files, int piece_length,
                                    std::string const& data = std::string()) {
    lt::file_storage storage;
    for (test_file const& file : files) {
        storage.add_file(file.path, file.size);
    }
    storage.set_piece_length(piece_length);
    storage.set_num_pieces(static_cast<int>((storage.total_size() + piece_length - 1) / piece_length));
    lt::create_torrent maker(storage, piece_length, lt::create_torrent::v1_only);
    for (int piece = 0; piece < storage.num_pieces(); ++piece) {
        lt::hasher hash;
        if (!data.empty()) {
            std::int64_t start = std::int64_t(piece) * piece_length;
            hash.update(data.data() + start, storage.piece_size(lt::piece_index_t(piece)));
        }
        maker.set_hash(lt::piece_index_t(piece), hash.final());
    }
    return maker.generate();
}

inline std::vector<char> bencoded(lt::entry const& torrent) {
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), torrent);
    return buffer;
}

// The dictionary of file index in the entry's "files" list.
inline lt::entry& file_entry(lt::entry& torrent, size_t index) {
    return torrent["info"]["files"].list().at(index);
}

inline lt::entry int_list(std::vector<std::int64_t> const& values) {
    lt::entry::list_type list;
    for (std::int64_t value : values) {
        list.emplace_back(value);
    }
    return lt::entry(std::move(list));
}

inline lt::entry string_list(std::vector<std::string> const& values) {
    lt::entry::list_type list;
    for (std::string const& value : values) {
        list.emplace_back(value);
    }
    return lt::entry(std::move(list));
}

}  // namespace lt_ext::testing
