/*
 * Tests the baseline store through BaselineStorage and BaselineDB: replacement by a save, failing
 * locks, waiting for another process, a save killed midway, and the upgrade of older stores. The
 * tests with two processes start this same program again through Child, and runChildIfAsked
 * diverts that copy before main is reached. Parent and child keep in step by single bytes over two
 * pipes, so the order of receive, send, kill and wait matters in each test.
 */
#include "shared/stores/BaselineStorage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/root/SystemPath.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/MultiprocessRWLock.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/stores/BaselineDB.h"
#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporarySystemRoot.h"

// POSIX leaves this declaration to the program; Child passes the entries on to the process it
// starts.
extern char** environ;

namespace qm::baseline_storage_tests {
namespace {

// Hash and validity are the same for all of these, so the subject alone tells them apart in the
// set. The hex digits are upper case because reading back upper-cases them, and sameContent
// compares the text.
QMCertificateData certificate(const std::string& subject) {
    return QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'E')), subject, true);
}

CachedBaselineFiles baseline(const std::string& prefix, int count) {
    CachedBaselineFiles value;
    // Insertion order makes these positions 0 and 1, which the index lists below refer to.
    value.certs.insert(certificate("Developer ID Application: A"));
    value.certs.insert(certificate("Developer ID Certification Authority"));
    for (int i = 0; i < count; ++i) {
        const std::string path = prefix + std::to_string(i);
        // Varies which optional parts are present, so one baseline covers both values and NULLs.
        // Record 0 has everything, with a valid signature; record 1 has neither certificates,
        // CDHash, identity nor findings; record 2 has an invalid signature and no CDHash; record 3
        // has a CDHash but no identity.
        value.files[path] = {
            path,
            1000 + i,
            i % 2 ? std::vector<int64_t>{} : std::vector<int64_t>{0, 1},
            MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'A')),
            SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'B')),
            i % 3 ? std::nullopt : std::optional(CDHash::fromHexStrWithoutSizeCheck(std::string(40, 'C'))),
            i % 2 ? std::nullopt : std::optional(BaselineFileIdentity{1, i, 3, 4'000'000'123, 5}),
            i % 2 ? std::nullopt : std::optional(i % 4 == 0),
            i % 2 ? std::nullopt : std::optional(true)};
    }
    return value;
}

// Certificates are compared position by position, since a changed order would make the records'
// indexes point elsewhere. Their fields are compared one by one because the set's own equality
// leaves out the hash.
bool sameContent(const CachedBaselineFiles& a, const CachedBaselineFiles& b) {
    if (a.files != b.files || a.certs.size() != b.certs.size()) return false;
    for (std::size_t i = 0; i < a.certs.size(); ++i) {
        const auto& x = *a.certs.nth(i);
        const auto& y = *b.certs.nth(i);
        if (x.subject != y.subject || x.sha256Hash.hexStr() != y.sha256Hash.hexStr() ||
            x.isValid != y.isValid)
            return false;
    }
    return true;
}

// A lock whose calls fail, as a lock file on a broken file system would.
class FailingLock final : public MultiprocessRWLock {
  public:
    FailingLock() : MultiprocessRWLock("/nowhere", -1) {}
    bool writeLock() override { return false; }
    bool readLock() override { return false; }
};

// ---- A second process, as the baseline scanner is -------------------------
//
// The test program starts itself again with QM_BASELINE_CHILD naming what to
// do; the child does it before any test runs and ends. Talk goes over two
// inherited pipe descriptors.

void writeByte(int descriptor, char byte) {
    // The result is taken only to satisfy a write that is declared as not to be ignored.
    [[maybe_unused]] auto written = ::write(descriptor, &byte, 1);
}
// Gives 0 on end of file or error, which differs from each byte the tests wait for.
char readByte(int descriptor) {
    char byte = 0;
    return ::read(descriptor, &byte, 1) == 1 ? byte : 0;
}

std::shared_ptr<QMPersistentContainer> openBaselineStore() {
    return QMPersistentContainer::load(*QMStoreModel::named(baselineModelName), baselineStoreURL(), false);
}

// appendFiles only queues, so the wait is what makes the content readable on return. An empty
// completion is allowed.
void saveAndWait(const BaselineStorage& storage, CachedBaselineFiles files) {
    storage.appendFiles(std::move(files), {});
    storage.waitUntilAllOperationsAreFinished();
}

