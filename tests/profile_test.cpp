/*
 * Checks the profile module end to end: built-in defaults, deep copies, filament slot lookup,
 * plate slot counting, JSON writing in compact and indented form, and reading back from text, from
 * a parsed value tree and from a file. Text goes through parse_profile, which reports errors with
 * line and column, while parse_json followed by read_config_from_value works on a tree and reports
 * the same kinds of error without positions. make_config_value must build the same tree that
 * parsing the compact text gives. Error cases compare whole messages, so any change in wording or
 * position counting shows up here.
 */
#include "profile.hpp"

#include <gtest/gtest.h>

#include <limits>

// The last two checks tie the whole machine and print records to their own factories, so the
// config factory cannot drift from them while the single field checks still pass.
TEST(profile, built_in_profile_holds_the_a1_defaults) {
    Config c = make_default_config();
    EXPECT_EQ(c.machine.name, "Bambu Lab A1 0.4");
    EXPECT_EQ(c.machine.nozzle, 0.4);
    EXPECT_EQ(c.machine.bed, (std::array<double, 2>{256, 256}));
    EXPECT_EQ(c.machine.wiper, (std::vector<double>{-28.5, -48.2, 254, 5}));
    EXPECT_EQ(c.machine.layer_gcode, "M991 S0 P{layer}");
    EXPECT_EQ(c.machine.start_gcode, a1_start_gcode());
    EXPECT_EQ(c.machine.end_gcode, a1_end_gcode());
    EXPECT_EQ(c.machine.change_filament_gcode, a1_change_filament_gcode());
    EXPECT_EQ(c.filament.name, "PLA");
    EXPECT_EQ(c.filament.colour, "");
    EXPECT_EQ(c.filament.flow_ratio, 0.98);
    EXPECT_TRUE(c.filaments.empty());
    EXPECT_EQ(c.print.layer_height, 0.28);
    EXPECT_EQ(c.print.walls, 1u);
    // An absent solid angle is what the indented writer shows as null.
    EXPECT_FALSE(c.print.solid_angle.has_value());
    EXPECT_EQ(c.print.plate_text_string, "auto");
    EXPECT_EQ(c.print.spiral_min_layers, 4u);
    EXPECT_EQ(c.machine, make_default_machine());
    EXPECT_EQ(c.print, make_default_print());
}

// Each kind of container is changed in the copy: a string, a vector of doubles, a vector of
// records and a vector of integers. The original must keep all its values, so clone_config has to
// copy deeply rather than share storage.
TEST(profile, clone_is_independent) {
    Config a = make_default_config();
    a.filaments.push_back(Filament{});
    a.print.object_filaments = {0, 1};
    Config b = clone_config(a);
    b.machine.start_gcode += "; changed";
    b.machine.wiper.push_back(1);
    b.filaments[0].name = "PETG";
    b.print.object_filaments[1] = 7;
    b.print.infill_pattern = "gyroid";
    EXPECT_EQ(a.machine.start_gcode, a1_start_gcode());
    EXPECT_EQ(a.machine.wiper.size(), 4u);
    EXPECT_EQ(a.filaments[0].name, "PLA");
    EXPECT_EQ(a.print.object_filaments[1], 1u);
    EXPECT_EQ(a.print.infill_pattern, "grid");
}

// Addresses are compared, not names, so filament_for_slot must return a reference into the config,
// never a copy.
TEST(profile, filament_slots_fall_back_to_the_first_filament) {
    Config c = make_default_config();
    // With no extra filaments, slot 0 and every higher slot answer with the main filament.
    EXPECT_EQ(&filament_for_slot(c, 0), &c.filament);
    EXPECT_EQ(&filament_for_slot(c, 1), &c.filament);
    c.filaments.push_back(Filament{});
    c.filaments[0].name = "PETG";
    // One extra filament: slot 1 maps to filaments[0], and slot 2 is past the end, so it falls
    // back to the main one.
    EXPECT_EQ(filament_for_slot(c, 1).name, "PETG");
    EXPECT_EQ(&filament_for_slot(c, 2), &c.filament);

    // With three extra filaments, slot n takes entry n - 1.
    c.filaments.assign(3, Filament{});
    for (std::size_t i = 0; i < 3; ++i) c.filaments[i].name = "F" + std::to_string(i);
    for (std::size_t slot = 1; slot <= 3; ++slot)
        EXPECT_EQ(&filament_for_slot(c, slot), &c.filaments[slot - 1]) << slot;
    // Slot 4 is one past the three extras, so it falls back like slot 2 did earlier.
    EXPECT_EQ(&filament_for_slot(c, 4), &c.filament);
}

