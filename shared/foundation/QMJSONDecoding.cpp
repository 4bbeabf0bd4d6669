#include "shared/foundation/QMJSONDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {
using Json = nlohmann::json;
}  // namespace

namespace detail {

// The parsed document in one flat block: every node in one array, the
// children of a container stored together (an object's as key, value, key,
// value ...), every text after the nodes. Each node is written once, straight
// into its place, because the size of every container and an upper bound of
// the texts are read ahead of the parse (see measureLayout); the block is
// allocated once, and reading the tree allocates nothing.
class QMJSONTree {
  public:
    enum class Type : uint8_t { null, boolean, integer, unsignedInteger, floating, string, array, object };

    // Trivial, so that the block is allocated without being written first:
    // each slot is written exactly once, by the parse.
    struct Node {
        Type type;
        uint32_t count;   // elements, or members of an object
        uint32_t first;   // first child; or the offset of a text (a string, a number's text)
        uint32_t length;  // length of the text
        union {
            bool boolean;
            int64_t integer;
            uint64_t unsignedInteger;
            double floating;
        };
    };

    std::unique_ptr<std::byte[]> block;
    Node* nodes = nullptr;
    std::size_t nodeCount = 0;
    char* texts = nullptr;  // within the block, after the nodes
    std::size_t textCapacity = 0;
    std::size_t textSize = 0;
    static constexpr uint32_t root = 0;

    const Node& at(uint32_t index) const { return nodes[index]; }
    std::string_view text(const Node& node) const {
        return std::string_view(texts + node.first, node.length);
    }
};

}  // namespace detail

namespace {

using Tree = detail::QMJSONTree;
using Type = Tree::Type;

// Deep enough for any record of the system, shallow enough that no nesting
// an attacker sends can exhaust anything.
constexpr std::size_t kMaximumDepth = 512;

// What a quick pass over the bytes learns before the parse: how many children
// each container has, so that the builder can give every container its block
// of nodes when it opens and write each node once, in place.
//
// The pass only follows strings and brackets; the parse still judges the
// text. For valid JSON its counts are exact. For invalid JSON they may be
// wrong but the parse fails first, and they never exceed one node per token,
// so bad input costs no more memory than valid input of its size.
struct Layout {
    std::vector<uint32_t> counts;  // elements or members of each container, in the order they open
    std::size_t nodes = 1;         // the root and every child of every container
    std::size_t stringBytes = 0;   // bytes between quotes: room for every key and string, decoded
    std::size_t bareBytes = 0;     // bytes of numbers and literals: room for every number's text
    // A NUL byte outside strings, which the parser takes for the end of the
    // input instead of refusing it.
    std::optional<std::size_t> strayNul;
};

Layout measureLayout(std::string_view bytes) {
    struct Open {
        std::size_t ordinal;
        std::size_t tokens;  // values at this level, and keys in an object
        bool object;
    };
    Layout layout;
    std::vector<Open> open;
    const auto closeInnermost = [&] {
        const Open& container = open.back();
        const std::size_t count = container.object ? (container.tokens + 1) / 2 : container.tokens;
        layout.counts[container.ordinal] = static_cast<uint32_t>(count);
        layout.nodes += container.object ? 2 * count : count;
        open.pop_back();
    };
    const auto countToken = [&] {
        if (!open.empty()) ++open.back().tokens;
    };

    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    bool inBareToken = false;  // inside a number or a literal
    bool reading = true;
    for (const char* p = begin; reading && p < end; ++p) {
        const char c = *p;
        switch (c) {
            case '"': {
                countToken();
                inBareToken = false;
                const char* const start = p + 1;
                // A quote ends the string unless an odd run of backslashes
                // escapes it.
                const char* quote = start;
                for (;;) {
                    quote = quote == end ? nullptr
                                         : static_cast<const char*>(std::memchr(
                                               quote, '"', static_cast<std::size_t>(end - quote)));
                    if (quote == nullptr) break;
                    const char* escape = quote;
                    while (escape > start && escape[-1] == '\\') --escape;
                    if ((quote - escape) % 2 == 0) break;
                    ++quote;
                }
                if (quote == nullptr) {
                    layout.stringBytes += static_cast<std::size_t>(end - start);
                    reading = false;  // unterminated: the parse fails here
                    break;
                }
                layout.stringBytes += static_cast<std::size_t>(quote - start);
                p = quote;  // the loop steps past the closing quote
                break;
            }
            case '[':
            case '{':
                countToken();
                inBareToken = false;
                // The builder refuses this depth; nothing beyond it is read.
                if (open.size() >= kMaximumDepth) {
                    reading = false;
                    break;
                }
                open.push_back({layout.counts.size(), 0, c == '{'});
                layout.counts.push_back(0);
                break;
            case ']':
            case '}':
                inBareToken = false;
                if (open.empty()) {
                    reading = false;  // unbalanced: the parse fails here
                    break;
                }
                closeInnermost();
                break;
            case ',':
            case ':':
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                inBareToken = false;
                break;
            case '\0':
                if (!layout.strayNul) layout.strayNul = static_cast<std::size_t>(p - begin);
                inBareToken = false;
                break;
            default:
                if (!inBareToken) countToken();
                inBareToken = true;
                ++layout.bareBytes;
        }
    }
    // Containers still open (the parse will fail or stop before they close)
    // keep what was counted in them so far.
    while (!open.empty()) closeInnermost();
    return layout;
}

// Writes the parser's events into the tree. A container takes its block of
// child slots when it opens; its children then fill the block in order.
class TreeBuilder final : public nlohmann::json_sax<Json> {
  public:
    TreeBuilder(Tree& tree, const Layout& layout) : tree_(tree), counts_(layout.counts) {
        // One allocation, not value-initialised: untouched pages of a large
        // block cost no memory.
        const std::size_t nodeBytes = layout.nodes * sizeof(Tree::Node);
        tree_.textCapacity = layout.stringBytes + layout.bareBytes;
        tree_.block = std::make_unique_for_overwrite<std::byte[]>(nodeBytes + tree_.textCapacity);
        tree_.nodes = reinterpret_cast<Tree::Node*>(tree_.block.get());
        tree_.nodeCount = layout.nodes;
        tree_.texts = reinterpret_cast<char*>(tree_.block.get() + nodeBytes);
        open_.reserve(64);
    }

