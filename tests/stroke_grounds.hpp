// The mid-air rule's two grounds built the plain way, as a reference for the
// tests: every stroke offset and united on the clipping library's grid in
// one go, with none of the rule's caches, shortcuts or per-layer reuse.
// Everything is in namespace stroke_grounds.
#pragma once

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include <clipper.hpp>

#include "geom.hpp"
#include "toolpath.hpp"

namespace stroke_grounds {

inline bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A power-of-two scale centred on the work's box, so that every coordinate
// stays below 2^28 grid units and maps back exactly.
struct Snap {
    double cx = 0, cy = 0, s = 1;
    ClipperLib::IntPoint to(const Point& p) const {
        return {static_cast<ClipperLib::cInt>(std::llround((p.x - cx) * s)),
                static_cast<ClipperLib::cInt>(std::llround((p.y - cy) * s))};
    }
    Point from(const ClipperLib::IntPoint& p) const {
        return {static_cast<double>(p.X) / s + cx, static_cast<double>(p.Y) / s + cy};
    }
};

struct Extent {
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    void add(const Point& p) {
        if (!finite(p)) return;
        lo_x = std::min(lo_x, p.x);
        lo_y = std::min(lo_y, p.y);
        hi_x = std::max(hi_x, p.x);
        hi_y = std::max(hi_y, p.y);
    }
    bool empty() const { return !(lo_x <= hi_x); }
};

inline Snap snap_for(const Extent& e, double margin) {
    Snap g;
    if (e.empty()) return g;
    g.cx = e.lo_x / 2 + e.hi_x / 2;
    g.cy = e.lo_y / 2 + e.hi_y / 2;
    const double h = std::max(e.hi_x / 2 - e.lo_x / 2, e.hi_y / 2 - e.lo_y / 2) + std::max(margin, 0.0);
    const int k = h > 0 && std::isfinite(h) ? std::clamp(std::ilogb(h) + 1, -20, 200) : 0;
    g.s = std::ldexp(1.0, 28 - k);
    return g;
}

// A bead to stroke: its centre line, whether it runs back to its start, and
// its width in mm.
struct Bead {
    const std::vector<Point>* points;
    bool closed;
    double width;
};

inline void add_region(const Region& r, const Snap& g, ClipperLib::Paths& out) {
    for (const Polygon& poly : r)
        for (const Contour& c : poly) {
            ClipperLib::Path p;
            p.reserve(c.size());
            for (const Point& pt : c)
                if (finite(pt)) p.push_back(g.to(pt));
            if (p.size() >= 3) out.push_back(std::move(p));
        }
}

inline void collect(const ClipperLib::PolyNode& node, const Snap& g, Region& out) {
    auto ring = [&](const ClipperLib::Path& path) {
        Contour c;
        c.reserve(path.size());
        for (const ClipperLib::IntPoint& p : path) c.push_back(g.from(p));
        return c;
    };
    for (const ClipperLib::PolyNode* outer : node.Childs) {
        Polygon poly;
        poly.reserve(1 + outer->Childs.size());
        poly.push_back(ring(outer->Contour));
        for (const ClipperLib::PolyNode* hole : outer->Childs) poly.push_back(ring(hole->Contour));
        out.push_back(std::move(poly));
        for (const ClipperLib::PolyNode* hole : outer->Childs) collect(*hole, g, out);
    }
}

// The union of the regions and of the beads' strokes (round joins and caps,
// a loop's stroke running back to its first point), in pieces of kArcStep.
inline Region unite_all(const std::vector<const Region*>& regions, std::vector<Bead> beads) {
    std::erase_if(beads, [](const Bead& b) {
        return b.points->size() < 2 || !(b.width > 0) || !std::isfinite(b.width);
    });
    std::vector<const Region*> parts;
    for (const Region* r : regions)
        if (!r->empty()) parts.push_back(r);
    if (beads.empty() && parts.empty()) return {};
    if (beads.empty() && parts.size() == 1) return *parts[0];

    Extent box;
    double margin = 0;
    for (const Region* r : parts)
        for (const Polygon& poly : *r)
            for (const Contour& c : poly)
                for (const Point& p : c) box.add(p);
    for (const Bead& b : beads) {
        for (const Point& p : *b.points) box.add(p);
        margin = std::max(margin, b.width);
    }
    if (box.empty()) return {};
    const Snap g = snap_for(box, margin);

    ClipperLib::Paths all;
    for (const Region* r : parts) add_region(*r, g, all);
    std::sort(beads.begin(), beads.end(), [](const Bead& a, const Bead& b) { return a.width < b.width; });
    // Strokes of one width alone: the library's offset already unites them.
    const bool one_call = parts.empty() && beads.front().width == beads.back().width;
    try {
        for (std::size_t k = 0; k < beads.size();) {
            const double width = beads[k].width;
            const double radius = width / 2 * g.s;
            // Pieces of kArcStep: the library's steps follow from its arc
            // tolerance, the most a piece's chord may stray from the arc.
            const double fine = radius * (1 - std::cos(kArcStep / 2));
            ClipperLib::ClipperOffset co(2.0, fine);
            for (; k < beads.size() && beads[k].width == width; ++k) {
                ClipperLib::Path p;
                p.reserve(beads[k].points->size());
                for (const Point& pt : *beads[k].points)
                    if (finite(pt)) p.push_back(g.to(pt));
                if (p.empty() || radius <= 1.0) continue;
                const bool loop = beads[k].closed && p.size() >= 3;
                co.AddPath(p, ClipperLib::jtRound, loop ? ClipperLib::etClosedLine : ClipperLib::etOpenRound);
            }
            if (one_call) {
                ClipperLib::PolyTree tree;
                co.Execute(tree, radius);
                Region out;
                collect(tree, g, out);
                return out;
            }
            ClipperLib::Paths strokes;
            co.Execute(strokes, radius);
            std::move(strokes.begin(), strokes.end(), std::back_inserter(all));
        }
        if (all.empty()) return {};
        ClipperLib::Clipper c;
        c.AddPaths(all, ClipperLib::ptSubject, true);
        ClipperLib::PolyTree tree;
        if (!c.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero)) return {};
        Region out;
        collect(tree, g, out);
        return out;
    } catch (const ClipperLib::clipperException&) {
        // Coordinates beyond the library's range: nothing can be built.
        return {};
    }
}

