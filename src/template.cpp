// Template rendering: if-blocks, brace expressions and bracket variables (see
// template.hpp), and the variables of the start, end and filament-change
// templates. Each pass is one left-to-right scan, linear in its input.
#include "template.hpp"

#include <cmath>
#include <cstdint>

#include "text.hpp"

namespace {

// Unary operators and parentheses recurse; a template from a profile must
// not be able to exhaust the stack, so deeper nesting reads as 0.
constexpr int kMaxDepth = 200;

// The six whitespace characters of the C locale, compared by value so the result never depends on
// the current locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

// Returns a view into `s` without copying; an all-space or empty input gives an empty view.
std::string_view trim_space(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Text reads as a decimal number, and text that parse_double rejects reads as 0. A single leading
// '+' is dropped, so "+2.5" reads as 2.5, but "+-3" and "++3" keep their '+'.
double as_number(const TemplateValue& v) {
    if (const double* d = std::get_if<double>(&v)) return *d;
    std::string_view s = std::get<std::string>(v);
    // A leading '+' is standard decimal syntax that from_chars does not take.
    if (s.size() > 1 && s[0] == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
    double out = 0;
    return parse_double(s, out) ? out : 0.0;
}

// Text is true when non-empty, so the string "0" is true while the number 0 is false.
bool as_truth(const TemplateValue& v) {
    if (const double* d = std::get_if<double>(&v)) return *d != 0;  // NaN is true
    return !std::get<std::string>(v).empty();
}

// Recursive descent, one method per precedence level from loosest (||) to tightest (unary
// operators, literals, names). `pos` only moves forward and never passes s.size(). `depth` counts
// the unary and parenthesised levels currently open.
struct Parser {
    std::string_view s;
    std::size_t pos = 0;
    const TemplateVars& vars;
    int depth = 0;

    void skip_space() {
        while (pos < s.size() && is_space(s[pos])) ++pos;
    }
    // Since pos <= s.size(), substr never throws; near the end it clips and the match simply
    // fails.
    bool take(std::string_view token) {
        if (s.substr(pos, token.size()) != token) return false;
        pos += token.size();
        return true;
    }

    TemplateValue condition();
    TemplateValue conjunction();
    TemplateValue comparison();
    TemplateValue sum();
    TemplateValue product();
    TemplateValue primary();
    TemplateValue name();
};

// Left-associative, and both sides are always evaluated (there is no short circuit). Any `||`
// turns the result into 1.0 or 0.0, so a string operand loses its text; a lone operand passes
// through unchanged.
TemplateValue Parser::condition() {
    TemplateValue left = conjunction();
    for (;;) {
        skip_space();
        if (!take("||")) return left;
        const TemplateValue right = conjunction();
        left = (as_truth(left) || as_truth(right)) ? 1.0 : 0.0;
    }
}

TemplateValue Parser::conjunction() {
    TemplateValue left = comparison();
    for (;;) {
        skip_space();
        if (!take("&&")) return left;
        const TemplateValue right = comparison();
        left = (as_truth(left) && as_truth(right)) ? 1.0 : 0.0;
    }
}

// At most one comparison per level. In "1 < 2 < 3" the second '<' is left unread, and at the top
// level it is ignored, because eval_condition reads only the first complete expression.
TemplateValue Parser::comparison() {
    TemplateValue left = sum();
    skip_space();
    enum { Eq, Ne, Le, Ge, Lt, Gt } op;
    // The two-character tokens are tried before "<" and ">", so "<=" is not read as "<" followed
    // by a stray "=".
    if (take("==")) op = Eq;
    else if (take("!=")) op = Ne;
    else if (take("<=")) op = Le;
    else if (take(">=")) op = Ge;
    else if (take("<")) op = Lt;
    else if (take(">")) op = Gt;
    else return left;
    const TemplateValue right = sum();
    bool result = false;
    // Two strings compare as text; any other pair compares as numbers within 1e-9. So "abc" == 0
    // holds if parse_double rejects "abc", and "1.0" == 1 holds because one side is a number.
    if (op == Eq || op == Ne) {
        const auto* lt = std::get_if<std::string>(&left);
        const auto* rt = std::get_if<std::string>(&right);
        const bool equal = (lt && rt) ? *lt == *rt
                                      : std::fabs(as_number(left) - as_number(right)) < 1e-9;
        result = op == Eq ? equal : !equal;
    } else {
        const double l = as_number(left);
        const double r = as_number(right);
        result = op == Le ? l <= r : op == Ge ? l >= r : op == Lt ? l < r : l > r;
    }
    return result ? 1.0 : 0.0;
}

// `+` and `-` are numeric only: strings are converted first, so "2" + "3" gives 5, not "23". "3 -
// -2" works because product reaches primary, which reads the unary minus.
TemplateValue Parser::sum() {
    TemplateValue left = product();
    for (;;) {
        skip_space();
        if (take("+")) left = as_number(left) + as_number(product());
        else if (take("-")) left = as_number(left) - as_number(product());
        else return left;
    }
}

// A divisor within 1e-12 of zero makes the quotient 0 instead of inf or NaN.
TemplateValue Parser::product() {
    TemplateValue left = primary();
    for (;;) {
        skip_space();
        if (take("*")) {
            left = as_number(left) * as_number(primary());
        } else if (take("/")) {
            const double d = as_number(primary());
            left = std::fabs(d) > 1e-12 ? as_number(left) / d : 0.0;
        } else {
            return left;
        }
    }
}

TemplateValue Parser::primary() {
    skip_space();
    // Returning without consuming anything at the end of the input or past kMaxDepth ends every
    // recursion, so a malformed or deeply nested template still terminates.
    if (pos >= s.size() || depth >= kMaxDepth) return 0.0;
    const char c = s[pos];
    // The unary operators bind tighter than `*`, so "-2*3" is (-2)*3. "!" gives 1 for 0 or an
    // empty string, else 0; "!" of NaN gives 0 because NaN is not equal to 0.
    if (c == '!' || c == '-' || c == '(') {
        ++pos;
        ++depth;
        TemplateValue inner = c == '(' ? condition() : primary();
        --depth;
        if (c == '(') {
            skip_space();
            // After a missing ')' the parenthesised value is still returned, and parsing continues
            // from wherever the inner expression stopped.
            take(")");  // a missing one is tolerated
            return inner;
        }
        if (c == '-') return -as_number(inner);
        const auto* text = std::get_if<std::string>(&inner);
        const bool empty = text ? text->empty() : std::get<double>(inner) == 0;
        return empty ? 1.0 : 0.0;
    }
    // String literals have no escapes. An unterminated one runs to the end of the expression.
    if (c == '"') {
        const std::size_t close = s.find('"', pos + 1);
        const std::size_t end = close == std::string_view::npos ? s.size() : close;
        std::string text(s.substr(pos + 1, end - pos - 1));
        pos = close == std::string_view::npos ? s.size() : close + 1;
        return text;
    }
    // Only digits and dots are read, with no sign or exponent. Any run that parse_double rejects
    // reads as 0.
    if (is_digit(c) || c == '.') {
        const std::size_t start = pos;
        while (pos < s.size() && (is_digit(s[pos]) || s[pos] == '.')) ++pos;
        double v = 0;
        return parse_double(s.substr(start, pos - start), v) ? v : 0.0;
    }
    return name();
}

TemplateValue Parser::name() {
    const std::size_t start = pos;
    while (pos < s.size() && is_name_char(s[pos])) ++pos;
    // A character that cannot start a name, such as a stray ')', yields 0 without being consumed.
    // The callers above then stop, because none of their operators match it.
    if (pos == start) return 0.0;
    std::string key(s.substr(start, pos - start));
    skip_space();
    // Brackets are matched with nesting. A purely numeric index is folded into the name, so
    // "flush_length[1]" looks up "flush_length_1". A non-numeric index is skipped, leaving the
    // bare name. An unclosed '[' is not consumed.
    if (pos < s.size() && s[pos] == '[') {
        int open = 0;
        std::size_t close = pos;
        for (; close < s.size(); ++close) {
            if (s[close] == '[') ++open;
            else if (s[close] == ']' && --open == 0) break;
        }
        if (close < s.size()) {
            const std::string_view index = trim_space(s.substr(pos + 1, close - pos - 1));
            bool digits = !index.empty();
            for (char d : index) digits = digits && is_digit(d);
            if (digits) {
                key += '_';
                key += index;
            }
            pos = close + 1;
        }
    }
    // A name that is not set reads as 0 rather than failing.
    const auto it = vars.find(key);
    return it == vars.end() ? TemplateValue(0.0) : it->second;
}

// Requires text after "{if " and a closing brace, so "{if}" alone is an ordinary line.
bool is_if_line(std::string_view trimmed) {
    return trimmed.size() > 4 && trimmed.substr(0, 4) == "{if " && trimmed.back() == '}';
}

// Pass 1: whole-line blocks.
std::string expand_blocks(std::string_view text, const TemplateVars& vars) {
    std::string out;
    // The extra byte is for the '\n' appended after every kept line, including a last line that
    // had none.
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    auto next_line = [&](std::string_view& line) {
        if (pos >= text.size()) return false;
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            // A CR before the LF is dropped, so CRLF input yields LF output, and "{else}" /
            // "{endif}" lines still match.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = nl + 1;
        }
        return true;
    };
    std::string_view line;
    while (next_line(line)) {
        const std::string_view trimmed = trim_space(line);
        if (!is_if_line(trimmed)) {
            out += line;
            out += '\n';
            continue;
        }
        // The condition is the text between "{if " and the final '}'; its value chooses which
        // branch is kept.
        const bool chosen_then = as_truth(eval_condition(trimmed.substr(4, trimmed.size() - 5), vars));
        bool in_else = false;
        // Blocks do not nest. The first "{endif}" ends the block, and without one the block runs
        // to the end of the text. A second "{else}" keeps the block in its else branch.
        while (next_line(line)) {
            const std::string_view t = trim_space(line);
            if (t == "{endif}") break;
            if (t == "{else}") {
                in_else = true;
                continue;
            }
            // For example, with a true condition, lines are copied until "{else}" and skipped
            // after it; with a false one, the reverse.
            if (in_else != chosen_then) {
                out += line;
                out += '\n';
            }
        }
    }
    return out;
}

// Pass 2: every "{...}" with a closing brace becomes its value.
std::string expand_expressions(std::string_view text, const TemplateVars& vars) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Each '{' pairs with the first '}' after it, so "{a{b}" evaluates "a{b". A stray "{else}"
    // left outside a block evaluates the name "else", which prints 0 unless it is set.
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        const std::size_t close =
            open == std::string_view::npos ? open : text.find('}', open + 1);
        // With no '{' left, or a '{' that has no closing '}', the rest of the text is copied as it
        // is.
        if (close == std::string_view::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, open - pos);
        out += format_template_value(eval_condition(text.substr(open + 1, close - open - 1), vars));
        pos = close + 1;
    }
    return out;
}

