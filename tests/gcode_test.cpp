/*
 * Exercises the G-code writer and the arc fitter. The tests cover which speed and acceleration
 * each role draws from, how much filament a bead needs and the volumetric cap on speed, and how
 * toolpaths, travels, retractions, wipes, Z hops and arcs turn into text lines. They also cover
 * how fit_arcs splits a point list into chained line and arc spans. Each test builds a Config,
 * makes a fresh GcodeWriter from it and calls emit_* functions. Those calls append lines to the
 * writer's text and update its position, z, e_position, acceleration, recent points and pending
 * retraction. The tests then compare that text or those fields against numbers worked out by hand.
 * The last two tests check that a writer uses its tool's own filament and that a full slice_object
 * run keeps the second filament's limits.
 */
#include "gcode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "pipeline.hpp"
#include "test_shapes.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace {

using test_support::count_of;
using test_support::split_lines;

std::string feed_of(const std::string& line) {
    std::size_t f = line.rfind(" F");
    return f == std::string::npos ? "" : line.substr(f + 1);
}

// Sets only points, role and width. Every other Toolpath field keeps its default until a test
// changes it.
Toolpath make_path(std::vector<Point> points, Role role, double width) {
    Toolpath p;
    p.points = std::move(points);
    p.role = role;
    p.width = width;
    return p;
}

// Turns arc fitting off so every segment comes out as its own G1 line, which lets the tests
// compare text line by line.
Config plain_config() {
    Config c = make_default_config();
    c.print.arcs = false;
    return c;
}

}  // namespace

// Every speed and acceleration setting gets a distinct value (101..106, 2001..2003), so each row
// of the table shows which setting a role reads. Shape shares Inner's settings, Bottom reads
// speed_solid, Support reads speed_infill, and Brim reads the first-layer speed and acceleration
// even off the first layer.
TEST(gcode, role_table_comments_speeds_and_accelerations) {
    Config c = plain_config();
    c.print.speed_outer = 101;
    c.print.speed_inner = 102;
    c.print.speed_solid = 103;
    c.print.speed_infill = 104;
    c.print.speed_top = 105;
    c.print.speed_first = 106;
    c.print.accel = 2001;
    c.print.accel_outer = 2002;
    c.print.accel_first = 2003;
    struct Case {
        Role role;
        const char* type;
        const char* feature;
        double speed;
        double accel;
    };
    // Each row lists the role, the ;TYPE tag, the FEATURE name, and the expected speed in mm/s and
    // acceleration in mm/s².
    const Case cases[] = {
        {Role::Outer, "WALL-OUTER", "Outer wall", 101, 2002},
        {Role::Inner, "WALL-INNER", "Inner wall", 102, 2001},
        {Role::Shape, "WALL-INNER", "Inner wall", 102, 2001},
        {Role::Solid, "SKIN", "Internal solid infill", 103, 2001},
        {Role::Top, "SKIN", "Top surface", 105, 2001},
        {Role::Bottom, "SKIN", "Bottom surface", 103, 2001},
        {Role::Sparse, "FILL", "Sparse infill", 104, 2001},
        {Role::Brim, "SKIRT", "Brim", 106, 2003},
        {Role::Support, "SUPPORT", "Support", 104, 2001},
        {Role::Struct, "SUPPORT", "Structing web", 60, 2002},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.feature);
        EXPECT_EQ(role_speed(c.print, k.role, false), k.speed);
        EXPECT_EQ(role_acceleration(c.print, k.role, false), k.accel);
        // With the first-layer flag set, every role is overridden by speed_first and accel_first.
        EXPECT_EQ(role_speed(c.print, k.role, true), 106);
        EXPECT_EQ(role_acceleration(c.print, k.role, true), 2003);

        GcodeWriter w = make_gcode_writer(c);
        // A 1 mm path at z 0 with a 0.2 mm layer height. Only the three comment lines at the head
        // of the output are checked.
        emit_toolpath(w, make_path({{0, 0}, {1, 0}}, k.role, 0.48), 0, 0.2, false);
        const auto lines = split_lines(w.text);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], std::string(";TYPE:") + k.type);
        EXPECT_EQ(lines[1], std::string("; FEATURE: ") + k.feature);
        // The width is written with five decimals.
        EXPECT_EQ(lines[2], "; LINE_WIDTH: 0.48000");
    }
    // Struct: min(speed_solid, 60) and min(accel_outer, 3000).
    Config d = plain_config();
    // With the default config, Struct comes out at the 60 mm/s and 3000 mm/s² ceilings, so the
    // defaults of speed_solid and accel_outer are at least that large.
    EXPECT_EQ(role_speed(d.print, Role::Struct, false), 60);
    EXPECT_EQ(role_acceleration(d.print, Role::Struct, false), 3000);
    // Dropping speed_solid to 40 makes it the smaller of the two, so 40 wins over 60.
    d.print.speed_solid = 40;
    EXPECT_EQ(role_speed(d.print, Role::Struct, false), 40);
}

TEST(gcode, extrusion_per_mm_and_volumetric_cap) {
    Filament f;
    // A bead as wide as it is high is a circle of that diameter.
    const double round = compute_e_per_mm(f, 0.4, 0.4);
    // The π in both circle areas cancels, leaving the bead radius squared (0.2²) over the filament
    // radius squared (0.875²), times the 0.98 factor the default filament applies.
    EXPECT_NEAR(round, 0.2 * 0.2 / (0.875 * 0.875) * 0.98, 1e-15);
    // Printing 0.5 × 0.2 mm at 500 mm/s would need 50 mm³/s. The cap brings it down to 320 mm/s,
    // which is 32 mm³/s over 0.1 mm².
    EXPECT_EQ(cap_volumetric_speed(500, f, 0.5, 0.2), 320);
    // A speed already under the cap is returned unchanged.
    EXPECT_EQ(cap_volumetric_speed(100, f, 0.5, 0.2), 100);
    // A zero width leaves the requested speed as it is, with no division by zero.
    EXPECT_EQ(cap_volumetric_speed(500, f, 0, 0.2), 500);

    Config c = plain_config();
    GcodeWriter w = make_gcode_writer(c);
    emit_toolpath(w, make_path({{0, 0}, {10, 0}}, Role::Outer, 0.5), 0, 0.2, false);
    const auto lines = split_lines(w.text);
    // The outer-wall speed is held to the 320 mm/s cap, and feeds are in mm/min, so 320 × 60 gives
    // F19200.
    EXPECT_EQ(feed_of(lines.back()), "F19200");
}

TEST(gcode, closed_square_written_whole) {
    Config c = plain_config();
    GcodeWriter w = make_gcode_writer(c);
    // Four corners with closed set. The writer adds the move back to the first corner itself,
    // giving four 10 mm sides.
    Toolpath sq = make_path({{10, 10}, {20, 10}, {20, 20}, {10, 20}}, Role::Outer, 0.48);
    sq.closed = true;
    // The expected text runs: retract 0.8 at F1800, switch to the travel acceleration, lift to the
    // print height, travel, unretract, then the four sides. The feed appears only on the first
    // side because it never changes.
    emit_toolpath(w, sq, 0.2, 0.2, false);
    const double e10 = compute_e_per_mm(c.filament, 0.48, 0.2) * 10;
    const std::string e = fmt_fixed(e10, 5);
    const std::string expected =
        ";TYPE:WALL-OUTER\n"
        "; FEATURE: Outer wall\n"
        "; LINE_WIDTH: 0.48000\n"
        "G1 E-0.80000 F1800\n"
        "M204 S12000\n"
        "G1 Z0.200 F1800\n"
        "G1 X10.000 Y10.000 F30000\n"
        "G1 E0.80000 F1800\n"
        "G1 X20.000 Y10.000 E" + e + " F20000\n"
        "G1 X20.000 Y20.000 E" + e + "\n"
        "G1 X10.000 Y20.000 E" + e + "\n"
        "G1 X10.000 Y10.000 E" + e + "\n";
    EXPECT_EQ(w.text, expected);
    // The extrusion length counts the 40 mm of printed sides only; the travel is not included.
    EXPECT_NEAR(w.extrusion_length, 40, 1e-12);
    // The retraction and unretraction cancel, so E is just the four sides.
    EXPECT_NEAR(w.e_position, 4 * e10, 1e-12);
    // The pending retraction is cleared by the unretraction before the first side.
    EXPECT_EQ(w.pending_retraction, 0);
    // The travel runs from the writer's start at the origin to (10, 10), which is √200 mm.
    EXPECT_NEAR(w.travel_length, std::sqrt(200.0), 1e-12);

    // A closing point already there (within 1e-9 mm) is not added again.
    GcodeWriter v = make_gcode_writer(c);
    Toolpath again = sq;
    // This extra point lies 5e-10 mm from the first corner, under the 1e-9 mm limit, so it counts
    // as the closing point.
    again.points.push_back({10, 10 + 5e-10});
    emit_toolpath(v, again, 0.2, 0.2, false);
    EXPECT_EQ(count_of(v.text, "G1 X"), 5u);  // the travel and four moves
}

