/*
 * Turns the text of an environment variable into a list of commands and plays them against the
 * live GTK widgets from a main loop timer. ParseScript fills the one shared Script, and Step then
 * hands the command at "next" to Run on each tick, staying on it while a wait is unmet. Run finds
 * its target by walking the visible top-level windows for an id, so the script holds no widget
 * pointers between ticks. Dump walks the same windows, gathers readings in memory, adds those of
 * the registered providers and appends the result through Write. Everything runs on the thread of
 * the main loop, and a command that fails ends the process through Fail.
 */
#include "report-dialog/Localization/Widgets/WidgetScript.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "report-dialog/Localization/Widgets/TextView.h"

namespace Zentrova::Localization {

namespace {

constexpr guint kStepMilliseconds = 10;

struct Command {
    std::string verb;
    std::string id;
    std::string text;
};

// The progress of the run. "commands" is filled once before the timer starts and not changed after
// that, so Step may hold a reference into it while a command runs. "next" is the index of the
// command to run or to try again.
struct Script {
    std::vector<Command> commands;
    size_t next = 0;
    gint64 waitingSince = 0;  // monotonic microseconds; 0 when no wait is under way
    gint64 timeoutMicroseconds = 30 * G_USEC_PER_SEC;
    // Empty means standard output.
    std::string outputPath;
    std::vector<std::function<void(ScriptReadings*)>> readings;
};

Script& TheScript() {
    static Script* script = new Script();  // lives until exit
    return *script;
}

// A backslash makes the character after it literal, except that n and t become a newline and a
// tab: "a\;b" gives "a;b". A lone backslash at the very end has nothing to escape and is kept as
// it is.
std::string Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Works in two passes: first the source is cut into lines, then each line into verb, id and text.
// "set name a\;b;click ok" gives the lines "set name a\;b" and "click ok", since the escaped
// semicolon does not cut.
std::vector<Command> ParseScript(std::string_view source) {
    // Starts with one empty line, so that back() is valid from the first character on.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            // The pair is copied whole, backslash included. Dropping the backslash here would make
            // Unescape take "\\n" (an escaped backslash and an n) for a newline.
            lines.back() += source.substr(i, 2);  // unescaped with the command's text
            ++i;
        } else if (c == '\n' || c == ';') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    std::vector<Command> commands;
    for (const std::string& line : lines) {
        std::string_view rest(line);
        auto word = [&rest] {
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
                rest.remove_prefix(1);
            }
            const size_t end = rest.find_first_of(" \t");
            std::string_view taken = rest.substr(0, end);
            // Just one blank after the word is dropped. Further blanks after the id therefore
            // belong to the text: "set name  x" with two spaces sets " x".
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            return std::string(taken);
        };
        Command command;
        command.verb = word();
        // Blank lines, and the empty piece after a closing separator, give no command.
        if (command.verb.empty()) {
            continue;
        }
        command.id = word();
        // Only the text is unescaped; the verb and the id are taken literally.
        command.text = Unescape(rest);
        commands.push_back(std::move(command));
    }
    return commands;
}

// Keeps each reading on one line of the output, so that a value with line breaks cannot be taken
// for further readings or for "[end]".
std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

void Write(const std::string& text) {
    const Script& script = TheScript();
    // The file is opened for appending and closed again on each call, so earlier output stays and
    // a finished block is handed over even if the program ends right after it.
    std::FILE* out = script.outputPath.empty() ? stdout : std::fopen(script.outputPath.c_str(), "a");
    if (out == nullptr) {
        // Reports to stderr and exits by itself: Fail would call Write again and recurse without
        // end.
        std::fprintf(stderr, "GUI script: cannot write to %s\n", script.outputPath.c_str());
        std::exit(3);
    }
    std::fputs(text.c_str(), out);
    if (out == stdout) {
        std::fflush(out);
    } else {
        std::fclose(out);
    }
}

// Never returns. Run and Require rely on that: code after a failed check may assume that the check
// held.
[[noreturn]] void Fail(const std::string& what) {
    Write("[error] " + Escape(what) + "\n");
    std::exit(3);
}

