/*
 * Tests the command line on its own, then whole runs of the application against a temporary root,
 * a local test server and a link that only records its calls. The fixture fills the collaborators;
 * a test prepares stores and files on disk, calls create, and waits for the exit hook, which notes
 * the status instead of ending the process. The scan runs on other threads once create has
 * returned, so whatever it reads must be in place before that call, or be changed while the gate
 * holds the walk. Checks then compare the recorded exits, pauses, link calls, log lines and
 * uploads.
 */
#include <gtest/gtest.h>
#include <linux/magic.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "baseline-scanner/Application.h"
#include "baseline-scanner/ApplicationError.h"
#include "baseline-scanner/BaselineReverseMessage.h"
#include "baseline-scanner/CommandLineArgs.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/files/CertificateUtils.h"
#include "shared/stores/BaselineStorage.h"
#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::scanner {
namespace application_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Arguments = std::vector<std::string>;

// For tests that make no policy store: their runs end, or fail to start, before any upload, so
// nothing has to listen at this address.
constexpr const char* kServers = R"([{"name":"http://127.0.0.1:1/","cost":0}])";

// Each row holds the arguments, the text on standard input and the three values expected, with
// nullopt for a value that must count as missing. The id and the key come back as one
// registration, so a row that lacks either expects both to be empty, while the server list is
// looked up independently.
TEST(BaselineScannerCommandLine, OptionsInAnyOrderWithTheKeyFromStandardInput) {
    const struct {
        Arguments arguments;
        std::string input;
        std::optional<std::string> computerId;
        std::optional<std::string> authKey;
        std::optional<std::string> apiServers;
    } cases[] = {
        {{"-computerId", "c", "-authKey", "k", "-apiServers", "[]"}, "", "c", "k", "[]"},
        {{"-apiServers", "[]", "-authKey", "k", "-computerId", "c"}, "", "c", "k", "[]"},
        // A value is taken as given, also when it looks like an option.
        {{"-apiServers", "-computerId", "x", "-authKey", "y"}, "", "x", "y", "-computerId"},
        {{"-computerId", "-c", "-authKey", "-k", "-apiServers", "[]"}, "", "-c", "-k", "[]"},
        // "-" reads one line of standard input, without its end.
        {{"-computerId", "c", "-authKey", "-", "-apiServers", "[]"}, "k\n", "c", "k", "[]"},
        {{"-computerId", "c", "-authKey", "-", "-apiServers", "[]"}, "k\nrest\n", "c", "k", "[]"},
        {{"-computerId", "c", "-authKey", "-", "-apiServers", "[]"}, "k", "c", "k", "[]"},
        {{"-computerId", "c", "-authKey", "-", "-apiServers", "[]"}, "", std::nullopt, std::nullopt, "[]"},
        {{"-computerId", "c", "-authKey", "-", "-apiServers", "[]"}, "\n", std::nullopt, std::nullopt, "[]"},
        // An option as the last argument counts as missing.
        {{"-computerId", "c", "-apiServers", "[]", "-authKey"}, "", std::nullopt, std::nullopt, "[]"},
        {{"-computerId", "c", "-authKey", "k", "-apiServers"}, "", "c", "k", std::nullopt},
        {{"-computerId", "c", "-apiServers", "[]"}, "", std::nullopt, std::nullopt, "[]"},
        // Exact comparison.
        {{"-computerid", "c", "-authKey", "k", "-APISERVERS", "[]"},
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " input " + ::testing::PrintToString(c.input));
        // A new stream for each row, so that input one row leaves unread, such as "rest\n", cannot
        // reach the next.
        std::istringstream input(c.input);
        const auto registration = CommandLineArgs::getComputerRegisterInfo(c.arguments, input);
        // A missing registration becomes nullopt here, so the rows without one can be compared
        // without reading through an empty result.
        EXPECT_EQ(registration ? std::optional(registration->computerId) : std::nullopt, c.computerId);
        EXPECT_EQ(registration ? std::optional(registration->authKey) : std::nullopt, c.authKey);
        EXPECT_EQ(CommandLineArgs::getApiServers(c.arguments), c.apiServers);
    }
}

