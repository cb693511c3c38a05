// "create_streaming_manifest" through the script engine against the scripted patch service.
#include "Duvaz/AgentInstaller/Source/Operations/StreamingManifestOperation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/Settings/Settings.h"
#include "System/Platform/Process.h"

namespace {

namespace fs = std::filesystem;
namespace Platform = Zentrova::Platform;
using InstallerTesting::OperationsTest;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

// The two digests differ so that a mix-up of the record's fields shows: Expected() holds this one,
// and the torrent digest must appear nowhere in the text.
constexpr const char* kMfilDigest = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kTorrentDigest = "FEDCBA9876543210FEDCBA9876543210";

// A loopback port nobody listens on right now.
int FreePort() {
    // The address leaves the port at 0, so bind() lets the kernel pick one and getsockname() reads
    // back which. When either call fails the result is 0.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    // The socket is closed before the port is handed out, since the service, a separate process,
    // has to bind it itself.
    close(fd);
    return port;
}

// tests/patch_service.py on its own port, serving the product's records and configuration (none
// when withConfig is false: every fetch then fails), stopped by its pid.
class PatchService {
public:
    // The port is fixed before anything else because the script's own configuration URL, the
    // command line and the settings all have to carry the same number.
    PatchService(const std::string& folder, bool withConfig) : port_(FreePort()) {
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        std::string script = "{\"records\": [[\"Rero\", \"cdn\", \"127.0.0.1\"]";
        if (withConfig) {
            // The record's value has four fields split by semicolons: the configuration's URL, the
            // torrent digest, the manifest digest and 15050. The last two come back in Expected()
            // as "wowx-15050-" and the digest.
            script += ", [\"WoWX\", \"enUS\", \"" + base + "/config/wow.xml;" + kTorrentDigest + ";" + kMfilDigest +
                      ";15050\"]";
        }
        script += "], \"files\": {\"/config/wow.xml\": \"<config><version product=\\\"WoWX\\\"><server id=\\\"eu\\\" "
                  "url=\\\"http://cdn.test/wow\\\"/><server id=\\\"us\\\" url=\\\"http://cdn2.test/w/\\\"/>"
                  "</version></config>\"}}";
        // This replaces the whole script built above. The record is still answered, but its URL
        // names a file the script does not list, so the failure comes at the configuration, after
        // the service was asked.
        if (!withConfig) {
            script = "{\"records\": [[\"Rero\", \"cdn\", \"127.0.0.1\"], [\"WoWX\", \"enUS\", \"" + base +
                     "/config/missing.xml;" + kTorrentDigest + ";" + kMfilDigest + ";15050\"]]}";
        }
        // The script has to be on disk before the start, as the child is given only its path.
        WriteWhole(folder + "/script.json", script);
        Platform::SpawnRequest request;
        // A constructor cannot use the ASSERT macros, which return a value expression, hence
        // ADD_FAILURE with a plain return. pid_ and output_ are then still -1 and the destructor
        // has nothing to undo.
        if (!Platform::FindOnPath("python3", &request.executable)) {
            ADD_FAILURE() << "python3 is not installed (scripts/install-deps installs it)";
            return;
        }
        request.arguments = {"python3", PATCH_SERVICE_SCRIPT, "--port", std::to_string(port_), "--script",
                             folder + "/script.json"};
        request.captureOutput = true;
        if (!Platform::SpawnProcess(request, &pid_, &output_)) {
            ADD_FAILURE() << "the patch service did not start";
            return;
        }
        // Waiting for the first line keeps a test from connecting before the service listens. It
        // also takes that line out of the pipe, so Requests() starts with the real requests.
        EXPECT_NE(ReadLine().find("patch service on"), std::string::npos) << "the patch service did not come up";
        // Patch URLs are judged against these two settings. PatchUrl() puts "us." before the host
        // and uses the same port, which makes it an accepted URL.
        Duvaz::Settings::Instance().ApplyXml("<c><setting name=\"patch_host\" value=\"localhost\"/><setting "
                                      "name=\"patch_port\" value=\"" +
                                      std::to_string(port_) + "\"/></c>");
    }
    ~PatchService() {
        // The service runs until it is killed, so the kill comes before the wait, and the wait
        // collects the child.
        if (pid_ > 0) {
            int32_t code = 0;
            Platform::KillProcess(pid_);
            Platform::WaitChild(pid_, -1, &code);
        }
        if (output_ >= 0) {
            Platform::CloseProcessDescriptor(output_);
        }
    }
    // A copy would kill the same child and close the same descriptor a second time.
    PatchService(const PatchService&) = delete;
    PatchService& operator=(const PatchService&) = delete;

