/*
 * Builds operation URIs and keeps the two process-wide hooks through which other subsystems plug
 * in: one admission function and a map from stored type name to handler maker. The function
 * pointer is atomic and the map is reached under its mutex, so lookups and registrations may come
 * from different threads.
 */
#include "Duvaz/Async/Services.h"

#include <atomic>
#include <map>
#include <mutex>

#include "Duvaz/Util/Util.h"

namespace Duvaz {

namespace {

std::atomic<BeginOperationFunction> g_beginOperation{nullptr};

// Function-local so that registrations made during static initialisation find it built.
std::map<std::string, HandlerFactory>& Factories() {
    static std::map<std::string, HandlerFactory> factories;
    return factories;
}

std::mutex& FactoryMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string Operation::UriForType(int32_t kind, const std::string& uid) {
    const char* format = nullptr;
    switch (kind) {
    case kOperationGame:
    case kOperationModify: format = "/game/%s"; break;
    case kOperationInstall:
    case kOperationMove: format = "/install/%s"; break;
    case kOperationUpdate: format = "/update/%s"; break;
    case kOperationVersion: format = "/version/%s"; break;
    case kOperationGameSession: format = "/gamesession/%s"; break;
    case kOperationRepair: format = "/repair/%s"; break;
    case kOperationUninstall: format = "/uninstall/%s"; break;
    case kOperationBackfill: format = "/backfill/%s"; break;
    // Also taken for kOperationNone, so an admitted record with the default conflicting kind and
    // uid "g" has the conflict URI "Invalid request issued for g".
    default: format = "Invalid request issued for %s"; break;
    }
    char buffer[Util::kFormatBufferSize];
    Util::Sprintf1024(buffer, format, uid.c_str());
    return buffer;
}

void SetBeginOperation(BeginOperationFunction function) {
    g_beginOperation = function;
}

OperationPtr BeginOperation(const std::string& uid, int32_t type) {
    // Read once, so the null test and the call use the same pointer even if another is installed
    // in between.
    BeginOperationFunction function = g_beginOperation;
    return function != nullptr ? function(uid, type) : OperationPtr();
}

BeginOperationFunction GetBeginOperation() { return g_beginOperation; }

void RegisterHandlerFactory(const std::string& type, HandlerFactory factory) {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    if (factory == nullptr) {
        Factories().erase(type);
    } else {
        Factories()[type] = factory;
    }
}

HandlerFactory FindHandlerFactory(const std::string& type) {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    // find adds no entry for an unknown type, as operator[] would with a null maker.
    auto found = Factories().find(type);
    return found != Factories().end() ? found->second : nullptr;
}

}  // namespace Duvaz
