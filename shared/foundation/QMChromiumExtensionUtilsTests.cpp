#include "shared/foundation/QMChromiumExtensionUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// <folder>/Extensions/<id>/1.0/manifest.json naming its display name through
// the "en" messages, which hold `messages`.
std::string localisedExtension(const test::TemporaryDirectory& folder, const std::string& messages) {
    const auto version = folder.path() / "Extensions/abcdefghijklmnopqrstuvwxyzabcdef/1.0";
    std::filesystem::create_directories(version / "_locales/en");
    std::ofstream(version / "manifest.json") << R"({"name":"__MSG_appName__","default_locale":"en"})";
    std::ofstream(version / "_locales/en/messages.json") << messages;
    return (version / "manifest.json").string();
}

// The messages were read by a general parse without a nesting limit: a few
// megabytes of brackets cost a gigabyte, and a file nested deeper than any
// decoder accepts still named the extension.
TEST(ChromiumExtensionUtils, MessagesNestedBeyondTheDecoderLimitGiveNoName) {
    const test::TemporaryDirectory folder;
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string entry = R"({"appName":{"message":"Great Tool"},"other":)";

    EXPECT_EQ(
        QMChromiumExtensionUtils::getExtensionName(localisedExtension(folder, entry + nested(100) + "}")),
        "Great Tool");
    EXPECT_EQ(
        QMChromiumExtensionUtils::getExtensionName(localisedExtension(folder, entry + nested(600) + "}")),
        std::nullopt);
    EXPECT_EQ(
        QMChromiumExtensionUtils::getExtensionName(localisedExtension(folder, std::string(1 << 20, '['))),
        std::nullopt);
}

// Read as the decoder reads every JSON text: a NUL after the value is no end.
TEST(ChromiumExtensionUtils, MessagesFollowedByANulByteGiveNoName) {
    const test::TemporaryDirectory folder;
    const std::string messages = R"({"appName":{"message":"Great Tool"}})";
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionName(localisedExtension(folder, messages)), "Great Tool");
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionName(localisedExtension(folder, messages + '\0')),
              std::nullopt);
}

TEST(ChromiumExtensionUtils, RepeatedMessageKeysKeepTheLast) {
    const test::TemporaryDirectory folder;
    const std::string messages =
        R"({"appName":{"message":"First"},"appName":{"message":"Last","message":"Final"}})";
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionName(localisedExtension(folder, messages)), "Final");
}

}  // namespace
}  // namespace qm
