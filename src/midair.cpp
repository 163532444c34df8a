// The mid-air rule; see midair.hpp.
//
// Speed: a layer's grounds are built from one union of its sources and one
// closing; the strokes of many paths are offset together by the clipping
// library, one call per bead width, instead of one stroke and one union at a
// time. In a closing, structing strands are grown one by one and united with
// the growth of the rest where that gives the growth of the whole. The wall
// ground and the ground above are built only for a path that is not already
// on the closed ground or on the next outline. The path ground (with the
// layer's own walls), the steep ground and the ground of the next layer's
// paths are only built for a layer where some path does not already stand on
// the wall ground. A layer beside support or structing is first judged on
// the grounds of its outline below alone: where every path stays there, it
// stays on the larger real grounds too, and the strokes are neither united
// nor closed (most layers of a supported slice). Next on those grounds with
// the strokes added as round bands along their edges, tested point by point
// and edge by edge on a grid of buckets: a path that stays there is kept as
// it is, and the real grounds, built only when some path is left, take the
// support near those paths alone (a closing at a point looks only so far).
// Before them, the paths left are tried on the closing of the outline below
// with bare bars along that support's lines (no strokes, no union of them)
// and the bands: most are carried through the closing alone. A path hanging
// over support two layers down is measured on those lines as bands, then
// with the layer below grown in, before the report's ground is built. A layer's support and
// structing strokes are drawn only when a ground needs them, once per layer,
// and taken from the layer below where it prints the same support; a strand
// whose growth lies within the rest's is left out of the closing's union.
#include "midair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <clipper.hpp>

#include "platform.hpp"
#include "text.hpp"

namespace {

// Shortest stretch of a path that counts as lying somewhere, mm.
constexpr double kSliver = 0.01;
// Length of a kept path beyond what carries it that is reported, mm.
constexpr double kHanging = 1.0;
// Most a piece of a round end may stray from the arc in support strokes
// that are only closed, mm.
constexpr double kClosingArc = 0.004;

bool is_wall(Role r) { return r == Role::Outer || r == Role::Inner || r == Role::Shape; }
bool is_carrier(Role r) { return r == Role::Support || r == Role::Struct; }

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// ---- Strokes and unions on the clipping library's grid ----

// A power-of-two scale centred on the work's box, so that every coordinate
// stays below 2^28 grid units and maps back exactly.
struct Snap {
    double cx = 0, cy = 0, s = 1;
    ClipperLib::IntPoint to(const Point& p) const {
        return {static_cast<ClipperLib::cInt>(std::llround((p.x - cx) * s)),
                static_cast<ClipperLib::cInt>(std::llround((p.y - cy) * s))};
    }
    Point from(const ClipperLib::IntPoint& p) const {
        return {static_cast<double>(p.X) / s + cx, static_cast<double>(p.Y) / s + cy};
    }
};

struct Extent {
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    void add(const Point& p) {
        if (!finite(p)) return;
        lo_x = std::min(lo_x, p.x);
        lo_y = std::min(lo_y, p.y);
        hi_x = std::max(hi_x, p.x);
        hi_y = std::max(hi_y, p.y);
    }
    bool empty() const { return !(lo_x <= hi_x); }
};

Snap snap_for(const Extent& e, double margin) {
    Snap g;
    if (e.empty()) return g;
    g.cx = e.lo_x / 2 + e.hi_x / 2;
    g.cy = e.lo_y / 2 + e.hi_y / 2;
    const double h = std::max(e.hi_x / 2 - e.lo_x / 2, e.hi_y / 2 - e.lo_y / 2) + std::max(margin, 0.0);
    const int k = h > 0 && std::isfinite(h) ? std::clamp(std::ilogb(h) + 1, -20, 200) : 0;
    g.s = std::ldexp(1.0, 28 - k);
    return g;
}

// A bead to stroke: its centre line, whether it runs back to its start, and
// its width in mm.
struct Bead {
    const std::vector<Point>* points;
    bool closed;
    double width;
};

void add_region(const Region& r, const Snap& g, ClipperLib::Paths& out) {
    for (const Polygon& poly : r)
        for (const Contour& c : poly) {
            ClipperLib::Path p;
            p.reserve(c.size());
            for (const Point& pt : c)
                if (finite(pt)) p.push_back(g.to(pt));
            if (p.size() >= 3) out.push_back(std::move(p));
        }
}

void collect(const ClipperLib::PolyNode& node, const Snap& g, Region& out) {
    auto ring = [&](const ClipperLib::Path& path) {
        Contour c;
        c.reserve(path.size());
        for (const ClipperLib::IntPoint& p : path) c.push_back(g.from(p));
        return c;
    };
    for (const ClipperLib::PolyNode* outer : node.Childs) {
        Polygon poly;
        poly.reserve(1 + outer->Childs.size());
        poly.push_back(ring(outer->Contour));
        for (const ClipperLib::PolyNode* hole : outer->Childs) poly.push_back(ring(hole->Contour));
        out.push_back(std::move(poly));
        for (const ClipperLib::PolyNode* hole : outer->Childs) collect(*hole, g, out);
    }
}

// The union of the regions and of the beads' strokes (round joins and caps,
// a loop's stroke running back to its first point). The strokes of one width
// are offset in one call and everything is united in one more: the same set
// as uniting them one by one, up to the grid. A positive `arc_error` (mm)
// draws the round ends in pieces whose chords stray that far from the arc,
// instead of pieces of kArcStep.
Region unite_all(const std::vector<const Region*>& regions, std::vector<Bead> beads, double arc_error = 0) {
    std::erase_if(beads, [](const Bead& b) {
        return b.points->size() < 2 || !(b.width > 0) || !std::isfinite(b.width);
    });
    std::vector<const Region*> parts;
    for (const Region* r : regions)
        if (!r->empty()) parts.push_back(r);
    if (beads.empty() && parts.empty()) return {};
    if (beads.empty() && parts.size() == 1) return *parts[0];

    Extent box;
    double margin = 0;
    for (const Region* r : parts)
        for (const Polygon& poly : *r)
            for (const Contour& c : poly)
                for (const Point& p : c) box.add(p);
    for (const Bead& b : beads) {
        for (const Point& p : *b.points) box.add(p);
        margin = std::max(margin, b.width);
    }
    if (box.empty()) return {};
    const Snap g = snap_for(box, margin);

    ClipperLib::Paths all;
    for (const Region* r : parts) add_region(*r, g, all);
    std::sort(beads.begin(), beads.end(), [](const Bead& a, const Bead& b) { return a.width < b.width; });
    // Strokes of one width alone: the library's offset already unites them.
    const bool one_call = parts.empty() && beads.front().width == beads.back().width;
    try {
        for (std::size_t k = 0; k < beads.size();) {
            const double width = beads[k].width;
            const double radius = width / 2 * g.s;
            // Pieces of kArcStep: the library's steps follow from its arc
            // tolerance, the most a piece's chord may stray from the arc.
            const double fine = radius * (1 - std::cos(kArcStep / 2));
            ClipperLib::ClipperOffset co(2.0, arc_error > 0 ? std::max(fine, arc_error * g.s) : fine);
            for (; k < beads.size() && beads[k].width == width; ++k) {
                ClipperLib::Path p;
                p.reserve(beads[k].points->size());
                for (const Point& pt : *beads[k].points)
                    if (finite(pt)) p.push_back(g.to(pt));
                if (p.empty() || radius <= 1.0) continue;
                const bool loop = beads[k].closed && p.size() >= 3;
                co.AddPath(p, ClipperLib::jtRound, loop ? ClipperLib::etClosedLine : ClipperLib::etOpenRound);
            }
            if (one_call) {
                ClipperLib::PolyTree tree;
                co.Execute(tree, radius);
                Region out;
                collect(tree, g, out);
                return out;
            }
            ClipperLib::Paths strokes;
            co.Execute(strokes, radius);
            std::move(strokes.begin(), strokes.end(), std::back_inserter(all));
        }
        if (all.empty()) return {};
        ClipperLib::Clipper c;
        c.AddPaths(all, ClipperLib::ptSubject, true);
        ClipperLib::PolyTree tree;
        if (!c.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero)) return {};
        Region out;
        collect(tree, g, out);
        return out;
    } catch (const ClipperLib::clipperException&) {
        // Coordinates beyond the library's range: nothing can be built.
        return {};
    }
}

Bead bead_of(const Toolpath& p) { return Bead{&p.points, p.closed, p.width}; }

// The regions less any equal to one before it: support often prints the
// same strokes on two layers, and their union is either.
std::vector<const Region*> distinct(std::vector<const Region*> regions) {
    for (std::size_t k = regions.size(); k-- > 1;)
        for (std::size_t j = 0; j < k; ++j)
            if (*regions[j] == *regions[k]) {
                regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
    return regions;
}

// ---- Point and edge tests ----

// A region's contours with their boxes, so that testing many points skips
// the contours that cannot flip the even-odd state. Gives exactly what
// is_point_in_region gives.
struct BoxedRegion {
    struct Entry {
        const Contour* contour;
        double lo_x, lo_y, hi_x, hi_y;
        bool always;  // a coordinate is not a number: no box can be trusted
    };
    std::vector<Entry> entries;
    bool empty = true;
};

BoxedRegion box_region(const Region& region) {
    BoxedRegion out;
    out.empty = region.empty();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            if (c.size() < 2) continue;
            BoxedRegion::Entry e{&c, inf, inf, -inf, -inf, false};
            for (const Point& p : c) {
                if (std::isnan(p.x) || std::isnan(p.y)) e.always = true;
                e.lo_x = std::min(e.lo_x, p.x);
                e.lo_y = std::min(e.lo_y, p.y);
                e.hi_x = std::max(e.hi_x, p.x);
                e.hi_y = std::max(e.hi_y, p.y);
            }
            out.entries.push_back(e);
        }
    return out;
}

bool contains(const BoxedRegion& region, const Point& pt) {
    const double x = pt.x, y = pt.y;
    bool inside = false;
    for (const BoxedRegion::Entry& e : region.entries) {
        // Below its lowest or at or above its highest vertex no edge is
        // crossed; right of its box (with room for the rounding of the
        // crossing) no crossing lies further right.
        if (!e.always &&
            (y < e.lo_y || y >= e.hi_y || x > e.hi_x + 1e-9 * (1.0 + std::abs(e.hi_x))))
            continue;
        if (is_point_in_contour(*e.contour, x, y)) inside = !inside;
    }
    return inside;
}

// The gap between segments a-b and c-d; 0 where they cross or touch, or
// where that cannot be told.
double segment_gap(const Point& a, const Point& b, const Point& c, const Point& d) {
    auto orient = [](const Point& p, const Point& q, const Point& r) {
        return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
    };
    const double o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
    if (!std::isfinite(o1) || !std::isfinite(o2) || !std::isfinite(o3) || !std::isfinite(o4)) return 0;
    if (!(o1 * o2 > 0) && !(o3 * o4 > 0)) return 0;
    return std::min({measure_segment_distance(c.x, c.y, a, b), measure_segment_distance(d.x, d.y, a, b),
                     measure_segment_distance(a.x, a.y, c, d), measure_segment_distance(b.x, b.y, c, d)});
}

