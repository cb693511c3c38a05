/*
 * Checks ParseArguments through a helper that supplies the program name: options mixed with log
 * paths, the ends of the list, and the byte limits. Each parse starts from fresh defaults, so the
 * cases do not depend on each other.
 */
#include "log-reporter/FaultpostCore/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using Faultpost::Options;
using Faultpost::ParseArguments;

Options Parse(std::vector<std::string> arguments) {
    // ParseArguments starts at index 1, so without this entry the first argument of a case would
    // be lost.
    arguments.insert(arguments.begin(), "Faultpost");
    return ParseArguments(arguments);
}

TEST(FaultpostCommandLine, OptionsAndTheLogFile) {
    const Options options = Parse({"-project", "5", "-build", "1.2", "log.txt"});
    EXPECT_EQ(options.project, 5);
    EXPECT_EQ(options.build, "1.2");
    EXPECT_EQ(options.logFile, "log.txt");
    EXPECT_FALSE(options.messageOnly);

    const Options all = Parse({"-PROJECT", "12abc", "-Dialog", "message.txt", "-DIALOGEXE", "helper", "first.log",
                               "-psn_0_12345", "-dialogonly", "second.log"});
    EXPECT_EQ(all.project, 12) << "read as atoi reads it";
    EXPECT_EQ(all.messageFile, "message.txt");
    EXPECT_EQ(all.helperProgram, "helper");
    EXPECT_TRUE(all.messageOnly);
    EXPECT_EQ(all.logFile, "second.log") << "a later log replaces an earlier one";
}

TEST(FaultpostCommandLine, EdgesOfTheArgumentList) {
    EXPECT_EQ(Parse({}).logFile, "");
    // atoi gives 0 for text without leading digits, the same value as when no project is passed.
    EXPECT_EQ(Parse({"-project", "x"}).project, 0);
    // The log stands first because behind "-build" it would be taken as the build.
    const Options trailing = Parse({"log.txt", "-build"});
    EXPECT_EQ(trailing.build, "") << "an option without its value is ignored";
    EXPECT_EQ(trailing.logFile, "log.txt");
    EXPECT_EQ(Parse({"a.log", "", "b.log"}).logFile, "a.log") << "an empty argument ends the list";
    EXPECT_EQ(Parse({"-build", "-project", "3"}).build, "-project") << "an option's value is taken as it is";
}

TEST(FaultpostCommandLine, Bounds) {
    const std::string longBuild(300, 'b');
    EXPECT_EQ(Parse({"-build", longBuild}).build, std::string(255, 'b'));
    std::string accented(254, 'x');
    accented += "\xC3\xA9";  // the character across the bound is dropped whole
    EXPECT_EQ(Parse({"-build", accented}).build, std::string(254, 'x'));
    // 1024 bytes is one over the limit, so the path is dropped and an earlier one stays; 1023
    // bytes still pass.
    const std::string longPath(1024, 'p');
    const std::string limitPath(1023, 'p');
    EXPECT_EQ(Parse({"kept.log", longPath}).logFile, "kept.log") << "a cut path would name another file";
    EXPECT_EQ(Parse({limitPath}).logFile, limitPath);
    EXPECT_EQ(Parse({"-dialog", longPath}).messageFile, "");
}

}  // namespace