    bool null() override { return place(scalar(Type::null)); }
    bool boolean(bool value) override {
        Tree::Node node = scalar(Type::boolean);
        node.boolean = value;
        return place(node);
    }
    bool number_integer(number_integer_t value) override {
        Tree::Node node = scalar(Type::integer);
        node.integer = value;
        return place(node);
    }
    bool number_unsigned(number_unsigned_t value) override {
        Tree::Node node = scalar(Type::unsignedInteger);
        node.unsignedInteger = value;
        return place(node);
    }
    bool number_float(number_float_t value, const string_t& text) override {
        auto node = textNode(Type::floating, text);
        if (!node) return layoutMismatch();
        node->floating = value;
        return place(*node);
    }
    bool string(string_t& value) override { return placeText(value); }
    bool binary(binary_t&) override { return false; }
    bool key(string_t& value) override { return placeText(value); }

    bool start_object(std::size_t) override { return open(Type::object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Type::array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        error_ = error.what();
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }

  private:
    struct Block {
        std::size_t next;  // the slot of the next child
        std::size_t end;
    };

    static Tree::Node scalar(Type type) {
        Tree::Node node;
        node.type = type;
        node.count = 0;
        node.first = 0;
        node.length = 0;
        node.integer = 0;
        return node;
    }

    std::optional<Tree::Node> textNode(Type type, const std::string& text) {
        if (text.size() > tree_.textCapacity - tree_.textSize) return std::nullopt;
        Tree::Node node = scalar(type);
        node.first = static_cast<uint32_t>(tree_.textSize);
        node.length = static_cast<uint32_t>(text.size());
        std::memcpy(tree_.texts + tree_.textSize, text.data(), text.size());
        tree_.textSize += text.size();
        return node;
    }

    // The slot of the next value: the root, or the next one of the innermost
    // open container's block. None when the read-ahead counted fewer, which
    // valid JSON never causes (nor does it overflow the room for texts).
    std::optional<std::size_t> nextSlot() {
        if (open_.empty()) {
            if (rootPlaced_) return std::nullopt;
            rootPlaced_ = true;
            return Tree::root;
        }
        Block& block = open_.back();
        if (block.next == block.end) return std::nullopt;
        return block.next++;
    }

    bool placeText(const std::string& text) {
        const auto node = textNode(Type::string, text);
        return node ? place(*node) : layoutMismatch();
    }

    bool place(const Tree::Node& node) {
        const auto slot = nextSlot();
        if (!slot) return layoutMismatch();
        tree_.nodes[*slot] = node;
        return true;
    }

    bool open(Type type) {
        if (open_.size() >= kMaximumDepth) {
            error_ = "too many nested arrays or dictionaries";
            return false;
        }
        if (ordinal_ >= counts_.size()) return layoutMismatch();
        const uint32_t count = counts_[ordinal_++];
        const std::size_t children = type == Type::object ? 2 * std::size_t{count} : count;
        if (children > tree_.nodeCount - allocated_) return layoutMismatch();
        Tree::Node node = scalar(type);
        node.count = count;
        node.first = static_cast<uint32_t>(allocated_);
        if (!place(node)) return false;
        open_.push_back({allocated_, allocated_ + children});
        allocated_ += children;
        return true;
    }

    bool close() {
        const Block block = open_.back();
        open_.pop_back();
        return block.next == block.end || layoutMismatch();
    }

    bool layoutMismatch() {
        error_ = "the data could not be parsed";
        return false;
    }

    Tree& tree_;
    const std::vector<uint32_t>& counts_;
    std::size_t ordinal_ = 0;    // containers opened so far
    std::size_t allocated_ = 1;  // slots given out, the root's included
    bool rootPlaced_ = false;
    std::vector<Block> open_;
    std::optional<std::string> error_;
};

// Text as the platform writes a text inside a debug description: quoted, with
// quotes, backslashes and control characters escaped.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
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
        case Type::null:
            return "a null value";
        case Type::boolean:
        case Type::integer:
        case Type::unsignedInteger:
        case Type::floating:
            return "a number";
        case Type::string:
            return "a string/data";
        case Type::array:
            return "an array";
        case Type::object:
            return "a dictionary";
    }
    return "an unknown value";
}

