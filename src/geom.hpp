// Plane geometry of one layer, in double-precision millimetres seen from
// above, and the polygon operations every planning stage uses.
//
// Boolean overlay, loop resolving, offsetting, stroking and line clipping snap
// their input to an integer grid and let the clipping library do the heavy
// work. The grid is centred on the operation's bounding box with a power-of-two
// scale: 2^(29 - k) ("32-bit grid") or 2^(61 - k) ("64-bit grid"), where k is
// log2 of the box's half-extent truncated toward zero. Mapping back divides by
// a power of two, so grid points return exactly.
//
// Fill rule: an operand covers a point when the winding number of its contours
// around it is not zero; the point test alone is even-odd. Regions returned by
// the library have counter-clockwise outer contours, clockwise holes and
// polygons that do not overlap. None of the operations fails or throws.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

struct Point {
    double x = 0.0;  // mm
    double y = 0.0;  // mm
    friend bool operator==(const Point&, const Point&) = default;
};

// How offsets join corners (stages that predict an offset's result follow
// the same rules): a corner turning by no more than acos(kFullMitreCos) is
// mitred to its point; a sharper one is cut kMitreCut x the offset past the
// offset edges' ends. Round joins and ends are drawn in straight pieces of
// kArcStep radians.
inline const double kFullMitreCos = -std::cos(2.0);
inline const double kMitreCut = 1.0 / std::tan(1.0);
inline constexpr double kArcStep = 0.05;

// Degrees in one radian (180 / pi).
inline constexpr double kDegreesPerRadian = 57.29577951308232;

// A closed loop; the first point is not repeated at the end.
using Contour = std::vector<Point>;
// An open path from its first to its last point.
using Polyline = std::vector<Point>;
// The outer contour first, then its holes.
using Polygon = std::vector<Contour>;
// The union of its polygons.
using Region = std::vector<Polygon>;

