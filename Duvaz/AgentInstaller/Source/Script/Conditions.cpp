/*
 * Stores conditions as set membership: true inserts the name, false erases it, and a name that was
 * not set reads false. Both setters go through Change, and IsTrue joins the two sets, so clearing
 * the run set leaves a persistent entry of the same name in force. The product object adds its own
 * names through the same setters.
 */
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"

#include <unordered_set>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "System/Lock/Lock.h"
#include "System/Module/Module.h"

namespace {

constexpr char kModuleName[] = "Conditions";
constexpr char kMarkerSuffix[] = "HasChanged";

using NameSet = std::unordered_set<std::string, ExactNameHash>;

struct ConditionSets {
    ConditionSets() : moduleUse(kModuleName) {
        Zentrova::Using::AddDependency(kModuleName, "Zentrova::Memory");
        Zentrova::Lock::InitMutex(&mutex);
    }
    ~ConditionSets() { Zentrova::Lock::DestroyMutex(&mutex); }

    Zentrova::Using::Registration moduleUse;
    Zentrova::Lock::Mutex mutex;
    NameSet persistent;
    NameSet run;
};

ConditionSets& Sets() {
    static ConditionSets sets;
    return sets;
}

// Made at start-up, before any thread asks.
[[maybe_unused]] ConditionSets& g_madeAtStart = Sets();

void Change(NameSet& set, const char* name, bool value) {
    if (name == nullptr) {
        return;
    }
    Zentrova::Lock::ScopedLock lock(&Sets().mutex);
    if (value) {
        set.emplace(name);
    } else {
        // Touches just the set passed in: a name held in both stays true until it has been erased
        // from each.
        set.erase(name);
    }
}

}  // namespace

void Conditions::Initialize() {
    SetCondition("MacOS", true);
    if (IsUserAdministrator()) {
        SetCondition("IsAdmin", true);
    }
    // Runs last, so the product can already test "MacOS" and "IsAdmin" when it chooses its own
    // conditions.
    GetProductSpecific().SetInstallConditions();
}

void Conditions::SetCondition(const char* name, bool value) { Change(Sets().persistent, name, value); }

void Conditions::SetRunCondition(const char* name, bool value) { Change(Sets().run, name, value); }

bool Conditions::IsTrue(const char* name) {
    if (name == nullptr) {
        return false;
    }
    ConditionSets& sets = Sets();
    Zentrova::Lock::ScopedLock lock(&sets.mutex);
    std::string key(name);
    return sets.persistent.count(key) != 0 || sets.run.count(key) != 0;
}

void Conditions::ClearRunConditions() {
    Zentrova::Lock::ScopedLock lock(&Sets().mutex);
    Sets().run.clear();
}

void Conditions::ClearAll() {
    Zentrova::Lock::ScopedLock lock(&Sets().mutex);
    Sets().run.clear();
    Sets().persistent.clear();
}

void Conditions::RefreshProductConditions() { GetProductSpecific().SetInstallConditions(); }

bool Conditions::HasChanged(const std::string& name) { return IsTrue((name + kMarkerSuffix).c_str()); }

// The marker goes into the persistent set, so ClearRunConditions leaves it; ClearAll or an
// explicit false takes it out.
void Conditions::SetChanged(const std::string& name) { SetCondition((name + kMarkerSuffix).c_str(), true); }