// The expected count is one more than the largest slot in use. An object's slot is the low byte of
// its entry, and the painted highest_tool counts too. Worked through: {255, 259} gives slots 255
// and 3, so 256 slots; {5} with tool 1 gives max(5, 1) + 1 = 6. An empty list with tool 0 still
// needs one slot.
TEST(profile, plate_slots_cover_every_object_and_every_tool) {
    // Every bit is set, so the low byte is 255 and the count reaches its ceiling of 256.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* label;
        std::vector<std::uint64_t> object_filaments;
        std::uint8_t highest_tool;
        std::size_t slots;
    };
    const Case cases[] = {
        {"no objects listed", {}, 0, 1},
        {"largest entry counts", {0, 2, 1}, 0, 3},
        {"one object on slot 1", {1}, 0, 2},
        {"256 is tool 0", {256}, 0, 1},
        {"low byte of the largest number", {kMax}, 0, 256},
        {"low byte, not the value, decides", {255, 256 + 3}, 0, 256},
        {"painted tools with no list", {}, 2, 3},
        {"tools beyond the list", {0, 1}, 4, 5},
        {"list beyond the tools", {5}, 1, 6},
        {"highest tool possible", {}, 255, 256},
    };
    // The label is streamed into the failure so a broken row can be named.
    for (const Case& c : cases)
        EXPECT_EQ(count_plate_slots(c.object_filaments, c.highest_tool), c.slots) << c.label;
}

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

// Keys of the object at the given indentation, in written order.
std::vector<std::string> keys_at_indent(const std::string& text, std::size_t indent) {
    std::vector<std::string> keys;
    std::istringstream in(text);
    std::string line;
    // Exactly indent spaces and then a quote: a deeper line has another space where the quote
    // should be, so it fails the compare.
    const std::string prefix = std::string(indent, ' ') + "\"";
    while (std::getline(in, line)) {
        // compare also returns non-zero for lines shorter than the prefix, so blank lines and
        // closing brackets are skipped.
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        // The key ends at the next quote, which holds for the plain field names the profile
        // writes.
        auto end = line.find('"', prefix.size());
        keys.push_back(line.substr(prefix.size(), end - prefix.size()));
    }
    return keys;
}

// The machine field names in the order the writer emits them, 29 in all. The same list,
// backticked, is the "expected one of" tail of unknown-field messages.
const std::vector<std::string> kMachineKeys = {
    "name", "nozzle", "bed", "height", "max_accel", "max_speed", "max_speed_z", "max_speed_e",
    "max_accel_z", "max_accel_e", "jerk", "jerk_z", "jerk_e", "z_step", "safe_z", "sock_height",
    "sock_diameter", "head", "body_z", "body_lead_y", "duct_z", "duct_lead_y", "hotend_lead_y",
    "wiper", "kinematics", "start_gcode", "end_gcode", "layer_gcode", "change_filament_gcode"};

// The 20 filament fields in written order. A positional array with 21 values overruns this list.
const std::vector<std::string> kFilamentKeys = {
    "name", "colour", "diameter", "density", "flow_ratio", "nozzle_temp", "nozzle_temp_first",
    "bed_temp", "bed_temp_first", "max_volumetric", "fan", "fan_first_layer", "retract",
    "retract_speed", "deretract_speed", "retract_min_travel", "retract_before_wipe",
    "wipe_distance", "extra_prime", "z_hop"};

// The 89 print fields in written order. smartvase is at index 85, so inserting "spiral" at 86 puts
// the alias right after it, as unknown-field messages list it.
const std::vector<std::string> kPrintKeys = {
    "layer_height", "first_layer_height", "walls", "top_layers", "bottom_layers", "infill",
    "infill_pattern", "infill_angle", "infill_spacing", "preset", "support", "support_density",
    "support_pattern", "extra_extrude", "solid_angle", "width_outer", "width_inner",
    "width_infill", "width_first", "speed_outer", "speed_inner", "speed_solid", "speed_infill",
    "speed_top", "speed_first", "speed_travel", "accel", "accel_outer", "accel_first",
    "accel_travel", "seam", "simplify", "arcs", "arc_tolerance", "arc_min_radius", "combing",
    "brim", "monotonic", "infill_min_cells", "fuzzy_skin", "fuzzy_skin_point_dist",
    "adaptive_layers", "adaptive_min", "adaptive_max", "adaptive_quality", "flush_volume",
    "slope", "min_layer_time", "min_layer_speed", "cool_fan_boost", "small_perimeter",
    "small_perimeter_speed", "hush", "variable_width", "vww_min_frac", "vww_max_frac", "seaport",
    "seaport_release_temp", "seaport_dwell", "seaport_beep", "seaport_speed", "seaport_accel",
    "modifier_objects", "modifier_infill", "object_filaments", "object_gap",
    "structing_one_layer", "structing_bancross", "max_overhang", "max_bridge", "infill_ramp",
    "structing", "outer_wall_last", "ironing", "ironing_flow", "ironing_spacing",
    "ironing_speed", "plate_text", "plate_text_string", "plate_text_cap", "no_fun",
    "turnaround_smooth", "turnaround_span", "short_fill_len", "short_fill_flow_max", "smartvase",
    "spiral_min_layers", "spiral_arcs", "keep_xy"};

// Wraps each name in backticks and joins them with ", ". For example {"a", "b"} gives `a`, `b`,
// and an empty list gives an empty string.
std::string backticked(std::vector<std::string> keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "`" : ", `") + k + "`";
    return out;
}

