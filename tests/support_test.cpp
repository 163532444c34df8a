#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "test_shapes.hpp"

namespace {

using test_shapes::square;

Region unite(std::initializer_list<Region> parts) {
    Region out;
    for (const Region& p : parts) out = overlay_regions(out, p, BooleanRule::Union);
    return out;
}

// Layer outlines from (first layer, last layer, region) pieces.
struct Piece {
    std::size_t from, to;
    Region area;
};
std::vector<Region> stack(std::size_t layers, const std::vector<Piece>& pieces) {
    std::vector<Region> out(layers);
    for (const Piece& p : pieces)
        for (std::size_t l = p.from; l <= p.to && l < layers; ++l)
            out[l] = overlay_regions(out[l], p.area, BooleanRule::Union);
    return out;
}

// Layer outlines from a fixture: "layer", "polygon" and "contour x y x y ..."
// lines; '#' starts a comment.
std::vector<Region> read_outlines(const std::string& path) {
    std::ifstream in(path);
    std::vector<Region> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "layer") {
            out.emplace_back();
        } else if (tag == "polygon" && !out.empty()) {
            out.back().emplace_back();
        } else if (tag == "contour" && !out.empty() && !out.back().empty()) {
            Contour c;
            for (Point p; words >> p.x >> p.y;) c.push_back(p);
            out.back().back().push_back(std::move(c));
        }
    }
    return out;
}

Config support_config(const std::string& pattern = "normal", double density = 0.2) {
    Config cfg = make_default_config();
    cfg.print.support = true;
    cfg.print.support_pattern = pattern;
    cfg.print.support_density = density;
    return cfg;
}

double length(const Toolpath& t) {
    double sum = 0;
    for (std::size_t j = 1; j < t.points.size(); ++j)
        sum += std::hypot(t.points[j].x - t.points[j - 1].x, t.points[j].y - t.points[j - 1].y);
    return sum;
}

// What one layer's list holds: the nodes of its crosses (a horizontal and a
// vertical 1.2 mm stroke through the node), star diameters and anything else
// (branches).
struct Kinds {
    std::vector<Point> nodes;
    std::size_t upright = 0;
    std::vector<const Toolpath*> star;
    std::vector<const Toolpath*> other;
};
Kinds sort_paths(const std::vector<Toolpath>& list) {
    Kinds k;
    for (const Toolpath& t : list) {
        // Lines are laid on a 1 micrometre lattice.
        if (t.points.size() == 2 && std::abs(length(t) - 1.2) < 2e-3) {
            if (t.points[0].y == t.points[1].y)
                k.nodes.push_back({(t.points[0].x + t.points[1].x) / 2, t.points[0].y});
            else if (t.points[0].x == t.points[1].x)
                ++k.upright;
            else
                k.other.push_back(&t);
        } else if (t.points.size() == 2 && std::abs(length(t) - 4.8) < 2e-3) {
            k.star.push_back(&t);
        } else {
            k.other.push_back(&t);
        }
    }
    return k;
}

std::pair<long, long> key(const Point& p) { return {std::lround(p.x * 1000), std::lround(p.y * 1000)}; }

// The lowest and highest layer on which each node has a cross.
std::map<std::pair<long, long>, std::pair<std::size_t, std::size_t>> column_spans(
    const std::vector<std::vector<Toolpath>>& lists) {
    std::map<std::pair<long, long>, std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t l = 0; l < lists.size(); ++l)
        for (const Point& p : sort_paths(lists[l]).nodes) {
            auto [it, fresh] = spans.insert({key(p), {l, l}});
            if (!fresh) {
                it->second.first = std::min(it->second.first, l);
                it->second.second = std::max(it->second.second, l);
            }
        }
    return spans;
}

std::size_t path_count(const std::vector<std::vector<Toolpath>>& lists) {
    std::size_t n = 0;
    for (const auto& l : lists) n += l.size();
    return n;
}

// Every straight piece of a layer's lines, ends rounded to 1 micrometre.
std::vector<Segment> pieces_of(const std::vector<Toolpath>& list) {
    std::vector<Segment> out;
    const auto round_um = [](const Point& p) {
        return Point{std::round(p.x * 1000) / 1000, std::round(p.y * 1000) / 1000};
    };
    for (const Toolpath& t : list)
        for (std::size_t j = 1; j < t.points.size(); ++j)
            out.push_back({round_um(t.points[j - 1]), round_um(t.points[j])});
    return out;
}

// Length laid twice on one layer: pieces on one line whose spans overlap.
double repeated_length(const std::vector<Toolpath>& list) {
    const std::vector<Segment> s = pieces_of(list);
    double repeated = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const double dx = s[i].b.x - s[i].a.x, dy = s[i].b.y - s[i].a.y, len = std::hypot(dx, dy);
            if (len == 0) continue;
            const double ux = dx / len, uy = dy / len;
            // Both ends of j on the line of i (within a micrometre).
            const auto off = [&](const Point& p) { return std::abs((p.x - s[i].a.x) * uy - (p.y - s[i].a.y) * ux); };
            if (off(s[j].a) > 1e-3 || off(s[j].b) > 1e-3) continue;
            const auto along = [&](const Point& p) { return (p.x - s[i].a.x) * ux + (p.y - s[i].a.y) * uy; };
            const double lo = std::max(0.0, std::min(along(s[j].a), along(s[j].b)));
            const double hi = std::min(len, std::max(along(s[j].a), along(s[j].b)));
            if (hi - lo > 1e-3) repeated += hi - lo;
        }
    return repeated;
}

// Whether p of a bead `width` wide lies inside the outline below or within
// half a bead of a support line below.
bool carried_at(const Point& p, double width, const Region& outline_below, const std::vector<Segment>& below) {
    if (is_point_in_region(outline_below, p.x, p.y)) return true;
    for (const Segment& s : below)
        if (measure_segment_distance(p.x, p.y, s.a, s.b) <= 0.5 * width + 1e-6) return true;
    return false;
}

// Length of support laid over nothing: points every 0.1 mm along every line
// above the first layer that carried_at finds carried by nothing.
double uncarried_length(const std::vector<std::vector<Toolpath>>& lists, const std::vector<Region>& outlines) {
    double air = 0;
    for (std::size_t l = 1; l < lists.size(); ++l) {
        const std::vector<Segment> below = pieces_of(lists[l - 1]);
        for (const Toolpath& t : lists[l])
            for (std::size_t j = 1; j < t.points.size(); ++j) {
                const Point a = t.points[j - 1], b = t.points[j];
                const double len = std::hypot(b.x - a.x, b.y - a.y);
                const int n = std::max(1, static_cast<int>(std::ceil(len / 0.1)));
                for (int k = 0; k <= n; ++k) {
                    const double f = static_cast<double>(k) / n;
                    const Point p{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)};
                    if (!carried_at(p, t.width, outlines[l - 1], below)) air += len / (n + 1);
                }
            }
    }
    return air;
}

// The longest stretch of one support path over nothing, by the rule of
// uncarried_length.
double longest_bridge(const std::vector<std::vector<Toolpath>>& lists, const std::vector<Region>& outlines) {
    double longest = 0;
    for (std::size_t l = 1; l < lists.size(); ++l) {
        const std::vector<Segment> below = pieces_of(lists[l - 1]);
        for (const Toolpath& t : lists[l]) {
            double run = 0;
            for (std::size_t j = 1; j < t.points.size(); ++j) {
                const Point a = t.points[j - 1], b = t.points[j];
                const double len = std::hypot(b.x - a.x, b.y - a.y);
                const int n = std::max(1, static_cast<int>(std::ceil(len / 0.1)));
                for (int k = 1; k <= n; ++k) {
                    const double f = static_cast<double>(k) / n;
                    const Point p{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)};
                    run = carried_at(p, t.width, outlines[l - 1], below) ? 0 : run + len / n;
                    longest = std::max(longest, run);
                }
            }
        }
    }
    return longest;
}

