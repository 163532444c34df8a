/*
 * Tests how presets, nozzle rescaling and the value checks rewrite a Config. Most tests start from
 * make_default_config, or from odd_config with its fields moved off their usual values, run
 * apply_preset, apply_quality_settings or rescale_to_nozzle, and compare the whole result with a
 * copy edited by hand, so a stray write shows up. A call that fails must leave the Config and the
 * log stream as they were. check_print_values corrects heights and infill in place and returns one
 * note per correction, in field order. check_physical_values returns an error that names the
 * offending field.
 */
#include "preset.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

namespace {

// A profile in which every field differs from its built-in value and from
// every value a preset writes, so a preset that writes a field it should
// leave alone shows up as a difference.
Config odd_config() {
    // Fields not overwritten below keep their built-in values, so a preset that stray-writes one
    // of them is only caught if its value differs from the built-in one.
    Config c = make_default_config();
    Machine& m = c.machine;
    m.name = "Test Printer";
    // With a 0.6 mm nozzle, xspeed's expected layer becomes 0.42, which is 0.7 times the nozzle,
    // the same ratio the xspeed test traces for 0.2, 0.4 and 0.8.
    m.nozzle = 0.6;
    m.bed = {300, 310};
    m.height = 320;
    // X and Y differ on purpose: xspeed reads only X, so its expected accelerations below are 9000
    // and 4500 (half of 9000), never values built from 7000.
    m.max_accel = {9000, 7000};
    // X is 333, and xspeed copies it into every print speed except the first layer's.
    m.max_speed = {333, 444};
    m.max_speed_z = 21;
    m.max_speed_e = 22;
    m.max_accel_z = 1100;
    m.max_accel_e = 4400;
    m.jerk = {11, 12};
    m.jerk_z = 2.5;
    m.jerk_e = 2.25;
    m.z_step = 0.02;
    m.safe_z = 3;
    m.sock_height = 4.5;
    m.sock_diameter = 6;
    m.head = {41, 51, 91};
    m.body_z = 28;
    m.body_lead_y = 26;
    m.duct_z = 5;
    m.duct_lead_y = 31;
    m.hotend_lead_y = 7;
    m.wiper = {1, 2, 3};
    m.kinematics = "corexy";
    m.start_gcode = "G28 ; start";
    m.end_gcode = "M84 ; end";
    m.layer_gcode = "; layer";
    m.change_filament_gcode = "; change";

    Filament& f = c.filament;
    f.name = "PETG";
    f.colour = "#123456";
    f.diameter = 2.85;
    f.density = 1.27;
    f.flow_ratio = 0.95;
    f.nozzle_temp = 230;
    f.nozzle_temp_first = 196;
    f.bed_temp = 70;
    f.bed_temp_first = 72;
    f.max_volumetric = 12;
    f.fan = 70;
    f.fan_first_layer = 35;
    // 0.7 sits between the retraction rules: xspeed cuts it to 0.4, while the quality presets keep
    // it because they only replace a length that is zero or less.
    f.retract = 0.7;
    f.retract_speed = 25;
    f.deretract_speed = 26;
    f.retract_min_travel = 1.5;
    f.retract_before_wipe = 0.6;
    f.wipe_distance = 1.25;
    f.extra_prime = 0.02;
    f.z_hop = 0.2;

    // The second filament is copied from the first, then three fields are changed. No preset case
    // writes to filaments, so any preset change to it fails the filaments comparison.
    Filament second = f;
    second.name = "TPU";
    second.retract = 0;
    second.fan = 90;
    c.filaments = {second};

    Print& p = c.print;
    p.layer_height = 0.24;
    p.first_layer_height = 0.3;
    p.walls = 7;
    p.top_layers = 9;
    p.bottom_layers = 8;
    p.infill = 0.33;
    p.infill_pattern = "honeycomb";
    p.infill_angle = 30;
    p.infill_spacing = 2.5;
    // Every preset stores its canonical name here, so "custom" must always be replaced.
    p.preset = "custom";
    p.support = true;
    p.support_density = 0.3;
    p.support_pattern = "normal";
    p.extra_extrude = 1.2;
    p.solid_angle = 12.5;
    p.width_outer = 0.3;
    p.width_inner = 0.61;
    p.width_infill = 0.62;
    p.width_first = 0.63;
    p.speed_outer = 301;
    p.speed_inner = 302;
    p.speed_solid = 303;
    p.speed_infill = 304;
    p.speed_top = 305;
    p.speed_first = 55;
    p.speed_travel = 306;
    p.accel = 5001;
    p.accel_outer = 5002;
    p.accel_first = 5003;
    p.accel_travel = 5004;
    p.seam = "rear";
    p.simplify = 0.011;
    p.arcs = false;
    p.arc_tolerance = 0.021;
    p.arc_min_radius = 0.5;
    p.combing = false;
    p.brim = 4;
    p.monotonic = false;
    p.infill_min_cells = 3;
    p.fuzzy_skin = 0.2;
    p.fuzzy_skin_point_dist = 0.9;
    p.adaptive_layers = true;
    p.adaptive_min = 0.07;
    p.adaptive_max = 0.29;
    p.adaptive_quality = 0.6;
    p.flush_volume = 99;
    p.slope = true;
    p.min_layer_time = 9;
    p.min_layer_speed = 7;
    p.cool_fan_boost = 0.5;
    p.small_perimeter = 15;
    p.small_perimeter_speed = 0.7;
    p.hush = false;
    p.variable_width = true;
    p.vww_min_frac = 0.5;
    p.vww_max_frac = 1.7;
    p.seaport = true;
    p.seaport_release_temp = 36;
    p.seaport_dwell = 301;
    p.seaport_beep = 2;
    p.seaport_speed = 9;
    p.seaport_accel = 301;
    // Per-object lists are included so that a preset which clears or resizes them shows up in the
    // print comparison.
    p.modifier_objects = {1};
    p.modifier_infill = 0.4;
    p.object_filaments = {0, 1};
    p.object_gap = 7;
    p.structing_one_layer = false;
    p.structing_bancross = 0.2;
    p.max_overhang = 50;
    p.max_bridge = 11;
    p.infill_ramp = true;
    p.structing = true;
    p.outer_wall_last = false;
    p.ironing = false;
    p.ironing_flow = 0.2;
    p.ironing_spacing = 0.25;
    p.ironing_speed = 35;
    p.plate_text = false;
    p.plate_text_string = "hello";
    p.plate_text_cap = 5;
    p.no_fun = true;
    p.turnaround_smooth = false;
    p.turnaround_span = 4;
    p.short_fill_len = 9;
    p.short_fill_flow_max = 1.5;
    p.smartvase = false;
    p.spiral_min_layers = 5;
    p.spiral_arcs = false;
    p.keep_xy = true;
    return c;
}

// The bundle every quality preset shares, for the odd profile (width_outer
// 0.3 gives four walls; its retraction of 0.7 is kept).
void expect_quality_bundle(Config& c, double layer, bool fine) {
    // Writes the expected values into c; it does not check them. Callers run it on the want copy.
    // The function leaves filament.retract alone because the odd profile's 0.7 is kept.
    Print& p = c.print;
    p.layer_height = layer;
    // 0.2 holds for both layers used here. The skins test shows that a 0.3 layer raises the first
    // layer to 0.3 instead.
    p.first_layer_height = 0.2;
    p.walls = 4;
    // The fine column matches the 0.12 layer and the coarse column matches 0.16. The skins test
    // shows these counts follow the layer height, not the preset name.
    p.top_layers = fine ? 8 : 6;
    p.bottom_layers = fine ? 6 : 5;
    p.infill = 0.15;
    p.infill_pattern = "gyroid";
    p.infill_spacing = 0;
    p.speed_outer = fine ? 80 : 110;
    p.speed_inner = fine ? 150 : 190;
    p.speed_solid = fine ? 140 : 180;
    p.speed_infill = fine ? 180 : 220;
    p.speed_top = fine ? 70 : 90;
    p.accel = 8000;
    p.accel_outer = fine ? 2000 : 3000;
    // simplify and arc_tolerance are tighter in the fine column, for example 0.003 against 0.004.
    p.simplify = fine ? 0.003 : 0.004;
    p.arc_tolerance = fine ? 0.006 : 0.008;
    p.monotonic = true;
    p.outer_wall_last = true;
    p.ironing = true;
    p.ironing_flow = 0.1;
    p.ironing_spacing = 0.15;
    p.ironing_speed = 30;
    p.min_layer_time = 6;
    Filament& f = c.filament;
    f.retract_speed = 30;
    f.deretract_speed = 30;
    f.retract_min_travel = 1;
    f.retract_before_wipe = 0.3;
    f.wipe_distance = 2;
    f.extra_prime = 0.04;
    f.z_hop = 0.4;
}

// Comparing each part on its own makes a failure name the part that differs, not just report that
// the configs differ.
void expect_same(const Config& got, const Config& want, const std::string& label) {
    EXPECT_TRUE(got.machine == want.machine) << label << ": machine";
    EXPECT_TRUE(got.filament == want.filament) << label << ": filament";
    EXPECT_TRUE(got.filaments == want.filaments) << label << ": filaments";
    EXPECT_TRUE(got.print == want.print) << label << ": print";
}

}  // namespace

