// What the task layer needs from the product model and from the subsystems that own the concrete
// handlers: the counted admission record of an operation on a product, the admission itself, and
// the makers of the handlers that "agent.db" names by type. The owning subsystems install their
// services at start-up; until then no admission is given and no stored task can be re-created.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Json/Json.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class IAsyncHandler;

// Operation types of an admission record.
enum OperationType : int32_t {
    kOperationGame = 0,
    kOperationInstall = 1,
    kOperationUpdate = 2,
    kOperationVersion = 3,
    kOperationGameSession = 4,
    kOperationRepair = 5,
    kOperationUninstall = 6,
    kOperationBackfill = 7,
    kOperationInstallOption = 8
};

// The counted admission record of one operation on a product. While an admitted record is
// referenced, a conflicting operation on the same product is refused; the product model ends the
// admission in the destructor of its own subclass.
class Operation : public Zentrova::Lock::RefCounted {
public:
    // conflictState 0: admitted; anything else: a running operation blocks this one.
    Operation(int32_t type, std::string uid, int32_t conflictState = 0)
        : type_(type), uid_(std::move(uid)), conflictState_(conflictState) {}
    ~Operation() override = default;

    int32_t GetType() const { return type_; }
    const std::string& GetUid() const { return uid_; }
    int32_t GetConflictState() const { return conflictState_; }
    // The resource URI of the type for the uid: 0 "/game/%s", 1 and 8 "/install/%s", 2 "/update/%s",
    // 3 "/version/%s", 4 "/gamesession/%s", 5 "/repair/%s", 6 "/uninstall/%s", 7 "/backfill/%s", any
    // other "Invalid request issued for %s".
    std::string GetUri() const;

private:
    int32_t type_;
    std::string uid_;
    int32_t conflictState_;
};

using OperationPtr = Zentrova::Lock::RefPtr<Operation>;
using AsyncHandlerPtr = Zentrova::Lock::RefPtr<IAsyncHandler>;

// The product model's admission: finds the game of uid and admits an operation of the type on its
// product. Null when there is no such game; a record with a conflict state other than 0 when another
// operation blocks it. Called from any thread.
using BeginOperationFunction = OperationPtr (*)(const std::string& uid, int32_t type);
// Installs the admission (null removes it); not thread-safe against concurrent callers of
// BeginOperation, so done at start-up.
void SetBeginOperation(BeginOperationFunction function);
// The installed admission, or null when none is installed (or no game of uid exists).
OperationPtr BeginOperation(const std::string& uid, int32_t type);

// Makes the handler that a stored task of one type stands for, for the game of uid. config is the
// task's saved "config" object (empty when it had none). Null when the handler cannot be made.
using HandlerFactory = AsyncHandlerPtr (*)(const std::string& uid, const json::Object& config);
// Registers the maker of a stored type ("update", "simple_update", "install", "hdfile_repairondemand",
// "backfill"); a later registration of the same type replaces it, null removes it. At start-up.
void RegisterHandlerFactory(const std::string& type, HandlerFactory factory);
HandlerFactory FindHandlerFactory(const std::string& type);

}  // namespace Duvaz