// Length of support whose points, every `step` mm along every line, meet
// `where(layer, x, y)`.
template <class Where>
double support_length_where(const std::vector<std::vector<Toolpath>>& lists, double step, Where where) {
    double in = 0;
    for (std::size_t l = 0; l < lists.size(); ++l)
        for (const Toolpath& t : lists[l])
            for (std::size_t j = 1; j < t.points.size(); ++j) {
                const Point a = t.points[j - 1], b = t.points[j];
                const double len = std::hypot(b.x - a.x, b.y - a.y);
                const int n = std::max(1, static_cast<int>(std::ceil(len / step)));
                for (int k = 0; k < n; ++k) {
                    const double f = (k + 0.5) / n;
                    if (where(l, a.x + f * (b.x - a.x), a.y + f * (b.y - a.y))) in += len / n;
                }
            }
    return in;
}

// Length of support inside the outline `down` layers below its own (0: its
// own layer, inside the part; 1: the layer below, on the part's top):
// points every 0.05 mm along every line.
double length_in_outline(const std::vector<std::vector<Toolpath>>& lists, const std::vector<Region>& outlines,
                         std::size_t down = 0) {
    return support_length_where(lists, 0.05, [&](std::size_t l, double x, double y) {
        return l >= down && is_point_in_region(outlines[l - down], x, y);
    });
}

// True when every point of the path lies within `d` of the region's edge:
// a foot of the curtain under a wall line.
bool along_edge(const Toolpath& t, const Region& area, double d) {
    for (const Point& p : t.points) {
        bool near = false;
        for (const Polygon& poly : area)
            for (const Contour& c : poly)
                for (std::size_t j = 0; j < c.size() && !near; ++j)
                    near = measure_segment_distance(p.x, p.y, c[j], c[(j + 1) % c.size()]) <= d;
        if (!near) return false;
    }
    return true;
}

// Whether a lattice coordinate (micrometres) lies on an odd millimetre.
bool on_odd_mm(long k) { return ((k % 2000) + 2000) % 2000 == 1000; }

// Paths above the first layer with no point inside the outline below or
// within half a bead of a support line below.
std::size_t paths_on_nothing(const std::vector<std::vector<Toolpath>>& lists, const std::vector<Region>& outlines) {
    std::size_t n = 0;
    for (std::size_t l = 1; l < lists.size(); ++l) {
        const std::vector<Segment> below = pieces_of(lists[l - 1]);
        for (const Toolpath& t : lists[l]) {
            bool carried = false;
            for (std::size_t j = 1; j < t.points.size() && !carried; ++j) {
                const Point a = t.points[j - 1], b = t.points[j];
                const int m = std::max(1, static_cast<int>(std::ceil(std::hypot(b.x - a.x, b.y - a.y) / 0.1)));
                for (int k = 0; k <= m && !carried; ++k) {
                    const double f = static_cast<double>(k) / m;
                    const Point p{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)};
                    carried = carried_at(p, t.width, outlines[l - 1], below);
                }
            }
            n += !carried;
        }
    }
    return n;
}

// True when the list lays a whole cross (four 0.6 mm arms) around `c`, in
// whatever paths.
bool has_cross(const std::vector<Toolpath>& list, const Point& c) {
    const std::vector<Segment> pieces = pieces_of(list);
    for (double f : {-1.0, -0.5, 0.0, 0.5, 1.0})
        for (const Point& p : {Point{c.x + 0.6 * f, c.y}, Point{c.x, c.y + 0.6 * f}}) {
            bool on = false;
            for (const Segment& s : pieces) on = on || measure_segment_distance(p.x, p.y, s.a, s.b) < 2e-3;
            if (!on) return false;
        }
    return true;
}

// Whether a line of the list passes within `d` of p.
bool passes_near(const std::vector<Toolpath>& list, const Point& p, double d) {
    for (const Segment& s : pieces_of(list))
        if (measure_segment_distance(p.x, p.y, s.a, s.b) <= d) return true;
    return false;
}

// A 10 x 20 mm block (layers 0-23) with a 0.8 mm ledge along x = 50 on
// layers 24-29, and on layers 25-29 a 0.8 x 1 mm tab out of the ledge from
// y = tab_y. The ledge's wall line is laid on layer 22 (under an empty layer)
// and hangs a curtain from there down; the tab's end wall (x = 51.36, laid
// on layer 23) is crowded by it and shorter than the rail grid's step (2.55 mm at density 0.2, lines at 34 + 2.55 k
// in x and y, from the plate box's margin of 6 mm).
std::vector<Region> ledge_with_tab(double tab_y) {
    std::vector<Region> out;
    for (int l = 0; l < 30; ++l) {
        Region r = l < 24 ? square(40, 40, 50, 60) : square(40, 40, 50.8, 60);
        if (l >= 25) r = unite({r, square(50.8, tab_y, 51.6, tab_y + 1.0)});
        out.push_back(r);
    }
    return out;
}

// The connected part of every piece: pieces that touch or cross are one part.
std::vector<std::size_t> touching_parts(const std::vector<Segment>& s) {
    std::vector<std::size_t> part(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) part[i] = i;
    std::function<std::size_t(std::size_t)> root = [&](std::size_t i) {
        return part[i] == i ? i : part[i] = root(part[i]);
    };
    auto side = [](const Point& o, const Point& a, const Point& p) {
        return (a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x);
    };
    for (std::size_t i = 0; i < s.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const bool cross = side(s[i].a, s[i].b, s[j].a) * side(s[i].a, s[i].b, s[j].b) < 0 &&
                               side(s[j].a, s[j].b, s[i].a) * side(s[j].a, s[j].b, s[i].b) < 0;
            const bool touch = measure_segment_distance(s[j].a.x, s[j].a.y, s[i].a, s[i].b) < 1e-6 ||
                               measure_segment_distance(s[j].b.x, s[j].b.y, s[i].a, s[i].b) < 1e-6 ||
                               measure_segment_distance(s[i].a.x, s[i].a.y, s[j].a, s[j].b) < 1e-6 ||
                               measure_segment_distance(s[i].b.x, s[i].b.y, s[j].a, s[j].b) < 1e-6;
            if (cross || touch) part[root(i)] = root(j);
        }
    for (std::size_t i = 0; i < s.size(); ++i) part[i] = root(i);
    return part;
}

// A T: a 10 mm post (layers 0-9) under a 40 mm bar (layers 10-14), and a low
// block (layers 0-3) under the bar's right arm.
std::vector<Region> t_shape() {
    return stack(15, {{0, 9, square(45, 45, 55, 55)},
                      {10, 14, square(30, 45, 70, 55)},
                      {0, 3, square(56, 45, 72, 55)}});
}

const PaintedRegions kNoPaint{};

}  // namespace

TEST(support, off_empty_or_single_layer) {
    struct Case {
        const char* name;
        bool on;
        std::vector<Region> outlines;
        std::size_t lists;
    } cases[] = {
        {"support off", false, t_shape(), 15},
        {"no layers", true, {}, 0},
        {"one layer", true, {square(0, 0, 10, 10)}, 1},
        {"one empty layer", true, {Region{}}, 1},
    };
    for (const Case& c : cases) {
        Config cfg = support_config("tree");
        cfg.print.support = c.on;
        const auto lists = generate_support(cfg, c.outlines, kNoPaint);
        ASSERT_EQ(lists.size(), c.lists) << c.name;
        EXPECT_EQ(path_count(lists), 0u) << c.name;
    }
}

TEST(support, every_path_is_an_open_support_line) {
    for (double infill_width : {0.3, 0.51}) {
        Config cfg = support_config("tree");
        cfg.print.width_infill = infill_width;
        const auto lists = generate_support(cfg, t_shape(), kNoPaint);
        ASSERT_GT(path_count(lists), 0u);
        for (const auto& list : lists)
            for (const Toolpath& t : list) {
                EXPECT_EQ(t.role, Role::Support);
                EXPECT_FALSE(t.closed);
                EXPECT_FALSE(t.z.has_value());
                EXPECT_FALSE(t.widths.has_value());
                EXPECT_EQ(t.width, std::max(infill_width, 0.4));
                EXPECT_EQ(t.width_factor, 1.0);
                EXPECT_EQ(t.speed_factor, 1.0);
                EXPECT_EQ(t.tool, 0);
                EXPECT_GE(t.points.size(), 2u);
            }
    }
}

