// Mesh cutting; see mesh_cut.hpp. The hot loop of a slice: every layer cuts
// every mesh three times, so each stage here is linear in what it visits and
// allocates only per call (the server slices on several threads).
#include "mesh_cut.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "text.hpp"

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// ---------------------------------------------------------------------------
// z-range index

std::size_t slab_of(double v, const ZRangeIndex& ix, std::size_t slabs) {
    double s = (v - ix.z_low) * ix.slabs_per_mm;
    if (!(s > 0)) return 0;  // below the bottom, -inf
    if (s >= static_cast<double>(slabs - 1)) return slabs - 1;
    return static_cast<std::size_t>(s);
}

bool has_range(const Triangle& t) { return t.z_min <= t.z_max; }

// ---------------------------------------------------------------------------
// welding

std::int64_t weld_key(double v) { return saturate<std::int64_t>(round_half_away(v * 1000.0)); }

// Floor division by 16 of a cell key: the block the cell belongs to. Blocks
// of 16 x 16 cells keep most 3 x 3 searches inside one block.
std::int64_t block_of(std::int64_t k) { return k >> 4; }

std::int64_t add_sat(std::int64_t k, int d) {
    if (d > 0 && k == std::numeric_limits<std::int64_t>::max()) return k;
    if (d < 0 && k == std::numeric_limits<std::int64_t>::min()) return k;
    return k + d;
}

// -1, 0 or 1 when the keys differ by at most 1; 2 otherwise.
int key_step(std::int64_t c, std::int64_t k) {
    if (c == k) return 0;
    if (c > k) return static_cast<std::uint64_t>(c) - static_cast<std::uint64_t>(k) == 1 ? 1 : 2;
    return static_cast<std::uint64_t>(k) - static_cast<std::uint64_t>(c) == 1 ? -1 : 2;
}

std::size_t block_hash(std::int64_t bx, std::int64_t by) {
    std::uint64_t h = static_cast<std::uint64_t>(bx) * 0x9E3779B97F4A7C15ull +
                      static_cast<std::uint64_t>(by) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
}

std::size_t find_slot(const PointWelder& w, std::int64_t bx, std::int64_t by) {
    std::size_t mask = w.table.size() - 1;
    std::size_t i = block_hash(bx, by) & mask;
    while (w.table[i].head != kNone && (w.table[i].bx != bx || w.table[i].by != by))
        i = (i + 1) & mask;
    return i;
}

void grow_table(PointWelder& w) {
    std::vector<PointWelder::Slot> old = std::move(w.table);
    w.table.assign(old.size() * 2, PointWelder::Slot{});
    for (const auto& s : old)
        if (s.head != kNone) w.table[find_slot(w, s.bx, s.by)] = s;
}

// Not point_distance: a square root of the squares can differ from hypot in
// the last bit, and the chaining follows this one.
double dist(Point p, Point q) {
    double dx = p.x - q.x, dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
}

// ---------------------------------------------------------------------------
// chaining

// Two chain ends nearer than this are joined across the gap between them.
constexpr double kJoinGap = 0.45;  // mm
constexpr double kStartCell = 0.5;  // mm, the side of a StartGrid cell

// The bits of a segment's start and direction: segments with equal keys
// score alike as continuations of any chain.
std::array<std::uint64_t, 4> same_class_key(Point start, Point dir) {
    return {std::bit_cast<std::uint64_t>(start.x), std::bit_cast<std::uint64_t>(start.y),
            std::bit_cast<std::uint64_t>(dir.x), std::bit_cast<std::uint64_t>(dir.y)};
}

// Open chains waiting to be joined, looked up by the start of their first
// segment on a grid of kStartCell cells (wider than kJoinGap, so every start
// within reach lies in the 3 x 3 cells around a chain end).
struct StartGrid {
    struct Entry {
        std::int64_t kx, ky;
        std::uint32_t chain;
    };
    std::vector<Entry> entries;  // sorted by (kx, ky, chain)
};

std::int64_t grid_key(double v) { return saturate<std::int64_t>(std::floor(v / kStartCell)); }

// Where a loop's canonical form starts: the first of its smallest points
// (by their bits), so copies of one loop that start elsewhere still match.
std::size_t canonical_start(const Contour& loop) {
    auto bits = [](Point p) {
        return std::pair{std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y)};
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < loop.size(); ++i)
        if (bits(loop[i]) < bits(loop[best])) best = i;
    return best;
}