// A profile with something other than the default in every kind of field.
Config unusual_config() {
    Config c = make_default_config();
    // A quote, a backslash and non-ASCII bytes must all be escaped on write and come back
    // unchanged.
    c.machine.name = "Test \"quoted\" \\ name \xC2\xB0";
    c.machine.nozzle = 0.6;
    // 1e16 takes the exponent form "1e+16" when written.
    c.machine.bed = {220.5, 1e16};
    // 1e-6 and 0.00001 take the two small-number forms: exponent for the first, plain decimal for
    // the second.
    c.machine.head = {1e-6, 0.00001, -3};
    c.machine.wiper = {1, 2, 3};
    // A newline, a tab and a control byte inside G-code must survive escaping.
    c.machine.start_gcode = "G28\nM104 S{temp}\t; tab\x01";
    c.filament.colour = "#FF8800";
    c.filaments.push_back(Filament{});
    c.filaments.back().name = "PETG";
    c.filaments.back().z_hop = 0.4;
    // The largest 64-bit unsigned value. It must be written as an integer, because a larger
    // literal is read as a float and refused.
    c.print.walls = 18446744073709551615u;
    // Negative zero is written as "-0.0", so its sign is part of the text.
    c.print.solid_angle = -0.0;
    c.print.modifier_objects = {3};
    c.print.object_filaments = {0, 1, 1};
    c.print.smartvase = false;
    c.print.preset = "fast";
    // 0.1 + 0.2 is not the double nearest 0.3, so a writer that rounds to fewer digits would not
    // give the same value back.
    c.print.layer_height = 0.1 + 0.2;
    return c;
}

// Folds a result into one string, so success and an exact message compare in a single EXPECT_EQ.
std::string error_of(const Result<Config>& r) { return r.ok() ? "OK" : r.error(); }

// Sets `out` to `head`, then `count` copies of `fill`, then `tail`. The
// hostile inputs are 100 MB each: one buffer, refilled when each case runs,
// keeps only one alive and saves touching fresh memory every time.
void fill_text(std::string& out, std::string_view head, std::size_t count, char fill, std::string_view tail) {
    out.clear();
    // Reserving the final size first means appending count bytes never regrows the buffer.
    out.reserve(head.size() + count + tail.size());
    out.append(head);
    out.append(count, fill);
    out.append(tail);
}

