#include "plate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "gcode.hpp"
#include "text.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

double signed_area(FontContour c) {
    double a = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const FontPoint& p = c[i];
        const FontPoint& q = c[(i + 1) % c.size()];
        a += double(p.x) * q.y - double(q.x) * p.y;
    }
    return a / 2;
}

bool inside(FontContour c, FontPoint p) {
    bool in = false;
    for (std::size_t i = 0, j = c.size() - 1; i < c.size(); j = i++) {
        if ((c[i].y > p.y) != (c[j].y > p.y) &&
            p.x < (c[j].x - c[i].x) * (p.y - c[i].y) / (c[j].y - c[i].y) + c[i].x)
            in = !in;
    }
    return in;
}

// A contour lying wholly inside another contour of its glyph is a hole.
bool is_hole(const PlateGlyph& g, std::size_t k) {
    for (std::size_t o = 0; o < g.contours.size(); ++o) {
        if (o == k) continue;
        bool all = true;
        for (const FontPoint& p : g.contours[k]) all = all && inside(g.contours[o], p);
        if (all) return true;
    }
    return false;
}

Config plate_config() {
    Config c = make_default_config();  // A1, 256 x 256 mm, cap 6, bead 0.5
    c.print.plate_text_string = "Mambo";
    return c;
}

// The rail strokes are the last two; their ends give the block's extent.
const Polyline& front_rail(const PlateTextLayout& l) { return l.strokes[l.strokes.size() - 2]; }

double max_y_of(const std::vector<Polyline>& strokes) {
    double m = strokes.front().front().y;
    for (const Polyline& s : strokes)
        for (const Point& p : s) m = std::max(m, p.y);
    return m;
}

const Bounds kBackBlocked{{0, 200}, {256, 256}};

}  // namespace

