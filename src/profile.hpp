// Settings profiles: the Config record with its Machine, Filament, filaments
// list and Print sections, the built-in "Bambu Lab A1 0.4" profile, and the
// profile's JSON form.
//
// Field order in each record is fixed: it is the key order of the written JSON,
// the order of the names in the unknown-key message and the position order of
// the array form ([v1, v2, ...] in declaration order, shorter arrays leave the
// later fields at their defaults). A default-constructed record holds the
// built-in values, so `Machine{}` equals make_default_machine().
//
// Readers come in two kinds: from JSON text (messages end in
// " at line L column C") and from a parsed value tree (bare messages, members
// visited in sorted key order), which the dotted overrides use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builtin_gcode.hpp"
#include "json.hpp"
#include "result.hpp"

// The printer. Lengths in mm, speeds in mm/s, accelerations in mm/s^2.
struct Machine {
    std::string name = "Bambu Lab A1 0.4";
    double nozzle = 0.4;                          // nozzle diameter
    std::array<double, 2> bed{256, 256};          // bed size X, Y
    double height = 256;                          // build height
    std::array<double, 2> max_accel{12000, 12000};  // X, Y limits (M201)
    std::array<double, 2> max_speed{500, 500};    // X, Y limits (M203)
    double max_speed_z = 30;
    double max_speed_e = 30;
    double max_accel_z = 1500;
    double max_accel_e = 5000;
    std::array<double, 2> jerk{45, 45};           // X, Y (M205)
    double jerk_z = 3;
    double jerk_e = 3;
    double z_step = 0.04;                         // smallest Z increment
    double safe_z = 2;
    double sock_height = 3.5;                     // carried and written only
    double sock_diameter = 5;                     // carried and written only
    std::array<double, 3> head{40, 50, 90};       // carried and written only
    double body_z = 27;                           // toolhead body shell above the tip
    double body_lead_y = 25;                      // body shell reach in -Y
    double duct_z = 4;                            // fan ducts above the tip
    double duct_lead_y = 30;                      // fan duct reach in -Y
    double hotend_lead_y = 0;                     // 0 = not measured
    // Far X of the wiping stroke, X over the purge chute, then their Y and Z;
    // used only when it holds exactly four numbers.
    std::vector<double> wiper{-28.5, -48.2, 254, 5};
    std::string kinematics = "bed_slinger";       // carried and written only
    std::string start_gcode = std::string(a1_start_gcode());
    std::string end_gcode = std::string(a1_end_gcode());
    std::string layer_gcode = "M991 S0 P{layer}";  // carried and written only
    std::string change_filament_gcode = std::string(a1_change_filament_gcode());

    bool operator==(const Machine&) const = default;
};

// One filament. Temperatures in degC, fan in percent.
struct Filament {
    std::string name = "PLA";          // material name
    std::string colour;                // six hex RGB digits, '#' allowed; empty = none
    double diameter = 1.75;            // mm
    double density = 1.24;             // g/cm^3
    double flow_ratio = 0.98;          // extrusion multiplier
    double nozzle_temp = 220;
    double nozzle_temp_first = 220;
    double bed_temp = 65;
    double bed_temp_first = 65;
    double max_volumetric = 32;        // mm^3/s
    double fan = 100;
    double fan_first_layer = 100;
    double retract = 0.8;              // mm; 0 = no retraction
    double retract_speed = 30;         // mm/s
    double deretract_speed = 30;       // mm/s
    double retract_min_travel = 1;     // mm
    double retract_before_wipe = 0;    // share 0..1
    double wipe_distance = 2;          // mm; 0 = no wipe
    double extra_prime = 0;            // mm
    double z_hop = 0;                  // mm

    bool operator==(const Filament&) const = default;
};

