// Opening a URL in the user's browser through the desktop's opener.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "System/String/Text.h"
#include "System/URL/URL.h"

extern char** environ;

namespace Zentrova::URL {

bool OpenInBrowser(const char* url) {
    // Only web addresses: anything else (a file, an option-like text) is not the browser's to open.
    if (url == nullptr || !(String::CompareNoCaseN(url, "http://", 7) == 0 ||
                            String::CompareNoCaseN(url, "https://", 8) == 0)) {
        return false;
    }
    char opener[] = "xdg-open";
    char* argv[] = {opener, const_cast<char*>(url), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, opener, nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Zentrova::URL
