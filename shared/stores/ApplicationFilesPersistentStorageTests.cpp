/*
 * Tests the policy store end to end: values are written through queued operations or a write
 * context, read back with the fetch calls and compared with what the store is meant to keep.
 * Policies are turned into one text each, after readBack has applied the losses that storing
 * brings, so a mismatch shows up as a readable difference. Most tests reopen the storage between
 * writing and reading, which puts the stored content to the test and not what the writing object
 * holds. SQLite triggers stand in for failing writes, to check which content survives.
 * Replacements and saveVersions only queue their work, so a test has to wait for the queue before
 * it reads or reopens.
 */
#include "shared/stores/ApplicationFilesPersistentStorage.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/testing/ReopenedStorageTest.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using A = QMPinfoldingAction;
using P = QMPinfoldingFilePermission;

class ApplicationFilesStorageTest : public test::ReopenedStorageTest<ApplicationFilesPersistentStorage> {
  protected:
    // Makes every insert into the entity whose column holds the value fail.
    void refuseInserts(const std::string& entity, const std::string& column, const std::string& value) {
        // The trigger has a fixed name and becomes part of the database, so it stays after a
        // reopen and a test can call this once only. The arguments are pasted into the SQL
        // unchanged: value must hold no single quote, and the two names no double quote.
        write([&](QMStoreContext& context) {
            // RAISE(ABORT) undoes the refused statement alone and leaves the transaction open.
            // Changes made earlier in the same transaction are therefore still pending, and it is
            // up to the storage code to drop them.
            context.execute("CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"" + entity + "\" WHEN NEW.\"" +
                            column + "\" = '" + value +
                            "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
            // Creating a trigger is transactional in SQLite, so without this save the refusal
            // would not outlast the operation.
            context.save();
        });
    }
};

// Builds a policy whose values show each kind of loss: users, serial number and the enabled flag
// are set although the store does not keep them, while the kill and self-approval flags are absent
// and come back as false. Texts derive from policyId, so mixing up two policies or two columns
// changes the description.
QMApplicationPolicy policy(std::string policyId, std::optional<QMElevationStatus> elevationStatus,
                           std::optional<QMPinfoldingPolicy> pinfolding = std::nullopt) {
    // policyId is copied, not moved, because other arguments read it too and C++ leaves the order
    // in which arguments are evaluated open. pinfolding is used once and can be moved.
    return QMApplicationPolicy(policyId, "org-1", "Policy " + policyId, "app-" + policyId,
                               "Application " + policyId, QMPolicyActionIdStr::deny,
                               {{2, 540, 60}, {4, 1380, 120}}, {"USB", "UNC"}, "file", QMMonitorOnly::monitor,
                               true, 3, "alice", "SN-1",
                               std::chrono::system_clock::time_point(1'750'000'000s), true, std::nullopt,
                               true, elevationStatus, std::move(pinfolding), std::nullopt);
}

// Every field, sets in a fixed order, so that two policies compare as texts.
std::string describe(const QMApplicationPolicy& p) {
    // Present texts are quoted, so a text that reads nil ('nil') differs from an absent one (nil).
    auto text = [](const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "nil"; };
    // Three outcomes, because absent and false must stay distinguishable: readBack turns some
    // absent flags into false, and the comparison has to notice when the store does not.
    auto flag = [](std::optional<bool> value) { return value ? (*value ? "true" : "false") : "nil"; };
    // Takes its own copy to sort. {"USB", "UNC"} gives "UNC;USB;"; duplicates stay in, so a
    // doubled entry changes the text.
    auto sorted = [](std::vector<std::string> items) {
        std::sort(items.begin(), items.end());
        std::string joined;
        for (const auto& item : items) joined += item + ";";
        return joined;
    };
    std::vector<std::string> schedule;
    for (const auto& entry : p.schedule())
        schedule.push_back(std::to_string(entry.day) + "/" + std::to_string(entry.startMinute) + "/" +
                           std::to_string(entry.duration));
    std::string pinfolding = "nil";
    // An absent confinement stays "nil", while one with no flags and no rules gives "---" followed
    // by the three empty headings. The two mean different things and must not compare equal.
    if (const auto& pf = p.pinfoldingPolicy()) {
        std::vector<std::string> files, servers, applications;
        for (const auto& rule : pf->pfFilePolicy())
            files.push_back(std::string(rule.path().path()) + " " + std::string(caseName(rule.action())) +
                            " " + std::string(caseName(rule.permission())));
        // The server appears as the original text and also as the type and value taken from it, so
        // a server that is read back with the right text but understood differently still fails.
        for (const auto& rule : pf->pfNetworkPolicy())
            servers.push_back(rule.server().originalValue() + " " +
                              std::string(caseName(rule.server().type())) + " " + rule.server().value() +
                              " " + std::to_string(rule.port()) + " " + std::string(caseName(rule.action())));
        for (const auto& application : pf->pfAssociatedApplicationPolicy())
            applications.push_back(application.name() + " " + application.applicationId());
        pinfolding = std::string(pf->restrictApplicationSpawning() ? "S" : "-") +
                     (pf->restrictFileAccess() ? "F" : "-") + (pf->restrictNetworkAccess() ? "N" : "-") +
                     " files " + sorted(files) + " servers " + sorted(servers) + " applications " +
                     sorted(applications);
    }
    // The date is compared in clock ticks, with no rounding. That works because the test date is a
    // whole number of seconds, which the double in the policy row holds exactly.
    const auto end = p.endDate() ? std::to_string(p.endDate()->time_since_epoch().count()) : "nil";
    return p.policyId() + " org " + text(p.organizationId()) + " name " + p.policyName() + " app " +
           p.applicationId() + " " + p.applicationName() + " action " + std::string(caseName(p.actionId())) +
           " schedule " + sorted(schedule) + " types " + sorted(p.deviceTypes()) + " type " + p.policyType() +
           " monitor " + std::string(caseName(p.monitorOnly())) + " log " + flag(p.logAction()) + " appVer " +
           std::to_string(p.appVer()) + " users " + text(p.users()) + " serials " +
           text(p.deviceSerialNumbers()) + " end " + end + " pinfold " + flag(p.pinfold()) + " kill " +
           flag(p.killRunningProcess()) + " enabled " + flag(p.isEnabled()) + " elevation " +
           (p.elevationStatus() ? std::string(caseName(*p.elevationStatus())) : "nil") + " self " +
           flag(p.canSelfApprove()) + " pinfolding " + pinfolding;
}

// What the store gives back: users, serial numbers and the enabled flag are
// not kept, and an absent flag is kept as false.
QMApplicationPolicy readBack(QMApplicationPolicy p) {
    // Only the pinfold, kill and self-approval flags fall back to false. The elevation status is
    // passed on as it is, so an absent one is expected to come back absent.
    return QMApplicationPolicy(p.policyId(), p.organizationId(), p.policyName(), p.applicationId(),
                               p.applicationName(), p.actionId(), p.schedule(), p.deviceTypes(),
                               p.policyType(), p.monitorOnly(), p.logAction(), p.appVer(), std::nullopt,
                               std::nullopt, p.endDate(), p.pinfold().value_or(false),
                               p.killRunningProcess().value_or(false), std::nullopt, p.elevationStatus(),
                               p.pinfoldingPolicy(), p.canSelfApprove().value_or(false));
}

// Keeps the list order, so comparing two results also checks the order of the policies.
std::vector<std::string> described(const std::vector<QMApplicationPolicy>& policies) {
    std::vector<std::string> result;
    for (const auto& p : policies) result.push_back(describe(p));
    return result;
}

// Covers the static append and remove operations together with fetchPolicies. The ids are stored
// in the order p3, p1, p2, p0, p4, which is neither rising nor falling, so sorting by id instead
// of by index would fail.
TEST_F(ApplicationFilesStorageTest, PoliciesComeBackAfterARestartInIndexOrderWithTheirParts) {
    const QMPinfoldingPolicy confinement(
        true, false, true,
        {{"/Users/*/Documents/*", A::deny, P::write}, {"regex:^/tmp/.+$", A::permit, P::read}},
        {{QMPinfoldingNetworkPolicyServer("tag:corporate"), 443, A::permit},
         {QMPinfoldingNetworkPolicyServer("example.com"), QMPinfoldingNetworkPolicy::allPorts, A::deny}},
        {{"Helper", "app-helper"}});
    // Present but empty: it must come back as a confinement without rules, not as no confinement.
    const QMPinfoldingPolicy emptyConfinement(false, false, false, {}, {}, {});
    struct Case {
        const char* name;
        QMApplicationPolicy policy;
    };
    // The checks after the fetch pick policies by position: 0 has rules, 1 has an empty
    // confinement and 2 has none. Add new cases at the end, or adjust those positions.
    const std::vector<Case> cases{
        {"with confinement rules", policy("p3", QMElevationStatus::elevateSilently, confinement)},
        {"with an empty confinement", policy("p1", QMElevationStatus::doNotElevate, emptyConfinement)},
        {"without confinement", policy("p2", QMElevationStatus::unknown)},
        {"without an elevation status", policy("p0", std::nullopt)},
        {"without optional values",
         QMApplicationPolicy("p4", std::nullopt, "Bare", "app-4", "Bare app", QMPolicyActionIdStr::pinFolded,
                             {}, {}, "hash", QMMonitorOnly::unknown, false, 0, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             QMElevationStatus::silentRevokeElevation)},
    };
    std::vector<QMApplicationPolicy> policies;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        policies.push_back(c.policy);
        expected.push_back(describe(readBack(c.policy)));
    }
    // The separate operations, as the incremental path queues them.
    write([&](QMStoreContext& context) {
        // This policy exists only to be removed by the next operation; if it survived, the fetched
        // list would have one entry too many.
        ApplicationFilesPersistentStorage::appendPolicies({policy("old", {})}, context);
    });
    write([](QMStoreContext& context) { ApplicationFilesPersistentStorage::removeAllPolicies(context); });
    write([&](QMStoreContext& context) {
        ApplicationFilesPersistentStorage::appendPolicies(policies, context);
    });
    reopen();

    const auto fetched = storage->fetchPolicies();
    EXPECT_EQ(described(fetched), expected);
    // Must stop the test on a mismatch, since the lines below index into the list.
    ASSERT_EQ(fetched.size(), cases.size());
    EXPECT_FALSE(fetched[2].pinfoldingPolicy().has_value());
    ASSERT_TRUE(fetched[1].pinfoldingPolicy().has_value());
    EXPECT_TRUE(fetched[1].pinfoldingPolicy()->pfFilePolicy().empty());
    // The network row keeps only the server's text, so the type has to be worked out again from
    // "tag:corporate" while reading.
    EXPECT_EQ(fetched[0].pinfoldingPolicy()->pfNetworkPolicy()[0].server().type(),
              QMPinfoldingNetworkPolicyServerType::tag);
    // A row that fails to convert is logged as an error and left out, so an empty list also shows
    // that nothing was dropped on the way.
    EXPECT_TRUE(logger->messages("error").empty());
    // The whole list of debug lines is compared, so one more debug message recorded on this path
    // breaks the test.
    EXPECT_EQ(logger->messages("debug"),
              std::vector<std::string>{"Application Files Storage: Fetching policy items..."});
}

// Goes through replaceAllPolicies, not appendPolicies. The elevationStatus of
// ApplicationPolicyItem is a plain integer with no absent state, so absence needs a number that
// differs from those of the real statuses.
TEST_F(ApplicationFilesStorageTest, PolicyWithoutElevationStatusReadsBackWithoutOne) {
    // Read back as allowElevation, a restart would let the program elevate
    // although the server never said so.
    storage->replaceAllPolicies({policy("p", std::nullopt)});
    // The replacement is only queued, whereas fetches run on the calling thread; without the wait
    // the reopen could come before the write.
    queue->waitUntilAllOperationsAreFinished();
    reopen();
    const auto fetched = storage->fetchPolicies();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].elevationStatus(), std::nullopt);
}

