// Presets, nozzle rescaling, value checks and machine tests. A preset writes
// only the fields of its bundle; everything else in the profile keeps its
// value, so a later --set can still correct any of them.
#include "preset.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <optional>
#include <ostream>
#include <utility>

#include "text.hpp"

namespace {

enum class Preset { xspeed, speed, standard, quality, xquality, quiet };

struct PresetName {
    std::string_view name;
    Preset preset;
};

// Canonical names first, then the aliases each accepts.
constexpr PresetName preset_names[] = {
    {"xspeed", Preset::xspeed},     {"xdraft", Preset::xspeed},
    {"extra-draft", Preset::xspeed}, {"speed", Preset::speed},
    {"draft", Preset::speed},        {"standard", Preset::standard},
    {"std", Preset::standard},       {"quality", Preset::quality},
    {"hq", Preset::quality},         {"xquality", Preset::xquality},
    {"extra-quality", Preset::xquality}, {"quiet", Preset::quiet},
    {"silent", Preset::quiet},
};

const char* canonical_name(Preset p) {
    switch (p) {
    case Preset::xspeed: return "xspeed";
    case Preset::speed: return "speed";
    case Preset::standard: return "standard";
    case Preset::quality: return "quality";
    case Preset::xquality: return "xquality";
    case Preset::quiet: return "quiet";
    }
    return "";
}

// Two-decimal rounding with halves away from zero, as the layer bands use.
double round_cents(double v) { return round_half_away(v * 100) / 100; }

template <class Int>
void set_count(Int& field, double v) {
    field = saturate<Int>(v);
}

void set_main_speeds(Print& p, double walls_fill, double top) {
    p.speed_outer = walls_fill;
    p.speed_inner = walls_fill;
    p.speed_solid = walls_fill;
    p.speed_infill = walls_fill;
    p.speed_top = top;
}

void apply_xspeed(Config& cfg) {
    Print& p = cfg.print;
    Filament& f = cfg.filament;
    // Read before anything is written.
    const double n = cfg.machine.nozzle;
    const double s = cfg.machine.max_speed[0];
    const double a = cfg.machine.max_accel[0];

    const double layer = round_cents(n * 0.7);
    p.layer_height = layer;
    p.first_layer_height = layer;
    p.walls = 1;
    p.top_layers = 1;
    p.bottom_layers = 1;
    p.infill = 0.05;
    p.infill_pattern = "grid";
    p.infill_spacing = 0;
    set_main_speeds(p, s, s);
    p.speed_first = 60;
    p.speed_travel = s;
    p.accel = a;
    p.accel_outer = a;
    p.accel_first = std::min(a * 0.5, 6000.0);
    p.accel_travel = a;
    p.simplify = 0.02;
    p.arc_tolerance = 0.05;
    p.arcs = true;
    p.combing = true;
    p.monotonic = false;
    p.adaptive_layers = false;
    p.slope = false;
    p.small_perimeter = 20;
    p.infill_min_cells = 0;
    p.fuzzy_skin = 0;
    p.variable_width = false;
    p.infill_ramp = false;
    p.structing = false;
    p.outer_wall_last = false;
    p.ironing = false;
    p.seam = "nearest";
    p.turnaround_smooth = true;

    f.retract = std::min(f.retract, 0.4);
    f.retract_speed = 40;
    f.deretract_speed = 40;
    f.retract_min_travel = 3;
    f.retract_before_wipe = 0;
    f.wipe_distance = 0;
    f.z_hop = 0;
}

void apply_speed(Print& p) {
    p.layer_height = 0.28;
    p.first_layer_height = 0.28;
    p.walls = 1;
    p.top_layers = 2;
    p.bottom_layers = 1;
    p.infill = 0.08;
    p.infill_pattern = "grid";
    p.infill_spacing = 0;
    set_main_speeds(p, 450, 360);
}

void apply_standard(Print& p) {
    p.layer_height = 0.2;
    p.first_layer_height = 0.2;
    p.walls = 2;
    p.top_layers = 2;
    p.bottom_layers = 2;
    p.infill = 0.15;
    p.infill_pattern = "cubic";
    p.infill_spacing = 1.6;
    set_main_speeds(p, 250, 200);
}

// Quiet slows everything down and softens the machine over the quality bundle.
void apply_quiet(Config& cfg) {
    apply_quality_settings(cfg, 0.16);
    Print& p = cfg.print;
    p.speed_outer = 60;
    p.speed_inner = 90;
    p.speed_solid = 90;
    p.speed_infill = 100;
    p.speed_top = 50;
    p.speed_first = 30;
    p.speed_travel = 150;
    p.accel = 1500;
    p.accel_outer = 1000;
    p.accel_first = 1000;
    p.accel_travel = 2000;
    p.monotonic = true;
    p.turnaround_smooth = true;
    p.hush = true;
    p.infill_pattern = "gyroid";

    Filament& f = cfg.filament;
    f.fan = std::min(f.fan, 50.0);
    f.fan_first_layer = std::min(f.fan_first_layer, 50.0);
    f.nozzle_temp = std::max(f.nozzle_temp - 10, 190.0);
    f.nozzle_temp_first = std::max(f.nozzle_temp_first - 5, 195.0);

    Machine& m = cfg.machine;
    m.jerk[0] = 8;
    m.jerk[1] = 8;
    m.jerk_z = 1;
    m.jerk_e = 1.5;
    m.max_accel[0] = std::min(m.max_accel[0], 2000.0);
    m.max_accel[1] = std::min(m.max_accel[1], 2000.0);
}

double min_layer_time_for(std::string_view name) {
    if (name == "speed") return 2.5;
    if (name == "xspeed") return 0;
    if (name == "standard") return 4;
    return 6;
}

std::string over_note(const char* key, double v, double hi, double n, double stored) {
    return std::string(key) + " " + fmt_fixed(v, 2) + " is over the " + fmt_fixed(hi, 2) +
           " mm a " + fmt_fixed(n, 1) + " mm nozzle can lay; using " + fmt_fixed(stored, 2) +
           ". The printer refuses the file otherwise, and reports it as the nozzle being "
           "inconsistent";
}

std::string under_note(const char* key, double v, double lo, double n, double stored) {
    return std::string(key) + " " + fmt_fixed(v, 2) + " is under the " + fmt_fixed(lo, 2) +
           " mm a " + fmt_fixed(n, 1) + " mm nozzle can lay; using " + fmt_fixed(stored, 2);
}

std::string grid_note(const char* key, double v, double z, double stored) {
    return std::string(key) + " " + fmt_fixed(v, 3) + " is not a multiple of the " +
           fmt_fixed(z, 2) + " mm Z step; using " + fmt_fixed(stored, 2);
}

// Snaps one layer height to the Z grid and into [lo, hi]; at most one note.
void check_layer_height(const char* key, double& field, double z, double n, double lo,
                        double hi, std::vector<std::string>& notes) {
    const double v = field;
    // An infinite step, or one so fine (subnormal) that the band holds more
    // steps than a double can count, would turn every height into infinity;
    // treat it as no grid at all, like a missing one.
    if (z > 0 && std::isfinite(z) && std::isfinite(hi / z) && std::isfinite(lo / z)) {
        const double s = std::max(round_half_away(v / z), 1.0) * z;
        field = s;
        if (s > hi) {
            field = std::max(std::floor(hi / z), 1.0) * z;
            notes.push_back(over_note(key, v, hi, n, field));
        } else if (s < lo) {
            field = std::max(std::ceil(lo / z), 1.0) * z;
            notes.push_back(under_note(key, v, lo, n, field));
        } else if (std::fabs(s - v) > 1e-9) {
            notes.push_back(grid_note(key, v, z, field));
        }
        return;
    }
    if (v > hi) {
        field = hi;
        notes.push_back(over_note(key, v, hi, n, field));
    } else if (v < lo) {
        field = lo;
        notes.push_back(under_note(key, v, lo, n, field));
    }
}

}  // namespace

