// Profile adjustments made between loading a profile and slicing with it:
// named presets, rescaling to another nozzle diameter, the final value checks
// (infill ceiling, layer heights snapped to the Z step inside the band the
// nozzle can lay) and the path of a printer's built-in profile. All of them
// change only the profile they are given.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "profile.hpp"
#include "result.hpp"

// Applies a named preset in place. The name is trimmed of Unicode white space
// and lower-cased (ASCII letters only); aliases are accepted and the canonical
// name is stored in print.preset. An unknown name fails and changes nothing.
Status apply_preset(Config& cfg, std::string_view name);

// The derived bundle of the quality presets for a target layer height in mm:
// walls, skins, speeds, accelerations, ironing and the main filament's
// retraction. Cannot fail.
void apply_quality_settings(Config& cfg, double layer_height);

// Moves the profile to a nozzle of `diameter` mm: bead widths scale with the
// diameter and the layer heights are capped at 0.75 x the new diameter. On a
// real change one summary line goes to `log` (std::cerr in the overload).
// Fails, changing nothing, outside 0.2..1.0 mm or when the profile has no
// usable nozzle diameter to scale from.
Status rescale_to_nozzle(Config& cfg, double diameter, std::ostream& log);
Status rescale_to_nozzle(Config& cfg, double diameter);

// The last correction before a profile is used: caps the infill at 50 % and
// keeps both layer heights on the Z grid inside the nozzle's band. Returns one
// note per corrected value (infill, layer_height, first_layer_height).
std::vector<std::string> check_print_values(Config& cfg);

// Refuses a profile that no printer can print, naming the first key at fault:
// a filament diameter, nozzle, speed, acceleration, bed size or height that
// is not above 0, a flow ratio not above 0, a negative infill, a speed that
// rounds to F0, a nozzle temperature outside 0 (excluded) to 300 C, a bed
// temperature outside 0 to 120 C, or any number that is not finite (the
// writer would pass it on to the printer as inf or nan).
Status check_physical_values(const Config& cfg);

// "profiles/<file_name>", joined as paths are (an absolute name stands alone).
std::string make_profile_path(std::string file_name);