// The file sits under the test temp directory with a fixed prefix. Binary mode keeps the bytes
// untranslated, and the temporary stream closes and flushes at the end of its statement, before
// the path is returned.
std::string temp_file(const std::string& name, const std::string& bytes) {
    std::string path = ::testing::TempDir() + "profile_test_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace

TEST(profile, default_profile_written_indented) {
    std::string text = write_config_json_pretty(make_default_config());
    // The fixed prefix pins two-space indentation, the key/value spacing, ".0" on whole doubles
    // and one array element per line.
    EXPECT_EQ(text.substr(0, 121),
              "{\n  \"machine\": {\n    \"name\": \"Bambu Lab A1 0.4\",\n    \"nozzle\": 0.4,\n"
              "    \"bed\": [\n      256.0,\n      256.0\n    ],\n    \"hei");
    // At two spaces only the four section keys appear. filaments is empty, so it adds no keys one
    // level down.
    EXPECT_EQ(keys_at_indent(text, 2),
              (std::vector<std::string>{"machine", "filament", "filaments", "print"}));
    // At four spaces the machine, filament and print fields run together in written order.
    std::vector<std::string> fields = keys_at_indent(text, 4);
    std::vector<std::string> want = kMachineKeys;
    want.insert(want.end(), kFilamentKeys.begin(), kFilamentKeys.end());
    want.insert(want.end(), kPrintKeys.begin(), kPrintKeys.end());
    EXPECT_EQ(fields, want);
    for (const char* piece : {
             "\n    \"max_accel\": [\n      12000.0,\n      12000.0\n    ],\n",
             "\n    \"z_step\": 0.04,\n",
             "\n    \"wiper\": [\n      -28.5,\n      -48.2,\n      254.0,\n      5.0\n    ],\n",
             "\n    \"layer_gcode\": \"M991 S0 P{layer}\",\n",
             "\n  \"filaments\": [],\n",
             "\n    \"colour\": \"\",\n",
             "\n    \"walls\": 1,\n",
             "\n    \"solid_angle\": null,\n",
             "\n    \"modifier_objects\": [],\n",
             "\n    \"smartvase\": true,\n",
             "\n    \"keep_xy\": false\n  }\n}",
         })
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // The alias is never written; only "smartvase" appears.
    EXPECT_EQ(text.find("\"spiral\""), std::string::npos);
    // The indented text ends at the closing brace with no newline after it.
    EXPECT_NE(text.back(), '\n');
}

TEST(profile, compact_form_has_no_white_space_outside_strings) {
    Config c = make_default_config();
    // The default G-code texts would add spaces. Shortened to single letters, the spaces left come
    // only from known strings.
    c.machine.start_gcode = "a";
    c.machine.end_gcode = "b";
    c.machine.change_filament_gcode = "c";
    std::string text = write_config_json(c);
    EXPECT_EQ(text.substr(0, 71),
              "{\"machine\":{\"name\":\"Bambu Lab A1 0.4\",\"nozzle\":0.4,\"bed\":[256.0,256.0],");
    EXPECT_NE(text.find("\"filaments\":[],\"print\":{\"layer_height\":0.28,"), std::string::npos);
    std::string outside = text;
    std::erase(outside, ' ');
    // Three spaces in the machine name and two in layer_gcode make five; any space outside a
    // string would break the count.
    EXPECT_EQ(outside.size() + 5, text.size());  // the blanks of the name and layer_gcode
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Large values use a signed exponent, 1e-6 uses an unsigned one, 0.00001 stays decimal, whole
// numbers keep ".0", negative zero keeps its sign, and NaN and infinities become null.
TEST(profile, numbers_are_written_in_the_profile_format) {
    struct Case { double nozzle; const char* want; } cases[] = {
        {1e16, "\"nozzle\":1e+16,"}, {1e-6, "\"nozzle\":1e-6,"}, {0.00001, "\"nozzle\":0.00001,"},
        {1, "\"nozzle\":1.0,"}, {-0.0, "\"nozzle\":-0.0,"}, {NAN, "\"nozzle\":null,"},
        {-INFINITY, "\"nozzle\":null,"},
    };
    for (const auto& c : cases) {
        Config cfg = make_default_config();
        cfg.machine.nozzle = c.nozzle;
        EXPECT_NE(write_config_json(cfg).find(c.want), std::string::npos) << c.want;
    }
}

TEST(profile, written_profiles_read_back_equal) {
    // Each config goes three ways: compact text, indented text, and a tree built from the compact
    // text.
    for (const Config& c : {make_default_config(), unusual_config()}) {
        auto compact = parse_profile(write_config_json(c));
        ASSERT_TRUE(compact.ok()) << compact.error();
        EXPECT_EQ(*compact, c);
        auto pretty = parse_profile(write_config_json_pretty(c));
        ASSERT_TRUE(pretty.ok()) << pretty.error();
        EXPECT_EQ(*pretty, c);
        // Confirms the input really holds a negative zero, since an equality check cannot tell it
        // from positive zero.
        EXPECT_TRUE(std::signbit(*unusual_config().print.solid_angle));
        auto tree = parse_json(write_config_json(c));
        ASSERT_TRUE(tree.ok());
        auto from_tree = read_config_from_value(*tree);
        ASSERT_TRUE(from_tree.ok()) << from_tree.error();
        EXPECT_EQ(*from_tree, c);
    }
}

// A non-finite value in a required number field is written as null, and null is then refused on
// read. The optional solid angle accepts null and reads it as absent.
TEST(profile, non_finite_numbers_are_written_as_null_and_refused_on_read) {
    Config c = make_default_config();
    c.machine.wiper = {1, INFINITY};
    c.print.solid_angle = NAN;
    std::string text = write_config_json(c);
    EXPECT_NE(text.find("\"wiper\":[1.0,null]"), std::string::npos);
    EXPECT_NE(text.find("\"solid_angle\":null"), std::string::npos);
    auto back = parse_profile(text);
    ASSERT_FALSE(back.ok());
    // The refusal comes from the wiper's null element; the null solid angle beside it is accepted.
    EXPECT_EQ(back.error().substr(0, 36), "invalid type: null, expected f64 at ");

    Config only_angle = make_default_config();
    only_angle.print.solid_angle = INFINITY;
    auto angle_back = parse_profile(write_config_json(only_angle));
    ASSERT_TRUE(angle_back.ok());
    // Infinity in the optional angle does not survive a round trip: it comes back as absent.
    EXPECT_FALSE(angle_back->print.solid_angle.has_value());
}

TEST(profile, missing_keys_and_values_take_their_defaults) {
    const Config defaults = make_default_config();
    // A section may be an object or an array, and either one empty gives all defaults. White space
    // around the profile is allowed.
    for (const char* text : {"{}", "[]", " \n{ } ", "{\"machine\": {}, \"print\": []}"}) {
        auto c = parse_profile(text);
        ASSERT_TRUE(c.ok()) << text;
        EXPECT_EQ(*c, defaults) << text;
    }

    auto nozzle = parse_profile(R"({"machine": {"nozzle": 0.6}})");
    ASSERT_TRUE(nozzle.ok());
    Config want = defaults;
    want.machine.nozzle = 0.6;
    EXPECT_EQ(*nozzle, want);

    // The array form fills fields in written order: the first element is the name, the second the
    // colour.
    auto petg = parse_profile(R"({"filament": ["PETG"], "filaments": [{"name": "PETG"}, ["ABS", "#000000"]]})");
    ASSERT_TRUE(petg.ok()) << petg.error();
    EXPECT_EQ(petg->filament.name, "PETG");
    EXPECT_EQ(petg->filament.nozzle_temp, 220);
    ASSERT_EQ(petg->filaments.size(), 2u);
    EXPECT_EQ(petg->filaments[0].name, "PETG");
    EXPECT_EQ(petg->filaments[0].density, 1.24);
    EXPECT_EQ(petg->filaments[1].colour, "#000000");

    // One value in a print array sets only the first print field, layer_height.
    auto print = parse_profile(R"({"print": [0.2]})");
    ASSERT_TRUE(print.ok());
    Print want_print = make_default_print();
    want_print.layer_height = 0.2;
    EXPECT_EQ(print->print, want_print);

    // An integer is accepted for a double field, the solid angle takes a plain number, "spiral"
    // sets smartvase, and string values keep their letter case.
    auto values = parse_profile(R"({"print": {"layer_height": 1, "solid_angle": 30, "spiral": false,
        "modifier_objects": [1, 2], "infill_pattern": "Grid", "walls": 3}})");
    ASSERT_TRUE(values.ok()) << values.error();
    EXPECT_EQ(values->print.layer_height, 1.0);
    EXPECT_EQ(values->print.solid_angle, 30.0);
    EXPECT_FALSE(values->print.smartvase);
    EXPECT_EQ(values->print.modifier_objects, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(values->print.infill_pattern, "Grid");
    EXPECT_EQ(values->print.walls, 3u);
    std::string written = write_config_json(*values);
    EXPECT_NE(written.find("\"smartvase\":false"), std::string::npos);
    EXPECT_EQ(written.find("\"spiral\""), std::string::npos);

    auto escaped_key = parse_profile(R"({"machine": {"n\u006fzzle": 0.8, "wiper": [1, 2, 3, 4, 5]}})");
    ASSERT_TRUE(escaped_key.ok());
    EXPECT_EQ(escaped_key->machine.nozzle, 0.8);
    EXPECT_EQ(escaped_key->machine.wiper.size(), 5u);
}

TEST(profile, record_errors_have_exact_messages) {
    const std::string machine_keys = backticked(kMachineKeys);
    std::vector<std::string> print_names = kPrintKeys;
    // Unknown print keys list the alias too, right after smartvase.
    print_names.insert(print_names.begin() + 86, "spiral");
    // Twenty-one values against the 20 filament fields: "PETG", an empty colour, eighteen 1s and a
    // final 2.
    std::string filament21 = R"({"filament": ["PETG", "")";
    for (int i = 0; i < 18; ++i) filament21 += ", 1";
    filament21 += ", 2]}";
    // The 89 default values in order, then one more.
    std::string print90 = R"({"print": [)";
    {
        std::string pretty = write_config_json_pretty(make_default_config());
        std::istringstream in(pretty.substr(pretty.find("\"print\"")));
        std::string line;
        // Skips the line that holds the "print" key itself.
        std::getline(in, line);
        // Stops at the first line that is not a four-space field, which is the closing brace of
        // the print object.
        while (std::getline(in, line) && line.compare(0, 5, "    \"") == 0) {
            // Takes the text after the key's colon and space and drops the trailing comma, so the
            // values can be rejoined as one array.
            std::string value = line.substr(line.find("\": ") + 3);
            if (value.back() == ',') value.pop_back();
            print90 += value + ",";
        }
        // The extra value makes 90 against 89 fields. Its column is print90.size() - 5, the start
        // of "true" before the closing "]}".
        print90 += "true]}";
    }

    struct Case { std::string text; std::string want; } cases[] = {
        // unknown and duplicate keys
        {R"({"machine": {"Nozzle": 1}})",
         "unknown field `Nozzle`, expected one of " + machine_keys + " at line 1 column 21"},
        {R"({"print": {"Walls": 1}})",
         "unknown field `Walls`, expected one of " + backticked(print_names) + " at line 1 column 18"},
        {R"({"prints": 1})",
         "unknown field `prints`, expected one of `machine`, `filament`, `filaments`, `print` at line 1 column 9"},
        // Control characters in an echoed key are escaped, so the message stays one whole line.
        {R"({"print": {"a\u0000b": 1}})",
         "unknown field `a\\0b`, expected one of " + backticked(print_names) + " at line 1 column 21"},
        {R"({"x\t\n\u001f\u007f\"\\": 1})",
         "unknown field `x\\t\\n\\u{1f}\\u{7f}\"\\`, expected one of `machine`, `filament`, `filaments`, `print` at line 1 column 24"},
        {R"({"print": {}, "print": x})", "duplicate field `print` at line 1 column 21"},
        {R"({"print": {"smartvase": true, "spiral": false}})", "duplicate field `smartvase` at line 1 column 38"},
        {R"({"print": {"spiral": true, "spiral": false}})", "duplicate field `smartvase` at line 1 column 35"},
        {R"({"print": {"layer_height": 1, "layer_height": 2}})", "duplicate field `layer_height` at line 1 column 44"},
        // wrong kinds
        {R"({"machine": {"nozzle": null}})", "invalid type: null, expected f64 at line 1 column 27"},
        {R"({"machine": {"nozzle": "0.4"}})", "invalid type: string \"0.4\", expected f64 at line 1 column 28"},
        {R"({"machine": {"nozzle": true}})", "invalid type: boolean `true`, expected f64 at line 1 column 27"},
        {R"({"machine": {"nozzle": [1]}})", "invalid type: sequence, expected f64 at line 1 column 23"},
        {R"({"machine": {"name": {}}})", "invalid type: map, expected a string at line 1 column 21"},
        {R"({"machine": {"name": 2.5}})", "invalid type: floating point `2.5`, expected a string at line 1 column 24"},
        {R"({"machine": {"bed": 5}})", "invalid type: integer `5`, expected an array of length 2 at line 1 column 21"},
        {R"({"machine": {"head": "x"}})", "invalid type: string \"x\", expected an array of length 3 at line 1 column 24"},
        {R"({"machine": {"wiper": false}})", "invalid type: boolean `false`, expected a sequence at line 1 column 27"},
        {R"({"machine": 1})", "invalid type: integer `1`, expected struct Machine at line 1 column 13"},
        {R"({"filament": "PLA"})", "invalid type: string \"PLA\", expected struct Filament at line 1 column 18"},
        {R"({"filaments": {}})", "invalid type: map, expected a sequence at line 1 column 14"},
        {R"({"filaments": [1]})", "invalid type: integer `1`, expected struct Filament at line 1 column 16"},
        {R"({"print": 5})", "invalid type: integer `5`, expected struct Print at line 1 column 11"},
        {R"({"print": null})", "invalid type: null, expected struct Print at line 1 column 14"},
        {R"("profile")", "invalid type: string \"profile\", expected struct Config at line 1 column 9"},
        {R"({"print": {"walls": 3.0}})", "invalid type: floating point `3.0`, expected usize at line 1 column 23"},
        {R"({"print": {"walls": 3e0}})", "invalid type: floating point `3.0`, expected usize at line 1 column 23"},
        {R"({"print": {"walls": -1}})", "invalid value: integer `-1`, expected usize at line 1 column 22"},
        {R"({"print": {"walls": "3"}})", "invalid type: string \"3\", expected usize at line 1 column 23"},
        {R"({"print": {"support": 1}})", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
        {R"({"print": {"solid_angle": false}})", "invalid type: boolean `false`, expected f64 at line 1 column 31"},
        {R"({"print": {"modifier_objects": [1.5]}})", "invalid type: floating point `1.5`, expected usize at line 1 column 35"},
        {R"({"print": {"modifier_objects": 3}})", "invalid type: integer `3`, expected a sequence at line 1 column 32"},
        {R"({"print": {"layer_height": null}})", "invalid type: null, expected f64 at line 1 column 31"},
        // lengths and trailing values
        {R"({"machine": {"bed": [1]}})", "invalid length 1, expected an array of length 2 at line 1 column 22"},
        {R"({"machine": {"head": []}})", "invalid length 0, expected an array of length 3 at line 1 column 22"},
        {R"({"machine": {"bed": [1, 2, 3]}})", "trailing characters at line 1 column 28"},
        {R"({"machine": {"bed": [1, 2,]}})", "trailing comma at line 1 column 27"},
        {filament21, "trailing characters at line 1 column 81"},  // at the 21st value,
        {print90, "trailing characters at line 1 column " + std::to_string(print90.size() - 5)},
        {R"([{}, {}, [], {}, {}])", "trailing characters at line 1 column 18"},
        {R"([{}, {}, [], {}, ])", "trailing comma at line 1 column 18"},
        {R"({"filaments": [{},]})", "trailing comma at line 1 column 19"},
        // after the profile
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{}\n,", "trailing characters at line 2 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"print": {"walls": 1,}})", "trailing comma at line 1 column 23"},
    };
    // Every case compares the whole message, key list and position included.
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_profile(c.text)), c.want) << c.text;
}

