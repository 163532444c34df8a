// Work spread over the machine's cores: each index of a range handed to one
// worker thread, the caller's thread among them.
#pragma once
#include <cstddef>
#include <functional>

// Calls `work(i)` once for every i in [0, count), on up to as many threads as
// the machine has cores, and returns when all calls have returned. Calls run
// in no set order, so each must write only what belongs to its own index.
// The first exception a call throws is thrown again here, after the others
// have stopped taking new indexes.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work);
