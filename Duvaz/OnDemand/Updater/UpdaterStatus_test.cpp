/*
 * Checks what an install or update task tells its clients and what it saves. Hand-built
 * UpdaterStatus records go through WriteUpdaterStatus and are compared as compact JSON text, so
 * member order and number format count as well as values. POST bodies go to tasks whose
 * environment supplies a scripted form, which lets each body decide whether the form is accepted
 * and finalized. The last test saves the config on one thread while another keeps posting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Json/JsonTestSupport.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/OnDemand/Updater/UpdaterTestSupport.h"

namespace Duvaz {
namespace {

std::string Text(const json::Object& object) { return JsonTesting::CompactText(object); }

// Keeps the order in which the object holds its members, so comparing the result checks order as
// well as presence.
std::vector<std::string> Names(const json::Object& object) {
    std::vector<std::string> names;
    for (const auto& member : object) {
        names.push_back(member.name);
    }
    return names;
}

TEST(UpdaterStatusTest, ATaskNeverRunWritesOnlyTheFixedMembers) {
    OnDemandUpdaterPtr updater(new OnDemandUpdater(std::string("game9")));
    json::Object object;
    EXPECT_EQ(updater->WriteStatus(object), 200);
    // The list is exact: thresholds, byte and file counts, times, errors and flags must all be
    // absent while the record holds its defaults.
    EXPECT_EQ(Names(object), (std::vector<std::string>{"playable", "progress", "playable_progress", "download_rate",
                                                        "download_remaining", "state"}));
    EXPECT_EQ(UpdaterTesting::Number(object, "state"), 1008.0);
}

struct StatusCase {
    const char* name;
    UpdaterStatus status;
    std::string expected;
};

// Starts from a default record, so each case sets only the fields that matter to it.
UpdaterStatus With(std::function<void(UpdaterStatus&)> change) {
    UpdaterStatus status;
    change(status);
    return status;
}

TEST(UpdaterStatusTest, TheStatusObjectFollowsTheRecord) {
    // These two pieces open nearly every expected text; "thresholds" comes between them when the
    // record has some. The last case spells out the head itself because playable is true there.
    const std::string head = "{\"playable\":false,\"progress\":0.000000,\"playable_progress\":0.000000,";
    const std::string rates = "\"download_rate\":0.000000,\"download_remaining\":0.000000,";
    // The last threshold is never written: {0.25, 0.5, 1.0} gives [0.25, 0.5] and {1.0} gives an
    // empty array, while a record with no thresholds has no such member at all.
    const std::vector<StatusCase> cases = {
        {"one threshold", With([](UpdaterStatus& s) { s.thresholds = {1.0}; }),
         head + "\"thresholds\":[]," + rates + "\"state\":1008.000000}"},
        {"thresholds without the last",
         With([](UpdaterStatus& s) { s.thresholds = {0.25, 0.5, 1.0}; }),
         head + "\"thresholds\":[0.250000,0.500000]," + rates + "\"state\":1008.000000}"},
        {"an impediment over an error", With([](UpdaterStatus& s) {
             // Both an impediment and an error are set: the state is 1100 rather than the 1200 of
             // a plain error, yet the error and its message are still written.
             s.impeded = true;
             s.error = 2210;
             s.errorMessage = "disk";
         }),
         head + rates + "\"error\":2210.000000,\"error_message\":\"disk\",\"state\":1100.000000}"},
        {"an error", With([](UpdaterStatus& s) {
             // The error decides the state, 1200, although a phase is set too. With no message in
             // the record, "error_message" is left out.
             s.error = 2151;
             s.phase = kPhasePreparing;
         }),
         head + rates + "\"error\":2151.000000,\"state\":1200.000000}"},
        {"byte sums of both patchers", With([](UpdaterStatus& s) {
             // The two patchers are added slot by slot: totals 10+100, 20+200, 30+300 and current
             // 1+4, 2+5, 3+6. The sums appear without thresholds, unlike the patcher's totals
             // alone in the next case.
             s.patchBytesTotals = {10, 20, 30};
             s.patchBytesCurrent = {1, 2, 3};
             s.looseBytesTotals = {100, 200, 300};
             s.looseBytesCurrent = {4, 5, 6};
         }),
         head + rates +
             "\"update_bytes_total\":[110.000000,220.000000,330.000000],"
             "\"update_bytes_current\":[5.000000,7.000000,9.000000],\"state\":1008.000000}"},
        {"the patcher's bytes need the thresholds", With([](UpdaterStatus& s) { s.patchBytesTotals = {10, 20, 30}; }),
         head + rates + "\"state\":1008.000000}"},
        {"the patcher's own bytes", With([](UpdaterStatus& s) {
             // The same patcher totals as in the case before, but now with thresholds, so they are
             // written, and unchanged since there are no loose file bytes to add.
             s.thresholds = {0.5, 0.75, 1.0};
             s.patchBytesTotals = {10, 20, 30};
             s.patchBytesCurrent = {10, 0, 0};
         }),
         head + "\"thresholds\":[0.500000,0.750000]," + rates +
             "\"update_bytes_total\":[10.000000,20.000000,30.000000],"
             "\"update_bytes_current\":[10.000000,0.000000,0.000000],\"state\":1008.000000}"},
        {"everything else", With([](UpdaterStatus& s) {
             // Some members are named differently from their fields: the patch file counts appear
             // as "update_total" and "update_current", and needsMigration as "needs_rebase". The
             // finished phase gives state 1004.
             s.playable = true;
             s.downloadTotals = {1, 2, 3};
             s.downloadCurrent = {1, 0, 0};
             s.patchFileTotals = {4, 5, 6};
             s.patchFileCurrent = {4, 1, 0};
             s.timePlayable = 7;
             s.timeComplete = 9;
             s.phase = kPhaseFinished;
             s.patchApplicationComplete = true;
             s.downloadComplete = true;
             s.backgroundDownloadAvailable = true;
             s.baseline = "base";
             s.needsMigration = true;
         }),
         "{\"playable\":true,\"progress\":0.000000,\"playable_progress\":0.000000," + rates +
             "\"download_total\":[1.000000,2.000000,3.000000],\"download_current\":[1.000000,0.000000,0.000000],"
             "\"update_total\":[4.000000,5.000000,6.000000],\"update_current\":[4.000000,1.000000,0.000000],"
             "\"time_playable\":7.000000,\"time_complete\":9.000000,\"state\":1004.000000,"
             "\"patch_application_complete\":true,\"download_complete\":true,"
             "\"background_download_available\":true,\"baseline\":\"base\",\"needs_rebase\":true}"},
    };
    for (const StatusCase& c : cases) {
        json::Object object;
        WriteUpdaterStatus(c.status, object);
        EXPECT_EQ(Text(object), c.expected) << c.name;
    }
}

// A form that takes bodies with a "form" object, finalized by "finalized": true.
class ScriptedHandshake : public InstallerHandshaking {
public:
    bool Parse(const json::Object& body, const std::string&) override {
        json::Object form;
        // A body without a "form" object is refused before finalized_ is touched, so an unrelated
        // post cannot change whether the form is finished.
        if (!Json::GetObject(body, "form", form)) {
            return false;
        }
        bool finalized = false;
        // Worked out anew for each accepted body: a form posted without the flag, or with false,
        // makes the handshake unfinalized again.
        finalized_ = Json::GetBool(body, "finalized", finalized) && finalized;
        return true;
    }
    // Ignores the second object and returns the newest form alone, so a later post replaces
    // earlier answers instead of adding to them.
    json::Object MergeAnswers(const json::Object& body, const json::Object&) override {
        json::Object form;
        Json::GetObject(body, "form", form);
        return form;
    }
    void Write(json::Object& response, const std::string& uid) override { Json::SetString(response, "form_for", uid); }
    bool IsFinalized() const override { return finalized_; }

private:
    bool finalized_ = false;
};

class FormEnvironment : public UpdaterTesting::ScriptedEnvironment {
public:
    // Makes a new handshake on each call, so the finalized flag of one task never leaks into
    // another.
    InstallerHandshakingPtr CreateHandshake() override { return std::make_shared<ScriptedHandshake>(); }
};

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// One task's life: the bodies are posted in order, and answers must hold one entry for each body
// because both are read with the same index. The mode, saved text and requeue answer are checked
// once, after the last post.
struct PostCase {
    const char* name;
    bool update;                      // a task made from a "patch on demand" product, else by uid
    std::vector<std::string> bodies;  // posted in order
    std::vector<int32_t> answers;
    int32_t mode;
    std::string saved;                // SaveConfig's object afterwards
    bool requeue;
};

TEST(UpdaterStatusTest, PostsChooseTheMethodAndAnswerTheForm) {
    // The last case shows the whole form path: the first post chooses the method and gets 201
    // because the form is not finalized, the second brings "/h" with the flag and gets 200, and
    // the saved config then holds "/h" and not "/g". In the case before it, the second body names
    // no method and still gets 200, as the method chosen first stays.
    const std::vector<PostCase> cases = {
        {"an update ignores the body", true, {"{\"update_method\":\"simple update\",\"form\":{}}"}, {200},
         kModeOnDemandUpdate, "{}", true},
        {"no method yet", false, {"{}"}, {400}, kModeUnknown, "{}", true},
        {"a method that is no text", false, {"{\"update_method\":5}"}, {400}, kModeUnknown, "{}", true},
        {"patch on demand in any case", false, {"{\"update_method\":\"Patch On Demand\"}"}, {200},
         kModeOnDemandInstall, "{\"config\":{}}", false},
        {"another method installs", false, {"{\"update_method\":\"simple update\"}"}, {200}, kModeInstall,
         "{\"config\":{}}", false},
        {"a body that is no form", false, {"{\"update_method\":\"simple update\"}", "{\"other\":1}"}, {200, 200},
         kModeInstall, "{\"config\":{}}", false},
        {"the form until it is finalized", false,
         {"{\"update_method\":\"patch on demand\",\"form\":{\"game_dir\":\"/g\"}}",
          "{\"form\":{\"game_dir\":\"/h\"},\"finalized\":true}"},
         {201, 200}, kModeOnDemandInstall, "{\"config\":{\"game_dir\":\"/h\"}}", true},
    };
    const std::string folder = UpdaterTesting::ScratchFolder("post");
    for (const PostCase& c : cases) {
        auto env = std::make_shared<FormEnvironment>();
        // Built from a product, the task already has its mode and ignores the posted method; built
        // from a uid, it has none until a post names one.
        OnDemandUpdaterPtr updater = c.update ? OnDemandUpdaterPtr(new OnDemandUpdater(UpdaterTesting::MakeGame(folder), env))
                                              : OnDemandUpdaterPtr(new OnDemandUpdater(std::string("game3"), env));
        for (size_t i = 0; i < c.bodies.size(); ++i) {
            json::Object reply;
            EXPECT_EQ(updater->HandlePost(Parse(c.bodies[i]), reply), c.answers[i]) << c.name << " post " << i;
            // A 201 carries the form for the client to fill in, written by the handshake with the
            // task's uid.
            if (c.answers[i] == 201) {
                EXPECT_EQ(Text(reply), "{\"form_for\":\"game3\"}") << c.name;
            }
            if (c.answers[i] == 400) {
                EXPECT_EQ(Text(reply), "{\"error\":2312.000000}") << c.name << ": the missing method is named";
            }
        }
        EXPECT_EQ(updater->GetMode(), c.mode) << c.name;
        json::Object saved;
        updater->SaveConfig("config", saved);
        EXPECT_EQ(Text(saved), c.saved) << c.name;
        json::Object reply;
        EXPECT_EQ(updater->ShouldRequeue(reply), c.requeue) << c.name;
        // Choosing an install method must have given the task a product under its own uid. A task
        // still without a method is left out, as the pointer is used here without a test.
        if (c.mode == kModeInstall || c.mode == kModeOnDemandInstall) {
            EXPECT_EQ(updater->GetProduct()->GetUid(), "game3") << c.name;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Duvaz

namespace Duvaz {
namespace {

// A POST changes the config while the database saves it (the main thread) and the run applies it.
TEST(UpdaterStatusTest, ThePostedConfigIsSavedWhileAnotherPostChangesIt) {
    auto env = std::make_shared<FormEnvironment>();
    OnDemandUpdaterPtr updater(new OnDemandUpdater(std::string("game3"), env));
    json::Object reply;
    // Chooses the method and stores a first form before the saver starts. No body in this test is
    // finalized, so the form stays open and later posts keep changing the config.
    ASSERT_EQ(updater->HandlePost(Parse("{\"update_method\":\"patch on demand\",\"form\":{\"a\":\"first\"}}"), reply), 201);
    std::atomic<bool> done{false};
    // Saves without pause until told to stop. What it reads is dropped, since the text depends on
    // timing; the point is that both threads use the config at once.
    std::thread saver([&] {
        while (!done.load()) {
            json::Object saved;
            updater->SaveConfig("config", saved);
        }
    });
    // Each post replaces the whole value with 40 equal letters, cycling through the alphabet. That
    // is longer than the usual string libraries store in place, so every change also replaces heap
    // memory that an unguarded reader could still be copying.
    for (int i = 0; i < 200; ++i) {
        json::Object answer;
        updater->HandlePost(Parse("{\"form\":{\"a\":\"" + std::string(40, static_cast<char>('a' + i % 26)) + "\"}}"),
                            answer);
    }
    done = true;
    // Joined before the last save, so that save sees the final config with no other thread at
    // work.
    saver.join();
    json::Object saved;
    updater->SaveConfig("config", saved);
    // The last round has i = 199, and 199 % 26 is 17, so the saved text must contain 40 times the
    // letter 'r'.
    EXPECT_NE(Text(saved).find(std::string(40, static_cast<char>('a' + 199 % 26))), std::string::npos);
}

}  // namespace
}  // namespace Duvaz
