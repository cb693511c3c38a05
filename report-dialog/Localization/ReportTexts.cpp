/*
 * Connects the report texts to a Localizer: keys are found by index, and the process-wide
 * Localizer is built on the Resources folder of the running program's bundle.
 */
#include "report-dialog/Localization/ReportTexts.h"

#include <string_view>

#include "System/Process/Process.h"

namespace Zentrova::Localization {

std::string LocalizedTextByIndex(const Localizer& localizer, int index) {
    if (index < 0 || static_cast<size_t>(index) >= kReportTextKeys.size()) {
        return {};
    }
    return localizer.LocalizedString(kReportTextKeys[static_cast<size_t>(index)], {}, kReportTable);
}

std::string MainBundleResourcesFolder() {
    char bundle[4096];
    if (!Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        return {};
    }
    const std::string_view path(bundle);
    constexpr std::string_view kBundleExtension = ".app";
    // The path must be longer than ".app" itself, which also keeps the start position in substr
    // from wrapping below zero.
    if (path.size() <= kBundleExtension.size() || path.substr(path.size() - kBundleExtension.size()) != kBundleExtension) {
        return {};
    }
    return std::string(path) + "/Contents/Resources";
}

Localizer& MainLocalizer() {
    static Localizer* localizer = new Localizer(MainBundleResourcesFolder());  // lives until exit
    return *localizer;
}

}  // namespace Zentrova::Localization