// Whether every point within `reach` of the path's centre line (a loop's
// edge back included) lies in the region: every vertex does, and no edge of
// the region comes within `reach` of the line.
bool sweep_inside(const BoxedRegion& region, const Toolpath& p, double reach) {
    const std::vector<Point>& pts = p.points;
    if (pts.empty() || region.empty || !(reach >= 0)) return false;
    for (const Point& q : pts)
        if (!finite(q) || !contains(region, q)) return false;
    const std::size_t n = pts.size();
    const std::size_t edges = n == 1 ? 1 : (p.closed ? n : n - 1);
    for (std::size_t j = 0; j < edges; ++j) {
        const Point& a = pts[j];
        const Point& b = pts[(j + 1) % n];
        const double lo_x = std::min(a.x, b.x) - reach, hi_x = std::max(a.x, b.x) + reach;
        const double lo_y = std::min(a.y, b.y) - reach, hi_y = std::max(a.y, b.y) + reach;
        for (const BoxedRegion::Entry& e : region.entries) {
            if (!e.always && (e.hi_x < lo_x || e.lo_x > hi_x || e.hi_y < lo_y || e.lo_y > hi_y)) continue;
            const Contour& c = *e.contour;
            for (std::size_t k = 0; k < c.size(); ++k) {
                const Point& u = c[k];
                const Point& v = c[(k + 1) % c.size()];
                if (std::max(u.x, v.x) < lo_x || std::min(u.x, v.x) > hi_x || std::max(u.y, v.y) < lo_y ||
                    std::min(u.y, v.y) > hi_y)
                    continue;
                if (!(segment_gap(a, b, u, v) > reach)) return false;
            }
        }
    }
    return true;
}

// Where a→b crosses the region's edges, as fractions of a→b strictly
// between 0 and 1.
void edge_crossings(const BoxedRegion& region, const Point& a, const Point& b, std::vector<double>& ts) {
    ts.clear();
    const double lo_x = std::min(a.x, b.x), hi_x = std::max(a.x, b.x);
    const double lo_y = std::min(a.y, b.y), hi_y = std::max(a.y, b.y);
    const double dx = b.x - a.x, dy = b.y - a.y;
    for (const BoxedRegion::Entry& e : region.entries) {
        if (!e.always && (e.hi_x < lo_x || e.lo_x > hi_x || e.hi_y < lo_y || e.lo_y > hi_y)) continue;
        const Contour& c = *e.contour;
        for (std::size_t j = 0; j < c.size(); ++j) {
            const Point& p = c[j];
            const Point& q = c[(j + 1) % c.size()];
            if (std::max(p.x, q.x) < lo_x || std::min(p.x, q.x) > hi_x || std::max(p.y, q.y) < lo_y ||
                std::min(p.y, q.y) > hi_y)
                continue;
            const double ex = q.x - p.x, ey = q.y - p.y;
            const double den = dx * ey - dy * ex;
            if (!(std::abs(den) > 0)) continue;
            const double t = ((p.x - a.x) * ey - (p.y - a.y) * ex) / den;
            const double u = ((p.x - a.x) * dy - (p.y - a.y) * dx) / den;
            if (t > 0 && t < 1 && u >= 0 && u <= 1) ts.push_back(t);
        }
    }
    std::sort(ts.begin(), ts.end());
}

// The first place along a path that lies in the region: a vertex, or a
// point inside the region on an edge (the middle of the edge's first inside
// stretch). Edges run from point `from` to point `to` (indices; for a loop
// `to` may be the point count, the edge back to the first point).
struct Spot {
    std::size_t edge;  // the vertex, or the edge's first point
    bool on_vertex;
    Point at;
};

std::optional<Spot> first_in(const BoxedRegion& region, const std::vector<Point>& pts, std::size_t from,
                             std::size_t to, std::vector<double>& scratch) {
    if (region.empty || pts.empty()) return std::nullopt;
    const std::size_t n = pts.size();
    if (contains(region, pts[from % n])) return Spot{from, true, pts[from % n]};
    for (std::size_t j = from; j < to; ++j) {
        const Point& a = pts[j % n];
        const Point& b = pts[(j + 1) % n];
        edge_crossings(region, a, b, scratch);
        double t0 = 0;
        for (std::size_t k = 0; k <= scratch.size(); ++k) {
            const double t1 = k < scratch.size() ? scratch[k] : 1.0;
            if (t1 > t0) {
                const double t = (t0 + t1) / 2;
                const Point mid{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
                if (contains(region, mid)) return Spot{j, false, mid};
            }
            t0 = t1;
        }
        if (contains(region, b)) return Spot{j + 1, true, b};
    }
    return std::nullopt;
}

// Whether any point of a loop, its edges included, lies in the region.
bool loop_meets(const BoxedRegion& region, const std::vector<Point>& pts, std::vector<double>& scratch) {
    for (const Point& p : pts)
        if (contains(region, p)) return true;
    return first_in(region, pts, 0, pts.size(), scratch).has_value();
}

// Whether some point of the edges from point `from` to point `to` (for a
// loop `to` may be the point count) lies in `a` and not in `b`.
bool meets_beyond(const BoxedRegion& a, const BoxedRegion& b, const std::vector<Point>& pts,
                  std::size_t from, std::size_t to) {
    if (a.empty || pts.empty()) return false;
    const std::size_t n = pts.size();
    auto in = [&](const Point& p) { return contains(a, p) && !contains(b, p); };
    if (in(pts[from % n])) return true;
    std::vector<double> ts, more;
    for (std::size_t j = from; j < to; ++j) {
        const Point& p = pts[j % n];
        const Point& q = pts[(j + 1) % n];
        if (in(q)) return true;
        edge_crossings(a, p, q, ts);
        if (ts.empty() && !contains(a, p)) continue;  // wholly outside a
        edge_crossings(b, p, q, more);
        ts.insert(ts.end(), more.begin(), more.end());
        std::sort(ts.begin(), ts.end());
        // Stretches shorter than kSliver are where the two regions' edges
        // nearly coincide: rounding, not a place anything can rest on.
        const double len = point_distance(p, q);
        double t0 = 0;
        for (std::size_t k = 0; k <= ts.size(); ++k) {
            const double t1 = k < ts.size() ? ts[k] : 1.0;
            if ((t1 - t0) * len > kSliver &&
                in(Point{p.x + (q.x - p.x) * (t0 + t1) / 2, p.y + (q.y - p.y) * (t0 + t1) / 2}))
                return true;
            t0 = t1;
        }
    }
    return false;
}

// ---- One path against its ground ----

enum class Grounding {
    Stays,      // unchanged, on ground
    SeamMoved,  // loop now starts on ground
    Trimmed,    // open path with ends over air
    Unground,   // nothing holds it
    Degenerate, // too few points to print
};

// Per-vertex widths follow their points; a list that already does not match
// its points is left alone.
bool widths_follow(const Toolpath& p) { return p.widths && p.widths->size() == p.points.size(); }

// Puts the loop's start on the first grounded place along it; `k` and `at`
// name that place: vertex k, or a new vertex `at` on the edge from vertex k.
void move_seam(Toolpath& p, std::size_t m, bool has_closing, std::size_t k, bool on_vertex, const Point& at) {
    const bool widths = widths_follow(p);
    auto rotate = [&](auto& list, auto inserted) {
        using Item = typename std::decay_t<decltype(list)>::value_type;
        std::vector<Item> out;
        out.reserve(m + 2);
        if (on_vertex) {
            for (std::size_t j = 0; j < m; ++j) out.push_back(list[(k + j) % m]);
        } else {
            out.push_back(inserted);
            for (std::size_t j = 1; j <= m; ++j) out.push_back(list[(k + j) % m]);
        }
        if (has_closing) out.push_back(out.front());
        list = std::move(out);
    };
    if (widths) {
        const std::vector<double>& w = *p.widths;
        const double inserted = on_vertex ? 0.0 : (w[k % m] + w[(k + 1) % m]) / 2;
        rotate(*p.widths, inserted);
    }
    rotate(p.points, at);
}

Grounding ground_closed(Toolpath& p, const BoxedRegion& ground, std::vector<double>& scratch) {
    const std::size_t n = p.points.size();
    const bool has_closing = coincide(p.points.front(), p.points.back());
    const std::size_t m = has_closing ? n - 1 : n;
    if (m < 3) return Grounding::Degenerate;
    if (contains(ground, p.points.front())) return Grounding::Stays;
    // A vertex on ground first, as loops have always been judged; then the
    // edges.
    std::size_t k = 1;
    while (k < m && !contains(ground, p.points[k])) ++k;
    if (k < m) {
        move_seam(p, m, has_closing, k, true, p.points[k]);
        return Grounding::SeamMoved;
    }
    const std::optional<Spot> s = first_in(ground, p.points, 0, m, scratch);
    if (!s) return Grounding::Unground;
    move_seam(p, m, has_closing, s->edge % m, s->on_vertex, s->at);
    return Grounding::SeamMoved;
}

// The first and last grounded points of an open path.
struct Span {
    Grounding g;
    std::size_t a = 0, b = 0;
};

Span ground_open(const Toolpath& p, const BoxedRegion& ground) {
    const std::size_t n = p.points.size();
    if (n < 2) return {Grounding::Degenerate};
    if (ground.empty) return {Grounding::Unground};
    std::size_t a = 0;
    while (a < n && !contains(ground, p.points[a])) ++a;
    if (a == n) return {Grounding::Unground};
    std::size_t b = n - 1;
    while (b > a && !contains(ground, p.points[b])) --b;
    if (b <= a) return {Grounding::Unground};
    if (a == 0 && b == n - 1) return {Grounding::Stays, a, b};
    return {Grounding::Trimmed, a, b};
}

void cut_open(Toolpath& p, std::size_t a, std::size_t b) {
    const bool widths = widths_follow(p);
    auto cut = [&](auto& list) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(b + 1), list.end());
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(a));
    };
    cut(p.points);
    if (widths) cut(*p.widths);
}

void report_airborne(std::size_t layer, double z, const Toolpath& p) {
    if (!env_is_set("QUORVANE_DEBUG")) return;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!p.points.empty()) {
        x0 = x1 = p.points.front().x;
        y0 = y1 = p.points.front().y;
        for (const Point& pt : p.points) {
            if (pt.x < x0) x0 = pt.x;
            if (pt.x > x1) x1 = pt.x;
            if (pt.y < y0) y0 = pt.y;
            if (pt.y > y1) y1 = pt.y;
        }
    }
    std::string line = "AIRBORNE L" + std::to_string(layer) + " z=" + fmt_fixed(z, 2) + " ";
    format_role(p.role, line);
    line += " pts=" + std::to_string(p.points.size()) + " closed=" + (p.closed ? "true" : "false") +
            " bbox=[" + fmt_fixed(x0, 1) + "," + fmt_fixed(y0, 1) + "]..[" + fmt_fixed(x1, 1) + "," +
            fmt_fixed(y1, 1) + "]\n";
    // One write per line, so lines of slices running side by side stay whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Length in mm of the path (a loop with its closing edge) outside the region.
double length_outside(const Toolpath& p, const Region& region) {
    Polyline line = p.points;
    if (p.closed && line.size() >= 2 && !coincide(line.front(), line.back())) line.push_back(line.front());
    double inside = 0;
    for (const Polyline& piece : clip_lines_to_region({line}, region)) inside += polyline_length(piece);
    return polyline_length(line) - inside;
}

// ---- The rule over one layer ----

struct Settings {
    double grow;       // reach past what carries a path, mm
    double close;      // half the longest bridge, mm
    bool steep_on;
    double tan_limit;
    double half_outer; // half the outer wall's bead, mm
    double first_top;  // the first layer's height: its top over the bed at z = 0, mm
};

// A layer that starts no higher than the first layer's top hangs at most
// that layer over the bed: what it prints past the layer below lands on the
// bed, and no support could fit under it.
bool over_bed(const Layer& layer, const Settings& s) {
    return layer.z - layer.height <= s.first_top + 1e-6;
}

