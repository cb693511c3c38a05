// What streaming storage needs of the archive library that the library does not offer yet, as least
// stand-ins of this module, to be replaced when the archive library's read path lands:
//  - SetReadMode: the library's process-wide read-mode switch, which start-up clears.
#pragma once

#include <cstdint>

namespace Zentrova::Kevra {

// Sets the archive library's read-mode flag to the inverse of mode. The stand-in only keeps it.
void SetReadMode(uint8_t mode);
bool GetReadModeFlag();

}  // namespace Zentrova::Kevra
