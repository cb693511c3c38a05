// A test driver of the installer engine: sets the installer arguments from its command line, calls
// RunInstaller and exits with its result (0 installed, 1 failed, 2 cancelled), printing the progress
// record's error code and message when a run did not install. Test use only.
//
//   DuvazInstallerDriver --type <product type> --arg 17=<install folder> [--patch] [--arg <n>=<text>]...
//                        [--option <name>]...
//                        [--key <text>] [--key-url <url>]... [--cancel-before]
//                        [--cancel-at <fraction>] [--hold-at <fraction> <marker file>]
//                        [--next <the same options for another run in this process>]...
//                        [--analytics-url <url>]
//
// --cancel-at cancels through the progress record once the run's progress reaches the fraction;
// --hold-at writes the marker file at that point and then blocks the run forever (for a test that
// kills the process mid-run). Each run starts from cleared arguments; the exit code is the last run's.
// Usage reports go to a closed loopback port, so nothing leaves the machine, or to the loopback URL
// --analytics-url gives (sent before the program ends). The two options watch
// the run's progress in the shared progress record.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/RunInstaller.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/URL/URL.h"

namespace {

struct RunRequest {
    std::string productType;
    bool patchMode = false;
    bool hasOptions = false;
    std::vector<std::string> options;
    std::string key;
    std::vector<std::string> keyUrls;
    std::vector<std::pair<int, std::string>> arguments;
    bool cancelBefore = false;
    double cancelAt = -1;
    double holdAt = -1;
    std::string holdMarker;
};

int Usage(const char* problem) {
    std::fprintf(stderr,
                 "DuvazInstallerDriver: %s\n"
                 "usage: DuvazInstallerDriver --type <product type> --arg 17=<install folder> [--patch] [--arg <n>=<text>]... "
                 "[--option <name>]... [--key <text>] [--key-url <url>]... [--cancel-before] "
                 "[--cancel-at <fraction>] [--hold-at <fraction> <marker file>] [--next ...]\n",
                 problem);
    return 64;
}

bool ParseFraction(const char* text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0' && *out >= 0 && *out <= 1;
}

std::string g_analyticsUrl = "http://127.0.0.1:9";

// Without one the engine would look for the product at the top of the file system.
bool NamesInstallFolder(const RunRequest& request) {
    for (const auto& [number, text] : request.arguments) {
        if ((number == 17 || number == 30) && !text.empty()) {
            return true;
        }
    }
    return false;
}

// The requests of the command line, one per "--next"-separated group; false on a usage error.
bool ParseRequests(int argc, char** argv, std::vector<RunRequest>* requests, std::string* problem) {
    requests->emplace_back();
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        RunRequest& request = requests->back();
        const bool hasValue = i + 1 < argc;
        if (word == "--analytics-url" && hasValue) {
            g_analyticsUrl = argv[++i];
        } else if (word == "--next") {
            requests->emplace_back();
        } else if (word == "--patch") {
            request.patchMode = true;
        } else if (word == "--cancel-before") {
            request.cancelBefore = true;
        } else if (word == "--type" && hasValue) {
            request.productType = argv[++i];
        } else if (word == "--option" && hasValue) {
            request.hasOptions = true;
            request.options.push_back(argv[++i]);
        } else if (word == "--key" && hasValue) {
            request.key = argv[++i];
        } else if (word == "--key-url" && hasValue) {
            request.keyUrls.push_back(argv[++i]);
        } else if (word == "--cancel-at" && hasValue) {
            if (!ParseFraction(argv[++i], &request.cancelAt)) {
                *problem = "--cancel-at needs a fraction from 0 to 1";
                return false;
            }
        } else if (word == "--hold-at" && i + 2 < argc) {
            if (!ParseFraction(argv[++i], &request.holdAt)) {
                *problem = "--hold-at needs a fraction from 0 to 1";
                return false;
            }
            request.holdMarker = argv[++i];
        } else if (word == "--arg" && hasValue) {
            const std::string pair = argv[++i];
            const size_t equals = pair.find('=');
            char* end = nullptr;
            const long number = equals == std::string::npos ? -1 : std::strtol(pair.c_str(), &end, 10);
            if (equals == std::string::npos || end != pair.c_str() + equals || number < 0 ||
                number >= InstallerArgs::kCount) {
                *problem = "--arg needs <n>=<text> with n from 0 to " + std::to_string(InstallerArgs::kCount - 1);
                return false;
            }
            request.arguments.emplace_back(static_cast<int>(number), pair.substr(equals + 1));
        } else {
            *problem = "unknown or incomplete option " + word;
            return false;
        }
    }
    for (const RunRequest& request : *requests) {
        if (request.productType.empty()) {
            *problem = "every run needs --type";
            return false;
        }
        if (!NamesInstallFolder(request)) {
            *problem = "every run needs its install folder: --arg 17=<folder> (or --arg 30=<folder> for a simple patch)";
            return false;
        }
    }
    return true;
}

