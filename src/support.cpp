// Support generation; see support.hpp.
#include "support.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "text.hpp"

namespace {

constexpr double kPlateMargin = 6.0;     // mm around the plate box and the grown outlines
constexpr double kRootReach = 8.0;       // mm around the top outline where roots may be
constexpr std::size_t kMaxRoots = 8;
constexpr double kCrossArm = 0.6;        // mm, half a cross
constexpr double kStarRadius = 2.4;      // mm
constexpr std::uint64_t kSmallComponent = 41;  // cells
constexpr double kCompactFill = 0.22;    // share of a component's box
constexpr double kMaxReach = 50.0;       // mm, largest overhang reach or bridge closing taken
constexpr double kWallSample = 0.4;      // mm between the points of a wall line laid as support
constexpr double kWallStraight = 0.02;  // mm a wall line's support may stray from its samples
// Empty layers between support and the part it carries, so the two part
// when the support is broken off (the same rule as under support standing
// on the part).
constexpr int kGapLayers = 1;
// Layers a wall line's support is tried on, the first kGapLayers + 1 under
// the wall and the ones below it.
constexpr int kInterfaceDrop = 3;
constexpr double kInterfacePush = 0.4;   // mm it may move out from the part on its first layer
constexpr double kBendReach = 0.4;       // mm a wall line's support may bend out round the part above
constexpr double kRailJoin = 3.0;        // mm between the points of a rail that are joined
constexpr double kCurtainLean = 0.25;    // mm a curtain under a wall line leans per layer
constexpr double kCurtainStretch = 0.6;  // mm two samples of a curtain may lean apart before it breaks
constexpr double kGather = 2.0;          // mm within which a curtain leans towards one laid before it
constexpr double kStill = 0.05;          // mm a piece may differ from the one under it and stand still
constexpr double kHangingNoted = 1.0;    // mm of wall left uncarried that is noted
constexpr double kStripArea = 0.01;      // mm², least area a closing fills that counts as a strip
constexpr double kGroundCell = 1.0;      // mm, the cells wall-line support is filed under
constexpr double kProbeStep = 0.05;      // mm between the points probed along a line or a push
constexpr double kMaxProbeSteps = 1e5;   // probes along one segment at most
constexpr double kMaxLayerHeight = 10.0;      // mm, largest layer height the reach takes
constexpr double kMaxOverhangDegrees = 89.0;  // largest overhang limit the reach takes
// A step is crossed by the rail lines x = const where |dx| >= kRailSlope |dy|
// (within 55 degrees of the x axis: 1 / tan(55 degrees) = 0.70), likewise for y.
constexpr double kRailSlope = 0.7;
constexpr double kRailProbe = 0.1;  // mm between the points a rail's gap is probed at

// The box of every region's points, a region without a point counting as
// the point (0, 0), grown by the margin on every side.
FiniteBox margin_box(const std::vector<Region>& regions) {
    FiniteBox box;
    for (const Region& r : regions) {
        bool any = false;
        for (const Polygon& poly : r)
            for (const Contour& c : poly)
                for (const Point& p : c) {
                    box.add(p);
                    any = true;
                }
        if (!any) box.add(Point{0.0, 0.0});
    }
    box.min_x -= kPlateMargin;
    box.min_y -= kPlateMargin;
    box.max_x += kPlateMargin;
    box.max_y += kPlateMargin;
    return box;
}

std::int32_t cells_along(double extent, double cell) {
    return std::max(saturate<std::int32_t>(std::ceil(extent / cell)), std::int32_t{1});
}

// A square raster of nx x ny cells from `origin`, row-major.
struct Raster {
    Point origin;
    double cell = 1.0;
    std::int32_t nx = 1;
    std::int32_t ny = 1;

    double centre_x(std::int64_t ix) const { return origin.x + cell * (static_cast<double>(ix) + 0.5); }
    double centre_y(std::int64_t iy) const { return origin.y + cell * (static_cast<double>(iy) + 0.5); }
    std::size_t cells() const { return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny); }
};

// Gathers into rows[iy] the x of every crossing of the region's edges with
// the centre line of row iy, sorted, with exactly the arithmetic of
// is_point_in_region. `rows` is scratch kept by the caller between planes.
void row_crossings(const Region& region, const Raster& r, std::vector<std::vector<double>>& rows) {
    if (rows.size() != static_cast<std::size_t>(r.ny)) rows.assign(static_cast<std::size_t>(r.ny), {});
    for (auto& row : rows) row.clear();
    const double last_row = static_cast<double>(r.ny - 1);
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            for (std::size_t j = 0; j < n; ++j) {
                const Point& a = c[j];
                const Point& b = c[(j + 1) % n];
                // An edge with a y that is not a number crosses at NaN, which
                // never counts.
                if (std::isnan(a.y) || std::isnan(b.y) || a.y == b.y) continue;
                const double lo = std::min(a.y, b.y), hi = std::max(a.y, b.y);
                // Rows whose centre line may lie in [lo, hi), one row of slack
                // each way; the exact test below decides.
                double first = std::floor((lo - r.origin.y) / r.cell - 0.5) - 1.0;
                double last = std::ceil((hi - r.origin.y) / r.cell - 0.5) + 1.0;
                if (std::isnan(first) || std::isnan(last)) continue;
                first = std::clamp(first, 0.0, last_row);
                last = std::clamp(last, 0.0, last_row);
                for (auto iy = static_cast<std::int64_t>(first); iy <= static_cast<std::int64_t>(last); ++iy) {
                    const double y = r.centre_y(iy);
                    if (!edge_crosses_row(a, b, y)) continue;
                    const double xs = row_crossing_x(a, b, y);
                    if (!std::isnan(xs)) rows[static_cast<std::size_t>(iy)].push_back(xs);
                }
            }
        }
    for (auto& row : rows) std::sort(row.begin(), row.end());
}

// Sets plane[iy * nx + ix] to 1 for every cell whose centre is inside the
// region by the even-odd test, leaving the other cells as they are. A cell
// is inside when an odd number of crossings lies right of its centre.
void rasterize(const Region& region, const Raster& r, std::vector<std::vector<double>>& rows,
               std::uint8_t* plane) {
    if (region.empty()) return;
    row_crossings(region, r, rows);
    for (std::int32_t iy = 0; iy < r.ny; ++iy) {
        const std::vector<double>& xs = rows[static_cast<std::size_t>(iy)];
        if (xs.empty()) continue;
        const std::size_t m = xs.size();
        std::size_t p = 0;  // crossings at or left of the centre
        std::uint8_t* row = plane + static_cast<std::size_t>(iy) * static_cast<std::size_t>(r.nx);
        for (std::int32_t ix = 0; ix < r.nx; ++ix) {
            const double x = r.centre_x(ix);
            while (p < m && !(xs[p] > x)) ++p;
            if (p == m) break;  // no crossing right of it: outside from here on
            if ((m - p) % 2 == 1) row[ix] = 1;
        }
    }
}

// The first cell whose centre is at or right of x, the same comparison as
// rasterize's: an estimate, then stepped until the exact test agrees.
std::int32_t first_cell_from(const Raster& r, double x) {
    const double q = std::ceil((x - r.origin.x) / r.cell - 0.5);
    std::int64_t ix = q > 0 ? (q < static_cast<double>(r.nx) ? static_cast<std::int64_t>(q) : r.nx) : 0;
    while (ix > 0 && !(x > r.centre_x(ix - 1))) --ix;
    while (ix < r.nx && x > r.centre_x(ix)) ++ix;
    return static_cast<std::int32_t>(ix);
}

// A row of the occupancy grid as alternating runs of air (kind 0) and model
// (kModelCell) over all its cells; the model cells are those rasterize marks.
struct CellRun {
    std::int32_t x0, x1;  // cells x0 .. x1 - 1
    std::uint8_t kind;
};

void append_row_runs(const Raster& r, const std::vector<double>& xs, std::vector<CellRun>& out) {
    const std::size_t m = xs.size();
    std::int32_t at = 0;  // cells before `at` are placed
    const auto put = [&](std::int32_t end, std::uint8_t kind) {
        if (end <= at) return;
        if (!out.empty() && out.back().x1 == at && out.back().kind == kind) out.back().x1 = end;
        else out.push_back({at, end, kind});
        at = end;
    };
    // Cells from first_cell_from(xs[k - 1]) up to first_cell_from(xs[k]) have
    // k crossings at or left of their centre, so m - k right of it.
    for (std::size_t k = 0; k < m; ++k) {
        const std::int32_t end = first_cell_from(r, xs[k]);
        put(end, (m - k) % 2 == 1 ? kModelCell : 0);
    }
    put(r.nx, 0);
}