// What identifies a file, but for its certificate, whose validity the store does not keep.
std::string criteria(const QMApplicationFile& file) {
    // A missing pattern is a null pointer here; the marker keeps it apart from a pattern with an
    // empty path.
    auto text = [](const QMSearchPath* pattern) { return std::string(pattern ? pattern->path() : "<none>"); };
    return text(file.fullPath()) + " " + text(file.processPath()) + " " + text(file.installedBy()) + " " +
           std::string(file.hash().container()) + " " + file.applicationId() + " " +
           std::to_string(file.minSize()) + " " + std::to_string(file.maxSize());
}

// A file row has no column for the transaction type, the related file id, or the certificate's
// hash and validity, so these come back with fixed values whatever was stored.
TEST_F(ApplicationFilesStorageTest, FilesComeBackAfterARestartAsAddedDefinitions) {
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    // The first file fills every field, including a removal type, a related id of 77 and an
    // invalid certificate, so that the fixed values read back are visibly different. The second
    // has empty texts and sizes of -1. The third shares app-1 with the first, so files must not be
    // merged by application.
    const std::vector<QMApplicationFile> files{
        {11, "apps", "/Applications/Tool.app/*", md5,
         QMCertificateData(SHA256Hash(), "Developer ID: Maker", false), "/usr/bin/open", "app-1",
         "/Installer.app", 10, 2000, QMTransactionType::remove, 77},
        {12, "", "", "", QMCertificateData(), "", "app-2", "", -1, -1, QMTransactionType::add, 0},
        {13, "apps", "regex:^/opt/.+$", "abc", QMCertificateData(), "", "app-1", "", 0, 5,
         QMTransactionType::unknown, 3},
    };
    bool completed = false;
    write([&](QMStoreContext& context) {
        ApplicationFilesPersistentStorage::appendFiles(files, context, [&] { completed = true; });
    });
    // Read without waiting for the queue, so this relies on write returning only after its
    // operation has run.
    EXPECT_TRUE(completed);
    reopen();

    const auto fetched = storage->fetchFiles();
    ASSERT_EQ(fetched.size(), files.size());
    // Files are matched by position, which relies on fetchFiles returning them in the order they
    // were appended.
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(criteria(fetched[i]), criteria(files[i]));
        EXPECT_EQ(fetched[i].applicationFileId(), files[i].applicationFileId());
        EXPECT_EQ(fetched[i].apiSource(), files[i].apiSource());
        // The first file went in as remove and the third as unknown; all are read back as
        // additions.
        EXPECT_EQ(fetched[i].transactionType(), QMTransactionType::add);
        EXPECT_EQ(fetched[i].relatedAppFileId(), 0);
        EXPECT_EQ(fetched[i].cert().subject, files[i].cert().subject);
        // The first certificate was stored with its validity set to false and still reads back as
        // true, because only the subject is kept.
        EXPECT_TRUE(fetched[i].cert().isValid);
        EXPECT_EQ(fetched[i].cert().sha256Hash, SHA256Hash());
    }
    // The hash was given in lower case; the container holds it in upper case, so the comparison by
    // criteria alone would not show which form is used.
    EXPECT_EQ(fetched[0].hash().container(), "D41D8CD98F00B204E9800998ECF8427E");
    // An empty path gives no pattern at all, not a pattern that is empty.
    EXPECT_EQ(fetched[1].fullPath(), nullptr);
    EXPECT_EQ(fetched[1].processPath(), nullptr);
    EXPECT_EQ(fetched[1].installedBy(), nullptr);
    // The row itself must hold empty texts, not NULL: in SQL, NULL = '' gives NULL and not true.
    // The models cannot show this, so the columns are queried directly.
    EXPECT_TRUE(storage->withViewContext([](QMStoreContext& context) {
        // Starts as false so that the check also fails when no row with id 12 is found.
        bool emptyTexts = false;
        context.query(R"(SELECT "fullPath" = '' AND "processPath" = '' AND "installedBy" = '' )"
                      R"(FROM "ApplicationFileItem" WHERE "applicationFileId" = 12)",
                      [&](const QMStoreRow& row) { emptyTexts = row.boolean(0); });
        return emptyTexts;
    }));
}

