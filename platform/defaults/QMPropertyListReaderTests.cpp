#include "platform/defaults/QMPropertyListReader.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/QMPropertyListParser.h"
#include "platform/root/AddressSanitizer.h"
#include "tests/support/QMPropertyListFixtures.h"

// This program's operator new and delete: the C allocator's, whose blocks
// are counted while a ReaderMemory lives. Sanitizer builds keep their own.
#if !QM_ADDRESS_SANITIZER && !defined(__SANITIZE_THREAD__)
#define QM_PLIST_TESTS_COUNT_ALLOCATIONS 1
namespace qm::plist_reader_tests {
std::atomic<bool> counting{false};
std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};
}  // namespace qm::plist_reader_tests

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    if (qm::plist_reader_tests::counting.load(std::memory_order_relaxed)) {
        const int64_t now = qm::plist_reader_tests::held += static_cast<int64_t>(malloc_usable_size(block));
        for (int64_t seen = qm::plist_reader_tests::peak;
             now > seen && !qm::plist_reader_tests::peak.compare_exchange_weak(seen, now);) {
        }
    }
    return block;
}
void operator delete(void* block) noexcept {
    if (block && qm::plist_reader_tests::counting.load(std::memory_order_relaxed))
        qm::plist_reader_tests::held -= static_cast<int64_t>(malloc_usable_size(block));
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}
#else
#define QM_PLIST_TESTS_COUNT_ALLOCATIONS 0
#endif

namespace qm::propertylist {
namespace {

#if QM_PLIST_TESTS_COUNT_ALLOCATIONS
// The most bytes this program's operator new held at once for the object's
// lifetime, over what it held when it was made.
class ReaderMemory {
  public:
    ReaderMemory() {
        plist_reader_tests::held = 0;
        plist_reader_tests::peak = 0;
        plist_reader_tests::counting = true;
    }
    ~ReaderMemory() { plist_reader_tests::counting = false; }
    ReaderMemory(const ReaderMemory&) = delete;
    ReaderMemory& operator=(const ReaderMemory&) = delete;

