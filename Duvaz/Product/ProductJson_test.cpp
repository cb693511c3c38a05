/*
 * Checks the JSON forms of a product against each other. Text is parsed and taken in through
 * ReadJson or LoadStoredJson, then the result is looked up in the product's fields or in what the
 * stored, client and operations writers give back. FullProduct supplies a filled product for the
 * tests that need many members at once, and the small helpers above it pick names, values or whole
 * texts out of the output. An operation is listed as running while a handle to it lives, so the
 * tests that look at running kinds keep those handles in locals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/Product/Product.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Util/Util.h"
#include "System/Hash/Digest.h"

namespace Duvaz {
namespace {

using ProductTesting::FolderTest;

// Names come out in the order the object holds them, so comparing two lists checks the order of
// the members as well as their presence.
std::vector<std::string> Keys(const json::Object& object) {
    std::vector<std::string> keys;
    for (const json::Object::Member& member : object) {
        keys.push_back(member.name);
    }
    return keys;
}

// Nothing is caught here: a text the reader refuses with an exception fails the test that passed
// it.
json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// Gives the whole document as one string, so a single comparison covers names, order, values and
// layout.
std::string Text(const json::Object& object) {
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

// Writes into a fresh object on each call, so two results can be compared without one affecting
// the other. The database form is the default; the preinstalled form has to be asked for.
json::Object Stored(const ProductPtr& product, StoredForm form = StoredForm::kDatabase) {
    json::Object out;
    product->WriteStoredJson(out, form);
    return out;
}

// The reference points into the object passed in, or to the shared empty element when the name is
// not there. The object must therefore outlive the result and any pointer taken from it with As,
// which is why the tests keep the stored form in a local first.
const json::UnknownElement& Member(const json::Object& object, const std::string& name) {
    // An element that holds nothing: As gives null for it, so a missing member shows up as a null
    // pointer and not as a bad reference.
    static const json::UnknownElement missing;
    auto found = object.Find(name);
    return found != object.end() ? found->element : missing;
}

// A missing member, one of another type and a plain false all give false. A false answer thus does
// not prove that the member was written; the tests compare Keys for that.
bool Flag(const json::Object& object, const std::string& name) {
    const auto* flag = Member(object, name).As<json::Boolean>();
    return flag != nullptr && flag->Value();
}

// The running test program as a game's launch binary, so that sessions read back count as running.
struct RunningBinary {
    // Absolute path without a trailing slash; the launch path is this, a slash and the name.
    std::string folder;
    // File name alone, as "binary_launch_path" takes it relative to the install folder.
    std::string name;
};
RunningBinary ThisProgram() {
    // The link is resolved by the Linux /proc file system to the full path of the running
    // executable, so the answer does not depend on the working directory or on how the test was
    // started.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return {self.parent_path().string(), self.filename().string()};
}

// Sixteen digest bytes make 32 hex digits, and the buffer has one more place for the closing zero.
std::string Md5Text(const std::string& text) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, text.data(), text.size());
    char hex[33];
    Util::DigestToHex(digest, hex, sizeof(hex));
    return hex;
}

// A product with every field set to something other than its default; its configuration texts carry
// their true digests.
ProductPtr FullProduct(const std::string& installDir) {
    ProductPtr product(new Product("g1", false));
    // Two placeholders stand where digests belong, since the digests depend on texts further down.
    // "build" and "install_dir" are left out on purpose of the text: the first follows from
    // "current_version", the second is set from the argument.
    std::string text = R"json({
        "uid_override": "g0", "expansion_level": 3, "migration_required_build": 70, "ptr": true, "beta": false,
        "opaque_product_specific": {"launcher": {"x": [1, "two"]}}, "supports_multibox": true,
        "fullpath_hash": true, "archive_override_subpath": "Data\\Override\\", "data_dir": "Data",
        "turnstile": true, "use_sparse": 2, "side_by_side_patching": true, "universal_patch_id": 5,
        "base_update_files_dir": "Base", "region": "eu", "patch_url": "http://eu.patch.zentrova.net:1119/patch",
        "patch_url_beta": "http://public-test.patch.zentrova.net:1119/patch", "priority_file_layout": "layout",
        "product": "m3", "updater_product": "m3u", "update_identifier": "m3id", "update_method": "patch on demand",
        "update_regex": "m3-(\\d+)", "torrent_file_path": "Data/m3.torrent", "manifest_file_path": "Data/m3.mfil",
        "priority_file_path": "Data/priority", "binary_version_path": "Game.app", "binary_launch_path": "Game.app",
        "binary_launch_path64": "Game64.app", "shortcut_target_path": "Launch.app", "uninstall_path": "Uninstall.app",
        "alternate": true, "supports_offline": true, "installed_locales": ["enUS", "deDE"],
        "display_locales": ["enUS"], "launch_arguments": ["-a", "", "-b"], "bgdl_mediakey_urls": ["http://k/1"],
        "current_version": 12.9, "playable": true, "ever_playable": true, "selected_locale": "deDE",
        "selected_asset_locale": "enUS", "update_progress": 0.5, "update_playable_progress": 0.25,
        "last_played": 631152000000000000, "opt_in_feedback": true,
        "config_url": "http://cdn/config-CONFIGMD5.xml",
        "mfil_hash": "00112233445566778899aabbccddeeff", "torrent_hash": "FFEEDDCCBBAA99887766554433221100",
        "config_xml": "<config/>", "game_data_hash": "BLOBMD5", "game_data": "{\"a\": 1}",
        "patch_application_complete": true, "download_complete": true, "background_download_available": true,
        "background_download_complete": true, "perform_ogg_to_wav": true, "baseline": "base-1",
        "use_old_updater": false, "supported_locales": ["enUS", "deDE"],
        "migration_info": {"patch_path": "Updates/m.kvr", "uri": "mig-1", "patch_size": 1234},
        "rebase_info": {"patch_path": "Updates/r.kvr", "uri": "base-2", "patch_size": 5678},
        "uninstall": [{"delete_folder": {"path": "Data"}}]
    })json";
    // The counts are the lengths of the placeholders, 9 for CONFIGMD5 and 7 for BLOBMD5, and must
    // change with them. The digest of "config_xml" goes into the URL and that of "game_data" into
    // its hash member; with other digests a reload would drop the texts and the reload test would
    // lose them.
    text.replace(text.find("CONFIGMD5"), 9, Md5Text("<config/>"));
    text.replace(text.find("BLOBMD5"), 7, Md5Text("{\"a\": 1}"));
    // The true lets the reader take state keys such as "playable" and "last_played"; a definition
    // read would skip them.
    product->ReadJson(Parse(text), true);
    product->fields.installDir = installDir;
    return product;
}

// Adds nothing to the folder fixture; it only gives these tests a suite name of their own.
class ProductJsonTest : public FolderTest {};

// Pins the exact member order of the stored form. "build" is expected although the input has none,
// and "sessions" is absent because no game session runs.
TEST_F(ProductJsonTest, StoredFormMembersInOrder) {
    ProductPtr product = FullProduct("/games/m3");
    const std::vector<std::string> expected = {
        "uid_override", "expansion_level", "migration_required_build", "ptr", "beta", "opaque_product_specific",
        "supports_multibox", "fullpath_hash", "archive_override_subpath", "data_dir", "turnstile", "use_sparse",
        "side_by_side_patching", "universal_patch_id", "base_update_files_dir", "region", "patch_url",
        "patch_url_beta", "priority_file_layout", "product", "updater_product", "update_identifier",
        "update_method", "update_regex", "torrent_file_path", "manifest_file_path", "priority_file_path",
        "binary_version_path", "binary_launch_path", "binary_launch_path64", "shortcut_target_path",
        "uninstall_path", "alternate", "supports_offline", "installed_locales", "display_locales",
        "launch_arguments", "bgdl_mediakey_urls", "install_dir", "current_version", "playable", "ever_playable",
        "selected_locale", "selected_asset_locale", "update_progress", "update_playable_progress", "last_played",
        "opt_in_feedback", "config_url", "mfil_hash", "torrent_hash", "build", "config_xml", "game_data_hash",
        "game_data", "patch_application_complete", "download_complete", "background_download_available",
        "background_download_complete", "perform_ogg_to_wav", "baseline", "use_old_updater", "supported_locales",
        "migration_info", "rebase_info", "uninstall"};
    const json::Object stored = Stored(product);
    EXPECT_EQ(Keys(stored), expected);

    // The preinstalled-state form leaves out what only this machine's agent keeps.
    std::vector<std::string> preinstalled;
    // Built by filtering the full list, so the shorter form is also held to the same order and a
    // new member has to be added in one place only.
    for (const std::string& key : expected) {
        if (key != "install_dir" && key != "uninstall") {
            preinstalled.push_back(key);
        }
    }
    EXPECT_EQ(Keys(Stored(product, StoredForm::kPreinstalled)), preinstalled);

    // Values as the stored form writes them.
    EXPECT_EQ(Member(stored, "use_sparse").As<json::Number>()->Value(), 2.0);
    // The input is 12.9: the fraction is cut off, not rounded to 13, and "build" is written with
    // the same number.
    EXPECT_EQ(Member(stored, "current_version").As<json::Number>()->Value(), 12.0);
    EXPECT_EQ(Member(stored, "build").As<json::Number>()->Value(), 12.0);
    // The input digits are in lower case; the digest is kept as bytes and written in upper case.
    EXPECT_EQ(Member(stored, "mfil_hash").As<json::String>()->Value(), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(Member(stored, "game_data_hash").As<json::String>()->Value(), Md5Text("{\"a\": 1}"));
    EXPECT_EQ(Member(stored, "archive_override_subpath").As<json::String>()->Value(), "Data/Override");
    const auto* arguments = Member(stored, "launch_arguments").As<json::Array>();
    ASSERT_NE(arguments, nullptr);
    // Three arguments were given, "-a", an empty one and "-b"; the empty one is dropped while
    // reading.
    EXPECT_EQ(arguments->Size(), 2u);
    const auto* rebase = Member(stored, "rebase_info").As<json::Object>();
    ASSERT_NE(rebase, nullptr);
    EXPECT_EQ(Keys(*rebase), std::vector<std::string>({"patch_path", "uri", "patch_size"}));
}

// Lists that are empty are left out, while digests, numbers and flags are written even at their
// defaults.
TEST_F(ProductJsonTest, ADefaultProductWritesNoOptionalMembers) {
    ProductPtr product(new Product("g", false));
    const json::Object stored = Stored(product);
    for (const char* optional : {"base_update_files_dir", "installed_locales", "display_locales", "launch_arguments",
                                 "bgdl_mediakey_urls", "sessions", "supported_locales", "uninstall"}) {
        EXPECT_EQ(stored.Find(optional), stored.end()) << optional;
    }
    // An unset digest is sixteen zero bytes and so 32 zeros in text, not an empty string.
    EXPECT_EQ(Member(stored, "torrent_hash").As<json::String>()->Value(), std::string(32, '0'));
    EXPECT_EQ(Member(stored, "universal_patch_id").As<json::Number>()->Value(), -1.0);
    EXPECT_TRUE(Flag(stored, "use_old_updater"));
}

// Written, read back into a new product (as a restart does) and written again: the same members with
// the same values, the fields that no game blob brings back included.
TEST_F(ProductJsonTest, StoredFormSurvivesAReload) {
    ProductPtr first = FullProduct("/games/m3");
    // A locale the supported list does not hold, as a registration sets it: a reload keeps it.
    first->fields.selectedAssetLocale = "frFR";
    // The installed list gets the locale too, so the chosen asset locale is at least an installed
    // one although the supported list holds only enUS and deDE.
    first->fields.installedLocales.push_back("frFR");
    const std::string text = Text(Stored(first));

    ProductPtr second(new Product("g1", false));
    second->LoadStoredJson(Parse(text));
    // Comparing the whole text catches any member that is lost, reordered or changed on the way;
    // the field checks below then show that the values reached the product itself.
    EXPECT_EQ(Text(Stored(second)), text);
    EXPECT_EQ(second->fields.selectedAssetLocale, "frFR");
    // The default is true, so false can only have come from the stored text.
    EXPECT_FALSE(second->fields.useOldUpdater);
    EXPECT_EQ(second->fields.supportedLocales, std::vector<std::string>({"enUS", "deDE"}));
    EXPECT_EQ(second->fields.migrationInfo.patchSize, 1234);
    EXPECT_EQ(second->fields.rebaseInfo.uri, "base-2");
    EXPECT_EQ(second->fields.uninstall.Size(), 1u);
    // Both texts are here because FullProduct gave them matching digests.
    EXPECT_EQ(second->config.configXml, "<config/>");
    EXPECT_EQ(second->config.gameData, "{\"a\": 1}");

    // A reload into a product that had a supported list of its own keeps the stored choice too.
    ProductPtr again(new Product("g1", false));
    // The stored choice deDE is not in this list. It must survive all the same, so a load may not
    // judge the stored locale by the list the product had before.
    again->fields.supportedLocales = {"koKR"};
    again->LoadStoredJson(Parse(text));
    EXPECT_EQ(again->fields.selectedLocale, "deDE");
}

// Texts whose digests do not match are dropped at load; a configuration URL without a digest goes.
TEST_F(ProductJsonTest, ALoadChecksTheConfigurationTexts) {
    ProductPtr product(new Product("g", false));
    // The URL carries a well-formed digest that is not the one of "<config/>", and the hash member
    // is likewise not that of "{}".
    product->LoadStoredJson(Parse(R"({"config_url": "http://cdn/config-00112233445566778899aabbccddeeff.xml",
        "config_xml": "<config/>", "game_data_hash": "0123456789abcdef0123456789ABCDEF", "game_data": "{}"})"));
    EXPECT_EQ(product->config.configXml, "");
    // The URL goes together with the text it failed to vouch for, and below the hash is zeroed
    // together with the game data, so no half of a pair stays behind.
    EXPECT_EQ(product->config.configUrl, "");
    EXPECT_EQ(product->config.gameData, "");
    EXPECT_TRUE(Util::IsZeroDigest(product->config.gameDataHash.data()));
    ProductPtr plain(new Product("g", false));
    plain->LoadStoredJson(Parse(R"({"config_url": "http://cdn/config.xml", "config_xml": "<config/>"})"));
    EXPECT_EQ(plain->config.configUrl, "");
}

// The product starts full, so a field found at its default afterwards was reset by the load and
// not merely never set.
TEST_F(ProductJsonTest, ALoadResetsTheResettableFields) {
    ProductPtr product = FullProduct("/games/m3");
    product->LoadStoredJson(Parse(R"({"product": "other"})"));
    EXPECT_EQ(product->fields.productCode, "other");
    EXPECT_EQ(product->fields.expansionLevel, 0);
    EXPECT_EQ(product->fields.universalPatchId, -1);
    EXPECT_TRUE(product->fields.useOldUpdater);
    EXPECT_FALSE(product->fields.everPlayable);
    EXPECT_TRUE(product->fields.installedLocales.empty());
    // Kept: the install folder, the patch URLs and the records a stored form sets when it has them.
    EXPECT_EQ(product->fields.installDir, "/games/m3");
    EXPECT_EQ(product->fields.patchUrl, "http://eu.patch.zentrova.net:1119/patch");
    EXPECT_EQ(product->fields.rebaseInfo.uri, "base-2");

    // A value that is no object is accepted without an exception and leaves the product code from
    // the load before in place.
    product->LoadStoredJson(json::UnknownElement(json::String("not an object")));
    EXPECT_EQ(product->fields.productCode, "other");
    EXPECT_EQ(product->fields.expansionLevel, 0);
}

TEST_F(ProductJsonTest, ReaderEdgeCases) {
    ProductPtr product(new Product("g", false));
    // One text with many oddities: a boolean for a number, a fraction, a build that disagrees, a
    // Windows path, a name in capitals, strings for a flag and a number, mixed list items and a
    // short digest.
    product->ReadJson(Parse(R"({"use_sparse": true, "current_version": 12.9, "build": 40,
                                "install_dir": "C:\\Games\\M3\\", "PRODUCT": "m3", "playable": "yes",
                                "expansion_level": "2", "launch_arguments": ["-a", "", 3, "-b"],
                                "mfil_hash": "abc", "torrent_hash": "0123456789abcdef0123456789ABCDEF"})"),
                     true);
    // A boolean true is kept as 3. The client form shows 3 as true and 2, read further down, as
    // false, while the stored form writes the number itself.
    EXPECT_EQ(product->fields.useSparse, 3);
    EXPECT_EQ(product->fields.currentVersion, 12);
    // The 40 given as "build" has no effect: the build follows the current version, 12.
    EXPECT_EQ(product->config.build, 12);
    EXPECT_EQ(product->fields.installDir, "C:/Games/M3");
    // Member names are matched without regard to case.
    EXPECT_EQ(product->fields.productCode, "m3");
    // The string "yes" is not converted to a boolean, nor is "2" to a number for the expansion
    // level; both fields stay at their defaults.
    EXPECT_FALSE(product->fields.playable);
    EXPECT_EQ(product->fields.expansionLevel, 0);
    // The number 3 is skipped like the empty string, and the items around them keep their order.
    EXPECT_EQ(product->fields.launchArguments, std::vector<std::string>({"-a", "-b"}));
    const json::Object stored = Stored(product);
    // A digest text that is too short is filled up with zeros on the right: ABC and 29 zeros.
    EXPECT_EQ(Member(stored, "mfil_hash").As<json::String>()->Value(), "ABC00000000000000000000000000000");
    EXPECT_EQ(Member(stored, "torrent_hash").As<json::String>()->Value(), "0123456789ABCDEF0123456789ABCDEF");
    json::Object client;
    product->WriteClientJson(client);
    EXPECT_TRUE(Flag(client, "use_sparse"));

    // A null for a list empties it; a member left out of the text would not show that.
    product->ReadJson(Parse(R"({"use_sparse": 2, "launch_arguments": null, "ever_playable": false})"), true);
    json::Object second;
    product->WriteClientJson(second);
    EXPECT_FALSE(Flag(second, "use_sparse"));
    EXPECT_TRUE(product->fields.launchArguments.empty());

    // "ever_playable": false takes the current playable state; "playable": true sets both.
    product->ReadJson(Parse(R"({"playable": true, "ever_playable": false})"), true);
    EXPECT_TRUE(product->fields.everPlayable);
    product->ReadJson(Parse(R"({"playable": false})"), true);
    // Read in a text of its own, after "playable" has become false, so that false is the state it
    // takes over.
    product->ReadJson(Parse(R"({"ever_playable": false})"), true);
    EXPECT_FALSE(product->fields.everPlayable);

    // A definition read takes no state key.
    ProductPtr blob(new Product("g", false));
    // The false marks a definition read: "product" belongs to the definition and is taken, the
    // other two are state and are passed over.
    blob->ReadJson(Parse(R"({"install_dir": "/x", "product": "m3", "playable": true})"), false);
    EXPECT_EQ(blob->fields.productCode, "m3");
    EXPECT_EQ(blob->fields.installDir, "");
    EXPECT_FALSE(blob->fields.playable);

    // A manual update is playable and complete after every read.
    blob->ReadJson(Parse(R"({"update_method": "manual update", "playable": false})"), true);
    EXPECT_TRUE(blob->fields.playable);
    EXPECT_TRUE(blob->fields.downloadComplete);
    // Member names ignore case but this value does not: with capitals it is no manual update, and
    // the false from the text stands.
    blob->ReadJson(Parse(R"({"update_method": "Manual Update", "playable": false})"), true);
    EXPECT_FALSE(blob->fields.playable);

    // Locales: the first installed one is chosen, and the asset locale follows the choice.
    ProductPtr locales(new Product("g", false));
    // The order in the list decides: frFR comes first and is chosen, although enUS is there too.
    locales->ReadJson(Parse(R"({"installed_locales": ["frFR", "enUS"]})"), true);
    EXPECT_EQ(locales->fields.selectedLocale, "frFR");
    EXPECT_EQ(locales->fields.selectedAssetLocale, "frFR");
}

TEST_F(ProductJsonTest, BaseUpdateFilesDirIsWrittenOnlyWhenGiven) {
    ProductPtr with(new Product("g", false));
    // An empty value still counts as given. The product must remember that apart from the text
    // itself, or the member would vanish on the next save.
    with->LoadStoredJson(Parse(R"({"base_update_files_dir": ""})"));
    ProductPtr reloaded(new Product("g", false));
    // Goes through text and a second product, so the mark has to come back from the stored form
    // and not just stay in memory.
    reloaded->LoadStoredJson(Parse(Text(Stored(with))));
    const json::Object stored = Stored(reloaded);
    EXPECT_NE(stored.Find("base_update_files_dir"), stored.end());
    ProductPtr without(new Product("g", false));
    const json::Object plain = Stored(without);
    EXPECT_EQ(plain.Find("base_update_files_dir"), plain.end());
}

TEST_F(ProductJsonTest, FormAnswers) {
    ProductPtr product(new Product("g", false));
    product->fields.supportedLocales = {"enUS"};
    // Section and member names ignore case. "game_dir" comes twice in different spellings and the
    // later one wins, with its backslash turned and its last slash removed. The 7 in the language
    // list is skipped, and "eula" holds no object, which the reader must bear.
    product->ReadJson(Parse(R"({"form": {
        "GAME_DIR": {"game_dir": "/a/", "Game_Dir": "/b\\c/", "other": 1},
        "language": {"LANGUAGE": ["deDE", 7, "frFR"], "selected_locale": "deDE", "selected_asset_locale": "frFR"},
        "eula": true}})"),
                     true);
    EXPECT_EQ(product->fields.installDir, "/b/c");
    EXPECT_EQ(product->fields.installedLocales, std::vector<std::string>({"deDE", "frFR"}));
    EXPECT_EQ(product->fields.selectedLocale, "deDE");  // unchecked
    EXPECT_EQ(product->fields.selectedAssetLocale, "frFR");
}

TEST_F(ProductJsonTest, ClientFormMembersInOrder) {
    ProductPtr product = FullProduct("/games/m3");
    product->fields.installDir = "/games/m3";
    // The handle stays in this local until the end of the test; without it the update would end
    // and the operations list would be empty.
    OperationPtr update = Product::BeginOperation(product, kOperationUpdate);
    json::Object client;
    product->WriteClientJson(client);
    const std::vector<std::string> expected = {
        "uid_override", "install_dir", "binary_launch_path", "binary_launch_path64", "selected_locale",
        "selected_asset_locale", "expansion_level", "current_version", "local_version", "opaque_product_specific",
        "supports_multibox", "turnstile", "use_sparse", "operations", "playable", "ever_playable", "last_played",
        "update_progress", "needs_rebase", "product", "update_method", "region", "patch_url", "patch_url_beta",
        "config_url", "mfil_hash", "torrent_hash", "alternate", "supports_offline", "opt_in_feedback",
        "installed_locales", "display_locales", "patch_application_complete", "download_complete",
        "background_download_available", "background_download_complete", "perform_ogg_to_wav", "baseline"};
    EXPECT_EQ(Keys(client), expected);
    EXPECT_EQ(Member(client, "local_version").As<json::String>()->Value(), "<invalid>");
    EXPECT_TRUE(Flag(client, "needs_rebase"));  // "rebase_info" names another base
    // Equal offsets mean that the list opens with the update entry. Had that entry been missing,
    // the first search would give npos and the second a real offset; the Keys check above has
    // already shown that "operations" is there.
    EXPECT_EQ(Text(client).find("\"operations\" : [\n\t\t{\n\t\t\t\"update\" : \"/update/g1\""),
              Text(client).find("\"operations\""));

    // Empty texts, empty lists and a false opt-in stay out.
    ProductPtr plain(new Product("g2", false));
    json::Object small;
    plain->WriteClientJson(small);
    for (const char* absent : {"selected_locale", "selected_asset_locale", "opt_in_feedback", "installed_locales",
                               "display_locales"}) {
        EXPECT_EQ(small.Find(absent), small.end()) << absent;
    }
    EXPECT_FALSE(Flag(small, "needs_rebase"));
    // The list is written even with nothing running, as an empty array and not as a missing
    // member.
    const auto* operations = Member(small, "operations").As<json::Array>();
    ASSERT_NE(operations, nullptr);
    EXPECT_TRUE(operations->Empty());
}

TEST_F(ProductJsonTest, OperationsListNamesEachRunningKind) {
    // Indexed by operation kind, with null filling index 0, which the loop never reads. The pieces
    // lack their first and last quote, which the comparison adds. Uninstall, move and modify have
    // no address of their own and point to the game.
    const char* const expected[] = {nullptr,           "install\" : \"/install/g",  "update\" : \"/update/g",
                                    "version\" : \"/version/g", "gamesession\" : \"/gamesession/g",
                                    "repair\" : \"/repair/g",   "uninstall\" : \"/game/g",
                                    "backfill\" : \"/backfill/g", "move\" : \"/game/g",
                                    "modify\" : \"/game/g"};
    for (int32_t kind = kOperationInstall; kind <= kOperationModify; ++kind) {
        // An install is not begun here: the true given to the constructor already makes the
        // product start with its install running. For the other kinds the handle keeps the
        // operation alive while the list is written.
        ProductPtr product(new Product("g", kind == kOperationInstall));
        OperationPtr held;
        if (kind != kOperationInstall) {
            held = Product::BeginOperation(product, kind);
        }
        json::Object out;
        product->WriteOperationsJson(out);
        EXPECT_EQ(Text(out), std::string("{\n\t\"operations\" : [\n\t\t{\n\t\t\t\"") + expected[kind] +
                                 "\"\n\t\t}\n\t]\n}")
            << kind;
    }

    // Several kinds in order of admission; the game kind and unknown kinds give no entry.
    ProductPtr product(new Product("g", false));
    // The handles are collected so that all the operations run at the same time; a refused one may
    // sit among them without being listed.
    std::vector<OperationPtr> held;
    for (int32_t kind : {kOperationGameSession, kOperationBackfill, kOperationVersion, kOperationNone}) {
        held.push_back(Product::BeginOperation(product, kind));
    }
    ASSERT_EQ(product->GetRunningKinds(), std::vector<int32_t>({0, 4, 7, 3}));  // 10 was refused
    json::Object out;
    product->WriteOperationsJson(out);
    EXPECT_EQ(Text(out),
              "{\n\t\"operations\" : [\n"
              "\t\t{\n\t\t\t\"gamesession\" : \"/gamesession/g\"\n\t\t},\n"
              "\t\t{\n\t\t\t\"backfill\" : \"/backfill/g\"\n\t\t},\n"
              "\t\t{\n\t\t\t\"version\" : \"/version/g\"\n\t\t}\n\t]\n}");
    // Set through the member lookup: a second call replaces the member.
    held.clear();
    // With the handles gone only kind 0 is left, which gives no entry.
    product->WriteOperationsJson(out);
    EXPECT_EQ(Text(out), "{\n\t\"operations\" : []\n}");
}

// Sessions travel in the stored form while their game runs; read back they hold their admission.
TEST_F(ProductJsonTest, StoredSessions) {
    const RunningBinary self = ThisProgram();
    ProductPtr product(new Product("g", false));
    product->fields.installDir = self.folder;
    product->fields.binaryLaunchPath = self.name;
    // A restored session runs while its own process runs the game's program: this one's. Process 1
    // runs another program, so its session is dropped as the form is read.
    const std::string pid = std::to_string(getpid());
    // Of the five candidates two remain. "2" is kept with its "PID" in capitals, "x" is kept under
    // number 0, "3" is dropped because 4 is no object, and "4" because of its process.
    product->LoadStoredJson(Parse(R"({
        "install_dir": ")" + self.folder + R"(", "binary_launch_path": ")" + self.name + R"(",
        "sessions": {"2": {"PID": )" + pid + R"(, "params": "-a\n-b", "run64bit": true}, "x": {"pid": )" + pid +
                                  R"(}, "3": 4, "4": {"pid": 1}}})"));
    {
    // The block limits the life of these copies, so that none of them still holds a session when
    // the test later expects the sessions to be gone.
    const auto sessions = product->GetSessions();
    ASSERT_EQ(sessions.size(), 2u);
    ASSERT_EQ(sessions.count(2), 1u);
    ASSERT_EQ(sessions.count(0), 1u);  // a name that is no number
    EXPECT_EQ(sessions.at(2)->GetPid(), getpid());
    EXPECT_TRUE(sessions.at(2)->Is64Bit());
    EXPECT_EQ(sessions.at(2)->GetArguments(), "-a\n-b");
    EXPECT_EQ(sessions.at(0)->GetLaunchPath(), self.folder + "/" + self.name);
    }  // the copies of the sessions go
    // Kind 0 is the game itself; each restored session adds a 4 of its own, also when the game
    // does not support several at once.
    EXPECT_EQ(product->GetRunningKinds(), std::vector<int32_t>({0, 4, 4}));

    const json::Object stored = Stored(product);
    const auto* saved = Member(stored, "sessions").As<json::Object>();
    ASSERT_NE(saved, nullptr);
    // The session read as "x" is written under its number, so the odd name does not survive a
    // save. The order is by number.
    EXPECT_EQ(Keys(*saved), std::vector<std::string>({"0", "2"}));
    // Falls back to an empty object when the session is missing, so the comparison fails instead
    // of following a null pointer. Numbers are written with six decimals, hence the ending of the
    // pid.
    EXPECT_EQ(Text(Member(*saved, "2").As<json::Object>() ? *Member(*saved, "2").As<json::Object>() : json::Object()),
              "{\n\t\"pid\" : " + pid + ".000000,\n\t\"params\" : \"-a\\n-b\",\n\t\"run64bit\" : true\n}");

    // A second session is refused unless the game supports several at once.
    OperationPtr another = Product::BeginOperation(product, kOperationGameSession);
    EXPECT_EQ(another->GetConflictState(), Operation::kRefused);
    another.Reset();

    // When the game no longer runs (its launch path changed here), the sessions and their kinds go.
    product->ReadJson(Parse(R"({"binary_launch_path": "NotRunning.app"})"), true);
    EXPECT_TRUE(product->GetSessions().empty());
    EXPECT_EQ(product->GetRunningKinds(), std::vector<int32_t>({0}));
    const json::Object after = Stored(product);
    // With no session left the member is omitted, not written as an empty object.
    EXPECT_EQ(after.Find("sessions"), after.end());
}

}  // namespace
}  // namespace Duvaz
