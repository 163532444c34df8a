// The slice driver, plate placement and layer heights; see pipeline.hpp.
#include "pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <limits>

#include "cooling.hpp"
#include "emit.hpp"
#include "infill.hpp"
#include "midair.hpp"
#include "npp.hpp"
#include "painted.hpp"
#include "skins.hpp"
#include "slicer.hpp"
#include "structing.hpp"
#include "support.hpp"
#include "text.hpp"
#include "vww.hpp"

namespace {

bool positive_finite(double v) { return v > 0 && std::isfinite(v); }

// A non-negative whole count from a real: negative or NaN gives 0, and the
// count saturates.
std::size_t whole_count(double v) {
    if (!(v > 0)) return 0;
    return saturate<std::size_t>(v);
}

// The root of the summed squares, not point_distance: hypot can round the
// last bit differently, and the slope angles must stay as they are.
double perimeter(const Contour& c) {
    if (c.size() < 2) return 0;
    double sum = 0;
    for (std::size_t j = 0; j < c.size(); ++j) {
        const Point& p = c[j];
        const Point& q = c[(j + 1) % c.size()];
        double dx = q.x - p.x, dy = q.y - p.y;
        sum += std::sqrt(dx * dx + dy * dy);
    }
    return sum;
}

// Angle in degrees of the outline's slope between two probes: 90 for a wall,
// smaller as the lower cut reaches further out past the upper one.
double slope_angle(const Region& lower, const Region& upper, double spacing) {
    Region d = overlay_regions(lower, upper, BooleanRule::Difference);
    double area = 0, length = 0;
    for (const Polygon& poly : d)
        for (const Contour& c : poly) {
            area += signed_area(c);
            length += perimeter(c);
        }
    if (std::abs(area) < 0.5) return 90.0;
    double run = 2.0 * std::abs(area) / std::max(length, 1.0) / spacing;
    return std::atan(1.0 / std::max(run, 1e-6)) * kDegreesPerRadian;
}

void shift_z(std::vector<Triangle>& triangles, double dz) {
    for (Triangle& t : triangles) {
        t.a.z -= dz;
        t.b.z -= dz;
        t.c.z -= dz;
        t.z_min -= dz;
        t.z_max -= dz;
    }
}

// Lowest vertex z, NaN vertices ignored; +inf when there is none.
double lowest_z(const std::vector<Triangle>& triangles) {
    double lo = std::numeric_limits<double>::infinity();
    for (const Triangle& t : triangles)
        if (t.z_min < lo) lo = t.z_min;
    return lo;
}

void widen(double v, double& lo, double& hi) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
}

// How far each modifier mesh moves down. Objects are set down one by one
// while they keep their X and Y (the only placement a plate with modifiers
// gets), so a modifier moves as the printed object whose box it shares the
// most volume with; one that meets no object moves as the plate's lowest
// object. A modifier's own height above the bed is kept that way.
std::vector<double> modifier_drops_for(const std::vector<Mesh>& printed, const std::vector<Mesh>& modifiers) {
    struct Box3 {
        double lo[3], hi[3];
    };
    auto box_of = [](const Mesh& m) {
        const double inf = std::numeric_limits<double>::infinity();
        Box3 b{{inf, inf, inf}, {-inf, -inf, -inf}};
        for (const Triangle& t : m.triangles)
            for (const Vec3* v : {&t.a, &t.b, &t.c}) {
                widen(v->x, b.lo[0], b.hi[0]);
                widen(v->y, b.lo[1], b.hi[1]);
                widen(v->z, b.lo[2], b.hi[2]);
            }
        return b;
    };
    auto drop_of = [](double lo) { return std::isfinite(lo) && std::abs(lo) >= 1e-12 ? lo : 0.0; };
    std::vector<Box3> boxes;
    double plate_low = std::numeric_limits<double>::infinity();
    for (const Mesh& m : printed) {
        boxes.push_back(box_of(m));
        plate_low = std::min(plate_low, lowest_z(m.triangles));
    }
    std::vector<double> drops;
    for (const Mesh& m : modifiers) {
        const Box3 mb = box_of(m);
        double best = 0.0;
        double drop = drop_of(plate_low);
        for (std::size_t k = 0; k < printed.size(); ++k) {
            double shared = 1.0;
            for (int a = 0; a < 3; ++a) shared *= std::max(0.0, std::min(mb.hi[a], boxes[k].hi[a]) - std::max(mb.lo[a], boxes[k].lo[a]));
            if (shared > best) {
                best = shared;
                drop = drop_of(lowest_z(printed[k].triangles));
            }
        }
        drops.push_back(drop);
    }
    return drops;
}

