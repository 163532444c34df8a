// Slope mode: zones and runs from the outlines, then one tilted uphill pass
// per accepted run.
#include "npp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "infill.hpp"
#include "stepup.hpp"
#include "text.hpp"

namespace {

// tan 55° and tan 3°: a strip narrower than h / tan 55° is a wall, one wider
// than h / tan 3° is a flat top.
constexpr double kTan55 = 1.4281480067421144;
constexpr double kTan3 = 0.05240777928304121;
// Bodies that a tilted pass must avoid are grown by this much before the
// exposed strip is measured.
constexpr double kMainGrow = 1.2;
constexpr double kOpen = 0.22;
constexpr double kMinZoneArea = 6.0;    // mm²
constexpr double kMinFirstArea = 4.0;   // mm², of the first zone of a run
constexpr double kMinFillArea = 2.0;    // mm², else the fill area is the union itself
constexpr double kClosedGap = 0.08;     // mm, a line whose ends are this close is a loop
constexpr double kFlatStep = 0.03;      // mm of z per step that still counts as flat
constexpr double kMinRise = 0.04;       // mm, flatter pieces are dropped
constexpr double kLiftedAbove = 0.05;   // mm above the surface counts as lifted
// Plastic above that does not overlap the slope's box may stand taller than
// its layer; assume the toolhead block's height on top of it.
constexpr double kFarObstacleExtra = 5.5;
// The strips of neighbouring layers share an edge, but the Boolean work that
// cuts and opens them snaps each to its own grid, which can leave a gap of a
// few grid steps (about 1e-8 mm) between their boxes; boxes this close touch.
constexpr double kTouchSlack = 1e-3;
// The point tests skip a box only with this margin, so rounding at the box
// edge can never change an answer.
constexpr double kBoxMargin = 1e-6;

// Box of the points of the contours, as region_box takes them; the zero box
// when there are none.
Bounds polygon_box(const Polygon& poly) {
    std::optional<Bounds> box;
    for (const Contour& c : poly)
        for (const Point& p : c) {
            if (box) {
                stretch_bounds(*box, p);
            } else {
                box = Bounds{p, p};
            }
        }
    return box.value_or(Bounds{});
}

bool far_outside(const Bounds& b, const Point& p) {
    return p.x < b.min.x - kBoxMargin || p.x > b.max.x + kBoxMargin || p.y < b.min.y - kBoxMargin ||
           p.y > b.max.y + kBoxMargin;
}

// Closed intervals on both axes, with the slack on one side only (not
// bounds_meet of grown boxes, which rounds differently).
bool boxes_touch(const Bounds& a, const Bounds& b) {
    return a.min.x <= b.max.x + kTouchSlack && b.min.x <= a.max.x + kTouchSlack &&
           a.min.y <= b.max.y + kTouchSlack && b.min.y <= a.max.y + kTouchSlack;
}

bool is_infill(Role r) { return r == Role::Solid || r == Role::Top || r == Role::Sparse; }

// A zone a run may hold: its strip neither as narrow as a wall nor as wide
// as a flat top.
bool zone_qualifies(const Region& zone, const ZoneMeasure& m, double h) {
    return !zone.empty() && m.width >= h / kTan55 && m.width <= h / kTan3;
}

// Splits one line of the pass into monotone pieces that share their turning
// points, each turned uphill.
void split_monotone(std::vector<SlopePiece>& pieces, const std::vector<Point>& points,
                    const std::vector<double>& z) {
    const std::size_t count = points.size();
    std::size_t start = 0;
    int dir = 0;
    for (std::size_t k = 1; k < count; ++k) {
        const double dz = z[k] - z[k - 1];
        const int step = dz > kFlatStep ? 1 : dz < -kFlatStep ? -1 : 0;
        if (step == 0) continue;
        if (dir != 0 && step != dir) {
            push_uphill_run(pieces, points, z, start, k, dir);
            start = k - 1;
        }
        // The new piece holds this step, so it takes the step's direction.
        dir = step;
    }
    push_uphill_run(pieces, points, z, start, count, dir);
}

// A line whose ends meet is a loop: start it at its lowest point so it climbs
// from there.
void open_loop_at_lowest(std::vector<Point>& points, std::vector<double>& z) {
    if (point_distance(points.front(), points.back()) >= kClosedGap) return;
    const auto low = static_cast<std::size_t>(std::min_element(z.begin(), z.end()) - z.begin());
    std::rotate(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(low), points.end());
    std::rotate(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(low), z.end());
    if (points.size() > 2 && point_distance(points.front(), points.back()) < kClosedGap) {
        points.pop_back();
        z.pop_back();
    }
}

bool all_finite(const std::vector<double>& z) {
    return std::all_of(z.begin(), z.end(), [](double v) { return std::isfinite(v); });
}

// Slack for the band pruning, far above the rounding of the band bounds.
constexpr double kBandSlack = 1e-6;

std::size_t band_of(const EdgeBands& eb, double y) {
    const std::size_t last = eb.starts.size() - 2;
    const double f = (y - eb.y0) / eb.band;
    if (!(f > 0.0)) return 0;  // NaN too
    if (f >= static_cast<double>(last)) return last;
    return static_cast<std::size_t>(f);
}

// The even-odd step of `is_point_in_region` for one edge.
void cross(const EdgeBands::Edge& e, const Point& p, bool& inside) {
    if ((e.a.y > p.y) != (e.b.y > p.y)) {
        const double xs = e.a.x + (e.b.x - e.a.x) * (p.y - e.a.y) / (e.b.y - e.a.y);
        if (xs > p.x) inside = !inside;
    }
}

void measure(const EdgeBands::Edge& e, const Point& p, double& best) {
    if (!e.measured) return;
    // A band spans the whole width and may be tall: an edge lying farther
    // off along x or y than the best so far cannot come nearer.
    const double gap = std::max({std::min(e.a.x, e.b.x) - p.x, p.x - std::max(e.a.x, e.b.x),
                                 std::min(e.a.y, e.b.y) - p.y, p.y - std::max(e.a.y, e.b.y)});
    if (gap > best + kBandSlack) return;
    const double d = measure_segment_distance(p.x, p.y, e.a, e.b);
    if (d < best) best = d;  // NaN never wins
}

bool in_zone(const SlopeSurface& sf, std::size_t i, const Point& p) {
    if (sf.index && i - sf.first < sf.index->zones.size()) {
        const EdgeBands& zone = sf.index->zones[i - sf.first];
        // What is_point_in_bands answers off the box of closed contours,
        // without the call: most zones of a run lie elsewhere.
        if (zone.always.empty() && (zone.slots.empty() || far_outside(zone.box, p))) return false;
        return is_point_in_bands(zone, p);
    }
    return is_point_in_region(sf.zones[i], p.x, p.y);
}

double outline_distance(const SlopeSurface& sf, std::size_t i, const Point& p) {
    if (sf.index && i >= sf.first && i - sf.first < sf.index->outlines.size())
        return measure_bands_distance(sf.index->outlines[i - sf.first], p);
    return measure_contour_distance(p.x, p.y, sf.outlines[i]);
}

// Outline i minus outline i + 1, away from the main body's enclosed polygons:
// the strip a zone is opened from.
Region exposed_strip(const std::vector<Region>& outlines, std::size_t i) {
    Region d = overlay_regions(outlines[i], outlines[i + 1], BooleanRule::Difference);
    if (d.empty()) return d;
    const Region main = keep_main_polygon(outlines[i]);
    if (!main.empty()) d = overlay_regions(d, offset_region(main, kMainGrow), BooleanRule::Difference);
    return d;
}

// Opening only takes area away, so a strip this much under the least zone
// area cannot open into a zone. The slack covers the round joins' chords,
// which may stand a few micrometres proud of a hollow corner.
constexpr double kOpenAreaSlack = 0.05;  // mm²

bool may_hold_zone(const Region& strip) {
    return !strip.empty() && region_area(strip) >= kMinZoneArea - kOpenAreaSlack;
}

Region opened_zone(Region strip) {
    Region d = open_region(strip, kOpen);
    if (region_area(d) >= kMinZoneArea) return d;
    return {};
}

struct Conversion {
    // Per layer s..e, the indices of the infill toolpaths the pass replaces.
    std::vector<std::vector<std::size_t>> removed;
    std::vector<Toolpath> paths;  // the tilted pass, in the order made
};

// The pass meets the plastic it is laid on. A bead metered for a full layer
// needs at least half a layer of room under the nozzle or it ploughs.
constexpr double kMinGapShare = 0.5;
// Room kept above that half layer against rounding of the map.
constexpr double kGapSlack = 0.02;  // mm
// Steepest extruding move of a pass: tan 15°. The flat face around a 0.4 mm
// bore reaches about 0.5 mm ahead of the bore's centre; climbing at angle a
// its leading edge drops 0.5 tan a into the plastic ahead, and at 15° that is
// 0.13 mm, under half of the 0.28 mm default layer. Steeper climbs scrape.
constexpr double kMaxClimb = 0.2679491924311227;
// Under-map cell and the samples along a pass, mm.
constexpr double kUnderCell = 0.1;
constexpr double kSettleStep = 0.5;
// A bead covers the cells within its half width; widened by one coarse cell
// diagonal (0.2 mm cells) so no replay on a coarser map finds plastic the
// map missed.
constexpr double kBeadSlack = 0.15;
// Layers this far below the slope's foot cannot reach a pass.
constexpr double kUnderDepth = 2.0;  // mm
// Parts of a pass left between the later paths that cross it are dropped
// when shorter than this: a crumb prints worse than the gap it fills.
constexpr double kMinClippedRun = 1.0;  // mm
// Bead segments laid into the standing map between two looks at whether the
// pass's first piece already meets them.
constexpr std::size_t kLaidBetweenChecks = 256;

// Calls f(a, za, b, zb) for every segment of a toolpath at its own heights,
// the closing segment of a loop included.
template <class F>
void for_each_segment(const Toolpath& t, double z, F&& f) {
    const std::size_t n = t.points.size();
    if (n < 2) return;
    const bool own = t.z && !t.z->empty();
    auto zk = [&](std::size_t k) { return own ? (k < t.z->size() ? (*t.z)[k] : t.z->front()) : z; };
    for (std::size_t k = 1; k < n; ++k) f(t.points[k - 1], zk(k - 1), t.points[k], zk(k));
    if (t.closed) f(t.points[n - 1], zk(n - 1), t.points[0], zk(0));
}

// Lays the toolpaths of layers s..e (the removed ones left out), and of the
// layers under them down to kUnderDepth below the slope's foot, into `lay`.
template <class Lay>
void lay_standing(const std::vector<Layer>& layers, const std::vector<double>& tops,
                  const Conversion& conv, std::size_t s, std::size_t e, double floor_z,
                  const Bounds& area, Lay&& lay) {
    for (std::size_t j = e + 1; j-- > 0;) {
        if (j < s && !(tops[j] > floor_z)) break;
        const std::vector<Toolpath>& paths = layers[j].toolpaths;
        const std::vector<std::size_t>* gone = j >= s ? &conv.removed[j - s] : nullptr;
        std::size_t g = 0;
        for (std::size_t k = 0; k < paths.size(); ++k) {
            if (gone && g < gone->size() && (*gone)[g] == k) {
                ++g;
                continue;
            }
            const Toolpath& t = paths[k];
            if (t.points.size() < 2 || !bounds_meet(toolpath_box(t), area)) continue;
            lay(t, tops[j]);
        }
    }
}

// Cuts a piece at most kSettleStep apart.
void resample(Toolpath& t) {
    std::vector<Point> pts{t.points.front()};
    std::vector<double> zs{t.z->front()};
    for (std::size_t k = 1; k < t.points.size(); ++k) {
        const Point a = t.points[k - 1], b = t.points[k];
        const double za = (*t.z)[k - 1], zb = (*t.z)[k];
        const double len = point_distance(a, b);
        const std::size_t n = static_cast<std::size_t>(std::clamp(std::ceil(len / kSettleStep), 1.0, 4000.0));
        for (std::size_t g = 1; g <= n; ++g) {
            const double f = static_cast<double>(g) / static_cast<double>(n);
            pts.push_back({a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f});
            zs.push_back(za + (zb - za) * f);
        }
    }
    t.points = std::move(pts);
    t.z = std::move(zs);
}

// Drops the samples that lie on the straight 3D line between their kept
// neighbours, so a piece nothing raised keeps its own vertices.
void drop_straight_samples(Toolpath& t) {
    std::vector<double>& z = *t.z;
    const std::size_t n = t.points.size();
    if (n < 3) return;
    std::vector<Point> pts{t.points.front()};
    std::vector<double> zs{z.front()};
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const Point a = pts.back(), b = t.points[k], c = t.points[k + 1];
        const double ac = point_distance(a, c);
        const double cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        const double f = ac > 0.0 ? point_distance(a, b) / ac : 0.0;
        const bool straight = ac > 0.0 && std::abs(cross) <= 1e-9 * ac && f <= 1.0 &&
                              std::abs(zs.back() + (z[k + 1] - zs.back()) * f - z[k]) <= 1e-9;
        if (straight) continue;
        pts.push_back(b);
        zs.push_back(z[k]);
    }
    pts.push_back(t.points.back());
    zs.push_back(z.back());
    t.points = std::move(pts);
    z = std::move(zs);
}

