// Read-back speed: a synthetic print of the kind slicers write (feature
// comments, relative E, rings of straight moves with arc corners, retraction,
// travel and layer changes), generated in memory at several sizes, read back
// into layers (parse only) and then re-sliced whole (read, clean-up and the
// emitter). Prints megabytes per second, so linear growth can be read off.
//
//   bench_replicate [megabytes ...]   (default 25 50 100)
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "profile.hpp"
#include "replicate.hpp"

namespace {

// Concentric rounded squares per layer, one feature per group of rings,
// until the text reaches `bytes`. Returns the number of lines.
std::size_t make_gcode(std::size_t bytes, std::string& out) {
    static const char* const kFeatures[] = {"Outer wall", "Inner wall", "Internal solid infill",
                                            "Sparse infill", "Top surface"};
    out.clear();
    out.reserve(bytes + 4096);
    std::size_t lines = 0;
    out += "M83\n";
    for (int layer = 0; out.size() < bytes; ++layer) {
        out += "; CHANGE_LAYER\nG1 Z";
        append_fixed3(out, 0.1 * (layer + 1));
        out += " F600\n";
        lines += 2;
        for (int ring = 0; ring < 200 && out.size() < bytes; ++ring) {
            if (ring % 40 == 0) {
                out += "; FEATURE: ";
                out += kFeatures[(ring / 40) % 5];
                out += '\n';
                ++lines;
            }
            const double r = 5.0 + ring * 0.45;
            const double c = 128.0;
            const double corner = 1.0;
            const double xs[4] = {c + r, c + r, c - r, c - r};
            const double ys[4] = {c - r, c + r, c + r, c - r};
            out += "G1 X";
            append_fixed3(out, c - r + corner);
            out += " Y";
            append_fixed3(out, c - r);
            out += " F30000\nG1 E.8 F1800\n";
            lines += 2;
            // Four sides, each followed by a quarter arc round the corner.
            for (int k = 0; k < 4; ++k) {
                const double tx[4] = {xs[0] - corner, xs[1], xs[2] + corner, xs[3]};
                const double ty[4] = {ys[0], ys[1] - corner, ys[2], ys[3] + corner};
                out += "G1 X";
                append_fixed3(out, tx[k]);
                out += " Y";
                append_fixed3(out, ty[k]);
                out += " E";
                append_fixed3(out, 0.0331 * r);
                out += " F6000\n";
                const double ex[4] = {xs[0], xs[1] - corner, xs[2], xs[3] + corner};
                const double ey[4] = {ys[0] + corner, ys[1], ys[2] - corner, ys[3]};
                const double ci[4] = {0, -corner, 0, corner};
                const double cj[4] = {corner, 0, -corner, 0};
                out += "G3 X";
                append_fixed3(out, ex[k]);
                out += " Y";
                append_fixed3(out, ey[k]);
                out += " I";
                append_fixed3(out, ci[k]);
                out += " J";
                append_fixed3(out, cj[k]);
                out += " E0.04215\n";
                lines += 2;
            }
            out += "G1 E-.8 F1800\n";
            ++lines;
        }
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {25, 50, 100});

    Config config = make_default_config();
    config.print.plate_text = false;
    // reslice_ms splits into read_ms (reading and clean-up, the parse again
    // included) and emit_ms (the emitter call).
    std::printf("%6s %10s %7s %9s %9s %8s %11s %9s %9s %9s %8s\n", "MB", "lines", "layers",
                "paths", "parse_ms", "MB_per_s", "reslice_ms", "read_ms", "emit_ms", "MB_per_s",
                "out_MB");
    std::string text;
    for (std::size_t mb : sizes) {
        const std::size_t lines = make_gcode(mb << 20, text);
        const double mbytes = static_cast<double>(text.size()) / (1 << 20);

        double best_parse = 1e300;
        std::size_t layers = 0, paths = 0;
        for (int run = 0; run < 3; ++run) {
            auto t0 = std::chrono::steady_clock::now();
            GcodeReading reading = read_gcode_layers(config, text);
            const double t = ms_since(t0);
            if (t < best_parse) best_parse = t;
            layers = reading.layers.list.size();
            paths = 0;
            for (const ReadLayer& l : reading.layers.list) paths += l.paths.size();
        }

        auto t0 = std::chrono::steady_clock::now();
        auto out = reslice_gcode(config, text, "bench.gcode");
        const double t_reslice = ms_since(t0);
        if (!out) {
            std::fprintf(stderr, "reslice failed: %s\n", out.error().c_str());
            return 1;
        }
        const SliceStats& st = out->stats;
        const double read_ms = st.ms_slice + st.ms_fill;
        std::printf("%6.1f %10zu %7zu %9zu %9.1f %8.1f %11.1f %9.1f %9.1f %9.1f %8.1f\n", mbytes,
                    lines, layers, paths, best_parse, mbytes / (best_parse / 1000), t_reslice,
                    read_ms, st.ms_total - read_ms, mbytes / (t_reslice / 1000),
                    static_cast<double>(out->gcode.size()) / (1 << 20));
    }
    return 0;
}
