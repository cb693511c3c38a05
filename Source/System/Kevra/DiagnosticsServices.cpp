#include "System/Kevra/DiagnosticsServices.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "System/Platform/Fault.h"

namespace Zentrova::Kevra {

void LookupCallerSymbol(uintptr_t address, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    Zentrova::Platform::AddressInfo info;
    // A return address may follow a call that ends its function: look up the call itself.
    if (address == 0 || !Zentrova::Platform::DescribeAddress(address - 1, &info)) {
        std::snprintf(buffer, size, "0x%016llx", static_cast<unsigned long long>(address));
        return;
    }
    const char* module = info.module != nullptr ? info.module : "?";
    if (info.symbol == nullptr) {
        std::snprintf(buffer, size, "0x%016llx (%s)", static_cast<unsigned long long>(address), module);
        return;
    }
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.symbol, nullptr, nullptr, &status);
    std::snprintf(buffer, size, "0x%016llx %s+0x%llx (%s)", static_cast<unsigned long long>(address),
                  status == 0 && demangled != nullptr ? demangled : info.symbol,
                  static_cast<unsigned long long>(address - info.symbolStart), module);
    std::free(demangled);
}

}  // namespace Zentrova::Kevra
