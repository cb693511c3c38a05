#include "System/Kevra/IOStack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Kevra/FileObject.h"

namespace {

using System_Kevra::IOLayer;
using System_Kevra::IORequest;

std::vector<std::string> gTrace;

template <int Tag, bool Pass>
bool Traced(IOLayer* layer, IORequest* request) {
    char entry[32];
    std::snprintf(entry, sizeof(entry), "L%d:%u", Tag, request->opcode);
    gTrace.emplace_back(entry);
    return Pass ? System_Kevra::PassIODown(layer, request) : true;
}

IOLayer Table(uint32_t flags) {
    IOLayer table;
    std::memset(&table, 0, sizeof(table));
    table.flags = flags;
    return table;
}

IORequest Request(uint32_t opcode) {
    IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = opcode;
    return request;
}

// Every column is one run of non-null operations from the head, ending with the default's, and null
// below it.
void ExpectInvariant(const IOLayer& head) {
    for (uint32_t op = 0; op < System_Kevra::kIOOpcodeCount; ++op) {
        const IOLayer* layer = &head;
        const IOLayer* lastSet = nullptr;
        while (layer != nullptr && layer->operations[op] != nullptr) {
            lastSet = layer;
            layer = layer->next;
        }
        ASSERT_NE(lastSet, nullptr) << "opcode " << op;
        EXPECT_EQ(lastSet->operations[op], System_Kevra::DefaultIOLayer.operations[op]) << "opcode " << op;
        for (; layer != nullptr; layer = layer->next) {
            EXPECT_EQ(layer->operations[op], nullptr) << "opcode " << op;
        }
    }
}

class LocalStack : public ::testing::Test {
protected:
    void SetUp() override {
        head_ = System_Kevra::DefaultIOLayer;
        gTrace.clear();
    }
    void TearDown() override { System_Kevra::FreeIOLayerChain(&head_); }
    IOLayer head_;
};

TEST_F(LocalStack, DefaultLayerAloneAnswersFalseExceptForTheSpan) {
    for (uint32_t op = 0; op < System_Kevra::kIOOpcodeCount; ++op) {
        IORequest request = Request(op);
        EXPECT_EQ(System_Kevra::CallIOLayer(&head_, &request), op == System_Kevra::kIOPhysicalAddressSpan) << op;
    }
    IORequest bad = Request(System_Kevra::kIOOpcodeCount);
    EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &bad));
}

TEST_F(LocalStack, PushingAnOpenOnlyTableKeepsTheDefaultsBelowIt) {
    IOLayer table = Table(0x1);
    table.operations[System_Kevra::kIOOpen] = Traced<1, true>;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &table));

    EXPECT_EQ(head_.flags, 0x1u);
    ASSERT_NE(head_.next, nullptr);
    EXPECT_EQ(head_.next->next, nullptr);
    EXPECT_EQ(head_.operations[System_Kevra::kIOOpen], (Traced<1, true>));
    EXPECT_EQ(head_.next->operations[System_Kevra::kIOOpen],
              System_Kevra::DefaultIOLayer.operations[System_Kevra::kIOOpen]);
    for (uint32_t op = 1; op < System_Kevra::kIOOpcodeCount; ++op) {
        EXPECT_EQ(head_.operations[op], System_Kevra::DefaultIOLayer.operations[op]);
        EXPECT_EQ(head_.next->operations[op], nullptr);
    }
    IORequest open = Request(System_Kevra::kIOOpen);
    EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &open));  // the table passes it to the default
    EXPECT_EQ(gTrace, std::vector<std::string>{"L1:0"});
}

TEST_F(LocalStack, ReadsPassDownThroughEveryLayerInOrder) {
    IOLayer lower = Table(0x1);
    lower.operations[System_Kevra::kIORead] = Traced<1, true>;
    IOLayer empty = Table(0x8);
    IOLayer upper = Table(0x10);
    upper.operations[System_Kevra::kIORead] = Traced<2, true>;
    upper.operations[System_Kevra::kIOWrite] = Traced<2, false>;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &lower));
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &empty));
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &upper));
    ExpectInvariant(head_);
    EXPECT_EQ(head_.flags, 0x19u);

    IORequest read = Request(System_Kevra::kIORead);
    EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &read));
    EXPECT_EQ(gTrace, (std::vector<std::string>{"L2:2", "L1:2"}));

    gTrace.clear();
    IORequest write = Request(System_Kevra::kIOWrite);
    EXPECT_TRUE(System_Kevra::CallIOLayer(&head_, &write));
    EXPECT_EQ(gTrace, std::vector<std::string>{"L2:3"});
}

TEST_F(LocalStack, EmptyTableOnlyLengthensTheChain) {
    IOLayer table = Table(0);
    table.operations[System_Kevra::kIOFlush] = Traced<1, true>;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &table));
    IOLayer before = head_;
    IOLayer empty = Table(0);
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &empty));
    for (uint32_t op = 0; op < System_Kevra::kIOOpcodeCount; ++op) {
        EXPECT_EQ(head_.operations[op], before.operations[op]);
    }
    ExpectInvariant(head_);
    int length = 0;
    for (const IOLayer* layer = &head_; layer != nullptr; layer = layer->next) {
        ++length;
    }
    EXPECT_EQ(length, 3);
}