// The id of a widget: a name the program gave it, else its layout id; "" when it has neither. (A
// widget made from a template carries its class name as its layout id, which names nothing.)
std::string IdOf(GtkWidget* widget) {
    const std::string_view type = G_OBJECT_TYPE_NAME(widget);
    const char* name = gtk_widget_get_name(widget);
    // GTK answers with the class name when no name was set, so a name equal to the type counts as
    // none.
    if (name != nullptr && *name != '\0' && type != name) {
        return name;
    }
    if (GTK_IS_BUILDABLE(widget)) {
        const char* id = gtk_buildable_get_name(GTK_BUILDABLE(widget));
        // GtkBuilder makes up ids that begin with "___" for objects without one in the layout;
        // they are passed over, as they depend on the order of objects in the file.
        if (id != nullptr && type != id && std::string_view(id).substr(0, 3) != "___") {
            return id;
        }
    }
    return {};
}

// Visits a widget and everything inside it (internal children and the items of submenus included);
// the visitor answers false to stop.
using Visitor = std::function<bool(GtkWidget*)>;

bool Walk(GtkWidget* widget, const Visitor& visit);

void CollectChild(GtkWidget* child, gpointer data) { static_cast<std::vector<GtkWidget*>*>(data)->push_back(child); }

// Goes depth first, the widget before its contents. A false from the visitor is passed up through
// all levels, which ends the whole walk and not just the current branch.
bool Walk(GtkWidget* widget, const Visitor& visit) {
    if (!visit(widget)) {
        return false;
    }
    // A submenu is attached to its item and is not a child of it, so the container step below
    // would not reach it.
    if (GTK_IS_MENU_ITEM(widget)) {
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
        if (submenu != nullptr && !Walk(submenu, visit)) {
            return false;
        }
    }
    if (GTK_IS_CONTAINER(widget)) {
        // The children are collected first, so the visitor is not called from inside GTK's own
        // iteration.
        std::vector<GtkWidget*> children;
        gtk_container_forall(GTK_CONTAINER(widget), CollectChild, &children);
        for (GtkWidget* child : children) {
            if (!Walk(child, visit)) {
                return false;
            }
        }
    }
    return true;
}

// The pointers are borrowed: GTK owns the windows and just the list is freed. They are good for
// immediate use and must not be kept across a return to the main loop.
std::vector<GtkWidget*> ShownWindows() {
    std::vector<GtkWidget*> windows;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        // Popup windows, such as those that hold open menus, are left out; Walk reaches menus
        // through their items instead.
        if (gtk_widget_get_visible(window) && gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL) {
            windows.push_back(window);
        }
    }
    g_list_free(toplevels);
    return windows;
}

// Returns the first match in window order, or null. The test looks at the widget's own visible
// flag and not at its parents', so the items of a menu that is not open can be found and clicked.
GtkWidget* FindShown(const std::string& id) {
    GtkWidget* found = nullptr;
    for (GtkWidget* window : ShownWindows()) {
        Walk(window, [&](GtkWidget* widget) {
            if (gtk_widget_get_visible(widget) && IdOf(widget) == id) {
                found = widget;
                return false;
            }
            return true;
        });
        if (found != nullptr) {
            break;
        }
    }
    return found;
}

const char* MessageKind(GtkMessageType type) {
    switch (type) {
        case GTK_MESSAGE_INFO: return "info";
        case GTK_MESSAGE_WARNING: return "warning";
        case GTK_MESSAGE_QUESTION: return "question";
        case GTK_MESSAGE_ERROR: return "error";
        default: return "other";
    }
}

