/*
 * Copies the whole text of a GTK text view out of its buffer or replaces it.
 */
#include "report-dialog/Localization/Widgets/TextView.h"

namespace Zentrova::Localization {

std::string TextViewText(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // TRUE includes text hidden by invisible tags. The result is newly allocated, hence the g_free
    // after copying.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

void SetTextViewText(GtkTextView* view, const std::string& text) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), text.c_str(), static_cast<gint>(text.size()));
}

}  // namespace Zentrova::Localization
