// Feeds arbitrary JSON text to the registration's reading of an instruction document, as the patch
// service, a URL or a client's body would bring it: the record's parse, the locale choice over the
// document's own locales and the uid it forms. The chosen locale must come first among the found
// ones, and a uid never grows beyond its bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Registration/RegisterInstructions.h"
#include "Duvaz/Usage/UsageTracker.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    Duvaz::UsageTracker::Instance().Stop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Duvaz;
    JsonDocument document(std::string_view(reinterpret_cast<const char*>(data), size));
    RegisterInstructions record(Zentrova::File::StackRef(nullptr));
    if (!ParseRegisterInstructions(record, document.GetObject())) {
        return 0;
    }
    // The supported locales stand in for what a scan found.
    record.foundLocales = record.supportedLocales;
    record.regionHint = "us";
    record.ChooseLocale();
    if (!record.foundLocales.empty() &&
        (record.chosenLocales.empty() || record.foundLocales.front() != record.chosenLocales.front())) {
        std::abort();
    }
    for (const std::string& locale : record.chosenLocales) {
        if (record.FormatUid(locale).size() > 1023) {
            std::abort();
        }
    }
    Product product("fuzz", false);
    record.ApplyToProduct(product);
    return 0;
}
