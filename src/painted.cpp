// Modifier regions, painted regions and the colour tool rule (see painted.hpp).
#include "painted.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "text.hpp"

namespace {

bool mesh_paint_usable(const Mesh& m) {
    return !m.paint.empty() && m.paint.size() == m.triangles.size();
}

bool carries_mark(const FacetPaint& p) {
    return p.support_enforce != 0 || p.support_block != 0 || p.color != 0 || p.seam == 1;
}

// Unites `parts` into `acc` in pairs of neighbours, then pairs of pairs, in
// order: folding them into one growing region, or handing thousands to one
// call, costs the square of their number.
void unite_into(Region& acc, std::vector<Region>& parts) {
    if (parts.empty()) return;
    while (parts.size() > 1) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < parts.size(); i += 2, ++k) {
            if (i + 1 < parts.size())
                parts[k] = overlay_regions(parts[i], parts[i + 1], BooleanRule::Union);
            else
                parts[k] = std::move(parts[i]);
        }
        parts.resize(k);
    }
    acc = overlay_regions(acc, parts.front(), BooleanRule::Union);
}

// The chosen triangles of one channel cut at z, and the band of every
// segment united into `acc`. The bands are united in pairs of neighbours,
// then pairs of pairs, in segment order: folding them into one growing
// region costs the square of the segments on a finely painted layer. The
// set is the same; the last digits of a vertex may differ, as every union
// snaps its operands to a grid sized by their box.
void add_channel(Region& acc, const std::vector<Triangle>& triangles,
                 const std::vector<std::uint32_t>& chosen, double z, double width) {
    if (chosen.empty()) return;
    Polyline line(2);
    std::vector<Region> bands;
    for (const CutSegment& s : cut_triangles_at(triangles, chosen, z)) {
        line[0] = s.start;
        line[1] = s.end;
        Region band = stroke_polyline(line, width);
        if (!band.empty()) bands.push_back(std::move(band));
    }
    unite_into(acc, bands);
}

// A facet's normal (b - a) x (c - a): up for a top surface.
Vec3 facet_normal(const Triangle& t) {
    const Vec3 u{t.b.x - t.a.x, t.b.y - t.a.y, t.b.z - t.a.z};
    const Vec3 v{t.c.x - t.a.x, t.c.y - t.a.y, t.c.z - t.a.z};
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

// The part of a polygon (x, y, z corners) on the kept side of z = level.
std::vector<Vec3> clip_at_level(const std::vector<Vec3>& poly, double level, bool keep_above) {
    std::vector<Vec3> out;
    auto kept = [&](const Vec3& v) { return keep_above ? v.z >= level : v.z <= level; };
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Vec3& a = poly[i];
        const Vec3& b = poly[(i + 1) % poly.size()];
        if (kept(a)) out.push_back(a);
        if (kept(a) != kept(b)) {
            const double t = (level - a.z) / (b.z - a.z);
            out.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, level});
        }
    }
    return out;
}

