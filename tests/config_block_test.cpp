/*
 * Tests the config block written at the head of generated G-code, and the start and end texts
 * chosen for a smaller machine. Helpers in the anonymous namespace split a rendered block into its
 * framed "; key = value" rows, read the golden key list, and scan G-code text for brace
 * expressions, bracketed names and conditional block lines. default_block and mini_machine keep
 * their results in function statics, so every test reads one rendered block and one machine. The
 * tests pin the block's size, key order and values against make_config_rows, the in-place rewrite
 * of set_gcode_config_value, and the layout and selection rules of select_start_gcode and
 * select_end_gcode.
 */
#include "config_block.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builtin_gcode.hpp"
#include "profile.hpp"
#include "test_support.hpp"

namespace {

using test_support::count_of;
using test_support::split_lines;

// The rows between the frame lines as (key, value), in block order.
std::vector<std::pair<std::string, std::string>> block_rows(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto lines = split_lines(block);
    // The first and last lines are the frame markers and are skipped, so a text of fewer than
    // three lines yields no rows.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string& l = lines[i];
        std::size_t eq = l.find(" = ");
        // A malformed row fails the test and is then skipped; the message is cut to 80 bytes
        // because values run to thousands of bytes.
        EXPECT_TRUE(l.rfind("; ", 0) == 0 && eq != std::string::npos) << l.substr(0, 80);
        if (eq == std::string::npos) continue;
        // The key lies between the two-byte "; " and the first " = ", and the value follows that
        // three-byte separator: "; a = 1" gives eq = 3, key "a" and value "1". Because the first "
        // = " wins, a value may hold " = " but a key may not.
        rows.emplace_back(l.substr(2, eq - 2), l.substr(eq + 3));
    }
    return rows;
}

// A later duplicate key overwrites an earlier one and block order is lost; this is for lookup by
// key only.
std::map<std::string, std::string> block_map(std::string_view block) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : block_rows(block)) out[k] = v;
    return out;
}

// If the file cannot be opened the loop reads nothing and the vector comes back empty, which the
// size assertion in block_frame_size_and_keys then catches.
std::vector<std::string> golden_keys() {
    std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/config_block_keys.txt");
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);) keys.push_back(line);
    return keys;
}

// The keys make_config_rows returns, in its order. rows_follow_the_profile compares index by
// index, so each case's expected values must follow this same order.
const std::vector<std::string> kRewritten = {
    "nozzle_diameter", "printer_variant", "max_layer_height", "min_layer_height",
    "printer_model", "printable_height", "printable_area", "layer_height",
    "initial_layer_print_height", "line_width", "outer_wall_line_width", "inner_wall_line_width",
    "wall_loops", "top_shell_layers", "bottom_shell_layers", "sparse_infill_density",
};

// Only a line that starts with "{if " or is exactly "{else}" or "{endif}" counts; the scanners
// below skip these so that conditions are not read as placeholders.
bool is_block_line(const std::string& line) {
    return line.rfind("{if ", 0) == 0 || line == "{else}" || line == "{endif}";
}

// Each span runs from a '{' to the next '}' on the same line, so a nested brace would be cut at
// its first close. An unclosed '{' ends the scan of that line. Counts are kept so that repeats can
// be checked.
std::map<std::string, int> brace_expressions(std::string_view text) {
    std::map<std::string, int> out;
    for (const auto& line : split_lines(text)) {
        if (is_block_line(line)) continue;
        std::size_t pos = 0;
        while ((pos = line.find('{', pos)) != std::string::npos) {
            std::size_t close = line.find('}', pos);
            if (close == std::string::npos) break;
            ++out[line.substr(pos, close - pos + 1)];
            pos = close + 1;
        }
    }
    return out;
}