[[noreturn]] void throwTypeMismatch(const char* typeName, const Tree::Node& found,
                                    const QMJSONCodingPathNode* path) {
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
        case Type::integer:
            return std::to_string(number.integer);
        case Type::unsignedInteger:
            return std::to_string(number.unsignedInteger);
        default:
            return std::string(tree.text(number));  // as written
    }
}

// A number written with a fraction or an exponent, read from its text when
// it is exactly a whole number of at most 64 bits of magnitude. The text
// decides, not the double the parser made of it: that double may have been
// rounded to a whole number ("0.5" past 2^53, "1e-400") or to a bound of the
// range (one past the smallest Int).
struct WholeNumber {
    bool negative = false;
    uint64_t magnitude = 0;
};

std::optional<WholeNumber> wholeNumber(std::string_view text) {
    WholeNumber number;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        number.negative = true;
        ++at;
    }
    const std::size_t integerStart = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    const std::string_view integerDigits = text.substr(integerStart, at - integerStart);
    std::string_view fractionDigits;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fractionStart = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        fractionDigits = text.substr(fractionStart, at - fractionStart);
    }
    int64_t exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool negativeExponent = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negativeExponent = text[at++] == '-';
        if (at == text.size()) return std::nullopt;
        // Saturated far beyond any digit count, which keeps the arithmetic
        // below in range.
        constexpr int64_t saturation = int64_t{1} << 40;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            exponent = std::min(saturation, exponent * 10 + (text[at] - '0'));
        }
        if (negativeExponent) exponent = -exponent;
    }
    if (at != text.size() || integerDigits.empty()) return std::nullopt;

    // The digits as one sequence, the decimal point after `point` of them.
    const auto digitCount = static_cast<int64_t>(integerDigits.size() + fractionDigits.size());
    const auto digit = [&](int64_t index) {
        const auto i = static_cast<std::size_t>(index);
        return i < integerDigits.size() ? integerDigits[i] : fractionDigits[i - integerDigits.size()];
    };
    const int64_t point = static_cast<int64_t>(integerDigits.size()) + exponent;
    int64_t firstNonZero = 0;
    while (firstNonZero < digitCount && digit(firstNonZero) == '0') ++firstNonZero;
    if (firstNonZero == digitCount) return number;  // zero, whatever the exponent
    int64_t lastNonZero = digitCount - 1;
    while (digit(lastNonZero) == '0') --lastNonZero;
    if (lastNonZero >= point) return std::nullopt;       // a fraction remains
    if (point - firstNonZero > 20) return std::nullopt;  // beyond 64 bits
    for (int64_t index = firstNonZero; index < point; ++index) {
        const uint64_t value = index < digitCount ? static_cast<uint64_t>(digit(index) - '0') : 0;
        if (number.magnitude > (UINT64_MAX - value) / 10) return std::nullopt;
        number.magnitude = number.magnitude * 10 + value;
    }
    return number;
}

[[noreturn]] void throwNumberDoesNotFit(const Tree& tree, const Tree::Node& number, const char* typeName,
                                        const QMJSONCodingPathNode* path) {
    throw QMJSONDecodingFailure(
        QMJSONDecodingFailure::Kind::dataCorrupted, typeName, pathTexts(path),
        "Parsed JSON number <" + numberText(tree, number) + "> does not fit in " + typeName + ".");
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
        case QMJSONDecodingFailure::Kind::typeMismatch:
            withPath("Type mismatch: ");
            break;
        case QMJSONDecodingFailure::Kind::keyNotFound:
            withPath("Key not found: ");
            break;
        case QMJSONDecodingFailure::Kind::valueNotFound:
            withPath("Value not found: ");
            break;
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
        if (const auto end = message.find("] "); end != std::string_view::npos)
            message.remove_prefix(end + 2);
    }
    return std::string(message);
}

}  // namespace

