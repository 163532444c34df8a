// Step-up scheduling: grouping a layer's toolpaths into islands, linking them
// across layers, the toolhead clearance model, and the order of the Jobs.
#include "stepup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "text.hpp"

namespace {

// Islands of one layer whose boxes, grown by this much on every side, meet
// belong together.
constexpr double kGroupGrow = 1.5;
// A slice continues the island below only above this box overlap.
constexpr double kLinkIou = 0.12;

Point point_centroid(const std::vector<Point>& points) {
    double sx = 0.0, sy = 0.0;
    for (const Point& p : points) {
        sx += p.x;
        sy += p.y;
    }
    const double n = static_cast<double>(points.size());
    return {sx / n, sy / n};
}

bool grown_boxes_touch(const Bounds& a, const Bounds& b) {
    return bounds_meet(grown_bounds(a, kGroupGrow), grown_bounds(b, kGroupGrow));
}

// Every pair i < j of items whose grown boxes touch, in index order. A sweep
// over the grown left edges finds them; boxes that cannot be ordered that way
// are checked against all.
std::vector<std::pair<std::size_t, std::size_t>> touching_pairs(
    const std::vector<LayerItem>& items) {
    const std::size_t n = items.size();
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    auto check = [&](std::size_t a, std::size_t b) {
        if (grown_boxes_touch(items[a].box, items[b].box))
            pairs.push_back({std::min(a, b), std::max(a, b)});
    };
    std::vector<std::size_t> order, rest;
    for (std::size_t i = 0; i < n; ++i)
        (std::isnan(items[i].box.min.x - kGroupGrow) ? rest : order).push_back(i);
    const auto left = [&](std::size_t i) { return items[i].box.min.x - kGroupGrow; };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return left(a) < left(b) || (left(a) == left(b) && a < b);
    });
    for (std::size_t p = 0; p < order.size(); ++p) {
        const double right = items[order[p]].box.max.x + kGroupGrow;
        // Later boxes start at or after this one; once one starts beyond its
        // grown right edge, all the rest do too.
        for (std::size_t q = p + 1; q < order.size() && left(order[q]) <= right; ++q)
            check(order[p], order[q]);
    }
    for (std::size_t r = 0; r < rest.size(); ++r)
        for (std::size_t i = 0; i < n; ++i)
            if (i != rest[r] && (i > rest[r] || !std::isnan(left(i)))) check(rest[r], i);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

bool is_closed_outer(const Toolpath& t) { return t.closed && t.role == Role::Outer; }

std::size_t find_root(std::vector<std::size_t>& up, std::size_t i) {
    while (up[i] != i) {
        up[i] = up[up[i]];  // halving; roots stay the same
        i = up[i];
    }
    return i;
}

// Support that touches nothing else of its layer prints with the group of the
// nearest other paths (by box gap; ties to the lower representative), or,
// on a layer of support alone, as one group: a column of crosses is no
// island of its own, which would give it a Job, a layer marker and a visit
// of its own on every layer.
void join_loose_support(const std::vector<LayerItem>& items, std::vector<std::size_t>& up) {
    const std::size_t n = items.size();
    std::vector<std::uint8_t> has_part(n, 0);
    std::vector<Bounds> box(n);
    std::vector<std::uint8_t> seen(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = find_root(up, i);
        box[r] = seen[r] ? bounds_union(box[r], items[i].box) : items[i].box;
        seen[r] = 1;
        if (items[i].toolpath->role != Role::Support) has_part[r] = 1;
    }
    std::vector<std::size_t> parts, loose;
    for (std::size_t r = 0; r < n; ++r) {
        if (!seen[r] || up[r] != r) continue;
        (has_part[r] ? parts : loose).push_back(r);
    }
    if (loose.empty()) return;
    if (parts.empty()) {
        for (std::size_t k = 1; k < loose.size(); ++k) up[loose[k]] = loose[0];
        return;
    }
    const auto gap = [](const Bounds& a, const Bounds& b) {
        const double dx = std::max({a.min.x - b.max.x, b.min.x - a.max.x, 0.0});
        const double dy = std::max({a.min.y - b.max.y, b.min.y - a.max.y, 0.0});
        return dx * dx + dy * dy;
    };
    for (std::size_t s : loose) {
        std::size_t best = parts[0];
        double best_gap = gap(box[s], box[best]);
        for (std::size_t k = 1; k < parts.size(); ++k) {
            const double g = gap(box[s], box[parts[k]]);
            if (g < best_gap) {
                best_gap = g;
                best = parts[k];
            }
        }
        up[s] = best;
    }
}

double slice_length(const std::vector<Toolpath>& toolpaths) {
    double sum = 0.0;
    for (const Toolpath& t : toolpaths) sum += polyline_length(t);
    return std::max(sum, 1e-6);
}

// ---- clearance model numbers ----

// Samples farther than this from an island's box, along X or Y, never meet it.
constexpr double kReach = 45.0;
// The block only hits an island standing this much above its underside.
constexpr double kBlockMargin = 0.2;
// Lifting leaves this much air between the toolhead and an island's top.
constexpr double kClearance = 0.3;
constexpr double kSampleSpacing = 2.0;
constexpr std::size_t kMaxPieces = 80;
// Interpolated sample coordinates may stray from the vertices' range by a
// few ulps; the quick rejections below keep this much margin.
constexpr double kRejectMargin = 1e-6;

// The shape's numbers as the hit test uses them.
struct HitModel {
    double block_bottom;
    double block_top;
    double block_half;
    double body_half_x;
    double body_half_y;
    double body_top;
};

HitModel hit_model(const ToolheadShape& s) {
    const double block_top = s.block_bottom + s.block_height;
    return {s.block_bottom, block_top, s.block_width / 2, s.body_width / 2, s.body_depth / 2,
            block_top + s.body_height};
}

// Pieces a segment of this length is cut into: 2 mm each, 1 to 80.
std::size_t segment_pieces(double length) {
    const double pieces = std::ceil(length / kSampleSpacing);
    if (!(pieces >= 1.0)) return 1;  // zero length or not a number
    if (pieces >= static_cast<double>(kMaxPieces)) return kMaxPieces;
    return static_cast<std::size_t>(pieces);
}

double axis_gap(double v, double lo, double hi) { return std::max({lo - v, v - hi, 0.0}); }

bool sample_hits(const HitModel& m, double x, double y, double z, const Bounds& box, double top) {
    if (!(top > 0.0)) return false;
    const double dx = axis_gap(x, box.min.x, box.max.x);
    const double dy = axis_gap(y, box.min.y, box.max.y);
    if (std::max(dx, dy) >= kReach) return false;
    const bool block = top > z + (m.block_bottom + kBlockMargin) &&
                       box.min.x <= x + m.block_half && box.max.x >= x - m.block_half &&
                       box.min.y <= y + m.block_half && box.max.y >= y - m.block_half &&
                       z + m.block_bottom <= top && z + m.block_top >= 0.0;
    if (block) return true;
    return box.min.x <= x + m.body_half_x && box.max.x >= x - m.body_half_x &&
           box.min.y <= y + m.body_half_y && box.max.y >= y - m.body_half_y &&
           z + m.block_top <= top && z + m.body_top >= 0.0;
}

