#include "Duvaz/Json/Elements.h"

namespace json {

UnknownElement::UnknownElement() = default;
UnknownElement::~UnknownElement() = default;

UnknownElement::UnknownElement(const UnknownElement& other)
    : imp_(other.imp_ ? std::make_unique<Imp>(*other.imp_) : nullptr) {}

UnknownElement::UnknownElement(UnknownElement&& other) noexcept = default;

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        // Copy first: other may live inside this element.
        std::unique_ptr<Imp> copy = other.imp_ ? std::make_unique<Imp>(*other.imp_) : nullptr;
        imp_ = std::move(copy);
    }
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    if (this != &other) {
        // Take other's value before releasing ours, which may own other.
        std::unique_ptr<Imp> taken = std::move(other.imp_);
        imp_ = std::move(taken);
    }
    return *this;
}

UnknownElement::UnknownElement(const Object& object) : imp_(new Imp{object}) {}
UnknownElement::UnknownElement(Object&& object) : imp_(new Imp{std::move(object)}) {}
UnknownElement::UnknownElement(const Array& array) : imp_(new Imp{array}) {}
UnknownElement::UnknownElement(Array&& array) : imp_(new Imp{std::move(array)}) {}
UnknownElement::UnknownElement(const Number& number) : imp_(new Imp{number}) {}
UnknownElement::UnknownElement(const Boolean& boolean) : imp_(new Imp{boolean}) {}
UnknownElement::UnknownElement(const String& string) : imp_(new Imp{string}) {}
UnknownElement::UnknownElement(String&& string) : imp_(new Imp{std::move(string)}) {}
UnknownElement::UnknownElement(const Null&) {}

UnknownElement::operator const Object&() const { return json_cast<Object>(*this); }
UnknownElement::operator const Array&() const { return json_cast<Array>(*this); }
UnknownElement::operator const Number&() const { return json_cast<Number>(*this); }
UnknownElement::operator const Boolean&() const { return json_cast<Boolean>(*this); }
UnknownElement::operator const String&() const { return json_cast<String>(*this); }
UnknownElement::operator const Null&() const { return json_cast<Null>(*this); }
UnknownElement::operator Object&() { return ConvertTo<Object>(); }
UnknownElement::operator Array&() { return ConvertTo<Array>(); }
UnknownElement::operator Number&() { return ConvertTo<Number>(); }
UnknownElement::operator Boolean&() { return ConvertTo<Boolean>(); }
UnknownElement::operator String&() { return ConvertTo<String>(); }
UnknownElement::operator Null&() { return ConvertTo<Null>(); }

UnknownElement& UnknownElement::operator[](const std::string& name) { return ConvertTo<Object>()[name]; }

const UnknownElement& UnknownElement::operator[](const std::string& name) const {
    return json_cast<Object>(*this)[name];
}

UnknownElement& UnknownElement::operator[](size_t index) { return ConvertTo<Array>()[index]; }

const UnknownElement& UnknownElement::operator[](size_t index) const {
    return json_cast<Array>(*this)[index];
}

void UnknownElement::Accept(Visitor& visitor) {
    if (!imp_) {
        visitor.Visit(Detail::SharedNull());
        return;
    }
    std::visit([&visitor](auto& value) { value.Accept(visitor); }, imp_->value);
}

void UnknownElement::Accept(ConstVisitor& visitor) const {
    if (!imp_) {
        visitor.Visit(static_cast<const Null&>(Detail::SharedNull()));
        return;
    }
    std::visit([&visitor](const auto& value) { value.Accept(visitor); }, imp_->value);
}

bool UnknownElement::operator==(const UnknownElement& other) const {
    if (Is<Null>() || other.Is<Null>())
        return Is<Null>() && other.Is<Null>();
    return imp_->value == other.imp_->value;
}

Array::iterator Array::Insert(const UnknownElement& element) {
    elements_.push_back(element);
    return elements_.end() - 1;
}

Array::iterator Array::Insert(const UnknownElement& element, iterator where) {
    return elements_.insert(where, element);
}

UnknownElement& Array::operator[](size_t index) {
    if (index >= elements_.size())
        elements_.resize(index + 1);
    return elements_[index];
}

const UnknownElement& Array::operator[](size_t index) const {
    if (index >= elements_.size())
        throw Exception("Array out of bounds");
    return elements_[index];
}

Object::iterator Object::Find(const std::string& name) {
    // A const_iterator converts back through erase of an empty range.
    const_iterator found = static_cast<const Object*>(this)->Find(name);
    return members_.erase(found, found);
}

Object::const_iterator Object::Find(const std::string& name) const {
    for (auto it = members_.begin(); it != members_.end(); ++it)
        if (it->name == name)
            return it;
    return members_.end();
}

Object::iterator Object::Insert(const Member& member) { return Insert(member, members_.end()); }

Object::iterator Object::Insert(const Member& member, iterator where) {
    if (Find(member.name) != members_.end())
        throw Exception("Object member already exists: " + member.name);
    return members_.insert(where, member);
}

UnknownElement& Object::operator[](const std::string& name) {
    auto it = Find(name);
    if (it != members_.end())
        return it->element;
    return AppendUnchecked(name, UnknownElement());
}

const UnknownElement& Object::operator[](const std::string& name) const {
    auto it = Find(name);
    if (it == members_.end())
        throw Exception("Object name not found: " + name);
    return it->element;
}

UnknownElement& Object::AppendUnchecked(std::string name, UnknownElement element) {
    members_.emplace_back(std::move(name), std::move(element));
    return members_.back().element;
}

}  // namespace json