TEST(support, t_shape_columns_stop_short_of_the_model) {
    const auto lists = generate_support(support_config(), t_shape(), kNoPaint);
    ASSERT_EQ(lists.size(), 15u);
    // Plate cells 2 mm from (24, 40): odd x, even y. Candidates under the
    // bar beyond 0.6 mm of the post: x 31..43 and 57..69, y 46..54, 70 in
    // all; density 0.2 keeps every fifth, 14 nodes.
    // The columns under the bar's walls stand off the cell centres; these
    // are the cells' own.
    auto spans = column_spans(lists);
    std::erase_if(spans, [](const auto& s) { return s.first.first % 2000 != 1000 || s.first.second % 2000 != 0; });
    ASSERT_EQ(spans.size(), 14u);
    for (const auto& [node, span] : spans) {
        const double x = node.first / 1000.0, y = node.second / 1000.0;
        EXPECT_TRUE(x < 44.4 || x > 55.6) << x;
        EXPECT_GT(y, 45);
        EXPECT_LT(y, 55);
        // The bar itself is model and the layer under it stays empty, so
        // the top cross is two layers below it; over the block (top layer
        // 3) the column leaves layer 4 empty and ends at 5; elsewhere it
        // stands on the bed.
        EXPECT_EQ(span.second, 8u) << x;
        EXPECT_EQ(span.first, x > 56 ? 5u : 0u) << x;
    }
    // Every line keeps the outlines' growth (0.276 mm) and half a bead off
    // the post.
    for (std::size_t l = 0; l <= 9; ++l)
        for (const Segment& p : pieces_of(lists[l]))
            for (const Point& q : {p.a, p.b})
                EXPECT_FALSE(q.x > 44.724 && q.x < 55.276 && q.y > 44.724 && q.y < 55.276) << l;
    // Nothing at or above the bar (the nodes' mean lies in the bar, so no
    // star).
    for (std::size_t l = 10; l < 15; ++l) EXPECT_TRUE(lists[l].empty()) << l;
}

TEST(support, columns_reach_the_bed_under_every_node) {
    // Round overhangs: a post of radius 3 (layers 0-9), a disc of radius 10
    // (layers 10-11), then one of radius 11 (layers 12-13), whose nodes
    // stand on a ring outside the first disc.
    auto disc = [](double r) {
        Contour c;
        for (int k = 0; k < 96; ++k) {
            const double a = k * 2 * std::acos(-1.0) / 96;
            c.push_back({50 + r * std::cos(a), 50 + r * std::sin(a)});
        }
        return Region{Polygon{c}};
    };
    struct Case {
        const char* name;
        std::vector<Region> outlines;
        double ring;  // nodes this far from (50, 50) or more belong to the top overhang
    } cases[] = {
        {"widening overhang", stack(14, {{0, 9, disc(3)}, {10, 11, disc(10)}, {12, 13, disc(11)}}), 10.5},
    };
    for (const Case& c : cases)
        for (const char* pattern : {"normal", "tree"}) {
            const auto lists = generate_support(support_config(pattern, 0.9), c.outlines, kNoPaint);
            // The plate cells' columns (centres on even millimetres); those
            // under the walls lean, each cross on the one below.
            auto spans = column_spans(lists);
            std::erase_if(spans, [](const auto& s) { return s.first.first % 2000 != 0 || s.first.second % 2000 != 0; });
            std::size_t top_nodes = 0;
            for (const auto& [node, span] : spans) {
                const double x = node.first / 1000.0, y = node.second / 1000.0;
                top_nodes += std::hypot(x - 50, y - 50) >= c.ring;
                // Every column runs unbroken from its top cross down to the
                // bed (where in tree mode a branch may run on from an arm);
                // under the edge of the part above, a cross keeps only the
                // arms that end half a bead clear of it.
                for (std::size_t l = 0; l <= span.second; ++l) {
                    const bool under_edge =
                        l + 1 < c.outlines.size() && measure_contour_distance(x, y, c.outlines[l + 1]) < 0.6 + 0.26;
                    EXPECT_TRUE(under_edge ? passes_near(lists[l], {x, y}, 1e-3) : has_cross(lists[l], {x, y}))
                        << c.name << " " << pattern << " " << x << "," << y << " layer " << l;
                }
            }
            EXPECT_GT(top_nodes, 0u) << c.name;
        }
}

TEST(support, no_line_runs_inside_the_part) {
    // Columns stand beside a post and a fin on the cells of a coarse grid; a
    // cross's arm must not reach into them however the cells fall.
    auto disc = [](double cx, double cy, double r) {
        Contour c;
        for (int k = 0; k < 64; ++k) {
            const double a = k * 2 * std::acos(-1.0) / 64;
            c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
        }
        return Region{Polygon{c}};
    };
    for (double shift : {0.0, 0.3, 0.7, 1.1})
        for (const char* pattern : {"normal", "tree"}) {
            const std::vector<Region> outlines =
                stack(14, {{0, 9, disc(50 + shift, 50, 3)},
                           {0, 9, square(60 + shift, 40.3, 60.8 + shift, 60)},
                           {10, 13, square(40, 40, 70, 62)}});
            const auto lists = generate_support(support_config(pattern, 0.9), outlines, kNoPaint);
            EXPECT_EQ(length_in_outline(lists, outlines), 0.0) << shift << " " << pattern;
        }
    // A cone on its tip, 60 degrees: each layer's star must keep out of the
    // part on its own layer.
    std::vector<Region> cone;
    for (std::size_t l = 0; l < 60; ++l)
        cone.push_back(disc(100, 100, 5 + 0.28 * std::tan(60 * std::acos(-1.0) / 180) * static_cast<double>(l)));
    EXPECT_EQ(length_in_outline(generate_support(support_config(), cone, kNoPaint), cone), 0.0) << "cone";
}

TEST(support, rails_leave_an_empty_layer_over_the_part) {
    // A 70 degree wedge over a thin rib that ends six layers below it: the
    // rails under the wedge stop one layer over the rib, and no piece of
    // them joins across its top.
    std::vector<Region> outlines;
    for (int l = 0; l < 30; ++l)
        outlines.push_back(l <= 24 ? unite({square(40, 40, 50, 60), square(54.6, 40, 55.4, 60)}) : square(40, 40, 50, 60));
    for (int l = 0; l < 12; ++l)
        outlines.push_back(square(40, 40, 50 + 0.28 * std::tan(70 * std::acos(-1.0) / 180) * (l + 1), 60));
    for (const char* pattern : {"normal", "tree"}) {
        const auto lists = generate_support(support_config(pattern), outlines, kNoPaint);
        ASSERT_GT(path_count(lists), 0u);
        EXPECT_EQ(length_in_outline(lists, outlines, 1), 0.0) << pattern;
        EXPECT_EQ(length_in_outline(lists, outlines), 0.0) << pattern;
    }
}

TEST(support, wall_line_support_stands_on_its_own_mechanism) {
    // Each fixture needs one mechanism: a support line of layer `on[k]`
    // passes through the point, and in `off` none does; `carried`: no
    // support line bridges more than half a bead to what carries it (no
    // empty layer over a part).
    struct Probe {
        std::size_t layer;
        Point at;
    };
    std::vector<Region> block_under_curtain;
    for (int l = 0; l < 23; ++l) {
        Region r = l < 20 ? square(40, 40, 50, 60) : square(40, 40, 50.8, 60);
        block_under_curtain.push_back(l < 10 ? unite({r, square(49, 48, 53, 52)}) : r);
    }
    struct Case {
        const char* name;
        std::vector<Region> outlines;
        std::vector<Probe> on, off;
        bool carried;
    } cases[] = {
        // The tab's end wall crosses no rail line: the middle of it rests on
        // a pillar on the layer below.
        {"short crowded run on a pillar", ledge_with_tab(45.0), {{23, {51.36, 45.5}}, {22, {51.36, 45.5}}}, {}, true},
        // It crosses the rail line y = 46.75 once: that point alone gets a
        // short piece of rail.
        {"lone rail point", ledge_with_tab(46.3), {{23, {51.36, 46.75}}, {22, {51.36, 46.75}}}, {}, true},
        // The ledge's curtain (x = 50.56) reaches the bed beside a block
        // standing under it to layer 9, and stops one empty layer over it.
        {"curtain broken over the part", block_under_curtain,
         {{0, {50.56, 44}}, {10, {50.56, 44}}, {11, {50.56, 50}}}, {{10, {50.56, 50}}, {9, {50.56, 50}}}, false},
    };
    for (const Case& c : cases)
        for (const char* pattern : {"normal", "tree"}) {
            SCOPED_TRACE(std::string(c.name) + " " + pattern);
            const auto lists = generate_support(support_config(pattern), c.outlines, kNoPaint);
            for (const Probe& p : c.on) EXPECT_TRUE(passes_near(lists[p.layer], p.at, 0.05)) << p.layer;
            for (const Probe& p : c.off) EXPECT_FALSE(passes_near(lists[p.layer], p.at, 0.3)) << p.layer;
            EXPECT_EQ(length_in_outline(lists, c.outlines), 0.0);
            EXPECT_EQ(length_in_outline(lists, c.outlines, 1), 0.0);
            EXPECT_EQ(paths_on_nothing(lists, c.outlines), 0u);
            if (c.carried) {
                EXPECT_LT(longest_bridge(lists, c.outlines), 0.4);
            }
        }
}

