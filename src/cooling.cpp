// Cooling and speed rules; see cooling.hpp.
#include "cooling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "text.hpp"

namespace {

constexpr double kFar = std::numeric_limits<double>::max();
// Within this distance of an edge below a path keeps full speed.
constexpr double kNear = 10.0;
// Share of the minimum layer time an island layer may fall short by
// without waiting for the rest: no more than the estimate itself may be off
// (a slice and its re-slice agree to within it).
constexpr double kWaitSlack = 0.02;
// Past 70 mm every distance gives the lowest factor, so the search needs to
// look no farther than this.
constexpr double kBeyond = 75.0;

// lo..hi, a value that is not a number taking the low end.
double clamp_factor(double v, double lo, double hi) { return nan_min(hi, nan_max(lo, v)); }

// The emitter's speed for the role; the rules see every layer as a layer
// above the first.
double table_speed(const Print& print, Role role) { return role_speed(print, role, false); }

bool in_hearing_band(double v) { return 80.0 * v >= 2000.0 && 80.0 * v <= 5000.0; }

bool is_wall(Role role) { return role == Role::Outer || role == Role::Inner || role == Role::Shape; }

// The edges of one layer's outline bucketed in square cells, so that a point
// looks only at the cells around it, ring by ring, until the next ring lies
// farther than the best distance so far. Each edge sits in every cell it
// passes through; an edge with a coordinate that is not finite sits in a
// list that every search reads.
struct EdgeGrid {
    double x0 = 0.0, y0 = 0.0, cell = 1.0;  // mm
    std::int64_t nx = 0, ny = 0;
    std::vector<std::size_t> start;  // cell k holds items[start[k] .. start[k + 1])
    std::vector<Segment> items;
    std::vector<Segment> loose;
    bool empty = true;  // no edge at all
};

bool finite_point(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

EdgeGrid edge_grid(const Region& region) {
    EdgeGrid g;
    std::vector<Segment> edges = distance_segments(region);
    g.empty = edges.empty();
    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo_x = inf, lo_y = inf, hi_x = -inf, hi_y = -inf;
    std::size_t finite = 0;
    for (const Segment& e : edges) {
        if (!finite_point(e.a) || !finite_point(e.b)) continue;
        ++finite;
        lo_x = std::min({lo_x, e.a.x, e.b.x});
        hi_x = std::max({hi_x, e.a.x, e.b.x});
        lo_y = std::min({lo_y, e.a.y, e.b.y});
        hi_y = std::max({hi_y, e.a.y, e.b.y});
    }
    if (finite == 0) {
        g.loose = std::move(edges);
        return g;
    }
    const double w = hi_x - lo_x, h = hi_y - lo_y;
    // About two cells per edge, never under 5 mm (a point far from every edge
    // then walks few rings) and never over 1024 cells a side.
    double cell = std::sqrt(w * h / (2.0 * static_cast<double>(finite)));
    cell = std::max({cell, 5.0, w / 1024.0, h / 1024.0});
    if (!std::isfinite(cell)) cell = std::max(w, h);  // a plate wider than doubles can span
    g.cell = cell;
    g.x0 = lo_x;
    g.y0 = lo_y;
    g.nx = std::max<std::int64_t>(1, saturate<std::int64_t>(std::floor(w / cell)) + 1);
    g.ny = std::max<std::int64_t>(1, saturate<std::int64_t>(std::floor(h / cell)) + 1);
    g.nx = std::min<std::int64_t>(g.nx, 1025);
    g.ny = std::min<std::int64_t>(g.ny, 1025);
    auto column = [&](double x) {
        return std::clamp<std::int64_t>(saturate<std::int64_t>(std::floor((x - g.x0) / cell)), 0, g.nx - 1);
    };
    auto row = [&](double y) {
        return std::clamp<std::int64_t>(saturate<std::int64_t>(std::floor((y - g.y0) / cell)), 0, g.ny - 1);
    };
    // Cells each finite edge passes through, row by row: the part of the
    // edge within a row's band, widened by a hair against rounding.
    std::vector<std::pair<std::size_t, std::size_t>> placed;  // (cell, edge)
    const double hair = cell * 1e-9;
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const Segment& e = edges[k];
        if (!finite_point(e.a) || !finite_point(e.b)) {
            g.loose.push_back(e);
            continue;
        }
        const std::int64_t r0 = row(std::min(e.a.y, e.b.y) - hair), r1 = row(std::max(e.a.y, e.b.y) + hair);
        for (std::int64_t r = r0; r <= r1; ++r) {
            double xa = std::min(e.a.x, e.b.x), xb = std::max(e.a.x, e.b.x);
            const double dy = e.b.y - e.a.y;
            if (r0 != r1 && dy != 0.0) {
                const double band_lo = g.y0 + static_cast<double>(r) * cell - hair;
                const double band_hi = band_lo + cell + 2 * hair;
                const double ta = std::clamp((band_lo - e.a.y) / dy, 0.0, 1.0);
                const double tb = std::clamp((band_hi - e.a.y) / dy, 0.0, 1.0);
                const double xta = e.a.x + ta * (e.b.x - e.a.x), xtb = e.a.x + tb * (e.b.x - e.a.x);
                xa = std::min(xta, xtb);
                xb = std::max(xta, xtb);
            }
            for (std::int64_t c = column(xa - hair); c <= column(xb + hair); ++c)
                placed.push_back({static_cast<std::size_t>(r * g.nx + c), k});
        }
    }
    const std::size_t cells = static_cast<std::size_t>(g.nx * g.ny);
    g.start.assign(cells + 1, 0);
    for (const auto& p : placed) ++g.start[p.first + 1];
    for (std::size_t k = 0; k < cells; ++k) g.start[k + 1] += g.start[k];
    g.items.resize(placed.size());
    std::vector<std::size_t> fill(g.start.begin(), g.start.end() - 1);
    for (const auto& p : placed) g.items[fill[p.first]++] = edges[p.second];
    return g;
}

void consider(const Segment& e, double x, double y, double& best) {
    const double d = measure_segment_distance(x, y, e.a, e.b);
    if (d < best) best = d;  // NaN never wins
}

// Lowers `best` to the distance from (x, y) to the nearest edge when that is
// nearer, stopping once it is within kNear.
void nearest_edge(const EdgeGrid& g, double x, double y, double& best) {
    for (const Segment& e : g.loose) consider(e, x, y, best);
    if (g.items.empty() || !std::isfinite(x) || !std::isfinite(y)) return;
    // A point farther from the grid than the best so far has nothing to find.
    const double gx = std::max({g.x0 - x, x - (g.x0 + static_cast<double>(g.nx) * g.cell), 0.0});
    const double gy = std::max({g.y0 - y, y - (g.y0 + static_cast<double>(g.ny) * g.cell), 0.0});
    if (std::hypot(gx, gy) > best) return;
    const std::int64_t cx = saturate<std::int64_t>(std::floor((x - g.x0) / g.cell));
    const std::int64_t cy = saturate<std::int64_t>(std::floor((y - g.y0) / g.cell));
    auto visit = [&](std::int64_t c, std::int64_t r) {
        if (c < 0 || c >= g.nx || r < 0 || r >= g.ny) return;
        const std::size_t k = static_cast<std::size_t>(r * g.nx + c);
        for (std::size_t j = g.start[k]; j < g.start[k + 1]; ++j) consider(g.items[j], x, y, best);
    };
    // Cells of ring n lie at least (n - 1) cells away; one ring more covers
    // an edge that rounding put in the cell beside its own.
    for (std::int64_t n = 0;; ++n) {
        if (static_cast<double>(n - 2) * g.cell > best || best <= kNear) return;
        if (cx - n < 0 && cx + n >= g.nx && cy - n < 0 && cy + n >= g.ny) return;
        if (n == 0) {
            visit(cx, cy);
            continue;
        }
        for (std::int64_t c = cx - n; c <= cx + n; ++c) {
            visit(c, cy - n);
            visit(c, cy + n);
        }
        for (std::int64_t r = cy - n + 1; r <= cy + n - 1; ++r) {
            visit(cx - n, r);
            visit(cx + n, r);
        }
    }
}

// Smallest distance from any point of the path to the edges, as far as it
// matters for the factor: the search stops once a point lies within kNear,
// and anything farther than kBeyond reads as the largest finite distance, as
// do no points and no edges.
double distance_below(const EdgeGrid& g, const Toolpath& path) {
    if (g.empty) return kFar;
    double best = kBeyond;
    for (const Point& p : path.points) {
        nearest_edge(g, p.x, p.y, best);
        if (best <= kNear) break;
    }
    return best < kBeyond ? best : kFar;
}

}  // namespace