// Keys in a tree come out in sorted order, so with "zeta" before "alpha" the error names alpha,
// and with walls and arcs the arcs error wins. Lengths too long are reported as "fewer elements"
// rather than trailing characters. No message carries a position.
TEST(profile, tree_readers_check_sorted_keys_without_positions) {
    struct Case { std::string tree; std::string want; } cases[] = {
        {R"({"print": {"zeta": 1, "alpha": 2}})", "unknown field `alpha`"},
        {R"({"print": {"walls": 3.0, "arcs": 1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"print": {"spiral": true, "smartvase": true}})", "duplicate field `smartvase`"},
        {R"({"print": {"walls": -1}})", "invalid value: integer `-1`, expected usize"},
        {R"({"machine": {"bed": [1, 2, 3]}})", "invalid length 3, expected fewer elements in array"},
        {R"({"machine": {"bed": [1]}})", "invalid length 1, expected an array of length 2"},
        {R"({"filament": ["PETG", "", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]})",
         "invalid length 21, expected fewer elements in array"},
        {R"([{}, {}, [], {}, {}])", "invalid length 5, expected fewer elements in array"},
        {R"({"filaments": [{"name": 1}]})", "invalid type: integer `1`, expected a string"},
        {R"({"print": 5})", "invalid type: integer `5`, expected struct Print"},
        {R"(null)", "invalid type: null, expected struct Config"},
    };
    for (const auto& c : cases) {
        auto tree = parse_json(c.tree);
        ASSERT_TRUE(tree.ok()) << c.tree;
        auto read = read_config_from_value(*tree);
        std::string got = read.ok() ? "OK" : read.error();
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.tree;
        // Only the start of an unknown-field message is pinned; every other message must match in
        // full.
        if (c.want.rfind("unknown field", 0) != 0) {
            EXPECT_EQ(got, c.want) << c.tree;
        }
    }

    // A tree also accepts the alias, a null solid angle and a short wiper.
    auto ok = parse_json(R"({"machine": {"wiper": [1, 2, 3]}, "print": {"spiral": false, "solid_angle": null}})");
    ASSERT_TRUE(ok.ok());
    auto read = read_config_from_value(*ok);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->machine.wiper, (std::vector<double>{1, 2, 3}));
    EXPECT_FALSE(read->print.smartvase);
}

