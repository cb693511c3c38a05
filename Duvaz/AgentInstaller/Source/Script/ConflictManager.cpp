/*
 * Plans an install's file and folder changes pass by pass, then carries them out so that they can
 * be undone. AddFile, AddFolder, DeleteFile and DeleteFolder record the plan; CreateAllObjects
 * makes the new objects under temporary names; ResolveConflicts renames them to their final names
 * and deletes what they displaced; UncreateAllObjects takes them away again when the run is
 * abandoned. Pass 0 holds what stood on disk when a path was first met, and later passes build on
 * the one before. Creations and forward renames are told to InstallJournal before they happen.
 */
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "System/File/File.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/WriteCache.h"
#include "System/Log/Log.h"
#include "System/Platform/SafeFiles.h"
#include "System/Platform/File.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/Locality.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace {

using CM = ConflictManager;

// Working paths, measured in installer form with their temporary names, must stay below this. The
// path buffers in MoveEntryIntoFolder have the same size.
constexpr size_t kMaxWorkingPath = 1024;
constexpr uint32_t kMinWindowMs = 5000;
constexpr uint32_t kMaxWindowMs = 300000;
constexpr uint32_t kMaxAttempts = 50;

// Retry windows of the current run; 0 until the first call that needs one.
uint32_t g_deleteWindowMs = 0;
uint32_t g_moveWindowMs = 0;

// The real clock, sleep, move and delete. Fields replaced through GetConflictManagerSeams come
// back with RestoreConflictManagerSeams. UncreateObjects and DeleteOpenRepackOutput call the file
// layer directly, so a replaced deleteFile does not reach them.
ConflictManagerSeams RealSeams() {
    ConflictManagerSeams seams;
    seams.clockMs = [] { return Zentrova::Time::MonotonicMs(); };
    seams.sleepMs = [](uint32_t ms) { Zentrova::Thread::SleepMs(ms); };
    seams.move = [](const char* from, const char* to) { return Zentrova::File::Move(from, to); };
    seams.deleteFile = [](const char* path) { return Zentrova::File::Delete(path); };
    return seams;
}

ConflictManagerSeams g_seams = RealSeams();

std::string Native(const std::string& path) { return ConvertToNativePath(path); }

// lstat looks at the link itself, where stat would follow it. A path that cannot be examined
// counts as no link.
bool IsLink(const std::string& nativePath) {
    struct stat st;
    return ::lstat(nativePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link whose target is gone still stands there: it is a file to the model.
uint32_t KindOf(const std::string& installerPath) {
    // An empty installer path stands for the root, which is what remains of "\" once its separator
    // is stripped, so "/" is asked for instead.
    std::string native = installerPath.empty() ? std::string("/") : Native(installerPath);
    uint32_t kind = Zentrova::File::GetPathKind(native.c_str());
    return kind == 0 && IsLink(native) ? 1 : kind;
}

// Answers false when the attributes cannot be read, so such an object is treated as writable by
// the delete recorders.
bool IsReadOnlyOnDisk(const std::string& installerPath) {
    Zentrova::File::FileInfo info{};
    std::string native = installerPath.empty() ? std::string("/") : Native(installerPath);
    return Zentrova::File::GetFileTimes(native.c_str(), &info) && (info.attributes & Zentrova::File::kAttributeReadOnly);
}

// The window grows by 0.00006 ms per unit of consumedDiskSpace, held between 5 seconds and 5
// minutes. For example 1,000,000,000 gives 60,000 ms; 50,000,000 gives 3,000 and is raised to
// 5,000; 6,000,000,000 gives 360,000 and is cut to 300,000.
uint32_t ComputeWindow() {
    double window = static_cast<double>(InstallerState::Instance().consumedDiskSpace) * 0.00006;
    if (window < kMinWindowMs) return kMinWindowMs;
    if (window > kMaxWindowMs) return kMaxWindowMs;
    return static_cast<uint32_t>(window);
}

// The object type a state leaves after its pass, and the one it found.
uint32_t AfterType(int32_t state) {
    switch (state) {
        case CM::fileWillBeCreated: case CM::fileWillBeReplacedByFile: case CM::fileIsHere:
        case CM::folderWillBeReplacedByFile: return CM::kFile;
        case CM::fileWillBeReplacedByFolder: case CM::folderWillBeCreated: case CM::folderIsHere: return CM::kFolder;
        // Reached by nothingIsHere and by the two states that end in WillBeRemoved. A newly added
        // state would land here too unless it is listed above.
        default: return CM::kNothing;
    }
}
// The counterpart of AfterType: fileWillBeReplacedByFolder, for instance, found a file and leaves
// a folder. The two creation states found nothing and take the default.
uint32_t BeforeType(int32_t state) {
    switch (state) {
        case CM::fileWillBeRemoved: case CM::fileWillBeReplacedByFile: case CM::fileWillBeReplacedByFolder:
        case CM::fileIsHere: return CM::kFile;
        case CM::folderWillBeRemoved: case CM::folderWillBeReplacedByFile: case CM::folderIsHere: return CM::kFolder;
        default: return CM::kNothing;
    }
}
// The three states excluded here are the resting ones, in which a pass leaves the path as it found
// it; ExtendPasses starts new passes in one of them.
bool IsPlannedChange(int32_t state) { return state != CM::nothingIsHere && state != CM::fileIsHere && state != CM::folderIsHere; }

std::string FileNameOf(const std::string& path) { return Zentrova::File::GetFileName(path.c_str()); }

// "." dropped, ".." takes the component before it; false when a ".." climbs above the root.
bool FoldPath(const std::string& path, std::string* out) {
    std::vector<std::string> parts;
    size_t start = 0;
    bool leading = !path.empty() && path[0] == '\\';
    if (leading) start = 1;
    std::string rootPart;
    bool first = true;
    // With <= the empty piece behind a trailing separator is visited as well; it is dropped like
    // the empty pieces between doubled separators. After the last piece start is size + 1, which
    // ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        // A first piece such as "C:" is the root and is kept out of parts, so that ".." cannot
        // take it away. "C:\a\.\b\..\c\" collects a and b, drops b, collects c and comes out as
        // "C:\a\c\".
        if (first && !leading && part.size() == 2 && part[1] == ':') {
            rootPart = part;
        } else if (part == "..") {
            // "C:\a\..\.." empties parts with the first ".." and fails at the second. The output
            // string is left untouched then.
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        first = false;
        start = end + 1;
    }
    std::string result = leading ? "\\" : rootPart;
    // A bare root gets no separator: both "C:" and "C:\" fold to "C:".
    if (!rootPart.empty() && !parts.empty()) result += "\\";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) result += "\\";
        result += parts[i];
    }
    // The trailing separator is kept so that the caller can decide about it; RecorderHead strips
    // it for folders and leaves it for files.
    bool trailing = path.size() > 1 && path.back() == '\\';
    if (trailing && !parts.empty()) result += "\\";
    *out = result;
    return true;
}

// Installer form, folded and without trailing separators, for the queries.
std::string QueryKey(const std::string& path) {
    // A path that cannot be folded is used as converted, so a query about it is answered from a
    // record of its own instead of failing. The recorders refuse such a path.
    std::string key = ConvertToInstallerPath(path);
    std::string folded;
    if (FoldPath(key, &folded)) key = folded;
    StripTrailingSeparators(key);
    return key;
}

InstallerStatus Error(const std::string& text) { return InstallerStatus(kInstallerError, text); }

}  // namespace

