/*
 * These tests build stacks of I/O layer tables and check which layers a request visits, in what
 * order, and who answers it. Most of them push tables whose operations write a tag and the opcode
 * to a shared trace, send a request in at the head, and compare the trace with the expected path.
 * A separate walk over the chain checks the shape that pushing has to preserve. The later tests
 * cover stacks chosen by a bit mask, the shared stacks handed out per mask, and the read call that
 * turns its arguments into a request.
 */
#include "System/Kevra/IOStack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"

namespace {

using System_Kevra::IOLayer;
using System_Kevra::IOLayerSet;
using System_Kevra::IORequest;

// Shared by the traced operations of every test here and written without a lock, so traced layers
// may run on one thread only. It grows until it is cleared: a test that sends two requests without
// clearing sees both paths joined.
std::vector<std::string> gTrace;

// The table holds plain function pointers, which cannot carry state, so the tag and the
// pass-or-answer choice are template arguments. With Pass false the layer ends the request with
// true, which differs from the default's false for a read or write and so shows who answered.
template <int Tag, bool Pass>
bool Traced(IOLayer* layer, IORequest* request) {
    // The longest entry needs 24 bytes: "L", up to 11 characters of an int, ":", up to 10 digits
    // and the terminator.
    char entry[32];
    std::snprintf(entry, sizeof(entry), "L%d:%u", Tag, request->opcode);
    gTrace.emplace_back(entry);
    return Pass ? System_Kevra::PassIODown(layer, request) : true;
}

// Zeroing matters because a null operation means that the layer does not take that code. An unset
// slot holding garbage would be called as a function.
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
    for (uint32_t op : System_Kevra::kIORequestCodes) {
        const IOLayer* layer = &head;
        const IOLayer* lastSet = nullptr;
        // The walk stops at the first null, so lastSet is the end of the unbroken run and layer is
        // the first table below it.
        while (layer != nullptr && layer->operations[op] != nullptr) {
            lastSet = layer;
            layer = layer->next;
        }
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_NE(lastSet, nullptr) << "opcode " << op;
        EXPECT_EQ(lastSet->operations[op], System_Kevra::DefaultIOLayer.operations[op]) << "opcode " << op;
        // Goes on from the gap that ended the run: an operation found below it could not be
        // reached from the head.
        for (; layer != nullptr; layer = layer->next) {
            EXPECT_EQ(layer->operations[op], nullptr) << "opcode " << op;
        }
    }
}

// Each test pushes onto its own copy of the default table, so the shared one stays unchanged.
// head_ is a member, and TearDown releases the layers that pushes hung below it.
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
    for (uint32_t op : System_Kevra::kIORequestCodes) {
        IORequest request = Request(op);
        EXPECT_EQ(System_Kevra::CallIOLayer(&head_, &request), op == System_Kevra::kIOPhysicalSpan) << op;
    }
    // Codes are the byte offsets 8, 12, ..., 48 of the operations in a table of 32-bit words.
    EXPECT_EQ(System_Kevra::OperationIndex(System_Kevra::kIOOpen), 0u);
    // The index is (code - 8) / 4: a read is (16 - 8) / 4 = 2 and the span (48 - 8) / 4 = 10.
    EXPECT_EQ(System_Kevra::OperationIndex(System_Kevra::kIORead), 2u);
    EXPECT_EQ(System_Kevra::OperationIndex(System_Kevra::kIOPhysicalSpan), 10u);
    // 0, 2 and 4 lie below the first code, 52 lies past the last, and 9 and 13 are in range but
    // not on a 4-byte step. All must be refused without indexing the table.
    for (uint32_t bad : {0u, 4u, 9u, 13u, 52u, 2u}) {
        IORequest request = Request(bad);
        EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &request)) << bad;
    }
}