// A union-find over runs, each set named by its lowest run.
struct RunSets {
    std::vector<std::size_t> parent;
    explicit RunSets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }
    std::size_t find(std::size_t v) {
        while (parent[v] != v) {
            parent[v] = parent[parent[v]];
            v = parent[v];
        }
        return v;
    }
    void join(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

// Classifies the runs of every row (rows in flat order, row_start with
// rows + 1 entries) and writes the grid's spans. Runs of one kind that share
// a cell's x on neighbouring rows of a layer, or on the same row of
// neighbouring layers, are the six-neighbour contact of their cells. Air
// whose set touches a face of the grid is reachable; the rest is enclosed.
// Model sets are components: the largest (the first found of equal ones,
// by lowest cell) stays kModelCell, and the others that are small or
// compact become kSecondaryCell.
void classify_runs(SupportGrid& g, const std::vector<CellRun>& runs, const std::vector<std::size_t>& row_start) {
    const auto nx = static_cast<std::uint64_t>(g.nx), ny = static_cast<std::uint64_t>(g.ny);
    const std::uint64_t layers = g.layers, rows = ny * layers;
    RunSets sets(runs.size());
    const auto join_rows = [&](std::uint64_t r, std::uint64_t s) {
        std::size_t i = row_start[r], j = row_start[s];
        const std::size_t ie = row_start[r + 1], je = row_start[s + 1];
        while (i < ie && j < je) {
            if (runs[i].kind == runs[j].kind && runs[i].x0 < runs[j].x1 && runs[j].x0 < runs[i].x1)
                sets.join(i, j);
            if (runs[i].x1 < runs[j].x1) ++i;
            else ++j;
        }
    };
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (r % ny > 0) join_rows(r, r - 1);
        if (r >= ny) join_rows(r, r - ny);
    }
    struct Component {
        std::size_t root = 0;
        std::uint64_t cells = 0;
        std::uint64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};  // ix, iy, l
    };
    // Per set root: air reaching a face, or model of a secondary component.
    constexpr std::uint8_t kOpenFace = 1, kSecondary = 2;
    std::vector<std::uint8_t> flags(runs.size(), 0);
    // Components in the order of their lowest cell; per model root, its own.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<Component> comps;
    std::vector<std::size_t> comp_of(runs.size(), kNone);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t iy = r % ny, l = r / ny;
        const bool face_row = iy == 0 || iy + 1 == ny || l == 0 || l + 1 == layers;
        for (std::size_t k = row_start[r]; k < row_start[r + 1]; ++k) {
            const CellRun& run = runs[k];
            const std::size_t root = sets.find(k);
            if (run.kind == 0) {
                if (face_row || run.x0 == 0 || static_cast<std::uint64_t>(run.x1) == nx) flags[root] |= kOpenFace;
                continue;
            }
            const std::uint64_t x0 = static_cast<std::uint64_t>(run.x0), x1 = static_cast<std::uint64_t>(run.x1) - 1;
            if (comp_of[root] == kNone) {
                comp_of[root] = comps.size();
                comps.push_back({root, 0, {x0, iy, l}, {x1, iy, l}});
            }
            Component& c = comps[comp_of[root]];
            c.cells += x1 - x0 + 1;
            c.lo[0] = std::min(c.lo[0], x0), c.hi[0] = std::max(c.hi[0], x1);
            c.lo[1] = std::min(c.lo[1], iy), c.hi[1] = std::max(c.hi[1], iy);
            c.lo[2] = std::min(c.lo[2], l), c.hi[2] = std::max(c.hi[2], l);
        }
    }
    std::stable_sort(comps.begin(), comps.end(),
                     [](const Component& a, const Component& b) { return a.cells > b.cells; });
    for (std::size_t k = 1; k < comps.size(); ++k) {
        const Component& comp = comps[k];
        const double volume = std::max(static_cast<double>(comp.hi[0] - comp.lo[0] + 1) *
                                           static_cast<double>(comp.hi[1] - comp.lo[1] + 1) *
                                           static_cast<double>(comp.hi[2] - comp.lo[2] + 1),
                                       1.0);
        if (comp.cells >= kSmallComponent && static_cast<double>(comp.cells) / volume < kCompactFill) continue;
        flags[comp.root] |= kSecondary;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) kept += runs[k].kind != 0 || !(flags[sets.find(k)] & kOpenFace);
    g.spans.clear();
    g.spans.reserve(kept);
    g.row_start.assign(rows + 1, 0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        g.row_start[r] = g.spans.size();
        for (std::size_t k = row_start[r]; k < row_start[r + 1]; ++k) {
            const CellRun& run = runs[k];
            const std::size_t root = sets.find(k);
            if (run.kind == 0) {
                if (!(flags[root] & kOpenFace)) g.spans.push_back({run.x0, run.x1, kEnclosedCell});
                continue;
            }
            g.spans.push_back({run.x0, run.x1, (flags[root] & kSecondary) ? kSecondaryCell : kModelCell});
        }
    }
    g.row_start[rows] = g.spans.size();
}

// The kind of the cell of (x, y) at `layer` (clamped to the top plane);
// false outside the grid or for a grid without cells.
bool grid_cell(const SupportGrid& g, double x, double y, std::size_t layer, std::uint8_t& kind) {
    if (g.nx <= 0 || g.ny <= 0 || g.layers == 0) return false;
    const auto ix = saturate<std::int32_t>(std::floor((x - g.origin.x) / kSupportCell));
    const auto iy = saturate<std::int32_t>(std::floor((y - g.origin.y) / kSupportCell));
    if (ix < 0 || iy < 0 || ix >= g.nx || iy >= g.ny) return false;
    kind = support_cell_kind(g, static_cast<std::size_t>(ix), static_cast<std::size_t>(iy),
                             std::min(layer, g.layers - 1));
    return true;
}

bool is_model_cell(const SupportGrid& g, double x, double y, std::size_t layer) {
    std::uint8_t kind = 0;
    return grid_cell(g, x, y, layer, kind) && (kind == kModelCell || kind == kSecondaryCell);
}

Toolpath support_path(std::vector<Point> points, double width) {
    Toolpath t;
    t.points = std::move(points);
    t.width = width;
    t.width_factor = 1.0;
    t.speed_factor = 1.0;
    t.closed = false;
    t.role = Role::Support;
    t.tool = 0;
    return t;
}

// The plate grid: footprint and roots, plus the scratch of the branch search.
struct PlateGrid {
    Raster raster;
    std::vector<std::uint8_t> footprint;
    std::vector<std::uint8_t> root;
    // Branch search scratch, reset for each node.
    std::vector<double> cost;
    std::vector<std::int64_t> previous;
    std::vector<std::pair<double, std::int64_t>> heap;

    Point centre(std::int64_t cell) const {
        return {raster.centre_x(cell % raster.nx), raster.centre_y(cell / raster.nx)};
    }
};

// Shortest path over the plate grid from `start` to the nearest root, around
// the footprint; its cell centres in open air at layer 0 become a branch in
// `out`, broken where a step would cross the part (`crosses(a, b)`: the
// cells alone do not see its corners), each piece of two or more points.
template <class Crosses>
void add_branch(PlateGrid& pg, const SupportGrid& grid, std::int64_t start, LayerLines& out, Crosses&& crosses) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr int kSteps[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, 1}, {-1, 1}, {1, -1}};
    const std::int64_t nx = pg.raster.nx, ny = pg.raster.ny;
    std::fill(pg.cost.begin(), pg.cost.end(), kInf);
    std::fill(pg.previous.begin(), pg.previous.end(), -1);
    pg.heap.clear();
    // A min-heap; equal costs go by cell index, so the search is repeatable.
    const auto later = [](const std::pair<double, std::int64_t>& a, const std::pair<double, std::int64_t>& b) {
        return a > b;
    };
    pg.cost[static_cast<std::size_t>(start)] = 0.0;
    pg.heap.push_back({0.0, start});
    std::int64_t reached = -1;
    while (!pg.heap.empty()) {
        std::pop_heap(pg.heap.begin(), pg.heap.end(), later);
        const auto [cost, cell] = pg.heap.back();
        pg.heap.pop_back();
        if (cost > pg.cost[static_cast<std::size_t>(cell)] + 1e-9) continue;
        if (pg.root[static_cast<std::size_t>(cell)]) {
            reached = cell;
            break;
        }
        const std::int64_t cx = cell % nx, cy = cell / nx;
        for (int k = 0; k < 8; ++k) {
            const std::int64_t x = cx + kSteps[k][0], y = cy + kSteps[k][1];
            if (x < 0 || y < 0 || x >= nx || y >= ny) continue;
            const std::int64_t next = y * nx + x;
            if (pg.footprint[static_cast<std::size_t>(next)]) continue;
            const double c = cost + (k < 4 ? 2.0 : 2.828);
            if (pg.cost[static_cast<std::size_t>(next)] > c) {
                pg.cost[static_cast<std::size_t>(next)] = c;
                pg.previous[static_cast<std::size_t>(next)] = cell;
                pg.heap.push_back({c, next});
                std::push_heap(pg.heap.begin(), pg.heap.end(), later);
            }
        }
    }
    if (reached < 0) return;
    std::vector<std::int64_t> cells;
    for (std::int64_t c = reached; c >= 0; c = pg.previous[static_cast<std::size_t>(c)]) cells.push_back(c);
    std::reverse(cells.begin(), cells.end());
    std::size_t first = out.points.size();
    const auto close_piece = [&] {
        if (out.points.size() - first >= 2) out.ends.push_back(out.points.size());
        else out.points.resize(first);
        first = out.points.size();
    };
    for (std::int64_t c : cells) {
        const Point p = pg.centre(c);
        if (!test_support_cell(grid, p.x, p.y, 0)) continue;
        if (out.points.size() > first && crosses(out.points.back(), p)) close_piece();
        out.points.push_back(p);
    }
    close_piece();
}

// The star of an overhang layer: eight spokes from the nodes' mean. A spoke
// is laid only when every point of it is over the layer below's outline or
// over a support line laid there (its centre line within half a bead of
// that line's); a spoke over air would be printed on nothing. Nor may any
// point of it lie in the part on its own layer (`inside(p)`).
template <class Inside>
void add_carried_star(const Point& c, const Region& below, const LayerLines& below_lines, double width,
                      LayerLines& out, Inside&& inside) {
    const double reach = kStarRadius + width;
    // Only edges that can cross a rightward ray from a point of the star
    // decide the even-odd test there.
    std::vector<Segment> edges;
    for (const Polygon& poly : below)
        for (const Contour& contour : poly)
            for (std::size_t j = 0; j < contour.size(); ++j) {
                const Point& a = contour[j];
                const Point& b = contour[(j + 1) % contour.size()];
                if (std::max(a.y, b.y) < c.y - reach || std::min(a.y, b.y) > c.y + reach) continue;
                if (std::max(a.x, b.x) < c.x - reach) continue;
                edges.push_back({a, b});
            }
    std::vector<Segment> lines;
    for (std::size_t k = 0; k < below_lines.size(); ++k)
        for (std::size_t j = below_lines.begin_of(k) + 1; j < below_lines.ends[k]; ++j) {
            const Point& a = below_lines.points[j - 1];
            const Point& b = below_lines.points[j];
            if (std::max(a.x, b.x) < c.x - reach || std::min(a.x, b.x) > c.x + reach ||
                std::max(a.y, b.y) < c.y - reach || std::min(a.y, b.y) > c.y + reach)
                continue;
            lines.push_back({a, b});
        }
    const auto carried = [&](const Point& p) {
        bool inside = false;
        for (const Segment& e : edges)
            if (edge_crosses_row(e.a, e.b, p.y) && row_crossing_x(e.a, e.b, p.y) > p.x) inside = !inside;
        if (inside) return true;
        for (const Segment& l : lines)
            if (measure_segment_distance(p.x, p.y, l.a, l.b) <= 0.5 * width) return true;
        return false;
    };
    const int samples = static_cast<int>(std::ceil(kStarRadius / kProbeStep));
    for (int s = 0; s < 8; ++s) {
        const double a = s * std::numbers::pi / 4;
        const Point tip{c.x + kStarRadius * std::cos(a), c.y + kStarRadius * std::sin(a)};
        bool ok = true;
        for (int k = 0; k <= samples && ok; ++k) {
            const double f = static_cast<double>(k) / samples;
            const Point p{c.x + f * (tip.x - c.x), c.y + f * (tip.y - c.y)};
            ok = carried(p) && !inside(p);
        }
        if (ok) out.add({c, tip});
    }
}