// The run in progress, read on the engine's threads.
std::atomic<const RunRequest*> g_current{nullptr};
std::atomic<bool> g_acted{false};

// Called with the run's progress (on the engine's threads).
void OnProgress(double fraction) {
    const RunRequest* request = g_current.load();
    if (request == nullptr || g_acted.load()) {
        return;
    }
    if (request->holdAt >= 0 && fraction >= request->holdAt && !g_acted.exchange(true)) {
        std::ofstream(request->holdMarker) << fraction << "\n";
        std::fflush(stdout);
        for (;;) {
            ::pause();
        }
    }
    if (request->cancelAt >= 0 && fraction >= request->cancelAt && !g_acted.exchange(true)) {
        InstallerProgressStatus::SetCancelled(true);
    }
}

int32_t RunOnce(const RunRequest& request) {
    static const int owner = 0;
    // Held from before the arguments are set until the run has returned, as every caller does.
    const auto engine = ReserveInstallerEngine();
    InstallerProgressStatus::Reset(&owner);
    InstallerArgs::Clear();
    for (const auto& [number, text] : request.arguments) {
        InstallerArgs::Set(text.c_str(), number);
    }
    g_current = &request;
    g_acted = false;
    const InstallerProgressStatus::ProgressCallback progress = OnProgress;
    InstallerProgressStatus::SetProgressCallback(&progress);
    if (request.cancelBefore) {
        InstallerProgressStatus::SetCancelled(true);
    }
    const int32_t result = RunInstaller(request.productType.c_str(), request.hasOptions ? &request.options : nullptr,
                                        request.key, request.keyUrls, request.patchMode);
    InstallerProgressStatus::SetProgressCallback(nullptr);
    g_current = nullptr;
    std::printf("DRIVER RESULT %d\n", result);
    if (result != 0) {
        std::printf("DRIVER ERROR %d %s\n", InstallerProgressStatus::GetFailureCode(),
                    InstallerProgressStatus::GetErrorMessage().c_str());
    }
    std::fflush(stdout);
    InstallerProgressStatus::ReleaseOwner(&owner);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<RunRequest> requests;
    std::string problem;
    if (!ParseRequests(argc, argv, &requests, &problem)) {
        return Usage(problem.c_str());
    }
    if (g_analyticsUrl.rfind("http://127.0.0.1:", 0) != 0 ||
        g_analyticsUrl.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789:/._-") != std::string::npos) {
        return Usage("--analytics-url must be an http://127.0.0.1:<port> URL");
    }
    Duvaz::Settings::Instance().SetConfigXml("<settings><setting name=\"analytics_url\" value=\"" + g_analyticsUrl +
                                             "\"/><setting name=\"tracker_stats_url\" value=\"" + g_analyticsUrl +
                                             "/announce\"/></settings>");
    Zentrova::URL::InitializeClientLibrary();
    Duvaz::UsageTracker::Instance().Start("enUS");
    int32_t result = 1;
    for (const RunRequest& request : requests) {
        result = RunOnce(request);
    }
    Duvaz::UsageTracker::Instance().Stop();
    return result;
}
