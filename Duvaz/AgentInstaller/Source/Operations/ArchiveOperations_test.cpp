// "archive" elements through the script engine: archives written by our library into the scratch
// tree, signed with a key pair made at test time.
#include "Duvaz/AgentInstaller/Source/Operations/ArchiveOperations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using PatchPlanTesting::SigningKey;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class ArchiveOperationsTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        SigningKey::Test().SetAsLibraryKey();
        InstallerTesting::WriteArchive(Path("game/plain.kvr"), {{"Data\\a.txt", "a"}, {"b.txt", "b"}});
        Sign(Path("game/plain.kvr"), Path("game/signed.kvr"), "");
        Sign(Path("game/plain.kvr"), Path("game/keyed.kvr"), "ARCHIVE");
        // Changed after signing: one byte of the archive's own data.
        std::string changed = ReadWhole(Path("game/signed.kvr"));
        changed[changed.size() / 3] ^= 0x5A;
        WriteWhole(Path("game/changed.kvr"), changed);
        WriteWhole(Path("game/damaged.kvr"), std::string(4096, '\x77'));
    }
    void TearDown() override {
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        OperationsTest::TearDown();
    }
    // The archive at from, with the test key's trailer over its bytes and text, written to to.
    static void Sign(const std::string& from, const std::string& to, const std::string& text) {
        const std::string bytes = ReadWhole(from);
        uint8_t digest[20];
        Zentrova::SHA1 sha;
        Zentrova::SHA1::Init(&sha);
        Zentrova::SHA1::Update(&sha, bytes.data(), bytes.size());
        Zentrova::SHA1::UpdateString(&sha, text.c_str());
        Zentrova::SHA1::Final(&sha, digest);
        const SigningKey& key = SigningKey::Test();
        std::vector<uint8_t> trailer;
        const auto length = static_cast<uint32_t>(key.modulus.size());
        ASSERT_TRUE(Zentrova::Kevra::MakeSignatureTrailer(digest, key.modulus.data(), length,
                                                          key.privateExponent.data(), length, &trailer));
        WriteWhole(to, bytes + std::string(trailer.begin(), trailer.end()));
    }
    std::string KeyAttribute() const {
        const SigningKey& key = SigningKey::Test();
        return Hex(key.modulus) + "/" + Hex(key.publicExponent) + "/ARCHIVE";
    }
    // Runs the execute steps of the operations in order as the runner does, without its verdict,
    // and answers their statuses.
    std::vector<InstallerStatus> ExecuteEach(size_t count) {
        std::vector<InstallerStatus> results;
        for (size_t i = 0; i < count; ++i) {
            results.push_back(list.At(i).Execute());
        }
        return results;
    }
    const std::vector<InstallerArchiveEntry>& Records(int channel = 0) {
        return InstallerState::Instance().ChannelArchives(channel);
    }
    void LoadInGame(const std::string& body) {
        ASSERT_EQ(Load("<target location=\"user\">" + body + "</target>").code, kInstallerSuccess);
        InstallerState::Instance().CloseOpenItems();
    }
};

TEST_F(ArchiveOperationsTest, OpensRecordStampsAndPriorities) {
    LoadInGame("<archive origin=\"target\" path=\"signed.kvr\" signature=\"-\">"
               "<archive origin=\"target\" path=\"plain.kvr\" input=\"3\" channel=\"2\"/></archive>");
    // BeginInstall, OpenPass, OpenTargetPath, OpenArchive, OpenArchive, CloseArchive, CloseArchive ...
    const auto results = ExecuteEach(5);
    for (const InstallerStatus& status : results) {
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    }
    ASSERT_EQ(Records(0).size(), 1u);
    ASSERT_EQ(Records(2).size(), 1u) << "the later of \"input\" and \"channel\" wins";
    EXPECT_EQ(Records(0)[0].stamp, 6001);
    EXPECT_EQ(Records(2)[0].stamp, 6002);
    EXPECT_EQ(Records(0)[0].handle >> 48, 6001u) << "the stamp is the open's priority";
    EXPECT_EQ(Records(2)[0].handle >> 48, 6002u);
    EXPECT_FALSE(dynamic_cast<OpenArchive&>(list.At(3)).ChecksSignature()) << "a passed check is not redone";
    // Each end tag closes the newest record: its own.
    EXPECT_EQ(list.At(5).Execute().code, kInstallerSuccess);
    EXPECT_TRUE(Records(2).empty());
    EXPECT_EQ(Records(0).size(), 1u);
    EXPECT_EQ(list.At(6).Execute().code, kInstallerSuccess);
    EXPECT_TRUE(Records(0).empty());
    // The next phase starts its stamps afresh.
    InstallerState::Instance().CloseOpenItems();
    ExecuteEach(4);
    EXPECT_EQ(Records(0)[0].stamp, 6001);
}

