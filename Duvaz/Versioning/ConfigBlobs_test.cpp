/*
 * Checks selection and merging on literal JSON, then the whole download against a fake service
 * that answers the patch query and also serves the blobs. Expected objects go through the same
 * parser and writer as the results before the texts are compared, so the spacing of a literal does
 * not matter. The download tests first set up what the service serves and answers, then call
 * Download, which builds its own filter.
 */
#include "Duvaz/Versioning/ConfigBlobs.h"

#include <gtest/gtest.h>

#include "Duvaz/Versioning/VersioningTestSupport.h"

namespace Duvaz {
namespace {

using Testing::AnswerDocument;
using Testing::AnswerRecord;
using Testing::FakePatchService;
using Testing::Md5Hex;

// A bad literal marks the test as failed and prints the text, but the test goes on.
json::Object Parse(const std::string& text) {
    JsonDocument document(text);
    EXPECT_TRUE(document.IsValid()) << text;
    return document.GetObject();
}

std::string Text(const json::Object& object) {
    std::string out;
    json::Writer::Write(object, out);
    return out;
}

// The tags are given as a caller would write them; the filter's constructor lower-cases them.
struct SelectCase {
    const char* blob;
    std::vector<std::string> tags;
    const char* expected;
};

TEST(ConfigBlobsTest, SectionsOfTaggedAndPlainBlobs) {
    const SelectCase cases[] = {
        {R"({"config": {"a": 1}})", {"enUS"}, R"({"a": 1})"},
        {R"({"config": 5})", {}, "{}"},
        {R"({"other": {}})", {}, "{}"},
        // With "all" only the tagged form counts; "config" at the top is no tag.
        {R"({"all": {"config": {"a": 1}}, "config": {"a": 2}})", {}, R"({"a": 1})"},
        // "Mac" in a blob never matches: tags are lower-cased.
        {R"({"all": {}, "Mac": {"config": {"m": 1}}, "mac": {"config": {"m": 2}}})", {"Mac"}, R"({"m": 2})"},
        // A section's own config comes before its nested sections'.
        {R"({"all": {"config": {"v": 1, "w": 1}, "media": {"config": {"v": 2}}}})", {}, R"({"v": 2, "w": 1})"},
        // The later section wins a number; arrays gather in document order.
        {R"({"all": {"config": {"n": 1, "l": [1]}}, "enus": {"config": {"n": 2, "l": [2, 3]}}})", {"enUS"},
         R"({"n": 2, "l": [1, 2, 3]})"},
        // Members that are not tags are skipped with all they hold.
        {R"({"all": {}, "deDE": {"enus": {"config": {"x": 1}}}})", {"enUS"}, "{}"},
        {R"({"all": {}, "platform": {"config": {"o": {"a": 1}}}, "enus": {"config": {"o": {"b": 2}}}})", {"enUS"},
         R"({"o": {"a": 1, "b": 2}})"},
    };
    // Each case gets a new filter, because a tagged blob would leave its added tags for the next
    // case.
    for (const SelectCase& item : cases) {
        ConfigTagFilter filter(item.tags);
        EXPECT_EQ(Text(SelectConfigSections(filter, Parse(item.blob))), Text(Parse(item.expected))) << item.blob;
    }
}

TEST(ConfigBlobsTest, AFilterGainsTheCommonTagsOnEveryTaggedBlob) {
    ConfigTagFilter filter(std::vector<std::string>{"EnUs", "Mac"});
    EXPECT_EQ(filter.tags, (std::vector<std::string>{"enus", "mac"}));
    const json::Object blob = Parse(R"({"all": {"config": {"a": 1}}})");
    const std::string first = Text(SelectConfigSections(filter, blob));
    // By now each common tag is about to be in the list twice, yet the result is the same: a tag
    // either matches or does not, so a section is never merged once per copy.
    EXPECT_EQ(Text(SelectConfigSections(filter, blob)), first);
    EXPECT_EQ(filter.tags, (std::vector<std::string>{"enus", "mac", "all", "media", "platform", "all", "media",
                                                     "platform"}));
    // The count stays at 2 + 3 + 3 = 8.
    SelectConfigSections(filter, Parse(R"({"config": {}})"));
    EXPECT_EQ(filter.tags.size(), 8u) << "a plain blob adds none";
}

TEST(ConfigBlobsTest, MergeOverlaysAtEveryDepth) {
    const json::Object base = Parse(R"({"a": 1, "o": {"x": 1, "y": [1]}, "l": [1], "s": {"k": 1}, "n": 3})");
    const json::Object overlay = Parse(R"({"a": "two", "o": {"y": [2], "z": true}, "l": [2], "s": 7, "n": {"p": 1}})");
    // Both directions of a type change are covered: the object "s" gives way to 7, and the number
    // "n" gives way to an object. Inside "o", "x" survives because the overlay does not name it.
    EXPECT_EQ(Text(MergeJsonObjects(base, overlay)),
              Text(Parse(R"({"a": "two", "o": {"x": 1, "y": [1, 2], "z": true}, "l": [1, 2], "s": 7, "n": {"p": 1}})")));
    EXPECT_EQ(Text(MergeJsonObjects(json::Object(), base)), Text(base));
}

class DownloadRemoteConfigTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::UseQuickDownloads(); }

