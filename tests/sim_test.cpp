// The motion model: word reading, which lines make which moves, and the time
// estimate checked against figures worked out by hand.
#include "sim.hpp"

#include "main.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;

// A move along +x or -x that starts and ends at rest next to its
// neighbours (jerk 0 stops the toolhead at every reversal).
Move straight(double length, double speed, double accel, std::uint16_t feature, double dir = 1) {
    return Move{length, speed, {dir, 0.0}, accel, 0.0, 0.0, feature};
}

// Time of one move from rest to rest that reaches its speed: two ramps plus
// the cruise between them.
double rest_to_rest(double length, double speed, double accel) {
    return 2 * speed / accel + (length - speed * speed / accel) / speed;
}

}  // namespace

TEST(sim, reads_the_first_number_after_a_letter) {
    const std::string huge(400, '9');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    struct Case {
        std::string line;
        char letter;
        std::optional<double> want;
    } cases[] = {
        {"G1 X10 Y2", 'X', 10},
        {"G1X10", 'X', 10},          // glued to the previous word
        {"G1 X-5.5", 'X', -5.5},
        {"G1 X+5", 'X', 5},
        {"G1 X.5", 'X', 0.5},
        {"G1 X5.", 'X', 5},
        {"XA X7", 'X', 7},           // an occurrence without a number is passed over
        {"X1.2.3 X4", 'X', 4},       // a run that is no number is passed over
        {"X. X-. X2", 'X', 2},
        {"X+-5", 'X', std::nullopt},
        {"X-", 'X', std::nullopt},
        {"G1 x10", 'X', std::nullopt},  // case-sensitive
        {"X1e5", 'X', 1},            // no exponent
        {"Y5", 'X', std::nullopt},
        {"", 'X', std::nullopt},
        {"X" + huge, 'X', std::numeric_limits<double>::infinity()},
        {"X-" + huge, 'X', -std::numeric_limits<double>::infinity()},
        {"X" + tiny, 'X', 0},
    };
    for (const auto& c : cases) {
        auto got = read_gcode_word(c.line, c.letter);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
        if (got) {
            EXPECT_EQ(*got, *c.want) << c.line;
        }
    }
}

TEST(sim, interner_gives_ids_in_order_of_first_appearance_and_survives_overflow) {
    FeatureInterner in;
    EXPECT_EQ(intern_feature_name(in, "start gcode"), 0);
    EXPECT_EQ(intern_feature_name(in, "Outer wall"), 1);
    EXPECT_EQ(intern_feature_name(in, "outer wall"), 2);  // byte for byte
    EXPECT_EQ(intern_feature_name(in, "Outer wall"), 1);
    for (int i = 0; i < 70000; ++i) intern_feature_name(in, "f" + std::to_string(i));
    EXPECT_EQ(in.names.size(), 65536u);
    EXPECT_EQ(intern_feature_name(in, "another"), 65535);
    EXPECT_EQ(intern_feature_name(in, "Outer wall"), 1);
}

TEST(sim, empty_text_gives_no_moves_and_no_time) {
    MoveList ml = parse_gcode_moves("");
    EXPECT_TRUE(ml.moves.empty());
    EXPECT_EQ(ml.names, std::vector<std::string>{"start gcode"});
    TimeEstimate est = estimate_print_time(ml.moves, ml.names);
    EXPECT_EQ(est.total, 0);
    EXPECT_EQ(est.at_feed, 0);
    EXPECT_TRUE(est.per_feature.empty());
}

