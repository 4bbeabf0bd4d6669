/*
 * Checks the session list and the watcher against state files written below a temporary system
 * root.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "platform/identity/SeatSessions.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace seat_sessions_tests {

namespace fs = std::filesystem;

class SeatSessionsTest : public ::testing::Test {
  protected:
    void write(const std::string& relative, const std::string& contents) {
        const fs::path path = root.path() / "run/systemd" / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << contents;
    }

    test::TemporarySystemRoot root;
};

TEST_F(SeatSessionsTest, TheSeatsSessionsWithTheirUsersAndTypesWithoutClosingOrUnsafeOnes) {
    EXPECT_TRUE(seatSessions().empty());
    // Each id stands for a case: c3 is closing, ".." is no usable name, c4 has no user, c9 has no
    // record, and c5 is active without being listed.
    write("seats/seat0", "IS_SEAT0=1\nSESSIONS=c1 c2 c3 .. c4 c9\nACTIVE=c5\n");
    write("sessions/c1", "USER=ann\nTYPE=x11\nSTATE=online\n");
    write("sessions/c2", "USER=bob\nTYPE=tty\n");
    write("sessions/c3", "USER=ann\nTYPE=wayland\nSTATE=closing\n");
    write("sessions/c4", "TYPE=x11\n");
    write("sessions/c5", "USER=carol\nTYPE=wayland\nSTATE=active\n");
    const std::vector<SeatSession> expected{
        {"c1", "ann", "x11", false}, {"c2", "bob", "tty", false}, {"c5", "carol", "wayland", true}};
    EXPECT_EQ(seatSessions(), expected);
    EXPECT_TRUE(expected[0].graphical());
    EXPECT_FALSE(expected[1].graphical());
    EXPECT_FALSE((SeatSession{"c6", "dan", "", false}.graphical()));
}

TEST_F(SeatSessionsTest, TheWatcherAnnouncesAChangedRecordAndWatchesFoldersMadeLater) {
    SessionRecordWatcher watcher;
    ASSERT_GE(watcher.fd(), 0);
    EXPECT_FALSE(watcher.complete());
    fs::create_directories(root.path() / "run/systemd");
    // Nothing was watched yet, so there is no notification, but this drain adds the watch on
    // run/systemd that the next step relies on.
    EXPECT_FALSE(watcher.drain());
    write("seats/seat0", "ACTIVE=c1\n");
    pollfd watched{watcher.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 10000), 1);
    EXPECT_TRUE(watcher.drain());
    // Making the sessions folder is itself a change in run/systemd; the drain that reports it also
    // adds the third watch.
    write("sessions/c1", "USER=ann\n");
    EXPECT_TRUE(watcher.drain());
    EXPECT_TRUE(watcher.complete());
    EXPECT_FALSE(watcher.drain());
    // Now the sessions folder has its own watch, so rewriting a record inside it is announced.
    write("sessions/c1", "USER=bob\n");
    ASSERT_EQ(::poll(&watched, 1, 10000), 1);
    EXPECT_TRUE(watcher.drain());
}

}  // namespace seat_sessions_tests
}  // namespace qm
