// Walls, seams, fuzzy skin and the brim; see slicer.hpp.
#include "slicer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "text.hpp"

namespace {

// An offset by less than this is a copy (see offset_region), so a narrower
// bead would repeat the same loop forever instead of moving inwards.
constexpr double kShortestOffset = 1e-9;

bool usable_width(double w) { return std::isfinite(w) && w / 2 >= kShortestOffset; }

// The nearest rule: the vertex closest to the last outer seam, or the loop's
// own start when no seam is set yet; the earliest of equal distances.
std::size_t nearest_vertex(const Contour& r, const SeamState& seam) {
    const Point ref = seam.set ? seam.last : r[0];
    std::size_t best = 0;
    double best_d = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double dx = r[i].x - ref.x, dy = r[i].y - ref.y;
        const double d = dx * dx + dy * dy;
        if (i == 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

// The rear-most vertex; the last in loop order among equal y.
std::size_t rear_vertex(const Contour& r) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < r.size(); ++i)
        if (r[i].y >= r[best].y) best = i;
    return best;
}

// The sharpest corner, convex corners preferred; `found` is false when no
// vertex turns by enough to count as a corner.
std::size_t sharpest_vertex(const Contour& r, bool& found) {
    const std::size_t n = r.size();
    const double area = signed_area(r);
    std::size_t best = 0;
    double best_score = 0;
    found = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& prev = r[(i + n - 1) % n];
        const Point& next = r[(i + 1) % n];
        double ax = r[i].x - prev.x, ay = r[i].y - prev.y;
        double bx = next.x - r[i].x, by = next.y - r[i].y;
        const double la = std::max(std::hypot(ax, ay), 1e-9);
        const double lb = std::max(std::hypot(bx, by), 1e-9);
        ax /= la;
        ay /= la;
        bx /= lb;
        by /= lb;
        double score = 1 - (ax * bx + ay * by);
        // A turn of less than about 20 degrees is no corner.
        if (!(score >= 0.06)) continue;
        const double turn = ax * by - ay * bx;
        const bool convex = (turn > 0 && area > 0) || (turn <= 0 && area <= 0);
        // A seam in a concave corner shows more than one on a convex one.
        if (!convex) score *= 0.55;
        if (!found || score > best_score) {
            best = i;
            best_score = score;
            found = true;
        }
    }
    return best;
}

bool is_corner_rule(std::string_view rule) { return rule == "sharp" || rule == "corner" || rule == "sharpest"; }

std::size_t choose_seam(const Contour& r, const Region& seam_marks, const SeamState& seam,
                        std::string_view rule) {
    if (!seam_marks.empty())
        for (std::size_t i = 0; i < r.size(); ++i)
            if (is_point_in_region(seam_marks, r[i].x, r[i].y)) return i;
    if (rule == "rear") return rear_vertex(r);
    if (is_corner_rule(rule)) {
        bool found = false;
        const std::size_t s = sharpest_vertex(r, found);
        if (found) return s;
    }
    return nearest_vertex(r, seam);
}

// The loop started at vertex s. A loop that kept its closing point is turned
// without it and closed again at its new start; its closing point itself is
// the same place as its first, so a seam chosen there starts at the first.
Contour rotate_to(const Contour& r, std::size_t s) {
    const std::size_t n = r.size();
    const bool closed = n >= 2 && coincide(r.front(), r.back());
    const std::size_t m = closed ? n - 1 : n;
    if (s >= m) s = 0;
    Contour out;
    out.reserve(n);
    for (std::size_t k = 0; k < m; ++k) out.push_back(r[(s + k) % m]);
    if (closed) out.push_back(out.front());
    return out;
}

// ---- Fuzzy skin hash ----

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;     // 2^64 / golden ratio
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;  // 64-bit FNV offset basis
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;        // 64-bit FNV prime

// A position on the 1/64 mm grid, as a wrapping integer.
std::uint64_t grid64(double v) {
    return static_cast<std::uint64_t>(saturate<std::int64_t>(round_half_away(v * 64)));
}

std::uint64_t rotl27(std::uint64_t v) { return (v << 27) | (v >> 37); }

// A number in [0, 1) from the point's grid position and the layer seed.
double point_hash(const Point& p, std::uint64_t seed) {
    const std::uint64_t a = rotl27((grid64(p.x) * kGolden) ^ kFnvOffset) * kFnvPrime;
    const std::uint64_t b = rotl27((grid64(p.y) * kGolden) ^ a) * kFnvPrime;
    const std::uint64_t c = rotl27(b ^ seed) * kFnvPrime;
    return std::ldexp(static_cast<double>(c >> 11), -53);
}

