// Motion model; see sim.hpp. The text is read in one pass, every word in
// place; the estimate makes three passes over the moves. Minimum and maximum
// ignore an operand that is not a number (fmin, fmax), so a stray NaN from
// overflowing input does not spread through the junction limits.
#include "sim.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "text.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The printer's start state.
constexpr double kStartFeed = 1000.0;  // mm/min
constexpr double kStartAccel = 10000.0;
constexpr double kStartJerk = 9.0;

// Z-only moves: the Z axis is slow and softly accelerated whatever the feed.
constexpr double kZSpeedCap = 30.0;
constexpr double kZAccel = 500.0;
constexpr double kZJerk = 3.0;

// The extruder until the file sets its limits: the built-in A1's.
constexpr double kStartESpeed = 30.0;   // mm/s
constexpr double kStartEAccel = 5000.0;  // mm/s^2

constexpr std::size_t kMaxFeatureNames = 65536;

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// An optional sign and a run of digits and '.' from s[i]. False when the run
// is empty or does not read as one decimal number ("1.2.3", ".").
bool read_number_at(std::string_view s, std::size_t i, double& out) {
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    std::size_t begin = i;
    while (i < s.size() && is_number_char(s[i])) ++i;
    if (i == begin) return false;
    std::string_view run = s.substr(begin, i - begin);
    double v = 0.0;
    if (parse_plain_decimal(run, v)) {
        out = negative ? -v : v;
        return true;
    }
    auto r = std::from_chars(run.data(), run.data() + run.size(), v);
    if (r.ptr != run.data() + run.size()) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // A number too large for a double is infinite, one too small is 0:
        // the run is at least 1 exactly when a digit before any point is not 0.
        bool large = false;
        for (char c : run) {
            if (c == '.') break;
            if (c != '0') {
                large = true;
                break;
            }
        }
        v = large ? kInf : 0.0;
    } else if (r.ec != std::errc()) {
        return false;
    }
    out = negative ? -v : v;
    return true;
}

// "M204": at each 'S' or 'P' in order, the first number of that letter from
// there on. A letter that found none once finds none later either, so each
// is tried at most once and long lines stay linear.
std::optional<double> read_m204_accel(std::string_view line) {
    bool s_tried = false;
    bool p_tried = false;
    for (std::size_t i = 1; i < line.size() && !(s_tried && p_tried); ++i) {
        char c = line[i];
        bool* tried = c == 'S' ? &s_tried : c == 'P' ? &p_tried : nullptr;
        if (!tried || *tried) continue;
        if (auto v = read_gcode_word(line.substr(i), c)) return v;
        *tried = true;
    }
    return std::nullopt;
}

// What the parser carries from line to line.
struct MotionState {
    double feed = kStartFeed;  // mm/min
    double accel = kStartAccel;
    double jerk_x = kStartJerk;
    double jerk_y = kStartJerk;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::uint16_t feature = 0;
    double e_speed = kStartESpeed;  // mm/s
    double e_accel = kStartEAccel;
    bool absolute_e = false;
    double e = 0.0;  // filament position, mm
};

// The filament a line moves, mm: its E word, less the position in absolute
// mode. The position follows relative moves too, so that a later "M82"
// counts from where they left it.
double filament_step(const std::optional<double>& e, MotionState& st) {
    if (!e) return 0.0;
    if (!st.absolute_e) {
        st.e += *e;
        return *e;
    }
    const double step = *e - st.e;
    st.e = *e;
    return step;
}

// "M82" and the like: the word and nothing glued to it.
bool is_word(std::string_view line, std::string_view word) {
    return line.starts_with(word) && (line.size() == word.size() || !is_number_char(line[word.size()]));
}

// The words of a motion line, each as read_gcode_word finds it (the first
// of its letter followed by a number), in one pass over the line.
struct MotionWords {
    std::optional<double> f, x, y, z, e, i, j;
};

MotionWords read_motion_words(std::string_view line) {
    MotionWords w;
    for (std::size_t k = 0; k < line.size(); ++k) {
        std::optional<double>* slot = nullptr;
        switch (line[k]) {
        case 'F': slot = &w.f; break;
        case 'X': slot = &w.x; break;
        case 'Y': slot = &w.y; break;
        case 'Z': slot = &w.z; break;
        case 'E': slot = &w.e; break;
        case 'I': slot = &w.i; break;
        case 'J': slot = &w.j; break;
        default: continue;
        }
        double v = 0.0;
        if (!slot->has_value() && read_number_at(line, k + 1, v)) *slot = v;
    }
    return w;
}

