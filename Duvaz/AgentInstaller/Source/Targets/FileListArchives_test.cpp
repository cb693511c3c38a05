// The file list's archives: a list read from an archive, reuse archives (plain, views, keyed with a
// key from the scripted content server) and patch archives with their patch list.
#include <gtest/gtest.h>

#include <cryptopp/salsa.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Operations/FileListOperations.h"
#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/Salsa20Layer.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;
namespace Testing = Zentrova::Streaming::Testing;

// The 32 characters serve directly as the 32 key bytes and are not decoded as hex digits.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";
// The record kPatchLine makes, alone in the run's map.
void ExpectPatchLineRecord() {
    const InstallerPatchRecords& records = InstallerState::Instance().patchRecords;
    // A fatal check inside a helper leaves only the helper, which is enough to keep begin() from
    // being dereferenced on an empty map; the calling test carries on.
    ASSERT_EQ(records.size(), 1u);
    const InstallerPatchRecord& record = records.begin()->second;
    // The digest is the line's first field read as hex pairs, "00" "11" "22" and so on, in the
    // order written.
    EXPECT_EQ(record.oldMD5, (Md5Digest{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                        0xdd, 0xee, 0xff}));
    EXPECT_EQ(record.newName, "Data\\file.bin");
    EXPECT_EQ(record.copyPatchName, "note");
}

// Five fields parted by semicolons. The first becomes oldMD5, the third newName and the fifth
// copyPatchName; the helper above does not check the second and fourth.
const char kPatchLine[] =
    "00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100;Data\\file.bin;"
    "0123456789abcdef0123456789abcdef;note";

using InstallerTesting::Enciphered;

// The archive's priority sits in the top 16 bits of its handle: a handle starting with 0x0FA1
// gives 4001.
uint32_t PriorityOf(uint64_t handle) { return static_cast<uint32_t>(handle >> 48); }

// Sets up two scratch folders: "game", the install folder where reuse archives are looked up, and
// "src", the source folder for patch archives. The installer state, log, symbols and product data
// are process-wide singletons, so they are cleared around the tests to keep sequence numbers and
// log text predictable.
class FileListArchivesTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        state().Reset();
        state().keyUrls.clear();
        InstallLog::Instance().Clear();
        Symbols::Instance().Clear();
        // Must follow the Clear above, which would wipe it. Relative reuse archive paths are
        // resolved against this value.
        Symbols::Instance().SetBaseValue("OriginalInstallPath", ConvertToInstallerPath(Path("game")));
        std::filesystem::create_directories(Path("game"));
        std::filesystem::create_directories(Path("src"));
        SetInstallerSourceFolder(Path("src"));
    }
    void TearDown() override {
        list.Clear();
        state().Reset();
        state().keyUrls.clear();
        state().patchRecords.clear();
        InstallLog::Instance().Clear();
        Symbols::Instance().Clear();
        // A DecryptionKey left here would let a later test open an enciphered archive that it
        // expects to stay shut.
        InstallerProductData::Instance().Clear();
        SetInstallerSourceFolder("");
        // Closes only the archives a test opened itself and stored in the list, before the scratch
        // folder is torn down.
        for (uint64_t archive : archives_) {
            SFileCloseArchive(archive);
        }
        ScratchTest::TearDown();
    }
    static InstallerState& state() { return InstallerState::Instance(); }

    // An archive written by the archive library at the path below the scratch folder.
    void WriteArchive(const std::string& name, const Files& files) { InstallerTesting::WriteArchive(Path(name), files); }
    // Enciphers the finished archive as one stream from byte 0, headers included, so without the
    // key nothing in the file looks like an archive. The plain copy is deleted so that only the
    // enciphered one is left to be found.
    void WriteEncryptedArchive(const std::string& name, const Files& files, const std::string& key) {
        WriteArchive(name + ".plain", files);
        Testing::WriteWhole(Path(name), Enciphered(Testing::ReadWhole(Path(name + ".plain")), key));
        std::filesystem::remove(Path(name + ".plain"));
    }

    // Clears only the operation list. The sequence, registered archives, patch records and log
    // carry over, so a second Load in the same test continues from where the first one stopped.
    InstallerStatus Load(const std::string& document) {
        list.Clear();
        Testing::WriteWhole(Path("list.xml"), document);
        return FileListParser::LoadFromPath(Path("list.xml"), list);
    }
    // The priorities of the registered reuse and patch archives, ascending.
    std::vector<uint32_t> Priorities() {
        std::vector<uint32_t> priorities;
        for (const InstallerArchiveEntry* entry : state().GetSearchArchives(0)) {
            priorities.push_back(PriorityOf(entry->handle));
        }
        // Sorted so that the tests depend on the priorities alone and not on the order in which
        // the archives are returned.
        std::sort(priorities.begin(), priorities.end());
        return priorities;
    }
    std::string Log() { return InstallLog::Instance().EntryText(); }
    // Joins with a backslash, the form in which the log prints the path, so that a view such as
    // "a.kvr#inner" can be compared as text too.
    std::string GamePath(const std::string& name) { return ConvertToInstallerPath(Path("game")) + "\\" + name; }

    FileOperationList list;
    std::vector<uint64_t> archives_;
};

