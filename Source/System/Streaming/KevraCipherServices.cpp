/*
 * Adds Salsa20 to the archive library's IO stack. An open goes down the stack first; if it
 * succeeds and the request carries a key, two cipher states are keyed and stored in a process-wide
 * table under the file object's address. One mutex guards each lookup and change of that table.
 * The registered layer table joins this open to the close, read and write of Salsa20LayerOps.
 */
#include "System/Streaming/KevraCipherServices.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "System/Error/Error.h"
#include "System/Kevra/FileObject.h"
#include "System/Streaming/PlainFile.h"

namespace Zentrova::Streaming::KevraCipher {

namespace {

using System_Kevra::IOLayer;
using System_Kevra::IORequest;

std::mutex g_pairsMutex;
std::unordered_map<Zentrova::Kevra::FileObject*, std::unique_ptr<CipherPair>>& Pairs() {
    // Allocated once and never freed, so the table has no destructor to run at exit and stays
    // usable for code that runs late.
    static auto* pairs = new std::unordered_map<Zentrova::Kevra::FileObject*, std::unique_ptr<CipherPair>>();
    return *pairs;
}

const IOLayer kCipherLayer = {
    System_Kevra::kStackCipher,
    nullptr,
    {&SetupSalsa20, &Salsa20LayerOps::Close, &Salsa20LayerOps::Read, &Salsa20LayerOps::Write, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void SetRequestKey(IORequest* request, const void* key, uint32_t length) {
    request->buffer = const_cast<void*>(key);
    request->count = key != nullptr ? length : 0;
}

const uint8_t* RequestKey(const IORequest* request) { return static_cast<const uint8_t*>(request->buffer); }

uint32_t RequestKeyLength(const IORequest* request) { return request->buffer != nullptr ? request->count : 0; }

CipherPair* GetCipherPair(Zentrova::Kevra::FileObject* file) {
    // The lock covers the lookup only. The pointer handed out stays owned by the table and dies
    // with the next SetCipherPair for the same file.
    std::lock_guard<std::mutex> guard(g_pairsMutex);
    auto found = Pairs().find(file);
    return found != Pairs().end() ? found->second.get() : nullptr;
}

void SetCipherPair(Zentrova::Kevra::FileObject* file, CipherPair* pair) {
    // Declared before the guard, so it is destroyed after the unlock and the old pair is wiped
    // outside the mutex.
    std::unique_ptr<CipherPair> previous;
    std::lock_guard<std::mutex> guard(g_pairsMutex);
    auto found = Pairs().find(file);
    if (found != Pairs().end()) {
        previous = std::move(found->second);
        Pairs().erase(found);
    }
    if (pair != nullptr) {
        Pairs().emplace(file, std::unique_ptr<CipherPair>(pair));
    }
}

bool SetupSalsa20(IOLayer* layer, IORequest* request) {
    if (!System_Kevra::PassIODown(layer, request)) {
        return false;
    }
    Zentrova::Kevra::FileObject* file = request->file;
    file->positions[0] = 0;
    file->positions[1] = 0;
    const uint32_t length = RequestKeyLength(request);
    if (length == 0) {
        return true;
    }
    auto pair = std::make_unique<CipherPair>();
    try {
        const auto* iv = reinterpret_cast<const CryptoPP::byte*>(kInitialVectorText);
        pair->write.SetKeyWithIV(RequestKey(request), length, iv, 8);
        pair->read.SetKeyWithIV(RequestKey(request), length, iv, 8);
    } catch (const CryptoPP::Exception&) {
        Error::SetLastError(4);
        Error::SetError(4, "Salsa20 SetKeyWithIV exception", Error::kCategoryFile);
        // The layers below have already opened the file, so a close is sent down to undo that
        // before the failure is returned.
        IORequest close;
        std::memset(&close, 0, sizeof(close));
        close.opcode = System_Kevra::kIOClose;
        close.file = file;
        System_Kevra::PassIODown(layer, &close);
        return false;
    }
    SetCipherPair(file, pair.release());
    return true;
}

bool RegisterCipherLayer() { return System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackCipher, &kCipherLayer); }

}  // namespace Zentrova::Streaming::KevraCipher
