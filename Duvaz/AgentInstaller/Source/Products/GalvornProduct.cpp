#include "Duvaz/AgentInstaller/Source/Products/GalvornProduct.h"

#include <map>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Products/GalvornPatcher.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/String/Text.h"

namespace {

const char* const kEarlierInstallKeyName = "OriginalInstallPathRegistryKey";
const char* const kDefaultEarlierInstallKey = "Galvorn II Retail/InstallPath";
const char* const kEarlierInstallSymbol = "OriginalInstallPath";

struct Campaign {
    const char* productTypeCode;
    const char* name;
};
const Campaign kCampaigns[] = {{"GL2", "Tessel"}, {"BRX", "Brindle"}, {"QLX", "Quill"}};

// A tag of no campaign or no locale.
constexpr int kNoTag = 0;
// The locale tag of data every locale shares.
constexpr int kCommonLocale = 5;

using TagTable = std::map<std::string, int>;

// Tags compare exactly: "common" is a condition, not the shared locale.
const TagTable& CampaignTags() {
    static const TagTable kTags = {{"None", 0}, {"AllBoxLevels", 1}, {"Tessel", 2}, {"Brindle", 3}, {"Quill", 4}};
    return kTags;
}

const TagTable& LocaleTags() {
    static const TagTable kTags = {{"None", 0},  {"Common", 5}, {"deDE", 6},  {"enCN", 7},  {"enGB", 8},
                                   {"enTW", 9},  {"enUS", 10},  {"esES", 11}, {"esMX", 12}, {"frFR", 13},
                                   {"koKR", 14}, {"ruRU", 15},  {"zhCN", 16}, {"zhTW", 17}, {"ptBR", 18},
                                   {"itIT", 19}};
    return kTags;
}

// The tag of one kind a block has named so far.
struct HeldTag {
    int number = kNoTag;
    std::string name;

    // False when the block already names another tag of this kind.
    bool Hold(const std::string& tag, int tagNumber) {
        if (number == kNoTag) {
            number = tagNumber;
            name = tag;
            return true;
        }
        return tagNumber == number;
    }
};

bool IsInstallConditionTrue(const std::string& name) {
    return Conditions::IsTrue(FormatString("Install-%s", name.c_str()).c_str());
}

void SetInstallCondition(const std::string& name) {
    Conditions::SetCondition(FormatString("Install-%s", name.c_str()).c_str(), true);
}

// The folder of an install with one trailing backslash; empty for one that is not an absolute path,
// which the file tests then take for no install at all.
std::string ProbedFolder(const std::string& installFolder) {
    std::string folder = ConvertToInstallerPath(installFolder);
    if (folder.empty() || folder[0] != '\\') {
        return std::string();
    }
    return EnsureTrailingChar(folder, '\\');
}

bool IsFileBelow(const std::string& folder, const char* format, const char* name) {
    return IsGalvornFile(FormatString(format, folder.c_str(), name));
}

// The earlier install's folder: the one stored under the registry text, else the one the engine
// already knows.
std::string FindEarlierInstallFolder() {
    std::string key = kDefaultEarlierInstallKey;
    const std::string token = FormatString("{%s}", kEarlierInstallKeyName);
    if (InstallerProductDefs::Instance().Has(kEarlierInstallKeyName)) {
        key = InstallerProductDefs::Instance().Expand(token);
    } else if (InstallerProductData::Instance().Has(kEarlierInstallKeyName)) {
        key = InstallerProductData::Instance().Expand(token);
    }
    std::string folder = ReadInstalledPathAlias(key, SRegCompat::kLocalMachine);
    if (folder.empty() && Symbols::Instance().Has(kEarlierInstallSymbol)) {
        folder = Symbols::Instance().Expand(FormatString("{%s}", kEarlierInstallSymbol));
    }
    return folder;
}

// The part of an item's path below the install folder; the whole path for an item outside it.
std::string PathBelowInstallFolder(const std::string& path) {
    std::string item = ConvertToInstallerPath(path);
    std::string root = ConvertToInstallerPath(InstallerState::Instance().userPath);
    StripTrailingSeparators(root);
    if (root.empty() || item.size() < root.size() ||
        !Zentrova::String::EqualsNoCaseN(item.c_str(), root.c_str(), root.size())) {
        return item;
    }
    if (item.size() == root.size()) {
        return std::string();
    }
    return item[root.size()] == '\\' ? item.substr(root.size() + 1) : item;
}

// The bundle and the support folder keep the file list's own resolution.
bool IsInBundleOrSupport(const std::string& path) {
    const int length = static_cast<int>(path.size());
    return Zentrova::String::FindNoCase(path.c_str(), ".app", length) != nullptr ||
           Zentrova::String::FindNoCase(path.c_str(), "Support", length) != nullptr;
}

}  // namespace

