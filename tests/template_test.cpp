/*
 * Exercises the G-code template engine: how format_template_value prints values, how
 * eval_condition evaluates expressions, how render_gcode_template handles line-level
 * {if}/{else}/{endif} blocks and inline [name] and {expr} substitution, and how the Config-driven
 * expanders fill start, end and change-filament texts. Most tests build a table of input and
 * expected output and check each row with EXPECT_EQ, streaming the input so a failure names its
 * row. sample_vars supplies a shared variable set, start_of fixes the first-layer box and the
 * height, and expect_clean scans a rendered text for leftover template syntax.
 */
#include "template.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_support.hpp"

namespace {

using test_support::split_lines;

// Mixes numbers and texts, including an empty text, a zero and a NaN, so truthiness and formatting
// can be checked for each kind. The expression cases show that first_layer_print_min[0] reads the
// first_layer_print_min_0 entry and that [1], with no _1 entry, reads as 0.
TemplateVars sample_vars() {
    TemplateVars v;
    v["nozzle_temperature"] = 220.0;
    v["layer_z"] = 0.4;
    v["curr_bed_type"] = std::string("Textured PEI Plate");
    v["first_layer_print_min_0"] = 12.5;
    v["filament_type"] = std::string("PLA");
    v["empty"] = std::string();
    v["zero"] = 0.0;
    v["nan"] = std::numeric_limits<double>::quiet_NaN();
    return v;
}

}  // namespace

TEST(template, format_values) {
    struct Case {
        TemplateValue value;
        const char* text;
    };
    // Numbers round to five decimals with trailing zeros dropped (0.123456 gives 0.12346,
    // 2.9999999999 gives 3). Negative zero prints as 0, 1e30 clamps to the largest 64-bit integer,
    // and texts pass through unchanged.
    const Case cases[] = {
        {0.1, "0.1"},
        {2.25, "2.25"},
        {0.123456, "0.12346"},
        {220.0, "220"},
        {-3.0, "-3"},
        {2.9999999999, "3"},
        {-0.0, "0"},
        {1e30, "9223372036854775807"},
        // A printer cannot be given a number that is not finite.
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
        {std::string("Textured PEI Plate"), "Textured PEI Plate"},
    };
    for (const Case& k : cases) EXPECT_EQ(format_template_value(k.value), k.text);
}