// True when no sample between vertices inside `vertices`, none lower than
// `zmin`, can hit: they stay beyond the toolhead's reach of the box, or low
// enough under the island's top. The gaps only shrink as `vertices` grows and
// the z test only loosens as `zmin` falls, so an answer for a wider box and a
// lower z holds for every part inside.
bool vertices_cannot_hit(const HitModel& m, const Bounds& vertices, double zmin,
                         const Bounds& box, double top) {
    if (!(top > 0.0)) return true;
    const double gx =
        std::max({box.min.x - vertices.max.x, vertices.min.x - box.max.x, 0.0});
    const double gy =
        std::max({box.min.y - vertices.max.y, vertices.min.y - box.max.y, 0.0});
    const double reach_x = std::max(m.block_half, m.body_half_x) + kRejectMargin;
    const double reach_y = std::max(m.block_half, m.body_half_y) + kRejectMargin;
    if (gx > reach_x || gy > reach_y || std::max(gx, gy) >= kReach + kRejectMargin) return true;
    // Block hits need top > z + 2.2, body hits top >= z + 5.5.
    const double lowest_hit = std::min(m.block_bottom + kBlockMargin, m.block_top);
    return top < zmin + lowest_hit - kRejectMargin;
}

// The path's vertices as vertices_cannot_hit takes them; only finite
// vertices are judged.
bool path_cannot_hit(const HitModel& m, const Toolpath& t, double z, const Bounds& box,
                     double top) {
    if (!(top > 0.0)) return true;
    const std::vector<double>* zs = t.z ? &*t.z : nullptr;
    Bounds b{t.points[0], t.points[0]};
    double zmin = (zs && !zs->empty()) ? (*zs)[0] : z;
    for (std::size_t i = 0; i < t.points.size(); ++i) {
        const Point& p = t.points[i];
        const double pz = (zs && i < zs->size()) ? (*zs)[i] : z;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(pz)) return false;
        b.min.x = std::min(b.min.x, p.x);
        b.min.y = std::min(b.min.y, p.y);
        b.max.x = std::max(b.max.x, p.x);
        b.max.y = std::max(b.max.y, p.y);
        zmin = std::min(zmin, pz);
    }
    return vertices_cannot_hit(m, b, zmin, box, top);
}

bool path_hits(const HitModel& m, const Toolpath& t, double z, const Bounds& box, double top) {
    const std::vector<Point>& pts = t.points;
    if (pts.size() < 2 || path_cannot_hit(m, t, z, box, top)) return false;
    auto vz = [&](std::size_t i) { return (t.z && i < t.z->size()) ? (*t.z)[i] : z; };
    if (sample_hits(m, pts[0].x, pts[0].y, vz(0), box, top)) return true;
    for (std::size_t i = 1; i < pts.size(); ++i) {
        const Point a = pts[i - 1], b = pts[i];
        const double za = vz(i - 1), zb = vz(i);
        const std::size_t n = segment_pieces(point_distance(a, b));
        for (std::size_t v = 0; v <= n; ++v) {
            const double f = static_cast<double>(v) / static_cast<double>(n);
            if (sample_hits(m, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, za + (zb - za) * f,
                            box, top))
                return true;
        }
    }
    return false;
}

// Cuts every segment into 2 mm pieces. `widths`, when given, holds one entry
// per point and is resampled alongside, interpolated like z.
ClearanceProfile resample_path(const std::vector<Point>& points, const std::vector<double>& z,
                               std::vector<double>* widths) {
    ClearanceProfile out;
    const std::size_t count = std::min(points.size(), z.size());
    std::vector<double> w;
    out.points.push_back(points[0]);
    out.z.push_back(z[0]);
    if (widths) w.push_back((*widths)[0]);
    for (std::size_t i = 1; i < count; ++i) {
        const Point a = points[i - 1], b = points[i];
        const std::size_t n = segment_pieces(point_distance(a, b));
        const double dn = static_cast<double>(n);
        for (std::size_t g = 1; g < n; ++g) {
            const double gd = static_cast<double>(g);
            out.points.push_back({a.x + (b.x - a.x) * gd / dn, a.y + (b.y - a.y) * gd / dn});
            out.z.push_back(z[i - 1] + (z[i] - z[i - 1]) * gd / dn);
            if (widths) w.push_back((*widths)[i - 1] + ((*widths)[i] - (*widths)[i - 1]) * gd / dn);
        }
        // The vertex itself ends the segment, exactly.
        out.points.push_back(b);
        out.z.push_back(z[i]);
        if (widths) w.push_back((*widths)[i]);
    }
    if (widths) *widths = std::move(w);
    return out;
}

ClearanceProfile clearance_profile(const ToolheadShape& shape, const std::vector<Point>& points,
                                   const std::vector<double>& z, std::vector<double>* widths,
                                   const std::vector<StandingIsland>& islands) {
    if (points.size() < 2 || z.size() < 2 || islands.empty()) return {points, z};
    const HitModel m = hit_model(shape);
    ClearanceProfile out = resample_path(points, z, widths);
    std::vector<double>& zs = out.z;
    const std::vector<Point>& ps = out.points;
    // First pass: each sample on its own, against the block and the body.
    for (std::size_t k = 0; k < ps.size(); ++k) {
        for (const StandingIsland& is : islands) {
            const Point p = ps[k];
            double required = 0.0;
            const double dx = axis_gap(p.x, is.box.min.x, is.box.max.x);
            const double dy = axis_gap(p.y, is.box.min.y, is.box.max.y);
            if (is.top > 0.0 && std::max(dx, dy) < kReach) {
                if (is.box.min.x <= p.x + m.block_half && is.box.max.x >= p.x - m.block_half &&
                    is.box.min.y <= p.y + m.block_half && is.box.max.y >= p.y - m.block_half)
                    required = std::max(is.top - m.block_bottom + kClearance, 0.0);
                if (is.box.min.x <= p.x + m.body_half_x && is.box.max.x >= p.x - m.body_half_x &&
                    is.box.min.y <= p.y + m.body_half_y && is.box.max.y >= p.y - m.body_half_y)
                    required = std::max(required, is.top - m.block_top + kClearance);
            }
            zs[k] = nan_max(nan_max(zs[k], required), 0.0);
        }
    }
    // Second pass: what the first pass missed between samples; raises both
    // ends of a segment once per island, without going back.
    for (std::size_t k = 1; k < ps.size(); ++k) {
        for (const StandingIsland& is : islands) {
            const Point a = ps[k - 1], b = ps[k];
            const std::size_t n = segment_pieces(point_distance(a, b));
            for (std::size_t v = 0; v <= n; ++v) {
                const double f = static_cast<double>(v) / static_cast<double>(n);
                const double z_at = zs[k - 1] + (zs[k] - zs[k - 1]) * f;
                if (sample_hits(m, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, z_at, is.box,
                                is.top)) {
                    const double lift = std::max(is.top - m.block_bottom + kClearance, 0.0);
                    zs[k - 1] = nan_max(zs[k - 1], lift);
                    zs[k] = nan_max(zs[k], lift);
                    break;
                }
            }
        }
    }
    return out;
}

// The box of the island's topmost layer; all zeros when it has none.
Bounds topmost_box(const Island& is) {
    for (auto it = is.boxes.rbegin(); it != is.boxes.rend(); ++it)
        if (*it) return **it;
    return {};
}

}  // namespace

// ---- first stage ----