TEST(plate, font_advances_and_contour_counts) {
    struct Row {
        char c;
        float advance;
        std::size_t contours;
    };
    const Row rows[] = {
        {' ', 380, 0},  {'!', 455, 2},  {'"', 823, 2},  {'#', 1280, 4}, {'$', 1019, 3},
        {'%', 1897, 5}, {'&', 1464, 1}, {'\'', 446, 1}, {'(', 722, 1},  {')', 722, 1},
        {'*', 918, 1},  {'+', 1280, 2}, {',', 456, 1},  {'-', 660, 1},  {'.', 456, 1},
        {'/', 648, 1},  {'0', 1220, 2}, {'1', 698, 1},  {'2', 1151, 1}, {'3', 1130, 1},
        {'4', 1231, 1}, {'5', 1151, 1}, {'6', 1152, 2}, {'7', 1110, 1}, {'8', 1143, 4},
        {'9', 1152, 2}, {':', 456, 2},  {';', 456, 2},  {'<', 1280, 1}, {'=', 1280, 2},
        {'>', 1280, 1}, {'?', 1064, 2}, {'@', 1710, 3}, {'A', 1558, 2}, {'B', 1331, 1},
        {'C', 1603, 1}, {'D', 1495, 2}, {'E', 1294, 2}, {'F', 1220, 2}, {'G', 1644, 1},
        {'H', 1545, 3}, {'I', 516, 1},  {'J', 1076, 1}, {'K', 1414, 2}, {'L', 1174, 1},
        {'M', 1981, 1}, {'N', 1602, 1}, {'O', 1710, 2}, {'P', 1268, 1}, {'Q', 1710, 3},
        {'R', 1433, 2}, {'S', 1244, 1}, {'T', 1284, 1}, {'U', 1448, 1}, {'V', 1558, 1},
        {'W', 2203, 1}, {'X', 1430, 1}, {'Y', 1403, 1}, {'Z', 1344, 1}, {'[', 722, 1},
        {'\\', 648, 1}, {']', 722, 1},  {'^', 1280, 1}, {'_', 1000, 1}, {'`', 1000, 1},
        {'a', 1182, 2}, {'b', 1289, 3}, {'c', 1149, 1}, {'d', 1272, 3}, {'e', 1177, 1},
        {'f', 940, 2},  {'g', 1197, 5}, {'h', 1220, 1}, {'i', 479, 2},  {'j', 479, 2},
        {'k', 1131, 2}, {'l', 479, 1},  {'m', 1774, 1}, {'n', 1220, 1}, {'o', 1217, 2},
        {'p', 1289, 3}, {'q', 1272, 3}, {'r', 881, 1},  {'s', 1012, 1}, {'t', 940, 2},
        {'u', 1155, 1}, {'v', 1169, 1}, {'w', 1639, 1}, {'x', 1141, 2}, {'y', 1167, 2},
        {'z', 1000, 1}, {'{', 722, 2},  {'|', 554, 1},  {'}', 722, 2},  {'~', 1280, 1},
    };
    // Code points 32 to 126, and no others.
    std::vector<const PlateGlyph*> font;
    for (std::uint32_t c = 32; c <= 126; ++c) font.push_back(find_plate_glyph(c));
    for (std::uint32_t c : {0u, 31u, 127u, 0xe9u, 0x20acu}) EXPECT_EQ(find_plate_glyph(c), nullptr) << c;
    ASSERT_EQ(std::size(rows), 95u);
    std::size_t contours = 0;
    float low = 0, high = 0;
    for (std::size_t i = 0; i < font.size(); ++i) {
        ASSERT_NE(font[i], nullptr);
        const PlateGlyph& g = *font[i];
        SCOPED_TRACE(std::string(1, rows[i].c));
        EXPECT_EQ(g.code_point, static_cast<std::uint32_t>(rows[i].c));
        EXPECT_EQ(g.advance, rows[i].advance);
        EXPECT_EQ(g.contours.size(), rows[i].contours);
        EXPECT_EQ(find_plate_glyph(g.code_point), &g);
        contours += g.contours.size();
        for (std::size_t k = 0; k < g.contours.size(); ++k) {
            const FontContour c = g.contours[k];
            ASSERT_GE(c.size(), 3u);
            // Closed without repeating the first point, no doubled points.
            for (std::size_t j = 0; j < c.size(); ++j) {
                const FontPoint& p = c[j];
                const FontPoint& q = c[(j + 1) % c.size()];
                EXPECT_FALSE(p.x == q.x && p.y == q.y) << "contour " << k << " point " << j;
                low = std::min(low, p.y);
                high = std::max(high, p.y);
            }
            // Outer outlines clockwise, holes counter-clockwise.
            if (is_hole(g, k))
                EXPECT_GT(signed_area(c), 0.0) << "hole " << k;
            else
                EXPECT_LT(signed_area(c), 0.0) << "outline " << k;
        }
    }
    EXPECT_EQ(contours, 152u);
    EXPECT_TRUE(is_hole(*find_plate_glyph('O'), 1));
    EXPECT_FALSE(is_hole(*find_plate_glyph('H'), 2));  // the bar crosses the stems
    EXPECT_EQ(low, -480.0f);
    EXPECT_EQ(high, 1640.0f);
    EXPECT_EQ(find_plate_glyph(31), nullptr);
    EXPECT_EQ(find_plate_glyph(127), nullptr);
    EXPECT_EQ(find_plate_glyph(0xC4), nullptr);
}

TEST(plate, font_holds_the_given_outlines_exactly) {
    auto same = [](FontContour c, std::vector<FontPoint> want) {
        if (c.size() != want.size()) return false;
        for (std::size_t i = 0; i < c.size(); ++i)
            if (c[i].x != want[i].x || c[i].y != want[i].y) return false;
        return true;
    };
    const PlateGlyph* i = find_plate_glyph('I');
    ASSERT_EQ(i->contours.size(), 1u);
    EXPECT_TRUE(same(i->contours[0], {{392, 1500}, {392, 0}, {123, 0}, {123, 1500}}));
    const PlateGlyph* dash = find_plate_glyph('-');
    ASSERT_EQ(dash->contours.size(), 1u);
    EXPECT_TRUE(same(dash->contours[0], {{595, 772}, {595, 556}, {65, 556}, {65, 772}}));
    const PlateGlyph* bang = find_plate_glyph('!');
    ASSERT_EQ(bang->contours.size(), 2u);
    EXPECT_TRUE(same(bang->contours[0], {{378, 1500}, {316.4f, 440}, {139, 440}, {78, 1500}}));
    EXPECT_TRUE(same(bang->contours[1], {{357, 309}, {357, 0}, {99, 0}, {99, 309}}));
    EXPECT_TRUE(find_plate_glyph(' ')->contours.empty());
}

