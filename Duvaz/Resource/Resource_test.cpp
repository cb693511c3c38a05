#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Duvaz/Json/Writer.h"
#include "Duvaz/Resource/TestSupport.h"

namespace Duvaz {
namespace {

using Testing::LeafResource;
using Testing::MakeRequest;
using Testing::PlainComposite;
using Testing::ResourceTest;

TEST(UriKeyTest, HashIgnoresLetterCaseAndKeepsText) {
    UriKey lower("/update", false);
    UriKey upper("/UPDATE", true);
    EXPECT_EQ(lower.hash, upper.hash);
    EXPECT_TRUE(lower == upper);
    EXPECT_NE(UriKey("/update", false).hash, UriKey("/updates", false).hash);
    EXPECT_EQ(upper.text, "/UPDATE");
    // The standard 64-bit FNV-1a of "A" (the upper-cased "a").
    EXPECT_EQ(static_cast<uint64_t>(UriKey::Hash("a")), 0xaf63fc4c860222ecull);
}

TEST(UriKeyTest, DerivedKeys) {
    struct Case {
        std::string text;
        bool persist;
        std::string parent;
        bool parentPersist;
        std::string name;
    } cases[] = {
        {"/update/abc", true, "/update", true, "abc"},
        {"/update", true, "", true, "update"},
        {"/", false, "", false, ""},
        {"plain", true, "", false, "plain"},
    };
    for (const Case& c : cases) {
        UriKey key(c.text, c.persist);
        UriKey parent = UriKey::Parent(key);
        EXPECT_EQ(parent.text, c.parent) << c.text;
        EXPECT_EQ(parent.hash, UriKey::Hash(c.parent)) << c.text;
        EXPECT_EQ(parent.persist, c.parentPersist) << c.text;
        EXPECT_EQ(UriKey::NameOf(key).text, c.name) << c.text;
        EXPECT_EQ(UriKey::NameOf(key).persist, c.persist) << c.text;
    }
    struct JoinCase {
        std::string parent;
        bool parentPersist;
        bool namePersist;
        std::string joined;
        bool persist;
    } joins[] = {
        {"", true, true, "/x", true},
        {"/", true, true, "/x", true},
        {"/a", true, false, "/a/x", false},
        {"/a", false, true, "/a/x", false},
    };
    for (const JoinCase& c : joins) {
        UriKey joined = UriKey::Join(UriKey(c.parent, c.parentPersist), UriKey("x", c.namePersist));
        EXPECT_EQ(joined.text, c.joined);
        EXPECT_EQ(joined.hash, UriKey::Hash(c.joined));
        EXPECT_EQ(joined.persist, c.persist);
    }
}

TEST(ReplyTextTest, MimetypeChoosesTheText) {
    json::Object body;
    body["a"] = json::Number(1);
    std::string json;
    json::Writer::Write(body, json);
    struct Case {
        const char* header;
        int32_t status;
        int32_t expectedStatus;
        std::string expectedBody;
    } cases[] = {
        {"mimetype: JSON", 200, 200, json},
        {"\r\n\tMIMETYPE:json\r\n", 200, 200, json},
        {"mimetype: text", 200, 200, ""},
        {"mimetype: xml", 200, 406, "old"},
        {"mimetype: xml", 404, 404, "old"},
        {"other: JSON", 201, 201, ""},
        {"", 200, 200, ""},
    };
    for (const Case& c : cases) {
        OwnedReply reply(c.header);
        free(reply.Get().body);
        reply.Get().body = strdup("old");
        reply.Get().bodyCapacity = 4;
        Resource::WriteResponse(c.status, &body, reply.Get());
        EXPECT_EQ(reply.Status(), c.expectedStatus) << c.header;
        EXPECT_EQ(reply.Body(), c.expectedBody) << c.header;
    }
}

TEST(ReplyTextTest, BufferGrowsToTheTextAndItsTerminator) {
    OwnedReply reply;
    json::Object body;
    std::string text = "{}";
    // Capacity equal to the text length: one byte short of the terminator.
    reply.Get().body = static_cast<char*>(realloc(reply.Get().body, text.size()));
    reply.Get().bodyCapacity = static_cast<uint32_t>(text.size());
    Resource::WriteResponse(200, &body, reply.Get());
    EXPECT_EQ(reply.Get().bodyCapacity, text.size() + 1);
    EXPECT_EQ(reply.Body(), text);
}

TEST(ReplyTextTest, ErrorObjectAndNoObject) {
    OwnedReply reply;
    Resource::WriteError(400, reply.Get(), 2311);
    EXPECT_EQ(reply.Status(), 400);
    EXPECT_EQ(reply.Body(), "{\n\t\"error\" : 2311.000000\n}");
    OwnedReply empty;
    Resource::WriteError(500, empty.Get(), 0);
    EXPECT_EQ(empty.Status(), 500);
    EXPECT_EQ(empty.Body(), "");
}

TEST(UriNodeTest, NeverRegisteredNodeReportsSlashName) {
    ResourcePtr node(new LeafResource("/a/b"));
    EXPECT_EQ(node->GetUriKey().text, "/b");
    EXPECT_FALSE(node->IsRegistered());
}

using VerbTest = ResourceTest;

TEST_F(VerbTest, GetAnswersTheLinkUnderTheName) {
    ResourcePtr leaf(new LeafResource("/a/b"));
    ASSERT_TRUE(database_->Insert(UriKey("/a/b", true), NodePtr(leaf.Get())));
    OwnedReply reply;
    EXPECT_EQ(Dispatch(reply, kVerbGet, "/a/b"), 0);
    EXPECT_EQ(reply.Status(), 200);
    EXPECT_EQ(reply.Body(), "{\n\t\"b\" : {\n\t\t\"link\" : \"/a/b\"\n\t}\n}");
}

// Records what its POST handler saw.
class EchoResource : public LeafResource {
public:
    EchoResource() : LeafResource("/echo") {}
    void OnPost(const RequestContext& context, ResourceResponse& response) override {
        ++posts;
        seenMembers = context.body != nullptr ? static_cast<int>(context.body->Size()) : -1;
        response.status = 200;
    }
    int posts = 0;
    int seenMembers = -2;
};

TEST_F(VerbTest, PostBodies) {
    ResourcePtr echo(new EchoResource());
    auto* handler = static_cast<EchoResource*>(echo.Get());
    ASSERT_TRUE(database_->Insert(UriKey("/echo", true), NodePtr(echo.Get())));

    OwnedReply empty;
    Dispatch(empty, kVerbPost, "/echo", "");
    EXPECT_EQ(empty.Status(), 200);
    EXPECT_EQ(handler->seenMembers, 0);
    EXPECT_EQ(empty.Body(), "{}");

    OwnedReply broken;
    Dispatch(broken, kVerbPost, "/echo", "{");
    EXPECT_EQ(broken.Status(), 400);
    EXPECT_EQ(broken.Body(), "{\n\t\"error\" : 2311.000000\n}");
    EXPECT_EQ(handler->posts, 1);

    // A plain leaf has no POST handler.
    ResourcePtr leaf(new LeafResource("/leaf"));
    ASSERT_TRUE(database_->Insert(UriKey("/leaf", true), NodePtr(leaf.Get())));
    OwnedReply refused;
    Dispatch(refused, kVerbPost, "/leaf", "{}");
    EXPECT_EQ(refused.Status(), 405);
}

TEST_F(VerbTest, PutAndPatchAnswer405WithoutText) {
    ResourcePtr leaf(new LeafResource("/leaf"));
    ASSERT_TRUE(database_->Insert(UriKey("/leaf", true), NodePtr(leaf.Get())));
    for (int32_t verb : {kVerbPut, kVerbPatch}) {
        OwnedReply reply;
        EXPECT_EQ(Dispatch(reply, verb, "/leaf", "{}"), 0);
        EXPECT_EQ(reply.Status(), 405);
        EXPECT_EQ(reply.Body(), "");
    }
    EXPECT_NE(LogText().find("Request Issued: PATCH /leaf\n{}\n"), std::string::npos);
}

TEST_F(VerbTest, ClientTokensStayOutOfTheLog) {
    ResourcePtr echo(new EchoResource());
    ASSERT_TRUE(database_->Insert(UriKey("/echo", true), NodePtr(echo.Get())));
    OwnedReply reply;
    Dispatch(reply, kVerbPost, "/echo", "{\"authorization\": \"0123456789ABCDEF0123456789ABCDEF\"}");
    EXPECT_EQ(reply.Status(), 200);
    std::string log = LogText();
    EXPECT_NE(log.find("Request Issued: POST /echo"), std::string::npos);
    EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos);
}

// A resource that answers a GET with a client token, as "/agent" does for a new client.
class TokenResource : public LeafResource {
public:
    TokenResource() : LeafResource("/tokens") {}
    void OnGet(const RequestContext&, ResourceResponse& response) override {
        json::Object inner;
        inner["Authorization"] = json::String("FEEDFACEFEEDFACEFEEDFACEFEEDFACE");
        response.body["client"] = inner;
        response.status = 200;
    }
    void OnPost(const RequestContext&, ResourceResponse& response) override { response.status = 200; }
};

// Every file in the folder and below it, read as one text.
std::string AllFilesUnder(const std::string& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return all;
}

// A token in a request body, in any verb and any letter case of the member name, and one in an
// answer, reaches no log file; the member itself is still logged.
TEST_F(VerbTest, NoClientTokenReachesALogFile) {
    ResourcePtr node(new TokenResource());
    ASSERT_TRUE(database_->Insert(UriKey("/tokens", true), NodePtr(node.Get())));
    struct Case {
        int32_t verb;
        const char* body;  // %s: the token
        const char* logged;  // what the log shows in its place
    };
    const Case cases[] = {
        {kVerbPost, R"({"authorization": "%s"})", R"("authorization" : "")"},
        {kVerbPost, R"({"Authorization": "%s", "pid": 7})", R"("Authorization" : "")"},
        {kVerbPost, R"({"spawned": [{"AUTHORIZATION": "%s"}]})", R"("AUTHORIZATION" : "")"},
        {kVerbPost, R"({"authorization": "%s", )", R"({"authorization": "", )"},
        {kVerbPut, R"({"authorization": "%s"})", R"("authorization" : "")"},
        {kVerbPatch, R"({"AuThOrIzAtIoN": "%s"})", R"("AuThOrIzAtIoN" : "")"},
        {kVerbGet, R"({"authorization": "%s"})", R"("authorization" : "")"},
    };
    std::vector<std::string> tokens;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string token = "0123456789ABCDEF0123456789ABCD" + std::to_string(10 + i);
        tokens.push_back(token);
        char body[160];
        snprintf(body, sizeof(body), cases[i].body, token.c_str());
        OwnedReply reply;
        EXPECT_EQ(Dispatch(reply, cases[i].verb, "/tokens", body), 0) << body;
        EXPECT_NE(LogText().find(cases[i].logged), std::string::npos) << body;
    }
    OwnedReply answer;
    Dispatch(answer, kVerbGet, "/tokens");
    EXPECT_NE(answer.Body().find("FEEDFACE"), std::string::npos) << "the reply itself keeps the token";
    Zentrova::Log::CloseAllFiles(0);
    const std::string logs = AllFilesUnder(folder_);
    ASSERT_NE(logs.find("Request Issued: PATCH /tokens"), std::string::npos);
    for (const std::string& token : tokens) {
        EXPECT_EQ(logs.find(token), std::string::npos) << token;
    }
    EXPECT_EQ(logs.find("FEEDFACE"), std::string::npos);
}