// The least width of a polygon across any of 90 directions (2 degrees
// apart): a strip's width, whatever way it runs.
double least_width(const Polygon& poly) {
    constexpr int kDirections = 90;
    double least = std::numeric_limits<double>::infinity();
    for (int k = 0; k < kDirections; ++k) {
        const double a = std::numbers::pi * k / kDirections, c = std::cos(a), s = std::sin(a);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const Contour& contour : poly)
            for (const Point& p : contour) {
                const double v = c * p.x + s * p.y;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        if (hi >= lo) least = std::min(least, hi - lo);
    }
    return least;
}

// Grown then shrunk by `close`, which fills the gaps a bridge spans; a
// closing that leaves nothing gives the region back.
Region close_support_region(const Region& region, double close) {
    if (region.empty() || !(close > 0)) return region;
    Region closed = offset_region(offset_region(region, close), -close);
    return closed.empty() ? region : closed;
}

// A point of the 1 micrometre lattice the lines of a layer are joined on.
struct LatticePoint {
    std::int64_t x = 0, y = 0;
    friend bool operator==(const LatticePoint&, const LatticePoint&) = default;
};
constexpr double kLatticeSteps = 1000.0;  // per mm
constexpr double kLatticeLimit = 1e9;     // steps; farther points are left as they are

struct LatticeHash {
    std::size_t operator()(const LatticePoint& p) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(p.x) * 0x9e3779b97f4a7c15ULL ^
                                          static_cast<std::uint64_t>(p.y));
    }
};

bool to_lattice(const Point& p, LatticePoint& out) {
    const double x = std::round(p.x * kLatticeSteps), y = std::round(p.y * kLatticeSteps);
    if (!(std::abs(x) <= kLatticeLimit) || !(std::abs(y) <= kLatticeLimit)) return false;
    out = {static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)};
    return true;
}

// One piece of a line: direction u (primitive, pointing to +x, or +y when
// upright), the line's offset c = u x p, and the span [t0, t1] of u . p.
struct LinePiece {
    std::int64_t ux = 0, uy = 0;
    __int128 c = 0, t0 = 0, t1 = 0;
    LatticePoint p0, p1;
};

// The graph of a layer's lines: vertices are lattice points, edges the
// pieces between them, each to be printed once.
struct LineGraph {
    std::vector<LatticePoint> points;
    std::unordered_map<LatticePoint, std::size_t, LatticeHash> index;
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    std::vector<std::vector<std::size_t>> incident;  // edge indices per vertex
    std::vector<std::size_t> unused;                 // unused edges per vertex
    std::vector<std::uint8_t> used;

    std::size_t vertex(const LatticePoint& p) {
        auto [it, fresh] = index.try_emplace(p, points.size());
        if (fresh) {
            points.push_back(p);
            incident.emplace_back();
            unused.push_back(0);
        }
        return it->second;
    }
    void add_edge(const LatticePoint& a, const LatticePoint& b) {
        const std::size_t va = vertex(a), vb = vertex(b);
        incident[va].push_back(edges.size());
        incident[vb].push_back(edges.size());
        ++unused[va];
        ++unused[vb];
        edges.push_back({va, vb});
        used.push_back(0);
    }

    // Walks unused edges from `start` until none is left at the current
    // vertex, going on as straight as it can at every vertex.
    std::vector<std::size_t> walk(std::size_t start) {
        std::vector<std::size_t> trail{start};
        std::size_t at = start;
        double dx = 0.0, dy = 0.0;  // the direction arrived in
        for (;;) {
            std::size_t best = edges.size();
            double best_score = -2.0;
            for (std::size_t e : incident[at]) {
                if (used[e]) continue;
                const std::size_t to = edges[e].first == at ? edges[e].second : edges[e].first;
                const double ox = static_cast<double>(points[to].x - points[at].x);
                const double oy = static_cast<double>(points[to].y - points[at].y);
                const double score = (dx * ox + dy * oy) / std::hypot(ox, oy);
                if (best == edges.size() || score > best_score) {
                    best = e;
                    best_score = score;
                }
            }
            if (best == edges.size()) return trail;
            used[best] = 1;
            const std::size_t to = edges[best].first == at ? edges[best].second : edges[best].first;
            --unused[at];
            --unused[to];
            dx = static_cast<double>(points[to].x - points[at].x);
            dy = static_cast<double>(points[to].y - points[at].y);
            const double len = std::hypot(dx, dy);
            dx /= len;
            dy /= len;
            trail.push_back(to);
            at = to;
        }
    }
};

__int128 cross(const LatticePoint& o, const LatticePoint& a, const LatticePoint& b) {
    return static_cast<__int128>(a.x - o.x) * (b.y - a.y) - static_cast<__int128>(a.y - o.y) * (b.x - a.x);
}
__int128 dot(const LatticePoint& o, const LatticePoint& a, const LatticePoint& b) {
    return static_cast<__int128>(a.x - o.x) * (b.x - a.x) + static_cast<__int128>(a.y - o.y) * (b.y - a.y);
}

// The merged lines of a layer, broken at every end point that lies on them.
LineGraph build_line_graph(const std::vector<LinePiece>& sorted) {
    LineGraph g;
    std::vector<std::pair<__int128, LatticePoint>> breaks;
    for (std::size_t k = 0; k < sorted.size();) {
        const LinePiece& first = sorted[k];
        __int128 end = first.t1;
        breaks.clear();
        std::size_t j = k;
        for (; j < sorted.size(); ++j) {
            const LinePiece& q = sorted[j];
            if (q.ux != first.ux || q.uy != first.uy || q.c != first.c || q.t0 > end) break;
            end = std::max(end, q.t1);
            breaks.push_back({q.t0, q.p0});
            breaks.push_back({q.t1, q.p1});
        }
        std::sort(breaks.begin(), breaks.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t b = 1; b < breaks.size(); ++b)
            if (breaks[b].first != breaks[b - 1].first) g.add_edge(breaks[b - 1].second, breaks[b].second);
        k = j;
    }
    return g;
}

// Covers the graph with as few trails as its odd vertices allow: one trail
// from each remaining odd vertex, then every loop left over spliced into a
// trail it touches (or printed as a loop of its own). A loop is spliced in
// as the trail is copied out, so a long trail with many loops stays linear.
std::vector<std::vector<std::size_t>> cover_with_trails(LineGraph& g) {
    std::vector<std::vector<std::size_t>> walked;
    for (std::size_t v = 0; v < g.points.size(); ++v)
        if (g.unused[v] % 2 == 1) walked.push_back(g.walk(v));
    // Copies a trail out, going round every loop left at a vertex as it
    // passes it; a loop's own vertices are passed the same way.
    const auto splice = [&g](std::vector<std::size_t> trail) {
        std::vector<std::size_t> out;
        std::vector<std::pair<std::vector<std::size_t>, std::size_t>> stack;
        stack.emplace_back(std::move(trail), 0);
        while (!stack.empty()) {
            auto& [seq, next] = stack.back();
            if (next == seq.size()) {
                stack.pop_back();
                continue;
            }
            const std::size_t v = seq[next++];
            out.push_back(v);
            // The loop starts and ends at v, which is already out.
            if (g.unused[v] > 0) stack.emplace_back(g.walk(v), 1);
        }
        return out;
    };
    std::vector<std::vector<std::size_t>> trails;
    for (std::vector<std::size_t>& trail : walked) trails.push_back(splice(std::move(trail)));
    for (std::size_t v = 0; v < g.points.size(); ++v)
        if (g.unused[v] > 0) trails.push_back(splice(g.walk(v)));
    return trails;
}

// The straight pieces of one run of finite points of `t`, on the lattice;
// a run with a point beyond the lattice goes to `far` as it was given.
// `pts` is scratch.
template <class Far>
void add_pieces(const std::vector<Point>& run, std::vector<LatticePoint>& pts, std::vector<LinePiece>& pieces,
                Far&& far) {
    pts.resize(run.size());
    bool fits = true;
    for (std::size_t j = 0; j < run.size() && fits; ++j) fits = to_lattice(run[j], pts[j]);
    if (!fits) {
        far(run);
        return;
    }
    for (std::size_t j = 1; j < pts.size(); ++j) {
        LatticePoint a = pts[j - 1], b = pts[j];
        std::int64_t dx = b.x - a.x, dy = b.y - a.y;
        if (dx == 0 && dy == 0) continue;
        if (dx < 0 || (dx == 0 && dy < 0)) {
            std::swap(a, b);
            dx = -dx;
            dy = -dy;
        }
        const std::int64_t g = std::gcd(dx, dy);
        LinePiece p;
        p.ux = dx / g;
        p.uy = dy / g;
        p.c = static_cast<__int128>(p.ux) * a.y - static_cast<__int128>(p.uy) * a.x;
        p.t0 = static_cast<__int128>(p.ux) * a.x + static_cast<__int128>(p.uy) * a.y;
        p.t1 = static_cast<__int128>(p.ux) * b.x + static_cast<__int128>(p.uy) * b.y;
        p.p0 = a;
        p.p1 = b;
        pieces.push_back(p);
    }
}

}  // namespace

