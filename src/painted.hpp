// Modifier volumes, painted regions and the colour tool rule.
//
// Two stages run once per slice, after the wall insets and before support:
// the modifier stage cuts the meshes that are never printed (the plate
// objects listed in print.modifier_objects) into one Region per layer, which
// the infill gives its own density; the painted stage turns the per-facet
// paint marks of the printed meshes into per-layer areas: support forced,
// support forbidden, preferred seam places, and one channel per colour.
//
// A painted facet becomes, on every layer whose top plane crosses it, a band
// around its cut line (round ends, half-width max(width_outer, 0.3) mm). A
// flat or nearly flat facet, which the layer tops cross too far apart (or not
// at all), also marks its area seen from above on the layers whose slabs hold
// it: a face lying on a layer top belongs to the layer whose top it forms
// when it faces up, and to the one whose bottom it forms when it faces down.
//
// The colour tool rule then splits every toolpath of a layer at the edges of
// the colour areas: each stretch takes the tool of the first colour it lies
// in, and a stretch shorter than 2 mm the tool of its longer neighbour.
#pragma once

#include <cstddef>
#include <vector>

#include "geom.hpp"
#include "mesh.hpp"
#include "mesh_cut.hpp"
#include "toolpath.hpp"

// The painted stage's result. When `any_paint` is false every list is empty;
// otherwise the three channels hold one Region per layer, and `colors` holds
// C + 1 lists of one Region per layer (C the largest colour number; entry 0
// stays empty).
struct PaintedRegions {
    std::vector<Region> support_enforce;
    std::vector<Region> support_block;
    std::vector<Region> seam;
    std::vector<std::vector<Region>> colors;
    bool any_paint = false;
};

// Modifier stage: for layer i (height h_i, h_0 = the first top) every
// modifier mesh in plate order cut best-of-three at tops[i] - h_i / 2 with
// `simplify` (mm), united into one Region. Empty (no entries) with no
// modifier mesh or no layer; a consumer treats a missing entry as no region.
// The meshes must already stand where the plate put their objects.
std::vector<Region> cut_modifier_regions(const std::vector<Mesh>& modifiers,
                                         const std::vector<double>& tops, double simplify);

// Band width of painted areas: 2 x max(width_outer, 0.3) mm; a width that is
// not a number counts as 0.3.
double paint_band_width(double width_outer);

// Painted stage over the placed printed meshes, cut at each layer's top. An
// unpainted plate costs one pass over the marks.
// `indexes` are the meshes' z-indexes (index_meshes_by_z); when they do not
// match the meshes one for one, the stage builds its own. `outlines`, one per
// layer, tell which of two layers prints a level face; without them (or past
// their end) the layer of the slab holding the face does.
PaintedRegions build_painted_regions(const std::vector<Mesh>& printed,
                                     const std::vector<ZRangeIndex>& indexes,
                                     const std::vector<double>& tops, const std::vector<Region>& outlines,
                                     double width_outer);

// Colour tool rule for layer `layer`: when `any_paint` and there are at
// least two colour entries, each toolpath is split where it enters or leaves
// a colour area (even-odd); a stretch inside takes the first colour c = 1..C
// (empty areas skipped) holding it, one outside keeps the path's tool, and a
// stretch under 2 mm the tool of its longer neighbour. A path left whole
// keeps its shape (a loop stays closed); split pieces are open, in path order,
// with their per-point lists. A path without length takes the colour of its
// first point. Every role takes part.
void apply_paint_tools(const PaintedRegions& painted, std::size_t layer,
                       std::vector<Toolpath>& toolpaths);
