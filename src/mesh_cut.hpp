// Cutting meshes into layer outlines: a horizontal plane cuts triangles into
// oriented segments (material on the left, seen from above), the segment ends
// are welded on a 1 µm grid and chained into closed loops, the loops of a mesh
// are resolved into a simplified Region, and every layer of a plate gets one
// outline Region, cut at three heights and repaired where a single layer came
// out empty or far too small.
//
// Every result depends on the order in which triangles and segments are
// visited: triangles are always taken in ascending number, segments in the
// order the triangles gave them. A ZRangeIndex lets a cut visit only the
// triangles whose z range can hold the plane, in that same order; it belongs
// to one slice and is built once per mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deadline.hpp"
#include "geom.hpp"
#include "mesh.hpp"
#include "profile.hpp"
#include "result.hpp"

// One piece of a cut, material to its left.
struct CutSegment {
    Point start;
    Point end;
};

// Triangle numbers bucketed by z slabs (compressed rows: slab s holds
// ids[starts[s] .. starts[s + 1]), ascending). A triangle sits in every slab
// its [z_min, z_max] range touches; triangles whose range is not a number are
// left out, since no plane can satisfy z_min <= z <= z_max for them.
struct ZRangeIndex {
    double z_low = 0;        // bottom of slab 0 (mm)
    double slabs_per_mm = 0;  // 1 / slab height
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> ids;
};

// Builds the index of one triangle list; O(triangles).
ZRangeIndex index_by_z(const std::vector<Triangle>& triangles);

// One index per mesh, in plate order.
std::vector<ZRangeIndex> index_meshes_by_z(const std::vector<Mesh>& meshes);

// The triangles with z_min <= z <= z_max, in ascending number.
std::vector<std::uint32_t> triangles_at(const std::vector<Triangle>& triangles,
                                        const ZRangeIndex& index, double z);

// Cuts the chosen triangles (in the chosen order) with the plane at z. A
// triangle gives a segment only when it has an upward and a downward crossing
// whose points are finite numbers and differ by more than 1e-9 mm.
std::vector<CutSegment> cut_triangles_at(const std::vector<Triangle>& triangles,
                                         std::span<const std::uint32_t> chosen, double z);

// Merges points closer than 2 µm, searching only the 3 x 3 neighbouring 1 µm
// cells; the first point stored near a place wins. Flat layout: cells are
// grouped in 16 x 16 blocks, each block a linked list of weld numbers in an
// open-addressing table, and a lookup picks the match that the cell-by-cell
// search in stored order would have found first.
struct PointWelder {
    std::vector<Point> points;               // weld number -> point
    std::vector<std::int64_t> key_x, key_y;  // weld number -> cell key
    std::vector<std::uint32_t> next;         // weld number -> next in its block
    struct Slot {
        std::int64_t bx = 0, by = 0;
        std::uint32_t head = UINT32_MAX;  // UINT32_MAX: free slot
    };
    std::vector<Slot> table;  // power-of-two size
    std::size_t blocks = 0;
};

// A welder sized for about `expected_points` distinct points.
PointWelder make_point_welder(std::size_t expected_points);

// The weld number of p: an existing point within 2 µm, else p stored anew.
std::uint32_t weld_point(PointWelder& welder, Point p);

// What chaining did, for tests that bound its work: the candidates scored
// while choosing continuations, and the loops dropped as repeats.
struct ChainWork {
    std::uint64_t candidates_scored = 0;
    std::uint64_t loops_dropped = 0;
};

// Welds and chains cut segments into closed loops: the second half of
// trace_loops_at, for callers that cut triangles themselves. A loop that
// repeats an earlier one point for point and in the same direction (shells
// stacked on each other) is kept once. The work stays linear in the segments
// however many copies of a segment there are.
std::vector<Contour> chain_segments(const std::vector<CutSegment>& segments,
                                    ChainWork* work = nullptr);

// Closed loops of the cut at z: segments chained through welded ends, open
// chains joined or closed across their gaps. Loop points are the segments'
// own start points.
std::vector<Contour> trace_loops_at(const std::vector<Triangle>& triangles,
                                    const ZRangeIndex& index, double z);

// The outline of one mesh at z, each contour simplified at `tolerance` (mm);
// empty for z <= 1e-6.
Region cut_mesh_at(const std::vector<Triangle>& triangles, const ZRangeIndex& index,
                   double tolerance, double z);

// The next polygon of `shapes` from `pos` on that keeps at least one contour
// of 3 or more points after simplification at `tolerance`; advances `pos`
// past it. None at the end.
std::optional<Polygon> next_simplified_shape(const Region& shapes, std::size_t& pos,
                                             double tolerance);

// The outline of one mesh for the layer whose middle is z and height h: the
// middle cut, or the union with the cuts 0.35 h below and above when the
// middle cut is small or clearly smaller than both.
Region cut_layer_best_of_three(const std::vector<Triangle>& triangles,
                               const ZRangeIndex& index, double z, double h, double tolerance);

// The union of every mesh's best-of-three cut, at print.simplify. The
// overload without indexes builds them on every call; loops over layers should
// build them once (index_meshes_by_z) and pass them. Indexes that do not match
// the meshes one for one are not used: the call builds its own.
Region cut_objects_at(const std::vector<Mesh>& meshes, const Config& config, double z,
                      double h);
Region cut_objects_at(const std::vector<Mesh>& meshes, const std::vector<ZRangeIndex>& indexes,
                      const Config& config, double z, double h);

// One outline per layer top: every mesh cut at the middle of the layer.
// Indexes that do not match the meshes one for one are built afresh, once.
std::vector<Region> cut_layer_outlines(const std::vector<Mesh>& meshes,
                                       const std::vector<ZRangeIndex>& indexes,
                                       const Config& config, const std::vector<double>& tops);
// As above, failing with the deadline's message once it has passed (checked
// before each layer).
Result<std::vector<Region>> cut_layer_outlines(const std::vector<Mesh>& meshes,
                                               const std::vector<ZRangeIndex>& indexes,
                                               const Config& config,
                                               const std::vector<double>& tops,
                                               const SliceDeadline& deadline);

// Two passes over the interior layers: an empty layer, or one under 2 mm²
// between layers of more than 15 mm², is cut again near its height or filled
// from its neighbours. `layer_height` is the nominal print.layer_height.
// Indexes that do not match the meshes one for one are built afresh, once.
void repair_layer_outlines(std::vector<Region>& outlines, const std::vector<Mesh>& meshes,
                           const std::vector<ZRangeIndex>& indexes,
                           const std::vector<double>& tops, double layer_height,
                           double tolerance);
// As above, failing with the deadline's message once it has passed (checked
// before each probe); the outlines repaired so far stay repaired.
Status repair_layer_outlines(std::vector<Region>& outlines, const std::vector<Mesh>& meshes,
                             const std::vector<ZRangeIndex>& indexes,
                             const std::vector<double>& tops, double layer_height,
                             double tolerance, const SliceDeadline& deadline);
