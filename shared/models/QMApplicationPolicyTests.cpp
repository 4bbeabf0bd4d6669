/*
 * Checks policies, application versions and schedule slots, mainly through the JSON they are
 * decoded from. Policy tests take fixture JSON, decode it into the wire form and convert that to
 * the model; the version and schedule tests use literal JSON. Both accepted input and input that
 * must raise JSONDecoderError are covered, and so is the end date, where unreadable text must not
 * raise an error.
 */
#include "shared/models/QMApplicationPolicy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/models/QMApiApplicationPolicy.h"
#include "shared/models/QMApiApplicationVersion.h"
#include "shared/models/QMApplicationPolicySchedule.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/models/testing/QMModelFixtures.h"

namespace qm {
namespace {

// Only the application identifier varies; the other values are fillers that isDefaultPolicy() does
// not look at.
QMApplicationPolicy policyFor(const std::string& applicationId) {
    return QMApplicationPolicy("p", std::nullopt, "n", applicationId, "a", QMPolicyActionIdStr::permit, {},
                               {}, "t", QMMonitorOnly::inherit, false, 0, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

TEST(QMApplicationPolicyTest, DefaultPolicyIsTheExactAllZeroIdentifier) {
    EXPECT_TRUE(policyFor("00000000-0000-0000-0000-000000000000").isDefaultPolicy());
    // Near misses of the identifier: no hyphens, a trailing space, empty text, one digit changed,
    // and braces.
    for (const char* other :
         {"00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000 ", "",
          "00000000-0000-0000-0000-000000000001", "{00000000-0000-0000-0000-000000000000}"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(policyFor(other).isDefaultPolicy());
    }
}

TEST(QMApplicationPolicyTest, ConvertsTheWireForm) {
    const auto wire = decodeWithFullErrorDescription<std::vector<QMApiApplicationPolicy>>(
        test::applicationPoliciesFixture(13).dump());
    // Building from a range constructs each element directly, which is why the explicit wire
    // constructor works here without a cast.
    std::vector<QMApplicationPolicy> policies(wire.begin(), wire.end());

    const QMApplicationPolicy& first = policies[0];
    EXPECT_TRUE(first.isDefaultPolicy());
    EXPECT_EQ(first.deviceTypes(), (std::vector<std::string>{"USB", "Thunderbolt"}));
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(first.endDate());
    // One second before 1896134400, which is midnight UTC at the start of 2030-02-01.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*first.endDate()), 1896134399);  // 2030-01-31 23:59:59 UTC
    ASSERT_TRUE(first.pinfoldingPolicy());
    EXPECT_EQ(first.pinfoldingPolicy()->pfNetworkPolicy().size(), 4u);
    EXPECT_EQ(first.killRunningProcess(), true);
    EXPECT_EQ(first.pinfold(), true);
    // Comparing the optional with false passes only if a value is present and false; a missing
    // value would fail.
    EXPECT_EQ(first.canSelfApprove(), false);
    EXPECT_EQ(first.organizationId(), "organization-1");

    const QMApplicationPolicy& second = policies[1];
    EXPECT_FALSE(second.isDefaultPolicy());
    EXPECT_FALSE(second.endDate());  // the empty text
    EXPECT_FALSE(second.pinfoldingPolicy());
    EXPECT_EQ(second.actionId(), QMPolicyActionIdStr::permit);
    EXPECT_EQ(second.monitorOnly(), QMMonitorOnly::secure);
    EXPECT_EQ(second.elevationStatus(), QMElevationStatus::allowElevation);
    // Uses at() so that an empty schedule throws and fails the test instead of reading out of
    // bounds.
    EXPECT_EQ(second.schedule().at(0).startMinute, 480);

    // A copy, since `second` refers to a const view of the vector's element. The setters are
    // checked for both clearing and filling an optional.
    QMApplicationPolicy changed = second;
    changed.setCanSelfApprove(std::nullopt);
    changed.setPinfoldingPolicy(first.pinfoldingPolicy());
    EXPECT_FALSE(changed.canSelfApprove());
    EXPECT_TRUE(changed.pinfoldingPolicy());
}

TEST(QMApplicationPolicyTest, UnreadableEndDateGivesNone) {
    nlohmann::json json = test::applicationPoliciesFixture(1)[0];
    // A space in place of the "T", a date without a time, and plain words. Each must still give a
    // policy, just one with no end date.
    for (const char* text : {"2030-01-31 23:59:59", "2030-01-31", "tomorrow"}) {
        SCOPED_TRACE(text);
        json["endDate"] = text;
        const QMApplicationPolicy policy(decodeWithFullErrorDescription<QMApiApplicationPolicy>(json.dump()));
        EXPECT_FALSE(policy.endDate());
    }
}

TEST(QMApplicationVersionTest, CamelCaseKeysBothWays) {
    const auto version = decodeWithFullErrorDescription<QMApplicationVersion>(
        R"({"applicationId": "a", "applicationFileId": "7"})");
    EXPECT_EQ(version.applicationId(), "a");
    EXPECT_EQ(version.applicationFileId(), "7");
    // The dumped text is compared as a whole, so the order of the keys matters as well as their
    // values.
    EXPECT_EQ(version.toJSON().dump(), R"({"applicationId":"a","applicationFileId":"7"})");

    // A number where text is required, a missing key, and keys in the other letter case.
    for (const char* failing :
         {R"({"applicationId": "a", "applicationFileId": 7})", R"({"applicationId": "a"})",
          R"({"ApplicationId": "a", "ApplicationFileId": "7"})"}) {
        SCOPED_TRACE(failing);
        EXPECT_THROW(decodeWithFullErrorDescription<QMApplicationVersion>(failing), JSONDecoderError);
    }

    // Read in the server's keys, written back in these.
    const auto wire = decodeWithFullErrorDescription<QMApiApplicationVersion>(
        R"({"ApplicationId": "b", "ApplicationFileId": "9"})");
    EXPECT_EQ(QMApplicationVersion(wire).toJSON().dump(), R"({"applicationId":"b","applicationFileId":"9"})");
}

TEST(QMApplicationPolicySchedule, Decoding) {
    // Day 2 is Monday; 480 minutes is 08:00, and 540 more reach minute 1020, which is 17:00. The
    // extra key "other" is ignored.
    EXPECT_EQ(decodeWithFullErrorDescription<QMApplicationPolicySchedule>(
                  R"({"day": 2, "startMinute": 480, "duration": 540, "other": "x"})"),
              (QMApplicationPolicySchedule{2, 480, 540}));
    // A missing key, a null, a fraction and a number given as text must each be refused.
    for (const std::string json :
         {R"({"day": 2, "startMinute": 480})", R"({"day": 2, "startMinute": 480, "duration": null})",
          R"({"day": 2, "startMinute": 480, "duration": 1.5})",
          R"({"day": "2", "startMinute": 480, "duration": 540})"}) {
        EXPECT_THROW(decodeWithFullErrorDescription<QMApplicationPolicySchedule>(json), JSONDecoderError)
            << json;
    }
}

}  // namespace
}  // namespace qm