LayerGroups group_layer_toolpaths(const std::vector<Toolpath>& toolpaths) {
    LayerGroups out;
    std::vector<Point> centroids;
    for (const Toolpath& t : toolpaths) {
        if (t.points.size() < 2) continue;
        out.items.push_back({&t, toolpath_box(t)});
        centroids.push_back(point_centroid(t.points));
    }
    const std::size_t n = out.items.size();
    std::vector<std::size_t> up(n);
    std::iota(up.begin(), up.end(), std::size_t{0});
    // The representatives depend on the order of the joins, so the touching
    // pairs are joined in index order, as a walk over all pairs would.
    for (const auto& [i, j] : touching_pairs(out.items)) {
        const LayerItem& a = out.items[i];
        const LayerItem& b = out.items[j];
        // Nested outer loops are separate parts (a pin in a ring's hole),
        // however much their boxes overlap.
        if (is_closed_outer(*a.toolpath) && is_closed_outer(*b.toolpath) &&
            (bounds_contain(a.box, centroids[j]) || bounds_contain(b.box, centroids[i])))
            continue;
        const std::size_t ri = find_root(up, i);
        const std::size_t rj = find_root(up, j);
        if (ri != rj) up[rj] = ri;
    }
    join_loose_support(out.items, up);
    // Groups listed by their representative's index, members ascending.
    std::vector<std::vector<std::size_t>> by_root(n);
    for (std::size_t i = 0; i < n; ++i) by_root[find_root(up, i)].push_back(i);
    for (auto& g : by_root)
        if (!g.empty()) out.groups.push_back(std::move(g));
    return out;
}

std::optional<IslandSlice> next_island_group(const std::vector<std::vector<std::size_t>>& groups,
                                             const std::vector<LayerItem>& items,
                                             std::size_t& cursor) {
    while (cursor < groups.size() && groups[cursor].empty()) ++cursor;
    if (cursor >= groups.size()) return std::nullopt;
    const std::vector<std::size_t>& group = groups[cursor++];
    IslandSlice slice;
    slice.box = items[group.front()].box;
    double sx = 0.0, sy = 0.0;
    for (std::size_t idx : group) {
        const LayerItem& item = items[idx];
        slice.toolpaths.push_back(clone_toolpath(*item.toolpath));
        slice.box = bounds_union(slice.box, item.box);
        const Point c = point_centroid(item.toolpath->points);
        sx += c.x;
        sy += c.y;
    }
    // Every toolpath weighs the same, whatever its number of points.
    const double n = static_cast<double>(group.size());
    slice.centroid = {sx / n, sy / n};
    return slice;
}

std::vector<IslandSlice> slice_layer(const std::vector<Toolpath>& toolpaths) {
    const LayerGroups lg = group_layer_toolpaths(toolpaths);
    std::vector<IslandSlice> out;
    std::size_t cursor = 0;
    while (std::optional<IslandSlice> s = next_island_group(lg.groups, lg.items, cursor))
        out.push_back(std::move(*s));
    return out;
}

std::vector<std::vector<std::size_t>> link_islands(
    const std::vector<std::vector<IslandSlice>>& slices) {
    std::vector<std::vector<std::size_t>> links(slices.size());
    std::size_t next_number = 0;
    std::vector<Bounds> boxes;
    for (std::size_t layer = 0; layer < slices.size(); ++layer) {
        // Only slices below whose boxes meet this one's can pass the overlap
        // limit: the layer and the one below in one sweep, the slices below
        // first, so each list starts with them in ascending order.
        const std::size_t below_count = layer > 0 ? slices[layer - 1].size() : 0;
        boxes.clear();
        if (layer > 0)
            for (const IslandSlice& b : slices[layer - 1]) boxes.push_back(b.box);
        for (const IslandSlice& c : slices[layer]) boxes.push_back(c.box);
        const std::vector<std::vector<std::size_t>> meet =
            layer > 0 ? near_boxes(boxes, 0.0, 0.0) : std::vector<std::vector<std::size_t>>{};
        for (std::size_t i = 0; i < slices[layer].size(); ++i) {
            const IslandSlice& c = slices[layer][i];
            std::optional<std::size_t> island;
            if (layer > 0) {
                double best = kLinkIou;
                const std::vector<IslandSlice>& below = slices[layer - 1];
                for (std::size_t k : meet[below_count + i]) {
                    if (k >= below_count) break;
                    const double iou = box_iou(below[k].box, c.box);
                    if (iou > best) {
                        best = iou;
                        island = links[layer - 1][k];
                    }
                }
            }
            links[layer].push_back(island ? *island : next_number++);
        }
    }
    return links;
}

std::vector<Island> build_islands(std::vector<std::vector<IslandSlice>> slices,
                                  const std::vector<std::vector<std::size_t>>& links) {
    const std::size_t layers = slices.size();
    std::size_t count = 0;
    for (const auto& row : links)
        for (std::size_t n : row) count = std::max(count, n + 1);
    std::vector<Island> islands(count);
    for (Island& is : islands) {
        is.jobs.resize(layers);
        is.boxes.resize(layers);
        is.centroids.resize(layers);
    }
    for (std::size_t layer = 0; layer < layers; ++layer) {
        for (std::size_t k = 0; k < slices[layer].size(); ++k) {
            IslandSlice& s = slices[layer][k];
            Island& is = islands[links[layer][k]];
            is.centroids[layer] = s.centroid;
            const double length = slice_length(s.toolpaths);
            std::optional<Job>& job = is.jobs[layer];
            if (!job) {
                Job j;
                j.start = s.toolpaths.front().points.front();
                j.toolpaths = std::move(s.toolpaths);
                j.layer = layer;
                j.island = links[layer][k];
                j.box = s.box;
                j.length = length;
                job = std::move(j);
                is.boxes[layer] = s.box;
            } else {
                for (Toolpath& t : s.toolpaths) job->toolpaths.push_back(std::move(t));
                job->box = bounds_union(job->box, s.box);
                is.boxes[layer] = job->box;
                job->length += length;
            }
        }
    }
    return islands;
}

void assign_parents(std::vector<Island>& islands) {
    for (std::size_t i = 0; i < islands.size(); ++i) {
        Island& is = islands[i];
        is.parent.reset();
        const auto first = std::find_if(is.jobs.begin(), is.jobs.end(),
                                        [](const std::optional<Job>& j) { return j.has_value(); });
        if (first == is.jobs.end()) continue;
        const std::size_t layer = static_cast<std::size_t>(first - is.jobs.begin());
        if (!is.centroids[layer]) continue;
        const Point c = *is.centroids[layer];
        double best_area = 0.0;
        for (std::size_t k = 0; k < islands.size(); ++k) {
            if (k == i) continue;
            const std::optional<Bounds>& box = islands[k].boxes[layer];
            if (!box || !bounds_contain(*box, c)) continue;
            const double area = bounds_area(*box);
            if (!is.parent || area > best_area) {
                is.parent = k;
                best_area = area;
            }
        }
    }
}

// ---- toolhead clearance model ----

bool test_toolpaths_against_island(const std::vector<Toolpath>& toolpaths, double z,
                                   const Bounds& box, double top) {
    const HitModel m = hit_model(ToolheadShape{});
    for (const Toolpath& t : toolpaths)
        if (path_hits(m, t, z, box, top)) return true;
    return false;
}