const Filament& path_filament(const Config& config, const Toolpath& path,
                              const std::vector<Bounds>& object_boxes) {
    if (path.tool != 0) return filament_for_slot(config, path.tool);
    const std::vector<std::uint64_t>& slots = config.print.object_filaments;
    if (slots.empty() || object_boxes.empty()) return config.filament;
    const Bounds box = toolpath_box(path);
    const Point centre{(box.min.x + box.max.x) * 0.5, (box.min.y + box.max.y) * 0.5};
    for (std::size_t i = 0; i < object_boxes.size(); ++i) {
        if (!bounds_contain(object_boxes[i], centre)) continue;
        return filament_for_slot(config, i < slots.size() ? (slots[i] & 0xff) : 0);
    }
    return config.filament;
}

double printed_length(const Toolpath& path) {
    double length = polyline_length(path);
    if (path.closed && path.points.size() >= 2) {
        // The writer closes a loop with one more segment back to its start.
        const double closing = point_distance(path.points.back(), path.points.front());
        if (closing > 1e-9 && std::isfinite(closing)) length += closing;
    }
    return length;
}

double planned_speed(const Config& config, const Toolpath& path, double layer_height,
                     const std::vector<Bounds>& object_boxes) {
    const double capped =
        cap_volumetric_speed(table_speed(config.print, path.role), path_filament(config, path, object_boxes),
                             path.width * path.width_factor, layer_height);
    return capped * clamp_factor(path.speed_factor, kSpeedFactorFloor, 1.0);
}

