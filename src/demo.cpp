// Demonstration parts. Vertex order, triangle order and every constant are
// part of the output (the STL bytes and the slices follow from them), so the
// arithmetic below is written in the order the parts are defined and must
// not be rearranged.
#include "demo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "text.hpp"

namespace {

constexpr double kPi = std::numbers::pi;

void add(Mesh& m, const Vec3& a, const Vec3& b, const Vec3& c) {
    m.triangles.push_back(make_triangle(a, b, c));
}

// Between a lower ring p and an upper ring q of equal length, with the side
// facing away from the ring's centre as the outside.
void add_band(Mesh& m, const std::vector<Vec3>& p, const std::vector<Vec3>& q) {
    std::size_t n = p.size();
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t k = (j + 1) % n;
        add(m, p[j], p[k], q[k]);
        add(m, p[j], q[k], q[j]);
    }
}

// ---------------------------------------------------------------- slope gauge

constexpr double kGaugeLength = 60;
constexpr double kGaugeDepth = 40;
constexpr int kGaugeColumns = 300;
constexpr double kGaugeStep = 0.03;

// One midpoint step of the gauge's height integral, from `covered` on.
double gauge_rise(double covered, double step) {
    double t = clamp01((covered + step / 2) / kGaugeLength);
    return std::tan((32 * std::pow(t, 1.7) + 3) * kPi / 180) * step;
}

// Height of the gauge's top at x, integrated from 0 on its own so that every
// station carries the same rounding as a fresh integration.
double gauge_height(double x) {
    double h = 3;
    double covered = 0;
    while (x - 1e-12 > covered) {
        double step = std::min(x - covered, kGaugeStep);
        h = h + gauge_rise(covered, step);
        covered = covered + step;
    }
    return h;
}

// ---------------------------------------------------------------- rings

// Cosines and sines of i / n of a full turn for i = 0 to n. The closing
// entry repeats the first exactly: cos and sin of 2 pi are a rounding step
// off (sin 2 pi is -2.4e-16), and a ring closed a hair away from where it
// opened leaves the mesh open once its vertices are written as floats.
std::vector<double> ring_cosines(int n) {
    std::vector<double> out(n + 1);
    for (int i = 0; i < n; ++i) out[i] = std::cos(static_cast<double>(i) / n * (2 * kPi));
    out[n] = out[0];
    return out;
}

std::vector<double> ring_sines(int n) {
    std::vector<double> out(n + 1);
    for (int i = 0; i < n; ++i) out[i] = std::sin(static_cast<double>(i) / n * (2 * kPi));
    out[n] = out[0];
    return out;
}

// ---------------------------------------------------------------- ripple

constexpr int kRippleSegments = 160;
constexpr int kRippleRings = 240;
constexpr double kRippleRadius = 30;
constexpr double kRippleRim = 8;
constexpr double kRippleCrest = 10.125565616700221;
// tan 12 degrees over a 10 mm flank.
constexpr double kRippleAmplitude = 2.1255656167002215;

// A triangle wave of period 20: crests at r = 0 and 20, troughs at 10 and 30.
double ripple_height(double r) {
    double u = r / 20 + 0.5;
    double v = std::abs(u - std::floor(u) - 0.5) * 2;
    return (1 - v) * kRippleAmplitude + kRippleRim;
}

}  // namespace

Mesh build_slope_gauge_mesh() {
    std::vector<double> xs(kGaugeColumns + 1);
    for (int k = 0; k < kGaugeColumns; ++k) xs[k] = k * kGaugeLength / kGaugeColumns;
    xs[kGaugeColumns] = kGaugeLength;
    std::vector<double> hs(xs.size());
    for (std::size_t k = 0; k < xs.size(); ++k) hs[k] = gauge_height(xs[k]);

    const double d = kGaugeDepth;
    Mesh m;
    m.triangles.reserve(8 * kGaugeColumns + 4);
    for (int k = 0; k < kGaugeColumns; ++k) {
        double a = xs[k], b = xs[k + 1], g = hs[k], e = hs[k + 1];
        // top
        add(m, {a, 0, g}, {b, 0, e}, {b, d, e});
        add(m, {a, 0, g}, {b, d, e}, {a, d, g});
        // bottom
        add(m, {a, 0, 0}, {b, d, 0}, {b, 0, 0});
        add(m, {a, 0, 0}, {a, d, 0}, {b, d, 0});
        // front face, y = 0
        add(m, {a, 0, 0}, {b, 0, e}, {a, 0, g});
        add(m, {a, 0, 0}, {b, 0, 0}, {b, 0, e});
        // back face, y = 40
        add(m, {a, d, 0}, {a, d, g}, {b, d, e});
        add(m, {a, d, 0}, {b, d, e}, {b, d, 0});
    }
    const double s = hs.front(), f = hs.back(), l = kGaugeLength;
    add(m, {0, 0, 0}, {0, 0, s}, {0, d, s});
    add(m, {0, 0, 0}, {0, d, s}, {0, d, 0});
    add(m, {l, 0, 0}, {l, d, 0}, {l, d, f});
    add(m, {l, 0, 0}, {l, d, f}, {l, 0, f});
    return m;
}