// The plastic standing under a pass on the kUnderCell grid, laid a tile at
// a time when the pass first reads there: most passes that fail, fail on
// their first pieces and never need the rest. Every bead reaching a tile is
// laid into it whole, so a cell reads as with everything laid at once.
class UnderMap {
public:
    UnderMap(const std::vector<Layer>& layers, const std::vector<double>& tops, const Conversion& conv,
             std::size_t s, std::size_t e, const Bounds& near)
        : grid_(near, kUnderCell) {
        lay_standing(layers, tops, conv, s, e, tops[s] - kUnderDepth, near,
                     [&](const Toolpath& t, double z) { beads_.push_back({&t, z, toolpath_box(t)}); });
        tiles_x_ = (grid_.nx + kTile - 1) / kTile;
        laid_.assign(tiles_x_ * ((grid_.ny + kTile - 1) / kTile), false);
    }

    // Equal to HeightGrid::at on the whole grid.
    double at(double x, double y) {
        if (grid_.top.empty()) return HeightGrid::kNothing;
        const double fx = std::floor((x - grid_.x0) / grid_.cell), fy = std::floor((y - grid_.y0) / grid_.cell);
        if (!(fx >= 0.0) || !(fx < static_cast<double>(grid_.nx)) || !(fy >= 0.0) ||
            !(fy < static_cast<double>(grid_.ny)))
            return HeightGrid::kNothing;
        const std::size_t tile = static_cast<std::size_t>(fy) / kTile * tiles_x_ + static_cast<std::size_t>(fx) / kTile;
        if (!laid_[tile]) lay_tile(tile);
        return grid_.at(x, y);
    }

private:
    static constexpr std::size_t kTile = 32;  // cells a side

