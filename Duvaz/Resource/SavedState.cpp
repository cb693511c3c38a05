#include "Duvaz/Resource/SavedState.h"

namespace Duvaz::SavedState {

namespace {

template <typename T>
const T& Require(const json::UnknownElement& element) {
    const T* typed = element.As<T>();
    if (typed == nullptr) {
        throw Malformed();
    }
    return *typed;
}

}  // namespace

const json::Object& RequireObject(const json::UnknownElement& element) { return Require<json::Object>(element); }

const json::Array& RequireArray(const json::UnknownElement& element) { return Require<json::Array>(element); }

const std::string& RequireString(const json::UnknownElement& element) {
    return Require<json::String>(element).Value();
}

const json::UnknownElement& RequireMember(const json::Object& object, const char* name) {
    auto found = object.Find(name);
    if (found == object.end()) {
        throw Malformed();
    }
    return found->element;
}

}  // namespace Duvaz::SavedState
