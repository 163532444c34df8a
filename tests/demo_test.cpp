/*
 * Checks the demo parts and the text helpers around them. Each part in the case table is built,
 * then its triangle count, empty paint, z ranges, the closure of each shell and its bounding box
 * are checked through shell_check. It is then written as binary STL, and the bytes are checked for
 * header, count, float32 edge pairing and repeatability. Further tests probe single vertices of
 * each part, the shell check's failure messages, the cookie recipe's line layout, the infill
 * spacing rule and the gauze settings and description.
 */
#include "demo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "mesh_shell.hpp"

namespace {

using shell_check::bounds;
using shell_check::closed_outward;
using shell_check::z_ranges_match;

// Reads the little-endian 32-bit triangle count at bytes 80 to 83, the highest byte first in the
// loop, so bytes 01 00 00 00 give 1; the cast to unsigned char keeps bytes above 127 from
// sign-extending, and the string must hold at least 84 bytes.
std::uint32_t stl_count(const std::string& bytes) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[80 + i]);
    return n;
}

// Directed edges of a binary STL that no edge running the other way pairs,
// vertices matched by their exact bytes: what a mesh checker sees.
std::size_t unpaired_stl_edges(const std::string& stl) {
    using Vertex = std::array<char, 12>;
    // Each directed edge adds one to its own key and takes one from the reversed key, so the key
    // a->b ends at (uses of a->b) minus (uses of b->a), and a matched pair nets zero.
    std::map<std::pair<Vertex, Vertex>, long> balance;
    const std::uint32_t count = stl_count(stl);
    for (std::uint32_t i = 0; i < count; ++i) {
        Vertex v[3];
        // Each 50-byte record after the 84-byte header holds a 12-byte normal, then three 12-byte
        // vertices, so vertex k of triangle i starts at 84 + 50i + 12 + 12k; the normal is
        // skipped.
        for (int k = 0; k < 3; ++k) std::memcpy(v[k].data(), stl.data() + 84 + 50 * i + 12 + 12 * k, 12);
        for (int k = 0; k < 3; ++k) {
            ++balance[{v[k], v[(k + 1) % 3]}];
            --balance[{v[(k + 1) % 3], v[k]}];
        }
    }
    std::size_t unpaired = 0;
    for (const auto& [edge, n] : balance)
        if (n > 0) unpaired += static_cast<std::size_t>(n);
    return unpaired;
}

// A body of a part: a run of its triangles that must close on its own.
struct Shell {
    // Triangles first to first + count - 1 of the mesh make up the shell.
    std::size_t first;
    std::size_t count;
};

struct PartCase {
    const char* name;
    // Called twice in the test, to check that the same bytes come out again.
    std::function<Mesh()> build;
    // Expected total triangle count, which also fixes the STL size at 84 + 50 bytes per triangle.
    std::size_t triangles;
    std::vector<Shell> shells;
    std::array<double, 6> box;  // min x, y, z, max x, y, z
    // Allowance on each bound; zero demands exact equality.
    double box_tolerance;
};

// The cookie's body, then each chip as its own sphere.
std::vector<Shell> cookie_shells() {
    // The body takes triangles 0 to 2879; ten chips follow at 528 triangles each, so chip i starts
    // at 2880 + 528i and the mesh ends at 8160.
    std::vector<Shell> s = {{0, 2880}};
    for (std::size_t i = 0; i < 10; ++i) s.push_back({2880 + 528 * i, 528});
    return s;
}

// The slope gauge's height comes from compute_slope_gauge_size rather than a constant, and only
// the ripple and cookie allow 1e-12 on their bounds.
std::vector<PartCase> part_cases() {
    return {
        {"slope gauge", build_slope_gauge_mesh, 2404, {{0, 2404}},
         {0, 0, 0, 60, 40, compute_slope_gauge_size().z}, 0},
        {"tower", build_tower_mesh, 1758, {{0, 1758}}, {-12, -12, 0, 12, 12, 51}, 0},
        {"ripple", build_ripple_mesh, 77120, {{0, 77120}},
         {-30, -30, 0, 30, 30, 10.125565616700221}, 1e-12},
        {"gauze", build_gauze_mesh, 12, {{0, 12}}, {-25, -14.0625, 0, 25, 14.0625, 12.5}, 0},
        {"cookie", build_cookie_mesh, 8160, cookie_shells(), {-22, -22, 0, 22, 22, 8.584}, 1e-12},
    };
}

}  // namespace