std::uint64_t loop_hash(const Contour& loop, std::size_t from) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ loop.size();
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const Point p = loop[(from + i) % loop.size()];
        for (std::uint64_t v : {std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y)}) {
            h ^= v;
            h *= 0x100000001b3ull;
            h ^= h >> 29;
        }
    }
    return h;
}

bool same_loop(const Contour& a, std::size_t from_a, const Contour& b, std::size_t from_b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Point p = a[(from_a + i) % a.size()], q = b[(from_b + i) % b.size()];
        if (std::bit_cast<std::uint64_t>(p.x) != std::bit_cast<std::uint64_t>(q.x) ||
            std::bit_cast<std::uint64_t>(p.y) != std::bit_cast<std::uint64_t>(q.y))
            return false;
    }
    return true;
}

// Keeps the first of loops that repeat each other point for point, in the
// same direction: shells stacked on each other cut into such copies, and k
// copies of a loop fill what one fills under the non-zero rule, but would
// cost the union about k squared.
std::vector<Contour> drop_repeated_loops(std::vector<Contour> loops, ChainWork* work) {
    if (loops.size() < 2) return loops;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> seen;
    std::vector<std::size_t> start(loops.size());
    std::vector<char> repeat(loops.size(), 0);
    std::size_t repeats = 0;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        start[i] = canonical_start(loops[i]);
        std::vector<std::uint32_t>& bucket = seen[loop_hash(loops[i], start[i])];
        for (std::uint32_t k : bucket)
            if (same_loop(loops[k], start[k], loops[i], start[i])) {
                repeat[i] = 1;
                break;
            }
        if (repeat[i]) ++repeats;
        else bucket.push_back(static_cast<std::uint32_t>(i));
    }
    if (repeats == 0) return loops;
    if (work) work->loops_dropped += repeats;
    std::vector<Contour> kept;
    kept.reserve(loops.size() - repeats);
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (!repeat[i]) kept.push_back(std::move(loops[i]));
    return kept;
}

struct OpenChain {
    std::vector<std::uint32_t> segs;
};

struct RawChain {
    std::vector<std::uint32_t> segs;
    bool closed = false;
    bool absorbed = false;  // appended to another chain
};

// Each segment's ends as numbers of welded points.
struct WeldedEnds {
    std::vector<std::uint32_t> start, end;
    std::size_t points = 0;
};

WeldedEnds weld_segment_ends(const std::vector<CutSegment>& segs) {
    const std::size_t n = segs.size();
    PointWelder welder = make_point_welder(n + 16);
    WeldedEnds ends;
    ends.start.resize(n);
    ends.end.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        ends.start[i] = weld_point(welder, segs[i].start);
        ends.end[i] = weld_point(welder, segs[i].end);
    }
    ends.points = welder.points.size();
    return ends;  // the welder's table goes before chaining
}

Contour loop_of(const std::vector<CutSegment>& segs, const std::vector<std::uint32_t>& c) {
    Contour loop;
    loop.reserve(c.size());
    for (std::uint32_t s : c) loop.push_back(segs[s].start);
    return loop;
}

// Within a row, segments with the same start point and direction score
// alike, so only the first still free one of each such class can win. A walk
// scores one candidate per class, not per segment: shells stacked on each
// other (k copies of every segment) would otherwise cost k per step and k
// squared per point. Classes hold their segments in row order; classes whose
// segments are all used drop out of their row.
struct SegmentClasses {
    std::vector<std::uint32_t> class_row;  // row -> its classes
    std::vector<std::uint32_t> members;    // by row, class, row order
    std::vector<std::uint32_t> class_end, class_cursor;
    // Live classes of a row: live[class_row[e] .. class_row[e] + live_count[e]).
    std::vector<std::uint32_t> live, live_count;
    // A segment's place in its row, for the ties the row order settles.
    std::vector<std::uint32_t> row_pos;
};

