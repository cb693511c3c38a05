// The streamed archive target over preallocated archives our writer made, turned into storage files
// with a trailer: compression choices, the lazy open, positioned writes (and a full disk), marks
// through the storage record, the conflict check's three cases, the manifest entry, and the
// version that only a release after a clean build records.
#include "Duvaz/AgentInstaller/Source/Targets/StreamingKVRTarget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTargetTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/PartialFile.h"
#include "System/Streaming/StreamingSessionSupport.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
namespace File = Zentrova::File;
using Zentrova::Streaming::Manifests::FileItem;

using InstallerTesting::NormalUninstall;

// A layer over the file stack whose writes and flushes fail while it is armed, as on a full disk.
bool g_failWrites = false;

// The slot number is a template argument, so one function body yields a separate handler for each
// entry of the layer's table, and each handler knows at compile time which request it serves.
// While the flag is off, every request goes to the layer below unchanged, so pushing the layer
// alone changes nothing.
template <uint32_t Slot>
bool FailWritesWhenArmed(File::StackRef& self, File::Request* request) {
    // These four slots are the ones that change or commit the file. Opens, reads and closes still
    // pass down while armed, so a failure in a test comes from the attempt to store data and not
    // from reaching the file.
    if (g_failWrites && (Slot == File::kSlotWrite || Slot == File::kSlotWriteAt || Slot == File::kSlotFlush ||
                         Slot == File::kSlotSetEndOfFile)) {
        // The target tells a full disk from other failures by the recorded error, so returning
        // false alone would not be enough: Write answers errorId 105 for this code and 108 for the
        // other failures tested below.
        Zentrova::Error::SetError(Zentrova::Error::kDiskFull, "no space left (test)", Zentrova::Error::kCategoryFile);
        return false;
    }
    return File::PassDown(self, request);
}

// The pack expansion puts the handlers in the order of the sequence, so entry n of the table holds
// the handler for slot n. The sequence must run from 0 without gaps, or a handler would judge
// requests by another slot's number.
template <uint32_t... Slots>
constexpr File::StackOps MakeFailingLayer(std::integer_sequence<uint32_t, Slots...>) {
    return File::StackOps{{&FailWritesWhenArmed<Slots>...}};
}

// The sequence is as long as kSlotCount, so a slot added to the file stack gets its handler here
// by itself. FullDisk pushes and pops the layer by this object's address, so it has to be one
// object that outlives each FullDisk.
const File::StackOps kFailingLayer = MakeFailingLayer(std::make_integer_sequence<uint32_t, File::kSlotCount>{});

// Keeps the failing layer on the current file stack for as long as the object lives. The layer
// starts disarmed, so a test can create the object first and arm it just around the call that
// should fail.
class FullDisk {
public:
    FullDisk() {
        File::GetPathKind("/");
        File::PushLayer(File::GetCurrentStack(), &kFailingLayer);
    }
    // The flag is global, so it is cleared here as well as by the tests: a failed assertion may
    // leave the scope before Arm(false), and the next FullDisk would then start out armed.
    ~FullDisk() {
        g_failWrites = false;
        File::PopLayer(File::GetCurrentStack(), &kFailingLayer);
    }
    void Arm(bool armed) { g_failWrites = armed; }
};

// The magic of the 24-byte storage trailer at the end of a file.
std::string TrailerMagic(const std::string& file) { return file.size() < 24 ? "" : file.substr(file.size() - 24, 4); }

// Fixture for archives that are plain local files. The back-out request, the manifest and the
// UpgradeInstall condition are process-wide and would leak from one test into the next, so they
// are put back around each test, inside the set-up and tear-down of the base fixture.
class StreamingKVRTargetTest : public InstallerTesting::ArchiveTargetTest {
protected:
    void SetUp() override {
        ArchiveTargetTest::SetUp();
        InstallerEngine::ResetBackout();
        Zentrova::Streaming::ReleaseManifest();
    }
    void TearDown() override {
        InstallerEngine::ResetBackout();
        Conditions::SetCondition("UpgradeInstall", false);
        Zentrova::Streaming::ReleaseManifest();
        ArchiveTargetTest::TearDown();
    }

