// Bytes as the locale inputs of a start-up: the product definitions' "LocCodeList", the text of an
// earlier install's "Launcher.db" and the user's LANGUAGE, separated by NUL bytes; then the split
// of the list, the whole-code tests, the locale choice and the install-disc places of the chosen
// locale.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerFileSearch.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerTome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && pieces.size() < 3) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    pieces.resize(3);
    const std::string& launcher = pieces[1];
    ::setenv("LANGUAGE", pieces[2].c_str(), 1);

    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    defs.Clear();
    defs.SetBaseValue("LocCodeList", pieces[0]);
    const std::string list = defs.Expand("{LocCodeList}");
    SplitLocaleCodeList();
    const std::vector<std::string>& codes = InstallerState::Instance().localeCodes;
    for (const std::string& code : codes) {
        if (!code.empty() && !IsLocaleInList(list, code)) {
            std::abort();  // every split piece is one of the list's codes
        }
    }
    const std::string installed = IsLocaleInList(list, launcher) ? launcher : std::string();
    const std::string chosen = ChooseLocaleFromList(list, installed, GetPreferredSystemLocale());
    if (!GetDelimitedField(list.c_str(), '/', 1).empty() && !chosen.empty() && !IsLocaleInList(list, chosen) &&
        chosen != GetDelimitedField(list.c_str(), '/', 0)) {
        std::abort();  // a list of several codes always yields one of them
    }
    InstallerPlatform::GetBundleLanguage();
    InstallerPlatform::GetLocaleFromLanguageName(launcher.c_str());
    defs.SetBaseValue("LocCode", chosen);
    GetDiscFolderCandidates(launcher, "InstallCD\\ALL");
    return 0;
}
