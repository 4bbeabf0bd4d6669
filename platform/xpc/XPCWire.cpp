/*
 * Turns messages and replies into frames for a Unix-domain socket, and back. A frame is four bytes
 * of body length, high byte first, one byte of descriptor count, and then JSON text; the
 * descriptors themselves travel beside the bytes as SCM_RIGHTS. On the way out FrameText writes
 * the JSON, and the descriptors go with the first byte sent. On the way in FrameReader queues
 * bytes and descriptors separately and cuts frames off both fronts, so the two queues must stay in
 * step, and a fault in either ends the stream for good. FrameTextReader decodes the usual frames,
 * and the JSON library takes those it declines.
 */
#include "platform/xpc/XPCWire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/root/Base64.h"

namespace qm::xpc_wire {
namespace {

using nlohmann::json;

// Tags of the values that JSON has no type of its own for.
constexpr const char* tagInt32 = "i";
// FrameText::value and FrameTextReader::value spell the tags out inside their own literals, so a
// tag changed here must change there too.
constexpr const char* tagInt64 = "l";
constexpr const char* tagDouble = "d";
constexpr const char* tagData = "x";
constexpr const char* tagDataArray = "a";
constexpr const char* tagEndpoint = "e";

// Tagged pairs keep apart what a bare JSON number or string would mix up: an int32 of 7 becomes
// ["i",7], an int64 of 7 becomes ["l",7].
json encodeValue(const XPCValue& value, std::vector<int>& descriptors) {
    return std::visit(
        [&](const auto& held) -> json {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
                return held;
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                return json::array({tagInt32, held});
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return json::array({tagInt64, held});
            } else if constexpr (std::is_same_v<T, double>) {
                return json::array({tagDouble, held});
            } else if constexpr (std::is_same_v<T, XPCData>) {
                return json::array({tagData, base64Encode(held)});
            } else if constexpr (std::is_same_v<T, std::vector<XPCData>>) {
                json items = json::array();
                for (const auto& item : held) items.push_back(base64Encode(item));
                return json::array({tagDataArray, std::move(items)});
            } else {
                // The JSON carries the descriptor's position in the list. The list holds the bare
                // number and owns nothing, so the endpoint must stay alive until the frame is
                // sent.
                descriptors.push_back(held.descriptor());
                return json::array({tagEndpoint, descriptors.size() - 1});
            }
        },
        value.storage());
}

// The inverse of encodeValue. Any shape it does not know gives nullopt instead of an exception,
// which is why each type is tested before the value is read with get or get_ref.
std::optional<XPCValue> decodeValue(const json& json, std::vector<UniqueFd>& descriptors) {
    if (json.is_null()) return XPCValue();
    if (json.is_boolean()) return XPCValue(json.get<bool>());
    if (json.is_string()) return XPCValue(json.get<std::string>());
    if (!json.is_array() || json.size() != 2 || !json[0].is_string()) return std::nullopt;
    const auto& tag = json[0].get_ref<const std::string&>();
    const auto& content = json[1];
    if (tag == tagInt32 || tag == tagInt64) {
        if (!content.is_number_integer()) return std::nullopt;
        // The library keeps a non-negative number as unsigned, and reading 9223372036854775808 as
        // int64 would wrap it to a negative one. It is refused before the conversion.
        if (content.is_number_unsigned() &&
            content.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        const auto number = content.get<std::int64_t>();
        if (tag == tagInt64) return XPCValue(number);
        // A number tagged as int32 must fit one: 2147483648 is refused here, where the cast below
        // would change its value.
        if (number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return XPCValue(static_cast<std::int32_t>(number));
    }
    if (tag == tagDouble) {
        // An integer is taken too, so ["d",3] gives 3.0. NaN and infinity are written as null and
        // therefore do not decode.
        if (!content.is_number()) return std::nullopt;
        return XPCValue(content.get<double>());
    }
    if (tag == tagData) {
        if (!content.is_string()) return std::nullopt;
        auto bytes = base64Decode(content.get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        return XPCValue(std::move(*bytes));
    }
    if (tag == tagDataArray) {
        if (!content.is_array()) return std::nullopt;
        std::vector<XPCData> items;
        items.reserve(content.size());
        for (const auto& item : content) {
            if (!item.is_string()) return std::nullopt;
            auto bytes = base64Decode(item.get_ref<const std::string&>());
            if (!bytes) return std::nullopt;
            items.push_back(std::move(*bytes));
        }
        return XPCValue(std::move(items));
    }
    if (tag == tagEndpoint) {
        // The index must name a descriptor that came with the frame: with two of them, 0 and 1
        // pass and 2 is refused.
        if (!content.is_number_unsigned() || content.get<std::uint64_t>() >= descriptors.size())
            return std::nullopt;
        auto& descriptor = descriptors[content.get<std::size_t>()];
        // A descriptor stands for one endpoint only.
        if (!descriptor) return std::nullopt;
        // Moving the descriptor out empties its place in the list, and that is what the check
        // above finds when a second value names the same index.
        return XPCValue(XPCListenerEndpoint(std::move(descriptor)));
    }
    return std::nullopt;
}

// Four bytes of length and one of descriptor count. frameBytes and FrameReader::take write the
// same 5 as a number, so the layout can only change in all of them together.
constexpr std::size_t headerSize = 5;

// Text that needs no escape and is ASCII: the JSON library writes it as it is.
bool isPlain(std::string_view text) {
    // The comparison is made on the unsigned byte, since bytes from 0x80 up may be negative as
    // char. 0x7f passes because the library does not escape it when it writes UTF-8.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7f || c == '"' || c == '\\') return false;
    }
    return true;
}

// A frame's JSON written straight into its bytes, after room for the header,
// exactly as the JSON library dumps the same document (no spaces, an
// object's keys in order, invalid UTF-8 replaced).
class FrameText {
  public:
    // The header's room comes first, as zeros, so that finish can fill it in once the length is
    // known without moving the text. A poor estimate costs another growth of the buffer, nothing
    // more.
    explicit FrameText(std::size_t estimate) {
        bytes_.reserve(headerSize + estimate);
        bytes_.append(headerSize, '\0');
    }
    // Goes on with a text an earlier FrameText began.
    explicit FrameText(std::string begun) : bytes_(std::move(begun)) {}
    // Hands over the unfinished bytes with the header's room still in front; the constructor that
    // goes on with a text, and finish, count on those five bytes being there.
    std::string release() && { return std::move(bytes_); }

    void put(char c) { bytes_.push_back(c); }
    void put(std::string_view text) { bytes_.append(text); }
    template <class Integer>
    void number(Integer value) {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars
        // cannot run out of room and its error code needs no look.
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        bytes_.append(digits, written.ptr);
    }
    void string(std::string_view text) {
        // The common text is copied as it stands; only text that needs escaping or mending pays
        // for a temporary JSON value and its dump.
        if (isPlain(text)) {
            put('"');
            put(text);
            put('"');
            return;
        }
        // Escapes and the UTF-8 mend as the library writes them.
        bytes_ += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // Base64 characters never need a JSON escape, so the text goes between its quotes unscanned.
    void base64(const XPCData& data) {
        put('"');
        base64Append(bytes_, data);
        put('"');
    }
    // Matches encodeValue case by case, so that a frame comes out the same whichever of the two
    // wrote its values. A new alternative of the variant needs its case in both.
    void value(const XPCValue& value, std::vector<int>& descriptors) {
        std::visit(
            [&](const auto& held) {
                using T = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    put("null");
                } else if constexpr (std::is_same_v<T, bool>) {
                    put(held ? "true" : "false");
                } else if constexpr (std::is_same_v<T, std::string>) {
                    string(held);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    put("[\"i\",");
                    number(held);
                    put(']');
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    put("[\"l\",");
                    number(held);
                    put(']');
                } else if constexpr (std::is_same_v<T, double>) {
                    // The library's own shortest form, and null for what is no number.
                    put("[\"d\",");
                    put(json(held).dump());
                    put(']');
                } else if constexpr (std::is_same_v<T, XPCData>) {
                    put("[\"x\",");
                    base64(held);
                    put(']');
                } else if constexpr (std::is_same_v<T, std::vector<XPCData>>) {
                    put("[\"a\",[");
                    // The comma goes before each item but the first, so an empty list gives
                    // ["a",[]].
                    for (std::size_t i = 0; i < held.size(); ++i) {
                        if (i > 0) put(',');
                        base64(held[i]);
                    }
                    put("]]");
                } else {
                    // The index counts from the start of the whole list, so the list must be empty
                    // when a frame begins; otherwise the indices would not match the descriptors
                    // the receiver gets with that frame.
                    descriptors.push_back(held.descriptor());
                    put("[\"e\",");
                    number(descriptors.size() - 1);
                    put(']');
                }
            },
            value.storage());
    }
    void values(const std::vector<XPCValue>& values, std::vector<int>& descriptors) {
        put('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) put(',');
            value(values[i], descriptors);
        }
        put(']');
    }

    // Fills in the header and gives up the buffer, or gives nothing when the descriptors or the
    // text exceed their bound. The length leaves out the header itself: 300 bytes of text are
    // written as 0, 0, 1, 44.
    std::optional<std::string> finish(std::size_t descriptorCount) && {
        if (descriptorCount > maximumDescriptors) return std::nullopt;
        const std::size_t size = bytes_.size() - headerSize;
        if (size > maximumFrameSize) return std::nullopt;
        bytes_[0] = static_cast<char>(size >> 24);
        bytes_[1] = static_cast<char>(size >> 16);
        bytes_[2] = static_cast<char>(size >> 8);
        bytes_[3] = static_cast<char>(size);
        // One byte holds the count, which is enough only while maximumDescriptors stays at or
        // below 255.
        bytes_[4] = static_cast<char>(descriptorCount);
        return std::move(bytes_);
    }

  private:
    std::string bytes_;
};

// Room for the values as text, so that the frame's buffer grows once.
std::size_t estimatedText(const std::vector<XPCValue>& values) {
    // The fixed 32 and the 16 for each value are allowances for brackets, tags, numbers and the
    // id, not bounds; a longer text simply grows the buffer.
    std::size_t size = 32;
    for (const auto& value : values) {
        size += 16;
        if (const auto* data = std::get_if<XPCData>(&value.storage())) {
            // Base64 writes four characters for each group of three bytes begun: 10 bytes take (10
            // + 2) / 3 * 4 = 16.
            size += (data->size() + 2) / 3 * 4;
        } else if (const auto* text = std::get_if<std::string>(&value.storage())) {
            size += text->size();
        } else if (const auto* list = std::get_if<std::vector<XPCData>>(&value.storage())) {
            // The 3 stands for an item's two quotes and its comma.
            for (const auto& item : *list) size += (item.size() + 2) / 3 * 4 + 3;
        }
    }
    return size;
}

// Reads the frames messageFrame and replyFrame write, and nothing else: any
// other text (spaces, escapes, text outside ASCII, other keys or their order,
// floating point numbers, endpoints, values that do not decode) is left to
// the JSON library, which reads it with the same outcome, only slower.
class FrameTextReader {
  public:
    // Keeps a view and no copy, so the text must outlive the reader.
    explicit FrameTextReader(std::string_view text) : text_(text) {}

    // The frame's body without its list "a", and the list's values.
    bool read(json& body, std::vector<XPCValue>& values) {
        // After a refusal, values may already hold the first items, so the caller must drop them;
        // body is written only once the whole text has matched.
        if (!literal("{\"a\":[")) return false;
        // The empty list is taken up front, because in the loop a value must follow the bracket
        // and each comma; a trailing comma is thus declined.
        if (!literal("]")) {
            for (;;) {
                auto item = value();
                if (!item) return false;
                values.push_back(std::move(*item));
                if (literal("]")) break;
                if (!literal(",")) return false;
            }
        }
        // The key after the list tells the two kinds apart: "m" and "s" make a message, "r" a
        // reply. Both must end exactly where the text ends.
        if (literal(",\"m\":")) {
            const auto id = unsignedNumber();
            if (!id || !literal(",\"s\":")) return false;
            const auto selector = plainString();
            if (!selector || !literal("}") || at_ != text_.size()) return false;
            body = json::object();
            body["m"] = *id;
            body["s"] = std::string(*selector);
            return true;
        }
        if (literal(",\"r\":")) {
            const auto id = unsignedNumber();
            if (!id || !literal("}") || at_ != text_.size()) return false;
            body = json::object();
            body["r"] = *id;
            return true;
        }
        return false;
    }

  private:
    // The position moves only on a match, so a failed try can be followed by another at the same
    // place. Near the end substr gives a shorter piece, which compares unequal without reading
    // past the text.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    std::optional<std::string_view> plainString() {
        if (!literal("\"")) return std::nullopt;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            const auto byte = static_cast<unsigned char>(c);
            // The old position gives the length and the new one stands past the quote: for "ab" at
            // the start of the text, start is 1, the quote is at 3, the length is 2 and at_ ends
            // at 4.
            if (c == '"') return text_.substr(start, at_++ - start);
            if (byte < 0x20 || byte > 0x7f || c == '\\') return std::nullopt;
        }
        return std::nullopt;
    }
    // Digits as JSON writes an integer: no leading zero, no fraction or
    // exponent (a number going on with one is not taken).
    template <class Integer>
    std::optional<Integer> integer() {
        // start includes the sign, for from_chars; digits, set below, leaves it out, for the check
        // on leading zeros.
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') {
            if constexpr (std::is_unsigned_v<Integer>) return std::nullopt;
            ++at_;
            // "-0" is the library's to judge.
            if (at_ >= text_.size() || text_[at_] < '1' || text_[at_] > '9') return std::nullopt;
        }
        const std::size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        // Refuses an empty run of digits and one such as 007, while a single 0 passes.
        if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) return std::nullopt;
        Integer number{};
        // from_chars reports a number too large for Integer: 2147483648 under the int32 tag is
        // declined here, and decodeValue refuses it as well.
        const auto parsed = std::from_chars(text_.data() + start, text_.data() + at_, number);
        if (parsed.ec != std::errc() || parsed.ptr != text_.data() + at_) return std::nullopt;
        return number;
    }
    std::optional<std::uint64_t> unsignedNumber() { return integer<std::uint64_t>(); }
    // Base64 text takes no escape and nothing outside its alphabet, so the
    // first quote ends it, and the decoder refuses whatever else is there.
    std::optional<XPCData> data() {
        if (!literal("\"")) return std::nullopt;
        const auto* start = text_.data() + at_;
        const auto* end = static_cast<const char*>(std::memchr(start, '"', text_.size() - at_));
        if (!end) return std::nullopt;
        // Moves past the closing quote, so the next literal is looked for right after the data.
        at_ += static_cast<std::size_t>(end - start) + 1;
        return base64Decode(std::string_view(start, static_cast<std::size_t>(end - start)));
    }
    std::optional<XPCValue> value() {
        if (literal("null")) return XPCValue();
        if (literal("true")) return XPCValue(true);
        if (literal("false")) return XPCValue(false);
        if (at_ < text_.size() && text_[at_] == '"') {
            const auto text = plainString();
            if (!text) return std::nullopt;
            return XPCValue(std::string(*text));
        }
        if (!literal("[")) return std::nullopt;
        // Stays empty for a tag not tried below. An endpoint could not be decoded here in any
        // case, as the reader has no access to the frame's descriptors.
        std::optional<XPCValue> decoded;
        if (literal("\"i\",")) {
            const auto number = integer<std::int32_t>();
            if (number) decoded = XPCValue(*number);
        } else if (literal("\"l\",")) {
            const auto number = integer<std::int64_t>();
            if (number) decoded = XPCValue(*number);
        } else if (literal("\"x\",")) {
            auto bytes = data();
            if (bytes) decoded = XPCValue(std::move(*bytes));
        } else if (literal("\"a\",[")) {
            std::vector<XPCData> items;
            // True at once for an empty list; otherwise an item must follow each comma, as in
            // read.
            bool whole = literal("]");
            while (!whole) {
                auto item = data();
                if (!item) return std::nullopt;
                items.push_back(std::move(*item));
                if (literal("]")) break;
                if (!literal(",")) return std::nullopt;
            }
            decoded = XPCValue(std::move(items));
        }
        // Closes the tagged pair for all the cases above, so none of them looks for the last
        // bracket itself.
        if (!decoded || !literal("]")) return std::nullopt;
        return decoded;
    }

    std::string_view text_;
    // Everything before this position has been matched. It never passes the end of the text, which
    // substr and the pointer arithmetic in data depend on.
    std::size_t at_ = 0;
};

