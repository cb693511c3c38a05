/*
 * Checks the download side of the agent from its arithmetic up to its resources: the speed window
 * and limits, the engine's saved settings and start gate, the status objects and listeners, and
 * the background download with its posts. Most engine checks push JSON in through one call and
 * read the effect back through another. The fixtures build logs, collector, database and engine in
 * that order and take them down in reverse, because the engine and the database are reached
 * through static calls and would otherwise leak from one test into the next. Nothing here
 * downloads real data; progress and errors are fed in by hand.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/DownloadEngine/Downloads/Backfill.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadResource.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/DownloadEngine/Downloads/DownloaderComponent.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/DownloadEngine/Downloads/StatusInfo.h"
#include "Duvaz/Json/Reader.h"
#include "Duvaz/Json/Writer.h"
#include "Duvaz/Resource/GarbageCollector.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Settings/Settings.h"
#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "Shared/Shared/BitTorrent/Texts.h"
#include "System/Log/Log.h"

namespace Duvaz {
namespace {

// Text that does not yield an object comes back as an empty object, because the reader's result is
// not looked at. A mistyped literal in a table therefore shows up as missing members, not as a
// parse failure.
json::Object ParseObject(const std::string& text) {
    json::UnknownElement element;
    json::Reader::Read(element, text);
    const json::Object* object = element.As<json::Object>();
    return object != nullptr ? *object : json::Object();
}

// Both sides of a comparison are written by the same writer, so the spacing and line breaks in the
// raw literals do not matter; a difference in members or values does.
std::string Text(const json::UnknownElement& element) {
    std::string out;
    json::Writer::Write(element, out);
    return out;
}

// A temporary folder for the logs and a resource database that saves nothing, and a fresh engine.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/duvaz-downloads-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Zentrova::Log::SetLogDirectory(folder_.c_str());
        ResourceGarbageCollector::Initialize(collector_);
        database_ = ResourceDatabase::Open((folder_ + "/agent.db").c_str(), false, false, false);
        ASSERT_NE(database_, nullptr);
        DownloadEngine::CreateInstance(engine_);
        ASSERT_TRUE(engine_);
    }
    // The fixture gives up its own reference before the instance is destroyed, so that it does not
    // keep the engine alive. The database goes before the collector, and the log files are closed
    // before their folder is deleted.
    void TearDown() override {
        engine_.Reset();
        DownloadEngine::DestroyInstance();
        ResourceDatabase::Shutdown();
        collector_.Reset();
        Zentrova::Log::CloseAllFiles(0);
        Zentrova::Log::SetLogDirectory(nullptr);
        // With an error code, remove_all reports a failure instead of throwing, so a leftover file
        // cannot turn a passing test into a failing one.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Saves whatever is pending, so the next question sees only what comes after.
    void ClearFlush() {
        if (database_->HasUnsavedFlush()) {
            database_->Flush();
        }
    }

    std::string folder_;
    ResourceGarbageCollector::Ptr collector_;
    // A plain pointer that the fixture does not release: Open hands it out and the static Shutdown
    // ends its use.
    ResourceDatabase* database_ = nullptr;
    DownloadEngine::Ptr engine_;
};


// ---- The speed window and the limits ---------------------------------------------------------------

TEST(SpeedWindowTest, ElevenPushesKeepTheLastTenAndTheirAverage) {
    SpeedWindow window;
    // Eleven values go into ten slots, so the eleventh, 110, wraps round and replaces the 10 in
    // slot 0.
    for (int64_t value = 10; value <= 110; value += 10) {
        window.Push(value);
    }
    // The values left are 20 to 110, which add up to 650; divided by the ten slots that is 65.
    EXPECT_EQ(window.Average(), 65);
    // Listed by slot and not by age: the newest sample stands first, and the oldest one, 20, is in
    // slot 1.
    const int64_t expected[SpeedWindow::kCapacity] = {110, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    for (int32_t slot = 0; slot < SpeedWindow::kCapacity; ++slot) {
        EXPECT_EQ(window.Sample(slot), expected[slot]) << slot;
    }
    SpeedWindow two;
    two.Push(7);
    two.Push(8);
    // 7 and 8 add up to 15, and 15 / 2 is cut to 7 by the integer division. Dividing by the full
    // capacity would give 1.
    EXPECT_EQ(two.Average(), 7) << "only the pushed slots count";
}

TEST(SpeedWindowTest, ConversionsClampAndAZeroPeakGivesTheMinimumUpload) {
    // Converting a NaN or an out-of-range double straight to an integer is undefined in C++, so
    // these inputs need an answer of their own: 0 for NaN, the nearest bound for the rest. Values
    // in range lose their fraction toward zero, which is why -41.9 gives -41 and not -42.
    EXPECT_EQ(ClampToInt32(std::nan("")), 0);
    EXPECT_EQ(ClampToInt32(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ClampToInt32(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ClampToInt32(41.9), 41);
    EXPECT_EQ(ClampToInt32(-41.9), -41);
    // The upload follows the ratio of the peaks: 40000 * 50000 / 100000 = 20000. A tiny ratio, as
    // in the last row, is lifted to the 10000 passed as minimum, and a huge one is held at the
    // int32 maximum. A download limit of zero or less turns both limits to 0, while 5000 is raised
    // to 20000. The 77 must not show up in any result.
    const struct {
        int32_t download;
        int64_t peakDown;
        int64_t peakUp;
        std::pair<int32_t, int32_t> expected;
    } rows[] = {
        {0, 100000, 50000, {0, 0}},
        {-5, 100000, 50000, {0, 0}},
        {5000, 0, 0, {20000, 20000}},
        {40000, 100000, 50000, {40000, 20000}},
        {40000, 0, 50000, {40000, 10000}},
        {40000, 1, std::numeric_limits<int64_t>::max(), {40000, std::numeric_limits<int32_t>::max()}},
        {40000, 100000000, 1, {40000, 10000}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ComputeUploadLimit(row.download, 77, 20000, 10000, row.peakDown, row.peakUp), row.expected)
            << row.download << " " << row.peakDown << " " << row.peakUp;
    }
}

TEST_F(EngineTest, PostsOfDownLimitsDeriveTheUploadFromTheSavedPeaks) {
    // The same derivation as in the table above, now through a post. In the second row the post
    // names its own upload limit, which is taken as it is: 7 stays 7 and is not lifted to the
    // minimum of 10000.
    const struct {
        const char* saved;
        const char* post;
        std::pair<int32_t, int32_t> row1;
    } rows[] = {
        {R"({"maxspeed": 100000, "maxupspeed": 50000})", R"({"down_limit": 40000})", {40000, 20000}},
        {R"({"maxspeed": 100000, "maxupspeed": 50000})", R"({"down_limit": 40000, "up_limit": 7})", {40000, 7}},
        {R"({"maxspeed": 0, "maxupspeed": 0})", R"({"down_limit": 5000})", {20000, 20000}},
        {R"({"maxspeed": 0, "maxupspeed": 50000})", R"({"down_limit": 40000})", {40000, 10000}},
        {R"({"maxspeed": 0, "maxupspeed": 0})", R"({"down_limit": 0})", {0, 0}},
    };
    for (const auto& row : rows) {
        engine_->ApplySpeedSettings(ParseObject(row.saved));
        // Puts both limits at a value that no row expects. A post that did nothing would leave {1,
        // 1} and fail, and no row can pass on what the row before it left behind.
        engine_->ApplySpeedSettings(ParseObject(R"({"down_limit": 1, "up_limit": 1})"));
        engine_->ChangeLimits(ParseObject(row.post));
        EXPECT_EQ(engine_->GetLimits(kDownloadUpdate), row.row1) << row.saved << " " << row.post;
    }
}

TEST_F(EngineTest, OnlyAChangedLimitAsksForASave) {
    ClearFlush();
    // These are the values a fresh engine already holds, so the post is valid but changes nothing.
    engine_->ChangeLimits(ParseObject(R"({"down_limit": 0, "backfill_down_limit": 20000, "backfill_up_limit": 10000})"));
    EXPECT_FALSE(database_->HasUnsavedFlush()) << "the stored limits";
    // An upload limit posted for the background row is kept as given, although 1000 is below the
    // 10000 that bounds a derived one.
    engine_->ChangeLimits(ParseObject(R"({"backfill_down_limit": 30000, "backfill_up_limit": 1000})"));
    EXPECT_TRUE(database_->HasUnsavedFlush());
    EXPECT_EQ(engine_->GetLimits(kDownloadBackground), std::make_pair(30000, 1000));
    ClearFlush();
    // The first two members repeat what is stored, and the mistyped one is skipped; it must count
    // neither as a change nor as a zero.
    engine_->ChangeLimits(ParseObject(R"({"backfill_down_limit": 30000, "backfill_up_limit": 1000, "up_limit": "x"})"));
    EXPECT_FALSE(database_->HasUnsavedFlush());
}

TEST_F(EngineTest, TheSavedStateRoundTripsAndOnlyWellTypedMembersCount) {
    // The untouched engine's state serves twice: here it pins the defaults, and further down it is
    // the reference that bad input must leave unchanged.
    json::Object fresh;
    engine_->GetSpeedSettings(fresh);
    EXPECT_EQ(Text(fresh),
              Text(ParseObject(R"({"maxspeed": 0, "maxupspeed": 0, "avgspeed": 0, "workspeed": 0,
                  "ignorespeedtest": false, "p2penabled": true, "backfill_down_limit": 20000,
                  "backfill_up_limit": 10000, "down_limit": 0, "up_limit": 0})")));

    // An element that is no object, and members of the wrong type, are passed over without
    // touching the values already held.
    engine_->ApplySpeedSettings(json::UnknownElement(json::Array()));
    engine_->ApplySpeedSettings(ParseObject(R"({"maxspeed": "9", "down_limit": true})"));
    json::Object unchanged;
    engine_->GetSpeedSettings(unchanged);
    EXPECT_EQ(Text(unchanged), Text(fresh));

    engine_->ApplySpeedSettings(ParseObject(R"({"avgspeed": 300})"));
    EXPECT_EQ(engine_->GetWorkSpeed(), 300) << "avgspeed alone is pushed";
    // The window holds 300 from the step before, and 100 joins it: (300 + 100) / 2 = 200. Had the
    // 5000 been pushed as well, the average would be 1800.
    engine_->ApplySpeedSettings(ParseObject(R"({"workspeed": 100, "avgspeed": 5000})"));
    EXPECT_EQ(engine_->GetWorkSpeed(), 200) << "workspeed is pushed, avgspeed is not";

    // The speed settings drop fractions, so 100000.9 is saved as 100000. No workspeed or avgspeed
    // is given, so the window keeps its average of 200. The limits 1 to 4 come back as they are:
    // loading a saved state applies no minimum.
    engine_->ApplySpeedSettings(ParseObject(R"({"maxspeed": 100000.9, "maxupspeed": 50000, "ignorespeedtest": true,
        "p2penabled": false, "backfill_down_limit": 1, "backfill_up_limit": 2, "down_limit": 3, "up_limit": 4})"));
    json::Object saved;
    engine_->GetSpeedSettings(saved);
    EXPECT_EQ(Text(saved),
              Text(ParseObject(R"({"maxspeed": 100000, "maxupspeed": 50000, "avgspeed": 0, "workspeed": 200,
                  "ignorespeedtest": true, "p2penabled": false, "backfill_down_limit": 1,
                  "backfill_up_limit": 2, "down_limit": 3, "up_limit": 4})")));
    engine_->ApplyP2PEnabled(true);
}

TEST_F(EngineTest, RecordedSpeedsKeepThePeaksAndPushATenthOfThePeakAtLeast) {
    engine_->RecordDownloadSpeed(1000);
    // 50 is less than a tenth of the peak of 1000, so 100 goes into the window in its place. The
    // speed itself is still remembered as 50, which is what avgspeed shows.
    engine_->RecordDownloadSpeed(50);
    engine_->RecordUploadSpeed(70);
    engine_->RecordUploadSpeed(20);
    json::Object out;
    engine_->GetSpeedSettings(out);
    EXPECT_EQ(engine_->GetPeakDownloadSpeed(), 1000);
    EXPECT_EQ(Text(out["avgspeed"]), Text(json::Number(50)));
    // The later and lower 20 does not pull the upload peak down from 70.
    EXPECT_EQ(engine_->GetPeakUploadSpeed(), 70);
    EXPECT_EQ(engine_->GetWorkSpeed(), (1000 + 100) / 2);
}

// A configuration copies its limits from the engine's row for the kind asked for, so the
// background one starts with 20000 and 10000, and the unthrottled one has a download limit of 0.
// Its connection limit comes from the engine's own configuration.
TEST_F(EngineTest, ConfigurationsTakeTheRowOfTheirKind) {
    auto background = engine_->CreateTorrentConfiguration(kDownloadBackground);
    ASSERT_TRUE(background);
    EXPECT_EQ(background->GetKind(), 2);
    EXPECT_EQ(background->GetDownloadLimit(), 20000);
    EXPECT_EQ(background->GetUploadLimit(), 10000);
    EXPECT_EQ(background->GetConnectionLimit(), engine_->GetConfiguration().GetConnectionsLimit());
    auto plain = engine_->CreateTorrentConfiguration(kDownloadUnthrottled);
    EXPECT_EQ(plain->GetDownloadLimit(), 0);
    // A kind that has no row gives an empty pointer, so a caller that passes on a number from
    // outside has to test the result.
    EXPECT_FALSE(engine_->CreateTorrentConfiguration(3));
    EXPECT_FALSE(engine_->CreateTorrentConfiguration(-1));
}

TEST_F(EngineTest, AnAddWaitsForTheStartAndAnAgentThatNeverStartsFailsAtOnce) {
    // Has to be set before the start is signalled, because the waiting add creates the downloader
    // as soon as it may go on.
    engine_->SetDownloaderParameterHook(Shared::BitTorrent::Testing::RestrictToLoopbackOnAFreePort);
    auto config = engine_->CreateTorrentConfiguration(kDownloadUnthrottled);
    // The torrent file does not exist, so the add returns null whether it waited or not. What
    // proves the wait is the flag below and the missing downloader, not the return value.
    const std::string missing = folder_ + "/none.torrent";
    // Written by the second thread and read by this one while both run, hence atomic.
    std::atomic<bool> returned{false};
    std::thread early([&] {
        EXPECT_EQ(engine_->AddTorrentFromFile(nullptr, missing.c_str(), folder_.c_str(), config, true), nullptr);
        returned = true;
    });
    // The network event and a limit change never wait for the start.
    engine_->OnNetworkDown();
    engine_->OnNetworkUp();
    engine_->ChangeLimits(ParseObject(R"({"down_limit": 0})"));
    // Gives the second thread time to reach the wait. If it is slow to start, the check below
    // still passes, so a busy machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "an add before the start waits";
    EXPECT_FALSE(engine_->HasDownloader());
    // Must come before the join: the second thread sits in its add until the start is signalled,
    // and joining first would hang the test.
    engine_->SignalStart();
    early.join();
    EXPECT_TRUE(engine_->HasDownloader()) << "the add went on after the start";
}

TEST_F(EngineTest, AnElevatedAgentsAddsFailWithoutWaiting) {
    engine_->DeclineStart();
    auto config = engine_->CreateTorrentConfiguration(kDownloadUnthrottled);
    // Called on the test's own thread, with no other thread left to signal a start, so an add that
    // waited here would hang.
    EXPECT_EQ(engine_->AddTorrentFromFile(nullptr, "/nonexistent.torrent", "/tmp", config, true), nullptr);
    EXPECT_FALSE(engine_->HasDownloader());
    DownloaderObj download(config, std::string("/nonexistent.torrent"), folder_);
    EXPECT_FALSE(download.RunDownload());
}

// ---- Status flags and status objects ---------------------------------------------------------------

class RecordingStatus : public StatusInfo {
public:
    // Notes the call and then passes it on, so the object keeps behaving like a real status while
    // the test sees the order of the calls and which of the two setters was used.
    void SetErrorCode(int32_t code) override {
        calls.push_back("error " + std::to_string(code));
        StatusInfo::SetErrorCode(code);
    }
    void SetImpediment(int32_t code) override {
        calls.push_back("impediment " + std::to_string(code));
        StatusInfo::SetImpediment(code);
    }
    std::vector<std::string> calls;
};

// Builds a status as the torrent library would report it, with the bytes wanted, the bytes already
// there and a word of flag bits.
Shared::BitTorrent::TorrentStatus StatusWith(int64_t wanted, int64_t done, uint32_t flags = 0) {
    Shared::BitTorrent::TorrentStatus status;
    status.SetWanted(wanted, done);
    status.SetFlag(flags);
    return status;
}

TEST(StatusFlagsTest, FlagWordsGiveOneCodeAndAnImpedimentClearsOnce) {
    // Several bits can be set at once but only one code comes out, so the order of the tests
    // matters: 1 wins over 512, and 2 wins over 512 as well. Bits without a code of their own,
    // such as 8 or 1 << 14, give 0.
    const struct {
        uint32_t flags;
        int32_t code;
    } rows[] = {{0, 0}, {1, 803}, {512, 801}, {1 | 512, 803}, {2 | 512, 2213}, {4, 2213}, {8 | 32 | 8192, 0},
                {1u << 14, 0}};
    for (const auto& row : rows) {
        EXPECT_EQ(StatusFlagsCode(row.flags), row.code) << row.flags;
    }
    Zentrova::Lock::RefPtr<RecordingStatus> first(new RecordingStatus);
    Zentrova::Lock::RefPtr<RecordingStatus> second(new RecordingStatus);
    // 803 is sent as an impediment and 2213 as an error. The first report without flags then sends
    // a single impediment 0 and the second sends nothing, so the fact that one is pending is kept
    // per status object.
    ReportStatusFlags(*first, 1 | 512);
    ReportStatusFlags(*first, 2 | 512);
    ReportStatusFlags(*second, 0);
    ReportStatusFlags(*first, 0);
    ReportStatusFlags(*first, 0);
    EXPECT_EQ(first->calls, (std::vector<std::string>{"impediment 803", "error 2213", "impediment 0"}));
    EXPECT_TRUE(second->calls.empty()) << "another download's impediment is not this one's";
}

TEST(StatusInfoTest, BytesFillTheSectionsInOrderAndAreCountedOnce) {
    Zentrova::Lock::RefPtr<StatusInfo> status(new StatusInfo);
    EXPECT_EQ(status->GetProgress(), 0.0) << "before the sections";
    SectionRecord record;
    record.size[0] = 100;
    record.size[1] = 200;
    record.size[2] = 300;
    status->SetSections(record, nullptr);
    // 250 bytes fill section 0 with its 100, leave 150 for section 1 and nothing for section 2.
    status->OnProgress(StatusWith(600, 250));
    EXPECT_EQ(status->GetSectionDone(0), 100);
    EXPECT_TRUE(status->IsSectionComplete(0));
    EXPECT_EQ(status->GetSectionDone(1), 150);
    EXPECT_EQ(status->GetSectionDone(2), 0);
    EXPECT_DOUBLE_EQ(status->GetProgress(), 250.0 / 600.0);

    // Bytes that go (a piece that failed its check) and come back are not counted twice.
    status->OnProgress(StatusWith(600, 200));
    status->OnProgress(StatusWith(600, 250));
    EXPECT_EQ(status->GetSectionDone(1), 150);
    EXPECT_EQ(status->GetSectionDone(2), 0);
    // Falling from 250 to 200 and rising again adds nothing; counting each rise would have given
    // 300.
    EXPECT_EQ(status->GetTotalBytes(), 250);

    status->OnProgress(StatusWith(600, 600));
    for (int32_t section = 0; section < 3; ++section) {
        EXPECT_TRUE(status->IsSectionComplete(section)) << section;
        EXPECT_EQ(status->GetSectionDone(section), record.size[section]) << section;
    }
    EXPECT_DOUBLE_EQ(status->GetProgress(), 1.0);
    EXPECT_EQ(status->GetSectionSizeTotal(), 600);

    Zentrova::Lock::RefPtr<StatusInfo> empty(new StatusInfo);
    // With all sizes at 0 the progress must be 0.0 and not the result of dividing zero by zero.
    empty->SetSections(SectionRecord(), nullptr);
    EXPECT_EQ(empty->GetProgress(), 0.0);
    EXPECT_TRUE(empty->IsSectionComplete(0)) << "a section of size 0 is complete at once";
    SectionRecord negative;
    // A negative size is taken as 0, so completing the download cannot leave a section with a
    // negative count of bytes done.
    negative.size[1] = -5;
    Zentrova::Lock::RefPtr<StatusInfo> completed(new StatusInfo);
    completed->SetSections(negative, nullptr);
    completed->OnDownloadComplete();
    EXPECT_EQ(completed->GetSectionSize(1), 0);
    EXPECT_EQ(completed->GetSectionDone(1), 0);
}

// Listens on both interfaces and turns nearly every callback into one line of text, so a test can
// compare kinds, arguments and order in a single vector. One object can be registered for either
// interface, which is why the tests name the registry they add it to.
class RecordingListener : public UpdateListener, public PieceListener {
public:
    void OnError(int32_t source, int32_t code) override { Add("error", source, code); }
    void OnImpediment(int32_t source, int32_t code) override { Add("impediment", source, code); }
    void OnProgress(int32_t source, ReportingStages section, int64_t done) override {
        calls.push_back("progress " + std::to_string(source) + " " + std::to_string(section) + " " +
                        std::to_string(done));
    }
    // Only the source and the sizes are written down; the last argument is left out and so is not
    // checked by these tests.
    void OnInitialized(int32_t source, const std::vector<int64_t>& sizes, double) override {
        std::string text = "initialized " + std::to_string(source);
        for (int64_t size : sizes) {
            text += " " + std::to_string(size);
        }
        calls.push_back(text);
    }
    void OnSectionComplete(int32_t source, int32_t section) override { Add("section", source, section); }
    void OnComplete(int32_t source) override { calls.push_back("complete " + std::to_string(source)); }
    void OnPieceComplete(int32_t piece, bool flag) override { Add("piece", piece, flag ? 1 : 0); }
    void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>& files, int32_t pieceSize) override {
        calls.push_back("files " + std::to_string(files.size()) + " " + std::to_string(pieceSize));
    }
    void OnPriorityInfo(const Zentrova::Lock::RefPtr<PieceListHolder>&) override { calls.push_back("list"); }
    // Left out of the record, so a rate report cannot disturb an expected list.
    void OnDownloadRate(int32_t) override {}
    void OnTorrentReady() override { calls.push_back("ready"); }
    void OnDownloadComplete() override { calls.push_back("finished"); }

    // Hands over the list and leaves an empty one, so each expectation covers just the calls since
    // the one before.
    std::vector<std::string> Take() { return std::exchange(calls, {}); }
    std::vector<std::string> calls;

private:
    void Add(const char* what, int64_t a, int64_t b) {
        calls.push_back(std::string(what) + " " + std::to_string(a) + " " + std::to_string(b));
    }
};

TEST(StatusHandlerTest, MissingBytesAreWalkedFromTheLastSectionDown) {
    Zentrova::Lock::RefPtr<DownloaderComponent::StatusHandler> handler(new DownloaderComponent::StatusHandler);
    handler->SetSource(2);
    RecordingListener listener;
    handler->ListenerRegistry<UpdateListener>::AddListener(&listener);
    SectionRecord record;
    record.size[0] = 100;
    record.size[1] = 200;
    record.size[2] = 300;
    handler->SetSections(record, nullptr);
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"initialized 2 100 200 300"}));

    // 600 - 350 = 250 bytes are missing. They are charged to section 2 first, which leaves it 300
    // - 250 = 50 done. Nothing is left to charge to sections 1 and 0, so those are reported as
    // full and complete, in falling order.
    handler->OnProgress(StatusWith(600, 350));
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"progress 2 2 50", "progress 2 1 200", "section 2 1",
                                                          "progress 2 0 100", "section 2 0"}));
    handler->OnProgress(StatusWith(600, 200));
    EXPECT_TRUE(listener.Take().empty()) << "more bytes missing than before change nothing";
    // The last bytes bring only the overall completion; section 2 gets no event of its own here.
    handler->OnProgress(StatusWith(600, 600));
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"complete 2"}));

    // One missing byte after the completion puts section 2 back at 299. Sections 0 and 1,
    // announced as complete before, are not announced again. The flag 512 becomes impediment 801
    // and follows the progress.
    handler->OnProgress(StatusWith(600, 599, 512));
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"progress 2 2 299", "impediment 2 801"}));
    handler->OnProgress(StatusWith(600, 599, 0));
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"progress 2 2 299", "impediment 2 0"}));

    // With everything already there, the sizes announced are what is left to fetch, 0 each, and
    // not the sizes of the sections. Each section and then the whole are reported complete at
    // once, this time in rising order, without waiting for a progress call.
    SectionRecord whole = record;
    for (int section = 0; section < 3; ++section) {
        whole.done[section] = whole.size[section];
    }
    handler->SetSections(whole, nullptr);
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"initialized 2 0 0 0", "section 2 0", "section 2 1",
                                                          "section 2 2", "complete 2"}));
    // The registry was given the address of a local object that is destroyed before the handler,
    // so it has to be taken out first.
    handler->ListenerRegistry<UpdateListener>::RemoveListener(&listener);
}

TEST(StatusHandlerTest, PiecesAndTheEndGoToPieceListeners) {
    Zentrova::Lock::RefPtr<DownloaderComponent::StatusHandler> handler(new DownloaderComponent::StatusHandler);
    RecordingListener listener;
    handler->ListenerRegistry<PieceListener>::AddListener(&listener);
    handler->OnPieceDone(7);
    handler->SetSections(SectionRecord(), nullptr);
    handler->OnDownloadComplete();
    // The end arrives as two calls: the finish, and then a piece event whose flag is true.
    // Ordinary pieces carry false, so a listener must look at the flag before it takes the number
    // 0 for a real piece.
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"piece 7 0", "list", "finished", "piece 0 1"}));
    // Every file list makes the torrent ready, checked or not; the list carries the piece length.
    handler->SetPieceRanges({{0, 3, "/tmp/a.kvr"}, {3, 4, "/tmp/b.kvr"}}, 16384);
    handler->OnVerifyStarted();
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"files 2 16384", "ready", "ready"}));
    handler->ListenerRegistry<PieceListener>::RemoveListener(&listener);

    // A component listening to another's pieces stops when that download ends.
    auto config = Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>(new Downloader::TorrentConfiguration);
    Zentrova::Lock::RefPtr<DownloaderComponent> component(new DownloaderComponent("/x.torrent", "/tmp", config));
    handler->ListenerRegistry<PieceListener>::AddListener(component.Get());
    EXPECT_TRUE(component->IsActive());
    // This handler has already reported an end once above; a second call still reaches listeners
    // that were added since.
    handler->OnDownloadComplete();
    EXPECT_FALSE(component->IsActive());
    handler->ListenerRegistry<PieceListener>::RemoveListener(component.Get());

    // The stage bounds of the update are the download's thresholds.
    component->SetPieces({5, 9});
    EXPECT_EQ(config->GetFirstThreshold(), 5);
    EXPECT_EQ(config->GetSecondThreshold(), 9);
    std::vector<int32_t> taken;
    // New pieces are handed out once. The first call fills the vector and returns true, the next
    // one finds nothing new and returns false until more are set.
    EXPECT_TRUE(component->TakeNewPieces(&taken));
    EXPECT_EQ(taken, (std::vector<int32_t>{5, 9}));
    EXPECT_FALSE(component->TakeNewPieces(&taken));
}

TEST(DownloaderTest, ErrorsBecomeStatusCodesUntilTheDownloadStops) {
    auto config = Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>(new Downloader::TorrentConfiguration);
    Zentrova::Lock::RefPtr<DownloaderObj> download(new DownloaderObj(config, std::string("/x.torrent"), "/games/a"));
    // A download made from a torrent file adds the closing slash to its save path. The one made
    // from bytes in memory, at the end of this test, keeps the path as it was given.
    EXPECT_EQ(download->GetSavePath(), "/games/a/");
    Zentrova::Lock::RefPtr<RecordingStatus> status(new RecordingStatus);
    download->SetStatus(status.Get());
    // Lack of space is an impediment, something the download can recover from, and so goes through
    // the other setter. Both storage failures share 2212, and the tracker failure has 2210.
    download->OnError(Shared::BitTorrent::InsufficientSpaceFree);
    download->OnError(Shared::BitTorrent::CouldNotInitializeStorage);
    download->OnError(Shared::BitTorrent::CouldNotWriteStorage);
    download->OnError(Shared::BitTorrent::CouldNotConnectToTracker);
    EXPECT_EQ(status->calls,
              (std::vector<std::string>{"impediment 801", "error 2212", "error 2212", "error 2210"}));
    download->StopDownload();
    EXPECT_FALSE(download->IsActive());
    download->OnError(Shared::BitTorrent::CouldNotConnectToTracker);
    download->OnStatusFlag(512);
    EXPECT_EQ(status->calls.size(), 4u) << "a stopped download ignores errors and flags";
    DownloaderObj memory(config, std::vector<char>{'d', 'e'}, "/games/b");
    EXPECT_EQ(memory.GetSavePath(), "/games/b");
}

// ---- The background download ----------------------------------------------------------------------

class BackfillTest : public EngineTest {
protected:
    // The base part runs first because the handler and its configuration are built on a living
    // engine.
    void SetUp() override {
        EngineTest::SetUp();
        product_ = new Product("g1", false);
        product_->SetInstallDir(folder_ + "/game");
        handler_ = CreateBackfillHandler(product_, true);
        // A view of the object that handler_ keeps alive, typed so that the tests reach its own
        // members. It is valid only as long as handler_ is held, so TearDown clears it first.
        backfill_ = dynamic_cast<BackfillDownloader*>(handler_.Get());
        ASSERT_NE(backfill_, nullptr);
    }
    void TearDown() override {
        backfill_ = nullptr;
        handler_.Reset();
        product_.Reset();
        EngineTest::TearDown();
    }
    // Returns the status number of the answer; the reply object is filled by the call and stays
    // empty when the post is accepted.
    int32_t Post(const std::string& body, json::Object& reply) { return backfill_->HandlePost(ParseObject(body), reply); }

    ProductPtr product_;
    AsyncHandlerPtr handler_;
    BackfillDownloader* backfill_ = nullptr;
};

TEST_F(BackfillTest, ControlMembersAreAppliedInOrderAndTheFirstRefusalAnswers) {
    // The rows share one handler, so their effects add up. A refused member is sent back with its
    // value next to error 2311. A stray "a" among the bins is tolerated, while a wrong type for
    // local_limit refuses the post.
    const struct {
        const char* body;
        int32_t status;
        const char* reply;
    } rows[] = {
        {"{}", 200, "{}"},
        {R"({"set_thresholds": [10]})", 400, R"({"error": 2311, "set_thresholds": [10]})"},
        {R"({"set_thresholds": [10, -1]})", 400, R"({"error": 2311, "set_thresholds": [10, -1]})"},
        {R"({"set_thresholds": [10, 20, 30]})", 200, "{}"},
        {R"({"local_limit": "x"})", 400, R"({"error": 2311, "local_limit": "x"})"},
        {R"({"local_limit": 5, "stop_at_bin": 2, "prioritize_bins": [3, "a"], "prioritize_files": []})", 200, "{}"},
        {R"({"paused": true, "download_limit": "x"})", 400, R"({"error": 2311, "download_limit": "x"})"},
    };
    for (const auto& row : rows) {
        json::Object reply;
        EXPECT_EQ(Post(row.body, reply), row.status) << row.body;
        json::Object expected = ParseObject(row.reply);
        // The error text's other members are the error helper's; compare the two that matter.
        for (const auto& member : expected) {
            const auto found = reply.Find(member.name);
            // Stops the test here when the member is missing, because the next line reads through
            // the iterator.
            ASSERT_NE(found, reply.end()) << row.body << " " << member.name;
            EXPECT_EQ(Text(found->element), Text(member.element)) << row.body;
        }
    }
    EXPECT_TRUE(backfill_->IsHeld()) << "the member before the refused one was applied";
    // Still the list from the accepted row: the refused ones neither replaced nor shortened it.
    EXPECT_EQ(backfill_->GetConfiguration()->GetThresholds(), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(backfill_->GetConfiguration()->GetStopAtBin(), 2);
}

TEST_F(BackfillTest, ADownloadLimitGivesTheConfigurationItsOwnPair) {
    json::Object reply;
    // The fraction is cut, so 5000.7 is stored as 5000. The one number sets both directions, and
    // the configuration leaves the engine's background row for limits of its own.
    ASSERT_EQ(Post(R"({"download_limit": 5000.7})", reply), 200);
    const auto& config = backfill_->GetConfiguration();
    EXPECT_EQ(config->GetKind(), kDownloadOwnLimits);
    EXPECT_EQ(config->GetDownloadLimit(), 5000);
    EXPECT_EQ(config->GetUploadLimit(), 5000);
    // Puts the kind back by hand as a marker. If the second post were applied again, it would
    // switch the kind to own limits and the marker would be gone.
    config->SetKind(kDownloadBackground);
    ASSERT_EQ(Post(R"({"download_limit": 5000})", reply), 200);
    EXPECT_EQ(config->GetKind(), kDownloadBackground) << "the same limit changes nothing";

    json::Object saved;
    backfill_->SaveConfig("config", saved);
    EXPECT_EQ(Text(saved), Text(ParseObject(R"({"config":{"paused":false,"download_limit":5000,"background_download":true}})")));
    EXPECT_TRUE(ReadBackgroundDownloadFlag(ParseObject(R"({"background_download": true})")));
    // Only a real boolean counts; the number 1 is read as false.
    EXPECT_FALSE(ReadBackgroundDownloadFlag(ParseObject(R"({"background_download": 1})")));
    EXPECT_EQ(config->GetTags().back(), "NEXT");
    // The second argument of the factory decides about the closing NEXT tag: the fixture passes
    // true, this handler false.
    AsyncHandlerPtr plain = CreateBackfillHandler(product_, false);
    EXPECT_NE(dynamic_cast<BackfillDownloader*>(plain.Get())->GetConfiguration()->GetTags().back(), "NEXT");
}

TEST_F(BackfillTest, TheStatusShowsImpedimentsAndErrorsAsStates) {
    // The state follows from the code: 1008 without one, 1100 for the impediment 801 and 1200 for
    // the error 2212. The error member is written only when there is a code. The limit of 20000 is
    // the engine's background default, since nothing was posted.
    const struct {
        int32_t code;
        const char* expected;
    } rows[] = {
        {0, R"({"max_speed":0,"download_limit":20000,"paused":false,"progress":0,"state":1008})"},
        {801, R"({"max_speed":0,"download_limit":20000,"paused":false,"progress":0,"error":801,"state":1100})"},
        {2212, R"({"max_speed":0,"download_limit":20000,"paused":false,"progress":0,"error":2212,"state":1200})"},
    };
    for (const auto& row : rows) {
        backfill_->GetStatusInfo()->SetErrorCode(row.code);
        json::Object status;
        EXPECT_EQ(backfill_->WriteStatus(status), 200);
        EXPECT_EQ(Text(status), Text(ParseObject(row.expected))) << row.code;
    }
    // The two completion members are absent from the rows above and appear once the product's
    // fields are true.
    product_->fields.downloadComplete = true;
    product_->fields.backgroundDownloadComplete = true;
    backfill_->GetStatusInfo()->SetErrorCode(0);
    json::Object done;
    backfill_->WriteStatus(done);
    EXPECT_EQ(Text(done), Text(ParseObject(R"({"max_speed":0,"download_limit":20000,"paused":false,"progress":0,)"
                                           R"("state":1008,"background_download_complete":true,"download_complete":true})")));
    json::Object details;
    backfill_->WriteDownloadInfo(details);
    EXPECT_EQ(Text(details), "{}") << "details only while running";
}

TEST_F(BackfillTest, DownloadSettingsShowRunningBackgroundDownloadsAndTheEngine) {
    ResourcePtr root(new BackfillRootResource(UriKey("/backfill", true)));
    // The download resource below gets no reference to this root, so the root is put into the
    // database under its key.
    database_->Insert(UriKey("/backfill", true), NodePtr(root.Get()));
    ASSERT_TRUE(root->AddChild(ResourcePtr(AsyncTaskResource::Create("g1", handler_).Get())));
    Zentrova::Lock::RefPtr<DownloadResource> download(new DownloadResource(UriKey("/agent/download", true)));

    RequestContext context;
    ResourceResponse idle;
    download->OnGet(context, idle);
    EXPECT_EQ(idle.status, 200);
    ASSERT_NE(idle.body.Find("g1"), idle.body.end());
    EXPECT_EQ(Text(idle.body["g1"]), Text(json::Object())) << "no details while the download is not running";
    EXPECT_NE(idle.body.Find("workspeed"), idle.body.end());

    // Set by hand, with no torrent behind it. That is enough to make the details appear, so the
    // test checks the names and order of the members and not their values.
    backfill_->state = kBackfillRunning;
    ResourceResponse running;
    download->OnGet(context, running);
    const auto entry = running.body.Find("g1");
    ASSERT_NE(entry, running.body.end());
    const json::Object* details = entry->element.As<json::Object>();
    ASSERT_NE(details, nullptr);
    std::vector<std::string> names;
    for (const auto& member : *details) {
        names.push_back(member.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"total", "completed", "downloaded", "download_rate", "local_address",
                                               "public_address", "p2p_download", "p2p_download_rate",
                                               "direct_download", "direct_download_rate", "uploaded", "upload_rate"}));
    // Back to idle, since nothing was really started that could end by itself.
    backfill_->state = kBackfillIdle;

    const json::Object body = ParseObject(R"({"backfill_down_limit": 30000, "backfill_up_limit": 3000})");
    // The context only points at the body, so the object has to live until the post has returned.
    context.body = &body;
    ResourceResponse posted;
    download->OnPost(context, posted);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(engine_->GetLimits(kDownloadBackground), std::make_pair(30000, 3000));

    // The saved state is the engine's, and a load gives it back.
    json::Object saved;
    download->SaveState(saved);
    // Overwrites the limit with 1 before the load, so the 30000 checked afterwards can only have
    // come from the saved state. The load is given the inner "download" member and not the whole
    // object.
    engine_->ApplySpeedSettings(ParseObject(R"({"backfill_down_limit": 1})"));
    ASSERT_TRUE(download->LoadState(saved["download"]));
    EXPECT_EQ(engine_->GetLimits(kDownloadBackground), std::make_pair(30000, 3000));
    // Undoes the links made at the top, so that neither the root nor the database still holds the
    // handler when the fixture is taken down.
    root->DetachChildren();
    database_->Remove(UriKey("/backfill", true));
}

TEST(PostPriorityTest, MissingOrMistypedPrioritiesAreTheDefault) {
    // The priority has to be an object with its own members. A bare number such as 5 is not taken
    // as the value, and the defaults of 700 and false stand.
    const struct {
        const char* body;
        int32_t value;
        bool head;
    } rows[] = {
        {"{}", 700, false},
        {R"({"priority": 5})", 700, false},
        {R"({"priority": {"value": 300, "insert_at_head": true}})", 300, true},
    };
    for (const auto& row : rows) {
        const Concurrency::PrioritySetting setting = ReadPostPriority(ParseObject(row.body));
        EXPECT_EQ(setting.value, row.value) << row.body;
        EXPECT_EQ(setting.insert_at_head, row.head) << row.body;
    }
}

}  // namespace
}  // namespace Duvaz