void join_layer_lines(const LayerLines& lines, double width, std::vector<Toolpath>& out) {
    std::vector<LinePiece> pieces;
    // A point that is not a number (or infinite) cannot be printed: the
    // line is cut there and the runs of finite points on either side go on.
    std::vector<Point> run;
    std::vector<LatticePoint> scratch;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::size_t b = lines.begin_of(k), m = lines.ends[k] - b;
        run.clear();
        for (std::size_t j = 0; j <= m; ++j) {
            const Point* p = j < m ? &lines.points[b + j] : nullptr;
            if (p && std::isfinite(p->x) && std::isfinite(p->y)) {
                run.push_back(*p);
                continue;
            }
            if (run.size() >= 2)
                add_pieces(run, scratch, pieces, [&](const std::vector<Point>& f) { out.push_back(support_path(f, width)); });
            run.clear();
        }
    }
    std::sort(pieces.begin(), pieces.end(), [](const LinePiece& a, const LinePiece& b) {
        if (a.ux != b.ux) return a.ux < b.ux;
        if (a.uy != b.uy) return a.uy < b.uy;
        if (a.c != b.c) return a.c < b.c;
        return a.t0 < b.t0;
    });
    LineGraph g = build_line_graph(pieces);
    for (const std::vector<std::size_t>& trail : cover_with_trails(g)) {
        if (trail.size() < 2) continue;
        // Points where the trail runs straight on, to within a lattice step
        // of the line from the last point kept, are not kept.
        std::vector<Point> points;
        LatticePoint kept = g.points[trail.front()];
        for (std::size_t j = 0; j < trail.size(); ++j) {
            const LatticePoint& p = g.points[trail[j]];
            if (j > 0 && j + 1 < trail.size()) {
                const LatticePoint& b = g.points[trail[j + 1]];
                const double chord = std::hypot(static_cast<double>(b.x - kept.x), static_cast<double>(b.y - kept.y));
                if (dot(kept, p, b) > 0 && static_cast<double>(cross(kept, p, b)) <= chord &&
                    -static_cast<double>(cross(kept, p, b)) <= chord)
                    continue;
            }
            kept = p;
            points.push_back({static_cast<double>(p.x) / kLatticeSteps, static_cast<double>(p.y) / kLatticeSteps});
        }
        out.push_back(support_path(std::move(points), width));
    }
}

std::vector<Region> unite_regions(const std::vector<Region>& regions) {
    std::vector<Region> out(regions.size());
    Region running;
    for (std::size_t i = regions.size(); i-- > 0;) {
        running = overlay_regions(running, regions[i], BooleanRule::Union);
        out[i] = running;
    }
    return out;
}

std::uint8_t support_cell_kind(const SupportGrid& grid, std::size_t ix, std::size_t iy, std::size_t layer) {
    const auto nx = static_cast<std::size_t>(std::max(grid.nx, 0));
    const auto ny = static_cast<std::size_t>(std::max(grid.ny, 0));
    if (ix >= nx || iy >= ny || layer >= grid.layers) return 0;
    const std::size_t row = layer * ny + iy;
    if (row + 1 >= grid.row_start.size()) return 0;
    const auto first = grid.spans.begin() + static_cast<std::ptrdiff_t>(grid.row_start[row]);
    const auto last = grid.spans.begin() + static_cast<std::ptrdiff_t>(grid.row_start[row + 1]);
    // The last span starting at or left of the cell is the only one that may hold it.
    const auto it = std::upper_bound(first, last, ix, [](std::size_t x, const SupportSpan& s) {
        return x < static_cast<std::size_t>(std::max(s.x0, 0));
    });
    if (it == first) return 0;
    const SupportSpan& s = *std::prev(it);
    return ix < static_cast<std::size_t>(std::max(s.x1, 0)) ? s.kind : 0;
}

bool lookup_support_cell(const SupportGrid& grid, double x, double y, std::size_t layer) {
    std::uint8_t kind = 0;
    return grid_cell(grid, x, y, layer, kind) && kind == kEnclosedCell;
}

bool test_support_cell(const SupportGrid& grid, double x, double y, std::size_t layer) {
    std::uint8_t kind = 0;
    return !grid_cell(grid, x, y, layer, kind) || kind == 0;
}

SupportGrid build_support_grid(const Config& config, const std::vector<Region>& outlines) {
    SupportGrid g;
    if (outlines.empty()) return g;
    const Print& pr = config.print;
    // Past 10 the growth only inflates the grid; a hostile value must not.
    const double grow = std::min(nan_max(pr.extra_extrude, 0.1), kMaxExtraExtrude) * pr.width_outer * 0.5;
    std::vector<Region> grown;
    grown.reserve(outlines.size());
    for (std::size_t l = 0; l < outlines.size(); ++l)
        // A layer like the one below grows the same way.
        grown.push_back(l > 0 && outlines[l] == outlines[l - 1] ? grown.back() : offset_region(outlines[l], grow));
    const FiniteBox box = margin_box(grown);
    g.origin = {box.min_x, box.min_y};
    g.layers = outlines.size();
    g.nx = cells_along(box.max_x - box.min_x, kSupportCell);
    g.ny = cells_along(box.max_y - box.min_y, kSupportCell);
    const Raster raster{g.origin, kSupportCell, g.nx, g.ny};
    const std::size_t rows = static_cast<std::size_t>(g.ny) * g.layers;
    std::vector<CellRun> runs;
    std::vector<std::size_t> row_start(rows + 1, 0);
    std::vector<std::vector<double>> crossings;
    for (std::size_t l = 0; l < g.layers; ++l) {
        row_crossings(grown[l], raster, crossings);
        Region().swap(grown[l]);  // done with it
        for (std::size_t iy = 0; iy < static_cast<std::size_t>(g.ny); ++iy) {
            row_start[l * static_cast<std::size_t>(g.ny) + iy] = runs.size();
            append_row_runs(raster, crossings[iy], runs);
        }
    }
    row_start[rows] = runs.size();
    classify_runs(g, runs, row_start);
    return g;
}

namespace {

// Where support may go and what is laid there, for one print: the steps of
// generate_support, each reading and adding to the state below. Layer i's
// lines are laid[i]; a step may add to any layer under the one it plans.
class SupportPlanner {
public:
    SupportPlanner(const Config& config, const std::vector<Region>& outlines, const PaintedRegions& painted,
                   SupportGaps* gaps, const std::vector<double>* tops);

    // The wall lines of layer i (1 <= i < n) that print past the limit, and
    // the columns under the nodes of its area needing support.
    void plan_layer(std::size_t i);
    void lay_rails();
    void lay_stars();
    // Every layer's lines, joined into paths.
    std::vector<std::vector<Toolpath>> join_layers();

private:
    struct RailPoint {
        double along;     // position on the grid line
        std::size_t top;  // layer of the line it carries
    };
    // One rail grid line: x = u when upright, else y = u.
    struct RailLine {
        bool upright = true;
        double u = 0.0;
        Point at(double v) const { return upright ? Point{u, v} : Point{v, u}; }
    };

    double reach_at(std::size_t i) const;
    const RegionEdges& edges_at(std::size_t layer);
    bool free_at(const Point& p, std::size_t layer);
    bool free_over(const Point& p, std::size_t layer);
    bool clear_above(const Point& p, std::size_t layer);
    bool free_under(const Point& p, std::size_t layer, std::size_t wall);
    bool crosses_first_layer(const Point& a, const Point& b);

    // The overhanging part of layer i; lays support under its wall lines.
    Region overhang_at(std::size_t i, const Region* blocked);
    // Columns of crosses under the nodes of `area`, branches in tree mode,
    // and the nodes' mean as the layer's star.
    void lay_columns(std::size_t i, const Region& area);
    void lay_column(std::size_t i, std::int64_t cell, const Point& c);

    void lay_under_wall(const Polyline& piece, std::size_t i, const Region* blocked);
    void sample_wall(const Polyline& piece);
    void drop_samples(std::size_t i);
    void carry_wall_runs(std::size_t i);

    void hang_piece(std::size_t layer, const std::vector<Point>& line);
    bool stretch_clear(const Point& a, const Point& b, std::size_t top, std::size_t wall);
    void bend_stretch(const Point& a, const Point& b, std::size_t top, std::size_t wall, int depth,
                      std::vector<Point>& out);
    void bend_clear(std::size_t top, std::size_t wall, std::vector<Point>& run);

    void hang_curtain(const std::vector<Point>& line, std::size_t top);
    bool curtain_holds(const std::vector<Point>& line, std::size_t a) const;
    bool lean_curtain(std::size_t layer);
    void straighten_curtain(const std::vector<Point>& line, std::size_t layer);
    void hang_curtain_runs(const std::vector<Point>& line, std::size_t layer);

    bool crowded(const std::vector<Point>& line, std::size_t layer) const;
    std::size_t cross_rails(const std::vector<Point>& line, std::size_t top);
    void lay_pillar(const std::vector<Point>& line, std::size_t top);
    void lay_rail(std::uint64_t key);
    bool rail_free(const RailLine& rail, double v0, double v1, std::size_t layer);
    void lay_rail_layer(const RailLine& rail, std::size_t layer);

    const Config& config_;
    const Print& pr_;
    const std::vector<Region>& outlines_;
    SupportGaps* gaps_;
    const std::vector<double>* tops_;
    const std::size_t n_;
    const bool tree_;
    const double width_;
    const double density_;
    const double half_outer_;
    const double close_;      // mm the layer below is closed by: the gaps a bridge spans
    const double clearance_;  // mm a support bead keeps the outlines' growth clear of the part
    const double lean_;       // mm a curtain leans a layer: a bead still half on the one below
    const double rail_step_;  // mm between rail grid lines

    FiniteBox plate_box_;
    SupportGrid grid_;
    PlateGrid pg_;
    std::size_t plate_cells_ = 0;
    std::vector<std::vector<double>> crossings_;  // rasterize's scratch
    std::vector<Region> enforce_, block_;
    std::vector<LayerLines> laid_;
    std::vector<std::optional<RegionEdges>> edges_;  // per layer, built when first asked

    // Overhangs of many layers pick the same cells: a cell grows one branch,
    // and a column walking down stops where an earlier one already walked,
    // since below its own top a column follows the same rule whatever its top.
    std::vector<std::uint8_t> branched_;
    std::unordered_map<std::uint64_t, std::uint8_t> column_cells_;  // (layer, cell) -> kCrossed | kWalked
    std::vector<std::optional<Point>> stars_;

    HungPieces hung_;
    std::unordered_map<std::uint64_t, std::vector<RailPoint>> rails_;  // grid line -> points

    // Over a run of equal outlines and heights the overhang is the same
    // every layer.
    Region carried_, steep_, strips_, overhang_;
    const Region* blocked_ = nullptr;  // painted blockers of the wall line being laid
    double last_reach_ = -1.0;

