// Seaport: parts printed one after another, each shoved off the front of the
// plate before the next starts. See seaport.hpp for the order of events.
//
// Every part stands with its front edge 2 mm behind the plate's front edge,
// so the push that clears it is always short; the refusals check that the
// contact doing the pushing leads the hot end far enough that the heater
// block never reaches the part. Parts after the first contribute only their
// layers onwards to the joined file: one header, one configuration block.
// Between parts the end sequence keeps everything but its motor-off and
// motor-current lines, and the next part is reached from the wiper by a
// lift, a travel over the plate and a descent.
//
// The eject and reheat blocks switch the soft end stops off to reach the
// wiper beside the bed; every Z target inside those blocks is held to the
// machine's build height, since nothing else stops the axis there.
#include "seaport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "geom.hpp"
#include "pipeline.hpp"
#include "sim.hpp"
#include "text.hpp"

namespace {

struct Feeds {
    std::int64_t z = 0;        // lifts, mm/min
    std::int64_t travel = 0;   // travel moves, mm/min
    std::int64_t push = 0;     // the shove itself, mm/min
    double wipe = 0;           // wipe strokes, mm/min before conversion
};

Feeds feeds_of(const Config& config) {
    Feeds f;
    f.z = saturate<std::int64_t>(config.machine.max_speed_z * 60);
    f.travel = saturate<std::int64_t>(config.print.speed_travel * 60);
    f.push = saturate<std::int64_t>(config.print.seaport_speed * 60);
    // fmin lets the cap win over a speed that is not a number.
    f.wipe = std::fmin(config.print.speed_travel, 300) * 60;
    return f;
}

bool has_wiper(const Machine& machine) { return machine.wiper.size() == 4; }

// How far the named contact reaches forward of the nozzle.
double contact_lead(const Machine& machine, const std::string& contact) {
    return contact == "body shell" ? machine.body_lead_y : machine.duct_lead_y;
}

// A Z target in the eject and reheat blocks: never above the build height.
// The start sequence turns the soft end stops off for the whole print, so no
// lift here is bounded by them.
double held_z(const Machine& machine, double z) {
    return machine.height > 0 ? std::fmin(z, machine.height) : z;
}

void line(std::string& out, const std::string& text) {
    out += text;
    out += '\n';
}

std::string move(const char* axis, double value, std::int64_t feed) {
    return std::string("G1 ") + axis + fmt_fixed(value, 3) + " F" + std::to_string(feed);
}

}  // namespace

std::string emit_seaport_eject(const Config& config, const ShovePlan& plan, double height) {
    const Machine& mc = config.machine;
    const Print& pr = config.print;
    const Feeds f = feeds_of(config);
    const std::int64_t wipe = saturate<std::int64_t>(round_half_away(f.wipe));
    const double lift = height + 10;
    std::string out;

    line(out, "; ===== seaport: eject the finished part =====");
    line(out, "M400 ; finish everything queued before touching anything");
    line(out, "M104 S0 ; nozzle off");
    line(out, "M106 S255 ; fan hard, the part has to let go");
    line(out, "G90");
    line(out, move("Z", held_z(mc, lift), f.z));

    const std::string release = fmt_fixed(pr.seaport_release_temp, 0);
    line(out, "M140 S" + release + " ; cool the plate to release");
    line(out, "M190 R" + release + " ; wait for it, R waits on the way down as well as up");
    line(out, "G4 S" + fmt_fixed(pr.seaport_dwell, 0) +
                  " ; hold: PLA keeps contracting after the plate is at temperature");
    line(out, "M106 S0");

    // A hundred tones are plenty to be heard; more would only bloat the file.
    const std::uint64_t beeps = std::min<std::uint64_t>(pr.seaport_beep, 100);
    if (beeps > 0) {
        line(out, "; " + std::to_string(beeps) +
                      " beep(s): the plate is about to be swept");
        line(out, "M17");
        line(out, "M400 S1");
        line(out, "M1006 S1");
        for (std::uint64_t i = 0; i < beeps; ++i)
            line(out, "M1006 A44 B18 L100 C0 D18 M0 E0 F0 N0");
        line(out, "M1006 W");
    }

    line(out, "G1 X" + fmt_fixed(plan.x, 3) + " Y" + fmt_fixed(plan.y_start, 3) + " F" +
                  std::to_string(f.travel));
    line(out, move("Z", plan.nozzle_z, f.z));
    line(out, "M204 S" + std::to_string(saturate<std::int64_t>(pr.seaport_accel)));
    line(out, "M220 S100 ; ignore the speed dial for this");
    line(out, "; shove the part " + fmt_fixed(plan.shove, 0) + " mm off the front edge at " +
                  fmt_fixed(pr.seaport_speed, 0) + " mm/s, " +
                  fmt_fixed(std::abs(plan.y_start - plan.y_end), 0) +
                  " mm of stroke; contact is the " + plan.contact + " at " +
                  fmt_fixed(plan.contact_z, 1) + " mm, hot end trails it by " +
                  fmt_fixed(contact_lead(mc, plan.contact) - mc.hotend_lead_y, 0) + " mm");
    line(out, move("Y", plan.y_end, f.push));
    line(out, move("Z", held_z(mc, lift), f.z));
    line(out, move("Y", plan.y_start, f.travel));

    if (has_wiper(mc)) {
        const auto& w = mc.wiper;
        line(out, "; wipe and shake, cold, at the wiper: the last part's ooze has set hard");
        line(out, "M400");
        line(out, "M211 S ; remember the soft endstops");
        line(out, "M211 X0 Y0 Z0 ; the wiper is off the side of the bed");
        line(out, "G90");
        line(out, move("Z", held_z(mc, std::fmax(w[3], lift)), f.z));
        line(out, move("Y", w[2], f.travel));
        line(out, move("X", w[0], f.travel));
        line(out, move("Z", held_z(mc, w[3]), f.z));
        for (int i = 0; i < 3; ++i) {
            line(out, "G1 X" + fmt_fixed(w[1], 3) + " F4000");
            line(out, move("X", w[0], wipe));
        }
        line(out, move("Z", held_z(mc, lift), f.z));
        line(out, "M211 R ; soft endstops back on");
    } else {
        line(out, "; no wiper position for " + mc.name + ", so no wipe: the build plate is not a rag");
    }

    line(out, "G28 X Y");
    out += emit_seaport_reheat(config, height);
    line(out, "; ===== seaport end =====");
    return out;
}

