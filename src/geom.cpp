// Polygon operations on millimetre regions.
//
// The Boolean work goes through Clipper 1 on an integer grid (see geom.hpp for
// the grid). Clipper's own mitre join and its handling of open paths along a
// boundary differ from what the planning stages need, so this layer builds
// offset and stroke outlines itself and lets Clipper only merge them, and it
// clips lines with its own exact integer predicates. Clipper is fed coordinates
// clamped to its full range, so it never throws for range reasons; its
// exceptions are caught here all the same and give an empty result.
#include "geom.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <queue>
#include <utility>

#include <clipper.hpp>

#include "text.hpp"

namespace {

using ClipperLib::cInt;
using ClipperLib::IntPoint;
using ClipperLib::Path;
using ClipperLib::Paths;
using Int128 = __int128;

// Clipper's full coordinate range is ±(2^62 - 1); beyond it the library throws.
constexpr cInt kLimit64 = 0x3FFFFFFFFFFFFFFFLL;
constexpr cInt kLimit32 = 0x7FFFFFFF;


struct Grid {
    double cx = 0.0;
    double cy = 0.0;
    double s = 1.0;      // grid units per mm, a power of two
    double inv_s = 1.0;  // 1 / s, exact
    cInt limit = kLimit32;

    cInt snap_coord(double v) const {
        double g = round_half_away_fast(v * s);
        if (g != g) return 0;
        const double lim = static_cast<double>(limit);
        if (g >= lim) return limit;
        if (g <= -lim) return -limit;
        return static_cast<cInt>(g);
    }
    IntPoint snap(const Point& p) const { return IntPoint(snap_coord(p.x - cx), snap_coord(p.y - cy)); }
    Point unsnap(const IntPoint& p) const {
        // Multiplying by the exact power of two 1 / s rounds as dividing by s.
        return Point{static_cast<double>(p.X) * inv_s + cx, static_cast<double>(p.Y) * inv_s + cy};
    }
    bool operator==(const Grid& o) const { return cx == o.cx && cy == o.cy && s == o.s && limit == o.limit; }
};

// `wide` selects the 64-bit grid. `margin` grows the box on every side.
Grid make_grid(const FiniteBox& box, double margin, bool wide) {
    Grid g;
    g.limit = wide ? kLimit64 : kLimit32;
    double h = 0.0;
    if (box.min_x <= box.max_x) {
        g.cx = box.min_x / 2 + box.max_x / 2;
        h = std::max(h, box.max_x / 2 - box.min_x / 2);
    }
    if (box.min_y <= box.max_y) {
        g.cy = box.min_y / 2 + box.max_y / 2;
        h = std::max(h, box.max_y / 2 - box.min_y / 2);
    }
    if (std::isfinite(margin) && margin > 0) h += margin;
    if (h > 0 && std::isfinite(h)) {
        // k = log2(h) truncated toward zero, exactly: std::log2 rounds to
        // the power of two just below or above it.
        int k = std::ilogb(h);
        if (h < 1 && std::ldexp(1.0, k) != h) ++k;
        // Keep the scale a normal double however extreme the box.
        k = std::clamp(k, -960, 960);
        g.s = std::ldexp(1.0, (wide ? 61 : 29) - k);
        g.inv_s = std::ldexp(1.0, k - (wide ? 61 : 29));
    }
    return g;
}

// Consecutive points on the same grid point count once; for a closed loop the
// last point also merges into the first.
Path snap_path(const std::vector<Point>& pts, const Grid& g, bool closed) {
    Path out;
    out.reserve(pts.size());
    for (const Point& p : pts) {
        IntPoint q = g.snap(p);
        if (out.empty() || !(out.back() == q)) out.push_back(q);
    }
    if (closed)
        while (out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
}

Contour unsnap_path(const Path& path, const Grid& g) {
    Contour out;
    out.reserve(path.size());
    for (const IntPoint& p : path) out.push_back(g.unsnap(p));
    return out;
}

// Outer contours with their holes, and the islands inside those holes as
// polygons of their own.
void collect_polygons(const ClipperLib::PolyNode& node, const Grid& g, Region& out) {
    for (const ClipperLib::PolyNode* outer : node.Childs) {
        if (outer->IsOpen()) continue;
        Polygon poly;
        poly.reserve(1 + outer->Childs.size());
        poly.push_back(unsnap_path(outer->Contour, g));
        for (const ClipperLib::PolyNode* hole : outer->Childs) poly.push_back(unsnap_path(hole->Contour, g));
        out.push_back(std::move(poly));
        for (const ClipperLib::PolyNode* hole : outer->Childs) collect_polygons(*hole, g, out);
    }
}

// As snap_path, into `out`.
void snap_into(const std::vector<Point>& pts, const Grid& g, bool closed, Path& out) {
    out.clear();
    for (const Point& p : pts) {
        IntPoint q = g.snap(p);
        if (out.empty() || !(out.back() == q)) out.push_back(q);
    }
    if (closed)
        while (out.size() > 1 && out.back() == out.front()) out.pop_back();
}

// Snaps the region's loops and hands those of 3 points or more to Clipper.
void add_region(ClipperLib::Clipper& c, const Region& r, const Grid& g, ClipperLib::PolyType type) {
    std::size_t most = 0;
    for (const Polygon& poly : r)
        for (const Contour& contour : poly) most = std::max(most, contour.size());
    Path p;
    p.reserve(most);
    for (const Polygon& poly : r)
        for (const Contour& contour : poly) {
            snap_into(contour, g, true, p);
            if (p.size() >= 3) c.AddPath(p, type, true);
        }
}

// Runs one operation on the loops `add` hands to Clipper and collects the
// resulting polygons; Clipper's exceptions leave nothing.
template <class AddLoops>
void run_into(ClipperLib::ClipType type, ClipperLib::PolyFillType fill, const Grid& g, AddLoops&& add, Region& out) {
    ClipperLib::PolyTree tree;
    ClipperLib::Clipper c;
    try {
        add(c);
        if (c.Execute(type, tree, fill, fill)) collect_polygons(tree, g, out);
    } catch (const ClipperLib::clipperException&) {
        out.clear();
    }
}

Int128 cross(cInt ax, cInt ay, cInt bx, cInt by) {
    return static_cast<Int128>(ax) * by - static_cast<Int128>(ay) * bx;
}

// Sign of the shoelace sum of a grid loop, exact: each term fits 127 bits and
// overflows of the running sum are carried into `high`.
int area_sign(const Path& p) {
    Int128 low = 0;
    long long high = 0;
    const IntPoint& o = p[0];
    for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        Int128 t = cross(p[i].X - o.X, p[i].Y - o.Y, p[i + 1].X - o.X, p[i + 1].Y - o.Y);
        Int128 sum;
        if (__builtin_add_overflow(low, t, &sum)) high += t > 0 ? 1 : -1;
        low = sum;
    }
    if (high != 0) return high > 0 ? 1 : -1;
    return low > 0 ? 1 : (low < 0 ? -1 : 0);
}

struct Vec {
    double x;
    double y;
};

Vec unit(const IntPoint& from, const IntPoint& to, double& len) {
    double dx = static_cast<double>(to.X - from.X);
    double dy = static_cast<double>(to.Y - from.Y);
    len = vector_length(dx, dy);
    return Vec{dx / len, dy / len};
}

// Clamped rounding of a computed grid point.
inline IntPoint grid_point(double x, double y, cInt limit) {
    auto c = [limit](double v) -> cInt {
        double r = round_half_away_fast(v);
        if (r != r) return 0;
        if (r >= static_cast<double>(limit)) return limit;
        if (r <= -static_cast<double>(limit)) return -limit;
        return static_cast<cInt>(r);
    };
    return IntPoint(c(x), c(y));
}

// The box of a grid loop of at least one point.
struct IntBox {
    cInt lo_x, hi_x, lo_y, hi_y;
};

IntBox int_box(const Path& p) {
    IntBox b{p[0].X, p[0].X, p[0].Y, p[0].Y};
    for (const IntPoint& q : p) {
        b.lo_x = std::min(b.lo_x, q.X);
        b.hi_x = std::max(b.hi_x, q.X);
        b.lo_y = std::min(b.lo_y, q.Y);
        b.hi_y = std::max(b.hi_y, q.Y);
    }
    return b;
}

enum class Join { Mitre, Round };

// Mitres at corners of at least 2 rad are kept whole; sharper ones are cut
// where a 2 rad mitre would end. 2 rad interior angle = a turn of pi - 2,
// whose cosine is -cos(2).

// The steps of a half turn's arc as offset_loop draws a round end: the
// cosines and sines of the same angles, worked out once (in static storage,
// not on the heap). No table (steps 0) if the arc step were ever too fine
// for it.
struct HalfTurn {
    static constexpr int kMost = 128;
    int steps = 0;
    std::array<double, kMost + 1> c{}, s{};
};

const HalfTurn& half_turn() {
    static const HalfTurn arc = [] {
        HalfTurn h;
        const double dir = 1.0, angle = std::numbers::pi;
        const int steps = std::max(1, static_cast<int>(std::floor(angle / kArcStep)));
        if (steps > HalfTurn::kMost) return h;
        h.steps = steps;
        for (int j = 0; j <= steps; ++j) {
            const double a = dir * angle * j / steps;
            h.c[static_cast<std::size_t>(j)] = std::cos(a);
            h.s[static_cast<std::size_t>(j)] = std::sin(a);
        }
        return h;
    }();
    return arc;
}

// Offsets the closed grid loop of `n` points at(i) by `delta` grid units along the right-hand
// normal of each edge (away from the material for both outer contours and
// holes, given their winding). Where the offset edges overlap, they are cut
// where they cross if that point lies in the near half of both; otherwise
// the corner is joined through the vertex itself, a back-tracking loop whose
// winding the positive fill rule removes. (Always going through the vertex
// is correct too, but on finely divided curves the many crossing spokes make
// the merge slow.)
// `edge(i, len)` gives the direction of edge i (point i to the next, the last
// back to the first) and its length. An arc's first step (angle +0) needs no
// cosine, and a half turn (an end cap) takes the shared table: the same values.
template <class At, class EdgeOf>
void offset_corners(std::size_t n, At&& at, EdgeOf&& edge, double delta, Join join, Path& out,
                    double arc_step = kArcStep, bool stepped_arcs = false) {
    const double radius = std::fabs(delta);
    const cInt limit = kLimit64;
    const HalfTurn& half = half_turn();
    // Each edge's direction serves the corners at both its ends.
    double first_len;
    const Vec first_u = edge(n - 1, first_len);
    Vec u2 = first_u;
    double len2 = first_len;
    for (std::size_t i = 0; i < n; ++i) {
        const IntPoint& cur = at(i);
        const Vec u1 = u2;
        const double len1 = len2;
        if (i + 1 < n) {
            u2 = edge(i, len2);
        } else {
            u2 = first_u;
            len2 = first_len;
        }
        Vec n1{u1.y, -u1.x};
        Vec n2{u2.y, -u2.x};
        double sin_a = u1.x * u2.y - u1.y * u2.x;
        double cos_a = u1.x * u2.x + u1.y * u2.y;
        const double px = static_cast<double>(cur.X);
        const double py = static_cast<double>(cur.Y);
        auto add = [&](double x, double y) {
            IntPoint q = grid_point(x, y, limit);
            if (out.empty() || !(out.back() == q)) out.push_back(q);
        };
        if (std::fabs(sin_a * delta) < 1.0 && cos_a > 0) {
            // Straight on within a grid unit.
            add(px + n1.x * delta, py + n1.y * delta);
            continue;
        }
        if (sin_a * delta < 0) {
            if (cos_a > -0.5) {
                // Distance from the offset edges' ends back to their crossing.
                double back = radius * std::fabs(sin_a) / (1.0 + cos_a);
                if (back <= len1 / 2 && back <= len2 / 2) {
                    double f = delta / (1.0 + cos_a);
                    add(px + (n1.x + n2.x) * f, py + (n1.y + n2.y) * f);
                    continue;
                }
            }
            add(px + n1.x * delta, py + n1.y * delta);
            add(px, py);
            add(px + n2.x * delta, py + n2.y * delta);
            continue;
        }
        if (join == Join::Round) {
            // A full turn back (sin 0, cos -1) is an end cap of half a circle.
            double angle = std::atan2(std::fabs(sin_a), cos_a);
            int steps = std::max(1, static_cast<int>(std::floor(angle / arc_step)));
            double dir = delta > 0 ? 1.0 : -1.0;
            const bool table = dir == 1.0 && angle == std::numbers::pi && steps == half.steps;
            // Stepped arcs turn by one step at a time: a sine and cosine per
            // corner instead of per point, off the direct ones by rounding.
            const bool stepped = stepped_arcs && !table;
            double step_c = 1.0, step_s = 0.0, arc_c = 1.0, arc_s = 0.0;
            if (stepped) {
                step_c = std::cos(dir * angle / steps);
                step_s = std::sin(dir * angle / steps);
            }
            for (int j = 0; j <= steps; ++j) {
                double c, s;
                if (stepped) {
                    c = arc_c;
                    s = arc_s;
                    arc_c = c * step_c - s * step_s;
                    arc_s = s * step_c + c * step_s;
                } else if (table) {
                    c = half.c[static_cast<std::size_t>(j)];
                    s = half.s[static_cast<std::size_t>(j)];
                } else if (const double a = dir * angle * j / steps; a == 0.0 && !std::signbit(a)) {
                    c = 1.0;  // cos(+0) and sin(+0), exactly
                    s = 0.0;
                } else {
                    c = std::cos(a);
                    s = std::sin(a);
                }
                add(px + (n1.x * c - n1.y * s) * delta, py + (n1.x * s + n1.y * c) * delta);
            }
            continue;
        }
        if (cos_a >= kFullMitreCos) {
            double f = delta / (1.0 + cos_a);
            add(px + (n1.x + n2.x) * f, py + (n1.y + n2.y) * f);
        } else {
            double ext = radius * kMitreCut;
            add(px + n1.x * delta + u1.x * ext, py + n1.y * delta + u1.y * ext);
            add(px + n2.x * delta - u2.x * ext, py + n2.y * delta - u2.y * ext);
        }
    }
    while (out.size() > 1 && out.back() == out.front()) out.pop_back();
}

// offset_corners over a path's own points.
void offset_loop(const Path& p, double delta, Join join, Path& out, double arc_step = kArcStep) {
    const std::size_t n = p.size();
    if (n == 0) return;
    out.reserve(out.size() + n * 2);
    offset_corners(
        n, [&](std::size_t i) -> const IntPoint& { return p[i]; },
        [&](std::size_t i, double& len) { return unit(p[i], p[i + 1 < n ? i + 1 : 0], len); }, delta, join, out,
        arc_step);
}

// Resolves loops merged on the 64-bit grid once more on the 32-bit grid, as
// simplify_shapes would resolve them mapped back to mm (mapping back is
// monotone, so their box is the mapped box of the grid points).
Region resolve_merged(const Grid& g, const Paths& merged) {
    Region out;
    FiniteBox box;
    bool any = false;
    for (const Path& p : merged) {
        if (p.size() < 3) continue;
        any = true;
        const IntBox b = int_box(p);
        box.add(g.unsnap(IntPoint(b.lo_x, b.lo_y)));
        box.add(g.unsnap(IntPoint(b.hi_x, b.hi_y)));
    }
    if (any) {
        const Grid g32 = make_grid(box, 0.0, false);
        run_into(ClipperLib::ctUnion, ClipperLib::pftNonZero, g32, [&](ClipperLib::Clipper& c) {
            std::size_t most = 0;
            for (const Path& p : merged) most = std::max(most, p.size());
            Path path;
            path.reserve(most);
            for (const Path& p : merged) {
                if (p.size() < 3) continue;
                path.clear();
                for (const IntPoint& q : p) {
                    const IntPoint r = g32.snap(g.unsnap(q));
                    if (path.empty() || !(path.back() == r)) path.push_back(r);
                }
                while (path.size() > 1 && path.back() == path.front()) path.pop_back();
                if (path.size() >= 3) c.AddPath(path, ClipperLib::ptSubject, true);
            }
        }, out);
    }
    return out;
}

// Merges offset loops by the positive rule on the 64-bit grid, then resolves
// the outline on the 32-bit grid (resolve_merged). `add` hands the loops to
// Clipper.
template <class AddLoops>
Region merge_offset_loops(const Grid& g, AddLoops&& add) {
    Paths merged;
    bool ok;
    {
        ClipperLib::Clipper c;
        try {
            add(c);
            ok = c.Execute(ClipperLib::ctUnion, merged, ClipperLib::pftPositive, ClipperLib::pftPositive);
        } catch (const ClipperLib::clipperException&) {
            ok = false;
        }
    }
    if (!ok) return {};
    return resolve_merged(g, merged);
}

// Polygons from which an offset merges its loops in a tree.
constexpr std::size_t kTreeMergeMin = 32;

// Groups of offset loops merged by the positive rule, neighbours first, into
// `out`. A closing grows hundreds of support strokes into blobs that overlap
// dozens of others: merged in one sweep, hundreds of edges stay active on
// every scanbeam, while merged halves carry only their outline. Each group
// is one polygon's loops, so its winding is never negative where another
// group's is positive, and the union of the groups' unions is the union of
// all loops.
bool merge_groups_in_tree(std::vector<Paths>& groups, Paths& out) {
    if (groups.empty()) return true;
    // Order by the Morton code of each group's box centre, so that halves
    // hold neighbours.
    std::vector<std::pair<double, double>> centres(groups.size());
    double lo_x = std::numeric_limits<double>::max(), lo_y = lo_x;
    double hi_x = std::numeric_limits<double>::lowest(), hi_y = hi_x;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        // The box of a group's first loop, its polygon's outer one as a rule:
        // only the order of the merges depends on it.
        const IntBox b = int_box(groups[k].front());
        const double cx = static_cast<double>(b.lo_x) / 2 + static_cast<double>(b.hi_x) / 2;
        const double cy = static_cast<double>(b.lo_y) / 2 + static_cast<double>(b.hi_y) / 2;
        centres[k] = {cx, cy};
        lo_x = std::min(lo_x, cx);
        hi_x = std::max(hi_x, cx);
        lo_y = std::min(lo_y, cy);
        hi_y = std::max(hi_y, cy);
    }
    const double sx = hi_x > lo_x ? 65535.0 / (hi_x - lo_x) : 0.0;
    const double sy = hi_y > lo_y ? 65535.0 / (hi_y - lo_y) : 0.0;
    auto spread = [](std::uint32_t v) {
        std::uint64_t x = v & 0xFFFF;
        x = (x | (x << 8)) & 0x00FF00FF;
        x = (x | (x << 4)) & 0x0F0F0F0F;
        x = (x | (x << 2)) & 0x33333333;
        x = (x | (x << 1)) & 0x55555555;
        return x;
    };
    std::vector<std::pair<std::uint64_t, std::size_t>> order(groups.size());
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const auto ix = static_cast<std::uint32_t>((centres[k].first - lo_x) * sx);
        const auto iy = static_cast<std::uint32_t>((centres[k].second - lo_y) * sy);
        order[k] = {spread(ix) | (spread(iy) << 1), k};
    }
    std::sort(order.begin(), order.end());

    constexpr std::size_t kLeaf = 4;
    std::function<bool(std::size_t, std::size_t, Paths&)> unite = [&](std::size_t lo, std::size_t hi,
                                                                       Paths& result) -> bool {
        ClipperLib::Clipper c;
        try {
            if (hi - lo <= kLeaf) {
                for (std::size_t k = lo; k < hi; ++k) c.AddPaths(groups[order[k].second], ClipperLib::ptSubject, true);
            } else {
                const std::size_t mid = lo + (hi - lo) / 2;
                Paths left, right;
                if (!unite(lo, mid, left) || !unite(mid, hi, right)) return false;
                c.AddPaths(left, ClipperLib::ptSubject, true);
                c.AddPaths(right, ClipperLib::ptSubject, true);
            }
            return c.Execute(ClipperLib::ctUnion, result, ClipperLib::pftPositive, ClipperLib::pftPositive);
        } catch (const ClipperLib::clipperException&) {
            return false;
        }
    };
    return unite(0, groups.size(), out);
}

