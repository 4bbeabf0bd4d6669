#include "platform/defaults/QMPropertyListParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/support/QMPropertyListFixtures.h"

namespace qm::propertylist {
namespace {

namespace fixture = test::plistfixture;

TEST(PropertyListParser, ReadsXmlAndBinary) {
    for (const auto& bytes : {fixture::xmlInfoPlist("Tool"), fixture::binaryInfoPlist("Tool")}) {
        const Tree tree = parse(bytes);
        ASSERT_TRUE(tree);
        EXPECT_EQ(text(plist_dict_get_item(tree.get(), "CFBundleExecutable")), "Tool");
        EXPECT_EQ(text(tree.get()), std::nullopt);  // a dictionary is no text
    }
}

TEST(PropertyListParser, RefusesWhatTheLibraryCannotTakeSafely) {
    std::string truncated = fixture::binaryInfoPlist("Tool");
    truncated.erase(truncated.size() - 40, 8);
    std::string keyNotText = fixture::binaryInfoPlist("Tool");
    keyNotText[11] = '\x10';  // the key object made an integer
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"empty", ""},
        {"text holding a NUL", fixture::textHoldingNul()},
        {"key holding a NUL", fixture::keyHoldingNul()},
        {"XML holding a NUL", std::string("<plist><array><string>\0</string></array></plist>", 48)},
        {"binary, one level too many", fixture::nestedBinary(512)},
        {"XML, one level too many", fixture::nestedXml(512)},
        {"binary standing for over a million nodes", fixture::sharedReferencesBinary(20)},
        {"binary, an array holding itself", fixture::cyclicBinary()},
        {"binary, offset table cut", truncated},
        {"binary, key not a text", keyNotText},
        {"XML, declaration with an internal subset",
         "<!DOCTYPE plist [ ]><plist><array><true/></array></plist>"},
    };
    for (const auto& item : refused) EXPECT_FALSE(parse(item.bytes)) << item.name;

    const struct {
        const char* name;
        std::string bytes;
    } accepted[] = {
        {"binary, 512 levels", fixture::nestedBinary(511)},
        {"XML, 512 levels", fixture::nestedXml(511)},
        {"binary standing for half a million nodes", fixture::sharedReferencesBinary(19)},
        // Markup that hides nesting from the library hides it from the guard too.
        {"XML, nesting inside comments and attributes",
         "<plist version=\"<array><array>\"><!-- <array><array> "
         "--><array><string><![CDATA[</array>]]></string></array></plist>"},
    };
    for (const auto& item : accepted) EXPECT_TRUE(parse(item.bytes)) << item.name;
}

// {"k": <string>…</string>} around the given content.
std::string listWithString(const std::string& content) {
    return "<plist version=\"1.0\"><dict><key>k</key><string>" + content + "</string></dict></plist>";
}

// The text of "k", or why there is none.
std::string valueOfK(plist_t root) {
    if (root == nullptr) return "(refused)";
    const auto value = text(plist_dict_get_item(root, "k"));
    return value ? std::string(*value) : "(no text)";
}

// The whole tree a list parses to, as the library writes it, or why there is none.
std::string treeOf(plist_t root) {
    if (root == nullptr) return "(refused)";
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    const UniqueHandle<char, plist_to_xml_free> owner(xml);
    return xml == nullptr ? "(not written)" : std::string(xml, length);
}

TEST(PropertyListParser, EntitiesDecodeAsTheLibraryDecodesThem) {
    const struct {
        const char* content;
        bool decodes;
    } contents[] = {
        {"plain", true},
        {"&amp;&lt;&gt;&quot;&apos;", true},
        {"a&lt;b&amp;c&gt;d", true},
        {" &lt; ", true},
        {"&#32;x&#9;&#13;&#10;", true},
        {"]]&gt;", true},
        {"&lt;![CDATA[x]]&gt;", true},
        {"x<![CDATA[<&>]]>y&lt;z", true},
        {"a<!-- c -->&amp;b", true},
        {"&#65;&#x41;&#X41;&#x0041;&#1114111;", true},
        {"&#xe9;&#x20AC;&#x10FFFF;&#xD800;&#1;", true},
        {"&#60;&#x26;", true},
        {"&#1234567;", false},
        {"&#0;", false},
        {"&#x110000;", false},
        {"&#00000065;", false},
        {"&#x00000041;", false},
        {"&#x;", false},
        {"&#;", false},
        {"&foo;", false},
        {"&AMP;", false},
        {"&amp", false},
        {"a & b", false},
        {"a&;b", false},
        {"&#65a;", false},
        {"&#-65;", false},
        // The library's leniency: a sign, a space or "0x" before a
        // reference's digits, a name that merely begins with "amp" or "lt",
        // a '&' that ends the text.
        {"&#+65;", true},
        {"&#x 41;", true},
        {"&#x0x41;", true},
        {"&ampx;&ltx;", true},
        {"x&", true},
        {"&amp;lt;", true},
        {"&amp;&&lt;", false},
    };
    // Each content alone, and over and over in a text long enough to reach
    // the library in parts, broken at every kind of place.
    for (const auto& [content, decodes] : contents) {
        for (const int times : {1, 3, 17, 40}) {
            std::string repeated;
            for (int i = 0; i < times; ++i) repeated += content;
            const std::string bytes = listWithString(repeated);
            plist_t direct = nullptr;
            plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &direct);
            const Tree library(direct);
            const std::string ours = valueOfK(parse(bytes).get());
            EXPECT_EQ(ours, valueOfK(library.get())) << repeated;
            if (times == 1) {
                EXPECT_EQ(ours != "(refused)", decodes) << content;
            }
        }
    }
    // A long key alike, the white space before it skipped and that of its
    // entities kept.
    std::string key = " ";
    for (int i = 0; i < 40; ++i) key += "&#32;k&amp;";
    const std::string keyed = "<plist><dict><key>" + key + "</key><true/></dict></plist>";
    plist_t direct = nullptr;
    plist_from_xml(keyed.data(), static_cast<uint32_t>(keyed.size()), &direct);
    const Tree library(direct);
    ASSERT_TRUE(library);
    EXPECT_EQ(treeOf(parse(keyed).get()), treeOf(library.get()));
}

