// Gap fill and variable-width beads; see vww.hpp.
//
// The distance field is the stage's cost: every inside node needs its nearest
// outline segment. Two indexes keep it near linear without changing a bit of
// the result: a scanline finds each row's edge crossings once (the even-odd
// test of `is_point_in_region`, with the same crossing formula), and a bucket
// grid of segments is searched ring by ring around each node until no bucket
// left can hold a nearer segment. Both fall back to the plain per-node loops
// for coordinates that are not finite or lie beyond a kilometre, where the
// bucket bounds would no longer be safe. The beads themselves read only the
// inside nodes, kept as runs per row: the grid spans the gap's whole box, and
// on a real part nearly all of it is outside.
#include "vww.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "infill.hpp"
#include "skins.hpp"
#include "text.hpp"

namespace {

constexpr double kOutside = -1.0;
constexpr double kRidgeSlack = 1e-9;
// Beyond this the fast indexes give way to the plain loops (mm).
constexpr double kIndexedRange = 1e6;
// Slack of the segment buckets' borders and of the search's stop test (mm);
// far above the rounding of coordinates within kIndexedRange.
constexpr double kBucketSlack = 1e-6;
constexpr double kStopSlack = 1e-7;

double node_x(const GapGrid& g, std::size_t i) { return g.ox + static_cast<double>(i) * g.cell; }
double node_y(const GapGrid& g, std::size_t j) { return g.oy + static_cast<double>(j) * g.cell; }

std::size_t grid_side(double extent, double cell) {
    std::size_t n = saturate<std::size_t>(std::ceil(extent / cell));
    if (n == 0) n = 1;
    return std::min(n, kMaxGapGridSide);
}

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Bounding box of every point; the zero box when there is none.
Box region_box(const Region& region) {
    Box b;
    bool any = false;
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (const Point& p : c) {
                if (!any) {
                    b = {p.x, p.y, p.x, p.y};
                    any = true;
                    continue;
                }
                b.x0 = std::min(b.x0, p.x);
                b.y0 = std::min(b.y0, p.y);
                b.x1 = std::max(b.x1, p.x);
                b.y1 = std::max(b.y1, p.y);
            }
    return b;
}

// The edges the even-odd test walks: every point to the next, wrapping round.
std::vector<Segment> crossing_edges(const Region& region) {
    std::vector<Segment> out;
    for (const Polygon& poly : region)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            for (std::size_t i = 0; i < n; ++i) out.push_back({c[i], c[(i + 1) % n]});
        }
    return out;
}

bool indexable(const Region& region) {
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (const Point& p : c)
                if (!(std::fabs(p.x) <= kIndexedRange && std::fabs(p.y) <= kIndexedRange)) return false;
    return true;
}

double nearest_segment(double x, double y, const std::vector<Segment>& segments) {
    double best = std::numeric_limits<double>::max();
    for (const Segment& s : segments) {
        const double d = measure_segment_distance(x, y, s.a, s.b);
        if (d < best) best = d;
    }
    return best;
}

// A run of inside nodes of one row: columns [first, end).
struct Span {
    std::size_t row = 0;
    std::size_t first = 0;
    std::size_t end = 0;
};

// The first column at or after `from` whose node lies at or right of x
// (`cols` when none), by the very node_x the per-node test compares.
std::size_t first_column_at_or_right(const GapGrid& g, double x, std::size_t from) {
    std::size_t i = from;
    const double guess = std::floor((x - g.ox) / g.cell) - 1;
    if (guess > static_cast<double>(i)) i = std::min(g.cols, static_cast<std::size_t>(guess));
    while (i > from && !(node_x(g, i - 1) < x)) --i;
    while (i < g.cols && node_x(g, i) < x) ++i;
    return i;
}

