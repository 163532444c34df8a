#include "emit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "config_block.hpp"
#include "plate.hpp"
#include "profile.hpp"
#include "sim.hpp"
#include "template.hpp"
#include "text.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        out.emplace_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Index of the first line equal to `line` from `from` on; lines.size() when
// there is none.
std::size_t find_line(const std::vector<std::string>& lines, std::string_view line,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return lines.size();
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string_view::npos;
         pos = text.find(what, pos + 1))
        ++n;
    return n;
}

Toolpath rect(double x0, double y0, double x1, double y1, Role role = Role::Outer,
              std::uint8_t tool = 0) {
    Toolpath t;
    t.points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    t.closed = true;
    t.role = role;
    t.width = 0.45;
    t.tool = tool;
    return t;
}

Toolpath line(Point a, Point b, Role role = Role::Sparse, std::uint8_t tool = 0) {
    Toolpath t;
    t.points = {a, b};
    t.role = role;
    t.width = 0.45;
    t.tool = tool;
    return t;
}

Layer layer_at(double z, std::vector<Toolpath> toolpaths, bool fan_boost = false) {
    Layer l;
    l.z = z;
    l.height = 0.2;
    l.toolpaths = std::move(toolpaths);
    l.fan_boost = fan_boost;
    return l;
}

// The plate text is not the subject here: its purge stays the plain line.
Config test_config() {
    Config c = make_default_config();
    c.print.plate_text = false;
    return c;
}

// `count` layers 0.2 mm apart, each holding what `paths` gives for it.
template <class F>
std::vector<Layer> stack(std::size_t count, F paths) {
    std::vector<Layer> layers;
    for (std::size_t i = 0; i < count; ++i)
        layers.push_back(layer_at(0.2 * static_cast<double>(i + 1), paths(i)));
    return layers;
}

const Bounds kPlate{{20, 20}, {160, 160}};

SliceOutput emit(const Config& c, const std::vector<Layer>& layers,
                 const std::vector<Bounds>& object_boxes = {}) {
    return emit_gcode(c, layers, kPlate, object_boxes, {}, "plate.stl");
}

// The body: what lies between the head's "M73 P0 R{}" line and the tail.
std::string_view body_of(const std::string& gcode) {
    std::size_t start = gcode.find("; EXECUTABLE_BLOCK_START\nM73 P0 R");
    start = gcode.find('\n', gcode.find("M73 P0 R", start)) + 1;
    std::size_t end = gcode.rfind("\nM73 P100 R0\n; EXECUTABLE_BLOCK_END\n");
    return std::string_view(gcode).substr(start, end - start);
}

// Two squares 130 mm apart, one island each, four layers.
std::vector<Layer> two_islands() {
    return stack(4, [](std::size_t) {
        return std::vector<Toolpath>{rect(20, 20, 30, 30), rect(150, 150, 160, 160)};
    });
}

Job job_of(std::size_t island, std::size_t layer, std::vector<Toolpath> toolpaths,
           std::uint8_t tool = 0) {
    Job j;
    j.island = island;
    j.layer = layer;
    j.tool = tool;
    j.toolpaths = std::move(toolpaths);
    j.box = {{0, 0}, {0, 0}};
    bool any = false;
    for (const Toolpath& t : j.toolpaths)
        for (const Point& p : t.points) {
            if (!any) j.box = {p, p};
            any = true;
            j.box = bounds_union(j.box, {p, p});
        }
    if (!j.toolpaths.empty() && !j.toolpaths[0].points.empty()) j.start = j.toolpaths[0].points[0];
    j.length = 1;
    return j;
}

std::string describe(const std::vector<Job>& jobs) {
    std::string s;
    for (const Job& j : jobs)
        s += "I" + std::to_string(j.island) + "L" + std::to_string(j.layer) + "T" +
             std::to_string(j.tool) + " ";
    return s;
}

}  // namespace

// ---- the file frame ----

TEST(emit, header_configuration_and_executable_blocks) {
    Config c = test_config();
    std::vector<Layer> layers = two_islands();
    SliceOutput out = emit(c, layers);
    const std::vector<std::string> lines = split_lines(out.gcode);
    ASSERT_GE(lines.size(), 20u);

    const auto s = static_cast<std::int64_t>(out.stats.secs);
    ASSERT_GT(s, 0);
    const std::string time = std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
    const double e = out.stats.filament_mm;
    const double area = std::numbers::pi * 0.875 * 0.875;
    const std::vector<std::string> header = {
        "; HEADER_BLOCK_START",
        "; BambuStudio 02.08.02.61",
        "; generated by BambuStudio",
        "; sliced by Quorvane 0.1.0",
        "; model printing time: " + time + "; total estimated time: " + time,
        "; total layer number: 8",  // eight Jobs on four layers
        "; total filament length [mm] : " + fmt_fixed(e, 2),
        "; total filament volume [cm^3] : " + fmt_fixed(area * e / 1000, 2),
        "; total filament weight [g] : " + fmt_fixed(area * e / 1000 * 1.24, 2),
        "; filament_density: 1.24",
        "; filament_diameter: 1.75",
        "; max_z_height: 0.80",
        "; filament: 1",
        "; HEADER_BLOCK_END",
        "",
    };
    for (std::size_t i = 0; i < header.size(); ++i) EXPECT_EQ(lines[i], header[i]) << i;

    // The configuration block of this profile, a blank line, then the
    // executable block opening with the total time.
    const std::string block = render_config_block(c);
    ASSERT_EQ(out.gcode.compare(out.gcode.find("; CONFIG_BLOCK_START"), block.size(), block), 0);
    const std::string after_block = "; CONFIG_BLOCK_END\n\n; EXECUTABLE_BLOCK_START\nM73 P0 R" +
                                    std::to_string(std::llround(out.stats.secs)) + "\n";
    EXPECT_NE(out.gcode.find(after_block), std::string::npos);

    const std::size_t exec = find_line(lines, "; EXECUTABLE_BLOCK_START");
    ASSERT_LT(exec + 5, lines.size());
    EXPECT_EQ(lines[exec + 2], "M201 X12000 Y12000 Z1500 E5000");
    EXPECT_EQ(lines[exec + 3], "M203 X500 Y500 Z30 E30");
    EXPECT_EQ(lines[exec + 4], "M204 P12000 R6000 T12000");
    EXPECT_EQ(lines[exec + 5], "M205 X45.00 Y45.00 Z3.00 E3.00");

    EXPECT_TRUE(out.gcode.ends_with("\n\nM73 P100 R0\n; EXECUTABLE_BLOCK_END\n"));
    EXPECT_EQ(count_of(out.gcode, "; EXECUTABLE_BLOCK_START"), 1u);
}