TEST(template, expressions) {
    const TemplateVars vars = sample_vars();
    struct Case {
        const char* expression;
        const char* value;
    };
    // Unknown names and malformed input read as 0, and text after a complete expression is ignored
    // ("7 ) + 1" gives 7). Two texts compare as text, but a text against a number compares as a
    // number, so "10" == 10 holds. Numeric texts add as numbers, while a non-numeric text counts
    // as 0. NaN is true yet unequal to itself, and 0.1 + 0.2 == 0.3 holds, so equality is not
    // exact binary equality.
    const Case cases[] = {
        {"nozzle_temperature - 15", "205"},
        {"1/3", "0.33333"},
        {"2*0.5", "1"},
        {"1/0", "0"},
        {"2.9999999999", "3"},
        {"1 + 2 * 3 - 4 / 2", "5"},
        {"(1 + 2) * 3", "9"},
        {"(1 + 2 * 3", "7"},
        {"-2 * -3", "6"},
        {"--4", "4"},
        {"!0", "1"},
        {"!5", "0"},
        {"!empty", "1"},
        {"!filament_type", "0"},
        {"!nan", "0"},
        {"!!nan", "1"},
        {"\"10\" == 10", "1"},
        {"\"10\" == \"10.0\"", "0"},
        {"\"10\" != \"10.0\"", "1"},
        {"filament_type == \"PLA\"", "1"},
        {"filament_type", "PLA"},
        {"\"unclosed", "unclosed"},
        {"\"3\" + \"4\"", "7"},
        {"\"abc\" * 2", "0"},
        {"\"+2.5\" * 2", "5"},
        {"1 < 2 && 2 <= 2 && 3 > 2 && 3 >= 3", "1"},
        {"1 > 2 || 0", "0"},
        {"1 > 2 || zero || 4", "1"},
        {"0.1 + 0.2 == 0.3", "1"},
        {"first_layer_print_min[0]", "12.5"},
        {"first_layer_print_min[ 0 ]", "12.5"},
        {"first_layer_print_min[1]", "0"},
        {"filament_type[next_extruder]", "PLA"},
        {"filament_type[a[1]] == \"PLA\"", "1"},
        {"missing_name", "0"},
        {"[layer_z]", "0"},
        {"layer_z + 1", "1.4"},
        {"1.2.3", "0"},
        {".", "0"},
        {"", "0"},
        {"7 ) + 1", "7"},
        {"if a", "0"},
        {"  2\n+\n3  ", "5"},
        {"nan == nan", "0"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(format_template_value(eval_condition(k.expression, vars)), k.value)
            << k.expression;
}

// A million open parentheses or a million '!' must come back as 0 instead of crashing, while
// ordinary nesting still evaluates.
TEST(template, deep_nesting_reads_as_zero_without_exhausting_the_stack) {
    const TemplateVars vars;
    const std::string deep(1000000, '(');
    EXPECT_EQ(format_template_value(eval_condition(deep + "1", vars)), "0");
    const std::string nots(1000000, '!');
    EXPECT_EQ(format_template_value(eval_condition(nots, vars)), "0");
    EXPECT_EQ(format_template_value(eval_condition("((((1+2))))*2", vars)), "6");
}

TEST(template, blocks) {
    const TemplateVars vars = sample_vars();
    struct Case {
        const char* label;
        const char* text;
        const char* rendered;
    };
    // Block directives count only on a line of their own, with surrounding whitespace allowed. A
    // text condition is true even when it is "0", and an empty condition is false. Blocks do not
    // nest: an inner {if a} line renders as its expression value 0, the first {endif} closes the
    // outer block, and the second {endif} becomes a stray line that also renders as 0. An unclosed
    // block runs to the end of the text. CRLF becomes LF, and every output line ends with a line
    // feed.
    const Case cases[] = {
        {"then", "a\n{if curr_bed_type==\"Textured PEI Plate\"}\nb\n{else}\nc\n{endif}\nd\n",
         "a\nb\nd\n"},
        {"else", "a\n{if curr_bed_type==\"Cool Plate\"}\nb\n{else}\nc\n{endif}\nd\n",
         "a\nc\nd\n"},
        {"if 0 without else", "{if 0}\nb\n{endif}\nd\n", "d\n"},
        {"missing name is false", "{if missing_name}\nb\n{else}\nc\n{endif}\n", "c\n"},
        {"a text is true", "{if \"0\"}\nb\n{endif}\n", "b\n"},
        {"indented block lines", "  {if 1}  \nb\n\t{else} \nc\n {endif}\n", "b\n"},
        {"second else dropped", "{if 0}\nb\n{else}\nc\n{else}\nd\n{endif}\n", "c\nd\n"},
        {"no nesting", "{if 1}\n{if a}\nb\n{endif}\nc\n{endif}\n", "0\nb\nc\n0\n"},
        {"stray endif", "{endif}\n", "0\n"},
        {"unclosed runs to the end", "{if 0}\nb\nc", ""},
        {"unclosed then", "{if 1}\nb\nc", "b\nc\n"},
        {"crlf", "a\r\n{if 1}\r\nb\r\n{endif}\r\nc\r\n", "a\nb\nc\n"},
        {"no final line feed", "M104 S[nozzle_temperature]", "M104 S220\n"},
        {"empty template", "", ""},
        {"blank line kept", "a\n\nb\n", "a\n\nb\n"},
        {"{if } is a line", "{if }\nb\n{endif}\n", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(render_gcode_template(k.text, vars), k.rendered) << k.label;
}

TEST(template, expressions_and_variables_in_text) {
    const TemplateVars vars = sample_vars();
    struct Case {
        const char* text;
        const char* rendered;
    };
    // A [name] is replaced only when its trimmed contents name a known variable; otherwise the
    // brackets stay. For [[layer_z]] only the inner pair is replaced. A {…} is evaluated up to the
    // first closing brace, so in {{3} the contents "{3" evaluate to 0, giving "120". Inside
    // braces, [layer_z] is an expression that reads as 0, and unmatched braces stay as text.
    const Case cases[] = {
        {"M104 S[nozzle_temperature]", "M104 S220\n"},
        {"M104 S{nozzle_temperature - 15}", "M104 S205\n"},
        {"[unknown_thing] [ x y ] [] [ layer_z ]", "[unknown_thing] [ x y ] [] 0.4\n"},
        {"[[layer_z]]", "[0.4]\n"},
        {"[ [layer_z]", "[ 0.4\n"},
        {"{layer_z + 1} {[layer_z]}", "1.4 0\n"},
        {"; 220\xC2\xB0" "C { unclosed", "; 220\xC2\xB0" "C { unclosed\n"},
        {"a } b { c", "a } b { c\n"},
        {"{1}{2}{{3}", "120\n"},
        {"[curr_bed_type] [filament_type]", "Textured PEI Plate PLA\n"},
        {"G1 X[first_layer_print_min_0", "G1 X[first_layer_print_min_0\n"},
    };
    for (const Case& k : cases) EXPECT_EQ(render_gcode_template(k.text, vars), k.rendered) << k.text;

    // Long runs of unmatched brackets stay as they are.
    const std::string many(200000, '[');
    // Only the last '[' has a matching ']', and its blank contents name nothing, so the whole line
    // is left as it is.
    EXPECT_EQ(render_gcode_template(many + " ]", vars), many + " ]\n");
}

namespace {

// The first-layer box as min x, min y, max x, max y. The cases below derive from it: the size is
// 110−10 by 140−20 = 100x120, and the centre y is (20+140)/2 = 80.
const std::array<double, 4> kBox{10, 20, 110, 140};

std::string start_of(const Config& c, std::string_view text, std::string_view purge = "") {
    // The 30 is the value read back as max_layer_z, so {max_layer_z + 0.4} gives 30.4.
    return expand_start_end_gcode(text, c, purge, kBox, 30);
}

// Accepts an optional minus, at least one digit, then optionally a dot and any number of digits,
// and nothing after that. "12." passes, while "-", ".5" and "1e3" fail.
bool is_number_text(std::string_view s) {
    std::size_t k = 0;
    if (k < s.size() && s[k] == '-') ++k;
    const std::size_t digits = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k == digits) return false;
    if (k < s.size() && s[k] == '.') {
        ++k;
        while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    }
    return k == s.size();
}

// The faults a rendered template must not show: braces or set-looking
// bracket names left over, "0" lines from block syntax, temperature
// commands without their number.
void expect_clean(const std::string& rendered) {
    EXPECT_EQ(rendered.find('{'), std::string::npos);
    EXPECT_EQ(rendered.find('}'), std::string::npos);
    EXPECT_EQ(rendered.find('\r'), std::string::npos);
    for (const std::string& line : split_lines(rendered)) {
        SCOPED_TRACE(line);
        EXPECT_NE(line, "0");
        const std::size_t open = line.find('[');
        if (open != std::string::npos) {
            const std::size_t close = line.find(']', open);
            EXPECT_EQ(close, std::string::npos);
        }
        for (const char* command : {"M104 ", "M109 ", "M140 ", "M190 "}) {
            if (line.rfind(command, 0) != 0) continue;
            // Drops the four-letter command and its space, leaving text that must start with S.
            const std::string rest = line.substr(5);
            ASSERT_EQ(rest.substr(0, 1), "S");
            // The number runs from just after the S up to the first space or semicolon. With
            // neither present, the npos length takes the rest of the line.
            const std::size_t end = rest.find_first_of(" ;");
            EXPECT_TRUE(is_number_text(rest.substr(1, end == std::string::npos ? end : end - 1)));
        }
    }
}

}  // namespace

TEST(template, start_end_placeholders_and_variables) {
    Config c = make_default_config();
    // Placeholders in braces such as {first_h} and {lift} print three decimals, unlike
    // format_template_value; lift is 1 above the default first-layer height of 0.280.
    EXPECT_EQ(start_of(c, "{temp_first} {temp} {TEMP_TGT} {bed_first} {bed} {first_h} {lift}"),
              "220 220 220 65 65 0.280 1.280\n");
    // TEMP_TGT follows nozzle_temp_first, so setting 231 changes both {temp_first} and [TEMP_TGT].
    c.filament.bed_temp = 62.5;
    c.filament.nozzle_temp_first = 231;
    EXPECT_EQ(start_of(c, "M140 S{bed} M104 S{temp_first} M104 S[TEMP_TGT]"),
              "M140 S62.5 M104 S231 M104 S231\n");

    struct Case {
        const char* text;
        const char* rendered;
    };
    Config d = make_default_config();
    // [bed_temperature] is not a defined name and stays literal. The flush_temperatures[0] entry
    // reads as 0.
    const Case cases[] = {
        {"[curr_bed_type]", "Textured PEI Plate"},
        {"[bed_temperature]", "[bed_temperature]"},
        {"[outer_wall_volumetric_speed]", "32"},
        {"{first_layer_print_min[0]},{first_layer_print_min[1]}", "10,20"},
        {"{first_layer_print_size[0]}x{first_layer_print_size[1]}", "100x120"},
        {"{first_layer_center_no_wipe_tower[1]}", "80"},
        {"{max_layer_z + 0.4}", "30.4"},
        {"{nozzle_temperature_initial_layer[initial_no_support_extruder]}", "220"},
        {"{filament_type[initial_no_support_extruder]}", "PLA"},
        {"{flush_volumetric_speeds[initial_extruder]} {flush_temperatures[0]}", "32 0"},
        {"[nozzle_diameter] [spiral_mode] [print_sequence]", "0.4 0 all_at_once"},
        {"{if !spiral_mode && print_sequence != \"by object\"}\nyes\n{endif}", "yes"},
        {"[bed_temperature_initial_layer_single]", "65"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(start_of(d, k.text), std::string(k.rendered) + "\n") << k.text;

    // outer_wall_volumetric_speed follows speed_outer: the default gives 32 and 100 gives 13.44.
    d.print.speed_outer = 100;
    EXPECT_EQ(start_of(d, "[outer_wall_volumetric_speed]"), "13.44\n");

    // The purge text goes in first; the end template gets none.
    EXPECT_EQ(start_of(d, "a\n{purge}\nb\n", "G1 X120 E15 F1200"), "a\nG1 X120 E15 F1200\nb\n");
    EXPECT_EQ(start_of(d, "a\n{purge}\nb\n"), "a\n\nb\n");
}

TEST(template, change_filament_variables) {
    Config c = make_default_config();
    Filament second;
    second.name = "PETG";
    second.nozzle_temp = 250;
    second.nozzle_temp_first = 255;
    second.max_volumetric = 12;
    c.filaments.push_back(second);
    c.print.flush_volume = 140;
    c.machine.change_filament_gcode =
        "[filament_type] [new_filament_temp] [old_filament_temp] "
        "{nozzle_temperature_initial_layer[next_extruder]} "
        "[next_extruder] [previous_extruder] [initial_extruder]\n"
        "{flush_length_1} {flush_length_2} [flush_length] "
        "{flush_volumetric_speeds[next_extruder]/2.4053*60}\n"
        "[x_after_toolchange] [y_after_toolchange] [z_after_toolchange] "
        "{retraction_distances_when_cut[previous_extruder]} [old_retract_length_toolchange]\n"
        "[initial_layer_acceleration] [default_acceleration] [layer_z] [max_layer_z]";
    // The change goes from tool 0 to tool 1, the PETG entry. flush_length and flush_length_1 both
    // take flush_volume (140), while flush_length_2 is 0. The last number on the second line is 12
    // (PETG's max_volumetric) / 2.4053 × 60 = 299.33896.
    EXPECT_EQ(expand_change_filament_gcode(c, 0, 1, 12.5),
              "PETG 250 220 255 1 0 1\n"
              "140 0 140 299.33896\n"
              "128 128 15.5 18 2\n"
              "3000 12000 12.5 12.5\n");
    // Tool 3 has no filament of its own: the first one's values.
    EXPECT_EQ(split_lines(expand_change_filament_gcode(c, 1, 3, 1))[0], "PLA 220 250 220 3 1 3");
    // A negative flush volume reads as 0 for all three flush lengths.
    c.print.flush_volume = -5;
    EXPECT_EQ(split_lines(expand_change_filament_gcode(c, 0, 1, 1))[1].substr(0, 6), "0 0 0 ");
}

// A filament name with a line break would otherwise start a G-code line of
// its own wherever a template writes the name.
TEST(template, text_values_never_break_a_line) {
    // CR and LF are removed from text values in start, change-filament and plain renders alike, so
    // the injected M104 joins the name's line.
    Config c = make_default_config();
    c.filament.name = "PLA\r\nM104 S300\n";
    EXPECT_EQ(start_of(c, "M117 Filament [filament_type]\n{filament_type}"),
              "M117 Filament PLAM104 S300\nPLAM104 S300\n");
    c.filaments.push_back(c.filament);
    c.machine.change_filament_gcode = "; load [filament_type]";
    EXPECT_EQ(expand_change_filament_gcode(c, 0, 1, 1), "; load PLAM104 S300\n");

    TemplateVars vars;
    insert_template_var(vars, "name", "a\nb\rc");
    EXPECT_EQ(render_gcode_template("[name]", vars), "abc\n");
}

TEST(template, built_in_texts_render_cleanly) {
    Config c = make_default_config();
    const std::string start = start_of(c, c.machine.start_gcode, "G1 X120 E15 F1200");
    expect_clean(start);
    EXPECT_NE(start.find("\nG1 X120 E15 F1200\n"), std::string::npos);
    const std::string end = start_of(c, c.machine.end_gcode);
    expect_clean(end);

    // Tools 4 and 255 have no filament entry, so the loop also covers the fallback to the first
    // filament's values.
    c.filaments.push_back(Filament{});
    c.filaments.back().name = "PETG";
    c.filaments.back().nozzle_temp = 250;
    for (unsigned previous : {0u, 1u})
        for (unsigned next : {0u, 1u, 4u, 255u}) {
            SCOPED_TRACE(std::to_string(previous) + " -> " + std::to_string(next));
            expect_clean(expand_change_filament_gcode(c, previous, next, 20));
        }
    const std::string change = expand_change_filament_gcode(c, 0, 1, 20);
    // Tool 1 is the added PETG entry, so its 250 must reach the M109 line.
    EXPECT_NE(change.find("M109 S250"), std::string::npos);
}
