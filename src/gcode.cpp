// The path writer: toolpaths, travels, retraction and wiping as G-code lines,
// appended to one text buffer. Every speed and acceleration cap is a minimum
// that ignores a NaN operand, so one unset limit never blanks a feed.
#include "gcode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

#include "text.hpp"

namespace {

constexpr std::size_t kTextReserve = 4194304;
// The wipe path: more than 24 points drops the 12 oldest before an append.
constexpr std::size_t kRecentKeep = 24;
constexpr std::size_t kRecentDrop = 12;

// Not point_distance: a square root of the squares can differ from hypot in
// the last bit, and the written moves follow this one.
double distance(Point a, Point b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

std::int64_t feed_integer(double speed) {
    return saturate<std::int64_t>(round_half_away(speed * 60.0));
}

// A printer reads "inf" or "nan" as garbage or as 0; the profile checks keep
// such numbers out, and this keeps any that slip through from the file.
// A negative value that rounds to zero is written as a plain zero: "-0.000"
// means nothing more to a printer and reads as a fault to anyone else.
void put_fixed(std::string& out, double v, int decimals) {
    const std::size_t at = out.size();
    append_fixed(out, std::isfinite(v) ? v : 0.0, decimals);
    if (out[at] == '-' && out.find_first_not_of("0.", at + 1) == std::string::npos) out.erase(at, 1);
}

void put_int(std::string& out, std::int64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The feed rule: " F{}" when the speed changed, and remember it.
void put_feed(GcodeWriter& w, double speed) {
    if (std::fabs(speed - w.feed) < 1e-6) return;
    w.text += " F";
    put_int(w.text, feed_integer(speed));
    w.feed = speed;
}

void put_xy(std::string& out, Point p) {
    out += " X";
    put_fixed(out, p.x, 3);
    out += " Y";
    put_fixed(out, p.y, 3);
}

std::int64_t micrometres(double v) { return saturate<std::int64_t>(round_half_away(v * 1000)); }

bool same_at_micrometre(Point a, Point b) {
    return micrometres(a.x) == micrometres(b.x) && micrometres(a.y) == micrometres(b.y);
}

// An amount of filament whose E word would read 0.00000 (either sign).
bool shows_as_no_extrusion(double e) {
    if (!(std::fabs(e) < 1e-5)) return false;
    std::string text;
    put_fixed(text, e, 5);
    return text.find_first_not_of("-0.") == std::string::npos;
}

void remember_point(GcodeWriter& w, Point p) {
    auto& pts = w.recent_points;
    if (pts.size() > kRecentKeep)
        pts.erase(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(kRecentDrop));
    pts.push_back(p);
}

void set_acceleration(GcodeWriter& w, double a) {
    if (!(std::fabs(a - w.acceleration) > 1)) return;
    w.text += "M204 S";
    put_int(w.text, saturate<std::int64_t>(a));
    w.text += '\n';
    w.acceleration = a;
}

void unretract(GcodeWriter& w) {
    if (!(w.pending_retraction > 0)) return;
    const Filament& f = writer_filament(w);
    const double prime = nan_max(f.extra_prime, 0.0);
    const double amount = w.pending_retraction + prime;
    w.text += "G1 E";
    put_fixed(w.text, amount, 5);
    w.text += " F";
    put_int(w.text, feed_integer(nan_max(f.deretract_speed, 1.0)));
    w.text += '\n';
    w.e_position += amount;
    w.pending_retraction = 0;
    w.feed = -1;
}

// An amount that would read "E-0.00000" retracts nothing and is not written.
void put_retract_in_place(GcodeWriter& w, double amount, std::int64_t fr) {
    if (shows_as_no_extrusion(amount)) return;
    w.text += "G1 E-";
    put_fixed(w.text, amount, 5);
    w.text += " F";
    put_int(w.text, fr);
    w.text += '\n';
}

// Walks back along the recent extrusion while retracting `rest` mm in
// proportion to the distance covered; what the walk cannot cover is
// retracted in place at its end.
void wipe(GcodeWriter& w, double rest, std::int64_t fr) {
    const double wipe_distance = writer_filament(w).wipe_distance;
    // The walk writes text only; the caller clears the points after it.
    const std::vector<Point>& points = w.recent_points;
    double remaining = wipe_distance;
    double wiped = 0;
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        const double to_point = distance(w.position, *it);
        if (to_point < 1e-9) continue;
        const double step = std::min(to_point, remaining);
        Point target = *it;
        if (to_point > step) {
            const double t = step / to_point;
            target = {w.position.x + (it->x - w.position.x) * t,
                      w.position.y + (it->y - w.position.y) * t};
        }
        // A point the nozzle stands on at the written precision (a loop's
        // stored end a hair from its start) or a step too short to retract
        // anything would write a move of no length or "E-0.00000"; what it
        // leaves is retracted further on or in place at the end.
        if (same_at_micrometre(target, w.position) || shows_as_no_extrusion(step / wipe_distance * rest))
            continue;
        w.text += "G1";
        put_xy(w.text, target);
        w.text += " E-";
        put_fixed(w.text, step / wipe_distance * rest, 5);
        w.text += " F";
        put_int(w.text, fr);
        w.text += '\n';
        w.travel_length += step;
        w.position = target;
        wiped += step;
        remaining -= step;
        if (remaining <= 1e-6) break;
    }
    const double leftover = rest * (1 - std::min(1.0, std::max(0.0, wiped / wipe_distance)));
    if (leftover > 1e-6) put_retract_in_place(w, leftover, fr);
}

void retract(GcodeWriter& w) {
    const Filament& f = writer_filament(w);
    const std::int64_t fr = feed_integer(nan_max(f.retract_speed, 1.0));
    const double before = nan_min(std::clamp(f.retract_before_wipe, 0.0, 1.0) * f.retract, f.retract);
    const double rest = f.retract - before;
    if (before > 1e-6) put_retract_in_place(w, before, fr);
    if (rest > 1e-6) {
        if (f.wipe_distance > 0 && w.recent_points.size() >= 2)
            wipe(w, rest, fr);
        else
            put_retract_in_place(w, rest, fr);
    }
    w.e_position -= f.retract;
    w.pending_retraction = f.retract;
    w.feed = -1;
    w.recent_points.clear();
}

void put_z_move(GcodeWriter& w, double z, std::int64_t fz) {
    w.text += "G1 Z";
    put_fixed(w.text, z, 3);
    w.text += " F";
    put_int(w.text, fz);
    w.text += '\n';
    w.feed = -1;
}

void put_xy_travel(GcodeWriter& w, Point target, double speed) {
    w.text += "G1";
    put_xy(w.text, target);
    put_feed(w, speed);
    w.text += '\n';
}

}  // namespace

double printed_speed_factor(double factor) { return nan_min(1.0, nan_max(kSpeedFactorFloor, factor)); }

const Filament& writer_filament(const GcodeWriter& w) { return filament_for_slot(*w.config, w.tool); }

GcodeWriter make_gcode_writer(const Config& config) {
    GcodeWriter w;
    w.text.reserve(kTextReserve);
    w.config = &config;
    return w;
}

const char* role_type_name(Role role) {
    switch (role) {
    case Role::Outer: return "WALL-OUTER";
    case Role::Inner:
    case Role::Shape: return "WALL-INNER";
    case Role::Solid:
    case Role::Top:
    case Role::Bottom: return "SKIN";
    case Role::Sparse: return "FILL";
    case Role::Brim: return "SKIRT";
    case Role::Support:
    case Role::Struct: return "SUPPORT";
    }
    return "WALL-OUTER";
}

const char* role_feature_name(Role role) {
    switch (role) {
    case Role::Outer: return "Outer wall";
    case Role::Inner:
    case Role::Shape: return "Inner wall";
    case Role::Solid: return "Internal solid infill";
    case Role::Top: return "Top surface";
    case Role::Bottom: return "Bottom surface";
    case Role::Sparse: return "Sparse infill";
    case Role::Brim: return "Brim";
    case Role::Support: return "Support";
    case Role::Struct: return "Structing web";
    }
    return "Outer wall";
}

double role_speed(const Print& print, Role role, bool first_layer) {
    if (first_layer) return print.speed_first;
    switch (role) {
    case Role::Outer: return print.speed_outer;
    case Role::Inner:
    case Role::Shape: return print.speed_inner;
    case Role::Solid:
    case Role::Bottom: return print.speed_solid;
    case Role::Top: return print.speed_top;
    case Role::Sparse:
    case Role::Support: return print.speed_infill;
    case Role::Brim: return print.speed_first;
    // Woven strands hang in the air: slow, gentle moves.
    case Role::Struct: return nan_min(print.speed_solid, 60.0);
    }
    return print.speed_outer;
}

double role_acceleration(const Print& print, Role role, bool first_layer) {
    if (first_layer) return print.accel_first;
    switch (role) {
    case Role::Outer: return print.accel_outer;
    case Role::Brim: return print.accel_first;
    case Role::Struct: return nan_min(print.accel_outer, 3000.0);
    case Role::Inner:
    case Role::Shape:
    case Role::Solid:
    case Role::Top:
    case Role::Bottom:
    case Role::Sparse:
    case Role::Support: return print.accel;
    }
    return print.accel_outer;
}

double compute_e_per_mm(const Filament& filament, double width, double height) {
    const double area = (width - height) * height + std::numbers::pi * (height / 2) * (height / 2);
    const double r = filament.diameter / 2;
    return area / (std::numbers::pi * r * r) * filament.flow_ratio;
}

double cap_volumetric_speed(double speed, const Filament& filament, double width,
                            double height) {
    const double section = height * width;
    if (!(section > 0)) return speed;
    return nan_min(speed, filament.max_volumetric / section);
}

namespace {

// One straight extruding move `length` mm long, with a Z word when
// `point_z` is given.
void put_extrusion(GcodeWriter& w, Point point, const double* point_z, double length,
                   double e_per_mm, double speed) {
    const double e = e_per_mm * length;
    // A move that would lay no plastic at the written precision is no
    // extrusion: it must not unretract, and where the nozzle would not move
    // at the written precision either it is left out.
    if (shows_as_no_extrusion(e)) {
        const bool moves = !same_at_micrometre(w.position, point) ||
                           (point_z && micrometres(*point_z) != micrometres(w.z));
        if (moves) {
            w.text += "G1";
            put_xy(w.text, point);
            if (point_z) {
                w.text += " Z";
                put_fixed(w.text, *point_z, 3);
            }
            put_feed(w, nan_min(speed, w.config->machine.max_speed[0]));
            w.text += '\n';
            w.travel_length += length;
        }
        if (point_z) w.z = *point_z;
        w.position = point;
        return;
    }
    unretract(w);
    w.e_position += e;
    w.extrusion_length += length;
    const double v = nan_min(speed, w.config->machine.max_speed[0]);
    w.text += "G1";
    put_xy(w.text, point);
    if (point_z) {
        w.text += " Z";
        put_fixed(w.text, *point_z, 3);
        w.z = *point_z;
    }
    w.text += " E";
    put_fixed(w.text, e, 5);
    put_feed(w, v);
    w.text += '\n';
    w.position = point;
    remember_point(w, point);
}

}  // namespace

void emit_extrusion_move(GcodeWriter& w, Point point, double e_per_mm, double speed) {
    const double d = distance(w.position, point);
    if (d < 1e-9) return;
    put_extrusion(w, point, nullptr, d, e_per_mm, speed);
}

void emit_extrusion_move_z(GcodeWriter& w, Point point, double point_z, double e_per_mm,
                           double speed) {
    const double dxy = distance(w.position, point);
    const double dz = point_z - w.z;
    const double d = std::sqrt(dxy * dxy + dz * dz);
    if (d < 1e-9) return;
    put_extrusion(w, point, &point_z, d, e_per_mm, speed);
}

std::optional<std::string> find_z_off_machine(const Machine& m, double z) {
    if (!(z >= 0)) return "Z " + fmt_num(z) + ", below the plate";
    if (!(z <= m.height))
        return "Z " + fmt_num(z) + ", above the " + fmt_num(m.height) + " mm build height";
    return std::nullopt;
}

bool is_on_bed(const Machine& m, Point p) {
    return p.x >= 0 && p.x <= m.bed[0] && p.y >= 0 && p.y <= m.bed[1];
}

std::string describe_off_bed(const Machine& m, Point p) {
    return "X " + fmt_num(p.x) + " Y " + fmt_num(p.y) + ", outside the " + fmt_num(m.bed[0]) + " x " +
           fmt_num(m.bed[1]) + " mm bed";
}

double arc_sweep(Point start, Point end, Point centre, bool clockwise) {
    double sweep = std::atan2(end.y - centre.y, end.x - centre.x) -
                   std::atan2(start.y - centre.y, start.x - centre.x);
    // Both angles lie in [-pi, pi], so each loop runs at most twice; a NaN
    // sweep ends them at once.
    if (clockwise) {
        while (sweep >= 0) sweep -= 2 * std::numbers::pi;
    } else {
        while (sweep <= 0) sweep += 2 * std::numbers::pi;
    }
    return sweep;
}

void emit_arc_move(GcodeWriter& w, Point start, Point end, Point centre, bool clockwise,
                   bool with_z, double arc_z, double e_per_mm, double speed_cap) {
    const double r = distance(start, centre);
    const double length = std::fabs(arc_sweep(start, end, centre, clockwise)) * r;
    if (length < 1e-9) return;
    const double e = e_per_mm * length;
    // As put_extrusion: no plastic at the written precision, no E word and
    // no unretraction.
    const bool dry = shows_as_no_extrusion(e);
    if (dry) {
        w.travel_length += length;
    } else {
        unretract(w);
        w.e_position += e;
        w.extrusion_length += length;
    }
    // No faster than the speed whose centripetal acceleration is the current one.
    double v = nan_min(speed_cap, std::sqrt(nan_max(r, 0.0) * nan_max(w.acceleration, 1.0)));
    v = nan_min(v, w.config->machine.max_speed[0]);
    w.text += clockwise ? "G2" : "G3";
    put_xy(w.text, end);
    if (with_z) {
        w.text += " Z";
        put_fixed(w.text, arc_z, 3);
    }
    w.text += " I";
    put_fixed(w.text, centre.x - start.x, 3);
    w.text += " J";
    put_fixed(w.text, centre.y - start.y, 3);
    if (!dry) {
        w.text += " E";
        put_fixed(w.text, e, 5);
    }
    put_feed(w, v);
    w.text += '\n';
    w.position = end;
    // The nozzle ends at the arc's Z; a later travel compares against it.
    if (with_z) w.z = arc_z;
}

void emit_travel(GcodeWriter& w, Point target, double target_z) {
    const Filament& f = writer_filament(w);
    const Machine& m = w.config->machine;
    const double d = distance(w.position, target);
    const double dz = target_z - w.z;
    const bool level = std::fabs(dz) < 1e-4;
    const bool hop = std::exchange(w.support_hop, false);
    if (level && d < 1e-6) return;

    const bool qualifies = d >= f.retract_min_travel && f.retract > 0 && !hop;
    if (qualifies && !(w.pending_retraction > 0)) retract(w);

    if (d >= 5) set_acceleration(w, nan_min(w.config->print.accel_travel, m.max_accel[0]));

    const double vt = nan_min(w.config->print.speed_travel, m.max_speed[0]);
    const std::int64_t fz = saturate<std::int64_t>(m.max_speed_z * 60.0);
    if (level && qualifies && f.z_hop > 0) {
        put_z_move(w, w.z + f.z_hop, fz);
        put_xy_travel(w, target, vt);
        put_z_move(w, target_z, fz);
        w.travel_length += d;
        w.position = target;
    } else if (d > 1e-6 && dz < -0.05) {
        put_xy_travel(w, target, vt);
        put_z_move(w, target_z, fz);
        w.z = target_z;
        w.travel_length += d;
        w.position = target;
    } else if (d > 1e-6 && dz > 0.05) {
        put_z_move(w, target_z, fz);
        w.z = target_z;
        put_xy_travel(w, target, vt);
        w.travel_length += d;
        w.position = target;
    } else if (level) {
        put_xy_travel(w, target, vt);
        w.travel_length += std::sqrt(d * d + dz * dz);
        w.position = target;
    } else if (d < 1e-6 && distance(w.position, target) < 1e-6) {
        w.text += "G1 Z";
        put_fixed(w.text, target_z, 3);
        put_feed(w, vt);
        w.text += '\n';
        w.z = target_z;
        w.feed = -1;
    } else {
        // Also a Z-only travel whose wipe carried the nozzle away: it has to
        // come back to the target, not just change height where it stands.
        const double dxy = distance(w.position, target);
        w.text += "G1";
        put_xy(w.text, target);
        w.text += " Z";
        put_fixed(w.text, target_z, 3);
        put_feed(w, vt);
        w.text += '\n';
        w.z = target_z;
        w.travel_length += std::sqrt(dxy * dxy + dz * dz);
        w.position = target;
    }
}

void emit_lifted_travel(GcodeWriter& w, Point target, double clear_z) {
    const Filament& f = writer_filament(w);
    const Machine& m = w.config->machine;
    const double d = distance(w.position, target);
    // A travel that has to rise over plastic retracts, hop or not.
    w.support_hop = false;
    if (d >= f.retract_min_travel && f.retract > 0 && !(w.pending_retraction > 0)) retract(w);
    if (d >= 5) set_acceleration(w, nan_min(w.config->print.accel_travel, m.max_accel[0]));
    if (clear_z > w.z + 1e-4) {
        put_z_move(w, clear_z, saturate<std::int64_t>(m.max_speed_z * 60.0));
        w.z = clear_z;
    }
    put_xy_travel(w, target, nan_min(w.config->print.speed_travel, m.max_speed[0]));
    w.travel_length += distance(w.position, target);
    w.position = target;
}

void emit_toolpath(GcodeWriter& w, const Toolpath& path, double z, double layer_height,
                   bool first_layer) {
    if (path.points.size() < 2) return;
    const Print& pr = w.config->print;
    const Filament& f = writer_filament(w);

    const double width = path.width * path.width_factor;
    const double role_v = role_speed(pr, path.role, first_layer);
    const double v = cap_volumetric_speed(role_v, f, width, layer_height);
    const double e_per_mm = compute_e_per_mm(f, width, layer_height);

    w.text += ";TYPE:";
    w.text += role_type_name(path.role);
    w.text += "\n; FEATURE: ";
    w.text += role_feature_name(path.role);
    w.text += "\n; LINE_WIDTH: ";
    put_fixed(w.text, width, 5);
    w.text += '\n';

    const bool has_z = path.z.has_value() && !path.z->empty();
    emit_travel(w, path.points.front(), has_z ? path.z->front() : z);

    set_acceleration(w, nan_min(role_acceleration(pr, path.role, first_layer),
                                w.config->machine.max_accel[0]));

    // Only a closed loop not yet back at its start needs a copy with the
    // closing point.
    std::vector<Point> closed_copy;
    if (path.closed && distance(path.points.front(), path.points.back()) > 1e-9) {
        closed_copy.reserve(path.points.size() + 1);
        closed_copy = path.points;
        closed_copy.push_back(path.points.front());
    }
    const std::vector<Point>& pts = closed_copy.empty() ? path.points : closed_copy;
    const double s = printed_speed_factor(path.speed_factor);

    // Per-vertex Z beyond the list's end returns to its first height, so a
    // closed loop's closing point lands where the loop began.
    auto z_at = [&](std::size_t k) { return k < path.z->size() ? (*path.z)[k] : path.z->front(); };

    if (path.widths.has_value()) {
        const auto& widths = *path.widths;
        for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
            const double wk = k < widths.size() ? widths[k] : path.width;
            const double wk1 = k + 1 < widths.size() ? widths[k + 1] : wk;
            const double ws = (wk + wk1) / 2 * path.width_factor;
            const double vs = cap_volumetric_speed(role_v, f, ws, layer_height) * s;
            const double es = compute_e_per_mm(f, ws, layer_height);
            w.text += "; LINE_WIDTH: ";
            put_fixed(w.text, ws, 5);
            w.text += '\n';
            // A bead lifted over standing plastic must print at its own heights.
            if (has_z)
                emit_extrusion_move_z(w, pts[k + 1], z_at(k + 1), es, vs);
            else
                emit_extrusion_move(w, pts[k + 1], es, vs);
        }
        if (has_z) w.recent_points.clear();
        return;
    }

