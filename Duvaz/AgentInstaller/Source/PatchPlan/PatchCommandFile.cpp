/*
 * Reads a patch command file from a patch archive, one key and value per line, and applies each
 * known key as it comes. A name table turns the key into a number, and a switch then fills
 * PatchCommandInfo, sets fields of the patcher or process-wide state, or checks versions of the
 * install. Results are merged, and the first error ends the reading; warnings let it go on. Some
 * keys look at what earlier lines have set, so the order of lines in the file matters.
 */
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"
#include "System/String/Text.h"
#include "Duvaz/Log/Log.h"
#include "System/String/String.h"

namespace {

// The values just link the name table to the switch in ReadPatchCommandFile. They start at 1, so
// the 0 that action starts with matches no key.
enum CommandKey : int32_t {
    kPatchIndex = 1,
    kFileVersionLessThan,
    kFileVersionEqualTo,
    kFileVersionNotEqualTo,
    kProductVersionLessThan,
    kProductVersionEqualTo,
    kProductVersionNotEqualTo,
    kSetLauncher,
    kLanguage,
    kTest,
    kComponentPatch,
    kUniversal,
    kTargetVersion,
    kPatchVersion,
    kClosedBetaHack,
    kIgnoreBackupKvr,
    kFixFonts,
    kComponent,
    kComponentVersionLessThan,
    kComponentVersionEqualTo,
    kComponentVersionNotEqualTo,
    kToolsPatch,
    kRepairlist,
    kProductCode,
    kDestBaseBuildNumber,
    kRoAPatchIndex,
    kSourceBaseBuildNumber,
    kSourceVersion,
    kStandaloneBundle,
    kAllowPatchSplitting,
    kDontRestartLauncher,
    kPatchType,
    kManifestFile,
    kStandalonePatch,
    kFileVersionGreaterThanEqual,
    kMigrationPatch,
};

// Built once, on the first call, and shared from then on. Names and values alternate and a null
// name closes the list, so a new key goes in as a pair before it, together with an enum value and
// a case in the switch.
const NameValueMap& CommandKeys() {
    static const NameValueMap keys = [] {
        NameValueMap map;
        map.InitWithPairs("PatchIndex", kPatchIndex, "FileVersionLessThan", kFileVersionLessThan, "FileVersionEqualTo",
                          kFileVersionEqualTo, "FileVersionNotEqualTo", kFileVersionNotEqualTo,
                          "ProductVersionLessThan", kProductVersionLessThan, "ProductVersionEqualTo",
                          kProductVersionEqualTo, "ProductVersionNotEqualTo", kProductVersionNotEqualTo, "SetLauncher",
                          kSetLauncher, "Language", kLanguage, "Test", kTest, "ComponentPatch", kComponentPatch,
                          "Universal", kUniversal, "TargetVersion", kTargetVersion, "PatchVersion", kPatchVersion,
                          "ClosedBetaHack", kClosedBetaHack, "IgnoreBackupKvr", kIgnoreBackupKvr, "FixFonts",
                          kFixFonts, "Component", kComponent, "ComponentVersionLessThan", kComponentVersionLessThan,
                          "ComponentVersionEqualTo", kComponentVersionEqualTo, "ComponentVersionNotEqualTo",
                          kComponentVersionNotEqualTo, "ToolsPatch", kToolsPatch, "Repairlist", kRepairlist,
                          "ProductCode", kProductCode, "DestBaseBuildNumber", kDestBaseBuildNumber, "RoAPatchIndex",
                          kRoAPatchIndex, "SourceBaseBuildNumber", kSourceBaseBuildNumber, "SourceVersion",
                          kSourceVersion, "StandaloneBundle", kStandaloneBundle, "AllowPatchSplitting",
                          kAllowPatchSplitting, "DontRestartLauncher", kDontRestartLauncher, "PatchType", kPatchType,
                          "ManifestFile", kManifestFile, "StandalonePatch", kStandalonePatch,
                          "FileVersionGreaterThanEqual", kFileVersionGreaterThanEqual, "MigrationPatch",
                          kMigrationPatch, static_cast<const char*>(nullptr));
        return map;
    }();
    return keys;
}

constexpr char kCommandFileLog[] = "Logs/RuzedOvizoveVoduz.log";

// For these two components the build number keys are ignored. The test sees the component read so
// far, so a component line further down does not undo a number already taken.
bool IsBuildNumberLocked(const std::string& component) { return component == "vtor-bin" || component == "vtor-base"; }

}  // namespace

