// Pieces shared by the storage tests: an in-memory partial file standing in for the streaming
// storage, a progress callback that counts, test data and test torrents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Shared/BitTorrent/StorageFile.h"
#include "Shared/Shared/BitTorrent/StreamingStorageServices.h"
#include "Shared/Shared/BitTorrent/TagFilter.h"
#include "libtorrent-extensions/test_torrents.hpp"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace Shared::BitTorrent::Testing {

// A partial file in memory with chunks of chunkSize bytes; the registry keeps the data of every path
// across opens, as the streaming storage keeps its files.
class FakePartialFiles {
public:
    // An open file holds only a pointer to this record, so bytes, chunk flags and counters outlast
    // it and a second open of the path finds them again. The std::map keeps each record at its
    // address while other paths are added.
    struct Data {
        uint64_t size = 0;
        std::vector<uint8_t> bytes;
        std::vector<bool> present;
        int flushes = 0;
        int opens = 0;
    };

    // The opener is global to the process and captures this object, so it must stay in place while
    // installed. The version and the preallocation parameters are dropped, so a fake open neither
    // reports progress nor sets a result word.
    explicit FakePartialFiles(uint64_t chunkSize) : chunkSize_(chunkSize) {
        SetPartialFileOpener([this](const std::string& path, uint64_t size, int32_t, Zentrova::File::PreallocateInfo*) {
            return Open(path, size);
        });
    }
    // Takes the captured pointer out of the global opener. Files already handed out still point
    // into files_, so they must not be used after this.
    ~FakePartialFiles() { SetPartialFileOpener(nullptr); }

    // An unknown path gets an empty record, which a later Open then sizes. The lock covers the
    // lookup only, not the use of the returned reference.
    Data& DataOf(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return files_[path];
    }

    std::unique_ptr<PartialFile> Open(const std::string& path, uint64_t size);

private:
    class File : public PartialFile {
    public:
        File(FakePartialFiles* owner, Data* data) : owner_(owner), data_(data) {}
        bool Read(void* buffer, uint64_t offset, uint64_t length) override {
            // The check also refuses ranges past the data size, which keeps the copy inside bytes.
            if (!IsLocal(offset, length)) {
                return false;
            }
            std::memcpy(buffer, data_->bytes.data() + offset, length);
            return true;
        }
        bool WriteChunk(const void* buffer, uint64_t offset, uint64_t length) override {
            uint64_t chunk = owner_->chunkSize_;
            // The start must lie on a chunk boundary, and the length must be whole chunks or end
            // at the data size. With chunks of 16 and 40 bytes of data, 8 bytes at 32 are taken
            // and 8 bytes at 16 are refused.
            if (offset % chunk != 0 || offset + length > data_->size ||
                (length % chunk != 0 && offset + length != data_->size)) {
                return false;
            }
            std::memcpy(data_->bytes.data() + offset, buffer, length);
            // 24 bytes at 16 with chunks of 16 mark chunks 1 and 2; chunk 3 would start at 48,
            // past the end at 40.
            for (uint64_t c = offset / chunk; c * chunk < offset + length; ++c) {
                data_->present[c] = true;
            }
            return true;
        }
        bool IsLocal(uint64_t offset, uint64_t length) override {
            if (offset + length > data_->size) {
                return false;
            }
            uint64_t chunk = owner_->chunkSize_;
            for (uint64_t c = offset / chunk; c * chunk < offset + length; ++c) {
                if (!data_->present[c]) {
                    return false;
                }
            }
            return true;
        }
        bool MarkRemote(uint64_t offset, uint64_t length) override {
            uint64_t chunk = owner_->chunkSize_;
            // A chunk touched in part is cleared whole: 4 bytes at 20 clear chunk 1 of size 16.
            // The bytes stay in memory, but Read refuses them until the chunk is written again.
            // There is no size check here, so the loop stops at the last flag.
            for (uint64_t c = offset / chunk; c * chunk < offset + length && c < data_->present.size(); ++c) {
                data_->present[c] = false;
            }
            return true;
        }
        bool Flush() override {
            ++data_->flushes;
            return true;
        }

    private:
        FakePartialFiles* owner_;
        Data* data_;
    };

    uint64_t chunkSize_;
    std::mutex mutex_;
    std::map<std::string, Data> files_;
};

inline std::unique_ptr<PartialFile> FakePartialFiles::Open(const std::string& path, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Data& data = files_[path];
    // Empty bytes mean the path was not set up yet. Later opens keep the first size, data and
    // flags, whatever size they pass.
    if (data.bytes.empty()) {
        data.size = size;
        data.bytes.assign(size, 0);
        // The chunk count is rounded up and one flag is added: 40 bytes in chunks of 16 give 3 + 1
        // = 4 flags.
        data.present.assign((size + chunkSize_ - 1) / chunkSize_ + 1, false);
    }
    ++data.opens;
    return std::make_unique<File>(this, &data);
}

// A callback with a tag filter that counts its progress calls and can refuse them.
class CountingCallback : public ProgressCallback {
public:
    explicit CountingCallback(std::vector<std::string> tags = {}) : filter_(tags) {}
    bool Progress(uint64_t) override {
        // Counted before the answer, so a refused call counts too.
        ++progressCalls;
        return keepGoing;
    }
    bool AcceptsTags(const std::vector<std::string>& tags) override { return filter_.Matches(tags); }
    bool UseSparse() override { return false; }

    int progressCalls = 0;
    bool keepGoing = true;

private:
    TagFilter filter_;
};

// Repeatable test bytes: each is 7 more than the one before, modulo 256, so seed 11 gives 11, 18,
// 25 and the pattern repeats after 256 bytes.
inline std::string Bytes(size_t count, uint8_t seed) {
    std::string text(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        text[i] = static_cast<char>(seed + i * 7);
    }
    return text;
}

// A torrent of the given files, made by libtorrent, with its keys and its bytes.
struct TestTorrent {
    std::shared_ptr<const lt::torrent_info> info;
    lt_ext::torrent_keys keys;
    std::string data;
    std::vector<lt_ext::testing::test_file> files;
};

// edit may add the maker's keys to the entry before it is bencoded.
inline TestTorrent MakeTorrent(const std::vector<lt_ext::testing::test_file>& files, int pieceLength,
                               const std::function<void(lt::entry&)>& edit = nullptr) {
    TestTorrent torrent;
    torrent.files = files;
    int64_t total = 0;
    for (const auto& file : files) {
        total += file.size;
    }
    // One run of bytes covers all files, in the order of the list.
    torrent.data = Bytes(static_cast<size_t>(total), 11);
    lt::entry entry = lt_ext::testing::make_torrent_entry(files, pieceLength, torrent.data);
    // Has to come before the encoding, because both the keys and the torrent info are read from
    // the encoded buffer.
    if (edit) {
        edit(entry);
    }
    std::vector<char> buffer = lt_ext::testing::bencoded(entry);
    std::string error;
    // EXPECT, unlike ASSERT, may stand in a function that returns a value; a failure is recorded
    // and the torrent is still built.
    EXPECT_TRUE(lt_ext::read_torrent_keys(buffer, torrent.keys, error)) << error;
    torrent.info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
    return torrent;
}

}  // namespace Shared::BitTorrent::Testing
