#include "demo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "mesh_shell.hpp"

namespace {

using shell_check::bounds;
using shell_check::closed_outward;
using shell_check::z_ranges_match;

std::uint32_t stl_count(const std::string& bytes) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[80 + i]);
    return n;
}

// A body of a part: a run of its triangles that must close on its own.
struct Shell {
    std::size_t first;
    std::size_t count;
};

struct PartCase {
    const char* name;
    std::function<Mesh()> build;
    std::size_t triangles;
    std::vector<Shell> shells;
    std::array<double, 6> box;  // min x, y, z, max x, y, z
    double box_tolerance;
};

std::vector<PartCase> part_cases() {
    return {
        {"slope gauge", build_slope_gauge_mesh, 2404, {{0, 2404}},
         {0, 0, 0, 60, 40, compute_slope_gauge_size().z}, 0},
        {"tower", build_tower_mesh, 1758, {{0, 1758}}, {-12, -12, 0, 12, 12, 51}, 0},
        {"ripple", build_ripple_mesh, 77120, {{0, 77120}},
         {-30, -30, 0, 30, 30, 10.125565616700221}, 1e-12},
    };
}

}  // namespace

TEST(demo, parts_are_closed_outward_bodies_with_their_counts_and_sizes) {
    for (const PartCase& c : part_cases()) {
        SCOPED_TRACE(c.name);
        Mesh m = c.build();
        ASSERT_EQ(m.triangles.size(), c.triangles);
        EXPECT_TRUE(m.paint.empty());
        EXPECT_EQ(z_ranges_match(m), "");
        for (const Shell& s : c.shells)
            EXPECT_EQ(closed_outward(m, s.first, s.count), "") << "shell from " << s.first;
        auto b = bounds(m);
        EXPECT_EQ(b[2], 0.0) << "stands on the bed";
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(b[i], c.box[i], c.box_tolerance) << "bound " << i;

        std::string stl = write_binary_stl(m.triangles);
        ASSERT_EQ(stl.size(), 84 + 50 * c.triangles);
        EXPECT_EQ(stl.substr(0, 20), "quorvane slope gauge");
        EXPECT_EQ(stl.substr(20, 60), std::string(60, '\0'));
        EXPECT_EQ(stl_count(stl), c.triangles);

        // Built from constants alone: the same bytes every time.
        EXPECT_EQ(write_binary_stl(c.build().triangles), stl);
    }
}

TEST(demo, shell_check_catches_open_and_flipped_bodies) {
    Mesh open = build_tower_mesh();
    open.triangles.pop_back();
    EXPECT_NE(closed_outward(open, 0, open.triangles.size()), "");
    Mesh flipped = build_tower_mesh();
    std::swap(flipped.triangles[5].b, flipped.triangles[5].c);
    EXPECT_NE(closed_outward(flipped, 0, flipped.triangles.size()), "");
    Mesh inside_out = build_tower_mesh();
    for (Triangle& t : inside_out.triangles) std::swap(t.b, t.c);
    EXPECT_EQ(closed_outward(inside_out, 0, inside_out.triangles.size()),
              "the normals point inward");
}

TEST(demo, slope_gauge_rises_from_3_to_its_reported_height) {
    Mesh m = build_slope_gauge_mesh();
    Vec3 size = compute_slope_gauge_size();
    EXPECT_EQ(size.x, 60.0);
    EXPECT_EQ(size.y, 40.0);
    EXPECT_NEAR(size.z, 19.47, 0.005);

    // The first column's top starts at exactly 3; the end face at x = 60
    // reaches the reported height.
    EXPECT_EQ(m.triangles[0].a.z, 3.0);
    const Triangle& high_end = m.triangles.back();
    EXPECT_EQ(high_end.c.x, 60.0);
    EXPECT_EQ(high_end.c.z, size.z);

    // The last column's top (its first triangle) slopes at close to 35 degrees.
    const Triangle& last_top = m.triangles[8 * 299];
    double slope = std::atan((last_top.b.z - last_top.a.z) / (last_top.b.x - last_top.a.x));
    EXPECT_NEAR(slope * 180 / std::numbers::pi, 35.0, 0.2);
    const Triangle& first_top = m.triangles[0];
    slope = std::atan((first_top.b.z - first_top.a.z) / (first_top.b.x - first_top.a.x));
    EXPECT_NEAR(slope * 180 / std::numbers::pi, 3.0, 0.01);
}

TEST(demo, tower_tapers_to_a_point) {
    EXPECT_EQ(tower_half_width(0), 12.0);
    EXPECT_EQ(tower_half_width(46), 6.5);
    EXPECT_EQ(tower_half_width(51), 0.0);

    Mesh m = build_tower_mesh();
    // Level 219 (z about 50.77) is about 0.6 across; the last band closes on
    // the apex (0, 0, 51).
    const Triangle& last_band_side = m.triangles[2 + 218 * 8];
    EXPECT_NEAR(last_band_side.c.z, 219 * 51.0 / 220, 1e-12);
    EXPECT_NEAR(2 * last_band_side.c.x, 0.6, 0.01);
    for (std::size_t i = m.triangles.size() - 4; i < m.triangles.size(); ++i) {
        const Vec3& apex = m.triangles[i].c;
        EXPECT_EQ(apex.x, 0.0);
        EXPECT_EQ(apex.y, 0.0);
        EXPECT_EQ(apex.z, 51.0);
    }
}

TEST(demo, ripple_rim_meets_the_top_and_the_centre_is_a_crest) {
    Mesh m = build_ripple_mesh();
    // Bottom 160, rim 320, then the centre fan.
    const Triangle& rim = m.triangles[160];
    EXPECT_EQ(rim.z_max, 8.0);
    const Triangle& centre = m.triangles[480];
    EXPECT_EQ(centre.a.x, 0.0);
    EXPECT_EQ(centre.a.y, 0.0);
    EXPECT_EQ(centre.a.z, 10.125565616700221);
    // The outermost top ring comes down to the rim's height at r = 30.
    const Triangle& outer = m.triangles.back();
    EXPECT_EQ(outer.b.z, 8.0);
    EXPECT_NEAR(std::hypot(outer.b.x, outer.b.y), 30.0, 1e-12);
    // A trough at r = 10: ring 80's inner edge.
    const Triangle& trough = m.triangles[480 + 160 + 79 * 320];
    EXPECT_NEAR(std::hypot(trough.a.x, trough.a.y), 10.0, 1e-12);
    EXPECT_NEAR(trough.a.z, 8.0, 1e-12);
}
