// Step-up scheduling: grouping a layer's toolpaths into islands, linking them
// across layers, the toolhead clearance model, and the order of the Jobs.
#include "stepup.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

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
    return b.min.x - kGroupGrow <= a.max.x + kGroupGrow &&
           a.min.x - kGroupGrow <= b.max.x + kGroupGrow &&
           b.min.y - kGroupGrow <= a.max.y + kGroupGrow &&
           a.min.y - kGroupGrow <= b.max.y + kGroupGrow;
}

bool is_closed_outer(const Toolpath& t) { return t.closed && t.role == Role::Outer; }

std::size_t find_root(std::vector<std::size_t>& up, std::size_t i) {
    while (up[i] != i) {
        up[i] = up[up[i]];  // halving; roots stay the same
        i = up[i];
    }
    return i;
}

double slice_length(const std::vector<Toolpath>& toolpaths) {
    double sum = 0.0;
    for (const Toolpath& t : toolpaths) sum += polyline_length(t);
    return std::max(sum, 1e-6);
}

}  // namespace

// ---- boxes and lengths ----

Bounds toolpath_box(const Toolpath& path) {
    if (path.points.empty()) return {};
    Bounds b{path.points[0], path.points[0]};
    for (const Point& p : path.points) {
        if (p.x < b.min.x) b.min.x = p.x;
        if (p.y < b.min.y) b.min.y = p.y;
        if (p.x > b.max.x) b.max.x = p.x;
        if (p.y > b.max.y) b.max.y = p.y;
    }
    if (!(b.min.x <= b.max.x) || !(b.min.y <= b.max.y)) return {};
    return b;
}

Bounds bounds_union(const Bounds& a, const Bounds& b) {
    return {{std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y)},
            {std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y)}};
}

double bounds_area(const Bounds& b) {
    return std::max(0.0, b.max.x - b.min.x) * std::max(0.0, b.max.y - b.min.y);
}

bool bounds_contain(const Bounds& b, const Point& p) {
    return b.min.x <= p.x && p.x <= b.max.x && b.min.y <= p.y && p.y <= b.max.y;
}

double box_iou(const Bounds& a, const Bounds& b) {
    const double w = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
    const double h = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
    const double inter = std::max(0.0, w) * std::max(0.0, h);
    if (!(inter > 0.0)) return 0.0;
    return inter / std::max(bounds_area(a) + bounds_area(b) - inter, 1e-9);
}

double polyline_length(const Toolpath& path) {
    double sum = 0.0;
    for (std::size_t i = 1; i < path.points.size(); ++i)
        sum += std::hypot(path.points[i].x - path.points[i - 1].x,
                          path.points[i].y - path.points[i - 1].y);
    return sum;
}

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
    for (std::size_t i = 0; i < n; ++i) {
        const LayerItem& a = out.items[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            const LayerItem& b = out.items[j];
            if (!grown_boxes_touch(a.box, b.box)) continue;
            // Nested outer loops are separate parts (a pin in a ring's hole),
            // however much their boxes overlap.
            if (is_closed_outer(*a.toolpath) && is_closed_outer(*b.toolpath) &&
                (bounds_contain(a.box, centroids[j]) || bounds_contain(b.box, centroids[i])))
                continue;
            const std::size_t ri = find_root(up, i);
            const std::size_t rj = find_root(up, j);
            if (ri != rj) up[rj] = ri;
        }
    }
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
    for (std::size_t layer = 0; layer < slices.size(); ++layer) {
        for (const IslandSlice& c : slices[layer]) {
            std::optional<std::size_t> island;
            if (layer > 0) {
                double best = kLinkIou;
                const std::vector<IslandSlice>& below = slices[layer - 1];
                for (std::size_t k = 0; k < below.size(); ++k) {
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