void read_motion_line(std::string_view line, MotionState& st, std::vector<Move>& moves) {
    line = line.substr(0, line.find(';'));
    const MotionWords words = read_motion_words(line);
    if (words.f) st.feed = *words.f;
    const double x = words.x.value_or(st.x);
    const double y = words.y.value_or(st.y);
    const double z = words.z.value_or(st.z);
    const double dx = x - st.x;
    const double dy = y - st.y;
    const double chord = std::sqrt(dx * dx + dy * dy);

    const double step = filament_step(words.e, st);
    if (line[1] == '0' || line[1] == '1') {
        if (chord < 1e-9) {
            double dz = std::fabs(z - st.z);
            if (dz > 1e-9)
                moves.push_back({dz, std::fmin(st.feed / 60.0, kZSpeedCap), {0.0, 0.0}, kZAccel,
                                 kZJerk, kZJerk, st.feature});
            else if (std::fabs(step) > 1e-9)
                moves.push_back({std::fabs(step), std::fmin(st.feed / 60.0, st.e_speed), {0.0, 0.0},
                                 st.e_accel, 0.0, 0.0, st.feature, true});
        } else {
            moves.push_back({chord, st.feed / 60.0, {dx / chord, dy / chord}, st.accel, st.jerk_x,
                             st.jerk_y, st.feature});
        }
    } else {
        const bool clockwise = line[1] == '2';
        const double i = words.i.value_or(0.0);
        const double j = words.j.value_or(0.0);
        const double cx = st.x + i;
        const double cy = st.y + j;
        const double r = std::sqrt(i * i + j * j);
        double sweep = std::atan2(y - cy, x - cx) - std::atan2(st.y - cy, st.x - cx);
        // Both angles lie in [-pi, pi], so each loop runs at most twice; a
        // NaN sweep ends them at once.
        constexpr double kTurn = 2.0 * std::numbers::pi;
        if (clockwise) {
            while (sweep >= 0.0) sweep -= kTurn;
        } else {
            while (sweep <= 0.0) sweep += kTurn;
        }
        const double length = std::fabs(sweep) * r;
        if (!(length < 1e-9)) {
            // Centripetal limit: v^2 / r may not exceed the acceleration. The
            // capped feed stays in force for the lines that follow.
            st.feed = std::fmin(st.feed, std::sqrt(std::fmax(r, 0.0) * st.accel) * 60.0);
            const double d = std::fmax(chord, 1e-9);
            moves.push_back({length, st.feed / 60.0, {dx / d, dy / d}, st.accel, st.jerk_x,
                             st.jerk_y, st.feature});
        }
    }
    st.x = x;
    st.y = y;
    st.z = z;
}

}  // namespace

bool is_gcode_move_line(std::string_view line) {
    if (line.size() < 2 || line[0] != 'G' || line[1] < '0' || line[1] > '3') return false;
    return line.size() == 2 || !is_number_char(line[2]);
}

std::optional<double> read_gcode_word(std::string_view line, char letter) {
    for (std::size_t i = line.find(letter); i != std::string_view::npos;
         i = line.find(letter, i + 1)) {
        double v = 0.0;
        if (read_number_at(line, i + 1, v)) return v;
    }
    return std::nullopt;
}

namespace {

// The printer maker writes the bodies of its conditional blocks (M622 ...
// M623) indented; whether they run depends on the printer, so they are not
// timed. Fed every line, its indent taken off: true for a block's opening or
// closing and for a line of a block's body.
struct PrinterBlocks {
    std::size_t depth = 0;  // nesting

    bool pass_over(std::string_view line, std::size_t indent) {
        if (line.starts_with("M623")) {
            if (depth > 0) --depth;
            return true;
        }
        if (line.starts_with("M622") && (line.size() == 4 || line[4] != '.')) {
            ++depth;
            return true;
        }
        return depth > 0 && indent > 0;
    }
};

}  // namespace

double dwell_seconds(std::string_view gcode) {
    double total = 0.0;
    PrinterBlocks blocks;
    for (std::size_t pos = 0; pos < gcode.size();) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string_view::npos) end = gcode.size();
        std::string_view line = gcode.substr(pos, end - pos);
        pos = end + 1;
        line = line.substr(0, line.find(';'));
        const std::size_t indent = static_cast<std::size_t>(trim_ws(line).data() - line.data());
        line.remove_prefix(indent);
        if (blocks.pass_over(line, indent)) continue;
        if (line.size() < 2 || line[0] != 'G' || line[1] != '4' || (line.size() > 2 && is_number_char(line[2])))
            continue;
        line.remove_prefix(2);
        double secs = 0.0;
        if (const std::optional<double> s = read_gcode_word(line, 'S')) {
            secs = *s;
        } else if (const std::optional<double> p = read_gcode_word(line, 'P')) {
            secs = *p / 1000.0;
        }
        if (std::isfinite(secs) && secs > 0) total += secs;
    }
    return total;
}

std::uint16_t intern_feature_name(FeatureInterner& interner, std::string_view name) {
    if (auto it = interner.ids.find(name); it != interner.ids.end()) return it->second;
    if (interner.names.size() >= kMaxFeatureNames)
        return static_cast<std::uint16_t>(kMaxFeatureNames - 1);
    auto id = static_cast<std::uint16_t>(interner.names.size());
    interner.names.emplace_back(name);
    interner.ids.emplace(std::string(name), id);
    return id;
}

