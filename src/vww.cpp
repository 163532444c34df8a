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
// on a real part nearly all of it is outside. Most layers' gap region holds
// nothing to print; those are recognised from the inner area's corners and
// edges before any overlay (see opening_leaves_no_fill).
#include "vww.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "infill.hpp"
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

bool indexable(const Region& region) {
    for (const Polygon& poly : region)
        for (const Contour& c : poly)
            for (const Point& p : c)
                if (!(std::fabs(p.x) <= kIndexedRange && std::fabs(p.y) <= kIndexedRange)) return false;
    return true;
}

// Keeps the smallest distance to a segment, exactly as the smallest of
// `measure_segment_distance` over them: the foot is found by the same
// steps, and the root is taken only where the squared distance may beat the
// best so far (the squares' rounding is far inside the margin).
struct NearestDistance {
    double best = std::numeric_limits<double>::max();
    double bound = std::numeric_limits<double>::infinity();  // squared, with margin

    void add(double x, double y, const Segment& s) {
        const double vx = s.b.x - s.a.x, vy = s.b.y - s.a.y;
        const double len2 = vx * vx + vy * vy;
        double t = 0.0;
        if (!(len2 < 1e-18)) {
            t = ((x - s.a.x) * vx + (y - s.a.y) * vy) / len2;
            t = std::clamp(t, 0.0, 1.0);
        }
        const double dx = x - (s.a.x + t * vx), dy = y - (s.a.y + t * vy);
        if (dx * dx + dy * dy > bound) return;
        const double d = std::hypot(dx, dy);
        if (d < best) {
            best = d;
            bound = d * d * (1 + 1e-9);
        }
    }
};

double nearest_segment(double x, double y, const std::vector<Segment>& segments) {
    double best = std::numeric_limits<double>::max();
    for (const Segment& s : segments) {
        const double d = measure_segment_distance(x, y, s.a, s.b);
        if (d < best) best = d;
    }
    return best;
}

// The same smallest distance over every segment, the root taken only where
// the square may beat the best so far.
double nearest_all(double x, double y, const std::vector<Segment>& segments) {
    NearestDistance nearest;
    for (const Segment& s : segments) nearest.add(x, y, s);
    return nearest.best;
}

// Outlines of at most this many segments are searched whole, not through
// buckets.
constexpr std::size_t kWholeOutlineSegments = 48;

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

// The inside-node scan's working arrays, kept from polygon to polygon: most
// polygons are small, and allocating them cost more than the scan. Each public
// entry frees them on return, so nothing stays held between calls.
struct InsideScratch {
    std::vector<Segment> edges;
    std::vector<double> ys;
    std::vector<std::size_t> first, end, start, by_row, fill, active;
    std::vector<double> xs;
};
thread_local InsideScratch t_inside;

struct ReleaseInsideScratch {
    ReleaseInsideScratch() = default;
    ReleaseInsideScratch(const ReleaseInsideScratch&) = delete;
    ReleaseInsideScratch& operator=(const ReleaseInsideScratch&) = delete;
    ~ReleaseInsideScratch() { t_inside = InsideScratch{}; }
};

