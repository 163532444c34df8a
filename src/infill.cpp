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
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>


#include "text.hpp"

namespace {

// Gyroid curves wind: over a whole period of heights they lay on average
// 1.765 times the length that straight lines one spacing apart would, so
// their spacing is widened by that much to give the density set.
constexpr double kGyroidLength = 1.765;

// The quick measure of a short run's make-up area and the step-by-step one
// differ by the clipping grids' noise, below 1e-6 mm² on real parts. It
// settles a run widened by less than the cap minus kClearOfCap, and only a
// run whose length times width is at least kQuickDenom mm², where that noise
// moves the widening by 2e-5 at most.
constexpr double kClearOfCap = 1e-3;
constexpr double kQuickDenom = 0.05;


// Bounds of every point of every contour; the zero box when there is none.
// Not geom's region_box: here a first coordinate that is not a number gives
// way to the later ones (nan_min / nan_max), and the fill's lines are laid
// from this box.
Bounds region_bounds(const Region& region) {
    Bounds b;
    bool any = false;
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (const Point& p : c) {
                if (!any) {
                    b = {p, p};
                    any = true;
                    continue;
                }
                b.min.x = nan_min(b.min.x, p.x);
                b.min.y = nan_min(b.min.y, p.y);
                b.max.x = nan_max(b.max.x, p.x);
                b.max.y = nan_max(b.max.y, p.y);
            }
    return b;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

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
                if (edge_crosses_row(a, b, y)) {
                    const double x = row_crossing_x(a, b, y);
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
        const double y = b.min.y + spacing / 2 + j * spacing;
        if (!(y < b.max.y)) return;
        row_crossings(region, y, xs);
        std::size_t right = 0;  // crossings at or left of x
        for (double i = 0;; ++i) {
            const double x = b.min.x + spacing / 2 + i * spacing;
            if (!(x < b.max.x)) break;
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
        for (const Span& s : spans_)
            if (s.hi > y && s.lo <= y && is_point_in_contour(*s.contour, x, y)) in = !in;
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

// The box's extent along the direction (dx, dy) and across it.
struct Extent {
    double d_min, d_max, n_min, n_max;
};

Extent box_extent(const Bounds& b, double dx, double dy) {
    const double nx = -dy, ny = dx;
    const Point corners[4] = {{b.min.x, b.min.y}, {b.max.x, b.min.y}, {b.max.x, b.max.y}, {b.min.x, b.max.y}};
    Extent e{0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const double pd = corners[k].x * dx + corners[k].y * dy;
        const double pn = corners[k].x * nx + corners[k].y * ny;
        e.d_min = k == 0 ? pd : nan_min(e.d_min, pd);
        e.d_max = k == 0 ? pd : nan_max(e.d_max, pd);
        e.n_min = k == 0 ? pn : nan_min(e.n_min, pn);
        e.n_max = k == 0 ? pn : nan_max(e.n_max, pn);
    }
    return e;
}

// The region's reach across lines along (dx, dy): the least and greatest
// offset of its vertices along the normal. A line whose offset lies past it by
// more than kBeside passes wholly beside the region and clips to nothing, so
// it need not be clipped; vertices that are not numbers leave every line in.
// Far off the origin the rounding of the offsets and of the lines' points
// outgrows kBeside: the margin grows with the coordinates' size.
constexpr double kBeside = 1e-4;

class Reach {
public:
    Reach(const Region& region, double nx, double ny) {
        for (const Polygon& poly : region)
            for (const Contour& c : poly)
                for (const Point& p : c) {
                    const double pn = p.x * nx + p.y * ny;
                    if (pn != pn) known_ = false;
                    lo_ = std::min(lo_, pn);
                    hi_ = std::max(hi_, pn);
                    slack_ = std::max({slack_, std::fabs(p.x), std::fabs(p.y)});
                }
        slack_ = kBeside + slack_ * 0x1p-40;
    }
    bool beside(double o) const {
        const double margin = slack_ + std::fabs(o) * 0x1p-40;
        return known_ && (o < lo_ - margin || o > hi_ + margin);
    }

private:
    double lo_ = std::numeric_limits<double>::infinity();
    double hi_ = -std::numeric_limits<double>::infinity();
    double slack_ = 0.0;  // kBeside and the part of the margin the vertices' size gives
    bool known_ = true;
};

}  // namespace

namespace {

std::vector<Polyline> parallel_lines(const Region& region, double spacing, double angle, bool anchored) {
    if (region.empty() || !(spacing > 0) || !std::isfinite(spacing)) return {};
    const Bounds b = region_bounds(region);
    const double a = radians(angle);
    const double dx = std::cos(a), dy = std::sin(a);
    const double nx = -dy, ny = dx;
    const auto [d_min, d_max, n_min, n_max] = box_extent(b, dx, dy);
    const auto count = saturate<std::uint64_t>(std::ceil((2 * spacing + n_max - n_min) / spacing));
    if (count >= kMaxParallelLines) return {};
    // Anchored lines sit half a spacing off whole multiples of the spacing
    // from the plate's origin: a part centred on the plate's diagonal then
    // gets no line through its centre and the corners that lie on it, where
    // a skin's rounded corners leave hair-thin scraps of sparse area. The
    // first lies at most one spacing further out than the box's, so one more
    // line still reaches past the far side.
    const double first_step = anchored ? std::floor(n_min / spacing - 0.5) - 0.5 : 0.0;
    const std::uint64_t last = anchored ? count + 1 : count;
    if (anchored && !std::isfinite(first_step)) return {};
    const Reach reach(region, nx, ny);
    std::vector<Polyline> lines;
    lines.reserve(last + 1);
    const double from = d_min - spacing, to = d_max + spacing;
    for (std::uint64_t k = 0; k <= last; ++k) {
        const double o = anchored ? (first_step + static_cast<double>(k)) * spacing
                                  : n_min - spacing + static_cast<double>(k) * spacing;
        if (reach.beside(o)) continue;
        lines.push_back({{from * dx + o * nx, from * dy + o * ny}, {to * dx + o * nx, to * dy + o * ny}});
    }
    return clip_lines_to_region(lines, region);
}

}  // namespace

std::vector<Polyline> make_parallel_lines(const Region& region, double spacing, double angle) {
    return parallel_lines(region, spacing, angle, false);
}

std::vector<Polyline> make_anchored_lines(const Region& region, double spacing, double angle) {
    return parallel_lines(region, spacing, angle, true);
}

std::vector<Polyline> make_fitted_lines(const Region& region, double spacing, double angle, double width,
                                        double& used) {
    used = spacing;
    if (region.empty() || !(spacing > 0) || !std::isfinite(spacing) || !(width > 0)) return {};
    const Bounds b = region_bounds(region);
    const double a = radians(angle);
    const double dx = std::cos(a), dy = std::sin(a);
    const double nx = -dy, ny = dx;
    const auto [d_min, d_max, n_min, n_max] = box_extent(b, dx, dy);
    const double across = n_max - n_min - width;
    // No room for two lines: one down the middle.
    std::uint64_t gaps = 0;
    double first = (n_min + n_max) / 2;
    if (across > 0) {
        gaps = saturate<std::uint64_t>(std::ceil(across / spacing));
        if (gaps >= kMaxParallelLines) return {};
        used = across / static_cast<double>(gaps);
        first = n_min + width / 2;
    }
    const Reach reach(region, nx, ny);
    std::vector<Polyline> lines;
    lines.reserve(gaps + 1);
    const double from = d_min - spacing, to = d_max + spacing;
    for (std::uint64_t k = 0; k <= gaps; ++k) {
        const double o = first + static_cast<double>(k) * used;
        if (reach.beside(o)) continue;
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
    // Columns and samples sit on whole periods and steps from the plate's
    // origin, whatever the region's box: the curves of one height repeat
    // wherever the outline moves, so the layers above stand on them.
    const double column0 = std::floor(b.min.x / period);
    if (!std::isfinite(column0)) return {};
    const auto n = saturate<std::int64_t>(std::ceil((b.max.x - b.min.x) / period));
    if (n > std::numeric_limits<std::int64_t>::max() - 3) return {};
    const double step = nan_max(0.35 * spacing, 0.15);
    const double row0 = std::floor((b.min.y - period) / step);
    if (!std::isfinite(row0)) return {};
    std::vector<Polyline> lines;
    for (std::int64_t j = -1; j <= n + 2; ++j) {
        const double x0 = (column0 + static_cast<double>(j)) * period;
        const double c0 = std::cos(k * x0);
        Polyline left, right;
        double row = row0;
        double y = row * step;
        for (;;) {
            const double cy = std::cos(k * y);
            const double sign = std::signbit(cy) ? -1.0 : 1.0;
            double u = -(std::sin(k * y) * c_phase + c0 * s_phase) / (sign * std::max(std::fabs(cy), 1e-6));
            u = std::clamp(u, -1.0, 1.0);
            const double a = std::asin(u) / k;
            left.push_back({x0 + a, y});
            right.push_back({x0 + period / 2 - a, y});
            row += 1;
            const double next = row * step;
            // A step lost in the rounding of a huge coordinate would never end.
            if (next == y) break;
            y = next;
            if (!(y <= b.max.y + period)) break;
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
    if (!bounds_finite(b)) return {};
    std::vector<Polyline> spokes;
    for_each_inside_grid_point(region, b, spacing, [&](double x, double y) {
        const Point g{x, y};
        const Point* nearest = nullptr;
        double best = 0.0;
        for (const Polygon& poly : region)
            for (const Contour& c : poly)
                for (const Point& v : c) {
                    const double d = point_distance(g, v);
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

// Where along a→b (0..1) a bead of the segment first comes within `width` of
// segment c→d; 2 when it never does. The distance is convex along a→b, so its
// smallest value is found by thirds and the first contact by halving before it.
double first_contact(const Point& a, const Point& b, const Point& c, const Point& d, double width) {
    auto at = [&](double t) {
        return measure_segment_distance(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), c, d);
    };
    if (at(0) < width) return 0;
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        if (at(m1) <= at(m2))
            hi = m2;
        else
            lo = m1;
    }
    const double low = (lo + hi) / 2;
    if (!(at(low) < width)) return 2;
    double out = 0, in = low;
    for (int i = 0; i < 60; ++i) {
        const double m = (out + in) / 2;
        if (at(m) < width)
            in = m;
        else
            out = m;
    }
    return out;
}

}  // namespace

std::vector<Polyline> merge_spoke_lines(std::vector<Polyline> spokes, double width) {
    if (!(width > 0) || !std::isfinite(width)) return spokes;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < spokes.size(); ++i)
        if (spokes[i].size() == 2) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        return point_distance(spokes[i][0], spokes[i][1]) < point_distance(spokes[j][0], spokes[j][1]);
    });
    // Kept spokes in buckets, entered every half bucket along their length;
    // a search two buckets round a point finds every spoke within reach.
    const double step = width / 2;
    const double cell = width + step;
    auto key = [&](const Point& p) {
        const auto cx = saturate<std::int64_t>(std::floor(p.x / cell));
        const auto cy = saturate<std::int64_t>(std::floor(p.y / cell));
        return std::pair<std::int64_t, std::int64_t>{cx, cy};
    };
    struct PairHash {
        std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const {
            return std::hash<std::int64_t>()(k.first * 0x9e3779b97f4a7c15LL ^ k.second);
        }
    };
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>, PairHash> buckets;
    std::vector<std::size_t> seen(spokes.size(), std::numeric_limits<std::size_t>::max());
    std::vector<bool> dropped(spokes.size(), false);
    auto samples = [&](const Point& a, const Point& b, double every) {
        const double len = point_distance(a, b);
        const auto n = static_cast<std::size_t>(std::min(1e6, std::ceil(len / every)));
        return std::max<std::size_t>(n, 1);
    };
    for (std::size_t i : order) {
        Polyline& sp = spokes[i];
        const Point a = sp[0], b = sp[1];
        const std::size_t n = samples(a, b, step);
        double contact = 2;
        for (std::size_t k = 0; k <= n; ++k) {
            const double t = static_cast<double>(k) / static_cast<double>(n);
            if (contact <= t) break;
            const Point p{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
            const auto [cx, cy] = key(p);
            for (std::int64_t dy = -2; dy <= 2; ++dy)
                for (std::int64_t dx = -2; dx <= 2; ++dx) {
                    const auto found = buckets.find({cx + dx, cy + dy});
                    if (found == buckets.end()) continue;
                    for (std::size_t j : found->second) {
                        if (seen[j] == i) continue;
                        seen[j] = i;
                        contact = std::min(contact, first_contact(a, b, spokes[j][0], spokes[j][1], width));
                    }
                }
        }
        if (contact <= 1) {
            const Point end{a.x + contact * (b.x - a.x), a.y + contact * (b.y - a.y)};
            // A stub shorter than a bead adds a blob, not a branch.
            if (point_distance(a, end) < width) {
                dropped[i] = true;
                continue;
            }
            sp[1] = end;
        }
        const std::size_t m = samples(sp[0], sp[1], cell / 2);
        for (std::size_t k = 0; k <= m; ++k) {
            const double t = static_cast<double>(k) / static_cast<double>(m);
            std::vector<std::size_t>& list = buckets[key({sp[0].x + t * (sp[1].x - sp[0].x), sp[0].y + t * (sp[1].y - sp[0].y)})];
            if (list.empty() || list.back() != i) list.push_back(i);
        }
    }
    std::vector<Polyline> out;
    out.reserve(spokes.size());
    for (std::size_t i = 0; i < spokes.size(); ++i)
        if (!dropped[i]) out.push_back(std::move(spokes[i]));
    return out;
}

namespace {

// Tree infill: a spanning tree (Prim) from the outline vertices over the
// interior grid points; spokes when there are no vertices or too few or too
// many points.
std::vector<Polyline> make_tree_lines(const Region& region, double spacing, double width) {
    if (region.empty() || !(spacing > 0)) return {};
    const Bounds b = region_bounds(region);
    if (!bounds_finite(b)) return {};
    std::vector<Point> points;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            for (const Point& p : c) {
                points.push_back(p);
                if (points.size() > kMaxTreePoints) return merge_spoke_lines(make_spoke_lines(region, spacing), width);
            }
        }
    const std::size_t outline = points.size();
    for_each_inside_grid_point(region, b, spacing, [&](double x, double y) {
        points.push_back({x, y});
        return points.size() <= kMaxTreePoints;
    });
    if (outline == 0 || points.size() < 2 || points.size() > kMaxTreePoints)
        return merge_spoke_lines(make_spoke_lines(region, spacing), width);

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
            const double d = point_distance(points[t], points[u]);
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
            const double d = point_distance(points[pick], points[u]);
            if (d < best[u] || (d == best[u] && pick < from[u])) {
                best[u] = d;
                from[u] = pick;
            }
        }
    }
    return clip_lines_to_region(segments, region);
}

}  // namespace

// ---- Ordering and linking ----

namespace {

double offset_key(const Polyline& line, double c, double s) {
    if (line.empty()) return 0.0;
    const Point m{(line.front().x + line.back().x) / 2, (line.front().y + line.back().y) / 2};
    return m.y * c - m.x * s;
}

std::vector<double> offset_keys(const std::vector<Polyline>& lines, double c, double s) {
    std::vector<double> keys;
    keys.reserve(lines.size());
    for (const Polyline& line : lines) keys.push_back(offset_key(line, c, s));
    return keys;
}

// Stable sort of positions by key: insertion sort for short stretches, merge
// sort above. Written out so that keys that are not numbers still give one
// defined order.
void sort_by_key(std::vector<std::size_t>& idx, const std::vector<double>& keys) {
    auto less = [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; };
    std::vector<std::size_t> buffer(idx.size());
    auto sort = [&](auto&& self, std::size_t lo, std::size_t hi) -> void {
        if (hi - lo <= 20) {
            for (std::size_t i = lo + 1; i < hi; ++i) {
                const std::size_t v = idx[i];
                std::size_t j = i;
                for (; j > lo && less(v, idx[j - 1]); --j) idx[j] = idx[j - 1];
                idx[j] = v;
            }
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        self(self, lo, mid);
        self(self, mid, hi);
        std::size_t a = lo, b = mid, o = lo;
        while (a < mid && b < hi) buffer[o++] = less(idx[b], idx[a]) ? idx[b++] : idx[a++];
        while (a < mid) buffer[o++] = idx[a++];
        while (b < hi) buffer[o++] = idx[b++];
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(lo), buffer.begin() + static_cast<std::ptrdiff_t>(hi),
                  idx.begin() + static_cast<std::ptrdiff_t>(lo));
    };
    sort(sort, 0, idx.size());
}

Toolpath fill_toolpath(Polyline points, double width, Role role, double width_factor) {
    Toolpath t;
    t.points = std::move(points);
    t.width = width;
    t.width_factor = width_factor;
    t.role = role;
    return t;
}

// One run of linked lines: its points, and the lengths of the lines in it
// (connectors not counted).
struct Chain {
    Polyline points;
    std::vector<double> lengths;
};

// Replaces each U-turn (line end, connector, next line start) with a cubic
// Bézier curve whose control points are the two corners.
Polyline smooth_turns(const Polyline& p, double span) {
    const std::size_t n = p.size();
    if (n < 4) return p;
    Polyline out;
    out.reserve(n + 16);
    out.push_back(p[0]);
    std::size_t b = 1;
    while (b < n) {
        if (b + 2 < n) {
            const Point& l = p[b - 1];
            const Point& k = p[b];
            const Point& j = p[b + 1];
            const Point& i = p[b + 2];
            const double a = point_distance(l, k), c = point_distance(k, j), e = point_distance(j, i);
            if (c > 1e-9 && a > 1e-6 && e > 1e-6 && c <= span) {
                const Point u{(k.x - l.x) / a, (k.y - l.y) / a};
                const Point v{(i.x - j.x) / e, (i.y - j.y) / e};
                if (u.x * v.x + u.y * v.y < -0.3) {
                    const double r = std::min({0.45 * a, 0.45 * e, 0.9 * c});
                    const Point l2{k.x - r * u.x, k.y - r * u.y};
                    const Point i2{j.x + r * v.x, j.y + r * v.y};
                    if (!(point_distance(out.back(), l2) <= 1e-9)) out.push_back(l2);
                    const int m = std::clamp(saturate<int>(std::ceil((c + 2 * r) / 0.15)), 6, 28);
                    for (int step = 1; step < m; ++step) {
                        const double t = static_cast<double>(step) / m;
                        const double s = 1 - t;
                        const double w0 = s * s * s;
                        const double w1 = 3 * (s * s) * t;
                        const double w2 = 3 * s * (t * t);
                        const double w3 = t * t * t;
                        out.push_back({w0 * l2.x + w1 * k.x + w2 * j.x + w3 * i2.x,
                                       w0 * l2.y + w1 * k.y + w2 * j.y + w3 * i2.y});
                    }
                    out.push_back(i2);
                    b += 2;
                    continue;
                }
            }
        }
        out.push_back(p[b]);
        ++b;
    }
    return out;
}

// ---- The make-up area of a short run, measured in one go ----
//
// The unfilled area (fill ∩ stroke(chain)) − stroke(run) is measured on a grid
// of the run's own, with the fill lines turned to lie along x: the clipping
// sweep then meets a few edges on each scanline instead of two for every line
// of a slanted zigzag. The strokes are the raw offset loops, cut to the
// fill's hull and resolved by the positive rule inside the overlays, so the
// area costs one or two sweeps instead of six. It is the same area as the one
// built step by step up to the clipping grid.

// Turning by -theta (cos c, sin s): the fill direction becomes +x.
struct Turn {
    double c;
    double s;

    Point to(const Point& q) const { return {c * q.x + s * q.y, c * q.y - s * q.x}; }
};

// The fill area turned, with the box of each polygon.
struct TurnedArea {
    Region polygons;
    std::vector<Bounds> boxes;
};

// False when a coordinate is not a finite number: the quick measure is then
// not used.
bool turn_area(const Region& area, const Turn& turn, TurnedArea& out) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    bool finite = true;
    out.polygons.reserve(area.size());
    out.boxes.reserve(area.size());
    for (const Polygon& poly : area) {
        Polygon tp;
        tp.reserve(poly.size());
        Bounds b{{kInf, kInf}, {-kInf, -kInf}};
        for (const Contour& c : poly) {
            Contour tc;
            tc.reserve(c.size());
            for (const Point& p : c) {
                const Point q = turn.to(p);
                if (!std::isfinite(q.x) || !std::isfinite(q.y)) finite = false;
                stretch_bounds(b, q);
                tc.push_back(q);
            }
            tp.push_back(std::move(tc));
        }
        out.polygons.push_back(std::move(tp));
        out.boxes.push_back(b);
    }
    return finite;
}

// The make-up area of a chain and its run in mm², measured in one go; false
// when the quick measure cannot be trusted (a coordinate that is not a
// number, a huge or a degenerate box) and the step-by-step one must be used.
bool measure_makeup(const Polyline& chain, const Polyline& run, const TurnedArea& area, const Turn& turn,
                    double width, double& out_area) {
    Polyline tc, tr;
    tc.reserve(chain.size());
    tr.reserve(run.size());
    for (const Point& p : chain) tc.push_back(turn.to(p));
    for (const Point& p : run) tr.push_back(turn.to(p));
    Bounds b{tc[0], tc[0]};
    for (const Polyline* line : {&tc, &tr})
        for (const Point& p : *line) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
            stretch_bounds(b, p);
        }
    if (!bounds_finite(b)) return false;
    // The box reaches one width past the paths, well beyond their strokes.
    b = grown_bounds(b, width);
    const double h = std::max(b.max.x - b.min.x, b.max.y - b.min.y) / 2;
    if (!(h > 0) || !(h < 1e6)) return false;
    // A grid round the run: 2^(29 - k) units per mm with 2^k at least the
    // half extent, so every coordinate inside the box stays in the clipping
    // library's fast range.
    int k = std::ilogb(h);
    if (std::ldexp(1.0, k) < h) ++k;
    const double scale = std::ldexp(1.0, 29 - k);
    if (!(width / 2 * scale > 4)) return false;

    std::vector<Contour> fill;
    Contour cut, scratch;
    for (std::size_t i = 0; i < area.polygons.size(); ++i) {
        const Bounds& pb = area.boxes[i];
        if (pb.max.x < b.min.x || pb.min.x > b.max.x || pb.max.y < b.min.y || pb.min.y > b.max.y) continue;
        for (const Contour& c : area.polygons[i]) {
            if (c.size() < 3) continue;
            cut_contour_to_box(c, b, cut, scratch);
            if (cut.size() >= 3) fill.push_back(cut);
        }
    }
    const Point centre{b.min.x / 2 + b.max.x / 2, b.min.y / 2 + b.max.y / 2};
    return measure_band_cover(fill, tc, tr, width, centre, scale, out_area);
}

}  // namespace