std::string emit_seaport_reheat(const Config& config, double height) {
    const Machine& mc = config.machine;
    const Filament& fl = config.filament;
    const Feeds f = feeds_of(config);
    const std::int64_t wipe = saturate<std::int64_t>(f.wipe);
    const double lift = height + 10;
    std::string out;

    line(out, "; -- back to printing temperature for the next part --");
    const std::string bed = fmt_fixed(fl.bed_temp_first, 0);
    const std::string nozzle = fmt_fixed(fl.nozzle_temp_first, 0);
    line(out, "M140 S" + bed);
    line(out, "M104 S" + nozzle);
    line(out, "M190 S" + bed);
    line(out, "M109 S" + nozzle);
    line(out, "M204 S" + std::to_string(saturate<std::int64_t>(config.print.accel_first)));
    line(out, "M17 ; the dwell and the reheat are long enough to idle these out");
    line(out, "M83");
    line(out, "G92 E0");

    if (has_wiper(mc)) {
        const auto& w = mc.wiper;
        constexpr double purge_mm = 40;
        line(out, "; purge " + fmt_fixed(purge_mm, 0) + " mm over the chute and wipe it off");
        line(out, "M211 S");
        line(out, "M211 X0 Y0 Z0");
        line(out, "G90");
        line(out, move("Z", held_z(mc, std::fmax(w[3], lift)), f.z));
        line(out, move("Y", w[2], f.travel));
        line(out, move("X", w[1], f.travel));
        line(out, move("Z", held_z(mc, w[3]), f.z));
        line(out, "G1 E" + fmt_fixed(purge_mm, 1) + " F200");
        line(out, "M400");
        for (int i = 0; i < 3; ++i) {
            line(out, move("X", w[0], wipe));
            line(out, "G1 X" + fmt_fixed(w[1], 3) + " F4000");
        }
        line(out, move("Z", held_z(mc, lift), f.z));
        line(out, "M211 R");
    } else {
        line(out, "; no wiper or chute position for " + mc.name +
                      ", so no purge: the next part starts on whatever is left in the nozzle");
    }

    const double fan = round_half_away(fl.fan_first_layer * 2.55);
    line(out, "M106 S" + std::to_string(saturate<std::int64_t>(fan)));
    return out;
}

