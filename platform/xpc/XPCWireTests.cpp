/*
 * Checks framing, value decoding and descriptor passing by sending bytes through local socket
 * pairs and comparing independent routes to the same result. Most checks go through readBack,
 * which feeds a frame to a FrameReader and reduces the outcome to a status and two strings, so
 * that results of the direct decoder and the JSON library can be compared as text. One table of
 * values drives the byte-for-byte comparison of written frames, and hand-written JSON texts
 * wrapped by frameOf drive the odd input. The nesting check is held against a simple reference,
 * and the last two tests send the same descriptors under headers that declare none or the right
 * count.
 */
#include "platform/xpc/XPCWire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace qm {
namespace {

using nlohmann::json;

XPCData bytesOf(std::string_view text) {
    return XPCData(text.begin(), text.end());
}

// The values as the JSON form spells them, for comparing two decodings;
// endpoints by their place in the frame's descriptors.
std::string spelled(const std::optional<std::vector<XPCValue>>& values) {
    // A refused list gets a text of its own, so it never equals an empty list, which spells as "[]
    // with 0 descriptors".
    if (!values) return "undecodable";
    std::vector<int> descriptors;
    // Endpoints appear in the JSON only as indexes, so descriptor numbers, which differ between
    // two readings of one frame, do not disturb the comparison; the count shows that none was
    // lost.
    return xpc_wire::encodeValues(*values, descriptors).dump() + " with " +
           std::to_string(descriptors.size()) + " descriptors";
}

// Value lists of every type and the edges of each.
std::vector<std::pair<std::string, std::vector<XPCValue>>> valueTable(const XPCListenerEndpoint& endpoint) {
    // Each byte value once, 256 in total. As 256 is 85 times 3 plus 1, this list also ends in an
    // incomplete group of three.
    XPCData binary;
    for (int byte = 0; byte < 256; ++byte) binary.push_back(static_cast<std::uint8_t>(byte));
    // The names are keys as well as labels: the test of written frames looks them up in its own
    // set, so a name changed here must change there. Text with a NUL or control characters is
    // built with an explicit length, since a plain literal would end at the first NUL.
    return {
        {"nothing", {}},
        {"nil and booleans", {XPCValue(), XPCValue(true), XPCValue(false)}},
        {"plain text", {XPCValue("com.quillmark.app"), XPCValue(std::string())}},
        {"text the JSON form escapes",
         {XPCValue("quote \" backslash \\ slash /"), XPCValue(std::string("\b\f\n\r\t\x01\x1f\x7f", 8)),
          XPCValue(std::string("nul\0inside", 10))}},
        {"text outside ASCII", {XPCValue("Für den Quartalsbericht — café ✓"), XPCValue("日本語")}},
        {"text that is not UTF-8",
         {XPCValue(std::string("\xff\xfe bad \xc3")), XPCValue(std::string("\xed\xa0\x80"))}},
        {"integers at their bounds",
         {XPCValue(std::numeric_limits<std::int32_t>::min()),
          XPCValue(std::numeric_limits<std::int32_t>::max()), XPCValue(std::int32_t{0}),
          XPCValue(std::numeric_limits<std::int64_t>::min()),
          XPCValue(std::numeric_limits<std::int64_t>::max()), XPCValue(std::int64_t{-1})}},
        {"floating point numbers",
         {XPCValue(0.1), XPCValue(-0.0), XPCValue(1e300), XPCValue(5e-324), XPCValue(3.0),
          XPCValue(std::numeric_limits<double>::quiet_NaN()),
          XPCValue(std::numeric_limits<double>::infinity())}},
        {"data of every length modulo three",
         {XPCValue(XPCData{}), XPCValue(bytesOf("a")), XPCValue(bytesOf("ab")), XPCValue(bytesOf("abc")),
          XPCValue(binary)}},
        {"data lists",
         {XPCValue(std::vector<XPCData>{}),
          XPCValue(std::vector<XPCData>{XPCData{}, binary, bytesOf("[{}]")})}},
        {"endpoints", {XPCValue(endpoint), XPCValue("between"), XPCValue(endpoint)}},
        {"a large batch", {XPCValue(XPCData(100000, 0x5a)), XPCValue(true)}},
    };
}

// The frame a reader makes of `bytes` (sent with `descriptors`): the body
// without "a", and the values as the connection would decode them.
struct ReadFrame {
    // For any status other than frame, body and values stay empty, so two refused frames compare
    // equal in both.
    xpc_wire::FrameReader::Status status;
    std::string body;
    std::string values;
    bool decodedOnTheWay = false;  // the reader decoded the values, not the JSON library
};

// Writer and reader share one thread, so neither side may wait for the other. The bytes must not
// be empty, because the writing end is shut down only after a write has reached the end of them.
ReadFrame readBack(const std::string& bytes, const std::vector<int>& descriptors, bool decodesValues) {
    int sockets[2];
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns one.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const UniqueFd writer(sockets[0]);
    const UniqueFd reading(sockets[1]);
    xpc_wire::FrameReader reader(reading.get());
    reader.decodeValues(decodesValues);
    ReadFrame read{xpc_wire::FrameReader::Status::wouldBlock, {}, {}};
    std::size_t offset = 0;
    xpc_wire::Frame frame;
    // Writing and reading take turns: when the socket is full, sendSome reports 0 bytes and the
    // poll below drains it before the next attempt. A frame larger than the socket's buffer would
    // otherwise block this thread for good.
    while (read.status == xpc_wire::FrameReader::Status::wouldBlock) {
        if (offset < bytes.size()) {
            const auto written = xpc_wire::sendSome(writer.get(), bytes, offset, descriptors);
            EXPECT_TRUE(written);
            // A refused write counts as everything written, so the loop goes on to the shutdown
            // and ends instead of trying forever.
            offset += written.value_or(bytes.size());
            // The end of the stream must follow the last byte. Without it, a frame whose header
            // promises more than was sent would leave poll answering wouldBlock endlessly.
            if (offset == bytes.size()) shutdown(writer.get(), SHUT_WR);
        }
        read.status = reader.poll(frame);
    }
    if (read.status != xpc_wire::FrameReader::Status::frame) return read;
    std::optional<std::vector<XPCValue>> values = std::move(frame.values);
    read.decodedOnTheWay = values.has_value();
    // Reached when decoding was off and also when the reader fell back to JSON for this frame.
    // Either way the list is decoded here and removed from the body, which makes the body
    // comparable with one from the direct route. A body without "a" leaves the values none,
    // spelled as undecodable.
    if (!values) {
        const auto list = frame.body.find("a");
        if (list != frame.body.end()) values = xpc_wire::decodeValues(*list, frame.descriptors);
        frame.body.erase("a");
    }
    read.body = frame.body.dump();
    read.values = spelled(values);
    return read;
}

// A frame of that text as it is, spaces, order and all.
std::string frameOf(const std::string& text) {
    // The fifth byte stays zero: no descriptors are declared. The first four hold the length,
    // highest byte first, each cast keeping the low eight bits; the seven characters of {"q":1}
    // give 00 00 00 07 00.
    std::string bytes(5, '\0');
    bytes[0] = static_cast<char>(text.size() >> 24);
    bytes[1] = static_cast<char>(text.size() >> 16);
    bytes[2] = static_cast<char>(text.size() >> 8);
    bytes[3] = static_cast<char>(text.size());
    return bytes + text;
}

// Messages and replies written straight into their frames are byte for byte
// the frames of the JSON document the peers have always sent, and a reader
// that decodes them on the way in finds the same body and values as one
// that reads them as JSON.
TEST(XPCWireTest, FramesWrittenDirectlyAreTheJSONDocumentsFrames) {
    const UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The endpoint owns a duplicate, so it and `spare` each close a descriptor of their own.
    const XPCListenerEndpoint endpoint{UniqueFd(dup(spare.get()))};
    // The rows the direct decoder must handle itself. Those left out hold escapes, bytes outside
    // ASCII, floating point numbers or endpoints, and are expected to go through the JSON library.
    const std::set<std::string> readDirectly{"nothing",
                                             "nil and booleans",
                                             "plain text",
                                             "integers at their bounds",
                                             "data of every length modulo three",
                                             "data lists",
                                             "a large batch"};
    for (const auto& [name, values] : valueTable(endpoint)) {
        SCOPED_TRACE(name);
        // One plain selector, one that needs escaping and one outside ASCII. Only the plain one
        // may be read directly, and the check below knows it by its first letter, so another
        // selector starting with "e" would be taken for plain.
        for (const std::string selector : {"echo:withReply:", "with \"quote\"", "sélecteur"}) {
            std::vector<int> expectedDescriptors;
            // The JSON library keeps object keys sorted, so this dumps as a, m, s whatever the
            // order here. The id is the largest 64-bit value, which would show any narrowing or
            // signed conversion.
            const json message{{"s", selector},
                               {"a", xpc_wire::encodeValues(values, expectedDescriptors)},
                               {"m", std::uint64_t{18446744073709551615u}}};
            std::vector<int> descriptors;
            const auto written = xpc_wire::messageFrame(selector, 18446744073709551615u, values, descriptors);
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, *xpc_wire::frameBytes(message, expectedDescriptors.size()));
            EXPECT_EQ(descriptors, expectedDescriptors);
            for (const bool decodes : {false, true}) {
                const auto read = readBack(*written, descriptors, decodes);
                ASSERT_EQ(read.status, xpc_wire::FrameReader::Status::frame) << decodes;
                json body = message;
                body.erase("a");
                EXPECT_EQ(read.body, body.dump(-1, ' ', false, json::error_handler_t::replace)) << decodes;
                // The reference is the JSON route's reading of the same bytes, not the list put
                // in, since what matters is that both routes agree.
                EXPECT_EQ(read.values, readBack(*written, descriptors, false).values) << decodes;
                // What the system sends most, data and plain text, skips the JSON library.
                EXPECT_EQ(read.decodedOnTheWay, decodes && readDirectly.contains(name) && selector[0] == 'e')
                    << decodes;
            }
        }
        std::vector<int> descriptors;
        const auto reply = xpc_wire::replyFrame(7, values, descriptors);
        std::vector<int> expectedDescriptors;
        const json body{{"r", 7}, {"a", xpc_wire::encodeValues(values, expectedDescriptors)}};
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, *xpc_wire::frameBytes(body, expectedDescriptors.size()));
        // The descriptors can be sent again for the second reading because sending gives the
        // receiver duplicates and leaves the originals open.
        EXPECT_EQ(readBack(*reply, descriptors, true).values, readBack(*reply, descriptors, false).values);
    }
}