// An axis-aligned XY box in mm; containment includes the edges.
struct Bounds {
    Point min;
    Point max;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

Bounds bounds_union(const Bounds& a, const Bounds& b);
// max(0, width) × max(0, depth).
double bounds_area(const Bounds& b);
bool bounds_contain(const Bounds& b, const Point& p);
// Intersection area over union area, the union floored at 1e-9; 0 when the
// boxes do not overlap.
double box_iou(const Bounds& a, const Bounds& b);
// The middle of the box.
Point box_centre(const Bounds& b);
// The box grown by `by` mm on every side.
inline Bounds grown_bounds(const Bounds& b, double by) {
    return {{b.min.x - by, b.min.y - by}, {b.max.x + by, b.max.y + by}};
}
// Closed intervals on both axes: boxes that share an edge meet.
inline bool bounds_meet(const Bounds& a, const Bounds& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}
inline bool bounds_finite(const Bounds& b) {
    return std::isfinite(b.min.x) && std::isfinite(b.min.y) && std::isfinite(b.max.x) && std::isfinite(b.max.y);
}
// The box of every point of every contour, taken in from the first point
// on as stretch_bounds takes them; the zero box when there is none.
Bounds region_box(const Region& region);
// Takes p into the box with std::min / std::max, so a coordinate that is not
// a number is passed over unless the box starts from it.
inline void stretch_bounds(Bounds& b, const Point& p) {
    b.min.x = std::min(b.min.x, p.x);
    b.min.y = std::min(b.min.y, p.y);
    b.max.x = std::max(b.max.x, p.x);
    b.max.y = std::max(b.max.y, p.y);
}

enum class BooleanRule : std::uint8_t {
    Intersection,  // area in both operands
    Union,         // area in either operand
    Difference,    // area in the first operand and not in the second
};

// Boolean overlay on the 32-bit grid. An empty operand short-cuts to a copy of
// the other operand exactly as given (Union, or Difference with an empty clip)
// or to an empty region.
Region overlay_regions(const Region& subject, const Region& clip, BooleanRule rule);

// Resolves closed loops (non-zero rule) into polygons with holes; loops of
// fewer than 3 points are dropped.
Region simplify_shapes(const std::vector<Contour>& loops);

// Grows (d > 0) or shrinks (d < 0) a region by d mm with mitre joins limited
// at 2 rad. An empty region or |d| < 1e-9 gives a copy.
Region offset_region(const Region& region, double d);

// How a closing grows: at once, or in steps doubling from half a millimetre.
// Steps are far faster on fine regions of many loops (support strokes): each
// step's loops cross only their near neighbours'. A mitred growth of a growth
// differs from one growth only at sharp corners, by far less than a
// micrometre at these sizes, but it is not the same to the last bit.
enum class Growth { AtOnce, InSteps };

// Grows then shrinks by `close` mm, which fills gaps and notches narrower
// than 2 x close; a closing that leaves nothing, or a `close` that is not
// positive, gives the region back.
Region close_region(const Region& region, double close, Growth growth = Growth::AtOnce);

// A closing in steps taken on from a region already grown by `done` mm
// (within [0, close]) and resolved, as an overlay gives it: the rest of the
// growth in steps doubling from 2 x done, then the shrink by `close`.
// Grown by half a millimetre (or by all of a smaller `close`) first, it is
// close_region's closing in steps, bit for bit. Nothing left gives nothing.
// For a caller that grows its loops its own way first.
Region close_grown(const Region& grown, double done, double close);

// Appends one bar per edge of `line` to `loops`: the rectangle reaching
// `half` mm to either side of the edge, wound counter-clockwise, so that the
// non-zero rule unites bars that overlap. The stroke of width 2 x half holds
// them all (they leave out its round ends and joins). Edges of no length or
// with a coordinate that is not finite get none.
void add_edge_bars(const Polyline& line, double half, std::vector<Contour>& loops);

// Grows `region` by `grow` mm after closing it by `close` mm (close_region).
// Empty gives empty; a closing that would leave nothing is skipped.
Region offset_with_closing(const Region& region, double grow, double close, Growth growth = Growth::AtOnce);

// Morphological opening: shrink by d, grow back by d. Parts narrower than
// about 2d disappear. Empty in, or nothing left after the shrink: empty.
Region open_region(const Region& region, double d);

// The polygons enclosed by the largest polygon (the first of equal areas): a
// polygon counts as enclosed when the mean of its first contour's points lies
// inside the largest by the even-odd test over all of its contours, so a
// polygon in one of its holes does not. The largest is never in the result;
// fewer than 2 polygons give nothing.
Region keep_main_polygon(const Region& region);

// The band within width / 2 of an open path, with round joins and caps drawn
// in pieces of `arc_step` radians. Fewer than 2 points or a width that is not
// positive gives nothing.
Region stroke_polyline(const Polyline& path, double width, double arc_step = kArcStep);

// The area in mm² of what the band of `width` round `a` covers of the loops
// `fill` (non-zero rule), less the band round `b`, measured in one or two
// sweeps on one grid of `scale` units per mm centred on `centre` (bands drawn
// as stroke_polyline draws them, to a grid unit). False when a point lies off
// the grid's fast range or is not a number, or a sweep fails: the caller then
// measures step by step.
bool measure_band_cover(const std::vector<Contour>& fill, const Polyline& a, const Polyline& b, double width,
                        Point centre, double scale, double& area);

// The pieces of each line strictly inside the region; stretches running along
// the region's boundary are dropped. Pieces of the first line come first.
std::vector<Polyline> clip_lines_to_region(const std::vector<Polyline>& lines,
                                           const Region& region);

// The even-odd test's rule for one edge: a→b crosses the row at height y
// when exactly one end lies above it, at row_crossing_x. Every point test and
// scanline uses these two, so they all agree edge for edge.
inline bool edge_crosses_row(const Point& a, const Point& b, double y) { return (a.y > y) != (b.y > y); }
inline double row_crossing_x(const Point& a, const Point& b, double y) {
    return a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
}

// Even-odd crossing test over one contour, closing edge included: true when
// an odd number of its crossings with the row at y lie right of x.
bool is_point_in_contour(const Contour& contour, double x, double y);

// Even-odd crossing test over every contour of every polygon.
bool is_point_in_region(const Region& region, double x, double y);

// The length of (x, y): a plain root where the squares can neither overflow
// nor underflow, else the library's hypot, which guards against both (and
// costs several times as much).
inline double vector_length(double x, double y) {
    const double s = x * x + y * y;
    if (s > 0x1p-900 && s < 0x1p900) return std::sqrt(s);
    return std::hypot(x, y);
}

// Distance in mm between two points, and its square (mm²), which spares the
// root where only comparisons count.
inline double point_distance(const Point& a, const Point& b) { return vector_length(b.x - a.x, b.y - a.y); }
// Points within 1e-9 mm are one (a loop's stored closing point).
inline bool coincide(const Point& a, const Point& b) { return point_distance(a, b) <= 1e-9; }
inline double squared_distance(const Point& a, const Point& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    return dx * dx + dy * dy;
}

// Sum of the segment lengths of a path from its first point to its last; 0
// under two points.
double polyline_length(const Polyline& line);

// Smallest distance in mm from (x, y) to any contour edge; the largest double
// when the region has no edge.
double measure_contour_distance(double x, double y, const Region& region);

// Distance in mm from (x, y) to the segment a→b, as the contour distance
// measures each edge; a segment shorter than 1e-9 mm counts as its start.
double measure_segment_distance(double x, double y, const Point& a, const Point& b);

// One edge, from a to b.
struct Segment {
    Point a;
    Point b;
};

// The edges measure_contour_distance measures, contour by contour: each point
// to the next, the closing edge unless the last point lies within 1e-6 mm of
// the first, and a 2-point contour both ways.
std::vector<Segment> distance_segments(const Region& region);

// Whether the segment a-b meets the region: an end inside it, or an edge
// whose box meets the segment's with each segment's ends on both sides of (or
// on) the other's line. Walks every edge; RegionEdges::meets answers the same
// for many segments against one region.
bool segment_meets_region(const Region& region, const Point& a, const Point& b);

// A region's edges in buckets of a square grid and in rows of the same
// height, for many point and segment tests against one region. The answers
// are exactly those of the tests over every edge: a row holds every edge the
// even-odd test counts at a height in it, and the buckets a segment's box
// meets hold every edge whose box meets the segment's. Not ready for a region
// with a coordinate that is not a number or infinite, or whose edges would
// fill too many buckets; the tests then walk every edge, as meets does for a
// segment with an end that is not finite.
class RegionEdges {
public:
    explicit RegionEdges(const Region& region);
    bool ready() const { return ready_; }
    // is_point_in_region.
    bool contains(const Point& p) const;
    // Outside the region and no edge nearer than `d` mm (none for d <= 0).
    bool clear_of(const Point& p, double d) const;
    // segment_meets_region.
    bool meets(const Point& a, const Point& b) const;

private:
    struct Cells {
        std::size_t x0, x1, y0, y1;
    };
    std::size_t cell(double v, double lo, std::size_t n) const;
    Cells cells_of(const Point& a, const Point& b) const;

