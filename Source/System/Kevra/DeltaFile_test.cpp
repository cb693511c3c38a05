#include "System/Kevra/DeltaFile.h"

#include <atomic>
#include <cstring>
#include <new>

#include "System/Error/Error.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Patch/Patch.h"
#include "System/Patch/PatchTestSupport.h"

namespace Zentrova::Kevra::Testing {
namespace {

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Version(int n, size_t size = 6000) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + (i * 7 + i / 100) % 26);
    }
    for (size_t i = static_cast<size_t>(n) * 11; i < size; i += 97) {
        data[i] = static_cast<char>('0' + n);
    }
    return data;
}

Bytes Patch(const std::string& source, const std::string& target) {
    const Bytes from = ToBytes(source);
    const Bytes to = ToBytes(target);
    return Zentrova::Patch::Testing::MakeChunkedPatch(Zentrova::Patch::kTransformBsdp,
                                                      Zentrova::Patch::Testing::MakeSimpleDifference(from, to), from, to);
}

// The stored form: the 28-byte header, then the patch.
std::string DeltaBytes(const Bytes& patch, uint32_t marker = kDeltaMarker, int64_t deltaSize = -1) {
    Bytes stored = {28, 0, 0, 0};
    const uint32_t size = deltaSize >= 0 ? static_cast<uint32_t>(deltaSize) : static_cast<uint32_t>(patch.size());
    for (uint32_t word : {marker, size}) {
        for (int i = 0; i < 4; ++i) {
            stored.push_back(static_cast<uint8_t>(word >> (8 * i)));
        }
    }
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, patch.data(), patch.size());
    stored.insert(stored.end(), digest, digest + 16);
    stored.insert(stored.end(), patch.begin(), patch.end());
    return std::string(stored.begin(), stored.end());
}

TestFile Delta(const std::string& name, const std::string& stored, const std::string& target) {
    TestFile file{name, stored};
    file.flags = kBlockExists | kBlockDelta;
    file.logical = target;
    return file;
}

std::atomic<int> g_applied{0};
bool CountingApplier(const void* patch, uint32_t patchSize, const void* source, uint32_t sourceSize, void* target,
                     uint32_t targetSize) {
    ++g_applied;
    return Zentrova::Patch::ApplyPatchData(patch, patchSize, source, sourceSize, target, targetSize);
}

class DeltaFileTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        previous_ = SetDeltaApplier(&CountingApplier);
        g_applied = 0;
        SFileEnableReadRetry(false);
        SFileSetRepairDisabled(true);
    }
    void TearDown() override {
        SFileSetRepairDisabled(false);
        SFileEnableReadRetry(true);
        SetDeltaApplier(previous_);
        ArchiveFixture::TearDown();
    }
    Layout WithAttributes() {
        Layout layout;
        layout.attributes = true;
        return layout;
    }
    // Three archives in ascending handle order: the newest delta, the middle delta, the full file.
    void Chain() {
        newest_ = Open("newest.kvr", {Delta("f.bin", DeltaBytes(Patch(Version(2), Version(3))), Version(3))},
                       WithAttributes());
        middle_ = Open("middle.kvr", {Delta("f.bin", DeltaBytes(Patch(Version(1), Version(2))), Version(2))},
                       WithAttributes());
        base_ = Open("base.kvr", {{"f.bin", Version(1)}}, WithAttributes());
        ASSERT_LT(newest_, middle_);
        ASSERT_LT(middle_, base_);
    }
    static std::string History() { return Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord()); }

    DeltaApplier previous_ = nullptr;
    uint64_t newest_ = 0;
    uint64_t middle_ = 0;
    uint64_t base_ = 0;
};

