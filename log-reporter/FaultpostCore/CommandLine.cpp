/*
 * Turns the argument list into an Options in one pass from left to right. An option with a value
 * consumes the argument behind it, so the index then moves by two. Values over the limit are
 * treated in two ways: a build text is shortened, while a path is dropped and its field stays as
 * it was.
 */
#include "log-reporter/FaultpostCore/CommandLine.h"

#include <cstdlib>

#include "System/String/String.h"

namespace Faultpost {

namespace {

bool Is(const std::string& argument, const char* option) {
    return Zentrova::String::EqualNoCase(argument.c_str(), option);
}

void KeepPath(const std::string& value, std::string* out) {
    if (value.size() <= kMaxPathBytes) {
        *out = value;
    }
}

std::string CutText(std::string text, size_t max) {
    if (text.size() > max) {
        size_t cut = max;
        // text[cut] is the first byte to go; while it is a UTF-8 continuation byte the cut moves
        // back. With 254 letters and a two-byte character, 255 steps to 254 and the character goes
        // whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    return text;
}

}  // namespace

Options ParseArguments(const std::vector<std::string>& arguments) {
    Options options;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty()) {
            break;
        }
        const bool hasValue = i + 1 < arguments.size();
        if (Is(argument, "-project") || Is(argument, "-build") || Is(argument, "-dialog") || Is(argument, "-dialogexe")) {
            if (!hasValue) {
                continue;
            }
            // Taken without a look at its content: "-build -project 3" gives the build "-project",
            // and "3" is then read as the log file.
            const std::string& value = arguments[++i];
            if (Is(argument, "-project")) {
                options.project = std::atoi(value.c_str());
            } else if (Is(argument, "-build")) {
                options.build = CutText(value, kMaxBuildBytes);
            } else if (Is(argument, "-dialog")) {
                KeepPath(value, &options.messageFile);
            } else {
                KeepPath(value, &options.helperProgram);
            }
        } else if (Is(argument, "-dialogonly")) {
            options.messageOnly = true;
        } else if (argument.compare(0, 5, "-psn_") == 0) {
            // added by the system's launcher
        } else {
            KeepPath(argument, &options.logFile);
        }
    }
    return options;
}

}  // namespace Faultpost
