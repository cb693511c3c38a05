// The migration in place over storage files made from our writer's archives: whether a migration
// is done, the old archive's files that are wholly local, the reuse or remaking of the file (an
// interrupted migration keeps its bitfield), the kept files marked local, and the walk of the plan
// into work orders.
#include "Duvaz/AgentInstaller/Source/Jobs/MigratedArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTargetTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparationTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/StreamingKVRTarget.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/PartialFile.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
namespace File = Zentrova::File;
using Zentrova::Storage::PartialFile;

// The file's storage view, read as it lies on disk; null when it has none.
struct StorageView {
    // Opens for writing as well, because tests also use the view to mark chunks. The view stays
    // null if the file does not open or has no storage data, so callers assert on it first.
    explicit StorageView(const std::string& path) {
        if (File::Open(path.c_str(), File::kModeRead | File::kModeWrite | File::kModeExisting, &file)) {
            view.reset(PartialFile::Open(file, false, true));
        }
    }
    // The view works through the handle and has to go first.
    ~StorageView() {
        view.reset();
        if (file != nullptr)
            File::Close(file);
    }
    File::FileHandle* file = nullptr;
    std::unique_ptr<PartialFile> view;
};

// Passes the expected size and version to the same check the migration uses. A file that cannot be
// opened counts as not matching.
bool TrailerShows(const std::string& path, uint64_t size, int32_t version) {
    File::FileHandle* file = nullptr;
    if (!File::Open(path.c_str(), File::kModeRead | File::kModeExisting, &file))
        return false;
    const bool shows = Zentrova::Storage::CheckStorageFileTrailer(file, size, version);
    File::Close(file);
    return shows;
}

// Gives each test one archive path, game/Data/a.kvr, and helpers that put a storage file of a
// chosen version and bitfield there.
class MigratedArchiveTest : public InstallerTesting::StreamedArchiveTest {
protected:
    void SetUp() override {
        StreamedArchiveTest::SetUp();
        // The folder must exist before a test writes the archive into it.
        fs::create_directories(Path("game/Data"));
        InstallLog::Instance().Clear();
        archive_ = Path("game/Data/a.kvr");
    }
    void TearDown() override {
        InstallLog::Instance().Clear();
        StreamedArchiveTest::TearDown();
    }
    // Our writer's archive (files stored) made a storage file of the version with the given byte
    // ranges local; answers its data size.
    uint64_t WriteStorageArchive(const InstallerTesting::ArchiveFiles& files, int32_t version,
                                 const std::vector<std::pair<uint64_t, uint32_t>>& local) {
        // Tests call this more than once; removing the file keeps an earlier trailer and bitfield
        // from surviving.
        fs::remove(archive_);
        InstallerTesting::WriteArchive(archive_, files, 0);
        // Measured before the storage view is added, so it is the size of the data alone, which is
        // what a manifest entry holds.
        const uint64_t size = fs::file_size(archive_);
        std::unique_ptr<PartialFile> storage(Zentrova::Storage::OpenLocalPartialFile(archive_.c_str(), size, version, nullptr));
        EXPECT_NE(storage, nullptr);
        if (storage) {
            // The data is all there, yet only the named ranges count as local.
            storage->MarkRemote(0, size);
            for (const auto& [offset, length] : local)
                storage->MarkLocal(offset, length);
            // The code under test opens the file afresh, so the marks must be on disk before this
            // returns.
            storage->Flush();
        }
        return size;
    }
    // Where each file's stored bytes lie in the archive, and how many.
    std::pair<uint64_t, uint64_t> Placement(const std::string& name) {
        // Reads the offsets through the archive itself, so tests do not depend on how the writer
        // lays files out.
        uint64_t handle = 0;
        EXPECT_TRUE(SFileOpenArchive(archive_.c_str(), 0, 0, &handle));
        SFileHandle* file = nullptr;
        EXPECT_TRUE(SFileOpenFile(handle, name.c_str(), 0, &file));
        const std::pair<uint64_t, uint64_t> placement{SFileGetFileDataOffsetEntry(file),
                                                      SFileGetFileCompressedSizeEntry(file)};
        SFileCloseFile(file);
        SFileCloseArchive(handle);
        return placement;
    }
    std::unique_ptr<OpenRepackTarget> Element() {
        // The element's size of 1 plays no part in these steps, which take size and version from
        // the manifest entry.
        auto operation = Make({"type", "migratekvr", "container", "Data\\a.kvr", "size", "1"});
        operation->durationWeight = 1.0f;
        return operation;
    }
    // OpenMigrateKVR hands the new version to the current target, and releasing that target is a
    // step of its own in the tests that run jobs.
    void MakeTargetCurrent() {
        InstallerState::Instance().SetCurrentRepackTarget(std::make_shared<StreamingKVRTarget>(
            Installer("game/Data/a.kvr"), ConflictResolution::Replace(), InstallerTesting::NormalUninstall()));
    }
    std::string archive_;
};