// One sendmsg of the bytes from `offset`; the descriptors go with offset 0.
ssize_t sendPart(int socket, const char* bytes, std::size_t size, std::size_t offset,
                 const std::vector<int>& descriptors, int flags) {
    // iovec has no const form; sendmsg only reads the bytes.
    iovec part{const_cast<char*>(bytes + offset), size - offset};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Room for maximumDescriptors and no more, so a caller must not pass a longer list: the copy
    // below would run over the end. finish and frameBytes give no frame for a larger count.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumDescriptors)];
    // Later parts of the same bytes go without the descriptors; sending them again would give the
    // peer duplicates that no frame claims.
    if (offset == 0 && !descriptors.empty()) {
        const std::size_t length = sizeof(int) * descriptors.size();
        message.msg_control = control;
        // The buffer's length counts the padding after the data, while cmsg_len below does not:
        // the receiver works out the number of descriptors from cmsg_len.
        message.msg_controllen = CMSG_SPACE(length);
        std::memset(control, 0, sizeof control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(length);
        std::memcpy(CMSG_DATA(header), descriptors.data(), length);
    }
    // With MSG_NOSIGNAL a peer that has gone gives the error EPIPE here and no SIGPIPE to the
    // process.
    return sendmsg(socket, &message, MSG_NOSIGNAL | flags);
}

// Waits until all is written. After false a part of the frame may already be out, so nothing more
// can usefully be sent on that stream.
bool sendAll(int socket, const char* bytes, std::size_t size, const std::vector<int>& descriptors) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t written = sendPart(socket, bytes, size, sent, descriptors, 0);
        if (written < 0) {
            // An interrupted call sent nothing, so the retry keeps its offset and, at 0, carries
            // the descriptors again.
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// Builds the list as a JSON document, for a body that frameBytes will write. Endpoint indices
// count from the start of descriptors, which must therefore be empty at first.
nlohmann::json encodeValues(const std::vector<XPCValue>& values, std::vector<int>& descriptors) {
    json list = json::array();
    for (const auto& value : values) list.push_back(encodeValue(value, descriptors));
    return list;
}

std::optional<std::vector<XPCValue>> decodeValues(const nlohmann::json& json,
                                                  std::vector<UniqueFd>& descriptors) {
    if (!json.is_array()) return std::nullopt;
    std::vector<XPCValue> values;
    values.reserve(json.size());
    for (const auto& item : json) {
        auto value = decodeValue(item, descriptors);
        // One bad value fails the whole list. Descriptors already moved into earlier endpoints go
        // with the partial result and do not return to the caller's list.
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
    }
    return values;
}

// Frames a finished JSON document with the same header that FrameText::finish writes, and gives
// nothing beyond the same two bounds.
std::optional<std::string> frameBytes(const nlohmann::json& body, std::size_t descriptorCount) {
    if (descriptorCount > maximumDescriptors) return std::nullopt;
    // With the replace handler invalid UTF-8 becomes the replacement character; by default dump
    // would throw on it.
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > maximumFrameSize) return std::nullopt;
    std::string bytes(5, '\0');
    const auto size = static_cast<std::uint32_t>(text.size());
    bytes[0] = static_cast<char>(size >> 24);
    bytes[1] = static_cast<char>(size >> 16);
    bytes[2] = static_cast<char>(size >> 8);
    bytes[3] = static_cast<char>(size);
    bytes[4] = static_cast<char>(descriptorCount);
    bytes += text;
    return bytes;
}

// Writes the values before the selector and id are known. That works because "a" sorts ahead of
// "m" and "s", so the list comes first in the text anyway.
MessageFrame::MessageFrame(const std::vector<XPCValue>& values) {
    // Room for the id and a selector too.
    FrameText text(estimatedText(values) + 128);
    text.put("{\"a\":");
    text.values(values, descriptors_);
    text_ = std::move(text).release();
}

// Uses up the text, so it can be called once. No values, id 7 and selector ping give
// {"a":[],"m":7,"s":"ping"}, 25 bytes of text behind the header 0, 0, 0, 25, 0.
std::optional<std::string> MessageFrame::finish(std::string_view selector, std::uint64_t id) && {
    FrameText text(std::move(text_));
    text.put(",\"m\":");
    text.number(id);
    text.put(",\"s\":");
    text.string(selector);
    text.put('}');
    return std::move(text).finish(descriptors_.size());
}

std::optional<std::string> messageFrame(std::string_view selector, std::uint64_t id,
                                        const std::vector<XPCValue>& values, std::vector<int>& descriptors) {
    MessageFrame frame(values);
    // Copied before finish uses up the frame, so the caller's list grows even when no frame
    // results. The indices in the text count from the frame's own first descriptor, so a list sent
    // with this frame should start empty.
    descriptors.insert(descriptors.end(), frame.descriptors().begin(), frame.descriptors().end());
    return std::move(frame).finish(selector, id);
}

// Writes straight into the caller's list, and both the indices and the header's count cover all of
// it, so it must come in empty.
std::optional<std::string> replyFrame(std::uint64_t id, const std::vector<XPCValue>& values,
                                      std::vector<int>& descriptors) {
    FrameText text(estimatedText(values));
    text.put("{\"a\":");
    text.values(values, descriptors);
    text.put(",\"r\":");
    text.number(id);
    text.put('}');
    return std::move(text).finish(descriptors.size());
}

bool sendBytes(int socket, const std::string& bytes, const std::vector<int>& descriptors) {
    return sendAll(socket, bytes.data(), bytes.size(), descriptors);
}

// Makes one attempt without waiting and returns how many bytes went. The caller adds that to
// offset and calls again with the same descriptors, which go out only while offset is 0; nullopt
// means the socket has failed.
std::optional<std::size_t> sendSome(int socket, std::string_view bytes, std::size_t offset,
                                    const std::vector<int>& descriptors) {
    for (;;) {
        const ssize_t written =
            sendPart(socket, bytes.data(), bytes.size(), offset, descriptors, MSG_DONTWAIT);
        if (written >= 0) return static_cast<std::size_t>(written);
        if (errno == EINTR) continue;
        // A full socket is no failure: 0 tells the caller to try again once the socket can take
        // more.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::nullopt;
    }
}

// Counts brackets outside strings and checks nothing else about the JSON; malformed text may pass
// and is left to the parser. With a limit of 2, [[1]] passes and [[[ fails at its third bracket.
bool nestsWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // To the string's end at once: the bulk of a frame is long
            // strings of data. Each byte is looked at a bounded number of
            // times, however many escapes a string holds.
            const char* const last = text.data() + text.size();
            const char* at = text.data() + i + 1;
            auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(last - at)));
            // In "a\"b" the first quote found is the escaped one at 3. The backslash at 2 moves at
            // to 4, past that quote, so the search goes on to the quote at 5; no backslash lies
            // between, and the string ends there.
            for (;;) {
                if (!quote) return true;  // a string left open nests nothing more
                const auto* escape =
                    static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(quote - at)));
                if (!escape) break;
                // Past the escaped character, which may be the quote found.
                at = escape + 2;
                if (at > last) return true;
                if (at > quote)
                    quote =
                        static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(last - at)));
            }
            // Stands on the closing quote; the loop's own step then moves past it.
            i = static_cast<std::size_t>(quote - text.data());
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket at depth 0 is ignored, since the unsigned depth would otherwise
            // wrap to a huge number.
            --depth;
        }
    }
    return true;
}

