// Structing; see structing.hpp.
#include "structing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>

#include "platform.hpp"
#include "text.hpp"

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kSeedMix = 0xc2b2ae3d27d4eb4fULL;

// Strands of one round: attempts per pass, and the rounds a void gets at most.
constexpr int kAttempts = 400;
constexpr std::size_t kMostRounds = 24;
// Two strands whose ends lie this close (either way round) are one strand.
constexpr double kDuplicate = 1.2;
// A corner strand's midpoint keeps this far off the outline (mm).
constexpr double kCornerMidClearance = 0.3;
// A layer adding less than this to the one below (mm²) leaves under 1 mm²
// open past the grown layer below; the margin is far above what the
// rounding of the polygon operations can add along a layer's edges.
constexpr double kAddedSkip = 0.999;
// What the bars' closing may leave open for a layer to be passed over (mm²).
// The full closing's mitres cut corners the bars' closing fills: on the real
// meshes it left up to half a square millimetre more open where the bars'
// left nothing, and a whole one more where they left a quarter.
constexpr double kWithinSkip = 0.05;
// Layers between tries of that test while it fails.
constexpr std::size_t kAddedProbe = 8;

Point lerp(const Point& a, const Point& b, double t) {
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
}

// A count of grid steps from a real; NaN and negatives give 0.
std::size_t steps_of(double v) { return v > 0 ? saturate<std::size_t>(v) : 0; }

// Its own box rather than Bounds: callers must tell a polygon without a
// point from one at the origin, which a zero Bounds cannot say.
struct Box {
    Point lo{0, 0};
    Point hi{0, 0};
    bool empty = true;
    double width() const { return hi.x - lo.x; }
    double height() const { return hi.y - lo.y; }
};

Box box_of(const Polygon& polygon) {
    Box b;
    for (const Contour& c : polygon)
        for (const Point& p : c) {
            if (b.empty) {
                b.lo = b.hi = p;
                b.empty = false;
                continue;
            }
            b.lo.x = std::min(b.lo.x, p.x);
            b.lo.y = std::min(b.lo.y, p.y);
            b.hi.x = std::max(b.hi.x, p.x);
            b.hi.y = std::max(b.hi.y, p.y);
        }
    return b;
}

// The offset from `pt` to the nearest point of the segment a→b; a segment
// whose squared length is under `degenerate2` counts as its start.
Point offset_to_segment(const Point& pt, const Point& a, const Point& b, double degenerate2) {
    const double vx = b.x - a.x, vy = b.y - a.y;
    const double len2 = vx * vx + vy * vy;
    double t = 0.0;
    if (!(len2 < degenerate2)) t = std::clamp(((pt.x - a.x) * vx + (pt.y - a.y) * vy) / len2, 0.0, 1.0);
    return {pt.x - (a.x + t * vx), pt.y - (a.y + t * vy)};
}

// Slack on squared lengths: squaring rounds by a few units in the last place,
// far below this, so anything a rounded hypot could rank first stays in.
constexpr double kSquareSlack = 1e-9;

// The smallest hypot of the offsets to the segments given by `segment(i)`,
// i < n. Squared lengths pick the few segments that can be nearest, and only
// those pay for hypot, so the value is the one hypot over all would give.
template <class SegmentAt>
double nearest_segment(const Point& pt, std::size_t n, double degenerate2, SegmentAt segment) {
    double least2 = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const auto [a, b] = segment(i);
        const Point o = offset_to_segment(pt, a, b, degenerate2);
        least2 = std::min(least2, o.x * o.x + o.y * o.y);
    }
    if (!(least2 < std::numeric_limits<double>::infinity())) {
        // Nothing finite: fall back to hypot over all (NaN offsets never win).
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            const auto [a, b] = segment(i);
            const Point o = offset_to_segment(pt, a, b, degenerate2);
            best = std::min(best, std::hypot(o.x, o.y));
        }
        return best;
    }
    const double bound = least2 * (1 + kSquareSlack) + 1e-300;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const auto [a, b] = segment(i);
        const Point o = offset_to_segment(pt, a, b, degenerate2);
        if (o.x * o.x + o.y * o.y <= bound) best = std::min(best, std::hypot(o.x, o.y));
    }
    return best;
}

// hypot(b - a) within [lo, hi], squares deciding where the answer is clear.
bool length_within(const Point& a, const Point& b, double lo, double hi) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double d2 = dx * dx + dy * dy;
    const double lo2 = lo * lo, hi2 = hi * hi;
    if (d2 > hi2 * (1 + kSquareSlack) || d2 < lo2 * (1 - kSquareSlack)) return false;
    if (d2 < hi2 * (1 - kSquareSlack) && d2 > lo2 * (1 + kSquareSlack)) return true;
    const double d = std::hypot(dx, dy);
    return d >= lo && d <= hi;
}

}  // namespace

VoidShape::VoidShape(const Polygon& polygon) {
    for (const Contour& c : polygon) {
        const std::size_t n = c.size();
        if (n < 2) continue;
        for (std::size_t i = 0; i < n; ++i) ring_edges.push_back({c[i], c[i + 1 == n ? 0 : i + 1]});
        for (std::size_t i = 0; i + 1 < n; ++i) edges.push_back({c[i], c[i + 1]});
        if (n == 2 || point_distance(c[n - 1], c[0]) >= 1e-6) edges.push_back({c[n - 1], c[0]});
    }
    build_bands();
    build_buckets();
}

void VoidShape::build_bands() {
    constexpr std::size_t kFewEdges = 16;
    if (ring_edges.size() < kFewEdges || ring_edges.size() > std::numeric_limits<std::uint32_t>::max())
        return;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Edge& e : ring_edges) {
        if (!std::isfinite(e.a.x) || !std::isfinite(e.a.y) || !std::isfinite(e.b.x) || !std::isfinite(e.b.y))
            return;
        lo = std::min({lo, e.a.y, e.b.y});
        hi = std::max({hi, e.a.y, e.b.y});
    }
    if (!(hi > lo)) return;
    const std::size_t count = std::min<std::size_t>(ring_edges.size() / 4, 1024);
    band_lo = lo;
    band_step = (hi - lo) / static_cast<double>(count);
    if (!(band_step > 0) || !std::isfinite(band_step)) return;
    bands.assign(count, {});
    for (std::size_t i = 0; i < ring_edges.size(); ++i) {
        const Edge& e = ring_edges[i];
        const std::size_t b0 = band_of(std::min(e.a.y, e.b.y)), b1 = band_of(std::max(e.a.y, e.b.y));
        for (std::size_t b = b0; b <= b1; ++b) bands[b].push_back(static_cast<std::uint32_t>(i));
    }
}

