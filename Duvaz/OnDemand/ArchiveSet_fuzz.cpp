// Feeds arbitrary manifest entries to the archive set's item step: the input is four bytes of item
// flags, then the entry's name. Every archive the step adds lies in the data folder or at the name
// given, and a set in folder mode never gets a cache archive.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Duvaz/OnDemand/ArchiveSet.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const Duvaz::ArchiveSetProduct& Product(bool alternate) {
    static Duvaz::ArchiveSetProduct plain = [] {
        Duvaz::ArchiveSetProduct p;
        p.selectedLocale = "enUS";
        p.currentVersion = 200;
        p.updatePattern = "(?P<prefix>\\w+-?(?P<dataset>[A-Za-z]*))-(?P<build>\\d+)\\.KVR$";
        p.folderPattern = "(?P<game>\\w+)-(?P<build>\\d+)\\.kvr$";
        p.convertOgg = true;
        p.fullpathHash = true;
        p.installDir = "/game";
        p.dataDir = "/game/Data";
        return p;
    }();
    static Duvaz::ArchiveSetProduct chinese = [] {
        Duvaz::ArchiveSetProduct p = plain;
        p.selectedLocale = "zhCN";
        p.archiveOverrideSubpath = "override";
        p.baseUpdateFilesDirGiven = true;
        p.baseUpdateFilesDir = "";
        return p;
    }();
    return alternate ? chinese : plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t flags = 0;
    std::memcpy(&flags, data, 4);
    const std::string name(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::string text = name.substr(0, name.find('\0'));
    for (bool folderMode : {false, true}) {
        const Duvaz::ArchiveSetProduct& product = Product((flags & 8) != 0);
        Duvaz::ArchiveSet set(folderMode, false);
        set.AddItem(product, text.c_str(), flags);
        set.AddItem(product, text.c_str(), flags ^ Duvaz::kItemUpdateArchive);
        set.Sort();
        for (const auto& archive : set.GetArchives()) {
            const std::string& path = archive->GetPath();
            Require(path.compare(0, product.dataDir.size(), product.dataDir) == 0 ||
                    path.find('\\') == std::string::npos);
            Require(!folderMode || !archive->IsCreatable());
            Require(archive->GetPriority() <= product.currentVersion + 1);
        }
    }
    return 0;
}
