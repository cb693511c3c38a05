// The archive target over scratch install folders: compression by extension, created and opened
// archives (version 3 with its chunk size), delete markers, empty names and null handles, disk
// space counted on growth and shrink, and the release of a target never opened.
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTargetTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;

using InstallerTesting::NormalUninstall;
// Fixture whose Fill takes a target through its whole life. Tests then read the archive back from
// disk, independent of the target that wrote it.
class KVRTargetTest : public InstallerTesting::ArchiveTargetTest {
protected:
    // Writes the outputs through a target and releases it; the release status.
    InstallerStatus Fill(KVRTarget& target, const std::vector<std::pair<std::string, std::string>>& outputs,
                         const std::string& options = "") {
        for (const auto& [name, data] : outputs) {
            uint32_t handle = 0;
            InstallerStatus opened = target.Open(name, "", static_cast<uint32_t>(data.size()), options, 0, &handle);
            EXPECT_EQ(opened.code, kInstallerSuccess) << opened.message;
            // An empty output gets no write at all; opening and closing must be enough to create
            // it.
            if (!data.empty()) {
                EXPECT_EQ(target.Write(handle, data.data(), static_cast<uint32_t>(data.size()), -1).code, kInstallerSuccess);
            }
            EXPECT_EQ(target.Close(handle).code, kInstallerSuccess);
        }
        // The release flushes and closes the archive and updates the disk space count, so callers
        // can check both as soon as Fill returns.
        return target.ReleaseTarget();
    }
};

// Needs no archive file, because ShouldCompress looks only at the name and flags and never opens
// the archive.
TEST_F(KVRTargetTest, StoredFormatsAndShadersAreNotCompressed) {
    KVRTarget target(ArchivePath("a.kvr"), 0, ConflictResolution::Replace(), NormalUninstall(), "");
    const struct {
        const char* name;
        bool compressed;
    } cases[] = {{"Music.OGG", false}, {"movie.Bik", false},  {"x.kvr", false},  {"Data\\OpenGLShaders\\a.glsl", false},
                 {"a.wav_", false},    {"b.zls", false},      {"a.txt", true},   {"noextension", true},
                 {"a.wav2", true},     {"Data.ogg\\a.txt", true}};
    // Flag 1 goes in, so a stored name must give back exactly 1 and a compressed one 1 | 0x200 =
    // 0x201. "Data.ogg\a.txt" shows that a dot in a folder name is not taken for the extension.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target.ShouldCompress(c.name, 1), c.compressed ? 0x201u : 1u);
    }
    EXPECT_TRUE(target.IsKVRTarget());
    EXPECT_FALSE(target.IsStreamingKVRTarget());
    EXPECT_EQ(target.GetDurationFactor(), 6.0f);
    EXPECT_EQ(target.GetDiskSpaceFactor(), 0.5f);
}

TEST_F(KVRTargetTest, AnEmptyFileBecomesANewArchiveAndAFullOneIsOpened) {
    for (int32_t version : {0, 3}) {
        SCOPED_TRACE(version);
        const std::string name = "v" + std::to_string(version) + ".kvr";
        // The file has to exist, since the target does not create a missing one; its zero length
        // is what selects the creation of a new archive.
        Testing::WriteWhole(Path("game/" + name), "");
        InstallerState::Instance().consumedDiskSpace = 0;
        KVRTarget target(ArchivePath(name), version, ConflictResolution::Replace(), NormalUninstall(), "");
        EXPECT_EQ(Fill(target, {{"Data\\a.txt", Testing::PatternBytes(50000, 1)}, {"b.ogg", "ogg data"}}).code,
                  kInstallerSuccess);
        EXPECT_EQ(InstallerTesting::ReadFromArchive(Path("game/" + name), "Data\\a.txt"), Testing::PatternBytes(50000, 1));
        // The baseline was 0 bytes, so the count must equal the whole file.
        EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, fs::file_size(Path("game/" + name)));
        uint64_t archive = 0;
        ASSERT_TRUE(SFileOpenArchive(Path("game/" + name).c_str(), 0, 0, &archive));
        // Compares two truths, so it also fails when version 0 yields a version 3 archive.
        EXPECT_EQ(SFileGetArchiveVersion(archive) >= 3, version == 3);
        if (version == 3) {
            EXPECT_EQ(SFileGetMD5ChunkSize(archive), 16384u);
        }
        // Closed before the second target opens the same file for writing.
        SFileCloseArchive(archive);

        // Opened again, the archive keeps its files and takes new ones; only the growth counts.
        const uint64_t before = fs::file_size(Path("game/" + name));
        InstallerState::Instance().consumedDiskSpace = 0;
        KVRTarget again(ArchivePath(name), version, ConflictResolution::Replace(), NormalUninstall(), "");
        EXPECT_EQ(Fill(again, {{"c.bin", Testing::PatternBytes(70000, 2)}}).code, kInstallerSuccess);
        EXPECT_EQ(InstallerTesting::ReadFromArchive(Path("game/" + name), "Data\\a.txt"), Testing::PatternBytes(50000, 1));
        EXPECT_EQ(InstallerTesting::ReadFromArchive(Path("game/" + name), "c.bin"), Testing::PatternBytes(70000, 2));
        // The second target took its baseline from the filled file, so only the bytes added by
        // c.bin and the rewritten tables may be counted.
        EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, fs::file_size(Path("game/" + name)) - before);
    }
}