PlacedObject placed(Mesh mesh) {
    PlacedObject p;
    p.mesh = std::move(mesh);
    xy_bounds(p.mesh.triangles, p.min, p.max);
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer heights

std::vector<double> uniform_layer_tops(double plate_height, double first_layer_height,
                                       double layer_height) {
    std::vector<double> tops;
    if (!positive_finite(layer_height)) return {first_layer_height};
    const std::size_t n = std::min(
        whole_count(std::ceil((plate_height - first_layer_height) / layer_height)),
        kMaxLayerTops - 1);
    tops.reserve(n + 1);
    for (std::size_t k = 0; k <= n; ++k)
        tops.push_back(first_layer_height + static_cast<double>(k) * layer_height);
    return tops;
}

double adaptive_probe_spacing(const Config& config) {
    return nan_max(config.print.adaptive_max, config.print.layer_height);
}

std::size_t adaptive_probe_count(double plate_height, double spacing) {
    std::size_t p = whole_count(std::ceil(plate_height / spacing));
    return std::clamp<std::size_t>(p, 2, kMaxLayerTops + 1);
}

std::vector<Region> cut_layers_at_mid_height(const std::vector<Mesh>& meshes,
                                             const Config& config, double spacing,
                                             std::size_t first, std::size_t end) {
    return cut_layers_at_mid_height(meshes, index_meshes_by_z(meshes), config, spacing, first,
                                    end);
}

std::vector<Region> cut_layers_at_mid_height(const std::vector<Mesh>& meshes,
                                             const std::vector<ZRangeIndex>& indexes,
                                             const Config& config, double spacing,
                                             std::size_t first, std::size_t end) {
    if (indexes.size() != meshes.size())
        return cut_layers_at_mid_height(meshes, config, spacing, first, end);
    std::vector<Region> out;
    for (std::size_t i = first; i < end; ++i)
        out.push_back(cut_objects_at(meshes, indexes, config,
                                     (static_cast<double>(i) + 0.5) * spacing, spacing));
    return out;
}

std::vector<double> plan_adaptive_layers(const Config& config, double plate_height,
                                         double spacing, std::size_t probe_count,
                                         const std::vector<Region>& probes) {
    const Print& pr = config.print;
    const double f0 = pr.first_layer_height;
    std::vector<double> tops{f0};
    const std::size_t probes_held = std::min(probe_count, probes.size());
    if (!positive_finite(pr.layer_height) || probes_held < 2) return tops;

    const double lo = nan_min(pr.adaptive_min, pr.layer_height);
    const double hi = nan_max(pr.adaptive_max, pr.layer_height);
    const double q = std::clamp(pr.adaptive_quality, 0.05, 2.0);
    const double step = nan_max(config.machine.z_step, 0.01);

    double f = f0;
    while (f < plate_height - 1e-9 && tops.size() < kMaxLayerTops) {
        std::size_t k = std::min(whole_count(std::floor(f / spacing)), probes_held - 2);
        double theta = std::clamp(slope_angle(probes[k], probes[k + 1], spacing), 0.0, 90.0);
        double w = theta <= 0.5 ? hi : std::clamp(std::tan(theta / kDegreesPerRadian) * q, lo, hi);
        // m is a whole number: a wanted height that is not a number snaps to
        // one Z step instead of poisoning every later top.
        double m = static_cast<double>(saturate<std::int64_t>(round_half_away(w / step)));
        double s = std::max(m, 1.0) * step;
        s = std::clamp(s, lo, hi);
        s = std::min(s, plate_height - f);
        s = std::max(s, step);
        f = f + s;
        tops.push_back(f);
    }
    return tops;
}

std::vector<double> plan_layer_tops(const std::vector<Mesh>& meshes,
                                    const std::vector<ZRangeIndex>& indexes,
                                    double plate_height, const Config& config) {
    const Print& pr = config.print;
    if (!pr.adaptive_layers)
        return uniform_layer_tops(plate_height, pr.first_layer_height, pr.layer_height);
    if (!positive_finite(pr.layer_height)) return {pr.first_layer_height};
    const double spacing = adaptive_probe_spacing(config);
    const std::size_t count = adaptive_probe_count(plate_height, spacing);
    std::vector<Region> probes = cut_layers_at_mid_height(meshes, indexes, config, spacing, 0, count);
    return plan_adaptive_layers(config, plate_height, spacing, count, probes);
}

// ---------------------------------------------------------------------------
// Plate placement

void xy_bounds(const std::vector<Triangle>& triangles, Point& min, Point& max) {
    constexpr double big = std::numeric_limits<double>::max();
    min = {big, big};
    max = {-big, -big};
    for (const Triangle& t : triangles)
        for (const Vec3* v : {&t.a, &t.b, &t.c}) {
            widen(v->x, min.x, max.x);
            widen(v->y, min.y, max.y);
        }
}

void centre_on_plate(std::vector<Triangle>& triangles, double x, double y) {
    if (triangles.empty()) return;
    const double inf = std::numeric_limits<double>::infinity();
    double x0 = inf, x1 = -inf, y0 = inf, y1 = -inf, z0 = inf, z1 = -inf;
    for (const Triangle& t : triangles)
        for (const Vec3* v : {&t.a, &t.b, &t.c}) {
            widen(v->x, x0, x1);
            widen(v->y, y0, y1);
            widen(v->z, z0, z1);
        }
    // A move that is not a finite number (no usable vertex, or an infinite
    // one) would turn every vertex into NaN; that axis stays as it is.
    double dx = x - (x0 + x1) / 2;
    double dy = y - (y0 + y1) / 2;
    if (!std::isfinite(dx)) dx = 0;
    if (!std::isfinite(dy)) dy = 0;
    if (!std::isfinite(z0)) z0 = 0;
    for (Triangle& t : triangles) {
        for (Vec3* v : {&t.a, &t.b, &t.c}) {
            v->x += dx;
            v->y += dy;
            v->z -= z0;
        }
        t.z_min -= z0;
        t.z_max -= z0;
    }
}

void drop_to_bed(std::vector<Triangle>& triangles) {
    double lo = lowest_z(triangles);
    if (std::isfinite(lo) && std::abs(lo) >= 1e-12) shift_z(triangles, lo);
}

Result<std::vector<PlacedObject>> place_objects(std::vector<Mesh> printed, const Config& config) {
    const Print& pr = config.print;
    const Machine& mc = config.machine;
    std::vector<PlacedObject> out;
    out.reserve(printed.size());

    if (!pr.modifier_objects.empty() || pr.keep_xy) {
        for (Mesh& m : printed) {
            drop_to_bed(m.triangles);
            out.push_back(placed(std::move(m)));
        }
        return out;
    }
    if (printed.size() == 1) {
        centre_on_plate(printed[0].triangles, mc.bed[0] / 2, mc.bed[1] / 2);
        out.push_back(placed(std::move(printed[0])));
        return out;
    }

    struct Footprint {
        std::size_t object;
        double ex, ey;
    };
    std::vector<Footprint> items;
    items.reserve(printed.size());
    for (std::size_t i = 0; i < printed.size(); ++i) {
        Point lo, hi;
        xy_bounds(printed[i].triangles, lo, hi);
        items.push_back({i, hi.x - lo.x, hi.y - lo.y});
    }
    // A footprint that is not a number sorts first, so it is reported first.
    auto sort_key = [](double e) { return std::isnan(e) ? std::numeric_limits<double>::infinity() : e; };
    std::stable_sort(items.begin(), items.end(), [&](const Footprint& p, const Footprint& q) {
        return sort_key(p.ey) > sort_key(q.ey);
    });

    const double area_w = mc.bed[0] - 20, area_h = mc.bed[1] - 20;
    double x = 10, y = 10, depth = 0;
    for (const Footprint& it : items) {
        // Written as "not within" so that a footprint that is not a number
        // fails here instead of moving every later object to NaN.
        if (!(it.ex <= area_w) || !(it.ey <= area_h))
            return fail("an object is " + fmt_fixed(it.ex, 1) + " x " + fmt_fixed(it.ey, 1) +
                        " mm and does not fit the " + fmt_num(area_w) + " x " + fmt_num(area_h) +
                        " mm printable area");
        if (x > 10 && x + it.ex > area_w + 10) {
            y = y + pr.object_gap + depth;
            x = 10;
            depth = 0;
        }
        if (y + it.ey > area_h + 10)
            return fail(std::to_string(out.size() + 1) +
                        " objects do not fit the plate; the arrangement ran off the back");
        Mesh& m = printed[it.object];
        centre_on_plate(m.triangles, x + it.ex / 2, y + it.ey / 2);
        out.push_back(placed(std::move(m)));
        // An object without a footprint (no triangles) takes no room; letting
        // its minus-infinity extent into the cursor would send every later
        // object to minus infinity.
        if (std::isfinite(it.ex)) x = x + it.ex + pr.object_gap;
        if (std::isfinite(it.ey)) depth = std::max(depth, it.ey);
    }
    return out;
}

// ---- the driver ----

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void append_paths(std::vector<Toolpath>& out, std::vector<Toolpath> more) {
    std::move(more.begin(), more.end(), std::back_inserter(out));
}

void append_support_copies(const std::vector<std::vector<Toolpath>>& support, std::size_t layer,
                           std::vector<Toolpath>& out) {
    if (layer >= support.size()) return;
    for (const Toolpath& t : support[layer]) out.push_back(clone_toolpath(t));
}

Bounds to_bounds(const PlateBox& b) { return Bounds{{b[0], b[1]}, {b[2], b[3]}}; }

// Smallest and largest X, Y and Z over every vertex, coordinates that are not
// numbers ignored. An axis without a usable coordinate (no vertex at all)
// measures 0 at 0, so the plate box and size stay finite.
void measure_plate(const std::vector<Mesh>& plate, double lo[3], double hi[3]) {
    const double inf = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        lo[k] = inf;
        hi[k] = -inf;
    }
    for (const Mesh& m : plate)
        for (const Triangle& t : m.triangles)
            for (const Vec3* v : {&t.a, &t.b, &t.c}) {
                const double c[3] = {v->x, v->y, v->z};
                for (int k = 0; k < 3; ++k) {
                    lo[k] = nan_min(lo[k], c[k]);
                    hi[k] = nan_max(hi[k], c[k]);
                }
            }
    for (int k = 0; k < 3; ++k)
        if (!(lo[k] <= hi[k])) lo[k] = hi[k] = 0.0;
}

