#include "platform/defaults/QMPropertyListParser.h"

#include <gtest/gtest.h>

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