// Flat and nearly flat facets: the layer tops cross them too far apart for
// their bands to meet (tan of the slope below layer height / band width), and
// a flat one is crossed by none, so each layer gets the facet's part inside
// its slab, seen from above. A face lying level between two layer tops is
// printed by the layer whose top it forms when it faces up, or whose bottom
// it forms when it faces down: that is the layer of the slab holding it or
// its neighbour on the material side, as the outlines tell (each layer is
// cut near its middle). The support channels mark both, so the support
// under a face is decided on the layer that first overhangs. Pieces come
// back counter-clockwise, one list per layer.
void add_flat_pieces(std::vector<std::vector<Region>>& pieces, const Triangle& t,
                     const std::vector<double>& tops, const std::vector<Region>& outlines, double width,
                     bool both_neighbours) {
    const Vec3 n = facet_normal(t);
    if (!(n.z != 0.0) || !std::isfinite(t.z_min) || !std::isfinite(t.z_max)) return;
    auto contour_of = [](const std::vector<Vec3>& piece) {
        Contour c;
        c.reserve(piece.size());
        for (const Vec3& v : piece) c.push_back({v.x, v.y});
        if (signed_area(c) < 0) std::reverse(c.begin(), c.end());
        return c;
    };
    const bool up = n.z > 0;
    if (t.z_min == t.z_max) {
        const double z = t.z_min;
        // The slab holding the face: (below, top] facing up, [below, top) facing down.
        const auto it = up ? std::lower_bound(tops.begin(), tops.end(), z) : std::upper_bound(tops.begin(), tops.end(), z);
        const std::size_t slab = static_cast<std::size_t>(it - tops.begin());
        const bool has_neighbour = up ? slab > 0 : slab + 1 < tops.size();
        const std::size_t neighbour = up ? slab - 1 : slab + 1;
        Contour c = contour_of({t.a, t.b, t.c});
        if (!(signed_area(c) > 0)) return;
        if (slab >= tops.size()) return;
        if (both_neighbours) {
            if (has_neighbour) pieces[neighbour].push_back({{c}});
            pieces[slab].push_back({{std::move(c)}});
            return;
        }
        // The slab's own layer when its outline holds the face, else the neighbour.
        const Point mid{(c[0].x + c[1].x + c[2].x) / 3, (c[0].y + c[1].y + c[2].y) / 3};
        const bool slab_prints = slab >= outlines.size() || is_point_in_region(outlines[slab], mid.x, mid.y);
        pieces[slab_prints || !has_neighbour ? slab : neighbour].push_back({{std::move(c)}});
        return;
    }
    const double slope = std::hypot(n.x, n.y);
    std::size_t layer = static_cast<std::size_t>(std::lower_bound(tops.begin(), tops.end(), t.z_min) - tops.begin());
    for (; layer < tops.size(); ++layer) {
        const double low = layer == 0 ? -std::numeric_limits<double>::infinity() : tops[layer - 1];
        const double high = tops[layer];
        if (low > t.z_max) break;
        const double h = layer == 0 ? tops[0] : high - low;
        if (!(slope * width < h * std::abs(n.z))) continue;
        std::vector<Vec3> piece{t.a, t.b, t.c};
        if (layer > 0) piece = clip_at_level(piece, low, true);
        piece = clip_at_level(piece, high, false);
        if (piece.size() < 3) continue;
        Contour c = contour_of(piece);
        if (signed_area(c) > 0) pieces[layer].push_back({{std::move(c)}});
    }
}

}  // namespace

std::vector<Region> cut_modifier_regions(const std::vector<Mesh>& modifiers,
                                         const std::vector<double>& tops, double simplify) {
    std::vector<Region> out;
    if (modifiers.empty() || tops.empty()) return out;
    const std::vector<ZRangeIndex> indexes = index_meshes_by_z(modifiers);
    out.reserve(tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        const double h = i == 0 ? tops[0] : tops[i] - tops[i - 1];
        Region acc;
        for (std::size_t m = 0; m < modifiers.size(); ++m) {
            Region cut = cut_layer_best_of_three(modifiers[m].triangles, indexes[m], tops[i] - h / 2,
                                                 h, simplify);
            acc = overlay_regions(acc, cut, BooleanRule::Union);
        }
        out.push_back(std::move(acc));
    }
    return out;
}

double paint_band_width(double width_outer) { return 2.0 * nan_max(width_outer, 0.3); }

