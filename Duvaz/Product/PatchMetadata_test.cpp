// A patch's "metadata.blob" (catalog redirects, post-update events run on a temporary game tree) and the
// preinstalled-state file ".agent.db" (export, import, and what an imported file may not change).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/Json/Writer.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Version/FileBytes.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Util/Util.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"

namespace Duvaz {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text, just as an empty file does, so comparing the
// result with "" does not prove that the file exists.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The digest as text: 16 bytes make 32 hex digits, and the 33rd char of the buffer holds the
// terminating zero that the conversion to std::string relies on.
std::string Md5Hex(const std::string& text) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, text.data(), text.size());
    char hex[33];
    Util::DigestToHex(digest, hex, sizeof(hex));
    return hex;
}

// GoogleTest builds a new fixture for each test, so no redirect or event read in one test is still
// on the product in the next.
class PatchMetadataTest : public ProductTesting::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        install_ = MakeInstall("games/m3");
        product_ = MakeProduct("m3", install_);
    }

    // The events of one "on_update_events" array, read as the patch's metadata.
    void ReadEvents(const std::string& array) { product_->ApplyPatchMetadata(R"({"on_update_events": )" + array + "}"); }
    // One event object run on the product; the result of the run.
    bool RunEvent(const std::string& object) {
        // The size check separates two kinds of failure: an event that was not read at all would
        // leave an empty list, and the run's result would then say nothing about the event itself.
        ReadEvents("[" + object + "]");
        EXPECT_EQ(product_->GetUpdateEvents().size(), 1u) << object;
        return product_->RunUpdateEvents();
    }

    // The full path of the game folder, without a trailing slash, since the tests append
    // "/Data/..." to it. WriteFile and Path take paths one level up instead, such as
    // "games/m3/Data/a".
    std::string install_;
    ProductPtr product_;
};

TEST_F(PatchMetadataTest, CatalogRedirectsLeadOnlyToPathsOfTheGame) {
    // The raw string leaves backslashes alone, so the JSON reader sees the escapes:
    // "Data\\..\\..\\x" is read as Data\..\..\x, which climbs out of the folder by Windows
    // separators.
    product_->ApplyPatchMetadata(R"({"catalog_redirect_list": {
        "Data/a.kvr": "Data/b.kvr", "Data/abs": "/etc/passwd", "Data/up": "../x", "Data/win": "Data\\..\\..\\x",
        "Data/z": "/Alt"}})");
    const std::string log = Testing::ReadRunLog(kDuvazLog);
    EXPECT_NE(log.find("catalog_redirect_list parsed from metadata.blob."), std::string::npos);
    const std::string errors = Testing::ReadRunLog(kAgentErrorsLog);
    // Three of the four bad redirects are looked up in the error log. The fourth, "Data/win", is
    // checked only by where its path resolves below.
    for (const char* dropped : {"\"Data/abs\" to \"/etc/passwd\"", "\"Data/up\" to \"../x\"", "\"Data/z\" to \"/Alt\""}) {
        EXPECT_NE(errors.find(std::string("the redirect of ") + dropped + " is dropped"), std::string::npos) << dropped;
    }
    struct Case {
        const char* path;
        std::string expected;
    };
    // A dropped redirect acts as if it had never been listed: "Data/up" resolves to its own place
    // below the install folder. An absolute path is not joined to that folder, and its backslashes
    // become slashes.
    const std::vector<Case> cases = {
        {"Data\\a.kvr", install_ + "/Data/b.kvr"},  // the '/' form is the key
        {"data/a.kvr", install_ + "/data/a.kvr"},   // keys are matched with case
        {"Data/abs", install_ + "/Data/abs"},
        {"Data/up", install_ + "/Data/up"},
        {"Data/win", install_ + "/Data/win"},
        {"Other/c.kvr", install_ + "/Other/c.kvr"},
        {"/opt/x.kvr", "/opt/x.kvr"},
        {"\\opt\\y.kvr", "/opt/y.kvr"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(product_->ResolveCatalogPath(c.path), c.expected) << c.path;
    }

    // A value that is not a text stops the table there; a list that is no object changes nothing.
    product_->ApplyPatchMetadata(R"({"catalog_redirect_list": {"A": "B", "C": 1, "D": "E"}})");
    // "A" was read before the number at "C" and stays, while "D" comes after it and is never
    // reached. "Data/a.kvr" resolves to itself again because the new table replaces the earlier
    // one instead of adding to it.
    EXPECT_EQ(product_->ResolveCatalogPath("A"), install_ + "/B");
    EXPECT_EQ(product_->ResolveCatalogPath("D"), install_ + "/D");
    EXPECT_EQ(product_->ResolveCatalogPath("Data/a.kvr"), install_ + "/Data/a.kvr");
    // The "No ... found" line is also logged for a table that was cut short, although its first
    // entry is in use.
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("No catalog_redirect_list found in metadata.blob."), std::string::npos);
    // With an array in place of the object the previous table is kept, so "A" still leads to "B"
    // from the call before.
    product_->ApplyPatchMetadata(R"({"catalog_redirect_list": ["A", "X"]})");
    EXPECT_EQ(product_->ResolveCatalogPath("A"), install_ + "/B");
}