    // Scratch, kept between calls.
    std::vector<std::uint8_t> in_area_;
    std::vector<std::int64_t> nodes_;
    std::vector<Polyline> walls_;
    std::vector<Point> samples_, normals_, run_, bent_;
    std::vector<int> drop_;  // per sample: layers down to the highest free one, or 0 for none
    std::vector<std::uint8_t> alive_, landed_, moved_;
    std::vector<Point> pos_, before_, stretch_;  // a curtain's samples on the layer being hung
    std::vector<RailPoint> active_, still_;
};

constexpr std::uint8_t kCrossed = 1, kWalked = 2;

SupportPlanner::SupportPlanner(const Config& config, const std::vector<Region>& outlines,
                               const PaintedRegions& painted, SupportGaps* gaps, const std::vector<double>* tops)
    : config_(config),
      pr_(config.print),
      outlines_(outlines),
      gaps_(gaps),
      tops_(tops),
      n_(outlines.size()),
      tree_(pr_.support_pattern != "normal"),
      width_(nan_max(pr_.width_infill, 0.4)),
      density_(std::clamp(pr_.support_density, 0.05, 0.9)),
      half_outer_(0.5 * nan_max(pr_.width_outer, 0.0)),
      close_(std::min(0.5 * nan_max(pr_.max_bridge, 0.0), kMaxReach)),
      clearance_(std::min(nan_max(pr_.extra_extrude, 0.1), kMaxExtraExtrude) * pr_.width_outer * 0.5 +
                 0.5 * width_),
      lean_(std::min(kCurtainLean, 0.5 * width_)),
      rail_step_(width_ / density_),
      plate_box_(margin_box(outlines)),
      grid_(build_support_grid(config, outlines)),
      laid_(outlines.size()),
      edges_(outlines.size()),
      stars_(outlines.size()),
      hung_({plate_box_.min_x, plate_box_.min_y},
            static_cast<std::uint64_t>(cells_along(plate_box_.max_x - plate_box_.min_x, kGroundCell)) + 1,
            static_cast<std::uint64_t>(cells_along(plate_box_.max_y - plate_box_.min_y, kGroundCell)) + 1) {
    pg_.raster = {{plate_box_.min_x, plate_box_.min_y},
                  kPlateCell,
                  cells_along(plate_box_.max_x - plate_box_.min_x, kPlateCell),
                  cells_along(plate_box_.max_y - plate_box_.min_y, kPlateCell)};
    plate_cells_ = pg_.raster.cells();
    pg_.footprint.assign(plate_cells_, 0);
    rasterize(outlines[0], pg_.raster, crossings_, pg_.footprint.data());
    for (std::size_t c = 0; c < plate_cells_; ++c) {
        if (pg_.footprint[c]) continue;
        const Point p = pg_.centre(static_cast<std::int64_t>(c));
        std::uint8_t kind = 0;
        if (grid_cell(grid_, p.x, p.y, 0, kind) && kind == kSecondaryCell) pg_.footprint[c] = 1;
    }
    // Roots: free bed cells near the top of the print, where branches end.
    pg_.root.assign(plate_cells_, 0);
    std::vector<std::uint8_t> near_top(plate_cells_, 0);
    rasterize(offset_region(outlines[n_ - 1], kRootReach), pg_.raster, crossings_, near_top.data());
    std::size_t roots = 0;
    for (std::size_t c = 0; c < plate_cells_ && roots < kMaxRoots; ++c) {
        if (pg_.footprint[c] || !near_top[c]) continue;
        const Point p = pg_.centre(static_cast<std::int64_t>(c));
        if (!test_support_cell(grid_, p.x, p.y, 0)) continue;
        pg_.root[c] = 1;
        ++roots;
    }
    if (roots == 0)
        pg_.root[static_cast<std::size_t>(pg_.raster.ny / 2) * static_cast<std::size_t>(pg_.raster.nx) +
                 static_cast<std::size_t>(pg_.raster.nx / 2)] = 1;
    pg_.cost.resize(plate_cells_);
    pg_.previous.resize(plate_cells_);
    if (painted.any_paint) {
        enforce_ = unite_regions(painted.support_enforce);
        block_ = unite_regions(painted.support_block);
    }
    branched_.assign(plate_cells_, 0);
    in_area_.assign(plate_cells_, 0);
}

// The overhang is what the mid-air rule would report: past the overhang
// limit's reach from the layer below, that layer closed over the gaps a
// bridge spans. The reach is each layer's own (`tops`), as the rule's is:
// a thinner layer reaches less, so more of it needs support.
double SupportPlanner::reach_at(std::size_t i) const {
    double height = nan_max(pr_.layer_height, 0.0);
    if (tops_ && i < tops_->size() && i > 0) height = (*tops_)[i] - (*tops_)[i - 1];
    height = std::clamp(nan_max(height, 0.0), 0.0, kMaxLayerHeight);
    return std::clamp(pr_.max_overhang > 0
                          ? std::tan(std::min(pr_.max_overhang, kMaxOverhangDegrees) * std::numbers::pi / 180.0) *
                                height
                          : nan_max(0.5 * config_.machine.nozzle, 0.2) + half_outer_,
                      0.0, kMaxReach);
}

const RegionEdges& SupportPlanner::edges_at(std::size_t layer) {
    if (!edges_[layer]) edges_[layer].emplace(outlines_[layer]);
    return *edges_[layer];
}

// Clear of the part on `layer` by a bead and the outlines' growth, and not in
// air the part closes in: where support may go on that layer.
bool SupportPlanner::free_at(const Point& p, std::size_t layer) {
    return edges_at(layer).clear_of(p, clearance_) && !lookup_support_cell(grid_, p.x, p.y, layer);
}

// Free, one empty layer over the part, and no part on the layer above
// within half a bead: where support standing down the layers may go.
bool SupportPlanner::free_over(const Point& p, std::size_t layer) {
    return free_at(p, layer) && (layer == 0 || !edges_at(layer - 1).contains(p)) && clear_above(p, layer);
}

// No part on the layer above within half a bead of p: a support bead there
// carries no part bead straight on it.
bool SupportPlanner::clear_above(const Point& p, std::size_t layer) {
    return layer + 1 >= n_ || edges_at(layer + 1).clear_of(p, 0.5 * width_);
}

// Free on `layer`, with nothing of the part between it and the wall on
// layer `wall` it carries, nor within half a bead of it on the layers
// between.
bool SupportPlanner::free_under(const Point& p, std::size_t layer, std::size_t wall) {
    if (!free_at(p, layer)) return false;
    for (std::size_t l = layer + 1; l < wall; ++l)
        if (!edges_at(l).clear_of(p, 0.5 * width_)) return false;
    return true;
}

// Whether a branch step meets the part on the first layer, or passes under
// the part on the second.
bool SupportPlanner::crosses_first_layer(const Point& a, const Point& b) {
    const double len = point_distance(a, b);
    const int steps = static_cast<int>(std::min(std::ceil(len / kProbeStep), kMaxProbeSteps));
    for (int k = 0; k <= steps; ++k) {
        const double f = steps == 0 ? 0.0 : static_cast<double>(k) / steps;
        const Point p{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)};
        if (edges_at(0).contains(p) || !clear_above(p, 0)) return true;
    }
    return false;
}

void SupportPlanner::plan_layer(std::size_t i) {
    const Region* blocked = i < block_.size() && !block_[i].empty() ? &block_[i] : nullptr;
    Region area = overhang_at(i, blocked);
    if (i < enforce_.size() && !enforce_[i].empty())
        area = overlay_regions(area, overlay_regions(enforce_[i], outlines_[i], BooleanRule::Difference),
                               BooleanRule::Union);
    if (blocked) area = overlay_regions(area, *blocked, BooleanRule::Difference);
    if (!area.empty()) lay_columns(i, area);
}

Region SupportPlanner::overhang_at(std::size_t i, const Region* blocked) {
    const double reach = reach_at(i);
    const bool same_below = i >= 2 && outlines_[i - 1] == outlines_[i - 2] && reach == last_reach_;
    last_reach_ = reach;
    if (!same_below) {
        const Region closed = close_support_region(outlines_[i - 1], close_);
        carried_ = offset_region(closed, reach);
        steep_ = offset_region(closed, reach - half_outer_);
        // Where the closing filled a strip, the walls along it print past
        // the limit as much as any: it is taken as bridged across, but a
        // wall running along it bridges nothing.
        strips_.clear();
        if (region_area(closed) > region_area(outlines_[i - 1]) + kStripArea)
            strips_ = overlay_regions(steep_, offset_region(outlines_[i - 1], reach - half_outer_),
                                      BooleanRule::Difference);
    }
    const bool same = same_below && outlines_[i] == outlines_[i - 1];
    if (same) return overhang_;
    overhang_ = overlay_regions(outlines_[i], carried_, BooleanRule::Difference);
    if (overhang_.empty() && strips_.empty()) return overhang_;
    // The outer walls' centre lines where they print past the limit.
    walls_.clear();
    for (const Polygon& poly : offset_region(outlines_[i], -half_outer_))
        for (const Contour& c : poly) {
            if (c.size() < 2) continue;
            walls_.push_back(c);
            walls_.back().push_back(c.front());
        }
    if (!overhang_.empty()) {
        const Region hang = overlay_regions(outlines_[i], steep_, BooleanRule::Difference);
        for (const Polyline& piece : clip_lines_to_region(walls_, hang)) lay_under_wall(piece, i, blocked);
    }
    if (strips_.empty()) return overhang_;
    // A piece along a strip longer than a bridge is no bridge's edge.
    for (const Polyline& piece : clip_lines_to_region(walls_, strips_))
        if (polyline_length(piece) > 2 * close_) lay_under_wall(piece, i, blocked);
    // Nor is a surface over such a strip, whose lines may run along it. The
    // part of the layer over a strip longer than a bridge (its area over its
    // least width: a square gap's roof is a bridge) is carried by its insets
    // a bead apart, each laid as a wall line's support: columns do not stand
    // in air the part closes in from above, as a bore's.
    Region along;
    for (Polygon& piece : overlay_regions(outlines_[i], strips_, BooleanRule::Intersection))
        if (std::fabs(region_area(piece)) > 2 * close_ * least_width(piece)) along.push_back(std::move(piece));
    for (double in = 0.5 * width_; !along.empty(); in += width_) {
        const Region ring = offset_region(along, -in);
        if (ring.empty()) break;
        for (const Polygon& poly : ring)
            for (const Contour& c : poly) {
                if (c.size() < 2) continue;
                Polyline loop = c;
                loop.push_back(c.front());
                lay_under_wall(loop, i, blocked);
            }
    }
    return overhang_;
}

