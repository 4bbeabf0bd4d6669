#include "platform/defaults/QMPropertyListParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/defaults/QMBinaryPropertyListTrailer.h"

namespace qm::propertylist {
namespace {

using binary::bigEndian;
using binary::kTrailerSize;
constexpr std::string_view kBinaryMagic = binary::kMagic;
constexpr uint8_t kDateMarker = 0x33;

// Walks the object graph of a binary list the way the library will, without
// recursion and visiting each object once, to learn what the library would
// build from it before it builds anything.
class BinaryScan {
  public:
    explicit BinaryScan(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    bool acceptable() {
        const auto trailer = binary::trailerOf(data_, size_);
        if (!trailer) return false;
        offsetSize_ = trailer->offsetSize;
        referenceSize_ = trailer->referenceSize;
        end_ = trailer->end;
        table_ = data_ + trailer->tableOffset;
        count_ = trailer->count;
        states_.assign(count_, State{});
        return walk(trailer->top);
    }

  private:
    struct State {
        enum : uint8_t { unseen, open, done } mark = unseen;
        uint32_t nodes = 0;   // nodes the object stands for, itself included
        uint16_t height = 0;  // containers on its longest path down, itself included
    };
    struct Object {
        uint8_t kind = 0;
        uint64_t count = 0;  // items, or bytes or UTF-16 units of a text
        uint64_t start = 0;  // where its contents begin
    };
    struct Frame {
        uint64_t object;
        Object shape;
        uint64_t references;  // keys and values of a dictionary, items of an array
        uint64_t next = 0;
        uint64_t nodes = 1;
        uint16_t height = 0;
    };

    static bool isContainer(uint8_t kind) { return kind == 0xA || kind == 0xC || kind == 0xD; }
    static bool isText(uint8_t kind) { return kind == 0x5 || kind == 0x6 || kind == 0x7; }

    std::optional<Object> object(uint64_t index) const {
        const uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
        if (offset < kBinaryMagic.size() || offset >= end_) return std::nullopt;
        const uint8_t marker = data_[offset];
        Object shape{static_cast<uint8_t>(marker >> 4), static_cast<uint64_t>(marker & 0x0F), offset + 1};
        if (!isContainer(shape.kind) && !isText(shape.kind) && shape.kind != 0x4) return shape;
        if (shape.count == 0x0F) {
            if (!binary::readExtendedCount(data_, end_, shape.count, shape.start)) return std::nullopt;
        }
        const uint64_t unit = shape.kind == 0xD         ? 2 * referenceSize_
                              : isContainer(shape.kind) ? referenceSize_
                              : shape.kind == 0x6       ? 2
                                                        : 1;
        if (shape.count > (end_ - shape.start) / unit) return std::nullopt;
        return shape;
    }

    bool holdsNul(const Object& text) const {
        const unsigned char* bytes = data_ + text.start;
        if (text.kind != 0x6) return std::memchr(bytes, 0, text.count) != nullptr;
        for (uint64_t unit = 0; unit < text.count; ++unit)
            if (bytes[2 * unit] == 0 && bytes[2 * unit + 1] == 0) return true;
        return false;
    }

    // Marks a leaf seen; false when it is a text holding a NUL or damaged.
    bool leaf(uint64_t index, const Object& shape) {
        if (isText(shape.kind) && holdsNul(shape)) return false;
        states_[index] = State{State::done, 1, 0};
        return true;
    }

    bool walk(uint64_t top) {
        const auto root = object(top);
        if (!root) return false;
        if (!isContainer(root->kind)) return leaf(top, *root);
        std::vector<Frame> stack;
        stack.reserve(64);
        states_[top].mark = State::open;
        stack.push_back(Frame{top, *root, references(*root)});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.references) {
                const uint16_t height = static_cast<uint16_t>(frame.height + 1);
                states_[frame.object] = State{State::done, static_cast<uint32_t>(frame.nodes), height};
                const uint64_t nodes = frame.nodes;
                stack.pop_back();
                if (!stack.empty() && !add(stack.back(), nodes, height, stack.size())) return false;
                continue;
            }
            const uint64_t position = frame.next++;
            const uint64_t child =
                bigEndian(data_ + frame.shape.start + position * referenceSize_, referenceSize_);
            if (child >= count_) return false;
            if (frame.shape.kind == 0xD && position < frame.shape.count) {
                const auto key = object(child);
                if (!key || !isText(key->kind)) return false;
            }
            State& state = states_[child];
            if (state.mark == State::open) return false;  // a cycle
            if (state.mark == State::unseen) {
                const auto shape = object(child);
                if (!shape) return false;
                if (isContainer(shape->kind)) {
                    if (stack.size() >= kMaximumDepth) return false;
                    state.mark = State::open;
                    stack.push_back(Frame{child, *shape, references(*shape)});
                    continue;
                }
                if (!leaf(child, *shape)) return false;
            }
            if (!add(frame, state.nodes, state.height, stack.size())) return false;
        }
        return true;
    }