// The answer to a body that is not JSON also reports the error as a usage event.
TEST_F(VerbTest, BadJsonIsReportedAsAnAgentError) {
    ResourcePtr node(new TokenResource());
    ASSERT_TRUE(database_->Insert(UriKey("/tokens", true), NodePtr(node.Get())));
    OwnedReply reply;
    Dispatch(reply, kVerbPost, "/tokens", "{");
    EXPECT_EQ(reply.Status(), 400);
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({"5(Duvaz%20Error*Agent_Error_2311*BaseResource_)"}), "");
}

TEST_F(VerbTest, PrimaryKeySelection) {
    ResourcePtr node(new PlainComposite("/n", false));
    UriKey temporary("/temp", false);
    UriKey saved("/saved", true);
    UriKey other("/other", true);
    ASSERT_TRUE(database_->Insert(temporary, NodePtr(node.Get())));
    EXPECT_EQ(node->GetUriKey().text, "/temp");
    ASSERT_TRUE(database_->Insert(saved, NodePtr(node.Get())));
    EXPECT_EQ(node->GetUriKey().text, "/saved");
    ASSERT_TRUE(database_->Insert(other, NodePtr(node.Get())));
    EXPECT_EQ(node->GetUriKey().text, "/saved");  // a persistent primary stays

    database_->Remove(saved);
    EXPECT_EQ(node->GetUriKey().text, "/other");  // the persistent key remaining, not "/temp"

    json::Object links;
    node->SerializeLinks(links, "links");
    std::string text;
    json::Writer::Write(links, text);
    EXPECT_EQ(text, "{\n\t\"links\" : [\n\t\t\"/other\"\n\t]\n}");

    // Losing the last key detaches the children.
    ResourcePtr child(new LeafResource("c"));
    auto* composite = static_cast<PlainComposite*>(node.Get());
    composite->AddChild(child);
    EXPECT_TRUE(child->IsRegistered());
    database_->Remove(other);
    database_->Remove(temporary);
    EXPECT_FALSE(child->IsRegistered());
    EXPECT_TRUE(composite->GetChildren().empty());
}

TEST_F(VerbTest, ReleaseWithoutCollectorDestroysAtOnce) {
    StopCollector();
    {
        ResourcePtr leaf(new LeafResource("/gone"));
    }
    EXPECT_NE(LogText().find("Delete 'leaf' Resource\n"), std::string::npos);
}

}  // namespace
}  // namespace Duvaz