InstallerStatus IsAbsolutePath(const std::string& path) {
    // A separator is added before measuring because folding and stripping can leave a root without
    // one, and a bare root still has to pass as absolute.
    std::string probe = path + "\\";
    if (Zentrova::File::GetRootLength(probe.c_str()) != 0) return InstallerStatus();
    return Error(FormatLocalizedString("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                       Native(path).c_str()));
}

ConflictManagerSeams& GetConflictManagerSeams() { return g_seams; }
void RestoreConflictManagerSeams() { g_seams = RealSeams(); }

// ---- retried deletes and moves ------------------------------------------------------------------

namespace {

// kDone ends the retry loop with success, kGiveUp ends it with failure and without the loop's own
// log line, and kRetry logs, sleeps and tries again while the limits allow.
enum class Attempt { kDone, kGiveUp, kRetry };

// A streamed file's local storage, the file and "<path>.meta", deleted below the streaming layer;
// true once none of it is left.
bool RemoveLocalStorage(const std::string& native) {
    const Zentrova::File::StackRef local = Zentrova::File::LocalStackRef();
    bool gone = true;
    for (const std::string& path : {native, native + ".meta"}) {
        if (Zentrova::File::GetFileKind(local, path.c_str()) == 0) continue;
        // The delete stands before "&& gone" so that it is still tried for the second path when
        // the first one failed. A path that is already missing counts as gone.
        gone = Zentrova::File::DeleteFileOn(local, path.c_str()) && gone;
    }
    return gone;
}

// The elevated agent's answer: 3 done; 2 (not available) and 1 (declined) end the call and back the
// run out, 2 with its log line; anything else is retried.
Attempt ElevatedAnswer(int32_t code, const std::function<std::string()>& notAvailableLine) {
    if (code == Duvaz::Admin::kResultSucceeded) return Attempt::kDone;
    if (code == Duvaz::Admin::kResultUnavailable || code == Duvaz::Admin::kResultDeclined) {
        InstallerEngine::RequestBackout();
        if (code == Duvaz::Admin::kResultUnavailable) InstallLog::Instance().Append(notAvailableLine());
        return Attempt::kGiveUp;
    }
    return Attempt::kRetry;
}

// Runs attempts with growing sleeps until one ends the call, 50 attempts or the window are used up;
// what names the object leads each log line. The lines are made only when one is written: nearly
// every call succeeds at once.
bool RetryWithin(uint32_t* windowMs, const std::function<std::string(bool last)>& line,
                 const std::function<Attempt()>& attemptOnce) {
    if (*windowMs == 0) *windowMs = ComputeWindow();
    uint64_t start = g_seams.clockMs();
    // Sleeps grow by 100 ms: 100, 200, 300 and so on. If attempts take no time, the tenth sees
    // 4,500 ms elapsed and the eleventh 5,500, which ends the shortest window of 5,000. Fifty
    // attempts sleep 122,500 ms in total, so a longer window is then ended by the attempt count.
    uint32_t delay = 100;
    for (uint32_t attempt = 1;; ++attempt, delay += 100) {
        Attempt result = attemptOnce();
        if (result != Attempt::kRetry) return result == Attempt::kDone;
        uint64_t elapsed = g_seams.clockMs() - start;
        // True on the 50th attempt or once the window has passed. The window is tested after an
        // attempt, so at least one is made however long it takes.
        const bool last = attempt > kMaxAttempts - 1 || elapsed > *windowMs;
        InstallLog::Instance().Append(FormatString("%s  (%d attempt(s) in %dms)", line(last).c_str(),
                                                   static_cast<int>(attempt), static_cast<int>(elapsed)));
        if (last) return false;
        g_seams.sleepMs(delay);
    }
}

}  // namespace

bool DeleteWithRetry(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::string native = Native(path);
    // What stands on disk under that very name is known from one look; anything else asks the file layer.
    struct stat st;
    const bool onDisk = ::lstat(native.c_str(), &st) == 0;
    const bool link = onDisk && S_ISLNK(st.st_mode);
    const uint32_t kind = link || (onDisk && S_ISREG(st.st_mode)) ? CM::kFile
                          : onDisk && S_ISDIR(st.st_mode)         ? CM::kFolder
                                                                  : Zentrova::File::GetPathKind(native.c_str());
    // An absent object is an immediate failure, without retry or log line. Link and kind are
    // settled by this one look and are not examined again between attempts.
    if (kind == CM::kNothing) return false;
    const auto notAvailable = [path] { return FormatString("Failed to delete %s.  (SecondLogin disabled)", path); };
    const auto line = [path](bool last) {
        return last ? FormatString("Failed to delete %s.", path) : FormatString("Error deleting %s.  Will retry.", path);
    };
    return RetryWithin(&g_deleteWindowMs, line, [&]() {
        if (link) {
            // A link goes itself; what it points at is never touched.
            return ::unlink(native.c_str()) == 0 ? Attempt::kDone : Attempt::kRetry;
        }
        if (kind == CM::kFile) {
            const bool deleted = g_seams.deleteFile(native.c_str());
            // For a streamed file the answer of the delete above is not used: the call is done
            // when the local file and its ".meta" companion are gone. If either remains, the
            // elevated agent is asked as for a plain file.
            if (Zentrova::Streaming::IsStreamedFile(native.c_str())) {
                if (RemoveLocalStorage(native)) return Attempt::kDone;
            } else if (deleted) {
                return Attempt::kDone;
            }
            // For a file the agent just repairs permissions, so its success is followed by another
            // delete here. For a folder, below, the agent does the deleting and its success ends
            // the call.
            Attempt answer = ElevatedAnswer(Duvaz::Admin::FixFilePermissions(native), notAvailable);
            if (answer != Attempt::kDone) return answer;
            return g_seams.deleteFile(native.c_str()) ? Attempt::kDone : Attempt::kRetry;
        }
        if (kind == CM::kFolder) {
            if (Zentrova::File::DeleteDirectoryTree(native.c_str(), false)) return Attempt::kDone;
            return ElevatedAnswer(Duvaz::Admin::DeleteFolder(native), notAvailable);
        }
        return Attempt::kRetry;
    });
}

bool MoveWithRetry(const char* from, const char* to) {
    if (from == nullptr || *from == '\0' || to == nullptr || *to == '\0') return false;
    std::string nativeFrom = Native(from);
    std::string nativeTo = Native(to);
    const auto notAvailable = [from, to] { return FormatString("Failed to move %s to %s.  (SecondLogin Disabled)", from, to); };
    const auto line = [from, to](bool last) {
        return last ? FormatString("Failed to move %s to %s.", from, to)
                    : FormatString("Error moving %s to %s.  Will retry.", from, to);
    };
    bool first = true;
    return RetryWithin(&g_moveWindowMs, line, [&]() {
        if (g_seams.move(nativeFrom.c_str(), nativeTo.c_str())) return Attempt::kDone;
        // Nearly every move is made at once: whether the object stands is asked only when one fails.
        if (std::exchange(first, false) && Zentrova::File::GetPathKind(nativeFrom.c_str()) == CM::kNothing &&
            !IsLink(nativeFrom))
            return Attempt::kGiveUp;
        return ElevatedAnswer(Duvaz::Admin::MovePath(nativeFrom, nativeTo), notAvailable);
    });
}

// ---- the model ----------------------------------------------------------------------------------

ConflictManager& ConflictManager::Instance() {
    static ConflictManager manager;
    return manager;
}

// index_ and listings_ hold pointers into records_, so the three are emptied together, and a
// record obtained from Find must not be used afterwards. The zeroed windows make the next delete
// and move compute theirs from that run's disk space.
void ConflictManager::Clear() {
    records_.clear();
    index_.clear();
    listings_.clear();
    InstallJournal::Reset();
    g_deleteWindowMs = 0;
    g_moveWindowMs = 0;
}

std::string ConflictManager::FoldedKey(const std::string& path) {
    // Up to the first NUL, as KeyLess compares.
    std::string folded(path.c_str());
    // The cast to unsigned char keeps bytes above 127 from reaching Fold as negative values.
    for (char& c : folded) c = static_cast<char>(KeyLess::Fold(static_cast<unsigned char>(c)));
    return folded;
}

// Adds nothing, unlike FindOrAddObject: null means that the path has not been met yet, not that
// nothing stands there. The path must already be in the form used for keys; just letter case is
// evened out here.
ConflictManager::ObjectRecord* ConflictManager::Lookup(const std::string& path) const {
    auto it = index_.find(FoldedKey(path));
    return it == index_.end() ? nullptr : it->second;
}

const ConflictManager::ObjectRecord* ConflictManager::Find(const std::string& path) const { return Lookup(path); }

// Returns the record of a path, made on first use, with entries up to the given pass. A new record
// first gets its parent, up to the root, then reads the disk once for pass 0; later calls answer
// from the model and do not notice changes on disk.
ConflictManager::ObjectRecord* ConflictManager::FindOrAddObject(uint32_t pass, const std::string& path) {
    ObjectRecord* found = Lookup(path);
    if (found == nullptr) {
        // The record's address goes into index_ and into its children's parent field, and the
        // recursion below adds more records while it is held. All of this relies on records_
        // leaving its elements where they are.
        auto it = records_.emplace(path, ObjectRecord{}).first;
        index_.emplace(FoldedKey(path), &it->second);
        ObjectRecord* record = &it->second;
        found = record;
        record->key = path;
        std::string name;
        // A path no longer than its root ends the recursion: it has no parent, and its name is the
        // whole path, which BuildWorkingPath then uses as the first component.
        if (path.size() > Zentrova::File::GetRootLength(path.c_str())) {
            name = FileNameOf(path);
            std::string parent = GetParentFolderPath(path);
            StripTrailingSeparators(parent);
            // The parent comes before the disk lookup because its listing can tell that this name
            // is absent. It is asked for at pass 0 and grows when a later pass needs it.
            record->parent = FindOrAddObject(0, parent);
        } else {
            name = path;
        }
        PassEntry first;
        first.uninstall = &UninstallInfo::Normal();
        first.name = name;
        // A name its folder's listing lacks is not looked up: nothing stands there.
        const bool mayStand = record->parent == nullptr || MayStandIn(record->parent, name);
        switch (mayStand ? KindOf(path) : static_cast<uint32_t>(kNothing)) {
            case kFile:
                first.state = fileIsHere;
                record->readOnly = IsReadOnlyOnDisk(path);
                break;
            case kFolder:
                first.state = folderIsHere;
                record->readOnly = IsReadOnlyOnDisk(path);
                break;
            default:
                first.state = nothingIsHere;
                break;
        }
        record->passes.push_back(first);
    }
    // Applies to known records too, so callers may index passes[pass] directly after this call.
    ExtendPasses(found, pass);
    return found;
}

// Fills in missing passes at rest, each with what the one before left: fileWillBeReplacedByFolder
// in pass 1 gives folderIsHere in pass 2. The working name is carried along too, so a later pass
// finds the object under its temporary name. Passes that exist are not recomputed, so the plan
// holds together when passes are recorded in ascending order.
void ConflictManager::ExtendPasses(ObjectRecord* record, uint32_t pass) {
    while (record->passes.size() <= pass) {
        // A reference into the vector; it is done with before the push_back below, which may move
        // the elements.
        const PassEntry& last = record->passes.back();
        PassEntry next;
        next.name = last.name;
        switch (AfterType(last.state)) {
            case kFile: next.state = fileIsHere; next.uninstall = last.uninstall; break;
            case kFolder: next.state = folderIsHere; next.uninstall = last.uninstall; break;
            // Once nothing is left the uninstall choice of the former object no longer applies, so
            // an object added later starts from the normal one.
            default: next.state = nothingIsHere; next.uninstall = &UninstallInfo::Normal(); break;
        }
        record->passes.push_back(next);
    }
}

// Finds a free name beside the final one for an object that is about to be made. "a.txt" with the
// suffix ".temp" gives "a.txt.temp"; if that is taken, names with eight random hex digits, such as
// "a.txt.0012ab34.temp", are tried until one is free.
void ConflictManager::ChooseTemporaryName(ObjectRecord* record, const char* suffix) {
    std::string parent = GetParentFolderPath(record->key);
    const std::string& base = record->passes.front().name;
    std::string candidate = base + suffix;
    for (;;) {
        // KindOf counts a link, dangling or not, as standing there.
        bool free = (record->parent != nullptr && !MayStandIn(record->parent, candidate)) ||
                    KindOf(parent + candidate) == kNothing;
        // Objects of earlier passes are not on disk yet, so their names are checked here. A file
        // created in pass 1 as "a.txt.temp" and replaced in pass 2 needs two names, as both stand
        // side by side for a while. The last entry is left out because its name is being chosen.
        for (size_t i = 0; free && i + 1 < record->passes.size(); ++i) {
            const PassEntry& entry = record->passes[i];
            if (entry.state != nothingIsHere && Zentrova::String::EqualNoCase(entry.name.c_str(), candidate.c_str()))
                free = false;
        }
        if (free) break;
        candidate = FormatString("%s.%08x.temp", base.c_str(), InstallerRandom());
    }
    // Goes to the last entry, so the record must end at the pass being recorded.
    record->passes.back().name = candidate;
}

namespace {
std::string FoldedName(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(ConflictManager::KeyLess::Fold(static_cast<unsigned char>(c)));
    return folded;
}
bool CollectFolded(const Zentrova::File::DirEntry* entry) {
    static_cast<std::set<std::string>*>(entry->context)->insert(FoldedName(entry->name));
    // Returning true keeps the directory walk going to its end.
    return true;
}
}  // namespace

// False means that the name is known to be absent; true means that a lookup is worth making. A
// folder is listed when the first name in it is asked for, and later names are answered from that
// set, which saves a disk lookup for each new file. Names are folded on both sides, so letter case
// does not matter.
bool ConflictManager::MayStandIn(const ObjectRecord* parent, const std::string& name) {
    auto [it, fresh] = listings_.try_emplace(parent);
    FolderListing& listing = it->second;
    if (fresh) {
        // Listed through the file layer, as the lookups go: a streamed folder lists its manifest too.
        const std::string native = parent->key.empty() ? std::string("/") : Native(parent->key);
        listing.listed = Zentrova::File::ProcessDir(native.c_str(), &listing.folded, CollectFolded, true);
    }
    // A folder that stands but cannot be listed leaves every name to its lookup.
    if (!listing.listed) return parent->passes.front().state == folderIsHere;
    return listing.folded.count(FoldedName(name)) != 0;
}

// Gives the path an object has on disk at a pass, which may differ from its key in any component.
// A new file App\a.txt in a new folder App is at App.temp\a.txt.temp until ResolveConflicts
// renames both. The names are gathered from the object up to the root and joined in reverse.
std::string ConflictManager::BuildWorkingPath(const ObjectRecord* record, uint32_t pass) const {
    std::vector<const std::string*> names;
    for (const ObjectRecord* r = record; r != nullptr; r = r->parent) {
        // A folder above may have fewer passes than the object asked about; its last entry holds
        // for the later ones. There is at least one entry, since FindOrAddObject gives each new
        // record its pass 0.
        size_t index = std::min<size_t>(pass, r->passes.size() - 1);
        names.push_back(&r->passes[index].name);
    }
    std::string path;
    for (size_t i = names.size(); i-- > 0;) {
        if (i + 1 != names.size()) path += "\\";
        path += *names[i];
    }
    return path;
}

// Asking about an unknown path adds it and its parents to the model and reads the disk for them.
// The other queries that use FindOrAddObject do the same.
std::string ConflictManager::GetWorkingPath(uint32_t pass, const std::string& path) {
    ObjectRecord* record = FindOrAddObject(pass, QueryKey(path));
    return BuildWorkingPath(record, pass);
}

// A pass reads what the pass before it left, so pass 1 reads the original file at its pass 0 name
// even while its replacement is being written elsewhere. For pass 0 the path is returned exactly
// as given, without conversion to installer form.
std::string ConflictManager::GetWorkingPathForReading(uint32_t pass, const std::string& path) {
    if (pass == 0) return path;
    return GetWorkingPath(pass - 1, path);
}

// The same rule for a record that is at hand; RemoveObjects uses it to find the object that a pass
// displaces.
std::string ConflictManager::GetWorkingPathBeforePass(const ObjectRecord* record, uint32_t pass) const {
    if (pass == 0) return record->key;
    return BuildWorkingPath(record, pass - 1);
}

uint32_t ConflictManager::GetResultingObjectType(uint32_t pass, const std::string& path) {
    return AfterType(FindOrAddObject(pass, QueryKey(path))->passes[pass].state);
}

uint32_t ConflictManager::GetPreviousObjectType(uint32_t pass, const std::string& path) {
    return BeforeType(FindOrAddObject(pass, QueryKey(path))->passes[pass].state);
}

bool ConflictManager::IsChangedInLaterPass(uint32_t pass, const std::string& path) {
    // Asked for at pass 0 so that the query does not lengthen the record by itself. A change in
    // the given pass does not count, just those after it.
    ObjectRecord* record = FindOrAddObject(0, QueryKey(path));
    for (size_t i = pass + 1; i < record->passes.size(); ++i)
        if (IsPlannedChange(record->passes[i].state)) return true;
    return false;
}

// The plan alone is not enough: created is set once CreateObjects has made the file and cleared
// again by UncreateObjects.
bool ConflictManager::WasCreatedAsFile(uint32_t pass, const std::string& path) {
    const PassEntry& entry = FindOrAddObject(pass, QueryKey(path))->passes[pass];
    return entry.created && (entry.state == fileWillBeCreated || entry.state == fileWillBeReplacedByFile ||
                             entry.state == fileIsHere || entry.state == folderWillBeReplacedByFile);
}

// Passes count from 0, so a record with three entries ends at pass 2. An empty model and one that
// holds nothing but disk states both give 0, and then the loops that carry out the plan have
// nothing to do.
uint32_t ConflictManager::GetLastPass() const {
    size_t most = 0;
    for (const auto& [key, record] : records_) most = std::max(most, record.passes.size());
    return most == 0 ? 0 : static_cast<uint32_t>(most - 1);
}

// ---- recording ----------------------------------------------------------------------------------

InstallerStatus ConflictManager::RecorderHead(uint32_t pass, const std::string& path, bool strip, const char* caller,
                                              std::string* out) {
    // Pass 0 is the picture of the disk, which the later passes and the undo build on, so changes
    // must begin at pass 1.
    if (pass == 0)
        return MakeInstallerErrorStatus(
            FormatString("File operations must be wrapped inside a <pass> block. (ConflictManager::%s)", caller),
            DefaultStatusDetail());
    // A killed run's changes are put back before the disk is read for this one.
    InstallJournal::RecoverOnce();
    std::string installer = ConvertToInstallerPath(path);
    std::string folded;
    if (!FoldPath(installer, &folded))
        return Error(FormatString("Path \"%s\" leads above its root. {ContactTechSupport} (ConflictManager::CheckPath)",
                                  Native(installer).c_str()));
    if (strip) StripTrailingSeparators(folded);
    // The folded path is handed out together with the status even when it is an error, so callers
    // check the status before they use the key.
    InstallerStatus status = IsAbsolutePath(folded);
    *out = folded;
    return status;
}

void ConflictManager::ClearOptionalUp(ObjectRecord* record) {
    // A required object makes the folders above it required as well: if one of those failed
    // quietly, the object would have no place to go.
    for (ObjectRecord* r = record; r != nullptr; r = r->parent) r->optional = false;
}

std::vector<ConflictManager::ObjectRecord*> ConflictManager::RecordsBelow(const std::string& folder) {
    // Keys that share a prefix are neighbours in the case-insensitive order.
    std::vector<ObjectRecord*> below;
    // The separator belongs to the prefix: without it "C:\App" would also match "C:\Application".
    // It leaves the folder's own record out too.
    std::string prefix = folder + "\\";
    // Starts at the first key not before the prefix and stops at the first that no longer has it,
    // so the whole model need not be searched.
    for (auto it = records_.lower_bound(prefix); it != records_.end(); ++it) {
        if (!Zentrova::String::EqualsNoCaseN(it->first.c_str(), prefix.c_str(), prefix.size())) break;
        below.push_back(&it->second);
    }
    return below;
}

// Plans a file for this pass: the folders above are planned first, then a temporary name is
// chosen, then the state moves according to what the pass holds there so far. Nothing is made on
// disk; CreateObjects does that.
InstallerStatus ConflictManager::AddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                         const ConflictResolution& resolution, bool optional) {
    std::string key;
    InstallerStatus status = RecorderHead(pass, path, false, "AddFile", &key);
    if (status.code >= kInstallerError) return status;
    MergeStatus(status, CreateFoldersForPath(pass, GetParentFolderPath(key), uninstall, nullptr));
    if (status.code >= kInstallerError) return status;
    ObjectRecord* record = FindOrAddObject(pass, key);
    // After the folders have been planned, so that their records exist and the whole chain can be
    // marked.
    if (!optional) ClearOptionalUp(record);
    ChooseTemporaryName(record, ".temp");
    // Checked after the temporary name has been chosen, because suffixes such as ".temp" on the
    // file and its new folders count towards the length.
    if (BuildWorkingPath(record, pass).size() >= kMaxWorkingPath) return Error(FormatLocalizedString("{PathTooLong}"));
    PassEntry& entry = record->passes[pass];
    switch (entry.state) {
        // The address is stored, not a copy, so the UninstallInfo must live as long as the model
        // uses it.
        case nothingIsHere: entry.state = fileWillBeCreated; entry.uninstall = &uninstall; break;
        // A delete and an add in one pass join into a replacement: the old file is still deleted
        // by RemoveObjects, while the new one is made beside it.
        case fileWillBeRemoved: entry.state = fileWillBeReplacedByFile; entry.uninstall = &uninstall; break;
        case folderWillBeRemoved: entry.state = folderWillBeReplacedByFile; entry.uninstall = &uninstall; break;
        case fileIsHere:
            entry.state = fileWillBeReplacedByFile;
            entry.uninstall = &uninstall;
            // The state has already changed when the resolution is asked; its verdict comes back
            // through the status alone.
            MergeStatus(status, ConflictResolution::ReplaceFile(resolution, key, record->readOnly));
            break;
        // Adding a file again in the same pass is accepted and keeps the uninstall choice of the
        // first add.
        case fileWillBeCreated: case fileWillBeReplacedByFile: case folderWillBeReplacedByFile: break;
        // The remaining states, folderIsHere, folderWillBeCreated and fileWillBeReplacedByFolder,
        // leave a folder at this path, and a file cannot take its place unless the folder is
        // deleted first.
        default:
            return Error(FormatLocalizedString("{CouldntCreateFile%s} ", Native(key).c_str()) +
                         FormatLocalizedString("{Folder%sAlreadyExists} (ConflictManager::AddFile)", FileNameOf(key).c_str()));
    }
    return status;
}

InstallerStatus ConflictManager::AddFileOptional(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                                 const ConflictResolution& resolution, bool optional) {
    InstallerStatus status = AddFile(pass, path, uninstall, resolution, optional);
    // Lets the run go on past an optional file. What AddFile had recorded before it failed, such
    // as new folders, stays in the plan.
    return optional ? InstallerStatus::ErrorToWarning(status) : status;
}

// Plans a folder and the missing folders above it. The chain is collected from the folder up to
// its root and then walked from the root down, so "C:\A\B" has A planned before B.
InstallerStatus ConflictManager::CreateFoldersForPath(uint32_t pass, const std::string& folder,
                                                      const UninstallInfo& uninstall, ObjectRecord** out) {
    std::vector<std::string> chain;
    std::string element = folder;
    uint32_t rootLength = Zentrova::File::GetRootLength(folder.c_str());
    for (;;) {
        StripTrailingSeparators(element);
        chain.push_back(element);
        // Tested after the push, so the root itself belongs to the chain.
        if (element.size() <= rootLength) break;
        element = GetParentFolderPath(element);
    }
    for (size_t i = chain.size(); i-- > 0;) {
        // Index 0 is the folder that was asked for; higher indexes are the folders above it.
        bool named = i == 0;
        ObjectRecord* record = FindOrAddObject(pass, chain[i]);
        if (named && out != nullptr) *out = record;
        PassEntry& entry = record->passes[pass];
        switch (entry.state) {
            case fileWillBeCreated: case fileWillBeReplacedByFile: case folderWillBeReplacedByFile:
                return Error(FormatLocalizedString(
                    "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
                    Native(chain[i]).c_str()));
            case fileIsHere:
                return Error(FormatLocalizedString("{CouldntCreateFolder%s} ", Native(chain[i]).c_str()) +
                             FormatLocalizedString("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                                   FileNameOf(chain[i]).c_str()));
            case nothingIsHere: case fileWillBeRemoved: case folderWillBeRemoved:
                // A recursive uninstall choice stays with the folder it was given for. Spread to
                // the folders above, it would have them erased with contents that belong to
                // others.
                if (named || !uninstall.IsRecursive()) entry.uninstall = &uninstall;
                if (entry.state == nothingIsHere) {
                    entry.state = folderWillBeCreated;
                    ChooseTemporaryName(record, ".temp");
                } else if (entry.state == fileWillBeRemoved) {
                    entry.state = fileWillBeReplacedByFolder;
                    ChooseTemporaryName(record, ".temp");
                } else {
                    // The folder was to be deleted and is wanted after all: it simply stays, so no
                    // temporary name is needed. Objects below it that were marked for removal keep
                    // that mark.
                    entry.state = folderIsHere;
                }
                break;
            // Left here are the states that already leave a folder, so planning the same folder
            // twice changes nothing.
            default:
                break;
        }
    }
    return InstallerStatus();
}

InstallerStatus ConflictManager::AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                           const ConflictResolution& resolution, bool optional, bool grantEveryone) {
    std::string key;
    InstallerStatus status = RecorderHead(pass, path, true, "AddFolder", &key);
    if (status.code >= kInstallerError) return status;
    // Taken before the folders are planned, since afterwards the path counts as a folder in any
    // case and an existing one could no longer be told from a new one.
    uint32_t previous = GetResultingObjectType(pass, key);
    ObjectRecord* record = nullptr;
    MergeStatus(status, CreateFoldersForPath(pass, key, uninstall, &record));
    if (status.code >= kInstallerError) return status;
    if (!optional) ClearOptionalUp(record);
    // Written to the whole chain, so for a shared parent the latest AddFolder below it decides the
    // value.
    for (ObjectRecord* r = record; r != nullptr; r = r->parent) r->grantEveryone = grantEveryone;
    if (BuildWorkingPath(record, pass).size() >= kMaxWorkingPath) return Error(FormatLocalizedString("{PathTooLong}"));
    if (previous == kFolder) {
        record->passes[pass].uninstall = &uninstall;
        // An existing folder has no creation to count, so this flag is what makes CollectChanges
        // list it as installed.
        record->claimedExisting = true;
        // The resolution matters just for a folder that was there already; depending on it the
        // contents are kept, reported or marked for removal.
        MergeStatus(status, ResolveConflictsAgainstFolderContents(pass, key, resolution, true));
    }
    return status;
}

InstallerStatus ConflictManager::AddFolderOptional(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                                   const ConflictResolution& resolution, bool optional,
                                                   bool grantEveryone) {
    InstallerStatus status = AddFolder(pass, path, uninstall, resolution, optional, grantEveryone);
    return optional ? InstallerStatus::ErrorToWarning(status) : status;
}

InstallerStatus ConflictManager::DeleteFile(uint32_t pass, const std::string& path) {
    std::string key;
    InstallerStatus status = RecorderHead(pass, path, false, "DeleteFile", &key);
    if (status.code >= kInstallerError) return status;
    ObjectRecord* record = FindOrAddObject(pass, key);
    std::string native = Native(key);
    // The flag comes from the first look at the disk and holds for later passes as well.
    if (record->readOnly)
        return Error(FormatLocalizedString("{File%sIsReadOnly} (ConflictManager::DeleteFile)", native.c_str()));
    PassEntry& entry = record->passes[pass];
    switch (entry.state) {
        // Deleting what is not there is a warning, not an error, so the run can go on.
        case nothingIsHere: case folderWillBeRemoved:
            return InstallerStatus(kInstallerWarning,
                                   FormatLocalizedString("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", native.c_str()));
        case fileWillBeRemoved: return InstallerStatus();
        case fileIsHere: entry.state = fileWillBeRemoved; return status;
        case fileWillBeCreated: case fileWillBeReplacedByFile: case folderWillBeReplacedByFile:
            return Error(FormatLocalizedString("File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::DeleteFile)",
                                               native.c_str()));
        // What remains are the states that leave a folder, for which DeleteFolder is the right
        // call.
        default:
            return Error(FormatLocalizedString("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", native.c_str()));
    }
}

InstallerStatus ConflictManager::DeleteFolder(uint32_t pass, const std::string& path) {
    std::string key;
    InstallerStatus status = RecorderHead(pass, path, true, "DeleteFolder", &key);
    if (status.code >= kInstallerError) return status;
    ObjectRecord* record = FindOrAddObject(pass, key);
    std::string native = Native(key);
    if (record->readOnly)
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", native.c_str()),
                               InstallerStatusDetail{103, ""});
    PassEntry& entry = record->passes[pass];
    switch (entry.state) {
        case nothingIsHere: case fileWillBeRemoved:
            return InstallerStatus(kInstallerWarning,
                                   FormatLocalizedString("{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)",
                                                         native.c_str()));
        case fileWillBeCreated: case fileWillBeReplacedByFile: case fileIsHere: case folderWillBeReplacedByFile:
            return Error(FormatLocalizedString("{ErrorDeletingFolder%s}", native.c_str()) +
                         FormatLocalizedString(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)", FileNameOf(key).c_str()));
        case fileWillBeReplacedByFolder: case folderWillBeCreated:
            return Error(FormatLocalizedString("Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::DeleteFolder)",
                                               native.c_str()));
        case folderIsHere: entry.state = folderWillBeRemoved; break;
        // Just folderWillBeRemoved arrives here. The contents are gone through again, which also
        // marks objects that were recorded after the first delete.
        default: break;
    }
    // Asks for replacement to have the contents marked for removal, with warn false because a
    // folder that is being deleted needs no notice that it exists.
    return ResolveConflictsAgainstFolderContents(pass, key, ConflictResolution::Replace(), false);
}

// Tells whether the folder would be empty after the given pass, counting planned changes: a file
// marked for removal does not fill it, a file to be created does. The output starts as true and
// can still be true on an error return, so the status comes first.
InstallerStatus ConflictManager::IsFolderEmpty(uint32_t pass, const std::string& path, bool* empty) {
    *empty = true;
    std::string key = QueryKey(path);
    InstallerStatus status = IsAbsolutePath(key);
    if (status.code > kInstallerWarning) return status;
    // Brings what stands on disk into the model first, since RecordsBelow knows recorded objects
    // alone.
    MergeStatus(status, FindObjectsRecursive(pass, key, 15));
    if (status.code > kInstallerWarning) return status;
    for (ObjectRecord* record : RecordsBelow(key)) {
        ExtendPasses(record, pass);
        int32_t state = record->passes[pass].state;
        if (state != nothingIsHere && state != fileWillBeRemoved && state != folderWillBeRemoved) {
            *empty = false;
            break;
        }
    }
    return status;
}

namespace {
struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};
// Links are listed as they stand (a dangling one too) and sorted by the kind the model gives them.
bool CollectEntry(const Zentrova::File::DirEntry* entry) {
    auto* listing = static_cast<Listing*>(entry->context);
    const std::string child = FormatString("%s\\%s", ConvertToInstallerPath(entry->directory).c_str(), entry->name);
    (KindOf(child) == CM::kFolder ? listing->folders : listing->files).push_back(entry->name);
    return true;
}
}  // namespace

// Gives a record to each object below a folder on disk, so that callers can plan for contents
// nobody named. It changes no states; a missing folder or a link yields success with nothing
// added.
InstallerStatus ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth) {
    std::string native = Native(folder);
    // The depth falls by one per level. Starting from 15, the folder and 14 levels below it are
    // listed, and a folder one level deeper is an error, which also ends the descent should it run
    // in a circle.
    if (depth <= 0)
        return Error(FormatLocalizedString(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)", native.c_str()));
    InstallerStatus status = IsAbsolutePath(folder);
    if (status.code >= kInstallerError) return status;
    // Looks at pass 0 because a listing shows the disk: a folder that is merely planned has
    // nothing to list yet.
    if (FindOrAddObject(0, folder)->passes[0].state != folderIsHere) return InstallerStatus();
    // Nothing is listed through a link: a link to a folder is one object, its target left alone.
    if (IsLink(native)) return InstallerStatus();
    Listing listing;
    std::string listed = folder.empty() ? std::string("/") : native;
    if (!Zentrova::File::ProcessDir(listed.c_str(), &listing, CollectEntry, true))
        return Error(FormatLocalizedString(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)", native.c_str()));
    // The children's records below need no listing of their own.
    FolderListing& known = listings_[FindOrAddObject(0, folder)];
    if (!known.listed) {
        known.listed = true;
        for (const std::vector<std::string>* names : {&listing.files, &listing.folders})
            for (const std::string& name : *names) known.folded.insert(FoldedName(name));
    }
    for (const std::string& name : listing.files) {
        std::string child = FormatString("%s\\%s", folder.c_str(), name.c_str());
        ObjectRecord* record = FindOrAddObject(pass, child);
        // A record made earlier may hold another kind than the listing now shows, for instance
        // when the disk changed in between. Planning on that basis could delete the wrong thing,
        // so the run stops.
        if (record->passes[0].state != fileIsHere)
            return Error(FormatLocalizedString(
                "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
                Native(child).c_str()));
    }
    for (const std::string& name : listing.folders) {
        std::string child = FormatString("%s\\%s", folder.c_str(), name.c_str());
        ObjectRecord* record = FindOrAddObject(pass, child);
        if (record->passes[0].state != folderIsHere)
            return Error(FormatLocalizedString(
                "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
                Native(child).c_str()));
        MergeStatus(status, FindObjectsRecursive(pass, child, depth - 1));
        if (status.code >= kInstallerError) return status;
    }
    return status;
}

// Decides what becomes of the contents of a folder that already exists. Warn and already-installed
// just report, replacement marks the recorded contents for removal, and other kinds leave them
// alone.
InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                                       const ConflictResolution& resolution, bool warn) {
    // The product has the last word on the kind, so the branches below test the returned value and
    // not the one in resolution.
    int32_t kind = GetProductSpecific().AdjustConflictResolution(resolution, folder);
    std::string native = Native(folder);
    if (kind == ConflictResolution::kWarn) {
        // A folder that the pass itself brings into being was not there before and is no conflict.
        if (GetPreviousObjectType(pass, folder) != kFolder) return InstallerStatus();
        return InstallerStatus(kInstallerWarning, !resolution.message.empty()
                                                      ? resolution.message
                                                      : FormatLocalizedString("{Folder%sAlreadyExists}", native.c_str()));
    }
    if (kind == ConflictResolution::kAlreadyInstalled) {
        if (GetPreviousObjectType(pass, folder) != kFolder) return InstallerStatus();
        std::string product = InstallerProductData::Instance().Expand("{DisplayProductName}");
        return Error(!resolution.message.empty() ? resolution.message
                                                 : FormatLocalizedString("{%sAlreadyInstalled}", product.c_str()));
    }
    if (kind != ConflictResolution::kReplace) return InstallerStatus();
    InstallerStatus status = FindObjectsRecursive(pass, folder, 15);
    if (status.code >= kInstallerError) return status;
    int counted = 0;
    for (ObjectRecord* record : RecordsBelow(folder)) {
        // Objects met in earlier passes may have no entry here yet; extending them first shows
        // what they would be in this pass.
        ExtendPasses(record, pass);
        PassEntry& entry = record->passes[pass];
        switch (entry.state) {
            case fileIsHere: entry.state = fileWillBeRemoved; ++counted; break;
            case folderIsHere: entry.state = folderWillBeRemoved; ++counted; break;
            // One pass cannot both erase the contents and make something among them. Objects
            // marked before this point stay marked when the error is returned.
            case fileWillBeCreated: case fileWillBeReplacedByFile: case folderWillBeReplacedByFile:
            case fileWillBeReplacedByFolder: case folderWillBeCreated: {
                bool file = entry.state != fileWillBeReplacedByFolder && entry.state != folderWillBeCreated;
                return Error(file ? FormatLocalizedString("File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                   Native(record->key).c_str())
                                  : FormatLocalizedString("Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                          Native(record->key).c_str()));
            }
            // Nothing there, or already marked for removal: neither is counted, so the notice
            // about erased contents below reflects new marks.
            default: break;
        }
    }
    if (warn) {
        std::string message =
            !resolution.message.empty() ? resolution.message : FormatLocalizedString("{Folder%sAlreadyExists}", native.c_str());
        if (counted > 0) message += FormatLocalizedString(" {FolderContentsWillBeErased}");
        if (status.code <= kInstallerWarning) status = InstallerStatus(kInstallerWarning, message);
    }
    return status;
}

// ---- carrying out and undoing -------------------------------------------------------------------

bool ConflictManager::CreateAllObjects(std::vector<InstallerStatus>& results) {
    // The run's folders are its own while it makes its objects: each is listed once for the
    // letter-case lookups of the many names that do not exist yet.
    Zentrova::Platform::FolderListingScope listings;
    DropListings();
    uint32_t last = GetLastPass();
    // Ascending, because an object of a later pass can lie in a folder that an earlier one makes.
    // On an error the objects made so far keep their created flag, by which UncreateAllObjects
    // finds them.
    for (uint32_t pass = 0; pass <= last; ++pass)
        if (!CreateObjects(pass, results)) return false;
    return true;
}

// Makes the new objects of one pass under their temporary names; what they replace is not touched
// here. Optional objects that fail become warnings and are passed over, others end the call with
// false.
bool ConflictManager::CreateObjects(uint32_t pass, std::vector<InstallerStatus>& results) {
    DropListings();
    if (pass == 0) return true;
    // A folder's key sorts before the keys that extend it, so in this order a folder exists before
    // its contents are made.
    for (auto& [key, record] : records_) {
        if (record.passes.size() <= pass) continue;
        PassEntry& entry = record.passes[pass];
        // A repeated call skips what it has already made.
        if (entry.created) continue;
        int32_t state = entry.state;
        if (state == nothingIsHere || state == fileWillBeRemoved || state == fileIsHere || state == folderWillBeRemoved ||
            state == folderIsHere)
            continue;
        std::string working = BuildWorkingPath(&record, pass);
        std::string native = Native(working);
        if (state == fileWillBeCreated || state == fileWillBeReplacedByFile || state == folderWillBeReplacedByFile) {
            // Recorded first: if the run is killed right after the creation, the journal already
            // knows the name.
            InstallJournal::RecordCreate(working);
            InstallerFile file;
            InstallerStatus status = file.Create(native, InstallerFile::kCreatePlaceholder);
            // A warning still leaves a file behind, so it is flagged and can be removed later.
            // After an error the flag stays off, and ResolveConflicts passes over the object.
            if (status.code <= kInstallerWarning) entry.created = true;
            if (status.code >= kInstallerWarning) {
                if (record.optional) status = InstallerStatus::ErrorToWarning(status);
                results.push_back(status);
                if (status.code >= kInstallerError) return false;
            }
            continue;
        }
        InstallJournal::RecordCreate(working);
        // A folder whose record grants everyone still gets 0755: all may read and enter, only the owner writes.
        if (Zentrova::File::CreateDirectoryEx(native.c_str(), false, record.grantEveryone)) {
            entry.created = true;
            continue;
        }
        // An ordinary creation failed, so the elevated agent is tried once; there is no retry loop
        // here.
        int32_t code = Duvaz::Admin::CreateFolder(native);
        if (code == Duvaz::Admin::kResultSucceeded) {
            entry.created = true;
            continue;
        }
        if (code == Duvaz::Admin::kResultDeclined) {
            InstallerEngine::RequestBackout();
            InstallerProgressStatus::SetErrorMessage(2160, "");
            InstallerStatus status = MakeCanceledStatus("Elevation canceled");
            // An optional folder lets this loop go on with the next object even though the backout
            // has already been requested above.
            if (record.optional) status = InstallerStatus::ErrorToWarning(status);
            results.push_back(status);
            if (status.code >= kInstallerError) return false;
            continue;
        }
        if (code == Duvaz::Admin::kResultUnavailable) InstallerProgressStatus::SetErrorMessage(2601, "");
        InstallerStatus status =
            Error(FormatLocalizedString("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)", native.c_str()));
        if (record.optional) status = InstallerStatus::ErrorToWarning(status);
        results.push_back(status);
        if (status.code >= kInstallerError) return false;
    }
    return true;
}

namespace {
// Whether the folder the record's working path lies in at that pass is one this run made and that
// still has its temporary name: nothing but this run's own objects (each under its own, distinct
// name) stands in it, so the record's final name is free there.
bool TargetKnownFree(const CM::ObjectRecord& record, uint32_t pass) {
    const CM::ObjectRecord* parent = record.parent;
    if (parent == nullptr || parent->passes.empty()) return false;
    const CM::PassEntry& entry = parent->passes[std::min<size_t>(pass, parent->passes.size() - 1)];
    // False does not mean that the name is taken, just that it is not known to be free; the caller
    // then looks at the disk. The name comparison matters because a folder under its final name
    // may have been filled by others.
    return entry.created && (entry.state == CM::folderWillBeCreated || entry.state == CM::fileWillBeReplacedByFolder) &&
           !Zentrova::String::EqualNoCase(entry.name.c_str(), FileNameOf(parent->key).c_str());
}

// Carried through the directory walk. Each entry moved is added to moves, so that the rollback in
// ResolveConflicts can bring it back.
struct MergeContext {
    std::string from;
    std::string to;
    std::vector<std::pair<std::string, std::string>>* moves;
};
bool MoveEntryIntoFolder(const Zentrova::File::DirEntry* entry) {
    auto* context = static_cast<MergeContext*>(entry->context);
    char from[1024];
    char to[1024];
    Zentrova::File::JoinPath(from, sizeof from, context->from.c_str(), entry->name);
    Zentrova::File::JoinPath(to, sizeof to, context->to.c_str(), entry->name);
    // An entry of the same name in the target stops the walk instead of being overwritten. The
    // caller sees the walk fail and, for a required object, undoes the entries already moved.
    if (Zentrova::Streaming::ExistsLocally(to)) return false;
    InstallJournal::RecordMove(ConvertToInstallerPath(from), ConvertToInstallerPath(to));
    if (!g_seams.move(from, to)) return false;
    context->moves->emplace_back(from, to);
    return true;
}
}  // namespace

// Puts the new objects in place: each is renamed to its final name, with anything in the way moved
// aside first. Renames are undone if a required one fails; old objects are deleted after the last
// rename has succeeded.
bool ConflictManager::ResolveConflicts(std::vector<InstallerStatus>& results) {
    Zentrova::Platform::FolderListingScope listings;  // as in CreateAllObjects
    DropListings();
    // A failure in either clearing step returns before the first rename, so there is nothing to
    // roll back.
    InstallerStatus status = InstallerState::Instance().ClearReuseArchives();
    if (status.code >= kInstallerError) {
        results.push_back(status);
        return false;
    }
    MergeStatus(status, InstallerState::Instance().ClearPatchArchives());
    if (status.code >= kInstallerError) {
        results.push_back(status);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<RenameRecord> renames;
    std::vector<std::string> deleteLater;
    // Backwards, so that contents are renamed while their folder still has its temporary name, and
    // then travel with it. The loop ends at the first failure of a required object.
    for (auto it = records_.rbegin(); it != records_.rend() && status.code <= kInstallerWarning; ++it) {
        ObjectRecord& record = it->second;
        int creation = -1;
        // Finds the pass whose object stands at the end: the latest creation not followed by a
        // removal. Created in passes 1 and 3, the object of pass 3 is renamed, and that of pass 1
        // is left to RemoveObjects.
        for (size_t i = 0; i < record.passes.size(); ++i) {
            if (record.passes[i].removed) creation = -1;
            if (record.passes[i].created) creation = static_cast<int>(i);
        }
        if (creation < 0) continue;
        std::string working = BuildWorkingPath(&record, static_cast<uint32_t>(creation));
        // Just the last component becomes final. App.temp\a.txt.temp moves to App.temp\a.txt, and
        // App.temp follows when its own record is reached.
        std::string target = GetParentFolderPath(working) + FileNameOf(record.key);
        if (Zentrova::String::EqualNoCase(working.c_str(), target.c_str())) continue;
        // Looked up only where something stands at the target: a lookup of a missing name lists its folder.
        auto trashName = [&target] {
            // The first choice is the final name with ".Trash"; random digits are added while that
            // is taken.
            std::string trash = FormatString("%s.%s", target.c_str(), "Trash");
            while (KindOf(trash) != kNothing)
                trash = FormatString("%s.%08x.%s", target.c_str(), InstallerRandom(), "Trash");
            return trash;
        };
        std::string nativeW = Native(working);
        std::string nativeT = Native(target);
        bool replaces = false;
        // Tells whether the plan itself disposes of an old object here. If so, that one can go to
        // the trash name, and RemoveObjects deletes it later.
        for (const PassEntry& entry : record.passes) {
            int32_t s = entry.state;
            if (s == fileWillBeRemoved || s == fileWillBeReplacedByFile || s == fileWillBeReplacedByFolder ||
                s == folderWillBeRemoved || s == folderWillBeReplacedByFile)
                replaces = true;
        }
        auto fail = [&](const char* format, const std::string& a, const std::string& b) {
            // Failures of optional objects are swallowed, so they neither end the loop nor cause a
            // rollback.
            if (!record.optional) MergeStatus(status, Error(FormatLocalizedString(format, a.c_str(), b.c_str())));
        };
        // The plain case: nothing stands at the final name, so one move is enough. The cheap test
        // comes first and can spare the disk lookup.
        if (TargetKnownFree(record, static_cast<uint32_t>(creation)) || KindOf(target) == kNothing) {
            InstallJournal::RecordMove(working, target);
            if (MoveWithRetry(working.c_str(), target.c_str())) {
                moves.emplace_back(working, target);
                renames.push_back({&record, FileNameOf(working), FileNameOf(target), ""});
            } else {
                fail("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)", nativeW, nativeT);
            }
        } else if (!replaces && Zentrova::File::IsDirectory(nativeW.c_str())) {
            const std::string trash = trashName();
            MergeContext context{nativeW, nativeT, &moves};
            if (!IsLink(nativeT) && Zentrova::File::ProcessDir(nativeW.c_str(), &context, MoveEntryIntoFolder, true)) {
                renames.push_back({&record, FileNameOf(working), FileNameOf(target), FileNameOf(trash)});
                // The emptied temporary folder is kept until success is certain, because a
                // rollback moves its contents back into it.
                deleteLater.push_back(working);
            } else {
                fail("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/4)", nativeW, nativeT);
            }
        } else {
            const std::string trash = trashName();
            InstallJournal::RecordMove(target, trash);
            // Two moves: the old object goes to the trash name, then the new one takes its place.
            // If the second fails, the first is already in moves and the rollback restores the old
            // object.
            if (MoveWithRetry(target.c_str(), trash.c_str())) {
                moves.emplace_back(target, trash);
                InstallJournal::RecordMove(working, target);
                if (MoveWithRetry(working.c_str(), target.c_str())) {
                    moves.emplace_back(working, target);
                    renames.push_back({&record, FileNameOf(working), FileNameOf(target), FileNameOf(trash)});
                } else {
                    fail("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)", nativeW, nativeT);
                }
            } else {
                fail("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)", nativeT,
                     Native(trash));
            }
        }
    }
    if (status.code > kInstallerWarning) {
        results.push_back(status);
        // Undone last to first, so that a new object leaves the final name before the old one
        // returns from its trash name. A move that cannot be undone becomes a warning, and the
        // rest are still tried. The records have not been renamed yet, so UncreateAllObjects still
        // finds the new objects under their temporary names.
        for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
            if (!MoveWithRetry(it->second.c_str(), it->first.c_str()))
                results.emplace_back(kInstallerWarning,
                                     FormatLocalizedString("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                                           Native(it->second).c_str(), Native(it->first).c_str()));
        }
        return false;
    }
    // Stands between the last rename and the first delete: from here on old objects are destroyed
    // and the renames can no longer be taken back.
    InstallJournal::RecordResolved();
    // The model's names change after the loop because the paths built in it rely on folders still
    // having their temporary names.
    for (const RenameRecord& rename : renames)
        ApplyRename(rename.object, rename.temporaryName, rename.finalName, rename.trashName);
    // Every new file stands under its own name now, whole: a program among them is marked runnable.
    for (auto& [key, record] : records_) {
        // The same search as above, but the working path now gives the final location.
        int creation = -1;
        for (size_t i = 0; i < record.passes.size(); ++i) {
            if (record.passes[i].removed) creation = -1;
            if (record.passes[i].created) creation = static_cast<int>(i);
        }
        if (creation < 0) continue;
        const int32_t state = record.passes[creation].state;
        if (state == fileWillBeCreated || state == fileWillBeReplacedByFile || state == folderWillBeReplacedByFile)
            Zentrova::Platform::MarkProgramRunnable(Native(BuildWorkingPath(&record, static_cast<uint32_t>(creation))));
    }
    for (const std::string& path : deleteLater) DeleteWithRetry(path.c_str());
    uint32_t last = GetLastPass();
    // A delete that fails here is reported in results without changing the outcome: the new
    // objects are in place, so the call still returns true.
    for (uint32_t pass = 0; pass <= last; ++pass) RemoveObjects(pass, results);
    InstallJournal::Finish();
    return true;
}

// Brings the names in a record into line with the disk. For "a.txt" replaced in pass 1, the pass 0
// entry becomes "a.txt.Trash" and the pass 1 entry goes from "a.txt.temp" to "a.txt".
void ConflictManager::ApplyRename(ObjectRecord* record, const std::string& temporaryName, const std::string& finalName,
                                  const std::string& trashName) {
    for (PassEntry& entry : record->passes) {
        // The old holder of the final name is tested first, and an entry takes one branch at most,
        // so an entry that has just become final is not sent on to the trash name. An empty trash
        // name means that nothing was moved aside.
        if (!trashName.empty() && Zentrova::String::EqualNoCase(entry.name.c_str(), finalName.c_str()))
            entry.name = trashName;
        else if (Zentrova::String::EqualNoCase(entry.name.c_str(), temporaryName.c_str()))
            entry.name = finalName;
    }
}

// Deletes what one pass removes or replaces. Failures are collected and the loop goes on, so one
// stubborn object does not keep the others from being deleted.
void ConflictManager::RemoveObjects(uint32_t pass, std::vector<InstallerStatus>& results) {
    DropListings();
    if (pass == 0) return;
    // Backwards, so that contents go before the folder that holds them.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        ObjectRecord& record = it->second;
        if (record.passes.size() <= pass) continue;
        PassEntry& entry = record.passes[pass];
        if (entry.removed) continue;
        int32_t state = entry.state;
        const char* format = nullptr;
        if (state == fileWillBeRemoved || state == fileWillBeReplacedByFile || state == fileWillBeReplacedByFolder)
            format = "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)";
        else if (state == folderWillBeRemoved || state == folderWillBeReplacedByFile)
            format = "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)";
        else
            continue;
        // The doomed object is the one the previous pass left, so its name comes from there: after
        // ResolveConflicts that can be the trash name, while this pass's own name belongs to the
        // new object.
        std::string path = GetWorkingPathBeforePass(&record, pass);
        if (DeleteWithRetry(path.c_str()))
            entry.removed = true;
        else
            results.push_back(Error(FormatLocalizedString(format, Native(path).c_str())));
    }
}

// Clears away an archive output that was still open when the run was given up. It either deletes
// the output or, for the journal of an archive changed in place, has the archive restored from it.
void ConflictManager::DeleteOpenRepackOutput() {
    const std::string& output = InstallerState::Instance().targetOutputPath;
    if (output.empty()) return;
    std::string native = Native(output);
    if (Zentrova::File::GetPathKind(native.c_str()) == kNothing) return;
    const std::string suffix = Zentrova::Kevra::kJournalSuffix;
    // The size test keeps the subtraction from wrapping around and requires a name before the
    // suffix.
    if (native.size() > suffix.size() && native.compare(native.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string archive = native.substr(0, native.size() - suffix.size());
        const ObjectRecord* record = Find(QueryKey(archive));
        const bool createdHere = record != nullptr && std::any_of(record->passes.begin(), record->passes.end(),
                                                                  [](const PassEntry& e) { return e.created; });
        // An archive the run itself made needs no restoring; its journal is deleted below, and the
        // archive goes with the run's other objects.
        if (!createdHere) {
            // An archive this run changed in place: opening it plays the journal back, which puts
            // it back as it was; deleting the journal would leave it half-written.
            uint64_t handle = 0;
            // Opened for its side effect and closed at once. If it cannot be opened, the journal
            // is left in place.
            if (SFileOpenArchive(archive.c_str(), 0, 0, &handle)) SFileCloseArchive(handle);
            return;
        }
    }
    Zentrova::File::Delete(native.c_str());
}

void ConflictManager::UncreateAllObjects(std::vector<InstallerStatus>& results) {
    Zentrova::Platform::FolderListingScope listings;  // as in CreateAllObjects
    // Comes first because it reads the created flags, which UncreateObjects clears.
    DeleteOpenRepackOutput();
    // Runs from the last pass down to 0, so objects go in the opposite order of their making. The
    // test before the decrement lets an unsigned counter stop after 0.
    for (uint32_t pass = GetLastPass() + 1; pass-- > 0;) UncreateObjects(pass, results);
    InstallJournal::Finish();
}

void ConflictManager::UncreateObjects(uint32_t pass, std::vector<InstallerStatus>& results) {
    DropListings();
    if (pass == 0) return;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        ObjectRecord& record = it->second;
        if (record.passes.size() <= pass) continue;
        PassEntry& entry = record.passes[pass];
        // Objects that were not made are left alone. In the order that StateName lists them, just
        // folderIsHere lies beyond folderWillBeReplacedByFile.
        if (!entry.created || entry.state > folderWillBeReplacedByFile) continue;
        std::string native = Native(BuildWorkingPath(&record, pass));
        int32_t state = entry.state;
        if (state == fileWillBeCreated || state == fileWillBeReplacedByFile || state == folderWillBeReplacedByFile) {
            // A single direct delete, without the retries and the elevated agent that
            // DeleteWithRetry would bring in; a failure is no more than a warning.
            if (!Zentrova::File::Delete(native.c_str()))
                results.emplace_back(kInstallerWarning, FormatLocalizedString(
                                                            "{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", native.c_str()));
        } else if (state == fileWillBeReplacedByFolder || state == folderWillBeCreated) {
            // If a link now stands where the folder was made, the link alone is removed, so the
            // tree deletion cannot run into its target.
            bool gone = IsLink(native) ? ::unlink(native.c_str()) == 0
                                       : Zentrova::File::DeleteDirectoryTree(native.c_str(), false);
            if (!gone)
                results.emplace_back(kInstallerWarning, FormatLocalizedString(
                                                            "{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", native.c_str()));
        }
        // Cleared even when the delete failed, so a second call does not try again.
        entry.created = false;
    }
}

// ---- the change list ----------------------------------------------------------------------------

const char* ConflictManager::StateName(int32_t state) {
    static const char* const kNames[] = {"nothingIsHere", "fileWillBeRemoved", "fileWillBeCreated",
                                         "fileWillBeReplacedByFile", "fileWillBeReplacedByFolder", "fileIsHere",
                                         "folderWillBeRemoved", "folderWillBeCreated", "folderWillBeReplacedByFile",
                                         "folderIsHere"};
    return state >= 0 && state <= 9 ? kNames[state] : "???";
}

const char* ConflictManager::UninstallTypeName(int32_t type) {
    static const char* const kNames[] = {"", "skipUninstall", "deferUninstall", "recursiveUninstall",
                                         "recursiveForceUninstall"};
    return type >= 0 && type <= 4 ? kNames[type] : "???";
}

namespace {
void WriteDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteDiagnostic(const char* format, ...) {
    char buffer[1024];
    va_list args;
    // Text beyond 1023 characters is cut off, which long paths in the dumps can reach.
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Zentrova::Log::WriteStderr(buffer);
}
}  // namespace

// Boils the passes of each path down to its net effect. A file created in pass 1 and removed in
// pass 2 cancels out and is not listed; one removed in pass 1 and created in pass 2 also sums to
// 0, but its last change names a file, so it is listed as replaced.
void ConflictManager::CollectChanges(PathSet& addedFiles, PathSet& replacedFiles, PathSet& removedFiles,
                                     PathSet& addedFolders, PathSet& replacedFolders, PathSet& removedFolders) {
    enum Group { kNone, kFiles, kFolders };
    for (const auto& [key, record] : records_) {
        int files = 0, folders = 0, claimed = 0;
        Group group = kNone;
        for (const PassEntry& entry : record.passes) {
            switch (entry.state) {
                case fileWillBeRemoved: --files; group = kNone; break;
                case fileWillBeCreated: ++files; group = kFiles; break;
                case fileWillBeReplacedByFile: group = kFiles; break;
                // Counts on both sides: the path ends up among the removed files and the added
                // folders.
                case fileWillBeReplacedByFolder: --files; ++folders; group = kFolders; break;
                case folderWillBeRemoved: --folders; group = kNone; break;
                case folderWillBeCreated: ++folders; group = kFolders; break;
                case folderWillBeReplacedByFile: ++files; --folders; group = kFiles; break;
                case folderIsHere: if (record.claimedExisting) ++claimed; break;
                default: break;
            }
        }
        // A path holds one object at a time, so a net count beyond one either way means that the
        // recorded states do not follow from each other. It is reported, and the path is still
        // sorted below.
        if (files < -1 || files > 1) WriteDiagnostic("Unbalanced file count %d. path=%s\n", files, key.c_str());
        if (folders < -1 || folders > 1) WriteDiagnostic("Unbalanced folder count %d. path=%s\n", folders, key.c_str());
        if (files + folders < -1 || files + folders > 1)
            WriteDiagnostic("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str());
        if (files < 0) removedFiles.insert(key);
        if (files > 0) addedFiles.insert(key);
        if (folders < 0) {
            removedFolders.insert(key);
            continue;
        }
        // A claimed folder that was there before counts as added, although its net count is 0.
        if (folders > 0 || (folders == 0 && claimed > 0)) addedFolders.insert(key);
        if (files == 0 && folders == 0 && group != kNone) (group == kFiles ? replacedFiles : replacedFolders).insert(key);
    }
}

void ConflictManager::LogChangeList() {
    PathSet addedFiles, replacedFiles, removedFiles, addedFolders, replacedFolders, removedFolders;
    CollectChanges(addedFiles, replacedFiles, removedFiles, addedFolders, replacedFolders, removedFolders);
    InstallLog& log = InstallLog::Instance();
    auto write = [&log](const PathSet& paths, const char* format) {
        for (const std::string& path : paths) log.Append(FormatLocalizedString(format, Native(path).c_str()));
    };
    // Added and replaced objects share one wording, since the log tells what was installed.
    // Folders are logged before the files in them, and removed folders after the removed files.
    write(addedFolders, "{InstalledFolder%s}");
    write(replacedFolders, "{InstalledFolder%s}");
    write(addedFiles, "{InstalledFile%s}");
    write(replacedFiles, "{InstalledFile%s}");
    write(removedFiles, "{DeletedFile%s}");
    write(removedFolders, "{DeletedFolder%s}");
}

void ConflictManager::DumpKnownObjects() {
    WriteDiagnostic("\n\nConflict Manager known objects:\n");
    uint32_t last = GetLastPass();
    for (uint32_t pass = 0; pass <= last; ++pass) {
        WriteDiagnostic("\n  ==== PASS %d ====\n", static_cast<int>(pass));
        for (const auto& [key, record] : records_) {
            // A record that ends before this pass has no entry of its own there and is left out of
            // the block.
            if (record.passes.size() <= pass) continue;
            const PassEntry& entry = record.passes[pass];
            // The two flag columns show R for removed and C for created, with a dot where the flag
            // is off. A missing uninstall choice prints as type 0, whose name is empty.
            WriteDiagnostic("%-120s : %c%c %s %s %s %s (working path = %s)\n", key.c_str(), entry.removed ? 'R' : '.',
                            entry.created ? 'C' : '.', StateName(entry.state), record.readOnly ? "read-only" : "",
                            record.optional ? "optional" : "",
                            UninstallTypeName(entry.uninstall ? entry.uninstall->type : 0),
                            BuildWorkingPath(&record, pass).c_str());
        }
    }
}

void ConflictManager::DumpChangeList() {
    PathSet addedFiles, replacedFiles, removedFiles, addedFolders, replacedFolders, removedFolders;
    CollectChanges(addedFiles, replacedFiles, removedFiles, addedFolders, replacedFolders, removedFolders);
    WriteDiagnostic("\n\nConflict Manager change list:\n");
    auto dump = [](const PathSet& paths, const char* format) {
        // Prints the keys in installer form, where LogChangeList converts them to native paths.
        for (const std::string& path : paths) WriteDiagnostic(format, path.c_str());
    };
    dump(addedFolders, "Added folder   : %s \n");
    dump(replacedFolders, "Replaced folder: %s \n");
    dump(addedFiles, "Added file     : %s \n");
    dump(replacedFiles, "Replaced file  : %s \n");
    dump(removedFiles, "Removed file   : %s \n");
    dump(removedFolders, "Removed folder : %s \n");
}