// Returns only when one of the three variables is missing, as in the ordinary test run; in a child
// it ends the process.
bool runChildIfAsked() {
    const char* mode = std::getenv("QM_BASELINE_CHILD");
    const char* toParent = std::getenv("QM_BASELINE_CHILD_OUT");
    const char* fromParent = std::getenv("QM_BASELINE_CHILD_IN");
    if (!mode || !toParent || !fromParent) return false;
    // The numbers are valid here because pipe sets no close-on-exec flag, so the descriptors stay
    // open across the spawn under the same numbers.
    const int out = std::atoi(toParent);
    const int in = std::atoi(fromParent);
    if (std::string(mode) == "hold") {
        // Holds the lock exclusively and rewrites the store under it.
        const auto lock = MultiprocessRWLock::create("QuillmarkBaselineDatabase");
        // Reports that the lock is held, then stops until the parent has started its fetch.
        writeByte(out, lock && lock->writeLock() ? 'y' : 'n');
        readByte(in);
        // No lock is given to the storage, as the hold taken above already covers the save. The
        // lock is declared first, so it also outlives the storage.
        const BaselineStorage storage(openBaselineStore(), std::make_shared<QMStoreOperationQueue>(), nullptr,
                                      std::make_shared<QMTimeFormatter>());
        saveAndWait(storage, baseline("/child/", 1));
    } else if (std::string(mode) == "save") {
        // A long save, to be killed while it runs.
        const BaselineStorage storage(openBaselineStore(), std::make_shared<QMStoreOperationQueue>(),
                                      MultiprocessRWLock::create("QuillmarkBaselineDatabase"),
                                      std::make_shared<QMTimeFormatter>());
        // Built before the byte is sent, so the parent starts to watch when the save itself is
        // about to begin.
        auto files = baseline("/Applications/Large/file-with-a-long-path-", 400'000);
        writeByte(out, 's');
        saveAndWait(storage, std::move(files));
    }
    // Leaves without returning to static initialisation, so main and the tests do not run in the
    // child.
    std::_Exit(0);
}
// Initialised before main; the call matters here, not the value.
const bool childRan = runChildIfAsked();

class Child {
  public:
    explicit Child(const std::string& mode) {
        // The pipes come first because their descriptor numbers go into the child's environment.
        // The child writes to toParent_[1] and reads from toChild_[0].
        if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> variables{"QM_BASELINE_CHILD=" + mode,
                                           "QM_BASELINE_CHILD_OUT=" + std::to_string(toParent_[1]),
                                           "QM_BASELINE_CHILD_IN=" + std::to_string(toChild_[0])};
        std::vector<char*> environment;
        for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
        // Only pointers are stored, so variables must stay unchanged until posix_spawn has
        // returned.
        for (auto& variable : variables) environment.push_back(variable.data());
        environment.push_back(nullptr);
        // On Linux this link names the running program, wherever it was built or started from.
        std::string program = "/proc/self/exe";
        char* argv[] = {program.data(), nullptr};
        // posix_spawn returns the error number itself, so anything but 0 is a failure.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environment.data()) != 0)
            throw std::runtime_error("posix_spawn");
    }
    ~Child() {
        // Lets a child that still waits for its byte go on when a test ended early; otherwise the
        // wait below would not return. If the child is already gone, the write raises no SIGPIPE,
        // since this process keeps the read end open until the loop below.
        writeByte(toChild_[1], 'g');
        wait();
        for (int descriptor : {toParent_[0], toParent_[1], toChild_[0], toChild_[1]}) ::close(descriptor);
    }
    char receive() { return readByte(toParent_[0]); }
    void send() { writeByte(toChild_[1], 'g'); }
    int wait() {
        // Reaps the child once and marks that with -1; later calls, such as the destructor's,
        // return the remembered status. The test of pid_ also keeps -1 from reaching waitpid,
        // where it means any child.
        if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
        return status_;
    }
    // Must come before wait, which sets pid_ to -1: to the system call, -1 means every process it
    // may signal.
    void kill() { ::kill(pid_, SIGKILL); }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    int toParent_[2] = {-1, -1};
    int toChild_[2] = {-1, -1};
};

class BaselineStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(systemPath("/var/run/quillmark"));
        // Set explicitly because create_directories leaves the mode to the umask.
        std::filesystem::permissions(systemPath("/var/run/quillmark"), std::filesystem::perms(0755));
        // Loading reports through a callback; the promise turns that into a wait, so no test
        // starts on a store that is not loaded.
        std::promise<bool> loaded;
        db->loadBaselineStore([&](bool success) { loaded.set_value(success); });
        ASSERT_TRUE(loaded.get_future().get());
        storage = db->baselineStorage();
        ASSERT_TRUE(storage);
    }

    // Declared first, so it is set up before the database and removed after it.
    test::TemporarySystemRoot root;
    std::shared_ptr<BaselineDB> db = std::make_shared<BaselineDB>();
    std::shared_ptr<BaselineStorage> storage;
};