    const double vs = v * s;
    if (has_z) {
        for (std::size_t k = 1; k < pts.size(); ++k)
            emit_extrusion_move_z(w, pts[k], z_at(k), e_per_mm, vs);
        // A wipe walks back at the nozzle's height, which would drag the tip
        // through any part of this bead laid higher: retract in place.
        w.recent_points.clear();
        return;
    }
    if (!pr.arcs) {
        for (std::size_t k = 1; k < pts.size(); ++k) emit_extrusion_move(w, pts[k], e_per_mm, vs);
        return;
    }
    for (const ArcSpan& span : fit_arcs(pts, pr.arc_tolerance, pr.arc_min_radius)) {
        if (span.kind == SpanKind::Arc) {
            emit_arc_or_line(w, pts[span.start], pts[span.end], span.centre, span.clockwise, false,
                             0, e_per_mm, vs);
            continue;
        }
        for (std::size_t k = span.start + 1; k <= span.end; ++k)
            emit_extrusion_move(w, pts[k], e_per_mm, vs);
    }
}

namespace {

constexpr double kArcMaxRadius = 48.0;
constexpr double kArcMinRadiusPath = 0.4;
constexpr double kArcMinRadiusLoop = 0.8;
constexpr double kArcMaxSweep = 2.9670597283903604;  // 170°
constexpr double kArcMinSweep = 0.13962634015954636;  // 8°
constexpr double kAngleSlack = 1e-6;

struct Circle {
    Point centre;
    double r = 0;
};

// The circle through three points; none when they are (nearly) collinear.
bool circle_through(Point p, Point m, Point q, Circle& out) {
    const double d = 2 * (p.x * (m.y - q.y) + m.x * (q.y - p.y) + q.x * (p.y - m.y));
    if (!(std::fabs(d) >= 1e-9)) return false;
    const double p2 = p.x * p.x + p.y * p.y;
    const double m2 = m.x * m.x + m.y * m.y;
    const double q2 = q.x * q.x + q.y * q.y;
    out.centre.x = (p2 * (m.y - q.y) + m2 * (q.y - p.y) + q2 * (p.y - m.y)) / d;
    out.centre.y = (p2 * (q.x - m.x) + m2 * (p.x - q.x) + q2 * (m.x - p.x)) / d;
    out.r = distance(p, out.centre);
    return true;
}

bool on_circle(const Circle& c, Point p, double tolerance) {
    return std::fabs(distance(p, c.centre) - c.r) <= tolerance;
}

Point midpoint(Point a, Point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// Points i through k and the middles of their segments all on the circle.
bool run_on_circle(const std::vector<Point>& pts, std::size_t i, std::size_t k, const Circle& c,
                   double tolerance) {
    for (std::size_t j = i; j < k; ++j)
        if (!on_circle(c, pts[j], tolerance) ||
            !on_circle(c, midpoint(pts[j], pts[j + 1]), tolerance))
            return false;
    return on_circle(c, pts[k], tolerance);
}

double reduce_angle(double a) {
    double r = std::fmod(a, 2 * std::numbers::pi);
    if (r < 0) r += 2 * std::numbers::pi;
    return r;
}

// Two half arcs over a closed loop that lies on one circle, or nothing.
bool fit_whole_loop(const std::vector<Point>& pts, double tolerance, double min_radius,
                    std::vector<ArcSpan>& out) {
    const std::size_t n = pts.size();
    const Point a = pts[0];
    const Point b = pts[n / 3];
    const Point c = pts[2 * n / 3];
    Circle circle;
    if (!circle_through(a, b, c, circle)) return false;
    if (circle.r < nan_max(min_radius, kArcMinRadiusLoop) || circle.r > kArcMaxRadius)
        return false;
    Point lo = pts[0];
    Point hi = pts[0];
    for (const Point& p : pts) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y)};
    }
    const double diameter = 2 * circle.r;
    if (!(std::fabs(hi.x - lo.x - diameter) <= 0.22 * diameter) ||
        !(std::fabs(hi.y - lo.y - diameter) <= 0.22 * diameter))
        return false;
    if (!run_on_circle(pts, 0, n - 1, circle, tolerance)) return false;
    // Two half turns write one turn: a loop that winds round the circle more
    // than once (a re-sliced file's stacked turns) would lose the others.
    double length = 0;
    for (std::size_t i = 1; i < n; ++i) length += distance(pts[i - 1], pts[i]);
    if (!(length <= 1.5 * 2 * std::numbers::pi * circle.r)) return false;
    const bool clockwise = (c.x - a.x) * (b.y - a.y) > (b.x - a.x) * (c.y - a.y);
    const std::size_t h = n / 2;
    if (same_at_micrometre(pts[h], pts[0]) || same_at_micrometre(pts[h], pts[n - 1]))
        return false;
    out.push_back({SpanKind::Arc, clockwise, 0, h, circle.centre});
    out.push_back({SpanKind::Arc, clockwise, h, n - 1, circle.centre});
    return true;
}

