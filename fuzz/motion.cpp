// Feeds arbitrary text to the motion model: the line reader that turns G-code
// into moves, then the estimate over them. Whatever the text, every move
// points at a known feature name and the estimate lists its features largest
// first, each over the 0.005 s floor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const MoveList list = parse_gcode_moves(text);
    if (list.names.empty() || list.names[0] != "start gcode") std::abort();
    for (const Move& m : list.moves)
        if (m.feature >= list.names.size()) std::abort();
    const TimeEstimate estimate = estimate_print_time(list.moves, list.names);
    for (std::size_t i = 0; i < estimate.per_feature.size(); ++i) {
        if (!(estimate.per_feature[i].secs > 0.005)) std::abort();
        if (i > 0 && estimate.per_feature[i].secs > estimate.per_feature[i - 1].secs) std::abort();
    }
    // The word reader on the text as one line, for every letter it knows.
    for (char letter : {'X', 'Y', 'Z', 'E', 'F', 'I', 'J', 'R', 'S', 'P'})
        (void)read_gcode_word(text.substr(0, 4096), letter);
    return 0;
}
