// The report dialog application's localised texts: its table "ZentrovaError" and the keys its own
// logic uses, and the process-wide Localizer over the running program's bundle.
#pragma once

#include <array>
#include <string>

#include "report-dialog/Localization/Localizer.h"

namespace Zentrova::Localization {

inline constexpr const char* kReportTable = "ZentrovaError";

// The keys by index; those the logic does not use stay listed for the window layouts.
inline constexpr std::array<const char*, 20> kReportTextKeys = {
    "APP_TITLE",                 // 0: the dialog's title without a product name
    "DEFAULT_MESSAGE",           // 1: the dialog's message when none is given
    "DEFAULT_PROMPT",            // 2
    "CLOSE_BUTTON_NAME",         // 3
    "CLOSE_BUTTON_TOOLTIP",      // 4
    "REOPEN_BUTTON_NAME",        // 5
    "REOPEN_BUTTON_TOOLTIP",     // 6
    "REPAIR_BUTTON_NAME",        // 7
    "REPAIR_BUTTON_TOOLTIP",     // 8
    "SEND_CHECKBOX_NAME",        // 9
    "SEND_CHECKBOX_TOOLTIP",     // 10
    "UUID_DESCRIPTION",          // 11
    "SEND_FAILED_DIALOG_TITLE",  // 12: the alert after a failed upload
    "SEND_FAILED_DIALOG_TEXT",   // 13
    "OK_BUTTON_NAME",            // 14: the OK button of every alert
    "CANCEL_BUTTON_NAME",        // 15
    "SEND_BUTTON_NAME",          // 16
    "DONE_BUTTON_NAME",          // 17
    "QUIT_BUTTON_NAME",          // 18
    "RETRY_BUTTON_NAME",         // 19: the retry button of the failed-upload alert
};
inline constexpr const char* kAddAttachmentKey = "ADD_ATTACHMENT";                       // the add-attachment panel
inline constexpr const char* kSummaryValidationFailedKey = "SUMMARY_VALIDATION_FAILED";  // the empty-summary sheet

// The text of the key with that index from the report table, as the localizer finds it; the
// empty text for an index outside the table.
std::string LocalizedTextByIndex(const Localizer& localizer, int index);

// The running program's bundle resources ("<bundle>/Contents/Resources"); "" when the program does
// not lie in a bundle.
std::string MainBundleResourcesFolder();
// One Localizer for the process over MainBundleResourcesFolder() and the system's languages, made on
// first use (main thread).
Localizer& MainLocalizer();

}  // namespace Zentrova::Localization