// Two identical rows match the key and must both go. Each of the other three differs from it in
// exactly one value, the id, the source or the application, so leaving any part out of the match
// would delete too much.
TEST_F(ApplicationFilesStorageTest, RemovingApplicationFilesDeletesEveryMatchOfTheTripleAndNothingElse) {
    // Takes id, source, application, while FileKey is filled as application, source, id; keep the
    // two orders apart when adding rows.
    auto file = [](int64_t id, std::string apiSource, std::string applicationId) {
        return QMApplicationFile(id, std::move(apiSource), "/p" + std::to_string(id), "", QMCertificateData(),
                                 "", applicationId, "", 0, 0, QMTransactionType::add, 0);
    };
    write([&](QMStoreContext& context) {
        ApplicationFilesPersistentStorage::appendFiles(
            {file(1, "apps", "a"), file(1, "apps", "a"), file(2, "apps", "a"), file(1, "other", "a"),
             file(1, "apps", "b")},
            context, nullptr);
    });
    write([](QMStoreContext& context) {
        // The second key matches no row. That is not a failure: it must neither stop the removal
        // nor log an error.
        ApplicationFilesPersistentStorage::removeApplicationFiles({{"a", "apps", 1}, {"z", "apps", 9}},
                                                                  context);
    });
    std::vector<std::string> left;
    for (const auto& f : storage->fetchFiles())
        left.push_back(f.applicationId() + "/" + f.apiSource() + "/" + std::to_string(f.applicationFileId()));
    EXPECT_EQ(left, (std::vector<std::string>{"a/apps/2", "a/other/1", "b/apps/1"}));
    EXPECT_TRUE(logger->messages("error").empty());
}