double distance_to_edge(double x, double y, const Point& a, const Point& b) {
    double vx = b.x - a.x, vy = b.y - a.y;
    double len2 = vx * vx + vy * vy;
    double t = 0.0;
    if (!(len2 < 1e-18)) {
        t = ((x - a.x) * vx + (y - a.y) * vy) / len2;
        t = std::clamp(t, 0.0, 1.0);
    }
    return std::hypot(x - (a.x + t * vx), y - (a.y + t * vy));
}

// ---- Line clipping ----

struct Edge {
    IntPoint a;
    IntPoint b;
};

// The region's edges on one grid, bucketed by their Y span so that a segment
// or a horizontal ray meets only the edges at its height. Built once per grid
// within a call; the visit stamps are per call, never shared.
struct EdgeIndex {
    std::vector<Edge> edges;
    double y0 = 0.0;
    double per_unit = 0.0;  // buckets per grid unit of Y
    std::size_t buckets = 0;
    std::vector<std::size_t> start;  // bucket b holds items[start[b] .. start[b + 1])
    std::vector<std::size_t> items;
    std::vector<std::uint32_t> stamp;
    std::uint32_t tick = 0;

    std::size_t bucket(double y) const {
        double b = std::floor((y - y0) * per_unit);
        if (!(b > 0)) return 0;
        if (b >= static_cast<double>(buckets - 1)) return buckets - 1;
        return static_cast<std::size_t>(b);
    }