// The strokes of a layer's Support and Struct paths.
Region carriers_of(const std::vector<Toolpath>& paths) {
    std::vector<Bead> beads;
    for (const Toolpath& p : paths)
        if (is_carrier(p.role)) beads.push_back(bead_of(p));
    return unite_all({}, std::move(beads));
}

// The same for a ground that is closed: the support strokes' round ends in
// pieces within kClosingArc of the arc. A support layer holds thousands of
// short strokes, and the closing's offsets merge these far faster; the
// few structing strokes stay as they are.
Region carriers_to_close(const std::vector<Toolpath>& paths) {
    std::vector<Bead> strands, support;
    for (const Toolpath& p : paths) {
        if (p.role == Role::Struct) strands.push_back(bead_of(p));
        if (p.role == Role::Support) support.push_back(bead_of(p));
    }
    if (support.empty()) return unite_all({}, std::move(strands));
    const Region woven = unite_all({}, std::move(strands));
    return unite_all({&woven}, std::move(support), kClosingArc);
}

// The Support strokes alone, as carriers_to_close draws them.
Region support_to_close(const std::vector<Toolpath>& paths) {
    std::vector<Bead> support;
    for (const Toolpath& p : paths)
        if (p.role == Role::Support) support.push_back(bead_of(p));
    return unite_all({}, std::move(support), kClosingArc);
}

// A convex loop (counter-clockwise, every corner turning left by less than
// 60 degrees, so that no mitre is cut) grown by `d` with mitred corners, as
// offset_region grows it; false for any other loop. Such a loop's grown edges
// never cross, so nothing is left to merge.
bool grow_convex(const Contour& c, double d, Contour& out) {
    const std::size_t n = c.size();
    if (n < 3 || !(d > 0)) return false;
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point& a = c[(i + n - 1) % n];
        const Point& v = c[i];
        const Point& b = c[(i + 1) % n];
        const double l1 = point_distance(a, v), l2 = point_distance(v, b);
        if (!(l1 > 1e-9 && l2 > 1e-9)) return false;
        const double u1x = (v.x - a.x) / l1, u1y = (v.y - a.y) / l1;
        const double u2x = (b.x - v.x) / l2, u2y = (b.y - v.y) / l2;
        const double sin_a = u1x * u2y - u1y * u2x, cos_a = u1x * u2x + u1y * u2y;
        if (!(sin_a >= 0 && cos_a >= 0.5)) return false;
        // The right-hand normals, away from the loop's inside.
        const double f = d / (1.0 + cos_a);
        out.push_back({v.x + (u1y + u2y) * f, v.y + (-u1x - u2x) * f});
    }
    return true;
}

// The stroke of each Struct path of the layer (in the order of its paths)
// grown by `grow` as a closing grows it. A stroke alone grows fast (most are
// convex); the library's growth of a whole web of strands, its outline full
// of notches, is what made the closing slow (see spoils_growth for when the
// grown strokes may stand for the growth of their union).
Region grow_strand(const Toolpath& p, double grow) {
    Region stroke = unite_all({}, {bead_of(p)});
    Contour loop;
    if (stroke.size() == 1 && stroke[0].size() == 1 && grow_convex(stroke[0][0], grow, loop))
        return Region{Polygon{std::move(loop)}};
    return offset_region(stroke, grow);
}

// Whether two layers print the same Support paths in the same order, and so
// draw the same strokes.
bool same_support(const std::vector<Toolpath>& a, const std::vector<Toolpath>& b) {
    auto next = [](const std::vector<Toolpath>& list, std::size_t k) {
        while (k < list.size() && list[k].role != Role::Support) ++k;
        return k;
    };
    std::size_t i = next(a, 0), j = next(b, 0);
    for (; i < a.size() && j < b.size(); i = next(a, i + 1), j = next(b, j + 1))
        if (a[i].width != b[j].width || a[i].closed != b[j].closed || a[i].points != b[j].points) return false;
    return i == a.size() && j == b.size();
}

bool has_strands(const std::vector<Toolpath>& paths) {
    return std::any_of(paths.begin(), paths.end(),
                       [](const Toolpath& p) { return p.role == Role::Struct; });
}

bool has_support(const std::vector<Toolpath>& paths) {
    return std::any_of(paths.begin(), paths.end(),
                       [](const Toolpath& p) { return p.role == Role::Support; });
}

// Whether the layer prints a Support or Struct path that makes a stroke.
bool has_carriers(const Layer& layer) {
    for (const Toolpath& p : layer.toolpaths)
        if (is_carrier(p.role) && p.points.size() >= 2 && p.width > 0 && std::isfinite(p.width)) return true;
    return false;
}

// The support and structing strokes of each layer, built once on first use
// and dropped when the rule has moved past them.
class Carriers {
public:
    Carriers(const std::vector<Layer>& layers, double close)
        : layers_(layers), close_(close), built_(layers.size()), closing_(layers.size()), support_(layers.size()),
          grown_(layers.size()) {}
    // While layer k's paths are out of it being judged, its carriers are
    // read from `held`, where they stay until the layer is put back together;
    // nullptr reads the layers again.
    void hold(std::size_t k, const std::vector<Toolpath>* held) {
        held_index_ = k;
        held_ = held;
    }
    // Reads `list` as layer k's paths from now on (until it is held).
    void read_instead(std::size_t k, const std::vector<Toolpath>* list) { instead_.emplace_back(k, list); }
    // The paths of layer k, wherever they are.
    const std::vector<Toolpath>& paths(std::size_t k) const {
        if (held_ && k == held_index_) return *held_;
        for (const auto& [at, list] : instead_)
            if (at == k) return *list;
        return layers_[k].toolpaths;
    }
    const Region& at(std::size_t k) {
        if (!built_[k]) built_[k] = carriers_of(paths(k));
        return *built_[k];
    }
    // The same strokes for a ground that is closed (carriers_to_close);
    // without strands, the Support strokes alone.
    const Region& to_close(std::size_t k) {
        if (!has_strands(paths(k))) return support(k);
        if (!closing_[k]) closing_[k] = carriers_to_close(paths(k));
        return *closing_[k];
    }
    // The Support strokes alone (support_to_close); those of the layer
    // below again where its Support paths are the same.
    const Region& support(std::size_t k) {
        if (!support_[k]) {
            if (k > 0 && support_[k - 1] && same_support(paths(k - 1), paths(k))) {
                support_[k] = *support_[k - 1];
            } else {
                support_[k] = support_to_close(paths(k));
            }
        }
        return *support_[k];
    }
    // The stroke of `strand`, layer k's Struct path number `ordinal` (among
    // its Struct paths, which keep their order while other paths are
    // dropped), grown by the closing (grow_strand).
    const Region& strand_grown(std::size_t k, std::size_t ordinal, const Toolpath& strand) {
        // A deque: growing it keeps the regions already handed out in place.
        std::deque<std::optional<Region>>& list = grown_[k];
        if (list.size() <= ordinal) list.resize(ordinal + 1);
        if (!list[ordinal]) list[ordinal] = grow_strand(strand, close_);
        return *list[ordinal];
    }
    void forget(std::size_t k) {
        built_[k].reset();
        closing_[k].reset();
        support_[k].reset();
        grown_[k].clear();
    }

private:
    const std::vector<Layer>& layers_;
    double close_;
    std::size_t held_index_ = 0;
    const std::vector<Toolpath>* held_ = nullptr;
    std::vector<std::pair<std::size_t, const std::vector<Toolpath>*>> instead_;
    std::vector<std::optional<Region>> built_, closing_, support_;
    std::vector<std::deque<std::optional<Region>>> grown_;
};

// Growing a union by uniting the growths of its parts is exact where no part
// hides a corner of another that its growth reaches past: a mitred corner
// grown by d reaches up to d / cos(turn / 2) from it, and from inside
// another part less deep than that excess it would stick out of the union's
// growth. Corners turning by less than kSmoothTurn (the pieces of round
// ends) reach past by under 2 micrometres at 5 mm. A corner turning by more
// than kSharpTurn is cut short of d, so the union's growth may leave out
// what a nearby part's growth covers.
constexpr double kSmoothTurn = 0.06;
constexpr double kSharpTurn = 2.2;
// A corner turning past pi - 2 is cut where its mitre would reach
// 1 / tan(1) d along both edges: 1.19 d from it.
constexpr double kCutReach = 1.19;

struct Corner {
    Point at;
    double excess;  // how far its growth reaches past d, mm; infinite when sharp
    // A sharp corner's cut leaves out, of the points within d of it, only
    // some beyond the cut: along the outward bisector (bx, by) at least
    // `cut` from the corner. No bisector (bx = by = 0): anywhere near it.
    double bx = 0, by = 0, cut = 0;
};

// The gap between the segment a-b and the box [s0, s1] x [t0, t1], both
// given in the frame of a corner (s along its bisector); 0 where they meet.
double gap_to_box(double as, double at, double bs, double bt, double s0, double s1, double t0, double t1) {
    // Clipped to the box (Liang-Barsky), whatever is left meets it.
    double lo = 0, hi = 1;
    const double ds = bs - as, dt = bt - at;
    auto clip = [&](double p, double q) {
        if (p == 0) return q >= 0;
        const double r = q / p;
        if (p < 0) {
            if (r > hi) return false;
            lo = std::max(lo, r);
        } else {
            if (r < lo) return false;
            hi = std::min(hi, r);
        }
        return true;
    };
    if (clip(-ds, as - s0) && clip(ds, s1 - as) && clip(-dt, at - t0) && clip(dt, t1 - at) && lo <= hi) return 0;
    auto to_box = [&](double s, double t) {
        return std::hypot(std::max({s0 - s, 0.0, s - s1}), std::max({t0 - t, 0.0, t - t1}));
    };
    const Point a{as, at}, b{bs, bt};
    return std::min({to_box(as, at), to_box(bs, bt), measure_segment_distance(s0, t0, a, b),
                     measure_segment_distance(s0, t1, a, b), measure_segment_distance(s1, t0, a, b),
                     measure_segment_distance(s1, t1, a, b)});
}

// The corners of a region turning left (outward, for outer contours and
// holes alike given their winding) by more than kSmoothTurn, grown by `d`;
// a corner on an edge of no length counts as sharp.
std::vector<Corner> turning_corners(const Region& region, double d) {
    std::vector<Corner> out;
    const double inf = std::numeric_limits<double>::infinity();
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            for (std::size_t i = 0; i < n && n >= 3; ++i) {
                const Point& a = c[(i + n - 1) % n];
                const Point& v = c[i];
                const Point& b = c[(i + 1) % n];
                const double ux = v.x - a.x, uy = v.y - a.y, wx = b.x - v.x, wy = b.y - v.y;
                if (!(std::hypot(ux, uy) > 1e-9 && std::hypot(wx, wy) > 1e-9)) {
                    out.push_back({v, inf});
                    continue;
                }
                const double cross = ux * wy - uy * wx, dot = ux * wx + uy * wy;
                const double turn = std::atan2(cross, dot);
                if (!(cross > 0 && turn > kSmoothTurn)) continue;
                if (turn > kSharpTurn) {
                    // The outward normals are the edges' right-hand ones; the
                    // cut lies where offset_region cuts a mitre.
                    const double lu = std::hypot(ux, uy), lw = std::hypot(wx, wy);
                    const double nx = uy / lu + wy / lw, ny = -ux / lu - wx / lw, ln = std::hypot(nx, ny);
                    Corner c{v, inf};
                    if (ln > 1e-6) {
                        c.bx = nx / ln;
                        c.by = ny / ln;
                        c.cut = d * (std::cos(turn / 2) + kMitreCut * std::sin(turn / 2));
                    }
                    out.push_back(c);
                    continue;
                }
                const double full = d / std::cos(turn / 2) - d;
                out.push_back({v, std::min(full, (kCutReach - 1) * d)});
            }
        }
    return out;
}