TEST_F(PatchMetadataTest, EventListsKeepTheEventsThatRead) {
    // The first list puts an event in place, so the empty result after "[]" shows that an empty
    // array replaces the old events.
    ReadEvents(R"([{"type": "write_config_file", "relative_path": "a", "contents": "x"}])");
    ReadEvents("[]");
    EXPECT_TRUE(product_->GetUpdateEvents().empty());
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("on_update_events parsed from metadata.blob."), std::string::npos);
    // An array in which no element is an object is logged as "No ... found", unlike the empty
    // array above, which counts as parsed.
    ReadEvents("[1, 2]");
    EXPECT_TRUE(product_->GetUpdateEvents().empty());
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("No on_update_events found in metadata.blob."), std::string::npos);

    // Four of the eleven entries are kept: REMOVE_FILES, the remove_folders with [7], the write
    // with empty contents, and Firewall_Exception. The type is matched without case but member
    // names with case, so "Description" does not count. A wrong element inside a path list is
    // skipped, while a list that is no array, or a missing member, loses the whole event.
    ReadEvents(R"([
        {"type": "REMOVE_FILES", "relative_paths": ["a", 3, "b"]},
        {"type": "remove_folders", "relative_paths": [7]},
        {"type": "remove_folders", "relative_paths": "a"},
        {"type": "nope", "relative_paths": []},
        {"type": 5},
        {"relative_paths": []},
        {"type": "write_config_file", "relative_path": "x"},
        {"type": "write_config_file", "contents": "x"},
        {"type": "write_config_file", "relative_path": "x", "contents": ""},
        {"type": "Firewall_Exception", "relative_path": "Game.app", "description": "the game"},
        {"type": "firewall_exception", "relative_path": "Game.app", "Description": "the game"}])");
    const auto& events = product_->GetUpdateEvents();
    // This has to be an ASSERT, because the lines below index up to events[3] and would read past
    // the end of a shorter list.
    ASSERT_EQ(events.size(), 4u);
    auto* files = dynamic_cast<UpdateEvent::RemoveFiles*>(&events[0]->Get());
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->relativePaths, (std::vector<std::string>{"a", "b"}));
    auto* folders = dynamic_cast<UpdateEvent::RemoveFolders*>(&events[1]->Get());
    ASSERT_NE(folders, nullptr);
    EXPECT_TRUE(folders->relativePaths.empty());
    EXPECT_NE(dynamic_cast<UpdateEvent::WriteConfigFile*>(&events[2]->Get()), nullptr);
    auto* firewall = dynamic_cast<UpdateEvent::FirewallException*>(&events[3]->Get());
    ASSERT_NE(firewall, nullptr);
    EXPECT_EQ(firewall->description, "the game");
}

