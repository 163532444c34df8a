#include "spiral.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <numbers>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emit.hpp"
#include "main.hpp"
#include "pipeline.hpp"
#include "profile.hpp"
#include "test_shapes.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace {

using test_support::count_of;
using test_support::split_lines;

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// A closed square loop of the given side centred at (cx, cy).
Toolpath square(double cx, double cy, double side, Role role = Role::Outer) {
    const double h = side / 2;
    Toolpath t;
    t.points = {{cx - h, cy - h}, {cx + h, cy - h}, {cx + h, cy + h}, {cx - h, cy + h}};
    t.closed = true;
    t.role = role;
    t.width = 0.45;
    return t;
}

Toolpath rectangle(double w, double h) {
    Toolpath t = square(100, 100, 1);
    t.points = {{100 - w / 2, 100 - h / 2}, {100 + w / 2, 100 - h / 2}, {100 + w / 2, 100 + h / 2},
                {100 - w / 2, 100 + h / 2}};
    return t;
}

Toolpath open_line(Role role) {
    Toolpath t;
    t.points = {{0, 0}, {5, 0}};
    t.role = role;
    t.width = 0.45;
    return t;
}

Job job(std::size_t island, std::size_t layer, std::vector<Toolpath> paths) {
    Job j;
    j.island = island;
    j.layer = layer;
    j.toolpaths = std::move(paths);
    return j;
}

// One island's Jobs on layers first..first+count-1, each a square of `side`.
std::vector<Job> tower(std::size_t island, std::size_t first, std::size_t count, double side,
                       double cx = 100, double cy = 100) {
    std::vector<Job> jobs;
    for (std::size_t l = first; l < first + count; ++l)
        jobs.push_back(job(island, l, {square(cx, cy, side)}));
    return jobs;
}

Pairs as_pairs(const HelixLayers& set) { return Pairs(set.begin(), set.end()); }

Pairs layers_of(std::size_t island, std::initializer_list<std::size_t> layers) {
    Pairs out;
    for (std::size_t l : layers) out.push_back({island, l});
    return out;
}

Config vase_config() {
    Config c = make_default_config();
    c.print.smartvase = true;
    c.print.spiral_min_layers = 4;
    return c;
}

}  // namespace

