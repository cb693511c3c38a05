/*
 * Checks the layer stack both on the process-wide current stack, with real files in a scratch
 * directory, and on small private holders built by HoldOne. The recorder layer notes the slot of a
 * request in g_seen and passes the request on, so a test can compare g_seen with the slots it
 * expects. The current stack, the streaming table and g_seen outlive a test, and TearDown resets
 * what would disturb the next one.
 */
#include "System/File/Stack.h"

#include <gtest/gtest.h>

#include <vector>

#include "System/File/File.h"
#include "System/File/FileTestSupport.h"

namespace Zentrova::File {
namespace {

using Testing::g_seen;
using Testing::kRecorder;
using Testing::ReadWhole;
using Testing::ScratchTest;

// The two tables are equal in content but differ in address, and identity is compared by address,
// so a layer built from one is not taken for the other.
const StackOps kEmpty{};  // every slot empty
const StackOps kOther{};

uint32_t Depth(StackLayer* top) {
    uint32_t depth = 0;
    for (StackLayer* layer = top; layer != nullptr; layer = layer->next.Get()) {
        ++depth;
    }
    return depth;
}

// A holder whose stack is one layer built from table.
void HoldOne(StackHolder* holder, const StackOps* table) {
    StackLayer* layer = NewLayer(table);
    holder->top.Assign(layer);
    ReleaseLayer(layer);
}

class StackTest : public ScratchTest {
protected:
    void TearDown() override {
        // Does nothing unless the recorder is on top, so tests that never pushed it, or popped it
        // themselves, can end here too. It removes a single layer, so a test may leave at most one
        // recorder behind.
        PopLayer(GetCurrentStack(), &kRecorder);
        SetStreamingTable(nullptr);
        g_seen.clear();
        ScratchTest::TearDown();
    }
};

TEST_F(StackTest, FirstRequestInstallsPosixOverDefault) {
    // Drops a stack that an earlier test may have installed; GetCurrentStack would otherwise
    // return that one instead of a bootstrap layer.
    ShutdownFileStack();
    StackHolder* holder = GetCurrentStack();
    ASSERT_TRUE(holder->top);
    EXPECT_EQ(holder->top->identity, &kBootstrapOps);

    EXPECT_EQ(GetPathKind(root_.c_str()), kKindDirectory);

    StackLayer* top = GetCurrentStack()->top.Get();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->identity, &PosixOps);
    ASSERT_TRUE(top->next);
    EXPECT_EQ(top->next->identity, &kDefaultOps);
    EXPECT_FALSE(top->next->next);
}

TEST_F(StackTest, LayerPushedOnTopSeesAndPassesOnEverySlot) {
    // This request installs the default stack first, so the recorder is pushed above POSIX and not
    // above a bootstrap layer.
    GetPathKind("/");
    PushLayer(GetCurrentStack(), &kRecorder);

    // A whole file's life, through the recorder down to the disk and back.
    std::string path = Path("through.bin");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kModeRead | kModeWrite, &handle));
    ASSERT_TRUE(WriteBuffer(handle, "hello stack", 11));
    char buffer[16] = {};
    // The first six bytes are "hello " at positions 0 to 5, so 5 bytes from position 6 are "stack"
    // and end exactly at the file's size of 11.
    uint32_t count = 5;
    ASSERT_TRUE(ReadAt(handle, buffer, 6, &count, 0));
    EXPECT_EQ(std::string(buffer, count), "stack");
    FileInfo info{};
    ASSERT_TRUE(GetFileInfo(handle, &info));
    EXPECT_EQ(info.size, 11u);
    ASSERT_TRUE(Close(handle));
    EXPECT_EQ(ReadWhole(path), "hello stack");
    ASSERT_TRUE(Delete(path.c_str()));
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{kSlotOpen, kSlotWrite, kSlotReadAt, kSlotGetFileInfo, kSlotClose,
                                             kSlotDelete}));

    // Every slot, raw: the recorder sees it and the answer is the layer below's.
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        g_seen.clear();
        StackHolder holder;
        HoldOne(&holder, &kDefaultOps);
        PushLayer(&holder, &kRecorder);
        Request request{};
        request.opcode = slot * 4;
        // The default layer below answers true only for slot 31, opcode 124, so a correct result
        // also shows that the recorder returned the lower layer's answer.
        EXPECT_EQ(Dispatch(holder.top, &request), slot == kSlotShutdown) << "slot " << slot;
        EXPECT_EQ(g_seen, std::vector<uint32_t>{slot});
    }
}

