#include "Duvaz/Versioning/ToolVersioner.h"

#include "Duvaz/Log/Log.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "System/File/Path.h"

namespace Duvaz {

namespace {

constexpr size_t kCdnRecord = 0;
constexpr size_t kCfgRecord = 1;
constexpr size_t kPatchRecord = 2;
constexpr size_t kBlobRecord = 3;

}  // namespace

ToolRemoteVersioner::ToolRemoteVersioner(std::string url, std::string product, int32_t fixedBuild)
    : BaseRemoteVersioner(std::move(url), std::string(), product),
      RemoteInstructions(product),
      fixedBuild_(fixedBuild) {}

ToolRemoteVersioner::ToolRemoteVersioner(std::string url, std::string product, ReportedBuildFunction reportedBuild)
    : BaseRemoteVersioner(std::move(url), std::string(), product),
      RemoteInstructions(product),
      reportedBuildFunction_(std::move(reportedBuild)) {}

ToolRemoteVersioner::ToolRemoteVersioner(std::vector<VersionSource> sources, ReportedBuildFunction reportedBuild)
    : BaseRemoteVersioner(sources.front().url, std::string(), sources.front().product),
      RemoteInstructions(sources.front().product),
      reportedBuildFunction_(std::move(reportedBuild)),
      sources_(std::move(sources)) {}

int32_t ToolRemoteVersioner::Query() {
    fallback_ = false;
    int32_t result = BaseRemoteVersioner::Query();
    if (result != kVersionerOk) {
        fallback_ = true;
        result = BaseRemoteVersioner::Query();
        if (result != kVersionerOk) {
            return result;
        }
    }
    return sources_.size() >= 2 ? QueryAlternates() : kVersionerOk;
}

int32_t ToolRemoteVersioner::QueryAlternates() {
    if (alternates_.empty()) {
        const int32_t build = patchInfo_.latestBuild >= 1 ? patchInfo_.latestBuild : reportedBuild_;
        for (size_t i = 1; i < sources_.size(); ++i) {
            alternates_.emplace_back(new ToolRemoteVersioner(sources_[i].url, sources_[i].product, build));
        }
    }
    for (const ToolRemoteVersionerPtr& alternate : alternates_) {
        const int32_t result = alternate->Query();
        if (result != kVersionerOk) {
            return result;
        }
    }
    return kVersionerOk;
}

bool ToolRemoteVersioner::IsSameSource(const RemoteVersioner* other) const {
    const auto* tool = dynamic_cast<const ToolRemoteVersioner*>(other);
    if (tool == nullptr || tool->GetUrl() != GetUrl()) {
        return false;
    }
    if (!reportedBuildFunction_) {
        return tool->GetProgram() == GetProgram() && tool->fixedBuild_ == fixedBuild_;
    }
    return tool->reportedBuild_ == reportedBuildFunction_(tool->fallback_);
}

ToolRemoteVersionerPtr ToolRemoteVersioner::SelectNewest(ToolRemoteVersioner* versioner) {
    ToolRemoteVersionerPtr newest(versioner);
    if (versioner == nullptr) {
        return newest;
    }
    for (const ToolRemoteVersionerPtr& alternate : versioner->alternates_) {
        if (alternate->patchInfo_.latestBuild > newest->patchInfo_.latestBuild) {
            newest = alternate;
        }
    }
    return newest;
}

bool ToolRemoteVersioner::IsUpToDate(const Version::VersionNumber& version) const {
    return version.build >= patchInfo_.latestBuild;
}

bool ToolRemoteVersioner::IsBelowMinimum(const Version::VersionNumber& version) const {
    return version.build < patchInfo_.minimumBuild;
}

void ToolRemoteVersioner::BuildRequest(const std::string& /*query*/) {
    if (reportedBuildFunction_) {
        reportedBuild_ = reportedBuildFunction_(fallback_);
    } else {
        reportedBuild_ = fallback_ ? 1 : fixedBuild_;
    }
    records.assign(4, Versioning::Record());
    AddCdnRecord(records[kCdnRecord]);
    Versioning::Record& cfg = records[kCfgRecord];
    Versioning::GetRecordField(cfg, 3) = "1";
    Versioning::GetRecordField(cfg, 0) = "Rero";
    Versioning::GetRecordField(cfg, 1) = "cfg";
    Versioning::Record& patch = records[kPatchRecord];
    Versioning::GetRecordField(patch, 3) = std::to_string(reportedBuild_);
    Versioning::GetRecordField(patch, 0) = GetProgram();
    Versioning::GetRecordField(patch, 1) = GetPlatformName();
    AddBlobRecord(records[kBlobRecord], Versioning::AgentBuildTypeText());
}

bool ToolRemoteVersioner::ApplyAnswer() {
    if (records.size() < 4) {
        LogPrintf(kAgentErrorsLog, 0, "%s\n",
                  "Insufficient patch information available - Please update the patch service server.");
        return false;
    }
    cdnList = records[kCdnRecord].value;
    cfgText = records[kCfgRecord].value;
    if (!ParseBlobAnswer(records[kBlobRecord].value)) {
        return false;
    }
    const std::string& value = records[kPatchRecord].value;
    return value.empty() || ApplyPatchAnswer(value);
}

bool ToolRemoteVersioner::ApplyPatchAnswer(const std::string& value) {
    size_t start = 0;
    // The next field when a ';' ends it; false leaves that field and the later ones alone.
    const auto next = [&](std::string* field) {
        const size_t end = value.find(';', start);
        if (end == std::string::npos) {
            return false;
        }
        *field = value.substr(start, end - start);
        start = end + 1;
        return true;
    };
    std::string field;
    if (!next(&field)) {
        return false;
    }
    patchInfo_.incrementalUrl = field;
    if (!field.empty()) {
        patchInfo_.incrementalName = Zentrova::File::GetFileName(field.c_str());
    }
    if (!next(&field)) {
        return false;
    }
    patchInfo_.fullUrl = field;
    if (!field.empty()) {
        patchInfo_.fullName = Zentrova::File::GetFileName(field.c_str());
    }
    if (!next(&field)) {
        return false;
    }
    patchInfo_.latestBuild = Versioning::ReadAnswerNumber(field);
    if (!next(&field)) {
        return false;
    }
    patchInfo_.incrementalBaseBuild = Versioning::ReadAnswerNumber(field);
    const size_t end = value.find(';', start);
    patchInfo_.minimumBuild = Versioning::ReadAnswerNumber(value.substr(start, end == std::string::npos ? end : end - start));
    return true;
}

}  // namespace Duvaz