std::vector<Polyline> order_fill_lines(std::vector<Polyline> lines, double angle) {
    if (lines.size() < 2) return lines;
    const double a = radians(angle);
    const std::vector<double> keys = offset_keys(lines, std::cos(a), std::sin(a));
    std::vector<std::size_t> idx(lines.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    sort_by_key(idx, keys);
    std::vector<Polyline> sorted;
    sorted.reserve(lines.size());
    for (std::size_t i : idx) sorted.push_back(std::move(lines[i]));
    const Point* prev_end = nullptr;
    for (Polyline& line : sorted) {
        if (line.empty()) continue;
        if (prev_end != nullptr &&
            squared_distance(*prev_end, line.front()) > squared_distance(*prev_end, line.back()))
            std::reverse(line.begin(), line.end());
        prev_end = &line.back();
    }
    return sorted;
}

namespace {

// The region connectors must stay in, with its point test, built on first
// use: on most layers of sparse lines, spaced wider than a turn may span, no
// connector is ever tested. When it is the walls' inner edge grown by a hair,
// a point the inner edge itself winds round is inside it for sure, and most
// layers are settled without growing it.
class LinkRegion {
public:
    explicit LinkRegion(const Region& given) : region_(&given) {}
    LinkRegion(const Region& base, std::function<Region()> grow) : base_(&base), make_(std::move(grow)) {}
    LinkRegion(const LinkRegion&) = delete;
    LinkRegion& operator=(const LinkRegion&) = delete;

    // Whether the connector from e to p stays in the region, judged at four
    // points along it.
    bool holds(const Point& e, const Point& p) {
        for (double t : {0.2, 0.4, 0.6, 0.8}) {
            const double x = e.x + t * (p.x - e.x), y = e.y + t * (p.y - e.y);
            if (surely_inside(x, y)) continue;
            if (region().empty() || !inside(x, y)) return false;
        }
        return true;
    }

private:
    const Region& region() {
        if (region_ == nullptr) {
            built_ = make_();
            region_ = &built_;
        }
        return *region_;
    }
    bool inside(double x, double y) {
        if (!test_) test_.emplace(region());
        return test_->inside(x, y);
    }
    // Growing moves every edge out, so it only raises the winding of a point;
    // one the base winds round positively stays inside the grown region
    // (and a point the rounding of this test misjudges lies on the base's
    // edge, well within the growth). A base with a coordinate that is not a
    // finite number is grown as it is, so it settles nothing.
    bool surely_inside(double x, double y) {
        if (base_ == nullptr) return false;
        if (!winding_) winding_.emplace(*base_);
        return winding_->usable() && winding_->at(x, y) > 0;
    }

    // The signed crossing count of a row ray, passing over contours that lie
    // wholly above or wholly at and below the test height.
    class WindingTest {
    public:
        explicit WindingTest(const Region& region) {
            for (const Polygon& poly : region)
                for (const Contour& c : poly) {
                    // A contour of two points bounds nothing.
                    if (c.size() < 3) continue;
                    Span s{&c, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
                    for (const Point& q : c) {
                        if (!std::isfinite(q.x) || !std::isfinite(q.y)) usable_ = false;
                        s.lo = std::min(s.lo, q.y);
                        s.hi = std::max(s.hi, q.y);
                    }
                    spans_.push_back(s);
                }
        }
        bool usable() const { return usable_; }
        long at(double x, double y) const {
            long w = 0;
            for (const Span& s : spans_) {
                if (!(s.hi > y && s.lo <= y)) continue;
                const Contour& c = *s.contour;
                const std::size_t n = c.size();
                for (std::size_t i = 0; i < n; ++i) {
                    const Point& a = c[i];
                    const Point& b = c[i + 1 == n ? 0 : i + 1];
                    if (edge_crosses_row(a, b, y) && row_crossing_x(a, b, y) > x) w += b.y > a.y ? 1 : -1;
                }
            }
            return w;
        }

    private:
        struct Span {
            const Contour* contour;
            double lo, hi;
        };
        std::vector<Span> spans_;
        bool usable_ = true;
    };

    const Region* region_ = nullptr;
    const Region* base_ = nullptr;
    std::function<Region()> make_;
    Region built_;
    std::optional<PointTest> test_;
    std::optional<WindingTest> winding_;
};

std::uint64_t link_lines(std::vector<Toolpath>& out, const Config& config, std::vector<Polyline> lines,
                         const Region& fill_area, LinkRegion& link, Role role, double width, double spacing,
                         double angle, double layer_height, double& makeup_mm3) {
    const Print& print = config.print;
    if (!print.turnaround_smooth) {
        for (Polyline& line : lines) out.push_back(fill_toolpath(std::move(line), width, role, 1.0));
        return 0;
    }
    const double span = print.turnaround_span;
    const double a = radians(angle);
    const std::vector<double> keys = offset_keys(lines, std::cos(a), std::sin(a));
    // A line that grazes a corner of the area can come back from clipping as
    // a crumb no longer than the coincidence tolerance (1e-9 mm). Its run
    // would divide the rounding noise of the unfilled-area test by the 1e-9
    // floor and count as a short run needing make-up on every layer of a
    // plain box, so such a line is left out like a line of one point.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() >= 2 && polyline_length(lines[i]) > 1e-9) order.push_back(i);
    sort_by_key(order, keys);

    std::vector<bool> used(lines.size(), false);
    std::vector<Chain> chains;
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (used[order[start]]) continue;
        Chain chain;
        std::size_t last = start;
        used[order[start]] = true;
        chain.points = lines[order[start]];
        chain.lengths.push_back(polyline_length(lines[order[start]]));
        for (;;) {
            const double window = keys[order[last]] + 1.6 * spacing;
            const Point e = chain.points.back();
            std::size_t best = order.size();
            double best_dist = 0.0;
            bool best_reversed = false;
            for (std::size_t q = last + 1; q < order.size(); ++q) {
                const std::size_t li = order[q];
                if (keys[li] > window) break;
                if (used[li]) continue;
                const double d1 = point_distance(e, lines[li].front());
                const double d2 = point_distance(e, lines[li].back());
                const double d = std::min(d1, d2);
                if (best == order.size() || d < best_dist) {
                    best = q;
                    best_dist = d;
                    best_reversed = d2 < d1;
                }
            }
            if (best == order.size() || best_dist > span) break;
            const Polyline& line = lines[order[best]];
            const Point p = best_reversed ? line.back() : line.front();
            if (!link.holds(e, p)) break;
            if (best_reversed)
                chain.points.insert(chain.points.end(), line.rbegin(), line.rend());
            else
                chain.points.insert(chain.points.end(), line.begin(), line.end());
            used[order[best]] = true;
            chain.lengths.push_back(polyline_length(line));
            last = best;
        }
        chains.push_back(std::move(chain));
    }

    const double cap = nan_min(print.short_fill_flow_max, 2 * config.machine.nozzle / width);
    std::uint64_t made_up = 0;
    // A short run meets only the polygons of the area near it; on a plate of
    // many parts, overlaying the whole area for each run grows with the
    // square of the parts.
    std::vector<PolygonBox> area_boxes;
    const Turn turn{std::cos(a), std::sin(a)};
    TurnedArea turned;
    bool turned_built = false, quick = true;
    for (const Chain& chain : chains) {
        double sum = 0.0;
        for (double len : chain.lengths) sum += len;
        const double mean = sum / static_cast<double>(std::max<std::size_t>(chain.lengths.size(), 1));
        // Bounded: the plain chord test lets a smoothed turn's curve go point by
        // point, and the run then cuts across it and the wall beside it.
        Polyline run = simplify_polyline_bounded(smooth_turns(chain.points, span), print.arc_tolerance);
        if (run.size() < 2) continue;
        if (mean >= print.short_fill_len) {
            out.push_back(fill_toolpath(std::move(run), width, role, 1.0));
            continue;
        }
        // A short run: its turns leave corners of the fill area unfilled.
        // A run printed as linked (a single line, or turns too shallow to
        // smooth) covers all its lines cover: nothing is left to make up.
        if (run == chain.points) {
            out.push_back(fill_toolpath(std::move(run), width, role, 1.0));
            continue;
        }
        // The quick measure settles a run whose widening stays clear of the
        // cap; one near or past the cap is measured step by step, whose
        // region also gives the make-up loops.
        const double denom = std::max(polyline_length(run) * width, 1e-9);
        const bool try_quick = denom >= kQuickDenom;
        // The area is turned for the first run that may use it: on layers of
        // single lines none does.
        if (try_quick && !turned_built) {
            turned_built = true;
            quick = turn_area(fill_area, turn, turned);
        }
        double quick_area = 0.0;
        if (try_quick && quick && measure_makeup(chain.points, run, turned, turn, width, quick_area) &&
            quick_area / denom + 1 <= cap - kClearOfCap) {
            makeup_mm3 += layer_height * quick_area;
            out.push_back(fill_toolpath(std::move(run), width, role, quick_area / denom + 1));
            continue;
        }
        if (area_boxes.empty()) {
            area_boxes.resize(fill_area.size());
            for (std::size_t i = 0; i < fill_area.size(); ++i) area_boxes[i].add(fill_area[i]);
        }
        const Region stroke = stroke_polyline(chain.points, width);
        PolygonBox stroke_box;
        stroke_box.add(stroke);
        const Region covered = overlay_regions(polygons_meeting(fill_area, area_boxes, stroke_box), stroke,
                                               BooleanRule::Intersection);
        const Region left = overlay_regions(covered, stroke_polyline(run, width), BooleanRule::Difference);
        const double area = region_area(left);
        makeup_mm3 += layer_height * area;
        double factor = area / denom + 1;
        if (factor > cap) {
            for (Polyline& loop : make_concentric_loops(left, width))
                if (loop.size() > 2) out.push_back(fill_toolpath(std::move(loop), width, role, 1.0));
            ++made_up;
            factor = cap;
        }
        out.push_back(fill_toolpath(std::move(run), width, role, factor));
    }
    return made_up;
}

}  // namespace

std::uint64_t link_fill_lines(std::vector<Toolpath>& out, const Config& config,
                              std::vector<Polyline> lines, const Region& fill_area,
                              const Region& link_region, Role role, double width, double spacing,
                              double angle, double layer_height, double& makeup_mm3) {
    LinkRegion link(link_region);
    return link_lines(out, config, std::move(lines), fill_area, link, role, width, spacing, angle, layer_height,
                      makeup_mm3);
}

// ---- The infill stage of one layer ----

namespace {

enum class Pattern {
    Tree,        // spanning tree from the outline, spokes as fallback
    Lines,       // parallel lines, linked
    Cubic,       // parallel lines turning 60 degrees a layer
    Gyroid,      // gyroid curves phased by the layer top
    Honeycomb,   // three line families at 0, 60 and 120 degrees
    Lightning,   // spokes
    Concentric,  // insets
    Grid,        // two crossed line families, each linked
};

struct PatternName {
    std::string_view name;
    Pattern pattern;
};

// Names compare byte for byte; any other text is the grid.
constexpr PatternName kPatterns[] = {
    {"tree", Pattern::Tree},           {"lines", Pattern::Lines},
    {"linear", Pattern::Lines},        {"cubic", Pattern::Cubic},
    {"gyroid", Pattern::Gyroid},       {"honeycomb", Pattern::Honeycomb},
    {"lightning", Pattern::Lightning}, {"concentric", Pattern::Concentric},
};

Pattern find_pattern(std::string_view name) {
    for (const PatternName& p : kPatterns)
        if (p.name == name) return p.pattern;
    return Pattern::Grid;
}

void append_unlinked(std::vector<Toolpath>& out, std::vector<Polyline> lines, double width,
                     double speed_factor) {
    for (Polyline& line : lines) {
        Toolpath t = fill_toolpath(std::move(line), width, Role::Sparse, 1.0);
        t.speed_factor = speed_factor;
        out.push_back(std::move(t));
    }
}

}  // namespace

InfillPlan plan_infill(const Print& print) {
    InfillPlan plan;
    plan.d0 = print.infill_ramp ? nan_min(1.0, print.infill) : nan_min(0.5, print.infill);
    plan.ramp = print.infill_ramp && nan_min(1.0, print.infill) > 0.5;
    plan.explicit_spacing = print.infill <= 0.5 && print.infill_spacing > 0;
    plan.modifier_spacing =
        nan_max(print.width_infill / nan_min(0.5, nan_max(0.01, print.modifier_infill)), print.width_infill) *
        kGyroidLength;
    plan.modifier_speed_ramp = print.infill_ramp;
    return plan;
}

double layer_infill_density(const InfillPlan& plan, std::size_t layer) {
    if (!plan.ramp) return plan.d0;
    if (layer <= 2) return 0.5;
    return 0.5 + nan_min(1.0, static_cast<double>(layer - 2) * 0.125) * (plan.d0 - 0.5);
}

double layer_infill_spacing(const InfillPlan& plan, const Print& print, std::size_t layer) {
    if (plan.explicit_spacing) return print.infill_spacing;
    return print.width_infill / nan_min(1.0, nan_max(0.01, layer_infill_density(plan, layer)));
}

std::vector<Toolpath> plan_layer_infill(const Config& config, const InfillPlan& plan,
                                        const InfillInput& input, FillCounters& counters) {
    const Print& print = config.print;
    const double width = print.width_infill;
    const bool modifier_here = print.modifier_infill >= 0 && input.layer < input.modifiers.size();
    std::vector<Toolpath> out;

    if (!input.sparse.empty() && !(print.infill <= 0)) {
        // The normal part: the sparse area less the modifier volume.
        const Region* normal = &input.sparse;
        const Region* link_base = &input.inner;
        Region split, link_split;
        if (modifier_here) {
            const Region m = overlay_regions(input.sparse, input.modifiers[input.layer], BooleanRule::Intersection);
            if (!m.empty()) {
                split = overlay_regions(input.sparse, m, BooleanRule::Difference);
                normal = &split;
                // Connectors and joins of one line's pieces keep out of the
                // modifier's part, which has its own infill or none.
                link_split = overlay_regions(input.inner, m, BooleanRule::Difference);
                link_base = &link_split;
            }
        }
        const Region& n = *normal;
        const Pattern pattern = find_pattern(print.infill_pattern);
        double s = layer_infill_spacing(plan, print, input.layer);
        if (print.infill_min_cells > 0) {
            // The grid's two families each run at twice the spacing.
            const Bounds b = region_bounds(n);
            const double g = pattern == Pattern::Grid ? 2 : 1;
            const double across = nan_max(nan_min(b.max.x - b.min.x, b.max.y - b.min.y), width);
            s = nan_max(nan_min(s, across / print.infill_min_cells / g), width);
        }
        // Connectors may run over the walls' inner edge by a hair.
        LinkRegion link_region(*link_base, [link_base] { return offset_region(*link_base, 0.05); });
        auto link = [&](std::vector<Polyline> lines, double spacing, double angle) {
            counters.short_fill_runs += link_lines(out, config, std::move(lines), n, link_region, Role::Sparse,
                                                   width, spacing, angle, input.height, counters.makeup_mm3);
        };
        switch (pattern) {
        case Pattern::Tree:
            append_unlinked(out, make_tree_lines(n, s, width), width, 1.0);
            break;
        case Pattern::Lines:
            link(make_anchored_lines(n, s, print.infill_angle), s, print.infill_angle);
            break;
        case Pattern::Cubic:
            append_unlinked(out, make_anchored_lines(n, s, static_cast<double>(input.layer % 3) * 60), width, 1.0);
            break;
        case Pattern::Gyroid:
            append_unlinked(out, make_gyroid_lines(n, s * kGyroidLength, input.top), width, 1.0);
            break;
        case Pattern::Honeycomb: {
            // Three families share the density: each lies three spacings apart.
            const double h = nan_max(s, 0.4) * 3;
            for (double angle : {0.0, 60.0, 120.0}) append_unlinked(out, make_anchored_lines(n, h, angle), width, 1.0);
            break;
        }
        case Pattern::Lightning:
            append_unlinked(out, merge_spoke_lines(make_spoke_lines(n, s), width), width, 1.0);
            break;
        case Pattern::Concentric:
            append_unlinked(out, make_concentric_loops(n, s), width, 1.0);
            break;
        case Pattern::Grid:
            for (double angle : {print.infill_angle, print.infill_angle + 90})
                link(make_anchored_lines(n, 2 * s, angle), 2 * s, angle);
            break;
        }
    }

    // The modifier part: its own gyroid, whether or not the normal part had any infill.
    if (modifier_here && print.modifier_infill > 0) {
        const Region inside =
            overlay_regions(overlay_regions(input.inner, input.modifiers[input.layer], BooleanRule::Intersection),
                            input.skin, BooleanRule::Difference);
        if (!inside.empty()) {
            const double speed = plan.modifier_speed_ramp
                                     ? nan_min(1.0, nan_max(0.05, 0.05 * static_cast<double>(input.layer + 1)))
                                     : 1.0;
            append_unlinked(out, make_gyroid_lines(inside, plan.modifier_spacing, input.top), width, speed);
        }
    }
    return out;
}

