/*
 * Checks that one XML document gives the same handler calls and status whether it is loaded from
 * an archive, a loose file or memory, and how handler errors, Expat errors and failed opens shape
 * that status. A recording subclass of the parser notes the callbacks, and the fixture writes
 * scratch archives and closes them after the test. The last tests load documents into a symbol
 * table, where element text becomes names and values. A parser keeps its running status between
 * loads, so a test that needs a clean start takes a new parser.
 */
#include "Duvaz/AgentInstaller/Source/Script/XMLParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTableParser.h"
#include "System/File/FileTestSupport.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"

namespace {

using Zentrova::File::Testing::WriteWhole;

// Records every handler call; answers ERROR (message "<name> refused") for the elements it is told.
class RecordingParser : public XMLParser {
public:
    // Holds the calls in order as "begin", "<name", "/name" and "end". Character data is left out,
    // because Expat may deliver one run of text in several calls and the split would make the
    // sequence unpredictable.
    std::vector<std::string> events;
    // Sums the text over the calls, so the total does not depend on how Expat splits it.
    size_t textBytes = 0;
    std::vector<std::string> refuse;

protected:
    InstallerStatus BeginDocument() override {
        events.push_back("begin");
        return InstallerStatus();
    }
    InstallerStatus StartElement(const char* name, const char**) override {
        // The element is recorded before the refusal is looked up, so a refused element still
        // appears in events.
        events.push_back(std::string("<") + name);
        for (const std::string& refused : refuse) {
            if (refused == name) {
                return InstallerStatus(kInstallerError, std::string(name) + " refused");
            }
        }
        return InstallerStatus();
    }
    InstallerStatus CharacterData(const char*, int length) override {
        textBytes += static_cast<size_t>(length);
        return InstallerStatus();
    }
    InstallerStatus EndElement(const char* name) override {
        events.push_back(std::string("/") + name);
        // kInstallerMessage ranks above success and below a warning. A load that merges its
        // handler results therefore ends with this code, which shows that the end tag's status was
        // not dropped.
        return InstallerStatus(kInstallerMessage, "");
    }
    InstallerStatus EndDocument() override {
        events.push_back("end");
        return InstallerStatus();
    }
};

// A document of exactly size bytes: one element whose text fills the rest.
std::string DocumentOfSize(size_t size) {
    // The two tags take 7 bytes, so size must be 0 or at least 7; anything between would wrap the
    // unsigned subtraction below. Size 7 gives "<r></r>" with no text.
    if (size == 0) {
        return std::string();
    }
    const std::string open = "<r>";
    const std::string close = "</r>";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
}

class XMLParserTest : public Zentrova::File::Testing::ScratchTest {
protected:
    // Archives are closed while the scratch folder still exists. The debug flags and the app
    // folder are process-wide, so values left behind would change which copy a later test loads.
    void TearDown() override {
        for (uint64_t archive : archives_) {
            SFileCloseArchive(archive);
        }
        InstallerState::Instance().debugFlags = 0;
        SetInstallerAppFolder("");
        ScratchTest::TearDown();
    }

    // An archive written by the archive library holding the files, opened for reading.
    uint64_t MakeArchive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        InstallerTesting::WriteArchive(Path(name), files);
        uint64_t reading = 0;
        // The check is not fatal: if the open fails, a zero handle is stored and returned, and the
        // test goes on to fail at its own expectations.
        EXPECT_TRUE(SFileOpenArchive(Path(name).c_str(), 0, 0, &reading));
        archives_.push_back(reading);
        return reading;
    }

    std::vector<uint64_t> archives_;
};

TEST_F(XMLParserTest, EverySourceReadsDocumentsAroundTheChunkSize) {
    // The sizes are 128 KiB exactly, one byte more, a length that needs a third block (2 * 131072
    // + 37856 = 300000), and the smallest document the helper can build.
    for (size_t size : {size_t{131072}, size_t{131073}, size_t{300000}, size_t{7}}) {
        SCOPED_TRACE(size);
        const std::string document = DocumentOfSize(size);
        ASSERT_EQ(document.size(), size);
        const uint64_t archive = MakeArchive("doc" + std::to_string(size) + ".kvr", {{"Data\\Doc.xml", document}});
        WriteWhole(Path("loose.xml"), document);

        RecordingParser fromArchive;
        RecordingParser fromFile;
        RecordingParser fromMemory;
        const InstallerStatus results[] = {
            fromArchive.LoadFromArchive(archive, 0, "Data\\Doc.xml"),
            fromFile.LoadFromFile(Path("loose.xml")),
            fromMemory.LoadXMLFromMemory(document.data(), document.size()),
        };
        for (const RecordingParser* parser : {&fromArchive, &fromFile, &fromMemory}) {
            EXPECT_EQ(parser->events, (std::vector<std::string>{"begin", "<r", "/r", "end"}));
            // The tags account for 7 bytes, so 131073 bytes must deliver 131066 bytes of text. A
            // block lost or read twice at a boundary would change the sum.
            EXPECT_EQ(parser->textBytes, size - 7);
        }
        for (const InstallerStatus& result : results) {
            EXPECT_EQ(result.code, kInstallerMessage) << result.message;
        }
    }
}

