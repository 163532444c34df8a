// G-code read-back: which lines make which runs, paths and layers, the width
// and role of a path, the clean-up after reading, a round trip through our
// own slicer, and a file of another dialect re-sliced from the command line.
#include "replicate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "mesh.hpp"
#include "pipeline.hpp"
#include "platform.hpp"
#include "sim.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace {

using test_support::count_of;
using test_support::shell_quote;
using test_support::slurp;

// Layers as "z: Role closed (x,y)(x,y) | ...", layers joined by " ; ", in
// reading order.
std::string describe(const GcodeReading& r) {
    std::string out;
    for (const ReadLayer& l : r.layers.list) {
        if (!out.empty()) out += " ; ";
        out += fmt_num(l.z) + ":";
        bool first = true;
        for (const ReadPath& p : l.paths) {
            out += first ? " " : " | ";
            first = false;
            format_role(p.role, out);
            if (p.closed) out += " closed";
            out += ' ';
            for (const Point& q : p.points) out += "(" + fmt_num(q.x) + "," + fmt_num(q.y) + ")";
        }
    }
    return out;
}

std::string describe_text(const std::string& gcode) {
    return describe(read_gcode_layers(make_default_config(), gcode));
}

// A square loop of `side` mm from (x, y), relative E at `e_per_mm`.
std::string square(double x, double y, double side, double e_per_mm) {
    const std::string e = " E" + fmt_num(side * e_per_mm) + "\n";
    return "G0 X" + fmt_num(x) + " Y" + fmt_num(y) + "\n" +
           "G1 X" + fmt_num(x + side) + " Y" + fmt_num(y) + e +
           "G1 X" + fmt_num(x + side) + " Y" + fmt_num(y + side) + e +
           "G1 X" + fmt_num(x) + " Y" + fmt_num(y + side) + e +
           "G1 X" + fmt_num(x) + " Y" + fmt_num(y) + e;
}

}  // namespace

