/*
 * Converts an ElevationConfiguration to and from JSON and compares two of them, all three through
 * the one field list in QMRecordFields. On reading, the decode lambdas named there hand each
 * member to an adapter type, whose fromJSONValue builds a map or set that is unwrapped at once, so
 * the struct holds plain containers. On writing, integer-keyed maps become objects with decimal
 * member names, a form that integerKey reads back.
 */
#include "shared/elevation/ElevationConfiguration.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string_view>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {
namespace {

// A member name as an integer key: decimal digits with an optional sign,
// nothing around them, within the range of the key type.
std::optional<std::int64_t> integerKey(std::string_view name) {
    // from_chars takes a minus sign but no plus sign.
    if (!name.empty() && name.front() == '+') {
        name.remove_prefix(1);
        // Without this check "+-5" would lose its plus sign here and then be read by from_chars as
        // -5.
        if (!name.empty() && name.front() == '-') return std::nullopt;
    }
    std::int64_t key = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), key);
    // Both checks are needed: "12a" parses without error but stops at the "a", so only the end
    // pointer gives it away, while an empty name or one above 9223372036854775807 comes back as an
    // error.
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return key;
}

// A map keyed by integers, read from a JSON object. Of repeated keys ("3" and
// "03") the later member wins, as for repeated names.
template <class T>
struct IntegerKeyedMap {
    std::map<std::int64_t, T> entries;

    static IntegerKeyedMap fromJSONValue(const QMJSONValue& value) {
        IntegerKeyedMap map;
        value.forEachMember([&](std::string_view name, const QMJSONValue& member) {
            const auto key = integerKey(name);
            // The next line dereferences key, so this call must not return; it has to leave by an
            // exception.
            if (!key) member.failDataCorrupted("Expected Int key but found String key instead.");
            map.entries.insert_or_assign(*key, member.decode<T>());
        });
        return map;
    }
};

template <class T>
struct SetOf {
    std::set<T> elements;

    static SetOf fromJSONValue(const QMJSONValue& value) {
        // The array is decoded as a list first and its elements are then moved into the set, where
        // repeats collapse: [2, 2, 1] becomes {1, 2} and is not an error.
        auto list = value.decode<std::vector<T>>();
        return {{std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())}};
    }
};

template <class T>
std::map<std::int64_t, T> requiredIntegerKeyed(const QMJSONObject& json, std::string_view key) {
    return json.required<IntegerKeyedMap<T>>(key).entries;
}

template <class T>
std::set<T> requiredSet(const QMJSONObject& json, std::string_view key) {
    return json.required<SetOf<T>>(key).elements;
}

inline constexpr auto decodeTexts = [](const QMJSONObject& json, std::string_view key) {
    return requiredIntegerKeyed<std::string>(json, key);
};
inline constexpr auto decodeLists = [](const QMJSONObject& json, std::string_view key) {
    return requiredIntegerKeyed<std::vector<std::int64_t>>(json, key);
};
inline constexpr auto decodeIndexes = [](const QMJSONObject& json, std::string_view key) {
    return requiredSet<std::int64_t>(json, key);
};
inline constexpr auto decodePaths = [](const QMJSONObject& json, std::string_view key) {
    return requiredSet<std::string>(json, key);
};

// Member names are the keys in decimal; the library would write a map with
// integer keys as an array of pairs.
inline constexpr auto encodeIntegerKeyed = [](const auto& map) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // The map is walked in ascending numeric order and ordered_json keeps the order of insertion,
    // so key 2 is written before key 10, although "10" sorts before "2" as text.
    for (const auto& [key, value] : map) object[std::to_string(key)] = value;
    return object;
};

}  // namespace

template <>
struct QMRecordFields<ElevationConfiguration> {
    using E = ElevationConfiguration;
    static constexpr auto list = std::tuple{
        field("version", &E::version),
        field("rights", &E::rights).encodedBy(encodeIntegerKeyed).decodedBy(decodeTexts),
        field("rules", &E::rules).encodedBy(encodeIntegerKeyed).decodedBy(decodeTexts),
        field("delegatesMap", &E::delegatesMap).encodedBy(encodeIntegerKeyed).decodedBy(decodeLists),
        field("systemPrivateRights", &E::systemPrivateRights).decodedBy(decodeIndexes),
        field("rightsThatRequireUI", &E::rightsThatRequireUI).decodedBy(decodeIndexes),
        field("quillMarkRuleDefinitions", &E::quillMarkRuleDefinitions)
            .encodedBy(encodeIntegerKeyed)
            .decodedBy(decodeTexts),
        field("skippedApplications", &E::skippedApplications).decodedBy(decodePaths),
        field("allowedApplications", &E::allowedApplications).decodedBy(decodePaths),
    };
};

bool ElevationConfiguration::operator==(const ElevationConfiguration& other) const {
    return recordEqual(*this, other);
}

ElevationConfiguration ElevationConfiguration::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, ElevationConfiguration());
}

nlohmann::ordered_json ElevationConfiguration::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
