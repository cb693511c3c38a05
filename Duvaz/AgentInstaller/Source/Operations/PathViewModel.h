// The install location view's model: the staircase of folders from the volume down to the install
// folder (with the parts a new folder still needs), the window height it asks for, the places of its
// icons and names, and the links found in a text. Nothing here draws; a toolkit view reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace PathView {

enum class Icon { kFolderIcon, kOpenFolder };

struct Item {
    std::string name;
    Icon icon = Icon::kFolderIcon;
    // The item's path; "" for a part that does not exist yet.
    std::string path;
};

// How the window changes: its frame (the top edge stays, the bottom moves) while the view is
// visible, else its content size (the frame's width, the new height).
enum class Resize { kFrame, kContent };

struct WindowChange {
    Resize kind = Resize::kContent;
    float height = 0.0f;
};

struct Rect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
};

struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

// One drawn step: the icon's square (offsets from the view's top left corner, downwards) and the
// name's origin (view coordinates, upwards).
struct Step {
    const Item* item = nullptr;
    Rect icon;
    Point name;
};

class Model {
public:
    static constexpr float kStepHeight = 24.0f;
    static constexpr float kStepIndent = 20.0f;
    static constexpr float kIconSize = 20.0f;

    // The window's content height when the view woke up (0 without a window).
    explicit Model(float baseHeight = 0.0f) : baseHeight_(baseHeight) {}

    // Rebuilds the items for path (UTF-8) and, when newFolder is not empty, a folder still to be made
    // in it; answers how the window changes.
    WindowChange SetPath(const std::string& path, const std::string& newFolder);
    void SetVisible(bool visible) { visible_ = visible; }
    bool IsVisible() const { return visible_; }

    // Deepest folder first, the volume's root last.
    const std::vector<Item>& Items() const { return items_; }
    const std::string& GetPath() const { return path_; }
    // base + 24 x (items - 1); the base height alone without an item.
    float Height() const;
    // The steps in drawing order: from the volume's root down to the deepest folder.
    std::vector<Step> Layout(float viewHeight) const;
    bool NeedsDisplay() const { return needsDisplay_; }
    void Displayed() { needsDisplay_ = false; }

private:
    std::vector<Item> items_;
    std::string path_;
    float baseHeight_;
    bool visible_ = false;
    bool needsDisplay_ = false;
};

// The name a volume shows for its root (a mount point): its label when it has one, else the mount
// point's own name; "/" for the root file system without a label.
std::string VolumeDisplayName(const std::string& mountPoint);

}  // namespace PathView

// A link found in a text: the word's byte range and the address it leads to.
struct DetectedLink {
    size_t offset = 0;
    size_t length = 0;
    std::string url;
};

// The links of a UTF-8 text, word by word (words are runs between white space and line ends): a word
// with "://" is its own address, one that begins with "www." gets "http://", "ftp." "ftp://", and
// "mailto:" stays as written; a word whose address is no valid URL stays plain.
std::vector<DetectedLink> detectURLs(std::string_view text);
// Whether the text is a URL a link may carry: a scheme, then only characters URLs allow ('%' with
// two hexadecimal digits).
bool IsValidLinkUrl(const std::string& url);