// A push keeps the head's address and moves down only what the new table displaces. Here the
// default's open goes to the next layer, while the other defaults stay in the head, where a
// request reaches them in one call.
TEST_F(LocalStack, PushingAnOpenOnlyTableKeepsTheDefaultsBelowIt) {
    IOLayer table = Table(0x1);
    table.operations[System_Kevra::kIOOpen] = Traced<1, true>;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &table));

    EXPECT_EQ(head_.flags, 0x1u);
    ASSERT_NE(head_.next, nullptr);
    EXPECT_EQ(head_.next->next, nullptr);
    // The extra parentheses keep the macro from splitting its argument at the template's comma.
    EXPECT_EQ(head_.operations[System_Kevra::kIOOpen], (Traced<1, true>));
    EXPECT_EQ(head_.next->operations[System_Kevra::kIOOpen],
              System_Kevra::DefaultIOLayer.operations[System_Kevra::kIOOpen]);
    for (uint32_t op : System_Kevra::kIORequestCodes) {
        if (op == System_Kevra::kIOOpen) {
            continue;
        }
        EXPECT_EQ(head_.operations[op], System_Kevra::DefaultIOLayer.operations[op]);
        EXPECT_EQ(head_.next->operations[op], nullptr);
    }
    IORequest open = Request(System_Kevra::kIOOpen);
    EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &open));  // the table passes it to the default
    EXPECT_EQ(gTrace, std::vector<std::string>{"L1:8"});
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
    // The head collects the flags of every pushed table: 0x1 | 0x8 | 0x10 = 0x19, including the
    // table without operations.
    EXPECT_EQ(head_.flags, 0x19u);

    IORequest read = Request(System_Kevra::kIORead);
    EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &read));
    EXPECT_EQ(gTrace, (std::vector<std::string>{"L2:16", "L1:16"}));

    // The read's two entries are still there and would precede the write's.
    gTrace.clear();
    IORequest write = Request(System_Kevra::kIOWrite);
    EXPECT_TRUE(System_Kevra::CallIOLayer(&head_, &write));
    EXPECT_EQ(gTrace, std::vector<std::string>{"L2:20"});
}

TEST_F(LocalStack, EmptyTableOnlyLengthensTheChain) {
    IOLayer table = Table(0);
    table.operations[System_Kevra::kIOFlush] = Traced<1, true>;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &table));
    // A shallow copy taken between the pushes; only its operations are compared, and its next
    // pointer owns nothing.
    IOLayer before = head_;
    IOLayer empty = Table(0);
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &empty));
    for (uint32_t op : System_Kevra::kIORequestCodes) {
        EXPECT_EQ(head_.operations[op], before.operations[op]);
    }
    ExpectInvariant(head_);
    int length = 0;
    for (const IOLayer* layer = &head_; layer != nullptr; layer = layer->next) {
        ++length;
    }
    // The default plus two pushes, the empty one included.
    EXPECT_EQ(length, 3);
}

TEST_F(LocalStack, ManyMixedPushesKeepEveryColumnUnbroken) {
    IOLayer tables[4] = {Table(1), Table(2), Table(4), Table(8)};
    tables[0].operations[System_Kevra::kIORead] = Traced<1, true>;
    tables[0].operations[System_Kevra::kIOPhysicalSpan] = Traced<1, true>;
    tables[1].operations[System_Kevra::kIOClose] = Traced<2, true>;
    tables[2].operations[System_Kevra::kIORead] = Traced<3, true>;
    tables[2].operations[System_Kevra::kIOClose] = Traced<3, true>;
    tables[3].operations[System_Kevra::kIOReleaseCache] = Traced<4, true>;
    for (const IOLayer& table : tables) {
        ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &table));
        // Checked after each push, so a failure shows up at the push that broke the column.
        ExpectInvariant(head_);
    }
    IORequest span = Request(System_Kevra::kIOPhysicalSpan);
    EXPECT_TRUE(System_Kevra::CallIOLayer(&head_, &span));
    IORequest close = Request(System_Kevra::kIOClose);
    EXPECT_FALSE(System_Kevra::CallIOLayer(&head_, &close));
    // One trace for both requests. The span meets only table 1 before the default answers true;
    // the close meets table 3 before table 2, since the later push lies higher, and ends in the
    // default's false.
    EXPECT_EQ(gTrace, (std::vector<std::string>{"L1:48", "L3:12", "L2:12"}));
}

