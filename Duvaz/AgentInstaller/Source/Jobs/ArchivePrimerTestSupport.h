// Primer bytes for the tests and the fuzz target: the head, the entry table and its digest, then
// each entry's data and its slot digests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "System/Hash/Digest.h"

namespace PrimerTesting {

struct PrimerPart {
    uint64_t archiveOffset;
    std::string data;
};

inline void Put32(std::string* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>(value >> (8 * i)));
}
inline void Put64(std::string* out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}
inline std::string Md5(const std::string& bytes) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, bytes.data(), bytes.size());
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// A well-formed primer of the parts, slot digests over slotSize bytes.
inline std::string MakePrimer(uint32_t version, const std::vector<PrimerPart>& parts, uint64_t slotSize = 16384) {
    std::string head;
    Put32(&head, 0x504D5250);  // the first word is kept, not read
    Put32(&head, version);
    Put32(&head, static_cast<uint32_t>(parts.size()));
    uint64_t offset = 12 + 40 * parts.size() + 16;
    std::string body;
    for (const PrimerPart& part : parts) {
        Put64(&head, offset);
        Put64(&head, part.data.size());
        head += Md5(part.data);
        Put64(&head, part.archiveOffset);
        std::string block = part.data;
        for (uint64_t start = 0; start < part.data.size(); start += slotSize)
            block += Md5(part.data.substr(start, slotSize));
        body += block;
        offset += block.size();
    }
    return head + Md5(head) + body;
}

}  // namespace PrimerTesting
