// Support generation: open Support toolpaths under the parts of a layer that
// have nothing below them.
//
// The planner places support on two rasters; overhang areas and wall lines
// stay polygons, and clearance from the part is tested on the outlines'
// edges. A 3-D occupancy grid
// of 1.2 mm cells, one plane per layer, tells for every cell whether it is
// model, air reachable from outside the model, or air closed in by the model
// (no support is ever put there); it is held as runs of cells along x. A 2-D
// plate grid of 2 mm cells marks the model's footprint on the bed; the
// support positions (nodes) are its cell centres. The area needing support
// on layer i is what prints past the overhang limit: the outline minus the
// layer below, closed by half the longest bridge and grown by the limit's
// reach (tan(max_overhang) x layer height), plus painted enforcers outside the
// outline, minus painted blockers (both united downward from every layer
// above). Each node gets a column of small crosses down to one layer above
// the model or to the bed (layer 0 takes the column's first cross), the
// nodes' mean a star where the layer below carries its spokes, and in tree
// mode a first-layer branch around the footprint to the nearest of at most
// eight root cells (one per cell, however many layers pick it).
//
// Support keeps one empty layer between itself and the part on both sides:
// nothing is laid within half a bead under the part of the layer above, so
// the part's first layer over support prints a layer above it and breaks
// away; nor on the layer right over the part.
//
// Bands narrower than a cell get their support along the outer wall: where
// the wall's centre line prints past the limit, it is laid as a support line
// two layers below (moved out from the part where it would crowd it, else
// a few layers lower). So are the walls along a strip the bridge closing
// fills, such as a horizontal bore's crown, where a wall runs along the
// strip for longer than a bridge. A line crowds when at least half its points have
// another such line or its support within 2 mm on the layer below. One that
// does not crowd hangs a curtain: the same line on every layer below, down
// to the bed or one empty layer over the part, each point leaning up to half
// a bead a layer onto one laid before it, so every bead lies on the one
// below. Under crowding lines (a shallow slope) a curtain under each would
// fill the space solid: upright rails on grid lines a bead over the support
// density apart carry the line where it crosses them, and it spans between
// them as a bridge. Each crossing stands on the same spot down the layers,
// so a rail only grows going down and stands on the one below; a lone
// crossing gets a short piece of rail of its own, and a line too short to
// cross one stands on a pillar across its middle.
//
// Every line is laid once: a column stops where an earlier one already
// walked, and each layer's lines are merged on a 1 micrometre lattice and
// joined into as few paths as their free ends allow.
//
// A point is inside a Region by the same even-odd crossing test as
// is_point_in_region; the rasters reproduce that test exactly, row by row.
// Connected model and air are found by joining runs that touch row to row
// and layer to layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geom.hpp"
#include "painted.hpp"
#include "profile.hpp"
#include "toolpath.hpp"

inline constexpr double kSupportCell = 1.2;  // mm, occupancy grid
inline constexpr double kPlateCell = 2.0;    // mm, plate grid
inline constexpr double kMaxExtraExtrude = 10.0;  // largest extra_extrude the outlines grow by

// What a cell of the occupancy grid holds, besides open air reachable from
// the grid's boundary (kind 0, every cell a row does not list).
inline constexpr std::uint8_t kModelCell = 1;
// Model of a small or compact secondary component (counts as footprint on
// layer 0); like kModelCell elsewhere.
inline constexpr std::uint8_t kSecondaryCell = 2;
// Air the model closes in: no support is ever put there.
inline constexpr std::uint8_t kEnclosedCell = 3;

// Cells x0 .. x1 - 1 of one row, all of one kind.
struct SupportSpan {
    std::int32_t x0 = 0;
    std::int32_t x1 = 0;
    std::uint8_t kind = 0;
};

// The occupancy grid, row by row: row (l, iy) is row l * ny + iy. Its spans
// are spans[row_start[row]] up to spans[row_start[row + 1]], in x order and
// apart; cells no span holds are open air reachable from the boundary. Most
// of a plate is that air, so it costs nothing to hold.
struct SupportGrid {
    std::vector<SupportSpan> spans;
    std::vector<std::size_t> row_start;  // rows + 1 entries
    Point origin;            // lower-left corner of cell (0, 0)
    std::size_t layers = 0;  // planes, one per layer
    std::int32_t nx = 0;     // cells along x
    std::int32_t ny = 0;     // cells along y
};

// The kind of cell (ix, iy) at `layer`: 0 (reachable open air), kModelCell,
// kSecondaryCell or kEnclosedCell; 0 outside the grid.
std::uint8_t support_cell_kind(const SupportGrid& grid, std::size_t ix, std::size_t iy, std::size_t layer);