TEST(demo, parts_are_closed_outward_bodies_with_their_counts_and_sizes) {
    for (const PartCase& c : part_cases()) {
        SCOPED_TRACE(c.name);
        Mesh m = c.build();
        ASSERT_EQ(m.triangles.size(), c.triangles);
        EXPECT_TRUE(m.paint.empty());
        // The shell checks return their fault as text, so an empty string means none.
        EXPECT_EQ(z_ranges_match(m), "");
        // Each shell is checked alone, so every chip must close by itself rather than only
        // together with the body.
        for (const Shell& s : c.shells)
            EXPECT_EQ(closed_outward(m, s.first, s.count), "") << "shell from " << s.first;
        auto b = bounds(m);
        // The lowest z must be exactly zero, whatever the case's tolerance.
        EXPECT_EQ(b[2], 0.0) << "stands on the bed";
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(b[i], c.box[i], c.box_tolerance) << "bound " << i;

        std::string stl = write_binary_stl(m.triangles);
        ASSERT_EQ(stl.size(), 84 + 50 * c.triangles);
        // Every part carries the same 20-byte name in its header, then 60 zero bytes.
        EXPECT_EQ(stl.substr(0, 20), "quorvane slope gauge");
        EXPECT_EQ(stl.substr(20, 60), std::string(60, '\0'));
        EXPECT_EQ(stl_count(stl), c.triangles);
        // Closed in float32 too: rings end on their first vertices exactly.
        EXPECT_EQ(unpaired_stl_edges(stl), 0u);

        // Built from constants alone: the same bytes every time.
        EXPECT_EQ(write_binary_stl(c.build().triangles), stl);
    }
}

TEST(demo, shell_check_catches_open_and_flipped_bodies) {
    // Dropping the last triangle leaves its edges unpaired, and swapping b and c on one triangle
    // reverses its winding against its neighbours; both must be reported.
    Mesh open = build_tower_mesh();
    open.triangles.pop_back();
    EXPECT_NE(closed_outward(open, 0, open.triangles.size()), "");
    Mesh flipped = build_tower_mesh();
    std::swap(flipped.triangles[5].b, flipped.triangles[5].c);
    EXPECT_NE(closed_outward(flipped, 0, flipped.triangles.size()), "");
    // Reversing every triangle keeps all edges paired, so only the orientation test can catch it,
    // and it must report this exact text.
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
    // The height is not a round number, so it is compared within 0.005, while the end vertex below
    // must equal it exactly.
    EXPECT_NEAR(size.z, 19.47, 0.005);

    // The first column's top starts at exactly 3; the end face at x = 60
    // reaches the reported height.
    EXPECT_EQ(m.triangles[0].a.z, 3.0);
    const Triangle& high_end = m.triangles.back();
    EXPECT_EQ(high_end.c.x, 60.0);
    EXPECT_EQ(high_end.c.z, size.z);

    // The last column's top (its first triangle) slopes at close to 35 degrees.
    const Triangle& last_top = m.triangles[8 * 299];
    // Slope is the rise over the run along the top triangle's first edge, a to b, turned into
    // degrees below.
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
    // The last four triangles each have their c vertex at the apex.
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
    // Triangle 480 = 160 + 320 is the first of the top's centre fan, whose shared a vertex is the
    // crest.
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

TEST(demo, cookie_chips_sit_in_the_dome) {
    Mesh m = build_cookie_mesh();
    // Bottom 96 and rim 192, then the dome from the rim inward: the rim is 4
    // high and the dome's last fan ends at the 6.6 peak.
    EXPECT_EQ(m.triangles[96].z_max, 4.0);
    // Triangle 288 = 96 + 192 starts the dome, whose first vertex is on the rim at 4.
    EXPECT_EQ(m.triangles[288].a.z, 4.0);
    EXPECT_EQ(m.triangles[2879].c.z, 6.6);
    // The centre chip: its top pole first, 8.584 high; its centre at 5.384.
    const Triangle& top_fan = m.triangles[2880];
    EXPECT_NEAR(top_fan.a.z, 8.584, 1e-12);
    EXPECT_EQ(top_fan.a.x, 0.0);
    EXPECT_EQ(top_fan.a.y, 0.0);
    // Triangle 2880 + 527 = 3407 is the centre chip's last; its lowest z is centre 5.384 less
    // radius 3.2, which is 2.184.
    const Triangle& bottom_fan = m.triangles[2880 + 527];
    EXPECT_NEAR(bottom_fan.z_min, 5.384 - 3.2, 1e-12);
    // Every chip shows 1.984 above the dome where it stands.
    for (std::size_t chip = 0; chip < 10; ++chip) {
        const Vec3& pole = m.triangles[2880 + 528 * chip].a;
        double r = std::hypot(pole.x, pole.y);
        // Dome height falls as a cosine from 6.6 at the centre to 4 at r = 22 and stays 4 beyond;
        // r = 11 gives 4 + 2.6 cos(pi/4) ≈ 5.838.
        double dome = 4 + 2.6 * std::cos(std::min(r / 22, 1.0) * std::numbers::pi / 2);
        // For the centre chip this is 8.584 - 6.6 = 1.984.
        EXPECT_NEAR(pole.z - dome, 1.984, 1e-12) << "chip " << chip + 1;
    }
}

namespace {

// Splits on line feeds only, dropping each feed; any text after the last feed is not returned, and
// the check below flags it.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
    return lines;
}

}  // namespace