// Takes the path alone and drops arguments after it. A value of "My Game.exe" -x in that form
// gives My Game.exe, while the same text without quotes would end at the first blank and give My.
// The status returned is a plain success; the caller checks the path itself.
InstallerStatus ReadLauncherPath(const char* value, std::string* path) {
    std::string text;
    if (value[0] == '"') {
        const char* end = std::strchr(value + 1, '"');
        // Without a closing quote the text runs to the end of the value.
        text.assign(value + 1, end != nullptr ? static_cast<size_t>(end - value - 1) : std::strlen(value + 1));
    } else {
        size_t length = 0;
        while (value[length] != '\0' && std::strchr(" \t\r\n\v\f", value[length]) == nullptr) {
            ++length;
        }
        text.assign(value, length);
    }
    // The limit applies before the install path prefix is removed, so the prefix counts towards
    // the 255 characters.
    if (text.size() > 255) {
        text.resize(255);
    }
    *path = WithoutInstallPathPrefix(text);
    return InstallerStatus();
}

// Takes the first four characters up to a blank, so "enUS extra" and "enUSx" both give enUS. A
// shorter value such as "en" is an error, though locale then still holds those characters. Just
// the length is checked, not whether the locale exists.
InstallerStatus SetLanguage(const char* value, char locale[5]) {
    // Clearing all five bytes supplies the terminating NUL, since the loop writes four at most.
    std::memset(locale, 0, 5);
    size_t length = 0;
    while (length < 4 && value[length] != '\0' && std::strchr(" \t\r\n\v\f", value[length]) == nullptr) {
        locale[length] = value[length];
        ++length;
    }
    if (length == 4) {
        return InstallerStatus();
    }
    InstallerStatus status;
    InstallerStatus::MakeError(
        &status,
        FormatLocalizedString("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", value));
    return status;
}

