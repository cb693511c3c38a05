/*
 * Turns JSON text into element values by driving nlohmann's SAX parser. Read sets up a byte
 * counter and a Builder, and Run feeds the text to sax_parse, which calls the Builder once per
 * token. Containers still open sit on a stack of frames, and Place puts a new value at the root or
 * into the innermost frame. A callback that finds an error stores it and returns false, which ends
 * the parse; Run throws it afterwards.
 */
#include "Duvaz/Json/Reader.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

namespace json {
namespace {

// Counts the bytes the lexer has taken, so that errors found in the callbacks (a repeated name, too
// deep a nesting) can say where they are. The lexer reads one byte at a time through it.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, size_t* taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (taken_)
            ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        // Goes through the prefix form so that the byte is counted here too.
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    // Shared by all copies, since the parser takes its iterators by value; null for the end
    // iterator, which is never advanced.
    size_t* taken_;
};

// Strips nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: " prefix; the
// location is reported on its own.
std::string ReasonOf(const std::string& what) {
    // The space matters: the bracketed id spells it "parse_error", so the search lands on the
    // sentence after it. Messages without that sentence, such as the one for a number overflow,
    // are returned whole.
    size_t at = what.find("parse error");
    if (at == std::string::npos)
        return what;
    size_t colon = what.find(": ", at);
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

// Holds raw pointers into the tree it fills. They stay good because a container gets no new item
// while one of its children is still open.
class Reader::Builder : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
    Builder(std::string_view text, const size_t* taken, int maxDepth)
        : text_(text), taken_(taken), maxDepth_(maxDepth) {}

    // The value read becomes root; for an object target, into is filled directly.
    void SetObjectTarget(Object* into) { target_ = into; }
    void SetElementTarget(UnknownElement* into) { root_ = into; }

    bool null() override { return Add(UnknownElement()); }
    bool boolean(bool value) override { return Add(Boolean(value)); }
    bool number_integer(number_integer_t value) override { return Add(Number(double(value))); }
    // Integers beyond 2^53 lose their low digits here: 9007199254740993 becomes 9007199254740992.
    bool number_unsigned(number_unsigned_t value) override { return Add(Number(double(value))); }
    bool number_float(number_float_t value, const string_t&) override { return Add(Number(value)); }
    bool string(string_t& value) override { return Add(String(std::move(value))); }
    bool binary(binary_t&) override { return Fail("Unexpected binary value"); }

    bool start_object(std::size_t) override {
        if (!CheckDepth())
            return false;
        Frame frame;
        if (frames_.empty() && target_) {
            frame.object = target_;
            // The target may already have members; their names count as taken, so the text cannot
            // repeat one of them.
            for (const auto& member : *target_)
                frame.names.insert(member.name);
        } else {
            UnknownElement* added = Place(UnknownElement(Object()));
            if (!added)
                return false;
            frame.object = added->As<Object>();
        }
        frames_.push_back(std::move(frame));
        return true;
    }

    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        if (!frame.names.insert(name).second)
            return Fail("Duplicate object member token: " + name);
        key_ = std::move(name);
        return true;
    }

    bool end_object() override {
        frames_.pop_back();
        return true;
    }

    bool start_array(std::size_t) override {
        if (!CheckDepth())
            return false;
        UnknownElement* added = Place(UnknownElement(Array()));
        if (!added)
            return false;
        Frame frame;
        frame.array = added->As<Array>();
        frames_.push_back(std::move(frame));
        return true;
    }

    bool end_array() override {
        frames_.pop_back();
        return true;
    }

