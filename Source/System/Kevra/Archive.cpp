#include "System/Kevra/Archive.h"

#include <new>

#include "System/Error/Error.h"
#include "System/Memory/Memory.h"
#include "System/Module/Module.h"

namespace Zentrova::Kevra {

namespace {

constexpr char kModuleName[] = "Zentrova::Kevra";
constexpr int kHandleSlots = 256;
constexpr int32_t kInvalidHandle = 6;  // the library's SFILE_ERROR_INVALID_HANDLE

// The handle table: slot = the handle's low byte; the upper bits count opens so that a stale handle
// of a reused slot does not name the new archive.
struct HandleTable {
    HandleTable() { Zentrova::Lock::InitMutex(&mutex); }
    Zentrova::Lock::Mutex mutex{};
    ArchiveRecord* slots[kHandleSlots] = {};
    uint32_t cursor = 0;
    uint64_t serial = 0;
};

// Never freed: a thread still running at exit finds the table emptied by the shutdown, not gone.
HandleTable& Table() {
    static HandleTable* table = new HandleTable();
    return *table;
}

Zentrova::Using::Registration g_module;
struct ModuleSetup {
    ModuleSetup() {
        Zentrova::Using::RegisterModule(&g_module, kModuleName, &ShutdownArchiveTable);
        Zentrova::Using::AddDependency(kModuleName, "Zentrova::File");
        Zentrova::Using::AddDependency(kModuleName, "System_Kevra::IOStackManager");
    }
} g_moduleSetup;

}  // namespace

ArchiveRecord::ArchiveRecord() : refs(0), handle(0) { Zentrova::Lock::InitMutex(&mutex); }

ArchiveRecord::~ArchiveRecord() {
    names.Free();
    namePool.Free();
    Zentrova::Lock::DestroyMutex(&mutex);
}

NameHashValue* ArchiveRecord::AddName(const char* name) { return names.Insert(MakeFoldedNameKey(name)); }

NameHashValue* ArchiveRecord::FindName(const char* name) {
    int32_t at = 0;
    return names.Find(MakeFoldedNameKey(name), &at) ? &names.entries[at].value : nullptr;
}

bool ArchiveRecord::RemoveName(const char* name, NameHashValue* value) {
    return names.Remove(MakeFoldedNameKey(name), value);
}

const char* ArchiveRecord::StoreName(const char* text, uint32_t length) { return namePool.Add(text, length); }

ArchiveRecord* NewArchive() {
    void* memory = Zentrova::Memory::Allocate(sizeof(ArchiveRecord), Memory::kZeroFill);
    if (memory == nullptr) {
        return nullptr;
    }
    return new (memory) ArchiveRecord;
}

void DeleteArchive(ArchiveRecord* record) {
    if (record == nullptr) {
        return;
    }
    record->~ArchiveRecord();
    Zentrova::Memory::Free(record);
}

uint64_t AddArchiveHandle(ArchiveRecord* record) {
    if (record == nullptr) {
        return 0;
    }
    HandleTable& table = Table();
    Zentrova::Lock::ScopedLock lock(&table.mutex);
    for (int tries = 0; tries < kHandleSlots; ++tries) {
        uint32_t slot = ++table.cursor & 0xFF;
        if (table.slots[slot] == nullptr) {
            uint64_t handle = (++table.serial << 8) | slot;
            Zentrova::Lock::AtomicIncrement(&record->refs);
            record->handle = handle;
            table.slots[slot] = record;
            return handle;
        }
    }
    return 0;
}

bool RemoveArchiveHandle(uint64_t handle) {
    ArchiveRecord* record = nullptr;
    {
        HandleTable& table = Table();
        Zentrova::Lock::ScopedLock lock(&table.mutex);
        ArchiveRecord*& slot = table.slots[handle & 0xFF];
        if (handle == 0 || slot == nullptr || slot->handle != handle) {
            return false;
        }
        record = slot;
        slot = nullptr;
    }
    ReleaseArchive(record);
    return true;
}

void ShutdownArchiveTable() {
    ArchiveRecord* open[kHandleSlots];
    int count = 0;
    {
        HandleTable& table = Table();
        Zentrova::Lock::ScopedLock lock(&table.mutex);
        for (ArchiveRecord*& slot : table.slots) {
            if (slot != nullptr) {
                open[count++] = slot;
                slot = nullptr;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        ReleaseArchive(open[i]);
    }
}

ArchiveRef::ArchiveRef(uint64_t handle) : archive_(GetArchivePtr(handle, true)) { Acquire(); }

ArchiveRef::~ArchiveRef() {
    Release();
    ReleaseArchive(archive_);
}

void ArchiveRef::Acquire() {
    if (!Owned() && archive_ != nullptr) {
        Zentrova::Lock::LockMutex(&archive_->mutex);
    }
    owned_ |= 1;
}

void ArchiveRef::Release() {
    if (Owned() && archive_ != nullptr) {
        Zentrova::Lock::UnlockMutex(&archive_->mutex);
    }
    owned_ &= static_cast<uint8_t>(~1u);
}

void ArchiveRef::Reset(uint64_t handle) {
    bool locked = Owned();
    if (locked) {
        Release();
    }
    ReleaseArchive(archive_);
    archive_ = GetArchivePtr(handle, true);
    if (locked) {
        Acquire();
    }
}

}  // namespace Zentrova::Kevra

Zentrova::Kevra::ArchiveRecord* GetArchivePtr(uint64_t handle, bool addReference) {
    Zentrova::Kevra::ArchiveRecord* record = nullptr;
    if (handle != 0) {
        auto& table = Zentrova::Kevra::Table();
        Zentrova::Lock::ScopedLock lock(&table.mutex);
        Zentrova::Kevra::ArchiveRecord* slot = table.slots[handle & 0xFF];
        if (slot != nullptr && slot->handle == handle) {
            record = slot;
            if (addReference) {
                Zentrova::Lock::AtomicIncrement(&record->refs);
            }
        }
    }
    if (record == nullptr) {
        Zentrova::Error::SetLastError(Zentrova::Kevra::kInvalidHandle);
        Zentrova::Error::SetError(Zentrova::Kevra::kInvalidHandle, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE",
                                  Zentrova::Error::kCategoryArchive);
    }
    return record;
}

void ReleaseArchive(Zentrova::Kevra::ArchiveRecord* record) {
    if (record != nullptr && Zentrova::Lock::AtomicDecrement(&record->refs) == 0) {
        Zentrova::Kevra::DeleteArchive(record);
    }
}