void SupportPlanner::lay_columns(std::size_t i, const Region& area) {
    std::fill(in_area_.begin(), in_area_.end(), 0);
    rasterize(area, pg_.raster, crossings_, in_area_.data());
    nodes_.clear();
    for (std::size_t c = 0; c < plate_cells_; ++c) {
        if (!in_area_[c]) continue;
        const Point p = pg_.centre(static_cast<std::int64_t>(c));
        if (lookup_support_cell(grid_, p.x, p.y, i)) {  // closed in by the model
            if (gaps_) gaps_->enclosed[i] = 1;
            continue;
        }
        // Its column would stand in air the model closes in, where no
        // cross is laid.
        if (gaps_ && lookup_support_cell(grid_, p.x, p.y, i - 1)) gaps_->enclosed[i] = 1;
        nodes_.push_back(static_cast<std::int64_t>(c));
    }
    if (nodes_.empty()) return;
    const std::size_t candidates = nodes_.size();
    const std::size_t wanted =
        std::max(saturate<std::size_t>(std::ceil(static_cast<double>(candidates) * density_)), std::size_t{1});
    const std::size_t stride = wanted < candidates ? std::max(candidates / wanted, std::size_t{1}) : 1;
    const std::size_t keep = std::min(wanted, candidates);

    Point sum{0.0, 0.0};
    std::size_t chosen = 0;
    for (std::size_t k = 0; k < keep && k * stride < candidates; ++k) {
        const std::int64_t cell = nodes_[k * stride];
        const Point c = pg_.centre(cell);
        sum.x += c.x;
        sum.y += c.y;
        ++chosen;
        if (tree_ && !branched_[static_cast<std::size_t>(cell)]) {
            branched_[static_cast<std::size_t>(cell)] = 1;
            add_branch(pg_, grid_, cell, laid_[0], [this](const Point& a, const Point& b) {
                return crosses_first_layer(a, b);
            });
        }
        lay_column(i, cell, c);
    }
    const Point mean{sum.x / static_cast<double>(chosen), sum.y / static_cast<double>(chosen)};
    if (test_support_cell(grid_, mean.x, mean.y, i)) stars_[i] = mean;
}

// Down to the bed, or to one layer above the model: layer 0 takes the
// column's first cross, so the one above it is carried. No cross lies under
// the part on the layer above, so the layer under an overhang stays empty.
void SupportPlanner::lay_column(std::size_t i, std::int64_t cell, const Point& c) {
    for (std::size_t layer = i + 1; layer-- > 0;) {
        if (layer < i && layer >= 1 && is_model_cell(grid_, c.x, c.y, layer - 1)) break;
        std::uint8_t& seen =
            column_cells_[static_cast<std::uint64_t>(layer) * plate_cells_ + static_cast<std::uint64_t>(cell)];
        if (seen & kWalked) break;
        if (layer < i) seen |= kWalked;
        // The cell says free by its own centre; the cross's centre may
        // still lie in the part, or under it.
        if ((seen & kCrossed) || !test_support_cell(grid_, c.x, c.y, layer) || edges_at(layer).contains(c) ||
            !clear_above(c, layer))
            continue;
        seen |= kCrossed;
        // A cross as four arms from its centre (a point they share when the
        // layer's lines are joined); an arm that would end inside the part
        // or under it (the centre's cell alone says nothing of that) is
        // left out.
        for (const Point& tip : {Point{c.x - kCrossArm, c.y}, Point{c.x + kCrossArm, c.y},
                                 Point{c.x, c.y - kCrossArm}, Point{c.x, c.y + kCrossArm}})
            if (!edges_at(layer).contains(tip) && clear_above(tip, layer)) laid_[layer].add({c, tip});
    }
}

// The overhanging stretch of an outer wall of layer i: laid as support
// under it, on the highest of the kInterfaceDrop layers from kGapLayers + 1
// below it down where the line is free of the part, and carried by a curtain
// or by rails.
void SupportPlanner::lay_under_wall(const Polyline& piece, std::size_t i, const Region* blocked) {
    sample_wall(piece);
    blocked_ = blocked;
    drop_samples(i);
    carry_wall_runs(i);
    blocked_ = nullptr;  // the caller's region: not kept past this line
}

void SupportPlanner::sample_wall(const Polyline& piece) {
    samples_.clear();
    normals_.clear();
    for (std::size_t j = 0; j + 1 < piece.size(); ++j) {
        const Point a = piece[j], b = piece[j + 1];
        const double len = point_distance(a, b);
        if (!std::isfinite(len) || !(len > 0)) continue;
        const auto steps = static_cast<int>(std::min(std::ceil(len / kWallSample), kMaxProbeSteps));
        for (int k = samples_.empty() ? 0 : 1; k <= steps; ++k) {
            const double f = static_cast<double>(k) / steps;
            samples_.push_back({a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)});
            normals_.push_back({-(b.y - a.y) / len, (b.x - a.x) / len});
        }
    }
}

// Per sample, how many layers down its support goes (drop_), moving it out
// from the part on the layer just below where that frees it; the layer's
// gaps noted where too much of the wall finds no such layer.
void SupportPlanner::drop_samples(std::size_t i) {
    drop_.assign(samples_.size(), 0);
    std::size_t stranded = 0, held_off = 0, sunk = 0;
    constexpr int first = kGapLayers + 1;
    for (std::size_t k = 0; k < samples_.size(); ++k) {
        if (blocked_ && is_point_in_region(*blocked_, samples_[k].x, samples_[k].y)) {
            ++held_off;
            continue;
        }
        if (i < static_cast<std::size_t>(first)) {
            ++stranded;
            continue;
        }
        // On the first layer it may go to, the line may move out from the
        // part by up to kInterfacePush and still lie under the wall's bead.
        Point out = normals_[k];
        const Point probe{samples_[k].x + kWallSample * out.x, samples_[k].y + kWallSample * out.y};
        if (edges_at(i).contains(probe) || edges_at(i - 1).contains(probe)) out = {-out.x, -out.y};
        for (double push = 0.0; push <= kInterfacePush + 1e-9 && drop_[k] == 0; push += kProbeStep) {
            const Point q{samples_[k].x + push * out.x, samples_[k].y + push * out.y};
            if (free_under(q, i - first, i)) {
                samples_[k] = q;
                drop_[k] = first;
            }
        }
        for (int d = first + 1; drop_[k] == 0 && d < first + kInterfaceDrop && static_cast<std::size_t>(d) <= i; ++d)
            if (free_under(samples_[k], i - static_cast<std::size_t>(d), i)) drop_[k] = d;
        if (drop_[k] == 0) ++stranded;
        if (drop_[k] > first) ++sunk;
    }
    if (!gaps_) return;
    if (static_cast<double>(stranded) * kWallSample > kHangingNoted) gaps_->no_room[i] = 1;
    if (static_cast<double>(held_off) * kWallSample > kHangingNoted) gaps_->blocked[i] = 1;
    if (static_cast<double>(sunk) * kWallSample > kHangingNoted) gaps_->lower[i] = 1;
}

// Each run of samples with one drop laid on its layer, and carried below.
void SupportPlanner::carry_wall_runs(std::size_t i) {
    for (std::size_t k = 0; k < samples_.size();) {
        std::size_t e = k + 1;
        while (e < samples_.size() && drop_[e] == drop_[k]) ++e;
        if (drop_[k] != 0) {
            const std::size_t top = i - static_cast<std::size_t>(drop_[k]);
            run_.assign(samples_.begin() + static_cast<std::ptrdiff_t>(k),
                        samples_.begin() + static_cast<std::ptrdiff_t>(e));
            bend_clear(top, i, run_);
            // Straight stretches need no samples between their ends.
            if (run_.size() >= 2) hang_piece(top, run_);
            // A line with fewer than half its points within kGather of
            // another wall line or curtain on the layer below hangs its own
            // curtain. Where they crowd, as under
            // a shallow slope whose wall steps out less than kGather a
            // layer, a curtain under each would fill the space solid: rails
            // carry the line and it bridges between them.
            if (run_.size() >= 2 && top > 0 && !crowded(run_, top - 1)) {
                hang_curtain(run_, top);
            } else if (top > 0 && cross_rails(run_, top) == 0) {
                // One too short to cross any rail stands on a pillar
                // across its middle.
                lay_pillar(run_, top - 1);
            }
        }
        k = e;
    }
}

// Whether the stretch from a to b, between its ends, is free as its samples
// are: free on its own layer and half a bead clear of the part on the layers
// up to the wall.
bool SupportPlanner::stretch_clear(const Point& a, const Point& b, std::size_t top, std::size_t wall) {
    const double len = point_distance(a, b);
    const int steps = static_cast<int>(std::min(std::ceil(len / kProbeStep), kMaxProbeSteps));
    for (int k = 1; k < steps; ++k) {
        const double f = static_cast<double>(k) / steps;
        if (!free_under({a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)}, top, wall)) return false;
    }
    return true;
}

// A stretch that is not clear bends out at its middle to the nearest free
// point either side, within kBendReach and off the painted blockers, twice
// over at most; one that finds none stays straight. On the last bend a point
// whose two halves are both clear comes before a nearer one.
void SupportPlanner::bend_stretch(const Point& a, const Point& b, std::size_t top, std::size_t wall, int depth,
                                  std::vector<Point>& out) {
    if (depth == 0 || stretch_clear(a, b, top, wall)) return;
    const double len = point_distance(a, b);
    if (!(len > kProbeStep)) return;
    const Point mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const Point n{-(b.y - a.y) / len, (b.x - a.x) / len};
    std::optional<Point> first;
    for (double push = kProbeStep; push <= kBendReach + 1e-9; push += kProbeStep)
        for (const double side : {1.0, -1.0}) {
            const Point q{mid.x + side * push * n.x, mid.y + side * push * n.y};
            if (!free_under(q, top, wall) || (blocked_ && is_point_in_region(*blocked_, q.x, q.y))) continue;
            if (depth == 1 && !(stretch_clear(a, q, top, wall) && stretch_clear(q, b, top, wall))) {
                if (!first) first = q;
                continue;
            }
            bend_stretch(a, q, top, wall, depth - 1, out);
            out.push_back(q);
            bend_stretch(q, b, top, wall, depth - 1, out);
            return;
        }
    if (first) out.push_back(*first);
}