TEST_F(FileListArchivesTest, ListInsideAnArchive) {
    WriteArchive("installer.kvr", {{"InstallerFileList.xml",
                                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install><delete path=\"x\"/></install>"}});
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("installer.kvr").c_str(), 0, 0, &archive));
    archives_.push_back(archive);
    const InstallerStatus status = FileListParser::LoadFromArchive(archive, "InstallerFileList.xml", list);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    // One delete element gives four operations with the deletion at index 2, so positions in the
    // list do not match the elements of the document one to one.
    ASSERT_EQ(list.Size(), 4u);
    EXPECT_STREQ(dynamic_cast<RecordedOperation&>(list.At(2)).ClassName(), "DeleteFile");

    EXPECT_EQ(FileListParser::LoadFromArchive(archive, "Missing.xml", list).code, kInstallerError);
}

TEST_F(FileListArchivesTest, ReuseAndPatchArchivesTakeTheSequence) {
    WriteArchive("game/a.kvr", {{"one.txt", "1"}});
    WriteArchive("game/b.kvr", {{"two.txt", "2"}});
    // The second line has too few fields and must make no record, which the helper's count of one
    // confirms. The first ends in a carriage return and line feed, and "note" must come out
    // without the carriage return.
    WriteArchive("src/patch.kvr", {{"installerpatch.lst", std::string(kPatchLine) + "\r\nshort;line\n"}});
    const InstallerStatus status = Load(
        "<install><reuse_archive path=\"a.kvr\"/><reuse_archive path=\"b.kvr\"/>"
        "<patch_archive path=\"patch.kvr\" rebase=\"1\"/></install>");
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    // The sequence starts at 6000 and each of these archives takes the next value. A reuse archive
    // gets that value less 2000, a patch archive that value less 1000: 6001 gives 4001, 6002 gives
    // 4002 and 6003 gives 5003.
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{4001, 4002, 5003}));
    EXPECT_EQ(state().archiveSequence, 6003);
    ExpectPatchLineRecord();
    const std::string log = Log();
    EXPECT_NE(log.find("Loaded reuse archive " + GamePath("a.kvr") + "."), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded reuse archive " + GamePath("b.kvr") + "."), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded patch archive " + Path("src/patch.kvr") + "."), std::string::npos) << log;
}

TEST_F(FileListArchivesTest, ArchivesThatDoNotOpenArePassedOver) {
    // A valid archive that lacks installerpatch.lst, as opposed to the two names in the document
    // that do not exist at all.
    WriteArchive("src/nolist.kvr", {{"other.txt", "x"}});
    const InstallerStatus status = Load(
        "<then><reuse_archive path=\"absent.kvr\"/><patch_archive path=\"nolist.kvr\"/>"
        "<patch_archive path=\"absent-patch.kvr\"/></then>");
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    // The reuse attempt took a value; the patch archive without its list is registered, unlogged.
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{5002}));
    // The absent reuse archive used 6001 and the patch archive without a list 6002. The absent
    // patch archive came last and used nothing, or this would be 6003.
    EXPECT_EQ(state().archiveSequence, 6002);
    EXPECT_EQ(Log().find("Loaded"), std::string::npos) << Log();
}

