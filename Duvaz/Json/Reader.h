// Reads JSON text into the values of Elements.h. Member names must be unique within an object; numbers
// become doubles. Strings must be well-formed UTF-8 without raw control characters (RFC 8259).
#pragma once

#include "Duvaz/Json/Elements.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

class Reader {
public:
    // Where a parse stopped: 1-based line and 1-based byte offset in that line; position is the
    // 0-based byte index in the whole text.
    struct Location {
        int line = 1;
        int offset = 1;
        size_t position = 0;
    };

    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& location)
            : Exception(message), location_(location) {}
        const Location& GetLocation() const { return location_; }

    private:
        Location location_;
    };

    // Deeper nesting is refused: values are freed and written recursively.
    static constexpr int kMaxDepth = 512;

    // Reads one object (surrounding white space allowed, nothing else). Throws ParseException; the
    // members read before the error stay in object. object is appended to, not cleared.
    static void Read(Object& object, std::string_view text, int maxDepth = kMaxDepth);
    // Reads any one value into element (replacing it). Throws ParseException.
    static void Read(UnknownElement& element, std::string_view text, int maxDepth = kMaxDepth);

    // The location of byte index position within text.
    static Location LocationOf(std::string_view text, size_t position);

private:
    class Builder;
    static UnknownElement& AppendMember(Object& object, std::string name, UnknownElement element) {
        return object.AppendUnchecked(std::move(name), std::move(element));
    }
};

}  // namespace json
