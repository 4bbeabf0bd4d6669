/*
 * Runs updates against a local HTTPS test server and checks what is left in its request list, the
 * log, the delegate's calls and the download folder. In the main fixture a test first sets the
 * server's answers, then creates the manager around recording collaborators, then runs a check and
 * waits for idle before it looks at anything. Time comes from a manual clock, so the hourly check
 * and the waits between kills move only when a test advances it. The version and extraction tests
 * call the manager's static steps directly, and the last fixture drives the closing of the main
 * application on its own.
 */
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include <QMessageBox>

#include "platform/dispatch/RunLoop.h"
#include "platform/root/Base64.h"
#include "platform/root/SystemPath.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/testing/ZipArchiveWriter.h"
#include "shared/server/QMServerSettings.h"
#include "shared/ui/QtAlertPresenter.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/UpdateManager.h"
#include "ui-agent/testing/RecordingUpdateDelegates.h"

namespace qm::uiagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingMainApplicationControl;
using test::RecordingUpdateManagerDelegate;

// An empty optional leaves its key out of Info.plist altogether, which is different from an empty
// string under the key.
struct BundleVersion {
    std::optional<std::string> version;
    std::optional<std::string> build;
};

// Quillmark.app in `folder` with a program and the version keys given.
fs::path updateTestBundle(const fs::path& folder, const BundleVersion& version) {
    const fs::path bundle = folder / "Quillmark.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/Quillmark") << "#!/bin/sh\nexit 0\n";
    ::chmod((bundle / "Contents/MacOS/Quillmark").c_str(), 0755);
    // These two keys are written in every case, so a bundle without version keys still has a
    // well-formed plist and tests the missing keys alone.
    std::string keys =
        "<key>CFBundleExecutable</key><string>Quillmark</string>"
        "<key>CFBundleIdentifier</key><string>com.quillmark.app</string>";
    if (version.version)
        keys += "<key>CFBundleShortVersionString</key><string>" + *version.version + "</string>";
    if (version.build) keys += "<key>CFBundleVersion</key><string>" + *version.build + "</string>";
    std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc)
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" << keys
        << "</dict></plist>";
    return bundle;
}

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a failed
// comparison and not as an exception.
std::string updateTestRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The character is taken as unsigned because std::toupper is undefined for negative values other
// than EOF.
std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The installed application under a temporary system root.
class InstalledApplication {
  public:
    // The temporary root is a member, so it is in place before this body runs and the bundle path
    // is looked up.
    explicit InstalledApplication(const BundleVersion& version) { install(version); }
    void install(const BundleVersion& version) const {
        // The old bundle goes first, so nothing of the version installed before can mix with the
        // new one.
        fs::remove_all(bundle());
        // The helper adds Quillmark.app itself, so it is given the folder that holds the bundle,
        // not the bundle.
        updateTestBundle(fs::path(bundle()).parent_path(), version);
    }
    static std::string bundle() { return systemPath(installed::applicationBundle); }

  private:
    qm::test::TemporarySystemRoot root_;
};

// Each row installs one version, builds another as the download and compares the two. The build
// decides only when the versions are equal, and the first-version result is for downgrades alone:
// 3.0 build 120 to 121 is a plain upgrade, while 121 to 120 is a downgradeWithV1Protocol, since
// 3.0 is below 3.1.
TEST(UpdateManagerVersionTest, VersionsAndBuildsCompareNumerically) {
    qm::test::TemporaryDirectory folder;
    InstalledApplication installed({"4.0", "120"});
    using R = VersionCompareResult;
    // Some rows sit on a boundary. As text "4.2.10" sorts before "4.2.9", so the first two fail
    // unless the parts are compared as numbers. A downgrade to exactly 3.1 stays a plain
    // downgrade, because only versions below 3.1 take the other result.
    const struct Case {
        BundleVersion installed;
        BundleVersion downloaded;
        R result;
    } cases[] = {
        {{"4.2.10", "1"}, {"4.2.9", "1"}, R::downgrade},
        {{"4.2.9", "1"}, {"4.2.10", "1"}, R::upgrade},
        {{"4.0", "120"}, {"4.0", "121"}, R::upgrade},
        {{"4.0", "121"}, {"4.0", "120"}, R::downgrade},
        {{"3.0", "120"}, {"3.0", "121"}, R::upgrade},
        {{"3.0", "121"}, {"3.0", "120"}, R::downgradeWithV1Protocol},
        {{"4.0", "1"}, {"3.0.5", "1"}, R::downgradeWithV1Protocol},
        {{"4.0", "1"}, {"3.1", "1"}, R::downgrade},
        {{"4.0", "1"}, {"4.0", "1"}, R::same},
        {{"3.10", "1"}, {"3.9", "1"}, R::downgrade},
        // Missing keys count as "0.0" and "0".
        {{std::nullopt, std::nullopt}, {"0.0", "0"}, R::same},
        {{"0.0", "0"}, {std::nullopt, "1"}, R::upgrade},
        {{"1.0", "5"}, {std::nullopt, std::nullopt}, R::downgradeWithV1Protocol},
    };
    int index = 0;
    for (const auto& c : cases) {
        installed.install(c.installed);
        // Every row gets a numbered folder of its own, "1" to "13", so no download is built over
        // an earlier one.
        const fs::path downloaded = folder.path() / std::to_string(++index);
        const fs::path bundle = updateTestBundle(downloaded, c.downloaded);
        // In the failure text a dash marks a key that the row leaves out.
        EXPECT_EQ(UpdateManager::compareVersions(bundle.string()), c.result)
            << c.installed.version.value_or("-") << "/" << c.installed.build.value_or("-") << " to "
            << c.downloaded.version.value_or("-") << "/" << c.downloaded.build.value_or("-");
    }
    // A bundle whose Info.plist cannot be read names its path.
    try {
        // The installed bundle of the last row is still there and readable, so the error can only
        // come from the missing download.
        UpdateManager::compareVersions(folder / "Missing.app");
        ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.errorCase(), UpdateError::Case::versionCheck);
        // The slash binds tighter than the plus, so folder and name are joined to a path before
        // the sentence is put together.
        EXPECT_EQ(std::string(error.what()),
                  "Cannot check version of Quillmark at path " + folder / "Missing.app");
    }
}