// Checks that a removal stops once its transaction is gone. After SQLite has rolled back by
// itself, the connection is in autocommit mode, where a further DELETE would take effect at once
// and could not be undone with the rest.
TEST_F(ApplicationFilesStorageTest, ARemovalWhoseTransactionSQLiteEndedKeepsEveryFile) {
    auto file = [](int64_t id) {
        return QMApplicationFile(id, "apps", "/p" + std::to_string(id), "", QMCertificateData(), "", "a", "",
                                 0, 0, QMTransactionType::add, 0);
    };
    write([&](QMStoreContext& context) {
        ApplicationFilesPersistentStorage::appendFiles({file(1), file(2), file(3)}, context, nullptr);
    });
    // SQLite ends the whole transaction itself on some failures (a full disk,
    // an I/O error); a trigger's ROLLBACK does the same on purpose.
    write([](QMStoreContext& context) {
        // Fires only for the file with id 2. Unlike ABORT, RAISE(ROLLBACK) ends the whole
        // transaction and also takes back what was deleted before it.
        context.execute(
            "CREATE TRIGGER \"end\" BEFORE DELETE ON \"ApplicationFileItem\" WHEN OLD.\"applicationFileId\" "
            "= 2 "
            "BEGIN SELECT RAISE(ROLLBACK, 'ended by the test'); END");
        context.save();
    });
    write([](QMStoreContext& context) {
        // The failing key sits in the middle: file 1 must return through the rollback, and file 3
        // must not be deleted after it.
        ApplicationFilesPersistentStorage::removeApplicationFiles(
            {{"a", "apps", 1}, {"a", "apps", 2}, {"a", "apps", 3}}, context);
    });
    // Nothing of the failed write stays, not even the removals after the failure.
    std::vector<std::int64_t> left;
    for (const auto& f : storage->fetchFiles()) left.push_back(f.applicationFileId());
    EXPECT_EQ(left, (std::vector<std::int64_t>{1, 2, 3}));
    // Only the presence of an error is checked, not the number of lines or their wording.
    EXPECT_FALSE(logger->messages("error").empty());
}