SegmentClasses group_segment_classes(const std::vector<CutSegment>& segs, const std::vector<Point>& dir,
                                     const std::vector<std::uint32_t>& row,
                                     const std::vector<std::uint32_t>& by_start, std::size_t welded) {
    const std::size_t n = segs.size();
    SegmentClasses sc;
    std::vector<std::uint32_t>& class_row = sc.class_row;
    class_row.assign(welded + 1, 0);
    std::vector<std::uint32_t> class_first;                // class -> first member in members
    std::vector<std::uint32_t>& members = sc.members;
    members.resize(n);
    {
        std::vector<std::uint32_t> sorted;
        for (std::size_t e = 0; e < welded; ++e) {
            const std::uint32_t b = row[e], end = row[e + 1];
            class_row[e] = static_cast<std::uint32_t>(class_first.size());
            if (end - b == 1) {
                members[b] = by_start[b];
                class_first.push_back(b);
                continue;
            }
            sorted.assign(by_start.begin() + b, by_start.begin() + end);
            std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t p, std::uint32_t q) {
                return same_class_key(segs[p].start, dir[p]) < same_class_key(segs[q].start, dir[q]);
            });
            for (std::uint32_t k = 0; k < sorted.size(); ++k) {
                if (k == 0 || same_class_key(segs[sorted[k]].start, dir[sorted[k]]) !=
                                  same_class_key(segs[sorted[k - 1]].start, dir[sorted[k - 1]]))
                    class_first.push_back(b + k);
                members[b + k] = sorted[k];
            }
        }
        class_row[welded] = static_cast<std::uint32_t>(class_first.size());
    }
    const std::size_t classes = class_first.size();
    class_first.push_back(static_cast<std::uint32_t>(n));
    sc.class_end.resize(classes);
    sc.class_cursor.resize(classes);
    for (std::size_t c = 0; c < classes; ++c) {
        sc.class_cursor[c] = class_first[c];
        sc.class_end[c] = class_first[c + 1];
    }
    sc.live.resize(classes);
    for (std::size_t c = 0; c < classes; ++c) sc.live[c] = static_cast<std::uint32_t>(c);
    sc.live_count.resize(welded);
    for (std::size_t e = 0; e < welded; ++e) sc.live_count[e] = class_row[e + 1] - class_row[e];
    sc.row_pos.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) sc.row_pos[by_start[k]] = k;
    return sc;

}

// The free segment from welded point e that continues segment b best, or
// kNone when none is left there.
std::uint32_t next_segment(SegmentClasses& sc, const std::vector<CutSegment>& segs, const std::vector<Point>& dir,
                           const std::vector<char>& used, std::uint32_t b, std::uint32_t e, ChainWork* work) {
    // The lowest score wins, ties going to the earlier segment in the
    // row; a first free segment whose score is not a number wins
    // outright, as a scan in row order would have it.
    std::uint32_t best = kNone, first_free = kNone;
    double best_score = 0, first_score = 0;
    const std::uint32_t* row_live = sc.live.data() + sc.class_row[e];
    for (std::uint32_t k = 0; k < sc.live_count[e];) {
        const std::uint32_t cl = row_live[k];
        std::uint32_t& at = sc.class_cursor[cl];
        while (at < sc.class_end[cl] && used[sc.members[at]]) ++at;
        if (at == sc.class_end[cl]) {
            sc.live[sc.class_row[e] + k] = row_live[--sc.live_count[e]];
            continue;
        }
        ++k;
        if (work) ++work->candidates_scored;
        const std::uint32_t c = sc.members[at];
        double score = 1000.0 * dist(segs[c].start, segs[b].end) +
                       (1.0 - (dir[c].x * dir[b].x + dir[c].y * dir[b].y));
        if (first_free == kNone || sc.row_pos[c] < sc.row_pos[first_free]) {
            first_free = c;
            first_score = score;
        }
        if (std::isnan(score)) continue;
        if (best == kNone || score < best_score ||
            (score == best_score && sc.row_pos[c] < sc.row_pos[best])) {
            best = c;
            best_score = score;
        }
    }
    if (first_free == kNone) return kNone;
    return std::isnan(first_score) || best == kNone ? first_free : best;
}

