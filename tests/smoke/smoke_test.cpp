/*
 * Checks that a thread starts and that join() makes its write visible.
 */
#include <gtest/gtest.h>
#include <thread>
TEST(Smoke, Threads) { int x = 0; std::thread t([&]{ x = 1; }); t.join(); EXPECT_EQ(x, 1); }
