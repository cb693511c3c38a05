#include "Duvaz/AgentInstaller/Source/Script/InstallerFileSearch.h"

#include <algorithm>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/File/File.h"
#include "System/Kevra/SFile.h"
#include "System/Platform/SafeFiles.h"

namespace {

constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxRealPath = 1023;

std::string SlashForm(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::vector<std::string> GetDiscFolderCandidates(const std::string& name, const std::string& baseFolder) {
    const InstallerProductDefs& defs = InstallerProductDefs::Instance();
    const std::string localized = defs.Has("LocCode") ? defs.Expand(baseFolder + "\\{LocCode}") : baseFolder;
    const std::string global = baseFolder + "\\Global";
    const std::string language = InstallerPlatform::GetBundleLanguage();
    std::vector<std::string> candidates;
    if (defs.Has("patchLocale")) {
        candidates.push_back(defs.Expand("{patchLocale}\\InstallCD\\Unpack\\" + name));
    }
    candidates.push_back(InstallerPlatform::GetPreferredBundleLocale() + "\\" + localized + "\\Unpack\\" + name);
    candidates.push_back(localized + "\\Unpack\\" + language + "\\" + name);
    candidates.push_back(localized + "\\Unpack\\" + name);
    candidates.push_back(global + "\\Unpack\\" + language + "\\" + name);
    candidates.push_back(global + "\\Unpack\\" + name);
    candidates.push_back(baseFolder + "\\" + name);
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [](const std::string& candidate) { return candidate.size() > kMaxPath; }),
                     candidates.end());
    return candidates;
}

std::string FindInDiscFolder(uint64_t archive, const std::string& name, const std::string& baseFolder) {
    for (const std::string& candidate : GetDiscFolderCandidates(name, baseFolder)) {
        if (SFileLookupFile(archive, candidate.c_str(), 0, nullptr) != 0) {
            return candidate;
        }
    }
    return std::string();
}

std::string LocateInstallDiscFile(uint64_t archive, uint32_t, const std::string& name) {
    if (archive == 0) {
        return std::string();
    }
    std::string found = FindInDiscFolder(archive, name, "InstallCD\\ALL");
    if (found.empty()) {
        const Symbols& symbols = Symbols::Instance();
        const std::string product = symbols.Has("ProductCode") ? symbols.Expand("InstallCD\\{ProductCode}") : "InstallCD";
        found = FindInDiscFolder(archive, name, product);
    }
    return found;
}

std::vector<std::string> GetInstallerDataFileCandidates(const std::string& name, const InstallerStatus& previous) {
    const std::string language = InstallerPlatform::GetBundleLanguage();
    std::vector<std::string> folders = {GetInstallerAppFolder()};
    if (previous.code < kInstallerError) {
        const std::string& temp = GetInstallerTempDataFolder();
        if (!temp.empty()) {
            folders.push_back(temp);
        }
    }
    std::vector<std::string> candidates;
    for (const std::string& folder : folders) {
        candidates.push_back(folder + language + "/" + name);
        candidates.push_back(folder + name);
    }
    return candidates;
}

std::string LocateInstallerDataFile(const std::string& name, const InstallerStatus& previous) {
    for (const std::string& candidate : GetInstallerDataFileCandidates(name, previous)) {
        const std::string path = SlashForm(candidate);
        if (candidate.size() <= kMaxPath && Zentrova::File::IsFile(path.c_str())) {
            const InstallerStatus nameCase = CheckFileNameCase(name, path);
            if (nameCase.code != kInstallerSuccess) {
                InstallerMessageLog::Append(nameCase.message);
            }
            return path;
        }
    }
    return previous.code < kInstallerError ? name : std::string();
}

void LocateInstallerDataFile(std::string* path, const std::string& name, InstallerStatus* status, bool mustExist) {
    *path = LocateInstallerDataFile(name, *status);
    if (mustExist && status->code < kInstallerError && !Zentrova::File::IsFile(SlashForm(*path).c_str())) {
        InstallerStatus::MakeError(
            status, FormatLocalizedString("{CouldntFindFile%s} {ContactTechSupport} (LocateInstallerDataFile)",
                                          SlashForm(name).c_str()));
    }
}

InstallerStatus CheckFileNameCase(const std::string& name, const std::string& foundPath) {
    std::string real;
    if (!Zentrova::Platform::ResolveExistingPrefix(SlashForm(foundPath), &real) || real.size() > kMaxRealPath ||
        real.size() < name.size()) {
        return InstallerStatus();
    }
    const size_t start = real.size() - name.size();
    for (size_t i = 0; i < name.size(); ++i) {
        const char actual = real[start + i];
        if (actual != name[i] && !(IsSeparator(actual) && IsSeparator(name[i]))) {
            std::string tail = real.substr(start);
            std::replace(tail.begin(), tail.end(), '/', '\\');
            return InstallerStatus(kInstallerWarning,
                                   FormatString("A problem with filename case has been detected. The data references a "
                                                "file named \"%s\", but the actual filename is \"%s\".",
                                                name.c_str(), tail.c_str()));
        }
    }
    return InstallerStatus();
}
