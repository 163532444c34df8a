// Skins (the solid top and bottom surfaces of a part) and ironing.
//
// A layer's top skin is the part of its inner area that is not covered by
// every one of the next `top_layers` inner areas; its bottom skin the part not
// carried by every one of the previous `bottom_layers`. Slivers and crumbs
// are opened away, except on the first layer, whose whole inner area is bottom
// skin. The skin area gets concentric `Shape` loops and then lines at the
// plate's one solid angle (so skins run the same way on every layer), `Bottom`
// over the bottom skin and `Top` over the rest. What is left of the inner area
// (the sparse area) goes to the gap fill and the infill. Ironing lays thin
// lines across the top skin once the layer's infill is done.
//
// Per layer, the driver calls, in this order: `find_skins` (right after the
// layer's wall toolpaths and support copies), `make_skin_toolpaths`,
// `sparse_area` for the gap fill and infill, and after the infill
// `make_ironing_passes`. Inner areas are read by index from the whole list and
// never copied, so detection costs only the intersections it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geom.hpp"
#include "infill.hpp"
#include "profile.hpp"
#include "slicer.hpp"
#include "toolpath.hpp"

// The skins of one layer, all inside its inner area.
struct LayerSkins {
    Region top;     // not covered from above
    Region bottom;  // not carried from below
    Region area;    // top ∪ bottom; empty = the layer has no skin
    // Tops and bottoms that lie open to the air but are too narrow or too
    // small for skin lines: the gap fill closes them. Never part of `area`.
    Region narrow;
};

// Loops made by `make_skin_loops` and the region inside the last one.
struct SkinLoops {
    std::vector<Polyline> loops;  // closed: the first point repeated at the end
    Region left;                  // for the skin lines; empty when the area ran out
};

// True only when the part of `region` outside one at least of `cuts` (each
// read by the non-zero rule; all of `region` when there are none) holds no
// disc of `radius` mm, less a margin for the operations' grid snapping of
// span x 2^-22 (span: the largest coordinate). Found by a sweep over bands
// of the plane, no boolean operation; false where it cannot tell.
bool holds_no_disc(const Region& region, const std::vector<const Region*>& cuts, double radius);

// (B opened by 0.75 w) ∩ A, keeping in order only the polygons whose area is
// above (3 w)².
Region overlap_opened_region(double width, const Region& a, const Region& b);

// Top and bottom skin of layer `layer`, their union and the narrow tops and
// bottoms. `walls` holds every layer of the plate: its inner area and outline,
// the inner area lying inside the outline as the walls leave it.
LayerSkins find_skins(std::size_t layer, const std::vector<LayerWalls>& walls,
                      std::uint64_t top_layers, std::uint64_t bottom_layers, double width_infill);

// The inner area less the skin area and the narrow tops and bottoms: what the
// gap fill and the infill get.
Region sparse_area(const Region& inner, const LayerSkins& skins);

// `passes` rings of loops of bead `width` around the skin area, outermost
// first: each pass gives the island outlines of the area shrunk by half a bead
// (smoothed and simplified), then loops half a bead outside each hole, and
// moves the area in by a whole bead. A width that is not above 0 gives no
// loops and leaves the whole area; an area that runs out before the last pass
// leaves nothing.
SkinLoops make_skin_loops(const Region& area, double width, std::size_t passes);

// Lines 0.92 x `width` apart at `angle` over `left`: first the part over the
// bottom skin as `Bottom`, then the rest as `Top`, each ordered across the
// fill direction when print.monotonic is on and linked inside `left` grown by
// 0.05 mm. Appends to `out`; returns the runs that got make-up loops.
std::uint64_t fill_skin_lines(std::vector<Toolpath>& out, const Config& config, const Region& left,
                              const Region& bottom, double width, double angle, double layer_height,
                              double& makeup_mm3);

// The skin loops (`Shape`) and lines (`Bottom`, `Top`) of layer `layer`:
// three loops of print.width_first on the first layer, two of
// print.width_infill on every other. Nothing when the layer has no skin.
// Adds to the plate's short-run count and make-up volume. Given the sparse
// area of the layer below, the loops leave out their stretches that would
// lie over it (more than 0.6 of a bead in), and lines fill the skin there.
std::vector<Toolpath> make_skin_toolpaths(std::size_t layer, const LayerSkins& skins,
                                          const Config& config, double angle, double layer_height,
                                          FillCounters& counters, const Region* sparse_below = nullptr);

// Ironing of layer `layer` with print.ironing on: `Top` lines at angle + 90
// over the top skin less `next_inner` (the inner area of the layer above, null
// on the last layer), opened by 0.75 print.width_infill. Never on the first
// layer.
std::vector<Toolpath> make_ironing_passes(std::size_t layer, const Region& top_skin,
                                          const Region* next_inner, const Print& print,
                                          double angle);