// The library decodes entities in keys and strings alone: a number, a date or
// data reads its text as it stands, a boolean ignores it, and text after the
// root is ignored. Decoding them all had "&#49;2" read as 12 where the library
// reads 0, and turned away lists the library takes.
TEST(PropertyListParser, EntitiesOutsideKeysAndStringsAreLeftToTheLibrary) {
    const char* lists[] = {
        "<plist><dict><key>a&amp;b</key><integer>&#49;2</integer></dict></plist>",
        "<plist><dict><key>k</key><integer>&#32;12</integer></dict></plist>",
        "<plist><dict><key>k</key><real>1&#46;5</real></dict></plist>",
        "<plist><dict><key>k</key><date>2020&#45;01-01T00:00:00Z</date></dict></plist>",
        "<plist><dict><key>k</key><data>QU&#74;D</data></dict></plist>",
        "<plist><dict><key>k</key><data>QU&lt;JD</data></dict></plist>",
        "<plist><dict><key>k</key><true>&#0;</true><key>f</key><false>&zz;</false></dict></plist>",
        "<plist><dict><key>k</key><string>x</string></dict></plist>&amp;",
        "<plist><dict>&amp;<key>k</key><true/></dict></plist>",
        "<plist>&lt;<dict/></plist>",
        "<plist><dict><key>k</key><array>&amp;</array></dict></plist>",
    };
    for (const std::string list : lists) {
        plist_t direct = nullptr;
        plist_from_xml(list.data(), static_cast<uint32_t>(list.size()), &direct);
        const Tree library(direct);
        EXPECT_EQ(treeOf(parse(list).get()), treeOf(library.get())) << list;
    }
}

// The library skips a declaration's double-quoted texts on its way to the
// declaration's end or its internal subset, which it passes over up to "]>".
// Reading a quoted '>' as the end let an internal subset through, its
// content taken for the list's own markup.
TEST(PropertyListParser, AQuotedGreaterThanSignDoesNotEndADeclaration) {
    const std::string hidden =
        "<!DOCTYPE plist SYSTEM \"a>\" [ <string>&lt;<plist><dict><key>k</key><string>hidden</string></dict>"
        "</plist> ]>" +
        listWithString("shown");
    EXPECT_EQ(valueOfK(parse(hidden).get()), "(refused)");
    for (const std::string& list : {"<!DOCTYPE plist SYSTEM \"a[b\">" + listWithString("&lt;x"),
                                    "<!DOCTYPE plist SYSTEM \"a>\">" + listWithString("&lt;x")}) {
        plist_t direct = nullptr;
        plist_from_xml(list.data(), static_cast<uint32_t>(list.size()), &direct);
        const Tree library(direct);
        EXPECT_EQ(valueOfK(library.get()), "<x") << list;
        EXPECT_EQ(valueOfK(parse(list).get()), "<x") << list;
    }
}

TEST(PropertyListParser, WhatTheLibraryWritesReadsBack) {
    const std::string texts[] = {"<&>\"'", "]]>", "a]]]>b", "<![CDATA[x]]>", "\xc3\xa9\xe2\x82\xac\x01 \t\n"};
    for (const std::string& value : texts) {
        const Tree root(plist_new_dict());
        plist_dict_set_item(root.get(), value.c_str(), plist_new_string(value.c_str()));
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root.get(), &xml, &length);
        const UniqueHandle<char, plist_to_xml_free> owner(xml);
        ASSERT_NE(xml, nullptr);
        const Tree read = parse(std::string_view(xml, length));
        ASSERT_TRUE(read) << xml;
        EXPECT_EQ(text(plist_dict_get_item(read.get(), value.c_str())), value) << xml;
    }
}