// The inside nodes as runs, row by row: the edges crossing a row are those
// spanning its height (found once by binary search over the ascending row
// heights), and a node is inside when an odd number of their crossings lie
// to its right. Only the runs between crossings are walked, not the whole
// row.
std::vector<Span> find_inside_spans(const Region& gap, const GapGrid& g) {
    const std::vector<Segment> edges = crossing_edges(gap);
    std::vector<double> ys(g.rows);
    for (std::size_t j = 0; j < g.rows; ++j) ys[j] = node_y(g, j);

    // Edges bucketed by their first row (counting sort keeps them in order).
    std::vector<std::size_t> first(edges.size()), end(edges.size());
    std::vector<std::size_t> start(g.rows + 1, 0);
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const Segment& s = edges[e];
        if (s.a.y == s.b.y) {
            first[e] = end[e] = 0;
            continue;
        }
        const double lo = std::min(s.a.y, s.b.y), hi = std::max(s.a.y, s.b.y);
        first[e] = static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), lo) - ys.begin());
        end[e] = static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), hi) - ys.begin());
        if (first[e] < end[e]) ++start[first[e] + 1];
    }
    for (std::size_t j = 0; j < g.rows; ++j) start[j + 1] += start[j];
    std::vector<std::size_t> by_row(start[g.rows]);
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t e = 0; e < edges.size(); ++e)
            if (first[e] < end[e]) by_row[fill[first[e]]++] = e;
    }

    std::vector<Span> spans;
    std::vector<std::size_t> active;
    std::vector<double> xs;
    for (std::size_t j = 0; j < g.rows; ++j) {
        for (std::size_t k = start[j]; k < start[j + 1]; ++k) active.push_back(by_row[k]);
        std::erase_if(active, [&](std::size_t e) { return end[e] <= j; });
        const double y = ys[j];
        xs.clear();
        for (std::size_t e : active) {
            xs.push_back(row_crossing_x(edges[e].a, edges[e].b, y));
        }
        if (xs.empty()) continue;  // the row is outside throughout
        std::sort(xs.begin(), xs.end());
        // A node with m crossings at or left of it is inside when n - m is
        // odd: between crossings m - 1 and m (at or right of the first, left
        // of the second).
        const std::size_t n = xs.size();
        std::size_t from = 0;
        for (std::size_t m = n % 2 == 1 ? 0 : 1; m <= n && from < g.cols; m += 2) {
            const std::size_t i0 = m == 0 ? 0 : first_column_at_or_right(g, xs[m - 1], from);
            const std::size_t i1 = m == n ? g.cols : first_column_at_or_right(g, xs[m], i0);
            if (i0 < i1) spans.push_back({j, i0, i1});
            from = i1;
        }
    }
    return spans;
}

// Segments bucketed on a square grid. A segment is listed in every bucket
// that its pieces (each at most one bucket long), grown by kBucketSlack,
// touch, so a segment missing from a bucket keeps clear of it. Offsets and
// indices are 32-bit, and the per-bucket arrays are few: most buckets of a
// real layer are empty, and clearing them costs more than filling the rest.
struct SegmentBuckets {
    double ox = 0, oy = 0, side = 1;
    std::int64_t nx = 1, ny = 1;
    std::vector<std::uint32_t> start;  // nx * ny + 1 offsets into items
    std::vector<std::uint32_t> items;  // segment indices

    std::int64_t col(double x) const {
        return std::clamp<std::int64_t>(saturate<std::int64_t>(std::floor((x - ox) / side)), 0, nx - 1);
    }
    std::int64_t row(double y) const {
        return std::clamp<std::int64_t>(saturate<std::int64_t>(std::floor((y - oy) / side)), 0, ny - 1);
    }
};