// Each preset on the odd profile: exactly its fields change, to its values.
TEST(preset, each_preset_writes_its_fields_and_nothing_else) {
    // expect edits a copy of the starting profile into what apply_preset should produce from it.
    struct Case {
        const char* name;
        std::function<void(Config&)> expect;
    };
    const Case cases[] = {
        {"xspeed",
         [](Config& c) {
             Print& p = c.print;
             p.layer_height = 0.42;  // 0.6 mm nozzle
             p.first_layer_height = 0.42;
             p.walls = 1;
             p.top_layers = 1;
             p.bottom_layers = 1;
             p.infill = 0.05;
             p.infill_pattern = "grid";
             p.infill_spacing = 0;
             // Takes the machine's X max speed, which is 333 in the odd profile.
             p.speed_outer = p.speed_inner = p.speed_solid = p.speed_infill = p.speed_top = 333;
             p.speed_first = 60;
             p.speed_travel = 333;
             // Takes max_accel X, 9000; the Y value 7000 is never read.
             p.accel = p.accel_outer = p.accel_travel = 9000;
             // Half of 9000. The xspeed test shows that this half is capped at 6000.
             p.accel_first = 4500;
             p.simplify = 0.02;
             p.arc_tolerance = 0.05;
             p.arcs = true;
             p.combing = true;
             p.monotonic = false;
             p.adaptive_layers = false;
             p.slope = false;
             p.small_perimeter = 20;
             p.infill_min_cells = 0;
             p.fuzzy_skin = 0;
             p.variable_width = false;
             p.infill_ramp = false;
             p.structing = false;
             p.outer_wall_last = false;
             p.ironing = false;
             p.seam = "nearest";
             p.turnaround_smooth = true;
             p.preset = "xspeed";
             // Zero, where every other preset sets a positive minimum layer time.
             p.min_layer_time = 0;
             Filament& f = c.filament;
             // The odd profile's 0.7 is cut to 0.4; a length already at or below 0.4 would stay.
             f.retract = 0.4;
             f.retract_speed = 40;
             f.deretract_speed = 40;
             f.retract_min_travel = 3;
             f.retract_before_wipe = 0;
             f.wipe_distance = 0;
             f.z_hop = 0;
         }},
        {"speed",
         [](Config& c) {
             // speed and standard write only layers, skins, infill, four speeds and
             // min_layer_time. Flags, accelerations, travel and first-layer speeds, and all
             // filament fields stay as the odd profile had them.
             Print& p = c.print;
             p.layer_height = p.first_layer_height = 0.28;
             p.walls = 1;
             p.top_layers = 2;
             p.bottom_layers = 1;
             p.infill = 0.08;
             p.infill_pattern = "grid";
             p.infill_spacing = 0;
             p.speed_outer = p.speed_inner = p.speed_solid = p.speed_infill = 450;
             p.speed_top = 360;
             p.preset = "speed";
             p.min_layer_time = 2.5;
         }},
        {"standard",
         [](Config& c) {
             Print& p = c.print;
             p.layer_height = p.first_layer_height = 0.2;
             p.walls = 2;
             p.top_layers = 2;
             p.bottom_layers = 2;
             p.infill = 0.15;
             p.infill_pattern = "cubic";
             // standard is the only preset whose infill_spacing is not 0.
             p.infill_spacing = 1.6;
             p.speed_outer = p.speed_inner = p.speed_solid = p.speed_infill = 250;
             p.speed_top = 200;
             p.preset = "standard";
             p.min_layer_time = 4;
         }},
        {"quality",
         [](Config& c) {
             // quality is the coarse quality bundle plus its name, with nothing else changed.
             expect_quality_bundle(c, 0.16, false);
             c.print.preset = "quality";
         }},
        {"xquality",
         [](Config& c) {
             expect_quality_bundle(c, 0.12, true);
             c.print.preset = "xquality";
         }},
        {"quiet",
         [](Config& c) {
             // quiet starts from the coarse quality bundle at 0.16 and then replaces its speeds
             // and accelerations with lower ones.
             expect_quality_bundle(c, 0.16, false);
             Print& p = c.print;
             p.speed_outer = 60;
             p.speed_inner = 90;
             p.speed_solid = 90;
             p.speed_infill = 100;
             p.speed_top = 50;
             p.speed_first = 30;
             p.speed_travel = 150;
             p.accel = 1500;
             p.accel_outer = 1000;
             p.accel_first = 1000;
             p.accel_travel = 2000;
             p.turnaround_smooth = true;
             p.hush = true;
             p.preset = "quiet";
             Filament& f = c.filament;
             // The odd profile's fan is 70 and comes down to 50. The quiet test shows fans are
             // lowered to 50 only when above it; 30 and 0 stay.
             f.fan = 50;
             // 35 is already the odd value: a first-layer fan below 50 is left as it was.
             f.fan_first_layer = 35;
             // 230 drops by 10 to 220. In the quiet test's rows, 220 gives 210 and 195 gives 190,
             // but 180 is raised to 190, so 190 acts as a floor.
             f.nozzle_temp = 220;
             // 196 gives 195. The quiet test's rows (220 to 215, 198 and 150 to 195) show a drop
             // of 5 with a floor of 195.
             f.nozzle_temp_first = 195;
             // quiet is the only preset here that writes machine fields.
             Machine& m = c.machine;
             m.jerk = {8, 8};
             m.jerk_z = 1;
             m.jerk_e = 1.5;
             // Both axes of {9000, 7000} come down to 2000. The quiet test shows each axis is
             // lowered only when above 2000.
             m.max_accel = {2000, 2000};
         }},
    };
    for (const auto& c : cases) {
        // Presets write both values of these flags, so try both starting values.
        for (bool flip : {false, true}) {
            // Each pass builds a fresh profile, so the flips of one pass never carry into the next
            // case.
            Config before = odd_config();
            if (flip) {
                before.print.monotonic = !before.print.monotonic;
                before.print.outer_wall_last = !before.print.outer_wall_last;
                before.print.ironing = !before.print.ironing;
                // For speed and standard, which write none of these flags, the flipped pass checks
                // they are left alone whichever value they start with.
                before.print.hush = !before.print.hush;
                before.print.turnaround_smooth = !before.print.turnaround_smooth;
            }
            Config got = before;
            ASSERT_TRUE(apply_preset(got, c.name).ok()) << c.name;
            // want starts from the same, possibly flipped, profile. Every field the expectation
            // does not write must therefore come out of apply_preset unchanged.
            Config want = before;
            c.expect(want);
            expect_same(got, want, std::string(c.name) + (flip ? " (flipped)" : ""));
        }
    }
}