// Whether the stroke of the path hides a corner too shallowly for its
// excess, or touches a sharp one, or lies near what a sharp one's cut leaves
// out, when both are grown by `d`.
bool spoils_growth(const std::vector<Corner>& corners, const Toolpath& p, double d) {
    constexpr double kMargin = 1e-3;
    if (corners.empty() || p.points.empty()) return false;
    const double half = p.width / 2;
    if (!(half >= 0)) return true;
    // A cut corner leaves out points within d of it; a part's growth
    // covers points within d of the part (its own corners, pieces of round
    // ends and joins, reach past d by a few micrometres).
    const double grown = half + d * (1 + 1e-3) + kMargin;
    const double near_sharp = half + 2 * d + kMargin;
    Extent box;
    for (const Point& q : p.points) box.add(q);
    const std::size_t n = p.points.size();
    const std::size_t edges = p.closed ? n : n - 1;
    for (const Corner& c : corners) {
        const bool sharp = std::isinf(c.excess);
        const double reach = sharp ? near_sharp : half + kMargin;
        if (c.at.x < box.lo_x - reach || c.at.x > box.hi_x + reach || c.at.y < box.lo_y - reach ||
            c.at.y > box.hi_y + reach)
            continue;
        double dist = point_distance(p.points[0], c.at);
        for (std::size_t j = 0; j < edges; ++j)
            dist = std::min(dist, measure_segment_distance(c.at.x, c.at.y, p.points[j], p.points[(j + 1) % n]));
        if (dist > reach) continue;
        if (sharp && dist > half + kMargin && (c.bx != 0 || c.by != 0)) {
            // Clear of the stroke: only the points the cut leaves out, in a
            // box beyond the cut within d of the corner, must stay out of
            // the stroke's growth.
            if (!(c.cut < d)) continue;
            const double w = std::sqrt(d * d - c.cut * c.cut);
            auto s_of = [&](const Point& q) { return (q.x - c.at.x) * c.bx + (q.y - c.at.y) * c.by; };
            auto t_of = [&](const Point& q) { return (q.y - c.at.y) * c.bx - (q.x - c.at.x) * c.by; };
            double gap = std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < edges || (j == 0 && n == 1); ++j) {
                const Point& a = p.points[j];
                const Point& b = p.points[(j + 1) % n];
                gap = std::min(gap, gap_to_box(s_of(a), t_of(a), s_of(b), t_of(b), c.cut, d, -w, w));
            }
            if (gap > grown) continue;
            return true;
        }
        // Hidden (or touching): deep enough in the stroke, it stays inside
        // the union's growth.
        if (sharp || !(half - dist >= c.excess + kMargin)) return true;
    }
    return false;
}

// Where a straight strand (two points) spoils the growth only by hiding
// corners that are not sharp, short stretches of its centre line around
// those corners: a corner whose foot on the line lies within a stretch is
// inside the stretch's stroke wherever it is inside the strand's, so the
// stretches' strokes united with the rest hide those corners as the strand
// does, while the strand itself is grown apart. What the stretches add to
// the rest's outline are pieces of round ends inside the strand (turning by
// less than kSmoothTurn) and crossings that turn inward. Short stretches
// keep the rest's outline short: long ones across a support field were
// nearly as dear to grow as the strand. Empty when the strand does not spoil the growth;
// nullopt when it must stay in the rest whole (a sharp corner nearby, or a
// strand of other than two points).
std::optional<std::vector<std::vector<Point>>> spoiling_stretches(const std::vector<Corner>& corners,
                                                                  const Toolpath& p, double d) {
    std::vector<std::vector<Point>> out;
    if (!spoils_growth(corners, p, d)) return out;
    if (p.points.size() != 2 || p.closed || !(p.width > 0) || !std::isfinite(p.width)) return std::nullopt;
    const Point& a = p.points[0];
    const Point& b = p.points[1];
    const double len = point_distance(a, b);
    if (!(len > 1e-6) || !std::isfinite(len)) return std::nullopt;
    const double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
    // The corners spoils_growth would reject, as positions along the line.
    std::vector<double> at;
    const Toolpath one = [&] {
        Toolpath t;
        t.points = p.points;
        t.width = p.width;
        t.closed = false;
        return t;
    }();
    std::vector<Corner> single(1);
    // Only corners within the widest reach spoils_growth looks at.
    const double widest = p.width / 2 + 2 * d + 1e-3;
    const double lo_x = std::min(a.x, b.x) - widest, hi_x = std::max(a.x, b.x) + widest;
    const double lo_y = std::min(a.y, b.y) - widest, hi_y = std::max(a.y, b.y) + widest;
    for (const Corner& c : corners) {
        if (c.at.x < lo_x || c.at.x > hi_x || c.at.y < lo_y || c.at.y > hi_y) continue;
        single[0] = c;
        if (!spoils_growth(single, one, d)) continue;
        if (std::isinf(c.excess)) return std::nullopt;
        at.push_back((c.at.x - a.x) * ux + (c.at.y - a.y) * uy);
    }
    if (at.empty()) return std::nullopt;
    std::sort(at.begin(), at.end());
    const double reach = 0.1 * p.width;
    double lo = at[0] - reach, hi = at[0] + reach;
    auto flush = [&] {
        const double t0 = std::max(lo, 0.0), t1 = std::min(hi, len);
        out.push_back({Point{a.x + ux * t0, a.y + uy * t0}, Point{a.x + ux * t1, a.y + uy * t1}});
        if (t0 <= 0) out.back().front() = a;
        if (t1 >= len) out.back().back() = b;
    };
    for (std::size_t k = 1; k < at.size(); ++k) {
        if (at[k] - reach <= hi) {
            hi = at[k] + reach;
        } else {
            flush();
            lo = at[k] - reach;
            hi = at[k] + reach;
        }
    }
    flush();
    return out;
}

// ---- Carriers as capsules ----

// Most the stroke the clipping library draws falls short of the true round
// band of its width: the chords of its round ends (at most kClosingArc from
// the arc) and the grid's rounding. A capsule this much narrower lies inside
// the stroke.
constexpr double kCapsuleMargin = 0.005;

// The support and structing strokes of a layer and the one below as the
// round bands (capsules) along their edges, bucketed on a square grid, so
// that a point or an edge is tested against the few strokes near it without
// uniting any of them. Each capsule is kCapsuleMargin narrower than the
// stroke it stands for, so what lies in one lies in the stroke.
class Capsules {
public:
    // The Support and Struct paths of the lists (with `support_only`, the
    // flat Support paths alone); `reach`: the most any query grows the
    // capsules by, mm.
    Capsules(const std::vector<const std::vector<Toolpath>*>& lists, double reach, bool support_only = false) {
        for (const std::vector<Toolpath>* list : lists)
            for (const Toolpath& p : *list)
                if (!support_only || (p.role == Role::Support && !p.z)) add(p);
        index(std::max(reach, 0.0));
    }
    bool empty() const { return segs_.empty(); }

    // Whether p lies within `grow` of a capsule.
    bool within(const Point& p, double grow) const {
        if (!finite(p) || segs_.empty()) return false;
        const std::size_t c = cell(p);
        if (c == kNone) return false;
        for (std::uint32_t k = start_[c]; k < start_[c + 1]; ++k) {
            const Seg& s = segs_[ids_[k]];
            if (measure_segment_distance(p.x, p.y, s.a, s.b) <= s.r + grow) return true;
        }
        return false;
    }

    // The stretches of a→b, as fractions [t0, t1], within `grow` of some
    // capsule, appended to `spans` (unsorted, may overlap).
    void cover(const Point& a, const Point& b, double grow, std::vector<std::pair<double, double>>& spans,
               std::vector<std::uint32_t>& near) const {
        nearby(a, b, near);
        for (std::uint32_t id : near) {
            const Seg& s = segs_[id];
            double t0, t1;
            if (line_in_capsule(a, b, s, s.r + grow, t0, t1)) spans.emplace_back(t0, t1);
        }
    }

    // Whether some point of a→b lies within `grow` of a capsule.
    bool meets(const Point& a, const Point& b, double grow, std::vector<std::uint32_t>& near) const {
        nearby(a, b, near);
        double t0, t1;
        for (std::uint32_t id : near)
            if (line_in_capsule(a, b, segs_[id], segs_[id].r + grow, t0, t1)) return true;
        return false;
    }

    // Whether a capsule grown by `grow` meets the region (`boxed` being its
    // boxed form): a capsule starts inside it, or an edge of it comes near.
    bool meets_region(const Region& region, const BoxedRegion& boxed, double grow) const {
        for (const Seg& s : segs_)
            if (contains(boxed, s.a)) return true;
        std::vector<std::uint32_t> near;
        for (const Polygon& poly : region)
            for (const Contour& c : poly)
                for (std::size_t j = 0; j < c.size(); ++j)
                    if (meets(c[j], c[(j + 1) % c.size()], grow, near)) return true;
        return false;
    }

private:
    struct Seg {
        Point a, b;
        double r;
    };
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    void add(const Toolpath& p) {
        if (!is_carrier(p.role) || p.points.size() < 2 || !(p.width > 0) || !std::isfinite(p.width)) return;
        const double r = p.width / 2 - kCapsuleMargin;
        if (!(r > 0)) return;
        const std::size_t n = p.points.size();
        // A loop's stroke runs back to its first point, as unite_all draws it.
        const std::size_t edges = p.closed && n >= 3 ? n : n - 1;
        for (std::size_t j = 0; j < edges; ++j) {
            const Point& a = p.points[j];
            const Point& b = p.points[(j + 1) % n];
            // An edge of no length adds nothing the edges beside it do not.
            if (finite(a) && finite(b) && !coincide(a, b)) segs_.push_back({a, b, r});
        }
    }