// False when the segments are too many for 32-bit indices.
bool bucket_segments(const std::vector<Segment>& segments, const Box& box, double cell, SegmentBuckets& sb) {
    constexpr std::size_t kMaxIndex = std::numeric_limits<std::uint32_t>::max() / 2 - 1;
    const std::size_t n = segments.size();
    if (n >= kMaxIndex) return false;
    constexpr double kMaxPerSide = 1024;
    sb.side = std::max({2 * cell, (box.x1 - box.x0) / kMaxPerSide, (box.y1 - box.y0) / kMaxPerSide});
    sb.ox = box.x0;
    sb.oy = box.y0;
    sb.nx = saturate<std::int64_t>(std::floor((box.x1 - box.x0) / sb.side)) + 1;
    sb.ny = saturate<std::int64_t>(std::floor((box.y1 - box.y0) / sb.side)) + 1;
    const std::size_t buckets = static_cast<std::size_t>(sb.nx * sb.ny);

    // Visits each bucket a segment touches once (pieces overlap at their
    // ends). The two passes stamp with s and n + s, so the stamps need no
    // clearing in between.
    std::vector<std::uint32_t> last(buckets, std::numeric_limits<std::uint32_t>::max());
    auto for_each_bucket = [&](std::size_t s, std::uint32_t stamp, auto&& visit) {
        const Segment& seg = segments[s];
        const double dx = seg.b.x - seg.a.x, dy = seg.b.y - seg.a.y;
        const double pieces = std::max(1.0, std::ceil(std::hypot(dx, dy) / sb.side));
        const std::size_t count = static_cast<std::size_t>(pieces);
        for (std::size_t k = 0; k < count; ++k) {
            const double t0 = static_cast<double>(k) / pieces;
            const double t1 = k + 1 == count ? 1.0 : static_cast<double>(k + 1) / pieces;
            const double x0 = seg.a.x + t0 * dx, x1 = seg.a.x + t1 * dx;
            const double y0 = seg.a.y + t0 * dy, y1 = seg.a.y + t1 * dy;
            const std::int64_t c0 = sb.col(std::min(x0, x1) - kBucketSlack);
            const std::int64_t c1 = sb.col(std::max(x0, x1) + kBucketSlack);
            const std::int64_t r0 = sb.row(std::min(y0, y1) - kBucketSlack);
            const std::int64_t r1 = sb.row(std::max(y0, y1) + kBucketSlack);
            for (std::int64_t r = r0; r <= r1; ++r)
                for (std::int64_t c = c0; c <= c1; ++c) {
                    const std::size_t b = static_cast<std::size_t>(r * sb.nx + c);
                    if (last[b] == stamp) continue;
                    last[b] = stamp;
                    visit(b);
                }
        }
    };
    // Counts per bucket, summed up to each bucket's end; the second pass
    // walks the segments backwards and fills each bucket from its end, so a
    // bucket lists its segments in ascending order and start[b] ends at its
    // first item.
    sb.start.assign(buckets + 1, 0);
    std::size_t total = 0;
    for (std::size_t s = 0; s < n; ++s)
        for_each_bucket(s, static_cast<std::uint32_t>(s), [&](std::size_t b) {
            ++sb.start[b];
            ++total;
        });
    if (total > std::numeric_limits<std::uint32_t>::max()) return false;
    for (std::size_t b = 1; b < buckets; ++b) sb.start[b] += sb.start[b - 1];
    sb.start[buckets] = static_cast<std::uint32_t>(total);
    sb.items.resize(total);
    for (std::size_t s = n; s-- > 0;)
        for_each_bucket(s, static_cast<std::uint32_t>(n + s),
                        [&](std::size_t b) { sb.items[--sb.start[b]] = static_cast<std::uint32_t>(s); });
    return true;
}