// Collects "[...]" spans that lie outside every brace. depth tracks braces, so
// "{filament_type[initial_no_support_extruder]}" adds nothing, while "M620
// S[initial_no_support_extruder]A" adds "[initial_no_support_extruder]".
std::set<std::string> bracket_variables(std::string_view text) {
    std::set<std::string> out;
    for (const auto& line : split_lines(text)) {
        if (is_block_line(line)) continue;
        int depth = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '{') ++depth;
            if (line[i] == '}') --depth;
            if (line[i] != '[' || depth > 0) continue;
            std::size_t close = line.find(']', i);
            if (close == std::string::npos) break;
            out.insert(line.substr(i, close - i + 1));
            // Jumping to the ']' lets the loop resume just after the span.
            i = close;
        }
    }
    return out;
}

// A prefix match from position 0, so a prefix that appears later in a line does not count.
std::vector<std::string> lines_starting(std::string_view text, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(text))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Only line feeds and the printable range 0x20 to 0x7E pass. Tabs and carriage returns fail, and
// bytes of 0x80 and above fail whether char is signed or unsigned.
bool printable_lf_only(std::string_view text) {
    for (char c : text)
        if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// The default config with the name, a 180 by 180 bed and a height of 180; it serves both as a
// rendered profile and as the machine for text selection.
Config mini_config() {
    Config c = make_default_config();
    c.machine.name = "Bambu Lab A1 mini 0.4 nozzle";
    c.machine.bed = {180, 180};
    c.machine.height = 180;
    return c;
}

// The block of the built-in profile: the fixed rows, and the rewritten ones
// with the profile's values.
const std::string& default_block() {
    // Rendered once and shared by every test that reads the default block.
    static const std::string block = render_config_block(make_default_config());
    return block;
}

// The A1 mini texts: what an A1 mini still holding the built-in A1 texts
// prints.
const Machine& mini_machine() {
    // A single static machine, so the views returned by mini_start_gcode and mini_end_gcode come
    // from one object that lives as long as the program.
    static const Machine m = mini_config().machine;
    return m;
}
std::string_view mini_start_gcode() { return select_start_gcode(mini_machine()); }
std::string_view mini_end_gcode() { return select_end_gcode(mini_machine()); }

}  // namespace

TEST(config_block, block_frame_size_and_keys) {
    std::string_view block = default_block();
    // The exact byte count pins the whole render, so any change to a fixed row changes it.
    EXPECT_EQ(block.size(), 43486u);
    // 570 line feeds: 568 rows plus the two frame lines.
    EXPECT_EQ(count_of(block, "\n"), 570u);
    EXPECT_TRUE(printable_lf_only(block)) << "one line per row, no carriage return";
    // The trailing line feed must be there, and splitting must still give 570 lines, with the end
    // marker last.
    ASSERT_TRUE(block.ends_with("\n"));
    auto lines = split_lines(block);
    ASSERT_EQ(lines.size(), 570u);
    EXPECT_EQ(lines.front(), "; CONFIG_BLOCK_START");
    EXPECT_EQ(lines.back(), "; CONFIG_BLOCK_END");

    std::vector<std::string> keys;
    for (auto& [k, v] : block_rows(block)) keys.push_back(k);
    std::vector<std::string> want = golden_keys();
    // 568 golden keys, matching the 570 lines minus the frame.
    ASSERT_EQ(want.size(), 568u);
    EXPECT_EQ(keys, want);
    // Strictly increasing std::string order compares bytes, which also rules out duplicate keys.
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << "byte order";
    // Rewriting finds a row by "; key = ": no value may hold another row's
    // pattern, and every key has one row.
    for (const auto& k : want) EXPECT_EQ(count_of(block, "; " + k + " = "), 1u) << k;
}