TEST_F(DeltaFileTest, AChainOverThreeArchivesReadsAsTheNewestFile) {
    Chain();
    EXPECT_EQ(Read(newest_, "f.bin"), Version(3)) << History();
    EXPECT_EQ(g_applied.load(), 2);
    EXPECT_EQ(Read(middle_, "f.bin"), Version(2));
    EXPECT_EQ(Read(0, "f.bin"), Version(3));

    SFileHandle* file = File(newest_, "f.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(SFileGetFileSize(file), Version(3).size());
    uint8_t source[16];
    uint8_t target[16];
    EXPECT_FALSE(GetDeltaDigests(RecordOf(file), source, target));  // the header is read by the first read
    char byte = 0;
    uint32_t count = 0;
    ASSERT_TRUE(SFileReadFile(file, &byte, 1, &count));
    EXPECT_EQ(byte, Version(3)[0]);
    ASSERT_TRUE(GetDeltaDigests(RecordOf(file), source, target));
    EXPECT_EQ(0, std::memcmp(source, Md5Of(Version(2)).data(), 16));
    EXPECT_EQ(0, std::memcmp(target, Md5Of(Version(3)).data(), 16));
}

TEST_F(DeltaFileTest, PartialReadsPatchOnce) {
    Chain();
    SFileHandle* file = File(newest_, "f.bin");
    ASSERT_NE(file, nullptr);
    g_applied = 0;
    std::string first(1000, '\0');
    std::string second(1000, '\0');
    uint32_t count = 0;
    SFileSetFilePosition(file, 100);
    ASSERT_TRUE(SFileReadFile(file, first.data(), 1000, &count)) << History();
    SFileSetFilePosition(file, 4000);
    ASSERT_TRUE(SFileReadFile(file, second.data(), 1000, &count));
    EXPECT_EQ(first, Version(3).substr(100, 1000));
    EXPECT_EQ(second, Version(3).substr(4000, 1000));
    EXPECT_EQ(g_applied.load(), 2);  // two levels, once
}

TEST_F(DeltaFileTest, RawDeltaModeAnswersThePatch) {
    const Bytes patch = Patch(Version(1), Version(2));
    const std::string path = Path("raw.kvr");
    WriteBytes(path, BuildArchive({Delta("f.bin", DeltaBytes(patch), Version(2))}, WithAttributes()));
    const uint64_t raw = OpenPath(path, kOpenRawDelta);
    SFileHandle* file = File(raw, "f.bin");
    ASSERT_NE(file, nullptr) << History();
    EXPECT_EQ(SFileGetFileSize(file), patch.size());
    EXPECT_EQ(Read(raw, "f.bin"), std::string(patch.begin(), patch.end()));
}

TEST_F(DeltaFileTest, BadHeadersFailWithTheirTexts) {
    const Bytes patch = Patch(Version(1), Version(2));
    const struct {
        const char* name;
        std::string stored;
        std::string text;
        uint32_t code;
    } cases[] = {
        {"marker", DeltaBytes(patch, 0x00000080), "ReadAndInitializeMetadata - meta corrupted 0 128", 131},
        {"size 0", DeltaBytes(patch, kDeltaMarker, 0), "AdjustHandleBlockEntry - m_deltaSize is 0", 87},
        {"short", DeltaBytes(patch).substr(0, 20), "ReadAndInitializeMetadata - read incomplete 20", 104},
        // A patch size beyond the bytes stored behind the header, or beyond what is held in memory.
        {"size past the data", DeltaBytes(patch, kDeltaMarker, static_cast<int64_t>(patch.size()) + 1),
         "delta_open - InitializeDeltaData error", 131},
        {"size of 4 GiB", DeltaBytes(patch, kDeltaMarker, 0xFFFFFFF0), "delta_open - InitializeDeltaData error", 131},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t archive =
            Open("bad" + std::to_string(n++) + ".kvr", {Delta("f.bin", c.stored, Version(2))}, WithAttributes());
        SFileHandle* file = File(archive, "f.bin");
        ASSERT_NE(file, nullptr);  // the header is read by the first read
        std::string buffer(10, '\0');
        uint32_t count = 10;
        EXPECT_FALSE(IOReadRecordAt(RecordOf(file), buffer.data(), 0, &count));
        EXPECT_NE(History().find(c.text), std::string::npos) << History();
        // With the open flag the header is read at open, and a bad one fails it.
        uint32_t opened = 9;
        EXPECT_EQ(File(archive, "f.bin", 0x2000, nullptr, &opened), nullptr);
        EXPECT_EQ(opened, 0u);
    }
}

// A target larger than its patch can make of its source is never made: the applier is not called.
TEST_F(DeltaFileTest, ATargetItsPatchCannotMakeIsNotAllocated) {
    const std::string source = "ten bytes!";
    const std::string target(200000, 't');
    const Bytes copy = Zentrova::Patch::Testing::MakeChunkedPatch(Zentrova::Patch::kTransformCopy, {},
                                                                  ToBytes(source), ToBytes(target));
    const uint64_t newest = Open("claims.kvr", {Delta("f.bin", DeltaBytes(copy), target)}, WithAttributes());
    Open("base.kvr", {{"f.bin", source}}, WithAttributes());
    EXPECT_EQ(Read(newest, "f.bin"), "<read>");
    EXPECT_NE(History().find("PatchIntoBuffer - PatchLevel error"), std::string::npos) << History();
    EXPECT_EQ(g_applied.load(), 0);
}

bool ThrowingApplier(const void*, uint32_t, const void*, uint32_t, void*, uint32_t) { throw std::bad_alloc(); }

// An exception below a flat call (here the applier's allocation) is that call's failure, recorded.
TEST_F(DeltaFileTest, AnExceptionBelowAFlatCallIsItsFailure) {
    Chain();
    SetDeltaApplier(&ThrowingApplier);
    SFileHandle* file = File(newest_, "f.bin");
    ASSERT_NE(file, nullptr);
    char buffer[10];
    uint32_t count = 0;
    EXPECT_FALSE(SFileReadFile(file, buffer, sizeof(buffer), &count));
    EXPECT_EQ(SFileGetLastError(), uint32_t{kErrorNotEnoughMemory});
    EXPECT_NE(LastErrorText().find("SFileReadFile - SFILE_ERROR_NOT_ENOUGH_MEMORY"), std::string::npos)
        << LastErrorText();
    void* data = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(SFileLoadFile(newest_, "f.bin", &data, &size, 0, 0));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(SFileGetLastError(), uint32_t{kErrorNotEnoughMemory});
}

TEST_F(DeltaFileTest, SourcesAreFoundOnlyInLaterArchivesWithTheRightDigest) {
    // The full file sits in an archive with a smaller handle: no source.
    const uint64_t early = Open("early.kvr", {{"f.bin", Version(1)}}, WithAttributes());
    const uint64_t late = Open("late.kvr", {Delta("f.bin", DeltaBytes(Patch(Version(1), Version(2))), Version(2))},
                               WithAttributes());
    ASSERT_LT(early, late);
    EXPECT_EQ(Read(late, "f.bin"), "<read>");
    EXPECT_NE(History().find("OpenSrcFile - fail to open "), std::string::npos) << History();

    // A file of the right name but another content is passed over for the next archive.
    Open("wrong.kvr", {{"f.bin", Version(7)}}, WithAttributes());
    Open("right.kvr", {{"f.bin", Version(1)}}, WithAttributes());
    EXPECT_EQ(Read(late, "f.bin"), Version(2)) << History();
}

TEST_F(DeltaFileTest, EqualDigestsInThePatchCannotBeResolved) {
    const Bytes same = Patch(Version(1), Version(1));
    const uint64_t archive = Open("same.kvr", {Delta("f.bin", DeltaBytes(same), Version(1))}, WithAttributes());
    Open("base.kvr", {{"f.bin", Version(1)}}, WithAttributes());
    EXPECT_EQ(Read(archive, "f.bin"), "<read>");
}

}  // namespace
}  // namespace Zentrova::Kevra::Testing