double estimate_layer_time(const Config& config, const Layer& layer,
                           const std::vector<Bounds>& object_boxes) {
    double t = 0.0;
    for (const Toolpath& path : layer.toolpaths) {
        const double s = planned_speed(config, path, layer.height, object_boxes);
        if (s > 0) t += printed_length(path) / s;
    }
    return t;
}

double edge_factor(double d) {
    if (d <= kNear) return 1.0;
    return std::max(0.35, 1.0 - 0.05 * std::ceil((d - 10.0) / 5.0));
}

void apply_edge_slowdown(std::size_t layer_index, std::vector<Toolpath>& paths,
                         const Region& outline_below) {
    if (layer_index == 0) return;
    const EdgeGrid edges = edge_grid(outline_below);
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
            if (!(polyline_length(path) <= small_perimeter)) continue;
            path.speed_factor = clamp_factor(path.speed_factor * f, 0.05, 1.0);
            ++held;
        }
    return held;
}

CoolingReport slow_short_layers(const Config& config, std::vector<Layer>& layers,
                                const std::vector<Bounds>& object_boxes) {
    const Print& print = config.print;
    const double target = print.min_layer_time;
    CoolingReport r;
    double before = kFar, after = kFar;
    bool any = false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        Layer& layer = layers[i];
        const double t = estimate_layer_time(config, layer, object_boxes);
        if (!(t > 0)) continue;
        any = true;
        before = std::min(before, t);
        if (!(target > 0) || i == 0 || t >= target) {
            after = std::min(after, t);
            continue;
        }
        double length = 0.0, seconds = 0.0;
        for (const Toolpath& path : layer.toolpaths) {
            const double l = printed_length(path);
            const double s = planned_speed(config, path, layer.height, object_boxes);
            if (l > 0 && s > 0) {
                length += l;
                seconds += l / s;
            }
        }
        const double avg = seconds > 0 ? length / seconds : 0.0;
        const double floor_factor =
            avg > 0 ? clamp_factor(print.min_layer_speed / avg, kSpeedFactorFloor, 1.0) : 0.2;
        const double time_factor = clamp_factor(t / target, kSpeedFactorFloor, 1.0);
        const double f = std::max(floor_factor, time_factor);
        for (Toolpath& path : layer.toolpaths)
            path.speed_factor = clamp_factor(path.speed_factor * f, kSpeedFactorFloor, 1.0);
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

namespace {

// The speeds the writer gives a path before its factor: one per segment for
// a path of varying widths, else one for the whole path.
struct PathSpeeds {
    std::vector<double> lengths;  // mm, per segment (one entry: the whole path)
    std::vector<double> caps;     // mm/s, role speed after the volumetric cap
    double low = 0.0, high = 0.0;  // smallest and largest cap
};

PathSpeeds writer_speeds(const Config& config, const Toolpath& path, double layer_height,
                         bool first_layer, const Filament& filament) {
    PathSpeeds out;
    const double role_v = role_speed(config.print, path.role, first_layer);
    if (!path.widths) {
        out.lengths.push_back(polyline_length(path));
        out.caps.push_back(
            cap_volumetric_speed(role_v, filament, path.width * path.width_factor, layer_height));
    } else {
        const std::vector<double>& widths = *path.widths;
        const std::vector<Point>& p = path.points;
        for (std::size_t k = 0; k + 1 < p.size(); ++k) {
            const double wk = k < widths.size() ? widths[k] : path.width;
            const double wk1 = k + 1 < widths.size() ? widths[k + 1] : wk;
            out.lengths.push_back(point_distance(p[k], p[k + 1]));
            out.caps.push_back(cap_volumetric_speed(role_v, filament, (wk + wk1) / 2 * path.width_factor,
                                                    layer_height));
        }
    }
    if (out.caps.empty()) return out;
    out.low = *std::min_element(out.caps.begin(), out.caps.end());
    out.high = *std::max_element(out.caps.begin(), out.caps.end());
    return out;
}

// The factor that puts the path's fastest segment on the largest rung at or
// under its speed at factor f, keeping every segment out of the band; the
// lowest rung when none is at or under it. Rungs ascend.
double hush_factor(const std::vector<double>& rungs, const PathSpeeds& speeds, double f) {
    // Whether any speed of the range low..high lies in the band.
    auto touches_band = [](double low, double high) { return 80.0 * high >= 2000.0 && 80.0 * low <= 5000.0; };
    const double v = speeds.high * f;
    auto above = std::upper_bound(rungs.begin(), rungs.end(), v + 1e-9);
    std::size_t k = above == rungs.begin() ? 0 : static_cast<std::size_t>(above - rungs.begin()) - 1;
    double moved = std::min(rungs[k], v);
    while (k > 0 && touches_band(speeds.low / speeds.high * moved, moved)) moved = std::min(rungs[--k], v);
    return moved;
}

}  // namespace

HushReport apply_hush_ladder(const Config& config, std::vector<Layer>& layers,
                             const std::vector<Bounds>& object_boxes) {
    HushReport r;
    const Print& print = config.print;
    if (!print.hush) return r;
    const std::vector<double> rungs = hush_rungs(print);
    if (rungs.empty()) return r;
    auto tone = [](double v) { return saturate<std::int64_t>(round_half_away(4.0 * v)); };
    std::vector<std::int64_t> tones_before, tones_after;
    double total = 0.0, band_before = 0.0, band_after = 0.0;
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (Toolpath& path : layers[i].toolpaths) {
            const PathSpeeds speeds = writer_speeds(config, path, layers[i].height, i == 0,
                                                    path_filament(config, path, object_boxes));
            if (!(speeds.low > 0)) continue;
            const double f = clamp_factor(path.speed_factor, kSpeedFactorFloor, 1.0);
            const double v = speeds.high * f;  // the fastest segment
            const double moved = hush_factor(rungs, speeds, f);
            const double f_after = clamp_factor(moved / speeds.high, kSpeedFactorFloor, 1.0);
            if (std::abs(moved - v) > 1e-6) {
                path.speed_factor = f_after;
                ++r.moved;
            }
            tones_before.push_back(tone(v));
            tones_after.push_back(tone(speeds.high * f_after));
            for (std::size_t s = 0; s < speeds.lengths.size(); ++s) {
                const double l = speeds.lengths[s];
                total += l;
                if (in_hearing_band(speeds.caps[s] * f)) band_before += l;
                if (in_hearing_band(speeds.caps[s] * f_after)) band_after += l;
            }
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

namespace {

// The stretches of a Job's path as the writer prints them: their lengths and
// their speeds before the factor (one per segment for a path of varying
// widths), a closed path's closing side included. A path of fewer than 2
// points prints nothing.
PathSpeeds job_path_speeds(const Config& config, const Job& job, const Toolpath& path,
                           double layer_height) {
    if (path.points.size() < 2) return {};
    const bool first_layer = job.layer == 0;
    const Filament& filament = filament_for_slot(config, job.tool);
    PathSpeeds out = writer_speeds(config, path, layer_height, first_layer, filament);
    const Point a = path.points.back(), b = path.points.front();
    const double closing = point_distance(a, b);
    if (path.closed && closing > 1e-9) {
        // The writer's last segment runs at the last point's width.
        const std::size_t last = path.points.size() - 1;
        const double width =
            path.widths && last < path.widths->size() ? (*path.widths)[last] : path.width;
        out.lengths.push_back(closing);
        out.caps.push_back(cap_volumetric_speed(role_speed(config.print, path.role, first_layer), filament,
                                                width * path.width_factor, layer_height));
    }
    return out;
}

// Seconds of the stretches at the path factor `factor`; stretches of no
// speed, or no finite length, add nothing.
double stretch_seconds(const PathSpeeds& speeds, double factor) {
    const double f = printed_speed_factor(factor);
    double t = 0.0;
    for (std::size_t s = 0; s < speeds.lengths.size(); ++s) {
        const double v = speeds.caps[s] * f;
        const double l = speeds.lengths[s];
        if (v > 0 && l > 0 && std::isfinite(l)) t += l / v;
    }
    return t;
}

}  // namespace

double estimate_job_time(const Config& config, const Layer& layer, const Job& job) {
    double t = 0.0;
    for (const Toolpath& path : job.toolpaths)
        t += stretch_seconds(job_path_speeds(config, job, path, layer.height), path.speed_factor);
    return t;
}

namespace {

// Prefix sums of the Jobs' times that stay cheap to update when a Job slows.
struct TimeLine {
    std::vector<double> tree;  // Fenwick tree, 1-based
    explicit TimeLine(std::size_t n) : tree(n + 1, 0.0) {}
    void add(std::size_t k, double dt) {
        for (++k; k < tree.size(); k += k & (~k + 1)) tree[k] += dt;
    }
    // Seconds from the first Job's start to the start of Job k.
    double start(std::size_t k) const {
        double t = 0.0;
        for (; k > 0; k -= k & (~k + 1)) t += tree[k];
        return t;
    }
};

// One island's layer as the rule sees it: its Jobs in print order (several
// after the split by tool).
struct IslandLayer {
    std::size_t layer = 0;
    std::vector<std::size_t> jobs;
};

}  // namespace

CoolingReport hold_island_layer_times(const Config& config, const std::vector<Layer>& layers,
                                      std::vector<Job>& jobs, std::vector<bool>& fan_boost,
                                      std::vector<double>& waits) {
    CoolingReport r;
    fan_boost.assign(jobs.size(), false);
    waits.assign(jobs.size(), 0.0);
    const double target = config.print.min_layer_time;
    if (!(target > 0)) return r;
    std::vector<double> secs(jobs.size(), 0.0);
    TimeLine line(jobs.size());
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        if (jobs[k].layer >= layers.size()) continue;
        secs[k] = estimate_job_time(config, layers[jobs[k].layer], jobs[k]);
        line.add(k, secs[k]);
    }
    double before = kFar, after = kFar;
    const std::vector<double> rungs = config.print.hush ? hush_rungs(config.print) : std::vector<double>{};

    // Called when the island's next layer starts at Job `next`.
    auto settle = [&](const IslandLayer& done, std::size_t next) {
        if (done.layer == 0) return;  // the first layer is never slowed
        const double gap = line.start(next) - line.start(done.jobs.front());
        if (!(gap < target - 1e-6)) return;
        // The island's own stretches, and the seconds they take when every
        // path factor is multiplied by m (each held to the floor).
        struct Own {
            PathSpeeds speeds;
            double factor;
        };
        std::vector<Own> own;
        double length = 0.0;
        for (std::size_t k : done.jobs)
            for (const Toolpath& path : jobs[k].toolpaths) {
                Own o{job_path_speeds(config, jobs[k], path, layers[jobs[k].layer].height),
                      path.speed_factor};
                for (std::size_t s = 0; s < o.speeds.lengths.size(); ++s)
                    if (o.speeds.caps[s] > 0 && o.speeds.lengths[s] > 0 && std::isfinite(o.speeds.lengths[s]))
                        length += o.speeds.lengths[s];
                own.push_back(std::move(o));
            }
        auto seconds_at = [&](double m) {
            double t = 0.0;
            for (const Own& o : own) t += stretch_seconds(o.speeds, o.factor * m);
            return t;
        };
        const double seconds = seconds_at(1.0);
        if (!(seconds > 0)) return;  // nothing of its own to slow
        // Stretch the island's own Jobs by the time missing, but not past an
        // average of print.min_layer_speed, nor past every path at the floor.
        double want = std::min(seconds + target - gap, seconds_at(0.0));
        if (config.print.min_layer_speed > 0) want = std::min(want, length / config.print.min_layer_speed);
        // The multiplier: the uniform one when no path meets the floor on the
        // way, else the largest that still takes `want` seconds (paths held
        // at the floor leave the others more to give).
        double f = 1.0;
        if (want > seconds) {
            f = seconds / want;
            if (seconds_at(f) < want * (1 - 1e-12)) {
                double lo = 0.0, hi = f;  // seconds_at(lo) >= want > seconds_at(hi)
                for (int i = 0; i < 100 && hi - lo > 1e-15; ++i) {
                    const double mid = 0.5 * (lo + hi);
                    (seconds_at(mid) >= want ? lo : hi) = mid;
                }
                f = lo;
            }
        }
        bool flagged = false;
        for (std::size_t k : done.jobs) flagged = flagged || layers[jobs[k].layer].fan_boost;
        // A factor a rounding away from 1 slows nothing.
        if (!(f < 1.0 - 1e-9)) {
            // Already at the floor: nothing to slow. Count it unless the
            // plate's rule has counted its layer already.
            if (flagged) return;
            for (std::size_t k : done.jobs) fan_boost[k] = true;
            ++r.slowed;
            ++r.still_under;
            before = std::min(before, gap);
            after = std::min(after, gap);
            return;
        }
        double added = 0.0;
        for (std::size_t k : done.jobs) {
            const Filament& filament = filament_for_slot(config, jobs[k].tool);
            for (Toolpath& path : jobs[k].toolpaths) {
                path.speed_factor = clamp_factor(path.speed_factor * f, kSpeedFactorFloor, 1.0);
                if (rungs.empty()) continue;
                // Slowed off the hush ladder: down onto the rung under it.
                const PathSpeeds speeds =
                    writer_speeds(config, path, layers[jobs[k].layer].height, false, filament);
                if (speeds.low > 0)
                    path.speed_factor =
                        clamp_factor(hush_factor(rungs, speeds, path.speed_factor) / speeds.high,
                                     kSpeedFactorFloor, 1.0);
            }
            const double now = estimate_job_time(config, layers[jobs[k].layer], jobs[k]);
            line.add(k, now - secs[k]);
            added += now - secs[k];
            secs[k] = now;
            fan_boost[k] = true;
        }
        ++r.slowed;
        if (gap + added < target - 1e-6) ++r.still_under;
        r.seconds_added += added;
        before = std::min(before, gap);
        after = std::min(after, gap + added);
    };

    // Every island's layers in print order, each with the island's layer
    // before it (kNone for its first).
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<IslandLayer> groups;
    std::vector<std::size_t> before_of;
    std::unordered_map<std::size_t, std::size_t> open;  // island -> its layer under way
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        if (jobs[k].layer >= layers.size()) continue;
        auto [at, fresh] = open.try_emplace(jobs[k].island, groups.size());
        if (!fresh && groups[at->second].layer == jobs[k].layer) {
            groups[at->second].jobs.push_back(k);
            continue;
        }
        before_of.push_back(fresh ? kNone : at->second);
        at->second = groups.size();
        groups.push_back({jobs[k].layer, {k}});
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (before_of[g] != kNone) settle(groups[before_of[g]], groups[g].jobs.front());
    if (r.slowed > 0) {
        r.shortest_before = before;
        r.shortest_after = after;
    }

    // What slowing could not make up, the island waits out before its next
    // layer: from the start of one layer to the start of the next (and of
    // its part to the next one's part), and from the end of one to the end of
    // the next, so that no spot of the layer
    // below is covered sooner, however the two layers' times differ. The
    // first layer is never slowed, but the one above it waits too.
    auto end_of = [&](const IslandLayer& g) {
        const std::size_t last = g.jobs.back();
        return line.start(last) + secs[last];
    };
    // Seconds a Job prints before its part: brim, support and webs go first
    // in a Job, so the part's beads start that much after the Job does.
    auto lead_of = [&](std::size_t k) {
        double t = 0.0;
        for (const Toolpath& path : jobs[k].toolpaths)
            if (path.role == Role::Brim || path.role == Role::Support || path.role == Role::Struct)
                t += stretch_seconds(job_path_speeds(config, jobs[k], path, layers[jobs[k].layer].height),
                                     path.speed_factor);
        return t;
    };
    // An island's first layer over plastic of the layer below that belongs
    // to islands of their own (a stem alone on the empty layer under an
    // overhang, above the stem and its support as one island) waits on
    // those: every island of the layer below printed earlier whose box
    // covers half of the smaller of the two boxes.
    auto box_of = [&](const IslandLayer& group) {
        Bounds b = jobs[group.jobs.front()].box;
        for (std::size_t k : group.jobs) b = bounds_union(b, jobs[k].box);
        return b;
    };
    auto box_area = [](const Bounds& b) {
        return std::max(0.0, b.max.x - b.min.x) * std::max(0.0, b.max.y - b.min.y);
    };
    std::vector<Bounds> group_boxes;
    group_boxes.reserve(groups.size());
    for (const IslandLayer& group : groups) group_boxes.push_back(box_of(group));
    std::vector<std::vector<std::size_t>> under(groups.size());
    std::vector<std::vector<std::size_t>> by_layer(layers.size());  // groups in print order
    for (std::size_t g = 0; g < groups.size(); ++g) by_layer[groups[g].layer].push_back(g);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (before_of[g] != kNone) {
            under[g].push_back(before_of[g]);
            continue;
        }
        if (groups[g].layer == 0) continue;
        const Bounds& b = group_boxes[g];
        for (std::size_t h : by_layer[groups[g].layer - 1]) {
            if (h >= g) break;
            const Bounds& a = group_boxes[h];
            const Bounds meet{{std::max(a.min.x, b.min.x), std::max(a.min.y, b.min.y)},
                              {std::min(a.max.x, b.max.x), std::min(a.max.y, b.max.y)}};
            const double shared = box_area(meet);
            if (shared > 0 && shared >= 0.5 * std::min(box_area(a), box_area(b))) under[g].push_back(h);
        }
    }
    std::int64_t waited_ms = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::size_t next = groups[g].jobs.front();
        double missing = -kFar;
        for (std::size_t h : under[g]) {
            const IslandLayer& done = groups[h];
            const double from_start = line.start(next) - line.start(done.jobs.front());
            const double from_end = end_of(groups[g]) - end_of(done);
            // And from the part's start to the part's start: a short part
            // over a layer that printed support first (the empty layer under
            // an overhang) comes back onto its own beads sooner than the
            // layers' starts say.
            const double from_part = line.start(next) + lead_of(next) -
                                     (line.start(done.jobs.front()) + lead_of(done.jobs.front()));
            // Over another island only the parts' starts are held apart:
            // its end may lie anywhere under this one's box.
            const bool own = h == before_of[g];
            missing = std::max(missing, target - (own ? std::min({from_start, from_part, from_end}) : from_part));
        }
        // A layer within a fiftieth of the target is as good as there: the
        // trip off the part takes longer than such a wait, and would break a
        // helix for nothing.
        if (!(missing > kWaitSlack * target)) continue;
        // Whole milliseconds, as the dwell is written (a rounding over one
        // does not make one more).
        const std::int64_t ms = saturate<std::int64_t>(std::ceil(missing * 1000.0 - 1e-6));
        waits[next] = static_cast<double>(ms) / 1000.0;
        line.add(next - 1, waits[next]);
        ++r.waited;
        waited_ms += ms;
    }
    r.seconds_waited = static_cast<double>(waited_ms) / 1000.0;
    return r;
}