// The link as the application drives it, with nothing behind it.
class RecordingCommunication : public BaselineScannerCommunication {
  public:
    // The base class gets the system collaborators, but the three calls overridden below only note
    // their names and so never use them.
    explicit RecordingCommunication(std::shared_ptr<BaselineReverseMessage> message)
        : BaselineScannerCommunication(std::move(message), Collaborators::system()) {}
    void connectToAgent() override { add("connectToAgent"); }
    void sendReverseEndpoint() override { add("sendReverseEndpoint"); }
    void sendScanCompleted() override { add("sendScanCompleted"); }
    // The application may drive the link from a different thread than the one a test waits on, so
    // the list changes under the lock and each call wakes the waiters.
    void add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }
    // Counts from the link's creation, not from the start of the wait, so calls already made are
    // included. Returns false if the count is not reached within 60 seconds.
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return calls.size() >= count; });
    }
    // Public, because tests lock it themselves when they read calls directly.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

// Holds everything a run touches. The hooks set in the constructor capture this object, so a run
// must be over before the fixture goes away; that is why tests wait for the exit even when they do
// not check it.
class BaselineScannerApplicationTest : public ::testing::Test {
  protected:
    BaselineScannerApplicationTest() {
        // Starts blank, so a registration found later is the one create took from its arguments
        // and input.
        session->computerRegisterInfo.setWrappedValue(ComputerRegisterInfo{});
        collaborators.session = session;
        collaborators.serverFinder = std::make_shared<QMServerFinder>();
        collaborators.policyDB = std::make_shared<PolicyDB>();
        collaborators.baselineDB = std::make_shared<BaselineDB>();
        collaborators.baselineInternalStorage = std::make_shared<BaselineInternalStorage>();
        collaborators.diskTracker = std::make_shared<test::FakeDiskTracker>(
            std::vector<DiskInfo>{DiskInfo{"/", "VOL", false, "SERIAL", "SATA", false, std::nullopt}});
        collaborators.fileInstalls = std::make_shared<FileInstallStorage>();
        // Keeps a second pointer to the link it hands over, through which tests read the recorded
        // calls. It stays null until the application asks for a link.
        collaborators.makeCommunication = [this](std::shared_ptr<BaselineReverseMessage> message) {
            communication =
                std::shared_ptr<RecordingCommunication>(new RecordingCommunication(std::move(message)));
            return communication;
        };
        collaborators.reporter.networkRequest = std::make_shared<QMNetworkRequest>();
        // The pause between upload attempts takes no time and is not recorded; sleeps holds only
        // the application's own pauses.
        collaborators.reporter.sleep = [](std::chrono::nanoseconds) {};
        auto& scan = collaborators.reporter.scan;
        // Reports ext4 for every path and doubles as the place where a test can hold the walk:
        // when the scan asks about gatePath, gate runs on the scan's thread and may block it. The
        // path compared is the one on disk, with the temporary root in front. Both members are
        // read without a lock, so they have to be set before create.
        scan.fileSystemType = [this](const std::string& diskPath) -> std::optional<int64_t> {
            if (diskPath == gatePath && gate) gate();
            return EXT4_SUPER_MAGIC;
        };
        // Fixed answers for attributes, time and volumes, so that the host's own do not show up in
        // the results.
        scan.extendedAttributes = [](const std::string&) { return std::vector<std::string>{}; };
        scan.utcNow = [] { return std::string("2026-12-15 07:00:00"); };
        scan.volumeRoots = [] { return std::vector<std::string>{}; };
        // Records the duration and returns at once: tests check that a pause of 5 or 3 seconds was
        // asked for without spending it.
        collaborators.sleep = [this](std::chrono::nanoseconds duration) {
            std::lock_guard lock(mutex);
            sleeps.push_back(duration);
        };
        // Told under the lock: a test that sees the exit may end, and take
        // the condition variable with it, as soon as the lock is let go.
        collaborators.exit = [this](int status) {
            std::lock_guard lock(mutex);
            exits.push_back(status);
            changed.notify_all();
        };
    }
    // Waits for the sender thread while the whole fixture still exists. Members are destroyed in
    // reverse order, so mutex, changed and the recorded lists would be gone before application is
    // released, and a hook called that late would use them. application is null when a test never
    // got one, and the reporter may be null too.
    ~BaselineScannerApplicationTest() override {
        if (application)
            if (const auto reporter = application->baselineReporter()) reporter->waitUntilFinished();
    }

