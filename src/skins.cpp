// Skins and ironing; see skins.hpp.
#include "skins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "text.hpp"

namespace {

// Points this close count as one (a loop's closing point).
constexpr double kCoincide = 1e-9;

// The inner areas of a plate, read by index from whichever list holds them.
// Narrow tops and bottoms thinner than twice this (mm) are slivers.
constexpr double kNarrowSliver = 0.05;

// How far (mm) a layer's area must keep from an outline's edges to count as
// lying inside it without a boolean operation: far above the clipping grid's
// step (under 1e-6 mm on a plate up to a metre), so snapping cannot make them
// touch.
constexpr double kClearance = 1e-4;

// One edge of a region with its box.
struct Edge {
    Point a, b;
    double x0, x1, y0, y1;
};

// False when a point is not finite: the comparisons below would not hold.
bool add_edges(const Region& region, std::vector<Edge>& out) {
    std::size_t n = 0;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) n += c.size();
    out.reserve(n);
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (std::size_t k = 0; k < c.size(); ++k) {
                const Point& a = c[k];
                const Point& b = c[k + 1 < c.size() ? k + 1 : 0];
                if (!std::isfinite(a.x) || !std::isfinite(a.y)) return false;
                out.push_back({a, b, std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y),
                               std::max(a.y, b.y)});
            }
    return true;
}

double cross(const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Squared distance from p to the segment a-b.
double point_segment_distance2(const Point& p, const Point& a, const Point& b) {
    const double vx = b.x - a.x, vy = b.y - a.y;
    const double len2 = vx * vx + vy * vy;
    double t = 0.0;
    if (len2 > 0) t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / len2, 0.0, 1.0);
    const double dx = p.x - (a.x + t * vx), dy = p.y - (a.y + t * vy);
    return dx * dx + dy * dy;
}

// Whether two edges cross or come within `eps` of each other.
bool edges_meet(const Edge& p, const Edge& q, double eps) {
    const double o1 = cross(p.a, p.b, q.a), o2 = cross(p.a, p.b, q.b);
    // Both ends of q far on one side of p's line (|cross| is the distance
    // times p's length): they cannot meet.
    const double lp2 = (p.b.x - p.a.x) * (p.b.x - p.a.x) + (p.b.y - p.a.y) * (p.b.y - p.a.y);
    const double far2 = eps * eps * lp2;
    if ((o1 > 0 && o2 > 0 && o1 * o1 > far2 && o2 * o2 > far2) ||
        (o1 < 0 && o2 < 0 && o1 * o1 > far2 && o2 * o2 > far2))
        return false;
    const double o3 = cross(q.a, q.b, p.a), o4 = cross(q.a, q.b, p.b);
    if (((o1 < 0 && o2 > 0) || (o1 > 0 && o2 < 0)) && ((o3 < 0 && o4 > 0) || (o3 > 0 && o4 < 0)))
        return true;
    const double e2 = eps * eps;
    return point_segment_distance2(q.a, p.a, p.b) <= e2 || point_segment_distance2(q.b, p.a, p.b) <= e2 ||
           point_segment_distance2(p.a, q.a, q.b) <= e2 || point_segment_distance2(p.b, q.a, q.b) <= e2;
}

// Whether any edge of `a` meets an edge of `b` (within `eps`): a sweep in x
// over both edge lists, testing only edges whose boxes overlap.
bool any_edges_meet(std::vector<Edge>& a, std::vector<Edge>& b, double eps) {
    auto by_x0 = [](const Edge& l, const Edge& r) { return l.x0 < r.x0; };
    std::sort(a.begin(), a.end(), by_x0);
    std::sort(b.begin(), b.end(), by_x0);
    std::vector<const Edge*> live_a, live_b;
    std::size_t ia = 0, ib = 0;
    while (ia < a.size() || ib < b.size()) {
        const bool from_a = ib == b.size() || (ia < a.size() && a[ia].x0 <= b[ib].x0);
        const Edge& e = from_a ? a[ia++] : b[ib++];
        std::vector<const Edge*>& other = from_a ? live_b : live_a;
        for (std::size_t k = 0; k < other.size();) {
            const Edge& o = *other[k];
            if (o.x1 + eps < e.x0) {
                other[k] = other.back();
                other.pop_back();
                continue;
            }
            if (o.y0 - eps <= e.y1 && e.y0 - eps <= o.y1 && edges_meet(e, o, eps)) return true;
            ++k;
        }
        (from_a ? live_a : live_b).push_back(&e);
    }
    return false;
}