// All rows run in order on one tree, and some build on earlier ones: the first row writes
// Conf/game.cfg, which a later remove_folders must leave alone because it is a file, and Cache
// must outlive remove_files so that remove_folders can delete it. Moving a row can change what it
// tests.
TEST_F(PatchMetadataTest, EventsChangeTheGameTreeAndNothingOutsideIt) {
    WriteFile("games/m3/Conf/old.cfg", "a long old text");
    WriteFile("games/m3/Data/a", "a");
    WriteFile("games/m3/Data/b", "b");
    WriteFile("games/m3/Cache/x/y", "y");
    WriteFile("outside/secret", "secret");
    WriteFile("outside/dir/kept", "kept");
    fs::create_directories(Path("games/m3/Links"));
    // Two links lead out of the game, one to a file and one to a folder. The third is relative to
    // its own folder, so "../Data/a" seen from Links is games/m3/Data/a, inside the game.
    fs::create_symlink(Path("outside/secret"), Path("games/m3/Data/out"));
    fs::create_symlink(Path("outside/dir"), Path("games/m3/Links/dir"));
    fs::create_symlink("../Data/a", Path("games/m3/Links/inside"));
    // The result is what RunUpdateEvents returns for the single event. The paths in both lists
    // start at the test's folder, not at the install folder, so that they can also name files
    // under "outside".
    struct Case {
        std::string event;
        bool result;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The climbing paths are counted to land on a checked place: from games/m3,
    // "../../outside/new.cfg" is outside/new.cfg, and "Conf\..\..\..\outside\new.cfg" ends there
    // too. A leading slash means the install folder. Missing paths, or a folder given to
    // remove_files, are passed over without failing the event. A firewall event that points
    // outside still returns true.
    const std::vector<Case> cases = {
        {R"({"type": "write_config_file", "relative_path": "Conf/game.cfg", "contents": "a=1\n"})", true,
         {"games/m3/Conf/game.cfg"}, {}},
        {R"({"type": "write_config_file", "relative_path": "Conf\\old.cfg", "contents": ""})", true, {}, {}},
        {R"({"type": "write_config_file", "relative_path": "/Conf/lead.cfg", "contents": "c"})", true,
         {"games/m3/Conf/lead.cfg"}, {}},
        {R"({"type": "write_config_file", "relative_path": "../../outside/new.cfg", "contents": "x"})", false, {},
         {"outside/new.cfg"}},
        {R"({"type": "write_config_file", "relative_path": "Conf\\..\\..\\..\\outside\\new.cfg", "contents": "x"})",
         false, {}, {"outside/new.cfg"}},
        {R"({"type": "write_config_file", "relative_path": "Data/out", "contents": "x"})", false, {}, {}},
        {R"({"type": "write_config_file", "relative_path": "Links/dir/new.cfg", "contents": "x"})", false, {},
         {"outside/dir/new.cfg"}},
        {R"({"type": "remove_files", "relative_paths": ["Data/out"]})", false, {"games/m3/Data/out", "outside/secret"},
         {}},
        {R"({"type": "remove_files", "relative_paths": ["Links/dir/kept"]})", false, {"outside/dir/kept"}, {}},
        {R"({"type": "remove_files", "relative_paths": ["Links/inside"]})", true, {}, {"games/m3/Links/inside"}},
        {R"({"type": "remove_files", "relative_paths": ["Data/a", "Data/missing", "Cache", "Data\\b"]})", true, {"games/m3/Cache"},
         {"games/m3/Data/a", "games/m3/Data/b"}},
        {R"({"type": "remove_folders", "relative_paths": ["Links/dir"]})", false, {"outside/dir/kept"}, {}},
        {R"({"type": "remove_folders", "relative_paths": ["../../outside"]})", false, {"outside/dir/kept"}, {}},
        {R"({"type": "remove_folders", "relative_paths": ["Cache", "Nope", "Conf/game.cfg"]})", true,
         {"games/m3/Conf/game.cfg"}, {"games/m3/Cache"}},
        {R"({"type": "firewall_exception", "relative_path": "../../outside/secret", "description": "d"})", true,
         {"outside/secret"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunEvent(c.event), c.result) << c.event;
        for (const std::string& path : c.present) {
            // symlink_status looks at the link itself. A plain exists() would follow it, and a
            // link whose target is gone would count as absent although it is still there.
            EXPECT_TRUE(fs::exists(fs::symlink_status(Path(path)))) << c.event << " " << path;
        }
        for (const std::string& path : c.absent) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(Path(path)))) << c.event << " " << path;
        }
        // Existence alone would miss a write through Data/out, which leaves the file in place with
        // another text, so the contents are compared after every row.
        EXPECT_EQ(ReadText(Path("outside/secret")), "secret") << c.event;
    }
    EXPECT_EQ(ReadText(Path("games/m3/Conf/game.cfg")), "a=1\n");
    // The old text was longer than the new one, which is empty, so this shows that a write
    // replaces the whole file rather than only its beginning.
    EXPECT_EQ(ReadText(Path("games/m3/Conf/old.cfg")), "");
    const std::string log = Testing::ReadRunLog(kDuvazLog);
    EXPECT_NE(log.find("File deleted: " + install_ + "/Data/a"), std::string::npos);
    const std::string errors = Testing::ReadRunLog(kAgentErrorsLog);
    // The two refusals have different grounds: this path is turned down for the parent folder it
    // names, while "Data/out" looks harmless as text and is caught only when its link is resolved.
    EXPECT_NE(errors.find("Post-update event: \"../../outside/new.cfg\" is refused: it names a parent folder."),
              std::string::npos);
    EXPECT_NE(errors.find("Post-update event: \"Data/out\" is refused: its real path \"" + Path("outside/secret") +
                          "\" leaves the install folder"),
              std::string::npos);
}