    std::pair<std::size_t, std::size_t> span(const Edge& e) const {
        double a = static_cast<double>(e.a.Y), b = static_cast<double>(e.b.Y);
        return {bucket(std::min(a, b)), bucket(std::max(a, b))};
    }

    void set_buckets(std::size_t n, double lo, double hi) {
        buckets = n;
        y0 = edges.empty() ? 0.0 : lo;
        per_unit = edges.empty() || !(hi > lo) ? 0.0 : static_cast<double>(buckets) / (hi - lo);
    }

    // Tall edges are listed in every bucket they span; when that would make
    // the index much larger than the edge list (a comb of long teeth), the
    // buckets are made coarser until it fits.
    void build() {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const Edge& e : edges) {
            lo = std::min({lo, static_cast<double>(e.a.Y), static_cast<double>(e.b.Y)});
            hi = std::max({hi, static_cast<double>(e.a.Y), static_cast<double>(e.b.Y)});
        }
        const std::size_t cap = 8 * edges.size() + 4096;
        std::size_t n = std::clamp<std::size_t>(edges.size() / 2, 1, 4096);
        for (;;) {
            set_buckets(n, lo, hi);
            std::size_t total = 0;
            for (const Edge& e : edges) {
                auto [b0, b1] = span(e);
                total += b1 - b0 + 1;
            }
            if (total <= cap || n == 1) break;
            n /= 2;
        }
        start.assign(buckets + 1, 0);
        for (const Edge& e : edges) {
            auto [b0, b1] = span(e);
            for (std::size_t b = b0; b <= b1; ++b) ++start[b + 1];
        }
        for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
        items.resize(start[buckets]);
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < edges.size(); ++i) {
            auto [b0, b1] = span(edges[i]);
            for (std::size_t b = b0; b <= b1; ++b) items[fill[b]++] = i;
        }
        stamp.assign(edges.size(), 0);
        tick = 0;
    }

    // Calls f(i) once for every edge whose bucket range meets [lo, hi]. The
    // range is widened by a few grid units: coordinates near 2^62 lose their
    // last bits as doubles.
    template <class F>
    void visit(double lo, double hi, F&& f) {
        if (edges.empty()) return;
        if (++tick == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            tick = 1;
        }
        const double slack = 4096.0 + (std::fabs(lo) + std::fabs(hi)) * 1e-15;
        const std::size_t b1 = bucket(hi + slack);
        for (std::size_t b = bucket(lo - slack); b <= b1; ++b)
            for (std::size_t k = start[b]; k < start[b + 1]; ++k) {
                const std::size_t i = items[k];
                if (stamp[i] == tick) continue;
                stamp[i] = tick;
                f(i);
            }
    }
};

// The edges near one line, listed without buckets: for a short line on a
// grid of its own, visiting each once is cheaper than indexing them. The
// callers' results do not depend on the order edges are visited in (cuts
// are sorted and merged by sums, windings are sums).
struct EdgeList {
    std::vector<Edge> edges;

    template <class F>
    void visit(double, double, F&& f) const {
        for (std::size_t i = 0; i < edges.size(); ++i) f(i);
    }
};

IntPoint point_at(const IntPoint& a, const IntPoint& b, long double t) {
    if (t <= 0) return a;
    if (t >= 1) return b;
    long double x = static_cast<long double>(a.X) + t * static_cast<long double>(b.X - a.X);
    long double y = static_cast<long double>(a.Y) + t * static_cast<long double>(b.Y - a.Y);
    return IntPoint(static_cast<cInt>(std::llround(x)), static_cast<cInt>(std::llround(y)));
}

// Sign of a + b·ε + c·ε² for an infinitely small ε > 0.
int sign_eps(Int128 a, Int128 b, Int128 c) {
    if (a != 0) return a > 0 ? 1 : -1;
    if (b != 0) return b > 0 ? 1 : -1;
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

// Exact winding numbers of the region at a + ε·s ± ε²·n (n = s turned left;
// + for `left`, - for `right`): just beside the start of the segment a→a+s,
// whatever edges or vertices pass through a. Counted by a ray in +x over the
// edges at a's height, both sides in one visit; the point never lies on an
// edge or at an edge's height, so no crossing is ambiguous.
template <class Index>
void windings_beside_start(Index& index, const IntPoint& a, cInt sx, cInt sy, int& left, int& right) {
    left = 0;
    right = 0;
    const double y = static_cast<double>(a.Y);
    index.visit(y, y, [&](std::size_t i) {
        const Edge& e = index.edges[i];
        // Wholly above or below the row: passed by both rays.
        const cInt da = e.a.Y - a.Y, db = e.b.Y - a.Y;
        if ((da > 0 && db > 0) || (da < 0 && db < 0)) return;
        const cInt ex = e.b.X - e.a.X, ey = e.b.Y - e.a.Y;
        const Int128 c0 = cross(ex, ey, a.X - e.a.X, a.Y - e.a.Y);
        const Int128 c1 = cross(ex, ey, sx, sy);
        const Int128 c2 = static_cast<Int128>(ex) * sx + static_cast<Int128>(ey) * sy;
        for (const int side : {1, -1}) {
            // Height of q = a.Y + ε·sy + ε²·side·sx.
            const bool a_up = sign_eps(da, -static_cast<Int128>(sy), -static_cast<Int128>(side) * sx) > 0;
            const bool b_up = sign_eps(db, -static_cast<Int128>(sy), -static_cast<Int128>(side) * sx) > 0;
            if (a_up == b_up) continue;
            const int q_side = sign_eps(c0, c1, side > 0 ? c2 : -c2);
            int& w = side > 0 ? left : right;
            if (b_up && q_side > 0) ++w;        // upward edge passing right of q
            else if (a_up && q_side < 0) --w;   // downward edge passing right of q
        }
    });
}

// A place where the line meets the region's boundary, and how the winding
// just left and just right of the line changes there.
struct Cut {
    long double t;  // along the segment, 0..1
    int left;
    int right;
};

// Clips one snapped line against the indexed region edges; appends the kept
// pieces (grid points) to `pieces`. Each segment is cut wherever an edge meets
// it (exact integer tests), and every stretch between cuts is judged by the
// winding on its two sides: kept when the region lies on both. One ray finds
// the winding of a segment's first stretch; from there it is carried along
// the cuts by the direction in which each edge crosses the line, so a segment
// costs about the number of edges near it.
template <class Index>
void clip_one_line(const Path& line, Index& index, std::vector<Path>& pieces) {
    Path piece;
    // The last point of the piece is a cut inside the current segment: a run
    // that goes on along the same segment replaces it instead of adding a
    // point in line with its neighbours.
    bool last_is_cut = false;
    auto flush = [&]() {
        if (piece.size() >= 2) pieces.push_back(std::move(piece));
        piece.clear();
        last_is_cut = false;
    };
    auto extend = [&](const IntPoint& q) {
        if (!piece.empty() && piece.back() == q) return false;
        piece.push_back(q);
        return true;
    };
    std::vector<Cut> cuts;
    for (std::size_t s = 0; s + 1 < line.size(); ++s) {
        const IntPoint& a = line[s];
        const IntPoint& b = line[s + 1];
        const cInt sx = b.X - a.X, sy = b.Y - a.Y;
        const long double len2 =
            static_cast<long double>(sx) * sx + static_cast<long double>(sy) * sy;
        const cInt lo_x = std::min(a.X, b.X), hi_x = std::max(a.X, b.X);
        const cInt lo_y = std::min(a.Y, b.Y), hi_y = std::max(a.Y, b.Y);
        // Position along the segment of a point lying on its carrier.
        auto along = [&](const IntPoint& p) {
            return (static_cast<long double>(p.X - a.X) * sx + static_cast<long double>(p.Y - a.Y) * sy) / len2;
        };
        cuts.assign({{0.0L, 0, 0}, {1.0L, 0, 0}});
        index.visit(static_cast<double>(lo_y), static_cast<double>(hi_y), [&](std::size_t i) {
            const Edge& e = index.edges[i];
            if (std::max(e.a.X, e.b.X) < lo_x || std::min(e.a.X, e.b.X) > hi_x ||
                std::max(e.a.Y, e.b.Y) < lo_y || std::min(e.a.Y, e.b.Y) > hi_y)
                return;
            Int128 d1 = cross(sx, sy, e.a.X - a.X, e.a.Y - a.Y);
            Int128 d2 = cross(sx, sy, e.b.X - a.X, e.b.Y - a.Y);
            if (d1 == 0 && d2 == 0) {
                // On the line's own carrier: a shared stretch, if any. It
                // changes neither side's winding where it starts or ends; the
                // edges leaving it do.
                long double t1 = along(e.a);
                long double t2 = along(e.b);
                long double lo = std::min(t1, t2), hi = std::max(t1, t2);
                if (hi <= 0 || lo >= 1) return;
                if (lo > 0) cuts.push_back({lo, 0, 0});
                if (hi < 1) cuts.push_back({hi, 0, 0});
                return;
            }
            if ((d1 > 0 && d2 > 0) || (d1 < 0 && d2 < 0)) return;
            const cInt ex = e.b.X - e.a.X, ey = e.b.Y - e.a.Y;
            Int128 d3 = cross(ex, ey, a.X - e.a.X, a.Y - e.a.Y);
            Int128 d4 = cross(ex, ey, b.X - e.a.X, b.Y - e.a.Y);
            if ((d3 > 0 && d4 > 0) || (d3 < 0 && d4 < 0) || d3 == d4) return;
            // An edge meeting the line at one of its ends takes the cut from
            // that vertex alone, so every edge through the vertex lands on
            // the very same t and the cuts merge.
            long double t = d1 == 0   ? along(e.a)
                            : d2 == 0 ? along(e.b)
                                      : static_cast<long double>(d3) /
                                            (static_cast<long double>(d3) - static_cast<long double>(d4));
            if (!(t > 0 && t < 1)) return;
            // Walking along the segment, the edge is crossed from its right
            // to its left (winding + 1) when it heads to the segment's right
            // (d1 > d2). An edge that only touches the line from one side is
            // crossed on that side alone.
            const int dir = d1 > d2 ? 1 : -1;
            cuts.push_back({t, (d1 > 0 || d2 > 0) ? dir : 0, (d1 < 0 || d2 < 0) ? dir : 0});
        });
        std::sort(cuts.begin(), cuts.end(), [](const Cut& x, const Cut& y) { return x.t < y.t; });
        std::size_t m = 0;
        for (std::size_t k = 1; k < cuts.size(); ++k) {
            if (cuts[k].t == cuts[m].t) {
                cuts[m].left += cuts[k].left;
                cuts[m].right += cuts[k].right;
            } else {
                cuts[++m] = cuts[k];
            }
        }
        cuts.resize(m + 1);
        int w_left = 0, w_right = 0;
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
            const long double t0 = cuts[k].t, t1 = cuts[k + 1].t;
            if (k == 0) {
                windings_beside_start(index, a, sx, sy, w_left, w_right);
            } else {
                w_left += cuts[k].left;
                w_right += cuts[k].right;
            }
            if (w_left != 0 && w_right != 0) {
                if (piece.empty())
                    extend(point_at(a, b, t0));
                else if (last_is_cut && piece.size() >= 2)
                    piece.pop_back();
                bool added = extend(point_at(a, b, t1));
                if (t1 >= 1)
                    last_is_cut = false;
                else if (added)
                    last_is_cut = true;
            } else {
                flush();
            }
        }
    }
    flush();
}