struct ArcCandidate {
    std::size_t end = 0;
    Circle circle;
    bool clockwise = false;
    double sweep = 0;
};

// The longest arc from point i whose every step passes the fitting tests;
// false when not even the first step does.
bool grow_arc(const std::vector<Point>& pts, std::size_t i, double tolerance, double rmin,
              ArcCandidate& best) {
    bool found = false;
    for (std::size_t k = i + 2; k < pts.size(); ++k) {
        const std::size_t m = (i + k) / 2;
        Circle circle;
        if (!circle_through(pts[i], pts[m], pts[k], circle)) break;
        if (circle.r < rmin || circle.r > kArcMaxRadius) break;
        if (!run_on_circle(pts, i, k, circle, tolerance)) break;
        const Point o = circle.centre;
        const double ai = std::atan2(pts[i].y - o.y, pts[i].x - o.x);
        const double ak = std::atan2(pts[k].y - o.y, pts[k].x - o.x);
        const double am = std::atan2(pts[m].y - o.y, pts[m].x - o.x);
        const double ccw_k = reduce_angle(ak - ai);
        const double ccw_m = reduce_angle(am - ai);
        const double cw_k = reduce_angle(ai - ak);
        const double cw_m = reduce_angle(ai - am);
        auto valid = [](double to_k, double to_m) {
            return to_k > kAngleSlack && to_m > kAngleSlack && to_m < to_k - kAngleSlack;
        };
        const bool ccw_ok = valid(ccw_k, ccw_m);
        const bool cw_ok = valid(cw_k, cw_m);
        if (!ccw_ok && !cw_ok) break;
        const bool clockwise = cw_ok && (!ccw_ok || cw_k < ccw_k);
        const double sweep = clockwise ? cw_k : ccw_k;
        if (sweep > kArcMaxSweep) break;
        best = {k, circle, clockwise, sweep};
        found = true;
    }
    return found;
}

}  // namespace

