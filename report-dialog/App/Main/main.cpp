// Zentrova Error, the report application. A report that needs its dialog is shown in a window; where
// there is no display it is named on the error output and left where it is. With "-auto" (and the
// user's consent) it is sent at once, without a window.
#include <iostream>
#include <string>
#include <vector>

#include "report-dialog/App/ReportApplication.h"
#include "report-dialog/Dialogs/WindowDialogs.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    WindowDialogs dialogs(std::cerr);
    return RunReportApplication(arguments, &dialogs, std::cerr);
}