TEST(plate, select_plate_text_cases) {
    struct Case {
        const char* label;
        std::string text;
        std::string machine;
        bool no_fun;
        std::optional<std::string> want;
    };
    const std::string a1 = "Bambu Lab A1 0.4";
    const Case cases[] = {
        {"trimmed", "  Hello  ", a1, false, "Hello"},
        {"capital AUTO is a text", "AUTO", a1, false, "AUTO"},
        {"empty", "", a1, false, std::nullopt},
        {"blanks", " \t ", a1, false, std::nullopt},
        {"auto on an A1", "auto", a1, false, "Mambo"},
        {"auto trimmed", " auto\n", a1, false, "Mambo"},
        {"X1 Carbon", "auto", "Bambu Lab X1 Carbon 0.4 nozzle", false, "Rorer"},
        {"X2D", "auto", "Bambu Lab X2D", false, "Rorer"},
        {"H2D", "auto", "Bambu Lab H2D 0.4 nozzle", false, "Marvin"},
        {"words only", "auto", "BoxX1 H2o", false, "Marvin"},
        {"x beats h", "auto", "h2 x1", false, "Rorer"},
        {"A1 mini by name", "auto", "Bambu Lab A1 Mini 0.4", false, "Nemo"},
        {"no_fun", "auto", "Bambu Lab X1 Carbon 0.4 nozzle", true,
         "Bambu Lab X1 Carbon 0.4 nozzle"},
        {"no_fun, blank name", "auto", "", true, std::nullopt},
        {"no_fun, own text", "Hi", "", true, "Hi"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Config c = make_default_config();
        c.print.plate_text_string = k.text;
        c.machine.name = k.machine;
        c.print.no_fun = k.no_fun;
        EXPECT_EQ(select_plate_text(c), k.want);
    }
    Config mini = make_default_config();
    mini.machine.bed = {180, 180};
    EXPECT_EQ(select_plate_text(mini), "Nemo");
    Config off = make_default_config();
    off.print.plate_text = false;
    EXPECT_EQ(select_plate_text(off), std::nullopt);
}

TEST(plate, layout_of_mambo_on_a_clear_plate) {
    const Config c = plate_config();
    const PlateTextLayout l = layout_plate_text("Mambo", c, {Bounds{{20, 20}, {160, 160}}});
    ASSERT_EQ(l.strokes.size(), 9u + 2u);  // M a m b o contours, then the rails
    EXPECT_EQ(l.factor, 1.0);
    EXPECT_FALSE(l.note);

    // 7,443 units at 6 / 1440 mm each, the block centred on x = 128.
    const double pen = 7443.0 * 6.0 / 1440.0;
    EXPECT_NEAR(pen, 31.01, 0.005);
    const Polyline& rail = front_rail(l);
    ASSERT_EQ(rail.size(), 2u);
    EXPECT_NEAR(rail[1].x - rail[0].x, pen, 1e-9);
    const double left = rail[0].x - 0.25, right = rail[1].x + 0.25;
    EXPECT_NEAR(right - left, 31.51, 0.005);
    EXPECT_NEAR((left + right) / 2, 128.0, 1e-9);

    // Rails 0.35 and -0.075 mm about the baseline; the block's bottom, half a
    // bead under the lower rail, 6 mm from the front edge.
    const double baseline = 6.0 + 0.075 + 0.25;
    EXPECT_NEAR(rail[0].y - baseline, 0.35, 1e-9);
    EXPECT_NEAR(l.strokes.back()[0].y - baseline, -0.075, 1e-9);
    EXPECT_NEAR(l.strokes.back()[0].x, rail[1].x, 1e-9);  // drawn back to the start
    EXPECT_NEAR(l.strokes.back()[1].x, rail[0].x, 1e-9);

    // Glyph outlines are closed by repeating their first point; "M" starts
    // the text at the pen's origin.
    for (std::size_t i = 0; i + 2 < l.strokes.size(); ++i)
        EXPECT_EQ(l.strokes[i].front(), l.strokes[i].back());
    const FontPoint m0 = find_plate_glyph('M')->contours[0][0];
    EXPECT_NEAR(l.strokes[0][0].x, rail[0].x + m0.x * 6.0 / 1440.0, 1e-9);
    EXPECT_NEAR(l.strokes[0][0].y, baseline + m0.y * 6.0 / 1440.0, 1e-9);
}

TEST(plate, layout_keeps_clear_of_the_models) {
    const Config c = plate_config();
    const double width = 7443.0 * 6.0 / 1440.0 + 0.5;
    struct Case {
        const char* label;
        std::vector<Bounds> keep_out;
        double want_left;  // block's left edge
        bool back;
    };
    const Case cases[] = {
        // Blocks [99, 151]: the right gap is nearer the centre.
        {"front middle taken", {{{100, 0}, {150, 30}}, kBackBlocked}, 151.0, false},
        // A box that ends 1 mm or more below the block or starts 1 mm or
        // more above it does not block; one within that margin does.
        {"box beside the strip", {{{0, 20}, {256, 100}}, {{100, 0}, {150, 5}}}, 128 - width / 2, false},
        {"box within 1 mm of the strip", {{{100, 0}, {150, 5.5}}, kBackBlocked}, 151.0, false},
        {"nearer back gap wins", {{{100, 0}, {150, 30}}}, 128 - width / 2, true},
        {"equal distance keeps the front",
         {{{100, 0}, {150, 30}}, {{100, 230}, {150, 256}}}, 151.0, false},
        // Blocks [109, 151] at the back: its left gap beats the front's right one.
        {"back nearer than front", {{{100, 0}, {150, 30}}, {{110, 230}, {150, 256}}},
         109.0 - width, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const PlateTextLayout l = layout_plate_text("Mambo", c, k.keep_out);
        ASSERT_FALSE(l.strokes.empty());
        EXPECT_FALSE(l.note);
        EXPECT_NEAR(front_rail(l)[0].x - 0.25, k.want_left, 1e-9);
        if (k.back)
            EXPECT_NEAR(max_y_of(l.strokes) + 0.25, 256.0 - 6.0, 1e-9);
        else
            EXPECT_NEAR(l.strokes.back()[0].y - 0.25, 6.0, 1e-9);
    }
}

TEST(plate, layout_shrinks_or_gives_up) {
    const Config c = plate_config();
    struct Case {
        const char* label;
        double gap;  // width of the one free front gap, mm
        double factor;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"full size", 32.0, 1.0, std::nullopt},
        {"85 %", 28.0, 0.85, "plate text printed at 85% to fit the space the models left"},
        {"70 %", 24.0, 0.7, "plate text printed at 70% to fit the space the models left"},
        {"no room", 20.0, 0.0,
         "plate text needs 31 mm of clear plate at the front or back edge and there is none"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Boxes widened by 1 mm leave [101, 101 + gap] free at the front.
        const std::vector<Bounds> keep_out{
            {{0, 0}, {100, 40}}, {{102 + k.gap, 0}, {256, 40}}, kBackBlocked};
        const PlateTextLayout l = layout_plate_text("Mambo", c, keep_out);
        EXPECT_EQ(l.note, k.note);
        if (k.factor == 0.0) {
            EXPECT_TRUE(l.strokes.empty());
            continue;
        }
        ASSERT_FALSE(l.strokes.empty());
        EXPECT_EQ(l.factor, k.factor);
        const Polyline& rail = front_rail(l);
        EXPECT_NEAR(rail[1].x - rail[0].x, 7443.0 * 6.0 / 1440.0 * k.factor, 1e-9);
        EXPECT_GE(rail[0].x - 0.25, 101.0 - 1e-9);
        EXPECT_LE(rail[1].x + 0.25, 101.0 + k.gap + 1e-9);
    }
}

TEST(plate, layout_of_odd_texts) {
    const Config c = plate_config();
    const std::vector<Bounds> clear{{{20, 20}, {160, 160}}};
    // Nothing the font can draw: no text and no note.
    for (const char* t : {"", " ", "\xC3\x84\xC3\x96", "\xFF"}) {
        SCOPED_TRACE(t);
        const PlateTextLayout l = layout_plate_text(t, c, clear);
        EXPECT_TRUE(l.strokes.empty());
        EXPECT_FALSE(l.note);
    }
    // A character outside the font advances 720 units and draws nothing.
    const PlateTextLayout l = layout_plate_text("A\xC3\x84" "B", c, clear);
    ASSERT_EQ(l.strokes.size(), 3u + 2u);
    EXPECT_NEAR(front_rail(l)[1].x - front_rail(l)[0].x, (1558 + 720 + 1331) * 6.0 / 1440.0, 1e-9);
    EXPECT_NEAR(l.strokes[2][0].x - front_rail(l)[0].x,
                (1558 + 720 + find_plate_glyph('B')->contours[0][0].x) * 6.0 / 1440.0, 1e-6);

    // A long text is held to the bed less 16 mm before any size is tried.
    const std::string long_text(40, 'W');
    const PlateTextLayout wide = layout_plate_text(long_text, c, clear);
    ASSERT_FALSE(wide.strokes.empty());
    EXPECT_EQ(wide.factor, 1.0);
    EXPECT_NEAR(front_rail(wide)[1].x - front_rail(wide)[0].x, 240.0, 1e-9);
    EXPECT_NEAR(front_rail(wide)[0].x, 8.0, 1e-9);

    // A size of nothing leaves the purge to the plain line.
    for (double cap : {0.0, -6.0}) {
        Config sizeless = plate_config();
        sizeless.print.plate_text_cap = cap;
        const PlateTextLayout l0 = layout_plate_text("Mambo", sizeless, clear);
        EXPECT_TRUE(l0.strokes.empty()) << cap;
        EXPECT_FALSE(l0.note) << cap;
    }

    // On a shallow plate no block fits between the bands' limits.
    Config shallow = plate_config();
    shallow.machine.bed = {256, 8};
    const PlateTextLayout none = layout_plate_text("Mambo", shallow, {});
    EXPECT_TRUE(none.strokes.empty());
    EXPECT_EQ(none.note, "plate text needs 31 mm of clear plate at the front or back edge and there is none");
}

namespace {

// Smallest distance from the segment a-b to the box.
double segment_box_distance(Point a, Point b, const Bounds& box) {
    double best = std::numeric_limits<double>::infinity();
    const int steps = 200;
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const Point p{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
        const double dx = std::max({box.min.x - p.x, 0.0, p.x - box.max.x});
        const double dy = std::max({box.min.y - p.y, 0.0, p.y - box.max.y});
        best = std::min(best, std::hypot(dx, dy));
    }
    return best;
}

}  // namespace

TEST(plate, a_part_touching_the_strip_keeps_a_bead_from_the_text) {
    const Config c = plate_config();
    const double w = c.print.width_first;
    // Where the text goes on a clear plate: its block's top at the front.
    const PlateTextLayout clear = layout_plate_text("Mambo", c, {});
    ASSERT_FALSE(clear.strokes.empty());
    const double front_top = max_y_of(clear.strokes) + w / 2;
    const double back_bottom = 256 - 6 - (front_top - 6);
    const Bounds kFrontBlocked{{0, 0}, {256, 40}};
    struct Case {
        const char* label;
        Bounds part;
        Bounds other;  // keeps the text on the strip the part touches
    };
    const Case cases[] = {
        {"behind the front strip", {{100, front_top + 0.015}, {150, 60}}, kBackBlocked},
        {"in front of the back strip", {{100, 180}, {150, back_bottom - 0.015}}, kFrontBlocked},
        {"beside the front strip", {{0, 3}, {112, 30}}, kBackBlocked},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const PlateTextLayout l = layout_plate_text("Mambo", c, {k.part, k.other});
        ASSERT_FALSE(l.strokes.empty());
        // The bead's edge stays a bead's width from the part's outline, and
        // so from the outer face of its first-layer wall.
        double nearest = std::numeric_limits<double>::infinity();
        for (const Polyline& stroke : l.strokes)
            for (std::size_t i = 1; i < stroke.size(); ++i)
                nearest = std::min(nearest, segment_box_distance(stroke[i - 1], stroke[i], k.part));
        EXPECT_GE(nearest - w / 2, w);
    }
}

TEST(plate, a_long_text_is_cut_to_what_fits_the_plate) {
    const Config c = plate_config();  // 256 mm bed: 240 mm for 0.5 mm beads, 480 characters
    const std::vector<Bounds> clear{{{20, 20}, {160, 160}}};
    const std::string fits(480, 'W');
    const PlateTextLayout whole = layout_plate_text(fits, c, clear);
    EXPECT_EQ(whole.strokes.size(), 480u + 2u);
    EXPECT_FALSE(whole.note);

    for (std::size_t length : {481u, 100000u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'W');
        const PlateTextLayout l = layout_plate_text(text, c, clear);
        EXPECT_EQ(l.strokes, whole.strokes);
        EXPECT_EQ(l.note, "plate text cut to its first 480 characters: no more fit across the plate");
    }

    // The cut comes before any size is tried; a reduced size adds its note.
    const std::vector<Bounds> narrow{{{0, 0}, {18, 40}}, kBackBlocked};
    EXPECT_EQ(layout_plate_text(std::string(1000, 'i'), c, narrow).note,
              "plate text cut to its first 480 characters: no more fit across the plate; "
              "plate text printed at 85% to fit the space the models left");

    // Written whole, a million characters make no more G-code than 480.
    Config huge = plate_config();
    huge.print.plate_text_string = std::string(1000000, 'W');
    Config most = plate_config();
    most.print.plate_text_string = fits;
    EXPECT_EQ(make_plate_text(huge, clear).text, make_plate_text(most, clear).text);
}

TEST(plate, nearest_first_order_matches_a_plain_search) {
    // The order as the plain search over every remaining polyline gives it.
    auto plain = [](std::vector<Polyline> paths) {
        std::vector<Polyline> out;
        std::vector<bool> taken(paths.size(), false);
        Point at{0, 0};
        for (;;) {
            std::size_t best = paths.size();
            double best_d = 0;
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (taken[i] || paths[i].empty()) continue;
                const double d = point_distance(at, paths[i].front());
                if (best == paths.size() || d < best_d) {
                    best = i;
                    best_d = d;
                }
            }
            if (best == paths.size()) return out;
            taken[best] = true;
            at = paths[best].back();
            out.push_back(paths[best]);
        }
    };
    std::uint64_t seed = 12345;
    auto next = [&](int range) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    struct Case {
        const char* label;
        std::size_t count;
        int x_range, y_range;  // starts on a whole-mm grid, so ties are common
        double scale;
    };
    const Case cases[] = {
        {"scattered", 500, 200, 200, 1.0},
        {"a thin strip", 400, 240, 3, 1.0},
        {"one line", 300, 100, 1, 1.0},
        {"all on one point", 50, 1, 1, 1.0},
        {"far from the origin", 300, 50, 50, 1000.0},
        {"tiny", 300, 20, 20, 1e-6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::vector<Polyline> paths;
        for (std::size_t i = 0; i < k.count; ++i) {
            const Point a{next(k.x_range) * k.scale + k.scale, next(k.y_range) * k.scale};
            const Point b{next(k.x_range) * k.scale, next(k.y_range) * k.scale};
            paths.push_back({a, b});
            if (i % 37 == 0) paths.push_back({});
        }
        EXPECT_EQ(order_paths_nearest(paths), plain(paths));
    }
}

TEST(plate, translate_and_order_paths) {
    const std::vector<Polyline> moved =
        translate_polylines({{{0, 0}, {1, 2}}, {}, {{-1, 5}}}, {10, -1});
    EXPECT_EQ(moved, (std::vector<Polyline>{{{10, -1}, {11, 1}}, {}, {{9, 4}}}));

    // From (0, 0): the nearest first point, then on from the last point; the
    // earlier of two equally near wins, and no path is reversed.
    const std::vector<Polyline> paths{
        {{10, 0}, {0, 0}},   // its end is at the origin, but it is not reversed
        {{3, 4}, {20, 20}},  // 5 away
        {{4, 3}, {1, 1}},    // 5 away too, later in the list
        {{20, 21}, {30, 30}},
    };
    const std::vector<Polyline> ordered = order_paths_nearest(paths);
    EXPECT_EQ(ordered, (std::vector<Polyline>{paths[1], paths[3], paths[0], paths[2]}));
    EXPECT_TRUE(order_paths_nearest({}).empty());
}

TEST(plate, emitted_block) {
    Config c = make_default_config();
    c.print.arcs = false;  // the plate text fits arcs all the same
    // A 10 mm square with a doubled corner, then a circle of radius 1 mm and
    // 64 points starting where the square ended.
    Polyline square{{10, 10}, {20, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}};
    Polyline circle;
    for (int i = 0; i <= 64; ++i) {
        const double a = 2 * std::numbers::pi * i / 64;
        circle.push_back({11 - std::cos(a), 10 - std::sin(a)});
    }
    circle.back() = circle.front();
    const PlateTextBlock b = emit_plate_text(c, {square, circle});
    const std::vector<std::string> lines = lines_of(b.text);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "; FEATURE: Plate text");
    EXPECT_EQ(lines[1], "M204 S3000");
    EXPECT_EQ(lines[2], "G1 Z0.280 F1800");
    EXPECT_EQ(lines[3], "G1 X10.000 Y10.000 F30000");
    EXPECT_FALSE(b.text.ends_with("\n"));
    EXPECT_FALSE(b.note);

    const double h = compute_e_per_mm(c.filament, 0.5, 0.28);
    std::vector<std::string> arcs;
    std::size_t travels = 0;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        SCOPED_TRACE(l);
        // No retraction, no lift: every move is in the plane.
        EXPECT_EQ(l.find(" Z"), std::string::npos);
        EXPECT_EQ(l.find(" E-"), std::string::npos);
        if (l.starts_with("G2 ") || l.starts_with("G3 ")) {
            arcs.push_back(l);
        } else if (l.find(" E") != std::string::npos) {
            EXPECT_TRUE(l.ends_with(" F9000"));  // speed_first, under the volumetric cap
        } else {
            ++travels;
        }
    }
    EXPECT_EQ(travels, 1u);  // the circle starts where the square ended
    // The square: four sides, the doubled corner skipped.
    EXPECT_EQ(lines[4], "G1 X20.000 Y10.000 E" + fmt_fixed(h * 10, 5) + " F9000");
    EXPECT_EQ(lines[5], "G1 X20.000 Y20.000 E" + fmt_fixed(h * 10, 5) + " F9000");
    // The circle: two half turns, counter-clockwise, held to the speed whose
    // centripetal acceleration is accel_first: sqrt(1 mm × 3000) = 54.77 mm/s.
    ASSERT_EQ(arcs.size(), 2u);
    const std::string e = fmt_fixed(h * std::numbers::pi, 5);
    EXPECT_EQ(arcs[0], "G3 X12.000 Y10.000 I1.000 J0.000 E" + e + " F3286");
    EXPECT_EQ(arcs[1], "G3 X10.000 Y10.000 I-1.000 J0.000 E" + e + " F3286");

    EXPECT_NEAR(b.travel, std::hypot(10, 10), 1e-9);
    EXPECT_NEAR(b.extruded, 40 + 2 * std::numbers::pi, 1e-9);
    EXPECT_NEAR(b.filament, h * (40 + 2 * std::numbers::pi), 1e-9);
}

