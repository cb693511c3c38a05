// The installer's patch job against Debian's bspatch on the same difference: bsdiff's patch from a
// 32 MiB file to its next version, in our patch form (the tests' conversion script) inside a
// chunked patch for ours. Ours runs one PatchJob from memory (the source digest checked, then the
// difference applied into a new buffer); bspatch reads its files, unpacks the bzip2 blocks and
// writes the new file, as a process. Both run in turn in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Jobs/PatchJobs.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "bench/BenchInputs.h"
#include "bench/SideBySide.h"

namespace {

// The first call of GetFixture makes the source, the target and both forms of the patch, and later
// calls hand back the same object. The benchmark gives bench::RunSideBySide two callables: one
// runs the job on the fixture's strings, the other spawns bspatch on files with the same bytes.
// Each times its work through bench::Seconds and compares the result with the target after the
// clock has stopped. A mismatch on either side sets one shared flag, which turns the whole
// benchmark into an error.
constexpr uint32_t kSize = 32u << 20;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A tool that is not on the path gives false before anything is spawned. The lookup is repeated on
// each call, so Bspatch has it inside its timed stretch.
bool Run(const std::string& tool, const std::vector<std::string>& arguments) {
    Zentrova::Platform::SpawnRequest request;
    if (!Zentrova::Platform::FindOnPath(tool.c_str(), &request.executable)) {
        return false;
    }
    // The tool's name goes in front because the first argument of a process is its own name.
    request.arguments = {tool};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    return bench::RunToEnd(request);
}

struct Fixture {
    ~Fixture() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string Path(const char* name) const { return folder + "/" + name; }

    std::string folder;
    std::string source;
    std::string target;
    std::string patch;  // ours
    bool ready = false;
};

Fixture& GetFixture() {
    static Fixture f;
    // A folder name means that the build was already tried, whether it worked or not, so a missing
    // tool is not looked for again; ready tells the two cases apart.
    if (!f.folder.empty()) {
        return f;
    }
    Zentrova::Platform::MakeTemporaryFolder("patch-bench-", &f.folder);
    std::mt19937 random(59);
    f.source.resize(kSize);
    // The letter changes every 97 bytes: 0 to 96 are 'a', 97 to 193 are 'b', and the cycle starts
    // again at 97 * 26 = 2522. About one byte in seven is random instead. The fixed seed gives the
    // same file on every run.
    for (size_t i = 0; i < kSize; ++i) {
        // Text-like bytes with runs, so the difference has both copies and changes.
        f.source[i] = static_cast<char>(random() % 7 == 0 ? random() : 'a' + (i / 97) % 26);
    }
    f.target = f.source;
    // Each pass overwrites one byte and inserts 21 bytes 17 places further on, then skips 65536 to
    // 69631 bytes. The target therefore grows past kSize, and later code has to use its own size.
    for (size_t at = 1000; at < f.target.size(); at += 65536 + random() % 4096) {
        f.target[at] = static_cast<char>(random());
        f.target.insert(at + 17, "a new version's bytes");
    }
    WriteAll(f.Path("old"), f.source);
    WriteAll(f.Path("new"), f.target);
    // bsdiff has to finish first, since the script reads the file it writes. If either fails,
    // ready stays false.
    if (!Run("bsdiff", {f.Path("old"), f.Path("new"), f.Path("bsdiff")}) ||
        !Run("python3", {std::string(PATCH_TEST_SCRIPTS) + "/bsdiff_to_variant.py", f.Path("bsdiff"), f.Path("variant")})) {
        return f;
    }
    using Zentrova::Patch::Testing::Bytes;
    const std::string variant = ReadAll(f.Path("variant"));
    const Bytes chunked = Zentrova::Patch::Testing::MakeChunkedPatch(
        Zentrova::Patch::kTransformBsdp, Bytes(variant.begin(), variant.end()), Bytes(f.source.begin(), f.source.end()),
        Bytes(f.target.begin(), f.target.end()));
    f.patch.assign(chunked.begin(), chunked.end());
    f.ready = true;
    return f;
}

// Copies the bytes, so the job works on memory apart from the fixture's strings and these stay
// intact for the next round.
Zentrova::Jobs::RefPtr<ManagedBuffer> BufferOf(const std::string& bytes) {
    Zentrova::Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer(static_cast<uint32_t>(bytes.size())));
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    return buffer;
}

double OurPatch(Fixture& f, bool* failed) {
    Zentrova::Jobs::RefPtr<PatchJob> job(new PatchJob(0));
    // The RefPtr that BufferOf returns ends with this statement, so the job depends on SetInput
    // keeping a reference of its own.
    job->SetInput(0, BufferOf(f.source).Get());
    job->SetInput(1, BufferOf(f.patch).Get());
    job->SetInput(2, new PatchJobParams("bench.dat", 0));
    bool ok = false;
    // Only Run is timed; copying the inputs into their buffers is already done.
    const double seconds = bench::Seconds([&] { ok = job->Run(); });
    // The cast gives null for a missing result or one of another type. The check below tests that
    // first, then the size, so memcmp reads no further than both buffers reach.
    auto* made = dynamic_cast<ManagedBuffer*>(job->GetResult());
    *failed = *failed || !ok || made == nullptr || made->size != f.target.size() ||
              std::memcmp(made->data, f.target.data(), made->size) != 0;
    return seconds;
}

double Bspatch(Fixture& f, bool* failed) {
    bool ok = false;
    // bspatch takes the old file, the new file and the patch, in that order. Reading "out" back
    // for the comparison is left out of the time.
    const double seconds = bench::Seconds([&] { ok = Run("bspatch", {f.Path("old"), f.Path("out"), f.Path("bsdiff")}); });
    *failed = *failed || !ok || ReadAll(f.Path("out")) != f.target;
    return seconds;
}

void BM_PatchJobAgainstBspatch(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (!f.ready) {
        state.SkipWithError("bsdiff, bspatch or python3 is missing, or the difference could not be made");
        return;
    }
    // Both sides only ever turn this on, so one bad round is still seen after the last.
    bool failed = false;
    bench::RunSideBySide(state, "patch job, bsdiff's difference of a 32 MiB file applied from memory",
                         "Debian's bspatch on the same difference, file to file, a process", bench::Rounds(5),
                         [&] { return OurPatch(f, &failed); }, [&] { return Bspatch(f, &failed); }, double(kSize));
    if (failed) {
        state.SkipWithError("a side made the wrong file");
    }
}
BENCHMARK(BM_PatchJobAgainstBspatch)->Apply(bench::InTurn);

}  // namespace
