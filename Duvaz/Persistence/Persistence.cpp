/*
 * Turns the registry of resources into one JSON text and back. Saving walks a snapshot, writes a
 * node once however many URIs it has, and swaps the finished file into place by way of two
 * neighbour files. Loading tries those files in turn and rebuilds the resources in passes: entries
 * are registered, children bound, games given their session root, and saved tasks parked until
 * RestorePending decides about them. The type table and the hooks must be filled before the step
 * that uses them.
 */
#include "Duvaz/Persistence/Persistence.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "Duvaz/Resource/SavedState.h"
#include "Duvaz/Util/Util.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/String/Text.h"

namespace Duvaz::Persistence {

using Zentrova::Lock::ScopedLock;
namespace File = Zentrova::File;

namespace {

constexpr uint32_t kSaveMode = File::kModeRead | File::kModeWrite | File::kModeCreateTruncate;       // 0x403
constexpr uint32_t kLoadMode = File::kModeRead | File::kModeShareRead | File::kModeExisting;         // 0x1005

struct TypeEntry {
    ResourceMaker maker;
    bool isGame;
};

// Two names are one key when neither is less than the other, so "COMPOSITE" finds the entry
// "composite".
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return Zentrova::String::CompareNoCaseN(a.c_str(), b.c_str(), Zentrova::String::kNoLimit) < 0;
    }
};

ResourcePtr MakeComposite(const UriKey& key) {
    return ResourcePtr(new CompositeResource(key));
}

ResourcePtr MakeRoot(const UriKey& key) {
    return ResourcePtr(new RootResource(key));
}

std::mutex& TypeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Type names compare without regard to case.
std::map<std::string, TypeEntry, NoCaseLess>& Types() {
    static std::map<std::string, TypeEntry, NoCaseLess> types = {
        {"composite", {&MakeComposite, false}},
        {"root", {&MakeRoot, false}},
    };
    return types;
}

std::atomic<GameSessionAttacher> g_attacher{nullptr};
std::atomic<TaskInterestCheck> g_interestCheck{nullptr};

// What one load collects.
struct LoadContext {
    std::vector<ResourcePtr> games;
    std::vector<Zentrova::Lock::RefPtr<CompositeResource>> composites;
    std::vector<ResourceDatabase::PendingTask> pendingTasks;
};

std::string Suffixed(const ResourceDatabase& database, const char* suffix) {
    char buffer[Util::kFormatBufferSize];
    Util::Sprintf1024(buffer, "%s%s", database.GetPath().c_str(), suffix);
    return buffer;
}

// A file is deleted, a folder removed; nothing there counts as removed.
bool RemovePath(const File::StackRef& stack, const std::string& path) {
    switch (File::GetFileKind(stack, path.c_str())) {
    case File::kKindMissing: return true;
    case File::kKindDirectory: return File::RemoveDirectoryOnStack(stack, path.c_str());
    default: return File::DeleteFileOn(stack, path.c_str());
    }
}

// Names the file, the step and the system's reason (a full disk: "No space left on device").
void LogSaveFailure(const std::string& path, const char* step) {
    // Read before the logging call, which may itself change the system's error number. Zero means
    // that no reason was recorded; Save clears the number before it writes, so an older failure is
    // not blamed here.
    const int32_t number = Zentrova::Error::GetLastSystemError();
    LogPrintf(kAgentErrorsLog, 0, "Could not save the database: the %s of %s failed: %s.\n", step, path.c_str(),
              number != 0 ? std::strerror(number) : "unknown reason");
}

// The whole text into path, flushed to the disk before the handle closes.
bool WriteWholeFile(const File::StackRef& stack, const std::string& path, const std::string& text) {
    File::FileHandle* handle = nullptr;
    if (!File::OpenOnStack(stack, path.c_str(), kSaveMode, &handle)) {
        return false;
    }
    uint32_t count = static_cast<uint32_t>(text.size());
    // count goes in as the bytes wanted and comes back as the bytes written, so a short write
    // fails too.
    bool ok = File::WriteAtOnStack(stack, handle, text.data(), 0, &count) && count == text.size();
    // Flushed before it is renamed over the database: a power cut must not leave an empty file.
    ok = ok && File::FlushOnStack(stack, handle);
    // Close stands first in the expression so that the handle is closed after a failed write as
    // well; a failing close fails the whole write.
    ok = File::Close(handle) && ok;
    return ok;
}