void apply_quality_settings(Config& cfg, double layer_height) {
    Print& p = cfg.print;
    const double l = layer_height;
    const bool fine = l <= 0.13;

    p.layer_height = l;
    p.first_layer_height = std::max(l, 0.2);

    // About 1.2 mm of wall, three to five loops. NaN widths end at three.
    const double loops = round_half_away(1.2 / std::max(p.width_outer, 0.2));
    set_count(p.walls, loops >= 5 ? 5.0 : (loops > 3 ? loops : 3.0));
    set_count(p.top_layers, std::max(std::ceil(0.9 / l), 5.0));
    set_count(p.bottom_layers, std::max(std::ceil(0.7 / l), 4.0));

    p.infill = 0.15;
    p.infill_pattern = "gyroid";
    p.infill_spacing = 0;

    p.speed_outer = fine ? 80 : 110;
    p.speed_inner = fine ? 150 : 190;
    p.speed_solid = fine ? 140 : 180;
    p.speed_infill = fine ? 180 : 220;
    p.speed_top = fine ? 70 : 90;

    p.accel = 8000;
    p.accel_outer = fine ? 2000 : 3000;

    p.simplify = fine ? 0.003 : 0.004;
    p.arc_tolerance = fine ? 0.006 : 0.008;

    p.monotonic = true;
    p.outer_wall_last = true;
    p.ironing = true;
    p.ironing_flow = 0.1;
    p.ironing_spacing = 0.15;
    p.ironing_speed = 30;

    Filament& f = cfg.filament;
    if (f.retract <= 0) f.retract = 0.8;
    f.retract_speed = 30;
    f.deretract_speed = 30;
    f.retract_min_travel = 1;
    f.retract_before_wipe = 0.3;
    f.wipe_distance = 2;
    f.extra_prime = 0.04;
    f.z_hop = 0.4;
}

