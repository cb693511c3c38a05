// Eleven of the thirteen admin commands: folders, permissions, attributes, preallocation, moves,
// programs, links and the three that change nothing here. Each has a constructor for its factory
// (every field empty) and one taking its fields in order, for the client wrappers; a wrapper's text
// is kept exactly as given, while a path received on the wire may be converted ('\\' to '/') as
// each reader says. Every path passes the path guard (PathGuard.h) before anything is touched, and
// every command that acts writes "Executing operation: ..." to "Logs/Duvaz.log" first. A command
// object is used by one thread; commands keep no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Elevated/AdminCommand.h"

namespace Duvaz::Admin {

// The common part of the commands: the registry name of T as Name.
template <typename T>
class Command : public BaseRemoteCommand, public RegisteredAction<T> {
public:
    const char* Name() const override { return T::kName; }
};

// "create_folder": makes the folder and its parents (each new one 0755, belonging to the acting
// user); then the folder must be readable, writable and searchable. When the creation fails, the
// parent's permissions are repaired once and the creation is tried again.
class CreateFolderCommand : public Command<CreateFolderCommand> {
public:
    static constexpr const char* kName = "create_folder";
    CreateFolderCommand() = default;
    explicit CreateFolderCommand(std::string path) : folderPath(std::move(path)) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string folderPath;  // "folder_path", converted
};

// "fix_file_permissions" and "fix_folder_permissions": the acting user's read, write and search
// (0700 added, nothing for anyone else) for the path and, below a folder, for every folder and file,
// each going to that user when another owns it; never through a symbolic link (a link named itself
// fails), and only at or below a folder the acting user owns or the game folder named by
// "install_path" (IsInGameFolderOfActingUser). Then the path must be readable, writable and
// searchable.
class FixFilePermissionsCommand : public Command<FixFilePermissionsCommand> {
public:
    static constexpr const char* kName = "fix_file_permissions";
    FixFilePermissionsCommand() = default;
    explicit FixFilePermissionsCommand(std::string path, std::string folder = std::string())
        : filePath(std::move(path)), installPath(std::move(folder)) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string filePath;     // "file_path", as received
    std::string installPath;  // "install_path", written only when not empty: the game folder repaired in
};

class FixFolderPermissionsCommand : public Command<FixFolderPermissionsCommand> {
public:
    static constexpr const char* kName = "fix_folder_permissions";
    FixFolderPermissionsCommand() = default;
    explicit FixFolderPermissionsCommand(std::string path, std::string folder = std::string())
        : folderPath(std::move(path)), installPath(std::move(folder)) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string folderPath;   // "folder_path", converted
    std::string installPath;  // "install_path", as for "fix_file_permissions"
};

// "fix_file_attributes": only bit 0 (read-only) counts: clear gives write permission to owner,
// group and others (0222), set takes it away. A symbolic link is not followed.
class FixFileAttributesCommand : public Command<FixFileAttributesCommand> {
public:
    static constexpr const char* kName = "fix_file_attributes";
    FixFileAttributesCommand() = default;
    FixFileAttributesCommand(std::string path, uint32_t word) : filePath(std::move(path)), attributes(word) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string filePath;     // "file_path"
    uint32_t attributes = 0;  // "file_attributes"
};

// "preallocate_file": creates (or truncates) the file and reserves its size on the disk, which only
// a process running as root may do; no slower fallback.
class PreallocateFileCommand : public Command<PreallocateFileCommand> {
public:
    static constexpr const char* kName = "preallocate_file";
    PreallocateFileCommand() = default;
    PreallocateFileCommand(std::string path, uint64_t bytes) : filePath(std::move(path)), size(bytes) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string filePath;  // "file_path"
    uint64_t size = 0;     // "file_size"
};

// "move_path": a rename; a symbolic link at the old path is moved itself.
class MovePathCommand : public Command<MovePathCommand> {
public:
    static constexpr const char* kName = "move_path";
    MovePathCommand() = default;
    MovePathCommand(std::string from, std::string to) : oldPath(std::move(from)), newPath(std::move(to)) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string oldPath;  // "old_path"
    std::string newPath;  // "new_path"
};

// "execute": starts the program with an argument vector (each argument split at line feeds), never
// through a shell; blocking waits until it ends. In a process running as root only a program the
// acting user or root owns and nobody else may change (IsTrustedProgram) is run. The result is
// whether it started; its exit code is not looked at.
class ExecuteBinaryCommand : public Command<ExecuteBinaryCommand> {
public:
    static constexpr const char* kName = "execute";
    ExecuteBinaryCommand() = default;
    ExecuteBinaryCommand(std::string path, std::vector<std::string> arguments, bool wait)
        : binaryPath(std::move(path)), launchArguments(std::move(arguments)), blocking(wait) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string binaryPath;                    // "binary_path"
    std::vector<std::string> launchArguments;  // "launch_arguments"
    bool blocking = false;                     // "blocking"
};

// "create_link": a symbolic link at the link path pointing at the target; on the acting user's
// desktop a launcher file ("<link>.desktop") instead. A link or launcher already there is
// replaced; a folder or any other file there is left alone and the command fails. The arguments,
// working folder and description go into a launcher; the application id is only logged.
class CreateLinkCommand : public Command<CreateLinkCommand> {
public:
    static constexpr const char* kName = "create_link";
    CreateLinkCommand() = default;
    // Null texts among the last four are empty.
    CreateLinkCommand(const char* target, const char* link, const char* args, const char* workingDir,
                      const char* description, const char* applicationId);
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string target;         // "target"
    std::string link;           // "link"
    std::string arguments;      // "args"
    std::string workingDir;     // "working_dir"
    std::string description;    // "description"
    std::string applicationId;  // "application_id"
};

// "disable_firewall": nothing to do here; true.
class AddFirewallExceptionCommand : public Command<AddFirewallExceptionCommand> {
public:
    static constexpr const char* kName = "disable_firewall";
    AddFirewallExceptionCommand() = default;
    AddFirewallExceptionCommand(std::string path, std::string name)
        : applicationPath(std::move(path)), applicationName(std::move(name)) {}
    bool Execute() override { return true; }
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    std::string applicationPath;  // "application_path"
    std::string applicationName;  // "application_name"
};

// "set_process_token": logged, nothing else changes here; true.
class SetProcessTokenCommand : public Command<SetProcessTokenCommand> {
public:
    static constexpr const char* kName = "set_process_token";
    SetProcessTokenCommand() = default;
    SetProcessTokenCommand(int32_t pid, std::string name, bool value)
        : processId(pid), tokenName(std::move(name)), tokenValue(value) {}
    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;

    int32_t processId = 0;   // "process_id"
    std::string tokenName;   // "process_token_string"
    bool tokenValue = false;  // "process_token_value"
};

// "ping_task": true; its use is that "/admin" takes it, which keeps the elevated agent alive.
class KeepAdminAliveCommand : public Command<KeepAdminAliveCommand> {
public:
    static constexpr const char* kName = "ping_task";
    bool Execute() override { return true; }
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& /*members*/) override {}
};

// The launcher file text of a desktop link (the Desktop Entry format): a program target (a bundle's
// executable for a bundle folder) with the arguments, or a link to a folder or document.
std::string MakeLauncherText(const CreateLinkCommand& command, const std::string& name);

}  // namespace Duvaz::Admin