// The smallest distance from (x, y) to any segment: rings of buckets around
// the node's bucket until the nearest border of the searched square lies
// farther than the best distance found (a side at the grid's edge has nothing
// beyond it).
double nearest_bucketed(double x, double y, const std::vector<Segment>& segments, const SegmentBuckets& sb) {
    const std::int64_t bx = sb.col(x), by = sb.row(y);
    double best = std::numeric_limits<double>::max();
    auto scan = [&](std::int64_t c, std::int64_t r) {
        if (c < 0 || r < 0 || c >= sb.nx || r >= sb.ny) return;
        const std::size_t b = static_cast<std::size_t>(r * sb.nx + c);
        for (std::size_t k = sb.start[b]; k < sb.start[b + 1]; ++k) {
            const Segment& s = segments[sb.items[k]];
            const double d = measure_segment_distance(x, y, s.a, s.b);
            if (d < best) best = d;
        }
    };
    constexpr double kNone = std::numeric_limits<double>::infinity();
    for (std::int64_t r = 0;; ++r) {
        if (r == 0) {
            scan(bx, by);
        } else {
            for (std::int64_t c = bx - r; c <= bx + r; ++c) {
                scan(c, by - r);
                scan(c, by + r);
            }
            for (std::int64_t q = by - r + 1; q <= by + r - 1; ++q) {
                scan(bx - r, q);
                scan(bx + r, q);
            }
        }
        const double left = bx - r <= 0 ? kNone : x - (sb.ox + static_cast<double>(bx - r) * sb.side);
        const double right = bx + r >= sb.nx - 1 ? kNone : sb.ox + static_cast<double>(bx + r + 1) * sb.side - x;
        const double down = by - r <= 0 ? kNone : y - (sb.oy + static_cast<double>(by - r) * sb.side);
        const double up = by + r >= sb.ny - 1 ? kNone : sb.oy + static_cast<double>(by + r + 1) * sb.side - y;
        const double bound = std::min({left, right, down, up});
        if (bound == kNone || bound > best + kStopSlack) return best;
    }
}

// The distance field of the inside nodes only: a dense grid over the gap's
// box is mostly outside, and filling it cost more than measuring.
struct SparseField {
    std::size_t cols = 0, rows = 0;
    std::vector<Span> spans;            // row-major
    std::vector<std::size_t> row_spans;  // spans of row j: [row_spans[j], row_spans[j + 1])
    std::vector<std::size_t> offset;     // values of spans[k] start at values[offset[k]]
    std::vector<double> values;

    double at(std::size_t i, std::size_t j) const {
        const auto b = spans.begin() + static_cast<std::ptrdiff_t>(row_spans[j]);
        const auto e = spans.begin() + static_cast<std::ptrdiff_t>(row_spans[j + 1]);
        auto it = std::upper_bound(b, e, i, [](std::size_t c, const Span& sp) { return c < sp.first; });
        if (it == b) return kOutside;
        --it;
        if (i >= it->end) return kOutside;
        return values[offset[static_cast<std::size_t>(it - spans.begin())] + (i - it->first)];
    }
};

// Measures every inside node; false when the indexes cannot be used (the
// caller then takes the plain per-node loops).
bool measure_sparse(const Region& gap, const GapGrid& grid, const std::vector<Segment>& segments,
                    SparseField& f) {
    const bool fast = indexable(gap) && std::isfinite(grid.ox) && std::isfinite(grid.oy) &&
                      grid.cell > 0 && std::isfinite(grid.cell);
    if (!fast) return false;
    f.cols = grid.cols;
    f.rows = grid.rows;
    f.spans = find_inside_spans(gap, grid);
    f.row_spans.assign(grid.rows + 1, 0);
    f.offset.resize(f.spans.size());
    std::size_t total = 0;
    for (std::size_t k = 0; k < f.spans.size(); ++k) {
        ++f.row_spans[f.spans[k].row + 1];
        f.offset[k] = total;
        total += f.spans[k].end - f.spans[k].first;
    }
    for (std::size_t j = 0; j < grid.rows; ++j) f.row_spans[j + 1] += f.row_spans[j];
    f.values.resize(total);
    if (f.spans.empty()) return true;
    SegmentBuckets sb;
    const bool bucketed = bucket_segments(segments, region_box(gap), grid.cell, sb);
    for (std::size_t k = 0; k < f.spans.size(); ++k) {
        const Span& sp = f.spans[k];
        const double y = node_y(grid, sp.row);
        double* out = f.values.data() + f.offset[k];
        for (std::size_t i = sp.first; i < sp.end; ++i)
            *out++ = bucketed ? nearest_bucketed(node_x(grid, i), y, segments, sb)
                              : nearest_segment(node_x(grid, i), y, segments);
    }
    return true;
}