// Numbers that are not finite never reach the text, whatever slips past the
// profile checks: a filament of no diameter feeds an infinite E per mm, a NaN
// point has no place.
TEST(gcode, never_writes_inf_or_nan) {
    // With a zero diameter the filament cross-section is zero, so E per mm is infinite.
    Config c = plain_config();
    c.filament.diameter = 0;
    GcodeWriter w = make_gcode_writer(c);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The third point has a NaN x. The first side, from (10, 10) to (20, 10), is still a normal
    // segment.
    Toolpath line = make_path({{10, 10}, {20, 10}, {nan, 30}}, Role::Outer, 0.48);
    emit_toolpath(w, line, 0.2, 0.2, false);
    // A travel to a NaN x with an infinite target Z.
    emit_travel(w, {nan, 5}, std::numeric_limits<double>::infinity());
    // Makes sure some moves were written, so the checks below are not passing on empty text.
    ASSERT_NE(count_of(w.text, "G1 X"), 0u);
    // Lowercasing first catches "inf", "INF", "NaN" and every other spelling with one find each.
    const std::string lower = ascii_lower(w.text);
    EXPECT_EQ(lower.find("inf"), std::string::npos) << w.text;
    EXPECT_EQ(lower.find("nan"), std::string::npos) << w.text;
}

TEST(gcode, speed_factor_clamped_to_the_floor_and_whole) {
    Config c = plain_config();
    // The volumetric cap is lifted far out of reach, so speed_factor alone sets the feed. At
    // factor 1 the feed here is F30000.
    c.filament.max_volumetric = 1e6;
    struct Case {
        double factor;
        const char* feed;
    };
    // The floor is the one the cooling rule slows layers to: 2 %.
    const Case cases[] = {{0.01, "F600"}, {0.5, "F15000"}, {3, "F30000"},
                          {std::numeric_limits<double>::quiet_NaN(), "F600"}};
    // Traced: 0.01 is raised to the 0.02 floor, and 0.02 × 30000 gives F600. 0.5 gives F15000. 3
    // is held to 1, giving F30000. A NaN factor is treated as the floor.
    for (const Case& k : cases) {
        GcodeWriter w = make_gcode_writer(c);
        Toolpath p = make_path({{0, 0}, {10, 0}}, Role::Sparse, 0.45);
        p.speed_factor = k.factor;
        emit_toolpath(w, p, 0, 0.2, false);
        EXPECT_EQ(feed_of(split_lines(w.text).back()), k.feed) << k.factor;
    }
}

TEST(gcode, first_layer_and_struct_speeds) {
    Config c = plain_config();
    c.filament.max_volumetric = 1e6;
    GcodeWriter w = make_gcode_writer(c);
    // On the first layer, Support takes accel_first (3000 by default) and speed_first (F9000, i.e.
    // 150 mm/s), not its own settings.
    emit_toolpath(w, make_path({{0, 0}, {1, 0}}, Role::Support, 0.45), 0, 0.2, true);
    EXPECT_NE(w.text.find("M204 S3000\n"), std::string::npos);
    EXPECT_EQ(feed_of(split_lines(w.text).back()), "F9000");

    GcodeWriter s = make_gcode_writer(c);
    // Struct off the first layer is held to min(accel_outer, 3000) = 3000 and to 60 mm/s, which is
    // F3600.
    emit_toolpath(s, make_path({{0, 0}, {1, 0}}, Role::Struct, 0.45), 0, 0.2, false);
    EXPECT_NE(s.text.find("M204 S3000\n"), std::string::npos);
    EXPECT_EQ(feed_of(split_lines(s.text).back()), "F3600");
}

TEST(gcode, acceleration_written_only_when_it_changes) {
    Config c = plain_config();
    c.print.accel = 5000;
    GcodeWriter w = make_gcode_writer(c);
    // The first path's 1 mm travel from the origin writes M204 S5000. The second path starts 2 mm
    // away from the first one's end, and the acceleration is unchanged, so nothing more is
    // written.
    emit_toolpath(w, make_path({{1, 0}, {3, 0}}, Role::Inner, 0.45), 0, 0.2, false);
    emit_toolpath(w, make_path({{3, 2}, {6, 2}}, Role::Inner, 0.45), 0, 0.2, false);
    EXPECT_EQ(count_of(w.text, "M204"), 1u);
    // A travel of 5 mm or more switches to the travel acceleration and back.
    emit_toolpath(w, make_path({{6, 7}, {9, 7}}, Role::Inner, 0.45), 0, 0.2, false);
    EXPECT_EQ(count_of(w.text, "M204 S12000\n"), 1u);
    EXPECT_EQ(count_of(w.text, "M204 S5000\n"), 2u);

    // 12000.9 is truncated; exactly 1 apart writes nothing.
    Config d = plain_config();
    // The written S value drops the fraction, while the writer's acceleration field keeps the full
    // 12000.9, as checked below.
    d.print.accel = 12000.9;
    // The machine limit is raised above the setting.
    d.machine.max_accel = {20000, 20000};
    GcodeWriter x = make_gcode_writer(d);
    emit_toolpath(x, make_path({{0, 0}, {1, 0}}, Role::Inner, 0.45), 0, 0.2, false);
    EXPECT_NE(x.text.find("M204 S12000\n"), std::string::npos);
    EXPECT_EQ(x.acceleration, 12000.9);
    d.print.accel = 5000;
    // The writer's recorded acceleration is set exactly 1 away from the new setting, so the next
    // path writes no M204.
    x.acceleration = 5001;
    const std::size_t before = x.text.size();
    emit_toolpath(x, make_path({{1, 0}, {2, 0}}, Role::Inner, 0.45), 0, 0.2, false);
    EXPECT_EQ(count_of(x.text.substr(before), "M204"), 0u);
}

