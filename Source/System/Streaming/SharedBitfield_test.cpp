#include "System/Streaming/SharedBitfield.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "System/Memory/SharedMemory.h"
#include "System/Platform/Memory.h"
#include "System/Platform/Process.h"
#include "System/Streaming/PartialFile.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace Zentrova::Storage {
namespace {

namespace fs = std::filesystem;
using Streaming::Testing::ScratchTest;

std::string SegmentFile(const std::string& name) { return "/dev/shm/" + name.substr(1); }

BitfieldRecord* LocalBits(uint32_t count) { return LocalBitfieldFactory().Create(count); }

class SharedBitfieldTest : public ScratchTest {
protected:
    void TearDown() override {
        ResetBitfieldFactory();
        ScratchTest::TearDown();
    }
    SharedLocalityFactory factory_;
};

TEST_F(SharedBitfieldTest, TheSegmentIsNamedByPathSizeAndUser) {
    const std::string path = Path("Data/Game.kvr");
    const std::string name = SharedBitfieldName(path.c_str(), 25);
    char digest[33];
    Memory::SharedMemoryCreateName(path.c_str(), 25, digest);
    EXPECT_EQ(name, "/" + std::string(digest) + "-" + std::to_string(Platform::EffectiveUserId()));
    // Every spelling of the path meets the same segment; another size is another segment.
    std::string upper = path;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(SharedBitfieldName(upper.c_str(), 25), name);
    EXPECT_NE(SharedBitfieldName(path.c_str(), 26), name);
    EXPECT_EQ(SharedBitfieldName(nullptr, 25), "");
}

TEST_F(SharedBitfieldTest, UsersOfOneStorageFileShareOneOwnerOnlySegment) {
    const std::string path = Path("a.kvr");
    BitfieldRecord* first = LocalBits(100);
    SetBit(first, 3);
    BitfieldRecord* shared = factory_.Share(path.c_str(), 100, first);  // first is released
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(TestBit(shared, 3));  // the first user's bits go in

    const std::string name = SharedBitfieldName(path.c_str(), 13);
    struct stat info {};
    ASSERT_EQ(stat(SegmentFile(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, Platform::EffectiveUserId());
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), Memory::SharedHeaderSize() + 13);
    EXPECT_EQ(Memory::SharedHeaderSize(), Platform::PageSize());

    // A later user keeps the segment's bits, not its own.
    BitfieldRecord* second = LocalBits(100);
    SetBit(second, 50);
    BitfieldRecord* again = factory_.Share(path.c_str(), 100, second);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(TestBit(again, 3));
    EXPECT_FALSE(TestBit(again, 50));
    SetBit(again, 99);
    EXPECT_TRUE(TestBit(shared, 99));
    ClearBit(shared, 3);
    EXPECT_FALSE(TestBit(again, 3));

    factory_.Release(again);
    EXPECT_TRUE(fs::exists(SegmentFile(name)));  // one user is left
    factory_.Release(shared);
    EXPECT_FALSE(fs::exists(SegmentFile(name)));
}

// Segments that another user could reach, or whose header no user of ours could have left, are not
// used as they are.
TEST_F(SharedBitfieldTest, ForeignOrDamagedSegmentsAreNotUsed) {
    const std::string path = Path("b.kvr");
    const std::string name = SharedBitfieldName(path.c_str(), 2);

    // Readable by others: refused, the caller keeps its own record.
    Memory::SharedMemory* planted = Memory::SharedMemoryOpen(name.c_str(), 2);
    ASSERT_NE(planted, nullptr);
    ASSERT_EQ(chmod(SegmentFile(name).c_str(), 0644), 0);
    BitfieldRecord* mine = LocalBits(16);
    EXPECT_EQ(factory_.Share(path.c_str(), 16, mine), nullptr);
    ASSERT_EQ(chmod(SegmentFile(name).c_str(), 0600), 0);

    // A negative lock word or more users than slots: made afresh.
    for (auto damage : {+[](SharedBitfieldHeader* h) { h->lockWord = -5; },
                        +[](SharedBitfieldHeader* h) { h->userCount = 65; }}) {
        damage(static_cast<SharedBitfieldHeader*>(planted->header));
        static_cast<uint8_t*>(planted->data)[0] = 0xFF;
        SetBit(mine, 4);
        BitfieldRecord* shared = factory_.Share(path.c_str(), 16, mine);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->bits[0], 0x10);  // a new segment, with the caller's bits
        factory_.Release(shared);
        Memory::SharedMemoryClose(planted);
        planted = Memory::SharedMemoryOpen(name.c_str(), 2);
        ASSERT_NE(planted, nullptr);
        mine = LocalBits(16);
    }
    Memory::SharedMemoryClose(planted);

