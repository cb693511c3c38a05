/*
 * Checks the plan's section writers one at a time against golden texts and single expected lines.
 * A test lays out files and archives in the scratch folder, calls Begin, runs one writer on plan_,
 * and reads the result through Finish, which writes the closing, checks the XML and puts "$ROOT"
 * for the scratch path. The setup section is the exception: it creates the plan itself under the
 * temporary data folder, so its tests skip Begin and name that file. List-driven sections take
 * their lists from archives that OpenArchive has joined to the thread's run, so the archive must
 * be opened before the writer is called.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"
#include "System/Kevra/Signature.h"

namespace {

using namespace PatchPlanTesting;

// Makes the parent folders first, so tests can name nested paths directly. An existing file is
// replaced, and binary mode keeps the bytes as given.
void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The lines between the first "  <target" line and the next "  </target>", sorted: a folder walk
// meets entries in the directory's own order.
std::string SortTargetLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline drops the "\n" but leaves the "\r", so adding "\n" back restores the CRLF
        // ending.
        lines.push_back(line + "\n");
    }
    auto begin = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("  <target", 0) == 0; });
    if (begin != lines.end()) {
        // The target line itself stays put and the closing line is outside the sorted range. With
        // no closing line, everything to the end is sorted; with no target line, nothing is.
        auto end = std::find_if(begin, lines.end(), [](const std::string& l) { return l.rfind("  </target>", 0) == 0; });
        std::sort(begin + 1, end);
    }
    std::string out;
    for (const std::string& l : lines) {
        out += l;
    }
    return out;
}

class PlanSectionsTest : public PlanTest {};

TEST_F(PlanSectionsTest, SetupSectionWithTheKeyOfTheLibrarySetting) {
    // The bytes run from 00 to FF, so a swapped, dropped or unpadded byte shows up in the hex
    // text.
    std::vector<uint8_t> modulus(256);
    for (size_t i = 0; i < modulus.size(); ++i) {
        modulus[i] = static_cast<uint8_t>(i);
    }
    const uint8_t exponent[4] = {1, 0, 1, 0};
    SFileSetDefaultSignatureKey(modulus.data(), 256, exponent, 4);
    const InstallerStatus status = patcher_.WriteSetupSection(plan_, "Patch 1.2 & <b> \"q\"", "/games/A&B/");
    SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    const std::string path = Path("temp/InstallerFileList.xml");
    const std::string text = Finish(0, path);
    ExpectGolden("setup.txt", text);
    // The expected text is 512 hex digits of modulus, the exponent bytes in array order as
    // "/01000100" (9 characters) and "/ARCHIVE" (8), which makes 529.
    std::string key;
    for (int i = 0; i < 256; ++i) {
        key += FormatString("%02X", i);
    }
    key += "/01000100/ARCHIVE";
    EXPECT_EQ(key.size(), 529u);
    EXPECT_NE(text.find("  <replace symbol=\"PublicKey\" with=\"" + key + "\" />\r\n"), std::string::npos);
    struct stat info {};
    // lstat does not follow links, so a link left at the plan's name would fail the regular-file
    // check.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A writer that opened the name as it stands would follow the link and overwrite the sentinel. The
// plan must instead become a new regular file in the link's place.
TEST_F(PlanSectionsTest, SetupReplacesALinkAtThePlanNameAndLeavesItsTargetAlone) {
    WriteText(Path("outside/sentinel"), "keep me");
    ASSERT_EQ(::symlink(Path("outside/sentinel").c_str(), Path("temp/InstallerFileList.xml").c_str()), 0);
    EXPECT_EQ(patcher_.WriteSetupSection(plan_, "log", "/games/x/").code, kInstallerSuccess);
    Finish(0, Path("temp/InstallerFileList.xml"));
    EXPECT_EQ(ReadBytes(Path("outside/sentinel")), "keep me");
    struct stat info {};
    ASSERT_EQ(::lstat(Path("temp/InstallerFileList.xml").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

// A temporary data folder that another user could reach is refused, and nothing is made there.
TEST_F(PlanSectionsTest, SetupRefusesAnUnsafeTemporaryDataFolder) {
    // The folder behind the link is itself 0700, so the link alone can be the reason for the
    // refusal.
    std::filesystem::create_directories(Path("outside"));
    ::chmod(Path("outside").c_str(), 0700);
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("linked").c_str()), 0);
    std::filesystem::create_directories(Path("open"));
    ::chmod(Path("open").c_str(), 0755);
    std::vector<std::pair<std::string, std::string>> cases = {{"a link", Path("linked")}, {"0755", Path("open")}};
    // Giving a folder to another user takes root, so this case joins the list only then.
    if (::geteuid() == 0) {
        std::filesystem::create_directories(Path("theirs"));
        ::chmod(Path("theirs").c_str(), 0700);
        ASSERT_EQ(::chown(Path("theirs").c_str(), 65534, 65534), 0);
        cases.push_back({"another user's", Path("theirs")});
    }
    for (const auto& [what, folder] : cases) {
        SetInstallerTempDataFolder(folder);
        // A plan of its own for each case, so IsOpen below speaks of this attempt alone.
        BufferedTextFile plan;
        const InstallerStatus status = patcher_.WriteSetupSection(plan, "log", "/games/x/");
        EXPECT_EQ(status.code, kInstallerError) << what;
        EXPECT_EQ(status.errorId, 108) << what;
        EXPECT_NE(status.message.find("InstallerFileList.xml"), std::string::npos) << what << ": " << status.message;
        EXPECT_FALSE(plan.IsOpen()) << what;
        // For the link case this looks through the link, so it also shows that nothing was made in
        // the folder behind it.
        EXPECT_FALSE(std::filesystem::exists(folder + "/InstallerFileList.xml")) << what;
    }
    // The skip comes last, after the link and 0755 cases have been checked, and only reports that
    // the third case did not run.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's folder needs root";
    }
}

TEST_F(PlanSectionsTest, PatchNotesFromTheRunsArchives) {
    // The archive has notes for enUS and frFR but none for deDE, which is asked for below, so the
    // golden text also covers a language without notes.
    OpenArchive("tome.KVR", {{"Patch.html", "<html>"}, {"patch-enUS.txt", "abc"}, {"patch-frFR.txt", "12"}});
    std::vector<RepackPlanItem> items;
    Begin();
    EXPECT_EQ(patcher_.WritePatchNotesSection(plan_, "/games/A&B/", items, Languages({"enUS", "deDE", "frFR"})).code,
              kInstallerSuccess);
    EXPECT_TRUE(items.empty());
    ExpectGolden("notes.txt", Finish(0));
}

TEST_F(PlanSectionsTest, PatchNotesWithNoneFound) {
    OpenArchive("tome.KVR", {{"other.txt", "x"}});
    std::vector<RepackPlanItem> items;
    Begin();
    EXPECT_EQ(patcher_.WritePatchNotesSection(plan_, "/games/x/", items, Languages({})).code, kInstallerSuccess);
    ExpectGolden("notes-none.txt", Finish(0));
}

// The first launcher holds an ampersand, quotes and angle brackets, which must be escaped to stay
// inside an attribute; the second is empty. Begin starts the plan afresh for each.
TEST_F(PlanSectionsTest, PostPatchActionsWithAndWithoutALauncher) {
    for (const auto& [launcher, golden] : std::vector<std::pair<std::string, std::string>>{
             {"Launcher & \"Co\" <x>.app", "post-patch.txt"}, {"", "post-patch-none.txt"}}) {
        PatchCommandInfo info;
        info.launcherPath = launcher;
        Begin();
        EXPECT_EQ(patcher_.WritePostPatchActions(plan_, info).code, kInstallerSuccess);
        ExpectGolden(golden, Finish(0));
    }
}

TEST_F(PlanSectionsTest, AFormattedLineIsCutAt4095Characters) {
    PatchCommandInfo info;
    info.launcherPath = std::string(5000, 'L');
    Begin();
    EXPECT_EQ(patcher_.WritePostPatchActions(plan_, info).code, kInstallerSuccess);
    // Closed directly and not through Finish: the cut takes the end of the element with it, so the
    // well-formedness check there would fail.
    plan_.Close();
    const std::string text = ReadBytes(Path("plan.xml"));
    const size_t start = text.find("    <launch_on_shutdown");
    ASSERT_NE(start, std::string::npos);
    // The limit counts the line without its ending. The cut line is the last in the file, so 4095
    // characters plus "\r\n" leave 4097 bytes from its start.
    EXPECT_EQ(text.find("\r\n", start) - start, 4095u);
    EXPECT_EQ(text.size() - start, 4097u);
}

TEST_F(PlanSectionsTest, ClosingsOfZeroOneAndThreeArchives) {
    for (int32_t count : {0, 1, 3}) {
        Begin();
        // Finish(count) writes one closing per archive, so the same number must be opened here or
        // the XML does not balance.
        for (int32_t i = 0; i < count; ++i) {
            plan_.WriteLine("  <archive origin=\"root\" channel=\"1\" path=\"x\">");
        }
        ExpectGolden("closing-" + std::to_string(count) + ".txt", Finish(count));
        EXPECT_FALSE(plan_.IsOpen());
    }
}

TEST_F(PlanSectionsTest, PreallocationSectionTakesTheLanguagesOfThePlan) {
    // The list mixes a "#" line, a language in other letter case, a size past 32 bits, a language
    // the plan lacks, fields without digits, a negative size and a line with no fields. The golden
    // text fixes what becomes of each.
    OpenArchive("patch.KVR", {{"preallocate.lst",
                               "# Data\\comment.dat;enUS;1;1\r\n"
                               "Data\\a&b.dat;ENUS;5000000000;3\r\n"
                               "Data\\other.dat;deDE;12;1\r\n"
                               "Data\\nodigits.dat;enus;x;y\r\n"
                               "Data\\base.dat;base;-7;2\r\n"
                               "z\r\n"}});
    Begin();
    EXPECT_EQ(WritePreallocationSection(plan_, Languages({"base", "enUS"})).code, kInstallerSuccess);
    ExpectGolden("preallocation.txt", Finish(0));
}

TEST_F(PlanSectionsTest, PreallocationSectionWithNoItemAndWithNoList) {
    // The only entry is for deDE, which the plan does not have, so the list is found but yields no
    // item.
    OpenArchive("patch.KVR", {{"preallocate.lst", "Data\\a.dat;deDE;1;1\n"}});
    Begin();
    EXPECT_EQ(WritePreallocationSection(plan_, Languages({"enUS"})).code, kInstallerSuccess);
    ExpectGolden("preallocation-empty.txt", Finish(0));

    // Dropping the scopes takes the archive out of the thread's run while its handle stays open
    // for TearDown. With no list to find, the section succeeds and writes nothing at all.
    scopes_.clear();
    Begin();
    EXPECT_EQ(WritePreallocationSection(plan_, Languages({"enUS"})).code, kInstallerSuccess);
    EXPECT_EQ(Finish(0), "<install>\r\n\r\n</install>\r\n");
}

TEST_F(PlanSectionsTest, DeleteSectionChoosesKindsFromTheDisk) {
    std::filesystem::create_directories(game_ + "Foo.APP/Contents");
    std::filesystem::create_directories(game_ + "Dir/inner");
    std::filesystem::create_directories(game_ + "Plain");
    std::filesystem::create_directories(game_ + "Data");
    WriteText(game_ + "x", "file");
    // This file's name really begins with "f:", while the list also has "F:x" and "f:x" beside a
    // file named x, so a prefix and a plain name are both put to the test.
    WriteText(game_ + "f:y", "file");
    WriteText(game_ + "Data/file.txt", "file");
    WriteText(game_ + "a&b.txt", "file");
    WriteText(Path("outside/target.txt"), "keep");
    // Links to a file and to a folder outside the install, both named in the list; the file they
    // lead to must be unchanged at the end.
    ASSERT_EQ(::symlink(Path("outside/target.txt").c_str(), (game_ + "outlink").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside").c_str(), (game_ + "LinkedDir").c_str()), 0);
    OpenArchive("patch.KVR", {{"delete.lst",
                               "Foo.APP\r\nF:x\r\nf:x\r\nf:y\r\nF:Dir\r\nPlain\r\nplain\r\nmissing.txt\r\n"
                               "Data\\file.txt\r\noutlink\r\nF:LinkedDir\r\na&b.txt\r\n"}});
    // The install folder in native and in installer form must give the same plan.
    for (const std::string& folder : {game_, ConvertToInstallerPath(game_)}) {
        Begin();
        EXPECT_EQ(patcher_.WriteDeleteListSection(plan_, folder).code, kInstallerSuccess);
        ExpectGolden("delete.txt", Finish(0));
    }
    EXPECT_EQ(ReadBytes(Path("outside/target.txt")), "keep");
}

TEST_F(PlanSectionsTest, DeleteSectionRefusesEntriesThatLeaveTheInstall) {
    std::filesystem::create_directories(Path("outside"));
    WriteText(Path("outside/y"), "keep");
    ASSERT_EQ(::symlink(Path("outside").c_str(), (game_ + "linkdir").c_str()), 0);
    WriteText(game_ + "kept.txt", "file");
    // Ways out of the install: parent steps, absolute paths with either slash, a path through a
    // link, and "F:" entries that name the install folder itself or step back out of a link.
    for (const std::string& hostile : {std::string("..\\outside\\y"), std::string("/etc/passwd"),
                                       std::string("linkdir\\y"), std::string("F:..\\outside"),
                                       std::string("\\etc\\passwd"), std::string("F:."), std::string("F:linkdir/..")}) {
        SCOPED_TRACE(hostile);
        // Scopes go before the handles they were made from are closed, the same order as in
        // TearDown. Each round then has only its own delete.lst in the run.
        scopes_.clear();
        for (uint64_t handle : archives_) {
            SFileCloseArchive(handle);
        }
        archives_.clear();
        OpenArchive("patch.KVR", {{"delete.lst", hostile + "\nkept.txt\n"}});
        Begin();
        const InstallerStatus status = patcher_.WriteDeleteListSection(plan_, game_);
        EXPECT_EQ(status.code, kInstallerError);
        EXPECT_EQ(status.errorId, 111);
        // The message counts lines from 1, and the bad entry comes first in the list.
        EXPECT_NE(status.message.find("delete.lst line 1"), std::string::npos) << status.message;
        const std::string text = Finish(0);
        // One refused entry does not stop the section: the good entry after it is still written,
        // though the status is an error.
        EXPECT_NE(text.find("   <delete type=\"file\" path=\"kept.txt\" optional=\"1\" />\r\n"), std::string::npos);
        // The exact line count shows that the refused entry left no line of its own in the plan.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
    }
    EXPECT_EQ(ReadBytes(Path("outside/y")), "keep");
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
}

// A missing list is an error, yet the header is already written and the plan still closes as
// well-formed XML. An empty list is a success.
TEST_F(PlanSectionsTest, DeleteSectionWithoutAListEndsAfterItsHeader) {
    Begin();
    const InstallerStatus status = patcher_.WriteDeleteListSection(plan_, game_);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    ExpectGolden("delete-none.txt", Finish(0));

    OpenArchive("patch.KVR", {{"delete.lst", ""}});
    Begin();
    EXPECT_EQ(patcher_.WriteDeleteListSection(plan_, game_).code, kInstallerSuccess);
    ExpectGolden("delete-empty.txt", Finish(0));
}

TEST_F(PlanSectionsTest, CleanupTakesTemporaryFilesFifteenLevelsDownAndNoLinks) {
    WriteText(game_ + "cache.Temporary", "abc");
    WriteText(game_ + "cache.TRASH", "");
    // Near misses: here the ending is not last in the name, and in the next file the name has no
    // dot before it.
    WriteText(game_ + "x.Temporary.bak", "x");
    WriteText(game_ + "Temporary", "x");
    WriteText(game_ + "Data/a&b.temporary", "12345");
    std::string deep = game_;
    // Builds d1/, d1/d2/ and so on with one file in each. The sixteenth folder lies one past the
    // depth limit.
    for (int level = 1; level <= 16; ++level) {
        deep += "d" + std::to_string(level) + "/";
        WriteText(deep + "level" + std::to_string(level) + ".Temporary", "z");
    }
    {
        std::ofstream(game_ + "big.Temporary", std::ios::binary).close();
        // Grows the file to 5368709127 bytes without writing them, a size that does not fit in 32
        // bits.
        std::filesystem::resize_file(game_ + "big.Temporary", (5ull << 30) + 7);
    }
    WriteText(Path("outside/x.Temporary"), "keep");
    WriteText(Path("outside/deeper/y.Temporary"), "keep");
    // One link leads to a folder holding matching files and one is itself named like a temporary
    // file; neither may bring an outside path into the plan.
    ASSERT_EQ(::symlink(Path("outside").c_str(), (game_ + "cache").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside/x.Temporary").c_str(), (game_ + "link.Temporary").c_str()), 0);
    for (const std::string& folder : {game_, ConvertToInstallerPath(game_)}) {
        Begin();
        EXPECT_EQ(patcher_.WriteTemporaryFileCleanup(plan_, folder.c_str(), Languages({"enUS"})).code,
                  kInstallerSuccess);
        const std::string text = Finish(0);
        ExpectGolden("cleanup.txt", SortTargetLines(text));
        EXPECT_EQ(text.find("outside"), std::string::npos);
    }
    EXPECT_EQ(ReadBytes(Path("outside/x.Temporary")), "keep");
}

// A folder that does not exist is a success with no output, not an error.
TEST_F(PlanSectionsTest, CleanupOfAMissingFolderWritesNothing) {
    Begin();
    EXPECT_EQ(patcher_.WriteTemporaryFileCleanup(plan_, Path("nowhere").c_str(), Languages({})).code,
              kInstallerSuccess);
    EXPECT_EQ(Finish(0), "<install>\r\n\r\n</install>\r\n");
}

TEST_F(PlanSectionsTest, OpenPatchArchivesWithPartialsUpToTheFirstGap) {
    const uint64_t first = OpenArchive("dl/patch-7-8.KVR", {{"a", "1"}});
    const uint64_t second = OpenArchive("dl/second&<2>.KVR", {{"b", "2"}});
    // part3-7-8 is absent, so part4-7-8 lies past the gap and is not counted. The total of 4 is
    // the two archives plus part1-7-8 and part2-7-8.
    for (const char* partial : {"dl/part1-7-8.KVR", "dl/part2-7-8.KVR", "dl/part4-7-8.KVR", "dl/part1-0-0.KVR"}) {
        WriteText(Path(partial), "partial");
    }
    int32_t count = 0;
    Begin();
    EXPECT_EQ(patcher_.WriteOpenPatchArchives(plan_, {first, second}, count).code, kInstallerSuccess);
    EXPECT_EQ(count, 4);
    ExpectGolden("open-archives.txt", Finish(count));
}

TEST_F(PlanSectionsTest, OpenPatchArchivesOfANameTheProductDoesNotRead) {
    const uint64_t plain = OpenArchive("dl/plain.KVR", {{"a", "1"}});
    WriteText(Path("dl/part1-0-0.KVR"), "partial");
    // Starts at 2 to show that the writer adds to the caller's count: the archive and its one
    // partial bring it to 4. Only those two elements are open in this plan, hence count - 2 in
    // Finish.
    int32_t count = 2;
    Begin();
    EXPECT_EQ(patcher_.WriteOpenPatchArchives(plan_, {plain}, count).code, kInstallerSuccess);
    EXPECT_EQ(count, 4);
    const std::string text = Finish(count - 2);
    // "plain.KVR" does not match the pattern in ParsePatchArchiveName, which then leaves both
    // numbers untouched; the partial is looked up as 0 and 0.
    EXPECT_NE(text.find("\\dl\\part1-0-0.KVR\""), std::string::npos) << text;
}

// Gives each migration test the same four records: one has a size past 32 bits, one an ampersand
// in its path, and the deDE one is in a language that Write does not ask for.
class MigrationSectionTest : public PlanTest {
protected:
    void SetUp() override {
        PlanTest::SetUp();
        patcher_.migrateMap[1] = {"Data\\common.KVR", "base", 5000000000ll, true, 2};
        patcher_.migrateMap[2] = {"Data\\expansion&3.KVR", "base", 12, false, 3};
        patcher_.migrateMap[3] = {"Data\\enUS\\locale.KVR", "enUS", 77, false, 0};
        patcher_.migrateMap[4] = {"Data\\deDE\\locale.KVR", "deDE", 78, false, 0};
    }
    // Answers a plan holding only the migration section. Begin starts the file over, so a test may
    // call this more than once.
    std::string Write(int32_t level) {
        Begin();
        EXPECT_EQ(patcher_.WriteMigrationSection(plan_, game_, Languages({"base", "enUS"}), level).code,
                  kInstallerSuccess);
        return Finish(0);
    }
};

TEST_F(MigrationSectionTest, ReuseArchivesPrimerInsideAndStreamedTargets) {
    // The reuse paths vary the extension and its letter case, and the third is in a language
    // outside the plan.
    patcher_.reuseMap[1] = {"Data\\enUS\\locale.KVRE", "enUS"};
    patcher_.reuseMap[2] = {"Data\\common&.kvr", "base"};
    patcher_.reuseMap[3] = {"Data\\deDE\\locale.kvre", "deDE"};
    patcher_.migrationMode = 1;
    Symbols::Instance().SetBaseValue("InternalArchive", ConvertToInstallerPath(game_) + "Data/Primer.KVR");
    ExpectGolden("migration-level2-mode1.txt", Write(2));
}

TEST_F(MigrationSectionTest, NoReuseMapPrimerOutsideLevelThreeModeTwo) {
    patcher_.migrationMode = 2;
    Symbols::Instance().SetBaseValue("InternalArchive", "/elsewhere/Primer.KVR");
    ExpectGolden("migration-level3-mode2.txt", Write(3));
}

TEST_F(MigrationSectionTest, PrimerUnsetAndAnInstallFolderNotAtTheStart) {
    ExpectGolden("migration-primer-unset.txt", Write(2));
    // The install folder inside the path, not at its start: the path stays whole.
    Symbols::Instance().SetBaseValue("InternalArchive", "/mirror" + game_ + "Primer.KVR");
    // game_ starts with a slash, so the symbol's path is "/mirror" followed by the full install
    // path. "$ROOT" in the expected line comes from Normalized, not from the writer.
    const std::string text = Write(2);
    EXPECT_NE(text.find("  <reuse_archive path=\"\\mirror$ROOT\\game\\Primer.KVR\" />\r\n"), std::string::npos)
        << text;
}

// Reuse records alone write nothing; the section depends on there being migration records.
TEST_F(MigrationSectionTest, NothingWithoutMigrationRecords) {
    patcher_.migrateMap.clear();
    patcher_.reuseMap[1] = {"Data\\a.KVR", "base"};
    EXPECT_EQ(Write(2), "<install>\r\n\r\n</install>\r\n");
}

}  // namespace