    // Writes a small file with four fixed leading bytes, 60 zero bytes and its own path, so files
    // at different paths differ in content and therefore in digest. Returns the path on disk,
    // while uploads and stored rows name the file without the temporary root.
    std::string executable(const std::string& path) {
        // Joined as strings on purpose: the path operator / would drop the root, because the
        // right-hand path is absolute.
        const fs::path onDisk = root.path().string() + path;
        fs::create_directories(onDisk.parent_path());
        std::ofstream(onDisk, std::ios::binary)
            << std::string("\xCF\xFA\xED\xFE", 4) << std::string(60, '\0') << path;
        fs::permissions(onDisk, fs::perms(0755));
        return onDisk.string();
    }
    // An empty policy store, as the agent leaves it.
    void makePolicyStore(const std::vector<QMApplicationPolicy>& policies = {},
                         const std::vector<QMApplicationFile>& files = {}) {
        // A PolicyDB separate from the one in the collaborators; the two meet only in the store on
        // disk.
        PolicyDB writer;
        std::promise<bool> loaded;
        writer.loadStore(std::string(policyModelName), policyStoreURL(), false,
                         [&](bool success) { loaded.set_value(success); });
        // Blocks until the callback has run, which also keeps the promise it refers to alive long
        // enough.
        ASSERT_TRUE(loaded.get_future().get());
        writer.storeLoaded(true, [](bool) {});
        writer.applicationFilesStorage()->replaceAllPolicies(policies);
        writer.applicationFilesStorage()->replaceAllFiles(files, [] {});
        // Lets the queued writes finish, so the rows are in the store before the caller starts the
        // application or tells it of a change.
        writer.persistentContainerQueue()->waitUntilAllOperationsAreFinished();
    }
    // Passes "-" as the key, so a run started with these arguments takes its key from the input
    // stream.
    Arguments arguments(const std::string& servers) const {
        return {"-computerId", "computer-1", "-authKey", "-", "-apiServers", servers};
    }
    // The stream lives only as long as this call, so the key has to be read before
    // Application::create returns.
    void create(const std::string& servers, const std::string& input = "secret-key-7\n") {
        std::istringstream in(input);
        application = Application::create(arguments(servers), in, collaborators);
    }
    // The predicate looks at the recorded exits, so an exit that came before the wait is seen as
    // well. False means no exit within 60 seconds.
    bool waitForExit() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [this] { return !exits.empty(); });
    }
    // Collects the paths in the order the server got them, so the last entry is the last record
    // sent. A body is an array of records, each with a list "A" of Key and Value pairs, and the
    // value under Key 10 is taken as the path. Requests to other endpoints are skipped; a record
    // without "A" throws and fails the test.
    std::vector<std::string> uploadedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) {
            if (request.endpoint != "eventUpload") continue;
            for (const auto& record : Json::parse(request.body))
                for (const auto& attribute : record.at("A"))
                    if (attribute.at("Key") == 10) paths.push_back(attribute.at("Value").get<std::string>());
        }
        return paths;
    }
    std::string serversJson() const { return R"([{"name":")" + server.httpBaseUrl() + R"(","cost":0}])"; }

    test::TemporarySystemRoot root;
    // Declared before scopedLogger, which is built from it. Both come before application, so they
    // are destroyed after it.
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    test::TestServerProcess server;
    std::shared_ptr<SessionStorage> session = std::make_shared<SessionStorage>("host-1", "http://unset/");
    Application::Collaborators collaborators;
    std::shared_ptr<RecordingCommunication> communication;
    std::shared_ptr<Application> application;
    std::string gatePath;
    std::function<void()> gate;
    // Guards exits and sleeps, which the hooks fill from the application's threads; changed is
    // signalled for exits only.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> exits;
    std::vector<std::chrono::nanoseconds> sleeps;
};