ToolpathsReach toolpaths_reach(const std::vector<Toolpath>& toolpaths, double z) {
    ToolpathsReach r;
    for (const Toolpath& t : toolpaths) {
        if (t.points.size() < 2) continue;  // never sampled
        for (std::size_t i = 0; i < t.points.size(); ++i) {
            const Point& p = t.points[i];
            const double pz = (t.z && i < t.z->size()) ? (*t.z)[i] : z;
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(pz)) {
                r.finite = false;
                continue;
            }
            if (!r.any) {
                r.box = {p, p};
                r.zmin = pz;
                r.any = true;
                continue;
            }
            r.box.min.x = std::min(r.box.min.x, p.x);
            r.box.min.y = std::min(r.box.min.y, p.y);
            r.box.max.x = std::max(r.box.max.x, p.x);
            r.box.max.y = std::max(r.box.max.y, p.y);
            r.zmin = std::min(r.zmin, pz);
        }
    }
    return r;
}

bool reach_rules_out(const ToolpathsReach& reach, const Bounds& box, double top) {
    if (!(top > 0.0)) return true;
    if (!reach.finite) return false;
    if (!reach.any) return true;
    // Gaps to a box with infinite edges are not numbers: judged by the full test.
    if (!bounds_finite(box)) return false;
    return vertices_cannot_hit(hit_model(ToolheadShape{}), reach.box, reach.zmin, box, top);
}

std::vector<std::vector<std::size_t>> near_boxes(const std::vector<Bounds>& boxes, double gap_x,
                                                 double gap_y) {
    const std::size_t n = boxes.size();
    std::vector<std::vector<std::size_t>> out(n);
    auto link = [&](std::size_t a, std::size_t c) {
        out[a].push_back(c);
        out[c].push_back(a);
    };
    std::vector<std::size_t> tame, wild;
    for (std::size_t a = 0; a < n; ++a) (bounds_finite(boxes[a]) ? tame : wild).push_back(a);
    // Sweep in order of the left edge: once a box starts beyond the gap in X,
    // so does every later one.
    std::sort(tame.begin(), tame.end(), [&](std::size_t a, std::size_t c) {
        return boxes[a].min.x < boxes[c].min.x || (boxes[a].min.x == boxes[c].min.x && a < c);
    });
    for (std::size_t i = 0; i < tame.size(); ++i) {
        const Bounds& a = boxes[tame[i]];
        for (std::size_t j = i + 1; j < tame.size(); ++j) {
            const Bounds& c = boxes[tame[j]];
            if (c.min.x - a.max.x > gap_x) break;
            const double gy = std::max({c.min.y - a.max.y, a.min.y - c.max.y, 0.0});
            if (gy <= gap_y) link(tame[i], tame[j]);
        }
    }
    for (std::size_t i = 0; i < wild.size(); ++i) {
        for (std::size_t a : tame) link(wild[i], a);
        for (std::size_t j = i + 1; j < wild.size(); ++j) link(wild[i], wild[j]);
    }
    for (std::vector<std::size_t>& list : out) std::sort(list.begin(), list.end());
    return out;
}

ClearanceProfile build_clearance_profile(const ToolheadShape& shape,
                                         const std::vector<Point>& points,
                                         const std::vector<double>& z,
                                         const std::vector<StandingIsland>& islands) {
    return clearance_profile(shape, points, z, nullptr, islands);
}

void lift_over(std::vector<Toolpath>& toolpaths, const ToolpathsReach& reach,
               const std::vector<StandingIsland>& standing, double z) {
    const bool hit = std::any_of(standing.begin(), standing.end(), [&](const StandingIsland& s) {
        return !reach_rules_out(reach, s.box, s.top) &&
               test_toolpaths_against_island(toolpaths, z, s.box, s.top);
    });
    if (!hit) return;
    const ToolheadShape shape;
    for (Toolpath& t : toolpaths) {
        const std::size_t count = t.points.size();
        if (count < 2) continue;
        std::vector<double> zs = t.z ? *t.z : std::vector<double>(count, z);
        if (zs.size() != count) continue;  // also a present but empty list
        // Widths travel with the points; entries the list lacks print at the
        // toolpath's width, so they are resampled as that.
        std::optional<std::vector<double>> widths;
        if (t.widths && !t.widths->empty()) {
            widths = *t.widths;
            widths->resize(count, t.width);
        }
        ClearanceProfile p =
            clearance_profile(shape, t.points, zs, widths ? &*widths : nullptr, standing);
        t.points = std::move(p.points);
        t.z = std::move(p.z);
        if (widths) t.widths = std::move(widths);
    }
}

// ---- second stage ----

namespace {

// Footprints closer than these in X and in Y are near each other.
constexpr double kNearGapX = 23.0;
constexpr double kNearGapY = 28.0;
// Near footprints whose larger gap is below this are tight.
constexpr double kTightGap = 5.5;
constexpr double kLeadTight = 0.5;
constexpr double kLeadNear = 4.0;
constexpr double kLeadSameObject = 0.0;

enum class Eligibility : std::uint8_t {
    No,       // may not advance now
    Clean,    // may advance
    Flagged,  // may advance, but then blocks another island's next Job
};

// The ordering's state, and what depends only on the islands' fixed boxes.
//
// An island's verdict depends on its own next Job and on islands near it
// only: the lead limits bind within 23 × 28 mm, and the clearance test never
// reaches farther than 20 × 25 mm from a toolpath. So every island keeps a
// list of the islands that may sway it (and that it may sway), and its
// verdict, less the 45 mm rule, is kept until one of them, or itself, prints.
struct Ordering {
    Ordering(std::vector<Island>& is, const std::vector<double>& t, const LayerTimeRule& r)
        : islands(is), tops(t), time_rule(r) {}

    std::vector<Island>& islands;
    const std::vector<double>& tops;
    const LayerTimeRule& time_rule;
    // Estimated seconds since the first Job, when each island's last Job
    // started (minus infinity before its first) and how long its next Job
    // takes; kept with a time rule only.
    double clock = 0.0;
    std::vector<double> last_start;
    std::vector<double> next_secs;
    std::size_t layer_count = 0;
    std::vector<Bounds> footprint;               // union of the island's boxes
    std::vector<std::optional<std::size_t>> object;  // index into the object boxes
    std::vector<Bounds> standing_box;            // box of the island's topmost layer
    std::vector<bool> is_parent;                 // some island names it as parent
    std::vector<std::size_t> cursor;             // layer of the next Job
    std::vector<std::optional<double>> standing_top;
    Point head;
    std::optional<std::size_t> previous;
    std::vector<Job> output;

    std::vector<std::vector<std::size_t>> neighbours;  // ascending, without the island
    // The near islands among them with their finite lead limits.
    std::vector<std::vector<std::pair<std::size_t, double>>> leads;
    std::vector<ToolpathsReach> next_reach;  // of the next Job at its z
    std::vector<Eligibility> verdict;        // without the 45 mm rule
    std::vector<bool> stale;                 // the verdict needs working out again
    std::vector<std::size_t> stale_list;