// Starts from a matching pair and changes one property at a time, so each false answer has a
// single cause.
TEST_F(MigratedArchiveTest, DoneOnlyWhenTheTrailerShowsTheEntrysSizeAndVersion) {
    const uint64_t size = WriteStorageArchive({{"one.txt", "first"}}, 3, {});
    // The last argument makes the entry the installer's from the start; the full run further down
    // passes false and leaves that to Execute.
    AddEntry("Data/a.kvr", static_cast<int64_t>(size), 3, true);
    const std::string path = Installer("game/Data/a.kvr");
    EXPECT_TRUE(IsMigrationDone(path));
    EXPECT_NE(Owned("Data/a.kvr"), nullptr) << "the entry goes back to the installer";
    // The trailer still says 3, so the version alone decides.
    Owned("Data/a.kvr")->SetFileVersion(4);
    EXPECT_FALSE(IsMigrationDone(path));
    Owned("Data/a.kvr")->SetFileVersion(-3);
    EXPECT_FALSE(IsMigrationDone(path)) << "a migration still running";
    Owned("Data/a.kvr")->SetFileVersion(3);
    // One byte more in the entry is enough for a mismatch.
    Owned("Data/a.kvr")->size = static_cast<int64_t>(size) + 1;
    EXPECT_FALSE(IsMigrationDone(path));
    // Clearing the skip flag hands the entry back, after which the lookup in IsMigrationDone finds
    // none, although the version is 3 again.
    Zentrova::Streaming::GetManifestInfo()->SetFileSkip(Zentrova::Streaming::GetManifestInfo()->LookupFile("Data/a.kvr"),
                                                       false);
    Owned("Data/a.kvr");
    EXPECT_FALSE(IsMigrationDone(path)) << "an entry the installer does not own";
    EXPECT_FALSE(IsMigrationDone(Installer("game/Data/missing.kvr")));
}

TEST_F(MigratedArchiveTest, TheOldArchiveGivesItsWhollyLocalFiles) {
    // Different patterns give the files different digests, so a mix-up of the two would show.
    const std::string one = Testing::PatternBytes(40000, 1);
    const std::string two = Testing::PatternBytes(40000, 2);
    WriteStorageArchive({{"one.bin", one}, {"two.bin", two}}, 1, {});
    const auto [oneAt, oneLength] = Placement("one.bin");
    const auto [twoAt, twoLength] = Placement("two.bin");
    {
        // one.bin wholly local, two.bin only in part.
        StorageView storage(archive_);
        ASSERT_NE(storage.view, nullptr);
        // Chunks are the unit, local once all their bytes are: up to the end of one.bin's last chunk,
        // which holds the start of two.bin.
        storage.view->MarkLocal(0, static_cast<uint32_t>((oneAt + oneLength + 16383) / 16384 * 16384));
        ASSERT_TRUE(storage.view->IsLocal(oneAt, oneLength));
        ASSERT_FALSE(storage.view->IsLocal(twoAt, twoLength));
        // ReadOldMigrateKVR opens the file for itself and sees just what was flushed.
        storage.view->Flush();
    }
    // Neither the size nor the version agrees with the file, which is at version 1. Reading the
    // old archive must work regardless, since the entry already describes the new one.
    AddEntry("Data/a.kvr", 1000000, 2, true);
    auto operation = Element();
    ASSERT_EQ(operation->ReadOldMigrateKVR(Installer("game/Data/a.kvr")).code, kInstallerSuccess);
    ASSERT_EQ(operation->plan.oldArchive.count(static_cast<int64_t>(oneAt)), 1u);
    EXPECT_EQ(operation->plan.oldArchive.count(static_cast<int64_t>(twoAt)), 0u) << "partly local is not present";
    const OldArchiveFile& kept = operation->plan.oldArchive.at(static_cast<int64_t>(oneAt));
    EXPECT_EQ(kept.length, oneLength);
    // This step records candidates; whether a file really stays in place is not decided yet.
    EXPECT_FALSE(kept.keptInPlace);
    uint8_t digest[16];
    // The files are stored uncompressed, so the digest of the original bytes is the one the
    // archive should report.
    Zentrova::MD5 md5;
    Zentrova::MD5::Init(&md5);
    Zentrova::MD5::Update(&md5, one.data(), one.size());
    Zentrova::MD5::Final(&md5, digest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.md5.data()), 16),
              std::string(reinterpret_cast<const char*>(digest), 16));
    // The entry must be back with the installer after a normal walk.
    EXPECT_NE(Owned("Data/a.kvr"), nullptr);

    // Nothing there, or no storage file: nothing recorded, no failure.
    auto fresh = Element();
    // First the open of the file fails, then a file opens that holds neither a storage view nor an
    // archive. Each takes its own early return, and both have to retake the entry, as the last
    // check shows.
    fs::remove(archive_);
    EXPECT_EQ(fresh->ReadOldMigrateKVR(Installer("game/Data/a.kvr")).code, kInstallerSuccess);
    Testing::WriteWhole(archive_, "not an archive");
    EXPECT_EQ(fresh->ReadOldMigrateKVR(Installer("game/Data/a.kvr")).code, kInstallerSuccess);
    EXPECT_TRUE(fresh->plan.oldArchive.empty());
    EXPECT_NE(Owned("Data/a.kvr"), nullptr);
}