TEST(replicate, reads_runs_into_paths_and_layers) {
    struct Case {
        const char* label;
        std::string gcode;
        std::string want;
    } cases[] = {
        {"one open line", "G1 Z0.2\nG1 X10 E1\nG1 X20 E1\n", "0.2: Solid (0,0)(10,0)(20,0)"},
        {"a lone feed line splits the path", "G1 X10 E1\nG1 F1200\nG1 X20 E1\n",
         "0: Solid (0,0)(10,0) | Solid (10,0)(20,0)"},
        {"travel, retraction and prime end runs",
         "G1 X10 E1\nG1 E-0.8\nG1 X20 E1\nG0 X30\nG1 X40 E1\nG1 E0.8\nG1 X50 E1\n",
         "0: Solid (0,0)(10,0) | Solid (10,0)(20,0) | Solid (30,0)(40,0) | Solid (40,0)(50,0)"},
        {"an extruding move that climbs belongs below",
         "G1 Z0.2\nG1 X10 E1\nG1 X20 Z0.4 E1\nG1 X30 E1\n",
         "0.2: Solid (0,0)(10,0)(20,0) ; 0.4: Solid (20,0)(30,0)"},
        {"a feature comment does not end the run, which keeps its first name",
         "; FEATURE: Outer wall\nG1 X10 E1\n; FEATURE: Sparse infill\nG1 X20 E1\n",
         "0: Outer (0,0)(10,0)(20,0)"},
        {"a feature comment before the travel names the next path",
         "; FEATURE: Outer wall\nG1 X10 E1\n; FEATURE: Sparse infill\nG0 X20\nG1 X30 E1\n",
         "0: Outer (0,0)(10,0) | Sparse (20,0)(30,0)"},
        {"Custom runs are dropped",
         "; FEATURE: Custom\nG1 X10 E1\nG0 X0\n; FEATURE: Custom2\nG1 X10 E1\n",
         "0: Solid (0,0)(10,0)"},
        {"feature names are trimmed", ";  FEATURE: Outer wall\n; FEATURE:   Outer wall  \n"
                                      "G1 X10 E1\nG1 X10 Y10 E1\nG1 X0 Y0 E1\n",
         "0: Outer closed (0,0)(10,0)(10,10)(0,0)"},
        {"ends within 0.08 mm make a loop",
         "G1 X10 E1\nG1 X10 Y10 E1\nG1 X0 Y0.079 E1\nG0 X0 Y0\nG1 X10 E1\nG1 X10 Y10 E1\n"
         "G1 X0 Y0.081 E1\n",
         "0: Inner closed (0,0)(10,0)(10,10)(0,0.079) | Solid (0,0)(10,0)(10,10)(0,0.081)"},
        {"no G10, G1.5 or G28 moves; comments cut before words",
         "G10 X5 E1\nG1.5 X5 E1\nG28 X5\nG1 X10 E1 ; X99 Z5\nG1X20E1\n",
         "0: Solid (0,0)(10,0)(20,0)"},
        {"absolute E after M82, G92 resets it",
         "M82\nG1 X10 E1\nG1 X20 E1\nG1 X30 E1.5\nG92 E0\nG1 X40 E0\nG1 X50 E0.5\nM83\nG1 X60 E0.5\n",
         "0: Solid (0,0)(10,0) | Solid (20,0)(30,0) | Solid (40,0)(50,0)(60,0)"},
        {"exponents are read; an upper-case E after a number is the filament word",
         "G1 X1.05e2 Y5e-1 E1\nG1 X1.1e+2 E1\nG1 X120E1\n",
         "0: Solid (0,0)(105,0.5)(110,0.5)(120,0.5)"},
        {"G92 renames the position: the moves after it shift by as much",
         "G1 Z0.2\nG0 X10 Y10\nG92 X0 Y0 Z0\nG1 X5 E1\nG1 Z0.2\nG0 X0 Y0\nG1 X5 E1\n",
         "0.2: Solid (10,10)(15,10) ; 0.4: Solid (10,10)(15,10)"},
        {"an arc under 1e-6 mm radius is one straight move", "G2 X5 Y5 I0.0000009 J0 E1\n",
         "0: Solid (0,0)(5,5)"},
        {"indented lines and CR line ends", "\t; FEATURE: Brim\r\n  G1 X10 E1\r\n\r\nG1 X20 E1",
         "0: Brim (0,0)(10,0)(20,0)"},
        {"paths shorter than 1e-6 mm are dropped", "G1 X0.0000005 E1\n", ""},
        {"moves within 1e-9 have no point", "G1 X0.0000000005 E1\nG1 X10 E1\n",
         "0: Solid (0.0000000005,0)(10,0)"},
        {"z 1.0 and 1.0000005 share a layer",
         "G1 Z1\nG1 X10 E1\nG1 Z1.0000005\nG1 X20 E1\n",
         "1: Solid (0,0)(10,0) | Solid (10,0)(20,0)"},
        {"z 1.0 and 1.000002 do not", "G1 Z1\nG1 X10 E1\nG1 Z1.000002\nG1 X20 E1\n",
         "1: Solid (0,0)(10,0) ; 1.000002: Solid (10,0)(20,0)"},
        // Priming: a file that marks its layers is read from its first marker on.
        {"a purge before ;LAYER:0 is left out",
         "G1 Z0.2\nG1 X120 E15\nG0 X0 Y5\n;LAYER:0\nG1 Z0.3\nG1 X10 E1\n",
         "0.3: Solid (0,5)(10,5)"},
        {"a run that straddles the marker starts at it",
         "G1 X10 E1\n;LAYER_CHANGE\nG1 X20 E1\nG1 X30 E1\n", "0: Solid (10,0)(20,0)(30,0)"},
        {"; CHANGE_LAYER marks a layer", "G1 X10 E1\n; CHANGE_LAYER\nG0 X0\nG1 X5 E1\n",
         "0: Solid (0,0)(5,0)"},
        {"so does the layer count comment, absolute E kept across it",
         "M82\nG1 X10 E1\n; layer num/total_layer_count: 1/9\nG1 X20 E1.5\n",
         "0: Solid (10,0)(20,0)"},
        {"other comments are no markers", ";LAYER_COUNT:9\n; LAYER_HEIGHT: 0.2\nG1 X10 E1\n",
         "0: Solid (0,0)(10,0)"},
        {"a helix loop climbs into the layer it finishes at",
         ";LAYER:1\nG1 Z0.2\nG1 X10 E1\nG0 X0 Y5\n;LAYER:2\n; HELIX island 0 0.200 -> 0.400\n"
         "G1 X10 Z0.3 E1\nG1 X20 Z0.4 E1\nG0 X0 Y9\nG1 Z0.2\nG1 X5 Z0.3 E1\n;LAYER:3\n"
         "G1 X9 Z0.6 E1\n",
         "0.2: Solid (0,0)(10,0) ; 0.4: Solid (0,5)(10,5)(20,5) | Solid (0,9)(5,9) ; "
         "0.3: Solid (5,9)(9,9)"},
        {"a flat run open when a helix block opens keeps its own layer",
         ";LAYER:1\nG1 Z0.2\nG1 X10 E1\n;LAYER:2\n; HELIX island 0 0.200 -> 0.400\n"
         "G1 X20 Z0.4 E1\n",
         "0.2: Solid (0,0)(10,0) ; 0.4: Solid (10,0)(20,0)"},
        {"plate text runs are dropped anywhere",
         ";LAYER:1\n; FEATURE: Plate text\nG1 X10 E1\nG0 X0 Y5\n; FEATURE: Outer wall\n"
         "G1 X10 E1\n",
         "0: Outer (0,5)(10,5)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_text(c.gcode), c.want) << c.label;
}

TEST(replicate, absolute_e_with_a_reset_per_layer_reads_like_its_relative_twin) {
    std::string relative = "M83\n";
    std::string absolute = "M82\n";
    for (int layer = 1; layer <= 3; ++layer) {
        const std::string z = "G1 Z" + fmt_num(0.2 * layer) + "\n; FEATURE: Outer wall\n";
        relative += z;
        absolute += z + "G92 E0\n";
        double e = 0;
        const double pts[][2] = {{10, 0}, {10, 10}, {0, 10}, {0, 0}};
        for (const auto& p : pts) {
            e += 0.375;
            const std::string xy = "G1 X" + fmt_num(p[0]) + " Y" + fmt_num(p[1]);
            relative += xy + " E0.375\n";
            absolute += xy + " E" + fmt_num(e) + "\n";
        }
        relative += "G1 E-0.8\nG0 X5 Y5\nG1 E0.8\n; FEATURE: Sparse infill\nG1 X6 Y6 E0.1\n";
        absolute += "G1 E" + fmt_num(e - 0.8) + "\nG0 X5 Y5\nG1 E" + fmt_num(e) +
                    "\n; FEATURE: Sparse infill\nG1 X6 Y6 E" + fmt_num(e + 0.1) + "\n";
    }
    const Config config = make_default_config();
    const GcodeReading a = read_gcode_layers(config, absolute);
    const GcodeReading r = read_gcode_layers(config, relative);
    EXPECT_EQ(describe(a), describe(r));
    ASSERT_EQ(a.layers.list.size(), 3u);
    for (std::size_t i = 0; i < a.layers.list.size(); ++i) {
        ASSERT_EQ(a.layers.list[i].paths.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(a.layers.list[i].paths[k].width, r.layers.list[i].paths[k].width, 1e-9);
    }
    EXPECT_EQ(a.feature_comments, 6u);
}

TEST(replicate, flattens_arcs_within_the_chord_error) {
    struct Case {
        const char* label;
        std::string gcode;
        std::size_t points;  // with the start point
        bool clockwise;
    } cases[] = {
        // Quarter turn of r 10: pieces of 2 acos(1 - 0.0005) = 0.0632 rad.
        {"G3 quarter", "G0 X10\nG3 X0 Y10 I-10 J0 E1\n", 26, false},
        {"G2 the long way round", "G0 X10\nG2 X0 Y10 I-10 J0 E1\n", 76, true},
        {"G2 full turn", "G0 X10\nG2 X10 Y0 I-10 E1\n", 101, true},
        // Small radii: chord error capped at half the radius, 120 degree pieces.
        {"G3 tiny full turn", "G0 X0.001\nG3 X0.001 Y0 I-0.001 E1\n", 4, false},
    };
    for (const Case& c : cases) {
        const GcodeReading r = read_gcode_layers(make_default_config(), c.gcode);
        ASSERT_EQ(r.layers.list.size(), 1u) << c.label;
        ASSERT_EQ(r.layers.list[0].paths.size(), 1u) << c.label;
        const std::vector<Point>& pts = r.layers.list[0].paths[0].points;
        EXPECT_EQ(pts.size(), c.points) << c.label;
        const double radius = std::hypot(pts[0].x, pts[0].y);
        for (const Point& p : pts) EXPECT_NEAR(std::hypot(p.x, p.y), radius, 1e-9) << c.label;
        // The first piece goes the arc's way round.
        const double turn = pts[0].x * pts[1].y - pts[0].y * pts[1].x;
        EXPECT_EQ(turn < 0, c.clockwise) << c.label;
        // No chord strays more than 0.005 mm from the circle.
        for (std::size_t i = 1; i < pts.size(); ++i) {
            const Point mid{(pts[i].x + pts[i - 1].x) / 2, (pts[i].y + pts[i - 1].y) / 2};
            EXPECT_LE(radius - std::hypot(mid.x, mid.y), std::min(0.005, radius / 2) + 1e-12)
                << c.label;
        }
    }
}

TEST(replicate, width_inverts_the_bead_the_writer_extrudes) {
    Config config = make_default_config();
    const double t = config.print.layer_height;
    struct Case {
        double written_width;
        double nozzle;
        double want;
    } cases[] = {
        {0.45, 0.4, 0.45},
        {0.62, 0.4, 0.62},
        {0.1, 0.4, 0.24},   // below 0.6 x nozzle
        {2.0, 0.4, 1.2},    // above 3 x nozzle
        {0.45, -0.4, -1.2}, // bounds cross: the upper one wins
    };
    for (const Case& c : cases) {
        config.machine.nozzle = c.nozzle;
        const double e = compute_e_per_mm(config.filament, c.written_width, t) * 10;
        const GcodeReading r = read_gcode_layers(config, "G1 X6 E" + fmt_num(e * 0.6) +
                                                             "\nG1 X6 Y8 E" + fmt_num(e * 0.8) +
                                                             "\nG1 X6 Y4 E" + fmt_num(e * 0.4) +
                                                             "\nG1 X0 Y4 E" + fmt_num(e * 0.6) +
                                                             "\n");
        ASSERT_EQ(r.layers.list.size(), 1u);
        // 24 mm of path carrying what the writer feeds for 24 mm.
        EXPECT_NEAR(r.layers.list[0].paths[0].width, c.want, 1e-9)
            << c.written_width << " " << c.nozzle;
    }
}

namespace {

// Filament fed by extruding XY moves per height (z in µm), from the first
// layer marker on (priming before it left out), read independently of the
// module under test. Relative E, as every text here writes it. The height is
// the layer's top where the file names it ("; Z_HEIGHT:"), so a helix loop
// climbing to that top counts for its layer; else the Z of the moves.
std::map<long, double> plastic_by_height(const std::string& gcode) {
    std::map<long, double> out;
    std::size_t from = gcode.find("\n;LAYER:");
    std::istringstream in(from == std::string::npos ? gcode : gcode.substr(from));
    double z = 0;
    std::optional<double> top;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("; Z_HEIGHT: ")) top = std::stod(line.substr(12));
        if (line.size() < 2 || line[0] != 'G' || line[1] < '0' || line[1] > '3') continue;
        line = line.substr(0, line.find(';'));
        z = read_gcode_word(line, 'Z').value_or(z);
        const double e = read_gcode_word(line, 'E').value_or(0);
        if (e > 0 && (read_gcode_word(line, 'X') || read_gcode_word(line, 'Y')))
            out[std::lround(top.value_or(z) * 1000)] += e;
    }
    return out;
}

// Layers of nested squares at the given heights, each bead 0.45 mm wide for
// its own layer height, every layer behind a ";LAYER:" marker and the whole
// after a purge line of the start sequence.
std::string layered_squares(const std::vector<double>& tops) {
    const Filament filament = make_default_config().filament;
    std::string g = "M83\nG1 Z0.2\nG1 X120 E15\n";
    double below = 0;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        g += ";LAYER:" + std::to_string(i) + "\nG1 Z" + fmt_num(tops[i]) + "\n";
        const double e_per_mm = compute_e_per_mm(filament, 0.45, tops[i] - below);
        g += "; FEATURE: Outer wall\n" + square(50, 50, 40, e_per_mm) + "\nG1 E-0.8\n";
        g += "; FEATURE: Inner wall\n" + square(50.45, 50.45, 39.1, e_per_mm) + "\nG1 E-0.8\n";
        below = tops[i];
    }
    return g;
}

}  // namespace