// Walks forward from each free segment through the free segment that starts
// at its end, the nearest and straightest first, until the walk comes back
// to its start or finds none.
std::vector<RawChain> walk_chains(const std::vector<CutSegment>& segs, const WeldedEnds& ends, ChainWork* work) {
    const std::size_t n = segs.size();
    const std::vector<std::uint32_t>& s_id = ends.start;
    const std::vector<std::uint32_t>& e_id = ends.end;
    const std::size_t welded = ends.points;

    // Segments by start number, in segment order (compressed rows).
    std::vector<std::uint32_t> row(welded + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++row[s_id[i] + 1];
    for (std::size_t k = 0; k < welded; ++k) row[k + 1] += row[k];
    std::vector<std::uint32_t> by_start(n);
    {
        std::vector<std::uint32_t> fill(row.begin(), row.end() - 1);
        for (std::size_t i = 0; i < n; ++i) by_start[fill[s_id[i]]++] = static_cast<std::uint32_t>(i);
    }

    std::vector<Point> dir(n);
    for (std::size_t i = 0; i < n; ++i) {
        double dx = segs[i].end.x - segs[i].start.x, dy = segs[i].end.y - segs[i].start.y;
        double len = std::sqrt(dx * dx + dy * dy);
        dir[i] = len < 1e-12 ? Point{0, 0} : Point{dx / len, dy / len};
    }

    SegmentClasses sc = group_segment_classes(segs, dir, row, by_start, welded);

    std::vector<char> used(n, 0);
    std::vector<RawChain> chains;
    std::vector<std::uint32_t> chain;
    for (std::size_t i = 0; i < n; ++i) {
        if (used[i]) continue;
        used[i] = 1;
        chain.clear();
        chain.push_back(static_cast<std::uint32_t>(i));
        const std::uint32_t start = s_id[i];
        bool closed = false;
        for (;;) {
            std::uint32_t b = chain.back();
            std::uint32_t e = e_id[b];
            if (e == start) {
                closed = true;
                break;
            }
            const std::uint32_t best = next_segment(sc, segs, dir, used, b, e, work);
            if (best == kNone) break;
            used[best] = 1;
            chain.push_back(best);
        }
        chains.push_back(RawChain{chain, closed, false});
    }
    return chains;
}

// A walk only runs forward, so where a mesh has a hole, the walk that
// starts after the hole stops at the segment some earlier walk started
// from, and the loop falls apart into pieces; pieces of one or two
// segments would then be dropped and take part of the outline with them.
// Open chains that continue each other through a welded point are put
// back together first (closed meshes give no open chain, so nothing
// changes for them).
void rejoin_open_chains(std::vector<RawChain>& chains, const WeldedEnds& ends) {
    const std::vector<std::uint32_t>& s_id = ends.start;
    const std::vector<std::uint32_t>& e_id = ends.end;
    std::vector<std::uint32_t> open_at(ends.points, kNone), next_open(chains.size(), kNone);
    for (std::size_t c = chains.size(); c-- > 0;) {
        if (chains[c].closed) continue;
        std::uint32_t w = s_id[chains[c].segs.front()];
        next_open[c] = open_at[w];
        open_at[w] = static_cast<std::uint32_t>(c);
    }
    for (std::size_t c = 0; c < chains.size(); ++c) {
        RawChain& ch = chains[c];
        if (ch.closed || ch.absorbed) continue;
        for (;;) {
            std::uint32_t e = e_id[ch.segs.back()];
            if (e == s_id[ch.segs.front()]) {
                ch.closed = true;
                break;
            }
            std::uint32_t d = open_at[e];
            while (d != kNone && (d == c || chains[d].absorbed || chains[d].closed)) d = next_open[d];
            if (d == kNone) break;
            chains[d].absorbed = true;
            ch.segs.insert(ch.segs.end(), chains[d].segs.begin(), chains[d].segs.end());
        }
    }
}

// Joining: longest chains first, each extended by the nearest free chain
// that starts within kJoinGap of its end, until it closes.
void join_open_chains(const std::vector<CutSegment>& segs, std::vector<OpenChain>& open,
                      std::vector<Contour>& loops) {
    const std::size_t m = open.size();
    std::vector<std::uint32_t> order(m);
    for (std::size_t j = 0; j < m; ++j) order[j] = static_cast<std::uint32_t>(j);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t p, std::uint32_t q) {
        return open[p].segs.size() > open[q].segs.size();
    });
    StartGrid grid;
    grid.entries.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        Point p = segs[open[j].segs.front()].start;
        grid.entries.push_back({grid_key(p.x), grid_key(p.y), static_cast<std::uint32_t>(j)});
    }
    std::sort(grid.entries.begin(), grid.entries.end(), [](const auto& p, const auto& q) {
        if (p.kx != q.kx) return p.kx < q.kx;
        if (p.ky != q.ky) return p.ky < q.ky;
        return p.chain < q.chain;
    });
    auto less_key = [](const StartGrid::Entry& e, std::pair<std::int64_t, std::int64_t> k) {
        return e.kx != k.first ? e.kx < k.first : e.ky < k.second;
    };
    auto key_less = [](std::pair<std::int64_t, std::int64_t> k, const StartGrid::Entry& e) {
        return k.first != e.kx ? k.first < e.kx : k.second < e.ky;
    };

    std::vector<char> taken(m, 0);
    for (std::uint32_t oi : order) {
        if (taken[oi]) continue;
        taken[oi] = 1;
        std::vector<std::uint32_t> cur = std::move(open[oi].segs);
        for (;;) {
            Point tail = segs[cur.back()].end;
            double gap = dist(tail, segs[cur.front()].start);
            if (gap < kJoinGap) break;
            std::uint32_t found = kNone;
            double found_d = 0;
            std::int64_t kx = grid_key(tail.x), ky = grid_key(tail.y);
            for (int dx = -1; dx <= 1; ++dx) {
                std::int64_t cx = add_sat(kx, dx);
                if (dx != 0 && cx == kx) continue;
                auto lo = std::lower_bound(grid.entries.begin(), grid.entries.end(),
                                           std::pair{cx, add_sat(ky, -1)}, less_key);
                auto hi = std::upper_bound(lo, grid.entries.end(), std::pair{cx, add_sat(ky, 1)},
                                           key_less);
                for (auto it = lo; it != hi; ++it) {
                    if (taken[it->chain]) continue;
                    double d = dist(segs[open[it->chain].segs.front()].start, tail);
                    if (!(d < kJoinGap)) continue;
                    if (found == kNone || d < found_d || (d == found_d && it->chain < found)) {
                        found = it->chain;
                        found_d = d;
                    }
                }
            }
            if (found == kNone || gap <= found_d) break;
            taken[found] = 1;
            cur.insert(cur.end(), open[found].segs.begin(), open[found].segs.end());
        }
        loops.push_back(loop_of(segs, cur));
    }
}

}  // namespace

