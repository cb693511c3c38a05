#include "System/Status/InstallerStatus.h"

#include <utility>

#include "System/Lock/Lock.h"

namespace {

const InstallerStatusDetail kDefaultDetail{};

InstallerStatusDetail* g_madeErrorDetail = nullptr;
Zentrova::Lock::OnceFlag g_madeErrorOnce;

void BuildMadeErrorDetail(void*) {
    static InstallerStatusDetail detail{kInstallerTextErrorId, ""};
    g_madeErrorDetail = &detail;
}

constexpr const char* kCodeNames[] = {"SUCCESS", "MESSAGE", "WARNING", "ERROR", "CANCEL"};

}  // namespace

const InstallerStatusDetail& DefaultStatusDetail() { return kDefaultDetail; }

const InstallerStatusDetail& MadeErrorStatusDetail() {
    Zentrova::Lock::CallOnce(&g_madeErrorOnce, &BuildMadeErrorDetail, nullptr);
    return *g_madeErrorDetail;
}

InstallerStatus::InstallerStatus(int32_t code, std::string message, InstallerStatusDetail detail)
    : code(code), message(std::move(message)), errorId(detail.errorId), extraText(std::move(detail.extraText)) {}

InstallerStatus& InstallerStatus::operator=(const InstallerStatus& other) {
    if (this == &other) {
        return *this;
    }
    code = other.code;
    message = other.message;
    if (errorId == kInstallerNoErrorId) {
        errorId = other.errorId;
        extraText = other.extraText;
    }
    return *this;
}

InstallerStatus& InstallerStatus::operator=(InstallerStatus&& other) {
    if (this == &other) {
        return *this;
    }
    code = other.code;
    message = std::move(other.message);
    if (errorId == kInstallerNoErrorId) {
        errorId = other.errorId;
        extraText = std::move(other.extraText);
    }
    return *this;
}

void InstallerStatus::MakeErrorFromCString(InstallerStatus* out, const char* text) {
    const InstallerStatusDetail& detail = MadeErrorStatusDetail();
    out->code = kInstallerError;
    out->message = text != nullptr ? text : "";
    out->errorId = detail.errorId;
    out->extraText = detail.extraText;
}

void InstallerStatus::MakeError(InstallerStatus* out, const std::string& text) {
    MakeErrorFromCString(out, text.c_str());
}

InstallerStatus InstallerStatus::ErrorToWarning(const InstallerStatus& status) {
    InstallerStatus result(status);
    if (result.code > kInstallerWarning) {
        result.code = kInstallerWarning;
        result.errorId = kInstallerNoErrorId;
        result.extraText.clear();
    }
    return result;
}

InstallerStatus InstallerStatus::IgnoreFailure(const InstallerStatus& status) {
    InstallerStatus result(status);
    if (result.code >= kInstallerWarning) {
        result.code = kInstallerSuccess;
        result.errorId = kInstallerNoErrorId;
        result.extraText.clear();
    }
    return result;
}

InstallerStatus& MergeStatus(InstallerStatus& held, const InstallerStatus& next) {
    if (next.code >= held.code) {
        held = next;
    }
    return held;
}

InstallerStatus MakeCanceledStatus(const std::string& message) {
    return InstallerStatus(kInstallerCancel, message, DefaultStatusDetail());
}

InstallerStatus MakeInstallerErrorStatus(const std::string& message, const InstallerStatusDetail& detail) {
    return InstallerStatus(kInstallerError, message, detail);
}

const char* StatusCodeName(int32_t code) {
    return code >= kInstallerSuccess && code <= kInstallerCancel ? kCodeNames[code] : "UNKNOWN";
}

std::string FormatStatusText(const InstallerStatus& status) {
    return std::string(StatusCodeName(status.code)) + ": " + status.message;
}

std::vector<InstallerStatus> CollectFailedStatuses(const std::vector<InstallerStatus>& statuses) {
    std::vector<InstallerStatus> failed;
    for (const InstallerStatus& status : statuses) {
        if (status.code >= kInstallerError) {
            failed.push_back(status);
        }
    }
    return failed;
}