    void index(double reach) {
        if (segs_.empty()) return;
        Extent box;
        double widest = 0;
        for (const Seg& s : segs_) {
            box.add(s.a);
            box.add(s.b);
            widest = std::max(widest, s.r);
        }
        pad_ = widest + reach;
        lo_ = {box.lo_x - pad_, box.lo_y - pad_};
        const double w = box.hi_x - box.lo_x + 2 * pad_, h = box.hi_y - box.lo_y + 2 * pad_;
        // About two capsules to a cell, and never cells finer than the
        // capsules are wide.
        side_ = std::max({std::sqrt(w * h / (2.0 * static_cast<double>(segs_.size()))), 2 * pad_, 1e-3});
        nx_ = static_cast<std::size_t>(w / side_) + 1;
        ny_ = static_cast<std::size_t>(h / side_) + 1;
        start_.assign(nx_ * ny_ + 1, 0);
        auto each_cell = [&](const Seg& s, auto&& f) {
            const std::size_t x0 = axis(std::min(s.a.x, s.b.x) - s.r - reach - lo_.x, nx_);
            const std::size_t x1 = axis(std::max(s.a.x, s.b.x) + s.r + reach - lo_.x, nx_);
            const std::size_t y0 = axis(std::min(s.a.y, s.b.y) - s.r - reach - lo_.y, ny_);
            const std::size_t y1 = axis(std::max(s.a.y, s.b.y) + s.r + reach - lo_.y, ny_);
            for (std::size_t y = y0; y <= y1; ++y)
                for (std::size_t x = x0; x <= x1; ++x) f(y * nx_ + x);
        };
        for (const Seg& s : segs_) each_cell(s, [&](std::size_t c) { ++start_[c + 1]; });
        for (std::size_t c = 0; c + 1 < start_.size(); ++c) start_[c + 1] += start_[c];
        ids_.resize(start_.back());
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::uint32_t k = 0; k < segs_.size(); ++k)
            each_cell(segs_[k], [&](std::size_t c) { ids_[fill[c]++] = k; });
    }

    std::size_t axis(double offset, std::size_t n) const {
        const double q = offset / side_;
        if (!(q > 0)) return 0;
        return std::min(static_cast<std::size_t>(q), n - 1);
    }
    // The cell of a point, kNone off the grid (no capsule reaches there).
    std::size_t cell(const Point& p) const {
        const double qx = (p.x - lo_.x) / side_, qy = (p.y - lo_.y) / side_;
        if (!(qx >= 0 && qy >= 0 && qx < static_cast<double>(nx_) && qy < static_cast<double>(ny_))) return kNone;
        return static_cast<std::size_t>(qy) * nx_ + static_cast<std::size_t>(qx);
    }

    // The capsules listed in the cells a→b passes through, once each. A point
    // of the edge near a capsule lies in a cell that lists it.
    void nearby(const Point& a, const Point& b, std::vector<std::uint32_t>& out) const {
        out.clear();
        if (segs_.empty() || !finite(a) || !finite(b)) return;
        const std::size_t x0 = axis(std::min(a.x, b.x) - lo_.x, nx_), x1 = axis(std::max(a.x, b.x) - lo_.x, nx_);
        const std::size_t y0 = axis(std::min(a.y, b.y) - lo_.y, ny_), y1 = axis(std::max(a.y, b.y) - lo_.y, ny_);
        auto take = [&](std::size_t c) {
            out.insert(out.end(), ids_.begin() + start_[c], ids_.begin() + start_[c + 1]);
        };
        if ((x1 - x0 + 1) * (y1 - y0 + 1) <= 16) {
            for (std::size_t y = y0; y <= y1; ++y)
                for (std::size_t x = x0; x <= x1; ++x) take(y * nx_ + x);
        } else {
            // A long diagonal edge: the cells along it, each with its
            // neighbours, at steps of half a cell.
            const std::size_t steps = static_cast<std::size_t>(2 * point_distance(a, b) / side_) + 1;
            for (std::size_t k = 0; k <= steps; ++k) {
                const double t = static_cast<double>(k) / static_cast<double>(steps);
                const std::size_t cx = axis(a.x + (b.x - a.x) * t - lo_.x, nx_);
                const std::size_t cy = axis(a.y + (b.y - a.y) * t - lo_.y, ny_);
                for (std::size_t y = cy > 0 ? cy - 1 : 0; y <= std::min(cy + 1, ny_ - 1); ++y)
                    for (std::size_t x = cx > 0 ? cx - 1 : 0; x <= std::min(cx + 1, nx_ - 1); ++x)
                        take(y * nx_ + x);
            }
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

    // The fractions [t0, t1] of a→b within `radius` of the segment s.a-s.b:
    // one stretch, the band being convex. False when a→b misses it.
    static bool line_in_capsule(const Point& a, const Point& b, const Seg& s, double radius, double& t0,
                                double& t1) {
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double len2 = dx * dx + dy * dy;
        if (!(len2 > 0) || !(radius > 0)) return false;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        // The round ends.
        for (const Point& c : {s.a, s.b}) {
            const double fx = a.x - c.x, fy = a.y - c.y;
            const double half_b = fx * dx + fy * dy;
            const double disc = half_b * half_b - len2 * (fx * fx + fy * fy - radius * radius);
            if (disc < 0) continue;
            const double root = std::sqrt(disc);
            lo = std::min(lo, (-half_b - root) / len2);
            hi = std::max(hi, (-half_b + root) / len2);
        }
        // The straight part: along the segment within [0, L], across it
        // within [-radius, radius].
        const double ex = s.b.x - s.a.x, ey = s.b.y - s.a.y, el = std::hypot(ex, ey);
        if (el > 0) {
            const double ux = ex / el, uy = ey / el;
            double r0 = -std::numeric_limits<double>::infinity(), r1 = -r0;
            auto clamp_to = [&](double at0, double slope, double min, double max) {
                if (slope == 0) {
                    if (at0 < min || at0 > max) r1 = -std::numeric_limits<double>::infinity();
                    return;
                }
                double p = (min - at0) / slope, q = (max - at0) / slope;
                if (p > q) std::swap(p, q);
                r0 = std::max(r0, p);
                r1 = std::min(r1, q);
            };
            const double fx = a.x - s.a.x, fy = a.y - s.a.y;
            clamp_to(fx * ux + fy * uy, dx * ux + dy * uy, 0, el);
            clamp_to(ux * fy - uy * fx, ux * dy - uy * dx, -radius, radius);
            if (r0 <= r1) {
                lo = std::min(lo, r0);
                hi = std::max(hi, r1);
            }
        }
        t0 = std::max(lo, 0.0);
        t1 = std::min(hi, 1.0);
        return t0 < t1;
    }

    std::vector<Seg> segs_;
    Point lo_{0, 0};
    double side_ = 1, pad_ = 0;
    std::size_t nx_ = 0, ny_ = 0;
    std::vector<std::uint32_t> start_, ids_;
};

// Buffers for length_beyond.
struct SpanScratch {
    std::vector<double> ts;
    std::vector<std::pair<double, double>> spans;
    std::vector<std::uint32_t> near;
};

// As length_outside, on the region and the capsules grown by `grow`
// together: the length of the path (a loop with its closing edge) in
// neither. Infinite for a point that is not a number.
double length_beyond(const Toolpath& p, const BoxedRegion& region, const Capsules& caps, double grow,
                     SpanScratch& scratch) {
    const std::vector<Point>& pts = p.points;
    const std::size_t n = pts.size();
    if (n < 2) return 0;
    const bool back = p.closed && !coincide(pts.front(), pts.back());
    const std::size_t edges = back ? n : n - 1;
    std::vector<double>& ts = scratch.ts;
    std::vector<std::pair<double, double>>& spans = scratch.spans;
    double out = 0;
    for (std::size_t j = 0; j < edges; ++j) {
        const Point& a = pts[j];
        const Point& b = pts[(j + 1) % n];
        if (!finite(a) || !finite(b)) return std::numeric_limits<double>::infinity();
        const double len = point_distance(a, b);
        if (!(len > 0)) continue;
        spans.clear();
        edge_crossings(region, a, b, ts);
        double t0 = 0;
        for (std::size_t k = 0; k <= ts.size(); ++k) {
            const double t1 = k < ts.size() ? ts[k] : 1.0;
            const Point mid{a.x + (b.x - a.x) * (t0 + t1) / 2, a.y + (b.y - a.y) * (t0 + t1) / 2};
            if (t1 > t0 && contains(region, mid)) spans.emplace_back(t0, t1);
            t0 = t1;
        }
        caps.cover(a, b, grow, spans, scratch.near);
        std::sort(spans.begin(), spans.end());
        double covered = 0, lo = 0, hi = 0;
        for (const auto& [s0, s1] : spans) {
            if (s0 > hi) {
                covered += hi - lo;
                lo = s0;
            }
            hi = std::max(hi, s1);
        }
        covered += hi - lo;
        out += len * std::max(0.0, 1.0 - covered);
    }
    return out;
}

// Everything one layer's test needs, the costly parts built on first use.
class LayerGrounds {
public:
    // Layer `index` on the outline below, with the support and structing
    // strokes of this layer and the one below when `with_carriers`.
    LayerGrounds(const Settings& s, const Layer& layer, std::size_t index, const Region& outline,
                 const Region& below, bool with_carriers, const Region& dropped_below, const Region* outline_above,
                 Carriers& carriers)
        : s_(s), layer_(layer), index_(index), outline_(outline), below_(below), with_carriers_(with_carriers),
          dropped_below_(dropped_below),
          outline_above_(outline_above), carriers_(carriers), above_index_(index + 1) {
        // The strands grown one by one where none spoils the growth of the
        // rest (spoils_growth); those that do stay in the rest.
        std::optional<Region> rest;
        // The strands grown apart: layer, number among its strands, path.
        struct Apart {
            std::size_t layer, ordinal;
            const Toolpath* strand;
        };
        std::vector<Apart> apart;
        if (s.close > 0 && with_carriers &&
            (has_strands(carriers.paths(index - 1)) || has_strands(carriers.paths(index)))) {
            rest = unite_all(distinct({&below, &carriers.support(index - 1), &carriers.support(index)}), {});
            const std::vector<Corner> corners = turning_corners(*rest, s.close);
            std::vector<Bead> kept;
            std::vector<std::pair<std::vector<Point>, double>> stretches;
            for (std::size_t k : {index - 1, index}) {
                std::size_t ordinal = 0;
                for (const Toolpath& p : carriers.paths(k)) {
                    if (p.role != Role::Struct) continue;
                    std::optional<std::vector<std::vector<Point>>> parts = spoiling_stretches(corners, p, s.close);
                    if (!parts) {
                        kept.push_back(bead_of(p));
                    } else {
                        apart.push_back({k, ordinal, &p});
                        for (std::vector<Point>& line : *parts) stretches.emplace_back(std::move(line), p.width);
                    }
                    ++ordinal;
                }
            }
            for (const auto& [line, width] : stretches) kept.push_back(Bead{&line, false, width});
            if (apart.empty()) {
                rest.reset();
            } else if (!kept.empty()) {
                rest = unite_all({&*rest}, std::move(kept));
            }
        }
        if (!rest) {
            closed_ = close_region(base(), s.close, growth());
        } else {
            const Region grown_rest = offset_region(*rest, s.close);
            // A strand's growth lies within d (and the few micrometres its
            // round ends' mitres reach past) of its stroke: where all of that
            // is in the rest's growth, it adds nothing to the union.
            const BoxedRegion within = box_region(grown_rest);
            std::vector<const Region*> grown;
            for (const Apart& a : apart) {
                const Toolpath& p = *a.strand;
                if (sweep_inside(within, p, p.width / 2 + s.close * (1 + 1e-3) + 1e-3)) continue;
                grown.push_back(&carriers.strand_grown(a.layer, a.ordinal, p));
            }
            grown.push_back(&grown_rest);
            closed_ = offset_region(unite_all(grown, {}), -s.close);
            // As close_region: a closing that leaves nothing keeps the region.
            if (closed_.empty()) closed_ = base();
        }
        if (!dropped_below.empty()) closed_ = overlay_regions(closed_, dropped_below, BooleanRule::Difference);
        closed_boxed_ = box_region(closed_);
    }

    // Layer `index` on a closed ground the caller built, with no strokes of
    // its own (as without carriers), on an outline below with nothing
    // dropped from it.
    LayerGrounds(const Settings& s, const Layer& layer, std::size_t index, const Region& outline,
                 const Region& below, const Region& dropped_below, const Region* outline_above, Carriers& carriers,
                 Region closed)
        : s_(s), layer_(layer), index_(index), outline_(outline), below_(below), with_carriers_(false),
          dropped_below_(dropped_below), outline_above_(outline_above), carriers_(carriers),
          above_index_(index + 1), closed_(std::move(closed)) {
        closed_boxed_ = box_region(closed_);
    }

    // The wall ground grows the closed ground, so it is empty exactly when
    // that is.
    bool empty() const { return closed_.empty(); }
    // The closed ground grown by the reach; built on first use, since a
    // point on the closed ground lies on it anyway (in_wall).
    const BoxedRegion& wall() {
        if (!wall_boxed_) {
            wall_ = offset_region(closed_, s_.grow);
            wall_boxed_ = box_region(wall_);
        }
        return *wall_boxed_;
    }
    bool in_wall(const Point& pt) { return contains(closed_boxed_, pt) || contains(wall(), pt); }
    const BoxedRegion& closed() const { return closed_boxed_; }
    const Region& wall_region() {
        wall();
        return wall_;
    }
    const Region& steep_region() {
        steep();
        return steep_region_;
    }
    // What the report measures a path against: the steep ground (the wall
    // ground with the steep test off); what the layer below prints, grown
    // the same way, since the closing may take a sliver of it where it
    // reopens a hole just wider than a bridge off centre; and within the
    // reach, the support two layers down, closed as the layer below's: a
    // path over it hangs one layer over plastic, as the second layer does
    // over the bed, where support keeps an empty layer under the part.
    // Whether the path lies more than kHanging mm beyond the report ground.
    // Over support two layers down it is first measured on the steep (or
    // wall) ground and that support's flat lines as capsules, which the
    // report ground holds: most such paths end there, without growing the
    // outline below or uniting any stroke.
    bool hangs_past_report(const Toolpath& p, bool steep_on) {
        if (index_ >= 2 && has_support(carriers_.paths(index_ - 2))) {
            if (!lower_caps_) lower_caps_.emplace(std::vector{&carriers_.paths(index_ - 2)}, s_.grow, true);
            if (!lower_caps_->empty() &&
                length_beyond(p, steep_on ? steep() : wall(), *lower_caps_, s_.grow, span_scratch_) <= kHanging)
                return false;
            // Then with what the layer below prints grown in as well: all of
            // the report ground but the lower support's strokes, which the
            // capsules stand for.
            if (!lower_caps_->empty()) {
                if (!ground_reached_) {
                    ground_reached_region_ =
                        unite_all({steep_on ? &steep_region() : &wall_region(), &reached(steep_on)}, {});
                    ground_reached_ = box_region(ground_reached_region_);
                }
                if (length_beyond(p, *ground_reached_, *lower_caps_, s_.grow, span_scratch_) <= kHanging) return false;
            }
        }
        return length_outside(p, report_region(steep_on)) > kHanging;
    }

    // What the layer below prints, grown by the steep reach (or the wall
    // ground's reach with the steep test off).
    const Region& reached(bool steep_on) {
        if (reached_) return *reached_;
        const Region printed = dropped_below_.empty()
                                   ? below_
                                   : overlay_regions(below_, dropped_below_, BooleanRule::Difference);
        const double e = s_.tan_limit * layer_.height - s_.half_outer;
        reached_ = offset_region(printed, steep_on ? 0.001 + (std::abs(e) >= 1e-6 ? e : 0.0) : s_.grow);
        return *reached_;
    }

    const Region& report_region(bool steep_on) {
        if (report_) return *report_;
        std::vector<const Region*> parts{steep_on ? &steep_region() : &wall_region(), &reached(steep_on)};
        std::vector<Bead> lower;
        if (index_ >= 2)
            for (const Toolpath& p : carriers_.paths(index_ - 2))
                if (p.role == Role::Support && !p.z && p.points.size() >= 2) lower.push_back(bead_of(p));
        // Closed with what the layer below prints over the gaps a bridge
        // spans, as support on the layer below is: a surface bridges from
        // line to line, or to the part, one layer over it.
        const Region on_lower =
            lower.empty() ? Region{}
                          : offset_region(close_region(unite_all({&below_}, std::move(lower)), s_.close,
                                                       Growth::InSteps),
                                          s_.grow);
        if (!on_lower.empty()) parts.push_back(&on_lower);
        report_ = unite_all(parts, {});
        return *report_;
    }

    // The wall ground with the strokes of this layer's walls, closed again
    // only when the walls reach out of the closed ground below.
    const BoxedRegion& path() {
        if (path_) return *path_;
        std::vector<Bead> beads;
        for (const Toolpath& p : layer_.toolpaths)
            if (is_wall(p.role)) beads.push_back(bead_of(p));
        const Region walls = unite_all({}, std::move(beads));
        const Region out = overlay_regions(walls, closed_, BooleanRule::Difference);
        if (region_area(out) < 1e-9) {
            path_ = wall();
        } else {
            Region closed = close_region(unite_all({&base(), &walls}, {}), s_.close, growth());
            if (!dropped_below_.empty()) closed = overlay_regions(closed, dropped_below_, BooleanRule::Difference);
            path_region_ = offset_region(closed, s_.grow);
            path_ = box_region(path_region_);
        }
        return *path_;
    }

    // What a path may rest on under the overhang limit: the closed ground
    // grown by the reach of a wall at the limit's slope, less the half bead a
    // wall sits inside its own outline. Support carries at the same reach as
    // for the ground test.
    const BoxedRegion& steep() {
        if (steep_) return *steep_;
        const double e = s_.tan_limit * layer_.height - s_.half_outer;
        steep_region_ = offset_region(closed_, 0.001 + (std::abs(e) >= 1e-6 ? e : 0.0));
        // The strokes with their fine ends only count where the steep ground
        // is narrower than the closed one.
        if (with_carriers_ && s_.steep_on && e < 0 &&
            (!carriers_.at(index_ - 1).empty() || !carriers_.at(index_).empty())) {
            const Region on_carriers =
                offset_region(unite_all({&carriers_.at(index_ - 1), &carriers_.at(index_)}, {}), s_.grow);
            steep_region_ = unite_all({&steep_region_, &on_carriers}, {});
        }
        steep_ = box_region(steep_region_);
        return *steep_;
    }

    // Whether a vertex of the path lies on the next layer's outline, and so
    // on the ground above (which holds that outline) without building it.
    bool vertex_on_outline_above(const Toolpath& p) {
        if (!outline_above_) return false;
        if (!outline_above_boxed_) outline_above_boxed_ = box_region(*outline_above_);
        return std::any_of(p.points.begin(), p.points.end(),
                           [&](const Point& pt) { return contains(*outline_above_boxed_, pt); });
    }

    // Where a path of the next layer may lie: its outline and its support and
    // structing strokes, grown by the reach.
    const BoxedRegion& above() {
        if (above_) return *above_;
        if (outline_above_) {
            const std::vector<Toolpath>& next = carriers_.paths(above_index_);
            auto carrier = [](const Toolpath& p) { return is_carrier(p.role); };
            const std::vector<Corner> corners = turning_corners(*outline_above_, s_.grow);
            // Grown apart and united (see kSmoothTurn): the strokes drawn
            // wider by the reach on either side, within a fraction of a
            // micrometre of their mitred growth. This spares growing the
            // union of many strokes. A stroke that spoils the growth is grown
            // with the outline instead; the corners of that union are the
            // outline's, less those it hides, and the strokes' mild ones.
            std::vector<Bead> spoiling, wide;
            for (const Toolpath& p : next) {
                if (!carrier(p)) continue;
                if (spoils_growth(corners, p, s_.grow)) {
                    spoiling.push_back(bead_of(p));
                } else {
                    wide.push_back(Bead{&p.points, p.closed, p.width + 2 * s_.grow});
                }
            }
            const Region grown = spoiling.empty()
                                     ? offset_region(*outline_above_, s_.grow)
                                     : offset_region(unite_all({outline_above_}, std::move(spoiling)), s_.grow);
            above_region_ = unite_all({&grown}, std::move(wide));
        }
        above_ = box_region(above_region_);
        return *above_;
    }

    // Grounds built from the strokes near some paths only hold the rest as
    // these capsules, for telling whether a body has anything under it.
    void also_carried_by(const Capsules* capsules) { also_ = capsules; }

    // Whether the point lies on a body of this layer that has nothing at all
    // under it.
    bool over_air(const Point& pt) {
        if (!air_) {
            air_ = Region{};
            std::vector<double> scratch;
            for (const Polygon& poly : outline_) {
                if (poly.empty()) continue;
                Region one{poly};
                const BoxedRegion island = box_region(one);
                bool meets = loop_meets(wall(), poly[0], scratch);
                for (const Polygon& g : wall_)
                    if (!meets && !g.empty() && !g[0].empty()) meets = contains(island, g[0][0]);
                if (!meets && also_) meets = also_->meets_region(one, island, s_.grow);
                if (!meets) air_->push_back(poly);
            }
            air_boxed_ = box_region(*air_);
        }
        return contains(air_boxed_, pt);
    }

private:
    // Closings over support strokes grow in steps: their many fine loops
    // made one long growth the costliest step of a supported slice.
    Growth growth() const {
        return with_carriers_ && (has_support(carriers_.paths(index_ - 1)) || has_support(carriers_.paths(index_)))
                   ? Growth::InSteps
                   : Growth::AtOnce;
    }

    // The outline below united with the strokes (carriers_to_close).
    const Region& base() {
        if (!base_ && with_carriers_)
            base_ = unite_all(distinct({&below_, &carriers_.to_close(index_ - 1), &carriers_.to_close(index_)}), {});
        if (!base_) base_ = below_;
        return *base_;
    }

    const Settings& s_;
    const Layer& layer_;
    std::size_t index_;
    const Region& outline_;
    const Region& below_;
    bool with_carriers_;
    const Region& dropped_below_;
    const Region* outline_above_;
    Carriers& carriers_;
    std::size_t above_index_;
    std::optional<Region> base_;
    Region closed_, wall_, path_region_, steep_region_, above_region_;
    BoxedRegion closed_boxed_;
    std::optional<BoxedRegion> wall_boxed_, path_, steep_, above_, outline_above_boxed_;
    std::optional<Region> air_;
    BoxedRegion air_boxed_;
    std::optional<Region> report_, reached_;
    Region ground_reached_region_;
    std::optional<BoxedRegion> ground_reached_;
    std::optional<Capsules> lower_caps_;
    SpanScratch span_scratch_;
    const Capsules* also_ = nullptr;
};

// Whether every point of a path lies on the layer's closed ground.
bool all_on_closed_ground(LayerGrounds& grounds, const Toolpath& p) {
    return std::all_of(p.points.begin(), p.points.end(),
                       [&](const Point& pt) { return contains(grounds.closed(), pt); });
}

// Whether a path passes the steep test: some point of it, along a loop's
// edges too, lies within the steep reach of what carries it.
bool passes_steep(const Toolpath& p, LayerGrounds& grounds, const Settings& s, double height,
                  std::vector<double>& scratch) {
    if (!s.steep_on) return true;
    if (p.points.empty()) return false;
    // The closed ground lies inside the steep ground whenever the reach is
    // not negative: a point on it passes without building the steep ground.
    const double e = s.tan_limit * height - s.half_outer;
    if (e >= -0.001)
        for (const Point& pt : p.points)
            if (contains(grounds.closed(), pt)) return true;
    const BoxedRegion& steep = grounds.steep();
    if (steep.empty) return false;
    if (p.closed) return loop_meets(steep, p.points, scratch);
    for (const Point& pt : p.points)
        if (contains(steep, pt)) return true;
    return false;
}


// A layer's grounds without the strokes of support and structing (built
// with `with_carriers` off) and those strokes as capsules: what the real
// grounds hold at least, since the closing only adds to the strokes and the
// growths reach round them by the same distance. Needs no union of strokes,
// so most layers of a supported slice are judged without one.
class CarriedGrounds {
public:
    CarriedGrounds(LayerGrounds& bare, const Settings& s, double height,
                   const std::vector<const std::vector<Toolpath>*>& carriers)
        : bare_(&bare), s_(s), e_(s.tan_limit * height - s.half_outer),
          // As LayerGrounds::steep: the reach at the limit's slope, or where
          // that is negative the strokes grown by the ground's reach.
          steep_grow_(s.steep_on && e_ < 0 ? std::max(s.grow, 0.001 + e_)
                                           : 0.001 + (std::abs(e_) >= 1e-6 ? e_ : 0.0)),
          caps_(carriers, std::max(s.grow, steep_grow_)) {}

    // The same capsules over another ground, which must outlive their use.
    void rest_on(LayerGrounds& bare) { bare_ = &bare; }

    bool empty() const { return bare_->empty(); }
    bool in_closed(const Point& pt) const { return contains(bare_->closed(), pt) || caps_.within(pt, 0); }
    bool in_wall(const Point& pt) { return bare_->in_wall(pt) || caps_.within(pt, s_.grow); }
    bool in_steep(const Point& pt) { return contains(bare_->steep(), pt) || caps_.within(pt, steep_grow_); }
    double steep_reach() const { return e_; }
    const Capsules& capsules() const { return caps_; }

    // Whether some point of the loop, along its edges, lies on the steep
    // ground.
    bool loop_on_steep(const std::vector<Point>& pts, std::vector<double>& scratch) {
        for (const Point& pt : pts)
            if (in_steep(pt)) return true;
        if (loop_meets(bare_->steep(), pts, scratch)) return true;
        for (std::size_t j = 0; j < pts.size(); ++j)
            if (caps_.meets(pts[j], pts[(j + 1) % pts.size()], steep_grow_, near_)) return true;
        return false;
    }

    // As length_outside, on the steep ground or the wall ground.
    double length_off(const Toolpath& p, bool steep) {
        return length_beyond(p, steep ? bare_->steep() : bare_->wall(), caps_, steep ? steep_grow_ : s_.grow, scratch_);
    }

private:
    LayerGrounds* bare_;
    const Settings& s_;
    double e_;
    double steep_grow_;
    Capsules caps_;
    SpanScratch scratch_;
    std::vector<std::uint32_t> near_;
};

// The steep test and the hanging length on these grounds, as on the real ones.
bool passes_steep(const Toolpath& p, CarriedGrounds& grounds, const Settings& s, double,
                  std::vector<double>& scratch) {
    if (!s.steep_on) return true;
    if (p.points.empty()) return false;
    if (grounds.steep_reach() >= -0.001)
        for (const Point& pt : p.points)
            if (grounds.in_closed(pt)) return true;
    if (p.closed) return grounds.loop_on_steep(p.points, scratch);
    for (const Point& pt : p.points)
        if (grounds.in_steep(pt)) return true;
    return false;
}

bool all_on_closed_ground(CarriedGrounds& grounds, const Toolpath& p) {
    return std::all_of(p.points.begin(), p.points.end(), [&](const Point& pt) { return grounds.in_closed(pt); });
}

double length_off(CarriedGrounds& grounds, const Toolpath& p, bool steep) { return grounds.length_off(p, steep); }

double length_off(LayerGrounds& grounds, const Toolpath& p, bool steep) {
    return length_outside(p, steep ? grounds.steep_region() : grounds.wall_region());
}

// Whether every path the rule judges on the layer is kept as it is, with
// nothing to note, on `grounds`: grounds built from less than the layer's
// (its outline below without the strokes of support and structing, or with
// those strokes as capsules). The real grounds hold these, so whatever
// passes here passes there the same way, and the layer needs neither the
// strokes' union nor its closing.
template <typename Grounds>
bool stays(const Layer& layer, const Toolpath& p, Grounds& grounds, const Settings& s,
           const MidAirCounters& counters, std::vector<double>& scratch);

template <typename Grounds>
bool all_stay(const Layer& layer, Grounds& grounds, const Settings& s, const MidAirCounters& counters,
              std::vector<double>& scratch) {
    if (grounds.empty()) return false;
    for (const Toolpath& p : layer.toolpaths)
        if (!stays(layer, p, grounds, s, counters, scratch)) return false;
    return true;
}

// Whether the path is kept as it is, with nothing to note, on `grounds`
// (as all_stay); tilted passes and carriers are not judged at all. Notes
// only ever get added, so a path that stays with the counters as they are
// stays after any other path of the layer has added one.
template <typename Grounds>
bool stays(const Layer& layer, const Toolpath& p, Grounds& grounds, const Settings& s,
           const MidAirCounters& counters, std::vector<double>& scratch) {
    const double e = s.tan_limit * layer.height - s.half_outer;
    if (p.z || is_carrier(p.role)) return true;
    const std::size_t n = p.points.size();
    if (n < 2) return false;
    if (p.closed) {
        // As ground_closed: a loop whose first point is on ground stays.
        const std::size_t m = coincide(p.points.front(), p.points.back()) ? n - 1 : n;
        if (m < 3 || !grounds.in_wall(p.points.front())) return false;
    } else if (!grounds.in_wall(p.points.front()) || !grounds.in_wall(p.points.back())) {
        return false;
    }
    if (!passes_steep(p, grounds, s, layer.height, scratch)) return false;
    // As note_hanging, without noting anything.
    if ((counters.overhang_z && counters.air_z) || over_bed(layer, s)) return true;
    if (counters.overhang_z) return grounds.in_wall(p.points.front());
    if ((!s.steep_on || e >= -0.001) && all_on_closed_ground(grounds, p)) return true;
    return length_off(grounds, p, s.steep_on) <= kHanging;
}

// Reports a kept path that lies more than kHanging mm beyond what carries
// it (past the overhang limit, or off the ground when the steep test is
// off): the lowest such layer, and apart from it the lowest layer of a
// body with nothing at all under it. Once both are known nothing more is
// measured.
void note_hanging(LayerGrounds& grounds, const Layer& layer, const Toolpath& p, const Settings& s,
                  MidAirCounters& counters) {
    if (p.points.empty() || (counters.overhang_z && counters.air_z) || over_bed(layer, s)) return;
    if (counters.overhang_z) {
        const Point& first = p.points.front();
        if (!grounds.in_wall(first) && grounds.over_air(first)) counters.air_z = layer.z;
        return;
    }
    const double e = s.tan_limit * layer.height - s.half_outer;
    if ((!s.steep_on || e >= -0.001) && all_on_closed_ground(grounds, p)) return;
    if (length_outside(p, s.steep_on ? grounds.steep_region() : grounds.wall_region()) <= kHanging) return;
    if (!grounds.hangs_past_report(p, s.steep_on)) return;
    if (grounds.over_air(p.points.front())) {
        if (!counters.air_z) counters.air_z = layer.z;
    } else {
        counters.overhang_z = layer.z;
    }
}

// Nothing at all below: the layer stays as it is, and what it prints
// stands on air.
void note_on_air(const Layer& layer, MidAirCounters& counters) {
    for (const Toolpath& p : layer.toolpaths)
        if (!p.z && !is_carrier(p.role) && !p.points.empty() && !counters.air_z) counters.air_z = layer.z;
}

// The paths a layer drops, each with the band it takes off the ground of
// the layer above.
struct Dropped {
    std::vector<Polyline> lines;
    std::vector<Bead> beads;
};

void drop(Dropped& dropped, Polyline pts, bool closed, double width, double grow) {
    dropped.lines.push_back(std::move(pts));
    dropped.beads.push_back(Bead{nullptr, closed, width + 2 * grow});
}

// The dropped bands united; the lines stay where the beads point.
Region bands_of(Dropped& dropped) {
    for (std::size_t k = 0; k < dropped.beads.size(); ++k) dropped.beads[k].points = &dropped.lines[k];
    return unite_all({}, std::move(dropped.beads));
}

// Whether some point of the path, along its edges, lies under the next
// layer.
bool meets_next(LayerGrounds& grounds, const Toolpath& p, std::vector<double>& scratch) {
    if (grounds.vertex_on_outline_above(p)) return true;
    if (p.closed) return loop_meets(grounds.above(), p.points, scratch);
    for (const Point& pt : p.points)
        if (contains(grounds.above(), pt)) return true;
    return first_in(grounds.above(), p.points, 0, p.points.size() - 1, scratch).has_value();
}

// Whether an end of a trimmed path would really be cut: it lies beyond the
// ground and nothing of the next layer lies over it there.
bool ends_to_cut(LayerGrounds& grounds, const Toolpath& p, const Span& sp, const BoxedRegion& ground) {
    const std::size_t last = p.points.size() - 1;
    return (sp.a > 0 && !meets_beyond(grounds.above(), ground, p.points, 0, sp.a)) ||
           (sp.b < last && !meets_beyond(grounds.above(), ground, p.points, sp.b, last));
}

// How a path stands on the layer's grounds, and the ground that said so
// (none when the closed ground did).
struct Judged {
    Grounding g;
    Span span;
    const BoxedRegion* used;
};

// Every path is judged on the wall ground first; the path ground (which
// adds this layer's own walls) is built only where that would drop or cut
// something. A start (and for an open path an end) on the closed ground is
// on the wall ground: the path stays without building it. A loop may come
// back starting elsewhere (SeamMoved).
Judged ground_path(Toolpath& p, bool wall, LayerGrounds& grounds, std::vector<double>& scratch) {
    Grounding g;
    Span span{};
    const BoxedRegion* used = nullptr;
    const std::size_t n_pts = p.points.size();
    if (p.closed) {
        if (n_pts < 2) {
            g = Grounding::Degenerate;
        } else if ((coincide(p.points.front(), p.points.back()) ? n_pts - 1 : n_pts) >= 3 &&
                   contains(grounds.closed(), p.points.front())) {
            g = Grounding::Stays;
        } else {
            used = &grounds.wall();
            g = ground_closed(p, *used, scratch);
            if (!wall && g == Grounding::Unground && !meets_next(grounds, p, scratch)) {
                used = &grounds.path();
                g = ground_closed(p, *used, scratch);
            }
        }
    } else if (n_pts >= 2 && contains(grounds.closed(), p.points.front()) &&
               contains(grounds.closed(), p.points.back())) {
        span = Span{Grounding::Stays, 0, n_pts - 1};
        g = span.g;
    } else {
        used = &grounds.wall();
        span = ground_open(p, *used);
        if (!wall && ((span.g == Grounding::Unground && !meets_next(grounds, p, scratch)) ||
                      (span.g == Grounding::Trimmed && ends_to_cut(grounds, p, span, *used)))) {
            used = &grounds.path();
            span = ground_open(p, *used);
        }
        g = span.g;
    }
    return {g, span, used};
}

// Ends are cut only where nothing of the next layer lies over them beyond
// the ground. The path still prints up to its last grounded point, so no
// band is taken off the ground of the next layer. Stays when neither end
// is cut.
Grounding cut_bare_ends(Toolpath& p, const Span& span, const BoxedRegion& used, LayerGrounds& grounds) {
    const std::size_t last = p.points.size() - 1;
    std::size_t a = span.a, b = span.b;
    if (a > 0 && meets_beyond(grounds.above(), used, p.points, 0, a)) a = 0;
    if (b < last && meets_beyond(grounds.above(), used, p.points, b, last)) b = last;
    if (a == 0 && b == last) return Grounding::Stays;
    cut_open(p, a, b);
    return Grounding::Trimmed;
}

// Puts each held path back at its position among the kept ones. Filled
// from the back: a kept path only moves up, and once no held path is left
// the rest are in place.
void put_back_held(std::vector<Toolpath>& kept, std::vector<Toolpath>& paths,
                   const std::vector<std::pair<std::size_t, std::size_t>>& held) {
    std::size_t k = kept.size(), h = held.size();
    kept.resize(k + h);
    for (std::size_t w = k + h; h > 0;) {
        if (held[h - 1].first == k) {
            kept[--w] = std::move(paths[held[--h].second]);
        } else {
            --k;
            kept[--w] = std::move(kept[k]);
        }
    }
}

// Judges layer i's paths on its grounds: each stays, starts elsewhere, is
// cut back to ground or is dropped into `dropped`. A path marked in
// `settled` (by its index) is already known to stay and is kept as it is.
void judge_paths(Layer& layer, std::size_t i, LayerGrounds& grounds, const Settings& s, Carriers& carriers,
                 MidAirCounters& counters, Dropped& dropped, std::vector<double>& scratch,
                 const std::vector<char>* settled = nullptr) {
    std::vector<Toolpath> paths = std::move(layer.toolpaths);
    layer.toolpaths.clear();
    layer.toolpaths.reserve(paths.size());
    // Support and Struct paths stay where they are while the others
    // are judged, so that the layer's strokes can still be drawn;
    // each goes back in its place afterwards (its position among the
    // kept paths, and its index).
    carriers.hold(i, &paths);
    std::vector<std::pair<std::size_t, std::size_t>> held;
    for (std::size_t j = 0; j < paths.size(); ++j) {
        Toolpath& p = paths[j];
        if (is_carrier(p.role)) {
            held.emplace_back(layer.toolpaths.size(), j);
            continue;
        }
        if (p.z || (settled && (*settled)[j])) {
            layer.toolpaths.push_back(std::move(p));
            continue;
        }
        const bool wall = is_wall(p.role);
        // A loop that must stand: walls are printed as overhangs
        // rather than dropped.
        const bool keep_always = wall && p.closed;
        auto [g, span, used] = ground_path(p, wall, grounds, scratch);
        if (g == Grounding::Degenerate) {
            report_airborne(i, layer.z, p);
            ++counters.midair_banned;
            continue;
        }
        if (g == Grounding::Unground) {
            const bool carries = keep_always || meets_next(grounds, p, scratch);
            if (!carries) {
                report_airborne(i, layer.z, p);
                ++counters.midair_banned;
                drop(dropped, std::move(p.points), p.closed, p.width, s.grow);
                continue;
            }
            note_hanging(grounds, layer, p, s, counters);
            layer.toolpaths.push_back(std::move(p));
            continue;
        }
        if (g == Grounding::Trimmed) g = cut_bare_ends(p, span, *used, grounds);
        if (!passes_steep(p, grounds, s, layer.height, scratch)) {
            const bool carries = keep_always || meets_next(grounds, p, scratch);
            if (!carries) {
                ++counters.steep_banned;
                drop(dropped, std::move(p.points), p.closed, p.width, s.grow);
                continue;
            }
        }
        if (g == Grounding::SeamMoved) ++counters.seams_moved;
        if (g == Grounding::Trimmed) ++counters.tails_walked;
        note_hanging(grounds, layer, p, s, counters);
        layer.toolpaths.push_back(std::move(p));
    }
    carriers.hold(i, nullptr);
    put_back_held(layer.toolpaths, paths, held);
}

// The boxes of the paths a layer still has to judge on its real ground,
// grown by how far that ground's test of a point can look: the closing (its
// growth and shrinking, mitres included), the reach and the steep reach.
std::vector<Extent> boxes_to_judge(const Layer& layer, const std::vector<char>& settled, const Settings& s) {
    const double e = s.tan_limit * layer.height - s.half_outer;
    const double reach = 2 * kCutReach * s.close + 3 * s.grow + std::abs(e) + 1.0;
    std::vector<Extent> boxes;
    for (std::size_t j = 0; j < layer.toolpaths.size(); ++j) {
        if (settled[j]) continue;
        Extent box;
        for (const Point& p : layer.toolpaths[j].points) box.add(p);
        if (box.empty()) continue;
        box.lo_x -= reach;
        box.lo_y -= reach;
        box.hi_x += reach;
        box.hi_y += reach;
        boxes.push_back(box);
    }
    return boxes;
}

// The carriers among the paths, with only the Support paths that come into
// one of the boxes: all a ground reads of a layer's paths. Returns the
// number of Support paths left out.
std::size_t keep_support_near(const std::vector<Toolpath>& paths, const std::vector<Extent>& boxes,
                              std::vector<Toolpath>& kept) {
    kept.clear();
    std::size_t left_out = 0;
    for (const Toolpath& p : paths) {
        if (!is_carrier(p.role)) continue;
        if (p.role == Role::Support) {
            Extent b;
            for (const Point& q : p.points) b.add(q);
            const bool meets = std::any_of(boxes.begin(), boxes.end(), [&](const Extent& o) {
                return !b.empty() && b.lo_x <= o.hi_x && b.hi_x >= o.lo_x && b.lo_y <= o.hi_y && b.hi_y >= o.lo_y;
            });
            if (!meets) {
                ++left_out;
                continue;
            }
        }
        kept.push_back(p);
    }
    return left_out;
}

// Part of the real closed ground: the outline below and bare bars along the
// carrier lines of `lists`, each as wide as its bead and the closing's first
// step on either side, closed in the same steps. The strokes' growth holds
// the bars (they leave out round ends and joins), so this holds nothing the
// real closing leaves out but for corners their mitres cut differently, and
// it is built without stroking or uniting the lines.
Region closed_over_bars(const Region& below, const std::vector<const std::vector<Toolpath>*>& lists,
                        double close) {
    const double first = std::min(close, 0.5);
    std::vector<Contour> loops;
    for (const Polygon& poly : offset_region(below, first)) loops.insert(loops.end(), poly.begin(), poly.end());
    Polyline line;
    for (const std::vector<Toolpath>* list : lists)
        for (const Toolpath& p : *list) {
            if (!is_carrier(p.role) || p.points.size() < 2) continue;
            line.assign(p.points.begin(), p.points.end());
            if (p.closed && !(p.points.front() == p.points.back())) line.push_back(p.points.front());
            add_edge_bars(line, p.width / 2 + first, loops);
        }
    return close_grown(simplify_shapes(loops), first, close);
}

}  // namespace