// Surrounding tabs, newlines and the trailing multibyte sequence in the last case are all trimmed,
// and case and hyphens in aliases do not matter.
TEST(preset, names_are_trimmed_lowered_and_aliased) {
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"xspeed", "xspeed"},   {"xdraft", "xspeed"},           {"Extra-Draft", "xspeed"},
        {"speed", "speed"},     {"DRAFT", "speed"},             {"standard", "standard"},
        {"std", "standard"},    {"  Quality  ", "quality"},     {"HQ", "quality"},
        {"xquality", "xquality"}, {"extra-quality", "xquality"}, {"quiet", "quiet"},
        {"silent", "quiet"},    {"\t\nspeed\xE3\x80\x80", "speed"},
    };
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        ASSERT_TRUE(apply_preset(cfg, c.given).ok()) << c.given;
        EXPECT_EQ(cfg.print.preset, c.stored) << c.given;
        // An alias does what its canonical name does.
        Config direct = make_default_config();
        ASSERT_TRUE(apply_preset(direct, c.stored).ok());
        // Whole-config equality with the canonical name shows an alias adds no other change.
        EXPECT_TRUE(cfg == direct) << c.given;
    }
}

// The error quotes the name after trimming and lowering, so "   " quotes an empty name and "TURBO"
// quotes "turbo".
TEST(preset, unknown_name_fails_and_changes_nothing) {
    const struct {
        const char* given;
        const char* named;
    } cases[] = {
        {"TURBO", "turbo"}, {"", ""}, {"   ", ""}, {"quality2", "quality2"},
        {"speed fast", "speed fast"}, {"\xC3\x89lite", "\xC3\x89lite"},  // only A-Z are lowered
    };
    for (const auto& c : cases) {
        const Config before = odd_config();
        Config cfg = before;
        Status s = apply_preset(cfg, c.given);
        ASSERT_FALSE(s.ok()) << c.given;
        EXPECT_EQ(s.error(), std::string("unknown preset ") + c.named +
                                 "; want one of xspeed, speed, standard, quality, xquality, quiet");
        // The odd profile is used so that a partial write before the name check would show as a
        // difference.
        EXPECT_TRUE(cfg == before) << c.given;
    }
}

