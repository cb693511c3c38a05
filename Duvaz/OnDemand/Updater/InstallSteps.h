// The install-side steps of an update as the updater drives them: the installer and rebase steps
// (source 1) and the updater step (source 2). Until the rebase step of its own replaces it, its runs
// fail with 2600, as an installer run that could not write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Install/Form/InstallerHandshaking.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Update/Steps/Installer.h"
#include "Duvaz/Update/Steps/Updater.h"

namespace Duvaz {

// The error of an installer run that failed.
inline constexpr int32_t kInstallerRunFailed = 2600;

// A step that reports through its update listeners and whose installer run fails.
class InstallerRunStep : public IUpdateComponent, public ListenerRegistry<UpdateListener> {
public:
    InstallerRunStep(const char* name, ProductPtr product);
    ~InstallerRunStep() override;

    void AddUpdateListener(UpdateListener* listener) override { AddListener(listener); }
    void RemoveUpdateListener(UpdateListener* listener) override { RemoveListener(listener); }
    int32_t Run() override;
    void OnCancel() override {}

protected:
    ProductPtr product_;
};

class Rebase : public InstallerRunStep {
public:
    Rebase(ProductPtr product, bool needsMigration);

private:
    bool needsMigration_;
};

}  // namespace Duvaz