// Stacks built from a set of traced tables, checked by what a read visits.
IOLayerSet TracedLayers() {
    // Static because the returned set holds pointers to these tables, which must outlive the call.
    static IOLayer tables[13];
    static const bool made = [] {
        const struct {
            uint32_t flags;
            bool (*read)(IOLayer*, IORequest*);
        } kTables[13] = {
            {System_Kevra::kStackArchive, Traced<6, false>},      {System_Kevra::kStackMemoryFile, Traced<7, false>},
            {System_Kevra::kStackPlainFile, Traced<1, false>},    {0, Traced<2, true>},
            {System_Kevra::kStackDelta, Traced<8, true>},         {System_Kevra::kStackDigest, Traced<9, true>},
            {System_Kevra::kStackStreaming, Traced<10, true>},    {System_Kevra::kStackCipher, Traced<11, true>},
            {System_Kevra::kStackUnitChecksum, Traced<3, true>},  {System_Kevra::kStackAlignedUnit, Traced<4, true>},
            {System_Kevra::kStackDeltaMetadata, Traced<12, true>}, {System_Kevra::kStackMd5Block, Traced<13, true>},
            {System_Kevra::kStackMutex, Traced<5, true>},
        };
        // Rows must stand in the member order of IOLayerSet, which the return fills by position;
        // the tags do not follow that order. Row 3, the offset layer, has flags 0, as it is chosen
        // by the absence of 0x8000. The first three rows are the base tables and answer instead of
        // passing on.
        for (int i = 0; i < 13; ++i) {
            tables[i] = Table(kTables[i].flags);
            tables[i].operations[System_Kevra::kIORead] = kTables[i].read;
        }
        return true;
    }();
    (void)made;
    return IOLayerSet{&tables[0], &tables[1], &tables[2], &tables[3], &tables[4],  &tables[5], &tables[6],
                      &tables[7], &tables[8], &tables[9], &tables[10], &tables[11], &tables[12]};
}

// The call's result is dropped because the path is what counts: a stack without a base table
// answers false yet still leaves a trace.
std::vector<std::string> ReadThrough(IOLayer* head) {
    gTrace.clear();
    IORequest read = Request(System_Kevra::kIORead);
    System_Kevra::CallIOLayer(head, &read);
    return gTrace;
}

TEST(IOStackBuild, PushesOneBaseTableThenTheSetBitsInTheirOrder) {
    using V = std::vector<std::string>;
    // Reads run opposite to the pushes. Mask 0x8000 | 0x1 | 0x10 | 0x100 pushes L1, L3, L4 and L5,
    // so the read visits L5, L4, L3, L1.
    const struct {
        uint32_t mask;
        V reads;  // from the head down
    } cases[] = {
        // Exactly one of bits 2, 4 and 1: the first of them that the mask has; then the offset layer
        // unless 0x8000.
        {0x2 | 0x4 | 0x1, V{"L2:16", "L6:16"}},
        {0x2 | 0x1, V{"L2:16", "L6:16"}},
        {0x4 | 0x1, V{"L2:16", "L7:16"}},
        {0x1, V{"L2:16", "L1:16"}},
        {0x8000 | 0x4, V{"L7:16"}},
        {0x8000 | 0x1 | 0x10 | 0x100, V{"L5:16", "L4:16", "L3:16", "L1:16"}},
        // Above the offset layer: 0x400, 8, 0x40, 0x20, 0x100 (two tables), 0x200, 0x4000, 0x10.
        {0x1 | 0x400 | 0x8 | 0x40 | 0x20 | 0x100 | 0x200 | 0x4000 | 0x10,
         V{"L5:16", "L13:16", "L12:16", "L4:16", "L3:16", "L11:16", "L10:16", "L9:16", "L8:16", "L2:16", "L1:16"}},
        {0x8000 | 0x1 | 0x4000 | 0x400, V{"L13:16", "L8:16", "L1:16"}},
        {0x8000 | 0x1 | 0x200 | 0x20 | 0x8, V{"L12:16", "L11:16", "L9:16", "L1:16"}},
        {0x8000 | 0x1 | 0x40 | 0x10, V{"L5:16", "L10:16", "L1:16"}},
        // No base bit: the requests end in the default table.
        {0x8000 | 0x4000, V{"L13:16"}},
        // 0x80 alone adds nothing.
        {0x8000 | 0x1 | 0x80, V{"L1:16"}},
    };
    for (const auto& c : cases) {
        IOLayer head = System_Kevra::DefaultIOLayer;
        ASSERT_TRUE(System_Kevra::BuildIOStack(c.mask, TracedLayers(), &head)) << std::hex << c.mask;
        EXPECT_EQ(ReadThrough(&head), c.reads) << std::hex << c.mask;
        // Has to come before the chain is freed, since it walks every layer.
        ExpectInvariant(head);
        System_Kevra::FreeIOLayerChain(&head);
    }
}

