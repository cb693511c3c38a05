/*
 * Obtains the text of a streaming manifest from the patch service and writes it to the element's
 * file. Validate refuses an unusable patch URL early, ConflictCheck registers the path and notes a
 * refusal in refused_, and Execute fetches the text and fills the manager's working file. The text
 * is kept process-wide under a mutex, together with a replaceable versioner factory, so later
 * elements reuse it until ForgetStreamingManifest is called.
 */
#include "Duvaz/AgentInstaller/Source/Operations/StreamingManifestOperation.h"

#include <mutex>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/DownloadEngine/RemoteConfig.h"
#include "Duvaz/Registration/InstructionFinders.h"
#include "Duvaz/Versioning/ConfigBlobs.h"

DUVAZ_OPERATION_INFO(CreateStreamingManifest, "CreateStreamingManifest")

namespace {

// The installer argument that names the install's locale.
constexpr int kLocaleArgument = 14;
// Execute counts disk space in whole units of this size.
constexpr uint64_t kAllocationUnit = 4096;

// One mutex guards both the text and the factory; neither may be touched without holding it.
struct Kept {
    std::mutex mutex;
    std::string text;
    StreamingVersionerFactory factory;
};

// A local static is built on first use, and the language makes that first use thread-safe, so it
// does not depend on the order of other statics.
Kept& Memory() {
    static Kept kept;
    return kept;
}

uint32_t CurrentPass() { return static_cast<uint32_t>(InstallerState::Instance().passCounter); }

InstallerStatus Unavailable(const char* place) {
    return InstallerStatus(
        kInstallerError,
        FormatLocalizedString("{UnableToInitializeStreaming} {ContactTechSupport} (%s)", place));
}

// The installer argument wins; the product data is consulted only when the argument is missing or
// empty. An empty result means that no locale is known, which the caller treats as a failure.
std::string InstallLocale() {
    const char* argument = InstallerArgs::Get(kLocaleArgument);
    std::string locale = argument != nullptr ? argument : "";
    if (locale.empty() && InstallerProductData::Instance().Has("ProductLocaleCode")) {
        locale = InstallerProductData::Instance().Expand("{ProductLocaleCode}");
    }
    return locale;
}

// The factory is copied under the lock and called after its release. The mutex is not recursive,
// so a factory that used one of the functions here would otherwise deadlock.
Duvaz::RemoteVersionerPtr MakeVersioner(const std::string& productCode) {
    StreamingVersionerFactory factory;
    {
        std::lock_guard<std::mutex> lock(Memory().mutex);
        factory = Memory().factory;
    }
    if (factory) {
        return factory(productCode);
    }
    // Used when no factory has been set; it gets an empty first argument and the product code.
    return Duvaz::RemoteVersionerPtr(new Duvaz::InstructionsVersioner(std::string(), productCode));
}

}  // namespace

// ---- the text ----

bool IsStreamingPatchUrlAllowed(const std::string& url) { return Duvaz::IsTrustedInstructionUrl(url); }

// Also serves as the problem callback of QueryComponents, hence the plain C string. Null is
// reported as an empty text.
void ReportStreamingManifestError(const char* text) {
    InstallerMessageLog::ReportStatus(MakeInstallerErrorStatus(text != nullptr ? text : "", DefaultStatusDetail()));
}

// Drops the text alone, so the next request asks the service again; a factory that was set stays
// in force.
void ForgetStreamingManifest() {
    std::lock_guard<std::mutex> lock(Memory().mutex);
    Memory().text.clear();
}

void SetStreamingVersionerFactory(StreamingVersionerFactory factory) {
    std::lock_guard<std::mutex> lock(Memory().mutex);
    Memory().factory = std::move(factory);
}

