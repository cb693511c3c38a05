/*
 * Wraps libuuid to make, print and check UUIDs, with the buffer size checked in one place,
 * UuidToText.
 */
#include "report-dialog/Core/Uuid.h"

#include <uuid/uuid.h>

#include <cstring>

bool MakeUuidText(char* buffer, size_t size) {
    uint8_t uuid[16];
    MakeUuid(uuid);
    return UuidToText(uuid, buffer, size);
}

std::string MakeUuidText() {
    char text[kUuidTextBytes];
    MakeUuidText(text, sizeof(text));
    return text;
}

void MakeUuid(uint8_t out[16]) {
    uuid_generate_random(out);
}

bool UuidToText(const uint8_t uuid[16], char* buffer, size_t size) {
    if (buffer == nullptr || size < kUuidTextBytes) {
        return false;
    }
    // libuuid is told no size here and writes 37 bytes, so the test above is the only bound.
    uuid_unparse_upper(uuid, buffer);
    return true;
}

bool IsUuidText(const char* text) {
    uuid_t parsed;
    return text != nullptr && strlen(text) == kUuidTextBytes - 1 && uuid_parse(text, parsed) == 0;
}
