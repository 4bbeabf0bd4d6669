/*
 * Checks with real pipes when UniqueFd closes a descriptor, asking the kernel through isOpen.
 */
#include "platform/root/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace qm {
namespace {

bool isOpen(int fd) {
    // F_GETFD fails with EBADF for a descriptor that is not open; errno is looked at only after
    // the call returned -1.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Closes neither end itself: each test hands both to UniqueFd objects, and a second close could
// hit a reused number.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    int ends[2] = {-1, -1};
};

TEST(UniqueFd, ClosesWhatItHoldsOnceAtTheEndOrOnReset) {
    const Pipe pipe;
    {
        UniqueFd reading(pipe.ends[0]);
        const UniqueFd writing(pipe.ends[1]);
        EXPECT_TRUE(reading && writing);
        reading.reset();
        EXPECT_FALSE(reading);
        EXPECT_FALSE(isOpen(pipe.ends[0]));
        EXPECT_TRUE(isOpen(pipe.ends[1]));
    }
    EXPECT_FALSE(isOpen(pipe.ends[1]));
    EXPECT_FALSE(UniqueFd());
    EXPECT_FALSE(UniqueFd(-1));
}

TEST(UniqueFd, MovesAndGivesUpWithoutClosing) {
    const Pipe pipe;
    UniqueFd reading(pipe.ends[0]);
    UniqueFd moved(std::move(reading));
    EXPECT_EQ(reading.get(), -1);
    EXPECT_EQ(moved.get(), pipe.ends[0]);

    UniqueFd assigned(pipe.ends[1]);
    assigned = std::move(moved);  // closes the write end it held
    EXPECT_FALSE(isOpen(pipe.ends[1]));
    EXPECT_EQ(assigned.get(), pipe.ends[0]);

    const int given = assigned.release();
    EXPECT_FALSE(assigned);
    // The number is still open after release(), so the test itself has to close it.
    EXPECT_TRUE(isOpen(given));
    ::close(given);
}

}  // namespace
}  // namespace qm