PaintedRegions build_painted_regions(const std::vector<Mesh>& printed,
                                     const std::vector<ZRangeIndex>& indexes,
                                     const std::vector<double>& tops, const std::vector<Region>& outlines,
                                     double width_outer) {
    PaintedRegions out;
    // Whether anything is painted, the largest colour, and which meshes have
    // a mark to cut. Meshes whose paint list does not match their triangles
    // count as unpainted throughout. Any seam value other than 0 is cut once
    // painting is on, though only 1 switches it on.
    std::vector<bool> painted(printed.size(), false);
    std::uint8_t max_color = 0;
    for (std::size_t m = 0; m < printed.size(); ++m) {
        if (!mesh_paint_usable(printed[m])) continue;
        for (const FacetPaint& p : printed[m].paint) {
            out.any_paint = out.any_paint || carries_mark(p);
            painted[m] = painted[m] || carries_mark(p) || p.seam != 0;
            max_color = std::max(max_color, p.color);
        }
    }
    if (!out.any_paint) return out;

    const std::size_t n = tops.size();
    const std::size_t colors = std::size_t(max_color) + 1;
    out.support_enforce.assign(n, Region{});
    out.support_block.assign(n, Region{});
    out.seam.assign(n, Region{});
    out.colors.assign(colors, std::vector<Region>(n));
    const double width = paint_band_width(width_outer);

    // The caller's indexes when they fit; otherwise our own, for painted
    // meshes only.
    const bool own = indexes.size() != printed.size();
    std::vector<ZRangeIndex> built;
    if (own) {
        built.resize(printed.size());
        for (std::size_t m = 0; m < printed.size(); ++m)
            if (painted[m]) built[m] = index_by_z(printed[m].triangles);
    }
    const std::vector<ZRangeIndex>& index = own ? built : indexes;

    // Per-channel picks of one mesh and layer, reused: enforce, block, seam,
    // then colours 1..C at 3 + c - 1.
    std::vector<std::vector<std::uint32_t>> picks(3 + colors - 1);
    std::vector<Region*> channel_of(3 + colors - 1);

    // Flat pieces per channel and layer, united into the bands at the end.
    std::vector<std::vector<std::vector<Region>>> flat(3 + colors - 1, std::vector<std::vector<Region>>(n));
    for (std::size_t m = 0; m < printed.size(); ++m) {
        if (!painted[m]) continue;
        const Mesh& mesh = printed[m];
        for (std::size_t id = 0; id < mesh.triangles.size(); ++id) {
            const FacetPaint& p = mesh.paint[id];
            const Triangle& t = mesh.triangles[id];
            if (p.support_enforce != 0) add_flat_pieces(flat[0], t, tops, outlines, width, true);
            if (p.support_block != 0) add_flat_pieces(flat[1], t, tops, outlines, width, true);
            if (p.seam != 0) add_flat_pieces(flat[2], t, tops, outlines, width, false);
            if (p.color != 0) add_flat_pieces(flat[3 + p.color - 1], t, tops, outlines, width, false);
        }
    }

    for (std::size_t layer = 0; layer < n; ++layer) {
        const double z = tops[layer];
        for (std::size_t m = 0; m < printed.size(); ++m) {
            if (!painted[m]) continue;
            const Mesh& mesh = printed[m];
            for (auto& p : picks) p.clear();
            for (std::uint32_t id : triangles_at(mesh.triangles, index[m], z)) {
                if (id >= mesh.paint.size()) continue;  // an index of some other mesh
                const FacetPaint& p = mesh.paint[id];
                if (p.support_enforce != 0) picks[0].push_back(id);
                if (p.support_block != 0) picks[1].push_back(id);
                if (p.seam != 0) picks[2].push_back(id);
                if (p.color != 0) picks[3 + p.color - 1].push_back(id);
            }
            add_channel(out.support_enforce[layer], mesh.triangles, picks[0], z, width);
            add_channel(out.support_block[layer], mesh.triangles, picks[1], z, width);
            add_channel(out.seam[layer], mesh.triangles, picks[2], z, width);
            for (std::size_t c = 1; c < colors; ++c)
                add_channel(out.colors[c][layer], mesh.triangles, picks[3 + c - 1], z, width);
        }
        channel_of[0] = &out.support_enforce[layer];
        channel_of[1] = &out.support_block[layer];
        channel_of[2] = &out.seam[layer];
        for (std::size_t c = 1; c < colors; ++c) channel_of[3 + c - 1] = &out.colors[c][layer];
        for (std::size_t k = 0; k < flat.size(); ++k) unite_into(*channel_of[k], flat[k][layer]);
    }
    return out;
}

