// The mid-air rule; see midair.hpp.
#include "midair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform.hpp"
#include "text.hpp"

namespace {

// Two points closer than this are one (a loop's stored closing point).
constexpr double kCoincide = 1e-9;

bool is_wall(Role r) { return r == Role::Outer || r == Role::Inner || r == Role::Shape; }

bool coincide(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y) <= kCoincide; }

// The band a path prints. A loop is printed back to its first point, so its
// band covers that closing edge too, whether or not the point is stored.
Region stroke_of(const Toolpath& p) {
    if (p.closed && p.points.size() >= 2 && !coincide(p.points.front(), p.points.back())) {
        Polyline ring;
        ring.reserve(p.points.size() + 1);
        ring.assign(p.points.begin(), p.points.end());
        ring.push_back(p.points.front());
        return stroke_polyline(ring, p.width);
    }
    return stroke_polyline(p.points, p.width);
}

// Unites the strokes into `acc` one at a time, in their order. A stroke can
// only merge with the polygons whose boxes meet its own, so each union takes
// in just those and the others pass through: on a plate of many parts a
// union over the whole region every time grows with the square of the parts.
// The set is the same; the last digits of a vertex may differ, as every
// union snaps its operands to a grid sized by their box.
Region unite_strokes(Region acc, std::vector<Region> strokes) {
    std::erase_if(strokes, [](const Region& s) { return s.empty(); });
    std::size_t k = 0;
    if (acc.empty() && k < strokes.size()) acc = std::move(strokes[k++]);
    if (k == strokes.size()) return acc;
    // The first union takes the whole region, resolving any overlap within it.
    acc = overlay_regions(acc, strokes[k++], BooleanRule::Union);

    std::vector<PolygonBox> boxes(acc.size());
    for (std::size_t i = 0; i < acc.size(); ++i) boxes[i].add(acc[i]);
    Region near;
    for (; k < strokes.size(); ++k) {
        Region& s = strokes[k];
        PolygonBox sb;
        sb.add(s);
        near.clear();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < acc.size(); ++i) {
            if (boxes[i].meets(sb)) {
                near.push_back(std::move(acc[i]));
                continue;
            }
            if (kept != i) {
                acc[kept] = std::move(acc[i]);
                boxes[kept] = boxes[i];
            }
            ++kept;
        }
        acc.resize(kept);
        boxes.resize(kept);
        Region merged = near.empty() ? std::move(s) : overlay_regions(near, s, BooleanRule::Union);
        for (Polygon& poly : merged) {
            boxes.emplace_back().add(poly);
            acc.push_back(std::move(poly));
        }
    }
    return acc;
}

// A region's contours with their boxes, so that testing many points skips
// the contours that cannot flip the even-odd state. Gives exactly what
// is_point_in_region gives.
struct BoxedRegion {
    struct Entry {
        const Contour* contour;
        double lo_y, hi_y, hi_x;
        bool always;  // a coordinate is not a number: no box can be trusted
    };
    std::vector<Entry> entries;
    bool empty = true;
};

BoxedRegion box_region(const Region& region) {
    BoxedRegion out;
    out.empty = region.empty();
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            if (c.size() < 2) continue;
            BoxedRegion::Entry e{&c, std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), false};
            for (const Point& p : c) {
                if (std::isnan(p.x) || std::isnan(p.y)) e.always = true;
                if (p.y < e.lo_y) e.lo_y = p.y;
                if (p.y > e.hi_y) e.hi_y = p.y;
                if (p.x > e.hi_x) e.hi_x = p.x;
            }
            out.entries.push_back(e);
        }
    return out;
}

bool contains(const BoxedRegion& region, const Point& pt) {
    const double x = pt.x, y = pt.y;
    bool inside = false;
    for (const BoxedRegion::Entry& e : region.entries) {
        // Below its lowest or at or above its highest vertex no edge is
        // crossed; right of its box (with room for the rounding of the
        // crossing) no crossing lies further right.
        if (!e.always &&
            (y < e.lo_y || y >= e.hi_y || x > e.hi_x + 1e-9 * (1.0 + std::abs(e.hi_x))))
            continue;
        if (is_point_in_contour(*e.contour, x, y)) inside = !inside;
    }
    return inside;
}