std::vector<ArcSpan> fit_arcs(const std::vector<Point>& pts, double tolerance,
                              double min_radius) {
    std::vector<ArcSpan> out;
    const std::size_t n = pts.size();
    if (n < 2) return out;
    if (n < 4) {
        out.push_back({SpanKind::Line, false, 0, n - 1, {}});
        return out;
    }
    if (n >= 8 && distance(pts.front(), pts.back()) < 4 * tolerance &&
        fit_whole_loop(pts, tolerance, min_radius, out))
        return out;

    const double rmin = nan_max(min_radius, kArcMinRadiusPath);
    std::size_t i = 0;
    std::size_t last = 0;
    while (i + 2 < n) {
        ArcCandidate best;
        const bool grown = grow_arc(pts, i, tolerance, rmin, best);
        const std::size_t fewest = best.circle.r < 15 ? 3 : 5;
        if (grown && best.sweep >= kArcMinSweep && best.end - i >= fewest &&
            !same_at_micrometre(pts[i], pts[best.end])) {
            if (i > last) out.push_back({SpanKind::Line, false, last, i, {}});
            out.push_back({SpanKind::Arc, best.clockwise, i, best.end, best.circle.centre});
            last = best.end;
            i = best.end;
        } else {
            ++i;
        }
    }
    if (last < n - 1) out.push_back({SpanKind::Line, false, last, n - 1, {}});
    return out;
}

void emit_arc_or_line(GcodeWriter& w, Point start, Point end, Point centre, bool clockwise,
                      bool with_z, double arc_z, double e_per_mm, double speed) {
    const double r = distance(start, centre);
    if (distance(w.position, start) > 1e-4) emit_travel(w, start, w.z);
    if (!(r >= kArcMinRadiusPath && r <= kArcMaxRadius)) {
        emit_extrusion_move(w, end, e_per_mm, speed);
        return;
    }
    if (same_at_micrometre(start, end)) {
        const Point opposite{2 * centre.x - start.x, 2 * centre.y - start.y};
        emit_arc_move(w, start, opposite, centre, clockwise, with_z, arc_z, e_per_mm, speed);
        emit_arc_move(w, opposite, end, centre, clockwise, with_z, arc_z, e_per_mm, speed);
        return;
    }
    emit_arc_move(w, start, end, centre, clockwise, with_z, arc_z, e_per_mm, speed);
}
