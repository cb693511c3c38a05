// Feeds arbitrary bytes to the readers of the two files that travel with a game: as a patch's
// "metadata.blob" (catalog redirects and post-update events) and as the preinstalled-state file
// ".agent.db" of an install folder. Whatever they hold, a redirect leads only to a path below the
// install folder, an event's path is never resolved outside it, and an import sets no command, no
// launch argument, no session and no path that leaves the folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Usage/UsageTracker.h"

namespace {

using namespace Duvaz;

std::string g_install;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool StaysInside(const std::string& path) {
    return !Util::HasParentComponent(path) && Admin::IsSameOrBelow(path, g_install);
}

void CheckEventPaths(Product& product) {
    for (const OnUpdateEventPtr& event : product.GetUpdateEvents()) {
        std::vector<std::string> paths;
        UpdateEvent::Impl& impl = event->Get();
        if (auto* files = dynamic_cast<UpdateEvent::RemoveFiles*>(&impl)) {
            paths = files->relativePaths;
        } else if (auto* folders = dynamic_cast<UpdateEvent::RemoveFolders*>(&impl)) {
            paths = folders->relativePaths;
        } else if (auto* write = dynamic_cast<UpdateEvent::WriteConfigFile*>(&impl)) {
            paths = {write->relativePath};
        }
        for (const std::string& relative : paths) {
            std::string full;
            if (UpdateEvent::ResolveEventPath(product, relative, &full)) {
                Require(StaysInside(full));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    UsageTracker::Instance().Stop();
    char pattern[] = "/tmp/duvaz-metadata-fuzz-XXXXXX";
    Require(mkdtemp(pattern) != nullptr);
    g_install = pattern;
    atexit([] {
        unlink((g_install + "/.agent.db").c_str());
        rmdir(g_install.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ProductPtr product(new Product("m3", false));
    product->SetInstallDir(g_install);
    product->ApplyPatchMetadata(text);
    for (const char* path : {"Data/a.kvr", "Data\\a.kvr", "a", ""}) {
        const std::string resolved = product->ResolveCatalogPath(path);
        Require(StaysInside(resolved) || resolved == path);
    }
    CheckEventPaths(*product);

    std::ofstream(g_install + "/.agent.db", std::ios::binary | std::ios::trunc) << text;
    ProductPtr imported(new Product("m3", false));
    imported->SetInstallDir(g_install);
    const int32_t result = imported->ImportPreinstalledState({"m3"});
    Require(result >= 0 && result <= 3);
    const ProductFields& fields = imported->fields;
    Require(fields.launchArguments.empty() && fields.uninstallPath.empty() && fields.uninstall.Empty());
    Require(imported->GetSessions().empty() && imported->config.configUrl.empty());
    Require(fields.installDir == g_install);
    Require(StaysInside(imported->GetLaunchBinaryPath(false)) && StaysInside(imported->GetLaunchBinaryPath(true)));
    Require(StaysInside(imported->GetDataDirPath()) && StaysInside(imported->GetManifestFilePath()));
    return 0;
}
