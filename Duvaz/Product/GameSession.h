// One running game of a product, as the product's session table keeps it: the launched process, the
// path and arguments it was launched with, and the gamesession admission it holds for as long as it
// lives. This is the form a session has after an agent restart (read back from the stored form): it
// counts as running exactly while a program whose bundle location is its launch path runs. Launching,
// following a launcher's child process and the session resources arrive with game launch.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Async/Services.h"
#include "Duvaz/Resource/Resource.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class Product;

class GameSession : public Zentrova::Lock::RefCounted {
public:
    // arguments: the launch arguments joined with "\n".
    GameSession(std::string arguments, int32_t pid, bool run64bit)
        : pid_(pid), arguments_(std::move(arguments)), run64bit_(run64bit) {}

    bool IsRunning() const;
    int32_t GetPid() const { return pid_; }
    bool Is64Bit() const { return run64bit_; }
    const std::string& GetLaunchPath() const { return launchPath_; }
    const std::string& GetArguments() const { return arguments_; }
    const std::string& GetInstallFolder() const { return installFolder_; }
    void SetLaunchPath(const std::string& path) { launchPath_ = path; }
    void SetInstallFolder(const std::string& folder) { installFolder_ = folder; }
    // The session holds the admission; dropping the session gives its kind back.
    void SetOperation(const OperationPtr& operation) { operation_ = operation; }
    const OperationPtr& GetOperation() const { return operation_; }

private:
    int32_t pid_;
    std::string arguments_;
    bool run64bit_;
    std::string launchPath_;
    std::string installFolder_;
    OperationPtr operation_;
};
using GameSessionPtr = Zentrova::Lock::RefPtr<GameSession>;

// Publishes session id of the product under the "/gamesession" root. The session resources arrive
// with game launch; until then a restored session is kept by its product only.
void PublishSessionResource(const ResourcePtr& sessionRoot, Product& product, int32_t id);

}  // namespace Duvaz