TEST(emit, header_layer_count_is_layers_jobs_or_one) {
    Config c = test_config();
    // Three layers without toolpaths: no Jobs, the layers count.
    SliceOutput empty_layers = emit(c, {layer_at(0.2, {}), layer_at(0.4, {}), layer_at(0.6, {})});
    EXPECT_NE(empty_layers.gcode.find("\n; total layer number: 3\n"), std::string::npos);
    EXPECT_EQ(empty_layers.gcode.find(";LAYER:"), std::string::npos);
    EXPECT_EQ(empty_layers.stats.layers, 3u);
}

TEST(emit, machine_limits_truncate_toward_zero) {
    Config c = test_config();
    c.machine.max_accel = {12000.9, -3.7};
    c.machine.max_accel_z = kNaN;
    c.machine.max_accel_e = 4999.999;
    c.machine.max_speed = {500.5, 499.5};
    c.machine.max_speed_z = 12.99;
    c.machine.max_speed_e = 0.5;
    c.print.accel = 1001;  // R = 500.5, truncated
    c.print.accel_travel = 9999.9;
    c.machine.jerk = {9.5, 10};
    c.machine.jerk_z = 0.25;
    c.machine.jerk_e = 2.5;
    SliceOutput out = emit(c, {});
    EXPECT_NE(out.gcode.find("; EXECUTABLE_BLOCK_START\nM73 P0 R"), std::string::npos);
    const std::string limits =
        "M201 X12000 Y-3 Z0 E4999\n"
        "M203 X500 Y499 Z12 E0\n"
        "M204 P1001 R500 T9999\n"
        "M205 X9.50 Y10.00 Z0.25 E2.50\n";
    EXPECT_NE(out.gcode.find(limits), std::string::npos);
}

TEST(emit, start_and_end_templates_with_the_a1_mini_texts) {
    const std::array<double, 4> box{kPlate.min.x, kPlate.min.y, kPlate.max.x, kPlate.max.y};
    const std::vector<Layer> layers = {layer_at(0.2, {rect(40, 40, 50, 50)})};
    const std::string limits_end = "M205 X45.00 Y45.00 Z3.00 E3.00\n";
    const std::string first_layer = "M109 S220\nM106 S255\n";

    // An A1 mini (by its bed) still holding the built-in A1 texts prints the
    // A1 mini texts.
    Config mini = test_config();
    mini.machine.bed = {180, 180};
    SliceOutput out = emit(mini, layers);
    const std::string start = expand_start_end_gcode(a1_mini_start_gcode(), mini,
                                                     "G1 X120 E15 F1200", box, 0.2);
    EXPECT_NE(out.gcode.find(limits_end + start + "\n" + first_layer), std::string::npos);
    const std::string end = expand_start_end_gcode(a1_mini_end_gcode(), mini, "", box, 0.2);
    EXPECT_TRUE(out.gcode.ends_with(end + "\n\nM73 P100 R0\n; EXECUTABLE_BLOCK_END\n"));

    // The plain A1 keeps its own texts.
    Config a1 = test_config();
    SliceOutput a1_out = emit(a1, layers);
    const std::string a1_start =
        expand_start_end_gcode(a1.machine.start_gcode, a1, "G1 X120 E15 F1200", box, 0.2);
    EXPECT_NE(a1_out.gcode.find(limits_end + a1_start + "\n" + first_layer), std::string::npos);
    EXPECT_EQ(a1_out.gcode.find("machine: A1 mini"), std::string::npos);

    // A mini with texts of the user's own keeps them; the purge is the plain line.
    mini.machine.start_gcode = "; my start\nG28\n{purge}\n";
    mini.machine.end_gcode = "; my end\nM84\n";
    SliceOutput own = emit(mini, layers);
    EXPECT_NE(own.gcode.find(limits_end + "; my start\nG28\nG1 X120 E15 F1200\n\n" + first_layer),
              std::string::npos);
    EXPECT_TRUE(own.gcode.ends_with("; my end\nM84\n\n\nM73 P100 R0\n; EXECUTABLE_BLOCK_END\n"));
    EXPECT_EQ(own.gcode.find("machine: A1 mini"), std::string::npos);
}

TEST(emit, plate_text_is_the_purge_and_counts_in_the_statistics) {
    const std::array<double, 4> box{kPlate.min.x, kPlate.min.y, kPlate.max.x, kPlate.max.y};
    const std::vector<Layer> layers = {layer_at(0.2, {rect(40, 40, 50, 50)})};
    const Config on = make_default_config();  // "auto" on an A1: Mambo
    const SliceOutput out = emit(on, layers);
    const SliceOutput off = emit(test_config(), layers);

    // No keep-out boxes: the text keeps clear of the plate box alone.
    const PlateTextBlock block = make_plate_text(on, {kPlate});
    ASSERT_TRUE(block.text.starts_with("; FEATURE: Plate text\n"));
    const std::string start = expand_start_end_gcode(on.machine.start_gcode, on, block.text, box, 0.2);
    EXPECT_NE(out.gcode.find(start + "\nM109 S220\nM106 S255\n"), std::string::npos);
    EXPECT_EQ(out.gcode.find("G1 X120 E15 F1200"), std::string::npos);
    EXPECT_TRUE(out.stats.notes.empty());

    // Its plastic and moves are in the totals and the header.
    EXPECT_NEAR(out.stats.filament_mm - off.stats.filament_mm, block.filament, 1e-9);
    EXPECT_NEAR(out.stats.extrude_mm - off.stats.extrude_mm, block.extruded, 1e-9);
    EXPECT_NEAR(out.stats.travel_mm - off.stats.travel_mm, block.travel, 1e-9);
    EXPECT_NE(out.gcode.find("; total filament length [mm] : " + fmt_fixed(out.stats.filament_mm, 2) + "\n"),
              std::string::npos);
    EXPECT_GT(block.filament, 0.0);
}

TEST(emit, plate_text_keep_out_boxes_and_its_note) {
    const std::vector<Layer> layers = {layer_at(0.2, {rect(40, 40, 50, 50)})};
    const Config c = make_default_config();

    // A plate box over the middle of the front strip moves the text aside
    // when no keep-out boxes are given.
    const Bounds front{{100, 0}, {150, 60}};
    const SliceOutput moved = emit_gcode(c, layers, front, {}, {}, "plate.stl");
    const std::string aside = make_plate_text(c, {front}).text;
    EXPECT_NE(aside, make_plate_text(c, {kPlate}).text);
    EXPECT_NE(moved.gcode.find(aside), std::string::npos);

    // Given keep-out boxes are used instead, and with no room anywhere the
    // note comes before the job loop's and the purge is the plain line.
    const std::vector<Bounds> everywhere{{{0, 0}, {256, 256}}};
    const std::vector<Layer> two_tools = {
        layer_at(0.2, {rect(40, 40, 50, 50), rect(60, 40, 70, 50, Role::Outer, 1)})};
    const SliceOutput none = emit_gcode(c, two_tools, kPlate, {}, everywhere, "plate.stl");
    ASSERT_EQ(none.stats.notes.size(), 2u);
    EXPECT_EQ(none.stats.notes[0],
              "plate text needs 31 mm of clear plate at the front or back edge and there is none");
    EXPECT_TRUE(none.stats.notes[1].find("AMS tool change(s)") != std::string::npos);
    EXPECT_NE(none.gcode.find("\nG1 X120 E15 F1200\n"), std::string::npos);
    EXPECT_EQ(none.gcode.find("; FEATURE: Plate text"), std::string::npos);

    // A blank text prints nothing and leaves no note.
    Config blank = make_default_config();
    blank.print.plate_text_string = "  ";
    const SliceOutput plain = emit(blank, layers);
    EXPECT_NE(plain.gcode.find("\nG1 X120 E15 F1200\n"), std::string::npos);
    EXPECT_TRUE(plain.stats.notes.empty());
}

