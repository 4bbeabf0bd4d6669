/*
 * Checks which flags product names turn on, what happens to names that are not known, and the
 * exact description text. Expected values come from with(), which sets flags directly and so does
 * not lean on the name table being tested.
 */
#include "agent/core/Products.h"

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

// Starts from a default Products and raises the listed members; flags left out must therefore be
// false in the result under test as well.
Products with(std::initializer_list<bool Products::*> flags) {
    Products products;
    for (auto flag : flags) products.*flag = true;
    return products;
}

TEST(Products, FlagsFromProductNames) {
    using P = Products;
    // The names are spelled out as literals, so a changed constant in the network configuration
    // shows up as a failure. Note the rows where "appcontrol" and "defaultdeny" give the same two
    // flags, and where a capital or a space makes "appaudit" unknown.
    const std::vector<std::pair<std::vector<std::string>, Products>> cases = {
        {{}, P()},
        {{"appaudit"}, with({&P::applicationAudit})},
        {{"appcontrol"}, with({&P::applicationControl, &P::defaultDeny})},
        {{"defaultdeny"}, with({&P::applicationControl, &P::defaultDeny})},
        {{"storageaudit", "storagecontrol"}, with({&P::storageAudit, &P::storageControl})},
        {{"elevation", "platform", "korvesh"}, with({&P::elevation, &P::platform, &P::korvesh})},
        {{"lumistra", "tandrel"}, with({&P::lumistra, &P::tandrel})},
        {{"networkaccesscontrol", "pinfolding", "eventlogaudit"},
         with({&P::networkAccessControl, &P::pinfolding, &P::eventLogAudit})},
        {{"AppAudit", " appaudit", "appaudit "}, P()},
        {{"pinfolding", "pinfolding"}, with({&P::pinfolding})},
    };
    for (const auto& [names, expected] : cases)
        EXPECT_EQ(Products(names), expected) << testing::PrintToString(names);
}

TEST(Products, UnsupportedNameIsLoggedAndSkipped) {
    auto logger = std::make_shared<test::RecordingLogger>();
    // The recorder has to be in place before Products is built, because the constructor logs while
    // it reads the names.
    const Logger::Scoped scoped(logger);
    EXPECT_EQ(Products({"AppAudit", "elevation"}), with({&Products::elevation}));
    EXPECT_EQ(logger->messages("debug"),
              std::vector<std::string>{"Products: Unsupported product type AppAudit"});
}

TEST(Products, DescriptionNamesEightFlags) {
    // "platform" is a known name, yet the text stays all false, since the description leaves that
    // flag out.
    EXPECT_EQ(Products({"platform"}).description(),
              "Application Audit: false. Application Control: false. Default Deny: false. Storage Audit: "
              "false. Storage Control: false. Elevation: false. Network Access Control: false. Pinfolding: "
              "false.");
    // "appcontrol" is not listed: Application Control reads true because "defaultdeny" sets it
    // too.
    EXPECT_EQ(Products({"appaudit", "defaultdeny", "storageaudit", "storagecontrol", "elevation",
                        "networkaccesscontrol", "pinfolding"})
                  .description(),
              "Application Audit: true. Application Control: true. Default Deny: true. Storage Audit: true. "
              "Storage Control: true. Elevation: true. Network Access Control: true. Pinfolding: true.");
}

}  // namespace
}  // namespace qm
