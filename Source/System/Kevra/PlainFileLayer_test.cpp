/*
 * Sends requests to the plain-file layer through the opcode dispatch, first on a stack built by
 * the fixture and then through the shared base-file stack, and compares the results with real
 * files. In the fixture, Make must come before Call, because requests are aimed at the record that
 * Make creates. An open must succeed before reads, writes and size queries, since these work on
 * the base file that the open stores in the record. The last test uses the record's own stack and
 * a counted reference instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "System/File/FileTestSupport.h"
#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"

namespace Zentrova::File {
namespace {

using System_Kevra::IORequest;
using Testing::ReadWhole;
using Testing::ScratchTest;
using Testing::WriteWhole;

// A record named after its file, on a stack of the plain-file layer alone.
class PlainFileLayerTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // Starts from a copy of the default layer, so an operation that the pushed layer leaves
        // empty still gets an answer; the first test relies on this near its end.
        head_ = System_Kevra::DefaultIOLayer;
        ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, &System_Kevra::PlainFileLayer));
    }
    void TearDown() override {
        // The close is sent while the record and the stack both exist, and the chain goes last. A
        // test that has already closed its file may still come here, as the plain layer answers
        // true when the base file is null.
        if (record_ != nullptr) {
            Call(System_Kevra::kIOClose);
            Kevra::FreeFileRecord(record_);
        }
        System_Kevra::FreeIOLayerChain(&head_);
        ScratchTest::TearDown();
    }
    void Make(const std::string& name) {
        record_ = Kevra::AllocFileHandle(name.c_str(), nullptr, nullptr, 0);
        ASSERT_NE(record_, nullptr);
    }
    // Fills in the opcode and the record, then dispatches. The caller's request is changed in
    // place, so count and value come back in it; without one, a zeroed local request serves
    // operations that need no arguments.
    bool Call(uint32_t code, IORequest* request = nullptr) {
        IORequest local{};
        IORequest* r = request != nullptr ? request : &local;
        r->opcode = code;
        r->file = record_;
        return System_Kevra::CallIOLayer(&head_, r);
    }
    System_Kevra::IOLayer head_{};
    Kevra::FileRecord* record_ = nullptr;
};

TEST_F(PlainFileLayerTest, PlainFileOperationsReachTheDisk) {
    std::string path = Path("Archive.kvr");
    WriteWhole(path, "0123456789");
    Make(path);
    EXPECT_STREQ(record_->name, path.c_str());
    EXPECT_NE(record_->name, path.c_str());  // the record keeps its own copy
    IORequest open{};
    open.mode = kModeExisting | kModeRead | kModeWrite;
    ASSERT_TRUE(Call(System_Kevra::kIOOpen, &open));  // without a path: the record's name
    // A plain file has no separate stored form, so both sizes are the 10 bytes on disk.
    EXPECT_EQ(record_->entry.storedSize, 10u);
    EXPECT_EQ(record_->entry.fileSize, 10u);
    EXPECT_NE(record_->baseFile, nullptr);

    char buffer[8] = {};
    IORequest read{};
    read.buffer = buffer;
    // Eight bytes are wanted from position 6 of a 10-byte file, so 10 - 6 = 4 arrive. The read
    // still succeeds and reports the short count.
    read.position = 6;
    read.count = 8;
    ASSERT_TRUE(Call(System_Kevra::kIORead, &read));
    EXPECT_EQ(read.count, 4u);  // the end of the file
    EXPECT_EQ(std::string(buffer, 4), "6789");

    IORequest write{};
    write.buffer = const_cast<char*>("AB");
    // Position 10 is the end of the file, so the two bytes extend it to 12.
    write.position = 10;
    write.count = 2;
    ASSERT_TRUE(Call(System_Kevra::kIOWrite, &write));
    IORequest size{};
    ASSERT_TRUE(Call(System_Kevra::kIOGetSize, &size));
    EXPECT_EQ(size.value, 12u);
    IORequest cut{};
    // Cuts the file from 12 bytes to 5. The size is asked again after the reopening, which shows
    // that the cut reached the file and not just the old handle.
    cut.value = 5;
    ASSERT_TRUE(Call(System_Kevra::kIOSetEndOfFile, &cut));
    ASSERT_TRUE(Call(System_Kevra::kIOFlush));
    ASSERT_TRUE(Call(System_Kevra::kIOCacheFlush));  // closes and opens the same name again
    ASSERT_TRUE(Call(System_Kevra::kIOGetSize, &size));
    EXPECT_EQ(size.value, 5u);
    EXPECT_FALSE(Call(System_Kevra::kIOReleaseCache));  // not this layer's: the default answers
    EXPECT_TRUE(Call(System_Kevra::kIOPhysicalSpan));
    ASSERT_TRUE(Call(System_Kevra::kIOClose));
    EXPECT_EQ(record_->baseFile, nullptr);
    EXPECT_EQ(ReadWhole(path), "01234");

    // A path in the request is opened in place of the name; a missing file fails.
    std::string other = Path("Other.kvr");
    WriteWhole(other, "xyz");
    IORequest again{};
    again.path = other.c_str();
    again.mode = kModeExisting | kModeRead;
    again.flags = 1;  // the local stack
    ASSERT_TRUE(Call(System_Kevra::kIOOpen, &again));
    EXPECT_EQ(record_->entry.fileSize, 3u);
    // Opening by path fills in the sizes and the base file but does not rename the record.
    EXPECT_STREQ(record_->name, path.c_str());
    // Leaves the base file null. The failed open below does not set it, so the close in TearDown
    // finds nothing to do.
    Call(System_Kevra::kIOClose);
    IORequest missing{};
    std::string gone = Path("gone.kvr");
    missing.path = gone.c_str();
    missing.mode = kModeExisting | kModeRead;
    EXPECT_FALSE(Call(System_Kevra::kIOOpen, &missing));
}

// Flag bit 0 opens below the streaming layer; without it the open goes through the whole stack.
TEST_F(PlainFileLayerTest, LocalStackFlagOpensBelowTheStreamingLayer) {
    std::string path = Path("Local.kvr");
    WriteWhole(path, "local");
    Make(path);
    Testing::RecorderOnTop streaming(true);
    for (uint32_t flags : {1u, 0u}) {
        SCOPED_TRACE(flags);
        // The list is shared by both rounds, so each empties it first and counts just its own
        // open.
        Testing::g_seen.clear();
        IORequest open{};
        open.mode = kModeExisting | kModeRead;
        open.flags = flags;
        ASSERT_TRUE(Call(System_Kevra::kIOOpen, &open));
        EXPECT_EQ(record_->entry.fileSize, 5u);
        const auto opens = std::count(Testing::g_seen.begin(), Testing::g_seen.end(), uint32_t{kSlotOpen});
        // With flags 1 the recorder sees no open, with 0 it sees one. The size check above holds
        // both times: the flag changes the route, not the result.
        EXPECT_EQ(opens, flags == 1 ? 0 : 1);
        ASSERT_TRUE(Call(System_Kevra::kIOClose));
    }
}

// The shared stack of plain files has the layer without any set-up.
class PlainFileStackTest : public ScratchTest {};

TEST_F(PlainFileStackTest, ReadsPlainFilesThroughTheSharedStack) {
    std::string path = Path("Loose.txt");
    WriteWhole(path, "loose bytes");
    System_Kevra::IOLayer* stack = System_Kevra::GetBaseFileStack();
    ASSERT_NE(stack, nullptr);
    EXPECT_NE(stack->flags & System_Kevra::kStackPlainFile, 0u);
    Kevra::FileRecord* file = Kevra::AllocFileHandle(path.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(file, nullptr);
    // The stack must be in the record before the first request, since SendIORequest is given no
    // other.
    file->stack = stack;
    // Takes the reference that ReleaseFileRecord gives back at the end.
    Kevra::AddFileReference(file);
    IORequest open{};
    open.opcode = System_Kevra::kIOOpen;
    open.mode = kModeExisting | kModeRead;
    ASSERT_TRUE(Kevra::SendIORequest(file, &open));
    EXPECT_EQ(file->entry.fileSize, 11u);

    const Kevra::IOStream stream{file, stack};
    char buffer[5] = {};
    uint32_t done = 0;
    // From offset 6 of the 11 bytes, five remain, which is exactly the size of the buffer.
    ASSERT_TRUE(Kevra::IOReadAt(&stream, 6, buffer, sizeof(buffer), &done));
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::string(buffer, done), "bytes");
    EXPECT_EQ(Kevra::ReleaseFileRecord(file), 0);  // closes through the stack and frees
}

}  // namespace
}  // namespace Zentrova::File
