/*
 * Runs a BaselineReporter end to end: a real walk over a temporary system root, real uploads to a
 * test server process, and assertions on what that server received. The fixture swaps the
 * reporter's sleep and the scan's system lookups for fixed answers, so results don't depend on the
 * machine. The reporter works on its own threads, so tests wait on RecordingReporterDelegate or
 * waitUntilFinished before they count anything. Files, scripted answers, hooks and the gate have
 * to be in place before start(), because the walk and the uploads begin there.
 */
#include <gtest/gtest.h>
#include <linux/magic.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "baseline-scanner/BaselineReporter.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/models/MaintenanceModeCollection.h"
#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::scanner {
namespace reporter_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The path of one uploaded event record.
std::string uploadedPath(const Json& record) {
    // The array "A" holds key and value pairs, and the entry with key 10 carries the path. A
    // record without "A" throws here and fails the test.
    for (const auto& attribute : record.at("A"))
        if (attribute.at("Key") == 10) return attribute.at("Value").get<std::string>();
    // Without a path the result is an empty string, which then shows up as a mismatch in the
    // compared lists.
    return {};
}

// The text of one attribute of an uploaded event record; empty without it.
std::string attributeOf(const Json& record, int key) {
    // A value that is not a string is passed over, so an attribute holding a number reads the same
    // as a missing one.
    for (const auto& attribute : record.at("A"))
        if (attribute.at("Key") == key && attribute.at("Value").is_string())
            return attribute.at("Value").get<std::string>();
    return {};
}

// Keeps what the reporter announced so that the test thread can wait for it and compare it. The
// reporter calls in from its own threads, so tests take the mutex to read the fields while those
// threads may still run.
class RecordingReporterDelegate : public BaselineReporterDelegate {
  public:
    void filesReported(const std::vector<BaselineRecord>& records) override {
        {
            std::lock_guard lock(mutex);
            std::vector<std::string> paths;
            // Only the paths are kept; the end marker appears among them as "Basefile Complete".
            for (const auto& record : records) paths.push_back(record.event.path());
            reported.push_back(std::move(paths));
        }
        changed.notify_all();
    }
    void baselineScanCompleted() override {
        {
            std::lock_guard lock(mutex);
            ++completions;
        }
        changed.notify_all();
    }
    void apiServerFailed() override {
        // The hook is copied under the lock and called after it is released, so a hook may take
        // this mutex itself or do slow work without blocking the other callbacks.
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            ++serverFailures;
            hook = onServerFailed;
        }
        if (hook) hook();
    }
    // The predicate also covers a completion that came before the wait began. After 60 seconds
    // without one it returns false, so a stuck reporter fails the test instead of hanging it. The
    // sender may still be running when this returns true, which is why tests also call
    // waitUntilFinished.
    bool waitForCompletion() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [this] { return completions > 0; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> reported;
    int completions = 0;
    int serverFailures = 0;
    // Runs on every failed upload, before the retry. Set it before start(), since tests assign it
    // without the lock.
    std::function<void()> onServerFailed;
};