// Covers both ways of reusing a file: a trailer of -3 for a new version of 3 is resumed, while a
// finished trailer of 2 leads to a resize and an empty bitfield.
TEST_F(MigratedArchiveTest, AnInterruptedMigrationKeepsItsBitfieldAnyOtherFileStartsAnew) {
    // The first chunk is marked local as if the interrupted run had already written it.
    const uint64_t size = WriteStorageArchive({{"one.txt", "first"}}, -3, {{0, 16384}});
    AddEntry("Data/a.kvr", static_cast<int64_t>(size), 3, true);
    MakeTargetCurrent();
    auto operation = Element();
    uint64_t archive = 0;
    const InstallerStatus resumed = operation->OpenMigrateKVR(Installer("game/Data/a.kvr"), &archive);
    EXPECT_EQ(resumed.code, kInstallerSuccess) << resumed.message;
    EXPECT_NE(archive, 0u);
    if (archive != 0)
        SFileCloseArchive(archive);
    // The operation keeps the positive version, while the entry and the trailer carry its negative
    // until the migration is finished.
    EXPECT_EQ(operation->ArchiveVersion(), 3);
    EXPECT_EQ(Owned("Data/a.kvr")->GetFileVersion(), -3);
    EXPECT_TRUE(TrailerShows(archive_, size, -3));
    {
        StorageView storage(archive_);
        ASSERT_NE(storage.view, nullptr);
        EXPECT_TRUE(storage.view->IsLocal(0, 16384)) << "the bitfield of the interrupted run is kept";
    }

    // The finished old version (trailer 2): resized to the new size, an empty bitfield, -3.
    const uint64_t oldSize = WriteStorageArchive({{"one.txt", "first"}}, 2, {{0, 16384}});
    // The whole file including its trailer, because that is what the code measures the growth
    // against.
    const uint64_t before = fs::file_size(archive_);
    // The first half left the entry at -3, and the next call negates whatever it finds there.
    Owned("Data/a.kvr")->SetFileVersion(3);
    Owned("Data/a.kvr")->size = static_cast<int64_t>(oldSize + 50000);
    // Disk space is counted only under this condition.
    Conditions::SetCondition("UpgradeInstall", true);
    InstallerState::Instance().consumedDiskSpace = 0;
    auto again = Element();
    // The status is not checked: what matters here is the state of the file, whether or not it
    // opens as an archive.
    again->OpenMigrateKVR(Installer("game/Data/a.kvr"), &archive);
    if (archive != 0)
        SFileCloseArchive(archive);
    EXPECT_EQ(fs::file_size(archive_), static_cast<uintmax_t>(StreamedStorageFileSize(oldSize + 50000)));
    EXPECT_TRUE(TrailerShows(archive_, oldSize + 50000, -3));
    {
        StorageView storage(archive_);
        ASSERT_NE(storage.view, nullptr);
        EXPECT_FALSE(storage.view->IsLocal(0, 16384)) << "a new, empty bitfield";
    }
    // Growth is the new data size less the old file's full length, so it comes to somewhat less
    // than 50000.
    EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, oldSize + 50000 - before);
    EXPECT_EQ(InstallerTesting::g_adminPreallocations.load(), 0) << "a reused file is not preallocated";
}

