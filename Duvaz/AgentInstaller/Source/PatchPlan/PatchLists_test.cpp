/*
 * Checks the list readers against patch archives that are built in memory, signed with a test key,
 * written to a scratch folder and opened through the verifying call. The fixture's map, records
 * and names gather results over several ReadAll calls, as in a run with more than one archive, so
 * tests that want separate cases clear the map in between. One test compares a text dump of
 * everything read with a golden file; the others check status codes, messages and entry counts.
 * The last test calls the path check directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "System/File/FileTestSupport.h"

namespace {

using namespace PatchPlanTesting;

// Everything the lists filled, one line a record, archives named by the order they were opened in.
std::string Dump(const PatchMap& map, const HardDiskFileRecords& records, const UninstallerNames& names,
                 const ReuseMap& reuse, const MigrateMap& migrate, const std::map<const PatchArchive*, char>& tags) {
    std::ostringstream out;
    out << "patch map\n";
    // Archives appear by letter and not by address, so the dump is the same in each run. tags.at
    // throws for an archive the fixture did not open, and '-' marks an entry without one, such as
    // a delete.
    for (const auto& [key, e] : map) {
        out << "  " << key << " | source=" << e.sourceName << " language=" << e.language.data()
            << " container=" << e.container << " listed=" << e.listedPath << " target=" << e.targetPath
            << " size=" << e.sourceSize << " archive=" << (e.archive != nullptr ? tags.at(e.archive) : '-') << " flags="
            << (e.resolved ? "R" : "") << (e.isDelete ? "D" : "") << (e.isRevert ? "V" : "")
            << (e.isHardDiskFile ? "H" : "") << (e.isUninstallerFile ? "U" : "") << (e.noBackup ? "N" : "")
            << (e.isRunOnce ? "O" : "") << "\n";
    }
    out << "hard disk files\n";
    for (const HardDiskFileRecord& r : records) {
        out << "  " << r.path << " language=" << r.language.data() << "\n";
    }
    out << "uninstaller names\n";
    for (const std::string& name : names) {
        out << "  " << name << "\n";
    }
    out << "reuse map\n";
    for (const auto& [index, r] : reuse) {
        out << "  " << index << ": " << r.archivePath << " language=" << r.language << "\n";
    }
    out << "migrate map\n";
    for (const auto& [index, r] : migrate) {
        out << "  " << index << ": " << r.container << " language=" << r.language << " size=" << r.size
            << " kvrcopy=" << r.kvrcopy << " minLevel=" << r.minLevel << "\n";
    }
    return out.str();
}

// Each test starts with empty maps, the test key as library key and four expansion levels, of
// which level 0 has no list.
class PatchListsTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        SigningKey::Test().SetAsLibraryKey();
        // With no localized strings loaded, the {ContactTechSupport} token shows as
        // <ContactTechSupport>, which the expected messages rely on.
        InstallerLocalization::Instance().Clear();
        patcher_.levelCount = 4;
        patcher_.expansionListNames = {"", "expansion1only.lst", "expansion2only.lst", "expansion3only.lst"};
    }
    void TearDown() override {
        // The archives go first, while the scratch folder that holds their files still exists. The
        // key is library-wide, so it is taken back for the tests that follow.
        archives_.clear();
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        ScratchTest::TearDown();
    }
    // The archive stays open until TearDown because map entries point to it. Holding it by
    // unique_ptr keeps its address, and so the returned reference, valid when the vector grows.
    const PatchArchive& Archive(const std::vector<TestFile>& files) {
        const std::string path = Path("patch-" + std::to_string(archives_.size()) + ".KVR");
        EXPECT_TRUE(WriteFile(path, Sign(BuildPatchArchive(files), SigningKey::Test())));
        std::unique_ptr<PatchArchive> archive;
        EXPECT_EQ(OpenVerifiedPatchArchive(path, &archive).code, kInstallerSuccess);
        archives_.push_back(std::move(archive));
        // Comes after the push, so the first archive has size 1 and gets 'A', the second 'B'.
        tags_[archives_.back().get()] = static_cast<char>('A' + archives_.size() - 1);
        return *archives_.back();
    }
    // Adds to what earlier calls left in the maps; nothing is cleared here.
    InstallerStatus ReadAll(int32_t level, const PatchArchive& archive) {
        return patcher_.ReadPatchLists(level, map_, records_, names_, archive);
    }
    std::string DumpAll() const {
        return Dump(map_, records_, names_, patcher_.reuseMap, patcher_.migrateMap, tags_);
    }

    TestPatcher patcher_;
    PatchMap map_;
    HardDiskFileRecords records_;
    UninstallerNames names_;
    std::vector<std::unique_ptr<PatchArchive>> archives_;
    std::map<const PatchArchive*, char> tags_;
};

// The first patch.lst has one line for each form the reader tells apart: the nobackup word in both
// cases, containers, a bare separator, a missing language, deletes with and without a container,
// an ignored "X:" line, an own key, and lines too short to count.
TEST_F(PatchListsTest, TwoArchivesOverFourLevels) {
    const PatchArchive& first = Archive({
        {"patch.lst",
         "Data\\readme.txt;new\\readme.txt;base\r\n"
         "Interface\\Glue.xml;new\\glue.xml;enUS\\nobackup\r\n"
         "Interface\\Glue2.xml;new\\glue2.xml;enUS\\NOBACKUP\r\n"
         "Fonts\\a.ttf;new\\a.ttf;base\\Data\\fonts.KVR\r\n"
         "Data\\five.dat;new\\five.dat;base\\\n"
         "Data\\short.dat;new\\short.dat\n"
         "Conf\\runonce.CONF;new\\runonce.conf;base\n"
         "D:Data\\old.txt;base\n"
         "D:old2.txt;base\\Data\\common.KVR\n"
         "X:something;base\n"
         "Data\\keyed.txt;new\\keyed.txt;enUS;custom\\Key.TXT\n"
         "onlytarget\n"
         "x\n"
         "\n"
         "Uninstall.exe;new\\Uninstall.exe;base\n"
         "Data\\exp1.dat;new\\exp1.dat;base\n"
         "Data\\exp2.dat;new\\exp2.dat;base\n"
         "Data\\exp3.dat;new\\exp3.dat;base\n"
         "Data\\trailing.txt ;new\\t.txt ;base \n"},
        {"new\\readme.txt", "0123456789"},
        {"new\\glue.xml", std::string(70000, 'g')},
        {"expansion1only.lst", "Data\\exp1.dat\n"},
        {"expansion2only.lst", "Data\\exp2.dat\n"},
        {"expansion3only.lst", "DATA\\EXP3.DAT\n"},
        {"revert.lst",
         "Data\\readme.txt;BASE\nFonts\\a.ttf;base\\Data\\fonts.KVR\nInterface\\Glue.xml;enUS\\nobackup\n"
         "Data\\short.dat;enUS\n"},
        {"hdfiles.lst", "Uninstall.exe;base\nData\\short.dat;enUS \nData\\readme.txt;base\n"},
        {"reuse.lst", "Data\\common.KVR;base\nData\\enUS.KVR;enUS\n\nData\\art.KVR;base\n"},
        {"migrate.lst", "Data\\common.KVR;base;123456789012;KVRCOPY;2\nData\\x.KVR;enUS;abc;copy;4294967297\n"},
    });
    // Level 1 of four reads the lists of levels 2 and 3, so exp1.dat stays although
    // expansion1only.lst names it.
    EXPECT_EQ(ReadAll(1, first).code, kInstallerSuccess);
    // Goes into the same maps as the first archive. It leaves out migrate.lst and the expansion
    // lists, which are optional, and its reuse numbers start at 1 again, meeting numbers the first
    // archive already used.
    const PatchArchive& second = Archive({
        {"patch.lst", "Data\\readme.txt;new\\readme.txt;enUS\nData\\exp1.dat;new\\exp1.dat;base\n"},
        {"revert.lst", ""},
        {"hdfiles.lst", "Data\\README.txt;enUS\n"},
        {"reuse.lst", "one;base\ntwo;base\nthree;base\nfour;base\n"},
    });
    EXPECT_EQ(ReadAll(1, second).code, kInstallerSuccess);
    ExpectGolden("two-archives.txt", DumpAll());
}

// Each of the three files belongs to one expansion list, so an installed level of n leaves n
// entries: level 1 loses a2.dat and a3.dat and keeps a1.dat.
TEST_F(PatchListsTest, ExpansionListsAboveTheInstalledLevelOnly) {
    const std::vector<TestFile> files = {
        {"patch.lst", "a1.dat;s;base\na2.dat;s;base\na3.dat;s;base\n"},
        {"expansion1only.lst", "a1.dat\n"},
        {"expansion2only.lst", "a2.dat\n"},
        {"expansion3only.lst", "a3.dat\n"},
        {"revert.lst", ""},
        {"hdfiles.lst", ""},
    };
    for (int32_t level : {0, 1, 2, 3}) {
        // Without this the entries of the level before would still be counted.
        map_.clear();
        EXPECT_EQ(ReadAll(level, Archive(files)).code, kInstallerSuccess);
        EXPECT_EQ(map_.size(), static_cast<size_t>(level)) << "level " << level;
    }
}

// The entries column is what the map holds after the failure: patch.lst is read before the other
// two, so its single entry is there when one of those is missing.
TEST_F(PatchListsTest, AMissingRequiredListStopsTheArchive) {
    const struct {
        std::vector<TestFile> files;
        size_t entries;
        const char* missing;
    } cases[] = {
        {{{"revert.lst", ""}, {"hdfiles.lst", ""}}, 0, "patch.lst"},
        {{{"patch.lst", "a.txt;s;base\n"}, {"hdfiles.lst", ""}, {"reuse.lst", "r;base\n"}}, 1, "revert.lst"},
        {{{"patch.lst", "a.txt;s;base\n"}, {"revert.lst", ""}, {"reuse.lst", "r;base\n"}}, 1, "hdfiles.lst"},
    };
    for (const auto& c : cases) {
        map_.clear();
        // Emptied for each case, so that finding it empty below shows this read never reached
        // reuse.lst.
        patcher_.reuseMap.clear();
        const InstallerStatus status = ReadAll(0, Archive(c.files));
        EXPECT_EQ(status.code, kInstallerError);
        EXPECT_EQ(status.errorId, 108);
        EXPECT_NE(status.message.find(c.missing), std::string::npos) << status.message;
        EXPECT_EQ(map_.size(), c.entries);
        EXPECT_TRUE(patcher_.reuseMap.empty());  // the lists after it are not read
    }
    map_.clear();
    // A required list may be empty, it only has to exist. The "x" in revert.lst is under two
    // characters and is skipped.
    EXPECT_EQ(ReadAll(0, Archive({{"patch.lst", ""}, {"revert.lst", "x\n"}, {"hdfiles.lst", ""}})).code,
              kInstallerSuccess);
    EXPECT_TRUE(map_.empty());
}

TEST_F(PatchListsTest, PathsOutsideTheInstallAreRefusedInEveryList) {
    // The shown column is the path as the message quotes it: for a container only the part from
    // the sixth character of the language field, for a delete the path without "D:".
    const struct {
        const char* list;
        std::string text;
        const char* shown;
    } cases[] = {
        {"patch.lst", "ok.txt;s;base\n..\\evil.txt;s;base\n", "..\\evil.txt"},
        {"patch.lst", "\\etc\\passwd;s;base\n", "\\etc\\passwd"},
        {"patch.lst", "/etc/passwd;s;base\n", "/etc/passwd"},
        {"patch.lst", "ok.txt;..\\..\\secret;base\n", "..\\..\\secret"},
        {"patch.lst", "ok.txt;s;base\\..\\..\\x.KVR\n", "..\\..\\x.KVR"},
        {"patch.lst", "ok.txt;s;base;C:\\key\n", "C:\\key"},
        {"patch.lst", ";s;base\n", ""},
        {"patch.lst", "D:Data\\..\\..\\x;base\n", "Data\\..\\..\\x"},
        {"patch.lst", "D:;base\n", ""},
        {"patch.lst", "D:x;base\\/abs\n", "/abs"},
        {"revert.lst", "a\\..\\..\\b;base\n", "a\\..\\..\\b"},
        {"hdfiles.lst", "/tmp/x;base\n", "/tmp/x"},
        {"expansion1only.lst", "..\\x\n", "..\\x"},
        {"reuse.lst", "..\\other.KVR;base\n", "..\\other.KVR"},
        {"migrate.lst", "\\Data\\x.KVR;base;1;copy;0\n", "\\Data\\x.KVR"},
    };
    for (const auto& c : cases) {
        // The three required lists are there and empty, so the only thing that can fail is the
        // text of the case, which replaces one of them or adds an optional list.
        std::map<std::string, std::string> lists = {
            {"patch.lst", ""}, {"revert.lst", ""}, {"hdfiles.lst", ""}};
        lists[c.list] = c.text;
        std::vector<TestFile> files;
        for (const auto& [name, text] : lists) {
            files.push_back({name, text});
        }
        map_.clear();
        const InstallerStatus status = ReadAll(0, Archive(files));
        EXPECT_EQ(status.code, kInstallerError) << c.list << ": " << c.text;
        EXPECT_EQ(status.errorId, 111);
        const uint32_t line = std::string(c.text).find('\n') + 1 < c.text.size() ? 2 : 1;
        EXPECT_EQ(status.message, std::string("Refused path \"") + c.shown + "\" in " + c.list + " line " +
                                      std::to_string(line) + ". <ContactTechSupport>")
            << c.text;
    }
}

// Feeds NUL bytes, a very long line, mixed line ends and empty fields through the readers, and
// checks which line is refused.
TEST_F(PatchListsTest, HostileBytesAreReadSafely) {
    std::string patch = "a.txt;s;base\n";
    // The length is given because a plain literal would end at its first NUL. The fields stop
    // there too, so the entry's key is "b".
    patch += std::string("b\0.txt;s\0x;ba\0se\n", 17);  // a NUL byte ends the field's text
    patch += std::string(16 << 20, 'L') + ";s;base\r\r\n\n";
    patch += std::string(64, ';') + "\n";  // no target path
    const PatchArchive& archive = Archive({{"patch.lst", patch}, {"revert.lst", ""}, {"hdfiles.lst", ""}});
    std::string bytes;
    EXPECT_EQ(ReadPatchArchiveFile(archive, "patch.lst", &bytes).code, kInstallerSuccess);
    // The archive read itself keeps the NUL bytes; only the field split stops at them.
    EXPECT_EQ(bytes.size(), patch.size());
    const InstallerStatus status = ReadAll(0, archive);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "Refused path \"\" in patch.lst line 6. <ContactTechSupport>");
    // These are a.txt, b and the long name.
    EXPECT_EQ(map_.size(), 3u);  // what came before the refused line stays
    EXPECT_EQ(map_.count("b"), 1u);

    map_.clear();
    // A hundred NUL bytes make a line long enough to be kept, but its first field has no text, so
    // it is refused as an empty path. The read ends there, before hdfiles.lst.
    const PatchArchive& nuls = Archive({{"patch.lst", "a.txt;s;base\n"}, {"revert.lst", std::string(100, '\0')},
                                        {"hdfiles.lst", std::string(";;;\0;\n", 6)}});
    EXPECT_EQ(ReadAll(0, nuls).message, "Refused path \"\" in revert.lst line 1. <ContactTechSupport>");
}

TEST_F(PatchListsTest, SourceSizesComeOnlyFromThisRunsArchives) {
    // An archive some other part of the process holds open is not one of the run's.
    ASSERT_TRUE(WriteFile(Path("other.KVR"), BuildPatchArchive({{"new\\data.bin", std::string(300, 'd')}})));
    uint64_t other = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("other.KVR").c_str(), 0, 0, &other));
    // This archive lists new\data.bin but does not contain it, so a size can come only from
    // other.KVR.
    const PatchArchive& archive =
        Archive({{"patch.lst", "data.bin;new\\data.bin;base\n"}, {"revert.lst", ""}, {"hdfiles.lst", ""}});
    EXPECT_EQ(ReadAll(0, archive).code, kInstallerSuccess);
    EXPECT_EQ(map_.begin()->second.sourceSize, 0u);
    {
        // For the life of this object the lookup includes other.KVR, and the size becomes the 300
        // bytes stored there.
        RunArchiveScope tome(other);  // the engine's tome joins the run
        map_.clear();
        EXPECT_EQ(ReadAll(0, archive).code, kInstallerSuccess);
        EXPECT_EQ(map_.begin()->second.sourceSize, 300u);
    }
    // The scope has ended, so the same read gives 0 again although other.KVR is still open.
    map_.clear();
    EXPECT_EQ(ReadAll(0, archive).code, kInstallerSuccess);
    EXPECT_EQ(map_.begin()->second.sourceSize, 0u);
    SFileCloseArchive(other);
}

TEST_F(PatchListsTest, AViewPutsItsFolderBeforeTheSources) {
    const PatchArchive& archive = Archive({{"Mac\\patch.lst", "Data\\a.txt;new\\a.txt;base\n"},
                                           {"Mac\\revert.lst", ""},
                                           {"Mac\\hdfiles.lst", ""},
                                           {"Mac\\new\\a.txt", "12345"}});
    // Opened from the archive, which the fixture keeps alive for the whole test.
    std::unique_ptr<PatchArchive> view;
    ASSERT_EQ(OpenPatchArchiveView(archive, "Mac", &view).code, kInstallerSuccess);
    EXPECT_EQ(view->ViewFolder(), "Mac\\");
    EXPECT_EQ(archive.ViewFolder(), "");
    EXPECT_EQ(ReadAll(0, *view).code, kInstallerSuccess);
    ASSERT_EQ(map_.size(), 1u);
    EXPECT_EQ(map_.begin()->first, "Data/a.txt");
    EXPECT_EQ(map_.begin()->second.sourceName, "Mac/new/a.txt");
    EXPECT_EQ(map_.begin()->second.targetPath, "Data/a.txt");
}

TEST(PatchPathCheckTest, WhatCountsAsOutside) {
    // Two dots count only as a whole component: "a\.." is refused, while "a..b\c" and ".../a"
    // pass. "C:a" has no slash after the colon and is still refused.
    const struct {
        const char* path;
        bool refused;
    } cases[] = {{"a\\b", false},       {"a..b\\c", false}, {"..", true},     {"a\\..", true},
                 {"a/../b", true},      {"/a", true},       {"\\a", true},    {"C:a", true},
                 {".../a", false},      {"a\\.\\b", false}, {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(CheckListedPath(c.path, "x.lst", 1, false).IsFailure(), c.refused) << c.path;
    }
    // The same empty path that passes in the table fails once emptyRefused is set.
    EXPECT_TRUE(CheckListedPath("", "x.lst", 1, true).IsFailure());
}

}  // namespace
