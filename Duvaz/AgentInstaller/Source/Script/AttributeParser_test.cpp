/*
 * Checks, mostly through tables of cases run in a loop, how attribute names reach setters, how
 * statuses merge, how conflict and uninstall attributes are read and judged, and how product
 * values are looked up. Localization, product data, product definitions and symbols live in shared
 * objects reached through Instance(), so a test that sets values there clears them at its end.
 * Other expectations lean on that: with no text set, a key such as ContactTechSupport shows up in
 * angle brackets.
 */
#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"

namespace {

// A record whose setters come from itself and from a base.
struct NamedBase {
    std::string name;
    InstallerStatus SetName(const char* value) {
        name = value;
        return InstallerStatus();
    }
};

// The setters declared here log each call in order, which tells a visited pair from a skipped one.
// The inherited SetName leaves no entry in calls.
struct CopyRecord : NamedBase {
    std::vector<std::string> calls;
    InstallerStatus SetTarget(const char* value) {
        calls.push_back(std::string("target=") + value);
        return InstallerStatus();
    }
    InstallerStatus SetFail(const char* value) {
        calls.push_back(std::string("fail=") + value);
        return InstallerStatus(kInstallerError, std::string("bad ") + value, {108, ""});
    }
    InstallerStatus SetWarn(const char* value) {
        calls.push_back(std::string("warn=") + value);
        return InstallerStatus(kInstallerWarning, std::string("odd ") + value);
    }

    static const AttributeParser<CopyRecord>& Attributes() {
        // A pointer to a base's member function converts to one of the derived class, so SetName
        // needs no wrapper here. The null pair ends the list and takes no entry, which leaves
        // Size() at 4.
        static const AttributeParser<CopyRecord>::Pair pairs[] = {
            {"name", &NamedBase::SetName},
            {"target", &CopyRecord::SetTarget},
            {"fail", &CopyRecord::SetFail},
            {"warn", &CopyRecord::SetWarn},
            {nullptr, nullptr},
        };
        static const AttributeParser<CopyRecord> parser(pairs);
        return parser;
    }
};

// Takes the list by value so that it can append the null name that stops ParseList. An empty list
// becomes just that null and gives success with no calls.
InstallerStatus ParseAll(CopyRecord& record, std::vector<const char*> attributes) {
    attributes.push_back(nullptr);
    return CopyRecord::Attributes().ParseList(record, attributes.data());
}

TEST(AttributeParser, EveryPairIsVisitedAndTheWorstLaterStatusWins) {
    struct Case {
        std::vector<const char*> attributes;
        int32_t code;
        std::string message;
        std::vector<std::string> calls;
    };
    const std::string unknown = "Unrecognized attribute \"colour\". (AttributeParser::Parse)";
    // Parsing goes on after an error, so "target=t" is logged even when colour came first. An
    // equal status replaces the held one: fail 1 then fail 2 ends with "bad 2". A milder one does
    // not: colour, fail, warn ends with "bad 1", although the warn setter still ran.
    const Case cases[] = {
        {{"target", "t", "name", "n"}, kInstallerSuccess, "", {"target=t"}},
        {{"colour", "red", "target", "t"}, kInstallerError, unknown, {"target=t"}},
        {{"target", "t", "colour", "red"}, kInstallerError, unknown, {"target=t"}},
        {{"fail", "1", "fail", "2"}, kInstallerError, "bad 2", {"fail=1", "fail=2"}},
        {{"fail", "1", "colour", "red"}, kInstallerError, unknown, {"fail=1"}},
        {{"colour", "red", "fail", "1", "warn", "w"}, kInstallerError, "bad 1", {"fail=1", "warn=w"}},
        {{"Target", "t"}, kInstallerError, "Unrecognized attribute \"Target\". (AttributeParser::Parse)", {}},
        {{}, kInstallerSuccess, "", {}},
    };
    for (const Case& c : cases) {
        CopyRecord record;
        InstallerStatus status = ParseAll(record, c.attributes);
        EXPECT_EQ(status.code, c.code) << c.message;
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(record.calls, c.calls) << c.message;
    }
    CopyRecord record;
    // The call log cannot show the base setter, so the field it writes is checked instead.
    EXPECT_EQ(ParseAll(record, {"name", "base setter"}).code, kInstallerSuccess);
    EXPECT_EQ(record.name, "base setter");
}

TEST(AttributeParser, UnknownNameIsAnUnlocalizedErrorOfId111) {
    InstallerLocalization::Instance().SetValue("ContactTechSupport", "call");
    CopyRecord record;
    // The name contains a key that has a text and a %s. Both must come out as typed, because the
    // name is an argument of the format and not text to expand.
    InstallerStatus status = CopyRecord::Attributes().Parse(record, "{ContactTechSupport}%s", "v");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 111);
    EXPECT_EQ(status.message, "Unrecognized attribute \"{ContactTechSupport}%s\". (AttributeParser::Parse)");
    // 5000 characters plus the fixed words are more than the formatter returns, so the message is
    // cut at 4095 characters and loses its closing part.
    std::string longName(5000, 'n');
    EXPECT_EQ(CopyRecord::Attributes().Parse(record, longName.c_str(), "v").message.size(), 4095u);
    InstallerLocalization::Instance().Clear();
}