TEST(config_block, longest_values_and_the_rest) {
    // The eight longest values and their exact lengths. Every other value must be shorter than
    // 152, the smallest length listed.
    const std::map<std::string, std::size_t> longest = {
        {"machine_start_gcode", 12932}, {"change_filament_gcode", 6384}, {"machine_end_gcode", 3048},
        {"time_lapse_gcode", 1452}, {"different_settings_to_system", 998}, {"filament_start_gcode", 527},
        {"upward_compatible_machine", 192}, {"layer_change_gcode", 152},
    };
    for (auto& [k, v] : block_rows(default_block())) {
        auto it = longest.find(k);
        if (it != longest.end()) {
            EXPECT_EQ(v.size(), it->second) << k;
        } else {
            EXPECT_LT(v.size(), 152u) << k;
        }
    }
    // G-code values keep their line breaks as backslash and n.
    auto rows = block_map(default_block());
    const std::string& start = rows["machine_start_gcode"];
    EXPECT_TRUE(start.starts_with(";===== machine: A1 =====")) << start.substr(0, 60);
    // The purge slot sits between two escaped line breaks, so it is a line of its own in the start
    // text.
    EXPECT_NE(start.find("\\n{purge}\\n"), std::string::npos);
    // The tool change the block records is the built-in one, line for line.
    std::string change(a1_change_filament_gcode());
    // Drops the built-in text's final line feed, since the stored value has no trailing "\n".
    change.pop_back();
    std::string escaped;
    // Only line feeds are escaped, each as a backslash followed by n; every other byte is copied
    // as is.
    for (char c : change) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_EQ(rows["change_filament_gcode"], escaped);
}

