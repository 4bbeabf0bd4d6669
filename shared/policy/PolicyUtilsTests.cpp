/*
 * Tests how stored policy records become policy objects and how those policies are then applied to
 * paths, times, device types and server URLs. Most tests walk a table of cases, with SCOPED_TRACE
 * naming the row that failed. Conversion tests start from a complete record and spoil one field
 * per row, so a failure points to a single rule. The schedule and source tests also depend on
 * process-wide state (TZ, server settings, the logger), which scoped guards hold in place while
 * the calls run.
 */
#include "shared/policy/PolicyUtils.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"
#include "shared/stores/FilePersistentStorage.h"
#include "shared/stores/NetworkPolicyPersistentStorage.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// An entry such as "regex:(" goes through here like any other text, so a pattern that does not
// compile must still be constructible; the matching tests rely on that.
std::vector<QMSearchPath> patterns(const std::vector<std::string>& texts) {
    std::vector<QMSearchPath> result;
    for (const auto& text : texts) result.emplace_back(text);
    return result;
}

// Returned by value, so each row edits its own copy and no change leaks into the next row. The
// conversion tests count on this record converting as it stands; if a new field becomes mandatory
// it has to be filled here, or the rows that expect success fail.
ApplicationPolicyItem validPolicyItem() {
    ApplicationPolicyItem item;
    item.policyId = "p";
    item.organizationId = "org";
    item.policyName = "Policy";
    item.applicationId = "app";
    item.applicationName = "Application";
    item.actionId = "2";
    item.policyType = "file";
    item.monitorOnly = 1;
    item.elevationStatus = 0;
    // The missing middle entry is deliberate: a later test expects the device types to come out as
    // "USB" and "unc", with the gap dropped and the order kept.
    item.type = {"USB", std::nullopt, "unc"};
    return item;
}

