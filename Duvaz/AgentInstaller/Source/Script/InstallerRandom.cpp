#include "Duvaz/AgentInstaller/Source/Script/InstallerRandom.h"

#include "System/Platform/Random.h"

namespace {

uint32_t SeedFromKernel() {
    uint32_t seed = 0;
    Zentrova::Platform::RandomBytes(&seed, sizeof seed);
    return seed;
}

uint32_t& State() {
    static uint32_t state = SeedFromKernel();
    return state;
}

uint32_t Step(uint32_t x) { return x * 1103515245u + 12345u; }

}  // namespace

uint32_t InstallerRandom() {
    uint32_t& state = State();
    const uint32_t a = Step(state);
    const uint32_t b = Step(a);
    state = b;
    return (a & 0xFFFF0000u) | (b >> 16);
}

void SetInstallerRandomState(uint32_t state) { State() = state; }
