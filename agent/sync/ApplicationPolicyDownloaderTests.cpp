/*
 * Runs ApplicationPolicyDownloader against a scripted HTTP server and judges it by the requests it
 * sends, the version records it hands back and the error lines it logs. The earlier tests call
 * single request operations with a task that cannot be stopped; the later ones run whole downloads
 * through downloadApplicationPolicies, and the last one checks the static helpers with no server.
 * An endpoint without a scripted answer or loaded state gives an empty result, so a test prepares
 * just the answers it depends on. Where one test runs several cases, server.reset() forgets the
 * requests of the case before, so each count starts from zero.
 */
#include "agent/sync/ApplicationPolicyDownloader.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/sync/testing/PolicyDownloadFixture.h"
#include "shared/models/testing/QMModelFixtures.h"

namespace qm {
namespace {

using Json = nlohmann::json;
using VersionMap = ApplicationPolicyDownloader::VersionMap;

// Builds the server's JSON form of a policy. The second fixture policy serves as a template, so
// fields the tests do not care about keep the fixture's values and the downloader can still parse
// the record.
Json policy(const std::string& id, const std::string& organization, const std::string& application) {
    Json json = test::applicationPoliciesFixture(2)[1];
    json["policyId"] = id;
    json["organizationId"] = organization;
    json["applicationId"] = application;
    return json;
}

// The model counterpart of policy(), for policies handed in as already known. The id and the
// application each fill two constructor arguments. The downloader sorts applications by the
// organization and application given here.
QMApplicationPolicy policyModel(const std::string& id, const std::string& organization,
                                const std::string& application) {
    return QMApplicationPolicy(id, organization, id, application, application, QMPolicyActionIdStr::permit,
                               {}, {}, "application", QMMonitorOnly::inherit, false, 0, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt);
}

// Reduces policies to their ids, in order, so that two lists can be compared without comparing
// whole models.
std::vector<std::string> policyIds(const std::vector<QMApplicationPolicy>& policies) {
    std::vector<std::string> ids;
    for (const auto& policy : policies) ids.push_back(policy.policyId());
    return ids;
}

// Drops the order of the records, and a later record replaces an earlier one with the same key.
// Use it where order does not matter; a duplicate would go unnoticed.
std::map<std::string, std::string> asMap(const std::vector<QMApplicationVersion>& versions) {
    std::map<std::string, std::string> map;
    for (const auto& version : versions) map[version.applicationId()] = version.applicationFileId();
    return map;
}

// Comparing parsed JSON ignores whitespace and the order of object keys, but the order of array
// elements still counts. A body that is not JSON makes parse throw, which fails the test.
Json bodyOf(const test::RecordedRequest& request) {
    return Json::parse(request.body);
}

// The fixture base is constructed before the members, so its session and log sink already exist
// when the downloader is built from them.
class ApplicationPolicyDownloaderTest : public ::testing::Test, protected test::PolicyDownloadFixture {
  protected:
    // Passing the fixture's session and log sink replaces the defaults, so the tests do not touch
    // the shared session storage and can read back what was logged.
    ApplicationPolicyDownloader downloader{&PolicyDownloadFixture::apiSourceOf,
                                           std::make_shared<QMNetworkRequest>(), session, logSink()};
    // A default stop_token has no stop state and can never report a stop. It lets the request
    // operations be called directly, outside the CancellableTask that downloadApplicationPolicies
    // uses.
    TaskContext task{std::stop_token{}, QMCancellationToken{}};
};

// An empty page still leaves a record for the source: "apps" enters the map at "0", so the next
// download finds a cursor for it.
TEST_F(ApplicationPolicyDownloaderTest, AnEmptyVersionMapAsksFromZeroAndKeepsTheSourceAfterAnEmptyPage) {
    VersionMap versions;
    EXPECT_TRUE(
        downloader.downloadOrganizationApplicationFiles(task, server.httpBaseUrl(), versions).empty());
    ASSERT_EQ(requestsTo("applicationFilesForOrg").size(), 1u);
    EXPECT_EQ(requestsTo("applicationFilesForOrg")[0].header("ApplicationFileVer"), "0");
    EXPECT_EQ(requestsTo("applicationFilesForOrg")[0].header("PageSize"), "20000");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions.at("apps").applicationFileId(), "0");
}

TEST_F(ApplicationPolicyDownloaderTest,
       AnOrganizationPageOfTwentyThousandAsksAgainAfterItsHighestIdentifier) {
    struct Case {
        std::int64_t count;
        std::vector<std::string> cursorsSent;
    };
    // Identifiers start at 8, right after the stored cursor 7. With 19999 files the page is one
    // short of kPageSize and ends the paging. With 20000 it is full, so a second request goes out
    // after identifier 7 + 20000 = 20007 and gets an empty page.
    for (const Case& c : {Case{19999, {"7"}}, Case{20000, {"7", "20007"}}}) {
        SCOPED_TRACE(c.count);
        server.reset();
        server.scriptAnswer("applicationFilesForOrg", 200, test::organizationFiles(c.count, 8).dump());
        VersionMap versions;
        versions.insert_or_assign("apps", QMApplicationVersion("apps", "7"));
        const auto files =
            downloader.downloadOrganizationApplicationFiles(task, server.httpBaseUrl(), versions);
        // Holds for both cases because the second page adds nothing; a page read twice would
        // double the count.
        EXPECT_EQ(files.size(), static_cast<size_t>(c.count));
        std::vector<std::string> sent;
        for (const auto& request : requestsTo("applicationFilesForOrg"))
            sent.push_back(request.header("ApplicationFileVer").value_or(""));
        EXPECT_EQ(sent, c.cursorsSent);
        // The identifiers are consecutive, so the highest is 7 + count: 20006 for the short page
        // and 20007 for the full one. The cursor moves after a short page too, not just when
        // another request follows.
        EXPECT_EQ(versions.at("apps").applicationFileId(), std::to_string(7 + c.count));
        EXPECT_EQ(files.back().apiSource(), "apps");
    }
}

// Paging works per application inside one shared request. "full" holds 20000 files and may have
// more, while "small" with 3 is complete, so the follow-up names "full" alone and continues from
// 20000.
TEST_F(ApplicationPolicyDownloaderTest, AFullPackageIsAskedForAgainAloneAfterItsHighestIdentifier) {
    Json page = Json::array({test::package("full", 20000, 1, false), test::package("small", 3, 50, false)});
    server.scriptAnswer("applicationPackages", 200, page.dump());
    const auto [packages, versions] = downloader.downloadApplicationPackages(
        task, server.httpBaseUrl(), {{"full", "0"}, {"small", "0"}}, false);
    const auto sent = requestsTo("applicationPackages");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(bodyOf(sent[1]), Json::parse(R"([{"applicationId":"full","applicationFileId":"20000"}])"));
    EXPECT_EQ(sent[0].header("OSType"), "2");
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].applicationFiles().front().apiSource(), "apps");
    // Kept as a list of pairs rather than run through asMap, so that order and duplicates count:
    // one record per application although "full" was asked for twice. "small" ends at 52 because
    // its three files are 50, 51 and 52.
    std::vector<std::pair<std::string, std::string>> received;
    for (const auto& version : versions)
        received.emplace_back(version.applicationId(), version.applicationFileId());
    EXPECT_EQ(received,
              (std::vector<std::pair<std::string, std::string>>{{"full", "20000"}, {"small", "52"}}));
}