// The ridge test of one node of value v (see find_ridge_nodes); `at` reads
// any in-bounds node.
template <class At>
bool is_ridge_node(std::int64_t i, std::int64_t j, double v, std::int64_t cols, std::int64_t rows,
                   double min_width, const At& at) {
    if (!(v > 0) || !(2 * v >= min_width)) return false;
    bool none_above = true;
    for (std::int64_t nj = std::max<std::int64_t>(0, j - 1); nj <= std::min(rows - 1, j + 1); ++nj)
        for (std::int64_t ni = std::max<std::int64_t>(0, i - 1); ni <= std::min(cols - 1, i + 1); ++ni)
            if ((ni != i || nj != j) && at(ni, nj) > v + kRidgeSlack) none_above = false;
    if (none_above) return true;
    // The middle of a strip that tapers, or runs aslant the grid, rises or
    // ripples along its own direction and so is no local maximum; across the
    // strip it is one. So a node also counts when along its row or its
    // column neither neighbour exceeds it and one lies below it. (The
    // diagonals are left out: they would take a second node beside the
    // first on slanted strips.)
    for (const bool along_row : {true, false}) {
        bool above = false, below = false;
        for (const std::int64_t side : {-1, 1}) {
            const std::int64_t ni = along_row ? i + side : i, nj = along_row ? j : j + side;
            if (ni < 0 || nj < 0 || ni >= cols || nj >= rows) continue;
            const double n = at(ni, nj);
            if (n > v + kRidgeSlack) above = true;
            if (n < v - kRidgeSlack) below = true;
        }
        if (!above && below) return true;
    }
    return false;
}

double clamp_width(double w, double min_width, double max_width) {
    return std::min(max_width, std::max(min_width, w));
}

Toolpath solid_path(Polyline points, double width) {
    Toolpath t;
    t.points = std::move(points);
    t.width = width;
    t.role = Role::Solid;
    return t;
}

std::vector<Toolpath> make_gap_loops(const Region& gap, double width) {
    std::vector<Toolpath> out;
    for (Polyline& loop : make_concentric_loops(gap, width))
        if (loop.size() > 2) out.push_back(solid_path(std::move(loop), width));
    return out;
}

std::vector<Toolpath> make_beads(const GapFillPlan& plan, const Region& gap) {
    GapGrid grid = size_gap_grid(gap, plan.cell);
    if (grid.cols * grid.rows > kMaxGapGridNodes) return {};
    std::vector<RidgeNode> ridges;
    std::vector<double> ridge_values;
    SparseField field;
    if (measure_sparse(gap, grid, distance_segments(gap), field)) {
        const auto cols = static_cast<std::int64_t>(grid.cols), rows = static_cast<std::int64_t>(grid.rows);
        auto at = [&](std::int64_t i, std::int64_t j) {
            return field.at(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
        };
        for (std::size_t k = 0; k < field.spans.size(); ++k) {
            const Span& sp = field.spans[k];
            for (std::size_t i = sp.first; i < sp.end; ++i) {
                const double v = field.values[field.offset[k] + (i - sp.first)];
                if (is_ridge_node(static_cast<std::int64_t>(i), static_cast<std::int64_t>(sp.row), v, cols,
                                  rows, plan.min_width, at)) {
                    ridges.push_back({i, sp.row});
                    ridge_values.push_back(v);
                }
            }
        }
    } else {
        measure_gap_grid(gap, grid);
        ridges = find_ridge_nodes(grid, plan.min_width);
        for (const RidgeNode& n : ridges) ridge_values.push_back(grid.values[n.row * grid.cols + n.col]);
    }
    if (ridges.size() < 2) return {};
    std::vector<Toolpath> beads;
    for (const std::vector<std::size_t>& chain : link_ridge_chains(grid, ridges, 2.2 * plan.cell)) {
        if (chain.size() < 2) continue;
        Polyline points;
        points.reserve(chain.size());
        double sum = 0;
        for (std::size_t k : chain) {
            const RidgeNode& n = ridges[k];
            points.push_back({node_x(grid, n.col), node_y(grid, n.row)});
            sum += clamp_width(2 * ridge_values[k], plan.min_width, plan.max_width);
        }
        Polyline kept = simplify_polyline(points, 0.4 * plan.cell);
        if (kept.size() < 2) continue;
        std::vector<double> widths;
        widths.reserve(kept.size());
        for (const Point& p : kept)
            widths.push_back(
                clamp_width(2 * measure_contour_distance(p.x, p.y, gap), plan.min_width, plan.max_width));
        Toolpath t = solid_path(std::move(kept), sum / static_cast<double>(chain.size()));
        t.widths = std::move(widths);
        beads.push_back(std::move(t));
    }
    return beads;
}

}  // namespace

