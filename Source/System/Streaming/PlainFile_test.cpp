/*
 * Checks that files opened with OpenPlainFile read and write correctly through the IO stacks, with
 * and without a Salsa20 key. The helpers build IO requests by hand and send them through the stack
 * of the open record, and the results are compared with the plain data or with a separate
 * encipherment made in one pass. The last test swaps an operation of the streaming layer while
 * files are open.
 */
#include <gtest/gtest.h>

#include <cryptopp/salsa.h>

#include <atomic>
#include <cstring>
#include <string>

#include "System/File/Posix.h"
#include "System/Kevra/Salsa20Layer.h"
#include "System/Streaming/PlainFile.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace Zentrova::Streaming {
namespace {

using System_Kevra::IORequest;

const std::string kKey = "0123456789abcdef0123456789ABCDEF";
constexpr uint32_t kReadMode = File::kModeExisting | File::kModeShareRead | File::kModeRead;  // 0x1005
// The streaming bit 0x40 makes OpenPlainFile choose the stack 0x71.
constexpr uint32_t kWriteMode = File::kModeRead | File::kModeWrite | System_Kevra::kStackStreaming;

// What the cipher makes of data written in order from position 0.
std::string Enciphered(const std::string& plain) {
    // Runs the library cipher once from position 0, without the layer's seeking, so an error in
    // the layer's positioning shows up as a difference.
    CryptoPP::Salsa20::Encryption cipher;
    cipher.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(kKey.data()), kKey.size(),
                        reinterpret_cast<const CryptoPP::byte*>(System_Kevra::kSalsa20InitialVector), 8);
    std::string out(plain.size(), '\0');
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                       reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    return out;
}

// Sends one read or write at an explicit position. The request is zeroed first so that no unset
// field reaches the layers, and done receives the count left in it after the call, which can be
// smaller than the count asked for.
bool Transfer(Kevra::FileHandle* holder, uint32_t opcode, uint64_t position, void* buffer, uint32_t count,
              uint32_t* done = nullptr) {
    IORequest request;
    std::memset(&request, 0, sizeof(request));
    request.opcode = opcode;
    request.file = holder->record;
    request.buffer = buffer;
    request.position = position;
    request.count = count;
    const bool ok = System_Kevra::CallIOLayer(holder->record->stack, &request);
    if (done != nullptr) {
        *done = request.count;
    }
    return ok;
}

// Shortens the result to the bytes really read, so a range that passes the end of the file gives a
// short string. A failed read gives a marker text, which differs from an empty read.
std::string ReadRange(Kevra::FileHandle* holder, uint64_t position, uint32_t count) {
    std::string out(count, '\0');
    uint32_t done = 0;
    if (!Transfer(holder, System_Kevra::kIORead, position, out.data(), count, &done)) {
        return "<failed>";
    }
    out.resize(done);
    return out;
}

class PlainFile : public Testing::ScratchTest {};

TEST_F(PlainFile, AMissingPathGivesNoHolder) {
    // Starts from a non-null value to show that a failed open clears the holder.
    Kevra::FileHandle* holder = reinterpret_cast<Kevra::FileHandle*>(1);
    EXPECT_FALSE(Kevra::OpenPlainFile(Path("missing.bin").c_str(), kReadMode, nullptr, 0, &holder));
    EXPECT_EQ(holder, nullptr);
}

TEST_F(PlainFile, WithoutAKeyBothStacksReadThePlainBytes) {
    const std::string data = Testing::PatternBytes(9000, 1);
    Testing::WriteWhole(Path("plain.bin"), data);
    for (uint32_t mode : {kReadMode, kReadMode | System_Kevra::kStackStreaming}) {
        Kevra::FileHandle* holder = nullptr;
        ASSERT_TRUE(Kevra::OpenPlainFile(Path("plain.bin").c_str(), mode, nullptr, 0, &holder));
        EXPECT_EQ(holder->record->refs.load(), 1);
        EXPECT_EQ(holder->record->stack,
                  System_Kevra::IOStackManager::GetStack((mode & 0x40) != 0 ? 0x71 : 0x31));
        EXPECT_EQ(ReadRange(holder, 100, 5000), data.substr(100, 5000));
        // Only 9000 - 8990 = 10 bytes are left, so the request for 100 comes back short.
        EXPECT_EQ(ReadRange(holder, 8990, 100), data.substr(8990));
        Kevra::FreeFileHandle(holder);
    }
}

