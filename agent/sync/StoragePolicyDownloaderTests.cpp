/*
 * Checks the downloader against a scripted local server: what it returns for an empty list, for a
 * server error and for a download overtaken by another, and what it logs in the last two cases.
 */
#include "agent/sync/StoragePolicyDownloader.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "agent/sync/testing/PolicyDownloadFixture.h"

namespace qm {
namespace {

class StoragePolicyDownloaderTest : public ::testing::Test, protected test::PolicyDownloadFixture {
  protected:
    StoragePolicyDownloader downloader{std::make_shared<QMNetworkRequest>(), session, logSink()};
};

TEST_F(StoragePolicyDownloaderTest, AnEmptyListIsASuccessAndAServerErrorAFailureWithOneLine) {
    const auto [result, policies] = downloader.downloadStoragePolicies();
    EXPECT_EQ(result, PolicyUpdateResult::succeed);
    ASSERT_TRUE(policies);
    // An empty list still arrives as a value, unlike the missing list of a failure.
    EXPECT_TRUE(policies->empty());
    EXPECT_EQ(server.requests().at(0).query, "ComputerId=computer-1&AuthKey=key-1");

    // The body of the answer ends up in the logged reason, after the status code.
    server.scriptAnswer("storagePolicies", 500, "down");
    const auto [failed, none] = downloader.downloadStoragePolicies();
    EXPECT_EQ(failed, PolicyUpdateResult::failed);
    EXPECT_FALSE(none);
    EXPECT_EQ(
        linesOf(OSLogType::error),
        (std::vector<std::string>{"Storage Policy Downloader: Cannot get Storage Policies. '127.0.0.1' Bad "
                                  "status code received from server 500. With data: down"}));
}

TEST_F(StoragePolicyDownloaderTest, ASecondDownloadCancelsTheFirst) {
    // The delay is long enough that the first download can only end early by being cancelled.
    server.script(R"({"endpoint": "storagePolicies", "delayMs": 30000})");
    auto first = std::async(std::launch::async, [&] { return downloader.downloadStoragePolicies(); });
    // Without this wait the second call might start first, and the wrong one would be cancelled.
    server.waitForRequests(1);
    const auto [second, policies] = downloader.downloadStoragePolicies();
    EXPECT_EQ(second, PolicyUpdateResult::succeed);
    EXPECT_TRUE(policies);
    const auto [firstResult, none] = first.get();
    EXPECT_EQ(firstResult, PolicyUpdateResult::canceled);
    EXPECT_FALSE(none);
    // Being cancelled is an expected end and logs no error.
    EXPECT_TRUE(linesOf(OSLogType::error).empty());
}

}  // namespace
}  // namespace qm