TEST(demo, cookie_recipe_keeps_its_fixed_lines_and_layout) {
    std::string text = build_cookie_recipe();
    // Two calls must give identical text.
    EXPECT_EQ(build_cookie_recipe(), text);
    ASSERT_GE(text.size(), 2u);
    // The text opens with a blank line and ends with two feeds, so the last line split out is
    // empty.
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    // The character before the final two must not be a feed, which rules out a third.
    EXPECT_EQ(text.substr(text.size() - 3, 1).find('\n'), std::string::npos)
        << "exactly two line feeds at the end";

    std::vector<std::string> lines = split_lines(text);
    for (const std::string& line : lines) {
        // Each line stays within 74 characters of printable ASCII, space to tilde.
        EXPECT_LE(line.size(), 74u) << line;
        for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
    }
    const std::vector<std::string> head = {
        "",
        "Chocolate chip cookies. Makes about 24.",
        std::string(40, '='),
        "",
        "What you need",
        "  225 g  butter, soft. Not melted, not fridge-hard: soft.",
        "  200 g  soft brown sugar",
        "  100 g  caster sugar",
        "    2    eggs",
        "    2 tsp vanilla extract",
        "  350 g  plain flour",
        "    1 tsp bicarbonate of soda",
        "    1 tsp salt",
        "  300 g  dark chocolate, chopped, or chips",
        "",
        "Steps",
    };
    ASSERT_GT(lines.size(), head.size());
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i;

    // Ten numbered steps, each number right-aligned in four columns, with
    // continuations indented by six; then the notes, indented by four.
    std::size_t i = head.size();
    for (int step = 1; step <= 10; ++step) {
        ASSERT_LT(i, lines.size());
        std::string number = std::to_string(step) + ". ";
        // Step 1 gives "   1. " and step 10 gives "  10. ": the padding and number fill six
        // columns, and the text begins at column 6.
        EXPECT_EQ(lines[i].substr(0, 6), std::string(4 - std::to_string(step).size(), ' ') + number);
        EXPECT_NE(lines[i][6], ' ');
        // Continuation lines start with six spaces and their text also starts at column 6; the
        // first line without that prefix begins the next step.
        for (++i; i < lines.size() && lines[i].rfind("      ", 0) == 0; ++i)
            EXPECT_NE(lines[i][6], ' ') << lines[i];
    }
    // Room must remain for the blank line and the Notes heading.
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i++], "");
    EXPECT_EQ(lines[i++], "Notes");
    for (int note = 0; note < 3; ++note) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i].substr(0, 4), "  - ") << lines[i];
        EXPECT_NE(lines[i][4], ' ');
        // Note continuations start with four spaces, lining up with the text after "  - ".
        for (++i; i < lines.size() && lines[i].rfind("    ", 0) == 0; ++i)
            EXPECT_NE(lines[i][4], ' ') << lines[i];
    }
    // After the third note only the empty line from the closing double feed may remain.
    ASSERT_EQ(i + 1, lines.size());
    EXPECT_EQ(lines[i], "");

    // The values the steps and notes carry.
    for (const char* value : {"180 C", "160 C fan", "3 minutes", "30 minutes", "45 g",
                              "10 to 12 minutes", "5 minutes", "120 to 160 g", "30%"})
        EXPECT_NE(text.find(value), std::string::npos) << value;
}

