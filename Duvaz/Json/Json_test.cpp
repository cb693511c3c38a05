#include "Duvaz/Json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Duvaz/Log/LogTestSupport.h"

namespace {

using Duvaz::JsonDocument;

json::Object Parse(const std::string& text) {
    JsonDocument document(text);
    EXPECT_TRUE(document.IsValid()) << text;
    return document.GetObject();
}

TEST(JsonDocument, EmptyTextIsValidAndEmpty) {
    JsonDocument document("");
    EXPECT_TRUE(document.IsValid());
    EXPECT_TRUE(document.GetObject().Empty());
    EXPECT_TRUE(document.GetErrorMessage().empty());
}

TEST(JsonDocument, ReadsMembersInOrder) {
    json::Object object = Parse(" {\"b\": 1, \"a\": [true, null, \"x\"], \"c\": {\"d\": -2.5e1}}\n");
    ASSERT_EQ(object.Size(), 3u);
    auto it = object.begin();
    EXPECT_EQ(it->name, "b");
    EXPECT_EQ((++it)->name, "a");
    EXPECT_EQ((++it)->name, "c");
    const json::Object& c = object["c"];
    EXPECT_EQ(json::json_cast<json::Number>(c["d"]).Value(), -25.0);
    const json::Array& a = object["a"];
    ASSERT_EQ(a.Size(), 3u);
    EXPECT_TRUE(a[1].Is<json::Null>());
}

TEST(JsonDocument, ParseErrorTextGivesLineAndOffset) {
    struct Case {
        const char* text;
        int line;
        int offset;
        const char* reason;  // a part of the reason
    } cases[] = {
        {"{", 1, 2, "unexpected end of input"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", 3, 7, "syntax error"},
        {"{\"a\":}", 1, 6, "unexpected '}'"},
        {"[1, 2]", 1, 1, "Unexpected token: ["},
        {"\n\n   7", 3, 4, "Unexpected token: 7"},
        {"{\"a\": 1, \"a\": 2}", 1, 12, "Duplicate object member token: a"},
        {"{\"a\": 1} x", 1, 10, "syntax error"},
        {"{\"a\": \"\x01\"}", 1, 8, "control character"},
        {"{\"a\": \"\xff\"}", 1, 8, "ill-formed UTF-8"},
    };
    for (const Case& c : cases) {
        JsonDocument document(c.text);
        EXPECT_FALSE(document.IsValid()) << c.text;
        const std::string& message = document.GetErrorMessage();
        std::string start = "JSON Parser failed to parse \" ";
        char tail[64];
        std::snprintf(tail, sizeof tail, " \" at line %d, offset %d\n", c.line, c.offset);
        EXPECT_EQ(message.substr(0, start.size()), start) << c.text;
        EXPECT_TRUE(message.size() > std::strlen(tail) &&
                    message.compare(message.size() - std::strlen(tail), std::string::npos, tail) == 0)
            << c.text << " -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << " -> " << message;
    }
}

TEST(JsonDocument, ParseErrorLineGoesToTheAgentErrorLog) {
    char pattern[] = "/tmp/duvaz-json-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    Zentrova::Log::SetLogDirectory(folder.c_str());
    JsonDocument document("{\n  \"a\" 1\n}");
    const std::string log = Duvaz::Testing::ReadRunLog(Duvaz::kAgentErrorsLog);
    Zentrova::Log::SetLogDirectory(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    ASSERT_FALSE(document.IsValid());
    EXPECT_NE(document.GetErrorMessage().find("\" at line 2, offset 7\n"), std::string::npos)
        << document.GetErrorMessage();
    EXPECT_NE(log.find(document.GetErrorMessage()), std::string::npos) << log;
}

TEST(JsonDocument, BadBodyAnswerIsWrittenInTheAgentLayout) {
    JsonDocument body("{");
    ASSERT_FALSE(body.IsValid());
    json::Object answer;
    answer.Insert(json::Object::Member("error", json::Number(2311)));
    std::string text;
    json::Writer::Write(answer, text);
    EXPECT_EQ(text, "{\n\t\"error\" : 2311.000000\n}");
    EXPECT_TRUE(JsonDocument(text).IsValid());
}

TEST(JsonDocument, FailureKeepsMembersReadBeforeTheError) {
    JsonDocument document("{\"a\": 1, \"b\": [2, ");
    EXPECT_FALSE(document.IsValid());
    int32_t a = 0;
    EXPECT_TRUE(Duvaz::Json::GetInt(document.GetObject(), "a", a));
    EXPECT_EQ(a, 1);
}

TEST(JsonDocument, DeepNestingIsRefusedNotOverflowed) {
    std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    JsonDocument document(deep);
    EXPECT_FALSE(document.IsValid());
    EXPECT_NE(document.GetErrorMessage().find("Nesting too deep"), std::string::npos);

    std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(JsonDocument(fine).IsValid());
}

TEST(JsonDocument, ElementReaderTakesAnyValue) {
    json::UnknownElement element;
    json::Reader::Read(element, "[1, \"two\"]");
    ASSERT_TRUE(element.Is<json::Array>());
    EXPECT_EQ(json::json_cast<json::Array>(element).Size(), 2u);
    json::Reader::Read(element, "\"text\"");
    EXPECT_EQ(json::json_cast<json::String>(element).Value(), "text");
    EXPECT_THROW(json::Reader::Read(element, "[1,"), json::Reader::ParseException);
}

TEST(JsonTypedLookup, WrongTypeReadsAsMissing) {
    json::Object object = Parse(
        R"({"n": 2.9, "m": -2.9, "s": "3", "b": true, "o": {"x": 1}, "a": ["a", 1, "b"], "nul": null})");
    int32_t number = 77;
    bool flag = false;
    std::string text = "unchanged";
    json::Object inner;
    inner["keep"] = json::Number(1);

    EXPECT_TRUE(Duvaz::Json::GetInt(object, "n", number));
    EXPECT_EQ(number, 2);
    EXPECT_TRUE(Duvaz::Json::GetNumberAsInt(object, "m", number));
    EXPECT_EQ(number, -2);

    number = 77;
    for (const char* name : {"s", "b", "o", "a", "nul", "missing", "N"})
        EXPECT_FALSE(Duvaz::Json::GetInt(object, name, number)) << name;
    EXPECT_EQ(number, 77);
    for (const char* name : {"n", "s", "o", "nul", "missing"})
        EXPECT_FALSE(Duvaz::Json::GetBool(object, name, flag)) << name;
    EXPECT_FALSE(flag);
    for (const char* name : {"n", "b", "o", "a", "nul", "S"})
        EXPECT_FALSE(Duvaz::Json::GetString(object, name, text)) << name;
    EXPECT_EQ(text, "unchanged");
    for (const char* name : {"n", "s", "a", "nul"})
        EXPECT_FALSE(Duvaz::Json::GetObject(object, name, inner)) << name;
    EXPECT_EQ(inner.Size(), 1u);

    EXPECT_TRUE(Duvaz::Json::GetBool(object, "b", flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(Duvaz::Json::GetString(object, "s", text));
    EXPECT_EQ(text, "3");
    EXPECT_TRUE(Duvaz::Json::GetObject(object, "o", inner));
    EXPECT_EQ(inner.Size(), 1u);
    EXPECT_EQ(inner.begin()->name, "x");
    EXPECT_TRUE(Duvaz::Json::ToString(object["s"], text));
    EXPECT_FALSE(Duvaz::Json::ToString(object["n"], text));
}

TEST(JsonTypedLookup, IntTruncation) {
    struct Case {
        double value;
        int32_t result;
    } cases[] = {
        {2.9, 2}, {-2.9, -2}, {0.0, 0}, {2147483647.0, 2147483647}, {2147483648.0, -2147483648},
        {4294967297.0, 1}, {-1.0, -1}, {1e30, 0}, {-1e30, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Duvaz::Json::TruncateToInt32(c.value), c.result) << c.value;
    EXPECT_EQ(Duvaz::Json::TruncateToInt32(std::nan("")), 0);
}

TEST(JsonTypedLookup, GetObjectOfItsOwnMember) {
    json::Object object = Parse(R"({"o": {"x": 1, "y": {"z": 2}}})");
    EXPECT_TRUE(Duvaz::Json::GetObject(object, "o", object));
    ASSERT_EQ(object.Size(), 2u);
    EXPECT_EQ(object.begin()->name, "x");
}

TEST(JsonTypedLookup, StringArrays) {
    json::Object object = Parse(R"({"mixed": ["a", 1, "b"], "numbers": [1, 2], "empty": [], "text": "a"})");
    std::vector<std::string> list = {"old"};
    EXPECT_TRUE(Duvaz::Json::GetStringArray(object, "mixed", list));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(Duvaz::Json::GetStringArray(object, "numbers", list));
    EXPECT_TRUE(list.empty());
    list = {"old"};
    EXPECT_TRUE(Duvaz::Json::GetStringArray(object, "empty", list));
    EXPECT_TRUE(list.empty());
    list = {"old"};
    EXPECT_FALSE(Duvaz::Json::GetStringArray(object, "text", list));
    EXPECT_FALSE(Duvaz::Json::GetStringArray(object, "missing", list));
    EXPECT_EQ(list, (std::vector<std::string>{"old"}));
}

TEST(JsonTypedLookup, KeyValueFlags) {
    json::Object object = Parse(R"({"full": {"flags": 3.7, "value": "v", "key": "k"},
                                    "partial": {"key": "k", "value": "v"},
                                    "badkey": {"key": 1, "value": "v", "flags": 1},
                                    "text": "x"})");
    Duvaz::JsonKeyValue entry;
    EXPECT_TRUE(Duvaz::Json::GetKeyValueFlags(object, "full", entry));
    EXPECT_EQ(entry.key, "k");
    EXPECT_EQ(entry.value, "v");
    EXPECT_EQ(entry.flags, 3);

    Duvaz::JsonKeyValue partial;
    partial.flags = 9;
    EXPECT_FALSE(Duvaz::Json::GetKeyValueFlags(object, "partial", partial));
    EXPECT_EQ(partial.key, "k");
    EXPECT_EQ(partial.value, "v");
    EXPECT_EQ(partial.flags, 9);

    Duvaz::JsonKeyValue bad;
    EXPECT_FALSE(Duvaz::Json::GetKeyValueFlags(object, "badkey", bad));
    EXPECT_TRUE(bad.value.empty());  // stopped at the key
    EXPECT_FALSE(Duvaz::Json::GetKeyValueFlags(object, "text", bad));
}

TEST(JsonTypedLookup, IntArrays) {
    struct Case {
        const char* text;
        bool result;
        std::vector<int32_t> list;
    } cases[] = {
        {R"([3, "x", 4.7, -2.9])", true, {3, 4, -2}},
        {R"(["x"])", false, {}},
        {R"([])", true, {}},
        {R"({})", false, {99}},
    };
    for (const Case& c : cases) {
        json::UnknownElement element;
        json::Reader::Read(element, c.text);
        std::vector<int32_t> list{99};
        EXPECT_EQ(Duvaz::Json::GetIntArray(element, list), c.result) << c.text;
        EXPECT_EQ(list, c.list) << c.text;
    }
}

TEST(JsonTypedLookup, TypeMemberIgnoresCaseOfTheNameOnly) {
    std::string type = "none";
    EXPECT_TRUE(Duvaz::Json::GetTypeMember(Parse(R"({"x": 1, "TyPe": "game", "type": "other"})"), type));
    EXPECT_EQ(type, "game");
    type = "none";
    EXPECT_FALSE(Duvaz::Json::GetTypeMember(Parse(R"({"Type": 1, "type": "game"})"), type));
    EXPECT_FALSE(Duvaz::Json::GetTypeMember(Parse(R"({"types": "a", "typ": "b"})"), type));
    EXPECT_EQ(type, "none");
}

TEST(JsonSetters, OnlyAddNeverReplace) {
    json::Object object;
    Duvaz::Json::SetString(object, "name", "first");
    Duvaz::Json::SetString(object, "Name", "other case is another member");
    EXPECT_THROW(Duvaz::Json::SetString(object, "name", "second"), json::Exception);
    std::string value;
    EXPECT_TRUE(Duvaz::Json::GetString(object, "name", value));
    EXPECT_EQ(value, "first");
    EXPECT_EQ(object.Size(), 2u);
    EXPECT_THROW(object.Insert(json::Object::Member("name", json::Number(1))), json::Exception);
    EXPECT_EQ(object.Size(), 2u);

    EXPECT_TRUE(Duvaz::Json::SetInt(object, "count", -5));
    EXPECT_THROW(Duvaz::Json::SetInt(object, "count", 7), json::Exception);
    EXPECT_TRUE(Duvaz::Json::SetStringArray(object, "uris", {"/a", "/b"}));
    EXPECT_FALSE(Duvaz::Json::SetStringArray(object, "none", {}));
    EXPECT_THROW(Duvaz::Json::SetStringArray(object, "count", {"x"}), json::Exception);
    std::string text;
    json::Writer::Write(object, text);
    EXPECT_EQ(text,
              "{\n\t\"name\" : \"first\",\n\t\"Name\" : \"other case is another member\",\n"
              "\t\"count\" : -5.000000,\n\t\"uris\" : [\n\t\t\"/a\",\n\t\t\"/b\"\n\t]\n}");

    json::Object copy;
    copy["stale"] = json::Null();
    EXPECT_TRUE(Duvaz::Json::CopyObject(object, copy));
    EXPECT_EQ(copy, object);
}

TEST(JsonElements, CastsAndLookups) {
    json::Object object;
    object["n"] = json::Number(1);
    const json::Object& constant = object;
    EXPECT_THROW(json::json_cast<json::String>(constant["n"]), json::Exception);
    EXPECT_THROW(constant["missing"], json::Exception);
    EXPECT_THROW((void)static_cast<const json::Array&>(constant["n"]), json::Exception);

    // Non-const conversion turns the member into the asked type in place.
    json::Object& made = object["n"];
    made["inner"] = json::String("x");
    EXPECT_TRUE(object["n"].Is<json::Object>());

    // References to members survive the addition of siblings.
    json::Object& held = object["held"];
    for (int i = 0; i < 100; ++i)
        object["m" + std::to_string(i)] = json::Number(i);
    held["still"] = json::Boolean(true);
    EXPECT_TRUE(json::json_cast<json::Object>(object["held"])["still"].Is<json::Boolean>());

    json::Array array;
    array[3] = json::String("d");
    EXPECT_EQ(array.Size(), 4u);
    const json::Array& constArray = array;
    EXPECT_THROW(constArray[4], json::Exception);
}

TEST(JsonElements, SelfAssignmentThroughAChild) {
    json::UnknownElement element = json::Object();
    element["child"]["grandchild"] = json::Number(5);
    element = element["child"];
    EXPECT_TRUE(element["grandchild"].Is<json::Number>());
    json::UnknownElement other = json::Object();
    other["c"] = json::Array();
    other["c"][0] = json::Boolean(true);
    other = std::move(other["c"]);
    ASSERT_TRUE(other.Is<json::Array>());
    EXPECT_EQ(json::json_cast<json::Array>(other).Size(), 1u);
}

TEST(JsonUtil, ParentDirectory) {
    struct Case {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/a/b/c.txt", "/a/b"}, {"/a/b/", "/a/b"}, {"/c.txt", "/"}, {"c.txt", ""},
        {"a\\b\\c", "a\\b"},    {"/", "/"},        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        Duvaz::Util::GetParentDirectory(c.path, out);
        EXPECT_EQ(out, c.parent) << c.path;
    }
}

TEST(JsonUtil, DigestToHex) {
    uint8_t digest[16];
    std::memset(digest, 0xab, sizeof digest);
    char out[40];
    std::memset(out, 'z', sizeof out);
    EXPECT_FALSE(Duvaz::Util::DigestToHex(digest, out, 32));
    EXPECT_EQ(out[0], 'z');
    EXPECT_TRUE(Duvaz::Util::DigestToHex(digest, out, 33));
    EXPECT_STREQ(out, "ABABABABABABABABABABABABABABABAB");

    const uint8_t mixed[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 0xf0};
    EXPECT_TRUE(Duvaz::Util::DigestToHex(mixed, out, sizeof out));
    EXPECT_STREQ(out, "0123456789ABCDEF00000000000000F0");
}

TEST(JsonUtil, TrimBlanks) {
    struct Case {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"  a b  ", "a b"}, {"\t a\t", " a"}, {" \ta\t ", "a"}, {"", ""}, {"   ", ""}, {"\t\t", ""},
        {"x", "x"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        Duvaz::Util::TrimBlanks(text);
        EXPECT_EQ(text, c.trimmed) << '[' << c.text << ']';
    }
}

}  // namespace