TEST_F(ApplicationPolicyDownloaderTest,
       BuiltInApplicationsAreAskedForUnlessTheLocalVersionReachesTheCatalogue) {
    // One row per way the two versions can relate. An empty optional means the application has no
    // entry in that map, and `asked` tells whether it must appear in the request.
    struct Case {
        const char* id;
        std::optional<const char*> local;
        std::optional<const char*> catalogue;
        bool asked;
    };
    // An application is skipped when the catalogue has a usable version and the local one is equal
    // or higher, as with 9 against 9 or 12 against 9. A catalogue version of "0", a missing one or
    // one that is not a number proves nothing, so local 5 is still asked for.
    const Case cases[] = {
        {"catalogue-zero", "5", "0", true}, {"catalogue-missing", "5", std::nullopt, true},
        {"local-equal", "9", "9", false},   {"local-above", "12", "9", false},
        {"local-below", "3", "9", true},    {"no-local", std::nullopt, "9", true},
        {"catalogue-text", "5", "x", true},
    };
    VersionMap local;
    VersionMap catalogue;
    std::vector<std::string> ids;
    Json expected = Json::array();
    for (const Case& c : cases) {
        ids.push_back(c.id);
        if (c.local) local.insert_or_assign(c.id, QMApplicationVersion(c.id, *c.local));
        if (c.catalogue) catalogue.insert_or_assign(c.id, QMApplicationVersion(c.id, *c.catalogue));
        // The request carries the local version as its cursor, or "0" where there is none. Entries
        // are added in the order of `ids`, which the array comparison relies on.
        if (c.asked)
            expected.push_back({{"applicationId", c.id}, {"applicationFileId", c.local.value_or("0")}});
    }
    downloader.downloadBuiltInApplicationFiles(task, server.httpBaseUrl(), ids, local, catalogue);
    const auto sent = requestsTo("builtInApplicationPackages");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0]), expected);

    // Nobody to ask for: no request at all.
    server.reset();
    downloader.downloadBuiltInApplicationFiles(task, server.httpBaseUrl(), {"local-equal"}, local, catalogue);
    EXPECT_TRUE(server.requests().empty());
}