// Each text is parsed as a signed 64-bit integer and returned as decimal text, so "+12" comes back
// as "12".
TEST_F(ApplicationFilesStorageTest, VersionsAreInsertedOrUpdatedAndReadAsDecimal) {
    // Sets up two rows for the next call: "kept" is not named there and must stay, which shows
    // that saving merges and does not replace, while "cleared" must be overwritten.
    storage->saveVersions({{"kept", "9"}, {"cleared", "9"}}, false);
    // For "twice" the later entry, 7, wins. The limits are tested from both sides:
    // 9223372036854775807 is kept and one more gives 0. Text that is only partly a number, such as
    // "1a" or " 4", also gives 0, and for "cleared" that 0 replaces the earlier 9.
    storage->saveVersions({{"twice", "5"},
                           {"twice", "7"},
                           {"cleared", "1a"},
                           {"new-not-a-number", "1a"},
                           {"signed", "+12"},
                           {"negative", "-3"},
                           {"largest", "9223372036854775807"},
                           {"smallest", "-9223372036854775808"},
                           {"too large", "9223372036854775808"},
                           {"empty", ""},
                           {"sign only", "-"},
                           {"spaced", " 4"}},
                          false);
    // The same application as a built-in version: it needs a row of its own and must not change
    // the 7 saved above.
    storage->saveVersions({{"twice", "1"}}, true);
    queue->waitUntilAllOperationsAreFinished();
    reopen();

    std::vector<std::string> versions;
    for (const auto& v : storage->fetchVersions())
        versions.push_back(v.applicationId() + "=" + v.applicationFileId());
    // An updated row keeps its place: "cleared" stays second although the later call names it
    // after "twice".
    EXPECT_EQ(versions, (std::vector<std::string>{"kept=9", "cleared=0", "twice=7", "new-not-a-number=0",
                                                  "signed=12", "negative=-3", "largest=9223372036854775807",
                                                  "smallest=-9223372036854775808", "too large=0", "empty=0",
                                                  "sign only=0", "spaced=0"}));
    const auto builtIn = storage->fetchBuiltInVersions();
    ASSERT_EQ(builtIn.size(), 1u);
    EXPECT_EQ(builtIn[0].applicationFileId(), "1");
}

