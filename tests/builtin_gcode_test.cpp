/*
 * Checks the three built-in G-code templates returned by a1_start_gcode, a1_end_gcode and
 * a1_change_filament_gcode against fixed byte counts, line ends, section headers, placeholder
 * sets, block structure, a command whitelist and flush proportions. The helpers in the anonymous
 * namespace split a text into lines and scan it the way the template renderer sees it: if, else
 * and endif lines stand alone, brace expressions are counted whole, and bracket variables count
 * only outside braces. Most expectations are exact counts, so any edit to a text must update the
 * matching numbers here.
 */
#include "builtin_gcode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One row per template: lines counts LF bytes, bytes is the full size, and crlf says every line
// end must be CRLF rather than LF.
struct TextCase {
    const char* label;
    std::string_view text;
    const char* first_line;
    size_t lines;
    size_t bytes;
    bool crlf;
};

// Only the end text is expected to use CRLF line ends; the first line of each text must equal
// first_line exactly.
std::vector<TextCase> text_cases() {
    return {
        {"start", a1_start_gcode(), ";===== machine: A1 =========================", 476, 9306, false},
        {"end", a1_end_gcode(), ";===== date: 20260513 =====================", 148, 3333, true},
        {"change", a1_change_filament_gcode(), ";===== A1 20251031 =======================", 229, 6157, false},
    };
}

// Lines without their line ends (LF or CRLF); a final line end opens no line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(pos, nl - pos));
        // Dropping a '\r' before the '\n' lets CRLF and LF texts split alike: "a\r\nb\n" gives
        // {"a", "b"}, while "a\n\n" still gives {"a", ""} and an empty text gives no lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

// An if-line is recognised by its "{if " prefix alone, but else and endif must fill the whole
// line.
bool is_block_line(const std::string& line) {
    return line.rfind("{if ", 0) == 0 || line == "{else}" || line == "{endif}";
}

// Every "{...}" expression outside the block lines, with how often it occurs.
std::map<std::string, int> brace_expressions(std::string_view text) {
    std::map<std::string, int> out;
    for (const auto& line : split_lines(text)) {
        if (is_block_line(line)) continue;
        size_t pos = 0;
        // Pairs each '{' with the next '}' and counts the text between them, braces included, then
        // resumes after the '}'; a '{' with no later '}' ends the scan of that line. Nested braces
        // would be cut at the first '}', which templates_fit_the_renderer rules out.
        while ((pos = line.find('{', pos)) != std::string::npos) {
            size_t close = line.find('}', pos);
            if (close == std::string::npos) break;
            ++out[line.substr(pos, close - pos + 1)];
            pos = close + 1;
        }
    }
    return out;
}

// Every "[name]" variable that stands outside braces, with how often it occurs.
std::map<std::string, int> bracket_variables(std::string_view text) {
    std::map<std::string, int> out;
    for (const auto& line : split_lines(text)) {
        if (is_block_line(line)) continue;
        // depth counts open braces so an index inside an expression, as in
        // {filament_type[initial_no_support_extruder]}, is not counted as a variable; setting i to
        // close skips the variable's text, and a '[' with no ']' ends the line's scan.
        int depth = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '{') ++depth;
            if (line[i] == '}') --depth;
            if (line[i] != '[' || depth > 0) continue;
            size_t close = line.find(']', i);
            if (close == std::string::npos) break;
            ++out[line.substr(i, close - i + 1)];
            i = close;
        }
    }
    return out;
}

// Unlike the map helpers this keeps order and repeats, so identical if-lines are each listed.
std::vector<std::string> if_lines(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(text))
        if (line.rfind("{if ", 0) == 0) out.push_back(line);
    return out;
}

std::vector<std::string> lines_starting(std::string_view text, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(text))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// The cast to unsigned char keeps isalnum defined for bytes above 0x7F.
bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

}  // namespace