namespace {

// A painted stretch shorter than this keeps the tool of its longer
// neighbour: a tool change for less plastic purges far more than it prints.
constexpr double kMinColourRun = 2.0;  // mm
// Paths are sampled this finely for colour edges, which are then placed to
// a tenth of a nanometre by halving.
constexpr double kColourStep = 0.1;  // mm

constexpr int kKeep = -1;  // no colour: the path's own tool

struct ColourAreas {
    std::vector<std::uint8_t> numbers;  // in increasing number
    std::vector<RegionEdges> areas;
};

int colour_at(const ColourAreas& colours, const Point& p) {
    for (std::size_t k = 0; k < colours.areas.size(); ++k)
        if (colours.areas[k].contains(p)) return colours.numbers[k];
    return kKeep;
}

// A path walked by arc length: its points, closed loops with the first point
// again at the end, and the length up to each point.
struct Walk {
    std::vector<Point> points;
    std::vector<double> at;  // arc length at each point
    double length() const { return at.back(); }
};

Walk walk_of(const Toolpath& path) {
    Walk w;
    w.points = path.points;
    if (path.closed) w.points.push_back(path.points.front());
    w.at.assign(w.points.size(), 0.0);
    for (std::size_t i = 1; i < w.points.size(); ++i)
        w.at[i] = w.at[i - 1] + point_distance(w.points[i - 1], w.points[i]);
    return w;
}

// The segment holding arc length s, and the fraction along it.
std::pair<std::size_t, double> locate(const Walk& w, double s) {
    std::size_t i = static_cast<std::size_t>(std::upper_bound(w.at.begin(), w.at.end(), s) - w.at.begin());
    i = std::clamp<std::size_t>(i, 1, w.at.size() - 1) - 1;
    const double span = w.at[i + 1] - w.at[i];
    return {i, span > 0 ? std::clamp((s - w.at[i]) / span, 0.0, 1.0) : 0.0};
}

Point point_at(const Walk& w, double s) {
    const auto [i, t] = locate(w, s);
    const Point& a = w.points[i];
    const Point& b = w.points[i + 1];
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

struct Run {
    int colour;
    double from, to;  // arc length; a run of a loop may pass the end and go on from 0
};

// The stretches of one colour along the walk, each edge placed by halving
// between the samples on either side of it.
std::vector<Run> colour_runs(const Walk& w, const ColourAreas& colours) {
    const double total = w.length();
    const std::size_t steps = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(total / kColourStep)));
    const double step = total / static_cast<double>(steps);
    std::vector<Run> runs;
    int current = colour_at(colours, point_at(w, step / 2));
    double start = 0.0;
    for (std::size_t k = 1; k < steps; ++k) {
        const double mid = (static_cast<double>(k) + 0.5) * step;
        const int here = colour_at(colours, point_at(w, mid));
        if (here == current) continue;
        double lo = mid - step, hi = mid;
        for (int i = 0; i < 30; ++i) {
            const double m = (lo + hi) / 2;
            (colour_at(colours, point_at(w, m)) == current ? lo : hi) = m;
        }
        runs.push_back({current, start, hi});
        start = hi;
        current = here;
    }
    runs.push_back({current, start, total});
    return runs;
}

// Short runs go to their longer neighbour until every run is long enough or
// one is left; neighbours of one colour join. A loop's last run meets its
// first.
void absorb_short_runs(std::vector<Run>& runs, bool loop, double total) {
    auto len = [&](const Run& r) { return r.to - r.from; };
    auto join = [&]() {
        std::vector<Run> out;
        for (const Run& r : runs)
            if (!out.empty() && out.back().colour == r.colour)
                out.back().to = r.to;
            else
                out.push_back(r);
        if (loop && out.size() > 1 && out.front().colour == out.back().colour) {
            out.front().from = out.back().from - total;
            out.pop_back();
        }
        runs = std::move(out);
    };
    join();
    while (runs.size() > 1) {
        std::size_t shortest = 0;
        for (std::size_t k = 1; k < runs.size(); ++k)
            if (len(runs[k]) < len(runs[shortest])) shortest = k;
        if (len(runs[shortest]) >= kMinColourRun) break;
        const std::size_t n = runs.size();
        const bool has_prev = loop || shortest > 0, has_next = loop || shortest + 1 < n;
        const std::size_t prev = (shortest + n - 1) % n, next = (shortest + 1) % n;
        const bool to_prev = has_prev && (!has_next || len(runs[prev]) >= len(runs[next]));
        runs[shortest].colour = runs[to_prev ? prev : next].colour;
        join();
    }
}

