#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"

#include <cstdarg>

NameValueMap::NameValueMap() : values_(8) {}

void NameValueMap::InitWithPairs(const char* name, ...) {
    va_list args;
    va_start(args, name);
    for (const char* at = name; at != nullptr; at = va_arg(args, const char*)) {
        Add(at, va_arg(args, int32_t));
    }
    va_end(args);
}

void NameValueMap::Add(const char* name, int32_t value) {
    if (name != nullptr) {
        values_.emplace(name, value);
    }
}

bool NameValueMap::Find(const char* name, int32_t* value) const {
    if (name == nullptr) {
        return false;
    }
    auto found = values_.find(name);
    if (found == values_.end()) {
        return false;
    }
    *value = found->second;
    return true;
}
