// The dialog's multi-line text field: a text view that shows a placeholder (in the theme's dimmed
// colour and the view's font) while it is empty and does not have the focus, and that moves the focus
// with Tab and Shift-Tab like the single-line fields; Alt-Tab types a tab. Layouts name the class
// "ZentrovaExtendedTextView" and set its "placeholder-text".
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define ZENTROVA_TYPE_EXTENDED_TEXT_VIEW (zentrova_extended_text_view_get_type())
G_DECLARE_FINAL_TYPE(ZentrovaExtendedTextView, zentrova_extended_text_view, ZENTROVA, EXTENDED_TEXT_VIEW, GtkTextView)

void zentrova_extended_text_view_set_placeholder_text(ZentrovaExtendedTextView* view, const char* text);
const char* zentrova_extended_text_view_get_placeholder_text(ZentrovaExtendedTextView* view);

G_END_DECLS