void ReadWidget(GtkWidget* widget, const std::string& id, ScriptReadings* out) {
    // Builds the "id.field" name: field "text" of widget "name" becomes "name.text".
    auto add = [&](const std::string& field, const std::string& value) { out->emplace_back(id + "." + field, value); };
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    if (GTK_IS_WINDOW(widget)) {
        add("title", text(gtk_window_get_title(GTK_WINDOW(widget))));
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
        add("focus", focus != nullptr ? IdOf(focus) : "");
    }
    if (GTK_IS_MESSAGE_DIALOG(widget)) {
        gchar* message = nullptr;
        gchar* detail = nullptr;
        GtkMessageType type = GTK_MESSAGE_OTHER;
        // g_object_get hands out copies of the strings, which are freed below once they have been
        // read.
        g_object_get(widget, "text", &message, "secondary-text", &detail, "message-type", &type, nullptr);
        add("message", text(message));
        add("detail", text(detail));
        add("kind", MessageKind(type));
        g_free(message);
        g_free(detail);
    }
    add("visible", gtk_widget_get_visible(widget) ? "1" : "0");
    // The first matching class decides which fields are read, and toggle buttons are handled
    // inside the button case because they are buttons too.
    if (GTK_IS_BUTTON(widget)) {
        add("label", text(gtk_button_get_label(GTK_BUTTON(widget))));
        add("sensitive", gtk_widget_is_sensitive(widget) ? "1" : "0");
        if (GTK_IS_TOGGLE_BUTTON(widget)) {
            add("active", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)) ? "1" : "0");
        }
    } else if (GTK_IS_COMBO_BOX_TEXT(widget)) {
        // Null when nothing is chosen, which reads as an empty "active".
        gchar* chosen = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(widget));
        add("active", text(chosen));
        add("sensitive", gtk_widget_is_sensitive(widget) ? "1" : "0");
        g_free(chosen);
    } else if (GTK_IS_MENU_ITEM(widget)) {
        add("label", text(gtk_menu_item_get_label(GTK_MENU_ITEM(widget))));
    } else if (GTK_IS_LABEL(widget)) {
        add("text", text(gtk_label_get_text(GTK_LABEL(widget))));
    } else if (GTK_IS_ENTRY(widget)) {
        add("text", text(gtk_entry_get_text(GTK_ENTRY(widget))));
    } else if (GTK_IS_TEXT_VIEW(widget)) {
        add("text", TextViewText(GTK_TEXT_VIEW(widget)));
    } else if (GTK_IS_NOTEBOOK(widget)) {
        GtkNotebook* notebook = GTK_NOTEBOOK(widget);
        for (int i = 0; i < gtk_notebook_get_n_pages(notebook); ++i) {
            add("tab" + std::to_string(i),
                text(gtk_notebook_get_tab_label_text(notebook, gtk_notebook_get_nth_page(notebook, i))));
        }
    } else if (GTK_IS_TREE_VIEW(widget)) {
        GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(widget));
        int index = 0;
        for (GList* item = columns; item != nullptr; item = item->next, ++index) {
            add("column" + std::to_string(index), text(gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(item->data))));
        }
        g_list_free(columns);
    } else if (GTK_IS_IMAGE(widget)) {
        // Just a pixbuf has a size to read here; an image set from an icon name, for example,
        // gives no "image" line. A pixbuf 48 wide and 32 high reads "48x32".
        if (gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_PIXBUF) {
            GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(widget));
            add("image", std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" +
                             std::to_string(gdk_pixbuf_get_height(pixbuf)));
        }
    }
    gchar* tooltip = gtk_widget_get_tooltip_text(widget);
    // Unlike the texts above, a missing tooltip gives no line at all instead of an empty value.
    if (tooltip != nullptr) {
        add("tooltip", tooltip);
        g_free(tooltip);
    }
}

