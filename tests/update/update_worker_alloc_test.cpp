// A refused post must free its string: the heap holds no more blocks after a
// whole run whose every post was refused than before it.
#include "tests/update/worker_test_support.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(RefusedPosts, WholeRunLeavesNoStringBehind)
{
    test::CountingPoster warm_up;
    test::run_once_through(warm_up, test::fake_window(1));  // the runtime's one-time allocations

    test::CountingPoster poster;
    const long long before = test::live_allocations();
    test::run_once_through(poster, test::fake_window(1));
    const long long after = test::live_allocations();

    EXPECT_EQ(after, before);
    EXPECT_GT(poster.strings_refused.load(), 0);  // there were strings to free
    EXPECT_EQ(poster.done_refused.load(), 1);
    EXPECT_EQ(poster.accepted.load(), 0);
}

}  // namespace
}  // namespace orv