TEST_F(LocalStack, ManyMixedPushesKeepEveryColumnUnbroken) {
    IOLayer tables[4] = {Table(1), Table(2), Table(4), Table(8)};
    tables[0].operations[System_Kevra::kIORead] = Traced<1, true>;
    tables[0].operations[System_Kevra::kIOPhysicalAddressSpan] = Traced<1, true>;
    tables[1].operations[System_Kevra::kIOClose] = Traced<2, true>;
    tables[2].operations[System_Kevra::kIORead] = Traced<3, true>;
    tables[2].operations[System_Kevra::kIOClose] = Traced<3, true>;
    tables[3].operations[System_Kevra::kIOFlushCache] = Traced<4, true>;
    for (const IOLayer& table : tables) {
        ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &table));
        ExpectInvariant(head_);
    }
    IORequest span = Request(System_Kevra::kIOPhysicalAddressSpan);
    EXPECT_TRUE(System_Kevra::CallIOLayer(&head_, &span));
    IORequest close = Request(System_Kevra::kIOClose);
    EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &close));
    EXPECT_EQ(gTrace, (std::vector<std::string>{"L1:10", "L3:1", "L2:1"}));
}

// Shared stacks: layers registered once for this test program, stacks checked by what a read visits.
bool Registered() {
    static const bool done = [] {
        static IOLayer plain = Table(System_Kevra::kStackPlainFile);
        plain.operations[System_Kevra::kIORead] = Traced<1, false>;
        static IOLayer offset = Table(0);
        offset.operations[System_Kevra::kIORead] = Traced<2, true>;
        static IOLayer checksum = Table(System_Kevra::kStackUnitChecksum);
        checksum.operations[System_Kevra::kIORead] = Traced<3, true>;
        static IOLayer aligned = Table(System_Kevra::kStackAlignedUnit);
        aligned.operations[System_Kevra::kIORead] = Traced<4, true>;
        static IOLayer mutex = Table(System_Kevra::kStackMutex);
        mutex.operations[System_Kevra::kIORead] = Traced<5, true>;
        bool ok = System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackPlainFile, &plain);
        ok &= System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackNoOffset, &offset);
        ok &= System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackUnitChecksum, &checksum);
        ok &= System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackUnitChecksum, &aligned);
        ok &= System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackMutex, &mutex);
        // One table for each remaining bit; the two other base tables end a read like the plain one.
        static const struct {
            uint32_t bit;
            bool (*read)(IOLayer*, IORequest*);
        } kOthers[] = {
            {System_Kevra::kStackArchive, Traced<6, false>},   {System_Kevra::kStackMemoryFile, Traced<7, false>},
            {System_Kevra::kStackDelta, Traced<8, true>},      {System_Kevra::kStackDigest, Traced<9, true>},
            {System_Kevra::kStackStreaming, Traced<10, true>}, {System_Kevra::kStackCipher, Traced<11, true>},
            {System_Kevra::kStackDeltaMetadata, Traced<12, true>}, {System_Kevra::kStackMd5Block, Traced<13, true>},
        };
        static IOLayer others[sizeof(kOthers) / sizeof(kOthers[0])];
        for (size_t i = 0; i < sizeof(kOthers) / sizeof(kOthers[0]); ++i) {
            others[i] = Table(kOthers[i].bit);
            others[i].operations[System_Kevra::kIORead] = kOthers[i].read;
            ok &= System_Kevra::IOStackManager::RegisterLayer(kOthers[i].bit, &others[i]);
        }
        return ok;
    }();
    return done;
}

std::vector<std::string> ReadThrough(IOLayer* head) {
    gTrace.clear();
    IORequest read = Request(System_Kevra::kIORead);
    System_Kevra::CallIOLayer(head, &read);
    return gTrace;
}

TEST(IOStackManager, BuildsEachMaskOnceInLayerOrder) {
    ASSERT_TRUE(Registered());
    IOLayer* full = System_Kevra::IOStackManager::GetStack(0x1 | 0x10 | 0x100);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->flags, 0x1u | 0x10u | 0x100u | 0x80u);
    EXPECT_EQ(ReadThrough(full), (std::vector<std::string>{"L5:2", "L4:2", "L3:2", "L2:2", "L1:2"}));
    EXPECT_EQ(System_Kevra::IOStackManager::GetStack(0x1 | 0x10 | 0x100), full);

    IOLayer* noOffset = System_Kevra::IOStackManager::GetStack(0x8001);
    EXPECT_EQ(ReadThrough(noOffset), std::vector<std::string>{"L1:2"});
    EXPECT_EQ(System_Kevra::GetBaseFileStack(), System_Kevra::IOStackManager::GetStack(1));
    EXPECT_EQ(ReadThrough(System_Kevra::GetBaseFileStack()), (std::vector<std::string>{"L2:2", "L1:2"}));
}