class UpdateManagerTest : public ::testing::Test {
  protected:
    // The values set here come back in the requests: the update path "beta" as a header and as a
    // part of the download path, the computer id in the query. The space in the id makes the
    // percent encoding visible, as "computer%201".
    UpdateManagerTest() {
        storage->setUpdatePath("beta");
        ComputerRegisterInfo info;
        info.computerId = "computer 1";
        info.authKey = "key";
        storage->setComputerRegisterInfo(info);
    }
    // An update runs on its own thread and uses the server, the temporary folder and the scoped
    // logger, so it has to end before the members go. The queue is drained while the recording
    // presenter is still set, so that a late alert does not reach the next test.
    void TearDown() override {
        if (manager) {
            EXPECT_TRUE(manager->waitUntilIdle(30s));
            // A failure alert queued by the last update.
            drainMainQueue();
        }
    }

    // Static because a member initializer calls it while the fixture is still being built. The
    // server's own CA file goes with the host, so TLS verification can succeed against its
    // certificate.
    static std::shared_ptr<const QMServerSettings> settingsFor(const qm::test::TestServerProcess& server) {
        QMServerSettings settings;
        settings.updateHost = "127.0.0.1:" + std::to_string(server.httpsPort());
        settings.caFile = server.caFile().string();
        return std::make_shared<const QMServerSettings>(settings);
    }

    // No network is given, so the manager makes its own libcurl client and the requests really go
    // over HTTPS. Collaborators are handed over at creation, so a test that replaces one has to do
    // it before this call. The manager holds the delegate weakly; the fixture's pointer keeps it
    // alive.
    void makeManager(bool withDelegate = true) {
        UpdateManager::Collaborators collaborators;
        collaborators.storage = storage;
        collaborators.mainApplication = mainApplication;
        collaborators.clock = clock;
        manager = UpdateManager::create(collaborators);
        if (withDelegate) manager->setDelegate(delegate);
    }