TEST(profile, print_objects_in_text_and_in_a_tree) {
    Print want = make_default_print();
    want.walls = 3;
    want.smartvase = false;
    // Text: a print object read in place, with the position of a repeated key.
    auto p = parse_profile(R"({"print": {"walls": 3, "spiral": false}})");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->print, want);
    auto dup = parse_profile(R"({"print": {"walls": 3, "walls": 4}})");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), "duplicate field `walls` at line 1 column 30");

    // Tree: an object node only.
    struct Case { std::string tree, want; } cases[] = {
        {R"({"walls": 3, "spiral": false})", "OK"},
        {R"({"spiral": false, "smartvase": true})", "duplicate field `smartvase`"},
        {R"({"walls": 3.0})", "invalid type: floating point `3.0`, expected usize"},
        {R"(null)", "invalid type: null, expected struct Print"},
    };
    for (const auto& c : cases) {
        // Each print object is wrapped under a "print" key before it is parsed.
        auto tree = parse_json(R"({"print": )" + c.tree + "}");
        ASSERT_TRUE(tree.ok()) << c.tree;
        auto got = read_config_from_value(*tree);
        EXPECT_EQ(got.ok() ? "OK" : got.error(), c.want) << c.tree;
        if (got.ok()) {
            EXPECT_EQ(got->print, want) << c.tree;
        }
    }
}