    // A preallocated streamed archive: our writer's archive holding `blob` stored, whose bytes are
    // then zeroed as the planning leaves them, made a complete storage file of the given version.
    // Answers the blob's offset in the file and the archive's data size.
    std::pair<uint64_t, uint64_t> Preallocate(const std::string& name, const std::string& blob, int32_t version) {
        // This helper returns a value, so it reports problems with EXPECT: the ASSERT macros can
        // only be used in functions returning void.
        const std::string path = Path("game/" + name);
        // The release test calls this once per case with the same name. Removing the file first
        // keeps the previous round's archive and trailer from being carried into the new one.
        fs::remove(path);
        InstallerTesting::WriteArchive(path, {{"Data\\blob.bin", blob}, {"readme.txt", "streamed"}}, 0);
        std::string bytes = Testing::ReadWhole(path);
        // The blob is stored uncompressed, so its bytes can be searched for in the finished
        // archive. It must occur exactly once, since a second match would leave it unclear which
        // range is the file's data.
        const size_t at = bytes.find(blob);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(bytes.find(blob, at + 1), std::string::npos);
        // The replacement has the same length, so offsets and total size stay as the archive's
        // tables describe them; just the contents of the blob are gone.
        bytes.replace(at, blob.size(), std::string(blob.size(), '\0'));
        Testing::WriteWhole(path, bytes);
        // Opening the file as storage with its full size and a version is what gives it the
        // trailer. The pointer goes out of scope on return, so the storage object is gone before a
        // target opens the same path.
        std::unique_ptr<Zentrova::Storage::PartialFile> storage(
            Zentrova::Storage::OpenLocalPartialFile(path.c_str(), bytes.size(), version, nullptr));
        EXPECT_NE(storage, nullptr);
        // The size was taken before the trailer was added, so it is the data size that the
        // manifest and the trailer check compare, and not the length of the file on disk.
        return {at, bytes.size()};
    }
    // The manifest entry of an archive, marked as the streaming layer leaves it alone while built.
    void AddEntry(const std::string& name, uint64_t size, int32_t version) {
        // The version passed here is the manifest's claim and is independent of the one in the
        // trailer. Tests give the two different values to make an archive count as not current.
        FileItem item(Path("game/" + name));
        item.size = static_cast<int64_t>(size);
        item.fileVersion = version;
        item.streamed = true;
        // An ASSERT in a helper leaves the helper alone, not the calling test. A failed insertion
        // is reported, but the test goes on without the entry.
        ASSERT_GE(Zentrova::Streaming::GetManifestInfo()->AddFile(Path("game/" + name).c_str(), item), 0);
    }
    // Asks both lookups of the manifest, so an entry is found whichever of them answers for it.
    // Null means that neither knows the path.
    const FileItem* Entry(const std::string& name) {
        auto manifest = Zentrova::Streaming::GetManifestInfo();
        const FileItem* entry = manifest->FindFile(Path("game/" + name).c_str());
        return entry != nullptr ? entry : manifest->GetUnstreamedFile(Path("game/" + name).c_str());
    }
    // False also covers a file that cannot be opened, so a negative expectation does not by itself
    // prove that a different trailer is there. The release test therefore checks the old version
    // alongside the new one.
    bool TrailerRecords(const std::string& name, uint64_t size, int32_t version) {
        File::FileHandle* file = nullptr;
        if (!File::Open(Path("game/" + name).c_str(), File::kModeRead | File::kModeExisting, &file))
            return false;
        const bool ok = Zentrova::Storage::CheckStorageFileTrailer(file, size, version);
        File::Close(file);
        return ok;
    }
};

