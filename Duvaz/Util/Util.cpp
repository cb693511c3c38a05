/*
 * Gathers the agent's common helpers: error events, its own paths, disk and version checks, MD5
 * and UUIDs. The paths form a chain: the agent directory is cut from the cached bundle folder, and
 * the uninstaller path is built on the agent directory. Each cached step is filled once and read
 * from static storage afterwards. SetJsonError sends its event through ReportAgentError, then puts
 * the code into the answer. Session ids run from MakeUuid through FormatUuid and a hash to decimal
 * text.
 */
#include "Duvaz/Util/Util.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Duvaz/Usage/UsageTracker.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Lock/Lock.h"
#include "System/Platform/Random.h"
#include "System/Platform/SystemFolders.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Duvaz::Util {

namespace {

constexpr size_t kPathBufferSize = 2048;
constexpr int64_t kLowDiskSpace = 100000000;

// A path computed once; two threads arriving together wait for the one computing it.
struct CachedPath {
    Zentrova::Lock::OnceFlag once;
    // Starts zeroed, so a fill that writes nothing leaves "". The getters hand out pointers into
    // this buffer, so it must not change after the fill.
    char text[kPathBufferSize] = {};
};

CachedPath g_bundleName;
CachedPath g_bundleFolder;
CachedPath g_agentDirectory;

void FillBundleName(void* target) {
    char bundle[kPathBufferSize];
    if (Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        Zentrova::File::SplitPath(bundle, nullptr, 0, static_cast<char*>(target), kPathBufferSize);
    }
}

void FillBundleFolder(void* target) {
    if (!Zentrova::File::GetAppDirectory(static_cast<char*>(target), kPathBufferSize)) {
        static_cast<char*>(target)[0] = '\0';
    }
}

// Calls GetBundleFolder from inside its own CallOnce. That nests because the two use different
// flags; a fill that led back to its own flag could wait for itself.
void FillAgentDirectory(void* target) {
    const std::string parent = ParentFolderOf(GetBundleFolder());
    Zentrova::String::Copy(static_cast<char*>(target), parent.c_str(), kPathBufferSize);
}

const char* Cached(CachedPath* path, void (*fill)(void*)) {
    Zentrova::Lock::CallOnce(&path->once, fill, path->text);
    return path->text;
}

// Other characters give 0, just as '0' does, so a caller that must refuse them checks first, as
// ParseUuid does.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

Zentrova::Lock::OnceFlag g_md5PatternOnce;
CompiledPattern g_md5Pattern;

void CompileMd5Pattern(void*) {
    CompilePattern(&g_md5Pattern, "[A-Fa-f0-9]{32}");
}

}  // namespace

int Sprintf1024(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = Zentrova::String::VFormat(buffer, kFormatBufferSize, format, args);
    va_end(args);
    buffer[kFormatBufferSize - 1] = '\0';
    return result;
}

void ReportAgentError(int32_t code, const char* where, const char* detail) {
    char action[kFormatBufferSize];
    char label[kFormatBufferSize];
    Sprintf1024(action, "Agent_Error_%d", code);
    Sprintf1024(label, "%s_%s", where != nullptr ? where : "", detail != nullptr ? detail : "");
    UsageTracker::Instance().TrackEvent("Duvaz Error", action, label);
}

void SetJsonError(json::Object& object, int32_t code, const char* where, const char* detail) {
    ReportAgentError(code, where, detail);
    object["error"] = json::Number(static_cast<double>(code));
}

const char* GetBundleName() {
    return Cached(&g_bundleName, &FillBundleName);
}

const char* GetBundleFolder() {
    return Cached(&g_bundleFolder, &FillBundleFolder);
}

const char* GetAgentDirectory() {
    return Cached(&g_agentDirectory, &FillAgentDirectory);
}

std::string ParentFolderOf(const char* folder) {
    std::string text = folder != nullptr ? folder : "";
    // For "/a/b/c/" the '/' at 6 is the last character and is passed over; the one at 4 is taken,
    // and resize(5) leaves "/a/b/". A text without such a separator comes back whole.
    for (size_t i = text.size(); i-- > 0;) {
        if ((text[i] == '/' || text[i] == '\\') && i + 1 < text.size()) {
            text.resize(i + 1);
            break;
        }
    }
    return text;
}