// A missing organization is tolerated, while a missing policy id, name, type, action or
// application text refuses the whole record. The action is compared as text and not as a number:
// "2" converts, but "01" is refused although it would parse to 1.
TEST(PolicyUtilsTest, ApplicationPolicyRecordsNeedTheirTextsAndAKnownAction) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; a lambda with a
        // capture would not convert to it.
        void (*edit)(ApplicationPolicyItem&);
        bool converts;
    } cases[] = {
        {"complete", [](ApplicationPolicyItem&) {}, true},
        {"no organization", [](ApplicationPolicyItem& item) { item.organizationId.reset(); }, true},
        {"no policy id", [](ApplicationPolicyItem& item) { item.policyId.reset(); }, false},
        {"no action", [](ApplicationPolicyItem& item) { item.actionId.reset(); }, false},
        {"no policy type", [](ApplicationPolicyItem& item) { item.policyType.reset(); }, false},
        {"no application id", [](ApplicationPolicyItem& item) { item.applicationId.reset(); }, false},
        {"no application name", [](ApplicationPolicyItem& item) { item.applicationName.reset(); }, false},
        {"no policy name", [](ApplicationPolicyItem& item) { item.policyName.reset(); }, false},
        {"action beyond the codes", [](ApplicationPolicyItem& item) { item.actionId = "7"; }, false},
        {"action of two digits", [](ApplicationPolicyItem& item) { item.actionId = "01"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationPolicyItem item = validPolicyItem();
        c.edit(item);
        EXPECT_EQ(PolicyUtils::applicationPolicy(item).has_value(), c.converts);
    }
}

// Unlike an unknown action, an odd code in these two fields does not refuse the record. Code 7
// gives inherit for monitor-only but no value at all for elevation, while -1 is a code of its own
// and reads as unknown in both. The -2 row shows that -1 is special and that other negative
// numbers are treated like 7.
TEST(PolicyUtilsTest, StoredCodesOutsideTheirListsReadAsTheTableSays) {
    struct Case {
        int64_t monitorOnly, elevationStatus;
        QMMonitorOnly expectedMonitorOnly;
        std::optional<QMElevationStatus> expectedElevation;
    } cases[] = {
        {7, 7, QMMonitorOnly::inherit, std::nullopt},
        {-1, -1, QMMonitorOnly::unknown, QMElevationStatus::unknown},
        {2, 3, QMMonitorOnly::monitor, QMElevationStatus::silentRevokeElevation},
        {-2, -2, QMMonitorOnly::inherit, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitorOnly);
        ApplicationPolicyItem item = validPolicyItem();
        item.monitorOnly = c.monitorOnly;
        item.elevationStatus = c.elevationStatus;
        const auto policy = PolicyUtils::applicationPolicy(item);
        // ASSERT stops the test here, because the next lines dereference the optional.
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->monitorOnly(), c.expectedMonitorOnly);
        EXPECT_EQ(policy->elevationStatus(), c.expectedElevation);
    }

    ApplicationPolicyItem item = validPolicyItem();
    item.pinfoldingPolicy = PinfoldingPolicyItem{true,
                                                 false,
                                                 true,
                                                 {{std::nullopt, std::nullopt}},
                                                 {{0, std::nullopt, 5}, {2, "/tmp/*", 0}},
                                                 {{0, 22, std::nullopt}, {-1, 443, "tag:corp"}}};
    const auto policy = PolicyUtils::applicationPolicy(item);
    ASSERT_TRUE(policy && policy->pinfoldingPolicy());
    const auto& pf = *policy->pinfoldingPolicy();
    ASSERT_EQ(pf.pfFilePolicy().size(), 2u);
    EXPECT_EQ(pf.pfFilePolicy()[0].action(), QMPinfoldingAction::permit);
    EXPECT_EQ(pf.pfFilePolicy()[0].permission(), QMPinfoldingFilePermission::write);
    // A missing text inside a rule becomes an empty string and the rule stays, so the count is
    // still 2. That differs from the device type list, where a missing entry disappears.
    EXPECT_EQ(pf.pfFilePolicy()[0].path().path(), "");
    EXPECT_EQ(pf.pfFilePolicy()[1].action(), QMPinfoldingAction::deny);
    EXPECT_EQ(pf.pfFilePolicy()[1].permission(), QMPinfoldingFilePermission::read);
    ASSERT_EQ(pf.pfNetworkPolicy().size(), 2u);
    EXPECT_EQ(pf.pfNetworkPolicy()[0].action(), QMPinfoldingAction::permit);
    EXPECT_EQ(pf.pfNetworkPolicy()[0].server().originalValue(), "");
    EXPECT_EQ(pf.pfNetworkPolicy()[1].action(), QMPinfoldingAction::unknown);
    EXPECT_EQ(pf.pfNetworkPolicy()[1].server().type(), QMPinfoldingNetworkPolicyServerType::tag);
    ASSERT_EQ(pf.pfAssociatedApplicationPolicy().size(), 1u);
    EXPECT_EQ(pf.pfAssociatedApplicationPolicy()[0].name(), "");
    EXPECT_EQ(policy->deviceTypes(), (std::vector<std::string>{"USB", "unc"}));
    // Lists and flags that the record never set must stay absent and not turn into empty lists or
    // false, so that "not stated" can still be told apart from "stated as empty".
    EXPECT_FALSE(policy->users() || policy->deviceSerialNumbers() || policy->isEnabled());
}