    // Serves the two blobs and answers the blob record with their names.
    void Publish(const std::string& install, const std::string& game) {
        // The names carry the MD5 of the very bytes served, so blobs set up here pass the digest
        // check. Cases that need a mismatch call Serve and Answer themselves.
        service_.Serve("/blobs/m3_install_" + Md5Hex(install) + ".blob", install);
        service_.Serve("/blobs/m3_game_" + Md5Hex(game) + ".blob", game);
        // The blob answer has three parts split by semicolons: the base URL, the install digest
        // and the game digest. The blob paths served above are the ones expected to be built from
        // them.
        Answer(service_.Url("/blobs") + ";" + Md5Hex(install) + ";" + Md5Hex(game));
    }
    // The "cdn" record names the fake service itself as the content server.
    void Answer(const std::string& blob) {
        service_.AnswerPosts(AnswerDocument(AnswerRecord("Rero", "cdn", service_.Host()) + AnswerRecord("m3", "blob", blob)));
    }
    // A new filter for each call keeps the tags added by one download out of the next.
    int32_t Download(json::Object* out) {
        ConfigTagFilter filter(service_.PatchUrl(), "m3", {"enUS", "Mac"});
        return DownloadRemoteConfig(filter, out);
    }

    FakePatchService service_;
};

TEST_F(DownloadRemoteConfigTest, BothBlobsAreFetchedCheckedAndMerged) {
    Publish(R"({"all": {"config": {"who": "install", "l": [1]}}})",
            R"({"all": {"config": {"who": "game", "l": [2], "g": 1}}, "mac": {"config": {"patch_url": "http://own"}}})");
    json::Object out;
    ASSERT_EQ(Download(&out), 0);
    // "who" is in both blobs and the install blob wins. "l" starts with the game blob's 2, as that
    // blob is the base, and the install blob's 1 follows. The "patch_url" from the "mac" section
    // stays, so the request URL is not put in.
    EXPECT_EQ(Text(out), Text(Parse(R"({"who": "install", "l": [2, 1], "g": 1, "patch_url": "http://own"})")));
    EXPECT_EQ(service_.Fetches("/blobs/m3_install_" + Md5Hex(R"({"all": {"config": {"who": "install", "l": [1]}}})") +
                               ".blob"),
              1);

    // These blobs are plain, and out still holds the first result: the comparison also shows that
    // a download replaces the output rather than merging into it.
    Publish(R"({"config": {"a": 1}})", R"({"config": {}})");
    ASSERT_EQ(Download(&out), 0);
    EXPECT_EQ(Text(out), Text(Parse(R"({"a": 1, "patch_url": ")" + service_.PatchUrl() + R"("})")))
        << "without its own patch_url the request URL is added";
}

TEST_F(DownloadRemoteConfigTest, FailuresAnswerTheirNumbersAndLeaveTheOutputAlone) {
    // The marker is compared once, after all the failures, so a write by any of them would show at
    // the end.
    json::Object out = Parse(R"({"kept": true})");
    const std::string before = Text(out);

    ConfigTagFilter empty(std::string(), "m3", {});
    EXPECT_EQ(DownloadRemoteConfig(empty, &out), kRemoteConfigBadRequest);
    ConfigTagFilter noProduct(service_.PatchUrl(), std::string(), {});
    EXPECT_EQ(DownloadRemoteConfig(noProduct, &out), kRemoteConfigBadRequest);

    service_.AnswerPosts({Testing::Reply::Status(500)});
    EXPECT_EQ(Download(&out), kRemoteConfigFetchFailed) << "a failed query gives no blob URL";

    // Bytes that do not match the name's digest.
    const std::string game = R"({"config": {}})";
    // The name promises the MD5 of "good" while the bytes are "evil". The game blob is served
    // correctly, so the install blob alone causes the failure.
    service_.Serve("/blobs/m3_install_" + Md5Hex("good") + ".blob", "evil");
    service_.Serve("/blobs/m3_game_" + Md5Hex(game) + ".blob", game);
    Answer(service_.Url("/blobs") + ";" + Md5Hex("good") + ";" + Md5Hex(game));
    EXPECT_EQ(Download(&out), kRemoteConfigFetchFailed);

    // The install blob now passes, which lets the check reach the game blob's name.
    Answer(service_.Url("/blobs") + ";" + Md5Hex("good") + ";nodigest");
    service_.Serve("/blobs/m3_install_" + Md5Hex("good") + ".blob", "good");
    EXPECT_EQ(Download(&out), kRemoteConfigNoDigest);
    // An all-zero digest would fetch whatever comes unchecked: refused as a missing one.
    const std::string zero(32, '0');
    service_.Serve("/blobs/m3_game_" + zero + ".blob", R"({"config": {"evil": 1}})");
    Answer(service_.Url("/blobs") + ";" + Md5Hex("good") + ";" + zero);
    EXPECT_EQ(Download(&out), kRemoteConfigNoDigest);
    // A count of 0 shows that the refusal comes before any request, not after a download.
    EXPECT_EQ(service_.Fetches("/blobs/m3_game_" + zero + ".blob"), 0);
    // The same rule for the install blob, with a proper game digest beside it.
    Answer(service_.Url("/blobs") + ";" + zero + ";" + Md5Hex(game));
    EXPECT_EQ(Download(&out), kRemoteConfigNoDigest);

    // Both fetched, one not JSON.
    Publish("not json", game);
    // Publish named the bytes by their real MD5, so the digest check passes and the JSON check
    // gives the answer.
    EXPECT_EQ(Download(&out), kRemoteConfigBadRequest);
    Publish("", game);
    EXPECT_EQ(Download(&out), kRemoteConfigBadRequest) << "an empty blob is no JSON object";
    EXPECT_EQ(Text(out), before);
}

}  // namespace
}  // namespace Duvaz