bool ReadWholeFile(const File::StackRef& stack, const std::string& path, std::string* text) {
    File::FileHandle* handle = nullptr;
    if (!File::OpenOnStack(stack, path.c_str(), kLoadMode, &handle)) {
        return false;
    }
    File::FileInfo info{};
    uint64_t size = File::GetFileInfo(handle, &info) ? info.size : 0;
    // An empty file, or one whose size cannot be read, counts as unreadable, so Load moves on to
    // the next candidate. The upper bound keeps the size within the 32-bit count of the read.
    bool ok = size > 0 && size < 0xFFFFFFFFu;
    if (ok) {
        text->resize(size);
        uint32_t count = static_cast<uint32_t>(size);
        ok = File::ReadAtOnStack(stack, handle, text->data(), 0, &count) && count == size;
    }
    File::Close(handle);
    return ok;
}

// Success is judged by what stands at the path afterwards, not by the results of the two calls: a
// folder that cannot be removed still blocks the path and gives false.
bool ReplaceFromBackup(const File::StackRef& stack, const ResourceDatabase& database, const char* suffix) {
    const std::string& path = database.GetPath();
    RemovePath(stack, path);
    File::MoveOnStack(stack, Suffixed(database, suffix).c_str(), path.c_str());
    return File::IsFileOnStack(stack, path.c_str());
}

// The resource of one saved state object, or null.
ResourcePtr RestoreResource(LoadContext& context, const json::Object& state, const std::string& uri) {
    // The single member names the type and holds its state; {"composite" : [], "root" : []} has
    // two and gives null.
    if (state.Size() != 1) {
        return ResourcePtr();
    }
    const json::Object::Member& member = *state.begin();
    // Tasks bypass the type table. The task is made without a handler and its state is only kept,
    // because RestorePending decides later whether it stays. The comparison is exact, so
    // "ASYNC_TASK" goes on to the table, where no built-in type has that name.
    if (member.name == kAsyncTaskTypeName) {
        ResourcePtr task(new AsyncTaskResource(UriKey(uri, false), AsyncHandlerPtr()));
        context.pendingTasks.push_back({task, member.element});
        return task;
    }
    bool isGame = false;
    ResourcePtr resource = CreateResource(member.name, uri, &isGame);
    if (!resource) {
        return resource;
    }
    if (auto* composite = dynamic_cast<CompositeResource*>(resource.Get())) {
        if (!composite->LoadState(member.element)) {
            throw SavedState::Malformed();
        }
        if (composite->HasChildSlots()) {
            context.composites.emplace_back(composite);
        }
    }
    if (isGame) {
        context.games.push_back(resource);
    }
    return resource;
}

bool LoadEntry(ResourceDatabase& database, LoadContext& context, const std::string& uri,
               const json::UnknownElement& value) {
    using namespace SavedState;
    try {
        const json::Object& entry = RequireObject(value);
        const json::Object& state = RequireObject(RequireMember(entry, "resource"));
        const json::Array& links = RequireArray(RequireMember(entry, "links"));
        ResourcePtr resource = RestoreResource(context, state, uri);
        // An unknown type, or a state without exactly one member, ends here without a log line,
        // unlike the malformed entries caught below.
        if (!resource) {
            return false;
        }
        for (const json::UnknownElement& link : links) {
            // A URI another resource holds already is refused and skipped.
            database.Insert(UriKey(RequireString(link), true), NodePtr(resource.Get()));
        }
        return true;
    } catch (const Malformed&) {
    } catch (const json::Exception&) {
    }
    LogPrintf(kAgentErrorsLog, 0, "Database parse failure\n");
    return false;
}

bool LoadFile(ResourceDatabase& database, const File::StackRef& stack, const char* suffix) {
    std::string text;
    return ReadWholeFile(stack, Suffixed(database, suffix), &text) && LoadText(database, text);
}

}  // namespace