// Winding number of `region`'s contours around (x, y).
int winding_at(const Region& region, const Point& p) {
    int w = 0;
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (std::size_t k = 0; k < c.size(); ++k) {
                const Point& a = c[k];
                const Point& b = c[k + 1 < c.size() ? k + 1 : 0];
                if (a.y <= p.y) {
                    if (b.y > p.y && cross(a, b, p) > 0) ++w;
                } else if (b.y <= p.y && cross(a, b, p) < 0) {
                    --w;
                }
            }
    return w;
}

// Whether `outer` (read by the non-zero rule, as the boolean operations do)
// holds all of `inner` with every edge of each at least `eps` from every edge
// of the other. Then each contour of either lies wholly on one side of the
// other's boundary, so it is enough that every contour of `inner` lies inside
// `outer` and no contour of `outer` lies inside `inner` (a hole of `outer` in
// the middle of `inner`).
bool covers_with_margin(const Region& outer, const Region& inner, double eps) {
    std::vector<Edge> a, b;
    if (!add_edges(inner, a) || !add_edges(outer, b)) return false;
    // Quick answer: `inner` reaching past `outer`'s box.
    auto box_of = [](const std::vector<Edge>& edges) {
        Edge box{{}, {}, edges[0].x0, edges[0].x1, edges[0].y0, edges[0].y1};
        for (const Edge& e : edges) {
            box.x0 = std::min(box.x0, e.x0);
            box.x1 = std::max(box.x1, e.x1);
            box.y0 = std::min(box.y0, e.y0);
            box.y1 = std::max(box.y1, e.y1);
        }
        return box;
    };
    if (a.empty() || b.empty()) return false;
    const Edge ba = box_of(a), bb = box_of(b);
    // The grid's step grows with the plate: keep the margin a hundred steps
    // or more on a plate of any size.
    const double span = std::max({std::fabs(bb.x0), std::fabs(bb.x1), std::fabs(bb.y0), std::fabs(bb.y1),
                                  bb.x1 - bb.x0, bb.y1 - bb.y0});
    // Past this span the squared cross products below overflow and the
    // tests no longer hold: the boolean operations decide.
    constexpr double kWidestSpan = 1e60;  // mm
    if (!(span <= kWidestSpan)) return false;
    eps = std::max(eps, std::ldexp(span, -22));
    if (ba.x0 < bb.x0 + eps || ba.x1 > bb.x1 - eps || ba.y0 < bb.y0 + eps || ba.y1 > bb.y1 - eps) return false;
    if (any_edges_meet(a, b, eps)) return false;
    for (const Polygon& poly : inner)
        for (const Contour& c : poly)
            if (!c.empty() && winding_at(outer, c[0]) == 0) return false;
    for (const Polygon& poly : outer)
        for (const Contour& c : poly)
            if (!c.empty() && winding_at(inner, c[0]) != 0) return false;
    return true;
}

// An edge for the band sweep below, lower end first.
struct BandEdge {
    double xa, ya, xb, yb;
    double slope;  // dx / dy; 0 for a level edge
    std::size_t first, last;  // the bands it meets
    std::uint32_t who;  // 0: the region, k: the k-th cut
    int dir;            // +1 running up, -1 down
};

// An edge in the current band: the x-range it blocks there, and `dir` when
// it crosses the band's middle row, whose crossing then lies in the range.
struct BandMark {
    const BandEdge* edge;
    double lo, hi;
    double out;  // x where the edge leaves the band
    int dir;
};

// Where an edge's blocked range ends along a band.
struct RangeEnd {
    double x;
    std::uint32_t who;
    int dir;  // the edge's `dir`, counted once its range is passed
};

