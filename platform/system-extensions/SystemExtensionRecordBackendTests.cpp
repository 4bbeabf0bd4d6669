/*
 * Drives RecordBackend and Driver with activation and deactivation requests and compares the exact
 * lines their delegates receive. A fixture test first puts the record of active extensions and the
 * application's bundle in the state it needs, then submits a request and waits on a LineDelegate.
 * Callbacks arrive on the request's queue while the test thread waits, so the delegate's lines are
 * the meeting point and a mutex guards them. Time moves only when a test advances the manual
 * clock. The last test needs no record: it plays the backend by hand through Driver.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/root/SystemPath.h"
#include "platform/system-extensions/SystemExtensionDriver.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "platform/system-extensions/testing/ScopedRecordService.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::sysext {
namespace {

// Writes every call it gets as one line and answers replacements as told.
class LineDelegate final : public OSSystemExtensionRequestDelegate {
  public:
    explicit LineDelegate(OSSystemExtensionReplacementAction answer) : answer_(answer) {}

    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const std::shared_ptr<OSSystemExtensionRequest>&, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) override {
        // Versions read as short version, then build in brackets: 1.2 with build 7 becomes
        // "1.2(7)".
        add("replace " + existing.bundleShortVersion + "(" + existing.bundleVersion + ") by " +
            replacement.bundleShortVersion + "(" + replacement.bundleVersion + ")");
        return answer_;
    }
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) override {
        add("approval " + request->identifier());
    }
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                    OSSystemExtensionRequestResult result) override {
        add("result " + std::to_string(static_cast<int>(result)));
    }
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                                 const NSError& error) override {
        add("error " + error.localizedDescription);
    }

    // Returns all lines so far, which may be more than `count`. After 20 seconds it returns what
    // there is, so a missing callback shows up as a failed comparison and not as a hang. A count
    // of 0 returns at once and serves as a snapshot.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a line added before this call is not missed.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
        return lines_;
    }

  private:
    void add(std::string line) {
        {
            // The lock ends before the notification, so a woken waiter can take the mutex at once.
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    // Never changes after construction, so it is read without the mutex.
    const OSSystemExtensionReplacementAction answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

constexpr const char* identifier = "com.example.ext";

// Gives each test its own root, application path, clock, backend and record service. No extension
// is bundled and no record is set until a test does so.
class RecordBackendTest : public ::testing::Test {
  protected:
    // Writes only the Info.plist; the executable it names is not created. The fixture's service
    // reads the bundle with RecordBackend::bundledExtension directly, so the ownership checks of
    // installedExtensionOf do not apply here. A second call replaces the first one's versions.
    void writeBundledExtension(const std::string& shortVersion, const std::string& build) {
        const auto contents = std::filesystem::path(bundle) / "Contents/Library/SystemExtensions" /
                              (std::string(identifier) + ".systemextension") / "Contents";
        std::filesystem::create_directories(contents);
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a request can read it.
        std::ofstream(contents / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            << "<key>CFBundleExecutable</key><string>" << identifier << "</string>"
            << "<key>CFBundleVersion</key><string>" << build << "</string>"
            << "<key>CFBundleShortVersionString</key><string>" << shortVersion << "</string></dict></plist>";
    }
    std::shared_ptr<OSSystemExtensionRequest> submit(bool activation,
                                                     const std::shared_ptr<LineDelegate>& delegate) {
        auto request = activation
                           ? OSSystemExtensionRequest::activationRequestForExtension(identifier, queue)
                           : OSSystemExtensionRequest::deactivationRequestForExtension(identifier, queue);
        // The delegate is set before submitting, or the first callback could find none.
        request->setDelegate(delegate);
        backend->submit(request);
        return request;
    }

    // The order of these members matters: `bundle` is built from `root`, and `backend` from
    // `bundle` and `clock`. `service` comes last because its checks read `installed` and `bundle`,
    // so it must be destroyed before them.
    test::TemporarySystemRoot root;
    std::string bundle = (root.path() / "Applications/Example.app").string();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordBackend> backend = std::make_shared<RecordBackend>(bundle, clock);
    DispatchQueue queue{"test.sysext.callbacks"};
    // The record's writer, taking this process for the console user's
    // application installed at `bundle` while `installed`, with the
    // administrator's grant.
    std::atomic<bool> installed{true};
    test::ScopedRecordService service{{[](uid_t) { return true; },
                                       [](const ProcessIdentity&) { return true; },
                                       [this](const RecordService::Peer&) -> std::optional<std::string> {
                                           if (!installed) return std::nullopt;
                                           return bundle;
                                       },
                                       RecordBackend::bundledExtension, nullptr}};
};

TEST_F(RecordBackendTest, ActivationWithoutARecordWaitsForApprovalUntilTheRecordAppears) {
    auto delegate = std::make_shared<LineDelegate>(OSSystemExtensionReplacementAction::cancel);
    const auto request = submit(true, delegate);
    EXPECT_EQ(delegate->waitFor(1), std::vector<std::string>{"approval com.example.ext"});

    // Three polls fall due without a record. The empty block then runs behind callbacks already
    // queued, so a completion sent too early would be among the lines counted next.
    clock->advance(RecordBackend::approvalPollInterval * 3);
    queue.sync([] {});
    EXPECT_EQ(delegate->waitFor(1).size(), 1u) << "no completion before the record exists";

    // Writing the record directly stands for the user's approval.
    ASSERT_TRUE(RecordBackend::setActiveExtension(identifier,
                                                  OSSystemExtensionProperties{identifier, "7", "1.2", "/x"}));
    // One advance may come before the backend has set its next poll, so the clock is moved again
    // until the second line shows, at most 200 times.
    for (int tick = 0; tick < 200 && delegate->waitFor(0).size() < 2; ++tick)
        clock->advance(RecordBackend::approvalPollInterval);
    EXPECT_EQ(delegate->waitFor(2), (std::vector<std::string>{"approval com.example.ext", "result 0"}));
}

TEST_F(RecordBackendTest, ActivationOverARecordAsksTheDelegateAndKeepsOrReplacesTheRecord) {
    struct Case {
        OSSystemExtensionReplacementAction answer;
        std::string recordedBuildAfter;
    };
    // Both answers end in "result 0"; only the record tells them apart. With cancel build 7 stays,
    // with replace build 8 of the bundle takes its place.
    for (const Case& c : {Case{OSSystemExtensionReplacementAction::cancel, "7"},
                          Case{OSSystemExtensionReplacementAction::replace, "8"}}) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        ASSERT_TRUE(RecordBackend::setActiveExtension(
            identifier, OSSystemExtensionProperties{identifier, "7", "1.2", "/x"}));
        writeBundledExtension("1.3", "8");
        auto delegate = std::make_shared<LineDelegate>(c.answer);
        submit(true, delegate);
        EXPECT_EQ(delegate->waitFor(2), (std::vector<std::string>{"replace 1.2(7) by 1.3(8)", "result 0"}));
        // Read as soon as the result has arrived: the record must already be in its final state by
        // then.
        const auto record = RecordBackend::activeExtension(identifier);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->bundleVersion, c.recordedBuildAfter);
    }
}

TEST_F(RecordBackendTest, ActivationOverARecordFailsWhenTheApplicationCarriesNoExtension) {
    ASSERT_TRUE(RecordBackend::setActiveExtension(identifier,
                                                  OSSystemExtensionProperties{identifier, "7", "1.2", "/x"}));
    // This delegate would agree to a replacement, yet the first line is the error: without a
    // bundled extension there is nothing to offer, and the question is not put.
    auto delegate = std::make_shared<LineDelegate>(OSSystemExtensionReplacementAction::replace);
    submit(true, delegate);
    EXPECT_EQ(
        delegate->waitFor(1),
        std::vector<std::string>{"error The application does not carry the extension com.example.ext."});
}

TEST_F(RecordBackendTest, DeactivationRemovesTheRecordAndCompletes) {
    ASSERT_TRUE(RecordBackend::setActiveExtension(identifier,
                                                  OSSystemExtensionProperties{identifier, "7", "1.2", "/x"}));
    // A second entry shows that removing one leaves its neighbours in the record.
    ASSERT_TRUE(RecordBackend::setActiveExtension(
        "com.example.other", OSSystemExtensionProperties{"com.example.other", "1", "1", "/y"}));
    auto delegate = std::make_shared<LineDelegate>(OSSystemExtensionReplacementAction::cancel);
    submit(false, delegate);
    EXPECT_EQ(delegate->waitFor(1), std::vector<std::string>{"result 0"});
    EXPECT_FALSE(RecordBackend::activeExtension(identifier));
    EXPECT_TRUE(RecordBackend::activeExtension("com.example.other")) << "other records stay";
}

// An activation asked for while a deactivation was still under way (an
// uninstall given up) was answered from the record the deactivation was
// about to remove: it reported the extension active, and the record was gone
// a moment later. It is taken after the deactivation, and finds no record.
TEST_F(RecordBackendTest, AnActivationAskedForDuringADeactivationIsTakenAfterIt) {
    ASSERT_TRUE(RecordBackend::setActiveExtension(identifier,
                                                  OSSystemExtensionProperties{identifier, "7", "1.2", "/x"}));
    // The bundle carries the extension at the recorded version, so the activation cannot fail for
    // want of one. The approval line can then only mean that it found no record.
    writeBundledExtension("1.2", "7");
    auto deactivating = std::make_shared<LineDelegate>(OSSystemExtensionReplacementAction::cancel);
    auto activating = std::make_shared<LineDelegate>(OSSystemExtensionReplacementAction::cancel);
    // Nothing waits between the two submissions, so the activation is handed over while the
    // deactivation may still be running.
    submit(false, deactivating);
    submit(true, activating);
    EXPECT_EQ(deactivating->waitFor(1), std::vector<std::string>{"result 0"});
    EXPECT_EQ(activating->waitFor(1), std::vector<std::string>{"approval com.example.ext"});
    EXPECT_FALSE(RecordBackend::activeExtension(identifier));
}

// The record's writer is the service: a replacement it refuses fails the
// request with its reason and leaves the record.
TEST_F(RecordBackendTest, AReplacementTheServiceRefusesFailsAndKeepsTheRecord) {
    const OSSystemExtensionProperties older{identifier, "7", "1.2", "/x"};
    ASSERT_TRUE(RecordBackend::setActiveExtension(identifier, older));
    writeBundledExtension("1.3", "8");
    // From here the service finds no installed application for this process. The record above was
    // set directly, without asking the service.
    installed = false;
    auto delegate = std::make_shared<LineDelegate>(OSSystemExtensionReplacementAction::replace);
    submit(true, delegate);
    // The delegate is asked before the service is, so its consent comes first and the refusal
    // second.
    EXPECT_EQ(
        delegate->waitFor(2),
        (std::vector<std::string>{"replace 1.2(7) by 1.3(8)",
                                  "error Not permitted: only an application installed in /Applications, "
                                  "root's alone, may activate the extensions it carries."}));
    EXPECT_EQ(RecordBackend::activeExtension(identifier), older);
}

TEST(SystemExtensionDriverTest, EveryCallReachesTheDelegateOnTheRequestsQueue) {
    Driver driver;
    DispatchQueue queue("test.sysext.driver");
    // The driver lives on the stack, so the deleter does nothing. The manager is declared after it
    // and is destroyed first.
    OSSystemExtensionManager manager(std::shared_ptr<Backend>(&driver, [](Backend*) {}));
    auto delegate = std::make_shared<LineDelegate>(OSSystemExtensionReplacementAction::replace);
    const auto request = OSSystemExtensionRequest::activationRequestForExtension(identifier, queue);
    request->setDelegate(delegate);
    manager.submitRequest(request);
    ASSERT_TRUE(driver.waitForRequests(1));
    EXPECT_EQ(driver.lastRequest(), request);

    Driver::needUserApproval(request);
    // The answer comes back through the queue; get() below blocks until the delegate has given it.
    const auto answer =
        Driver::offerReplacement(request, {identifier, "1", "1.0", ""}, {identifier, "2", "2.0", ""});
    EXPECT_EQ(answer.get(), OSSystemExtensionReplacementAction::replace);
    // Driver passes on both endings of the same request, so one request can exercise the two
    // callbacks. This result's number is 1, hence "result 1".
    Driver::complete(request, OSSystemExtensionRequestResult::willCompleteAfterReboot);
    Driver::fail(request, "chosen text");
    EXPECT_EQ(delegate->waitFor(4),
              (std::vector<std::string>{"approval com.example.ext", "replace 1.0(1) by 2.0(2)", "result 1",
                                        "error chosen text"}));

    // The former delegate would have answered replace, so cancel shows that the default was used.
    request->setDelegate({});
    EXPECT_EQ(Driver::offerReplacement(request, {}, {}).get(), OSSystemExtensionReplacementAction::cancel)
        << "a request without a delegate is cancelled";
}

}  // namespace
}  // namespace qm::sysext