// Of the patcher's fields, only isToolsPatch is reset first. Flags such as fixFonts or
// allowPatchSplitting are just switched on here, so without their key they keep the value they had
// before the call. On an error, what earlier lines have set stays in place.
InstallerStatus PatcherSpecific::ReadPatchCommandFile(const std::string& installFolder, const PatchArchive& archive,
                                                      PatchCommandInfo& info, const std::string& fileName) {
    isToolsPatch = false;
    InstallerStatus result;
    std::string bytes;
    MergeStatus(result, ReadPatchArchiveFile(archive, fileName, &bytes));
    if (result.code >= kInstallerError) {
        return result;
    }
    TextReader reader;
    reader.Open(bytes.data(), bytes.size());
    const NameValueMap& keys = CommandKeys();
    uint32_t lineNumber = 0;
    while (!reader.IsAtEnd()) {
        ++lineNumber;
        // The first token is the key, and the rest of the line is its value.
        const std::string key = reader.ReadToken();
        const std::string line = reader.ReadLine();
        const char* value = line.c_str();
        // Values are texts: a NUL byte ends one.
        const std::string text = value;
        int32_t action = 0;
        // Unknown keys are skipped without a warning.
        if (!keys.Find(key.c_str(), &action)) {
            continue;
        }
        switch (action) {
        case kPatchIndex:
        case kRoAPatchIndex: {
            const int32_t index = LeadingDecimal(value);
            info.patchIndex = index;
            // The file counts from one higher than the plan: "2" becomes index 1 and "3" becomes
            // 2. Values below 2 or above the maximum are refused, and info.patchIndex then holds
            // the number as read.
            if (index >= 2 && index <= GetMaxPatchIndex()) {
                info.patchIndex = index - 1;
                break;
            }
            InstallerStatus status;
            InstallerStatus::MakeError(
                &status, FormatLocalizedString("Invalid PatchIndex \"%d\". {ContactTechSupport}", index));
            return status;
        }
        case kFileVersionLessThan:
        case kProductVersionLessThan: {
            // Only turns a migration patch into an ordinary one; never fails the patch.
            InstallerStatus local;
            // When streaming, no comparison is made and local stays a success, so the migration
            // mode is kept.
            if (!UsesStreaming()) {
                local = CompareVersion(installFolder, value, ReadFileVersionParts, VersionLessThan);
            }
            // Works on the mode and the standalone flag as read so far, so the MigrationPatch and
            // StandalonePatch lines must come earlier to have an effect. A failed comparison, even
            // a mere warning, resets the mode to 0 and its status is dropped.
            if (migrationMode != 0 && !isStandalonePatch) {
                if (local.code >= kInstallerWarning) {
                    migrationMode = 0;
                } else {
                    MergeStatus(result, local);
                }
            }
            break;
        }
        case kFileVersionEqualTo:
            // These checks do not run for a streaming install. Otherwise a mismatch is merged into
            // the result, and an error among them ends the reading after this line.
            if (!UsesStreaming()) {
                MergeStatus(result, CompareVersion(installFolder, value, ReadFileVersionParts, VersionEqualTo));
            }
            break;
        case kFileVersionNotEqualTo:
            if (!UsesStreaming()) {
                MergeStatus(result, CompareVersion(installFolder, value, ReadFileVersionParts, VersionNotEqualTo));
            }
            break;
        case kProductVersionEqualTo:
            if (!UsesStreaming()) {
                MergeStatus(result, CompareVersion(installFolder, value, ReadProductVersionParts, VersionEqualTo));
            }
            break;
        case kProductVersionNotEqualTo:
            if (!UsesStreaming()) {
                MergeStatus(result, CompareVersion(installFolder, value, ReadProductVersionParts, VersionNotEqualTo));
            }
            break;
        case kFileVersionGreaterThanEqual:
            MergeStatus(result, CompareVersion(installFolder, value, ReadFileVersionParts, VersionGreaterThanEqual));
            break;
        case kSetLauncher: {
            std::string path;
            MergeStatus(result, ReadLauncherPath(value, &path));
            // The launcher is started at the end of the run: it must stay inside the install.
            MergeStatus(result, CheckListedPath(path, fileName.c_str(), lineNumber, false));
            // Earlier errors have already ended the loop, so this tests the parsing and the path
            // check just made. A warning still lets the path through.
            if (result.code < kInstallerError) {
                info.launcherPath = path;
            }
            break;
        }
        case kLanguage: {
            // Four characters and the terminating NUL, as SetLanguage expects. info.language is
            // set even when the code was refused, but the error then ends the reading.
            char locale[5];
            MergeStatus(result, ::SetLanguage(value, locale));
            info.language = locale;
            break;
        }
        case kTest:
            info.startMenuShortcutName.clear();
            break;
        case kComponentPatch:
            // Sets the same field as the Component key, but only this one turns "tools" into a
            // tools patch.
            info.component = text;
            if (text == "tools") {
                isToolsPatch = true;
            }
            break;
        case kUniversal:
            // Index 0 cannot be reached through PatchIndex, whose lowest result is 1. In the patch
            // archive passes it also turns the view archives off. A PatchIndex line further down
            // would replace it.
            info.patchIndex = 0;
            info.isUniversal = true;
            break;
        case kTargetVersion:
            targetVersion = text;
            break;
        case kPatchVersion:
            info.patchVersion = text;
            break;
        case kClosedBetaHack:
        case kToolsPatch:
            isToolsPatch = true;
            break;
        case kIgnoreBackupKvr:
            ignoreBackupKvr = true;
            break;
        case kFixFonts:
            fixFonts = true;
            break;
        case kComponent:
            info.component = text;
            break;
        case kComponentVersionLessThan:
            MergeStatus(result, CompareComponentVersion(installFolder, value, ReadFileVersionParts, VersionLessThan));
            break;
        case kComponentVersionEqualTo:
            MergeStatus(result, CompareComponentVersion(installFolder, value, ReadFileVersionParts, VersionEqualTo));
            break;
        case kComponentVersionNotEqualTo:
            MergeStatus(result,
                        CompareComponentVersion(installFolder, value, ReadFileVersionParts, VersionNotEqualTo));
            break;
        // Known keys without any effect here.
        case kRepairlist:
        case kStandaloneBundle:
            break;
        case kProductCode:
            MergeStatus(result, CheckProductCode(installFolder, text));
            break;
        case kDestBaseBuildNumber:
            // The component has to be read before this line for the lock to work; the same holds
            // for the source build number.
            if (!IsBuildNumberLocked(info.component)) {
                info.destBaseBuildNumber = text;
            }
            break;
        case kSourceBaseBuildNumber:
            if (!IsBuildNumberLocked(info.component)) {
                info.sourceBaseBuildNumber = text;
            }
            break;
        case kSourceVersion:
            sourceVersion = text;
            break;
        case kAllowPatchSplitting:
            // Lets the first patch archive of a language leave entries for a second one, as
            // decided by SplitTakesEntry.
            allowPatchSplitting = true;
            break;
        case kDontRestartLauncher:
            // This sets process-wide state, not a field of this patcher, so it outlasts the call.
            InstallerState::Instance().restartLauncher = false;
            break;
        case kPatchType:
            // The text must match exactly, case included; anything else, an empty value too, gives
            // 0.
            info.patchType = text == "RetailToPTR" ? 1 : text == "PTRToPTR" ? 2 : 0;
            break;
        case kManifestFile:
            // A web address is kept as it is, whatever the case of its scheme. Another value is a
            // path under the install folder, so one with a parent component is refused, since it
            // could lead out of that folder.
            if (strncasecmp(value, "http://", 7) == 0) {
                manifestFile = text;
            } else if (Zentrova::String::HasParentComponent(text)) {
                InstallerStatus status;
                InstallerStatus::MakeError(
                    &status, FormatLocalizedString("Refused path \"%s\" in %s line %u. {ContactTechSupport}", value,
                                                   fileName.c_str(), lineNumber));
                MergeStatus(result, status);
            } else {
                // Joined without adding a separator, so the folder must end with one or the value
                // begin with one.
                manifestFile = installFolder + text;
            }
            break;
        case kStandalonePatch:
            isStandalonePatch = true;
            break;
        case kMigrationPatch: {
            // A bare key means mode 1. With "2" the mode is 2, the log names streamkvr, and the
            // UpgradeInstall condition is set for the scripts.
            const int32_t mode = value[0] == '\0' ? 1 : LeadingDecimal(value);
            migrationMode = mode;
            LogPrintf(kCommandFileLog, 0, "Migration Patch was detected. '%s' option will be used.\n",
                             mode == 1 ? "migratekvr" : "streamkvr");
            if (mode >= 2) {
                Conditions::SetCondition("UpgradeInstall", true);
            }
            break;
        }
        default:
            break;
        }
        // Checked after each line, so no later line is applied once one has failed.
        if (result.code >= kInstallerError) {
            return result;
        }
    }
    // Done after the loop so that it wins over a SourceVersion line, wherever that stands in the
    // file.
    if (info.isUniversal) {
        sourceVersion = "Universal";
    }
    return result;
}