std::vector<Contour> chain_segments(const std::vector<CutSegment>& segs, ChainWork* work) {
    std::vector<Contour> loops;
    if (segs.empty()) return loops;
    const WeldedEnds ends = weld_segment_ends(segs);
    std::vector<RawChain> chains = walk_chains(segs, ends, work);
    rejoin_open_chains(chains, ends);

    std::vector<OpenChain> open;
    for (RawChain& ch : chains) {
        if (ch.absorbed || ch.segs.size() < 3) continue;
        if (ch.closed)
            loops.push_back(loop_of(segs, ch.segs));
        else
            open.push_back(OpenChain{std::move(ch.segs)});
    }
    if (!open.empty()) join_open_chains(segs, open, loops);
    return drop_repeated_loops(std::move(loops), work);
}

namespace {

Region resolve_simplified(const Region& shapes, double tolerance) {
    Region out;
    std::size_t pos = 0;
    while (auto p = next_simplified_shape(shapes, pos, tolerance)) out.push_back(std::move(*p));
    return out;
}


// The repair's probe: every mesh cut directly at z and united, then simplified.
Region probe_outline(const std::vector<Mesh>& meshes, const std::vector<ZRangeIndex>& indexes,
                     double z, double tolerance) {
    Region acc;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        Region cut = simplify_shapes(trace_loops_at(meshes[i].triangles, indexes[i], z));
        acc = overlay_regions(acc, cut, BooleanRule::Union);
    }
    return resolve_simplified(acc, tolerance);
}

}  // namespace

// ---------------------------------------------------------------------------

