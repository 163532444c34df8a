// Placeholder bodies until the A1 texts are written.
#include "builtin_gcode.hpp"

std::string_view a1_start_gcode() { return ";===== machine: A1 =========================\n"; }
std::string_view a1_end_gcode() { return ";===== date: 20260513 =====================\r\n"; }
std::string_view a1_change_filament_gcode() { return ";===== A1 20251031 =======================\n"; }
