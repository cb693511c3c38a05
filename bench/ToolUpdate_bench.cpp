// The desktop application's full update: its signed patch archive (the simple patcher's tome, one
// large new file) as a one-file torrent from an aria2c seeder found through opentracker on loopback,
// downloaded by our downloader and applied by the installer engine as a "simple_patch" into the
// application's folder, against aria2c fetching the same torrent from the same seed, in turn in one
// run. Each round starts from an empty download folder and the folder of build 15.
// DUVAZ_BENCH_TOOL_UPDATE_MIB sets the size of the new file (128 by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/RunInstaller.h"
#include "Shared/Shared/BitTorrent/PeerProcesses.h"
#include "System/Platform/Folders.h"
#include "bench/DownloadBench.h"
#include "bench/SideBySide.h"
#include "libtorrent-extensions/test_torrents.hpp"

namespace {

using namespace Shared::BitTorrent;

constexpr int kPieceLength = 1 << 20;
// The seed folder, the torrent entry and both sides' checks build their paths from this name, so
// the seeder finds its file and the downloads are looked for where they land.
constexpr char kArchiveName[] = "cw-16.kvr";
// The same path as `name` in Update(), with slashes for backslashes and relative to the install
// folder. Change both together, or the check after the patch looks for a file that was not
// installed.
constexpr char kNewFile[] = "Game.16/Game.app/Contents/Resources/data.bin";

// atoll gives 0 for text that is not a number, so such text, zero and negative sizes all fall back
// to 128. A setting of 64 gives 64 << 20 = 67108864 bytes.
int64_t FileBytes() {
    const char* text = std::getenv("DUVAZ_BENCH_TOOL_UPDATE_MIB");
    const int64_t mib = text != nullptr ? std::atoll(text) : 128;
    return (mib > 0 ? mib : 128) << 20;
}

// The seeded patch and the signing key the installer checks it with.
struct Update {
    // Each step needs the one before it: the archive must be signed before it is hashed into a
    // torrent, the tracker needs the torrent's hash, and the seeder needs the torrent file with
    // the tracker's address.
    Update() {
        Zentrova::Platform::MakeTemporaryFolder("tool-update-bench-", &root);
        key = PatchPlanTesting::SigningKey::Make(2048);
        std::string data(static_cast<size_t>(FileBytes()), '\0');
        // The generator is xorshift, so its state must not start at zero: zero shifted and XORed
        // stays zero and would fill the file with zeros. The fixed start gives the same bytes in
        // each run.
        uint32_t state = 2463534242u;
        for (char& byte : data) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state);
        }
        // The three uses below have to agree. patch.lst pairs this path with `new\` plus the path,
        // and the last entry stores the data under exactly that second name.
        const std::string name = "Game.16\\Game.app\\Contents\\Resources\\data.bin";
        const std::vector<PatchPlanTesting::TestFile> files = {
            {"InstallCD\\ALL\\Localization.xml", "<localization>InstallSuccessful Done.\n</localization>"},
            {"InstallCD\\ALL\\ProductData.xml", "<product_data>ProductName Cinderwing\n</product_data>"},
            {"InstallCD\\ALL\\ProductDefs.xml", "<product_defs>ProductCode VTA\n</product_defs>"},
            {"InstallCD\\ALL\\Unpack\\Pages.xml", "<page/>"},
            {"patch.cmd", "PatchVersion Tools 16\r\n"},
            {"patch.lst", name + ";new\\" + name + ";base\r\n"},
            {"hdfiles.lst", name + ";base\r\n"},
            {"revert.lst", ""},
            {"delete.lst", ""},
            {"preallocate.lst", ""},
            {"new\\" + name, data}};
        Zentrova::Kevra::Testing::Layout layout;
        layout.listfile = true;
        const PatchPlanTesting::Bytes archive =
            PatchPlanTesting::Sign(Zentrova::Kevra::Testing::BuildArchive(files, layout), key);
        std::filesystem::create_directories(root + "/seed");
        PatchPlanTesting::WriteFile(root + "/seed/" + kArchiveName, archive);
        // Two sizes for two checks: archiveBytes is the signed archive as it is downloaded,
        // expectedBytes the single file that the patch leaves in the install folder.
        archiveBytes = static_cast<int64_t>(archive.size());
        expectedBytes = static_cast<int64_t>(data.size());

        const std::string whole(archive.begin(), archive.end());
        lt::entry entry = lt_ext::testing::make_torrent_entry({{kArchiveName, archiveBytes}}, kPieceLength, whole);
        // The torrent is encoded twice. This first form is there to get the hash for the tracker,
        // whose address is not known yet. The announce key lies outside the info dictionary, so
        // adding it afterwards leaves the hash unchanged.
        const std::vector<char> plain = lt_ext::testing::bencoded(entry);
        const lt::sha1_hash hash = lt::torrent_info(plain, lt::from_span).info_hashes().get_best();
        // The && stops at the first missing program, so the tracker is not started without both
        // being available.
        ready = Testing::Aria2Seeder::Available() && Testing::OpenTracker::Available() &&
                tracker.Start(root + "/tracker", {hash});
        entry["announce"] = tracker.AnnounceUrl();
        const std::vector<char> announced = lt_ext::testing::bencoded(entry);
        torrentPath = root + "/update.torrent";
        // The stream is a temporary that closes at the end of this statement, so the torrent is
        // completely written before the seeder opens it.
        std::ofstream(torrentPath, std::ios::binary).write(announced.data(), static_cast<std::streamsize>(announced.size()));
        ready = ready && seeder.Start(torrentPath, root + "/seed", false, {"--quiet=true"});
        // Waits until the tracker lists the seed, as a downloader that announces earlier would be
        // told of no peer. 600 tries of 50 ms give it about 30 seconds; the loop is skipped when
        // an earlier step failed.
        for (int tries = 0; ready && tracker.SeedCount(hash) < 1 && tries < 600; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The loop also ends when its tries run out, so the count is asked once more before the
        // set-up counts as ready.
        ready = ready && tracker.SeedCount(hash) >= 1;
    }
    // Both processes are stopped before the folder they work in is removed.
    ~Update() {
        seeder.Stop();
        tracker.Stop();
        std::filesystem::remove_all(root);
    }