TEST_F(BaselineStorageTest, ASaveReplacesTheWholeBaselineAndItsCompletionRunsOnce) {
    EXPECT_TRUE(sameContent(db->fetchBaseline(), CachedBaselineFiles{}));
    std::atomic<int> completions = 0;
    const auto value = baseline("/Applications/App", 6);
    // Both saves are queued before either is awaited: the second must replace the three files of
    // the first and not add to them, and each must run its own completion.
    storage->appendFiles(baseline("/old/", 3), [&] { ++completions; });
    storage->appendFiles(value, [&] { ++completions; });
    storage->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(completions, 2);
    EXPECT_TRUE(sameContent(db->fetchBaseline(), value));

    // A file without certificates keeps an empty index text; an empty
    // baseline leaves one FilesItem.
    storage->withViewContext([](QMStoreContext& context) {
        std::int64_t empty = 0;
        context.query("SELECT count(*) FROM \"FileDataItem\" WHERE \"certIndexes\" = ''",
                      [&](const QMStoreRow& row) { empty = row.integer(0); });
        // Files 1, 3 and 5 of the six have no certificates. The query would not count a NULL.
        EXPECT_EQ(empty, 3);
    });
    saveAndWait(*storage, CachedBaselineFiles{});
    storage->withViewContext([](QMStoreContext& context) {
        EXPECT_EQ(context.count("FilesItem"), 1);
        EXPECT_EQ(context.count("FileDataItem"), 0);
        EXPECT_EQ(context.count("CertificateItem"), 0);
    });
}

TEST_F(BaselineStorageTest, ALockThatFailsStopsFetchesAndSavesButNotTheCompletion) {
    const auto logger = std::make_shared<test::RecordingLogger>();
    const Logger::Scoped scopedLogger(logger);
    saveAndWait(*storage, baseline("/kept/", 2));
    // Shares the container and queue of the working storage, so the lock is the only difference.
    const BaselineStorage locked(storage->persistentContainer(), storage->persistentContainerQueue(),
                                 std::make_shared<FailingLock>(), std::make_shared<QMTimeFormatter>());
    try {
        locked.fetchFiles();
        ADD_FAILURE() << "no error";
    } catch (const BaselineStorageError& error) {
        EXPECT_STREQ(error.what(), "Fetch error: Cannot obtain lock");
    }
    std::atomic<int> completions = 0;
    locked.appendFiles(baseline("/lost/", 2), [&] { ++completions; });
    locked.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(completions, 1);
    // One message exactly: the failed fetch reports by its exception and logs no error.
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"Baseline Storage: Appending files failed. Cannot obtain lock"});
    // Read through the working lock, which shows that the refused save left the tables alone.
    EXPECT_TRUE(sameContent(storage->fetchFiles(), baseline("/kept/", 2)));
}

TEST_F(BaselineStorageTest, AFetchWaitsWhileTheScannerHoldsTheLock) {
    saveAndWait(*storage, baseline("/before/", 2));
    Child scanner("hold");
    // The fetch must not start before the child has the lock, or it could read the content saved
    // above.
    ASSERT_EQ(scanner.receive(), 'y');
    // Needs its own thread, because the fetch blocks until this one tells the child to go on. A
    // deferred launch would not start it before get.
    auto fetched = std::async(std::launch::async, [&] { return storage->fetchFiles(); });
    // The scanner rewrites the store while it holds the lock, then lets go:
    // only a fetch that waited for it sees what it wrote.
    scanner.send();
    const int status = scanner.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(sameContent(fetched.get(), baseline("/child/", 1)));
}