TEST(profile, value_tree_matches_the_written_profile) {
    // The tree is built from the records; parsing the compact text is the
    // reference for every field kind, null places included.
    Config odd = make_default_config();
    odd.machine.name = "Mine \"quoted\"\n";
    // NaN and infinity must become null in both the built tree and the parsed text.
    odd.machine.height = std::numeric_limits<double>::quiet_NaN();
    odd.machine.bed = {0.1, -0.0};
    odd.machine.head = {1e16, 1.5e-7, 0};
    odd.machine.wiper = {1, std::numeric_limits<double>::infinity(), -2.5};
    odd.filament.colour = "#00FF00";
    odd.filaments = {Filament{}, Filament{}};
    odd.filaments[1].name = "PETG";
    odd.filaments[1].z_hop = 0.4;
    odd.print.walls = std::numeric_limits<std::uint64_t>::max();
    odd.print.solid_angle = 30.0;
    odd.print.modifier_objects = {0, 2};
    odd.print.support = true;
    Config empty_wiper = make_default_config();
    empty_wiper.machine.wiper.clear();
    empty_wiper.print.solid_angle = -std::numeric_limits<double>::infinity();
    const Config plain = make_default_config();
    for (const Config* c : std::initializer_list<const Config*>{&plain, &odd, &empty_wiper}) {
        auto reference = parse_json(write_config_json(*c));
        ASSERT_TRUE(reference.ok()) << reference.error();
        // On failure the built tree is written out so it can be compared with the text by eye.
        EXPECT_TRUE(make_config_value(*c) == *reference) << write_json(make_config_value(*c));
    }

    // Texts go in as they are, so bytes that are no UTF-8 still make a tree
    // that reads back.
    Config stray = make_default_config();
    // Invalid UTF-8 bytes and an embedded NUL go into the tree unchanged and read back equal.
    stray.print.plate_text_string = "\xFF\xC0";
    stray.filament.name = std::string("a\0b", 3);
    auto back = read_config_from_value(make_config_value(stray));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, stray);
}

// Keys match byte for byte, so "Spiral" and "Print" are unknown and an empty key is echoed as ``.
// A wrong kind for a whole section names the record it expected.
TEST(profile, keys_and_expected_records_in_messages) {
    // "spiral" is the other name of smartvase; keys match byte for byte.
    auto named = parse_profile(
        R"({"print": {"spiral": true}, "machine": {"change_filament_gcode": "G1"}, "filament": {"z_hop": 0.5}})");
    ASSERT_TRUE(named.ok()) << named.error();
    EXPECT_TRUE(named->print.smartvase);
    EXPECT_EQ(named->machine.change_filament_gcode, "G1");
    EXPECT_EQ(named->filament.z_hop, 0.5);
    struct Case {
        std::string text, want;  // the message's start
    } cases[] = {
        {R"({"print": {"Spiral": true}})", "unknown field `Spiral`, expected one of `layer_height`"},
        {R"({"filament": {"": 1}})", "unknown field ``, expected one of `name`"},
        {R"({"Print": {}})", "unknown field `Print`, expected one of `machine`"},
        {R"(null)", "invalid type: null, expected struct Config"},
        {R"({"machine": 1})", "invalid type: integer `1`, expected struct Machine"},
        {R"({"filament": true})", "invalid type: boolean `true`, expected struct Filament"},
        {R"({"print": "x"})", "invalid type: string \"x\", expected struct Print"},
    };
    for (const Case& c : cases) {
        auto got = parse_profile(c.text);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error().substr(0, c.want.size()), c.want) << c.text;
    }
}