TEST(support, wall_line_support_keeps_half_a_bead_off_the_part_above) {
    // A leaning ear whose tip thins to a spike: the support samples under
    // its wall, clear of the tip each, move out along the wall's turning
    // normals, and the straight line between two of them cut past the tip
    // on the layer above (1.9 mm of it). No support bead may lie within half
    // a bead of the part on the layer above it: that part's bead would land
    // on it with no gap. The wall over the tip stays carried: the support
    // bends round there rather than stopping.
    const std::vector<Region> outlines = read_outlines(QUORVANE_TEST_DATA "/outlines/ear_tip.txt");
    ASSERT_EQ(outlines.size(), 25u);
    const double half = 0.5 * std::max(make_default_config().print.width_infill, 0.4);
    for (const char* pattern : {"normal", "tree"}) {
        SCOPED_TRACE(pattern);
        const auto lists = generate_support(support_config(pattern), outlines, kNoPaint);
        ASSERT_GT(path_count(lists), 0u);
        const double under = support_length_where(lists, 0.02, [&](std::size_t l, double x, double y) {
            return l + 1 < outlines.size() && (is_point_in_region(outlines[l + 1], x, y) ||
                                               measure_contour_distance(x, y, outlines[l + 1]) < half - 0.02);
        });
        EXPECT_LT(under, 0.1);
        EXPECT_TRUE(passes_near(lists[9], {95.66, 139.77}, 0.3));
    }
}

TEST(support, lines_are_laid_once_and_stand_on_something) {
    // A plain T; a 70 degree overhang at 0.28 mm layers (each layer 0.77 mm
    // wider); a 45
    // degree slope painted to be supported (a band just outside each
    // layer's edge), whose paint reaches every layer below it.
    std::vector<Region> overhang, prism;
    PaintedRegions paint;
    paint.any_paint = true;
    for (std::size_t l = 0; l < 20; ++l) {
        const double z = 0.2 * static_cast<double>(l + 1);
        overhang.push_back(square(40, 40, 50 + 0.28 * std::tan(70 * std::acos(-1.0) / 180) * static_cast<double>(l), 60));
        prism.push_back(square(40, 40, 50 + z, 60));
        paint.support_enforce.push_back(square(50 + z - 0.2, 40, 50 + z + 0.3, 60));
        paint.support_block.push_back(Region{});
    }
    // A 20 x 6 mm slab turned 40 degrees whose long side overhangs at 70
    // degrees from layer 20: its walls cross both rail grid families.
    std::vector<Region> turned;
    const double a = 40 * std::acos(-1.0) / 180, ux = std::cos(a), uy = std::sin(a);
    for (int l = 0; l < 30; ++l) {
        const double w = 6 + (l >= 20 ? 0.28 * std::tan(70 * std::acos(-1.0) / 180) * (l - 19) : 0);
        turned.push_back(Region{{{{50, 50},
                                  {50 + 20 * ux, 50 + 20 * uy},
                                  {50 + 20 * ux - w * uy, 50 + 20 * uy + w * ux},
                                  {50 - w * uy, 50 + w * ux}}}});
    }
    struct Case {
        const char* name;
        std::vector<Region> outlines;
        const PaintedRegions& paint;
    } cases[] = {
        {"T", stack(15, {{0, 9, square(45, 45, 55, 55)}, {10, 14, square(30, 45, 70, 55)}}), kNoPaint},
        {"70 degree overhang", overhang, kNoPaint},
        {"70 degree overhang turned 40 degrees", turned, kNoPaint},
        {"painted 45 degree slope", prism, paint},
    };
    for (const Case& c : cases)
        for (const char* pattern : {"normal", "tree"})
            for (double density : {0.2, 0.9}) {
                SCOPED_TRACE(std::string(c.name) + " " + pattern + " " + std::to_string(density));
                const auto lists = generate_support(support_config(pattern, density), c.outlines, c.paint);
                ASSERT_GT(path_count(lists), 0u);
                // Lines under the walls of neighbouring layers may meet on
                // one layer at an angle, never along a line's length.
                for (std::size_t l = 0; l < lists.size(); ++l) EXPECT_LT(repeated_length(lists[l]), 1.2) << l;
                // Every path rests on something; a line under a wall bridges
                // at most from rail to rail, a rail step (a bead over the
                // density) apart, or across a grid diagonal.
                EXPECT_EQ(paths_on_nothing(lists, c.outlines), 0u);
                const double rail_step = support_config().print.width_infill / density;
                EXPECT_LT(longest_bridge(lists, c.outlines), 1.5 * rail_step);
                // The first layer holds the columns' feet.
                EXPECT_FALSE(sort_paths(lists[0]).nodes.empty());
            }
}

TEST(support, join_layer_lines_cases) {
    using Line = std::vector<Point>;
    const Point c{10, 10};
    std::vector<Line> star, arms;
    for (int s = 0; s < 8; ++s) {
        const double a = s * std::acos(-1.0) / 4;
        const Point tip{c.x + 2.4 * std::cos(a), c.y + 2.4 * std::sin(a)};
        star.push_back(Line({c, tip}));
        star.push_back(Line({tip, c}));
    }
    for (const Point& d : {Point{-0.6, 0}, Point{0.6, 0}, Point{0, -0.6}, Point{0, 0.6}})
        arms.push_back(Line({c, {c.x + d.x, c.y + d.y}}));
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<Line> overlapping, hanging;
    for (int k = 0; k < 50; ++k) overlapping.push_back(Line({{0.1 * k, 0}, {0.1 * k + 1, 0}}));
    for (int k = 0; k < 4; ++k) hanging.push_back(Line({{1.0 * k, 0}, {1.0 * k + 1, 0}}));
    for (int k = 1; k < 4; ++k) hanging.push_back(Line({{1.0 * k, 0}, {k + 0.3, 1}, {k - 0.3, 1}, {1.0 * k, 0}}));
    struct Case {
        const char* name;
        std::vector<Line> in;
        std::size_t paths;
        double length;
    } cases[] = {
        {"nothing", {}, 0, 0},
        {"the same line twice, once reversed", {Line({{0, 0}, {2, 0}}), Line({{2, 0}, {0, 0}})}, 1, 2},
        {"overlapping pieces of one line", {Line({{0, 0}, {2, 0}}), Line({{1, 0}, {3, 0}})}, 1, 3},
        {"a cross of four arms: two straight lines", arms, 2, 2.4},
        {"a chain given backwards", {Line({{2, 2}, {2, 0}}), Line({{0, 0}, {2, 0}})}, 1, 4},
        {"a closed square", {Line({{0, 0}, {1, 0}}), Line({{1, 1}, {1, 0}}), Line({{1, 1}, {0, 1}}),
                              Line({{0, 0}, {0, 1}})}, 1, 4},
        {"a star laid twice over", star, 4, 19.2},
        {"a point", {Line({{1, 1}, {1, 1}})}, 0, 0},
        {"zero-length pieces inside a line", {Line({{0, 0}, {0, 0}, {1, 0}, {1, 0}, {2, 0}})}, 1, 2},
        {"a point that is not a number cuts its line", {Line({{0, 0}, {1, 0}, {nan, nan}, {1, 0}, {2, 0}}),
                                                        Line({{3, 3}, {nan, 3}}), Line({{inf, 0}, {0, 0}})}, 1, 2},
        {"fifty overlapping pieces of one line", overlapping, 1, 5.9},
        {"crossing lines meet nowhere", {Line({{0, 0}, {2, 0}}), Line({{1, -1}, {1, 1}})}, 2, 4},
        {"loops hanging on a line go into its path", hanging, 1, 4 + 3 * (2 * std::hypot(0.3, 1.0) + 0.6)},
        {"an obtuse bend keeps its corner", {Line({{0, 0}, {2, 0}, {4, 1}})}, 1, 2 + std::hypot(2.0, 1.0)},
    };
    for (const Case& k : cases) {
        LayerLines in;
        for (const Line& l : k.in) in.add(l);
        std::vector<Toolpath> out;
        join_layer_lines(in, 0.45, out);
        EXPECT_EQ(out.size(), k.paths) << k.name;
        double total = 0;
        for (const Toolpath& t : out) {
            EXPECT_EQ(t.role, Role::Support) << k.name;
            EXPECT_EQ(t.width, 0.45) << k.name;
            EXPECT_FALSE(t.closed) << k.name;
            for (std::size_t j = 1; j < t.points.size(); ++j)
                total += std::hypot(t.points[j].x - t.points[j - 1].x, t.points[j].y - t.points[j - 1].y);
        }
        EXPECT_NEAR(total, k.length, 1e-2) << k.name;
        EXPECT_EQ(repeated_length(out), 0.0) << k.name;
    }
}