TEST(replicate, re_slicing_keeps_every_layers_plastic) {
    std::vector<double> fine, high_first;
    for (int i = 1; i <= 12; ++i) fine.push_back(0.16 * i);
    high_first.push_back(0.56);
    for (int i = 1; i <= 8; ++i) high_first.push_back(0.56 + 0.2 * i);
    const struct {
        const char* label;
        std::vector<double> tops;
    } cases[] = {
        {"0.16 mm layers under the 0.28 mm default", fine},
        {"a first layer at z 0.56", high_first},
    };
    // Helix layers rise within the layer: this is about flat ones.
    Config config = make_default_config();
    config.print.smartvase = false;
    for (const auto& c : cases) {
        const std::string source = layered_squares(c.tops);
        auto r = reslice_gcode(config, source, "squares.gcode");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        const std::map<long, double> before = plastic_by_height(source);
        const std::map<long, double> after = plastic_by_height(r->gcode);
        ASSERT_EQ(before.size(), c.tops.size()) << c.label;
        ASSERT_EQ(after.size(), before.size()) << c.label;
        for (const auto& [z, e] : before) {
            ASSERT_TRUE(after.count(z)) << c.label << " at " << z;
            EXPECT_NEAR(after.at(z), e, 0.005 * e) << c.label << " at " << z;
        }
        // The purge is priming, not a stray layer of the print.
        for (const std::string& n : r->stats.notes)
            EXPECT_EQ(n.find("stray"), std::string::npos) << c.label << ": " << n;
    }
}

TEST(replicate, our_own_files_keep_their_grams_and_first_layer_through_re_slicing) {
    auto mesh = load_mesh(std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl");
    ASSERT_TRUE(mesh.ok()) << mesh.error();
    // The cube's walls rise as helix loops: each climbs to its layer's top
    // and reads back as part of that layer.
    const Config defaults = make_default_config();

    // Sliced at 0.16 mm, re-sliced at the defaults. The plate text, printed
    // at each file's own first layer height, would blur the grams.
    Config plain = defaults;
    plain.print.plate_text = false;
    Config fine = plain;
    fine.print.layer_height = 0.16;
    fine.print.first_layer_height = 0.16;
    auto at_016 = slice_object(fine, *mesh, "cube10.stl");
    ASSERT_TRUE(at_016.ok()) << at_016.error();
    auto again_016 = reslice_gcode(plain, at_016->gcode, "cube10.gcode");
    ASSERT_TRUE(again_016.ok()) << again_016.error();
    EXPECT_NEAR(again_016->stats.grams, at_016->stats.grams, 0.02 * at_016->stats.grams);

    // Sliced at the defaults, with the plate text and the start sequence's
    // priming, then re-sliced twice.
    auto first = slice_object(defaults, *mesh, "cube10.stl");
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = reslice_gcode(defaults, first->gcode, "cube10.gcode");
    ASSERT_TRUE(second.ok()) << second.error();
    auto third = reslice_gcode(defaults, second->gcode, "cube10.gcode");
    ASSERT_TRUE(third.ok()) << third.error();
    const std::map<long, double> a = plastic_by_height(first->gcode);
    ASSERT_FALSE(a.empty());
    const auto [z0, e0] = *a.begin();
    EXPECT_EQ(z0, 280);
    for (const SliceOutput* out : {&*second, &*third}) {
        const std::map<long, double> b = plastic_by_height(out->gcode);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.begin()->first, z0);
        EXPECT_NEAR(b.begin()->second, e0, 0.01 * e0);
        EXPECT_NEAR(out->stats.grams, first->stats.grams, 0.02 * first->stats.grams);
        // Every layer, the flat ones below a helix run included, keeps its
        // own plastic: none is carried up into the layer above.
        ASSERT_EQ(b.size(), a.size());
        for (const auto& [z, e] : a) {
            ASSERT_TRUE(b.count(z)) << z;
            EXPECT_NEAR(b.at(z), e, 0.01 * e) << z;
        }
    }
}