// The save used to delete and save, then insert and save: a save that did
// not end lost the whole baseline.
TEST_F(BaselineStorageTest, ASaveKilledMidwayLeavesThePreviousBaselineReadable) {
    const auto previous = baseline("/previous/", 5);
    saveAndWait(*storage, previous);
    // SQLite keeps its write-ahead log beside the database under this suffix. Its growth shows
    // from outside how far the child's save has come.
    const std::string wal = baselineStoreURL() + "-wal";
    const auto walSize = [&] {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(wal, ignored);
        // On failure file_size returns the largest value of its type, so a log that is not there
        // yet is counted as 0.
        return ignored ? 0 : size;
    };
    const auto before = walSize();
    Child scanner("save");
    ASSERT_EQ(scanner.receive(), 's');
    // Killed once the save has written well past the previous content, long
    // before it can end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The deadline keeps the loop from running for ever if the log does not grow that far.
    while (walSize() < before + 16'000'000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    scanner.kill();
    const int status = scanner.wait();
    // A save that had finished would have exited normally, and the checks below would then say
    // nothing about interruption.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save ended before it could be interrupted";

    // Checked through the store that was open all along and then through one opened anew, as after
    // a restart. The fetch also needs the killed child's exclusive hold to have ended with it.
    EXPECT_TRUE(sameContent(storage->fetchFiles(), previous));
    const auto reopened = std::make_shared<BaselineDB>();
    std::promise<bool> loaded;
    reopened->loadBaselineStore([&](bool success) { loaded.set_value(success); });
    ASSERT_TRUE(loaded.get_future().get());
    EXPECT_TRUE(sameContent(reopened->fetchBaseline(), previous));
}

TEST(BaselineStoreSchemaTest, AStoreOfAnEarlierVersionGainsTheNewColumns) {
    // Each earlier version's FileDataItem columns end where its successor's
    // additions begin: the identity columns, then the signing findings.
    const struct {
        // Version 1 ends after 7 attributes; the five identity columns bring version 2 to 12.
        std::int64_t version;
        std::size_t fileAttributes;
    } cases[] = {{1, 7}, {2, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        test::TemporarySystemRoot root;
        std::filesystem::create_directories(std::filesystem::path(baselineStoreURL()).parent_path());
        {
            // The earlier version's tables, as its creation left them.
            const auto created = [&] {
                QMStoreModel earlier = *QMStoreModel::named(baselineModelName);
                earlier.version = c.version;
                // The copy starts from the current model, so its upgrade steps are taken out to
                // leave a plain model of the older version.
                earlier.steps.clear();
                // Goes by position: entities[1] has to be FileDataItem, so a new order of entities
                // in the model must be followed here.
                auto& attributes = earlier.entities[1].attributes;
                attributes.erase(attributes.begin() + static_cast<std::ptrdiff_t>(c.fileAttributes),
                                 attributes.end());
                return earlier;
            }();
            // Belongs to the inner block, so it is let go before BaselineDB opens the same store.
            const auto container = QMPersistentContainer::load(created, baselineStoreURL(), false);
            container->write([&](QMStoreContext& context) {
                const auto files = context.insert("INSERT INTO \"FilesItem\" DEFAULT VALUES");
                context.execute(
                    "INSERT INTO \"FileDataItem\" (\"path\", \"size\", \"certIndexes\", \"sha256Hash\", "
                    "\"files\") "
                    "VALUES ('/old', 9, '', ?, ?)",
                    {std::string(64, 'b'), files});
                if (c.version >= 2) {
                    context.execute(
                        "UPDATE \"FileDataItem\" SET \"identityDevice\" = 1, \"identityInode\" = 2, "
                        "\"identitySize\" = 9, \"identityModificationTime\" = 4, \"identityChangeTime\" = 5");
                }
                context.save();
            });
        }
        const auto db = std::make_shared<BaselineDB>();
        std::promise<bool> loaded;
        db->loadBaselineStore([&](bool success) { loaded.set_value(success); });
        ASSERT_TRUE(loaded.get_future().get());
        const auto files = db->fetchBaseline().files;
        ASSERT_EQ(files.size(), 1u);
        const CachedBaselineFile& old = files.at("/old");
        // Stored in lower case above; reading it back upper-cases it.
        EXPECT_EQ(old.sha256Hash->hexStr(), std::string(64, 'B'));
        // A version 1 row has NULL in the added columns, which reads as no identity; a version 2
        // row must keep its five values.
        EXPECT_EQ(old.identity,
                  c.version >= 2 ? std::optional(BaselineFileIdentity{1, 2, 9, 4, 5}) : std::nullopt);
        // Tests that the optional is empty, not that the finding is false: an upgraded row was not
        // examined.
        EXPECT_FALSE(old.signatureIsValid);
        EXPECT_FALSE(old.chainReachesAnchor);
        db->baselineStorage()->withViewContext([](QMStoreContext& context) {
            context.query("PRAGMA user_version", [](const QMStoreRow& row) { EXPECT_EQ(row.integer(0), 3); });
        });
    }
}

}  // namespace
}  // namespace qm::baseline_storage_tests