// Accepts any value and succeeds, so that one setter can stand behind all 1100 names of the next
// test.
struct BigRecord {
    InstallerStatus Set(const char*) {
        ++calls;
        return InstallerStatus();
    }
    int64_t calls = 0;
};

TEST(AttributeParser, StopsAfter1024PairsAndIsBuiltOnceAcrossThreads) {
    std::vector<std::string> names;
    for (int i = 0; i < 1100; ++i) {
        names.push_back("n" + std::to_string(i));
    }
    std::vector<AttributeParser<BigRecord>::Pair> pairs;
    // A Pair keeps only the pointer, so every name is in place before the first c_str() is taken.
    // Growing the vector afterwards could move the strings and leave the pointers dangling.
    for (const std::string& name : names) {
        pairs.push_back({name.c_str(), &BigRecord::Set});
    }
    // With 1100 pairs the constructor stops at its entry limit before it gets here; a list shorter
    // than the limit would depend on this null.
    pairs.push_back({nullptr, nullptr});
    AttributeParser<BigRecord> parser(pairs.data());
    EXPECT_EQ(parser.Size(), 1024u);
    BigRecord record;
    // Indices start at 0, so n1023 is the 1024th and last entry, and n1024 was never added.
    EXPECT_EQ(parser.Parse(record, "n1023", "").code, kInstallerSuccess);
    EXPECT_EQ(parser.Parse(record, "n1024", "").code, kInstallerError);

    std::vector<std::thread> threads;
    // Each thread has its own record, so the parser behind Attributes() is the one object they
    // share. The guard of its function-local static makes threads that meet at the first use wait
    // for a single construction.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            CopyRecord record;
            EXPECT_EQ(CopyRecord::Attributes().Parse(record, "target", "x").code, kInstallerSuccess);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(CopyRecord::Attributes().Size(), 4u);
}

TEST(ConflictResolution, ParseKeywordsAndMessages) {
    struct Case {
        const char* text;
        int32_t code;
        int32_t kind;
        const char* message;
    };
    const Case cases[] = {
        {"warn", kInstallerSuccess, ConflictResolution::kWarn, ""},
        {"already_installed", kInstallerSuccess, ConflictResolution::kAlreadyInstalled, ""},
        {"replace", kInstallerSuccess, ConflictResolution::kReplace, ""},
        {"overlay_folders", kInstallerSuccess, ConflictResolution::kOverlayFolders, ""},
        {"replace/Free text here", kInstallerSuccess, ConflictResolution::kReplace, "Free text here"},
        {"warn/first/second", kInstallerSuccess, ConflictResolution::kWarn, "first"},
        {"Replace", kInstallerError, ConflictResolution::kWarn, ""},
        {"", kInstallerError, ConflictResolution::kWarn, ""},
        {"bogus/kept", kInstallerError, ConflictResolution::kWarn, "kept"},
    };
    for (const Case& c : cases) {
        // Starts with values that no failing row expects, so a field left unwritten would show:
        // the empty text must end as kWarn with an empty message, not as kReplace with "old".
        ConflictResolution resolution{ConflictResolution::kReplace, "old"};
        InstallerStatus status = ConflictResolution::Parse(c.text, &resolution);
        EXPECT_EQ(status.code, c.code) << c.text;
        EXPECT_EQ(resolution.kind, c.kind) << c.text;
        EXPECT_EQ(resolution.message, c.message) << c.text;
        if (c.code == kInstallerError) {
            EXPECT_EQ(status.errorId, 111);
            // The error quotes the whole attribute text and not just the keyword, so "bogus/kept"
            // appears with its message part.
            EXPECT_EQ(status.message, std::string("Unrecognized conflict resolution \"") + c.text +
                                          "\". <ContactTechSupport> (ConflictResolution::Parse)");
        }
    }
    EXPECT_EQ(ConflictResolution::Replace().kind, ConflictResolution::kReplace);
    EXPECT_EQ(ConflictResolution::Warn().kind, ConflictResolution::kWarn);
}

