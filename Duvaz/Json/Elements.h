// JSON values of the agent: objects keep their members in insertion order, arrays their elements in
// order, numbers are doubles. Values copy deeply. References to members and elements stay valid while
// others are added (objects are lists, arrays deques), so a handler may hold a nested object while it
// fills its siblings. A value belongs to the thread that uses it; nothing here is shared.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

namespace json {

// Every failure of this library: a second member of one name, a cast to the wrong type, a missing
// member read through a const lookup, an index out of range, a parse error.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

class Array;
class Object;
class UnknownElement;
template <typename T>
class TrivialType;
using Number = TrivialType<double>;
using Boolean = TrivialType<bool>;
using String = TrivialType<std::string>;
class Null;

// Visit slots in this order: array, object, number, string, boolean, null.
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void Visit(Array& array) = 0;
    virtual void Visit(Object& object) = 0;
    virtual void Visit(Number& number) = 0;
    virtual void Visit(String& string) = 0;
    virtual void Visit(Boolean& boolean) = 0;
    virtual void Visit(Null& null) = 0;
};

class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void Visit(const Array& array) = 0;
    virtual void Visit(const Object& object) = 0;
    virtual void Visit(const Number& number) = 0;
    virtual void Visit(const String& string) = 0;
    virtual void Visit(const Boolean& boolean) = 0;
    virtual void Visit(const Null& null) = 0;
};

// Number, Boolean and String: one value of T.
template <typename T>
class TrivialType {
public:
    TrivialType(const T& value = T()) : value_(value) {}
    TrivialType(T&& value) : value_(std::move(value)) {}
    template <typename U = T, typename = std::enable_if_t<std::is_same_v<U, std::string>>>
    TrivialType(const char* text) : value_(text ? text : "") {}

    T& Value() { return value_; }
    const T& Value() const { return value_; }
    operator T&() { return value_; }
    operator const T&() const { return value_; }

    void Accept(Visitor& visitor) { visitor.Visit(*this); }
    void Accept(ConstVisitor& visitor) const { visitor.Visit(*this); }

    bool operator==(const TrivialType& other) const { return value_ == other.value_; }

private:
    T value_;
};

class Null {
public:
    void Accept(Visitor& visitor) { visitor.Visit(*this); }
    void Accept(ConstVisitor& visitor) const { visitor.Visit(*this); }
    bool operator==(const Null&) const { return true; }
};

// Any one value. A default element is null.
class UnknownElement {
public:
    UnknownElement();
    UnknownElement(const UnknownElement& other);
    UnknownElement(UnknownElement&& other) noexcept;
    UnknownElement& operator=(const UnknownElement& other);
    UnknownElement& operator=(UnknownElement&& other) noexcept;
    ~UnknownElement();

    UnknownElement(const Object& object);
    UnknownElement(Object&& object);
    UnknownElement(const Array& array);
    UnknownElement(Array&& array);
    UnknownElement(const Number& number);
    UnknownElement(const Boolean& boolean);
    UnknownElement(const String& string);
    UnknownElement(String&& string);
    UnknownElement(const Null& null);

    // The held value, or null when the element holds another type. Never throws.
    template <typename T>
    const T* As() const;
    template <typename T>
    T* As();
    template <typename T>
    bool Is() const { return As<T>() != nullptr; }

    // Const conversions throw Exception ("Bad json_cast") on another type. The non-const ones make
    // the element an empty value of the asked type first when it holds another (so obj["x"] can be
    // filled in place).
    operator const Object&() const;
    operator const Array&() const;
    operator const Number&() const;
    operator const Boolean&() const;
    operator const String&() const;
    operator const Null&() const;
    operator Object&();
    operator Array&();
    operator Number&();
    operator Boolean&();
    operator String&();
    operator Null&();

    // Object member by name: non-const appends a null member when missing (and makes the element an
    // object); const throws when missing or not an object.
    UnknownElement& operator[](const std::string& name);
    const UnknownElement& operator[](const std::string& name) const;
    // Array element: non-const grows the array (and makes the element an array); const throws.
    UnknownElement& operator[](size_t index);
    const UnknownElement& operator[](size_t index) const;

    void Accept(Visitor& visitor);
    void Accept(ConstVisitor& visitor) const;

    bool operator==(const UnknownElement& other) const;

private:
    struct Imp;
    template <typename T>
    T& ConvertTo();
    // Null when the element is null (a default or moved-from element allocates nothing).
    std::unique_ptr<Imp> imp_;
};

// Casts that never convert: Exception ("Bad json_cast") on another type.
template <typename T>
const T& json_cast(const UnknownElement& element);
template <typename T>
T& json_cast(UnknownElement& element);

class Array {
public:
    using Elements = std::deque<UnknownElement>;
    using iterator = Elements::iterator;
    using const_iterator = Elements::const_iterator;

    iterator begin() { return elements_.begin(); }
    iterator end() { return elements_.end(); }
    const_iterator begin() const { return elements_.begin(); }
    const_iterator end() const { return elements_.end(); }
    iterator Begin() { return begin(); }
    iterator End() { return end(); }
    const_iterator Begin() const { return begin(); }
    const_iterator End() const { return end(); }

    size_t Size() const { return elements_.size(); }
    bool Empty() const { return elements_.empty(); }

    // Appends, or inserts before where.
    iterator Insert(const UnknownElement& element);
    iterator Insert(const UnknownElement& element, iterator where);
    iterator Erase(iterator where) { return elements_.erase(where); }
    void Resize(size_t size) { elements_.resize(size); }
    void Clear() { elements_.clear(); }

    // Non-const grows the array to hold index; const throws Exception when out of range.
    UnknownElement& operator[](size_t index);
    const UnknownElement& operator[](size_t index) const;

    void Accept(Visitor& visitor) { visitor.Visit(*this); }
    void Accept(ConstVisitor& visitor) const { visitor.Visit(*this); }

    bool operator==(const Array& other) const { return elements_ == other.elements_; }

private:
    Elements elements_;
};

class Object {
public:
    struct Member {
        Member(std::string memberName = std::string(), UnknownElement memberElement = UnknownElement())
            : name(std::move(memberName)), element(std::move(memberElement)) {}
        bool operator==(const Member& other) const = default;
        std::string name;
        UnknownElement element;
    };
    using Members = std::list<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }
    iterator Begin() { return begin(); }
    iterator End() { return end(); }
    const_iterator Begin() const { return begin(); }
    const_iterator End() const { return end(); }

    size_t Size() const { return members_.size(); }
    bool Empty() const { return members_.empty(); }

    // First member of exactly that name (case-sensitive), or end().
    iterator Find(const std::string& name);
    const_iterator Find(const std::string& name) const;

    // Appends (or inserts before where) a new member; throws Exception when one of that name exists,
    // leaving the object as it was.
    iterator Insert(const Member& member);
    iterator Insert(const Member& member, iterator where);
    iterator Erase(iterator where) { return members_.erase(where); }
    void Clear() { members_.clear(); }

    // Non-const appends a null member when missing; const throws Exception when missing.
    UnknownElement& operator[](const std::string& name);
    const UnknownElement& operator[](const std::string& name) const;

    void Accept(Visitor& visitor) { visitor.Visit(*this); }
    void Accept(ConstVisitor& visitor) const { visitor.Visit(*this); }

    bool operator==(const Object& other) const { return members_ == other.members_; }

private:
    friend class Reader;
    // Appends without the duplicate test; the reader tests names itself.
    UnknownElement& AppendUnchecked(std::string name, UnknownElement element);
    Members members_;
};

}  // namespace json

#include "Duvaz/Json/ElementsImpl.h"