TEST_F(XMLParserTest, AnEmptyDocumentIsExpatsNoElementError) {
    const uint64_t archive = MakeArchive("empty.kvr", {{"Empty.xml", ""}});
    WriteWhole(Path("empty.xml"), "");
    RecordingParser fromArchive;
    RecordingParser fromFile;
    RecordingParser fromMemory;
    const InstallerStatus archived = fromArchive.LoadFromArchive(archive, 0, "Empty.xml");
    const InstallerStatus loose = fromFile.LoadFromFile(Path("empty.xml"));
    const InstallerStatus memory = fromMemory.LoadXMLFromMemory("", 0);
    EXPECT_EQ(archived.code, kInstallerError);
    EXPECT_EQ(archived.errorId, kInstallerTextErrorId);
    // Comparing rfind(text, 0) with 0 tests for a prefix. The rest of the message is not compared
    // as a whole, only searched for the name of the reporting method.
    EXPECT_EQ(archived.message.rfind("Expat: no element found at line 1 of \"Empty.xml\". ", 0), 0u) << archived.message;
    EXPECT_NE(archived.message.find("(XMLParser::InternalLoad)"), std::string::npos);
    EXPECT_EQ(loose.message.rfind("Expat: no element found at line 1 of \"" + Path("empty.xml") + "\". ", 0), 0u)
        << loose.message;
    // A memory load has no file name to give, so the message goes straight from the line number to
    // the full stop.
    EXPECT_EQ(memory.message.rfind("Expat: no element found at line 1. ", 0), 0u) << memory.message;
    EXPECT_NE(memory.message.find("(XMLParser::LoadXMLFromMemory)"), std::string::npos);
    // The error ends the load unmerged: EndDocument is never called, the running status stays clean.
    for (const RecordingParser* parser : {&fromArchive, &fromFile, &fromMemory}) {
        EXPECT_EQ(parser->events, (std::vector<std::string>{"begin"}));
        EXPECT_EQ(parser->RunningStatus().code, kInstallerSuccess);
    }
}

TEST_F(XMLParserTest, MalformedDocumentsGiveExpatsTextInBoundedMemory) {
    // Each entity refers ten times to the one before it, so l10 stands for 10^10 copies of "lol",
    // about 30 GB of text from a document of a few hundred bytes.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY l0 \"lol\">\n";
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            laughs += "&l" + std::to_string(i - 1) + ";";
        }
        laughs += "\">\n";
    }
    laughs += "]>\n<r>&l10;</r>\n";
    struct Case {
        const char* what;
        std::string document;
        const char* expatText;
        unsigned line;
    };
    const Case cases[] = {
        {"wrong end tag", "<r>\n<a></b></r>", "mismatched tag", 2},
        {"bad UTF-8", "<r>\xc3\x28</r>", "not well-formed (invalid token)", 1},
        {"cut document", "<r>\n<a>text", "no element found", 2},
        {"billion laughs", laughs, "limit on input amplification factor (from DTD and entities) breached", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteWhole(Path("bad.xml"), c.document);
        RecordingParser fromFile;
        RecordingParser fromMemory;
        const InstallerStatus loose = fromFile.LoadFromFile(Path("bad.xml"));
        const InstallerStatus memory = fromMemory.LoadXMLFromMemory(c.document.data(), c.document.size());
        // Both loads share this beginning; the file load then adds the path in quotes, the memory
        // load only a full stop.
        const std::string head = std::string("Expat: ") + c.expatText + " at line " + std::to_string(c.line);
        EXPECT_EQ(loose.code, kInstallerError);
        EXPECT_EQ(loose.message.rfind(head + " of \"" + Path("bad.xml") + "\". ", 0), 0u) << loose.message;
        EXPECT_EQ(memory.code, kInstallerError);
        EXPECT_EQ(memory.message.rfind(head + ". ", 0), 0u) << memory.message;
        // Entity expansion stops long before the gigabytes the chain stands for.
        EXPECT_LT(fromFile.textBytes, size_t{64} << 20);
        EXPECT_LT(fromMemory.textBytes, size_t{64} << 20);
    }
}