// Failure is handled per event: the refused second event makes the whole run return false, yet the
// third is still carried out. Within one remove_files event it is different, as the next test
// shows.
TEST_F(PatchMetadataTest, EveryEventRunsAfterAFailureAndTheListIsEmptiedAfter) {
    ReadEvents(R"([
        {"type": "write_config_file", "relative_path": "one.cfg", "contents": "1"},
        {"type": "write_config_file", "relative_path": "../two.cfg", "contents": "2"},
        {"type": "write_config_file", "relative_path": "three.cfg", "contents": "3"}])");
    EXPECT_FALSE(product_->RunUpdateEvents());
    EXPECT_EQ(ReadText(install_ + "/one.cfg"), "1");
    EXPECT_EQ(ReadText(install_ + "/three.cfg"), "3");
    // Seen from games/m3, "../two.cfg" would be games/two.cfg.
    EXPECT_FALSE(fs::exists(Path("games/two.cfg")));
    EXPECT_TRUE(product_->GetUpdateEvents().empty());
    // The failed event is not kept for a second try: the list is empty by now, and a run over an
    // empty list succeeds.
    EXPECT_TRUE(product_->RunUpdateEvents());
}

// A missing file does not end a remove_files list, but one that exists and cannot be deleted does,
// so Data/c after it stays.
TEST_F(PatchMetadataTest, AFileThatCannotBeDeletedEndsTheList) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "the super-user deletes files of read-only folders";
    }
    // Deleting a file needs write permission on its folder, not on the file, which is why the
    // folder is made read-only.
    WriteFile("games/m3/Locked/a");
    WriteFile("games/m3/Data/c");
    ::chmod(Path("games/m3/Locked").c_str(), 0555);
    // An EXPECT lets the test go on after a failure, so the folder gets its permissions back in
    // either case and can be cleaned up.
    EXPECT_FALSE(RunEvent(R"({"type": "remove_files", "relative_paths": ["Data/missing", "Locked/a", "Data/c"]})"));
    ::chmod(Path("games/m3/Locked").c_str(), 0755);
    EXPECT_TRUE(fs::exists(Path("games/m3/Data/c")));
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("Cannot delete file: " + install_ + "/Locked/a"), std::string::npos);
}

TEST_F(PatchMetadataTest, TheBlobIsReadFromThePatchTheArchiveLibraryHasOpen) {
    const std::string blob = R"({"on_update_events": [{"type": "remove_files", "relative_paths": ["x"]}]})";
    const Zentrova::Kevra::Testing::Bytes patch = Zentrova::Kevra::Testing::BuildArchive({{"metadata.blob", blob}});
    WriteFile("patch/patch.KVR", std::string(patch.begin(), patch.end()));
    WriteFile("metadata.blob", blob);  // a disk file of that name is not the patch's
    // No archive is open yet, so the read fails even though a file named metadata.blob lies on
    // disk.
    EXPECT_FALSE(product_->ReadPatchMetadata());
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("patch/patch.KVR").c_str(), 0, 0, &handle));
    // The call takes neither path nor handle: it finds the blob through the archive opened just
    // above, so the patch must be open at this point.
    EXPECT_TRUE(product_->ReadPatchMetadata());
    EXPECT_TRUE(SFileCloseArchive(handle));
    EXPECT_EQ(product_->GetUpdateEvents().size(), 1u);
    const std::string log = Testing::ReadRunLog(kDuvazLog);
    const auto count = [&log](const std::string& text) {
        size_t found = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    // The failure line contains the success line as its tail. One failed and one successful read
    // therefore give 1 for the longer text and 2 for the shorter.
    EXPECT_EQ(count("No metadata.blob found in patch."), 1u);
    EXPECT_EQ(count("metadata.blob found in patch."), 2u) << log;
}