// One stretch of the path, from arc length `from` to `to` (a loop's may wrap
// past its end); per-point heights and widths follow their points.
Toolpath piece_of(const Toolpath& path, const Walk& w, double from, double to) {
    const double total = w.length();
    Toolpath out = path;
    out.closed = false;
    out.points.clear();
    const bool with_z = path.z && path.z->size() == path.points.size();
    const bool with_w = path.widths && path.widths->size() == path.points.size();
    if (path.z) out.z.emplace();
    if (path.widths) out.widths.emplace();
    auto value = [&](const std::vector<double>& v, std::size_t i) { return v[i % path.points.size()]; };
    auto add = [&](double s) {
        const auto [i, t] = locate(w, s);
        const Point& a = w.points[i];
        const Point& b = w.points[i + 1];
        const Point p{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
        if (!out.points.empty() && out.points.back() == p) return;
        out.points.push_back(p);
        if (with_z) out.z->push_back(value(*path.z, i) + (value(*path.z, i + 1) - value(*path.z, i)) * t);
        if (with_w)
            out.widths->push_back(value(*path.widths, i) + (value(*path.widths, i + 1) - value(*path.widths, i)) * t);
    };
    auto stretch = [&](double a, double b) {
        add(a);
        for (std::size_t i = 0; i < w.at.size(); ++i)
            if (w.at[i] > a && w.at[i] < b) add(w.at[i]);
        add(b);
    };
    if (from < 0) {
        stretch(from + total, total);
        stretch(0.0, to);
    } else {
        stretch(from, to);
    }
    if (with_w && !out.widths->empty()) {
        double sum = 0.0;
        for (double v : *out.widths) sum += v;
        out.width = sum / static_cast<double>(out.widths->size());
    }
    return out;
}

}  // namespace

void apply_paint_tools(const PaintedRegions& painted, std::size_t layer,
                       std::vector<Toolpath>& toolpaths) {
    if (!painted.any_paint || painted.colors.size() < 2) return;
    // The colours with an area on this layer, in increasing number.
    ColourAreas colours;
    for (std::size_t c = 1; c < painted.colors.size(); ++c) {
        if (layer >= painted.colors[c].size() || painted.colors[c][layer].empty()) continue;
        colours.numbers.push_back(static_cast<std::uint8_t>(c));
        colours.areas.emplace_back(painted.colors[c][layer]);
    }
    if (colours.areas.empty()) return;
    std::vector<Toolpath> out;
    out.reserve(toolpaths.size());
    for (Toolpath& path : toolpaths) {
        if (path.points.empty()) {
            out.push_back(std::move(path));
            continue;
        }
        const Walk w = walk_of(path);
        // A path without a measurable length takes the colour of its start.
        if (!(w.length() > 0) || !std::isfinite(w.length())) {
            const int c = colour_at(colours, path.points.front());
            if (c != kKeep) path.tool = static_cast<std::uint8_t>(c);
            out.push_back(std::move(path));
            continue;
        }
        std::vector<Run> runs = colour_runs(w, colours);
        absorb_short_runs(runs, path.closed, w.length());
        if (runs.size() == 1) {
            if (runs[0].colour != kKeep) path.tool = static_cast<std::uint8_t>(runs[0].colour);
            out.push_back(std::move(path));
            continue;
        }
        for (const Run& r : runs) {
            Toolpath piece = piece_of(path, w, r.from, r.to);
            if (r.colour != kKeep) piece.tool = static_cast<std::uint8_t>(r.colour);
            if (piece.points.size() >= 2) out.push_back(std::move(piece));
        }
    }
    toolpaths = std::move(out);
}
