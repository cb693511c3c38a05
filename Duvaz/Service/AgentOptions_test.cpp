/*
 * Runs the argument parser and the restart-text joiner over literal argument lists and checks the
 * record, the messages and the log text that come out. Each parse fills a local AgentOptions, so
 * the tests do not go through the process-wide record and can run in any order. Element 0 stands
 * for the program, so the options under test begin at element 1.
 */
#include "Duvaz/Service/AgentOptions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Duvaz/Log/LogTestSupport.h"
#include "System/Log/Log.h"
#include "System/Platform/Folders.h"

namespace Duvaz {
namespace {

// One row: the arguments, the values the record must hold after them, and whether a message about
// a non-decimal number must appear.
struct OptionCase {
    std::vector<std::string> args;
    int32_t port;
    int32_t parentPort;
    bool elevated;
    std::string session;
    bool malformed;
};

TEST(AgentOptionsTest, ParsesTheTable) {
    // Numbers take the first matching element (7001), texts the last ("b"). "7x" sets 7 yet counts
    // as malformed. "--adminport=0" leaves the choice to "--betaport", giving 6882 without
    // elevation, while 1120 wins over it. With a session size of 64, 63 characters fit and 64 do
    // not, so "a" stays.
    const OptionCase cases[] = {
        {{"agent", "--PORT=7000"}, 7000, 0, false, "", false},
        {{"agent", "--port=abc"}, 0, 0, false, "", true},
        {{"agent", "--port="}, 0, 0, false, "", true},
        {{"agent", "--port=7x"}, 7, 0, false, "", true},
        {{"agent", "--port=7001", "--port=7002"}, 7001, 0, false, "", false},
        {{"agent", "--adminport=0", "--betaport=6882"}, 0, 6882, false, "", false},
        {{"agent", "--AdminPort=1120", "--betaport=6882"}, 0, 1120, true, "", false},
        {{"agent", "--session=a", "--session=b"}, 0, 0, false, "b", false},
        {{"agent", "--session=a", "--session=" + std::string(64, 'x')}, 0, 0, false, "a", false},
        {{"agent", "--session=" + std::string(63, 'y')}, 0, 0, false, std::string(63, 'y'), false},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.args.back());
        AgentOptions options;
        std::vector<std::string> messages;
        ParseAgentArguments(c.args, &options, false, &messages);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.parentPort, c.parentPort);
        EXPECT_EQ(options.elevated, c.elevated);
        EXPECT_EQ(options.session, c.session);
        bool sawMalformed = false;
        for (const std::string& message : messages) {
            // A row may bring other messages as well, such as one for the overlong session, so
            // only the wording for numbers is looked for.
            sawMalformed = sawMalformed || message.find("does not hold a decimal number") != std::string::npos;
        }
        EXPECT_EQ(sawMalformed, c.malformed);
    }
}

TEST(AgentOptionsTest, FlagsAndTexts) {
    AgentOptions options;
    ParseAgentArguments({"agent", "--ALLOWGAMEPOST", "--allowexternip", "--nohttpauth", "--testagentadmin",
                         "--show", "--turnstileall", "--db_path=/tmp/a.db", "--Locale=deDE", "--autoclosedelay=30",
                         "--crashdelay=5"},
                        &options, false);
    EXPECT_TRUE(options.allowGamePost && options.allowExternIp && options.noHttpAuth && options.testAgentAdmin &&
                options.show && options.turnstileAll);
    EXPECT_EQ(options.dbPath, "/tmp/a.db");
    EXPECT_EQ(options.locale, "deDE");
    EXPECT_EQ(options.autoCloseDelay, 30);
    EXPECT_EQ(options.crashDelay, 5);

    AgentOptions defaults;
    // 32 characters miss the locale size of 32 by one, so the default stays.
    ParseAgentArguments({"agent", "--show=1", "--locale=" + std::string(32, 'l')}, &defaults, false);
    EXPECT_FALSE(defaults.show) << "a flag with a value is not the flag";
    EXPECT_EQ(defaults.locale, "enUS");
    EXPECT_EQ(defaults.autoCloseDelay, 10);
}

TEST(AgentOptionsTest, RootNeverTurnsAuthorizationOff) {
    AgentOptions options;
    std::vector<std::string> messages;
    ParseAgentArguments({"agent", "--nohttpauth"}, &options, true, &messages);
    EXPECT_FALSE(options.noHttpAuth);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("root"), std::string::npos);
}

TEST(AgentOptionsTest, LogsEveryArgumentFromTheProgramOn) {
    std::string folder;
    ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("duvaz-options-", &folder));
    Zentrova::Log::SetLogDirectory(folder.c_str());
    AgentOptions options;
    ParseAgentArguments({"/opt/Duvaz.app/Contents/MacOS/Duvaz", "--port=7000", "", "with 'quotes' and %d"}, &options,
                        false);
    // Read while the log directory still names the temporary folder.
    const std::string log = Testing::ReadRunLog(kDuvazLog);
    Zentrova::Log::SetLogDirectory(nullptr);
    std::filesystem::remove_all(folder);
    size_t last = 0;
    for (const char* line : {"Argument[0]: '/opt/Duvaz.app/Contents/MacOS/Duvaz'\n", "Argument[1]: '--port=7000'\n",
                             "Argument[2]: ''\n", "Argument[3]: 'with 'quotes' and %d'\n"}) {
        // Each search starts at the previous hit, so the lines must stand in argument order. A
        // missing line leaves last alone and the remaining ones are still checked.
        const size_t at = log.find(line, last);
        EXPECT_NE(at, std::string::npos) << line << log;
        last = at == std::string::npos ? last : at;
    }
}

TEST(AgentOptionsTest, JoinsRestartArguments) {
    std::string joined;
    JoinArguments(&joined, {"agent", "--port=1", std::string(2000, 'z')});
    // The cut applies to each element, not to the joined text: 8 + 1 + 1023 characters come out.
    EXPECT_EQ(joined, "--port=1\n" + std::string(1023, 'z'));
}

}  // namespace
}  // namespace Duvaz
