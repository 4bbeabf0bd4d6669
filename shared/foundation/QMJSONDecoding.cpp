#include "shared/foundation/QMJSONDecoding.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

using Json = nlohmann::json;

// Text as the platform writes a text inside a debug description: quoted, with
// quotes, backslashes and control characters escaped.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
    out += '"';
}

std::string keyText(const QMJSONCodingPathNode& node) {
    std::string text;
    switch (node.kind) {
        case QMJSONCodingPathNode::Kind::key:
            text = "CodingKeys(stringValue: ";
            appendQuoted(text, node.key);
            text += ", intValue: nil)";
            break;
        case QMJSONCodingPathNode::Kind::dictionaryKey:
            text = "_JSONKey(stringValue: ";
            appendQuoted(text, node.key);
            text += ", intValue: nil)";
            break;
        case QMJSONCodingPathNode::Kind::index:
            text = "_JSONKey(stringValue: \"Index ";
            text += std::to_string(node.index);
            text += "\", intValue: ";
            text += std::to_string(node.index);
            text += ')';
            break;
    }
    return text;
}

std::vector<std::string> pathTexts(const QMJSONCodingPathNode* node) {
    std::vector<std::string> texts;
    for (; node != nullptr; node = node->parent) texts.push_back(keyText(*node));
    return {texts.rbegin(), texts.rend()};
}

std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += items[i];
    }
    text += ']';
    return text;
}

// How the platform decoder names the JSON type it found instead.
const char* foundDescription(const Json& node) {
    switch (node.type()) {
        case Json::value_t::null: return "a null value";
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string:
        case Json::value_t::binary: return "a string/data";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "a dictionary";
        case Json::value_t::discarded: break;
    }
    return "an unknown value";
}

[[noreturn]] void throwTypeMismatch(const char* typeName, const Json& found, const QMJSONCodingPathNode* path) {
    std::string description = "Expected to decode ";
    description += typeName;
    description += " but found ";
    description += foundDescription(found);
    description += " instead.";
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::typeMismatch, typeName, pathTexts(path),
                                std::move(description));
}

[[noreturn]] void throwNullValue(const char* typeName, const QMJSONCodingPathNode* path) {
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::valueNotFound, typeName, pathTexts(path),
                                std::string("Expected ") + typeName + " value but found null instead.");
}

[[noreturn]] void throwNumberDoesNotFit(const Json& number, const char* typeName,
                                        const QMJSONCodingPathNode* path) {
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::dataCorrupted, typeName, pathTexts(path),
                                "Parsed JSON number <" + number.dump() + "> does not fit in " + typeName + ".");
}

std::string contextText(const QMJSONDecodingFailure& failure) {
    std::string text = "Context(codingPath: ";
    text += listText(failure.codingPath());
    text += ", debugDescription: ";
    appendQuoted(text, failure.debugDescription());
    text += ", underlyingError: ";
    if (failure.underlyingError()) {
        text += "Optional(";
        text += *failure.underlyingError();
        text += ')';
    } else {
        text += "nil";
    }
    text += ')';
    return text;
}

std::string fullDescription(const QMJSONDecodingFailure& failure) {
    std::string text;
    const auto withPath = [&](const char* kind) {
        text = kind;
        text += failure.subject();
        text += ", ";
        text += failure.debugDescription();
        text += ". Coding path: ";
        text += listText(failure.codingPath());
    };
    switch (failure.kind()) {
        case QMJSONDecodingFailure::Kind::typeMismatch: withPath("Type mismatch: "); break;
        case QMJSONDecodingFailure::Kind::keyNotFound: withPath("Key not found: "); break;
        case QMJSONDecodingFailure::Kind::valueNotFound: withPath("Value not found: "); break;
        case QMJSONDecodingFailure::Kind::dataCorrupted:
            text = "Data corrupted: ";
            text += contextText(failure);
            break;
    }
    return text;
}

JSONDecoderError withData(std::string text, std::string_view bytes) {
    text += ". Data: ";
    text += utf8Repaired(bytes);
    return JSONDecoderError::decodeError(std::move(text));
}