// The extent of the region's points in y and of all points' coordinates
// in size; false when a point is not finite.
struct DiscExtent {
    double y0 = std::numeric_limits<double>::infinity(), y1 = -std::numeric_limits<double>::infinity();
    double span = 0.0;
    std::size_t count = 0;  // points
};

bool scan_extent(const Region& r, bool sets_rows, DiscExtent& x) {
    for (const Polygon& poly : r)
        for (const Contour& c : poly) {
            x.count += c.size();
            for (const Point& p : c) {
                if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
                x.span = std::max({x.span, std::fabs(p.x), std::fabs(p.y)});
                if (sets_rows) {
                    x.y0 = std::min(x.y0, p.y);
                    x.y1 = std::max(x.y1, p.y);
                }
            }
        }
    return true;
}

// Bands of height h from y0, nb of them.
struct Bands {
    double y0 = 0.0, y1 = 0.0, h = 0.0;
    std::size_t nb = 0;
    double row(std::size_t j) const { return y0 + static_cast<double>(j) * h; }
};

// Adds r's edges that meet the bands, each with the first and last band it
// meets; `marks` counts the pairs of edge and band.
void add_band_edges(const Region& r, std::uint32_t who, const Bands& b, std::vector<BandEdge>& edges,
                    std::size_t& marks) {
    for (const Polygon& poly : r)
        for (const Contour& c : poly)
            for (std::size_t k = 0; k < c.size(); ++k) {
                const Point& a = c[k];
                const Point& q = c[k + 1 < c.size() ? k + 1 : 0];
                const bool up = a.y <= q.y;
                const Point& lo = up ? a : q;
                const Point& hi = up ? q : a;
                if (hi.y < b.y0 || lo.y > b.y1) continue;
                // The bands with row(j) <= hi.y and row(j + 1) >= lo.y.
                std::size_t j = lo.y <= b.y0 ? 0 : std::min(b.nb - 1, static_cast<std::size_t>((lo.y - b.y0) / b.h));
                while (j > 0 && b.row(j) > lo.y) --j;
                while (j + 1 < b.nb && b.row(j + 1) < lo.y) ++j;
                std::size_t l =
                    hi.y >= b.y1 ? b.nb - 1 : std::min(b.nb - 1, static_cast<std::size_t>((hi.y - b.y0) / b.h));
                while (l + 1 < b.nb && b.row(l + 1) <= hi.y) ++l;
                while (l > j && b.row(l) > hi.y) --l;
                marks += l - j + 1;
                const double dy = hi.y - lo.y;
                edges.push_back({lo.x, lo.y, hi.x, hi.y, dy > 0 ? (hi.x - lo.x) / dy : 0.0, j, l, who,
                                 a.y < q.y ? 1 : -1});
            }
}

// The x-range each active edge blocks in band j, widened by e.
void mark_band(std::vector<BandMark>& active, std::size_t j, const Bands& b, double e) {
    const double b_lo = b.row(j), b_hi = b.row(j + 1), mid = b_lo + b.h / 2;
    for (BandMark& m : active) {
        const BandEdge& g = *m.edge;
        if (g.yb > g.ya) {
            // Where the edge leaves the band: it enters the next one
            // there too, so that end carries over.
            const double xa = j == g.first ? g.xa + g.slope * (std::max(b_lo, g.ya) - g.ya) : m.out;
            m.out = g.xa + g.slope * (std::min(b_hi, g.yb) - g.ya);
            m.lo = std::max(std::min(g.xa, g.xb), std::min(xa, m.out)) - e;
            m.hi = std::min(std::max(g.xa, g.xb), std::max(xa, m.out)) + e;
            m.dir = g.ya <= mid && mid < g.yb ? g.dir : 0;
        } else {
            m.lo = std::min(g.xa, g.xb) - e;
            m.hi = std::max(g.xa, g.xb) + e;
            m.dir = 0;
        }
    }
}

// Scratch of the sweep along one band, kept from band to band.
struct BandSweep {
    std::vector<int> wind, open;  // per region: 0 the region, k the k-th cut
    std::vector<RangeEnd> closes;
};