    static uint64_t references(const Object& shape) {
        return shape.kind == 0xD ? 2 * shape.count : shape.count;
    }

    // Counts a finished child into its container; false past a bound.
    static bool add(Frame& frame, uint64_t nodes, uint16_t height, std::size_t depth) {
        frame.nodes += nodes;
        frame.height = std::max(frame.height, height);
        return frame.nodes <= kMaximumObjects && depth + height <= kMaximumDepth;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t end_ = 0;
    std::size_t offsetSize_ = 0;
    std::size_t referenceSize_ = 0;
    const unsigned char* table_ = nullptr;
    uint64_t count_ = 0;
    std::vector<State> states_;
};

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

// Elements whose entities the library decodes: it reads the text of a
// number, a date or data as it stands.
bool decodesEntities(std::string_view name) {
    return name == "key" || name == "string";
}

// The library decodes an entity by moving the rest of the character data it
// sits in over it, which takes time in the square of a long text's length.
// Character data broken by a comment is two parts to it, each decoded on
// its own: a key's or a string's text is handed over in parts of about this
// many bytes, so that each entity moves at most a part.
constexpr std::size_t kLongestPart = 64;
constexpr std::string_view kPartBreak = "<!---->";

// Appends one run of a key's or a string's character data, broken into
// parts. A break goes only before an '&' when every '&' of the part so far
// has its ';': the library reads from an '&' to the next ';' as one entity,
// so each entity stays whole in one part, and the library decodes the run
// exactly as it would unbroken, a little at a time.
void appendInParts(std::string& out, std::string_view run) {
    std::size_t partStart = 0;
    bool inEntity = false;
    for (std::size_t at = 0; at < run.size(); ++at) {
        if (run[at] == '&' && !inEntity && at - partStart >= kLongestPart) {
            out.append(run.substr(partStart, at - partStart));
            out.append(kPartBreak);
            partStart = at;
        }
        if (run[at] == '&') inEntity = true;
        if (run[at] == ';') inEntity = false;
    }
    out.append(run.substr(partStart));
}

}  // namespace

// Tracks the nesting of array and dictionary elements with the library's
// reading of the markup: comments, character data, processing instructions
// and declarations hide what they hold, and a double-quoted attribute value
// may hold a '>'. Character data anywhere but in a key or a string goes to
// the library as it stands, for it to read or turn away as it always has.
std::optional<std::string_view> xmlForLibrary(std::string_view text, std::string& storage) {
    // Not a character XML may hold at all.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t depth = 0;
    bool insideText = false;  // the last element opened is a key or a string
    std::size_t copied = 0;   // of `text`, into `storage`
    bool rewritten = false;
    // The character data between the end of the last markup and `end`.
    const auto takeRun = [&](std::size_t start, std::size_t end) {
        const std::string_view run = text.substr(start, end - start);
        if (!insideText || run.size() <= kLongestPart || run.find('&') == std::string_view::npos) return;
        if (!rewritten) storage.reserve(text.size() + text.size() / 8);
        rewritten = true;
        storage.append(text.substr(copied, start - copied));
        copied = end;
        appendInParts(storage, run);
    };
    std::size_t runStart = 0;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        takeRun(runStart, at);
        const auto skipPast = [&](std::string_view terminator, std::size_t from) {
            const std::size_t end = text.find(terminator, from);
            at = end == std::string_view::npos ? end : end + terminator.size();
            return end != std::string_view::npos;
        };
        if (startsWith(text, at, "<!--")) {
            if (!skipPast("-->", at + 4)) return std::nullopt;
        } else if (startsWith(text, at, "<![CDATA[")) {
            if (!skipPast("]]>", at + 9)) return std::nullopt;
        } else if (startsWith(text, at, "<?")) {
            if (!skipPast("?>", at + 2)) return std::nullopt;
        } else if (startsWith(text, at, "<!")) {
            // A declaration with an internal subset is never part of a
            // property list, and readers disagree on where it ends. The
            // library looks for the subset or the end past quoted texts.
            std::size_t end = at + 2;
            for (bool quoted = false; end < text.size(); ++end) {
                if (text[end] == '"') quoted = !quoted;
                if ((text[end] == '>' || text[end] == '[') && !quoted) break;
            }
            if (end == text.size() || text[end] == '[') return std::nullopt;
            at = end + 1;
        } else {
            const bool closing = startsWith(text, at, "</");
            const std::size_t nameStart = at + (closing ? 2 : 1);
            std::size_t end = nameStart;
            for (bool quoted = false; end < text.size(); ++end) {
                if (text[end] == '"') quoted = !quoted;
                if (text[end] == '>' && !quoted) break;
            }
            if (end == text.size()) return std::nullopt;
            const std::string_view tag = text.substr(nameStart, end - nameStart);
            const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            const bool empty = text[end - 1] == '/';
            if (name == "array" || name == "dict") {
                if (closing) {
                    if (depth > 0) --depth;
                } else if (!empty && ++depth > kMaximumDepth) {
                    return std::nullopt;
                }
            }
            insideText = !closing && !empty && decodesEntities(name);
            at = end + 1;
        }
        runStart = at;
    }
    takeRun(runStart, text.size());
    if (!rewritten) return text;
    storage.append(text.substr(copied));
    return std::string_view(storage);
}

