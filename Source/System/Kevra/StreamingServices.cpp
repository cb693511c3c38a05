#include "System/Kevra/StreamingServices.h"

#include <atomic>

namespace Zentrova::Storage {

namespace {

HostFileStorage* FindNone(Zentrova::File::FileHandle*) { return nullptr; }

std::atomic<HostFileStorageLookup> g_lookup{&FindNone};

}  // namespace

HostFileStorage* FindHostFileStorage(Zentrova::File::FileHandle* file) {
    return file == nullptr ? nullptr : g_lookup.load(std::memory_order_acquire)(file);
}

HostFileStorageLookup SetHostFileStorageLookup(HostFileStorageLookup lookup) {
    HostFileStorageLookup previous = g_lookup.exchange(lookup != nullptr ? lookup : &FindNone);
    return previous == &FindNone ? nullptr : previous;
}

}  // namespace Zentrova::Storage
