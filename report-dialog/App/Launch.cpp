/*
 * Splits a command line into words and starts the program the first word names. LaunchCommandLine
 * feeds the words from SplitCommandLine to the executable lookup and stops before spawning when
 * there are none or the lookup fails.
 */
#include "report-dialog/App/Launch.h"

#include "System/Platform/Process.h"
#include "System/Process/Process.h"

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = '\0';
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
            } else if (c == '\\' && i + 1 < text.size()) {
                if (text[i + 1] != quote) {
                    word += c;  // kept with the next character
                }
                // Taking both characters at once keeps the second from closing the run or starting
                // another escape: in "a\\" the pair stays whole and the last quote closes the run.
                word += text[++i];
            } else if (c != '\\') {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
            continue;
        }
        // Set before the quote test, so that a pair of quotes with nothing inside still yields an
        // empty word.
        inWord = true;
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\') {
            if (i + 1 < text.size()) {
                word += text[++i];
            }
        } else {
            word += c;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

bool LaunchCommandLine(const std::string& commandLine) {
    const std::vector<std::string> words = SplitCommandLine(commandLine);
    if (words.empty()) {
        return false;
    }
    Zentrova::Platform::SpawnRequest request;
    if (!Zentrova::Process::ResolveLaunchExecutable(words[0].c_str(), &request.executable)) {
        return false;
    }
    request.arguments = words;
    // The resolved file replaces the typed first word, so the program gets the path it was really
    // started from as its argv[0].
    request.arguments[0] = request.executable;
    request.newSession = true;
    int32_t pid = 0;
    return Zentrova::Platform::SpawnProcess(request, &pid, nullptr);
}
