// A ".part" log is read back after a crash or a full disk: the scan must take any bytes and answer
// only records that lie inside the log and inside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Shared/Shared/BitTorrent/LooseStorageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t fileSize = 100;
    Shared::BitTorrent::PartReader read = [&](uint64_t position, void* buffer, uint32_t count) {
        if (position > size || count > size - position) {
            return false;
        }
        std::memcpy(buffer, data + position, count);
        return true;
    };
    Shared::BitTorrent::PartIndex index;
    if (Shared::BitTorrent::ScanPartLog(read, size, fileSize, nullptr, &index)) {
        for (const auto& [offset, record] : index) {
            if (record.offset + record.length > fileSize ||
                record.position + Shared::BitTorrent::kPartRecordHeaderSize + record.length > size) {
                __builtin_trap();
            }
        }
        (void)Shared::BitTorrent::PartRecordsCoverFile(index, fileSize);
    }
    return 0;
}
