// Scoring speed: a synthetic print of the kind the emitter writes (feature
// comments, extrusion moves with E and F, arcs, acceleration changes, layer
// changes and the printer's indented conditional blocks), generated in memory
// at several sizes, read into moves and timed. Prints lines per second, so
// linear growth can be read off.
//
//   bench_score [megabytes ...]   (default 25 50 100)
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "sim.hpp"

namespace {

// Concentric squares with rounded corners per layer, one feature per ring
// group, until the text reaches `bytes`. Returns the number of lines.
std::size_t make_gcode(std::size_t bytes, std::string& out) {
    static const char* const kFeatures[] = {"Outer wall", "Inner wall", "Sparse infill",
                                            "Internal solid infill", "Top surface"};
    out.clear();
    out.reserve(bytes + 4096);
    std::size_t lines = 0;
    auto line = [&](const char* s) {
        out += s;
        out += '\n';
        ++lines;
    };
    for (int layer = 0; out.size() < bytes; ++layer) {
        line("; CHANGE_LAYER");
        out += "G1 Z";
        append_fixed3(out, 0.2 * (layer + 1));
        out += " F600\n";
        ++lines;
        line("M622 J1");
        line("  G1 X2 Y2 F30000");
        line("  M400");
        line("M623");
        for (int ring = 0; ring < 40 && out.size() < bytes; ++ring) {
            if (ring % 8 == 0) {
                out += "; FEATURE: ";
                out += kFeatures[(ring / 8) % 5];
                out += '\n';
                ++lines;
                line(ring % 16 == 0 ? "M204 S5000" : "M204 S12000");
            }
            const double r = 5.0 + ring * 0.45;
            const double c = 128.0;
            const double corner = 1.0;
            // Four sides, each followed by a quarter arc round the corner.
            const double xs[4] = {c + r, c + r, c - r, c - r};
            const double ys[4] = {c - r, c + r, c + r, c - r};
            for (int k = 0; k < 4; ++k) {
                out += "G1 X";
                append_fixed3(out, xs[k]);
                out += " Y";
                append_fixed3(out, ys[k] - corner);
                out += " E";
                append_fixed3(out, 0.0331 * r);
                out += " F";
                out += std::to_string(6000 + 300 * ring);
                out += '\n';
                out += "G3 X";
                append_fixed3(out, xs[k] - corner);
                out += " Y";
                append_fixed3(out, ys[k]);
                out += " I";
                append_fixed3(out, -corner);
                out += " J0 E0.04215\n";
                lines += 2;
            }
            line("G1 E-.8 F1800");
            line("G1 X128 Y128 F30000 ; travel");
            line("G1 E.8 F1800");
        }
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {25, 50, 100});

    std::printf("%6s %10s %10s %9s %9s %9s %12s %8s %12s\n", "MB", "lines", "moves", "parse_ms",
                "time_ms", "total_ms", "lines_per_s", "MB_per_s", "est_secs");
    std::string text;
    for (std::size_t mb : sizes) {
        const std::size_t lines = make_gcode(mb << 20, text);
        double best_parse = 1e300, best_time = 1e300, best_total = 1e300;
        std::size_t moves = 0;
        double est_secs = 0;
        for (int run = 0; run < 3; ++run) {
            auto t0 = std::chrono::steady_clock::now();
            MoveList ml = parse_gcode_moves(text);
            double t_parse = ms_since(t0);
            auto t1 = std::chrono::steady_clock::now();
            TimeEstimate est = estimate_print_time(ml.moves, ml.names);
            double t_time = ms_since(t1);
            double total = ms_since(t0);
            moves = ml.moves.size();
            est_secs = est.total;
            if (total < best_total) {
                best_parse = t_parse;
                best_time = t_time;
                best_total = total;
            }
        }
        const double mbytes = static_cast<double>(text.size()) / (1 << 20);
        std::printf("%6.1f %10zu %10zu %9.1f %9.1f %9.1f %12.0f %8.1f %12.1f\n", mbytes, lines,
                    moves, best_parse, best_time, best_total, lines / (best_total / 1000),
                    mbytes / (best_total / 1000), est_secs);
    }
    return 0;
}
