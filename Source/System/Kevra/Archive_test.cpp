#include "System/Kevra/Archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "System/Error/Error.h"
#include "System/Kevra/FileObject.h"
#include "System/Module/Module.h"

namespace {

using Zentrova::Kevra::ArchiveRecord;
using Zentrova::Kevra::ArchiveRef;

// Whether another thread can take the record's mutex right now.
bool LockedElsewhere(ArchiveRecord* record) {
    bool taken = false;
    std::thread other([&] {
        Zentrova::Lock::Mutex* got = Zentrova::Lock::TryLock(&record->mutex);
        taken = got == nullptr;
        if (got != nullptr) {
            Zentrova::Lock::UnlockMutex(got);
        }
    });
    other.join();
    return taken;
}

struct OpenArchive {
    OpenArchive() : record(Zentrova::Kevra::NewArchive()), handle(Zentrova::Kevra::AddArchiveHandle(record)) {}
    ~OpenArchive() { Zentrova::Kevra::RemoveArchiveHandle(handle); }
    ArchiveRecord* record;
    uint64_t handle;
};

TEST(ArchiveRecord, StartsEmptyWithItsMutexFirstAndFoldsNames) {
    ArchiveRecord* record = Zentrova::Kevra::NewArchive();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(static_cast<void*>(record), static_cast<void*>(&record->mutex));
    EXPECT_EQ(record->refs, 0);
    EXPECT_EQ(record->handle, 0u);
    EXPECT_EQ(record->names.capacity, 0);

    Zentrova::Kevra::NameHashValue* value = record->AddName("Data\\Hero.M2");
    ASSERT_NE(value, nullptr);
    value->bytes[0] = 42;
    ASSERT_NE(record->FindName("DATA\\hero.m2"), nullptr);
    EXPECT_EQ(record->FindName("data\\hero.m2")->bytes[0], 42);
    EXPECT_EQ(record->FindName("data\\hero.m3"), nullptr);
    EXPECT_NE(record->StoreName("Data\\Hero.M2", 12), nullptr);
    Zentrova::Kevra::NameHashValue out{};
    EXPECT_TRUE(record->RemoveName("data\\HERO.m2", &out));
    EXPECT_EQ(out.bytes[0], 42);
    record->AddName("kept");  // freed by the destructor
    Zentrova::Kevra::DeleteArchive(record);
    Zentrova::Kevra::DeleteArchive(nullptr);
}

TEST(ArchiveHandles, LookupCountsReferencesAndRefusesUnknownHandles) {
    OpenArchive open;
    ASSERT_NE(open.handle, 0u);
    EXPECT_EQ(open.record->handle, open.handle);
    EXPECT_EQ(open.record->refs, 1);

    EXPECT_EQ(GetArchivePtr(open.handle, false), open.record);
    EXPECT_EQ(open.record->refs, 1);
    EXPECT_EQ(GetArchivePtr(open.handle, true), open.record);
    EXPECT_EQ(open.record->refs, 2);
    ReleaseArchive(open.record);
    EXPECT_EQ(open.record->refs, 1);

    for (uint64_t bad : {uint64_t{0}, open.handle + 0x100, open.handle ^ 1}) {
        Zentrova::Error::SetLastError(0);
        EXPECT_EQ(GetArchivePtr(bad, true), nullptr) << bad;
        EXPECT_EQ(Zentrova::Error::GetLastError(), 6);
        ASSERT_NE(Zentrova::Error::GetLastErrorRecord(), nullptr);
        EXPECT_STREQ(Zentrova::Error::GetLastErrorRecord()->message, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
        EXPECT_EQ(Zentrova::Error::GetLastErrorRecord()->category, Zentrova::Error::kCategoryArchive);
    }
    ReleaseArchive(nullptr);
}

TEST(ArchiveHandles, AReferenceOutlivesTheClosedHandle) {
    ArchiveRecord* record = Zentrova::Kevra::NewArchive();
    uint64_t handle = Zentrova::Kevra::AddArchiveHandle(record);
    ASSERT_EQ(GetArchivePtr(handle, true), record);
    EXPECT_TRUE(Zentrova::Kevra::RemoveArchiveHandle(handle));
    EXPECT_FALSE(Zentrova::Kevra::RemoveArchiveHandle(handle));
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
    EXPECT_EQ(record->refs, 1);
    ReleaseArchive(record);  // the last reference deletes it (the sanitizer sees a leak otherwise)
}

TEST(ArchiveModule, RegisteredWithTheModulesItUses) {
    Zentrova::Using::Registry& registry = Zentrova::Using::GlobalRegistry();
    const int id = registry.FindId("Zentrova::Kevra");
    ASSERT_GE(id, 0);
    const Zentrova::Using::ModuleRecord* module = registry.Record(static_cast<uint16_t>(id));
    EXPECT_GE(module->users, 1);
    EXPECT_EQ(module->shutdown, &Zentrova::Kevra::ShutdownArchiveTable);
    std::set<std::string> uses;
    for (const Zentrova::Using::Edge* edge = module->uses; edge != nullptr; edge = edge->next) {
        uses.insert(registry.Record(edge->used)->name);
    }
    EXPECT_EQ(uses, (std::set<std::string>{"Zentrova::Memory", "Zentrova::File", "Zentrova::ThreadLocalStorage",
                                           "System_Kevra::IOStackManager"}));
    EXPECT_EQ(module->usesCount, 4);
}

TEST(ArchiveModule, ShutdownClosesEveryHandleAndLeavesHeldRecords) {
    ArchiveRecord* held = Zentrova::Kevra::NewArchive();
    const uint64_t heldHandle = Zentrova::Kevra::AddArchiveHandle(held);
    ASSERT_EQ(GetArchivePtr(heldHandle, true), held);
    const uint64_t other = Zentrova::Kevra::AddArchiveHandle(Zentrova::Kevra::NewArchive());
    ASSERT_NE(other, 0u);

    Zentrova::Kevra::ShutdownArchiveTable();  // the other record goes (the sanitizer sees a leak otherwise)
    EXPECT_EQ(GetArchivePtr(heldHandle, false), nullptr);
    EXPECT_EQ(GetArchivePtr(other, false), nullptr);
    EXPECT_FALSE(Zentrova::Kevra::RemoveArchiveHandle(other));
    EXPECT_EQ(held->refs, 1);  // only the reference taken above
    ReleaseArchive(held);

    // A late caller still finds a working table.
    OpenArchive late;
    EXPECT_EQ(GetArchivePtr(late.handle, false), late.record);
}

TEST(ArchiveRef, HoldsAReferenceAndTheLockUntilItGoes) {
    OpenArchive open;
    {
        ArchiveRef ref(open.handle);
        EXPECT_EQ(ref.Get(), open.record);
        EXPECT_TRUE(ref.Owned());
        EXPECT_EQ(open.record->refs, 2);
        EXPECT_TRUE(LockedElsewhere(open.record));
        ref.Release();
        EXPECT_FALSE(ref.Owned());
        EXPECT_FALSE(LockedElsewhere(open.record));
        ref.Acquire();
        EXPECT_TRUE(LockedElsewhere(open.record));
    }
    EXPECT_EQ(open.record->refs, 1);
    EXPECT_FALSE(LockedElsewhere(open.record));
}

TEST(ArchiveRef, ResetMovesTheLockOnlyWhenItWasHeld) {
    OpenArchive first;
    OpenArchive second;
    ArchiveRef locked(first.handle);
    locked.Reset(second.handle);
    EXPECT_EQ(locked.Get(), second.record);
    EXPECT_TRUE(locked.Owned());
    EXPECT_FALSE(LockedElsewhere(first.record));
    EXPECT_TRUE(LockedElsewhere(second.record));
    EXPECT_EQ(first.record->refs, 1);
    EXPECT_EQ(second.record->refs, 2);

    locked.Reset(0x12345600);  // names no archive
    EXPECT_EQ(locked.Get(), nullptr);
    EXPECT_TRUE(locked.Owned());
    EXPECT_FALSE(LockedElsewhere(second.record));
    EXPECT_EQ(second.record->refs, 1);

    ArchiveRef unlocked;
    unlocked.Reset(first.handle);
    EXPECT_EQ(unlocked.Get(), first.record);
    EXPECT_FALSE(unlocked.Owned());
    EXPECT_FALSE(LockedElsewhere(first.record));
    EXPECT_EQ(first.record->refs, 2);
}

std::atomic<int> gCloses{0};

bool CountClose(System_Kevra::IOLayer*, System_Kevra::IORequest* request) {
    if (request->opcode == System_Kevra::kIOClose && request->file != nullptr) {
        ++gCloses;
    }
    return true;
}

TEST(FileObject, LastReleaseClosesThroughTheStack) {
    System_Kevra::IOLayer head = System_Kevra::DefaultIOLayer;
    System_Kevra::IOLayer table;
    std::memset(&table, 0, sizeof(table));
    table.operations[System_Kevra::kIOClose] = CountClose;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head, &table));

