/*
 * Keeps one process-wide chain of counted layers and runs requests down it. A caller takes a
 * reference to the top, Dispatch finds the first filled slot from there down, and that operation
 * may hand the request on with PassDown. The first request normally lands on a bootstrap layer,
 * whose operation puts the real stack in its place and repeats the request there. The holder mutex
 * is not recursive: code that holds it must not call CurrentTop, default-construct a StackRef, or
 * push to or pop from the current holder.
 */
#include "System/File/Stack.h"

#include <mutex>

#include "System/Module/Module.h"

namespace Zentrova::File {

namespace {

// Guards the current holder's top pointer while a reference to it is taken or it is replaced, so a
// thread starting a call never reads a top that another thread is releasing. It is not held while
// operations run.
std::mutex& HolderMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: module shutdown runs at exit
    return *mutex;
}

StackHolder* g_current = nullptr;
std::atomic<const StackOps*> g_streamingTable{nullptr};

void AddReference(StackLayer* layer) {
    if (layer != nullptr) {
        layer->refCount.fetch_add(1, std::memory_order_relaxed);
    }
}

// The returned reference is taken before the guard is released, so the layer stays allocated even
// if another thread replaces the top right after. A bootstrap layer is built only when there is no
// holder; a holder with a null top yields null.
StackRef CurrentTop() {
    std::lock_guard<std::mutex> guard(HolderMutex());
    if (g_current == nullptr) {
        g_current = new StackHolder;
        StackLayer* bootstrap = NewLayer(&kBootstrapOps);
        g_current->top.Assign(bootstrap);
        ReleaseLayer(bootstrap);
    }
    return g_current->top;
}

bool AnswerFalse(StackRef&, Request*) { return false; }
bool AnswerTrue(StackRef&, Request*) { return true; }

constexpr StackOps MakeUniformTable(StackOperation op, StackOperation shutdown) {
    StackOps table{};
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        table.ops[i] = op;
    }
    table.ops[kSlotShutdown] = shutdown;
    return table;
}

Zentrova::Using::Registration g_module;
struct ModuleSetup {
    ModuleSetup() {
        Zentrova::Using::RegisterModule(&g_module, "Zentrova::File", &ShutdownFileStack);
    }
} g_moduleSetup;

}  // namespace

// Both initialisers are constant expressions, so the tables are filled before constructors of
// static objects run. Shutdown sent to the bootstrap table would build a stack, hence the identity
// test in ShutdownFileStack.
const StackOps kBootstrapOps = MakeUniformTable(&InstallDefaultStack, &InstallDefaultStack);
const StackOps kDefaultOps = MakeUniformTable(&AnswerFalse, &AnswerTrue);

// ---- StackRef ----------------------------------------------------------------------------------

StackRef::StackRef() : StackRef(CurrentTop()) {}

StackRef::StackRef(StackLayer* layer) : layer_(layer) { AddReference(layer_); }

StackRef::StackRef(const StackRef& other) : StackRef(other.layer_) {}

StackRef::StackRef(StackRef&& other) noexcept : layer_(other.layer_) { other.layer_ = nullptr; }

StackRef& StackRef::operator=(const StackRef& other) {
    Assign(other.layer_);
    return *this;
}

StackRef& StackRef::operator=(StackRef&& other) noexcept {
    if (this != &other) {
        StackLayer* old = layer_;
        layer_ = other.layer_;
        other.layer_ = nullptr;
        ReleaseLayer(old);
    }
    return *this;
}

StackRef::~StackRef() { ReleaseLayer(layer_); }

void StackRef::Assign(StackLayer* layer) {
    if (layer == layer_) {
        return;
    }
    // The new layer may be held only by the old one. Moving from a layer to its own next, with
    // both counts at 1, raises the lower count to 2 before the upper layer is freed; releasing
    // first would free both.
    AddReference(layer);
    StackLayer* old = layer_;
    layer_ = layer;
    ReleaseLayer(old);
}