TEST_F(KVRTargetTest, ChecksumSettingsFollowTheMode) {
    for (bool nonDestructive : {false, true}) {
        SCOPED_TRACE(nonDestructive);
        // The arguments are shared by the whole process, so each round starts from none and sets
        // argument 7 only for the second case.
        InstallerArgs::Clear();
        if (nonDestructive)
            InstallerArgs::Set("1", 7);
        const std::string name = nonDestructive ? "nd.kvr" : "n.kvr";
        Testing::WriteWhole(Path("game/" + name), "");
        KVRTarget target(ArchivePath(name), 0, ConflictResolution::Replace(), NormalUninstall(), "");
        uint64_t archive = 0;
        // Opening alone applies the settings, so no output is needed. They are read through the
        // same handle before the release closes it.
        ASSERT_EQ(target.GetKVRArchive(&archive).code, kInstallerSuccess);
        uint32_t flags = 0;
        EXPECT_TRUE(SFileGetChecksumFlags(archive, &flags));
        EXPECT_EQ(flags, nonDestructive ? 1u : 5u);
        std::vector<uint16_t> prefixes;
        EXPECT_TRUE(SFileGetPatchPrefixes(archive, &prefixes));
        EXPECT_EQ(prefixes, nonDestructive ? std::vector<uint16_t>{} : std::vector<uint16_t>{2});
        EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    }
}

TEST_F(KVRTargetTest, OpenTakesDeleteMarkersAndRefusesAnEmptyName) {
    Testing::WriteWhole(Path("game/m.kvr"), "");
    KVRTarget target(ArchivePath("m.kvr"), 0, ConflictResolution::Replace(), NormalUninstall(), "");
    // Starts non-zero to show that a refused Open resets the handle to 0.
    uint32_t handle = 5;
    InstallerStatus empty = target.Open("", "", 0, "", 0, &handle);
    EXPECT_EQ(empty.code, kInstallerError);
    EXPECT_EQ(empty.errorId, 108);
    EXPECT_NE(empty.message.find("<unknown>"), std::string::npos) << empty.message;
    EXPECT_NE(empty.message.find("(KVRTarget::Open/path)"), std::string::npos) << empty.message;
    EXPECT_EQ(handle, 0u);
    // Handle 0 stands for no file, and both ways of ending an output must accept it.
    EXPECT_EQ(target.Close(0).code, kInstallerSuccess);
    EXPECT_EQ(target.Discard(0).code, kInstallerSuccess);

    // A discarded output leaves no file behind.
    ASSERT_EQ(target.Open("gone.txt", "", 4, "", 0, &handle).code, kInstallerSuccess);
    EXPECT_EQ(target.Write(handle, "data", 4, -1).code, kInstallerSuccess);
    EXPECT_EQ(target.Discard(handle).code, kInstallerSuccess);
    // Goes on with the target that discarded gone.txt, so this also shows that a discard leaves
    // the archive usable for further outputs.
    EXPECT_EQ(Fill(target, {{"kept.txt", "kept"}}, "delete_marker/").code, kInstallerSuccess);
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Path("game/m.kvr"), "kept.txt"), "kept");
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Path("game/m.kvr"), "gone.txt"), "<no file>");

    // "delete_marker/1" writes the marker first; an empty value writes none.
    KVRTarget marked(ArchivePath("m.kvr"), 0, ConflictResolution::Replace(), NormalUninstall(), "");
    uint64_t archive = 0;
    ASSERT_EQ(marked.GetKVRArchive(&archive).code, kInstallerSuccess);
    EXPECT_EQ(Fill(marked, {{"marked.txt", "m"}}, "delete_marker/1").code, kInstallerSuccess);
    // Reading the content back proves the order: had the marker come after the file, the name
    // would read as deleted.
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Path("game/m.kvr"), "marked.txt"), "m") << "the file written over its marker";
}

