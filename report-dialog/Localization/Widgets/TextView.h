// The whole text of a GTK text view, read and written as UTF-8.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace Zentrova::Localization {

std::string TextViewText(GtkTextView* view);
void SetTextViewText(GtkTextView* view, const std::string& text);

}  // namespace Zentrova::Localization