QMJSONDecodingFailure::QMJSONDecodingFailure(Kind kind, std::string typeOrKey,
                                             std::vector<std::string> codingPath,
                                             std::string debugDescription,
                                             std::optional<std::string> underlyingError)
    : kind_(kind),
      subject_(std::move(typeOrKey)),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      underlyingError_(std::move(underlyingError)) {}

// QMJSONValue ---------------------------------------------------------------

bool QMJSONValue::isNull() const {
    return tree_->at(node_).type == Type::null;
}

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
        case Type::floating:
            number = node.floating;
            break;
        case Type::integer:
            number = static_cast<double>(node.integer);
            break;
        case Type::unsignedInteger:
            number = static_cast<double>(node.unsignedInteger);
            break;
        case Type::null:
            throwNullValue(typeName, path_);
        default:
            throwTypeMismatch(typeName, node, path_);
    }
    if (std::fabs(number) > magnitudeLimit) throwNumberDoesNotFit(*tree_, node, typeName, path_);
    return number;
}

int64_t QMJSONValue::signedInteger(int64_t min, int64_t max, const char* typeName) const {
    const Tree::Node& node = tree_->at(node_);
    switch (node.type) {
        case Type::integer:
            if (node.integer < min || node.integer > max)
                throwNumberDoesNotFit(*tree_, node, typeName, path_);
            return node.integer;
        case Type::unsignedInteger:
            if (node.unsignedInteger > static_cast<uint64_t>(max))
                throwNumberDoesNotFit(*tree_, node, typeName, path_);
            return static_cast<int64_t>(node.unsignedInteger);
        case Type::floating: {
            // A number written with a fraction or exponent is accepted when it
            // is exactly a whole number in range, as the platform decoder does.
            const auto whole = wholeNumber(tree_->text(node));
            constexpr uint64_t smallestMagnitude = uint64_t{1} << 63;  // of INT64_MIN
            if (!whole || whole->magnitude > (whole->negative ? smallestMagnitude : smallestMagnitude - 1)) {
                throwNumberDoesNotFit(*tree_, node, typeName, path_);
            }
            const int64_t number = !whole->negative        ? static_cast<int64_t>(whole->magnitude)
                                   : whole->magnitude == 0 ? 0
                                                           : -static_cast<int64_t>(whole->magnitude - 1) - 1;
            if (number < min || number > max) throwNumberDoesNotFit(*tree_, node, typeName, path_);
            return number;
        }
        case Type::null:
            throwNullValue(typeName, path_);
        default:
            throwTypeMismatch(typeName, node, path_);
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
            const auto whole = wholeNumber(tree_->text(node));
            if (!whole || (whole->negative && whole->magnitude != 0) || whole->magnitude > max) {
                throwNumberDoesNotFit(*tree_, node, typeName, path_);
            }
            return whole->magnitude;
        }
        case Type::null:
            throwNullValue(typeName, path_);
        default:
            throwTypeMismatch(typeName, node, path_);
    }
}

QMJSONObject QMJSONValue::object() const {
    const Tree::Node& node = tree_->at(node_);
    if (node.type == Type::object) return QMJSONObject(*tree_, node_, path_);
    if (node.type == Type::null) {
        throw QMJSONDecodingFailure(QMJSONDecodingFailure::Kind::valueNotFound,
                                    "KeyedDecodingContainer<CodingKeys>", pathTexts(path_),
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

std::string_view QMJSONValue::keyText(uint32_t keyNode) const {
    return tree_->text(tree_->at(keyNode));
}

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
        case Type::null:
            return nullptr;
        case Type::boolean:
            return node.boolean;
        case Type::integer:
            return node.integer;
        case Type::unsignedInteger:
            return node.unsignedInteger;
        case Type::floating:
            return node.floating;
        case Type::string:
            return std::string(tree.text(node));
        case Type::array: {
            Json array = Json::array();
            for (uint32_t i = 0; i < node.count; ++i)
                array.push_back(toLibraryValue(tree, tree.at(node.first + i)));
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
        const Layout layout = measureLayout(bytes);
        TreeBuilder builder(*tree_, layout);
        try {
            if (Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
                // The parser stopped at the NUL as if the input ended there;
                // whatever it read before, the text goes on.
                if (!layout.strayNul) return;
                error = "syntax error: unexpected NUL byte at offset " + std::to_string(*layout.strayNul) +
                        "; expected end of input";
            } else {
                error = builder.error();
            }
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

QMJSONValue QMJSONDocument::root() const {
    return QMJSONValue(*tree_, tree_->root, nullptr);
}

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