// The loop's points with extra ones every `spacing` mm along each edge.
std::vector<Point> resample_loop(const std::vector<Point>& q, double spacing) {
    const std::size_t m = q.size();
    std::vector<Point> out;
    out.reserve(m);
    for (std::size_t k = 0; k < m; ++k) {
        const Point& a = q[k];
        const Point& b = q[(k + 1) % m];
        out.push_back(a);
        const double len = point_distance(a, b);
        // An infinite edge would never reach t = 1.
        if (!(len > spacing) || !std::isfinite(len)) continue;
        const std::uint64_t steps = saturate<std::uint64_t>(std::floor(len / spacing));
        for (std::uint64_t j = 1; j <= steps; ++j) {
            const double t = static_cast<double>(j) * spacing / len;
            if (t >= 1) break;
            out.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
        }
    }
    return out;
}

// How far a smoothed point may stray from the lines of its two edges (mm).
constexpr double kTrueCorner = 0.005;

// The distance of point t from the line through a and b, measured as if t had
// moved there from b: 0 when a and b coincide.
double off_line(const Point& a, const Point& b, const Point& t) {
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double len = std::hypot(ex, ey);
    if (!(len > 1e-12)) return 0;
    return std::fabs((t.x - a.x) * ey - (t.y - a.y) * ex) / len;
}

// Thin parts smaller than this (mm²) are left to the loops: rounding of the
// offsets alone leaves about as much.
constexpr double kLeastThinArea = 0.005;
// Strips narrower than twice this (mm) are slivers of the offsets or the
// corners that the mitre limit of a growth cuts off, not walls.
constexpr double kSliver = 0.05;

// The parts of `boundary` that a loop of width `w` around `core` (the
// boundary shrunk by w) does not reach: strips narrower than two beads.
Region find_thin_strips(const Region& boundary, const Region& core, double w) {
    const Region reach = offset_region(core, w);
    // Most layers have none; the area test spares them the overlay.
    if (!(region_area(boundary) - region_area(reach) > kLeastThinArea)) return {};
    const Region left = overlay_regions(boundary, reach, BooleanRule::Difference);
    const Region inset = offset_region(left, -kSliver);
    if (inset.empty()) return {};
    Region grown = offset_region(inset, kSliver);
    // The mitre limit of the growth also cuts a small piece off every corner
    // of the core's loops; the loops cover those, so they are no strips.
    Region thin;
    for (Polygon& piece : grown) {
        if (!core.empty() && region_area(piece) < 0.5 * w * w) {
            Point mid{0, 0};
            for (const Point& p : piece[0]) mid = {mid.x + p.x, mid.y + p.y};
            const double n = static_cast<double>(std::max<std::size_t>(piece[0].size(), 1));
            mid = {mid.x / n, mid.y / n};
            if (measure_contour_distance(mid.x, mid.y, core) < 1.5 * w) continue;
        }
        thin.push_back(std::move(piece));
    }
    if (!(region_area(thin) > kLeastThinArea)) return {};
    return thin;
}

}  // namespace

LayerWalls build_layer_walls(const Region& outline, std::uint64_t walls, double width_outer,
                             double width_inner) {
    LayerWalls rec;
    rec.outline = outline;
    Region boundary = outline;
    for (std::uint64_t k = 0; k < walls; ++k) {
        const bool first = k == 0;
        const double w = first ? width_outer : width_inner;
        // A bead of no usable width would copy the same loop (or, negative,
        // grow outside the part) group after group.
        if (!usable_width(w)) break;
        Region core = offset_region(boundary, -w);
        Region thin = find_thin_strips(boundary, core, w);
        // Loops keep out of the thin strips, so that no loop doubles back on
        // itself inside one of them.
        Region centre = offset_region(boundary, -w / 2);
        // Without its stretches inside thin strips; the growth stays clear of
        // the corners of the loops themselves, which the mitre limit would cut.
        if (!thin.empty())
            centre = overlay_regions(centre, offset_region(core, 0.75 * w), BooleanRule::Intersection);
        if (centre.empty() && thin.empty()) break;
        rec.groups.push_back(
            WallGroup{std::move(centre), first ? Role::Outer : Role::Inner, w, std::move(thin)});
        boundary = std::move(core);
        if (boundary.empty()) break;
    }
    rec.inner = std::move(boundary);
    return rec;
}