TEST_F(KVRTargetTest, AReleaseOfATargetNeverOpenedDoesNothing) {
    // An arbitrary non-zero value, so that both an added amount and a reset to 0 would be noticed.
    InstallerState::Instance().consumedDiskSpace = 7;
    KVRTarget target(ArchivePath("never.kvr"), 0, ConflictResolution::Replace(), NormalUninstall(), "");
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, 7u);
    EXPECT_FALSE(fs::exists(Path("game/never.kvr")));

    // A missing archive file is reported by the operation that needed it, and tried again.
    uint64_t archive = 1;
    // The variable starts at 1 to show that a failed open clears it. The target was released just
    // before, which does not stop it from trying to open.
    InstallerStatus missing = target.GetKVRArchive(&archive);
    EXPECT_EQ(missing.code, kInstallerError);
    EXPECT_EQ(archive, 0u);
    uint32_t handle = 0;
    // The second attempt goes through Open and fails as well, since the first failure left nothing
    // behind that looks like an open archive.
    EXPECT_EQ(target.Open("a.txt", "", 1, "", 0, &handle).code, kInstallerError);
}

TEST_F(KVRTargetTest, ShrinkingCountsBack) {
    // A big file deleted and a small one written: the archive's size drops, and so does the count.
    Testing::WriteWhole(Path("game/s.kvr"), "");
    KVRTarget first(ArchivePath("s.kvr"), 0, ConflictResolution::Replace(), NormalUninstall(), "");
    ASSERT_EQ(Fill(first, {{"big.bin", Testing::PatternBytes(400000, 3)}}).code, kInstallerSuccess);
    // Signed, because the difference computed below is expected to be negative.
    const int64_t before = static_cast<int64_t>(fs::file_size(Path("game/s.kvr")));
    // Well above the 400000 bytes that can be given back, so the unsigned count does not fall
    // below zero.
    InstallerState::Instance().consumedDiskSpace = 1000000;
    KVRTarget second(ArchivePath("s.kvr"), 0, ConflictResolution::Replace(), NormalUninstall(), "");
    uint64_t archive = 0;
    // Must come before the delete: it opens the archive, which records the old size as the
    // baseline, and supplies the handle to delete with.
    ASSERT_EQ(second.GetKVRArchive(&archive).code, kInstallerSuccess);
    SFileDeleteFile(archive, "big.bin", 0);
    EXPECT_EQ(second.ReleaseTarget().code, kInstallerSuccess);
    const int64_t after = static_cast<int64_t>(fs::file_size(Path("game/s.kvr")));
    EXPECT_EQ(static_cast<int64_t>(InstallerState::Instance().consumedDiskSpace), 1000000 + (after - before));
}

