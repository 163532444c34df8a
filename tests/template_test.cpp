#include "template.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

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
    const Case cases[] = {
        {0.1, "0.1"},
        {2.25, "2.25"},
        {0.123456, "0.12346"},
        {220.0, "220"},
        {-3.0, "-3"},
        {2.9999999999, "3"},
        {-0.0, "0"},
        {1e30, "9223372036854775807"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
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
    EXPECT_EQ(render_gcode_template(many + " ]", vars), many + " ]\n");
}
