/*
 * Checks the composed icon by reading single pixels back, using the bundle's own warning icon and
 * one-colour PNG files written to a temporary folder. Most expectations compare a pixel of the
 * composite with the same pixel of the untouched icon, and PixelAt gives both the same form
 * whether or not they have an alpha channel. Positions are worked out from the loaded icon's size.
 */
#include "report-dialog/Localization/ApplicationIcon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace Zentrova::Localization;
namespace fs = std::filesystem;

const std::string kWarningIcon = std::string(LOCALIZATION_RESOURCES) + "/" + kWarningIconName;

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

Rgba PixelAt(GdkPixbuf* pixbuf, int x, int y) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows may be padded, so the step from row to row is the rowstride, not width times channels.
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels;
    // A pixel without alpha counts as opaque, which matches the alpha channel the composite adds
    // to such an icon.
    return {p[0], p[1], p[2], channels == 4 ? p[3] : static_cast<uint8_t>(255)};
}

class ApplicationIcon : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "icon-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // A PNG of one colour.
    std::string WriteImage(const char* name, int width, int height, Rgba colour) {
        PixbufPtr image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
        // The fill colour is packed as red, green, blue, alpha from the top byte down: opaque red
        // is 0xFF0000FF. Without the casts a red of 255 shifted by 24 would overflow a signed int.
        gdk_pixbuf_fill(image.get(), static_cast<guint32>(colour.r) << 24 | static_cast<guint32>(colour.g) << 16 |
                                         static_cast<guint32>(colour.b) << 8 | colour.a);
        const std::string path = folder + "/" + name;
        // The ASSERT macros only work in functions returning void, so a failed save is recorded
        // and the path still returned.
        EXPECT_TRUE(gdk_pixbuf_save(image.get(), path.c_str(), "png", nullptr, nullptr));
        return path;
    }

    std::string folder;
};

TEST_F(ApplicationIcon, TheImageFillsTheLowerRightQuarterOfTheWarningIcon) {
    PixbufPtr warning(gdk_pixbuf_new_from_file(kWarningIcon.c_str(), nullptr));
    ASSERT_TRUE(warning) << "the bundle's warning icon loads";
    const std::string red = WriteImage("red.png", 40, 30, {255, 0, 0, 255});
    PixbufPtr icon = ComposeApplicationIcon(red, kWarningIcon);
    ASSERT_TRUE(icon);
    const int width = gdk_pixbuf_get_width(warning.get());
    const int height = gdk_pixbuf_get_height(warning.get());
    // PixelAt does not check its coordinates, so the sizes must agree before pixels are read.
    ASSERT_EQ(gdk_pixbuf_get_width(icon.get()), width);
    ASSERT_EQ(gdk_pixbuf_get_height(icon.get()), height);
    const Rgba opaqueRed{255, 0, 0, 255};
    for (auto [x, y] : {std::pair{width / 2, height / 2}, std::pair{width - 1, height - 1},
                        std::pair{3 * width / 4, 3 * height / 4}, std::pair{width / 2, height - 1}}) {
        // These points include the quarter's first and last pixel, so a 40 by 30 image must have
        // been stretched on both axes to cover them.
        EXPECT_EQ(PixelAt(icon.get(), x, y), opaqueRed) << x << "," << y;
    }
    // The other three quarters are the warning icon's.
    for (auto [x, y] : {std::pair{width / 2 - 1, height - 1}, std::pair{width / 2, height / 2 - 1},
                        std::pair{width / 4, height / 4}, std::pair{width / 2 - 2, height / 2 + 40},
                        std::pair{width / 2 + 10, height / 2 - 10}}) {
        // The first two points lie one pixel left of and one above the quarter, which catches an
        // offset that is off by one. The fixed steps of 40 and 10 need an icon more than 80 pixels
        // high and 20 wide.
        EXPECT_EQ(PixelAt(icon.get(), x, y), PixelAt(warning.get(), x, y)) << x << "," << y;
    }
}

TEST_F(ApplicationIcon, TheImageIsDrawnOverTheIcon) {
    PixbufPtr warning(gdk_pixbuf_new_from_file(kWarningIcon.c_str(), nullptr));
    ASSERT_TRUE(warning);
    const std::string clear = WriteImage("clear.png", 16, 16, {0, 0, 255, 0});
    PixbufPtr unchanged = ComposeApplicationIcon(clear, kWarningIcon);
    ASSERT_TRUE(unchanged);
    // The middle of the quarter, well away from its edges.
    const int x = 3 * gdk_pixbuf_get_width(warning.get()) / 4;
    const int y = 3 * gdk_pixbuf_get_height(warning.get()) / 4;
    EXPECT_EQ(PixelAt(unchanged.get(), x, y), PixelAt(warning.get(), x, y)) << "a transparent image leaves it";

    const std::string halfBlue = WriteImage("half.png", 16, 16, {0, 0, 255, 128});
    PixbufPtr blended = ComposeApplicationIcon(halfBlue, kWarningIcon);
    ASSERT_TRUE(blended);
    const Rgba under = PixelAt(warning.get(), x, y);
    const Rgba over = PixelAt(blended.get(), x, y);
    // An alpha of 128 weighs the image by 128/255 and the icon by 127/255: over a blue of 100 that
    // gives 177. This holds where the icon itself is opaque; the tolerance of 2 allows for
    // rounding.
    EXPECT_NEAR(over.b, (255 * 128 + under.b * 127) / 255, 2);
    EXPECT_NEAR(over.r, under.r * 127 / 255, 2);
}

TEST_F(ApplicationIcon, NoIconForAutomaticRunsOrMissingImages) {
    const std::string red = WriteImage("red.png", 8, 8, {255, 0, 0, 255});
    // The working case comes first, so each null below can be put down to the one argument that
    // differs.
    EXPECT_TRUE(ApplicationIconForRun(red, false, LOCALIZATION_RESOURCES));
    EXPECT_FALSE(ApplicationIconForRun(red, true, LOCALIZATION_RESOURCES)) << "automatic: the standard icon stays";
    EXPECT_FALSE(ApplicationIconForRun("", false, LOCALIZATION_RESOURCES));
    EXPECT_FALSE(ApplicationIconForRun(folder + "/missing.png", false, LOCALIZATION_RESOURCES));
    EXPECT_FALSE(ApplicationIconForRun(red, false, folder)) << "a bundle without its warning icon";
    std::FILE* garbage = std::fopen((folder + "/garbage.png").c_str(), "w");
    ASSERT_NE(garbage, nullptr);
    std::fputs("not an image", garbage);
    std::fclose(garbage);
    // This file exists but does not decode, a different failure from the missing file above.
    EXPECT_FALSE(ComposeApplicationIcon(folder + "/garbage.png", kWarningIcon));
}

}  // namespace
