/*
 * Runs the manager against a database file in a temporary folder and a test HTTP server process,
 * checking log lines as closely as return values. The fixture's sink collects what the manager
 * logs, and the tests script an answer, download, then look at the last request to see which
 * version was sent. Database failures are provoked with a broken reference and a dropped table.
 * The final test swaps the network object for a subclass, so it needs no server.
 */
#include "shared/elevation/ElevationConfigurationManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shared/elevation/ElevationUtils.h"
#include "shared/elevation/testing/ElevationConfigurationPrinting.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using nlohmann::json;
using Lines = std::vector<std::pair<OSLogType, std::string>>;

const std::string kPrefix = "Elevation Configuration Manager: ";

// Starts from the built-in configuration and changes its version, so a downloaded one can be told
// from the default, whose version is 2. Going through text gives a json object that tests can
// edit, for instance by erasing a key.
json configurationJSON(std::int64_t version) {
    auto configuration = makeDefaultElevationConfiguration();
    configuration.version = version;
    return json::parse(configuration.toJSON().dump());
}

// The elevation rules document as the server sends it.
std::string document(std::int64_t jsonVersion, const json& configuration) {
    // The configuration is nested as a string, not as an object, hence the two dump() calls. The
    // outer document can therefore be well formed while the inner text fails to decode.
    return json{{"ElevationRuleId", jsonVersion}, {"JSON", configuration.dump()}}.dump();
}

// Gets the decoder's own message for a text, so expected log lines follow the decoder instead of
// repeating its wording. If the text decodes after all, "decoded" comes back and the comparison
// with the logged error fails.
std::string decodeErrorText(const std::string& text) {
    try {
        decodeWithFullErrorDescription<ElevationConfiguration>(text);
    } catch (const JSONDecoderError& error) {
        return error.text();
    }
    return "decoded";
}

class ElevationConfigurationManagerTest : public ::testing::Test {
  protected:
    // Gives the manager the same object it returns, so a test can query the database directly,
    // past the manager's own error handling. The file name matters: the database failure test
    // opens the same file a second time.
    std::shared_ptr<ElevationConfigurationDatabase> openDatabase() {
        auto database =
            std::make_shared<ElevationConfigurationDatabase>(folder / "ElevationConfigurationStorage.db");
        manager.setElevationConfigurationDatabase(database);
        return database;
    }
    Lines lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Clears lines from the set-up steps, since the tests compare the whole log and not just its
    // end.
    void forget() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::optional<ElevationConfigurationManager::Download> download(const std::string& base) {
        return manager.downloadElevationConfiguration(base, "computer-1", "key-1");
    }
    // Reports the Version header of the latest request, or none if no request arrived. A wrong
    // path is recorded as a failure, but the header is still returned.
    std::optional<std::string> sentVersion() {
        const auto requests = server.requests();
        if (requests.empty()) return std::nullopt;
        EXPECT_EQ(requests.back().path, "/api/ElevationRules");
        return requests.back().header("Version");
    }

    test::TestServerProcess server;
    // Initialised from server, so it has to stay declared after it.
    const std::string base = server.httpBaseUrl();
    test::TemporaryDirectory folder;
    // The sink uses mutex_ and lines_, which are declared later and so are built after the manager
    // and destroyed before it. This holds because the manager logs nothing while being constructed
    // or destroyed.
    ElevationConfigurationManager manager{std::make_shared<QMNetworkRequest>(),
                                          [this](OSLogType level, const std::string& line) {
                                              std::lock_guard lock(mutex_);
                                              lines_.emplace_back(level, line);
                                          }};

  private:
    std::mutex mutex_;
    Lines lines_;
};