// When the catalogue repeats an application, the later record replaces the earlier one, so 9 wins
// over 5. The version passed in, 3, is sent as the AppFileVersion header.
TEST_F(ApplicationPolicyDownloaderTest, ACatalogueWithTwoRecordsForOneApplicationKeepsTheSecond) {
    server.scriptAnswer(
        "applicationVersions", 200,
        R"([{"ApplicationId":"a","ApplicationFileId":"5"},{"ApplicationId":"a","ApplicationFileId":"9"}])");
    const auto catalogue = downloader.downloadBuiltInApplicationVersions(task, server.httpBaseUrl(), 3);
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue.at("a").applicationFileId(), "9");
    EXPECT_EQ(server.requests().at(0).header("AppFileVersion"), "3");
}

// A full page normally leads to another request after its highest identifier. Here the stored
// cursors are 50000 while the page ends at 20000, so asking again could not make progress. The
// download must fail instead of looping or returning a partial result.
TEST_F(ApplicationPolicyDownloaderTest, AFullPageThatDoesNotMoveTheCursorEndsTheDownloadAsFailed) {
    struct Case {
        const char* name;
        const char* endpoint;
        Json page;
    };
    const Case cases[] = {
        {"organization page", "applicationFilesForOrg", test::organizationFiles(20000, 1)},
        {"package", "applicationPackages", Json::array({test::package("parent-app", 20000, 1, false)})},
    };
    ApplicationPolicies known;
    known.policies = {policyModel("p1", "parent-organization", "parent-app")};
    // These cursors matter just because the call below sets `useStoredVersions`; from zero, the
    // same pages would move the cursor to 20000 and paging would go on.
    known.versions = {{"apps", "50000"}, {"parent-app", "50000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        // The full page stays available for repeated requests, so a downloader that kept asking
        // would show up in the request count below instead of being ended by an empty page.
        server.scriptAnswer(c.endpoint, 200, c.page.dump(), 100);
        const size_t errorsBefore = linesOf(OSLogType::error).size();
        const auto [result, policies] = downloader.downloadApplicationPolicies(known, false, true, {});
        EXPECT_EQ(result, PolicyUpdateResult::failed);
        EXPECT_FALSE(policies);
        EXPECT_EQ(requestsTo(c.endpoint).size(), 1u);
        const auto errors = linesOf(OSLogType::error);
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        // rfind with position 0 can match at the start alone, so this checks the prefix and leaves
        // the rest of the line, the reason, open.
        EXPECT_EQ(errors.back().rfind(
                      "Application Policy Downloader: Cannot download all Application Policies. ", 0),
                  0u);
        EXPECT_FALSE(downloader.isPolicyUpdateRunning());
    }
}

// Runs a whole download with files for all three places. The identifier ranges 10, 20 and 30 do
// not overlap, so the order of the merged list shows where each file came from.
TEST_F(ApplicationPolicyDownloaderTest, FilesComeInOrganizationParentBuiltInOrderAndEveryCursorMoves) {
    const std::string builtIn = ApplicationPolicyDownloader::kBuiltInOrganizationId;
    Json state;
    state["applicationPolicies"] = Json::array(
        {policy("p1", "own-organization", "own-app"), policy("p2", "parent-organization", "parent-app"),
         policy("p3", "parent-organization", "parent-app"), policy("p4", builtIn, "builtin-app"),
         policy("p5", "", "nobodys-app")});
    state["applicationFilesForOrg"] = test::organizationFiles(2, 10, "own-app");
    state["applicationPackages"] = Json::array({test::package("parent-app", 2, 20, false)});
    state["builtInApplicationPackages"] = Json::array({test::package("builtin-app", 2, 30, true)});
    state["applicationVersions"] = R"([{"ApplicationId":"builtin-app","ApplicationFileId":"31"}])";
    server.loadState(state.dump());

    const auto [result, policies] = downloader.downloadApplicationPolicies({}, true, false, {});
    ASSERT_EQ(result, PolicyUpdateResult::succeed);
    ASSERT_TRUE(policies);
    EXPECT_EQ(policies->policies.size(), 5u);
    std::vector<std::int64_t> ids;
    for (const auto& file : policies->files) ids.push_back(file.applicationFileId());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 11, 20, 21, 30, 31}));
    // Each cursor is the highest identifier of its two files: 11, 21 and 31. The organisation's
    // own files share one record under "apps", while the parent and built-in applications have one
    // each under their own ids.
    EXPECT_EQ(asMap(policies->versions), (std::map<std::string, std::string>{
                                             {"apps", "11"}, {"parent-app", "21"}, {"builtin-app", "31"}}));
    EXPECT_EQ(asMap(policies->builtInVersions), (std::map<std::string, std::string>{{"builtin-app", "31"}}));
    // The same application named twice by one parent organisation is asked for once.
    EXPECT_EQ(bodyOf(requestsTo("applicationPackages").at(0)),
              Json::parse(R"([{"applicationId":"parent-app","applicationFileId":"0"}])"));
}