TEST(config_block, set_value_replaces_to_the_line_end) {
    struct Case {
        const char* label;
        std::string text;
        const char* key;
        const char* value;
        std::string want;
    };
    // The rewrite finds each "; key = " and replaces everything up to the end of its line.
    // "line_width" does not match inside "; outer_wall_line_width = " because the pattern includes
    // the "; " prefix. A new value holding the pattern is written once and not scanned again. An
    // absent key or an empty text leaves the text unchanged.
    const std::vector<Case> cases = {
        {"middle line", "; a = 1\n; b = 2\n; c = 3\n", "b", "22", "; a = 1\n; b = 22\n; c = 3\n"},
        {"every occurrence", "; b = 1\nx\n; b = 2\n", "b", "9", "; b = 9\nx\n; b = 9\n"},
        {"last line without line feed", "; a = 1\n; b = 2", "b", "0.42", "; a = 1\n; b = 0.42"},
        {"absent key", "; a = 1\n", "z", "5", "; a = 1\n"},
        {"empty value", "; a = 1\n; b = 2\n", "a", "", "; a = \n; b = 2\n"},
        {"whole key only", "; outer_wall_line_width = 0.42\n; line_width = 0.42\n", "line_width", "0.5",
         "; outer_wall_line_width = 0.42\n; line_width = 0.5\n"},
        {"value holding the pattern", "; a = 1\n", "a", "; a = 2", "; a = ; a = 2\n"},
        {"empty text", "", "a", "1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = c.text;
        set_gcode_config_value(text, c.key, c.value);
        EXPECT_EQ(text, c.want);
    }
}

TEST(config_block, rows_follow_the_profile) {
    struct Case {
        const char* label;
        Config config;
        std::vector<std::string> want;  // values in rewrite order
    };
    // The 0.6 nozzle expects 0.42 and 0.12 as max and min layer heights: 0.7 and 0.2 times the
    // nozzle, the same ratios as 0.28 and 0.08 for 0.4.
    Config wide = make_default_config();
    wide.machine.nozzle = 0.6;
    Config infill = make_default_config();
    // 0.155 is expected as "16%", since 15.5 rounds up; the default gives "5%".
    infill.print.infill = 0.155;
    Config blank = make_default_config();
    // A name of spaces only is expected as an empty printer_model.
    blank.machine.name = "   ";
    Config tuned = make_default_config();
    // The tuned case expects layer heights with two decimals ("0.20", "0.30"), 0.425 as "0.42" in
    // both line_width and outer_wall_line_width, and the bed rounded to whole millimetres (250.4
    // to 250, 210.6 to 211). Height 255.5 is expected as "256".
    tuned.print.layer_height = 0.2;
    tuned.print.first_layer_height = 0.3;
    tuned.print.width_outer = 0.425;
    tuned.print.width_inner = 0.45;
    tuned.print.walls = 3;
    tuned.print.top_layers = 5;
    tuned.print.bottom_layers = 4;
    tuned.machine.bed = {250.4, 210.6};
    tuned.machine.height = 255.5;
    const std::vector<Case> cases = {
        {"default", make_default_config(),
         {"0.4", "0.4", "0.28", "0.08", "Bambu Lab A1", "256", "0x0,256x0,256x256,0x256", "0.28", "0.28",
          "0.48", "0.48", "0.51", "1", "2", "1", "5%"}},
        {"0.6 nozzle", wide,
         {"0.6", "0.6", "0.42", "0.12", "Bambu Lab A1", "256", "0x0,256x0,256x256,0x256", "0.28", "0.28",
          "0.48", "0.48", "0.51", "1", "2", "1", "5%"}},
        {"infill 0.155", infill,
         {"0.4", "0.4", "0.28", "0.08", "Bambu Lab A1", "256", "0x0,256x0,256x256,0x256", "0.28", "0.28",
          "0.48", "0.48", "0.51", "1", "2", "1", "16%"}},
        {"blank name", blank,
         {"0.4", "0.4", "0.28", "0.08", "", "256", "0x0,256x0,256x256,0x256", "0.28", "0.28", "0.48", "0.48",
          "0.51", "1", "2", "1", "5%"}},
        {"A1 mini", mini_config(),
         {"0.4", "0.4", "0.28", "0.08", "Bambu Lab A1 mini", "180", "0x0,180x0,180x180,0x180", "0.28", "0.28",
          "0.48", "0.48", "0.51", "1", "2", "1", "5%"}},
        {"print settings and bed", tuned,
         {"0.4", "0.4", "0.28", "0.08", "Bambu Lab A1", "256", "0x0,250x0,250x211,0x211", "0.20", "0.30",
          "0.42", "0.42", "0.45", "3", "5", "4", "5%"}},
    };
    // The default block's rows. Every case must keep these keys in this order and every value not
    // named in kRewritten.
    const auto fixed = block_rows(default_block());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The rows must match kRewritten key for key before the rendered block is checked.
        auto rows = make_config_rows(c.config);
        ASSERT_EQ(rows.size(), kRewritten.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].key, kRewritten[i]);
            EXPECT_EQ(rows[i].value, c.want[i]) << rows[i].key;
        }
        // The rendered block carries exactly these values and changes
        // nothing else.
        std::string block = render_config_block(c.config);
        // Any rewritten value holding a line feed would change this count.
        EXPECT_EQ(count_of(block, "\n"), 570u);
        auto got = block_rows(block);
        ASSERT_EQ(got.size(), fixed.size());
        std::map<std::string, std::string> want;
        for (std::size_t i = 0; i < kRewritten.size(); ++i) want[kRewritten[i]] = c.want[i];
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, fixed[i].first);
            auto it = want.find(got[i].first);
            EXPECT_EQ(got[i].second, it != want.end() ? it->second : fixed[i].second) << got[i].first;
        }
    }
    // The blank name leaves the line ending right after "= ".
    EXPECT_NE(render_config_block(blank).find("\n; printer_model = \n"), std::string::npos);
}

// On an A1 mini the bed and model are swapped in first and the profile's
// values then win: a mini found by its name alone keeps its own 256 mm bed.
TEST(config_block, a1_mini_by_name_keeps_its_profile_values) {
    // "My A1 Mini" is kept whole as printer_model, since it ends in no nozzle size.
    Config c = make_default_config();
    c.machine.name = "My A1 Mini";
    auto rows = block_map(render_config_block(c));
    EXPECT_EQ(rows["printer_model"], "My A1 Mini");
    EXPECT_EQ(rows["printable_area"], "0x0,256x0,256x256,0x256");
    EXPECT_EQ(rows["printable_height"], "256");
}