    // An archive of Quillmark.app at that version, as the server sends it.
    std::string archiveOf(const BundleVersion& version) {
        // The counter gives each archive its own source folder and file name, so one test can
        // build several without mixing their contents.
        const fs::path source = work.path() / ("source-" + std::to_string(++archives));
        updateTestBundle(source, version);
        QMArchiver::createArchive(source.string(), work.path().string(),
                                  "update-" + std::to_string(archives));
        return updateTestRead(work / ("update-" + std::to_string(archives) + ".zip"));
    }
    // The digest is taken from a file, so the bytes are written out first. The same file is
    // truncated and used again at each call, which is why this belongs on one thread at a time.
    std::string digestOf(const std::string& bytes) {
        const std::string path = work / "digest-input";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return QMFileDigest::sha256Hex(path);
    }
    // The hash and the archive are separate arguments so that a test can make them disagree. One
    // call sets the hash that checks are answered with and scripts one download entry, held back
    // by delayMs when that is not zero.
    void serve(const std::string& hash, const std::string& archive, int delayMs = 0) {
        server.loadState(nlohmann::json{{"updateCheck", hash}}.dump());
        // The archive is binary and JSON strings hold text, so it travels as Base64.
        nlohmann::json entry = {{"endpoint", "updateDownload"}, {"bodyBase64", base64Encode(archive)}};
        if (delayMs) entry["delayMs"] = delayMs;
        server.script(entry.dump());
    }
    // Runs one check to its end.
    void checkAndWait() {
        // The check only starts the update, so what it did may be looked at only after the wait. A
        // failed ASSERT leaves this helper, not the test that called it.
        manager->checkForUpdate();
        ASSERT_TRUE(manager->waitUntilIdle(30s));
    }
    std::vector<std::string> endpoints() const {
        std::vector<std::string> names;
        for (const auto& request : server.requests()) names.push_back(request.endpoint);
        return names;
    }
    // Compares the whole message at the given level, so a test that knows only the start of a line
    // has to search the messages itself.
    bool logged(const std::string& level, const std::string& message) const {
        const auto messages = logger->messages(level);
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    // The downloads' private folders left in the temporary folder (the
    // test's other folders live there too).
    std::size_t downloadsLeft() const {
        // Counts by the name's prefix. Zero after an update means that its private folder is gone,
        // whichever way the update ended.
        std::size_t left = 0;
        for (const auto& item : fs::directory_iterator(downloads.path()))
            left += item.path().filename().string().starts_with("quillmark-update-") ? 1 : 0;
        return left;
    }

    // The order of these members matters. The download folder comes before the TMPDIR value that
    // names it, the server before the settings that need its port, and the logger and presenter
    // before the scopes that install them. The manager is declared after all of them, so it is
    // destroyed before them.
    qm::test::TemporaryDirectory work;
    qm::test::TemporaryDirectory downloads;
    qm::test::ScopedEnvironmentVariable tmpdir{"TMPDIR", downloads.path().string()};
    InstalledApplication installed{{"4.0", "120"}};
    qm::test::TestServerProcess server{qm::test::TestServerProcess::Options::withHttps()};
    ScopedServerSettings scopedSettings{settingsFor(server)};
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionStorage> storage = std::make_shared<SessionStorage>(std::nullopt);
    std::shared_ptr<RecordingUpdateManagerDelegate> delegate =
        std::make_shared<RecordingUpdateManagerDelegate>();
    std::shared_ptr<RecordingMainApplicationControl> mainApplication =
        std::make_shared<RecordingMainApplicationControl>();
    std::shared_ptr<UpdateManager> manager;
    int archives = 0;
};

TEST_F(UpdateManagerTest, AHashEqualToTheSavedOneCostsOneRequestAndNoDiskWrite) {
    // The hash only has to be well formed and equal to the saved one. It does not match the
    // archive served below, which is not asked for.
    const std::string hash = digestOf("anything");
    delegate->setSavedHash(hash);
    serve(hash, archiveOf({"4.0", "121"}));
    makeManager();
    checkAndWait();

    EXPECT_EQ(endpoints(), std::vector<std::string>{"updateCheck"});
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.query, "ComputerId=computer%201");
    EXPECT_EQ(request.header("Filename"), "quillmark.app.zip");
    EXPECT_EQ(request.header("CPU"), "Mac");
    EXPECT_EQ(request.header("UpdatePath"), "beta");
    EXPECT_TRUE(logged("debug", "Update Manager: Got update hash " + hash + ", saved hash " + hash));
    EXPECT_TRUE(logged("debug", "Update Manager: No update available."));
    EXPECT_TRUE(logged("info", "Update Manager: No update available"));
    EXPECT_EQ(downloadsLeft(), 0u);
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
}

// The check request itself fails: its line, then the end of the update;
// nothing is downloaded and nothing written.
TEST_F(UpdateManagerTest, AFailedCheckWritesItsLineThenEndsTheUpdate) {
    server.scriptAnswer("updateCheck", 500, "unavailable");
    makeManager();
    checkAndWait();
    EXPECT_EQ(endpoints(), std::vector<std::string>{"updateCheck"});
    // Debug lines are left out, so the test holds the order of the other levels without depending
    // on diagnostic output.
    std::vector<std::string> lines;
    for (const auto& line : logger->lines())
        if (line.level != "debug") lines.push_back(line.level + " " + line.message);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "info Update Manager: Checking for update...");
    // The reason after this prefix comes from the failed request and is not fixed here; the next
    // check only asks that there is one.
    EXPECT_TRUE(lines[1].starts_with("error Update Manager: Cannot check for update. ")) << lines[1];
    EXPECT_GT(lines[1].size(), std::string("error Update Manager: Cannot check for update. ").size());
    EXPECT_EQ(lines[2], "info Update Manager: No update available");
    EXPECT_EQ(downloadsLeft(), 0u);
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
}