// Whether the band, from left to right, has a stretch at least `need` wide
// lying wholly in the region and outside one cut at least. Ranges open and
// close along it. Where no range of the region's edges is open its winding
// is known, and so is a cut's where none of that cut's ranges is open: a
// cut's edges inside the area do not bound it. Ranges open in order of
// their left ends and close in order of their right ends; from band to band
// both orders barely change.
bool band_has_stretch(std::vector<BandMark>& active, BandSweep& sw, bool no_cuts, double need) {
    for (std::size_t k = 1; k < active.size(); ++k)
        for (std::size_t q = k; q > 0 && active[q].lo < active[q - 1].lo; --q) std::swap(active[q], active[q - 1]);
    std::vector<RangeEnd>& closes = sw.closes;
    std::vector<int>& wind = sw.wind;
    std::vector<int>& open = sw.open;
    closes.clear();
    for (const BandMark& m : active) closes.push_back({m.hi, m.edge->who, m.dir});
    for (std::size_t k = 1; k < closes.size(); ++k)
        for (std::size_t q = k; q > 0 && closes[q].x < closes[q - 1].x; --q) std::swap(closes[q], closes[q - 1]);
    std::fill(wind.begin(), wind.end(), 0);
    std::fill(open.begin(), open.end(), 0);
    double prev = -std::numeric_limits<double>::infinity();
    bool running = false;  // whether the piece left of `prev` lies in the area
    double from = 0.0;     // where that stretch of the area began
    for (std::size_t o = 0, c = 0; c < closes.size();) {
        // A range opening where another closes opens first.
        const bool opens = o < active.size() && active[o].lo <= closes[c].x;
        const double x = opens ? active[o].lo : closes[c].x;
        bool inside = open[0] == 0 && wind[0] != 0 && no_cuts;
        for (std::size_t k = 1; k < wind.size() && open[0] == 0 && wind[0] != 0 && !inside; ++k)
            inside = open[k] == 0 && wind[k] == 0;
        if (!inside) {
            running = false;
        } else {
            if (!running) from = prev;
            running = true;
            if (x - from >= need) return true;
        }
        if (opens) {
            ++open[active[o++].edge->who];
        } else {
            --open[closes[c].who];
            wind[closes[c].who] += closes[c].dir;
            ++c;
        }
        prev = x;
    }
    return false;
}

}  // namespace

bool holds_no_disc(const Region& region, const std::vector<const Region*>& cuts, double radius) {
    if (region.empty()) return true;
    if (!(radius > 0) || !std::isfinite(radius)) return false;
    for (const Region* r : cuts)
        if (r == nullptr) return false;
    DiscExtent extent;
    if (!scan_extent(region, true, extent)) return false;
    for (const Region* r : cuts)
        if (!scan_extent(*r, false, extent)) return false;
    if (!(extent.y0 <= extent.y1)) return true;
    const double span = extent.span;
    // The operations' grids step up to about span x 2^-29: a margin of a
    // hundred steps and more covers their snapping.
    radius -= std::ldexp(span, -22);
    if (!(radius > 0)) return false;
    // A disc of radius r holds the rectangle 2 r / sqrt 5 wide and twice as
    // tall about its centre. The rectangle spans a whole band of height
    // 2 r / sqrt 5, which it crosses over its whole width without meeting an
    // edge: a band with no such stretch of its width in the area anywhere
    // rules the disc out. (That rectangle needs the fewest bands for a given
    // strip, level or upright, to be found thin: one under 0.89 r wide.)
    const double half_width = radius / std::sqrt(5.0);
    Bands bands;
    bands.y0 = extent.y0;
    bands.y1 = extent.y1;
    bands.h = 2 * half_width * (1 - 1e-9);
    const double rows = (bands.y1 - bands.y0) / bands.h;
    if (!(rows < 1e9)) return false;
    bands.nb = static_cast<std::size_t>(rows) + 1;
    std::vector<BandEdge> edges;
    edges.reserve(extent.count);
    std::size_t marks_total = 0;
    add_band_edges(region, 0, bands, edges, marks_total);
    for (std::size_t k = 0; k < cuts.size(); ++k)
        add_band_edges(*cuts[k], static_cast<std::uint32_t>(k + 1), bands, edges, marks_total);
    // Bands far finer than the edges cost more than the boolean operations
    // the test stands in for.
    if (marks_total > 64 * edges.size() + 4096) return false;
    std::sort(edges.begin(), edges.end(), [](const BandEdge& l, const BandEdge& r) { return l.first < r.first; });
    // Blocked ranges are widened far past the rounding of their ends.
    const double e = std::ldexp(std::max(span, 1.0), -30);
    // A stretch of a band lying wholly in the region and outside one cut at
    // least, as wide as the rectangle, may hold the disc.
    const double need = 2 * half_width - 4 * e;
    BandSweep sweep;
    sweep.wind.resize(cuts.size() + 1);
    sweep.open.resize(cuts.size() + 1);
    // The edges meeting the current band.
    std::vector<BandMark> active;
    std::size_t at = 0;
    for (std::size_t j = 0; j < bands.nb; ++j) {
        if (active.empty()) {
            if (at == edges.size()) break;
            j = std::max(j, edges[at].first);
        }
        std::erase_if(active, [j](const BandMark& m) { return m.edge->last < j; });
        while (at < edges.size() && edges[at].first == j) active.push_back({&edges[at++], 0.0, 0.0, 0.0, 0});
        mark_band(active, j, bands, e);
        if (band_has_stretch(active, sweep, cuts.empty(), need)) return false;
    }
    return true;
}