Vec3 compute_slope_gauge_size() {
    double h = 3;
    double covered = 0;
    while (covered < 59.999999999999) {
        double step = std::min(kGaugeLength - covered, kGaugeStep);
        h = h + gauge_rise(covered, step);
        covered = covered + step;
    }
    return {kGaugeLength, kGaugeDepth, h};
}

double tower_half_width(double z) {
    if (z < 46) return (24 - 11 * clamp01(z / 46)) / 2;
    return 6.5 * (1 - clamp01((z - 46) / 5));
}

Mesh build_tower_mesh() {
    constexpr int kLevels = 220;
    constexpr double kHeight = 51;
    std::vector<double> zs(kLevels + 1);
    for (int k = 0; k < kLevels; ++k) zs[k] = k * kHeight / kLevels;
    zs[kLevels] = kHeight;
    auto ring = [](double z) {
        double w = tower_half_width(z);
        return std::vector<Vec3>{{-w, -w, z}, {w, -w, z}, {w, w, z}, {-w, w, z}};
    };

    Mesh m;
    m.triangles.reserve(2 + 8 * kLevels);
    add(m, {-12, -12, 0}, {12, 12, 0}, {12, -12, 0});
    add(m, {-12, -12, 0}, {-12, 12, 0}, {12, 12, 0});
    std::vector<Vec3> p = ring(zs[0]);
    for (int k = 0; k < kLevels; ++k) {
        std::vector<Vec3> q = ring(zs[k + 1]);
        if (tower_half_width(zs[k + 1]) <= 1e-9) {
            Vec3 apex{0, 0, zs[k + 1]};
            for (std::size_t i = 0; i < 4; ++i) add(m, p[i], p[(i + 1) % 4], apex);
        } else {
            add_band(m, p, q);
        }
        p = std::move(q);
    }
    return m;
}

Mesh build_ripple_mesh() {
    constexpr int n = kRippleSegments;
    const std::vector<double> cs = ring_cosines(n), ss = ring_sines(n);
    const double r = kRippleRadius;

    Mesh m;
    m.triangles.reserve(3 * n + 2 * n * (kRippleRings - 1) + n);
    for (int i = 0; i < n; ++i)
        add(m, {0, 0, 0}, {r * cs[i + 1], r * ss[i + 1], 0}, {r * cs[i], r * ss[i], 0});
    for (int i = 0; i < n; ++i) {
        double ax = r * cs[i], ay = r * ss[i], bx = r * cs[i + 1], by = r * ss[i + 1];
        add(m, {ax, ay, 0}, {bx, by, 0}, {bx, by, kRippleRim});
        add(m, {ax, ay, 0}, {bx, by, kRippleRim}, {ax, ay, kRippleRim});
    }
    for (int k = 0; k < kRippleRings; ++k) {
        double ri = k * kRippleRadius / kRippleRings;
        double ro = (k + 1) * kRippleRadius / kRippleRings;
        double zi = ripple_height(ri), zo = ripple_height(ro);
        for (int j = 0; j < n; ++j) {
            Vec3 o0{ro * cs[j], ro * ss[j], zo};
            Vec3 o1{ro * cs[j + 1], ro * ss[j + 1], zo};
            if (ri <= 1e-9) {
                add(m, {0, 0, kRippleCrest}, o0, o1);
                continue;
            }
            Vec3 i0{ri * cs[j], ri * ss[j], zi};
            Vec3 i1{ri * cs[j + 1], ri * ss[j + 1], zi};
            add(m, i0, o0, o1);
            add(m, i0, o1, i1);
        }
    }
    return m;
}