// Returns the kept text if there is one and otherwise makes it from the symbols and the locale. On
// failure the output string is left unchanged and nothing is kept, so a later call tries again.
InstallerStatus CreateStreamingManifest::GetStreamingManifestContents(std::string* text) {
    constexpr const char* kPlace = "CreateStreamingManifest::GetStreamingManifestContents";
    {
        std::lock_guard<std::mutex> lock(Memory().mutex);
        // An empty string stands for "nothing made yet", so an empty result would not be reused.
        if (!Memory().text.empty()) {
            *text = Memory().text;
            return InstallerStatus();
        }
    }
    const std::string locale = InstallLocale();
    const Symbols& symbols = Symbols::Instance();
    // All inputs are required up front, so nothing is expanded or requested with a part missing.
    if (locale.empty() || !symbols.Has("LdapPatchUrl") || !symbols.Has("LdapProductCode") ||
        !symbols.Has("LdapProductVariant")) {
        return Unavailable(kPlace);
    }
    const std::string patchUrl = symbols.Expand("{LdapPatchUrl}");
    const std::string variant = symbols.Expand("{LdapProductVariant}");
    const std::string productCode = symbols.Expand("{LdapProductCode}");
    // Checked here as well as in Validate, since this function can be called on its own and the
    // symbol may have changed. It stands before the first request to that address.
    if (!IsStreamingPatchUrlAllowed(patchUrl)) {
        ReportStreamingManifestError(
            FormatLocalizedString("The patch URL \"%s\" does not lead to the patch service.", patchUrl.c_str())
                .c_str());
        return Unavailable(kPlace);
    }
    using Version::FourCharCode;
    const FourCharCode product = FourCharCode::FromString(productCode);
    // The locale doubles as the component code: the same code goes into the query record and into
    // WriteMfil, and the two must agree.
    const FourCharCode component = FourCharCode::FromString(locale);
    const Duvaz::RemoteVersionerPtr versioner = MakeVersioner(productCode);
    Downloader::RemoteConfig config(versioner.Get(), product);
    const std::vector<Version::ComponentRecord> records{
        Version::ComponentRecord(FourCharCode::FromString("Rero"), FourCharCode::FromString("cdn"), "", "1"),
        Version::ComponentRecord(product, component, "", variant)};
    std::string made;
    // The query reports its own problems through the callback, so only the general status is added
    // here.
    if (!config.QueryComponents(records, patchUrl, &ReportStreamingManifestError)) {
        return Unavailable(kPlace);
    }
    // Loading the configuration the answer names has no problem callback of its own.
    if (!config.WriteMfil(product, component, variant, &made)) {
        ReportStreamingManifestError(FormatLocalizedString("The streaming configuration of \"%s\" (%s) could not be "
                                                           "loaded from the patch service's answer.",
                                                           productCode.c_str(), locale.c_str())
                                         .c_str());
        return Unavailable(kPlace);
    }
    // The lock is not held during the query, so two callers may both have fetched a text. The
    // first one stored wins, and both return that one.
    std::lock_guard<std::mutex> lock(Memory().mutex);
    if (Memory().text.empty()) {
        Memory().text = made;
    }
    *text = Memory().text;
    return InstallerStatus();
}

// With create set, the file is first created and closed, then opened again for writing. Execute
// passes false because it writes to the conflict manager's working path.
InstallerStatus WriteStreamingManifestFile(const std::string& path, const std::string& text, bool create) {
    InstallerFile file;
    InstallerStatus status;
    // Merges a step's status and tells whether to go on. Warnings do not stop the chain, and the
    // && operators skip the remaining steps after an error.
    auto step = [&status](const InstallerStatus& next) {
        MergeStatus(status, next);
        return status.code <= kInstallerWarning;
    };
    if (create && !(step(file.Create(path)) && step(file.Close()))) {
        return status;
    }
    // The whole text from the start, and nothing of an older, longer text after it.
    if (step(file.Open(path)) && step(file.Overwrite(static_cast<uint32_t>(text.size()), text.data())) &&
        step(file.Resize(text.size()))) {
        // Here a failing close counts, since it can mean that the text was not fully written.
        step(file.Close());
    } else if (file.IsOpen()) {
        // An earlier step has failed already; the file is closed, but the result is ignored so
        // that the first error stays the one reported.
        file.Close();
    }
    return status;
}

