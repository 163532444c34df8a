// Structing: straight strands woven across the parts of a layer that nothing
// carries and that are too wide to bridge.
//
// For every layer above the first, the voids are the layer's outline minus
// what can carry it (the outline and support below, the support and strands
// already in the layer), with gaps a bridge spans closed. Each void gets
// strands from near its corners first, then rounds of strands picked at
// random between points of its outline and of the strands already laid,
// until its widest unsupported gap is within the bridge limit, the round
// limit is reached or a round adds nothing. The widest gap is twice the
// largest clearance of a grid of samples inside the void.
//
// Order rules a caller relies on: layers are woven bottom to top and the
// voids of a layer in the order the polygon overlay gives them; strands are
// appended to their layer in laying order. The random choices come from
// SplitMix64 seeded from the void's own points and the layer index, so one
// plate always gives the same strands. With STRUCT_DEBUG in the environment
// every round writes a line to stderr, with QUORVANE_DEBUG every void.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"
#include "toolpath.hpp"

// What weaving did over one plate; all zero when nothing was woven.
struct StructingReport {
    std::uint64_t woven = 0;     // voids that got at least one strand
    std::uint64_t strands = 0;   // strands laid over all voids
    std::uint64_t too_wide = 0;  // voids still wider than the bridge limit, woven or not
    double gap_before = 0.0;     // mm, widest gap before weaving, over the woven voids
    double gap_after = 0.0;      // mm, the same after weaving
};

// One strand, printed from `a` to `b`.
struct Strand {
    Point a;
    Point b;
};

// The settings weaving reads, taken from a profile once.
struct WeaveSettings {
    double bridge = 10.0;        // B: the longest strand, and the gap a void may keep (mm)
    double bancross = 0.125;     // reserved cross size, a factor of the void's smaller side
    bool one_layer = true;       // a first pass per round in which strands may not cross
    bool debug_rounds = false;   // STRUCT_DEBUG: one stderr line per round
    bool debug_voids = false;    // QUORVANE_DEBUG: one stderr line per void
};

// B = max(max_bridge, 0.5) and the other fields from the profile; the debug
// switches from the environment.
WeaveSettings weave_settings(const Config& config);

// What one round did, as its debug line shows it.
struct WeaveRound {
    std::size_t anchors = 0;     // anchor pool size
    std::size_t open = 0;        // open points
    std::size_t first_pass = 0;  // strands laid in the first pass
    std::size_t second_pass = 0; // strands laid in the second pass
};

// The weaving of one void.
struct WovenVoid {
    std::vector<Strand> strands;     // in laying order
    std::size_t corner_strands = 0;  // the first ones, laid from the corners
    std::vector<WeaveRound> rounds;  // one per counted round
    // The widest unsupported gap in mm: twice the largest clearance to the
    // outline (and the strands) over a grid of samples inside the void, 0
    // for a void without extent.
    double gap_before = 0.0;  // without strands
    double gap_after = 0.0;   // with all of them
};

// Weaves one void polygon (outer contour, then holes) of layer `layer`.
WovenVoid weave_void(const Polygon& void_polygon, std::size_t layer, const WeaveSettings& settings);

// Appends `Struct` strands to the layers over the voids of every layer from
// the second on; only the first min(layers, outlines) layers take part.
// Nothing happens with print.structing off or fewer than 2 such layers.
StructingReport weave_structures(const Config& config, std::vector<Layer>& layers,
                                 const std::vector<Region>& outlines);

// Radians per piece of a support stroke's round ends where the strokes only
// say what carries a layer (8 pieces to a half turn, within 4 micrometres of
// the arc for a 0.4 mm bead).
inline constexpr double kCarrierArcStep = 0.4;

// What carries a layer: the outline below, the stroke unions of the support
// below and of the layer's own carriers (the Support paths, and Struct with
// its strands, each stroked as wide as its path), closed by `close` and grown by `grow` (as the mid-air rule's first
// ground). The three are united in one call: the same set as one by one, up
// to the clipping grid. `growth` as close_region.
Region carried_area(const Region& outline_below, const Region& support_below, const Region& carriers,
                    double grow, double close, Growth growth = Growth::AtOnce);

