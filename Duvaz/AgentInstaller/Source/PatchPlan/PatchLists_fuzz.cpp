// libFuzzer target: list bytes through each list reader, chosen by the first byte, from a signed patch
// archive made in memory (the other lists present and empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "System/Kevra/KevraFuzzSupport.h"

// The first byte modulo 6 picks the list and the rest is its text: a first byte of 8 picks index
// 2, revert.lst.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace PatchPlanTesting;
    if (size < 1) {
        return 0;
    }
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-patchlists-fuzz-");
    // Runs once per process through the static; the comma expression only gives the call a value
    // to store.
    static const bool keySet = (SigningKey::Short().SetAsLibraryKey(), true);
    (void)keySet;
    static const char* const lists[] = {"patch.lst",          "expansion1only.lst", "revert.lst",
                                        "hdfiles.lst",        "reuse.lst",          "migrate.lst"};
    const size_t selector = data[0] % 6;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The three required lists are present, so the full read at the end is not cut short by a
    // missing one, and patch.lst has entries for the others to act on.
    std::vector<TestFile> files = {{"patch.lst", "Data\\a.txt;new\\a.txt;base\nb.txt;s;enUS\\Data\\x.KVR\n"},
                                   {"revert.lst", ""},
                                   {"hdfiles.lst", ""},
                                   {"new\\a.txt", "abc"}};
    bool replaced = false;
    for (TestFile& file : files) {
        if (file.name == lists[selector]) {
            file.data = text;
            replaced = true;
        }
    }
    // The optional lists are not in the base set and are added, while a required one was replaced
    // above, so no name occurs twice.
    if (!replaced) {
        files.push_back({lists[selector], text});
    }
    const std::string path = folder + "/patch.KVR";
    // Each input is signed, otherwise verification would turn the archive away before a list
    // reader saw the bytes.
    if (!WriteFile(path, Sign(BuildPatchArchive(files), SigningKey::Short()))) {
        return 0;
    }
    std::unique_ptr<PatchArchive> archive;
    if (OpenVerifiedPatchArchive(path, &archive).IsFailure()) {
        std::abort();  // the archive was signed with the key set: it must open
    }
    // With two levels and level 0 installed, expansion1only.lst is the one expansion list read.
    TestPatcher patcher;
    patcher.levelCount = 2;
    patcher.expansionListNames = {"", "expansion1only.lst"};
    PatchMap map;
    HardDiskFileRecords records;
    UninstallerNames names;
    // The picked reader runs directly first, so its bytes are parsed even when an earlier list
    // would end the full read. Readers that change the map get it filled beforehand.
    switch (selector) {
    case 0:
        ReadPatchList(map, *archive);
        break;
    case 1:
        ReadPatchList(map, *archive);
        patcher.RemoveExpansionOnlyFiles(0, map, *archive);
        break;
    case 2:
        ReadPatchList(map, *archive);
        ReadRevertList(map, *archive);
        break;
    case 3:
        ReadPatchList(map, *archive);
        ReadHardDiskFileList(map, records, names, *archive);
        break;
    case 4:
        ReadReuseList(patcher.reuseMap, *archive);
        break;
    default:
        ReadMigrateList(patcher.migrateMap, *archive);
        break;
    }
    // Reads all lists once more into the map already filled above, as happens when several
    // archives share one map.
    patcher.ReadPatchLists(0, map, records, names, *archive);
    PatchLanguageList languages{};
    patcher.installedLanguages = {"base", "enUS"};
    patcher.GetPatchLanguages(languages, folder, map);
    return 0;
}