// The printed objects and the modifiers, each in plate order.
struct PlateParts {
    std::vector<Mesh> printed;
    std::vector<Mesh> modifiers;
};

PlateParts split_off_modifiers(std::vector<Mesh>& meshes, const Print& print) {
    PlateParts parts;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        bool is_modifier = std::find(print.modifier_objects.begin(), print.modifier_objects.end(),
                                     static_cast<std::uint64_t>(i)) != print.modifier_objects.end();
        (is_modifier ? parts.modifiers : parts.printed).push_back(std::move(meshes[i]));
    }
    meshes.clear();
    return parts;
}

// The printed meshes where they stand on the plate, and each one's box.
struct PlacedPlate {
    std::vector<Mesh> meshes;
    std::vector<Bounds> boxes;
};

// Sets the printed objects down on the plate, and the modifiers with them.
Result<PlacedPlate> set_down_plate(std::vector<Mesh> printed, std::vector<Mesh>& modifiers, const Config& config) {
    // Where each printed object's lowest point lies before it is set down:
    // the modifiers move with the objects they sit in.
    const std::vector<double> modifier_drops = modifier_drops_for(printed, modifiers);
    auto placed = place_objects(std::move(printed), config);
    if (!placed) return placed.take_error();
    PlacedPlate out;
    out.meshes.reserve(placed->size());
    out.boxes.reserve(placed->size());
    for (PlacedObject& o : *placed) {
        out.boxes.push_back(Bounds{o.min, o.max});
        out.meshes.push_back(std::move(o.mesh));
    }
    placed->clear();
    for (std::size_t k = 0; k < modifiers.size(); ++k) shift_z(modifiers[k].triangles, modifier_drops[k]);
    return out;
}