GapFillPlan plan_gap_fill(const Print& print) {
    GapFillPlan plan;
    const double w = print.width_infill;
    plan.variable_width = print.variable_width;
    plan.width = w;
    plan.min_width = std::min(1.0, std::max(0.1, print.vww_min_frac)) * w;
    plan.max_width = std::max(1.0, print.vww_max_frac) * w;
    plan.cell = std::max(w / 3, 0.05);
    return plan;
}

Region find_gap_region(const Region& inner, const Region& skin_area, double width) {
    const Region sparse = overlay_regions(inner, skin_area, BooleanRule::Difference);
    if (sparse.empty()) return {};
    return overlay_regions(sparse, open_region(inner, 0.6 * width), BooleanRule::Difference);
}

GapGrid size_gap_grid(const Region& gap, double cell) {
    const Box b = region_box(gap);
    GapGrid g;
    g.ox = b.x0;
    g.oy = b.y0;
    g.cell = cell;
    g.cols = grid_side(b.x1 - b.x0, cell);
    g.rows = grid_side(b.y1 - b.y0, cell);
    return g;
}

void measure_gap_grid(const Region& gap, GapGrid& grid) {
    grid.values.assign(grid.cols * grid.rows, kOutside);
    const std::vector<Segment> segments = distance_segments(gap);
    SparseField field;
    if (measure_sparse(gap, grid, segments, field)) {
        for (std::size_t k = 0; k < field.spans.size(); ++k) {
            const Span& sp = field.spans[k];
            std::copy_n(field.values.begin() + static_cast<std::ptrdiff_t>(field.offset[k]), sp.end - sp.first,
                        grid.values.begin() + static_cast<std::ptrdiff_t>(sp.row * grid.cols + sp.first));
        }
        return;
    }
    for (std::size_t j = 0; j < grid.rows; ++j)
        for (std::size_t i = 0; i < grid.cols; ++i) {
            const double x = node_x(grid, i), y = node_y(grid, j);
            if (is_point_in_region(gap, x, y)) grid.values[j * grid.cols + i] = nearest_segment(x, y, segments);
        }
}

std::vector<RidgeNode> find_ridge_nodes(const GapGrid& grid, double min_width) {
    std::vector<RidgeNode> out;
    if (grid.values.size() != grid.cols * grid.rows) return out;
    const auto cols = static_cast<std::int64_t>(grid.cols), rows = static_cast<std::int64_t>(grid.rows);
    auto at = [&](std::int64_t i, std::int64_t j) {
        return grid.values[static_cast<std::size_t>(j * cols + i)];
    };
    for (std::int64_t j = 0; j < rows; ++j)
        for (std::int64_t i = 0; i < cols; ++i)
            if (is_ridge_node(i, j, at(i, j), cols, rows, min_width, at))
                out.push_back({static_cast<std::size_t>(i), static_cast<std::size_t>(j)});
    return out;
}