TEST(gcode, feed_written_when_it_changes_and_after_retraction) {
    Config c = plain_config();
    GcodeWriter w = make_gcode_writer(c);
    // emit_extrusion_move takes the target, E per mm and a speed in mm/s. Traced: 100 gives F6000.
    // The repeat at 100 writes no F. 50 gives F3000. 900 is held to 500, which gives F30000.
    emit_extrusion_move(w, {1, 0}, 0.03, 100);
    emit_extrusion_move(w, {2, 0}, 0.03, 100);
    emit_extrusion_move(w, {3, 0}, 0.03, 50);
    emit_extrusion_move(w, {4, 0}, 0.03, 900);  // the machine's 500 mm/s
    // The travel retracts by wiping back along the last 2 mm of printed points, 0.4 per mm, and
    // then travels 8 mm.
    emit_travel(w, {10, 0}, 0);
    // The feed is written again after the unretraction, because the retraction lines set their own
    // F.
    emit_extrusion_move(w, {11, 0}, 0.03, 500);
    const auto lines = split_lines(w.text);
    const std::vector<std::string> expected = {
        "G1 X1.000 Y0.000 E0.03000 F6000",
        "G1 X2.000 Y0.000 E0.03000",
        "G1 X3.000 Y0.000 E0.03000 F3000",
        "G1 X4.000 Y0.000 E0.03000 F30000",
        "G1 X3.000 Y0.000 E-0.40000 F1800",  // the wipe takes all of the retraction
        "G1 X2.000 Y0.000 E-0.40000 F1800",
        "M204 S12000",
        "G1 X10.000 Y0.000 F30000",
        "G1 E0.80000 F1800",
        "G1 X11.000 Y0.000 E0.03000 F30000",
    };
    EXPECT_EQ(lines, expected);
    // The five 1 mm moves at 0.03 each add up to 0.15. The retraction and unretraction cancel.
    EXPECT_NEAR(w.e_position, 5 * 0.03, 1e-12);
    // Travel length counts the 2 mm wipe plus the 6 mm from the last printed point (4, 0) to the
    // target. It does not count from where the wipe ended.
    EXPECT_NEAR(w.travel_length, 2 + 6, 1e-12);
}

TEST(gcode, retraction_before_wipe_and_wipe_leftover) {
    Config c = plain_config();
    // A share of 0.3 is retracted in place first: 0.3 × 0.8 = 0.24, leaving 0.56 to spread over
    // the wipe.
    c.filament.retract_before_wipe = 0.3;
    // Recent points covering the whole wipe: 0.56 mm spread over 2 mm.
    {
        GcodeWriter w = make_gcode_writer(c);
        emit_extrusion_move(w, {2, 0}, 0.03, 100);
        emit_extrusion_move(w, {3, 0}, 0.03, 100);
        emit_extrusion_move(w, {3, 1.5}, 0.03, 100);
        // Only the lines written by the travel are compared below.
        const std::size_t at = w.text.size();
        // The wipe walks back 1.5 mm to (3, 0), taking 0.42, then 0.5 mm to (2.5, 0), taking 0.14.
        // The 3 mm travel is under 5 mm, so no M204 is written.
        emit_travel(w, {3, 4.5}, 0);
        const auto lines = split_lines(w.text.substr(at));
        const std::vector<std::string> expected = {
            "G1 E-0.24000 F1800",
            "G1 X3.000 Y0.000 E-0.42000 F1800",
            "G1 X2.500 Y0.000 E-0.14000 F1800",
            "G1 X3.000 Y4.500 F30000",
        };
        EXPECT_EQ(lines, expected);
        // Three printed moves of 1, 1 and 1.5 mm make 4.5 mm at 0.03 per mm, less the 0.8
        // retraction.
        EXPECT_NEAR(w.e_position, 0.03 * 4.5 - 0.8, 1e-12);
        EXPECT_NEAR(w.travel_length, 2 + 3, 1e-12);
        // The wipe uses up the remembered points, so a following travel cannot wipe over the same
        // stretch again.
        EXPECT_TRUE(w.recent_points.empty());
        // The retraction stays pending until the next move that actually lays plastic.
        EXPECT_EQ(w.pending_retraction, 0.8);
    }
    // Recent points covering half the wipe: the other 0.28 mm in place.
    {
        GcodeWriter w = make_gcode_writer(c);
        emit_extrusion_move(w, {0, 0}, 0.03, 100);  // no move: not remembered
        emit_extrusion_move(w, {1, 0}, 0.03, 100);
        emit_extrusion_move(w, {2, 0}, 0.03, 100);
        const std::size_t at = w.text.size();
        // Only (1, 0) and (2, 0) are remembered, so the wipe can walk back just 1 mm, taking 0.28.
        // The other 0.28 is retracted in place. This travel is 5 mm long, so M204 S12000 is
        // written.
        emit_travel(w, {2, 5}, 0);
        const auto lines = split_lines(w.text.substr(at));
        const std::vector<std::string> expected = {
            "G1 E-0.24000 F1800",
            "G1 X1.000 Y0.000 E-0.28000 F1800",
            "G1 E-0.28000 F1800",
            "M204 S12000",
            "G1 X2.000 Y5.000 F30000",
        };
        EXPECT_EQ(lines, expected);
    }
}

TEST(gcode, travel_sequences) {
    struct Case {
        const char* label;
        double start_z;
        Point target;
        double target_z;
        double z_hop;
        const char* text;
        double end_z;
    };
    // Each case gives the start Z, the target point and Z, the hop height, the exact text expected
    // and the writer's Z afterwards. Every case starts from the origin.
    const Case cases[] = {
        {"hop", 0.2, {10, 0}, 0.2, 0.4,
         "G1 E-0.80000 F1800\nM204 S12000\nG1 Z0.600 F1800\nG1 X10.000 Y0.000 F30000\n"
         "G1 Z0.200 F1800\n",
         0.2},
        {"up", 0.2, {3, 0}, 0.4, 0,
         "G1 E-0.80000 F1800\nG1 Z0.400 F1800\nG1 X3.000 Y0.000 F30000\n", 0.4},
        {"up with a hop: the rise is the hop", 0.2, {3, 0}, 0.4, 0.4,
         "G1 E-0.80000 F1800\nG1 Z0.400 F1800\nG1 X3.000 Y0.000 F30000\n", 0.4},
        {"down", 0.4, {3, 0}, 0.2, 0,
         "G1 E-0.80000 F1800\nG1 X3.000 Y0.000 F30000\nG1 Z0.200 F1800\n", 0.2},
        {"small z change", 0.2, {3, 0}, 0.23, 0,
         "G1 E-0.80000 F1800\nG1 X3.000 Y0.000 Z0.230 F30000\n", 0.23},
        {"short, no retraction or hop", 0.2, {0.5, 0}, 0.2, 0.4,
         "G1 X0.500 Y0.000 F30000\n", 0.2},
        {"z only", 0.2, {0, 0}, 0.6, 0.4, "G1 Z0.600 F30000\n", 0.6},
        {"nothing", 0.2, {0, 5e-7}, 0.20005, 0.4, "", 0.2},
        {"exactly 5 mm", 0.2, {5, 0}, 0.2, 0, "G1 E-0.80000 F1800\nM204 S12000\n"
         "G1 X5.000 Y0.000 F30000\n", 0.2},
    };
    // A fresh config and writer for each case, so retraction state from one case does not carry
    // into the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Config c = plain_config();
        c.filament.z_hop = k.z_hop;
        GcodeWriter w = make_gcode_writer(c);
        // Setting z directly places the nozzle at the case's start height without writing a move.
        w.z = k.start_z;
        // The outcomes traced in the cases: a hop lifts, travels and lowers. A rise moves Z before
        // XY, while a drop moves XY first. A 0.03 mm change rides on the XY line. A 0.5 mm travel
        // is too short to retract or hop. A move of 5e-7 mm with a 5e-5 mm change in Z writes
        // nothing and leaves z unchanged.
        emit_travel(w, k.target, k.target_z);
        EXPECT_EQ(w.text, k.text);
        EXPECT_EQ(w.z, k.end_z);
    }
}

TEST(gcode, second_travel_retracts_no_more_but_hops) {
    Config c = plain_config();
    c.filament.z_hop = 0.4;
    GcodeWriter w = make_gcode_writer(c);
    // The first travel retracts and hops.
    emit_travel(w, {3, 0}, 0);
    // The second travel finds the retraction still pending, so it writes no E, but it hops again.
    emit_travel(w, {3, 3}, 0);
    EXPECT_EQ(w.text,
              "G1 E-0.80000 F1800\nG1 Z0.400 F1800\nG1 X3.000 Y0.000 F30000\nG1 Z0.000 F1800\n"
              "G1 Z0.400 F1800\nG1 X3.000 Y3.000 F30000\nG1 Z0.000 F1800\n");
    // Only the one 0.8 retraction has been taken off E.
    EXPECT_NEAR(w.e_position, -0.8, 1e-12);
    // The two 3 mm travels add up to 6.
    EXPECT_NEAR(w.travel_length, 6, 1e-12);
}