TEST(emit, empty_plate_gives_a_complete_file) {
    Config c = test_config();
    SliceOutput out = emit_gcode(c, {}, kPlate, {}, {}, "nothing.stl");
    const std::vector<std::string> lines = split_lines(out.gcode);
    EXPECT_EQ(lines.front(), "; HEADER_BLOCK_START");
    EXPECT_LT(find_line(lines, "; total layer number: 1"), lines.size());
    EXPECT_LT(find_line(lines, "; max_z_height: 0.00"), lines.size());
    EXPECT_LT(find_line(lines, "; CONFIG_BLOCK_END"), lines.size());
    const std::size_t exec = find_line(lines, "; EXECUTABLE_BLOCK_START");
    ASSERT_LT(exec + 1, lines.size());
    ASSERT_TRUE(lines[exec + 1].starts_with("M73 P0 R"));
    EXPECT_GE(std::stoll(lines[exec + 1].substr(8)), 1);
    EXPECT_EQ(lines[exec + 2], "M201 X12000 Y12000 Z1500 E5000");
    EXPECT_LT(find_line(lines, "M109 S220"), lines.size());
    EXPECT_LT(find_line(lines, "M106 S255"), lines.size());
    EXPECT_EQ(out.gcode.find(";LAYER:"), std::string::npos);
    EXPECT_TRUE(out.gcode.ends_with("\n\nM73 P100 R0\n; EXECUTABLE_BLOCK_END\n"));

    // The templates alone make moves; nothing else arises.
    const SliceStats& st = out.stats;
    EXPECT_EQ(st.source, "nothing.stl");
    EXPECT_EQ(st.layers, 0u);
    EXPECT_GT(st.moves, 0u);
    EXPECT_EQ(st.moves, parse_gcode_moves(body_of(out.gcode)).moves.size());
    EXPECT_EQ(st.spiralled_layers, 0u);
    EXPECT_EQ(st.collisions, 0u);
    EXPECT_TRUE(st.notes.empty());
}