// ---- ".agent.db" ----------------------------------------------------------------------------------------

class PreinstalledStateTest : public PatchMetadataTest {
protected:
    // Gives the state as one text, so two products can be compared in a single check. The install
    // folder is no part of it, as products in different folders compare equal.
    std::string StoredText(Product& product) {
        json::Object form;
        product.WriteStoredJson(form, StoredForm::kPreinstalled);
        std::string text;
        json::Writer::Write(form, text);
        return text;
    }
    void WriteAgentDb(const std::string& folder, const std::string& text) { WriteFile(folder + "/.agent.db", text); }
    // The product starts with the uid "fresh", so any other uid seen afterwards came from the
    // file. The folder is relative to the test's folder, and the product is handed out only when
    // the caller asks for it.
    int32_t ImportInto(const std::string& folder, const std::vector<std::string>& accepted, ProductPtr* out = nullptr) {
        ProductPtr fresh(new Product("fresh", false));
        fresh->SetInstallDir(Path(folder));
        const int32_t result = fresh->ImportPreinstalledState(accepted);
        if (out != nullptr) {
            *out = fresh;
        }
        return result;
    }
};

TEST_F(PreinstalledStateTest, ExportThenImportInAnotherFolderGivesTheSameState) {
    Product& game = *product_;
    game.SetRegion("eu");
    game.fields.installedLocales = {"enUS", "deDE"};
    game.SetSelectedLocale("deDE");
    game.SetSelectedAssetLocale("deDE");
    game.fields.currentVersion = 17;
    game.config.build = 17;
    game.fields.expansionLevel = 2;
    game.fields.dataDir = "Data";
    game.fields.torrentFilePath = "Data/m3.torrent";
    game.fields.opaqueProductSpecific["launcher"] = json::String("news");
    // This entry makes the later check for a missing "uninstall" meaningful, since there is now
    // something that the export must leave out.
    game.fields.uninstall.Insert(json::Object());
    game.SetPlayable(true);
    ASSERT_TRUE(game.ExportPreinstalledState("m3"));

    const std::string path = install_ + "/.agent.db";
    JsonDocument file(ReadText(path));
    ASSERT_TRUE(file.IsValid());
    const json::Object& top = file.GetObject();
    // The size is asserted before the second member is reached through std::next. The order counts
    // as well: "uid" comes first, then the config.
    ASSERT_EQ(top.Size(), 2u);
    EXPECT_EQ(top.begin()->name, "uid");
    const json::Object& config = std::next(top.begin())->element;
    EXPECT_EQ(config.Find("install_dir"), config.end());
    EXPECT_EQ(config.Find("sessions"), config.end());
    EXPECT_EQ(config.Find("uninstall"), config.end());
    EXPECT_EQ(std::prev(config.end())->name, "preinstalled");
    EXPECT_EQ(std::prev(config.end())->element, json::UnknownElement(json::Boolean(true)));

    fs::create_directories(Path("elsewhere/m3"));
    fs::copy_file(path, Path("elsewhere/m3/.agent.db"));
    ProductPtr imported;
    // Accepted uids are compared without case, so "M3" lets in a file that says "m3". The product
    // takes the file's own spelling.
    ASSERT_EQ(ImportInto("elsewhere/m3", {"other", "M3"}, &imported), 0);
    EXPECT_EQ(imported->GetUid(), "m3");
    // The folder is the one the file was read from, not the one it was exported from, so a copied
    // game belongs to its new place.
    EXPECT_EQ(imported->fields.installDir, Path("elsewhere/m3"));
    EXPECT_TRUE(imported->fields.everPlayable);
    EXPECT_EQ(StoredText(*imported), StoredText(game));
    // Exported again from there, the file is the same.
    ASSERT_TRUE(imported->ExportPreinstalledState("m3"));
    EXPECT_EQ(ReadText(Path("elsewhere/m3/.agent.db")), ReadText(path));
    EXPECT_TRUE(ImportInto("elsewhere/m3", {"m3"}) == 0);
    EXPECT_TRUE(imported->ImportPreinstalledStateFor("m3"));
    EXPECT_FALSE(imported->ImportPreinstalledStateFor("sc2"));
}

