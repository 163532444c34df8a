// The mid-air rule's two grounds built the plain way, as a reference for the
// tests: each stroke drawn by geom's stroke_polyline and united into the
// ground one at a time, in path order, with none of the rule's own stroking
// on the clipping library's grid, its caches, shortcuts or per-layer reuse.
// The two ways agree up to the grid (about a micrometre), far under the
// distances the tests probe at. Everything is in namespace stroke_grounds.
#pragma once

#include <cmath>
#include <vector>

#include "geom.hpp"
#include "toolpath.hpp"

namespace stroke_grounds {

// `acc` united with the stroke of every path that `take` picks by role: as
// wide as the path's `width` field alone, a closed path's stroke running
// back to its first point. Paths of fewer than 2 points or no width count
// for nothing.
template <class Take>
Region fold_strokes(Region acc, const std::vector<Toolpath>& paths, Take take) {
    for (const Toolpath& p : paths) {
        if (!take(p.role) || p.points.size() < 2 || !(p.width > 0) || !std::isfinite(p.width)) continue;
        Polyline line = p.points;
        if (p.closed) line.push_back(line.front());
        acc = overlay_regions(acc, stroke_polyline(line, p.width), BooleanRule::Union);
    }
    return acc;
}

// The two grounds of unite_path_strokes.
struct PathGrounds {
    Region first;   // base + first list's Support + second list's Support/Struct
    Region second;  // the first's sources + second list's Outer/Inner/Shape
};

// The base united with the strokes of the paths that carry the next layer,
// closed by `close` and grown by `grow` (see PathGrounds).
inline PathGrounds unite_path_strokes(const std::vector<Toolpath>& first, const Region& base,
                                      const std::vector<Toolpath>& second, double grow, double close) {
    const auto is_wall = [](Role r) { return r == Role::Outer || r == Role::Inner || r == Role::Shape; };
    const auto is_carrier = [](Role r) { return r == Role::Support || r == Role::Struct; };
    Region acc = fold_strokes(base, first, [](Role r) { return r == Role::Support; });
    acc = fold_strokes(std::move(acc), second, is_carrier);
    PathGrounds out;
    out.first = offset_with_closing(acc, grow, close);
    const Region walls = fold_strokes(acc, second, is_wall);
    // Nothing added: the same region closed and grown the same way.
    if (walls == acc) {
        out.second = out.first;
        return out;
    }
    out.second = offset_with_closing(walls, grow, close);
    return out;
}

}  // namespace stroke_grounds
