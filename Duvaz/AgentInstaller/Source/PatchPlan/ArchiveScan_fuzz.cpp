// Bytes as one archive of an install (bit 3 of the first byte: the newest patch-set part, else the
// language archive; see ArchiveFuzzSupport.h), scanned with the install's other archives for the
// patch map. Every entry the scan adds is resolved for the scanned language, and every archive it
// opened is closed again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ArchiveFuzzSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Kevra/KevraFuzzSupport.h"

namespace {

using namespace PatchPlanTesting;

// Archive names with '*' for the language, and one patch set in parts.
class ScanPatcher : public TestPatcher {
public:
    // The language archive is not marked as required, because an input for the patch-set part runs
    // with Data/enUS.KVR removed.
    ScanPatcher() {
        languageArchives = {{"Data\\*.KVR", false, 1, 4, true, false, false},
                            {"Data\\base.KVR", false, 1, 4, false, false, false}};
        sets_.push_back({"Data\\patch-*.KVR", "Data\\patch-*-%d.KVR", 1, 4, true, false, false});
    }
    // Puts the language in for each '*' and copies the rest, so "Data\patch-*-%d.KVR" for enUS
    // becomes "Data\patch-enUS-%d.KVR"; the "%d" stays for the part number.
    std::string ExpandArchiveName(const char* pattern, const char* language, const char*) override {
        std::string name;
        for (const char* at = pattern; *at != '\0'; ++at) {
            if (*at == '*') {
                name += language;
            } else {
                name.push_back(*at);
            }
        }
        return name;
    }
    // The pointer goes into sets_, which only the constructor changes, so it stays valid as long
    // as the patcher lives.
    const PatchSetArchiveInfo* GetPatchSetArchives(int32_t) override { return sets_.data(); }
    int32_t GetPatchSetArchiveCount(int32_t) override { return static_cast<int32_t>(sets_.size()); }
    // The reset leaves the slots after enUS as empty codes; ReadPreallocateList takes the first
    // empty code as the end of such a list.
    InstallerStatus GetPatchLanguages(PatchLanguageList& languages, const std::string&, const PatchMap&) override {
        languages = PatchLanguageList{};
        languages[0] = MakeLanguageCode("enUS");
        return InstallerStatus();
    }

private:
    std::vector<PatchSetArchiveInfo> sets_;
};

bool Put(const std::string& path, const Bytes& bytes) { return WriteFile(path, bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // data[0] is read below, so an empty input has to stop here; inputs above 1 MiB are skipped
    // too.
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-archivescan-fuzz-");
    // Built once per process: these three archives serve all inputs, and only the scanned one is
    // written anew.
    static const std::string game = [] {
        const std::string root = folder + "/game/";
        std::filesystem::create_directories(root + "Data");
        Zentrova::Kevra::Testing::Layout layout;
        layout.listfile = true;
        Put(root + "Data/common.KVR", Zentrova::Kevra::Testing::BuildArchive({{"x", "1"}}, layout));
        Put(root + "Data/base.KVR", Zentrova::Kevra::Testing::BuildArchive({{"new\\b.txt", "bb"}}, layout));
        Put(root + "Data/patch-enUS-2.KVR", Zentrova::Kevra::Testing::BuildArchive({{"two.txt", "2"}}, layout));
        return root;
    }();
    const bool patchSet = (data[0] & 8) != 0;
    const Bytes bytes = InstallerFuzzing::ArchiveBytes(data, size);
    const std::string scanned = game + (patchSet ? "Data/patch-enUS-3.KVR" : "Data/enUS.KVR");
    // An earlier input may have left the other archive behind, and the result would then depend on
    // the order of inputs. A first byte of 0x08 writes patch-enUS-3.KVR and drops enUS.KVR; 0x00
    // does the reverse. Removing a file that is not there is no error.
    std::filesystem::remove(game + (patchSet ? "Data/enUS.KVR" : "Data/patch-enUS-3.KVR"));
    if (!Put(scanned, bytes)) {
        return 0;
    }
    ScanPatcher patcher;
    PatchMap map;
    PatchListEntry listed;
    listed.listedPath = "new/a.txt";
    listed.targetPath = "listed.txt";
    listed.language = MakeLanguageCode("enUS");
    map.insert({"listed.txt", listed});
    PatchCommandInfo info;
    info.patchIndex = 2;
    // The status is dropped, since malformed bytes may fail the scan; the checks below must hold
    // either way.
    patcher.CollectArchiveFiles(game, map, info);
    for (const auto& [key, entry] : map) {
        // The listed entry did not come from the scan, so it may stay unresolved when no archive
        // holds new/a.txt.
        if (entry.fromArchiveScan && (!entry.resolved || LanguageCodeText(entry.language) != "enUS")) {
            __builtin_trap();
        }
    }
    if (SFileFindOpenArchiveByName(scanned.c_str()) != 0) __builtin_trap();
    return 0;
}