TEST(support, tree_mode_unless_the_pattern_is_exactly_normal) {
    const std::vector<Region> outlines = t_shape();
    const auto normal = generate_support(support_config(), outlines, kNoPaint);
    struct Case {
        std::string pattern;
        bool tree;
    } cases[] = {{"normal", false}, {"Normal", true}, {"normal ", true}, {"tree", true}, {"", true}};
    for (const Case& c : cases) {
        const auto lists = generate_support(support_config(c.pattern), outlines, kNoPaint);
        // Above the first layer both patterns lay the same crosses.
        for (std::size_t l = 1; l < lists.size(); ++l) {
            ASSERT_EQ(lists[l].size(), normal[l].size()) << c.pattern << l;
            for (std::size_t j = 0; j < lists[l].size(); ++j)
                EXPECT_EQ(lists[l][j].points, normal[l][j].points) << c.pattern << l;
        }
        // The first layer holds the columns' feet; in tree mode the branches
        // join them, stepping between neighbouring cell centres, so every
        // piece runs along x, y or a diagonal.
        // Crosses (whole, or cut short by the gap to the part) are no longer
        // than 1.2 mm; a branch is. The curtains under the bar's walls
        // reach the bed too.
        std::size_t longer = 0;
        for (const Toolpath& t : lists[0])
            longer += length(t) > 1.2 + 2e-3 && !along_edge(t, square(30, 45, 70, 55), 0.7);
        EXPECT_EQ(longer == 0, !c.tree) << c.pattern;
        if (!c.tree) {
            // The plate cells' columns that stand on the bed (not those over
            // the block, nor those under the bar's walls, which lean); the
            // grid starts at (24, 39), so cell centres lie on odd x, even y.
            const auto plate_cell = [](long x, long y) { return on_odd_mm(x) && on_odd_mm(y + 1000); };
            std::size_t on_bed = 0, feet = 0;
            for (const auto& [node, span] : column_spans(lists))
                on_bed += span.first == 0 && plate_cell(node.first, node.second);
            for (const Point& p : sort_paths(lists[0]).nodes)
                feet += plate_cell(std::lround(p.x * 1000), std::lround(p.y * 1000));
            EXPECT_EQ(feet, on_bed);
            EXPECT_EQ(on_bed, 7u);
        }
        for (const Segment& p : pieces_of(lists[0])) {
            const double dx = std::abs(p.b.x - p.a.x), dy = std::abs(p.b.y - p.a.y);
            EXPECT_TRUE(dx < 1e-9 || dy < 1e-9 || std::abs(dx - dy) < 1e-6) << dx << " " << dy;
        }
    }
}

TEST(support, closed_hollow_gets_nothing) {
    // A 20 mm box: floor, 2 mm walls up to layer 10, a lid (layers 11-12) on
    // the closed variants; standing on the bed, or raised on a thin post so
    // that the cavity is not over the footprint and branches could leave
    // it. An enforcer is painted inside the cavity at layer 8. Below a raised
    // box the paint reaches down into open air, as paint at layer 2 would;
    // inside the closed cavity it must add nothing.
    auto paint_at = [](std::size_t layer) {
        PaintedRegions paint;
        paint.any_paint = true;
        paint.support_enforce.assign(13, Region{});
        paint.support_block.assign(13, Region{});
        paint.support_enforce[layer] = square(44, 44, 47, 56);
        return paint;
    };
    for (bool lid : {true, false})
        for (bool raised : {false, true}) {
            const std::size_t floor = raised ? 3 : 0;
            std::vector<Piece> pieces{
                {floor, floor + 1, square(40, 40, 60, 60)},
                {floor + 2, 10,
                 overlay_regions(square(40, 40, 60, 60), square(42, 42, 58, 58), BooleanRule::Difference)}};
            if (lid) pieces.push_back({11, 12, square(40, 40, 60, 60)});
            if (raised) pieces.push_back({0, 2, square(52, 48, 56, 52)});
            const std::vector<Region> outlines = stack(13, pieces);
            const auto reference = raised ? generate_support(support_config("tree"), outlines, paint_at(2))
                                          : generate_support(support_config("tree"), outlines, kNoPaint);
            const auto lists = generate_support(support_config("tree"), outlines, paint_at(8));
            const std::string name = std::string(lid ? "closed" : "open") + (raised ? " raised" : "");
            if (lid) {
                for (std::size_t l = 0; l < 13; ++l) EXPECT_EQ(lists[l].size(), reference[l].size()) << name << l;
                if (!raised) {
                    EXPECT_EQ(path_count(lists), 0u) << name;
                }
            } else {
                // Open at the top the same cavity is reachable air.
                EXPECT_GT(path_count(lists), path_count(reference)) << name;
            }
        }
}

TEST(support, density_thins_candidates_by_stride) {
    // A 4 mm post (layers 0-1) and at layer 2 a strip whose cells hold the
    // ten candidates x = 11, 13, ..., 29 at y = 1. Crosses land on layer 0:
    // layer 1 stays empty under the strip.
    const std::vector<Region> outlines =
        stack(3, {{0, 2, square(0, 0, 4, 4)}, {2, 2, square(10, 0.5, 30, 1.5)}});
    struct Case {
        double density;
        std::vector<double> xs;
    } cases[] = {
        {0.0, {11}},
        {0.05, {11}},
        {0.2, {11, 21}},
        {0.5, {11, 15, 19, 23, 27}},
        {1.0, {11, 13, 15, 17, 19, 21, 23, 25, 27}},
        {std::numeric_limits<double>::quiet_NaN(), {11}},
    };
    for (const Case& c : cases) {
        const auto lists = generate_support(support_config("normal", c.density), outlines, kNoPaint);
        // The columns under the strip's walls stand on its edges (y 0.74
        // and 1.26); the thinned candidates are the crosses at y = 1.
        const auto on_cells = [](const std::vector<Point>& nodes) {
            std::vector<double> xs;
            for (const Point& p : nodes)
                if (std::abs(p.y - 1) < 1e-9) xs.push_back(std::round(p.x * 1000) / 1000);
            return xs;
        };
        EXPECT_EQ(on_cells(sort_paths(lists[0]).nodes), c.xs) << c.density;
        EXPECT_TRUE(lists[1].empty()) << c.density;
    }
}