// Never decreasing in y, so an edge spanning y is listed in y's band.
std::size_t VoidShape::band_of(double y) const {
    const double q = (y - band_lo) / band_step;
    if (!(q > 0)) return 0;
    if (q >= static_cast<double>(bands.size() - 1)) return bands.size() - 1;
    return static_cast<std::size_t>(q);
}

bool VoidShape::crosses_ray(const Edge& e, const Point& p) {
    if ((e.a.y > p.y) == (e.b.y > p.y)) return false;
    const double xs = e.a.x + (e.b.x - e.a.x) * (p.y - e.a.y) / (e.b.y - e.a.y);
    return xs > p.x;
}

// The x of every edge contains() counts at height y, sorted, those that
// are not a number left out (they never count).
void VoidShape::row_crossings(double y, std::vector<double>& xs) const {
    xs.clear();
    const auto add = [&](const Edge& e) {
        if ((e.a.y > y) == (e.b.y > y)) return;
        const double x = e.a.x + (e.b.x - e.a.x) * (y - e.a.y) / (e.b.y - e.a.y);
        if (!std::isnan(x)) xs.push_back(x);
    };
    if (!bands.empty() && !std::isnan(y)) {
        for (std::uint32_t i : bands[band_of(y)]) add(ring_edges[i]);
    } else {
        for (const Edge& e : ring_edges) add(e);
    }
    std::sort(xs.begin(), xs.end());
}

bool VoidShape::contains(const Point& p) const {
    bool inside = false;
    if (!bands.empty() && !std::isnan(p.y)) {
        for (std::uint32_t i : bands[band_of(p.y)]) inside ^= crosses_ray(ring_edges[i], p);
        return inside;
    }
    for (const Edge& e : ring_edges) inside ^= crosses_ray(e, p);
    return inside;
}

void VoidShape::build_buckets() {
    constexpr std::size_t kFewEdges = 8, kMostSide = 256;
    if (edges.size() < kFewEdges || edges.size() > std::numeric_limits<std::uint32_t>::max() / 4) return;
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    for (const Edge& e : edges) {
        if (!std::isfinite(e.a.x) || !std::isfinite(e.a.y) || !std::isfinite(e.b.x) || !std::isfinite(e.b.y))
            return;
        lo_x = std::min({lo_x, e.a.x, e.b.x});
        lo_y = std::min({lo_y, e.a.y, e.b.y});
        hi_x = std::max({hi_x, e.a.x, e.b.x});
        hi_y = std::max({hi_y, e.a.y, e.b.y});
    }
    const double w = hi_x - lo_x, h = hi_y - lo_y;
    // About two edges a bucket.
    double side = std::sqrt(std::max(w * h, 1e-12) * 2.0 / static_cast<double>(edges.size()));
    side = std::max({side, w / kMostSide, h / kMostSide, 1e-6});
    if (!std::isfinite(side)) return;
    bucket_lo = {lo_x, lo_y};
    bucket_side = side;
    bucket_nx = std::min<std::size_t>(static_cast<std::size_t>(w / side) + 1, kMostSide + 1);
    bucket_ny = std::min<std::size_t>(static_cast<std::size_t>(h / side) + 1, kMostSide + 1);
    std::vector<std::uint32_t> count(bucket_nx * bucket_ny + 1, 0);
    const auto span = [&](const Edge& e, std::size_t& x0, std::size_t& x1, std::size_t& y0, std::size_t& y1) {
        x0 = bucket_x(std::min(e.a.x, e.b.x));
        x1 = bucket_x(std::max(e.a.x, e.b.x));
        y0 = bucket_y(std::min(e.a.y, e.b.y));
        y1 = bucket_y(std::max(e.a.y, e.b.y));
    };
    std::size_t x0, x1, y0, y1, listed = 0;
    for (const Edge& e : edges) {
        span(e, x0, x1, y0, y1);
        listed += (x1 - x0 + 1) * (y1 - y0 + 1);
        // Long slanted edges over many small ones would fill every
        // bucket they cross: past this the plain scan is kept.
        if (listed > 64 * edges.size()) {
            bucket_nx = bucket_ny = 0;
            return;
        }
        for (std::size_t y = y0; y <= y1; ++y)
            for (std::size_t x = x0; x <= x1; ++x) ++count[y * bucket_nx + x];
    }
    bucket_start.assign(count.size(), 0);
    for (std::size_t b = 0; b + 1 < count.size(); ++b) bucket_start[b + 1] = bucket_start[b] + count[b];
    bucket_edges.assign(bucket_start.back(), 0);
    std::vector<std::uint32_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        span(edges[i], x0, x1, y0, y1);
        for (std::size_t y = y0; y <= y1; ++y)
            for (std::size_t x = x0; x <= x1; ++x)
                bucket_edges[fill[y * bucket_nx + x]++] = static_cast<std::uint32_t>(i);
    }
    seen.assign(edges.size(), 0);
}

std::size_t VoidShape::bucket_of(double q, std::size_t n) {
    if (!(q > 0)) return 0;
    return q < static_cast<double>(n - 1) ? static_cast<std::size_t>(q) : n - 1;
}