    Zentrova::Kevra::FileObject* file = Zentrova::Kevra::NewFileObject(&head);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Zentrova::Kevra::AddFileReference(file), 1);
    EXPECT_EQ(Zentrova::Kevra::AddFileReference(file), 2);
    gCloses = 0;
    EXPECT_EQ(Zentrova::Kevra::ReleaseFileReference(file), 1);
    EXPECT_EQ(gCloses, 0);
    EXPECT_EQ(Zentrova::Kevra::ReleaseFileReference(file), 0);
    EXPECT_EQ(gCloses, 1);
    EXPECT_EQ(Zentrova::Kevra::ReleaseFileReference(nullptr), 0);
    System_Kevra::FreeIOLayerChain(&head);
}

TEST(FileObject, BaseFileArchiveNeedsEveryLink) {
    ArchiveRecord* archive = Zentrova::Kevra::NewArchive();
    Zentrova::Kevra::FileObject baseObject{};
    baseObject.archive = archive;
    Zentrova::Kevra::FileHandle baseHandle{&baseObject};
    Zentrova::Kevra::FileOwner owner{7, &baseHandle};
    Zentrova::Kevra::FileObject object{};
    object.owner = &owner;
    object.singleUnit = 3;
    Zentrova::Kevra::FileHandle handle{&object};

    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), archive);
    EXPECT_TRUE(Zentrova::Kevra::IsSingleUnitFile(&handle));

    baseHandle.object = nullptr;
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), nullptr);
    owner.baseFile = nullptr;
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), nullptr);
    object.owner = nullptr;
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&handle), nullptr);
    object.singleUnit = 2;
    EXPECT_FALSE(Zentrova::Kevra::IsSingleUnitFile(&handle));
    Zentrova::Kevra::FileHandle empty{nullptr};
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(&empty), nullptr);
    EXPECT_FALSE(Zentrova::Kevra::IsSingleUnitFile(&empty));
    EXPECT_EQ(Zentrova::Kevra::GetBaseFileArchive(nullptr), nullptr);
    Zentrova::Kevra::DeleteArchive(archive);
}

}  // namespace