TEST(gcode, unretraction_with_extra_prime_only_on_a_real_move) {
    Config c = plain_config();
    c.filament.extra_prime = 0.1;
    // 40 mm/s gives F2400 for the unretraction, whose length is the 0.8 retraction plus the 0.1
    // extra prime.
    c.filament.deretract_speed = 40;
    GcodeWriter w = make_gcode_writer(c);
    emit_travel(w, {3, 0}, 0);
    // A move of 5e-10 mm does not count as a move, so it neither unretracts nor uses up the
    // pending retraction.
    emit_extrusion_move(w, {3, 5e-10}, 0.03, 100);
    EXPECT_EQ(w.pending_retraction, 0.8);
    // The move also changes Z, so its length is measured in 3D: √(1² + 0.5²).
    emit_extrusion_move_z(w, {4, 0}, 0.5, 0.03, 100);
    const auto lines = split_lines(w.text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "G1 E0.90000 F2400");
    const double d = std::sqrt(1 + 0.25);
    EXPECT_EQ(lines[3], "G1 X4.000 Y0.000 Z0.500 E" + fmt_fixed(0.03 * d, 5) + " F6000");
    // -0.8 + 0.9 leaves 0.1, plus the move's own E.
    EXPECT_NEAR(w.e_position, 0.1 + 0.03 * d, 1e-12);
    EXPECT_NEAR(w.extrusion_length, d, 1e-12);
    EXPECT_EQ(w.z, 0.5);
    EXPECT_EQ(w.pending_retraction, 0);
}