// Makes the fault final: poll and next look at fault_ before anything else, so the text passed in
// must not be empty.
FrameReader::Status FrameReader::breakWith(std::string fault) {
    fault_ = std::move(fault);
    // What the broken stream left behind is not kept.
    std::string().swap(buffer_);
    consumed_ = 0;
    descriptors_.clear();
    return Status::broken;
}

// Adds the result of one read to the two queues. An interrupted read is repeated; with wait false
// an empty socket gives none at once.
FrameReader::Received FrameReader::receiveMore(bool wait) {
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        // An idle connection keeps no large buffer.
        if (buffer_.capacity() > (256u << 10))
            std::string().swap(buffer_);
        else
            buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > (1u << 20)) {
        // Used bytes at the front are dropped only once they exceed 1 MiB, so the unread rest is
        // not moved for each small frame.
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    char chunk[64 * 1024];
    iovec part{chunk, sizeof chunk};
    alignas(
        cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2 * maximumDescriptors) + CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        // Built anew for each try, because recvmsg writes the lengths it used back into the
        // header.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks descriptors as they arrive, leaving no moment in which a program
        // started by another thread could inherit them.
        const ssize_t received = recvmsg(socket_, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::none;
        // An error counts as the end as well. Bytes of a frame still incomplete by then are never
        // handed out.
        if (received <= 0) return Received::ended;
        // Only noted here and acted on after the loop: the descriptors that did arrive must first
        // be owned by descriptors_, so that breakWith lets go of them.
        bool intact = (message.msg_flags & MSG_CTRUNC) == 0;
        // Stays empty when the read carries no credentials, which counts as a mismatch below once
        // sender_ is set.
        std::optional<pid_t> from;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET) continue;
            if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                from = credentials.pid;
                continue;
            }
            if (header->cmsg_type != SCM_RIGHTS) continue;
            // What follows the aligned header is an array of ints: with a header of 16 bytes, a
            // cmsg_len of 28 means (28 - 16) / 4 = 3 descriptors.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor;
                std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                // The order of arrival is the only link between descriptors and frames; take hands
                // them out from the front.
                descriptors_.emplace_back(descriptor);
            }
        }
        // Descriptors lost to a short control buffer would shift every later
        // frame's descriptors: the stream cannot be trusted past this point.
        if (!intact) {
            breakWith("descriptors were cut short");
            return Received::broken;
        }
        // The kernel never joins bytes of two senders in one read, so each
        // read names the one process that wrote all of it.
        if (sender_ > 0 && from != sender_) {
            breakWith("bytes from pid " + (from ? std::to_string(*from) : std::string("unknown")) +
                      ", not the accepted process " + std::to_string(sender_));
            return Received::broken;
        }
        // An honest peer sends a frame's descriptors with its first byte, so no
        // more than two frames' worth ever wait here; a peer that sends more
        // than its frames claim would otherwise fill our descriptor table.
        if (descriptors_.size() > 2 * maximumDescriptors) {
            breakWith("descriptors no frame claims");
            return Received::broken;
        }
        // Comes after all the checks, so bytes from another sender never enter the buffer.
        buffer_.append(chunk, static_cast<std::size_t>(received));
        return Received::some;
    }
}

