// Infill patterns, fill-line ordering and linking.
//
// Every generator clips what it makes with clip_lines_to_region, so only the
// inside pieces (two or more points) survive, in generation order. Point tests
// are the even-odd crossing test of is_point_in_region; the grid generators
// work a row at a time and count the crossings of the row once, which gives
// the very same answers without testing every edge for every point.
#include "infill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>
#include <utility>

#include "mesh.hpp"
#include "text.hpp"

namespace {

struct Bounds {
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
};

// Box of every point of every contour; the zero box when there is none.
Bounds region_bounds(const Region& region) {
    Bounds b;
    bool any = false;
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (const Point& p : c) {
                if (!any) {
                    b = {p.x, p.y, p.x, p.y};
                    any = true;
                    continue;
                }
                b.min_x = nan_min(b.min_x, p.x);
                b.min_y = nan_min(b.min_y, p.y);
                b.max_x = nan_max(b.max_x, p.x);
                b.max_y = nan_max(b.max_y, p.y);
            }
    return b;
}

bool is_finite(const Bounds& b) {
    return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) &&
           std::isfinite(b.max_y);
}

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

double distance(const Point& a, const Point& b) { return std::hypot(b.x - a.x, b.y - a.y); }

double squared_distance(const Point& a, const Point& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    return dx * dx + dy * dy;
}

double polyline_length(const Polyline& line) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) sum += distance(line[i], line[i + 1]);
    return sum;
}

// Where the row at height y crosses the region's edges, by the crossing rule
// of the even-odd test, sorted. A point (x, y) is inside when an odd number of
// them lie right of x. Crossings that are not numbers never count.
void row_crossings(const Region& region, double y, std::vector<double>& xs) {
    xs.clear();
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            for (std::size_t i = 0; i < n; ++i) {
                const Point& a = c[i];
                const Point& b = c[(i + 1) % n];
                if ((a.y > y) != (b.y > y)) {
                    double x = a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
                    if (x == x) xs.push_back(x);
                }
            }
        }
    std::sort(xs.begin(), xs.end());
}

// Calls f(x, y) for every grid point (min + spacing / 2 + k x spacing, rows
// from the bottom) that lies inside the region, while f returns true.
template <class F>
void for_each_inside_grid_point(const Region& region, const Bounds& b, double spacing, F&& f) {
    std::vector<double> xs;
    for (double j = 0;; ++j) {
        const double y = b.min_y + spacing / 2 + j * spacing;
        if (!(y < b.max_y)) return;
        row_crossings(region, y, xs);
        std::size_t right = 0;  // crossings at or left of x
        for (double i = 0;; ++i) {
            const double x = b.min_x + spacing / 2 + i * spacing;
            if (!(x < b.max_x)) break;
            while (right < xs.size() && !(xs[right] > x)) ++right;
            if ((xs.size() - right) % 2 == 1 && !f(x, y)) return;
        }
    }
}

// The even-odd test of is_point_in_region, passing over contours that lie
// wholly above or wholly at and below the test height (they cross nothing).
class PointTest {
public:
    explicit PointTest(const Region& region) {
        for (const Polygon& poly : region)
            for (const Contour& c : poly) {
                if (c.size() < 2) continue;
                Span s{&c, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
                for (const Point& p : c) {
                    // A point whose y is not a number is never above the test
                    // height, like any point below it.
                    s.lo = p.y == p.y ? std::min(s.lo, p.y) : -std::numeric_limits<double>::infinity();
                    if (p.y == p.y) s.hi = std::max(s.hi, p.y);
                }
                spans_.push_back(s);
            }
    }

    bool inside(double x, double y) const {
        bool in = false;
        for (const Span& s : spans_) {
            if (!(s.hi > y && s.lo <= y)) continue;
            const Contour& c = *s.contour;
            const std::size_t n = c.size();
            for (std::size_t i = 0; i < n; ++i) {
                const Point& a = c[i];
                const Point& b = c[(i + 1) % n];
                if ((a.y > y) != (b.y > y)) {
                    double xs = a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
                    if (xs > x) in = !in;
                }
            }
        }
        return in;
    }

private:
    struct Span {
        const Contour* contour;
        double lo;  // lowest y (minus infinity when a y is not a number)
        double hi;  // highest y
    };
    std::vector<Span> spans_;
};

}  // namespace