TEST_F(XMLParserTest, ExternalEntitiesAreNeverRead) {
    // The file really exists and holds a recognisable word, so finding none of it in the text
    // shows that the entity was not followed, not that the target was absent.
    WriteWhole(Path("secret.txt"), "SECRET-CONTENT");
    const std::string document = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY ext SYSTEM \"file://" + Path("secret.txt") +
                                 "\">]>\n<r>&ext;</r>";
    // Keeps the text itself, which the base recorder only counts; textBytes stays 0 here because
    // this override replaces the counting one.
    class TextParser : public RecordingParser {
    public:
        std::string text;

    protected:
        InstallerStatus CharacterData(const char* data, int length) override {
            text.append(data, static_cast<size_t>(length));
            return InstallerStatus();
        }
    } parser;
    const InstallerStatus status = parser.LoadXMLFromMemory(document.data(), document.size());
    // The unresolved entity is no error. The end tag's kInstallerMessage is why the check is an
    // upper limit and not equality with success.
    EXPECT_LT(status.code, kInstallerError) << status.message;
    EXPECT_EQ(parser.text.find("SECRET"), std::string::npos);
}

TEST_F(XMLParserTest, AHandlersErrorHidesNoLaterElement) {
    const std::string document = "<r><a/><b/><c/></r>";
    RecordingParser parser;
    parser.refuse = {"a"};
    InstallerStatus status = parser.LoadXMLFromMemory(document.data(), document.size());
    // The refusal of "a" does not stop the parse: its own end tag, both later siblings and the end
    // of the document still reach the handlers. The milder statuses of the end tags do not
    // displace the error.
    EXPECT_EQ(parser.events, (std::vector<std::string>{"begin", "<r", "<a", "/a", "<b", "/b", "<c", "/c", "/r", "end"}));
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "a refused");

    // An equally bad later result replaces the message.
    RecordingParser twice;
    twice.refuse = {"a", "c"};
    status = twice.LoadXMLFromMemory(document.data(), document.size());
    EXPECT_EQ(status.message, "c refused");

    // The running status outlives the load: a file load on this parser now returns it unparsed.
    WriteWhole(Path("next.xml"), "<r/>");
    // Emptied so that the check after the file load sees only calls made by that load.
    twice.events.clear();
    status = twice.LoadFromFile(Path("next.xml"));
    EXPECT_EQ(status.message, "c refused");
    EXPECT_TRUE(twice.events.empty());
}

TEST_F(XMLParserTest, AFailedOpenIsMergedAndNothingIsParsed) {
    const uint64_t archive = MakeArchive("one.kvr", {{"Present.xml", "<r/>"}});
    RecordingParser parser;
    InstallerStatus status = parser.LoadFromArchive(archive, 0, "Missing.xml");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_TRUE(parser.events.empty());
    // A failed open stays in the running status, while an Expat error leaves it at success. Not
    // even "begin" is recorded, so the open comes before the first handler call.
    EXPECT_EQ(parser.RunningStatus().code, kInstallerError);

    // A new parser is needed, since the first one now carries an error that would be returned in
    // place of this load's own result.
    RecordingParser loose;
    status = loose.LoadFromFile(Path("missing.xml"));
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_TRUE(loose.events.empty());
}

