/*
 * Checks how table texts are read, how tokens expand, how base and current values differ, and what
 * a dump writes. Each test builds its own table, so none depends on another's entries. The reading
 * tests go through ReadAll, which turns the table into an ordered map that can be compared whole.
 */
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

#include <gtest/gtest.h>

#include <map>

#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"
#include "System/File/FileTestSupport.h"

namespace {

// Only the names listed in the loop are looked up, so an entry under any other name goes
// unnoticed; a new case with a new name needs that name added here.
std::map<std::string, std::string> ReadAll(const std::string& text, InstallerStatus* status = nullptr) {
    SymbolTable table;
    TextReader reader;
    reader.Open(text.data(), text.size());
    InstallerStatus result = table.ReadTable(reader);
    if (status != nullptr) {
        *status = result;
    }
    std::map<std::string, std::string> entries;
    for (const char* name : {"a", "b", "c", "Name", "name", "x", "key", "{a", "k\v"}) {
        if (const std::string* value = table.Find(name)) {
            entries[name] = *value;
        }
    }
    return entries;
}

TEST(SymbolTableReadTable, LinesAsTheTableTextGivesThem) {
    using Entries = std::map<std::string, std::string>;
    struct Case {
        std::string text;
        Entries expected;
    };
    // The row with zero bytes passes an explicit length, as a plain literal would end at its first
    // zero; those bytes count as blanks. "Name" and "name" are two entries, so that row gives no
    // warning. In "{a b}" the blank ends the name, which leaves "{a" with the value "b}".
    const Case cases[] = {
        {"a 1\nb 2\n", {{"a", "1"}, {"b", "2"}}},
        {"a 1\r\nb 2\r\nc 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a 1\rb 2\rc 3\r", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"  \t a\t\tvalue with  inner  blanks  # comment\n", {{"a", "value with  inner  blanks  "}}},
        {"a\n", {{"a", ""}}},
        {"a", {{"a", ""}}},
        {"# a 1\n#b 2\nc 3", {{"c", "3"}}},
        {"\n\n   \n\tc 3\n", {{"c", "3"}}},
        {"a x#y#z\n", {{"a", "x"}}},
        {"a #only a comment\n", {{"a", ""}}},
        {std::string("\0\0a\0\0one\n", 10), {{"a", "one"}}},
        {"Name upper\nname lower\n", {{"Name", "upper"}, {"name", "lower"}}},
        {"{a b}\n", {{"{a", "b}"}}},
    };
    for (const Case& c : cases) {
        InstallerStatus status;
        EXPECT_EQ(ReadAll(c.text, &status), c.expected) << c.text;
        EXPECT_EQ(status.code, kInstallerSuccess) << c.text;
    }
}

// Two of the three lines are duplicates, yet the merged status carries the message once.
TEST(SymbolTableReadTable, DuplicateKeepsTheFirstValueAndWarns) {
    InstallerStatus status;
    EXPECT_EQ(ReadAll("key first\nkey second\nkey third\n", &status),
              (std::map<std::string, std::string>{{"key", "first"}}));
    EXPECT_EQ(status.code, kInstallerWarning);
    EXPECT_EQ(status.errorId, 100);
    EXPECT_EQ(status.message, "A symbol table contains multiple entries with the key \"key\". (SymbolTable::ReadTable)");
}

// SetValue fills only the current map, and that is enough for the entry read later to be skipped
// with a warning.
TEST(SymbolTableReadTable, NameSetByACallCountsAsHeld) {
    SymbolTable table;
    table.SetValue("x", "called");
    std::string text = "x read\n";
    TextReader reader;
    reader.Open(text.data(), text.size());
    EXPECT_EQ(table.ReadTable(reader).code, kInstallerWarning);
    EXPECT_EQ(*table.Find("x"), "called");
}

TEST(SymbolTableExpand, TokensAsTheTableHoldsThem) {
    SymbolTable table;
    table.SetValue("A", "x");
    table.SetValue("Loop", "{B}");
    table.SetValue("B", "y");
    table.SetValue("a{b", "inner");
    table.SetValue("", "empty name");
    struct Case {
        const char* text;
        const char* expected;
    };
    // In "{a{b}c}" the name runs from index 1 to the first "}" at index 4, so "a{b" is replaced
    // and "c}" is left over. "{Loop}" stops at "{B}" although B is held, and "{a}" stays because
    // only "A" is held.
    const Case cases[] = {
        {"{A}{Missing}", "x{Missing}"},
        {"{Loop}", "{B}"},
        {"{a{b}c}", "innerc}"},
        {"text {", "text {"},
        {"{A} and {A", "x and {A"},
        {"} {A} }", "} x }"},
        {"{}", "empty name"},
        {"no tokens", "no tokens"},
        {"{a}", "{a}"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.Expand(c.text), c.expected) << c.text;
    }
}

// The text for a missing name depends on the table's type; held names expand as in other tables.
TEST(SymbolTableExpand, LocalizationTablesShowMissingNamesInAngleBrackets) {
    LocalizationTable table;
    table.SetValue("Known", "text");
    EXPECT_EQ(table.Expand("{InstallFailed}: {Known}"), "<InstallFailed>: text");
}

TEST(SymbolTable, RevertToBaseValuesDropsWhatSetValueAdded) {
    SymbolTable table;
    table.SetBaseValue("base", "1");
    table.SetValue("base", "changed");
    table.SetValue("added", "2");
    EXPECT_EQ(table.Expand("{base}{added}"), "changed2");
    // The revert restores the overwritten "base" and drops "added", which never had a base value.
    table.RevertToBaseValues();
    EXPECT_EQ(table.Expand("{base}{added}"), "1{added}");
    EXPECT_FALSE(table.Has("added"));

    // Removing the current value alone is undone by the next revert; only after the base value is
    // removed too does the name stay gone.
    table.RemoveValue("base");
    EXPECT_FALSE(table.Has("base"));
    table.RevertToBaseValues();
    EXPECT_TRUE(table.Has("base"));
    table.RemoveBaseValue("base");
    table.RevertToBaseValues();
    EXPECT_FALSE(table.Has("base"));

    table.SetBaseValue("again", "3");
    // Clear has to empty both maps, or the revert after it would bring "again" back.
    table.Clear();
    table.RevertToBaseValues();
    EXPECT_EQ(table.Size(), 0u);
}

class SymbolTableDump : public Zentrova::File::Testing::ScratchTest {};

TEST_F(SymbolTableDump, EscapedPaddedLinesAndNoKey) {
    SymbolTable table;
    table.SetValue("Path", "<a & \"b\">");
    table.SetValue("DecryptionKey", "0123456789abcdef");
    std::string path = Path("dump.txt");
    {
        BufferedTextFile file;
        ASSERT_EQ(file.Create(path).code, kInstallerSuccess);
        EXPECT_EQ(table.Dump([&file](const std::string& line) { return file.WriteLine(line); }).code, kInstallerSuccess);
        // The file is closed before its content is read back below.
        EXPECT_EQ(file.Close().code, kInstallerSuccess);
    }
    std::string text = Zentrova::File::Testing::ReadWhole(path);
    // The name column is 49 wide: 4 letters and 45 blanks here, 13 letters and 36 blanks for the
    // key below, each followed by the format's own blank.
    EXPECT_NE(text.find(std::string("Path") + std::string(45, ' ') + " &lt;a &amp; &quot;b&quot;&gt;\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("DecryptionKey") + std::string(36, ' ') + " <hidden>\r\n"), std::string::npos)
        << text;
    // The value must not appear anywhere in the dump, not just be missing from its own line.
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
}

TEST(SymbolTable, ExpandsKnownBracedNamesOnly) {
    SymbolTable table;
    table.SetValue("Name", "value");
    table.SetValue("Loop", "{Name}");
    // A name runs from the first "{" to the next "}", so "{{Name}" names "{Name".
    EXPECT_EQ(table.Expand("a {Name} b {Other} {Loop} {{Name}} {"), "a value b {Other} {Name} {{Name}} {");
}

}  // namespace
