/*
 * Checks the plain Toolpath helpers. Cloning must copy every field and keep an absent optional
 * list apart from a present empty one. Role values and their names are fixed. A PlacedObject
 * starts with an inverted box, and box and length are checked on a loop and on empty paths.
 */
#include "toolpath.hpp"

#include <gtest/gtest.h>

TEST(toolpath, clone_keeps_absent_and_empty_lists_apart) {
    Toolpath flat;
    flat.points = {{0, 0}, {1, 0}};
    Toolpath empty_z = flat;
    // Present but empty, unlike flat, whose z is absent.
    empty_z.z = std::vector<double>{};
    Toolpath full = flat;
    full.z = std::vector<double>{0.2, 0.3};
    full.widths = std::vector<double>{0.4, 0.5};
    full.width = 0.45;
    full.width_factor = 1.2;
    full.speed_factor = 0.5;
    full.closed = true;
    full.role = Role::Support;
    full.tool = 3;

    Toolpath a = clone_toolpath(flat);
    EXPECT_FALSE(a.z.has_value());
    EXPECT_FALSE(a.widths.has_value());
    Toolpath b = clone_toolpath(empty_z);
    ASSERT_TRUE(b.z.has_value());
    EXPECT_TRUE(b.z->empty());
    EXPECT_FALSE(b.widths.has_value());

    Toolpath c = clone_toolpath(full);
    EXPECT_EQ(c.points, full.points);
    EXPECT_EQ(c.z, full.z);
    EXPECT_EQ(c.widths, full.widths);
    EXPECT_EQ(c.width, 0.45);
    EXPECT_EQ(c.width_factor, 1.2);
    EXPECT_EQ(c.speed_factor, 0.5);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(c.role, Role::Support);
    EXPECT_EQ(c.tool, 3);
    // The copy owns its lists.
    c.points[0].x = 9;
    (*c.z)[0] = 9;
    (*c.widths)[0] = 9;
    // Writes to the clone's lists must not reach the source, so the clone holds its own vectors.
    EXPECT_EQ(full.points[0].x, 0);
    EXPECT_EQ((*full.z)[0], 0.2);
    EXPECT_EQ((*full.widths)[0], 0.4);
}

TEST(toolpath, roles_are_one_byte_with_their_names) {
    // Fails at compile time if Role's storage grows beyond one byte.
    static_assert(sizeof(Role) == 1);
    const struct {
        Role role;
        int value;
        const char* name;
    } cases[] = {
        {Role::Outer, 0, "Outer"}, {Role::Inner, 1, "Inner"},   {Role::Shape, 2, "Shape"},
        {Role::Solid, 3, "Solid"}, {Role::Top, 4, "Top"},       {Role::Bottom, 5, "Bottom"},
        {Role::Sparse, 6, "Sparse"}, {Role::Brim, 7, "Brim"},   {Role::Support, 8, "Support"},
        {Role::Struct, 9, "Struct"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.role), c.value);
        std::string out = "role ";
        // format_role appends the name after the text already there.
        format_role(c.role, out);
        EXPECT_EQ(out, std::string("role ") + c.name);
    }
}

TEST(toolpath, placed_object_starts_with_an_empty_box) {
    PlacedObject o;
    EXPECT_TRUE(o.mesh.triangles.empty());
    // Min starts at the largest double and max at its negation, so the first point taken in
    // replaces both.
    EXPECT_EQ(o.min.x, 1.7976931348623157e308);
    EXPECT_EQ(o.min.y, 1.7976931348623157e308);
    EXPECT_EQ(o.max.x, -1.7976931348623157e308);
    EXPECT_EQ(o.max.y, -1.7976931348623157e308);
}

TEST(toolpath, box_and_length) {
    Toolpath loop;
    loop.points = {{1, 2}, {3, 2}, {3, 4}, {1, 4}};
    loop.closed = true;
    EXPECT_EQ(toolpath_box(loop), (Bounds{{1, 2}, {3, 4}}));
    // An empty path gives a default-constructed Bounds.
    EXPECT_EQ(toolpath_box(Toolpath{}), Bounds{});
    // A loop's closing segment is not counted, open or closed alike.
    EXPECT_EQ(polyline_length(loop), 2.0 + 2.0 + 2.0);
    loop.closed = false;
    EXPECT_EQ(polyline_length(loop), 2.0 + 2.0 + 2.0);
    // A path of one point has no segment, so its length is zero.
    EXPECT_EQ(polyline_length(Toolpath{{{1, 1}}, {}, {}, 0}), 0.0);
    EXPECT_EQ(polyline_length(Toolpath{}), 0.0);
}
