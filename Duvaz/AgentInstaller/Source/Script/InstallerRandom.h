// The installer's small pseudo-random source for names that must not clash: the conflict manager's
// temporary and trash names and the installer's temporary folder. One process-wide state, seeded
// once from the kernel's random source so that nobody can foresee the names; no lock (the
// installer's thread calls it).
#pragma once

#include <cstdint>

// Two steps of x * 1103515245 + 12345 (a, then b) from the state, which becomes b; the result is
// a's high half above b's high half.
uint32_t InstallerRandom();

// Test seam: sets the state the next call starts from.
void SetInstallerRandomState(uint32_t state);
