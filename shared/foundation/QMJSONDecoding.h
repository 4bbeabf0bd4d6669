#pragma once

// Strict JSON decoding for every record that comes from the server or from a
// peer. One entry, decodeWithFullErrorDescription<T>(bytes), parses the bytes
// and decodes T; any failure becomes one JSONDecoderError whose text names the
// failure kind, the coding path and the whole input, worded the way the
// platform's own decoder words it, because that text is what the logs show.
//
// Writing a record against it
// ---------------------------
// A record decodes from one JSON object through a static fromJSON taking a
// QMJSONObject. Keys are matched exactly; keys the record does not ask for are
// ignored.
//
//   struct Rule {
//       std::string path;                 // required: present, non-null, a string
//       std::optional<int64_t> priority;  // optional: missing or null gives none,
//                                         // a value of another type fails
//       std::vector<Child> children;      // required list; one bad element fails it all
//
//       static Rule fromJSON(const qm::QMJSONObject& json) {
//           return {json.required<std::string>("path"),
//                   json.optional<int64_t>("priority"),
//                   json.required<std::vector<Child>>("children")};
//       }
//       nlohmann::json toJSON() const;    // see QMJSONEncoding.h
//   };
//
//   Rule rule = qm::decodeWithFullErrorDescription<Rule>(body);
//
// Values are checked strictly: a string is never read as a number, a number
// never as a bool, an integer must fit its C++ type exactly (1.0 fits an
// int64_t, 1.5 does not), and a double accepts any JSON number.
//
// Types that decode from a single JSON value (code enumerations, hashes kept
// as text) either give themselves
//     static T fromJSONValue(const qm::QMJSONValue& value);
// or, for an enum, specialise qm::JSONDecode<T> with the same static decode.
// Inside them, value.decode<int64_t>() and friends read the value strictly,
// and value.failDataCorrupted("…") rejects a value that has the right JSON
// type but a meaning the type does not accept.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/root/Error.h"

namespace qm {

// The one error that leaves decodeWithFullErrorDescription. Its case is
// decodeError; what() is the full text the case carries.
class JSONDecoderError : public Error {
  public:
    enum class Case { decodeError };

    static JSONDecoderError decodeError(std::string text) { return JSONDecoderError(std::move(text)); }

    Case kind() const { return Case::decodeError; }
    std::string text() const { return what(); }

  private:
    explicit JSONDecoderError(std::string text) : Error(std::move(text)) {}
};

// One step of the coding path, kept on the stack of the decoding code so that
// a successful decode builds no path at all; the path is written out only when
// something fails.
struct QMJSONCodingPathNode {
    enum class Kind { key, index, dictionaryKey };

    const QMJSONCodingPathNode* parent = nullptr;
    Kind kind = Kind::key;
    std::string_view key;
    std::size_t index = 0;
};

// A decoding failure on its way up to decodeWithFullErrorDescription, which
// turns it into a JSONDecoderError. Records and value types raise it through
// QMJSONValue/QMJSONObject; they never build it themselves.
class QMJSONDecodingFailure : public std::exception {
  public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

    QMJSONDecodingFailure(Kind kind, std::string typeOrKey, std::vector<std::string> codingPath,
                          std::string debugDescription,
                          std::optional<std::string> underlyingError = std::nullopt);

    Kind kind() const { return kind_; }
    // The expected type (type mismatch, value not found) or the missing key.
    const std::string& subject() const { return subject_; }
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }
    const std::optional<std::string>& underlyingError() const { return underlyingError_; }
    const char* what() const noexcept override { return debugDescription_.c_str(); }

  private:
    Kind kind_;
    std::string subject_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
    std::optional<std::string> underlyingError_;
};

class QMJSONValue;
class QMJSONObject;

// How a C++ type decodes from one JSON value. Specialise it for types that
// cannot carry a static member (enums); records and value types use the
// member functions described at the top of this file.
template <class T, class Enable = void>
struct JSONDecode;

namespace detail {
class QMJSONTree;
}

// One JSON value at a known place in the document. Cheap to copy; valid while
// the document and the enclosing decoding call are.
class QMJSONValue {
  public:
    QMJSONValue(const detail::QMJSONTree& tree, uint32_t node, const QMJSONCodingPathNode* path)
        : tree_(&tree), node_(node), path_(path) {}

    template <class T>
    T decode() const {
        return JSONDecode<T>::decode(*this);
    }

    bool isNull() const;