double VoidShape::distance(const Point& p) const {
    if (bucket_nx == 0 || !std::isfinite(p.x) || !std::isfinite(p.y)) return distance_to_all(p);
    // Rings of buckets round the point's own, until every edge not yet
    // looked at lies outside a square that holds the point farther in
    // than the nearest so far: those edges can neither be nearest nor
    // come within the slack nearest_segment allows, so the edges looked
    // at give its answer.
    if (++query == 0) {
        std::fill(seen.begin(), seen.end(), 0);
        query = 1;
    }
    const std::size_t bx = bucket_x(p.x), by = bucket_y(p.y);
    const double inf = std::numeric_limits<double>::infinity();
    double least2 = inf;
    std::vector<std::uint32_t>& near = near_scratch;
    near.clear();
    for (std::size_t k = 0;; ++k) {
        const std::size_t x0 = bx >= k ? bx - k : 0, x1 = std::min(bx + k, bucket_nx - 1);
        const std::size_t y0 = by >= k ? by - k : 0, y1 = std::min(by + k, bucket_ny - 1);
        for (std::size_t y = y0; y <= y1; ++y) {
            const bool edge_row = y + k == by || y == by + k;
            for (std::size_t x = x0; x <= x1; ++x) {
                if (!edge_row && x + k != bx && x != bx + k) continue;  // an inner ring, already seen
                const std::size_t b = y * bucket_nx + x;
                for (std::uint32_t j = bucket_start[b]; j < bucket_start[b + 1]; ++j) {
                    const std::uint32_t i = bucket_edges[j];
                    if (seen[i] == query) continue;
                    seen[i] = query;
                    near.push_back(i);
                    const Point o = offset_to_segment(p, edges[i].a, edges[i].b, 1e-18);
                    least2 = std::min(least2, o.x * o.x + o.y * o.y);
                }
            }
        }
        // How far the point lies inside the square of buckets looked at;
        // a side at the grid's border has nothing beyond it.
        double inside = inf;
        if (x0 > 0) inside = std::min(inside, p.x - (bucket_lo.x + static_cast<double>(x0) * bucket_side));
        if (x1 + 1 < bucket_nx)
            inside = std::min(inside, bucket_lo.x + static_cast<double>(x1 + 1) * bucket_side - p.x);
        if (y0 > 0) inside = std::min(inside, p.y - (bucket_lo.y + static_cast<double>(y0) * bucket_side));
        if (y1 + 1 < bucket_ny)
            inside = std::min(inside, bucket_lo.y + static_cast<double>(y1 + 1) * bucket_side - p.y);
        if (inside == inf) break;
        const double bound = least2 * (1 + kSquareSlack) + 1e-300;
        if (least2 < inf && inside > 0 && inside * inside * (1 - 1e-9) > bound) break;
    }
    if (!(least2 < inf)) return distance_to_all(p);
    const double bound = least2 * (1 + kSquareSlack) + 1e-300;
    double best = inf;
    for (std::uint32_t i : near) {
        const Point o = offset_to_segment(p, edges[i].a, edges[i].b, 1e-18);
        if (o.x * o.x + o.y * o.y <= bound) best = std::min(best, std::hypot(o.x, o.y));
    }
    return best;
}

// distance(p) > t, or >= t with `or_equal`, decided from the edges
// near p only: an edge outside the square of buckets round p within t
// (and a margin far above rounding) lies farther than t from p.
bool VoidShape::farther_than(const Point& p, double t, bool or_equal) const {
    const auto holds = [&](double d) { return or_equal ? d >= t : d > t; };
    const double reach = t + 1e-9 * (1.0 + std::abs(p.x) + std::abs(p.y) + t);
    if (bucket_nx == 0 || !(t > 0) || !std::isfinite(reach) || !std::isfinite(p.x) || !std::isfinite(p.y))
        return holds(distance(p));
    const double t2 = t * t;
    const std::size_t x0 = bucket_x(p.x - reach), x1 = bucket_x(p.x + reach);
    const std::size_t y0 = bucket_y(p.y - reach), y1 = bucket_y(p.y + reach);
    for (std::size_t y = y0; y <= y1; ++y)
        for (std::size_t x = x0; x <= x1; ++x) {
            const std::size_t b = y * bucket_nx + x;
            for (std::uint32_t j = bucket_start[b]; j < bucket_start[b + 1]; ++j) {
                const Edge& e = edges[bucket_edges[j]];
                const Point o = offset_to_segment(p, e.a, e.b, 1e-18);
                const double d2 = o.x * o.x + o.y * o.y;
                if (d2 > t2 * (1 + kSquareSlack)) continue;
                if (d2 < t2 * (1 - kSquareSlack) || !holds(std::hypot(o.x, o.y))) return false;
            }
        }
    return true;
}

double VoidShape::distance_to_all(const Point& p) const {
    return nearest_segment(p, edges.size(), 1e-18, [this](std::size_t i) {
        return std::pair<const Point&, const Point&>(edges[i].a, edges[i].b);
    });
}

