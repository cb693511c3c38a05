/*
 * Turns a tree of values into indented text by visiting it. Each Visit appends one value to
 * output_; arrays and objects go through WriteItems, which calls Accept on every child with this
 * same writer, so depth_ follows the recursion. Numbers and quoted text come from static helpers
 * that need no writer.
 */
#include "Duvaz/Json/Writer.h"

#include <cmath>
#include <cstdio>

namespace json {

void Writer::Indent() { output_.append(size_t(depth_), '\t'); }

template <typename Container, typename WriteItem>
void Writer::WriteItems(const Container& items, const char* empty, char open, char close, WriteItem writeItem) {
    if (items.Empty()) {
        output_ += empty;
        return;
    }
    output_ += open;
    output_ += '\n';
    // Raised for the items and lowered again before the closing bracket, which therefore lines up
    // with the line that opened the container.
    ++depth_;
    for (auto it = items.begin(); it != items.end();) {
        Indent();
        writeItem(*it);
        // Advancing inside the test tells whether another item follows, so the last one gets no
        // comma.
        if (++it != items.end())
            output_ += ',';
        output_ += '\n';
    }
    --depth_;
    Indent();
    output_ += close;
}

void Writer::Visit(const Array& array) {
    WriteItems(array, "[]", '[', ']', [this](const UnknownElement& element) { element.Accept(*this); });
}

void Writer::Visit(const Object& object) {
    WriteItems(object, "{}", '{', '}', [this](const Object::Member& member) {
        AppendQuoted(output_, member.name);
        output_ += " : ";
        member.element.Accept(*this);
    });
}

void Writer::Visit(const Number& number) { AppendNumber(output_, number.Value()); }

void Writer::Visit(const String& string) { AppendQuoted(output_, string.Value()); }

void Writer::Visit(const Boolean& boolean) { output_ += boolean.Value() ? "true" : "false"; }

void Writer::Visit(const Null&) { output_ += "null"; }

void Writer::AppendNumber(std::string& output, double value) {
    // "%f" has no form for these that a reader accepts.
    if (!std::isfinite(value)) {
        output += "null";
        return;
    }
    // Most numbers fit 32 bytes; large ones are written whole rather than cut.
    char small[32];
    // snprintf returns the full length without the terminator, even when it had to cut. 1e40 has
    // 41 digits, a point and 6 decimals: 48 does not fit, so it is formatted again below.
    int length = std::snprintf(small, sizeof small, "%f", value);
    if (length < int(sizeof small)) {
        output.append(small, size_t(length));
        return;
    }
    // One byte more for the terminator, which the append below leaves out.
    std::string large(size_t(length) + 1, '\0');
    std::snprintf(large.data(), large.size(), "%f", value);
    output.append(large.data(), size_t(length));
}

void Writer::AppendQuoted(std::string& output, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    output += '"';
    for (char c : text) {
        switch (c) {
        case '\b': output += "\\b"; break;
        case '\t': output += "\\t"; break;
        case '\n': output += "\\n"; break;
        case '\f': output += "\\f"; break;
        case '\r': output += "\\r"; break;
        case '"': output += "\\\""; break;
        case '\\': output += "\\\\"; break;
        default:
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                // Raw control bytes would make the text invalid JSON.
                output += "\\u00";
                output += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                output += kHex[static_cast<unsigned char>(c) & 0xF];
            } else {
                output += c;
            }
        }
    }
    output += '"';
}

}  // namespace json
