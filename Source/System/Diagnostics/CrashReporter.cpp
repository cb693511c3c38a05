/*
 * Finds and checks the application that receives crash reports, gathers its settings and starts it
 * when a crash is handled. Set-up fills one CrashHandlerState: the application is chosen by search
 * or by path, and Enable stores the callback and arms the handler. At a crash, control enters
 * OnCrash and goes through the global reporter to Report, which has the report written and passes
 * its path to LaunchReportApplication; that builds the argument list and hands it to StartProgram.
 * Once the reporter is destroyed, OnCrash only ends the process.
 */
#include "System/Diagnostics/CrashReporter.h"

#include <cstring>

#include "System/File/Path.h"
#include "System/Platform/Crash.h"
#include "System/Platform/Process.h"

namespace Zentrova::Diagnostics {

namespace {

CrashReporter* g_instance = nullptr;

constexpr char kLogIdent[] = "CrashReporter";

// Owned by this user or by root, and writable by no one else.
bool SafeOwnership(const Platform::PathFacts& facts) {
    // 022 covers the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020
    // and fails.
    return (facts.owner == Platform::EffectiveUserId() || facts.owner == 0) && (facts.mode & 022) == 0;
}

}  // namespace

bool CheckReportExecutable(const char* program) {
    Platform::PathFacts facts;
    return program != nullptr && Platform::ReadPathFacts(program, &facts) && facts.isRegular &&
           (facts.mode & 0100) != 0 && SafeOwnership(facts);
}

bool CheckReportProgram(const char* bundle, std::string* program) {
    Platform::PathFacts facts;
    if (bundle == nullptr || !Platform::ReadPathFacts(bundle, &facts) || !facts.isFolder || !SafeOwnership(facts)) {
        return false;
    }
    std::string executable;
    // *program is written only after this check too, so the caller's string keeps its old value on
    // failure.
    if (!Platform::BundleExecutablePath(bundle, &executable) || !CheckReportExecutable(executable.c_str())) {
        return false;
    }
    *program = executable;
    return true;
}

CrashReporter* CrashReporter::Instance() {
    if (g_instance == nullptr) {
        g_instance = new CrashReporter;
    }
    return g_instance;
}

void CrashReporter::Destroy() {
    delete g_instance;
    g_instance = nullptr;
}

void CrashReporter::SetSearchFlags(bool lookInParentFolder, bool lookInContentsMacOS) {
    lookInParentFolder_ = lookInParentFolder;
    lookInContentsMacOS_ = lookInContentsMacOS;
}

bool CrashReporter::TrySetReportApplication(const char* path) {
    std::string program;
    if (!CheckReportProgram(path, &program)) {
        return false;
    }
    // Both fields change together and only after the check, so a refused candidate leaves an
    // earlier choice in place and callers can try several bases in turn.
    state_.reportApplicationPath = path;
    state_.reportExecutable = program;
    return true;
}

bool CrashReporter::FindReportApplication(const char* base, const char* name) {
    if (base == nullptr || name == nullptr) {
        return false;
    }
    char candidate[1024];
    File::JoinPath(candidate, sizeof(candidate), base, name);
    return TrySetReportApplication(candidate);
}

bool CrashReporter::SetReportApplication(const char* path) {
    if (path == nullptr) {
        return false;
    }
    state_.reportApplicationPath = path;
    std::string program;
    // A bundle without a program still replaces the earlier choice; the empty executable then
    // makes LaunchReportApplication refuse.
    state_.reportExecutable = Platform::BundleExecutablePath(path, &program) ? program : std::string();
    return true;
}

void CrashReporter::SetAutoSubmit(bool value) {
    state_.autoSubmit = value;
}

void CrashReporter::AddAttachment(const char* path) {
    if (path != nullptr) {
        state_.attachments.emplace_back(path);
    }
}

bool CrashReporter::Enable(CrashInfoCallback infoCallback, bool disabled) {
    // The callback goes in before the handler is armed, since a crash may arrive as soon as
    // InstallCrashHandler has run, and Report reads it.
    state_.infoCallback = infoCallback;
    PrepareCrashReportClock();
    InstallCrashHandler(&CrashReporter::OnCrash, disabled);
    return true;
}

bool CrashReporter::Report(const CrashInfo* crash) {
    CrashReportInfo info;
    if (!WriteCrashReport(state_.infoCallback, crash, &info)) {
        return false;
    }
    const bool started = LaunchReportApplication(state_, &info);
    if (!started) {
        Platform::WriteSystemLog(kLogIdent, "Failed to execute Zentrova Error!");
    }
    return started;
}

int32_t CrashReporter::OnCrash(const CrashInfo* crash) {
    // Reads g_instance directly rather than through Instance(), which would allocate a reporter in
    // the middle of a crash.
    if (g_instance != nullptr) {
        g_instance->Report(crash);
    }
    Platform::ExitImmediately(1);
}

size_t BuildReportArguments(const CrashHandlerState& state, const char* reportPath, const char** out, size_t capacity) {
    // The entries are borrowed pointers into state and reportPath, not copies, so both must stay
    // unchanged until the program is started.
    size_t n = 0;
    auto add = [&n, out, capacity](const char* argument) {
        if (n < capacity) {
            out[n++] = argument;
        }
    };
    add(reportPath);
    add("-simple");
    if (state.autoSubmit) {
        add("-auto");
    }
    for (const std::string& attachment : state.attachments) {
        add("-attachment");
        add(attachment.c_str());
    }
    return n;
}

bool LaunchReportApplication(const CrashHandlerState& state, const CrashReportInfo* info) {
    if (info == nullptr || info->projectId == -1) {
        return false;
    }
    Platform::PathFacts report;
    if (Platform::ReadPathFacts(info->reportPath, &report) && report.isFolder) {
        return false;
    }
    // Checked again because the file may have changed since start-up, and SetReportApplication
    // stores it unchecked.
    if (state.reportExecutable.empty() || !CheckReportExecutable(state.reportExecutable.c_str())) {
        return false;
    }
    const char* arguments[kMaxLaunchArguments];
    const size_t count = BuildReportArguments(state, info->reportPath, arguments, kMaxLaunchArguments);
    return StartProgram(state.reportExecutable.c_str(), arguments, count) > 0;
}

int32_t StartProgram(const char* program, const char* const* arguments, size_t count) {
    // Two slots more than the arguments: the program's own name in front and the null that ends
    // the vector.
    char* argv[kMaxLaunchArguments + 2];
    size_t n = 0;
    argv[n++] = const_cast<char*>(program);
    for (size_t i = 0; i < count && i < kMaxLaunchArguments; ++i) {
        argv[n++] = const_cast<char*>(arguments[i]);
    }
    argv[n] = nullptr;
    const int32_t pid = Platform::StartProgramVector(program, argv);
    if (pid < 0) {
        Platform::WriteSystemLog(kLogIdent, "Fork failure!");
    }
    return pid;
}

}  // namespace Zentrova::Diagnostics
