#include "Duvaz/Agent/CrashHandler.h"

#include <sys/stat.h>

#include "Duvaz/Agent/AgentPlatform.h"
#include "System/Debug/Debug.h"

namespace Duvaz {

namespace {

CrashHandler* g_instance = nullptr;

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

void CrashHook(uint32_t kind, int signal, uint64_t address, const Zentrova::Debug::ExceptionRecord* record) {
    Zentrova::Debug::LogException(kind, signal, address, record);
    AgentPlatform::EndWithSignal(signal);
}

}  // namespace

CrashHandler& CrashHandler::Instance() {
    if (g_instance == nullptr) {
        g_instance = new CrashHandler;
    }
    return *g_instance;
}

void CrashHandler::Destroy() {
    if (g_instance != nullptr) {
        g_instance->Enable(false);
        delete g_instance;
        g_instance = nullptr;
    }
}

void CrashHandler::SetSearchFlags(bool inBundle, bool inParent) {
    inBundle_ = inBundle;
    inParent_ = inParent;
}

bool CrashHandler::Locate(const std::string& folder, const std::string& application) {
    std::string candidates[3];
    int count = 0;
    if (inBundle_) {
        candidates[count++] = Join(Join(folder, "Contents/MacOS"), application);
    }
    candidates[count++] = Join(folder, application);
    if (inParent_) {
        candidates[count++] = Join(Join(folder, ".."), application);
    }
    for (int i = 0; i < count; ++i) {
        if (Exists(candidates[i])) {
            found_ = candidates[i];
            return true;
        }
    }
    return false;
}

bool CrashHandler::Enable(bool enable) {
    if (enable == enabled_) {
        return true;
    }
    if (enable) {
        enabled_ = Zentrova::Debug::InstallExceptionSignals(CrashHook) == CrashHook;
        return enabled_;
    }
    Zentrova::Debug::InstallExceptionSignals(nullptr);
    enabled_ = false;
    return true;
}

bool CrashHandler::SetProductInfoCallback(ProductInfoCallback callback) {
    if (callback == nullptr) {
        return false;
    }
    productInfo_ = callback;
    return true;
}

uint32_t CrashHandler::PackVersionCode(int32_t a, int32_t b) {
    const uint32_t inner = static_cast<uint32_t>(((a % 100) * 100 + (b % 10)) * 10 + 1900000) | 1u;
    return (inner * 10u) | 1u;
}

}  // namespace Duvaz