    static int64_t peak() { return plist_reader_tests::peak; }
};
#endif

namespace fixture = test::plistfixture;

std::string hexOf(std::string_view bytes) {
    std::string out;
    char digits[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

std::string realText(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A tree as the library holds it, every value and key in its order.
std::string describeLibrary(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value ? "true" : "false";
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return "int:" + std::to_string(value);
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return "uid:" + std::to_string(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return "real:" + realText(value);
        }
        case PLIST_DATE:
            return "date:" + realText(date(node).value_or(-1));
        case PLIST_STRING:
            return "text:" + std::string(text(node).value_or("(NUL)"));
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            return "data:" + hexOf(std::string_view(bytes ? bytes : "", bytes ? length : 0));
        }
        case PLIST_ARRAY: {
            std::string out = "[";
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                out += describeLibrary(plist_array_get_item(node, i)) + ",";
            return out + "]";
        }
        case PLIST_DICT: {
            std::string out = "{";
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                out += std::string(key ? key : "") + "=" + describeLibrary(item) + ";";
                std::free(key);
            }
            std::free(iterator);
            return out + "}";
        }
        default:
            return "(other)";
    }
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::boolean:
            return node.boolean ? "true" : "false";
        case Node::Kind::integer:
            return "int:" + std::to_string(node.integer);
        case Node::Kind::uid:
            return "uid:" + std::to_string(node.integer);
        case Node::Kind::real:
            return "real:" + realText(node.real);
        case Node::Kind::date:
            return "date:" + realText(node.real);
        case Node::Kind::string:
            return "text:" + node.bytes;
        case Node::Kind::data:
            return "data:" + hexOf(node.bytes);
        case Node::Kind::array: {
            std::string out = "[";
            for (const auto& item : node.items) out += describe(item) + ",";
            return out + "]";
        }
        case Node::Kind::dictionary: {
            std::string out = "{";
            for (std::size_t i = 0; i < node.keys.size(); ++i)
                out += node.keys[i] + "=" + describe(node.items[i]) + ";";
            return out + "}";
        }
    }
    return "(other)";
}

std::string throughLibrary(const std::string& bytes) {
    const Tree tree = parse(bytes);
    return tree ? describeLibrary(tree.get()) : "(refused)";
}

std::string throughReader(const std::string& bytes) {
    const auto node = read(bytes);
    return node ? describe(*node) : "(refused)";
}

std::string xmlOf(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
           "1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
           body + "</plist>\n";
}

// A binary dictionary of the given keys, each with its position as value.
std::string binaryDictionary(const std::vector<std::string>& keys) {
    std::string root = fixture::marker(0xD, keys.size());
    std::vector<std::string> objects(1);
    for (std::size_t i = 0; i < keys.size(); ++i) root += fixture::bigEndian(1 + i, 2);
    for (std::size_t i = 0; i < keys.size(); ++i) root += fixture::bigEndian(1 + keys.size() + i, 2);
    objects[0] = root;
    for (const auto& key : keys) objects.push_back(fixture::marker(0x5, key.size()) + key);
    for (std::size_t i = 0; i < keys.size(); ++i) objects.push_back("\x10" + fixture::bigEndian(i, 1));
    return fixture::binary(objects, 2);
}

// {"k": <the object>}, the object given encoded.
std::string binaryWithValue(const std::string& object) {
    return fixture::binary({fixture::marker(0xD, 1) + fixture::bigEndian(1, 1) + fixture::bigEndian(2, 1),
                            fixture::marker(0x5, 1) + "k", object},
                           1);
}

// Every list the tests hold reads to the same tree through the reader as
// through the library, and is refused by both or by neither.
TEST(PropertyListReader, ReadsEveryListAsTheLibraryReadsIt) {
    std::vector<std::string> lists = {
        fixture::xmlInfoPlist("Tool"),
        fixture::binaryInfoPlist("Tool"),
        fixture::textHoldingNul(),
        fixture::keyHoldingNul(),
        fixture::nestedBinary(511),
        fixture::nestedBinary(512),
        fixture::nestedXml(511),
        fixture::nestedXml(512),
        fixture::cyclicBinary(),
        fixture::sharedReferencesBinary(4),
        fixture::xmlWithDate("2020-02-29T12:34:56Z"),
        fixture::xmlWithDate("1901-12-13T20:45:52Z"),
        fixture::xmlWithDate("2020-02-29T12:34:56.5Z"),
        fixture::xmlWithDate("2020-02-29"),
        fixture::xmlWithDate("2020-02-29T12:34Z"),
        fixture::xmlWithDate("12345-01-01T00:00:00Z"),
        fixture::xmlWithDate("  0001-01-01T00:00:00Z  "),
        fixture::xmlWithDate(""),
        fixture::binaryWithDate(-63'114'076'800.0),
        fixture::binaryWithDate(1e9 + 0.5),
        fixture::xmlInfoPlistOfSize("Tool", 4096, "a&lt;"),
        fixture::xmlInfoPlistOfKeys("Tool", 32 << 10, fixture::OneBucketKeys()),
        fixture::xmlInfoPlistOfKeys("Tool", 32 << 10, fixture::oneHashKey),
        fixture::manyReferencesBinary(2048, 16),
        fixture::plainTextsBinary(4096, 8),
        binaryDictionary({"b", "a", "b", "c", "a"}),
        binaryDictionary({"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k1", "k10", "k9"}),
        binaryWithValue("\x08"),
        binaryWithValue("\x09"),
        binaryWithValue(std::string(1, '\0')),
        binaryWithValue(""),
        binaryWithValue("\x0F"),
        binaryWithValue("\x10\xFF"),
        binaryWithValue("\x11\xFF\xFE"),
        binaryWithValue("\x12\xFF\xFF\xFF\xFE"),
        binaryWithValue("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE"),
        binaryWithValue("\x14" + fixture::bigEndian(1, 8) + fixture::bigEndian(5, 8)),
        binaryWithValue("\x15" + std::string(32, '\x01')),
        binaryWithValue("\x22" + fixture::bigEndian(0x3FC00000, 4)),
        binaryWithValue("\x23" + fixture::bigEndian(0x3FF8000000000000, 8)),
        binaryWithValue("\x21" + fixture::bigEndian(1, 2)),
        binaryWithValue("\x32" + fixture::bigEndian(1, 4)),
        binaryWithValue("\x43"
                        "abc"),
        binaryWithValue(fixture::marker(0x4, 20) + std::string(20, 'd')),
        binaryWithValue(fixture::marker(0x5, 20) + std::string(20, 's')),
        binaryWithValue("\x54"
                        "caf\xc3"),
        binaryWithValue("\x64" + std::string("\x00\x41\xd8\x3d\xde\x00\x20\xac", 8)),
        binaryWithValue("\x63" + std::string("\xd8\x3d\x00\x41\xde\x00", 6)),
        binaryWithValue("\x62" + std::string("\xdc\x00\xd8\x00", 4)),
        binaryWithValue("\x71x"),
        binaryWithValue("\x80\x07"),
        binaryWithValue("\x81\x01\x02"),
        binaryWithValue("\x83\x01\x02\x03\x04"),
        binaryWithValue("\x82\x01\x02\x03"),
        binaryWithValue("\xA2\x01\x01"),
        binaryWithValue("\xC1\x01"),
        binaryWithValue("\xB1\x01"),
        binaryWithValue("\xD1\x01\x01"),
        binaryWithValue("\xE0"),
        fixture::binary(
            {fixture::marker(0xD, 1) + fixture::bigEndian(1, 1) + fixture::bigEndian(2, 1), "\x71k", "\x09"},
            1),
        fixture::binary({fixture::marker(0xD, 1) + fixture::bigEndian(1, 1) + fixture::bigEndian(2, 1),
                         "\x61" + std::string("\x00k", 2), "\x09"},
                        1),
        fixture::binary({"\x55"
                         "alone"},
                        1),
        std::string("<plist><array><string>\0</string></array></plist>", 48),
        "<!DOCTYPE plist [ ]><plist><array><true/></array></plist>",
        "<!DOCTYPE plist SYSTEM \"a>\" [ <x> ]><plist><array><true/></array></plist>",
        "<!DOCTYPE plist SYSTEM \"a[b\"><plist><array><true/></array></plist>",
        "<plist version=\"<array><array>\"><!-- <array><array> "
        "--><array><string><![CDATA[</array>]]></string></array></plist>",
        "",
        "   ",
        "<plist/>",
        "<plist></plist>",
        "bplist00",
    };
    const std::string bodies[] = {
        "<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer><key>a</key><integer>3</"
        "integer>"
        "</dict>",
        "<dict><key>a</key><string>1</string><key>b</key><true/><key>c</key><false/><key>d</key><real>2</"
        "real>"
        "<key>e</key><real>3</real><key>f</key><data/><key>g</key><date/><key>h</key><array/><key>i</"
        "key><dict/>"
        "<key>j</key><string/><key>c</key><true/><key>a</key><string>last</string><key>k</key><integer/></"
        "dict>",
        "<dict><key>a</key><dict><key>CF$UID</key><integer>3</integer></dict></dict>",
        "<array><integer>010</integer><integer>0x10</integer><integer> -5 </integer>"
        "<integer>18446744073709551615</integer><integer>99999999999999999999</integer><integer>-1</integer>"
        "<integer>+7</integer><integer>abc</integer><integer/><integer>9223372036854775808</integer></array>",
        "<array><real> 1.5e3 </real><real/><real>x</real><real>-0.25</real><real>1e308</real></array>",
        "<array><data>AAEC\n AwQ=</data><data/><data>!!</data><data>AAECAwQ</data><data>A!AEC</data>"
        "<data>AA==AA==</data><data>=AAA</data></array>",
        "<array><string> a &amp; &#x41;&#66;<![CDATA[&lt;]]><!-- c -->x </string><string/><true>junk</true>"
        "<string>&ampx;&#x10FFFF;&#xD800;&# 65;</string><string>a&amp;</string><string>x&</string></array>",
        "<dict><key>a</key></dict>",
        "<dict><integer>1</integer></dict>",
        "<dict><key>a</key><integer>1</integer></dict><array/>",
        "<string>x</string>",
        "<array><foo/></array>",
        "<array> text <true/></array>",
        "<array><key>k</key></array>",
        "<dict><key>a</key><key>b</key><true/></dict>",
        "<dict><key>a</key><key>b</key></dict>",
        "<array><string>&#0;</string></array>",
        "<array><string>&bogus;</string></array>",
        "<array><string>a&b</string></array>",
        "<array><dict/><array/></array>",
        "<dict/><true/>",
        "<dict><key>a</key><!-- c --><true/></dict>",
        "<dict><key>a</key><?pi x?><true/><key>b</key><plist><false/></plist></dict>",
        "<dict ><key >a</key ><true /></dict >",
        "<dict><key>a</key><true/></array>",
        "<array><string>unclosed</array>",
        "<array>",
        "<array><![CDATA[x]]></array>",
        "<array><string><x/></string></array>",
        "<array><true></false></array>",
    };
    for (const std::string& body : bodies) {
        lists.push_back(xmlOf(body));
        lists.push_back("<plist>" + body);
    }
    for (std::size_t i = 0; i < lists.size(); ++i)
        EXPECT_EQ(throughReader(lists[i]), throughLibrary(lists[i]))
            << "list " << i << ": " << hexOf(std::string_view(lists[i]).substr(0, 200));
}

// Objects lie between the header and the offset table: one whose contents
// (or the length after its marker) run on into the table is refused, as the
// library refuses it, rather than read from the table's bytes.
TEST(PropertyListReader, AnObjectRunningIntoTheOffsetTableIsRefusedAsTheLibraryRefusesIt) {
    const std::string objects[] = {
        "\x43" + std::string("ab"),
        "\x53" + std::string("ab"),
        "\x62" + std::string("\x00"
                             "a",
                             2),
        "\x13" + std::string(6, '\x01'),
        "\x23" + std::string(6, '\x01'),
        "\x33" + std::string(6, '\x01'),
        "\x81\x01",
        "\x4F\x10",
        // Whole before the table: read by both.
        "\x42" + std::string("ab"),
        "\x13" + std::string(8, '\x01'),
    };
    for (const auto& object : objects) {
        const std::string list = binaryWithValue(object);
        EXPECT_EQ(throughReader(list), throughLibrary(list)) << hexOf(object);
    }
}

// The library refuses a UTF-16 text of no units, as a value or as a key,
// while it reads an empty ASCII text.
TEST(PropertyListReader, AnEmptyUtf16TextIsRefusedAsTheLibraryRefusesIt) {
    const std::string lists[] = {
        binaryWithValue("\x60"),
        binaryWithValue("\x50"),
        fixture::binary(
            {fixture::marker(0xD, 1) + fixture::bigEndian(1, 1) + fixture::bigEndian(2, 1), "\x60", "\x09"},
            1),
        fixture::binary({"\x60"}, 1),
    };
    for (const auto& list : lists) EXPECT_EQ(throughReader(list), throughLibrary(list)) << hexOf(list);
}

// The library reads data and a date from the first part of their text only
// (the text before a comment, even none, or a first CDATA section), within
// the length of the whole: a value split by a comment or a CDATA section
// reads as it reads it.
TEST(PropertyListReader, DataAndDatesSplitByACommentOrCDataReadFromTheirFirstPart) {
    const std::string bodies[] = {
        "<data>QUJD<![CDATA[REVG]]>R0hJ</data>",
        "<data>QU<![CDATA[JD]]></data>",
        "<data><![CDATA[QUJD]]>REVG</data>",
        "<data>QUJD<!-- x -->REVG</data>",
        "<data>  QUJD<!-- x -->REVG</data>",
        "<data><!-- x -->QUJD</data>",
        "<data><!-- x --></data>",
        "<data>QUJD<!-- x --></data>",
        // The first part alone, not the whole text's length from its start.
        "<data>QUJD<!--REVG-->xxxxxxxx</data>",
        "<data><![CDATA[]]>QUJD</data>",
        "<date><!-- x -->2020-01-01T00:00:00Z</date>",
        "<date>2020-01-01<!-- x -->T00:00:00Z</date>",
        "<date>2020-01-01T00:00:00Z<!-- x --></date>",
        "<date>2020<![CDATA[-01-01T00:00:00Z]]></date>",
        "<date><![CDATA[2020-01-01T00:00:00Z]]>x</date>",
        "<date><!-- x --></date>",
        "<date><![CDATA[]]>2020-01-01T00:00:00Z</date>",
        // Too long for a date as a whole, though its first part is one.
        "<date>2020-01-01T00:00:00Z<!-- x -->12345678901</date>",
        "<date>2020-01-01T00:00:00Z<!-- x -->123456789012</date>",
        "<integer><!-- x -->12<!-- x -->3</integer>",
        "<real><!-- x -->1.<![CDATA[5]]></real>",
    };
    for (const auto& body : bodies) {
        const std::string list = xmlOf("<array>" + body + "</array>");
        EXPECT_EQ(throughReader(list), throughLibrary(list)) << body;
    }
}

// A UID of any width up to eight bytes reads while its value fits 32 bits;
// the library refuses a larger one.
TEST(PropertyListReader, AUidAbove32BitsIsRefusedAsTheLibraryRefusesIt) {
    const std::string objects[] = {
        "\x83" + fixture::bigEndian(0xFFFFFFFF, 4),         "\x84" + fixture::bigEndian(0x100000000, 5),
        "\x87" + fixture::bigEndian(0xFFFFFFFF, 8),         "\x87" + fixture::bigEndian(0x100000000, 8),
        "\x87" + fixture::bigEndian(0xFFFFFFFFFFFFFFFF, 8),
    };
    for (const auto& object : objects) {
        const std::string list = binaryWithValue(object);
        EXPECT_EQ(throughReader(list), throughLibrary(list)) << hexOf(object);
    }
}

// A root written as an empty element takes the entries after it, and a
// second list after them ends the read: that root keeps each key once, with
// its last value, as the library keeps it, however the read ends.
TEST(PropertyListReader, AnEmptyElementRootEndedByASecondListKeepsEachKeyOnce) {
    const std::string entries =
        "<key>a</key><integer>1</integer><key>b</key><true/><key>a</key><integer>2</integer>";
    const std::string lists[] = {
        "<dict/>" + entries + "<plist>",
        "<plist><dict/>" + entries + "</plist><plist><true/></plist>",
        "<dict/>" + entries,
    };
    for (const auto& list : lists) {
        EXPECT_EQ(throughReader(list), throughLibrary(list)) << list;
        const auto node = read(list);
        ASSERT_TRUE(node);
        ASSERT_NE(node->find("a"), nullptr);
        EXPECT_EQ(node->find("a")->integer, 2u) << list;
    }
}

// What the writer writes reads back, through the reader and through the
// library, as the tree it was given.
TEST(PropertyListReader, WhatTheWriterWritesReadsBackAsTheTreeItWasGiven) {
    std::string everyByte;
    for (int byte = 1; byte < 256; ++byte) everyByte.push_back(static_cast<char>(byte));
    const std::string lists[] = {
        fixture::xmlInfoPlist("Tool"),
        fixture::binaryInfoPlist("Tool"),
        fixture::nestedXml(40),
        fixture::binaryWithDate(-63'114'076'800.0),
        fixture::binaryWithDate(1e9),
        fixture::xmlInfoPlistOfKeys("Tool", 16 << 10, fixture::OneBucketKeys()),
        xmlOf("<dict><key>&lt;a&amp;b&gt;]]&gt;</key><string>&lt;![CDATA[x]]&gt;&amp;amp;</string>"
              "<key>ints</key><array><integer>-1</integer><integer>9223372036854775807</integer>"
              "<integer>18446744073709551615</integer><integer>0</integer></array>"
              "<key>reals</key><array><real>0.1</real><real>-1e308</real><real>5e-324</real><real>nan</real>"
              "<real>-inf</real></array>"
              "<key>data</key><array><data/><data>AA==</data><data>AAE=</data><data>AAEC</"
              "data><data>AAECAw==</data>"
              "</array><key>empty</key><dict/><key>none</key><array/><key>when</"
              "key><date>1901-12-13T20:45:52Z</date>"
              "<key>flags</key><array><true/><false/></array></dict>"),
        xmlOf("<dict><key>bytes</key><string>" + everyByte.substr(0, '&' - 1) +
              everyByte.substr('&', '<' - '&' - 1) + everyByte.substr('<') + "</string></dict>"),
        binaryWithValue("\x14" + fixture::bigEndian(1, 8) + fixture::bigEndian(5, 8)),
        binaryWithValue(fixture::marker(0x4, 20) + everyByte.substr(0, 20)),
    };
    for (const auto& list : lists) {
        const auto node = read(list);
        ASSERT_TRUE(node) << list.substr(0, 200);
        const std::string written = xml(*node);
        EXPECT_EQ(throughReader(written), describe(*node)) << written.substr(0, 400);
        EXPECT_EQ(throughLibrary(written), describe(*node)) << written.substr(0, 400);
    }
    // A UID is written as the dictionary the library writes for it.
    const auto uid = read(binaryWithValue("\x80\x07"));
    ASSERT_TRUE(uid);
    EXPECT_EQ(throughReader(xml(*uid)), "{k={CF$UID=int:7;};}");
}

// A binary dictionary may name a key twice and answers with its first value;
// the XML form keeps a key's last value, so the writer writes each key once,
// with the value a lookup answers, and the list reads back answering alike.
TEST(PropertyListReader, AKeyNamedTwiceIsWrittenOnceWithTheValueItAnswers) {
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("k" + std::to_string(i % 30));
    for (const auto& keys : {std::vector<std::string>{"b", "a", "b", "c", "a"}, many}) {
        const auto binary = read(binaryDictionary(keys));
        ASSERT_TRUE(binary);
        // Also as a value nested in a dictionary built by hand.
        Node outer;
        outer.kind = Node::Kind::dictionary;
        outer.keys = {"inner", "inner"};
        outer.items = {*binary, Node{}};
        for (const Node* tree : {static_cast<const Node*>(&*binary), static_cast<const Node*>(&outer)}) {
            const std::string written = xml(*tree);
            const auto back = read(written);
            ASSERT_TRUE(back);
            EXPECT_EQ(throughLibrary(written), describe(*back));
            const Node* answered = tree == &outer ? back->find("inner") : &*back;
            ASSERT_NE(answered, nullptr);
            EXPECT_EQ(answered->keys.size(), std::set<std::string>(keys.begin(), keys.end()).size());
            for (const auto& key : keys) {
                ASSERT_NE(answered->find(key), nullptr) << key;
                EXPECT_EQ(answered->find(key)->integer, binary->find(key)->integer) << key;
            }
        }
    }
}

// A user's defaults are written back from their tree: many values at the
// deepest nesting a list may have must cost the written list what they cost
// the list read, not the depth once more for each value.
TEST(PropertyListReader, TheWrittenListGrowsWithTheTreeNotWithItsDepthTimesItsValues) {
    const std::size_t depth = kMaximumDepth - 1;
    std::string body;
    for (std::size_t i = 0; i < depth; ++i) body += "<array>";
    for (int i = 0; i < 20'000; ++i) body += "<true/>";
    for (std::size_t i = 0; i < depth; ++i) body += "</array>";
    const std::string list = xmlOf(body);
    const auto node = read(list);
    ASSERT_TRUE(node);
    const std::string written = xml(*node);
    EXPECT_LE(written.size(), 2 * list.size());
    EXPECT_EQ(throughReader(written), describe(*node));
}

// A key named twice: a binary dictionary keeps both and is asked for the
// first; an XML one keeps the key once, at its first place, with its last
// value. A large dictionary is searched through its index alike.
TEST(PropertyListReader, AKeyNamedTwiceAnswersAsTheLibraryAnswers) {
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("k" + std::to_string(i % 30));
    for (const auto& keys : {std::vector<std::string>{"b", "a", "b"}, many}) {
        const auto binary = read(binaryDictionary(keys));
        ASSERT_TRUE(binary);
        EXPECT_EQ(binary->keys.size(), keys.size());
        std::string body = "<dict>";
        for (std::size_t i = 0; i < keys.size(); ++i)
            body += "<key>" + keys[i] + "</key><integer>" + std::to_string(i) + "</integer>";
        const auto xml = read(xmlOf(body + "</dict>"));
        ASSERT_TRUE(xml);
        const Tree library(parse(xmlOf(body + "</dict>")));
        for (const auto& key : keys) {
            SCOPED_TRACE(key);
            ASSERT_NE(binary->find(key), nullptr);
            ASSERT_NE(xml->find(key), nullptr);
            const Tree libraryBinary(parse(binaryDictionary(keys)));
            uint64_t expected = 0;
            plist_get_uint_val(plist_dict_get_item(libraryBinary.get(), key.c_str()), &expected);
            EXPECT_EQ(binary->find(key)->integer, expected);
            plist_get_uint_val(plist_dict_get_item(library.get(), key.c_str()), &expected);
            EXPECT_EQ(xml->find(key)->integer, expected);
        }
        EXPECT_EQ(xml->find("absent"), nullptr);
        EXPECT_EQ(binary->find("absent"), nullptr);
    }
}

// The library kept a dictionary in a fixed table of 4,096 buckets of its
// own hash, and copied a binary object once for each reference to it: keys
// of one bucket or of one hash cost it time in the square of their number,
// and many references to one text cost the text's size each. At the
// Info.plist cap the reader builds for such lists what it builds for a plain
// list of the same size, or refuses them within a fixed bound.
TEST(PropertyListReader, TheWorstShapesAtTheInfoPlistCapCostWhatAPlainListCosts) {
    const std::size_t cap = kMaximumInfoPlistBytes;
    const std::size_t bound = cap * kReadExpansion + kReadFloorBytes + cap;
    ReadCost plain;
    ASSERT_TRUE(read(fixture::xmlInfoPlistOfKeys("Tool", cap, fixture::plainKey), &plain));
    ReadCost plainBinary;
    ASSERT_TRUE(read(fixture::plainTextsBinary(cap, 8), &plainBinary));
    EXPECT_LE(plainBinary.bytes, bound);

    const struct {
        const char* name;
        std::string bytes;
        bool reads;
    } shapes[] = {
        {"keys of one bucket", fixture::xmlInfoPlistOfKeys("Tool", cap, fixture::OneBucketKeys()), true},
        {"keys of one hash", fixture::xmlInfoPlistOfKeys("Tool", cap, fixture::oneHashKey), true},
        {"many references to one text", fixture::manyReferencesBinary(cap, 64 << 10), false},
        {"references nested 40 deep", fixture::sharedReferencesBinary(40), false},
        {"references nested 19 deep", fixture::sharedReferencesBinary(19), false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ReadCost cost;
        const auto node = read(shape.bytes, &cost);
        EXPECT_EQ(node.has_value(), shape.reads);
        EXPECT_LE(cost.bytes, bound);
        if (!shape.reads) continue;
        EXPECT_LE(cost.bytes, 2 * plain.bytes);
        EXPECT_LE(cost.nodes, 2 * plain.nodes);
        ASSERT_TRUE(node->isDictionary());
        EXPECT_EQ(node->find("CFBundleExecutable")->text(), "Tool");
        EXPECT_GT(node->keys.size(), 100'000u);
        // Every key is found, at its own value.
        for (std::size_t i = 0; i < node->keys.size(); i += 997)
            EXPECT_EQ(node->find(node->keys[i]), &node->items[i]) << node->keys[i];
    }
}

}  // namespace
}  // namespace qm::propertylist

namespace qm::propertylist {
namespace {

// An XML list of about `size` bytes: `open`, then `item` as often as fits,
// then `close`.
std::string xmlOfRepeated(const std::string& open, const std::string& item, const std::string& close,
                          std::size_t size) {
    std::string bytes = "<plist>" + open;
    const std::string tail = close + "</plist>";
    bytes.reserve(size);
    while (bytes.size() + item.size() + tail.size() <= size) bytes += item;
    return bytes + tail;
}

// A binary array of `count` references to one boolean.
std::string referencesToOneBoolean(std::size_t count) {
    std::string array = fixture::marker(0xA, count);
    array.reserve(array.size() + 2 * count);
    for (std::size_t i = 0; i < count; ++i) array += fixture::bigEndian(1, 2);
    return fixture::binary({array, "\x09"}, 2);
}

// What a read counted left out the growth of its vectors, its texts' heap
// blocks and the list's own bytes: a 4 MiB list of booleans counted 73 MB
// and held 192 MB at once, so that a bound on the counts of reads side by
// side bounded nothing. A read now counts at least the list's bytes and all
// it holds at once, and still no more than its own bound.
TEST(PropertyListReader, AReadCountsAtLeastAllItHoldsAtOnce) {
#if !QM_PLIST_TESTS_COUNT_ALLOCATIONS
    GTEST_SKIP() << "a sanitizer build keeps its own allocator, whose blocks this program cannot count";
#else
    const std::size_t cap = kMaximumInfoPlistBytes;
    const struct {
        const char* name;
        std::string bytes;
    } lists[] = {
        {"booleans in one array", xmlOfRepeated("<array>", "<true/>", "</array>", cap)},
        {"empty keys", xmlOfRepeated("<dict>", "<key/><true/>", "</dict>", cap)},
        {"empty arrays", xmlOfRepeated("<array>", "<array/>", "</array>", cap)},
        {"arrays of one", xmlOfRepeated("<array>", "<array><true/></array>", "</array>", cap)},
        {"keys of one bucket", fixture::xmlInfoPlistOfKeys("Tool", cap, fixture::OneBucketKeys())},
        {"one string of entities", fixture::xmlInfoPlistOfSize("Tool", cap, "&lt;")},
        {"data split by comments", xmlOfRepeated("<array><data>", "AAAA<!---->", "</data></array>", cap)},
        {"plain binary texts", fixture::plainTextsBinary(cap, 8)},
        {"many references to one text", fixture::manyReferencesBinary(cap, 64 << 10)},
        {"many references to one boolean", referencesToOneBoolean(cap / 2 - 64)},
        {"references nested 40 deep", fixture::sharedReferencesBinary(40)},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
        ReadCost cost;
        int64_t held = 0;
        {
            const ReaderMemory memory;
            (void)read(list.bytes, &cost);
            held = ReaderMemory::peak();
        }
        EXPECT_GE(cost.bytes, list.bytes.size() + static_cast<std::size_t>(held));
        EXPECT_LE(cost.bytes, list.bytes.size() * kReadExpansion + kReadFloorBytes);
    }
#endif
}

// Each read of a user's list kept within its own bound, but reads side by
// side added up without limit: 32 of the worst Info.plists at once took
// 4.2 GB. Reads that share a budget hold no more than it together; a read
// that finds no room is refused and holds nothing once it returns, and once
// the others are done the same list reads again.
constexpr uid_t kListOwner = 5555;

TEST(PropertyListReader, ReadsSideBySideHoldNoMoreThanTheBudgetTheyShare) {
    const std::string list = xmlOfRepeated("<dict>", "<key/><true/>", "</dict>", 1 << 20);
    ReadCost alone;
    ASSERT_TRUE(read(list, &alone));
    // Room for two such reads, not three.
    SharedReadBudget budget(2 * alone.bytes + alone.bytes / 2, 0, 0);

    constexpr int kReaders = 8;
    std::latch start(kReaders);
    std::latch done(kReaders);
    std::atomic<int> reads{0};
    std::atomic<int> refusals{0};
    std::atomic<int> heldAfterRefusal{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            SharedReadHold hold(budget, kListOwner);
            start.arrive_and_wait();
            const auto node = read(list, nullptr, &hold);
            if (node) {
                reads += node->isDictionary() && node->keys.size() == 1 ? 1 : 0;
            } else {
                ++refusals;
                if (hold.held() != 0) ++heldAfterRefusal;
            }
            // A list that read is held until every reader is done.
            done.arrive_and_wait();
        });
    }
    for (auto& reader : readers) reader.join();

    EXPECT_LE(budget.mostHeld(), budget.capacity());
    EXPECT_LE(reads.load(), 2);
    EXPECT_EQ(reads.load() + refusals.load(), kReaders);
    EXPECT_EQ(heldAfterRefusal.load(), 0);
    EXPECT_EQ(budget.held(), 0u);

    // The others done, each reads in its turn.
    for (int i = 0; i < kReaders; ++i) {
        SharedReadHold hold(budget, kListOwner);
        EXPECT_TRUE(read(list, nullptr, &hold)) << i;
    }
    EXPECT_EQ(budget.held(), 0u);
}

// Large lists read side by side take the shared budget only up to its
// reserve: an ordinary Info.plist still reads beside them.
TEST(PropertyListReader, AnOrdinaryListReadsWhileLargeOnesHoldAllButTheReserve) {
    const std::string large = xmlOfRepeated("<dict>", "<key/><true/>", "</dict>", 1 << 20);
    ReadCost alone;
    ASSERT_TRUE(read(large, &alone));
    SharedReadBudget budget(alone.bytes + (2 << 20), 2 << 20, 1 << 20);

    SharedReadHold first(budget, kListOwner);
    ASSERT_TRUE(read(large, nullptr, &first));
    SharedReadHold second(budget, kListOwner);
    EXPECT_FALSE(read(large, nullptr, &second));
    const struct {
        const char* name;
        std::string bytes;
    } ordinary[] = {
        {"XML", fixture::xmlInfoPlist("Tool")},
        {"binary", fixture::binaryInfoPlist("Tool")},
    };
    for (const auto& list : ordinary) {
        SCOPED_TRACE(list.name);
        SharedReadHold hold(budget, kListOwner);
        const auto node = read(list.bytes, nullptr, &hold);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->find("CFBundleExecutable")->text(), "Tool");
    }
    EXPECT_LE(budget.mostHeld(), budget.capacity());
}

// One user's lists read at once, many small ones (512 of 1 MiB each held
// their first megabyte as small reads), took the whole budget, the reserve
// included, and another's ordinary list found no room. Each user now holds at
// most his share, and the reserve only while he holds little.
TEST(PropertyListReader, NoOneUsersReadsTakeAnothersRoomOrTheReserve) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr uid_t kFlooder = 5555, kSecondFlooder = 5556, kOther = 501, kThird = 502;
    struct Flood {
        uid_t owner;
        std::size_t eachRead;
    };
    struct Ask {
        uid_t owner;
        std::size_t bytes;
        bool fits;
    };
    const struct {
        const char* name;
        std::vector<Flood> floods;
        std::vector<Ask> asks;
    } cases[] = {
        {"one user's small reads stop at his share, the others read large and small",
         {{kFlooder, kMiB}},
         {{kOther, kMiB / 2, true}, {kOther, 6 * kMiB, true}, {kFlooder, kMiB / 2, false}}},
        {"one user's large reads leave the rest of the pool and the reserve",
         {{kFlooder, 6 * kMiB}},
         {{kOther, 6 * kMiB, true}, {kThird, kMiB, true}}},
        {"two users fill the pool: a third still reads a small list from the reserve, not a large one",
         {{kFlooder, kMiB}, {kSecondFlooder, kMiB}},
         {{kThird, kMiB / 2, true}, {kOther, 2 * kMiB, false}, {kOther, kMiB / 4, true}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // A pool of 24 MiB beside a reserve of 8; a user holds at most 12,
        // and reaches the reserve while he holds at most 2.
        SharedReadBudget budget(32 * kMiB, 8 * kMiB, kMiB, 12 * kMiB, 2 * kMiB);
        std::vector<std::unique_ptr<SharedReadHold>> holds;
        for (const Flood& flood : each.floods) {
            // A flood goes on until its owner's reads find no more room.
            for (;;) {
                auto hold = std::make_unique<SharedReadHold>(budget, flood.owner);
                if (!hold->cover(flood.eachRead)) break;
                holds.push_back(std::move(hold));
            }
            EXPECT_LE(budget.heldFor(flood.owner), 12 * kMiB);
        }
        for (const Ask& ask : each.asks) {
            auto hold = std::make_unique<SharedReadHold>(budget, ask.owner);
            EXPECT_EQ(hold->cover(ask.bytes), ask.fits)
                << "user " << ask.owner << ", " << ask.bytes << " bytes";
            // What fits is kept, as a read keeps its tree.
            if (ask.fits) holds.push_back(std::move(hold));
        }
        EXPECT_LE(budget.mostHeld(), budget.capacity());
        holds.clear();
        EXPECT_EQ(budget.held(), 0u);
        EXPECT_EQ(budget.heldFor(kFlooder), 0u);
    }
}

// Root's own lists (the peers' bundles, the rights the agent installs) were
// read within the users' budget: with one user's lists holding it, root's
// 4 KB list was refused about a third of the time. They have a budget of
// their own, and every other user keeps room in the users' one, whoever
// floods it with lists of his own.
TEST(PropertyListReader, RootsOwnAndOtherUsersListsReadWhileAUserFloodsTheBudget) {
    constexpr uid_t kFlooder = 5555;
    SharedReadBudget& users = SharedReadBudget::usersLists();
    std::vector<std::unique_ptr<SharedReadHold>> flood;
    for (;;) {
        auto hold = std::make_unique<SharedReadHold>(kFlooder);
        if (!hold->cover(kSmallReadBytes)) break;
        flood.push_back(std::move(hold));
    }
    EXPECT_EQ(users.heldFor(kFlooder), kUserReadShareBytes);
    const std::string list = fixture::xmlInfoPlist("Tool");
    const struct {
        const char* name;
        uid_t owner;
        SharedReadBudget& budget;
    } readers[] = {
        {"root", 0, SharedReadBudget::rootsOwnLists()},
        {"another user", 501, users},
        {"an owner not known", kUnknownListOwner, users},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        SharedReadHold hold(reader.owner);
        const auto node = read(list, nullptr, &hold);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->find("CFBundleExecutable")->text(), "Tool");
        EXPECT_EQ(reader.budget.heldFor(reader.owner), hold.held());
    }
    EXPECT_EQ(users.heldFor(0), 0u);
    EXPECT_EQ(users.heldFor(kFlooder), kUserReadShareBytes);
    flood.clear();
    EXPECT_EQ(users.held(), 0u);
}

// The library's path reads the whole text as markup before the library
// sees it, past the root too: a comment, a CDATA section, an instruction or
// a tag there that never ends turns the list away, though the library itself
// stops at the root. The reader took such a list; it refuses it now, and
// still reads a list whose text after the root is whole, whatever it says.
TEST(PropertyListReader, DamagedMarkupAfterTheRootIsRefusedAsTheLibraryRefusesIt) {
    const struct {
        const char* tail;
        bool reads;
    } tails[] = {
        {"</plist><!-- never closed", false},
        {"<!-- never closed", false},
        {"</plist><!-- almost --", false},
        {"</plist><![CDATA[ never closed", false},
        {"<![CDATA[ almost ]]", false},
        {"</plist><?instruction never closed", false},
        {"</plist><?>", false},
        {"</plist", false},
        {"</pli", false},
        {"<", false},
        {"</plist><!DOCTYPE", false},
        {"</plist><tag attribute=\"", false},
        {"</plist><plist><!-- ", false},
        {"</plist>", true},
        {"", true},
        {"</plist><!-- closed -->", true},
        {"<![CDATA[ closed ]]>", true},
        {"</plist><?instruction \"?>", true},
        {"</plist>text after the list", true},
        {"</plist><unknown>", true},
        {"</plist></plist>", true},
        {"</plist><!DOCTYPE x>", true},
    };
    const char* roots[] = {"<plist><dict><key>a</key><true/></dict>", "<plist><array><true/></array>",
                           "<plist><string>x</string>"};
    for (const char* root : roots) {
        for (const auto& tail : tails) {
            const std::string list = std::string(root) + tail.tail;
            SCOPED_TRACE(list);
            EXPECT_EQ(read(list).has_value(), tail.reads);
            EXPECT_EQ(throughReader(list), throughLibrary(list));
        }
    }
}

}  // namespace
}  // namespace qm::propertylist