// The parser's message without its library-specific prefix.
std::string parserMessage(const nlohmann::json::parse_error& error) {
    std::string_view message = error.what();
    if (!message.empty() && message.front() == '[') {
        if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

}  // namespace

QMJSONDecodingFailure::QMJSONDecodingFailure(Kind kind, std::string typeOrKey, std::vector<std::string> codingPath,
                                             std::string debugDescription,
                                             std::optional<std::string> underlyingError)
    : kind_(kind),
      subject_(std::move(typeOrKey)),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      underlyingError_(std::move(underlyingError)) {}

// QMJSONValue ---------------------------------------------------------------

bool QMJSONValue::isNull() const { return node_->is_null(); }

std::string QMJSONValue::string() const {
    if (const auto* text = node_->get_ptr<const Json::string_t*>()) return *text;
    if (node_->is_null()) throwNullValue("String", path_);
    throwTypeMismatch("String", *node_, path_);
}

bool QMJSONValue::boolean() const {
    if (const auto* flag = node_->get_ptr<const Json::boolean_t*>()) return *flag;
    if (node_->is_null()) throwNullValue("Bool", path_);
    throwTypeMismatch("Bool", *node_, path_);
}

double QMJSONValue::floatingPoint(double magnitudeLimit, const char* typeName) const {
    double number = 0;
    switch (node_->type()) {
        case Json::value_t::number_float: number = node_->get<Json::number_float_t>(); break;
        case Json::value_t::number_integer: number = static_cast<double>(node_->get<Json::number_integer_t>()); break;
        case Json::value_t::number_unsigned: number = static_cast<double>(node_->get<Json::number_unsigned_t>()); break;
        case Json::value_t::null: throwNullValue(typeName, path_);
        default: throwTypeMismatch(typeName, *node_, path_);
    }
    if (std::fabs(number) > magnitudeLimit) throwNumberDoesNotFit(*node_, typeName, path_);
    return number;
}

int64_t QMJSONValue::signedInteger(int64_t min, int64_t max, const char* typeName) const {
    switch (node_->type()) {
        case Json::value_t::number_integer: {
            const int64_t number = node_->get<Json::number_integer_t>();
            if (number < min || number > max) throwNumberDoesNotFit(*node_, typeName, path_);
            return number;
        }
        case Json::value_t::number_unsigned: {
            const uint64_t number = node_->get<Json::number_unsigned_t>();
            if (number > static_cast<uint64_t>(max)) throwNumberDoesNotFit(*node_, typeName, path_);
            return static_cast<int64_t>(number);
        }
        case Json::value_t::number_float: {
            // A number written with a fraction or exponent is accepted when it
            // is a whole number in range, as the platform decoder does.
            const double number = node_->get<Json::number_float_t>();
            if (!(number >= static_cast<double>(min) && number < -static_cast<double>(min) &&
                  number <= static_cast<double>(max)) ||
                std::trunc(number) != number) {
                throwNumberDoesNotFit(*node_, typeName, path_);
            }
            return static_cast<int64_t>(number);
        }
        case Json::value_t::null: throwNullValue(typeName, path_);
        default: throwTypeMismatch(typeName, *node_, path_);
    }
}

uint64_t QMJSONValue::unsignedInteger(uint64_t max, const char* typeName) const {
    switch (node_->type()) {
        case Json::value_t::number_unsigned: {
            const uint64_t number = node_->get<Json::number_unsigned_t>();
            if (number > max) throwNumberDoesNotFit(*node_, typeName, path_);
            return number;
        }
        case Json::value_t::number_integer: {
            const int64_t number = node_->get<Json::number_integer_t>();
            if (number < 0 || static_cast<uint64_t>(number) > max) throwNumberDoesNotFit(*node_, typeName, path_);
            return static_cast<uint64_t>(number);
        }
        case Json::value_t::number_float: {
            const double number = node_->get<Json::number_float_t>();
            // 2^64 is exact as a double; anything below it converts safely.
            if (!(number >= 0 && number < 18446744073709551616.0) || std::trunc(number) != number ||
                static_cast<uint64_t>(number) > max) {
                throwNumberDoesNotFit(*node_, typeName, path_);
            }
            return static_cast<uint64_t>(number);
        }
        case Json::value_t::null: throwNullValue(typeName, path_);
        default: throwTypeMismatch(typeName, *node_, path_);
    }
}

QMJSONObject QMJSONValue::object() const {
    if (node_->is_object()) return QMJSONObject(*node_, path_);
    if (node_->is_null()) {
        throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::valueNotFound, "KeyedDecodingContainer<CodingKeys>",
                                    pathTexts(path_),
                                    "Cannot get keyed decoding container -- found null value instead.");
    }
    throwTypeMismatch("Dictionary<String, Any>", *node_, path_);
}

