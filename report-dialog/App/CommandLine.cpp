/*
 * Reads the arguments one at a time as a small state machine whose only state is the pending
 * value. An option found in the table sets its flag bits and answers what the next argument is
 * awaited for; an argument without a hyphen is stored according to that state, which then returns
 * to none. Most values land in the report record, while the locale and the fields folder go to the
 * extras.
 */
#include "report-dialog/App/CommandLine.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "report-dialog/Fields/FieldLists.h"

namespace {

struct Option {
    const char* name;
    uint32_t flag;  // set for a flag
    int pending;    // the value awaited otherwise
};

// A row has either flag bits or a pending value, never both. Names are compared whole, so the
// order of the rows doesn't affect the result.
const Option kOptions[] = {
    {"-attachment", 0, kPendingAttachment},
    {"-auto", kReportAutomatic, kPendingNone},
    {"-from", 0, kPendingFrom},
    {"-httpurl", 0, kPendingHttpUrl},
    {"-iconid", 0, kPendingIconId},
    {"-iconpath", 0, kPendingIconPath},
    {"-locale", 0, kPendingLocale},
    {"-message", 0, kPendingMessage},
    {"-nobug", kReportMessageOnly, kPendingNone},
    {"-nocancel", kReportNoCancel, kPendingNone},
    {"-pid", 0, kPendingPid},
    {"-platform", 0, kPendingPlatform},
    {"-product", 0, kPendingProduct},
    {"-reopen", 0, kPendingReopen},
    {"-repair", 0, kPendingRepair},
    {"-simple", kReportSimple, kPendingNone},
    {"-veridexfields", 0, kPendingFieldsFolder},
};

void TakeValue(int pending, const char* value, CReport* report, CommandLineExtras* extras) {
    switch (pending) {
        case kPendingAttachment:
            report->AddFile(value, false);
            break;
        case kPendingFrom:
            report->SetField(kFieldEnteredBy, value, -1);
            break;
        case kPendingHttpUrl:
            report->uploadUrl = value;
            break;
        case kPendingIconId:
            // atoi takes the leading digits: "12abc" gives 12, and a text without any gives 0.
            report->iconId = atoi(value);
            break;
        case kPendingIconPath:
            report->iconPath = value;
            break;
        case kPendingLocale:
            extras->locale = value;
            break;
        case kPendingMessage:
            report->message = value;
            break;
        case kPendingPid:
            report->processId = static_cast<uint32_t>(atoi(value));
            break;
        case kPendingPlatform: {
            // The key and the field both get the normalized name, so "xbox360" is stored as
            // "Xbox360" in each.
            const std::string name = PlatformName(value);
            report->AddKey("OS.Platform", name.c_str(), -1, true);
            report->SetField(kFieldPlatform, name.c_str(), -1);
            break;
        }
        case kPendingProduct:
            report->product = value;
            break;
        case kPendingReopen:
            report->reopenCommand = value;
            break;
        case kPendingRepair:
            report->repairCommand = value;
            break;
        case kPendingFieldsFolder:
            extras->fieldsFolder = std::string(value).substr(0, kFieldFolderMaxChars);
            break;
        // kPendingNone arrives here: an argument that no option waits for is taken as a file.
        default:
            report->AddFile(value, true);
    }
}

}  // namespace

std::string PlatformName(const char* text) {
    static const char* const kPlatforms[] = {"Windows", "Mac", "Linux", "PS3", "Xbox360", "PS4", "XOne"};
    for (const char* platform : kPlatforms) {
        if (strcasecmp(text, platform) == 0) {
            return platform;
        }
    }
    return text;
}

int ParseErrorDialogArgument(const char* argument, int pending, CReport* report, CommandLineExtras* extras) {
    if (argument[0] != '-') {
        TakeValue(pending, argument, report, extras);
        return kPendingNone;
    }
    for (const Option& option : kOptions) {
        if (strcasecmp(argument, option.name) == 0) {
            // For an option with a value the flag is 0 and this changes nothing. The returned
            // state replaces the old one, so an option still waiting for its value loses it.
            report->flags |= option.flag;
            return option.pending;
        }
    }
    // An unknown option also clears the pending value: in "-message -other x" the x is taken as a
    // file.
    return kPendingNone;  // unknown options are passed over
}

void ReadCommandLine(const std::vector<std::string>& arguments, CReport* report, CommandLineExtras* extras) {
    int pending = kPendingNone;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty()) {
            break;
        }
        // Tested before the parser, which would treat it as an unknown option and drop the pending
        // value. As it is, "-message -psn_0_1 Hello" still sets the message to "Hello".
        if (strncasecmp(argument.c_str(), "-psn_", 5) == 0) {
            continue;
        }
        pending = ParseErrorDialogArgument(argument.c_str(), pending, report, extras);
    }
}