TEST(support, painted_enforcers_and_blockers) {
    // Enforcers: a block (layers 0-9) and paint beside it at layer 8, within
    // the plate grid (6 mm around the outlines); the paint's four candidate
    // cells keep one node.
    const std::vector<Region> block = stack(10, {{0, 9, square(0, 0, 10, 10)}});
    auto painted = [](std::size_t layers, std::size_t at, Region area, bool enforce, bool any = true) {
        PaintedRegions p;
        p.any_paint = any;
        p.support_enforce.assign(layers, Region{});
        p.support_block.assign(layers, Region{});
        (enforce ? p.support_enforce : p.support_block)[at] = std::move(area);
        return p;
    };
    {
        const auto lists = generate_support(support_config(), block,
                                            painted(10, 8, square(11.5, 0, 15.5, 4), true));
        // Every layer up to the paint is an overhang with the same node:
        // one cross per layer down to the bed, and no star (its spokes
        // would reach past the cross below, over air).
        for (std::size_t l = 0; l <= 8; ++l) {
            const Kinds k = sort_paths(lists[l]);
            EXPECT_EQ(k.nodes.size(), 1u) << l;
            EXPECT_EQ(lists[l].size(), 2u) << l;
        }
        EXPECT_TRUE(lists[9].empty());
    }
    for (bool any : {true, false}) {
        // Paint inside the outlines, or paint the painted stage did not flag.
        const Region area = any ? square(2, 2, 8, 8) : square(11.5, 0, 15.5, 4);
        const auto lists = generate_support(support_config(), block, painted(10, 8, area, true, any));
        EXPECT_EQ(path_count(lists), 0u) << any;
    }

    // Blockers over the T's bar, which overhangs at layer 10.
    const std::vector<Region> t = t_shape();
    const std::size_t unpainted = path_count(generate_support(support_config(), t, kNoPaint));
    ASSERT_GT(unpainted, 0u);
    struct Case {
        std::size_t layer;
        bool blocks;
    } cases[] = {{10, true}, {12, true}, {5, false}};
    for (const Case& c : cases) {
        const auto lists =
            generate_support(support_config(), t, painted(15, c.layer, square(28, 43, 72, 57), false));
        EXPECT_EQ(path_count(lists), c.blocks ? 0u : unpainted) << c.layer;
    }
}

TEST(support, branches_run_to_the_roots_or_the_centre_cell) {
    // A T (post layers 0-4, bar 5-7) on the left; on the right a tower
    // (layers 0-11, the top layer). The plate grid runs from (-6, -6) over
    // 68 x 21 cells; its centre cell (34, 10) is at (63, 15).
    struct Case {
        const char* name;
        bool slab;         // a slab under the tower covers its 8 mm reach
        bool centre_block; // a low block over the centre cell
        bool branches;
    } cases[] = {
        {"roots near the tower", false, false, true},
        {"no root: the centre cell", true, false, true},
        {"centre cell under the model: no branch", true, true, false},
    };
    for (const Case& c : cases) {
        std::vector<Piece> pieces{{0, 4, square(0, 10, 10, 20)},
                                  {5, 7, square(0, 10, 30, 20)},
                                  {0, 11, square(100, 13, 104, 17)}};
        if (c.slab) pieces.push_back({0, 1, square(80, 0, 124, 30)});
        else pieces.push_back({0, 0, square(123.5, 0, 124, 30)});  // the same plate box
        if (c.centre_block) pieces.push_back({0, 1, square(55, 0, 71, 30)});
        const auto lists = generate_support(support_config("tree"), stack(12, pieces), kNoPaint);
        // The plate cells' columns (centres on odd millimetres); the columns
        // under the bar's walls stand on their own (their feet are checked
        // by paths_on_nothing below).
        auto spans = column_spans(lists);
        std::erase_if(spans, [](const auto& s) { return !on_odd_mm(s.first.first) || !on_odd_mm(s.first.second); });
        EXPECT_EQ(spans.size(), 10u) << c.name;
        EXPECT_EQ(paths_on_nothing(lists, stack(12, pieces)), 0u) << c.name;
        const std::vector<Segment> first = pieces_of(lists[0]);
        if (!c.branches) {
            // Only the columns' feet: no line longer than a cross's, and a
            // whole cross under every plate cell's column.
            for (const Toolpath& t : lists[0]) {
                if (!along_edge(t, square(0, 10, 30, 20), 0.7)) {
                    EXPECT_LE(length(t), 1.2 + 2e-3) << c.name;
                }
            }
            std::size_t feet = 0;
            for (const Point& p : sort_paths(lists[0]).nodes)
                feet += on_odd_mm(std::lround(p.x * 1000)) && on_odd_mm(std::lround(p.y * 1000));
            EXPECT_EQ(feet, spans.size()) << c.name;
            continue;
        }
        // Every column's foot is joined by the first layer's lines to a root.
        const std::vector<std::size_t> part = touching_parts(first);
        auto is_root = [&](const Point& p) {
            if (c.slab) return std::abs(p.x - 63) < 1e-6 && std::abs(p.y - 15) < 1e-6;
            // The first free cells, row by row, within 8 mm of the tower.
            return std::abs(p.y - 5) < 1e-6 && p.x >= 93 && p.x <= 107;
        };
        for (const auto& [node, span] : spans) {
            const Point centre{node.first / 1000.0, node.second / 1000.0};
            bool reaches = false;
            for (std::size_t i = 0; i < first.size() && !reaches; ++i) {
                if (measure_segment_distance(centre.x, centre.y, first[i].a, first[i].b) > 1e-6) continue;
                for (std::size_t j = 0; j < first.size() && !reaches; ++j)
                    reaches = part[j] == part[i] && (is_root(first[j].a) || is_root(first[j].b));
            }
            EXPECT_TRUE(reaches) << c.name << " " << centre.x << "," << centre.y;
        }
    }
}

TEST(support, star_only_where_its_centre_is_open_air_and_something_carries_it) {
    // Two posts with caps reaching outward: the nodes' mean lies in the air
    // between them. With a block under the gap up to the layer below the
    // caps, the block carries the star; without it the star would hang in
    // the air and is left out.
    for (bool block : {true, false}) {
        std::vector<Piece> pieces{{0, 5, square(0, 0, 6, 6)},
                                  {0, 5, square(24, 0, 30, 6)},
                                  {5, 5, square(-6, 0, 6, 6)},
                                  {5, 5, square(24, 0, 36, 6)}};
        if (block) pieces.push_back({0, 4, square(0, 0, 30, 6)});
        const std::vector<Region> pair = stack(6, pieces);
        const auto lists = generate_support(support_config("normal", 0.9), pair, kNoPaint);
        // The columns under the caps top out on layer 3, under the empty
        // layer 4.
        const Kinds below = sort_paths(lists[3]);
        ASSERT_FALSE(below.nodes.empty()) << block;
        Point mean{0, 0};
        for (const Point& p : below.nodes) {
            mean.x += p.x / static_cast<double>(below.nodes.size());
            mean.y += p.y / static_cast<double>(below.nodes.size());
        }
        const Kinds top = sort_paths(lists[5]);
        EXPECT_TRUE(top.nodes.empty()) << block;
        if (!block) {
            EXPECT_TRUE(lists[5].empty());
            continue;
        }
        // Four diameters through the mean, each laid once.
        ASSERT_EQ(top.star.size(), 4u);
        for (const Toolpath* d : top.star) {
            EXPECT_NEAR((d->points[0].x + d->points[1].x) / 2, mean.x, 1e-3);
            EXPECT_NEAR((d->points[0].y + d->points[1].y) / 2, mean.y, 1e-3);
        }
        EXPECT_EQ(repeated_length(lists[5]), 0.0);
        // The star lies wholly on the block; the lines under the caps' walls
        // span from column to column as bridges, each resting on something.
        std::vector<std::vector<Toolpath>> star_alone{lists[4], {}};
        for (const Toolpath* d : top.star) star_alone[1].push_back(*d);
        EXPECT_EQ(uncarried_length(star_alone, {pair[4], pair[5]}), 0.0);
        EXPECT_EQ(paths_on_nothing(lists, pair), 0u);
    }
    // On the T the mean falls inside the bar: no star.
    for (const auto& l : generate_support(support_config(), t_shape(), kNoPaint))
        EXPECT_TRUE(sort_paths(l).star.empty());
}

TEST(support, an_empty_layer_moves_the_grids_to_take_in_the_origin) {
    // A post with a cap overhanging to one side. The plate grid starts 6 mm
    // before the lowest point: nodes sit on even x from (95, 95), on odd x
    // once an empty layer adds the point (0, 0).
    for (bool empty_top : {false, true}) {
        std::vector<Region> outlines =
            stack(4, {{0, 3, square(101, 101, 105, 111)}, {3, 3, square(101, 101, 111, 111)}});
        if (empty_top) outlines.push_back(Region{});
        const auto lists = generate_support(support_config("normal", 0.9), outlines, kNoPaint);
        ASSERT_EQ(lists.size(), empty_top ? 5u : 4u);
        const Kinds k = sort_paths(lists[1]);
        ASSERT_FALSE(k.nodes.empty());
        for (const Point& p : k.nodes) {
            const long x = std::lround(p.x);
            EXPECT_EQ(p.x, static_cast<double>(x));
            EXPECT_EQ(x % 2, empty_top ? 1 : 0) << p.x;
        }
        EXPECT_TRUE(lists.back().empty());
    }
}