std::size_t QMJSONValue::arraySize() const {
    if (const auto* array = node_->get_ptr<const Json::array_t*>()) return array->size();
    if (node_->is_null()) {
        throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::valueNotFound, "UnkeyedDecodingContainer",
                                    pathTexts(path_),
                                    "Cannot get unkeyed decoding container -- found null value instead.");
    }
    throwTypeMismatch("Array<Any>", *node_, path_);
}

QMJSONValue QMJSONValue::arrayElement(std::size_t index, const QMJSONCodingPathNode& path) const {
    return QMJSONValue((*node_->get_ptr<const Json::array_t*>())[index], &path);
}

std::size_t QMJSONValue::memberCount() const { return node_->get_ptr<const Json::object_t*>()->size(); }

std::pair<std::string_view, const nlohmann::json*> QMJSONValue::member(std::size_t position) const {
    const auto& members = *node_->get_ptr<const Json::object_t*>();
    auto it = members.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(position));
    return {it->first, &it->second};
}

void QMJSONValue::failDataCorrupted(std::string debugDescription) const {
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::dataCorrupted, "", pathTexts(path_),
                                std::move(debugDescription));
}

void QMJSONValue::failTypeMismatch(const char* typeName) const {
    if (node_->is_null()) throwNullValue(typeName, path_);
    throwTypeMismatch(typeName, *node_, path_);
}

// QMJSONObject --------------------------------------------------------------

const nlohmann::json* QMJSONObject::find(std::string_view key) const {
    const auto& members = *node_->get_ptr<const Json::object_t*>();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

bool QMJSONObject::isNull(const nlohmann::json& node) { return node.is_null(); }

void QMJSONObject::failKeyNotFound(std::string_view key) const {
    const QMJSONCodingPathNode missing{nullptr, QMJSONCodingPathNode::Kind::key, key, 0};
    const std::string keyDescription = keyText(missing);
    std::string description = "No value associated with key " + keyDescription + " (";
    appendQuoted(description, key);
    description += ").";
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::keyNotFound, keyDescription, pathTexts(path_),
                                std::move(description));
}

void QMJSONObject::failDataCorrupted(std::string_view key, std::string debugDescription) const {
    const QMJSONCodingPathNode step{path_, QMJSONCodingPathNode::Kind::key, key, 0};
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::dataCorrupted, "", pathTexts(&step),
                                std::move(debugDescription));
}

nlohmann::json JSONDecode<nlohmann::json>::decode(const QMJSONValue& value) { return value.node(); }

// Entry ---------------------------------------------------------------------

namespace detail {

QMJSONDocument::QMJSONDocument(std::string_view bytes) {
    try {
        tree_ = std::make_unique<Json>(Json::parse(bytes.begin(), bytes.end()));
    } catch (const Json::parse_error& error) {
        const QMJSONDecodingFailure failure(QMJSONDecodingFailure::Kind::dataCorrupted, "", {},
                                            "The given data was not valid JSON.", parserMessage(error));
        throw withData(fullDescription(failure), bytes);
    } catch (const std::exception& error) {
        throw withData(error.what(), bytes);
    }
}

QMJSONDocument::~QMJSONDocument() = default;

QMJSONValue QMJSONDocument::root() const { return QMJSONValue(*tree_, nullptr); }

void rethrowWithFullDescription(std::string_view bytes) {
    try {
        throw;
    } catch (const QMJSONDecodingFailure& failure) {
        throw withData(fullDescription(failure), bytes);
    } catch (const JSONDecoderError&) {
        throw;
    } catch (const std::exception& error) {
        throw withData(error.what(), bytes);
    } catch (...) {
        throw withData("The data couldn't be read because of an unknown error", bytes);
    }
}

std::string compactText(const nlohmann::json& tree) {
    return tree.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace detail

}  // namespace qm