namespace Zentrova::Kevra::Testing {
namespace {

TEST_F(DeltaFileTest, ChainsReadThroughMd5Blocks) {
    Layout layout{3};
    layout.md5ChunkSize = 1024;
    layout.attributes = true;
    const uint64_t top =
        Open("top.kvr", {Delta("f.bin", DeltaBytes(Patch(Version(1), Version(2))), Version(2))}, layout);
    const uint64_t bottom = Open("bottom.kvr", {{"f.bin", Version(1)}}, layout);
    ASSERT_LT(top, bottom);
    EXPECT_EQ(Read(top, "f.bin"), Version(2)) << History();
}

}  // namespace
}  // namespace Zentrova::Kevra::Testing

#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/FileLookup.h"

#include <fstream>

namespace Zentrova::Kevra::Testing {
namespace {

TEST_F(DeltaFileTest, WrittenDeltasGetTheirHeaderAndReadThroughTheChain) {
    const Bytes patch = Patch(Version(1), Version(2));
    const struct {
        const char* name;
        uint32_t sums;
        uint32_t md5Chunk;
    } cases[] = {{"with MD5s", 5, 0}, {"without sums", 0, 0}, {"with MD5 blocks", 5, 512}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("written" + std::to_string(n++) + ".kvr");
        CreateParameters parameters;
        SFileInitCreateParams(&parameters);
        parameters.md5ChunkSize = c.md5Chunk;
        uint64_t archive = 0;
        ASSERT_TRUE(SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, &parameters)) << LastErrorText();
        ASSERT_TRUE(SFileSetChecksumFlags(archive, c.sums));
        SFileHandle* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, "f.bin", static_cast<uint32_t>(patch.size()), kCreateDelta, &file))
            << LastErrorText();
        for (size_t at = 0; at < patch.size(); at += 100) {
            ASSERT_TRUE(SFileWriteFile(file, patch.data() + at, static_cast<uint32_t>(std::min<size_t>(100, patch.size() - at))))
                << History();
        }
        ASSERT_TRUE(SFileCloseFile(file)) << History();
        ASSERT_TRUE(SFileCloseArchive(archive));

        const uint64_t written = OpenPath(path);
        const uint64_t base = Open("base" + std::to_string(n) + ".kvr", {{"f.bin", Version(1)}}, WithAttributes());
        ASSERT_LT(written, base);
        EXPECT_EQ(Read(written, "f.bin"), Version(2)) << History();
        // The header's digest is the patch's MD5 only when the archive keeps MD5s.
        std::ifstream in(path, std::ios::binary);
        const std::string host((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = host.find(std::string(patch.begin(), patch.begin() + 56));
        ASSERT_NE(at, std::string::npos);
        ASSERT_GE(at, 28u);
        const auto* header = reinterpret_cast<const uint8_t*>(host.data() + at - 28);
        EXPECT_EQ(header[0], 28);
        EXPECT_EQ(LoadLE32(header + 4), kDeltaMarker);
        EXPECT_EQ(LoadLE32(header + 8), patch.size());
        uint8_t md5[16] = {};
        if (c.sums != 0) {
            Zentrova::MD5::Hash(md5, patch.data(), patch.size());
        }
        EXPECT_EQ(0, std::memcmp(header + 12, md5, 16));
        CloseArchive(base);
        CloseArchive(written);
    }
}

}  // namespace
}  // namespace Zentrova::Kevra::Testing
