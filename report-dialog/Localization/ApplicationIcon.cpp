/*
 * Draws one image into the lower-right quarter of a warning icon, in memory. ApplicationIconForRun
 * decides whether a run gets such an icon and names the warning file; ComposeApplicationIcon loads
 * both images and blends them. PixbufPtr owns each pixbuf, so the early returns release whatever
 * was loaded.
 */
#include "report-dialog/Localization/ApplicationIcon.h"

namespace Zentrova::Localization {

void PixbufRelease::operator()(GdkPixbuf* pixbuf) const {
    if (pixbuf != nullptr) {
        g_object_unref(pixbuf);
    }
}

namespace {

PixbufPtr Load(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (error != nullptr) {
        // The error belongs to the caller and is freed unread; the null pixbuf alone reports the
        // failure.
        g_error_free(error);
    }
    return PixbufPtr(pixbuf);
}

}  // namespace

PixbufPtr ComposeApplicationIcon(const std::string& imagePath, const std::string& warningIconPath) {
    PixbufPtr image = Load(imagePath);
    PixbufPtr warning = Load(warningIconPath);
    if (!image || !warning) {
        return nullptr;
    }
    // The icon is drawn on, so work on a copy with an alpha channel.
    PixbufPtr icon(gdk_pixbuf_add_alpha(warning.get(), FALSE, 0, 0, 0));
    if (!icon) {
        return nullptr;
    }
    const int width = gdk_pixbuf_get_width(icon.get());
    const int height = gdk_pixbuf_get_height(icon.get());
    // The lower-right quarter; the pixbuf's rows run downwards, so that is the bottom half's right half.
    const int x = width / 2;
    const int y = height / 2;
    // Subtracting instead of halving again gives the odd pixel to the quarter: a width of 5 makes
    // x 2 and the quarter 3 wide.
    const int quarterWidth = width - x;
    const int quarterHeight = height - y;
    const int imageWidth = gdk_pixbuf_get_width(image.get());
    const int imageHeight = gdk_pixbuf_get_height(image.get());
    if (quarterWidth <= 0 || quarterHeight <= 0 || imageWidth <= 0 || imageHeight <= 0) {
        return icon;
    }
    // Each axis has its own scale, so the image fills the quarter even when its proportions
    // change.
    const double scaleX = static_cast<double>(quarterWidth) / imageWidth;
    const double scaleY = static_cast<double>(quarterHeight) / imageHeight;
    gdk_pixbuf_composite(image.get(), icon.get(), x, y, quarterWidth, quarterHeight, x, y, scaleX, scaleY,
                         GDK_INTERP_BILINEAR, 255);
    return icon;
}

PixbufPtr ApplicationIconForRun(const std::string& iconPath, bool automatic, const std::string& resourcesFolder) {
    if (automatic || iconPath.empty()) {
        return nullptr;
    }
    return ComposeApplicationIcon(iconPath, resourcesFolder + "/" + kWarningIconName);
}

}  // namespace Zentrova::Localization
