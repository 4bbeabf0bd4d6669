#include "platform/defaults/QMPropertyListReader.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <utility>

#include "platform/defaults/QMBinaryPropertyListTrailer.h"
#include "platform/defaults/QMPropertyListParser.h"

namespace qm::propertylist {

// Orders a dictionary's entries once it is whole, so that a lookup is a
// binary search and a key named twice is found in one pass rather than by
// comparing each key with all before it.
class NodeIndexer {
  public:
    // Small dictionaries are searched in order: cheaper than an index.
    static constexpr std::size_t kIndexedFrom = 9;

    static void index(Node& node) {
        node.order_.clear();
        if (node.keys.size() < kIndexedFrom) return;
        node.order_.resize(node.keys.size());
        std::iota(node.order_.begin(), node.order_.end(), uint32_t{0});
        std::stable_sort(node.order_.begin(), node.order_.end(),
                         [&](uint32_t a, uint32_t b) { return node.keys[a] < node.keys[b]; });
    }

    // Which entries name a key an earlier entry named: a lookup never
    // answers with them. Through the dictionary's order when it is current,
    // else through one made here, so that no shape of keys costs more than a
    // sort.
    static std::vector<bool> repeated(const Node& node) {
        const std::size_t count = node.keys.size();
        std::vector<bool> repeats(count, false);
        if (count < 2) return repeats;
        std::vector<uint32_t> made;
        const std::vector<uint32_t>* order = &node.order_;
        if (node.order_.size() != count) {
            made.resize(count);
            std::iota(made.begin(), made.end(), uint32_t{0});
            std::stable_sort(made.begin(), made.end(),
                             [&](uint32_t a, uint32_t b) { return node.keys[a] < node.keys[b]; });
            order = &made;
        }
        for (std::size_t i = 1; i < count; ++i)
            if (node.keys[(*order)[i]] == node.keys[(*order)[i - 1]]) repeats[(*order)[i]] = true;
        return repeats;
    }

    // An XML dictionary keeps a key once, at its first place, with the value
    // it was given last, as the library's XML reader keeps it.
    static void keepEachKeyOnce(Node& node) {
        const std::size_t count = node.keys.size();
        std::vector<uint32_t> order(count);
        std::iota(order.begin(), order.end(), uint32_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return node.keys[a] < node.keys[b]; });
        std::vector<bool> dropped(count, false);
        bool any = false;
        for (std::size_t first = 0; first < count;) {
            std::size_t last = first;
            while (last + 1 < count && node.keys[order[last + 1]] == node.keys[order[first]]) ++last;
            if (last != first) {
                any = true;
                node.items[order[first]] = std::move(node.items[order[last]]);
                for (std::size_t i = first + 1; i <= last; ++i) dropped[order[i]] = true;
            }
            first = last + 1;
        }
        if (!any) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (dropped[i]) continue;
            if (kept != i) {
                node.keys[kept] = std::move(node.keys[i]);
                node.items[kept] = std::move(node.items[i]);
            }
            ++kept;
        }
        node.keys.resize(kept);
        node.items.resize(kept);
    }
};

const Node* Node::find(std::string_view key) const {
    if (kind != Kind::dictionary) return nullptr;
    if (order_.size() != keys.size()) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &items[i];
        return nullptr;
    }
    const auto at =
        std::lower_bound(order_.begin(), order_.end(), key,
                         [&](uint32_t entry, std::string_view wanted) { return keys[entry] < wanted; });
    if (at == order_.end() || keys[*at] != key) return nullptr;
    return &items[*at];
}

std::optional<std::string_view> Node::text() const {
    if (kind != Kind::string) return std::nullopt;
    return std::string_view(bytes);
}

