// The lyre demonstration part, for island scheduling: a flat superellipse
// base that prints as one island up to 7 mm, from which two twisted,
// three-lobed arms rise to 50 mm and bow apart, so that above the base every
// layer holds two islands far enough apart for one to run ahead.
//
// The mesh is three closed bodies that overlap (the arms start at z = 3,
// inside the base): the base, the right arm, the left arm, in that order.
// Rings that are stitched together have the same point count and start at
// the same angle, so no seam offset is needed.
#pragma once

#include <cstddef>
#include <vector>

#include "mesh.hpp"

// One arm's cross-section: 48 points counter-clockwise at height fraction t
// (0 at the foot, z = 3; 1 at the top, z = 50) on side s (+1 right, -1 left).
std::vector<Vec3> make_lyre_ring(double t, double s);

// Appends 2 x n triangles between each pair of consecutive rings (lower
// first), each ring holding n points; the outside faces away from the rings'
// centres.
void stitch_rings(Mesh& mesh, const std::vector<std::vector<Vec3>>& rings, std::size_t n);

// The smallest gap between the arms above the base (about 33.6 mm), measured
// on the right arm as if the left one mirrored it.
double measure_lyre_arm_gap();

// The lyre: 43,200 triangles, 88 x 30 at the bed and 50 tall.
Mesh build_lyre_mesh();