TEST_F(ArchiveOperationsTest, SignatureChecks) {
    struct Case {
        std::string attributes;
        bool warnOnly;
        int32_t code;
        int32_t errorId;
        std::string file;
    };
    const Case cases[] = {
        {"path=\"signed.kvr\" signature=\"\"", false, kInstallerSuccess, 100, ""},
        {"path=\"keyed.kvr\" signature=\"" + KeyAttribute() + "\"", false, kInstallerSuccess, 100, ""},
        {"path=\"signed.kvr\" signature=\"" + KeyAttribute() + "\"", false, kInstallerError, 108, "signed.kvr"},
        {"path=\"changed.kvr\" signature=\"\"", false, kInstallerError, 108, "changed.kvr"},
        {"path=\"changed.kvr\" signature=\"\"", true, kInstallerWarning, 100, "changed.kvr"},
        {"path=\"plain.kvr\" signature=\"\"", false, kInstallerError, 108, "plain.kvr"},
        {"path=\"plain.kvr\"", false, kInstallerSuccess, 100, ""},
    };
    for (const Case& c : cases) {
        InstallerArgs::Set(c.warnOnly ? "1" : "", 16);
        LoadInGame("<archive origin=\"target\" " + c.attributes + "/>");
        const InstallerStatus status = ExecuteEach(4).back();
        EXPECT_EQ(status.code, c.code) << c.attributes;
        EXPECT_EQ(status.errorId, c.errorId) << c.attributes;
        if (!c.file.empty()) {
            EXPECT_EQ(status.message, "<File" + Path("game/" + c.file) + "IsCorrupt> <TryDownloadingAgain>");
        }
        ASSERT_EQ(Records().size(), 1u) << c.attributes;
        EXPECT_NE(Records()[0].handle, 0u) << "the archive stays open: " << c.attributes;
    }
}

TEST_F(ArchiveOperationsTest, FailedOpensAndViews) {
    struct Case {
        std::string attributes;
        int32_t code;
        std::string message;
        bool opened;
    };
    const Case cases[] = {
        {"path=\"absent.kvr\"", kInstallerError,
         "<File" + Path("game/absent.kvr") + "NotFound> <ContactTechSupport> (OpenArchive::Execute)", false},
        {"path=\"absent.kvr\" optional=\"1\"", kInstallerSuccess, "", false},
        {"path=\"damaged.kvr\"", kInstallerError, "<Error", false},
        {"path=\"damaged.kvr\" optional=\"1\"", kInstallerSuccess, "", false},
        {"path=\"plain.kvr\" view=\"Data\"", kInstallerSuccess, "", true},
        // A view of a folder the archive lacks holds no names; the library refuses no view of one.
        {"path=\"plain.kvr\" view=\"Absent\"", kInstallerSuccess, "", true},
    };
    for (const Case& c : cases) {
        LoadInGame("<archive origin=\"target\" " + c.attributes + "/>");
        const InstallerStatus status = ExecuteEach(4).back();
        EXPECT_EQ(status.code, c.code) << c.attributes;
        EXPECT_EQ(status.message.rfind(c.message, 0), 0u) << c.attributes << ": " << status.message;
        if (c.code == kInstallerError) {
            EXPECT_EQ(status.errorId, 108) << c.attributes;
        }
        // Every attempt leaves one record, so that its own end tag closes it.
        ASSERT_EQ(Records().size(), 1u) << c.attributes;
        EXPECT_EQ(Records()[0].handle != 0, c.opened) << c.attributes;
        EXPECT_EQ(list.At(4).Execute().code, kInstallerSuccess) << c.attributes;
        EXPECT_TRUE(Records().empty());
    }
    // A view is the record in place of its archive: the names below the view's folder.
    for (const auto& [view, found] : {std::pair<const char*, bool>{"Data", true}, {"Absent", false}}) {
        LoadInGame(std::string("<archive origin=\"target\" path=\"plain.kvr\" view=\"") + view + "\"/>");
        ExecuteEach(4);
        SFileHandle* file = nullptr;
        EXPECT_EQ(SFileOpenFileEx(Records()[0].handle, "a.txt", nullptr, 0, &file, nullptr, -1) != 0, found) << view;
        if (file != nullptr) {
            SFileCloseFile(file);
        }
    }
}

