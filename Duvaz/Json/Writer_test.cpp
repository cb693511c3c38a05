/*
 * Pins the exact text the writer produces: line feeds, tabs, separators, number form and escapes.
 * Most cases build a value, turn it into a string through Written and compare the whole result;
 * the last one also reads the text back with the reader and compares values.
 */
#include "Duvaz/Json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Takes an UnknownElement, so objects, arrays and scalars are converted on the call and written
// through its Accept.
std::string Written(const json::UnknownElement& value) {
    std::string text;
    json::Writer::Write(value, text);
    return text;
}

TEST(JsonWriter, ErrorBodyLayout) {
    json::Object body;
    body.Insert(json::Object::Member("error", json::Number(2311)));
    std::string text;
    // Written straight from the Object, without the conversion that Written makes.
    json::Writer::Write(body, text);
    EXPECT_EQ(text, "{\n\t\"error\" : 2311.000000\n}");
}

TEST(JsonWriter, NestedObjectAndArrayLayout) {
    json::Object object;
    object["a"] = json::Number(1);
    json::Array b;
    b.Insert(json::Boolean(true));
    b.Insert(json::String("x"));
    object["b"] = b;
    EXPECT_EQ(Written(object), "{\n\t\"a\" : 1.000000,\n\t\"b\" : [\n\t\ttrue,\n\t\t\"x\"\n\t]\n}");

    json::Object deeper;
    // Indexing creates the missing member "o" and makes it an object, so no explicit json::Object
    // is needed.
    deeper["o"]["p"] = json::Null();
    deeper["o"]["q"] = json::Array();
    deeper["o"]["r"] = json::Object();
    deeper["s"] = json::Boolean(false);
    EXPECT_EQ(Written(deeper),
              "{\n\t\"o\" : {\n\t\t\"p\" : null,\n\t\t\"q\" : [],\n\t\t\"r\" : {}\n\t},\n\t\"s\" : false\n}");
}

TEST(JsonWriter, EmptyValuesAndScalarsAlone) {
    EXPECT_EQ(Written(json::Object()), "{}");
    EXPECT_EQ(Written(json::Array()), "[]");
    json::Array nested;
    // Empty containers stay on one line even as items, while the array around them is still broken
    // into lines.
    nested.Insert(json::Array());
    nested.Insert(json::Object());
    EXPECT_EQ(Written(nested), "[\n\t[],\n\t{}\n]");
    EXPECT_EQ(Written(json::Null()), "null");
    EXPECT_EQ(Written(json::UnknownElement()), "null");
}

TEST(JsonWriter, AppendsWithoutClearing) {
    // The text already there must survive, since callers may build a longer message around the
    // value.
    std::string text = "prefix:";
    json::Writer::Write(json::Number(200), text);
    EXPECT_EQ(text, "prefix:200.000000");
}

// Six decimals are kept, so 1e-7 comes out as zero, while 2^32 shows that whole numbers are not
// squeezed into 32 bits.
TEST(JsonWriter, Numbers) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {200, "200.000000"},     {0.5, "0.500000"},   {-3, "-3.000000"},
        {0, "0.000000"},         {1e-7, "0.000000"},  {4294967296.0, "4294967296.000000"},
        {-0.25, "-0.250000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written(json::Number(c.value)), c.text) << c.value;
}

TEST(JsonWriter, LongNumbersAreWrittenWholeAndNonFiniteAsNull) {
    // 1e40 has a "%f" form of 47 characters; cutting it would write a different number.
    std::string text = Written(json::Number(1e40));
    EXPECT_EQ(text.size(), 48u);
    EXPECT_EQ(text.substr(text.size() - 7), ".000000");
    // Parsing the text back shows that no digit before the point was lost.
    EXPECT_DOUBLE_EQ(std::strtod(text.c_str(), nullptr), 1e40);
    EXPECT_EQ(Written(json::Number(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(Written(json::Number(std::nan(""))), "null");
}

TEST(JsonWriter, StringEscapes) {
    // value is a std::string because one case holds a zero byte, which a plain C string would end
    // at. The cases also show that 0x7f, bytes above it and the slash are copied unescaped.
    struct Case {
        std::string value;
        const char* text;
    } cases[] = {
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\x01", "\"\\u0001\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
        {"/", "\"/\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written(json::String(c.value)), c.text);
}

TEST(JsonWriter, MemberNamesAreEscapedAndTextReadsBack) {
    json::Object object;
    object["we\"ird\n"] = json::String("v\x02");
    object["list"] = json::Array();
    // The reference points into object, so the list is filled in place; no member is added to
    // object while it is in use.
    json::Array& list = object["list"];
    list.Insert(json::Number(-2.5));
    list.Insert(json::Object());
    std::string text = Written(object);
    // The first 14 characters reach from the opening brace to the closing quote of the name, with
    // both of its escapes.
    EXPECT_EQ(text.substr(0, 14), "{\n\t\"we\\\"ird\\n\"");

    json::Object back;
    // Works as an exact comparison because -2.5 loses nothing in six decimals.
    json::Reader::Read(back, text);
    EXPECT_EQ(back, object);
}

}  // namespace