namespace {

double strand_distance(const Point& p, const std::vector<Strand>& strands) {
    return nearest_segment(p, strands.size(), 1e-12, [&strands](std::size_t i) {
        return std::pair<const Point&, const Point&>(strands[i].a, strands[i].b);
    });
}

// The least distance from p to the outline and the strands is at least t
// (neither distance is ever NaN).
bool clear_by(const VoidShape& shape, const std::vector<Strand>& strands, const Point& p, double t) {
    return strand_distance(p, strands) >= t && shape.farther_than(p, t, true);
}

// The points of a grid (rows outer, columns inner) that lie inside the void,
// with their distance to the outline. The outline stays while a void is
// woven, so a grid measured again only measures the strands again.
struct InsideGrid {
    std::vector<Point> points;
    std::vector<double> outline;  // distance to the outline, per point
};

InsideGrid grid_inside(const VoidShape& shape, const Point& origin, double step, std::size_t cols,
                       std::size_t rows) {
    InsideGrid g;
    // A row's crossings are those contains() finds for each of its points:
    // a point is inside when an odd number of them lies right of it.
    std::vector<double> xs;
    for (std::size_t r = 0; r <= rows; ++r) {
        const double y = origin.y + static_cast<double>(r) * step;
        shape.row_crossings(y, xs);
        for (std::size_t c = 0; c <= cols; ++c) {
            const Point p{origin.x + static_cast<double>(c) * step, y};
            if (std::isnan(p.x)) continue;
            const auto right = static_cast<std::size_t>(xs.end() - std::upper_bound(xs.begin(), xs.end(), p.x));
            if (right % 2 == 0) continue;
            g.points.push_back(p);
            g.outline.push_back(shape.distance(p));
        }
    }
    return g;
}

// The samples the widest gap is measured on; none for a box without width or height.
InsideGrid measure_grid(const VoidShape& shape, const Box& box) {
    if (box.empty) return {};
    const double w = box.width(), h = box.height();
    if (w <= 0 || h <= 0) return {};
    const double f = std::clamp(std::max(w, h) / 48.0, 0.35, 1.5);
    return grid_inside(shape, box.lo, f, steps_of(std::ceil(w / f)), steps_of(std::ceil(h / f)));
}

double widest_gap(const InsideGrid& grid, const std::vector<Strand>& strands) {
    double widest = 0.0;
    for (std::size_t k = 0; k < grid.points.size(); ++k)
        widest = std::max(widest, std::min(grid.outline[k], strand_distance(grid.points[k], strands)));
    return 2.0 * widest;
}

// Every point start + (k / n)(end - start), k = 1 .. n - 1, lies inside.
bool passes_interior(const VoidShape& shape, const Point& a, const Point& b, double d) {
    const std::size_t n = std::max<std::size_t>(steps_of(std::ceil(d / 0.6)), 4);
    for (std::size_t k = 1; k < n; ++k)
        if (!shape.contains(lerp(a, b, static_cast<double>(k) / static_cast<double>(n)))) return false;
    return true;
}

bool is_duplicate(const Point& a, const Point& b, const std::vector<Strand>& strands) {
    for (const Strand& s : strands)
        if ((point_distance(a, s.a) < kDuplicate && point_distance(b, s.b) < kDuplicate) ||
            (point_distance(a, s.b) < kDuplicate && point_distance(b, s.a) < kDuplicate))
            return true;
    return false;
}

bool crosses_any(const Point& a, const Point& b, const std::vector<Strand>& strands) {
    for (const Strand& s : strands)
        if (strands_cross(a, b, s.a, s.b)) return true;
    return false;
}

// The parameter range [t0, t1] of a→b inside [lo, hi] along one axis.
bool clip_axis(double start, double delta, double lo, double hi, double& t0, double& t1) {
    if (std::abs(delta) < 1e-12) return start >= lo && start <= hi;
    double ta = (lo - start) / delta, tb = (hi - start) / delta;
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    return t0 <= t1;
}

bool segment_meets_box(const Point& a, const Point& b, const Point& lo, const Point& hi) {
    double t0 = 0.0, t1 = 1.0;
    return clip_axis(a.x, b.x - a.x, lo.x, hi.x, t0, t1) && clip_axis(a.y, b.y - a.y, lo.y, hi.y, t0, t1);
}

// One line per write, so the lines of slices running side by side stay whole.
void write_debug(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Everything one void's weaving works with.
struct Weaver {
    const Polygon& polygon;
    const WeaveSettings& settings;
    VoidShape shape;
    Box box;
    double extent = 0.0;  // E
    double scale = 0.0;   // S
    double step = 0.0;    // t, outline sample spacing
    std::vector<Point> samples;
    SplitMix64 generator;
    ReservedCross cross;
    WovenVoid out;
    InsideGrid gap_grid;   // the widest gap's samples
    InsideGrid open_grid;  // the candidates for open points, made at the first round
    bool open_grid_made = false;

    // The widest gap with the strands laid so far, kept while no strand is added.
    double gap = 0.0;
    std::size_t gap_strands = std::numeric_limits<std::size_t>::max();

    Weaver(const Polygon& p, std::size_t layer, const WeaveSettings& s)
        : polygon(p), settings(s), shape(p), box(box_of(p)) {
        extent = box.empty ? 0.0 : std::max(box.width(), box.height());
        const double b = settings.bridge;
        scale = std::max(std::min(b, std::max(extent, 0.1) * 0.5), 0.6);
        step = std::min(1.5, std::max(0.15, 0.2 * scale));
        generator.state = void_seed(p, layer);
        cross = make_reserved_cross(box.lo, box.hi, settings.bancross);
        samples = sample_void_outline(p, step);
        gap_grid = measure_grid(shape, box);
    }

    double current_gap() {
        if (gap_strands != out.strands.size()) {
            gap = widest_gap(gap_grid, out.strands);
            gap_strands = out.strands.size();
        }
        return gap;
    }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(next_draw(generator) % n); }

    void lay_corner_strands();
    void lay_rounds();
    bool attempt(const std::vector<Point>& open, const std::vector<Point>& pool, bool crossing_allowed,
                 std::vector<Point>& near, std::vector<Point>& partners);
    std::vector<Point> anchor_pool() const;
    std::vector<Point> open_points();
};

void Weaver::lay_corner_strands() {
    if (polygon.empty() || polygon[0].size() <= 3) return;
    const Contour& outer = polygon[0];
    const double b = settings.bridge;
    struct Candidate {
        Point p;
        double d;
    };
    std::vector<Candidate> candidates;
    for (std::size_t k : find_void_corners(outer)) {
        const Point& corner = outer[k];
        candidates.clear();
        for (const Point& s : samples) {
            const double d = point_distance(corner, s);
            if (d > 0.2 * scale && d < b) candidates.push_back({s, d});
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& x, const Candidate& y) { return x.d > y.d; });
        bool found = false;
        Point from, to;
        for (std::size_t i = 0; i < candidates.size() && !found; ++i)
            for (std::size_t j = i + 1; j < candidates.size(); ++j) {
                const Point& ci = candidates[i].p;
                const Point& cj = candidates[j].p;
                if (!length_within(ci, cj, 0.3 * scale, b)) continue;
                const Point mid{(ci.x + cj.x) * 0.5, (ci.y + cj.y) * 0.5};
                if (!shape.contains(mid) || !shape.farther_than(mid, kCornerMidClearance, false)) continue;
                from = ci;
                to = cj;
                found = true;
                break;
            }
        if (!found) continue;
        const double d = point_distance(from, to);
        if (d >= 1e-6 && d <= b && passes_interior(shape, from, to, d) &&
            !is_duplicate(from, to, out.strands))
            out.strands.push_back({from, to});
    }
    out.corner_strands = out.strands.size();
}

std::vector<Point> Weaver::anchor_pool() const {
    std::vector<Point> pool = samples;
    const double t2 = std::min(std::max(0.25 * scale, 0.2), 1.5);
    for (const Strand& s : out.strands) {
        const std::size_t n = std::max<std::size_t>(steps_of(std::floor(point_distance(s.a, s.b) / t2)), 1);
        for (std::size_t k = 0; k <= n; ++k)
            pool.push_back(lerp(s.a, s.b, static_cast<double>(k) / static_cast<double>(n)));
    }
    return pool;
}

std::vector<Point> Weaver::open_points() {
    if (!open_grid_made) {
        open_grid_made = true;
        const double t3 = std::min(std::max(0.3 * scale, 0.4), 1.5);
        open_grid = grid_inside(shape, box.lo, t3, steps_of(std::ceil(box.width() / t3)),
                                steps_of(std::ceil(box.height() / t3)));
    }
    std::vector<Point> open;
    for (std::size_t k = 0; k < open_grid.points.size(); ++k) {
        const Point& p = open_grid.points[k];
        const double d = std::min(open_grid.outline[k], strand_distance(p, out.strands));
        if (d > 0.22 * scale && d < 0.58 * scale) open.push_back(p);
    }
    return open;
}

