// G-code templates in the printer maker's placeholder style, and the
// variables our start, end and filament-change templates are given.
//
// Rendering takes three passes, each over the whole result of the one before:
//   1. whole-line blocks "{if cond}" ... ["{else}" ...] "{endif}", which do not
//      nest (the first "{endif}" closes the block; an inner if-line is text);
//   2. "{expression}" replaced by its value;
//   3. "[name]" replaced by the variable's value when it is set.
// The language has no errors: what does not parse is left as text, ignored or
// taken as 0, so rendering always succeeds. Output lines end in a line feed.
//
// Expressions: || and &&, one comparison (== != <= >= < >), + - * /, unary !
// and -, parentheses, "texts", numbers and names. A name followed by a digit
// index reads the name with that suffix (first_layer_print_min[0] reads
// first_layer_print_min_0); any other index is ignored. Names not set are 0.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "profile.hpp"

// A number or a text.
using TemplateValue = std::variant<double, std::string>;

// Variable names to values; rendering only reads it.
using TemplateVars = std::map<std::string, TemplateValue, std::less<>>;

std::string render_gcode_template(std::string_view text, const TemplateVars& vars);

// Evaluates one expression from its start; the rest after what parses is
// ignored.
TemplateValue eval_condition(std::string_view expression, const TemplateVars& vars);

// A text as itself; a number within 1e-9 of a whole one as that integer,
// any other with at most 5 decimals and no trailing zeros ("0.12346").
std::string format_template_value(const TemplateValue& value);

// Stores a text value under a name. Line breaks (CR and LF) are dropped from
// the value: texts from profiles or the server are written into G-code lines
// and must not start a line of their own.
void insert_template_var(TemplateVars& vars, std::string_view name, std::string_view value);

// The start or end template with the maker's variable names filled from the
// profile. First the placeholders {purge}, {temp_first}, {temp},
// {TEMP_TGT}, {bed_first}, {bed}, {first_h} and {lift} are replaced as plain
// text in that order, then the result is rendered. `plate_box` is min x,
// min y, max x, max y in mm; the end template gets an empty `purge_text`.
std::string expand_start_end_gcode(std::string_view text, const Config& config,
                                   std::string_view purge_text,
                                   const std::array<double, 4>& plate_box, double max_z);

// The machine's filament-change template rendered for a change from one tool
// to another (tool t uses filament slot t, see filament_for_slot).
std::string expand_change_filament_gcode(const Config& config, unsigned previous_tool,
                                         unsigned next_tool, double max_z);