TEST_F(ArchiveOperationsTest, InNonfatalEveryEndClosesItsOwnRecord) {
    // The outer archive is open while the inner one fails; its end must not close the outer.
    ASSERT_EQ(Load("<target location=\"user\"><archive origin=\"target\" path=\"signed.kvr\" channel=\"1\">"
                   "<nonfatal><archive origin=\"target\" path=\"absent.kvr\"/>"
                   "<archive origin=\"target\" path=\"plain.kvr\" view=\"Absent\"/></nonfatal>"
                   "<must_exist path=\"b.txt\" type=\"file\"/></archive></target>")
                  .code,
              kInstallerSuccess);
    InstallerState::Instance().CloseOpenItems();
    ASSERT_TRUE(list.Execute(statuses));
    const std::string log = InstallLog::Instance().EntryText();
    EXPECT_NE(log.find("NotFound"), std::string::npos) << log;
    EXPECT_EQ(log.find("unbalanced"), std::string::npos) << log;
    // Stepping through: after the nonfatal block only the outer record is left.
    InstallerState::Instance().CloseOpenItems();
    for (size_t i = 0; i < 9; ++i) {
        list.At(i).Execute();
    }
    ASSERT_EQ(Records(1).size(), 1u);
    EXPECT_NE(Records(1)[0].handle, 0u);
    EXPECT_TRUE(Records(0).empty());
}