// Present but empty texts are accepted: two of the seven texts in this record are "" and it still
// converts. Only a text that is missing altogether refuses the record, which the loop below checks
// one member at a time.
TEST(PolicyUtilsTest, ApplicationFileRecordsNeedEveryTextAndComeBackAsAddedFiles) {
    const ApplicationFileItem complete{5, "apps", "/x", "abc", "Maker", "", "app", "", -1, -1};
    const auto file = PolicyUtils::applicationFile(complete);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->transactionType(), QMTransactionType::add);
    EXPECT_EQ(file->relatedAppFileId(), 0);
    EXPECT_TRUE(file->cert().isValid);
    // The stored certificate text supplies only the subject, so the hash is expected to equal a
    // default-constructed one while the certificate still counts as valid.
    EXPECT_EQ(file->cert().sha256Hash, SHA256Hash());
    EXPECT_EQ(file->cert().subject, "Maker");
    // Pointers to members let one loop clear a different field each round. The braced list deduces
    // a single type, so a member of another type cannot simply be added to it.
    for (auto member :
         {&ApplicationFileItem::apiSource, &ApplicationFileItem::fullPath, &ApplicationFileItem::fileHash,
          &ApplicationFileItem::cert, &ApplicationFileItem::processPath, &ApplicationFileItem::applicationId,
          &ApplicationFileItem::installedBy}) {
        // A fresh copy each round leaves exactly one text missing, so the refusal can only come
        // from that member.
        ApplicationFileItem item = complete;
        (item.*member).reset();
        EXPECT_FALSE(PolicyUtils::applicationFile(item));
    }
}

// Here a code outside its list refuses the record instead of falling back to a default: encryption
// option 3 converts and means all, while 4 and -1 are both refused. The type is compared in exact
// case, so "Read" fails where "read" passes.
TEST(PolicyUtilsTest, StoragePolicyRecordsNeedKnownCodes) {
    StoragePolicyItem valid;
    valid.storagePolicyId = "s";
    valid.actionId = "2";
    valid.policyType = "read";
    valid.policyName = "Storage";
    valid.encryptionOption = 3;
    // The second path is missing and must be dropped, which is why one path is expected below. The
    // "regex:" prefix marks the remaining one as an expression.
    valid.paths = {"regex:^/Volumes/.+$", std::nullopt};
    struct Case {
        const char* name;
        void (*edit)(StoragePolicyItem&);
        bool converts;
    } cases[] = {
        {"complete", [](StoragePolicyItem&) {}, true},
        {"encryption option 4", [](StoragePolicyItem& item) { item.encryptionOption = 4; }, false},
        {"negative encryption option", [](StoragePolicyItem& item) { item.encryptionOption = -1; }, false},
        {"type in another case", [](StoragePolicyItem& item) { item.policyType = "Read"; }, false},
        {"action beyond the codes", [](StoragePolicyItem& item) { item.actionId = "9"; }, false},
        {"no id", [](StoragePolicyItem& item) { item.storagePolicyId.reset(); }, false},
        {"no name", [](StoragePolicyItem& item) { item.policyName.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoragePolicyItem item = valid;
        c.edit(item);
        EXPECT_EQ(PolicyUtils::storagePolicy(item).has_value(), c.converts);
    }
    const auto policy = PolicyUtils::storagePolicy(valid);
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->paths().size(), 1u);
    EXPECT_TRUE(policy->paths()[0].isContainsRegex());
    EXPECT_FALSE(policy->expirationDate());
    EXPECT_EQ(policy->encryptionStatus(), QMEncryptionStatus::all);
}

TEST(PolicyUtilsTest, NetworkPolicyRecordsDropWhatTheyCannotName) {
    NetworkAccessPolicyItem item{0, "Web", "n1", 2, {}};
    // Of the three rules, the one with code 0 is dropped, and the one with -1 stays with an
    // unknown type, so two remain. Within the first rule, the locations with code 0 and with code
    // 3 and no value go as well; the first stays although its id is missing, and the last stays
    // with an unknown type.
    item.networkAccessRules = {
        {2,
         {{1, "10.0.0.0/8", std::nullopt}, {0, "dropped", "x"}, {3, std::nullopt, "y"}, {-1, "kept", "z"}},
         {{80, 80}}},
        {0, {{1, "1.1.1.1", "w"}}, {{1, 2}}},
        {-1, {}, {}},
    };
    const auto policy = PolicyUtils::networkAccessPolicy(item);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->policyActionId(), QMPolicyActionId::deny);
    EXPECT_EQ(policy->protocolType(), QMNetworkProtocol::tcpudp);
    EXPECT_EQ(policy->status(), QMNetworkStatus::disabled);
    ASSERT_EQ(policy->rules().size(), 2u);
    const auto& locations = policy->rules()[0].locations();
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[0].id(), "");
    EXPECT_EQ(locations[1].type(), QMNetworkAccessRuleLocationType::unknown);
    EXPECT_EQ(policy->rules()[1].type(), QMNetworkAccessRuleType::unknown);

    // For the action of the policy itself, -1 is no accepted "unknown" as it is for rules and
    // locations: it refuses the whole record, just as 7 does.
    for (const int64_t action : {7, -1}) {
        item.policyActionId = action;
        EXPECT_FALSE(PolicyUtils::networkAccessPolicy(item)) << action;
    }
    item.policyActionId = 0;
    item.name.reset();
    EXPECT_FALSE(PolicyUtils::networkAccessPolicy(item));
}