ZRangeIndex index_by_z(const std::vector<Triangle>& triangles) {
    ZRangeIndex ix;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    double extent_sum = 0;
    std::size_t ranged = 0, finite = 0;
    for (const Triangle& t : triangles) {
        if (!has_range(t)) continue;
        ++ranged;
        if (std::isfinite(t.z_min)) lo = std::min(lo, t.z_min), hi = std::max(hi, t.z_min);
        if (std::isfinite(t.z_max)) lo = std::min(lo, t.z_max), hi = std::max(hi, t.z_max);
        if (std::isfinite(t.z_min) && std::isfinite(t.z_max)) {
            extent_sum += t.z_max - t.z_min;
            ++finite;
        }
    }
    double span = hi - lo;
    std::size_t slabs = 1;
    ix.z_low = lo <= hi ? lo : 0;
    ix.slabs_per_mm = 0;
    if (ranged > 0 && std::isfinite(span) && span > 0 && std::isfinite(extent_sum)) {
        // Slabs about as tall as a mean triangle, so each triangle sits in one
        // or two of them, but no more slabs than triangles.
        double mean = finite > 0 ? extent_sum / static_cast<double>(finite) : 0;
        double max_slabs = static_cast<double>(std::min<std::size_t>(ranged, std::size_t{1} << 22));
        double height = std::max(mean, span / max_slabs);
        ix.slabs_per_mm = 1.0 / height;
        slabs = static_cast<std::size_t>(std::min(max_slabs, std::floor(span / height))) + 1;
    }
    // Tall triangles sit in many slabs; widen the slabs until the index holds
    // at most about four entries per triangle.
    for (;;) {
        std::uint64_t entries = 0;
        for (const Triangle& t : triangles)
            if (has_range(t)) entries += slab_of(t.z_max, ix, slabs) - slab_of(t.z_min, ix, slabs) + 1;
        if (slabs == 1 || entries <= 4 * static_cast<std::uint64_t>(ranged) + slabs) break;
        slabs = (slabs + 1) / 2;
        ix.slabs_per_mm /= 2;
    }
    ix.starts.assign(slabs + 1, 0);
    for (const Triangle& t : triangles) {
        if (!has_range(t)) continue;
        std::size_t s1 = slab_of(t.z_max, ix, slabs);
        for (std::size_t s = slab_of(t.z_min, ix, slabs); s <= s1; ++s) ++ix.starts[s + 1];
    }
    for (std::size_t s = 0; s < slabs; ++s) ix.starts[s + 1] += ix.starts[s];
    ix.ids.resize(ix.starts[slabs]);
    std::vector<std::uint32_t> fill(ix.starts.begin(), ix.starts.end() - 1);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const Triangle& t = triangles[i];
        if (!has_range(t)) continue;
        std::size_t s1 = slab_of(t.z_max, ix, slabs);
        for (std::size_t s = slab_of(t.z_min, ix, slabs); s <= s1; ++s)
            ix.ids[fill[s]++] = static_cast<std::uint32_t>(i);
    }
    return ix;
}

std::vector<ZRangeIndex> index_meshes_by_z(const std::vector<Mesh>& meshes) {
    std::vector<ZRangeIndex> out;
    out.reserve(meshes.size());
    for (const Mesh& m : meshes) out.push_back(index_by_z(m.triangles));
    return out;
}

std::vector<std::uint32_t> triangles_at(const std::vector<Triangle>& triangles,
                                        const ZRangeIndex& index, double z) {
    std::vector<std::uint32_t> out;
    if (std::isnan(z) || index.starts.size() < 2) return out;
    std::size_t s = slab_of(z, index, index.starts.size() - 1);
    for (std::uint32_t k = index.starts[s]; k < index.starts[s + 1]; ++k) {
        std::uint32_t id = index.ids[k];
        if (id >= triangles.size()) break;  // an index built for another list
        const Triangle& t = triangles[id];
        if (t.z_min <= z && z <= t.z_max) out.push_back(id);
    }
    return out;
}

std::vector<CutSegment> cut_triangles_at(const std::vector<Triangle>& triangles,
                                         std::span<const std::uint32_t> chosen, double z) {
    std::vector<CutSegment> out;
    out.reserve(chosen.size());
    for (std::uint32_t id : chosen) {
        if (id >= triangles.size()) continue;
        const Triangle& t = triangles[id];
        if (t.z_min - 1e-7 > z || z > t.z_max + 1e-7) continue;
        const Vec3* v[3] = {&t.a, &t.b, &t.c};
        bool up = false, down = false;
        CutSegment seg{};
        for (int k = 0; k < 3; ++k) {
            const Vec3& a = *v[k];
            const Vec3& b = *v[(k + 1) % 3];
            bool a_above = a.z > z, b_above = b.z > z;
            if (a_above == b_above) continue;
            Point p{a.x + (b.x - a.x) * (z - a.z) / (b.z - a.z),
                    a.y + (b.y - a.y) * (z - a.z) / (b.z - a.z)};
            if (b_above) {
                seg.end = p;
                up = true;
            } else {
                seg.start = p;
                down = true;
            }
        }
        if (!up || !down) continue;
        // Points that are not finite (from NaN or infinite vertices) would
        // poison the welding grid and the polygon clipping downstream.
        if (!std::isfinite(seg.start.x) || !std::isfinite(seg.start.y) ||
            !std::isfinite(seg.end.x) || !std::isfinite(seg.end.y))
            continue;
        if (std::abs(seg.end.x - seg.start.x) + std::abs(seg.end.y - seg.start.y) > 1e-9)
            out.push_back(seg);
    }
    return out;
}

PointWelder make_point_welder(std::size_t expected_points) {
    PointWelder w;
    std::size_t size = 64;
    while (size < 4 * expected_points) size *= 2;  // a sparse table probes less
    w.table.assign(size, PointWelder::Slot{});
    w.points.reserve(expected_points);
    w.key_x.reserve(expected_points);
    w.key_y.reserve(expected_points);
    w.next.reserve(expected_points);
    return w;
}

