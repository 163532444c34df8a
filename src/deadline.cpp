// The time limit of a long job; see deadline.hpp.
#include "deadline.hpp"

#include "text.hpp"

SliceDeadline deadline_after(std::chrono::milliseconds budget) {
    return SliceDeadline{std::chrono::steady_clock::now() + budget, budget};
}

Status check_deadline(const SliceDeadline& deadline) {
    // With no time point this passes without reading the clock; otherwise it passes only while now
    // is strictly before the deadline.
    if (!deadline.at || std::chrono::steady_clock::now() < *deadline.at) return {};
    // A 2500 ms budget is divided by 1000 and reported as 2.5 seconds.
    return fail("slicing took longer than " + fmt_num(static_cast<double>(deadline.budget.count()) / 1000.0) +
                " s and was stopped");
}