    struct Bead {
        const Toolpath* path;
        double z;
        Bounds box;
    };

    void lay_tile(std::size_t tile) {
        laid_[tile] = true;
        const std::size_t i0 = tile % tiles_x_ * kTile, j0 = tile / tiles_x_ * kTile;
        const std::size_t i1 = std::min(i0 + kTile, grid_.nx) - 1, j1 = std::min(j0 + kTile, grid_.ny) - 1;
        const Bounds cells{{grid_.x0 + static_cast<double>(i0) * grid_.cell, grid_.y0 + static_cast<double>(j0) * grid_.cell},
                           {grid_.x0 + static_cast<double>(i1 + 1) * grid_.cell,
                            grid_.y0 + static_cast<double>(j1 + 1) * grid_.cell}};
        for (const Bead& b : beads_) {
            const Toolpath& t = *b.path;
            const double r = t.width * t.width_factor / 2 + kBeadSlack;
            // A bead reaches no further than r from its points, a cell more
            // for rounding. The box of a path starting with a point that is
            // not a number says nothing: such a path is always laid.
            const bool boxed = std::isfinite(t.points[0].x) && std::isfinite(t.points[0].y);
            if (boxed && !bounds_meet(grown_bounds(b.box, std::fabs(r) + grid_.cell), cells)) continue;
            for_each_segment(t, b.z, [&](Point a, double za, Point q, double zq) {
                const double len = point_distance(a, q);
                const std::size_t n = static_cast<std::size_t>(std::clamp(std::ceil(len / kUnderCell), 1.0, 1e5));
                grid_.raise_line_within(a, q, n, r, std::max(za, zq), i0, i1, j0, j1);
            });
        }
    }

    HeightGrid grid_;
    std::vector<Bead> beads_;
    std::size_t tiles_x_ = 0;
    std::vector<bool> laid_;
};