void Dump(const std::string& label) {
    ScriptReadings readings;
    int unnamed = 0;
    for (GtkWidget* window : ShownWindows()) {
        std::string windowId = IdOf(window);
        // Windows without an id are numbered in list order, "window1", "window2", starting again
        // with each dump.
        if (windowId.empty()) {
            windowId = "window" + std::to_string(++unnamed);
        }
        ReadWidget(window, windowId, &readings);
        Walk(window, [&](GtkWidget* widget) {
            const std::string id = IdOf(widget);
            // The window was read above under an id that may be made up, so it is skipped here.
            // Hidden widgets are read as well, with "visible" 0; those without an id are not.
            if (widget != window && !id.empty()) {
                ReadWidget(widget, id, &readings);
            }
            return true;
        });
    }
    for (const auto& provider : TheScript().readings) {
        provider(&readings);
    }
    // The whole block is composed first and written by one call, after the providers have added
    // their readings.
    std::string text = "[dump " + label + "]\n";
    for (const auto& [name, value] : readings) {
        text += name + "=" + Escape(value) + "\n";
    }
    text += "[end]\n";
    Write(text);
}

// Presses and releases a key in the widget's window, as the window system would deliver it there (the
// window passes it to its focus widget).
bool SendKey(GtkWidget* widget, guint key, GdkModifierType modifiers) {
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    // A window that has not been realized yet has no GdkWindow to send the event to.
    if (window == nullptr) {
        return false;
    }
    GdkDisplay* display = gdk_window_get_display(window);
    GdkKeymapKey* entries = nullptr;
    gint count = 0;
    guint16 keycode = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &entries, &count) && count > 0) {
        // The first physical key that yields this key value. It is passed along because GTK also
        // uses the hardware code when it matches key bindings; it stays 0 if the keymap has no
        // such key.
        keycode = static_cast<guint16>(entries[0].keycode);
    }
    g_free(entries);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // The event needs a reference of its own, since gdk_event_free releases one.
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = static_cast<guint>(modifiers);
        event->key.keyval = key;
        event->key.hardware_keycode = keycode;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    return true;
}

// Returns a widget that is not null, or ends the program.
GtkWidget* Require(const Command& command) {
    GtkWidget* widget = FindShown(command.id);
    if (widget == nullptr) {
        Fail(command.verb + " " + command.id + ": no shown widget has that id");
    }
    return widget;
}

// One command; false while a wait is not yet met.
bool Run(const Command& command) {
    // The waits must come before Require, which would end the program for the very widget they are
    // waiting for.
    if (command.verb == "wait") {
        return FindShown(command.id) != nullptr;
    }
    if (command.verb == "gone") {
        return FindShown(command.id) == nullptr;
    }
    if (command.verb == "dump") {
        // The parser has split the label at its first blank, so it is joined again: "dump after
        // close" arrives as id "after" and text "close".
        Dump(command.id + (command.text.empty() ? "" : " " + command.text));
        return true;
    }
    // The target is looked up before the verb is checked, so an unknown verb with an id that is
    // not shown is reported as a missing widget.
    GtkWidget* widget = Require(command);
    if (command.verb == "set") {
        if (GTK_IS_ENTRY(widget)) {
            gtk_entry_set_text(GTK_ENTRY(widget), command.text.c_str());
        } else if (GTK_IS_TEXT_VIEW(widget)) {
            SetTextViewText(GTK_TEXT_VIEW(widget), command.text);
        } else {
            Fail("set " + command.id + ": neither an entry nor a text view");
        }
    } else if (command.verb == "click") {
        // Takes the parents into account too: a button inside an insensitive box is refused.
        if (!gtk_widget_is_sensitive(widget)) {
            Fail("click " + command.id + ": the widget is not sensitive");
        }
        if (GTK_IS_BUTTON(widget)) {
            gtk_button_clicked(GTK_BUTTON(widget));
        } else if (GTK_IS_MENU_ITEM(widget)) {
            gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        } else {
            Fail("click " + command.id + ": neither a button nor a menu item");
        }
    } else if (command.verb == "choose") {
        if (!GTK_IS_COMBO_BOX(widget)) {
            Fail("choose " + command.id + ": not a pop-up");
        }
        GtkTreeModel* items = gtk_combo_box_get_model(GTK_COMBO_BOX(widget));
        GtkTreeIter item;
        bool found = false;
        for (gboolean more = gtk_tree_model_get_iter_first(items, &item); more && !found;
             more = gtk_tree_model_iter_next(items, &item)) {
            gchar* name = nullptr;
            gtk_tree_model_get(items, &item, gtk_combo_box_get_entry_text_column(GTK_COMBO_BOX(widget)), &name, -1);
            found = name != nullptr && command.text == name;
            g_free(name);
            if (found) {
                // Must happen inside the loop body: the loop's step moves "item" on before "found"
                // is tested, so after the loop it no longer points at the matching entry.
                gtk_combo_box_set_active_iter(GTK_COMBO_BOX(widget), &item);
            }
        }
        if (!found) {
            Fail("choose " + command.id + ": no entry \"" + command.text + "\"");
        }
    } else if (command.verb == "focus") {
        gtk_widget_grab_focus(widget);
    } else if (command.verb == "key") {
        guint key = 0;
        GdkModifierType modifiers = static_cast<GdkModifierType>(0);
        gtk_accelerator_parse(command.text.c_str(), &key, &modifiers);
        // gtk_accelerator_parse reports text it cannot read by setting the key to 0.
        if (key == 0 || !SendKey(widget, key, modifiers)) {
            Fail("key " + command.id + ": cannot send \"" + command.text + "\"");
        }
    } else if (command.verb == "close") {
        GtkWidget* window = gtk_widget_get_toplevel(widget);
        if (!GTK_IS_WINDOW(window)) {
            Fail("close " + command.id + ": not inside a window");
        }
        // GTK delivers the close request later from the main loop, and a handler may refuse it, so
        // the window can still be there when this returns. A script that depends on it uses "gone"
        // next.
        gtk_window_close(GTK_WINDOW(window));
    } else {
        Fail("unknown command \"" + command.verb + "\"");
    }
    return true;
}

