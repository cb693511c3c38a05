/*
 * Checks ReadServerLimits through a table that pairs each setting name with a reader of its field,
 * so the same loops serve limits of different integer types. Every store is local to its test or
 * loop round, so a value stored in one case cannot satisfy another. The last test sends the log to
 * a temporary folder and looks there for the line about a refused value.
 */
#include "Duvaz/Service/ServerLimits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Settings/Settings.h"
#include "System/Log/Log.h"
#include "System/Platform/Folders.h"

namespace Duvaz {
namespace {

// Every limit as one number, so one table covers them all.
struct LimitField {
    const char* setting;
    int64_t (*read)(const HttpServerLimits&);
};

// The names must match those in ReadServerLimits letter for letter, since the store compares names
// exactly. A limit left out of this table is not covered by the loops below.
const LimitField kFields[] = {
    {"http_io_timeout_ms", [](const HttpServerLimits& l) { return static_cast<int64_t>(l.ioTimeoutMs); }},
    {"http_request_timeout_ms", [](const HttpServerLimits& l) { return static_cast<int64_t>(l.requestTimeoutMs); }},
    {"http_max_header_bytes", [](const HttpServerLimits& l) { return static_cast<int64_t>(l.maxHeadBytes); }},
    {"http_max_body_bytes", [](const HttpServerLimits& l) { return static_cast<int64_t>(l.maxBodyBytes); }},
    {"http_max_active_jobs", [](const HttpServerLimits& l) { return static_cast<int64_t>(l.maxActiveJobs); }},
    {"http_max_body_bytes_in_flight",
     [](const HttpServerLimits& l) { return static_cast<int64_t>(l.maxBodyBytesInFlight); }},
    {"http_backlog", [](const HttpServerLimits& l) { return static_cast<int64_t>(l.backlog); }},
    {"http_worker_idle_ms", [](const HttpServerLimits& l) { return l.workerIdleMs; }},
};

TEST(ServerLimitsTest, BuiltInBacklogAndWorkerIdleTime) {
    const HttpServerLimits builtIn;
    EXPECT_EQ(builtIn.backlog, 128);
    EXPECT_EQ(builtIn.workerIdleMs, 30000);
}

std::string Document(const char* name, const std::string& value) {
    return std::string("<settings><setting name=\"") + name + "\" value=\"" + value + "\"/></settings>";
}

TEST(ServerLimitsTest, WithoutSettingsTheBuiltInLimitsHoldAndAreStored) {
    Settings settings;
    const HttpServerLimits builtIn;
    const HttpServerLimits read = ReadServerLimits(settings);
    for (const LimitField& field : kFields) {
        EXPECT_EQ(field.read(read), field.read(builtIn)) << field.setting;
        // The empty default exposes a value that was never stored: the backlog must come back as
        // "128", not as "".
        EXPECT_EQ(settings.GetString(field.setting, ""), std::to_string(field.read(builtIn))) << field.setting;
    }
}

TEST(ServerLimitsTest, EachSettingDecidesItsLimitAndOnlyIts) {
    const HttpServerLimits builtIn;
    for (const LimitField& field : kFields) {
        // A fresh store for each round, because documents only add and override: in a shared one
        // the 4321 of earlier rounds would still be set.
        Settings settings;
        ASSERT_TRUE(settings.SetConfigXml(Document(field.setting, "4321")));
        const HttpServerLimits read = ReadServerLimits(settings);
        for (const LimitField& other : kFields) {
            // Both loops walk kFields by reference, so equal addresses mean the same limit.
            EXPECT_EQ(other.read(read), &other == &field ? 4321 : other.read(builtIn))
                << other.setting << " with " << field.setting << " set";
        }
    }
}

TEST(ServerLimitsTest, ValuesThatAreNoLimitKeepTheBuiltInOneAndAreLogged) {
    std::string folder;
    ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("duvaz-limits-", &folder));
    Zentrova::Log::SetLogDirectory(folder.c_str());
    const HttpServerLimits builtIn;
    for (const char* value : {"0", "-5", "abc"}) {
        Settings settings;
        ASSERT_TRUE(settings.SetConfigXml(Document("http_max_body_bytes", value)));
        EXPECT_EQ(ReadServerLimits(settings).maxBodyBytes, builtIn.maxBodyBytes) << value;
    }
    const std::string log = Testing::ReadRunLog(kAgentErrorsLog);
    EXPECT_NE(log.find("Setting \"http_max_body_bytes\" is -5, which is no limit; the server keeps " +
                       std::to_string(builtIn.maxBodyBytes) + ".\n"),
              std::string::npos)
        << log;
    Zentrova::Log::SetLogDirectory(nullptr);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Duvaz
