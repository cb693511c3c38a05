/*
 * Keeps the program's patch services in one object for the whole process and routes symbol
 * expansion and Ogg decoding through them. Each use copies the services under the lock and calls
 * the copy after releasing it, so a slow callback does not hold up others and may itself replace
 * the services.
 */
#include "System/Patch/InstallerServices.h"

#include <mutex>
#include <utility>

#include "System/Patch/PTCApply.h"

namespace VTUpdate {

namespace {

std::mutex g_servicesLock;

PatchServices& Services() {
    static PatchServices services;
    return services;
}

PatchServices CurrentServices() {
    std::lock_guard<std::mutex> hold(g_servicesLock);
    return Services();
}

}  // namespace

void SetPatchServices(PatchServices services) {
    std::lock_guard<std::mutex> hold(g_servicesLock);
    Services() = std::move(services);
}

std::string ExpandPatchSymbols(const std::string& text) {
    const PatchServices services = CurrentServices();
    return services.expandSymbols ? services.expandSymbols(text) : text;
}

}  // namespace VTUpdate

InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t length, Zentrova::Memory::ByteArray* output) {
    const VTUpdate::PatchServices services = VTUpdate::CurrentServices();
    // This reason is reported when no decoder is set; a decoder gets the string to put its own
    // reason in.
    std::string failure = "Couldn't decompress Ogg data: no decoder";
    const auto allocate = [output](uint32_t size) -> uint8_t* {
        return output != nullptr && Zentrova::Memory::ResizeByteArray(*output, size) ? output->bytes : nullptr;
    };
    if (services.decodeOgg && services.decodeOgg(data, length, allocate, &failure)) {
        return InstallerStatus();
    }
    return InstallerStatus(kInstallerError,
                           VTUpdate::StatusText("%s. {ContactTechSupport} (InstallerDecompressOgg)", {failure.c_str()}),
                           {kOggErrorId, ""});
}