// The outline of one void, its edges listed once so that the many point tests
// of a void do not walk the contours again. The even-odd test looks only at
// the edges of the horizontal band the point lies in: an edge whose ends lie
// on both sides of the point's height spans that band, so the answer is the
// one a walk over every edge gives.
struct VoidShape {
    struct Edge {
        Point a, b;
    };
    // Every edge of every contour, closing edges included: the even-odd test.
    std::vector<Edge> ring_edges;
    // The edges the clearance is measured to: contours of 2 or more points,
    // without the closing edge of a loop that stores its first point again.
    std::vector<Edge> edges;
    // Band b holds the ring edges whose height range meets it; no bands when
    // the outline is small or a coordinate is not finite.
    double band_lo = 0.0, band_step = 1.0;
    std::vector<std::vector<std::uint32_t>> bands;

    explicit VoidShape(const Polygon& polygon);
    void build_bands();
    std::size_t band_of(double y) const;
    static bool crosses_ray(const Edge& e, const Point& p);
    // The x of every edge contains() counts at height y, sorted.
    void row_crossings(double y, std::vector<double>& xs) const;
    // Even-odd inside test over every contour.
    bool contains(const Point& p) const;

    // Buckets of a square grid over the edges' box: bucket (bx, by) lists
    // the edges whose box meets it. None for few edges or a coordinate that
    // is not finite.
    Point bucket_lo{0, 0};
    double bucket_side = 1.0;
    std::size_t bucket_nx = 0, bucket_ny = 0;
    std::vector<std::uint32_t> bucket_start, bucket_edges;
    mutable std::vector<std::uint32_t> seen;  // per edge, the query that last looked at it
    mutable std::uint32_t query = 0;

    void build_buckets();
    static std::size_t bucket_of(double q, std::size_t n);
    std::size_t bucket_x(double x) const { return bucket_of((x - bucket_lo.x) / bucket_side, bucket_nx); }
    std::size_t bucket_y(double y) const { return bucket_of((y - bucket_lo.y) / bucket_side, bucket_ny); }

    // The least distance from p to the clearance edges.
    double distance(const Point& p) const;
    // Whether the outline lies farther than `t` from `p` (at least `t` with
    // `or_equal`): distance(p) compared with t, as the weaving measures
    // clearance.
    bool farther_than(const Point& p, double t, bool or_equal) const;
    double distance_to_all(const Point& p) const;

    mutable std::vector<std::uint32_t> near_scratch;
};

// SplitMix64: each draw steps the state by the golden-ratio constant and
// returns it mixed.
struct SplitMix64 {
    std::uint64_t state = 0;
};
std::uint64_t next_draw(SplitMix64& generator);

// The generator's seed for one void: its points folded in order, mixed, then
// the layer index folded in; never even.
std::uint64_t void_seed(const Polygon& void_polygon, std::size_t layer);

// Points every `step` mm along each contour's edges, the edge back to the
// first point and the last point itself left out.
std::vector<Point> sample_void_outline(const Polygon& void_polygon, double step);

// Indices into `contour` of the points where it turns by more than about
// 34.9 degrees, a stored closing point left out. Empty for 3 points or fewer.
std::vector<std::size_t> find_void_corners(const Contour& contour);

// Two bars around the middle of a void's box that the strands of the rounds
// keep off until enough of them are laid.
struct ReservedCross {
    bool present = false;
    double cx = 0.0, cy = 0.0;    // centre of the void's box
    double half_width = 0.0;      // c
    double half_length = 0.0;     // R
};

// The cross of a void with box [lo, hi]; absent when `bancross` is not
// positive or the half-width would be under 0.25 mm.
ReservedCross make_reserved_cross(const Point& lo, const Point& hi, double bancross);

// Halves the cross after a strand, removing it under 0.25 mm.
void narrow_cross(ReservedCross& cross);

// True when the segment meets either bar of a present cross (touching counts).
bool segment_meets_cross(const ReservedCross& cross, const Point& a, const Point& b);

// True when (a, b) crosses (p, q): no shared end within 1e-6, and each
// segment has exactly one end strictly left of the other's line.
bool strands_cross(const Point& a, const Point& b, const Point& p, const Point& q);