// True when the loop's box is narrower than `width` grid units in x or y.
bool narrower_than(const Path& p, double width) {
    const IntBox b = int_box(p);
    return static_cast<double>(b.hi_x - b.lo_x) < width || static_cast<double>(b.hi_y - b.lo_y) < width;
}

// True when the loop is convex and its largest inscribed circle is smaller
// than `radius` grid units. Every inscribed circle touches the boundary all
// round its centre, so area >= radius x perimeter / 2: a loop with
// 2 x area / perimeter below `radius` has none that large. `sign` is the
// loop's winding; a convex loop turns the same way at every corner and goes
// round once.
bool convex_and_thinner_than(const Path& p, int sign, double radius) {
    const std::size_t n = p.size();
    double area2 = 0.0, perimeter = 0.0, turning = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const IntPoint& a = p[i];
        const IntPoint& b = p[(i + 1) % n];
        const IntPoint& c = p[(i + 2) % n];
        const cInt ux = b.X - a.X, uy = b.Y - a.Y, vx = c.X - b.X, vy = c.Y - b.Y;
        const Int128 turn = cross(ux, uy, vx, vy);
        if ((sign > 0 && turn < 0) || (sign < 0 && turn > 0)) return false;
        const double dot = static_cast<double>(ux) * static_cast<double>(vx) +
                           static_cast<double>(uy) * static_cast<double>(vy);
        turning += std::atan2(std::fabs(static_cast<double>(turn)), dot);
        area2 += static_cast<double>(cross(a.X - p[0].X, a.Y - p[0].Y, b.X - p[0].X, b.Y - p[0].Y));
        perimeter += std::hypot(static_cast<double>(ux), static_cast<double>(uy));
    }
    if (turning > 3 * std::numbers::pi || !(perimeter > 0)) return false;
    return std::fabs(area2) / perimeter < radius;
}

}  // namespace

Region overlay_regions(const Region& subject, const Region& clip, BooleanRule rule) {
    if (subject.empty()) return rule == BooleanRule::Union ? clip : Region{};
    if (clip.empty()) return rule == BooleanRule::Intersection ? Region{} : subject;
    FiniteBox box;
    box.add(subject);
    box.add(clip);
    const Grid g = make_grid(box, 0.0, false);
    ClipperLib::ClipType type = rule == BooleanRule::Intersection ? ClipperLib::ctIntersection
                                : rule == BooleanRule::Union      ? ClipperLib::ctUnion
                                                                  : ClipperLib::ctDifference;
    Region out;
    run_into(type, ClipperLib::pftNonZero, g, [&](ClipperLib::Clipper& c) {
        add_region(c, subject, g, ClipperLib::ptSubject);
        add_region(c, clip, g, ClipperLib::ptClip);
    }, out);
    return out;
}

namespace {

// simplify_shapes over the contours `each` visits, in that order.
template <class EachContour>
Region simplify_each(EachContour&& each) {
    FiniteBox box;
    bool any = false;
    std::size_t most = 0;
    each([&](const Contour& c) {
        if (c.size() >= 3) {
            box.add(c);
            any = true;
            most = std::max(most, c.size());
        }
    });
    if (!any) return {};
    const Grid g = make_grid(box, 0.0, false);
    Region out;
    run_into(ClipperLib::ctUnion, ClipperLib::pftNonZero, g, [&](ClipperLib::Clipper& c) {
        Path p;
        p.reserve(most);
        each([&](const Contour& contour) {
            if (contour.size() < 3) return;
            snap_into(contour, g, true, p);
            if (p.size() >= 3) c.AddPath(p, ClipperLib::ptSubject, true);
        });
    }, out);
    return out;
}

}  // namespace

Region simplify_shapes(const std::vector<Contour>& loops) {
    return simplify_each([&](auto&& f) {
        for (const Contour& c : loops) f(c);
    });
}

namespace {

// Offsets every contour on its own and combines them by the positive rule.
Region offset_each_contour(const Region& region, double d) {
    FiniteBox box;
    box.add(region);
    const Grid g = make_grid(box, 2.2 * std::fabs(d) / std::sin(1.0), true);
    const double delta = d * g.s;
    // An island (when shrinking) or a hole (when growing) that vanishes on
    // its own is skipped: merging its folded offset loop is what makes fine
    // curves slow. It vanishes when its box is narrower than 2 |d| / tan(1) in
    // either axis (every point closer than |d| / tan(1) to the boundary goes),
    // or when it is convex with no inscribed circle of radius |d| (the offset
    // edges of a convex loop meet only in points farther than |d| from every
    // edge). A few grid units of margin cover the rounding of offset points.
    const double radius = std::fabs(delta);
    Path p, o;
    // Hands each polygon's offset loops to `take(polygon index, loop)`.
    auto each_loop = [&](auto&& take) {
        for (std::size_t k = 0; k < region.size(); ++k)
            for (const Contour& c : region[k]) {
                snap_into(c, g, true, p);
                if (p.size() < 3) continue;
                const int sign = area_sign(p);
                if (sign == 0) continue;
                // Only convex loops may be skipped: a bent one's mitred offset
                // reaches past its own box and its winding can still cancel or
                // add to a neighbour's result.
                if ((sign > 0) == (d < 0) &&
                    ((narrower_than(p, 2 * kMitreCut * radius - 8) &&
                      convex_and_thinner_than(p, sign, std::numeric_limits<double>::max())) ||
                     convex_and_thinner_than(p, sign, radius * (1 - 1e-9) - 8)))
                    continue;
                o.clear();
                offset_loop(p, delta, Join::Mitre, o);
                if (o.size() >= 3) take(k, o);
            }
    };
    // Only growing: a shrunk loop can fold out past its own polygon with a
    // negative winding that cancels a neighbour's in one sweep.
    if (d < 0 || region.size() < kTreeMergeMin)
        return merge_offset_loops(g, [&](ClipperLib::Clipper& clipper) {
            each_loop([&](std::size_t, const Path& loop) { clipper.AddPath(loop, ClipperLib::ptSubject, true); });
        });
    std::vector<Paths> groups;
    std::size_t last = region.size();
    each_loop([&](std::size_t k, const Path& loop) {
        if (k != last) {
            groups.emplace_back();
            last = k;
        }
        groups.back().push_back(loop);
    });
    Paths merged;
    if (!merge_groups_in_tree(groups, merged)) return {};
    return resolve_merged(g, merged);
}

// Exact sweep along x: the boxes that span the sweep position keep disjoint
// y-ranges (the first pair that meets ends the search), so a new box meets one
// of them exactly when it meets its neighbour below or above in y.
bool boxes_meet_by_sweep(const std::vector<FiniteBox>& sorted_by_min_x) {
    std::map<double, double> active;  // min_y -> max_y
    using Exit = std::pair<double, double>;  // max_x, min_y
    std::priority_queue<Exit, std::vector<Exit>, std::greater<Exit>> exits;
    for (const FiniteBox& b : sorted_by_min_x) {
        // Boxes that end exactly where this one starts still touch it.
        while (!exits.empty() && exits.top().first < b.min_x) {
            active.erase(exits.top().second);
            exits.pop();
        }
        auto above = active.lower_bound(b.min_y);
        if (above != active.end() && above->first <= b.max_y) return true;
        if (above != active.begin() && std::prev(above)->second >= b.min_y) return true;
        active.emplace(b.min_y, b.max_y);
        exits.push({b.max_x, b.min_y});
    }
    return false;
}

// Whether two polygons' boxes overlap or touch: their union may then differ
// from the polygons side by side. Boxes sorted by their left side need only
// be compared while the next one starts before the current one ends.
bool polygon_boxes_meet(const Region& region) {
    if (region.size() < 2) return false;
    std::vector<FiniteBox> boxes;
    boxes.reserve(region.size());
    for (const Polygon& poly : region) {
        FiniteBox b;
        for (const Contour& c : poly) b.add(c);
        if (b.min_x <= b.max_x && b.min_y <= b.max_y) boxes.push_back(b);
    }
    std::sort(boxes.begin(), boxes.end(), [](const FiniteBox& a, const FiniteBox& b) { return a.min_x < b.min_x; });
    // Boxes stacked in y all share an x-range, which makes this pairwise scan
    // quadratic; past a linear budget the exact sweep takes over. Answering
    // "they meet" instead would resolve every large field of islands first,
    // snapping its points and turning clockwise loops into material.
    std::size_t budget = 8 * boxes.size() + 1024;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size() && boxes[j].min_x <= boxes[i].max_x; ++j) {
            if (boxes[j].min_y <= boxes[i].max_y && boxes[i].min_y <= boxes[j].max_y) return true;
            if (--budget == 0) return boxes_meet_by_sweep(boxes);
        }
    return false;
}

}  // namespace