// Each LF must follow a CR exactly when the text is CRLF, and each CR must be followed by an LF in
// a CRLF text; any other byte outside 0x20..0x7E, tab included, fails. Where char is signed, bytes
// above 0x7F are negative and caught by ch < 0x20.
TEST(builtin_gcode, sizes_line_ends_and_characters) {
    for (const auto& c : text_cases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.text.size(), c.bytes);
        size_t lf = 0;
        bool clean = true;
        for (size_t i = 0; i < c.text.size(); ++i) {
            char ch = c.text[i];
            if (ch == '\n') {
                ++lf;
                bool after_cr = i > 0 && c.text[i - 1] == '\r';
                if (after_cr != c.crlf) clean = false;
            } else if (ch == '\r') {
                if (!c.crlf || i + 1 == c.text.size() || c.text[i + 1] != '\n') clean = false;
            } else if (ch < 0x20 || ch > 0x7E) {
                clean = false;
            }
        }
        EXPECT_TRUE(clean) << "a byte that is neither printable ASCII nor the text's line end";
        EXPECT_EQ(lf, c.lines);
        // The ASSERT guards the back() call below, which would be undefined on an empty view.
        ASSERT_FALSE(c.text.empty());
        EXPECT_EQ(c.text.back(), '\n') << "the last line has its line end too";
        EXPECT_EQ(split_lines(c.text).front(), c.first_line);
    }
}

// Fixed endings catch a truncated text: the end text closes with three CRLFs after "M18 X Y Z",
// that is two empty lines, and the start text closes with the {purge} placeholder between the two
// signature headers.
TEST(builtin_gcode, endings_and_markers_that_identify_the_texts) {
    std::string_view start = a1_start_gcode();
    std::string_view end = a1_end_gcode();
    std::string_view change = a1_change_filament_gcode();
    EXPECT_EQ(split_lines(start)[1], ";===== date: 20260513 ==================");
    EXPECT_NE(start.find("machine: A1 ==="), std::string_view::npos);
    EXPECT_NE(end.find("first_layer_center_no_wipe_tower"), std::string_view::npos);
    EXPECT_TRUE(end.ends_with("\r\nM18 X Y Z\r\n\r\n\r\n"));
    EXPECT_TRUE(change.ends_with("\nM1007 S1\n\n"));
    EXPECT_TRUE(start.ends_with("\n;===== plate signature / purge =========================\n{purge}\n"
                                ";===== plate signature end =============================\n"));
}

// Every line beginning ";===" counts as a header, so adding, dropping, renaming or reordering a
// section of the start text changes this vector.
TEST(builtin_gcode, start_sections_in_order) {
    std::vector<std::string> want = {
        ";===== machine: A1 =========================",
        ";===== date: 20260513 ==================",
        ";===== start to heat heatbead&hotend==========",
        ";=====avoid end stop =================",
        ";===== reset machine status =================",
        ";====== cog noise reduction=================",
        ";===== prepare print temperature and material ==========",
        ";===== prepare print temperature and material end =====",
        ";===== auto extrude cali skipped (no cali line) ==========",
        ";===== auto extrude cali end ========================",
        ";===== mech mode fast check start =====================",
        ";===== mech mode fast check end =======================",
        ";===== wipe nozzle ===============================",
        ";===== remove waste by touching start =====",
        ";===== remove waste by touching end =====",
        ";===== brush material wipe nozzle =====",
        ";===== brush material wipe nozzle end =====",
        ";===== wipe nozzle end ================================",
        ";===== bed leveling ==================================",
        ";===== bed leveling end ================================",
        ";===== home after wipe mouth============================",
        ";===== home after wipe mouth end =======================",
        ";========turn off light and wait extrude temperature =============",
        ";===== for Textured PEI Plate , lower the nozzle as the nozzle was touching topmost of the "
        "texture when homing ==",
        ";===== plate signature / purge =========================",
        ";===== plate signature end =============================",
    };
    EXPECT_EQ(lines_starting(a1_start_gcode(), ";==="), want);

    // The end text has no headers but the two around the finishing tune.
    EXPECT_EQ(lines_starting(a1_end_gcode(), ";==="),
              (std::vector<std::string>{";===== date: 20260513 =====================",
                                        ";=====printer finish  sound=========",
                                        ";=====printer finish  sound========="}));
}

TEST(builtin_gcode, start_touches_and_checks) {
    std::string_view start = a1_start_gcode();
    auto lines = split_lines(start);
    size_t touches = 0;
    for (const auto& l : lines) touches += l == "G380 S3 Z-5 F1200";
    EXPECT_EQ(touches, 21u);
    // Only the presence of these check commands is tested, not their position or count.
    for (const char* check : {"M970.3", "M970.2", "M974"})
        EXPECT_NE(start.find(check), std::string_view::npos) << check;
    // The touches run in 2 mm steps from X108 to X148.
    std::vector<std::string> xs;
    for (const auto& l : lines)
        if (l.rfind("G1 X1", 0) == 0 && l.ends_with(" F10000")) xs.push_back(l.substr(4, 3));
    ASSERT_EQ(xs.size(), 20u);
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(std::stoi(xs[i]), 110 + 2 * static_cast<int>(i));
}