// One attempt of a pass; the generator is drawn at the target, the first end
// and the second end only, so a failed check leaves later draws in place.
bool Weaver::attempt(const std::vector<Point>& open, const std::vector<Point>& pool,
                     bool crossing_allowed, std::vector<Point>& near, std::vector<Point>& partners) {
    const double b = settings.bridge;
    const Point target = open[pick(open.size())];
    near.clear();
    for (const Point& p : pool)
        if (length_within(p, target, 0.0, 0.9 * b)) near.push_back(p);
    if (near.size() < 2) return false;
    const Point from = near[pick(near.size())];
    partners.clear();
    for (const Point& p : near)
        if (length_within(p, from, 0.4 * scale, b)) partners.push_back(p);
    if (partners.empty()) return false;
    const Point to = partners[pick(partners.size())];
    const double d = point_distance(from, to);

    const Point mid{(from.x + to.x) * 0.5, (from.y + to.y) * 0.5};
    if (!shape.contains(mid)) return false;
    if (!clear_by(shape, out.strands, mid, std::max(0.18 * d, 0.08 * scale))) return false;
    if (cross.present && segment_meets_cross(cross, from, to)) return false;
    if (!crossing_allowed && crosses_any(from, to, out.strands)) return false;
    if (!(d >= 1e-6 && d <= b)) return false;
    if (!passes_interior(shape, from, to, d) || is_duplicate(from, to, out.strands)) return false;

    out.strands.push_back({from, to});
    if (cross.present) narrow_cross(cross);
    return true;
}

void Weaver::lay_rounds() {
    const double b = settings.bridge;
    const std::size_t limit =
        std::min(steps_of(std::ceil(extent / (0.35 * b))) + 4, kMostRounds);
    std::vector<Point> near, partners;
    double g = current_gap();
    while (g > b) {
        const std::vector<Point> pool = anchor_pool();
        if (!(box.width() > 0) || !(box.height() > 0)) break;
        WeaveRound round;
        round.anchors = pool.size();
        const std::vector<Point> open = open_points();
        round.open = open.size();
        out.rounds.push_back(round);
        if (open.empty()) break;

        const std::size_t before = out.strands.size();
        for (int k = 0; k < kAttempts; ++k)
            if (attempt(open, pool, !settings.one_layer, near, partners)) ++out.rounds.back().first_pass;
        if (settings.one_layer)
            for (int k = 0; k < kAttempts; ++k)
                if (attempt(open, pool, true, near, partners)) ++out.rounds.back().second_pass;
        const std::size_t after = out.strands.size();

        if (settings.debug_rounds)
            write_debug("round: anchors=" + std::to_string(pool.size()) + " open=" +
                        std::to_string(open.size()) + " strands " + std::to_string(before) + "->" +
                        std::to_string(after) + " gap " + fmt_fixed(current_gap(), 2) + "\n");
        if (after == before) break;
        g = current_gap();
        if (out.rounds.size() >= limit) break;
    }
}

// The line a carrier path is stroked along: a loop is printed back to its
// first point. False for a path that is not a carrier or has no length.
bool carrier_line(const Toolpath& p, bool with_strands, Polyline& line) {
    if (!(p.role == Role::Support || (with_strands && p.role == Role::Struct)) || p.points.size() < 2) return false;
    line.assign(p.points.begin(), p.points.end());
    if (p.closed && !(p.points.front() == p.points.back())) line.push_back(p.points.front());
    return true;
}

// Support strokes only say what carries the layer, where their ends being
// round to within 4 micrometres is plenty; their fine caps made most of the
// points every closing of them had to merge.
double carrier_arc_step(const Toolpath& p) { return p.role == Role::Support ? kCarrierArcStep : kArcStep; }

// The stroke unions of the layers just before, kept for the next: a
// column's crosses come back unchanged layer after layer, and the same
// lines give the same union. A union is shared, not copied, so the same
// union is known by its address. When the lines differ, those of the last
// union made are not stroked again: the same line gives the same stroke.
class StrokeCache {
public:
    using Shared = std::shared_ptr<const Region>;

    // The union of the strokes of the carrier lines, each as wide as its path.
    Shared unite(const std::vector<Toolpath>& paths, bool with_strands) {
        // The key: each line's width, point count and points, in order.
        std::vector<double> key;
        std::vector<std::size_t> starts;
        Polyline line;
        for (const Toolpath& p : paths) {
            if (!carrier_line(p, with_strands, line)) continue;
            starts.push_back(key.size());
            key.push_back(p.width);
            key.push_back(carrier_arc_step(p));
            key.push_back(static_cast<double>(line.size()));
            for (const Point& q : line) {
                key.push_back(q.x);
                key.push_back(q.y);
            }
        }
        for (const Entry& e : entries_)
            if (same_bits(e.key, key)) return e.region;

        // The loops of every stroke in line order.
        std::vector<Stroke> strokes;
        strokes.reserve(starts.size());
        std::vector<Contour> loops;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const std::size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : key.size();
            const std::uint64_t h = hash_bits(key.data() + begin, end - begin);
            std::shared_ptr<const Region> region;
            if (const Stroke* old = find(h, key.data() + begin, end - begin)) region = old->region;
            if (!region) {
                line.resize((end - begin - 3) / 2);
                for (std::size_t j = 0; j < line.size(); ++j)
                    line[j] = {key[begin + 3 + 2 * j], key[begin + 4 + 2 * j]};
                region = std::make_shared<const Region>(stroke_polyline(line, key[begin], key[begin + 1]));
            }
            for (const Polygon& poly : *region) loops.insert(loops.end(), poly.begin(), poly.end());
            strokes.push_back({h, begin, end - begin, std::move(region)});
        }
        Shared united = std::make_shared<const Region>(simplify_shapes(loops));
        // Two unions are asked for per layer at most (its own strokes, with
        // and without its strands): those of the last layer are kept, and
        // the strokes of the last one made.
        if (entries_.size() == 2) entries_.erase(entries_.begin());
        entries_.push_back({std::move(key), united});
        strokes_ = std::move(strokes);
        std::sort(strokes_.begin(), strokes_.end(),
                  [](const Stroke& a, const Stroke& b) { return a.hash < b.hash; });
        return united;
    }

private:
    // Equal bit for bit (a point that is not a number matches only itself,
    // and stroking it gives the same loops again).
    static bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    }
    static std::uint64_t hash_bits(const double* v, std::size_t n) {
        std::uint64_t h = kFnvOffset;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t w;
            std::memcpy(&w, v + i, sizeof w);
            h = (h ^ w) * kFnvPrime;
        }
        return h;
    }
    struct Entry {
        std::vector<double> key;
        Shared region;
    };
    // One line's stroke; its width and points are key[begin, begin + size)
    // of the last entry.
    struct Stroke {
        std::uint64_t hash;
        std::size_t begin, size;
        std::shared_ptr<const Region> region;
    };
    const Stroke* find(std::uint64_t h, const double* bits, std::size_t n) const {
        if (entries_.empty()) return nullptr;
        const std::vector<double>& last = entries_.back().key;
        auto it = std::lower_bound(strokes_.begin(), strokes_.end(), h,
                                   [](const Stroke& s, std::uint64_t v) { return s.hash < v; });
        for (; it != strokes_.end() && it->hash == h; ++it)
            if (it->size == n && std::memcmp(last.data() + it->begin, bits, n * sizeof(double)) == 0) return &*it;
        return nullptr;
    }
    std::vector<Entry> entries_;
    std::vector<Stroke> strokes_;  // of the last entry, by hash
};

}  // namespace