MoveList parse_gcode_moves(std::string_view text) {
    FeatureInterner interner;
    intern_feature_name(interner, "start gcode");
    MoveList out;
    // At most one move per line: growing the list line by line copied it
    // over and over on long files (a supported slice writes many short moves).
    std::size_t lines = 1;
    for (const char* at = text.data(), *end = at + text.size();
         (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at)
        ++lines;
    out.moves.reserve(lines);
    MotionState st;
    PrinterBlocks blocks;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t indent = static_cast<std::size_t>(trim_ws(line).data() - line.data());
        line.remove_prefix(indent);

        if (blocks.pass_over(line, indent)) continue;
        if (line.empty()) continue;
        if (line[0] == ';') {
            if (line.starts_with("; FEATURE:"))
                st.feature = intern_feature_name(interner, trim_ws(line.substr(10)));
            continue;
        }
        // Most lines are moves, and no move starts like one of the commands
        // tested below.
        if (is_gcode_move_line(line)) {
            read_motion_line(line, st, out.moves);
            continue;
        }
        if (line.starts_with("M204")) {
            // An acceleration of 0 would divide the profile by zero and a
            // negative one give negative times: such a line is ignored.
            auto a = read_m204_accel(line);
            if (a && *a > 0.0 && std::isfinite(*a)) st.accel = *a;
            continue;
        }
        if (is_word(line, "M201") || is_word(line, "M203")) {
            // Only the extruder's limit is timed; a limit of 0 or less, or
            // not a number, would stall the move and is ignored.
            const std::optional<double> e = read_gcode_word(line, 'E');
            if (e && *e > 0.0 && std::isfinite(*e)) (line[3] == '1' ? st.e_accel : st.e_speed) = *e;
            continue;
        }
        if (is_word(line, "M82") || is_word(line, "M83")) {
            st.absolute_e = line[2] == '2';
            continue;
        }
        if (is_word(line, "G92")) {
            if (auto e = read_gcode_word(line, 'E')) st.e = *e;
            continue;
        }
        if (line.starts_with("M205")) {
            if (auto jx = read_gcode_word(line, 'X')) st.jerk_x = *jx;
            if (auto jy = read_gcode_word(line, 'Y')) st.jerk_y = *jy;
            continue;
        }
    }
    out.names = std::move(interner.names);
    return out;
}

TimeEstimate estimate_print_time(const std::vector<Move>& moves,
                                 const std::vector<std::string>& names) {
    TimeEstimate est;
    const std::size_t n = moves.size();
    if (n == 0) return est;

    // Junction speed limits: v[j] is the speed between moves j-1 and j; the
    // print starts and ends at rest.
    std::vector<double> v(n + 1, 0.0);
    for (std::size_t j = 1; j < n; ++j) {
        const Move& prev = moves[j - 1];
        const Move& next = moves[j];
        // A filament-only move starts and ends at rest.
        if (prev.filament_only || next.filament_only) continue;
        double limit = std::fmin(prev.speed, next.speed);
        const double ddx = std::fabs(next.direction[0] - prev.direction[0]);
        const double ddy = std::fabs(next.direction[1] - prev.direction[1]);
        if (!(ddx < 1e-12 && ddy < 1e-12)) {
            double g = kInf;
            if (ddx > 1e-12) g = std::fmin(g, next.jerk_x / ddx);
            if (ddy > 1e-12) g = std::fmin(g, next.jerk_y / ddy);
            limit = std::fmin(limit, g);
        }
        v[j] = limit;
    }

    // Backward: every entry speed must leave room to slow down for what follows.
    double b = 0.0;
    for (std::size_t j = n; j-- > 0;) {
        const Move& m = moves[j];
        v[j] = std::fmin(v[j], std::sqrt(std::fmax(2.0 * m.acceleration * m.length + b * b, 0.0)));
        b = v[j];
    }

    // Forward: a trapezoid (or triangle) per move.
    std::vector<double> feature_secs(names.size(), 0.0);
    double exit = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const Move& m = moves[j];
        const double a = m.acceleration;
        const double entry = std::fmin(exit, v[j]);
        const double w = 2.0 * a * m.length + entry * entry;
        exit = std::fmin(v[j + 1], std::sqrt(std::fmax(w, 0.0)));
        const double peak = std::sqrt((w + exit * exit) / 2.0);
        const double cruise = std::fmin(peak, m.speed);
        const double d_acc = std::fmax((cruise * cruise - entry * entry) / (2.0 * a), 0.0);
        const double d_dec = std::fmax((cruise * cruise - exit * exit) / (2.0 * a), 0.0);
        const double d_cruise = std::fmax(m.length - d_acc - d_dec, 0.0);
        const double t_cruise = d_cruise / std::fmax(cruise, 1e-9);
        const double t = (cruise - entry) / a + (cruise - exit) / a + t_cruise;
        est.total += t;
        if (m.feature < feature_secs.size()) feature_secs[m.feature] += t;
        if (d_cruise > 0.0 && cruise >= m.speed - 1e-6) est.at_feed += t_cruise;
    }

    for (std::size_t id = 0; id < names.size(); ++id)
        if (feature_secs[id] > 0.005) est.per_feature.push_back({names[id], feature_secs[id]});
    std::stable_sort(est.per_feature.begin(), est.per_feature.end(),
                     [](const FeatureTime& p, const FeatureTime& q) { return p.secs > q.secs; });
    return est;
}
