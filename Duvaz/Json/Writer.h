// Writes values as the agent's JSON text: "{" or "[" and a line feed, one tab per nesting level,
// " : " between a member's quoted name and its value, "," between items, numbers in "%f" form, no
// line feed after the outermost value. Empty objects and arrays are "{}" and "[]".
#pragma once

#include "Duvaz/Json/Elements.h"

#include <cstdint>
#include <string>

namespace json {

class Writer : public ConstVisitor {
public:
    // Appends to output; never clears it.
    explicit Writer(std::string& output) : output_(output) {}

    void Visit(const Array& array) override;
    void Visit(const Object& object) override;
    void Visit(const Number& number) override;
    void Visit(const String& string) override;
    void Visit(const Boolean& boolean) override;
    void Visit(const Null& null) override;

    // Appends the text of value to output.
    template <typename T>
    static void Write(const T& value, std::string& output) {
        Writer writer(output);
        value.Accept(writer);
    }

    // The quoted, escaped form of text as the writer puts it.
    static void AppendQuoted(std::string& output, const std::string& text);
    // The number as the writer puts it.
    static void AppendNumber(std::string& output, double value);

private:
    void Indent();
    template <typename Container, typename WriteItem>
    void WriteItems(const Container& items, const char* empty, char open, char close, WriteItem writeItem);

    std::string& output_;
    int32_t depth_ = 0;
};

}  // namespace json
