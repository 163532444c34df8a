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