// Compares two ways of replacing content under the same failure: one transaction keeps the old
// content, while separate remove and append operations lose it.
TEST_F(ApplicationFilesStorageTest, FailedAppendInsideReplaceKeepsThePreviousContent) {
    ApplicationPolicies previous{{policy("before", std::nullopt)},
                                 {QMApplicationFile(1, "apps", "/old", "", QMCertificateData(), "", "app", "",
                                                    0, 0, QMTransactionType::add, 0)},
                                 {{"app", "3"}},
                                 {{"own", "4"}}};
    int completions = 0;
    storage->replaceAll(previous, [&] { ++completions; });
    queue->waitUntilAllOperationsAreFinished();
    // Makes sure the old content is really saved; otherwise the later checks would say nothing
    // about what a failure preserves.
    ASSERT_EQ(completions, 1);
    // Only a file with the path "/refused" is turned away, so the policies and versions of the
    // next set could be written and have to be undone together with the files.
    refuseInserts("ApplicationFileItem", "fullPath", "/refused");

    // The built-in list is empty on purpose: a replacement that went through would remove the
    // "own" version, so finding it afterwards shows that the removals were undone too.
    ApplicationPolicies next{{policy("after", std::nullopt)},
                             {QMApplicationFile(2, "apps", "/refused", "", QMCertificateData(), "", "app", "",
                                                0, 0, QMTransactionType::add, 0)},
                             {{"app", "5"}},
                             {}};
    storage->replaceAll(next, [&] { ++completions; });
    // Fails on the same file in an operation of its own, to cover the replacement of files alone.
    storage->replaceAllFiles(next.files, [&] { ++completions; });
    queue->waitUntilAllOperationsAreFinished();
    reopen();

    // Still 1 from the first replacement: neither failed operation may report completion.
    EXPECT_EQ(completions, 1);
    const auto policies = storage->fetchPolicies();
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].policyId(), "before");
    const auto files = storage->fetchFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].fullPath()->path(), "/old");
    ASSERT_EQ(storage->fetchVersions().size(), 1u);
    EXPECT_EQ(storage->fetchVersions()[0].applicationFileId(), "3");
    EXPECT_EQ(storage->fetchBuiltInVersions().size(), 1u);
    const auto errors = logger->messages("error");
    // One line for each failed replacement, so a failure must not be logged a second time on its
    // way out.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors)
        EXPECT_TRUE(error.starts_with("Application Files Storage: Error appending new file items: "))
            << error;

    // The separate operations of the incremental path remove first, so the
    // same failure leaves no files at all.
    write([](QMStoreContext& context) { ApplicationFilesPersistentStorage::removeAllFiles(context); });
    // The trigger is still in the database after the reopen and refuses this append as well.
    write([&](QMStoreContext& context) {
        ApplicationFilesPersistentStorage::appendFiles(next.files, context, nullptr);
    });
    EXPECT_TRUE(storage->fetchFiles().empty());
}

