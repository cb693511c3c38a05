// Where the installer's tome lies, and the stale bootstrap copies an earlier run left beside the
// running one. Runs on the thread that starts the engine.
#pragma once

#include <string>

// Names the temporary bootstrap copies of the installer.
inline constexpr char kBootstrapMarker[] = "Zentrova Installer Bootstrap - ";

// The tome path and the source folder from a tome path: the path when it names something (or always
// with installer argument 21), else the main bundle. Stale bootstrap copies beside the application
// folder are scheduled for deletion at shutdown; a link among them is scheduled itself, never walked.
void SetBootstrapPaths(const std::string& path);
std::string GetInstallerTomePath();
// Everything below the path (depth first; a link is an entry, never walked), then the path itself,
// for deletion at the engine's next shutdown.
void ScheduleTreeDeletionAtShutdown(const std::string& path);