std::vector<Polyline> make_parallel_lines(const Region& region, double spacing, double angle) {
    if (region.empty() || !(spacing > 0) || !std::isfinite(spacing)) return {};
    const Bounds b = region_bounds(region);
    const double a = radians(angle);
    const double dx = std::cos(a), dy = std::sin(a);
    const double nx = -dy, ny = dx;
    const Point corners[4] = {{b.min_x, b.min_y}, {b.max_x, b.min_y}, {b.max_x, b.max_y}, {b.min_x, b.max_y}};
    double d_min = 0, d_max = 0, n_min = 0, n_max = 0;
    for (int k = 0; k < 4; ++k) {
        const double pd = corners[k].x * dx + corners[k].y * dy;
        const double pn = corners[k].x * nx + corners[k].y * ny;
        d_min = k == 0 ? pd : nan_min(d_min, pd);
        d_max = k == 0 ? pd : nan_max(d_max, pd);
        n_min = k == 0 ? pn : nan_min(n_min, pn);
        n_max = k == 0 ? pn : nan_max(n_max, pn);
    }
    const auto count = saturate<std::uint64_t>(std::ceil((2 * spacing + n_max - n_min) / spacing));
    if (count >= kMaxParallelLines) return {};
    std::vector<Polyline> lines;
    lines.reserve(count + 1);
    const double from = d_min - spacing, to = d_max + spacing;
    for (std::uint64_t k = 0; k <= count; ++k) {
        const double o = n_min - spacing + static_cast<double>(k) * spacing;
        lines.push_back({{from * dx + o * nx, from * dy + o * ny}, {to * dx + o * nx, to * dy + o * ny}});
    }
    return clip_lines_to_region(lines, region);
}

std::vector<Polyline> make_gyroid_lines(const Region& region, double spacing, double z) {
    if (region.empty() || !(spacing > 0)) return {};
    const Bounds b = region_bounds(region);
    const double period = 2 * spacing;
    const double k = 2 * std::numbers::pi / period;
    const double phase = k * z;
    const double c_phase = std::cos(phase), s_phase = std::sin(phase);
    const auto n = saturate<std::int64_t>(std::ceil((b.max_x - b.min_x) / period));
    if (n > std::numeric_limits<std::int64_t>::max() - 2) return {};
    const double step = nan_max(0.35 * spacing, 0.15);
    std::vector<Polyline> lines;
    for (std::int64_t j = -1; j <= n + 1; ++j) {
        const double x0 = b.min_x + static_cast<double>(j) * period;
        const double c0 = std::cos(k * x0);
        Polyline left, right;
        double y = b.min_y - period;
        for (;;) {
            const double cy = std::cos(k * y);
            const double sign = std::signbit(cy) ? -1.0 : 1.0;
            double u = -(std::sin(k * y) * c_phase + c0 * s_phase) / (sign * std::max(std::fabs(cy), 1e-6));
            u = std::clamp(u, -1.0, 1.0);
            const double a = std::asin(u) / k;
            left.push_back({x0 + a, y});
            right.push_back({x0 + period / 2 - a, y});
            const double next = y + step;
            // A step lost in the rounding of a huge coordinate would never end.
            if (next == y) break;
            y = next;
            if (!(y <= b.max_y + period)) break;
        }
        lines.push_back(std::move(left));
        lines.push_back(std::move(right));
    }
    return clip_lines_to_region(lines, region);
}