// Samples clear of the part may be pushed apart, round the tip of a thin
// wall above, and the straight line between them cut past it: such a line
// would carry the part's bead with no gap. It bends round instead.
void SupportPlanner::bend_clear(std::size_t top, std::size_t wall, std::vector<Point>& run) {
    if (run.size() < 2) return;
    bent_.clear();
    bent_.push_back(run[0]);
    for (std::size_t k = 1; k < run.size(); ++k) {
        const Point from = bent_.back();  // bending adds to bent_
        bend_stretch(from, run[k], top, wall, 2, bent_);
        bent_.push_back(run[k]);
    }
    run.swap(bent_);
}

// Lays a wall line's support (or a curtain's stretch) on `layer`, straight
// stretches as one segment each.
void SupportPlanner::hang_piece(std::size_t layer, const std::vector<Point>& line) {
    const std::vector<Point> laid_line = simplify_polyline_bounded(line, kWallStraight);
    for (std::size_t k = 0; k + 1 < laid_line.size(); ++k) hung_.file(layer, laid_line[k], laid_line[k + 1]);
    laid_[layer].add(laid_line);
}

// A wall line's support with room around it hangs a curtain: the line
// again on the layers below, down to the bed or to one empty layer over the
// part (as the plate-grid columns), so every bead lies on the one below.
// Each sample leans at most lean_ a layer (a bead still half on the one
// below) towards the nearest wall line or curtain laid before it within
// kGather, and stops once within lean_ of it (at most half a bead), which
// carries it from there. A curtain break bridges under 1 mm.
void SupportPlanner::hang_curtain(const std::vector<Point>& line, std::size_t top) {
    alive_.assign(line.size(), 1);
    landed_.assign(line.size(), 0);
    moved_.assign(line.size(), 0);
    before_.resize(line.size());
    pos_ = line;
    for (std::size_t layer = top; layer-- > 0;) {
        if (!lean_curtain(layer)) return;
        straighten_curtain(line, layer);
        hang_curtain_runs(line, layer);
    }
}

// Whether samples a and a + 1 of the curtain still lie close enough to
// print the line between them.
bool SupportPlanner::curtain_holds(const std::vector<Point>& line, std::size_t a) const {
    return point_distance(pos_[a], pos_[a + 1]) <= point_distance(line[a], line[a + 1]) + kCurtainStretch;
}

// Moves each live sample onto `layer`: landed on support laid before it,
// leaned towards it, or straight down; false when none goes on.
bool SupportPlanner::lean_curtain(std::size_t layer) {
    bool any = false;
    std::fill(landed_.begin(), landed_.end(), 0);
    std::fill(moved_.begin(), moved_.end(), 0);
    for (std::size_t k = 0; k < pos_.size(); ++k) {
        if (!alive_[k]) continue;
        Point c;
        if (hung_.nearest(layer, pos_[k], c)) {
            const double d = point_distance(pos_[k], c);
            // Carried by that piece from here down; the slack keeps a
            // sample that leaned to exactly half a bead off landing.
            if (d <= lean_ + 1e-9) {
                alive_[k] = 0;
                landed_[k] = 1;
                pos_[k] = c;
                continue;
            }
            // Onto a piece that stands still there it steps to half a bead
            // off, to land next; one that leans too it follows no nearer
            // than bead by bead, so as not to lay plastic over plastic all
            // the way down.
            const double step = hung_.stands(layer + 1, c) ? std::min(lean_, d - lean_) : std::clamp(d - width_, 0.0, lean_);
            if (step > 0) {
                const Point leaned{pos_[k].x + step * (c.x - pos_[k].x) / d, pos_[k].y + step * (c.y - pos_[k].y) / d};
                if (free_over(leaned, layer)) {
                    before_[k] = pos_[k];
                    moved_[k] = 1;
                    pos_[k] = leaned;
                    any = true;
                    continue;
                }
            }
        }
        if (!free_over(pos_[k], layer)) alive_[k] = 0;
        any = any || alive_[k];
    }
    return any;
}

// Where one of two neighbours leaned them apart, it goes straight down this
// once instead, so the line between them stays carried.
void SupportPlanner::straighten_curtain(const std::vector<Point>& line, std::size_t layer) {
    for (std::size_t k = 0; k + 1 < pos_.size(); ++k) {
        if (!alive_[k] || !alive_[k + 1] || curtain_holds(line, k) || moved_[k] == moved_[k + 1]) continue;
        const std::size_t j = moved_[k] ? k : k + 1;
        const Point leaned = pos_[j];
        pos_[j] = before_[j];
        moved_[j] = 0;
        if (!curtain_holds(line, k) || !free_over(pos_[j], layer)) {
            pos_[j] = leaned;
            moved_[j] = 1;
        }
    }
}

// Samples that still lean apart leave the line between them over air: the
// curtain breaks there. A run ends on the point where its neighbour landed,
// so its last bead is carried too.
void SupportPlanner::hang_curtain_runs(const std::vector<Point>& line, std::size_t layer) {
    for (std::size_t k = 0; k < pos_.size();) {
        if (!alive_[k]) {
            ++k;
            continue;
        }
        std::size_t e = k + 1;
        while (e < pos_.size() && alive_[e] && curtain_holds(line, e - 1)) ++e;
        stretch_.clear();
        if (k > 0 && landed_[k - 1] && curtain_holds(line, k - 1)) stretch_.push_back(pos_[k - 1]);
        stretch_.insert(stretch_.end(), pos_.begin() + static_cast<std::ptrdiff_t>(k),
                        pos_.begin() + static_cast<std::ptrdiff_t>(e));
        if (e < pos_.size() && landed_[e] && curtain_holds(line, e - 1)) stretch_.push_back(pos_[e]);
        if (stretch_.size() >= 2) hang_piece(layer, stretch_);
        k = e;
    }
}

// Whether at least half the points of a line have a wall line or curtain
// laid before them within kGather on `layer`.
bool SupportPlanner::crowded(const std::vector<Point>& line, std::size_t layer) const {
    std::size_t near = 0;
    Point c;
    for (const Point& p : line) near += hung_.nearest(layer, p, c);
    return 2 * near >= line.size();
}

std::uint64_t rail_key(bool upright, std::int64_t k) {
    return (static_cast<std::uint64_t>(upright) << 63) | (static_cast<std::uint64_t>(k) & ~(1ULL << 63));
}

// Rails: upright fins on grid lines rail_step_ apart, under the wall lines
// that crowd. Each crowded line crosses the grid lines nearest square to
// it; under each crossing a pillar stands down to the bed or to one empty
// layer over the part, and on every layer the pillars of one grid line join
// into a rail. The pillars of the lines above only add to a rail going
// down, so each rail stands on the one below, and a crowded line bridges at
// most a grid diagonal between them.
//
// Files the crossings of a run with the rail lines and returns how many:
// the upright lines x = const for a step within 55 degrees of the x axis,
// the lines y = const within as much of the y axis, so that near the
// diagonal both count and the crossings stay at most a grid diagonal apart.
std::size_t SupportPlanner::cross_rails(const std::vector<Point>& line, std::size_t top) {
    std::size_t crossings = 0;
    for (std::size_t q = 0; q + 1 < line.size(); ++q) {
        const Point a = line[q], b = line[q + 1];
        for (const bool upright : {true, false}) {
            const double u0 = upright ? a.x : a.y, u1 = upright ? b.x : b.y;
            const double v0 = upright ? a.y : a.x, v1 = upright ? b.y : b.x;
            if (!(std::abs(u1 - u0) >= kRailSlope * std::abs(v1 - v0)) || !(std::abs(u1 - u0) > 0) ||
                !std::isfinite(u1 - u0) || !std::isfinite(v1 - v0))
                continue;
            const double base = upright ? plate_box_.min_x : plate_box_.min_y;
            const double lo = std::min(u0, u1), hi = std::max(u0, u1);
            // Half open, so a crossing on a shared end is filed once.
            for (double k = std::ceil((lo - base) / rail_step_); base + k * rail_step_ < hi; ++k) {
                const double t = (base + k * rail_step_ - u0) / (u1 - u0);
                rails_[rail_key(upright, static_cast<std::int64_t>(k))].push_back({v0 + t * (v1 - v0), top});
                ++crossings;
            }
        }
    }
    return crossings;
}

// A short piece of line across a run's middle, on `top` and every layer
// down to the bed or to one empty layer over the part. Across, so that the
// pillars of short runs in a row stand side by side, not end on end.
void SupportPlanner::lay_pillar(const std::vector<Point>& line, std::size_t top) {
    const Point a = line.front(), b = line.back();
    const Point c = line.size() == 2 ? Point{0.5 * (a.x + b.x), 0.5 * (a.y + b.y)} : line[line.size() / 2];
    const double len = point_distance(a, b);
    if (!(len > 0)) return;
    const Point across{-(b.y - a.y) / len * kCrossArm, (b.x - a.x) / len * kCrossArm};
    for (std::size_t layer = top + 1; layer-- > 0;) {
        if (!free_over(c, layer)) break;
        // Centred, or else moved off the part by half its length, so it
        // stays long enough to print.
        const Point p{c.x - across.x, c.y - across.y}, q{c.x + across.x, c.y + across.y};
        const bool p_free = free_over(p, layer), q_free = free_over(q, layer);
        if (p_free && q_free) {
            laid_[layer].add({p, q});
        } else if (p_free || q_free) {
            const Point far = p_free ? Point{p.x - across.x, p.y - across.y} : Point{q.x + across.x, q.y + across.y};
            laid_[layer].add({c, free_over(far, layer) ? far : (p_free ? p : q)});
        }
    }
}