// Frames a peer may send that the direct reader does not write: each is read
// to the same body, values or refusal as the JSON reader reads it.
TEST(XPCWireTest, AnyOtherFrameIsReadAsTheJSONReaderReadsIt) {
    // No expected outcome is written down: a case passes when both routes agree, whether they
    // accept or refuse. Numbers sit one past a limit, such as 2147483648, which is 2^31, for an
    // int32 and 18446744073709551616, which is 2^64, for an id.
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"spaces", R"({ "a": [true], "m": 1, "s": "x" })"},
        {"keys in another order", R"({"m":1,"s":"x","a":[true]})"},
        {"a key twice", R"({"a":[true],"a":[false],"r":1})"},
        {"a key more", R"({"a":[true],"m":1,"s":"x","z":0})"},
        {"no selector", R"({"a":[true],"m":1})"},
        {"a selector that is no text", R"({"a":[true],"m":1,"s":5})"},
        {"an id below zero", R"({"a":[],"r":-1})"},
        {"an id with a leading zero", R"({"a":[],"r":01})"},
        {"an id with a fraction", R"({"a":[],"r":1.0})"},
        {"an id with an exponent", R"({"a":[],"r":1e3})"},
        {"an id past 64 bits", R"({"a":[],"r":18446744073709551616})"},
        {"an int32 past its bound", R"({"a":[["i",2147483648]],"r":1})"},
        {"an int32 below its bound", R"({"a":[["i",-2147483649]],"r":1})"},
        {"an int64 past its bound", R"({"a":[["l",9223372036854775808]],"r":1})"},
        {"an int64 below its bound", R"({"a":[["l",-9223372036854775809]],"r":1})"},
        {"minus zero", R"({"a":[["i",-0],["l",-0]],"r":1})"},
        {"an integer with a fraction", R"({"a":[["i",1.5]],"r":1})"},
        {"an integer that is text", R"({"a":[["l","1"]],"r":1})"},
        {"a floating point number", R"({"a":[["d",0.5]],"r":1})"},
        {"data that is not Base64", R"({"a":[["x","a*=="]],"r":1})"},
        {"data cut short", R"({"a":[["x","YWJ"]],"r":1})"},
        {"data with an escape", R"({"a":[["x","YWJ="]],"r":1})"},
        {"a data list with a number", R"({"a":[["a",["YQ==",1]]],"r":1})"},
        {"a data list left open", R"({"a":[["a",["YQ=="]],"r":1})"},
        {"an unknown tag", R"({"a":[["q",1]],"r":1})"},
        {"a tag with three items", R"({"a":[["i",1,2]],"r":1})"},
        {"an endpoint no descriptor backs", R"({"a":[["e",0]],"r":1})"},
        {"text with escapes", R"({"a":["tab	here é"],"m":2,"s":"x"})"},
        {"text outside ASCII", R"({"a":["café"],"m":2,"s":"sélecteur"})"},
        {"values that are no list", R"({"a":{"b":1},"r":1})"},
        {"an object among the values", R"({"a":[{}],"r":1})"},
        {"an error reply", R"({"e":3,"r":9})"},
        {"a refusal", R"({"q":1})"},
        {"a list, not a message", R"([1,2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = frameOf(c.text);
        const auto plain = readBack(bytes, {}, false);
        const auto decoding = readBack(bytes, {}, true);
        EXPECT_EQ(decoding.status, plain.status);
        EXPECT_EQ(decoding.body, plain.body);
        EXPECT_EQ(decoding.values, plain.values);
    }
    // Bytes no JSON reader takes end the stream either way.
    for (const std::string text :
         {R"({"a":[true],"r":1}x)", R"({"a":[tru],"r":1})", "{\"a\":[\"\xff\"],\"r\":1}"})
        for (const bool decodes : {false, true})
            EXPECT_EQ(readBack(frameOf(text), {}, decodes).status, xpc_wire::FrameReader::Status::broken)
                << text;
}

