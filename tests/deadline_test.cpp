/*
 * Checks that an empty deadline and one an hour away both pass, and that a deadline already a
 * second gone fails with a message naming its budget in seconds, trailing zeros dropped.
 */
#include "deadline.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(deadline, none_never_passes_and_a_passed_one_names_its_budget) {
    EXPECT_TRUE(check_deadline(SliceDeadline{}).ok());
    EXPECT_TRUE(check_deadline(deadline_after(std::chrono::hours(1))).ok());
    // Every case below fails with this instant, even the 120 s budget, so the budget shows up only
    // in the text.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const struct {
        std::chrono::milliseconds budget;
        std::string message;
    } cases[] = {
        {std::chrono::milliseconds(0), "slicing took longer than 0 s and was stopped"},
        {std::chrono::milliseconds(1500), "slicing took longer than 1.5 s and was stopped"},
        {std::chrono::milliseconds(120000), "slicing took longer than 120 s and was stopped"},
    };
    for (const auto& c : cases) {
        Status s = check_deadline(SliceDeadline{past, c.budget});
        ASSERT_FALSE(s.ok()) << c.message;
        EXPECT_EQ(s.error(), c.message);
    }
    // A zero budget from now has passed by the time it is checked.
    EXPECT_FALSE(check_deadline(deadline_after(std::chrono::milliseconds(0))).ok());
}