// The highest plastic under the segment's centre line, kNothing where none.
template <class Map>
double under_segment(Map& under, Point a, Point b) {
    const double len = point_distance(a, b);
    const std::size_t n = static_cast<std::size_t>(std::clamp(std::ceil(len / (kUnderCell / 2)), 1.0, 1e5));
    double best = HeightGrid::kNothing;
    for (std::size_t v = 0; v <= n; ++v) {
        const double f = static_cast<double>(v) / static_cast<double>(n);
        const Point p{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
        best = std::max(best, under.at(p.x, p.y));
    }
    return best;
}

// What prints over a pass after it: the paths of the layers above its own
// (its own layer's paths all print before it, as a tilted pass closes its
// Job), their segments bucketed on a coarse grid. Layers are laid only as
// high as the pass reaches: one whose paths stand a full gap above the pass
// cannot plough it. Distances are exact, so beads lying side by side with
// the pass (the walls of the layer above) do not count as passing over it.
class LaterMap {
public:
    LaterMap(const std::vector<Layer>& layers, const std::vector<double>& tops, std::size_t e,
             const Bounds& near, double reach)
        : layers_(layers), tops_(tops), next_(e + 1), near_(grown_bounds(near, reach)), reach_(reach) {
        nx_ = cells_along(near_.max.x - near_.min.x);
        ny_ = cells_along(near_.max.y - near_.min.y);
        buckets_.resize(nx_ * ny_);
    }

    // Lays every layer whose top lies under z; layers rise, so the rest
    // stand higher still.
    void lay_under(double z) {
        const std::size_t n = std::min(layers_.size(), tops_.size());
        for (; next_ < n && tops_[next_] < z; ++next_)
            for (const Toolpath& t : layers_[next_].toolpaths) {
                if (t.points.size() < 2 || !bounds_meet(toolpath_box(t), near_)) continue;
                for_each_segment(t, tops_[next_], [&](Point a, double za, Point b, double zb) {
                    const Bounds box{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
                    if (!bounds_meet(box, near_)) return;
                    const std::size_t k = segments_.size();
                    segments_.push_back({a, b, std::min(za, zb)});
                    visit(box, [&](std::vector<std::size_t>& bucket) { bucket.push_back(k); });
                });
            }
    }

    // The lowest nozzle of the later segments passing within reach of the
    // segment a-b, +infinity where none does.
    double lowest_over(Point a, Point b) {
        double low = std::numeric_limits<double>::infinity();
        const Bounds box = grown_bounds({{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}},
                                        reach_);
        ++stamp_;
        visit(box, [&](std::vector<std::size_t>& bucket) {
            for (std::size_t k : bucket) {
                Segment& g = segments_[k];
                if (g.stamp == stamp_ || !(g.z < low)) continue;
                g.stamp = stamp_;
                if (segment_gap(a, b, g.a, g.b) <= reach_) low = g.z;
            }
        });
        return low;
    }

private:
    struct Segment {
        Point a;
        Point b;
        double z;
        std::size_t stamp = 0;
    };

    static constexpr double kCell = 1.0;  // mm

    static std::size_t cells_along(double span) {
        return static_cast<std::size_t>(std::clamp(std::ceil(span / kCell), 1.0, 4096.0));
    }

    static double segment_gap(Point a, Point b, Point c, Point d) {
        auto side = [](Point p, Point q, Point r) { return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x); };
        const double d1 = side(a, b, c), d2 = side(a, b, d), d3 = side(c, d, a), d4 = side(c, d, b);
        if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return 0.0;
        return std::min({measure_segment_distance(a.x, a.y, c, d), measure_segment_distance(b.x, b.y, c, d),
                         measure_segment_distance(c.x, c.y, a, b), measure_segment_distance(d.x, d.y, a, b)});
    }

    // Calls f on every bucket the box meets; boxes off the grid or not made
    // of numbers meet none.
    template <class F>
    void visit(const Bounds& box, F&& f) {
        if (!bounds_meet(box, near_)) return;
        auto index = [](double v, double lo, std::size_t n) {
            const double c = std::floor((v - lo) / kCell);
            return static_cast<std::size_t>(std::clamp(c, 0.0, static_cast<double>(n - 1)));
        };
        const std::size_t i0 = index(box.min.x, near_.min.x, nx_), i1 = index(box.max.x, near_.min.x, nx_);
        const std::size_t j0 = index(box.min.y, near_.min.y, ny_), j1 = index(box.max.y, near_.min.y, ny_);
        for (std::size_t j = j0; j <= j1; ++j)
            for (std::size_t i = i0; i <= i1; ++i) f(buckets_[j * nx_ + i]);
    }

    const std::vector<Layer>& layers_;
    const std::vector<double>& tops_;
    std::size_t next_;
    Bounds near_;
    double reach_;
    std::size_t nx_ = 1, ny_ = 1;
    std::vector<std::vector<std::size_t>> buckets_;
    std::vector<Segment> segments_;
    std::size_t stamp_ = 0;
};

// Splits a settled piece where a later path would pass less than `gap` over
// it; pieces shorter than kMinClippedRun are left out. Adds the length taken
// away to `clipped`.
std::vector<Toolpath> clip_under_later(Toolpath t, LaterMap& later, double gap, double& clipped) {
    const std::size_t n = t.points.size();
    bool all = true;
    std::vector<bool> clear(n, true);  // segment k - 1 .. k
    {
        const std::vector<double>& z = *t.z;
        double zmax = -std::numeric_limits<double>::infinity();
        for (double v : z) zmax = std::max(zmax, v);
        later.lay_under(zmax + gap);
        for (std::size_t k = 1; k < n; ++k) {
            clear[k] = std::max(z[k - 1], z[k]) <= later.lowest_over(t.points[k - 1], t.points[k]) - gap;
            all = all && clear[k];
        }
    }
    std::vector<Toolpath> parts;
    if (all) {
        parts.push_back(std::move(t));
        return parts;
    }
    // `t` keeps the fields every part shares, with empty lists.
    std::vector<Point> points;
    std::vector<double> zs;
    points.swap(t.points);
    zs.swap(*t.z);
    for (std::size_t k = 1; k < n;) {
        if (!clear[k]) {
            clipped += point_distance(points[k - 1], points[k]);
            ++k;
            continue;
        }
        const std::size_t first = k - 1;
        while (k < n && clear[k]) ++k;
        Toolpath part = t;
        part.points.assign(points.begin() + static_cast<std::ptrdiff_t>(first),
                           points.begin() + static_cast<std::ptrdiff_t>(k));
        part.z->assign(zs.begin() + static_cast<std::ptrdiff_t>(first), zs.begin() + static_cast<std::ptrdiff_t>(k));
        const double len = polyline_length(part);
        if (len < kMinClippedRun)
            clipped += len;
        else
            parts.push_back(std::move(part));
    }
    return parts;
}

// Fits the pass to the plastic standing when it prints (the toolpaths of
// layers s..e, whichever island they belong to, at their own heights): every
// point at least half a layer above the plastic under it, no extruding move
// climbing or falling more steeply than kMaxClimb, and no sample where the toolhead meets standing
// plastic. Points only ever rise. Where a path of a later layer would pass
// less than that gap over the pass, the pass is cut away; `clipped` gets the
// length cut. False when the pass cannot be made so.
bool settle_pass(std::vector<Toolpath>& paths, const std::vector<Layer>& layers,
                 const std::vector<double>& tops, const Conversion& conv, std::size_t s,
                 std::size_t e, double h, double& clipped) {
    if (paths.empty()) return true;
    Bounds box = toolpath_box(paths.front());
    double zmin = std::numeric_limits<double>::infinity();
    for (const Toolpath& t : paths) {
        box = bounds_union(box, toolpath_box(t));
        for (double z : *t.z) zmin = std::min(zmin, z);
    }
    if (!std::isfinite(zmin)) return false;

    const Bounds near = grown_bounds(box, 1.0);
    UnderMap under(layers, tops, conv, s, e, near);

    // The toolhead: what stands within the body's reach, tall enough to matter.
    // Made when the first piece is ready for it: a pass failing before that
    // never needs it.
    const ToolheadShape shape;
    const double reach = std::max(shape.body_width, shape.body_depth) / 2 + 1.0;
    const Bounds wide = grown_bounds(box, reach);
    std::optional<StandingMap> standing;
    const double matters = zmin + shape.block_bottom;
    // Lays what stands; false once `first` (the pass's first settled piece)
    // meets the plastic laid so far. Cells only rise, so a piece meeting part
    // of the plastic meets all of it: a pass that fails on its first piece,
    // as most do, stops laying there.
    auto make_standing = [&](const Toolpath& first) {
        standing.emplace(wide);
        const std::vector<double>& fz = *first.z;
        auto first_hits = [&]() {
            for (std::size_t k = 1; k < first.points.size(); ++k)
                if (standing->move_hits(first.points[k - 1], fz[k - 1], first.points[k], fz[k])) return true;
            return false;
        };
        bool hit = false;
        std::size_t laid = 0;
        auto lay_tall = [&](const Toolpath& t, double z) {
            if (hit) return;
            const double r = t.width * t.width_factor / 2;
            for_each_segment(t, z, [&](Point a, double za, Point b, double zb) {
                if (std::max(za, zb) > matters) {
                    standing->lay(a, za, b, zb, r);
                    ++laid;
                }
            });
            if (laid >= kLaidBetweenChecks) {
                laid = 0;
                hit = first_hits();
            }
        };
        lay_standing(layers, tops, conv, s, e, matters, wide, lay_tall);
        // Another island may already stand higher: the scheduler lets one run up
        // to kIslandLeadLimit ahead, and which one does is decided only later. Paths
        // of the layers above that lie clear of the pass's own island (its box
        // grown by the island grouping's 1.5 mm) count as standing.
        const Bounds own_island = grown_bounds(box, 1.5);
        for (std::size_t j = e + 1; j < layers.size() && j < tops.size() && tops[j] <= tops[e] + kIslandLeadLimit; ++j)
            for (const Toolpath& t : layers[j].toolpaths) {
                if (hit) break;
                if (t.points.size() < 2) continue;
                const Bounds tb = toolpath_box(t);
                if (bounds_meet(tb, wide) && !bounds_meet(tb, own_island)) lay_tall(t, tops[j]);
            }
        return !hit;
    };

    const double gap = kMinGapShare * h + kGapSlack;
    HeightGrid own(near, kUnderCell);  // the pass's beads so far
    // A later nozzle ploughs the pass where its centre line lies over the
    // pass's bead: within the bead's half width, and a little more so a
    // replay on coarser cells finds nothing the map missed.
    LaterMap later(layers, tops, e, near, paths.front().width * paths.front().width_factor / 2 + kBeadSlack);
    std::vector<double> below;         // per segment of a piece, the plastic under it
    std::vector<Toolpath> kept;
    // The rest of the settling of one piece, or of one part of it left by
    // the later paths; true when it may print. Kept parts go to `kept`.
    auto settle_part = [&](Toolpath& t) {
        std::vector<double>& z = *t.z;
        // Pieces of one line meet at its turning points: each bead ends
        // where the pass's earlier beads begin, so neither runs over the other
        // whichever the printer lays first.
        while (t.points.size() >= 2 && under_segment(own, t.points[0], t.points[1]) != HeightGrid::kNothing) {
            t.points.erase(t.points.begin());
            z.erase(z.begin());
        }
        while (t.points.size() >= 2 &&
               under_segment(own, t.points[t.points.size() - 2], t.points.back()) != HeightGrid::kNothing) {
            t.points.pop_back();
            z.pop_back();
        }
        for (std::size_t k = 1; k < t.points.size(); ++k)
            if (under_segment(own, t.points[k - 1], t.points[k]) != HeightGrid::kNothing) return false;
        // Neighbouring lines of the pass lie a bead apart: no slack here.
        const double r = t.width * t.width_factor / 2;
        for_each_segment(t, 0.0, [&](Point a, double za, Point b, double zb) {
            const double len = point_distance(a, b);
            const std::size_t m = static_cast<std::size_t>(std::clamp(std::ceil(len / kUnderCell), 1.0, 1e5));
            own.raise_line(a, b, m, r, std::max(za, zb));
        });
        drop_straight_samples(t);
        // Each piece, once settled, meets what stands then: the plastic and
        // the pass's pieces before it. The checks only ever reject, so taking
        // them piece by piece answers as taking them after all pieces.
        if (t.points.size() < 2) return true;
        if (!standing && !make_standing(t)) return false;
        for (std::size_t k = 1; k < t.points.size(); ++k)
            if (standing->move_hits(t.points[k - 1], z[k - 1], t.points[k], z[k])) return false;
        for_each_segment(t, 0.0, [&](Point a, double za, Point b, double zb) {
            standing->lay(a, za, b, zb, t.width * t.width_factor / 2);
        });
        kept.push_back(std::move(t));
        return true;
    };
    for (Toolpath& t : paths) {
        resample(t);
        std::vector<double>& z = *t.z;
        const std::size_t n = z.size();
        // The points stay put until the checks below: read the map once.
        below.resize(n);
        for (std::size_t k = 1; k < n; ++k) {
            const double m = below[k] = under_segment(under, t.points[k - 1], t.points[k]);
            if (m == HeightGrid::kNothing) continue;
            z[k - 1] = std::max(z[k - 1], m + gap);
            z[k] = std::max(z[k], m + gap);
        }
        // Raise-only envelope: no move steeper than kMaxClimb either way.
        for (std::size_t k = 1; k < n; ++k)
            z[k] = std::max(z[k], z[k - 1] - kMaxClimb * point_distance(t.points[k - 1], t.points[k]));
        for (std::size_t k = n - 1; k-- > 0;)
            z[k] = std::max(z[k], z[k + 1] - kMaxClimb * point_distance(t.points[k], t.points[k + 1]));
        for (std::size_t k = 1; k < n; ++k) {
            const double d = point_distance(t.points[k - 1], t.points[k]);
            if (!(std::abs(z[k] - z[k - 1]) <= kMaxClimb * d + 1e-9)) return false;
            const double m = below[k];
            if (m == HeightGrid::kNothing) continue;
            if (std::min(z[k - 1], z[k]) < m + kMinGapShare * h) return false;
        }
        for (Toolpath& part : clip_under_later(std::move(t), later, gap, clipped))
            if (!settle_part(part)) return false;
    }
    paths = std::move(kept);
    return true;
}

// Plans the pass of one run without touching the layers; nullopt when the
// run is skipped or rejected.
std::optional<Conversion> plan_conversion(const Config& config, const std::vector<Layer>& layers,
                                          const std::vector<Region>& outlines,
                                          const std::vector<double>& tops,
                                          const std::vector<Region>& zones,
                                          const std::vector<ZoneMeasure>& measures,
                                          const SlopeRun& run, double weight) {
    const std::size_t s = run.first;
    const std::size_t e = run.last;
    const double w = nan_max(config.print.width_infill, 0.35);

    Region u;
    for (std::size_t i = s; i <= e; ++i) u = overlay_regions(u, zones[i], BooleanRule::Union);
    if (u.empty()) return std::nullopt;

    const Region none;
    const bool has_above = e + 1 < outlines.size() && e + 1 < tops.size();
    const Region& above = has_above ? outlines[e + 1] : none;
    const SlopeSurface plain{outlines, zones, tops, s, e, above, tops[s], has_above ? tops[e + 1] : tops[e]};
    const SlopeIndex index = build_slope_index(plain);
    SlopeSurface surface = plain;
    surface.index = &index;

    Conversion conv;
    conv.removed.resize(e - s + 1);
    double removed_length = 0.0;
    for (std::size_t i = s; i <= e; ++i) {
        if (zones[i].empty()) continue;
        double before = 0.0, after = 0.0;
        const std::vector<Toolpath>& paths = layers[i].toolpaths;
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const Toolpath& t = paths[k];
            if (!is_infill(t.role)) continue;
            const double len = polyline_length(t);
            before += len;
            std::size_t in = 0;
            const EdgeBands& zone = index.zones[i - s];
            for (const Point& p : t.points)
                in += !far_outside(measures[i].box, p) && is_point_in_bands(zone, p) ? 1 : 0;
            if (!t.points.empty() && 2 * in >= t.points.size())
                conv.removed[i - s].push_back(k);
            else
                after += len;
        }
        removed_length += before - after;
    }

    // The pass climbs from the exposed strip towards the body above it.
    const Point ca = box_centre(measures[s].box);
    const Point cb = above.empty() ? ca : box_centre(region_box(above));
    const double dx = cb.x - ca.x, dy = cb.y - ca.y;
    const double angle = std::hypot(dx, dy) < 0.2 ? 90.0 : std::atan2(dy, dx) * kDegreesPerRadian;

    Region fill = offset_region(u, -0.45 * w);
    if (region_area(fill) <= kMinFillArea) fill = u;

    const bool careful = weight >= 2.0;
    const double spacing = (careful ? 0.88 : 0.98) * w;
    double speed = careful ? 0.8 : 0.9;
    if (config.print.infill_ramp)
        speed *= std::min(1.0, std::max(0.05, 0.05 * static_cast<double>(e + 1)));
    speed = std::clamp(speed, 0.05, 1.0);

    const Bounds ubox = region_box(u);
    std::vector<StandingIsland> obstacles;
    for (const Polygon& poly : above) {
        const Bounds b = polygon_box(poly);
        // The body a slope climbs onto only touches the slope's box (a ramp
        // ends where the layer above begins): it stands at z_high too.
        const bool overlaps = boxes_touch(ubox, b);
        obstacles.push_back({b, overlaps ? surface.z_high : surface.z_high + kFarObstacleExtra});
    }

    const ToolheadShape shape;
    std::size_t lifted = 0, total = 0;
    double new_length = 0.0;
    std::vector<SlopePiece> pieces;
    for (Polyline& line : make_parallel_lines(fill, spacing, angle)) {
        if (line.size() < 2) continue;
        std::vector<double> z;
        z.reserve(line.size());
        for (const Point& p : line) z.push_back(interpolate_slope_z(p, surface));
        open_loop_at_lowest(line, z);
        pieces.clear();
        split_monotone(pieces, line, z);
        for (SlopePiece& piece : pieces) {
            if (piece.points.size() < 2 || !all_finite(piece.z)) continue;
            const auto [lo, hi] = std::minmax_element(piece.z.begin(), piece.z.end());
            if (*hi - *lo < kMinRise) continue;
            if (!obstacles.empty()) {
                ClearanceProfile c = build_clearance_profile(shape, piece.points, piece.z, obstacles);
                if (c.points.size() < 2) continue;
                // Only lifting over the plastic above can raise a point off the
                // surface; without obstacles every z is the surface's own. The
                // profile keeps the piece's vertices, in order, between its
                // samples: their surface z is the piece's own.
                std::size_t vertex = 0;
                for (std::size_t k = 0; k < c.points.size(); ++k) {
                    double surface_z;
                    if (vertex < piece.points.size() && c.points[k].x == piece.points[vertex].x &&
                        c.points[k].y == piece.points[vertex].y)
                        surface_z = piece.z[vertex++];
                    else
                        surface_z = interpolate_slope_z(c.points[k], surface);
                    if (c.z[k] > surface_z + kLiftedAbove) ++lifted;
                }
                piece.points = std::move(c.points);
                piece.z = std::move(c.z);
            }
            total += piece.points.size();
            Toolpath t;
            t.points = std::move(piece.points);
            t.z = std::move(piece.z);
            t.width = w;
            t.width_factor = 1.0;
            t.speed_factor = speed;
            t.closed = false;
            t.role = Role::Solid;
            t.tool = 0;
            new_length += polyline_length(t);
            conv.paths.push_back(std::move(t));
        }
    }

    if (!obstacles.empty()) {
        std::vector<Toolpath> tested;
        for (const Toolpath& t : conv.paths)
            if (t.points.size() >= 2 && t.z && t.z->size() == t.points.size()) tested.push_back(t);
        for (const StandingIsland& o : obstacles)
            if (test_toolpaths_against_island(tested, surface.z_high, o.box, o.top)) return std::nullopt;
    }
    if (!(new_length >= 0.8 * removed_length)) return std::nullopt;
    if (static_cast<double>(lifted) / static_cast<double>(std::max<std::size_t>(total, 1)) > 0.5)
        return std::nullopt;
    double clipped = 0.0;
    if (!settle_pass(conv.paths, layers, tops, conv, s, e, nan_max(config.print.layer_height, 0.08), clipped))
        return std::nullopt;
    // Cut under the later paths, the pass must still stand for the infill it drops.
    if (clipped > 0.0 && !(new_length - clipped >= 0.8 * removed_length)) return std::nullopt;
    return conv;
}

