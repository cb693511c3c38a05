/*
 * Builds chains of IO operation tables and shares one chain per configuration mask across the
 * process. GetStack looks the mask up in a list; on a miss BuildIOStack starts from a copy of the
 * default layer and pushes the base layer, then the upper ones, and the finished chain is linked
 * into the list. Each push compacts the operation columns, which is what lets an operation hand
 * its request down without looking for gaps. Registered tables are picked up at build time, so
 * registration has to come before the first request for a mask that uses them. IOReadAt sends a
 * single read through a finished chain.
 */
#include "System/Kevra/IOStack.h"

#include <atomic>
#include <cstring>
#include <new>

#include "System/Kevra/IOLayers.h"
#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"

namespace System_Kevra {

namespace {

bool AnswerFalse(IOLayer*, IORequest*) { return false; }
bool AnswerTrue(IOLayer*, IORequest*) { return true; }

// A null table counts as success, so a layer set may leave out a layer without failing the build.
bool PushIfSet(IOLayer* head, const IOLayer* table) { return table == nullptr || PushIOLayer(head, table); }

// The head lies inside the node, so the pointer handed out by Get stays good for as long as the
// node stays in the list.
struct StackNode {
    uint32_t mask = 0;
    IOLayer head{};
    std::atomic<StackNode*> next{nullptr};
};

// Nodes form a list that only grows: readers walk it without the lock, appends and the duplicate
// check run under it.
class Manager {
public:
    Manager() { Zentrova::Lock::InitMutex(&mutex_); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The acquire loads pair with the release store that links a node, so a reader that sees a
    // node also sees its complete chain. The mask is compared whole: 0x2 and 0x6 get separate
    // stacks although both choose the archive base.
    IOLayer* Get(uint32_t mask) {
        for (StackNode* node = head_.load(std::memory_order_acquire); node != nullptr;
             node = node->next.load(std::memory_order_acquire)) {
            if (node->mask == mask) {
                return &node->head;
            }
        }
        // Built before the lock is taken, so allocation does not hold up other appends; the price
        // is that two threads may build the same mask. A failed build is not remembered, and the
        // next call tries again.
        StackNode* built = Build(mask);
        if (built == nullptr) {
            return nullptr;
        }
        Zentrova::Lock::ScopedLock lock(&mutex_);
        // link trails the walk and ends on the null pointer of the last node (or on head_ when the
        // list is empty), which is where the new node goes.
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
    static StackNode* Build(uint32_t mask) {
        StackNode* node = new (std::nothrow) StackNode;
        if (node == nullptr) {
            return nullptr;
        }
        node->mask = mask;
        node->head = DefaultIOLayer;
        if (!BuildIOStack(mask, LibraryLayers(), &node->head)) {
            // A failed push leaves the layers pushed before it on the chain; their heap copies
            // must go before the node does.
            FreeIOLayerChain(&node->head);
            delete node;
            return nullptr;
        }
        return node;
    }

    Zentrova::Lock::Mutex mutex_{};
    std::atomic<StackNode*> head_{nullptr};
};

// The tables the streaming storage registers (constant-initialised: registration may run during
// static start-up).
std::atomic<const IOLayer*> g_streamingTable{nullptr};
std::atomic<const IOLayer*> g_cipherTable{nullptr};

const IOLayer* RegisteredOr(const std::atomic<const IOLayer*>& registered, const IOLayer* own) {
    const IOLayer* table = registered.load(std::memory_order_acquire);
    return table != nullptr ? table : own;
}

// Never destroyed: the library's shutdown runs from an exit handler, after the static objects made
// since it registered are gone, and the archives it closes then still read and close through
// their stacks.
Manager& TheManager() {
    static Manager* manager = new Manager;
    return *manager;
}

}  // namespace

// The last of the eleven entries is the span: (48 - 8) / 4 = 10. It succeeds without touching the
// request, so an offset and count that no layer translates come back as they were.
const IOLayer DefaultIOLayer = {
    0,
    nullptr,
    {{AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse, AnswerFalse,
      AnswerFalse, AnswerFalse, AnswerTrue}},
};

// The head keeps its address while its contents change. The old head has to be copied before the
// table overwrites it, and next is set afterwards because that overwrite replaces it too.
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
    for (uint32_t code : kIORequestCodes) {
        CompactIOLayerSlot(head, code);
    }
}

// Example: a table without a read goes on top of P, which lies on the default D. The head takes
// P's read, P's record takes D's, and D's becomes null. P's read is now reached through the head,
// and its head->next holds D's read, the right one to pass down to.
void CompactIOLayerSlot(IOLayer* head, uint32_t code) {
    // The code check comes first because OperationIndex would wrap for a code below 8 and round 9
    // down to the entry for open.
    if (!IsRequestCode(code) || head->operations[code] != nullptr) {
        return;
    }
    IOLayer* layer = head;
    for (; layer->next != nullptr; layer = layer->next) {
        layer->operations[code] = layer->next->operations[code];
    }
    layer->operations[code] = nullptr;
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

IOLayerSet LibraryLayers() {
    return IOLayerSet{&ArchiveLayer,      &MemoryFileLayer,
                      &PlainFileLayer,    &OffsetLayer,
                      &DeltaLayer,        &DigestLayer,
                      RegisteredOr(g_streamingTable, &StreamingLayer), RegisteredOr(g_cipherTable, &CipherLayer),
                      &UnitChecksumLayer, &AlignUnitLayer,
                      &DeltaMetadataLayer, &Md5BlockLayer,
                      &MutexLayer};
}

// When several base bits are set, archive wins over memory file and memory file over plain file.
// Mask 0x11 gives, from the top, mutex, offset, plain file, default.
bool BuildIOStack(uint32_t mask, const IOLayerSet& layers, IOLayer* head) {
    const IOLayer* base = (mask & kStackArchive) != 0      ? layers.archive
                          : (mask & kStackMemoryFile) != 0 ? layers.memoryFile
                          : (mask & kStackPlainFile) != 0  ? layers.plainFile
                                                           : nullptr;
    bool ok = PushIfSet(head, base);
    // The row order is the push order, so a later row sees a request earlier. Bit 0x80 is not
    // tested here: the aligned-unit layer comes with 0x100.
    const struct {
        bool wanted;
        const IOLayer* table;
    } upper[] = {
        {(mask & kStackNoOffset) == 0, layers.offset},
        {(mask & kStackDelta) != 0, layers.delta},
        {(mask & kStackDigest) != 0, layers.digest},
        {(mask & kStackStreaming) != 0, layers.streaming},
        {(mask & kStackCipher) != 0, layers.cipher},
        {(mask & kStackUnitChecksum) != 0, layers.unitChecksum},
        {(mask & kStackUnitChecksum) != 0, layers.alignUnit},
        {(mask & kStackDeltaMetadata) != 0, layers.deltaMetadata},
        {(mask & kStackMd5Block) != 0, layers.md5Block},
        {(mask & kStackMutex) != 0, layers.mutex},
    };
    for (const auto& layer : upper) {
        if (ok && layer.wanted) {
            ok = PushIfSet(head, layer.table);
        }
    }
    return ok;
}

IOLayer* IOStackManager::GetStack(uint32_t mask) { return TheManager().Get(mask); }

bool IOStackManager::RegisterLayer(uint32_t bit, const IOLayer* table) {
    std::atomic<const IOLayer*>* slot = bit == kStackStreaming ? &g_streamingTable
                                        : bit == kStackCipher  ? &g_cipherTable
                                                               : nullptr;
    const IOLayer* none = nullptr;
    // The exchange succeeds only from null, so of two racing registrations for one bit exactly one
    // returns true.
    return slot != nullptr && table != nullptr && slot->compare_exchange_strong(none, table, std::memory_order_acq_rel);
}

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
    // countRead is left untouched when the read fails.
    if (ok && countRead != nullptr) {
        *countRead = request.count;
    }
    return ok;
}

}  // namespace Zentrova::Kevra
