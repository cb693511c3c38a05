/*
 * Carries out three script operations that delete, require or create a path. The setters parse
 * attributes, Validate turns away incomplete requests, and ConflictCheck does the real work,
 * joining the path to a base folder held in InstallerState, which must be set by then. DeleteFile
 * and CreateFolder first pass the joined path through CheckInstallPath and then enter the change
 * in the shared ConflictManager under the current pass. MustExist changes neither and only looks
 * for its item on disk or in the search archives.
 */
#include "Duvaz/AgentInstaller/Source/Operations/FileChangeOperations.h"

#include <array>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"
#include "System/File/File.h"

DUVAZ_OPERATION_INFO(DeleteFile, "DeleteFile")
DUVAZ_OPERATION_INFO(MustExist, "MustExist")
DUVAZ_OPERATION_INFO(CreateFolder, "CreateFolder")

namespace {

uint32_t CurrentPass() { return static_cast<uint32_t>(InstallerState::Instance().passCounter); }

// The object kinds of the conflict manager's model.
constexpr uint32_t kModelFile = 1;
// Compared only with what GetResultingObjectType returns; the kFile and kFolder values that type_
// holds are separate constants.
constexpr uint32_t kModelFolder = 2;

}  // namespace

// ---- DeleteFile ----

const AttributeParser<DeleteFile>& DeleteFile::Table() {
    using P = AttributeParser<DeleteFile>;
    // Each pair ties a script attribute to its setter, and the null pair ends the list. Both
    // statics are built on the first call and shared by every DeleteFile after it.
    static const P::Pair kPairs[] = {{"type", &DeleteFile::SetType},
                                     {"path", &DeleteFile::SetPath},
                                     {"warning", &DeleteFile::SetWarning},
                                     {"optional", &DeleteFile::SetOptional},
                                     {"__use_source_path__", &DeleteFile::SetUseSourcePath},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus DeleteFile::SetType(const char* value) {
    static const NameValueMap kTypes = [] {
        NameValueMap map;
        map.Add("file", kFile);
        map.Add("folder", kFolder);
        map.Add("recursive_folder", kRecursiveFolder);
        return map;
    }();
    int32_t type = 0;
    // An unknown word returns before type_ is assigned, so the previous type stays in place.
    if (!kTypes.Find(value, &type)) {
        return OperationValues::MakeError(FormatString("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value));
    }
    type_ = type;
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetPath(const char* value) { return OperationValues::SetText(path_, value); }

// The text is stored as a status with the warning code. ConflictCheck starts its result from it,
// so the warning is reported even when the delete itself goes well.
InstallerStatus DeleteFile::SetWarning(const char* value) {
    OperationValues::Replace(warning_, InstallerStatus(kInstallerWarning, OperationValues::Expand(value)));
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetOptional(const char* value) { return OperationValues::SetBoolean(optional_, value); }

InstallerStatus DeleteFile::SetUseSourcePath(const char* value) { return OperationValues::SetBoolean(useSourcePath_, value); }

// Only a file delete needs a path. For the two folder types an empty path passes, and the joined
// path is then the base folder itself.
InstallerStatus DeleteFile::Validate() {
    if (path_.empty() && type_ == kFile) {
        return OperationValues::MakeError(
            FormatLocalizedString("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
    }
    return InstallerStatus();
}

InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration() {
    durationWeight = kDurationWeight;
    requiredDiskSpace = 0;
    return InstallerStatus();
}

InstallerStatus DeleteFile::ConflictCheck() {
    const InstallerState& state = InstallerState::Instance();
    // This is plain concatenation, so the base must already end in a separator: "C:\Game\" and
    // "old.txt" give "C:\Game\old.txt".
    const std::string fullPath = (useSourcePath_ ? state.sourcePath : state.targetPath) + path_;
    // The check sees the joined path, and it runs before the manager is asked to change anything.
    // A refusal is returned even for an optional delete.
    InstallerStatus refused = CheckInstallPath(fullPath, "DeleteFile");
    if (refused.code != kInstallerSuccess) {
        return refused;
    }
    ConflictManager& manager = ConflictManager::Instance();
    const uint32_t pass = CurrentPass();
    InstallerStatus result = warning_;
    if (type_ == kFile) {
        // The question goes to the manager's model for this pass, not straight to the disk. An
        // optional file that the model does not hold as a file gives plain success, and the
        // script's warning is dropped with it.
        if (optional_ && manager.GetResultingObjectType(pass, fullPath) != kModelFile) {
            return InstallerStatus();
        }
        return MergeStatus(result, manager.DeleteFile(pass, fullPath));
    }
    // Type "folder" deletes only an empty folder, while "recursive_folder" skips this block and
    // goes straight on to DeleteFolder.
    if (type_ == kFolder) {
        // Starting from false means that a query which leaves the flag untouched counts as a
        // folder with content.
        bool empty = false;
        MergeStatus(result, manager.IsFolderEmpty(pass, fullPath, &empty));
        // The comparison is strict so that the script's own warning, already in result, does not
        // count as a failed query.
        if (result.code > kInstallerWarning || !empty) {
            if (optional_) {
                return InstallerStatus();
            }
            if (!empty) {
                return InstallerStatus(kInstallerError,
                                       FormatLocalizedString("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                             "(DeleteFile::ConflictCheck/not empty)",
                                                             ConvertToNativePath(fullPath).c_str()),
                                       {103, ""});
            }
            // Reached only when the folder was reported empty but the merged status is worse than
            // a warning; that status is what the caller gets.
            return result;
        }
    }
    // Covers both folder types. An optional folder that the model does not hold as a folder is
    // skipped without a warning.
    if (optional_ && manager.GetResultingObjectType(pass, fullPath) != kModelFolder) {
        return InstallerStatus();
    }
    return MergeStatus(result, manager.DeleteFolder(pass, fullPath));
}

// ---- MustExist ----

const AttributeParser<MustExist>& MustExist::Table() {
    using P = AttributeParser<MustExist>;
    static const P::Pair kPairs[] = {{"path", &MustExist::SetPath},
                                     {"type", &MustExist::SetItemType},
                                     {"warning", &MustExist::SetWarning},
                                     {"error", &MustExist::SetError},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus MustExist::SetPath(const char* value) { return OperationValues::SetText(path_, value); }

InstallerStatus MustExist::SetItemType(const char* value) {
    static const NameValueMap kTypes = [] {
        NameValueMap map;
        map.Add("file", kFile);
        map.Add("folder", kFolder);
        return map;
    }();
    int32_t type = 0;
    if (!kTypes.Find(value, &type)) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", value));
    }
    type_ = type;
    return InstallerStatus();
}

// SetWarning and SetError write the same failure_, so when a script gives both, the one applied
// later decides whether a missing item is a warning or an error.
InstallerStatus MustExist::SetWarning(const char* value) {
    OperationValues::Replace(failure_, InstallerStatus(kInstallerWarning, OperationValues::Expand(value)));
    return InstallerStatus();
}

InstallerStatus MustExist::SetError(const char* value) {
    OperationValues::Replace(failure_, OperationValues::MakeError(OperationValues::Expand(value)));
    return InstallerStatus();
}

// Besides checking, this fills in failure_, so it must run before ConflictCheck. Without it, an
// item with neither "warning" nor "error" would have no failure to report when missing.
InstallerStatus MustExist::Validate() {
    if (path_.empty()) {
        return OperationValues::MakeError(
            FormatLocalizedString("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    if (type_ == kNone) {
        return OperationValues::MakeError(
            FormatLocalizedString("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    // A code at or below kInstallerMessage means the script set no outcome. The type is known to
    // be set by now, which the choice between the file and folder texts relies on.
    if (failure_.code <= kInstallerMessage) {
        const char* format = type_ == kFile ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}";
        failure_ = InstallerStatus(kInstallerError, FormatLocalizedString(format, ConvertToNativePath(path_).c_str()),
                                   {108, ""});
    }
    return InstallerStatus();
}

InstallerStatus MustExist::ConflictCheck() {
    InstallerState& state = InstallerState::Instance();
    // With no search archives the item is looked for on disk under the target folder; otherwise
    // path_ is looked up by itself, without the target folder in front.
    if (state.GetSearchArchives(0).empty()) {
        const std::string fullPath = state.targetPath + path_;
        const bool present = type_ == kFile ? Zentrova::File::IsFile(fullPath.c_str())
                                            : Zentrova::File::IsDirectory(fullPath.c_str());
        return present ? InstallerStatus() : failure_;
    }
    // This is a mistake in the script and not a missing item, so it is an error even where the
    // script asked only for a warning.
    if (type_ != kFile) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)"));
    }
    KVRFile file;
    const InstallerStatus opened = file.OpenWithMD5(path_, std::array<uint8_t, 16>{});
    file.Close();
    // A warning on opening already counts as missing. The status of the open is replaced by
    // failure_, so the user sees the script's text or the default from Validate.
    return opened.code >= kInstallerWarning ? failure_ : InstallerStatus();
}

// ---- CreateFolder ----

const AttributeParser<CreateFolder>& CreateFolder::Table() {
    using P = AttributeParser<CreateFolder>;
    static const P::Pair kPairs[] = {{"path", &CreateFolder::SetPath},
                                     {"conflict", &CreateFolder::SetConflict},
                                     {"uninstall", &CreateFolder::SetUninstall},
                                     {"option_message", &CreateFolder::SetOptionMessage},
                                     {"grant_everyone", &CreateFolder::SetGrantEveryone},
                                     {"optional", &CreateFolder::SetOptional},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus CreateFolder::SetPath(const char* value) { return OperationValues::SetText(path_, value); }

InstallerStatus CreateFolder::SetConflict(const char* value) {
    // The expanded string is a temporary that lives to the end of the full expression, so its
    // c_str() stays valid while Parse runs. SetUninstall relies on the same rule.
    return ConflictResolution::Parse(OperationValues::Expand(value).c_str(), &resolution_);
}

InstallerStatus CreateFolder::SetUninstall(const char* value) {
    return uninstall_.SetUninstallType(OperationValues::Expand(value).c_str());
}

InstallerStatus CreateFolder::SetOptionMessage(const char* value) {
    uninstall_.optionMessage = OperationValues::Expand(value);
    return InstallerStatus();
}

InstallerStatus CreateFolder::SetGrantEveryone(const char* value) { return OperationValues::SetBoolean(grantEveryone_, value); }

InstallerStatus CreateFolder::SetOptional(const char* value) { return OperationValues::SetBoolean(optional_, value); }

InstallerStatus CreateFolder::ConflictCheck() {
    const std::string fullPath = InstallerState::Instance().targetPath + path_;
    // A refused path ends the operation here, before "optional" is considered at the end.
    InstallerStatus refused = CheckInstallPath(fullPath, "CreateFolder");
    if (refused.code != kInstallerSuccess) {
        return refused;
    }
    InstallerStatus status = ConflictManager::Instance().AddFolderOptional(CurrentPass(), fullPath, uninstall_,
                                                                           resolution_, false, grantEveryone_);
    // Only the manager's status goes through IgnoreFailure, so "optional" forgives a folder that
    // could not be added but not a refused path.
    return optional_ ? InstallerStatus::IgnoreFailure(status) : status;
}
