// Loose files read through the archive library: found in the open archives, or on the disk under the
// library's base folder when its loose search bits ask for that.
#include "Duvaz/Product/ArchiveLibraryServices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Product/ProductTestSupport.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"

namespace Duvaz {
namespace {

namespace Kvr = Zentrova::Kevra;

class LooseFileTest : public ProductTesting::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        ASSERT_TRUE(SFileGetBasePath(previousBase_, sizeof(previousBase_)));
        previousLooseFlags_ = *SFileGetLooseFileFlagsPtr();
        SFileSetLooseFileFlags(0);
        ASSERT_TRUE(SFileSetBasePath(Path("base").c_str()));
    }
    void TearDown() override {
        for (uint64_t handle : archives_) {
            SFileCloseArchive(handle);
        }
        SFileSetLooseFileFlags(previousLooseFlags_);
        SFileSetBasePath(previousBase_);
        FolderTest::TearDown();
    }

    // Writes an archive at relative and opens it; false when it does not open.
    bool OpenArchive(const std::string& relative, const Kvr::Testing::Bytes& bytes) {
        WriteFile(relative, std::string(bytes.begin(), bytes.end()));
        uint64_t handle = 0;
        if (!SFileOpenArchive(Path(relative).c_str(), 0, 0, &handle)) {
            return false;
        }
        archives_.push_back(handle);
        return true;
    }

    char previousBase_[1024] = {};
    uint32_t previousLooseFlags_ = 0;
    std::vector<uint64_t> archives_;
};

TEST_F(LooseFileTest, NamesResolveInTheOpenArchives) {
    const std::string withZero = std::string("{\"a\": 1}\0tail", 13);
    Kvr::Testing::TestFile packed{"metadata.blob", std::string(3000, 'm')};
    packed.flags |= Kvr::kBlockCompressed;
    const struct {
        const char* name;
        bool read;
        std::string text;
    } cases[] = {
        {"metadata.blob", true, std::string(3000, 'm')},
        {"Data\\zero.blob", true, withZero},  // the whole file: a zero byte ends nothing here
        {"Data/zero.blob", true, withZero},
        {"empty.blob", false, ""},
        {"missing.blob", false, ""},
    };
    for (const auto& c : cases) {
        std::string text = "left over";
        EXPECT_FALSE(ArchiveLibrary::ReadLooseFile(c.name, &text)) << "no archive is open: " << c.name;
        EXPECT_EQ(text, "");
    }
    EXPECT_FALSE(OpenArchive("patch/broken.KVR", Kvr::Testing::Bytes(2048, 'x'))) << "not an archive";
    ASSERT_TRUE(OpenArchive("patch/patch.KVR",
                            Kvr::Testing::BuildArchive({packed, {"Data\\zero.blob", withZero}, {"empty.blob", ""}})));
    for (const auto& c : cases) {
        std::string text = "left over";
        EXPECT_EQ(ArchiveLibrary::ReadLooseFile(c.name, &text), c.read) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    // Every file opened was closed again: the archive closes for good with its last reference.
    const uint64_t patch = archives_.back();
    archives_.pop_back();
    EXPECT_TRUE(SFileCloseArchive(patch));
    uint64_t handles[256];
    EXPECT_EQ(SFileListArchiveHandles(handles, 256), 0u);
    std::string text;
    EXPECT_FALSE(ArchiveLibrary::ReadLooseFile("metadata.blob", &text));
}

TEST_F(LooseFileTest, DiskFilesCountOnlyWhenTheLibraryLooksForThem) {
    WriteFile("base/metadata.blob", "on the disk");
    WriteFile("metadata.blob", "beside the base folder");
    std::string text;
    EXPECT_FALSE(ArchiveLibrary::ReadLooseFile("metadata.blob", &text));
    SFileSetLooseFileFlags(Kvr::kFileLooseByName);
    EXPECT_TRUE(ArchiveLibrary::ReadLooseFile("metadata.blob", &text));
    EXPECT_EQ(text, "on the disk");
    // The disk file comes before the archives.
    ASSERT_TRUE(OpenArchive("patch/patch.KVR", Kvr::Testing::BuildArchive({{"metadata.blob", "in the patch"}})));
    EXPECT_TRUE(ArchiveLibrary::ReadLooseFile("metadata.blob", &text));
    EXPECT_EQ(text, "on the disk");
    SFileSetLooseFileFlags(0);
    EXPECT_TRUE(ArchiveLibrary::ReadLooseFile("metadata.blob", &text));
    EXPECT_EQ(text, "in the patch");
}

}  // namespace
}  // namespace Duvaz