Region offset_region(const Region& region, double d) {
    // NaN offsets nothing; an infinite shrink leaves nothing and an infinite
    // growth cannot be represented, so it keeps the region as it is.
    if (region.empty() || !(std::fabs(d) >= 1e-9)) return region;
    if (!std::isfinite(d)) return d < 0 ? Region{} : region;
    // Offsetting contour by contour reads abutting or overlapping polygons
    // wrongly (two abutting squares would each lose their shared side), so a
    // region whose polygons may meet is resolved into its union first.
    if (polygon_boxes_meet(region)) {
        const Region resolved = simplify_each([&](auto&& f) {
            for (const Polygon& poly : region)
                for (const Contour& c : poly) f(c);
        });
        if (resolved.empty()) return {};
        return offset_each_contour(resolved, d);
    }
    return offset_each_contour(region, d);
}

Region stroke_polyline(const Polyline& path, double width, double arc_step) {
    if (path.size() < 2 || !(width > 0) || !std::isfinite(width) || !(arc_step > 0)) return {};
    FiniteBox box;
    box.add(path);
    const Grid g = make_grid(box, 1.1 * width / 2, true);
    const double radius = width / 2 * g.s;
    if (radius <= 1.0) return {};
    Path p = snap_path(path, g, false);
    Path loop;
    if (p.size() == 1) {
        // Every point of the path on one grid point: the band is a disc, two
        // end caps (of 62 pieces each at kArcStep).
        const int steps = 2 * std::max(1, static_cast<int>(std::floor(std::numbers::pi / arc_step)));
        for (int j = 0; j < steps; ++j) {
            double a = 2 * std::numbers::pi * j / steps;
            loop.push_back(grid_point(static_cast<double>(p[0].X) + radius * std::cos(a),
                                      static_cast<double>(p[0].Y) + radius * std::sin(a), kLimit64));
        }
    } else {
        // Out along one side and back along the other: the ends become turns
        // of pi, drawn as round caps.
        Path there_and_back = p;
        for (std::size_t i = p.size() - 1; i-- > 1;) there_and_back.push_back(p[i]);
        offset_loop(there_and_back, radius, Join::Round, loop, arc_step);
    }
    if (loop.size() < 3) return {};
    return merge_offset_loops(g, [&](ClipperLib::Clipper& c) { c.AddPath(loop, ClipperLib::ptSubject, true); });
}

namespace {

// As snap_into; false when a point lies off the library's fast range or is
// not a number.
bool snap_in_range(const std::vector<Point>& pts, const Grid& g, bool closed, Path& out) {
    constexpr double kRange = 0x3FFFFFFF;
    for (const Point& p : pts)
        if (!(std::fabs(round_half_away_fast((p.x - g.cx) * g.s)) <= kRange &&
              std::fabs(round_half_away_fast((p.y - g.cy) * g.s)) <= kRange))
            return false;
    snap_into(pts, g, closed, out);
    return true;
}

// The band round a grid path as stroke_polyline draws it: one loop out
// along one side and back along the other, for the positive rule. The
// points offset_loop gives for that loop with round joins, each edge's
// direction found once for both ways and each arc turned a step at a time
// (a grid unit off at most).
void band_loop(const Path& p, double delta, Path& out) {
    out.clear();
    const std::size_t m = p.size();
    if (m == 0) return;
    const std::size_t n = m < 2 ? m : 2 * m - 2;  // points of the loop out and back
    auto at = [&](std::size_t i) -> const IntPoint& { return i < m ? p[i] : p[2 * m - 2 - i]; };
    std::vector<Vec> units(m > 1 ? m - 1 : 0);
    std::vector<double> lens(units.size());
    for (std::size_t k = 0; k + 1 < m; ++k) units[k] = unit(p[k], p[k + 1], lens[k]);
    // Edge i of the loop runs from point i to point i + 1 (the last back to
    // the first); out and back it is edge k one way or the other, and a
    // reversed edge's direction is the exact negation.
    auto edge = [&](std::size_t i, double& len) -> Vec {
        if (m < 2) return unit(p[0], p[0], len);
        if (i < m - 1) {
            len = lens[i];
            return units[i];
        }
        const std::size_t k = n - 1 - i;
        len = lens[k];
        return Vec{0.0 - units[k].x, 0.0 - units[k].y};  // a zero stays +0, as measured
    };
    out.reserve(n * 4);
    offset_corners(n, at, edge, delta, Join::Round, out, kArcStep, true);
}

// The convex hull of the points, counter-clockwise, without collinear points.
Path convex_hull(Path pts) {
    std::sort(pts.begin(), pts.end(),
              [](const IntPoint& a, const IntPoint& b) { return a.X < b.X || (a.X == b.X && a.Y < b.Y); });
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.size() < 3) return pts;
    Path hull(2 * pts.size());
    std::size_t k = 0;
    auto turn = [&](const IntPoint& o, const IntPoint& a, const IntPoint& b) {
        return cross(a.X - o.X, a.Y - o.Y, b.X - o.X, b.Y - o.Y);
    };
    for (const IntPoint& p : pts) {
        while (k >= 2 && turn(hull[k - 2], hull[k - 1], p) <= 0) --k;
        hull[k++] = p;
    }
    for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && turn(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    hull.resize(k - 1);
    return hull;
}

// Twice the loop's signed area, exact.
Int128 twice_area(const Path& p) {
    Int128 sum = 0;
    for (std::size_t i = 1; i + 1 < p.size(); ++i)
        sum += cross(p[i].X - p[0].X, p[i].Y - p[0].Y, p[i + 1].X - p[0].X, p[i + 1].Y - p[0].Y);
    return sum;
}

// Whether the loop turns one way only, never back on itself: with the area
// of its hull it is that hull, wound once.
bool turns_one_way(const Path& p) {
    const std::size_t n = p.size();
    int sign = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const IntPoint& a = p[i == 0 ? n - 1 : i - 1];
        const IntPoint& b = p[i];
        const IntPoint& c = p[i + 1 == n ? 0 : i + 1];
        const cInt ux = b.X - a.X, uy = b.Y - a.Y, vx = c.X - b.X, vy = c.Y - b.Y;
        const Int128 t = cross(ux, uy, vx, vy);
        if (t == 0) {
            // Straight on (or a repeated point) is fine, a spike is not.
            if (static_cast<Int128>(ux) * vx + static_cast<Int128>(uy) * vy < 0) return false;
            continue;
        }
        const int here = t > 0 ? 1 : -1;
        if (sign != 0 && here != sign) return false;
        sign = here;
    }
    return true;
}

// The loop cut to the half-plane where `side` is not negative (Sutherland-
// Hodgman). Every point inside keeps its winding number: what is cut away
// runs outside and comes back along the edge.
template <class Side>
void cut_to_side(Path& loop, Path& scratch, Side side) {
    scratch.clear();
    const std::size_t n = loop.size();
    if (n == 0) return;
    scratch.reserve(n + 16);
    IntPoint prev = loop[n - 1];
    auto s_prev = side(prev);
    for (std::size_t i = 0; i < n; ++i) {
        const IntPoint& cur = loop[i];
        const auto s_cur = side(cur);
        if ((s_cur >= 0) != (s_prev >= 0)) {
            const double t = static_cast<double>(s_prev) / static_cast<double>(s_prev - s_cur);
            scratch.push_back(grid_point(static_cast<double>(prev.X) + t * static_cast<double>(cur.X - prev.X),
                                         static_cast<double>(prev.Y) + t * static_cast<double>(cur.Y - prev.Y),
                                         kLimit64));
        }
        if (s_cur >= 0) scratch.push_back(cur);
        prev = cur;
        s_prev = s_cur;
    }
    std::swap(loop, scratch);
}

// The loop cut to a counter-clockwise convex polygon: to its box first, with
// plain comparisons, then along each side.
void cut_to_convex(const Path& hull, Path& loop, Path& scratch) {
    cInt x0 = hull[0].X, x1 = x0, y0 = hull[0].Y, y1 = y0;
    for (const IntPoint& p : hull) {
        x0 = std::min(x0, p.X);
        x1 = std::max(x1, p.X);
        y0 = std::min(y0, p.Y);
        y1 = std::max(y1, p.Y);
    }
    cut_to_side(loop, scratch, [x0](const IntPoint& p) { return p.X - x0; });
    cut_to_side(loop, scratch, [x1](const IntPoint& p) { return x1 - p.X; });
    cut_to_side(loop, scratch, [y0](const IntPoint& p) { return p.Y - y0; });
    cut_to_side(loop, scratch, [y1](const IntPoint& p) { return y1 - p.Y; });
    for (std::size_t h = 0; h < hull.size() && !loop.empty(); ++h) {
        const IntPoint& a = hull[h];
        const IntPoint& b = hull[h + 1 == hull.size() ? 0 : h + 1];
        const cInt ex = b.X - a.X, ey = b.Y - a.Y;
        // Sides along the box cut nothing more.
        if (ex == 0 || ey == 0) continue;
        // In doubles: a point a rounding off the side may fall either way,
        // which moves the cut by less than a grid unit.
        const double dx = static_cast<double>(ex), dy = static_cast<double>(ey);
        cut_to_side(loop, scratch, [&](const IntPoint& p) {
            return dx * static_cast<double>(p.Y - a.Y) - dy * static_cast<double>(p.X - a.X);
        });
    }
}

}  // namespace

