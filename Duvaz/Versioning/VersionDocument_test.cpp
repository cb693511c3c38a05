#include "Duvaz/Versioning/VersionDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Duvaz::Versioning {
namespace {

// A document whose records are given by the test; it counts how often its answer was applied.
class ScriptedDocument : public LdapXml {
public:
    std::string GetProgram() const override { return program; }

    std::string program = "Rero";
    std::vector<std::vector<std::string>> request{{"Rero", "cdn", "", "1"}};
    int applied = 0;

protected:
    void BuildRequest(const std::string& /*query*/) override {
        records.clear();
        for (const auto& fields : request) {
            records.push_back(Record{fields, std::string()});
        }
    }
    bool ApplyAnswer() override {
        ++applied;
        return true;
    }
};

TEST(VersionDocumentTest, TheRequestIsOneLineInRecordOrder) {
    ScriptedDocument document;
    std::string text;
    ASSERT_TRUE(document.Format("ignored", &text));
    EXPECT_EQ(text, "<version program=\"Rero\"><record program=\"Rero\" component=\"cdn\" version=\"1\" /></version>");

    document.program = "m3";
    document.request = {{"Rero", "cdn", "", "1"}, {"m3", "enUS", "", "1"}, {"m3", "blob", "", "1"}, {"m3"}};
    ASSERT_TRUE(document.Format("", &text));
    EXPECT_EQ(text,
              "<version program=\"m3\"><record program=\"Rero\" component=\"cdn\" version=\"1\" />"
              "<record program=\"m3\" component=\"enUS\" version=\"1\" />"
              "<record program=\"m3\" component=\"blob\" version=\"1\" />"
              "<record program=\"m3\" component=\"\" version=\"\" /></version>")
        << "a short record writes its missing fields empty";
}

// A word outside [A-Za-z0-9_-]{0,16} anywhere in the request stops it: nothing is written.
TEST(VersionDocumentTest, ARequestCarriesOnlyRequestWords) {
    const std::vector<std::string> refused = {"en US", "a&b", "x\"", "<", "a;region=eu", "abcdefghijklmnopq", "\xc3\xa9"};
    for (const std::string& word : refused) {
        for (size_t field : {0u, 1u, 3u}) {
            ScriptedDocument document;
            document.request[0][field] = word;
            std::string text = "untouched";
            EXPECT_FALSE(document.Format("", &text)) << word << " in field " << field;
            EXPECT_EQ(text, "untouched");
        }
        ScriptedDocument document;
        document.program = word;
        std::string text;
        EXPECT_FALSE(document.Format("", &text)) << word << " as the program";
    }
    ScriptedDocument document;
    document.request[0] = {"Ab_9-x", "abcdefghijklmnop", "", "-1"};
    std::string text;
    EXPECT_TRUE(document.Format("", &text));
    EXPECT_TRUE(IsRequestWord("", 0));
    EXPECT_FALSE(IsRequestWord("", 1));
}

struct AnswerCase {
    const char* answer;
    const char* value;  // what the ("Rero", "cdn") record holds afterwards
};

TEST(VersionDocumentTest, AnswerRecordsByTheirAttributeWalk) {
    const AnswerCase cases[] = {
        {"<version><record program=\"Rero\" component=\"cdn\">x</record></version>", "x"},
        {"<record program=\"Rero\" component=\"cdn\">x</record>", "x"},
        // "component" before any "program" ends the walk.
        {"<version><record component=\"cdn\" program=\"Rero\">x</record></version>", ""},
        // Any other attribute ends the walk before "component".
        {"<version><record program=\"Rero\" version=\"1\" component=\"cdn\">x</record></version>", ""},
        {"<version><record program=\"Rero\" component=\"cdn\" version=\"9\">x</record></version>", "x"},
        // Names and values compare exactly.
        {"<version><Record program=\"Rero\" component=\"cdn\">x</Record></version>", ""},
        {"<version><record program=\"rero\" component=\"cdn\">x</record></version>", ""},
        {"<version><record program=\"Rero\" component=\"CDN\">x</record></version>", ""},
        // The text runs are joined; line ends at both ends go, the rest stays.
        {"<version><record program=\"Rero\" component=\"cdn\">a&amp;b</record></version>", "a&b"},
        {"<version><record program=\"Rero\" component=\"cdn\">\r\n    x\r\n</record></version>", "    x"},
        {"<version><record program=\"Rero\" component=\"cdn\">h1|h2\n|h3</record></version>", "h1|h2\n|h3"},
        {"<version><record program=\"Rero\" component=\"cdn\">\n</record></version>", ""},
        {"<version><record program=\"Rero\" component=\"cdn\"/></version>", ""},
        // A later answer for the same record replaces the first; other records are ignored.
        {"<version><record program=\"Rero\" component=\"cdn\">a</record>"
         "<record program=\"Rero\" component=\"cdn\">b</record>"
         "<record program=\"Rero\" component=\"cfg\">c</record></version>",
         "b"},
        // Text outside a matched record goes nowhere.
        {"<version>x<record program=\"Rero\" component=\"zzz\">y</record>z</version>", ""},
    };
    for (const AnswerCase& item : cases) {
        ScriptedDocument document;
        std::string request;
        ASSERT_TRUE(document.Format("", &request));
        EXPECT_TRUE(document.Parse(item.answer)) << item.answer;
        EXPECT_EQ(document.records[0].value, item.value) << item.answer;
        EXPECT_EQ(document.applied, 1);
    }
}

TEST(VersionDocumentTest, EmptyAndMalformedAnswers) {
    ScriptedDocument document;
    std::string request;
    ASSERT_TRUE(document.Format("", &request));
    document.records[0].value = "kept";
    EXPECT_TRUE(document.Parse(""));
    EXPECT_EQ(document.applied, 1) << "an empty answer is applied without parsing";
    EXPECT_EQ(document.records[0].value, "kept");

    EXPECT_FALSE(document.Parse("<version><record program=\"Rero\" component=\"cdn\">x</record>"));
    EXPECT_EQ(document.applied, 1) << "a malformed answer is not applied";
    EXPECT_EQ(document.records[0].value, "x") << "what was read before the error stays";
    EXPECT_FALSE(document.Parse("<version>&bogus;</version>"));
    EXPECT_FALSE(document.Parse(std::string("<version>\0</version>", 20)));
}

TEST(VersionDocumentTest, RecordFieldsGrowOnDemand) {
    Record record;
    GetRecordField(record, 3) = "1";
    ASSERT_EQ(record.fields.size(), 4u);
    EXPECT_EQ(record.fields[2], "");
    GetRecordField(record, 0) = "Rero";
    EXPECT_EQ(record.fields.size(), 4u);
}

}  // namespace
}  // namespace Duvaz::Versioning
