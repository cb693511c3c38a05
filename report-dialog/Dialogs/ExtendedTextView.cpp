/*
 * A GTK text view subclass that paints a hint over itself while it is empty and unfocused. The
 * class setup routes drawing, focus changes and key presses through the functions here, and each
 * one hands over to the parent class for the normal behaviour. The hint is kept as a string in the
 * instance, set through the property or the setter, and read on each draw.
 */
#include "report-dialog/Dialogs/ExtendedTextView.h"

struct _ZentrovaExtendedTextView {
    GtkTextView parent;
    // Owned by the view: a copy made by the setter and freed in Finalize, or null when no text is
    // set.
    gchar* placeholder;
};

G_DEFINE_TYPE(ZentrovaExtendedTextView, zentrova_extended_text_view, GTK_TYPE_TEXT_VIEW)

namespace {

// GObject reserves property id 0, so the ids start at 1.
enum { kPropertyPlaceholder = 1 };

bool ShowsPlaceholder(ZentrovaExtendedTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    return view->placeholder != nullptr && *view->placeholder != '\0' && gtk_text_buffer_get_char_count(buffer) == 0 &&
           !gtk_widget_has_focus(GTK_WIDGET(view));
}

gboolean Draw(GtkWidget* widget, cairo_t* cairo) {
    // The parent draws first, so that its background and text do not cover the placeholder.
    const gboolean handled = GTK_WIDGET_CLASS(zentrova_extended_text_view_parent_class)->draw(widget, cairo);
    auto* view = ZENTROVA_EXTENDED_TEXT_VIEW(widget);
    if (!ShowsPlaceholder(view)) {
        return handled;
    }
    GtkTextView* text = GTK_TEXT_VIEW(widget);
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, view->placeholder);
    const int inset = gtk_text_view_get_left_margin(text) + gtk_text_view_get_border_window_size(text, GTK_TEXT_WINDOW_LEFT);
    // The inset is taken off both sides, and Pango wants its own units, 1024 to a pixel: a view
    // 300 wide with an inset of 10 wraps at 280 * 1024.
    pango_layout_set_width(layout, (gtk_widget_get_allocated_width(widget) - 2 * inset) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    // Saving and restoring keeps the dimmed state from staying on the widget's own style.
    gtk_style_context_save(style);
    gtk_style_context_set_state(style, GTK_STATE_FLAG_INSENSITIVE);  // the theme's dimmed text
    gtk_render_layout(style, cairo, inset, gtk_text_view_get_top_margin(text), layout);
    gtk_style_context_restore(style);
    g_object_unref(layout);
    return handled;
}

gboolean Focus(GtkWidget* widget, GdkEventFocus* event) {
    // This only asks for a redraw, which comes after the parent's handler below has run, so Draw
    // sees the new focus state.
    gtk_widget_queue_draw(widget);
    const auto* parent = GTK_WIDGET_CLASS(zentrova_extended_text_view_parent_class);
    return event->in ? parent->focus_in_event(widget, event) : parent->focus_out_event(widget, event);
}

gboolean KeyPress(GtkWidget* widget, GdkEventKey* event) {
    const bool tab = event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_KP_Tab;
    if (tab && (event->state & GDK_MOD1_MASK) != 0) {
        gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), "\t", 1);
        // TRUE ends the handling here, so the same key press does not also move the focus.
        return TRUE;
    }
    // Tab and Shift-Tab (which arrives as the back-tab key) move the focus: the view takes no tabs.
    return GTK_WIDGET_CLASS(zentrova_extended_text_view_parent_class)->key_press_event(widget, event);
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id == kPropertyPlaceholder) {
        zentrova_extended_text_view_set_placeholder_text(ZENTROVA_EXTENDED_TEXT_VIEW(object), g_value_get_string(value));
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    if (id == kPropertyPlaceholder) {
        g_value_set_string(value, ZENTROVA_EXTENDED_TEXT_VIEW(object)->placeholder);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void Finalize(GObject* object) {
    g_free(ZENTROVA_EXTENDED_TEXT_VIEW(object)->placeholder);
    G_OBJECT_CLASS(zentrova_extended_text_view_parent_class)->finalize(object);
}

}  // namespace

static void zentrova_extended_text_view_class_init(ZentrovaExtendedTextViewClass* type) {
    GObjectClass* object = G_OBJECT_CLASS(type);
    object->set_property = SetProperty;
    object->get_property = GetProperty;
    object->finalize = Finalize;
    g_object_class_install_property(object, kPropertyPlaceholder,
                                    g_param_spec_string("placeholder-text", "Placeholder text",
                                                        "Shown while the view is empty and unfocused", nullptr,
                                                        G_PARAM_READWRITE));
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
    widget->draw = Draw;
    widget->focus_in_event = Focus;
    widget->focus_out_event = Focus;
    widget->key_press_event = KeyPress;
}

static void zentrova_extended_text_view_init(ZentrovaExtendedTextView* view) {
    view->placeholder = nullptr;
    // With this off, the parent's key handler moves the focus on Tab, which is what KeyPress
    // relies on when it passes the key on.
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), FALSE);
}

void zentrova_extended_text_view_set_placeholder_text(ZentrovaExtendedTextView* view, const char* text) {
    g_free(view->placeholder);
    // g_strdup gives null for null, so passing null removes the placeholder.
    view->placeholder = g_strdup(text);
    gtk_widget_queue_draw(GTK_WIDGET(view));
}

// Gives an empty string when nothing is set, whereas reading the "placeholder-text" property gives
// null in that case.
const char* zentrova_extended_text_view_get_placeholder_text(ZentrovaExtendedTextView* view) {
    return view->placeholder != nullptr ? view->placeholder : "";
}