WeaveSettings weave_settings(const Config& config) {
    const Print& p = config.print;
    WeaveSettings s;
    s.bridge = nan_max(p.max_bridge, 0.5);
    s.bancross = p.structing_bancross;
    s.one_layer = p.structing_one_layer;
    s.debug_rounds = env_is_set("STRUCT_DEBUG");
    s.debug_voids = env_is_set("QUORVANE_DEBUG");
    return s;
}

std::uint64_t next_draw(SplitMix64& generator) {
    generator.state += kGolden;
    std::uint64_t z = generator.state;
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

std::uint64_t void_seed(const Polygon& void_polygon, std::size_t layer) {
    std::uint64_t h = kFnvOffset;
    for (const Contour& c : void_polygon)
        for (const Point& p : c) {
            const auto x = static_cast<std::uint64_t>(saturate<std::int64_t>(std::round(p.x * 64.0)));
            const auto y = static_cast<std::uint64_t>(saturate<std::int64_t>(std::round(p.y * 64.0)));
            h = ((h ^ x) * kFnvPrime ^ y) * kFnvPrime;
        }
    h *= kSeedMix;
    return (h ^ (static_cast<std::uint64_t>(layer) * kGolden)) | 1;
}

std::vector<Point> sample_void_outline(const Polygon& void_polygon, double step) {
    std::vector<Point> out;
    for (const Contour& c : void_polygon) {
        if (c.size() < 2) continue;
        for (std::size_t i = 0; i + 1 < c.size(); ++i) {
            const Point& p = c[i];
            const Point& q = c[i + 1];
            out.push_back(p);
            const double len = point_distance(p, q);
            if (!(len >= 1e-9)) continue;
            const std::size_t m = steps_of(std::floor(len / step));
            for (std::size_t j = 1; j <= m; ++j) {
                const double s = static_cast<double>(j) * step / len;
                if (!(s < 1.0)) break;
                out.push_back(lerp(p, q, s));
            }
        }
    }
    return out;
}

std::vector<std::size_t> find_void_corners(const Contour& contour) {
    std::vector<std::size_t> corners;
    if (contour.size() <= 3) return corners;
    std::size_t n = contour.size();
    if (point_distance(contour.back(), contour.front()) < 1e-9) --n;
    for (std::size_t k = 0; k < n; ++k) {
        const Point& u = contour[k == 0 ? n - 1 : k - 1];
        const Point& v = contour[k];
        const Point& w = contour[k + 1 == n ? 0 : k + 1];
        const double l1 = std::max(point_distance(u, v), 1e-9), l2 = std::max(point_distance(v, w), 1e-9);
        const double dot = ((v.x - u.x) / l1) * ((w.x - v.x) / l2) + ((v.y - u.y) / l1) * ((w.y - v.y) / l2);
        if (1.0 - dot > 0.18) corners.push_back(k);
    }
    return corners;
}

ReservedCross make_reserved_cross(const Point& lo, const Point& hi, double bancross) {
    ReservedCross cross;
    if (!(bancross > 0)) return cross;
    const double w = hi.x - lo.x, h = hi.y - lo.y;
    const double c = std::min(w, h) * std::min(0.4, bancross);
    if (!(c >= 0.25)) return cross;
    cross.present = true;
    cross.cx = (lo.x + hi.x) * 0.5;
    cross.cy = (lo.y + hi.y) * 0.5;
    cross.half_width = c;
    cross.half_length = 0.4 * std::max(w, h);
    return cross;
}

void narrow_cross(ReservedCross& cross) {
    cross.half_width *= 0.5;
    if (cross.half_width < 0.25) cross.present = false;
}

bool segment_meets_cross(const ReservedCross& cross, const Point& a, const Point& b) {
    if (!cross.present) return false;
    const double c = cross.half_width, r = cross.half_length;
    return segment_meets_box(a, b, {cross.cx - r, cross.cy - c}, {cross.cx + r, cross.cy + c}) ||
           segment_meets_box(a, b, {cross.cx - c, cross.cy - r}, {cross.cx + c, cross.cy + r});
}

bool strands_cross(const Point& a, const Point& b, const Point& p, const Point& q) {
    constexpr double kShared = 1e-6;
    if (point_distance(a, p) <= kShared || point_distance(a, q) <= kShared ||
        point_distance(b, p) <= kShared || point_distance(b, q) <= kShared)
        return false;
    auto left_of = [](const Point& from, const Point& to, const Point& pt) {
        return (to.x - from.x) * (pt.y - from.y) - (to.y - from.y) * (pt.x - from.x) > 0;
    };
    return (left_of(a, b, p) != left_of(a, b, q)) && (left_of(p, q, a) != left_of(p, q, b));
}

WovenVoid weave_void(const Polygon& void_polygon, std::size_t layer, const WeaveSettings& settings) {
    Weaver w(void_polygon, layer, settings);
    w.out.gap_before = w.current_gap();
    if (w.samples.size() > 3) {
        w.lay_corner_strands();
        w.lay_rounds();
    }
    if (settings.debug_voids)
        write_debug("WEAVE L" + std::to_string(layer) + " area " + fmt_fixed(region_area(void_polygon), 1) +
                    " gap " + fmt_fixed(w.out.gap_before, 1) + " strands " +
                    std::to_string(w.out.strands.size()) + " bbox [" + fmt_fixed(w.box.lo.x, 1) + "," +
                    fmt_fixed(w.box.lo.y, 1) + ".." + fmt_fixed(w.box.hi.x, 1) + "," +
                    fmt_fixed(w.box.hi.y, 1) + "]\n");
    w.out.gap_after = w.current_gap();
    return std::move(w.out);
}

namespace {

// The strokes of the carrier lines grown by `grow`, as one round band (a
// capsule) per edge with its ends in pieces of kCarrierArcStep, corners on
// the arc: every band wound the same way, so that the non-zero rule of a
// boolean operation unites them without a union of their own. Only a test of
// what they leave open takes them, so the bands need not be merged; only the
// bands that may reach into one of `parts` (boxes[k] being the box of
// parts[k]) are drawn: leaving one out only leaves more open.
Region grown_carrier_bands(const std::vector<Toolpath>& paths, bool with_strands, double grow,
                           const std::vector<Box>& boxes, const std::vector<VoidShape>& parts) {
    Region out;
    Polyline line;
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::numbers::pi / kCarrierArcStep)));
    for (const Toolpath& p : paths) {
        if (!carrier_line(p, with_strands, line)) continue;
        const double r = p.width / 2 + grow;
        if (!(r > 0) || !std::isfinite(r)) continue;
        for (std::size_t j = 0; j + 1 < line.size(); ++j) {
            const Point& a = line[j];
            const Point& b = line[j + 1];
            if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;
            // Every point of the edge lies within half its length of its
            // middle: a middle outside a part and farther than that and the
            // band's radius from its outline keeps the band off the part.
            const Point mid{a.x / 2 + b.x / 2, a.y / 2 + b.y / 2};
            const double reach = r + point_distance(a, b) / 2;
            bool meets = false;
            for (std::size_t k = 0; k < boxes.size() && !meets; ++k) {
                const Box& o = boxes[k];
                meets = std::min(a.x, b.x) - r <= o.hi.x && std::max(a.x, b.x) + r >= o.lo.x &&
                        std::min(a.y, b.y) - r <= o.hi.y && std::max(a.y, b.y) + r >= o.lo.y &&
                        (parts[k].contains(mid) || !parts[k].farther_than(mid, reach, false));
            }
            if (!meets) continue;
            // Round the far end from one side of the edge to the other, then
            // round the near end back: counter-clockwise.
            const double along = a == b ? 0.0 : std::atan2(b.y - a.y, b.x - a.x);
            Contour band;
            band.reserve(2 * static_cast<std::size_t>(pieces) + 2);
            for (const Point* end : {&b, &a}) {
                const double from = along - std::numbers::pi / 2 + (end == &a ? std::numbers::pi : 0.0);
                for (int k = 0; k <= pieces; ++k) {
                    const double t = from + std::numbers::pi * k / pieces;
                    band.push_back({end->x + r * std::cos(t), end->y + r * std::sin(t)});
                }
            }
            out.push_back(Polygon{std::move(band)});
        }
    }
    return out;
}

