#pragma once

// The encoding side of the JSON convention (see QMJSONDecoding.h). Include it
// from .cpp files only: it brings in the whole JSON library.
//
// A record that encodes gives itself
//     nlohmann::json toJSON() const;          // keys in the library's order, or
//     nlohmann::ordered_json toJSON() const;  // where the key order is fixed
// and writes an optional member only when it holds a value:
//
//   nlohmann::json Rule::toJSON() const {
//       nlohmann::json json{{"path", path}, {"children", qm::encodeJSON(children)}};
//       qm::putIfPresent(json, "priority", priority);
//       return json;
//   }

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm {

namespace detail {
template <class T, class = void>
struct HasToJSON : std::false_type {};
template <class T>
struct HasToJSON<T, std::void_t<decltype(std::declval<const T&>().toJSON())>> : std::true_type {};
}  // namespace detail

// One value as JSON: a record through its toJSON, a list element by element,
// an absent optional as null, anything else as the JSON library converts it.
template <class Json = nlohmann::json, class T>
Json encodeJSON(const T& value) {
    if constexpr (detail::HasToJSON<T>::value) {
        return Json(value.toJSON());
    } else {
        return Json(value);
    }
}

template <class Json = nlohmann::json, class T>
Json encodeJSON(const std::vector<T>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(encodeJSON<Json>(value));
    return array;
}

template <class Json = nlohmann::json, class T>
Json encodeJSON(const std::optional<T>& value) {
    return value ? encodeJSON<Json>(*value) : Json(nullptr);
}

// Writes the key only when the optional holds a value.
template <class Json, class T>
void putIfPresent(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = encodeJSON<Json>(*value);
}

}  // namespace qm
