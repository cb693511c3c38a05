/*
 * Replaces the texts of GTK widgets in place: each is read from its widget, passed through the
 * rule's transform and written back. LocalizeWidgetTree goes down the tree and chooses by widget
 * kind, leaving menus to LocalizeMenuShell; ExpandingLocalization builds a rule for it from a
 * Localizer. Nothing marks a widget as done, so a second pass transforms the already localised
 * text again.
 */
#include "report-dialog/Localization/Widgets/LocalizeWidgets.h"

namespace Zentrova::Localization {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes an empty text.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

void LocalizeTooltip(GtkWidget* widget, const TextTransform& transform) {
    gchar* tooltip = gtk_widget_get_tooltip_text(widget);
    if (tooltip != nullptr) {
        const std::string localized = transform(tooltip);
        // GTK returns a newly allocated copy here, unlike the label and title getters, whose
        // strings must not be freed.
        g_free(tooltip);
        gtk_widget_set_tooltip_text(widget, localized.c_str());
    }
}

void LocalizeNotebookTabs(GtkNotebook* notebook, const TextTransform& transform) {
    const int pages = gtk_notebook_get_n_pages(notebook);
    for (int i = 0; i < pages; ++i) {
        GtkWidget* tab = gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, i));
        // A tab may hold a widget of another kind or have no label set; both are left alone.
        if (tab != nullptr && GTK_IS_LABEL(tab)) {
            GtkLabel* label = GTK_LABEL(tab);
            gtk_label_set_label(label, transform(Text(gtk_label_get_label(label))).c_str());
        }
    }
}

void LocalizeColumns(GtkTreeView* view, const TextTransform& transform) {
    GList* columns = gtk_tree_view_get_columns(view);
    for (GList* item = columns; item != nullptr; item = item->next) {
        auto* column = GTK_TREE_VIEW_COLUMN(item->data);
        const char* title = gtk_tree_view_column_get_title(column);
        if (title != nullptr) {
            gtk_tree_view_column_set_title(column, transform(title).c_str());
        }
    }
    // Frees the list's nodes only; the columns still belong to the view.
    g_list_free(columns);
}

}  // namespace

void LocalizeMenuShell(GtkMenuShell* shell, const TextTransform& transform) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        if (!GTK_IS_MENU_ITEM(entry->data)) {
            continue;
        }
        GtkMenuItem* item = GTK_MENU_ITEM(entry->data);
        const char* label = gtk_menu_item_get_label(item);
        // An item without text is not passed to the transform, but its submenu is still visited.
        if (label != nullptr && *label != '\0') {
            gtk_menu_item_set_label(item, transform(label).c_str());
        }
        GtkWidget* submenu = gtk_menu_item_get_submenu(item);
        if (submenu != nullptr && GTK_IS_MENU_SHELL(submenu)) {
            LocalizeMenuShell(GTK_MENU_SHELL(submenu), transform);
        }
    }
    g_list_free(items);
}

// The rule's transform must be set, as calling an empty std::function throws.
void LocalizeWidgetTree(GtkWidget* widget, const WidgetLocalization& rule) {
    if (rule.tooltips) {
        LocalizeTooltip(widget, rule.transform);
    }
    if (GTK_IS_MENU_SHELL(widget)) {
        LocalizeMenuShell(GTK_MENU_SHELL(widget), rule.transform);
        // The menu shell's own tooltip was handled above; tooltips of its items are not touched.
        return;
    }
    bool visitChildren = true;
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        // A button built around its own child widget has no label here, so its children are
        // visited and a label among them is found there.
        if (label != nullptr) {
            gtk_button_set_label(GTK_BUTTON(widget), rule.transform(label).c_str());
            visitChildren = false;  // its child is the label just set
        }
    } else if (GTK_IS_NOTEBOOK(widget)) {
        // visitChildren stays true, so the pages' contents are localised as well.
        LocalizeNotebookTabs(GTK_NOTEBOOK(widget), rule.transform);
    } else if (GTK_IS_LABEL(widget)) {
        GtkLabel* label = GTK_LABEL(widget);
        gtk_label_set_label(label, rule.transform(Text(gtk_label_get_label(label))).c_str());
    } else if (GTK_IS_ENTRY(widget)) {
        GtkEntry* entry = GTK_ENTRY(widget);
        gtk_entry_set_text(entry, rule.transform(Text(gtk_entry_get_text(entry))).c_str());
    } else if (GTK_IS_TREE_VIEW(widget)) {
        if (rule.columnTitles) {
            LocalizeColumns(GTK_TREE_VIEW(widget), rule.transform);
        }
        visitChildren = false;  // its children are the column headers just set
    } else if (GTK_IS_IMAGE(widget)) {
        // an image is left as it is
    } else if (rule.otherKind) {
        rule.otherKind(widget);
    }
    if (visitChildren && GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next) {
            LocalizeWidgetTree(GTK_WIDGET(child->data), rule);
        }
        g_list_free(children);
    }
}

WidgetLocalization ExpandingLocalization(const Localizer& localizer, std::string table) {
    WidgetLocalization rule;
    // The Localizer is captured by reference and must outlive the rule and its copies; the table
    // name is kept inside the function.
    rule.transform = [&localizer, table = std::move(table)](const std::string& text) {
        return localizer.Expand(text, table);
    };
    rule.tooltips = true;
    rule.columnTitles = true;
    return rule;
}

std::string LocalizeBracedKey(const Localizer& localizer, const std::string& text, std::string_view table) {
    // The size test keeps front() and back() off an empty string. "{OK}" has four characters, so
    // two are taken from position 1: "OK".
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
        return text;
    }
    return localizer.LocalizedString(std::string_view(text).substr(1, text.size() - 2), {}, table);
}

}  // namespace Zentrova::Localization