// The rails, top down on each grid line: a pillar joins below its line's
// layer and leaves for good where the part comes within one layer.
void SupportPlanner::lay_rails() {
    std::vector<std::uint64_t> keys;
    for (const auto& entry : rails_) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());  // the same paths every run
    for (const std::uint64_t key : keys) lay_rail(key);
}

void SupportPlanner::lay_rail(std::uint64_t key) {
    std::vector<RailPoint>& points = rails_[key];
    RailLine rail;
    rail.upright = (key >> 63) != 0;
    const auto k = static_cast<std::int64_t>(key << 1) >> 1;
    rail.u = (rail.upright ? plate_box_.min_x : plate_box_.min_y) + static_cast<double>(k) * rail_step_;
    std::sort(points.begin(), points.end(), [](const RailPoint& a, const RailPoint& b) { return a.top > b.top; });
    active_.clear();
    std::size_t next = 0;
    for (std::size_t layer = points.empty() ? 0 : points.front().top; layer-- > 0;) {
        bool joined = false;
        for (; next < points.size() && points[next].top > layer; ++next) {
            active_.push_back(points[next]);
            joined = true;
        }
        if (joined)
            std::sort(active_.begin(), active_.end(),
                      [](const RailPoint& a, const RailPoint& b) { return a.along < b.along; });
        still_.clear();
        for (const RailPoint& p : active_)
            if (free_over(rail.at(p.along), layer)) still_.push_back(p);
        active_.swap(still_);
        if (!active_.empty()) lay_rail_layer(rail, layer);
    }
}

// Whether the rail is free from v0 to v1 on `layer`, probed every kRailProbe.
bool SupportPlanner::rail_free(const RailLine& rail, double v0, double v1, std::size_t layer) {
    for (double v = v0; v < v1; v += kRailProbe)
        if (!free_over(rail.at(v), layer)) return false;
    return free_over(rail.at(v1), layer);
}

// The active points of one rail on `layer`: runs joined where the gap is
// short and free; a lone point gets a short piece of rail of its own.
void SupportPlanner::lay_rail_layer(const RailLine& rail, std::size_t layer) {
    std::size_t s = 0;
    for (std::size_t e = 1; e <= active_.size(); ++e) {
        if (e < active_.size() && active_[e].along - active_[e - 1].along <= kRailJoin &&
            rail_free(rail, active_[e - 1].along, active_[e].along, layer))
            continue;
        double v0 = active_[s].along, v1 = active_[e - 1].along;
        if (v1 - v0 < 2 * kCrossArm) {
            // Long enough to print: centred on the points, or off the side
            // the part is on.
            const double mid = 0.5 * (v0 + v1);
            const bool lo = rail_free(rail, mid - kCrossArm, v0, layer), hi = rail_free(rail, v1, mid + kCrossArm, layer);
            if (lo && hi) {
                v0 = std::min(v0, mid - kCrossArm);
                v1 = std::max(v1, mid + kCrossArm);
            } else if (lo) {
                v0 = std::min(v0, rail_free(rail, v1 - 2 * kCrossArm, v0, layer) ? v1 - 2 * kCrossArm : mid - kCrossArm);
            } else if (hi) {
                v1 = std::max(v1, rail_free(rail, v1, v0 + 2 * kCrossArm, layer) ? v0 + 2 * kCrossArm : mid + kCrossArm);
            }
        }
        if (v1 > v0) laid_[layer].add({rail.at(v0), rail.at(v1)});
        s = e;
    }
}

// Stars last, bottom up, once everything that may carry them is laid.
void SupportPlanner::lay_stars() {
    for (std::size_t i = 1; i < n_; ++i)
        if (stars_[i])
            add_carried_star(*stars_[i], outlines_[i - 1], laid_[i - 1], width_, laid_[i],
                             [&](const Point& p) { return edges_at(i).contains(p) || !clear_above(p, i); });
}

std::vector<std::vector<Toolpath>> SupportPlanner::join_layers() {
    std::vector<std::vector<Toolpath>> out(n_);
    // A column's crosses come back unchanged layer after layer: the same
    // lines as the layer before join into the same paths.
    const auto same_lines = [](const LayerLines& a, const LayerLines& b) {
        return a.ends == b.ends && a.points.size() == b.points.size() &&
               (a.points.empty() ||
                std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(Point)) == 0);
    };
    for (std::size_t i = 0; i < n_; ++i) {
        const LayerLines& lines = laid_[i];
        const bool same = i > 0 && same_lines(lines, laid_[i - 1]);
        if (i > 0) laid_[i - 1] = LayerLines();  // done with them
        if (lines.size() == 0) continue;
        if (same) {
            out[i].reserve(out[i - 1].size());
            for (const Toolpath& t : out[i - 1]) out[i].push_back(clone_toolpath(t));
            continue;
        }
        join_layer_lines(lines, width_, out[i]);
    }
    return out;
}

}  // namespace

HungPieces::HungPieces(Point origin, std::uint64_t nx, std::uint64_t ny)
    : origin_(origin), nx_(std::max<std::uint64_t>(nx, 1)), ny_(std::max<std::uint64_t>(ny, 1)) {}

std::uint64_t HungPieces::cell_x(double x) const {
    return static_cast<std::uint64_t>(
        std::clamp(std::floor((x - origin_.x) / kGroundCell), 0.0, static_cast<double>(nx_ - 1)));
}

std::uint64_t HungPieces::cell_y(double y) const {
    return static_cast<std::uint64_t>(
        std::clamp(std::floor((y - origin_.y) / kGroundCell), 0.0, static_cast<double>(ny_ - 1)));
}

std::uint64_t HungPieces::key(std::size_t layer, std::uint64_t ix, std::uint64_t iy) const {
    return (static_cast<std::uint64_t>(layer) * ny_ + iy) * nx_ + ix;
}

// Row by row of cells, the stretch of the segment within the row's band,
// and every cell from its left to its right end: each cell it crosses. The
// edge rows reach out to take in the points beyond the grid, which count in
// them.
void HungPieces::file(std::size_t layer, const Point& a, const Point& b) {
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) return;
    const double ax = (a.x - origin_.x) / kGroundCell, ay = (a.y - origin_.y) / kGroundCell;
    const double bx = (b.x - origin_.x) / kGroundCell, by = (b.y - origin_.y) / kGroundCell;
    const std::uint64_t iy0 = cell_y(std::min(a.y, b.y)), iy1 = cell_y(std::max(a.y, b.y));
    for (std::uint64_t iy = iy0; iy <= iy1; ++iy) {
        double x0 = ax, x1 = bx;
        if (ay != by) {
            // The segment's parameters at the band's lower and upper lines.
            const double lo = iy == 0 ? -std::numeric_limits<double>::infinity() : static_cast<double>(iy);
            const double hi = iy + 1 == ny_ ? std::numeric_limits<double>::infinity() : static_cast<double>(iy + 1);
            const double t_lo = std::clamp((lo - ay) / (by - ay), 0.0, 1.0);
            const double t_hi = std::clamp((hi - ay) / (by - ay), 0.0, 1.0);
            x0 = ax + t_lo * (bx - ax);
            x1 = ax + t_hi * (bx - ax);
        }
        // A hair of slack, so a crossing through a cell's corner files both
        // sides whatever the rounding.
        const auto column = [&](double v) {
            return static_cast<std::uint64_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(nx_ - 1)));
        };
        const std::uint64_t ix0 = column(std::min(x0, x1) - 1e-9), ix1 = column(std::max(x0, x1) + 1e-9);
        for (std::uint64_t ix = ix0; ix <= ix1; ++ix) pieces_[key(layer, ix, iy)].push_back({a, b});
    }
}

// Calls f(a, b) for each piece filed on `layer` in the cells within
// `reach` of p, until f returns true; true if it did.
template <class F>
bool HungPieces::any_near(std::size_t layer, const Point& p, double reach, F&& f) const {
    const std::uint64_t ix0 = cell_x(p.x - reach), ix1 = cell_x(p.x + reach);
    const std::uint64_t iy0 = cell_y(p.y - reach), iy1 = cell_y(p.y + reach);
    for (std::uint64_t iy = iy0; iy <= iy1; ++iy)
        for (std::uint64_t ix = ix0; ix <= ix1; ++ix) {
            const auto it = pieces_.find(key(layer, ix, iy));
            if (it == pieces_.end()) continue;
            for (const auto& [a, b] : it->second)
                if (f(a, b)) return true;
        }
    return false;
}

// First among the cells next to p's (anything beyond lies over a cell
// away), then out to kGather.
bool HungPieces::nearest(std::size_t layer, const Point& p, Point& best) const {
    double best_d2 = std::numeric_limits<double>::infinity();
    const auto closer = [&](const Point& a, const Point& b) {
        const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
        const double t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0) : 0.0;
        const Point c{a.x + t * dx, a.y + t * dy};
        const double d2 = squared_distance(p, c);
        if (d2 < best_d2) {
            best_d2 = d2;
            best = c;
        }
        return false;
    };
    any_near(layer, p, kGroundCell, closer);
    if (best_d2 > kGroundCell * kGroundCell) {
        best_d2 = std::numeric_limits<double>::infinity();
        any_near(layer, p, kGather, closer);
    }
    return best_d2 <= kGather * kGather;
}

// A piece through p on the layer above stood still there.
bool HungPieces::stands(std::size_t layer, const Point& p) const {
    return any_near(layer, p, kStill, [&](const Point& a, const Point& b) {
        return measure_segment_distance(p.x, p.y, a, b) <= kStill;
    });
}

std::vector<std::vector<Toolpath>> generate_support(const Config& config,
                                                    const std::vector<Region>& outlines,
                                                    const PaintedRegions& painted, SupportGaps* gaps,
                                                    const std::vector<double>* tops) {
    const std::size_t n = outlines.size();
    if (n == 0 || !config.print.support) return std::vector<std::vector<Toolpath>>(n);
    if (gaps) {
        gaps->blocked.assign(n, 0);
        gaps->no_room.assign(n, 0);
        gaps->lower.assign(n, 0);
        gaps->enclosed.assign(n, 0);
    }
    if (n == 1) return std::vector<std::vector<Toolpath>>(n);
    SupportPlanner planner(config, outlines, painted, gaps, tops);
    for (std::size_t i = 1; i < n; ++i) planner.plan_layer(i);
    planner.lay_rails();
    planner.lay_stars();
    return planner.join_layers();
}