// The bytes the library moves to decode the entities of `xml`: it takes the
// character data between two pieces of markup as one part, and decodes each
// entity of a part (an '&', a name, a ';') by moving the rest of the part over
// it; it stops at an '&' with no ';' after it in the part, and a CDATA
// section holds no entity.
std::size_t bytesTheLibraryMoves(std::string_view xml) {
    std::size_t moved = 0;
    std::size_t at = 0;
    while (at < xml.size()) {
        const std::size_t markup = std::min(xml.find('<', at), xml.size());
        const std::string_view part = xml.substr(at, markup - at);
        for (std::size_t ampersand = part.find('&'); ampersand != std::string_view::npos;) {
            const std::size_t semicolon = part.find(';', ampersand);
            if (semicolon == std::string_view::npos) break;
            if (semicolon > ampersand + 1) moved += part.size() - semicolon;
            ampersand = part.find('&', semicolon);
        }
        if (markup == xml.size()) break;
        const std::string_view rest = xml.substr(markup);
        const std::string_view close = rest.starts_with("<![CDATA[") ? "]]>"
                                       : rest.starts_with("<!--")    ? "-->"
                                                                     : ">";
        const std::size_t end = xml.find(close, markup + 1);
        if (end == std::string_view::npos) break;
        at = end + close.size();
    }
    return moved;
}

// A standard user's Info.plist whose one string was 4 MiB of "&lt;" took the
// library half a minute, as it decoded each entity by moving the rest of the
// string. The library now sees a long string in parts, so that it moves at
// most a few times the list's bytes in all, whatever mix of entities and
// text the string holds, and the list it is handed is barely longer.
TEST(PropertyListParser, EntitiesOfOneStringAtTheInfoPlistCapCostTheLibraryLinearWork) {
    const struct {
        std::string unit;
        std::string decoded;
    } cases[] = {
        {"&lt;", "<"},
        {"&amp;", "&"},
        {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
        {"a&lt;", "a<"},
        {"]]&gt;", "]]>"},
        // Entities, then a long text that each of them moves.
        {"&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;" + std::string(4000, 'x'),
         "<<<<<<<<<<<<<<<<" + std::string(4000, 'x')},
        // A name the library takes for "amp" however long it is.
        {"&lt;&amp" + std::string(100'000, 'x') + ";", "<&"},
    };
    for (const auto& [unit, decoded] : cases) {
        SCOPED_TRACE(unit.substr(0, 40));
        const std::string bytes = fixture::xmlInfoPlistOfSize("Tool", kMaximumInfoPlistBytes, unit);
        ASSERT_EQ(bytes.size(), kMaximumInfoPlistBytes);
        std::string storage;
        const auto handed = xmlForLibrary(bytes, storage);
        ASSERT_TRUE(handed);
        EXPECT_LE(bytesTheLibraryMoves(*handed), 20 * bytes.size());
        EXPECT_LE(handed->size(), bytes.size() + bytes.size() / 8);

        const Tree tree = parse(bytes);
        ASSERT_TRUE(tree);
        EXPECT_EQ(text(plist_dict_get_item(tree.get(), "CFBundleExecutable")), "Tool");
        const auto filler = text(plist_dict_get_item(tree.get(), "Filler"));
        ASSERT_TRUE(filler);
        EXPECT_TRUE(filler->starts_with(decoded + decoded));
        EXPECT_GE(filler->size(), (bytes.size() - 200) / unit.size() * decoded.size());
    }
    // A list whose strings are short is handed over as it is, without a copy.
    for (const std::string& unit : {std::string("a"), std::string("</string><string>&lt;")}) {
        const std::string list = fixture::xmlInfoPlistOfSize("Tool", kMaximumInfoPlistBytes, unit);
        std::string storage;
        const auto handed = xmlForLibrary(list, storage);
        ASSERT_TRUE(handed);
        EXPECT_EQ(handed->data(), list.data());
        EXPECT_EQ(storage.capacity(), std::string().capacity());
    }
}

TEST(PropertyListParser, DatesKeepTheirWholeValue) {
    for (const double seconds :
         {-63'114'076'800.0, -3'187'296'000.0, -0.25, 0.0, 1e9 + 0.5, 252'423'993'599.0}) {
        const Tree node(newDate(seconds));
        ASSERT_TRUE(node);
        EXPECT_EQ(date(node.get()), seconds);
        const Tree tree = parse(fixture::binaryWithDate(seconds));
        ASSERT_TRUE(tree);
        EXPECT_EQ(date(plist_dict_get_item(tree.get(), "when")), seconds);
    }
    const Tree notADate(plist_new_string("2001-01-01"));
    EXPECT_EQ(date(notADate.get()), std::nullopt);
}

}  // namespace
}  // namespace qm::propertylist
