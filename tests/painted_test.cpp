#include "painted.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>

#include <zip.h>

#include "infill.hpp"
#include "mesh_cut.hpp"
#include "mesh.hpp"
#include "pipeline.hpp"
#include "platform.hpp"
#include "profile.hpp"
#include "slicer.hpp"
#include "test_shapes.hpp"
#include "test_support.hpp"

namespace {

using test_shapes::add_quad;
using test_shapes::box;
using test_shapes::square;

Mesh with_blank_paint(Mesh m) {
    m.paint.assign(m.triangles.size(), FacetPaint{});
    return m;
}

// A closed faceted ball, enough facets for many bands per layer.
Mesh ball(double cx, double cy, double r, int rings, int segments) {
    Mesh m;
    auto at = [&](int i, int j) {
        const double phi = std::numbers::pi * i / rings, theta = 2 * std::numbers::pi * j / segments;
        return Vec3{cx + r * std::sin(phi) * std::cos(theta), cy + r * std::sin(phi) * std::sin(theta),
                    r - r * std::cos(phi)};
    };
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < segments; ++j) add_quad(m, at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
    return m;
}

struct Extent {
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
};

Extent extent_of(const Region& r) {
    Extent e;
    for (const Polygon& p : r)
        for (const Contour& c : p)
            for (const Point& q : c) {
                e.min_x = std::min(e.min_x, q.x);
                e.max_x = std::max(e.max_x, q.x);
                e.min_y = std::min(e.min_y, q.y);
                e.max_y = std::max(e.max_y, q.y);
            }
    return e;
}

std::vector<double> tops_from(double first, double step, std::size_t n) {
    std::vector<double> tops;
    for (std::size_t i = 0; i < n; ++i) tops.push_back(first + step * static_cast<double>(i));
    return tops;
}

// The stage as plainly as it can be put: per layer top, per mesh, per
// channel, every marked triangle crossing the top cut and its segments
// banded and united one at a time.
PaintedRegions reference_painted(const std::vector<Mesh>& meshes, const std::vector<double>& tops,
                                 double width_outer) {
    PaintedRegions out;
    std::uint8_t top_color = 0;
    for (const Mesh& m : meshes)
        if (m.paint.size() == m.triangles.size())
            for (const FacetPaint& p : m.paint) {
                out.any_paint |= p.support_enforce || p.support_block || p.color || p.seam == 1;
                top_color = std::max(top_color, p.color);
            }
    if (!out.any_paint) return out;
    const std::size_t n = tops.size();
    out.support_enforce.assign(n, {});
    out.support_block.assign(n, {});
    out.seam.assign(n, {});
    out.colors.assign(top_color + 1u, std::vector<Region>(n));
    const double w = 2 * std::max(width_outer, 0.3);
    for (std::size_t L = 0; L < n; ++L) {
        const double z = tops[L];
        for (const Mesh& m : meshes) {
            if (m.paint.size() != m.triangles.size()) continue;
            auto channel = [&](Region& acc, const std::function<bool(const FacetPaint&)>& marked) {
                std::vector<std::uint32_t> chosen;
                for (std::uint32_t t = 0; t < m.triangles.size(); ++t)
                    if (m.triangles[t].z_min <= z && z <= m.triangles[t].z_max && marked(m.paint[t]))
                        chosen.push_back(t);
                for (const CutSegment& s : cut_triangles_at(m.triangles, chosen, z)) {
                    Region band = stroke_polyline({s.start, s.end}, w);
                    if (!band.empty()) acc = overlay_regions(acc, band, BooleanRule::Union);
                }
            };
            channel(out.support_enforce[L], [](const FacetPaint& p) { return p.support_enforce != 0; });
            channel(out.support_block[L], [](const FacetPaint& p) { return p.support_block != 0; });
            channel(out.seam[L], [](const FacetPaint& p) { return p.seam != 0; });
            for (std::size_t c = 1; c <= top_color; ++c)
                channel(out.colors[c][L], [c](const FacetPaint& p) { return p.color == c; });
        }
    }
    return out;
}

// The same set: what lies in one and not the other is snapping dust,
// slivers thinner than a micrometre along the edges.
bool same_set(const Region& a, const Region& b) {
    const Region only_a = overlay_regions(a, b, BooleanRule::Difference);
    const Region only_b = overlay_regions(b, a, BooleanRule::Difference);
    return offset_region(only_a, -0.0005).empty() && offset_region(only_b, -0.0005).empty();
}

bool same_sets(const std::vector<Region>& a, const std::vector<Region>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_set(a[i], b[i])) return false;
    return true;
}

bool same_regions(const PaintedRegions& a, const PaintedRegions& b) {
    if (a.any_paint != b.any_paint || a.colors.size() != b.colors.size()) return false;
    for (std::size_t c = 0; c < a.colors.size(); ++c)
        if (!same_sets(a.colors[c], b.colors[c])) return false;
    return same_sets(a.support_enforce, b.support_enforce) && same_sets(a.support_block, b.support_block) &&
           same_sets(a.seam, b.seam);
}

bool all_empty(const std::vector<Region>& layers) {
    for (const Region& r : layers)
        if (!r.empty()) return false;
    return true;
}

Toolpath path_of(std::vector<Point> pts, Role role = Role::Outer, std::uint8_t tool = 0) {
    Toolpath t;
    t.points = std::move(pts);
    t.role = role;
    t.tool = tool;
    return t;
}

// A 3MF archive in memory holding one model entry.
std::string zip_model(const std::string& xml) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_source_keep(buffer);
    zip_source_t* src = zip_source_buffer(za, xml.data(), xml.size(), 0);
    zip_file_add(za, "3D/3dmodel.model", src, ZIP_FL_ENC_UTF_8);
    zip_close(za);
    std::string bytes;
    zip_source_open(buffer);
    char chunk[4096];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(n));
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

// The stage without the meshes' indexes (it builds its own) or the layer
// outlines.
PaintedRegions build_painted_regions(const std::vector<Mesh>& printed, const std::vector<double>& tops,
                                     double width_outer) {
    return ::build_painted_regions(printed, {}, tops, {}, width_outer);
}