TEST(emit, fields_the_emitter_leaves_to_the_pipeline) {
    Config c = test_config();
    SliceOutput out = emit(c, two_islands());
    const SliceStats& st = out.stats;
    EXPECT_EQ(st.source, "plate.stl");
    EXPECT_EQ(st.layers, 4u);
    EXPECT_EQ(st.triangles, 0u);
    EXPECT_EQ(st.objects, 0u);
    EXPECT_EQ(st.size, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(st.makeup_mm3, 0.0);
    EXPECT_EQ(st.ms_slice, 0.0);
    EXPECT_EQ(st.ms_walls, 0.0);
    EXPECT_EQ(st.ms_fill, 0.0);
    EXPECT_EQ(st.ms_total, 0.0);
    EXPECT_GE(st.ms_emit, 0.0);
    EXPECT_TRUE(out.outlines.empty());
    EXPECT_TRUE(out.layer_tops.empty());

    // What the emitter does fill, from its writer and its estimate.
    const double area = std::numbers::pi * 0.875 * 0.875;
    EXPECT_GT(st.filament_mm, 0.0);
    EXPECT_DOUBLE_EQ(st.grams, area * st.filament_mm / 1000 * 1.24);
    EXPECT_GT(st.extrude_mm, 8 * 30.0);  // eight Jobs of 40 mm loops at least
    EXPECT_GT(st.travel_mm, 0.0);
    EXPECT_GT(st.cruise_fraction, 0.0);
    EXPECT_LE(st.cruise_fraction, 1.0);
    EXPECT_FALSE(st.per_feature.empty());
}

TEST(emit, header_time_is_the_estimate_of_the_body) {
    Config c = test_config();
    SliceOutput out = emit(c, two_islands());
    const MoveList moves = parse_gcode_moves(body_of(out.gcode));
    const TimeEstimate est = estimate_print_time(moves.moves, moves.names);
    EXPECT_EQ(est.total, out.stats.secs);
    EXPECT_EQ(est.at_feed / std::max(est.total, 1e-9), out.stats.cruise_fraction);
    EXPECT_EQ(moves.moves.size(), out.stats.moves);
    const auto s = static_cast<std::int64_t>(est.total);
    const std::string time = std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
    EXPECT_NE(out.gcode.find("; model printing time: " + time + "; total estimated time: " + time +
                             "\n"),
              std::string::npos);
}

TEST(emit, progress_lines_rise_to_one_hundred) {
    Config c = test_config();
    SliceOutput out = emit(c, two_islands());
    std::vector<std::string> progress;
    for (const std::string& l : lines_starting(split_lines(out.gcode), "M73 P")) progress.push_back(l);
    ASSERT_EQ(progress.size(), 10u);  // the head's, one per Job, the tail's
    EXPECT_EQ(progress.front(), "M73 P0 R" + std::to_string(std::llround(out.stats.secs)));
    EXPECT_EQ(progress.back(), "M73 P100 R0");
    EXPECT_EQ(progress[8], "M73 P99 R0");  // the last Job's
    long long last_p = -1, last_r = std::numeric_limits<long long>::max();
    for (const std::string& l : progress) {
        const std::size_t r = l.find(" R");
        const long long p = std::stoll(l.substr(5, r - 5));
        const long long rem = std::stoll(l.substr(r + 2));
        EXPECT_GE(p, last_p) << l;
        EXPECT_LE(rem, last_r) << l;
        last_p = p;
        last_r = rem;
    }
    // Eight Jobs of equal length: P after the first is 12, R the rest of the
    // time in proportion, in seconds.
    const long long r1 = std::llround(35.0 / 40.0 * out.stats.secs);
    EXPECT_EQ(progress[1], "M73 P12 R" + std::to_string(r1));
}

// ---- the job loop ----

TEST(emit, first_job_markers_in_order) {
    Config c = test_config();
    std::vector<Layer> layers =
        stack(3, [](std::size_t) { return std::vector<Toolpath>{rect(40, 40, 50, 50)}; });
    SliceOutput out = emit(c, layers);
    const std::vector<std::string> lines = split_lines(out.gcode);
    const std::size_t at = find_line(lines, ";LAYER:1");
    ASSERT_LT(at + 9, lines.size());
    // Three equal Jobs of 30 mm: 60 mm remain after the first.
    const std::string r = std::to_string(std::llround(60.0 / 90.0 * out.stats.secs));
    const std::vector<std::string> expected = {
        ";LAYER:1",
        "; layer num/total_layer_count: 1/3",
        "; GEOM_LAYER: 1/3",
        "M73 L1",
        "M991 S0 P0",
        "M73 P33 R" + r,
        "; Z_HEIGHT: 0.200",
        "; LAYER_HEIGHT: 0.200",
        ";TYPE:WALL-OUTER",  // no step marker on the first Job
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[at + i], expected[i]) << i;
    // One tool throughout: no tool change and no note.
    EXPECT_EQ(out.gcode.find("; TOOL_CHANGE"), std::string::npos);
    EXPECT_TRUE(out.stats.notes.empty());
    const std::size_t second = find_line(lines, ";LAYER:2");
    ASSERT_LT(second + 8, lines.size());
    EXPECT_EQ(lines[second + 1], "; layer num/total_layer_count: 2/3");
    EXPECT_EQ(lines[second + 2], "; GEOM_LAYER: 2/3");
    EXPECT_EQ(lines[second + 3], "M73 L2");
    EXPECT_EQ(lines[second + 4], "M991 S0 P1");
    EXPECT_EQ(lines[second + 8], "; STEPUP island 0");
}

TEST(emit, step_markers_on_two_islands) {
    Config c = test_config();
    const std::vector<Layer> layers = two_islands();
    // The schedule this test reads the markers against.
    const std::vector<Job> jobs = schedule_islands(layers, {});
    ASSERT_EQ(describe(jobs), "I0L0T0 I1L0T0 I1L1T0 I1L2T0 I1L3T0 I0L1T0 I0L2T0 I0L3T0 ");

    SliceOutput out = emit(c, layers);
    const std::vector<std::string> lines = split_lines(out.gcode);
    std::vector<std::string> markers;  // per Job: its step marker, or "-"
    for (std::size_t n = 1; n <= 8; ++n) {
        const std::size_t at = find_line(lines, ";LAYER:" + std::to_string(n));
        ASSERT_LT(at + 8, lines.size());
        const std::string& l = lines[at + 8];
        markers.push_back(l.starts_with("; STEP") ? l : "-");
    }
    const std::vector<std::string> expected = {
        "-",  "-", "; STEPUP island 1", "; STEPUP island 1", "; STEPUP island 1",
        "; STEPDOWN island 0", "; STEPUP island 0", "; STEPUP island 0",
    };
    EXPECT_EQ(markers, expected);
    EXPECT_EQ(lines_starting(lines, "; GEOM_LAYER: "),
              (std::vector<std::string>{"; GEOM_LAYER: 1/4", "; GEOM_LAYER: 1/4",
                                        "; GEOM_LAYER: 2/4", "; GEOM_LAYER: 3/4",
                                        "; GEOM_LAYER: 4/4", "; GEOM_LAYER: 2/4",
                                        "; GEOM_LAYER: 3/4", "; GEOM_LAYER: 4/4"}));
    EXPECT_EQ(out.stats.collisions, 0u);

    // A one-layer pad beside a tower: after the pad the tower's next layer is
    // one up, but on another island, so no step marker.
    const std::vector<Layer> pad = stack(3, [](std::size_t i) {
        std::vector<Toolpath> t = {rect(20, 20, 30, 30)};
        if (i == 0) t.push_back(rect(150, 150, 160, 160));
        return t;
    });
    ASSERT_EQ(describe(schedule_islands(pad, {})), "I0L0T0 I1L0T0 I0L1T0 I0L2T0 ");
    const std::vector<std::string> pad_lines = split_lines(emit(c, pad).gcode);
    EXPECT_EQ(lines_starting(pad_lines, "; STEP"), (std::vector<std::string>{"; STEPUP island 0"}));
}

TEST(emit, fan_and_temperature_above_the_first_layer) {
    Config c = test_config();
    c.filament.fan = 50;
    c.filament.fan_first_layer = 40;
    c.filament.nozzle_temp = 215.4;
    c.print.cool_fan_boost = 0.8;
    std::vector<Layer> layers =
        stack(4, [](std::size_t) { return std::vector<Toolpath>{rect(40, 40, 50, 50)}; });
    layers[2].fan_boost = true;
    SliceOutput out = emit(c, layers);
    // Fan lines stand before a Job's markers; the first layer's come from the frame.
    EXPECT_NE(out.gcode.find("M109 S220\nM106 S102\n"), std::string::npos);
    EXPECT_NE(out.gcode.find("M106 S127\nM104 S215\n;LAYER:2\n"), std::string::npos);
    EXPECT_NE(out.gcode.find("\nM106 S204\n;LAYER:3\n"), std::string::npos);
    EXPECT_NE(out.gcode.find("\nM106 S127\n;LAYER:4\n"), std::string::npos);
    const std::string_view loop = std::string_view(out.gcode).substr(out.gcode.find(";LAYER:1"));
    EXPECT_EQ(count_of(loop.substr(0, loop.find(";LAYER:4")), "\nM104 S"), 1u);

    // Full fan: boosted or not it is 255, written once.
    c.filament.fan = 100;
    SliceOutput full = emit(c, layers);
    EXPECT_NE(full.gcode.find("M106 S255\nM104 S215\n;LAYER:2\n"), std::string::npos);
    const std::string_view full_loop =
        std::string_view(full.gcode).substr(full.gcode.find(";LAYER:1"));
    EXPECT_EQ(count_of(full_loop.substr(0, full_loop.find(";LAYER:4")), "\nM106 S"), 1u);
}

TEST(emit, first_layer_flag_covers_the_first_toolpath_of_a_late_first_job) {
    Config c = test_config();
    // Layer 0 is empty; the first Job is on layer 1 and holds two loops of one
    // island. Its first toolpath prints at the first-layer speed (150 mm/s).
    std::vector<Layer> layers = {
        layer_at(0.2, {}),
        layer_at(0.4, {rect(40, 40, 50, 50), rect(41, 41, 49, 49, Role::Inner)}),
        layer_at(0.6, {rect(40, 40, 50, 50)}),
    };
    SliceOutput out = emit(c, layers);
    const std::vector<std::string> lines = split_lines(out.gcode);
    std::vector<std::string> feeds;  // F of the first extruding move of each toolpath
    for (std::size_t i = find_line(lines, ";LAYER:1"); i < lines.size(); ++i) {
        if (lines[i].starts_with(";TYPE:")) feeds.push_back("?");
        if (!feeds.empty() && feeds.back() == "?" && lines[i].starts_with("G1 X") &&
            lines[i].find(" E") != std::string::npos && lines[i].find(" E-") == std::string::npos && lines[i].find(" F") != std::string::npos)
            feeds.back() = lines[i].substr(lines[i].find(" F") + 1);
    }
    ASSERT_EQ(feeds.size(), 3u);
    EXPECT_EQ(feeds[0], "F9000");
    EXPECT_NE(feeds[1], "F9000");
    EXPECT_NE(feeds[2], "F9000");
    EXPECT_NE(out.gcode.find("; GEOM_LAYER: 2/3\n"), std::string::npos);
}

TEST(emit, toolpaths_in_the_file_follow_the_wall_order) {
    for (bool last : {true, false}) {
        Config c = test_config();
        c.print.outer_wall_last = last;
        std::vector<Layer> layers = {layer_at(0.2, {
                                                       line({42, 45}, {48, 45}, Role::Sparse),
                                                       rect(40, 40, 50, 50, Role::Outer),
                                                       rect(41, 41, 49, 49, Role::Inner),
                                                       rect(38, 38, 52, 52, Role::Brim),
                                                   })};
        SliceOutput out = emit(c, layers);
        std::vector<std::string> features;
        const std::vector<std::string> lines = split_lines(out.gcode);
        for (std::size_t i = find_line(lines, ";LAYER:1"); i < lines.size(); ++i)
            if (lines[i].starts_with(";TYPE:")) features.push_back(lines[i].substr(6));
        const std::vector<std::string> expected =
            last ? std::vector<std::string>{"SKIRT", "WALL-INNER", "WALL-OUTER", "FILL"}
                 : std::vector<std::string>{"SKIRT", "WALL-OUTER", "WALL-INNER", "FILL"};
        EXPECT_EQ(features, expected) << "outer_wall_last " << last;
    }
}

TEST(emit, order_job_toolpaths_groups_tools_and_nearest_first) {
    auto tagged = [](Toolpath t, double tag) {
        t.width = tag;
        return t;
    };
    auto widths = [](const std::vector<Toolpath>& ts) {
        std::vector<double> w;
        for (const Toolpath& t : ts) w.push_back(t.width);
        return w;
    };
    // Every role, listed against its group order; all start at one point, so
    // only the groups decide.
    const std::vector<Toolpath> all = {
        tagged(line({0, 0}, {1, 0}, Role::Sparse), 6),
        tagged(rect(0, 0, 1, 1, Role::Top), 5),
        tagged(rect(0, 0, 1, 1, Role::Bottom), 5.1),
        tagged(rect(0, 0, 1, 1, Role::Solid), 5.2),
        tagged(rect(0, 0, 1, 1, Role::Outer), 3),
        tagged(rect(0, 0, 1, 1, Role::Shape), 4),
        tagged(rect(0, 0, 1, 1, Role::Inner), 4.1),
        tagged(rect(0, 0, 1, 1, Role::Struct), 2),
        tagged(rect(0, 0, 1, 1, Role::Support), 2.1),
        tagged(rect(0, 0, 1, 1, Role::Brim), 2.2),
    };
    std::vector<Toolpath> on = all;
    order_job_toolpaths(on, true, {0, 0});
    EXPECT_EQ(widths(on), (std::vector<double>{2, 2.1, 2.2, 4, 4.1, 3, 5, 5.1, 5.2, 6}));
    std::vector<Toolpath> off = all;
    order_job_toolpaths(off, false, {0, 0});
    EXPECT_EQ(widths(off), (std::vector<double>{2, 2.1, 2.2, 3, 4, 4.1, 5, 5.1, 5.2, 6}));

    // Within a group: nearest first from the head, then from the end of the
    // path just taken, whatever the tool; paths without points drop out.
    Toolpath empty = tagged(line({0, 0}, {0, 0}), 9);
    empty.points.clear();
    std::vector<Toolpath> sparse = {
        tagged(line({50, 0}, {60, 0}), 1),
        tagged(line({10, 0}, {20, 0}), 2),
        empty,
        tagged(line({30, 0}, {40, 0}), 3),
        tagged(line({100, 0}, {110, 0}, Role::Sparse, 1), 4),
        tagged(line({21, 0}, {22, 0}, Role::Sparse, 0), 5),
        tagged(line({0, 1}, {0, 5}), 6),
        tagged(line({0, -1}, {0, -5}), 7),
    };
    order_job_toolpaths(sparse, true, {0, 0});
    EXPECT_EQ(widths(sparse), (std::vector<double>{6, 7, 2, 5, 3, 1, 4}));

    // Equal distances go to the earlier path once sorted by tool: tool 0
    // before tool 1, whatever the list order.
    std::vector<Toolpath> tie = {tagged(line({5, 0}, {6, 0}, Role::Sparse, 1), 1),
                                 tagged(line({-5, 0}, {-6, 0}, Role::Sparse, 0), 2)};
    order_job_toolpaths(tie, true, {0, 0});
    EXPECT_EQ(widths(tie), (std::vector<double>{2, 1}));
}

TEST(emit, order_job_toolpaths_reverses_open_paths_with_their_lists) {
    Toolpath open = line({1, 0}, {10, 0});
    open.points = {{1, 0}, {5, 0}, {10, 0}};
    open.z = std::vector<double>{0.3, 0.4, 0.5};
    open.widths = std::vector<double>{0.4, 0.5, 0.6};
    Toolpath loop = rect(9, 9, 20, 20);  // its last point is nearer, but a loop stays
    loop.points = {{20, 20}, {9, 20}, {9, 9}, {20, 9}};
    loop.z = std::vector<double>{1, 2, 3, 4};
    std::vector<Toolpath> paths = {open, loop};
    order_job_toolpaths(paths, true, {0, 0});
    ASSERT_EQ(paths.size(), 2u);
    // The wall first; from its last point (20, 9) the infill's end is nearer.
    const Toolpath& o = paths[0];
    const Toolpath& s = paths[1];
    EXPECT_EQ(s.points, (std::vector<Point>{{10, 0}, {5, 0}, {1, 0}}));
    EXPECT_EQ(*s.z, (std::vector<double>{0.5, 0.4, 0.3}));
    EXPECT_EQ(*s.widths, (std::vector<double>{0.6, 0.5, 0.4}));
    EXPECT_EQ(o.points, loop.points);
    EXPECT_EQ(*o.z, *loop.z);

    // A start and an end equally near: the start wins, nothing is reversed.
    std::vector<Toolpath> tie = {line({-3, 0}, {3, 0})};
    tie.push_back(line({-4, 0}, {4, 0}));
    order_job_toolpaths(tie, true, {0, 0});
    EXPECT_EQ(tie[0].points, (std::vector<Point>{{-3, 0}, {3, 0}}));
    EXPECT_EQ(tie[1].points, (std::vector<Point>{{4, 0}, {-4, 0}}));  // from (3, 0) the end is nearer
}

TEST(emit, tool_changes_on_a_two_tool_plate) {
    Config c = test_config();
    // One island: a loop in the object's filament and infill in tool 2.
    std::vector<Layer> layers = stack(3, [](std::size_t) {
        return std::vector<Toolpath>{rect(40, 40, 50, 50),
                                     line({42, 45}, {48, 45}, Role::Sparse, 2)};
    });
    SliceOutput out = emit(c, layers);
    const std::vector<std::string> lines = split_lines(out.gcode);
    EXPECT_EQ(lines_starting(lines, "; TOOL_CHANGE"),
              (std::vector<std::string>{"; TOOL_CHANGE 0 -> 2", "; TOOL_CHANGE 2 -> 0",
                                        "; TOOL_CHANGE 0 -> 2"}));
    // Each island still rises: the split Jobs of a layer come before any of
    // the next layer, whichever tool they use.
    EXPECT_EQ(lines_starting(lines, "; GEOM_LAYER: "),
              (std::vector<std::string>{"; GEOM_LAYER: 1/3", "; GEOM_LAYER: 1/3",
                                        "; GEOM_LAYER: 2/3", "; GEOM_LAYER: 2/3",
                                        "; GEOM_LAYER: 3/3", "; GEOM_LAYER: 3/3"}));
    // The change text follows its marker, then one line feed.
    const std::string change = "; TOOL_CHANGE 0 -> 2\n" +
                               expand_change_filament_gcode(c, 0, 2, layers.back().z) +
                               "\n;TYPE:FILL";
    EXPECT_NE(out.gcode.find(change), std::string::npos);
    EXPECT_EQ(out.stats.collisions, 0u);
    // The change text parks the head at the bed centre above the plate: each
    // following toolpath travels back, comes down to its layer and restates
    // its acceleration before it extrudes.
    for (std::size_t at = out.gcode.find("; TOOL_CHANGE"); at != std::string::npos;
         at = out.gcode.find("; TOOL_CHANGE", at + 1)) {
        const std::size_t type = out.gcode.find("\n;TYPE:", at);
        const std::size_t extrude = out.gcode.find(" E0.", out.gcode.find("\nG1 X", type));
        const std::string_view travel = std::string_view(out.gcode).substr(type, extrude - type);
        EXPECT_NE(travel.find("\nM204 S"), std::string_view::npos) << travel;
        EXPECT_NE(travel.find("\nG1 Z0."), std::string_view::npos) << travel;
    }
    // 3 × 107 mm purged, 0.96 g. The paths' own tools 0 to 2 need three slots,
    // though no object names a filament.
    EXPECT_EQ(out.highest_tool, 2u);
    EXPECT_EQ(out.stats.notes,
              (std::vector<std::string>{"3 AMS tool change(s) across 3 slot(s); 321 mm of filament "
                                        "purged (1.0 g) that is not in the part"}));
}

TEST(emit, object_filament_of_the_first_toolpath_changes_the_tool) {
    Config c = test_config();
    c.print.object_filaments = {1, 0, 0};
    const std::vector<Bounds> objects = {
        {{35, 35}, {55, 55}}, {{100, 100}, {120, 120}}, {{130, 130}, {140, 140}}};
    std::vector<Layer> layers =
        stack(2, [](std::size_t) { return std::vector<Toolpath>{rect(40, 40, 50, 50)}; });
    SliceOutput out = emit(c, layers, objects);
    const std::vector<std::string> lines = split_lines(out.gcode);
    const std::size_t change = find_line(lines, "; TOOL_CHANGE 0 -> 1");
    ASSERT_LT(change, lines.size());
    EXPECT_LT(find_line(lines, ";LAYER:1"), change);
    EXPECT_LT(change, find_line(lines, ";TYPE:WALL-OUTER"));
    EXPECT_EQ(count_of(out.gcode, "; TOOL_CHANGE"), 1u);
    EXPECT_EQ(out.stats.notes,
              (std::vector<std::string>{"1 AMS tool change(s) across 2 slot(s); 107 mm of filament "
                                        "purged (0.3 g) that is not in the part"}));
}

// ---- splitting and ordering by tool ----

TEST(emit, object_tool_from_the_first_box_holding_the_centre) {
    const std::vector<Bounds> boxes = {{{0, 0}, {10, 10}}, {{0, 0}, {100, 100}}, {{200, 0}, {210, 10}}};
    const std::vector<std::uint64_t> filaments = {258, 3};  // low byte of 258 is 2
    struct Case {
        Point a, b;  // the Job's box corners
        std::uint8_t tool;
    } cases[] = {
        {{2, 2}, {8, 8}, 2},        // first box
        {{0, 0}, {20, 20}, 2},      // centre (10, 10) on the first box's corner
        {{40, 40}, {60, 60}, 3},    // second box only
        {{200, 0}, {210, 10}, 0},   // third box: no entry in the list
        {{300, 300}, {310, 310}, 0},  // no box
    };
    for (const Case& k : cases) {
        Job j;
        j.box = {k.a, k.b};
        EXPECT_EQ(job_object_tool(j, boxes, filaments), k.tool) << k.a.x << "," << k.a.y;
        EXPECT_EQ(job_object_tool(j, {}, filaments), 0);
    }
}

TEST(emit, split_jobs_by_tool) {
    Job mixed = job_of(4, 2, {rect(0, 0, 10, 10), line({20, 0}, {30, 0}, Role::Sparse, 2),
                              line({5, 5}, {6, 5})});
    mixed.start = {-1, -1};
    Job single = job_of(5, 2, {rect(50, 50, 60, 60, Role::Outer, 3), line({51, 51}, {59, 51})});
    single.box = {{49, 49}, {61, 61}};  // kept as the scheduler made it
    Job bare = job_of(6, 2, {});
    bare.box = {{0, 0}, {10, 10}};
    Toolpath pointless = line({0, 0}, {0, 0}, Role::Sparse, 7);
    pointless.points.clear();
    Job odd = job_of(7, 3, {pointless, rect(0, 0, 1, 1)});
    odd.start = {-2, -2};

    const std::vector<Bounds> boxes = {{{45, 45}, {65, 65}}, {{-5, -5}, {12, 12}}};
    const std::vector<std::uint64_t> filaments = {3, 1};
    std::vector<Job> out = split_jobs_by_tool({mixed, single, bare, odd}, boxes, filaments);
    // Object tool of `mixed` (box centre (15, 5)) is 0: no box holds it.
    ASSERT_EQ(describe(out), "I4L2T0 I4L2T2 I5L2T3 I6L2T1 I7L3T1 I7L3T7 ");

    EXPECT_EQ(out[0].toolpaths.size(), 2u);
    EXPECT_EQ(out[0].toolpaths[1].points, (std::vector<Point>{{5, 5}, {6, 5}}));
    EXPECT_EQ(out[0].box, (Bounds{{0, 0}, {10, 10}}));
    EXPECT_DOUBLE_EQ(out[0].length, 31.0);  // 30 of the loop (no closing side) and 1
    EXPECT_EQ(out[0].start, (Point{0, 0}));
    EXPECT_EQ(out[1].toolpaths.size(), 1u);
    EXPECT_EQ(out[1].box, (Bounds{{20, 0}, {30, 0}}));
    EXPECT_DOUBLE_EQ(out[1].length, 10.0);
    EXPECT_EQ(out[1].start, (Point{20, 0}));

    // One tool: the Job as the scheduler made it, with its tool.
    EXPECT_EQ(out[2].toolpaths.size(), 2u);
    EXPECT_EQ(out[2].box, (Bounds{{49, 49}, {61, 61}}));
    // No toolpaths: the object tool.
    EXPECT_TRUE(out[3].toolpaths.empty());
    // A part whose toolpath has no points: zero box, the scheduled start,
    // the smallest length.
    EXPECT_EQ(out[5].box, (Bounds{{0, 0}, {0, 0}}));
    EXPECT_EQ(out[5].start, (Point{-2, -2}));
    EXPECT_EQ(out[5].length, 1e-6);
}

TEST(emit, order_jobs_by_tool_keeps_a_tool_within_the_window) {
    // Islands 0 (tool 1) and 1 (tool 2), ten layers 0.2 mm apart, listed
    // layer by layer.
    std::vector<Layer> layers =
        stack(10, [](std::size_t) { return std::vector<Toolpath>{}; });
    std::vector<Job> jobs;
    for (std::size_t l = 0; l < 10; ++l) {
        jobs.push_back(job_of(0, l, {}, 1));
        jobs.push_back(job_of(1, l, {}, 2));
    }
    auto order = [&](double safe_z) {
        std::string s;
        for (const Job& j : order_jobs_by_tool(jobs, layers, safe_z))
            s += (j.island == 0 ? "A" : "B") + std::to_string(j.layer) + " ";
        return s;
    };
    // Window 1.5 mm: island 0 runs up to 1.6 mm while island 1 waits at 0.2.
    EXPECT_EQ(order(2), "A0 A1 A2 A3 A4 A5 A6 A7 B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 A8 A9 ");
    // No window: only Jobs at the lowest unprinted top may go.
    EXPECT_EQ(order(0.5), "A0 B0 B1 A1 A2 B2 B3 A3 A4 B4 B5 A5 A6 B6 B7 A7 A8 B8 B9 A9 ");

    // Tops that are not numbers: no Job is within the window; the first
    // remaining one goes. A layer out of range counts as 0.
    std::vector<Layer> odd = {layer_at(kNaN, {}), layer_at(kNaN, {})};
    std::vector<Job> few = {job_of(0, 1, {}, 1), job_of(1, 0, {}, 2), job_of(1, 5, {}, 1)};
    EXPECT_EQ(describe(order_jobs_by_tool(few, odd, 2)), "I0L1T1 I1L0T2 I1L5T1 ");
    // A top a rounding error above the window's edge is still inside it.
    std::vector<Layer> near = {layer_at(0.2, {}), layer_at(0.2 + 1.5 + 5e-10, {})};
    std::vector<Job> three = {job_of(0, 0, {}, 1), job_of(1, 0, {}, 2), job_of(0, 1, {}, 1)};
    EXPECT_EQ(describe(order_jobs_by_tool(three, near, 2)), "I0L0T1 I0L1T1 I1L0T2 ");
    std::vector<Job> late = {job_of(0, 1, {}, 1), job_of(1, 9, {}, 2)};
    EXPECT_EQ(describe(order_jobs_by_tool(late, {layer_at(0.2, {}), layer_at(5, {})}, 2)),
              "I1L9T2 I0L1T1 ");
}

TEST(emit, order_jobs_by_tool_never_lifts_an_island_over_its_waiting_layer) {
    // One island split into tools 0 and 1 on two layers. Keeping tool 0 would
    // take layer 1's tool-0 Job while layer 0's tool-1 Job still waits.
    std::vector<Layer> layers = {layer_at(0.2, {}), layer_at(0.4, {})};
    std::vector<Job> jobs = {job_of(0, 0, {}, 0), job_of(0, 0, {}, 1), job_of(0, 1, {}, 0),
                             job_of(0, 1, {}, 1)};
    EXPECT_EQ(describe(order_jobs_by_tool(jobs, layers, 2)), "I0L0T0 I0L0T1 I0L1T1 I0L1T0 ");

    // Another island's Job of the current tool may still go ahead.
    jobs.push_back(job_of(1, 1, {}, 0));
    EXPECT_EQ(describe(order_jobs_by_tool(jobs, layers, 2)),
              "I0L0T0 I1L1T0 I0L0T1 I0L1T1 I0L1T0 ");
}

// The rule read plainly: at every step scan all waiting Jobs in list order.
std::vector<Job> order_by_tool_plainly(std::vector<Job> jobs, const std::vector<Layer>& layers,
                                       double safe_z) {
    auto top = [&](const Job& j) { return j.layer < layers.size() ? layers[j.layer].z : 0.0; };
    std::vector<Job> out;
    std::optional<std::uint8_t> tool;
    while (!jobs.empty()) {
        double low = std::numeric_limits<double>::infinity();
        for (const Job& j : jobs)
            if (!std::isnan(top(j))) low = std::min(low, top(j));
        const double window = low + std::max(safe_z - 0.5, 0.0) + 1e-9;
        auto free = [&](const Job& j) {
            for (const Job& k : jobs)
                if (k.island == j.island && k.layer < j.layer) return false;
            return true;
        };
        auto it = jobs.end();
        if (tool)
            it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) {
                return j.tool == *tool && top(j) <= window && free(j);
            });
        if (it == jobs.end())
            it = std::find_if(jobs.begin(), jobs.end(),
                              [&](const Job& j) { return top(j) <= window && free(j); });
        if (it == jobs.end()) it = std::find_if(jobs.begin(), jobs.end(), free);
        tool = it->tool;
        out.push_back(*it);
        jobs.erase(it);
    }
    return out;
}