LayerSkins find_skins(std::size_t i, const std::vector<LayerWalls>& walls, std::uint64_t top_layers,
                      std::uint64_t bottom_layers, double w) {
    const std::size_t n = walls.size();
    auto inner = [&](std::size_t k) -> const Region& { return walls[k].inner; };
    auto outline = [&](std::size_t k) -> const Region& { return walls[k].outline; };
    LayerSkins s;
    if (i >= n) return s;
    const Region& here = inner(i);
    if (i == 0) {
        // The first layer stands on the bed: all of it is bottom skin, as it
        // is, however thin.
        if (bottom_layers > 0) s.bottom = here;
        s.area = s.bottom;
        return s;
    }
    if (here.empty()) return s;

    // `here` less what the layers i + dir, i + 2 dir, ... all share: all of
    // `here` once a layer runs off the plate or has no inner area. Taking
    // away their common part is taking away its part inside `here`, one
    // overlay fewer.
    auto raw_area = [&](std::uint64_t count, bool up) {
        Region c;
        const Region* cur = nullptr;
        for (std::uint64_t k = 1; k <= count; ++k) {
            if (up ? k >= n - i : k > i) return here;
            const Region& next = inner(up ? i + k : i - k);
            if (next.empty()) return here;
            if (cur == nullptr) {
                cur = &next;
                continue;
            }
            c = overlay_regions(*cur, next, BooleanRule::Intersection);
            cur = &c;
            // Nothing shared stays nothing.
            if (c.empty()) return here;
        }
        return cur == nullptr ? here : overlay_regions(here, *cur, BooleanRule::Difference);
    };

    // What of `here` lies open to the air within `count` layers up or down:
    // not under (or over) every one of their outlines. Outlines that each
    // clear all of `here` leave nothing open, so no boolean operation is run.
    auto exposed = [&](std::uint64_t count, bool up) {
        for (std::uint64_t k = 1; k <= count; ++k) {
            if (up ? k >= n - i : k > i) return here;
            if (outline(up ? i + k : i - k).empty()) return here;
        }
        bool clear = true;
        for (std::uint64_t k = 1; k <= count && clear; ++k)
            clear = covers_with_margin(outline(up ? i + k : i - k), here, kClearance);
        if (clear) return Region{};
        Region c;
        const Region* cur = nullptr;
        for (std::uint64_t k = 1; k <= count; ++k) {
            const Region& next = outline(up ? i + k : i - k);
            c = cur == nullptr ? next : overlay_regions(*cur, next, BooleanRule::Intersection);
            cur = &c;
            if (c.empty()) return here;
        }
        return overlay_regions(here, c, BooleanRule::Difference);
    };
    // The opening by 0.75 w keeps only points that far from the raw skin's
    // edges, less the mitre cut at a needle's tip (kMitreCut x 0.75 w from it):
    // when the raw area, here less what the `count` layers up (or down) all
    // share, holds no disc that wide, there is no skin on that side. The test
    // reads the layers' areas, so the raw area itself is not needed for it.
    const double reach = kMitreCut * 0.75 * w - kClearance;
    auto opens_to_nothing = [&](std::uint64_t count, bool up) {
        if (!(reach > 0) || !std::isfinite(reach)) return false;
        std::vector<const Region*> cuts;
        for (std::uint64_t k = 1; k <= count; ++k) {
            // A chain that runs off the plate or meets an empty layer shares
            // nothing: the raw area is all of `here`.
            if ((up ? k >= n - i : k > i) || inner(up ? i + k : i - k).empty()) {
                cuts.clear();
                break;
            }
            cuts.push_back(&inner(up ? i + k : i - k));
        }
        return holds_no_disc(here, cuts, reach);
    };
    // The skin on one side (up: the top) and the part of its raw area that
    // the opening and the area filter dropped where it lies open: a pin's
    // top, a narrow wall's top.
    auto one_side = [&](std::uint64_t count, bool up, Region& skin, Region& narrow) {
        const Region open = exposed(count, up);
        // Where some of the raw area lies open it is needed all the same:
        // the test would only spare the opening.
        if (open.empty() && opens_to_nothing(count, up)) return;
        const Region raw = raw_area(count, up);
        skin = overlap_opened_region(w, here, raw);
        if (raw.empty() || open.empty()) return;
        // What lies open lies in the raw area too (an inner area lies inside
        // its outline), so the open part of what the skin left is the open
        // area less the skin.
        narrow = overlay_regions(open, skin, BooleanRule::Difference);
    };

    Region narrow_top, narrow_bottom;
    if (top_layers > 0) one_side(top_layers, true, s.top, narrow_top);
    // Whether the `count` layers below, inner areas and outlines alike, each
    // hold all of `here` with a margin. Then the raw bottom is at most grid
    // slivers, which the opening and the area filter drop, and none of it
    // lies open: the layer has no bottom skin and no narrow bottom.
    auto carried = [&](std::uint64_t count) {
        if (count > i) return false;
        for (std::uint64_t k = 1; k <= count; ++k) {
            const Region& below = inner(i - k);
            const Region& out = outline(i - k);
            if (below.empty() || out.empty()) return false;
            if (!covers_with_margin(below, here, kClearance)) return false;
            if (!covers_with_margin(out, here, kClearance)) return false;
        }
        return true;
    };
    if (bottom_layers > 0 && !carried(bottom_layers)) one_side(bottom_layers, false, s.bottom, narrow_bottom);
    // Keep the top skin a bead away from islands enclosed by the layer's (or
    // the next layer's) main polygon.
    if (!s.top.empty() || !narrow_top.empty()) {
        const Region e = overlay_regions(keep_main_polygon(here),
                                         i + 1 < n ? keep_main_polygon(inner(i + 1)) : Region{},
                                         BooleanRule::Union);
        const Region g = offset_region(e, w);
        if (!g.empty()) {
            if (!s.top.empty()) s.top = overlay_regions(s.top, g, BooleanRule::Difference);
            if (!narrow_top.empty()) narrow_top = overlay_regions(narrow_top, g, BooleanRule::Difference);
        }
    }
    s.area = overlay_regions(s.top, s.bottom, BooleanRule::Union);
    if (!narrow_top.empty() || !narrow_bottom.empty()) {
        // A narrow side lies outside its own skin: with no skin and no narrow
        // part on the other side, nothing is taken from it.
        const bool alone = narrow_top.empty() ? s.top.empty() : narrow_bottom.empty() && s.bottom.empty();
        const Region raw = overlay_regions(narrow_top, narrow_bottom, BooleanRule::Union);
        const Region narrow =
            open_region(alone ? raw : overlay_regions(raw, s.area, BooleanRule::Difference), kNarrowSliver);
        if (region_area(narrow) > kNarrowSliver * kNarrowSliver) s.narrow = narrow;
    }
    return s;
}

