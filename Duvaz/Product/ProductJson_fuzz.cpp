// Feeds arbitrary JSON text to the product's readers as "agent.db", a preinstalled-state file or a
// client's POST body would bring it. The stored form must then be one a reload keeps: loading what
// was written and writing again gives the same text once the first reload has chosen the locales.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Usage/UsageTracker.h"

namespace {

using namespace Duvaz;

std::string StoredText(const ProductPtr& product) {
    json::Object stored;
    product->WriteStoredJson(stored);
    std::string text;
    json::Writer::Write(stored, text);
    return text;
}

ProductPtr Reloaded(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    ProductPtr product(new Product("fuzz", false));
    product->LoadStoredJson(object);
    return product;
}

}  // namespace

// Refused members are reported as usage events: none may leave the machine.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    UsageTracker::Instance().Stop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (const std::exception&) {
        return 0;
    }
    ProductPtr product(new Product("fuzz", false));
    product->LoadStoredJson(object);
    json::Object client;
    product->WriteClientJson(client);
    std::string clientText;
    json::Writer::Write(client, clientText);

    const std::string second = StoredText(Reloaded(StoredText(product)));
    const std::string third = StoredText(Reloaded(second));
    if (second != third) {
        std::abort();
    }

    // The same body as a client's POST on the game.
    GameResourcePtr game(new GameResource(UriKey("fuzz", true)));
    game->SetProduct(product);
    ResourceResponse response;
    game->ApplyClientChanges(object, response);
    if (response.status != 200 && response.status != 400) {
        std::abort();
    }
    return 0;
}