TEST(emit, order_jobs_by_tool_matches_the_plain_rule_on_random_plates) {
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&](std::uint64_t bound) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed % bound;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<Layer> layers;
        double z = 0;
        const std::size_t count = 1 + next(12);
        for (std::size_t l = 0; l < count; ++l) {
            z += 0.1 * static_cast<double>(1 + next(4));
            layers.push_back(layer_at(next(20) == 0 ? kNaN : z, {}));
        }
        std::vector<Job> jobs;
        const std::size_t islands = 1 + next(4);
        // Each island's Jobs rise, as the scheduler gives them; islands interleave.
        std::vector<std::size_t> cursor(islands, 0);
        for (std::size_t k = 0; k < 40; ++k) {
            const std::size_t is = next(islands);
            if (cursor[is] > count) continue;
            const std::size_t layer = cursor[is] + (next(8) == 0 ? 5 : 0);  // some out of range
            const std::size_t split = 1 + next(3);
            for (std::size_t t = 0; t < split; ++t)
                jobs.push_back(job_of(is, layer, {}, static_cast<std::uint8_t>(next(3))));
            cursor[is] += 1;
        }
        const double safe_z = 0.5 + 0.25 * static_cast<double>(next(8));
        EXPECT_EQ(describe(order_jobs_by_tool(jobs, layers, safe_z)),
                  describe(order_by_tool_plainly(jobs, layers, safe_z)))
            << "round " << round << ": " << describe(jobs);
    }
}