TEST(builtin_gcode, start_and_end_placeholders) {
    // The maps give how often each expression or variable occurs, so a duplicated or removed
    // placeholder fails as well as a new one; the only if-line allowed in the start text compares
    // the bed type by name.
    std::map<std::string, int> start_braces = {
        {"{filament_type[initial_no_support_extruder]}", 3},
        {"{nozzle_temperature_initial_layer[initial_extruder]}", 1},
        {"{nozzle_temperature_initial_layer[initial_no_support_extruder]}", 3},
        {"{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60}", 1},
        {"{first_layer_print_min[0]}", 1},
        {"{first_layer_print_min[1]}", 1},
        {"{first_layer_print_size[0]}", 1},
        {"{first_layer_print_size[1]}", 1},
        {"{curr_bed_type}", 1},
        {"{-0.02}", 1},
        {"{purge}", 1},
        {"{print_temp - 50}", 1},
    };
    std::map<std::string, int> start_vars = {
        {"[bed_temperature_initial_layer_single]", 2},
        {"[TEMP_TGT]", 2},
        {"[initial_no_support_extruder]", 3},
        {"[nozzle_temperature_initial_layer]", 1},
    };
    std::string_view start = a1_start_gcode();
    EXPECT_EQ(brace_expressions(start), start_braces);
    EXPECT_EQ(bracket_variables(start), start_vars);
    EXPECT_EQ(if_lines(start), std::vector<std::string>{"{if curr_bed_type==\"Textured PEI Plate\"}"});
    EXPECT_NE(start.find("\n;curr_bed_type={curr_bed_type}\n"), std::string_view::npos);
    EXPECT_NE(start.find("\n{purge}\n"), std::string_view::npos);
    for (const auto& l : split_lines(start)) {
        if (l.find("{print_temp - 50}") != std::string::npos) {
            // {print_temp - 50} may appear only on lines whose first character is ';'.
            EXPECT_EQ(l[0], ';') << "only inside a comment";
        }
    }
    EXPECT_NE(start.find("G29 A1 X{first_layer_print_min[0]} Y{first_layer_print_min[1]} "
                         "I{first_layer_print_size[0]} J{first_layer_print_size[1]}\n"),
              std::string_view::npos);

    std::map<std::string, int> end_braces = {
        {"{max_layer_z + 0.4}", 1},
        {"{first_layer_center_no_wipe_tower[1]}", 1},
        {"{max_layer_z + 100.0}", 1},
        {"{max_layer_z +98.0}", 1},
    };
    std::string_view end = a1_end_gcode();
    EXPECT_EQ(brace_expressions(end), end_braces);
    EXPECT_TRUE(bracket_variables(end).empty());
    EXPECT_EQ(if_lines(end), (std::vector<std::string>{"{if !spiral_mode && print_sequence != \"by object\"}",
                                                       "{if (max_layer_z + 100.0) < 256}"}));
    auto end_lines = split_lines(end);
    size_t frames = 0;
    // Counts adjacent pairs where "M400 P100" is directly followed by "M971 S11 C11 O0"; 30 such
    // pairs and 17 lines starting "M1006 A" are expected in the end text.
    for (size_t i = 0; i + 1 < end_lines.size(); ++i)
        frames += end_lines[i] == "M400 P100" && end_lines[i + 1] == "M971 S11 C11 O0";
    EXPECT_EQ(frames, 30u);
    EXPECT_EQ(lines_starting(end, "M1006 A").size(), 17u);
}