namespace {

constexpr std::string_view kFirstLayerMarker = "; layer num/total_layer_count: 1/";
constexpr std::string_view kFirstLayerLine = ";LAYER:1\n";

// Where a later part's own text starts in the joined file: its first layer,
// the ";LAYER:1" line before the marker included; the whole text without one.
std::size_t first_layer_start(const std::string& text) {
    const std::size_t marker = text.find(kFirstLayerMarker);
    if (marker == std::string::npos) return 0;
    const std::size_t line = marker - std::min(marker, kFirstLayerLine.size());
    return text.compare(line, kFirstLayerLine.size(), kFirstLayerLine) == 0 ? line : marker;
}

// The command word of a G-code line: up to the first blank or comment.
std::string_view command_of(std::string_view line) {
    const std::size_t end = line.find_first_of(" \t;");
    return line.substr(0, end);
}

// A part's text with its end sequence fit for a part that follows: motors
// switched off lose their position (the push and the next part need it),
// and a lowered motor current would stay for the rest of the print. Only the
// lines after the part's last layer marker are looked at.
std::string keep_motors_for_next_part(const std::string& text) {
    const std::size_t last = text.rfind("\n;LAYER:");
    const std::size_t from = last == std::string::npos ? 0 : last + 1;
    std::string out = text.substr(0, from);
    std::size_t pos = from;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        nl = nl == std::string::npos ? text.size() : nl + 1;
        const std::string_view line(text.data() + pos, nl - pos);
        const std::string_view word = command_of(line);
        if (word != "M18" && word != "M84" && word != "M906") out.append(line);
        pos = nl;
    }
    return out;
}

// After the reheat the nozzle sits at `lift` over the wiper, off the bed.
// The next part is reached by going up first, across above the plate, and
// only then down to where its text starts, so nothing is crossed at
// first-layer height outside the bed.
std::string lead_in_to_part(const Config& config, double lift, const std::string& text,
                            std::size_t from) {
    const Machine& mc = config.machine;
    const Feeds f = feeds_of(config);
    std::optional<double> x, y, z;
    std::size_t pos = from;
    while (pos < text.size() && !(x || y)) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view words(text.data() + pos, nl - pos);
        pos = nl + 1;
        if (!is_gcode_move_line(words) || words[1] > '1') continue;
        words = words.substr(0, words.find(';'));
        if (auto v = read_gcode_word(words, 'Z')) z = v;
        x = read_gcode_word(words, 'X');
        y = read_gcode_word(words, 'Y');
    }
    std::string out;
    line(out, "; -- over the plate to the next part --");
    line(out, "G90");
    line(out, move("Z", held_z(mc, lift), f.z));
    if (!x && !y) return out;
    std::string travel = "G1";
    if (x) travel += " X" + fmt_fixed(*x, 3);
    if (y) travel += " Y" + fmt_fixed(*y, 3);
    line(out, travel + " F" + std::to_string(f.travel));
    line(out, move("Z", z.value_or(config.print.first_layer_height), f.z));
    return out;
}

// Where one part goes: the middle of its XY box and the box itself.
struct Place {
    double x = 0;
    double y = 0;
    PlateBox box{};
};

// Parts fill columns from the middle of the bed, the front edge of each 2 mm
// behind the plate's front edge; later parts reuse the same columns.
std::vector<Place> plan_places(const std::vector<Mesh>& plate, double bed_x) {
    std::vector<Place> places;
    places.reserve(plate.size());
    const double parts = static_cast<double>(plate.size());
    for (std::size_t i = 0; i < plate.size(); ++i) {
        Point lo, hi;
        xy_bounds(plate[i].triangles, lo, hi);
        const double w = hi.x - lo.x;
        const double d = hi.y - lo.y;
        const double columns = std::fmax(1.0, std::floor((bed_x - 20) / (w + 10)));
        const double margin =
            std::fmax((bed_x - (std::fmin(columns, parts) * (w + 10) - 10)) / 2, 10.0);
        Place p;
        p.x = margin + w / 2 + std::fmod(static_cast<double>(i), columns) * (w + 10);
        p.y = d / 2 + 2;
        p.box = {p.x - w / 2, p.y - d / 2, p.x + w / 2, p.y + d / 2};
        places.push_back(p);
    }
    return places;
}

// Height of the triangles' vertices, top minus bottom.
double z_extent(const std::vector<Triangle>& triangles) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Triangle& t : triangles)
        for (const Vec3* v : {&t.a, &t.b, &t.c}) {
            lo = std::fmin(lo, v->z);
            hi = std::fmax(hi, v->z);
        }
    return hi - lo;
}

struct Contact {
    const char* name;
    double z;     // mm above the nozzle tip
    double lead;  // mm forward of the nozzle in -Y
};

std::string unknown_geometry_text(const std::string& machine) {
    return "seaport does not know the toolhead geometry for " + machine +
           ", and will not guess it again. It needs machine.body_z and machine.body_lead_y for "
           "the shell, and machine.duct_z and machine.duct_lead_y for the fan ducts: how high "
           "each sits above the nozzle tip and how far each reaches forward of it in -Y";
}