// For each row, the layer is 0.7 times the nozzle (0.2 gives 0.14, 0.8 gives 0.56). accel_first is
// half the X acceleration up to 6000: 8000 gives 4000 and 10000 gives 5000.
TEST(preset, xspeed_follows_the_machine) {
    const struct {
        double nozzle, max_speed, max_accel;
        double layer, accel_first;
    } cases[] = {
        {0.4, 500, 12000, 0.28, 6000},  // the default A1
        {0.4, 500, 8000, 0.28, 4000},
        {0.4, 500, 16000, 0.28, 6000},  // half of A, but never above 6000
        {0.6, 300, 10000, 0.42, 5000},
        {0.2, 500, 12000, 0.14, 6000},
        {0.8, 500, 12000, 0.56, 6000},
    };
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        cfg.machine.nozzle = c.nozzle;
        cfg.machine.max_speed = {c.max_speed, 1};  // only X is read
        cfg.machine.max_accel = {c.max_accel, 1};
        ASSERT_TRUE(apply_preset(cfg, "xspeed").ok());
        const Print& p = cfg.print;
        EXPECT_DOUBLE_EQ(p.layer_height, c.layer) << c.nozzle;
        EXPECT_DOUBLE_EQ(p.first_layer_height, c.layer) << c.nozzle;
        for (double v : {p.speed_outer, p.speed_inner, p.speed_solid, p.speed_infill, p.speed_top,
                         p.speed_travel})
            EXPECT_EQ(v, c.max_speed);
        // The first-layer speed is a fixed 60, whatever the machine's limits.
        EXPECT_EQ(p.speed_first, 60);
        EXPECT_EQ(p.accel, c.max_accel);
        EXPECT_EQ(p.accel_outer, c.max_accel);
        EXPECT_EQ(p.accel_travel, c.max_accel);
        EXPECT_EQ(p.accel_first, c.accel_first);
    }
}

TEST(preset, retraction_rules_depend_on_the_old_length) {
    const struct {
        const char* preset;
        double before, after;
    } cases[] = {
        {"xspeed", 0.8, 0.4}, {"xspeed", 0.3, 0.3},   {"quality", 0, 0.8},
        {"quality", -1, 0.8}, {"quality", 1.2, 1.2},  {"xquality", 0, 0.8},
        {"quiet", 0, 0.8},    {"quiet", 0.5, 0.5},    {"speed", 0, 0}, {"standard", 3, 3},
    };
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        cfg.filament.retract = c.before;
        ASSERT_TRUE(apply_preset(cfg, c.preset).ok());
        EXPECT_EQ(cfg.filament.retract, c.after) << c.preset << " " << c.before;
    }
}

// Wall counts stay between 3 and 5. Widths of 0.24 and below give five, and widths of 0.48 and
// above give three. Zero and negative widths fall to five, while NaN falls to three.
TEST(preset, quality_walls_come_from_the_outer_width) {
    const struct {
        double width_outer;
        std::uint64_t walls;
    } cases[] = {
        {0.48, 3},  // 2.5 rounds up
        {0.3, 4}, {0.24, 5}, {0.2, 5}, {0.1, 5}, {0, 5}, {-1, 5}, {1.0, 3},
        {std::numeric_limits<double>::quiet_NaN(), 3},
    };
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        cfg.print.width_outer = c.width_outer;
        // Called directly rather than through apply_preset, so only the bundle runs and no name is
        // stored.
        apply_quality_settings(cfg, 0.16);
        EXPECT_EQ(cfg.print.walls, c.walls) << c.width_outer;
    }
}

