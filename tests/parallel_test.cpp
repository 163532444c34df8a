/*
 * Checks for_each_index on two points: each index in [0, count) runs exactly once, including for a
 * count of 0, and an exception thrown by one index reaches the caller while the other workers stop
 * before all indexes are done.
 */
#include "parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

TEST(parallel, every_index_is_worked_once) {
    for (std::size_t count : {0u, 1u, 3u, 1000u}) {
        // Atomic counters, because indexes may run on several threads at once; a count of 0 makes
        // an empty vector, so the check below only shows that nothing ran.
        std::vector<std::atomic<int>> seen(count);
        for_each_index(count, [&](std::size_t i) { seen[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << " " << i;
    }
}

TEST(parallel, a_throwing_index_stops_the_work_and_is_thrown_again) {
    std::atomic<std::size_t> done{0};
    EXPECT_THROW(for_each_index(100000,
                                [&](std::size_t i) {
                                    if (i == 10) throw std::runtime_error("layer 10");
                                    done.fetch_add(1);
                                }),
                 std::runtime_error);
    // The others stop taking indexes once one has failed.
    EXPECT_LT(done.load(), 100000u - 1);
}