// An entry holds a weekday (Sunday is 1), a start in minutes after midnight and a length in
// minutes, and both ends belong to it. For {4, 540, 60} that is Wednesday from 9:00 to 10:00:
// 14:00 UTC is 10:00 in New York and still inside, and one millisecond later is outside.
TEST(PolicyUtilsTest, ScheduleIsReadOnTheClockInTheLocalCalendar) {
    // Used as a start or a length in minutes, the largest int64_t reaches past any time point the
    // calendar can hold. Such entries must neither overflow nor end the search, since the ordinary
    // entry after them covers 9:00 to 11:00 and has to be found.
    constexpr auto kForever = std::numeric_limits<int64_t>::max();
    // 2025-06-11 is a Wednesday (weekday 4); New York is then at UTC-4. On
    // 2025-03-09, a Sunday, its clocks went from 02:00 EST to 03:00 EDT.
    const sys_days wednesday = 2025y / June / 11;
    // The entry {3, 1380, 120} starts on Tuesday at 23:00 and would run until 1:00. At 03:30 UTC
    // it is 23:30 on Tuesday in New York, so it matches; at 04:30 UTC it is 0:30 on Wednesday and
    // the weekday no longer agrees. On 9 March, minute 180 falls three elapsed hours after local
    // midnight (05:00 UTC), that is 08:00 UTC or 4:00 EDT, so 08:15 UTC lies within the 30
    // minutes. Reading 180 as 3:00 on the wall clock would miss it.
    struct Case {
        const char* name;
        const char* zone;
        system_clock::time_point now;
        std::vector<QMApplicationPolicySchedule> schedule;
        bool expected;
    } cases[] = {
        {"inside", "America/New_York", wednesday + 14h, {{4, 540, 120}}, true},
        {"another weekday", "America/New_York", wednesday + 14h, {{3, 540, 120}}, false},
        {"the start belongs", "America/New_York", wednesday + 13h, {{4, 540, 60}}, true},
        {"the end belongs", "America/New_York", wednesday + 14h, {{4, 540, 60}}, true},
        {"just after the end", "America/New_York", wednesday + 14h + 1ms, {{4, 540, 60}}, false},
        {"late evening of the entry's day",
         "America/New_York",
         wednesday + 3h + 30min,
         {{3, 1380, 120}},
         true},
        {"after midnight the next weekday is compared",
         "America/New_York",
         wednesday + 4h + 30min,
         {{3, 1380, 120}},
         false},
        {"the day is the local one", "America/New_York", wednesday + 2h, {{3, 1320, 60}}, true},
        {"the same instant in UTC", "UTC", wednesday + 2h, {{3, 1320, 60}}, false},
        {"minutes count from midnight across a clock change",
         "America/New_York",
         sys_days(2025y / March / 9) + 8h + 15min,
         {{1, 180, 30}},
         true},
        {"an entry beyond the calendar is skipped",
         "America/New_York",
         wednesday + 14h,
         {{4, kForever, 10}, {4, 540, kForever}, {4, 540, 120}},
         true},
        {"an empty schedule", "America/New_York", wednesday + 14h, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guard has to live until after the call below, since the local calendar is taken from
        // TZ at that moment. Being built anew in each round, it also keeps one row's zone away
        // from the next.
        const test::ScopedEnvironmentVariable zone("TZ", c.zone);
        ManualClock clock;
        clock.setNow(c.now);
        EXPECT_EQ(PolicyUtils::isInSchedule(c.schedule, clock), c.expected);
    }
}

TEST(PolicyUtilsTest, PathMatchingTriesExpressionWildcardAndTextInOrder) {
    struct Case {
        const char* name;
        std::string path;
        // The pattern "regex:(" does not compile. It must not fall back to a text comparison, not
        // even against the path "regex:(", and it must not stop the patterns after it from being
        // tried.
        std::vector<std::string> patterns;
        bool expected;
    } cases[] = {
        {"an expression searches the whole path", "/usr/local/bin/tool", {"regex:/bin/"}, true},
        {"an expression is case-sensitive", "/usr/local/BIN/tool", {"regex:/bin/"}, false},
        {"a wildcard ignores case",
         "/applications/Safe.app/Contents/MacOS/Safe",
         {"/Applications/*.APP/*"},
         true},
        {"a wildcard covers the whole path", "/Applications/Safe.app/x", {"/Applications/*.app"}, false},
        {"equal text ignoring case", "/usr/bin/ls", {"/USR/BIN/LS"}, true},
        {"an invalid expression never matches, not even its own text", "regex:(", {"regex:("}, false},
        {"an invalid expression is passed over", "/usr/bin/ls", {"regex:(", "/usr/bin/*"}, true},
        {"no pattern matches", "/usr/bin/ls", {"/usr/bin/cat", "regex:^/opt/"}, false},
        {"an empty path", "", {"*", "regex:.*"}, false},
        {"an empty list", "/usr/bin/ls", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PolicyUtils::isPathMatching(c.path, patterns(c.patterns)), c.expected);
    }
}

// For "/Volumes/USB/x" the patterns meet "/x" first and the full path after it, and either may
// match. A directory first gets a closing slash if it lacks one: "/Volumes/USB" then becomes
// "/Volumes/USB/", whose inner path is "/", whereas the same text as a file has no inner path at
// all.
TEST(PolicyUtilsTest, VolumeAwareMatchTriesThePathInsideTheVolumeFirst) {
    struct Case {
        const char* name;
        // In the row with U+0338 the combining mark joins the slash before it, so that slash does
        // not end the volume name. The name runs on to the next plain slash, and the path inside
        // the volume is "/b".
        std::string path;
        bool isDirectory;
        // The added slash has a consequence for those who write patterns: the directory
        // "/Users/a/Docs" is compared as "/Users/a/Docs/", so a pattern without the closing slash
        // no longer equals it.
        std::vector<std::string> patterns;
        bool expected;
    } cases[] = {
        {"the path inside the volume", "/Volumes/USB/x", false, {"/x"}, true},
        {"the full path", "/Volumes/USB/x", false, {"/volumes/usb/X"}, true},
        {"a volume name of other characters", "/Volumes/Clé USB/Docs/a.txt", false, {"/Docs/*"}, true},
        {"a slash joined to the next character is not a separator",
         "/Volumes/USB/\u0338a/b",
         false,
         {"/b"},
         true},
        {"the volume itself is only its full path", "/Volumes/USB", false, {"/"}, false},
        {"the volume as a directory is its root", "/Volumes/USB", true, {"/"}, true},
        {"a directory gets its slash", "/Volumes/USB/Docs", true, {"/Docs/"}, true},
        {"a directory's slash is not doubled", "/Users/a/Docs/", true, {"/Users/a/Docs/"}, true},
        {"a directory no longer equals the text without the slash",
         "/Users/a/Docs",
         true,
         {"/Users/a/Docs"},
         false},
        {"the volumes folder is matched in exact case", "/volumes/USB/x", false, {"/x"}, false},
        {"an empty directory path is the root", "", true, {"/"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PolicyUtils::isPathMatching(c.path, c.isDirectory, patterns(c.patterns)), c.expected);
    }
}

// Covers all nine pairs of action and permission, each for a read and a write. Permitting read
// still refuses writes, denying read refuses both, and denying write leaves reads alone. An
// unknown action or permission refuses nothing.
TEST(PolicyUtilsTest, FileRuleTableDecidesReadsAndWrites) {
    using A = QMPinfoldingAction;
    using P = QMPinfoldingFilePermission;
    struct Case {
        A action;
        P permission;
        bool readRefused, writeRefused;
    } cases[] = {
        {A::permit, P::read, false, true},      {A::permit, P::write, false, false},
        {A::permit, P::unknown, false, false},  {A::deny, P::read, true, true},
        {A::deny, P::write, false, true},       {A::deny, P::unknown, false, false},
        {A::unknown, P::read, false, false},    {A::unknown, P::write, false, false},
        {A::unknown, P::unknown, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(caseName(c.action)) + " " + std::string(caseName(c.permission)));
        const std::vector<QMPinfoldingFilePolicy> rules{{"/Users/*/Secret/*", c.action, c.permission}};
        // The last argument selects a write. The result is an optional, so comparing it with false
        // also demands that a decision was made: a matching rule with an unknown code must answer
        // false, not an empty optional.
        EXPECT_EQ(PolicyUtils::isFileAccessRestricted("/Users/a/Secret/x", false, rules, false),
                  c.readRefused);
        EXPECT_EQ(PolicyUtils::isFileAccessRestricted("/Users/a/Secret/x", false, rules, true),
                  c.writeRefused);
    }
}

// Order matters because the first match ends the search. "/Volumes/USB/Docs/a" is seen as
// "/Docs/a" and meets the permit rule, although "*" further down would deny it.
TEST(PolicyUtilsTest, FirstMatchingFileRuleDecides) {
    using A = QMPinfoldingAction;
    using P = QMPinfoldingFilePermission;
    const std::vector<QMPinfoldingFilePolicy> rules{
        {"/Docs/*", A::permit, P::write},
        {"/Users/*", A::deny, P::read},
        {"*", A::deny, P::read},
    };
    // On a volume the path inside it meets the first rule; elsewhere the deny rules decide.
    EXPECT_EQ(PolicyUtils::isFileAccessRestricted("/Volumes/USB/Docs/a", false, rules, false), false);
    EXPECT_EQ(PolicyUtils::isFileAccessRestricted("/Users/a/Docs/a", false, rules, false), true);
    const std::vector<QMPinfoldingFilePolicy> narrow{{"/Docs/*", A::deny, P::read}};
    // With no matching rule, or no rules at all, the answer is an empty optional. The caller can
    // thus tell "no rule applies" from "a rule allows it".
    EXPECT_EQ(PolicyUtils::isFileAccessRestricted("/Users/a", false, narrow, true), std::nullopt);
    EXPECT_EQ(PolicyUtils::isFileAccessRestricted("/Users/a", false, {}, true), std::nullopt);
}

// The entry "unc" has two ways to match: any file on a network volume, whatever its drive type, or
// a local drive whose type is that very text in any case. Other entries compare only with the
// drive type. An empty drive type matches nothing by name, not even an empty entry, so records
// without a type cannot match by accident.
TEST(PolicyUtilsTest, DeviceTypesMatchTheDriveOrANetworkVolume) {
    struct Case {
        const char* name;
        std::vector<std::string> deviceTypes;
        std::string driveType;
        bool isNetwork;
        bool expected;
    } cases[] = {
        {"unc matches any network file", {"unc"}, "USB", true, true},
        {"unc matches a network file without a drive type", {"unc"}, "", true, true},
        {"unc matches a local drive only by its type", {"unc"}, "Unc", false, true},
        {"unc does not match another local drive", {"unc"}, "USB", false, false},
        {"a drive type ignoring case", {"SD", "usb"}, "USB", false, true},
        {"an empty drive type matches nothing", {"", "USB"}, "", false, false},
        {"no entry names the drive", {"SD"}, "USB", true, false},
        {"an empty list", {}, "USB", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PolicyUtils::matchesDeviceType(c.deviceTypes, c.driveType, c.isNetwork), c.expected);
    }
}

// The source is what stands before the service domain, with "mac" and "beta" taken out:
// "betamacapps" gives "apps" and "eu.macapps" gives "eu.apps". The removal is a single pass, since
// "bbetaeta" loses its middle "beta" and the "beta" that forms from the rest stays.
TEST(PolicyUtilsTest, ApiSourceReadsTheHostLabelsUnderTheConfiguredDomain) {
    QMServerSettings settings;
    settings.serviceDomain = "service.test";
    const ScopedServerSettings scopedSettings(std::make_shared<const QMServerSettings>(settings));
    const auto logger = std::make_shared<test::RecordingLogger>();
    const Logger::Scoped scopedLogger(logger);
    // The text is compared character for character with what was logged, so its spelling has to
    // follow the message in the code under test.
    constexpr std::string_view kError =
        "Application Policy Manager: Canot parse URL string to get source from: ";
    struct Case {
        std::string url;
        std::string expected;
        bool logged;
    } cases[] = {
        {"https://macapps.service.test/", "apps", false},
        {"https://betamacapps.service.test/", "apps", false},
        {"https://beta.service.test/", "", false},
        {"https://apps.service.test:8443/api/", "apps", false},
        {"https://eu.macapps.service.test/", "eu.apps", false},
        {"https://bbetaeta.service.test/", "beta", false},
        {"apps.service.test/", "", true},
        {".service.test//apps", "", true},
        {"https:///api/", "", true},
    };
    std::vector<std::string> expectedErrors;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(PolicyUtils::apiSource(c.url), c.expected);
        if (c.logged) expectedErrors.push_back(std::string(kError) + c.url);
    }
    // Comparing the complete list checks number and order too, so an error logged for a row that
    // should stay silent fails here.
    EXPECT_EQ(logger->messages("error"), expectedErrors);
}

// The test server of `make run` is an address with a port: its downloads
// were stamped with no source and logged an error each time.
TEST(PolicyUtilsTest, AServerOutsideTheProductDomainIsASourceNamedByItsHostAndPortWithoutAnError) {
    QMServerSettings settings;
    settings.serviceDomain = "service.test";
    const ScopedServerSettings scopedSettings(std::make_shared<const QMServerSettings>(settings));
    const auto logger = std::make_shared<test::RecordingLogger>();
    const Logger::Scoped scopedLogger(logger);
    // Outside the service domain the host is taken whole, with its port if the URL names one and
    // with the brackets of an IPv6 address. The third row has the service domain in its query
    // only, which must not make the server count as part of that domain.
    const std::pair<std::string, std::string> cases[] = {
        {"https://127.0.0.1:8443/", "127.0.0.1:8443"},
        {"https://apps.quillmark.com/", "apps.quillmark.com"},
        {"https://[::1]:8443/api/?q=.service.test", "[::1]:8443"},
        {"https://api.example.org", "api.example.org"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(PolicyUtils::apiSource(url), expected) << url;
    EXPECT_TRUE(logger->messages("error").empty());
}

}  // namespace
}  // namespace qm
