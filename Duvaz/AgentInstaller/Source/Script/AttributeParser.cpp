/*
 * Turns the text of a conflict attribute into a kind and a message, and later turns that pair into
 * a status for a file already at the installer path. ConflictResolution::Parse looks the keyword
 * up in a table shared by its calls; ReplaceFile tests the kinds in a fixed order, and the first
 * match returns. The error for names that an AttributeParser table lacks is also built here,
 * outside the template.
 */
#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

namespace {

// The lambda fills the map once, on the first call; after that it is const and only read.
const NameValueMap& ConflictKeywords() {
    static const NameValueMap keywords = [] {
        NameValueMap map;
        map.InitWithPairs("warn", ConflictResolution::kWarn, "already_installed", ConflictResolution::kAlreadyInstalled,
                          "replace", ConflictResolution::kReplace, "overlay_folders", ConflictResolution::kOverlayFolders,
                          static_cast<const char*>(nullptr));
        return map;
    }();
    return keywords;
}

}  // namespace

// The name goes in as a format argument, so braces or percent signs in it come out unchanged. A
// null name prints as empty quotes.
InstallerStatus MakeUnrecognizedAttributeStatus(const char* name) {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, FormatString("Unrecognized attribute \"%s\". (AttributeParser::Parse)",
                                                     name != nullptr ? name : ""));
    return status;
}

InstallerStatus ConflictResolution::Parse(const char* text, ConflictResolution* out) {
    std::string keyword = GetDelimitedField(text, '/', 0);
    // Stored before the keyword is checked, so "bogus/kept" fails but still leaves "kept" as the
    // message.
    out->message = GetDelimitedField(text, '/', 1);
    int32_t kind = kWarn;
    if (ConflictKeywords().Find(keyword.c_str(), &kind)) {
        out->kind = kind;
        return InstallerStatus();
    }
    out->kind = kWarn;
    InstallerStatus status;
    InstallerStatus::MakeError(
        &status, FormatLocalizedString("Unrecognized conflict resolution \"%s\". {ContactTechSupport} "
                                       "(ConflictResolution::Parse)",
                                       text != nullptr ? text : ""));
    return status;
}

// The already-installed and overlay kinds return before the read-only check, so a read-only file
// does not change their outcome. Replace and warn are both stopped by it.
InstallerStatus ConflictResolution::ReplaceFile(const ConflictResolution& resolution, const std::string& installerPath,
                                                bool readOnly) {
    if (resolution.kind == kAlreadyInstalled) {
        std::string message = resolution.message;
        if (message.empty()) {
            std::string product = InstallerProductData::Instance().Expand("{DisplayProductName}");
            // The braces hold a key with %s still in it: the text is looked up first and the
            // product name filled in after, so "%s is installed" becomes "The Game is installed".
            message = FormatLocalizedString("{%sAlreadyInstalled}", product.c_str());
        }
        return InstallerStatus(kInstallerError, message, {108, ""});
    }
    if (resolution.kind == kOverlayFolders) {
        InstallerStatus status;
        InstallerStatus::MakeError(&status, FormatLocalizedString("Folder-overlay isn't a valid file conflict resolution "
                                                                  "strategy. {ContactTechSupport} "
                                                                  "(ConflictResolution::ReplaceFile)"));
        return status;
    }
    if (readOnly) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{File%sIsReadOnly}", ConvertToNativePath(installerPath).c_str()),
                               {108, ""});
    }
    if (resolution.kind == kReplace) {
        return InstallerStatus();
    }
    std::string message = resolution.message;
    if (message.empty()) {
        message = FormatLocalizedString("{File%sWillBeOverwritten}", ConvertToNativePath(installerPath).c_str());
    }
    // Reached by kWarn and by any kind value not tested above. A custom message goes out as it
    // stands, neither localized nor formatted.
    return InstallerStatus(kInstallerWarning, message);
}

const ConflictResolution& ConflictResolution::Replace() {
    static const ConflictResolution replace{kReplace, ""};
    return replace;
}

const ConflictResolution& ConflictResolution::Warn() {
    static const ConflictResolution warn{kWarn, ""};
    return warn;
}
