#pragma once

// Helpers the model tests share: JSON bodies edited one key at a time, and
// whether a body fails with the decoder's own error.

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm::test {

// The body with the key set to the value (added or replaced).
inline nlohmann::json with(nlohmann::json body, const std::string& key, nlohmann::json value) {
    body[key] = std::move(value);
    return body;
}

// The body less the key.
inline nlohmann::json without(nlohmann::json body, const std::string& key) {
    body.erase(key);
    return body;
}

// Whether decoding T from the text fails with JSONDecoderError; any other
// exception escapes and fails the test.
template <class T>
bool fails(std::string_view body) {
    try {
        (void)decodeWithFullErrorDescription<T>(body);
        return false;
    } catch (const JSONDecoderError&) {
        return true;
    }
}

template <class T, class Json>
requires std::same_as<Json, nlohmann::json>
bool fails(const Json& body) {
    return fails<T>(std::string_view(body.dump()));
}

}  // namespace qm::test