TEST_F(MigratedArchiveTest, AnEmptyFileIsMissingAndNoEntryIsAnError) {
    // No entry has been added yet, so the call must fail before it looks at the file.
    auto operation = Element();
    uint64_t archive = 0;
    const InstallerStatus none = operation->OpenMigrateKVR(Installer("game/Data/a.kvr"), &archive);
    EXPECT_EQ(none.code, kInstallerError);
    EXPECT_EQ(none.errorId, 108);
    EXPECT_EQ(none.message, FormatLocalizedString("{CouldntOpenFile%s} (OpenRepackTarget::OpenMigrateKVR)",
                                                  Path("game/Data/a.kvr").c_str()));

    // The file exists with zero bytes, which must lead to preallocation and not to the resize of a
    // reused file.
    Testing::WriteWhole(archive_, "");
    AddEntry("Data/a.kvr", 20000, 3, true);
    MakeTargetCurrent();
    Conditions::SetCondition("UpgradeInstall", true);
    InstallerState::Instance().consumedDiskSpace = 0;
    operation->OpenMigrateKVR(Installer("game/Data/a.kvr"), &archive);
    // The preallocated file has no archive header, so the handle stays 0; ExecuteMigrateKVR relies
    // on that to stop.
    EXPECT_EQ(archive, 0u) << "zeros are no archive";
    EXPECT_EQ(fs::file_size(archive_), static_cast<uintmax_t>(StreamedStorageFileSize(20000)));
    EXPECT_EQ(InstallerTesting::g_adminPreallocations.load(), 1);
    // Nothing was there to reuse, so the full data size is counted and not a difference.
    EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, 20000u);
}

// Sets up the plan by hand, so that marking and the walk are tested without the planning that
// normally fills it.
TEST_F(MigratedArchiveTest, KeptFilesAreMarkedLocalAndTheWalkFillsOnlyTheGaps) {
    const uint64_t size = WriteStorageArchive({{"one.txt", Testing::PatternBytes(70000, 4)}}, -3, {});
    AddEntry("Data/a.kvr", static_cast<int64_t>(size), 3, true);
    MakeTargetCurrent();
    auto operation = Element();
    // Two adjacent kept files, 100 bytes of space, a file without source, the end marker.
    operation->plan.items[0] = PlanItem{20000, kPlanLocalFile};
    // Ends at 36384, 100 bytes short of the next item; this is the one gap in the plan.
    operation->plan.items[20000] = PlanItem{16384, kPlanLocalFile};
    // 36484 plus 30000 is 66484, exactly where the end marker stands, so no gap follows.
    operation->plan.items[36484] = PlanItem{30000, kPlanSkipFile};
    operation->plan.items[66484] = PlanItem{0, kPlanZeroFill};
    EXPECT_EQ(operation->MigrateLocalFiles(Installer("game/Data/a.kvr")).code, kInstallerSuccess);
    {
        StorageView storage(archive_);
        ASSERT_NE(storage.view, nullptr);
        // The second chunk holds 3616 bytes of the first file and 12768 of the second. It is local
        // only because the two marks add up.
        EXPECT_TRUE(storage.view->IsLocal(0, 32768));
        // The second file reaches 3616 bytes into this chunk; the gap and the file without a
        // source take the rest.
        EXPECT_FALSE(storage.view->IsLocal(32768, 16384)) << "a chunk with bytes not yet written stays remote";
        EXPECT_FALSE(storage.view->IsLocal(49152, 16384)) << "the file without a source is not local";
    }
    EXPECT_NE(Owned("Data/a.kvr"), nullptr);

    std::string log;
    // The orders are observed through their log lines, which go to standard output.
    testing::internal::CaptureStdout();
    InstallerStatus orders = operation->CreateMigrationWorkOrders();
    // The queued jobs have to finish before the target is released.
    MergeStatus(orders, RunInstallerJobs(0));
    MergeStatus(orders, InstallerState::Instance().ReleaseRepackTarget());
    log = testing::internal::GetCapturedStdout();
    EXPECT_LE(orders.code, kInstallerWarning) << orders.message;
    // Only the 100 bytes after the kept pair get an order; nothing for the last item.
    EXPECT_EQ(log.find("CreateSingleZeroFillWorkOrder - dest(, 100)"), log.rfind("CreateSingleZeroFillWorkOrder")) << log;
    // Needed beside the comparison above, which would also hold if neither search found anything.
    EXPECT_NE(log.find("CreateSingleZeroFillWorkOrder - dest(, 100)"), std::string::npos) << log;
}

}  // namespace