// The flush temperature is a brace expression (a bracketed variable takes no
// index), and the flush stages carry the real-tool test in each condition
// because blocks do not nest.
TEST(builtin_gcode, change_placeholders_render_without_nesting) {
    std::string_view change = a1_change_filament_gcode();
    std::vector<std::string> want_braces = {
        "{(flush_length_1 - 23.7) * 0.02}",
        "{(flush_length_1 - 23.7) * 0.23}",
        "{filament_type[next_extruder]}",
        "{flush_length_1}",
        "{flush_length_2 * 0.02}",
        "{flush_length_2 * 0.18}",
        "{flush_length_3 * 0.02}",
        "{flush_length_3 * 0.18}",
        "{flush_length_4 * 0.02}",
        "{flush_length_4 * 0.18}",
        "{flush_temperatures[next_extruder]}",
        "{flush_temperatures[previous_extruder]}",
        "{flush_volumetric_speeds[next_extruder]/2.4053*60}",
        "{flush_volumetric_speeds[previous_extruder]/2.4053*60}",
        "{max_layer_z + 3.0}",
        "{outer_wall_volumetric_speed/2.4}",
        "{retraction_distances_when_cut[previous_extruder]}",
    };
    std::vector<std::string> got_braces;
    // Only the keys are compared, in the map's sorted order, so how often each expression occurs
    // is not checked here.
    for (const auto& [e, n] : brace_expressions(change)) got_braces.push_back(e);
    EXPECT_EQ(got_braces, want_braces);

    std::vector<std::string> want_vars = {
        "[default_acceleration]", "[flush_length]", "[initial_layer_acceleration]",
        "[new_filament_temp]", "[new_retract_length_toolchange]", "[next_extruder]",
        "[nozzle_diameter]", "[old_filament_temp]", "[old_retract_length_toolchange]",
        "[previous_extruder]", "[x_after_toolchange]", "[y_after_toolchange]",
        "[z_after_toolchange]",
    };
    std::vector<std::string> got_vars;
    for (const auto& [v, n] : bracket_variables(change)) got_vars.push_back(v);
    EXPECT_EQ(got_vars, want_vars);
    // The bracket form [flush_temperatures...] must not appear at all; the brace expressions
    // listed above are the only way it is read.
    EXPECT_EQ(change.find("[flush_temperatures"), std::string_view::npos);

    std::vector<std::string> want_ifs = {
        "{if old_filament_temp > 142 && next_extruder < 255}",
        "{if long_retractions_when_cut[previous_extruder]}",
        "{if next_extruder < 255 && long_retractions_when_cut[previous_extruder]}",
        "{if next_extruder < 255 && flush_length_1 > 1}",
        "{if next_extruder < 255 && flush_length_1 > 23.7}",
        "{if next_extruder < 255 && flush_length_1 > 1 && flush_length_1 <= 23.7}",
        "{if next_extruder < 255 && flush_length_1 > 1}",
        "{if next_extruder < 255 && flush_length_1 > 45 && flush_length_2 > 1}",
        "{if next_extruder < 255 && flush_length_2 > 1}",
        "{if next_extruder < 255 && flush_length_2 > 45 && flush_length_3 > 1}",
        "{if next_extruder < 255 && flush_length_3 > 1}",
        "{if next_extruder < 255 && flush_length_3 > 45 && flush_length_4 > 1}",
        "{if next_extruder < 255 && flush_length_4 > 1}",
        "{if next_extruder < 255}",
        "{if next_extruder < 255 && layer_z <= (initial_layer_print_height + 0.001)}",
        "{if next_extruder < 255 && layer_z > (initial_layer_print_height + 0.001)}",
    };
    // The vector compares equal only if the conditions appear in exactly this sequence, including
    // the two identical "flush_length_1 > 1" lines.
    EXPECT_EQ(if_lines(change), want_ifs);

    // Prefixing each expected line with "\n" makes it match only at the start of a line, not
    // inside another.
    for (const char* line : {"M620 S[next_extruder]A", "T[next_extruder]", "M621 S[next_extruder]A",
                             "M620.11 S1 I[previous_extruder] E-{retraction_distances_when_cut[previous_extruder]} F1200",
                             "M620.11 S0", "M9833 F{outer_wall_volumetric_speed/2.4} A0.3",
                             "G1 X[x_after_toolchange] Y[y_after_toolchange] Z[z_after_toolchange] F12000"})
        EXPECT_NE(change.find(std::string("\n") + line), std::string_view::npos) << line;

    // Markers come in stage order: each flush opens before it closes.
    auto marks = lines_starting(change, "; ");
    std::vector<std::string> order;
    // Only these three exact markers are kept and other "; " comments are ignored; the expected
    // pattern is three flush-end-wipe runs followed by a final flush without a wipe.
    for (const auto& m : marks)
        if (m == "; FLUSH_START" || m == "; FLUSH_END" || m == "; WIPE") order.push_back(m);
    EXPECT_EQ(order, (std::vector<std::string>{"; FLUSH_START", "; FLUSH_END", "; WIPE", "; FLUSH_START",
                                               "; FLUSH_END", "; WIPE", "; FLUSH_START", "; FLUSH_END",
                                               "; WIPE", "; FLUSH_START", "; FLUSH_END"}));
}