// The result speaks for the text as a whole: skipped entries do not turn it false, so Load settles
// on a file even if one of its entries is bad.
bool LoadText(ResourceDatabase& database, const std::string& text) {
    json::Object top;
    try {
        json::Reader::Read(top, text);
    } catch (const json::Reader::ParseException& error) {
        LogPrintf(kAgentErrorsLog, 0, "Bad JSON in Database. Details: \" %s \" at line %d, offset %d\n",
                  error.what(), error.GetLocation().line, error.GetLocation().offset);
        return false;
    } catch (const std::exception&) {
        LogPrintf(kAgentErrorsLog, 0, "Bad JSON in Database\n");
        return false;
    }
    // The registry is filled through Insert, which takes the database mutex itself: the resources'
    // LoadState and AddKey take their own mutexes, which come before the database mutex.
    LoadContext context;
    for (const json::Object::Member& member : top) {
        LoadEntry(database, context, member.name, member.element);
    }
    // Binding waits for the end of the loop because a child can stand later in the file than its
    // parent.
    for (auto& composite : context.composites) {
        composite->BindChildSlots();
    }
    if (GameSessionAttacher attacher = g_attacher) {
        if (ResourcePtr sessions = database.FindResource(UriKey("/gamesession", false))) {
            for (const ResourcePtr& game : context.games) {
                attacher(game, sessions);
            }
        }
    }
    ScopedLock lock(database.GetMutex());
    database.PendingTasks() = std::move(context.pendingTasks);
    return true;
}

void Install() {
    ResourceDatabase::SetLoadFunction(&Load);
    ResourceDatabase::SetSaveFunction(&Save);
}

void RegisterResourceType(const std::string& typeName, ResourceMaker maker, bool isGame) {
    std::lock_guard<std::mutex> lock(TypeMutex());
    // A null maker takes the type out again. Registering a name a second time, in whatever case,
    // replaces the first entry, built-in types included.
    if (maker == nullptr) {
        Types().erase(typeName);
    } else {
        Types()[typeName] = {maker, isGame};
    }
}

ResourcePtr CreateResource(const std::string& typeName, const std::string& uri, bool* isGame) {
    TypeEntry entry{};
    {
        std::lock_guard<std::mutex> lock(TypeMutex());
        auto found = Types().find(typeName);
        if (found == Types().end()) {
            return ResourcePtr();
        }
        // Copied out so that the maker runs after the mutex is released; a maker that uses the
        // type table itself would otherwise lock the same mutex twice.
        entry = found->second;
    }
    if (isGame != nullptr) {
        *isGame = entry.isGame;
    }
    return entry.maker(UriKey(uri, false));
}

void SetGameSessionAttacher(GameSessionAttacher attacher) {
    g_attacher = attacher;
}

void SetTaskInterestCheck(TaskInterestCheck check) {
    g_interestCheck = check;
}

bool Save(ResourceDatabase& database) {
    if (!database.GetSaveFlag()) {
        return true;
    }
    // A copy of the registry is walked without the database mutex: SaveState takes the resources'
    // own mutexes, and a composite holds its child-map mutex while it calls the database.
    json::Object top;
    std::set<int64_t> written;
    for (const auto& [key, node] : database.Snapshot()) {
        // A node is met once for each of its URIs. With "/x/a" and "/alias" on one node, the first
        // in snapshot order is written, the hashes of both go into written, and the second is
        // skipped here. Nodes whose own key is not persistent are left out too.
        if (!node || written.count(key.hash) != 0 || !node->GetUriKey().persist) {
            continue;
        }
        json::Object entry;
        json::Object state;
        node->SaveState(state);
        entry["resource"] = state;
        node->SerializeLinks(entry, "links");
        top[key.text] = entry;
        for (const UriKey& own : node->GetKeys()) {
            written.insert(own.hash);
        }
    }
    std::string text;
    json::Writer::Write(top, text);

    if (!database.GetFileFlag()) {
        LogPrintf(kDuvazLog, 0, "Serialized Database:\n-------------------------------------------\n\n%s\n",
                  text.c_str());
        return true;
    }
    File::StackRef stack = File::LocalStackRef();
    const std::string& path = database.GetPath();
    const std::string newPath = Suffixed(database, ".new");
    const std::string oldPath = Suffixed(database, ".old");
    Zentrova::Error::SetLastSystemError(0);
    if (!WriteWholeFile(stack, newPath, text)) {
        LogSaveFailure(newPath, "write");
        // A torn ".new" would be the first file the next load tries (a folder there is not ours).
        if (File::GetFileKind(stack, newPath.c_str()) == File::kKindFile) {
            File::DeleteFileOn(stack, newPath.c_str());
        }
        return false;
    }
    if (File::GetFileKind(stack, path.c_str()) != File::kKindMissing) {
        // A leftover ".old" is removed so that it cannot block the move. If the move fails all the
        // same, the old file still stands at the path and is removed below, when ".new" is already
        // complete.
        RemovePath(stack, oldPath);
        File::MoveOnStack(stack, path.c_str(), oldPath.c_str());
    }
    // After a successful move the path is empty and RemovePath answers true at once. A crash
    // between the two moves leaves ".new" and ".old" complete and nothing at the path.
    if (!RemovePath(stack, path) || !File::MoveOnStack(stack, newPath.c_str(), path.c_str())) {
        // The new text stays in ".new", which the next load takes first.
        LogSaveFailure(path, "replace");
        return false;
    }
    RemovePath(stack, oldPath);
    return true;
}

