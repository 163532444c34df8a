// Plate placement and layer heights; see pipeline.hpp.
#include "pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text.hpp"

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

bool positive_finite(double v) { return v > 0 && std::isfinite(v); }

// A non-negative whole count from a real: negative or NaN gives 0, and the
// count saturates.
std::size_t whole_count(double v) {
    if (!(v > 0)) return 0;
    return saturate<std::size_t>(v);
}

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
