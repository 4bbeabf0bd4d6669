#include "shared/foundation/QMJSONDecoding.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {
using Json = nlohmann::json;
}  // namespace

namespace detail {

// The parsed document in one flat block: every node in one array, the
// children of a container stored together (an object's as key, value, key,
// value ...), every text in one arena. Built in one pass from the parser's
// events; reading it allocates nothing.
class QMJSONTree {
public:
    enum class Type : uint8_t { null, boolean, integer, unsignedInteger, floating, string, array, object };

    struct Node {
        Type type = Type::null;
        uint32_t count = 0;   // elements, or members of an object
        uint32_t first = 0;   // first child; or the offset of a text (a string, a number's text)
        uint32_t length = 0;  // length of the text
        union {
            bool boolean;
            int64_t integer;
            uint64_t unsignedInteger;
            double floating;
        };
        Node() : integer(0) {}
    };

    std::vector<Node> nodes;
    std::string texts;
    uint32_t root = 0;

    const Node& at(uint32_t index) const { return nodes[index]; }
    std::string_view text(const Node& node) const { return std::string_view(texts).substr(node.first, node.length); }
};

}  // namespace detail

namespace {

using Tree = detail::QMJSONTree;
using Type = Tree::Type;

// Deep enough for any record of the system, shallow enough that no nesting
// an attacker sends can exhaust anything.
constexpr std::size_t kMaximumDepth = 512;

// Builds the tree from the parser's events. Values wait on a stack until
// their container closes; then the container's children move together into
// the tree.
class TreeBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit TreeBuilder(Tree& tree, std::size_t sizeHint) : tree_(tree) {
        tree_.nodes.reserve(sizeHint / 8);
        tree_.texts.reserve(sizeHint / 2);
        pending_.reserve(64);
    }

    bool null() override { return push(Tree::Node{}); }
    bool boolean(bool value) override {
        Tree::Node node;
        node.type = Type::boolean;
        node.boolean = value;
        return push(node);
    }
    bool number_integer(number_integer_t value) override {
        Tree::Node node;
        node.type = Type::integer;
        node.integer = value;
        return push(node);
    }
    bool number_unsigned(number_unsigned_t value) override {
        Tree::Node node;
        node.type = Type::unsignedInteger;
        node.unsignedInteger = value;
        return push(node);
    }
    bool number_float(number_float_t value, const string_t& text) override {
        Tree::Node node = textNode(Type::floating, text);
        node.floating = value;
        return push(node);
    }
    bool string(string_t& value) override { return push(textNode(Type::string, value)); }
    bool binary(binary_t&) override { return false; }
    bool key(string_t& value) override { return push(textNode(Type::string, value)); }

    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(Type::object); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(Type::array); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        error_ = error.what();
        return false;
    }

    // After a successful parse: the root node joins the tree.
    void finish() {
        tree_.root = static_cast<uint32_t>(tree_.nodes.size());
        tree_.nodes.push_back(pending_.front());
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    Tree::Node textNode(Type type, const std::string& text) {
        Tree::Node node;
        node.type = type;
        node.first = static_cast<uint32_t>(tree_.texts.size());
        node.length = static_cast<uint32_t>(text.size());
        tree_.texts += text;
        return node;
    }

    bool push(const Tree::Node& node) {
        pending_.push_back(node);
        return true;
    }

    bool open() {
        if (starts_.size() >= kMaximumDepth) {
            error_ = "too many nested arrays or dictionaries";
            return false;
        }
        starts_.push_back(pending_.size());
        return true;
    }

    bool close(Type type) {
        const std::size_t start = starts_.back();
        starts_.pop_back();
        Tree::Node node;
        node.type = type;
        node.first = static_cast<uint32_t>(tree_.nodes.size());
        const std::size_t children = pending_.size() - start;
        node.count = static_cast<uint32_t>(type == Type::object ? children / 2 : children);
        tree_.nodes.insert(tree_.nodes.end(), pending_.begin() + static_cast<std::ptrdiff_t>(start), pending_.end());
        pending_.resize(start);
        return push(node);
    }

    Tree& tree_;
    std::vector<Tree::Node> pending_;
    std::vector<std::size_t> starts_;
    std::optional<std::string> error_;
};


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
const char* foundDescription(const Tree::Node& node) {
    switch (node.type) {
        case Type::null: return "a null value";
        case Type::boolean:
        case Type::integer:
        case Type::unsignedInteger:
        case Type::floating: return "a number";
        case Type::string: return "a string/data";
        case Type::array: return "an array";
        case Type::object: return "a dictionary";
    }
    return "an unknown value";
}

