// A window for the localisation tests: the layout file's texts localised for a "-locale" code, as
// the report dialog localises its layouts, driven by the GUI test hook.
//   localization_probe <Resources folder> <locale code or ""> <layout.ui> [<icon image> <icon folder>]
// With an icon image, the application icon is composed from it and the icon folder's Warning.icns.
// The window "window" of the layout is shown; "closeButton" and the menu item "quitItem" end the
// program. Every dump also reads "localizer.language" (the chosen localisation) and
// "localizer.index0" (the text of index 0).
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "report-dialog/Localization/ApplicationIcon.h"
#include "report-dialog/Localization/ReportTexts.h"
#include "report-dialog/Localization/Widgets/LocalizeWidgets.h"
#include "report-dialog/Localization/Widgets/WidgetScript.h"

namespace {

using namespace Zentrova::Localization;

void Quit(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <Resources folder> <locale code> <layout.ui> [<icon image> <icon folder>]\n", argv[0]);
        return 2;
    }
    int gtkArgc = 1;
    char** gtkArgv = argv;
    if (!gtk_init_check(&gtkArgc, &gtkArgv)) {
        std::fprintf(stderr, "localization_probe: no display\n");
        return 1;
    }
    Localizer localizer(argv[1]);
    if (*argv[2] != '\0') {
        localizer.SelectLocalization(argv[2]);
    }
    GError* error = nullptr;
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_file(builder, argv[3], &error)) {
        std::fprintf(stderr, "localization_probe: %s\n", error->message);
        return 1;
    }
    GtkWidget* window = GTK_WIDGET(gtk_builder_get_object(builder, "window"));
    gtk_window_set_title(GTK_WINDOW(window), localizer.Expand(gtk_window_get_title(GTK_WINDOW(window)), kReportTable).c_str());
    LocalizeWidgetTree(window, ExpandingLocalization(localizer, kReportTable));
    if (argc > 5) {
        if (PixbufPtr icon = ApplicationIconForRun(argv[4], false, argv[5])) {
            gtk_window_set_default_icon(icon.get());
            gtk_image_set_from_pixbuf(GTK_IMAGE(gtk_builder_get_object(builder, "iconView")), icon.get());
        }
    }
    g_signal_connect(window, "destroy", G_CALLBACK(Quit), nullptr);
    g_signal_connect_swapped(gtk_builder_get_object(builder, "closeButton"), "clicked", G_CALLBACK(gtk_widget_destroy),
                             window);
    g_signal_connect_swapped(gtk_builder_get_object(builder, "quitItem"), "activate", G_CALLBACK(gtk_widget_destroy),
                             window);
    AddWidgetScriptReadings([&localizer](ScriptReadings* out) {
        out->emplace_back("localizer.language", localizer.Language());
        out->emplace_back("localizer.index0", LocalizedTextByIndex(localizer, 0));
    });
    gtk_widget_show(window);
    StartWidgetScriptFromEnvironment();
    gtk_main();
    g_object_unref(builder);
    return 0;
}