// Cuts one frame off the front of the buffer without touching the socket. wouldBlock means more
// bytes are needed and leaves both queues as they were.
FrameReader::Status FrameReader::take(Frame& frame) {
    const std::size_t available = buffer_.size() - consumed_;
    if (available < 5) return Status::wouldBlock;
    const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
    // Each byte is widened before its shift, since a first byte of 128 or more would overflow an
    // int. 0, 0, 1, 44 reads as 300.
    const std::uint32_t size = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                               (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    const std::size_t count = header[4];
    // Judged by the header alone, before any of the body is kept.
    if (size > limits_.frameSize)
        return breakWith("a frame of " + std::to_string(size) + " bytes, over the bound of " +
                         std::to_string(limits_.frameSize));
    if (count > maximumDescriptors) return breakWith("a frame with too many descriptors");
    if (available < 5 + std::size_t(size)) return Status::wouldBlock;
    // Asked only once the whole body is here: descriptors come with a frame's first byte, so any
    // still lacking now will not follow.
    if (descriptors_.size() < count) return breakWith("a frame without its descriptors");
    // A view into buffer_, usable only until the buffer changes; breakWith empties it.
    const std::string_view body(buffer_.data() + consumed_ + 5, size);
    if (!nestsWithin(body, limits_.depth))
        return breakWith("a frame nested deeper than " + std::to_string(limits_.depth));
    // The caller may pass the same Frame again, so what the last one left is dropped first, here
    // and for the values below.
    frame.descriptors.clear();
    for (std::size_t i = 0; i < count; ++i) {
        frame.descriptors.push_back(std::move(descriptors_.front()));
        descriptors_.pop_front();
    }
    consumed_ += 5 + size;
    frame.values.reset();
    if (decodesValues_) {
        std::vector<XPCValue> values;
        // On success the list is in frame.values and missing from the body. Otherwise frame.values
        // stays empty and the body parsed below keeps its "a", so a consumer looks at values
        // first.
        if (FrameTextReader(body).read(frame.body, values)) {
            frame.values = std::move(values);
            return Status::frame;
        }
    }
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // is tested next.
    frame.body = json::parse(body.begin(), body.end(), nullptr, false);
    if (frame.body.is_discarded() || !frame.body.is_object())
        return breakWith("a frame that is not a message");
    return Status::frame;
}

// Never waits. One read may bring several frames, and those are handed out from the buffer without
// a new read, so the caller should go on until it gets wouldBlock: the socket need not signal
// again for bytes already taken.
FrameReader::Status FrameReader::poll(Frame& frame) {
    if (!fault_.empty()) return Status::broken;
    for (;;) {
        const auto status = take(frame);
        if (status != Status::wouldBlock) return status;
        switch (receiveMore(false)) {
            case Received::some:
                // The new bytes may still not complete a frame, so take judges again.
                continue;
            case Received::none:
                return Status::wouldBlock;
            case Received::ended:
                return Status::ended;
            case Received::broken:
                return Status::broken;
        }
    }
}

// The waiting counterpart of poll. nullopt stands for the stream's end and for a fault alike; only
// a fault leaves fault_ set.
std::optional<Frame> FrameReader::next() {
    if (!fault_.empty()) return std::nullopt;
    for (;;) {
        Frame frame;
        const auto status = take(frame);
        if (status == Status::frame) return frame;
        if (status == Status::broken) return std::nullopt;
        if (receiveMore(true) != Received::some) return std::nullopt;
    }
}

// Passes one descriptor with a single byte, since a stream socket carries descriptors only
// alongside data. The kernel gives the receiver a duplicate, so the caller still owns its own.
bool sendDescriptor(int socket, int descriptor) {
    // Never waits: a listener that takes no connections fails the connect.
    for (;;) {
        if (sendPart(socket, "c", 1, 0, {descriptor}, MSG_DONTWAIT) == 1) return true;
        // A full socket ends the attempt like any other error; only an interrupted call is
        // repeated.
        if (errno != EINTR) return false;
    }
}

// Has three outcomes: a descriptor, nullopt with ended set once the socket has closed or failed,
// or nullopt alone for a request that did not fit. ended is never set to false here, so the caller
// must do that beforehand.
std::optional<UniqueFd> receiveDescriptor(int socket, bool& ended) {
    for (;;) {
        char byte;
        // Reads one byte at a time, matching the one byte sendDescriptor writes, so two waiting
        // requests are not taken as one.
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumDescriptors)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            ended = true;
            return std::nullopt;
        }
        // Each descriptor gets an owner as soon as it is read, so that on the refusal below none
        // stays open.
        std::vector<UniqueFd> descriptors;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                descriptors.emplace_back(received);
            }
        }
        // Exactly one descriptor, with nothing cut off, makes a request; none, or two, is refused.
        if (descriptors.size() == 1 && (message.msg_flags & MSG_CTRUNC) == 0)
            return std::move(descriptors[0]);
        // Anything else closes what came; the caller waits for the next request.
        return std::nullopt;
    }
}

}  // namespace qm::xpc_wire