Status apply_preset(Config& cfg, std::string_view name) {
    const std::string key = ascii_lower(trim_ws(name));
    const PresetName* found = nullptr;
    for (const auto& entry : preset_names)
        if (entry.name == key) found = &entry;
    if (!found)
        return fail("unknown preset " + key +
                    "; want one of xspeed, speed, standard, quality, xquality, quiet");

    switch (found->preset) {
    case Preset::xspeed: apply_xspeed(cfg); break;
    case Preset::speed: apply_speed(cfg.print); break;
    case Preset::standard: apply_standard(cfg.print); break;
    case Preset::quality: apply_quality_settings(cfg, 0.16); break;
    case Preset::xquality: apply_quality_settings(cfg, 0.12); break;
    case Preset::quiet: apply_quiet(cfg); break;
    }
    cfg.print.preset = canonical_name(found->preset);
    cfg.print.min_layer_time = min_layer_time_for(cfg.print.preset);
    return {};
}

Status rescale_to_nozzle(Config& cfg, double diameter, std::ostream& log) {
    const double d = diameter;
    if (!(d >= 0.2 && d <= 1.0))
        return fail(fmt_num(d) +
                    " mm is not a nozzle Quorvane will slice for. Bambu ship 0.2, 0.4, 0.6 and 0.8");
    const double old = cfg.machine.nozzle;
    // A NaN or infinite old diameter would scale every width to NaN or zero,
    // and one so small (subnormal) that the ratio overflows to infinity.
    const double ratio = d / old;
    if (!(old > 0) || !std::isfinite(old) || !std::isfinite(ratio))
        return fail("the profile has no nozzle diameter to scale from");

    cfg.machine.nozzle = d;
    if (std::fabs(d - old) < 1e-9) return {};

    Print& p = cfg.print;
    p.width_outer *= ratio;
    p.width_inner *= ratio;
    p.width_infill *= ratio;
    p.width_first *= ratio;

    const double cap = 0.75 * d;
    if (p.layer_height > cap) p.layer_height = cap;
    if (p.first_layer_height > cap) p.first_layer_height = cap;

    log << "  nozzle " << fmt_fixed(old, 1) << " -> " << fmt_fixed(d, 1)
        << " mm, bead widths scaled by " << fmt_fixed(ratio, 2) << ", layer "
        << fmt_fixed(p.layer_height, 2) << " mm\n";
    return {};
}

Status rescale_to_nozzle(Config& cfg, double diameter) {
    return rescale_to_nozzle(cfg, diameter, std::cerr);
}

