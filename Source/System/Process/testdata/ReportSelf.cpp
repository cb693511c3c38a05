// report_self [arguments...]: what a launched program sees of itself. Writes its bundle path and then
// every argument the process module gives it (element 0 first), each ended by a NUL byte, to the file
// named by the argument "--report-to=<file>"; exits with 2 when there is none, 1 when a query fails.
#include <fstream>
#include <string>
#include <vector>

#include "System/Process/Process.h"

int main() {
    std::vector<std::string> arguments;
    if (!Zentrova::Process::GetArguments(&arguments)) {
        return 1;
    }
    std::string out;
    for (const std::string& argument : arguments) {
        if (argument.rfind("--report-to=", 0) == 0) {
            out = argument.substr(12);
        }
    }
    if (out.empty()) {
        return 2;
    }
    char bundle[1024];
    if (!Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        return 1;
    }
    std::ofstream file(out, std::ios::binary);
    file << bundle << '\0';
    for (const std::string& argument : arguments) {
        file << argument << '\0';
    }
    return file ? 0 : 1;
}