TEST(support, hung_pieces_are_found_from_every_cell_they_cross) {
    // Each piece is filed on layer 1 of a 10 x 10 grid of 1 mm cells from
    // (0, 0); `near` lies within 0.05 mm of it, in a cell that only the
    // piece's crossing (not its end points) reaches.
    struct Case {
        const char* name;
        Point a, b, near;
    } cases[] = {
        {"a slanted piece through a cell's corner", {0.2, 0.2}, {1.2, 1.1}, {1.06, 0.93}},
        {"a long shallow piece", {0.5, 0.5}, {9.5, 1.5}, {4.5, 0.96}},
        {"a piece from beyond the grid", {-30, 2.5}, {30, 2.5}, {5.5, 2.53}},
    };
    for (const Case& c : cases) {
        HungPieces hung({0, 0}, 10, 10);
        hung.file(1, c.a, c.b);
        EXPECT_TRUE(hung.stands(1, c.near)) << c.name;
        EXPECT_FALSE(hung.stands(0, c.near)) << c.name;
        Point best;
        ASSERT_TRUE(hung.nearest(1, c.near, best)) << c.name;
        EXPECT_LE(measure_segment_distance(best.x, best.y, c.a, c.b), 1e-9) << c.name;
    }
}

TEST(support, cell_lookups) {
    SupportGrid g;
    g.origin = {0, 0};
    g.layers = 2;
    g.nx = 2;
    g.ny = 1;
    // Layer 0: model, reachable air. Layer 1: enclosed air, reachable air.
    g.spans = {{0, 1, kModelCell}, {0, 1, kEnclosedCell}};
    g.row_start = {0, 1, 2};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double x, y;
        std::size_t layer;
        bool enclosed, open;
    } cases[] = {
        {"model", 0.5, 0.5, 0, false, false},
        {"reachable", 1.5, 0.5, 0, false, true},
        {"enclosed", 0.5, 0.5, 1, true, false},
        {"layer clamped to the top", 0.5, 0.5, 7, true, false},
        {"left of the grid", -0.1, 0.5, 0, false, true},
        {"past the last column", 2.4, 0.5, 0, false, true},
        {"past the last row", 0.5, 1.2, 0, false, true},
        {"far away saturates", 1e300, 0.5, 1, false, true},
        {"far below saturates", 0.5, -1e300, 1, false, true},
        {"not a number is cell 0", nan, 0.5, 1, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookup_support_cell(g, c.x, c.y, c.layer), c.enclosed) << c.name;
        EXPECT_EQ(test_support_cell(g, c.x, c.y, c.layer), c.open) << c.name;
    }
    for (SupportGrid empty : {SupportGrid{}, [&] {
                                  SupportGrid e = g;
                                  e.layers = 0;
                                  return e;
                              }()}) {
        EXPECT_FALSE(lookup_support_cell(empty, 0.5, 0.5, 0));
        EXPECT_TRUE(test_support_cell(empty, 0.5, 0.5, 0));
    }
}

TEST(support, grid_finds_enclosed_air_and_footprint_components) {
    const std::vector<Region> outlines = stack(
        6, {// A closed 30 mm box, the largest component, with a cavity.
            {0, 1, square(0, 0, 30, 30)},
            {2, 4, overlay_regions(square(0, 0, 30, 30), square(3, 3, 27, 27), BooleanRule::Difference)},
            {5, 5, square(0, 0, 30, 30)},
            // Small: under 41 cells.
            {0, 5, square(50, 0, 52, 2)},
            // A thin L over two layers: many cells, little of its box.
            {0, 1, unite({square(80, 0, 120, 1), square(80, 0, 81, 40)})},
            // A dense slab over two layers.
            {0, 1, square(60, 0, 72, 12)}});
    const SupportGrid g = build_support_grid(make_default_config(), outlines);
    ASSERT_EQ(g.layers, 6u);
    auto solid_at = [&](double x, double y, std::size_t l) {
        const auto ix = static_cast<std::size_t>(std::floor((x - g.origin.x) / 1.2));
        const auto iy = static_cast<std::size_t>(std::floor((y - g.origin.y) / 1.2));
        return support_cell_kind(g, ix, iy, l);
    };
    EXPECT_EQ(solid_at(15, 15, 0), 1);   // the largest stays 1
    EXPECT_EQ(solid_at(1, 15, 3), 1);
    EXPECT_EQ(solid_at(51, 1, 4), 2);    // small
    EXPECT_EQ(solid_at(100, 0.5, 1), 1); // sparse
    EXPECT_EQ(solid_at(80.5, 20, 0), 1);
    EXPECT_EQ(solid_at(66, 6, 1), 2);    // dense
    EXPECT_TRUE(lookup_support_cell(g, 15, 15, 3));   // the cavity
    EXPECT_FALSE(test_support_cell(g, 15, 15, 3));
    EXPECT_TRUE(test_support_cell(g, 40, 15, 3));     // outside, reachable
    EXPECT_TRUE(test_support_cell(g, 66, 6, 3));      // above the slab
    EXPECT_FALSE(test_support_cell(g, 66, 6, 0));
    EXPECT_TRUE(test_support_cell(g, -100, 0, 0));    // off the grid

    // The grid takes in the grown outlines plus 6 mm.
    const double grow = 1.15 * 0.48 * 0.5;
    EXPECT_NEAR(g.origin.x, -grow - 6, 1e-6);
    EXPECT_NEAR(g.origin.y, -grow - 6, 1e-6);
    const SupportGrid none = build_support_grid(make_default_config(), {});
    EXPECT_EQ(none.layers, 0u);
    EXPECT_TRUE(none.spans.empty());
}

// Air joins across layers as well as within one: a cavity whose floor has a
// hole down to the bed is open air, the same cavity with a whole floor is
// closed in, and a pocket open only at its side through a slot is open.
TEST(support, grid_joins_air_through_floors_and_slots) {
    const Region box = square(0, 0, 30, 30);
    const Region ring = overlay_regions(box, square(3, 3, 27, 27), BooleanRule::Difference);
    const Region holed = overlay_regions(box, square(13, 13, 17, 17), BooleanRule::Difference);
    const Region slotted = overlay_regions(ring, square(27, 13, 30, 17), BooleanRule::Difference);
    struct Case {
        const char* name;
        std::vector<Region> outlines;
        bool open;
    } cases[] = {
        {"whole floor", stack(6, {{0, 1, box}, {2, 4, ring}, {5, 5, box}}), false},
        {"holed floor", stack(6, {{0, 1, holed}, {2, 4, ring}, {5, 5, box}}), true},
        {"slot in the wall", stack(6, {{0, 1, box}, {2, 2, ring}, {3, 3, slotted}, {4, 4, ring}, {5, 5, box}}), true},
    };
    for (const Case& c : cases) {
        const SupportGrid g = build_support_grid(make_default_config(), c.outlines);
        EXPECT_EQ(test_support_cell(g, 8, 8, 3), c.open) << c.name;
        EXPECT_EQ(lookup_support_cell(g, 8, 8, 3), !c.open) << c.name;
        EXPECT_TRUE(test_support_cell(g, 40, 8, 3)) << c.name;  // outside the box
    }
}