TEST_F(FileListArchivesTest, ViewsOfOpenAndClosedArchives) {
    WriteArchive("game/a.kvr", {{"inner\\one.txt", "1"}});
    // The part after the hash names a folder inside the archive. Order matters: the view of a.kvr
    // opens because an element before it loaded a.kvr, while closed.kvr is never loaded and both
    // of its views are skipped.
    const InstallerStatus status = Load(
        "<then><reuse_archive path=\"closed.kvr#inner\"/><reuse_archive path=\"a.kvr\"/>"
        "<reuse_archive path=\"closed.kvr#inner\"/><reuse_archive path=\"a.kvr#inner\"/></then>");
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    // The closed archive's views take nothing; the open one's view takes the next value.
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{4001, 4002}));
    EXPECT_EQ(state().archiveSequence, 6002);
    EXPECT_NE(Log().find("Loaded reuse archive " + GamePath("a.kvr#inner") + "."), std::string::npos) << Log();
}

TEST_F(FileListArchivesTest, StreamedReuseArchiveBecomesLocal) {
    WriteArchive("game/a.kvr", {{"one.txt", "1"}});
    Zentrova::Lock::RefPtr<Zentrova::Streaming::ManifestInfo> manifest(new Zentrova::Streaming::ManifestInfo());
    // The base folder makes the relative names in the manifest resolve to the same scratch paths
    // that the lookups below and the reuse element use.
    manifest->baseFolder = Path("");
    const std::string text = "file=game/a.kvr\n\tsize=1\nfile=game/b.kvr\n\tsize=1\n";
    ASSERT_TRUE(manifest->ReadDirectFileFromBuffer(text.data(), text.size()));
    const int32_t reused = manifest->LookupFile(Path("game/a.kvr").c_str());
    const int32_t other = manifest->LookupFile(Path("game/b.kvr").c_str());
    // Shows that the archive counts as streamed beforehand, so the null found after the load is
    // the work of the load.
    ASSERT_NE(manifest->FindFileByKey(reused), nullptr);
    Zentrova::Streaming::SetThreadManifestInfo(manifest.Get());
    Zentrova::Streaming::SetStreamingEnabled(true);
    const InstallerStatus status = Load("<then><reuse_archive path=\"a.kvr\"/></then>");
    // Streaming is switched off and the thread's manifest pointer cleared before the checks, so
    // neither setting outlasts the test and the pointer does not outlive the manifest.
    Zentrova::Streaming::SetStreamingEnabled(false);
    Zentrova::Streaming::SetThreadManifestInfo(nullptr);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(manifest->FindFileByKey(reused), nullptr);  // no longer streamed
    EXPECT_NE(manifest->GetActiveFile(reused), nullptr);
    // The second file is the control: only the archive that was reused leaves the streamed set.
    EXPECT_NE(manifest->FindFileByKey(other), nullptr);
}