    std::string root;
    std::string torrentPath;
    PatchPlanTesting::SigningKey key;
    int64_t archiveBytes = 0;
    int64_t expectedBytes = 0;
    bool ready = false;
    Testing::OpenTracker tracker;
    Testing::Aria2Seeder seeder;
};

// Built at the first call and kept until the process exits, so all rounds share one archive,
// tracker and seeder.
Update& TheUpdate() {
    static Update update;
    return update;
}

// An empty folder below the root, made again.
std::string FreshFolder(const Update& update, const std::string& name) {
    const std::string folder = update.root + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Replaces the mode left by the umask with read, write and search for the owner alone.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

// Ours: the download into an empty folder, then the simple patch over the folder of build 15.
double UpdateWithOurs(const Update& update, bool* failed) {
    const std::string download = FreshFolder(update, "ours-download");
    const std::string install = FreshFolder(update, "ours-install");
    // Build 15 holds a small script and no data.bin, so the new file must come whole from the
    // archive. Making the tree again each round keeps a patch from meeting the result of the last
    // one.
    std::filesystem::create_directories(install + "/Game.15/Game.app/Contents/MacOS");
    std::ofstream(install + "/Game.15/Game.app/Contents/MacOS/Game") << "#!/bin/sh\n";
    update.key.SetAsLibraryKey();
    RegisterGameProducts();
    int32_t result = -1;
    bool downloaded = false;
    // The clock covers the download and the patch together; the folders, the key and the product
    // registration are done before it starts.
    const double seconds = bench::Seconds([&] {
        downloaded = DownloadBench::DownloadInThisProcess(update.torrentPath, download).done;
        // The arguments outlive a call, so those of the round before are dropped first.
        InstallerArgs::Clear();
        InstallerProgressStatus::Reset(&result);
        InstallerArgs::Set((install + "/").c_str(), 30);
        InstallerArgs::Set((download + "/" + kArchiveName).c_str(), 1);
        // Without a finished download the installer is not run, and -1 makes the check below count
        // the round as failed.
        result = downloaded ? RunInstaller("simple_patch", nullptr, std::string(), {}, true) : -1;
    });
    // Takes back the pointer to the local `result` before this function returns and the variable
    // is gone.
    InstallerProgressStatus::Reset(nullptr);
    // With an error code, file_size does not throw for a missing file but returns the largest
    // uintmax_t. Cast to int64_t that is -1, which cannot equal the expected size.
    std::error_code error;
    *failed = *failed || result != 0 ||
              static_cast<int64_t>(std::filesystem::file_size(install + "/" + kNewFile, error)) != update.expectedBytes;
    return seconds;
}

// Nothing is installed here, so the check compares the fetched archive with archiveBytes rather
// than the unpacked file with expectedBytes.
double UpdateWithAria2c(const Update& update, bool* failed) {
    const std::string download = FreshFolder(update, "aria2c-download");
    const DownloadBench::Measured measured = DownloadBench::DownloadWithAria2c(
        Testing::ProgramOnPath("aria2c"), Testing::FreeLoopbackPort(), update.torrentPath, download);
    std::error_code error;
    *failed = *failed || !measured.done ||
              static_cast<int64_t>(std::filesystem::file_size(download + "/" + kArchiveName, error)) !=
                  update.archiveBytes;
    return measured.seconds;
}

void BM_ToolUpdateAgainstAria2c(benchmark::State& state) {
    const Update& update = TheUpdate();
    if (!update.ready) {
        state.SkipWithError("aria2c and opentracker are needed (scripts/install-deps)");
        return;
    }
    bool failed = false;
    // The label shows the unpacked file's size, while the last argument is the archive's size, the
    // bytes that both sides fetch. `failed` is shared by both lambdas and never cleared, so one
    // bad round on either side marks the whole benchmark.
    bench::RunSideBySide(state,
                         std::to_string(update.expectedBytes >> 20) +
                             " MiB new file in a signed patch archive, one aria2c seeder on loopback; ours "
                             "downloads and applies it, aria2c only downloads",
                         "aria2c (download only)", bench::Rounds(3), [&] { return UpdateWithOurs(update, &failed); },
                         [&] { return UpdateWithAria2c(update, &failed); }, double(update.archiveBytes));
    if (failed) {
        state.SkipWithError("an update did not end with the new file in place");
    }
}
BENCHMARK(BM_ToolUpdateAgainstAria2c)->Apply(bench::InTurn);

}  // namespace