// Pass 3: "[name]" of a variable that is set becomes its value; anything
// else bracketed is left alone.
std::string expand_variables(std::string_view text, const TemplateVars& vars) {
    std::string out;
    out.reserve(text.size());
    std::size_t close = 0;      // first ']' after the current '['
    std::size_t name_end = 0;   // end of the text before `close` without trailing space
    bool close_known = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c != '[') {
            out += c;
            ++pos;
            continue;
        }
        // The first ']' after this '[' is the same as for any earlier '['
        // before it, so it is searched for once per ']'.
        if (!close_known || close <= pos) {
            close = text.find(']', pos + 1);
            if (close == std::string_view::npos) {
                out += text.substr(pos);
                break;
            }
            name_end = close;
            while (name_end > pos + 1 && is_space(text[name_end - 1])) --name_end;
            close_known = true;
        }
        std::size_t b = pos + 1;
        while (b < name_end && is_space(text[b])) ++b;
        std::size_t e = b;
        while (e < name_end && is_name_char(text[e])) ++e;
        // The bracketed text must be exactly one name apart from surrounding spaces, so "[a b]" is
        // left alone. Numeric indices are not translated here, unlike in expressions.
        if (e > b && e == name_end) {
            const auto it = vars.find(text.substr(b, e - b));
            if (it != vars.end()) {
                out += format_template_value(it->second);
                pos = close + 1;
                continue;
            }
        }
        // A '[' that does not expand is copied by itself, and the scan resumes just after it, so a
        // '[' nested inside can still expand.
        out += c;
        ++pos;
    }
    return out;
}

}  // namespace