// 3MF bytes read the way a model file is read.
Result<Model3mf> read_3mf_bytes(const std::string& bytes) {
    const test_support::TempDir dir("quorvane-painted");
    const std::string path = dir / "model.3mf";
    EXPECT_TRUE(write_file(path, bytes).ok()) << path;
    return read_3mf(path);
}

// A 3MF archive of the objects as a user's editor writes them: one object
// element per mesh, each triangle with its paint attributes.
std::string painted_3mf(const std::vector<Mesh>& objects) {
    std::string xml = "<?xml version=\"1.0\"?><model unit=\"millimeter\"><resources>";
    for (std::size_t o = 0; o < objects.size(); ++o) {
        const Mesh& m = objects[o];
        std::string verts, tris;
        for (std::size_t t = 0; t < m.triangles.size(); ++t) {
            const Triangle& f = m.triangles[t];
            for (const Vec3* v : {&f.a, &f.b, &f.c})
                verts += "<vertex x=\"" + std::to_string(v->x) + "\" y=\"" + std::to_string(v->y) + "\" z=\"" +
                         std::to_string(v->z) + "\"/>";
            tris += "<triangle v1=\"" + std::to_string(3 * t) + "\" v2=\"" + std::to_string(3 * t + 1) +
                    "\" v3=\"" + std::to_string(3 * t + 2) + "\"";
            if (t < m.paint.size()) {
                const FacetPaint& p = m.paint[t];
                if (p.color) tris += " paint_color=\"" + std::to_string(p.color) + "\"";
                if (p.support_enforce) tris += " paint_supports=\"1\"";
                if (p.support_block) tris += " paint_supports=\"2\"";
                if (p.seam) tris += " paint_seam=\"1\"";
            }
            tris += "/>";
        }
        xml += "<object id=\"" + std::to_string(o + 1) + "\"><mesh><vertices>" + verts + "</vertices><triangles>" +
               tris + "</triangles></mesh></object>";
    }
    return zip_model(xml + "</resources></model>");
}

// One extruding move of a written file, at the layer height it prints.
struct Bead {
    double z;
    std::string feature;
    int tool;
    Point from, to;
};

// The extruding moves of a G-code text in order, each with the tool that
// prints it (from the tool-change comments) and its feature; arcs count from
// their start to their end.
std::vector<Bead> beads_of(const std::string& gcode) {
    std::vector<Bead> out;
    double z = 0;
    int tool = 0;
    std::string feature;
    Point at{0, 0};
    std::size_t pos = 0;
    while (pos < gcode.size()) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string::npos) end = gcode.size();
        const std::string line = gcode.substr(pos, end - pos);
        pos = end + 1;
        auto value = [&](char key, double& v) {
            for (std::size_t k = line.find(' '); k != std::string::npos; k = line.find(' ', k + 1))
                if (k + 1 < line.size() && line[k + 1] == key) {
                    v = std::atof(line.c_str() + k + 2);
                    return true;
                }
            return false;
        };
        if (line.rfind("; Z_HEIGHT: ", 0) == 0) z = std::atof(line.c_str() + 12);
        else if (z == 0) continue;  // the start sequence's priming
        else if (line.rfind("; FEATURE: ", 0) == 0) feature = line.substr(11);
        else if (line.rfind("; TOOL_CHANGE ", 0) == 0) tool = std::atoi(line.c_str() + line.find("-> ") + 3);
        else if (line.rfind("G1 ", 0) == 0 || line.rfind("G2 ", 0) == 0 || line.rfind("G3 ", 0) == 0 ||
                 line.rfind("G0 ", 0) == 0) {
            Point to = at;
            double e = 0;
            value('X', to.x);
            value('Y', to.y);
            const bool extrudes = value('E', e) && e > 0 && line[1] != '0';
            if (extrudes && !(to == at)) out.push_back({z, feature, tool, at, to});
            at = to;
        }
    }
    return out;
}

double length_of(const std::vector<Bead>& beads, const std::function<bool(const Bead&)>& keep) {
    double sum = 0;
    for (const Bead& b : beads)
        if (keep(b)) sum += std::hypot(b.to.x - b.from.x, b.to.y - b.from.y);
    return sum;
}

