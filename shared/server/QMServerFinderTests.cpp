/*
 * Drives the server finder with a hand-moved clock, so that the 300-second offline period is
 * tested to the nanosecond without waiting. The tests install a list, mark servers as failed and
 * look at which name comes back. Choices among equal costs are tested twice, with a scripted index
 * source for exact results and with the built-in one for spread.
 */
#include <gtest/gtest.h>

#include <set>

#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMServerFinder.h"

namespace qm {
namespace {

using std::chrono::seconds;

// The finder holds the same clock object as the fixture, so advancing `clock` ages the marks.
// `clock` must be declared first because `finder` is initialised from it.
class ServerFinderTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QMServerFinder finder{clock};
};

TEST_F(ServerFinderTest, AnEmptyListGivesTheDefaultServer) {
    EXPECT_EQ(finder.getAPIServer(0), QMNetworkConfig::Urls::DefaultApiHostname());
    finder.updateApiServers({{"https://a/", 1}});
    // An occurance of 2 leaves no selection pass, so the default comes back although a server is
    // listed.
    EXPECT_EQ(finder.getAPIServer(2), QMNetworkConfig::Urls::DefaultApiHostname());
    EXPECT_EQ(finder.getAPIServer(0), "https://a/");
}

TEST_F(ServerFinderTest, TheCheapestServerUntilItIsMarkedOfflineFor300Seconds) {
    finder.updateApiServers({{"https://five/", 5}, {"https://three/", 3}});
    EXPECT_EQ(finder.getAPIServer(0), "https://three/");

    finder.markAsOffline("https://three/");
    EXPECT_EQ(finder.getAPIServer(0), "https://five/");
    clock->advance(seconds(300));  // exactly 300 seconds is still offline
    EXPECT_EQ(finder.getAPIServer(0), "https://five/");
    // One nanosecond past the period the mark is older than 300 seconds, and the cheaper server
    // returns.
    clock->advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(finder.getAPIServer(0), "https://three/");
    EXPECT_EQ(finder.getAPIServer(0), "https://three/");
}

TEST_F(ServerFinderTest, WhenEveryServerIsOfflineAllMarksAreDropped) {
    finder.updateApiServers({{"https://a/", 2}, {"https://b/", 1}});
    finder.markAsOffline("https://a/");
    finder.markAsOffline("https://b/");
    // The first pass finds both servers marked and clears the marks; the second takes b, whose
    // cost of 1 is the lowest.
    EXPECT_EQ(finder.getAPIServer(0), "https://b/");
    finder.markAsOffline("https://b/");
    EXPECT_EQ(finder.getAPIServer(0), "https://a/");  // the mark of a went with the others
}

TEST_F(ServerFinderTest, UpdatingKeepsTheMarks) {
    // Marks are kept by name without a look at the list, so this one takes effect once b is
    // listed.
    finder.markAsOffline("https://b/");  // not listed yet
    finder.updateApiServers({{"https://a/", 2}, {"https://b/", 1}});
    EXPECT_EQ(finder.getAPIServer(0), "https://a/");
}

TEST_F(ServerFinderTest, EqualLowestCostsAreChosenByTheRandomSource) {
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    // Yields index 0, then 1, and records how many candidates it was offered.
    QMServerFinder scripted(clock, [&](std::size_t count) {
        counts.push_back(count);
        return next++ % count;
    });
    scripted.updateApiServers({{"https://c/", 1}, {"https://a/", 1}, {"https://b/", 9}});
    EXPECT_EQ(scripted.getAPIServer(0), "https://a/");  // candidates in name order
    EXPECT_EQ(scripted.getAPIServer(0), "https://c/");
    // Two candidates each time: b with cost 9 is removed before the random source is asked.
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 2}));

    std::set<std::string> seen;
    finder.updateApiServers({{"https://x/", 1}, {"https://y/", 1}});
    // With two equally likely servers, the chance that 200 draws all give the same one is 2 to the
    // power of -199.
    for (int i = 0; i < 200; ++i) seen.insert(finder.getAPIServer(0));
    EXPECT_EQ(seen, (std::set<std::string>{"https://x/", "https://y/"}));
}

TEST_F(ServerFinderTest, ListsAreComparedSortedByName) {
    finder.updateApiServers({{"https://b/", 1}, {"https://a/", 2}});
    EXPECT_EQ(finder.getAllApiServers(), (std::vector<QMApiServer>{{"https://a/", 2}, {"https://b/", 1}}));
    EXPECT_TRUE(finder.sameApiServers({{"https://a/", 2}, {"https://b/", 1}}));
    EXPECT_TRUE(finder.sameApiServers({{"https://b/", 1}, {"https://a/", 2}}));
    // The names match but the cost of a differs, so equality covers more than names.
    EXPECT_FALSE(finder.sameApiServers({{"https://b/", 1}, {"https://a/", 3}}));
    EXPECT_FALSE(finder.sameApiServers({{"https://b/", 1}}));
}

TEST_F(ServerFinderTest, TheAppsServerIsTheDefault) {
    EXPECT_EQ(finder.getAppServer(0), QMNetworkConfig::Urls::DefaultAppsHostname());
    EXPECT_EQ(finder.getAppServer(3), QMNetworkConfig::Urls::DefaultAppsHostname());
}

}  // namespace
}  // namespace qm
