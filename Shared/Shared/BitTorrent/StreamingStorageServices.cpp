#include "Shared/Shared/BitTorrent/StreamingStorageServices.h"

#include "System/Error/Error.h"
#include "System/Lock/Lock.h"

namespace Shared::BitTorrent {

namespace {

struct OpenerState {
    OpenerState() { Zentrova::Lock::InitMutex(&mutex); }
    Zentrova::Lock::Mutex mutex;
    PartialFileOpener opener;
};

OpenerState& State() {
    static OpenerState* state = new OpenerState();  // lives until the process ends
    return *state;
}

}  // namespace

std::unique_ptr<PartialFile> OpenLocalPartialFile(const std::string& path, uint64_t dataSize, int32_t fileVersion,
                                                  Zentrova::File::PreallocateInfo* params) {
    PartialFileOpener opener;
    {
        Zentrova::Lock::ScopedLock lock(&State().mutex);
        opener = State().opener;
    }
    if (!opener) {
        Zentrova::Error::SetLastError(Zentrova::Error::kNotSupported);
        Zentrova::Error::SetError(Zentrova::Error::kNotSupported, "OpenLocalPartialFile - streaming storage is not running",
                                  Zentrova::Error::kCategoryPartialStorage);
        return nullptr;
    }
    return opener(path, dataSize, fileVersion, params);
}

void SetPartialFileOpener(PartialFileOpener opener) {
    Zentrova::Lock::ScopedLock lock(&State().mutex);
    State().opener = std::move(opener);
}

}  // namespace Shared::BitTorrent