std::uint32_t weld_point(PointWelder& w, Point p) {
    if (w.table.empty()) w = make_point_welder(0);
    const std::int64_t kx = weld_key(p.x), ky = weld_key(p.y);
    const std::int64_t own_bx = block_of(kx), own_by = block_of(ky);
    std::size_t own_slot = SIZE_MAX;  // found while searching, reused to store
    if (!w.points.empty()) {
        std::uint32_t best = kNone;
        int best_rank = 9;
        const std::int64_t bx0 = block_of(add_sat(kx, -1)), bx1 = block_of(add_sat(kx, 1));
        const std::int64_t by0 = block_of(add_sat(ky, -1)), by1 = block_of(add_sat(ky, 1));
        for (std::int64_t bx = bx0;; ++bx) {
            for (std::int64_t by = by0;; ++by) {
                std::size_t at = find_slot(w, bx, by);
                if (bx == own_bx && by == own_by) own_slot = at;
                const PointWelder::Slot& slot = w.table[at];
                for (std::uint32_t id = slot.head; id != kNone; id = w.next[id]) {
                    int sx = key_step(w.key_x[id], kx), sy = key_step(w.key_y[id], ky);
                    if (sx == 2 || sy == 2) continue;
                    // The cell search runs dx outer, dy inner, each -1..1, and
                    // within a cell in stored (ascending) order.
                    int rank = (sx + 1) * 3 + (sy + 1);
                    if (rank > best_rank || (rank == best_rank && id > best)) continue;
                    const Point q = w.points[id];
                    double dx = p.x - q.x, dy = p.y - q.y;
                    if (dx * dx + dy * dy < 4e-6) {
                        best = id;
                        best_rank = rank;
                    }
                }
                if (by == by1) break;
            }
            if (bx == bx1) break;
        }
        if (best != kNone) return best;
    }
    const auto id = static_cast<std::uint32_t>(w.points.size());
    w.points.push_back(p);
    w.key_x.push_back(kx);
    w.key_y.push_back(ky);
    std::size_t i = own_slot != SIZE_MAX ? own_slot : find_slot(w, own_bx, own_by);
    if (w.table[i].head == kNone) {
        if ((w.blocks + 1) * 2 > w.table.size()) {
            grow_table(w);
            i = find_slot(w, own_bx, own_by);
        }
        w.table[i].bx = own_bx;
        w.table[i].by = own_by;
        ++w.blocks;
    }
    w.next.push_back(w.table[i].head);
    w.table[i].head = id;
    return id;
}

std::vector<Contour> trace_loops_at(const std::vector<Triangle>& triangles,
                                    const ZRangeIndex& index, double z) {
    std::vector<std::uint32_t> chosen = triangles_at(triangles, index, z);
    return chain_segments(cut_triangles_at(triangles, chosen, z));
}

std::optional<Polygon> next_simplified_shape(const Region& shapes, std::size_t& pos,
                                             double tolerance) {
    while (pos < shapes.size()) {
        const Polygon& poly = shapes[pos++];
        Polygon kept;
        for (const Contour& c : poly) {
            Contour s = simplify_polyline(c, tolerance);
            if (s.size() >= 3) kept.push_back(std::move(s));
        }
        if (!kept.empty()) return kept;
    }
    return std::nullopt;
}

Region cut_mesh_at(const std::vector<Triangle>& triangles, const ZRangeIndex& index,
                   double tolerance, double z) {
    if (z <= 1e-6) return {};
    return resolve_simplified(simplify_shapes(trace_loops_at(triangles, index, z)), tolerance);
}

namespace {

template <class Cut>
Region best_of_three(Cut cut, double z, double h) {
    Region mid = cut(z);
    double low_z = z - 0.35 * h;
    if (!(low_z > 1e-5)) low_z = 1e-5;
    Region low = cut(low_z);
    Region high = cut(z + 0.35 * h);
    const double a_mid = region_area(mid);
    if (a_mid > 1.0 && a_mid >= 0.85 * std::min(region_area(low), region_area(high))) return mid;
    Region u = overlay_regions(overlay_regions(mid, low, BooleanRule::Union), high,
                               BooleanRule::Union);
    if (region_area(u) > a_mid) return u;
    return mid;
}

}  // namespace