TEST(sim, move_words_read_as_each_word_alone) {
    // Letters without a number are passed over, the first number of a letter
    // counts, a comment ends the words; the same line read word by word.
    const char* lines[] = {"G1 X X3 Y4 X9 F600", "G1 E F1200 X5.5 E0.25 E9", "G1X2Y-1.5F3000",
                           "G1 X4 ; Y7", "G1 Y1.2.3 Y2 X1", "G2 X2 Y0 I1 J0 I5 E0.1 F600",
                           "G3 X0 Y0 J-1.25 I0 F60"};
    for (const char* line : lines) {
        MoveList ml = parse_gcode_moves(std::string(line) + "\n");
        std::string_view words(line);
        words = words.substr(0, words.find(';'));
        const double x = read_gcode_word(words, 'X').value_or(0.0);
        const double y = read_gcode_word(words, 'Y').value_or(0.0);
        const double feed = read_gcode_word(words, 'F').value_or(1000.0);
        ASSERT_EQ(ml.moves.size(), 1u) << line;
        const Move& m = ml.moves[0];
        if (line[1] == '1') {
            EXPECT_DOUBLE_EQ(m.length, std::hypot(x, y)) << line;
            EXPECT_DOUBLE_EQ(m.speed, feed / 60) << line;
        } else {
            const double i = read_gcode_word(words, 'I').value_or(0.0);
            const double j = read_gcode_word(words, 'J').value_or(0.0);
            EXPECT_GT(m.length, std::hypot(i, j)) << line;  // at least half a turn
            EXPECT_LE(m.speed, feed / 60) << line;
        }
    }
}

TEST(sim, single_move_from_the_start_state) {
    MoveList ml = parse_gcode_moves("G1 X10\n");
    ASSERT_EQ(ml.moves.size(), 1u);
    const Move& m = ml.moves[0];
    EXPECT_EQ(m.length, 10);
    EXPECT_DOUBLE_EQ(m.speed, 1000.0 / 60);
    EXPECT_EQ(m.direction[0], 1);
    EXPECT_EQ(m.direction[1], 0);
    EXPECT_EQ(m.acceleration, 10000);
    EXPECT_EQ(m.jerk_x, 9);
    EXPECT_EQ(m.jerk_y, 9);
    EXPECT_EQ(m.feature, 0);

    TimeEstimate est = estimate_print_time(ml.moves, ml.names);
    const double v = 1000.0 / 60;
    EXPECT_NEAR(est.total, rest_to_rest(10, v, 10000), 1e-12);
    EXPECT_NEAR(est.total, 0.6017, 1e-4);
    EXPECT_NEAR(est.at_feed, (10 - v * v / 10000) / v, 1e-12);
    EXPECT_NEAR(est.at_feed, 0.598, 1e-3);
    ASSERT_EQ(est.per_feature.size(), 1u);
    EXPECT_EQ(est.per_feature[0].name, "start gcode");
    EXPECT_EQ(est.per_feature[0].secs, est.total);
}