// Where support leaves more than 1 mm of an overhanging wall uncarried, per
// layer (one entry per layer once generate_support has run with support on).
struct SupportGaps {
    std::vector<std::uint8_t> blocked;  // a painted blocker takes it away
    std::vector<std::uint8_t> no_room;  // no support clears the part below it
    // the support under the wall clears the part only a layer or more lower
    std::vector<std::uint8_t> lower;
    // part of the area needing support lies in air the part closes in, where
    // support is never put
    std::vector<std::uint8_t> enclosed;
};

// One list of Support toolpaths per layer outline (none for no outlines; all
// empty with print.support off). Reads support_enforce / support_block only
// when painted.any_paint is set; fills `gaps` when given. `tops` (mm, one per
// outline) gives each layer's own height for the overhang limit's reach;
// without it every layer is print.layer_height thick. Cannot fail.
std::vector<std::vector<Toolpath>> generate_support(const Config& config,
                                                    const std::vector<Region>& outlines,
                                                    const PaintedRegions& painted,
                                                    SupportGaps* gaps = nullptr,
                                                    const std::vector<double>* tops = nullptr);

// The support lines of one layer before they are joined, in the order laid:
// line k is points[ends[k - 1]] up to points[ends[k]] (from 0 for the first).
// One flat list, as a layer may hold tens of thousands of crosses.
struct LayerLines {
    std::vector<Point> points;
    std::vector<std::size_t> ends;

    std::size_t size() const { return ends.size(); }
    std::size_t begin_of(std::size_t k) const { return k == 0 ? 0 : ends[k - 1]; }
    void add(std::initializer_list<Point> line) {
        points.insert(points.end(), line);
        ends.push_back(points.size());
    }
    void add(const std::vector<Point>& line) {
        points.insert(points.end(), line.begin(), line.end());
        ends.push_back(points.size());
    }
};

// Wall-line support laid so far (wall lines and their curtains), filed per
// layer under every cell of a 1 mm ground grid that a piece crosses, for the
// lookups of curtains near a point. The grid is `nx` x `ny` cells from
// `origin`; a point beyond it counts in the nearest edge cell.
class HungPieces {
public:
    HungPieces(Point origin, std::uint64_t nx, std::uint64_t ny);
    // Files the segment a-b on `layer`; one that is not finite is left out.
    void file(std::size_t layer, const Point& a, const Point& b);
    // The nearest point of a piece on `layer` within 2 mm of p, if any.
    bool nearest(std::size_t layer, const Point& p, Point& best) const;
    // Whether a piece on `layer` passes within 0.05 mm of p.
    bool stands(std::size_t layer, const Point& p) const;

private:
    std::uint64_t cell_x(double x) const;
    std::uint64_t cell_y(double y) const;
    std::uint64_t key(std::size_t layer, std::uint64_t ix, std::uint64_t iy) const;
    template <class F>
    bool any_near(std::size_t layer, const Point& p, double reach, F&& f) const;

    Point origin_;
    std::uint64_t nx_ = 1, ny_ = 1;
    std::unordered_map<std::uint64_t, std::vector<std::pair<Point, Point>>> pieces_;  // (layer, cell) -> pieces
};

// The support lines of one layer printed once each, appended to `out`:
// points are taken to a 1 micrometre lattice, pieces of one straight line
// that overlap or touch are merged, and the result is covered with as few
// open paths as its free ends allow (each path going on as straight as it
// can where lines meet). Lines meet only at shared points: one that ends on
// the middle of another at an angle, or crosses it, stays a path of its own.
// All paths take `width`. A point that is not finite cuts its line there
// (the finite runs on either side go on); a run with a point beyond a
// kilometre is kept as it was, as an open path, ahead of the joined ones.
void join_layer_lines(const LayerLines& lines, double width, std::vector<Toolpath>& out);

// Entry i is the union of entries i, i + 1, ..., last, folded from the last
// entry down.
std::vector<Region> unite_regions(const std::vector<Region>& regions);

// The occupancy grid of the layer outlines, each grown by
// min(max(extra_extrude, 0.1), 10) x width_outer / 2: model cells by cell centre, the
// air the model closes in, and the secondary components. An empty grid (no
// planes) for no outlines.
SupportGrid build_support_grid(const Config& config, const std::vector<Region>& outlines);

// True when the cell of (x, y) at `layer` (clamped to the top plane) is
// enclosed air; false outside the grid or for a grid without cells.
bool lookup_support_cell(const SupportGrid& grid, double x, double y, std::size_t layer);

// True when (x, y) at `layer` is open air: outside the grid (or a grid without
// cells), or a cell that is neither model nor enclosed. Support goes only
// where this holds.
bool test_support_cell(const SupportGrid& grid, double x, double y, std::size_t layer);
