/*
 * Checks the manifest reader, reference resolution, writer, file enumerations and loader from the
 * outside, by feeding them small texts and comparing the resulting items, return values and error
 * texts. The first fixture reads texts straight from memory, or from scratch files, into one
 * manifest, and repeated reads add to it. Resolution comes after reading: it replaces path
 * references, and once it succeeds the file ids are frozen. The second fixture adds a local HTTP
 * server and a log folder, so that downloads, digest checks, refused paths, the fallback copy and
 * cancelling can be followed end to end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace Zentrova::Streaming {
namespace {

using Testing::HasErrorText;
using Testing::Md5Hex;
using Testing::ScratchTest;

// Expects text with bare LF endings; a text that already had CRLF would come out with a doubled
// CR.
std::string ToCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Passes the length along, so an empty string is a valid text of zero bytes. Tests call this
// several times on one manifest to build it up.
bool Read(ManifestInfo* manifest, const std::string& text) {
    return manifest->ReadDirectFileFromBuffer(text.data(), text.size());
}

// Every field of every item, so two reads can be compared whole.
std::string Dump(ManifestInfo& m) {
    std::string out = "version " + std::to_string(m.version) + "\n";
    for (const auto& [id, s] : m.servers) {
        out += "server " + id + " " + s.location + " retry " + std::to_string(s.maxRetry) + " deact " +
               std::to_string(s.canDeactivate);
        for (const auto& slot : s.timeslotIds) {
            out += " slot " + slot;
        }
        out += "\n";
    }
    for (const auto& [id, t] : m.timeslots) {
        out += "timeslot " + id + " " + std::to_string(t.start) + " " + std::to_string(t.end) + " " +
               std::to_string(t.usage) + "\n";
    }
    for (const auto& [id, p] : m.serverPaths) {
        out += "serverpath " + id + " " + p.path + "\n";
    }
    for (const auto& [id, p] : m.parameters) {
        out += "parameter " + id + " " + p.value + "\n";
    }
    for (const auto& [id, t] : m.transports) {
        out += "transport " + id + " " + std::to_string(t.md5Size) + " " + std::to_string(t.splitSize) + "\n";
    }
    // Ids are printed too, so a comparison also covers the order in which ids were handed out. The
    // full path includes the base folder, so two manifests compare equal only if both were given
    // the same one.
    for (const auto& [id, f] : m.files) {
        out += "file " + std::to_string(id) + " " + f.identifier + " " + f.fullPath + " " + f.name + " " + f.path +
               " " + f.transportItem + " " + std::to_string(f.size) + " " + std::to_string(f.flags) + " " +
               std::to_string(f.fileVersion) + " " + std::to_string(f.priority);
        for (const auto& v : f.validServers) {
            out += " valid " + v;
        }
        for (const auto& t : f.tags) {
            out += " tag " + t;
        }
        out += "\n";
    }
    return out;
}

// Built to exercise defaults and odd forms: s1 stands before s0, s0 sets nothing but a location,
// the timeslot runs past midnight, empty.kvr has no size, and the last block has an upper-case tag
// and spaces around its key and value. Several tests rely on these details, so a change here also
// alters their expected values.
const char* kSample =
    "version=2\n"
    "server=s1\n"
    "\tlocation=http://127.0.0.1:1/base/\n"
    "\ttimeslotid=t1\n"
    "\tmaxretry=3\n"
    "\tcandeactivate=1\n"
    "\n"
    "server=s0\n"
    "\tlocation=http://127.0.0.2:1/\n"
    "serverpath=p1\n"
    "\tpath=data/\n"
    "transport=tr\n"
    "\tmd5size=1024\n"
    "\tsplitsize=4096\n"
    "timeslot=t1\n"
    "\tstarttime=22:00\n"
    "\tendtime=02:00\n"
    "\tusage=0\n"
    "parameter=x\n"
    "\tvalue=7\n"
    "file=Data/one.kvr\n"
    "\tname=one.kvr\n"
    "\tsize=5000\n"
    "\tfileversion=3\n"
    "\tflags=2\n"
    "\tpath=p1\n"
    "\ttransportitem=tr\n"
    "\tvalidserver=s1\n"
    "\tpriority=4\n"
    "\ttag=base\n"
    "\ttag=enUS\n"
    "file=Data/empty.kvr\n"
    "\tname=empty.kvr\n"
    "\tpath=p1\n"
    "FILE=two.bin\n"
    "  NAME = two.bin  \n"
    "\tsize=10\n"
    "\tpath=p1\n";

class ManifestText : public ScratchTest {
protected:
    // The base setup runs before root_ is read. The base folder has to be set before any text is
    // read, because file values are joined to it to form their full paths.
    void SetUp() override {
        ScratchTest::SetUp();
        manifest_ = new ManifestInfo();
        manifest_->baseFolder = root_;
    }
    ManifestPtr manifest_;
};

// Line endings must not change what is parsed. Both manifests get the same base folder, since the
// dump contains full paths.
TEST_F(ManifestText, LfAndCrLfTextsGiveTheSameItems) {
    ASSERT_TRUE(Read(manifest_.Get(), kSample));
    ManifestPtr other = new ManifestInfo();
    other->baseFolder = root_;
    ASSERT_TRUE(Read(other.Get(), ToCrLf(kSample)));
    EXPECT_EQ(Dump(*manifest_), Dump(*other));

    // And the items are what the text says.
    ASSERT_EQ(manifest_->servers.size(), 2u);
    const ServerItem& s1 = manifest_->servers.at("s1");
    EXPECT_EQ(s1.location, "http://127.0.0.1:1/base/");
    EXPECT_EQ(s1.maxRetry, 3);
    EXPECT_EQ(s1.canDeactivate, 1);
    // s0 has no maxretry line, so this is the default value.
    EXPECT_EQ(manifest_->servers.at("s0").maxRetry, 10);
    EXPECT_EQ(manifest_->timeslots.at("t1").start, Manifests::MakeTimeOfDay(22, 0));
    EXPECT_EQ(manifest_->parameters.at("x").value, "7");
    ASSERT_EQ(manifest_->files.size(), 3u);
    // Ids count up from 0 in the order files first appear: one.kvr is 0, empty.kvr is 1 and
    // two.bin is 2.
    const FileItem& one = manifest_->files.at(0);
    EXPECT_EQ(one.fullPath, root_ + "/Data/one.kvr");
    EXPECT_EQ(one.size, 5000);
    EXPECT_EQ(one.validServers, std::vector<std::string>{"s1"});
    EXPECT_EQ(one.tags, (std::vector<std::string>{"base", "enUS"}));
    // Without a priority line the value stays at -1, which the writer later leaves out.
    EXPECT_EQ(manifest_->files.at(1).priority, -1);
    EXPECT_EQ(manifest_->files.at(2).name, "two.bin");  // tags and keys without case, values trimmed
    EXPECT_EQ(manifest_->digests.size(), 1u);
}

// The output is narrower than the input. Timeslots, parameters, a server's retry and timeslot
// fields, a file's validserver lines and files without a size are all dropped, while fileversion
// and flags are written even when 0. Servers come out as s0, s1 although the text has them the
// other way round, and every line ends in CRLF.
TEST_F(ManifestText, WriterLaysOutTheResolvedManifestByteForByte) {
    ASSERT_TRUE(Read(manifest_.Get(), kSample));
    // Must come before formatting: it turns the reference "p1" into "data/", the text the expected
    // path lines contain.
    ASSERT_TRUE(manifest_->ResolveReferences());
    const std::string expected =
        "version=2\r\n"
        "transport=tr\r\n\tmd5size=1024\r\n\tsplitsize=4096\r\n"
        "server=s0\r\n\tlocation=http://127.0.0.2:1/\r\n"
        "server=s1\r\n\tlocation=http://127.0.0.1:1/base/\r\n"
        "serverpath=p1\r\n\tpath=data/\r\n"
        "file=Data/one.kvr\r\n\tname=one.kvr\r\n\tsize=5000\r\n\tfileversion=3\r\n\tflags=2\r\n\tpath=data/\r\n"
        "\ttransportitem=tr\r\n\tpriority=4\r\n\ttag=base\r\n\ttag=enUS\r\n"
        "file=two.bin\r\n\tname=two.bin\r\n\tsize=10\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=data/\r\n";
    EXPECT_EQ(Manifests::FormatManifest(manifest_.Get()), expected);

    const std::string copy = Path("copy/fallback.mfil");
    ASSERT_TRUE(File::CreateParentDirectory(copy.c_str()));
    ASSERT_TRUE(Manifests::WriteManifest(manifest_.Get(), copy.c_str()));
    EXPECT_EQ(Testing::ReadWhole(copy), expected);
    // The iterator leaves out the dot entries, so the first one it yields is a real file, and it
    // has to carry the final name.
    EXPECT_EQ(std::filesystem::directory_iterator(Path("copy"))->path().filename(), "fallback.mfil");
}

// Only version 1 is turned down among these cases. A text without a version line counts as version
// 0, and of two version lines the last one holds, so 2 followed by 7 gives 7.
TEST_F(ManifestText, VersionOneFailsAndOtherVersionsPass) {
    const struct {
        const char* text;
        bool ok;
        int32_t version;
    } cases[] = {
        {"version=1\nserver=a\n", false, 1},
        {"version=0\n", true, 0},
        {"version=2\n", true, 2},
        {"server=a\n\tlocation=http://127.0.0.1:1/\n", true, 0},
        {"version=2\nversion=7\n", true, 7},
    };
    for (const auto& c : cases) {
        // Each case needs its own manifest, because the version would otherwise carry over: the
        // fourth text has no version line and expects 0, right after a case that left 2.
        ManifestPtr manifest = new ManifestInfo();
        EXPECT_EQ(Read(manifest.Get(), c.text), c.ok) << c.text;
        // Checked for the failing case as well: the version is stored even though the read returns
        // false.
        EXPECT_EQ(manifest->version, c.version) << c.text;
    }
}

TEST_F(ManifestText, LinesAreSplitAtTheFirstAndLastEqualSign) {
    ASSERT_TRUE(Read(manifest_.Get(),
                     "server=a\n\tlocation=http://127.0.0.1:1/x?k=v\n=orphan\n\tlocation=lost\n"
                     "server=b\n\n\r\n\r\r\tlocation=http://127.0.0.1:2/\n"));
    EXPECT_EQ(manifest_->servers.at("a").location, "v");  // a value cannot hold "="
    EXPECT_EQ(manifest_->servers.at("b").location, "http://127.0.0.1:2/");
    EXPECT_TRUE(HasErrorText("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"));

    // Texts with nothing but white space, or nothing at all, are read successfully, and each still
    // adds a digest.
    ManifestPtr blank = new ManifestInfo();
    EXPECT_TRUE(Read(blank.Get(), "\n\r\n  \t\n"));
    EXPECT_TRUE(Read(blank.Get(), ""));
    EXPECT_EQ(blank->digests.size(), 2u);
    EXPECT_TRUE(blank->servers.empty());

    // A line with no equal sign fails the whole read, unlike "=orphan" above, which only leaves an
    // error text.
    ManifestPtr broken = new ManifestInfo();
    EXPECT_FALSE(Read(broken.Get(), "server=a\njust words\n"));
    EXPECT_TRUE(HasErrorText("GetItemTag failed"));
}

// The second block replaces the entry whole instead of merging into it: flags fall back from 9 to
// 0, and the size of 5 is gone too, which is why the writer prints just the version line.
TEST_F(ManifestText, ARepeatedFileBlockKeepsTheSecondAndSizelessFilesAreNotWritten) {
    ASSERT_TRUE(Read(manifest_.Get(), "file=a.bin\n\tsize=5\n\tname=first\n\tflags=9\nfile=a.bin\n\tname=second\n"));
    ASSERT_EQ(manifest_->files.size(), 1u);
    EXPECT_EQ(manifest_->files.at(0).name, "second");
    EXPECT_EQ(manifest_->files.at(0).flags, 0);
    EXPECT_EQ(Manifests::FormatManifest(manifest_.Get()), "version=0\r\n");
}

// Nesting is bounded by a depth counter rather than by comparing names, so a loop through two
// files ends the same way as a file that names itself.
TEST_F(ManifestText, AManifestThatNamesItselfFailsPastEightLevels) {
    const std::string self = Path("self.mfil");
    Testing::WriteWhole(self, "server=a\nmanifest=" + self + "\n");
    EXPECT_FALSE(manifest_->Load(self.c_str(), root_.c_str(), false));
    EXPECT_TRUE(HasErrorText("manifest tag failed"));
    EXPECT_TRUE(manifest_->servers.empty());  // the failed load cleared the record
    // The counter has to return to 0 after a failure, or the next read on this manifest would have
    // fewer levels left.
    EXPECT_EQ(manifest_->readDepth, 0);
    // Setting the counter to its limit by hand reaches the refusal directly, without building a
    // chain of files.
    manifest_->readDepth = Manifests::kMaxReadDepth;  // the ninth level refuses with its own text
    EXPECT_FALSE(Read(manifest_.Get(), "server=a\n"));
    EXPECT_TRUE(HasErrorText("nested too deeply"));
    manifest_->readDepth = 0;

    // Neither file names itself here; the loop only shows across the pair.
    Testing::WriteWhole(Path("a.mfil"), "manifest=" + Path("b.mfil") + "\n");
    Testing::WriteWhole(Path("b.mfil"), "manifest=" + Path("a.mfil") + "\n");
    EXPECT_FALSE(manifest_->Load(Path("a.mfil").c_str(), root_.c_str(), false));

    // Eight levels are fine.
    for (int i = 1; i <= 8; ++i) {
        // Files 1 to 7 each name the next one and file 8 holds the server, so the deepest
        // permitted read is the one that delivers it.
        Testing::WriteWhole(Path("chain" + std::to_string(i) + ".mfil"),
                            i < 8 ? "manifest=" + Path("chain" + std::to_string(i + 1) + ".mfil") + "\n"
                                  : std::string("server=last\n\tlocation=http://127.0.0.1:1/\n"));
    }
    Testing::ClearErrors();
    EXPECT_TRUE(manifest_->Load(Path("chain1.mfil").c_str(), root_.c_str(), false));
    EXPECT_EQ(manifest_->servers.count("last"), 1u);
    // One digest per file of the chain, with none left over from the failed loads before it.
    EXPECT_EQ(manifest_->digests.size(), 8u);
}

// The value "x.bin" is already tied to the file under the first base folder, so after the folder
// changes it gets no id. The block is then skipped up to the next item, and the read still
// succeeds.
TEST_F(ManifestText, AFileWithoutAnIdIsSkippedWithItsFields) {
    ASSERT_TRUE(Read(manifest_.Get(), "file=x.bin\n\tsize=5\n\tname=a\n"));
    manifest_->baseFolder = root_ + "/elsewhere";  // the same value now names another file
    // Clears earlier error texts so that the absence checked below speaks for the second read
    // alone.
    Testing::ClearErrors();
    ASSERT_TRUE(Read(manifest_.Get(), "file=x.bin\n\tsize=9\n\tname=b\nserver=s\n"));
    EXPECT_TRUE(HasErrorText("file x.bin has no file id"));
    EXPECT_FALSE(HasErrorText("Tag Parsing failed"));  // its field lines went with it
    ASSERT_EQ(manifest_->files.size(), 1u);
    EXPECT_EQ(manifest_->files.at(0).name, "a");
    // Still 5, so the skipped block's size of 9 did not land on the existing entry.
    EXPECT_EQ(manifest_->files.at(0).size, 5);
    EXPECT_EQ(manifest_->servers.count("s"), 1u);  // the read went on
}

// Paths are normalised before an id is given: "./Data/../Data/a.KVR" reduces to "Data/a.KVR" and
// matches "Data/A.kvr" when case is ignored. Absolute and relative forms lead to the same id.
TEST_F(ManifestText, FileIdsIgnoreCaseAndFreezeWithResolution) {
    ASSERT_TRUE(Read(manifest_.Get(), "file=Data/A.kvr\n\tsize=1\nfile=./Data/../Data/a.KVR\n\tsize=2\n"));
    ASSERT_EQ(manifest_->files.size(), 1u);  // two forms of one file share its id
    EXPECT_EQ(manifest_->LookupFile((root_ + "/DATA/a.kvr").c_str()), 0);
    EXPECT_EQ(manifest_->LookupFile("Data/A.KVR"), 0);

    const std::string before = root_ + "/new1.bin";
    EXPECT_EQ(manifest_->LookupFile(before.c_str()), 1);  // a new id while not frozen
    ASSERT_TRUE(manifest_->ResolveReferences());
    // Taken after freezing, to show that a lookup of an unknown path then returns -1 and leaves
    // the table as it was.
    const size_t paths = manifest_->fileIds.PathCount();
    EXPECT_EQ(manifest_->LookupFile((root_ + "/new2.bin").c_str()), -1);
    EXPECT_EQ(manifest_->fileIds.PathCount(), paths);
    // The second block for the same file won, hence size 2.
    EXPECT_EQ(manifest_->FindFile((root_ + "/data/a.kvr").c_str())->size, 2);
    // This path got id 1 from the earlier lookup but never a file entry, so having an id does not
    // mean the file is found.
    EXPECT_EQ(manifest_->FindFile(before.c_str()), nullptr);
}

// One bad reference makes resolution return false, yet the good ones are still replaced: file a
// gets "remote/" although file b names an unknown path. The ids stay unfrozen after such a
// failure.
TEST_F(ManifestText, ResolutionReportsMissingReferencesAndKeepsTheRest) {
    ASSERT_TRUE(Read(manifest_.Get(),
                     "serverpath=p\n\tpath=remote/\nfile=a\n\tsize=1\n\tpath=p\nfile=b\n\tsize=1\n\tpath=nowhere\n"));
    EXPECT_FALSE(manifest_->ResolveReferences());
    EXPECT_EQ(manifest_->FindFileByKey(0)->path, "remote/");
    EXPECT_FALSE(manifest_->fileIds.IsFrozen());

    ManifestPtr old = new ManifestInfo();
    ASSERT_TRUE(Read(old.Get(), "file=c\n\tsize=1\n\ttransportitem=none\n"));
    EXPECT_TRUE(old->ResolveReferences());  // before version 2 a missing transport is no failure
    EXPECT_EQ(old->GetFileTransport(0), nullptr);
    // The same text with version 2 in front: now the missing transport is a failure.
    ManifestPtr current = new ManifestInfo();
    ASSERT_TRUE(Read(current.Get(), "version=2\nfile=c\n\tsize=1\n\ttransportitem=none\n"));
    EXPECT_FALSE(current->ResolveReferences());
}

TEST_F(ManifestText, DigestsListEveryTextRead) {
    ASSERT_TRUE(Read(manifest_.Get(), "a=1\n"));
    ASSERT_TRUE(Read(manifest_.Get(), ""));
    ASSERT_TRUE(Read(manifest_.Get(), "server=z\n"));
    const std::string digests = manifest_->GetManifestDigests();
    // Three digests of 32 hex digits with two separators make 98 characters. The separators sit at
    // 32 and 65, so the second digest starts at 33.
    ASSERT_EQ(digests.size(), 3u * 32 + 2);
    EXPECT_EQ(digests[32], ';');
    EXPECT_EQ(digests[65], ';');
    std::string expected = Md5Hex("");
    // The manifest lists digests in upper case, so the expected one is raised to match.
    for (char& c : expected) {
        c = static_cast<char>(std::toupper(c));
    }
    EXPECT_EQ(digests.substr(33, 32), expected);
    ASSERT_TRUE(Read(manifest_.Get(), "b=2\n"));
    // The joined string is kept from the first call, so a text read afterwards does not show up in
    // it. Ask for it only when reading is done.
    EXPECT_EQ(manifest_->GetManifestDigests(), digests);  // built once
}

// Ids follow the text: top.bin 0, one.bin 1, two.bin 2, zero.bin 3, skipped.bin 4. The listings
// leave out zero.bin for its missing size and entry 4 after the SetFileSkip call, so three files
// remain.
TEST_F(ManifestText, EnumerationsListStreamedFilesByFolder) {
    ASSERT_TRUE(Read(manifest_.Get(),
                     "file=top.bin\n\tsize=1\n\tname=top.bin\n\tpath=r/\n"
                     "file=Data/one.bin\n\tsize=1\n"
                     "file=Data/deep/er/two.bin\n\tsize=3\n\ttag=enUS\n"
                     "file=Data/zero.bin\n"
                     "file=Data/skipped.bin\n\tsize=1\n\ttag=deDE\n"));
    manifest_->SetFileSkip(4, false);
    // Only files directly in the folder are listed, and the folder's case does not matter; two.bin
    // lies deeper and is absent.
    EXPECT_EQ(manifest_->ListDirectoryFiles((root_ + "/data").c_str()), std::vector<std::string>{"one.bin"});
    // Results are relative to the folder asked for and end in a slash. "deep/" is not listed by
    // itself, as no file lies directly in it.
    EXPECT_EQ(manifest_->ListSubdirectories((root_ + "/Data/").c_str()), std::vector<std::string>{"deep/er/"});
    EXPECT_EQ(manifest_->ListFiles().size(), 3u);
    const auto infos = manifest_->CollectFileInfos();
    ASSERT_EQ(infos.size(), 3u);
    // The remote path is the entry's path followed by its name, "r/" plus "top.bin".
    EXPECT_EQ(infos[0].remotePath, "r/top.bin");

    manifest_->SelectByTags({});
    EXPECT_EQ(manifest_->ListFiles().size(), 2u);  // only untagged entries
    manifest_->SelectByTags({"enUS"});
    EXPECT_NE(manifest_->FindFileByKey(2), nullptr);
    EXPECT_EQ(manifest_->FindFileByKey(4), nullptr);
    // GetActiveFile still returns the entry that the tag selection hides from FindFileByKey.
    EXPECT_NE(manifest_->GetActiveFile(4), nullptr);
}

// A plain lookup of a new path returns -1 once ids are frozen, but AddFile can still register one.
// It takes the next id, 1 after file a, and leaves the table frozen.
TEST_F(ManifestText, AddFileRegistersALocalFileAfterResolution) {
    ASSERT_TRUE(Read(manifest_.Get(), "transport=tr\n\tmd5size=16\n\tsplitsize=64\nfile=a\n\tsize=1\n"));
    ASSERT_TRUE(manifest_->ResolveReferences());
    FileItem entry("tr");
    entry.size = 77;
    const int32_t id = manifest_->AddFile("added.bin", entry);
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(manifest_->fileIds.IsFrozen());
    FileItem* added = manifest_->FindFile("added.bin");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->size, 77);
    EXPECT_EQ(added->transportItem, "tr");
    EXPECT_EQ(added->fullPath, root_ + "/added.bin");
}

// ---- Loading by URL and the fallback copy ------------------------------------------------------------

class ManifestLoading : public ScratchTest {
protected:
    // The folder served over HTTP and the game folder are kept apart, so a downloaded manifest
    // never lies inside its own base folder. The www folder is created before the server that is
    // given it.
    void SetUp() override {
        ScratchTest::SetUp();
        std::filesystem::create_directories(Path("www"));
        server_ = std::make_unique<Testing::RangeServer>(Path("www"));
        manifest_ = new ManifestInfo();
        manifest_->baseFolder = Path("game");
        Log::SetLogDirectory(root_.c_str());
    }
    // Log files are closed before the log folder is unset and before the base teardown runs.
    void TearDown() override {
        Log::CloseAllFiles(0);
        Log::SetLogDirectory(nullptr);
        ScratchTest::TearDown();
    }
    // Closing the files first makes sure that lines still buffered have reached the disk before
    // the log is read.
    std::string StreamingLog() {
        Log::CloseAllFiles(0);
        return Testing::ReadWhole(Path("Logs/Streaming.log"));
    }
    // Puts the text under www and returns its URL. A second call with the same name overwrites the
    // served text.
    std::string Serve(const std::string& name, const std::string& text) {
        Testing::WriteWhole(Path("www/" + name), text);
        return server_->Base() + name;
    }
    // Declared before manifest_, so it is destroyed after it.
    std::unique_ptr<Testing::RangeServer> server_;
    ManifestPtr manifest_;
};

// A digest in the file name must match the content, while a name without one only leaves a warning
// and the text is accepted. A mismatch counts as a failed attempt and the download is repeated.
TEST_F(ManifestLoading, DownloadsAreCheckedAgainstTheDigestInTheirName) {
    const std::string text = "server=s\n\tlocation=http://127.0.0.1:1/\n";
    EXPECT_TRUE(Manifests::ReadFile(manifest_.Get(), Serve("good-" + Md5Hex(text) + ".mfil", text).c_str()));
    EXPECT_EQ(manifest_->servers.count("s"), 1u);

    Testing::ClearErrors();
    EXPECT_TRUE(Manifests::ReadFile(manifest_.Get(), Serve("nodigest.mfil", text).c_str()));
    EXPECT_TRUE(HasErrorText("ValidateMD5 - Warning, failed to find MD5 from nodigest.mfil"));

    // Empties the request list so that the count below covers only the mismatching file.
    server_->Clear();
    const std::string wrong = Serve("bad-" + Md5Hex("other") + ".mfil", text);
    EXPECT_FALSE(Manifests::ReadFile(manifest_.Get(), wrong.c_str()));
    EXPECT_TRUE(HasErrorText("ReadIndirectFile - MD5 validation failed for bad-"));
    EXPECT_EQ(server_->Requests().size(), 10u);  // ten attempts

    Testing::ClearErrors();
    EXPECT_FALSE(Manifests::ReadFile(manifest_.Get(), (server_->Base() + "missing-x.mfil").c_str()));
    EXPECT_TRUE(HasErrorText("FileManifest::ReadIndirectFile - DownloadURL failed - missing-x.mfil"));
}

// Each refused entry is dropped with its field lines, an error text and a log line, but the read
// as a whole still succeeds. The check covers parent steps, absolute paths, backslashes as
// separators and symbolic links whose target lies outside the folder. For example,
// "sub/../../escape.bin" goes down one level and up two, ending beside the game folder.
TEST_F(ManifestLoading, AManifestFromElsewhereCannotNameFilesOutsideItsFolder) {
    std::filesystem::create_directories(Path("game/sub"));
    std::filesystem::create_directories(Path("elsewhere"));
    std::filesystem::create_symlink(Path("elsewhere"), Path("game/out"));
    std::filesystem::create_symlink(Path("game/sub"), Path("game/in"));
    const char* refused[] = {"../escape.bin", "/etc/passwd", "sub/../../escape.bin", "sub\\..\\..\\x",
                             "out/taken.bin", ".."};
    std::string text;
    for (const char* name : refused) {
        // The name line serves as a marker: if a refused block's fields were applied to another
        // entry, "escape" would turn up there.
        text += std::string("file=") + name + "\n\tsize=5\n\tname=escape\n";
    }
    text += "file=" + Path("absolute.bin") + "\n\tsize=5\n";
    // These must pass: "..name" is an ordinary folder name that merely starts with dots, and the
    // link "in" points to a folder inside the game folder.
    text += "file=sub/ok.bin\n\tsize=5\nfile=sub/..name/fine.bin\n\tsize=5\nfile=in/linked.bin\n\tsize=5\n";
    EXPECT_TRUE(Manifests::ReadFile(manifest_.Get(), Serve("ref.mfil", text).c_str()));
    const std::string log = StreamingLog();
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(HasErrorText("file " + std::string(name) + " leaves the manifest's folder"));
        EXPECT_NE(log.find("refused file " + std::string(name) + ": it leaves the manifest's folder"),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("refused file " + Path("absolute.bin")), std::string::npos) << log;
    std::vector<std::string> paths;
    for (const auto& [id, entry] : manifest_->files) {
        paths.push_back(entry.fullPath);
        EXPECT_NE(entry.name, "escape");  // a refused entry's field lines went nowhere
    }
    // Accepted entries keep the path as written: the file reached through the link stays under
    // game/in and is not rewritten to game/sub.
    EXPECT_EQ(paths, (std::vector<std::string>{Path("game/sub/ok.bin"), Path("game/sub/..name/fine.bin"),
                                              Path("game/in/linked.bin")}));

    // The same through a "manifest" line of a local manifest, and a local manifest itself may.
    ManifestPtr local = new ManifestInfo();
    local->baseFolder = Path("game");
    Testing::WriteWhole(Path("named.mfil"), "file=../escape.bin\n\tsize=5\nfile=/etc/passwd\n\tsize=5\n");
    // The top file's own two entries may point outside the base folder, while both entries of the
    // file it names are refused, even though that file is local too.
    Testing::WriteWhole(Path("top.mfil"), "file=../up.bin\n\tsize=5\nfile=" + Path("abs.bin") +
                                              "\n\tsize=5\nmanifest=" + Path("named.mfil") + "\n");
    ASSERT_TRUE(Manifests::ReadFile(local.Get(), Path("top.mfil").c_str()));
    std::vector<std::string> localPaths;
    for (const auto& [id, entry] : local->files) {
        localPaths.push_back(entry.fullPath);
    }
    std::sort(localPaths.begin(), localPaths.end());
    EXPECT_EQ(localPaths, (std::vector<std::string>{Path("abs.bin"), Path("up.bin")}));
}

// Covers the whole fallback cycle: a good load writes the copy, a failed load reads it, and a load
// with neither source returns false.
TEST_F(ManifestLoading, ALoadThatFailsFallsBackAndAGoodOneIsCopied) {
    // LoadManifest takes no manifest argument and works on the one set for the current thread, so
    // this has to come first.
    SetThreadManifestInfo(manifest_.Get());
    const std::string text =
        "server=s\n\tlocation=http://127.0.0.1:1/\nfile=a.bin\n\tsize=3\nfile=/etc/passwd\n\tsize=3\n";
    const std::string fallback = Path("fallback.mfil");
    ASSERT_TRUE(LoadManifest(Serve("m.mfil", text).c_str(), Path("game").c_str(), fallback.c_str()));
    EXPECT_FALSE(manifest_->loadedFromFallback);
    EXPECT_TRUE(manifest_->tracker->HasThread());
    EXPECT_EQ(Testing::ReadWhole(fallback), Manifests::FormatManifest(manifest_.Get()));
    // The copy holds what was taken, so the local copy names no file the download was refused.
    EXPECT_EQ(Testing::ReadWhole(fallback).find("passwd"), std::string::npos);

    // Emptied first, so that the items found below can only have come from the fallback copy.
    manifest_->Clear();
    ASSERT_TRUE(LoadManifest(Path("missing.mfil").c_str(), Path("game").c_str(), fallback.c_str()));
    EXPECT_TRUE(manifest_->loadedFromFallback);
    EXPECT_EQ(manifest_->servers.count("s"), 1u);
    EXPECT_NE(manifest_->FindFile("a.bin"), nullptr);

    manifest_->Clear();
    EXPECT_FALSE(LoadManifest(Path("missing.mfil").c_str(), nullptr, Path("missing-too.mfil").c_str()));
    // With no source given there is nothing to load, and that counts as success.
    EXPECT_TRUE(LoadManifest(nullptr, nullptr, nullptr));
    // Unset at the end so that later tests on this thread do not pick up this test's manifest.
    SetThreadManifestInfo(nullptr);
}

// A cancel made before the read stops it before a single request goes out. It stays in force until
// Clear resets it, after which the same URL loads normally.
TEST_F(ManifestLoading, ACancelledDownloadStopsTheRead) {
    manifest_->CancelDownload();
    EXPECT_FALSE(Manifests::ReadFile(manifest_.Get(), Serve("c.mfil", "server=s\n").c_str()));
    EXPECT_TRUE(server_->Requests().empty());
    manifest_->Clear();
    EXPECT_TRUE(Manifests::ReadFile(manifest_.Get(), Serve("c.mfil", "server=s\n").c_str()));
}

}  // namespace
}  // namespace Zentrova::Streaming