void apply_conversion(std::vector<Layer>& layers, std::size_t s, std::size_t e, Conversion conv) {
    for (std::size_t i = s; i <= e; ++i) {
        const std::vector<std::size_t>& gone = conv.removed[i - s];
        if (gone.empty()) continue;
        std::vector<Toolpath>& paths = layers[i].toolpaths;
        std::vector<Toolpath> kept;
        kept.reserve(paths.size() - gone.size());
        std::size_t g = 0;
        for (std::size_t k = 0; k < paths.size(); ++k) {
            if (g < gone.size() && gone[g] == k) {
                ++g;
                continue;
            }
            kept.push_back(std::move(paths[k]));
        }
        paths = std::move(kept);
    }
    std::vector<Toolpath>& last = layers[e].toolpaths;
    for (Toolpath& t : conv.paths) last.push_back(std::move(t));
}

}  // namespace

ZoneMeasure measure_zone(const Region& zone) {
    ZoneMeasure m;
    for (const Polygon& poly : zone)
        for (const Contour& c : poly) {
            m.area += signed_area(c);
            if (c.size() < 2) continue;
            for (std::size_t i = 0; i < c.size(); ++i) m.perimeter += point_distance(c[i], c[(i + 1) % c.size()]);
        }
    m.width = std::clamp(2.0 * std::abs(m.area) / std::max(m.perimeter, 1.0), 0.05, 12.0);
    m.box = region_box(zone);
    return m;
}

