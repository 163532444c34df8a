/*
 * Checks the lyre mesh as three bodies: a 768-triangle base and two arms of 21216 triangles each,
 * where each body must be closed and face outward. It also checks the bounds of the whole mesh and
 * of the arms alone, the binary STL written from it, and the arm cross-sections at the foot and
 * the top. Two further cases cover how `stitch_rings` orders and wraps its triangles, and that
 * `measure_lyre_arm_gap` gives the same value on every call.
 */
#include "lyre.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "mesh_shell.hpp"

using shell_check::bounds;
using shell_check::closed_outward;
using shell_check::z_ranges_match;

namespace {

// Averages x and y over the ring and takes z from the first point, so it assumes a non-empty ring
// whose points all share one z. For example, the centre of the 48-point foot ring is expected at
// (22, 0, 3).
Vec3 centre_of(const std::vector<Vec3>& ring) {
    Vec3 c;
    for (const Vec3& p : ring) {
        c.x += p.x / ring.size();
        c.y += p.y / ring.size();
    }
    c.z = ring.front().z;
    return c;
}

}  // namespace

TEST(lyre, three_closed_outward_bodies_of_43200_triangles) {
    Mesh m = build_lyre_mesh();
    // 768 + 2 × 21216 = 43200, so the three `closed_outward` ranges below cover the mesh exactly
    // with no gap or overlap.
    ASSERT_EQ(m.triangles.size(), 43200u);
    EXPECT_TRUE(m.paint.empty());
    EXPECT_EQ(z_ranges_match(m), "");
    EXPECT_EQ(closed_outward(m, 0, 768), "") << "base";
    EXPECT_EQ(closed_outward(m, 768, 21216), "") << "right arm";
    EXPECT_EQ(closed_outward(m, 768 + 21216, 21216), "") << "left arm";

    auto b = bounds(m);
    EXPECT_NEAR(b[0], -44, 1e-12);
    EXPECT_NEAR(b[1], -15, 1e-12);
    EXPECT_EQ(b[2], 0.0);
    EXPECT_NEAR(b[3], 44, 1e-12);
    EXPECT_NEAR(b[4], 15, 1e-12);
    EXPECT_EQ(b[5], 50.0);

    // The arms alone, both bowing towards +y.
    Mesh arms;
    // Everything from index 768 onward belongs to the two arms, so this copy leaves the base out
    // of the bounds.
    arms.triangles.assign(m.triangles.begin() + 768, m.triangles.end());
    auto a = bounds(arms);
    EXPECT_NEAR(a[0], -40.4, 0.05);
    EXPECT_NEAR(a[1], -9.7, 0.05);
    EXPECT_EQ(a[2], 3.0);
    EXPECT_NEAR(a[3], 40.7, 0.05);
    EXPECT_NEAR(a[4], 12.3, 0.05);

    std::string stl = write_binary_stl(m.triangles);
    // An 80-byte header plus a 4-byte count, then 50 bytes per triangle: 84 + 50 × 43200 = 2160084
    // bytes.
    EXPECT_EQ(stl.size(), 84 + 50 * 43200u);
    EXPECT_EQ(stl.substr(0, 20), "quorvane slope gauge");
    // The remaining 60 bytes of the 80-byte header are zero-filled.
    EXPECT_EQ(stl.substr(20, 60), std::string(60, '\0'));
}

TEST(lyre, arm_sections_at_the_foot_and_the_top) {
    std::vector<Vec3> foot = make_lyre_ring(0, 1);
    ASSERT_EQ(foot.size(), 48u);
    Vec3 c = centre_of(foot);
    EXPECT_NEAR(c.x, 22, 1e-12);
    EXPECT_NEAR(c.y, 0, 1e-12);
    EXPECT_EQ(c.z, 3.0);
    // Untwisted: the first point (phi = 0) lies on the x axis, the lobe at
    // full depth: 7 x 1.16 out from the centre.
    EXPECT_NEAR(foot[0].x, 22 + 7 * 1.16, 1e-12);
    EXPECT_NEAR(foot[0].y, 0, 1e-12);

    std::vector<Vec3> top = make_lyre_ring(1, -1);
    c = centre_of(top);
    EXPECT_NEAR(c.x, -36, 1e-12);
    EXPECT_NEAR(c.y, 0, 1e-12);
    EXPECT_EQ(c.z, 50.0);
    // Twisted by -100 degrees: the first point, 3.5 x 1.08 out along the
    // local u axis, turned with it.
    double r = 3.5 * 1.08, tau = -100 * std::numbers::pi / 180;
    EXPECT_NEAR(top[0].x, -36 + r * std::cos(tau), 1e-12);
    EXPECT_NEAR(top[0].y, r * std::sin(tau), 1e-12);
}

TEST(lyre, stitching_joins_rings_without_a_seam_offset) {
    std::vector<Vec3> p = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    std::vector<Vec3> q = p, r = p;
    for (Vec3& v : q) v.z = 1;
    for (Vec3& v : r) v.z = 2;
    Mesh m;
    stitch_rings(m, {p, q, r}, 4);
    // Three rings give two ring pairs; each pair has 4 steps of 2 triangles, so 2 × 4 × 2 = 16.
    ASSERT_EQ(m.triangles.size(), 16u);
    // (P_j, P_j+1, Q_j+1), then (P_j, Q_j+1, Q_j); the last step wraps to 0.
    const Triangle& t0 = m.triangles[0];
    EXPECT_EQ(t0.a.x, 0.0);
    EXPECT_EQ(t0.b.x, 1.0);
    EXPECT_EQ(t0.c.z, 1.0);
    EXPECT_EQ(t0.c.x, 1.0);
    // Index 7 is the second triangle of step 3 in the first pair, (P_3, Q_0, Q_3), where the step
    // index wraps from 3 back to 0.
    const Triangle& wrap = m.triangles[7];
    EXPECT_EQ(wrap.a.y, 1.0);  // P_3 = (0, 1)
    EXPECT_EQ(wrap.b.x, 0.0);  // Q_0 = (0, 0, 1)
    EXPECT_EQ(wrap.b.y, 0.0);
    EXPECT_EQ(wrap.b.z, 1.0);
    EXPECT_EQ(m.triangles[8].a.z, 1.0) << "the second pair starts on the middle ring";
    EXPECT_EQ(z_ranges_match(m), "");
}

TEST(lyre, arm_gap_is_about_33_6_on_every_call) {
    double gap = measure_lyre_arm_gap();
    EXPECT_NEAR(gap, 33.6, 0.05);
    // The exact equality shows that the measurement is deterministic from call to call.
    EXPECT_EQ(measure_lyre_arm_gap(), gap);
}