Tree parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    plist_t parsed = nullptr;
    if (bytes.starts_with(kBinaryMagic)) {
        if (BinaryScan(bytes).acceptable())
            plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    } else {
        std::string storage;
        const auto xml = xmlForLibrary(bytes, storage);
        if (xml && xml->size() <= std::numeric_limits<uint32_t>::max())
            plist_from_xml(xml->data(), static_cast<uint32_t>(xml->size()), &parsed);
    }
    return Tree(parsed);
}

std::optional<std::string_view> text(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* characters = plist_get_string_ptr(node, &length);
    if (characters == nullptr || std::memchr(characters, 0, length) != nullptr) return std::nullopt;
    return std::string_view(characters, length);
}

std::optional<double> date(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
    // The library keeps the value whole and writes it whole in its binary
    // form: a date object there is its marker and a big-endian double.
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    const UniqueHandle<char, ::free> owner(bytes);
    const std::size_t at = kBinaryMagic.size();
    if (bytes == nullptr || length < at + 9 || static_cast<uint8_t>(bytes[at]) != kDateMarker)
        return std::nullopt;
    const uint64_t bits = bigEndian(reinterpret_cast<const unsigned char*>(bytes) + at + 1, 8);
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

plist_t newDate(double secondsSince2001) {
    uint64_t bits = 0;
    std::memcpy(&bits, &secondsSince2001, sizeof bits);
    // One date object, its one-byte offset table and the trailer.
    std::string bytes(kBinaryMagic);
    bytes.push_back(static_cast<char>(kDateMarker));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(bits >> shift));
    const std::size_t tableOffset = bytes.size();
    bytes.push_back(static_cast<char>(kBinaryMagic.size()));
    const unsigned char trailer[kTrailerSize] = {
        0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(tableOffset)};
    bytes.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    return node;
}

}  // namespace qm::propertylist
