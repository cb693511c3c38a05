#include "report-dialog/Package/ReportPackage.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report-dialog/Package/ReportXml.h"

namespace {

namespace fs = std::filesystem;

std::string Escaped(const std::string& text) {
    std::string out;
    EscapeXmlText(text, &out);
    return out;
}

TEST(ReportXmlText, EntitiesAndLineEnds) {
    EXPECT_EQ(Escaped("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
    EXPECT_EQ(Escaped("one\rtwo\nthree\r\nfour\n\r"), "one\r\ntwo\r\nthree\r\nfour\r\n\r\n");
    EXPECT_TRUE(IsXmlElementName("Summary"));
    EXPECT_TRUE(IsXmlElementName("_a.b-1"));
    for (const char* bad : {"", "1st", ".x", "-x", "a b", "a:b"}) {
        EXPECT_FALSE(IsXmlElementName(bad)) << bad;
    }
}

TEST(ReportXmlText, TheIssueDocument) {
    CReport report;
    report.AddKey("Veridex.Summary", "Crash <in> main\r", -1, false);
    report.SetField(kFieldPriority, "Normal", 31);
    report.AddKey("Veridex.Comments", "bad \xC3\x28", -1, false);  // repaired, written all the same
    report.AddKey("Veridex.1st", "no element can carry this", -1, false);
    report.SetField(kFieldEnteredBy, "ann", -1);
    report.AddKey("Executable", "Duvaz", -1, false);
    report.AddKey("Executable", "second", -1, false);
    report.AddKey("Broken", "\xFF", -1, false);  // its only value was repaired: left out
    report.AddKey("Set.Modules", "libA", -1, false);
    report.AddKey("Set.Modules", "\x01", -1, false);
    report.AddKey("Set.Modules", "libB", -1, false);
    report.AddKey("Set.Empty", "\xFE", -1, false);
    EXPECT_EQ(ComposeReportedIssue(report),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<ReportedIssue xmlns=\"http://schemas.datacontract.org/2004/07/Veridex.Models\" "
              "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n\r\n"
              "<Summary>Crash &lt;in&gt; main\r\n</Summary>\r\n"
              "<Priority>31</Priority>\r\n"
              "<Comments>bad \xEF\xBF\xBD(</Comments>\r\n"
              "<EnteredBy>ann</EnteredBy>\r\n"
              "\r\n"
              "<ReportedBy>ann</ReportedBy>\r\n\r\n"
              "<Metadata>\r\n<NameValuePairs>\r\n"
              "\r\n\t<NameValuePair>\r\n\t\t<Name>Executable</Name>\r\n\t\t<Value>Duvaz</Value>\r\n\t</NameValuePair>\r\n"
              "\r\n\t<NameValuePair>\r\n\t\t<Name>Executable</Name>\r\n\t\t<Value>second</Value>\r\n\t</NameValuePair>\r\n"
              "\r\n</NameValuePairs>\r\n\r\n<NameValueSets>\r\n"
              "\r\n\t<NameValueSet>\r\n\t\t<Name>Modules</Name>\r\n\t\t\r\n\t<Values>\r\n\t\t"
              "<Value>libA</Value>\r\n<Value>libB</Value>\r\n"
              "\r\n\t</Values>\r\n\t\t\t</NameValueSet>\r\n"
              "\r\n</NameValueSets>\r\n\r\n\r\n</Metadata>\r\n\r\n"
              "</ReportedIssue>\r\n");
}

TEST(ReportXmlText, RelationshipsAndContentTypes) {
    EXPECT_EQ(ComposeRelationships({{"/ReportedIssue.xml", kRelationshipReportedIssue}, {"/a&b.txt", kRelationshipAttachment}}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\r\n\r\n"
              "<Relationship Type=\"ReportedIssue\" Target=\"/ReportedIssue.xml\" Id=\"R1\" />\r\n"
              "<Relationship Type=\"Attachment\" Target=\"/a&amp;b.txt\" Id=\"R2\" />\r\n"
              "</Relationships>\r\n");
    EXPECT_EQ(ComposeContentTypes({{"xml", "text/xml", true}, {"/README", "application/octet-stream", false}}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\r\n\r\n"
              "<Default Extension=\"xml\" ContentType=\"text/xml\" />\r\n"
              "<Override PartName=\"/README\" ContentType=\"application/octet-stream\" />\r\n"
              "</Types>\r\n");
    struct Case {
        const char* extension;
        const char* type;
    };
    for (const Case& c : {Case{"BUG", "text/plain"}, Case{"gif", "image/gif"}, Case{"jpeg", "image/jpg"},
                          Case{"Jpg", "image/jpg"}, Case{"png", "image/png"},
                          Case{"rels", "application/vnd.openxmlformats-package.relationships+xml"},
                          Case{"tiff", "image/tiff"}, Case{"txt", "text/plain"}, Case{"xml", "text/xml"},
                          Case{"zip", "application/zip"}, Case{"log", "application/octet-stream"}}) {
        EXPECT_STREQ(ContentTypeForExtension(c.extension), c.type) << c.extension;
    }
}

// One entry of an archive as a reader sees it.
struct Entry {
    std::string name;
    std::string bytes;
    int method = 0;
    unsigned long flags = 0;
    unsigned long versionMadeBy = 0;
    unsigned long externalAttributes = 0;
    unsigned year = 0;
};

class PackageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "package-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    std::vector<Entry> Read(const std::string& archive) {
        const std::string path = Write("read.zip", archive);
        std::vector<Entry> entries;
        unzFile file = unzOpen64(path.c_str());
        EXPECT_NE(file, nullptr);
        if (file == nullptr) {
            return entries;
        }
        for (int at = unzGoToFirstFile(file); at == UNZ_OK; at = unzGoToNextFile(file)) {
            unz_file_info64 info = {};
            char name[512];
            unzGetCurrentFileInfo64(file, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
            Entry entry;
            entry.name = name;
            entry.method = static_cast<int>(info.compression_method);
            entry.flags = info.flag;
            entry.versionMadeBy = info.version;
            entry.externalAttributes = info.external_fa;
            entry.year = info.tmu_date.tm_year;
            EXPECT_EQ(unzOpenCurrentFile(file), UNZ_OK);
            char buffer[65536];
            for (int n; (n = unzReadCurrentFile(file, buffer, sizeof(buffer))) > 0;) {
                entry.bytes.append(buffer, static_cast<size_t>(n));
            }
            EXPECT_EQ(unzCloseCurrentFile(file), UNZ_OK) << name;  // the CRC matches
            entries.push_back(entry);
        }
        unzClose(file);
        return entries;
    }
    fs::path root;
};

TEST_F(PackageFiles, TheReportsPackageInItsOrderWithItsParts) {
    CReport report;
    report.AddKey("Veridex.Summary", "crash", -1, false);
    const std::string big(3 * 1024 * 1024 + 17, 'z');  // more than one copy buffer
    ASSERT_GE(report.AddFile(Write("Errors/Crash.txt", "<Executable> Duvaz\r\n").c_str(), true), 0);
    ASSERT_GE(report.AddFile(Write("b/crash.txt", "second").c_str(), false), 0);
    ASSERT_GE(report.AddFile(Write("c/ReportedIssue.xml", "<x/>").c_str(), false), 0);
    ASSERT_GE(report.AddFile(Write("d/core", big).c_str(), false), 0);
    ASSERT_GE(report.AddFile(Write("e/Shot.PNG", "png").c_str(), false), 0);
    report.AddFile(Write("f/[Content_Types].xml", "mine").c_str(), false);
    const std::string vanishing = Write("g/gone.txt", "soon gone");
    report.AddFile(vanishing.c_str(), false);
    fs::remove(vanishing);

    std::string archive;
    ASSERT_TRUE(BuildReportPackage(report, &archive));
    const std::vector<Entry> entries = Read(archive);
    std::vector<std::string> names;
    for (const Entry& entry : entries) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.method, 8) << entry.name;
        EXPECT_EQ(entry.flags & (1u << 11), 1u << 11) << entry.name;
        EXPECT_EQ(entry.flags & 1u, 0u) << entry.name;  // no password
        EXPECT_EQ(entry.versionMadeBy, 0u);
        EXPECT_EQ(entry.externalAttributes, 0u);
        EXPECT_GE(entry.year, 2020u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ReportedIssue.xml", "Crash.txt", "crash-01.txt", "ReportedIssue-01.xml",
                                               "core", "Shot.PNG", "[Content_Types]-01.xml", "_rels/.rels",
                                               "[Content_Types].xml"}));
    EXPECT_EQ(entries[0].bytes, ComposeReportedIssue(report));
    EXPECT_EQ(entries[1].bytes, "<Executable> Duvaz\r\n");
    EXPECT_EQ(entries[4].bytes, big);
    EXPECT_EQ(entries[7].bytes,
              ComposeRelationships({{"/ReportedIssue.xml", kRelationshipReportedIssue},
                                    {"/Crash.txt", kRelationshipAttachment},
                                    {"/crash-01.txt", kRelationshipAttachment},
                                    {"/ReportedIssue-01.xml", kRelationshipAttachment},
                                    {"/core", kRelationshipAttachment},
                                    {"/Shot.PNG", kRelationshipAttachment},
                                    {"/[Content_Types]-01.xml", kRelationshipAttachment}}));
    EXPECT_EQ(entries[8].bytes, ComposeContentTypes({{"xml", "text/xml", true},
                                                     {"txt", "text/plain", true},
                                                     {"/core", "application/octet-stream", false},
                                                     {"png", "image/png", true},
                                                     {"rels", "application/vnd.openxmlformats-package.relationships+xml", true}}));
}

TEST_F(PackageFiles, NamesStayUniquePastNinetyNineDuplicates) {
    ReportPackage package;
    ASSERT_TRUE(package.Open());
    const std::string path = Write("ReportedIssue.xml", "x");
    for (int i = 0; i < 99; ++i) {
        ASSERT_TRUE(package.AddAttachment("ReportedIssue.xml", path.c_str())) << i;
    }
    EXPECT_EQ(package.UniquePartName("REPORTEDISSUE.XML"), "REPORTEDISSUE-100.XML");
    EXPECT_TRUE(package.AddAttachment("ReportedIssue.xml", path.c_str()));
    EXPECT_EQ(package.UniquePartName("other"), "");  // 102 part names: full
    EXPECT_FALSE(package.AddAttachment("other", path.c_str()));
    ASSERT_TRUE(package.Finish());
    std::vector<std::string> names;
    for (const Entry& entry : Read(package.Archive())) {
        names.push_back(entry.name);
    }
    ASSERT_EQ(names.size(), 102u);
    EXPECT_EQ(names[0], "ReportedIssue-01.xml");
    EXPECT_EQ(names[98], "ReportedIssue-99.xml");
    EXPECT_EQ(names[99], "ReportedIssue-100.xml");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST_F(PackageFiles, AFileThatCannotBeOpenedHasNoEntry) {
    ReportPackage package;
    ASSERT_TRUE(package.Open());
    EXPECT_FALSE(package.AddDiskFile("missing.txt", (root / "missing.txt").string().c_str()));
    EXPECT_FALSE(package.AddDiskFile("folder", root.string().c_str()));
    EXPECT_TRUE(package.AddContentType("README"));
    EXPECT_TRUE(package.AddContentType("a.TXT"));
    EXPECT_TRUE(package.AddContentType("b.txt"));
    EXPECT_TRUE(package.AddRelationship("\\sub\\file", kRelationshipAttachment));
    EXPECT_TRUE(package.AddRelationship("ignored", kRelationshipContentTypes));
    ASSERT_EQ(package.ContentTypes().size(), 2u);
    EXPECT_EQ(package.ContentTypes()[0].name, "/README");
    EXPECT_FALSE(package.ContentTypes()[0].isDefault);
    EXPECT_EQ(package.ContentTypes()[1].name, "txt");
    ASSERT_EQ(package.Relationships().size(), 1u);
    EXPECT_EQ(package.Relationships()[0].target, "/sub/file");
    ASSERT_TRUE(package.Finish());
    std::vector<std::string> names;
    for (const Entry& entry : Read(package.Archive())) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"_rels/.rels", "[Content_Types].xml"}));
}

}  // namespace