// Every cell's kind against a plain six-neighbour flood over the cells'
// centres, on stacks with one-cell pieces, pieces meeting only at a corner,
// closed cavities and empty layers.
TEST(support, grid_kinds_match_a_flood_of_every_cell) {
    const Region box = square(0, 0, 12, 12);
    const Region walls = overlay_regions(box, square(2.4, 2.4, 9.6, 9.6), BooleanRule::Difference);
    const Region corner_gap = overlay_regions(walls, square(9.6, 9.6, 12, 12), BooleanRule::Difference);
    const Region dot = square(20, 3, 20.2, 3.2);
    const Region diagonal = unite({square(20, 8, 21, 9), square(21.6, 9.6, 22.6, 10.6)});
    struct Case {
        const char* name;
        std::vector<Region> outlines;
        bool enclosed, secondary;  // what the case must hold, so that it tests them
    } cases[] = {
        {"closed cavity", stack(7, {{0, 1, box}, {2, 4, walls}, {5, 6, box}, {1, 5, dot}, {3, 3, diagonal}}), true, true},
        {"notched walls", stack(6, {{0, 1, box}, {2, 3, corner_gap}, {4, 5, box}, {2, 2, diagonal}}), true, true},
        {"empty layers", stack(5, {{1, 1, walls}, {3, 3, diagonal}}), false, true},
        // Two squares whose cells meet only at one corner: two components.
        {"corner contact", stack(1, {{0, 0, unite({square(0, 0, 5.6, 5.6), square(6, 6, 12, 12)})}}), false, true},
    };
    const Config cfg = make_default_config();
    const double grow = std::min(std::max(cfg.print.extra_extrude, 0.1), 10.0) * cfg.print.width_outer * 0.5;
    for (const Case& c : cases) {
        const SupportGrid g = build_support_grid(cfg, c.outlines);
        const std::size_t nx = static_cast<std::size_t>(g.nx), ny = static_cast<std::size_t>(g.ny), nl = g.layers;
        const auto at = [&](std::size_t x, std::size_t y, std::size_t l) { return (l * ny + y) * nx + x; };
        std::vector<std::uint8_t> kind(nx * ny * nl, 0);  // 1 model, 3 air not yet reached
        for (std::size_t l = 0; l < nl; ++l) {
            const Region grown = offset_region(c.outlines[l], grow);
            for (std::size_t y = 0; y < ny; ++y)
                for (std::size_t x = 0; x < nx; ++x)
                    kind[at(x, y, l)] = is_point_in_region(grown, g.origin.x + 1.2 * (static_cast<double>(x) + 0.5),
                                                           g.origin.y + 1.2 * (static_cast<double>(y) + 0.5))
                                            ? 1
                                            : 3;
        }
        // Flood from the faces: air reached becomes 0; model cells are
        // grouped into components (lowest cell first) while at it.
        std::vector<std::size_t> todo;
        const auto neighbours = [&](std::size_t i, auto&& visit) {
            const std::size_t x = i % nx, y = i / nx % ny, l = i / (nx * ny);
            if (x > 0) visit(i - 1);
            if (x + 1 < nx) visit(i + 1);
            if (y > 0) visit(i - nx);
            if (y + 1 < ny) visit(i + nx);
            if (l > 0) visit(i - nx * ny);
            if (l + 1 < nl) visit(i + nx * ny);
        };
        for (std::size_t i = 0; i < kind.size(); ++i) {
            const std::size_t x = i % nx, y = i / nx % ny, l = i / (nx * ny);
            const bool face = x == 0 || y == 0 || l == 0 || x + 1 == nx || y + 1 == ny || l + 1 == nl;
            if (face && kind[i] == 3) kind[i] = 0, todo.push_back(i);
        }
        while (!todo.empty()) {
            const std::size_t i = todo.back();
            todo.pop_back();
            neighbours(i, [&](std::size_t j) {
                if (kind[j] == 3) kind[j] = 0, todo.push_back(j);
            });
        }
        std::vector<std::vector<std::size_t>> comps;
        std::vector<bool> taken(kind.size(), false);
        for (std::size_t s = 0; s < kind.size(); ++s) {
            if (kind[s] != 1 || taken[s]) continue;
            comps.push_back({s});
            taken[s] = true;
            for (std::size_t k = 0; k < comps.back().size(); ++k)
                neighbours(comps.back()[k], [&](std::size_t j) {
                    if (kind[j] == 1 && !taken[j]) taken[j] = true, comps.back().push_back(j);
                });
        }
        std::stable_sort(comps.begin(), comps.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (std::size_t k = 1; k < comps.size(); ++k) {
            std::size_t lo[3] = {nx, ny, nl}, hi[3] = {0, 0, 0};
            for (std::size_t i : comps[k]) {
                const std::size_t v[3] = {i % nx, i / nx % ny, i / (nx * ny)};
                for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
            }
            const double box_cells = double(hi[0] - lo[0] + 1) * double(hi[1] - lo[1] + 1) * double(hi[2] - lo[2] + 1);
            if (comps[k].size() < 41 || double(comps[k].size()) / box_cells >= 0.22)
                for (std::size_t i : comps[k]) kind[i] = 2;
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kind.size(); ++i)
            wrong += support_cell_kind(g, i % nx, i / nx % ny, i / (nx * ny)) != kind[i];
        EXPECT_EQ(wrong, 0u) << c.name;
        EXPECT_EQ(std::count(kind.begin(), kind.end(), 3) > 0, c.enclosed) << c.name;
        EXPECT_EQ(std::count(kind.begin(), kind.end(), 2) > 0, c.secondary) << c.name;
    }
}

TEST(support, unite_regions_folds_from_the_top) {
    const std::vector<Region> in{square(0, 0, 1, 1), Region{}, square(2, 0, 3, 1), square(0, 0, 3, 1)};
    const std::vector<Region> out = unite_regions(in);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(region_area(out[3]), 3, 1e-9);
    EXPECT_NEAR(region_area(out[2]), 3, 1e-9);
    EXPECT_NEAR(region_area(out[1]), 3, 1e-9);
    EXPECT_NEAR(region_area(out[0]), 3, 1e-9);
    const std::vector<Region> apart = unite_regions({square(0, 0, 1, 1), square(5, 5, 7, 7), Region{}});
    EXPECT_NEAR(region_area(apart[0]), 5, 1e-9);
    EXPECT_NEAR(region_area(apart[1]), 4, 1e-9);
    EXPECT_TRUE(apart[2].empty());
    EXPECT_TRUE(unite_regions({}).empty());
}

TEST(support, extra_extrude_grows_the_outlines_by_at_most_ten) {
    // Past 10 the growth is that of 10, so a hostile value cannot blow up
    // the grid; below it the value still counts.
    auto paths_with = [](double extra) {
        Config cfg = support_config();
        cfg.print.extra_extrude = extra;
        return std::pair{build_support_grid(cfg, t_shape()).origin, generate_support(cfg, t_shape(), kNoPaint)};
    };
    const auto ten = paths_with(10);
    const auto five = paths_with(5);
    EXPECT_LT(ten.first.x, five.first.x);
    for (double extra : {10.5, 1e6, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(extra);
        const auto big = paths_with(extra);
        EXPECT_EQ(big.first.x, ten.first.x);
        EXPECT_EQ(big.first.y, ten.first.y);
        ASSERT_EQ(big.second.size(), ten.second.size());
        for (std::size_t l = 0; l < big.second.size(); ++l) {
            ASSERT_EQ(big.second[l].size(), ten.second[l].size());
            for (std::size_t i = 0; i < big.second[l].size(); ++i)
                EXPECT_EQ(big.second[l][i].points, ten.second[l][i].points);
        }
    }
}

TEST(support, the_ceiling_of_sealed_air_is_noted_as_closed_in) {
    // Layers of a 40 mm square with a 20 mm cavity sealed in by a floor and a
    // ceiling: the ceiling needs support over air support never enters.
    std::vector<Region> outlines;
    for (int l = 0; l < 20; ++l) {
        Region r = square(0, 0, 40, 40);
        if (l >= 3 && l < 12) {
            Contour hole = test_shapes::rect(10, 10, 30, 30);
            std::reverse(hole.begin(), hole.end());
            r[0].push_back(hole);
        }
        outlines.push_back(r);
    }
    SupportGaps gaps;
    const auto lists = generate_support(support_config(), outlines, kNoPaint, &gaps);
    ASSERT_EQ(gaps.enclosed.size(), outlines.size());
    EXPECT_EQ(gaps.enclosed[12], 1) << "the ceiling over the sealed cavity";
    for (std::size_t l = 0; l < outlines.size(); ++l) {
        if (l == 12) continue;
        EXPECT_EQ(gaps.enclosed[l], 0) << l;
    }
    for (const auto& list : lists) EXPECT_TRUE(list.empty());
}