// Print settings. Fractions are plain numbers where 1 means 100 %.
struct Print {
    double layer_height = 0.28;
    double first_layer_height = 0.28;
    std::uint64_t walls = 1;
    std::uint64_t top_layers = 2;
    std::uint64_t bottom_layers = 1;
    double infill = 0.05;
    std::string infill_pattern = "grid";
    double infill_angle = 45;           // degrees
    double infill_spacing = 0;          // mm; 0 = from the pattern
    std::string preset;                 // canonical name of the last preset applied
    bool support = false;
    double support_density = 0.2;
    std::string support_pattern = "tree";
    double extra_extrude = 1.15;
    std::optional<double> solid_angle;  // degrees; unset = chosen from the plate
    double width_outer = 0.48;
    double width_inner = 0.51;
    double width_infill = 0.51;
    double width_first = 0.5;
    double speed_outer = 500;
    double speed_inner = 500;
    double speed_solid = 500;
    double speed_infill = 500;
    double speed_top = 400;
    double speed_first = 150;
    double speed_travel = 500;
    double accel = 12000;
    double accel_outer = 12000;
    double accel_first = 3000;
    double accel_travel = 12000;
    std::string seam = "sharp";
    double simplify = 0.02;
    bool arcs = true;
    double arc_tolerance = 0.05;
    double arc_min_radius = 0;
    bool combing = true;                // read and written only
    double brim = 0;
    bool monotonic = true;
    double infill_min_cells = 0;
    double fuzzy_skin = 0;
    double fuzzy_skin_point_dist = 0.8;
    bool adaptive_layers = false;
    double adaptive_min = 0.08;
    double adaptive_max = 0.28;
    double adaptive_quality = 0.55;
    double flush_volume = 107;          // mm of filament per tool change
    bool slope = true;
    double min_layer_time = 3;          // s
    double min_layer_speed = 8;
    double cool_fan_boost = 1;
    double small_perimeter = 20;
    double small_perimeter_speed = 0.6;
    bool hush = false;
    bool variable_width = true;
    double vww_min_frac = 0.55;
    double vww_max_frac = 1.8;
    bool seaport = false;
    double seaport_release_temp = 35;
    double seaport_dwell = 300;         // s
    std::uint64_t seaport_beep = 0;
    double seaport_speed = 8;
    double seaport_accel = 300;
    std::vector<std::uint64_t> modifier_objects;  // object numbers from 0
    double modifier_infill = -1;
    std::vector<std::uint64_t> object_filaments;  // filament slot per object
    double object_gap = 6;
    bool structing_one_layer = true;
    double structing_bancross = 0.125;
    double max_overhang = 55;           // degrees
    double max_bridge = 10;
    bool infill_ramp = true;
    bool structing = true;
    bool outer_wall_last = true;
    bool ironing = false;
    double ironing_flow = 0.1;
    double ironing_spacing = 0.15;
    double ironing_speed = 30;
    bool plate_text = true;
    std::string plate_text_string = "auto";
    double plate_text_cap = 6;
    bool no_fun = false;
    bool turnaround_smooth = true;
    double turnaround_span = 3;
    double short_fill_len = 8;
    double short_fill_flow_max = 2;
    bool smartvase = true;              // also read under the key "spiral"
    std::uint64_t spiral_min_layers = 4;
    bool spiral_arcs = true;
    bool keep_xy = false;

    bool operator==(const Print&) const = default;
};

// The whole profile. Filament slot 0 is `filament`; slot i >= 1 is
// filaments[i - 1] when present, else `filament`.
struct Config {
    Machine machine;
    Filament filament;
    std::vector<Filament> filaments;
    Print print;

    bool operator==(const Config&) const = default;
};

Machine make_default_machine();
Print make_default_print();
Config make_default_config();

// An independent deep copy (records own all their texts and lists).
Config clone_config(const Config& config);

// The filament of a slot, counted as in Config's comment.
const Filament& filament_for_slot(const Config& config, std::size_t slot);

// The number of filament slots a plate needs, 1 to 256: enough for the tool of
// every object (the low byte of its object_filaments entry, which is the tool
// the G-code prints it with) and for the highest tool any written toolpath
// used (painted colours). The project, the tool-change note and the send
// command all count with this one rule.
std::size_t count_plate_slots(const std::vector<std::uint64_t>& object_filaments,
                              std::uint8_t highest_tool);

// The small-bed A1 mini: a bed at most 181 mm wide, or "mini" in the name.
bool is_a1_mini(const Machine& machine);

// Reads a profile from a value tree (bare messages, no position).
Result<Config> read_config_from_value(const JsonValue& value);

// The profile as a value tree: one object per record, members sorted by key,
// every field with its exact value (a non-finite number, and an unset
// solid_angle, as null). It cannot fail.
JsonValue make_config_value(const Config& config);
// Add the member "solid_angle" to a print object, and "wiper" to a machine
// object, under construction.
void put_solid_angle_field(JsonValue& print_object, const std::optional<double>& solid_angle);
void put_wiper_field(JsonValue& machine_object, const std::vector<double>& wiper);

// Reads a whole profile text: one value, white space around it.
Result<Config> parse_profile(std::string_view text);

// Sets one setting, or a whole section, addressed by a dotted key such as
// "print.layer_height". The value text is read as JSON, or else taken as a
// string; the edited profile is read back whole, so every type rule of
// profile reading applies. On failure the profile is left as it was.
Status apply_set_override(Config& config, const std::string& key, const std::string& value);

// Reads a profile file; messages are "<path>: <reason>".
Result<Config> load_profile(const std::string& path);

// Indented by two blanks per level, no final line end.
std::string write_config_json_pretty(const Config& config);
// No white space at all.
std::string write_config_json(const Config& config);