double weigh_slope_preset(std::string_view preset) {
    const std::string k = ascii_lower(trim_ws(preset));
    if (k == "hq" || k == "quality") return 2.3;
    if (k == "xquality" || k == "extra-quality") return 2.6;
    if (k == "speed" || k == "draft") return 1.6;
    if (k == "xspeed" || k == "xdraft" || k == "extra-draft") return 0.0;
    return 1.0;
}

void runnable_zones(const std::vector<Region>& outlines, std::size_t n, double h,
                    std::vector<Region>& zones, std::vector<ZoneMeasure>& measures) {
    n = std::min(n, outlines.size());
    zones.assign(n, Region{});
    measures.assign(n, ZoneMeasure{});
    if (n < 3) {
        for (std::size_t i = 0; i < n; ++i) measures[i] = measure_zone(zones[i]);
        return;
    }
    measures[0] = measure_zone(zones[0]);
    Region here = exposed_strip(outlines, 1);
    bool here_may = may_hold_zone(here);
    // Zone i - 1 was opened whenever its strip might hold a zone and strip i
    // might too, so when strip i might, its stored zone is the true one.
    bool below_qualifies = false;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        Region next;
        bool next_may = false;
        if (i + 2 < n) {
            next = exposed_strip(outlines, i + 1);
            next_may = may_hold_zone(next);
        }
        if (here_may && (below_qualifies || next_may)) zones[i] = opened_zone(std::move(here));
        measures[i] = measure_zone(zones[i]);
        below_qualifies = zone_qualifies(zones[i], measures[i], h);
        here = std::move(next);
        here_may = next_may;
    }
    measures[n - 1] = measure_zone(zones[n - 1]);
}