// The decision rests on the name alone: the target is never opened and x.kvr need not exist.
// Extensions and sound names are matched without regard to case. Sounds in .ogg stay stored except
// for particular names, and the number counts too: OneShot.3 and OneShot.10 are compressed while
// OneShot.9 is not, so the rule is not a simple range.
TEST(StreamingKVRTargetCompression, StoredFormatsSwfAndTheCompressedSounds) {
    StreamingKVRTarget target("x.kvr", ConflictResolution::Replace(), NormalUninstall());
    const struct {
        const char* name;
        bool compressed;
    } cases[] = {
        {"a.swf", false},
        {"b.SWF", false},
        {"Sound\\Emitter_ICR_Glimmerfen_OneShot.3.ogg", true},
        {"Sound\\emitter_icr_glimmerfen_oneshot.10.OGG", true},
        {"Sound\\Emitter_ICR_Glimmerfen_OneShot.9.ogg", false},
        {"Music\\VazaruRivEdevaDozar.1.ogg", true},
        {"Music\\theme.ogg", false},
        {"Art\\x.jpg", false},
        {"Shaders\\OpenGLShaders\\a.txt", false},
        {"Data\\a.txt", true},
        {"noextension", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compression adds the bit 0x200 and keeps the flags passed in: 0x10 becomes 0x210 for a
        // compressed name and stays 0x10 for a stored one.
        EXPECT_EQ(target.ShouldCompress(c.name, 0x10), c.compressed ? 0x210u : 0x10u);
    }
    // The archive target compresses what this one keeps stored.
    KVRTarget archive("x.kvr", 0, ConflictResolution::Replace(), NormalUninstall(), "");
    // Starting from no flags, the same .swf name gets 0x200 here, so the streamed target needs its
    // own rule and cannot inherit this one.
    EXPECT_EQ(archive.ShouldCompress("a.swf", 0), 0x200u);
}

TEST_F(StreamingKVRTargetTest, TheArchiveOpensOnceAndIsNeverCreated) {
    // Constructing a target over a missing archive is no error. The file is first looked for when
    // something needs the archive, here by Open.
    StreamingKVRTarget missing(ArchivePath("missing.kvr"), ConflictResolution::Replace(), NormalUninstall());
    // Starts at a value other than zero, so that the check below proves that a refused Open clears
    // the handle and does not merely leave it alone.
    uint32_t handle = 7;
    const InstallerStatus refused = missing.Open("a", "", 1, "", 0, &handle);
    EXPECT_EQ(refused.code, kInstallerError);
    EXPECT_EQ(refused.errorId, 108);
    // The message names GetKVRArchive although Open was called, which shows that the lazy open
    // behind both calls is the place that fails.
    EXPECT_NE(refused.message.find("(StreamingKVRTarget::GetKVRArchive)"), std::string::npos) << refused.message;
    EXPECT_NE(refused.message.find(Path("game/missing.kvr")), std::string::npos) << refused.message;
    EXPECT_EQ(handle, 0u);
    EXPECT_FALSE(fs::exists(Path("game/missing.kvr")));
    // Releasing a target whose archive never opened is a success, so callers need not track
    // whether the open worked.
    EXPECT_EQ(missing.ReleaseTarget().code, kInstallerSuccess);

    Preallocate("s.kvr", Testing::PatternBytes(5000, 3), 1);
    StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
    uint32_t first = 0, second = 0;
    // Neither "a" nor "b" is in this archive, and both opens succeed. Open hands out access to the
    // archive and does not look up the name; the place of the data comes later, from the offset
    // given to Write.
    ASSERT_EQ(target.Open("a", "", 10, "", 0, &first).code, kInstallerSuccess);
    ASSERT_EQ(target.Open("b", "", 20, "", 0, &second).code, kInstallerSuccess);
    EXPECT_NE(first, 0u);
    // Both files get one handle, because it stands for the archive as a whole and not for a single
    // file in it.
    EXPECT_EQ(first, second);
    uint64_t archive1 = 0, archive2 = 0;
    EXPECT_EQ(target.GetKVRArchive(&archive1).code, kInstallerSuccess);
    EXPECT_EQ(target.GetKVRArchive(&archive2).code, kInstallerSuccess);
    EXPECT_EQ(archive1, archive2);
    // Close does not end the shared handle, as the Discard of the same value after it still
    // succeeds. Otherwise, closing one file would cut off the others that are being written.
    EXPECT_EQ(target.Close(first).code, kInstallerSuccess);
    EXPECT_EQ(target.Discard(first).code, kInstallerSuccess);
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    // The handle ends with the target: after the release its number no longer resolves to
    // anything.
    EXPECT_EQ(RepackHandles::Get(first), nullptr);
}

TEST_F(StreamingKVRTargetTest, WritesFillTheirBlockAtTheOffset) {
    const std::string blob = Testing::PatternBytes(70000, 5);
    const auto [offset, size] = Preallocate("s.kvr", blob, 1);
    // Shows that the zeroed archive does not yet yield the blob, so the match at the end can only
    // come from the writes below.
    ASSERT_NE(InstallerTesting::ReadFromArchive(ArchivePath("s.kvr"), "Data\\blob.bin"), blob);
    StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
    uint32_t handle = 0;
    ASSERT_EQ(target.Open("Data\\blob.bin", "", static_cast<uint32_t>(blob.size()), "", 0, &handle).code,
              kInstallerSuccess);
    // Two pieces, the later one first: each lands at its own offset, whatever the file position.
    const size_t half = 40000;
    // This piece holds the last 30000 of the 70000 bytes and goes to offset + 40000. The next
    // write puts the first 40000 at offset, so the two meet without gap or overlap.
    EXPECT_EQ(target.Write(handle, blob.data() + half, static_cast<uint32_t>(blob.size() - half),
                           static_cast<int64_t>(offset + half)).code,
              kInstallerSuccess);
    EXPECT_EQ(target.Write(handle, blob.data(), static_cast<uint32_t>(half), static_cast<int64_t>(offset)).code,
              kInstallerSuccess);
    // The target is released before the archive is read back, so the check sees what is on disk
    // once the target has let go of the file.
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    EXPECT_EQ(InstallerTesting::ReadFromArchive(ArchivePath("s.kvr"), "Data\\blob.bin"), blob);
    // The neighbouring file still reads correctly, so the writes stayed inside the block they were
    // aimed at.
    EXPECT_EQ(InstallerTesting::ReadFromArchive(ArchivePath("s.kvr"), "readme.txt"), "streamed");
    EXPECT_TRUE(TrailerRecords("s.kvr", size, 1));  // the storage file keeps its trailer
}

// A full disk has its own error number, 105, while other write failures share 108. Both kinds are
// provoked on one open target, which also shows that a failed write does not make the release
// fail.
TEST_F(StreamingKVRTargetTest, AFailedWriteSaysWhetherTheDiskWasFull) {
    const auto [offset, size] = Preallocate("s.kvr", Testing::PatternBytes(5000, 3), 1);
    StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
    uint32_t handle = 0;
    ASSERT_EQ(target.Open("a", "", 10, "", 0, &handle).code, kInstallerSuccess);
    {
        // The layer is pushed after the archive is open, and the inner scope pops it before the
        // next failures are provoked, so those cannot come from the simulated full disk.
        FullDisk disk;
        disk.Arm(true);
        const InstallerStatus full = target.Write(handle, "abcd", 4, static_cast<int64_t>(offset));
        disk.Arm(false);
        EXPECT_EQ(full.code, kInstallerError);
        EXPECT_EQ(full.errorId, 105);
        EXPECT_NE(full.message.find("(StreamingKVRTarget::Write)"), std::string::npos) << full.message;
        EXPECT_NE(full.message.find(Path("game/s.kvr")), std::string::npos) << full.message;
    }
    // Drops the error left by the failed write. If it stayed current, the next failure could be
    // taken for a full disk as well.
    Zentrova::Error::SetCurrentRecord(nullptr);
    const InstallerStatus other = target.Write(handle, "abcd", 4, -1);  // no such offset
    EXPECT_EQ(other.code, kInstallerError);
    EXPECT_EQ(other.errorId, 108);
    // A number this target did not hand out is refused with the general error instead of being
    // written to the open archive.
    const InstallerStatus unknown = target.Write(handle + 1000, "abcd", 4, 0);
    EXPECT_EQ(unknown.errorId, 108);
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    (void)size;
}

TEST_F(StreamingKVRTargetTest, ConflictCheckRegistersOnlyWhatIsMissingOrNotCurrent) {
    // The trailer on disk records version 4 and the true data size for every case. The cases vary
    // just the manifest's side, the condition and the name of the archive.
    const auto [offset, size] = Preallocate("s.kvr", Testing::PatternBytes(5000, 3), 4);
    (void)offset;
    const struct {
        const char* what;
        bool upgrade;
        const char* archive;
        int32_t manifestVersion;
        uint64_t manifestSize;
        bool current;
        bool registered;
    } cases[] = {
        {"plain install, archive there", false, "s.kvr", 9, size, false, false},
        {"upgrade, trailer of the manifest's size and version", true, "s.kvr", 4, size, true, false},
        {"upgrade, trailer of another version", true, "s.kvr", 5, size, false, true},
        {"upgrade, trailer of another size", true, "s.kvr", 4, size + 1, false, true},
        {"plain install, archive missing", false, "gone.kvr", 4, size, false, true},
    };
    // A plain install asks only whether the archive exists: in the first case the manifest says 9
    // and the trailer 4, so it is not current, yet nothing is registered. An upgrade also requires
    // trailer and manifest to agree, so 5 against 4, or a size one byte larger, registers the
    // archive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty manifest, because the entry for s.kvr from the case before
        // would still be there with other values.
        Zentrova::Streaming::ReleaseManifest();
        AddEntry(c.archive, c.manifestSize, c.manifestVersion);
        Conditions::SetCondition("UpgradeInstall", c.upgrade);
        // A registration lasts as long as the conflict manager's run. Without a new run for each
        // case, an archive registered earlier would still answer as changed in the later ones.
        InstallerTesting::EndConflictManagerRun();
        InstallerTesting::BeginConflictManagerRun(ConvertToInstallerPath(Path("game")) + "\\", Path("journals"));
        StreamingKVRTarget target(ArchivePath(c.archive), ConflictResolution::Replace(), NormalUninstall());
        EXPECT_EQ(StreamingKVRTarget::IsArchiveCurrent(ArchivePath(c.archive)), c.current);
        // Results up to a warning are accepted, since the subject here is what gets registered and
        // not which of the milder codes comes back.
        EXPECT_LE(target.ConflictCheck().code, kInstallerWarning);
        EXPECT_EQ(ConflictManager::Instance().IsChangedInLaterPass(0, ArchivePath(c.archive)), c.registered);
    }
    // Without a manifest entry nothing is current.
    Zentrova::Streaming::ReleaseManifest();
    // The file and its trailer are still on disk, but with no entry there is no expected size or
    // version to compare them with.
    EXPECT_FALSE(StreamingKVRTarget::IsArchiveCurrent(ArchivePath("s.kvr")));
}

