#include "platform/defaults/QMPropertyListParser.h"

#include <gtest/gtest.h>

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
    };
    for (const auto& [content, decodes] : contents) {
        const std::string bytes = listWithString(content);
        plist_t direct = nullptr;
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &direct);
        const Tree library(direct);
        const std::string ours = valueOfK(parse(bytes).get());
        EXPECT_EQ(ours, valueOfK(library.get())) << content;
        EXPECT_EQ(ours != "(refused)", decodes) << content;
    }

    // The library reads a sign, a space or "0x" before a reference's digits,
    // takes any name that begins with "amp", "lt", … for that entity, and
    // keeps a '&' that ends a text; no writer puts these in a list, and here
    // they are refused.
    for (const char* content : {"&#+65;", "&#x 41;", "&#x0x41;", "&ampx;", "&ltx;", "x&"})
        EXPECT_EQ(valueOfK(parse(listWithString(content)).get()), "(refused)") << content;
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
// Reading a quoted '>' as the end let an internal subset through, and a
// string in it rewritten for the library closed that subset early: the
// library then read a list hidden inside it, not the one that follows.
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

// The '&' of `xml` that start an entity: every one outside a CDATA section.
std::size_t entitiesIn(std::string_view xml) {
    std::size_t entities = 0;
    for (std::size_t at = 0; at < xml.size(); ++at) {
        if (xml.substr(at).starts_with("<![CDATA[")) {
            at = xml.find("]]>", at);
            if (at == std::string_view::npos) break;
        } else if (xml[at] == '&') {
            ++entities;
        }
    }
    return entities;
}

// A standard user's Info.plist whose one string was 4 MiB of "&lt;" took the
// library half a minute, as it decoded each entity by moving the rest of the
// text: the library is now handed no entity at all, and what it is handed is
// at most three times the list.
TEST(PropertyListParser, EntitiesOfOneStringAtTheInfoPlistCapReachTheLibraryDecoded) {
    const struct {
        std::string unit;
        std::string decoded;
    } cases[] = {{"&lt;", "<"},
                 {"&amp;", "&"},
                 {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
                 {"a&lt;", "a<"},
                 {"]]&gt;", "]]>"}};
    for (const auto& [unit, decoded] : cases) {
        const std::string bytes = fixture::xmlInfoPlistOfSize("Tool", kMaximumInfoPlistBytes, unit);
        ASSERT_EQ(bytes.size(), kMaximumInfoPlistBytes);
        std::string storage;
        const auto handed = xmlForLibrary(bytes, storage);
        ASSERT_TRUE(handed) << unit;
        EXPECT_EQ(entitiesIn(*handed), 0u) << unit;
        EXPECT_LE(handed->size(), 3 * bytes.size()) << unit;

        const Tree tree = parse(bytes);
        ASSERT_TRUE(tree) << unit;
        EXPECT_EQ(text(plist_dict_get_item(tree.get(), "CFBundleExecutable")), "Tool");
        const auto filler = text(plist_dict_get_item(tree.get(), "Filler"));
        ASSERT_TRUE(filler);
        EXPECT_TRUE(filler->starts_with(decoded + decoded)) << unit;
        EXPECT_GE(filler->size(), (bytes.size() - 200) / unit.size() * decoded.size()) << unit;
    }
    // A list with no entity is handed over as it is, without a copy.
    const std::string plain = fixture::xmlInfoPlistOfSize("Tool", kMaximumInfoPlistBytes, "a");
    std::string storage;
    const auto handed = xmlForLibrary(plain, storage);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->data(), plain.data());
    EXPECT_EQ(storage.capacity(), std::string().capacity());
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
