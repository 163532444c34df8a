// Cooling and speed rules; see cooling.hpp.
#include "cooling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gcode.hpp"
#include "mesh.hpp"
#include "text.hpp"

namespace {

constexpr double kFar = std::numeric_limits<double>::max();

// lo..hi, a value that is not a number taking the low end.
double clamp_factor(double v, double lo, double hi) { return nan_min(hi, nan_max(lo, v)); }

// The emitter's speed for the role; the rules see every layer as a layer
// above the first.
double table_speed(const Print& print, Role role) { return role_speed(print, role, false); }

bool in_hearing_band(double v) { return 80.0 * v >= 2000.0 && 80.0 * v <= 5000.0; }

bool is_wall(Role role) { return role == Role::Outer || role == Role::Inner || role == Role::Shape; }

struct Box {
    double lo_x, lo_y, hi_x, hi_y;
};

// How far (x, y) lies outside the box; 0 inside.
double box_gap(const Box& b, double x, double y) {
    const double gx = std::max({b.lo_x - x, x - b.hi_x, 0.0});
    const double gy = std::max({b.lo_y - y, y - b.hi_y, 0.0});
    return std::hypot(gx, gy);
}

// Nearest point of the segment; one shorter than 1e-9 mm is its start point.
double distance_to_segment(double x, double y, const Point& a, const Point& b) {
    const double vx = b.x - a.x, vy = b.y - a.y;
    const double len2 = vx * vx + vy * vy;
    double t = 0.0;
    if (!(len2 < 1e-18)) t = std::clamp(((x - a.x) * vx + (y - a.y) * vy) / len2, 0.0, 1.0);
    return std::hypot(x - (a.x + t * vx), y - (a.y + t * vy));
}

// The edges of one layer's outline, with a box per contour so that a contour
// farther than the best distance so far is passed over whole.
struct EdgeSet {
    std::vector<const Contour*> contours;  // those of 2 points or more
    std::vector<Box> boxes;
};

EdgeSet edge_set(const Region& region) {
    EdgeSet s;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            if (c.size() < 2) continue;
            // Coordinates that are not numbers stay out of the box; the edges
            // they touch measure NaN and never count anyway.
            constexpr double inf = std::numeric_limits<double>::infinity();
            Box b{inf, inf, -inf, -inf};
            for (const Point& p : c) {
                b.lo_x = std::min(b.lo_x, p.x);
                b.hi_x = std::max(b.hi_x, p.x);
                b.lo_y = std::min(b.lo_y, p.y);
                b.hi_y = std::max(b.hi_y, p.y);
            }
            s.contours.push_back(&c);
            s.boxes.push_back(b);
        }
    return s;
}

// Lowers `best` to the distance from (x, y) to the nearest edge when that is
// nearer. The closing side counts unless the ends meet within 1e-6 mm.
void nearest_edge(const EdgeSet& s, double x, double y, double& best) {
    auto consider = [&](const Point& a, const Point& b) {
        // An edge whose own box lies farther away cannot come nearer.
        if (std::min(a.x, b.x) - x > best || x - std::max(a.x, b.x) > best ||
            std::min(a.y, b.y) - y > best || y - std::max(a.y, b.y) > best)
            return;
        const double d = distance_to_segment(x, y, a, b);
        if (d < best) best = d;  // NaN never wins
    };
    for (std::size_t k = 0; k < s.contours.size(); ++k) {
        if (box_gap(s.boxes[k], x, y) > best) continue;
        const Contour& c = *s.contours[k];
        const std::size_t n = c.size();
        for (std::size_t j = 0; j + 1 < n; ++j) consider(c[j], c[j + 1]);
        if (std::hypot(c[n - 1].x - c[0].x, c[n - 1].y - c[0].y) >= 1e-6) consider(c[n - 1], c[0]);
    }
}