void apply_mid_air_rule(std::vector<Layer>& layers, const std::vector<Region>& outlines,
                        const Config& config, MidAirCounters& counters) {
    const std::size_t n = std::min(layers.size(), outlines.size());
    if (n < 2) return;
    const Print& pr = config.print;
    const Settings s{nan_max(0.5 * config.machine.nozzle, 0.2), 0.5 * nan_max(pr.max_bridge, 0.0),
                     pr.max_overhang > 0, std::tan(pr.max_overhang * std::numbers::pi / 180.0),
                     0.5 * pr.width_outer, layers[0].height};

    // Support and structing strokes, each layer's built once and only where
    // a layer's grounds need them.
    Carriers carriers(layers, s.close);
    // Bands of the paths dropped from the layer below: not printed, so not
    // ground. Each band is the path's bead widened by the reach on both sides,
    // so that the grown ground leaves the bead itself uncovered.
    Region dropped_below;
    std::vector<double> scratch;

    for (std::size_t i = 1; i < n; ++i) {
        Layer& layer = layers[i];
        const Region* outline_above = i + 1 < n ? &outlines[i + 1] : nullptr;
        // A layer with strokes below or in it is first judged on the ground
        // without them (what an unsupported slice builds): most of a
        // supported slice's layers stand on their outline below alone.
        const bool carried = has_carriers(layers[i - 1]) || has_carriers(layer);
        std::optional<LayerGrounds> bare, real;
        bare.emplace(s, layer, i, outlines[i], outlines[i - 1], false, dropped_below, outline_above, carriers);
        // Declared before the capsules that may rest on it.
        std::optional<LayerGrounds> barred;
        std::optional<CarriedGrounds> with;
        std::vector<char> settled;
        // With only some paths left to judge, the real ground is built from
        // the Support paths near them: `near` reads those in place of the
        // layers' own.
        std::optional<Carriers> near;
        std::vector<Toolpath> near_below, near_here;
        if (carried) {
            if (all_stay(layer, *bare, s, counters, scratch)) {
                dropped_below.clear();
                carriers.forget(i - 1);
                continue;
            }
            // Then on that ground with the strokes added as capsules: the
            // support lines under hanging walls carry most of a supported
            // layer's paths, and a path that stays there stays on the real
            // ground too, which costs far more to build. Bands dropped below
            // would have to be cut out of the capsules: those layers take
            // the real ground.
            if (dropped_below.empty() && !bare->empty()) {
                with.emplace(*bare, s, layer.height,
                             std::vector<const std::vector<Toolpath>*>{&layers[i - 1].toolpaths, &layer.toolpaths});
                // Without support the real ground takes all of them: the
                // first path that does not stay ends the test.
                const bool supported = has_support(layers[i - 1].toolpaths) || has_support(layer.toolpaths);
                settled.resize(layer.toolpaths.size());
                bool all = true;
                for (std::size_t j = 0; j < layer.toolpaths.size() && (all || supported); ++j) {
                    settled[j] = stays(layer, layer.toolpaths[j], *with, s, counters, scratch);
                    all = all && settled[j];
                }
                if (all) {
                    carriers.forget(i - 1);
                    continue;
                }
                if (supported) {
                    const std::vector<Extent> boxes = boxes_to_judge(layer, settled, s);
                    const std::size_t dropped_support = keep_support_near(layers[i - 1].toolpaths, boxes, near_below) +
                                                        keep_support_near(layer.toolpaths, boxes, near_here);
                    // Where all the support is near, the layers' own strokes
                    // serve, as built for the layer before.
                    if (dropped_support > 0) {
                        near.emplace(layers, s.close);
                        near->read_instead(i - 1, &near_below);
                        near->read_instead(i, &near_here);
                    }
                    // Then on the closing of the outline below with bars
                    // along the carriers the real ground would take, and the
                    // capsules: the support beside a wall mostly carries it
                    // through the closing alone, and most paths left stay
                    // there. When the closing leaves nothing the real ground
                    // keeps its base, so such a layer takes that.
                    if (s.close > 0) {
                        Region closed = closed_over_bars(
                            outlines[i - 1],
                            {dropped_support > 0 ? &near_below : &layers[i - 1].toolpaths,
                             dropped_support > 0 ? &near_here : &layer.toolpaths},
                            s.close);
                        if (!closed.empty()) {
                            barred.emplace(s, layer, i, outlines[i], outlines[i - 1], dropped_below, outline_above,
                                           carriers, std::move(closed));
                            with->rest_on(*barred);
                            all = true;
                            for (std::size_t j = 0; j < layer.toolpaths.size(); ++j) {
                                if (!settled[j]) settled[j] = stays(layer, layer.toolpaths[j], *with, s, counters, scratch);
                                all = all && settled[j];
                            }
                            if (all) {
                                carriers.forget(i - 1);
                                continue;
                            }
                        }
                    }
                } else {
                    settled.clear();
                }
            }
            real.emplace(s, layer, i, outlines[i], outlines[i - 1], true, dropped_below, outline_above,
                         near ? *near : carriers);
            if (near) real->also_carried_by(&with->capsules());
        }
        LayerGrounds& grounds = real ? *real : *bare;

        Dropped dropped;
        if (grounds.empty()) {
            if (!over_bed(layer, s)) note_on_air(layer, counters);
        } else {
            judge_paths(layer, i, grounds, s, near ? *near : carriers, counters, dropped, scratch,
                        settled.empty() ? nullptr : &settled);
        }
        dropped_below = bands_of(dropped);
        carriers.forget(i - 1);
    }
}