    // Strict readers; each fails with a type mismatch or a value-not-found
    // naming typeName when the JSON value is not what is asked for.
    std::string string() const;
    bool boolean() const;
    double floatingPoint(double magnitudeLimit, const char* typeName) const;
    int64_t signedInteger(int64_t min, int64_t max, const char* typeName) const;
    uint64_t unsignedInteger(uint64_t max, const char* typeName) const;
    QMJSONObject object() const;
    std::size_t arraySize() const;  // checks that it is an array
    QMJSONValue arrayElement(std::size_t index, const QMJSONCodingPathNode& path) const;
    // Calls visit(key, value) for every member of an object, in document
    // order; of repeated keys only the last counts, as for lookups.
    template <class Visit>
    void forEachMember(Visit&& visit) const;

    [[noreturn]] void failDataCorrupted(std::string debugDescription) const;
    [[noreturn]] void failTypeMismatch(const char* typeName) const;

    const detail::QMJSONTree& tree() const { return *tree_; }
    uint32_t node() const { return node_; }
    const QMJSONCodingPathNode* path() const { return path_; }

  private:
    // The members that count (the last of repeated keys), as pairs of key
    // node and value node.
    std::vector<std::pair<uint32_t, uint32_t>> members() const;
    std::string_view keyText(uint32_t keyNode) const;

    const detail::QMJSONTree* tree_;
    uint32_t node_;
    const QMJSONCodingPathNode* path_;
};

// One JSON object that a record reads its keys from.
class QMJSONObject {
  public:
    QMJSONObject(const detail::QMJSONTree& tree, uint32_t node, const QMJSONCodingPathNode* path)
        : tree_(&tree), node_(node), path_(path) {}

    // The key must be present and non-null, and its value must decode as T.
    template <class T>
    T required(std::string_view key) const {
        const QMJSONCodingPathNode step{path_, QMJSONCodingPathNode::Kind::key, key, 0};
        const uint32_t found = find(key);
        if (found == kMissing) failKeyNotFound(key);
        return JSONDecode<T>::decode(QMJSONValue(*tree_, found, &step));
    }

    // Missing or null gives none; a present value must decode as T.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const QMJSONCodingPathNode step{path_, QMJSONCodingPathNode::Kind::key, key, 0};
        const uint32_t found = find(key);
        if (found == kMissing) return std::nullopt;
        const QMJSONValue value(*tree_, found, &step);
        if (value.isNull()) return std::nullopt;
        return JSONDecode<T>::decode(value);
    }

    // Whether the key is present (null counts as present).
    bool contains(std::string_view key) const { return find(key) != kMissing; }

    // A failure for a value that has the right JSON type but is not
    // acceptable, reported at the key.
    [[noreturn]] void failDataCorrupted(std::string_view key, std::string debugDescription) const;

    const QMJSONCodingPathNode* path() const { return path_; }

  private:
    static constexpr uint32_t kMissing = UINT32_MAX;

    // The value node of the key (the last one when the key repeats).
    uint32_t find(std::string_view key) const;
    [[noreturn]] void failKeyNotFound(std::string_view key) const;

    const detail::QMJSONTree* tree_;
    uint32_t node_;
    const QMJSONCodingPathNode* path_;
};

template <class Visit>
void QMJSONValue::forEachMember(Visit&& visit) const {
    (void)object();  // checks the type
    for (const auto& [keyNode, valueNode] : members()) {
        const std::string_view key = keyText(keyNode);
        const QMJSONCodingPathNode step{path_, QMJSONCodingPathNode::Kind::dictionaryKey, key, 0};
        visit(key, QMJSONValue(*tree_, valueNode, &step));
    }
}

namespace detail {

template <class T, class = void>
struct HasFromJSON : std::false_type {};
template <class T>
struct HasFromJSON<T, std::void_t<decltype(T::fromJSON(std::declval<const QMJSONObject&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasFromJSONValue : std::false_type {};
template <class T>
struct HasFromJSONValue<T, std::void_t<decltype(T::fromJSONValue(std::declval<const QMJSONValue&>()))>>
    : std::true_type {};

// The short names the error texts use for the expected type.
template <class T>
constexpr const char* integerTypeName() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1)
            return "Int8";
        else if constexpr (sizeof(T) == 2)
            return "Int16";
        else if constexpr (sizeof(T) == 4)
            return "Int32";
        else
            return "Int";
    } else {
        if constexpr (sizeof(T) == 1)
            return "UInt8";
        else if constexpr (sizeof(T) == 2)
            return "UInt16";
        else if constexpr (sizeof(T) == 4)
            return "UInt32";
        else
            return "UInt64";
    }
}

}  // namespace detail

