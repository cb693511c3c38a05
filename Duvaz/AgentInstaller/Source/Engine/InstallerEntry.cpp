/*
 * Takes one installer run from its arguments to its exit code and puts the process-wide state back
 * afterwards. RunInstallerEntry holds the run lock, registers for cancels, starts the engine,
 * waits for its install thread and shuts down. InitializeInstallerEngine settles the product,
 * folders and streaming; InitializeWithTome then opens the tome and loads definitions,
 * localization, product data and page tables, in an order that matters because later steps expand
 * text from earlier tables. Shutdown also follows a failed start-up, which may have filled some of
 * those tables.
 */
#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerBootstrap.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRun.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerStreaming.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerTome.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"
#include "Duvaz/AgentInstaller/Source/Operations/StreamingManifestOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTableParser.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Process/Process.h"
#include "System/Streaming/Startup.h"
#include "System/Thread/Thread.h"

namespace {

constexpr int32_t kDiskTooFullErrorId = 105;
constexpr uint32_t kLaunchWaitMs = 500;

// One run at a time: the engine's record, its tables and the installer state are the process's.
std::recursive_mutex g_runMutex;
// The product object of the run between start-up and shutdown.
std::unique_ptr<BaseProductSpecific> g_product;
// Null means the real free space is measured.
FreeSpaceProbe g_freeSpaceProbe = nullptr;
std::atomic<void (*)()> g_runWaitObserver{nullptr};

bool ArgumentGiven(int number) { return InstallerArgs::Get(number)[0] != '\0'; }

// Only marks the request; RunInstallerEntry reads it back through IsBackingOut and WasCanceled
// once the install thread has ended.
void OnCancel(void*) { InstallerEngine::RequestCancel(); }

// The engine's relative paths name places below the root; the working folder is the agent's, so the
// root is joined here instead.
std::string FromRoot(const std::string& path) {
    // "Users/x" becomes "/Users/x". An empty path stays empty, so an argument that was not given
    // does not turn into the root folder.
    if (path.empty() || path[0] == '/' || path[0] == '\\') {
        return path;
    }
    return "/" + path;
}

std::string NativeFolder(const std::string& folder) {
    std::string native = ConvertToNativePath(folder);
    // Stops at one character so that the root "/" survives.
    while (native.size() > 1 && native.back() == '/') {
        native.pop_back();
    }
    return native;
}

int64_t FreeSpaceOf(const std::string& path) {
    return g_freeSpaceProbe != nullptr ? g_freeSpaceProbe(path) : Zentrova::File::GetFreeSpace(path.c_str());
}

// One table file: from the path when given (an optional one that is missing is no error), else from
// the tome.
InstallerStatus ReadTable(SymbolTable& table, const char* element, bool clear, const KVRArchive& tome,
                          const char* name, const char* overridePath, bool optional) {
    SymbolTableParser parser(table, element, clear ? SymbolTableParser::kClearTable : 0);
    if (overridePath != nullptr && overridePath[0] != '\0') {
        const std::string path = FromRoot(ConvertToNativePath(overridePath));
        // A missing optional file ends the read as a success; the tome's own copy is not tried in
        // its place.
        if (optional && Zentrova::File::GetPathKind(path.c_str()) == 0) {
            return InstallerStatus();
        }
        return parser.LoadFromFile(path);
    }
    return parser.LoadWithOverride(tome.GetHandle(), 0, name, optional ? 1 : 0);
}

// A read's outcome: a WARNING or worse is reported, only worse than a WARNING ends the start-up.
template <typename Report>
bool GoesOn(const InstallerStatus& overall, Report report) {
    if (overall.code >= kInstallerWarning) {
        report();
    }
    return overall.code <= kInstallerWarning;
}

void ReportReadFailure(const char* name, const InstallerStatus& overall) {
    InstallerMessageLog::ReportStatusList(
        {InstallerStatus(kInstallerMessage, FormatLocalizedString("{ErrorReading%s}", name)), overall});
}

// The product definitions: with streaming storage the source folder's copy first, the tome's when
// that one does not read cleanly.
InstallerStatus ReadProductDefinitions(const KVRArchive& tome) {
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    if (Zentrova::Streaming::IsStreamingEnabled()) {
        const std::string loose = NativeFolder(GetInstallerSourceFolder()) + "/ProductDefs.xml";
        SymbolTableParser parser(defs, kProductDefsElement, SymbolTableParser::kClearTable);
        InstallerStatus status = parser.LoadFromFile(loose);
        // A WARNING already counts as not clean here. The tome read that follows clears the table
        // again, so entries from a partly read loose file do not mix with the tome's.
        if (status.code < kInstallerWarning) {
            return status;
        }
    }
    return ReadTable(defs, kProductDefsElement, true, tome, "ProductDefs.xml", nullptr, false);
}

// The earlier install folder of the symbols: argument 17 as a folder, the registry key's path, or
// argument 17 as given.
void SetOriginalInstallPath() {
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    InstallerProductData& data = InstallerProductData::Instance();
    std::string key;
    // The definitions' key wins over the product data's; with neither, the registry step below is
    // skipped.
    if (defs.Has("OriginalInstallPathRegistryKey")) {
        key = defs.Expand("{OriginalInstallPathRegistryKey}");
    } else if (data.Has("OriginalInstallPathRegistryKey")) {
        key = data.Expand("{OriginalInstallPathRegistryKey}");
    }
    std::string earlier = InstallerArgs::Get(17);
    if (!earlier.empty() && Zentrova::File::IsDirectory(FromRoot(ConvertToNativePath(earlier)).c_str())) {
        Symbols::Instance().SetBaseValue("OriginalInstallPath", EnsureTrailingSeparator(earlier));
        return;
    }
    if (!key.empty()) {
        std::string stored = ReadInstalledPathAlias(key, 4);
        TrimPathAtGameApplication(stored);
        // Tested after the trim, so a stored path that trims to nothing falls through to the
        // argument.
        if (!stored.empty()) {
            Symbols::Instance().SetBaseValue("OriginalInstallPath", EnsureTrailingSeparator(stored));
            return;
        }
    }
    // The last resort takes the argument although no such folder exists. Without an argument the
    // symbol is not set here.
    if (!earlier.empty()) {
        Symbols::Instance().SetBaseValue("OriginalInstallPath", EnsureTrailingSeparator(earlier));
    }
}

// Argument 17 as the folder FindInstall looks in: relative to the source folder when it is relative,
// in installer form with a trailing backslash.
void SetFindInstallPathFromArgument() {
    if (!ArgumentGiven(17)) {
        // An earlier run's folder is no place to look for this run's product.
        SetInstallerFindInstallPath("");
        return;
    }
    std::string folder = ConvertToInstallerPath(InstallerArgs::Get(17));
    EnsureTrailingChar(folder, '\\');
    // A root length of zero means a relative path. The source folder must be final by now, as it
    // is what the path gets joined to.
    if (Zentrova::File::GetRootLength(folder.c_str()) == 0) {
        char joined[1024] = {};
        Zentrova::File::JoinPath(joined, sizeof joined, GetInstallerSourceFolder().c_str(), folder.c_str());
        // Converted again because the joined path comes from the file layer, so both branches end
        // in installer form.
        folder = ConvertToInstallerPath(joined);
    }
    SetInstallerFindInstallPath(EnsureTrailingChar(folder, '\\'));
}

void SetLdapSymbols() {
    static const struct {
        const char* name;
        int argument;
    } kLdap[] = {{"LdapPatchUrl", 33}, {"LdapProductCode", 34}, {"LdapProductVariant", 35}};
    InstallerProductData& data = InstallerProductData::Instance();
    for (const auto& entry : kLdap) {
        // The argument wins over the product data, and a name found in neither gets no value here.
        // Product data must be loaded before this runs.
        if (ArgumentGiven(entry.argument)) {
            Symbols::Instance().SetBaseValue(entry.name, InstallerArgs::Get(entry.argument));
        } else if (data.Has(entry.name)) {
            Symbols::Instance().SetBaseValue(entry.name, data.Expand(std::string("{") + entry.name + "}"));
        }
    }
}

// Argument 15: "Install-<name>" for each comma-separated name up to the first empty one.
void SetInstallOptionConditions() {
    // "a,b,,c" sets Install-a and Install-b and stops at the empty third field, so c is ignored.
    // Without argument 15 the first field is empty and no condition is set.
    for (int field = 0;; ++field) {
        const std::string name = GetDelimitedField(InstallerArgs::Get(15), ',', field);
        if (name.empty()) {
            return;
        }
        Conditions::SetCondition(FormatString("Install-%s", name.c_str()).c_str(), true);
    }
}

// A key leaves memory as zeros, not as a freed copy of itself.
void WipeText(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

void LaunchOnShutdown() {
    InstallerState& state = InstallerState::Instance();
    if (state.launchPath.empty() || !state.restartLauncher) {
        return;
    }
    const std::string program = FromRoot(state.launchPath);
    // Holds the shutdown back, looking again every 500 ms, until no process runs from the patch
    // path; only then is the program started.
    while (Zentrova::Process::FindByBundlePath(FromRoot(state.launchPatchPath).c_str())) {
        Zentrova::Thread::SleepMs(kLaunchWaitMs);
    }
    std::string arguments = InstallerArgs::Get(26);
    RemoveChar(arguments, '"');
    // A launch that fails is reported and nothing more: the shutdown goes on and the run's result
    // stays as it was.
    if (!Zentrova::Process::LaunchWithArgumentLines(program.c_str(), arguments.c_str(), nullptr, nullptr, false,
                                                    nullptr, false)) {
        InstallerStatus status;
        InstallerStatus::MakeError(&status, FormatLocalizedString("{CouldntOpenFile%s}", program.c_str()));
        InstallerMessageLog::ReportStatus(status);
    }
}

void ScheduleTempDataFolderDeletion() {
    // Read before the reset at the end, which makes the engine forget the folder.
    const std::string made = GetMadeInstallerTempDataFolder();
    if (!made.empty()) {
        ScheduleTreeDeletionAtShutdown(NativeFolder(made));
    }
    ResetInstallerTempDataFolder();
}

bool InitializeWithTome(BaseProductSpecific& product, InstallerStatus& overall);

}  // namespace

uint64_t ParseRequiredSpace(const std::string& text) {
    // Leading blanks are skipped first so that the sign test sees the first character that counts.
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    // A negative text would wrap to a huge size; it names no space.
    if (first == std::string::npos || text[first] == '-') {
        return 0;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for one from this call.
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Reading stops at the
    // first character that does not fit, so "12abc" is 12 and text without digits is 0.
    const unsigned long long value = std::strtoull(text.c_str() + first, nullptr, 0);
    // A size too large for 64 bits becomes the largest value, so it can only fail the space check.
    return errno == ERANGE ? UINT64_MAX : value;
}

// Needs the product data for the required size and the product's name, and the localization table
// for the message. Product data without UIRequiredSpace asks for nothing and passes.
InstallerStatus CheckRequiredSpace() {
    InstallerProductData& data = InstallerProductData::Instance();
    if (!data.Has("UIRequiredSpace")) {
        return InstallerStatus();
    }
    const uint64_t required = ParseRequiredSpace(data.Expand("{UIRequiredSpace}"));
    const int64_t measured = FreeSpaceOf(NativeFolder(GetInstallerTempDataFolder()));
    // A negative measurement counts as no free space instead of wrapping to a huge unsigned
    // number.
    const uint64_t free = measured > 0 ? static_cast<uint64_t>(measured) : 0;
    // Free space must exceed the requirement. With 100 required, 101 free passes, 100 fails with a
    // shortfall of 0, and 40 fails with a shortfall of 60.
    if (free > required) {
        return InstallerStatus();
    }
    // The shortfall is printed as a signed number, so it is capped: UINT64_MAX required with
    // nothing free would otherwise print as -1.
    const uint64_t shortfall = std::min<uint64_t>(required - free, static_cast<uint64_t>(LLONG_MAX));
    return MakeInstallerErrorStatus(
        FormatLocalizedString("{DiskIsTooFullFor%s}", data.Expand("{ProductName}").c_str()),
        {kDiskTooFullErrorId, FormatString("%lld", static_cast<long long>(shortfall))});
}

void SetFreeSpaceProbeForTesting(FreeSpaceProbe probe) { g_freeSpaceProbe = probe; }

void SetRunWaitObserverForTesting(void (*observer)()) { g_runWaitObserver = observer; }

bool InitializeInstallerEngine(const char* productType, bool patchMode) {
    // A null product type is handled as an empty one, since a std::string cannot be built from
    // null.
    const std::string type = productType != nullptr ? productType : "";
    g_product.reset(CreateProductSpecific(type, patchMode));
    if (g_product == nullptr) {
        InstallerMessageLog::ReportStatus(MakeInstallerErrorStatus("Invalid product type specified.", {111, type}));
        return false;
    }
    // The rest of the engine gets a plain pointer; g_product keeps the object alive until shutdown
    // has taken that pointer back.
    SetProductSpecific(g_product.get());
    BaseProductSpecific& product = *g_product;

    char appFolder[1024] = {};
    if (Zentrova::File::GetAppDirectory(appFolder, sizeof appFolder)) {
        // Comes before SetBootstrapPaths, which looks for stale copies beside this folder.
        SetInstallerAppFolder(appFolder);
    }
    SetBootstrapPaths(FromRoot(InstallerArgs::Get(1)));

    // Argument 25 overrides the source folder just derived from the tome.
    std::string source = ArgumentGiven(25) ? FromRoot(InstallerArgs::Get(25)) : GetInstallerSourceFolder();
    source = ConvertToInstallerPath(source);
    // Stripping before adding leaves exactly one backslash, however many separators the argument
    // ended with.
    StripTrailingSeparators(source);
    SetInstallerSourceFolder(EnsureTrailingChar(source, '\\'));

    InstallerStatus overall;
    std::string updateArchive;
    if (!StartStreamingFromManifestArgument(GetInstallerTomePath(), &overall, &updateArchive)) {
        return false;
    }
    if (!updateArchive.empty()) {
        // The update archive takes over as the tome. This call also moves the source folder to the
        // archive's parent, even when argument 25 had set another.
        SetBootstrapPaths(updateArchive);
    }
    // Built only now because the step above may have changed the source folder.
    const std::string manifest = NativeFolder(GetInstallerSourceFolder()) + "/Installer.mfil";
    if (!IsInstallerStreamingStarted() && Zentrova::File::GetPathKind(manifest.c_str()) == 1) {
        MergeStatus(overall, InitializeStreaming());
        if (overall.code >= kInstallerError) {
            InstallerMessageLog::ReportStatus(overall);
            return false;
        }
    }
    return InitializeWithTome(product, overall);
}

namespace {

// The start-up from the tome on: the tome is released on every return.
bool InitializeWithTome(BaseProductSpecific& product, InstallerStatus& overall) {
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    InstallerProductData& data = InstallerProductData::Instance();
    InstallerState& state = InstallerState::Instance();
    Symbols& symbols = Symbols::Instance();

    SetPatchLocaleDefinition();
    std::string tomePath = GetInstallerTomePath();
    KVRArchive tome;
    {
        // The table is needed only to find the archive, so it lives in this block and is gone
        // before the product's tables load.
        InstallerTomeSymbolTable table;
        SetTomeBootstrapSymbols(table, tomePath, GetInstallerSourceFolder());
        SetTomeDiscSymbols(table, product.bootstrapArchives, product.discNames);
        int32_t count = 0;
        // The variable serves twice: the wanted path has gone into the symbols above, and now it
        // is emptied for OpenTomeArchive to fill. Its new value names the archive in the error
        // below or becomes InternalArchive later.
        tomePath.clear();
        OpenTomeArchive(tome, &tomePath, table, product.bootstrapArchives, &count);
        if (!tome.IsOpen()) {
            InstallerProgressStatus::SetErrorMessage(GetNoTomeError(count), tomePath);
            return false;
        }
    }

    if (product.UsesProductDefinitions()) {
        overall = ReadProductDefinitions(tome);
        // Argument 31 wins over the code in the definitions.
        if (ArgumentGiven(31)) {
            symbols.SetBaseValue("ProductCode", InstallerArgs::Get(31));
        } else if (defs.Has("ProductCode")) {
            symbols.SetBaseValue("ProductCode", defs.Expand("{ProductCode}"));
        }
        SetLocaleFromTome(tome.GetHandle());
        SplitLocaleCodeList();
        if (overall.code >= kInstallerError) {
            return false;
        }
        // Only the exact text "1" turns this on.
        if (defs.Has("Rebaseline") && defs.Expand("{Rebaseline}") == "1") {
            state.rebaseline = true;
        }
    }
    ChooseInstalledLocale();

    overall = ReadTable(InstallerLocalization::Instance(), "localization", true, tome, "Localization.xml",
                        InstallerArgs::Get(11), false);
    // The message is fixed English text because the table that would translate it is the one that
    // failed to load.
    if (!GoesOn(overall, [] {
            InstallerStatus failed;
            InstallerStatus::MakeErrorFromCString(&failed, "The file \"Localization.xml\" could not be loaded.");
            InstallerMessageLog::ReportStatus(failed);
        })) {
        return false;
    }

    // The variant is read first and clears the table; ProductData.xml is then added to the same
    // table without clearing, so the variant's entries are still there to expand. A variant file
    // that argument 13 names but that does not exist is passed over.
    overall = ReadTable(data, kProductDataElement, true, tome, "ProductVariant.xml", InstallerArgs::Get(13), true);
    if (!GoesOn(overall, [&overall] { ReportReadFailure("ProductVariant.xml", overall); })) {
        return false;
    }
    overall = ReadTable(data, kProductDataElement, false, tome, "ProductData.xml", InstallerArgs::Get(12), false);
    // These fields are filled before the read's outcome is judged, so the state holds them even
    // when the start-up ends just below.
    state.userPath = GetInstallLocation();
    state.userLocation = 0;
    state.uninstallPath = product.GetInstalledPath();
    state.uninstallLocation = 0;
    if (!GoesOn(overall, [&overall] { ReportReadFailure("ProductData.xml", overall); })) {
        return false;
    }

    // Placed after both product data reads and the localization read, as the check takes its size,
    // product name and message text from them.
    const InstallerStatus space = CheckRequiredSpace();
    if (space.code >= kInstallerError) {
        InstallerMessageLog::ReportStatusList({space});
        return false;
    }
    SetLdapSymbols();
    symbols.SetBaseValue("InternalArchive", tomePath);
    if (data.Has("ProductLocaleCode")) {
        symbols.SetBaseValue("ProductLocaleCode", data.Expand("{ProductLocaleCode}"));
    }
    SetOriginalInstallPath();
    Conditions::Initialize();
    SetFindInstallPathFromArgument();

    // Skipped when the manifest argument or a manifest in the source folder has already started
    // streaming.
    if (product.UsesStreamingSetup() && !IsInstallerStreamingStarted()) {
        MergeStatus(overall, InitializeStreaming());
        if (overall.code >= kInstallerError) {
            InstallerMessageLog::ReportStatus(overall);
            return false;
        }
    }

    PageLocalization& pages = PageLocalization::Instance();
    const bool fromDisk = ArgumentGiven(12);
    overall = ReadTable(pages, "localization", true, tome, "PageLocalization.xml", nullptr, true);
    const auto reportOverall = [&overall] { InstallerMessageLog::ReportStatus(overall); };
    if (!GoesOn(overall, reportOverall)) {
        return false;
    }
    // ProductData.xml is read a second time, now into the page table. It adds to the entries of
    // PageLocalization.xml when argument 12 names the file or runMode is 0; otherwise the table is
    // cleared first.
    overall = ReadTable(pages, kProductDataElement, !fromDisk && state.runMode != 0, tome, "ProductData.xml",
                        InstallerArgs::Get(12), false);
    if (!GoesOn(overall, reportOverall)) {
        return false;
    }
    // The page table's language is set in addition to the product's, so two language conditions
    // can hold at once when the codes differ.
    if (pages.Has("LanguageCode")) {
        Conditions::SetCondition(pages.Expand("{LanguageCode}").c_str(), true);
    }
    Conditions::SetCondition(data.Expand("{LanguageCode}").c_str(), true);
    Conditions::SetCondition(data.Expand("{ProductLocaleCode}").c_str(), true);
    overall = ReadTable(PageVisuals::Instance(), "metrics", true, tome, "PageVisuals.xml", nullptr, true);
    if (!GoesOn(overall, reportOverall)) {
        return false;
    }

    // With argument 27 the start-up succeeds here with its tables loaded, but the product is not
    // prepared and the Install- conditions are not set.
    if (ArgumentGiven(27)) {
        return true;
    }
    overall = product.Prepare(tome);
    // Prepare is the last step that reads from the tome, so it is closed here and not held open
    // until the function returns.
    tome.Close();
    // A cancel ends the start-up without a report, so it has to be tested before GoesOn, which may
    // log the status.
    if (overall.code == kInstallerCancel) {
        return false;
    }
    if (!GoesOn(overall, reportOverall)) {
        return false;
    }
    SetInstallOptionConditions();
    return true;
}

}  // namespace

// The order matters: deletions are queued before they are performed, and the tables are cleared
// only after the steps that may still read them. It has to cope with a start-up that stopped
// halfway, since RunInstallerEntry calls it in that case too.
void ShutdownInstallerEngine() {
    InstallerState& state = InstallerState::Instance();
    InstallerEngine::Engine().operations.Clear();
    state.Reset();
    // A stop asked for while the start-up ran is no stop of the next run.
    InstallerEngine::ResetBackout();
    ShutdownInstallerStreaming();
    // The run's temporary folder goes with this run's deletions: left for the next run, it would
    // stay behind every process's last one.
    ScheduleTempDataFolderDeletion();
    PerformDeferredDeletions();
    // Must come before the tables are cleared, because a failed launch is reported with localized
    // text.
    LaunchOnShutdown();
    SRegCompat::Flush();

    // The shared pointer is dropped before the object behind it is destroyed, so nothing can reach
    // a dead product through it.
    SetProductSpecific(nullptr);
    g_product.reset();

    Symbols::Instance().Clear();
    InstallerProductData::Instance().Clear();
    InstallerProductDefs::Instance().Clear();
    Conditions::ClearAll();
    ConflictManager::Instance().Clear();
    PageLocalization::Instance().Clear();
    PageVisuals::Instance().Clear();
    InstallerLocalization::Instance().Clear();
    ForgetStreamingManifest();
    InterleavedMD5Store::Instance().Clear();
    // What one run found stays with it: the next product finds its own. The find-install path too:
    // the next run's product sets its conditions before the path of its own argument is set.
    ResetBaseInstallLocation();
    SetInstallerFindInstallPath("");
    ProductFacts::ForgetProductFacts();
    // The start-up only turns rebaseline on and has no branch that turns it off, so it is cleared
    // here for the next product.
    state.rebaseline = false;
    state.localeChosen = false;
}

// The lock is recursive, so a thread that already holds a reservation can still call
// RunInstallerEntry. The caller must keep the returned lock, as the engine is free again once it
// is destroyed.
std::unique_lock<std::recursive_mutex> ReserveInstallerEngine() {
    // Trying first shows whether there is a wait at all, so the observer is called only when
    // another thread holds the engine.
    std::unique_lock<std::recursive_mutex> reserved(g_runMutex, std::try_to_lock);
    if (!reserved.owns_lock()) {
        // Loaded once into a local, so a reset to null from another thread cannot slip in between
        // the test and the call.
        if (void (*observer)() = g_runWaitObserver.load()) {
            observer();
        }
        reserved.lock();
    }
    return reserved;
}

int32_t RunInstallerEntry(const char* productType, const std::vector<std::string>* optionList,
                           const std::string& decryptionKey, const std::vector<std::string>& keyUrlList,
                           bool patchMode) {
    const std::unique_lock<std::recursive_mutex> oneRun = ReserveInstallerEngine();
    InstallerEngine::Record& engine = InstallerEngine::Engine();
    // Registered before IsCancelled is asked: a cancel arriving between the two steps would
    // otherwise go unnoticed.
    InstallerProgressStatus::AddCancelCallback(&OnCancel, &engine);
    // Stands when the run was canceled before it began; neither start-up nor shutdown happens
    // then.
    int32_t result = 2;
    if (!InstallerProgressStatus::IsCancelled()) {
        InstallerState& state = InstallerState::Instance();
        state.decryptionKey = decryptionKey;
        state.keyUrls = keyUrlList;
        // Emptied even when no list is given, so that an earlier run's options do not leak into
        // this one.
        state.optionList.clear();
        if (optionList != nullptr) {
            state.optionList = *optionList;
        }
        if (!InitializeInstallerEngine(productType, patchMode)) {
            result = 1;
        } else {
            // Turned off after the start-up, so the launch at shutdown happens only if something
            // sets it again during the run.
            state.restartLauncher = false;
            const std::string findPath = GetInstallerFindInstallPath();
            if (!findPath.empty()) {
                FindInstall(&findPath, nullptr);
            }
            if (!InstallerEngine::Run(InstallerArgs::Get(5))) {
                result = 1;
            } else {
                // The result fields are read only after the install thread has finished with them.
                InstallerEngine::WaitForInstallThread();
                InstallerEngine::ReleaseInstallThread();
                // Success is tested first, so a stop requested after the install has succeeded
                // still gives 0. A back-out gives 2 when the user asked for it and 1 when a
                // failure caused it.
                if (engine.installSucceeded) {
                    result = 0;
                } else if (InstallerEngine::IsBackingOut()) {
                    result = InstallerEngine::WasCanceled() ? 2 : 1;
                } else {
                    result = 1;
                }
            }
            // Reached whether or not Run succeeded, but not after a failed start-up, where no run
            // began.
            InstallerEngine::EndRun();
        }
        ShutdownInstallerEngine();
        state.keyUrls.clear();
        // Done last so that the key stays available through the whole run and its shutdown, and on
        // the failure paths as well.
        WipeText(state.decryptionKey);
    }
    // The callback is removed by function alone, not by context. That is correct only because the
    // run lock is still held here: the next run registers the same function after this one has let
    // go.
    InstallerProgressStatus::RemoveCancelCallback(&OnCancel);
    return result;
}