// Runs at most one command per tick, so the main loop can deal with the effects of one command
// before the next begins.
gboolean Step(gpointer) {
    Script& script = TheScript();
    if (script.next >= script.commands.size()) {
        return G_SOURCE_REMOVE;
    }
    const Command& command = script.commands[script.next];
    if (Run(command)) {
        // Clears the start time so that the next wait gets the full time for itself.
        script.waitingSince = 0;
        ++script.next;
    } else {
        const gint64 now = g_get_monotonic_time();
        // The clock starts at the first check that is not met, and that check never fails by
        // itself. With 30 seconds allowed, the wait fails at the first tick more than 30,000,000
        // microseconds later.
        if (script.waitingSince == 0) {
            script.waitingSince = now;
        } else if (now - script.waitingSince > script.timeoutMicroseconds) {
            Fail(command.verb + " " + command.id + ": not met within the time allowed");
        }
    }
    // After the last command the timer is removed, while the program itself goes on running.
    return script.next < script.commands.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

// Providers run at every dump, in the order they were added and after the widgets. Whatever a
// provider refers to must live as long as the script can still dump.
void AddWidgetScriptReadings(std::function<void(ScriptReadings*)> provider) {
    TheScript().readings.push_back(std::move(provider));
}

bool StartWidgetScriptFromEnvironment() {
    const char* source = std::getenv("DUVAZ_GUI_SCRIPT");
    if (source == nullptr || *source == '\0') {
        return false;
    }
    Script& script = TheScript();
    script.commands = ParseScript(source);
    const char* output = std::getenv("DUVAZ_GUI_OUTPUT");
    script.outputPath = output != nullptr ? output : "";
    const char* timeout = std::getenv("DUVAZ_GUI_TIMEOUT");
    // Text that is not a number, zero and negative values leave the default in place; "5" gives
    // 5,000,000 microseconds.
    if (timeout != nullptr && std::atoi(timeout) > 0) {
        script.timeoutMicroseconds = static_cast<gint64>(std::atoi(timeout)) * G_USEC_PER_SEC;
    }
    // Nothing runs yet: the first command is carried out once the main loop is running, so
    // providers may still be added after this call.
    g_timeout_add(kStepMilliseconds, Step, nullptr);
    return true;
}

}  // namespace Zentrova::Localization