TEST_F(PlainFile, AKeyedFileReadsAsPlainTextAtAnyPosition) {
    const std::string plain = Testing::PatternBytes(20000, 2);
    Testing::WriteWhole(Path("ciphered.bin"), Enciphered(plain));
    Kevra::FileHandle* holder = nullptr;
    ASSERT_TRUE(Kevra::OpenPlainFile(Path("ciphered.bin").c_str(), kReadMode, kKey.data(), 32, &holder));
    // Position 12345 is byte 57 of a 64-byte Salsa20 block (192 * 64 = 12288), so the layer must
    // seek into the middle of a block. Reading the range twice shows that the key stream follows
    // the position and not the previous read.
    EXPECT_EQ(ReadRange(holder, 12345, 3000), plain.substr(12345, 3000));
    EXPECT_EQ(ReadRange(holder, 12345, 3000), plain.substr(12345, 3000));  // the same range again
    EXPECT_EQ(ReadRange(holder, 7, 9000), plain.substr(7, 9000));        // more than the inline buffer
    EXPECT_EQ(ReadRange(holder, 0, 20000), plain);
    Kevra::FreeFileHandle(holder);
}

TEST_F(PlainFile, WritesInAnyOrderStayEnciphered) {
    const std::string plain = Testing::PatternBytes(12000, 3);
    Kevra::FileHandle* holder = nullptr;
    ASSERT_TRUE(Kevra::OpenPlainFile(Path("written.bin").c_str(), kWriteMode, kKey.data(), 32, &holder));
    // The pieces cover 0 to 12000 once, starting with the last third. Each is enciphered at its
    // own position, so the finished file must equal one pass in order.
    const uint32_t pieces[][2] = {{8000, 4000}, {0, 100}, {5000, 3000}, {100, 4900}};
    for (const auto& piece : pieces) {
        std::string part = plain.substr(piece[0], piece[1]);
        ASSERT_TRUE(Transfer(holder, System_Kevra::kIOWrite, piece[0], part.data(), piece[1]));
        EXPECT_EQ(part, plain.substr(piece[0], piece[1]));  // the caller's bytes are left alone
    }
    // The holder has the only reference, so freeing it closes the file before its raw bytes are
    // read.
    Kevra::FreeFileHandle(holder);
    EXPECT_EQ(Testing::ReadWhole(Path("written.bin")), Enciphered(plain));

    ASSERT_TRUE(Kevra::OpenPlainFile(Path("written.bin").c_str(), kReadMode, kKey.data(), 32, &holder));
    EXPECT_EQ(ReadRange(holder, 0, 12000), plain);
    Kevra::FreeFileHandle(holder);
}

// Salsa20 takes keys of 16 or 32 bytes. Five bytes are refused in the cipher layer's open, which
// makes the whole open fail.
TEST_F(PlainFile, AKeyOfAWrongLengthFailsTheOpen) {
    Testing::WriteWhole(Path("f.bin"), "data");
    Kevra::FileHandle* holder = nullptr;
    EXPECT_FALSE(Kevra::OpenPlainFile(Path("f.bin").c_str(), kReadMode, "short", 5, &holder));
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(Testing::LastMessage(), "Salsa20 SetKeyWithIV exception");
}

std::atomic<int> g_streamingReads{0};
// Counts the read and passes it on, so the data still arrives from the layers below.
bool CountingRead(System_Kevra::IOLayer* layer, IORequest* request) {
    ++g_streamingReads;
    return System_Kevra::PassIODown(layer, request);
}

TEST_F(PlainFile, TheStreamingLayerIsFilledAtRunTime) {
    const std::string data = Testing::PatternBytes(100, 4);
    Testing::WriteWhole(Path("s.bin"), data);
    Kevra::FileHandle* writable = nullptr;
    Kevra::FileHandle* plain = nullptr;
    ASSERT_TRUE(Kevra::OpenPlainFile(Path("s.bin").c_str(), kReadMode | 0x40, nullptr, 0, &writable));
    ASSERT_TRUE(Kevra::OpenPlainFile(Path("s.bin").c_str(), kReadMode, nullptr, 0, &plain));
    EXPECT_EQ(ReadRange(writable, 0, 100), data);
    EXPECT_EQ(g_streamingReads, 0);

    // The layer looks up its slot on each request, so the open file sees the new operation at
    // once.
    SetIOLayerOperation(System_Kevra::kIORead, &CountingRead);  // the stacks exist already
    EXPECT_EQ(ReadRange(writable, 0, 100), data);
    EXPECT_EQ(ReadRange(plain, 0, 100), data);
    SetIOLayerOperation(System_Kevra::kIORead, nullptr);
    EXPECT_EQ(ReadRange(writable, 0, 100), data);
    // One read counts: the plain file's stack lacks the layer, and the other reads ran while the
    // slot was empty.
    EXPECT_EQ(g_streamingReads, 1);
    EXPECT_EQ(IOLayerTable()->flags, System_Kevra::kStackStreaming);
    Kevra::FreeFileHandle(writable);
    Kevra::FreeFileHandle(plain);
}

}  // namespace
}  // namespace Zentrova::Streaming
