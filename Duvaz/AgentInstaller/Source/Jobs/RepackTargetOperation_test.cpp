// "repack_into" over a scratch install: its attribute table and types, validation of streamed
// archives, the disk space and duration of a streamed archive, the target made in each phase with
// its journal name, a container counted once a run, the conflict checks, and outputs outside the
// install refused before anything is registered or created.
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparationTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/StreamingKVRTarget.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"

namespace {

namespace fs = std::filesystem;

// The streamed archives' fixture: the manifest names files relative to the install folder, as
// containers are.
using RepackTargetOperationTest = InstallerTesting::StreamedArchiveTest;

// Pins the exact, case-sensitive match of the type words: "KVR", "File" and "streamKVR" must fail
// just as "zip" and the empty word do, and leave the type at kNone.
TEST_F(RepackTargetOperationTest, TypesAreTheTablesWordsAsWritten) {
    const struct {
        const char* type;
        int32_t code;
    } cases[] = {{"kvr", OpenRepackTarget::kKVR},          {"file", OpenRepackTarget::kFile},
                 {"fork", OpenRepackTarget::kFork},        {"streamkvr", OpenRepackTarget::kStreamKVR},
                 {"migratekvr", OpenRepackTarget::kMigrateKVR}, {"KVR", OpenRepackTarget::kNone},
                 {"File", OpenRepackTarget::kNone},        {"streamKVR", OpenRepackTarget::kNone},
                 {"zip", OpenRepackTarget::kNone},         {"", OpenRepackTarget::kNone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        InstallerStatus status;
        auto operation = Make({"type", c.type}, &status);
        // A refused attribute still yields an operation, with the error in status, so the type can
        // be read after a failure. The assertion stops the test before a null pointer would be
        // used.
        ASSERT_NE(operation, nullptr);
        EXPECT_EQ(operation->RepackType(), c.code);
        if (c.code == OpenRepackTarget::kNone) {
            EXPECT_EQ(status.code, kInstallerError);
            EXPECT_EQ(status.errorId, 111);
            EXPECT_EQ(status.message, FormatLocalizedString("Unrecognized repack type \"%s\". {ContactTechSupport} "
                                                            "(OpenRepackTarget::SetRepackType)",
                                                            c.type));
        } else {
            EXPECT_EQ(status.code, kInstallerSuccess);
        }
    }
    InstallerStatus unknown;
    // The type is valid here, but "path" is not in the attribute table, so the error can only come
    // from the unknown name.
    Make({"type", "kvr", "path", "x"}, &unknown);
    EXPECT_EQ(unknown.code, kInstallerError);
}

// Covers the size text: absent (the kNoSize mark), plain, with the open mark, and from a symbol.
// Two of the values need more than 32 bits, so a narrower parse would fail.
TEST_F(RepackTargetOperationTest, SizesAndTheOpenMark) {
    const struct {
        std::vector<const char*> attributes;
        int64_t size;
        bool open;
    } cases[] = {
        {{"type", "streamkvr"}, OpenRepackTarget::kNoSize, false},
        {{"type", "streamkvr", "size", "123456789012"}, 123456789012LL, false},
        {{"type", "streamkvr", "size", "4096?"}, 4096, true},
        {{"type", "streamkvr", "size", "{Big}?"}, 5000000000LL, true},
    };
    // Set before the operations are made, because SetSize expands symbols while the attributes are
    // parsed, not when the size is read.
    Symbols::Instance().SetValue("Big", "5000000000");
    for (const auto& c : cases) {
        auto operation = Make(c.attributes);
        EXPECT_EQ(operation->ArchiveSize(), c.size);
        EXPECT_EQ(operation->SizeIsOpen(), c.open);
    }
}

// The cases follow the order of checks in Validate. "no size" names an archive absent from the
// manifest yet gets only the warning, since the size is checked first; "not streaming" names a
// known archive and is still refused, since streaming is checked before the manifest.
TEST_F(RepackTargetOperationTest, ValidationOfStreamedArchives) {
    AddEntry("Data/known.kvr", 100);
    const struct {
        const char* what;
        std::vector<const char*> attributes;
        bool streaming;
        int32_t code;
        std::string message;  // a part of it
        // False only for the optional archive that is absent from the manifest. The required one
        // fails before the flag is cleared, so it keeps true.
        bool streamingInfo;
    } cases[] = {
        {"no type", {"container", "a.kvr"}, false, kInstallerError, "Repack type left unspecified.", true},
        {"no size", {"type", "streamkvr", "container", "Data\\missing.kvr"}, false, kInstallerWarning,
         "No size was given for \"Data/missing.kvr\". (OpenRepackTarget::Validate)", true},
        {"not streaming", {"type", "migratekvr", "container", "Data\\known.kvr", "size", "100"}, false, kInstallerError,
         "Stream tag for \"Data/known.kvr\" encountered and Installer is not streaming ready.", true},
        {"optional, not streaming, unknown", {"type", "streamkvr", "container", "Data\\missing.kvr", "size", "9",
                                              "streamingoptional", "1"},
         false, kInstallerSuccess, "", false},
        {"known", {"type", "streamkvr", "container", "Data\\known.kvr", "size", "100"}, true, kInstallerSuccess, "", true},
        {"unknown", {"type", "streamkvr", "container", "Data\\missing.kvr", "size", "100"}, true, kInstallerError,
         "(OpenRepackTarget::Validate)", true},
        {"a loose target needs no size", {"type", "file"}, false, kInstallerSuccess, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The switch is global, so each case sets it and does not inherit the previous one's
        // value.
        Zentrova::Streaming::SetStreamingEnabled(c.streaming);
        auto operation = Make(c.attributes);
        const InstallerStatus status = operation->Validate();
        EXPECT_EQ(status.code, c.code);
        // An empty expected part is found at position 0 of any text, so the success cases put no
        // demand on the message.
        EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
        // A warning is expected to carry the same id as success; only errors carry 111.
        EXPECT_EQ(status.errorId, c.code == kInstallerError ? 111 : 100);
        EXPECT_EQ(operation->HasStreamingInfo(), c.streamingInfo);
    }
}

// The manifest holds 5000 bytes while the attribute says 10, so the result shows which one was
// used. "other.kvr" has no entry and falls back to the attribute: 10 bytes of space and a weight
// of 1.5 * 10 * 6 = 90.
TEST_F(RepackTargetOperationTest, StreamedArchivesAreSizedFromTheManifest) {
    const std::string archive = Path("game/s.kvr");
    AddEntry("s.kvr", 5000);
    const struct {
        const char* what;
        std::vector<const char*> attributes;
        // Whether the archive already lies on disk. Alone it brings the space to 0 but leaves the
        // weight at 45000, while either install condition brings the 5000 bytes back.
        bool present;
        const char* condition;
        int64_t space;
        float weight;
    } cases[] = {
        {"no size", {"type", "streamkvr", "container", "s.kvr"}, false, nullptr, 1, 1.0f},
        {"new archive", {"type", "streamkvr", "container", "s.kvr", "size", "10"}, false, nullptr, 5000,
         1.5f * 5000.0f * 6.0f},
        {"copied", {"type", "streamkvr", "container", "s.kvr", "size", "10", "kvrcopy", "TRUE"}, false, nullptr, 5000,
         0.2f * 5000.0f * 6.0f},
        {"plain over an existing archive", {"type", "streamkvr", "container", "s.kvr", "size", "10"}, true, nullptr, 0,
         1.5f * 5000.0f * 6.0f},
        {"upgrade over an existing archive", {"type", "streamkvr", "container", "s.kvr", "size", "10"}, true,
         "UpgradeInstall", 5000, 1.5f * 5000.0f * 6.0f},
        {"clean over an existing archive", {"type", "migratekvr", "container", "s.kvr", "size", "10"}, true,
         "CleanInstall", 5000, 1.5f * 5000.0f * 6.0f},
        {"not in the manifest", {"type", "streamkvr", "container", "other.kvr", "size", "10"}, false, nullptr, 10,
         1.5f * 10.0f * 6.0f},
        {"a loose target", {"type", "file", "size", "10"}, false, nullptr, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the presence of the file matters: its few bytes of content do not enter the
        // expected space. Removing a file that is not there does nothing.
        if (c.present)
            Zentrova::Streaming::Testing::WriteWhole(archive, "there");
        else
            fs::remove(archive);
        // Conditions outlive a case, so "UpgradeInstall" would otherwise still hold in the
        // "CleanInstall" case and hide a failure there.
        Conditions::ClearAll();
        if (c.condition != nullptr)
            Conditions::SetCondition(c.condition, true);
        auto operation = Make(c.attributes);
        // No Validate call precedes this, so hasStreamingInfo_ keeps its initial true and the
        // streamed cases go on to the sizing.
        EXPECT_EQ(operation->CalculateDiskSpaceAndInstallDuration().code, kInstallerSuccess);
        EXPECT_EQ(operation->requiredDiskSpace, c.space);
        EXPECT_FLOAT_EQ(operation->durationWeight, c.weight);
        ASSERT_NE(Current(), nullptr);
    }
    // Missing streaming information that the element allows: a target, but no size and no weight.
    Zentrova::Streaming::SetStreamingEnabled(true);
    auto optional = Make({"type", "streamkvr", "container", "gone.kvr", "size", "10", "streamingoptional", "1"});
    // Validate has to run first: it finds no entry for "gone.kvr" and clears hasStreamingInfo_.
    // Without that call the attribute's 10 bytes would be counted.
    EXPECT_EQ(optional->Validate().code, kInstallerSuccess);
    EXPECT_EQ(optional->CalculateDiskSpaceAndInstallDuration().code, kInstallerSuccess);
    EXPECT_EQ(optional->requiredDiskSpace, 0);
    EXPECT_EQ(optional->durationWeight, 0.0f);
    EXPECT_TRUE(Current()->IsStreamingKVRTarget());
}

// Checks what InternalExecute leaves in the installer state for each type: the kind of the current
// target and the journal name. Preflight serves as the entry because it does nothing else, whereas
// Execute would also build the streamed archives.
TEST_F(RepackTargetOperationTest, EachTypeMakesItsTargetAndJournalName) {
    // Installer paths join with backslashes, so the expected output is written that way and not as
    // the native path.
    const std::string output = Installer("game") + "\\Data\\a.kvr";
    const struct {
        const char* type;
        bool kvr;
        bool streaming;
        bool whole;
        // The expected names sit directly on the output, so for "kvr" and "streamkvr" the working
        // path must equal the output path in this setup. Loose files and forks must leave the name
        // empty.
        std::string journal;
    } cases[] = {
        {"kvr", true, false, true, output + ".writeCacheBackup"},
        {"file", false, false, true, ""},
        {"fork", false, false, false, ""},
        {"streamkvr", true, true, true, output + ".writeCacheBackup"},
        {"migratekvr", true, true, true, output + ".writeCacheBackup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The loose types do not write the journal name, so a leftover would look like their
        // result.
        InstallerState::Instance().targetOutputPath.clear();
        auto operation = Make({"type", c.type, "container", "Data\\a.kvr", "kvrversion", "3", "size", "10"});
        EXPECT_EQ(operation->OutputPath(), output);
        // Every phase makes the same target (the execute phase builds a streamed archive too).
        EXPECT_EQ(operation->Preflight().code, kInstallerSuccess);
        ASSERT_NE(Current(), nullptr);
        EXPECT_EQ(Current()->IsKVRTarget(), c.kvr);
        EXPECT_EQ(Current()->IsStreamingKVRTarget(), c.streaming);
        EXPECT_EQ(Current()->IsWholeFileTarget(), c.whole);
        EXPECT_EQ(InstallerState::Instance().targetOutputPath, c.journal);
        // The element's end clears the journal name and releases the target.
        CloseRepackTarget close;
        // Closing must undo both halves of the opening, the target and the journal name, or the
        // next element would start with this one's.
        EXPECT_EQ(close.Execute().code, kInstallerSuccess);
        EXPECT_EQ(Current(), nullptr);
        EXPECT_EQ(InstallerState::Instance().targetOutputPath, "");
    }
    EXPECT_FALSE(fs::exists(Path("game/Data/a.kvr")));  // a target opens its archive only when written
    // Validate is not called, so the missing type reaches InternalExecute, whose switch makes no
    // target. The error must come from there, and Execute must return it without making anything
    // current.
    auto none = Make({"container", "a.kvr"});
    const InstallerStatus refused = none->Execute();
    EXPECT_EQ(refused.code, kInstallerError);
    EXPECT_NE(refused.message.find("(OpenRepackTarget::InternalExecute)"), std::string::npos) << refused.message;
    EXPECT_EQ(Current(), nullptr);
}

// Two elements share one archive and a third has its own. The manifest's 7000 replaces the size
// "1" of the first two; "t.kvr" has no entry, so its 300 stands.
TEST_F(RepackTargetOperationTest, AContainerIsCountedOnceARun) {
    AddEntry("s.kvr", 7000);
    auto first = Make({"type", "streamkvr", "container", "s.kvr", "size", "1"});
    auto second = Make({"type", "streamkvr", "container", "s.kvr", "size", "1"});
    auto other = Make({"type", "streamkvr", "container", "t.kvr", "size", "300"});
    for (auto* operation : {first.get(), second.get(), other.get()}) {
        // Sizing must run before the space is asked for: it stores both the amount and the path
        // that GetRequiredDiskSpace counts by.
        EXPECT_EQ(operation->CalculateDiskSpaceAndInstallDuration().code, kInstallerSuccess);
    }
    InstallerState::Instance().targetPath.clear();  // the phase's end closes the paths
    InstallerState::Instance().countedTargetPaths.clear();
    // The order of these calls matters: whichever element asks first for a path gets the whole
    // amount, and the other gets 0.
    EXPECT_EQ(first->GetRequiredDiskSpace(), 7000);
    EXPECT_EQ(second->GetRequiredDiskSpace(), 0);
    EXPECT_EQ(other->GetRequiredDiskSpace(), 300);
    InstallerState::Instance().countedTargetPaths.clear();  // a new run counts again
    // The second element returned 0 before only because the path was taken; its own amount is
    // still 7000, and with an empty set it is now the first to ask.
    EXPECT_EQ(second->GetRequiredDiskSpace(), 7000);
}

// Tells which types enter their archive with the conflict manager. A "migratekvr" must not,
// because its check returns before the target is asked; loose files are asked but have no archive
// to enter.
TEST_F(RepackTargetOperationTest, ConflictChecksOfTheTypes) {
    AddEntry("s.kvr", 100, 2);
    AddEntry("m.kvr", 100, 2);
    const struct {
        const char* what;
        std::vector<const char*> attributes;
        const char* registered;  // the archive the check registers, or null
    } cases[] = {
        {"archive", {"type", "kvr", "container", "k.kvr"}, "game/k.kvr"},
        {"missing streamed archive", {"type", "streamkvr", "container", "s.kvr", "size", "100"}, "game/s.kvr"},
        {"migrated archive", {"type", "migratekvr", "container", "m.kvr", "size", "100"}, nullptr},
        {"loose files", {"type", "file"}, nullptr},
    };
    // Without this the streamed cases would fail validation, as none of them sets
    // "streamingoptional".
    Zentrova::Streaming::SetStreamingEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto operation = Make(c.attributes);
        EXPECT_LE(operation->Validate().code, kInstallerWarning);
        EXPECT_EQ(operation->ConflictCheck().code, kInstallerSuccess);
        // All three archives are looked up in each case, so an entry under a wrong name fails as
        // well as a missing one. Where registered is null, none may be found.
        for (const char* archive : {"game/k.kvr", "game/s.kvr", "game/m.kvr"}) {
            // The null test comes first because building a std::string from a null pointer is
            // undefined.
            const bool expected = c.registered != nullptr && std::string(c.registered) == archive;
            EXPECT_EQ(ConflictManager::Instance().IsChangedInLaterPass(0, Installer(archive)), expected) << archive;
        }
        // The manager is shared by the cases; without clearing, "k.kvr" of the first case would
        // still be found in the later ones.
        ConflictManager::Instance().Clear();
    }
}

// Runs each container through four types and three phases. Refusal has to hold in the sizing phase
// too, where a plain relative container without a folder is let through: "..\x" is still checked
// for its parent component and "\etc\x" for its leading slash.
TEST_F(RepackTargetOperationTest, OutputsOutsideTheInstallAreRefused) {
    // The link lies inside the install but leads out of it. "out\a.kvr" has no parent component,
    // so its text alone looks allowed, and only following the link shows where it ends.
    fs::create_symlink(Path("outside"), Path("game/out"));
    const struct {
        const char* what;
        bool root;  // the target folder is "root": containers are full paths
        std::string container;
        bool allowed;
    } cases[] = {
        {"full path in the install", true, Installer("game") + "\\Data\\a.kvr", true},
        {"below the target folder", false, "Data\\a.kvr", true},
        {"climbing out", false, "..\\outside\\a.kvr", false},
        {"climbing out under root", true, "..\\x", false},
        {"a system folder", true, "\\etc\\x", false},
        {"through a link to a folder outside", false, "out\\a.kvr", false},
        {"through a link under root", true, Installer("game") + "\\out\\a.kvr", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty folder stands for "root", where OutputPath returns the container unchanged;
        // otherwise the container is joined below the game folder.
        InstallerState::Instance().targetPath = c.root ? "" : Installer("game") + "\\";
        // "file" is included because a container that is given gets checked for loose targets as
        // well, though their target takes no path.
        for (const char* type : {"kvr", "streamkvr", "migratekvr", "file"}) {
            SCOPED_TRACE(type);
            // Each type starts without a target or journal name, so the checks after the phases
            // cannot see those of the type before.
            InstallerState::Instance().ReleaseRepackTarget();
            InstallerState::Instance().targetOutputPath.clear();
            auto operation = Make({"type", type, "container", c.container.c_str(), "size", "10"});
            // A braced list is evaluated from left to right, so all three phases have run, in this
            // order, before the first status is looked at.
            for (InstallerStatus status : {operation->CalculateDiskSpaceAndInstallDuration(), operation->ConflictCheck(),
                                           operation->Preflight()}) {
                if (c.allowed) {
                    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
                } else {
                    EXPECT_EQ(status.code, kInstallerError);
                    EXPECT_EQ(status.errorId, 111);
                    EXPECT_NE(status.message.find("Refused path"), std::string::npos) << status.message;
                }
            }
            // A target exists exactly when the output was allowed, since the path check returns
            // before one is made.
            EXPECT_EQ(Current() != nullptr, c.allowed);
            if (!c.allowed) {
                EXPECT_EQ(InstallerState::Instance().targetOutputPath, "");
                EXPECT_EQ(ConflictManager::Instance().GetLastPass(), 0u) << "something was registered";
            }
        }
        // Allowed archives were registered by the conflict check. They must be gone before a
        // refused container is tried, or its test for an empty manager would fail.
        ConflictManager::Instance().Clear();
    }
    // Asked after all cases, so it covers every refused attempt at once, including the one through
    // the link.
    EXPECT_FALSE(fs::exists(Path("outside/a.kvr")));
    EXPECT_FALSE(fs::exists("/etc/x"));
}

}  // namespace