// ---- the operation ----

const AttributeParser<CreateStreamingManifest>& CreateStreamingManifest::Table() {
    using P = AttributeParser<CreateStreamingManifest>;
    static const P::Pair kPairs[] = {{"path", &CreateStreamingManifest::SetPath},
                                     {"optional", &CreateStreamingManifest::SetOptional},
                                     {"conflict", &CreateStreamingManifest::SetConflict},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus CreateStreamingManifest::SetPath(const char* value) {
    path_ = OperationValues::Expand(value);
    return InstallerStatus();
}

// Decides how ConflictCheck reports a refused path or a failed registration.
InstallerStatus CreateStreamingManifest::SetOptional(const char* value) {
    optional_ = OperationValues::Boolean(value);
    return InstallerStatus();
}

InstallerStatus CreateStreamingManifest::SetConflict(const char* value) {
    return ConflictResolution::Parse(OperationValues::Expand(value).c_str(), &resolution_);
}

InstallerStatus CreateStreamingManifest::Validate() {
    constexpr const char* kPlace = "CreateStreamingManifest::Validate";
    if (path_.empty()) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Streaming manifest path for \"%s\" not specified. {ContactTechSupport} (%s)",
            ConvertToNativePath(path_).c_str(), kPlace));
    }
    const Symbols& symbols = Symbols::Instance();
    // Only the patch URL is checked at this point; the locale, product code and variant are first
    // examined when the text is made.
    if (!symbols.Has("LdapPatchUrl") || !IsStreamingPatchUrlAllowed(symbols.Expand("{LdapPatchUrl}"))) {
        return Unavailable(kPlace);
    }
    return uninstall_.ValidateForFile();
}

// Fixed estimates, as the text's length is unknown until Execute, which then counts the real size.
InstallerStatus CreateStreamingManifest::CalculateDiskSpaceAndInstallDuration() {
    durationWeight = kDurationWeight;
    requiredDiskSpace = kDiskSpace;
    return InstallerStatus();
}

InstallerStatus CreateStreamingManifest::ConflictCheck() {
    const std::string path = InstallerState::Instance().targetPath + path_;
    InstallerStatus status = CheckInstallPath(path, "CreateStreamingManifest");
    // Set anew on every conflict check and read by Execute, so the conflict phase has to run
    // first.
    refused_ = status.code != kInstallerSuccess;
    if (refused_) {
        // An optional element is skipped with a warning; the path is never registered nor written.
        if (optional_) {
            status.code = kInstallerWarning;
        }
        return status;
    }
    status = ConflictManager::Instance().AddFileOptional(CurrentPass(), path, uninstall_, resolution_, optional_);
    // For an optional element a failed registration does not stop the install; a required one
    // returns the failure as it is.
    return optional_ ? InstallerStatus::IgnoreFailure(status) : status;
}

InstallerStatus CreateStreamingManifest::Execute() {
    InstallerStatus result;
    // The refusal was already reported in the conflict phase, so nothing is written and success is
    // returned.
    if (refused_) {
        return result;
    }
    // The path is put together as in ConflictCheck, so the target path must be the same in both
    // phases for the manager to find its entry.
    const std::string path =
        ConflictManager::Instance().GetWorkingPath(CurrentPass(), InstallerState::Instance().targetPath + path_);
    std::string text;
    MergeStatus(result, GetStreamingManifestContents(&text));
    // A warning while getting the text does not prevent the writing, but an error does.
    if (result.code <= kInstallerWarning) {
        MergeStatus(result, WriteStreamingManifestFile(path, text, false));
    }
    if (result.code <= kInstallerWarning) {
        // Rounds up to whole units: 1 and 4096 bytes both count as 4096, 4097 bytes as 8192, and
        // an empty text as 0.
        InstallerState::Instance().consumedDiskSpace +=
            (text.size() + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
    }
    return result;
}