TEST_F(ElevationConfigurationManagerTest,
       WithoutADatabaseNothingIsReadOrSavedAndTheDownloadSendsVersionZero) {
    EXPECT_EQ(manager.getElevationConfiguration(), std::nullopt);
    manager.saveElevationConfiguration(makeDefaultElevationConfiguration(), 3);
    EXPECT_EQ(lines(),
              (Lines{{OSLogType::error, kPrefix + "Cannot get Elevation Configuration. Database is not "
                                                  "initialized."},
                     {OSLogType::error, kPrefix + "Cannot save Elevation Configuration. Database is not "
                                                  "initialized."}}));

    forget();
    // The document number 11 and the configuration version 6 differ, so mixing up the two fields
    // would show in the checks below.
    server.loadState(json{{"elevationRules", document(11, configurationJSON(6))}}.dump());
    const auto downloaded = download(base);
    EXPECT_EQ(sentVersion(), "0");
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->jsonVersion, 11);
    EXPECT_EQ(downloaded->configuration.version, 6);
    EXPECT_EQ(lines(),
              (Lines{{OSLogType::debug, kPrefix + "Received configuration version - 6, jsonVersion - 11"}}));
    const auto request = server.requests().back();
    EXPECT_EQ(request.header("ComputerId"), "computer-1");
    EXPECT_EQ(request.header("AuthKey"), "key-1");
}

TEST_F(ElevationConfigurationManagerTest, ASavedConfigurationIsReadBackAndItsJsonVersionSent) {
    const auto database = openDatabase();
    // A fresh database holds no configuration, and reading it logs nothing: the list compared
    // after the save has a single line.
    EXPECT_EQ(manager.getElevationConfiguration(), std::nullopt);
    download(base);
    EXPECT_EQ(sentVersion(), "0");

    manager.saveElevationConfiguration(makeDefaultElevationConfiguration(), 7);
    EXPECT_EQ(lines(),
              (Lines{{OSLogType::info, kPrefix + "Configuration saved into database. Version - 2"}}));
    EXPECT_EQ(manager.getElevationConfiguration(), makeDefaultElevationConfiguration());
    EXPECT_EQ(download(base), std::nullopt);  // the server's default answer is empty
    // The 7 is the json version given to the save, not the configuration's own version, 2.
    EXPECT_EQ(sentVersion(), "7");
}

TEST_F(ElevationConfigurationManagerTest, AnAnswerThatGivesNoConfigurationLeavesTheStoredOne) {
    const auto database = openDatabase();
    // Version 4 is stored while the scripted documents carry 9, so a download that wrote to the
    // database would be noticed.
    manager.saveElevationConfiguration(makeDefaultElevationConfiguration(), 4);
    const std::string failed = kPrefix + "Failed to get elevation configuration. ";
    auto missingKey = configurationJSON(9);
    missingKey.erase("rules");
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string base;
        std::optional<std::string> line;  // the error line's start, none for no line
        bool whole = false;               // the line is exactly `line`
    };
    const std::vector<Case> cases{
        {"a document missing one key",
         [&] { server.scriptAnswer("elevationRules", 200, document(9, missingKey)); }, base,
         failed + decodeErrorText(missingKey.dump()), true},
        {"a configuration that is not JSON",
         [&] {
             // The outer document is valid here; only the inner text "{" is broken, so the failure
             // comes from the manager's decoding step.
             server.scriptAnswer("elevationRules", 200, json{{"ElevationRuleId", 9}, {"JSON", "{"}}.dump());
         },
         base, failed + decodeErrorText("{"), true},
        {"no newer configuration", [&] { server.scriptAnswer("elevationRules", 200, ""); }, base,
         std::nullopt},
        {"an error status", [&] { server.scriptAnswer("elevationRules", 500, "oops"); }, base, failed},
        {"an undecodable document", [&] { server.scriptAnswer("elevationRules", 200, "{}"); }, base, failed},
        {"a server that cannot be reached", [] {}, "http://127.0.0.1:9/", failed},
    };
    // The database is not reset between cases, because a correct download leaves it untouched; the
    // log is cleared so that one case's line is not counted in the next.
    for (const auto& c : cases) {
        forget();
        c.script();
        EXPECT_EQ(download(c.base), std::nullopt) << c.name;
        EXPECT_EQ(database->read(), makeDefaultElevationConfiguration()) << c.name;
        EXPECT_EQ(database->getJsonVersion(), 4) << c.name;
        const auto logged = lines();
        if (!c.line) {
            EXPECT_TRUE(logged.empty()) << c.name;
            continue;
        }
        // An assertion that stops the test, since the checks below index the first line.
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_EQ(logged[0].first, OSLogType::error) << c.name;
        if (c.whole) {
            EXPECT_EQ(logged[0].second, *c.line) << c.name;
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It suits the cases where the rest of the message is not fixed here.
            EXPECT_EQ(logged[0].second.rfind(*c.line, 0), 0u) << c.name << ": " << logged[0].second;
        }
    }
}