// Checks arrive from the hourly scheduler, the global queue and the main
// queue at the same moment. Each swaps the task under the lock and a new
// update starts only once the one it replaced has ended: one update at a
// time, the cancelled ones leave nothing behind, and the last one installs.
TEST_F(UpdateManagerTest, ChecksFromSeveralQueuesAtOnceRunOneUpdateAtATime) {
    // There are thirteen checks, four from each of three threads and one from the test's own. The
    // download answer is scripted for a hundred uses, so it cannot run out however many updates
    // get that far before they are replaced.
    const std::string archive = archiveOf({"5.0", "1"});
    const std::string hash = digestOf(archive);
    server.loadState(nlohmann::json{{"updateCheck", hash}}.dump());
    server.script(
        nlohmann::json{{"endpoint", "updateDownload"}, {"bodyBase64", base64Encode(archive)}, {"times", 100}}
            .dump());
    std::atomic<int> handingOver{0};
    std::atomic<int> mostAtOnce{0};
    delegate->setOnHandOver([&](const std::string& path) {
        // Raises the recorded peak without a lock. When the exchange fails it loads the current
        // peak into `most`, and the loop ends once that is no lower than `now`. Two overlapping
        // hand-overs would count 2 against a peak of 1 and store 2, which fails the check for 1
        // below.
        const int now = ++handingOver;
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
        // The handed bundle is whole while the agent would copy it.
        EXPECT_TRUE(fs::exists(fs::path(path) / "Contents/Info.plist")) << path;
        --handingOver;
    });
    makeManager();
    std::vector<std::thread> queues;
    for (int queue = 0; queue < 3; ++queue)
        queues.emplace_back([&] {
            for (int check = 0; check < 4; ++check) manager->checkForUpdate();
        });
    manager->checkForUpdate();
    for (auto& queue : queues) queue.join();
    ASSERT_TRUE(manager->waitUntilIdle(60s));
    // The callback refers to the counters of this test body, so it is taken out before they go out
    // of scope.
    delegate->setOnHandOver({});

    EXPECT_EQ(mostAtOnce.load(), 1);
    EXPECT_EQ(delegate->storedHash(), hash);
    // How many updates reach the hand-over before they are replaced depends on timing, so the test
    // fixes the form of each call and not their number.
    const auto calls = delegate->calls();
    EXPECT_FALSE(calls.empty());
    for (const auto& call : calls)
        EXPECT_TRUE(call.ends_with(" upgrade") || call == "saveUpdateHash " + hash) << call;
    // Being replaced is not a failure: a cancelled update must not be logged as one that could not
    // be installed.
    for (const auto& line : logger->messages("error"))
        EXPECT_FALSE(line.starts_with("Update Manager: Cannot update Quillmark.")) << line;
    EXPECT_EQ(downloadsLeft(), 0u);
}

TEST_F(UpdateManagerTest, AnAnswerThatIsNoDigestDownloadsNothing) {
    makeManager();
    // Each answer breaks one rule for a SHA-256 in hex: empty, one character short, one too long,
    // the right length with a "g" in it, and the right length in spaces. A check of the length
    // alone would let the last two through.
    for (const std::string& answer : {std::string(""), std::string(63, 'a'), std::string(65, 'a'),
                                      std::string(63, 'a') + "g", std::string(64, ' ')}) {
        // Clears the requests of the round before, so the list below holds this round's single
        // request.
        server.reset();
        serve(answer, archiveOf({"4.0", "121"}));
        checkAndWait();
        EXPECT_EQ(endpoints(), std::vector<std::string>{"updateCheck"}) << "\"" << answer << "\"";
    }
    EXPECT_EQ(
        logger->messages("error"),
        std::vector<std::string>(5, "Update Manager: Cannot update Quillmark. Update hash is not valid."));
    EXPECT_EQ(downloadsLeft(), 0u);
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
}

TEST_F(UpdateManagerTest, AProvenArchiveIsExtractedAndHandedOver) {
    // Only the build is higher, 121 against the installed 120, and that is enough for an upgrade.
    const std::string archive = archiveOf({"4.0", "121"});
    const std::string hash = digestOf(archive);
    // The server's digest in capitals proves the same archive.
    serve(upperCased(hash), archive);
    // The saved hash is compared as text, exactly: in other letters it is
    // another answer, and the update goes on.
    delegate->setSavedHash(hash);
    std::string handedVersion;
    // The bundle has to be read inside the callback, because the download folder is removed once
    // the update ends.
    delegate->setOnHandOver([&](const std::string& path) {
        handedVersion = updateTestRead(fs::path(path) / "Contents/Info.plist");
        EXPECT_EQ(fs::path(path).filename(), "Quillmark.app");
        EXPECT_EQ(fs::path(path).parent_path().filename(), "QuillmarkUpdate");
        // The archive stays beside it for the agent to prove against the server's hash.
        EXPECT_EQ(digestOf(updateTestRead(fs::path(path).parent_path().parent_path() / "quillmark.app.zip")),
                  hash);
    });
    makeManager();
    checkAndWait();

    EXPECT_EQ(endpoints(), (std::vector<std::string>{"updateCheck", "updateDownload"}));
    EXPECT_EQ(server.requests().at(1).path, "/repository/mac/beta/quillmark.app.zip");
    // Stops the test here when a call is missing, since the lines below index both.
    ASSERT_EQ(delegate->calls().size(), 2u);
    EXPECT_TRUE(delegate->calls()[0].ends_with("/QuillmarkUpdate/Quillmark.app upgrade"))
        << delegate->calls()[0];
    // The hash is stored in the letters the server used. Saved hashes are compared as text, so a
    // lower-case copy would make the same answer look new at the next check.
    EXPECT_EQ(delegate->calls()[1], "saveUpdateHash " + upperCased(hash));
    EXPECT_NE(handedVersion.find("<string>121</string>"), std::string::npos);
    // A listing with no kill after it means that nothing was running. The launch follows the
    // hand-over all the same.
    EXPECT_EQ(mainApplication->calls(), (std::vector<std::string>{"list", "launch"}));
    // Both versions read 4.0 because this line leaves out the build, the one thing that differs
    // here.
    EXPECT_TRUE(
        logged("info", "Update Manager: Current Quillmark version 4.0. Downloaded Quillmark version 4.0."));
    EXPECT_TRUE(logged("debug", "Update Manager: Downloaded version used for: upgrade"));
    EXPECT_TRUE(
        logged("info", "Update Manager: Downloading update at path: /repository/mac/beta/quillmark.app.zip"));
    EXPECT_TRUE(logged("info", "Update Manager: Quillmark updated to new version. Waiting for restart..."));
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
    // Nothing of the download stays behind.
    EXPECT_EQ(downloadsLeft(), 0u);
}

