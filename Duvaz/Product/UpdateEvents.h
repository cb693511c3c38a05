// Post-update events: small actions a patch asks for in the "on_update_events" of its "metadata.blob",
// run on the installed game after the update. One JSON object each:
//   {"type": "firewall_exception", "relative_path": text, "description": text}
//   {"type": "write_config_file",  "relative_path": text, "contents": text}
//   {"type": "remove_files",       "relative_paths": [text...]}
//   {"type": "remove_folders",     "relative_paths": [text...]}
// Member names are compared exactly, the type without regard to case. Every relative path is taken
// below the product's "install_dir"; a path with a ".." component, or one whose real path (links
// resolved) leaves the install folder, is refused with a line in "Logs/AgentErrors.log" and fails its
// event. There is no firewall to open here: that event succeeds without doing anything.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Json/Elements.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class Product;

namespace UpdateEvent {

class Impl {
public:
    virtual ~Impl() = default;
    // Takes the members of the event object; false when a required one is missing or of another type.
    virtual bool Read(const json::Object& object) = 0;
    virtual bool Execute(Product& product) = 0;

    // A new event of that type, its fields empty; null for a type that is not one of the four.
    static std::unique_ptr<Impl> CreateByType(const std::string& type);
};

class FirewallException : public Impl {
public:
    bool Read(const json::Object& object) override;
    bool Execute(Product& product) override;

    std::string relativePath;
    std::string description;
};

class WriteConfigFile : public Impl {
public:
    bool Read(const json::Object& object) override;
    // The contents written at the start of the file (created when missing), which is then cut to their
    // length.
    bool Execute(Product& product) override;

    std::string relativePath;
    std::string contents;
};

class RemoveFiles : public Impl {
public:
    bool Read(const json::Object& object) override;
    // Each path in order while the earlier ones are done: a file is deleted; a path that is no file
    // (afterwards) is done. The first path not done ends the list.
    bool Execute(Product& product) override;

    std::vector<std::string> relativePaths;
};

class RemoveFolders : public Impl {
public:
    bool Read(const json::Object& object) override;
    // The same walk for folders, each deleted with everything in it (links are deleted, not followed).
    bool Execute(Product& product) override;

    std::vector<std::string> relativePaths;
};

// The full path of relative below the product's install folder, in *out; false (logged) when it has a
// ".." component, does not fit, or its real path leaves the install folder.
bool ResolveEventPath(const Product& product, const std::string& relative, std::string* out);

}  // namespace UpdateEvent

class OnUpdateEvent;
using OnUpdateEventPtr = Zentrova::Lock::RefPtr<OnUpdateEvent>;

class OnUpdateEvent : public Zentrova::Lock::RefCounted {
public:
    // The event an object describes: a string "type" of the table and members that read; false (and
    // nothing made) otherwise.
    static bool Create(const json::Object& object, OnUpdateEventPtr* out);
    bool Execute(Product& product);
    UpdateEvent::Impl& Get() { return *impl_; }

private:
    explicit OnUpdateEvent(std::unique_ptr<UpdateEvent::Impl> impl) : impl_(std::move(impl)) {}
    std::unique_ptr<UpdateEvent::Impl> impl_;
};

}  // namespace Duvaz