TEST(plate, emitted_feeds_follow_the_volumetric_limit) {
    Config c = make_default_config();
    c.filament.max_volumetric = 7;  // 7 / (0.28 × 0.5) = 50 mm/s
    c.print.speed_travel = 250.004;
    const PlateTextBlock b = emit_plate_text(c, {{{0, 0}, {5, 0}}, {{5, 5}, {0, 5}}});
    const std::vector<std::string> lines = lines_of(b.text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "G1 X5.000 Y0.000 E" + fmt_fixed(compute_e_per_mm(c.filament, 0.5, 0.28) * 5, 5) +
                            " F3000");
    EXPECT_EQ(lines[4], "G1 X5.000 Y5.000 F15000");
    EXPECT_TRUE(lines[5].starts_with("G1 X0.000 Y5.000 E"));
    EXPECT_TRUE(lines[5].ends_with(" F3000"));
    EXPECT_NEAR(b.travel, 5.0, 1e-12);
    EXPECT_NEAR(b.extruded, 10.0, 1e-12);
}

TEST(plate, make_plate_text_for_the_emitter) {
    Config c = plate_config();
    const std::vector<Bounds> clear{{{20, 20}, {160, 160}}};
    const PlateTextBlock b = make_plate_text(c, clear);
    ASSERT_FALSE(b.text.empty());
    EXPECT_FALSE(b.note);
    const PlateTextLayout l = layout_plate_text("Mambo", c, clear);
    const PlateTextBlock direct = emit_plate_text(c, order_paths_nearest(l.strokes));
    EXPECT_EQ(b.text, direct.text);
    EXPECT_EQ(b.filament, direct.filament);

    // A shrunk text keeps its note; no room gives the note alone.
    const std::vector<Bounds> narrow{{{0, 0}, {100, 40}}, {{130, 0}, {256, 40}}, kBackBlocked};
    EXPECT_EQ(make_plate_text(c, narrow).note,
              "plate text printed at 85% to fit the space the models left");
    const std::vector<Bounds> full{{{0, 0}, {256, 40}}, kBackBlocked};
    const PlateTextBlock none = make_plate_text(c, full);
    EXPECT_TRUE(none.text.empty());
    EXPECT_EQ(none.filament, 0.0);
    EXPECT_TRUE(none.note);

    c.print.plate_text_string = "   ";
    EXPECT_TRUE(make_plate_text(c, clear).text.empty());
    EXPECT_FALSE(make_plate_text(c, clear).note);
}