Result<std::vector<LayerWalls>> build_walls(const std::vector<Region>& outlines, const Print& print,
                                            const SliceDeadline& deadline) {
    std::vector<LayerWalls> walls;
    walls.reserve(outlines.size());
    for (const Region& outline : outlines) {
        if (Status s = check_deadline(deadline); !s) return s.take_error();
        walls.push_back(build_layer_walls(outline, print.walls, print.width_outer, print.width_inner));
    }
    return walls;
}

// A layer's wall loops, and the beads of its walls too thin for a loop.
void add_wall_paths(const LayerWalls& w, const Region& seam_marks, SeamState& seam, const Config& config,
                    std::vector<Toolpath>& out) {
    const Print& print = config.print;
    make_wall_toolpaths(w, seam_marks, seam, print.seam, print.simplify, print.arc_tolerance, out);
    for (const WallGroup& g : w.groups)
        if (!g.thin.empty())
            append_paths(out, make_strip_beads(g.thin, thin_wall_rule(g.role, g.width, config.machine.nozzle)));
}

// What every layer's fill is planned from, the same for the whole slice.
struct FillPlans {
    const InfillPlan& infill;
    const GapFillPlan& gaps;
    const std::vector<Region>& modifiers;
    double solid_angle;
};

// Layer i's skins, gap fill, infill and ironing. Its sparse area comes back
// for the layer above.
Region add_fill_paths(std::size_t i, const std::vector<LayerWalls>& walls, const Config& config,
                      const FillPlans& plans, const Region* sparse_below, FillCounters& fill, Layer& layer) {
    const Print& print = config.print;
    const LayerWalls& w = walls[i];
    const LayerSkins skins =
        find_skins(i, walls, print.top_layers, print.bottom_layers, print.width_infill);
    append_paths(layer.toolpaths, make_skin_toolpaths(i, skins, config, plans.solid_angle, layer.height, fill,
                                                      sparse_below));
    Region sparse = sparse_area(w.inner, skins);
    // Narrow tops and bottoms are closed by their own beads: kept out of
    // the gap fill's and the infill's reach.
    const Region closed_narrow =
        skins.narrow.empty() ? Region{} : overlay_regions(skins.area, skins.narrow, BooleanRule::Union);
    const Region& solid = skins.narrow.empty() ? skins.area : closed_narrow;
    append_paths(layer.toolpaths, make_narrow_skin_fill(plans.gaps, skins.narrow));
    append_paths(layer.toolpaths, make_gap_fill(plans.gaps, w.inner, solid));
    const InfillInput fill_input{w.inner, sparse, solid, plans.modifiers, i, layer.z, layer.height};
    append_paths(layer.toolpaths, plan_layer_infill(config, plans.infill, fill_input, fill));
    append_paths(layer.toolpaths,
                 make_ironing_passes(i, skins.top, i + 1 < walls.size() ? &walls[i + 1].inner : nullptr,
                                     print, plans.solid_angle));
    return sparse;
}