std::vector<Bead> slice_painted(const std::vector<Mesh>& objects, const Config& config) {
    auto model = read_3mf_bytes(painted_3mf(objects));
    EXPECT_TRUE(model.ok()) << model.error();
    if (!model.ok()) return {};
    Result<SliceOutput> out = slice_plate(config, std::move(model->objects), "painted", {});
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? beads_of(out->gcode) : std::vector<Bead>{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Painted stage

TEST(painted, no_paint_means_nothing_painted) {
    Mesh marked_but_mismatched = box(0, 0, 0, 10, 10, 10);
    marked_but_mismatched.paint.assign(3, FacetPaint{1, 1, 1, 4});
    Mesh seam_two = with_blank_paint(box(0, 0, 0, 10, 10, 10));
    seam_two.paint[2].seam = 2;  // only a seam mark of 1 switches painting on
    struct Case {
        const char* name;
        std::vector<Mesh> meshes;
    };
    std::vector<Case> cases;
    cases.push_back({"no mesh", {}});
    cases.push_back({"empty paint list", {box(0, 0, 0, 10, 10, 10)}});
    cases.push_back({"all marks zero", {with_blank_paint(box(0, 0, 0, 10, 10, 10))}});
    cases.push_back({"paint list of the wrong length", {marked_but_mismatched}});
    cases.push_back({"seam mark 2", {seam_two}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaintedRegions p = build_painted_regions(c.meshes, tops_from(0.2, 0.2, 10), 0.48);
        EXPECT_FALSE(p.any_paint);
        EXPECT_TRUE(p.support_enforce.empty() && p.support_block.empty() && p.seam.empty() &&
                    p.colors.empty());
        std::vector<Toolpath> paths{path_of({{5, 5}}), path_of({{1, 1}, {2, 2}}, Role::Sparse, 3)};
        apply_paint_tools(p, 0, paths);
        EXPECT_EQ(paths[0].tool, 0);
        EXPECT_EQ(paths[1].tool, 3);
    }
}

TEST(painted, one_seam_facet_fills_every_list) {
    Mesh m = with_blank_paint(box(0, 0, 0, 10, 10, 10));
    m.paint[2].seam = 1;  // a front triangle, 0 <= z <= 10
    const std::vector<double> tops = tops_from(2, 4, 4);  // 2, 6, 10, 14
    PaintedRegions p = build_painted_regions({m}, tops, 0.48);
    ASSERT_TRUE(p.any_paint);
    EXPECT_EQ(p.support_enforce.size(), 4u);
    EXPECT_EQ(p.support_block.size(), 4u);
    ASSERT_EQ(p.seam.size(), 4u);
    ASSERT_EQ(p.colors.size(), 1u);
    EXPECT_EQ(p.colors[0].size(), 4u);
    EXPECT_TRUE(all_empty(p.support_enforce) && all_empty(p.support_block) && all_empty(p.colors[0]));
    // Layers 0 and 1 cross the facet; the top at 10 meets only its edge.
    EXPECT_FALSE(p.seam[0].empty());
    EXPECT_FALSE(p.seam[1].empty());
    EXPECT_TRUE(p.seam[2].empty());
    EXPECT_TRUE(p.seam[3].empty());
    // The triangle's cut at z runs along y = 0 from x = z to x = 10.
    Extent e = extent_of(p.seam[1]);
    EXPECT_NEAR(e.min_x, 6 - 0.48, 1e-6);
    EXPECT_NEAR(e.max_x, 10 + 0.48, 1e-6);
    // One seam mark and one colour entry: no colour rule.
    std::vector<Toolpath> paths{path_of({{8, 0}})};
    apply_paint_tools(p, 1, paths);
    EXPECT_EQ(paths[0].tool, 0);
}

TEST(painted, band_width_follows_the_outer_wall) {
    struct Case {
        double width_outer;
        double band;
    };
    const Case cases[] = {{0.2, 0.6}, {0.48, 0.96}, {0.3, 0.6}, {0.0, 0.6}, {std::nan(""), 0.6}, {1.0, 2.0}};
    Mesh m = with_blank_paint(box(0, 0, 0, 10, 10, 10));
    m.paint[2].support_block = 1;
    m.paint[3].support_block = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width_outer);
        EXPECT_DOUBLE_EQ(paint_band_width(c.width_outer), c.band);
        PaintedRegions p = build_painted_regions({m}, {5.0}, c.width_outer);
        Extent e = extent_of(p.support_block[0]);
        EXPECT_NEAR(e.max_y - e.min_y, c.band, 1e-6);
        EXPECT_NEAR(e.max_x - e.min_x, 10 + c.band, 1e-6);
    }
}

TEST(painted, facets_mark_the_layers_they_belong_to) {
    // Tops 0.2, 0.4, 0.6, 0.8; every facet carries the seam mark. Steep
    // facets (0.1 mm across) mark where a layer top crosses them; flat and
    // gently sloping ones (5 mm across) the slabs that hold them.
    const std::vector<double> tops = tops_from(0.2, 0.2, 4);
    auto one = [](Vec3 a, Vec3 b, Vec3 c) {
        Mesh m;
        m.triangles.push_back(make_triangle(a, b, c));
        m.paint.assign(1, FacetPaint{0, 0, 1, 0});
        return m;
    };
    struct Case {
        const char* name;
        Mesh mesh;
        std::vector<bool> painted;  // per layer
    };
    const double z = tops[1];
    const Case cases[] = {
        {"steep, touching a top from above at one vertex", one({0, 0, z}, {0.1, 0, 0.7}, {0, 0.1, 0.7}),
         {false, false, true, false}},
        {"steep, touching a top from below at one vertex", one({0, 0, z}, {0.1, 0, 0.1}, {0, 0.1, 0.1}),
         {true, false, false, false}},
        {"steep, crossing a middle but no top", one({0, 0, 0.45}, {0.1, 0, 0.55}, {0, 0.1, 0.55}),
         {false, false, false, false}},
        {"steep, crossing one top only", one({0, 0, 0.55}, {0.1, 0, 0.65}, {0, 0.1, 0.65}),
         {false, false, true, false}},
        {"standing across three tops", one({0, 0, 0.1}, {5, 0, 0.1}, {0, 0, 0.7}), {true, true, true, false}},
        {"flat on a top, facing up: the layer it tops", one({0, 0, z}, {5, 0, z}, {0, 5, z}),
         {false, true, false, false}},
        {"flat on a top, facing down: the layer it bottoms", one({0, 0, z}, {0, 5, z}, {5, 0, z}),
         {false, false, true, false}},
        {"flat between tops", one({0, 0, 0.5}, {5, 0, 0.5}, {0, 5, 0.5}), {false, false, true, false}},
        {"flat under the first top", one({0, 0, 0}, {0, 5, 0}, {5, 0, 0}), {true, false, false, false}},
        {"flat above the last top", one({0, 0, 0.9}, {5, 0, 0.9}, {0, 5, 0.9}), {false, false, false, false}},
        {"gentle slope over two slabs", one({0, 0, 0.45}, {5, 0, 0.65}, {0, 5, 0.65}),
         {false, false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaintedRegions p = build_painted_regions({c.mesh}, tops, 0.48);
        ASSERT_TRUE(p.any_paint);
        ASSERT_EQ(p.seam.size(), tops.size());
        for (std::size_t L = 0; L < tops.size(); ++L) EXPECT_EQ(!p.seam[L].empty(), c.painted[L]) << L;
    }

    // A flat facet marks its whole area as seen from above; a gentle slope
    // the part inside each slab (here 0.45..0.6 and 0.6..0.65 of a facet
    // rising 0.2 mm over 5 mm).
    PaintedRegions flat = build_painted_regions({one({0, 0, 0.5}, {5, 0, 0.5}, {0, 5, 0.5})}, tops, 0.48);
    EXPECT_NEAR(region_area(flat.seam[2]), 12.5, 1e-6);
    PaintedRegions slope = build_painted_regions({one({0, 0, 0.45}, {5, 0, 0.65}, {0, 5, 0.65})}, tops, 0.48);
    const Region facet{{Contour{{0, 0}, {5, 0}, {0, 5}}}};
    const Region both = overlay_regions(slope.seam[2], slope.seam[3], BooleanRule::Union);
    EXPECT_NEAR(region_area(overlay_regions(facet, both, BooleanRule::Difference)), 0.0, 1e-6);
    EXPECT_GT(region_area(overlay_regions(facet, slope.seam[3], BooleanRule::Intersection)), 12.5 * 0.4);
}

TEST(painted, colour_entries_up_to_the_largest_colour) {
    Mesh m = with_blank_paint(box(0, 0, 0, 10, 10, 10));
    m.paint[2].color = 2;   // front
    m.paint[6].color = 5;   // back
    PaintedRegions p = build_painted_regions({m}, {3.0, 6.0}, 0.48);
    ASSERT_EQ(p.colors.size(), 6u);
    for (std::size_t c = 0; c < 6; ++c) {
        SCOPED_TRACE(c);
        ASSERT_EQ(p.colors[c].size(), 2u);
        const bool painted = c == 2 || c == 5;
        EXPECT_EQ(!p.colors[c][0].empty(), painted);
        EXPECT_EQ(!p.colors[c][1].empty(), painted);
    }
    EXPECT_NEAR(extent_of(p.colors[2][0]).max_y, 0.48, 1e-6);
    EXPECT_NEAR(extent_of(p.colors[5][0]).min_y, 10 - 0.48, 1e-6);
    EXPECT_TRUE(all_empty(p.seam) && all_empty(p.support_enforce) && all_empty(p.support_block));
}

TEST(painted, bands_cover_what_uniting_them_one_at_a_time_covers) {
    // Every channel on a faceted ball and a box beside it, with the marks
    // mixed so that one facet feeds several channels; and a second mesh
    // whose paint list does not fit, which must be left out, and one whose only
    // mark is a seam value of 2.
    // Only facets steeper than 60 degrees are painted: there the layer tops
    // (0.9 mm apart) cross close enough for the bands alone to cover them.
    Mesh b = ball(0, 0, 6, 16, 24);
    b.paint.resize(b.triangles.size());
    for (std::size_t t = 0; t < b.paint.size(); ++t) {
        const Triangle& f = b.triangles[t];
        const Vec3 u{f.b.x - f.a.x, f.b.y - f.a.y, f.b.z - f.a.z}, v{f.c.x - f.a.x, f.c.y - f.a.y, f.c.z - f.a.z};
        const double nz = u.x * v.y - u.y * v.x;
        const double nxy = std::hypot(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z);
        if (std::abs(nz) * std::sqrt(3.0) > nxy) continue;
        FacetPaint& p = b.paint[t];
        p.support_enforce = t % 3 == 0;
        p.support_block = t % 5 == 0;
        p.seam = t % 7 < 2;
        p.color = static_cast<std::uint8_t>(t % 4);
    }
    Mesh side = with_blank_paint(box(8, -3, 0, 14, 3, 9));
    for (std::size_t t = 2; t < 10; ++t) side.paint[t].color = 3;
    Mesh stray = box(-20, -20, 0, -10, -10, 5);
    stray.paint.assign(2, FacetPaint{1, 1, 1, 9});
    Mesh seam_two = with_blank_paint(box(-14, -3, 0, -8, 3, 9));
    seam_two.paint[4].seam = 2;  // cut once painting is on
    const std::vector<Mesh> plate{b, side, stray, seam_two};
    const std::vector<double> tops = tops_from(0.3, 0.9, 13);

    PaintedRegions want = reference_painted(plate, tops, 0.48);
    PaintedRegions got = build_painted_regions(plate, tops, 0.48);
    EXPECT_TRUE(same_regions(got, want));
    EXPECT_EQ(got.colors.size(), 4u);
    PaintedRegions indexed = build_painted_regions(plate, index_meshes_by_z(plate), tops, {}, 0.48);
    EXPECT_TRUE(same_regions(indexed, want));
    // Bands a hundredth of a millimetre wider are another set.
    EXPECT_FALSE(same_regions(build_painted_regions(plate, tops, 0.49), want));
    // Something to compare: every channel has areas somewhere, the seam
    // also on the last box.
    EXPECT_NEAR(extent_of(got.seam[3]).min_x, -8 - 0.48, 1e-6);
    EXPECT_FALSE(all_empty(got.support_enforce) || all_empty(got.support_block) || all_empty(got.seam) ||
                 all_empty(got.colors[1]) || all_empty(got.colors[3]));
}

TEST(painted, painted_model_file_regions_sit_on_their_layers) {
    // A 20 x 20 x 10 box whose walls are strips 5 mm wide in two height
    // bands; only facets of the upper band (5..10) are painted: the front's
    // four strips seam, colour 1, colour 2 and support enforce, and the back
    // blocked. Read back from a 3MF made here.
    std::string verts, tris;
    int count = 0;
    auto vertex = [&](double x, double y, double z) {
        verts += "<vertex x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"" +
                 std::to_string(z) + "\"/>";
        return count++;
    };
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d, const std::string& paint) {
        const int ia = vertex(a.x, a.y, a.z), ib = vertex(b.x, b.y, b.z), ic = vertex(c.x, c.y, c.z),
                  id = vertex(d.x, d.y, d.z);
        auto tri = [&](int p, int q, int r) {
            tris += "<triangle v1=\"" + std::to_string(p) + "\" v2=\"" + std::to_string(q) + "\" v3=\"" +
                    std::to_string(r) + "\" " + paint + "/>";
        };
        tri(ia, ib, ic);
        tri(ia, ic, id);
    };
    const std::string front_paint[4] = {"paint_seam=\"1\"", "paint_color=\"1\"", "paint_color=\"2\"",
                                        "paint_supports=\"1\""};
    quad({0, 0, 0}, {0, 20, 0}, {20, 20, 0}, {20, 0, 0}, "");
    quad({0, 0, 10}, {20, 0, 10}, {20, 20, 10}, {0, 20, 10}, "");
    for (int band = 0; band < 2; ++band) {
        const double z0 = 5.0 * band, z1 = z0 + 5;
        for (int s = 0; s < 4; ++s) {
            const double a = 5.0 * s, b = a + 5;
            const bool up = band == 1;
            quad({a, 0, z0}, {b, 0, z0}, {b, 0, z1}, {a, 0, z1}, up ? front_paint[s] : "");
            quad({20, a, z0}, {20, b, z0}, {20, b, z1}, {20, a, z1}, "");
            quad({20 - a, 20, z0}, {20 - b, 20, z0}, {20 - b, 20, z1}, {20 - a, 20, z1},
                 up ? "paint_supports=\"4\"" : "");
            quad({0, 20 - a, z0}, {0, 20 - b, z0}, {0, 20 - b, z1}, {0, 20 - a, z1}, "");
        }
    }
    const std::string xml = "<?xml version=\"1.0\"?><model unit=\"millimeter\"><resources><object id=\"1\">"
                            "<mesh><vertices>" + verts + "</vertices><triangles>" + tris +
                            "</triangles></mesh></object></resources></model>";
    auto model = read_3mf_bytes(zip_model(xml));
    ASSERT_TRUE(model.ok()) << model.error();
    ASSERT_EQ(model->objects.size(), 1u);

    const std::vector<double> tops = tops_from(0.3, 0.5, 21);  // 0.3 .. 10.3
    Config config = make_default_config();
    PaintedRegions p = build_painted_regions(model->objects, tops, config.print.width_outer);
    ASSERT_TRUE(p.any_paint);
    ASSERT_EQ(p.colors.size(), 3u);
    const double half = config.print.width_outer;  // 0.48 > 0.3
    for (std::size_t L = 0; L < tops.size(); ++L) {
        SCOPED_TRACE(tops[L]);
        const bool upper = tops[L] > 5 && tops[L] < 10;
        struct Channel {
            const Region& region;
            double x0, x1, y;
        };
        const Channel channels[] = {{p.seam[L], 0, 5, 0},         {p.colors[1][L], 5, 10, 0},
                                    {p.colors[2][L], 10, 15, 0},  {p.support_enforce[L], 15, 20, 0},
                                    {p.support_block[L], 0, 20, 20}};
        for (const Channel& c : channels) {
            ASSERT_EQ(!c.region.empty(), upper);
            if (!upper) continue;
            Extent e = extent_of(c.region);
            EXPECT_NEAR(e.min_x, c.x0 - half, 1e-6);
            EXPECT_NEAR(e.max_x, c.x1 + half, 1e-6);
            EXPECT_NEAR(e.min_y, c.y - half, 1e-6);
            EXPECT_NEAR(e.max_y, c.y + half, 1e-6);
        }
    }

    // Walls of an upper layer start inside the seam band, whatever the rule.
    const std::size_t L = 14;  // top 7.3
    std::vector<Region> outlines = cut_layer_outlines(model->objects, {}, config, tops);
    LayerWalls walls = build_layer_walls(outlines[L], 2, config.print.width_outer, config.print.width_inner);
    for (const char* rule : {"rear", "sharp", "nearest"}) {
        SCOPED_TRACE(rule);
        SeamState seam;
        std::vector<Toolpath> paths;
        make_wall_toolpaths(walls, p.seam[L], seam, rule, config.print.simplify, config.print.arc_tolerance,
                            paths);
        ASSERT_FALSE(paths.empty());
        ASSERT_EQ(paths[0].role, Role::Outer);
        EXPECT_TRUE(is_point_in_region(p.seam[L], paths[0].points[0].x, paths[0].points[0].y));

        // Paths along the painted strips take the strips' colours; the
        // loops take them only along the strips and keep the object's own
        // filament elsewhere.
        paths.push_back(path_of({{6, 0.3}, {7, 0.3}, {8, 0.3}, {9, 0.3}}, Role::Solid));
        paths.push_back(path_of({{11, 0.3}, {12, 0.3}, {13, 0.3}, {14, 0.3}}, Role::Sparse));
        apply_paint_tools(p, L, paths);
        EXPECT_EQ(paths[paths.size() - 2].tool, 1);
        EXPECT_EQ(paths.back().tool, 2);
        std::size_t coloured = 0;
        for (std::size_t k = 0; k + 2 < paths.size(); ++k) {
            if (paths[k].tool == 0) continue;
            ++coloured;
            const double x0 = paths[k].tool == 1 ? 5 : 10;
            for (const Point& q : paths[k].points) {
                EXPECT_LT(q.y, half + 1e-6) << k;
                EXPECT_GT(q.x, x0 - half - 1e-6) << k;
                EXPECT_LT(q.x, x0 + 5 + half + 1e-6) << k;
            }
        }
        EXPECT_EQ(coloured, 2u);  // the outer loop's stretches along the two strips
    }
}

// ---------------------------------------------------------------------------
// Colour tool rule

TEST(painted, colour_tool_rule_cases) {
    // Layer 1: colour 1 has no area, colour 2 covers x 5..15, colour 3 x 0..10
    // (both y 0..10); where they overlap colour 2 wins.
    PaintedRegions p;
    p.any_paint = true;
    p.support_enforce = p.support_block = p.seam = std::vector<Region>(2);
    p.colors.assign(4, std::vector<Region>(2));
    p.colors[2][1] = square(5, 0, 15, 10);
    p.colors[3][1] = square(0, 0, 10, 10);
    p.colors[1][0] = square(-100, -100, 100, 100);  // another layer
    struct Piece {
        std::uint8_t tool;
        double x0, x1;  // first and last point's x
        bool closed;
    };
    struct Case {
        const char* name;
        Toolpath path;
        std::vector<Piece> want;
    };
    Toolpath loop_across = path_of({{12, 2}, {18, 2}, {18, 8}, {12, 8}});
    loop_across.closed = true;
    Toolpath loop_inside = path_of({{6, 2}, {9, 2}, {9, 8}, {6, 8}});
    loop_inside.closed = true;
    const Case cases[] = {
        {"a line inside colour 3 only", path_of({{1, 5}, {4, 5}}), {{3, 1, 4, false}}},
        {"a line through both colours into the open", path_of({{2, 5}, {40, 5}}, Role::Sparse),
         {{3, 2, 5, false}, {2, 5, 15, false}, {0, 15, 40, false}}},
        {"the open part keeps a set tool", path_of({{12, 5}, {20, 5}}, Role::Outer, 7),
         {{2, 12, 15, false}, {7, 15, 20, false}}},
        {"a stretch under 2 mm goes to its neighbour", path_of({{14, 5}, {30, 5}}), {{0, 14, 30, false}}},
        {"a short path takes the colour of most of its length", path_of({{14, 5}, {15.8, 5}}),
         {{2, 14, 15.8, false}}},
        {"one point inside", path_of({{12, 5}}), {{2, 12, 12, false}}},
        {"a loop across an edge: two open pieces", loop_across, {{2, 15, 15, false}, {0, 15, 15, false}}},
        {"a loop inside stays whole", loop_inside, {{2, 6, 6, true}}},
        {"support takes part", path_of({{6, 5}, {9, 5}}, Role::Support), {{2, 6, 9, false}}},
        {"no points", path_of({}, Role::Outer, 5), {{5, 0, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Toolpath> paths{c.path};
        apply_paint_tools(p, 1, paths);
        ASSERT_EQ(paths.size(), c.want.size());
        for (std::size_t k = 0; k < paths.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(paths[k].tool, c.want[k].tool);
            EXPECT_EQ(paths[k].closed, c.want[k].closed);
            EXPECT_EQ(paths[k].role, c.path.role);
            if (paths[k].points.empty()) continue;
            EXPECT_NEAR(paths[k].points.front().x, c.want[k].x0, 1e-6);
            EXPECT_NEAR(paths[k].points.back().x, c.want[k].x1, 1e-6);
        }
    }

    // The loop's colour piece runs from where it enters colour 2 round the
    // loop's start to where it leaves; the pieces share their ends.
    std::vector<Toolpath> loop{loop_across};
    apply_paint_tools(p, 1, loop);
    ASSERT_EQ(loop.size(), 2u);
    auto near = [](const std::vector<Point>& got, const std::vector<Point>& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t k = 0; k < got.size(); ++k)
            if (std::hypot(got[k].x - want[k].x, got[k].y - want[k].y) > 1e-9) return false;
        return true;
    };
    EXPECT_TRUE(near(loop[0].points, {{15, 8}, {12, 8}, {12, 2}, {15, 2}}));
    EXPECT_TRUE(near(loop[1].points, {{15, 2}, {18, 2}, {18, 8}, {15, 8}}));

    // Per-point widths and heights follow the split.
    Toolpath bead = path_of({{2, 5}, {8, 5}}, Role::Solid);
    bead.widths = std::vector<double>{0.4, 1.0};
    bead.z = std::vector<double>{1.0, 1.6};
    std::vector<Toolpath> split{bead};
    apply_paint_tools(p, 1, split);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].tool, 3);
    EXPECT_EQ(split[1].tool, 2);
    ASSERT_TRUE(split[0].widths && split[1].widths && split[0].z && split[1].z);
    EXPECT_NEAR((*split[0].widths)[1], 0.7, 1e-9);
    EXPECT_NEAR((*split[1].widths)[0], 0.7, 1e-9);
    EXPECT_NEAR((*split[0].z)[1], 1.3, 1e-9);
    EXPECT_NEAR(split[0].width, 0.55, 1e-9);
    EXPECT_NEAR(split[1].width, 0.85, 1e-9);

    // Past the layers the colour lists hold: nothing happens.
    std::vector<Toolpath> high{path_of({{7, 5}, {8, 5}})};
    apply_paint_tools(p, 5, high);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].tool, 0);
}

