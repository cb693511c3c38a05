/*
 * Finds the archive with the installer's own data and unpacks its entries into a private temporary
 * folder. ExtractInstallerData leads the way: it opens the archive, has the folder made on first
 * use, checks each listed name and passes it to ExtractKVRFile, which writes the bytes or turns
 * Ogg data into a WAVE file. One record per process, kept without a lock, remembers the folder and
 * the prefixes already handled until ResetInstallerTempDataFolder clears it for another run.
 * Making the folder also removes those left by processes that are gone.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerVolumes.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Shared/Shared/OggConverter/OggConverter.h"
#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/String/String.h"
#include "System/Util/Buffer.h"

namespace {

constexpr int32_t kFolderCreationErrorId = 104;
// In bytes, without the terminating zero; the buffer in CheckExtractionName is one larger for it.
constexpr size_t kMaxJoinedName = 4095;
constexpr size_t kMaxWavePath = 1023;

// What one engine run keeps: its temporary folder and the installer data prefixes it extracted.
struct RunData {
    std::string tempFolder;  // installer form, trailing backslash; "" until made
    bool tempFolderCreated = false;
    std::unordered_set<std::string> extractedPrefixes;
};

RunData& Run() {
    static RunData data;
    return data;
}

const char* KindSymbol(InstallerDataKind kind) {
    switch (kind) {
    case kPreloadUIData: return "MacOS_PreloadUIData";
    case kMainUIData: return "MacOS_MainUIData";
    case kInstallerData: return "MacOS_InstallerData";
    }
    // Reached for a value outside the enum; ExpandDefined turns the null into an empty string.
    return nullptr;
}

// An empty result stands for a null or undefined symbol, which is how GetInstallerDataLocation
// knows when to fall back.
std::string ExpandDefined(const char* symbol) {
    const InstallerProductData& data = InstallerProductData::Instance();
    if (symbol == nullptr || !data.Has(symbol)) {
        return std::string();
    }
    return data.Expand(std::string("{") + symbol + "}");
}

// The place names the step that failed and appears in parentheses at the end of the message.
InstallerStatus FolderCreationError(const std::string& folder, const char* place) {
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString("{CouldntCreateFolder%s} {ContactTechSupport} (%s)",
                                                 ConvertToNativePath(folder).c_str(), place),
                           {kFolderCreationErrorId, ""});
}

bool HasExtension(const std::string& path, const char* extension) {
    return Zentrova::String::EqualNoCase(Zentrova::String::GetExtension(path.c_str()), extension);
}

// The name an entry is written under: an Ogg entry's WAVE file beside it, else the name itself.
std::string WrittenName(const std::string& name) {
    if (!HasExtension(name, "ogg")) {
        return name;
    }
    // Keeps everything up to and including the last dot: "snd\a.ogg" gives "snd\a." and then
    // "snd\a.wav".
    std::string wave = name.substr(0, name.rfind('.') + 1) + "wav";
    if (wave.size() > kMaxWavePath) {
        wave.resize(kMaxWavePath);
    }
    return wave;
}

// A name from the archive goes only below the temporary folder: never an absolute name, a ".."
// component, or a path through a link.
InstallerStatus CheckExtractionName(const std::string& folder, const std::string& name) {
    char inside[kMaxJoinedName + 1];
    // Tested on the name as the archive has it, so both kinds of slash count as absolute.
    const bool absolute = !name.empty() && (name[0] == '\\' || name[0] == '/');
    // A link at the name itself is refused too: one that leads nowhere yet would be followed by the write.
    if (!absolute &&
        Zentrova::File::JoinInsideFolder(ConvertToNativePath(folder).c_str(), ConvertToNativePath(name).c_str(),
                                         inside, sizeof inside) &&
        Zentrova::Platform::EntryKindOf(inside) != Zentrova::Platform::EntryKind::kLink) {
        return InstallerStatus();
    }
    return InstallerStatus(kInstallerError,
                           FormatString("The installer data entry \"%s\" would be written outside the folder %s. "
                                        "(ExtractInstallerData)",
                                        name.c_str(), ConvertToNativePath(folder).c_str()));
}

InstallerStatus WriteWhole(const std::string& path, const void* data, size_t size) {
    InstallerFile file;
    InstallerStatus result = file.Create(path);
    if (result.code < kInstallerError) {
        MergeStatus(result, file.Overwrite(static_cast<uint32_t>(size), data));
    }
    // Runs after a failed Create or Overwrite too, and its status is merged so that the earlier
    // one isn't simply replaced.
    MergeStatus(result, file.Close());
    return result;
}

InstallerStatus DecodeOggEntry(const Zentrova::Util::Buffer<0, unsigned char>& ogg,
                               Zentrova::Util::Buffer<0, unsigned char>* wave) {
    Shared::OggDecodeFailure failure;
    // The decoder calls this with the number of bytes it needs for its output. The memory belongs
    // to the caller's buffer, which outlives the decoder.
    const auto allocate = [wave](uint32_t bytes) {
        wave->Resize(bytes);
        return wave->data;
    };
    if (Shared::DecodeOggVorbis(ogg.data, ogg.size, allocate, &failure)) {
        return InstallerStatus();
    }
    const std::string what = Shared::DescribeOggFailure(failure);
    // A failure without a description still gets a general text, so the message never starts
    // empty.
    const std::string text = what.empty() ? std::string("Couldn't decompress Ogg data") : what;
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString("%s. {ContactTechSupport} (InstallerDecompressOgg)", text.c_str()),
                           {108, ""});
}

// A new private folder (0700, whatever the creation mask allows no more) named prefix plus six
// random characters inside base.
bool MakePrivateFolderIn(const std::string& base, const std::string& prefix, std::string* made) {
    std::string pattern = base + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern must be writable and holds
    // the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    *made = pattern;
    return true;
}

// Naming and parsing share this prefix. If it changed, folders left by earlier runs would no
// longer be recognised and would stay.
constexpr char kTempDataPrefix[] = "Zentrova Installer Temporary Data - ";

// When this process started (0 when unknown): with the pid it names the owner of a folder, as ids
// are reused.
int64_t OwnStartNs() {
    int64_t start = 0;
    return Zentrova::Platform::ProcessStartUnixNs(Zentrova::Platform::CurrentProcessId(), &start) ? start : 0;
}

// Reads "<pid hex>-<start hex>-" after the prefix; an older name without the start gives start 0.
bool ParseTempDataOwner(const std::string& name, int32_t* pid, int64_t* start) {
    // Leaves out the terminating zero that sizeof counts.
    const size_t prefix = sizeof(kTempDataPrefix) - 1;
    if (name.compare(0, prefix, kTempDataPrefix) != 0) {
        return false;
    }
    const char* text = name.c_str() + prefix;
    char* end = nullptr;
    // After the prefix, "0000002a-17-Ab12Cd" gives pid 42 and start 23, both being hexadecimal.
    // The name is refused if there are no digits, no dash after them, or a pid of 0 or above
    // INT32_MAX.
    const unsigned long long id = std::strtoull(text, &end, 16);
    if (end == text || *end != '-' || id == 0 || id > INT32_MAX) {
        return false;
    }
    *pid = static_cast<int32_t>(id);
    *start = 0;
    text = end + 1;
    const unsigned long long when = std::strtoull(text, &end, 16);
    // A start counts only if a dash and at least one more character follow it. Otherwise the
    // random end of an older name could pass for a time: "2a-beef12" reads as hexadecimal to its
    // end and so keeps start 0.
    if (end != text && *end == '-' && std::strlen(end + 1) > 0) {
        *start = static_cast<int64_t>(when);
    }
    return true;
}

// Whether the owner of a folder is gone: its pid runs nothing, or runs a process that started at
// another time. An old name without a start time is kept while its pid runs anything.
bool TempDataOwnerIsGone(int32_t pid, int64_t start) {
    if (!Zentrova::Platform::ProcessIsLive(pid)) {
        return true;
    }
    int64_t actual = 0;
    // When the running process's start time can't be read, the owner counts as alive and the
    // folder stays.
    return start != 0 && Zentrova::Platform::ProcessStartUnixNs(pid, &actual) && actual != start;
}

}  // namespace

// Returns how many folders were deleted. An error while listing ends the listing, but the folders
// found up to then are still handled.
int32_t RemoveDeadRunsTempDataFolders(const std::string& cachesFolder) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Paths are collected first and deleted after the loop, since it is unspecified what a
    // directory_iterator shows of entries removed while it runs.
    std::vector<std::string> dead;
    for (fs::directory_iterator it(cachesFolder, error), last; !error && it != last; it.increment(error)) {
        const std::string name = it->path().filename().string();
        int32_t pid = 0;
        int64_t start = 0;
        if (ParseTempDataOwner(name, &pid, &start) && TempDataOwnerIsGone(pid, start)) {
            dead.push_back(it->path().string());
        }
    }
    int32_t removed = 0;
    for (const std::string& path : dead) {
        // Only a real folder of this user: a link of that name is not followed, another user's left alone.
        Zentrova::Platform::FileStatus info;
        if (!Zentrova::Platform::LinkStatusOf(path.c_str(), &info) || info.isLink || !info.isDirectory ||
            info.ownerId != Zentrova::Platform::EffectiveUserId()) {
            continue;
        }
        if (Zentrova::File::DeleteDirectoryTree(path.c_str(), false)) {
            ++removed;
        }
    }
    return removed;
}

// True for a missing file, and also for one that is present but lies on ejectable media.
bool NeedsInstallMedia(const std::string& path) {
    const std::string native = ConvertToNativePath(path);
    return !Zentrova::File::IsFile(native.c_str()) || IsPathOnEjectableMedia(native);
}

std::string GetInstallerDataLocation(InstallerDataKind kind) {
    std::string location = ExpandDefined(KindSymbol(kind));
    // The two UI kinds fall back to the general installer data. For that kind itself an empty
    // location stands, and OpenInstallerDataArchive then takes the internal archive.
    if (location.empty() && kind != kInstallerData) {
        location = ExpandDefined(KindSymbol(kInstallerData));
    }
    return location;
}

InstallerStatus OpenInstallerDataArchive(KVRArchive& archive, InstallerDataKind kind, uint32_t openFlags) {
    const std::string location = GetInstallerDataLocation(kind);
    std::string path;
    if (location.empty()) {
        path = Symbols::Instance().Expand("{InternalArchive}");
    } else {
        // A location has three fields divided by colons: title, volume and path, as in "Disc
        // 1:GAME1:Setup\data.kvr". The path is expanded once more through Symbols and joined to
        // the source folder.
        const std::string title = GetDelimitedField(location.c_str(), ':', 0);
        const std::string volume = GetDelimitedField(location.c_str(), ':', 1);
        const std::string relative = Symbols::Instance().Expand(GetDelimitedField(location.c_str(), ':', 2));
        path = GetInstallerSourceFolder() + relative;
        if (NeedsInstallMedia(path)) {
            const InstallerProductData& data = InstallerProductData::Instance();
            // These installs don't ask for a disc, so the call ends as a cancel without a text
            // instead of waiting for a volume.
            if (data.Has("Web_Install") || data.Has("Discless_Install")) {
                return InstallerStatus(kInstallerCancel, "");
            }
            // Volumes already present are searched first, and waiting starts only if none fits. A
            // root still empty after the wait is treated as a cancel.
            std::string root = InstallerPlatform::FindInstallVolume(volume, relative);
            if (root.empty()) {
                root = InstallerPlatform::WaitForInstallVolume(volume, relative, title);
            }
            if (root.empty()) {
                return InstallerStatus(kInstallerCancel, "");
            }
            path = root + relative;
        }
    }
    // Only a path with the KVRE extension, in upper or lower case, gets the decryption key; other
    // archives are opened with a key of length 0. The local copy keeps the bytes valid during the
    // call.
    const std::string key = HasExtension(path, "KVRE") ? InstallerState::Instance().decryptionKey : std::string();
    return archive.OpenThroughFileStack(path, key.data(), static_cast<uint32_t>(key.size()),
                                        kInstallerDataOpenParameter, openFlags);
}

// Makes the folder on the first call of a run and hands out the same one afterwards. On failure
// the output is emptied and the created flag stays false, so the next call tries again.
InstallerStatus PrepareInstallerTempDataFolder(std::string* folder) {
    RunData& run = Run();
    if (!run.tempFolderCreated) {
        run.tempFolder.clear();
        std::string base;
        std::string made;
        // The owner's pid and start time in the name let a later run tell a killed run's folder.
        const std::string name = FormatString("%s%08x-%" PRIx64 "-", kTempDataPrefix, Zentrova::Platform::CurrentProcessId(),
                                              static_cast<uint64_t>(OwnStartNs()));
        if (!Zentrova::Platform::CachesFolder(&base) ||
            !Zentrova::Platform::MakeFolderTree(base, 0700, Zentrova::Platform::EntryOwner())) {
            folder->clear();
            return FolderCreationError(base + "/" + name + "XXXXXX", "CreateInstallerTempDataFolder");
        }
        // The base folder is known to exist here. The count is ignored, since an old folder that
        // can't be removed is no reason to stop this run.
        RemoveDeadRunsTempDataFolders(base);
        if (!MakePrivateFolderIn(base, name, &made)) {
            folder->clear();
            return FolderCreationError(base + "/" + name + "XXXXXX", "CreateInstallerTempDataFolder");
        }
        run.tempFolder = ConvertToInstallerPath(made);
        // Entry names are appended directly to this path, so it has to end in a backslash.
        EnsureTrailingChar(run.tempFolder, '\\');
        run.tempFolderCreated = true;
    }
    *folder = run.tempFolder;
    return InstallerStatus();
}

// Drops the status, so a failure shows only as an empty string. The reference is to the run's own
// record, and a reset changes the text behind it.
const std::string& GetInstallerTempDataFolder() {
    std::string folder;
    PrepareInstallerTempDataFolder(&folder);
    return Run().tempFolder;
}

// Never makes a folder, unlike GetInstallerTempDataFolder; an empty string means that there is
// none yet.
std::string GetMadeInstallerTempDataFolder() {
    const RunData& run = Run();
    return run.tempFolderCreated ? run.tempFolder : std::string();
}

// Forgets the folder but deletes nothing on disk. The prefixes must go with it, because their
// files lie in the old folder and would be missing from the next.
void ResetInstallerTempDataFolder() {
    RunData& run = Run();
    run.tempFolderCreated = false;
    run.tempFolder.clear();
    run.extractedPrefixes.clear();
}

// Adopts the given folder as the run's own without creating or checking it, so
// PrepareInstallerTempDataFolder makes none. An empty name amounts to a reset.
void SetInstallerTempDataFolder(const std::string& folder) {
    ResetInstallerTempDataFolder();
    if (!folder.empty()) {
        RunData& run = Run();
        run.tempFolder = ConvertToInstallerPath(folder);
        EnsureTrailingChar(run.tempFolder, '\\');
        run.tempFolderCreated = true;
    }
}

InstallerStatus ExtractInstallerData(const std::string& folderPrefix, InstallerDataKind kind, uint32_t openFlags) {
    RunData& run = Run();
    // Only the general installer data is remembered by prefix. The UI kinds open and list their
    // archive on each call and rely on ExtractKVRFile to pass over destinations that exist.
    if (kind == kInstallerData && run.extractedPrefixes.count(folderPrefix) != 0) {
        return InstallerStatus();
    }
    KVRArchive archive;
    InstallerStatus result = OpenInstallerDataArchive(archive, kind, openFlags);
    if (result.code >= kInstallerError) {
        return result;
    }
    if (kind == kInstallerData) {
        // Recorded once the archive is open, so a failed or canceled open can be tried again,
        // while later calls for this prefix return at once.
        run.extractedPrefixes.insert(folderPrefix);
    }
    std::string folder;
    result = PrepareInstallerTempDataFolder(&folder);
    if (result.code >= kInstallerError) {
        return result;
    }
    KVREnumerator names;
    MergeStatus(result, names.Open(archive.GetHandle(), folderPrefix, 3));
    while (result.code <= kInstallerWarning) {
        std::string name;
        MergeStatus(result, names.EnumerateName(&name));
        // An empty name marks the end of the list; a status above warning ends the loop as a
        // failure.
        if (result.code > kInstallerWarning || name.empty()) {
            break;
        }
        // Each entry is used under two joined names, one inside the archive and one on disk, and
        // both have to fit.
        if (folderPrefix.size() + name.size() > kMaxJoinedName || folder.size() + name.size() > kMaxJoinedName) {
            MergeStatus(result, InstallerStatus(kInstallerError,
                                                FormatString("The installer data entry \"%s\" has too long a name. "
                                                             "(ExtractInstallerData)",
                                                             name.c_str())));
            break;
        }
        MergeStatus(result, CheckExtractionName(folder, name));
        // An Ogg entry is written under its ".wav" name, so that name needs the same check: a link
        // may stand there even if there is none at the ".ogg" name.
        if (result.code <= kInstallerWarning && WrittenName(name) != name) {
            MergeStatus(result, CheckExtractionName(folder, WrittenName(name)));
        }
        if (result.code <= kInstallerWarning) {
            MergeStatus(result, ExtractKVRFile(archive.GetHandle(), folderPrefix + name, folder + name));
        }
    }
    // Each break leads here too, so the enumerator is also closed after a failure.
    names.Close();
    return result;
}

InstallerStatus ExtractKVRFile(uint64_t archive, const std::string& entryName, const std::string& destinationPath) {
    // Whatever is already at the destination is left as it is, and the call counts as a success.
    if (Zentrova::File::GetPathKind(ConvertToNativePath(destinationPath).c_str()) != 0) {
        return InstallerStatus();
    }
    Zentrova::Util::Buffer<0, unsigned char> data;
    InstallerStatus result = KVRFile::ReadEntireFile(entryName, archive, &data);
    if (result.code >= kInstallerError) {
        return result;
    }
    const std::string parent = GetParentFolderPath(ConvertToInstallerPath(destinationPath));
    const std::string nativeParent = ConvertToNativePath(parent);
    // An entry name may contain folders of its own, so the parent is made when it is missing. An
    // empty parent needs nothing.
    if (!parent.empty() && !Zentrova::File::IsDirectory(nativeParent.c_str()) &&
        !Zentrova::Platform::MakeFolderTree(nativeParent, 0755, Zentrova::Platform::EntryOwner())) {
        return FolderCreationError(parent, "ExtractKVRFile");
    }
    // WrittenName changes Ogg names alone, so an unchanged name means that the bytes are written
    // as they were read.
    if (WrittenName(destinationPath) == destinationPath) {
        MergeStatus(result, WriteWhole(destinationPath, data.data, data.size));
        return result;
    }
    const std::string wavePath = WrittenName(destinationPath);
    Zentrova::Util::Buffer<0, unsigned char> wave;
    InstallerFile file;
    // Created before decoding, so a path that can't be written is found out before the decoder
    // does its work.
    MergeStatus(result, file.Create(wavePath));
    if (result.code < kInstallerError) {
        MergeStatus(result, DecodeOggEntry(data, &wave));
    }
    // Skipped after a decoding failure, when the buffer may hold nothing usable. The file is
    // closed either way.
    if (result.code < kInstallerError) {
        MergeStatus(result, file.Overwrite(static_cast<uint32_t>(wave.size), wave.data));
    }
    MergeStatus(result, file.Close());
    return result;
}