// What goes on last in layer i: the brim on the first layer, then the
// passes that rework the layer's paths.
void finish_layer_paths(std::size_t i, const Region& outline, const std::vector<Region>& outlines,
                        const PaintedRegions& painted, const Config& config, Layer& layer) {
    const Print& print = config.print;
    if (i == 0) make_brim_loops(outline, print.brim, print.width_first, config.machine.bed, layer.toolpaths);
    if (i > 0) apply_edge_slowdown(i, layer.toolpaths, outlines[i - 1]);
    apply_infill_ramp(i, layer.toolpaths, print.infill_ramp);
    // Fuzzy skin roughens closed outer loops only, so it runs before the
    // painted tools split a loop into open stretches.
    apply_fuzzy_skin(layer.toolpaths, layer.z, print.fuzzy_skin, print.fuzzy_skin_point_dist);
    apply_paint_tools(painted, i, layer.toolpaths);
}

// The object boxes, then the extra boxes, that travel keeps out of.
std::vector<Bounds> keep_out_boxes(const std::vector<Bounds>& object_boxes, const std::vector<PlateBox>& extra_boxes) {
    std::vector<Bounds> keep_out;
    keep_out.reserve(object_boxes.size() + extra_boxes.size());
    keep_out.insert(keep_out.end(), object_boxes.begin(), object_boxes.end());
    for (const PlateBox& b : extra_boxes) keep_out.push_back(to_bounds(b));
    return keep_out;
}

}  // namespace

double choose_solid_angle(const Print& print, const std::array<double, 3>& size) {
    if (print.solid_angle) return *print.solid_angle;
    if (std::isnan(size[0]) || std::isnan(size[1])) return 90.0;
    return size[1] > size[0] ? 90.0 : 0.0;
}

namespace {

constexpr const char* kSupportAdvice = "switch support on with --set print.support=true";

}  // namespace