    // Another size under the name: refused.
    Memory::SharedMemory* wrongSize = Memory::SharedMemoryOpen(name.c_str(), 8192);
    ASSERT_NE(wrongSize, nullptr);
    EXPECT_EQ(factory_.Share(path.c_str(), 16, mine), nullptr);
    Memory::SharedMemoryClose(wrongSize);
    Memory::SharedMemoryUnlink(name.c_str());
    LocalBitfieldFactory().Release(mine);
}

// A dead process left in the header does not count: the next opener is the first user again.
TEST_F(SharedBitfieldTest, DeadUsersAreForgotten) {
    const std::string path = Path("c.kvr");
    const std::string name = SharedBitfieldName(path.c_str(), 1);
    Memory::SharedMemory* planted = Memory::SharedMemoryOpenPrivate(name.c_str(), 1);
    ASSERT_NE(planted, nullptr);
    auto* header = static_cast<SharedBitfieldHeader*>(planted->header);
    int32_t dead = 0;
    Platform::SpawnRequest request;
    request.executable = "/bin/true";
    request.arguments = {"true"};
    ASSERT_TRUE(Platform::SpawnProcess(request, &dead, nullptr));
    int32_t code = 0;
    Platform::WaitChild(dead, -1, &code);
    header->lockWord = dead;  // the header lock of a dead holder is taken over
    header->userCount = 3;
    header->processIds[10] = dead;
    static_cast<uint8_t*>(planted->data)[0] = 0xFF;

    BitfieldRecord* mine = LocalBits(8);
    SetBit(mine, 1);
    BitfieldRecord* shared = factory_.Share(path.c_str(), 8, mine);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->bits[0], 0x02);
    EXPECT_EQ(header->lockWord, 0);
    EXPECT_EQ(header->userCount, 1u);
    EXPECT_EQ(header->processIds[10], 0);
    factory_.Release(shared);
    Memory::SharedMemoryClose(planted);
    EXPECT_FALSE(fs::exists(SegmentFile(name)));
}

TEST_F(SharedBitfieldTest, InstallingAndResettingTheFactory) {
    IBitfieldFactory* local = GetBitfieldFactory();
    InstallSharedBitfieldFactory(1);
    EXPECT_EQ(GetBitfieldFactory(), local);
    InstallSharedBitfieldFactory(0);
    EXPECT_NE(dynamic_cast<SharedLocalityFactory*>(GetBitfieldFactory()), nullptr);
    ResetBitfieldFactory();
    EXPECT_EQ(GetBitfieldFactory(), local);
    EXPECT_TRUE(RaiseOpenFileLimit());
}

// Opens the storage file with the shared factory, checks the parent's chunk 1 is local, marks
// chunk 3 local and waits for the parent to have seen it.
const Streaming::Testing::ChildRegistration kSharer("sharer", [](const std::vector<std::string>& args) {
    InstallSharedBitfieldFactory(0);
    int result = 0;
    {
        std::unique_ptr<PartialFile> store(OpenLocalPartialFile(args[0].c_str(), 8 * 4096, 1, nullptr));
        if (store == nullptr) {
            return 2;
        }
        if (!store->IsLocal(4096, 4096) || store->IsLocal(3 * 4096, 4096)) {
            result = 3;
        }
        SetBit(store->bitfield, 3);
        Streaming::Testing::WriteWhole(args[1] + "/marked", "");
        if (!Streaming::Testing::WaitForFile(args[1] + "/seen")) {
            result = 4;
        }
    }
    ResetBitfieldFactory();
    return result;
});

TEST_F(SharedBitfieldTest, ASecondProcessSeesTheBitsAtOnce) {
    SetSlotSize(4096);
    InstallSharedBitfieldFactory(0);
    const std::string path = Path("shared.kvr");
    {
        std::unique_ptr<PartialFile> store(OpenLocalPartialFile(path.c_str(), 8 * 4096, 1, nullptr));
        ASSERT_NE(store, nullptr);
        const std::string chunk = Streaming::Testing::PatternBytes(4096, 1);
        ASSERT_TRUE(store->WriteChunk(chunk.data(), 4096, 4096));  // not flushed: only the segment knows
        const std::string name = SharedBitfieldName(path.c_str(), 1);
        struct stat info {};
        ASSERT_EQ(stat(SegmentFile(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        const int32_t child = Streaming::Testing::StartChild({"sharer", path, root_});
        ASSERT_TRUE(Streaming::Testing::WaitForFile(Path("marked")));
        EXPECT_TRUE(store->IsLocal(3 * 4096, 4096));
        Streaming::Testing::WriteWhole(Path("seen"), "");
        EXPECT_EQ(Streaming::Testing::WaitForChild(child), 0);
    }
    SetSlotSize(16384);
}

}  // namespace
}  // namespace Zentrova::Storage