void ReleaseLayer(StackLayer* layer) {
    // Iterative, so a long chain released at once does not recurse once per layer.
    while (layer != nullptr && layer->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        StackLayer* below = layer->next.Get();
        // Keeps Reset from freeing the layer below: a count of 1 goes to 2 here, back to 1 in
        // Reset, and the loop test then takes it to 0 and frees that layer in turn.
        AddReference(below);
        layer->next.Reset();
        delete layer;
        layer = below;  // drops the reference taken just above
    }
}

StackLayer* NewLayer(const StackOps* table) {
    if (table == nullptr) {
        return nullptr;
    }
    StackLayer* layer = new StackLayer;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        layer->ops[i] = table->ops[i];
    }
    layer->identity = table;
    layer->refCount.store(1, std::memory_order_relaxed);
    return layer;
}

// ---- Dispatch ----------------------------------------------------------------------------------

bool Dispatch(const StackRef& stackRef, Request* request) {
    // The division drops the low two bits: opcodes 72 to 75 select slot 18, while 128 gives 32 and
    // is refused before the array is indexed.
    if (request == nullptr || request->opcode / 4 >= kSlotCount) {
        return false;
    }
    uint32_t slot = request->opcode / 4;
    // A counted copy keeps the layer allocated while its operation runs, even if it leaves the
    // stack meanwhile. InstallDefaultStack relies on this when it replaces the bootstrap layer it
    // was called from.
    StackRef layer(stackRef);
    while (layer) {
        StackOperation op = layer->ops[slot];
        if (op != nullptr) {
            return op(layer, request);
        }
        layer = StackRef(layer->next);
    }
    return false;
}

bool PassDown(const StackRef& self, Request* request) {
    if (!self) {
        return false;
    }
    return Dispatch(self->next, request);
}

// ---- The current stack -------------------------------------------------------------------------

StackHolder* GetCurrentStack() {
    CurrentTop();
    return g_current;
}

// Two threads may both reach the bootstrap layer with their first requests. The one that gets the
// mutex second no longer finds self in the chain, so it leaves the current stack alone and runs
// its request on its own fresh stack, which installed keeps allocated until Dispatch returns.
bool InstallDefaultStack(StackRef& self, Request* request) {
    StackRef installed(nullptr);
    {
        std::lock_guard<std::mutex> guard(HolderMutex());
        if (g_current == nullptr) {
            g_current = new StackHolder;
        }
        StackLayer* bottom = NewLayer(&kDefaultOps);
        StackHolder fresh;
        fresh.top.Assign(bottom);
        ReleaseLayer(bottom);
        PushLayer(&fresh, &PosixOps);
        // Usually the bootstrap layer is the top; a layer pushed before the first request keeps its
        // place and gets the new stack below it.
        StackLayer* above = nullptr;
        for (StackLayer* layer = g_current->top.Get(); layer != nullptr; layer = layer->next.Get()) {
            if (layer->next.Get() == self.Get()) {
                above = layer;
                break;
            }
        }
        if (g_current->top.Get() == self.Get() || g_current->top.Get() == nullptr) {
            g_current->top = fresh.top;
        } else if (above != nullptr) {
            above->next = fresh.top;
        }
        installed = fresh.top;
    }
    return Dispatch(installed, request);
}

StackRef LocalStackRef() {
    StackRef top;
    const StackOps* streaming = g_streamingTable.load(std::memory_order_acquire);
    if (streaming != nullptr) {
        for (StackLayer* layer = top.Get(); layer != nullptr; layer = layer->next.Get()) {
            if (layer->identity == streaming && layer->next) {
                return layer->next;
            }
        }
    }
    return top;
}

void LocalStackRef(StackRef* ref) { *ref = LocalStackRef(); }

void SetStreamingTable(const StackOps* table) { g_streamingTable.store(table, std::memory_order_release); }