void Load(ResourceDatabase& database) {
    File::StackRef stack = File::LocalStackRef();
    const char* path = database.GetPath().c_str();
    // A ".new" that parses was written but never moved into place, so it is newer than the file at
    // the path and wins. A torn one fails to parse, and the path is tried next.
    if (LoadFile(database, stack, ".new")) {
        if (!ReplaceFromBackup(stack, database, ".new")) {
            LogPrintf(kAgentErrorsLog, 0, "Loaded from %s%s, but was unable to replace %s", path, ".new", path);
        }
        return;
    }
    // The empty suffix names the path itself. A broken ".new" stays where it is in this case,
    // until a later save writes over it.
    if (LoadFile(database, stack, "")) {
        return;
    }
    if (LoadFile(database, stack, ".old")) {
        if (!ReplaceFromBackup(stack, database, ".old")) {
            LogPrintf(kAgentErrorsLog, 0, "Loaded from %s%s, but was unable to replace %s", path, ".old", path);
        }
        return;
    }
    const std::string file = database.GetPath();
    const size_t slash = file.rfind('/');
    // Keeps the slash: "/data/agent.db" gives "/data/", and a bare "agent.db" gives ".", the
    // current folder.
    const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
    const bool anyFile = File::GetFileKind(stack, file.c_str()) != File::kKindMissing ||
                         File::GetFileKind(stack, (file + ".new").c_str()) != File::kKindMissing ||
                         File::GetFileKind(stack, (file + ".old").c_str()) != File::kKindMissing;
    if (anyFile) {
        LogPrintf(kDuvazLog, 0, "Unable to parse agent.db file, generating default database.\n");
    } else if (File::GetFileKind(stack, folder.c_str()) == File::kKindMissing) {
        LogPrintf(kAgentErrorsLog, 0,
                  "The folder %s of the database does not exist: a new database starts, and it cannot be saved "
                  "until the folder is made.\n",
                  folder.c_str());
    } else {
        LogPrintf(kDuvazLog, 0, "There is no database at %s yet: a new one starts.\n", path);
    }
}

void RestorePending(ResourceDatabase& database) {
    std::vector<ResourceDatabase::PendingTask> pending;
    {
        ScopedLock lock(database.GetMutex());
        // One swap empties the list whatever happens below, and frees the mutex before the tasks
        // and their parents are called, which take locks of their own.
        pending.swap(database.PendingTasks());
    }
    ResourcePtr agent = database.FindResource(UriKey("/agent", false));
    TaskInterestCheck check = g_interestCheck;
    for (ResourceDatabase::PendingTask& entry : pending) {
        auto* task = dynamic_cast<AsyncTaskResource*>(entry.task.Get());
        if (task == nullptr) {
            continue;
        }
        const std::string uri = task->GetUriKey().text;
        // Tested left to right: with no agent, no hook or no interest, Restore is not called, and
        // a Restore that fails drops the task too.
        bool stays = agent && check != nullptr && check(agent, uri) && task->Restore(entry.saved);
        if (!stays) {
            // Both steps are needed, because the parent's children and the registry refer to the
            // task separately and either would keep it reachable.
            task->DetachFromParent();
            task->RemoveAllKeys();
        }
    }
}

}  // namespace Duvaz::Persistence
