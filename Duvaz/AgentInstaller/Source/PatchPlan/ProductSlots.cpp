/*
 * Probes an install folder for its common data archives, in order, and answers a number from 1 to
 * 4.
 */
#include "Duvaz/AgentInstaller/Source/PatchPlan/ProductSlots.h"

#include <cstdlib>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/File/File.h"
#include "System/Platform/SafeFiles.h"
#include "System/Platform/Process.h"

int32_t FindCommonDataArchive(const std::string& installFolder) {
    const auto exists = [&installFolder](const char* name) {
        return Zentrova::File::IsFile(ConvertToNativePath(installFolder + name).c_str());
    };
    if (!exists("Data\\common.KVR")) {
        // art.KVR matters only when common.KVR is missing: 4 with it, 1 without.
        return exists("Data\\art.KVR") ? 4 : 1;
    }
    if (!exists("Data\\common-2.KVR")) {
        return 2;
    }
    // common.KVR and common-2.KVR without common-3.KVR give 3.
    return exists("Data\\common-3.KVR") ? 4 : 3;
}

