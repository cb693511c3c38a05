// The versioner of everything updated as a whole program: the agent, its tools and the games updated
// by "simple update" or "client update". It reports the installed build and learns the newest build,
// where an incremental patch and a full download of it lie, and a minimum build. A versioner made from
// two or more sources (a product that follows a beta channel too) asks for the first itself and makes
// one alternate per further source, which asks too; SelectNewest picks the highest answered build.
//
// Requests, in order: ("Rero", "cdn", 1), ("Rero", "cfg", 1), (program, "Mac", reported build),
// (program, "blob", agent build type). The patch answer is
// "<incremental URL>;<full URL>;<latest build>;<incremental base build>;<minimum build>".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Duvaz/Version/VersionNumber.h"
#include "Duvaz/Versioning/RemoteVersioner.h"

namespace Duvaz {

class ToolRemoteVersioner;
using ToolRemoteVersionerPtr = Zentrova::Lock::RefPtr<ToolRemoteVersioner>;

class ToolRemoteVersioner : public BaseRemoteVersioner, public RemoteCdnList, public RemoteInstructions {
public:
    struct PatchInfo {
        std::string incrementalUrl;
        std::string incrementalName;  // the file-name part of incrementalUrl
        std::string fullUrl;
        std::string fullName;  // the file-name part of fullUrl
        int32_t latestBuild = -1;
        int32_t incrementalBaseBuild = -1;  // the build the incremental patch applies to
        int32_t minimumBuild = -1;
    };
    // The build to report, given whether the query is in its second (fallback) attempt.
    using ReportedBuildFunction = std::function<int32_t(bool fallback)>;

    // An alternate: reports the fixed build (1 on a fallback attempt).
    ToolRemoteVersioner(std::string url, std::string product, int32_t fixedBuild);
    // One source.
    ToolRemoteVersioner(std::string url, std::string product, ReportedBuildFunction reportedBuild);
    // url and product of the first source; the others become alternates at the first query. sources
    // must not be empty.
    ToolRemoteVersioner(std::vector<VersionSource> sources, ReportedBuildFunction reportedBuild);

    // The query of the base; when it fails, once more in fallback. Then, with two or more sources,
    // the alternates in order; the first error ends the query.
    int32_t Query() override;
    // The other is a tool versioner with the same URL whose reported build is what this one's
    // function gives for the other's fallback flag. Without a function: the same URL and fixed build.
    bool IsSameSource(const RemoteVersioner* other) const override;

    // The versioner with the highest latest build among it and its alternates (the first of equals).
    static ToolRemoteVersionerPtr SelectNewest(ToolRemoteVersioner* versioner);
    const PatchInfo& GetPatchInfo() const { return patchInfo_; }
    // The version's build part is at least the latest build.
    bool IsUpToDate(const Version::VersionNumber& version) const;
    // The version's build part is below the minimum build.
    bool IsBelowMinimum(const Version::VersionNumber& version) const;

    bool IsFallback() const { return fallback_; }
    int32_t GetReportedBuild() const { return reportedBuild_; }
    const std::vector<ToolRemoteVersionerPtr>& GetAlternates() const { return alternates_; }

    std::string cfgText;  // the answer to ("Rero", "cfg"): the agent's settings document

protected:
    void BuildRequest(const std::string& query) override;
    bool ApplyAnswer() override;

private:
    int32_t QueryAlternates();
    bool ApplyPatchAnswer(const std::string& value);

    PatchInfo patchInfo_;
    int32_t reportedBuild_ = 0;
    int32_t fixedBuild_ = 0;
    bool fallback_ = false;
    ReportedBuildFunction reportedBuildFunction_;
    std::vector<VersionSource> sources_;
    std::vector<ToolRemoteVersionerPtr> alternates_;
};

}  // namespace Duvaz