TEST_F(UpdateManagerTest, ATamperedArchiveIsDeletedUnextractedAndNotHandedOver) {
    const std::string archive = archiveOf({"4.0", "121"});
    // The hash belongs to one archive and the body is another. Version 9.0 would pass as an
    // upgrade, so the mismatch of the hash is the only thing that can end this update.
    serve(digestOf(archive), archiveOf({"9.0", "1"}));
    makeManager();
    checkAndWait();

    EXPECT_EQ(endpoints(), (std::vector<std::string>{"updateCheck", "updateDownload"}));
    EXPECT_TRUE(logged(
        "error", "Update Manager: Cannot update Quillmark. Downloaded update does not match its hash."));
    for (const auto& line : logger->lines()) EXPECT_EQ(line.message.find("Uniziping"), std::string::npos);
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
    // Not even a listing: the user's application is left alone until the archive has been proven.
    EXPECT_EQ(mainApplication->calls(), std::vector<std::string>{});
    EXPECT_EQ(downloadsLeft(), 0u);
    EXPECT_EQ(delegate->storedHash(), std::nullopt);
}

TEST_F(UpdateManagerTest, DownloadAndExtractionFailuresEndTheUpdateWithTheirDescription) {
    // One manager goes through all three failures, so the test also shows that a failed update
    // does not block the next check. The three hashes differ, so none is skipped as an update
    // already declined.
    makeManager();
    // Not found on the update server.
    server.loadState(nlohmann::json{{"updateCheck", std::string(64, 'a')}}.dump());
    server.scriptAnswer("updateDownload", 404, "missing");
    checkAndWait();
    EXPECT_TRUE(logged("error", "Update Manager: Cannot update Quillmark. Server is unreachable"));

    // Proven, but leaving the folder: the extraction's reason.
    const std::string hostile = work / "hostile.zip";
    // The hash served is that of this very archive, so it passes the proof and it is the
    // extraction that has to refuse the entry.
    qm::test::writeZipArchive(hostile, {qm::test::zipFileEntry("../escape", "x")});
    serve(digestOf(updateTestRead(hostile)), updateTestRead(hostile));
    checkAndWait();
    EXPECT_TRUE(logged("error",
                       "Update Manager: Cannot update Quillmark. The archive entry \"../escape\" leaves "
                       "the destination folder"));
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
    EXPECT_EQ(downloadsLeft(), 0u);

    // Proven, but without an application inside.
    const std::string empty = work / "empty.zip";
    // This archive is proven and unpacks, but holds no Quillmark.app. The update then ends at the
    // version comparison, which finds no Info.plist to read.
    qm::test::writeZipArchive(empty, {qm::test::zipFileEntry("readme", "x")});
    serve(digestOf(updateTestRead(empty)), updateTestRead(empty));
    checkAndWait();
    const auto errors = logger->messages("error");
    ASSERT_FALSE(errors.empty());
    // The path lies in a temporary folder whose name changes from run to run, so only the text
    // before it is compared.
    EXPECT_TRUE(errors.back().starts_with(
        "Update Manager: Cannot update Quillmark. Cannot check version of Quillmark at path "))
        << errors.back();
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
}

TEST_F(UpdateManagerTest, TheSameVersionIsNotHandedOverNorItsHashStored) {
    const std::string archive = archiveOf({"4.0", "120"});
    serve(digestOf(archive), archive);
    makeManager();
    checkAndWait();
    EXPECT_TRUE(logged("info", "Update Manager: Downloaded version has same version as current App"));
    // Storing a hash is recorded as a call too, so an empty list covers both the hand-over and the
    // hash.
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
    EXPECT_EQ(mainApplication->calls(), std::vector<std::string>{});
}