// A writer killed at any point, or released while backing out, leaves the archive the next open
// finds as it was before that writer, or (once its release finished) with everything it wrote.
TEST_F(KVRTargetTest, AKilledOrBackedOutWriterLeavesTheArchiveWhole) {
    Testing::WriteWhole(Path("game/k.kvr"), "");
    {
        // A separate scope, so this target is gone before other writers open the same archive.
        KVRTarget first(ArchivePath("k.kvr"), 3, ConflictResolution::Replace(), NormalUninstall(), "");
        ASSERT_EQ(Fill(first, {{"old.txt", Testing::PatternBytes(30000, 4)}}).code, kInstallerSuccess);
    }
    const std::string original = Testing::PatternBytes(30000, 4);
    // Runs in the child process and returns its exit code: 0 when finished, 2 when an open failed,
    // 3 when the release failed.
    auto writeAll = [this] {
        KVRTarget target(ArchivePath("k.kvr"), 3, ConflictResolution::Replace(), NormalUninstall(), "");
        for (int i = 0; i < 40; ++i) {
            uint32_t handle = 0;
            // Size and pattern both depend on i, from 20000 bytes with seed 10 up to 58883 bytes
            // with seed 49, so swapped or cut content cannot pass for the right one.
            const std::string data = Testing::PatternBytes(20000 + 997 * i, 10 + i);
            if (target.Open("new" + std::to_string(i) + ".bin", "", static_cast<uint32_t>(data.size()), "", 0, &handle)
                    .code != kInstallerSuccess)
                return 2;
            target.Write(handle, data.data(), static_cast<uint32_t>(data.size()), -1);
            target.Close(handle);
        }
        return target.ReleaseTarget().code == kInstallerSuccess ? 0 : 3;
    };
    // Returns the number of new files found, 0 or 40 in a sound archive, or -1 when it does not
    // open. It uses its own archive object, so it sees only what reached the disk.
    auto check = [&](const char* what) -> int {
        SCOPED_TRACE(what);
        KVRArchive archive;
        if (archive.Open(Path("game/k.kvr"), 2000, 0).code != kInstallerSuccess) {
            ADD_FAILURE() << "the archive does not open";
            return -1;
        }
        Zentrova::Util::Buffer<0, unsigned char> buffer;
        // The old file must survive whatever happened to the writer, byte for byte.
        EXPECT_EQ(KVRFile::ReadEntireFile("old.txt", archive.GetHandle(), &buffer).code, kInstallerSuccess);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), original);
        // Either none of the new files or all of them.
        int present = 0;
        for (int i = 0; i < 40; ++i) {
            if (KVRFile::ReadEntireFile("new" + std::to_string(i) + ".bin", archive.GetHandle(), &buffer).code ==
                kInstallerSuccess) {
                ++present;
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size),
                          Testing::PatternBytes(20000 + 997 * i, 10 + i));
            }
        }
        // Any count in between would mean that a partly written change had become visible.
        EXPECT_TRUE(present == 0 || present == 40) << present;
        // The chunk size was set when the archive was created, and a killed writer must not lose
        // it.
        EXPECT_EQ(SFileGetMD5ChunkSize(archive.GetHandle()), 16384u);
        return present;
    };

    // A fixed seed gives the same delays in every test run. The first step yields 3554416254,
    // which shifted right by 8 and taken modulo 60000 is a delay of 24438 microseconds.
    uint32_t seed = 12345;
    int whole = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        seed = seed * 1103515245u + 12345u;
        const uint32_t delayUs = (seed >> 8) % 60000;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it runs none of the test framework's cleanup or
        // reporting a second time.
        if (child == 0) {
            ::_exit(writeAll());
        }
        ::usleep(delayUs);
        ::kill(child, SIGKILL);
        // Waiting makes sure the writer is gone before the archive is examined. The exit status is
        // not checked, because the child may have finished before the signal came; until this wait
        // its process id stays reserved, so the signal cannot hit another process.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // After a finished writer the new files are all present, and later runs would find 40
        // whether their own writer succeeded or not. Deleting them makes the next run meaningful
        // again.
        if (check("after the kill") == 40) {
            ++whole;
            // Start again from the old archive alone.
            KVRTarget reset(ArchivePath("k.kvr"), 3, ConflictResolution::Replace(), NormalUninstall(), "");
            uint64_t archive = 0;
            ASSERT_EQ(reset.GetKVRArchive(&archive).code, kInstallerSuccess);
            for (int i = 0; i < 40; ++i)
                SFileDeleteFile(archive, ("new" + std::to_string(i) + ".bin").c_str(), 0);
            ASSERT_EQ(reset.ReleaseTarget().code, kInstallerSuccess);
        }
    }
    // How many writers finish depends on the speed of the machine, so the number is recorded and
    // not asserted.
    RecordProperty("WritersThatFinished", whole);

    // A release while the run backs out writes nothing of the change.
    {
        KVRTarget target(ArchivePath("k.kvr"), 3, ConflictResolution::Replace(), NormalUninstall(), "");
        uint32_t handle = 0;
        ASSERT_EQ(target.Open("backedout.bin", "", 5, "", 0, &handle).code, kInstallerSuccess);
        target.Write(handle, "bytes", 5, -1);
        target.Close(handle);
        // Requested after the output is closed and before the release, so that ReleaseTarget takes
        // its backing-out branch with a complete new file pending.
        InstallerEngine::RequestBackout();
        target.ReleaseTarget();
        // The request is global state and would make every later release back out too.
        InstallerEngine::ResetBackout();
    }
    // Checks that old.txt is intact and that the new files are all there or all absent; the
    // backed-out file itself is looked up below.
    check("after the backed-out release");
    KVRArchive archive;
    ASSERT_EQ(archive.Open(Path("game/k.kvr"), 2000, 0).code, kInstallerSuccess);
    Zentrova::Util::Buffer<0, unsigned char> buffer;
    // Written and closed without a reported problem, the file must still be absent, because only a
    // normal release makes outputs permanent.
    EXPECT_EQ(KVRFile::ReadEntireFile("backedout.bin", archive.GetHandle(), &buffer).code, kInstallerError);
}

}  // namespace