std::vector<std::string> check_print_values(Config& cfg) {
    std::vector<std::string> notes;
    Print& p = cfg.print;
    if (p.infill > 0.5) {
        notes.push_back("infill " + fmt_num(p.infill * 100) +
                        "% is above the 50% ceiling; using 50%. Past that, add walls instead");
        p.infill = 0.5;
    }

    const double z = cfg.machine.z_step;
    const double n = cfg.machine.nozzle;
    const double hi = round_half_away(0.7 * n * 100) / 100;
    const double lo = round_half_away(n * 0.2 * 100) / 100;
    check_layer_height("layer_height", p.layer_height, z, n, lo, hi, notes);
    check_layer_height("first_layer_height", p.first_layer_height, z, n, lo, hi, notes);
    return notes;
}

namespace {

constexpr double kMaxNozzleTemp = 300;  // C
constexpr double kMaxBedTemp = 120;     // C
// The longest wait written (a layer's cooling time, the seaport hold): a
// day, well inside the 32-bit millisecond count a printer's G4 keeps.
constexpr double kLongestWait = 86400;  // s

// The dotted key of the first number in the tree that is not finite (the
// tree holds those as null), array positions in brackets; none when all are.
// solid_angle is null when unset and is checked by itself.
std::optional<std::string> find_non_finite(const JsonValue& v, const std::string& key) {
    if (v.kind == JsonKind::Null) return key;
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        std::string inner;
        if (v.kind == JsonKind::Object) {
            if (v.keys[i] == "solid_angle") continue;
            inner = key.empty() ? v.keys[i] : key + "." + v.keys[i];
        } else if (v.kind == JsonKind::Array) {
            inner = key + "[" + std::to_string(i) + "]";
        }
        if (auto found = find_non_finite(v.items[i], inner)) return found;
    }
    return std::nullopt;
}

}  // namespace

