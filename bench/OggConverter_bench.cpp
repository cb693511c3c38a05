// Both Ogg Vorbis decoders against Debian's oggdec on 5 minutes of stereo 44100 Hz that oggenc made,
// in turn in one run (bench/SideBySide.h). The archive decoder reads the Ogg file from one archive and
// writes the WAV into a new file of another; oggdec reads it from a file and writes the WAV to a file
// in the same folder. The in-memory decoder goes from bytes to a WAV image; oggdec then writes to
// /dev/null. oggdec's times include starting its process (a few milliseconds).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Shared/Shared/OggConverter/OggConverter.h"
#include "Shared/Shared/OggConverter/OggTestSupport.h"
#include "System/Kevra/ArchiveWrite.h"
#include "SideBySide.h"

namespace {

using Shared::OggTesting::Bytes;

constexpr const char* kOggName = "Sound\\long.ogg";
constexpr const char* kWavName = "Sound\\long.wav";
constexpr double kSeconds = 300;

// Made once; its folder goes at exit. The archives are opened and closed inside each benchmark, as
// the library must not close them itself at exit.
struct Fixture {
    Fixture() {
        ogg = Shared::OggTesting::Encode(folder, "long", 2, 44100, kSeconds, &error);
        if (!ogg.empty())
            wav = Shared::OggTesting::OggdecWav(folder, "long", ogg, &error);
        SFileHandle* file = nullptr;
        uint64_t source = 0;
        if (wav.empty() || !SFileCreateArchiveByPath(folder.Path("source.kvr").c_str(), 0, 0, &source, nullptr) ||
            !SFileCreateFile(source, kOggName, static_cast<uint32_t>(ogg.size()), 0, &file) ||
            !SFileWriteFile(file, ogg.data(), static_cast<uint32_t>(ogg.size()))) {
            error = error.empty() ? "cannot store the Ogg file in an archive" : error;
        }
        SFileCloseFile(file);
        SFileCloseArchive(source);
    }

    Shared::OggTesting::ScratchFolder folder;
    Bytes ogg;
    Bytes wav;  // oggdec's
    std::string error;
    int targets = 0;
};

Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

double RunOggdec(const Fixture& f, const std::string& out, std::string* error) {
    return bench::Seconds([&] {
        if (Shared::OggTesting::RunTool("oggdec", {"-Q", "-o", out, f.folder.Path("long.in.ogg")}, error) != 0 &&
            error->empty()) {
            *error = "oggdec failed";
        }
    });
}

void BM_InMemoryAgainstOggdec(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::string error;
    bool same = true;
    bench::RunSideBySide(
        state, "5 min stereo 44100 Hz, memory to a WAV image", "oggdec to /dev/null", bench::Rounds(5),
        [&] {
            Zentrova::Util::Buffer<0, unsigned char> out;
            const double seconds = bench::Seconds([&] {
                same = Shared::decode_ogg_vorbis(f.ogg.data(), f.ogg.size(), &out) && same;
            });
            same = same && out.size == f.wav.size() && std::equal(f.wav.begin(), f.wav.end(), out.data);
            return seconds;
        },
        [&] { return RunOggdec(f, "/dev/null", &error); }, double(f.wav.size()));
    if (!same || !error.empty())
        state.SkipWithError(!same ? "our WAV differs from oggdec's" : error.c_str());
}

void BM_ArchiveAgainstOggdec(benchmark::State& state) {
    Fixture& f = GetFixture();
    uint64_t source = 0;
    if (!f.error.empty() || !SFileOpenArchive(f.folder.Path("source.kvr").c_str(), 0, 0, &source)) {
        state.SkipWithError(f.error.empty() ? "cannot open the source archive" : f.error.c_str());
        return;
    }
    std::string error;
    bool ok = true;
    bench::RunSideBySide(
        state, "5 min stereo 44100 Hz, archive file to a new file of another archive", "oggdec file to file",
        bench::Rounds(5),
        [&] {
            // A new target each round; its closing write of the tables is not timed.
            const std::string path = f.folder.Path("cache-" + std::to_string(++f.targets) + ".kvr");
            uint64_t target = 0;
            ok = SFileCreateArchiveByPath(path.c_str(), 0, 0, &target, nullptr) && ok;
            const double seconds = bench::Seconds([&] {
                SFileHandle* file = nullptr;
                ok = SFileOpenFile(source, kOggName, 0, &file) && ok;
                ok = Shared::DecodeVorbisToWav(file, target, kWavName, 16384) && ok;
                SFileCloseFile(file);
            });
            SFileCloseArchive(target);
            std::remove(path.c_str());
            return seconds;
        },
        [&] { return RunOggdec(f, f.folder.Path("oggdec-run.wav"), &error); }, double(f.wav.size()));
    SFileCloseArchive(source);
    if (!ok || !error.empty())
        state.SkipWithError(!ok ? "the archive decode failed" : error.c_str());
}

BENCHMARK(BM_InMemoryAgainstOggdec)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveAgainstOggdec)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
