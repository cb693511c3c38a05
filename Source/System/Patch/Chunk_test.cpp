/*
 * Checks the chunk search and the record readers against patches built byte by byte, many with
 * false sizes or cut ends. One table of cases runs over memory, a PatchReader and a faked IO
 * stack, and all three have to agree. FileSource puts FakeRead on top of a layer chain and ties
 * its file record to its bytes through gFakes; the read positions kept there show which parts of a
 * patch were touched. Most cases start from StandardPatch and cut or extend it.
 */
#include "System/Patch/Chunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "System/Kevra/FileRecord.h"

namespace {

using namespace Zentrova::Patch;
using Bytes = std::vector<uint8_t>;

// Low byte first: 1000 (0x3E8) becomes E8 03 00 00.
void Put32(Bytes& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The size word is written as given and need not agree with bodyLength, which lets a case declare
// a false length.
void Chunk(Bytes& bytes, uint32_t id, uint32_t size, size_t bodyLength, uint8_t fill) {
    Put32(bytes, id);
    Put32(bytes, size);
    bytes.insert(bytes.end(), bodyLength, fill);
}

// "PTCH" at 0, "MD5_" at 16, "XFRM" at 56, 72 bytes in all.
Bytes StandardPatch(uint32_t ptchSizeWord = 16) {
    Bytes bytes;
    Put32(bytes, kPtchChunkId);
    Put32(bytes, ptchSizeWord);
    Put32(bytes, 1000);
    Put32(bytes, 1200);
    Put32(bytes, kMd5ChunkId);
    Put32(bytes, kMd5ChunkSize);
    bytes.insert(bytes.end(), 16, 0x11);
    bytes.insert(bytes.end(), 16, 0x22);
    Put32(bytes, kXfrmChunkId);
    // 12 header bytes and 4 bytes of data make the declared 16, which ends the patch at 72.
    Put32(bytes, 16);
    Put32(bytes, MakeChunkId("BSD0"));
    Put32(bytes, 0xDEADBEEF);
    return bytes;
}

// A file seen through an IO stack: reads stop at the end with a short count, as a file layer does,
// and every read position is recorded.
struct FakeFile {
    Bytes bytes;
    std::vector<uint64_t> reads;
};

// The fake behind each record the tests read through.
std::map<const System_Kevra::FileRecord*, FakeFile*> gFakes;

// Behaves like a file layer at the end of a file: a read that starts at or past the end fails, one
// that crosses it succeeds with a smaller count. The record pointer in the request is the only
// link to the bytes, so it must be registered in gFakes; at() throws otherwise.
bool FakeRead(System_Kevra::IOLayer*, System_Kevra::IORequest* request) {
    FakeFile* fake = gFakes.at(request->file);
    fake->reads.push_back(request->position);
    // The cap turns a search that loops into a failed one, so the test reports it instead of
    // hanging.
    if (fake->reads.size() > 1000 || request->position >= fake->bytes.size()) {
        return false;
    }
    uint64_t available = fake->bytes.size() - request->position;
    if (request->count > available) {
        // count carries the wanted length in and the delivered length out: in a file of 60 bytes a
        // read of 8 at 56 comes back with 4.
        request->count = static_cast<uint32_t>(available);
    }
    std::memcpy(request->buffer, fake->bytes.data() + request->position, request->count);
    return true;
}

// Owns a fake file together with its layer chain. stream_ and gFakes hold addresses of its own
// members, so the object has to stay where it was built, and copying is deleted.
class FileSource {
public:
    explicit FileSource(Bytes bytes) {
        fake_.bytes = std::move(bytes);
        head_ = System_Kevra::DefaultIOLayer;
        System_Kevra::IOLayer table;
        // Zeroed first, so that the read is the only operation this layer offers.
        std::memset(&table, 0, sizeof(table));
        table.operations[System_Kevra::kIORead] = FakeRead;
        System_Kevra::PushIOLayer(&head_, &table);
        gFakes[&file_] = &fake_;
        stream_ = {&file_, &head_};
    }
    ~FileSource() {
        // Without this the map would keep a pointer to a fake that no longer exists.
        gFakes.erase(&file_);
        System_Kevra::FreeIOLayerChain(&head_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    const Zentrova::Kevra::IOStream* Stream() const { return &stream_; }
    const std::vector<uint64_t>& Reads() const { return fake_.reads; }

private:
    FakeFile fake_;
    System_Kevra::IOLayer head_;
    Zentrova::Kevra::FileObject file_{};
    Zentrova::Kevra::IOStream stream_{};
};

struct SearchCase {
    const char* name;
    Bytes bytes;
    uint32_t id;
    bool found;
    uint32_t position;  // when found
};

std::vector<SearchCase> SearchCases() {
    std::vector<SearchCase> cases;
    cases.push_back({"transform after both", StandardPatch(), kXfrmChunkId, true, 56});
    cases.push_back({"ptch at once", StandardPatch(), kPtchChunkId, true, 0});
    // A size of 0 would end the search at any other chunk; "PTCH" is passed by its fixed 16 bytes.
    cases.push_back({"ptch size word 0", StandardPatch(0), kMd5ChunkId, true, 16});
    cases.push_back({"ptch size word huge", StandardPatch(0xFFFFFFFF), kXfrmChunkId, true, 56});
    cases.push_back({"absent id", StandardPatch(), MakeChunkId("NONE"), false, 0});
    cases.push_back({"seven bytes", Bytes(7, 'P'), kPtchChunkId, false, 0});

    Bytes zero = StandardPatch();
    zero.resize(16);
    // The "MD5_" chunk does stand at 32, but the size of 0 at 16 gives no way to step to it.
    Chunk(zero, MakeChunkId("JUNK"), 0, 8, 0);
    Chunk(zero, kMd5ChunkId, 40, 32, 0x11);
    cases.push_back({"other chunk of size 0", zero, kMd5ChunkId, false, 0});

    Bytes between = StandardPatch();
    between.resize(56);
    Chunk(between, MakeChunkId("JUNK"), 20, 12, 0);
    Chunk(between, kXfrmChunkId, 12, 4, 0);
    // The extra chunk starts at 56 and is 20 bytes long, so the transform stands at 76.
    cases.push_back({"other chunk stepped over", between, kXfrmChunkId, true, 76});

    // Crafted sizes: steps that wrap the 32-bit position back to the start, or pass the end.
    for (uint32_t size : {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFE8u}) {
        // The filler chunk stands at 16. In 32 bits, adding 0xFFFFFFF0 would give 0 and 0xFFFFFFFF
        // would give 15, both back in the patch; 0xFFFFFFE8 gives 0xFFFFFFF8, which does not wrap
        // but lies far past the end.
        Bytes wrap = StandardPatch();
        wrap.resize(16);
        Chunk(wrap, MakeChunkId("JUNK"), size, 8, 0);
        Chunk(wrap, kXfrmChunkId, 12, 4, 0);
        cases.push_back({"wrapping step", wrap, kXfrmChunkId, false, 0});
    }
    Bytes past = StandardPatch();
    past.resize(16);
    // The step leads to 1016 in a patch of 32 bytes. Memory and reader stop at their bound, the
    // file at its failing read.
    Chunk(past, MakeChunkId("JUNK"), 1000, 8, 0);
    cases.push_back({"step past the end", past, kXfrmChunkId, false, 0});

    Bytes wrappingTransform = StandardPatch();
    wrappingTransform.resize(56);
    // 56 + 0xFFFFFFFF passes 2^32, so the chunk is refused even over the IO stack, whose bound is
    // the whole 32-bit range.
    Chunk(wrappingTransform, kXfrmChunkId, 0xFFFFFFFF, 8, 0);
    cases.push_back({"found chunk wraps", wrappingTransform, kXfrmChunkId, false, 0});

    Bytes cutHeader = StandardPatch();
    // Only 4 of the transform's 8 header bytes are left.
    cutHeader.resize(60);
    cases.push_back({"header cut short", cutHeader, kXfrmChunkId, false, 0});
    return cases;
}

TEST(FindChunk, EverySourceAnswersTheSame) {
    for (const SearchCase& c : SearchCases()) {
        SCOPED_TRACE(c.name);
        ChunkHeader header{};
        uint32_t position = 0;
        EXPECT_EQ(FindChunk(c.bytes.data(), c.bytes.size(), c.id, &position, &header), c.found);
        if (c.found) {
            EXPECT_EQ(position, c.position);
            EXPECT_EQ(header.id, c.id);
        }

        PatchReader reader(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        // The search moves the position, so each source starts again from 0.
        position = 0;
        EXPECT_EQ(FindChunk(reader, c.id, &position, &header), c.found);
        if (c.found) {
            EXPECT_EQ(position, c.position);
        }

        FileSource file(c.bytes);
        position = 0;
        EXPECT_EQ(FindChunk(file.Stream(), c.id, &position, &header), c.found);
        if (c.found) {
            EXPECT_EQ(position, c.position);
        }
        // The longest walk in the table reads the headers at 0, 16, 56 and 76.
        EXPECT_LE(file.Reads().size(), 4u);
    }
}

TEST(FindChunk, VisitsEachChunkHeaderOnce) {
    FileSource file(StandardPatch());
    uint32_t position = 0;
    ChunkHeader header{};
    ASSERT_TRUE(FindChunk(file.Stream(), kXfrmChunkId, &position, &header));
    EXPECT_EQ(position, 56u);
    EXPECT_EQ(header.size, 16u);
    // Only headers are read, not the bodies between them.
    EXPECT_EQ(file.Reads(), (std::vector<uint64_t>{0, 16, 56}));

    FileSource first(StandardPatch());
    position = 0;
    ASSERT_TRUE(FindChunk(first.Stream(), kPtchChunkId, &position, &header));
    EXPECT_EQ(first.Reads(), std::vector<uint64_t>{0});
}

TEST(FindChunk, OneCursorWalksThePatchInOrder) {
    Bytes bytes = StandardPatch();
    PatchReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t cursor = 0;
    ChunkHeader header{};
    // A found chunk leaves the cursor on its own header, so the next search reads that header
    // again and steps on from it.
    ASSERT_TRUE(FindChunk(reader, kPtchChunkId, &cursor, &header));
    EXPECT_EQ(cursor, 0u);
    ASSERT_TRUE(FindChunk(reader, kMd5ChunkId, &cursor, &header));
    EXPECT_EQ(cursor, 16u);
    ASSERT_TRUE(FindChunk(reader, kXfrmChunkId, &cursor, &header));
    EXPECT_EQ(cursor, 56u);
    // Searching on from the transform finds no earlier chunk.
    EXPECT_FALSE(FindChunk(reader, kMd5ChunkId, &cursor, &header));
}

// Only the two sources with a known size are tried. Over the IO stack this chunk would be found,
// since the end shows there only when the body is read.
TEST(FindChunk, AChunkThatRunsPastTheBufferIsRefused) {
    Bytes bytes = StandardPatch();
    bytes.resize(64);  // the transform declares 16 bytes, 8 are there
    uint32_t position = 0;
    ChunkHeader header{};
    EXPECT_FALSE(FindChunk(bytes.data(), bytes.size(), kXfrmChunkId, &position, &header));
    PatchReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    position = 0;
    EXPECT_FALSE(FindChunk(reader, kXfrmChunkId, &position, &header));
}

TEST(PatchReader, BoundedReads) {
    Bytes bytes = StandardPatch();
    PatchReader reader(bytes.data(), 72);
    uint8_t out[8];
    // 64 + 8 is exactly the size of 72, and 65 + 8 is one byte too many.
    EXPECT_TRUE(reader.Read(64, 8, out));
    EXPECT_FALSE(reader.Read(65, 8, out));
    // Position plus length would wrap to 7 in 64 bits and seem to lie inside.
    EXPECT_FALSE(reader.Read(0xFFFFFFFFFFFFFFFFull, 8, out));
}

TEST(ReadChunks, PtchAndMd5FromMemory) {
    // The size word of 0 must not keep "PTCH" from being read, and it is handed on as stored.
    Bytes bytes = StandardPatch(0);
    PtchChunk ptch{};
    ASSERT_TRUE(ReadPtchChunk(bytes.data(), bytes.size(), &ptch));
    EXPECT_EQ(ptch.header.id, kPtchChunkId);
    EXPECT_EQ(ptch.header.size, 0u);
    EXPECT_EQ(ptch.sourceSize, 1000u);
    EXPECT_EQ(ptch.targetSize, 1200u);

    Md5Chunk md5{};
    ASSERT_TRUE(ReadMd5Chunk(bytes.data(), bytes.size(), &md5));
    EXPECT_EQ(md5.header.id, kMd5ChunkId);
    EXPECT_EQ(md5.header.size, 40u);
    EXPECT_EQ(Bytes(md5.sourceMd5, md5.sourceMd5 + 16), Bytes(16, 0x11));
    EXPECT_EQ(Bytes(md5.targetMd5, md5.targetMd5 + 16), Bytes(16, 0x22));
}

TEST(ReadChunks, TruncatedChunksAreRefused) {
    Bytes bytes = StandardPatch();
    PtchChunk ptch{};
    // 12 bytes hold the header and the source size, but not the target size.
    EXPECT_FALSE(ReadPtchChunk(bytes.data(), 12, &ptch));
    Md5Chunk md5{};
    EXPECT_FALSE(ReadMd5Chunk(bytes.data(), 50, &md5));  // the header is there, the digests are not

    // A short size word does not let the digests be read past the end either.
    Bytes shortMd5 = StandardPatch();
    shortMd5.resize(16);
    // The declared 8 bytes end exactly at the buffer's end, 24, so the search accepts the chunk.
    // The check of the whole record, 16 + 40 against 24, has to refuse it.
    Chunk(shortMd5, kMd5ChunkId, 8, 0, 0);
    EXPECT_FALSE(ReadMd5Chunk(shortMd5.data(), shortMd5.size(), &md5));
    EXPECT_FALSE(ReadMd5Chunk(bytes.data(), 7, &md5));
}

TEST(ReadChunks, Md5FromAFile) {
    FileSource file(StandardPatch());
    Md5Chunk md5{};
    ASSERT_TRUE(ReadMd5ChunkFromFile(file.Stream(), &md5));
    EXPECT_EQ(md5.header.size, 40u);
    EXPECT_EQ(Bytes(md5.sourceMd5, md5.sourceMd5 + 16), Bytes(16, 0x11));
    EXPECT_EQ(Bytes(md5.targetMd5, md5.targetMd5 + 16), Bytes(16, 0x22));
    // Two header reads, then both digests in one read at 16 + 8.
    EXPECT_EQ(file.Reads(), (std::vector<uint64_t>{0, 16, 24}));

    Bytes cut = StandardPatch();
    // The header at 16 is still whole, but the read at 24 gets 26 of the 32 digest bytes.
    cut.resize(50);
    FileSource shortFile(cut);
    EXPECT_FALSE(ReadMd5ChunkFromFile(shortFile.Stream(), &md5));

    Bytes none = StandardPatch();
    none.resize(16);
    FileSource noMd5(none);
    EXPECT_FALSE(ReadMd5ChunkFromFile(noMd5.Stream(), &md5));

    // A stream with neither file nor layers has to give a plain failure.
    Zentrova::Kevra::IOStream noStack{nullptr, nullptr};
    EXPECT_FALSE(ReadMd5ChunkFromFile(&noStack, &md5));
}

}  // namespace