TEST(ConflictResolution, ReplaceFileDecisionsInOrder) {
    // The keys contain the %s themselves, because ReplaceFile puts the placeholder inside the
    // braces and it is filled in only after the lookup.
    InstallerLocalization::Instance().SetValue("File%sIsReadOnly", "%s is read-only");
    InstallerLocalization::Instance().SetValue("%sAlreadyInstalled", "%s is installed");
    struct Case {
        ConflictResolution resolution;
        bool readOnly;
        int32_t code;
        int32_t errorId;
        std::string message;
    };
    using CR = ConflictResolution;
    // Made by a call, not nested braces: GCC 12 takes the braced strings for uninitialised at -O2.
    const auto resolution = [](int32_t kind, const char* message) {
        ConflictResolution made;
        made.kind = kind;
        made.message = message;
        return made;
    };
    // Rows follow the order of the checks. The first and third set readOnly and still get the
    // error of their own kind, while the replace and warn rows with readOnly get the read-only
    // error even when a message is given. Id 100 is what a status carries when no error id is
    // passed. The last row shows that braces and %s in a custom message stay as they are.
    const Case cases[] = {
        {resolution(CR::kAlreadyInstalled, ""), true, kInstallerError, 108, "Installer is installed"},
        {resolution(CR::kAlreadyInstalled, "Mine"), false, kInstallerError, 108, "Mine"},
        {resolution(CR::kOverlayFolders, ""), true, kInstallerError, 111,
         "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
         "(ConflictResolution::ReplaceFile)"},
        {resolution(CR::kReplace, ""), true, kInstallerError, 108, "Data/a.txt is read-only"},
        {resolution(CR::kWarn, "kept"), true, kInstallerError, 108, "Data/a.txt is read-only"},
        {resolution(CR::kReplace, ""), false, kInstallerSuccess, 100, ""},
        {resolution(CR::kWarn, ""), false, kInstallerWarning, 100, "<FileData/a.txtWillBeOverwritten>"},
        {resolution(CR::kWarn, "{Raw} %s text"), false, kInstallerWarning, 100, "{Raw} %s text"},
    };
    for (const Case& c : cases) {
        // The path goes in with a backslash and must appear as Data/a.txt, since the messages use
        // its native form. The overwrite key has no text here, so that row expects the key in
        // angle brackets with the path filled in.
        InstallerStatus status = ConflictResolution::ReplaceFile(c.resolution, "Data\\a.txt", c.readOnly);
        EXPECT_EQ(status.code, c.code) << c.message;
        EXPECT_EQ(status.errorId, c.errorId) << c.message;
        EXPECT_EQ(status.message, c.message);
    }
    // The first row got the default name "Installer"; a value set in the product data takes its
    // place.
    InstallerProductData::Instance().SetValue("DisplayProductName", "The Game");
    EXPECT_EQ(ConflictResolution::ReplaceFile({CR::kAlreadyInstalled, ""}, "x", false).message, "The Game is installed");
    // Other tests expect the default product name and bracketed keys, so both shared tables are
    // emptied again.
    InstallerProductData::Instance().Clear();
    InstallerLocalization::Instance().Clear();
}

TEST(UninstallInfo, TypesByExactName) {
    struct Case {
        const char* text;
        int32_t code;
        int32_t type;
    };
    const Case cases[] = {
        {"normal", kInstallerSuccess, UninstallInfo::kNormal},
        {"skip", kInstallerSuccess, UninstallInfo::kSkip},
        {"defer", kInstallerSuccess, UninstallInfo::kDefer},
        {"recursive", kInstallerSuccess, UninstallInfo::kRecursive},
        {"force_recursive", kInstallerSuccess, UninstallInfo::kForceRecursive},
        {"Recursive", kInstallerError, UninstallInfo::kNormal},
        {"", kInstallerError, UninstallInfo::kNormal},
    };
    for (const Case& c : cases) {
        UninstallInfo info;
        // Starts away from kNormal, so the failing rows prove that a bad text resets the type
        // instead of leaving the old one.
        info.type = UninstallInfo::kDefer;
        InstallerStatus status = info.SetUninstallType(c.text);
        EXPECT_EQ(status.code, c.code) << c.text;
        EXPECT_EQ(info.type, c.type) << c.text;
        if (c.code == kInstallerError) {
            EXPECT_EQ(status.errorId, 111);
            EXPECT_EQ(status.message, std::string("Unrecognized uninstall type \"") + c.text +
                                          "\". <ContactTechSupport> (UninstallInfo::SetUninstallType)");
        }
    }
}

