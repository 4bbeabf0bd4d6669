/*
 * Checks that UniqueHandle calls its release function once per handle, by logging the calls
 * instead of freeing anything.
 */
#include "platform/root/UniqueHandle.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

std::vector<int*> released;

void release(int* handle) {
    released.push_back(handle);
}

// Like the many C release functions that report a result nobody can act on.
int releaseReportingResult(int* handle) {
    released.push_back(handle);
    return -1;
}

class UniqueHandleTest : public ::testing::Test {
  protected:
    // The log is a global shared by the tests, so each starts by emptying it.
    void SetUp() override { released.clear(); }
    int first_ = 1;
    int second_ = 2;
};

TEST_F(UniqueHandleTest, ReleasesItsHandleOnceAndNeverANullOne) {
    {
        const UniqueHandle<int, release> held(&first_);
        const UniqueHandle<int, releaseReportingResult> reporting(&second_);
        const UniqueHandle<int, release> none;
        EXPECT_TRUE(released.empty());
    }
    // Locals are destroyed in reverse order of declaration: the null one logs nothing, then
    // reporting logs &second_ and held logs &first_.
    EXPECT_EQ(released, (std::vector<int*>{&second_, &first_}));
}

TEST_F(UniqueHandleTest, MovedResetAndGivenUpHandles) {
    UniqueHandle<int, release> held(&first_);
    UniqueHandle<int, release> moved = std::move(held);
    EXPECT_TRUE(released.empty());
    moved.reset(&second_);
    EXPECT_EQ(released, std::vector<int*>{&first_});
    EXPECT_EQ(moved.release(), &second_);
    // After release() the handle is null, so this reset adds no entry.
    moved.reset();
    EXPECT_EQ(released, std::vector<int*>{&first_});
}

}  // namespace
}  // namespace qm
