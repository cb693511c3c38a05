/*
 * Turns a JSON body into a command object and holds the helpers that read the object's fields.
 * CreateRemoteCommand asks ActionRegistry::Create, which looks the name of the body's first member
 * up in one shared map of factories, makes an empty object and lets it fill itself through
 * Deserialize. The Read functions leave their output untouched when no member fits, so a command
 * keeps the value the field already had. The map is filled by a single call of
 * RegisterAdminCommands on the first lookup.
 */
#include "Duvaz/Elevated/AdminCommand.h"

#include <strings.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include "Duvaz/Elevated/AdminCommands.h"
#include "Duvaz/Elevated/DeleteCommands.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "System/File/Path.h"

namespace Duvaz {

namespace {

constexpr size_t kConvertedPathSize = 1024;

using FactoryMap = std::map<std::string, ActionRegistry::Factory>;

// A static inside the function exists from its first call, so the map does not depend on the order
// in which other globals are set up.
FactoryMap& Storage() {
    static FactoryMap factories;
    return factories;
}

// Built on first use; the thirteen commands are in it before anybody reads it.
const FactoryMap& Factories() {
    static std::once_flag filled;
    // RegisterAdminCommands must reach the map through Storage, as Register does. Calling
    // Factories from inside this call would wait on the same once_flag without end.
    std::call_once(filled, &RegisterAdminCommands);
    return Storage();
}

bool NameMatches(const std::string& member, const char* name) { return strcasecmp(member.c_str(), name) == 0; }

// The last member of the command's object whose name matches name and whose value is a T.
template <typename T>
const T* LastMatch(const json::Object& members, const char* name) {
    const T* found = nullptr;
    for (const json::Object::Member& member : members) {
        if (NameMatches(member.name, name)) {
            // A match of another type does not reset found: for a text, {"a": "x", "A": 7} still
            // gives "x".
            if (const T* value = member.element.As<T>()) {
                found = value;
            }
        }
    }
    return found;
}

template <typename T>
void Add(const char* name) {
    ActionRegistry::Register(name, &RegisteredAction<T>::Create);
}

}  // namespace

bool ActionRegistry::Register(const char* name, Factory factory) {
    Storage().emplace(name, factory);
    return true;
}

Action* ActionRegistry::Create(const json::Object& body) {
    if (body.Empty()) {
        return nullptr;
    }
    const json::Object::Member& first = *body.begin();
    const FactoryMap& factories = Factories();
    auto found = factories.find(first.name);
    const json::Object* members = first.element.As<json::Object>();
    // The lookup result is tested before it is used; a known name holding a text or an array is
    // refused like an unknown name.
    if (found == factories.end() || members == nullptr) {
        return nullptr;
    }
    Action* action = found->second();
    try {
        action->Deserialize(json::Object(*members));
    } catch (const json::Exception&) {
        // The object still has the count 0 and no holder, so it is deleted directly.
        delete action;
        return nullptr;
    }
    return action;
}

std::vector<std::string> ActionRegistry::Names() {
    std::vector<std::string> names;
    for (const auto& [name, factory] : Factories()) {
        names.push_back(name);
    }
    return names;
}

Admin::BaseRemoteCommand* CreateRemoteCommand(const json::Object& body) {
    Action* action = ActionRegistry::Create(body);
    // Action and BaseRemoteCommand are separate bases of one object, so getting from one to the
    // other takes a dynamic_cast; a null action gives a null command.
    auto* command = dynamic_cast<Admin::BaseRemoteCommand*>(action);
    if (action != nullptr && command == nullptr) {
        delete action;
    }
    return command;
}

void RegisterAdminCommands() {
    using namespace Admin;
    Add<AddFirewallExceptionCommand>("disable_firewall");
    Add<CreateFolderCommand>("create_folder");
    Add<CreateLinkCommand>("create_link");
    Add<DeleteFolderCommand>("delete_folder");
    Add<DeleteFileCommand>("delete_file");
    Add<ExecuteBinaryCommand>("execute");
    Add<FixFileAttributesCommand>("fix_file_attributes");
    Add<FixFilePermissionsCommand>("fix_file_permissions");
    Add<FixFolderPermissionsCommand>("fix_folder_permissions");
    Add<MovePathCommand>("move_path");
    Add<PreallocateFileCommand>("preallocate_file");
    Add<SetProcessTokenCommand>("set_process_token");
    Add<KeepAdminAliveCommand>("ping_task");
}

namespace Admin {

void ReadText(const json::Object& members, const char* name, std::string* out) {
    if (const json::String* text = LastMatch<json::String>(members, name)) {
        *out = text->Value();
    }
}

void ReadPosixPath(const json::Object& members, const char* name, std::string* out) {
    if (const json::String* text = LastMatch<json::String>(members, name)) {
        char converted[kConvertedPathSize];
        Zentrova::File::MakePosixPath(text->Value().c_str(), converted, sizeof(converted));
        *out = converted;
    }
}

void ReadFlag(const json::Object& members, const char* name, bool* out) {
    if (const json::Boolean* flag = LastMatch<json::Boolean>(members, name)) {
        *out = flag->Value();
    }
}

void ReadNumber(const json::Object& members, const char* name, double* out) {
    if (const json::Number* number = LastMatch<json::Number>(members, name)) {
        *out = number->Value();
    }
}

void ReadTextList(const json::Object& members, const char* name, std::vector<std::string>* out) {
    if (const json::Array* list = LastMatch<json::Array>(members, name)) {
        // The texts are gathered aside, so a cast that throws halfway leaves *out as it was.
        std::vector<std::string> texts;
        for (const json::UnknownElement& element : *list) {
            texts.push_back(json::json_cast<json::String>(element).Value());
        }
        *out = std::move(texts);
    }
}

uint32_t ToUnsigned32(double value) { return static_cast<uint32_t>(Json::TruncateToInt32(value)); }

int32_t ToSigned32(double value) { return Json::TruncateToInt32(value); }

uint64_t ToUnsigned64(double value) {
    // Written as a negation because each comparison with NaN is false; values between 0 and 1 end
    // here too, as truncation would give 0 anyway.
    if (!(value >= 1.0)) {
        return 0;  // below zero, or NaN
    }
    // The bound is 2^64. Converting a double of that size or more to uint64_t is undefined, so it
    // is caught before the cast.
    if (value >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(value);
}

void LogOperation(const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 4095 bytes is cut, with the terminator kept.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The finished text goes in as an argument, since a percent sign in a logged path would
    // otherwise be read as a format.
    LogPrintf(kDuvazLog, 0, "%s", text);
}

}  // namespace Admin

}  // namespace Duvaz