TEST_F(StackTest, EmptySlotsFallThroughAndUnhandledRequestsLeaveTheErrorState) {
    StackHolder holder;
    HoldOne(&holder, &kDefaultOps);
    Request shutdown{};
    shutdown.opcode = OpcodeOf(kSlotShutdown);
    EXPECT_TRUE(Dispatch(holder.top, &shutdown));

    StackHolder empty;
    HoldOne(&empty, &kEmpty);
    PushLayer(&empty, &kEmpty);
    Error::SetLastError(1234);
    Request request{};
    request.opcode = OpcodeOf(kSlotOpen);
    // Neither layer fills the slot, so Dispatch walks past the bottom and returns false without
    // running an operation that could change the error value.
    EXPECT_FALSE(Dispatch(empty.top, &request));
    EXPECT_EQ(Error::GetLastError(), 1234);
    request.opcode = kSlotCount * 4;  // outside the table
    EXPECT_FALSE(Dispatch(holder.top, &request));
}

TEST_F(StackTest, PopOnlyTakesTheTopLayer) {
    StackHolder holder;
    HoldOne(&holder, &kOther);
    StackLayer* bottom = holder.top.Get();
    PushLayer(&holder, &kRecorder);
    EXPECT_FALSE(PopLayer(&holder, &kOther));
    EXPECT_EQ(holder.top->identity, &kRecorder);
    EXPECT_EQ(Depth(holder.top.Get()), 2u);
    // Starts as a reference to the current stack's top; FindLayer clears it before searching, so a
    // failed search would leave it null.
    StackRef found;
    FindLayer(&found, &holder, &kOther);
    EXPECT_EQ(found.Get(), bottom);
    EXPECT_TRUE(PopLayer(&holder, &kRecorder));
    EXPECT_EQ(holder.top.Get(), bottom);
}

TEST_F(StackTest, ReferenceKeepsPoppedLayerAliveAndLastReleaseFreesDownward) {
    StackHolder holder;
    HoldOne(&holder, &kDefaultOps);
    StackLayer* bottom = holder.top.Get();
    PushLayer(&holder, &kRecorder);
    StackRef kept(holder.top);
    // The recorder's count falls from 2 to 1 as the holder lets go, and kept becomes its only
    // owner.
    ASSERT_TRUE(PopLayer(&holder, &kRecorder));
    // The popped layer still works and still reaches the layer below.
    Request request{};
    request.opcode = OpcodeOf(kSlotShutdown);
    EXPECT_TRUE(Dispatch(kept, &request));
    EXPECT_EQ(g_seen, std::vector<uint32_t>{kSlotShutdown});
    EXPECT_EQ(bottom->refCount.load(), 2u);  // the holder and the popped layer's next
    kept.Reset();
    EXPECT_EQ(bottom->refCount.load(), 1u);
}

TEST_F(StackTest, LocalStackRefSkipsOnlyTheStreamingLayer) {
    GetPathKind("/");
    StackRef top;
    EXPECT_EQ(LocalStackRef().Get(), top.Get());

    PushLayer(GetCurrentStack(), &kRecorder);
    // The recorder now plays the streaming layer: a local query must start below it and leave
    // g_seen empty, while an ordinary one enters at the top and is recorded.
    SetStreamingTable(&kRecorder);
    StackRef local = LocalStackRef();
    EXPECT_EQ(local->identity, &PosixOps);
    EXPECT_TRUE(IsLocalDirectory(root_.c_str()));
    EXPECT_TRUE(g_seen.empty());
    EXPECT_TRUE(IsDirectory(root_.c_str()));
    EXPECT_EQ(g_seen, std::vector<uint32_t>{kSlotExists});
}

TEST_F(StackTest, CloneSwapAndReplace) {
    GetPathKind("/");
    PushLayer(GetCurrentStack(), &kRecorder);
    StackRef clone;
    CloneStack(GetCurrentStack(), &clone);
    ASSERT_TRUE(clone);
    EXPECT_NE(clone.Get(), GetCurrentStack()->top.Get());
    EXPECT_EQ(clone->identity, &kRecorder);
    EXPECT_EQ(clone->next->identity, &PosixOps);
    EXPECT_EQ(clone->next->next->identity, &kDefaultOps);

    // Swapping in an empty holder gives a bootstrap stack that installs itself on use.
    StackHolder saved;
    SwapCurrentStack(&saved);
    EXPECT_EQ(saved.top->identity, &kRecorder);
    EXPECT_EQ(GetPathKind(root_.c_str()), kKindDirectory);
    EXPECT_EQ(GetCurrentStack()->top->identity, &PosixOps);
    SwapCurrentStack(&saved);
    EXPECT_EQ(GetCurrentStack()->top->identity, &kRecorder);

    ReplaceLayerTable(&kRecorder, &kOther);
    StackLayer* top = GetCurrentStack()->top.Get();
    EXPECT_EQ(top->identity, &kOther);
    EXPECT_EQ(top->ops[kSlotOpen], nullptr);
    EXPECT_EQ(top->next->ops[kSlotOpen], PosixOps.ops[kSlotOpen]);  // other layers untouched
    // The layer's identity is now kOther, so the pop in TearDown, which looks for kRecorder, would
    // not remove it.
    EXPECT_TRUE(PopLayer(GetCurrentStack(), &kOther));
}

}  // namespace
}  // namespace Zentrova::File