enum class Grounding {
    Stays,     // unchanged
    SeamMoved, // loop now starts on a grounded vertex
    Trimmed,   // open path cut back to its grounded span
    MidAir,    // nothing holds it
};

// Per-vertex widths follow their points; a list that already does not match
// its points is left alone.
bool widths_follow(const Toolpath& p) { return p.widths && p.widths->size() == p.points.size(); }

Grounding ground_closed(Toolpath& p, const BoxedRegion& ground) {
    const std::size_t n = p.points.size();
    const bool has_closing = coincide(p.points.front(), p.points.back());
    const std::size_t m = has_closing ? n - 1 : n;
    if (m < 3) return Grounding::MidAir;
    if (contains(ground, p.points.front())) return Grounding::Stays;
    std::size_t k = 1;
    while (k < m && !contains(ground, p.points[k])) ++k;
    if (k == m) return Grounding::MidAir;

    auto rotate = [&](auto& list) {
        using Item = typename std::decay_t<decltype(list)>::value_type;
        std::vector<Item> out;
        out.reserve(has_closing ? m + 1 : m);
        for (std::size_t j = 0; j < m; ++j) out.push_back(list[(k + j) % m]);
        if (has_closing) out.push_back(out.front());
        list = std::move(out);
    };
    const bool widths = widths_follow(p);
    rotate(p.points);
    if (widths) rotate(*p.widths);
    return Grounding::SeamMoved;
}

Grounding ground_open(Toolpath& p, const BoxedRegion& ground) {
    if (ground.empty) return Grounding::MidAir;
    const std::size_t n = p.points.size();
    std::size_t a = 0;
    while (a < n && !contains(ground, p.points[a])) ++a;
    if (a == n) return Grounding::MidAir;
    std::size_t b = n - 1;
    while (b > a && !contains(ground, p.points[b])) --b;
    if (b <= a) return Grounding::MidAir;
    if (a == 0 && b == n - 1) return Grounding::Stays;

    const bool widths = widths_follow(p);
    auto cut = [&](auto& list) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(b + 1), list.end());
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(a));
    };
    cut(p.points);
    if (widths) cut(*p.widths);
    return Grounding::Trimmed;
}

Grounding ground_path(Toolpath& p, const BoxedRegion& ground) {
    if (p.points.size() < 2) return Grounding::MidAir;
    return p.closed ? ground_closed(p, ground) : ground_open(p, ground);
}

// Without a steep ground the test is off; otherwise one point inside it
// keeps the path.
bool passes_steep_test(const Toolpath& p, const std::optional<BoxedRegion>& steep) {
    if (!steep) return true;
    if (steep->empty || p.points.empty()) return false;
    for (const Point& pt : p.points)
        if (contains(*steep, pt)) return true;
    return false;
}

void report_airborne(std::size_t layer, double z, const Toolpath& p) {
    if (!env_is_set("QUORVANE_DEBUG")) return;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!p.points.empty()) {
        x0 = x1 = p.points.front().x;
        y0 = y1 = p.points.front().y;
        for (const Point& pt : p.points) {
            if (pt.x < x0) x0 = pt.x;
            if (pt.x > x1) x1 = pt.x;
            if (pt.y < y0) y0 = pt.y;
            if (pt.y > y1) y1 = pt.y;
        }
    }
    std::string line = "AIRBORNE L" + std::to_string(layer) + " z=" + fmt_fixed(z, 2) + " ";
    format_role(p.role, line);
    line += " pts=" + std::to_string(p.points.size()) + " closed=" + (p.closed ? "true" : "false") +
            " bbox=[" + fmt_fixed(x0, 1) + "," + fmt_fixed(y0, 1) + "]..[" + fmt_fixed(x1, 1) + "," +
            fmt_fixed(y1, 1) + "]\n";
    // One write per line, so lines of slices running side by side stay whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Region offset_with_closing(const Region& region, double grow, double close) {
    if (region.empty()) return {};
    if (!(close > 0)) return offset_region(region, grow);
    Region closed = offset_region(offset_region(region, close), -close);
    if (closed.empty()) return offset_region(region, grow);
    return offset_region(closed, grow);
}

