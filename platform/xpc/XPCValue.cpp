/*
 * Checks a value against the type a slot declares, and hands the values of a message to a handler
 * as plain C++ types. fits compares the alternative the variant holds and converts nothing, so an
 * int32 does not fill an int64 slot. The accessors rely on that check having been made: an index
 * past the end throws std::out_of_range, and a value of another alternative throws
 * std::bad_variant_access.
 */
#include "platform/xpc/XPCValue.h"

namespace qm {

bool XPCValue::fits(XPCType type) const {
    switch (type) {
        case XPCType::boolean:
            return std::holds_alternative<bool>(storage_);
        case XPCType::int32:
            return std::holds_alternative<std::int32_t>(storage_);
        case XPCType::int64:
            return std::holds_alternative<std::int64_t>(storage_);
        case XPCType::floatingPoint:
            return std::holds_alternative<double>(storage_);
        case XPCType::string:
            return std::holds_alternative<std::string>(storage_);
        case XPCType::nullableString:
            // nil passes for the two nullable slots alone; a plain string or data slot refuses it.
            return isNil() || std::holds_alternative<std::string>(storage_);
        case XPCType::data:
            return std::holds_alternative<XPCData>(storage_);
        case XPCType::nullableData:
            return isNil() || std::holds_alternative<XPCData>(storage_);
        case XPCType::dataArray:
            return std::holds_alternative<std::vector<XPCData>>(storage_);
        case XPCType::endpoint: {
            const auto* endpoint = std::get_if<XPCListenerEndpoint>(&storage_);
            // The right alternative is not enough: an endpoint without a descriptor leads to no
            // listener and is refused.
            return endpoint && *endpoint;
        }
    }
    return false;
}

bool XPCArguments::boolean(std::size_t index) const {
    return std::get<bool>(values_.at(index).storage());
}

std::int32_t XPCArguments::int32(std::size_t index) const {
    return std::get<std::int32_t>(values_.at(index).storage());
}

std::int64_t XPCArguments::int64(std::size_t index) const {
    return std::get<std::int64_t>(values_.at(index).storage());
}

double XPCArguments::floatingPoint(std::size_t index) const {
    return std::get<double>(values_.at(index).storage());
}

std::string XPCArguments::string(std::size_t index) const {
    // nil and empty text come out alike here; a handler that must tell them apart calls
    // nullableString.
    return nullableString(index).value_or(std::string());
}

std::optional<std::string> XPCArguments::nullableString(std::size_t index) const {
    const auto& value = values_.at(index);
    if (value.isNil()) return std::nullopt;
    return std::get<std::string>(value.storage());
}

XPCData XPCArguments::data(std::size_t index) const {
    // As with string, nil and empty bytes come out alike.
    return nullableData(index).value_or(XPCData());
}

std::optional<XPCData> XPCArguments::nullableData(std::size_t index) const {
    const auto& value = values_.at(index);
    if (value.isNil()) return std::nullopt;
    return std::get<XPCData>(value.storage());
}

std::vector<XPCData> XPCArguments::dataArray(std::size_t index) const {
    return std::get<std::vector<XPCData>>(values_.at(index).storage());
}

XPCListenerEndpoint XPCArguments::endpoint(std::size_t index) const {
    return std::get<XPCListenerEndpoint>(values_.at(index).storage());
}

}  // namespace qm