    bool timed() const { return time_rule.min_layer_time > 0 && time_rule.seconds != nullptr; }
    bool finished(std::size_t a) const { return cursor[a] >= layer_count; }
    double next_z(std::size_t a) const { return tops[cursor[a]]; }
    const Job& next_job(std::size_t a) const { return *islands[a].jobs[cursor[a]]; }
    const Bounds& next_box(std::size_t a) const { return *islands[a].boxes[cursor[a]]; }
    bool related(std::size_t a, std::size_t o) const {
        return o == a || islands[a].parent == o || islands[o].parent == a;
    }
    void mark_stale(std::size_t a) {
        if (stale[a]) return;
        stale[a] = true;
        stale_list.push_back(a);
    }
};

std::size_t next_layer_with_job(const Island& is, std::size_t from) {
    while (from < is.jobs.size() && !is.jobs[from]) ++from;
    return from;
}

// How far a may run above c; infinite when they are not near.
double lead_limit(const Ordering& st, std::size_t a, std::size_t c) {
    const Bounds& fa = st.footprint[a];
    const Bounds& fc = st.footprint[c];
    const double gx = std::max({fc.min.x - fa.max.x, fa.min.x - fc.max.x, 0.0});
    const double gy = std::max({fc.min.y - fa.max.y, fa.min.y - fc.max.y, 0.0});
    if (!(gx < kNearGapX && gy < kNearGapY)) return std::numeric_limits<double>::infinity();
    if (st.object[a] && st.object[c] == st.object[a]) return kLeadSameObject;
    return std::max(gx, gy) < kTightGap ? kLeadTight : kLeadNear;
}

// Fills the neighbour and lead lists. Two islands are neighbours when the
// boxes around all they print and stand on come within the near gaps (which
// exceed the toolhead's reach), when one is the other's parent, or when
// either box is not finite and so cannot be judged.
void find_neighbours(Ordering& st) {
    const std::size_t n = st.islands.size();
    std::vector<Bounds> hull(st.footprint);
    for (std::size_t a = 0; a < n; ++a) {
        const Island& is = st.islands[a];
        for (std::size_t layer = 0; layer < st.layer_count && bounds_finite(hull[a]); ++layer) {
            if (!is.jobs[layer]) continue;
            const ToolpathsReach r = toolpaths_reach(is.jobs[layer]->toolpaths, st.tops[layer]);
            if (!r.finite)
                hull[a].min.x = std::numeric_limits<double>::quiet_NaN();  // near all
            else if (r.any)
                hull[a] = bounds_union(hull[a], r.box);
        }
    }
    st.neighbours = near_boxes(hull, kNearGapX, kNearGapY);
    for (std::size_t a = 0; a < n; ++a) {
        const std::optional<std::size_t>& p = st.islands[a].parent;
        if (!p || *p >= n || *p == a) continue;
        for (auto [x, y] : {std::pair{a, *p}, std::pair{*p, a}}) {
            std::vector<std::size_t>& list = st.neighbours[x];
            const auto at = std::lower_bound(list.begin(), list.end(), y);
            if (at == list.end() || *at != y) list.insert(at, y);
        }
    }
    st.leads.assign(n, {});
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t c : st.neighbours[a]) {
            const double lead = lead_limit(st, a, c);
            if (lead != std::numeric_limits<double>::infinity()) st.leads[a].push_back({c, lead});
        }
}

void refresh_next_reach(Ordering& st, std::size_t a) {
    if (st.finished(a)) return;
    st.next_reach[a] = toolpaths_reach(st.next_job(a).toolpaths, st.next_z(a));
    if (st.timed()) {
        const double secs = st.time_rule.seconds(st.next_job(a));
        st.next_secs[a] = secs > 0 && std::isfinite(secs) ? secs : 0.0;
    }
}

Ordering start_ordering(std::vector<Island>& islands, const std::vector<double>& tops,
                        const std::vector<Bounds>& object_boxes, const LayerTimeRule& time_rule) {
    Ordering st(islands, tops, time_rule);
    st.layer_count = tops.size();
    const std::size_t n = islands.size();
    st.footprint.resize(n);
    st.object.resize(n);
    st.standing_box.resize(n);
    st.is_parent.assign(n, false);
    st.cursor.resize(n);
    st.standing_top.resize(n);
    st.next_reach.resize(n);
    st.verdict.assign(n, Eligibility::No);
    st.stale.assign(n, false);
    st.last_start.assign(n, -std::numeric_limits<double>::infinity());
    st.next_secs.assign(n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
        Island& is = islands[a];
        // Every list runs over the plate's layers; entries past the last layer
        // top have no height to print at and are left out.
        is.jobs.resize(st.layer_count);
        is.boxes.resize(st.layer_count);
        is.centroids.resize(st.layer_count);
        std::optional<Bounds> fp;
        for (const std::optional<Bounds>& b : is.boxes)
            if (b) fp = fp ? bounds_union(*fp, *b) : *b;
        st.footprint[a] = fp.value_or(Bounds{});
        const Point centre{(st.footprint[a].min.x + st.footprint[a].max.x) / 2,
                           (st.footprint[a].min.y + st.footprint[a].max.y) / 2};
        for (std::size_t k = 0; k < object_boxes.size(); ++k)
            if (bounds_contain(object_boxes[k], centre)) {
                st.object[a] = k;
                break;
            }
        st.standing_box[a] = topmost_box(is);
        if (is.parent && *is.parent < n) st.is_parent[*is.parent] = true;
        st.cursor[a] = next_layer_with_job(is, 0);
        refresh_next_reach(st, a);
    }
    find_neighbours(st);
    return st;
}

// The island's eligibility without the 45 mm rule, which depends on every
// unfinished island and is applied where the candidates are gathered. Only
// neighbours can bind a lead, be hit or be flagged.
Eligibility local_eligibility(const Ordering& st, std::size_t a) {
    const std::size_t n = st.islands.size();
    const std::optional<std::size_t>& parent = st.islands[a].parent;
    // A child stays at least one layer below its unfinished parent.
    if (parent && *parent < n && st.cursor[a] >= st.cursor[*parent]) return Eligibility::No;
    const double za = st.next_z(a);
    for (const auto& [c, lead] : st.leads[a])
        if (!st.finished(c) && za - st.next_z(c) > lead) return Eligibility::No;
    const std::vector<Toolpath>& paths = st.next_job(a).toolpaths;
    const ToolpathsReach& reach = st.next_reach[a];
    for (std::size_t o : st.neighbours[a]) {
        if (!st.standing_top[o] || st.related(a, o)) continue;
        const Bounds& box = st.standing_box[o];
        const double top = *st.standing_top[o];
        if (!reach_rules_out(reach, box, top) &&
            test_toolpaths_against_island(paths, za, box, top))
            return Eligibility::No;
    }
    // Flagged: printing a's next Job would put plastic in the way of another
    // island's next Job that is clear now.
    const Bounds& box = st.next_box(a);
    const double now = st.standing_top[a].value_or(0.0);
    for (std::size_t o : st.neighbours[a]) {
        if (st.finished(o) || st.related(a, o)) continue;
        const ToolpathsReach& other_reach = st.next_reach[o];
        if (reach_rules_out(other_reach, box, za)) continue;
        const std::vector<Toolpath>& other = st.next_job(o).toolpaths;
        const double zo = st.next_z(o);
        if (test_toolpaths_against_island(other, zo, box, za) &&
            (reach_rules_out(other_reach, box, now) ||
             !test_toolpaths_against_island(other, zo, box, now)))
            return Eligibility::Flagged;
    }
    return Eligibility::Clean;
}

