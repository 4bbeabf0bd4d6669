/*
 * Runs the downloader against a scripted server and compares its results with the requests the
 * server received and the lines logged. The fixture loads one policy and two tags before each
 * test. The tests cover the stamping of tags, a tag request that fails, and calls that overlap.
 * The last one needs a strict order: the first call must be held inside its request before the
 * second is made, and is then cancelled through its stop token.
 */
#include "agent/sync/NetworkPolicyDownloader.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "agent/sync/testing/PolicyDownloadFixture.h"

namespace qm {
namespace {

using Json = nlohmann::json;

// The first tag brings a source of its own and the second brings none, so both overwriting and
// filling in are exercised.
const char* const kTags = R"([
    {"tagItemId": 4, "tagId": "t", "value": "IPv4:10.0.0.0/8", "transactionTypeId": 1, "relatedTagItemId": 0,
     "apiSource": "elsewhere"},
    {"tagItemId": 5, "tagId": "t", "value": "IPv4:10.1.0.0/16", "transactionTypeId": 1, "relatedTagItemId": 0}])";

class NetworkPolicyDownloaderTest : public ::testing::Test, protected test::PolicyDownloadFixture {
  protected:
    void SetUp() override {
        Json state;
        state["networkAccessPolicies"] = Json::parse(
            R"([{"networkAccessPolicyId": "n1", "name": "N", "policyActionId": 2, "protocol": 1, "rules": []}])");
        state["serviceTags"] = Json::parse(kTags);
        server.loadState(state.dump());
    }

    // The fixture is a base class and so is constructed before this member, which lets the
    // initializer use its session and log sink.
    NetworkPolicyDownloader downloader{&PolicyDownloadFixture::apiSourceOf,
                                       std::make_shared<QMNetworkRequest>(), session, logSink()};
};

TEST_F(NetworkPolicyDownloaderTest, EveryTagCarriesTheSourceOfTheServerItCameFrom) {
    const auto [result, policies] = downloader.downloadNetworkPoliciesAndServiceTags();
    ASSERT_EQ(result, PolicyUpdateResult::succeed);
    ASSERT_EQ(policies->first.size(), 1u);
    ASSERT_EQ(policies->second.size(), 2u);
    // The full download asks from item 0, while the update passes its argument through, so the
    // second tag request carries 4.
    EXPECT_EQ(requestsTo("serviceTags").at(0).header("TagItemId"), "0");

    const auto [tagResult, tags] = downloader.updateServiceTags(4);
    ASSERT_EQ(tagResult, PolicyUpdateResult::succeed);
    EXPECT_EQ(requestsTo("serviceTags").at(1).header("TagItemId"), "4");
    for (const auto* list : {&policies->second, &*tags})
        for (const auto& tag : *list) EXPECT_EQ(tag.apiSource(), "apps") << tag.tagItemId();
}

TEST_F(NetworkPolicyDownloaderTest, AFullDownloadWhoseTagRequestFailsReturnsNeitherList) {
    // Only the tag endpoint is scripted to fail, so the policies have already arrived when the
    // download fails.
    server.scriptAnswer("serviceTags", 500, "down");
    const auto [result, policies] = downloader.downloadNetworkPoliciesAndServiceTags();
    EXPECT_EQ(result, PolicyUpdateResult::failed);
    EXPECT_FALSE(policies);
    const auto errors = linesOf(OSLogType::error);
    ASSERT_EQ(errors.size(), 1u);
    // Searching back from position 0 can match only at the start, so the exception text after the
    // prefix stays unchecked.
    EXPECT_EQ(errors[0].rfind("Network Policy Downloader: Cannot download Network Policies and Tags. ", 0),
              0u);

    server.scriptAnswer("serviceTags", 500, "down");
    EXPECT_EQ(downloader.updateServiceTags(3).first, PolicyUpdateResult::failed);
    EXPECT_EQ(
        linesOf(OSLogType::error).back().rfind("Network Policy Downloader: Cannot get Network Policies. ", 0),
        0u);
}

TEST_F(NetworkPolicyDownloaderTest, EitherKindDuringTheOtherIsAlreadyRunning) {
    struct Case {
        const char* endpoint;
        bool fullFirst;
        // Logged by the second call, so it names the opposite kind to the one that runs first.
        const char* skipLine;
    };
    const Case cases[] = {
        {"networkAccessPolicies", true,
         "Network Policy Downloader: Policy update is running. Skip this tags update one..."},
        {"serviceTags", false, "Network Policy Downloader: Policy update is running. Skip this one..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        server.reset();
        server.script(Json{{"endpoint", c.endpoint}, {"delayMs", 30000}}.dump());
        std::stop_source caller;
        auto first = std::async(std::launch::async, [&] {
            return c.fullFirst ? downloader.downloadNetworkPoliciesAndServiceTags(caller.get_token()).first
                               : downloader.updateServiceTags(0, caller.get_token()).first;
        });
        // The flag is claimed before a request goes out, so one received request proves that the
        // first call holds it. Without this wait the second call could win the flag.
        server.waitForRequests(1);
        const auto second = c.fullFirst ? downloader.updateServiceTags(0).first
                                        : downloader.downloadNetworkPoliciesAndServiceTags().first;
        EXPECT_EQ(second, PolicyUpdateResult::alreadyRunning);
        EXPECT_EQ(linesOf(OSLogType::debug).back(), c.skipLine);
        // The skipped call sent nothing, and a full download held at its policies has not yet
        // asked for tags.
        EXPECT_EQ(server.requests().size(), 1u);
        caller.request_stop();
        // run clears the flag before it returns, so after get() the next check can't race with the
        // first call.
        EXPECT_EQ(first.get(), PolicyUpdateResult::canceled);
        EXPECT_FALSE(downloader.isPolicyUpdateRunning());
    }
    EXPECT_TRUE(linesOf(OSLogType::error).empty());
}

}  // namespace
}  // namespace qm