// Owns everything the reporter's callbacks reach: the delegate, the recorded sleeps, the gate and
// the server. The callbacks capture the fixture itself, so they must not outlive it.
class BaselineReporterTest : public ::testing::Test {
  protected:
    BaselineReporterTest() {
        // The key given here is the one the exclusions test expects back in the AuthKey header.
        session->computerRegisterInfo.setWrappedValue(ComputerRegisterInfo{"computer-1", "key-1"});
        collaborators.networkRequest = std::make_shared<QMNetworkRequest>();
        collaborators.session = session;
        // Records the pause and returns at once, so retries cost no real time. The delegate's
        // mutex guards sleeps too, so one lock covers both when a test compares them.
        collaborators.sleep = [this](std::chrono::nanoseconds duration) {
            std::lock_guard lock(delegate->mutex);
            sleeps.push_back(duration);
        };
        auto& scan = collaborators.scan;
        scan.diskTracker = std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{});
        scan.fileInstalls = std::make_shared<FileInstallStorage>();
        // The scan asks this for each folder its other rules kept, so a gate set for one folder
        // blocks the walk right there. The fixed ext4 answer keeps the temporary root from being
        // taken for a pseudo file system.
        scan.fileSystemType = [this](const std::string& diskPath) -> std::optional<int64_t> {
            if (diskPath == gatePath && gate) gate();
            return EXT4_SUPER_MAGIC;
        };
        // No file or folder has attributes here, so the scan's attribute rules skip nothing.
        scan.extendedAttributes = [](const std::string&) { return std::vector<std::string>{}; };
        scan.utcNow = [] { return std::string("2026-12-15 07:00:00"); };
        scan.volumeRoots = [] { return std::vector<std::string>{}; };
    }
    // Lets go of the reporter while the members its callbacks use still exist.
    ~BaselineReporterTest() override { reporter.reset(); }

    // Writes a program below the temporary root. The path must start with a slash, as it is
    // appended to the root's path as text. Ending the content with the path gives every file
    // different bytes and so a digest of its own.
    void executable(const std::string& path) {
        const fs::path onDisk = root.path().string() + path;
        fs::create_directories(onDisk.parent_path());
        std::ofstream(onDisk, std::ios::binary)
            << std::string("\xCF\xFA\xED\xFE", 4) << std::string(60, '\0') << path;
        fs::permissions(onDisk, fs::perms(0755));
    }

    // The collaborators are copied into the reporter, so replacing one of them afterwards has no
    // effect on it. The reporter holds the delegate weakly; the fixture keeps it alive.
    void makeReporter() {
        reporter = BaselineReporter::create(nullptr, std::make_shared<PolicyManager>(), collaborators);
        reporter->setDelegate(delegate);
    }
    // Every upload so far, as the paths of its records.
    std::vector<std::vector<std::string>> uploads() const {
        // Refused attempts are included: a group refused twice and then accepted appears three
        // times.
        std::vector<std::vector<std::string>> result;
        for (const auto& request : server.requests()) {
            if (request.endpoint != "eventUpload") continue;
            std::vector<std::string> paths;
            for (const auto& record : Json::parse(request.body)) paths.push_back(uploadedPath(record));
            result.push_back(std::move(paths));
        }
        return result;
    }
    // Every uploaded record in order, whatever groups carried them.
    std::vector<std::string> uploadedInOrder() const {
        std::vector<std::string> paths;
        for (const auto& upload : uploads()) paths.insert(paths.end(), upload.begin(), upload.end());
        return paths;
    }
    std::size_t requestsTo(const std::string& endpoint) const {
        std::size_t count = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& request : server.requests()) count += request.endpoint == endpoint;
        return count;
    }

    // Members are built in this order and destroyed in reverse: the logger has to exist before it
    // is installed, and the server before the session asks for its address.
    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    test::TestServerProcess server;
    std::shared_ptr<SessionStorage> session =
        std::make_shared<SessionStorage>("host-1", server.httpBaseUrl());
    std::shared_ptr<RecordingReporterDelegate> delegate = std::make_shared<RecordingReporterDelegate>();
    std::vector<std::chrono::nanoseconds> sleeps;
    // The gate's folder as a path on disk, temporary root included, because that is the form the
    // scan passes to fileSystemType.
    std::string gatePath;
    std::function<void()> gate;
    BaselineReporter::Collaborators collaborators;
    std::shared_ptr<BaselineReporter> reporter;
};