std::vector<Polyline> make_concentric_loops(const Region& region, double width) {
    std::vector<Polyline> loops;
    Region inset = offset_region(region, -width / 2);
    for (int step = 0; step < 64 && !inset.empty(); ++step) {
        for (const Polygon& poly : inset)
            for (const Contour& c : poly) {
                if (c.size() < 3) continue;
                Polyline loop = c;
                loop.push_back(c.front());
                loops.push_back(std::move(loop));
            }
        // The inset after the last one that gives loops is never used.
        if (step + 1 < 64) inset = offset_region(inset, -width);
    }
    return loops;
}

std::vector<Polyline> make_spoke_lines(const Region& region, double spacing) {
    if (region.empty() || !(spacing > 0)) return {};
    const Bounds b = region_bounds(region);
    if (!is_finite(b)) return {};
    std::vector<Polyline> spokes;
    for_each_inside_grid_point(region, b, spacing, [&](double x, double y) {
        const Point g{x, y};
        const Point* nearest = nullptr;
        double best = 0.0;
        for (const Polygon& poly : region)
            for (const Contour& c : poly)
                for (const Point& v : c) {
                    const double d = distance(g, v);
                    if (nearest == nullptr || d < best) {
                        nearest = &v;
                        best = d;
                    }
                }
        if (nearest != nullptr && best > 0.3) spokes.push_back({g, *nearest});
        return true;
    });
    return clip_lines_to_region(spokes, region);
}

namespace {

// Tree infill: a spanning tree (Prim) from the outline vertices over the
// interior grid points; spokes when there are no vertices or too few or too
// many points.
std::vector<Polyline> make_tree_lines(const Region& region, double spacing) {
    if (region.empty() || !(spacing > 0)) return {};
    const Bounds b = region_bounds(region);
    if (!is_finite(b)) return {};
    std::vector<Point> points;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            for (const Point& p : c) {
                points.push_back(p);
                if (points.size() > kMaxTreePoints) return make_spoke_lines(region, spacing);
            }
        }
    const std::size_t outline = points.size();
    for_each_inside_grid_point(region, b, spacing, [&](double x, double y) {
        points.push_back({x, y});
        return points.size() <= kMaxTreePoints;
    });
    if (outline == 0 || points.size() < 2 || points.size() > kMaxTreePoints)
        return make_spoke_lines(region, spacing);

    // Lazy Prim. The plain rule scans every pair (t in the tree, u outside it)
    // with t outer and u inner, in list order, a later pair winning only when
    // strictly nearer; so among equally near pairs the smallest t, then the
    // smallest u, wins. Each outside point keeps its nearest tree point (the
    // smallest index among equals), which picks the same pair.
    const std::size_t n = points.size();
    std::vector<double> best(n, 0.0);
    std::vector<std::size_t> from(n, 0);
    std::vector<bool> in_tree(n, false);
    for (std::size_t u = outline; u < n; ++u) {
        for (std::size_t t = 0; t < outline; ++t) {
            const double d = distance(points[t], points[u]);
            if (t == 0 || d < best[u]) {
                best[u] = d;
                from[u] = t;
            }
        }
    }
    std::vector<Polyline> segments;
    for (std::size_t round = outline; round < n; ++round) {
        std::size_t pick = n;
        for (std::size_t u = outline; u < n; ++u) {
            if (in_tree[u]) continue;
            if (pick == n || best[u] < best[pick] || (best[u] == best[pick] && from[u] < from[pick])) pick = u;
        }
        if (pick == n) break;
        in_tree[pick] = true;
        if (best[pick] > 0.2) segments.push_back({points[from[pick]], points[pick]});
        for (std::size_t u = outline; u < n; ++u) {
            if (in_tree[u]) continue;
            const double d = distance(points[pick], points[u]);
            if (d < best[u] || (d == best[u] && pick < from[u])) {
                best[u] = d;
                from[u] = pick;
            }
        }
    }
    return clip_lines_to_region(segments, region);
}

}  // namespace