Status check_physical_values(const Config& cfg) {
    const Machine& m = cfg.machine;
    const Print& p = cfg.print;
    struct Value {
        std::string key;
        double v;
    };
    std::vector<Value> positive = {
        {"machine.nozzle", m.nozzle},
        {"machine.bed", m.bed[0]},
        {"machine.bed", m.bed[1]},
        {"machine.height", m.height},
        {"machine.max_accel", m.max_accel[0]},
        {"machine.max_accel", m.max_accel[1]},
        {"machine.max_speed", m.max_speed[0]},
        {"machine.max_speed", m.max_speed[1]},
        {"machine.max_speed_z", m.max_speed_z},
        {"machine.max_speed_e", m.max_speed_e},
        {"machine.max_accel_z", m.max_accel_z},
        {"machine.max_accel_e", m.max_accel_e},
    };
    std::vector<std::pair<std::string, const Filament*>> filaments = {{"filament.", &cfg.filament}};
    for (std::size_t i = 0; i < cfg.filaments.size(); ++i)
        filaments.push_back({"filaments[" + std::to_string(i) + "].", &cfg.filaments[i]});
    for (const auto& [key, f] : filaments) {
        positive.push_back({key + "diameter", f->diameter});
        positive.push_back({key + "max_volumetric", f->max_volumetric});
    }
    for (const Value& v : std::initializer_list<Value>{
             {"print.layer_height", p.layer_height},
             {"print.first_layer_height", p.first_layer_height},
             {"print.speed_outer", p.speed_outer},
             {"print.speed_inner", p.speed_inner},
             {"print.speed_solid", p.speed_solid},
             {"print.speed_infill", p.speed_infill},
             {"print.speed_top", p.speed_top},
             {"print.speed_first", p.speed_first},
             {"print.speed_travel", p.speed_travel},
             {"print.accel", p.accel},
             {"print.accel_outer", p.accel_outer},
             {"print.accel_first", p.accel_first},
             {"print.accel_travel", p.accel_travel}})
        positive.push_back(v);
    // The push-off runs only with seaport on; a profile may leave it at 0.
    if (p.seaport) {
        positive.push_back({"print.seaport_speed", p.seaport_speed});
        positive.push_back({"print.seaport_accel", p.seaport_accel});
    }
    for (const Value& v : positive)
        if (!(v.v > 0) || !std::isfinite(v.v))
            return fail(v.key + " = " + fmt_num(v.v) + " cannot print: it must be a finite number above 0");
    // Every feed is written as a whole number of mm/min: a speed under half
    // of one rounds to F0, which the printer takes as no feed at all.
    for (const Value& v : positive)
        if (v.key.starts_with("print.speed_") || v.key == "print.seaport_speed")
            if (round_half_away(v.v * 60) < 1)
                return fail(v.key + " = " + fmt_num(v.v) + " cannot print: it rounds to a feed of F0");
    // Numbers that are not finite are named by the last check below.
    if (p.infill < 0)
        return fail("print.infill = " + fmt_num(p.infill) + " cannot print: it must be 0 or more");
    // Both are written as G4 waits: a negative hold is no wait, a huge one
    // overflows the printer's count. A negative layer time only turns the
    // slowing off.
    if (p.seaport && p.seaport_dwell < 0)
        return fail("print.seaport_dwell = " + fmt_num(p.seaport_dwell) + " cannot print: it must be 0 or more");
    for (const Value& v : {Value{"print.min_layer_time", p.min_layer_time},
                           Value{"print.seaport_dwell", p.seaport ? p.seaport_dwell : 0.0}})
        if (v.v > kLongestWait)
            return fail(v.key + " = " + fmt_num(v.v) + " cannot print: a wait is at most " +
                        fmt_num(kLongestWait) + " s");
    // What the printers' heaters reach: the hot end up to 300 C, the bed up
    // to 120 C (0 leaves it off).
    for (const auto& [key, f] : filaments) {
        if (f->flow_ratio <= 0)
            return fail(key + "flow_ratio = " + fmt_num(f->flow_ratio) +
                        " cannot print: it must be a finite number above 0");
        for (const Value& t : {Value{key + "nozzle_temp", f->nozzle_temp},
                               Value{key + "nozzle_temp_first", f->nozzle_temp_first}})
            if (t.v <= 0 || t.v > kMaxNozzleTemp)
                return fail(t.key + " = " + fmt_num(t.v) +
                            " cannot print: the nozzle heats to above 0 and at most " +
                            fmt_num(kMaxNozzleTemp) + " C");
        for (const Value& t : {Value{key + "bed_temp", f->bed_temp},
                               Value{key + "bed_temp_first", f->bed_temp_first}})
            if (t.v < 0 || t.v > kMaxBedTemp)
                return fail(t.key + " = " + fmt_num(t.v) + " cannot print: the bed heats to 0 to " +
                            fmt_num(kMaxBedTemp) + " C");
    }
    // Values that are each above zero can still print nothing: a filament so
    // thin that its section rounds to zero meters infinite plastic, a layer
    // taller than the machine holds no part, and a flow cap this small leaves
    // no feed the printer can be given.
    const double tallest = std::max(p.layer_height, p.first_layer_height);
    for (const Value& v : {Value{"print.layer_height", p.layer_height},
                           Value{"print.first_layer_height", p.first_layer_height}})
        if (v.v > m.height)
            return fail(v.key + " = " + fmt_num(v.v) + " cannot print: it is taller than the machine's " +
                        fmt_num(m.height) + " mm");
    for (const auto& [key, f] : filaments) {
        const double r = f->diameter / 2;
        if (!std::isnormal(std::numbers::pi * r * r))
            return fail(key + "diameter = " + fmt_num(f->diameter) +
                        " cannot print: its cross-section rounds to nothing");
        if (f->max_volumetric / (m.nozzle * tallest) * 60.0 < 1.0)
            return fail(key + "max_volumetric = " + fmt_num(f->max_volumetric) +
                        " cannot print: it holds the nozzle under 1 mm a minute");
    }
    if (p.solid_angle && !std::isfinite(*p.solid_angle))
        return fail("print.solid_angle = " + fmt_num(*p.solid_angle) +
                    " cannot print: it must be a finite number");
    if (auto key = find_non_finite(make_config_value(cfg), ""))
        return fail(*key + " is not a finite number, and the printer cannot be given one");
    return {};
}

std::string make_profile_path(std::string file_name) {
    return (std::filesystem::path("profiles") / std::move(file_name)).string();
}
