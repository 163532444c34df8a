// The configuration block every G-code file carries between its header and
// executable blocks, and the built-in A1 mini start and end G-code.
//
// The block is one fixed text in the printer maker's layout for an A1 with a
// 0.4 mm nozzle: "; CONFIG_BLOCK_START", one line "; key = value" per setting
// with the keys in ascending byte order, then "; CONFIG_BLOCK_END", every
// line ended by a line feed. G-code values sit on their one line with their
// line breaks written as backslash and n. Only the rows that describe this
// print are rewritten from the profile (make_config_rows); every other row
// keeps its fixed value.
//
// On an A1 mini the emitter renders the A1 mini texts in place of a profile
// that still holds the A1 texts (select_start_gcode, select_end_gcode).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "profile.hpp"

// Replaces the rest of every line that holds "; {key} = " after that pattern
// (up to the line feed, or the end of the text) by `value`, searching on
// after each inserted value. An absent key leaves the text as it is.
void set_gcode_config_value(std::string& text, std::string_view key, std::string_view value);

struct ConfigRow {
    std::string key;
    std::string value;
};

// The sixteen rows rewritten from the profile, in the order they are set.
std::vector<ConfigRow> make_config_rows(const Config& config);

// The block for this profile: the A1 mini bed and model on an A1 mini, then
// the rows of make_config_rows. It ends with the closing line's own line
// feed; the blank line after it is the emitter's.
std::string render_config_block(const Config& config);

// The start and end templates the emitter renders for a machine: its own,
// except on an A1 mini whose text is still the built-in A1 one (byte for byte,
// or recognised by its marker), where the A1 mini text takes its place.
std::string_view select_start_gcode(const Machine& machine);
std::string_view select_end_gcode(const Machine& machine);