TEST(replicate, arcs_flatten_within_a_point_budget_for_the_whole_file) {
    // 20 kB of full turns of a 100 m radius: each flattens to the 4096 pieces
    // an arc may have, some 3.3 million points in all.
    std::string arcs = "G1 X0 Y0 F3000\n";
    while (arcs.size() < 20000) arcs += "G2 X0 Y0 I100000 J0 E1\n";
    const std::uint64_t budget = read_point_budget(arcs.size());
    EXPECT_EQ(budget, 1000000u + arcs.size() / 2);

    // Reading stops at the budget, so what it holds stays bounded.
    const GcodeReading reading = read_gcode_layers(make_default_config(), arcs);
    EXPECT_TRUE(reading.over_budget);
    EXPECT_LE(reading.points, budget + 4096);
    std::uint64_t held = 0;
    for (const ReadLayer& l : reading.layers.list)
        for (const ReadPath& p : l.paths) held += p.points.size();
    EXPECT_LE(held, budget + 4096);

    auto r = reslice_gcode(make_default_config(), arcs, "arcs.gcode");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "g-code read-back stops at " + std::to_string(budget) +
                             " points for a file of " + std::to_string(arcs.size()) +
                             " bytes (1000000 plus one per 2 bytes), and the arcs of this one "
                             "flatten to more. Export it without arc moves (G2/G3) to re-slice it");

    // Travel arcs make no points at all, however large.
    std::string travels = "G1 Z0.2\n";
    for (int i = 0; i < 1000; ++i) travels += "G2 X0 Y0 I100000 J0\n";
    for (int i = 0; i < 3; ++i) travels += square(10, 10, 20, 0.05) + "\nG0 X0 Y0\n";
    const GcodeReading fine = read_gcode_layers(make_default_config(), travels);
    EXPECT_FALSE(fine.over_budget);
    EXPECT_EQ(fine.points, 12u);
}

TEST(replicate, replicate_toolpath_stores_at_most_one_path_and_empties_the_run) {
    const Config config = make_default_config();
    ReadLayers layers;
    std::vector<RunPoint> run{{{0, 0}, 0}, {{5, 0}, 0.2}};
    replicate_toolpath(config, layers, 0.4, run, "Gap infill");
    EXPECT_TRUE(run.empty());
    run = {{{0, 0}, 0}};
    replicate_toolpath(config, layers, 0.4, run, "");
    EXPECT_TRUE(run.empty());
    run = {{{0, 0}, 0}, {{1e308, 0}, 0.1}, {{-1e308, 0}, 0.1}};  // length overflows
    replicate_toolpath(config, layers, 0.4, run, "");
    EXPECT_TRUE(run.empty());
    run = {{{0, 0}, 0}, {{5, 0}, 0.2}};
    replicate_toolpath(config, layers, std::numeric_limits<double>::infinity(), run, "");
    EXPECT_TRUE(run.empty());
    ASSERT_EQ(layers.list.size(), 1u);
    ASSERT_EQ(layers.list[0].paths.size(), 1u);
    EXPECT_EQ(layers.list[0].paths[0].role, Role::Solid);
    EXPECT_EQ(layers.list[0].height, 0.0);
}

TEST(replicate, roles_follow_the_feature_names_exactly) {
    const std::pair<const char*, Role> named[] = {
        {"Outer wall", Role::Outer},          {"Outer Wall", Role::Outer},
        {"WALL-OUTER", Role::Outer},          {"Inner wall", Role::Inner},
        {"Inner Wall", Role::Inner},          {"WALL-INNER", Role::Inner},
        {"Overhang wall", Role::Inner},       {"Top surface", Role::Top},
        {"SKIN", Role::Top},                  {"Bottom surface", Role::Bottom},
        {"Sparse infill", Role::Sparse},      {"FILL", Role::Sparse},
        {"Internal solid infill", Role::Solid}, {"Bridge", Role::Solid},
        {"Bridge infill", Role::Solid},       {"Gap infill", Role::Solid},
        {"Brim", Role::Brim},                 {"Skirt", Role::Brim},
        {"SKIRT", Role::Brim},                {"Support", Role::Support},
        {"SUPPORT", Role::Support},           {"Tree support", Role::Support},
        {"Support infill", Role::Support},
    };
    const Config config = make_default_config();
    for (const auto& [name, role] : named) {
        for (bool closed : {false, true}) {
            ReadLayers layers;
            std::vector<RunPoint> run{{{0, 0}, 0}, {{5, 0}, 0.2}, {{5, 5}, 0.2}};
            if (closed) run.push_back({{0, 0.05}, 0.2});
            replicate_toolpath(config, layers, 0.2, run, name);
            ASSERT_EQ(layers.list.size(), 1u);
            EXPECT_EQ(layers.list[0].paths[0].role, role) << name;
            EXPECT_EQ(layers.list[0].paths[0].closed, closed) << name;
        }
    }
    // Any other name, in any other letter case too, goes by shape.
    for (const char* name : {"", "outer wall", "WALL-outer", "Skin", "Ironing", "Prime tower"}) {
        for (bool closed : {false, true}) {
            ReadLayers layers;
            std::vector<RunPoint> run{{{0, 0}, 0}, {{5, 0}, 0.2}, {{5, 5}, 0.2}};
            if (closed) run.push_back({{0, 0}, 0.2});
            replicate_toolpath(config, layers, 0.2, run, name);
            EXPECT_EQ(layers.list[0].paths[0].role, closed ? Role::Inner : Role::Solid) << name;
        }
    }
}

