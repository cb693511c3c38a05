// Feeds arbitrary bytes to the JSON reader as any value (the agent's readers take objects, the
// reader itself takes any value), then as the top object of a document. What the writer makes of a
// value must read back to a value the writer writes the same way again (numbers are written in
// "%f" form, so only the second text is compared).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Duvaz/Json/Json.h"
#include "System/Log/Log.h"

namespace {

std::string Written(const json::UnknownElement& element) {
    std::string text;
    json::Writer::Write(element, text);
    return text;
}

}  // namespace

// A document that does not parse is logged: not from here.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::UnknownElement element;
    try {
        json::Reader::Read(element, text);
    } catch (const json::Reader::ParseException& error) {
        // The location an error names is the one its byte index has.
        const json::Reader::Location& where = error.GetLocation();
        const json::Reader::Location again = json::Reader::LocationOf(text, where.position);
        if (where.position > size || again.line != where.line || again.offset != where.offset) {
            std::abort();
        }
        element = json::UnknownElement();
    }
    const std::string first = Written(element);
    json::UnknownElement again;
    try {
        json::Reader::Read(again, first);
    } catch (const json::Exception&) {
        std::abort();  // the writer's own text must read back
    }
    const std::string second = Written(again);
    json::UnknownElement third;
    json::Reader::Read(third, second);
    if (Written(third) != second) {
        std::abort();
    }

    // The same bytes as a document whose top is an object: the members read before an error stay.
    Duvaz::JsonDocument document(text);
    if (!document.IsValid() && document.GetErrorMessage().empty()) {
        std::abort();
    }
    return 0;
}
