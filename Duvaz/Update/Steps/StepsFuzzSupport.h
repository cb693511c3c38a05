// What the update steps' fuzz targets share (each includes it once: it holds their set-up): a
// scratch folder made the process's TMPDIR, so that every temporary folder a step makes lands in
// it; an engine whose runs report progress, answer a set result and keep the installer arguments;
// and a listener that checks what a step reports.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "Duvaz/Update/Steps/StepDownload.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Log/Log.h"

namespace Duvaz::StepsFuzzing {

inline void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

inline std::string& Root() {
    static std::string root;
    return root;
}

inline void RemoveRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(Root(), ignored);
}

// Once, from the LLVMFuzzerInitialize below.
inline void Initialize() {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    // The failures a step reports would go out as usage hits, to hosts looked up on the network.
    UsageTracker::Instance().Stop();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/duvaz-steps-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    Root() = pattern;
    ::setenv("TMPDIR", pattern.c_str(), 1);
    std::atexit(RemoveRoot);
}

// The bits of an input's steering byte.
enum Steering : uint8_t {
    kFetchFails = 1,
    kDownloadDoesNotStart = 2,
    kSigned = 4,
    kDownloadFails = 8,
    kEngineInstalls = 16,
    kSizeUnknown = 32,
};

// What a look at the download reads once it is over: all of wanted done, or the error 2300.
inline StepDownload::Reading DownloadEnd(uint8_t steering, int64_t wanted) {
    StepDownload::Reading reading;
    reading.code = (steering & kDownloadFails) != 0 ? 2300 : 0;
    reading.wantedBytes = wanted;
    reading.doneBytes = wanted;
    reading.progress = 1.0;
    return reading;
}

// An input as the step targets take it: a JSON text up to the first zero byte, then a byte that
// steers the fakes, then the bytes a fetch brings.
struct Input {
    bool valid = false;  // the text is a JSON object
    json::Object body;   // empty unless valid
    uint8_t steering = 0;
    std::string fetched;
};

inline Input SplitInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string_view rest = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    Input out;
    const JsonDocument document(input.substr(0, split));
    out.valid = document.IsValid();
    if (out.valid) {
        out.body = document.GetObject();
    }
    if (!rest.empty()) {
        out.steering = static_cast<uint8_t>(rest[0]);
        out.fetched = std::string(rest.substr(1));
    }
    return out;
}

// The entries left in the scratch folder, those named in kept aside.
inline std::vector<std::string> Leftovers(const std::vector<std::string>& kept = {}) {
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Root(), error)) {
        const std::string name = entry.path().filename().string();
        bool keep = false;
        for (const std::string& k : kept) {
            keep = keep || k == name;
        }
        if (!keep) {
            left.push_back(name);
        }
    }
    return left;
}

// path, made lexically normal, is folder itself or below it.
inline bool IsWithin(const std::string& path, const std::string& folder, bool strictly) {
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    const std::filesystem::path base = std::filesystem::path(folder).lexically_normal();
    const std::filesystem::path relative = normal.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") {
        return false;
    }
    return !strictly || relative != ".";
}

struct Engine {
    int32_t result = 1;
    int runs = 0;
    std::vector<std::string> args;

    static Engine& Instance() {
        static Engine engine;
        return engine;
    }
    static int32_t Run(const char*, const std::vector<std::string>*, const std::string&,
                       const std::vector<std::string>&, bool) {
        Engine& engine = Instance();
        ++engine.runs;
        engine.args.clear();
        for (int number = 0; number < InstallerArgs::kCount; ++number) {
            engine.args.emplace_back(InstallerArgs::Get(number));
        }
        // A run reports its progress to the step, through its end.
        InstallerProgressStatus::SetProgress(0.5f);
        InstallerProgressStatus::SetProgress(1.0f);
        return engine.result;
    }
    void Reset(int32_t withResult) {
        result = withResult;
        runs = 0;
        args.clear();
        SetInstallerRun(&Engine::Run);
    }
};

// A step ends once at most (an error or its completion), and its progress never runs backwards.
class CheckingListener : public UpdateListener {
public:
    void OnError(int32_t, int32_t code) override {
        Require(code != 0);
        ++ends;
    }
    void OnImpediment(int32_t, int32_t) override {}
    void OnProgress(int32_t, ReportingStages, int64_t bytes) override {
        if (monotonic) {
            Require(bytes >= last);
        }
        last = bytes;
        Require(ends == 0);
    }
    void OnInitialized(int32_t, const std::vector<int64_t>&, double) override {}
    void OnSectionComplete(int32_t, int32_t) override {}
    void OnComplete(int32_t) override { ++ends; }

    bool monotonic = true;
    int64_t last = INT64_MIN;
    int ends = 0;
};

}  // namespace Duvaz::StepsFuzzing

// A target includes this header once: its set-up is this one.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    Duvaz::StepsFuzzing::Initialize();
    return 0;
}