namespace {

// One smoothed, simplified, explicitly closed loop from a contour; false when
// fewer than 3 points are left.
bool closed_loop(const Contour& contour, double tol, Polyline& out) {
    out = simplify_polyline(smooth_contour(contour, true, tol), tol);
    if (out.size() < 3) return false;
    const Point& a = out.front();
    const Point& b = out.back();
    if (point_distance(a, b) > kCoincide) out.push_back(a);
    return true;
}

void add_outer_loops(const Region& region, double tol, std::vector<Polyline>& loops) {
    Polyline loop;
    for (const Polygon& poly : region)
        if (!poly.empty() && poly[0].size() >= 3 && closed_loop(poly[0], tol, loop))
            loops.push_back(std::move(loop));
}

Toolpath skin_loop_toolpath(Polyline loop, double width) {
    Toolpath t;
    t.points = std::move(loop);
    t.width = width;
    t.closed = true;
    t.role = Role::Shape;
    return t;
}

}  // namespace

Region overlap_opened_region(double width, const Region& a, const Region& b) {
    const Region opened = open_region(b, 0.75 * width);
    if (opened.empty()) return {};
    Region x = overlay_regions(opened, a, BooleanRule::Intersection);
    const double least = (3 * width) * (3 * width);
    Region out;
    for (Polygon& poly : x)
        if (region_area(poly) > least) out.push_back(std::move(poly));
    return out;
}

