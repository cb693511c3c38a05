// Blueprints and the catalog. A blueprint names one component of an installed product by its program
// and component codes and lists, in order of preference, the locators that may find its version. A
// product's builder makes all its blueprints; the one catalog of the process holds them for the
// product it was made for and answers which version of a (program, component) pair is installed.
// Blueprints cache nothing: every query reads the disk anew through the locators.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Version/ComponentLocator.h"
#include "Duvaz/Version/VersionReport.h"
#include "System/Lock/Lock.h"

namespace Version {

class ComponentBlueprint {
public:
    ComponentBlueprint(const FourCharCode& program, const FourCharCode& component);
    // With locators added at the end in argument order; null and unusable ones are left out.
    template <class... Locators>
    ComponentBlueprint(const FourCharCode& program, const FourCharCode& component,
                       std::unique_ptr<Locators>... locators)
        : ComponentBlueprint(program, component) {
        (AddBack(std::move(locators)), ...);
    }
    virtual ~ComponentBlueprint() = default;
    // Copies clone every locator.
    ComponentBlueprint(const ComponentBlueprint& other);
    ComponentBlueprint& operator=(const ComponentBlueprint& other);
    void Assign(const ComponentBlueprint& other) { *this = other; }

    // Adopt a usable locator at the front or at the end; an unusable one (kind 1) is dropped. Both
    // answer true.
    bool AddFront(std::unique_ptr<ComponentLocator> locator);
    bool AddBack(std::unique_ptr<ComponentLocator> locator);

    // Asks the locators in order; the first read that succeeds and holds a record of this
    // blueprint's program and component gives *out a copy of it. False, with *out null, when none
    // does (records of a read that failed are not looked at).
    bool FindVersion(std::unique_ptr<ComponentRecord>* out) const;

    const FourCharCode& Program() const { return program_; }
    const FourCharCode& Component() const { return component_; }
    const std::deque<std::unique_ptr<ComponentLocator>>& Locators() const { return locators_; }

private:
    FourCharCode program_;
    FourCharCode component_;
    std::deque<std::unique_ptr<ComponentLocator>> locators_;
};

// The products the catalog knows, by their index.
enum ProductIndex : int32_t {
    kProductNone = 0,
    kProductOnlineGame = 1,
    kProductRtsGame = 2,
    kProductRtsGameWithTests = 3,  // the RTS game with its test folders
    kProductThirdGame = 4,
    kProductDesktopApp = 5,
    kProductCardGame = 6
};

// The program text of each product index ("None", "RoA", "GL2", "GL2", "M3", "ORBX", "CDH"); "" for
// any other index.
const char* ProgramTexts(int32_t productIndex);

class ComponentCatalog;

// An owning list of blueprints that a builder fills; also the home of the process-wide catalog.
class ComponentBlueprints {
public:
    ComponentBlueprints() = default;
    virtual ~ComponentBlueprints() = default;
    ComponentBlueprints(const ComponentBlueprints&) = delete;
    ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;

    void Add(std::unique_ptr<ComponentBlueprint> blueprint) { list.push_back(std::move(blueprint)); }

    std::vector<std::unique_ptr<ComponentBlueprint>> list;

    // The catalog of the process: the first call makes it with productIndex and builds its
    // blueprints; later calls answer the same one whatever index they pass, until DestroyInstance.
    // Concurrent first calls make one catalog only.
    static ComponentCatalog* Instance(int32_t productIndex = kProductNone);
    // Destroys the catalog (nothing when there is none); callers must not use it on other threads
    // meanwhile.
    static void DestroyInstance();
};

// A product's builder: fills list with its blueprints.
using BlueprintBuilder = void (*)(int32_t productIndex, ComponentBlueprints* list);
// The builder of a product index; null for indexes without blueprints (0, 6 and unknown ones).
BlueprintBuilder BuilderOf(int32_t productIndex);

class ComponentCatalog {
public:
    // Builds the blueprints of the product index.
    explicit ComponentCatalog(int32_t productIndex);
    ~ComponentCatalog();
    ComponentCatalog(const ComponentCatalog&) = delete;
    ComponentCatalog& operator=(const ComponentCatalog&) = delete;

    // Drops every blueprint and runs the product's builder again.
    void Build();
    // Appends a copy; true.
    bool AddBlueprint(const ComponentBlueprint& blueprint);
    // blueprint.FindVersion under the catalog's lock.
    bool FindVersionLocked(const ComponentBlueprint& blueprint, std::unique_ptr<ComponentRecord>* out);
    // The first blueprint of (program, component), in order, whose FindVersion succeeds; false (out
    // null) when none does, and at once, reading nothing, for a null out or a pair no blueprint names.
    bool GetComponentVersion(const FourCharCode& program, const FourCharCode& component,
                             std::unique_ptr<ComponentRecord>* out);
    bool HasComponentVersion(const FourCharCode& program, const FourCharCode& component);
    // Empties out, then a copy of what each blueprint finds, in order; true when any was found.
    bool GetAllVersions(ComponentRecords* out);

    int32_t GetProductIndex() const { return productIndex_; }
    std::string GetProgramText() const { return ProgramTexts(productIndex_); }
    // The status word of the last version report post (0 until one ran); the post sets it without
    // the catalog's lock.
    int32_t GetLastPostStatus() const { return lastPostStatus_.load(); }
    void SetLastPostStatus(int32_t status) { lastPostStatus_.store(status); }
    // The version report: the records under this catalog's program text posted to url (VersionReport.h);
    // each attempt's result code becomes the last post status. out is replaced only on success.
    bool PostVersionReport(const char* url, const std::vector<ComponentRecord>& records, ComponentAnswers* out,
                           const LogCallback& log);

    // Copies of the blueprints, in builder order, taken under the lock; a thread that owns such
    // copies uses them without it.
    std::vector<ComponentBlueprint> CopyBlueprints();

private:
    Zentrova::Lock::Mutex lock_;
    const int32_t productIndex_;
    std::atomic<int32_t> lastPostStatus_{0};
    std::vector<ComponentBlueprint> blueprints_;
};

// The builders of the online game (index 1), the third game (4) and the desktop application (5).
void BuildOnlineGameBlueprints(int32_t productIndex, ComponentBlueprints* list);
void BuildThirdGameBlueprints(int32_t productIndex, ComponentBlueprints* list);
void BuildDesktopAppBlueprints(int32_t productIndex, ComponentBlueprints* list);

}  // namespace Version