std::vector<std::vector<std::size_t>> link_ridge_chains(const GapGrid& grid,
                                                        const std::vector<RidgeNode>& ridges,
                                                        double link) {
    std::vector<std::vector<std::size_t>> chains;
    const std::size_t n = ridges.size();
    std::vector<bool> visited(n, false);
    auto pos = [&](std::size_t k) { return Point{node_x(grid, ridges[k].col), node_y(grid, ridges[k].row)}; };

    // Nodes within `link` lie within `reach` lattice steps when node positions
    // are evenly spaced (coordinates well inside the range where adding
    // multiples of the spacing is exact to a small fraction of it); there the
    // search looks up the lattice around the chain's end, else it scans all.
    const double span = std::max({std::fabs(grid.ox), std::fabs(grid.oy),
                                  std::fabs(node_x(grid, grid.cols)), std::fabs(node_y(grid, grid.rows))});
    const double steps = std::ceil(link / grid.cell);
    bool lattice = grid.cell > 0 && std::isfinite(span) && span <= 1e8 * grid.cell && steps >= 0 &&
                         steps <= 16 && grid.cols <= kMaxGapGridSide && grid.rows <= kMaxGapGridSide;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> at;
    std::int64_t reach = 0;
    if (lattice) {
        reach = static_cast<std::int64_t>(steps) + 1;
        at.assign(grid.cols * grid.rows, kNone);
        // A node off the grid or listed twice cannot be looked up: scan.
        for (std::size_t k = 0; lattice && k < n; ++k) {
            const RidgeNode& r = ridges[k];
            if (r.col >= grid.cols || r.row >= grid.rows || at[r.row * grid.cols + r.col] != kNone)
                lattice = false;
            else
                at[r.row * grid.cols + r.col] = k;
        }
    }

    auto nearest = [&](std::size_t from) {
        const Point p = pos(from);
        std::size_t pick = kNone;
        double best = 0;
        auto consider = [&](std::size_t k) {
            if (visited[k]) return;
            const Point q = pos(k);
            const double d = std::hypot(q.x - p.x, q.y - p.y);
            if (!(d <= link)) return;
            if (pick == kNone || d < best || (d == best && k < pick)) {
                pick = k;
                best = d;
            }
        };
        if (!lattice) {
            for (std::size_t k = 0; k < n; ++k) consider(k);
            return pick;
        }
        const auto c0 = static_cast<std::int64_t>(ridges[from].col);
        const auto r0 = static_cast<std::int64_t>(ridges[from].row);
        for (std::int64_t r = r0 - reach; r <= r0 + reach; ++r)
            for (std::int64_t c = c0 - reach; c <= c0 + reach; ++c) {
                if (r < 0 || c < 0 || r >= static_cast<std::int64_t>(grid.rows) ||
                    c >= static_cast<std::int64_t>(grid.cols))
                    continue;
                const std::size_t k = at[static_cast<std::size_t>(r) * grid.cols + static_cast<std::size_t>(c)];
                if (k != kNone) consider(k);
            }
        return pick;
    };

    for (std::size_t s = 0; s < n; ++s) {
        if (visited[s]) continue;
        visited[s] = true;
        std::vector<std::size_t> chain{s};
        for (;;) {
            const std::size_t next = nearest(chain.back());
            if (next == kNone) break;
            visited[next] = true;
            chain.push_back(next);
        }
        chains.push_back(std::move(chain));
    }
    return chains;
}

std::vector<Toolpath> make_gap_fill(const GapFillPlan& plan, const Region& inner, const Region& skin_area) {
    // A width that is no positive length would open nothing and give beads
    // of negative width.
    if (!(plan.width > 0) || !std::isfinite(plan.width)) return {};
    const Region gap = find_gap_region(inner, skin_area, plan.width);
    if (gap.empty()) return {};
    if (plan.variable_width) {
        std::vector<Toolpath> beads = make_beads(plan, gap);
        if (!beads.empty()) return beads;
    }
    return make_gap_loops(gap, plan.width);
}
