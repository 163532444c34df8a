// Helix layers: which Jobs print as helices, and their rising wall loops.
#include "spiral.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "text.hpp"

namespace {

constexpr double kSmallestArea = 1.0;    // mm²; below this a loop is a speck, not a wall
constexpr double kSmallLoopArea = 90.0;  // mm²
// A small loop's outline is made of few, short segments; its area and centre
// wobble more from layer to layer than a wide loop's while the wall is the same.
constexpr double kSmallAreaChange = 0.2;
constexpr double kSmallDrift = 1.2;  // mm
constexpr double kLargeAreaChange = 0.03;
constexpr double kLargeDrift = 0.4;  // mm
// The radii the writer draws as arcs; outside them it falls back to a flat line.
constexpr double kArcMinRadius = 0.4;
constexpr double kArcMaxRadius = 48.0;
// A helix loop that starts on a side starts on a vertex this close to that
// point rather than on a new one that would leave a sliver of a side.
constexpr double kStartSnap = 0.05;  // mm

// Walls only, with exactly one closed outer loop (of four points or more)
// enclosing at least the smallest area.
bool find_helix_candidate(const Job& job, HelixCandidate& out) {
    const Toolpath* loop = nullptr;
    std::size_t loops = 0, walls = 0;
    for (const Toolpath& t : job.toolpaths) {
        walls += t.role != Role::Outer && is_helix_loop(t);
        switch (t.role) {
        case Role::Outer:
            if (t.closed && t.points.size() >= 4) {
                ++loops;
                loop = &t;
            }
            break;
        case Role::Inner:
        case Role::Shape:
            break;
        default:
            return false;
        }
    }
    if (loops != 1) return false;
    const double area = std::fabs(signed_area(loop->points));
    if (!(area >= kSmallestArea)) return false;
    Point lo = loop->points.front(), hi = lo;
    for (const Point& p : loop->points) {
        lo.x = std::min(lo.x, p.x);
        lo.y = std::min(lo.y, p.y);
        hi.x = std::max(hi.x, p.x);
        hi.y = std::max(hi.y, p.y);
    }
    out.layer = job.layer;
    out.area = area;
    out.centre = {(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5};
    out.small = area <= kSmallLoopArea;
    out.loops = walls;
    return true;
}

// Whether `next` (following `prev`) continues the run that began at `first`.
// Area and centre are held against the run's first loop, so a slow taper
// cannot creep on layer by layer.
bool continues_run(const HelixCandidate& first, const HelixCandidate& prev,
                   const HelixCandidate& next) {
    if (next.layer != prev.layer + 1) return false;
    if (next.small != first.small) return false;
    // A wall loop that appears or vanishes has no loop of its own below to
    // climb on; the layer where it does prints flat and starts a new run.
    if (next.loops != prev.loops) return false;
    const double change = std::fabs(next.area - first.area) / nan_max(first.area, 1e-6);
    if (!(change < (first.small ? kSmallAreaChange : kLargeAreaChange))) return false;
    return point_distance(next.centre, first.centre) < (first.small ? kSmallDrift : kLargeDrift);
}

}  // namespace

HelixLayers find_helix_layers(const std::vector<Job>& jobs, const Config& config) {
    HelixLayers out;
    const Print& print = config.print;
    if (!print.smartvase || jobs.size() < print.spiral_min_layers) return out;
    const std::uint64_t min_run = std::max<std::uint64_t>(print.spiral_min_layers, 2);

    bool single_island = true;
    for (const Job& job : jobs)
        if (job.island != jobs.front().island) single_island = false;

    // One list per island, in the order the islands first appear.
    std::vector<std::size_t> islands;
    std::vector<std::vector<HelixCandidate>> lists;
    std::unordered_map<std::size_t, std::size_t> list_of;
    for (const Job& job : jobs) {
        HelixCandidate c;
        if (job.toolpaths.empty() || !find_helix_candidate(job, c)) continue;
        // Several islands spiral only small loops: a wide helix would sweep
        // the toolhead round its neighbours at every height.
        if (!single_island && !c.small) continue;
        auto [at, fresh] = list_of.try_emplace(job.island, lists.size());
        if (fresh) {
            islands.push_back(job.island);
            lists.emplace_back();
        }
        lists[at->second].push_back(c);
    }

    for (std::size_t k = 0; k < lists.size(); ++k) {
        std::vector<HelixCandidate>& list = lists[k];
        std::stable_sort(list.begin(), list.end(),
                         [](const HelixCandidate& a, const HelixCandidate& b) {
                             return a.layer < b.layer;
                         });
        std::size_t s = 0;
        while (s < list.size()) {
            std::size_t e = s + 1;
            while (e < list.size() && continues_run(list[s], list[e - 1], list[e])) ++e;
            // The run's first layer prints flat: the helix above needs its top.
            if (e - s >= min_run)
                for (std::size_t i = s + 1; i < e; ++i) out.insert({islands[k], list[i].layer});
            s = e;
        }
    }
    return out;
}

double helix_start_height(const std::vector<Layer>& layers, std::size_t layer) {
    if (layer >= layers.size()) return 0.0;
    if (layer > 0) return layers[layer - 1].z;
    return nan_max(layers[0].z - layers[0].height, 0.0);
}

HelixFloor helix_floor(const HelixLayers& helix, const std::vector<Layer>& layers, std::size_t island,
                       std::size_t layer) {
    HelixFloor f;
    if (layer == 0 || layer >= layers.size() || !helix.contains({island, layer})) return f;
    if (!helix.contains({island, layer - 1})) {
        const double start = helix_start_height(layers, layer);
        f.ramped = true;
        f.lift = (layers[layer].z - start) * 0.5;
        f.under_start = f.under_end = start;
        return f;
    }
    if (layer >= 2 && !helix.contains({island, layer - 2})) {
        // The first loop below rose from half its rise up to its top.
        const double start = helix_start_height(layers, layer - 1);
        f.ramped = true;
        f.under_start = start + (layers[layer - 1].z - start) * 0.5;
        f.under_end = layers[layer - 1].z;
    }
    return f;
}

Toolpath start_helix_loop_near(const Toolpath& loop, Point head) {
    Toolpath out = loop;
    std::vector<Point>& pts = out.points;
    if (pts.size() < 2) return out;
    // A stored closing point would appear twice once turned.
    if (point_distance(pts.back(), pts.front()) <= 1e-9) pts.pop_back();
    const std::size_t n = pts.size();
    std::size_t vertex = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (point_distance(pts[i], head) < point_distance(pts[vertex], head)) vertex = i;
    // A vertex within a bead keeps the start on a corner. Past that, the
    // nearest point of a side (the closing side included) may still lie
    // within a bead: a coarse loop whose vertices shift from layer to layer.
    const double bead = nan_max(loop.width * loop.width_factor, 0.0);
    std::size_t first = vertex;
    if (!(point_distance(pts[vertex], head) <= bead)) {
        std::size_t side = 0;
        Point at = pts[0];
        for (std::size_t i = 0; i < n; ++i) {
            const Point a = pts[i], b = pts[(i + 1) % n];
            const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
            const double t =
                l2 > 0 ? std::clamp(((head.x - a.x) * dx + (head.y - a.y) * dy) / l2, 0.0, 1.0) : 0.0;
            const Point p{a.x + t * dx, a.y + t * dy};
            if (i == 0 || point_distance(p, head) < point_distance(at, head)) {
                side = i;
                at = p;
            }
        }
        const Point a = pts[side], b = pts[(side + 1) % n];
        if (point_distance(at, head) > bead) {
            // Nothing within a bead: the nearest corner, as ever.
        } else if (point_distance(at, a) <= kStartSnap) {
            first = side;
        } else if (point_distance(at, b) <= kStartSnap) {
            first = (side + 1) % n;
        } else {
            first = side + 1;
            pts.insert(pts.begin() + static_cast<std::ptrdiff_t>(first), at);
        }
    }
    if (first == 0 && pts.size() == n) return loop;
    std::rotate(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(first), pts.end());
    return out;
}

void emit_helix_header(GcodeWriter& w, std::size_t island, double start_z, double top_z) {
    w.text += "; HELIX island " + std::to_string(island) + " " + fmt_fixed(start_z, 3) + " -> " +
              fmt_fixed(top_z, 3) + "\n";
}

bool is_helix_loop(const Toolpath& path) {
    const bool wall =
        path.role == Role::Outer || path.role == Role::Inner || path.role == Role::Shape;
    return wall && path.closed && path.points.size() >= 3;
}

void emit_helix_loop(GcodeWriter& w, const Toolpath& path, double start_z, double top_z,
                     double layer_height, const HelixFloor& floor) {
    const Print& print = w.config->print;
    const Filament& filament = writer_filament(w);
    const bool outer = path.role == Role::Outer;
    if (path.points.size() < 2) return;

    // A stored loop leaves out its closing point; without the closing side
    // every layer would leave a slot up the whole wall.
    std::vector<Point> pts = path.points;
    if (point_distance(pts.back(), pts.front()) > 1e-9) pts.push_back(pts.front());
    const std::size_t m = pts.size();
    std::vector<double> walked(m, 0.0);
    for (std::size_t i = 1; i < m; ++i) walked[i] = walked[i - 1] + point_distance(pts[i], pts[i - 1]);
    const double total = nan_max(walked.back(), 1e-9);
    // The last point is the loop's end: exactly the top, whatever the rounding.
    const double low_z = start_z + floor.lift;
    auto z_at = [&](std::size_t i) {
        return i + 1 == m ? top_z : low_z + walked[i] / total * (top_z - low_z);
    };

    // The role's own speed times the wall's speed factor, held to the floor
    // every path has: the cooling rule slows a short helix layer like any
    // other. A helix never lies on the first layer, so its speeds do not apply.
    const double width = path.width * path.width_factor;
    const double speed = cap_volumetric_speed(outer ? print.speed_outer : print.speed_inner,
                                              filament, width, layer_height) *
                         printed_speed_factor(path.speed_factor);
    const double accel =
        nan_min(outer ? print.accel_outer : print.accel, w.config->machine.max_accel[0]);
    const double e_per_mm = compute_e_per_mm(filament, width, layer_height);
    // A ramped loop's bead fills the gap under the middle of each move.
    auto e_between = [&](std::size_t from, std::size_t to) {
        if (!floor.ramped) return e_per_mm;
        const double t = (walked[from] + walked[to]) * 0.5 / total;
        const double nozzle = low_z + t * (top_z - low_z);
        const double under = floor.under_start + t * (floor.under_end - floor.under_start);
        return compute_e_per_mm(filament, width, nan_max(nozzle - under, 0.0));
    };

    w.text += ";TYPE:";
    w.text += outer ? "WALL-OUTER" : "WALL-INNER";
    w.text += "\n; FEATURE: ";
    w.text += outer ? "Outer wall" : "Inner wall";
    w.text += '\n';

    emit_travel(w, pts[0], low_z);
    if (std::fabs(accel - w.acceleration) > 1) {
        w.text += "M204 S" + std::to_string(saturate<std::int64_t>(accel)) + "\n";
        w.acceleration = accel;
    }

    std::vector<ArcSpan> spans;
    if (print.arcs && print.spiral_arcs)
        spans = fit_arcs(pts, print.arc_tolerance, print.arc_min_radius);
    else
        spans.push_back({SpanKind::Line, false, 0, m - 1, {}});

    for (const ArcSpan& span : spans) {
        // The writer draws an arc whose start lies off its radius limits as a
        // flat line; the second half of a whole loop can start there, so such
        // a span climbs along its points instead.
        const double r = point_distance(pts[span.start], span.centre);
        if (span.kind == SpanKind::Arc && r >= kArcMinRadius && r <= kArcMaxRadius) {
            emit_arc_or_line(w, pts[span.start], pts[span.end], span.centre, span.clockwise, true,
                             z_at(span.end), e_between(span.start, span.end), speed);
            continue;
        }
        for (std::size_t i = span.start + 1; i <= span.end; ++i)
            emit_extrusion_move_z(w, pts[i], z_at(i), e_between(i - 1, i), speed);
    }
}

void emit_helix_toolpath(GcodeWriter& w, const Toolpath& path, double start_z, double top_z,
                         double layer_height, bool first_layer, const HelixFloor& floor) {
    if (is_helix_loop(path))
        emit_helix_loop(w, path, start_z, top_z, layer_height, floor);
    else
        emit_toolpath(w, path, top_z, layer_height, first_layer);
}