TEST(painted, colour_areas_use_the_even_odd_test) {
    // Overlapping squares and a square with a hole (an even-odd test counts
    // the overlap as outside), a star of long thin spikes that crowd the
    // rows, and points on corners and edges: every single-point path must
    // take colour 1 exactly when is_point_in_region says so.
    Region area = square(0, 0, 10, 10);
    area.push_back(Polygon{Contour{{5, 5}, {15, 5}, {15, 15}, {5, 15}}});
    area.push_back(Polygon{Contour{{20, 0}, {30, 0}, {30, 10}, {20, 10}},
                           Contour{{22, 2}, {22, 8}, {28, 8}, {28, 2}}});
    Contour star;
    for (int k = 0; k < 80; ++k) {
        const double a = 2 * std::numbers::pi * k / 80, r = k % 2 ? 2.0 : 12.0;
        star.push_back({50 + r * std::cos(a), 5 + r * std::sin(a)});
    }
    area.push_back(Polygon{star});
    area.push_back(Polygon{Contour{{0, 20}, {1, 20}}});  // two points: two edges

    PaintedRegions p;
    p.any_paint = true;
    p.colors.assign(2, std::vector<Region>{area});
    std::vector<Toolpath> paths;
    std::mt19937 rng(19);
    std::uniform_real_distribution<double> ux(-5, 65), uy(-10, 25);
    for (int i = 0; i < 4000; ++i) paths.push_back(path_of({{ux(rng), uy(rng)}}));
    for (const Polygon& poly : area)
        for (const Contour& c : poly)
            for (std::size_t i = 0; i < c.size(); ++i) {
                const Point& a = c[i];
                const Point& b = c[(i + 1) % c.size()];
                paths.push_back(path_of({a}));
                paths.push_back(path_of({{(a.x + b.x) / 2, (a.y + b.y) / 2}}));
            }
    paths.push_back(path_of({{std::nan(""), 5}}));
    paths.push_back(path_of({{5, std::numeric_limits<double>::infinity()}}));
    apply_paint_tools(p, 0, paths);
    std::size_t inside = 0;
    for (const Toolpath& t : paths) {
        const bool want = is_point_in_region(area, t.points[0].x, t.points[0].y);
        inside += want;
        ASSERT_EQ(t.tool, want ? 1 : 0) << t.points[0].x << " " << t.points[0].y;
    }
    EXPECT_GT(inside, 100u);
}

