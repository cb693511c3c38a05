// Inline part of Elements.h: the storage of an element and the typed access templates.
#pragma once

#include <type_traits>
#include <variant>

namespace json {

struct UnknownElement::Imp {
    std::variant<Null, Boolean, Number, String, Array, Object> value;
};

namespace Detail {
// The null every empty element reads as; it has no state, so sharing it is harmless.
inline Null& SharedNull() {
    static Null null;
    return null;
}
}  // namespace Detail

template <typename T>
const T* UnknownElement::As() const {
    if (!imp_) {
        if constexpr (std::is_same_v<T, Null>)
            return &Detail::SharedNull();
        else
            return nullptr;
    }
    return std::get_if<T>(&imp_->value);
}

template <typename T>
T* UnknownElement::As() {
    return const_cast<T*>(static_cast<const UnknownElement*>(this)->As<T>());
}

template <typename T>
T& UnknownElement::ConvertTo() {
    if (T* held = As<T>())
        return *held;
    *this = UnknownElement(T());
    return *As<T>();
}

template <typename T>
const T& json_cast(const UnknownElement& element) {
    if (const T* held = element.As<T>())
        return *held;
    throw Exception("Bad json_cast");
}

template <typename T>
T& json_cast(UnknownElement& element) {
    if (T* held = element.As<T>())
        return *held;
    throw Exception("Bad json_cast");
}

}  // namespace json