std::string unknown_hotend_text(const std::string& machine) {
    return "seaport does not know how far the hot end reaches forward of the nozzle on " +
           machine +
           ", so it cannot prove the part is off the plate before the heater block gets to "
           "where it was standing. Measure it into machine.hotend_lead_y. The worst case, and "
           "the reason this is a refusal and not a warning, is that the block reaches as far "
           "forward as the ducts and lands on the part alongside them";
}

// Plans the push of a part standing in [lo, hi] with height h, or says why
// the toolhead cannot push it safely.
Result<ShovePlan> plan_shove(const Machine& mc, double h, Point lo, Point hi) {
    if (mc.body_z <= 0 || mc.body_lead_y <= 0 || mc.duct_z <= 0 || mc.duct_lead_y <= 0)
        return fail(unknown_geometry_text(mc.name));
    if (mc.hotend_lead_y <= 0) return fail(unknown_hotend_text(mc.name));

    const Contact body{"body shell", mc.body_z, mc.body_lead_y};
    const Contact duct{"fan duct", mc.duct_z, mc.duct_lead_y};
    const Contact& leading = body.lead > duct.lead ? body : duct;
    const Contact& fallback = body.lead > duct.lead ? duct : body;
    // A contact pushes only a part that stands 2.1 mm above its lower edge.
    const Contact* contact = h >= leading.z + 2.1 ? &leading
                             : h >= fallback.z + 2.1 ? &fallback
                                                    : nullptr;
    if (!contact)
        return fail("seaport needs a part at least " +
                    fmt_fixed(std::fmin(mc.body_z, mc.duct_z) + 2.1, 1) +
                    " mm tall for anything it is allowed to push with to reach it; this one is " +
                    fmt_fixed(h, 1) + " mm. Everything lower than that is the hot end or the sock");

    const double lead = contact->lead;
    const double margin = lead - mc.hotend_lead_y;
    if (margin <= 4)
        return fail("on " + mc.name + " the hot end reaches " + fmt_fixed(mc.hotend_lead_y, 0) +
                    " mm forward of the nozzle and the " + contact->name + " only " +
                    fmt_fixed(lead, 0) +
                    " mm, so the block would land on the part alongside the face that is meant "
                    "to be pushing it");
    const double shove = lo.y + 4;
    if (shove > margin - 4)
        return fail("seaport would have to shove this part " + fmt_fixed(shove, 0) +
                    " mm to clear the plate, but the " + contact->name + " only leads the hot end by " +
                    fmt_fixed(margin, 0) + " mm; the block would reach the part first. Move the "
                    "object within " + fmt_fixed(margin - 8, 0) + " mm of the front edge");

    ShovePlan plan;
    plan.contact = contact->name;
    plan.nozzle_z = 0.6;
    plan.contact_z = contact->z + plan.nozzle_z;
    plan.x = (lo.x + hi.x) / 2;
    plan.y_start = hi.y + lead + 4;
    plan.y_end = std::fmax(lead - 4, 0.0);
    plan.shove = shove;
    return plan;
}

// What makes a sliced part likely to break or tip when it is pushed off and
// dropped, each reason prefixed with the part number.
void add_fragility(const SliceOutput& part, const Print& print, double contact_z,
                   std::size_t number, std::vector<std::string>& reasons) {
    if (part.outlines.empty()) return;
    const double base = std::fmax(region_area(part.outlines[0]), 1e-6);
    const double top = part.layer_tops.empty() ? 0.0 : part.layer_tops.back();
    // The narrowest layer that is more than a speck.
    double narrow = base, narrow_top = 0;
    bool found = false;
    for (std::size_t j = 0; j < part.outlines.size(); ++j) {
        const double a = region_area(part.outlines[j]);
        if (a > 1 && (!found || a < narrow)) {
            found = true;
            narrow = a;
            narrow_top = j < part.layer_tops.size() ? part.layer_tops[j] : 0.0;
        }
    }
    const std::string prefix = "object " + std::to_string(number) + ": ";
    const double footprint = std::sqrt(base);
    if (top / std::fmax(footprint, 1e-6) > 4)
        reasons.push_back(prefix + "tall and narrow (" + fmt_fixed(top, 0) + " mm on a " +
                          fmt_fixed(footprint, 0) +
                          " mm footprint): a shove near the base still levers it over rather "
                          "than sliding it");
    if (narrow < 0.35 * base && narrow_top < contact_z)
        reasons.push_back(prefix + "narrowest section is " + fmt_fixed(narrow, 0) + " mm2 at " +
                          fmt_fixed(narrow_top, 0) + " mm, under the " + fmt_fixed(contact_z, 0) +
                          " mm push point and " + fmt_fixed(narrow * 100 / base, 0) +
                          "% of the base: that waist is what the shove bends");
    if (print.walls < 2)
        reasons.push_back(prefix + "a single " + fmt_fixed(print.width_outer, 2) +
                          " mm wall: nothing behind the surface the toolhead pushes on");
    if (print.infill < 0.1)
        reasons.push_back(prefix + fmt_fixed(print.infill * 100, 0) +
                          "% infill: the shell has almost nothing bracing it from inside");
    const double grams = part.stats.grams;
    if (grams > 0 && grams < 3)
        reasons.push_back(prefix + "only " + fmt_fixed(grams, 1) +
                          " g: light enough that the drop is the risk, not the push");
}

}  // namespace

