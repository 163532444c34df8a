// Slope mode: on a gently sloping surface (3 to 55 degrees from the
// horizontal) the stacked infill of several layers is replaced by one tilted
// pass that climbs the slope with a per-vertex z, while the walls stay planar.
//
// Zones, runs and scores come first, once, from the layer outlines: a zone is
// the strip of a layer that the layer above leaves uncovered, and a run is a
// stack of consecutive qualifying zones. Each run is then converted in
// ascending layer order, on the layers as the earlier conversions left them:
// its infill is dropped, tilted `Solid` lines over the union of its zones are
// appended to its last layer (the emitter prints them last in their Job),
// and cut away wherever a path of a later layer would pass less than half a
// layer over them. The whole conversion is undone when the pass is too short,
// lifts too many points over the plastic above, or would drive the toolhead
// into that plastic. Rejection leaves the layers exactly as they were.
// Nothing here fails; odd input only converts less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"
#include "toolpath.hpp"

// One candidate slope: zones first..last (last > first).
struct SlopeRun {
    std::size_t first = 0;    // s
    std::size_t last = 0;     // e
    double area = 0.0;        // summed |area| of the zones, mm²
    double mean_width = 0.0;  // mean strip width of the zones, mm
};

// The measures of one zone.
struct ZoneMeasure {
    double area = 0.0;       // signed: holes subtract, mm²
    double perimeter = 0.0;  // every edge including the closing one, mm
    double width = 0.0;      // strip width clamp(2 |area| / max(perimeter, 1), 0.05, 12), mm
    Bounds box;              // all contour points; (0, 0)..(0, 0) without points
};

ZoneMeasure measure_zone(const Region& zone);

// How eager the preset is to convert slopes: 0 for the speed-first presets
// (never), 1 for anything unknown, more for the quality presets. The text is
// trimmed of Unicode white space and compared in ASCII lower case.
double weigh_slope_preset(std::string_view preset);

// The zones of the first n layers for layer height h, and their measures. A
// zone is the exposed strip of its layer: outline i minus outline i+1, away
// from the main body's enclosed polygons, opened by 0.22 mm, and empty under
// 6 mm². Left empty where no run can take the zone in: layer 0's (a run never
// starts there), the last layer's, and any whose neighbours on both sides
// cannot qualify; such zones are never opened, and the runs found over these
// zones are the same. Two strips are held at a time.
void runnable_zones(const std::vector<Region>& outlines, std::size_t n, double h,
                    std::vector<Region>& zones, std::vector<ZoneMeasure>& measures);

// The runs over the zones (with their measures) for layer height h, in
// ascending first layer; layer 0 never starts one and no two share a layer.
std::vector<SlopeRun> runs_from(const std::vector<Region>& zones,
                                const std::vector<ZoneMeasure>& measures, double h);

// The run's score from 0 to 1 (0 when its angle lies outside 3..55 degrees).
double score_slope_run(const SlopeRun& run, double h);

// A region's edges bucketed by y, for many point tests against one region:
// the tests below give the same answers as `is_point_in_region` and
// `measure_contour_distance` while looking only at the edges near the point.
struct EdgeBands {
    struct Edge {
        Point a;
        Point b;
        bool measured = true;  // the distance skips a closing edge shorter than 1e-6
    };
    std::vector<Edge> edges;             // contour order, as the even-odd test walks them
    std::vector<std::size_t> always;     // edges with a coordinate that is not finite
    std::vector<std::size_t> starts;     // band k holds slots starts[k]..starts[k+1]
    std::vector<std::size_t> slots;      // edge numbers
    double y0 = 0.0;                     // bottom of band 0
    double band = 0.0;                   // band height, mm
    Bounds box;                          // of the edges in bands; (0, 0)..(0, 0) without
};

EdgeBands build_edge_bands(const Region& region);
bool is_point_in_bands(const EdgeBands& bands, const Point& p);
double measure_bands_distance(const EdgeBands& bands, const Point& p);

// Bands of the regions one slope reads again and again.
struct SlopeIndex {
    std::vector<EdgeBands> outlines;  // outlines first..last+1, where they exist
    std::vector<EdgeBands> zones;     // zones first..last
    EdgeBands above;
    Point low_centre;  // centre of the box of outline first
};

// The tilted surface of one slope: everything `interpolate_slope_z` reads.
// The references must outlive the view.
struct SlopeSurface {
    const std::vector<Region>& outlines;
    const std::vector<Region>& zones;
    const std::vector<double>& tops;
    std::size_t first = 0;  // s
    std::size_t last = 0;   // e
    const Region& above;    // outline just above the slope; may be empty
    double z_low = 0.0;     // tops[s]
    double z_high = 0.0;    // the top of the layer above, or tops[e] at the very top
    // Optional, from build_slope_index over this same view: faster, same answers.
    const SlopeIndex* index = nullptr;
};

SlopeIndex build_slope_index(const SlopeSurface& surface);

// Z of the tilted surface at p: z_high inside the outline above, else blended
// between a zone's layer top and the next by the distances to the two
// outlines, else between z_low and z_high.
double interpolate_slope_z(const Point& p, const SlopeSurface& surface);

// One monotone piece of a pass, always running uphill.
struct SlopePiece {
    std::vector<Point> points;
    std::vector<double> z;  // one per point
};

// Appends points[start..end) with their z values as one piece, reversed when
// `direction` is -1, or 0 with a first z above the last. Ranges of fewer than
// 2 points are ignored. `direction`: -1 falling, 0 undecided, +1 rising.
void push_uphill_run(std::vector<SlopePiece>& pieces, const std::vector<Point>& points,
                     const std::vector<double>& z, std::size_t start, std::size_t end,
                     int direction);

// Converts the gentle slopes of a plate: `layers` changes in place, `outlines`
// and `tops` hold one outline and top z (mm) per layer. Returns the number of
// slopes given a tilted pass.
std::uint64_t plan_slope_passes(const Config& config, std::vector<Layer>& layers,
                                const std::vector<Region>& outlines,
                                const std::vector<double>& tops);