// Conditions test each count on its own: a sum of counts could wrap to 0.
void append_pipeline_notes(const PlanCounters& c, const Config& config, std::uint64_t collisions,
                           std::vector<std::string>& notes) {
    const Print& p = config.print;
    if (c.short_fill_runs > 0)
        notes.push_back(std::to_string(c.short_fill_runs) +
                        " short fill runs needed more material than one widened bead can hold, so "
                        "the leftover got a second pass");
    if (c.slopes > 0)
        notes.push_back("planar walls + tilted infill on " + std::to_string(c.slopes) +
                        " slope(s): one uphill fill pass, not stacked infill layers");
    if (c.structing.woven > 0 || c.structing.too_wide > 0) {
        std::string n = "structing: " + std::to_string(c.structing.woven) + " void(s) woven with " +
                        std::to_string(c.structing.strands) + " strand(s), widest unsupported gap " +
                        fmt_fixed(c.structing.gap_before, 1) + " mm -> " +
                        fmt_fixed(c.structing.gap_after, 1) + " mm";
        // Printed over air as an overhang is, and helped the same way.
        if (c.structing.too_wide != 0)
            n += "; " + std::to_string(c.structing.too_wide) + " void(s) still too wide to print on" +
                 (p.support ? "" : "; " + std::string(kSupportAdvice));
        notes.push_back(std::move(n));
    }
    if (collisions > 0)
        notes.push_back(std::to_string(collisions) +
                        " job(s) drive the toolhead through plastic that is already standing. This "
                        "is the failure that breaks a nozzle; do not send this file");
    if (c.cooling.slowed > 0 || c.small_loops > 0 || c.island.slowed > 0 || c.island.waited > 0) {
        std::vector<std::string> pieces;
        auto floor_piece = [&](std::uint64_t under) {
            return std::to_string(under) + " of those hit the " + fmt_num(p.min_layer_speed) +
                   " mm/s floor and are still under it";
        };
        // The run of blanks in this note is deliberate: it is a fixed text and
        // must stay byte for byte. So is the one in the small-loop note below.
        if (c.cooling.slowed > 0)
            pieces.push_back(std::to_string(c.cooling.slowed) + " layer(s) slowed to reach " +
                             fmt_num(p.min_layer_time) +
                             "s so the next one does not land on liquid                  (shortest "
                             "layer " +
                             fmt_fixed(c.cooling.shortest_before, 2) + "s -> " +
                             fmt_fixed(c.cooling.shortest_after, 2) + "s), +" + fmt_num(c.cooling.seconds_added) +
                             "s");
        if (c.cooling.still_under > 0) pieces.push_back(floor_piece(c.cooling.still_under));
        if (c.island.slowed > 0)
            pieces.push_back(std::to_string(c.island.slowed) +
                             " island layer(s) slowed so that island waits " +
                             fmt_num(p.min_layer_time) + "s between its own layers (shortest " +
                             fmt_fixed(c.island.shortest_before, 2) + "s -> " +
                             fmt_fixed(c.island.shortest_after, 2) + "s), +" +
                             fmt_num(c.island.seconds_added) + "s");
        if (c.island.still_under > 0) pieces.push_back(floor_piece(c.island.still_under));
        if (c.island.waited > 0)
            pieces.push_back(std::to_string(c.island.waited) +
                             " island layer(s) still short wait off the part, retracted, until " +
                             fmt_num(p.min_layer_time) + "s have passed, +" +
                             fmt_num(c.island.seconds_waited) + "s");
        if (c.small_loops > 0)
            pieces.push_back(std::to_string(c.small_loops) + " small loop(s) held to " +
                             fmt_num(p.small_perimeter_speed * 100.0) +
                             "% of role speed, which is nearer what they                  were "
                             "reaching anyway");
        std::string n = "cooling: ";
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) n += "; ";
            n += pieces[i];
        }
        notes.push_back(std::move(n));
    }
    // The run of blanks after the semicolon is deliberate: a fixed text that
    // must stay byte for byte.
    if (c.hush.moved > 0)
        notes.push_back("hush: " + std::to_string(c.hush.moved) +
                        " path(s) moved onto the speed ladder, " + std::to_string(c.hush.tones_before) +
                        " distinct tones down to " + std::to_string(c.hush.tones_after) +
                        ";              " + fmt_num(c.hush.band_before * 100.0) +
                        "% of the bead had its ripple in the band hearing is best at, now " +
                        fmt_num(c.hush.band_after * 100.0) + "%");
    if (c.midair.seams_moved > 0 || c.midair.tails_walked > 0 || c.midair.midair_banned > 0 || c.midair.steep_banned > 0)
        notes.push_back("mid-air rule: " + std::to_string(c.midair.seams_moved) +
                        " seam(s) moved onto ground, " + std::to_string(c.midair.tails_walked) +
                        " overhanging tail(s) walked back, " + std::to_string(c.midair.midair_banned) +
                        " mid-air path(s) banned, " + std::to_string(c.midair.steep_banned) +
                        " path(s) banned for sitting on a wall steeper than " +
                        fmt_num(p.max_overhang) + " degrees");
    // Printed anyway, so the file is still written; these lines tell what
    // the print needs.
    // With support on, the causes support found at the height named.
    std::string remedy = kSupportAdvice;
    if (p.support) {
        std::vector<std::string> why;
        if (c.support_no_room_z) why.push_back("no support fits between the overhang and the part below it");
        if (c.support_blocked_z) why.push_back("painted support blockers keep support away");
        if (c.support_lower_z)
            why.push_back("the part below leaves room for support only a layer or more under the wall");
        if (c.support_enclosed_z) why.push_back("the part closes in the air under it, where support is never put");
        remedy = "the support does not reach it";
        for (std::size_t k = 0; k < why.size(); ++k) remedy += (k == 0 ? ": " : "; ") + why[k];
    }
    if (c.midair.overhang_z) {
        std::string n = "unsupported overhang from z=" + fmt_fixed(*c.midair.overhang_z, 2) +
                        " mm: paths print out over air";
        if (p.max_overhang > 0) n += ", past the " + fmt_num(p.max_overhang) + " degree overhang limit";
        notes.push_back(n + "; " + remedy);
    }
    if (c.midair.air_z)
        notes.push_back("a body starts over air at z=" + fmt_fixed(*c.midair.air_z, 2) +
                        " mm and prints on nothing; " + remedy);
}