// Trailer and manifest both start at version 2 and the target is told 8. After a clean build both
// must say 8; after each other ending both must still say 2, so an unfinished archive cannot pass
// for the new version.
TEST_F(StreamingKVRTargetTest, TheReleaseRecordsTheVersionOnlyAfterACleanBuild) {
    enum Ending { kClean, kVersionZero, kBackOut, kFailedClose };
    const struct {
        const char* what;
        Ending ending;
        bool recorded;
    } cases[] = {
        {"clean build", kClean, true},
        {"version 0", kVersionZero, false},
        {"back-out", kBackOut, false},
        {"failed close", kFailedClose, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The back-out request is process-wide, so the one made by the third case would otherwise
        // still stand in the fourth.
        InstallerEngine::ResetBackout();
        Zentrova::Streaming::ReleaseManifest();
        // Rebuilt for each case, because the clean build leaves version 8 in the trailer.
        const auto [offset, size] = Preallocate("s.kvr", Testing::PatternBytes(5000, 3), 2);
        (void)offset;
        AddEntry("s.kvr", size, 2);
        StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
        // The version may be set before the archive is open. Zero is accepted without an error,
        // but the release then records nothing.
        EXPECT_EQ(target.SetKVRVersion(c.ending == kVersionZero ? 0 : 8).code, kInstallerSuccess);
        uint64_t archive = 0;
        ASSERT_EQ(target.GetKVRArchive(&archive).code, kInstallerSuccess);
        InstallerStatus released;
        if (c.ending == kFailedClose) {
            // The tables must be written at the close, and the disk takes nothing.
            ASSERT_TRUE(SFileDeleteFile(archive, "readme.txt", 0));
            // The disk is armed after the deletion has succeeded, so the failure falls on the
            // close alone. With no pending change the close might have nothing to write and could
            // not fail.
            FullDisk disk;
            disk.Arm(true);
            released = target.ReleaseTarget();
            disk.Arm(false);
            EXPECT_EQ(released.code, kInstallerError);
            // A full disk at the close is reported with the general number 108, unlike the 105
            // that Write gives for the same cause.
            EXPECT_EQ(released.errorId, 108);
        } else {
            // A requested back-out is no failure of the release: it still closes the archive and
            // reports success, and just leaves the version alone.
            if (c.ending == kBackOut)
                InstallerEngine::RequestBackout();
            released = target.ReleaseTarget();
            EXPECT_EQ(released.code, kInstallerSuccess) << released.message;
        }
        ASSERT_NE(Entry("s.kvr"), nullptr);
        EXPECT_EQ(Entry("s.kvr")->GetFileVersion(), c.recorded ? 8 : 2);
        // The skip flag stands again after the trailer was written.
        EXPECT_NE(Zentrova::Streaming::GetManifestInfo()->FindFile(Path("game/s.kvr").c_str()), nullptr);
        EXPECT_EQ(TrailerRecords("s.kvr", size, 8), c.recorded);
        EXPECT_EQ(TrailerRecords("s.kvr", size, 2), !c.recorded);
        // Holds for every ending, because trailer and manifest move together: they agree on 8 or
        // on 2. Updating just one of them would make the archive look out of date.
        EXPECT_EQ(StreamingKVRTarget::IsArchiveCurrent(ArchivePath("s.kvr")), true);
        // The trailer must still be the last 24 bytes of the file, even after the failed close;
        // otherwise the file would no longer be recognised as storage.
        EXPECT_EQ(TrailerMagic(Testing::ReadWhole(Path("game/s.kvr"))), "ptv3");
        EXPECT_FALSE(fs::exists(Path("game/s.kvr.lock")));
    }
}

TEST_F(StreamingKVRTargetTest, TheManifestEntryLastsUntilTheRelease) {
    const auto [offset, size] = Preallocate("s.kvr", Testing::PatternBytes(5000, 3), 1);
    (void)offset;
    // The name is a placeholder. Just the size and version are meant to be taken over, and the
    // path comes from the argument of AddManifestEntry.
    FileItem item("template");
    item.size = static_cast<int64_t>(size);
    item.fileVersion = 3;
    {
        StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
        target.AddManifestEntry(ArchivePath("s.kvr"), item);
        const FileItem* entry = Entry("s.kvr");
        ASSERT_NE(entry, nullptr);
        // The entry carries the archive's native path and not the item's "template", so lookups by
        // path can find it.
        EXPECT_EQ(entry->fullPath, Path("game/s.kvr"));
        EXPECT_EQ(entry->size, static_cast<int64_t>(size));
        EXPECT_EQ(entry->GetFileVersion(), 3);
        EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
        // The target takes back the entry it added itself, so the manifest is left as it was
        // before the target was used.
        EXPECT_EQ(Entry("s.kvr"), nullptr);
    }
    // An entry that was there before is neither replaced nor removed.
    AddEntry("s.kvr", size, 6);
    StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
    target.AddManifestEntry(ArchivePath("s.kvr"), item);
    // The item says version 3 and the existing entry says 6. The result 6 shows that adding leaves
    // a known path untouched.
    EXPECT_EQ(Entry("s.kvr")->GetFileVersion(), 6);
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    // The target must remember whether the entry was its own. Removing by path alone would delete
    // the one that was there before.
    ASSERT_NE(Entry("s.kvr"), nullptr);
    EXPECT_EQ(Entry("s.kvr")->GetFileVersion(), 6);
}

// No archive is made for this test, so the refusals must come before any attempt to open the file.
TEST_F(StreamingKVRTargetTest, ArchiveOnlyCallsOfTheArchiveTargetAreRefused) {
    StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
    EXPECT_TRUE(target.IsWholeFileTarget());
    EXPECT_TRUE(target.IsKVRTarget());
    EXPECT_TRUE(target.IsStreamingKVRTarget());
    EXPECT_EQ(target.GetDurationFactor(), 6.0f);
    EXPECT_EQ(target.GetDiskSpaceFactor(), 0.5f);
    // The refusal does not look at its argument, so null is enough. The message names
    // RepackTarget, the place where the general refusal is worded.
    const InstallerStatus bits = target.SetBitField(nullptr);
    EXPECT_EQ(bits.code, kInstallerError);
    EXPECT_EQ(bits.errorId, 111);
    EXPECT_EQ(bits.message, "Current target does not support BitFields. (RepackTarget::SetBitField)");
    KVRFile source;
    const InstallerStatus copy = target.DoKVRCopy(source, "a");
    EXPECT_EQ(copy.errorId, 111);
    EXPECT_EQ(copy.message, "Current target is not an KVR archive. (RepackTarget::DoKVRCopy)");
}

// Marks go to the file's own storage record: the range turns local without a byte fetched or
// written, and the process-wide mark-only switch, which other threads' writes would see, stays off.
class StreamingKVRTargetMarks : public Testing::StreamingSession {
protected:
    // The session is set up first, because the conflict manager's run is given the session's
    // install path. Tear-down goes the other way round and ends the run before the session.
    void SetUp() override {
        StreamingSession::SetUp();
        InstallerTesting::BeginConflictManagerRun(ConvertToInstallerPath(install_) + "\\", Path("journals"));
        InstallerState::Instance().passCounter = 1;
        InstallerEngine::ResetBackout();
    }
    void TearDown() override {
        InstallerState::Instance().passCounter = 0;
        InstallerTesting::EndConflictManagerRun();
        StreamingSession::TearDown();
    }
};

TEST_F(StreamingKVRTargetMarks, MarkWrittenMarksThroughTheStorageRecordOnly) {
    // The archive is built locally and then served, so the session's copy starts with ranges that
    // are not local. A preallocated file would already be complete and could not show a change.
    InstallerTesting::WriteArchive(Path("made.kvr"), {{"Data\\blob.bin", Testing::PatternBytes(200000, 8)}}, 0);
    ASSERT_TRUE(Start(Serve("s.kvr", Testing::ReadWhole(Path("made.kvr")))));
    StreamingKVRTarget target(ConvertToInstallerPath(Local("s.kvr")), ConflictResolution::Replace(), NormalUninstall());
    uint32_t handle = 0;
    ASSERT_EQ(target.Open("Data\\blob.bin", "", 0, "", 0, &handle).code, kInstallerSuccess);
    Zentrova::Storage::StorageRef record = Zentrova::Storage::GetStorageRecord(Local("s.kvr").c_str(), true);
    ASSERT_TRUE(record);
    // The marked range starts at 81920 and covers 32768 bytes, ending at 114688, inside the 200000
    // bytes served.
    const uint64_t offset = 5 * 16384;
    // Needed as a starting point: if the range were already local, the check after the mark would
    // prove nothing.
    ASSERT_FALSE(record->IsLocal(offset, 2 * 16384));
    // Counted right before the mark, so requests made while opening the archive are not blamed on
    // it.
    const size_t requests = ContentRequests(*server_).size();
    EXPECT_EQ(target.MarkWritten(handle, 2 * 16384, static_cast<int64_t>(offset)).code, kInstallerSuccess);
    EXPECT_TRUE(record->IsLocal(offset, 2 * 16384));
    // The 16384 bytes right after the range stay missing, so the mark is not rounded up past the
    // length it was given.
    EXPECT_FALSE(record->IsLocal(offset + 2 * 16384, 16384));
    EXPECT_FALSE(Zentrova::Streaming::GetMarkOnlyWrites());
    EXPECT_EQ(ContentRequests(*server_).size(), requests);
    // Lets go of the test's own reference before the release, so that it does not keep the record
    // in use while the target closes the file.
    record = Zentrova::Storage::StorageRef();
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
}

// The archive is a finished local file with no running session behind it, so there is no storage
// record to mark, and the call must fail instead of reporting a range as written.
TEST_F(StreamingKVRTargetTest, MarkWrittenOnAFileWithoutStorageFails) {
    Preallocate("s.kvr", Testing::PatternBytes(5000, 3), 1);
    StreamingKVRTarget target(ArchivePath("s.kvr"), ConflictResolution::Replace(), NormalUninstall());
    uint32_t handle = 0;
    ASSERT_EQ(target.Open("a", "", 10, "", 0, &handle).code, kInstallerSuccess);
    const InstallerStatus marked = target.MarkWritten(handle, 16, 0);
    EXPECT_EQ(marked.code, kInstallerError);
    EXPECT_EQ(marked.errorId, 108);
    // The message names Write although MarkWritten was called, so whoever reads a log cannot tell
    // the two apart by this text.
    EXPECT_NE(marked.message.find("(StreamingKVRTarget::Write)"), std::string::npos) << marked.message;
    // The process-wide switch must be off after a failure too, or later writes elsewhere would
    // mark ranges without storing their data.
    EXPECT_FALSE(Zentrova::Streaming::GetMarkOnlyWrites());
    EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
}

}  // namespace
