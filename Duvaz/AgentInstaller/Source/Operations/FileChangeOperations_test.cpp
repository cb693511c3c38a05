// "delete", "must_exist" and "create_folder" through the script engine on a scratch tree: what the
// conflict manager records and carries out, and what each reports.
#include "Duvaz/AgentInstaller/Source/Operations/FileChangeOperations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::WriteWhole;
using Names = std::vector<std::string>;

class FileChangeOperationsTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        fs::create_directories(Path("game/Full/Inner"));
        fs::create_directories(Path("game/Empty"));
        WriteWhole(Path("game/Full/Inner/a.txt"), "a");
        WriteWhole(Path("game/old.txt"), "old");
        WriteWhole(Path("game/keep.txt"), "keep");
        fs::create_directories(Path("src"));
        WriteWhole(Path("src/from-source.txt"), "s");
    }
    // A list inside a target of the install folder.
    InstallerStatus LoadInGame(const std::string& body) { return Load("<target location=\"user\">" + body + "</target>"); }
};

TEST_F(FileChangeOperationsTest, DeletesCarriedOutByTheConflictManager) {
    ASSERT_EQ(LoadInGame("<delete path=\"old.txt\" warning=\"removing {What}\"/>"
                         "<delete type=\"folder\" path=\"Empty\"/>"
                         "<delete type=\"recursive_folder\" path=\"Full\"/>"
                         "<delete path=\"old.txt\" optional=\"1\"/>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
    // The warning is reported whenever the removal is recorded without a worse status.
    const InstallerStatus warning = FirstWithCode(kInstallerWarning);
    EXPECT_EQ(warning.message, "removing {What}");
    EXPECT_EQ(warning.errorId, kInstallerNoErrorId);
    EXPECT_EQ(list.At(3).durationWeight, 0.25f) << "four deletes weigh 1024 each";
}

TEST_F(FileChangeOperationsTest, DeleteFailuresAndOptionalDeletes) {
    struct Case {
        std::string body;
        int32_t code;
        int32_t errorId;
        std::string message;
    };
    const std::string notEmpty =
        "<ErrorDeletingFolder" + Path("game/Full") + "> <ContactTechSupport> (DeleteFile::ConflictCheck/not empty)";
    const Case cases[] = {
        {"<delete type=\"folder\" path=\"Full\"/>", kInstallerError, 103, notEmpty},
        {"<delete type=\"folder\" path=\"Full\" optional=\"1\"/>", kInstallerSuccess, 100, ""},
        {"<delete path=\"absent.txt\" optional=\"1\"/>", kInstallerSuccess, 100, ""},
        {"<delete type=\"recursive_folder\" path=\"Absent\" optional=\"12\"/>", kInstallerSuccess, 100, ""},
        {"<delete type=\"recursive_folder\" path=\"old.txt\" optional=\"1\"/>", kInstallerSuccess, 100, ""},
        // "true" is not a number: the delete is not optional.
        {"<delete type=\"folder\" path=\"Full\" optional=\"true\"/>", kInstallerError, 103, notEmpty},
    };
    for (const Case& c : cases) {
        InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
        InstallerEngine::ResetBackout();
        ASSERT_EQ(LoadInGame(c.body).code, kInstallerSuccess) << c.body;
        const bool passed = RunChecks();
        EXPECT_EQ(passed, c.code < kInstallerError) << c.body;
        const InstallerStatus error = FirstWithCode(kInstallerError);
        EXPECT_EQ(error.code, c.code) << c.body;
        if (c.errorId >= 0) {
            EXPECT_EQ(error.errorId, c.errorId) << c.body;
        }
        if (!c.message.empty()) {
            EXPECT_EQ(error.message, c.message) << c.body;
        }
    }
    EXPECT_EQ(TreeOf(Path("game")).size(), 6u) << "nothing carried out";
}

TEST_F(FileChangeOperationsTest, DeleteTypesPathsAndTheSourceFolder) {
    ASSERT_EQ(LoadInGame("<delete type=\"Folder\" path=\"x\"/>").code, kInstallerError);
    std::unique_ptr<FileOperation> made;
    const char* const bad[] = {"type", "{Type}", "path", "p", nullptr};
    const InstallerStatus status = DeleteFile::Create(bad, &made);
    EXPECT_EQ(status.message, "Unrecognized delete type \"{Type}\". (DeleteFile::SetType)");
    ASSERT_NE(made, nullptr) << "the object is handed out with the error";
    const char* const folder[] = {"type", "folder", nullptr};
    ASSERT_EQ(DeleteFile::Create(folder, &made).code, kInstallerSuccess);
    EXPECT_EQ(made->Validate().code, kInstallerSuccess) << "a folder may be the current one";
    const char* const file[] = {"type", "file", nullptr};
    ASSERT_EQ(DeleteFile::Create(file, &made).code, kInstallerSuccess);
    EXPECT_EQ(made->Validate().message, "Path not specified. <ContactTechSupport> (DeleteFile::Validate)");

    // "__use_source_path__" joins the path to the source folder.
    InstallerState::Instance().uninstallPath = Installer("src") + "\\";
    ASSERT_EQ(Load("<source location=\"uninstall\"><target location=\"user\">"
                   "<delete path=\"from-source.txt\" __use_source_path__=\"1\"/></target></source>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_TRUE(TreeOf(Path("src")).empty());
    EXPECT_EQ(TreeOf(Path("game")).size(), 6u);
}

TEST_F(FileChangeOperationsTest, MustExistOnDisk) {
    struct Case {
        std::string attributes;
        int32_t code;
        int32_t errorId;
        std::string message;
    };
    const Case cases[] = {
        {"path=\"old.txt\" type=\"file\"", kInstallerSuccess, 100, ""},
        {"path=\"Full\" type=\"folder\"", kInstallerSuccess, 100, ""},
        {"path=\"Full\" type=\"file\"", kInstallerError, 108, "<RequiredFileFullMissing>"},
        {"path=\"old.txt\" type=\"folder\"", kInstallerError, 108, "<RequiredFolderold.txtMissing>"},
        {"path=\"absent\" type=\"file\" warning=\"no {Thing}\"", kInstallerWarning, 100, "no {Thing}"},
        {"path=\"absent\" type=\"file\" warning=\"w\" error=\"e\"", kInstallerError, 111, "e"},
        {"path=\"absent\" type=\"file\" error=\"e\" warning=\"w\"", kInstallerWarning, 100, "w"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(LoadInGame("<must_exist " + c.attributes + "/>").code, kInstallerSuccess) << c.attributes;
        InstallerEngine::ResetBackout();
        RunChecks();
        const InstallerStatus reported = FirstWithCode(c.code);
        EXPECT_EQ(reported.code, c.code) << c.attributes;
        EXPECT_EQ(reported.errorId, c.errorId) << c.attributes;
        EXPECT_EQ(reported.message, c.message) << c.attributes;
        if (c.code != kInstallerError) {
            EXPECT_EQ(FirstWithCode(kInstallerError).code, kInstallerSuccess) << c.attributes;
        }
    }
    struct Invalid {
        const char* attributes;
        const char* message;
    };
    const Invalid invalid[] = {
        {"", "Path not specified. <ContactTechSupport> (MustExist::Validate)"},
        {"type=\"file\"", "Path not specified. <ContactTechSupport> (MustExist::Validate)"},
        {"path=\"p\"", "Type not specified. <ContactTechSupport> (MustExist::Validate)"},
    };
    for (const Invalid& c : invalid) {
        ASSERT_EQ(LoadInGame(std::string("<must_exist ") + c.attributes + "/>").code, kInstallerSuccess);
        EXPECT_EQ(list.At(3).Validate().message, c.message);
    }
    EXPECT_EQ(LoadInGame("<must_exist path=\"p\" type=\"dir\"/>").message,
              "Unrecognized item type \"dir\". <ContactTechSupport> (MustExist::SetItemType)");
}

TEST_F(FileChangeOperationsTest, CreateFolderModesAndOptionalConflicts) {
    ASSERT_EQ(LoadInGame("<create_folder path=\"Open\"/><create_folder path=\"Open\\Sub\" grant_everyone=\"0\"/>"
                         "<create_folder path=\"old.txt\" optional=\"1\"/>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    struct stat info = {};
    ASSERT_EQ(stat(Path("game/Open").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "all read and enter, only the owner writes";
    ASSERT_EQ(stat(Path("game/Open/Sub").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0022, 0u) << "never writable by others";
    EXPECT_TRUE(fs::is_regular_file(Path("game/old.txt")));
    // The conflict's text stays with the optional folder's SUCCESS.
    ASSERT_EQ(LoadInGame("<create_folder path=\"keep.txt\" optional=\"1\"/>").code, kInstallerSuccess);
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    ASSERT_TRUE(list.Validate(statuses));
    InstallerState::Instance().CloseOpenItems();
    list.At(0).ConflictCheck();
    list.At(1).ConflictCheck();
    list.At(2).ConflictCheck();
    const InstallerStatus optional = list.At(3).ConflictCheck();
    EXPECT_EQ(optional.code, kInstallerSuccess);
    EXPECT_FALSE(optional.message.empty());
    EXPECT_EQ(optional.errorId, kInstallerNoErrorId);
    // Not optional, the same conflict stops the check.
    ASSERT_EQ(LoadInGame("<create_folder path=\"keep.txt\"/>").code, kInstallerSuccess);
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    EXPECT_FALSE(RunChecks());
    // An option message needs a recursive uninstall.
    ASSERT_EQ(LoadInGame("<create_folder path=\"Open\" option_message=\"m\"/>").code, kInstallerSuccess);
    EXPECT_EQ(list.At(3).Validate().code, kInstallerError);
    ASSERT_EQ(LoadInGame("<create_folder path=\"Open\" uninstall=\"recursive\" option_message=\"m\"/>").code,
              kInstallerSuccess);
    EXPECT_EQ(list.At(3).Validate().code, kInstallerSuccess);
}

}  // namespace

namespace {

TEST(IgnoreFailureTest, WarningAndWorseBecomeSuccessWithTheirText) {
    for (int32_t code : {kInstallerSuccess, kInstallerMessage, kInstallerWarning, kInstallerError, kInstallerCancel}) {
        const InstallerStatus ignored = InstallerStatus::IgnoreFailure(InstallerStatus(code, "text", {108, "extra"}));
        const bool failure = code >= kInstallerWarning;
        EXPECT_EQ(ignored.code, failure ? kInstallerSuccess : code) << code;
        EXPECT_EQ(ignored.message, "text");
        EXPECT_EQ(ignored.errorId, failure ? 100 : 108) << code;
        EXPECT_EQ(ignored.extraText, failure ? "" : "extra") << code;
    }
}

}  // namespace
