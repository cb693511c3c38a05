// "/version" and its task through the resource database's dispatch, against an in-process patch service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Product/VersionResource.h"
#include "Duvaz/Resource/Resource.h"
#include "Duvaz/Versioning/VersioningTestSupport.h"

namespace Duvaz {
namespace {

using ProductTesting::Answer;
using Testing::AnswerDocument;
using Testing::AnswerRecord;
using Testing::FakePatchService;
using Testing::Reply;

// The test clock counts in nanoseconds.
constexpr int64_t kSecond = 1000000000;
// Atomic because the refresh reads it on the task's thread while a test moves it forward. It
// stands still unless a test adds to it, and it is not set back between tests, so tests rely on
// differences and not on absolute times.
std::atomic<int64_t> g_now{5000 * kSecond};
int64_t TestNow() { return g_now.load(); }

// Polls until the condition holds; a minute at most (the task runs on a loaded machine too).
bool WaitFor(const std::function<bool()>& condition) {
    // Real time, not TestNow: the test clock stands still and would never reach a deadline.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        // Looked at only after the condition has failed, so the condition is tried at least once
        // even on a very slow machine.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool Has(const json::Object& object, const char* name) { return object.Find(name) != object.end(); }
// A missing member and one that is not a number both give -1, which none of the expected states,
// errors or versions equals.
double NumberOf(const json::Object& object, const char* name) {
    const auto found = object.Find(name);
    const auto* number = found != object.end() ? found->element.As<json::Number>() : nullptr;
    return number != nullptr ? number->Value() : -1;
}
std::string TextOf(const json::Object& object, const char* name) {
    const auto found = object.Find(name);
    const auto* text = found != object.end() ? found->element.As<json::String>() : nullptr;
    return text != nullptr ? text->Value() : std::string("<none>");
}
// False also stands for a missing member, so an EXPECT_FALSE on it does not prove that the flag
// was written; the list of names checked on the finished status does.
bool FlagOf(const json::Object& object, const char* name) {
    const auto found = object.Find(name);
    const auto* flag = found != object.end() ? found->element.As<json::Boolean>() : nullptr;
    return flag != nullptr && flag->Value();
}
// Keeps the order of the object, so comparing the result with a list checks the order of the
// members as well as their presence.
std::vector<std::string> NamesOf(const json::Object& object) {
    std::vector<std::string> names;
    for (const json::Object::Member& member : object) {
        names.push_back(member.name);
    }
    return names;
}

// Runs requests through a resource tree with "/game" and "/version" under its root, so a product
// added as a game is what a POST finds by uid. Each test gets its own patch service, whose answers
// it sets before posting.
class VersionResourceTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        Testing::UseQuickDownloads();
        RemoteVersioner::SetClock(&TestNow);
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(MakeVersionRoot(UriKey("version", true)));
    }
    void TearDown() override {
        // The clock is a global hook, so it must not stay on TestNow for tests of other fixtures.
        RemoteVersioner::SetClock(nullptr);
        ResourceTreeTest::TearDown();
    }

    // A game of uid whose installed build is build, asking the service through the tool versioner.
    ProductPtr AddToolGame(const std::string& uid, int32_t build, const std::string& method = kSimpleUpdate) {
        const std::string install = MakeInstall(uid);
        WriteFile(uid + "/Game.app/Contents/Info.plist",
                  "<plist><dict><key>ZentrovaFileVersion</key><string>1.0.0." + std::to_string(build) +
                      "</string></dict></plist>");
        // The check of the install folder wants every file readable, writable and runnable.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(uid))) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        }
        ProductPtr product = MakeProduct(uid, install, method);
        product->SetInstallDir(install);  // the version binary is the launch binary's
        product->fields.patchUrl = service_.PatchUrl();
        AddGameOf(product);
        return product;
    }
    // Sets the build the service reports as current. The record is named "m3", so tests that
    // refresh use a game of that uid; with remote 20 its value is "inc;full;20;1;1" and the status
    // ends up with "current_version" 20.
    void AnswerBuild(int32_t remote) {
        service_.AnswerPosts(AnswerDocument(AnswerRecord("Rero", "cdn", service_.Host()) +
                                            AnswerRecord("m3", "Mac", "inc;full;" + std::to_string(remote) + ";1;1")));
    }
    Answer PostVersion(const std::string& body) { return Request(kVerbPost, "/version", body); }
    Answer Status(const std::string& uid) { return Request(kVerbGet, "/version/" + uid); }
    // The status once the task has run.
    Answer Finished(const std::string& uid) {
        // Filled by the lambda on each poll, so the caller gets the very answer that showed the
        // end state. After a timeout the expectation fails and the last answer polled is returned
        // and printed.
        Answer answer;
        EXPECT_TRUE(WaitFor([&] {
            answer = Status(uid);
            return NumberOf(answer.body, "state") == AsyncVersionHandler::kStateDone;
        })) << answer.text;
        return answer;
    }

