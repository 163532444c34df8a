// The printer maker's G-code texts for the Bambu Lab A1 that the built-in
// profile carries: start, end and filament-change templates.
#pragma once

#include <string_view>

// Start template: 476 lines, each ended by a line feed.
std::string_view a1_start_gcode();

// End template: 148 lines, each ended by carriage return and line feed.
std::string_view a1_end_gcode();

// Filament-change template: 229 lines, each ended by a line feed.
std::string_view a1_change_filament_gcode();