TEST_F(ApplicationPolicyDownloaderTest,
       GivenPoliciesAreNotFetchedAgainAndWithoutStoredVersionsEveryCursorIsZero) {
    ApplicationPolicies known;
    known.policies = {policyModel("p1", "own-organization", "own-app")};
    known.versions = {{"apps", "900"}};
    known.builtInVersions = {{"builtin-app", "77"}};
    // `known` is passed by value, so both passes start from the same policies and versions.
    for (const bool useStoredVersions : {false, true}) {
        SCOPED_TRACE(useStoredVersions);
        server.reset();
        const auto [result, policies] =
            downloader.downloadApplicationPolicies(known, false, useStoredVersions, {});
        ASSERT_EQ(result, PolicyUpdateResult::succeed);
        EXPECT_TRUE(requestsTo("applicationPolicies").empty());
        EXPECT_EQ(policyIds(policies->policies), policyIds(known.policies));
        EXPECT_EQ(requestsTo("applicationFilesForOrg").at(0).header("ApplicationFileVer"),
                  useStoredVersions ? "900" : "0");
        // The catalogue is requested even though the one known policy names no built-in
        // application; at(0) would throw if it were not.
        EXPECT_EQ(requestsTo("applicationVersions").at(0).header("AppFileVersion"),
                  useStoredVersions ? "77" : "0");
    }
    // No policies known: they are fetched even when not asked for.
    server.reset();
    downloader.downloadApplicationPolicies({}, false, false, {});
    EXPECT_EQ(requestsTo("applicationPolicies").size(), 1u);
}