TEST(preset, quality_skins_follow_the_layer_height) {
    const struct {
        double layer;
        double first;
        std::uint64_t top, bottom;
        double speed_outer;
    } cases[] = {
        {0.16, 0.2, 6, 5, 110}, {0.12, 0.2, 8, 6, 80},  {0.13, 0.2, 7, 6, 80},
        {0.3, 0.3, 5, 4, 110},  {0.05, 0.2, 18, 14, 80}, {0.17, 0.2, 6, 5, 110},  // rounded up
    };
    // The fine values (80 outer speed, more skins) apply to 0.12, 0.13 and 0.05 but not to 0.16,
    // 0.17 or 0.3. Skin counts grow as layers thin, reaching 18 top and 14 bottom at 0.05.
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        apply_quality_settings(cfg, c.layer);
        EXPECT_EQ(cfg.print.layer_height, c.layer);
        EXPECT_EQ(cfg.print.first_layer_height, c.first) << c.layer;
        EXPECT_EQ(cfg.print.top_layers, c.top) << c.layer;
        EXPECT_EQ(cfg.print.bottom_layers, c.bottom) << c.layer;
        EXPECT_EQ(cfg.print.speed_outer, c.speed_outer) << c.layer;
        EXPECT_EQ(cfg.print.preset, "");  // the bundle alone names no preset
    }
}

TEST(preset, quiet_softens_filament_and_machine) {
    const struct {
        double temp, temp_first, fan, fan_first;
        std::array<double, 2> max_accel;
        double want_temp, want_temp_first, want_fan, want_fan_first;
        std::array<double, 2> want_accel;
    } cases[] = {
        {220, 220, 100, 100, {12000, 12000}, 210, 215, 50, 50, {2000, 2000}},
        {195, 198, 30, 50, {1500, 20000}, 190, 195, 30, 50, {1500, 2000}},
        {180, 150, 0, 60, {2000, 1999}, 190, 195, 0, 50, {2000, 1999}},
    };
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        cfg.filament.nozzle_temp = c.temp;
        cfg.filament.nozzle_temp_first = c.temp_first;
        cfg.filament.fan = c.fan;
        cfg.filament.fan_first_layer = c.fan_first;
        cfg.machine.max_accel = c.max_accel;
        // Goes through the silent alias, which the names test shows is the same as quiet.
        ASSERT_TRUE(apply_preset(cfg, "silent").ok());
        EXPECT_EQ(cfg.filament.nozzle_temp, c.want_temp) << c.temp;
        EXPECT_EQ(cfg.filament.nozzle_temp_first, c.want_temp_first) << c.temp_first;
        EXPECT_EQ(cfg.filament.fan, c.want_fan) << c.fan;
        EXPECT_EQ(cfg.filament.fan_first_layer, c.want_fan_first) << c.fan_first;
        EXPECT_EQ(cfg.machine.max_accel, c.want_accel);
        // Jerk is set to 8 on both axes whatever it was before.
        EXPECT_EQ(cfg.machine.jerk, (std::array<double, 2>{8, 8}));
    }
}

TEST(preset, a_later_preset_replaces_the_stored_name) {
    Config cfg = make_default_config();
    ASSERT_TRUE(apply_preset(cfg, "quiet").ok());
    ASSERT_TRUE(apply_preset(cfg, "xspeed").ok());
    EXPECT_EQ(cfg.print.preset, "xspeed");
    // xspeed's 0 replaces the 6 that quiet's quality bundle left behind.
    EXPECT_EQ(cfg.print.min_layer_time, 0);
    // xspeed reads the machine limits quiet left behind.
    EXPECT_EQ(cfg.print.accel, 2000);
    // Half of quiet's 2000 X acceleration, well under the 6000 cap.
    EXPECT_EQ(cfg.print.accel_first, 1000);
    EXPECT_TRUE(cfg.print.hush);  // xspeed does not touch hush
}

// Only diameters from 0.2 to 1.0 are accepted: 0.19 and 1.01 fail, while 1.0 and 0.25 pass in the
// scaling test. The error prints the value in its shortest form, so 1e23 appears with all its
// digits.
TEST(preset, rescale_refuses_diameters_outside_the_range) {
    const struct {
        double d;
        const char* shown;
    } cases[] = {
        {0.19, "0.19"}, {1.01, "1.01"}, {0.1999999, "0.1999999"}, {1.5, "1.5"},
        {2, "2"},       {0, "0"},       {-0.4, "-0.4"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {1e23, "100000000000000000000000"},
    };
    for (const auto& c : cases) {
        const Config before = make_default_config();
        Config cfg = before;
        std::ostringstream log;
        Status s = rescale_to_nozzle(cfg, c.d, log);
        ASSERT_FALSE(s.ok()) << c.shown;
        EXPECT_EQ(s.error(), std::string(c.shown) +
                                 " mm is not a nozzle Quorvane will slice for. Bambu ship 0.2, "
                                 "0.4, 0.6 and 0.8");
        EXPECT_TRUE(cfg == before) << c.shown;
        // Nothing is logged when the call is refused.
        EXPECT_EQ(log.str(), "");
    }
}

TEST(preset, rescale_needs_an_old_diameter) {
    // A subnormal diameter is above zero, but the ratio to it overflows.
    for (double old : {0.0, -0.4, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), 1e-310,
                       std::numeric_limits<double>::denorm_min()}) {
        Config before = make_default_config();
        before.machine.nozzle = old;
        Config cfg = before;
        std::ostringstream log;
        Status s = rescale_to_nozzle(cfg, 0.6, log);
        ASSERT_FALSE(s.ok()) << old;
        EXPECT_EQ(s.error(), "the profile has no nozzle diameter to scale from");
        // Even with a valid new diameter, the print settings stay put when there is nothing to
        // scale from.
        EXPECT_EQ(cfg.print, before.print);
        // NaN never equals itself, so that row is matched with isnan instead.
        EXPECT_TRUE(cfg.machine.nozzle == old || (std::isnan(old) && std::isnan(cfg.machine.nozzle)));
        EXPECT_EQ(log.str(), "");
    }
    // The range check comes first.
    Config cfg = make_default_config();
    cfg.machine.nozzle = 0;
    EXPECT_EQ(rescale_to_nozzle(cfg, 5).error(),
              "5 mm is not a nozzle Quorvane will slice for. Bambu ship 0.2, 0.4, 0.6 and 0.8");
}

