// The result of every installer step: a code of rising severity, a message, and an error id with an
// extra text that classify a failure for the usage events. A plain value, owned by one thread at a
// time; statuses cross threads only through a guarded queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int32_t kInstallerSuccess = 0;
inline constexpr int32_t kInstallerMessage = 1;
inline constexpr int32_t kInstallerWarning = 2;
inline constexpr int32_t kInstallerError = 3;
inline constexpr int32_t kInstallerCancel = 4;

// The error id of a status that names no specific failure, and the one of an error made from a text.
inline constexpr int32_t kInstallerNoErrorId = 100;
inline constexpr int32_t kInstallerTextErrorId = 111;

// The error id and the extra text that travel together.
struct InstallerStatusDetail {
    int32_t errorId = kInstallerNoErrorId;
    std::string extraText;
};

// {100, empty} and {111, empty}.
const InstallerStatusDetail& DefaultStatusDetail();
const InstallerStatusDetail& MadeErrorStatusDetail();

struct InstallerStatus {
    int32_t code = kInstallerSuccess;
    std::string message;
    int32_t errorId = kInstallerNoErrorId;
    std::string extraText;

    InstallerStatus() = default;
    InstallerStatus(int32_t code, std::string message, InstallerStatusDetail detail = {});
    InstallerStatus(const InstallerStatus&) = default;
    InstallerStatus(InstallerStatus&&) = default;

    // Takes code and message; the error id and extra text only while this status's own id is still
    // 100, so the first specific id a running status receives stays with it.
    InstallerStatus& operator=(const InstallerStatus& other);
    InstallerStatus& operator=(InstallerStatus&& other);

    // ERROR or CANCEL.
    bool IsFailure() const { return code > kInstallerWarning; }

    // ERROR with id 111 and an empty extra text.
    static void MakeErrorFromCString(InstallerStatus* out, const char* text);
    static void MakeError(InstallerStatus* out, const std::string& text);
    // ERROR and CANCEL become a WARNING with id 100 and no extra text; the message stays.
    static InstallerStatus ErrorToWarning(const InstallerStatus& status);
    // The rule of optional operations: WARNING and worse become SUCCESS with id 100 and no extra
    // text; the message stays.
    static InstallerStatus IgnoreFailure(const InstallerStatus& status);
};

// The one merge rule of the installer: next replaces held when its code is equal or higher, so the
// worst code wins and, among equal codes, the later one. Answers held.
InstallerStatus& MergeStatus(InstallerStatus& held, const InstallerStatus& next);

// CANCEL with the default detail.
InstallerStatus MakeCanceledStatus(const std::string& message);
// ERROR with the given detail.
InstallerStatus MakeInstallerErrorStatus(const std::string& message, const InstallerStatusDetail& detail);

// "SUCCESS", "MESSAGE", "WARNING", "ERROR", "CANCEL"; "UNKNOWN" for any other code.
const char* StatusCodeName(int32_t code);
// "<code name>: <message>".
std::string FormatStatusText(const InstallerStatus& status);

// The statuses of code 3 or more, in list order.
std::vector<InstallerStatus> CollectFailedStatuses(const std::vector<InstallerStatus>& statuses);
