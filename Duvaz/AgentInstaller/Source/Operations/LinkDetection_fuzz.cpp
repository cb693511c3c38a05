// Any bytes as a text to mark links in: every link is a word of the text with a valid address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Duvaz/AgentInstaller/Source/Operations/PathViewModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t end = 0;
    for (const DetectedLink& link : detectURLs(text)) {
        if (link.offset < end || link.offset + link.length > size || link.length == 0 || !IsValidLinkUrl(link.url)) {
            __builtin_trap();
        }
        end = link.offset + link.length;
    }
    return 0;
}