std::vector<SlopeRun> runs_from(const std::vector<Region>& zones,
                                const std::vector<ZoneMeasure>& measures, double h) {
    auto qualifies = [&](std::size_t i) { return zone_qualifies(zones[i], measures[i], h); };
    std::vector<SlopeRun> runs;
    const std::size_t n = zones.size();
    std::size_t s = 1;  // the first layer's strip stands on the bed: never a slope
    while (s + 1 < n) {
        if (!qualifies(s)) {
            ++s;
            continue;
        }
        std::size_t e = s;
        while (e + 1 < n && qualifies(e + 1) && boxes_touch(measures[e].box, measures[e + 1].box)) ++e;
        if (e == s) {
            ++s;
            continue;
        }
        SlopeRun run{s, e, 0.0, 0.0};
        for (std::size_t i = s; i <= e; ++i) {
            run.area += std::abs(measures[i].area);
            run.mean_width += measures[i].width;
        }
        run.mean_width /= static_cast<double>(e - s + 1);
        runs.push_back(run);
        s = e + 1;
    }
    return runs;
}

double score_slope_run(const SlopeRun& run, double h) {
    const double theta = std::atan(h / std::max(run.mean_width, 0.0001)) * kDegreesPerRadian;
    if (!(theta >= 3.0 && theta <= 55.0)) return 0.0;
    const double n = static_cast<double>(run.last - run.first + 1);
    return 0.25 * std::min(1.0, std::max(0.0, run.area / 90.0)) + 0.35 * std::min(1.0, n / 8.0) +
           0.4 * std::min(1.0, std::max(0.0, run.mean_width / (2.0 * h)));
}

double interpolate_slope_z(const Point& p, const SlopeSurface& sf) {
    if (!sf.above.empty() && (sf.index ? is_point_in_bands(sf.index->above, p)
                                       : is_point_in_region(sf.above, p.x, p.y)))
        return sf.z_high;
    for (std::size_t i = sf.first; i <= sf.last && i < sf.zones.size(); ++i) {
        if (i >= sf.tops.size() || i >= sf.outlines.size() || !in_zone(sf, i, p)) continue;
        const double z_i = sf.tops[i];
        const double z_next = i + 1 < sf.tops.size() ? sf.tops[i + 1] : z_i;
        const double d_i = outline_distance(sf, i, p);
        const double d_next = i + 1 < sf.outlines.size() && !sf.outlines[i + 1].empty()
                                  ? outline_distance(sf, i + 1, p)
                                  : 0.0;
        return z_i + (z_next - z_i) * clamp01(d_i / (d_next + d_i + 1e-9));
    }
    const Region none;
    const bool has_low = sf.first < sf.outlines.size();
    const double d_low = has_low ? outline_distance(sf, sf.first, p) : measure_contour_distance(p.x, p.y, none);
    double d_high = 0.0;
    if (!sf.above.empty())
        d_high = sf.index ? measure_bands_distance(sf.index->above, p) : measure_contour_distance(p.x, p.y, sf.above);
    else
        d_high = point_distance(p, sf.index ? sf.index->low_centre
                                            : box_centre(region_box(has_low ? sf.outlines[sf.first] : none)));
    return sf.z_low + (sf.z_high - sf.z_low) * clamp01(d_low / (d_high + d_low + 1e-9));
}