// The ratio is the new nozzle divided by the default 0.4. Each row's layer is 0.75 of the new
// nozzle when that is smaller (0.2 gives 0.15, 0.25 gives 0.1875) and stays 0.28 for 0.6 and 1.0.
TEST(preset, rescale_scales_widths_and_caps_layers) {
    const struct {
        double d;
        double ratio;
        double layer, first_layer;
        // The 0.25 row shows the log's fixed rounding: the nozzle is printed to one decimal as
        // 0.2, the ratio 0.625 as 0.62, and the layer 0.1875 as 0.19.
        const char* line;
    } cases[] = {
        {0.6, 1.5, 0.28, 0.28,
         "  nozzle 0.4 -> 0.6 mm, bead widths scaled by 1.50, layer 0.28 mm\n"},
        {0.2, 0.5, 0.15, 0.15,
         "  nozzle 0.4 -> 0.2 mm, bead widths scaled by 0.50, layer 0.15 mm\n"},
        {1.0, 2.5, 0.28, 0.28,
         "  nozzle 0.4 -> 1.0 mm, bead widths scaled by 2.50, layer 0.28 mm\n"},
        {0.25, 0.625, 0.1875, 0.1875,
         "  nozzle 0.4 -> 0.2 mm, bead widths scaled by 0.62, layer 0.19 mm\n"},
    };
    for (const auto& c : cases) {
        const Config before = make_default_config();
        Config cfg = before;
        std::ostringstream log;
        ASSERT_TRUE(rescale_to_nozzle(cfg, c.d, log).ok()) << c.d;
        EXPECT_EQ(log.str(), c.line);
        EXPECT_EQ(cfg.machine.nozzle, c.d);
        EXPECT_NEAR(cfg.print.width_outer, 0.48 * c.ratio, 1e-12);
        EXPECT_NEAR(cfg.print.width_inner, 0.51 * c.ratio, 1e-12);
        EXPECT_NEAR(cfg.print.width_infill, 0.51 * c.ratio, 1e-12);
        EXPECT_NEAR(cfg.print.width_first, 0.5 * c.ratio, 1e-12);
        EXPECT_NEAR(cfg.print.layer_height, c.layer, 1e-12);
        EXPECT_NEAR(cfg.print.first_layer_height, c.first_layer, 1e-12);
        // Nothing else moves.
        Config rest = cfg;
        rest.machine.nozzle = before.machine.nozzle;
        rest.print.width_outer = before.print.width_outer;
        rest.print.width_inner = before.print.width_inner;
        rest.print.width_infill = before.print.width_infill;
        rest.print.width_first = before.print.width_first;
        rest.print.layer_height = before.print.layer_height;
        rest.print.first_layer_height = before.print.first_layer_height;
        EXPECT_TRUE(rest == before) << c.d;
    }
}

TEST(preset, rescale_to_the_same_nozzle_is_silent) {
    Config before = make_default_config();
    before.print.layer_height = 0.35;  // above the 0.3 cap, and stays there
    Config cfg = before;
    std::ostringstream log;
    // A difference of 1e-10 counts as the same nozzle, so nothing is scaled or logged. Even the
    // 0.35 layer, which a real rescale would cap, stays.
    ASSERT_TRUE(rescale_to_nozzle(cfg, 0.4 + 1e-10, log).ok());
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(cfg.print, before.print);
    EXPECT_EQ(cfg.machine.nozzle, 0.4 + 1e-10);  // stored even when nothing scales
}

TEST(preset, smaller_nozzle_caps_then_snaps) {
    Config cfg = make_default_config();
    std::ostringstream log;
    // The rescale leaves both heights at 0.15. check_print_values then finds them above the 0.14
    // band top (0.7 of 0.2) and puts each onto the Z grid at 0.12, one note per height.
    ASSERT_TRUE(rescale_to_nozzle(cfg, 0.2, log).ok());
    const auto notes = check_print_values(cfg);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0],
              "layer_height 0.15 is over the 0.14 mm a 0.2 mm nozzle can lay; using 0.12. The "
              "printer refuses the file otherwise, and reports it as the nozzle being "
              "inconsistent");
    EXPECT_EQ(notes[1],
              "first_layer_height 0.15 is over the 0.14 mm a 0.2 mm nozzle can lay; using 0.12. "
              "The printer refuses the file otherwise, and reports it as the nozzle being "
              "inconsistent");
    EXPECT_DOUBLE_EQ(cfg.print.layer_height, 0.12);
    EXPECT_DOUBLE_EQ(cfg.print.first_layer_height, 0.12);
}