Region sparse_area(const Region& inner, const LayerSkins& skins) {
    const Region sparse = overlay_regions(inner, skins.area, BooleanRule::Difference);
    if (skins.narrow.empty()) return sparse;
    return overlay_regions(sparse, skins.narrow, BooleanRule::Difference);
}

SkinLoops make_skin_loops(const Region& area, double width, std::size_t passes) {
    SkinLoops out;
    if (!(width > 0)) {
        out.left = area;
        return out;
    }
    const double tol = nan_min(0.05, nan_max(0.015, 0.03 * width));
    Region cur = area;
    for (std::size_t r = 0; r < passes; ++r) {
        add_outer_loops(offset_region(cur, -width / 2), tol, out.loops);
        for (const Polygon& poly : cur)
            for (std::size_t h = 1; h < poly.size(); ++h) {
                if (poly[h].size() < 3) continue;
                // The hole as a filled shape: holes are stored clockwise, and
                // growing a clockwise contour would shrink it as a hole does.
                Contour filled = poly[h];
                if (signed_area(filled) < 0) std::reverse(filled.begin(), filled.end());
                add_outer_loops(offset_region(Region{Polygon{std::move(filled)}}, width / 2), tol,
                                out.loops);
            }
        cur = offset_region(cur, -width);
        if (cur.empty() && r + 1 < passes) break;
    }
    out.left = std::move(cur);
    return out;
}

std::uint64_t fill_skin_lines(std::vector<Toolpath>& out, const Config& config, const Region& left,
                              const Region& bottom, double width, double angle, double layer_height,
                              double& makeup_mm3) {
    if (left.empty()) return 0;
    const Region link = offset_region(left, 0.05);
    const double spacing = 0.92 * width;
    const Region parts[2] = {overlay_regions(left, bottom, BooleanRule::Intersection),
                             overlay_regions(left, bottom, BooleanRule::Difference)};
    const Role roles[2] = {Role::Bottom, Role::Top};
    std::uint64_t made_up = 0;
    for (int k = 0; k < 2; ++k) {
        if (parts[k].empty()) continue;
        // Lines fitted to the part's edges: anchored at its box, one edge
        // parallel to the lines kept an open stripe up to 0.21 mm wide.
        double used = spacing;
        std::vector<Polyline> lines = make_fitted_lines(parts[k], spacing, angle, width, used);
        if (config.print.monotonic) lines = order_fill_lines(std::move(lines), angle);
        made_up += link_fill_lines(out, config, std::move(lines), parts[k], link, roles[k], width,
                                   used, angle, layer_height, makeup_mm3);
    }
    return made_up;
}

