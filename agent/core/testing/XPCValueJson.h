#pragma once

// Values of the message layer as JSON text, for the test programs that take
// their requests and print their answers as lines.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/xpc/XPCValue.h"

namespace qm::test {

// One value as JSON: data as its bytes in a text, nil as null, an endpoint
// as the text "endpoint".
inline std::string describe(const XPCValue& value) {
    return std::visit(
        [](const auto& held) -> std::string {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "null";
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                               std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                               std::is_same_v<T, std::string>)
                return nlohmann::json(held).dump();
            else if constexpr (std::is_same_v<T, XPCData>)
                return nlohmann::json(std::string(held.begin(), held.end())).dump();
            else if constexpr (std::is_same_v<T, std::vector<XPCData>>) {
                nlohmann::json list = nlohmann::json::array();
                for (const auto& data : held) list.push_back(std::string(data.begin(), data.end()));
                return list.dump();
            } else
                return "\"endpoint\"";
        },
        value.storage());
}

// A value of a slot of that type from JSON: a text stands for data as its
// bytes, null for nil; none when the JSON does not fit the slot.
inline std::optional<XPCValue> valueOf(const nlohmann::json& json, XPCType type) {
    const auto bytes = [](const nlohmann::json& text) {
        const auto& string = text.get_ref<const std::string&>();
        return XPCData(string.begin(), string.end());
    };
    switch (type) {
        case XPCType::boolean:
            if (json.is_boolean()) return XPCValue(json.get<bool>());
            break;
        case XPCType::int32:
            if (json.is_number_integer()) return XPCValue(json.get<std::int32_t>());
            break;
        case XPCType::int64:
            if (json.is_number_integer()) return XPCValue(json.get<std::int64_t>());
            break;
        case XPCType::floatingPoint:
            if (json.is_number()) return XPCValue(json.get<double>());
            break;
        case XPCType::nullableString:
            if (json.is_null()) return XPCValue();
            [[fallthrough]];
        case XPCType::string:
            if (json.is_string()) return XPCValue(json.get<std::string>());
            break;
        case XPCType::nullableData:
            if (json.is_null()) return XPCValue();
            [[fallthrough]];
        case XPCType::data:
            if (json.is_string()) return XPCValue(bytes(json));
            break;
        case XPCType::dataArray:
            if (json.is_array()) {
                std::vector<XPCData> list;
                for (const auto& item : json) {
                    if (!item.is_string()) return std::nullopt;
                    list.push_back(bytes(item));
                }
                return XPCValue(std::move(list));
            }
            break;
        case XPCType::endpoint:
            break;
    }
    return std::nullopt;
}

}  // namespace qm::test
