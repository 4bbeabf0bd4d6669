/*
 * Checks that the options in memory and their stored row agree after a change, that an empty store
 * changes nothing, and that a refused write leaves the old row in place.
 */
#include "agent/stores/OptionsPersistentStorage.h"

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/testing/PolicyStorageTest.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

class OptionsStorageTest : public test::PolicyStorageTest<OptionsPersistentStorage> {
  protected:
    // Reads the stored row through another storage, so the tested one's memory cannot hide a lost
    // write.
    Options stored() { return fetchedAfresh()->getOptions(); }
};

TEST_F(OptionsStorageTest, OptionsSurviveAReopenAsOneRecord) {
    EXPECT_EQ(storage->getOptions(), Options());
    storage->fetch();
    EXPECT_EQ(storage->getOptions(), Options());

    const Options debugOnly({"Debug"});
    storage->setOptions(debugOnly);
    EXPECT_EQ(storage->getOptions(), debugOnly);
    storage->setOptions(debugOnly);
    EXPECT_EQ(stored(), debugOnly);
    // Two changes were made by now, so a count of 1 shows that a write replaces the row and does
    // not add one.
    EXPECT_EQ(container->read([](QMStoreContext& context) { return context.count("OptionsItem"); }), 1);

    const Options both({"Debug", "AllowSilentUninstall"});
    storage->setOptions(both);
    EXPECT_EQ(stored(), both);
    // Message 0 comes from the fetch above, message 1 from the first setOptions.
    EXPECT_EQ(logger->messages("debug")[1],
              "Options Storage: Setting options Options(debug: true, "
              "allowSilentUninstall: false)");
}

// The row inserted first has the lower "pk", by which fetch orders, so its values (0, 1) win over
// (1, 0).
TEST_F(OptionsStorageTest, FetchTakesTheFirstRecord) {
    container->write([](QMStoreContext& context) {
        context.execute("INSERT INTO \"OptionsItem\" (\"debug\", \"allowSilentUninstall\") VALUES (0, 1)");
        context.execute("INSERT INTO \"OptionsItem\" (\"debug\", \"allowSilentUninstall\") VALUES (1, 0)");
        context.save();
    });
    storage->fetch();
    EXPECT_EQ(storage->getOptions(), Options({"AllowSilentUninstall"}));
}

TEST_F(OptionsStorageTest, AReplaceThatFailsKeepsThePreviousRecord) {
    storage->setOptions(Options({"Debug"}));
    ASSERT_EQ(stored(), Options({"Debug"}));
    // Refuses every later insertion, so the replacement fails after the old row was removed and
    // has to be rolled back.
    QMSQLiteDatabase(directory / "store.db", {QMSQLiteOpenFlagType::readWrite})
        .exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON \"OptionsItem\" BEGIN SELECT RAISE(ABORT, 'refused'); "
            "END");
    storage->setOptions(Options({"AllowSilentUninstall"}));
    EXPECT_EQ(stored(), Options({"Debug"}));
    // Memory keeps the new options although the store still holds the old ones.
    EXPECT_EQ(storage->getOptions(), Options({"AllowSilentUninstall"}));
    EXPECT_EQ(
        logger->messages("error"),
        std::vector<std::string>{"Options Storage: Error setting options. Error executing query. refused"});
}

}  // namespace
}  // namespace qm
