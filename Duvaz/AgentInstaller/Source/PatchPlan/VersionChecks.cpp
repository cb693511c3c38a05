#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/Version/BundleVersion.h"
#include "Duvaz/Version/ComponentCatalog.h"

namespace {

constexpr char kInstallPathPrefix[] = "$(InstallPath)\\";
constexpr size_t kInstallPathPrefixLength = 15;

// Negative, zero or positive as installed is below, equal to or above expected, part by part.
int CompareParts(const int32_t installed[4], const int32_t expected[4]) {
    for (int i = 0; i < 4; ++i) {
        if (installed[i] != expected[i]) {
            return installed[i] < expected[i] ? -1 : 1;
        }
    }
    return 0;
}

InstallerStatus Fail(InstallerStatus* out, const char* token, const char* prefix, const int32_t installed[4],
                     const int32_t expected[4]) {
    InstallerStatus::MakeError(out, FormatLocalizedString(token, prefix, expected[0], expected[1], expected[2],
                                                          expected[3], installed[0], installed[1], installed[2],
                                                          installed[3]));
    return *out;
}

InstallerStatus Pass(InstallerStatus* out) {
    *out = InstallerStatus();
    return *out;
}

// The unsigned number of a version part (decimal, 0x hexadecimal or 0 octal), kept to 32 bits.
int32_t ParsePart(const char* text) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(text, nullptr, 0)));
}

}  // namespace

std::string WithoutInstallPathPrefix(const std::string& path) {
    if (path.compare(0, kInstallPathPrefixLength, kInstallPathPrefix) == 0) {
        return path.substr(kInstallPathPrefixLength);
    }
    return path;
}

int64_t LeadingDecimal64(const char* text) { return std::strtoll(text, nullptr, 10); }

int32_t LeadingDecimal(const char* text) {
    long long value = LeadingDecimal64(text);
    if (value > INT32_MAX) {
        value = INT32_MAX;
    } else if (value < INT32_MIN) {
        value = INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

InstallerStatus VersionGreaterThanEqual(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                                        const int32_t expected[4]) {
    if (CompareParts(installed, expected) >= 0) {
        return Pass(out);
    }
    return Fail(out, "{%sExpectedVersion%d.%d.%d.%dOrNewerButYouHave%d.%d.%d.%d}", prefix, installed, expected);
}

InstallerStatus VersionLessThan(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                                const int32_t expected[4]) {
    if (CompareParts(installed, expected) < 0) {
        return Pass(out);
    }
    return Fail(out, "{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", prefix, installed, expected);
}

InstallerStatus VersionEqualTo(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                               const int32_t expected[4]) {
    const int relation = CompareParts(installed, expected);
    if (relation == 0) {
        return Pass(out);
    }
    return Fail(out,
                relation < 0 ? "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}"
                             : "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}",
                prefix, installed, expected);
}

InstallerStatus VersionNotEqualTo(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                                  const int32_t expected[4]) {
    if (CompareParts(installed, expected) != 0) {
        return Pass(out);
    }
    InstallerStatus::MakeError(out, FormatLocalizedString("{%sNotExpectingVersion%d.%d.%d.%d}", prefix, expected[0],
                                                          expected[1], expected[2], expected[3]));
    return *out;
}

bool ReadFileVersionParts(const char* path, int32_t parts[4]) {
    return Version::GetFileVersionParts(ConvertToNativePath(path).c_str(), parts);
}

bool ReadProductVersionParts(const char* path, int32_t parts[4]) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    return Version::ReadBundleVersion(ConvertToNativePath(path).c_str(), parts);
}

InstallerStatus PatcherSpecific::CompareVersion(const std::string& installFolder, const char* value,
                                                VersionReader reader, VersionCheck check) {
    char path[256] = {};
    char fields[8][32] = {};
    int read = 0;
    if (value[0] == '"') {
        read = std::sscanf(value, "\"%255[^\"]\" %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", path,
                           fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]);
    } else {
        read = std::sscanf(value, "%255s %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", path, fields[0],
                           fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]);
    }
    if (read != 9) {
        InstallerStatus status;
        InstallerStatus::MakeError(
            &status, FormatLocalizedString("Unrecognized version parameters: \"%s\". {ContactTechSupport}", value));
        return status;
    }
    int32_t expected[4];
    int32_t mask[4];
    for (int i = 0; i < 4; ++i) {
        expected[i] = ParsePart(fields[i]);
        mask[i] = ParsePart(fields[4 + i]);
    }
    const std::string listedPath = WithoutInstallPathPrefix(path);
    std::string folder = installFolder;
    const std::string fullPath = EnsureTrailingChar(folder, '\\') + listedPath;
    int32_t installed[4] = {};
    if (!reader(fullPath.c_str(), installed)) {
        return InstallerStatus(kInstallerWarning,
                               FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                     ConvertToNativePath(fullPath).c_str()));
    }
    for (int i = 0; i < 4; ++i) {
        installed[i] &= mask[i];
    }
    sourceVersion = FormatText("%d.%d.%d.%d", installed[0], installed[1], installed[2], installed[3]);
    InstallerStatus status;
    check(&status, listedPath.c_str(), installed, expected);
    return status;
}

std::unique_ptr<Version::ComponentCatalog> PatcherSpecific::MakeComponentCatalog() {
    return std::make_unique<Version::ComponentCatalog>(GetComponentBlueprintSet());
}

InstallerStatus PatcherSpecific::CompareComponentVersion(const std::string& installFolder, const char* value,
                                                         VersionReader, VersionCheck check) {
    std::vector<std::string> words;
    SplitString(value, ' ', words);
    std::string program;
    std::string component;
    int32_t expected[4] = {};
    int32_t installed[4] = {};
    if (!words.empty()) {
        std::vector<std::string> unquoted;
        SplitString(words[0], '"', unquoted);
        if (!unquoted.empty()) {
            std::vector<std::string> codes;
            SplitString(unquoted[0], '.', codes);
            if (codes.size() >= 2) {
                program = codes[0];
                component = codes[1];
            }
        }
        if (words.size() >= 2) {
            std::vector<std::string> pieces;
            SplitString(words[1], '.', pieces);
            if (!pieces.empty()) {
                expected[0] = LeadingDecimal(pieces.back().c_str());
            }
        }
    }
    if (component == "{Platform}") {
        component = "Mac";
    }
    const Version::FourCharCode programCode = Version::FourCharCode::FromString(program);
    const Version::FourCharCode componentCode = Version::FourCharCode::FromString(component);
    // A catalog of this product's own, so the agent's shared one is neither read unlocked nor destroyed.
    std::unique_ptr<Version::ComponentCatalog> catalog = MakeComponentCatalog();
    for (const Version::ComponentBlueprint& blueprint : catalog->CopyBlueprints()) {
        if (!Version::FourCharCode::Equals(blueprint.Program(), programCode) ||
            !Version::FourCharCode::Equals(blueprint.Component(), componentCode)) {
            continue;
        }
        std::unique_ptr<Version::ComponentRecord> record;
        if (!catalog->FindVersionLocked(blueprint, &record) || record == nullptr) {
            InstallerStatus status;
            InstallerStatus::MakeError(&status,
                                       FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                             ConvertToNativePath(installFolder).c_str()));
            return status;
        }
        installed[0] = LeadingDecimal(record->version.c_str());
        break;
    }
    InstallerStatus status;
    check(&status, installFolder.c_str(), installed, expected);
    return status;
}