// The inside nodes as runs, row by row: the edges crossing a row are those
// spanning its height (found once by binary search over the ascending row
// heights), and a node is inside when an odd number of their crossings lie
// to its right. Only the runs between crossings are walked, not the whole
// row.
std::vector<Span> find_inside_spans(const Region& gap, const GapGrid& g) {
    InsideScratch& scratch = t_inside;
    // The edges the even-odd test walks: every point to the next, wrapping round.
    std::vector<Segment>& edges = scratch.edges;
    edges.clear();
    for (const Polygon& poly : gap)
        for (const Contour& c : poly) {
            const std::size_t n = c.size();
            if (n < 2) continue;
            for (std::size_t i = 0; i < n; ++i) edges.push_back({c[i], c[(i + 1) % n]});
        }
    std::vector<double>& ys = scratch.ys;
    ys.resize(g.rows);
    for (std::size_t j = 0; j < g.rows; ++j) ys[j] = node_y(g, j);

    // Edges bucketed by their first row (counting sort keeps them in order).
    std::vector<std::size_t>& first = scratch.first;
    std::vector<std::size_t>& end = scratch.end;
    std::vector<std::size_t>& start = scratch.start;
    first.resize(edges.size());
    end.resize(edges.size());
    start.assign(g.rows + 1, 0);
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
    std::vector<std::size_t>& by_row = scratch.by_row;
    by_row.resize(start[g.rows]);
    {
        std::vector<std::size_t>& fill = scratch.fill;
        fill.assign(start.begin(), start.end() - 1);
        for (std::size_t e = 0; e < edges.size(); ++e)
            if (first[e] < end[e]) by_row[fill[first[e]]++] = e;
    }

    std::vector<Span> spans;
    std::vector<std::size_t>& active = scratch.active;
    std::vector<double>& xs = scratch.xs;
    active.clear();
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
bool bucket_segments(const std::vector<Segment>& segments, const Bounds& box, double cell, SegmentBuckets& sb) {
    constexpr std::size_t kMaxIndex = std::numeric_limits<std::uint32_t>::max() / 2 - 1;
    const std::size_t n = segments.size();
    if (n >= kMaxIndex) return false;
    constexpr double kMaxPerSide = 1024;
    sb.side = std::max({2 * cell, (box.max.x - box.min.x) / kMaxPerSide, (box.max.y - box.min.y) / kMaxPerSide});
    sb.ox = box.min.x;
    sb.oy = box.min.y;
    sb.nx = saturate<std::int64_t>(std::floor((box.max.x - box.min.x) / sb.side)) + 1;
    sb.ny = saturate<std::int64_t>(std::floor((box.max.y - box.min.y) / sb.side)) + 1;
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
    NearestDistance nearest;
    const double& best = nearest.best;
    auto scan = [&](std::int64_t c, std::int64_t r) {
        if (c < 0 || r < 0 || c >= sb.nx || r >= sb.ny) return;
        const std::size_t b = static_cast<std::size_t>(r * sb.nx + c);
        for (std::size_t k = sb.start[b]; k < sb.start[b + 1]; ++k) nearest.add(x, y, segments[sb.items[k]]);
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
};

// Measures every inside node; false when the indexes cannot be used (the
// caller then takes the plain per-node loops).
bool measure_sparse(const Region& gap, const GapGrid& grid, const std::vector<Segment>& segments,
                    SparseField& f, SegmentBuckets& sb, bool& bucketed) {
    bucketed = false;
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
    // A short outline is cheaper to search whole than to bucket: building the
    // buckets and walking their rings costs more than a few segments per node.
    bucketed = segments.size() > kWholeOutlineSegments && bucket_segments(segments, region_box(gap), grid.cell, sb);
    for (std::size_t k = 0; k < f.spans.size(); ++k) {
        const Span& sp = f.spans[k];
        const double y = node_y(grid, sp.row);
        double* out = f.values.data() + f.offset[k];
        for (std::size_t i = sp.first; i < sp.end; ++i)
            *out++ = bucketed ? nearest_bucketed(node_x(grid, i), y, segments, sb)
                              : nearest_all(node_x(grid, i), y, segments);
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

// The ridge nodes (any value above zero) of `gap` over `grid` (sized, not
// measured): over the inside runs only when the indexes can be used, else
// over the whole grid. The same nodes in the same order either way.
// `sb` gets the segment buckets when the field used them (`bucketed`).
// `ridge_values` gets each ridge node's value on the runs' path.
std::vector<RidgeNode> find_ridges_of(const Region& gap, GapGrid& grid, const std::vector<Segment>& segments,
                                      SegmentBuckets& sb, bool& bucketed, std::vector<double>& ridge_values) {
    SparseField field;
    if (!measure_sparse(gap, grid, segments, field, sb, bucketed)) {
        grid.values.assign(grid.cols * grid.rows, kOutside);
        for (std::size_t j = 0; j < grid.rows; ++j)
            for (std::size_t i = 0; i < grid.cols; ++i) {
                const double x = node_x(grid, i), y = node_y(grid, j);
                if (is_point_in_region(gap, x, y)) grid.values[j * grid.cols + i] = nearest_segment(x, y, segments);
            }
        return find_ridge_nodes(grid, 0.0);
    }
    std::vector<RidgeNode> ridges;
    const auto cols = static_cast<std::int64_t>(grid.cols), rows = static_cast<std::int64_t>(grid.rows);
    // The three rows around a run, over the run and one node either side,
    // copied out of the runs once rather than looked up per neighbour.
    std::vector<double> near[3];
    std::int64_t from = 0;  // column of near[.][0]
    std::int64_t row = 0;   // row of near[1]
    auto fill_row = [&](std::vector<double>& out, std::int64_t j, std::int64_t lo, std::int64_t hi) {
        out.assign(static_cast<std::size_t>(hi - lo), kOutside);
        if (j < 0 || j >= rows) return;
        const auto b = field.spans.begin() + static_cast<std::ptrdiff_t>(field.row_spans[static_cast<std::size_t>(j)]);
        const auto e = field.spans.begin() + static_cast<std::ptrdiff_t>(field.row_spans[static_cast<std::size_t>(j) + 1]);
        // The first run ending past lo, and on while runs start before hi.
        auto it = std::upper_bound(b, e, lo, [](std::int64_t c, const Span& sp) { return c < static_cast<std::int64_t>(sp.end); });
        for (; it != e && static_cast<std::int64_t>(it->first) < hi; ++it) {
            const std::int64_t c0 = std::max(lo, static_cast<std::int64_t>(it->first));
            const std::int64_t c1 = std::min(hi, static_cast<std::int64_t>(it->end));
            const double* v = field.values.data() + field.offset[static_cast<std::size_t>(it - field.spans.begin())] +
                              (c0 - static_cast<std::int64_t>(it->first));
            std::copy(v, v + (c1 - c0), out.begin() + (c0 - lo));
        }
    };
    auto at = [&](std::int64_t i, std::int64_t j) {
        return near[j - row + 1][static_cast<std::size_t>(i - from)];
    };
    for (std::size_t k = 0; k < field.spans.size(); ++k) {
        const Span& sp = field.spans[k];
        row = static_cast<std::int64_t>(sp.row);
        from = static_cast<std::int64_t>(sp.first) - 1;
        const std::int64_t to = static_cast<std::int64_t>(sp.end) + 1;
        for (std::int64_t r = 0; r < 3; ++r) fill_row(near[r], row + r - 1, from, to);
        const double* v = field.values.data() + field.offset[k];
        for (std::size_t i = sp.first; i < sp.end; ++i, ++v)
            if (is_ridge_node(static_cast<std::int64_t>(i), row, *v, cols, rows, 0.0, at)) {
                ridges.push_back({i, sp.row});
                ridge_values.push_back(*v);
            }
    }
    return ridges;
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

// The point of the outline nearest to p, and its distance.
struct Foot {
    Point q;
    double d = std::numeric_limits<double>::max();
};

// `known` is the distance when the caller has it from the field (else NaN):
// the first segment at exactly that distance is the one the full scan keeps,
// so the scan stops there.
Foot nearest_foot(const Point& p, const std::vector<Segment>& segments, double known) {
    Foot best;
    double bound = std::numeric_limits<double>::infinity();
    for (const Segment& s : segments) {
        const double ex = s.b.x - s.a.x, ey = s.b.y - s.a.y;
        const double len2 = ex * ex + ey * ey;
        double t = len2 < 1e-18 ? 0.0 : ((p.x - s.a.x) * ex + (p.y - s.a.y) * ey) / len2;
        t = std::clamp(t, 0.0, 1.0);
        const Point q{s.a.x + t * ex, s.a.y + t * ey};
        // The root only where the square may beat the best (see NearestDistance).
        const double dx = p.x - q.x, dy = p.y - q.y;
        if (dx * dx + dy * dy > bound) continue;
        const double d = std::hypot(dx, dy);
        if (d == known) return {q, d};
        if (d < best.d) {
            best = {q, d};
            bound = d * d * (1 + 1e-9);
        }
    }
    return best;
}

// The nearest crossing of the outline along the ray from o in unit
// direction u, beyond `after` mm; infinity when there is none.
double ray_to_outline(const Point& o, double ux, double uy, const std::vector<Segment>& segments, double after) {
    double far = std::numeric_limits<double>::infinity();
    for (const Segment& s : segments) {
        const double ex = s.b.x - s.a.x, ey = s.b.y - s.a.y;
        const double den = ux * ey - uy * ex;
        if (std::fabs(den) < 1e-12) continue;
        const double wx = s.a.x - o.x, wy = s.a.y - o.y;
        const double r = (wx * uy - wy * ux) / den;
        if (r < -1e-9 || r > 1 + 1e-9) continue;
        const double t = (wx * ey - wy * ex) / den;
        if (t > after && t < far) far = t;
    }
    return far;
}

// A point of a bead: where it lies, the strip's width there, and whether it
// could be moved to the strip's middle.
struct StripPoint {
    Point p;
    double width = 0;
    bool centred = false;
};

// Moves p to the middle of the strip it lies in: from its nearest outline
// point straight through p to the outline on the far side. Near the end of a
// strip the far side lies along the strip rather than across it (farther
// than `slack` beyond twice the distance); there p stays, uncentred, and the
// width is twice its distance.
StripPoint centre_across(const Point& p, const std::vector<Segment>& segments, double slack,
                         double known = std::numeric_limits<double>::quiet_NaN()) {
    const Foot f = nearest_foot(p, segments, known);
    if (!(f.d > 1e-9) || !std::isfinite(f.d)) return {p, 0, false};
    const double ux = (p.x - f.q.x) / f.d, uy = (p.y - f.q.y) / f.d;
    // Nothing of the outline lies nearer to p than its foot, so every
    // crossing before p is the foot's own edge.
    const double far = ray_to_outline(f.q, ux, uy, segments, 0.5 * f.d);
    if (!(far <= 2 * f.d + slack)) return {p, 2 * f.d, false};
    return {{f.q.x + ux * far / 2, f.q.y + uy * far / 2}, far, true};
}

// The outline's segments near p, for centre_across on a long outline: every
// segment a crossing or a foot of it can lie on is within 3 d + slack of p
// (d its distance to the outline), and the buckets list each segment in
// every bucket it touches. Kept in ascending order, so that ties fall as over
// the whole list. `stamp` holds, per segment, the last query that took it.
struct NearSegments {
    const std::vector<Segment>* all = nullptr;
    SegmentBuckets buckets;
    std::vector<std::uint32_t> stamp;
    std::uint32_t query = 0;
    std::vector<std::uint32_t> picked;
    std::vector<Segment> near;
};

// `d` is p's distance to the outline, as nearest_bucketed gives it.
StripPoint centre_across_near(const Point& p, double d, NearSegments& ns, double slack) {
    const std::vector<Segment>& all = *ns.all;
    if (!(d > 1e-9) || !std::isfinite(d)) return centre_across(p, all, slack);
    const double reach = 3 * d + slack + 1e-6;
    const SegmentBuckets& sb = ns.buckets;
    ++ns.query;
    ns.picked.clear();
    for (std::int64_t r = sb.row(p.y - reach); r <= sb.row(p.y + reach); ++r)
        for (std::int64_t c = sb.col(p.x - reach); c <= sb.col(p.x + reach); ++c) {
            const std::size_t b = static_cast<std::size_t>(r * sb.nx + c);
            for (std::size_t k = sb.start[b]; k < sb.start[b + 1]; ++k) {
                const std::uint32_t seg = sb.items[k];
                if (ns.stamp[seg] == ns.query) continue;
                ns.stamp[seg] = ns.query;
                ns.picked.push_back(seg);
            }
        }
    std::sort(ns.picked.begin(), ns.picked.end());
    ns.near.clear();
    for (std::uint32_t seg : ns.picked) ns.near.push_back(all[seg]);
    return centre_across(p, ns.near, slack, d);
}

// Stretches (or pulls back) an end of a bead along its last segment to just
// short of the outline, so the strip is filled to its end and the
// bead stays inside. `end` moves; `before`
// is its neighbour.
void reach_strip_end(Point& end, const Point& before, double width, const std::vector<Segment>& segments,
                     double most) {
    const double dx = end.x - before.x, dy = end.y - before.y;
    const double len = std::hypot(dx, dy);
    if (!(len > 1e-9)) return;
    const double ux = dx / len, uy = dy / len;
    // Too close already: pulled back, by at most half the segment. The end
    // stops 0.4 widths short rather than half a width: a round end in a
    // square-ended strip leaves its corners open, and a wide bead's corner
    // holes would be wider than the beads' own spread.
    const double room = ray_to_outline(end, ux, uy, segments, 1e-9) - 0.4 * width;
    if (!std::isfinite(room)) return;
    // Far from the outline the strip goes on (another bead takes it over).
    if (room > most) return;
    const double step = std::max(room, -len / 2);
    end = {end.x + ux * step, end.y + uy * step};
}

// The run positions `at` (ascending) with, between each pair, the points
// where the width strays from a straight taper by more than kWidthTolerance,
// found by halving as a line is simplified.
constexpr double kWidthTolerance = 0.02;  // mm

template <class WidthOf>
void keep_width_changes(const std::vector<std::size_t>& at, WidthOf width_of, const Polyline& points,
                        std::vector<std::size_t>& keep) {
    auto length_to = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += point_distance(points[i], points[i + 1]);
        return sum;
    };
    // Explicit stack: runs can be long.
    std::vector<std::pair<std::size_t, std::size_t>> todo;
    for (std::size_t s = 0; s < at.size(); ++s) {
        keep.push_back(at[s]);
        if (s + 1 == at.size()) break;
        std::vector<std::size_t> found;
        todo.assign(1, {at[s], at[s + 1]});
        while (!todo.empty()) {
            const auto [a, b] = todo.back();
            todo.pop_back();
            if (b <= a + 1) continue;
            const double total = length_to(a, b);
            const double wa = width_of(a), wb = width_of(b);
            double worst = kWidthTolerance;
            std::size_t pick = a;
            double along = 0;
            for (std::size_t i = a + 1; i < b; ++i) {
                along += point_distance(points[i - 1], points[i]);
                const double t = total > 0 ? along / total : 0.5;
                const double off = std::fabs(width_of(i) - (wa + t * (wb - wa)));
                if (off > worst) {
                    worst = off;
                    pick = i;
                }
            }
            if (pick == a) continue;
            found.push_back(pick);
            todo.push_back({a, pick});
            todo.push_back({pick, b});
        }
        std::sort(found.begin(), found.end());
        keep.insert(keep.end(), found.begin(), found.end());
    }
}

// Chains grow only at their end, so a chain started in the middle of a
// strip leaves the strip's other half to a later chain that starts right
// beside it: such a chain is turned round and put in front of the first.
template <class At>
std::vector<std::vector<std::size_t>> join_chain_starts(std::vector<std::vector<std::size_t>> chains, At at,
                                                        double link) {
    std::vector<bool> joined(chains.size(), false);
    std::vector<bool> front_free(chains.size(), true);
    for (std::size_t b = 0; b < chains.size(); ++b) {
        const Point pb = at(chains[b].front());
        for (std::size_t a = 0; a < b; ++a) {
            if (joined[a] || !front_free[a] || chains[a].size() < 2) continue;
            const Point pa = at(chains[a].front());
            if (!(point_distance(pa, pb) <= link)) continue;
            std::vector<std::size_t> both(chains[b].rbegin(), chains[b].rend());
            both.insert(both.end(), chains[a].begin(), chains[a].end());
            chains[a] = std::move(both);
            front_free[a] = false;
            joined[b] = true;
            break;
        }
    }
    std::vector<std::vector<std::size_t>> out;
    out.reserve(chains.size());
    for (std::size_t k = 0; k < chains.size(); ++k)
        if (!joined[k]) out.push_back(std::move(chains[k]));
    return out;
}

// Beads of one polygon of a strip region over `grid` (sized, not yet
// measured).
void strip_beads_in(const Region& one, GapGrid grid, const StripBeadRule& rule, std::vector<Toolpath>& out) {
    const std::vector<Segment> segments = distance_segments(one);
    // Any ridge at all: how narrow the strip is shows only once its nodes
    // are moved to its middle.
    NearSegments near;
    near.all = &segments;
    bool bucketed = false;
    std::vector<double> ridge_values;  // the field at each ridge node
    const std::vector<RidgeNode> ridges = find_ridges_of(one, grid, segments, near.buckets, bucketed, ridge_values);
    if (ridges.size() < 2) return;
    const double link = 2.2 * rule.cell;
    // A long outline is searched through the distance field's buckets: every
    // ridge node against every segment grows with their product.
    const bool near_ready = bucketed;
    if (near_ready) near.stamp.assign(segments.size(), 0);
    // Cells next to a node of a bead already laid: a second chain through
    // them would lay the same strip twice.
    std::vector<bool> taken(grid.cols * grid.rows, false);
    auto mark = [&](const RidgeNode& n) {
        for (std::size_t r = n.row > 0 ? n.row - 1 : 0; r <= std::min(grid.rows - 1, n.row + 1); ++r)
            for (std::size_t c = n.col > 0 ? n.col - 1 : 0; c <= std::min(grid.cols - 1, n.col + 1); ++c)
                taken[r * grid.cols + c] = true;
    };
    const double tolerance = std::min(0.4 * rule.cell, 0.025);
    auto lay = [&](std::vector<StripPoint>& run, bool ring) {
        // Uncentred points at the ends lie off the strip's middle, their
        // widths measured along it: the stretched ends replace them.
        std::size_t first = 0, last = run.size();
        while (first < last && !run[first].centred) ++first;
        while (last > first && !run[last - 1].centred) --last;
        if (last - first < 2) {
            run.clear();
            return;
        }
        Polyline points;
        points.reserve(last - first + 1);
        for (std::size_t k = first; k < last; ++k) points.push_back(run[k].p);
        if (ring) {
            points.push_back(points.front());
        } else {
            const std::size_t n = points.size();
            reach_strip_end(points.front(), points[1], run[first].width, segments, link);
            reach_strip_end(points.back(), points[n - 2], run[last - 1].width, segments, link);
        }
        Polyline kept = simplify_polyline_bounded(points, tolerance);
        if (kept.size() < 2) {
            run.clear();
            return;
        }
        // Positions of the kept points in the run, found by walking it in step.
        std::vector<std::size_t> at;
        at.reserve(kept.size());
        std::size_t k = 0;
        for (const Point& p : kept) {
            while (k + 1 < points.size() && !(points[k] == p)) ++k;
            at.push_back(k);
        }
        auto width_of = [&](std::size_t i) {
            return clamp_width(run[first + std::min(i, last - first - 1)].width, rule.min_width, rule.max_width);
        };
        // A straight strip that narrows keeps the points where its width
        // leaves a straight taper between the kept ones.
        std::vector<std::size_t> keep;
        keep_width_changes(at, width_of, points, keep);
        Polyline shaped;
        std::vector<double> widths;
        shaped.reserve(keep.size());
        widths.reserve(keep.size());
        double sum = 0;
        for (std::size_t n = 0; n < keep.size(); ++n) {
            const std::size_t i = keep[n];
            // The writer gives each segment the mean of its end widths: a
            // long taper is cut into pieces that step by the tolerance.
            if (n > 0) {
                const Point a = points[keep[n - 1]], b = points[i];
                const double wa = width_of(keep[n - 1]), wb = width_of(i);
                const double steps = std::min(64.0, std::floor(std::fabs(wb - wa) / kWidthTolerance));
                for (double m = 1; m <= steps; ++m) {
                    const double t = m / (steps + 1);
                    shaped.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
                    widths.push_back(wa + t * (wb - wa));
                    sum += widths.back();
                }
            }
            shaped.push_back(points[i]);
            widths.push_back(width_of(i));
            sum += widths.back();
        }
        Toolpath t;
        t.points = std::move(shaped);
        t.width = sum / static_cast<double>(widths.size());
        t.widths = std::move(widths);
        t.role = rule.role;
        out.push_back(std::move(t));
        run.clear();
    };
    auto node_at = [&](std::size_t k) { return Point{node_x(grid, ridges[k].col), node_y(grid, ridges[k].row)}; };
    auto known_at = [&](std::size_t k) {
        return ridge_values.size() == ridges.size() ? ridge_values[k] : std::numeric_limits<double>::quiet_NaN();
    };
    for (const std::vector<std::size_t>& chain : join_chain_starts(link_ridge_chains(grid, ridges, link), node_at, link)) {
        std::vector<StripPoint> run;
        bool whole = true;
        for (std::size_t k : chain) {
            const RidgeNode& n = ridges[k];
            const StripPoint sp = near_ready ? centre_across_near(node_at(k), ridge_values[k], near, 2 * rule.cell)
                                             : centre_across(node_at(k), segments, 2 * rule.cell, known_at(k));
            if (taken[n.row * grid.cols + n.col] || sp.width < rule.drop_below) {
                whole = false;
                lay(run, false);
                continue;
            }
            // Off the middle (the end of a strip), or on the spot of the last
            // point: left out. A point the run turns back from (two ridge
            // nodes side by side across the strip) is taken out again.
            if (!sp.centred) continue;
            if (!run.empty() && point_distance(run.back().p, sp.p) < 0.25 * rule.cell)
                continue;
            while (run.size() >= 2) {
                const Point& a = run[run.size() - 2].p;
                const Point& b = run.back().p;
                if ((sp.p.x - b.x) * (b.x - a.x) + (sp.p.y - b.y) * (b.y - a.y) >= 0) break;
                run.pop_back();
            }
            run.push_back(sp);
        }
        // A ring closes on its own start.
        const bool ring = whole && run.size() > 2 &&
                          point_distance(run.front().p, run.back().p) <= link;
        lay(run, ring);
        for (std::size_t k : chain) mark(ridges[k]);
    }
}

// Strips narrower than this (mm) are left open: a bead so thin lays next
// to nothing and its void is no wider than the beads' own spread.
constexpr double kNarrowestGapBead = 0.1;

// A strip narrower than the plan's lower bound still gets one bead of its
// own width, down to the narrowest bead the nozzle lays: raising it to the
// bound would heap plastic into it, leaving it empty would leave a hole
// through the part. Below that it gets the narrowest bead, at most twice its
// own width; narrower still, it is left open.
std::vector<Toolpath> make_beads(const GapFillPlan& plan, const Region& gap) {
    StripBeadRule rule;
    rule.cell = plan.cell;
    rule.min_width = std::max(std::min(plan.min_width, kNarrowestGapBead), plan.narrowest);
    rule.max_width = plan.max_width;
    rule.drop_below = std::max(kNarrowestGapBead, plan.narrowest / 2);
    rule.role = Role::Solid;
    return make_strip_beads(gap, rule);
}

// ---- Layers whose gap region holds nothing to print ----
//
// On most layers the opening gives the inner area back but for rounding and
// for the tips of corners its mitred growth cuts off: the gap region is then
// slivers a few nanometres wide along the outline and those tips, which
// hold no bead and no loop, and the two overlays and four merges that find
// them cost more than the rest of the stage. The test below proves that
// case from the inner area's own corners and edges, mirroring the offsets'
// joins: no corner sharper than the joins take; every shrunk edge keeping
// its direction and room for the tips cut at its ends; every tip small; and
// no two edges' cells (the band between an edge and its shrunk copy)
// meeting unless the edges are neighbours, so no part is thinner than 2 d
// and no shrunk edge passes another.

// Margins that keep the test clear of the joins' thresholds and of the
// snapping to the offsets' grids.
constexpr double kCosMargin = 1e-3;
constexpr double kLengthMargin = 1e-3;  // mm
constexpr double kCellMargin = 1e-5;    // mm
// Tips must stay this far below the narrowest bead (mm).
constexpr double kTipMargin = 1e-3;

// The band between an edge and its shrunk copy.
struct EdgeCell {
    Point c[4];
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::size_t contour = 0, index = 0, count = 0;
};

bool cells_meet(const EdgeCell& a, const EdgeCell& b) {
    // Both cells are convex: they meet unless some side's normal separates them.
    for (const EdgeCell* q : {&a, &b})
        for (int k = 0; k < 4; ++k) {
            const Point& s = q->c[k];
            const Point& t = q->c[(k + 1) % 4];
            const double len = point_distance(s, t);
            if (!(len > 1e-12)) continue;
            const double nx = (s.y - t.y) / len, ny = (t.x - s.x) / len;
            double a0 = std::numeric_limits<double>::max(), a1 = -a0, b0 = a0, b1 = -a0;
            for (const Point& v : a.c) {
                const double d = v.x * nx + v.y * ny;
                a0 = std::min(a0, d);
                a1 = std::max(a1, d);
            }
            for (const Point& v : b.c) {
                const double d = v.x * nx + v.y * ny;
                b0 = std::min(b0, d);
                b1 = std::max(b1, d);
            }
            if (a1 + kCellMargin < b0 || b1 + kCellMargin < a0) return false;
        }
    return true;
}

bool neighbour_cells(const EdgeCell& a, const EdgeCell& b) {
    if (a.contour != b.contour) return false;
    const std::size_t n = a.count;
    return (a.index + 1) % n == b.index || (b.index + 1) % n == a.index;
}

// True when the gap fill of a layer with this inner area is empty whatever
// its skin: opening the inner area by d (shrink, then grow, both mitred)
// leaves only rounding slivers and corner tips. A sliver is far narrower
// than any bead. A tip no wider than kNarrowestGapBead across holds no bead
// point; a wider one, if smaller than the grid's cell, holds at most one
// grid node, and a bead needs two, no farther apart than the chains' link,
// and so two tips that close. No tip holds a loop: each is narrower than
// the loops' width.
bool opening_leaves_no_fill(const Region& inner, const GapFillPlan& plan) {
    const double d = 0.6 * plan.width;
    const double widest = kNarrowestGapBead - kTipMargin;
    const double largest = std::min(plan.cell, plan.width) - kTipMargin;
    const double link = 2.2 * plan.cell;
    if (!(d > 0) || !std::isfinite(d) || !(plan.cell > 0) || !std::isfinite(plan.cell) || !indexable(inner))
        return false;
    // The overlays' grid scales with the area's extent: within this one its
    // rounding (a quarter of a nanometre at most) keeps the directions of
    // edges longer than kLengthMargin well inside kCosMargin.
    constexpr double kWidestArea = 500;  // mm
    const Bounds box = region_box(inner);
    if (!(box.max.x - box.min.x <= kWidestArea) || !(box.max.y - box.min.y <= kWidestArea)) return false;
    std::vector<EdgeCell> cells;
    struct Tip {
        Point p;
        double size = 0;
    };
    std::vector<Tip> tips;  // tips that may hold one bead point
    std::vector<Point> q;
    std::vector<double> legs;
    std::size_t contour = 0;
    for (const Polygon& poly : inner)
        for (std::size_t h = 0; h < poly.size(); ++h, ++contour) {
            const Contour& c = poly[h];
            const std::size_t n = c.size();
            if (n < 3) return false;
            double area2 = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const Point& a = c[i];
                const Point& b = c[(i + 1) % n];
                area2 += (a.x - c[0].x) * (b.y - c[0].y) - (b.x - c[0].x) * (a.y - c[0].y);
            }
            // Material on the left of every contour: outlines anticlockwise, holes clockwise.
            if (h == 0 ? !(area2 > 0) : !(area2 < 0)) return false;
            // The shrunk corners, material on the left, and the legs of the
            // tips the growth cuts off.
            q.assign(n, Point{});
            legs.assign(n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const Point& a = c[(i + n - 1) % n];
                const Point& p = c[i];
                const Point& b = c[(i + 1) % n];
                const double len1 = point_distance(a, p), len2 = point_distance(p, b);
                if (!(len1 > kLengthMargin) || !(len2 > kLengthMargin)) return false;
                const double u1x = (p.x - a.x) / len1, u1y = (p.y - a.y) / len1;
                const double u2x = (b.x - p.x) / len2, u2y = (b.y - p.y) / len2;
                const double sin_a = u1x * u2y - u1y * u2x, cos_a = u1x * u2x + u1y * u2y;
                const double m1x = -u1y, m1y = u1x, m2x = -u2y, m2y = u2x;
                // Sharper, the crossing of one of the two offsets turns back.
                if (!(cos_a > -0.5 + kCosMargin)) return false;
                const double f = d / (1 + cos_a);
                q[i] = {p.x + (m1x + m2x) * f, p.y + (m1y + m2y) * f};
                const double back = d * std::fabs(sin_a) / (1 + cos_a);
                if (sin_a > 0) {
                    // Convex: the shrink meets its offsets at their crossing
                    // (or joins through the corner, which comes to the same
                    // while the shrunk edges keep their direction).
                    if (cos_a >= kFullMitreCos + kCosMargin) continue;  // grown back to its point
                    if (!(cos_a <= kFullMitreCos - kCosMargin)) return false;
                    // The growth cuts a tip off: legs of back - cut-back along both edges.
                    const double leg = back - d * kMitreCut;
                    legs[i] = leg;
                    const double base = 2 * leg * std::sqrt((1 + cos_a) / 2);
                    const double size = std::max(leg, base);
                    if (size < widest) continue;
                    if (!(size < largest)) return false;
                    tips.push_back({p, size});
                } else if (sin_a < 0) {
                    // Reflex: the shrink mitres it, the growth meets at the crossing.
                    if (!(cos_a >= kFullMitreCos + kCosMargin)) return false;
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t k = (i + 1) % n;
                const Point& a = c[i];
                const Point& b = c[k];
                // The shrunk edge runs the same way, and the tips cut at its
                // ends leave some of it.
                const double ex = b.x - a.x, ey = b.y - a.y;
                const double sx = q[k].x - q[i].x, sy = q[k].y - q[i].y;
                if (!(ex * sx + ey * sy > 0) || !(std::hypot(sx, sy) > kLengthMargin)) return false;
                if (!(legs[i] + legs[k] < std::hypot(ex, ey) - kLengthMargin)) return false;
                EdgeCell cell;
                cell.c[0] = a;
                cell.c[1] = b;
                cell.c[2] = q[k];
                cell.c[3] = q[i];
                cell.x0 = std::min({a.x, b.x, q[i].x, q[k].x});
                cell.x1 = std::max({a.x, b.x, q[i].x, q[k].x});
                cell.y0 = std::min({a.y, b.y, q[i].y, q[k].y});
                cell.y1 = std::max({a.y, b.y, q[i].y, q[k].y});
                cell.contour = contour;
                cell.index = i;
                cell.count = n;
                cells.push_back(cell);
            }
        }
    // Two tips that may each hold a bead point lie farther apart than a link.
    constexpr std::size_t kMostTips = 256;
    if (tips.size() > kMostTips) return false;
    for (std::size_t i = 0; i < tips.size(); ++i)
        for (std::size_t j = i + 1; j < tips.size(); ++j)
            if (!(point_distance(tips[j].p, tips[i].p) >
                  link + tips[i].size + tips[j].size + kTipMargin))
                return false;
    // Cells of edges that are not neighbours keep apart: a sweep along x
    // over their boxes, within a budget linear in their number.
    std::sort(cells.begin(), cells.end(), [](const EdgeCell& a, const EdgeCell& b) { return a.x0 < b.x0; });
    std::size_t budget = 16 * cells.size() + 1024;
    for (std::size_t i = 0; i < cells.size(); ++i)
        for (std::size_t j = i + 1; j < cells.size() && cells[j].x0 <= cells[i].x1 + kCellMargin; ++j) {
            if (cells[j].y0 > cells[i].y1 + kCellMargin || cells[i].y0 > cells[j].y1 + kCellMargin) continue;
            if (neighbour_cells(cells[i], cells[j])) continue;
            if (--budget == 0) return false;
            if (cells_meet(cells[i], cells[j])) return false;
        }
    return true;
}

}  // namespace

GapFillPlan plan_gap_fill(const Print& print, double nozzle) {
    GapFillPlan plan;
    plan.narrowest = narrowest_bead(nozzle);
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
    const Bounds b = region_box(gap);
    GapGrid g;
    g.ox = b.min.x;
    g.oy = b.min.y;
    g.cell = cell;
    g.cols = grid_side(b.max.x - b.min.x, cell);
    g.rows = grid_side(b.max.y - b.min.y, cell);
    return g;
}

void measure_gap_grid(const Region& gap, GapGrid& grid) {
    const ReleaseInsideScratch release;
    grid.values.assign(grid.cols * grid.rows, kOutside);
    const std::vector<Segment> segments = distance_segments(gap);
    SparseField field;
    SegmentBuckets sb;
    bool bucketed = false;
    if (measure_sparse(gap, grid, segments, field, sb, bucketed)) {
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
    std::int64_t reach = 0;
    // Nodes in strict row-major order, as the ridge finder lists them, are
    // looked up by row and then by column; a lattice of indexes as large as
    // the grid would cost more to clear than the search.
    bool sorted = lattice;
    for (std::size_t k = 0; sorted && k < n; ++k) {
        const RidgeNode& r = ridges[k];
        if (r.col >= grid.cols || r.row >= grid.rows) sorted = false;
        if (k > 0 && !(ridges[k - 1].row < r.row || (ridges[k - 1].row == r.row && ridges[k - 1].col < r.col)))
            sorted = false;
    }
    std::vector<std::size_t> row_start;  // ridges of row r: [row_start[r], row_start[r + 1])
    std::vector<std::size_t> at;
    if (lattice) {
        // Nodes steps + 1 apart along a row or column lie farther than the
        // link even with their positions' rounding.
        reach = static_cast<std::int64_t>(steps);
        if (sorted) {
            row_start.assign(grid.rows + 1, 0);
            for (const RidgeNode& r : ridges) ++row_start[r.row + 1];
            for (std::size_t j = 0; j < grid.rows; ++j) row_start[j + 1] += row_start[j];
        } else {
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
    }

    auto nearest = [&](std::size_t from) {
        const Point p = pos(from);
        std::size_t pick = kNone;
        double best = 0;
        // Squares far inside their rounding's margin skip the root.
        const double link_bound = link * link * (1 + 1e-9);
        double bound = link_bound;
        auto consider = [&](std::size_t k) {
            if (visited[k]) return;
            const Point q = pos(k);
            const double dx = q.x - p.x, dy = q.y - p.y;
            if (dx * dx + dy * dy > bound) return;
            const double d = std::hypot(dx, dy);
            if (!(d <= link)) return;
            if (pick == kNone || d < best || (d == best && k < pick)) {
                pick = k;
                best = d;
                bound = std::min(link_bound, d * d * (1 + 1e-9));
            }
        };
        if (!lattice) {
            for (std::size_t k = 0; k < n; ++k) consider(k);
            return pick;
        }
        const auto c0 = static_cast<std::int64_t>(ridges[from].col);
        const auto r0 = static_cast<std::int64_t>(ridges[from].row);
        if (sorted) {
            const auto rows = static_cast<std::int64_t>(grid.rows);
            const std::size_t lo_col = static_cast<std::size_t>(std::max<std::int64_t>(0, c0 - reach));
            const std::size_t hi_col = static_cast<std::size_t>(c0 + reach);
            for (std::int64_t r = std::max<std::int64_t>(0, r0 - reach); r <= std::min(rows - 1, r0 + reach); ++r) {
                const auto b = ridges.begin() + static_cast<std::ptrdiff_t>(row_start[static_cast<std::size_t>(r)]);
                const auto e = ridges.begin() + static_cast<std::ptrdiff_t>(row_start[static_cast<std::size_t>(r) + 1]);
                auto it = std::lower_bound(b, e, lo_col, [](const RidgeNode& q, std::size_t c) { return q.col < c; });
                for (; it != e && it->col <= hi_col; ++it) consider(static_cast<std::size_t>(it - ridges.begin()));
            }
            return pick;
        }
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

namespace {

// Beads of one polygon of a strip region; none when its grid would exceed
// the rule's node limit.
void strip_beads_of(const Region& one, const StripBeadRule& rule, std::vector<Toolpath>& out) {
    const GapGrid grid = size_gap_grid(one, rule.cell);
    if (grid.cols * grid.rows > rule.max_nodes) return;
    // A bead needs two ridge nodes: a grid of one node holds none.
    if (grid.cols * grid.rows < 2) return;
    strip_beads_in(one, grid, rule, out);
}

}  // namespace

std::vector<Toolpath> make_strip_beads(const Region& region, const StripBeadRule& rule) {
    const ReleaseInsideScratch release;
    std::vector<Toolpath> out;
    if (!(rule.cell > 0) || !std::isfinite(rule.cell)) return out;
    // A region of one polygon (as the narrow fill passes them) needs no copy.
    if (region.size() == 1) {
        strip_beads_of(region, rule, out);
        return out;
    }
    for (const Polygon& poly : region) strip_beads_of(Region{poly}, rule, out);
    return out;
}

StripBeadRule thin_wall_rule(Role role, double width, double nozzle) {
    StripBeadRule rule;
    rule.cell = std::max(width / 3, 0.05);
    rule.min_width = narrowest_bead(nozzle);
    rule.max_width = 2.5 * nozzle;
    // Below this the strip is a corner's tip or a rounding sliver.
    rule.drop_below = 0.05;
    rule.role = role;
    // A thin wall has no other print: a thin tube as wide as the plate must
    // still get its bead.
    rule.max_nodes = kMaxThinWallGridNodes;
    return rule;
}

std::vector<Toolpath> make_narrow_skin_fill(const GapFillPlan& plan, const Region& narrow) {
    const ReleaseInsideScratch release;
    std::vector<Toolpath> out;
    if (narrow.empty() || !(plan.width > 0) || !std::isfinite(plan.width)) return out;
    const double w = plan.width;
    for (const Polygon& poly : narrow) {
        const Region one{poly};
        if (offset_region(one, -plan.max_width / 2).empty()) {
            std::vector<Toolpath> beads = make_beads(plan, one);
            if (!beads.empty()) {
                for (Toolpath& t : beads) out.push_back(std::move(t));
                continue;
            }
        }
        // Rings a bead apart from the outside in; what the innermost ring
        // leaves in the middle gets beads, or one small ring of its own
        // (a pin's top would otherwise keep a hole in its centre).
        Region inset = offset_region(one, -w / 2);
        Region middle;
        for (int step = 0; step < 64 && !inset.empty(); ++step) {
            for (const Polygon& p : inset)
                for (const Contour& c : p) {
                    if (c.size() < 3) continue;
                    Polyline loop = c;
                    loop.push_back(c.front());
                    out.push_back(solid_path(std::move(loop), w));
                }
            Region next = offset_region(inset, -w);
            // The middle of every part of the inset that the next ring no
            // longer reaches: one lobe of a piece can end before another.
            for (Polygon& half : offset_region(inset, -w / 2))
                if (next.empty() || overlay_regions(Region{half}, next, BooleanRule::Intersection).empty())
                    middle.push_back(std::move(half));
            inset = std::move(next);
        }
        for (const Polygon& p : middle) {
            const Region piece{p};
            std::vector<Toolpath> beads = make_beads(plan, piece);
            if (beads.empty()) {
                double perimeter = 0;
                for (std::size_t k = 0; k < p[0].size(); ++k) {
                    const Point& a = p[0][k];
                    const Point& b = p[0][(k + 1) % p[0].size()];
                    perimeter += point_distance(a, b);
                }
                // Its inner radius, exact for a disc.
                const double r = perimeter > 0 ? 2 * region_area(piece) / perimeter : 0;
                if (!(r >= kNarrowestGapBead / 2)) continue;
                // No narrower than the nozzle lays: the ring then covers a
                // little more than the middle it closes.
                for (const Polygon& q : offset_region(piece, -r / 2))
                    if (q[0].size() >= 3) {
                        Polyline loop = q[0];
                        loop.push_back(q[0].front());
                        beads.push_back(solid_path(std::move(loop), std::max(r, plan.narrowest)));
                    }
            }
            for (Toolpath& t : beads) out.push_back(std::move(t));
        }
    }
    return out;
}

std::vector<Toolpath> make_gap_fill(const GapFillPlan& plan, const Region& inner, const Region& skin_area) {
    const ReleaseInsideScratch release;
    // A width that is no positive length would open nothing and give beads
    // of negative width.
    if (!(plan.width > 0) || !std::isfinite(plan.width)) return {};
    if (opening_leaves_no_fill(inner, plan)) return {};
    const Region gap = find_gap_region(inner, skin_area, plan.width);
    if (gap.empty()) return {};
    if (plan.variable_width) {
        std::vector<Toolpath> beads = make_beads(plan, gap);
        if (!beads.empty()) return beads;
    }
    return make_gap_loops(gap, plan.width);
}
