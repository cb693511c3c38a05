/*
 * Turns log extracts and a system profile into files in one temporary folder, made on first need,
 * and hands their paths to a report. Each finished file is recorded in made_, which RemoveFiles,
 * and so the destructor, works through; the paths handed out lead nowhere once this object is
 * gone. The three path members also mark which work is already done.
 */
#include "report-dialog/Attachments/AutoAttachments.h"

#include <cerrno>

#include "System/Platform/File.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "report-dialog/Core/SystemProfile.h"

namespace {

namespace Platform = Zentrova::Platform;

constexpr uint32_t kPrivateFile = 0600;

int64_t ProcessStartSeconds(uint32_t pid) {
    int64_t startNs = 0;
    // Zero and numbers above INT32_MAX are refused first, since the cast to a signed pid would
    // turn 4294967295 into -1.
    if (pid == 0 || pid > INT32_MAX || !Platform::ProcessStartUnixNs(static_cast<int32_t>(pid), &startNs)) {
        return 0;
    }
    return startNs / 1000000000;
}

// "SystemLog.txt" -> "SystemLog_XXXXXX.txt" and the length of its fixed end.
std::string UniquePattern(const std::string& name, size_t* suffixLength) {
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string suffix = dot == std::string::npos ? std::string() : name.substr(dot);
    *suffixLength = suffix.size();
    return stem + "_XXXXXX" + suffix;
}

}  // namespace

std::vector<std::string> OwnLogNames() { return {"zentrova", "duvaz"}; }

AttachmentSources DefaultAttachmentSources() { return AttachmentSources(); }

int64_t LogWindowForProcess(uint32_t pid, time_t now, const std::function<int64_t(uint32_t)>& processStart) {
    if (pid == 0) {
        return kLogWindowSeconds;
    }
    // A failed lookup gives 0, which makes the age the whole time since 1970 and so falls back to
    // 1800; a start in this very second or after now does too. A start 300 seconds ago gives 300.
    const int64_t start = processStart ? processStart(pid) : 0;
    const int64_t age = static_cast<int64_t>(now) - start;
    return age >= 1 && age <= kLogWindowSeconds ? age : kLogWindowSeconds;
}

AutoAttachments::AutoAttachments(AttachmentSources sources) : sources_(std::move(sources)) {
    if (!sources_.processStart) {
        sources_.processStart = &ProcessStartSeconds;
    }
}

AutoAttachments::~AutoAttachments() { RemoveFiles(); }

bool AutoAttachments::EnsureFolder() {
    return !folder_.empty() || Platform::MakeTemporaryFolder("ZentrovaError-", &folder_);
}

std::string AutoAttachments::WriteNamed(const std::string& name, const std::string& bytes) {
    if (!EnsureFolder()) {
        return {};
    }
    std::string path = folder_ + "/" + name;
    if (!Platform::WriteNewFile(path, bytes, kPrivateFile)) {
        // Only a taken name leads on to the unique one. That file was not made by this call, so it
        // must not be unlinked here.
        if (errno != EEXIST) {
            Platform::UnlinkPath(path.c_str());  // made, but not written whole
            return {};
        }
        size_t suffixLength = 0;
        path = folder_ + "/" + UniquePattern(name, &suffixLength);
        if (!Platform::WriteUniqueFile(&path, suffixLength, bytes, kPrivateFile)) {
            return {};
        }
    }
    made_.push_back(path);
    return path;
}

std::string AutoAttachments::GetSystemProfile() {
    if (!systemProfile_.empty()) {
        return systemProfile_;
    }
    if (!EnsureFolder()) {
        return {};
    }
    std::string path = folder_ + "/SystemProfile_XXXXXX.txt";
    // 4 is the length of ".txt", the fixed end behind the six X characters.
    if (!Platform::WriteUniqueFile(&path, 4, SystemProfileText(sources_.profileRoot), kPrivateFile)) {
        return {};
    }
    made_.push_back(path);
    systemProfile_ = path;
    return path;
}

std::string AutoAttachments::GetLogFile(const LogSource& source, const std::string& suggestedName,
                                        const LogFilter& filter, size_t maxCharacters) {
    // GetSystemLogData uses the limit only to size its read, so its text can still be longer and
    // is cut here.
    const std::string text =
        LastCharacters(GetSystemLogData(source, filter, maxCharacters, sources_.now()), maxCharacters);
    return WriteNamed(suggestedName, text);
}

void AutoAttachments::AddAutoAttachments(CReport* report) {
    const time_t now = sources_.now();
    LogFilter filter;
    filter.maxAgeSeconds = LogWindowForProcess(report->processId, now, sources_.processStart);
    filter.pid = report->processId;
    filter.names = OwnLogNames();
    // An empty path means not made yet, or failed: a later call tries a failed log again but does
    // not add a finished one twice.
    if (systemLog_.empty()) {
        systemLog_ = GetLogFile(sources_.systemLog, "SystemLog.txt", filter, kLogExtractCharacters);
        if (!systemLog_.empty()) {
            report->AddFile(systemLog_.c_str(), false);
        }
    }
    if (kernelLog_.empty()) {
        // Set only after the system extract is made, because both share this filter: kernel lines
        // name a process in their message, not in the field before the colon.
        filter.matchMessage = true;
        kernelLog_ = GetLogFile(sources_.kernelLog, "KernelLog.txt", filter, kLogExtractCharacters);
        if (!kernelLog_.empty()) {
            report->AddFile(kernelLog_.c_str(), false);
        }
    }
    const std::string profile = GetSystemProfile();
    if (!profile.empty()) {
        report->AddFile(profile.c_str(), false);
    }
}

void AutoAttachments::RemoveFiles() {
    // Files first, so that the folder is empty when it is removed.
    for (const std::string& path : made_) {
        Platform::UnlinkPath(path.c_str());
    }
    made_.clear();
    if (!folder_.empty()) {
        Platform::RemoveFolder(folder_.c_str());
        folder_.clear();
    }
    systemLog_.clear();
    kernelLog_.clear();
    systemProfile_.clear();
}