PathGrounds unite_path_strokes(const std::vector<Toolpath>& first, const Region& base,
                               const std::vector<Toolpath>& second, double grow, double close) {
    std::vector<Region> strokes;
    for (const Toolpath& p : first)
        if (p.role == Role::Support && p.points.size() >= 2)
            strokes.push_back(stroke_of(p));
    for (const Toolpath& p : second)
        if ((p.role == Role::Support || p.role == Role::Struct) && p.points.size() >= 2)
            strokes.push_back(stroke_of(p));
    Region acc = unite_strokes(base, std::move(strokes));

    PathGrounds out;
    out.first = offset_with_closing(acc, grow, close);
    strokes.clear();
    for (const Toolpath& p : second)
        if (is_wall(p.role) && p.points.size() >= 2)
            strokes.push_back(stroke_of(p));
    std::erase_if(strokes, [](const Region& s) { return s.empty(); });
    // Nothing added: the same region closed and grown the same way.
    if (strokes.empty()) {
        out.second = out.first;
        return out;
    }
    acc = unite_strokes(std::move(acc), std::move(strokes));
    out.second = offset_with_closing(acc, grow, close);
    return out;
}

void apply_mid_air_rule(std::vector<Layer>& layers, const std::vector<Region>& outlines,
                        const Config& config, MidAirCounters& counters) {
    const std::size_t n = std::min(layers.size(), outlines.size());
    if (n < 2) return;
    const Print& pr = config.print;
    // How far a path may reach past what carries it, and the widest gap
    // that still counts as carried (a bridge spans it).
    const double grow = nan_max(0.5 * config.machine.nozzle, 0.2);
    const double close = 0.5 * nan_max(pr.max_bridge, 0.0);
    const bool steep_on = pr.max_overhang > 0;
    const double tan_limit = std::tan(pr.max_overhang * std::numbers::pi / 180.0);

    for (std::size_t i = 1; i < n; ++i) {
        Layer& layer = layers[i];
        PathGrounds grounds =
            unite_path_strokes(layers[i - 1].toolpaths, outlines[i - 1], layer.toolpaths, grow, close);
        if (grounds.second.empty()) continue;
        const BoxedRegion wall_ground = box_region(grounds.first);
        const BoxedRegion path_ground = box_region(grounds.second);

        // Reach past the closed outline below that a wall of the limit's
        // slope gets in one layer, less the half bead it sits inside its
        // own outline.
        Region steep_region;
        std::optional<BoxedRegion> steep;
        if (steep_on) {
            steep_region = offset_with_closing(outlines[i - 1], 0.001, close);
            const double e = tan_limit * layer.height - 0.5 * pr.width_outer;
            if (std::abs(e) >= 1e-6) steep_region = offset_region(steep_region, e);
            steep = box_region(steep_region);
        }

        std::vector<Toolpath> paths = std::move(layer.toolpaths);
        layer.toolpaths.clear();
        layer.toolpaths.reserve(paths.size());
        for (Toolpath& p : paths) {
            if (p.z || p.role == Role::Support || p.role == Role::Struct) {
                layer.toolpaths.push_back(std::move(p));
                continue;
            }
            const Grounding g = ground_path(p, is_wall(p.role) ? wall_ground : path_ground);
            if (g == Grounding::MidAir) {
                report_airborne(i, layer.z, p);
                ++counters.midair_banned;
                continue;
            }
            if (!passes_steep_test(p, steep)) {
                ++counters.steep_banned;
                continue;
            }
            if (g == Grounding::SeamMoved) ++counters.seams_moved;
            if (g == Grounding::Trimmed) ++counters.tails_walked;
            layer.toolpaths.push_back(std::move(p));
        }
    }
}