TEST_F(ElevationConfigurationManagerTest, DatabaseFailuresAreLoggedAndTheDownloadThenSendsVersionZero) {
    const auto database = openDatabase();
    manager.saveElevationConfiguration(makeDefaultElevationConfiguration(), 5);
    forget();

    // A right delegating to a rule that is not there.
    auto broken = makeDefaultElevationConfiguration();
    // The foreign key rejects rule 99, so the write fails and the json version stays 5 instead of
    // becoming 6.
    broken.delegatesMap[0].push_back(99);
    manager.saveElevationConfiguration(broken, 6);
    EXPECT_EQ(lines(), (Lines{{OSLogType::error,
                               QMSQLiteDatabaseError::execError("FOREIGN KEY constraint failed").what()}}));
    EXPECT_EQ(database->getJsonVersion(), 5);

    {
        // A second connection removes the table behind the manager's open database. The block
        // closes that connection before the manager reads again.
        QMSQLiteDatabase other(folder / "ElevationConfigurationStorage.db",
                               {QMSQLiteOpenFlagType::readWrite});
        other.exec("DROP TABLE Version;");
    }
    forget();
    EXPECT_EQ(manager.getElevationConfiguration(), std::nullopt);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, OSLogType::error);
    EXPECT_EQ(logged[0].second, kPrefix + "Failed to fetch Elevation Configuration " +
                                    QMSQLiteDatabaseError::execError("no such table: Version").what());
    // The version can no longer be read, so the download goes ahead with 0; the 5 saved earlier is
    // not remembered outside the database.
    download(base);
    EXPECT_EQ(sentVersion(), "0");
}

TEST_F(ElevationConfigurationManagerTest, TheDefaultConfigurationIsTheBuiltInOne) {
    // No database is opened first, as building the default configuration does not touch one.
    EXPECT_EQ(manager.generateDefaultConfiguration(), makeDefaultElevationConfiguration());
    EXPECT_EQ(lines(),
              (Lines{{OSLogType::info, kPrefix + "Generating default configuration"},
                     {OSLogType::info, kPrefix + "Default Configuration saved into database. Version - 2"}}));
}

// Answers with a document whose configuration text is not UTF-8.
class NotUTF8Network : public QMNetworkRequest {
  public:
    std::optional<QMElevationConfigurationJSON> sendGetElevationConfigurationJSON(
        const std::string&, const std::string&, const std::string&, std::int64_t,
        const QMCancellationToken&) override {
        // A document is present and has a version, so the text alone causes the refusal: the byte
        // FF never occurs in valid UTF-8.
        return QMElevationConfigurationJSON{3, "{\"version\": \xFF}"};
    }
};

TEST(ElevationConfigurationManager, AConfigurationTextThatIsNotUTF8GivesNoneSilently) {
    Lines logged;
    ElevationConfigurationManager manager(
        std::make_shared<NotUTF8Network>(),
        [&](OSLogType level, const std::string& line) { logged.emplace_back(level, line); });
    EXPECT_EQ(manager.downloadElevationConfiguration("http://127.0.0.1:9/", "c", "k"), std::nullopt);
    // The empty log separates this case from a decoding failure, which would have written an error
    // line.
    EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace qm
