/*
 * Checks the way from JSON text to command object and back, without running a command. Build
 * parses a body and holds the command made from it, As looks at its concrete type and fields, and
 * Wire writes a command out as text again. The tests cover which bodies build a command, how
 * members are matched and converted, and that written commands rebuild to the same text. The
 * deletion commands get a test of their own because they match names exactly.
 */
#include "Duvaz/Elevated/AdminCommand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "Duvaz/Elevated/AdminCommands.h"
#include "Duvaz/Elevated/DeleteCommands.h"
#include "Duvaz/Json/Json.h"

namespace Duvaz::Admin {
namespace {

// An unreadable text fails the test here and is printed, so a typing error in a body is not
// mistaken for a refused command.
json::Object Parse(const std::string& text) {
    JsonDocument document(text);
    EXPECT_TRUE(document.IsValid()) << text;
    return document.GetObject();
}

std::string Text(const json::Object& object) {
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

// Serialize takes no reference to the command, so this also works for commands on the stack, which
// no RefPtr may hold.
std::string Wire(BaseRemoteCommand& command) {
    json::Object body;
    command.Serialize(body);
    return Text(body);
}

// The command the body builds, held; null when none.
RemoteCommandPtr Build(const std::string& body) { return RemoteCommandPtr(CreateRemoteCommand(Parse(body))); }

// The pointer is borrowed: it is valid while a RemoteCommandPtr holds the command, and null when
// the command is null or of another type.
template <typename T>
T* As(const RemoteCommandPtr& command) {
    return dynamic_cast<T*>(command.Get());
}

TEST(AdminRegistry, HoldsTheThirteenCommandsByName) {
    // The order is that of the map's keys, sorted byte by byte, not the order of registration.
    EXPECT_EQ(ActionRegistry::Names(),
              (std::vector<std::string>{"create_folder", "create_link", "delete_file", "delete_folder",
                                        "disable_firewall", "execute", "fix_file_attributes", "fix_file_permissions",
                                        "fix_folder_permissions", "move_path", "ping_task", "preallocate_file",
                                        "set_process_token"}));
    for (const std::string& name : ActionRegistry::Names()) {
        // An empty member object is enough for each command: missing members leave the fields at
        // their defaults and do not stop the build.
        RemoteCommandPtr command = Build("{\"" + name + "\": {}}");
        ASSERT_TRUE(command) << name;
        EXPECT_STREQ(command->Name(), name.c_str());
        EXPECT_EQ(command->RefCount(), 1);  // the holder's reference only: made with the count 0
    }
    // The first registration stays.
    EXPECT_TRUE(ActionRegistry::Register("ping_task", &RegisteredAction<CreateFolderCommand>::Create));
    // Register returned true just above although the name was taken, so only building the command
    // shows that the first factory is still in place.
    EXPECT_TRUE(As<KeepAdminAliveCommand>(Build("{\"ping_task\": {}}")));
}

TEST(AdminRegistry, OnlyTheFirstMemberAndExactNamesBuildCommands) {
    // The second member is itself a valid command, so the result shows that it is passed over
    // because of its place.
    RemoteCommandPtr first =
        Build(R"({"create_folder": {"folder_path": "/a"}, "delete_file": {"file_name": "/b"}})");
    ASSERT_TRUE(As<CreateFolderCommand>(first));
    EXPECT_EQ(As<CreateFolderCommand>(first)->folderPath, "/a");

    // In order: a name in other case, an empty body, an unknown name, a command holding a text,
    // one holding an array, a list with a number in it, a text where a list belongs, and a list
    // holding a boolean.
    for (const char* body : {R"({"Create_Folder": {"folder_path": "/a"}})", R"({})", R"({"no_such": {}})",
                             R"({"create_folder": "/a"})", R"({"create_folder": [1]})",
                             R"({"execute": {"launch_arguments": ["a", 2]}})",
                             R"({"delete_folder": {"root": "/r", "relative_paths": "a"}})",
                             R"({"delete_folder": {"folder_path": "/r", "exclusions": [true]}})"}) {
        EXPECT_FALSE(Build(body)) << body;
    }
}

TEST(AdminRegistry, MembersMatchWithoutRegardToCaseAndTypeTheLastWins) {
    // The later member matches by name but is a number, so the earlier text stays. The JSON
    // escapes stand for \x\y, which the path conversion turns into /x/y.
    RemoteCommandPtr folder = Build(R"({"create_folder": {"FOLDER_PATH": "\\x\\y", "folder_path": 7}})");
    EXPECT_EQ(As<CreateFolderCommand>(folder)->folderPath, "/x/y");
    RemoteCommandPtr link = Build(R"({"create_link": {"target": "/t", "Target": "/u", "link": "C:\\l"}})");
    EXPECT_EQ(As<CreateLinkCommand>(link)->target, "/u");
    EXPECT_EQ(As<CreateLinkCommand>(link)->link, "C:\\l");  // taken as received

    // Converted paths keep 1023 bytes; the others are whole.
    const std::string longPath = "/" + std::string(1500, 'p');
    // longPath has 1501 bytes. The folder command converts its path in a buffer of 1024 bytes,
    // which leaves 1023 and the terminator, while the file command takes the text directly.
    RemoteCommandPtr folderFix = Build(R"({"fix_folder_permissions": {"folder_path": ")" + longPath + R"("}})");
    RemoteCommandPtr fileFix = Build(R"({"fix_file_permissions": {"file_path": ")" + longPath + R"("}})");
    EXPECT_EQ(As<FixFolderPermissionsCommand>(folderFix)->folderPath, longPath.substr(0, 1023));
    EXPECT_EQ(As<FixFilePermissionsCommand>(fileFix)->filePath, longPath);
}

TEST(AdminRegistry, EveryCommandComesBackAsItWasSent) {
    // Both permission commands appear with and without an install path, since that member is
    // written only when it is set. A new command class needs an entry here to be covered.
    const std::vector<std::function<BaseRemoteCommand*()>> makers = {
        [] { return new CreateFolderCommand("/games/x"); },
        [] { return new FixFilePermissionsCommand("/games/x/f"); },
        [] { return new FixFolderPermissionsCommand("/games/x"); },
        [] { return new FixFilePermissionsCommand("/games/x/f", "/games/x"); },
        [] { return new FixFolderPermissionsCommand("/games/x/d", "/games/x"); },
        [] { return new FixFileAttributesCommand("/games/x/f", 32); },
        [] { return new PreallocateFileCommand("/games/x/a.kvr", 5000000000ull); },
        [] { return new MovePathCommand("/games/a", "/games/b"); },
        [] { return new ExecuteBinaryCommand("/games/x/uninstall", {"--quiet", "--log=a b"}, true); },
        [] { return new CreateLinkCommand("/games/x", "/home/u/Desktop/X", "-w", "/games", "Game", "id.1"); },
        [] { return new AddFirewallExceptionCommand("/games/x/run", "Game"); },
        [] { return new SetProcessTokenCommand(1234, "SeDebug", true); },
        [] { return new KeepAdminAliveCommand(); },
        [] { return new DeleteFolderCommand("/games/x"); },
        [] { return new DeleteFileCommand("/games/x/f"); },
    };
    for (const auto& make : makers) {
        RemoteCommandPtr sent(make());
        const std::string wire = Wire(*sent);
        RemoteCommandPtr received = Build(wire);
        ASSERT_TRUE(received) << wire;
        // Comparing the two texts covers the members a command writes, so a name spelled
        // differently in Serialize and Deserialize shows up as a lost value.
        EXPECT_EQ(Wire(*received), wire);
    }
}

TEST(AdminRegistry, OptionalMembersAreLeftOutWhenEmpty) {
    ExecuteBinaryCommand bare("", {}, false);
    // Parsed objects are compared instead of texts, which keeps spacing out of the result.
    // "blocking" stays even when false, unlike the empty path and list.
    EXPECT_EQ(Parse(Wire(bare)), Parse(R"({"execute": {"blocking": false}})"));
    // Null and "" both count as empty for the optional texts.
    CreateLinkCommand link("/t", "/l", nullptr, "", nullptr, nullptr);
    EXPECT_EQ(Parse(Wire(link)), Parse(R"({"create_link": {"target": "/t", "link": "/l"}})"));
    KeepAdminAliveCommand ping;
    EXPECT_EQ(Parse(Wire(ping)), Parse(R"({"ping_task": {}})"));
}

TEST(AdminRegistry, NumbersAreConvertedWithoutUndefinedValues) {
    // 32.9 is cut toward zero to 32, not rounded to 33.
    RemoteCommandPtr attributes = Build(R"({"fix_file_attributes": {"file_path": "/f", "file_attributes": 32.9}})");
    EXPECT_EQ(As<FixFileAttributesCommand>(attributes)->attributes, 32u);
    // -1 truncates to a signed -1, whose low 32 bits are all set.
    RemoteCommandPtr negative = Build(R"({"fix_file_attributes": {"file_path": "/f", "file_attributes": -1}})");
    EXPECT_EQ(As<FixFileAttributesCommand>(negative)->attributes, 0xFFFFFFFFu);
    // 1e30 lies above 2^64 and is held at the largest value instead of wrapping.
    RemoteCommandPtr huge = Build(R"({"preallocate_file": {"file_path": "/f", "file_size": 1e30}})");
    EXPECT_EQ(As<PreallocateFileCommand>(huge)->size, UINT64_MAX);
    RemoteCommandPtr below = Build(R"({"preallocate_file": {"file_path": "/f", "file_size": -5}})");
    EXPECT_EQ(As<PreallocateFileCommand>(below)->size, 0u);
    // JSON has no way to write NaN, so the conversion is called directly.
    EXPECT_EQ(ToUnsigned64(std::numeric_limits<double>::quiet_NaN()), 0u);
    RemoteCommandPtr pid = Build(R"({"set_process_token": {"process_id": 77.5, "process_token_value": true}})");
    EXPECT_EQ(As<SetProcessTokenCommand>(pid)->processId, 77);
    EXPECT_TRUE(As<SetProcessTokenCommand>(pid)->tokenValue);
}

TEST(AdminRegistry, DeletionCommandsReadTheirFormsByExactName) {
    // An empty "folder_path" is present: no root form is read.
    RemoteCommandPtr empty = Build(R"({"delete_folder": {"folder_path": "", "root": "/r", "relative_path": "a"}})");
    EXPECT_TRUE(As<DeleteFolderCommand>(empty)->relativePaths.empty());
    // A folder path that is not a text counts as absent; both list members add up, in order.
    RemoteCommandPtr root = Build(
        R"({"delete_folder": {"folder_path": 3, "root": "/games/r", "relative_paths": ["a", "b"],
            "relative_path": "c", "exclusions": ["a/keep"]}})");
    auto* folder = As<DeleteFolderCommand>(root);
    // The root is absolute and needs no install path to resolve.
    EXPECT_EQ(folder->root, "/games/r");  // an absolute root is the folder itself
    EXPECT_EQ(folder->relativePaths, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(folder->exclusions, (std::vector<std::string>{"a/keep"}));
    // Names are exact here, and a root name resolves with the install path.
    RemoteCommandPtr named = Build(
        R"({"delete_file": {"File_Name": "/x", "root": "%game%", "install_path": "/games/i",
            "relative_path": "f"}})");
    auto* file = As<DeleteFileCommand>(named);
    // "File_Name" differs in case and counts as absent, which is why the root form below is read
    // at all.
    EXPECT_TRUE(file->fileName.empty());
    EXPECT_EQ(file->root, "/games/i");
    EXPECT_EQ(file->relativePaths, (std::vector<std::string>{"f"}));
    RemoteCommandPtr unknown = Build(R"({"delete_file": {"root": "%nosuchroot%", "relative_path": "f"}})");
    // A root name that cannot be resolved still builds a command; it shows as an empty root, not
    // as a null command.
    EXPECT_TRUE(As<DeleteFileCommand>(unknown)->root.empty());
}

}  // namespace
}  // namespace Duvaz::Admin