EdgeBands build_edge_bands(const Region& region) {
    EdgeBands eb;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            for (std::size_t i = 0; i < n; ++i) {
                const bool closing = n > 2 && i + 1 == n;
                eb.edges.push_back({c[i], c[(i + 1) % n], !closing || point_distance(c[n - 1], c[0]) >= 1e-6});
            }
        }
    auto finite = [](const EdgeBands::Edge& e) {
        return std::isfinite(e.a.x) && std::isfinite(e.a.y) && std::isfinite(e.b.x) && std::isfinite(e.b.y);
    };
    double lo = 0.0, hi = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < eb.edges.size(); ++k) {
        const EdgeBands::Edge& e = eb.edges[k];
        if (!finite(e)) {
            eb.always.push_back(k);
            continue;
        }
        lo = count == 0 ? std::min(e.a.y, e.b.y) : std::min({lo, e.a.y, e.b.y});
        hi = count == 0 ? std::max(e.a.y, e.b.y) : std::max({hi, e.a.y, e.b.y});
        eb.box.min.x = count == 0 ? std::min(e.a.x, e.b.x) : std::min({eb.box.min.x, e.a.x, e.b.x});
        eb.box.max.x = count == 0 ? std::max(e.a.x, e.b.x) : std::max({eb.box.max.x, e.a.x, e.b.x});
        ++count;
    }
    // About two edges a band: a point meets a handful of edges.
    const std::size_t bands = std::clamp<std::size_t>(count / 2, 1, 1 << 16);
    eb.y0 = lo;
    eb.box.min.y = lo;
    eb.box.max.y = hi;
    eb.band = (hi - lo) / static_cast<double>(bands);
    if (!(eb.band > 0.0) || !std::isfinite(eb.band)) eb.band = 1.0;
    eb.starts.assign(bands + 1, 0);
    if (count == 0) return eb;
    for (const EdgeBands::Edge& e : eb.edges)
        if (finite(e))
            for (std::size_t b = band_of(eb, std::min(e.a.y, e.b.y)); b <= band_of(eb, std::max(e.a.y, e.b.y)); ++b)
                ++eb.starts[b + 1];
    for (std::size_t b = 0; b < bands; ++b) eb.starts[b + 1] += eb.starts[b];
    eb.slots.resize(eb.starts[bands]);
    std::vector<std::size_t> fill(eb.starts.begin(), eb.starts.end() - 1);
    for (std::size_t k = 0; k < eb.edges.size(); ++k) {
        const EdgeBands::Edge& e = eb.edges[k];
        if (!finite(e)) continue;
        for (std::size_t b = band_of(eb, std::min(e.a.y, e.b.y)); b <= band_of(eb, std::max(e.a.y, e.b.y)); ++b)
            eb.slots[fill[b]++] = k;
    }
    return eb;
}

bool is_point_in_bands(const EdgeBands& eb, const Point& p) {
    bool inside = false;
    for (std::size_t k : eb.always) cross(eb.edges[k], p, inside);
    if (eb.slots.empty()) return inside;
    // Off the box of closed contours of finite points, a ray crosses them an
    // even number of times.
    if (eb.always.empty() && far_outside(eb.box, p)) return false;
    // An edge that the ray at p.y can cross spans p.y, so it sits in p's band.
    const std::size_t b = band_of(eb, p.y);
    for (std::size_t s = eb.starts[b]; s < eb.starts[b + 1]; ++s) cross(eb.edges[eb.slots[s]], p, inside);
    return inside;
}

double measure_bands_distance(const EdgeBands& eb, const Point& p) {
    double best = std::numeric_limits<double>::max();
    for (std::size_t k : eb.always) measure(eb.edges[k], p, best);
    if (eb.slots.empty()) return best;
    auto visit = [&](std::size_t b) {
        for (std::size_t s = eb.starts[b]; s < eb.starts[b + 1]; ++s) measure(eb.edges[eb.slots[s]], p, best);
    };
    const std::size_t bands = eb.starts.size() - 1;
    const std::size_t b = band_of(eb, p.y);
    visit(b);
    // Walk outwards; an edge in no band yet visited lies at least the gap to
    // the next band away in y, so once both gaps exceed the best, stop.
    bool down = b > 0, up = b + 1 < bands;
    for (std::size_t r = 1; down || up; ++r) {
        if (down) {
            const std::size_t j = b - r;
            const double gap = p.y - (eb.y0 + static_cast<double>(j + 1) * eb.band);
            if (gap > best + kBandSlack) {
                down = false;
            } else {
                visit(j);
                down = j > 0;
            }
        }
        if (up) {
            const std::size_t j = b + r;
            const double gap = eb.y0 + static_cast<double>(j) * eb.band - p.y;
            if (gap > best + kBandSlack) {
                up = false;
            } else {
                visit(j);
                up = j + 1 < bands;
            }
        }
    }
    return best;
}

SlopeIndex build_slope_index(const SlopeSurface& sf) {
    SlopeIndex index;
    for (std::size_t i = sf.first; i <= sf.last + 1 && i < sf.outlines.size(); ++i)
        index.outlines.push_back(build_edge_bands(sf.outlines[i]));
    for (std::size_t i = sf.first; i <= sf.last && i < sf.zones.size(); ++i)
        index.zones.push_back(build_edge_bands(sf.zones[i]));
    index.above = build_edge_bands(sf.above);
    const Region none;
    index.low_centre = box_centre(region_box(sf.first < sf.outlines.size() ? sf.outlines[sf.first] : none));
    return index;
}

void push_uphill_run(std::vector<SlopePiece>& pieces, const std::vector<Point>& points,
                     const std::vector<double>& z, std::size_t start, std::size_t end,
                     int direction) {
    end = std::min({end, points.size(), z.size()});
    if (start >= end || end - start < 2) return;
    SlopePiece piece;
    piece.points.assign(points.begin() + static_cast<std::ptrdiff_t>(start),
                        points.begin() + static_cast<std::ptrdiff_t>(end));
    piece.z.assign(z.begin() + static_cast<std::ptrdiff_t>(start), z.begin() + static_cast<std::ptrdiff_t>(end));
    if (direction == -1 || (direction == 0 && piece.z.front() > piece.z.back())) {
        std::reverse(piece.points.begin(), piece.points.end());
        std::reverse(piece.z.begin(), piece.z.end());
    }
    pieces.push_back(std::move(piece));
}

std::uint64_t plan_slope_passes(const Config& config, std::vector<Layer>& layers,
                                const std::vector<Region>& outlines,
                                const std::vector<double>& tops) {
    const std::size_t n = std::min({layers.size(), outlines.size(), tops.size()});
    if (n < 3) return 0;
    const double h = nan_max(config.print.layer_height, 0.08);
    std::vector<Region> zones;
    std::vector<ZoneMeasure> measures;
    runnable_zones(outlines, n, h, zones, measures);
    const std::vector<SlopeRun> runs = runs_from(zones, measures, h);
    if (runs.empty()) return 0;

    const double weight = weigh_slope_preset(config.print.preset);
    std::vector<const SlopeRun*> chosen;
    for (const SlopeRun& run : runs)
        if (weight * score_slope_run(run, h) >= 0.5 && std::abs(measures[run.first].area) > kMinFirstArea)
            chosen.push_back(&run);

    std::uint64_t converted = 0;
    for (const SlopeRun* run : chosen) {
        std::optional<Conversion> conv =
            plan_conversion(config, layers, outlines, tops, zones, measures, *run, weight);
        if (!conv) continue;
        apply_conversion(layers, run->first, run->last, std::move(*conv));
        ++converted;
    }
    return converted;
}