Region cut_layer_best_of_three(const std::vector<Triangle>& triangles,
                               const ZRangeIndex& index, double z, double h, double tolerance) {
    return best_of_three(
        [&](double at) { return cut_mesh_at(triangles, index, tolerance, at); }, z, h);
}

Region cut_objects_at(const std::vector<Mesh>& meshes, const Config& config, double z,
                      double h) {
    return cut_objects_at(meshes, index_meshes_by_z(meshes), config, z, h);
}

Region cut_objects_at(const std::vector<Mesh>& meshes, const std::vector<ZRangeIndex>& indexes,
                      const Config& config, double z, double h) {
    if (indexes.size() != meshes.size()) return cut_objects_at(meshes, config, z, h);
    Region acc;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        Region cut = cut_layer_best_of_three(meshes[i].triangles, indexes[i], z, h,
                                             config.print.simplify);
        if (acc.empty())
            acc = std::move(cut);  // a union with an empty region is a plain copy
        else
            acc = overlay_regions(acc, cut, BooleanRule::Union);
    }
    return acc;
}

std::vector<Region> cut_layer_outlines(const std::vector<Mesh>& meshes,
                                       const std::vector<ZRangeIndex>& indexes,
                                       const Config& config, const std::vector<double>& tops) {
    return std::move(*cut_layer_outlines(meshes, indexes, config, tops, SliceDeadline{}));
}

Result<std::vector<Region>> cut_layer_outlines(const std::vector<Mesh>& meshes,
                                               const std::vector<ZRangeIndex>& indexes,
                                               const Config& config,
                                               const std::vector<double>& tops,
                                               const SliceDeadline& deadline) {
    if (indexes.size() != meshes.size())
        return cut_layer_outlines(meshes, index_meshes_by_z(meshes), config, tops, deadline);
    std::vector<Region> out;
    out.reserve(tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (Status s = check_deadline(deadline); !s) return s.take_error();
        double h = i == 0 ? tops[0] : tops[i] - tops[i - 1];
        out.push_back(cut_objects_at(meshes, indexes, config, tops[i] - h / 2, h));
    }
    return out;
}

void repair_layer_outlines(std::vector<Region>& outlines, const std::vector<Mesh>& meshes,
                           const std::vector<ZRangeIndex>& indexes,
                           const std::vector<double>& tops, double layer_height,
                           double tolerance) {
    (void)repair_layer_outlines(outlines, meshes, indexes, tops, layer_height, tolerance,
                                SliceDeadline{});
}

Status repair_layer_outlines(std::vector<Region>& outlines, const std::vector<Mesh>& meshes,
                             const std::vector<ZRangeIndex>& indexes,
                             const std::vector<double>& tops, double layer_height,
                             double tolerance, const SliceDeadline& deadline) {
    const std::size_t n = std::min(outlines.size(), tops.size());
    if (n < 3) return {};
    if (indexes.size() != meshes.size())
        return repair_layer_outlines(outlines, meshes, index_meshes_by_z(meshes), tops,
                                     layer_height, tolerance, deadline);
    static constexpr double kOffsets[] = {0, 0.03, -0.03, 0.06, -0.06, 0.1, -0.1, 0.16, -0.16};
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const double a_prev = region_area(outlines[i - 1]);
            const double a_next = region_area(outlines[i + 1]);
            const double a_i = region_area(outlines[i]);
            const double lo = nan_min(a_prev, a_next);
            const double top = 1.4 * nan_max(a_prev, a_next);
            const bool empty = outlines[i].empty();
            if (!empty && !(a_i < 2.0 && lo > 15.0)) continue;

            Region best = empty ? Region{} : outlines[i];
            double best_area = empty ? 0.0 : a_i;
            bool taken = false;
            for (double o : kOffsets) {
                if (Status s = check_deadline(deadline); !s) return s;
                double z = tops[i] - layer_height / 2 + o;
                if (!(z > 0)) continue;
                Region probe = probe_outline(meshes, indexes, z, tolerance);
                if (probe.empty()) continue;
                double a_p = region_area(probe);
                if (a_p > best_area && (a_p <= top || top <= 15.0)) {
                    best = std::move(probe);
                    best_area = a_p;
                    taken = true;
                    if (lo <= 15.0 || a_p >= 0.8 * lo) break;
                }
            }
            if (empty && lo > 15.0)
                outlines[i] = overlay_regions(outlines[i - 1], outlines[i + 1], BooleanRule::Union);
            else if (taken)
                outlines[i] = std::move(best);
        }
    }
    return {};
}
