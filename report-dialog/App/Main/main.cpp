// Zentrova Error, the report application. This build has no windows: a report that needs its dialog
// is named on the error output and left where it is; with "-auto" (and the user's consent) it is sent
// at once.
#include <iostream>
#include <string>
#include <vector>

#include "report-dialog/App/ReportApplication.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    HeadlessDialogs dialogs(std::cerr);
    return RunReportApplication(arguments, &dialogs, std::cerr);
}
