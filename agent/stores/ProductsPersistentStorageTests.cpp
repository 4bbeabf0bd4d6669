/*
 * Checks the product storage against a real database by comparing what the storage remembers with
 * what a fresh fetch finds. The first test sends flags through the store and back, and the second
 * makes the insertion fail to show that memory and store then differ on purpose.
 */
#include "agent/stores/ProductsPersistentStorage.h"

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/testing/PolicyStorageTest.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

class ProductsStorageTest : public test::PolicyStorageTest<ProductsPersistentStorage> {
  protected:
    // Reads through another storage, so a value that only reached memory does not pass as stored.
    std::optional<Products> stored() { return fetchedAfresh()->getProducts(); }
};

TEST_F(ProductsStorageTest, EveryFlagSurvivesAReopen) {
    EXPECT_FALSE(storage->getProducts());
    storage->fetch();
    EXPECT_FALSE(storage->getProducts());

    // Each flag alone, so that a column read into the wrong flag shows.
    const std::vector<std::string> names = {
        "appaudit", "storageaudit", "storagecontrol",       "elevation",  "platform",      "korvesh",
        "lumistra", "tandrel",      "networkaccesscontrol", "pinfolding", "eventlogaudit", "appcontrol"};
    for (const auto& name : names) {
        const Products products({name});
        storage->setProducts(products);
        EXPECT_EQ(storage->getProducts(), products) << name;
        EXPECT_EQ(stored(), products) << name;
    }
    // None of the names above stands for defaultDeny, so the flag is set directly.
    Products onlyDefaultDeny;
    onlyDefaultDeny.defaultDeny = true;
    storage->setProducts(onlyDefaultDeny);
    EXPECT_EQ(stored(), onlyDefaultDeny);
    storage->setProducts(Products());
    EXPECT_EQ(stored(), Products());
    // Fourteen sets have run by now, twelve by name and two after them, and one row must remain.
    EXPECT_EQ(container->read([](QMStoreContext& context) { return context.count("ProductsItem"); }), 1);
    EXPECT_EQ(logger->messages("debug").back(), "Products Storage: Fetching items...");
    EXPECT_TRUE(logger->messages("error").empty());
}

TEST_F(ProductsStorageTest, AReplaceThatFailsKeepsThePreviousRecord) {
    const Products elevation({"elevation"});
    storage->setProducts(elevation);
    ASSERT_EQ(stored(), elevation);
    // The trigger lets the removal of the old row pass and aborts the insertion, so the old row
    // survives only if the removal is rolled back with it.
    QMSQLiteDatabase(directory / "store.db", {QMSQLiteOpenFlagType::readWrite})
        .exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON \"ProductsItem\" BEGIN SELECT RAISE(ABORT, 'refused'); "
            "END");
    storage->setProducts(Products({"pinfolding"}));
    EXPECT_EQ(stored(), elevation);
    // Memory was replaced before the write was queued, so it stays ahead of the store after the
    // failure.
    EXPECT_EQ(storage->getProducts(), Products({"pinfolding"}));
    EXPECT_EQ(
        logger->messages("error"),
        std::vector<std::string>{"Products Storage: Error setting products: Error executing query. refused"});
    // The first debug message belongs to the elevation set.
    EXPECT_EQ(
        logger->messages("debug")[0],
        "Products Storage: Setting products Application Audit: false. Application Control: false. Default "
        "Deny: false. Storage Audit: false. Storage Control: false. Elevation: true. Network Access Control: "
        "false. Pinfolding: false.");
}

}  // namespace
}  // namespace qm