// load_profile puts the path and ": " before every message, including the operating system's
// message for a missing file.
TEST(profile, load_profile_puts_the_path_in_front) {
    std::string good = temp_file("good.json", R"({"machine": {"nozzle": 0.6}})");
    auto c = load_profile(good);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->machine.nozzle, 0.6);

    struct Case { std::string name, bytes, want_after_path; } cases[] = {
        {"empty.json", "", "EOF while parsing a value at line 1 column 0"},
        {"bom.json", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"bad_utf8.json", "{\"machine\": {\"name\": \"\xC0\xAF\"}}", "stream did not contain valid UTF-8"},
        {"dup.json", "{\n  \"print\": {},\n  \"print\": {}\n}", "duplicate field `print` at line 3 column 9"},
    };
    for (const auto& k : cases) {
        std::string path = temp_file(k.name, k.bytes);
        EXPECT_EQ(error_of(load_profile(path)), path + ": " + k.want_after_path) << k.name;
    }
    std::string missing = ::testing::TempDir() + "profile_test_no_such_file.json";
    EXPECT_EQ(error_of(load_profile(missing)), missing + ": No such file or directory (os error 2)");
}

// Each hostile input ends in a single message. Deep nesting stops at the first array found where a
// string is expected, so depth never builds up. Digits beyond the range of a double are out of
// range. A value beyond 64 bits is read as a float and refused. Long echoed strings are cut to 200
// characters plus "...".
TEST(profile, hostile_profiles_give_one_clear_message) {
    const std::size_t big = 100'000'000;
    const std::string cut = std::string(200, 'x') + "...";
    // Each text is head + count x fill + tail, built only when its case runs.
    struct Case {
        std::string label, head;
        std::size_t count;
        char fill;
        std::string tail, want;
    } cases[] = {
        {"deep arrays", "", 100'000, '[', "", "invalid type: sequence, expected a string at line 1 column 2"},
        {"deep filaments", "{\"filaments\": ", 100'000, '[', "",
         "invalid type: sequence, expected a string at line 1 column 16"},
        {"huge number", "{\"machine\": {\"nozzle\": 1e999999999999}}", 0, 0, "",
         "number out of range at line 1 column 37"},
        {"long digits", "{\"machine\": {\"nozzle\": ", big, '7', "}}",
         "number out of range at line 1 column " + std::to_string(23 + big)},
        {"huge unsigned", "{\"print\": {\"walls\": 99999999999999999999}}", 0, 0, "",
         "invalid type: floating point `1e+20`, expected usize at line 1 column 40"},
        {"nul in key", std::string("{\"mach\0ine\": {}}", 16), 0, 0, "",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"nul outside", std::string("{}\0", 3), 0, 0, "", "trailing characters at line 1 column 3"},
        {"nul first", std::string("\0", 1), 0, 0, "", "expected value at line 1 column 1"},
        {"bad utf8 in string", "{\"machine\": {\"name\": \"\xFF\"}}", 0, 0, "",
         "invalid unicode code point at line 1 column 23"},
        {"100 MB string as profile", "\"", big, 'x', "\"",
         "invalid type: string \"" + cut + "\", expected struct Config at line 1 column " +
             std::to_string(big + 2)},
        {"100 MB unknown key", "{\"", big, 'x', "\": 1}",
         "unknown field `" + cut + "`, expected one of `machine`, `filament`, `filaments`, `print` at line 1 column " +
             std::to_string(big + 3)},
        {"unterminated 100 MB string", "{\"machine\": {\"name\": \"", big, 'x', "",
         "EOF while parsing a string at line 1 column " + std::to_string(22 + big)},
    };
    std::string text;
    // One buffer is refilled for each case in turn, so only one large input exists at a time.
    for (const auto& c : cases) {
        fill_text(text, c.head, c.count, c.fill, c.tail);
        EXPECT_EQ(error_of(parse_profile(text)), c.want) << c.label;
    }

    // A 100 MB name is still accepted when the string is closed; only its echo in messages is cut.
    fill_text(text, "{\"machine\": {\"name\": \"", big, 'x', "\"}}");
    auto long_text = parse_profile(text);
    ASSERT_TRUE(long_text.ok());
    EXPECT_EQ(long_text->machine.name.size(), big);
}

// Bed widths of 180 and 181 count as mini; 181.5 and the built-in 256 do not. A name containing
// "mini" in any letter case counts whatever the bed, but "min i" does not, and a NaN width with no
// such name is not mini.
TEST(profile, a1_mini_by_bed_or_name) {
    const struct {
        double bed_x;
        const char* name;
        bool mini;
    } cases[] = {
        {256, "Bambu Lab A1 0.4", false},
        {180, "Bambu Lab A1 0.4", true},
        {181, "Anything", true},
        {181.5, "Bambu Lab A1", false},
        {256, "Bambu Lab A1 mini 0.4", true},
        {256, "BAMBU LAB A1 MINI", true},
        {350, "Mini", true},
        {256, "", false},
        {256, "min i", false},
        {std::numeric_limits<double>::quiet_NaN(), "X1 Carbon", false},
    };
    for (const auto& c : cases) {
        Machine m = make_default_machine();
        m.bed = {c.bed_x, 400};  // Y is not looked at
        m.name = c.name;
        EXPECT_EQ(is_a1_mini(m), c.mini) << c.bed_x << " " << c.name;
    }
}
