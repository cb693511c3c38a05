// The admin command protocol. Every operation that may need administrator rights is a command
// object: it runs in the process that built it, or it is written into JSON, sent with POST "/admin"
// to the elevated agent, rebuilt there by its name through the registry and run there.
//
// Wire format: one JSON object whose first member is the command, named by its registry name
// (compared byte by byte) and holding an object of the command's own members; further members are
// ignored. Readers visit the command's members in order and take a member whose name matches
// without regard to case and whose type is the expected one (the last such member wins); the
// deletion commands look their members up by exact name.
//
// The registry is built on first use and only read afterwards, so it needs no lock. A command
// object is counted (a new one has the count 0) and used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Json/Elements.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// What the registry makes: a command seen from the protocol side.
class Action {
public:
    virtual ~Action() = default;
    // True on success.
    virtual bool Execute() = 0;
    // Fills the fields from the command's member object; throws json::Exception for a member it
    // cannot take (an array of texts holding another type), which makes the command unbuildable.
    virtual void Deserialize(const json::Object& members) = 0;
};

namespace Admin {

class BaseRemoteCommand : public Zentrova::Lock::RefCounted {
public:
    // True on success.
    virtual bool Execute() = 0;
    // Appends one member, named by Name, holding the command's members.
    virtual void Serialize(json::Object& out) = 0;
    virtual void Deserialize(const json::Object& members) = 0;
    // The registry name.
    virtual const char* Name() const = 0;
};
using RemoteCommandPtr = Zentrova::Lock::RefPtr<BaseRemoteCommand>;

}  // namespace Admin

// The second base of every command class T: its protocol side and its factory.
template <typename T>
class RegisteredAction : public Action {
public:
    // A new object of T with every field empty, false or zero.
    static Action* Create() { return new T(); }
};

class ActionRegistry {
public:
    using Factory = Action* (*)();
    // Adds the name unless it is registered: an existing entry keeps its first factory. True. Only
    // for start-up (RegisterAdminCommands), before the registry is read.
    static bool Register(const char* name, Factory factory);
    // The command named by the body's first member, filled from that member's object (count 0);
    // null when the body has no member, the name is not registered or the members cannot be read.
    static Action* Create(const json::Object& body);
    // The registered names in order.
    static std::vector<std::string> Names();
};

// ActionRegistry::Create seen as a command; null when the object is not one.
Admin::BaseRemoteCommand* CreateRemoteCommand(const json::Object& body);
// Registers the thirteen commands; the registry runs it once on its first use.
void RegisterAdminCommands();

namespace Admin {

// The member readers of the commands (see the file comment).
void ReadText(const json::Object& members, const char* name, std::string* out);
// The text with every '\\' turned into '/', cut to 1023 bytes (the commands that convert paths).
void ReadPosixPath(const json::Object& members, const char* name, std::string* out);
void ReadFlag(const json::Object& members, const char* name, bool* out);
void ReadNumber(const json::Object& members, const char* name, double* out);
// The strings of an array member; throws json::Exception when an element is not a string.
void ReadTextList(const json::Object& members, const char* name, std::vector<std::string>* out);

// Number conversions of the wire, toward zero and never undefined: the 32-bit ones keep the low 32
// bits of the 64-bit truncation, as the agent's other readers do (Json::TruncateToInt32); the
// 64-bit one gives 0 below zero (and for NaN) and the largest value above its range.
uint32_t ToUnsigned32(double value);
uint64_t ToUnsigned64(double value);
int32_t ToSigned32(double value);

// "Executing operation: ..." and the other lines of the commands: "Logs/Duvaz.log" and standard
// output.
void LogOperation(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Admin

}  // namespace Duvaz
