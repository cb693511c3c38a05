// A file list read from an archive, carried out through small operations over the conflict manager:
// "create_folder" adds its folder, "delete" its file or folder, "repack" writes the text of its
// "from" (or, from "@<path>", what an earlier pass left there) to "to" through the working path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Operations/FileListOperations.h"
#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperationList.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/File/File.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

class FileListRunTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        InstallerTesting::BeginConflictManagerRun(Path("game"), Path("journals"));
    }
    void TearDown() override {
        list.Clear();
        InstallerTesting::EndConflictManagerRun();
        ScratchTest::TearDown();
    }
    static ConflictManager& cm() { return ConflictManager::Instance(); }

    void Load(const std::string& body) {
        InstallerTesting::WriteArchive(Path("installer.kvr"),
                                       {{"InstallerFileList.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install>" +
                                                                      body + "</install>\n"}});
        uint64_t archive = 0;
        ASSERT_TRUE(SFileOpenArchive(Path("installer.kvr").c_str(), 0, 0, &archive));
        InstallerStatus status = FileListParser::LoadFromArchive(archive, "InstallerFileList.xml", list);
        SFileCloseArchive(archive);
        ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
    }

    // Runs one phase over the operations; the pass is the number of passes opened so far, less the
    // one every install opens first.
    InstallerStatus Phase(bool execute) {
        InstallerStatus worst;
        int opened = 0;
        for (size_t i = 0; i < list.Size(); ++i) {
            auto& op = dynamic_cast<RecordedOperation&>(list.At(i));
            const std::string name = op.ClassName();
            const uint32_t pass = opened > 0 ? static_cast<uint32_t>(opened - 1) : 0;
            if (name == "OpenPass") {
                ++opened;
                continue;
            }
            InstallerStatus status = execute ? Execute(pass, op) : Check(pass, op);
            MergeStatus(worst, status);
            if (status.IsFailure()) break;
        }
        return worst;
    }
    InstallerStatus Check(uint32_t pass, RecordedOperation& op) {
        const std::string name = op.ClassName();
        if (name == "CreateFolder")
            return cm().AddFolderOptional(pass, op.Attribute("path"), UninstallInfo::Normal(), ConflictResolution::Replace(),
                                          false, true);
        if (name == "DeleteFile")
            return op.Attribute("type") == "folder" ? cm().DeleteFolder(pass, op.Attribute("path"))
                                                    : cm().DeleteFile(pass, op.Attribute("path"));
        if (name == "Repack")
            return cm().AddFileOptional(pass, op.Attribute("to"), UninstallInfo::Normal(), ConflictResolution::Replace(), false);
        return InstallerStatus();
    }
    InstallerStatus Execute(uint32_t pass, RecordedOperation& op) {
        if (std::string(op.ClassName()) != "Repack") return InstallerStatus();
        std::string data = op.Attribute("from");
        if (data.rfind("@", 0) == 0)
            data = ReadWhole(ConvertToNativePath(cm().GetWorkingPathForReading(pass, data.substr(1))));
        if (failExecute) return InstallerStatus(kInstallerError, "execute failed");
        WriteWhole(ConvertToNativePath(cm().GetWorkingPath(pass, op.Attribute("to"))), data);
        return InstallerStatus();
    }

    // Conflict check, creation, execute, resolution; back-out on a failure.
    bool Run() {
        std::vector<InstallerStatus> results;
        if (Phase(false).IsFailure()) return false;
        bool done = cm().CreateAllObjects(results) && !Phase(true).IsFailure() && cm().ResolveConflicts(results);
        if (done) {
            cm().LogChangeList();
        } else {
            cm().UncreateAllObjects(results);
        }
        return done;
    }

    std::vector<std::string> Tree() {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(Path("game")); it != fs::recursive_directory_iterator(); ++it)
            names.push_back(fs::relative(it->path(), Path("game")).string() + (it->is_directory() ? "/" : "=" + ReadWhole(it->path())));
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string P(const std::string& relative) { return Path("game/" + relative); }
    void Given() {
        fs::create_directories(P("Gone"));
        WriteWhole(P("Gone/inner.txt"), "inner");
        WriteWhole(P("gone.txt"), "gone");
        WriteWhole(P("old.txt"), "old");
        WriteWhole(P("keep.txt"), "keep");
        WriteWhole(P("movable.txt"), "movable");
    }
    std::string List() {
        return "<pass/>"
               "<create_folder path=\"" + P("New") + "\"/>"
               "<repack type=\"raw\" from=\"a1\" to=\"" + P("New/Sub/a.txt") + "\"/>"
               "<repack type=\"raw\" from=\"new\" to=\"" + P("old.txt") + "\"/>"
               "<delete type=\"file\" path=\"" + P("gone.txt") + "\"/>"
               "<delete type=\"folder\" path=\"" + P("Gone") + "\"/>"
               "<pass/>"
               "<repack type=\"raw\" from=\"@" + P("New/Sub/a.txt") + "\" to=\"" + P("New/Sub/a.txt") + "\"/>"
               "<repack type=\"raw\" from=\"@" + P("movable.txt") + "\" to=\"" + P("New/moved.txt") + "\"/>"
               "<delete type=\"file\" path=\"" + P("movable.txt") + "\"/>";
    }
    std::vector<std::string> Before() {
        return {"Gone/", "Gone/inner.txt=inner", "gone.txt=gone", "keep.txt=keep", "movable.txt=movable", "old.txt=old"};
    }

    FileOperationList list;
    bool failExecute = false;
};

TEST_F(FileListRunTest, TwoPassesFromAnArchiveEndInTheExpectedTree) {
    Given();
    Load(List());
    ASSERT_TRUE(Run());
    std::vector<std::string> expected = {"New/", "New/Sub/", "New/Sub/a.txt=a1", "New/moved.txt=movable", "keep.txt=keep",
                                         "old.txt=new"};
    EXPECT_EQ(Tree(), expected);
    const std::string log = InstallLog::Instance().EntryText();
    std::string lines = FormatLocalizedString("{InstalledFolder%s}", P("New").c_str()) + "\r\n" +
                        FormatLocalizedString("{InstalledFolder%s}", P("New/Sub").c_str()) + "\r\n" +
                        FormatLocalizedString("{InstalledFile%s}", P("New/moved.txt").c_str()) + "\r\n" +
                        FormatLocalizedString("{InstalledFile%s}", P("New/Sub/a.txt").c_str()) + "\r\n" +
                        FormatLocalizedString("{InstalledFile%s}", P("old.txt").c_str()) + "\r\n" +
                        FormatLocalizedString("{DeletedFile%s}", P("gone.txt").c_str()) + "\r\n" +
                        FormatLocalizedString("{DeletedFile%s}", P("Gone/inner.txt").c_str()) + "\r\n" +
                        FormatLocalizedString("{DeletedFile%s}", P("movable.txt").c_str()) + "\r\n" +
                        FormatLocalizedString("{DeletedFolder%s}", P("Gone").c_str()) + "\r\n";
    EXPECT_EQ(log, EscapeHtml(lines)) << log;
}

TEST_F(FileListRunTest, AFailingExecuteStepPutsEveryByteBack) {
    Given();
    Load(List());
    failExecute = true;
    EXPECT_FALSE(Run());
    EXPECT_EQ(Tree(), Before());
}

TEST_F(FileListRunTest, AFailingMovePutsEveryByteBack) {
    Given();
    Load(List());
    InstallerTesting::FailTheNthMove(3);
    EXPECT_FALSE(Run());
    EXPECT_EQ(Tree(), Before());
}

}  // namespace
