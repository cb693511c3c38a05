/*
 * Turns an installation of the game into a list of component blueprints, each holding locators in
 * the order they were added, patch sources before plain ones. BuildRtsGameBlueprints drives the
 * work: its helpers call FindRtsBaseFolder with a predicate for the file they need, and that
 * search walks the version folders through CollectBaseFolder. The paths put into locators stay
 * relative to the install folder and are paired with the registry path that names this folder.
 * That registry path and its override are the shared state, held in one static object behind a
 * mutex. An override counts only from the next GetRtsRegistryPath call after it was set.
 */
#include "Duvaz/Version/RtsLayout.h"

#include <algorithm>
#include <mutex>

#include "Duvaz/Util/Regex.h"
#include "Shared/Shared/Util/Numbers.h"
#include "System/File/File.h"

namespace Version {

namespace {

constexpr uint32_t kMachineRoot = 2;
constexpr char kDefaultKey[] = "Galvorn II Retail";
constexpr char kValueName[] = "InstallPath";
constexpr size_t kOverrideMax = 79;
constexpr char kApplication[] = "GV2.app";

// The lock guards both path and override; the functions that touch them take it first and hand out
// copies, so no reference escapes the lock.
struct RtsRegistry {
    std::mutex lock;
    RegistryPath path{kMachineRoot, kDefaultKey, kValueName};
    // Empty means no override. It is not cleared when it replaces the key; the comparison with the
    // default key is what keeps it from being applied twice.
    std::string override;
};

// A function-local static is built on the first call, in a thread-safe way, so the object exists
// even if another file's static initialiser asks for it early.
RtsRegistry& Registry() {
    static RtsRegistry registry;
    return registry;
}

std::string Joined(const std::string& base, const std::string& relative) {
    char path[1025];
    Zentrova::File::JoinPath(path, sizeof(path), base.c_str(), relative.c_str());
    return path;
}

// A file and a folder both count, which is needed because the patch archives are files while the
// application is a bundle folder.
bool Exists(const std::string& path) { return Zentrova::File::GetPathKind(path.c_str()) != Zentrova::File::kKindMissing; }

// One walk of a version folder.
struct BaseFolderWalk {
    // The star lets the digits be absent, so "Base" matches as well as "Base12"; the anchors
    // reject "Base12x". The object also keeps the subject and offsets of its last match, so one
    // walk must not be shared between threads.
    Duvaz::Util::Regex pattern{"^Base(\\d+)*$"};
    // Borrowed from the caller of FindRtsBaseFolder; it has to outlive the walk.
    const RtsFolderTest* test = nullptr;
    std::vector<int32_t> builds;
};

// Collects the build of a folder entry named Base<N> that the walk's test accepts.
bool CollectBaseFolder(const Zentrova::File::DirEntry* entry) {
    // The context is the walk that FindRtsBaseFolder passed to ProcessDir, so the cast must name
    // the same type as that argument.
    auto* walk = static_cast<BaseFolderWalk*>(entry->context);
    if (entry->isDirectory == 0 || !walk->pattern.Match(entry->name)) {
        return true;
    }
    int32_t build = 0;
    // Offsets 2 and 3 bound the first group, after the pair for the whole match. For "Base12" they
    // are 4 and 6, giving "12". For "Base" the group took no part, the range check fails and build
    // stays 0.
    const int32_t start = walk->pattern.offsets[2];
    const int32_t end = walk->pattern.offsets[3];
    if (start >= 0 && end >= start) {
        build = Shared::StringToInt(walk->pattern.subject.substr(static_cast<size_t>(start),
                                                                 static_cast<size_t>(end - start)));
    }
    // The predicate gets the full path, since it looks on disk, whereas the result of the search
    // is relative to the install folder.
    if ((*walk->test)(Joined(entry->directory, entry->name))) {
        walk->builds.push_back(build);
    }
    return true;
}

FourCharCode Code(const char* text) { return FourCharCode::FromString(text); }

std::unique_ptr<ComponentLocator> Installed(const RegistryPath& path, std::string relative, SourceKind kind) {
    return std::make_unique<RegistryPathLocator>(path, std::move(relative), kind);
}

// With a patch archive the blueprint has eight locators, the four campaigns inside the patch and
// then the same four in the install folder; without one it has just the last four.
std::unique_ptr<ComponentBlueprint> MakeRtsDataBlueprint(int32_t index, const RegistryPath& path,
                                                         const FourCharCode& program) {
    static const char* const kCampaigns[] = {
        "Campaigns/Quill.GV2Campaign/Base.GV2Data", "Campaigns/Brindle.GV2Campaign/Base.GV2Data",
        "Campaigns/Tessel.GV2Campaign/Base.GV2Data", "Campaigns/Core.GV2Campaign/Base.GV2Data"};
    auto blueprint = std::make_unique<ComponentBlueprint>(program, Code("1Plr"));
    std::string build;
    if (FindRtsBaseFolder(index, &build, &HasRtsPatchArchive)) {
        // The text before "#" is the archive's path and the text after it is the path inside the
        // archive.
        const std::string archive = build + "/patch.GV2Archive";
        for (const char* campaign : kCampaigns) {
            blueprint->AddBack(Installed(path, archive + "#" + campaign, kSourceArchive));
        }
    }
    for (const char* campaign : kCampaigns) {
        blueprint->AddBack(Installed(path, campaign, kSourceArchive));
    }
    return blueprint;
}

bool FindRtsApp(int32_t index, std::string* build) { return FindRtsBaseFolder(index, build, &HasRtsApp); }

// Null without a build folder that holds the application.
std::unique_ptr<ComponentBlueprint> MakeRtsAppBlueprint(int32_t index, const RegistryPath& path,
                                                        const FourCharCode& program) {
    std::string build;
    if (!FindRtsApp(index, &build)) {
        return nullptr;
    }
    auto blueprint = std::make_unique<ComponentBlueprint>(program, Code("Mac"));
    blueprint->AddFront(Installed(path, Joined(build, kApplication), kSourceApplicationBundle));
    return blueprint;
}

// Adds one blueprint for each locale code, patched or not. The folders are walked again for each
// locale, because the newest build with a deDE patch need not be the newest with a frFR one.
void AddRtsLocaleBlueprints(int32_t index, const RegistryPath& path, const FourCharCode& program,
                            ComponentBlueprints* list) {
    for (const FourCharCode& locale : GetRtsLocaleCodes()) {
        const std::string l = locale.ToString();
        const std::string mod = "Mods/Core.GV2Mod/" + l + ".GV2Data";
        auto blueprint = std::make_unique<ComponentBlueprint>(program, locale);
        std::string build;
        if (FindRtsBaseFolder(index, &build,
                              [&l](const std::string& folder) { return HasRtsLocalePatchArchive(folder, l); })) {
            blueprint->AddBack(Installed(path, build + "/patch-" + l + ".GV2Archive#" + mod, kSourceArchive));
        }
        blueprint->AddBack(Installed(path, mod, kSourceArchive));
        list->Add(std::move(blueprint));
    }
}

}  // namespace

RegistryPath GetRtsRegistryPath() {
    RtsRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Once the key has been replaced it no longer equals the default, so this branch is not taken
    // again until the path is reset.
    if (!registry.override.empty() && registry.path.key == kDefaultKey) {
        registry.path = RegistryPath(kMachineRoot, registry.override, kValueName);
    }
    return registry.path;
}

void SetRtsRegistryKeySuffix(const char* suffix) {
    RtsRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // A null suffix counts as an empty one, which leaves the key ending in the backslash. The
    // default key and the backslash take 18 characters, so up to 61 characters of suffix survive
    // the cut to 79.
    registry.override = std::string(kDefaultKey) + "\\" + (suffix != nullptr ? suffix : "");
    if (registry.override.size() > kOverrideMax) {
        registry.override.resize(kOverrideMax);
    }
}

std::vector<std::string> GetRtsVersionFolders(int32_t productIndex) {
    if (productIndex == kProductRtsGameWithTests) {
        return {"Test/Versions", "Versions"};
    }
    return {"Versions"};
}

const std::vector<FourCharCode>& GetRtsLocaleCodes() {
    // Built once, on the first call, so the returned reference stays valid for the rest of the
    // program. The order here is also the order of the locale blueprints in the list.
    static const std::vector<FourCharCode> kCodes = [] {
        std::vector<FourCharCode> codes;
        for (const char* text : {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE", "itIT", "jaJP", "plPL",
                                 "ruRU", "koKR", "zhCN", "zhTW"}) {
            codes.push_back(Code(text));
        }
        return codes;
    }();
    return kCodes;
}

bool FindRtsBaseFolder(int32_t productIndex, std::string* out, const RtsFolderTest& test) {
    // The path is copied once, so both version folders are searched under the same key even if an
    // override is set meanwhile.
    const RegistryPath path = GetRtsRegistryPath();
    for (const std::string& versions : GetRtsVersionFolders(productIndex)) {
        std::string install;
        // If the install path can't be read the folder is skipped; when that happens for all of
        // them, the search ends below with an empty result.
        if (!path.ReadInstallPath(&install)) {
            continue;
        }
        // A fresh walk for each version folder keeps the build numbers apart. With Base5 in
        // "Test/Versions" and Base20 in "Versions", index 3 therefore gives Base5.
        BaseFolderWalk walk;
        walk.test = &test;
        Zentrova::File::ProcessDir(Joined(install, versions).c_str(), &walk, &CollectBaseFolder, false);
        if (!walk.builds.empty()) {
            // Builds are compared as numbers, so 10 beats 9, which a comparison of names would
            // reverse. The name is then put together again from the number: a folder "base12" is
            // reported as "Base12".
            const int32_t newest = *std::max_element(walk.builds.begin(), walk.builds.end());
            *out = Joined(versions, "Base" + std::to_string(newest));
            return true;
        }
    }
    out->clear();
    return false;
}

bool HasRtsPatchArchive(const std::string& folder) { return Exists(folder + "/patch.GV2Archive"); }

bool HasRtsLocalePatchArchive(const std::string& folder, const std::string& locale) {
    return Exists(folder + "/patch-" + locale + ".GV2Archive");
}

bool HasRtsApp(const std::string& folder) { return Exists(folder + "/" + kApplication); }

namespace {

// Only the patch archive has a test counterpart; it goes ahead of the normal patch, and the
// unpatched archive comes last.
std::unique_ptr<ComponentBlueprint> MakeRtsServiceArchiveBlueprint(bool withTests, const RegistryPath& path) {
    auto blueprint = std::make_unique<ComponentBlueprint>(Code("Vtor"), Code("base"));
    if (withTests) {
        blueprint->AddBack(Installed(path, "Test/Vantora/Vantora-patch.KVR", kSourceArchive));
    }
    blueprint->AddBack(Installed(path, "Vantora/Vantora-patch.KVR", kSourceArchive));
    blueprint->AddBack(Installed(path, "Vantora/Vantora.KVR", kSourceArchive));
    return blueprint;
}

// Each bundle path is listed twice, first to be read as a framework bundle and then as an
// executable with a component section, so a plain executable file at that path can still give a
// version.
std::unique_ptr<ComponentBlueprint> MakeRtsServiceBundleBlueprint(bool withTests, const RegistryPath& path) {
    auto blueprint = std::make_unique<ComponentBlueprint>(Code("Vtor"), Code("Mac"));
    if (withTests) {
        blueprint->AddBack(Installed(path, "Test/Support/Vantora.bundle", kSourceFrameworkBundle));
        blueprint->AddBack(Installed(path, "Test/Support/Vantora.bundle", kSourceMachOSection));
    }
    blueprint->AddBack(Installed(path, "Support/Vantora.bundle", kSourceFrameworkBundle));
    blueprint->AddBack(Installed(path, "Support/Vantora.bundle", kSourceMachOSection));
    return blueprint;
}

}  // namespace

// The order of the list is fixed: for each program the data, the application if there is one, and
// the fourteen locales, then the three shared entries. That makes 2 x 15 + 3 = 33 blueprints, or
// 35 when an application is found.
void BuildRtsGameBlueprints(int32_t productIndex, ComponentBlueprints* list) {
    const RegistryPath path = GetRtsRegistryPath();
    const bool withTests = productIndex == kProductRtsGameWithTests;
    for (const char* program : {"GL2", "GL2B"}) {
        list->Add(MakeRtsDataBlueprint(productIndex, path, Code(program)));
        // A null result means no build holds the application, and then no entry is added for it.
        if (auto application = MakeRtsAppBlueprint(productIndex, path, Code(program))) {
            list->Add(std::move(application));
        }
        AddRtsLocaleBlueprints(productIndex, path, Code(program), list);
    }
    list->Add(MakeRtsServiceArchiveBlueprint(withTests, path));
    list->Add(MakeRtsServiceBundleBlueprint(withTests, path));
    list->Add(std::make_unique<ComponentBlueprint>(Code("Tool"), Code("Mac"),
                                                   Installed(path, "Support/tools.KVR", kSourceArchive),
                                                   Installed(path, "Galvorn II.app", kSourceApplicationBundle)));
}

// True means that a path could be formed from the install folder; it does not tell that the
// archive exists there.
bool LocateRtsCoreModArchive(std::string* out) {
    const RegistryPathLocator locator(GetRtsRegistryPath(), "Mods/Core.GV2Mod/Base.GV2Data", kSourceArchive);
    return locator.Locate(out);
}

namespace Testing {

void ResetRtsRegistryPath() {
    RtsRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Putting the default key back is what lets a later override take effect again.
    registry.path = RegistryPath(kMachineRoot, kDefaultKey, kValueName);
    registry.override.clear();
}

}  // namespace Testing

}  // namespace Version
