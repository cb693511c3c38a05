// The report application's icon: the bundle's warning icon with the crashed program's image in its
// lower-right quarter. GdkPixbuf only, so it needs no display.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

namespace Zentrova::Localization {

struct PixbufRelease {
    void operator()(GdkPixbuf* pixbuf) const;
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufRelease>;

inline constexpr const char* kWarningIconName = "Warning.icns";

// The warning icon (any format GdkPixbuf reads) with the whole image at imagePath scaled into its
// lower-right quarter and drawn over it at full opacity; null when either does not load.
PixbufPtr ComposeApplicationIcon(const std::string& imagePath, const std::string& warningIconPath);

// The icon of a run: null (the standard icon stays) when the run is automatic or names no image;
// else the composite with "<resourcesFolder>/Warning.icns", null when that fails.
PixbufPtr ApplicationIconForRun(const std::string& iconPath, bool automatic, const std::string& resourcesFolder);

}  // namespace Zentrova::Localization
