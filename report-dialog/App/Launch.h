// Starting the reopen and repair commands of a report: a command line split into words the way a
// shell would quote them, its first word a program file or an application bundle, started with
// posix_spawn and an argument vector (never through a shell) in a session of its own.
#pragma once

#include <string>
#include <vector>

// Blanks (space, tab) separate words outside quotes. A double or single quote opens a run the same
// quote closes; inside it the other quote is ordinary and blanks belong to the word. Outside a run a
// backslash makes the next character ordinary; inside one it does so only for the run's own quote
// and is otherwise kept with the next character. A backslash at the very end is dropped.
std::vector<std::string> SplitCommandLine(const std::string& text);

// Starts the command's program with the other words as its arguments; false for an empty command, a
// program that is neither a regular file nor a bundle with one, or one that cannot be started.
bool LaunchCommandLine(const std::string& commandLine);