TEST(preset, default_profile_passes_the_checks) {
    const Config before = make_default_config();
    Config cfg = before;
    EXPECT_TRUE(check_print_values(cfg).empty());
    // The check writes into cfg, so equality with the untouched copy shows the defaults needed no
    // correction.
    EXPECT_TRUE(cfg == before);
}

// Numbers that are not finite never reach the writer: whatever field holds
// one is named. The command line's own table covers the values below zero;
// the pairs are checked here element by element.
TEST(preset, physical_values_must_be_finite) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values that must be above zero quote the offending value. Finite-only fields do not, and the
    // wiper and filaments messages name the element index.
    const struct {
        const char* label;
        std::function<void(Config&)> set;
        std::string error;
    } cases[] = {
        {"infinite diameter", [&](Config& c) { c.filament.diameter = inf; },
         "filament.diameter = inf cannot print: it must be a finite number above 0"},
        {"NaN speed", [&](Config& c) { c.print.speed_top = nan; },
         "print.speed_top = NaN cannot print: it must be a finite number above 0"},
        {"infinite angle", [&](Config& c) { c.print.infill_angle = -inf; },
         "print.infill_angle is not a finite number, and the printer cannot be given one"},
        {"NaN in the wiper", [&](Config& c) { c.machine.wiper[1] = nan; },
         "machine.wiper[1] is not a finite number, and the printer cannot be given one"},
        {"NaN in a second filament",
         [&](Config& c) {
             // Two filaments are appended so the bad value sits at index 1 and the message has to
             // carry that index.
             c.filaments.push_back(Filament{});
             c.filaments.push_back(Filament{});
             c.filaments[1].nozzle_temp = nan;
         },
         "filaments[1].nozzle_temp is not a finite number, and the printer cannot be given one"},
        {"infinite solid angle", [&](Config& c) { c.print.solid_angle = inf; },
         "print.solid_angle = inf cannot print: it must be a finite number"},
        // M201 X5000 Y0 would stop the Y axis.
        {"no Y acceleration", [&](Config& c) { c.machine.max_accel = {5000, 0}; },
         "machine.max_accel = 0 cannot print: it must be a finite number above 0"},
    };
    for (const auto& c : cases) {
        Config config = make_default_config();
        c.set(config);
        Status s = check_physical_values(config);
        ASSERT_FALSE(s.ok()) << c.label;
        EXPECT_EQ(s.error(), c.error) << c.label;
    }
    Config unset = make_default_config();
    // solid_angle is optional. With no value there is nothing to check, and the defaults otherwise
    // pass.
    unset.print.solid_angle.reset();
    EXPECT_TRUE(check_physical_values(unset).ok());
}

// For a 0.4 nozzle the band runs from 0.08 to 0.28, that is 0.2 and 0.7 of the nozzle, which
// matches the 0.8 row's 0.16 and the 0.6 row's 0.42. Values over the band go down onto the grid
// (0.42 to 0.40 with a 0.04 step). Values under it go up (0.08 to 0.14 with a 0.07 step).
TEST(preset, layer_heights_snap_to_the_z_step_inside_the_band) {
    const std::string refuses =
        ". The printer refuses the file otherwise, and reports it as the nozzle being "
        "inconsistent";
    const struct {
        double nozzle, z_step, layer;
        double stored;
        std::string note;  // empty: none
    } cases[] = {
        {0.4, 0.04, 0.3, 0.28,
         "layer_height 0.30 is over the 0.28 mm a 0.4 mm nozzle can lay; using 0.28" + refuses},
        {0.4, 0.04, 0.1, 0.12,
         "layer_height 0.100 is not a multiple of the 0.04 mm Z step; using 0.12"},
        {0.4, 0.04, 0.05, 0.08,
         "layer_height 0.05 is under the 0.08 mm a 0.4 mm nozzle can lay; using 0.08"},
        {0.4, 0.04, 0.0001, 0.08,
         "layer_height 0.00 is under the 0.08 mm a 0.4 mm nozzle can lay; using 0.08"},
        {0.4, 0.04, -1, 0.08,
         "layer_height -1.00 is under the 0.08 mm a 0.4 mm nozzle can lay; using 0.08"},
        {0.4, 0.04, 0.2, 0.2, ""},
        {0.4, 0.04, 0.2 + 5e-10, 0.2, ""},  // within the tolerance: snapped, no note
        {0.4, 0.04, 5, 0.28,
         "layer_height 5.00 is over the 0.28 mm a 0.4 mm nozzle can lay; using 0.28" + refuses},
        // The under value rounds up to the next step: 0.08 / 0.07 gives two steps.
        {0.4, 0.07, 0.01, 0.14,
         "layer_height 0.01 is under the 0.08 mm a 0.4 mm nozzle can lay; using 0.14"},
        // Zero steps count as one: 0.1 is inside the band, so only the grid note.
        {0.4, 0.1, 0.04, 0.1,
         "layer_height 0.040 is not a multiple of the 0.10 mm Z step; using 0.10"},
        // A step coarser than the band: the stored value is still one step.
        {0.4, 0.5, 0.2, 0.5,
         "layer_height 0.20 is over the 0.28 mm a 0.4 mm nozzle can lay; using 0.50" + refuses},
        {0.6, 0.04, 0.5, 0.4,
         "layer_height 0.50 is over the 0.42 mm a 0.6 mm nozzle can lay; using 0.40" + refuses},
        {0.8, 0.04, 0.1, 0.16,
         "layer_height 0.10 is under the 0.16 mm a 0.8 mm nozzle can lay; using 0.16"},
        // No usable step: clamp to the band only, never snap.
        {0.4, 0, 0.3, 0.28,
         "layer_height 0.30 is over the 0.28 mm a 0.4 mm nozzle can lay; using 0.28" + refuses},
        {0.4, 0, 0.05, 0.08,
         "layer_height 0.05 is under the 0.08 mm a 0.4 mm nozzle can lay; using 0.08"},
        {0.4, 0, 0.1, 0.1, ""},
        {0.4, -0.04, 0.13, 0.13, ""},
        {0.4, std::numeric_limits<double>::quiet_NaN(), 0.13, 0.13, ""},
        {0.4, std::numeric_limits<double>::infinity(), 0.13, 0.13, ""},
        {0.4, std::numeric_limits<double>::infinity(), 0.5, 0.28,
         "layer_height 0.50 is over the 0.28 mm a 0.4 mm nozzle can lay; using 0.28" + refuses},
        // A subnormal step: the step counts overflow, so no grid either.
        {0.4, 1e-320, 0.13, 0.13, ""},
        {0.4, 1e-320, 0.5, 0.28,
         "layer_height 0.50 is over the 0.28 mm a 0.4 mm nozzle can lay; using 0.28" + refuses},
    };
    for (const auto& c : cases) {
        for (bool first : {false, true}) {
            Config cfg = make_default_config();
            cfg.machine.nozzle = c.nozzle;
            cfg.machine.z_step = c.z_step;
            cfg.print.layer_height = c.nozzle * 0.4;  // inside the band
            cfg.print.first_layer_height = cfg.print.layer_height;
            // field refers to whichever height this pass tests, so each row runs against both
            // layer_height and first_layer_height.
            double& field = first ? cfg.print.first_layer_height : cfg.print.layer_height;
            field = c.layer;
            // Corrections happen in place, so the snapped value is read back through field
            // afterwards.
            auto notes = check_print_values(cfg);
            // The other height may get a grid note of its own; keep this one's.
            std::vector<std::string> mine;
            const std::string key = first ? "first_layer_height " : "layer_height ";
            for (const auto& n : notes)
                if (n.rfind(key, 0) == 0) mine.push_back(n);
            const std::string label = key + std::to_string(c.layer) + " z " + std::to_string(c.z_step);
            EXPECT_NEAR(field, c.stored, 1e-12) << label;
            if (c.note.empty()) {
                EXPECT_TRUE(mine.empty()) << label << ": " << (mine.empty() ? "" : mine[0]);
            } else {
                ASSERT_EQ(mine.size(), 1u) << label;
                // The notes for the first-layer height are the same text with "first_" in front.
                const std::string want = first ? "first_" + c.note : c.note;
                EXPECT_EQ(mine[0], want) << label;
            }
        }
    }
}