// Records: static T fromJSON(const QMJSONObject&).
template <class T>
struct JSONDecode<T, std::enable_if_t<detail::HasFromJSON<T>::value>> {
    static T decode(const QMJSONValue& value) { return T::fromJSON(value.object()); }
};

// Single-value types: static T fromJSONValue(const QMJSONValue&).
template <class T>
struct JSONDecode<T, std::enable_if_t<detail::HasFromJSONValue<T>::value && !detail::HasFromJSON<T>::value>> {
    static T decode(const QMJSONValue& value) { return T::fromJSONValue(value); }
};

template <>
struct JSONDecode<std::string> {
    static std::string decode(const QMJSONValue& value) { return value.string(); }
};

template <>
struct JSONDecode<bool> {
    static bool decode(const QMJSONValue& value) { return value.boolean(); }
};

template <>
struct JSONDecode<double> {
    static double decode(const QMJSONValue& value) {
        return value.floatingPoint(std::numeric_limits<double>::infinity(), "Double");
    }
};

template <>
struct JSONDecode<float> {
    static float decode(const QMJSONValue& value) {
        return static_cast<float>(value.floatingPoint(std::numeric_limits<float>::max(), "Float"));
    }
};

template <class T>
struct JSONDecode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T decode(const QMJSONValue& value) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(value.signedInteger(
                std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integerTypeName<T>()));
        } else {
            return static_cast<T>(
                value.unsignedInteger(std::numeric_limits<T>::max(), detail::integerTypeName<T>()));
        }
    }
};

// A list decodes element by element; the first failing element fails it all,
// with the element's index in the coding path.
template <class T>
struct JSONDecode<std::vector<T>> {
    static std::vector<T> decode(const QMJSONValue& value) {
        const std::size_t count = value.arraySize();
        std::vector<T> result;
        result.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            const QMJSONCodingPathNode step{value.path(), QMJSONCodingPathNode::Kind::index, {}, index};
            result.push_back(JSONDecode<T>::decode(value.arrayElement(index, step)));
        }
        return result;
    }
};

// An optional element inside a list (or at the top): null gives none.
template <class T>
struct JSONDecode<std::optional<T>> {
    static std::optional<T> decode(const QMJSONValue& value) {
        if (value.isNull()) return std::nullopt;
        return JSONDecode<T>::decode(value);
    }
};

// A JSON object read as a dictionary from text keys to values.
template <class T>
struct JSONDecode<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const QMJSONValue& value) {
        std::map<std::string, T> result;
        value.forEachMember([&](std::string_view key, const QMJSONValue& member) {
            result.emplace(std::string(key), JSONDecode<T>::decode(member));
        });
        return result;
    }
};

// The JSON value itself, kept as it is.
template <>
struct JSONDecode<nlohmann::json> {
    static nlohmann::json decode(const QMJSONValue& value);
};

namespace detail {

// A parsed document; owns the tree the values point into.
class QMJSONDocument {
  public:
    explicit QMJSONDocument(std::string_view bytes);  // throws JSONDecoderError
    ~QMJSONDocument();
    QMJSONDocument(const QMJSONDocument&) = delete;
    QMJSONDocument& operator=(const QMJSONDocument&) = delete;

    QMJSONValue root() const;

  private:
    std::unique_ptr<QMJSONTree> tree_;
};

[[noreturn]] void rethrowWithFullDescription(std::string_view bytes);
std::string compactText(const nlohmann::json& tree);

}  // namespace detail

// Decodes T from the bytes of one JSON text (a top-level fragment such as a
// bare number is accepted). Fails only with JSONDecoderError::decodeError.
template <class T>
T decodeWithFullErrorDescription(std::string_view bytes) {
    const detail::QMJSONDocument document(bytes);
    try {
        return JSONDecode<T>::decode(document.root());
    } catch (...) {
        detail::rethrowWithFullDescription(bytes);
    }
}

// Decodes T from a tree that is already parsed (a member of a larger message),
// through its compact text, which is also the data of a failure text.
template <class T, class Tree>
requires std::is_same_v<Tree, nlohmann::json> T decodeWithFullErrorDescription(const Tree& tree) {
    return decodeWithFullErrorDescription<T>(std::string_view(detail::compactText(tree)));
}

}  // namespace qm