// 0 means the state was taken, 1 that there was no text to read, 2 that the text is not JSON or
// has no text as its uid, and 3 that the uid is not an accepted one. A missing "config" is no
// error.
TEST_F(PreinstalledStateTest, ResultsOfTheImport) {
    struct Case {
        const char* text;  // null: no file
        int32_t result;
    };
    const std::vector<Case> cases = {
        {nullptr, 1},
        {"", 1},
        {"not json", 2},
        {R"({"config": {}})", 2},
        {R"({"uid": 5, "config": {}})", 2},
        {R"({"uid": "sc2", "config": {}})", 3},
        {R"({"uid": "m3"})", 0},
    };
    for (const Case& c : cases) {
        // Removing first keeps a row from reading the file of the row before it, which matters for
        // the null row. Removing a file that is not there is no error.
        fs::remove(Path("case/.agent.db"));
        fs::create_directories(Path("case"));
        if (c.text != nullptr) {
            WriteAgentDb("case", c.text);
        }
        EXPECT_EQ(ImportInto("case", {"m3"}), c.result) << (c.text != nullptr ? c.text : "(none)");
    }
}

// The state files of a game folder are small: a larger one is refused, by the import and by the
// uninstall's test of the folder alike, whatever it holds.
TEST_F(PreinstalledStateTest, AFileLargerThanASmallFileMayBeIsNotRead) {
    // JSON allows spaces after the value, so padding changes the size of the file but not its
    // meaning.
    const std::string state = R"({"uid": "m3", "config": {}})";
    const size_t limit = static_cast<size_t>(Version::kMaxSmallFileBytes);
    WriteAgentDb("large", state + std::string(limit - state.size(), ' '));
    EXPECT_EQ(ImportInto("large", {"m3"}), 0) << "exactly the bound is read";
    // One space more than the bound: the log below names 1048577 bytes, so the bound itself is
    // 1048576. The result is 1, the same as for a missing file.
    WriteAgentDb("large", state + std::string(limit - state.size() + 1, ' '));
    EXPECT_EQ(ImportInto("large", {"m3"}), 1);
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("/large/.agent.db\" is not read: it holds 1048577 bytes"),
              std::string::npos);
    std::string text;
    EXPECT_FALSE(Version::ReadWholeFile(Path("large/.agent.db").c_str(), &text));
    EXPECT_TRUE(text.empty());
}

// This test needs the super-user, while the one with the locked folder skips for the super-user,
// so a single run never covers both.
TEST_F(PreinstalledStateTest, AFileOfAnotherUserIsNotRead) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs the super-user";
    }
    WriteAgentDb("theirs", R"({"uid": "m3", "config": {"current_version": 3}})");
    ASSERT_EQ(::chown(Path("theirs/.agent.db").c_str(), 65534, 65534), 0);
    EXPECT_EQ(ImportInto("theirs", {"m3"}), 2);
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("belongs to user 65534"), std::string::npos);
    // The same file is accepted once its owner is the running user again, which shows that the
    // owner alone caused the refusal.
    ASSERT_EQ(::chown(Path("theirs/.agent.db").c_str(), 0, 0), 0);
    EXPECT_EQ(ImportInto("theirs", {"m3"}), 0);
}