TEST_F(FileListArchivesTest, MissingPathsAreErrors) {
    struct Case {
        const char* element;
        const char* message;
    };
    // An absent path and an empty one give the same error. An unknown attribute is refused by the
    // attribute parser, whose message has no line break at the end, even though the path is
    // present.
    const Case cases[] = {
        {"<reuse_archive encrypted=\"1\"/>",
         "A reuse archive tag is missing its path. <ContactTechSupport> (FileListParser::ReuseArchive)\n"},
        {"<reuse_archive path=\"\"/>",
         "A reuse archive tag is missing its path. <ContactTechSupport> (FileListParser::ReuseArchive)\n"},
        {"<patch_archive encrypt=\"\"/>",
         "A patch archive tag is missing its path. <ContactTechSupport> (FileListParser::PatchArchive)\n"},
        {"<reuse_archive path=\"a\" key=\"k\"/>", "Unrecognized attribute \"key\". (AttributeParser::Parse)"},
    };
    for (const Case& test : cases) {
        const InstallerStatus status = Load(test.element);
        EXPECT_EQ(status.code, kInstallerError) << test.element;
        EXPECT_EQ(status.message, test.message) << test.element;
    }
    // Load does not reset the sequence, so this covers all four cases together: an element that
    // ends in an error takes no value.
    EXPECT_EQ(state().archiveSequence, 6000);
    // Inside an if element the same tags without a path bring no error.
    EXPECT_EQ(Load("<if><reuse_archive/><patch_archive/></if>").code, kInstallerSuccess);
}

TEST_F(FileListArchivesTest, OverLongPathsAreNeverOpenedCut) {
    const std::string longName(1100, 'n');
    // The cut name would be an archive that exists.
    std::filesystem::create_directories(Path("game/" + longName.substr(0, 200)));
    const InstallerStatus status =
        Load("<then><reuse_archive path=\"" + longName + "\"/><patch_archive path=\"" + longName + "\"/></then>");
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_TRUE(Priorities().empty());
    // Unlike a reuse archive that is merely absent, a path that is too long is turned away before
    // it takes a sequence value.
    EXPECT_EQ(state().archiveSequence, 6000);
    const std::string log = Log();
    EXPECT_NE(log.find("Reuse archive path of"), std::string::npos) << log;
    EXPECT_NE(log.find("Patch archive path of"), std::string::npos) << log;
}

TEST_F(FileListArchivesTest, EncryptedPatchArchiveOpensWithTheProductKey) {
    WriteEncryptedArchive("src/secret.kvr", {{"installerpatch.lst", kPatchLine}}, kKey);
    // The load still succeeds: an archive that cannot be opened is passed over, so the missing
    // records are the only sign.
    EXPECT_EQ(Load("<patch_archive path=\"secret.kvr\" encrypt=\"\"/>").code, kInstallerSuccess);
    EXPECT_TRUE(state().patchRecords.empty());  // no product key: the bytes make no archive
    EXPECT_TRUE(Priorities().empty());

    InstallerProductData::Instance().SetBaseValue("DecryptionKey", kKey);
    // Only the presence of the encrypt attribute counts. Its text is not used as a key, since the
    // archive opens with the product's key whatever the attribute says.
    EXPECT_EQ(Load("<patch_archive path=\"secret.kvr\" encrypt=\"no matter\"/>").code, kInstallerSuccess);
    ExpectPatchLineRecord();
    // The key must not reach the log, even when the archive opens.
    EXPECT_EQ(Log().find(kKey), std::string::npos);
}