    std::vector<Segment> edges_;
    Bounds box_{};
    double side_ = 1.0;
    std::size_t nx_ = 1, ny_ = 1;
    std::vector<std::size_t> bucket_start_, bucket_edges_, row_start_, row_edges_;
    bool ready_ = false;
};

// Drops interior points within `tolerance` mm of the chord from the last kept
// point to the next input point; the first and last points stay.
std::vector<Point> simplify_polyline(const std::vector<Point>& points, double tolerance);

// As simplify_polyline, but a point is also kept once one dropped since the
// last kept point would lie farther than `tolerance` from the chord to the
// next point, so the result never strays farther than that from the input
// (the chord test alone lets a finely sampled curve go point by point and
// cuts straight across it). At most 64 points in a row are dropped.
std::vector<Point> simplify_polyline_bounded(const std::vector<Point>& points, double tolerance);

// A box that starts inverted, so the first point sets it. A coordinate that
// is not finite is left out: it would turn a grid laid from the box into NaN
// or make it endless.
struct FiniteBox {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();

    void add(const Point& p) {
        if (std::isfinite(p.x)) {
            min_x = std::min(min_x, p.x);
            max_x = std::max(max_x, p.x);
        }
        if (std::isfinite(p.y)) {
            min_y = std::min(min_y, p.y);
            max_y = std::max(max_y, p.y);
        }
    }
    void add(const std::vector<Point>& pts) {
        for (const Point& p : pts) add(p);
    }
    void add(const Region& r) {
        for (const Polygon& poly : r)
            for (const Contour& c : poly) add(c);
    }
    void add(const FiniteBox& b) {
        min_x = std::min(min_x, b.min_x);
        min_y = std::min(min_y, b.min_y);
        max_x = std::max(max_x, b.max_x);
        max_y = std::max(max_y, b.max_y);
    }
};

// The box of polygons' outer contours, for picking the polygons a small
// shape can meet without walking every vertex. A coordinate that is not a
// number makes the box meet every other.
struct PolygonBox {
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x;
    double hi_x = -lo_x, hi_y = -lo_x;
    bool always = false;

    void add(const Polygon& polygon);
    void add(const Region& region);
    // Boxes that touch meet; a slack of 1e-5 mm covers a grid step of
    // snapping.
    bool meets(const PolygonBox& other) const;
};

// The polygons of `region` whose boxes (`boxes`, one per polygon) meet `box`,
// copied in order: an overlay of them with a shape inside `box` covers what
// an overlay of the whole region does.
Region polygons_meeting(const Region& region, const std::vector<PolygonBox>& boxes, const PolygonBox& box);

// Signed area in mm²: positive for counter-clockwise, 0 under 3 points.
double signed_area(const Contour& contour);

// Net area in mm² (absolute value of the summed signed areas of all contours).
double region_area(const Region& region);
double region_area(const Polygon& polygon);

// The contour cut to the box, one side at a time (Sutherland-Hodgman): every
// point inside the box keeps its winding number; what ran outside comes back
// along the box's sides.
void cut_contour_to_box(const Contour& c, const Bounds& box, Contour& out, Contour& scratch);
// Each contour of the region so cut; a polygon whose outer contour lies off
// the box goes with its holes, and so does a hole left with under 3 points.
Region cut_region_to_box(const Region& region, const Bounds& box);