    // Counts the requests that reached the patch service, which tells a refresh that asked from
    // one that reused an earlier answer.
    int Posts() { return static_cast<int>(service_.PostBodies().size()); }

    FakePatchService service_;
};

// A body without a string uid is refused with 400. A well-formed request for an unknown or
// manually updated game keeps status 200 and carries the reason in "error".
TEST_F(VersionResourceTest, ThePostAnswersItsErrorsAndStartsNothingForThem) {
    AddToolGame("manual", 3, kManualUpdate);
    const struct {
        const char* body;
        int32_t status;
        int32_t error;
        bool taskUri;
    } cases[] = {
        {"", 400, 2312, false},
        {"{}", 400, 2312, false},
        {R"({"uid": 7})", 400, 2312, false},
        {R"({"uid": "nobody"})", 200, 2421, false},
        {R"({"uid": "manual"})", 200, 2426, false},
    };
    for (const auto& c : cases) {
        const Answer answer = PostVersion(c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(NumberOf(answer.body, "error"), c.error) << c.body << ": " << answer.text;
        EXPECT_EQ(Has(answer.body, "response_uri"), c.taskUri) << c.body;
    }
    const Answer manual = PostVersion(R"({"uid": "manual"})");
    EXPECT_EQ(TextOf(manual.body, "update method"), "manual update");
    // OnPost returns before StartVersionTask for such a game, so no child exists to answer the
    // GET.
    EXPECT_EQ(Status("manual").status, 404) << "no task for a manual update";
    EXPECT_EQ(Status("nobody").status, 404);
    // None of the requests above got as far as a refresh.
    EXPECT_EQ(Posts(), 0);
}

TEST_F(VersionResourceTest, TheTaskChecksThenShowsTheRefreshAndTheGame) {
    ProductPtr product = AddToolGame("m3", 20);
    // Set before the first POST, because the refresh may ask as soon as it is started.
    AnswerBuild(20);
    {
        // While the refresh waits for the product's versioner, the task is checking.
        Zentrova::Lock::ScopedLock held(product->VersionLock());
        const Answer posted = PostVersion(R"({"uid": "m3"})");
        EXPECT_EQ(posted.status, 200);
        EXPECT_EQ(NamesOf(posted.body), std::vector<std::string>{"response_uri"}) << posted.text;
        EXPECT_EQ(TextOf(posted.body, "response_uri"), "/version/m3");
        const Answer checking = Status("m3");
        EXPECT_EQ(checking.status, 200);
        // The refresh is held up on VersionLock, yet the GET answers: Run does not hold the task's
        // mutex meanwhile, and the facts come from the snapshot taken at the start.
        EXPECT_EQ(NumberOf(checking.body, "state"), AsyncVersionHandler::kStateChecking) << checking.text;
        EXPECT_FALSE(Has(checking.body, "error"));
        EXPECT_FALSE(FlagOf(checking.body, "playable"));
        // A second request while it runs goes to the same task.
        EXPECT_EQ(TextOf(PostVersion(R"({"uid": "m3"})").body, "response_uri"), "/version/m3");
    }
    // Has to stand outside the block above. With VersionLock still held the refresh could not end,
    // and the wait would run into its timeout.
    const Answer done = Finished("m3");
    const std::vector<std::string> members = {"state",
                                              "local_version",
                                              "playable",
                                              "needs_rebase",
                                              "current_version",
                                              "build",
                                              "patch_application_complete",
                                              "download_complete",
                                              "background_download_available",
                                              "background_download_complete"};
    std::vector<std::string> names = NamesOf(done.body);
    // "priority" is in the answer but is not written by WriteStatus, so it is taken out before the
    // handler's own members are compared.
    names.erase(std::remove(names.begin(), names.end(), "priority"), names.end());
    EXPECT_EQ(names, members) << done.text;
    EXPECT_EQ(TextOf(done.body, "local_version"), "1.0.0.20");
    EXPECT_TRUE(FlagOf(done.body, "playable"));
    EXPECT_EQ(NumberOf(done.body, "current_version"), 20);
    // Two requests were posted by now, but the service was asked once.
    EXPECT_EQ(Posts(), 1);

    // Again within the minute: the answer is reused, the task runs again and shows the same.
    ASSERT_EQ(TextOf(PostVersion(R"({"uid": "m3"})").body, "response_uri"), "/version/m3");
    EXPECT_EQ(NumberOf(Finished("m3").body, "current_version"), 20);
    EXPECT_EQ(Posts(), 1);
    EXPECT_EQ(NamesOf(Request(kVerbGet, "/version").body), std::vector<std::string>{"m3"}) << "one task for the game";

    // A minute later the service fails: the error with the state, the game's last known facts.
    g_now += 61 * kSecond;
    // The clock has moved 61 seconds, past the minute in which the earlier answer is reused, so
    // this refresh does ask and meets the failure.
    service_.AnswerPosts({Reply::Status(500)});
    ASSERT_EQ(TextOf(PostVersion(R"({"uid": "m3"})").body, "response_uri"), "/version/m3");
    const Answer failed = Finished("m3");
    EXPECT_EQ(NumberOf(failed.body, "error"), kRefreshQueryFailed) << failed.text;
    // WriteStatus inserts the error ahead of the state, so it comes first.
    EXPECT_EQ(NamesOf(failed.body).front(), "error");
    // The failed query leaves the product's fields alone: 20 is still the build learned from the
    // last good answer.
    EXPECT_EQ(NumberOf(failed.body, "current_version"), 20);
    EXPECT_TRUE(FlagOf(failed.body, "playable"));

    // The next good run clears the error.
    g_now += 61 * kSecond;
    AnswerBuild(21);
    ASSERT_EQ(TextOf(PostVersion(R"({"uid": "m3"})").body, "response_uri"), "/version/m3");
    const Answer behind = Finished("m3");
    // Prepare sets the result back to 0 at each start, and a zero result is not written.
    EXPECT_FALSE(Has(behind.body, "error")) << behind.text;
    EXPECT_EQ(NumberOf(behind.body, "current_version"), 21);
    // The installed build is still 20 while the service now reports 21, so the game is behind and
    // no longer playable.
    EXPECT_FALSE(FlagOf(behind.body, "playable"));
}

// The task outlives the product it was made for: the same child must refresh whichever product the
// game resource holds when the request comes in.
TEST_F(VersionResourceTest, AGameRegisteredAgainIsRefreshedAsItsNewProduct) {
    ProductPtr first = AddToolGame("m3", 20);
    AnswerBuild(20);
    ASSERT_EQ(TextOf(PostVersion(R"({"uid": "m3"})").body, "response_uri"), "/version/m3");
    Finished("m3");
    ASSERT_EQ(first->fields.currentVersion, 20);

    // The game resource now holds another product of that uid.
    ProductPtr second = MakeProduct("m3", Path("m3"), kSimpleUpdate);
    second->SetInstallDir(Path("m3"));
    second->fields.patchUrl = service_.PatchUrl();
    // The ResourcePtr from Find is a temporary, gone after this statement; the raw pointer stays
    // good because the tree still holds the game.
    auto* game = dynamic_cast<GameResource*>(Find("/game/m3").Get());
    ASSERT_NE(game, nullptr);
    game->SetProduct(second);
    // The clock is not moved here, unlike in the test above. The new product still gets 22, so it
    // does not reuse the answer its predecessor received.
    AnswerBuild(22);
    ASSERT_EQ(TextOf(PostVersion(R"({"uid": "m3"})").body, "response_uri"), "/version/m3");
    EXPECT_EQ(NumberOf(Finished("m3").body, "current_version"), 22);
    EXPECT_EQ(second->fields.currentVersion, 22);
    // The old product keeps 20, which shows that the second run worked on the new product alone.
    EXPECT_EQ(first->fields.currentVersion, 20);
}

}  // namespace
}  // namespace Duvaz