// Smallest distance from any point of the path to the edges; the search
// stops once a point lies within 10 mm, where the factor is 1 whatever the
// rest. No points or no edges give the largest finite distance.
double distance_below(const EdgeSet& s, const Toolpath& path) {
    double best = kFar;
    if (s.contours.empty()) return best;
    for (const Point& p : path.points) {
        nearest_edge(s, p.x, p.y, best);
        if (best <= 10.0) break;
    }
    return best;
}

}  // namespace

double path_length(const Toolpath& path) {
    const std::vector<Point>& p = path.points;
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < p.size(); ++k) sum += std::hypot(p[k + 1].x - p[k].x, p[k + 1].y - p[k].y);
    return sum;
}

double planned_speed(const Config& config, const Toolpath& path, double layer_height) {
    const double capped = cap_volumetric_speed(table_speed(config.print, path.role), config.filament,
                                               path.width * path.width_factor, layer_height);
    return capped * clamp_factor(path.speed_factor, 0.02, 1.0);
}

double estimate_layer_time(const Config& config, const Layer& layer) {
    double t = 0.0;
    for (const Toolpath& path : layer.toolpaths) {
        const double s = planned_speed(config, path, layer.height);
        if (s > 0) t += path_length(path) / s;
    }
    return t;
}

double edge_factor(double d) {
    if (d <= 10.0) return 1.0;
    return std::max(0.35, 1.0 - 0.05 * std::ceil((d - 10.0) / 5.0));
}

void apply_edge_slowdown(std::size_t layer_index, std::vector<Toolpath>& paths,
                         const Region& outline_below) {
    if (layer_index == 0) return;
    const EdgeSet edges = edge_set(outline_below);
    for (Toolpath& path : paths) {
        // Ironing and modifier infill arrive already slowed for their own
        // reasons; only untouched paths take the edge factor.
        if (path.speed_factor != 1.0) continue;
        const double d = distance_below(edges, path);
        if (!std::isfinite(d)) continue;
        path.speed_factor = edge_factor(d);
    }
}

void apply_infill_ramp(std::size_t layer_index, std::vector<Toolpath>& paths, bool ramp) {
    const double g = ramp ? clamp_factor(0.05 * (static_cast<double>(layer_index) + 1.0), 0.05, 1.0)
                          : 1.0;
    for (Toolpath& path : paths)
        if (path.role == Role::Solid || path.role == Role::Sparse)
            path.speed_factor = clamp_factor(path.speed_factor * g, 0.05, 1.0);
}

std::uint64_t hold_small_loops(std::vector<Layer>& layers, double small_perimeter,
                               double small_perimeter_speed) {
    if (!(small_perimeter > 0)) return 0;
    const double f = clamp_factor(small_perimeter_speed, 0.05, 1.0);
    std::uint64_t held = 0;
    for (Layer& layer : layers)
        for (Toolpath& path : layer.toolpaths) {
            if (!is_wall(path.role) || !path.closed || path.points.size() < 4) continue;
            if (!(path_length(path) <= small_perimeter)) continue;
            path.speed_factor = clamp_factor(path.speed_factor * f, 0.05, 1.0);
            ++held;
        }
    return held;
}

CoolingReport slow_short_layers(const Config& config, std::vector<Layer>& layers) {
    const Print& print = config.print;
    const double target = print.min_layer_time;
    CoolingReport r;
    double before = kFar, after = kFar;
    bool any = false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        Layer& layer = layers[i];
        const double t = estimate_layer_time(config, layer);
        if (!(t > 0)) continue;
        any = true;
        before = std::min(before, t);
        if (!(target > 0) || i == 0 || t >= target) {
            after = std::min(after, t);
            continue;
        }
        double length = 0.0, seconds = 0.0;
        for (const Toolpath& path : layer.toolpaths) {
            const double l = path_length(path);
            const double s = planned_speed(config, path, layer.height);
            if (l > 0 && s > 0) {
                length += l;
                seconds += l / s;
            }
        }
        const double avg = seconds > 0 ? length / seconds : 0.0;
        const double floor_factor =
            avg > 0 ? clamp_factor(print.min_layer_speed / avg, 0.02, 1.0) : 0.2;
        const double time_factor = clamp_factor(t / target, 0.02, 1.0);
        const double f = std::max(floor_factor, time_factor);
        for (Toolpath& path : layer.toolpaths)
            path.speed_factor = clamp_factor(path.speed_factor * f, 0.02, 1.0);
        layer.fan_boost = true;
        ++r.slowed;
        const double slowed = t / f;
        if (slowed < target - 1e-6) ++r.still_under;
        r.seconds_added += slowed - t;
        after = std::min(after, slowed);
    }
    if (any) {
        r.shortest_before = before;
        r.shortest_after = after;
    }
    return r;
}