TEST(gcode, moves_that_lay_no_plastic_write_no_e_word) {
    // After a travel's retraction: a move whose E would read 0.00000 neither
    // unretracts nor carries an E word; it is a plain move, or nothing where
    // the nozzle stays on the same micrometre. One that lays 0.00001 is
    // written as ever.
    const Config config = plain_config();  // the writer keeps a pointer to it
    struct Case {
        const char* name;
        Point to;
        double e_per_mm;
        const char* text;  // after the travel
        double pending;
    };
    // Traced: 0.0001 mm away still prints as X3.000, so nothing is written. 2 mm × 1e-6 and 2 mm ×
    // 2.4e-6 both round to E0.00000, so each gives a plain move. 2 mm × 5e-6 = 1e-5 writes
    // E0.00001, which first needs the unretraction.
    const Case cases[] = {
        {"on the spot", {3.0001, 0}, 0.03, "", 0.8},
        {"long and dry", {5, 0}, 1e-6, "G1 X5.000 Y0.000 F6000\n", 0.8},
        {"long, just below the last digit", {5, 0}, 2.4e-6, "G1 X5.000 Y0.000 F6000\n", 0.8},
        {"one last digit", {5, 0}, 5e-6, "G1 E0.80000 F1800\nG1 X5.000 Y0.000 E0.00001 F6000\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GcodeWriter w = make_gcode_writer(config);
        emit_travel(w, {3, 0}, 0);
        const std::size_t before = w.text.size();
        const double e_before = w.e_position;
        emit_extrusion_move(w, c.to, c.e_per_mm, 100);
        EXPECT_EQ(w.text.substr(before), c.text);
        EXPECT_EQ(w.pending_retraction, c.pending);
        // The position is updated even when no line is written.
        EXPECT_EQ(w.position.x, c.to.x);
        if (c.pending > 0) {
            EXPECT_EQ(w.e_position, e_before);
            EXPECT_EQ(w.extrusion_length, 0);
        }
    }
    // The same for a lifted point and for an arc.
    {
        GcodeWriter w = make_gcode_writer(config);
        w.acceleration = 12000;
        emit_travel(w, {3, 0}, 0.2);
        const std::size_t before = w.text.size();
        // A Z change on the spot with 1e-6 per mm becomes a plain Z move. It carries no E and
        // leaves the retraction pending.
        emit_extrusion_move_z(w, {3, 0}, 0.25, 1e-6, 100);
        emit_arc_move(w, {3, 0}, {5, 0}, {4, 0}, true, false, 0, 1e-7, 100);
        EXPECT_EQ(w.text.substr(before), "G1 X3.000 Y0.000 Z0.250 F6000\nG2 X5.000 Y0.000 I1.000 J0.000\n");
        EXPECT_EQ(w.pending_retraction, 0.8);
        EXPECT_EQ(w.z, 0.25);
    }
    // A toolpath of no length after a retraction, as at the end of a layer:
    // the travel to it, and no unretraction.
    {
        GcodeWriter w = make_gcode_writer(config);
        emit_travel(w, {3, 0}, 0.2);
        // A path 0.0001 mm long prints as no move at all, so the travel to it is written but no
        // unretraction follows.
        emit_toolpath(w, make_path({{10, 10}, {10.0001, 10}}, Role::Sparse, 0.51), 0.2, 0.2, false);
        EXPECT_EQ(count_of(w.text, "E0.80000"), 0u);
        EXPECT_EQ(count_of(w.text, " E0."), 0u);
        EXPECT_EQ(w.pending_retraction, 0.8);
    }
}

TEST(gcode, wipe_writes_no_move_of_no_length_and_no_negative_zero) {
    // An outer loop whose stored end lies a hair from its start: the wipe
    // after it used to begin with "G1 X0.000 Y0.000 E-0.00000" (or a few
    // hundred-thousandths) on the spot before walking back along the last side.
    struct Case {
        const char* name;
        double end_off;              // mm from the start to the loop's stored end
        double retract_before_wipe;  // share retracted in place first
        std::vector<std::string> wipe;  // the lines after the loop, up to the travel
    };
    const Case cases[] = {
        {"end 10 nm off", 1e-5, 0, {"G1 X0.000 Y2.000 E-0.80000 F1800"}},
        {"end 0.2 um off", 2e-4, 0, {"G1 X0.000 Y2.000 E-0.80000 F1800"}},
        // 4e-6 mm left for the wipe reads as nothing, walked or in place.
        {"too little to spread", 0, 0.999995, {"G1 E-0.80000 F1800", "G1 X20.000 Y20.000 F30000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = plain_config();
        config.filament.retract_before_wipe = c.retract_before_wipe;
        GcodeWriter w = make_gcode_writer(config);
        // The stored end lies end_off mm from the start, and closed adds the return to (0, 0). The
        // wipe therefore walks back 2 mm up the last side, from (0, 0) toward (0, 4).
        Toolpath loop = make_path({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {c.end_off, 0}}, Role::Outer, 0.42);
        loop.closed = true;
        // Only the lines from the travel onward are compared below.
        emit_toolpath(w, loop, 0.2, 0.2, false);
        const std::size_t at = w.text.size();
        emit_travel(w, {20, 20}, 0.2);
        std::vector<std::string> lines = split_lines(w.text.substr(at));
        ASSERT_GE(lines.size(), c.wipe.size());
        // Only the wipe lines are compared. The travel and anything after it are dropped unless
        // the case lists them.
        lines.resize(c.wipe.size());
        EXPECT_EQ(lines, c.wipe);
        EXPECT_EQ(count_of(w.text, "-0.00000"), 0u);
        EXPECT_EQ(count_of(w.text, "X0.000 Y0.000 E-"), 0u);
        // The loop is 16 mm long. The 1e-4 tolerance absorbs the small gap set by end_off.
        EXPECT_NEAR(w.e_position, 16 * compute_e_per_mm(config.filament, 0.42, 0.2) - 0.8, 1e-4);
    }
    // A negative offset that rounds to zero is written as zero.
    {
        const Config config = plain_config();
        GcodeWriter w = make_gcode_writer(config);
        w.acceleration = 12000;
        // The end and the centre sit 0.0001 below the axis. The sweep is a hair under half a turn
        // of radius 1, so E comes to 0.09424. Y and J must print as 0.000, not -0.000.
        emit_arc_move(w, {3, 0}, {5, -0.0001}, {4, -0.0001}, true, false, 0, 0.03, 100);
        EXPECT_EQ(w.text, "G2 X5.000 Y0.000 I1.000 J0.000 E0.09424 F6000\n");
    }
}

TEST(gcode, recent_points_stay_bounded) {
    Config c = plain_config();
    GcodeWriter w = make_gcode_writer(c);
    std::size_t largest = 0;
    for (int i = 1; i <= 40; ++i) {
        // Forty 1 mm moves along X, each remembered as a recent point.
        emit_extrusion_move(w, {double(i), 0}, 0.03, 100);
        largest = std::max(largest, w.recent_points.size());
        // The newest point is always the last one.
        EXPECT_EQ(w.recent_points.back().x, i);
    }
    // No size seen along the way exceeds 25.
    EXPECT_EQ(largest, 25u);
    // 25 points, then 13 + 1, 25 again at point 37, then 14 ... 16.
    EXPECT_EQ(w.recent_points.size(), 16u);
    // After the last trim, the oldest point kept is x = 25.
    EXPECT_EQ(w.recent_points.front().x, 25);
}

TEST(gcode, arc_moves) {
    Config c = plain_config();
    // Radius 2 at 12000 mm/s²: no faster than sqrt(24000) mm/s.
    GcodeWriter w = make_gcode_writer(c);
    w.acceleration = 12000;
    w.position = {2, 0};
    // emit_arc_move takes the start, end, centre, the clockwise flag, a has-Z flag with its Z, E
    // per mm and speed. At 500 mm/s the requested speed is too fast for this arc: √(12000 × 2) ≈
    // 154.9 mm/s, and 154.9 × 60 rounds to F9295.
    emit_arc_move(w, {2, 0}, {0, 2}, {0, 0}, false, false, 0, 0.03, 500);
    const double quarter = std::numbers::pi;  // a quarter turn of radius 2
    EXPECT_EQ(w.text, "G3 X0.000 Y2.000 I-2.000 J0.000 E" + fmt_fixed(0.03 * quarter, 5) +
                          " F9295\n");
    EXPECT_NEAR(w.extrusion_length, quarter, 1e-12);
    // Arcs clear the recent points, so a wipe never walks back along an arc.
    EXPECT_TRUE(w.recent_points.empty());
    EXPECT_EQ(w.position, (Point{0, 2}));

    // Clockwise with the end on the start: a full turn.
    GcodeWriter full = make_gcode_writer(c);
    full.position = {1, 0};
    full.acceleration = 12000;
    // The end equals the start and the motion is clockwise, so it sweeps 2π. At 10 mm/s the feed
    // is F600.
    emit_arc_move(full, {1, 0}, {1, 0}, {0, 0}, true, false, 0, 0.03, 10);
    EXPECT_NEAR(full.extrusion_length, 2 * std::numbers::pi, 1e-12);
    EXPECT_EQ(full.text, "G2 X1.000 Y0.000 I-1.000 J0.000 E" +
                             fmt_fixed(0.03 * 2 * std::numbers::pi, 5) + " F600\n");

    // A zero-radius arc writes nothing.
    GcodeWriter none = make_gcode_writer(c);
    // All three points coincide, so the radius is zero.
    emit_arc_move(none, {0, 0}, {0, 0}, {0, 0}, true, false, 0, 0.03, 10);
    EXPECT_EQ(none.text, "");
}

// The nozzle's Z after an arc that carries Z, and after a closed loop with
// per-vertex Z, is where the nozzle really is, so the next travel knows
// whether to move in Z.
TEST(gcode, z_follows_the_nozzle_after_arcs_and_per_vertex_loops) {
    Config c = plain_config();
    GcodeWriter w = make_gcode_writer(c);
    w.z = 0.2;
    w.position = {1, 0};
    // A counterclockwise half turn of radius 1 that lifts Z from 0.2 to 0.6.
    emit_arc_move(w, {1, 0}, {-1, 0}, {0, 0}, false, true, 0.6, 0.03, 100);
    EXPECT_EQ(split_lines(w.text).back().substr(0, 29), "G3 X-1.000 Y0.000 Z0.600 I-1.");
    EXPECT_EQ(w.z, 0.6);

    // With no retraction, the travel checked below writes only Z and XY moves.
    c.filament.retract = 0;
    GcodeWriter loop = make_gcode_writer(c);
    Toolpath p = make_path({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, Role::Sparse, 0.45);
    p.closed = true;
    p.z = std::vector<double>{0.2, 0.3, 0.4, 0.5};
    // The loop is emitted at z 0.9 but carries per-vertex heights. The closing move goes back to
    // the first vertex's 0.2, and that is where z must end up.
    emit_toolpath(loop, p, 0.9, 0.2, false);
    auto lines = split_lines(loop.text);
    EXPECT_NE(lines.back().find("X0.000 Y0.000 Z0.200 E"), std::string::npos);
    EXPECT_EQ(loop.z, 0.2);
    const std::size_t at = loop.text.size();
    // From 0.2 up to 0.5, the writer moves Z first and then XY, as in the "up" travel case.
    emit_travel(loop, {0, 2}, 0.5);
    EXPECT_EQ(loop.text.substr(at), "G1 Z0.500 F1800\nG1 X0.000 Y2.000 F30000\n");
    EXPECT_EQ(loop.z, 0.5);

    // An empty per-vertex list is no list at all.
    GcodeWriter flat = make_gcode_writer(c);
    p.z = std::vector<double>{};
    // With the per-vertex list empty, the path's z of 0.9 is used throughout.
    emit_toolpath(flat, p, 0.9, 0.2, false);
    EXPECT_EQ(count_of(flat.text, " Z"), 1u);  // the travel's lift only
    EXPECT_EQ(flat.z, 0.9);
}

TEST(gcode, lifted_bead_with_widths_prints_at_its_heights) {
    Config c = plain_config();
    c.filament.max_volumetric = 1e6;
    GcodeWriter w = make_gcode_writer(c);
    // Traced: the first segment is (0.4 + 0.5) / 2 × width_factor 2 = 0.9 wide, and the second is
    // 0.5 × 2 = 1.0.
    Toolpath p = make_path({{0, 0}, {2, 0}, {4, 0}}, Role::Inner, 0.5);
    p.widths = std::vector<double>{0.4, 0.5};
    p.width_factor = 2;
    p.z = std::vector<double>{0.2, 0.4, 0.6};
    emit_toolpath(w, p, 0.2, 0.2, false);
    const auto lines = split_lines(w.text);
    ASSERT_GE(lines.size(), 4u);
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    // Each segment runs 2 mm in XY and 0.2 mm in Z, so it is √4.04 long.
    const double d = std::sqrt(4 + 0.04);
    const std::vector<std::string> expected = {
        "; LINE_WIDTH: 0.90000",
        "G1 X2.000 Y0.000 Z0.400 E" + fmt_fixed(compute_e_per_mm(c.filament, 0.9, 0.2) * d, 5) +
            " F30000",
        "; LINE_WIDTH: 1.00000",
        "G1 X4.000 Y0.000 Z0.600 E" + fmt_fixed(compute_e_per_mm(c.filament, 1.0, 0.2) * d, 5),
    };
    EXPECT_EQ(tail, expected);
    // Z ends at the last vertex's height.
    EXPECT_EQ(w.z, 0.6);
}

TEST(gcode, widths_without_z_and_volumetric_cap_per_segment) {
    Config c = plain_config();
    GcodeWriter w = make_gcode_writer(c);
    Toolpath p = make_path({{0, 0}, {2, 0}, {4, 0}}, Role::Outer, 0.45);
    // Widths without a Z list. The segments stay at the layer height, and the width still changes
    // between segments.
    p.widths = std::vector<double>{0.4, 0.8};
    emit_toolpath(w, p, 0.2, 0.2, false);
    const auto lines = split_lines(w.text);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "; LINE_WIDTH: 0.60000");
    // 32 / (0.6 × 0.2) = 266.67 mm/s; then 32 / (0.8 × 0.2) = 200 mm/s.
    EXPECT_EQ(feed_of(lines[lines.size() - 3]), "F16000");
    EXPECT_EQ(lines[lines.size() - 2], "; LINE_WIDTH: 0.80000");
    EXPECT_EQ(feed_of(lines.back()), "F12000");
    // The only Z word is the lift before the first travel. The width list adds no Z words.
    EXPECT_EQ(count_of(w.text, " Z"), 1u);  // the travel's lift only
}

// A Z-only travel that qualifies for retraction (retract_min_travel 0) wipes
// the nozzle away from its place; it must come back before printing on.
TEST(gcode, z_only_travel_returns_from_the_wipe) {
    Config c = plain_config();
    // With a zero minimum travel, even a travel that moves only Z retracts and wipes.
    c.filament.retract_min_travel = 0;
    GcodeWriter w = make_gcode_writer(c);
    emit_extrusion_move(w, {5, 0}, 0.03, 100);
    emit_extrusion_move(w, {10, 0}, 0.03, 100);
    // The wipe goes back 2 mm to (8, 0). The return to (10, 0) and the rise to 0.4 then share one
    // line.
    emit_travel(w, {10, 0}, 0.4);
    const auto lines = split_lines(w.text);
    EXPECT_EQ(lines[2], "G1 X8.000 Y0.000 E-0.80000 F1800");
    EXPECT_EQ(lines.back(), "G1 X10.000 Y0.000 Z0.400 F30000");
    EXPECT_EQ(w.position, (Point{10, 0}));
    EXPECT_EQ(w.z, 0.4);
}

TEST(gcode, short_paths_write_nothing) {
    Config c = plain_config();
    GcodeWriter w = make_gcode_writer(c);
    // A single point and an empty list are both too short to print.
    emit_toolpath(w, make_path({{5, 5}}, Role::Outer, 0.45), 0.2, 0.2, false);
    emit_toolpath(w, make_path({}, Role::Outer, 0.45), 0.2, 0.2, false);
    EXPECT_EQ(w.text, "");
    // The writer reserves 4 MiB (4 × 1024 × 1024 bytes) for its text up front, even if nothing is
    // ever written.
    EXPECT_GE(w.text.capacity(), 4194304u);
}

namespace {

// Points on a circle about (cx, cy) from angle a0 in steps of `step` degrees.
std::vector<Point> arc_points(double cx, double cy, double r, double a0, double step,
                              std::size_t count) {
    // Angles are given in degrees and converted to radians. The points start at a0 and go
    // counterclockwise for a positive step.
    std::vector<Point> out;
    for (std::size_t k = 0; k < count; ++k) {
        const double a = (a0 + step * double(k)) * std::numbers::pi / 180;
        out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return out;
}

// Keeps only a span's kind and index range, so expected spans can be written without centres or
// directions.
struct SpanShape {
    SpanKind kind;
    std::size_t start;
    std::size_t end;
};

std::vector<SpanShape> shapes_of(const std::vector<ArcSpan>& spans) {
    std::vector<SpanShape> out;
    for (const ArcSpan& s : spans) out.push_back({s.kind, s.start, s.end});
    return out;
}

// Found by gtest through argument-dependent lookup when EXPECT_EQ compares vectors of SpanShape.
bool operator==(const SpanShape& a, const SpanShape& b) {
    return a.kind == b.kind && a.start == b.start && a.end == b.end;
}

// Prints a failing span as "arc 0..32" instead of raw bytes.
void PrintTo(const SpanShape& s, std::ostream* os) {
    *os << (s.kind == SpanKind::Arc ? "arc " : "line ") << s.start << ".." << s.end;
}

// One-letter names keep the expected-span table short.
constexpr SpanKind L = SpanKind::Line;
constexpr SpanKind A = SpanKind::Arc;

}  // namespace

TEST(gcode, fit_arcs_cases) {
    std::vector<Point> line10;
    for (int k = 0; k < 10; ++k) line10.push_back({double(k), 2.0 * k});
    // 63 points at 360/63 degrees, plus a copy of the first point, make a closed circle of 64
    // points.
    std::vector<Point> circle64 = arc_points(5, 5, 10, 0, 360.0 / 63, 63);
    circle64.push_back(circle64.front());
    struct Case {
        const char* label;
        std::vector<Point> points;
        double min_radius;
        std::vector<SpanShape> spans;
    };
    // Traced outcomes: 15° at radius 20 fits an arc, but 12° does not. 9° at radius 10 fits. A 6°
    // sweep stays a line. 200° splits at point 42, giving 168° and 32°. A radius of 60 stays a
    // line. A radius of 3 becomes a line once the minimum is 5.
    const std::vector<Case> cases = {
        {"two points", {{0, 0}, {1, 0}}, 0, {{L, 0, 1}}},
        {"three points on a circle", arc_points(0, 0, 10, 0, 10, 3), 0, {{L, 0, 2}}},
        {"straight line", line10, 0, {{L, 0, 9}}},
        {"closed circle", circle64, 0, {{A, 0, 32}, {A, 32, 63}}},
        {"radius 20, 5 segments", arc_points(0, 0, 20, 0, 3, 6), 0, {{A, 0, 5}}},
        {"radius 20, 4 segments", arc_points(0, 0, 20, 0, 3, 5), 0, {{L, 0, 4}}},
        {"radius 10, 3 segments", arc_points(0, 0, 10, 0, 3, 4), 0, {{A, 0, 3}}},
        {"sweep under 8 degrees", arc_points(0, 0, 10, 0, 1.5, 5), 0, {{L, 0, 4}}},
        {"200 degree turn", arc_points(0, 0, 10, 0, 4, 51), 0, {{A, 0, 42}, {A, 42, 50}}},
        {"radius 3", arc_points(0, 0, 3, 0, 10, 10), 0, {{A, 0, 9}}},
        {"radius 3 below the minimum", arc_points(0, 0, 3, 0, 10, 10), 5, {{L, 0, 9}}},
        {"radius 60", arc_points(0, 0, 60, 0, 1, 12), 0, {{L, 0, 11}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Each fit uses a tolerance of 0.05 mm.
        EXPECT_EQ(shapes_of(fit_arcs(k.points, 0.05, k.min_radius)), k.spans);
    }
    // A single point gives no spans at all.
    EXPECT_TRUE(fit_arcs({{1, 1}}, 0.05, 0).empty());

    const auto loop = fit_arcs(circle64, 0.05, 0);
    ASSERT_EQ(loop.size(), 2u);
    // The angles increase along the points, so the arc is counterclockwise.
    EXPECT_FALSE(loop[0].clockwise);
    EXPECT_NEAR(loop[0].centre.x, 5, 1e-9);
    EXPECT_NEAR(loop[1].centre.y, 5, 1e-9);
    std::vector<Point> reversed(circle64.rbegin(), circle64.rend());
    // Running the same circle backwards gives clockwise.
    EXPECT_TRUE(fit_arcs(reversed, 0.05, 0)[0].clockwise);
    // A negative step means clockwise.
    EXPECT_TRUE(fit_arcs(arc_points(0, 0, 20, 0, -3, 6), 0.05, 0)[0].clockwise);
    EXPECT_FALSE(fit_arcs(arc_points(0, 0, 20, 0, 3, 6), 0.05, 0)[0].clockwise);
}

// A closed path that winds round its circle several times keeps every
// turn: the spans together turn as far as the points do.
TEST(gcode, fit_arcs_keeps_every_turn_of_a_loop_wound_more_than_once) {
    for (int turns : {2, 3, 5}) {
        SCOPED_TRACE(turns);
        // The same 63-step circle wound round 2, 3 or 5 times, then closed back on its first
        // point.
        std::vector<Point> pts = arc_points(5, 5, 10, 0, 360.0 / 63, 63 * turns);
        pts.push_back(pts.front());
        double turned = 0;
        for (const ArcSpan& span : fit_arcs(pts, 0.05, 0)) {
            if (span.kind == SpanKind::Arc) {
                // Arc spans add their sweep directly.
                turned += arc_sweep(pts[span.start], pts[span.end], span.centre, span.clockwise);
                continue;
            }
            // Line spans add each step's angle about (5, 5). The angle is wrapped into (-π, π] so
            // that crossing the ±π seam does not add a full turn.
            for (std::size_t i = span.start; i < span.end; ++i) {
                double step = std::atan2(pts[i + 1].y - 5, pts[i + 1].x - 5) - std::atan2(pts[i].y - 5, pts[i].x - 5);
                if (step < -std::numbers::pi) step += 2 * std::numbers::pi;
                if (step > std::numbers::pi) step -= 2 * std::numbers::pi;
                turned += step;
            }
        }
        EXPECT_NEAR(turned, turns * 2 * std::numbers::pi, 1e-6);
    }
}

TEST(gcode, fit_arcs_small_closed_circle_fits_along_the_path) {
    // 31 points on a circle of radius 0.6, closed back on the first point.
    std::vector<Point> pts = arc_points(0, 0, 0.6, 0, 360.0 / 31, 31);
    pts.push_back(pts.front());
    const auto spans = fit_arcs(pts, 0.05, 0);
    ASSERT_GE(spans.size(), 3u);  // no two half turns
    std::size_t arcs = 0;
    for (const ArcSpan& s : spans) {
        if (s.kind != SpanKind::Arc) continue;
        ++arcs;
        const double a0 = std::atan2(pts[s.start].y, pts[s.start].x);
        const double a1 = std::atan2(pts[s.end].y, pts[s.end].x);
        // Adding 4π before fmod keeps the angle difference positive, so the counterclockwise sweep
        // lands in [0, 2π).
        double sweep = std::fmod(a1 - a0 + 4 * std::numbers::pi, 2 * std::numbers::pi);
        // No arc may sweep more than 170°.
        EXPECT_LE(sweep, 170 * std::numbers::pi / 180 + 1e-9);
    }
    EXPECT_GE(arcs, 2u);
}

// Whatever the path, the spans chain from the first point to the last, and
// every point an arc stands for lies within tolerance of its circle, whose
// radius is within the limits.
TEST(gcode, fit_arcs_keeps_every_point_within_tolerance) {
    std::vector<std::vector<Point>> paths;
    std::vector<Point> spiral;
    for (int k = 0; k < 400; ++k) {
        const double a = k * 0.08;
        // A spiral whose radius grows 0.15 mm per radian from 2 mm.
        spiral.push_back({(2 + 0.15 * a) * std::cos(a), (2 + 0.15 * a) * std::sin(a)});
    }
    paths.push_back(spiral);
    std::vector<Point> wave;
    for (int k = 0; k < 300; ++k) wave.push_back({k * 0.2, 3 * std::sin(k * 0.05)});
    paths.push_back(wave);
    std::vector<Point> bumpy = arc_points(1, 2, 12, 0, 3, 120);
    // Every seventh point is pushed 0.04 mm out, inside the 0.05 tolerance.
    for (std::size_t k = 0; k < bumpy.size(); ++k) bumpy[k].x += (k % 7 == 3) ? 0.04 : 0;
    paths.push_back(bumpy);
    std::vector<Point> rounded_square;
    for (const Point& c : std::vector<Point>{{10, 10}, {-10, 10}, {-10, -10}, {10, -10}}) {
        const double a0 = std::atan2(c.y, c.x) * 180 / std::numbers::pi - 45;
        // Four corner arcs of radius 2, each 90° in 9° steps, starting 45° before the corner's
        // direction from the origin. The straight sides lie between the corners.
        for (const Point& p : arc_points(c.x, c.y, 2, a0, 9, 11)) rounded_square.push_back(p);
    }
    rounded_square.push_back(rounded_square.front());
    paths.push_back(rounded_square);

    // With a 2.5 mm minimum, the radius-2 corners cannot become arcs.
    for (double min_radius : {0.0, 2.5}) {
        for (std::size_t n = 0; n < paths.size(); ++n) {
            SCOPED_TRACE(n);
            const auto& pts = paths[n];
            const auto spans = fit_arcs(pts, 0.05, min_radius);
            ASSERT_FALSE(spans.empty());
            EXPECT_EQ(spans.front().start, 0u);
            EXPECT_EQ(spans.back().end, pts.size() - 1);
            std::size_t arcs = 0;
            for (std::size_t s = 0; s < spans.size(); ++s) {
                const ArcSpan& span = spans[s];
                EXPECT_LT(span.start, span.end);
                if (s > 0) {
                    EXPECT_EQ(span.start, spans[s - 1].end);
                }
                if (span.kind != SpanKind::Arc) continue;
                ++arcs;
                const double r = std::hypot(pts[span.start].x - span.centre.x,
                                            pts[span.start].y - span.centre.y);
                // An arc's radius is never below 0.4 mm or below the requested minimum.
                EXPECT_GE(r, std::max(min_radius, 0.4));
                EXPECT_LE(r, 48);
                for (std::size_t k = span.start; k <= span.end; ++k) {
                    const double d = std::hypot(pts[k].x - span.centre.x,
                                                pts[k].y - span.centre.y);
                    // Every point the arc replaces lies within the 0.05 tolerance of its circle,
                    // plus rounding slack.
                    EXPECT_LE(std::fabs(d - r), 0.05 + 1e-12) << k;
                }
            }
            // With no minimum radius, each of these paths must yield at least one arc.
            if (min_radius == 0) {
                EXPECT_GT(arcs, 0u);
            }
        }
    }
}

TEST(gcode, emit_arc_or_line) {
    Config c = plain_config();
    // Too large a radius: one straight move.
    {
        GcodeWriter w = make_gcode_writer(c);
        w.position = {60, 0};
        // A radius of 60 is above the arc limit, so one straight G1 of √7200 mm is written from
        // start to end.
        emit_arc_or_line(w, {60, 0}, {0, 60}, {0, 0}, false, true, 0.5, 0.03, 100);
        const double d = std::hypot(60.0, 60.0);
        EXPECT_EQ(w.text, "G1 X0.000 Y60.000 E" + fmt_fixed(0.03 * d, 5) + " F6000\n");
    }
    // Start on the end: two half turns; the nozzle travels to the start first.
    {
        GcodeWriter w = make_gcode_writer(c);
        w.acceleration = 12000;
        w.z = 0.3;
        // The writer starts at the origin, so it first travels to (12, 10). Start and end
        // coincide, so the full circle is written as two clockwise half turns through (8, 10).
        emit_arc_or_line(w, {12, 10}, {12, 10}, {10, 10}, true, false, 0, 0.03, 100);
        const std::string e = fmt_fixed(0.03 * 2 * std::numbers::pi, 5);
        EXPECT_EQ(w.text,
                  "G1 E-0.80000 F1800\nG1 X12.000 Y10.000 F30000\n"
                  "G1 E0.80000 F1800\n"
                  "G2 X8.000 Y10.000 I-2.000 J0.000 E" + e + " F6000\n"
                  "G2 X12.000 Y10.000 I2.000 J0.000 E" + e + "\n");
        // No Z was asked for, so z keeps its 0.3.
        EXPECT_EQ(w.z, 0.3);
        // Two half turns of radius 2 add up to 4π.
        EXPECT_NEAR(w.extrusion_length, 4 * std::numbers::pi, 1e-12);
    }
    // A radius under 0.4 mm: a straight line.
    {
        GcodeWriter w = make_gcode_writer(c);
        // The radius is 0.3, under 0.4, so a 0.6 mm line is written with E = 0.6 × 0.03 = 0.018.
        emit_arc_or_line(w, {0, 0}, {0.6, 0}, {0.3, 0}, true, false, 0, 0.03, 100);
        EXPECT_EQ(w.text, "G1 X0.600 Y0.000 E0.01800 F6000\n");
    }
}

TEST(gcode, toolpath_with_arcs) {
    // The default config leaves arc fitting on.
    Config c = make_default_config();
    std::vector<Point> pts = arc_points(50, 50, 10, 0, 360.0 / 63, 63);
    Toolpath p = make_path(pts, Role::Outer, 0.45);
    p.closed = true;
    GcodeWriter w = make_gcode_writer(c);
    emit_toolpath(w, p, 0.2, 0.2, false);
    const auto lines = split_lines(w.text);
    // Three comment lines, the retraction, the acceleration, the lift, the travel, the
    // unretraction, then the two G3 halves of the circle.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[6], "G1 X60.000 Y50.000 F30000");
    EXPECT_EQ(lines[7], "G1 E0.80000 F1800");
    EXPECT_EQ(lines[8].substr(0, 3), "G3 ");
    EXPECT_EQ(lines[9].substr(0, 18), "G3 X60.000 Y50.000");
    // The loop is a full circle of radius 10.
    EXPECT_NEAR(w.extrusion_length, 20 * std::numbers::pi, 1e-9);

    // With arcs off the same loop is 63 straight moves.
    c.print.arcs = false;
    GcodeWriter s = make_gcode_writer(c);
    emit_toolpath(s, p, 0.2, 0.2, false);
    // The 63 straight moves plus the unretraction "G1 E0.80000", whose E word also matches " E0.".
    EXPECT_EQ(count_of(s.text, " E0.") + count_of(s.text, " E1."), 64u);
}

// ---------------------------------------------------------------------------
// Each tool with its own filament

namespace {

// A second filament with its own volumetric cap, flow, retraction and temperature, each different
// from the first filament's.
Filament tpu() {
    Filament f;
    f.name = "TPU";
    f.max_volumetric = 3.6;
    f.flow_ratio = 1.05;
    f.retract = 0.4;
    f.nozzle_temp = 240;
    return f;
}

}  // namespace

TEST(gcode, writer_takes_the_settings_of_its_tools_filament) {
    Config c = plain_config();
    c.filaments.push_back(tpu());
    struct Case {
        std::uint8_t tool;
        const Filament& filament;
    };
    // Tool 1 maps to filaments[0]. Tools 0 and 5 both use the main filament.
    const Case cases[] = {{0, c.filament}, {1, c.filaments[0]}, {5, c.filament}};  // 5: none of its own
    for (const Case& k : cases) {
        GcodeWriter w = make_gcode_writer(c);
        w.tool = k.tool;
        // Compared by address, so the writer must return a reference to the config's own filament
        // object.
        EXPECT_EQ(&writer_filament(w), &k.filament);
        emit_toolpath(w, make_path({{0, 0}, {10, 0}}, Role::Sparse, 0.5), 0.2, 0.2, false);
        // The second path starts 20 mm away, so a retraction and an unretraction of that
        // filament's length are written between the two paths.
        emit_toolpath(w, make_path({{30, 0}, {40, 0}}, Role::Sparse, 0.5), 0.2, 0.2, false);
        const double v = cap_volumetric_speed(c.print.speed_infill, k.filament, 0.5, 0.2);
        const std::string e = fmt_fixed(compute_e_per_mm(k.filament, 0.5, 0.2) * 10, 5);
        const std::string retract = fmt_fixed(k.filament.retract, 5);
        // The feed is that filament's capped infill speed in mm/min, rounded to a whole number.
        EXPECT_NE(w.text.find("G1 X10.000 Y0.000 E" + e + " F" + std::to_string(std::lround(v * 60))),
                  std::string::npos)
            << int(k.tool) << "\n" << w.text;
        EXPECT_NE(w.text.find("\nG1 E" + retract + " F1800\n"), std::string::npos) << int(k.tool);
        // Two 10 mm paths. The retraction and unretraction cancel.
        EXPECT_NEAR(w.e_position, 2 * compute_e_per_mm(k.filament, 0.5, 0.2) * 10, 2e-12);
    }
}

TEST(gcode, sliced_second_filament_keeps_its_own_limits) {
    // A TPU object on tool 1 beside the first filament's PLA settings.
    Config c = make_default_config();
    c.filaments.push_back(tpu());
    c.print.object_filaments = {1};
    // Slices a 20 mm box assigned to tool 1.
    Result<SliceOutput> r = slice_object(c, test_shapes::box(0, 0, 0, 20, 20, 20), "tpu cube");
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string& g = r->gcode;
    const std::size_t change = g.find("; TOOL_CHANGE 0 -> 1\n");
    ASSERT_NE(change, std::string::npos);
    const Filament f = tpu();
    // The cross-section of the filament, used to turn E back into a volume.
    const double area = std::numbers::pi * (f.diameter / 2) * (f.diameter / 2);
    double x = 0, y = 0, feed = 0, fastest = 0;
    std::size_t extrusions = 0, primes = 0;
    // Walks the lines from the first layer after the tool change up to the end of the executable
    // block. pos always points at a newline.
    std::size_t pos = g.find("\n;LAYER:", change);
    const std::size_t end = g.find("; EXECUTABLE_BLOCK_END");
    while (pos < end) {
        const std::size_t eol = g.find('\n', pos + 1);
        const std::string line = g.substr(pos + 1, eol - pos - 1);
        pos = eol;
        if (line.starts_with("G1 E")) {
            // Counts unretractions of TPU's 0.4.
            primes += line.starts_with("G1 E0.40000 F");
            // An unretraction of 0.8 is never seen after the change.
            EXPECT_FALSE(line.starts_with("G1 E0.80000")) << line;
        }
        if (!line.starts_with("G1 X") && !line.starts_with("G2 ") && !line.starts_with("G3 ")) continue;
        // Any word a line leaves out keeps its previous value, as it does on the machine.
        const double nx = read_gcode_word(line, 'X').value_or(x);
        const double ny = read_gcode_word(line, 'Y').value_or(y);
        feed = read_gcode_word(line, 'F').value_or(feed);
        const std::optional<double> e = read_gcode_word(line, 'E');
        const double len = std::hypot(nx - x, ny - y);
        // Only straight moves longer than 1 mm are measured, so that rounding on short moves does
        // not skew the rate.
        if (line.starts_with("G1 X") && e && *e > 0 && len > 1) {
            // Plastic laid per second, the flow ratio taken back out.
            fastest = std::max(fastest, *e / f.flow_ratio * area / len * feed / 60);
            ++extrusions;
        }
        x = nx;
        y = ny;
    }
    EXPECT_GT(extrusions, 100u);
    EXPECT_GT(primes, 0u);
    EXPECT_LE(fastest, 3.6 * 1.003);  // F and E are rounded in the file
    EXPECT_GT(fastest, 3.0);  // on the cap, not far under it
    // Past the first layer the nozzle stays at the loaded filament's heat.
    EXPECT_NE(g.find("\nM104 S240\n;LAYER:"), std::string::npos);
    // The first filament's temperature never appears just before a layer.
    EXPECT_EQ(g.find("\nM104 S" + fmt_fixed(c.filament.nozzle_temp, 0) + "\n;LAYER:"), std::string::npos);
}