// Named apart from the library path's helpers, which share a unit with
// these when the library is built as one.
namespace {
namespace reading {

constexpr std::string_view kBinaryMagic = binary::kMagic;
// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr int64_t kReferenceEpoch = 978307200;

// What a heap buffer of `bytes` takes: the allocator's header, rounded to
// its 16-byte granules, and never less than its smallest block.
constexpr std::size_t heapBytes(std::size_t bytes) {
    return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

// What a text of `length` bytes takes beyond its node: nothing while it fits
// in the string itself.
constexpr std::size_t textBytes(std::size_t length) {
    return length < sizeof(std::string) / 2 ? 0 : heapBytes(length + 1);
}

// The stacks, the open containers and the other small parts of a read, which
// grow with its depth alone.
constexpr std::size_t kWorkingBytes = std::size_t{64} << 10;

// A read that held this much gives the freed pages back to the system.
constexpr std::size_t kTrimFromBytes = std::size_t{16} << 20;

// Buffers from this size are mapped on their own (SharedReadBudget::usersLists).
constexpr int kMappedFromBytes = 1 << 20;

// What a read holds, against its own bound and, with a hold, the shared one.
// Each buffer is taken before it is made and given back once it is freed, so
// that the most held at once is the most the read had.
class Budget {
  public:
    Budget(std::size_t inputBytes, ReadCost* cost, SharedReadHold* hold)
        : limit_(inputBytes * kReadExpansion + kReadFloorBytes), cost_(cost ? cost : &own_), hold_(hold) {}

    bool node() {
        ++cost_->nodes;
        return true;
    }
    // Takes `count` bytes; false, taking nothing, past the read's own bound
    // or when the shared budget has no room.
    bool bytes(std::size_t count) {
        if (count > limit_ - held_) return false;
        if (hold_ && !hold_->cover(held_ + count)) return false;
        held_ += count;
        cost_->bytes = std::max(cost_->bytes, held_);
        return true;
    }
    void release(std::size_t count) { held_ -= std::min(count, held_); }
    std::size_t nodes() const { return cost_->nodes; }

    // Room for one more item in `items`, grown as push_back grows it; the
    // old buffer is held too while the items move, then given back.
    template <typename T>
    bool roomForOne(std::vector<T>& items) {
        if (items.size() < items.capacity()) return true;
        const std::size_t old = items.capacity();
        const std::size_t grown = std::max<std::size_t>(2 * old, 1);
        if (!bytes(heapBytes(grown * sizeof(T)))) return false;
        items.reserve(grown);
        if (old > 0) release(heapBytes(old * sizeof(T)));
        return true;
    }

    // Orders a finished dictionary (NodeIndexer), holding what the ordering
    // takes: an order of its entries and the sort's buffer while it works,
    // and the order it keeps.
    bool index(Node& node, bool keepEachKeyOnce) {
        const std::size_t count = node.keys.size();
        const std::size_t working = heapBytes(count * sizeof(uint32_t)) +
                                    heapBytes(count * sizeof(uint32_t) / 2 + 4) + heapBytes(count / 8 + 8);
        const std::size_t kept = count >= NodeIndexer::kIndexedFrom ? heapBytes(count * sizeof(uint32_t)) : 0;
        if (!bytes(working + kept)) return false;
        if (keepEachKeyOnce) NodeIndexer::keepEachKeyOnce(node);
        NodeIndexer::index(node);
        release(working);
        return true;
    }

  private:
    std::size_t limit_;
    std::size_t held_ = 0;
    ReadCost own_;
    ReadCost* cost_;
    SharedReadHold* hold_;
};

using binary::bigEndian;

void appendUtf8(std::string& out, uint32_t code) {
    if (code >= 0x10000) {
        out.push_back(static_cast<char>(0xF0 + ((code >> 18) & 0x7)));
        out.push_back(static_cast<char>(0x80 + ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 + ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 + (code & 0x3F)));
    } else if (code >= 0x800) {
        out.push_back(static_cast<char>(0xE0 + ((code >> 12) & 0xF)));
        out.push_back(static_cast<char>(0x80 + ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 + (code & 0x3F)));
    } else if (code >= 0x80) {
        out.push_back(static_cast<char>(0xC0 + ((code >> 6) & 0x1F)));
        out.push_back(static_cast<char>(0x80 + (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(code));
    }
}

// ---------------------------------------------------------------- binary

// Reads a binary list object by object without recursion, building a copy of
// an object for each place that names it (as the library does) and counting
// each copy against the budget, so that a few bytes naming one object from
// many places cannot stand for more than the budget allows.
class BinaryReader {
  public:
    BinaryReader(std::string_view bytes, Budget& budget)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()), budget_(budget) {}

    std::optional<Node> read() {
        const auto trailer = binary::trailerOf(data_, size_);
        if (!trailer) return std::nullopt;
        offsetSize_ = trailer->offsetSize;
        referenceSize_ = trailer->referenceSize;
        table_ = data_ + trailer->tableOffset;
        tableOffset_ = trailer->tableOffset;
        count_ = trailer->count;
        const uint64_t top = trailer->top;
        if (!budget_.bytes(heapBytes(count_ / 8 + 8))) return std::nullopt;
        onPath_.assign(count_, false);

        Node root;
        const auto shape = object(top);
        if (!shape || !start(root, *shape)) return std::nullopt;
        if (!isContainer(shape->kind)) return root;
        onPath_[top] = true;
        if (!budget_.roomForOne(stack_)) return std::nullopt;
        stack_.push_back(Frame{&root, top, *shape, references(*shape), 0});
        while (!stack_.empty()) {
            if (!step()) return std::nullopt;
        }
        return root;
    }

  private:
    struct Object {
        uint8_t kind = 0;
        uint8_t low = 0;
        uint64_t count = 0;  // items, or bytes or UTF-16 units of a text
        uint64_t start = 0;  // where its contents begin
    };
    struct Frame {
        Node* node;
        uint64_t object;
        Object shape;
        uint64_t references;  // keys and values of a dictionary, items of an array
        uint64_t next;
    };

    static bool isContainer(uint8_t kind) { return kind == 0xA || kind == 0xC || kind == 0xD; }
    static bool isText(uint8_t kind) { return kind == 0x5 || kind == 0x6; }
    static uint64_t references(const Object& shape) {
        return shape.kind == 0xD ? 2 * shape.count : shape.count;
    }

    std::optional<Object> object(uint64_t index) const {
        const uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
        // Objects lie between the header and the offset table.
        if (offset < kBinaryMagic.size() || offset >= tableOffset_) return std::nullopt;
        const uint8_t marker = data_[offset];
        Object shape{static_cast<uint8_t>(marker >> 4), static_cast<uint8_t>(marker & 0x0F),
                     static_cast<uint64_t>(marker & 0x0F), offset + 1};
        uint64_t unit = 1;
        switch (shape.kind) {
            case 0x0:
                if (shape.low != 0x8 && shape.low != 0x9) return std::nullopt;
                return shape;
            case 0x1:
                if (shape.low > 4) return std::nullopt;
                shape.count = uint64_t{1} << shape.low;
                break;
            case 0x2:
                if (shape.low != 2 && shape.low != 3) return std::nullopt;
                shape.count = uint64_t{1} << shape.low;
                break;
            case 0x3:
                if (shape.low != 3) return std::nullopt;
                shape.count = 8;
                break;
            case 0x8:
                shape.count = shape.low + uint64_t{1};
                if (shape.count > 8) return std::nullopt;
                break;
            case 0x4:
            case 0x5:
            case 0x6:
            case 0xA:
            case 0xC:
            case 0xD:
                if (shape.count == 0x0F) {
                    if (!binary::readExtendedCount(data_, tableOffset_, shape.count, shape.start))
                        return std::nullopt;
                }
                unit = shape.kind == 0xD   ? 2 * referenceSize_
                       : shape.kind >= 0xA ? referenceSize_
                       : shape.kind == 0x6 ? 2
                                           : 1;
                break;
            default:
                return std::nullopt;
        }
        // An object's contents end before the table too, as the library
        // reads them: the table's bytes are offsets, not values.
        if (shape.start > tableOffset_ || shape.count > (tableOffset_ - shape.start) / unit)
            return std::nullopt;
        return shape;
    }

    // Sets `node` from the object; a container's items come later.
    bool start(Node& node, const Object& shape) {
        if (!budget_.node() || budget_.nodes() > kMaximumObjects) return false;
        const unsigned char* at = data_ + shape.start;
        switch (shape.kind) {
            case 0x0:
                node.kind = Node::Kind::boolean;
                node.boolean = shape.low == 0x9;
                return true;
            case 0x1:
                node.kind = Node::Kind::integer;
                // A 16-byte integer is read as its low 64 bits.
                node.integer = shape.count == 16 ? bigEndian(at + 8, 8) : bigEndian(at, shape.count);
                node.isUnsigned = shape.count == 16;
                return true;
            case 0x2:
                node.kind = Node::Kind::real;
                if (shape.count == 4) {
                    const auto bits = static_cast<uint32_t>(bigEndian(at, 4));
                    float value = 0;
                    std::memcpy(&value, &bits, sizeof value);
                    node.real = value;
                } else {
                    const uint64_t bits = bigEndian(at, 8);
                    std::memcpy(&node.real, &bits, sizeof node.real);
                }
                return true;
            case 0x3: {
                node.kind = Node::Kind::date;
                const uint64_t bits = bigEndian(at, 8);
                std::memcpy(&node.real, &bits, sizeof node.real);
                return true;
            }
            case 0x8:
                // Of any width up to eight bytes, but a value of 32 bits at
                // most, as the library takes it.
                node.kind = Node::Kind::uid;
                node.integer = bigEndian(at, shape.count);
                return node.integer <= UINT32_MAX;
            case 0x4:
                node.kind = Node::Kind::data;
                if (!budget_.bytes(textBytes(shape.count))) return false;
                node.bytes.assign(reinterpret_cast<const char*>(at), shape.count);
                return true;
            case 0x5:
            case 0x6:
                node.kind = Node::Kind::string;
                return readText(shape, node.bytes);
            case 0xA:
            case 0xC:
                // No room is kept ahead for the items: a container named
                // from many places would have it kept for each copy before
                // the budget saw any of it.
                node.kind = Node::Kind::array;
                return true;
            case 0xD:
                node.kind = Node::Kind::dictionary;
                return true;
            default:
                return false;
        }
    }

    // A text as UTF-8, as the library converts it; false when it holds a
    // NUL, is UTF-16 of no units, or goes over the budget.
    bool readText(const Object& shape, std::string& out) {
        const unsigned char* at = data_ + shape.start;
        if (shape.kind == 0x5) {
            if (std::memchr(at, 0, shape.count) != nullptr || !budget_.bytes(textBytes(shape.count)))
                return false;
            out.assign(reinterpret_cast<const char*>(at), shape.count);
            return true;
        }
        // The library has no text for a UTF-16 one of no units, and refuses it.
        if (shape.count == 0 || !budget_.bytes(textBytes(3 * shape.count))) return false;
        out.reserve(3 * shape.count);
        // A lead surrogate without its trail, or a trail without its lead, is
        // left out, as the library leaves it out.
        bool haveLead = false;
        uint32_t lead = 0;
        for (uint64_t i = 0; i < shape.count; ++i) {
            const auto unit = static_cast<uint32_t>(bigEndian(at + 2 * i, 2));
            if (unit == 0) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (!haveLead) lead = 0x10000 + ((unit & 0x3FF) << 10);
                haveLead = !haveLead;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (haveLead) appendUtf8(out, lead | (unit & 0x3FF));
                haveLead = false;
            } else {
                appendUtf8(out, unit);
            }
        }
        return true;
    }

    bool step() {
        Frame& frame = stack_.back();
        if (frame.next == frame.references) {
            if (frame.node->kind == Node::Kind::dictionary && !budget_.index(*frame.node, false))
                return false;
            onPath_[frame.object] = false;
            stack_.pop_back();
            return true;
        }
        const uint64_t position = frame.next++;
        const uint64_t child =
            bigEndian(data_ + frame.shape.start + position * referenceSize_, referenceSize_);
        if (child >= count_) return false;
        const auto shape = object(child);
        if (!shape) return false;
        if (frame.shape.kind == 0xD && position < frame.shape.count) {
            // The keys come first, each a text. A container's items go on its
            // own vector only while it is the innermost one open, so the frames
            // below keep pointing at their nodes.
            if (!isText(shape->kind) || !budget_.roomForOne(frame.node->keys)) return false;
            frame.node->keys.emplace_back();
            return readText(*shape, frame.node->keys.back());
        }
        if (onPath_[child]) return false;  // a cycle
        if (!budget_.roomForOne(frame.node->items)) return false;
        frame.node->items.emplace_back();
        Node& node = frame.node->items.back();
        if (!start(node, *shape)) return false;
        if (isContainer(shape->kind)) {
            if (stack_.size() >= kMaximumDepth || !budget_.roomForOne(stack_)) return false;
            onPath_[child] = true;
            stack_.push_back(Frame{&node, child, *shape, references(*shape), 0});
        }
        return true;
    }

    const unsigned char* data_;
    std::size_t size_;
    Budget& budget_;
    std::size_t tableOffset_ = 0;
    std::size_t offsetSize_ = 0;
    std::size_t referenceSize_ = 0;
    const unsigned char* table_ = nullptr;
    uint64_t count_ = 0;
    std::vector<bool> onPath_;
    std::vector<Frame> stack_;
};

// ---------------------------------------------------------------- XML

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One run of an element's character data: plain text (entities to decode)
// or the inside of a CDATA section (taken as it stands).
struct TextPart {
    std::string_view text;
    bool literal;
};

// Reads an XML list with the library's reading of the markup (what it
// accepts, what it skips and the values it gives), in one pass over the text
// and with no recursion.
class XmlReader {
  public:
    XmlReader(std::string_view text, Budget& budget) : text_(text), budget_(budget) {}

    std::optional<Node> read() {
        // Not a character XML may hold at all.
        if (text_.find('\0') != std::string_view::npos) return std::nullopt;
        if (!markupIsWhole() || !parse() || !root_) return std::nullopt;
        return std::move(root_);
    }

  private:
    enum class Open : uint8_t { plist, dict, array };

    bool atEnd() const { return pos_ >= text_.size(); }
    void skipSpace() {
        while (!atEnd() && isSpace(text_[pos_])) ++pos_;
    }
    bool startsWith(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

    // Past a double-quoted text starting at pos_; false when it never ends.
    bool skipQuoted() {
        const std::size_t close = text_.find('"', pos_ + 1);
        if (close == std::string_view::npos) return false;
        pos_ = close + 1;
        return true;
    }

    // To the first of `stops` outside double quotes; false at the end.
    bool findOutsideQuotes(std::string_view stops) {
        while (!atEnd()) {
            if (text_[pos_] == '"') {
                if (!skipQuoted()) return false;
                continue;
            }
            if (stops.find(text_[pos_]) != std::string_view::npos) return true;
            ++pos_;
        }
        return false;
    }

    // To `terminator`, past double-quoted texts when `quotes`; false when
    // there is none.
    bool findTerminator(std::string_view terminator, bool quotes) {
        while (pos_ + terminator.size() <= text_.size()) {
            if (startsWith(terminator)) return true;
            if (quotes && text_[pos_] == '"') {
                if (!skipQuoted()) return false;
                continue;
            }
            ++pos_;
        }
        return false;
    }

    // The character data of the element `tag` up to its closing tag into
    // parts_, in parts split by comments and CDATA sections, as the library
    // splits it (the text before a comment is a part even when empty); false
    // when the element holds another element, does not close, or its parts
    // go over the budget.
    bool textParts(std::string_view tag, bool skipLeadingSpace) {
        std::vector<TextPart>& parts = parts_;
        parts.clear();
        const auto add = [&](TextPart part) {
            if (!budget_.roomForOne(parts)) return false;
            parts.push_back(part);
            return true;
        };
        if (skipLeadingSpace) skipSpace();
        std::size_t runStart = pos_;
        for (;;) {
            const std::size_t open = text_.find('<', pos_);
            if (open == std::string_view::npos || open + 1 >= text_.size()) return false;
            pos_ = open + 1;
            if (text_[pos_] == '/') {
                if (open > runStart && !add({text_.substr(runStart, open - runStart), false})) return false;
                ++pos_;
                break;
            }
            if (text_[pos_] != '!') return false;
            ++pos_;
            if (startsWith("--")) {
                // The text before a comment is a part even when there is
                // none: the library reads data and dates from the first part.
                if (!add({text_.substr(runStart, open - runStart), false})) return false;
                pos_ += 2;
                if (!findTerminator("-->", false)) return false;
                pos_ += 3;
            } else if (startsWith("[CDATA[")) {
                if (open > runStart && !add({text_.substr(runStart, open - runStart), false})) return false;
                pos_ += 7;
                const std::size_t begin = pos_;
                if (!findTerminator("]]>", false)) return false;
                if (!add({text_.substr(begin, pos_ - begin), true})) return false;
                pos_ += 3;
            } else {
                return false;
            }
            runStart = pos_;
        }
        if (!startsWith(tag)) return false;
        pos_ += tag.size();
        skipSpace();
        if (atEnd() || text_[pos_] != '>') return false;
        ++pos_;
        return true;
    }

    // The bytes the parts of parts_ stand in, at most.
    std::size_t partsLength() const {
        std::size_t length = 0;
        for (const auto& part : parts_) length += part.text.size();
        return length;
    }

    // Decodes the entities of one plain part onto `out`, reading them as the
    // library reads them: a name that begins like a predefined entity stands
    // for it, a character reference is decimal or hexadecimal up to U+10FFFF
    // and not 0, and an '&' that ends the part stays as it is.
    static bool appendDecoded(std::string& out, std::string_view part) {
        std::size_t at = 0;
        while (at < part.size()) {
            const std::size_t amp = part.find('&', at);
            if (amp == std::string_view::npos || amp + 1 == part.size()) {
                out.append(part.substr(at));
                return true;
            }
            out.append(part.substr(at, amp - at));
            const std::size_t semicolon = part.find(';', amp + 1);
            if (semicolon == std::string_view::npos || semicolon == amp + 1) return false;
            const std::string_view name = part.substr(amp + 1, semicolon - amp - 1);
            if (name.starts_with("amp")) {
                out.push_back('&');
            } else if (name.starts_with("apos")) {
                out.push_back('\'');
            } else if (name.starts_with("quot")) {
                out.push_back('"');
            } else if (name.starts_with("lt")) {
                out.push_back('<');
            } else if (name.starts_with("gt")) {
                out.push_back('>');
            } else if (name[0] == '#') {
                if (name.size() > 8) return false;
                const bool hexadecimal = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
                if (name.size() < (hexadecimal ? 3u : 2u)) return false;
                const std::string digits(name.substr(hexadecimal ? 2 : 1));
                char* stop = nullptr;
                const unsigned long long value = std::strtoull(digits.c_str(), &stop, hexadecimal ? 16 : 10);
                if (value == 0 || value > 0x10FFFF || stop != digits.c_str() + digits.size()) return false;
                appendUtf8(out, static_cast<uint32_t>(value));
            } else {
                return false;
            }
            at = semicolon + 1;
        }
        return true;
    }

    // A key's or a string's text, decoded; its room is taken once, for the
    // parts as they stand, which decode to no more.
    std::optional<std::string> decodedText(std::string_view tag) {
        if (!textParts(tag, false)) return std::nullopt;
        const std::size_t length = partsLength();
        if (!budget_.bytes(textBytes(length))) return std::nullopt;
        std::string out;
        out.reserve(length);
        for (const auto& part : parts_) {
            if (part.literal) {
                out.append(part.text);
            } else if (!appendDecoded(out, part.text)) {
                return std::nullopt;
            }
        }
        return out;
    }

    // An integer's text as the library reads it: an optional sign, then
    // what strtoull reads in base 0.
    static void readInteger(Node& node, const std::string& content) {
        const char* digits = content.c_str();
        const bool negative = *digits == '-';
        if (*digits == '-' || *digits == '+') ++digits;
        uint64_t value = std::strtoull(digits, nullptr, 0);
        if (negative || value <= static_cast<uint64_t>(INT64_MAX)) {
            if (negative) value = uint64_t{0} - value;
        } else {
            node.isUnsigned = true;
        }
        node.integer = value;
    }

    // A date's text as the library reads it: the fields strptime takes of
    // "%Y-%m-%dT%H:%M:%SZ" in the text's first part, the others left at zero;
    // a whole text shorter than 11 or longer than 31 bytes reads as
    // 1970-01-01.
    static double readDate(const std::string& content, std::size_t firstPart) {
        int64_t seconds = 0;
        if (content.size() >= 11 && content.size() < 32) {
            struct tm fields {};
            ::strptime(content.substr(0, firstPart).c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
            fields.tm_isdst = 0;
            seconds = static_cast<int64_t>(::timegm(&fields));
        }
        return static_cast<double>(seconds - kReferenceEpoch);
    }

    // Base64 as the library decodes it: the text's first part only, white
    // space and other characters skipped, '=' holding a place, a last group
    // of fewer than four left out.
    static bool readData(Node& node, std::string_view content, Budget& budget) {
        if (!budget.bytes(textBytes(content.size() / 4 * 3))) return false;
        node.bytes.reserve(content.size() / 4 * 3);
        int group[4];
        int have = 0;
        for (const char c : content) {
            int value = -1;
            if (c >= 'A' && c <= 'Z')
                value = c - 'A';
            else if (c >= 'a' && c <= 'z')
                value = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                value = c - '0' + 52;
            else if (c == '+')
                value = 62;
            else if (c == '/')
                value = 63;
            else if (c == '=')
                value = -2;
            if (value == -1) continue;
            group[have++] = value;
            if (have < 4) continue;
            have = 0;
            if (group[0] >= 0 && group[1] >= 0)
                node.bytes.push_back(static_cast<char>(((group[0] << 2) + (group[1] >> 4)) & 0xFF));
            if (group[1] >= 0 && group[2] >= 0)
                node.bytes.push_back(static_cast<char>(((group[1] << 4) + (group[2] >> 2)) & 0xFF));
            if (group[2] >= 0 && group[3] >= 0)
                node.bytes.push_back(static_cast<char>(((group[2] << 6) + group[3]) & 0xFF));
        }
        return true;
    }

    // A leaf's value from its element; false when it does not read.
    bool readLeaf(Node& node, std::string_view tag, bool empty) {
        if (tag == "integer" || tag == "real" || tag == "date" || tag == "data") {
            parts_.clear();
            if (!empty && !textParts(tag, true)) return false;
            // The whole text, held while it is read.
            const std::size_t length = partsLength();
            if (!budget_.bytes(textBytes(length))) return false;
            std::string content;
            content.reserve(length);
            for (const auto& part : parts_) content.append(part.text);
            const bool hasText = !parts_.empty();
            const std::size_t firstPart = hasText ? parts_.front().text.size() : 0;
            const bool read = readValue(node, tag, empty, content, hasText, firstPart);
            budget_.release(textBytes(length));
            return read;
        }
        if (tag == "true" || tag == "false") {
            node.kind = Node::Kind::boolean;
            node.boolean = tag == "true";
            return empty || textParts(tag, true);
        }
        if (tag == "string" || tag == "key") {
            node.kind = Node::Kind::string;
            if (empty) return true;
            auto text = decodedText(tag);
            if (!text) return false;
            node.bytes = std::move(*text);
            return true;
        }
        return false;
    }

    // A number's, a date's or data's value from the text of its element.
    bool readValue(Node& node, std::string_view tag, bool empty, const std::string& content, bool hasText,
                   std::size_t firstPart) {
        if (tag == "integer") {
            node.kind = Node::Kind::integer;
            if (hasText) readInteger(node, content);
        } else if (tag == "real") {
            node.kind = Node::Kind::real;
            if (hasText) node.real = std::strtod(content.c_str(), nullptr);
        } else if (tag == "date") {
            node.kind = Node::Kind::date;
            if (!empty)
                node.real = hasText ? readDate(content, firstPart) : static_cast<double>(-kReferenceEpoch);
        } else {
            node.kind = Node::Kind::data;
            if (!readData(node, std::string_view(content).substr(0, firstPart), budget_)) return false;
        }
        return true;
    }

    // Skips a processing instruction, comment or declaration at pos_ (just
    // past its '<'); false when it is damaged, or a declaration with an
    // internal subset.
    bool skipSpecial() {
        if (text_[pos_] == '?') {
            if (!findTerminator("?>", true)) return false;
            pos_ += 2;
            return true;
        }
        if (text_.size() - pos_ > 3 && startsWith("!--")) {
            pos_ += 3;
            if (!findTerminator("-->", false)) return false;
            pos_ += 3;
            return true;
        }
        if (text_.size() - pos_ > 8 && startsWith("!DOCTYPE")) {
            pos_ += 8;
            for (;;) {
                if (!findOutsideQuotes(" \t\r\n[>")) return false;
                if (text_[pos_] == '[') return false;
                if (text_[pos_] == '>') {
                    ++pos_;
                    return true;
                }
                skipSpace();
            }
        }
        return false;
    }

    // Gives `node` to the open container; false when a dictionary has no
    // key for it.
    bool attach(Node&& node) {
        Node& parent = *containers_.back();
        if (parent.kind == Node::Kind::dictionary) {
            if (!pendingKey_) return false;
            if (!budget_.roomForOne(parent.keys)) return false;
            parent.keys.push_back(std::move(*pendingKey_));
        }
        if (!budget_.roomForOne(parent.items)) return false;
        parent.items.push_back(std::move(node));
        return true;
    }

    bool close(Node& container) {
        return container.kind != Node::Kind::dictionary || budget_.index(container, true);
    }

    bool parse() {
        bool hasContent = false;
        while (!atEnd()) {
            skipSpace();
            if (atEnd()) break;
            if (text_[pos_] != '<') return false;
            ++pos_;
            if (atEnd()) return false;
            if (text_[pos_] == '?' || text_[pos_] == '!') {
                if (!skipSpecial()) return false;
                continue;
            }
            const std::size_t nameStart = pos_;
            while (!atEnd() && std::string_view(" \r\n\t<>").find(text_[pos_]) == std::string_view::npos)
                ++pos_;
            if (atEnd()) return false;
            std::string_view tag = text_.substr(nameStart, pos_ - nameStart);
            if (text_[pos_] != '>' && !findOutsideQuotes("<>")) return false;
            if (text_[pos_] != '>') return false;
            const bool empty = text_[pos_ - 1] == '/';
            if (empty && pos_ - 1 - nameStart < tag.size()) tag = tag.substr(0, pos_ - 1 - nameStart);
            ++pos_;

            if (tag == "plist") {
                hasContent = false;
                if (path_.empty() && root_) {
                    // A second list is not read; a root that was an empty
                    // element is whole here.
                    return close(*root_);
                }
                if (empty || !budget_.roomForOne(path_)) return false;
                path_.push_back(Open::plist);
                continue;
            }
            if (tag == "/plist") {
                if (!hasContent || path_.empty() || path_.back() != Open::plist) return false;
                path_.pop_back();
                continue;
            }
            hasContent = true;
            if (tag == "/dict" || tag == "/array") {
                const Open expected = tag == "/dict" ? Open::dict : Open::array;
                if (path_.empty() || path_.back() != expected) return false;
                path_.pop_back();
                pendingKey_.reset();
                if (!close(*containers_.back())) return false;
                containers_.pop_back();
                if (containers_.empty()) return true;  // the root is whole
                continue;
            }
            if (!tag.empty() && tag[0] == '/') return false;

            if (tag == "key" && !containers_.empty() && containers_.back()->isDictionary() && !pendingKey_) {
                if (empty) {
                    pendingKey_.emplace();
                } else {
                    pendingKey_ = decodedText(tag);
                    if (!pendingKey_) return false;
                }
                continue;
            }

            Node node;
            if (!budget_.node()) return false;
            const bool container = tag == "dict" || tag == "array";
            if (container) {
                node.kind = tag == "dict" ? Node::Kind::dictionary : Node::Kind::array;
                if (!empty && containers_.size() + 1 > kMaximumDepth) return false;
            } else if (!readLeaf(node, tag, empty)) {
                return false;
            }
            Node* placed = nullptr;
            if (!root_) {
                root_ = std::move(node);
                if (!container) return true;  // a list of one value
                placed = &*root_;
                if (!budget_.roomForOne(containers_)) return false;
                containers_.push_back(placed);
            } else {
                if (!attach(std::move(node))) return false;
                placed = &containers_.back()->items.back();
            }
            pendingKey_.reset();
            if (container && !empty) {
                if (!budget_.roomForOne(path_) || !budget_.roomForOne(containers_)) return false;
                path_.push_back(tag == "dict" ? Open::dict : Open::array);
                if (placed != &*root_) containers_.push_back(placed);
            }
        }
        // The root was an empty element, to which the library went on adding.
        if (!path_.empty()) return false;
        return !root_ || close(*root_);
    }

    // Whether the library's path hands the text to the library at all: it
    // reads the whole text as markup first, past the root too, which the
    // library leaves unread, and turns the list away when a comment, a CDATA
    // section, an instruction, a declaration or a tag never ends, anywhere.
    // The copy that reading may make of the text is held while it lasts.
    bool markupIsWhole() {
        const std::size_t copy = textBytes(text_.size() + text_.size() / 8);
        if (!budget_.bytes(copy)) return false;
        std::string storage;
        const bool whole = xmlForLibrary(text_, storage).has_value();
        budget_.release(copy);
        return whole;
    }

    std::string_view text_;
    Budget& budget_;
    std::size_t pos_ = 0;
    std::optional<Node> root_;
    std::vector<Open> path_;
    // The containers being filled, innermost last; the root stays first even
    // when it is an empty element, as the library keeps adding to it.
    std::vector<Node*> containers_;
    std::optional<std::string> pendingKey_;
    // The parts of the text being read, kept from one text to the next.
    std::vector<TextPart> parts_;
};

// ---------------------------------------------------------------- writing

void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
}

void appendBase64(std::string& out, std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                               static_cast<unsigned char>(bytes[at + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 0x3F]);
    }
    if (at == bytes.size()) return;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
    if (at + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(at + 1 < bytes.size() ? alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
}

// The second a date falls in, as the XML form writes it.
std::string dateText(double secondsSince2001) {
    const double whole = std::floor(secondsSince2001);
    constexpr double widest = 1e15;  // far past any year a calendar prints in four digits
    const auto seconds = static_cast<time_t>(std::max(-widest, std::min(widest, whole)) +
                                             static_cast<double>(kReferenceEpoch));
    struct tm fields {};
    if (::gmtime_r(&seconds, &fields) == nullptr) return "2001-01-01T00:00:00Z";
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                  static_cast<long long>(fields.tm_year) + 1900, fields.tm_mon + 1, fields.tm_mday,
                  fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

// No indentation: it would cost each value its depth again, up to the
// deepest nesting a list may have, and a list written back from a user's
// file must not grow past what was read by more than its markup.
void appendNode(std::string& out, const Node& node) {
    char number[40];
    switch (node.kind) {
        case Node::Kind::boolean:
            out += node.boolean ? "<true/>\n" : "<false/>\n";
            return;
        case Node::Kind::integer:
            if (node.isUnsigned) {
                std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(node.integer));
            } else {
                std::snprintf(number, sizeof number, "%lld", static_cast<long long>(node.integer));
            }
            out += "<integer>" + std::string(number) + "</integer>\n";
            return;
        case Node::Kind::real:
            std::snprintf(number, sizeof number, "%.17g", node.real);
            out += "<real>" + std::string(number) + "</real>\n";
            return;
        case Node::Kind::date:
            out += "<date>" + dateText(node.real) + "</date>\n";
            return;
        case Node::Kind::string:
            out += "<string>";
            appendEscaped(out, node.bytes);
            out += "</string>\n";
            return;
        case Node::Kind::data:
            out += "<data>";
            appendBase64(out, node.bytes);
            out += "</data>\n";
            return;
        case Node::Kind::uid:
            std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(node.integer));
            out += "<dict>\n<key>CF$UID</key>\n<integer>" + std::string(number) + "</integer>\n</dict>\n";
            return;
        case Node::Kind::array:
        case Node::Kind::dictionary: {
            const bool isDictionary = node.kind == Node::Kind::dictionary;
            const char* name = isDictionary ? "dict" : "array";
            if (node.items.empty()) {
                out += "<" + std::string(name) + "/>\n";
                return;
            }
            out += "<" + std::string(name) + ">\n";
            // A key named twice (as a binary list may) would read back with
            // its last value: each is written once, with the value it answers.
            const std::vector<bool> repeats =
                isDictionary ? NodeIndexer::repeated(node) : std::vector<bool>();
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                if (isDictionary && repeats[i]) continue;
                if (isDictionary) {
                    out += "<key>";
                    appendEscaped(out, node.keys[i]);
                    out += "</key>\n";
                }
                appendNode(out, node.items[i]);
            }
            out += "</" + std::string(name) + ">\n";
            return;
        }
    }
}

}  // namespace reading
}  // namespace

SharedReadBudget::SharedReadBudget(std::size_t capacity, std::size_t reserve, std::size_t smallRead,
                                   std::size_t perOwner, std::size_t reservePerOwner)
    : capacity_(capacity),
      reserve_(std::min(reserve, capacity)),
      smallRead_(smallRead),
      perOwner_(perOwner),
      reservePerOwner_(reservePerOwner) {}

namespace {
// A buffer freed stays with the allocator, in the arena of the thread that
// freed it, where a read on another thread cannot use it; and the allocator
// keeps ever larger buffers that way, up to the largest it has given back so
// far. Reads side by side would then hold many times what they share. Large
// buffers are mapped on their own from a fixed size, and go back to the
// system when freed (32 reads of the costliest lists at once: a peak of
// 225 MB against up to 455 MB).
void mapLargeReadBuffersApart() {
    static const bool largeBuffersMapped = ::mallopt(M_MMAP_THRESHOLD, reading::kMappedFromBytes) == 1;
    (void)largeBuffersMapped;
}
}  // namespace

SharedReadBudget& SharedReadBudget::usersLists() {
    mapLargeReadBuffersApart();
    static SharedReadBudget budget(kSharedReadBytes, kSmallReadReserveBytes, kSmallReadBytes,
                                   kUserReadShareBytes, kUserReserveShareBytes);
    return budget;
}

SharedReadBudget& SharedReadBudget::rootsOwnLists() {
    mapLargeReadBuffersApart();
    static SharedReadBudget budget(kRootsOwnReadBytes, 0, 0);
    return budget;
}

std::size_t SharedReadBudget::heldFor(uid_t owner) const {
    std::lock_guard lock(mutex_);
    const auto it = heldBy_.find(owner);
    return it == heldBy_.end() ? 0 : it->second;
}

bool SharedReadBudget::take(uid_t owner, std::size_t count, std::size_t readTotal) {
    std::lock_guard lock(mutex_);
    const auto found = heldBy_.find(owner);
    const std::size_t ownerHeld = found == heldBy_.end() ? 0 : found->second;
    if (count > perOwner_ || ownerHeld > perOwner_ - count) return false;
    const bool mayUseReserve =
        readTotal <= smallRead_ && count <= reservePerOwner_ && ownerHeld <= reservePerOwner_ - count;
    const std::size_t limit = mayUseReserve ? capacity_ : capacity_ - reserve_;
    const std::size_t held = held_.load(std::memory_order_relaxed);
    if (count > limit || held > limit - count) return false;
    if (count == 0) return true;
    heldBy_[owner] = ownerHeld + count;
    held_.store(held + count, std::memory_order_relaxed);
    if (held + count > mostHeld_.load(std::memory_order_relaxed))
        mostHeld_.store(held + count, std::memory_order_relaxed);
    return true;
}

void SharedReadBudget::give(uid_t owner, std::size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    const auto found = heldBy_.find(owner);
    if (found == heldBy_.end()) return;
    const std::size_t given = std::min(count, found->second);
    found->second -= given;
    if (found->second == 0) heldBy_.erase(found);
    held_.store(held_.load(std::memory_order_relaxed) - given, std::memory_order_relaxed);
}

namespace {
thread_local std::size_t refusedForRoom = 0;
}  // namespace

std::size_t SharedReadBudget::refusalsOnThisThread() {
    return refusedForRoom;
}

SharedReadHold::SharedReadHold(uid_t owner)
    : budget_(owner == 0 ? SharedReadBudget::rootsOwnLists() : SharedReadBudget::usersLists()),
      owner_(owner) {}

bool SharedReadHold::cover(std::size_t total) {
    if (total <= held_) return true;
    // Taken a grain at a time, so that a read meets the shared count a few
    // times per megabyte rather than once per buffer; the last grain may be
    // cut to what fits.
    constexpr std::size_t kGrain = std::size_t{256} << 10;
    const std::size_t rounded = (total + kGrain - 1) / kGrain * kGrain;
    for (const std::size_t wanted : {rounded, total}) {
        if (budget_.take(owner_, wanted - held_, wanted)) {
            held_ = wanted;
            return true;
        }
    }
    ++refusedForRoom;
    return false;
}

void SharedReadHold::release() {
    const std::size_t given = held_;
    budget_.give(owner_, held_);
    held_ = 0;
    // What a large read freed stays with the allocator, in the arena of the
    // thread that read, where reads on other threads cannot use it: reads
    // side by side would hold their budget many times over. Its pages go
    // back to the system, as few large reads make it worth the walk.
    if (given >= reading::kTrimFromBytes) ::malloc_trim(0);
}

std::optional<Node> read(std::string_view bytes, ReadCost* cost, SharedReadHold* hold) {
    if (cost) *cost = ReadCost{};
    if (bytes.empty()) return std::nullopt;
    reading::Budget budget(bytes.size(), cost, hold);
    // The list's own bytes, which its reader holds throughout, and the small
    // parts of the reading.
    std::optional<Node> list;
    if (budget.bytes(reading::heapBytes(bytes.size()) + reading::kWorkingBytes)) {
        list = bytes.starts_with(reading::kBinaryMagic) ? reading::BinaryReader(bytes, budget).read()
                                                        : reading::XmlReader(bytes, budget).read();
    }
    if (!list && hold) hold->release();
    return list;
}

std::string xml(const Node& root) {
    // A tree read holds at most kMaximumDepth levels, which the writer
    // descends one call each.
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
    reading::appendNode(out, root);
    return out + "</plist>\n";
}

}  // namespace qm::propertylist