namespace {

// Runs the element through Execute, so the steps and their order are tested together with the jobs
// and the release of the target.
class MigrationRunTest : public MigratedArchiveTest {
protected:
    InstallerStatus RunElement(std::string* log) {
        auto operation = Element();
        testing::internal::CaptureStdout();
        // Execute queues the work, the jobs then complete it, and the release comes last; the
        // tests expect the positive version in the trailer only after that.
        InstallerStatus status = operation->Execute();
        MergeStatus(status, RunInstallerJobs(0));  // the runner's end of the execute phase
        MergeStatus(status, InstallerState::Instance().ReleaseRepackTarget());
        *log = testing::internal::GetCapturedStdout();
        return status;
    }
};

TEST_F(MigrationRunTest, FromOneVersionToTheNextKeepsLocalFilesAndIsDoneAfterwards) {
    const std::string one = Testing::PatternBytes(40000, 7);
    const std::string two = Testing::PatternBytes(30000, 8);
    const uint64_t size = WriteStorageArchive({{"one.bin", one}, {"two.bin", two}}, 1, {});
    {
        StorageView storage(archive_);
        ASSERT_NE(storage.view, nullptr);
        // All data is local at version 1, so both files qualify to stay where they are.
        storage.view->MarkLocal(0, static_cast<uint32_t>(size));
        storage.view->Flush();
    }
    // Cut to the data size, since the trailer and bitfield behind it are expected to change.
    const std::string data = Testing::ReadWhole(archive_).substr(0, size);
    // The entry is not the installer's yet; Execute has to claim it before its first check.
    AddEntry("Data/a.kvr", static_cast<int64_t>(size), 2, false);

    std::string log;
    const InstallerStatus migrated = RunElement(&log);
    EXPECT_LE(migrated.code, kInstallerWarning) << migrated.message << log;
    // These are the labels in the log. The last one differs from its method, which is named
    // CreateMigrationWorkOrders.
    for (const char* step : {"ReadOldMigrateKVR", "OpenMigrateKVR", "LoadInterleavedMD5s", "FindSourcesAndCloseArchive",
                             "MigrateLocalFiles", "CreateMigrateKVRWorkOrders"}) {
        EXPECT_NE(log.find(std::string("ExecuteMigrateKVR - ") + step + " " + Installer("game/Data/a.kvr") + " -- OK"),
                  std::string::npos)
            << step << log;
    }
    // The layout is the same in both versions, so not one data byte may differ.
    EXPECT_EQ(Testing::ReadWhole(archive_).substr(0, size), data) << "the kept files are untouched";
    EXPECT_TRUE(TrailerShows(archive_, size, 2)) << "the new version once the target is released";
    ASSERT_NE(Owned("Data/a.kvr"), nullptr);
    EXPECT_EQ(Owned("Data/a.kvr")->GetFileVersion(), 2);
    EXPECT_NE(InstallLog::Instance().EntryText().find("Installing streamkvr " + Installer("game/Data/a.kvr")),
              std::string::npos);
    {
        StorageView storage(archive_);
        ASSERT_NE(storage.view, nullptr);
        // The chunks wholly inside the kept files; the ones they share with the header or the
        // tables wait for those bytes.
        EXPECT_TRUE(storage.view->IsLocal(16384, 16384));
        EXPECT_TRUE(storage.view->IsLocal(49152, 16384));
        EXPECT_FALSE(storage.view->IsLocal(0, 16384));
    }

    // The next run finds the migration done and does nothing.
    InstallLog::Instance().Clear();
    const InstallerStatus again = RunElement(&log);
    EXPECT_EQ(again.code, kInstallerSuccess) << again.message;
    // The early return comes before the first log line and the install log entry, so both must be
    // free of any trace.
    EXPECT_EQ(log.find("ExecuteMigrateKVR"), std::string::npos) << log;
    EXPECT_TRUE(InstallLog::Instance().EntryText().empty());
    EXPECT_TRUE(TrailerShows(archive_, size, 2));
}

}  // namespace
