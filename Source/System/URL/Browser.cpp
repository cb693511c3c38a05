// Opening a URL in the user's browser through the desktop's opener.

#include "System/Platform/Process.h"
#include "System/String/Text.h"
#include "System/URL/URL.h"

namespace Zentrova::URL {

bool OpenInBrowser(const char* url) {
    // Only web addresses: anything else (a file, an option-like text) is not the browser's to open.
    if (url == nullptr || !(String::CompareNoCaseN(url, "http://", 7) == 0 ||
                            String::CompareNoCaseN(url, "https://", 8) == 0)) {
        return false;
    }
    Platform::SpawnRequest request;
    if (!Platform::FindOnPath("xdg-open", &request.executable)) {
        return false;
    }
    request.arguments = {"xdg-open", url};
    int32_t child = 0;
    if (!Platform::SpawnProcess(request, &child, nullptr)) {
        return false;
    }
    int32_t exitCode = -1;
    return Platform::WaitChild(child, -1, &exitCode) == 1 && exitCode == 0;
}

}  // namespace Zentrova::URL
