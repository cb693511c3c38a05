// How a file or folder an install creates is treated at uninstall, read from the "uninstall" and
// "option_message" attributes and checked against the kind of object created.
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"

struct UninstallInfo {
    enum Type : int32_t { kNormal = 0, kSkip = 1, kDefer = 2, kRecursive = 3, kForceRecursive = 4 };

    int32_t type = kNormal;
    std::string optionMessage;
    std::string note;

    // "normal", "skip", "defer", "recursive", "force_recursive" (exact); anything else leaves
    // normal and answers an ERROR.
    InstallerStatus SetUninstallType(const char* text);
    // Files, shortcuts, manifests and repack targets: no recursive type, no option message.
    InstallerStatus ValidateForFile() const;
    // Folders: an option message only with a recursive type.
    InstallerStatus ValidateForFolder() const;
    bool HasOptionMessage() const { return !optionMessage.empty(); }
    bool ShouldUninstall() const { return type != kSkip; }
    bool IsRecursive() const { return type == kRecursive || type == kForceRecursive; }
    // The record as file-list attribute text; empty for normal.
    std::string ToAttributeString() const;

    static const UninstallInfo& Normal();
    static const UninstallInfo& Defer();
    static const UninstallInfo& Recursive();
    static const UninstallInfo& ForceRecursive();
};
