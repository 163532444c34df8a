// Times the polygon operations on regions of 10,000 and 100,000 vertices:
// overlay (union and difference) of two shifted copies and offsets outwards
// and inwards. Each figure is the best of a few runs, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "geom.hpp"

namespace {

// One wavy ring of `n` vertices with a wavy hole. The ring grows with n so
// that edges stay about 0.03 mm long and every wave has the same number of
// vertices: a linear operation takes ten times as long for ten times the size.
Region wavy_ring(int n, double cx, double cy) {
    Contour outer, hole;
    const double size = n / 10000.0;
    const int n_outer = n * 3 / 4, n_hole = n - n_outer;
    for (int i = 0; i < n_outer; ++i) {
        double a = 2 * std::numbers::pi * i / n_outer;
        double r = 50 * size + std::sin(a * 200 * size);
        outer.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    for (int i = n_hole; i-- > 0;) {
        double a = 2 * std::numbers::pi * i / n_hole;
        double r = 20 * size + 0.5 * std::sin(a * 90 * size);
        hole.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return Region{Polygon{outer, hole}};
}

// The same ring at 10,000 vertices' size but with all `n` vertices: very short
// edges in tight troughs, where offset edges fold over each other. Clipper's
// own offsetting is superlinear on this shape too.
Region dense_ring(int n, double cx, double cy) {
    Contour outer, hole;
    const int n_outer = n * 3 / 4, n_hole = n - n_outer;
    for (int i = 0; i < n_outer; ++i) {
        double a = 2 * std::numbers::pi * i / n_outer;
        double r = 50 + std::sin(a * 200);
        outer.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    for (int i = n_hole; i-- > 0;) {
        double a = 2 * std::numbers::pi * i / n_hole;
        double r = 20 + 0.5 * std::sin(a * 90);
        hole.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return Region{Polygon{outer, hole}};
}

// Many small octagons on a grid: `n` vertices in all.
Region octagon_field(int n, double cx, double cy) {
    Region r;
    const int count = n / 8;
    const int side = static_cast<int>(std::ceil(std::sqrt(count)));
    for (int k = 0; k < count; ++k) {
        double ox = cx + (k % side) * 1.5, oy = cy + (k / side) * 1.5;
        Contour c;
        for (int i = 0; i < 8; ++i) {
            double a = 2 * std::numbers::pi * i / 8;
            c.push_back({ox + 0.6 * std::cos(a), oy + 0.6 * std::sin(a)});
        }
        r.push_back(Polygon{c});
    }
    return r;
}

template <class F>
double best_ms(F&& f, int runs) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

std::size_t vertices(const Region& r) {
    std::size_t n = 0;
    for (const Polygon& p : r)
        for (const Contour& c : p) n += c.size();
    return n;
}

void run(const char* shape, Region (*make)(int, double, double), int n) {
    const Region a = make(n, 0, 0);
    const Region b = make(n, 0.7, 0.3);
    const int runs = n > 50000 ? 3 : 10;
    std::size_t out = 0;
    double t_union = best_ms([&] { out = vertices(overlay_regions(a, b, BooleanRule::Union)); }, runs);
    double t_diff = best_ms([&] { overlay_regions(a, b, BooleanRule::Difference); }, runs);
    double t_grow = best_ms([&] { offset_region(a, 0.4); }, runs);
    double t_shrink = best_ms([&] { offset_region(a, -0.4); }, runs);
    std::printf("%-14s %7zu vertices  union %8.2f ms (%zu out)  difference %8.2f ms  offset +0.4 %8.2f ms  offset -0.4 %8.2f ms\n",
                shape, vertices(a), t_union, out, t_diff, t_grow, t_shrink);
}

}  // namespace

int main() {
    for (int n : {10000, 100000}) {
        run("wavy ring", wavy_ring, n);
        run("octagon field", octagon_field, n);
    }
    run("dense ring", dense_ring, 100000);
    // Line clipping against a 10,000-vertex ring: 500 lines across it.
    const Region ring = wavy_ring(10000, 0, 0);
    std::vector<Polyline> lines;
    for (int i = 0; i < 500; ++i) {
        double y = -55 + 110.0 * i / 499;
        lines.push_back({{-60, y}, {60, y}});
    }
    std::size_t pieces = 0;
    double t_clip = best_ms([&] { pieces = clip_lines_to_region(lines, ring).size(); }, 5);
    std::printf("clip 500 lines against a 10000-vertex ring: %.2f ms (%zu pieces)\n", t_clip, pieces);

    // One line along a comb of 16,000 tall teeth: every tooth's long edges
    // span the whole height, and the line crosses all of them.
    Contour comb{{0, 0}, {31999, 0}};
    for (int i = 16000; i-- > 0;) {
        comb.push_back({2.0 * i + 1, 100});
        comb.push_back({2.0 * i, 100});
        if (i > 0) {
            comb.push_back({2.0 * i, 1});
            comb.push_back({2.0 * i - 1, 1});
        }
    }
    const std::vector<Polyline> across{{{-1, 50.3}, {32001, 50.7}}};
    std::size_t out = 0;
    double t_comb = best_ms([&] { pieces = clip_lines_to_region(across, Region{Polygon{comb}}).size(); }, 1);
    std::printf("clip 1 line across a comb of 16000 teeth: %.2f ms (%zu pieces)\n", t_comb, pieces);

    // Fine islands shrunk until they vanish.
    auto circle = [](int n, double r, double cx, double cy) {
        Contour c;
        for (int i = 0; i < n; ++i) {
            double a = 2 * std::numbers::pi * i / n;
            c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
        }
        return c;
    };
    const Region disc{Polygon{circle(2000, 1.0, 0, 0)}};
    double t_disc = best_ms([&] { out = vertices(offset_region(disc, -1.1)); }, 1);
    Region pins;
    for (int i = 0; i < 50; ++i) pins.push_back(Polygon{circle(512, 0.5, 3.0 * (i % 10), 3.0 * (i / 10))});
    double t_pins = best_ms([&] { out += vertices(offset_region(pins, -0.6)); }, 1);
    std::printf("fine island shrunk away: 2000-vertex unit circle by -1.1 %.2f ms, 50 pins of 512 vertices by -0.6 %.2f ms (%zu out)\n",
                t_disc, t_pins, out);

    // Separate strips stacked in y: their boxes share one x-range, so the
    // check that they do not meet must not compare every pair.
    for (int count : {1000, 10000, 100000}) {
        Region strips;
        for (int i = 0; i < count; ++i) {
            const double y = 0.7 * i + 0.1;
            strips.push_back(Polygon{Contour{{0.3, y}, {30.3, y}, {30.3, y + 0.45}, {0.3, y + 0.45}}});
        }
        double t_strips = best_ms([&] { out = offset_region(strips, -0.1).size(); }, 3);
        std::printf("%6d stacked strips shrunk by 0.1: %.2f ms, %.2f us per strip (%zu out)\n", count, t_strips,
                    1000 * t_strips / count, out);
    }

    // The make-up measure of a short skin run: a zigzag of `count` lines
    // 2 mm long, 0.92 of a 0.42 mm bead apart, over the strip they fill,
    // less the band of the same zigzag with its turns cut short, as
    // smoothing leaves a run. Each line adds two round turns to both bands.
    for (int count : {10, 50, 200}) {
        const double w = 0.42, gap = 0.92 * w, len = 2.0;
        Polyline chain, run;
        for (int i = 0; i < count; ++i) {
            const double y = gap * i;
            const bool right = i % 2 == 0;
            const double x0 = right ? 0.0 : len, x1 = right ? len : 0.0;
            chain.push_back({x0, y});
            chain.push_back({x1, y});
            const double in = right ? 0.1 : -0.1;
            run.push_back({i == 0 ? x0 : x0 + in, y});
            run.push_back({i + 1 == count ? x1 : x1 - in, y});
        }
        const double top = gap * (count - 1);
        // The strip whole (a fill that is its own hull), and with its upper
        // right quarter gone (one that is not).
        const std::vector<Contour> fills[2] = {
            {{{0, -w / 2}, {len, -w / 2}, {len, top + w / 2}, {0, top + w / 2}}},
            {{{0, -w / 2}, {len, -w / 2}, {len, top / 2}, {len / 2, top / 2}, {len / 2, top + w / 2}, {0, top + w / 2}}}};
        const double half = std::max(len, top) / 2 + w;
        int k = std::ilogb(half);
        if (std::ldexp(1.0, k) < half) ++k;
        const double scale = std::ldexp(1.0, 29 - k);
        for (int f = 0; f < 2; ++f) {
            double area = 0.0;
            const int calls = 20;
            double t_measure = best_ms(
                [&] {
                    for (int c = 0; c < calls; ++c)
                        measure_band_cover(fills[f], chain, run, w, {len / 2, top / 2}, scale, area);
                },
                3);
            std::printf("make-up measure, zigzag of %3d lines over %s: %.3f ms per run, %.2f us per line "
                        "(area %.5f mm2)\n",
                        count, f == 0 ? "a strip  " : "an L     ", t_measure / calls,
                        1000 * t_measure / calls / count, area);
        }
    }
}
