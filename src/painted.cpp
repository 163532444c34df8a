// Modifier regions, painted regions and the colour tool rule (see painted.hpp).
#include "painted.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Even-odd point test over a Region with its edges bucketed in rows of y, so
// a point only meets the edges whose y range can hold it. The crossing rule
// is is_point_in_region's, edge for edge; parity does not depend on the order
// in which edges are met, so the answers are the same.
struct EvenOddIndex {
    struct Edge {
        Point a, b;
    };
    double y_low = 0.0;
    double rows_per_mm = 0.0;
    std::size_t rows = 0;
    std::vector<std::uint32_t> starts;  // row r: edges[starts[r] .. starts[r + 1])
    std::vector<Edge> edges;
    const Region* fallback = nullptr;   // coordinates that are not finite
};

std::size_t row_of(const EvenOddIndex& index, double y) {
    const double r = std::floor((y - index.y_low) * index.rows_per_mm);
    if (!(r > 0)) return 0;
    if (r >= static_cast<double>(index.rows - 1)) return index.rows - 1;
    return static_cast<std::size_t>(r);
}

EvenOddIndex index_even_odd(const Region& region) {
    EvenOddIndex index;
    std::vector<EvenOddIndex::Edge> all;
    double lo = 0.0, hi = 0.0;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            for (std::size_t i = 0; i < n; ++i) {
                const Point& a = c[i];
                const Point& b = c[(i + 1) % n];
                if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) ||
                    !std::isfinite(b.y)) {
                    index.fallback = &region;
                    return index;
                }
                if (a.y == b.y) continue;  // never crossed by a horizontal ray
                if (all.empty()) lo = hi = a.y;
                lo = std::min({lo, a.y, b.y});
                hi = std::max({hi, a.y, b.y});
                all.push_back({a, b});
            }
        }
    if (all.empty()) return index;
    // Fewer rows while long edges would fill too many of them: the table
    // stays within a few entries per edge.
    index.y_low = lo;
    for (index.rows = std::clamp<std::size_t>(all.size() / 2, 1, 4096);; index.rows /= 2) {
        index.rows_per_mm = static_cast<double>(index.rows) / (hi - lo);
        if (!std::isfinite(index.rows_per_mm)) index.rows_per_mm = 0.0;
        std::size_t entries = 0;
        for (const auto& e : all)
            entries += row_of(index, std::max(e.a.y, e.b.y)) - row_of(index, std::min(e.a.y, e.b.y)) + 1;
        if (index.rows == 1 || entries <= 8 * all.size()) break;
    }
    // row_of is monotone in y, so an edge whose range holds y lies in y's row.
    index.starts.assign(index.rows + 1, 0);
    for (const auto& e : all)
        for (std::size_t r = row_of(index, std::min(e.a.y, e.b.y)); r <= row_of(index, std::max(e.a.y, e.b.y)); ++r)
            ++index.starts[r + 1];
    for (std::size_t r = 0; r < index.rows; ++r) index.starts[r + 1] += index.starts[r];
    index.edges.resize(index.starts[index.rows]);
    std::vector<std::uint32_t> fill(index.starts.begin(), index.starts.end() - 1);
    for (const auto& e : all)
        for (std::size_t r = row_of(index, std::min(e.a.y, e.b.y)); r <= row_of(index, std::max(e.a.y, e.b.y)); ++r)
            index.edges[fill[r]++] = e;
    return index;
}

bool is_inside(const EvenOddIndex& index, double x, double y) {
    if (index.fallback) return is_point_in_region(*index.fallback, x, y);
    if (index.rows == 0) return false;
    const std::size_t r = row_of(index, y);
    bool inside = false;
    for (std::uint32_t k = index.starts[r]; k < index.starts[r + 1]; ++k) {
        const Point& a = index.edges[k].a;
        const Point& b = index.edges[k].b;
        if (edge_crosses_row(a, b, y) && row_crossing_x(a, b, y) > x) inside = !inside;
    }
    return inside;
}

bool mesh_paint_usable(const Mesh& m) {
    return !m.paint.empty() && m.paint.size() == m.triangles.size();
}

bool carries_mark(const FacetPaint& p) {
    return p.support_enforce != 0 || p.support_block != 0 || p.color != 0 || p.seam == 1;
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
    if (bands.empty()) return;
    while (bands.size() > 1) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < bands.size(); i += 2, ++k) {
            if (i + 1 < bands.size())
                bands[k] = overlay_regions(bands[i], bands[i + 1], BooleanRule::Union);
            else
                bands[k] = std::move(bands[i]);
        }
        bands.resize(k);
    }
    acc = overlay_regions(acc, bands.front(), BooleanRule::Union);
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
                                     const std::vector<double>& tops, double width_outer) {
    return build_painted_regions(printed, {}, tops, width_outer);
}

PaintedRegions build_painted_regions(const std::vector<Mesh>& printed,
                                     const std::vector<ZRangeIndex>& indexes,
                                     const std::vector<double>& tops, double width_outer) {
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
    }
    return out;
}

void apply_paint_tools(const PaintedRegions& painted, std::size_t layer,
                       std::vector<Toolpath>& toolpaths) {
    if (!painted.any_paint || painted.colors.size() < 2) return;
    // The colours with an area on this layer, in increasing number.
    std::vector<std::uint8_t> numbers;
    std::vector<EvenOddIndex> areas;
    for (std::size_t c = 1; c < painted.colors.size(); ++c) {
        if (layer >= painted.colors[c].size() || painted.colors[c][layer].empty()) continue;
        numbers.push_back(static_cast<std::uint8_t>(c));
        areas.push_back(index_even_odd(painted.colors[c][layer]));
    }
    if (areas.empty()) return;
    for (Toolpath& path : toolpaths) {
        if (path.points.empty()) continue;
        for (std::size_t k = 0; k < areas.size(); ++k) {
            std::size_t inside = 0;
            for (const Point& p : path.points)
                if (is_inside(areas[k], p.x, p.y)) ++inside;
            if (2 * inside >= path.points.size()) {
                path.tool = numbers[k];
                break;
            }
        }
    }
}