TEST(replicate, fails_when_nothing_printable_is_left) {
    const std::string none = "no extrusion moves found in that g-code";
    const std::string stray = "nothing in that g-code looks like a print layer";
    const struct {
        const char* label;
        std::string gcode;
        std::string error;
    } cases[] = {
        {"empty", "", none},
        {"travel only", "G28\nG1 Z0.2\nG0 X10 Y10\nG1 X20 F3000\nG1 E-0.8\nG1 E0.8\n", none},
        {"all Custom", "; FEATURE: Custom\nG1 X10 E1\nG1 X10 Y10 E1\nG0 X0\n"
                       "; FEATURE: Custom\nG1 Z5\nG1 X50 E3\n", none},
        {"one 3 mm line", "G1 Z0.2\nG1 X3 E0.1\n", stray},
        {"no Z anywhere", "G0 X10 Y10\n" + square(10, 10, 20, 0.04) + square(10, 10, 20, 0.04),
         "line 3 of that g-code extrudes before any Z height is set, so its layers cannot be "
         "told apart"},
        // A partial download: the executable block opens and never closes.
        {"cut off before its end block",
         "; total layer number: 9\n; EXECUTABLE_BLOCK_START\n;LAYER:1\n"
         "; layer num/total_layer_count: 1/9\nG1 Z0.2\n" + square(10, 10, 20, 0.04) +
             ";LAYER:2\n; layer num/total_layer_count: 2/9\nG1 Z0.4\n" + square(10, 10, 20, 0.04),
         "that g-code is cut off: it stops at line 18, in layer 2 of 9, before its end block "
         "(\"; EXECUTABLE_BLOCK_END\"); copy or download the whole file and re-slice that"},
        // Layers stacked 4 mm over the one below them would be laid in the air.
        {"a stack of layers over a gap", "G1 Z0.2\n" + square(10, 10, 20, 0.04) + "G1 Z0.4\n" +
                                             square(10, 10, 20, 0.04) + "G1 Z4.4\n" +
                                             square(10, 10, 20, 0.04) + "G1 Z4.6\n" +
                                             square(10, 10, 20, 0.04),
         "line 15 of that g-code prints at Z 4.4 with nothing printed within 0.4 mm below it "
         "(the layer under it is at Z 0.4), so it would be laid in the air"},
    };
    for (const auto& c : cases) {
        auto r = reslice_gcode(make_default_config(), c.gcode, "x.gcode");
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
}

// Re-slicing writes every move back where the file put it, so one that
// leaves the machine refuses the file, naming its line.
TEST(replicate, refuses_moves_that_leave_the_machine) {
    const std::string layer = ";LAYER:0\nG1 Z0.2\nG0 X10 Y10\n; FEATURE: Outer wall\nG1 X60 Y10 E2\n";
    const struct {
        const char* label;
        std::string gcode;
        std::string error;  // empty: it re-slices
        std::array<double, 2> bed = {256, 256};
        double z_hop = 0.4;
    } cases[] = {
        // Y goes by the bed's depth, not its width.
        {"past a bed's depth, within its width", layer + "G1 X60 Y250 E2\n",
         "line 6 of that g-code extrudes at X 60 Y 250, outside the 300 x 200 mm bed, so it "
         "cannot be re-sliced for this machine",
         {300, 200}},
        {"below the plate", layer + ";LAYER:1\nG1 Z-0.4\nG1 X10 Y60 E2\n",
         "line 8 of that g-code extrudes at Z -0.4, below the plate, so it cannot be re-sliced "
         "for this machine"},
        {"past the bed in X", layer + "G1 X990 Y10 E2\n",
         "line 6 of that g-code extrudes at X 990 Y 10, outside the 256 x 256 mm bed, so it "
         "cannot be re-sliced for this machine"},
        // Ends on the bed, but the half circle between them dips 4 mm below Y 0.
        {"an arc bulging off the bed", layer + "G1 X60 Y4 E1\nG3 X76 Y4 I8 J0 E2\n", "arc"},
        {"a run starting off the bed", ";LAYER:0\nG1 Z0.2\nG0 X-5 Y10\nG1 X60 Y10 E2\n",
         "line 4 of that g-code extrudes at X -5 Y 10, outside the 256 x 256 mm bed, so it "
         "cannot be re-sliced for this machine"},
        {"above the build height", layer + "G1 Z300\nG1 X10 Y60 E2\n",
         "line 7 of that g-code extrudes at Z 300, above the 256 mm build height, so it cannot "
         "be re-sliced for this machine"},
        {"a Custom run is dropped, not checked",
         "; FEATURE: Custom\nG1 Z0.2\nG1 X-20 Y-5 E5\n; FEATURE: Outer wall\nG0 X10 Y10\n"
         "G1 X60 Y10 E2\nG1 X60 Y60 E2\n", ""},
        {"before the first layer marker", "G1 Z0.2\nG1 X-20 E5\n" + layer + "G1 X60 Y60 E2\n", ""},
        // The file is on the machine; what the writer makes of it is not.
        {"a hop that lifts the written file past the build height",
         layer + "G1 X60 Y60 E2\nG0 X100 Y100\nG1 X150 Y100 E2\nG1 X150 Y150 E2\n",
         "refusing", {256, 256}, 300},
    };
    for (const auto& c : cases) {
        Config config = make_default_config();
        config.machine.bed = c.bed;
        config.filament.z_hop = c.z_hop;
        auto r = reslice_gcode(config, c.gcode, "x.gcode");
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.label << ": " << r.error();
        } else if (c.error == "refusing") {
            ASSERT_FALSE(r.ok()) << c.label;
            EXPECT_TRUE(r.error().starts_with("refusing to write this file: the move \"")) << r.error();
            EXPECT_TRUE(r.error().ends_with("; filament.z_hop = 300 lifts it there")) << r.error();
        } else if (c.error == "arc") {
            ASSERT_FALSE(r.ok()) << c.label;
            EXPECT_TRUE(r.error().starts_with("line 7 of that g-code extrudes at X ")) << r.error();
            EXPECT_TRUE(r.error().ends_with(
                ", outside the 256 x 256 mm bed, so it cannot be re-sliced for this machine"))
                << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.label;
            EXPECT_EQ(r.error(), c.error) << c.label;
        }
    }
}

