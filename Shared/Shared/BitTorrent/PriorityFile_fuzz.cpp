// Priority files come with a download: the parser must take any bytes, and a manifest built from
// what it accepts must apply to a torrent without reaching outside its pieces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Shared/Shared/BitTorrent/DownloadManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Shared::BitTorrent::ManifestRecord> records;
    Shared::BitTorrent::ParsePriorityText(reinterpret_cast<const char*>(data), size, &records);

    lt::file_storage files;
    files.add_file("pack/common.kvr", 450);
    files.add_file("pack/b.bin", 100);
    files.set_piece_length(100);
    files.set_num_pieces(6);
    lt_ext::torrent_keys keys;
    keys.files.resize(2);
    keys.files[0].type = "streaming";
    keys.files[0].priorities = {100, 200};
    for (Shared::BitTorrent::ManifestRecord& record : records) {
        record.fileName = "common.kvr";
        record.fileSize = 450;
        record.chunkSize = 100;
    }
    Shared::BitTorrent::DownloadManifest manifest;
    manifest.Load(std::move(records));
    Shared::BitTorrent::TagFilter filter({});
    manifest.Apply(files, keys, filter, nullptr);
    if (manifest.PieceLevels().size() != 6) {
        __builtin_trap();
    }
    return 0;
}