bool measure_band_cover(const std::vector<Contour>& fill, const Polyline& a, const Polyline& b, double width,
                        Point centre, double scale, double& area) {
    Grid g;
    g.cx = centre.x;
    g.cy = centre.y;
    g.s = scale;
    const double radius = width / 2 * scale;
    Paths fill_paths, a_loop(1), b_loop(1);
    Path path;
    fill_paths.reserve(fill.size());
    for (const Contour& c : fill) {
        if (!snap_in_range(c, g, true, path)) return false;
        if (path.size() >= 3) fill_paths.push_back(std::move(path));
    }
    if (fill_paths.empty()) {
        area = 0.0;
        return true;
    }
    if (!snap_in_range(a, g, false, path) || path.size() < 2) return false;
    band_loop(path, radius, a_loop[0]);
    if (!snap_in_range(b, g, false, path) || path.size() < 2) return false;
    band_loop(path, radius, b_loop[0]);
    // Most of a band lies outside the fill it is measured against (its turns
    // round the ends of lines that end at the fill's edge); cut to the fill's
    // hull first, the sweeps meet only what can count. A convex fill is its
    // hull, and the cut band is then already the part inside it.
    Path hull;
    for (const Path& p : fill_paths) hull.insert(hull.end(), p.begin(), p.end());
    hull = convex_hull(std::move(hull));
    bool is_hull = false;
    if (hull.size() >= 3) {
        Path scratch;
        cut_to_convex(hull, a_loop[0], scratch);
        if (a_loop[0].size() < 3) {
            area = 0.0;
            return true;
        }
        cut_to_convex(hull, b_loop[0], scratch);
        if (b_loop[0].size() < 3) b_loop.clear();
        if (fill_paths.size() == 1 && turns_one_way(fill_paths[0])) {
            const Int128 f = twice_area(fill_paths[0]);
            is_hull = (f < 0 ? -f : f) == twice_area(hull);
        }
    }
    // The band's part inside the fill: the cut band itself where the fill is
    // its hull, else what one sweep leaves of the fill under it.
    Paths covered, left;
    try {
        const Paths* inside = &a_loop;
        ClipperLib::PolyFillType inside_fill = ClipperLib::pftPositive;
        if (!is_hull) {
            ClipperLib::Clipper meet;
            meet.AddPaths(fill_paths, ClipperLib::ptSubject, true);
            // A cut band lying flat along a side of the hull adds no edges:
            // it covers nothing.
            if (meet.AddPaths(a_loop, ClipperLib::ptClip, true) &&
                !meet.Execute(ClipperLib::ctIntersection, covered, ClipperLib::pftNonZero, ClipperLib::pftPositive))
                return false;
            inside = &covered;
            inside_fill = ClipperLib::pftNonZero;
        }
        ClipperLib::Clipper less;
        if (less.AddPaths(*inside, ClipperLib::ptSubject, true)) {
            less.AddPaths(b_loop, ClipperLib::ptClip, true);
            if (!less.Execute(ClipperLib::ctDifference, left, inside_fill, ClipperLib::pftPositive)) return false;
        }
    } catch (const ClipperLib::clipperException&) {
        return false;
    }
    double sum = 0.0;
    for (const Path& p : left) sum += ClipperLib::Area(p);
    area = std::fabs(sum) / (scale * scale);
    return true;
}

namespace {

// A contour's box in mm. Snapping is monotone in each coordinate, so the box
// snapped is the box of the snapped contour; a coordinate that is not a
// number snaps to the centre and keeps the contour from being passed over.
struct ContourBox {
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x;
    double hi_x = -lo_x, hi_y = -lo_x;
    bool nan = false;
};

ContourBox contour_box(const Contour& c) {
    ContourBox b;
    for (const Point& p : c) {
        if (p.x != p.x || p.y != p.y) b.nan = true;
        if (p.x < b.lo_x) b.lo_x = p.x;
        if (p.x > b.hi_x) b.hi_x = p.x;
        if (p.y < b.lo_y) b.lo_y = p.y;
        if (p.y > b.hi_y) b.hi_y = p.y;
    }
    return b;
}

void add_contour_edges(const Contour& c, const Grid& g, std::vector<Edge>& edges) {
    Path p = snap_path(c, g, true);
    if (p.size() < 3) return;
    for (std::size_t i = 0; i < p.size(); ++i) edges.push_back({p[i], p[(i + 1) % p.size()]});
}

// Appends the edges of the contours a snapped line can meet or whose
// crossings a ray from one of its points in +x can count: a contour wholly
// above, below or left of the line on the grid has none that clipping would
// not pass over itself.
void add_edges_near(const Region& region, const std::vector<ContourBox>& boxes, const Path& line, const Grid& g,
                    std::vector<Edge>& edges) {
    cInt lo_x = line[0].X, lo_y = line[0].Y, hi_y = line[0].Y;
    for (const IntPoint& q : line) {
        lo_x = std::min(lo_x, q.X);
        lo_y = std::min(lo_y, q.Y);
        hi_y = std::max(hi_y, q.Y);
    }
    std::size_t k = 0;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const ContourBox& b = boxes[k++];
            if (c.size() < 3) continue;
            if (!b.nan && (g.snap_coord(b.hi_y - g.cy) < lo_y || g.snap_coord(b.lo_y - g.cy) > hi_y ||
                           g.snap_coord(b.hi_x - g.cx) < lo_x))
                continue;
            add_contour_edges(c, g, edges);
        }
}

Grid line_grid(const FiniteBox& region_box, const Polyline& line) {
    FiniteBox box = region_box;
    box.add(line);
    return make_grid(box, 0.0, true);
}

}  // namespace

std::vector<Polyline> clip_lines_to_region(const std::vector<Polyline>& lines, const Region& region) {
    std::vector<Polyline> out;
    if (region.empty()) return out;
    FiniteBox region_box;
    region_box.add(region);
    std::vector<ContourBox> boxes;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) boxes.push_back(contour_box(c));
    // The index holds the whole region on `index_grid` when `index_whole`,
    // else only the edges near the line it was built for.
    Grid index_grid;
    bool index_whole = false;
    EdgeIndex index;
    EdgeList near;
    std::vector<Path> pieces;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const Polyline& line = lines[n];
        if (line.size() < 2) continue;
        const Grid g = line_grid(region_box, line);
        Path snapped = snap_path(line, g, false);
        pieces.clear();
        if (index_whole && g == index_grid) {
            clip_one_line(snapped, index, pieces);
        } else {
            // Lines inside the region's box share one grid: the region is
            // snapped and indexed once for all of them. A line on a grid of
            // its own meets only the edges near it.
            std::size_t next = n + 1;
            while (next < lines.size() && lines[next].size() < 2) ++next;
            if (next < lines.size() && line_grid(region_box, lines[next]) == g) {
                index.edges.clear();
                for (const Polygon& poly : region)
                    for (const Contour& c : poly)
                        if (c.size() >= 3) add_contour_edges(c, g, index.edges);
                index.build();
                index_grid = g;
                index_whole = true;
                clip_one_line(snapped, index, pieces);
            } else if (snapped.size() <= 5) {
                near.edges.clear();
                add_edges_near(region, boxes, snapped, g, near.edges);
                clip_one_line(snapped, near, pieces);
            } else {
                index.edges.clear();
                add_edges_near(region, boxes, snapped, g, index.edges);
                index.build();
                index_whole = false;
                clip_one_line(snapped, index, pieces);
            }
        }
        for (const Path& piece : pieces) out.push_back(unsnap_path(piece, g));
    }
    return out;
}

bool is_point_in_contour(const Contour& contour, double x, double y) {
    bool inside = false;
    const std::size_t n = contour.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point& a = contour[i];
        const Point& b = contour[i + 1 == n ? 0 : i + 1];
        if (edge_crosses_row(a, b, y) && row_crossing_x(a, b, y) > x) inside = !inside;
    }
    return inside;
}

bool is_point_in_region(const Region& region, double x, double y) {
    bool inside = false;
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            if (is_point_in_contour(c, x, y)) inside = !inside;
    return inside;
}

double measure_contour_distance(double x, double y, const Region& region) {
    double best = std::numeric_limits<double>::max();
    auto consider = [&](double dist) {
        if (dist < best) best = dist;  // NaN never wins
    };
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            // A contour whose box lies farther away than the best distance so
            // far cannot improve it. NaN coordinates stay out of the box; the
            // edges they touch measure NaN and never count anyway.
            double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x, lo_y = lo_x, hi_y = -lo_x;
            for (const Point& p : c) {
                lo_x = std::min(lo_x, p.x);
                hi_x = std::max(hi_x, p.x);
                lo_y = std::min(lo_y, p.y);
                hi_y = std::max(hi_y, p.y);
            }
            const double gap_x = std::max({lo_x - x, x - hi_x, 0.0});
            const double gap_y = std::max({lo_y - y, y - hi_y, 0.0});
            if (std::hypot(gap_x, gap_y) > best) continue;
            if (n == 2) {
                consider(distance_to_edge(x, y, c[0], c[1]));
                consider(distance_to_edge(x, y, c[1], c[0]));
                continue;
            }
            for (std::size_t i = 0; i + 1 < n; ++i) consider(distance_to_edge(x, y, c[i], c[i + 1]));
            if (point_distance(c[0], c[n - 1]) >= 1e-6)
                consider(distance_to_edge(x, y, c[n - 1], c[0]));
        }
    return best;
}

double polyline_length(const Polyline& line) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) sum += point_distance(line[i], line[i + 1]);
    return sum;
}