// ---------------------------------------------------------------------------
// Modifier stage

TEST(painted, modifier_regions_per_layer) {
    const std::vector<double> tops = tops_from(0.2, 0.2, 30);  // to 6.0
    EXPECT_TRUE(cut_modifier_regions({}, tops, 0.02).empty());
    EXPECT_TRUE(cut_modifier_regions({box(0, 0, 0, 5, 5, 5)}, {}, 0.02).empty());

    // Two overlapping modifiers of different heights; every layer gets an
    // entry, the layers above both an empty one.
    const std::vector<Mesh> mods{box(0, 0, 0, 10, 10, 2), box(5, 5, 0, 15, 8, 4)};
    std::vector<Region> got = cut_modifier_regions(mods, tops, 0.02);
    ASSERT_EQ(got.size(), tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        SCOPED_TRACE(i);
        const double h = i == 0 ? tops[0] : tops[i] - tops[i - 1];
        const double mid = tops[i] - h / 2;
        Region a = cut_layer_best_of_three(mods[0].triangles, index_by_z(mods[0].triangles), mid, h, 0.02);
        Region b = cut_layer_best_of_three(mods[1].triangles, index_by_z(mods[1].triangles), mid, h, 0.02);
        EXPECT_EQ(got[i], overlay_regions(a, b, BooleanRule::Union));
        const double area = region_area(got[i]);
        if (mid < 2)
            EXPECT_NEAR(area, 100 + 15, 1e-6);
        else if (mid < 4)
            EXPECT_NEAR(area, 30, 1e-6);
        else
            EXPECT_TRUE(got[i].empty());
    }
}