void print_next_job(Ordering& st, std::size_t n) {
    Island& is = st.islands[n];
    std::optional<Job>& slot = is.jobs[st.cursor[n]];
    Job job = std::move(*slot);
    slot.reset();
    const double z = st.tops[st.cursor[n]];
    if (st.timed()) {
        st.last_start[n] = st.clock;
        st.clock += st.next_secs[n];
    }
    // Islands beyond the neighbours can neither be hit nor raise a sample,
    // so lifting over the neighbours alone gives the same toolpaths.
    std::vector<StandingIsland> standing;
    for (std::size_t o : st.neighbours[n])
        if (st.standing_top[o] && !st.related(n, o))
            standing.push_back({st.standing_box[o], *st.standing_top[o]});
    lift_over(job.toolpaths, st.next_reach[n], standing, z);
    if (!job.toolpaths.empty() && !job.toolpaths.back().points.empty())
        st.head = job.toolpaths.back().points.back();
    st.standing_top[n] = z;
    st.output.push_back(std::move(job));
    st.cursor[n] = next_layer_with_job(is, st.cursor[n] + 1);
    refresh_next_reach(st, n);
    st.previous = n;
    st.mark_stale(n);
    for (std::size_t o : st.neighbours[n]) st.mark_stale(o);
}

// Index into `list` of the island whose next Job starts nearest to the head;
// the earlier one on equal distances.
std::size_t nearest_start(const Ordering& st, const std::vector<std::size_t>& list) {
    std::size_t best = 0;
    double best_d = squared_distance(st.next_job(list[0]).start, st.head);
    for (std::size_t i = 1; i < list.size(); ++i) {
        const double d = squared_distance(st.next_job(list[i]).start, st.head);
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

// The candidates that have cooled: those whose last Job started at least the
// minimum layer time ago (or that have printed nothing); when none has, the
// one that started longest ago, the earlier one on equal times. All of them
// without a time rule.
std::vector<std::size_t> cooled_candidates(const Ordering& st, const std::vector<std::size_t>& candidates) {
    if (!st.timed()) return candidates;
    std::vector<std::size_t> out;
    std::size_t longest = candidates.front();
    for (std::size_t c : candidates) {
        if (st.clock - st.last_start[c] >= st.time_rule.min_layer_time) out.push_back(c);
        if (st.last_start[c] < st.last_start[longest]) longest = c;
    }
    if (out.empty()) out.push_back(longest);
    return out;
}

// The step-up choice among the candidates: the previous island, else the
// first parent, else the only one, else the one starting nearest the head.
std::size_t pick_among(const Ordering& st, const std::vector<std::size_t>& candidates) {
    if (std::find(candidates.begin(), candidates.end(), *st.previous) != candidates.end())
        return *st.previous;
    for (std::size_t c : candidates)
        if (st.is_parent[c]) return c;
    if (candidates.size() == 1) return candidates.front();
    return candidates[nearest_start(st, candidates)];
}

// With a time rule, only cooled candidates go. The previous island goes on
// when it has cooled, unless a cooled island whose next layer takes less
// than the minimum time is waiting: printed in between, the previous
// island's next layer fills that island's time.
std::size_t pick_island(const Ordering& st, const std::vector<std::size_t>& all) {
    if (!st.previous) return all.front();
    const std::vector<std::size_t> candidates = cooled_candidates(st, all);
    if (st.timed() && std::find(candidates.begin(), candidates.end(), *st.previous) != candidates.end()) {
        std::vector<std::size_t> quick;
        for (std::size_t c : candidates)
            if (c != *st.previous && st.next_secs[c] < st.time_rule.min_layer_time) quick.push_back(c);
        if (!quick.empty()) return pick_among(st, quick);
    }
    return pick_among(st, candidates);
}

}  // namespace

std::vector<Job> order_jobs(std::vector<Island>& islands, const std::vector<double>& layer_tops,
                            const std::vector<Bounds>& object_boxes, const LayerTimeRule& time_rule) {
    Ordering st = start_ordering(islands, layer_tops, object_boxes, time_rule);
    const std::size_t n = islands.size();

    // Layer 0: nearest first, without eligibility tests.
    std::vector<std::size_t> first;
    for (std::size_t a = 0; a < n; ++a)
        if (st.layer_count > 0 && islands[a].jobs[0]) first.push_back(a);
    while (!first.empty()) {
        const std::size_t i = nearest_start(st, first);
        const std::size_t a = first[i];
        first.erase(first.begin() + static_cast<std::ptrdiff_t>(i));
        print_next_job(st, a);
    }

    // Unfinished islands in number order; finished ones drop out as they go.
    std::vector<std::size_t> open;
    for (std::size_t a = 0; a < n; ++a) {
        if (st.finished(a)) continue;
        open.push_back(a);
        st.mark_stale(a);
    }
    std::vector<std::size_t> clean, flagged;
    while (!open.empty()) {
        for (std::size_t a : st.stale_list) {
            st.stale[a] = false;
            if (!st.finished(a)) st.verdict[a] = local_eligibility(st, a);
        }
        st.stale_list.clear();
        std::size_t lowest = open.front();  // the fallback: lowest cursor, lowest number
        double lowest_next_z = std::numeric_limits<double>::infinity();
        for (std::size_t a : open) {
            if (st.cursor[a] < st.cursor[lowest]) lowest = a;
            lowest_next_z = std::min(lowest_next_z, st.next_z(a));
        }
        clean.clear();
        flagged.clear();
        for (std::size_t a : open) {
            if (st.verdict[a] == Eligibility::No || st.next_z(a) - lowest_next_z > kIslandLeadLimit)
                continue;
            (st.verdict[a] == Eligibility::Clean ? clean : flagged).push_back(a);
        }
        std::size_t pick = lowest;
        if (!clean.empty())
            pick = pick_island(st, clean);
        else if (!flagged.empty())
            pick = pick_island(st, flagged);
        print_next_job(st, pick);
        if (st.finished(pick)) open.erase(std::find(open.begin(), open.end(), pick));
    }
    return std::move(st.output);
}

std::vector<Job> schedule_islands(const std::vector<Layer>& layers,
                                  const std::vector<Bounds>& object_boxes,
                                  const LayerTimeRule& time_rule) {
    std::vector<std::vector<IslandSlice>> slices;
    std::vector<double> tops;
    slices.reserve(layers.size());
    tops.reserve(layers.size());
    for (const Layer& l : layers) {
        slices.push_back(slice_layer(l.toolpaths));
        tops.push_back(l.z);
    }
    const std::vector<std::vector<std::size_t>> links = link_islands(slices);
    std::vector<Island> islands = build_islands(std::move(slices), links);
    assign_parents(islands);
    return order_jobs(islands, tops, object_boxes, time_rule);
}

// ---- plastic laid so far ----

namespace {

// Cells of the three grids of a standing map, mm.
constexpr double kBlockCell = 1.0;
constexpr double kBodyCell = 2.0;
constexpr double kCoarseCell = 10.0;
// Bead and move sampling: half the finest cell, and the finest cell.
constexpr double kLayStep = 0.5;
constexpr double kMoveStep = 1.0;
// No grid grows past this many cells a side; a wider area takes larger cells.
constexpr double kMaxCells = 4096.0;

std::size_t cells_for(double span, double cell) {
    if (!(span > 0.0) || !std::isfinite(span)) return 1;
    return static_cast<std::size_t>(std::min(std::ceil(span / cell) + 1.0, kMaxCells));
}

}  // namespace

HeightGrid::HeightGrid(const Bounds& area, double c) {
    const double w = area.max.x - area.min.x, h = area.max.y - area.min.y;
    cell = c > 0.0 ? c : 1.0;
    // Keep the grid bounded whatever the area: coarser cells only err towards a hit.
    if (std::isfinite(w) && w / cell > kMaxCells) cell = w / kMaxCells;
    if (std::isfinite(h) && h / cell > kMaxCells) cell = h / kMaxCells;
    x0 = std::isfinite(area.min.x) ? area.min.x : 0.0;
    y0 = std::isfinite(area.min.y) ? area.min.y : 0.0;
    nx = cells_for(w, cell);
    ny = cells_for(h, cell);
    int e = 0;
    if (std::isnormal(cell) && std::frexp(cell, &e) == 0.5 && std::isnormal(1.0 / cell)) inv_cell = 1.0 / cell;
    top.assign(nx * ny, kNothing);
}

namespace {

// (d / cell), as the product where that is the same number.
inline double cell_quotient(const HeightGrid& g, double d) {
    return g.inv_cell != 0.0 ? d * g.inv_cell : d / g.cell;
}

// The cell range [lo, hi] the interval [a, b] covers along an axis of n
// cells from `origin`, clipped; false when outside. The cell of a quotient q
// is floor(q); only quotients in [0, n) are turned into cells, and there
// truncation is the floor.
inline bool cell_span(const HeightGrid& g, double a, double b, double origin, std::size_t n, std::size_t& lo,
                      std::size_t& hi) {
    const double qa = cell_quotient(g, a - origin), qb = cell_quotient(g, b - origin);
    // n is at most kMaxCells: exact as a double and as a signed number.
    const double dn = static_cast<double>(static_cast<std::int64_t>(n));
    if (!(qb >= 0.0) || !(qa < dn)) return false;  // NaN too
    lo = qa < 0.0 ? 0 : static_cast<std::size_t>(static_cast<std::int64_t>(qa));
    hi = qb >= dn ? n - 1 : static_cast<std::size_t>(static_cast<std::int64_t>(qb));
    return lo <= hi;
}

inline bool cell_span_x(const HeightGrid& g, double a, double b, std::size_t& lo, std::size_t& hi) {
    return cell_span(g, a, b, g.x0, g.nx, lo, hi);
}

inline bool cell_span_y(const HeightGrid& g, double a, double b, std::size_t& lo, std::size_t& hi) {
    return cell_span(g, a, b, g.y0, g.ny, lo, hi);
}

// Narrows [v0, v1] to the steps whose points a + d v / n may lie within
// [lo, hi] along one axis, by a step to spare; left alone where a number is
// not finite. v0 > v1 when none may.
void clip_steps(double a, double d, std::size_t n, double lo, double hi, std::size_t& v0, std::size_t& v1) {
    if (!std::isfinite(a) || !std::isfinite(d) || !std::isfinite(lo) || !std::isfinite(hi)) return;
    const double dn = static_cast<double>(n);
    double s0 = 0.0, s1 = dn;
    if (d == 0.0) {
        if (a < lo || a > hi) s0 = dn + 1.0;
    } else {
        double f0 = (lo - a) / d, f1 = (hi - a) / d;
        if (f0 > f1) std::swap(f0, f1);
        s0 = std::max(std::floor(f0 * dn) - 1.0, 0.0);
        s1 = std::min(std::ceil(f1 * dn) + 1.0, dn);
    }
    if (!(s0 <= s1)) {
        v0 = 1;
        v1 = 0;
        return;
    }
    v0 = std::max(v0, static_cast<std::size_t>(s0));
    v1 = std::min(v1, static_cast<std::size_t>(s1));
}

}  // namespace

void HeightGrid::raise_line(Point a, Point b, std::size_t n, double r, double z) {
    if (top.empty()) return;
    raise_line_within(a, b, n, r, z, 0, nx - 1, 0, ny - 1);
}

void HeightGrid::raise_line_within(Point a, Point b, std::size_t n, double r, double z, std::size_t wi0,
                                   std::size_t wi1, std::size_t wj0, std::size_t wj1) {
    if (top.empty() || !(z == z)) return;
    wi1 = std::min(wi1, nx - 1);
    wj1 = std::min(wj1, ny - 1);
    if (wi0 > wi1 || wj0 > wj1) return;
    if (n == 0) n = 1;
    std::size_t v0 = 0, v1 = n;
    // A point reaching a cell lies within |r| of it; a cell more is slack.
    const double margin = std::fabs(r) + cell;
    clip_steps(a.x, b.x - a.x, n, x0 + static_cast<double>(wi0) * cell - margin,
               x0 + static_cast<double>(wi1 + 1) * cell + margin, v0, v1);
    clip_steps(a.y, b.y - a.y, n, y0 + static_cast<double>(wj0) * cell - margin,
               y0 + static_cast<double>(wj1 + 1) * cell + margin, v0, v1);
    const float val = static_cast<float>(z);
    // Every point raises to the same height, so a point only writes the
    // cells outside the square of the point before.
    bool have = false;
    std::size_t pi0 = 0, pi1 = 0, pj0 = 0, pj1 = 0;
    for (std::size_t v = v0; v <= v1; ++v) {
        const double f = static_cast<double>(v) / static_cast<double>(n);
        const Point p{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
        std::size_t i0, i1, j0, j1;
        if (!cell_span_x(*this, p.x - r, p.x + r, i0, i1) || !cell_span_y(*this, p.y - r, p.y + r, j0, j1))
            continue;
        i0 = std::max(i0, wi0);
        i1 = std::min(i1, wi1);
        j0 = std::max(j0, wj0);
        j1 = std::min(j1, wj1);
        if (i0 > i1 || j0 > j1) continue;
        auto fill = [&](std::size_t j, std::size_t from, std::size_t to) {
            float* row = top.data() + j * nx;
            for (std::size_t i = from; i <= to; ++i) row[i] = std::max(row[i], val);
        };
        for (std::size_t j = j0; j <= j1; ++j) {
            if (!have || j < pj0 || j > pj1) {
                fill(j, i0, i1);
                continue;
            }
            if (i0 < pi0) fill(j, i0, std::min(i1, pi0 - 1));
            if (i1 > pi1) fill(j, std::max(i0, pi1 + 1), i1);
        }
        have = true;
        pi0 = i0;
        pi1 = i1;
        pj0 = j0;
        pj1 = j1;
    }
}

double HeightGrid::at(double x, double y) const {
    if (top.empty()) return kNothing;
    const double fx = std::floor((x - x0) / cell), fy = std::floor((y - y0) / cell);
    if (!(fx >= 0.0) || !(fx < static_cast<double>(nx)) || !(fy >= 0.0) || !(fy < static_cast<double>(ny)))
        return kNothing;
    return std::max(kNothing, top[static_cast<std::size_t>(fy) * nx + static_cast<std::size_t>(fx)]);
}

double HeightGrid::tallest(double xmin, double ymin, double xmax, double ymax) const {
    float best = kNothing;
    std::size_t i0, i1, j0, j1;
    if (top.empty() || !cell_span_x(*this, xmin, xmax, i0, i1) || !cell_span_y(*this, ymin, ymax, j0, j1))
        return best;
    for (std::size_t j = j0; j <= j1; ++j)
        for (std::size_t i = i0; i <= i1; ++i) best = std::max(best, top[j * nx + i]);
    return best;
}

namespace {

// Raises every cell overlapping the square [xlo, xhi] x [ylo, yhi] to at
// least v; passed over when `last` holds it already.
inline void raise_square(HeightGrid& g, RaisedSquare& last, double xlo, double xhi, double ylo, double yhi,
                         float v) {
    std::size_t i0, i1, j0, j1;
    if (g.top.empty() || !cell_span_x(g, xlo, xhi, i0, i1) || !cell_span_y(g, ylo, yhi, j0, j1)) return;
    if (v <= last.top && i0 >= last.i0 && i1 <= last.i1 && j0 >= last.j0 && j1 <= last.j1) return;
    for (std::size_t j = j0; j <= j1; ++j) {
        float* row = g.top.data() + j * g.nx;
        for (std::size_t i = i0; i <= i1; ++i) row[i] = std::max(row[i], v);
    }
    last = {i0, i1, j0, j1, v};
}

}  // namespace

StandingMap::StandingMap(const Bounds& area)
    : block_(area, kBlockCell), body_(area, kBodyCell), coarse_(area, kCoarseCell) {}

void StandingMap::lay(Point a, double za, Point b, double zb, double half_width) {
    const double r = std::max(half_width, 0.0);
    const double len = point_distance(a, b);
    const double pieces = std::isfinite(len) ? std::min(std::max(std::ceil(len / kLayStep), 1.0), 1e6) : 1.0;
    const std::size_t n = static_cast<std::size_t>(pieces);
    // Points that reach none of the grids only count towards the tallest.
    std::size_t v0 = 0, v1 = n;
    if (!coarse_.top.empty()) {
        const double margin = r + coarse_.cell;
        const double x_end = coarse_.x0 + static_cast<double>(coarse_.nx) * coarse_.cell;
        const double y_end = coarse_.y0 + static_cast<double>(coarse_.ny) * coarse_.cell;
        const double grids_x = std::max({x_end, block_.x0 + static_cast<double>(block_.nx) * block_.cell,
                                         body_.x0 + static_cast<double>(body_.nx) * body_.cell});
        const double grids_y = std::max({y_end, block_.y0 + static_cast<double>(block_.ny) * block_.cell,
                                         body_.y0 + static_cast<double>(body_.ny) * body_.cell});
        clip_steps(a.x, b.x - a.x, n, coarse_.x0 - margin, grids_x + margin, v0, v1);
        clip_steps(a.y, b.y - a.y, n, coarse_.y0 - margin, grids_y + margin, v0, v1);
    }
    const double dn = static_cast<double>(n);
    const double dx = b.x - a.x, dy = b.y - a.y, dz = zb - za;
    // Point v lies at fraction v / n; its piece ends at the next point's.
    double f = 0.0 / dn;
    double zf = za + dz * f;
    for (std::size_t v = 0; v <= n; ++v) {
        const double g = static_cast<double>(std::min(v + 1, n)) / dn;
        const double zg = za + dz * g;
        // The taller end of the piece: a climbing bead errs high.
        const double z = std::max(zf, zg);
        if (z == z) {
            tallest_ = std::max(tallest_, z);
            if (v >= v0 && v <= v1) {
                const Point p{a.x + dx * f, a.y + dy * f};
                const float top = static_cast<float>(z);
                const double xlo = p.x - r, xhi = p.x + r, ylo = p.y - r, yhi = p.y + r;
                raise_square(block_, block_raised_, xlo, xhi, ylo, yhi, top);
                raise_square(body_, body_raised_, xlo, xhi, ylo, yhi, top);
                raise_square(coarse_, coarse_raised_, xlo, xhi, ylo, yhi, top);
            }
        }
        f = g;
        zf = zg;
    }
}

bool StandingMap::hits(Point p, double z) const {
    const ToolheadShape s;
    const double block_reach = s.block_width / 2;
    const double body_x = s.body_width / 2, body_y = s.body_depth / 2;
    const double block_clear = s.block_bottom + kBlockMargin;
    const double body_clear = s.block_bottom + s.block_height;
    if (!(tallest_ > z + block_clear)) return false;
    if (block_.tallest(p.x - block_reach, p.y - block_reach, p.x + block_reach, p.y + block_reach) > z + block_clear)
        return true;
    if (!(tallest_ > z + body_clear)) return false;
    if (!(coarse_.tallest(p.x - body_x, p.y - body_y, p.x + body_x, p.y + body_y) > z + body_clear)) return false;
    return body_.tallest(p.x - body_x, p.y - body_y, p.x + body_x, p.y + body_y) > z + body_clear;
}

bool StandingMap::move_hits(Point a, double za, Point b, double zb) const {
    if (!(tallest_ > std::min(za, zb) + ToolheadShape{}.block_bottom + kBlockMargin)) return false;
    const double len = point_distance(a, b);
    const double pieces = std::isfinite(len) ? std::min(std::max(std::ceil(len / kMoveStep), 1.0), 1e6) : 1.0;
    const std::size_t n = static_cast<std::size_t>(pieces);
    for (std::size_t v = 0; v <= n; ++v) {
        const double f = static_cast<double>(v) / static_cast<double>(n);
        if (hits({a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f}, za + (zb - za) * f)) return true;
    }
    return false;
}

double StandingMap::clearance_along(Point a, Point b) const {
    if (!(tallest_ > 0.0)) return 0.0;
    const ToolheadShape s;
    const double slack = kMoveStep / 2;
    const double block_reach = s.block_width / 2 + slack;
    const double body_x = s.body_width / 2 + slack, body_y = s.body_depth / 2 + slack;
    const double body_under = s.block_bottom + s.block_height;
    const double len = point_distance(a, b);
    const double pieces = std::isfinite(len) ? std::min(std::max(std::ceil(len / kMoveStep), 1.0), 1e6) : 1.0;
    const std::size_t n = static_cast<std::size_t>(pieces);
    double need = 0.0;
    for (std::size_t v = 0; v <= n; ++v) {
        const double f = static_cast<double>(v) / static_cast<double>(n);
        const Point p{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
        const double block = block_.tallest(p.x - block_reach, p.y - block_reach, p.x + block_reach, p.y + block_reach);
        need = std::max(need, block - s.block_bottom + kClearance);
        // The tip itself hangs below the block: it must pass over what lies on its line.
        need = std::max(need, block_.tallest(p.x - slack, p.y - slack, p.x + slack, p.y + slack) + kClearance);
        if (coarse_.tallest(p.x - body_x, p.y - body_y, p.x + body_x, p.y + body_y) - body_under + kClearance > need) {
            const double body = body_.tallest(p.x - body_x, p.y - body_y, p.x + body_x, p.y + body_y);
            need = std::max(need, body - body_under + kClearance);
        }
    }
    return need;
}

double StandingMap::tallest_under(Point a, Point b) const {
    if (!(tallest_ > HeightGrid::kNothing)) return HeightGrid::kNothing;
    const double slack = kMoveStep / 2;
    const double len = point_distance(a, b);
    const double pieces = std::isfinite(len) ? std::min(std::max(std::ceil(len / kMoveStep), 1.0), 1e6) : 1.0;
    const std::size_t n = static_cast<std::size_t>(pieces);
    double best = HeightGrid::kNothing;
    for (std::size_t v = 0; v <= n; ++v) {
        const double f = static_cast<double>(v) / static_cast<double>(n);
        const Point p{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
        best = std::max(best, block_.tallest(p.x - slack, p.y - slack, p.x + slack, p.y + slack));
    }
    return best;
}