TEST_F(XMLParserTest, LoadWithOverrideTakesTheArchiveTheLooseCopyOrNothing) {
    const uint64_t archive = MakeArchive("override.kvr", {{"Setup\\List.xml", "<archived/>"}});
    ASSERT_EQ(::mkdir(Path("app").c_str(), 0755), 0);
    SetInstallerAppFolder(Path("app"));

    struct Case {
        const char* what;
        int optional;
        uint8_t debugFlags;
        bool looseCopy;
        std::vector<std::string> events;
    };
    // The two copies have different root elements, so the recorded events tell which one was read.
    // In the first case both copies exist and the debug flag is set, yet an optional of 1 loads
    // nothing.
    const Case cases[] = {
        {"optional and no disc copy: nothing", 1, 1, true, {}},
        {"the archive's copy", 0, 0, true, {"begin", "<archived", "/archived", "end"}},
        {"debug flag: the loose copy", 0, 1, true, {"begin", "<loose", "/loose", "end"}},
        {"debug flag, no loose copy: the archive's", 0, 1, false, {"begin", "<archived", "/archived", "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the copy left by the case before. Otherwise mkdir would fail on the existing
        // folder, and the last case would find a loose file that it needs to be absent.
        std::filesystem::remove_all(Path("app/Setup"));
        if (c.looseCopy) {
            ASSERT_EQ(::mkdir(Path("app/Setup").c_str(), 0755), 0);
            WriteWhole(Path("app/Setup/List.xml"), "<loose/>");
        }
        InstallerState::Instance().debugFlags = c.debugFlags;
        RecordingParser parser;
        const InstallerStatus status = parser.LoadWithOverride(archive, 0, "Setup\\List.xml", c.optional);
        // A limit and not an equality, because a case that parses ends with the end tag's
        // kInstallerMessage while the one that loads nothing has no such call.
        EXPECT_LT(status.code, kInstallerWarning) << status.message;
        EXPECT_EQ(status.errorId, kInstallerNoErrorId);
        EXPECT_EQ(parser.events, c.events);
    }
}

// ---- Symbol-table documents ------------------------------------------------------------------------

std::map<std::string, std::string> Entries(const SymbolTable& table) {
    std::map<std::string, std::string> entries;
    // Only these names are looked up, so an entry under another name would go unnoticed. A test
    // that uses a new name must add it here.
    for (const char* name : {"a", "b", "c", "Name", "x"}) {
        if (const std::string* value = table.Find(name)) {
            entries[name] = *value;
        }
    }
    return entries;
}

TEST_F(XMLParserTest, SymbolTableDocumentsAsTables) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::string document;
        int code;
        std::string message;
        Map entries;
    };
    // In the third case the stray element splits the text in two. Both parts are still read,
    // giving a and b, and only the status tells of the error.
    const Case cases[] = {
        {"two elements, each read at its end",
         "<?xml version=\"1.0\"?>\n<product_data><product_data>a 1\nb &lt;2&gt;</product_data>\n"
         "<product_data>c 3</product_data></product_data>",
         kInstallerSuccess, "", Map{{"a", "1"}, {"b", "<2>"}, {"c", "3"}}},
        {"only element of another name: the end tag's error, table unchanged",
         "<metrics>x 1</metrics>", kInstallerError,
         "Unknown element \"metrics\"! (SymbolTableParser::EndElement)", Map{{"Name", "old"}}},
        {"a wrong element inside: its error, later text still read",
         "<product_data><product_data>a 1<other/>\nb 2</product_data><product_data>c 3</product_data></product_data>",
         kInstallerError,
         "Unknown element \"other\"! (SymbolTableParser::EndElement)", Map{{"Name", "old"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"text outside the element is ignored", "<product_data>a 1</product_data>", kInstallerSuccess, "",
         Map{{"Name", "old"}, {"a", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SymbolTable table;
        table.SetBaseValue("Name", "old");
        SymbolTableParser parser(table, "product_data", 0);
        const InstallerStatus status = parser.LoadXMLFromMemory(c.document.data(), c.document.size());
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_EQ(status.message, c.message);
        // A successful case may leave out the seeded "Name" entry, and it is added here: the first
        // case lists a, b and c and is compared with four entries. Error cases must list
        // everything the table holds.
        Map expected = c.entries;
        if (c.code == kInstallerSuccess && c.entries.count("Name") == 0) {
            expected["Name"] = "old";
        }
        EXPECT_EQ(Entries(table), expected);
    }
}

TEST_F(XMLParserTest, TheClearFlagEmptiesTheTableAndWithoutItOnlyNewNamesAreAdded) {
    const uint64_t archive = MakeArchive("tables.kvr", {{"ProductData.xml", "<product_data>a 1\nb 2</product_data>"},
                                                        {"ProductVariant.xml", "<product_data>b 20\nc 30</product_data>"}});
    SymbolTable table;
    {
        // Each load gets its own parser, so no status from an earlier load can mix into the code
        // that is checked, while the table is shared and keeps its entries.
        SymbolTableParser parser(table, "product_data", 0);
        EXPECT_EQ(parser.LoadFromArchive(archive, 0, "ProductData.xml").code, kInstallerSuccess);
    }
    {
        SymbolTableParser parser(table, "product_data", 0);
        // A name read twice keeps its first value: a WARNING.
        EXPECT_EQ(parser.LoadFromArchive(archive, 0, "ProductVariant.xml").code, kInstallerWarning);
    }
    // The second document offers b as 20 and c as 30: b keeps its 2, and only the new name c goes
    // in.
    EXPECT_EQ(Entries(table), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "30"}}));
    {
        SymbolTableParser parser(table, "product_data", SymbolTableParser::kClearTable);
        EXPECT_EQ(parser.LoadFromArchive(archive, 0, "ProductVariant.xml").code, kInstallerSuccess);
    }
    // With the flag, a is gone and b takes 20. The load reports no warning, because the old b was
    // removed before the new one was read.
    EXPECT_EQ(Entries(table), (std::map<std::string, std::string>{{"b", "20"}, {"c", "30"}}));
}

}  // namespace
