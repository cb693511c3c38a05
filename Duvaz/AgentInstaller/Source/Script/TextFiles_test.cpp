/*
 * Pins down the installer's text reader, name map, buffered append file and plain file calls
 * through their public methods. The reader and map tests work on bytes in memory, while the file
 * tests use a scratch fixture for their paths. File tests read the disk while the object is still
 * open, so they fix the moment at which held bytes are written as well as the final content.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"
#include "System/File/FileTestSupport.h"

namespace {

using Zentrova::File::Testing::ReadWhole;
using Zentrova::File::Testing::WriteWhole;

TEST(TextReader, LinesEndAtCrLfCrOrLf) {
    const std::string text = "a\r\nb\rc\n";
    TextReader reader;
    reader.Open(text.data(), text.size());
    std::vector<std::string> lines;
    // Each read also takes its line break, so the position goes 3, 5, 7. Seven is the length,
    // which is why the last break adds no empty fourth line.
    while (!reader.IsAtEnd()) {
        lines.push_back(reader.ReadLine());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadToken(), "");
}

TEST(TextReader, TokensStopAtWhiteSpaceAndLeaveLineBreaks) {
    const std::string text = "word\tsecond\r\nnext";
    TextReader reader;
    reader.Open(text.data(), text.size());
    EXPECT_EQ(reader.ReadToken(), "word");
    // The word ends at 4 and the tab after it is skipped as well.
    EXPECT_EQ(reader.Position(), 5u);
    EXPECT_EQ(reader.ReadToken(), "second");
    // The token stopped at the CR, so the rest of this line is empty. This read uses up the CRLF;
    // without it the next ReadToken would stop at the CR and return nothing.
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadToken(), "next");
    EXPECT_TRUE(reader.IsAtEnd());

    TextReader owned;
    owned.Adopt({'x', ' ', 'y'});
    EXPECT_EQ(owned.ReadToken(), "x");
    EXPECT_EQ(owned.ReadLine(), "y");
}

TEST(NameValueMap, ExactNamesAndFirstValueKept) {
    NameValueMap map;
    // The null name ends the list, so "after" is not added, and the second "one" does not replace
    // the value 1.
    map.InitWithPairs("one", 1, "two", 2, "one", 3, static_cast<const char*>(nullptr), 9, "after", 4);
    // Add keeps the first value too: "two" stays 2 and the size stays 2.
    map.Add("two", 22);
    struct Case {
        const char* name;
        bool found;
        int32_t value;
    };
    const Case cases[] = {{"one", true, 1}, {"two", true, 2}, {"One", false, -5}, {"after", false, -5},
                          {"", false, -5},  {nullptr, false, -5}};
    for (const Case& c : cases) {
        // No pair holds -5, so finding it afterwards shows that a failed Find leaves the output
        // alone.
        int32_t value = -5;
        EXPECT_EQ(map.Find(c.name, &value), c.found) << (c.name ? c.name : "null");
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(map.Size(), 2u);
}

class BufferedTextFileTest : public Zentrova::File::Testing::ScratchTest {};

TEST_F(BufferedTextFileTest, WritesOnceFourThousandNinetySixBytesAreHeld) {
    std::string path = Path("log/messages.txt");
    BufferedTextFile file;
    // Opening for append does not make a missing file; Create has to come first.
    EXPECT_EQ(file.OpenForAppend(path).code, kInstallerError);
    ASSERT_EQ(file.Create(path).code, kInstallerSuccess);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // One byte below the limit, so all of it stays in memory. The next single byte reaches 4096
    // and sends out everything held.
    EXPECT_EQ(file.Write(std::string(4095, 'a')).code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(path).size(), 0u);
    EXPECT_EQ(file.Held(), 4095u);
    EXPECT_EQ(file.Write("b").code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(path), std::string(4095, 'a') + "b");
    EXPECT_EQ(file.Held(), 0u);

    // "tail" and its CRLF are six bytes, which stay held until Close, so the disk still shows
    // 4096.
    EXPECT_EQ(file.WriteLine("tail").code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(path).size(), 4096u);
    EXPECT_EQ(file.Close().code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(path), std::string(4095, 'a') + "btail\r\n");
}

TEST_F(BufferedTextFileTest, AppendsAfterWhatTheFileHolds) {
    std::string path = Path("old.txt");
    WriteWhole(path, "old\r\n");
    {
        BufferedTextFile file;
        ASSERT_EQ(file.OpenForAppend(path).code, kInstallerSuccess);
        file.WriteLine("new");
    }  // the destructor closes and flushes
    EXPECT_EQ(ReadWhole(path), "old\r\nnew\r\n");

    BufferedTextFile again;
    ASSERT_EQ(again.OpenForAppend(path).code, kInstallerSuccess);
    again.Write("dropped");
    // Truncate drops both the held text and what the file already contained; the next write starts
    // an empty file.
    again.Truncate();
    EXPECT_EQ(again.Held(), 0u);
    again.Write("only");
    EXPECT_EQ(again.Close().code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(path), "only");
}

TEST_F(BufferedTextFileTest, CloseOfAFileNeverOpenedWritesNothing) {
    BufferedTextFile file;
    file.Write("held");
    // Closing with no file open is no error, even with four bytes held; errorId carries 100 beside
    // the success code.
    InstallerStatus status = file.Close();
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_EQ(status.errorId, 100);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(BufferedTextFileTest, AFailedWriteDropsTheBuffer) {
    // Every write to /dev/full fails with no space left.
    BufferedTextFile file;
    ASSERT_EQ(file.OpenForAppend("/dev/full").code, kInstallerSuccess);
    // Four bytes are only held, so the device is not touched and the failure first shows in Flush.
    EXPECT_EQ(file.Write("line").code, kInstallerSuccess);
    InstallerStatus failed = file.Flush();
    EXPECT_EQ(failed.code, kInstallerError);
    EXPECT_NE(failed.message.find("(InstallerFile::Overwrite)"), std::string::npos) << failed.message;
    EXPECT_EQ(file.Held(), 0u);
    // The failed flush emptied the buffer, so there is nothing left to write and the error is
    // reported once.
    EXPECT_EQ(file.Flush().code, kInstallerSuccess);

    // 5000 bytes pass the limit, so Write flushes by itself and returns the error.
    EXPECT_EQ(file.Write(std::string(5000, 'x')).code, kInstallerError);
    EXPECT_EQ(file.Held(), 0u);
    file.Write("more");
    EXPECT_EQ(file.Close().code, kInstallerError);
}

TEST_F(BufferedTextFileTest, InstallerFileCalls) {
    std::string path = Path("data.bin");
    WriteWhole(path, "abcdef");
    std::vector<uint8_t> bytes;
    ASSERT_EQ(InstallerFile::ReadEntireFile(path, &bytes).code, kInstallerSuccess);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdef");
    EXPECT_EQ(InstallerFile::ReadEntireFile(Path("missing"), &bytes).code, kInstallerError);

    InstallerFile file;
    ASSERT_EQ(file.Open(path).code, kInstallerSuccess);
    // An object that already has a file open refuses a second Open.
    EXPECT_EQ(file.Open(path).code, kInstallerError);
    char two[16];
    EXPECT_EQ(file.Read(2, two).code, kInstallerSuccess);
    // Four of the six bytes are left, and asking for more than remain is an error, not a short
    // read.
    EXPECT_EQ(file.Read(10, two).code, kInstallerError);
    EXPECT_EQ(file.Resize(3).code, kInstallerSuccess);
    uint32_t size = 0;
    EXPECT_EQ(file.GetFileSize(&size).code, kInstallerSuccess);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(file.Close().code, kInstallerSuccess);
    EXPECT_EQ(file.Overwrite(1, "x").message, "<CouldntOpenFile> <ContactTechSupport> (InstallerFile::Overwrite)");
}

}  // namespace
