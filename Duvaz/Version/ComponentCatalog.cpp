/*
 * Finds which version of a product's component is installed by asking locators in order, reading
 * the disk on every query. A builder chosen by product index fills a temporary list, from which
 * the catalog copies its blueprints. Queries hold the catalog's lock during their disk reads too,
 * so they go one at a time. Build holds that lock while it calls AddBlueprint, which takes it
 * again, so it must be a lock its owner can enter twice. The process-wide catalog sits behind a
 * second mutex that guards just the pointer.
 */
#include "Duvaz/Version/ComponentCatalog.h"

#include <mutex>

#include "Duvaz/Version/RtsLayout.h"

namespace Version {

// ---- Blueprints ----------------------------------------------------------------------------------

ComponentBlueprint::ComponentBlueprint(const FourCharCode& program, const FourCharCode& component)
    : program_(program), component_(component) {}

// The locators are owned through unique_ptr, so a copy needs its own clones, in the same order.
// The class has no move constructor, so growth of the catalog's vector also goes through here.
ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : program_(other.program_), component_(other.component_) {
    for (const auto& locator : other.locators_) {
        locators_.push_back(locator->Clone());
    }
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other) {
    if (this != &other) {
        program_ = other.program_;
        component_ = other.component_;
        // Clones are gathered aside and moved in at the end, so a Clone that throws leaves the old
        // locators in place.
        std::deque<std::unique_ptr<ComponentLocator>> clones;
        for (const auto& locator : other.locators_) {
            clones.push_back(locator->Clone());
        }
        locators_ = std::move(clones);
    }
    return *this;
}

bool ComponentBlueprint::AddFront(std::unique_ptr<ComponentLocator> locator) {
    if (locator != nullptr && locator->IsUsable()) {
        locators_.push_front(std::move(locator));
    }
    return true;
}

bool ComponentBlueprint::AddBack(std::unique_ptr<ComponentLocator> locator) {
    if (locator != nullptr && locator->IsUsable()) {
        locators_.push_back(std::move(locator));
    }
    return true;
}

bool ComponentBlueprint::FindVersion(std::unique_ptr<ComponentRecord>* out) const {
    out->reset();
    for (const auto& locator : locators_) {
        ComponentRecords records;
        if (!locator->Read(&records)) {
            continue;
        }
        for (const ComponentRecord& record : records) {
            // A source can hold records of several components; one that reads well but lacks this
            // pair lets the search go on to the next locator.
            if (FourCharCode::Equals(record.program, program_) && FourCharCode::Equals(record.component, component_)) {
                *out = std::make_unique<ComponentRecord>(record);
                return true;
            }
        }
    }
    return false;
}

// ---- Products ------------------------------------------------------------------------------------

const char* ProgramTexts(int32_t productIndex) {
    static const char* const kTexts[] = {"None", "RoA", "GL2", "GL2", "M3", "ORBX", "CDH"};
    // The 7 is the length of kTexts and has to change with it.
    return productIndex >= 0 && productIndex < 7 ? kTexts[productIndex] : "";
}

BlueprintBuilder BuilderOf(int32_t productIndex) {
    switch (productIndex) {
        case kProductOnlineGame:
            return &BuildOnlineGameBlueprints;
        case kProductRtsGame:
        case kProductRtsGameWithTests:
            return &BuildRtsGameBlueprints;
        case kProductThirdGame:
            return &BuildThirdGameBlueprints;
        case kProductDesktopApp:
            return &BuildDesktopAppBlueprints;
        default:
            return nullptr;
    }
}

namespace {

// The games' install paths are kept for the current user, else for the machine.
constexpr uint32_t kUserRoot = 1;
constexpr uint32_t kMachineRoot = 2;

FourCharCode Code(const char* text) { return FourCharCode::FromString(text); }

// The path's own root, the user's in the builders below, is tried first, then the same key and
// value under kMachineRoot.
std::unique_ptr<ComponentLocator> Installed(const RegistryPath& path, std::string relative, SourceKind kind) {
    return std::make_unique<RegistryPathLocator>(path, kMachineRoot, std::move(relative), kind);
}

}  // namespace

// Makes 41 blueprints: 3 programs with 1 game and 12 locales each give 39, and the Tool and Vtor
// entries follow. GetAllVersions reports in this order.
void BuildOnlineGameBlueprints(int32_t /*productIndex*/, ComponentBlueprints* list) {
    static const RegistryPath kPath(kUserRoot, "Ashvale Realms", "InstallPath");
    static const char* const kPrograms[] = {"RoA", "RoAT", "RoAB"};
    static const char* const kLocales[] = {"enUS", "enGB", "esMX", "esES", "frFR", "deDE",
                                           "ruRU", "ptBR", "ptPT", "koKR", "zhCN", "zhTW"};
    for (const char* program : kPrograms) {
        // The three programs look at the same bundle, so the record's program code decides which
        // of them matches. If the first way of reading gives no match, the build is read from that
        // same bundle.
        list->Add(std::make_unique<ComponentBlueprint>(
            Code(program), Code("Game"), Installed(kPath, "Ashvale Realms.app", kSourceApplicationBundle),
            Installed(kPath, "Ashvale Realms.app", kSourceGameBuild)));
        for (const char* locale : kLocales) {
            const std::string l = Code(locale).ToString();
            // For deDE the order is patch-deDE-2.KVR, patch-deDE.KVR, locale-deDE.KVR, all in
            // Data/deDE; the first with a matching record wins.
            list->Add(std::make_unique<ComponentBlueprint>(
                Code(program), Code(locale), Installed(kPath, "Data/" + l + "/patch-" + l + "-2.KVR", kSourceArchive),
                Installed(kPath, "Data/" + l + "/patch-" + l + ".KVR", kSourceArchive),
                Installed(kPath, "Data/" + l + "/locale-" + l + ".KVR", kSourceArchive)));
        }
    }
    list->Add(std::make_unique<ComponentBlueprint>(
        Code("Tool"), Code("Mac"), Installed(kPath, "Data/tools.KVR", kSourceArchive),
        Installed(kPath, "Ashvale Realms Launcher.app", kSourceApplicationBundle),
        Installed(kPath, "Launcher.app", kSourceApplicationBundle)));
    list->Add(std::make_unique<ComponentBlueprint>(
        Code("Vtor"), Code("Mac"),
        Installed(kPath, "Ashvale Realms.app/Contents/Frameworks/Vantora.bundle", kSourceFrameworkBundle)));
}

void BuildThirdGameBlueprints(int32_t /*productIndex*/, ComponentBlueprints* list) {
    static const RegistryPath kPath(kUserRoot, "Morvane III", "InstallPath");
    list->Add(std::make_unique<ComponentBlueprint>(Code("M3"), Code("Game"),
                                                   Installed(kPath, "Morvane III.app", kSourceApplicationBundle)));
    list->Add(std::make_unique<ComponentBlueprint>(
        Code("Tool"), Code("Mac"), Installed(kPath, "Morvane III Launcher.app", kSourceApplicationBundle),
        Installed(kPath, "Launcher.app", kSourceApplicationBundle)));
    list->Add(std::make_unique<ComponentBlueprint>(
        Code("Vtor"), Code("Mac"),
        Installed(kPath, "Morvane III.app/Contents/MacOS/vantora.bundle", kSourceFrameworkBundle)));
}

void BuildDesktopAppBlueprints(int32_t /*productIndex*/, ComponentBlueprints* list) {
    static const RegistryPath kPath(kUserRoot, "Cinderwing", "InstallPath");
    list->Add(std::make_unique<ComponentBlueprint>(
        Code("ORBX"), Code("Game"), Installed(kPath, "VantorahubClient.app", kSourceApplicationBundle)));
}

// ---- The catalog ---------------------------------------------------------------------------------

ComponentCatalog::ComponentCatalog(int32_t productIndex) : productIndex_(productIndex) {
    // Must come before Build, which takes the lock.
    Zentrova::Lock::InitMutex(&lock_);
    Build();
}

ComponentCatalog::~ComponentCatalog() {
    // Runs without the lock, so no other thread may still be inside a query.
    blueprints_.clear();
    Zentrova::Lock::DestroyMutex(&lock_);
}

void ComponentCatalog::Build() {
    Zentrova::Lock::ScopedLock hold(&lock_);
    blueprints_.clear();
    ComponentBlueprints built;
    // An index without a builder, such as 6, leaves the list empty, and so the catalog starts with
    // no blueprints.
    if (BlueprintBuilder builder = BuilderOf(productIndex_)) {
        builder(productIndex_, &built);
    }
    // Copies are appended one by one while the lock is held, so other threads see the old list or
    // the whole new one. Blueprints added earlier through AddBlueprint are gone.
    for (const auto& blueprint : built.list) {
        AddBlueprint(*blueprint);
    }
}

bool ComponentCatalog::AddBlueprint(const ComponentBlueprint& blueprint) {
    Zentrova::Lock::ScopedLock hold(&lock_);
    blueprints_.push_back(blueprint);
    return true;
}

// The blueprint need not belong to the catalog. Unlike in GetComponentVersion, out must not be
// null.
bool ComponentCatalog::FindVersionLocked(const ComponentBlueprint& blueprint, std::unique_ptr<ComponentRecord>* out) {
    out->reset();
    Zentrova::Lock::ScopedLock hold(&lock_);
    return blueprint.FindVersion(out);
}

bool ComponentCatalog::GetComponentVersion(const FourCharCode& program, const FourCharCode& component,
                                           std::unique_ptr<ComponentRecord>* out) {
    if (out == nullptr) {
        return false;
    }
    out->reset();
    Zentrova::Lock::ScopedLock hold(&lock_);
    for (const ComponentBlueprint& blueprint : blueprints_) {
        // The codes are compared before FindVersion, so the disk is read just for a matching pair.
        // When that blueprint finds nothing, the loop goes on to a later one of the same pair.
        if (FourCharCode::Equals(blueprint.Program(), program) &&
            FourCharCode::Equals(blueprint.Component(), component) && blueprint.FindVersion(out)) {
            return true;
        }
    }
    return false;
}

bool ComponentCatalog::HasComponentVersion(const FourCharCode& program, const FourCharCode& component) {
    std::unique_ptr<ComponentRecord> record;
    return GetComponentVersion(program, component, &record);
}

bool ComponentCatalog::GetAllVersions(ComponentRecords* out) {
    out->clear();
    Zentrova::Lock::ScopedLock hold(&lock_);
    for (const ComponentBlueprint& blueprint : blueprints_) {
        std::unique_ptr<ComponentRecord> record;
        // Blueprints that find nothing leave no gap, and a pair named by two blueprints can appear
        // twice.
        if (blueprint.FindVersion(&record)) {
            out->push_back(*record);
        }
    }
    return !out->empty();
}

std::vector<ComponentBlueprint> ComponentCatalog::CopyBlueprints() {
    Zentrova::Lock::ScopedLock hold(&lock_);
    // The copy is made before hold lets go of the lock, as a return value is built before the
    // locals are destroyed.
    return blueprints_;
}

// ---- The one catalog of the process --------------------------------------------------------------

namespace {

std::mutex g_instanceLock;
ComponentCatalog* g_instance = nullptr;

}  // namespace

ComponentCatalog* ComponentBlueprints::Instance(int32_t productIndex) {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (g_instance == nullptr) {
        // Built with the mutex held, so other first callers wait until the blueprints are
        // complete. The pointer stays valid until DestroyInstance.
        g_instance = new ComponentCatalog(productIndex);
    }
    return g_instance;
}

void ComponentBlueprints::DestroyInstance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    delete g_instance;
    // Cleared so that the next Instance call makes a new catalog, perhaps for another product;
    // deleting null above does nothing.
    g_instance = nullptr;
}

}  // namespace Version
