#include "System/Kevra/IOStack.h"

#include <atomic>
#include <cstring>
#include <new>

#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"

namespace System_Kevra {

namespace {

bool AnswerFalse(IOLayer*, IORequest*) { return false; }
bool AnswerTrue(IOLayer*, IORequest*) { return true; }

// The layer bits in push order after the base layer; 0x8000 pushes when absent.
constexpr uint32_t kBaseBits[] = {kStackArchive, kStackMemoryFile, kStackPlainFile};
constexpr uint32_t kUpperBits[] = {kStackNoOffset,  kStackDelta,         kStackDigest,
                                   kStackStreaming, kStackCipher,        kStackUnitChecksum,
                                   kStackDeltaMetadata, kStackMd5Block, kStackMutex};
constexpr int kMaxTablesPerBit = 2;

struct LayerSlot {
    uint32_t bit = 0;
    int count = 0;
    const IOLayer* tables[kMaxTablesPerBit] = {};
};

struct StackNode {
    uint32_t mask = 0;
    IOLayer head{};
    std::atomic<StackNode*> next{nullptr};
};

class Manager {
public:
    Manager() {
        Zentrova::Lock::InitMutex(&mutex_);
        int i = 0;
        for (uint32_t bit : kBaseBits) {
            slots_[i++].bit = bit;
        }
        for (uint32_t bit : kUpperBits) {
            slots_[i++].bit = bit;
        }
    }
    ~Manager() {
        StackNode* node = head_.load();
        while (node != nullptr) {
            StackNode* next = node->next.load();
            FreeIOLayerChain(&node->head);
            delete node;
            node = next;
        }
        Zentrova::Lock::DestroyMutex(&mutex_);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    bool Register(uint32_t bit, const IOLayer* table) {
        if (table == nullptr) {
            return false;
        }
        Zentrova::Lock::ScopedLock lock(&mutex_);
        LayerSlot* slot = Find(bit);
        int limit = bit == kStackUnitChecksum ? 2 : 1;
        if (slot == nullptr || slot->count >= limit) {
            return false;
        }
        slot->tables[slot->count++] = table;
        return true;
    }

    IOLayer* Get(uint32_t mask) {
        for (StackNode* node = head_.load(std::memory_order_acquire); node != nullptr;
             node = node->next.load(std::memory_order_acquire)) {
            if (node->mask == mask) {
                return &node->head;
            }
        }
        StackNode* built = Build(mask);
        if (built == nullptr) {
            return nullptr;
        }
        Zentrova::Lock::ScopedLock lock(&mutex_);
        std::atomic<StackNode*>* link = &head_;
        for (StackNode* node = link->load(); node != nullptr; node = link->load()) {
            if (node->mask == mask) {
                // Another thread finished the same stack first: keep the one the others may hold.
                FreeIOLayerChain(&built->head);
                delete built;
                return &node->head;
            }
            link = &node->next;
        }
        link->store(built, std::memory_order_release);
        return &built->head;
    }

private:
    LayerSlot* Find(uint32_t bit) {
        for (LayerSlot& slot : slots_) {
            if (slot.bit == bit) {
                return &slot;
            }
        }
        return nullptr;
    }

    bool PushSlot(IOLayer* head, uint32_t bit) {
        LayerSlot copy;
        {
            Zentrova::Lock::ScopedLock lock(&mutex_);
            copy = *Find(bit);
        }
        for (int i = 0; i < copy.count; ++i) {
            if (!PushIOLayer(head, copy.tables[i])) {
                return false;
            }
        }
        return true;
    }

    StackNode* Build(uint32_t mask) {
        StackNode* node = new (std::nothrow) StackNode;
        if (node == nullptr) {
            return nullptr;
        }
        node->mask = mask;
        node->head = DefaultIOLayer;
        bool ok = true;
        for (uint32_t bit : kBaseBits) {
            if ((mask & bit) != 0) {
                ok = PushSlot(&node->head, bit);
                break;
            }
        }
        for (uint32_t bit : kUpperBits) {
            bool wanted = bit == kStackNoOffset ? (mask & bit) == 0 : (mask & bit) != 0;
            if (ok && wanted) {
                ok = PushSlot(&node->head, bit);
            }
        }
        if (!ok) {
            FreeIOLayerChain(&node->head);
            delete node;
            return nullptr;
        }
        return node;
    }

    Zentrova::Lock::Mutex mutex_{};
    std::atomic<StackNode*> head_{nullptr};
    LayerSlot slots_[sizeof(kBaseBits) / sizeof(kBaseBits[0]) + sizeof(kUpperBits) / sizeof(kUpperBits[0])];
};

Manager& TheManager() {
    static Manager manager;
    return manager;
}

}  // namespace

const IOLayer DefaultIOLayer = {
    0,
    nullptr,
    {AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse,
     AnswerFalse, AnswerFalse, AnswerTrue},
};

bool PushIOLayer(IOLayer* head, const IOLayer* table) {
    auto* copy = static_cast<IOLayer*>(Zentrova::Memory::Alloc(sizeof(IOLayer)));
    if (copy == nullptr) {
        return false;
    }
    *copy = *head;
    *head = *table;
    head->next = copy;
    head->flags |= copy->flags;
    CompactIOLayers(head);
    return true;
}

void CompactIOLayers(IOLayer* head) {
    for (uint32_t opcode = 0; opcode < kIOOpcodeCount; ++opcode) {
        CompactIOLayerSlot(head, opcode);
    }
}

void CompactIOLayerSlot(IOLayer* head, uint32_t opcode) {
    if (opcode >= kIOOpcodeCount || head->operations[opcode] != nullptr) {
        return;
    }
    IOLayer* layer = head;
    for (; layer->next != nullptr; layer = layer->next) {
        layer->operations[opcode] = layer->next->operations[opcode];
    }
    layer->operations[opcode] = nullptr;
}

void FreeIOLayerChain(IOLayer* head) {
    IOLayer* layer = head->next;
    head->next = nullptr;
    while (layer != nullptr) {
        IOLayer* next = layer->next;
        Zentrova::Memory::Free(layer);
        layer = next;
    }
}

IOLayer* IOStackManager::GetStack(uint32_t mask) { return TheManager().Get(mask); }

bool IOStackManager::RegisterLayer(uint32_t bit, const IOLayer* table) { return TheManager().Register(bit, table); }

IOLayer* GetBaseFileStack() { return IOStackManager::GetStack(kStackPlainFile); }

}  // namespace System_Kevra

namespace Zentrova::Kevra {

bool IOReadAt(const IOStream* stream, uint64_t position, void* buffer, uint32_t count, uint32_t* countRead) {
    if (stream == nullptr || stream->stack == nullptr) {
        return false;
    }
    System_Kevra::IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = System_Kevra::kIORead;
    request.file = stream->file;
    request.buffer = buffer;
    request.position = position;
    request.count = count;
    bool ok = System_Kevra::CallIOLayer(stream->stack, &request);
    if (ok && countRead != nullptr) {
        *countRead = request.count;
    }
    return ok;
}

}  // namespace Zentrova::Kevra