    std::string PatchUrl() const { return "http://us.localhost:" + std::to_string(port_) + "/patch"; }
    int Port() const { return port_; }
    // The requests logged since the last call, one line each ("POST /patch b'...'").
    std::vector<std::string> Requests() {
        std::vector<std::string> lines;
        // An empty line ends the loop, which normally means 200 ms without output. The lines are
        // consumed, so a second call returns only what was logged in between.
        for (std::string line = ReadLine(200); !line.empty(); line = ReadLine(200)) {
            lines.push_back(line);
        }
        return lines;
    }
    // Counts through Requests() and so uses up the log: each call tells the posts since the
    // previous call to either method. The other request lines, such as the fetch of the
    // configuration, are passed over.
    size_t Posts() {
        size_t posts = 0;
        for (const std::string& line : Requests()) {
            posts += line.rfind("POST ", 0) == 0 ? 1 : 0;
        }
        return posts;
    }

private:
    std::string ReadLine(int timeoutMs = 20000) {
        std::string line;
        char byte = 0;
        // Reading single bytes leaves everything after the newline in the pipe for the next call.
        // The timeout holds for each byte, not for the line; when it runs out, or the output ends,
        // whatever was read so far is returned.
        while (Platform::ReadAvailable(output_, &byte, 1, timeoutMs) == 1 && byte != '\n') {
            line.push_back(byte);
        }
        return line;
    }

    int port_;
    // -1 marks "not started" for both members, and the destructor tests them separately.
    int32_t pid_ = -1;
    int output_ = -1;
};

// Runs each test with a locale the scripted record knows ("enUS"), a message log in the test's own
// folder and no kept text. A test then makes its PatchService and calls UseService() to point the
// symbols at it.
class StreamingManifestTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        // The kept text belongs to the process, not to the fixture. One left by an earlier test
        // would let the next pass without asking its service.
        ForgetStreamingManifest();
        InstallerArgs::Set("enUS", 14);
        InstallerArgs::Set(Path("messages.log").c_str(), 6);
    }
    void TearDown() override {
        ForgetStreamingManifest();
        OperationsTest::TearDown();
    }
    void UseService(PatchService& service, const std::string& url = "") {
        Symbols::Instance().SetBaseValue("LdapPatchUrl", url.empty() ? service.PatchUrl() : url);
        // The code is longer than the program in the scripted record: the service knows only
        // "WoWX", its first four characters, so a fetch that asked for the whole code would find
        // nothing.
        Symbols::Instance().SetBaseValue("LdapProductCode", "WoWXtra");
        Symbols::Instance().SetBaseValue("LdapProductVariant", "retail");
    }
    // The exact bytes of the manifest: CRLF between lines, a tab before each location, the product
    // in small letters, the digest in its own case, and no line end after the last line.
    static std::string Expected() {
        return std::string("version=2\r\nserver=eu\r\n\tlocation=http://cdn.test/wow/\r\nserver=us\r\n\tlocation="
                           "http://cdn2.test/w/\r\nmanifest_partial=wowx-15050-") +
               kMfilDigest + ".mfil";
    }
};