// In the first row "-apiServers" swallows "-computerId" as its value, which leaves a complete
// registration and a server list that is not JSON. The next two rows lack a key, once because the
// option is absent and once because standard input is empty. In the last, "{}" is valid JSON but
// not a list, and it gets the same message as broken text.
TEST_F(BaselineScannerApplicationTest, AStartWithoutItsValuesFailsWithTheMessageOfItsCase) {
    const struct {
        Arguments arguments;
        std::string input;
        std::string message;
    } cases[] = {
        {{"-apiServers", "-computerId", "x", "-authKey", "y"}, "", "API Servers Json is malformed"},
        {{"-computerId", "x", "-apiServers", "[]"},
         "",
         "Internal error. Unable to initialize Baseline Scan."},
        {{"-computerId", "x", "-authKey", "-", "-apiServers", "[]"},
         "",
         "Internal error. Unable to initialize Baseline Scan."},
        {{"-computerId", "x", "-authKey", "y", "-apiServers", "{}"}, "", "API Servers Json is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        std::istringstream in(c.input);
        try {
            Application::create(c.arguments, in, collaborators);
            // Reached only if create did not throw. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "started";
        } catch (const ApplicationError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST_F(BaselineScannerApplicationTest, TheKeyFromStandardInputIsUsedAndNeverLogged) {
    create(kServers);
    // The input was "secret-key-7\n"; the line end must not become part of the key.
    EXPECT_EQ(session->computerRegisterInfo.wrappedValue(),
              (ComputerRegisterInfo{"computer-1", "secret-key-7"}));
    EXPECT_EQ(session->apiServer.wrappedValue(), "http://127.0.0.1:1/");
    ASSERT_TRUE(waitForExit());  // no policy store here
    // Looking for the key alone would also pass if the registration were never logged, so the test
    // insists on the line that says "given" in place of the key.
    bool sawRegistration = false;
    for (const auto& line : logger->lines()) {
        EXPECT_EQ(line.message.find("secret-key-7"), std::string::npos) << line.message;
        sawRegistration |= line.message.find(
                               "computer register info: ComputerRegisterInfo(computerId: "
                               "\"computer-1\", authKey: given)") != std::string::npos;
    }
    EXPECT_TRUE(sawRegistration);
}

// makePolicyStore is not called, so there is no store to load. The text after the prefix is the
// one ApplicationError gives for initializationError.
TEST_F(BaselineScannerApplicationTest, APolicyStoreThatDoesNotLoadEndsTheRunWithStatusOne) {
    create(kServers);
    ASSERT_TRUE(waitForExit());
    EXPECT_EQ(exits, std::vector<int>{1});
    const auto errors = logger->messages("error");
    EXPECT_NE(
        std::find(errors.begin(), errors.end(),
                  "Baseline Scanner: Error running Quillmark Baseline Scanner. Internal error. Unable to "
                  "initialize Baseline Scan."),
        errors.end());
}

// Three programs, two of them under temporary folders: all three must be uploaded, but only the
// one in /usr/local/bin may be stored.
TEST_F(BaselineScannerApplicationTest,
       AWholeRunReportsEverythingStoresAllButTemporaryFilesAndEndsFiveSecondsLater) {
    makePolicyStore();
    const std::string kept = executable("/usr/local/bin/tool");
    executable("/tmp/scratch/tool");
    executable("/private/var/folders/xy/tool");

    create(serversJson());
    ASSERT_TRUE(waitForExit());

    EXPECT_EQ(exits, std::vector<int>{0});
    // Exactly one pause is expected, the one before the exit; a link failure would have added one
    // of 3 seconds.
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>{5s});
    {
        std::lock_guard lock(communication->mutex);
        EXPECT_EQ(communication->calls,
                  (std::vector<std::string>{"connectToAgent", "sendReverseEndpoint", "sendScanCompleted"}));
    }
    auto uploaded = uploadedPaths();
    ASSERT_FALSE(uploaded.empty());
    // Checked before sorting, because the end marker must be the last record sent. The order of
    // the files among themselves is left open, so the list is then sorted, which still puts the
    // marker last, as '/' comes before 'B'.
    EXPECT_EQ(uploaded.back(), "Basefile Complete");
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_EQ(uploaded, (std::vector<std::string>{"/private/var/folders/xy/tool", "/tmp/scratch/tool",
                                                  "/usr/local/bin/tool", "Basefile Complete"}));

    const CachedBaselineFiles stored = collaborators.baselineDB->fetchBaseline();
    ASSERT_EQ(stored.files.size(), 1u);
    // The row is keyed by the path without the temporary root, while its identity must match stat
    // on the real file.
    const auto& file = stored.files.at("/usr/local/bin/tool");
    struct stat status {};
    ASSERT_EQ(::stat(kept.c_str(), &status), 0);
    ASSERT_TRUE(file.identity);
    EXPECT_EQ(file.identity->inode, static_cast<int64_t>(status.st_ino));
    EXPECT_EQ(file.identity->size, static_cast<int64_t>(status.st_size));
    EXPECT_TRUE(file.sha256Hash);
    EXPECT_TRUE(file.md5Hash);
}

// A signed program's stored row carries all the agent needs to trust its
// digests later without reading it again: the identity of the file the
// digests were read from, its code-directory hash and its signature's facts.
TEST_F(BaselineScannerApplicationTest, AStoredRecordCarriesTheFilesIdentityAndItsSignature) {
    makePolicyStore();
    const auto chain = test::TestCertificateChain::make("Baseline");
    // The options hold pointers into chain, so chain has to stay alive until makeMachO has built
    // the file.
    test::MachOOptions options;
    options.signature = test::MachOOptions::Signature::cms;
    options.identifier = "com.example.signed";
    options.signer = &chain.leaf;
    options.certificates = {&chain.intermediate, &chain.root};
    const std::string onDisk = root.path().string() + "/usr/local/bin/signed";
    fs::create_directories(fs::path(onDisk).parent_path());
    test::writeFile(onDisk, test::makeMachO(options).bytes, true);

    create(serversJson());
    ASSERT_TRUE(waitForExit());
    ASSERT_EQ(exits, std::vector<int>{0});

    const CachedBaselineFiles stored = collaborators.baselineDB->fetchBaseline();
    ASSERT_EQ(stored.files.count("/usr/local/bin/signed"), 1u);
    const auto& file = stored.files.at("/usr/local/bin/signed");
    struct stat status {};
    ASSERT_EQ(::stat(onDisk.c_str(), &status), 0);
    ASSERT_TRUE(file.identity);
    EXPECT_EQ(file.identity->device, static_cast<int64_t>(status.st_dev));
    EXPECT_EQ(file.identity->inode, static_cast<int64_t>(status.st_ino));
    EXPECT_EQ(file.identity->size, static_cast<int64_t>(status.st_size));
    // Seconds become nanoseconds in 64-bit arithmetic: 2 seconds and 5 nanoseconds give
    // 2,000,000,005. Comparing whole seconds would miss a change within the same second.
    EXPECT_EQ(file.identity->modificationTimeNs,
              static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec);
    EXPECT_EQ(file.identity->changeTimeNs,
              static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec);
    // The expected values are read from the same file afterwards, so the test needs no hash
    // written into it.
    const auto signing = CertificateUtils::getSigningInfo(onDisk, false);
    // Without this check, two missing hashes would compare as equal.
    ASSERT_TRUE(signing.cdHash);
    EXPECT_EQ(file.cdHash, signing.cdHash);
    ASSERT_TRUE(signing.signatureIsValid);
    EXPECT_EQ(file.signatureIsValid, signing.signatureIsValid);
    EXPECT_EQ(file.chainReachesAnchor, signing.chainReachesAnchor);
}

// Holds the walk at /gate, replaces the rules in the store, tells the application, and only then
// lets the walk reach the tool the new rule names.
TEST_F(BaselineScannerApplicationTest, APolicyChangeDuringTheScanNamesItsPolicyInLaterRecords) {
    makePolicyStore();
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    bool reached = false;
    executable("/gate/tool");
    gatePath = root.path().string() + "/gate";
    // Runs on the scan's thread and refers to locals of this test, so the test has to open the
    // gate and see the run end before it returns. open stays true once set, so later calls pass
    // straight through.
    gate = [&] {
        std::unique_lock lock(gateMutex);
        reached = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    };
    create(serversJson());
    {
        std::unique_lock lock(gateMutex);
        // The change must come after the walk has started and stopped here; otherwise the run
        // could simply load the new rules at its start.
        ASSERT_TRUE(gateChanged.wait_for(lock, 60s, [&] { return reached; }));
    }
    // The file rule for /gate/tool and the policy share the application id "A-9", which ties the
    // tool to "policy nine".
    makePolicyStore({QMApplicationPolicy("P-9", std::nullopt, "policy nine", "A-9", "application nine",
                                         QMPolicyActionIdStr::deny, {}, {}, "app", QMMonitorOnly::secure,
                                         true, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, true, std::nullopt, std::nullopt, true)},
                    {QMApplicationFile(1, "apps", "/gate/tool", "", QMCertificateData(SHA256Hash(), "", true),
                                       "", "A-9", "", -1, -1, QMTransactionType::add, 0)});
    // The rows were written through another PolicyDB, so the running application has to be told
    // that they changed.
    application->applicationPolicyUpdated();
    {
        // Set under the lock the gate waits with, so the change cannot fall between its check and
        // its sleep and be missed.
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(waitForExit());

    bool found = false;
    for (const auto& request : server.requests()) {
        if (request.endpoint != "eventUpload") continue;
        found |= request.body.find("policy nine") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

// Text that is not JSON must leave the address at port 1 and log an error. The valid list after it
// moves the session to port 2, which shows that a bad message does not stop later ones from being
// applied.
TEST_F(BaselineScannerApplicationTest, ApiServersFromTheAgentThatAreNotJsonChangeNothing) {
    create(kServers);
    application->apiServersUpdated("not json");
    EXPECT_EQ(session->apiServer.wrappedValue(), "http://127.0.0.1:1/");
    const auto errors = logger->messages("error");
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Baseline Scanner: Cannot decode Api Servers"),
              errors.end());

    application->apiServersUpdated(R"([{"name":"http://127.0.0.1:2/","cost":0}])");
    EXPECT_EQ(session->apiServer.wrappedValue(), "http://127.0.0.1:2/");
    // The result is not checked; the wait keeps the fixture in place until the exit hook has run.
    waitForExit();
}

// Makes the call BaselineReporter makes on its delegate after a failed upload. With two servers
// listed, the session must end up on the second, port 2.
TEST_F(BaselineScannerApplicationTest, AFailedUploadMovesToAnotherServer) {
    create(R"([{"name":"http://127.0.0.1:1/","cost":0},{"name":"http://127.0.0.1:2/","cost":1}])");
    application->apiServerFailed();
    EXPECT_EQ(session->apiServer.wrappedValue(), "http://127.0.0.1:2/");
    waitForExit();
}

// A disk tracker that cannot start.
class BrokenDiskTracker final : public DiskTracker {
  public:
    void start() override { throw std::runtime_error("The disk list cannot be read."); }
    std::optional<DiskInfo> getDiskInfo(const std::string&) const override { return std::nullopt; }
};

// The tracker's exception has to come out of create with its own text, not turned into an
// ApplicationError message, so the catch takes std::exception.
TEST_F(BaselineScannerApplicationTest, ADiskTrackerThatCannotStartFailsTheStart) {
    collaborators.diskTracker = std::make_shared<BrokenDiskTracker>();
    std::istringstream in("secret-key-7\n");
    try {
        Application::create(arguments(kServers), in, collaborators);
        ADD_FAILURE() << "started";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "The disk list cannot be read.");
    }
}

// A baseline store that does not load ends the run with status 1 and no line
// of the scanner's own (the store has said why); nothing was scanned.
TEST_F(BaselineScannerApplicationTest,
       ABaselineStoreThatDoesNotLoadEndsTheRunWithStatusOneAndNoLineOfItsOwn) {
    // The policy store is made properly, so the run gets past it and fails on the baseline store
    // alone.
    makePolicyStore();
    executable("/usr/local/bin/tool");
    // A folder where the store's file should be.
    fs::create_directories(baselineStoreURL());

    create(serversJson());
    ASSERT_TRUE(waitForExit());

    EXPECT_EQ(exits, std::vector<int>{1});
    // Error lines from the store itself are allowed; only those with the scanner's prefix are
    // refused.
    for (const auto& error : logger->messages("error"))
        EXPECT_FALSE(error.starts_with("Baseline Scanner: ")) << error;
    EXPECT_TRUE(uploadedPaths().empty());
    std::lock_guard lock(communication->mutex);
    // Not even connectToAgent may have been called: the link was created but is not used before
    // the baseline store has loaded.
    EXPECT_TRUE(communication->calls.empty());
}

// The save fails (here the store refuses every file row): the agent is told
// all the same and the process ends with status 0, not 1 — a restart would
// upload the whole computer again every 20 seconds.
TEST_F(BaselineScannerApplicationTest, AFailedSaveStillTellsTheAgentAndEndsWithStatusZero) {
    makePolicyStore();
    {
        // Loading once creates the store with its tables, which the trigger below needs, as it is
        // attached to an existing table.
        const auto store = std::make_shared<BaselineDB>();
        std::promise<bool> loaded;
        store->loadBaselineStore([&](bool success) { loaded.set_value(success); });
        ASSERT_TRUE(loaded.get_future().get());
    }
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(baselineStoreURL().c_str(), &database), SQLITE_OK);
    // The store's own connection may still be closing on its write queue.
    sqlite3_busy_timeout(database, 30000);
    // A trigger is kept in the database file, so it also acts on the connection the application
    // opens later: the store loads normally and each insert into this table is aborted.
    ASSERT_EQ(sqlite3_exec(database,
                           "CREATE TRIGGER refuse BEFORE INSERT ON \"FileDataItem\" "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    executable("/usr/local/bin/tool");

    create(serversJson());
    ASSERT_TRUE(waitForExit());

    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>{5s});
    const auto errors = logger->messages("error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& error) {
        // Only the start of the line is compared, as the rest depends on the error the store
        // reports.
        return error.starts_with("Baseline Storage: Error appending new files. ");
    })) << ::testing::PrintToString(errors);
    EXPECT_TRUE(collaborators.baselineDB->fetchBaseline().files.empty());
    std::lock_guard lock(communication->mutex);
    EXPECT_EQ(communication->calls,
              (std::vector<std::string>{"connectToAgent", "sendReverseEndpoint", "sendScanCompleted"}));
}

// The link to the agent fails and the agent comes back under another pid
// while the walk is held: the link is made again 3 seconds later and the
// endpoint offered again, and the scan goes on to its end all the same.
TEST_F(BaselineScannerApplicationTest, ALinkThatFailsDuringTheScanIsMadeAgainAndTheScanGoesOn) {
    makePolicyStore();
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    bool reached = false;
    executable("/gate/tool");
    gatePath = root.path().string() + "/gate";
    gate = [&] {
        std::unique_lock lock(gateMutex);
        reached = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    };
    create(serversJson());
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, 60s, [&] { return reached; }));
    }
    // Two separate events: the failure leads to a new link and an offer of the endpoint, the
    // restart to one more offer.
    application->baselineScannerCommunicationFailed();
    application->agentRestarted();
    // Both while the walk is still held.
    EXPECT_TRUE(communication->waitForCalls(5));
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(waitForExit());

    EXPECT_EQ(exits, std::vector<int>{0});
    auto uploaded = uploadedPaths();
    EXPECT_EQ(uploaded, (std::vector<std::string>{"/gate/tool", "Basefile Complete"}));
    {
        std::lock_guard lock(mutex);
        // Counted rather than compared as a whole, because the 5-second pause before the exit is
        // in the list too.
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(3s)), 1);
    }
    std::lock_guard lock(communication->mutex);
    auto calls = communication->calls;
    // Checked first, since back() needs a list that is not empty. The total is two links, three
    // offers and one completion.
    ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.back(), "sendScanCompleted");
    // The first link, then (in either order) the new link and the offer to the
    // restarted agent.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connectToAgent"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sendReverseEndpoint"), 3);
    const auto errors = logger->messages("error");
    EXPECT_NE(
        std::find(errors.begin(), errors.end(),
                  "Baseline Scanner: Communication with Quillmark Agent failed. Restarting in 3 seconds..."),
        errors.end());
    const auto debug = logger->messages("debug");
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Baseline Scanner: Communication with Quillmark Agent Interrupted."),
              debug.end());
}

}  // namespace application_tests
}  // namespace qm::scanner