std::string GetUninstallerPath() {
    char path[1025];
    Zentrova::File::JoinPath(path, sizeof(path), GetAgentDirectory(), "Zentrova Uninstaller.exe");
    return path;
}

bool IsSystemPath(const char* path) {
    const std::string posix = Zentrova::File::MakePosixPath(path != nullptr ? path : "");
    return !posix.empty() && posix[0] == '/' && Zentrova::Platform::IsSystemFolderPath(posix);
}

bool IsValidPathText(const char* text) {
    return text != nullptr && std::strpbrk(text, "<>|?*\";%") == nullptr;
}

bool IsLowOnDiskSpace(const char* path) {
    char bundle[kPathBufferSize];
    // The bundle's volume is tested first, so path is not looked at when that one is low or the
    // bundle's path is unknown. Exactly 100000000 bytes free is not low.
    if (!Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle)) ||
        Zentrova::File::GetFreeSpace(bundle) < kLowDiskSpace) {
        return true;
    }
    return path != nullptr && *path != '\0' && Zentrova::File::GetFreeSpace(path) < kLowDiskSpace;
}

void ReadBundleVersion(Version::VersionNumber* out) {
    *out = Version::VersionNumber();
    char bundle[kPathBufferSize];
    if (Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        Version::GetFileVersion(bundle, out);
    }
}

std::string GetBundleVersionText() {
    Version::VersionNumber version;
    ReadBundleVersion(&version);
    return version.ToString();
}

std::string BuildTypeOfBundle(const char* bundlePath) {
    std::string result = "debug";
    char folder[kPathBufferSize];
    Zentrova::File::SplitPath(bundlePath, folder, sizeof(folder), nullptr, 0);
    Zentrova::File::StripTrailingSeparator(folder);
    const char* name = Zentrova::File::GetFileName(folder);
    // Group 1 takes the channel with its dot, and the digits after it may be missing. "Duvaz.1234"
    // has no second dot, so the group stays unset; "Duvaz.beta" does not match at all and stays
    // "debug".
    Regex pattern("^Duvaz\\.(\\w+\\.)?(?:\\d*)$");
    if (pattern.Match(name)) {
        result = "retail";
        const int32_t start = pattern.offsets[2];
        const int32_t end = pattern.offsets[3];
        // For "Duvaz.beta.1234" the group spans 6 to 11, "beta.", and the length less 1 drops the
        // dot. An unset group gives -1 and must not reach substr, where the cast would make it a
        // huge position.
        if (start >= 0 && end > start + 1) {
            result = pattern.subject.substr(static_cast<size_t>(start), static_cast<size_t>(end - start - 1));
        }
    }
    return result;
}

std::string GetBuildType() {
    char bundle[kPathBufferSize];
    if (!Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        return "debug";
    }
    return BuildTypeOfBundle(bundle);
}

// A file that cannot be opened leaves out as it was; once it is open, out is written even when the
// result is false, so use it only after true.
bool ComputeFileMd5(uint8_t out[16], const char* path) {
    Zentrova::MD5 context;
    Zentrova::MD5::Init(&context);
    Zentrova::File::FileHandle* handle = nullptr;
    if (!Zentrova::File::Open(path, 0x1005, &handle)) {
        return false;
    }
    Zentrova::File::FileInfo info;
    bool ok = Zentrova::File::GetFileInfo(handle, &info);
    if (ok) {
        uint8_t chunk[4096];
        // The size is taken once: bytes appended meanwhile are not hashed, and a file that shrinks
        // fails the exact read. 10000 bytes are read as 4096, 4096 and 1808; an empty file skips
        // the loop and gets the digest of no data.
        for (uint64_t offset = 0; offset < info.size;) {
            const uint64_t left = info.size - offset;
            const uint32_t count = left < sizeof(chunk) ? static_cast<uint32_t>(left) : sizeof(chunk);
            if (!Zentrova::File::ReadAtExact(handle, chunk, static_cast<int64_t>(offset), count, 0)) {
                ok = false;
                break;
            }
            Zentrova::MD5::Update(&context, chunk, count);
            offset += count;
        }
    }
    Zentrova::MD5::Final(&context, out);
    Zentrova::File::Close(handle);
    return ok && !IsZeroDigest(out);
}