// The depth check reads strings a stretch at a time; it judges every text as
// reading it one character at a time does: every text of up to six of the
// characters that matter, against three limits.
TEST(XPCWireTest, DepthIsJudgedAsCharacterByCharacterReadingJudgesIt) {
    // The reference: brackets count only outside strings, and either closer ends either opener.
    // With limit 1, "[][" passes because the depth returns to 0 in between, while "[[" fails at
    // its second bracket.
    const auto byCharacter = [](std::string_view text, std::size_t limit) {
        std::size_t depth = 0;
        bool inString = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (inString) {
                // Skips the escaped character, so an escaped quote does not end the string. A
                // backslash at the very end moves the index past the text, which just ends the
                // loop.
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                if (++depth > limit) return false;
            } else if ((c == ']' || c == '}') && depth > 0) {
                // Reached only above zero: the count is unsigned, and a stray closer would
                // otherwise wrap it to a huge depth.
                --depth;
            }
        }
        return true;
    };
    // Six characters up to length six make 55987 texts, the empty one included, and three limits
    // make 167961 comparisons. Each further character or length multiplies the time.
    constexpr std::string_view alphabet = "\"\\[]{a";
    std::string text;
    // A std::function because the lambda calls itself by name. It walks the texts depth first on
    // one shared string, and each call must leave that string as it found it, hence the pop after
    // each push.
    const std::function<void()> every = [&] {
        // The first difference is enough to read.
        if (::testing::Test::HasFailure()) return;
        for (const std::size_t limit : {0, 1, 2})
            EXPECT_EQ(xpc_wire::nestsWithin(text, limit), byCharacter(text, limit)) << text << " " << limit;
        if (text.size() == 6) return;
        for (const char c : alphabet) {
            text.push_back(c);
            every();
            text.pop_back();
        }
    };
    every();
}