// ---------------------------------------------------------------- cookie

namespace {

constexpr int kCookieSegments = 96;
constexpr double kCookieRadius = 22;
constexpr double kCookieRim = 4;
constexpr int kDomeRings = 14;
constexpr double kChipRadius = 3.2;
constexpr int kChipBands = 12;
constexpr int kChipSegments = 24;

struct Chip {
    double radius_fraction;  // of 16.88 mm from the centre
    double turn_fraction;    // of a full turn
};

constexpr Chip kChips[] = {{0, 0},       {0.42, 0.05}, {0.46, 0.31}, {0.38, 0.58},
                           {0.5, 0.79},  {0.72, 0.17}, {0.7, 0.44},  {0.75, 0.66},
                           {0.68, 0.92}, {0.24, 0.72}};

// 4 at the rim, 6.6 at the centre.
double dome_height(double r) {
    return 4 + 2.6 * std::cos(clamp01(r / kCookieRadius) * kPi / 2);
}

// One chip: a sphere in bands from the top pole down, fans at both poles.
void add_chip(Mesh& m, const Chip& chip) {
    double rho = chip.radius_fraction * 16.88;
    double dir = 2 * kPi * chip.turn_fraction;
    double cx = rho * std::cos(dir), cy = rho * std::sin(dir);
    // Sunk into the dome by 0.38 of its radius.
    double cz = dome_height(rho) - 1.2160000000000002;

    const std::vector<double> cos_phi = ring_cosines(kChipSegments);
    const std::vector<double> sin_phi = ring_sines(kChipSegments);
    auto edge = [&](int o) {
        double beta = static_cast<double>(o) / kChipBands * kPi;
        // sin pi is 1.2e-16, not 0: the bottom pole would be 24 points a
        // hair apart, and the fan round it would not close.
        double ring = o == kChipBands ? 0.0 : kChipRadius * std::sin(beta);
        double z = cz + kChipRadius * std::cos(beta);
        std::vector<Vec3> pts(kChipSegments + 1);
        for (int c = 0; c <= kChipSegments; ++c)
            pts[c] = {cx + ring * cos_phi[c], cy + ring * sin_phi[c], z};
        return pts;
    };
    std::vector<Vec3> upper = edge(0);
    for (int o = 0; o < kChipBands; ++o) {
        std::vector<Vec3> lower = edge(o + 1);
        for (int c = 0; c < kChipSegments; ++c) {
            if (o > 0) add(m, upper[c], lower[c + 1], upper[c + 1]);
            if (o < kChipBands - 1) add(m, upper[c], lower[c], lower[c + 1]);
        }
        upper = std::move(lower);
    }
}

}  // namespace

Mesh build_cookie_mesh() {
    constexpr int n = kCookieSegments;
    const std::vector<double> cs = ring_cosines(n), ss = ring_sines(n);
    auto at = [&](double r, int i, double z) { return Vec3{r * cs[i], r * ss[i], z}; };
    const double r = kCookieRadius;

    Mesh m;
    m.triangles.reserve(8160);
    for (int i = 0; i < n; ++i) add(m, {0, 0, 0}, at(r, i + 1, 0), at(r, i, 0));
    for (int i = 0; i < n; ++i) {
        add(m, at(r, i, 0), at(r, i + 1, 0), at(r, i + 1, kCookieRim));
        add(m, at(r, i, 0), at(r, i + 1, kCookieRim), at(r, i, kCookieRim));
    }
    for (int j = 0; j < kDomeRings; ++j) {
        double ro = (1 - static_cast<double>(j) / kDomeRings) * r;
        double ri = (1 - static_cast<double>(j + 1) / kDomeRings) * r;
        double zo = dome_height(ro), zi = dome_height(ri);
        for (int u = 0; u < n; ++u) {
            if (ri <= 1e-9) {
                add(m, at(ro, u, zo), at(ro, u + 1, zo), {0, 0, 6.6});
                continue;
            }
            add(m, at(ro, u, zo), at(ro, u + 1, zo), at(ri, u + 1, zi));
            add(m, at(ro, u, zo), at(ri, u + 1, zi), at(ri, u, zi));
        }
    }
    for (const Chip& chip : kChips) add_chip(m, chip);
    return m;
}