std::vector<Toolpath> make_skin_toolpaths(std::size_t layer, const LayerSkins& skins,
                                          const Config& config, double angle, double layer_height,
                                          FillCounters& counters, const Region* sparse_below) {
    std::vector<Toolpath> out;
    if (skins.area.empty()) return out;
    const bool first = layer == 0;
    const double w = first ? config.print.width_first : config.print.width_infill;
    SkinLoops loops = make_skin_loops(skins.area, w, first ? 3 : 2);
    // A skin's edge that borders the sparse area of its own layer stands,
    // on a slope, over the sparse area of the layer below: a loop there
    // prints over the void. Lines across the skin bridge it from its
    // supported part instead.
    // A loop along the walls lies half a bead in from the sparse area's edge
    // below when the outline does not move: the margin keeps it clear of
    // that edge, where the clipping would cut at random. Slivers under half
    // a bead wide are left to the loop: most of its bead stands on plastic,
    // and each would otherwise become a run of short lines.
    Region over;
    if (!first && sparse_below != nullptr && !sparse_below->empty()) {
        // Only the sparse area near the skin counts, and the erosion reads no
        // further than a bead or two: the rest is cut away first, a contour at
        // a time, which keeps every point's winding inside the box.
        const Bounds near_box = grown_bounds(region_box(skins.area), 2.0 + 4 * w);
        const bool cut = bounds_finite(near_box);
        const Region near = cut ? cut_region_to_box(*sparse_below, near_box) : Region{};
        const Region& below = cut ? near : *sparse_below;
        over = open_region(
            overlay_regions(skins.area, offset_region(below, -0.6 * w), BooleanRule::Intersection), w / 4);
    }
    if (over.empty()) {
        out.reserve(loops.loops.size());
        for (Polyline& loop : loops.loops) out.push_back(skin_loop_toolpath(std::move(loop), w));
        counters.short_fill_runs += fill_skin_lines(out, config, loops.left, skins.bottom, w, angle,
                                                    layer_height, counters.makeup_mm3);
        return out;
    }
    const Region keep = overlay_regions(offset_region(skins.area, w), over, BooleanRule::Difference);
    for (Polyline& loop : loops.loops)
        for (Polyline& piece : clip_lines_to_region({loop}, keep)) {
            if (piece.size() < 2) continue;
            const bool whole = piece == loop;
            Toolpath t = skin_loop_toolpath(std::move(piece), w);
            t.closed = whole;
            out.push_back(std::move(t));
        }
    const Region lines = overlay_regions(loops.left, over, BooleanRule::Union);
    counters.short_fill_runs +=
        fill_skin_lines(out, config, lines, skins.bottom, w, angle, layer_height, counters.makeup_mm3);
    return out;
}

std::vector<Toolpath> make_ironing_passes(std::size_t layer, const Region& top_skin,
                                          const Region* next_inner, const Print& print,
                                          double angle) {
    std::vector<Toolpath> out;
    if (!print.ironing || layer == 0 || top_skin.empty()) return out;
    // Only what stays open to the nozzle: the layer above covers the rest.
    const Region area = next_inner != nullptr
                            ? overlay_regions(top_skin, *next_inner, BooleanRule::Difference)
                            : top_skin;
    const Region open = open_region(area, 0.75 * print.width_infill);
    const double spacing = nan_max(print.ironing_spacing, 0.05);
    const double flow = nan_min(1.0, nan_max(0.0, print.ironing_flow));
    const double speed =
        nan_min(1.0, nan_max(0.05, print.ironing_speed / nan_max(print.speed_top, 1.0)));
    for (Polyline& line : make_parallel_lines(open, spacing, angle + 90)) {
        if (line.size() < 2) continue;
        Toolpath t;
        t.points = std::move(line);
        t.width = print.width_infill;
        t.width_factor = flow;
        t.speed_factor = speed;
        t.role = Role::Top;
        out.push_back(std::move(t));
    }
    return out;
}
