// Localising GTK widget trees and menus in place, for the report applications' windows: each text a
// layout shows passes through a transform (key references expanded, or a "{KEY}" title replaced).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "report-dialog/Localization/Localizer.h"

namespace Zentrova::Localization {

using TextTransform = std::function<std::string(const std::string&)>;

struct WidgetLocalization {
    TextTransform transform;
    // Tooltips and tree-view column titles are localised too.
    bool tooltips = false;
    bool columnTitles = false;
    // Called with each widget whose kind holds no text of its own to localise (containers, text
    // views, images, ...), before its children are visited.
    std::function<void(GtkWidget*)> otherKind;
};

// Localises a widget and everything inside it: a button's label (the button's own label widget is
// then not visited again), a notebook's tab labels, a label's or an entry's text, with the options
// above; images are left as they are; a menu bar's items go through LocalizeMenuShell.
void LocalizeWidgetTree(GtkWidget* widget, const WidgetLocalization& rule);

// Localises each item's label of a menu bar or menu, and each submenu the same way.
void LocalizeMenuShell(GtkMenuShell* shell, const TextTransform& transform);

// The report dialog's rule: every "@{KEY}" reference expanded from the table, tooltips and column
// titles included.
WidgetLocalization ExpandingLocalization(const Localizer& localizer, std::string table);

// The small reporter's rule for one text: a text that starts with "{" and ends with "}" becomes the
// localised text of the key between them; any other text stays.
std::string LocalizeBracedKey(const Localizer& localizer, const std::string& text, std::string_view table);

}  // namespace Zentrova::Localization
