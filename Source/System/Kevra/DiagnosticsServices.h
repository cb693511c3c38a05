// What the archive library uses of the diagnostics subsystem, in the least form it needs until the
// stack crawler lands: the symbol text of a code address, for the archive log.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Kevra {

// "0x<16 hex digits> <symbol>+0x<offset> (<module>)", without the parts the dynamic linker does not
// know; always terminated. C++ names are demangled.
void LookupCallerSymbol(uintptr_t address, char* buffer, size_t size);

}  // namespace Zentrova::Kevra