[[noreturn]] void throwTypeMismatch(const char* typeName, const Tree::Node& found, const QMJSONCodingPathNode* path) {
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

std::string numberText(const Tree& tree, const Tree::Node& number) {
    switch (number.type) {
        case Type::integer: return std::to_string(number.integer);
        case Type::unsignedInteger: return std::to_string(number.unsignedInteger);
        default: return std::string(tree.text(number));  // as written
    }
}

[[noreturn]] void throwNumberDoesNotFit(const Tree& tree, const Tree::Node& number, const char* typeName,
                                        const QMJSONCodingPathNode* path) {
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::dataCorrupted, typeName, pathTexts(path),
                                "Parsed JSON number <" + numberText(tree, number) + "> does not fit in " + typeName +
                                    ".");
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
std::string parserMessage(std::string_view message) {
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

bool QMJSONValue::isNull() const { return tree_->at(node_).type == Type::null; }

std::string QMJSONValue::string() const {
    const Tree::Node& node = tree_->at(node_);
    if (node.type == Type::string) return std::string(tree_->text(node));
    if (node.type == Type::null) throwNullValue("String", path_);
    throwTypeMismatch("String", node, path_);
}

bool QMJSONValue::boolean() const {
    const Tree::Node& node = tree_->at(node_);
    if (node.type == Type::boolean) return node.boolean;
    if (node.type == Type::null) throwNullValue("Bool", path_);
    throwTypeMismatch("Bool", node, path_);
}

double QMJSONValue::floatingPoint(double magnitudeLimit, const char* typeName) const {
    const Tree::Node& node = tree_->at(node_);
    double number = 0;
    switch (node.type) {
        case Type::floating: number = node.floating; break;
        case Type::integer: number = static_cast<double>(node.integer); break;
        case Type::unsignedInteger: number = static_cast<double>(node.unsignedInteger); break;
        case Type::null: throwNullValue(typeName, path_);
        default: throwTypeMismatch(typeName, node, path_);
    }
    if (std::fabs(number) > magnitudeLimit) throwNumberDoesNotFit(*tree_, node, typeName, path_);
    return number;
}

int64_t QMJSONValue::signedInteger(int64_t min, int64_t max, const char* typeName) const {
    const Tree::Node& node = tree_->at(node_);
    switch (node.type) {
        case Type::integer:
            if (node.integer < min || node.integer > max) throwNumberDoesNotFit(*tree_, node, typeName, path_);
            return node.integer;
        case Type::unsignedInteger:
            if (node.unsignedInteger > static_cast<uint64_t>(max)) throwNumberDoesNotFit(*tree_, node, typeName, path_);
            return static_cast<int64_t>(node.unsignedInteger);
        case Type::floating: {
            // A number written with a fraction or exponent is accepted when it
            // is a whole number in range, as the platform decoder does.
            const double number = node.floating;
            if (!(number >= static_cast<double>(min) && number < -static_cast<double>(min) &&
                  number <= static_cast<double>(max)) ||
                std::trunc(number) != number) {
                throwNumberDoesNotFit(*tree_, node, typeName, path_);
            }
            return static_cast<int64_t>(number);
        }
        case Type::null: throwNullValue(typeName, path_);
        default: throwTypeMismatch(typeName, node, path_);
    }
}

uint64_t QMJSONValue::unsignedInteger(uint64_t max, const char* typeName) const {
    const Tree::Node& node = tree_->at(node_);
    switch (node.type) {
        case Type::unsignedInteger:
            if (node.unsignedInteger > max) throwNumberDoesNotFit(*tree_, node, typeName, path_);
            return node.unsignedInteger;
        case Type::integer:
            if (node.integer < 0 || static_cast<uint64_t>(node.integer) > max) {
                throwNumberDoesNotFit(*tree_, node, typeName, path_);
            }
            return static_cast<uint64_t>(node.integer);
        case Type::floating: {
            const double number = node.floating;
            // 2^64 is exact as a double; anything below it converts safely.
            if (!(number >= 0 && number < 18446744073709551616.0) || std::trunc(number) != number ||
                static_cast<uint64_t>(number) > max) {
                throwNumberDoesNotFit(*tree_, node, typeName, path_);
            }
            return static_cast<uint64_t>(number);
        }
        case Type::null: throwNullValue(typeName, path_);
        default: throwTypeMismatch(typeName, node, path_);
    }
}

QMJSONObject QMJSONValue::object() const {
    const Tree::Node& node = tree_->at(node_);
    if (node.type == Type::object) return QMJSONObject(*tree_, node_, path_);
    if (node.type == Type::null) {
        throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::valueNotFound, "KeyedDecodingContainer<CodingKeys>",
                                    pathTexts(path_),
                                    "Cannot get keyed decoding container -- found null value instead.");
    }
    throwTypeMismatch("Dictionary<String, Any>", node, path_);
}

std::size_t QMJSONValue::arraySize() const {
    const Tree::Node& node = tree_->at(node_);
    if (node.type == Type::array) return node.count;
    if (node.type == Type::null) {
        throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::valueNotFound, "UnkeyedDecodingContainer",
                                    pathTexts(path_),
                                    "Cannot get unkeyed decoding container -- found null value instead.");
    }
    throwTypeMismatch("Array<Any>", node, path_);
}