// The product first gets values of its own, then imports a file that tries to replace them. Each
// check must find the old value, which differs from the file's, so a field that was taken over or
// cleared would show.
TEST_F(PreinstalledStateTest, AnImportedFileChangesNoPathOrCommand) {
    Product& game = *product_;
    game.fields.uninstallPath = "Uninstall.app";
    game.fields.launchArguments = {"-safe"};
    game.fields.patchUrl = "http://patch.example/patch";
    game.fields.patchUrlBeta = "http://beta.example/patch";
    game.config.configXml = "<config/>";
    game.config.configUrl = "http://cdn.example/m3-config-" + Md5Hex("<config/>") + ".xml";
    game.fields.dataDir = "Data";
    game.fields.binaryLaunchPath64 = "Game64.app";
    game.fields.uninstall.Insert(json::Object());
    const std::string before = StoredText(game);
    const std::string blob = R"({"all": {"launch_arguments": ["--from-blob"], "binary_launch_path": "/bin/sh"}})";
    JsonDocument config(R"({
        "uninstall_path": "/bin/evil", "launch_arguments": ["--evil"], "patch_url": "http://evil/patch",
        "patch_url_beta": "http://evil/beta", "config_url": "http://evil/c-00112233445566778899AABBCCDDEEFF.xml",
        "binary_launch_path": "/bin/sh", "binary_launch_path64": "..\\..\\bin\\sh", "data_dir": "Data/../../..",
        "install_dir": "/", "form": {"game_dir": {"game_dir": "/"}},
        "uninstall": [{"delete_folder": {"path": "/"}}],
        "sessions": {"1": {"pid": 1, "params": "", "run64bit": false}},
        "torrent_file_path": "Data/new.torrent", "current_version": 42, "selected_locale": "deDE"})");
    ASSERT_TRUE(config.IsValid());
    config.GetObject()["game_data"] = json::String(blob);
    // The hash matches the blob, so the empty gameData below cannot be put down to a wrong hash:
    // the import leaves the member out whatever it holds.
    config.GetObject()["game_data_hash"] = json::String(Md5Hex(blob));
    json::Object top;
    top["uid"] = json::String("M3");
    top["config"] = config.GetObject();
    std::string file;
    json::Writer::Write(top, file);
    WriteFile("games/m3/.agent.db", file);
    ASSERT_EQ(game.ImportPreinstalledState({"m3"}), 0);
    EXPECT_EQ(game.GetUid(), "M3");
    EXPECT_EQ(game.fields.uninstallPath, "Uninstall.app");
    EXPECT_EQ(game.fields.launchArguments, std::vector<std::string>{"-safe"});
    EXPECT_EQ(game.fields.patchUrl, "http://patch.example/patch");
    EXPECT_EQ(game.fields.patchUrlBeta, "http://beta.example/patch");
    EXPECT_EQ(game.config.configUrl, "http://cdn.example/m3-config-" + Md5Hex("<config/>") + ".xml");
    EXPECT_EQ(game.fields.binaryLaunchPath, "Game.app");
    EXPECT_EQ(game.fields.binaryLaunchPath64, "Game64.app");
    EXPECT_EQ(game.fields.dataDir, "Data");
    EXPECT_EQ(game.fields.installDir, install_);
    // The product's own entry is still the only one; adding the file's delete_folder entry would
    // make two.
    EXPECT_EQ(game.fields.uninstall.Size(), 1u);
    EXPECT_TRUE(game.config.gameData.empty());
    EXPECT_TRUE(game.GetSessions().empty());
    EXPECT_EQ(game.GetRunningKinds(), std::vector<int32_t>{kOperationGame});
    EXPECT_EQ(game.GetLaunchBinaryPath(false), install_ + "/Game.app");
    // The rest of the file is taken.
    EXPECT_EQ(game.fields.torrentFilePath, "Data/new.torrent");
    EXPECT_EQ(game.fields.currentVersion, 42);
    EXPECT_EQ(game.fields.selectedLocale, "deDE");
    // Guards against an import that passes the checks above by taking nothing at all.
    EXPECT_NE(before, StoredText(game));
    // The refused names are logged in one line, so this text changes whenever a name is added to
    // the list, removed or moved.
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("does not set uninstall_path, launch_arguments, patch_url, patch_url_beta, "
                                                  "config_url, binary_launch_path, binary_launch_path64, data_dir, "
                                                  "install_dir, form, uninstall, sessions, game_data, game_data_hash: "
                                                  "the product keeps its own."),
              std::string::npos);
}

}  // namespace
}  // namespace Duvaz