void PushLayer(StackHolder* holder, const StackOps* table) {
    if (holder == nullptr || table == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> guard(HolderMutex(), std::defer_lock);
    if (holder == g_current) {
        guard.lock();
    }
    StackLayer* layer = NewLayer(table);
    layer->next = holder->top;
    holder->top.Assign(layer);
    ReleaseLayer(layer);
}

bool PopLayer(StackHolder* holder, const StackOps* table) {
    if (holder == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> guard(HolderMutex(), std::defer_lock);
    if (holder == g_current) {
        guard.lock();
    }
    // A reference taken earlier keeps the popped layer, and through its next the layers below,
    // usable. Popping the only layer leaves a null top, on which Dispatch returns false.
    if (!holder->top || holder->top->identity != table) {
        return false;
    }
    StackRef below(holder->top->next);
    holder->top = below;
    return true;
}

void FindLayer(StackRef* result, StackHolder* holder, const StackOps* table) {
    result->Reset();
    if (holder == nullptr) {
        return;
    }
    StackRef layer = holder == g_current ? CurrentTop() : holder->top;
    for (; layer; layer = StackRef(layer->next)) {
        if (layer->identity == table) {
            *result = layer;
            return;
        }
    }
}

void FindLayer(StackRef* result, const StackOps* table) { FindLayer(result, GetCurrentStack(), table); }

void CloneStack(StackHolder* holder, StackRef* result) {
    result->Reset();
    if (holder == nullptr) {
        return;
    }
    StackRef source = holder == g_current ? CurrentTop() : holder->top;
    // Rebuilt top-down, each new layer hung below the previous one.
    StackLayer* last = nullptr;
    for (; source; source = StackRef(source->next)) {
        // Slots come from the identity table, not from the source layer, so a slot that
        // ReplaceLayerTable changed in a layer of another identity is not carried over.
        StackLayer* layer = NewLayer(source->identity);
        if (last == nullptr) {
            result->Assign(layer);
        } else {
            last->next.Assign(layer);
        }
        ReleaseLayer(layer);
        last = layer;
    }
}

void SwapCurrentStack(StackHolder* holder) {
    if (holder == nullptr) {
        return;
    }
    // Makes sure a holder exists; it must come before the guard because it locks the same mutex.
    CurrentTop();
    std::lock_guard<std::mutex> guard(HolderMutex());
    if (!holder->top) {
        StackLayer* bootstrap = NewLayer(&kBootstrapOps);
        holder->top.Assign(bootstrap);
        ReleaseLayer(bootstrap);
    }
    StackRef previous = g_current->top;
    g_current->top = holder->top;
    holder->top = previous;
}

void ReplaceLayerTable(const StackOps* oldTable, const StackOps* newTable) {
    if (oldTable == nullptr || newTable == nullptr) {
        return;
    }
    StackRef top = CurrentTop();
    // Layers are edited in place, so references taken earlier see the new operations too. If slot
    // 18 of oldTable is empty, a layer built from it receives newTable's operation 18, while
    // another layer's empty slot 18 stays empty.
    for (StackLayer* layer = top.Get(); layer != nullptr; layer = layer->next.Get()) {
        bool built = layer->identity == oldTable;
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            // An empty slot of another layer is not the old table's operation.
            if (layer->ops[i] == oldTable->ops[i] && (built || oldTable->ops[i] != nullptr)) {
                layer->ops[i] = newTable->ops[i];
            }
        }
        if (built) {
            layer->identity = newTable;
        }
    }
}

void ShutdownFileStack() {
    StackHolder* holder = nullptr;
    {
        // The holder is detached under the mutex but shut down and freed outside it, because
        // Dispatch runs operations that may need the mutex themselves.
        std::lock_guard<std::mutex> guard(HolderMutex());
        holder = g_current;
        g_current = nullptr;
    }
    if (holder == nullptr) {
        return;
    }
    Request request{};
    request.opcode = OpcodeOf(kSlotShutdown);
    // A stack that never ran a request still has its bootstrap layer: nothing to shut down.
    if (holder->top && holder->top->identity != &kBootstrapOps) {
        Dispatch(holder->top, &request);
    }
    delete holder;
}

}  // namespace Zentrova::File