// A small part re-sliced keeps the minimum layer time its own slice had: the
// cube's layers take their seconds again, the fan is boosted and the report
// says so.
TEST(replicate, a_re_sliced_small_part_keeps_its_layer_time) {
    auto mesh = load_mesh(std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl");
    ASSERT_TRUE(mesh.ok());
    // A fan below full, so that the boosted layers show in the file.
    Config config = make_default_config();
    config.filament.fan = 50;
    auto sliced = slice_object(config, std::move(*mesh), "cube10.stl");
    ASSERT_TRUE(sliced.ok()) << sliced.error();
    auto again = reslice_gcode(config, sliced->gcode, "cube10.gcode");
    ASSERT_TRUE(again.ok()) << again.error();

    // Every layer but the first lasts at least the minimum, so the part's own
    // features take at least that many seconds in the motion model.
    auto part_seconds = [](const SliceStats& st) {
        double secs = 0;
        for (const FeatureTime& f : st.per_feature)
            if (f.name != "start gcode" && f.name != "Plate text" && f.name != "end gcode") secs += f.secs;
        return secs;
    };
    const double floor = static_cast<double>(again->stats.layers - 1) * config.print.min_layer_time;
    EXPECT_GE(part_seconds(sliced->stats), floor);
    EXPECT_GE(part_seconds(again->stats), floor);
    bool noted = false;
    for (const std::string& n : again->stats.notes) noted = noted || n.starts_with("cooling: ");
    EXPECT_TRUE(noted);
    // The short layers run with the boosted fan, as the sliced file's do.
    EXPECT_EQ(count_of(again->gcode, "M106 S255"), count_of(sliced->gcode, "M106 S255"));
}

TEST(replicate, leaves_out_stray_heights_and_notes_them) {
    // A 4 mm purge at z 0.1, then three layers of 2000 mm each (threshold 20).
    std::string gcode = "G1 Z0.1\n; FEATURE: Custom\n; FEATURE: Skirt\nG1 X4 E0.2\n";
    for (int layer = 1; layer <= 3; ++layer) {
        gcode += "G1 Z" + fmt_num(0.2 * layer) + "\n; FEATURE: Outer wall\n";
        for (int ring = 0; ring < 5; ++ring)
            gcode += square(50 + ring, 50 + ring, 100 - 2 * ring, 0.04) + "G1 E-0.8\n";
    }
    auto r = reslice_gcode(make_default_config(), gcode, "stray.gcode");
    ASSERT_TRUE(r.ok()) << r.error();
    const SliceStats& st = r->stats;
    EXPECT_EQ(st.source, "stray.gcode");
    EXPECT_EQ(st.layers, 3u);
    EXPECT_NEAR(st.size[0], 100, 1e-9);
    EXPECT_NEAR(st.size[1], 100, 1e-9);
    EXPECT_NEAR(st.size[2], 0.6, 1e-9);
    ASSERT_GE(st.notes.size(), 3u);
    const std::vector<std::string> want = {
        "recovered from toolpaths: the mesh is gone, so wall count, shell count and infill "
        "density are fixed at whatever the source file already had",
        "1 stray extrusion heights, from priming or probing rather than printing, were left out",
        "layer heights taken from the Z steps in the file, 0.20 mm to 0.20 mm",
    };
    const std::vector<std::string> tail(st.notes.end() - 3, st.notes.end());
    EXPECT_EQ(tail, want);
    EXPECT_EQ(count_of(r->gcode, "; FEATURE: Brim"), 0u);
    EXPECT_GE(st.ms_total, st.ms_slice + st.ms_fill);
    EXPECT_EQ(st.triangles, 0u);
    EXPECT_EQ(st.objects, 0u);
}

// A loop at a height of its own, far above the layer under it and with
// nothing over it, is a stray height: dropped and counted, not printed as a
// climb through the air.
TEST(replicate, leaves_out_a_lone_height_far_above_the_layer_below) {
    std::string gcode;
    for (const char* z : {"0.2", "0.4", "5", "0.6", "0.8", "1"})
        gcode += std::string("G1 Z") + z + "\n; FEATURE: Outer wall\n" + square(50, 50, 20, 0.04);
    auto r = reslice_gcode(make_default_config(), gcode, "jump.gcode");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stats.layers, 5u);
    EXPECT_NEAR(r->stats.size[2], 1.0, 1e-9);
    const auto& notes = r->stats.notes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(),
                         "1 stray extrusion heights, from priming or probing rather than printing, "
                         "were left out"),
              1);
    EXPECT_EQ(count_of(r->gcode, "; Z_HEIGHT: 5.000"), 0u);
    EXPECT_EQ(count_of(r->gcode, "; Z_HEIGHT: 1.000"), 1u);
}

namespace {

// G1 moves round a circle about (100, 100) of radius r in n steps a turn,
// `turns` times, from (100 + r, 100); adds their length to `length`.
std::string circle_moves(double r, int n, int turns, double& length) {
    std::string gcode;
    Point prev{100 + r, 100};
    for (int i = 1; i <= turns * n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        const Point p{100 + r * std::cos(a), 100 + r * std::sin(a)};
        length += point_distance(prev, p);
        gcode += "G1 X" + fmt_fixed(p.x, 4) + " Y" + fmt_fixed(p.y, 4) + " E" +
                 fmt_fixed(point_distance(prev, p) * 0.04, 5) + "\n";
        prev = p;
    }
    return gcode;
}

}  // namespace

// Paths drawn in fine steps keep their length whatever the step: a point is
// dropped only while the path stays within the simplify tolerance.
TEST(replicate, fine_segment_loops_keep_their_length) {
    const Config config = make_default_config();
    for (double step : {0.2, 0.05, 0.02, 0.01, 0.005}) {
        const double r = 5.0;
        const int n = static_cast<int>(std::round(2 * std::numbers::pi * r / step));
        std::string gcode;
        double read = 0.0;
        for (int layer = 1; layer <= 3; ++layer)
            gcode += "G1 Z" + fmt_num(0.2 * layer) + "\nG0 X" + fmt_num(100 + r) + " Y100\n" +
                     circle_moves(r, n, 1, read);
        auto print = read_gcode_print(config, gcode);
        ASSERT_TRUE(print.ok()) << step << ": " << print.error();
        double kept = 0.0;
        for (const Layer& l : print->layers)
            for (const Toolpath& t : l.toolpaths) kept += polyline_length(t.points);
        EXPECT_NEAR(kept, read, 0.01 * read) << "step " << step;
        EXPECT_EQ(print->layers.size(), 3u) << "step " << step;
    }
}

