#include "spiral.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile.hpp"

namespace {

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
        jobs[3].toolpaths.push_back(square(100, 100, big - 1, Role::Inner));
        jobs[4].toolpaths.push_back(square(100, 100, big - 2, Role::Shape));
        cases.push_back({"open and short outer paths are passed over; inner walls allowed",
                         std::move(jobs), layers_of(0, {1, 2, 3, 4})});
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