TEST(sim, which_lines_are_moves) {
    struct Case {
        const char* text;
        std::size_t moves;
    } cases[] = {
        {"G1 X5", 1},
        {"G0 X5", 1},
        {"G1X5", 1},
        {"G3X1 I1", 1},
        {"G10 X5", 0},
        {"G1.5 X5", 0},
        {"G28 X5", 0},        // homing is not timed
        {"G91\nG1 X5\nG1 X5", 1},  // always absolute: the second line stays put
        {"g1 X5", 0},
        {"  G1 X5", 1},       // indented outside a block
        {"G1 X0 Y0", 0},      // already there
        {"G1 F3000", 0},
        {"G1 E5", 1},         // the filament moves: a retraction or a prime takes time
        {"M104 X5", 0},
        {"; G1 X5", 0},
        {"G1 ; X5", 0},       // the comment is cut before the words are read
        {"\r\n\r\nG1 X5\r\n", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_gcode_moves(c.text).moves.size(), c.moves) << c.text;
}

TEST(sim, feed_lines_and_z_only_moves) {
    MoveList ml = parse_gcode_moves(
        "G1 F3000\n"
        "G1 X10\n"
        "G1 Z5 F6000\n"   // capped at 30 mm/s
        "G1 Z4 F600\n"    // 10 mm/s stays below the cap
        "G1 X20 Z9\n");   // the Z change does not add to the XY length
    ASSERT_EQ(ml.moves.size(), 4u);
    EXPECT_EQ(ml.moves[0].speed, 50);
    const Move& z = ml.moves[1];
    EXPECT_EQ(z.length, 5);
    EXPECT_EQ(z.speed, 30);
    EXPECT_EQ(z.acceleration, 500);
    EXPECT_EQ(z.jerk_x, 3);
    EXPECT_EQ(z.jerk_y, 3);
    EXPECT_EQ(z.direction[0], 0);
    EXPECT_EQ(z.direction[1], 0);
    EXPECT_EQ(ml.moves[2].length, 1);
    EXPECT_EQ(ml.moves[2].speed, 10);
    EXPECT_EQ(ml.moves[3].length, 10);
    EXPECT_EQ(ml.moves[3].speed, 10);

    MoveList alone = parse_gcode_moves("G1 Z5 F6000\n");
    TimeEstimate est = estimate_print_time(alone.moves, alone.names);
    EXPECT_NEAR(est.total, rest_to_rest(5, 30, 500), 1e-12);
}

TEST(sim, acceleration_and_jerk_lines) {
    struct Case {
        const char* line;
        double accel;
    } cases[] = {
        {"M204 S2000", 2000},
        {"M204 P3000 T5000", 3000},
        {"M204 T5000", 10000},
        {"M204 T5000 S1500", 1500},
        {"M204 SX P3000 S2000", 2000},  // the first S that has a number wins
        {"M204 PX S2000", 2000},
        {"M204S800", 800},
        // An acceleration that is not a positive finite number is ignored.
        {"M204 S0", 10000},
        {"M204 P0 T5000", 10000},
        {"M204 S-100 P300", 10000},
        {"M204 S999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "999999999999999999999999999999999999999999999999999999999999999999999999",
         10000},
    };
    for (const auto& c : cases) {
        MoveList ml = parse_gcode_moves(std::string(c.line) + "\nG1 X10\n");
        ASSERT_EQ(ml.moves.size(), 1u) << c.line;
        EXPECT_EQ(ml.moves[0].acceleration, c.accel) << c.line;
        TimeEstimate est = estimate_print_time(ml.moves, ml.names);
        EXPECT_TRUE(std::isfinite(est.total) && est.total > 0) << c.line;
    }

    MoveList ml = parse_gcode_moves("M205 X12 Y15\nG1 X10\nM205 Y4\nG1 X20\n");
    ASSERT_EQ(ml.moves.size(), 2u);
    EXPECT_EQ(ml.moves[0].jerk_x, 12);
    EXPECT_EQ(ml.moves[0].jerk_y, 15);
    EXPECT_EQ(ml.moves[1].jerk_x, 12);
    EXPECT_EQ(ml.moves[1].jerk_y, 4);
}

TEST(sim, indented_lines_inside_conditional_blocks_are_not_timed) {
    struct Case {
        const char* text;
        std::vector<double> lengths;
    } cases[] = {
        // The skipped line does not move the position either.
        {"M622 J1\n  G1 X10\nM623\nG1 X20\n", {20}},
        {"M622 J1\nG1 X10\nM623\n", {10}},
        {"M622 J1\n\tG1 X10\n  M623\n  G1 X30\n", {30}},
        {"M622.1 S1\n  G1 X10\n", {10}},  // "M622." opens no block
        {"M623\n  G1 X10\n", {10}},       // depth does not go below 0
        {"M622\nM622\nM623\n  G1 X5\nM623\n  G1 X9\n", {9}},
        {"M6221\n  G1 X5\n", {}},
    };
    for (const auto& c : cases) {
        MoveList ml = parse_gcode_moves(c.text);
        std::vector<double> got;
        for (const Move& m : ml.moves) got.push_back(m.length);
        EXPECT_EQ(got, c.lengths) << c.text;
    }
}

TEST(sim, feature_comments) {
    MoveList ml = parse_gcode_moves(
        "G1 X1\n"
        "; FEATURE:   Outer wall  \n"
        "G1 X2\n"
        ";  FEATURE: Inner wall\n"   // not exactly "; FEATURE:"
        ";FEATURE: Inner wall\n"
        "G1 X3\n"
        "  ; FEATURE: Sparse infill\r\n"
        "G1 X4\n"
        "; FEATURE: Outer wall\n"
        "G1 X5\n");
    EXPECT_EQ(ml.names, (std::vector<std::string>{"start gcode", "Outer wall", "Sparse infill"}));
    std::vector<int> features;
    for (const Move& m : ml.moves) features.push_back(m.feature);
    EXPECT_EQ(features, (std::vector<int>{0, 1, 1, 2, 1}));
}

TEST(sim, arcs_have_their_swept_length_and_a_centripetal_speed_cap) {
    // Radius 2 at 12000 mm/s^2: at most sqrt(24000) mm/s, which stays in force.
    MoveList ml = parse_gcode_moves(
        "M204 S12000\n"
        "G1 X2 F30000\n"
        "G2 X2 Y0 I-2 J0\n"   // a full clockwise circle
        "G1 X10\n"
        "G3 X0 Y2 I-10 J0 F30000\n");  // a quarter, r 10: the cap is higher now
    ASSERT_EQ(ml.moves.size(), 4u);
    EXPECT_EQ(ml.moves[0].speed, 500);
    EXPECT_NEAR(ml.moves[1].length, 4 * kPi, 1e-12);
    EXPECT_NEAR(ml.moves[1].speed, std::sqrt(24000.0), 1e-9);
    EXPECT_NEAR(ml.moves[1].speed, 154.9, 0.05);
    EXPECT_NEAR(ml.moves[2].speed, std::sqrt(24000.0), 1e-9);
    EXPECT_NEAR(ml.moves[3].speed, std::sqrt(120000.0), 1e-9);

    struct Case {
        const char* text;  // from (2, 0) around (0, 0)
        double length;
        double dir_x, dir_y;
    } cases[] = {
        {"G1 X2\nG3 X0 Y2 I-2\n", kPi, -std::sqrt(0.5), std::sqrt(0.5)},
        {"G1 X2\nG2 X0 Y2 I-2\n", 3 * kPi, -std::sqrt(0.5), std::sqrt(0.5)},
        {"G1 X2\nG3 X2 Y0 I-2\n", 4 * kPi, 0, 0},
        {"G1 X2\nG2 X-2 Y0 I-2 J0\n", 2 * kPi, -1, 0},
    };
    for (const auto& c : cases) {
        MoveList arc = parse_gcode_moves(c.text);
        ASSERT_EQ(arc.moves.size(), 2u) << c.text;
        EXPECT_NEAR(arc.moves[1].length, c.length, 1e-12) << c.text;
        EXPECT_NEAR(arc.moves[1].direction[0], c.dir_x, 1e-12) << c.text;
        EXPECT_NEAR(arc.moves[1].direction[1], c.dir_y, 1e-12) << c.text;
    }

    // Radius 0: no move, but the position goes to the arc's end.
    MoveList flat = parse_gcode_moves("G2 X5 Y0\nG1 X10\n");
    ASSERT_EQ(flat.moves.size(), 1u);
    EXPECT_EQ(flat.moves[0].length, 5);
}

TEST(sim, arc_time_follows_its_speed_cap) {
    // A quarter of r 10 at 5000 mm/s^2 commanded at 1000 mm/s runs at
    // sqrt(r a) = sqrt(50000).
    MoveList ml = parse_gcode_moves("M204 S5000\nG0 X10 F60000\nG3 X0 Y10 I-10\n");
    ASSERT_EQ(ml.moves.size(), 2u);
    std::vector<Move> arc{ml.moves[1]};
    TimeEstimate est = estimate_print_time(arc, ml.names);
    EXPECT_NEAR(est.total, rest_to_rest(5 * kPi, std::sqrt(50000.0), 5000), 1e-12);
}

TEST(sim, straight_moves_reach_their_feed) {
    // length / feed plus feed / acceleration for the two ramps.
    std::vector<Move> one{straight(1000, 200, 2000, 0)};
    TimeEstimate est = estimate_print_time(one, {"start gcode"});
    EXPECT_NEAR(est.total, 1000.0 / 200 + 200.0 / 2000, 1e-12);
    EXPECT_NEAR(est.at_feed, (1000 - 200.0 * 200 / 2000) / 200, 1e-12);

    // 1 mm at 500 mm/s with 1000 mm/s^2: a triangle peaking at sqrt(1000).
    std::vector<Move> tri{straight(1, 500, 1000, 0)};
    est = estimate_print_time(tri, {"start gcode"});
    EXPECT_NEAR(est.total, 2 * std::sqrt(1000.0) / 1000, 1e-12);
    EXPECT_NEAR(std::sqrt(1000.0), 31.6, 0.05);
    EXPECT_EQ(est.at_feed, 0);
}

TEST(sim, junctions_are_limited_by_the_later_moves_jerk) {
    // Two collinear moves keep full speed through their junction.
    Move a{100, 100, {1, 0}, 10000, 9, 9, 0};
    Move b = a;
    TimeEstimate est = estimate_print_time({a, b}, {"start gcode"});
    EXPECT_NEAR(est.total, rest_to_rest(200, 100, 10000), 1e-12);

    // A 90 degree corner: both components change by 1, so 9 mm/s.
    Move c{100, 100, {0, 1}, 10000, 9, 9, 0};
    est = estimate_print_time({a, c}, {"start gcode"});
    const double acc = 10000;
    const double ramp_down = (100.0 * 100 - 9 * 9) / (2 * acc);
    const double one = 100 / acc + (100 - 9) / acc + (100 - 100 * 100 / (2 * acc) - ramp_down) / 100;
    EXPECT_NEAR(est.total, 2 * one, 1e-12);

    // The corner takes the second move's jerks.
    Move slow_y = c;
    slow_y.jerk_y = 3;
    Move slow_first = a;
    slow_first.jerk_x = slow_first.jerk_y = 3;
    EXPECT_NEAR(estimate_print_time({slow_first, c}, {"x"}).total, 2 * one, 1e-12);
    const double corner3 = 100 / acc + (100 - 3) / acc +
                           (100 - 100 * 100 / (2 * acc) - (100.0 * 100 - 9) / (2 * acc)) / 100;
    EXPECT_NEAR(estimate_print_time({a, slow_y}, {"x"}).total, 2 * corner3, 1e-12);

    // A short move after a long one: the backward pass slows the long one down
    // in time to stop at the end of the short one.
    // It may leave at most sqrt(2 a L) = sqrt(200) mm/s; the short one then
    // only slows down.
    Move tail{0.01, 100, {1, 0}, 10000, 9, 9, 0};
    est = estimate_print_time({a, tail}, {"start gcode"});
    const double v_end = std::sqrt(200.0);
    const double long_one = 100 / acc + (100 - v_end) / acc +
                            (100 - 100 * 100 / (2 * acc) - (100.0 * 100 - 200) / (2 * acc)) / 100;
    EXPECT_NEAR(est.total, long_one + v_end / acc, 1e-12);
}

TEST(sim, per_feature_times_largest_first_and_small_ones_left_out) {
    const std::vector<std::string> names{"start gcode", "tiny", "big", "same a", "same b"};
    // Each move starts and ends at rest (reversals with jerk 0). 0.04 mm with
    // 10000 mm/s^2 peaks at 20 mm/s: 0.004 s.
    std::vector<Move> moves{
        straight(0.04, 100, 10000, 1, 1),
        straight(50, 100, 10000, 3, -1),
        straight(200, 100, 10000, 2, 1),
        straight(50, 100, 10000, 4, -1),
        straight(50, 100, 10000, 7, 1),  // an id without a name: total only
    };
    TimeEstimate est = estimate_print_time(moves, names);
    ASSERT_EQ(est.per_feature.size(), 3u);
    EXPECT_EQ(est.per_feature[0].name, "big");
    EXPECT_EQ(est.per_feature[1].name, "same a");
    EXPECT_EQ(est.per_feature[2].name, "same b");
    EXPECT_EQ(est.per_feature[1].secs, est.per_feature[2].secs);
    const double tiny = 2 * 20.0 / 10000;
    EXPECT_NEAR(est.total, tiny + 3 * rest_to_rest(50, 100, 10000) + rest_to_rest(200, 100, 10000),
                1e-12);
}

// Hostile text must be read without a crash or a hang; zero and negative
// feeds and arcs of radius 0 still give finite figures.
TEST(sim, bad_input_is_survived) {
    const std::string mega_s = "M204 " + std::string(1 << 20, 'S');
    const std::string mega_x = "G1 " + std::string(1 << 20, 'X');
    const std::string mega_digits = "G1 X" + std::string(1 << 20, '7');
    const std::string mega_dots = "G1 X" + std::string(1 << 20, '.');
    const std::string mega_feature = "; FEATURE: " + std::string(1 << 20, 'f');
    const std::string mega_ws = std::string(1 << 20, ' ') + "G1 X5";
    static const char kBinary[] = "G1 X5\0 Y5\nG1 X\xff\xfe 7\n";
    struct Case {
        std::string text;
        bool finite;
    } cases[] = {
        {"", true},
        {"\n\n\r\n", true},
        {"G1\nG2\nG3\nG0\nM204\nM205\nM622\nM623\n;\n; FEATURE:", true},
        {"G1 F0 X10\nG1 X20 Y5\nG1 Z3\n", true},
        {"G1 F-600 X10\nG1 X20 Y5\nG1 Z3\nG2 X0 Y0 I3\n", true},
        {"G2 X10 F1000\nG3 X10 Y5\nG2 I0 J0\n", true},
        {"M205 X0 Y0\nG1 X10\nG1 Y10\nG1 X0\n", true},
        {"G1 X1" + std::string(300, '0') + "\nG1 X0\n", false},
        {"G2 X10 I1" + std::string(300, '0') + " J5\nG1 X0\n", false},
        {"G1 X" + std::string(400, '9') + "\nG1 X5\nG2 X9 Y9 I" + std::string(400, '9') + "\n",
         false},
        {mega_s + "\nG1 X10\n", true},
        {mega_x + "\n", true},
        {mega_digits + "\nG1 X10\n", false},
        {mega_dots + "\nG1 X10\n", true},
        {mega_feature + "\nG1 X10\n", true},
        {mega_ws + "\n", true},
        {std::string(kBinary, sizeof kBinary - 1), true},
    };
    for (const auto& c : cases) {
        MoveList ml = parse_gcode_moves(c.text);
        TimeEstimate est = estimate_print_time(ml.moves, ml.names);
        if (c.finite) {
            EXPECT_TRUE(std::isfinite(est.total)) << c.text.substr(0, 60);
            EXPECT_TRUE(std::isfinite(est.at_feed)) << c.text.substr(0, 60);
            EXPECT_GE(est.total, 0) << c.text.substr(0, 60);
        }
        for (const auto& f : est.per_feature) EXPECT_FALSE(std::isnan(f.secs));
    }
}

TEST(sim, filament_only_moves_take_time_at_the_extruders_limits) {
    struct Case {
        std::string name;
        std::string text;
        double length, speed, accel;  // of the one filament move, 0 length for none
    };
    const std::vector<Case> cases{
        {"retraction at its feed, the built-in limits", "G1 E-0.8 F1200\n", 0.8, 20, 5000},
        {"prime capped by the file's E speed", "M203 X500 Y500 Z20 E25\nG1 E1.2 F3000\n", 1.2, 25, 5000},
        {"E acceleration from M201", "M201 X12000 Y12000 Z1500 E800\nG1 E0.5 F600\n", 0.5, 10, 800},
        {"a limit of 0 is ignored", "M203 E0\nM201 E-5\nG1 E0.5 F6000\n", 0.5, 30, 5000},
        {"absolute E: the step from the last position", "M82\nG92 E10\nG1 E9.2 F1800\n", 0.8, 30, 5000},
        {"relative again after M83", "M82\nG1 E5\nM83\nG1 E0.4 F1800\n", 0.4, 30, 5000},
        {"absolute after relative moves: from where they left E", "G1 E2\nG1 X5 E0.5\nM82\nG1 E3.3 F1800\n",
         0.8, 30, 5000},
        {"no filament moved", "G1 E0 F1800\nG1 F1800\n", 0, 0, 0},
        {"not M2010", "M2010 E1\nG1 E0.5 F6000\n", 0.5, 30, 5000},
    };
    for (const Case& c : cases) {
        const MoveList ml = parse_gcode_moves(c.text);
        std::vector<Move> filament;
        for (const Move& m : ml.moves)
            if (m.filament_only) filament.push_back(m);
        if (c.length == 0) {
            EXPECT_TRUE(filament.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(filament.empty()) << c.name;
        EXPECT_NEAR(filament.back().length, c.length, 1e-12) << c.name;
        EXPECT_DOUBLE_EQ(filament.back().speed, c.speed) << c.name;
        EXPECT_EQ(filament.back().acceleration, c.accel) << c.name;
    }
    // A move that travels and extrudes is timed by its path, as before.
    const MoveList both = parse_gcode_moves("G1 X10 E0.5 F600\n");
    ASSERT_EQ(both.moves.size(), 1u);
    EXPECT_FALSE(both.moves[0].filament_only);
    EXPECT_EQ(both.moves[0].length, 10);
}

TEST(sim, score_counts_retractions_with_no_junction_to_the_travels) {
    // Two 100 mm moves at 100 mm/s, each followed by 0.8 mm of filament at
    // 30 mm/s (the second asks for 40): every move runs from rest to rest.
    const std::string text =
        "M201 X12000 Y12000 Z1500 E5000\n"
        "M203 X500 Y500 Z20 E30\n"
        "M204 S10000\n"
        "G1 X100 F6000\n"
        "G1 E-0.8 F1800\n"
        "G1 X200 F6000\n"
        "G1 E0.8 F2400\n";
    const double travel = rest_to_rest(100, 100, 10000);  // 1.01 s
    const double filament = rest_to_rest(0.8, 30, 5000);  // 0.0327 s
    const MoveList ml = parse_gcode_moves(text);
    ASSERT_EQ(ml.moves.size(), 4u);
    const TimeEstimate est = estimate_print_time(ml.moves, ml.names);
    EXPECT_NEAR(est.total, 2 * travel + 2 * filament, 1e-12);
    EXPECT_NEAR(est.at_feed, 2 * (100 - 1.0) / 100 + 2 * (0.8 - 900.0 / 5000) / 30, 1e-12);

    const std::string path = ::testing::TempDir() + "quorvane_score_retractions.gcode";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ::testing::internal::CaptureStdout();
    const Status s = score_gcode_file(path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::remove(path.c_str());
    ASSERT_TRUE(s.ok());
    // 2.0853 s, 96.9 % of it cruising; without the retractions it read 2.0 s.
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "quorvane_score_retractions.gcode  2.1 s = 0m02s   4 moves   96.9% at the commanded feedrate");
}