TEST_F(StreamingManifestTest, WritesTheTextOncePerEngineLife) {
    PatchService service(root_, true);
    UseService(service);
    // The second path uses a backslash and lies in a subfolder, so the run also covers the
    // installer's path form.
    const std::string list = "<target location=\"user\"><create_streaming_manifest path=\"WoW.mfil\"/>"
                             "<create_streaming_manifest path=\"Data\\Second.mfil\" optional=\"1\"/></target>";
    ASSERT_EQ(Load(list).code, kInstallerSuccess);
    fs::create_directories(Path("game/Data"));
    // The total is cleared so that the figure checked below comes from this run alone.
    InstallerState::Instance().consumedDiskSpace = 0;
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_EQ(ReadWhole(Path("game/WoW.mfil")), Expected());
    EXPECT_EQ(ReadWhole(Path("game/Data/Second.mfil")), Expected());
    // Each element declares 2048 bytes (kDiskSpace) but counts as 4096, so the two add up to 8192
    // rather than 4096.
    EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, 2u * 4096u);
    const std::vector<std::string> requests = service.Requests();
    size_t posts = 0;
    for (const std::string& line : requests) {
        if (line.rfind("POST ", 0) == 0) {
            ++posts;
            // The content host's record has to be asked for in the same request as the
            // configuration's, or the single post expected below could not be enough.
            EXPECT_NE(line.find("<record program=\"Rero\" component=\"cdn\" version=\"1\" />"), std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(posts, 1u) << "the second element takes the kept text";

    // The same engine life: nothing is asked; after its shutdown, a new run asks again.
    std::string text;
    ASSERT_EQ(CreateStreamingManifest::GetStreamingManifestContents(&text).code, kInstallerSuccess);
    EXPECT_EQ(text, Expected());
    EXPECT_EQ(service.Posts(), 0u);
    // Stands in for the engine's shutdown; without it the call below would be answered from the
    // kept text and the post count would stay 0.
    ForgetStreamingManifest();
    // An empty text with create set just makes the file. A warning is accepted here, while the
    // later write with the real text must be a plain success.
    ASSERT_TRUE(WriteStreamingManifestFile(Installer("game/Installer.mfil"), "", true).code <= kInstallerWarning);
    ASSERT_EQ(CreateStreamingManifest::GetStreamingManifestContents(&text).code, kInstallerSuccess);
    EXPECT_EQ(service.Posts(), 1u);
    ASSERT_EQ(WriteStreamingManifestFile(Installer("game/Installer.mfil"), text, true).code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(Path("game/Installer.mfil")), Expected());
}

TEST_F(StreamingManifestTest, ARefusedPathIsNeverWrittenOptionalOrNot) {
    PatchService service(root_, true);
    UseService(service);
    // The fixture's sentinel tree beside the install must come out of the run unchanged.
    const std::string refusal = "Refused path \"" + Path("outside/precious.txt") +
                                "\": it lies outside the folders this install may change. <ContactTechSupport> "
                                "(CreateStreamingManifest::ConflictCheck)";
    // Both rounds expect the same refusal text; only its weight differs, a warning in the first
    // and an error in the second.
    for (const bool optional : {true, false}) {
        SCOPED_TRACE(optional ? "optional" : "not optional");
        ForgetStreamingManifest();
        InstallerEngine::ResetBackout();
        ASSERT_EQ(Load("<target location=\"root\"><create_streaming_manifest path=\"" +
                       Installer("outside\\precious.txt") + "\" optional=\"" + (optional ? "1" : "0") +
                       "\"/></target><target location=\"user\"><create_streaming_manifest path=\"WoW.mfil\"/>"
                       "</target>")
                      .code,
                  kInstallerSuccess);
        // The optional round writes this file. Unless it is removed, the second round would find
        // it and could not tell whether the neighbour was written again.
        fs::remove(Path("game/WoW.mfil"));
        // The refusal lets the run succeed only when the element is optional, so the flag itself
        // is the expected result.
        EXPECT_EQ(RunInstall(), optional);
        // Skipped with a warning when optional, the install's error otherwise; never written.
        EXPECT_EQ(FirstWithCode(optional ? kInstallerWarning : kInstallerError).message, refusal);
        EXPECT_EQ(ReadWhole(Path("outside/precious.txt")), "precious");
        EXPECT_EQ(fs::exists(Path("game/WoW.mfil")), optional) << "the element beside it goes on";
    }
}

TEST_F(StreamingManifestTest, AFailingServiceReportsItsProblems) {
    PatchService service(root_, false);
    UseService(service);
    ASSERT_EQ(Load("<target location=\"user\"><create_streaming_manifest path=\"WoW.mfil\"/></target>").code,
              kInstallerSuccess);
    EXPECT_FALSE(RunInstall());
    const InstallerStatus failed = FirstWithCode(kInstallerError);
    // Keys written in braces in the sources show up here in angle brackets, so the tests compare
    // keys and not translated sentences. This status names no cause; the cause is looked for in
    // the message log below.
    EXPECT_EQ(failed.message, "<UnableToInitializeStreaming> <ContactTechSupport> "
                              "(CreateStreamingManifest::GetStreamingManifestContents)");
    // At least one post shows that the failure came after asking and not from a refused URL. The
    // exact number is left open.
    EXPECT_GE(service.Posts(), 1u);
    EXPECT_NE(ReadWhole(Path("messages.log")).find("The streaming configuration of \"WoWXtra\" (enUS) could not be "
                                                   "loaded"),
              std::string::npos)
        << "each problem of the fetch is reported: " << ReadWhole(Path("messages.log"));
    EXPECT_FALSE(fs::exists(Path("game/WoW.mfil"))) << "the back-out takes the empty file away";
}

TEST_F(StreamingManifestTest, MissingSymbolsAndForeignUrlsReachNothing) {
    // The service here would answer correctly, so a failure in the loop can come only from the
    // check of the URL.
    PatchService service(root_, true);
    struct Case {
        std::string url;
        const char* why;
    };
    const std::string port = std::to_string(service.Port());
    // The first URL would really reach the service, which shows that the name decides and not
    // reachability. The second starts with the accepted host name, so a comparison of prefixes
    // alone would let it through.
    const Case cases[] = {
        {"http://127.0.0.1:" + port + "/patch", "the address is not the patch service's name"},
        {"http://us.localhost.evil.test:" + port + "/patch", "another domain"},
        {"http://us.localhost:1/patch", "another port"},
        {"file:///etc/passwd", "not http"},
        {"ftp://us.localhost:" + port + "/patch", "not http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ForgetStreamingManifest();
        InstallerEngine::ResetBackout();
        UseService(service, c.url);
        ASSERT_EQ(Load("<target location=\"user\"><create_streaming_manifest path=\"WoW.mfil\"/></target>").code,
                  kInstallerSuccess);
        // RunChecks() is enough, because Validate already refuses the URL before anything is
        // installed.
        EXPECT_FALSE(RunChecks());
        EXPECT_EQ(FirstWithCode(kInstallerError).message,
                  "<UnableToInitializeStreaming> <ContactTechSupport> (CreateStreamingManifest::Validate)");
        std::string text;
        // The direct call must refuse as well, since it can be made without an element and its
        // Validate.
        EXPECT_EQ(CreateStreamingManifest::GetStreamingManifestContents(&text).code, kInstallerError);
    }
    // One count after the loop covers all the cases, as nothing has read the log in between.
    EXPECT_EQ(service.Posts(), 0u);

    // Without a locale, or a product symbol, nothing is asked either; an empty path is refused.
    UseService(service);
    InstallerEngine::ResetBackout();
    // With the argument empty the locale falls back to the product data, which has none yet, so
    // the first call fails. Once the product data says "enUS" the same call succeeds, which also
    // shows that a failure is not kept.
    InstallerArgs::Set("", 14);
    std::string text;
    EXPECT_EQ(CreateStreamingManifest::GetStreamingManifestContents(&text).code, kInstallerError);
    InstallerProductData::Instance().SetBaseValue("ProductLocaleCode", "enUS");
    EXPECT_EQ(CreateStreamingManifest::GetStreamingManifestContents(&text).code, kInstallerSuccess);
    EXPECT_EQ(text, Expected());
    ASSERT_EQ(Load("<create_streaming_manifest/>").code, kInstallerSuccess);
    InstallerEngine::ResetBackout();
    EXPECT_FALSE(RunChecks());
    EXPECT_EQ(FirstWithCode(kInstallerError).message,
              "Streaming manifest path for \"\" not specified. <ContactTechSupport> (CreateStreamingManifest::Validate)");
}

TEST_F(StreamingManifestTest, AKilledRunLeavesTheOldFileAndTheRerunWritesTheWholeText) {
#if defined(__SANITIZE_THREAD__)
    // The child forks from a process that already runs threads and then fetches on new ones, which
    // the sanitizer refuses; the kill's outcome is no matter of threads.
    GTEST_SKIP() << "a multi-threaded fork under ThreadSanitizer";
#endif
    PatchService service(root_, true);
    UseService(service);
    WriteWhole(Path("game/WoW.mfil"), "an older and much longer manifest text that the new one must not keep");
    const std::string list =
        "<target location=\"user\"><create_streaming_manifest path=\"WoW.mfil\" conflict=\"replace\"/></target>";
    ASSERT_EQ(Load(list).code, kInstallerSuccess);
    // The run is killed in a child process, so this process keeps its memory and sees only what
    // the child left on disk.
    ASSERT_TRUE(RunInstallUntilPausedThenKill()) << "the run never reached its pause";
    const std::string left = ReadWhole(Path("game/WoW.mfil"));
    // Two states are allowed after the kill: the old text still in place, or no file at that path.
    // A partly written new text is neither.
    EXPECT_TRUE(left.rfind("an older", 0) == 0 || !fs::exists(Path("game/WoW.mfil"))) << left;

    // The journal, the conflict manager's run, the back-out and the kept text are all started
    // afresh, as they would be in a new process; the files on disk stay as the killed run left
    // them.
    InstallJournal::Reset();
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    InstallerEngine::ResetBackout();
    ForgetStreamingManifest();
    ASSERT_EQ(Load(list).code, kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    // The comparison is exact, so a remainder of the old text behind the new one would fail it.
    EXPECT_EQ(ReadWhole(Path("game/WoW.mfil")), Expected());
    // The rerun must also clear up after the killed one: no name with ".temp" may remain in the
    // game folder.
    for (const std::string& entry : InstallerTesting::TreeOf(Path("game"))) {
        EXPECT_EQ(entry.find(".temp"), std::string::npos) << entry;
    }
}

}  // namespace
