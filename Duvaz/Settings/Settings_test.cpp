/*
 * Pins down how the store merges documents, stores defaults and treats broken input, each test
 * working on stores of its own. The download test runs against a local test server and compares a
 * path carrying the right digest with one carrying a wrong one. It also sets url_retry in the
 * process-wide store, which the other tests leave alone.
 */
#include "Duvaz/Settings/Settings.h"

#include <gtest/gtest.h>

#include <string>

#include "Duvaz/Usage/AnalyticsSink.h"
#include "Duvaz/Util/Util.h"
#include "System/Hash/Digest.h"
#include "System/URL/TestServer.h"

namespace {

using Duvaz::Settings;

// One setting sits inside a group and one is written in capitals, since the handler looks at
// element names without regard to depth or case. Elements lacking a name or a value must leave no
// trace, while an empty value counts as a value.
TEST(Settings, DocumentsAddAndOverrideInAnyLetterCase) {
    Settings settings;
    EXPECT_TRUE(
        settings.SetConfigXml("<config><group><setting name=\"url_retry\" value=\"4\"/></group>"
                              "<SETTING NAME=\"Mixed\" VALUE=\"upper\"/>"
                              "<setting name=\"no_value\"/><setting value=\"no name\"/>"
                              "<setting name=\"empty\" value=\"\"/>"
                              "<setting name=\"first\" NAME=\"second\" Value=\"a\" value=\"b\"/>"
                              "<other name=\"ignored\" value=\"1\"/></config>"));
    EXPECT_EQ(settings.GetInt("url_retry", 10), 4);
    EXPECT_EQ(settings.GetString("Mixed", "x"), "upper");
    EXPECT_EQ(settings.GetString("mixed", "lower-default"), "lower-default") << "names match exactly";
    EXPECT_FALSE(settings.Has("no_value"));
    EXPECT_FALSE(settings.Has("ignored"));
    EXPECT_EQ(settings.GetString("empty", "default"), "");
    // XML attribute names are case-sensitive, so name and NAME may stand in one element without a
    // parse error; the handler, which ignores case, takes the first of each.
    EXPECT_EQ(settings.GetString("first", ""), "a");

    EXPECT_TRUE(settings.SetConfigXml("<c><setting name=\"url_retry\" value=\"7\"/></c>"));
    EXPECT_EQ(settings.GetInt("url_retry", 10), 7);
    EXPECT_EQ(settings.GetString("Mixed", "x"), "upper") << "a document only adds and overrides";
    EXPECT_EQ(settings.GetConfigXml(), "<c><setting name=\"url_retry\" value=\"7\"/></c>");
}

TEST(Settings, AnAppliedDocumentChangesValuesButNotTheKeptText) {
    Settings settings;
    ASSERT_TRUE(settings.SetConfigXml("<c><setting name=\"a\" value=\"kept\"/></c>"));
    EXPECT_TRUE(settings.ApplyXml("<c><setting name=\"a\" value=\"file\"/><setting name=\"b\" value=\"2\"/></c>"));
    EXPECT_EQ(settings.GetString("a", ""), "file");
    EXPECT_EQ(settings.GetInt("b", 0), 2);
    EXPECT_EQ(settings.GetConfigXml(), "<c><setting name=\"a\" value=\"kept\"/></c>");
    // The document breaks off inside a tag, after the handler has already stored 3 for "b".
    EXPECT_FALSE(settings.ApplyXml("<c><setting name=\"b\" value=\"3\"/><broken"));
    EXPECT_EQ(settings.GetInt("b", 0), 3) << "what came before the error is applied";
}

TEST(Settings, DefaultsAreStoredOnFirstUseAndBadNumbersReadAsZero) {
    Settings settings;
    EXPECT_EQ(settings.GetInt("url_retry", 10), 10);
    // The first call stored the text "10", so the 3 passed here is never used.
    EXPECT_EQ(settings.GetInt("url_retry", 3), 10) << "the first default was stored";
    EXPECT_EQ(settings.GetString("url_retry", "x"), "10");
    settings.SetConfigXml(
        "<c><setting name=\"bad\" value=\"abc\"/><setting name=\"lead\" value=\"12ms\"/></c>");
    // The name is present, so the default of 5 plays no part: atoi finds no digits in "abc" and,
    // in "12ms", stops after 12.
    EXPECT_EQ(settings.GetInt("bad", 5), 0);
    EXPECT_EQ(settings.GetInt("lead", 5), 12);

    // The text handed out is the caller's own: a later change does not touch it.
    std::string held = settings.GetString("held", "before");
    settings.SetConfigXml("<c><setting name=\"held\" value=\"after\"/></c>");
    EXPECT_EQ(held, "before");
    EXPECT_EQ(settings.GetString("held", ""), "after");
}

TEST(Settings, ABrokenDocumentKeepsWhatCameBeforeTheError) {
    Settings settings;
    // The start tag of "b" is complete and therefore applied; the error comes only at the closing
    // tag that does not match the open "oops".
    const std::string broken =
        "<c><setting name=\"a\" value=\"1\"/><setting name=\"b\" value=\"2\"><oops></c>";
    EXPECT_FALSE(settings.SetConfigXml(broken));
    EXPECT_EQ(settings.GetString("a", ""), "1");
    EXPECT_EQ(settings.GetString("b", ""), "2");
    EXPECT_EQ(settings.GetConfigXml(), broken);
    // This fails before any element starts, so the values from the earlier document remain.
    EXPECT_FALSE(settings.SetConfigXml("not xml at all"));
    EXPECT_EQ(settings.GetString("a", ""), "1");
}

TEST(Settings, DownloadsTheDocumentCheckedAgainstTheDigestInItsPath) {
    Duvaz::Test::AnalyticsSink::Instance();
    Settings::Instance().SetConfigXml("<c><setting name=\"url_retry\" value=\"2\"/></c>");
    // Declared before the server, whose handler captures it by reference and must not outlive it.
    const std::string document = "<c><setting name=\"downloaded_key\" value=\"42\"/></c>";
    Zentrova::URL::Test::TestServer server([&](const Zentrova::URL::Test::RecordedRequest&) {
        return Zentrova::URL::Test::Reply::Ok(document);
    });
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, document.data(), document.size());
    // Room for 32 hex digits and the terminating NUL.
    char hex[33];
    Duvaz::Util::DigestToHex(digest, hex, sizeof(hex));

    Settings settings;
    const std::string servers = server.Base() + "/a|" + server.Base() + "/b";
    EXPECT_TRUE(settings.Download(server.Base() + "/b/config-" + hex + ".xml", servers, nullptr));
    EXPECT_EQ(settings.GetInt("downloaded_key", 0), 42);
    EXPECT_EQ(settings.GetConfigXml(), document);

    // The server answers every request with the same document, so the digest in the path alone
    // makes this download fail. Neither the value nor the text may reach the store.
    Settings mismatched;
    EXPECT_FALSE(mismatched.Download(server.Base() + "/b/config-00000000000000000000000000000001.xml",
                                     servers, nullptr));
    EXPECT_FALSE(mismatched.Has("downloaded_key"));
    EXPECT_EQ(mismatched.GetConfigXml(), "");
}

}  // namespace