// Part of what carried_area gives over the same outline and carrier lines
// growing in steps, built without stroking or uniting the lines: each edge
// is a bare bar as wide as its bead and the closing's first step on either
// side, which that step's growth of the stroke holds (round ends and joins
// are left out), laid with the outline grown by the step in one union.
// What this leaves open holds what carried_area leaves open, up to the
// corners the mitres of the two closings cut differently.
Region carried_area_within(const Region& outline_below, const std::vector<Toolpath>& below,
                           const std::vector<Toolpath>& here, double grow, double close) {
    const double first = std::min(close, 0.5);
    std::vector<Contour> loops;
    for (const Polygon& poly : offset_region(outline_below, first)) loops.insert(loops.end(), poly.begin(), poly.end());
    Polyline line;
    const auto add_bars = [&](const std::vector<Toolpath>& paths, bool with_strands) {
        for (const Toolpath& p : paths)
            if (carrier_line(p, with_strands, line)) add_edge_bars(line, p.width / 2 + first, loops);
    };
    add_bars(below, false);
    add_bars(here, true);
    return offset_region(close_grown(simplify_shapes(loops), first, close), grow);
}

}  // namespace

Region carried_area(const Region& outline_below, const Region& support_below, const Region& carriers,
                    double grow, double close, Growth growth) {
    // Both stroke unions come out of the library with outer contours one way
    // round and holes the other, so the non-zero rule over the two side by
    // side is their union: the outline below joins them in one call.
    Region strokes;
    strokes.reserve(support_below.size() + carriers.size());
    strokes.insert(strokes.end(), support_below.begin(), support_below.end());
    strokes.insert(strokes.end(), carriers.begin(), carriers.end());
    return offset_with_closing(overlay_regions(outline_below, strokes, BooleanRule::Union), grow, close, growth);
}

// The layer's paths with only the Support paths whose box comes within
// `reach` of one of `boxes`: a closing by r grown by g at a point depends only
// on what lies within 2r + g of it, so support farther from every open part
// cannot carry it. Empty when the layer prints no Support path.
bool keep_support_near(const std::vector<Toolpath>& paths, const std::vector<Box>& boxes, double reach,
                       std::vector<Toolpath>& kept) {
    kept.clear();
    bool any = false;
    for (const Toolpath& p : paths) any = any || p.role == Role::Support;
    if (!any) return false;
    for (const Toolpath& p : paths) {
        if (p.role == Role::Support) {
            const Bounds b = toolpath_box(p);
            bool near = false;
            for (const Box& o : boxes)
                near = near || (b.min.x <= o.hi.x + reach && b.max.x >= o.lo.x - reach &&
                                b.min.y <= o.hi.y + reach && b.max.y >= o.lo.y - reach);
            if (!near) continue;
        }
        kept.push_back(p);
    }
    return true;
}

namespace {

// A part open above the grown layer below smaller than this needs no
// strands (mm²), nor does a void of that size.
constexpr double kSmallestOpen = 1.0;
// Strands print at this share of the infill speed.
constexpr double kStrandSpeedFactor = 0.35;
// The layer below is grown by half a nozzle bore, at least this (mm).
constexpr double kLeastGrow = 0.2;
// Strands are as wide as infill lines, at least this (mm).
constexpr double kLeastStrandWidth = 0.35;

// The weaving of a plate layer by layer, with what it keeps from one layer
// to the next.
class PlateWeaver {
public:
    PlateWeaver(const Config& config, std::vector<Layer>& layers, const std::vector<Region>& outlines, std::size_t n)
        : layers_(layers), outlines_(outlines), n_(n), kept_layer_(n) {
        grow_ = nan_max(0.5 * config.machine.nozzle, kLeastGrow);
        close_ = 0.5 * nan_max(config.print.max_bridge, 0.0);
        width_ = nan_max(config.print.width_infill, kLeastStrandWidth);
    }

    double width() const { return width_; }

    // Layer i's voids, which the layer below, its support and the strands
    // laid so far do not carry; empty where a cheaper test shows there are
    // none worth weaving.
    Region voids(std::size_t i) {
        if (outlines_[i] == outlines_[i - 1]) return {};
        if (adds_little(i)) return {};
        const Region open =
            overlay_regions(outlines_[i], offset_region(outlines_[i - 1], grow_), BooleanRule::Difference);
        if (region_area(open) < kSmallestOpen) return {};
        find_near(i, open);
        if ((below_near_ || here_near_) && carried_without_closing(i, open)) return {};
        Region found = overlay_regions(outlines_[i], supported(i), BooleanRule::Difference);
        if (region_area(found) < kSmallestOpen) {
            bars_settle_ = true;
            return {};
        }
        return found;
    }

private:
    const std::vector<Toolpath>& below_paths(std::size_t i) const {
        return below_near_ ? near_below_ : layers_[i - 1].toolpaths;
    }
    const std::vector<Toolpath>& here_paths(std::size_t i) const {
        return here_near_ ? near_here_ : layers_[i].toolpaths;
    }