// Never fails: missing operands read as 0, and any text after the first complete expression is
// ignored.
TemplateValue eval_condition(std::string_view expression, const TemplateVars& vars) {
    Parser p{expression, 0, vars, 0};
    return p.condition();
}

std::string format_template_value(const TemplateValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    const double x = std::get<double>(value);
    // A printer reads "inf" or "nan" as garbage or as 0; keep them from the text.
    if (!std::isfinite(x)) return "0";
    const double whole = std::round(x);
    if (std::fabs(whole - x) < 1e-9) return std::to_string(saturate<std::int64_t>(whole));
    std::string out = fmt_fixed(x, 5);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

std::string render_gcode_template(std::string_view text, const TemplateVars& vars) {
    // Blocks go first so "{if ...}" lines are not evaluated as expressions by the brace pass.
    // Brackets go last, so a "[name]" inside a string inserted by the brace pass is expanded as
    // well.
    return expand_variables(expand_expressions(expand_blocks(text, vars), vars), vars);
}

// CR and LF are removed, so an inserted value stays on one output line. An existing variable of
// the same name is overwritten.
void insert_template_var(TemplateVars& vars, std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') text += c;
    vars.insert_or_assign(std::string(name), std::move(text));
}

std::string expand_start_end_gcode(std::string_view text, const Config& config,
                                   std::string_view purge_text,
                                   const std::array<double, 4>& plate_box, double max_z) {
    const Filament& f = config.filament;
    const Print& pr = config.print;
    const double w = pr.width_outer;
    const double h = pr.layer_height;
    // The outer-wall speed is capped at the filament's volumetric limit over the bead
    // cross-section. For example, w 0.42 and h 0.2 give 0.084 mm², and a limit of 21 allows 250
    // mm/s, so a speed_outer of 200 stays 200. A non-positive cross-section skips the division.
    const double q = w * h > 0 ? nan_min(pr.speed_outer, f.max_volumetric / (w * h)) : pr.speed_outer;

    TemplateVars vars;
    insert_template_var(vars, "filament_type", f.name);
    vars["nozzle_temperature_initial_layer"] = f.nozzle_temp_first;
    vars["nozzle_temperature"] = f.nozzle_temp;
    vars["TEMP_TGT"] = f.nozzle_temp_first;
    vars["bed_temperature_initial_layer_single"] = f.bed_temp_first;
    vars["nozzle_diameter"] = config.machine.nozzle;
    vars["initial_no_support_extruder"] = 0.0;
    vars["initial_extruder"] = 0.0;
    vars["flush_volumetric_speeds"] = f.max_volumetric;
    vars["flush_temperatures"] = f.nozzle_temp;
    // A flow rate in mm³/s, the speed times the cross-section: 200 x 0.084 = 16.8 in the example
    // above.
    vars["outer_wall_volumetric_speed"] = q * w * h;
    vars["first_layer_print_min_0"] = plate_box[0];
    vars["first_layer_print_min_1"] = plate_box[1];
    // plate_box is read as min x, min y, max x, max y, and each size is max minus min.
    vars["first_layer_print_size_0"] = plate_box[2] - plate_box[0];
    vars["first_layer_print_size_1"] = plate_box[3] - plate_box[1];
    vars["first_layer_center_no_wipe_tower_1"] = (plate_box[1] + plate_box[3]) / 2;
    vars["max_layer_z"] = max_z;
    insert_template_var(vars, "curr_bed_type", "Textured PEI Plate");
    vars["spiral_mode"] = 0.0;
    insert_template_var(vars, "print_sequence", "all_at_once");

    std::string body(text);
    // The fixed placeholders are replaced with plain text before rendering, so the brace pass
    // never sees them. The inserted purge text itself then goes through all three passes.
    replace_all(body, "{purge}", purge_text);
    replace_all(body, "{temp_first}", fmt_num(f.nozzle_temp_first));
    replace_all(body, "{temp}", fmt_num(f.nozzle_temp));
    replace_all(body, "{TEMP_TGT}", fmt_num(f.nozzle_temp_first));
    replace_all(body, "{bed_first}", fmt_num(f.bed_temp_first));
    replace_all(body, "{bed}", fmt_num(f.bed_temp));
    replace_all(body, "{first_h}", fmt_fixed(pr.first_layer_height, 3));
    // Lift is 1 mm above the first layer, so a first layer of 0.2 gives 1.2.
    replace_all(body, "{lift}", fmt_fixed(pr.first_layer_height + 1, 3));
    return render_gcode_template(body, vars);
}

std::string expand_change_filament_gcode(const Config& config, unsigned previous_tool,
                                         unsigned next_tool, double max_z) {
    const Filament& next = filament_for_slot(config, next_tool);
    const Filament& previous = filament_for_slot(config, previous_tool);
    // A negative flush volume becomes 0. Only the first flush length carries it; the others are 0.
    const double flush = nan_max(config.print.flush_volume, 0.0);

    TemplateVars vars;
    vars["next_extruder"] = double(next_tool);
    vars["previous_extruder"] = double(previous_tool);
    vars["initial_extruder"] = double(next_tool);
    vars["initial_no_support_extruder"] = double(next_tool);
    vars["max_layer_z"] = max_z;
    vars["layer_z"] = max_z;
    vars["flush_length"] = flush;
    vars["flush_length_1"] = flush;
    vars["flush_length_2"] = 0.0;
    vars["flush_length_3"] = 0.0;
    vars["flush_length_4"] = 0.0;
    vars["flush_volumetric_speeds"] = next.max_volumetric;
    vars["flush_temperatures"] = next.nozzle_temp;
    vars["old_filament_temp"] = previous.nozzle_temp;
    vars["new_filament_temp"] = next.nozzle_temp;
    vars["nozzle_temperature"] = next.nozzle_temp;
    vars["nozzle_temperature_initial_layer"] = next.nozzle_temp_first;
    vars["nozzle_diameter"] = config.machine.nozzle;
    insert_template_var(vars, "filament_type", next.name);
    vars["old_retract_length_toolchange"] = 2.0;
    vars["new_retract_length_toolchange"] = 2.0;
    vars["retraction_distances_when_cut"] = 18.0;
    vars["long_retractions_when_cut"] = 0.0;
    // After a tool change the head goes to the bed centre, 3 mm above max_z.
    vars["x_after_toolchange"] = config.machine.bed[0] / 2;
    vars["y_after_toolchange"] = config.machine.bed[1] / 2;
    vars["z_after_toolchange"] = max_z + 3;
    // Unlike the start template, this is the filament's volumetric limit itself and is not derived
    // from the outer-wall speed.
    vars["outer_wall_volumetric_speed"] = next.max_volumetric;
    vars["initial_layer_acceleration"] = config.print.accel_first;
    vars["default_acceleration"] = config.print.accel;
    return render_gcode_template(config.machine.change_filament_gcode, vars);
}