std::string build_cookie_recipe() {
    return "\n"
           "Chocolate chip cookies. Makes about 24.\n"
           "========================================\n"
           "\n"
           "What you need\n"
           "  225 g  butter, soft. Not melted, not fridge-hard: soft.\n"
           "  200 g  soft brown sugar\n"
           "  100 g  caster sugar\n"
           "    2    eggs\n"
           "    2 tsp vanilla extract\n"
           "  350 g  plain flour\n"
           "    1 tsp bicarbonate of soda\n"
           "    1 tsp salt\n"
           "  300 g  dark chocolate, chopped, or chips\n"
           "\n"
           "Steps\n"
           "   1. Heat the oven to 180 C, 160 C fan, and line two trays with baking\n"
           "      paper.\n"
           "   2. Beat the butter and both sugars for a full 3 minutes, until pale\n"
           "      and grown in volume. Do not cut this short.\n"
           "   3. Beat in the eggs one at a time, then the vanilla.\n"
           "   4. Whisk the flour, bicarb and salt together, fold them into the wet\n"
           "      mix and stop as soon as no dry flour is left.\n"
           "   5. Fold the chocolate through.\n"
           "   6. Chill the dough for 30 minutes if you have the time (optional).\n"
           "   7. Roll into balls of about 45 g, a heaped tablespoon each, six to a\n"
           "      tray.\n"
           "   8. Bake for 10 to 12 minutes and take them out while the middles\n"
           "      still look underdone.\n"
           "   9. Leave them on the tray for 5 minutes before moving them.\n"
           "  10. Cool on a rack, or do not.\n"
           "\n"
           "Notes\n"
           "  - Weigh the flour: a cup holds anywhere from 120 to 160 g, a 30% error.\n"
           "  - Chopped chocolate beats chips.\n"
           "  - Salt on top before baking, if you like that sort of thing.\n"
           "\n";
}

// ---------------------------------------------------------------- gauze

void apply_gauze_settings(Config& config) {
    Print& p = config.print;
    p.walls = 3;
    p.top_layers = 0;
    p.bottom_layers = 0;
    p.infill = 0.5;
    p.infill_pattern = "grid";
    p.infill_angle = 45;
    p.infill_spacing = compute_pattern_spacing(p.infill_pattern, p.width_infill);
    p.support = false;
}

double compute_pattern_spacing(std::string_view pattern, double width) {
    // At this spacing the lines cover 60 % of the area. Patterns whose lines
    // cross themselves lay each area twice, so they get twice the spacing.
    static constexpr std::string_view kDoubled[] = {"lines",     "cubic",     "gyroid",
                                                    "linear",    "honeycomb", "lightning",
                                                    "concentric", "tree"};
    double s = width / 0.6;
    for (std::string_view name : kDoubled)
        if (pattern == name) return 2 * s;
    return 2 * s * 0.5;
}

Mesh build_gauze_mesh() {
    constexpr double x = 25, y = 14.0625, h = 12.5;
    const Vec3 b[4] = {{-x, -y, 0}, {x, -y, 0}, {x, y, 0}, {-x, y, 0}};
    const Vec3 t[4] = {{-x, -y, h}, {x, -y, h}, {x, y, h}, {-x, y, h}};
    Mesh m;
    m.triangles.reserve(12);
    add(m, b[0], b[3], b[2]);
    add(m, b[0], b[2], b[1]);
    add(m, t[0], t[1], t[2]);
    add(m, t[0], t[2], t[3]);
    for (int i = 0; i < 4; ++i) {
        int k = (i + 1) % 4;
        add(m, b[i], b[k], t[k]);
        add(m, b[i], t[k], t[i]);
    }
    return m;
}

std::string describe_gauze(const Print& print) {
    // The block and the wall count are constants of the part, not of the
    // profile: only the pattern and the bead width are read.
    double width = print.width_infill;
    double cell = 2 * width / 0.6;
    double across = (28.125 - 6 * width) / cell;
    return "  gauze  " + fmt_num(50) + " x " + fmt_fixed(28.125, 2) + " x " + fmt_fixed(12.5, 1) +
           " mm, " + fmt_num(16) + ":" + fmt_num(9) + " in plan\n  pure " + print.infill_pattern +
           " infill at " + fmt_num(60) + "%: " + fmt_fixed(cell, 1) + " mm cells, " +
           fmt_num(across) + " across the short side, " + fmt_num(3) +
           " wall loops and no shell at all";
}