// Structure the template renderer relies on: if-lines never open inside a
// block, every block closes, brace expressions close on their own line, and
// every bracket outside braces holds a plain variable name.
TEST(builtin_gcode, templates_fit_the_renderer) {
    for (const auto& c : text_cases()) {
        SCOPED_TRACE(c.label);
        // open and in_else track the single block allowed at a time: an if-line while open, a
        // second else, or an else or endif outside a block fails.
        bool open = false, in_else = false;
        for (const auto& line : split_lines(c.text)) {
            SCOPED_TRACE(line);
            if (line.rfind("{if ", 0) == 0) {
                EXPECT_FALSE(open) << "nested block";
                EXPECT_EQ(line.back(), '}');
                open = true;
                in_else = false;
                continue;
            }
            if (line == "{else}") {
                EXPECT_TRUE(open && !in_else);
                in_else = true;
                continue;
            }
            if (line == "{endif}") {
                EXPECT_TRUE(open);
                open = false;
                continue;
            }
            EXPECT_EQ(line.find("{if"), std::string::npos) << "if-line with surrounding text";
            // depth must step from 0 to 1 at each '{' and back to 0 at each '}', which forbids
            // nested or unbalanced braces on ordinary lines. ASSERT_NE on a missing ']' returns
            // from the whole test, so later lines and texts go unchecked after it.
            int depth = 0;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '{') {
                    EXPECT_EQ(depth++, 0);
                }
                if (line[i] == '}') {
                    EXPECT_EQ(--depth, 0);
                }
                if (line[i] == '[' && depth == 0) {
                    size_t close = line.find(']', i);
                    ASSERT_NE(close, std::string::npos);
                    EXPECT_TRUE(is_name(line.substr(i + 1, close - i - 1)));
                }
            }
            EXPECT_EQ(depth, 0);
        }
        EXPECT_FALSE(open) << "unclosed block";
    }
}

// The texts use common G-code plus the few printer commands their steps
// need; anything else (a stray firmware code, a commented-out command)
// is a line nobody meant to ship.
TEST(builtin_gcode, only_known_commands) {
    // The two T entries are whole words with their placeholder, since these texts write tool
    // changes with a template variable instead of a number.
    const std::vector<std::string> known = {
        "G1", "G2", "G28", "G29", "G380", "G90", "G91", "G92",
        "M5", "M18", "M83", "M104", "M106", "M107", "M109", "M117", "M140", "M190", "M204",
        "M211", "M220", "M221", "M290", "M355", "M400", "M420", "M569", "M906",
        "M620", "M620.11", "M621", "M629", "M970.2", "M970.3", "M971", "M974", "M991",
        "M1006", "M1007", "M9833",
        "T[initial_no_support_extruder]", "T[next_extruder]",
    };
    for (const auto& c : text_cases()) {
        SCOPED_TRACE(c.label);
        for (const auto& line : split_lines(c.text)) {
            // Blank lines and lines starting with '{' (block lines and bare placeholders such as
            // {purge}) carry no command word.
            if (line.empty() || line[0] == '{') continue;
            if (line[0] == ';') {
                // A comment never holds a command of its own.
                bool command = line.size() > 2 && (line[1] == 'G' || line[1] == 'M' || line[1] == 'T') &&
                               std::isdigit(static_cast<unsigned char>(line[2]));
                EXPECT_FALSE(command) << line;
                continue;
            }
            // The command word is the text before the first space, or the whole line when it has
            // none; a word missing from known fails with the line shown.
            std::string word = line.substr(0, line.find(' '));
            EXPECT_NE(std::find(known.begin(), known.end(), word), known.end()) << line;
        }
    }
}

// Each flush stage pushes its whole length: stage 1 is 23.7 mm plus four
// pairs of 2 % and 23 % of the rest, stages 2 to 4 five pairs of 18 % and 2 %.
TEST(builtin_gcode, flush_stages_add_up_to_their_length) {
    auto lines = split_lines(a1_change_filament_gcode());
    // Sums the number after each prefix; stod reads "0.02}" as 0.02 and stops at the '}'. Stage
    // 1's factors give 4 * (0.02 + 0.23) = 1.0 and stages 2 to 4 give 5 * (0.18 + 0.02) = 1.0,
    // within 1e-9.
    auto share = [&](const std::string& prefix) {
        double sum = 0;
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) sum += std::stod(l.substr(prefix.size()));
        return sum;
    };
    EXPECT_NEAR(share("G1 E{(flush_length_1 - 23.7) * "), 1.0, 1e-9);
    // The fixed 23.7 mm part of stage 1 must appear exactly once, alongside the proportional
    // shares summed above.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "G1 E23.7 F{flush_volumetric_speeds[previous_extruder]/2.4053*60}"),
              1);
    for (int k = 2; k <= 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(share("G1 E{flush_length_" + std::to_string(k) + " * "), 1.0, 1e-9);
    }
}
