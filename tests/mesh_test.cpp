#include "mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(mesh, z_range_skips_nan_pairwise) {
    struct Case {
        double az, bz, cz, lo, hi;
    };
    const Case cases[] = {
        {1, 2, 3, 1, 3},
        {3, -1, 2, -1, 3},
        {kNaN, 2, 5, 2, 5},
        {4, kNaN, -1, -1, 4},
        {1, 2, kNaN, 1, 2},
    };
    for (const Case& c : cases) {
        Triangle t = make_triangle({0, 0, c.az}, {0, 0, c.bz}, {0, 0, c.cz});
        EXPECT_EQ(t.z_min, c.lo) << c.az << " " << c.bz << " " << c.cz;
        EXPECT_EQ(t.z_max, c.hi) << c.az << " " << c.bz << " " << c.cz;
    }
    Triangle all_nan = make_triangle({0, 0, kNaN}, {0, 0, kNaN}, {0, 0, kNaN});
    EXPECT_TRUE(std::isnan(all_nan.z_min));
    EXPECT_TRUE(std::isnan(all_nan.z_max));
}

TEST(mesh, clone_is_independent) {
    Mesh m;
    m.triangles.push_back(make_triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 1}));
    m.paint.push_back(FacetPaint{1, 0, 1, 7});
    Mesh copy = clone_mesh(m);
    m.triangles[0].a.x = 9;
    m.paint[0].color = 2;
    ASSERT_EQ(copy.triangles.size(), 1u);
    EXPECT_EQ(copy.triangles[0].a.x, 0);
    EXPECT_EQ(copy.paint[0].color, 7);
    EXPECT_NE(copy.triangles.data(), m.triangles.data());
}
