// Rebuilds the beads a written G-code lays on one layer and lays them over a
// raster of the layer's outline, so tests can judge a slice by the part it
// would print: how much plastic lands per unit of area, and how wide the
// widest spot is that no bead covers.
//
// A bead's width is read back from its extrusion: the writer's cross-section
// is a rectangle of (width - height) with half-circles of the layer height at
// its sides. Arcs (G2/G3) are cut into short chords.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"
#include "text.hpp"

namespace print_coverage {

struct Bead {
    Point a, b;
    double width = 0;
};

// Every extruding move of the G-code, per printed layer ("M991 S0 P<n>").
// `tops` are the layer tops, to know each layer's height.
inline std::vector<std::vector<Bead>> read_beads(const std::string& gcode, const Filament& filament,
                                                 const std::vector<double>& tops) {
    std::vector<std::vector<Bead>> layers(tops.size());
    const double fil_area = std::numbers::pi * filament.diameter * filament.diameter / 4;
    long layer = -1;
    Point pos;
    bool have_pos = false;
    auto add = [&](Point a, Point b, double e) {
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        if (layer < 0 || static_cast<std::size_t>(layer) >= tops.size() || !(e > 0) || !(len > 1e-9)) return;
        const auto l = static_cast<std::size_t>(layer);
        const double h = l == 0 ? tops[0] : tops[l] - tops[l - 1];
        const double area = e * fil_area / filament.flow_ratio / len;
        const double width = (area - std::numbers::pi * h * h / 4) / h + h;
        layers[l].push_back({a, b, width});
    };
    std::size_t at = 0;
    while (at < gcode.size()) {
        std::size_t end = gcode.find('\n', at);
        if (end == std::string::npos) end = gcode.size();
        const std::string line = gcode.substr(at, end - at);
        at = end + 1;
        if (line.rfind("M991 S0 P", 0) == 0) {
            double v = -1;
            const std::size_t stop = line.find(' ', 9);
            if (parse_double(line.substr(9, stop == std::string::npos ? std::string::npos : stop - 9), v) && v >= 0)
                layer = static_cast<long>(v);
            continue;
        }
        const bool g1 = line.rfind("G1 ", 0) == 0 || line.rfind("G0 ", 0) == 0;
        const bool arc = line.rfind("G2 ", 0) == 0 || line.rfind("G3 ", 0) == 0;
        if (!g1 && !arc) continue;
        Point next = pos;
        double e = 0, i = 0, j = 0;
        bool moved = false;
        std::size_t k = 3;
        while (k < line.size()) {
            std::size_t stop = line.find(' ', k);
            if (stop == std::string::npos) stop = line.size();
            const std::string word = line.substr(k, stop - k);
            k = stop + 1;
            if (word.size() < 2 || word[0] == ';') {
                if (!word.empty() && word[0] == ';') break;
                continue;
            }
            double v = 0;
            if (!parse_double(word.substr(1), v)) continue;
            switch (word[0]) {
                case 'X': next.x = v; moved = true; break;
                case 'Y': next.y = v; moved = true; break;
                case 'E': e = v; break;
                case 'I': i = v; break;
                case 'J': j = v; break;
                default: break;
            }
        }
        if (moved && have_pos) {
            if (arc) {
                const Point c{pos.x + i, pos.y + j};
                const double r = std::hypot(i, j);
                double a0 = std::atan2(pos.y - c.y, pos.x - c.x), a1 = std::atan2(next.y - c.y, next.x - c.x);
                double sweep = a1 - a0;
                if (line[1] == '3') {
                    while (sweep <= 0) sweep += 2 * std::numbers::pi;
                } else {
                    while (sweep >= 0) sweep -= 2 * std::numbers::pi;
                }
                const int n = std::max(2, static_cast<int>(std::ceil(std::fabs(sweep) * r / 0.05)));
                Point prev = pos;
                for (int s = 1; s <= n; ++s) {
                    const double a = a0 + sweep * s / n;
                    const Point p = s == n ? next : Point{c.x + r * std::cos(a), c.y + r * std::sin(a)};
                    add(prev, p, e / n);
                    prev = p;
                }
            } else {
                add(pos, next, e);
            }
        }
        if (moved) {
            pos = next;
            have_pos = true;
        }
    }
    return layers;
}

struct Coverage {
    double plastic = 0;      // bead area laid / outline area
    double widest_void = 0;  // mm, the widest spot inside the outline no bead covers
    double outside = 0;      // mm, the farthest a bead edge reaches outside the outline
    Point widest_at;         // the middle of the widest void
};

// Lays the beads over a raster of `px` mm cells. Voids are measured with a
// chamfer distance, so `widest_void` is good to about a cell.
inline Coverage measure(const std::vector<Bead>& beads, const Region& outline, double px = 0.01) {
    Coverage out;
    double x0 = std::numeric_limits<double>::max(), y0 = x0, x1 = -x0, y1 = -x0;
    for (const Polygon& poly : outline)
        for (const Contour& c : poly)
            for (const Point& p : c) {
                x0 = std::min(x0, p.x);
                y0 = std::min(y0, p.y);
                x1 = std::max(x1, p.x);
                y1 = std::max(y1, p.y);
            }
    const double area = region_area(outline);
    if (!(area > 0)) return out;
    x0 -= 1;
    y0 -= 1;
    x1 += 1;
    y1 += 1;
    const auto nx = static_cast<std::size_t>(std::ceil((x1 - x0) / px));
    const auto ny = static_cast<std::size_t>(std::ceil((y1 - y0) / px));
    std::vector<unsigned char> inside(nx * ny, 0), covered(nx * ny, 0);
    for (std::size_t r = 0; r < ny; ++r)
        for (std::size_t c = 0; c < nx; ++c)
            inside[r * nx + c] = is_point_in_region(outline, x0 + (c + 0.5) * px, y0 + (r + 0.5) * px) ? 1 : 0;
    double laid = 0;
    for (const Bead& b : beads) {
        laid += std::hypot(b.b.x - b.a.x, b.b.y - b.a.y) * b.width;
        const double h = b.width / 2;
        const auto c0 = static_cast<long>(std::floor((std::min(b.a.x, b.b.x) - h - x0) / px));
        const auto c1 = static_cast<long>(std::ceil((std::max(b.a.x, b.b.x) + h - x0) / px));
        const auto r0 = static_cast<long>(std::floor((std::min(b.a.y, b.b.y) - h - y0) / px));
        const auto r1 = static_cast<long>(std::ceil((std::max(b.a.y, b.b.y) + h - y0) / px));
        for (long r = std::max(0L, r0); r <= std::min(static_cast<long>(ny) - 1, r1); ++r)
            for (long c = std::max(0L, c0); c <= std::min(static_cast<long>(nx) - 1, c1); ++c) {
                const double x = x0 + (c + 0.5) * px, y = y0 + (r + 0.5) * px;
                const double d = measure_segment_distance(x, y, b.a, b.b);
                if (d > h) continue;
                const std::size_t k = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c);
                covered[k] = 1;
                if (!inside[k]) out.outside = std::max(out.outside, h - d);
            }
    }
    out.plastic = laid / area;
    // Chamfer distance of every void cell to the nearest cell that is no void.
    const double big = 1e9;
    std::vector<double> dist(nx * ny, 0);
    for (std::size_t k = 0; k < dist.size(); ++k) dist[k] = inside[k] && !covered[k] ? big : 0;
    const double d1 = 1, d2 = std::sqrt(2.0);
    for (std::size_t r = 0; r < ny; ++r)
        for (std::size_t c = 0; c < nx; ++c) {
            double& v = dist[r * nx + c];
            if (v == 0) continue;
            if (c > 0) v = std::min(v, dist[r * nx + c - 1] + d1);
            if (r > 0) {
                v = std::min(v, dist[(r - 1) * nx + c] + d1);
                if (c > 0) v = std::min(v, dist[(r - 1) * nx + c - 1] + d2);
                if (c + 1 < nx) v = std::min(v, dist[(r - 1) * nx + c + 1] + d2);
            }
        }
    double widest = 0;
    for (std::size_t r = ny; r-- > 0;)
        for (std::size_t c = nx; c-- > 0;) {
            double& v = dist[r * nx + c];
            if (v == 0) continue;
            if (c + 1 < nx) v = std::min(v, dist[r * nx + c + 1] + d1);
            if (r + 1 < ny) {
                v = std::min(v, dist[(r + 1) * nx + c] + d1);
                if (c + 1 < nx) v = std::min(v, dist[(r + 1) * nx + c + 1] + d2);
                if (c > 0) v = std::min(v, dist[(r + 1) * nx + c - 1] + d2);
            }
            if (v > widest) {
                widest = v;
                out.widest_at = {x0 + (c + 0.5) * px, y0 + (r + 0.5) * px};
            }
        }
    out.widest_void = 2 * widest * px;
    return out;
}

}  // namespace print_coverage