TEST(spiral, find_helix_layers_cases) {
    const double big = 20;                                  // 400 mm²
    const double small = std::sqrt(50.0);                   // 50 mm²
    const double over_small = std::sqrt(120.0);             // 120 mm²

    struct Case {
        const char* name;
        std::vector<Job> jobs;
        Pairs expected;
        std::uint64_t min_layers = 4;
        bool smartvase = true;
    };
    std::vector<Case> cases;

    cases.push_back({"a run of identical large loops: all but the first", tower(0, 0, 6, big),
                     layers_of(0, {1, 2, 3, 4, 5})});
    cases.push_back({"smartvase off", tower(0, 0, 6, big), {}, 4, false});
    cases.push_back({"fewer Jobs than spiral_min_layers", tower(0, 0, 6, big), {}, 7});
    cases.push_back({"a run of 3 with the default minimum prints flat", tower(0, 0, 3, big), {}});
    cases.push_back({"a run of 3 with a minimum of 3", tower(0, 0, 3, big), layers_of(0, {1, 2}), 3});
    cases.push_back({"a minimum of 0 still needs two loops", tower(0, 0, 1, big), {}, 0});
    cases.push_back({"a minimum of 1 counts as 2", tower(0, 0, 2, big), layers_of(0, {1}), 1});
    {
        std::vector<Job> jobs = tower(0, 0, 8, big);
        jobs[3].toolpaths.push_back(open_line(Role::Sparse));
        cases.push_back({"sparse infill ends the run", std::move(jobs), layers_of(0, {5, 6, 7})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 8, big);
        jobs[3].toolpaths.push_back(square(100, 100, 10));
        cases.push_back({"a second closed outer loop ends the run", std::move(jobs),
                         layers_of(0, {5, 6, 7})});
    }
    for (Role role : {Role::Solid, Role::Top, Role::Bottom, Role::Brim, Role::Support, Role::Struct}) {
        std::vector<Job> jobs = tower(0, 0, 6, big);
        jobs[1].toolpaths.push_back(open_line(role));
        cases.push_back({"any other role rules a Job out", std::move(jobs), layers_of(0, {3, 4, 5})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 5, big);
        Toolpath open_outer = square(100, 100, big);
        open_outer.closed = false;
        Toolpath short_outer = square(100, 100, big);
        short_outer.points.pop_back();
        jobs[1].toolpaths.push_back(std::move(open_outer));
        jobs[2].toolpaths.push_back(std::move(short_outer));
        for (std::size_t l = 0; l < 5; ++l)
            jobs[l].toolpaths.push_back(square(100, 100, big - 1, l < 3 ? Role::Inner : Role::Shape));
        cases.push_back({"open and short outer paths are passed over; inner walls allowed",
                         std::move(jobs), layers_of(0, {1, 2, 3, 4})});
    }
    {
        // The new loop would climb from the top of nothing of its own.
        std::vector<Job> jobs = tower(0, 0, 9, big);
        for (std::size_t l = 4; l < 9; ++l) jobs[l].toolpaths.push_back(square(100, 100, big - 1, Role::Inner));
        cases.push_back({"an inner wall loop that appears ends the run", std::move(jobs),
                         layers_of(0, {1, 2, 3, 5, 6, 7, 8})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 8, big);
        // 100 × 4 against 103 × 4: exactly 3 %.
        for (std::size_t l = 0; l < 8; ++l) jobs[l].toolpaths = {rectangle(l < 4 ? 100 : 103, 4)};
        cases.push_back({"3 % more area ends a run of large loops", std::move(jobs),
                         layers_of(0, {1, 2, 3, 5, 6, 7})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 8, big);
        for (std::size_t l = 0; l < 8; ++l) jobs[l].toolpaths = {rectangle(l < 4 ? 100 : 102.9, 4)};
        cases.push_back({"2.9 % more area keeps it", std::move(jobs),
                         layers_of(0, {1, 2, 3, 4, 5, 6, 7})});
    }
    {
        // 1 % a layer: 3.03 % over the run's first loop by the third step,
        // where the next run starts.
        std::vector<Job> jobs = tower(0, 0, 9, big);
        for (std::size_t l = 0; l < 9; ++l)
            jobs[l].toolpaths = {rectangle(100 * std::pow(1.01, static_cast<double>(l)), 4)};
        cases.push_back({"loops growing 1 % a layer end a run every third layer", std::move(jobs),
                         layers_of(0, {1, 2, 4, 5, 7, 8}), 3});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 8, big);
        for (std::size_t l = 4; l < 8; ++l) jobs[l].toolpaths = {square(100.4, 100, big)};
        cases.push_back({"a drift of 0.4 mm ends it", std::move(jobs),
                         layers_of(0, {1, 2, 3, 5, 6, 7})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 8, big);
        for (std::size_t l = 4; l < 8; ++l) jobs[l].toolpaths = {square(100.39, 100, big)};
        cases.push_back({"a drift of 0.39 mm keeps it", std::move(jobs),
                         layers_of(0, {1, 2, 3, 4, 5, 6, 7})});
    }
    {
        // 0.12 mm a layer: against the run's first loop the drift reaches
        // 0.48 mm on layer 4, though no two neighbours are 0.4 mm apart.
        std::vector<Job> jobs;
        for (std::size_t l = 0; l < 8; ++l)
            jobs.push_back(job(0, l, {square(100 + 0.12 * l, 100, big)}));
        cases.push_back({"drift is measured against the run's first loop", std::move(jobs),
                         layers_of(0, {1, 2, 3, 5, 6, 7})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 4, small);
        for (Job& j : tower(0, 4, 4, small * 1.09)) jobs.push_back(std::move(j));  // +18.8 %
        cases.push_back({"small loops tolerate nearly 20 % and 1.2 mm", std::move(jobs),
                         layers_of(0, {1, 2, 3, 4, 5, 6, 7})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 4, small);
        for (Job& j : tower(0, 4, 4, std::sqrt(51.0), 101.2)) jobs.push_back(std::move(j));
        cases.push_back({"a small loop drifting 1.2 mm ends the run", std::move(jobs),
                         layers_of(0, {1, 2, 3, 5, 6, 7})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 4, std::sqrt(89.0));
        for (Job& j : tower(0, 4, 4, std::sqrt(91.0))) jobs.push_back(std::move(j));
        cases.push_back({"crossing the small limit ends the run", std::move(jobs),
                         layers_of(0, {1, 2, 3, 5, 6, 7})});
    }
    cases.push_back({"loops under 1 mm² are no candidates", tower(0, 0, 6, 0.9), {}});
    {
        std::vector<Job> jobs = tower(0, 0, 8, big);
        jobs.erase(jobs.begin() + 3);
        cases.push_back({"a missing layer ends the run", std::move(jobs), layers_of(0, {5, 6, 7})});
    }
    {
        // The scheduler interleaves the islands; each island's list is cut alone.
        std::vector<Job> jobs;
        for (std::size_t l = 0; l < 5; ++l) {
            jobs.push_back(job(0, l, {square(50, 50, small)}));
            jobs.push_back(job(1, l, {square(150, 50, small)}));
        }
        Pairs both = layers_of(0, {1, 2, 3, 4});
        for (const auto& p : layers_of(1, {1, 2, 3, 4})) both.push_back(p);
        cases.push_back({"two islands of 50 mm² loops spiral", std::move(jobs), both});
    }
    {
        std::vector<Job> jobs;
        for (std::size_t l = 0; l < 5; ++l) {
            jobs.push_back(job(0, l, {square(50, 50, over_small)}));
            jobs.push_back(job(1, l, {square(150, 50, over_small)}));
        }
        cases.push_back({"two islands of 120 mm² loops print flat", std::move(jobs), {}});
    }
    {
        // Island 1 holds only an empty Job: it is still a second island.
        std::vector<Job> jobs = tower(0, 0, 5, big);
        jobs.push_back(job(1, 0, {}));
        cases.push_back({"an island without toolpaths counts as one", std::move(jobs), {}});
    }
    {
        // After the split by tool one layer can hold two Jobs of one island:
        // the second ends the run and starts the next one.
        std::vector<Job> jobs = tower(0, 0, 7, big);
        jobs.insert(jobs.begin() + 3, job(0, 2, {square(100, 100, big)}));
        cases.push_back({"a layer listed twice restarts the run", std::move(jobs),
                         layers_of(0, {3, 4, 5, 6})});
    }
    {
        std::vector<Job> jobs = tower(0, 0, 6, big);
        std::swap(jobs[1], jobs[4]);
        cases.push_back({"candidates are taken in layer order", std::move(jobs),
                         layers_of(0, {1, 2, 3, 4, 5})});
    }

    for (const Case& c : cases) {
        Config cfg = vase_config();
        cfg.print.smartvase = c.smartvase;
        cfg.print.spiral_min_layers = c.min_layers;
        EXPECT_EQ(as_pairs(find_helix_layers(c.jobs, cfg)), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The rising loop

namespace {

// The number after " {key}" in a move line; NaN when the line has none.
double word(const std::string& line, char key) {
    const std::size_t at = line.find(std::string(" ") + key);
    if (at == std::string::npos) return std::nan("");
    double v = 0;
    if (!parse_double(line.substr(at + 2, line.find(' ', at + 2) - (at + 2)), v)) return std::nan("");
    return v;
}

bool is_extrusion(const std::string& line) {
    // Wipes move with a negative E: they are travels.
    return (line.starts_with("G1 ") || line.starts_with("G2 ") || line.starts_with("G3 ")) &&
           line.find(" E") != std::string::npos && line.find(" E-") == std::string::npos &&
           line.find(" X") != std::string::npos;
}

Toolpath circle(double cx, double cy, double r, std::size_t n, Role role = Role::Outer) {
    Toolpath t;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        t.points.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    t.closed = true;
    t.role = role;
    t.width = 0.45;
    return t;
}

}  // namespace

TEST(spiral, helix_loop_climbs_along_its_length_and_closes_at_the_top) {
    Config cfg = vase_config();
    cfg.print.arcs = false;
    GcodeWriter w = make_gcode_writer(cfg);
    w.position = {95, 95};
    w.z = 0.2;
    Toolpath t = square(100, 100, 10);
    t.speed_factor = 0.1;  // the cooling slow-down holds for helices too
    emit_helix_loop(w, t, 0.2, 0.4, 0.2);

    // 32 mm³/s over a 0.45 × 0.2 bead caps 500 mm/s at 355.6 mm/s, and the
    // speed factor takes a tenth of that.
    const std::string e =
        fmt_fixed(compute_e_per_mm(cfg.filament, 0.45, 0.2) * std::hypot(10.0, 0.05), 5);
    EXPECT_EQ(w.text, ";TYPE:WALL-OUTER\n"
                      "; FEATURE: Outer wall\n"
                      "M204 S12000\n"
                      "G1 X105.000 Y95.000 Z0.250 E" + e + " F2133\n"
                      "G1 X105.000 Y105.000 Z0.300 E" + e + "\n"
                      "G1 X95.000 Y105.000 Z0.350 E" + e + "\n"
                      "G1 X95.000 Y95.000 Z0.400 E" + e + "\n");
    EXPECT_EQ(w.z, 0.4);
    EXPECT_EQ(w.position, (Point{95, 95}));

    // A loop that already repeats its first point gets no second closing side.
    GcodeWriter again = make_gcode_writer(cfg);
    again.position = {95, 95};
    again.z = 0.2;
    Toolpath repeated = square(100, 100, 10);
    repeated.points.push_back({95 + 1e-10, 95});
    repeated.speed_factor = t.speed_factor;
    emit_helix_loop(again, repeated, 0.2, 0.4, 0.2);
    EXPECT_EQ(again.text.substr(again.text.find("M204")), w.text.substr(w.text.find("M204")));
}

TEST(spiral, helix_loop_speed_acceleration_and_names_by_role) {
    struct Case {
        const char* name;
        Role role;
        double writer_accel;
        const char* prelude;
    };
    // speed_inner 100 stays under the volumetric cap; accel 8000 is held to
    // the X limit of 5000; a writer within 1 of it writes no M204.
    const std::vector<Case> cases{
        {"inner", Role::Inner, -1, ";TYPE:WALL-INNER\n; FEATURE: Inner wall\nM204 S5000\n"},
        {"shape", Role::Shape, 5000.5, ";TYPE:WALL-INNER\n; FEATURE: Inner wall\n"},
        {"outer", Role::Outer, 4998, ";TYPE:WALL-OUTER\n; FEATURE: Outer wall\nM204 S5000\n"},
    };
    for (const Case& c : cases) {
        Config cfg = vase_config();
        cfg.print.arcs = false;
        cfg.print.speed_inner = 100;
        cfg.print.speed_outer = 100;
        cfg.print.accel = 8000;
        cfg.print.accel_outer = 9000;
        cfg.machine.max_accel[0] = 5000;
        GcodeWriter w = make_gcode_writer(cfg);
        w.position = {95, 95};
        w.z = 0.2;
        w.acceleration = c.writer_accel;
        Toolpath t = square(100, 100, 10, c.role);
        t.width_factor = 2;  // the bead is 0.9 mm wide
        emit_helix_loop(w, t, 0.2, 0.4, 0.2);
        const std::vector<std::string> lines = split_lines(w.text);
        EXPECT_EQ(w.text.substr(0, w.text.find("G1")), c.prelude) << c.name;
        const std::size_t prelude_lines = split_lines(c.prelude).size();
        ASSERT_EQ(lines.size(), prelude_lines + 4) << c.name;
        EXPECT_TRUE(lines[lines.size() - 4].ends_with(" F6000")) << c.name;
        const double e = compute_e_per_mm(cfg.filament, 0.9, 0.2) * std::hypot(10.0, 0.05);
        EXPECT_EQ(word(lines.back(), 'E'), std::stod(fmt_fixed(e, 5))) << c.name;
        EXPECT_EQ(w.acceleration, c.writer_accel == 5000.5 ? 5000.5 : 5000) << c.name;
    }
}

TEST(spiral, helix_loop_arcs_carry_the_height_of_their_end) {
    struct Case {
        const char* name;
        bool arcs;
        bool spiral_arcs;
        std::size_t arc_moves;
        std::size_t line_moves;
    };
    // 64 points and the closing one: a whole loop of two half turns.
    const std::vector<Case> cases{
        {"arcs", true, true, 2, 0},
        {"spiral arcs off", true, false, 0, 64},
        {"arcs off", false, true, 0, 64},
    };
    for (const Case& c : cases) {
        Config cfg = vase_config();
        cfg.print.arcs = c.arcs;
        cfg.print.spiral_arcs = c.spiral_arcs;
        GcodeWriter w = make_gcode_writer(cfg);
        w.position = {50, 50};
        w.z = 3;
        const Toolpath t = circle(100, 100, 10, 64);
        emit_helix_loop(w, t, 1.0, 1.2, 0.2);

        std::size_t arcs = 0, lines = 0;
        double z = 1.0;
        std::string last;
        for (const std::string& line : split_lines(w.text)) {
            if (!is_extrusion(line)) continue;
            arcs += line.starts_with("G2") || line.starts_with("G3");
            lines += line.starts_with("G1");
            EXPECT_GT(word(line, 'Z'), z) << c.name << ": " << line;
            z = word(line, 'Z');
            last = line;
        }
        EXPECT_EQ(arcs, c.arc_moves) << c.name;
        EXPECT_EQ(lines, c.line_moves) << c.name;
        EXPECT_TRUE(last.starts_with(c.arc_moves ? "G3 X110.000 Y100.000 Z1.200 "
                                                 : "G1 X110.000 Y100.000 Z1.200 "))
            << c.name << ": " << last;
        if (c.arc_moves) {
            EXPECT_EQ(word(split_lines(w.text)[split_lines(w.text).size() - 2], 'Z'), 1.1) << c.name;
        }
        // The travel came down from 3 mm to the start height first.
        EXPECT_NE(w.text.find("G1 Z1.000 F1800\n"), std::string::npos) << c.name;
        EXPECT_EQ(w.z, 1.2) << c.name;
        EXPECT_EQ(w.position, t.points[0]) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Helix Jobs in the emitted file

namespace {

Layer layer_at(double z, std::vector<Toolpath> toolpaths) {
    Layer l;
    l.z = z;
    l.height = 0.2;
    l.toolpaths = std::move(toolpaths);
    return l;
}

template <class F>
std::vector<Layer> stack(std::size_t count, F paths) {
    std::vector<Layer> layers;
    for (std::size_t i = 0; i < count; ++i)
        layers.push_back(layer_at(0.2 * static_cast<double>(i + 1), paths(i)));
    return layers;
}

SliceOutput emit(const Config& c, const std::vector<Layer>& layers) {
    Config cfg = c;
    cfg.print.plate_text = false;
    return emit_gcode(cfg, layers, {{20, 20}, {180, 180}}, {}, {}, "plate.stl");
}

// The text of each Job, from its ";LAYER:" line to the next.
std::vector<std::string> job_texts(const std::string& gcode) {
    std::vector<std::string> jobs;
    for (std::size_t at = gcode.find(";LAYER:"); at != std::string::npos;) {
        const std::size_t next = gcode.find(";LAYER:", at + 1);
        jobs.push_back(gcode.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return jobs;
}

// Where the last move of a text with X and Y left the nozzle.
Point last_xy(const std::string& text) {
    Point p{std::nan(""), 0};
    for (const std::string& l : split_lines(text))
        if (l.starts_with("G") && l.find(" X") != std::string::npos) p = {word(l, 'X'), word(l, 'Y')};
    return p;
}

// Checks one helix Job's text: its header names the top of the layer below
// and its own top, and every wall loop climbs between them to end where it
// began: where a travel took the nozzle, or where it stood (`from` at the
// Job's start, when known).
// Returns the number of loops whose end was checked.
std::size_t expect_rising_loops(const std::string& job, double start, double top,
                                Point from = {std::nan(""), 0}) {
    const std::vector<std::string> lines = split_lines(job);
    std::size_t helix = 0;
    while (helix < lines.size() && !lines[helix].starts_with("; HELIX island")) ++helix;
    EXPECT_LT(helix, lines.size()) << job;
    if (helix == lines.size()) return 0;
    std::size_t closed = 0;
    EXPECT_TRUE(lines[helix].ends_with(" " + fmt_fixed(start, 3) + " -> " + fmt_fixed(top, 3)))
        << lines[helix];
    double z = start;
    Point first{std::nan(""), 0}, at{}, head = from;
    bool in_change = false;
    for (std::size_t i = helix + 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.starts_with("; TOOL_CHANGE")) {
            in_change = true;  // the change text moves the head on its own
            continue;
        }
        if (l.starts_with(";TYPE:")) {
            if (first.x == first.x) {
                EXPECT_EQ(at, first) << job;
                ++closed;
            }
            in_change = false;
            z = start;
            first = head;
            continue;
        }
        if (in_change || l.starts_with("; FEATURE") || l.starts_with("M204")) continue;
        if (!l.starts_with("G")) break;  // the end template
        if (l.find(" X") != std::string::npos) head = {word(l, 'X'), word(l, 'Y')};
        if (!is_extrusion(l)) {
            if (l.starts_with("G1 X")) first = {word(l, 'X'), word(l, 'Y')};
            continue;
        }
        EXPECT_GT(word(l, 'Z'), z - 1e-9) << l;
        z = word(l, 'Z');
        at = {word(l, 'X'), word(l, 'Y')};
    }
    EXPECT_EQ(fmt_fixed(z, 3), fmt_fixed(top, 3)) << job;
    if (first.x == first.x) {
        EXPECT_EQ(at, first) << job;
        ++closed;
    }
    EXPECT_EQ(job.find("; LINE_WIDTH"), std::string::npos) << job;
    return closed;
}

}  // namespace

TEST(spiral, helix_jobs_in_the_emitted_file) {
    const std::vector<Layer> layers = stack(6, [](std::size_t) {
        return std::vector<Toolpath>{square(100, 100, 20), square(100, 100, 19, Role::Inner)};
    });
    for (bool on : {true, false}) {
        Config cfg = vase_config();
        cfg.print.smartvase = on;
        const SliceOutput out = emit(cfg, layers);
        const std::vector<std::string> jobs = job_texts(out.gcode);
        ASSERT_EQ(jobs.size(), 6u);
        EXPECT_EQ(count_of(out.gcode, "; HELIX island"), on ? 5u : 0u);
        EXPECT_EQ(out.stats.spiralled_layers, on ? 5u : 0u);
        EXPECT_EQ(jobs[0].find("; HELIX"), std::string::npos);
        if (!on) continue;
        for (std::size_t l = 1; l < jobs.size(); ++l) {
            SCOPED_TRACE(l);
            // The header follows the step marker.
            EXPECT_NE(jobs[l].find("; STEPUP island 0\n; HELIX island 0 "), std::string::npos);
            expect_rising_loops(jobs[l], 0.2 * static_cast<double>(l),
                                0.2 * static_cast<double>(l + 1));
        }
    }
}

TEST(spiral, helix_job_writes_other_paths_as_usual) {
    // An open outer path neither counts as the loop nor rules the Job out.
    const std::vector<Layer> layers = stack(5, [](std::size_t i) {
        std::vector<Toolpath> paths{square(100, 100, 20)};
        if (i == 3) {
            Toolpath seam = square(100, 100, 20);
            seam.closed = false;
            paths.push_back(std::move(seam));
        }
        return paths;
    });
    const SliceOutput out = emit(vase_config(), layers);
    const std::vector<std::string> jobs = job_texts(out.gcode);
    ASSERT_EQ(jobs.size(), 5u);
    EXPECT_EQ(out.stats.spiralled_layers, 4u);
    EXPECT_EQ(count_of(jobs[3], "; HELIX island"), 1u);
    EXPECT_EQ(count_of(jobs[3], "; LINE_WIDTH: 0.45000"), 1u);
    EXPECT_TRUE(out.stats.notes.empty());  // every path reached the file
}

TEST(spiral, helix_jobs_split_by_tool_change_tools_per_loop) {
    // Outer walls on tool 0, inner walls on tool 2: every layer is two Jobs,
    // and both Jobs of a helix layer are helices.
    const std::vector<Layer> layers = stack(5, [](std::size_t) {
        Toolpath inner = square(100, 100, 19, Role::Inner);
        inner.tool = 2;
        return std::vector<Toolpath>{square(100, 100, 20), std::move(inner)};
    });
    const SliceOutput out = emit(vase_config(), layers);
    const std::vector<std::string> jobs = job_texts(out.gcode);
    ASSERT_EQ(jobs.size(), 10u);
    EXPECT_EQ(out.stats.spiralled_layers, 8u);
    EXPECT_EQ(count_of(out.gcode, "; HELIX island"), 8u);
    std::size_t changes = 0;
    for (std::size_t j = 2; j < jobs.size(); ++j) {
        SCOPED_TRACE(j);
        const double top = 0.2 * static_cast<double>(j / 2 + 1);
        expect_rising_loops(jobs[j], top - 0.2, top);
        // The change comes between the header and the loop it is for.
        const std::size_t change = jobs[j].find("; TOOL_CHANGE");
        if (change != std::string::npos) {
            ++changes;
            EXPECT_LT(jobs[j].find("; HELIX island"), change);
            EXPECT_LT(change, jobs[j].find(";TYPE:"));
        }
    }
    // The change parks the head above the plate; the loop still starts low.
    EXPECT_GE(changes, 3u);
}

TEST(spiral, every_helix_starts_at_the_top_of_the_layer_below) {
    // Two small vases far apart: one island runs ahead of the other, so a
    // helix often follows a Job of another height.
    const std::vector<Layer> layers = stack(8, [](std::size_t) {
        return std::vector<Toolpath>{square(40, 40, 7), square(160, 160, 7)};
    });
    const SliceOutput out = emit(vase_config(), layers);
    const std::vector<std::string> jobs = job_texts(out.gcode);
    ASSERT_EQ(jobs.size(), 16u);
    EXPECT_EQ(out.stats.spiralled_layers, 14u);
    std::size_t stepdowns = 0;
    for (const std::string& job : jobs) {
        if (job.find("; HELIX") == std::string::npos) continue;
        const std::size_t at = job.find("; GEOM_LAYER: ") + 14;
        const double layer = std::stod(job.substr(at, job.find('/', at) - at)) - 1;
        SCOPED_TRACE(layer);
        expect_rising_loops(job, 0.2 * layer, 0.2 * (layer + 1));
        stepdowns += job.find("; STEPDOWN") != std::string::npos;
    }
    EXPECT_GT(stepdowns, 0u);
}

// ---------------------------------------------------------------------------
// End to end: a thin-walled vase

namespace {

// A closed cylinder of `segments` sides standing on z = 0.
Mesh cylinder(double r, double height, std::size_t segments) {
    Mesh m;
    auto at = [&](std::size_t i, double z) {
        const double a = 2 * std::numbers::pi * static_cast<double>(i % segments) /
                         static_cast<double>(segments);
        return Vec3{r * std::cos(a), r * std::sin(a), z};
    };
    for (std::size_t i = 0; i < segments; ++i) {
        m.triangles.push_back(make_triangle({0, 0, 0}, at(i + 1, 0), at(i, 0)));
        m.triangles.push_back(make_triangle({0, 0, height}, at(i, height), at(i + 1, height)));
        m.triangles.push_back(make_triangle(at(i, 0), at(i + 1, 0), at(i + 1, height)));
        m.triangles.push_back(make_triangle(at(i, 0), at(i + 1, height), at(i, height)));
    }
    return m;
}

// One wall and nothing else: skins and infill would rule every layer out.
Config vase_slice_config() {
    Config c = make_default_config();
    c.print.walls = 1;
    c.print.infill = 0;
    c.print.top_layers = 0;
    c.print.bottom_layers = 0;
    return c;
}

}  // namespace

TEST(spiral, sliced_vase_rises_as_one_helix_after_its_first_layer) {
    const Config cfg = vase_slice_config();
    Result<SliceOutput> r = slice_object(cfg, cylinder(10, 3, 64), "vase");
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<double>& tops = r->layer_tops;
    const std::vector<std::string> jobs = job_texts(r->gcode);
    ASSERT_EQ(tops.size(), 11u);
    ASSERT_EQ(jobs.size(), tops.size());

    EXPECT_EQ(jobs[0].find("; HELIX"), std::string::npos);
    EXPECT_NE(jobs[0].find("; LINE_WIDTH"), std::string::npos);
    for (std::size_t l = 1; l < jobs.size(); ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(count_of(jobs[l], "; HELIX island 0 "), 1u);
        // Every loop goes on from where the one below ended, often without
        // a travel, and comes back to it at its top.
        EXPECT_EQ(expect_rising_loops(jobs[l], tops[l - 1], tops[l], last_xy(jobs[l - 1])), 1u);
    }

    const std::size_t helices = count_of(r->gcode, "; HELIX island");
    EXPECT_EQ(helices, 10u);
    EXPECT_EQ(r->stats.spiralled_layers, helices);
    EXPECT_NE(format_slice_report(r->stats).find("\n  10 layers printed as one continuous helix\n"),
              std::string::npos);
    Result<std::string> json = write_stats_json(r->stats);
    ASSERT_TRUE(json.ok());
    EXPECT_NE(json->find("\"spiralled_layers\":10,"), std::string::npos) << *json;
}

namespace {

// Replays a file's extruding moves (arcs cut into short pieces) and returns
// the least gap, over every point of a move on layer `from` or above,
// between the nozzle and the highest plastic laid earlier within 0.2 mm
// of it. The last 0.6 mm of the path itself is not yet counted as laid: it
// is the bead the nozzle is pushing. With `helix_only`, only points of helix
// loops count, past their first 0.6 mm: a loop that comes back after other
// islands goes on with the bead the loop below ended with.
double least_gap_from_layer(const std::string& gcode, std::size_t from, bool helix_only = false) {
    constexpr double kStep = 0.1, kCell = 0.2, kLag = 0.6;
    std::unordered_map<std::int64_t, double> top;  // highest plastic per cell
    auto key = [](double x, double y) {
        return static_cast<std::int64_t>(std::floor(x / kCell)) * 1000003 +
               static_cast<std::int64_t>(std::floor(y / kCell));
    };
    std::vector<Vec3> pending;  // of the current path, not yet laid
    std::vector<double> walked;  // path length at each of them
    std::size_t laid_upto = 0;
    double least = std::numeric_limits<double>::infinity();
    double x = 0, y = 0, z = 0;
    std::size_t layer = 0;
    bool started = false, in_helix = false;
    for (const std::string& line : split_lines(gcode)) {
        if (line.rfind(";LAYER:", 0) == 0) {
            layer = std::stoul(line.substr(7));
            started = true;
            in_helix = false;
        }
        if (line.rfind("; HELIX island", 0) == 0) in_helix = true;
        const bool arc = line.rfind("G2 ", 0) == 0 || line.rfind("G3 ", 0) == 0;
        if (!arc && line.rfind("G1 ", 0) != 0) continue;
        double nx = x, ny = y, nz = z, i = 0, j = 0, e = 0;
        for (std::size_t at = 3; at < line.size();) {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            const double v = std::atof(line.substr(at + 1, end - at - 1).c_str());
            switch (line[at]) {
            case 'X': nx = v; break;
            case 'Y': ny = v; break;
            case 'Z': nz = v; break;
            case 'I': i = v; break;
            case 'J': j = v; break;
            case 'E': e = v; break;
            }
            at = end + 1;
        }
        if (started && e > 0) {
            const double cx = x + i, cy = y + j, r = std::hypot(i, j);
            double a0 = std::atan2(y - cy, x - cx), sweep = std::atan2(ny - cy, nx - cx) - a0;
            if (arc) {
                const bool ccw = line[1] == '3';
                if (ccw && sweep <= 0) sweep += 2 * std::numbers::pi;
                if (!ccw && sweep >= 0) sweep -= 2 * std::numbers::pi;
            }
            const double length = arc ? std::fabs(sweep) * r : std::hypot(nx - x, ny - y);
            const auto n = static_cast<std::size_t>(std::ceil(length / kStep)) + 1;
            for (std::size_t k = 1; k <= n; ++k) {
                const double t = static_cast<double>(k) / static_cast<double>(n);
                const Vec3 p = arc ? Vec3{cx + r * std::cos(a0 + t * sweep), cy + r * std::sin(a0 + t * sweep),
                                          z + t * (nz - z)}
                                   : Vec3{x + t * (nx - x), y + t * (ny - y), z + t * (nz - z)};
                const double along = (walked.empty() ? 0.0 : walked.back()) + length / static_cast<double>(n);
                if (layer >= from && (!helix_only || (in_helix && along > kLag)))
                    for (int dx = -1; dx <= 1; ++dx)
                        for (int dy = -1; dy <= 1; ++dy) {
                            const auto it = top.find(key(p.x + dx * kCell, p.y + dy * kCell));
                            if (it != top.end()) least = std::min(least, p.z - it->second);
                        }
                walked.push_back(along);
                pending.push_back(p);
                for (; walked.back() - walked[laid_upto] > kLag; ++laid_upto) {
                    double& h = top.try_emplace(key(pending[laid_upto].x, pending[laid_upto].y), 0.0).first->second;
                    h = std::max(h, pending[laid_upto].z);
                }
            }
        } else if (std::hypot(nx - x, ny - y) > 0.5) {
            // The path ends (a hop shorter than a bead goes on with the same
            // bead, as a helix does from loop to loop): what it pushed is laid.
            for (; laid_upto < pending.size(); ++laid_upto) {
                double& h = top.try_emplace(key(pending[laid_upto].x, pending[laid_upto].y), 0.0).first->second;
                h = std::max(h, pending[laid_upto].z);
            }
            pending.clear();
            walked.clear();
            laid_upto = 0;
        }
        x = nx, y = ny, z = nz;
    }
    return least;
}

}  // namespace

TEST(spiral, helix_start_over_a_flat_layer_keeps_half_a_layer_clear) {
    // The first loop after the flat first layer must not run the nozzle
    // through that layer's top: replayed, no point of any helix comes nearer
    // than half a layer to the plastic under it.
    const Config cfg = vase_slice_config();
    Result<SliceOutput> r = slice_object(cfg, cylinder(10, 3, 64), "vase");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_GT(r->stats.spiralled_layers, 5u);
    const std::vector<double>& tops = r->layer_tops;
    double half = 1.0;
    for (std::size_t l = 1; l < tops.size(); ++l) half = std::min(half, (tops[l] - tops[l - 1]) / 2);
    EXPECT_GE(least_gap_from_layer(r->gcode, 2), half - 0.002);

    // The first two loops share what one steady loop lays on top of the
    // flat layer's: three quarters each (a bead of half to full height).
    const std::vector<std::string> jobs = job_texts(r->gcode);
    ASSERT_GE(jobs.size(), 5u);
    std::vector<double> laid;
    for (const std::string& job : jobs) {
        double e = 0;
        for (const std::string& line : split_lines(job)) {
            const std::size_t at = line.find(" E");
            if ((line.rfind("G1 X", 0) == 0 || line.rfind("G3 ", 0) == 0 || line.rfind("G2 ", 0) == 0) &&
                at != std::string::npos)
                e += std::max(0.0, std::atof(line.c_str() + at + 2));
        }
        laid.push_back(e);
    }
    EXPECT_NEAR(laid[1] / laid[3], 0.75, 0.03);
    EXPECT_NEAR(laid[2] / laid[3], 0.75, 0.03);
    EXPECT_NEAR(laid[4] / laid[3], 1.0, 0.01);
}

TEST(spiral, sliced_vase_prints_flat_when_too_short_or_switched_off) {
    struct Case {
        const char* name;
        double height;
        bool smartvase;
        std::size_t layers;
    };
    const std::vector<Case> cases{
        {"three layers, under the default minimum of 4", 0.8, true, 3},
        {"smartvase off", 3, false, 11},
    };
    for (const Case& c : cases) {
        Config cfg = vase_slice_config();
        cfg.print.smartvase = c.smartvase;
        Result<SliceOutput> r = slice_object(cfg, cylinder(10, c.height, 64), "vase");
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->layer_tops.size(), c.layers) << c.name;
        EXPECT_EQ(r->gcode.find("; HELIX island"), std::string::npos) << c.name;
        EXPECT_EQ(r->stats.spiralled_layers, 0u) << c.name;
        EXPECT_EQ(format_slice_report(r->stats).find("continuous helix"), std::string::npos)
            << c.name;
        // Every layer's wall is written flat, at its own height.
        EXPECT_EQ(count_of(r->gcode, "; FEATURE: Outer wall"), c.layers) << c.name;
    }
}

TEST(spiral, helix_loop_climbs_where_the_writer_would_flatten_an_arc) {
    // A loop just inside the 48 mm arc limit whose middle point sits 0.04 mm
    // out: the second half turn starts beyond the limit, where the writer
    // would draw a flat line; the helix climbs along its points instead.
    Config cfg = vase_config();
    Toolpath t = circle(100, 100, 47.99, 128);
    t.points[64].x -= 0.04;
    const std::vector<ArcSpan> spans = [&] {
        std::vector<Point> closed = t.points;
        closed.push_back(closed.front());
        return fit_arcs(closed, cfg.print.arc_tolerance, cfg.print.arc_min_radius);
    }();
    ASSERT_EQ(spans.size(), 2u);
    ASSERT_EQ(spans[1].kind, SpanKind::Arc);

    GcodeWriter w = make_gcode_writer(cfg);
    w.position = t.points[0];
    w.z = 1.0;
    emit_helix_loop(w, t, 1.0, 1.2, 0.2);
    const std::vector<std::string> lines = split_lines(w.text);
    EXPECT_EQ(lines.back().substr(0, 28), "G1 X147.990 Y100.000 Z1.200 ");
    EXPECT_EQ(w.z, 1.2);
    EXPECT_EQ(count_of(w.text, "G3 "), 1u);
}

TEST(spiral, helix_loops_on_several_islands_go_on_from_their_own_loop_below) {
    // Four thin posts on a plate, printed island by island: each helix loop
    // used to start at the corner nearest wherever the last island left the
    // head, so its first side ran a fraction of a layer over the loop below.
    Result<SliceOutput> r = slice_object(make_default_config(), test_shapes::four_posts(), "posts");
    ASSERT_TRUE(r.ok()) << r.error();
    const double bead = make_default_config().print.width_outer;

    struct End {
        double top = -1;
        Point at;
    };
    std::map<std::size_t, End> last;  // the end of each island's last helix loop
    std::size_t followed = 0, off = 0;
    std::size_t island = 0;
    bool in_helix = false, started = false;
    double start = 0, top = 0;
    Point head{}, first{};
    auto close = [&] {
        if (in_helix && started) last[island] = {top, head};
        in_helix = false;
    };
    for (const std::string& l : split_lines(r->gcode)) {
        if (l.starts_with(";LAYER:")) {
            close();
            continue;
        }
        if (l.starts_with("; HELIX island ")) {
            close();
            std::istringstream in(l.substr(15));
            std::string arrow;
            in >> island >> start >> arrow >> top;
            in_helix = true;
            started = false;
            continue;
        }
        if (!l.starts_with("G")) continue;
        const bool moves = l.find(" X") != std::string::npos;
        if (in_helix && !started && is_extrusion(l)) {
            started = true;
            first = head;
            const auto below = last.find(island);
            if (below != last.end() && std::fabs(below->second.top - start) < 1e-6) {
                ++followed;
                const double d = point_distance(first, below->second.at);
                off += d > bead;
                EXPECT_LE(d, bead) << l << " island " << island << " from " << start;
            }
        }
        if (moves) head = {word(l, 'X'), word(l, 'Y')};
    }
    EXPECT_GE(followed, 60u);
    EXPECT_EQ(off, 0u);

    // Replayed, no helix point comes nearer than half a layer to the plastic
    // under it (the first helix layer included, whose loop closes half a
    // layer over its own start; the replay's cells reach 0.4 mm along the
    // climb, a few micrometres of height).
    const std::size_t first_helix = r->gcode.rfind(";LAYER:", r->gcode.find("; HELIX island"));
    const std::size_t from = std::stoul(r->gcode.substr(first_helix + 7));
    double half = 1.0;
    for (std::size_t l = 1; l < r->layer_tops.size(); ++l)
        half = std::min(half, (r->layer_tops[l] - r->layer_tops[l - 1]) / 2);
    EXPECT_GE(least_gap_from_layer(r->gcode, from, true), half - 0.005);
}

TEST(spiral, helix_loop_starts_on_the_nearest_point_of_its_sides) {
    // A 10 mm square from (95, 95), counter-clockwise, with beads 0.45 mm
    // wide. It starts on a corner within a bead of where the loop below
    // ended; else on a side within a bead, never on a corner 5 mm away.
    struct Case {
        const char* name;
        Point head;
        std::vector<Point> points;
    };
    const Case cases[] = {
        {"on its first corner", {95, 95}, {{95, 95}, {105, 95}, {105, 105}, {95, 105}}},
        {"by the third corner", {105.3, 105.2}, {{105, 105}, {95, 105}, {95, 95}, {105, 95}}},
        {"by the middle of a side", {105.3, 101}, {{105, 101}, {105, 105}, {95, 105}, {95, 95}, {105, 95}}},
        {"by the closing side", {94.7, 98}, {{95, 98}, {95, 95}, {105, 95}, {105, 105}, {95, 105}}},
        {"a side 0.04 mm from a corner just over a bead away", {105.449, 95.04},
         {{105, 95}, {105, 105}, {95, 105}, {95, 95}}},
        {"nothing within a bead: the nearest corner", {106, 101},
         {{105, 105}, {95, 105}, {95, 95}, {105, 95}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Toolpath turned = start_helix_loop_near(square(100, 100, 10), c.head);
        EXPECT_EQ(turned.points, c.points);
        EXPECT_TRUE(turned.closed);
    }
    // A stored closing point is not written twice.
    Toolpath stored = square(100, 100, 10);
    stored.points.push_back(stored.points.front());
    EXPECT_EQ(start_helix_loop_near(stored, {105, 105}).points,
              (std::vector<Point>{{105, 105}, {95, 105}, {95, 95}, {105, 95}}));
}