TEST_F(ArchiveOperationsTest, AttributesAndValidation) {
    struct Case {
        std::string attributes;
        std::string message;
    };
    const Case cases[] = {
        {"path=\"a\" channel=\"8\"", "Invalid channel 8. <ContactTechSupport> (OpenArchive::Validate)"},
        {"path=\"a\" channel=\"-1\"", "Invalid channel -1. <ContactTechSupport> (OpenArchive::Validate)"},
        {"path=\"a\" channel=\"99999999999\"",
         "Invalid channel 2147483647. <ContactTechSupport> (OpenArchive::Validate)"},
        {"channel=\"1\"", "Path left unspecified. <ContactTechSupport> (OpenArchive::Validate)"},
    };
    for (const Case& c : cases) {
        LoadInGame("<archive " + c.attributes + "/>");
        EXPECT_EQ(list.At(3).Validate().message, c.message);
        EXPECT_EQ(list.At(3).Execute().code, kInstallerError) << "never a record on no channel";
        for (int channel = 0; channel < InstallerState::kChannels; ++channel) {
            EXPECT_TRUE(Records(channel).empty());
        }
    }
    EXPECT_EQ(Load("<archive origin=\"Target\" path=\"a\"/>").message,
              "Unrecognized origin \"Target\". <ContactTechSupport> (OpenArchive::SetOrigin)");
    EXPECT_EQ(Load("<archive path=\"a\" signature=\"0g/01\"/>").code, kInstallerError);
    // An odd last digit is dropped.
    ASSERT_EQ(Load("<archive path=\"a\" signature=\"0a0b0/0100010/txt/more\"/>").code, kInstallerSuccess);
    auto& archive = dynamic_cast<OpenArchive&>(list.At(2));
    EXPECT_EQ(archive.KeyModulus(), (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(archive.KeyExponent(), (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    EXPECT_EQ(archive.SignatureText(), "txt/more");
    ASSERT_EQ(Load("<archive path=\"a\" signature=\"0a0b//txt\"/>").code, kInstallerSuccess);
    EXPECT_TRUE(dynamic_cast<OpenArchive&>(list.At(2)).KeyModulus().empty()) << "no exponent: the built-in key";
    EXPECT_TRUE(dynamic_cast<OpenArchive&>(list.At(2)).ChecksSignature());
}

TEST_F(ArchiveOperationsTest, RootAndInstallerOrigins) {
    SetInstallerSourceFolder(Installer("game") + "\\");
    ASSERT_EQ(Load("<archive origin=\"root\" path=\"" + Installer("game\\plain.kvr") +
                   "\"><archive origin=\"installer\" path=\"signed.kvr\" channel=\"1\"/></archive>")
                  .code,
              kInstallerSuccess);
    InstallerState::Instance().CloseOpenItems();
    const auto results = ExecuteEach(4);
    EXPECT_EQ(results[2].code, kInstallerSuccess) << results[2].message;
    EXPECT_EQ(results[3].code, kInstallerSuccess) << results[3].message;
    EXPECT_NE(Records(0)[0].handle, 0u);
    EXPECT_NE(Records(1)[0].handle, 0u);
    SetInstallerSourceFolder("");
}

TEST_F(ArchiveOperationsTest, MustExistLooksInTheOpenArchives) {
    uint64_t reuse = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("game/plain.kvr").c_str(), 0, 0, &reuse));
    InstallerState::Instance().AddReuseArchive(reuse);
    fs::create_directories(Path("game/Data"));
    ASSERT_EQ(Load("<target location=\"user\"><must_exist path=\"b.txt\" type=\"file\"/>"
                   "<must_exist path=\"absent.txt\" type=\"file\" warning=\"w\"/>"
                   "<must_exist path=\"Data\" type=\"folder\"/></target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(list.Validate(statuses));
    InstallerState::Instance().CloseOpenItems();
    list.At(2).ConflictCheck();
    EXPECT_EQ(list.At(3).ConflictCheck().code, kInstallerSuccess);
    EXPECT_EQ(list.At(4).ConflictCheck().code, kInstallerWarning);
    EXPECT_EQ(list.At(5).ConflictCheck().message,
              "Only 'file' type is supported with an archive. <ContactTechSupport> (MustExist::ConflictCheck)")
        << "even when the folder is there";
    EXPECT_EQ(InstallerState::Instance().ClearReuseArchives().code, kInstallerSuccess);
}

}  // namespace

namespace {

TEST_F(ArchiveOperationsTest, PreloadTreatsATargetArchiveAsOptional) {
    LoadInGame("<archive origin=\"target\" path=\"later.kvr\"/>");
    list.At(2).Preload();
    EXPECT_EQ(list.At(3).Preload().code, kInstallerSuccess) << "a target archive need not exist yet";
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].handle, 0u);
    EXPECT_EQ(list.At(4).Preload().code, kInstallerSuccess) << "the empty record is closed";
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(list.At(4).Preload().code, kInstallerSuccess) << "with nothing open, preload closes nothing";
    // The execute phase still requires it.
    InstallerState::Instance().CloseOpenItems();
    EXPECT_EQ(ExecuteEach(4).back().code, kInstallerError);
    // Another origin is not optional in preload either.
    ASSERT_EQ(Load("<archive origin=\"root\" path=\"" + Installer("game\\later.kvr") + "\"/>").code,
              kInstallerSuccess);
    InstallerState::Instance().CloseOpenItems();
    EXPECT_EQ(list.At(2).Preload().code, kInstallerError);
}

}  // namespace