// ---- the standing-plastic audit ----

TEST(emit, audit_counts_jobs_that_hit_standing_plastic) {
    // Layer tops: 0.2 mm, 5 mm (standing high above a nozzle at 0.2), 0.4 mm.
    const std::vector<Layer> layers = {layer_at(0.2, {}), layer_at(5, {}), layer_at(0.4, {})};
    const Job tall = job_of(0, 1, {rect(0, 0, 10, 10)});              // stands 5 mm high
    const Job beside = job_of(1, 0, {line({12, 5}, {13, 5})});        // 2 mm from it at 0.2
    const Job far = job_of(1, 0, {line({60, 5}, {70, 5})});
    const Job other_tall = job_of(2, 1, {rect(14, 0, 24, 10)});
    const Job ring = job_of(3, 0, {rect(-2, -2, 30, 30)});  // holds tall's centre, not in it
    const Job pin = job_of(4, 0, {rect(1, 1, 3, 3)});       // in tall, not holding its centre
    // Both would hit it if they were tested.
    EXPECT_TRUE(test_toolpaths_against_island(ring.toolpaths, 0.2, tall.box, 5));
    EXPECT_TRUE(test_toolpaths_against_island(pin.toolpaths, 0.2, tall.box, 5));
    Job lifted = beside;
    lifted.toolpaths[0].z = std::vector<double>{12, 12};

    struct Case {
        const char* what;
        std::vector<Job> jobs;
        std::uint64_t collisions;
    } cases[] = {
        {"planted collision", {tall, beside}, 1},
        {"far away", {tall, far}, 0},
        {"before it stands", {beside, tall}, 0},
        {"own island", {tall, job_of(0, 0, {line({12, 5}, {13, 5})})}, 0},
        {"two islands hit, counted once", {tall, other_tall, beside}, 1},
        {"two Jobs hitting count twice", {tall, beside, beside}, 2},
        {"ring around the standing part", {tall, ring}, 0},
        {"pin inside the standing part", {tall, pin}, 0},
        {"lifted over it", {tall, lifted}, 0},
        {"layer out of range is not tested", {tall, job_of(1, 3, {line({12, 5}, {13, 5})})}, 0},
        {"layer out of range does not stand", {job_of(0, 7, {rect(0, 0, 10, 10)}), beside}, 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(audit_standing_plastic(k.jobs, layers), k.collisions) << k.what;
}

TEST(emit, audit_islands_grow_and_never_sink) {
    const std::vector<Layer> layers = {layer_at(0.2, {}), layer_at(5, {}), layer_at(0.4, {})};
    // Island 0 stands 5 mm high at x 0..10, then prints at 0.2 mm at x 100..110:
    // its box now spans both and its top stays 5 mm.
    const Job tall = job_of(0, 1, {rect(0, 0, 10, 10)});
    const Job low_far = job_of(0, 0, {rect(100, 0, 110, 10)});
    const Job between = job_of(1, 2, {line({48, 12}, {52, 12})});  // beside the united box
    EXPECT_EQ(audit_standing_plastic({tall, low_far, between}, layers), 1u);
    EXPECT_EQ(audit_standing_plastic({low_far, between}, layers), 0u);
    // The same from the other side: the box grows to the left.
    const Job tall_right = job_of(0, 1, {rect(100, 0, 110, 10)});
    const Job low_left = job_of(0, 0, {rect(0, 0, 10, 10)});
    EXPECT_EQ(audit_standing_plastic({tall_right, low_left, between}, layers), 1u);
    EXPECT_EQ(audit_standing_plastic({}, layers), 0u);
}

// ---- progress lines ----

TEST(emit, rewrite_progress_lines_cases) {
    struct Case {
        const char* in;
        double total, secs;
        const char* out;
    } cases[] = {
        {"M73 P75 R250\n", 1000, 600, "M73 P75 R150\n"},
        {"M73 P1 R500\r\n", 1000, 600, "M73 P1 R300\r\n"},
        {"M73 P1 R500", 1000, 600, "M73 P1 R300"},
        {"M73 P+07 R1000\n", 1000, 600, "M73 P+07 R600\n"},
        {"M73 P-3 R1\n", 1000, 600, "M73 P-3 R1\n"},  // 0.6 rounds to 1
        {"M73 P5 R12.5\n", 100, 20, "M73 P5 R3\n"},    // 2.5 rounds away from zero
        {"M73 P5 R-10\n", 100, 20, "M73 P5 R0\n"},
        {"M73 P5 Rnan\n", 100, 20, "M73 P5 Rnan\n"},
        {"M73 P5 Rinf\n", 100, 20, "M73 P5 Rinf\n"},
        {"M73 P5 R1e2\n", 100, 20, "M73 P5 R20\n"},
        {"M73 P5 R10 R20\n", 100, 20, "M73 P5 R10 R20\n"},  // R part is not a number
        {"M73 P R5\n", 100, 20, "M73 P R5\n"},
        {"M73 P1.5 R5\n", 100, 20, "M73 P1.5 R5\n"},
        {"M73 P+-5 R5\n", 100, 20, "M73 P+-5 R5\n"},
        {"M73 P99999999999999999999 R5\n", 100, 20, "M73 P99999999999999999999 R5\n"},
        {"M73 P5\n", 100, 20, "M73 P5\n"},
        {"M73 P5 R\n", 100, 20, "M73 P5 R\n"},
        {"M73 P5 Rabc\n", 100, 20, "M73 P5 Rabc\n"},
        {"M73 L5\n", 100, 20, "M73 L5\n"},
        {";M73 P5 R5\n", 100, 20, ";M73 P5 R5\n"},
        {"M73 P\n", 100, 20, "M73 P\n"},
        {"G1 X1\r\n\nM73 P2 R50\n\n", 100, 20, "G1 X1\r\n\nM73 P2 R10\n\n"},
        {"", 100, 20, ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(rewrite_progress_lines(k.in, k.total, k.secs), k.out) << k.in;
}

// ---- the mends of this module ----

TEST(emit, machine_name_with_a_line_break_stays_in_its_row) {
    Config c = test_config();
    c.machine.name = "Bambu Lab A1\nM999 HACK\r\n";
    SliceOutput out = emit(c, {});
    EXPECT_NE(out.gcode.find("\n; printer_model = Bambu Lab A1M999 HACK\n"), std::string::npos);
    const std::vector<std::string> lines = split_lines(out.gcode);
    EXPECT_EQ(find_line(lines, "M999 HACK"), lines.size());
}