bool IsGalvornCampaignInstalled(const std::string& productTypeCode, const std::string& installFolder) {
    const std::string folder = ProbedFolder(installFolder);
    if (folder.empty()) {
        return false;
    }
    for (const Campaign& campaign : kCampaigns) {
        if (productTypeCode == campaign.productTypeCode) {
            return IsFileBelow(folder, "%sMods\\%s.GV2Mod\\Base.GV2Data", campaign.name) &&
                   IsFileBelow(folder, "%sCampaigns\\%s.GV2Campaign\\Base.GV2Data", campaign.name);
        }
    }
    return false;
}

bool IsGalvornUpgrade(const std::string& installFolder) {
    const std::string folder = ProbedFolder(installFolder);
    return !folder.empty() && IsFileBelow(folder, "%sMods\\%s.GV2Mod\\Base.GV2Data", "Core");
}

GV2ProductSpecific::GV2ProductSpecific() {
    applicationName = "Galvorn II.app";
    for (const char* pattern : {"{BootstrapEXE}", "{Bundle}Internal.kvr", "{BootstrapPath}Internal.kvr",
                                "{BootstrapPath}Installer UI.kvr", "{BootstrapPath}Installer UI 1.kvr",
                                "{BootstrapPath}Installer Tome.kvr", "{BootstrapPath}Installer Tome 1.kvr"}) {
        bootstrapArchives.push_back({pattern, 0});
    }
}

bool GV2ProductSpecific::IsDatasetIncluded(const std::vector<std::string>& datasets) {
    HeldTag campaign;
    HeldTag locale;
    for (const std::string& tag : datasets) {
        const auto campaignTag = CampaignTags().find(tag);
        if (campaignTag != CampaignTags().end()) {
            if (!campaign.Hold(tag, campaignTag->second)) {
                return false;
            }
            continue;
        }
        const auto localeTag = LocaleTags().find(tag);
        if (localeTag != LocaleTags().end()) {
            if (!locale.Hold(tag, localeTag->second)) {
                return false;
            }
            continue;
        }
        if (!Conditions::IsTrue(tag.c_str())) {
            return false;
        }
    }
    if (campaign.number != kNoTag && !IsInstallConditionTrue(campaign.name)) {
        return false;
    }
    if (locale.number == kNoTag || locale.number == kCommonLocale) {
        return true;
    }
    return IsInstallConditionTrue(locale.name);
}

bool GV2ProductSpecific::StoreInstallPath(const std::string& installFolder) {
    return StoreInstallPathUnderKey(kGalvornRegistryKey, installFolder);
}

void GV2ProductSpecific::SetInstallConditions() {
    const std::string earlier = FindEarlierInstallFolder();
    Conditions::SetCondition("Installed", IsGalvornCampaignInstalled(GetProductTypeCode(), earlier));
    Conditions::SetCondition("Multi-Installed", true);
    for (const Campaign& campaign : kCampaigns) {
        SetInstallCondition(campaign.name);
    }
    Conditions::SetCondition("SlimInstall", false);
    const bool upgrade = IsGalvornUpgrade(earlier);
    Conditions::SetCondition("UpgradeInstall", upgrade);
    Conditions::SetCondition("CleanInstall", !upgrade);

    const std::vector<std::string>& options = InstallerState::Instance().optionList;
    if (options.empty()) {
        SetInstallCondition(InstallerProductData::Instance().Expand("{ProductLocaleCode}"));
    }
    for (const std::string& locale : options) {
        SetInstallCondition(locale);
    }
}

int32_t GV2ProductSpecific::AdjustConflictResolution(const ConflictResolution& resolution, const std::string& folder) {
    if (IsInBundleOrSupport(PathBelowInstallFolder(folder))) {
        return resolution.kind;
    }
    return resolution.kind == ConflictResolution::kReplace ? ConflictResolution::kOverlayFolders : resolution.kind;
}

int32_t GV2ProductSpecific::GetComponentBlueprintSet() { return Version::kProductRtsGame; }

BaseProductSpecific* MakeGalvornProduct() { return new GV2ProductSpecific(); }
