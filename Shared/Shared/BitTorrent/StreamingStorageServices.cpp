/*
 * Opens the partial file of a path, either through an installed opener or from the local file
 * stack, whose store is then wrapped in the PartialFile interface. The opener is kept in one state
 * for the whole process, guarded by a mutex that is held only while the opener is copied or
 * replaced.
 */
#include "Shared/Shared/BitTorrent/StreamingStorageServices.h"

#include <limits>

#include "System/Lock/Lock.h"
#include "System/Streaming/PartialFile.h"

namespace Shared::BitTorrent {

namespace {

// The streaming storage's single-file partial storage on the local stack.
class LocalPartialFile final : public PartialFile {
public:
    // Takes ownership of the raw pointer; the store is deleted with this wrapper.
    explicit LocalPartialFile(Zentrova::Storage::PartialFile* store) : store_(store) {}

    bool Read(void* buffer, uint64_t offset, uint64_t length) override { return store_->Fetch(buffer, offset, length); }

    bool WriteChunk(const void* buffer, uint64_t offset, uint64_t length) override {
        // The store takes 32-bit counts, so a longer range is refused here rather than cut short
        // by the cast below.
        if (length > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
        auto chunk = static_cast<uint64_t>(store_->GetChunkSize());
        // With chunks of 16 and 40 bytes of data, 8 bytes at 32 are whole and 16 bytes at 8 are
        // not. The test for a positive chunk size comes first to keep the remainders from dividing
        // by zero.
        bool whole = chunk > 0 && offset % chunk == 0 && (length % chunk == 0 || offset + length == store_->dataSize);
        auto count = static_cast<uint32_t>(length);
        // A range that is not whole chunks (a file that starts inside a piece) counts its chunks as
        // they fill.
        return whole ? store_->WriteChunk(buffer, offset, count) : store_->WriteRange(buffer, offset, count);
    }

    bool IsLocal(uint64_t offset, uint64_t length) override {
        // A complete store answers true without looking at the range.
        return store_->IsComplete() || store_->IsLocal(offset, length);
    }

    bool MarkRemote(uint64_t offset, uint64_t length) override { return store_->MarkRemote(offset, length); }

    bool Flush() override { return store_->Flush(); }

private:
    std::unique_ptr<Zentrova::Storage::PartialFile> store_;
};

struct OpenerState {
    OpenerState() { Zentrova::Lock::InitMutex(&mutex); }
    Zentrova::Lock::Mutex mutex;
    PartialFileOpener opener;
};

OpenerState& State() {
    // Never deleted, so code that runs during static destruction still finds a valid mutex.
    static OpenerState* state = new OpenerState();  // lives until the process ends
    return *state;
}

}  // namespace

std::unique_ptr<PartialFile> OpenLocalPartialFile(const std::string& path, uint64_t dataSize, int32_t fileVersion,
                                                  Zentrova::File::PreallocateInfo* params) {
    PartialFileOpener opener;
    {
        Zentrova::Lock::ScopedLock lock(&State().mutex);
        // Copied so that the opener runs without the lock: it may take long or call
        // SetPartialFileOpener itself, and a replacement meanwhile does not destroy the function
        // being run.
        opener = State().opener;
    }
    if (opener) {
        return opener(path, dataSize, fileVersion, params);
    }
    Zentrova::Storage::PartialFile* store =
        Zentrova::Storage::OpenLocalPartialFile(path.c_str(), dataSize, fileVersion, params);
    if (store == nullptr) {
        return nullptr;
    }
    return std::make_unique<LocalPartialFile>(store);
}

void SetPartialFileOpener(PartialFileOpener opener) {
    Zentrova::Lock::ScopedLock lock(&State().mutex);
    State().opener = std::move(opener);
}

}  // namespace Shared::BitTorrent