// Fails one endpoint at a time. The two policies are needed to reach them all: without a parent
// application there is no applicationPackages request, and without a built-in one no
// builtInApplicationPackages request.
TEST_F(ApplicationPolicyDownloaderTest, AnyRequestErrorFailsTheDownloadWithOneLine) {
    ApplicationPolicies known;
    known.policies = {policyModel("p2", "parent-organization", "parent-app"),
                      policyModel("p4", ApplicationPolicyDownloader::kBuiltInOrganizationId, "builtin-app")};
    Json state;
    state["applicationPolicies"] =
        Json::array({policy("p2", "parent-organization", "parent-app"),
                     policy("p4", ApplicationPolicyDownloader::kBuiltInOrganizationId, "builtin-app")});
    state["applicationVersions"] = R"([{"ApplicationId":"builtin-app","ApplicationFileId":"31"}])";
    // Loaded once for all cases; the loop depends on this state outlasting server.reset(), or the
    // later endpoints would not be reached.
    server.loadState(state.dump());
    for (const char* endpoint : {"applicationPolicies", "applicationFilesForOrg", "applicationPackages",
                                 "applicationVersions", "builtInApplicationPackages"}) {
        SCOPED_TRACE(endpoint);
        server.reset();
        server.scriptAnswer(endpoint, 500, "down");
        const size_t errorsBefore = linesOf(OSLogType::error).size();
        // `downloadPolicies` must be true here, since policies are already known and the
        // applicationPolicies request would otherwise be left out.
        const auto [result, policies] = downloader.downloadApplicationPolicies(known, true, false, {});
        EXPECT_EQ(result, PolicyUpdateResult::failed);
        EXPECT_FALSE(policies);
        EXPECT_EQ(linesOf(OSLogType::error).size(), errorsBefore + 1);
    }
}

TEST_F(ApplicationPolicyDownloaderTest, ACallDuringADownloadIsAlreadyRunningAndACancelledOneEndsSilently) {
    // The long delay holds the first download inside its first request, leaving time for the
    // second call and the cancellation.
    server.script(R"({"endpoint": "applicationPolicies", "delayMs": 30000})");
    // Declared before `first` because the lambda refers to it: the future from std::async waits
    // for its thread when destroyed, so the thread ends before `caller` does.
    std::stop_source caller;
    auto first = std::async(std::launch::async, [&] {
        return downloader.downloadApplicationPolicies({}, true, false, {}, caller.get_token());
    });
    // Once the request has arrived, the first call is known to hold the task. Without this wait
    // the second call could start first and become the running download itself.
    server.waitForRequests(1);
    const auto [second, none] = downloader.downloadApplicationPolicies({}, true, false, {});
    EXPECT_EQ(second, PolicyUpdateResult::alreadyRunning);
    EXPECT_FALSE(none);
    // Still one request, so the refused call was turned away before it reached the network.
    EXPECT_EQ(server.requests().size(), 1u);

    caller.request_stop();
    // get() waits for the first call to return, so the log and the running flag are read after the
    // download has ended.
    EXPECT_EQ(first.get().first, PolicyUpdateResult::canceled);
    EXPECT_TRUE(linesOf(OSLogType::error).empty());
    EXPECT_FALSE(downloader.isPolicyUpdateRunning());
}

// "+-5" guards against a parser that drops a leading plus and then reads a signed number, which
// would give -5. "huge" has twenty digits, more than a 64-bit integer can hold, and must give no
// value rather than a clamped one.
TEST(ApplicationPolicyDownloaderStatics, VersionNumbersAndIdSplitting) {
    VersionMap versions;
    for (const auto& [key, text] :
         std::vector<std::pair<std::string, std::string>>{{"plus", "+5"},
                                                          {"minus", "-5"},
                                                          {"empty", ""},
                                                          {"letters", "5a"},
                                                          {"signs", "+-5"},
                                                          {"huge", "99999999999999999999"}})
        versions.insert_or_assign(key, QMApplicationVersion(key, text));
    EXPECT_EQ(ApplicationPolicyDownloader::versionNumber("absent", versions), 0);
    EXPECT_EQ(ApplicationPolicyDownloader::versionNumber("plus", versions), 5);
    EXPECT_EQ(ApplicationPolicyDownloader::versionNumber("minus", versions), -5);
    for (const char* bad : {"empty", "letters", "signs", "huge"})
        EXPECT_EQ(ApplicationPolicyDownloader::versionNumber(bad, versions), std::nullopt) << bad;
    // The result starts from 0, so -3 cannot lower it, and "x" is passed over because it is not an
    // integer.
    EXPECT_EQ(ApplicationPolicyDownloader::maxApplicationFileVersion({{"a", "-3"}, {"b", "x"}}), 0);
    EXPECT_EQ(ApplicationPolicyDownloader::maxApplicationFileVersion({{"a", "12"}, {"b", "7"}}), 12);
}

}  // namespace
}  // namespace qm
