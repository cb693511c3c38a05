// The front end of crash reporting: one reporter per process that knows the report application,
// holds the report settings, arms the crash handler with its own callback and, when a crash comes,
// has the report written and starts the application with the report's path, then ends the process
// with status 1.
//
// The report application is looked for at one place only, "<base folder>/<name>" (a bundle folder),
// and its program "<name>/Contents/MacOS/<name without .app>" is taken only when it is a regular
// executable file of this user (or of root) that no one else may change, in a bundle folder that no
// one else may change. It is started with execv and an argument vector, never through a search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Diagnostics/CrashReport.h"

namespace Zentrova::Diagnostics {

// What the launch needs; filled at start-up, only read during a crash.
struct CrashHandlerState {
    std::vector<std::string> attachments;
    CrashInfoCallback infoCallback = nullptr;
    std::string reportApplicationPath;  // the bundle folder
    std::string reportExecutable;       // its program
    bool autoSubmit = false;            // pass "-auto"
};

// At most this many arguments follow the program's own name; later ones are dropped.
inline constexpr size_t kMaxLaunchArguments = 30;

class CrashReporter {
public:
    // The process's reporter, made on first use; Destroy frees it (a later Instance makes a new one).
    static CrashReporter* Instance();
    static void Destroy();

    // Kept for the callers' sake; the search looks at one place whatever they say.
    void SetSearchFlags(bool lookInParentFolder, bool lookInContentsMacOS);
    // Takes the path when it is a bundle folder whose program passes the checks above.
    bool TrySetReportApplication(const char* path);
    // TrySetReportApplication of base joined with name.
    bool FindReportApplication(const char* base, const char* name);
    // Stores the path without a look at the folder (the program is still checked at launch); false
    // for null.
    bool SetReportApplication(const char* path);
    void SetAutoSubmit(bool value);
    void AddAttachment(const char* path);
    // Stores the info callback and installs the crash handler with OnCrash.
    bool Enable(CrashInfoCallback infoCallback, bool disabled = false);

    // Writes the report and starts the application; whether it was started.
    bool Report(const CrashInfo* crash);
    // The crash callback: Report, then the process ends at once with status 1.
    static int32_t OnCrash(const CrashInfo* crash);

    const CrashHandlerState& State() const { return state_; }
    bool LooksInParentFolder() const { return lookInParentFolder_; }
    bool LooksInContentsMacOS() const { return lookInContentsMacOS_; }

private:
    CrashHandlerState state_;
    bool lookInParentFolder_ = false;
    bool lookInContentsMacOS_ = false;
};

// Whether program is a regular executable file of this user (or of root) that no one else may change.
bool CheckReportExecutable(const char* program);
// The program of a bundle folder when it passes the checks; false otherwise.
bool CheckReportProgram(const char* bundle, std::string* program);
// The application's arguments after its name: the report path, "-simple", "-auto" when set, then
// "-attachment" and the path of each attachment; at most capacity (kMaxLaunchArguments) entries.
size_t BuildReportArguments(const CrashHandlerState& state, const char* reportPath, const char** out, size_t capacity);
// Starts the state's program with the report; false (nothing started) when the info is missing, has
// no project, names a folder, or the program no longer passes the checks.
bool LaunchReportApplication(const CrashHandlerState& state, const CrashReportInfo* info);
// Starts program with the arguments after its name (at most kMaxLaunchArguments); the child's id, or
// -1 when no process could be made. A child that cannot run the program ends with status 1.
int32_t StartProgram(const char* program, const char* const* arguments, size_t count);

}  // namespace Zentrova::Diagnostics