// The user's application, closed for the hand-over, stayed closed after a
// refusal, and the same refused update was downloaded, handed over and
// alerted at every later check. It is tried again once the server answers
// another hash.
TEST_F(UpdateManagerTest, ARefusedHandOverShowsTheAlertRestartsTheApplicationAndWaitsForAnotherUpdate) {
    // Version 3.0.5 is below 3.1 and the installed one is 4.0, so the hand-over carries
    // downgradeWithV1Protocol.
    const std::string archive = archiveOf({"3.0.5", "1"});
    serve(digestOf(archive), archive);
    delegate->setHandOverAnswer(false);
    makeManager();
    checkAndWait();

    // One call means that the hand-over was not followed by saveUpdateHash. A refused hash must
    // not be stored as installed.
    ASSERT_EQ(delegate->calls().size(), 1u);
    EXPECT_TRUE(delegate->calls()[0].ends_with(" downgradeWithV1Protocol"));
    EXPECT_EQ(delegate->storedHash(), std::nullopt);
    EXPECT_TRUE(logged("error", "Update Manager: Error updating Quillmark to new version"));
    EXPECT_EQ(mainApplication->calls(), (std::vector<std::string>{"list", "launch"}));
    // The alert waits for the main queue.
    EXPECT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }, 20s));
    EXPECT_EQ(alerts->alerts(),
              (std::vector<Alert>{{"Update failed", "Error occured while updating Quillmark application",
                                   AlertStyle::critical}}));

    // The server still answers the same hash, so this check ends after its first request: the list
    // grows by one updateCheck and no second download.
    checkAndWait();
    EXPECT_EQ(endpoints(), (std::vector<std::string>{"updateCheck", "updateDownload", "updateCheck"}));
    EXPECT_TRUE(logged("debug", "Update Manager: Update " + digestOf(archive) +
                                    " was not installed before. Waiting for another update."));

    // Another version gives another archive and so another hash, which lifts the hold on the
    // refused one.
    const std::string another = archiveOf({"3.0.6", "1"});
    serve(digestOf(another), another);
    checkAndWait();
    EXPECT_EQ(delegate->calls().size(), 2u);
    EXPECT_EQ(mainApplication->calls(), (std::vector<std::string>{"list", "launch", "list", "launch"}));
    EXPECT_TRUE(runMainLoopUntil([&] { return alerts->alerts().size() == 2; }, 20s));
    // Two alerts have been seen; draining the queue lets a surplus third one appear before the
    // final count.
    drainMainQueue();
    EXPECT_EQ(alerts->alerts().size(), 2u);
}

TEST_F(UpdateManagerTest, TheUpdateFailedAlertScreenshot) {
    const std::string archive = archiveOf({"3.0.5", "1"});
    serve(digestOf(archive), archive);
    delegate->setHandOverAnswer(false);
    makeManager();
    checkAndWait();
    // The screenshot needs a recorded alert, and front() on an empty list is undefined, so the
    // test stops here without one.
    ASSERT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }, 20s));

    // The recorded alert drawn as the real presenter draws it.
    qm::test::testApplication();
    const auto box = QtAlertPresenter::makeMessageBox(alerts->alerts().front());
    // Shown without running a modal loop, so the test keeps control and can pump events until the
    // box is visible.
    box->show();
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return box->isVisible(); }));
    EXPECT_THAT(qm::test::checkScreenshot(
                    *box, "alert-update-failed",
                    {"Update failed", "Error occured while updating Quillmark application", "OK"})
                    .problems,
                ::testing::IsEmpty());
}

TEST_F(UpdateManagerTest, WithoutADelegateEveryAnswerDownloadsAndTheHandOverSucceeds) {
    const std::string archive = archiveOf({"5.0", "1"});
    serve(digestOf(archive), archive);
    makeManager(false);
    checkAndWait();
    EXPECT_EQ(endpoints(), (std::vector<std::string>{"updateCheck", "updateDownload"}));
    // Without a delegate there is no saved hash, so the line ends in a blank after "saved hash"
    // and the answer counts as new.
    EXPECT_TRUE(logged("debug", "Update Manager: Got update hash " + digestOf(archive) + ", saved hash "));
    EXPECT_EQ(mainApplication->calls(), (std::vector<std::string>{"list", "launch"}));
    EXPECT_TRUE(logged("info", "Update Manager: Quillmark updated to new version. Waiting for restart..."));
}

TEST_F(UpdateManagerTest, AMainApplicationThatKeepsRunningIsNeverHandedOver) {
    // The list has a single entry, and every later listing repeats it, so process 41 still runs
    // after each kill. It is set before makeManager, which passes the control on.
    mainApplication =
        std::make_shared<RecordingMainApplicationControl>(std::vector<std::vector<pid_t>>{{41}});
    const std::string archive = archiveOf({"5.0", "1"});
    serve(digestOf(archive), archive);
    makeManager();
    manager->checkForUpdate();
    // The five waits move only with the manual clock.
    while (!manager->waitUntilIdle(5ms)) clock->advance(UpdateManager::closeWait);
    // Five attempts with a wait of two seconds each make ten seconds on the manual clock, which
    // the loop above moves forward in steps of one wait.
    EXPECT_TRUE(
        logged("error", "Update Manager: Could not terminate Quillmark application after 5 attempts."));
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
    EXPECT_EQ(delegate->storedHash(), std::nullopt);
}

