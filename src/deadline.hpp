// A time limit for a slice, such as one the server runs for a page: the
// pipeline checks it between its stages and before each layer of the stages
// that go layer by layer (a clock read costs far less than a layer), and
// gives up with one message once it has passed. A default SliceDeadline
// never passes: the command line slices without a limit.
#pragma once

#include <chrono>
#include <optional>

#include "result.hpp"

struct SliceDeadline {
    std::optional<std::chrono::steady_clock::time_point> at;  // none: no limit
    std::chrono::milliseconds budget{0};                      // for the message
};

// The deadline `budget` from now.
SliceDeadline deadline_after(std::chrono::milliseconds budget);

// Fails with "slicing took longer than N s and was stopped" (N the budget in
// seconds) once the deadline has passed.
Status check_deadline(const SliceDeadline& deadline);