TEST(demo, pattern_spacing_doubles_only_the_exact_names) {
    // Grid gets the single spacing, 0.51 / 0.6, which as a double is 0.8500000000000001 and is
    // compared exactly.
    EXPECT_EQ(compute_pattern_spacing("grid", 0.51), 0.8500000000000001);
    // Gyroid is doubled, 2 * 0.85 = 1.7, compared within a few ulps.
    EXPECT_DOUBLE_EQ(compute_pattern_spacing("gyroid", 0.51), 1.7);
    for (const char* doubled : {"lines", "cubic", "gyroid", "linear", "honeycomb", "lightning",
                                "concentric", "tree"})
        EXPECT_EQ(compute_pattern_spacing(doubled, 0.51), 2 * (0.51 / 0.6)) << doubled;
    // Matching is exact and case-sensitive: a capital, a trailing space, an empty name or a near
    // name like "line" gets the single spacing.
    for (const char* single : {"grid", "Gyroid", "gyroid ", "", "triangles", "line"})
        EXPECT_EQ(compute_pattern_spacing(single, 0.51), 0.51 / 0.6) << single;
}

TEST(demo, gauze_settings_change_only_their_fields) {
    Config config = make_default_config();
    config.print.infill_pattern = "gyroid";
    config.print.width_infill = 0.48;
    config.print.support = true;
    // The expected config starts as a copy of the input, so fields that apply_gauze_settings must
    // leave alone, such as the infill width, stay equal.
    Config want = clone_config(config);
    want.print.walls = 3;
    want.print.top_layers = 0;
    want.print.bottom_layers = 0;
    want.print.infill = 0.5;
    want.print.infill_pattern = "grid";
    want.print.infill_angle = 45;
    // Spacing is the infill width over 0.6 with no doubling, as for grid.
    want.print.infill_spacing = 0.48 / 0.6;
    want.print.support = false;

    apply_gauze_settings(config);
    // Comparing the pretty JSON of both covers every written field at once.
    EXPECT_EQ(write_config_json_pretty(config), write_config_json_pretty(want));
}

TEST(demo, describe_gauze_reads_only_the_pattern_and_width) {
    Print print = make_default_config().print;
    // The first expected text depends on the default width being 0.51.
    ASSERT_EQ(print.width_infill, 0.51);
    // The grid pattern still gets 2 * 0.51 / 0.6 = 1.7 mm cells here, unlike
    // compute_pattern_spacing, which does not double grid.
    EXPECT_EQ(describe_gauze(print),
              "  gauze  50 x 28.12 x 12.5 mm, 16:9 in plan\n"
              "  pure grid infill at 60%: 1.7 mm cells, 14.744117647058824 across the short "
              "side, 3 wall loops and no shell at all");

    // Changing walls and infill leaves the 3 wall loops and 60% in the text; only the pattern name
    // and the width figures move, 0.48 giving 2 * 0.48 / 0.6 = 1.6 mm cells.
    print.width_infill = 0.48;
    print.infill_pattern = "gyroid";
    print.walls = 7;
    print.infill = 0.2;
    EXPECT_EQ(describe_gauze(print),
              "  gauze  50 x 28.12 x 12.5 mm, 16:9 in plan\n"
              "  pure gyroid infill at 60%: 1.6 mm cells, 15.778125 across the short side, "
              "3 wall loops and no shell at all");
}