double measure_segment_distance(double x, double y, const Point& a, const Point& b) {
    return distance_to_edge(x, y, a, b);
}

std::vector<Segment> distance_segments(const Region& region) {
    std::vector<Segment> out;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            for (std::size_t i = 0; i + 1 < n; ++i) out.push_back({c[i], c[i + 1]});
            if (n == 2 || point_distance(c[0], c[n - 1]) >= 1e-6)
                out.push_back({c[n - 1], c[0]});
        }
    return out;
}

namespace {
bool finite_point(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Whether the edge p-q meets the segment a-b: their boxes meet and each one's
// ends lie on both sides of (or on) the other's line.
bool edge_meets_segment(const Point& p, const Point& q, const Point& a, const Point& b) {
    const double lo_x = std::min(a.x, b.x), hi_x = std::max(a.x, b.x);
    const double lo_y = std::min(a.y, b.y), hi_y = std::max(a.y, b.y);
    if (std::max(p.x, q.x) < lo_x || std::min(p.x, q.x) > hi_x || std::max(p.y, q.y) < lo_y ||
        std::min(p.y, q.y) > hi_y)
        return false;
    const auto side = [](Point o, Point u, Point v) { return (u.x - o.x) * (v.y - o.y) - (u.y - o.y) * (v.x - o.x); };
    return side(a, b, p) * side(a, b, q) <= 0 && side(p, q, a) * side(p, q, b) <= 0;
}
}  // namespace

bool segment_meets_region(const Region& region, const Point& a, const Point& b) {
    if (is_point_in_region(region, a.x, a.y) || is_point_in_region(region, b.x, b.y)) return true;
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (std::size_t i = 0, n = c.size(); i < n; ++i)
                if (edge_meets_segment(c[i], c[i + 1 < n ? i + 1 : 0], a, b)) return true;
    return false;
}

RegionEdges::RegionEdges(const Region& region) {
    // The edges is_point_in_contour walks, closing edge and all.
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (std::size_t i = 0, n = c.size(); i < n; ++i) {
                const Point& p = c[i];
                const Point& q = c[i + 1 < n ? i + 1 : 0];
                edges_.push_back({p, q});
            }
    if (edges_.empty()) return;
    for (const Segment& e : edges_)
        if (!finite_point(e.a) || !finite_point(e.b)) return;
    box_ = {edges_[0].a, edges_[0].a};
    for (const Segment& e : edges_) {
        stretch_bounds(box_, e.a);
        stretch_bounds(box_, e.b);
    }
    // About one edge per bucket, and no more than 256 buckets across the
    // box's width plus height.
    const double w = box_.max.x - box_.min.x, h = box_.max.y - box_.min.y;
    side_ = std::max({std::sqrt(w * h / static_cast<double>(edges_.size())), (w + h) / 256.0, 1e-3});
    if (!std::isfinite(side_)) return;
    nx_ = std::min<std::size_t>(static_cast<std::size_t>(w / side_) + 1, 4096);
    ny_ = std::min<std::size_t>(static_cast<std::size_t>(h / side_) + 1, 4096);
    // Counted, then filled; long slanted edges filling too many buckets
    // leave the index unbuilt.
    const std::size_t most = 16 * edges_.size() + nx_ * ny_;
    std::vector<std::size_t> at(nx_ * ny_ + 1, 0), row_at(ny_ + 1, 0);
    std::size_t total = 0;
    for (const Segment& e : edges_) {
        const Cells c = cells_of(e.a, e.b);
        total += (c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1);
        if (total > most) return;
        for (std::size_t y = c.y0; y <= c.y1; ++y) {
            ++row_at[y + 1];
            for (std::size_t x = c.x0; x <= c.x1; ++x) ++at[y * nx_ + x + 1];
        }
    }
    for (std::size_t k = 1; k < at.size(); ++k) at[k] += at[k - 1];
    for (std::size_t k = 1; k < row_at.size(); ++k) row_at[k] += row_at[k - 1];
    bucket_start_ = at;
    row_start_ = row_at;
    bucket_edges_.resize(at.back());
    row_edges_.resize(row_at.back());
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        const Cells c = cells_of(edges_[i].a, edges_[i].b);
        for (std::size_t y = c.y0; y <= c.y1; ++y) {
            row_edges_[row_at[y]++] = i;
            for (std::size_t x = c.x0; x <= c.x1; ++x) bucket_edges_[at[y * nx_ + x]++] = i;
        }
    }
    ready_ = true;
}

std::size_t RegionEdges::cell(double v, double lo, std::size_t n) const {
    const double q = (v - lo) / side_;
    return q > 0 ? std::min(n - 1, static_cast<std::size_t>(std::min(q, 1e15))) : std::size_t{0};
}

RegionEdges::Cells RegionEdges::cells_of(const Point& a, const Point& b) const {
    return {cell(std::min(a.x, b.x), box_.min.x, nx_), cell(std::max(a.x, b.x), box_.min.x, nx_),
            cell(std::min(a.y, b.y), box_.min.y, ny_), cell(std::max(a.y, b.y), box_.min.y, ny_)};
}

bool RegionEdges::contains(const Point& p) const {
    bool in = false;
    const auto count = [&](const Segment& e) {
        if (edge_crosses_row(e.a, e.b, p.y) && row_crossing_x(e.a, e.b, p.y) > p.x) in = !in;
    };
    if (!ready_) {
        for (const Segment& e : edges_) count(e);
        return in;
    }
    const std::size_t r = cell(p.y, box_.min.y, ny_);
    for (std::size_t k = row_start_[r]; k < row_start_[r + 1]; ++k) count(edges_[row_edges_[k]]);
    return in;
}

bool RegionEdges::clear_of(const Point& p, double d) const {
    if (contains(p)) return false;
    if (!(d > 0)) return true;
    // An edge nearer than d has a box meeting p's box grown by d, so it is
    // filed in a bucket that box meets.
    const auto near = [&](const Segment& e) { return measure_segment_distance(p.x, p.y, e.a, e.b) < d; };
    if (!ready_) return std::none_of(edges_.begin(), edges_.end(), near);
    const Cells c = cells_of({p.x - d, p.y - d}, {p.x + d, p.y + d});
    for (std::size_t y = c.y0; y <= c.y1; ++y)
        for (std::size_t x = c.x0; x <= c.x1; ++x)
            for (std::size_t k = bucket_start_[y * nx_ + x]; k < bucket_start_[y * nx_ + x + 1]; ++k)
                if (near(edges_[bucket_edges_[k]])) return false;
    return true;
}

bool RegionEdges::meets(const Point& a, const Point& b) const {
    if (contains(a) || contains(b)) return true;
    const auto hit = [&](const Segment& e) { return edge_meets_segment(e.a, e.b, a, b); };
    if (!ready_ || !finite_point(a) || !finite_point(b)) return std::any_of(edges_.begin(), edges_.end(), hit);
    const Cells c = cells_of(a, b);
    for (std::size_t y = c.y0; y <= c.y1; ++y)
        for (std::size_t x = c.x0; x <= c.x1; ++x)
            for (std::size_t k = bucket_start_[y * nx_ + x]; k < bucket_start_[y * nx_ + x + 1]; ++k)
                if (hit(edges_[bucket_edges_[k]])) return true;
    return false;
}

std::vector<Point> simplify_polyline(const std::vector<Point>& points, double tolerance) {
    const std::size_t n = points.size();
    if (n <= 3) return points;
    std::vector<Point> out;
    out.push_back(points[0]);
    for (std::size_t j = 1; j + 1 < n; ++j) {
        const Point& p = points[j];
        const Point& q = out.back();
        const Point& r = points[j + 1];
        double rx = r.x - q.x, ry = r.y - q.y;
        double chord = std::hypot(rx, ry);
        bool keep;
        if (chord < 1e-12) {
            keep = point_distance(p, q) > tolerance;
        } else {
            double dist = std::fabs((p.x - q.x) * ry - (p.y - q.y) * rx) / chord;
            keep = dist > tolerance;
        }
        if (keep) out.push_back(p);
    }
    out.push_back(points[n - 1]);
    return out;
}

// At most this many points in a row are dropped: the check stays linear.
constexpr std::size_t kMostDropped = 64;

namespace {
// The squared distance of p from the segment a-b, and p's offset (dx, dy)
// from its nearest point.
double segment_distance_squared(const Point& p, const Point& a, const Point& b, double& dx, double& dy) {
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double len2 = ex * ex + ey * ey;
    double t = len2 > 1e-24 ? ((p.x - a.x) * ex + (p.y - a.y) * ey) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    dx = p.x - (a.x + t * ex);
    dy = p.y - (a.y + t * ey);
    return dx * dx + dy * dy;
}

// Whether a point at offset (dx, dy), squared distance sq, lies within
// `tolerance` of its segment. The square decides where it is clear of its
// rounding; the root, as the plain distance test takes it, only near the
// bound.
bool within_tolerance(double sq, double dx, double dy, double tolerance) {
    const double tol2 = tolerance * tolerance;
    // A square near the underflow has lost the digits the margin counts on.
    if (!(tol2 >= 0x1p-1000)) return std::hypot(dx, dy) <= tolerance;
    if (sq < tol2 * (1 - 1e-9)) return true;
    if (sq > tol2 * (1 + 1e-9)) return false;
    return std::hypot(dx, dy) <= tolerance;
}
}  // namespace