TEST(KeyUrls, OnlyHttpsOrLoopbackHttp) {
    // Plain http is accepted only for a loopback host, which covers the whole 127 block, localhost
    // and the IPv6 form. Text before an at sign is user information, so the host is what follows
    // it. The scheme is matched in lower case only, and https with nothing after it is refused.
    const std::pair<const char*, bool> cases[] = {
        {"https://keys.example.com/k", true},  {"http://127.0.0.1:8080/k", true}, {"http://127.9.9.9/k", true},
        {"http://localhost/k", true},          {"http://[::1]:80/k", true},        {"http://example.com/k", false},
        {"http://128.0.0.1/k", false},         {"http://127.0.0.1@evil.com/k", false},
        {"ftp://127.0.0.1/k", false},          {"file:///etc/key", false},         {"HTTP://127.0.0.1/k", false},
        {"https://", false},                   {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(IsAllowedKeyUrl(url), allowed) << url;
    }
}

// Adds a local server that hands out key files and an archive enciphered with the full key, so
// that a reuse archive can be opened with a key fetched from a list of locations.
class ReuseKeyTest : public FileListArchivesTest {
protected:
    void SetUp() override {
        FileListArchivesTest::SetUp();
        std::filesystem::create_directories(Path("keys"));
        Testing::WriteWhole(Path("keys/key32"), kKey);
        // One character short of the full key, to show that a reply of the wrong length is not
        // used.
        Testing::WriteWhole(Path("keys/key31"), kKey.substr(0, 31));
        server_ = std::make_unique<Testing::RangeServer>(Path("keys"));
        WriteEncryptedArchive("game/locked.kvr", {{"inside.txt", "data"}}, kKey);
    }
    void TearDown() override {
        // The server is stopped first, because the base class then tears down the folder it serves
        // from.
        server_.reset();
        FileListArchivesTest::TearDown();
    }
    InstallerStatus LoadLocked(std::vector<std::string> urls) {
        // Resetting before each load puts the sequence back to 6000, so a successful open gives
        // 4001 however often a test calls this. The key locations are set after the reset.
        state().Reset();
        InstallLog::Instance().Clear();
        state().keyUrls = std::move(urls);
        return Load("<then><reuse_archive path=\"locked.kvr\" encrypted=\"1\"/></then>");
    }
    std::unique_ptr<Testing::RangeServer> server_;
};

TEST_F(ReuseKeyTest, KeyOfThirtyTwoCharactersOpensTheArchive) {
    ASSERT_GT(server_->Port(), 0);
    // The first location has no such file, so the key must come from the second: a failed fetch
    // moves on to the next location.
    EXPECT_EQ(LoadLocked({server_->Base() + "absent", server_->Base() + "key32"}).code, kInstallerSuccess);
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{4001}));
    const std::string log = Log();
    EXPECT_NE(log.find("Loaded reuse archive " + GamePath("locked.kvr") + "."), std::string::npos) << log;
    EXPECT_EQ(log.find(kKey), std::string::npos);

    // With the short key the archive is neither registered nor logged as loaded, yet the list as a
    // whole still succeeds.
    EXPECT_EQ(LoadLocked({server_->Base() + "key31"}).code, kInstallerSuccess);
    EXPECT_TRUE(Priorities().empty());
    EXPECT_EQ(Log().find("Loaded"), std::string::npos);

    EXPECT_EQ(LoadLocked({server_->Base() + "absent"}).code, kInstallerSuccess);
    EXPECT_TRUE(Priorities().empty());
}

TEST_F(ReuseKeyTest, OtherLocationsArePassedOverByName) {
    // The first location is plain http to a host that is not loopback, and the second is loopback
    // with the wrong scheme. Neither ends the search, and the third supplies the key.
    EXPECT_EQ(LoadLocked({"http://192.0.2.1/key32", "ftp://127.0.0.1/key32", server_->Base() + "key32"}).code,
              kInstallerSuccess);
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{4001}));
    const std::string log = Log();
    EXPECT_NE(log.find("Reuse archive key location http://192.0.2.1/key32 passed over"), std::string::npos) << log;
    EXPECT_NE(log.find("Reuse archive key location ftp://127.0.0.1/key32 passed over"), std::string::npos) << log;
    const std::vector<std::string> requests = server_->Requests();
    // The key is fetched once, with no repeated request to the location that worked.
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ReuseKeyTest, WithoutKeyLocationsOrFlagTheArchiveOpensPlain) {
    WriteArchive("game/plain.kvr", {{"inside.txt", "data"}});
    // A key is fetched only when the element is marked encrypted and there are key locations. This
    // load has the mark without locations, the next one a location without the mark, and both open
    // the archive as it is.
    state().keyUrls.clear();
    EXPECT_EQ(Load("<then><reuse_archive path=\"plain.kvr\" encrypted=\"1\"/></then>").code, kInstallerSuccess);
    state().keyUrls = {server_->Base() + "key31"};
    EXPECT_EQ(Load("<then><reuse_archive path=\"plain.kvr\"/></then>").code, kInstallerSuccess);
    // There is no reset between the two loads, so the same archive is registered twice, with
    // consecutive values.
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{4001, 4002}));
    EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
