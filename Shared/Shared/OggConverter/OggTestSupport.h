// Ogg Vorbis files for the converter's tests and benchmarks, made by Debian's oggenc from generated
// samples, and the WAV files Debian's oggdec makes of them (the reference our decoders must match).
// No test framework here: failures come back as empty results with a reason.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"

namespace Shared::OggTesting {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program found on $PATH to its end, its output discarded; its exit code, or -1 when it could
// not be run or ran past two minutes (then killed).
inline int RunTool(const char* name, const std::vector<std::string>& arguments, std::string* why) {
    Zentrova::Platform::SpawnRequest request;
    if (!Zentrova::Platform::FindOnPath(name, &request.executable)) {
        *why = std::string(name) + " is not installed (scripts/install-deps installs vorbis-tools)";
        return -1;
    }
    request.arguments = {name};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.captureOutput = true;
    int32_t pid = 0;
    int output = -1;
    if (!Zentrova::Platform::SpawnProcess(request, &pid, &output)) {
        *why = std::string("cannot start ") + name;
        return -1;
    }
    char sink[4096];
    while (read(output, sink, sizeof(sink)) > 0) {
    }
    close(output);
    int32_t exitCode = -1;
    if (Zentrova::Platform::WaitChild(pid, 120000, &exitCode) != 1) {
        Zentrova::Platform::KillProcess(pid);
        Zentrova::Platform::WaitChild(pid, -1, &exitCode);
        *why = std::string(name) + " did not end";
        return -1;
    }
    if (exitCode != 0)
        *why = std::string(name) + " exited with " + std::to_string(exitCode);
    return exitCode;
}

// Interleaved 16-bit little-endian samples: a chord per channel, slowly swept, with a little noise so
// the encoder has real work.
inline Bytes MakePcm(int channels, int rate, double seconds) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    Bytes pcm(frames * channels * 2);
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        for (int c = 0; c < channels; ++c) {
            const double base = 220.0 * (c + 1) * (1.0 + 0.1 * std::sin(t * 0.7));
            noise = noise * 1103515245u + 12345u;
            const double value = 7000.0 * std::sin(2 * M_PI * base * t) + 3000.0 * std::sin(2 * M_PI * base * 1.5 * t) +
                                 300.0 * (double(noise >> 16) / 32768.0 - 1.0);
            const int16_t sample = static_cast<int16_t>(value);
            pcm[(i * channels + c) * 2] = static_cast<uint8_t>(sample);
            pcm[(i * channels + c) * 2 + 1] = static_cast<uint8_t>(uint16_t(sample) >> 8);
        }
    }
    return pcm;
}

// A private folder removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() { Zentrova::Platform::MakeTemporaryFolder("ogg-converter-", &path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    bool Ok() const { return !path_.empty(); }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// oggenc's encoding of seconds of generated samples; empty (why says so) when it fails. Each stream
// gets a serial number of its own: oggenc's own pick comes from the clock and the process number, and
// two runs a second and a process apart can draw the same one, which makes a chain of them one link.
inline Bytes Encode(const ScratchFolder& folder, const std::string& name, int channels, int rate, double seconds,
                    std::string* why) {
    if (!folder.Ok()) {
        *why = "no scratch folder";
        return {};
    }
    const std::string raw = folder.Path(name + ".raw");
    const std::string ogg = folder.Path(name + ".ogg");
    WriteBytes(raw, MakePcm(channels, rate, seconds));
    static std::atomic<int> lastSerial{0};
    const std::string serial = std::to_string(++lastSerial);
    if (RunTool("oggenc", {"-Q", "--serial=" + serial, "--raw", "--raw-bits=16", "--raw-endianness=0", "--raw-chan=" + std::to_string(channels),
                           "--raw-rate=" + std::to_string(rate), "-o", ogg, raw},
                why) != 0) {
        return {};
    }
    return ReadBytes(ogg);
}

// oggdec's WAV of ogg; empty (why says so) when it fails.
inline Bytes OggdecWav(const ScratchFolder& folder, const std::string& name, const Bytes& ogg, std::string* why) {
    if (!folder.Ok()) {
        *why = "no scratch folder";
        return {};
    }
    const std::string in = folder.Path(name + ".in.ogg");
    const std::string out = folder.Path(name + ".oggdec.wav");
    WriteBytes(in, ogg);
    if (RunTool("oggdec", {"-Q", "-o", out, in}, why) != 0)
        return {};
    return ReadBytes(out);
}

}  // namespace Shared::OggTesting