TEST(UninstallInfo, ValidationAndAttributeText) {
    const std::string recursiveOnFolders =
        "You can only use recursive uninstallation on folders. <ContactTechSupport> (UninstallInfo::ValidateForFile)";
    const std::string messageForFile = "You can only assign a message (such as \"Save data\") to a recursively "
                                       "uninstalled folder. <ContactTechSupport> (UninstallInfo::ValidateForFile)";
    const std::string messageForFolder = "You can only assign a message (such as \"Save data\") to a recursively "
                                         "uninstalled folder. <ContactTechSupport> (UninstallInfo::ValidateForFolder)";
    // The file and folder columns hold the expected validation error, empty meaning accepted;
    // uninstall is the expected answer of ShouldUninstall().
    struct Case {
        int32_t type;
        const char* message;
        std::string file;
        std::string folder;
        std::string attributes;
        bool uninstall;
    };
    using U = UninstallInfo;
    // For a file, recursion is refused before the message is looked at, so recursive with "Save
    // data" gets the folders-only error. For a folder, a message passes with both recursive types
    // and is refused with skip. Normal writes no attribute text at all. Only the plain recursive
    // rows write option_message: force_recursive accepts the message but leaves it out of the
    // text. Quotes, ampersands and angle brackets are escaped.
    const Case cases[] = {
        {U::kNormal, "", "", "", "", true},
        {U::kSkip, "", "", "", "type=\"skip\"", false},
        {U::kSkip, "Save data", messageForFile, messageForFolder, "type=\"skip\"", false},
        {U::kDefer, "", "", "", "type=\"defer\"", true},
        {U::kRecursive, "", recursiveOnFolders, "", "type=\"recursive\"", true},
        {U::kRecursive, "Save data", recursiveOnFolders, "", "type=\"recursive\" option_message=\"Save data\"", true},
        {U::kForceRecursive, "Save data", recursiveOnFolders, "", "type=\"force_recursive\"", true},
        {U::kRecursive, "Keep \"saves\" & <maps>", recursiveOnFolders, "",
         "type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; &lt;maps&gt;\"", true},
    };
    for (const Case& c : cases) {
        UninstallInfo info{c.type, c.message, ""};
        EXPECT_EQ(info.ValidateForFile().message, c.file) << c.type << c.message;
        // The expected code follows from the text column, so a row states its outcome only once.
        EXPECT_EQ(info.ValidateForFile().code, c.file.empty() ? kInstallerSuccess : kInstallerError);
        EXPECT_EQ(info.ValidateForFolder().message, c.folder) << c.type << c.message;
        EXPECT_EQ(info.ToAttributeString(), c.attributes);
        EXPECT_EQ(info.ShouldUninstall(), c.uninstall);
    }
    EXPECT_EQ(UninstallInfo::Normal().type, UninstallInfo::kNormal);
    EXPECT_EQ(UninstallInfo::Defer().type, UninstallInfo::kDefer);
    EXPECT_EQ(UninstallInfo::Recursive().type, UninstallInfo::kRecursive);
    EXPECT_EQ(UninstallInfo::ForceRecursive().type, UninstallInfo::kForceRecursive);
}

TEST(InstallerProduct, BaseObjectAndTables) {
    BaseProductSpecific& product = GetProductSpecific();
    EXPECT_TRUE(product.IsDatasetIncluded({"outer", "inner"}));
    EXPECT_EQ(product.GetWindowTitle(), "Installer");
    // The base object hands the kind back unchanged, even the overlay kind that ReplaceFile
    // answers with an error.
    EXPECT_EQ(product.AdjustConflictResolution({ConflictResolution::kOverlayFolders, ""}, "C:\\x"),
              ConflictResolution::kOverlayFolders);
    EXPECT_TRUE(IsUserAdministrator());
    // DisplayProductName falls back to a default when unset, while the unknown name Other expands
    // to nothing, which leaves "Installer/".
    EXPECT_EQ(InstallerProductData::Instance().Expand("{DisplayProductName}/{Other}"), "Installer/");

    // Each step adds one source and checks which wins. With nothing set, the placeholder comes
    // back unexpanded. ProductCode in the symbols beats ProductCode in the definitions, so SYM
    // replaces DEF. A ProductTypeCode definition beats both, but not while it is empty: "" still
    // gives SYM, and "TYPE" then takes over.
    EXPECT_EQ(GetProductTypeCode(), "{ProductCode}");
    InstallerProductDefs::Instance().SetValue("ProductCode", "DEF");
    EXPECT_EQ(GetProductTypeCode(), "DEF");
    Symbols::Instance().SetValue("ProductCode", "SYM");
    EXPECT_EQ(GetProductTypeCode(), "SYM");
    InstallerProductDefs::Instance().SetValue("ProductTypeCode", "");
    EXPECT_EQ(GetProductTypeCode(), "SYM");
    InstallerProductDefs::Instance().SetValue("ProductTypeCode", "TYPE");
    EXPECT_EQ(GetProductTypeCode(), "TYPE");
    InstallerProductDefs::Instance().Clear();
    Symbols::Instance().Clear();
}

}  // namespace
