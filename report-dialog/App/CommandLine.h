// The report application's command line, read into the process's report record. Options match
// after lower-casing; a flag takes no value, every other option takes the next argument. Any other
// argument is the pending option's value or, with none pending, a report file (the first one becomes
// the report, later ones attachments). An argument that begins with "-" is always an option, even
// where a value was awaited; an empty argument ends the reading; "-psn_..." is passed over.
#pragma once

#include <string>
#include <vector>

#include "report-dialog/Core/Report.h"

// What the command line says beyond the record.
struct CommandLineExtras {
    std::string locale;          // "-locale"
    std::string fieldsFolder;    // "-veridexfields", at most 259 characters
};

// The value an option waits for; 0 for none.
enum PendingValue : int {
    kPendingNone = 0,
    kPendingAttachment,
    kPendingFrom,
    kPendingHttpUrl,
    kPendingIconId,
    kPendingIconPath,
    kPendingLocale,
    kPendingMessage,
    kPendingPid,
    kPendingPlatform,
    kPendingProduct,
    kPendingReopen,
    kPendingRepair,
    kPendingFieldsFolder,
};

// Handles one argument; answers the value the next argument is awaited for.
int ParseErrorDialogArgument(const char* argument, int pending, CReport* report, CommandLineExtras* extras);
// Reads the arguments behind the program's name (arguments[0] is passed over).
void ReadCommandLine(const std::vector<std::string>& arguments, CReport* report, CommandLineExtras* extras);

// A platform's name as the tracker writes it ("Windows", "Mac", "Linux", "PS3", "Xbox360", "PS4",
// "XOne", matched without regard to case), else the text as it is.
std::string PlatformName(const char* text);