Contour smooth_contour(const Contour& loop, bool smooth, double largest_move) {
    std::size_t n = loop.size();
    if (n <= 3) return loop;
    if (coincide(loop[0], loop[n - 1])) {
        if (n == 4) return loop;
        --n;
    }
    if (!smooth) return Contour(loop.begin(), loop.begin() + static_cast<std::ptrdiff_t>(n));
    const double m = largest_move > 0 ? largest_move : 0.0;
    Contour out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point& prev = loop[(i + n - 1) % n];
        const Point& p = loop[i];
        const Point& next = loop[(i + 1) % n];
        const Point t{0.175 * prev.x + 0.65 * p.x + 0.175 * next.x, 0.175 * prev.y + 0.65 * p.y + 0.175 * next.y};
        const double d = point_distance(p, t);
        double step = d > 1e-12 && d > m ? m / d : 1.0;
        // However far the point may move, it strays at most kTrueCorner
        // from the lines of its own two edges: a corner cut by more shrinks
        // the part (a cube's four corners would make it print undersized).
        const double off = std::max(off_line(prev, p, t), off_line(p, next, t));
        if (off * step > kTrueCorner) step = kTrueCorner / off;
        out.push_back({p.x + (t.x - p.x) * step, p.y + (t.y - p.y) * step});
    }
    return out;
}

void make_wall_toolpaths(const LayerWalls& walls, const Region& seam_marks, SeamState& seam,
                         std::string_view seam_rule, double simplify, double arc_tolerance,
                         std::vector<Toolpath>& out) {
    const double largest_move = std::max(simplify, arc_tolerance);
    for (const WallGroup& group : walls.groups)
        for (const Polygon& poly : group.region)
            for (std::size_t c = 0; c < poly.size(); ++c) {
                if (poly[c].size() < 3) continue;
                const bool island = c == 0;
                // Holes keep their corners: smoothing would pull them into
                // the material.
                const Contour r = smooth_contour(poly[c], island, largest_move);
                Toolpath path;
                path.points = rotate_to(r, choose_seam(r, seam_marks, seam, seam_rule));
                path.width = group.width;
                path.closed = true;
                path.role = island ? group.role : Role::Shape;
                if (island && group.role == Role::Outer) {
                    seam.last = path.points.front();
                    seam.set = true;
                }
                out.push_back(std::move(path));
            }
}

void apply_fuzzy_skin(std::vector<Toolpath>& toolpaths, double z, double amplitude, double point_dist) {
    if (!(amplitude > 0) || toolpaths.empty()) return;
    const std::uint64_t seed = grid64(z) * kGolden;
    const double spacing = std::max(point_dist, 0.1);
    for (Toolpath& path : toolpaths) {
        if (path.role != Role::Outer || !path.closed || path.points.size() < 4) continue;
        std::vector<Point> q = path.points;
        if (coincide(q.front(), q.back())) q.pop_back();
        const std::vector<Point> dense = resample_loop(q, spacing);
        const std::size_t n = dense.size();
        if (n < 4) continue;
        std::vector<Point> moved;
        moved.reserve(n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const Point& prev = dense[(i + n - 1) % n];
            const Point& next = dense[(i + 1) % n];
            const double dx = next.x - prev.x, dy = next.y - prev.y;
            const double len = std::hypot(dx, dy);
            if (len < 1e-9) {
                moved.push_back(dense[i]);
                continue;
            }
            const double u = 2 * point_hash(dense[i], seed) - 1;
            moved.push_back({dense[i].x + u * amplitude * dy / len, dense[i].y + u * amplitude * -dx / len});
        }
        moved.push_back(moved.front());
        path.points = std::move(moved);
    }
}

void make_brim_loops(const Region& outline, double brim, double width_first,
                     const std::array<double, 2>& bed, std::vector<Toolpath>& out) {
    // A width of 0 would repeat the same loops pass after pass.
    if (!(brim > 0) || outline.empty() || !usable_width(width_first)) return;
    const std::uint64_t passes = saturate<std::uint64_t>(std::ceil(brim / width_first));
    // Past the bed's diagonal nothing can be printed; a huge brim would
    // otherwise never finish.
    const double reach = std::hypot(bed[0], bed[1]);
    Region ring = offset_region(outline, 0.5 * width_first);
    for (std::uint64_t p = 1; p <= passes; ++p) {
        if (!((static_cast<double>(p) - 0.5) * width_first <= reach)) break;
        for (const Polygon& poly : ring)
            for (const Contour& c : poly) {
                if (c.size() < 3) continue;
                Toolpath path;
                path.points = c;
                path.width = width_first;
                path.closed = true;
                path.role = Role::Brim;
                out.push_back(std::move(path));
            }
        if (p < passes) ring = offset_region(ring, width_first);
    }
}