Result<SliceOutput> slice_seaport_plate(const Config& config, std::vector<Mesh> plate,
                                        const std::string& source) {
    if (plate.size() < 2) return slice_plate(config, std::move(plate), source, {});

    // Every part is sliced where it is put here.
    Config part_config = clone_config(config);
    part_config.print.keep_xy = true;
    const Machine& mc = config.machine;
    const std::size_t parts = plate.size();
    const std::vector<Place> places = plan_places(plate, mc.bed[0]);

    SliceOutput joined;
    SliceStats& st = joined.stats;
    std::vector<std::string> reasons;
    double previous_height = 0;  // of the part just ejected, mm
    for (std::size_t i = 0; i < parts; ++i) {
        Mesh& part = plate[i];
        drop_to_bed(part.triangles);
        const double height = z_extent(part.triangles);
        centre_on_plate(part.triangles, places[i].x, places[i].y);
        Point lo, hi;
        xy_bounds(part.triangles, lo, hi);

        auto plan = plan_shove(mc, height, lo, hi);
        if (!plan) return fail("object " + std::to_string(i + 1) + ": " + plan.error());
        const std::string eject = emit_seaport_eject(config, *plan, height);

        // The later parts' places stay clear of the plate text printed with the first.
        std::vector<PlateBox> later;
        if (i == 0)
            for (std::size_t k = 1; k < parts; ++k) later.push_back(places[k].box);
        std::vector<Mesh> alone;
        alone.push_back(std::move(part));
        auto sliced = slice_plate(part_config, std::move(alone), source, later);
        if (!sliced) return sliced.take_error();
        add_fragility(*sliced, config.print, plan->contact_z, i + 1, reasons);

        const std::string text =
            i + 1 < parts ? keep_motors_for_next_part(sliced->gcode) : std::move(sliced->gcode);
        if (i == 0) {
            joined.gcode = text;
        } else {
            const std::size_t from = first_layer_start(text);
            joined.gcode += lead_in_to_part(config, previous_height + 10, text, from);
            joined.gcode.append(text, from, std::string::npos);
        }
        if (i + 1 < parts) joined.gcode += eject;
        previous_height = height;

        const SliceStats& ps = sliced->stats;
        st.triangles += ps.triangles;
        st.moves += ps.moves;
        st.grams += ps.grams;
        st.filament_mm += ps.filament_mm;
        st.extrude_mm += ps.extrude_mm;
        st.travel_mm += ps.travel_mm;
        st.collisions += ps.collisions;
        st.secs += ps.secs;
        st.layers = std::max(st.layers, ps.layers);
        st.size = ps.size;
        joined.highest_tool = std::max(joined.highest_tool, sliced->highest_tool);
    }

    // The time between parts: the plate cooling for the push, the dwell, and
    // heating back up.
    const double between = (config.print.seaport_dwell + 210) * static_cast<double>(parts - 1);
    st.source = source;
    st.objects = parts;
    st.secs += between;
    if (!reasons.empty()) {
        st.notes.push_back("seaport drops each finished part off the front of the plate. " +
                           std::to_string(reasons.size()) +
                           " reason(s) to put something soft there, or not to use seaport for "
                           "this plate:");
        for (const std::string& r : reasons) st.notes.push_back("  fragile - " + r);
    }
    st.notes.push_back("seaport: " + std::to_string(parts) +
                       " parts printed consecutively, each pushed off the plate by the toolhead "
                       "body; " + fmt_fixed(between / 60, 0) +
                       " min of that is the plate and nozzle cooling for the push and heating back "
                       "up after it");
    return joined;
}