TEST_F(BaselineReporterTest, TheExclusionsAreAskedForOnceWithTheKeyAndLeaveTheirFilesOut) {
    server.loadState(R"({"baselineScanExcludedPaths": ["~/Downloads"]})");
    executable("/Users/ann/Downloads/tool");
    executable("/Users/ann/Documents/tool");
    makeReporter();

    // The exclusions have to arrive before the walk starts, since it checks them from the first
    // folder on.
    reporter->fetchExcludedPaths();
    reporter->start();
    ASSERT_TRUE(delegate->waitForCompletion());
    reporter->waitUntilFinished();

    ASSERT_EQ(requestsTo("baselineScanExcludedPaths"), 1u);
    for (const auto& request : server.requests()) {
        if (request.endpoint == "baselineScanExcludedPaths") {
            EXPECT_EQ(request.header("AuthKey"), "key-1");
        }
    }
    EXPECT_EQ(uploadedInOrder(),
              (std::vector<std::string>{"/Users/ann/Documents/tool", "Basefile Complete"}));
    // The log shows the pattern as the server sent it, with its tilde.
    const auto info = logger->messages("info");
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Baseline Reporter: Excluded paths for baseline scanner: [\"~/Downloads\"]"),
              info.end());
}

TEST_F(BaselineReporterTest, AFailedExclusionsRequestIsLoggedOnceAndEverythingIsScanned) {
    // Five failures are scripted although one request is expected: a reporter that asked again
    // would fail again and raise the count above 1.
    server.scriptAnswer("baselineScanExcludedPaths", 500, "down", 5);
    executable("/Users/ann/Downloads/tool");
    makeReporter();

    reporter->fetchExcludedPaths();
    reporter->start();
    ASSERT_TRUE(delegate->waitForCompletion());

    EXPECT_EQ(requestsTo("baselineScanExcludedPaths"), 1u);
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].starts_with("Baseline Reporter: Failed to get excluded paths for baseline scanner: "))
        << errors[0];
    EXPECT_EQ(uploadedInOrder(),
              (std::vector<std::string>{"/Users/ann/Downloads/tool", "Basefile Complete"}));
}

TEST_F(BaselineReporterTest, AGroupRefusedTwiceIsRetriedOnAnotherServerAfterTwoSecondsAndReportedOnce) {
    // With no files in the tree the only group is the end marker, so two refusals and one
    // acceptance make three uploads, two pauses and a single report.
    server.scriptAnswer("eventUpload", 500, "down", 2);
    makeReporter();

    reporter->start();
    ASSERT_TRUE(delegate->waitForCompletion());
    reporter->waitUntilFinished();

    EXPECT_EQ(uploads().size(), 3u);
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors)
        EXPECT_TRUE(error.starts_with("Baseline Reporter: Error sending Quillmark Baseline Events. "))
            << error;
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->serverFailures, 2);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s}));
    EXPECT_EQ(delegate->reported, (std::vector<std::vector<std::string>>{{"Basefile Complete"}}));
    EXPECT_EQ(delegate->completions, 1);
}

TEST_F(BaselineReporterTest, TwoHundredFilesGoAsTwoFullGroupsAndTheMarkerAlone) {
    // 200 files fill two groups of 100 exactly, which leaves the marker for a third. Only the
    // sizes of the full groups are checked, not the order of the files in them.
    for (int i = 0; i < 200; ++i) executable("/Applications/Many/tool" + std::to_string(i));
    makeReporter();

    reporter->start();
    ASSERT_TRUE(delegate->waitForCompletion());
    reporter->waitUntilFinished();

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 100u);
    EXPECT_EQ(sent[1].size(), 100u);
    EXPECT_EQ(sent[2], (std::vector<std::string>{"Basefile Complete"}));
    std::lock_guard lock(delegate->mutex);
    ASSERT_EQ(delegate->reported.size(), 3u);
    EXPECT_EQ(delegate->reported[2], (std::vector<std::string>{"Basefile Complete"}));
    EXPECT_EQ(delegate->completions, 1);
}