    // For "[1,]" the parser stops with position 4, and taking off one gives index 3, the closing
    // bracket.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // position counts the byte that failed (or the end of the text) as read.
        error_ = std::make_unique<Reader::ParseException>(
            ReasonOf(ex.what()), Reader::LocationOf(text_, position > 0 ? position - 1 : 0));
        return false;
    }

    // Parses text, whose bytes the lexer counts into taken; throws what went wrong.
    void Run(size_t& taken) {
        // taken must be the variable taken_ points to, or Fail would report a stale place.
        // sax_parse is strict by default, so anything but white space after the value is an error
        // as well.
        CountingIterator first(text_.data(), &taken);
        CountingIterator last(text_.data() + text_.size(), nullptr);
        bool ok = nlohmann::ordered_json::sax_parse(first, last, this);
        if (error_)
            throw ParseException(*error_);
        if (!ok)
            throw ParseException("Parse stopped", LocationOf(text_, taken));
    }

private:
    // One open container: exactly one of object and array is set. names is filled for objects
    // only.
    struct Frame {
        Object* object = nullptr;
        Array* array = nullptr;
        std::unordered_set<std::string> names;
    };

    bool Fail(const std::string& reason) {
        // The last byte taken is the one blamed. In {"a":1,"a":2} the second name is reported once
        // its closing quote is read: taken is 10, so the position is 9.
        size_t taken = *taken_;
        error_ = std::make_unique<Reader::ParseException>(reason,
                                                          Reader::LocationOf(text_, taken > 0 ? taken - 1 : 0));
        return false;
    }

    bool CheckDepth() {
        // frames_ holds the containers already open, so a limit of 1 accepts {} but refuses
        // {"a":{}}. Scalars are not checked and pass at any limit.
        if (int(frames_.size()) >= maxDepth_)
            return Fail("Nesting too deep");
        return true;
    }

    bool Add(UnknownElement value) { return Place(std::move(value)) != nullptr; }

    // Returns where the value now lives, so that start_object and start_array can point their
    // frame at it, or null after a failure.
    UnknownElement* Place(UnknownElement value) {
        if (frames_.empty()) {
            if (target_) {  // an object target takes only an object, which start_object handles
                Fail("Unexpected token: expected an object");
                return nullptr;
            }
            *root_ = std::move(value);
            return root_;
        }
        Frame& frame = frames_.back();
        if (frame.object)
            return &AppendMember(*frame.object, std::move(key_), std::move(value));
        frame.array->Insert(UnknownElement());
        UnknownElement& slot = *(frame.array->end() - 1);
        slot = std::move(value);
        return &slot;
    }

    std::string_view text_;
    const size_t* taken_;
    int maxDepth_;
    Object* target_ = nullptr;
    UnknownElement* root_ = nullptr;
    std::vector<Frame> frames_;
    // One name is enough for all levels: Place moves it out before a nested object can read its
    // own first name.
    std::string key_;
    std::unique_ptr<Reader::ParseException> error_;
};


Reader::Location Reader::LocationOf(std::string_view text, size_t position) {
    Location location;
    location.position = position;
    // A position past the end is allowed: lines are counted within the text only, but the offset
    // still grows with position.
    size_t end = position < text.size() ? position : text.size();
    size_t lineStart = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++location.line;
            lineStart = i + 1;
        }
    }
    location.offset = int(position - lineStart) + 1;
    return location;
}

void Reader::Read(Object& object, std::string_view text, int maxDepth) {
    // The text must hold an object: say so at its first token rather than after reading a whole value.
    size_t first = text.find_first_not_of(" \t\r\n");
    // Empty or blank text goes on to the parser, which reports the early end itself.
    if (first != std::string_view::npos && text[first] != '{')
        throw ParseException(std::string("Unexpected token: ") + text[first], LocationOf(text, first));
    size_t taken = 0;
    Builder builder(text, &taken, maxDepth);
    builder.SetObjectTarget(&object);
    builder.Run(taken);
}

void Reader::Read(UnknownElement& element, std::string_view text, int maxDepth) {
    size_t taken = 0;
    Builder builder(text, &taken, maxDepth);
    // Filled apart from element, so a failed parse throws before element is touched.
    UnknownElement result;
    builder.SetElementTarget(&result);
    builder.Run(taken);
    element = std::move(result);
}

}  // namespace json
