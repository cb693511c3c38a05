// A test hook for the report applications' windows: with the environment variable DUVAZ_GUI_SCRIPT
// set, a script of commands runs on the main loop and acts on the widgets as a user would, and
// "dump" writes what the windows show to the file named by DUVAZ_GUI_OUTPUT. Without the variable
// nothing happens. Widgets are named by their layout id (or a name the program gave them).
//
// Commands, one a line (or separated by ';'; "\;", "\n", "\t" and "\\" in a text stand for
// themselves):
//   wait <id>          until a shown widget has that id
//   gone <id>          until none has
//   set <id> <text>    an entry's or a text view's text
//   click <id>         a button or a menu item (it must be sensitive); a check box toggles
//   choose <id> <text> the entry of a pop-up (a combo box) with that text
//   focus <id>         gives the widget the keyboard focus
//   key <id> <keys>    presses and releases keys over the widget ("Tab", "<Shift>ISO_Left_Tab", "<Alt>Tab")
//   close <id>         closes the window that holds the widget, as its close button would
//   dump <label>       writes "[dump <label>]", then "<id>.<field>=<value>" lines (newlines, tabs
//                      and backslashes escaped as \n, \t, \\), then "[end]"
// A wait gives up after DUVAZ_GUI_TIMEOUT seconds (default 30); then, as for a command that cannot
// be carried out, "[error] <what>" is written and the program ends with status 3.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Zentrova::Localization {

using ScriptReadings = std::vector<std::pair<std::string, std::string>>;

// Readings a program adds to every dump besides its widgets' (its own state, named as it likes).
void AddWidgetScriptReadings(std::function<void(ScriptReadings*)> provider);

// Starts the script when the environment names one; true when it did. Call after gtk_init.
bool StartWidgetScriptFromEnvironment();

}  // namespace Zentrova::Localization