// An all-zero expected digest never equals, since ComputeFileMd5 refuses that result; a caller
// that takes zero as "no check" must test for it first.
bool FileMd5Equals(const uint8_t expected[16], uint8_t scratch[16], const char* path) {
    return ComputeFileMd5(scratch, path) && std::memcmp(expected, scratch, 16) == 0;
}

bool FindMd5Text(const char* text, uint8_t out[16]) {
    Zentrova::Lock::CallOnce(&g_md5PatternOnce, &CompileMd5Pattern, nullptr);
    size_t start = 0;
    if (text == nullptr || !PatternMatches(g_md5Pattern, text, &start)) {
        return false;
    }
    HexToMd5(out, text + start);
    return true;
}

void HexToMd5(uint8_t out[16], const char* text) {
    if (text == nullptr) {
        return;
    }
    // A text shorter than 32 characters counts its missing characters as 0: nothing past its end is read.
    bool ended = false;
    // Once the terminator is seen, ended stays set and text is not indexed again. "abc" gives AB,
    // C0 and then zeros.
    const auto next = [&](size_t at) {
        ended = ended || text[at] == '\0';
        return ended ? 0 : HexValue(text[at]);
    };
    for (size_t i = 0; i < 16; ++i) {
        // Two statements keep the reads in text order; inside one expression the low digit could
        // be read first, past the end of the text.
        const int high = next(2 * i);
        const int low = next(2 * i + 1);
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
}

bool IsZeroDigest(const uint8_t digest[16]) {
    for (int i = 0; i < 16; ++i) {
        if (digest[i] != 0) {
            return false;
        }
    }
    return true;
}

void MakeUuid(uint8_t out[16]) {
    Zentrova::Platform::RandomBytes(out, 16);
    // The mask keeps the random low digit and the high digit becomes 4: 0xAB turns into 0x4B.
    out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

bool FormatUuid(char* buffer, size_t size, const uint8_t uuid[16]) {
    if (buffer == nullptr || size < kUuidTextSize) {
        return false;
    }
    std::snprintf(buffer, size, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0],
                  uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    return true;
}

bool ParseUuid(uint8_t out[16], const char* text) {
    if (text == nullptr || std::strlen(text) != kUuidTextSize - 1) {
        return false;
    }
    // Collected here and copied at the end, so a bad digit late in the text leaves out untouched.
    uint8_t bytes[16];
    int byte = 0;
    for (size_t i = 0; i < kUuidTextSize - 1;) {
        // The digit groups between hyphens have even lengths, so a pair never spans a hyphen; the
        // length check keeps i + 1 inside the text, and 16 pairs fill bytes exactly.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return false;
            }
            ++i;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes[byte++] = static_cast<uint8_t>((HexValue(text[i]) << 4) | HexValue(text[i + 1]));
        i += 2;
    }
    std::memcpy(out, bytes, sizeof(bytes));
    return true;
}

void MakeUuidText(char* buffer, size_t size) {
    uint8_t uuid[16];
    MakeUuid(uuid);
    FormatUuid(buffer, size, uuid);
}

uint64_t MakeSessionNumber() {
    char uuid[64];
    MakeUuidText(uuid, sizeof(uuid));
    return Zentrova::Hash::FNV1a64String(uuid);
}

// The number has at most 20 digits, so 21 bytes hold it whole; a smaller buffer gets a cut text.
void MakeSessionId(char* buffer, size_t size) {
    std::snprintf(buffer, size, "%llu", static_cast<unsigned long long>(MakeSessionNumber()));
}

}  // namespace Duvaz::Util