// A point is dropped when it lies near the chord from the last kept point q
// to the next point r and every point dropped since q stays within the
// tolerance of the segment q-r. Re-checking them one by one is skipped where a
// bound settles it: the segments all start at q, so a point's distance to the
// next segment is at most its distance to the last one plus the distance of
// that one's end (the newly dropped point) to the next segment. The bound is
// summed from distances measured at the last full check and must stay a
// millionth of the tolerance clear of it, far beyond the rounding (for
// coordinates within 10 m and a tolerance of at least a micrometre); where it
// does not, every point is checked.
std::vector<Point> simplify_polyline_bounded(const std::vector<Point>& points, double tolerance) {
    const std::size_t n = points.size();
    if (n <= 3) return points;
    std::vector<Point> out;
    out.push_back(points[0]);
    std::size_t first_dropped = 1;
    // Upper bound on the distance of every point dropped since q to the last
    // segment checked; infinite when unknown.
    double bound = std::numeric_limits<double>::infinity();
    const double clear = tolerance * (1 - 1e-6);
    bool bounded = tolerance >= 1e-3 && std::isfinite(tolerance);
    for (const Point& pt : points)
        if (!(std::fabs(pt.x) <= 1e4 && std::fabs(pt.y) <= 1e4)) bounded = false;
    for (std::size_t j = 1; j + 1 < n; ++j) {
        const Point& q = out.back();
        const Point& r = points[j + 1];
        const Point& p = points[j];
        const double rx = r.x - q.x, ry = r.y - q.y;
        const double chord = std::hypot(rx, ry);
        bool keep = chord < 1e-12 ? point_distance(p, q) > tolerance
                                  : std::fabs((p.x - q.x) * ry - (p.y - q.y) * rx) / chord > tolerance;
        if (!keep && j + 1 - first_dropped > kMostDropped) keep = true;
        if (!keep) {
            double dx = 0, dy = 0;
            const double e = std::sqrt(segment_distance_squared(p, q, r, dx, dy));
            // p's own distance, and every earlier point's moved by at most e.
            const double next = (j == first_dropped ? 0.0 : bound) + e;
            if (bounded && next < clear && std::isfinite(next)) {
                bound = next;
            } else {
                double most = 0;
                for (std::size_t m = first_dropped; !keep && m <= j; ++m) {
                    const double sq = segment_distance_squared(points[m], q, r, dx, dy);
                    if (!within_tolerance(sq, dx, dy, tolerance)) keep = true;
                    most = std::max(most, std::sqrt(sq));
                }
                bound = most;
            }
        }
        if (keep) {
            out.push_back(p);
            first_dropped = j + 1;
            bound = std::numeric_limits<double>::infinity();
        }
    }
    out.push_back(points[n - 1]);
    return out;
}

double signed_area(const Contour& contour) {
    const std::size_t n = contour.size();
    if (n < 3) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& a = contour[i];
        const Point& b = contour[(i + 1) % n];
        sum += a.x * b.y - b.x * a.y;
    }
    return sum / 2;
}

double region_area(const Polygon& polygon) {
    double sum = 0.0;
    for (const Contour& c : polygon) sum += signed_area(c);
    return std::fabs(sum);
}

double region_area(const Region& region) {
    double sum = 0.0;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) sum += signed_area(c);
    return std::fabs(sum);
}

void PolygonBox::add(const Polygon& polygon) {
    if (polygon.empty()) return;
    for (const Point& p : polygon.front()) {
        if (std::isnan(p.x) || std::isnan(p.y)) always = true;
        lo_x = std::min(lo_x, p.x);
        hi_x = std::max(hi_x, p.x);
        lo_y = std::min(lo_y, p.y);
        hi_y = std::max(hi_y, p.y);
    }
}

void PolygonBox::add(const Region& region) {
    for (const Polygon& polygon : region) add(polygon);
}

bool PolygonBox::meets(const PolygonBox& o) const {
    constexpr double kSlack = 1e-5;
    return always || o.always ||
           (lo_x <= o.hi_x + kSlack && o.lo_x <= hi_x + kSlack && lo_y <= o.hi_y + kSlack &&
            o.lo_y <= hi_y + kSlack);
}

Region polygons_meeting(const Region& region, const std::vector<PolygonBox>& boxes, const PolygonBox& box) {
    Region out;
    for (std::size_t i = 0; i < region.size() && i < boxes.size(); ++i)
        if (boxes[i].meets(box)) out.push_back(region[i]);
    return out;
}

namespace {

// offset_region of a region that is one offset's result, whose polygons
// never overlap: it needs no union first.
Region offset_resolved(const Region& region, double d) {
    if (region.empty() || !(std::fabs(d) >= 1e-9)) return region;
    if (!std::isfinite(d)) return d < 0 ? Region{} : region;
    return offset_each_contour(region, d);
}

// `x`, already grown by `done` mm, grown on to `d` in steps doubling from
// twice that.
Region grow_on_in_steps(Region x, double done, double d) {
    double left = d - done, step = 2 * done;
    while (left > 1e-9 && !x.empty()) {
        const double s = left - step < 0.25 ? left : std::min(step, left);
        x = offset_resolved(x, s);
        left -= s;
        step *= 2;
    }
    return x;
}

// `region` grown by `d` in steps doubling from half a millimetre (Growth).
Region grow_in_steps(const Region& region, double d) {
    const double first = std::min(d, 0.5);
    return grow_on_in_steps(offset_region(region, first), first, d);
}

}  // namespace

Region close_region(const Region& region, double close, Growth growth) {
    if (region.empty() || !(close > 0)) return region;
    const Region grown = growth == Growth::InSteps ? grow_in_steps(region, close) : offset_region(region, close);
    Region closed = offset_resolved(grown, -close);
    return closed.empty() ? region : closed;
}

Region close_grown(const Region& grown, double done, double close) {
    if (grown.empty() || !(close > 0)) return grown;
    return offset_resolved(grow_on_in_steps(grown, std::min(std::max(done, 0.0), close), close), -close);
}

void add_edge_bars(const Polyline& line, double half, std::vector<Contour>& loops) {
    if (!(half > 0) || !std::isfinite(half)) return;
    for (std::size_t j = 0; j + 1 < line.size(); ++j) {
        const Point& a = line[j];
        const Point& b = line[j + 1];
        const double length = point_distance(a, b);
        if (!(length > 0) || !std::isfinite(length)) continue;
        // The left normal: out along the right side, back along the left.
        const double nx = -(b.y - a.y) / length * half, ny = (b.x - a.x) / length * half;
        loops.push_back({{a.x - nx, a.y - ny}, {b.x - nx, b.y - ny}, {b.x + nx, b.y + ny}, {a.x + nx, a.y + ny}});
    }
}

Region offset_with_closing(const Region& region, double grow, double close, Growth growth) {
    if (region.empty()) return {};
    return offset_region(close_region(region, close, growth), grow);
}

Region open_region(const Region& region, double d) {
    if (region.empty()) return {};
    const Region shrunk = offset_region(region, -d);
    if (shrunk.empty()) return {};
    return offset_region(shrunk, d);
}

Region keep_main_polygon(const Region& region) {
    if (region.size() < 2) return {};
    std::size_t main = 0;
    double largest = region_area(region[0]);
    for (std::size_t k = 1; k < region.size(); ++k) {
        const double a = region_area(region[k]);
        if (a > largest) {
            main = k;
            largest = a;
        }
    }
    // The point test reads a region; one copy of the main polygon per call.
    const Region main_region{region[main]};
    Region out;
    for (std::size_t k = 0; k < region.size(); ++k) {
        if (k == main) continue;
        const Polygon& q = region[k];
        Point c;
        if (!q.empty() && !q[0].empty()) {
            for (const Point& p : q[0]) {
                c.x += p.x;
                c.y += p.y;
            }
            c.x /= static_cast<double>(q[0].size());
            c.y /= static_cast<double>(q[0].size());
        }
        if (is_point_in_region(main_region, c.x, c.y)) out.push_back(q);
    }
    return out;
}

Bounds bounds_union(const Bounds& a, const Bounds& b) {
    return {{std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y)},
            {std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y)}};
}

double bounds_area(const Bounds& b) {
    return std::max(0.0, b.max.x - b.min.x) * std::max(0.0, b.max.y - b.min.y);
}

bool bounds_contain(const Bounds& b, const Point& p) {
    return b.min.x <= p.x && p.x <= b.max.x && b.min.y <= p.y && p.y <= b.max.y;
}

double box_iou(const Bounds& a, const Bounds& b) {
    const double w = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
    const double h = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
    const double inter = std::max(0.0, w) * std::max(0.0, h);
    if (!(inter > 0.0)) return 0.0;
    return inter / std::max(bounds_area(a) + bounds_area(b) - inter, 1e-9);
}

Point box_centre(const Bounds& b) {
    return {(b.min.x + b.max.x) * 0.5, (b.min.y + b.max.y) * 0.5};
}

Bounds region_box(const Region& region) {
    Bounds b;
    bool any = false;
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (const Point& p : c) {
                if (any) {
                    stretch_bounds(b, p);
                } else {
                    b = {p, p};
                    any = true;
                }
            }
    return b;
}

void cut_contour_to_box(const Contour& c, const Bounds& box, Contour& out, Contour& scratch) {
    const double x0 = box.min.x, y0 = box.min.y, x1 = box.max.x, y1 = box.max.y;
    out = c;
    auto side = [&](auto inside, auto cross) {
        scratch.clear();
        const std::size_t n = out.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Point& a = out[(i + n - 1) % n];
            const Point& b = out[i];
            const bool in_a = inside(a), in_b = inside(b);
            if (in_b) {
                if (!in_a) scratch.push_back(cross(a, b));
                scratch.push_back(b);
            } else if (in_a) {
                scratch.push_back(cross(a, b));
            }
        }
        std::swap(out, scratch);
    };
    auto at_x = [](double x) {
        return [x](const Point& a, const Point& b) { return Point{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
    };
    auto at_y = [](double y) {
        return [y](const Point& a, const Point& b) { return Point{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
    };
    side([x0](const Point& p) { return p.x >= x0; }, at_x(x0));
    if (!out.empty()) side([x1](const Point& p) { return p.x <= x1; }, at_x(x1));
    if (!out.empty()) side([y0](const Point& p) { return p.y >= y0; }, at_y(y0));
    if (!out.empty()) side([y1](const Point& p) { return p.y <= y1; }, at_y(y1));
}

Region cut_region_to_box(const Region& region, const Bounds& box) {
    Region out;
    Contour cut, scratch;
    for (const Polygon& poly : region) {
        Polygon q;
        for (const Contour& c : poly) {
            cut_contour_to_box(c, box, cut, scratch);
            if (cut.size() >= 3)
                q.push_back(cut);
            else if (q.empty())
                break;  // the outer contour lies off the box
        }
        if (!q.empty()) out.push_back(std::move(q));
    }
    return out;
}