TEST(painted, modifier_regions_steer_the_infill) {
    // A 20 x 20 x 4 box, a modifier cube over its right half that floats
    // above the bed until it is set down (X and Y kept), and the infill of
    // one layer planned with the stage's regions.
    Mesh cube = box(10, -5, 3, 25, 25, 9);
    drop_to_bed(cube.triangles);
    const std::vector<Mesh> printed{box(0, 0, 0, 20, 20, 4)};
    Config config = make_default_config();
    const std::vector<double> tops = tops_from(0.2, 0.2, 20);
    const std::vector<Region> outlines = cut_layer_outlines(printed, {}, config, tops);
    const std::vector<Region> modifiers = cut_modifier_regions({cube}, tops, config.print.simplify);
    ASSERT_EQ(modifiers.size(), tops.size());

    const std::size_t L = 10;
    const LayerWalls walls = build_layer_walls(outlines[L], 2, config.print.width_outer, config.print.width_inner);
    const Region no_skin;
    const std::vector<Region> none;
    auto plan = [&](double modifier_infill, const std::vector<Region>& mods) {
        config.print.modifier_infill = modifier_infill;
        config.print.infill = 0.2;
        FillCounters counters;
        InfillInput input{walls.inner, walls.inner, no_skin, mods, L, tops[L], tops[L] - tops[L - 1]};
        return plan_layer_infill(config, plan_infill(config.print), input, counters);
    };
    auto right_points = [](const std::vector<Toolpath>& paths, std::size_t from) {
        std::size_t n = 0;
        for (std::size_t k = from; k < paths.size(); ++k)
            for (const Point& q : paths[k].points) n += q.x > 10 + 1e-6;
        return n;
    };

    // 0.3: the normal pattern stays left; the right half gets the gyroid of
    // the modifier spacing.
    const std::vector<Toolpath> with = plan(0.3, modifiers);
    const Region inside = overlay_regions(walls.inner, modifiers[L], BooleanRule::Intersection);
    const std::vector<Polyline> gyroid = make_gyroid_lines(inside, plan_infill(config.print).modifier_spacing, tops[L]);
    ASSERT_FALSE(gyroid.empty());
    ASSERT_GT(with.size(), gyroid.size());
    const std::size_t first_gyroid = with.size() - gyroid.size();
    EXPECT_EQ(right_points(with, 0), right_points(with, first_gyroid));
    for (std::size_t k = 0; k < gyroid.size(); ++k) EXPECT_EQ(with[first_gyroid + k].points, gyroid[k]);

    // 0: no sparse infill under the modifier.
    const std::vector<Toolpath> without = plan(0.0, modifiers);
    EXPECT_FALSE(without.empty());
    EXPECT_EQ(right_points(without, 0), 0u);

    // Below 0 the regions are there but ignored: the plain plan.
    const std::vector<Toolpath> ignored = plan(-1, modifiers);
    const std::vector<Toolpath> plain = plan(-1, none);
    ASSERT_EQ(ignored.size(), plain.size());
    for (std::size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(ignored[k].points, plain[k].points);
    EXPECT_GT(right_points(plain, 0), 0u);
}

// ---------------------------------------------------------------------------
// Painted plates sliced end to end, read from 3MF files made here

TEST(painted, flat_painted_undersides_steer_support) {
    // A T: a 10 x 10 post 10 mm tall under a 40 mm bar 2 mm thick. The bar's
    // underside is one flat face (the bar's first two triangles).
    auto t_shape = [](bool block) {
        Mesh m = box(15, 0, 0, 25, 10, 10);
        const Mesh bar = box(0, 0, 10, 40, 10, 12);
        m.paint.assign(m.triangles.size(), FacetPaint{});
        for (std::size_t t = 0; t < bar.triangles.size(); ++t) {
            m.triangles.push_back(bar.triangles[t]);
            m.paint.push_back(FacetPaint{0, static_cast<std::uint8_t>(block && t < 2), 0, 0});
        }
        return m;
    };
    // A bridge: two 5 mm pillars 24 mm apart carrying a 2 mm deck, its
    // underside painted to force support.
    auto bridge = [](bool enforce) {
        Mesh m = box(0, 0, 0, 5, 10, 8);
        for (const Mesh& part : {box(29, 0, 0, 34, 10, 8), box(0, 0, 8, 34, 10, 10)})
            m.triangles.insert(m.triangles.end(), part.triangles.begin(), part.triangles.end());
        m.paint.assign(m.triangles.size(), FacetPaint{});
        m.paint[24].support_enforce = m.paint[25].support_enforce = enforce;
        return m;
    };
    Config config = make_default_config();
    config.print.support = true;
    auto support = [](const std::vector<Bead>& beads) {
        return length_of(beads, [](const Bead& b) { return b.feature == "Support"; });
    };
    for (const char* pattern : {"tree", "normal"}) {
        SCOPED_TRACE(pattern);
        config.print.support_pattern = pattern;
        const double plain = support(slice_painted({t_shape(false)}, config));
        const double blocked = support(slice_painted({t_shape(true)}, config));
        EXPECT_GT(plain, 100.0);
        EXPECT_EQ(blocked, 0.0);
        const double bridged = support(slice_painted({bridge(false)}, config));
        const std::vector<Bead> enforced = slice_painted({bridge(true)}, config);
        EXPECT_GT(support(enforced), bridged + 20.0);
        // The forced support stands under the span (the plate centres the
        // part, so the span is found from the walls).
        double x0 = 1e9;
        for (const Bead& b : enforced)
            if (b.feature == "Outer wall") x0 = std::min({x0, b.from.x, b.to.x});
        EXPECT_GT(length_of(enforced, [x0](const Bead& b) {
                      return b.feature == "Support" && b.from.x > x0 + 5.5 && b.from.x < x0 + 28.5 && b.z > 4;
                  }),
                  5.0);
    }
}

TEST(painted, colours_on_faces_change_only_the_painted_stretch) {
    Config config = make_default_config();
    const double top = 20;

    // The top face painted colour 2: the top layer prints with tool 2 and
    // nothing else does.
    Mesh cube = with_blank_paint(box(0, 0, 0, 20, 20, top));
    cube.paint[10].color = cube.paint[11].color = 2;
    const std::vector<Bead> topped = slice_painted({cube}, config);
    ASSERT_FALSE(topped.empty());
    double top_z = 0;
    for (const Bead& b : topped) top_z = std::max(top_z, b.z);
    EXPECT_NEAR(top_z, top, config.print.layer_height);
    EXPECT_GT(length_of(topped, [&](const Bead& b) { return b.tool == 2; }), 100.0);
    EXPECT_EQ(length_of(topped, [&](const Bead& b) { return (b.tool == 2) != (b.z > top_z - 1e-6); }), 0.0);

    // The +x side painted colour 3: on every layer the stretch of outer wall
    // along that side changes tool, and nothing away from the side does.
    Mesh side = with_blank_paint(box(0, 0, 0, 20, 20, top));
    side.paint[4].color = side.paint[5].color = 3;
    const std::vector<Bead> sided = slice_painted({side}, config);
    ASSERT_FALSE(sided.empty());
    double x_max = -1e9;
    for (const Bead& b : sided)
        if (b.feature == "Outer wall") x_max = std::max({x_max, b.from.x, b.to.x});
    std::set<double> layers, coloured_layers;
    for (const Bead& b : sided) {
        layers.insert(b.z);
        if (b.tool != 3) continue;
        coloured_layers.insert(b.z);
        EXPECT_GT(std::min(b.from.x, b.to.x), x_max - 1.0) << b.z;
    }
    // Every layer but the last, whose top plane (20.16) lies above the side.
    layers.erase(std::prev(layers.end()));
    EXPECT_EQ(coloured_layers, layers);
    const double painted_wall = length_of(sided, [](const Bead& b) { return b.tool == 3; });
    EXPECT_LT(painted_wall, 1.3 * 21.0 * static_cast<double>(layers.size()));
}

TEST(painted, painted_walls_keep_their_fuzzy_skin) {
    // Fuzzy skin roughens whole outer loops; a painted side must not cost
    // the loop its roughness. The painted box lays about as many outer-wall
    // moves as the plain one (arcs can fit the smooth stretches of neither).
    Config config = make_default_config();
    config.print.fuzzy_skin = 0.3;
    auto outer_moves = [](const std::vector<Bead>& beads) {
        std::size_t n = 0;
        for (const Bead& b : beads) n += b.feature == "Outer wall";
        return n;
    };
    const std::size_t plain = outer_moves(slice_painted({with_blank_paint(box(0, 0, 0, 20, 20, 10))}, config));
    Mesh side = with_blank_paint(box(0, 0, 0, 20, 20, 10));
    side.paint[4].color = side.paint[5].color = 3;
    const std::vector<Bead> painted = slice_painted({side}, config);
    EXPECT_GT(plain, 1000u);
    EXPECT_GT(outer_moves(painted), plain * 9 / 10);
    EXPECT_GT(length_of(painted, [](const Bead& b) { return b.tool == 3 && b.feature == "Outer wall"; }), 100.0);
}

TEST(painted, modifier_acts_on_the_layers_it_covers) {
    // A 20 mm box with a modifier placed at z 5..15 inside it that takes the
    // sparse infill away: inside its footprint the layers between 5 and 15
    // print none, the layers below and above (clear of the skins) do.
    Config config = make_default_config();
    config.print.modifier_objects = {1};
    config.print.modifier_infill = 0;
    auto model = read_3mf_bytes(painted_3mf({box(0, 0, 0, 20, 20, 20), box(2, 2, 5, 18, 18, 15)}));
    ASSERT_TRUE(model.ok()) << model.error();
    Result<SliceOutput> out = slice_plate(config, std::move(model->objects), "modifier", {});
    ASSERT_TRUE(out.ok()) << out.error();
    const std::vector<Bead> beads = beads_of(out->gcode);
    // Layers with sparse infill inside the modifier's footprint (2..18).
    std::set<double> sparse_layers;
    for (const Bead& b : beads) {
        const Point mid{(b.from.x + b.to.x) / 2, (b.from.y + b.to.y) / 2};
        if (b.feature == "Sparse infill" && mid.x > 2.5 && mid.x < 17.5 && mid.y > 2.5 && mid.y < 17.5)
            sparse_layers.insert(b.z);
    }
    ASSERT_FALSE(sparse_layers.empty());
    const double h = config.print.layer_height;
    for (const double z : sparse_layers) EXPECT_FALSE(z > 5 + h + 1e-6 && z < 15 - 1e-6) << z;
    EXPECT_TRUE(std::any_of(sparse_layers.begin(), sparse_layers.end(), [](double z) { return z > 2 && z < 4.6; }));
    EXPECT_TRUE(std::any_of(sparse_layers.begin(), sparse_layers.end(), [](double z) { return z > 15.6 && z < 17.5; }));
}
