// A file of type "streaming": an archive of the streaming storage, whose bytes go straight into the
// streaming storage's partial file for its path, so that the game reads what is already there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Shared/Shared/BitTorrent/StorageFile.h"
#include "Shared/Shared/BitTorrent/StreamingStorageServices.h"

namespace Shared::BitTorrent {

class StreamingStorageFile : public StorageFile {
public:
    StreamingStorageFile();
    ~StreamingStorageFile() override;

    // Makes the folder (StorageException when it cannot) and opens the partial file. A partial file
    // that does not open throws StorageException, unless the streaming storage set the open's result
    // word, which gives false.
    bool Initialize(const StorageFileEntry& entry, ProgressCallback* callback);

    bool Read(uint64_t offset, void* buffer, uint64_t* length) override;
    // Only chunk-aligned ranges are taken (the streaming storage's rule).
    bool Write(uint64_t offset, const void* buffer, uint64_t* length) override;
    bool IsComplete() override;
    int64_t GetSize() const override { return static_cast<int64_t>(size_); }
    const std::string& GetPath() const override { return path_; }
    bool HasRange(uint64_t offset, int64_t length) override;
    bool InvalidateRange(uint64_t offset, int64_t length) override;
    int32_t GetKind() const override { return kStreamingFile; }
    void Close() override;

private:
    // The partial file, opened again (without parameters) when it was closed.
    PartialFile* Partial();

    std::string path_;
    uint64_t size_ = 0;
    int32_t streamVersion_ = 0;
    std::unique_ptr<PartialFile> partial_;
};

}  // namespace Shared::BitTorrent
