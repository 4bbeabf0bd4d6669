/*
 * Checks the install storage through its public calls: what insert answers, which of several dated
 * records load keeps, that installer positions lead back to the right path, that readers and
 * writers can overlap, and that the shared instance can be swapped. The helpers build hashes from
 * one repeated digit, so a single letter stands for a file's content and a changed letter for a
 * changed file.
 */
#include "shared/stores/FileInstallStorage.h"

#include <gtest/gtest.h>

#include <thread>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

using Result = FileInstallStorageInsertResult;

SHA256Hash sha(char digit) {
    // 64 hex digits are the length of a SHA-256 text, so 'A' gives a hash of 64 letters A.
    return SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, digit));
}

QMFileInstall install(std::string path, char digit, std::string installer,
                      std::string date = "2024-01-01 00:00:00") {
    return QMFileInstall(std::move(path), sha(digit), std::move(installer), std::move(date));
}

using Installers = std::vector<std::string>;

TEST(FileInstallStorageTest, InsertKeepsOneRecordPerPathAndAnswersWhatChanged) {
    FileInstallStorage storage;
    EXPECT_EQ(storage.insert(install("/Applications/A", 'A', "/inst/one")), Result::inserted);
    // Same hash from another installer: nothing changes, the installer is not recorded.
    EXPECT_EQ(storage.insert(install("/Applications/A", 'A', "/inst/two")), Result::notChanged);
    EXPECT_EQ(storage.getInstalledBy("/Applications/A", sha('A')), Installers{"/inst/one"});
    // A new hash on a held path overwrites the record, installer included, so from here on the
    // text of A no longer finds an installer.
    EXPECT_EQ(storage.insert(install("/Applications/A", 'B', "/inst/two")), Result::updated);
    // Hashes of any kind compare by their text.
    const auto md5Text = MD5Hash::fromHexStrWithoutSizeCheck(std::string(64, 'B'));
    EXPECT_EQ(storage.getInstalledBy("/Applications/A", md5Text), Installers{"/inst/two"});
    EXPECT_EQ(storage.getInstalledBy("/Applications/A", sha('A')), Installers{});
    EXPECT_EQ(storage.getInstalledBy("/Applications/Unknown", sha('B')), Installers{});
}

TEST(FileInstallStorageTest, LoadKeepsTheLatestDatedRecordOfAPath) {
    const auto logger = std::make_shared<test::RecordingLogger>();
    // load reports unreadable dates through Logger::shared(), so the recording logger has to be in
    // place before the cases run.
    const Logger::Scoped scopedLogger(logger);
    struct Case {
        const char* name;
        std::vector<QMFileInstall> records;
        std::string expectedInstaller;
    };
    const Case cases[] = {
        {"first a day later wins",
         {install("/f", 'A', "/first", "2024-01-02 00:00:00"),
          install("/f", 'A', "/second", "2024-01-01 00:00:00")},
         "/first"},
        {"later second wins",
         {install("/f", 'A', "/first", "2024-01-01 00:00:00"),
          install("/f", 'A', "/second", "2024-01-02 00:00:00")},
         "/second"},
        {"equal dates: the later in the list",
         {install("/f", 'A', "/first", "2024-01-01 00:00:00"),
          install("/f", 'A', "/second", "2024-01-01 00:00:00")},
         "/second"},
        {"the first is taken whatever its date", {install("/f", 'A', "/first", "yesterday")}, "/first"},
        {"a kept date that does not read skips the next record",
         {install("/f", 'A', "/first", "yesterday"), install("/f", 'A', "/second", "2024-01-01 00:00:00")},
         "/first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileInstallStorage storage;
        // This path is in none of the lists, so its absence after load shows that the old content
        // was dropped and not merged.
        storage.insert(install("/old", 'C', "/gone"));
        storage.load(c.records);
        EXPECT_EQ(storage.getInstalledBy("/f", sha('A')), Installers{c.expectedInstaller});
        EXPECT_EQ(storage.getInstalledBy("/old", sha('C')), Installers{});
    }
    // One line for the five cases together: only the last one compares an unreadable date. The
    // case with a single undated record has nothing to compare it with, so it logs nothing.
    EXPECT_EQ(logger->messages("debug"),
              std::vector<std::string>{"FileInstallStorage: Unable to get Date from String date"});
}

// Loading gives /inst/one position 0 and /inst/two position 1, and inserting /h must reuse
// position 0. A wrong position would show up as the other installer's path.
TEST(FileInstallStorageTest, OneInstallerOfManyFilesIsHeldOnce) {
    FileInstallStorage storage;
    std::vector<QMFileInstall> records;
    for (int i = 0; i < 50; ++i) records.push_back(install("/f" + std::to_string(i), 'A', "/inst/one"));
    records.push_back(install("/g", 'B', "/inst/two"));
    storage.load(records);
    storage.insert(install("/h", 'C', "/inst/one"));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(storage.getInstalledBy("/f" + std::to_string(i), sha('A')), Installers{"/inst/one"});
    EXPECT_EQ(storage.getInstalledBy("/g", sha('B')), Installers{"/inst/two"});
    EXPECT_EQ(storage.getInstalledBy("/h", sha('C')), Installers{"/inst/one"});
}

// Thread t writes its own letter and its own installer over the same 20 paths, so hash and
// installer must match up in what a thread finds. An empty answer is fine too: another thread has
// replaced the record in between.
TEST(FileInstallStorageTest, ReadersRunBesideInsertions) {
    FileInstallStorage storage;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&storage, t] {
            for (int i = 0; i < 200; ++i) {
                storage.insert(install("/f" + std::to_string(i % 20), static_cast<char>('A' + t),
                                       "/inst/" + std::to_string(t)));
                const auto found =
                    storage.getInstalledBy("/f" + std::to_string(i % 20), sha(static_cast<char>('A' + t)));
                // A path's installer is read with the hash it was recorded with.
                EXPECT_TRUE(found.empty() || found == Installers{"/inst/" + std::to_string(t)});
            }
        });
    }
    // The threads use storage by reference, so they must end before it goes out of scope.
    for (auto& thread : threads) thread.join();
}

TEST(FileInstallStorageTest, TheSharedStorageCanBeReplacedForATest) {
    auto own = std::make_shared<FileInstallStorage>();
    {
        const ScopedFileInstallStorage scoped(own);
        FileInstallStorage::shared()->insert(install("/x", 'A', "/i"));
        EXPECT_EQ(own->getInstalledBy("/x", sha('A')), Installers{"/i"});
    }
    // Leaving the block destroyed scoped, so shared() must no longer hand out the test's own
    // storage.
    EXPECT_NE(FileInstallStorage::shared(), own);
}

}  // namespace
}  // namespace qm