// Infill above 0.5 is set to 0.5 with a note. Zero and negative values pass without a note. The
// percentage uses the shortest round-trip form, so 0.55 prints as 55.00000000000001.
TEST(preset, infill_is_capped_at_half) {
    const struct {
        double infill, stored;
        const char* note;
    } cases[] = {
        {0.8, 0.5, "infill 80% is above the 50% ceiling; using 50%. Past that, add walls instead"},
        {0.55, 0.5,
         "infill 55.00000000000001% is above the 50% ceiling; using 50%. Past that, add walls "
         "instead"},
        {3, 0.5, "infill 300% is above the 50% ceiling; using 50%. Past that, add walls instead"},
        {1e21, 0.5,
         "infill 100000000000000000000000% is above the 50% ceiling; using 50%. Past that, add "
         "walls instead"},
        {0.5, 0.5, nullptr},
        {0, 0, nullptr},
        {-0.2, -0.2, nullptr},
    };
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        cfg.print.infill = c.infill;
        const auto notes = check_print_values(cfg);
        EXPECT_EQ(cfg.print.infill, c.stored) << c.infill;
        if (c.note) {
            ASSERT_EQ(notes.size(), 1u) << c.infill;
            EXPECT_EQ(notes[0], c.note);
        } else {
            EXPECT_TRUE(notes.empty()) << c.infill;
        }
    }
}

TEST(preset, notes_come_in_field_order) {
    Config cfg = make_default_config();
    cfg.print.infill = 0.9;
    cfg.print.layer_height = 0.1;
    cfg.print.first_layer_height = 0.3;
    // 0.9 infill is capped, 0.1 is snapped up to the grid at 0.12, and the 0.3 first layer is
    // brought down to 0.28, in that order.
    const auto notes = check_print_values(cfg);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].rfind("infill 90%", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1].rfind("layer_height 0.100 is not a multiple", 0), 0u) << notes[1];
    EXPECT_EQ(notes[2].rfind("first_layer_height 0.30 is over", 0), 0u) << notes[2];
    // A second pass finds nothing left to correct.
    EXPECT_TRUE(check_print_values(cfg).empty());
}

// Relative names are joined under profiles/, an absolute path comes back unchanged, and an empty
// name gives the bare folder.
TEST(preset, profile_path_joins_the_profiles_folder) {
    EXPECT_EQ(make_profile_path("Bambu Lab A1 0.4.json"), "profiles/Bambu Lab A1 0.4.json");
    EXPECT_EQ(make_profile_path("sub/x.json"), "profiles/sub/x.json");
    EXPECT_EQ(make_profile_path("/etc/x.json"), "/etc/x.json");
    EXPECT_EQ(make_profile_path(""), "profiles/");
}