    // What the layer adds to the one below holds what the grown layer
    // below leaves open: when that is under 1 mm² (as over straight
    // walls), so is the open part, without growing anything. Such
    // layers come in runs: the test is tried after one that passed it,
    // and now and then otherwise.
    bool adds_little(std::size_t i) {
        if (!(little_added_ || i >= last_tried_ + kAddedProbe)) return false;
        last_tried_ = i;
        little_added_ =
            region_area(overlay_regions(outlines_[i], outlines_[i - 1], BooleanRule::Difference)) < kAddedSkip;
        return little_added_;
    }

    // With support, only the support near the open parts is stroked.
    void find_near(std::size_t i, const Region& part) {
        const double reach = 2.0 * close_ + grow_ + 2.0 * width_;
        open_boxes_.clear();
        for (const Polygon& poly : part) open_boxes_.push_back(box_of(poly));
        below_near_ = keep_support_near(layers_[i - 1].toolpaths, open_boxes_, reach, near_below_);
        here_near_ = keep_support_near(layers_[i].toolpaths, open_boxes_, reach, near_here_);
    }

    // The closing holds what it closes: where the strokes grown alone
    // already cover the open part, there is nothing to close; else only
    // the support near what they leave open is closed. The grown strokes
    // are drawn as bands, not united: most such layers end here.
    bool carried_without_closing(std::size_t i, const Region& open) {
        std::vector<VoidShape> parts;
        parts.reserve(open.size());
        for (const Polygon& poly : open) parts.emplace_back(poly);
        Region bands = grown_carrier_bands(below_paths(i), false, grow_, open_boxes_, parts);
        const Region here = grown_carrier_bands(here_paths(i), true, grow_, open_boxes_, parts);
        bands.insert(bands.end(), here.begin(), here.end());
        const Region rest = overlay_regions(open, bands, BooleanRule::Difference);
        if (region_area(rest) < kSmallestOpen) return true;
        find_near(i, rest);
        // Then on bare bars along the lines, closed without their
        // strokes' union: where that leaves well under the limit open,
        // so does the full closing, which holds it but for the corners
        // its mitres cut. Where voids are woven layer after layer it
        // seldom settles one: it is tried after a layer that needed no
        // strands, and now and then otherwise.
        if (bars_settle_ || i >= bars_tried_ + kAddedProbe) {
            bars_tried_ = i;
            const Region within = carried_area_within(outlines_[i - 1], below_paths(i), here_paths(i), grow_, close_);
            bars_settle_ = region_area(overlay_regions(outlines_[i], within, BooleanRule::Difference)) < kWithinSkip;
            if (bars_settle_) return true;
        }
        return false;
    }

    // What the layer below, its support and the layer's own carriers hold
    // up, closed over gaps a bridge spans.
    Region supported(std::size_t i) {
        bool strands_here = false;
        for (const Toolpath& p : layers_[i].toolpaths) strands_here = strands_here || p.role == Role::Struct;
        const StrokeCache::Shared support_below = kept_layer_ == i - 1 && !below_near_
                                                      ? support_kept_
                                                      : strokes_.unite(below_paths(i), false);
        const StrokeCache::Shared carriers = strokes_.unite(here_paths(i), true);
        // Strands already in the layer carry it but not the layer above.
        support_kept_ = strands_here ? strokes_.unite(here_paths(i), false) : carriers;
        kept_layer_ = here_near_ ? n_ : i;
        // Over a run of the same columns both stroke unions are the same one.
        // Closings over support strokes grow in steps (Growth).
        const Growth growth = below_near_ || here_near_ ? Growth::InSteps : Growth::AtOnce;
        return support_below == carriers
                   ? offset_with_closing(overlay_regions(outlines_[i - 1], *carriers, BooleanRule::Union), grow_,
                                         close_, growth)
                   : carried_area(outlines_[i - 1], *support_below, *carriers, grow_, close_, growth);
    }

    std::vector<Layer>& layers_;
    const std::vector<Region>& outlines_;
    const std::size_t n_;
    double grow_ = 0.0, close_ = 0.0, width_ = 0.0;  // mm

    // The support of a layer carries it and the layer above: its strokes are
    // united once, in one call, and kept for the next layer. A layer the
    // outline below already carries, to within 1 mm², needs no strokes at
    // all: what supports it can only grow from there.
    StrokeCache::Shared support_kept_;
    std::size_t kept_layer_;
    StrokeCache strokes_;
    bool little_added_ = true;
    std::size_t last_tried_ = 0;
    bool bars_settle_ = true;
    std::size_t bars_tried_ = 0;
    std::vector<Box> open_boxes_;
    std::vector<Toolpath> near_below_, near_here_;
    bool below_near_ = false, here_near_ = false;
};

// Weaves each void of layer i and adds its strands to the layer.
void weave_voids(const Region& voids, std::size_t i, const WeaveSettings& settings, double width,
                 std::vector<Toolpath>& paths, StructingReport& report) {
    for (const Polygon& poly : voids) {
        if (region_area(poly) < kSmallestOpen) continue;
        WovenVoid woven = weave_void(poly, i, settings);
        if (woven.gap_after > settings.bridge) ++report.too_wide;
        if (woven.strands.empty()) continue;
        ++report.woven;
        report.strands += woven.strands.size();
        report.gap_before = nan_max(report.gap_before, woven.gap_before);
        report.gap_after = nan_max(report.gap_after, woven.gap_after);
        paths.reserve(paths.size() + woven.strands.size());
        for (const Strand& s : woven.strands) {
            Toolpath t;
            t.points = {s.a, s.b};
            t.width = width;
            t.width_factor = 1.0;
            t.speed_factor = kStrandSpeedFactor;
            t.closed = false;
            t.role = Role::Struct;
            t.tool = 0;
            paths.push_back(std::move(t));
        }
    }
}

}  // namespace

StructingReport weave_structures(const Config& config, std::vector<Layer>& layers,
                                 const std::vector<Region>& outlines) {
    StructingReport report;
    const std::size_t n = std::min(layers.size(), outlines.size());
    if (!config.print.structing || n < 2) return report;
    const WeaveSettings settings = weave_settings(config);
    PlateWeaver weaver(config, layers, outlines, n);
    for (std::size_t i = 1; i < n; ++i) {
        const Region voids = weaver.voids(i);
        if (!voids.empty()) weave_voids(voids, i, settings, weaver.width(), layers[i].toolpaths, report);
    }
    return report;
}
