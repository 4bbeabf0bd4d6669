/*
 * Exercises the exclusions storage on both its copies: the map in memory, which answers lookups,
 * and the "ExclusionItem" rows, which a queued write replaces. The tests fill it through
 * setExclusions or raw inserts and compare its answers with what a freshly fetched storage reads
 * back. Memory changes at once; the rows follow later, or stay as they were when an insert is
 * refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/stores/ExclusionsPersistentStorage.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/testing/PolicyStorageTest.h"
#include "shared/stores/testing/QueueGate.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using Type = QMExclusionType;

using test::QueueGate;

class ExclusionsStorageTest : public test::PolicyStorageTest<ExclusionsPersistentStorage> {
  protected:
    // Reads the rows through another storage, not the tested one's memory. Tests call it straight
    // after setExclusions, so fetchedAfresh has to let the queued write finish first.
    QMExclusionsByPath stored() { return fetchedAfresh()->exclusions(); }
    // Binds path, type, username and pattern in that order, which allows rows with a null text or
    // a type such as 7.
    void insertRaw(std::initializer_list<QMStoreValue> values) {
        container->write([&](QMStoreContext& context) {
            context.execute(
                "INSERT INTO \"ExclusionItem\" (\"path\", \"type\", \"username\", \"filePathPattern\") "
                "VALUES (?, ?, ?, ?)",
                values);
            context.save();
        });
    }
};

// Type and user must match within one exclusion: "sync" has storage for alice and install for bob,
// so storage for bob is false. The search must also go on past a mismatch: for "both", carol fails
// alice's item and matches the one with the empty username.
TEST_F(ExclusionsStorageTest, IsExcludedMatchesTypeUserAndTheExactPath) {
    storage->setExclusions({
        {"/Applications/Tool.app/Contents/MacOS/Tool",
         {QMExclusion("/Applications/Tool.app/Contents/MacOS/Tool", Type::execute, "", "")}},
        {"/usr/local/bin/sync",
         {QMExclusion("/usr/local/bin/sync", Type::storage, "alice", ""),
          QMExclusion("/usr/local/bin/sync", Type::install, "bob", "*.pkg")}},
        {"/usr/local/bin/both",
         {QMExclusion("/usr/local/bin/both", Type::storage, "alice", ""),
          QMExclusion("/usr/local/bin/both", Type::storage, "", "")}},
    });
    struct Case {
        const char* path;
        Type type;
        const char* user;
        bool excluded;
    };
    const Case cases[] = {
        {"/Applications/Tool.app/Contents/MacOS/Tool", Type::execute, "alice", true},
        {"/Applications/Tool.app/Contents/MacOS/Tool", Type::execute, "", true},
        {"/Applications/Tool.app/Contents/MacOS/Tool", Type::install, "alice", false},
        {"/Applications/Tool.app/Contents/MacOS/Tool", Type::storage, "alice", false},
        {"/applications/tool.app/Contents/MacOS/Tool", Type::execute, "alice", false},
        {"/Applications/Tool.app/Contents/MacOS/Tool/", Type::execute, "alice", false},
        {"/usr/local/bin/sync", Type::storage, "alice", true},
        {"/usr/local/bin/sync", Type::storage, "bob", false},
        {"/usr/local/bin/sync", Type::install, "bob", true},
        {"/usr/local/bin/sync", Type::install, "alice", false},
        {"/usr/local/bin/both", Type::storage, "carol", true},
        {"/usr/local/bin/nothing", Type::execute, "", false},
        {"/usr/local/bin/nothing", Type::unknown, "", false},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(storage->isExcluded(testCase.path, testCase.type, testCase.user), testCase.excluded)
            << testCase.path << " " << rawValue(testCase.type) << " " << testCase.user;
    }
}

TEST_F(ExclusionsStorageTest, SetExclusionsAnswersAtOnceAndTheStoreFollowsInTheQueuedWrite) {
    const QMExclusionsByPath exclusions{
        {"/bin/a",
         {QMExclusion("/bin/a", Type::execute, "", "p"), QMExclusion("/bin/a", Type::unknown, "u", "")}},
        {"/bin/b", {QMExclusion("/bin/b", Type::storage, "u", "")}},
    };
    // Holds the queued write back, so that the checks below see memory already changed while the
    // table is still empty.
    QueueGate gate(*queue);
    storage->setExclusions(exclusions);
    EXPECT_TRUE(storage->isExcluded("/bin/a", Type::execute, "anyone"));
    EXPECT_TRUE(makeStorage()->withViewContext(
        [](QMStoreContext& context) { return context.count("ExclusionItem") == 0; }));
    gate.open();

    // Key order does not matter in this comparison, but the order within a path's vector does, so
    // the two items of "/bin/a" must come back as given.
    EXPECT_EQ(stored(), exclusions);
}

TEST_F(ExclusionsStorageTest, AnEmptyDictionaryClearsBothCopies) {
    storage->setExclusions({{"/bin/a", {QMExclusion("/bin/a", Type::execute, "", "")}}});
    // Shows that a row was stored, without which the empty store at the end would prove nothing.
    ASSERT_FALSE(stored().empty());
    storage->setExclusions({});
    EXPECT_FALSE(storage->isExcluded("/bin/a", Type::execute, ""));
    EXPECT_TRUE(storage->exclusions().empty());
    EXPECT_TRUE(stored().empty());
}

// A row of type -1 comes back as Type::unknown and is kept, while 0 and 7 match no type and are
// dropped. The two "/bin/install" rows share one key, in insertion order.
TEST_F(ExclusionsStorageTest, FetchSkipsItemsOfUnknownTypesOrAbsentTextsAndKeysByTheItemsPath) {
    insertRaw({"/bin/unknown", -1, "", ""});
    insertRaw({"/bin/zero", 0, "", ""});
    insertRaw({"/bin/seven", 7, "", ""});
    insertRaw({nullptr, 1, "", ""});
    insertRaw({"/bin/no-user", 1, nullptr, ""});
    insertRaw({"/bin/no-pattern", 1, "", nullptr});
    insertRaw({"/bin/install", 2, "u", "*.app"});
    insertRaw({"/bin/install", 3, "", ""});
    storage->fetch();
    EXPECT_EQ(storage->exclusions(),
              (QMExclusionsByPath{
                  {"/bin/unknown", {QMExclusion("/bin/unknown", Type::unknown, "", "")}},
                  {"/bin/install",
                   {QMExclusion("/bin/install", Type::install, "u", "*.app"),
                    QMExclusion("/bin/install", Type::storage, "", "")}},
              }));
    EXPECT_TRUE(logger->messages("error").empty());

    // The stored path is the exclusion's own, whatever key it was filed under.
    storage->setExclusions({{"/key", {QMExclusion("/own", Type::execute, "", "")}}});
    EXPECT_EQ(stored(), (QMExclusionsByPath{{"/own", {QMExclusion("/own", Type::execute, "", "")}}}));
}

TEST_F(ExclusionsStorageTest, AReplaceThatFailsMidwayKeepsThePreviousItems) {
    const QMExclusionsByPath previous{{"/bin/old", {QMExclusion("/bin/old", Type::execute, "", "")}}};
    storage->setExclusions(previous);
    ASSERT_EQ(stored(), previous);
    // SQLite's RAISE(ABORT) undoes only the refused statement and leaves the transaction open, so
    // the removed old row returns only if the whole replacement is rolled back. The trigger
    // refuses one path, so "/bin/new" may or may not be inserted first, depending on the map's
    // order.
    QMSQLiteDatabase(directory / "store.db", {QMSQLiteOpenFlagType::readWrite})
        .exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON \"ExclusionItem\" WHEN NEW.\"path\" = '/bin/refused' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    storage->setExclusions({{"/bin/new", {QMExclusion("/bin/new", Type::execute, "", "")}},
                            {"/bin/refused", {QMExclusion("/bin/refused", Type::execute, "", "")}}});
    EXPECT_EQ(stored(), previous);
    // The failed write does not undo the change in memory.
    EXPECT_TRUE(storage->isExcluded("/bin/new", Type::execute, ""));
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{
                  "Excluded Processes Storage: Error appending new item: Error executing query. refused"});
}

TEST_F(ExclusionsStorageTest, ReadersAndAWriterRunSideBySide) {
    const QMExclusionsByPath withA{{"/bin/a", {QMExclusion("/bin/a", Type::execute, "", "")}}};
    const QMExclusionsByPath withB{{"/bin/b", {QMExclusion("/bin/b", Type::execute, "", "")}}};
    // Set before the readers start, since an empty map would count as inconsistent.
    storage->setExclusions(withA);
    std::atomic<bool> done = false;
    std::vector<std::thread> readers;
    std::atomic<int> inconsistent = 0, hits = 0;
    for (int index = 0; index < 4; ++index) {
        readers.emplace_back([&] {
            while (!done) {
                // Lookups race the replacements; the sanitizer build watches them.
                if (storage->isExcluded("/bin/a", Type::execute, "u")) ++hits;
                // Each replacement is whole: one path or the other, never both or none.
                if (storage->exclusions().size() != 1) ++inconsistent;
            }
        });
    }
    // Even rounds set withB and odd ones withA, so the last round, 199, leaves withA for the final
    // check.
    for (int round = 0; round < 200; ++round) storage->setExclusions(round % 2 == 0 ? withB : withA);
    // The readers loop until this is set, so it has to come before the joins.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(inconsistent, 0);
    EXPECT_EQ(stored(), withA);
}

}  // namespace
}  // namespace qm