namespace {

// The passes over the built layers: the mid-air rule, the support causes at
// the height it names, then small loops, cooling and hush.
void finish_plate_paths(const Config& config, const std::vector<Region>& outlines, const std::vector<double>& tops,
                        const SupportGaps& support_gaps, const std::vector<Bounds>& object_boxes,
                        std::vector<Layer>& layers, PlanCounters& counters) {
    const Print& print = config.print;
    apply_mid_air_rule(layers, outlines, config, counters.midair);
    const MidAirCounters& midair = counters.midair;
    // The causes support found at the layer the rule names (the overhang's,
    // else where a body starts over air), where it found any.
    if (const std::optional<double> named = midair.overhang_z ? midair.overhang_z : midair.air_z) {
        const auto at = std::find(tops.begin(), tops.end(), *named);
        const auto l = static_cast<std::size_t>(at - tops.begin());
        if (l < support_gaps.blocked.size() && support_gaps.blocked[l]) counters.support_blocked_z = tops[l];
        if (l < support_gaps.no_room.size() && support_gaps.no_room[l]) counters.support_no_room_z = tops[l];
        if (l < support_gaps.lower.size() && support_gaps.lower[l]) counters.support_lower_z = tops[l];
        if (l < support_gaps.enclosed.size() && support_gaps.enclosed[l]) counters.support_enclosed_z = tops[l];
    }
    // Small loops, cooling and hush come last, after the mid-air rule, and in
    // this order: the cooling estimate sees the loops already held.
    counters.small_loops = hold_small_loops(layers, print.small_perimeter, print.small_perimeter_speed);
    counters.cooling = slow_short_layers(config, layers, object_boxes);
    counters.hush = apply_hush_ladder(config, layers, object_boxes);
}

// A plate whose layers hold no path of the parts themselves (only brim or
// support, or nothing) would give a file of the purge line alone. Such a
// model is usually one exported in metres: it is named with its size.
Status check_something_prints(const std::vector<Layer>& layers, const std::array<double, 3>& size,
                              const std::vector<Bounds>& object_boxes, const Config& config) {
    const std::size_t objects = object_boxes.size();
    for (const Layer& l : layers)
        for (const Toolpath& t : l.toolpaths)
            if (t.role != Role::Brim && t.role != Role::Support && t.points.size() >= 2) return {};
    std::string what = std::string(objects > 1 ? "the plate is " : "the model is ") + fmt_fixed(size[0], 2) +
                       " x " + fmt_fixed(size[1], 2) + " x " + fmt_fixed(size[2], 2) + " mm; nothing of it is ";
    what += size[2] < config.print.first_layer_height ? "thicker than a layer" : "wide enough for a bead";
    // Parts under a millimetre every way were most likely measured in metres.
    double largest = size[2];
    for (const Bounds& b : object_boxes) largest = std::max({largest, b.max.x - b.min.x, b.max.y - b.min.y});
    if (largest < 1.0) what += ": was it saved in metres?";
    return fail(what);
}

}  // namespace

std::string off_machine_refusal(const std::string& move) {
    return "refusing to write this file: " + move;
}

Result<SliceOutput> run_pipeline(const Config& config, std::vector<Mesh> meshes,
                                 const std::string& source, const std::vector<PlateBox>& extra_boxes,
                                 const SliceDeadline& deadline) {
    using Clock = std::chrono::steady_clock;
    const auto t_start = Clock::now();
    const Print& print = config.print;
    const Machine& machine = config.machine;

    std::uint64_t triangles = 0;
    for (const Mesh& m : meshes) triangles += m.triangles.size();

    auto [printed, modifiers] = split_off_modifiers(meshes, print);
    if (printed.empty()) return fail("every object on the plate is a modifier; there is nothing to print");
    const std::uint64_t objects = printed.size();

    auto placed = set_down_plate(std::move(printed), modifiers, config);
    if (!placed) return placed.take_error();
    const std::vector<Mesh>& plate = placed->meshes;
    const std::vector<Bounds>& object_boxes = placed->boxes;

    double lo[3], hi[3];
    measure_plate(plate, lo, hi);
    const std::array<double, 3> size{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    const Bounds plate_box{{lo[0], lo[1]}, {hi[0], hi[1]}};
    if (size[0] > machine.bed[0] || size[1] > machine.bed[1] || size[2] > machine.height)
        return fail("the plate is " + fmt_fixed(size[0], 1) + " x " + fmt_fixed(size[1], 1) + " x " +
                    fmt_fixed(size[2], 1) + " mm and does not fit the " + machine.name + " bed");

    const double solid_angle = choose_solid_angle(print, size);

    // The deadline is checked between the stages below and before each
    // layer of the stages that go layer by layer.
    const auto t_slice = Clock::now();
    if (Status s = check_deadline(deadline); !s) return s.take_error();
    std::vector<ZRangeIndex> indexes = index_meshes_by_z(plate);
    std::vector<double> tops = plan_layer_tops(plate, indexes, size[2], config);
    auto cut = cut_layer_outlines(plate, indexes, config, tops, deadline);
    if (!cut) return cut.take_error();
    std::vector<Region> outlines = std::move(*cut);
    if (Status s = repair_layer_outlines(outlines, plate, indexes, tops, print.layer_height, print.simplify, deadline); !s)
        return s.take_error();
    const auto t_walls = Clock::now();

    auto built = build_walls(outlines, print, deadline);
    if (!built) return built.take_error();
    const std::vector<LayerWalls> walls = std::move(*built);
    const auto t_fill = Clock::now();

    const std::vector<Region> modifier_regions = cut_modifier_regions(modifiers, tops, print.simplify);
    if (Status s = check_deadline(deadline); !s) return s.take_error();
    const PaintedRegions painted = build_painted_regions(plate, indexes, tops, outlines, print.width_outer);
    if (Status s = check_deadline(deadline); !s) return s.take_error();
    SupportGaps support_gaps;
    const std::vector<std::vector<Toolpath>> support = generate_support(config, outlines, painted, &support_gaps, &tops);
    PlanCounters counters;
    SeamState seam;  // cleared once per slice, carried up from layer to layer
    const Region no_seam_marks;
    std::vector<Layer> layers;
    layers.reserve(tops.size());
    const InfillPlan fill_plan = plan_infill(print);
    const GapFillPlan gap_plan = plan_gap_fill(print, machine.nozzle);
    FillCounters fill;
    Region sparse_below;  // the sparse area of the layer below
    const FillPlans plans{fill_plan, gap_plan, modifier_regions, solid_angle};
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (Status s = check_deadline(deadline); !s) return s.take_error();
        Layer layer;
        layer.z = tops[i];
        layer.height = i == 0 ? tops[0] : tops[i] - tops[i - 1];
        const LayerWalls& w = walls[i];
        if (w.outline.empty()) {
            // A layer with no outline still carries the columns standing in
            // it (the air under a floating body); the first layer has none.
            if (i > 0) append_support_copies(support, i, layer.toolpaths);
            layers.push_back(std::move(layer));
            sparse_below.clear();
            continue;
        }
        layer.outline = w.outline;
        const Region& seam_marks =
            painted.any_paint && i < painted.seam.size() ? painted.seam[i] : no_seam_marks;
        add_wall_paths(w, seam_marks, seam, config, layer.toolpaths);
        append_support_copies(support, i, layer.toolpaths);
        Region sparse = add_fill_paths(i, walls, config, plans, i > 0 ? &sparse_below : nullptr, fill, layer);
        finish_layer_paths(i, w.outline, outlines, painted, config, layer);
        layers.push_back(std::move(layer));
        sparse_below = std::move(sparse);
    }
    counters.short_fill_runs = fill.short_fill_runs;
    counters.makeup_mm3 = fill.makeup_mm3;
    if (print.slope) counters.slopes = plan_slope_passes(config, layers, outlines, tops);
    if (Status s = check_deadline(deadline); !s) return s.take_error();
    counters.structing = weave_structures(config, layers, outlines);
    if (Status s = check_deadline(deadline); !s) return s.take_error();
    finish_plate_paths(config, outlines, tops, support_gaps, object_boxes, layers, counters);
    const auto t_fill_end = Clock::now();
    if (Status s = check_deadline(deadline); !s) return s.take_error();

    if (auto s = check_something_prints(layers, size, object_boxes, config); !s) return s.take_error();

    const std::vector<Bounds> keep_out = keep_out_boxes(object_boxes, extra_boxes);
    SliceOutput out = emit_gcode(config, layers, plate_box, object_boxes, keep_out, source, true);
    if (!out.off_machine.empty()) return fail(off_machine_refusal(out.off_machine));
    const auto t_end = Clock::now();

    out.outlines = std::move(outlines);
    out.layer_tops = std::move(tops);
    SliceStats& st = out.stats;
    st.triangles = triangles;
    st.objects = objects;
    st.size = size;
    st.makeup_mm3 = counters.makeup_mm3;
    st.ms_slice = elapsed_ms(t_slice, t_walls);
    st.ms_walls = elapsed_ms(t_walls, t_fill);
    st.ms_fill = elapsed_ms(t_fill, t_fill_end);
    st.ms_total = elapsed_ms(t_start, t_end);
    counters.island = out.island_cooling;
    append_pipeline_notes(counters, config, st.collisions, st.notes);
    return out;
}

