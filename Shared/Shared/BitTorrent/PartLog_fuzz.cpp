// A ".part" log is read back after a crash or a full disk: the scan must take any bytes and answer
// only records that lie inside the log's whole part and inside the file.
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
    uint64_t whole = 0;
    Shared::BitTorrent::PartScan scan =
        Shared::BitTorrent::ScanPartLogRecords(read, size, fileSize, nullptr, &index, &whole);
    // A log cut after its last whole record keeps every record the scan answered.
    if (whole > size || (scan == Shared::BitTorrent::PartScan::kWhole && whole != size)) {
        __builtin_trap();
    }
    if (scan == Shared::BitTorrent::PartScan::kWhole || scan == Shared::BitTorrent::PartScan::kTornTail) {
        for (const auto& [offset, record] : index) {
            if (record.offset + record.length > fileSize ||
                record.position + Shared::BitTorrent::kPartRecordHeaderSize + record.length > whole) {
                __builtin_trap();
            }
        }
        (void)Shared::BitTorrent::PartRecordsCoverFile(index, fileSize);
    }
    return 0;
}