TEST_F(ApplicationFilesStorageTest, RowsThatDoNotConvertAreLeftOutWithAnErrorLine) {
    // Has to be queued before the raw inserts, because the replacement removes all policy rows and
    // would take the unconvertible one with it.
    storage->replaceAllPolicies({policy("fine", std::nullopt)});
    write([](QMStoreContext& context) {
        // Raw SQL is used to store rows that lack required values. This policy has no actionId;
        // the file and the version below name no application.
        context.execute(
            R"(INSERT INTO "ApplicationPolicyItem" ("index", "policyId", "policyName", "applicationId", )"
            R"("applicationName", "policyType") VALUES (0, 'no-action', 'n', 'a', 'A', 'file'))");
        context.execute(
            R"(INSERT INTO "ApplicationFileItem" ("applicationFileId", "apiSource") VALUES (4, 'apps'))");
        context.execute(R"(INSERT INTO "ApplicationVersionItem" ("value") VALUES (6))");
        context.save();
    });

    // Each fetch logs its unconvertible rows again, so call each one just once here, in this
    // order: the error lines are checked by position below.
    ASSERT_EQ(storage->fetchPolicies().size(), 1u);
    EXPECT_TRUE(storage->fetchFiles().empty());
    EXPECT_TRUE(storage->fetchVersions().empty());
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 3u) << testing::PrintToString(errors);
    // The line carries the row's description, so the index and policy id in the log lead back to
    // the row that was left out.
    EXPECT_TRUE(
        errors[0].starts_with("Application Files Storage: Cannot convert Application Policy. "
                              "ApplicationPolicyItem { index: 0, policyId: \"no-action\""))
        << errors[0];
    EXPECT_TRUE(errors[1].starts_with("Application Files Storage: Cannot convert Application File. "))
        << errors[1];
    EXPECT_TRUE(errors[2].starts_with("Application Files Storage: Cannot convert Application Version. "))
        << errors[2];
}

}  // namespace
}  // namespace qm
