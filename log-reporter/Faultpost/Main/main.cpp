// Faultpost: a game starts it with its error log; the user adds a description and sends the log,
// the description and a profile of the machine to the error server.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log-reporter/Faultpost/FaultpostController.h"
#include "report-dialog/Localization/ReportTexts.h"
#include "report-dialog/Localization/Widgets/WidgetScript.h"

namespace {

gboolean FinishLaunching(gpointer controller) {
    static_cast<Faultpost::FaultpostController*>(controller)->DidFinishLaunching();
    return G_SOURCE_REMOVE;
}

std::string Joined(const std::vector<size_t>& sizes) {
    std::string text;
    for (size_t size : sizes) {
        text += (text.empty() ? "" : ",") + std::to_string(size);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const Faultpost::Options options = Faultpost::ParseArguments(std::vector<std::string>(argv, argv + argc));
    // GTK sees the program name only: the game's arguments are ours.
    int gtkArgc = 1;
    char** gtkArgv = argv;
    if (!gtk_init_check(&gtkArgc, &gtkArgv)) {
        std::fprintf(stderr, "Faultpost: no display to show the report window on\n");
        return 1;
    }
    const std::string resources = Zentrova::Localization::MainBundleResourcesFolder();
    Faultpost::FaultpostController controller(options, resources, Faultpost::ReadErrorServer());
    std::string error;
    if (!controller.AwakeFromLayout(&error)) {
        std::fprintf(stderr, "Faultpost: %s\n", error.c_str());
        return 1;
    }
    Zentrova::Localization::AddWidgetScriptReadings([&controller](Zentrova::Localization::ScriptReadings* out) {
        out->emplace_back("sender.writes", Joined(controller.Sender().WriteSizes()));
        out->emplace_back("sender.sending", controller.Sender().Sending() ? "1" : "0");
        out->emplace_back("sender.complete", controller.Sender().SendComplete() ? "1" : "0");
    });
    Zentrova::Localization::StartWidgetScriptFromEnvironment();
    g_idle_add(FinishLaunching, &controller);
    gtk_main();
    return 0;
}