// A path whose wiggles all lie within the tolerance still loses length to
// simplification; a layer that loses more than 1 % is named in a note.
TEST(replicate, notes_layers_that_simplifying_shortens) {
    std::string gcode;
    for (int layer = 1; layer <= 3; ++layer) {
        gcode += "G1 Z" + fmt_num(0.2 * layer) + "\nG0 X50 Y50\n";
        // 0.019 mm across every 0.1 mm: 1.8 % longer than the straight line.
        for (int i = 1; i <= 400; ++i)
            gcode += "G1 X" + fmt_num(50 + 0.1 * i) + " Y" + (i % 2 ? "50.019" : "50") + " E0.004\n";
    }
    auto r = reslice_gcode(make_default_config(), gcode, "wiggle.gcode");
    ASSERT_TRUE(r.ok()) << r.error();
    bool noted = false;
    for (const std::string& n : r->stats.notes)
        noted = noted || n.starts_with("3 layers lost more than 1% of their path length to simplification (at most ");
    EXPECT_TRUE(noted);
}

TEST(replicate, finds_outer_walls_by_shape_only_without_outer_or_top_paths) {
    // Two islands; the first holds a nested loop and an open fill line.
    std::string layer;
    layer += square(20, 20, 30, 0.04) + square(25, 25, 20, 0.04);
    layer += "G0 X30 Y30\nG1 X40 Y40 E0.5\n";
    layer += square(80, 20, 30, 0.04);
    std::string plain;
    for (int i = 1; i <= 3; ++i) plain += "G1 Z" + fmt_num(0.2 * i) + "\n" + layer;

    struct Case {
        const char* label;
        std::string gcode;
        std::size_t outer, inner, solid, top;
        bool shape_note;
    } cases[] = {
        {"no FEATURE comments", plain, 6, 3, 3, 0, true},
        {"known inner walls only", "; FEATURE: Inner wall\n" + plain, 6, 6, 0, 0, false},
        {"a SKIN path stops it", "; FEATURE: Inner wall\n" + plain +
                                     "; FEATURE: SKIN\nG0 X30 Y30\nG1 X40 Y40 E0.5\n",
         0, 12, 0, 1, false},
        {"an Outer path stops it", "; FEATURE: Outer wall\nG0 X0 Y0\nG1 X90 Y0 E1\n"
                                   "G1 X90 Y5 E1\nG1 X0 Y0 E1\n; FEATURE: Inner wall\n" + plain,
         1, 12, 0, 0, false},
    };
    const std::string shape_note =
        "no FEATURE comments in the source, so path roles come from shape alone: closed "
        "outermost loops are read as outer walls, nested loops as inner walls, and open paths "
        "as fill";
    for (const Case& c : cases) {
        auto r = reslice_gcode(make_default_config(), c.gcode, "shape.gcode");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        EXPECT_EQ(count_of(r->gcode, "; FEATURE: Outer wall\n"), c.outer) << c.label;
        EXPECT_EQ(count_of(r->gcode, "; FEATURE: Inner wall\n"), c.inner) << c.label;
        EXPECT_EQ(count_of(r->gcode, "; FEATURE: Internal solid infill\n"), c.solid) << c.label;
        EXPECT_EQ(count_of(r->gcode, "; FEATURE: Top surface\n"), c.top) << c.label;
        const auto& notes = r->stats.notes;
        EXPECT_EQ(std::count(notes.begin(), notes.end(), shape_note), c.shape_note ? 1 : 0)
            << c.label;
    }
}

namespace {

// Extrusion per feature name, in mm of XY path, and the heights extruded at
// without any feature name, read independently of the module under test.
struct Extrusion {
    std::map<std::string, std::map<long, double>> by_feature;  // name -> z in µm -> mm
    std::set<long> unnamed_heights;                             // z in µm
};

Extrusion measure_extrusion(const std::string& gcode) {
    Extrusion out;
    std::string feature;
    double x = 0, y = 0, z = 0;
    std::istringstream in(gcode);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("; FEATURE: ", 0) == 0) feature = line.substr(11);
        if (line.size() < 2 || line[0] != 'G' || line[1] < '0' || line[1] > '3' ||
            (line.size() > 2 && line[2] != ' '))
            continue;
        line = line.substr(0, line.find(';'));
        const double nx = read_gcode_word(line, 'X').value_or(x);
        const double ny = read_gcode_word(line, 'Y').value_or(y);
        const double e = read_gcode_word(line, 'E').value_or(0);
        double len = std::hypot(nx - x, ny - y);
        if (line[1] == '2' || line[1] == '3') {
            const double i = read_gcode_word(line, 'I').value_or(0);
            const double j = read_gcode_word(line, 'J').value_or(0);
            const double cx = x + i, cy = y + j;
            double sweep = std::atan2(ny - cy, nx - cx) - std::atan2(y - cy, x - cx);
            if (line[1] == '2') while (sweep >= 0) sweep -= 2 * std::numbers::pi;
            else while (sweep <= 0) sweep += 2 * std::numbers::pi;
            len = std::fabs(sweep) * std::hypot(i, j);
        }
        if (e > 1e-9 && len > 1e-9) {
            const long zk = std::lround(z * 1000);
            if (feature.empty()) out.unnamed_heights.insert(zk);
            else out.by_feature[feature][zk] += len;
        }
        x = nx;
        y = ny;
        z = read_gcode_word(line, 'Z').value_or(z);
    }
    return out;
}

std::vector<long> z_heights(const std::string& gcode) {
    std::vector<long> out;
    std::istringstream in(gcode);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("; Z_HEIGHT: ", 0) == 0) {
            double v = 0;
            EXPECT_TRUE(parse_double(line.substr(12), v)) << line;
            out.push_back(std::lround(v * 1000));
        }
    return out;
}

}  // namespace

// A loop wound round its circle five times at one height is written with
// every turn, whatever its step: arc fitting must not close it after one.
TEST(replicate, a_loop_wound_five_times_is_written_with_every_turn) {
    Config config = make_default_config();
    config.print.plate_text = false;
    for (double step : {0.157, 0.022, 0.016}) {
        const double r = 10.0;
        const int n = static_cast<int>(std::round(2 * std::numbers::pi * r / step));
        double read = 0.0;
        const std::string gcode = "G1 Z0.2\nG0 X" + fmt_num(100 + r) + " Y100\n" + circle_moves(r, n, 5, read);
        auto out = reslice_gcode(config, gcode, "turns.gcode");
        ASSERT_TRUE(out.ok()) << step << ": " << out.error();
        double written = 0.0;
        for (const auto& [name, by_z] : measure_extrusion(out->gcode).by_feature)
            for (const auto& [z, mm] : by_z) written += name == "Custom" ? 0.0 : mm;
        EXPECT_NEAR(written, read, 0.01 * read) << "step " << step;
    }
}