std::vector<double> hush_rungs(const Print& print) {
    double vmax = 20.0;
    for (double v : {print.speed_outer, print.speed_inner, print.speed_solid, print.speed_infill,
                     print.speed_top})
        vmax = nan_max(vmax, v);
    const double low = std::max(0.18 * vmax, 12.0);
    const double r = std::pow(vmax / low, 0.25);
    std::vector<double> rungs;
    for (int k = 0; k <= 4; ++k) rungs.push_back(low * std::pow(r, k));
    // r is above 1 for any finite top speed; an infinite one gives NaN rungs
    // and no descent.
    if (r > 1)
        for (double v = low / r; v > 2.0; v /= r) rungs.push_back(v);
    // A speed's stepper tone is 80 Hz per mm/s; tones of 2000..5000 Hz (25 to
    // 62.5 mm/s) sit where hearing is sharpest, so such rungs drop just under
    // the band.
    for (double& v : rungs)
        if (in_hearing_band(v)) v = std::min(v, 24.25);
    // An infinite top speed leaves no usable rung.
    rungs.erase(std::remove_if(rungs.begin(), rungs.end(), [](double v) { return !std::isfinite(v); }),
                rungs.end());
    std::sort(rungs.begin(), rungs.end());
    std::vector<double> kept;
    for (double v : rungs)
        if (kept.empty() || v >= kept.back() + 0.5) kept.push_back(v);
    return kept;
}

HushReport apply_hush_ladder(const Config& config, std::vector<Layer>& layers) {
    HushReport r;
    const Print& print = config.print;
    if (!print.hush) return r;
    const std::vector<double> rungs = hush_rungs(print);
    if (rungs.empty()) return r;
    auto tone = [](double v) { return saturate<std::int64_t>(round_half_away(4.0 * v)); };
    std::vector<std::int64_t> tones_before, tones_after;
    double total = 0.0, band_before = 0.0, band_after = 0.0;
    for (Layer& layer : layers)
        for (Toolpath& path : layer.toolpaths) {
            const double role_v = table_speed(print, path.role);
            if (!(role_v > 0)) continue;
            const double v = role_v * clamp_factor(path.speed_factor, 0.02, 1.0);
            // The largest rung at or under v; the lowest when none is.
            auto above = std::upper_bound(rungs.begin(), rungs.end(), v + 1e-9);
            const double rung = above == rungs.begin() ? rungs.front() : *(above - 1);
            const double moved = std::min(rung, v);
            if (std::abs(moved - v) > 1e-6) {
                path.speed_factor = clamp_factor(moved / role_v, 0.02, 1.0);
                ++r.moved;
            }
            tones_before.push_back(tone(v));
            tones_after.push_back(tone(moved));
            const double l = path_length(path);
            total += l;
            if (in_hearing_band(v)) band_before += l;
            if (in_hearing_band(moved)) band_after += l;
        }
    auto distinct = [](std::vector<std::int64_t>& v) {
        std::sort(v.begin(), v.end());
        return static_cast<std::uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
    };
    r.tones_before = distinct(tones_before);
    r.tones_after = distinct(tones_after);
    if (total > 0) {
        r.band_before = band_before / total;
        r.band_after = band_after / total;
    }
    return r;
}