TEST(config_block, printer_model_stays_on_one_line) {
    // Carriage returns and line feeds are removed, not turned into spaces ("Bambu\nLab" gives
    // "BambuLab"). Surrounding spaces are trimmed, and a trailing size, with or without "nozzle",
    // is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Bambu Lab A1\r\n 0.4 nozzle", "Bambu Lab A1"},
        {"Bambu\nLab A1 mini", "BambuLab A1 mini"},
        {"\rBambu Lab A1 0.4\n", "Bambu Lab A1"},
        {" Bambu Lab A1 0.4 nozzle 0.4 ", "Bambu Lab A1"},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        Config c = make_default_config();
        c.machine.name = name;
        std::string block = render_config_block(c);
        EXPECT_EQ(count_of(block, "\n"), 570u);
        // No carriage return may reach the block, whatever the name holds.
        EXPECT_EQ(count_of(block, "\r"), 0u);
        EXPECT_EQ(block_map(block)["printer_model"], want);
    }
}

TEST(config_block, mini_texts_sizes_and_frame) {
    struct TextCase {
        const char* label;
        std::string_view text;
        std::size_t lines;
        std::size_t bytes;
        const char* first;
        const char* last;
    };
    // Byte and line counts and the first and last lines pin each text as a whole.
    const std::vector<TextCase> cases = {
        {"start", mini_start_gcode(), 487, 11390, ";===== machine: A1 mini =========================",
         ";===== plate signature end ============================="},
        {"end", mini_end_gcode(), 150, 3170, ";===== date: 20260513 =====================", "M18 X Y Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.text.size(), c.bytes);
        EXPECT_EQ(count_of(c.text, "\n"), c.lines);
        EXPECT_TRUE(printable_lf_only(c.text));
        ASSERT_TRUE(c.text.ends_with("\n"));
        auto lines = split_lines(c.text);
        EXPECT_EQ(lines.front(), c.first);
        EXPECT_EQ(lines.back(), c.last);
        // Neither reads as the A1 text the substitution looks for.
        EXPECT_EQ(c.text.find("machine: A1 ==="), std::string_view::npos);
    }
    // The second line of the start text is pinned as well.
    EXPECT_EQ(split_lines(mini_start_gcode())[1], ";===== date: 20260513 ==================");
}

TEST(config_block, mini_start_sections_and_purge_slot) {
    const std::vector<std::string> want = {
        ";===== machine: A1 mini =========================",
        ";===== date: 20260513 ==================",
        ";===== start to heat heatbead&hotend==========",
        ";===== start printer sound ===================",
        ";=====avoid end stop =================",
        ";===== reset machine status =================",
        ";===== cog noise reduction=================",
        ";===== prepare print temperature and material ==========",
        ";===== prepare print temperature and material end =====",
        ";===== mech mode fast check============================",
        ";===== wipe nozzle ===============================",
        ";===== wipe nozzle end ================================",
        ";===== wait heatbed  ====================",
        ";===== bed leveling ==================================",
        ";===== bed leveling end ================================",
        ";===== home after wipe mouth============================",
        ";===== home after wipe mouth end =======================",
        ";===== nozzle load line ===============================",
        ";===== extrude cali test ===============================",
        ";========turn off light and wait extrude temperature =============",
        ";===== for Textured PEI Plate , lower the nozzle as the nozzle was touching topmost of the "
        "texture when homing ==",
        ";===== plate signature / purge =========================",
        ";===== plate signature end =============================",
    };
    std::string_view start = mini_start_gcode();
    // Every heading line, in order. Because all lines starting ";===" are gathered, a new or moved
    // heading anywhere fails here.
    EXPECT_EQ(lines_starting(start, ";==="), want);

    // The last section: four comment lines, then the slot the plate text fills.
    auto lines = split_lines(start);
    // Seven lines at least, so that n - 7 is a valid index.
    ASSERT_GE(lines.size(), 7u);
    std::size_t n = lines.size();
    EXPECT_EQ(lines[n - 7], ";===== plate signature / purge =========================");
    // Lines n - 6 to n - 3 are the four comment lines, then the slot at n - 2; the last line is
    // the end heading.
    for (std::size_t i = n - 6; i < n - 2; ++i) EXPECT_EQ(lines[i].rfind("; ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[n - 2], "{purge}");
    // The slot appears once, so it is filled in only one place.
    EXPECT_EQ(count_of(start, "{purge}"), 1u);
}

TEST(config_block, mini_start_placeholders) {
    std::string_view start = mini_start_gcode();
    std::set<std::string> braces;
    // Only which expressions appear matters here, so the counts are dropped.
    for (const auto& [e, count] : brace_expressions(start)) braces.insert(e);
    const std::set<std::string> want_braces = {
        "{curr_bed_type}",
        "{filament_type[initial_no_support_extruder]}",
        "{first_layer_print_min[0]}",
        "{first_layer_print_min[1]}",
        "{first_layer_print_size[0]}",
        "{first_layer_print_size[1]}",
        "{flush_temperatures[initial_no_support_extruder]}",
        "{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60}",
        "{nozzle_temperature_initial_layer[initial_extruder]}",
        "{nozzle_temperature_initial_layer[initial_no_support_extruder]}",
        "{nozzle_temperature_initial_layer[initial_no_support_extruder]-20}",
        "{nozzle_temperature_initial_layer[initial_no_support_extruder]-40}",
        "{outer_wall_volumetric_speed/2.4}",
        "{outer_wall_volumetric_speed/2.4*60}",
        "{outer_wall_volumetric_speed/(24/20)*60}",
        "{outer_wall_volumetric_speed/(0.3*0.5)*60}",
        "{outer_wall_volumetric_speed/(0.3*0.5)/4*60}",
        "{-0.02}",
        "{purge}",
    };
    EXPECT_EQ(braces, want_braces);
    // Names in brackets outside any brace; these are the only such spans in the start text.
    EXPECT_EQ(bracket_variables(start),
              (std::set<std::string>{"[bed_temperature_initial_layer_single]", "[initial_extruder]",
                                     "[initial_no_support_extruder]", "[nozzle_diameter]",
                                     "[nozzle_temperature_initial_layer]"}));
    // Only the two conditional blocks and the purge slot begin with a brace.
    EXPECT_EQ(lines_starting(start, "{"),
              (std::vector<std::string>{
                  "{if (filament_type[initial_no_support_extruder] == \"PLA\") && (nozzle_diameter != 0.2)}",
                  "{else}", "{endif}", "{if curr_bed_type==\"Textured PEI Plate\"}", "{endif}", "{purge}"}));
    // The leveling command takes all four of its values from brace expressions on one line.
    EXPECT_NE(start.find("G29 A1 X{first_layer_print_min[0]} Y{first_layer_print_min[1]} "
                         "I{first_layer_print_size[0]} J{first_layer_print_size[1]}\n"),
              std::string_view::npos);
    EXPECT_NE(start.find("\nM620 S[initial_no_support_extruder]A\n"), std::string_view::npos);
    EXPECT_NE(start.find("\nM140 S[bed_temperature_initial_layer_single]\n"), std::string_view::npos);
}

TEST(config_block, mini_end_steps) {
    std::string_view end = mini_end_gcode();
    auto lines = split_lines(end);
    // Returns the first match. A missing line records a failure and returns lines.size(), which
    // also fails the order check for the next line found.
    auto index_of = [&](const std::string& l) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == l) return i;
        ADD_FAILURE() << "missing: " << l;
        return lines.size();
    };
    // The steps in their order.
    const std::vector<std::string> order = {
        "G392 S0 ; nozzle clog detection off",
        "G1 Z{max_layer_z + 0.4} F900",
        "G1 X0 Y{first_layer_center_no_wipe_tower[1]} F18000",
        "G1 X-13.0 F3000",
        "{if !spiral_mode && print_sequence != \"by object\"}",
        "M991 S0 P-1 ;end timelapse at safe pos",
        "M623",
        "M140 S0 ; bed off",
        "M106 S0 ; part fan off",
        "M106 P2 S0 ; remote part fan off",
        "M106 P3 S0 ; chamber fan off",
        "M104 S0 ; hotend off",
        "M17 Z0.4 ; lower the Z motor current",
        "{if (max_layer_z + 100.0) < 180}",
        "G1 Z{max_layer_z + 100.0} F600",
        "{else}",
        "G1 Z180 F600",
        "M17 R ; restore the Z motor current",
        "G1 X-13 Y180 F3600",
        "M220 S100 ; reset the feed magnitude",
        "M201.2 K1.0 ; reset the acceleration magnitude",
        "M73.2 R1.0 ; reset the remaining-time magnitude",
        ";=====printer finish  sound=========",
        "M18 X Y Z",
    };
    // Indices must not decrease, so the steps keep this order.
    std::size_t last = 0;
    for (const auto& l : order) {
        std::size_t i = index_of(l);
        EXPECT_GE(i, last) << l;
        last = i;
    }
    // Thirty frames inside the timelapse block, which closes after M623.
    std::size_t open = index_of("{if !spiral_mode && print_sequence != \"by object\"}");
    // The line after M623 must close the block opened above.
    std::size_t close = index_of("M623") + 1;
    ASSERT_LT(close, lines.size());
    EXPECT_EQ(lines[close], "{endif}");
    std::size_t frames = 0;
    // Counts adjacent pairs that lie within the block.
    for (std::size_t i = open; i + 1 < close; ++i)
        frames += lines[i] == "M400 P100" && lines[i + 1] == "M971 S11 C11 O0";
    EXPECT_EQ(frames, 30u);
    // Together with the count above, every one of these 30 commands lies inside the block.
    EXPECT_EQ(count_of(end, "M971 S11 C11 O0"), 30u);
    // The tune between its two headings.
    auto heads = lines_starting(end, ";=====printer finish  sound=========");
    EXPECT_EQ(heads.size(), 2u);
    std::size_t tune = 0;
    bool inside = false;
    for (const auto& l : lines) {
        if (l == ";=====printer finish  sound=========") {
            // Each heading flips the flag, so every line starting "M1006" must fall between the
            // two.
            inside = !inside;
        } else if (l.rfind("M1006", 0) == 0) {
            EXPECT_TRUE(inside) << "a note outside the tune";
            ++tune;
        }
    }
    EXPECT_GE(tune, 3u);
    // The filament stays loaded: the unload steps are comments only.
    for (const auto& l : lines) {
        if (l.empty() || l[0] == ';') continue;
        EXPECT_EQ(l.find("M620"), std::string::npos) << l;
        EXPECT_EQ(l.find("M621"), std::string::npos) << l;
        EXPECT_EQ(l.find("T255"), std::string::npos) << l;
    }
    EXPECT_NE(end.find("\n;M620 S255\n"), std::string_view::npos);
    EXPECT_NE(end.find("\n;M621 S255\n"), std::string_view::npos);
    // The exact set and counts, one each. "{max_layer_z +98.0}" is written without the space, and
    // is matched as written.
    EXPECT_EQ(brace_expressions(end),
              (std::map<std::string, int>{{"{first_layer_center_no_wipe_tower[1]}", 1},
                                          {"{max_layer_z + 0.4}", 1},
                                          {"{max_layer_z + 100.0}", 1},
                                          {"{max_layer_z +98.0}", 1}}));
    // The end text uses no bracketed names outside braces.
    EXPECT_TRUE(bracket_variables(end).empty());
}

// Structure the template renderer relies on: blocks open on their own line,
// never nest and always close; braces close on their line; brackets outside
// braces hold plain names.
TEST(config_block, mini_texts_fit_the_renderer) {
    for (std::string_view text : {mini_start_gcode(), mini_end_gcode()}) {
        // open and in_else track the single conditional block that may be open on a line.
        bool open = false, in_else = false;
        for (const auto& line : split_lines(text)) {
            SCOPED_TRACE(line);
            if (line.rfind("{if ", 0) == 0) {
                EXPECT_FALSE(open) << "nested block";
                // A condition must close on its own line, so it never spans lines.
                EXPECT_EQ(line.back(), '}');
                open = true;
                in_else = false;
                continue;
            }
            if (line == "{else}") {
                // "{else}" is allowed only inside an open block and at most once in it.
                EXPECT_TRUE(open && !in_else);
                in_else = true;
                continue;
            }
            if (line == "{endif}") {
                EXPECT_TRUE(open);
                open = false;
                continue;
            }
            // "{if" anywhere other than at the start of a line fails.
            EXPECT_EQ(line.find("{if"), std::string::npos);
            int depth = 0;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '{') {
                    // The depth must be zero before each '{' and zero again after each '}', so
                    // braces never nest.
                    EXPECT_EQ(depth++, 0);
                }
                if (line[i] == '}') {
                    EXPECT_EQ(--depth, 0);
                }
                // A bracket outside braces must close on its line (ASSERT_NE ends the whole test
                // if not) and hold only letters, digits or underscores. The cast keeps negative
                // char values out of std::isalnum.
                if (line[i] == '[' && depth == 0) {
                    std::size_t close = line.find(']', i);
                    ASSERT_NE(close, std::string::npos);
                    for (std::size_t j = i + 1; j < close; ++j)
                        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_');
                }
            }
            EXPECT_EQ(depth, 0);
        }
        EXPECT_FALSE(open) << "unclosed block";
    }
}

