/*
 * Runs the admin commands and converts them to and from JSON members. An Execute logs the request,
 * passes the path it is to change or run through CheckCommandPath and goes on with the checked
 * result, so a refusal returns false before anything is changed. Folders, files and links made
 * here are handed to NewEntryOwner(), since the process may run as another user than the one it
 * acts for. Serialize and Deserialize of a command share their member names and must be changed
 * together, or a field is lost on the way to the agent.
 */
#include "Duvaz/Elevated/AdminCommands.h"

#include <algorithm>

#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Log/Log.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/File/File.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Process/Process.h"

namespace Duvaz::Admin {

namespace P = Zentrova::Platform;

namespace {

constexpr uint32_t kNewFolderMode = 0755;
// The write bits of owner, group and others together.
constexpr uint32_t kWritePermissions = 0222;
constexpr uint32_t kReadOnlyBit = 1;
constexpr uint32_t kAllAccess = Shared::kAccessRead | Shared::kAccessWrite | Shared::kAccessExecute;
constexpr uint32_t kPreallocateMode = 0x240F;  // fast (reserving) preallocation only
constexpr uint32_t kLauncherMode = 0755;       // desktops run only launchers marked runnable
constexpr size_t kParentBufferSize = 2048;
constexpr const char kLauncherSuffix[] = ".desktop";

// Wraps the members under the command's registry name. The registry reads just the first member of
// a body, so a command has to be written into an empty object to be found again.
void Append(json::Object& out, const char* name, json::Object members) {
    out.Insert(json::Object::Member(name, std::move(members)));
}

// An unset install path is left out, and the reader then keeps its empty default, so both sides
// agree.
void AddInstallPath(json::Object& members, const std::string& installPath) {
    if (!installPath.empty()) {
        members["install_path"] = json::String(installPath);
    }
}

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::char_traits<char>::length(suffix);
    // The length test comes first: for a text shorter than the suffix the subtraction would wrap
    // around, and compare would throw for a start beyond the end.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool MakeFolders(const std::string& path) { return P::MakeFolderTree(path, kNewFolderMode, NewEntryOwner()); }

// Read, write and search for the acting user alone, on the entry and all it holds, each entry going
// to that user when another owns it; never through a link, and only in that user's own folders.
bool OpenTree(const char* command, const std::string& path, const std::string& installPath) {
    // The later steps use checked and not path, so the entry that was tested is the one that is
    // changed.
    std::string checked;
    if (!CheckCommandPath(command, path, PathUse::kTree, &checked, FinalLink::kKeep)) {
        return false;
    }
    // One of the two places is enough: a folder of the acting user, or the game folder that
    // installPath leads to.
    if (!IsInActingUsersFolders(checked) && !IsInGameFolderOfActingUser(checked, installPath)) {
        LogPrintf(kAgentErrorsLog, 0, "Refused operation: %s path=\"%s\" (not in a folder of the user)\n", command,
                  checked.c_str());
        return false;
    }
    // Folders get the owner's rights added; files their installed modes (programs 0755, others 0644).
    const bool program = P::IsProgramFile(checked);
    // Access is tested after the repair, and only if it succeeded. A file that is no program is
    // not asked for the execute right, because its mode 0644 would fail that test.
    return P::RepairInstalledTree(checked, NewEntryOwner()) &&
           Shared::CheckFileAccess(checked.c_str(), P::EntryKindOf(checked) == P::EntryKind::kFolder || program
                                                        ? kAllAccess
                                                        : kAllAccess & ~Shared::kAccessExecute);
}

// The program to run for path: a bundle folder's executable, or the file itself.
std::string ProgramOf(const std::string& path) {
    std::string executable;
    if (P::EntryKindOf(path) == P::EntryKind::kFolder && P::BundleExecutablePath(path.c_str(), &executable)) {
        return executable;
    }
    return path;
}

// A value on one line of a launcher file: line breaks would start keys of their own.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// A launcher's Exec argument: quoted, with the characters the format reserves escaped.
std::string QuoteForExec(const std::string& text) {
    std::string quoted = "\"";
    for (char c : OneLine(text)) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += "\\\\";  // the quoting backslash, itself escaped in the file's string value
            quoted += c == '\\' ? "\\\\" : std::string(1, c);
            continue;
        }
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return quoted + "\"";
}

// Unlike QuoteForExec this adds no quotes: the text may hold several arguments, and quotes around
// it would make them one. Percent signs are still doubled, so 50% becomes 50%%.
std::string EscapeFieldCodes(const std::string& text) {
    std::string out;
    for (char c : OneLine(text)) {
        out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return out;
}

}  // namespace

// ---- create_folder -------------------------------------------------------------------------------

bool CreateFolderCommand::Execute() {
    LogOperation("Executing operation: %s folderPath=\"%s\"\n", Name(), folderPath.c_str());
    std::string path;
    if (!CheckCommandPath(Name(), folderPath, PathUse::kChange, &path)) {
        return false;
    }
    // The common case: the folder can be made at once, and the result is then whether it can be
    // read, written and searched.
    if (MakeFolders(path)) {
        return Shared::CheckFileAccess(path.c_str(), kAllAccess);
    }
    // Making the folder failed, perhaps for lack of rights on its parent. The parent's permissions
    // are repaired and the folder is tried once more; there is no further retry.
    char parent[kParentBufferSize] = {};
    Zentrova::File::SplitPath(path.c_str(), parent, sizeof(parent), nullptr, 0);
    // The repair runs here as an ordinary command object, so it is logged and its path checked
    // like a received one. No install path is passed on, so just the parent's own path can qualify
    // it.
    RemoteCommandPtr fix(new FixFolderPermissionsCommand(parent));
    const bool fixed = fix->Execute();
    return fixed && MakeFolders(path) && Shared::CheckFileAccess(path.c_str(), kAllAccess);
}

void CreateFolderCommand::Serialize(json::Object& out) {
    json::Object members;
    members["folder_path"] = json::String(folderPath);
    Append(out, Name(), std::move(members));
}

// The path is converted and cut to 1023 bytes here, while a command built directly keeps its path
// as given until Execute.
void CreateFolderCommand::Deserialize(const json::Object& members) { ReadPosixPath(members, "folder_path", &folderPath); }

// ---- fix_file_permissions, fix_folder_permissions -------------------------------------------------

bool FixFilePermissionsCommand::Execute() {
    LogOperation("Executing operation: %s filePath=\"%s\"\n", Name(), filePath.c_str());
    return OpenTree(Name(), filePath, installPath);
}

void FixFilePermissionsCommand::Serialize(json::Object& out) {
    json::Object members;
    members["file_path"] = json::String(filePath);
    AddInstallPath(members, installPath);
    Append(out, Name(), std::move(members));
}

// A missing "install_path" leaves the field empty. The file path is taken as received, without the
// conversion the folder command applies.
void FixFilePermissionsCommand::Deserialize(const json::Object& members) {
    ReadText(members, "file_path", &filePath);
    ReadText(members, "install_path", &installPath);
}

bool FixFolderPermissionsCommand::Execute() {
    LogOperation("Executing operation: %s --folderPath=\"%s\"\n", Name(), folderPath.c_str());
    return OpenTree(Name(), folderPath, installPath);
}

void FixFolderPermissionsCommand::Serialize(json::Object& out) {
    json::Object members;
    members["folder_path"] = json::String(folderPath);
    AddInstallPath(members, installPath);
    Append(out, Name(), std::move(members));
}

void FixFolderPermissionsCommand::Deserialize(const json::Object& members) {
    ReadPosixPath(members, "folder_path", &folderPath);
    ReadText(members, "install_path", &installPath);
}

// ---- fix_file_attributes ---------------------------------------------------------------------------

bool FixFileAttributesCommand::Execute() {
    LogOperation("Executing operation: %s filePath=\"%s\" fileAttributes=%d\n", Name(), filePath.c_str(),
                 static_cast<int>(attributes));
    std::string path;
    if (!CheckCommandPath(Name(), filePath, PathUse::kChange, &path)) {
        return false;
    }
    // Only the lowest bit of the attribute word counts. 32 has it clear, so the write bits are
    // added; 33 has it set, so they are removed. The other bits are ignored.
    const bool readOnly = (attributes & kReadOnlyBit) != 0;
    return P::ChangePermissionBits(path, readOnly ? 0 : kWritePermissions, readOnly ? kWritePermissions : 0);
}

void FixFileAttributesCommand::Serialize(json::Object& out) {
    json::Object members;
    members["file_path"] = json::String(filePath);
    members["file_attributes"] = json::Number(static_cast<double>(attributes));
    Append(out, Name(), std::move(members));
}

void FixFileAttributesCommand::Deserialize(const json::Object& members) {
    ReadText(members, "file_path", &filePath);
    // Starting from the present value keeps it when the member is absent. The round trip is exact:
    // 0xFFFFFFFF becomes 4294967295.0, whose low 32 bits are the same word again.
    double word = attributes;
    ReadNumber(members, "file_attributes", &word);
    attributes = ToUnsigned32(word);
}

// ---- preallocate_file ------------------------------------------------------------------------------

bool PreallocateFileCommand::Execute() {
    LogOperation("Executing operation: %s --filePath=\"%s\" --fileSize=%lld\n", Name(), filePath.c_str(),
                 static_cast<long long>(size));
    std::string path;
    if (!CheckCommandPath(Name(), filePath, PathUse::kChange, &path)) {
        return false;
    }
    // This must be asked before Preallocate, which makes a missing file; afterwards a new file
    // could not be told from an old one.
    const bool existed = P::EntryKindOf(path) != P::EntryKind::kMissing;
    Zentrova::File::PreallocateInfo record;
    record.size = size;
    if (!Zentrova::File::Preallocate(path.c_str(), kPreallocateMode, &record)) {
        return false;
    }
    // Only a file made here changes owner; one that was there before keeps the owner it had.
    return existed || P::SetEntryOwner(path, NewEntryOwner());
}

void PreallocateFileCommand::Serialize(json::Object& out) {
    json::Object members;
    members["file_path"] = json::String(filePath);
    // A double holds whole numbers exactly up to 2^53, so 5000000000 arrives unchanged, while
    // sizes above that limit may be rounded.
    members["file_size"] = json::Number(static_cast<double>(size));
    Append(out, Name(), std::move(members));
}

void PreallocateFileCommand::Deserialize(const json::Object& members) {
    ReadText(members, "file_path", &filePath);
    // The largest size also survives this detour: UINT64_MAX rounds up to 2^64 as a double, and
    // ToUnsigned64 turns that back into UINT64_MAX.
    double bytes = static_cast<double>(size);
    ReadNumber(members, "file_size", &bytes);
    size = ToUnsigned64(bytes);
}

// ---- move_path -------------------------------------------------------------------------------------

bool MovePathCommand::Execute() {
    LogOperation("Executing operation: %s oldPath=\"%s\" newPath=\"%s\"\n", Name(), oldPath.c_str(),
                 newPath.c_str());
    std::string from;
    std::string to;
    // The checks run from left to right and stop at the first refusal, so nothing moves unless
    // both ends pass. The old path is checked as a whole tree because everything below it moves
    // along. kKeep leaves a link at the end of either path as the entry meant, instead of the one
    // it points to.
    return CheckCommandPath(Name(), oldPath, PathUse::kTree, &from, FinalLink::kKeep) &&
           CheckCommandPath(Name(), newPath, PathUse::kChange, &to, FinalLink::kKeep) &&
           Zentrova::File::Move(from.c_str(), to.c_str());
}

void MovePathCommand::Serialize(json::Object& out) {
    json::Object members;
    members["old_path"] = json::String(oldPath);
    members["new_path"] = json::String(newPath);
    Append(out, Name(), std::move(members));
}

void MovePathCommand::Deserialize(const json::Object& members) {
    ReadText(members, "old_path", &oldPath);
    ReadText(members, "new_path", &newPath);
}

// ---- execute ---------------------------------------------------------------------------------------

bool ExecuteBinaryCommand::Execute() {
    // This string is for the log alone. The quotes are taken out because the log line puts the
    // whole list in quotes; launchArguments itself is not changed.
    std::string shown;
    for (size_t i = 0; i < launchArguments.size(); ++i) {
        shown += (i == 0 ? "" : "\n") + launchArguments[i];
    }
    shown.erase(std::remove(shown.begin(), shown.end(), '"'), shown.end());
    LogOperation("Executing operation: %s binaryPath=\"%s\" launchArguments=\"%s\" blocking=\"%s\"\n", Name(),
                 binaryPath.c_str(), shown.c_str(), blocking ? "true" : "false");
    std::string path;
    if (!CheckCommandPath(Name(), binaryPath, PathUse::kChange, &path)) {
        return false;
    }
    // For a bundle folder the executable inside is what gets tested and launched, so both steps
    // have to use program and not path.
    const std::string program = ProgramOf(path);
    std::string reason;
    // The test of the program against the acting user's uid applies when this process runs as
    // root; otherwise the program has no more rights than the caller and the test is skipped.
    // reason carries the explanation into the log.
    if (Shared::IsRunningAsRoot() && !P::IsTrustedProgram(program, GetActingUser().uid, &reason)) {
        LogPrintf(kAgentErrorsLog, 0, "Refused operation: %s binaryPath=\"%s\" (%s)\n", Name(), program.c_str(),
                  reason.c_str());
        return false;
    }
    std::vector<std::string> arguments;
    // One received entry can hold several lines and so give several arguments. They are appended
    // in the order received, because programs may depend on it.
    for (const std::string& entry : launchArguments) {
        std::vector<std::string> lines;
        Zentrova::Process::SplitArgumentLines(entry.c_str(), &lines);
        arguments.insert(arguments.end(), lines.begin(), lines.end());
    }
    return Zentrova::Process::LaunchWithArgumentList(program.c_str(), arguments, nullptr, nullptr, true, nullptr,
                                                     blocking);
}

void ExecuteBinaryCommand::Serialize(json::Object& out) {
    json::Object members;
    if (!binaryPath.empty()) {
        members["binary_path"] = json::String(binaryPath);
    }
    // Written even when false, while an empty path or list is left out.
    members["blocking"] = json::Boolean(blocking);
    if (!launchArguments.empty()) {
        json::Array list;
        for (const std::string& argument : launchArguments) {
            list.Insert(json::String(argument));
        }
        members["launch_arguments"] = list;
    }
    Append(out, Name(), std::move(members));
}

void ExecuteBinaryCommand::Deserialize(const json::Object& members) {
    ReadText(members, "binary_path", &binaryPath);
    // This can throw after binaryPath has been set. The registry then deletes the object, so a
    // half-filled command never reaches a caller.
    ReadTextList(members, "launch_arguments", &launchArguments);
    ReadFlag(members, "blocking", &blocking);
}

// ---- create_link -----------------------------------------------------------------------------------

CreateLinkCommand::CreateLinkCommand(const char* linkTarget, const char* linkPath, const char* args,
                                     const char* working, const char* text, const char* application)
    : target(linkTarget != nullptr ? linkTarget : ""),
      link(linkPath != nullptr ? linkPath : ""),
      arguments(args != nullptr ? args : ""),
      workingDir(working != nullptr ? working : ""),
      description(text != nullptr ? text : ""),
      applicationId(application != nullptr ? application : "") {}

// Builds the text of a desktop launcher. A target that leads to a runnable file gives an
// Application entry with an Exec line; anything else, such as a plain folder or a missing target,
// gives a Link entry with a file URL. Values pass through OneLine or a helper that uses it, so no
// field can add a line of its own.
std::string MakeLauncherText(const CreateLinkCommand& command, const std::string& name) {
    const std::string target = Zentrova::File::MakePosixPath(command.target.c_str());
    const std::string program = ProgramOf(target);
    std::string text = "[Desktop Entry]\n";
    text += "Name=" + OneLine(name) + "\n";
    // program differs from target when the target is a bundle folder; the Exec line then names the
    // executable inside, while X-Duvaz-Target below still names the folder.
    if (P::EntryKindOf(program) == P::EntryKind::kFile) {
        text += "Type=Application\nExec=" + QuoteForExec(program);
        if (!command.arguments.empty()) {
            text += " " + EscapeFieldCodes(command.arguments);
        }
        text += "\n";
        if (!command.workingDir.empty()) {
            text += "Path=" + OneLine(Zentrova::File::MakePosixPath(command.workingDir.c_str())) + "\n";
        }
    } else {
        text += "Type=Link\nURL=file://" + OneLine(target) + "\n";
    }
    if (!command.description.empty()) {
        text += "Comment=" + OneLine(command.description) + "\n";
    }
    // What the link clean-up of the deletion commands reads back.
    text += "X-Duvaz-Target=" + OneLine(target) + "\n";
    return text;
}

bool CreateLinkCommand::Execute() {
    // The optional parts are temporary strings whose c_str() stays valid until the whole call has
    // ended. Moving one into a pointer variable before the call would leave it dangling.
    LogOperation("Executing operation: %s target=\"%s\" link=\"%s\"%s%s%s%s\n", Name(), target.c_str(), link.c_str(),
                 arguments.empty() ? "" : (" args=\"" + arguments + "\"").c_str(),
                 workingDir.empty() ? "" : (" workingDir=\"" + workingDir + "\"").c_str(),
                 description.empty() ? "" : (" description=\"" + description + "\"").c_str(),
                 applicationId.empty() ? "" : (" application_id=\"" + applicationId + "\"").c_str());
    std::string path;
    if (!CheckCommandPath(Name(), link, PathUse::kChange, &path, FinalLink::kKeep)) {
        return false;
    }
    char folder[kParentBufferSize] = {};
    Zentrova::File::SplitPath(path.c_str(), folder, sizeof(folder), nullptr, 0);
    // SplitPath can leave a separator at the end, and the comparison with the desktop path below
    // is by exact text.
    Zentrova::File::StripTrailingSeparator(folder);
    std::string desktop;
    std::string resolvedDesktop;
    // On the acting user's desktop a launcher file is written, elsewhere a symbolic link. The
    // desktop path is resolved before comparing, so a desktop folder that is reached through a
    // link is recognised too. If it cannot be found or resolved, a symbolic link is made.
    const bool launcher = ActingUserFolder(P::UserFolderKind::kDesktop, &desktop) &&
                          P::ResolveExistingPrefix(desktop, &resolvedDesktop) && resolvedDesktop == folder;
    // The suffix is added before the look at what exists, so the test below sees the entry that
    // will be written: "Game" is tested and made as "Game.desktop".
    if (launcher && !EndsWith(path, kLauncherSuffix)) {
        path += kLauncherSuffix;
    }
    // An old link or launcher file is replaced. Any other entry, such as a folder or a file
    // without the launcher suffix, is left alone and the command fails, so user data is not
    // overwritten.
    switch (P::EntryKindOf(path)) {
        case P::EntryKind::kMissing:
            break;
        case P::EntryKind::kLink:
            Zentrova::File::Delete(path.c_str());
            break;
        case P::EntryKind::kFile:
            if (EndsWith(path, kLauncherSuffix)) {
                Zentrova::File::Delete(path.c_str());
                break;
            }
            [[fallthrough]];
        default:
            LogPrintf(kAgentErrorsLog, 0, "Failed operation - not a link: %s link=\"%s\"\n", Name(), path.c_str());
            return false;
    }
    const std::string posixTarget = Zentrova::File::MakePosixPath(target.c_str());
    const std::string name = Zentrova::File::GetFileName(path.c_str());
    // sizeof counts the terminator, hence the minus one: "Game.desktop" has 12 characters, less 8
    // leaves "Game" as the shown name. The subtraction cannot wrap, because a launcher's path was
    // given the suffix above.
    const bool made = launcher ? P::WriteNewFile(path, MakeLauncherText(*this, name.substr(0, name.size() - (sizeof(kLauncherSuffix) - 1))),
                                                 kLauncherMode)
                               : P::MakeSymbolicLink(posixTarget, path);
    // The owner is set last and only for an entry that was made; the result is true when both
    // steps worked.
    return made && P::SetEntryOwner(path, NewEntryOwner());
}

void CreateLinkCommand::Serialize(json::Object& out) {
    json::Object members;
    members["target"] = json::String(target);
    members["link"] = json::String(link);
    // The optional members are listed as pointers, so nothing is copied until a value is written.
    // "target" and "link" above are written even when empty.
    const std::pair<const char*, const std::string*> optional[] = {
        {"args", &arguments}, {"working_dir", &workingDir}, {"description", &description},
        {"application_id", &applicationId}};
    for (const auto& [name, value] : optional) {
        if (!value->empty()) {
            members[name] = json::String(*value);
        }
    }
    Append(out, Name(), std::move(members));
}

void CreateLinkCommand::Deserialize(const json::Object& members) {
    ReadText(members, "target", &target);
    ReadText(members, "link", &link);
    ReadText(members, "args", &arguments);
    ReadText(members, "working_dir", &workingDir);
    ReadText(members, "description", &description);
    ReadText(members, "application_id", &applicationId);
}

// ---- disable_firewall, set_process_token, ping_task ------------------------------------------------

void AddFirewallExceptionCommand::Serialize(json::Object& out) {
    json::Object members;
    members["application_path"] = json::String(applicationPath);
    members["application_name"] = json::String(applicationName);
    Append(out, Name(), std::move(members));
}

void AddFirewallExceptionCommand::Deserialize(const json::Object& members) {
    ReadText(members, "application_path", &applicationPath);
    ReadText(members, "application_name", &applicationName);
}

bool SetProcessTokenCommand::Execute() {
    LogOperation("Executing operation: %s --processID=%d --processTokenString=\"%s\" --processTokenValue=%s\n", Name(),
                 processId, tokenName.c_str(), tokenValue ? "true" : "false");
    return true;
}

void SetProcessTokenCommand::Serialize(json::Object& out) {
    json::Object members;
    members["process_id"] = json::Number(processId);
    members["process_token_string"] = json::String(tokenName);
    members["process_token_value"] = json::Boolean(tokenValue);
    Append(out, Name(), std::move(members));
}

void SetProcessTokenCommand::Deserialize(const json::Object& members) {
    // The present id stays when the member is absent; a 32-bit integer passes through a double
    // without loss.
    double id = processId;
    ReadNumber(members, "process_id", &id);
    processId = ToSigned32(id);
    ReadText(members, "process_token_string", &tokenName);
    ReadFlag(members, "process_token_value", &tokenValue);
}

// The value has to be an object even with nothing to say, because the registry refuses a command
// that holds any other type. The body is {"ping_task": {}}.
void KeepAdminAliveCommand::Serialize(json::Object& out) { Append(out, Name(), json::Object()); }

}  // namespace Duvaz::Admin