TEST(IOStackManager, PushesOneBaseTableThenTheSetBitsInTheirOrder) {
    ASSERT_TRUE(Registered());
    using V = std::vector<std::string>;
    const struct {
        uint32_t mask;
        V reads;  // from the head down
    } cases[] = {
        // Exactly one of bits 2, 4 and 1: the first of them that the mask has.
        {0x2 | 0x4 | 0x1, V{"L2:2", "L6:2"}},
        {0x2 | 0x1, V{"L2:2", "L6:2"}},
        {0x4 | 0x1, V{"L2:2", "L7:2"}},
        {0x8000 | 0x4, V{"L7:2"}},
        // Above the offset layer: 0x400, 8, 0x40, 0x20, 0x100 (two tables), 0x200, 0x4000, 0x10.
        {0x1 | 0x400 | 0x8 | 0x40 | 0x20 | 0x100 | 0x200 | 0x4000 | 0x10,
         V{"L5:2", "L13:2", "L12:2", "L4:2", "L3:2", "L11:2", "L10:2", "L9:2", "L8:2", "L2:2", "L1:2"}},
        {0x8000 | 0x1 | 0x4000 | 0x400, V{"L13:2", "L8:2", "L1:2"}},
        {0x8000 | 0x1 | 0x200 | 0x20 | 0x8, V{"L12:2", "L11:2", "L9:2", "L1:2"}},
        {0x8000 | 0x1 | 0x40 | 0x10, V{"L5:2", "L10:2", "L1:2"}},
    };
    for (const auto& c : cases) {
        IOLayer* stack = System_Kevra::IOStackManager::GetStack(c.mask);
        ASSERT_NE(stack, nullptr) << std::hex << c.mask;
        EXPECT_EQ(ReadThrough(stack), c.reads) << std::hex << c.mask;
        ExpectInvariant(*stack);
    }
    const uint32_t all = 0x1 | 0x400 | 0x8 | 0x40 | 0x20 | 0x100 | 0x200 | 0x4000 | 0x10;
    EXPECT_EQ(System_Kevra::IOStackManager::GetStack(all)->flags, all | 0x80u);  // 0x80: the second 0x100 table
    EXPECT_EQ(System_Kevra::IOStackManager::GetStack(0x7)->flags, 0x2u);
}

TEST(IOStackManager, ThreadsAskingForANewMaskShareOneStack) {
    ASSERT_TRUE(Registered());
    IOLayer* seen[8] = {};
    std::vector<std::thread> threads;
    for (IOLayer*& slot : seen) {
        threads.emplace_back([&slot] { slot = System_Kevra::IOStackManager::GetStack(0x8011); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (IOLayer* stack : seen) {
        EXPECT_EQ(stack, seen[0]);
    }
}

TEST(IOStackManager, RefusesBitsWithoutALayerAndFullSlots) {
    IOLayer table = Table(0);
    EXPECT_FALSE(System_Kevra::IOStackManager::RegisterLayer(0x80, &table));
    EXPECT_FALSE(System_Kevra::IOStackManager::RegisterLayer(0x3, &table));
    EXPECT_FALSE(System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackDigest, nullptr));
    ASSERT_TRUE(Registered());
    EXPECT_FALSE(System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackMutex, &table));
}

bool RecordRead(IOLayer*, IORequest* request) {
    auto* seen = static_cast<IORequest*>(request->file->cache);
    *seen = *request;
    request->count = 3;  // a short read
    return true;
}

TEST(IOReadAt, FillsAReadRequestAndReportsTheCount) {
    IOLayer head = System_Kevra::DefaultIOLayer;
    IOLayer table = Table(0);
    table.operations[System_Kevra::kIORead] = RecordRead;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head, &table));
    IORequest seen{};
    Zentrova::Kevra::FileObject file{};
    file.cache = &seen;
    Zentrova::Kevra::IOStream stream{&file, &head};
    char buffer[8];
    uint32_t got = 0;
    EXPECT_TRUE(Zentrova::Kevra::IOReadAt(&stream, 0x100000000ull, buffer, 8, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(seen.opcode, System_Kevra::kIORead);
    EXPECT_EQ(seen.file, &file);
    EXPECT_EQ(seen.buffer, buffer);
    EXPECT_EQ(seen.position, 0x100000000ull);
    EXPECT_EQ(seen.count, 8u);

    Zentrova::Kevra::IOStream missing{&file, nullptr};
    EXPECT_FALSE(Zentrova::Kevra::IOReadAt(&missing, 0, buffer, 8));
    EXPECT_FALSE(Zentrova::Kevra::IOReadAt(nullptr, 0, buffer, 8));
    System_Kevra::FreeIOLayerChain(&head);
}

}  // namespace
