// Seaport: parts printed one after another, each shoved off the front of the
// plate before the next starts. See seaport.hpp for the order of events.
//
// The eject and reheat blocks switch the soft end stops off to reach the
// wiper beside the bed; every Z target inside those blocks is held to the
// machine's build height, since nothing else stops the axis there.
#include "seaport.hpp"

#include <cmath>
#include <cstdint>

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

// A Z target while the soft end stops are off: never above the build height.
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
    line(out, move("Z", lift, f.z));

    const std::string release = fmt_fixed(pr.seaport_release_temp, 0);
    line(out, "M140 S" + release + " ; cool the plate to release");
    line(out, "M190 R" + release + " ; wait for it, R waits on the way down as well as up");
    line(out, "G4 S" + fmt_fixed(pr.seaport_dwell, 0) +
                  " ; hold: PLA keeps contracting after the plate is at temperature");
    line(out, "M106 S0");

    if (pr.seaport_beep > 0) {
        line(out, "; " + std::to_string(pr.seaport_beep) +
                      " beep(s): the plate is about to be swept");
        line(out, "M17");
        line(out, "M400 S1");
        line(out, "M1006 S1");
        for (std::uint64_t i = 0; i < pr.seaport_beep; ++i)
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
                  fmt_fixed(std::fmax(mc.body_lead_y, mc.duct_lead_y) - mc.hotend_lead_y, 0) +
                  " mm");
    line(out, move("Y", plan.y_end, f.push));
    line(out, move("Z", lift, f.z));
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
