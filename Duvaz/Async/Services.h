// What the task layer needs from the product model and from the subsystems that own the concrete
// handlers: the counted admission record of an operation on a product, the admission itself, and
// the makers of the handlers that "agent.db" names by type. The owning subsystems install their
// services at start-up (the product model installs BeginOperation); until then no admission is
// given and no stored task can be re-created.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Json/Json.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class IAsyncHandler;

// Operation kinds of an admission record.
enum OperationType : int32_t {
    kOperationGame = 0,
    kOperationInstall = 1,
    kOperationUpdate = 2,
    kOperationVersion = 3,
    kOperationGameSession = 4,
    kOperationRepair = 5,
    kOperationUninstall = 6,
    kOperationBackfill = 7,
    kOperationMove = 8,
    kOperationModify = 9,
    kOperationNone = 10
};

// The counted admission record of one operation on a product: admitted, refused by a running kind,
// or the same kind found running already. While an admitted record is referenced its kind counts as
// running on the product; the product model's subclass gives the kind back in its destructor. The
// fields are set at construction and never change, so the record is read without a lock.
class Operation : public Zentrova::Lock::RefCounted {
public:
    enum State : int32_t { kAdmitted = 0, kRefused = 1, kAlreadyRunning = 2 };

    // conflictingKind: the running kind that decided a refusal or a "same kind" answer.
    Operation(int32_t kind, std::string uid, int32_t conflictState = kAdmitted,
              int32_t conflictingKind = kOperationNone)
        : kind_(kind), uid_(std::move(uid)), conflictState_(conflictState), conflictingKind_(conflictingKind) {}
    ~Operation() override = default;

    int32_t GetKind() const { return kind_; }
    int32_t GetType() const { return kind_; }
    const std::string& GetUid() const { return uid_; }
    // 0 admitted; anything else: the caller must not start its work.
    int32_t GetConflictState() const { return conflictState_; }
    int32_t GetConflictingKind() const { return conflictingKind_; }

    // The resource URI of a kind for the uid: 0 and 9 "/game/%s", 1 and 8 "/install/%s", 2
    // "/update/%s", 3 "/version/%s", 4 "/gamesession/%s", 5 "/repair/%s", 6 "/uninstall/%s", 7
    // "/backfill/%s", any other "Invalid request issued for %s".
    static std::string UriForType(int32_t kind, const std::string& uid);
    // The URI of the own kind, of the conflicting kind (a refusal's "conflict_uri") and of the game.
    std::string GetUri() const { return UriForType(kind_, uid_); }
    std::string GetConflictUri() const { return UriForType(conflictingKind_, uid_); }
    std::string GetGameUri() const { return UriForType(kOperationGame, uid_); }

private:
    int32_t kind_;
    std::string uid_;
    int32_t conflictState_;
    int32_t conflictingKind_;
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
// The installed function, or null.
BeginOperationFunction GetBeginOperation();

// Makes the handler that a stored task of one type stands for, for the game of uid. config is the
// task's saved "config" object (empty when it had none). Null when the handler cannot be made.
using HandlerFactory = AsyncHandlerPtr (*)(const std::string& uid, const json::Object& config);
// Registers the maker of a stored type ("update", "simple_update", "install", "hdfile_repairondemand",
// "backfill"); a later registration of the same type replaces it, null removes it. At start-up.
void RegisterHandlerFactory(const std::string& type, HandlerFactory factory);
HandlerFactory FindHandlerFactory(const std::string& type);

}  // namespace Duvaz