inline Bead bead_of(const Toolpath& p) { return Bead{&p.points, p.closed, p.width}; }

// The two grounds of unite_path_strokes.
struct PathGrounds {
    Region first;   // base + first list's Support + second list's Support/Struct
    Region second;  // the first's sources + second list's Outer/Inner/Shape
};

// The base united with the strokes of the paths that carry the next layer,
// closed by `close` and grown by `grow` (see PathGrounds). Only paths of 2 or
// more points count; a stroke is as wide as the path's `width` field alone,
// and a closed path's stroke includes its edge back to the first point.
inline PathGrounds unite_path_strokes(const std::vector<Toolpath>& first, const Region& base,
                                      const std::vector<Toolpath>& second, double grow, double close) {
    const auto is_wall = [](Role r) { return r == Role::Outer || r == Role::Inner || r == Role::Shape; };
    const auto is_carrier = [](Role r) { return r == Role::Support || r == Role::Struct; };
    std::vector<Bead> beads;
    for (const Toolpath& p : first)
        if (p.role == Role::Support) beads.push_back(bead_of(p));
    for (const Toolpath& p : second)
        if (is_carrier(p.role)) beads.push_back(bead_of(p));
    const Region acc = unite_all({&base}, std::move(beads));

    PathGrounds out;
    out.first = offset_with_closing(acc, grow, close);
    beads.clear();
    for (const Toolpath& p : second)
        if (is_wall(p.role)) beads.push_back(bead_of(p));
    const Region walls = unite_all({}, std::move(beads));
    // Nothing added: the same region closed and grown the same way.
    if (walls.empty()) {
        out.second = out.first;
        return out;
    }
    out.second = offset_with_closing(unite_all({&acc, &walls}, {}), grow, close);
    return out;
}

}  // namespace stroke_grounds