TEST(config_block, mini_texts_replace_only_the_a1_texts_on_a_mini) {
    const std::string own_start = "G28\n; my start\n";
    const std::string own_end = "M104 S0\n";
    // A start text that only begins with the marker line, and an end text holding the placeholder
    // line, are each expected to count as built-in texts on the smaller machine.
    const std::string marked_start = ";===== machine: A1 === tuned\nG28\n";
    const std::string marked_end = "G1 Y{first_layer_center_no_wipe_tower[1]}\n";
    struct Case {
        const char* label;
        bool mini;
        std::string start;
        std::string end;
        std::string_view want_start;
        std::string_view want_end;
    };
    // On the smaller machine the built-in, marked or one-byte-changed texts are swapped for the
    // mini texts, and the user's own texts are kept. The default machine keeps the built-in texts.
    const std::vector<Case> cases = {
        {"mini, built-in A1 texts", true, std::string(a1_start_gcode()), std::string(a1_end_gcode()),
         mini_start_gcode(), mini_end_gcode()},
        {"mini, texts marked as A1", true, marked_start, marked_end, mini_start_gcode(), mini_end_gcode()},
        {"mini, the user's own texts", true, own_start, own_end, own_start, own_end},
        {"mini, A1 text with one byte changed", true, std::string(a1_start_gcode()).replace(0, 1, "#"), own_end,
         mini_start_gcode(), own_end},
        {"A1, built-in A1 texts", false, std::string(a1_start_gcode()), std::string(a1_end_gcode()),
         a1_start_gcode(), a1_end_gcode()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The non-mini case uses make_default_machine, so only the machine decides between swap
        // and keep.
        Machine m = c.mini ? mini_config().machine : make_default_machine();
        m.start_gcode = c.start;
        m.end_gcode = c.end;
        // The string_view comparison checks contents, not where the text is stored.
        EXPECT_EQ(select_start_gcode(m), c.want_start);
        EXPECT_EQ(select_end_gcode(m), c.want_end);
    }
}
