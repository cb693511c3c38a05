// The built-in archive member reader over real archives made by the archive library's test writer.
#include "Duvaz/Version/ArchiveServices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Version/ComponentXml.h"
#include "Duvaz/Version/VersionTestSupport.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"

namespace Version {
namespace {

namespace Kvr = Zentrova::Kevra;

// Counts what the archive library itself lists, so an archive opened directly by a test counts as
// much as one opened by the reader.
uint32_t OpenArchiveCount() {
    uint64_t handles[256];
    return SFileListArchiveHandles(handles, 256);
}

class ArchiveMemberReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare absolute counts, so an archive left open earlier would spoil them; the
        // assert ends the setup before anything is written.
        ASSERT_EQ(OpenArchiveCount(), 0u);
        Kvr::Testing::TestFile packed{"ZentrovaComponent.xml", xml_};
        // Adds to the flags the test file already has, so one member is stored compressed while
        // the others keep the defaults.
        packed.flags |= Kvr::kBlockCompressed;
        // The second member carries bytes behind a zero that must not reach the text. The last one
        // starts with a zero and needs its explicit length of 5, since a plain literal would end
        // at once.
        archive_ = Write("Data/game.KVR",
                         Kvr::Testing::BuildArchive({
                             packed,
                             {"Campaigns\\Core.GV2Campaign\\ZentrovaComponent.xml", xml_ + '\0' + "after the text"},
                             {"Empty.xml", ""},
                             {"Lead\\ZentrovaComponent.xml", std::string("\0rest", 5)},
                         }));
    }

    std::string Write(const std::string& relative, const Kvr::Testing::Bytes& bytes) {
        return scratch_.Write(relative, std::string(bytes.begin(), bytes.end()));
    }

    Testing::Scratch scratch_;
    const std::string xml_ = Testing::ComponentXml({{"GV2", "Mac", "1.4.0.2"}, {"Vtor", "base", "9"}});
    std::string archive_;
};

TEST_F(ArchiveMemberReaderTest, ReadsAMemberUpToItsFirstZeroAndClosesTheArchiveOnEveryPath) {
    // This file exists but holds only 4096 letters, so opening fails on its content and not on a
    // missing path.
    const std::string notAnArchive = scratch_.Write("Data/notes.KVR", std::string(4096, 'n'));
    // An empty member and a missing one both give an empty text; only the returned flag tells them
    // apart.
    const struct {
        std::string archive;
        const char* member;
        bool read;
        std::string text;
    } cases[] = {
        {archive_, "ZentrovaComponent.xml", true, xml_},
        {archive_, "Campaigns/Core.GV2Campaign/ZentrovaComponent.xml", true, xml_},
        {archive_, "Empty.xml", true, ""},
        {archive_, "Lead/ZentrovaComponent.xml", true, ""},
        {archive_, "Missing.xml", false, ""},
        {scratch_.Path("Data/missing.KVR"), "ZentrovaComponent.xml", false, ""},
        {notAnArchive, "ZentrovaComponent.xml", false, ""},
    };
    ArchiveMemberReader& reader = GetArchiveMemberReader();
    for (const auto& c : cases) {
        // Starts non-empty to prove that the text is cleared on failure as well.
        std::string text = "left over";
        EXPECT_EQ(reader.LoadMember(c.archive.c_str(), c.member, &text), c.read) << c.archive << " " << c.member;
        EXPECT_EQ(text, c.text) << c.archive << " " << c.member;
        // Checked inside the loop, so a leaked handle is reported with the case that caused it.
        // "Missing.xml" covers the path where the archive opens but the load fails.
        EXPECT_EQ(OpenArchiveCount(), 0u) << c.archive << " " << c.member;
    }
}

TEST_F(ArchiveMemberReaderTest, AnArchiveOpenElsewhereStaysOpen) {
    uint64_t held = 0;
    ASSERT_TRUE(SFileOpenArchive(archive_.c_str(), 0, 0, &held));
    std::string text;
    EXPECT_TRUE(GetArchiveMemberReader().LoadMember(archive_.c_str(), "ZentrovaComponent.xml", &text));
    EXPECT_EQ(text, xml_);
    void* data = nullptr;
    uint32_t size = 0;
    // Loading through the held handle shows that it still works after the reader closed its own
    // handle on the same file.
    ASSERT_TRUE(SFileLoadFile(held, "Empty.xml", &data, &size, 0, 0)) << "the holder's archive was closed";
    Zentrova::Memory::Free(data);
    EXPECT_EQ(OpenArchiveCount(), 1u);
    EXPECT_TRUE(SFileCloseArchive(held));
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

TEST_F(ArchiveMemberReaderTest, ComponentRecordsOfARealArchiveMatchTheBundles) {
    scratch_.Write("Game.app/Contents/Resources/ZentrovaComponent.xml", xml_);
    ComponentRecords fromBundle;
    ASSERT_TRUE(ReadBundleComponentXml(scratch_.Path("Game.app").c_str(), &fromBundle));
    // The bare path and the one ending in "#" both name the member at the archive's root; text
    // after "#" names a folder inside it.
    for (const std::string& path : {archive_, archive_ + "#", archive_ + "#Campaigns/Core.GV2Campaign"}) {
        ComponentRecords records;
        EXPECT_TRUE(ReadArchiveComponentXml(path.c_str(), &records)) << path;
        EXPECT_EQ(Testing::Describe(records), Testing::Describe(fromBundle)) << path;
        for (const ComponentRecord& record : records) {
            // Compared separately because the location repeats the path as passed, "#" part
            // included, and so differs between the three rounds.
            EXPECT_EQ(record.location, path);
        }
    }
    // Shared by the three failing reads, so the final emptiness check covers them all.
    ComponentRecords none;
    EXPECT_FALSE(ReadArchiveComponentXml((archive_ + "#Campaigns").c_str(), &none)) << "no member there";
    EXPECT_FALSE(ReadArchiveComponentXml((archive_ + "#Lead").c_str(), &none)) << "an empty text is no document";
    EXPECT_FALSE(ReadArchiveComponentXml(scratch_.Path("Data/missing.KVR").c_str(), &none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

}  // namespace
}  // namespace Version