Result<SliceOutput> slice_plate_using(const PipelineRun& run, const Config& config,
                                      std::vector<Mesh> meshes, const std::string& source,
                                      const std::vector<PlateBox>& extra_boxes) {
    const bool slope = config.print.slope;
    std::vector<Mesh> copies;
    if (slope && !meshes.empty()) {
        copies.reserve(meshes.size());
        for (const Mesh& m : meshes) copies.push_back(clone_mesh(m));
    }
    auto first = run(config, std::move(meshes), source, extra_boxes);
    if (!first) return first;
    if (!slope || first->stats.collisions == 0) return first;
    Config flat = clone_config(config);
    flat.print.slope = false;
    auto second = run(flat, std::move(copies), source, extra_boxes);
    if (!second) return second;
    if (!(second->stats.collisions < first->stats.collisions)) return first;
    second->stats.notes.push_back(
        "slope mode put the toolhead through standing plastic on " +
        std::to_string(first->stats.collisions) +
        " job(s), so this plate was sliced again without it. Its tilted pass dips below its own "
        "layer and a neighbour is allowed to run ahead; on one object it is safe and stays on");
    return second;
}

Result<SliceOutput> slice_plate(const Config& config, std::vector<Mesh> meshes,
                                const std::string& source, const std::vector<PlateBox>& extra_boxes,
                                const SliceDeadline& deadline) {
    const PipelineRun run = [&deadline](const Config& c, std::vector<Mesh> m, const std::string& s,
                                        const std::vector<PlateBox>& b) {
        return run_pipeline(c, std::move(m), s, b, deadline);
    };
    return slice_plate_using(run, config, std::move(meshes), source, extra_boxes);
}

Result<SliceOutput> slice_object(const Config& config, Mesh mesh, const std::string& source) {
    std::vector<Mesh> plate;
    plate.push_back(std::move(mesh));
    return slice_plate(config, std::move(plate), source, {});
}