QMJSONValue QMJSONValue::arrayElement(std::size_t index, const QMJSONCodingPathNode& path) const {
    return QMJSONValue(*tree_, tree_->at(node_).first + static_cast<uint32_t>(index), &path);
}

std::string_view QMJSONValue::keyText(uint32_t keyNode) const { return tree_->text(tree_->at(keyNode)); }

std::vector<std::pair<uint32_t, uint32_t>> QMJSONValue::members() const {
    const Tree::Node& node = tree_->at(node_);
    std::vector<std::pair<uint32_t, uint32_t>> members;
    members.reserve(node.count);
    std::unordered_set<std::string_view> later;
    // From the end, so that the last of repeated keys is the one kept.
    for (uint32_t i = node.count; i-- > 0;) {
        const uint32_t keyNode = node.first + 2 * i;
        if (later.insert(keyText(keyNode)).second) members.emplace_back(keyNode, keyNode + 1);
    }
    std::reverse(members.begin(), members.end());
    return members;
}

void QMJSONValue::failDataCorrupted(std::string debugDescription) const {
    throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::dataCorrupted, "", pathTexts(path_),
                                std::move(debugDescription));
}

void QMJSONValue::failTypeMismatch(const char* typeName) const {
    const Tree::Node& node = tree_->at(node_);
    if (node.type == Type::null) throwNullValue(typeName, path_);
    throwTypeMismatch(typeName, node, path_);
}

// QMJSONObject --------------------------------------------------------------

uint32_t QMJSONObject::find(std::string_view key) const {
    const Tree::Node& node = tree_->at(node_);
    // Records have a handful of keys: a scan beats any index. From the end,
    // so that the last of repeated keys wins.
    for (uint32_t i = node.count; i-- > 0;) {
        const uint32_t keyNode = node.first + 2 * i;
        if (tree_->text(tree_->at(keyNode)) == key) return keyNode + 1;
    }
    return kMissing;
}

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

namespace {

Json toLibraryValue(const Tree& tree, const Tree::Node& node) {
    switch (node.type) {
        case Type::null: return nullptr;
        case Type::boolean: return node.boolean;
        case Type::integer: return node.integer;
        case Type::unsignedInteger: return node.unsignedInteger;
        case Type::floating: return node.floating;
        case Type::string: return std::string(tree.text(node));
        case Type::array: {
            Json array = Json::array();
            for (uint32_t i = 0; i < node.count; ++i) array.push_back(toLibraryValue(tree, tree.at(node.first + i)));
            return array;
        }
        case Type::object: {
            Json object = Json::object();
            for (uint32_t i = 0; i < node.count; ++i) {
                const uint32_t keyNode = node.first + 2 * i;
                object[std::string(tree.text(tree.at(keyNode)))] = toLibraryValue(tree, tree.at(keyNode + 1));
            }
            return object;
        }
    }
    return nullptr;
}

}  // namespace

nlohmann::json JSONDecode<nlohmann::json>::decode(const QMJSONValue& value) {
    return toLibraryValue(value.tree(), value.tree().at(value.node()));
}

// Entry ---------------------------------------------------------------------

namespace detail {

QMJSONDocument::QMJSONDocument(std::string_view bytes) : tree_(std::make_unique<QMJSONTree>()) {
    std::optional<std::string> error;
    if (bytes.size() >= UINT32_MAX / 2) {
        error = "the data is too large";
    } else {
        TreeBuilder builder(*tree_, bytes.size());
        try {
            if (Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
                builder.finish();
                return;
            }
            error = builder.error();
        } catch (const std::exception& exception) {
            error = exception.what();
        }
    }
    const QMJSONDecodingFailure failure(QMJSONDecodingFailure::Kind::dataCorrupted, "", {},
                                        "The given data was not valid JSON.",
                                        parserMessage(error.value_or("the data could not be parsed")));
    throw withData(fullDescription(failure), bytes);
}

QMJSONDocument::~QMJSONDocument() = default;

QMJSONValue QMJSONDocument::root() const { return QMJSONValue(*tree_, tree_->root, nullptr); }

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