TEST_F(UpdateManagerTest, ASecondCheckCancelsASlowDownloadAndRunsItself) {
    const std::string archive = archiveOf({"5.0", "1"});
    // The first download is held back long enough to be overtaken.
    serve(digestOf(archive), archive, 60'000);
    // This second download entry has no delay; it is there for the update that replaces the first.
    server.script(
        nlohmann::json{{"endpoint", "updateDownload"}, {"bodyBase64", base64Encode(archive)}}.dump());
    makeManager();
    manager->checkForUpdate();
    // The second request is the held-back download, so from here on the next check is sure to
    // cancel an update in the middle of its transfer.
    server.waitForRequests(2);
    manager->checkForUpdate();
    // The bound of 30 seconds is shorter than the 60 seconds the server holds the first download
    // back. It can be met only if cancelling ends the transfer early.
    ASSERT_TRUE(manager->waitUntilIdle(30s));

    EXPECT_TRUE(logged("info", "Update Manager: Update is cancelled."));
    EXPECT_EQ(endpoints(),
              (std::vector<std::string>{"updateCheck", "updateDownload", "updateCheck", "updateDownload"}));
    // Two calls, one hand-over and one stored hash, both from the second update; the cancelled one
    // got no further than its download.
    ASSERT_EQ(delegate->calls().size(), 2u);
    EXPECT_EQ(delegate->calls()[1], "saveUpdateHash " + digestOf(archive));
}

TEST_F(UpdateManagerTest, StartChecksAtOnceAndEveryHourStopEndsIt) {
    // With an empty update path a check writes one waiting line and sends nothing, so checks can
    // be counted in the log alone.
    storage->setUpdatePath("");
    // The scheduler gets a queue of the test's own, so that the test can wait for it at the end.
    DispatchQueue queue("update-manager-test-scheduler");
    UpdateManager::Collaborators collaborators;
    collaborators.storage = storage;
    collaborators.mainApplication = mainApplication;
    collaborators.clock = clock;
    collaborators.schedulerQueue = queue;
    manager = UpdateManager::create(collaborators);
    // Polls for up to 20 seconds, 2000 rounds of 10 ms, because a scheduled check runs on another
    // thread. It accepts more lines than asked for; the exact number is checked at the end.
    const auto waiting = [&](std::size_t count) {
        for (int round = 0; round < 2000; ++round) {
            const auto lines = logger->messages("info");
            if (std::count(lines.begin(), lines.end(), "Update Manager: Waiting for update URL to be set.") >=
                static_cast<long>(count))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    manager->start();
    EXPECT_TRUE(logged("info", "Update Manager: Starting..."));
    EXPECT_TRUE(waiting(1));
    // Exactly one checkInterval, so the second line has to come from the repeated check and not
    // from the start.
    clock->advance(std::chrono::seconds(3600));
    EXPECT_TRUE(waiting(2));

    // "noupdate" switches updating off without a word or a request.
    storage->setUpdatePath("noupdate");
    manager->checkForUpdate();
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_FALSE(logged("info", "Update Manager: Checking for update..."));

    manager->stop();
    EXPECT_TRUE(logged("info", "Update Manager: Stopping..."));
    EXPECT_FALSE(
        logged("error", "Update Manager: Internal error. Stop should be called only from main thread."));

    // Started again and stopped from another thread: the line, and stopped
    // all the same, so the hour passes without a check.
    storage->setUpdatePath("");
    manager->start();
    EXPECT_TRUE(waiting(3));
    std::thread([&] { manager->stop(); }).join();
    EXPECT_TRUE(
        logged("error", "Update Manager: Internal error. Stop should be called only from main thread."));
    clock->advance(std::chrono::seconds(3600));
    // The empty block waits its turn on the scheduler's queue, so a check that the passing hour
    // had put there would have written its line before the count.
    queue.sync([] {});
    const auto lines = logger->messages("info");
    // Two starts and one passed hour make three. A fourth line would mean that the stop from the
    // other thread left the schedule running.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update Manager: Waiting for update URL to be set."), 3);
}

TEST_F(UpdateManagerTest, ALeftoverExtractionFolderIsReplaced) {
    const fs::path download = work.path() / "download";
    fs::create_directories(download / "QuillmarkUpdate/Quillmark.app/Contents");
    // A file that the new archive does not contain. It would survive if the archive were only
    // unpacked over the old folder.
    std::ofstream(download / "QuillmarkUpdate/stale") << "from before";
    const std::string archive = archiveOf({"5.0", "1"});
    std::ofstream(download / "quillmark.app.zip", std::ios::binary) << archive;

    const std::string app = UpdateManager::unzipUpdate((download / "quillmark.app.zip").string());
    EXPECT_EQ(app, (download / "QuillmarkUpdate/Quillmark.app").string());
    EXPECT_FALSE(fs::exists(download / "QuillmarkUpdate/stale"));
    EXPECT_TRUE(fs::exists(download / "quillmark.app.zip"));
    EXPECT_TRUE(fs::exists(download / "QuillmarkUpdate/Quillmark.app/Contents/Info.plist"));
    EXPECT_TRUE(logged("debug", "Update Manager: Removing previously existing update folder " +
                                    (download / "QuillmarkUpdate").string()));
}

// The leftover holds a folder its user may not change, so removing it
// fails. Root may change anything: as root the extraction runs in a child
// that is nobody, on a folder of nobody's.
TEST(UpdateManagerExtractionTest, AnUnremovableLeftoverDoesNotStopTheExtraction) {
    // The test needs a user without root's rights, because root can delete from a folder whatever
    // its mode says.
    constexpr uid_t nobody = 65534;
    qm::test::TemporaryDirectory work;
    const fs::path download = work.path() / "download";
    fs::create_directories(download / "QuillmarkUpdate/locked");
    std::ofstream(download / "QuillmarkUpdate/locked/file") << "kept";
    const fs::path source = work.path() / "source";
    updateTestBundle(source, {"5.0", "1"});
    // The archive lands beside the leftover folder under the name an update gives it. This comes
    // before the mode is changed, while the folders can still be set up freely.
    QMArchiver::createArchive(source.string(), download.string(), "quillmark.app");
    ::chmod((download / "QuillmarkUpdate/locked").c_str(), 0555);
    const std::string archive = (download / "quillmark.app.zip").string();

    // Both halves are needed. The new bundle shows that the extraction worked, and the locked file
    // still being there shows that the removal really failed. An exception becomes false, so that
    // in the forked child it cannot unwind into the test framework.
    const auto extract = [&] {
        try {
            return fs::exists(fs::path(UpdateManager::unzipUpdate(archive)) / "Contents/Info.plist") &&
                   fs::exists(download / "QuillmarkUpdate/locked/file");
        } catch (const std::exception&) {
            return false;
        }
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(extract());
    } else {
        ::chmod(work.path().c_str(), 0755);
        // The child must own the tree to unpack into it. lchown changes a link itself and not what
        // it points to.
        for (const auto& item : fs::recursive_directory_iterator(download))
            ASSERT_EQ(::lchown(item.path().c_str(), nobody, nobody), 0);
        // The iterator visits what is inside the folder but not the folder itself, so that needs
        // its own call.
        ASSERT_EQ(::lchown(download.c_str(), nobody, nobody), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order is fixed: groups, then group id, then user id, because after setuid the
            // process no longer has the right to change the other two. _exit leaves without
            // running the handlers and destructors copied from the parent.
            const bool dropped =
                ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
            ::_exit(dropped && extract() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child can report only through its exit status: 0 when it gave up root and the
        // extraction held, 1 otherwise. The mode is put back afterwards so that the temporary
        // folder can be removed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::chmod((download / "QuillmarkUpdate/locked").c_str(), 0755);
}

class CloseMainApplicationTest : public ::testing::Test {
  protected:
    // Runs the close on its own thread and advances the clock by one wait
    // at a time until it answers; the answer and the waits it took.
    std::pair<bool, int> close(std::vector<std::vector<pid_t>> listings) {
        // A new control for each call, so the recorded calls start empty and a test can close
        // several times in a row.
        control = std::make_shared<RecordingMainApplicationControl>(std::move(listings));
        UpdateManager::Collaborators collaborators;
        collaborators.storage = std::make_shared<SessionStorage>(std::nullopt);
        collaborators.mainApplication = control;
        collaborators.clock = clock;
        const auto manager = UpdateManager::create(collaborators);
        auto answer = std::async(std::launch::async, [&] { return manager->closeMainApplication(); });
        int waits = 0;
        while (answer.wait_for(5ms) != std::future_status::ready) {
            // An attempt's wait is set before its kills: once they show, the
            // clock may move past it.
            const auto calls = control->calls();
            // An attempt is a listing followed directly by a kill. With processes 7 and 8 the
            // calls "list", "kill 7", "kill 8" count as one, since only the first kill stands next
            // to a listing.
            int attempts = 0;
            for (std::size_t index = 0; index + 1 < calls.size(); ++index)
                attempts += calls[index] == "list" && calls[index + 1].starts_with("kill") ? 1 : 0;
            // The clock must not run ahead. A step made before the attempt has set its deadline
            // would not shorten that wait, and the count of waits would come out too high.
            if (waits >= attempts) continue;
            clock->advance(UpdateManager::closeWait);
            ++waits;
        }
        return {answer.get(), waits};
    }

    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingMainApplicationControl> control;
};

TEST_F(CloseMainApplicationTest, FiveAttemptsTwoSecondsApartOnTheClock) {
    // Nothing runs at the first listing, so the answer is true at once, with no kill and no wait.
    EXPECT_EQ(close({{}}), std::make_pair(true, 0));
    EXPECT_EQ(control->calls(), std::vector<std::string>{"list"});

    // Both processes get their kill within one attempt. The listing after the wait is empty, which
    // ends it with true after a single wait.
    EXPECT_EQ(close({{7, 8}, {}}), std::make_pair(true, 1));
    EXPECT_EQ(control->calls(), (std::vector<std::string>{"list", "kill 7", "kill 8", "list"}));

    // The one listing repeats, so 7 never goes away. The fifth attempt is followed by its wait as
    // well, which makes five waits, and then the answer is false without a sixth listing.
    EXPECT_EQ(close({{7}}), std::make_pair(false, 5));
    std::vector<std::string> expected;
    for (int attempt = 0; attempt < 5; ++attempt) expected.insert(expected.end(), {"list", "kill 7"});
    EXPECT_EQ(control->calls(), expected);
    const auto lines = logger->messages("info");
    // The log runs through all three closes: no line when nothing ran, one for the single attempt
    // and five for the last, six in all.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update Manager: Closing Quillmark instances..."),
              1 + 5);
}

}  // namespace
}  // namespace qm::uiagent