// Frames that declared no descriptor while carrying the most a frame may
// were read one after another, and every descriptor they brought stayed open
// in the reader: a peer could fill the receiver's descriptor table.
TEST(XPCWireTest, DescriptorsNoFrameClaimsEndTheStream) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const UniqueFd writer(sockets[0]);
    const UniqueFd reading(sockets[1]);
    const UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The same descriptor number eight times; the kernel opens a new descriptor in the receiver
    // for each entry.
    const std::vector<int> carried(xpc_wire::maximumDescriptors, spare.get());
    // The header declares no descriptors although each send below carries eight, 32 over the four
    // frames.
    const auto bytes = xpc_wire::frameBytes(nlohmann::json::object(), 0);
    ASSERT_TRUE(bytes);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(xpc_wire::sendBytes(writer.get(), *bytes, carried));
    // next() blocks, so without the end of the stream a reader that accepted the frames would wait
    // forever instead of failing the check.
    shutdown(writer.get(), SHUT_WR);

    xpc_wire::FrameReader reader(reading.get());
    int frames = 0;
    while (reader.next()) ++frames;
    // Only an upper bound: the reader may hand out some frames before it stops, but not the whole
    // series.
    EXPECT_LT(frames, 4);
}

// The counterpart of the test above: with a truthful count, the same eight descriptors per frame
// must be accepted four times over, so the reader's limit must not add up across frames already
// handed out.
TEST(XPCWireTest, FramesCarryTheirOwnDescriptors) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const UniqueFd writer(sockets[0]);
    const UniqueFd reading(sockets[1]);
    const UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::vector<int> carried(xpc_wire::maximumDescriptors, spare.get());
    const auto bytes = xpc_wire::frameBytes(nlohmann::json::object(), carried.size());
    ASSERT_TRUE(bytes);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(xpc_wire::sendBytes(writer.get(), *bytes, carried));

    xpc_wire::FrameReader reader(reading.get());
    // Asks for exactly the four frames sent, so the blocking next() needs no shutdown. Each frame
    // closes its descriptors at the end of its turn.
    for (int i = 0; i < 4; ++i) {
        const auto frame = reader.next();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->descriptors.size(), carried.size());
    }
}

}  // namespace
}  // namespace qm