TEST(IOStackManager, BuildsEachMaskOnceFromTheLibraryLayers) {
    // The stack belongs to the manager, which hands out the same pointer for the same mask, so
    // callers must not free it.
    IOLayer* archive = System_Kevra::IOStackManager::GetStack(0x2 | 0x10 | 0x200);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(System_Kevra::IOStackManager::GetStack(0x2 | 0x10 | 0x200), archive);
    // The head holds, per code, the first layer that answers it: the mutex layer serialises reads,
    // the span passes to the archive layer without it.
    EXPECT_EQ(archive->flags, 0x2u | 0x10u | 0x200u);
    EXPECT_EQ(archive->operations[System_Kevra::kIORead], System_Kevra::MutexLayer.operations[System_Kevra::kIORead]);
    EXPECT_EQ(archive->operations[System_Kevra::kIOPhysicalSpan],
              System_Kevra::ArchiveLayer.operations[System_Kevra::kIOPhysicalSpan]);
    ExpectInvariant(*archive);

    // 0x8000 leaves the offset layer out, so the archive layer's read rises to the head; without
    // that bit the offset layer's read covers it.
    IOLayer* noOffset = System_Kevra::IOStackManager::GetStack(0x8002);
    EXPECT_EQ(noOffset->operations[System_Kevra::kIORead], System_Kevra::ArchiveLayer.operations[System_Kevra::kIORead]);
    IOLayer* withOffset = System_Kevra::IOStackManager::GetStack(0x2);
    EXPECT_EQ(withOffset->operations[System_Kevra::kIORead], System_Kevra::OffsetLayer.operations[System_Kevra::kIORead]);
    EXPECT_EQ(System_Kevra::GetBaseFileStack(), System_Kevra::IOStackManager::GetStack(1));

    IOLayer* md5Only = System_Kevra::IOStackManager::GetStack(0x8000 | 0x4000);
    IORequest read = Request(System_Kevra::kIORead);
    EXPECT_FALSE(System_Kevra::CallIOLayer(md5Only, &read));  // no base layer: the default answers
}

// Only refused registrations are tried, so none of them affects the stacks other tests build.
TEST(IOStackManager, OnlyTheStreamingStorageBitsTakeARegisteredTable) {
    // The library's own layers are not replaced; the bits 0x20 and 0x40 need a table.
    EXPECT_FALSE(System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackMutex, &System_Kevra::MutexLayer));
    EXPECT_FALSE(System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackStreaming, nullptr));
    EXPECT_FALSE(System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackCipher, nullptr));
}

// No other test here asks for 0x8011, so the threads can compete to build it instead of finding it
// ready. Each thread writes its own slot, and the joins make the slots readable afterwards.
TEST(IOStackManager, ThreadsAskingForANewMaskShareOneStack) {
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

// RecordRead cannot capture, so its target is set here first. It points at a local of the test and
// is valid only while that runs.
IORequest* gSeenRead = nullptr;

// The copy is taken before count is overwritten: count carries the bytes wanted on the way in and
// the bytes read on the way out, so the test sees 8 in the copy and 3 in its result.
bool RecordRead(IOLayer*, IORequest* request) {
    *gSeenRead = *request;
    request->count = 3;  // a short read
    return true;
}

TEST(IOReadAt, FillsAReadRequestAndReportsTheCount) {
    IOLayer head = System_Kevra::DefaultIOLayer;
    IOLayer table = Table(0);
    table.operations[System_Kevra::kIORead] = RecordRead;
    ASSERT_TRUE(System_Kevra::PushIOLayer(&head, &table));
    IORequest seen{};
    gSeenRead = &seen;
    Zentrova::Kevra::FileObject file{};
    Zentrova::Kevra::IOStream stream{&file, &head};
    char buffer[8];
    uint32_t got = 0;
    // The position is 2^32, which would arrive as 0 if it were cut to 32 bits anywhere on the way.
    EXPECT_TRUE(Zentrova::Kevra::IOReadAt(&stream, 0x100000000ull, buffer, 8, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(seen.opcode, System_Kevra::kIORead);
    EXPECT_EQ(seen.file, &file);
    EXPECT_EQ(seen.buffer, buffer);
    EXPECT_EQ(seen.position, 0x100000000ull);
    EXPECT_EQ(seen.count, 8u);

    // A stream without a stack and a null stream both answer false, before any layer is called.
    Zentrova::Kevra::IOStream missing{&file, nullptr};
    EXPECT_FALSE(Zentrova::Kevra::IOReadAt(&missing, 0, buffer, 8));
    EXPECT_FALSE(Zentrova::Kevra::IOReadAt(nullptr, 0, buffer, 8));
    System_Kevra::FreeIOLayerChain(&head);
}

}  // namespace