// While the walk hands over nothing, no pass runs: each pass takes what was
// handed over and the next one waits for more.
TEST_F(BaselineReporterTest, WhileTheScanProducesNothingThePassesWaitInsteadOfSpinning) {
    // The gate's state is captured by reference, so the walk has to be past the gate before this
    // test returns.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    fs::create_directories(root.path() / "gate");
    gatePath = (root.path() / "gate").string();
    gate = [&] {
        std::unique_lock lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
    };
    makeReporter();
    reporter->start();

    for (int group = 1; group <= 3; ++group) {
        // The end marker serves as a ready-made record; a path of its own makes it an ordinary one
        // for this test.
        BaselineRecord record = BaselineRecord::endMarker();
        record.event.setPath("/handed/over/" + std::to_string(group));
        reporter->baselineFilesFound({record});
        // Waiting for each request before the next hand-over keeps the records in separate passes.
        // Handed over together, two could share one upload and the count would stay below 3. No
        // exclusions were fetched, so every request is an upload.
        server.waitForRequests(static_cast<std::size_t>(group));
    }
    // The third upload has been answered once its group is reported.
    {
        std::unique_lock lock(delegate->mutex);
        ASSERT_TRUE(delegate->changed.wait_for(lock, 60s, [&] { return delegate->reported.size() == 3; }));
    }
    // The walk is still held at the gate, so the three hand-overs account for every pass.
    EXPECT_EQ(reporter->passes(), 3u);

    {
        // Changing the flag under the mutex keeps the wake-up from falling between the walk's
        // check and its wait.
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(delegate->waitForCompletion());
    reporter->waitUntilFinished();
    EXPECT_EQ(reporter->passes(), 5u);  // and the marker's, and the one that found the end
}

// The maintenance identifier goes with every attempt as it is then: a mode
// the agent changed between a refused upload and its retry is the one the
// retry carries.
TEST_F(BaselineReporterTest, EveryAttemptCarriesTheMaintenanceIdentifierInForceThen) {
    const auto policyDB = std::make_shared<PolicyDB>();
    // Loading reports through a callback, so the promise holds the test until the store is ready.
    std::promise<bool> loaded;
    policyDB->loadStore(std::string(policyModelName), policyStoreURL(), false,
                        [&](bool success) { loaded.set_value(success); });
    ASSERT_TRUE(loaded.get_future().get());
    policyDB->storeLoaded(true, [](bool) {});
    const auto modes = policyDB->maintenanceModeStorage();
    ASSERT_TRUE(modes);
    const auto learning = [](const std::string& identifier) {
        MaintenanceMode mode;
        mode.maintenanceId = identifier;
        mode.type = QMMaintenanceType::learning;
        return std::make_shared<MaintenanceModeCollection>(std::vector<MaintenanceMode>{mode},
                                                           MaintenanceModeFlags{});
    };
    modes->setMaintenanceModes(learning("M-1"));
    // The mode changes between the refusal and the retry: the first attempt goes out with M-1, the
    // hook switches the mode, and the second must carry M-2.
    delegate->onServerFailed = [&] { modes->setMaintenanceModes(learning("M-2")); };
    server.scriptAnswer("eventUpload", 500, "down", 1);
    reporter = BaselineReporter::create(policyDB, std::make_shared<PolicyManager>(), collaborators);
    reporter->setDelegate(delegate);

    reporter->start();
    ASSERT_TRUE(delegate->waitForCompletion());
    reporter->waitUntilFinished();

    std::vector<std::string> identifiers;
    // Each of the two attempts holds just the marker record, which gives one identifier per
    // attempt. One sent without it would add an empty string and fail the comparison.
    for (const auto& request : server.requests())
        if (request.endpoint == "eventUpload")
            for (const auto& record : Json::parse(request.body))
                identifiers.push_back(attributeOf(record, 32));
    EXPECT_EQ(identifiers, (std::vector<std::string>{"M-1", "M-2"}));
}

}  // namespace reporter_tests
}  // namespace qm::scanner
