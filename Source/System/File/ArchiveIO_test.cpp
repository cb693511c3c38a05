/*
 * Runs the plain file layer against real files in a scratch folder, from two sides. The first
 * fixture pushes the layer onto a chain of its own and sends requests through a helper that fills
 * in the opcode and one shared file object. That object carries the handle, sizes and name from
 * one request to the next, so the steps of a test depend on their order. The last test takes the
 * ready-made base stack and counts references instead of freeing by hand.
 */
#include "System/File/ArchiveIO.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "System/File/FileTestSupport.h"
#include "System/Kevra/FileObject.h"
#include "System/Memory/Memory.h"

namespace Zentrova::File {
namespace {

using System_Kevra::IORequest;
using Testing::ReadWhole;
using Testing::ScratchTest;
using Testing::WriteWhole;

class ArchiveIOTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        head_ = System_Kevra::DefaultIOLayer;
        ASSERT_TRUE(System_Kevra::PushIOLayer(&head_, ArchiveBaseIOLayer()));
        object_ = Kevra::NewFileObject(&head_);
        ASSERT_NE(object_, nullptr);
    }
    void TearDown() override {
        // Close comes first because it needs the object and the chain, both released below. It
        // also succeeds when the test has closed already, as a close without a handle returns
        // true. The name is freed by hand, since close leaves it on the object.
        Call(System_Kevra::kIOClose);
        Memory::Free(object_->name);
        Memory::Free(object_);
        System_Kevra::FreeIOLayerChain(&head_);
        ScratchTest::TearDown();
    }
    bool Call(uint32_t opcode, IORequest* request = nullptr) {
        IORequest local{};
        // A zeroed local request serves operations whose only answer is the result, such as close
        // and flush.
        IORequest* r = request != nullptr ? request : &local;
        r->opcode = opcode;
        r->file = object_;
        return System_Kevra::CallIOLayer(&head_, r);
    }
    System_Kevra::IOLayer head_{};
    Kevra::FileObject* object_ = nullptr;
};

TEST_F(ArchiveIOTest, PlainFileOperationsReachTheDisk) {
    std::string path = Path("Archive.kvr");
    WriteWhole(path, "0123456789");
    IORequest open{};
    open.name = path.c_str();
    open.mode = kModeExisting | kModeRead | kModeWrite;
    ASSERT_TRUE(Call(System_Kevra::kIOOpen, &open));
    EXPECT_EQ(object_->sizes[0], 10u);
    EXPECT_EQ(object_->sizes[1], 10u);
    EXPECT_STREQ(object_->name, path.c_str());
    // The same text at another address shows that the object holds its own copy.
    EXPECT_NE(object_->name, path.c_str());

    char buffer[8] = {};
    IORequest read{};
    read.buffer = buffer;
    read.position = 6;
    read.count = 8;
    ASSERT_TRUE(Call(System_Kevra::kIORead, &read));
    EXPECT_EQ(read.count, 4u);  // the end of the file
    EXPECT_EQ(std::string(buffer, 4), "6789");

    IORequest write{};
    write.buffer = const_cast<char*>("AB");
    // Position 10 is the old end of the file, so the two bytes lengthen it from 10 to 12.
    write.position = 10;
    write.count = 2;
    ASSERT_TRUE(Call(System_Kevra::kIOWrite, &write));
    IORequest size{};
    ASSERT_TRUE(Call(System_Kevra::kIOGetSize, &size));
    EXPECT_EQ(size.value, 12u);
    IORequest cut{};
    cut.value = 5;
    ASSERT_TRUE(Call(System_Kevra::kIOSetSize, &cut));
    ASSERT_TRUE(Call(System_Kevra::kIOFlush));
    // Reopen closes the file and opens it again by name, so the size read next comes from a fresh
    // handle. The size request is reused, and its old 12 must give way to 5.
    ASSERT_TRUE(Call(System_Kevra::kIOReopen));
    ASSERT_TRUE(Call(System_Kevra::kIOGetSize, &size));
    EXPECT_EQ(size.value, 5u);
    ASSERT_TRUE(Call(System_Kevra::kIOClose));
    EXPECT_EQ(object_->plainFile, nullptr);
    EXPECT_EQ(ReadWhole(path), "01234");

    // Without a name of its own, open takes the name the object keeps; a missing file fails.
    IORequest again{};
    again.mode = kModeExisting | kModeRead;
    again.flags = 1;  // the local stack
    ASSERT_TRUE(Call(System_Kevra::kIOOpen, &again));
    IORequest missing{};
    std::string gone = Path("gone.kvr");
    missing.name = gone.c_str();
    missing.mode = kModeExisting | kModeRead;
    Call(System_Kevra::kIOClose);
    EXPECT_FALSE(Call(System_Kevra::kIOOpen, &missing));
}

// Flag bit 0 opens below the streaming layer; without it the open goes through the whole stack.
TEST_F(ArchiveIOTest, LocalStackFlagOpensBelowTheStreamingLayer) {
    std::string path = Path("Local.kvr");
    WriteWhole(path, "local");
    Testing::RecorderOnTop streaming(true);
    for (uint32_t flags : {1u, 0u}) {
        SCOPED_TRACE(flags);
        // Cleared on each pass, as the count below is meant for this one open.
        Testing::g_seen.clear();
        IORequest open{};
        // On the second pass the object already carries this text, but at another address, so open
        // copies it again and frees the older copy.
        open.name = path.c_str();
        open.mode = kModeExisting | kModeRead;
        open.flags = flags;
        ASSERT_TRUE(Call(System_Kevra::kIOOpen, &open));
        EXPECT_EQ(object_->sizes[0], 5u);
        const auto opens = std::count(Testing::g_seen.begin(), Testing::g_seen.end(), uint32_t{kSlotOpen});
        EXPECT_EQ(opens, flags == 1 ? 0 : 1);
        ASSERT_TRUE(Call(System_Kevra::kIOClose));
    }
}

// The shared stack of plain files has the layer from the module's start, without any set-up here.
class ArchiveBaseStackTest : public ScratchTest {};

TEST_F(ArchiveBaseStackTest, ReadsPlainFilesThroughTheFileLayer) {
    std::string path = Path("Loose.txt");
    WriteWhole(path, "loose bytes");
    System_Kevra::IOLayer* stack = System_Kevra::GetBaseFileStack();
    ASSERT_NE(stack, nullptr);
    EXPECT_NE(stack->flags & System_Kevra::kStackPlainFile, 0u);
    Kevra::FileObject* file = Kevra::NewFileObject(stack);
    ASSERT_NE(file, nullptr);
    // Takes the reference that the release at the end gives back; the 0 returned there shows that
    // none is left.
    Kevra::AddFileReference(file);
    IORequest open{};
    open.opcode = System_Kevra::kIOOpen;
    open.file = file;
    open.name = path.c_str();
    open.mode = kModeExisting | kModeRead;
    ASSERT_TRUE(System_Kevra::CallIOLayer(stack, &open));
    EXPECT_EQ(file->sizes[0], 11u);

    const Kevra::IOStream stream{file, stack};
    char buffer[5] = {};
    uint32_t done = 0;
    // "loose " fills positions 0 to 5, so five bytes from 6 end exactly at the file's size of 11.
    // The buffer has no room for a terminator, which is why the string below is built with a
    // length.
    ASSERT_TRUE(Kevra::IOReadAt(&stream, 6, buffer, sizeof(buffer), &done));
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::string(buffer, done), "bytes");
    EXPECT_EQ(Kevra::ReleaseFileReference(file), 0);  // closes through the stack
}

}  // namespace
}  // namespace Zentrova::File
