// Profile records, built-in defaults and the profile's JSON form; see
// profile.hpp.
#include "profile.hpp"

Machine make_default_machine() { return Machine{}; }

Print make_default_print() { return Print{}; }

Config make_default_config() { return Config{}; }

std::string make_default_change_filament_gcode() { return std::string(a1_change_filament_gcode()); }

// Every member is a value type, so the copy is deep.
Config clone_config(const Config& config) { return config; }

const Filament& filament_for_slot(const Config& config, std::size_t slot) {
    if (slot >= 1 && slot - 1 < config.filaments.size()) return config.filaments[slot - 1];
    return config.filament;
}
