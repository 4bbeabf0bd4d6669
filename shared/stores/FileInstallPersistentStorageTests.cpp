/*
 * Appends records through the queue, adds an incomplete row directly, and checks what a fetch
 * returns and logs. The result is then loaded into the in-memory FileInstallStorage to show that
 * duplicates on disk still give one installer.
 */
#include "shared/stores/FileInstallPersistentStorage.h"

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/FileInstallStorage.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

TEST(FileInstallPersistentStorageTest, RecordsAreOnlyAddedAndReadBackStrictly) {
    const auto logger = std::make_shared<test::RecordingLogger>();
    // Installed before the storage is used, so the conversion error lands in the recorder.
    const Logger::Scoped scopedLogger(logger);
    test::TemporaryDirectory folder;
    const auto container =
        QMPersistentContainer::load(*QMStoreModel::named(policyModelName), folder / "store.db", false);
    const FileInstallPersistentStorage storage(container, std::make_shared<QMStoreOperationQueue>());

    const QMFileInstall record("/Applications/A",
                               SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'a')), "/inst/one",
                               "2024-01-01 00:00:00");
    storage.appendFileInstalls({record});
    // Repeats the first record to show that nothing is merged on disk, and adds a three-character
    // hash that cannot be read back as a SHA-256.
    storage.appendFileInstalls({record, QMFileInstall("/short", MD5Hash::fromHexStrWithoutSizeCheck("abc"),
                                                      "/inst/two", "2024-01-02 00:00:00")});
    // This write bypasses the queue, so its place among the appended rows is not fixed. The
    // indexes below hold regardless, because the fetch skips this row.
    container->write([](QMStoreContext& context) {
        context.execute(
            "INSERT INTO \"FileInstallItem\" (\"fullPath\", \"fileHash\") VALUES ('/incomplete', 'x')");
        context.save();
    });
    storage.persistentContainerQueue()->waitUntilAllOperationsAreFinished();

    const auto installs = storage.fetchFileInstalls();
    ASSERT_EQ(installs.size(), 3u);
    // The stored text as it was given; read back upper-cased as a SHA-256.
    EXPECT_EQ(installs[0].hash().container(), std::string(64, 'A'));
    EXPECT_EQ(installs[1].fullPath(), "/Applications/A");
    EXPECT_EQ(installs[2].hash().container(), "");
    EXPECT_EQ(installs[2].installedBy(), "/inst/two");
    // Exactly one error is expected: the short hash is replaced silently, and only the row with
    // missing texts is reported.
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{
                  "File Install Storage: Cannot convert File Install. FileInstallItem(fullPath: "
                  "\"/incomplete\", fileHash: \"x\", installedBy: nil, dateUpdated: nil)"});

    FileInstallStorage memory;
    memory.load(installs);
    // The lookup uses upper-case digits, matching the form the fetch returned.
    EXPECT_EQ(memory.getInstalledBy("/Applications/A",
                                    SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'A'))),
              std::vector<std::string>{"/inst/one"});
}

}  // namespace
}  // namespace qm