TEST(replicate, round_trip_through_our_own_slicer_keeps_layers_and_lengths) {
    Config config = make_default_config();
    config.print.plate_text = false;
    config.print.slope = false;
    config.print.structing = false;
    // Flat layers only: a helix layer's rising loop reads back as moves that
    // leave their layer.
    config.print.smartvase = false;
    auto mesh = load_mesh(std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl");
    ASSERT_TRUE(mesh.ok()) << mesh.error();
    auto first = slice_object(config, std::move(*mesh), "cube10.stl");
    ASSERT_TRUE(first.ok()) << first.error();
    auto again = reslice_gcode(config, first->gcode, "cube10.gcode");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->stats.source, "cube10.gcode");

    // Every layer top comes back; any other height is one the start template
    // extruded at without a feature name.
    const Extrusion before = measure_extrusion(first->gcode);
    const Extrusion after = measure_extrusion(again->gcode);
    std::set<long> tops;
    for (double t : first->layer_tops) tops.insert(std::lround(t * 1000));
    ASSERT_FALSE(tops.empty());
    const std::vector<long> heights = z_heights(again->gcode);
    const std::set<long> seen(heights.begin(), heights.end());
    for (long t : tops) EXPECT_TRUE(seen.count(t)) << t;
    for (long h : seen)
        if (!tops.count(h)) {
            EXPECT_TRUE(before.unnamed_heights.count(h)) << h;
        }

    // Per feature and layer, the same extrusion length; shape loops were
    // written as inner walls already, so the names match one to one.
    for (const char* name : {"Outer wall", "Inner wall", "Bottom surface", "Top surface"})
        ASSERT_TRUE(before.by_feature.count(name)) << name;
    for (const auto& [name, per_z] : before.by_feature) {
        ASSERT_TRUE(after.by_feature.count(name)) << name;
        for (const auto& [zk, mm] : per_z) {
            auto it = after.by_feature.at(name).find(zk);
            ASSERT_NE(it, after.by_feature.at(name).end()) << name << " at " << zk;
            EXPECT_NEAR(it->second, mm, 0.01 * mm + 0.05) << name << " at " << zk;
        }
    }
    for (const auto& [name, per_z] : after.by_feature)
        for (const auto& [zk, mm] : per_z)
            if (tops.count(zk)) {
                EXPECT_TRUE(before.by_feature.count(name) && before.by_feature.at(name).count(zk))
                    << name << " at " << zk;
            }
}

namespace {

struct ProgramRun {
    int code = -1;
    std::string out, err;
};

ProgramRun run_program(const std::vector<std::string>& args, const std::string& cwd) {
    std::string cmd = "cd " + shell_quote(cwd) + " && " + shell_quote(QUORVANE_BINARY);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " >.stdout 2>.stderr </dev/null";
    const int status = std::system(cmd.c_str());
    ProgramRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(cwd + "/.stdout");
    r.err = slurp(cwd + "/.stderr");
    return r;
}

// Another slicer's dialect: ";TYPE:" comments, absolute E reset per layer,
// rounded corners as arcs.
std::string other_dialect() {
    std::string g = ";FLAVOR:Marlin\nM82\nG28\nG1 Z15 F6000\nG92 E0\n";
    double e = 0;
    for (int layer = 0; layer < 5; ++layer) {
        g += ";LAYER:" + std::to_string(layer) + "\nG0 Z" + fmt_num(0.2 * (layer + 1)) +
             "\nG92 E0\n";
        e = 0;
        g += ";TYPE:WALL-OUTER\nG0 X102 Y100 F6000\n";
        const struct {
            const char* line;
            double mm;
        } moves[] = {
            {"G1 X118 Y100", 16},         {"G3 X120 Y102 I0 J2", 3.1416},
            {"G1 X120 Y118", 16},         {"G3 X118 Y120 I-2 J0", 3.1416},
            {"G1 X102 Y120", 16},         {"G3 X100 Y118 I0 J-2", 3.1416},
            {"G1 X100 Y102", 16},         {"G3 X102 Y100 I2 J0", 3.1416},
        };
        for (const auto& m : moves) {
            e += m.mm * 0.0333;
            g += std::string(m.line) + " E" + fmt_fixed(e, 5) + "\n";
        }
        g += ";TYPE:FILL\nG0 X104 Y104\n";
        for (int k = 0; k < 6; ++k) {
            e += 12 * 0.0333;
            g += "G1 X" + fmt_num(k % 2 ? 104 : 116) + " Y" + fmt_num(104 + 2 * k) + " E" +
                 fmt_fixed(e, 5) + "\n";
        }
    }
    return g + "M104 S0\n";
}

}  // namespace

TEST(replicate, re_slices_another_dialect_from_the_command_line) {
    char tmpl[] = "/tmp/quorvane-replicate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_TRUE(write_file(dir + "/other.GCODE", other_dialect()).ok());

    ProgramRun r = run_program({"other.GCODE", "-o", "again.gcode"}, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string gcode = slurp(dir + "/again.gcode");
    EXPECT_EQ(gcode.rfind("; HEADER_BLOCK_START\n", 0), 0u);
    EXPECT_NE(r.out.find("\"layers\":5,"), std::string::npos) << r.out;
    // Roles by shape: the rounded loop is an outer wall, the zigzag fill.
    EXPECT_EQ(count_of(gcode, "; FEATURE: Outer wall\n"), 5u);
    EXPECT_EQ(count_of(gcode, "; FEATURE: Internal solid infill\n"), 5u);
    EXPECT_NE(r.out.find("  note: no FEATURE comments in the source"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  wrote again.gcode\nSTATS_JSON={\"source\":\"other.GCODE\""),
              std::string::npos)
        << r.out;

    const struct {
        std::vector<std::string> args;
        std::string err;
    } failing[] = {
        {{"other.GCODE", "more.gcode", "-o", "x.gcode"},
         "quorvane: re-slicing takes one g-code file\n"},
        {{"missing.gcode", "-o", "x.gcode"},
         "quorvane: missing.gcode: No such file or directory (os error 2)\n"},
        {{"latin1.gcode", "-o", "x.gcode"}, "quorvane: stream did not contain valid UTF-8\n"},
        {{"travel.gcode", "-o", "x.gcode"}, "quorvane: no extrusion moves found in that g-code\n"},
    };
    ASSERT_TRUE(write_file(dir + "/latin1.gcode", "; caf\xe9\nG1 X10 E1\n").ok());
    ASSERT_TRUE(write_file(dir + "/travel.gcode", "G0 X10\n").ok());
    for (const auto& c : failing) {
        ProgramRun f = run_program(c.args, dir);
        EXPECT_EQ(f.code, 1) << c.args[0];
        EXPECT_EQ(f.err, c.err) << c.args[0];
        EXPECT_EQ(slurp(dir + "/x.gcode"), "") << c.args[0];
    }
    std::system(("rm -rf " + shell_quote(dir)).c_str());
}
