#include "Duvaz/Agent/CrashHandler.h"

#include <cstring>

#include "Duvaz/Util/Util.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Diagnostics/CrashReporter.h"
#include "System/Platform/Process.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

CrashHandler* g_instance = nullptr;

// The product record in the form the crash path copies from (no heap there).
Zentrova::Diagnostics::CrashReportInfo g_identity;
int32_t g_versionKnown = 0;

void CopyIdentity(Zentrova::Diagnostics::CrashReportInfo* info, Zentrova::Diagnostics::CrashReportWriter*,
                  int32_t* flag) {
    char reportPath[sizeof(info->reportPath)];
    memcpy(reportPath, info->reportPath, sizeof(reportPath));
    *info = g_identity;
    memcpy(info->reportPath, reportPath, sizeof(reportPath));
    *flag = g_versionKnown;
}

}  // namespace

bool ReadCrashReportConsent() { return SRegCompat::ReadFlag(kCrashReportConsentKey, kCrashReportConsentValue); }

bool ReadExceptionHandlerDisabled() {
    return SRegCompat::ReadFlag(kCrashReportConsentKey, "DisableExceptionHandler");
}

CrashHandler& CrashHandler::Instance() {
    if (g_instance == nullptr) {
        g_instance = new CrashHandler;
    }
    return *g_instance;
}

void CrashHandler::Destroy() {
    Zentrova::Diagnostics::CrashReporter::Destroy();
    delete g_instance;
    g_instance = nullptr;
}

void CrashHandler::SetSearchFlags(bool inBundle, bool inParent) {
    Zentrova::Diagnostics::CrashReporter::Instance()->SetSearchFlags(inParent, inBundle);
}

bool CrashHandler::Locate(const std::string& folder, const std::string& application) {
    auto* reporter = Zentrova::Diagnostics::CrashReporter::Instance();
    if (!reporter->FindReportApplication(folder.c_str(), application.c_str())) {
        return false;
    }
    found_ = reporter->State().reportApplicationPath;
    return true;
}

bool CrashHandler::Enable(bool enable) {
    if (!enable) {
        return !enabled_;  // an installed handler is never taken out
    }
    if (enabled_) {
        return true;
    }
    auto* reporter = Zentrova::Diagnostics::CrashReporter::Instance();
    reporter->SetAutoSubmit(ReadCrashReportConsent());
    std::string program;
    if (Zentrova::Platform::OwnExecutablePath(&program)) {
        Zentrova::Diagnostics::SetImageVersion(program.c_str(), Util::GetBundleVersionText().c_str());
    }
    reporter->Enable(&CopyIdentity, ReadExceptionHandlerDisabled());
    enabled_ = Zentrova::Diagnostics::IsCrashHandlerInstalled();
    return enabled_;
}

bool CrashHandler::SetProductInfoCallback(ProductInfoCallback callback) {
    if (callback == nullptr) {
        return false;
    }
    productInfo_ = callback;
    CrashReportInfo product;
    int32_t build = 0;
    callback(&product, &build);
    Zentrova::Diagnostics::CrashReportInfo identity;
    identity.projectId = product.productNumber;
    identity.buildCode = static_cast<int32_t>(product.versionCode);
    Zentrova::String::Copy(identity.programName, product.name.c_str(), sizeof(identity.programName));
    Zentrova::String::Copy(identity.executable, product.secondName.c_str(), sizeof(identity.executable));
    Zentrova::String::Copy(identity.buildNumber, product.build.c_str(), sizeof(identity.buildNumber));
    Zentrova::String::Copy(identity.module, product.thirdName.c_str(), sizeof(identity.module));
    identity.priority = product.fieldA;
    identity.platform = product.fieldB;
    g_identity = identity;
    g_versionKnown = build != 0 ? 1 : 0;
    return true;
}

uint32_t CrashHandler::PackVersionCode(int32_t a, int32_t b) {
    return static_cast<uint32_t>(Zentrova::Diagnostics::MakeBuildCode(a, b));
}

}  // namespace Duvaz
