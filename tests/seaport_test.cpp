// Seaport: the eject and reheat blocks line by line, and whole plates sliced
// part after part.
#include "seaport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pipeline.hpp"
#include "sim.hpp"
#include "test_shapes.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace {

using test_shapes::add_box;
using test_shapes::box;
using test_support::count_of;
using test_support::split_lines;

// Two parts of the given heights, 20 mm square, standing anywhere.
std::vector<Mesh> two_boxes(double first_height, double second_height) {
    std::vector<Mesh> plate;
    // The first part is lifted 3 mm off Z 0 and both stand far from the front edge; the
    // joined-file test shows seaport re-placing them side by side near the front edge on Z 0, so
    // neither these coordinates nor the offset show in its output.
    plate.push_back(box(50, 60, 3, 70, 80, 3 + first_height));
    plate.push_back(box(-40, 10, 0, -20, 30, second_height));
    return plate;
}

// Seaport refuses to slice more than one part until hotend_lead_y is measured; 10 mm here, against
// the 30 mm duct lead the refusal messages report, leaves the hot end trailing the duct by 20 mm.
Config measured_config() {
    Config config = make_default_config();
    config.machine.hotend_lead_y = 10;
    return config;
}

// The nozzle travels from Y 56 to Y 26, a 30 mm stroke at Z 0.6, with the duct's contact edge 4 mm
// higher at Z 4.6; the joined-file test relies on this matching the plan the slicer derives for
// the first of two 20 mm parts.
ShovePlan duct_plan() {
    ShovePlan plan;
    plan.contact = "fan duct";
    plan.nozzle_z = 0.6;
    plan.contact_z = 4.6;
    plan.x = 113;
    plan.y_start = 56;
    plan.y_end = 26;
    plan.shove = 6;
    return plan;
}

// Pins the whole eject block for the default configuration and a 20 mm part, so any change to the
// order, feeds or comments of the emitter shows here; the 20 mm part gives the Z 30 lifts and the
// push runs at F480, 8 mm/s × 60.
TEST(seaport, eject_block_with_the_built_in_profile) {
    // Each wipe is three passes between the two X values in machine.wiper; the purge parks at X
    // -48.2 first, so its pair starts with the move to X -28.5, while the eject wipe pair ends
    // there.
    const std::string wipe_strokes = "G1 X-48.200 F4000\nG1 X-28.500 F18000\n";
    const std::string purge_strokes = "G1 X-28.500 F18000\nG1 X-48.200 F4000\n";
    const std::string expected =
        "; ===== seaport: eject the finished part =====\n"
        "M400 ; finish everything queued before touching anything\n"
        "M104 S0 ; nozzle off\n"
        "M106 S255 ; fan hard, the part has to let go\n"
        "G90\n"
        "G1 Z30.000 F1800\n"
        "M140 S35 ; cool the plate to release\n"
        "M190 R35 ; wait for it, R waits on the way down as well as up\n"
        "G4 S300 ; hold: PLA keeps contracting after the plate is at temperature\n"
        "M106 S0\n"
        "G1 X113.000 Y56.000 F30000\n"
        "G1 Z0.600 F1800\n"
        "M204 S300\n"
        "M220 S100 ; ignore the speed dial for this\n"
        "; shove the part 6 mm off the front edge at 8 mm/s, 30 mm of stroke; contact is the "
        "fan duct at 4.6 mm, hot end trails it by 30 mm\n"
        "G1 Y26.000 F480\n"
        "G1 Z30.000 F1800\n"
        "G1 Y56.000 F30000\n"
        "; wipe and shake, cold, at the wiper: the last part's ooze has set hard\n"
        "M400\n"
        "M211 S ; remember the soft endstops\n"
        "M211 X0 Y0 Z0 ; the wiper is off the side of the bed\n"
        "G90\n"
        "G1 Z30.000 F1800\n"
        "G1 Y254.000 F30000\n"
        "G1 X-28.500 F30000\n"
        "G1 Z5.000 F1800\n" +
        wipe_strokes + wipe_strokes + wipe_strokes +
        "G1 Z30.000 F1800\n"
        "M211 R ; soft endstops back on\n"
        "G28 X Y\n"
        "; -- back to printing temperature for the next part --\n"
        "M140 S65\n"
        "M104 S220\n"
        "M190 S65\n"
        "M109 S220\n"
        "M204 S3000\n"
        "M17 ; the dwell and the reheat are long enough to idle these out\n"
        "M83\n"
        "G92 E0\n"
        "; purge 40 mm over the chute and wipe it off\n"
        "M211 S\n"
        "M211 X0 Y0 Z0\n"
        "G90\n"
        "G1 Z30.000 F1800\n"
        "G1 Y254.000 F30000\n"
        "G1 X-48.200 F30000\n"
        "G1 Z5.000 F1800\n"
        "G1 E40.0 F200\n"
        "M400\n" +
        purge_strokes + purge_strokes + purge_strokes +
        "G1 Z30.000 F1800\n"
        "M211 R\n"
        "M106 S255\n"
        "; ===== seaport end =====\n";
    // The default profile leaves hotend_lead_y unmeasured, yet the emitter still writes the block:
    // the refusals checked below come from slice_seaport_plate, not from this function.
    const Config config = make_default_config();
    EXPECT_EQ(emit_seaport_eject(config, duct_plan(), 20), expected);

    // The reheat block is the eject block's tail.
    const std::string reheat = emit_seaport_reheat(config, 20);
    // rfind with position 0 is a prefix test: the reheat text must begin with the back-to-printing
    // comment.
    EXPECT_EQ(reheat.rfind("; -- back to printing", 0), 0u);
    // The whole reheat text must be found inside the eject text, starting at that same comment.
    EXPECT_EQ(expected.find(reheat), expected.find("; -- back to printing"));
}

// A count of 0 leaves no tone and no mention of beeping; a count of 2 adds one comment with the
// count and exactly two tone lines.
TEST(seaport, eject_block_beeps_only_when_asked) {
    Config config = make_default_config();
    const std::string tone = "M1006 A44 B18 L100 C0 D18 M0 E0 F0 N0\n";
    config.print.seaport_beep = 0;
    std::string text = emit_seaport_eject(config, duct_plan(), 20);
    EXPECT_EQ(text.find("M1006"), std::string::npos);
    EXPECT_EQ(text.find("beep"), std::string::npos);

    config.print.seaport_beep = 2;
    text = emit_seaport_eject(config, duct_plan(), 20);
    // The beep is placed after the fan is switched off and before the travel to the push start,
    // between M17 and M400 S1 and the closing M1006 W.
    EXPECT_NE(text.find("M106 S0\n"
                        "; 2 beep(s): the plate is about to be swept\n"
                        "M17\nM400 S1\nM1006 S1\n" +
                        tone + tone + "M1006 W\nG1 X113.000 Y56.000 F30000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count_of(text, tone), 2u);

    // A hostile count is held to 100 tones.
    for (std::uint64_t beeps : {std::uint64_t{100}, std::uint64_t{101}, std::uint64_t{1000000000},
                                std::numeric_limits<std::uint64_t>::max()}) {
        config.print.seaport_beep = beeps;
        text = emit_seaport_eject(config, duct_plan(), 20);
        EXPECT_EQ(count_of(text, tone), 100u) << beeps;
        EXPECT_NE(text.find("; 100 beep(s): the plate"), std::string::npos) << beeps;
    }
}

// Three, five or zero values all count as no wiper position: the block returns to Y 56 and homes
// without wiping, the purge becomes a comment, and no M211 line appears, since soft-endstop
// toggling only wraps the wiper moves.
TEST(seaport, wiper_needs_exactly_four_values) {
    for (const std::vector<double>& wiper :
         {std::vector<double>{-28.5, -48.2, 254}, std::vector<double>{-28.5, -48.2, 254, 5, 1},
          std::vector<double>{}}) {
        Config config = make_default_config();
        config.machine.wiper = wiper;
        const std::string text = emit_seaport_eject(config, duct_plan(), 20);
        EXPECT_NE(text.find("G1 Y56.000 F30000\n"
                            "; no wiper position for Bambu Lab A1 0.4, so no wipe: the build "
                            "plate is not a rag\n"
                            "G28 X Y\n"),
                  std::string::npos)
            << wiper.size();
        EXPECT_NE(text.find("G92 E0\n"
                            "; no wiper or chute position for Bambu Lab A1 0.4, so no purge: the "
                            "next part starts on whatever is left in the nozzle\n"
                            "M106 S255\n"),
                  std::string::npos)
            << wiper.size();
        EXPECT_EQ(text.find("M211"), std::string::npos);
    }
}

// Each case changes one input and checks the lines derived from it.
TEST(seaport, lifts_feeds_and_fan) {
    struct Case {
        const char* label;
        double height;        // part height, mm
        double wiper_z;       // machine.wiper[3]
        double travel;        // print.speed_travel
        double fan;           // filament.fan_first_layer
        std::string lift;     // the first lift of the eject block
        std::string to_wiper; // the first Z move after the end stops go off
        std::string wipe;     // an eject wipe stroke, then a purge wipe stroke
        std::string fan_line;
    };
    // The lift is part height plus 10 (3 → 13, 20 → 30); the first Z move at the wiper is the
    // higher of that lift and machine.wiper[3] (13 vs 20 → 20); fan is the percentage × 2.55
    // truncated (100 → 255, 50 → 127); 100.009 mm/s × 60 = 6000.54 mm/min.
    const Case cases[] = {
        {"3 mm part", 3, 5, 500, 100, "G1 Z13.000 F1800", "G1 Z13.000 F1800",
         "G1 X-28.500 F18000|G1 X-28.500 F18000", "M106 S255"},
        {"wiper above the lift", 3, 20, 500, 100, "G1 Z13.000 F1800", "G1 Z20.000 F1800",
         "G1 X-28.500 F18000|G1 X-28.500 F18000", "M106 S255"},
        // 50 x 2.55 is just below 127.5 in double precision.
        {"fan 50", 20, 5, 500, 50, "G1 Z30.000 F1800", "G1 Z30.000 F1800",
         "G1 X-28.500 F18000|G1 X-28.500 F18000", "M106 S127"},
        // The eject wipe rounds its feed, the purge wipe truncates it.
        {"slow travel", 20, 5, 100.009, 0, "G1 Z30.000 F1800", "G1 Z30.000 F1800",
         "G1 X-28.500 F6001|G1 X-28.500 F6000", "M106 S0"},
    };
    for (const Case& c : cases) {
        Config config = make_default_config();
        config.machine.wiper[3] = c.wiper_z;
        config.print.speed_travel = c.travel;
        config.filament.fan_first_layer = c.fan;
        const std::vector<std::string> lines =
            split_lines(emit_seaport_eject(config, duct_plan(), c.height));
        // Index 5 is the first G1 Z, after the heading, M400, M104, M106 and G90 lines.
        EXPECT_EQ(lines[5], c.lift) << c.label;
        std::vector<std::string> after_stops_off, wipes;
        // Takes the line two after each M211 X0 Y0 Z0, skipping the G90 between; there must be
        // exactly two such blocks, the eject wipe and the purge.
        for (std::size_t i = 0; i + 2 < lines.size(); ++i)
            if (lines[i].rfind("M211 X0 Y0 Z0", 0) == 0) after_stops_off.push_back(lines[i + 2]);
        // A stroke to X -28.5 counts only after an F4000 stroke, so the first match is an eject
        // stroke and the last is the purge's final one; at i = 0 the prefix test on the heading
        // fails before lines[i - 1] is read.
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("G1 X-28.500 F", 0) == 0 && lines[i - 1].find("F4000") != std::string::npos)
                wipes.push_back(lines[i]);
        ASSERT_EQ(after_stops_off.size(), 2u) << c.label;
        EXPECT_EQ(after_stops_off[0], c.to_wiper) << c.label;
        EXPECT_EQ(after_stops_off[1], c.to_wiper) << c.label;
        ASSERT_FALSE(wipes.empty()) << c.label;
        // The eject strokes follow an F4000 stroke; so do the last two purge strokes.
        EXPECT_EQ(wipes.front() + "|" + wipes.back(), c.wipe) << c.label;
        // The second-to-last line is the fan setting restored just before the end marker.
        EXPECT_EQ(lines[lines.size() - 2], c.fan_line) << c.label;
    }
}

// Lifts are part height plus 10, held to machine.height when it is positive: 250 → 260 → 256, 246
// → 256 exactly, 20 → 30 untouched, and a height of 0 leaves 260.
TEST(seaport, z_stays_within_the_build_height) {
    struct Case {
        double machine_height;
        double part_height;
        double highest;  // the highest Z expected inside the blocks
    };
    const Case cases[] = {
        {256, 250, 256},   // lift 260 held at the top of the axis
        {256, 246, 256},   // lift exactly at the top
        {256, 20, 30},     // far below: untouched
        {0, 250, 260},     // no build height known: nothing to hold it to
    };
    for (const Case& c : cases) {
        Config config = make_default_config();
        config.machine.height = c.machine_height;
        const std::string text = emit_seaport_eject(config, duct_plan(), c.part_height);
        // The start sequence leaves the soft end stops off, so the lifts
        // outside the wiper blocks are held to the axis too.
        EXPECT_NE(text.find("G90\nG1 Z" + fmt_fixed(c.highest, 3) + " F1800\n"), std::string::npos)
            << c.part_height;
        // Parses the number after "G1 Z" up to the next space; every Z move in the block, inside
        // or outside the wiper blocks, must stay within a known build height.
        for (const std::string& l : split_lines(text)) {
            double z = -1;
            if (l.rfind("G1 Z", 0) == 0 && c.machine_height > 0 &&
                parse_double(l.substr(4, l.find(' ', 4) - 4), z)) {
                EXPECT_LE(z, c.machine_height) << l;
            }
        }
        // A second pass looks only between M211 X0 Y0 Z0 and M211 R: it expects two blocks, both
        // closed, whose highest Z is the held lift.
        bool stops_off = false;
        int blocks = 0;
        double highest = -1;
        for (const std::string& l : split_lines(text)) {
            if (l.rfind("M211 X0 Y0 Z0", 0) == 0) {
                stops_off = true;
                ++blocks;
            }
            if (l.rfind("M211 R", 0) == 0) stops_off = false;
            if (stops_off && l.rfind("G1 Z", 0) == 0) {
                double z = -1;
                EXPECT_TRUE(parse_double(l.substr(4, l.find(' ', 4) - 4), z)) << l;
                highest = std::max(highest, z);
                if (c.machine_height > 0) {
                    EXPECT_LE(z, c.machine_height) << l;
                }
            }
        }
        EXPECT_EQ(blocks, 2);
        EXPECT_FALSE(stops_off);
        EXPECT_EQ(highest, c.highest) << c.part_height;
    }
}

// Each case breaks one machine value of measured_config and expects slice_seaport_plate to fail
// with a message naming the object, counted from 1, and the reason.
TEST(seaport, refusals_name_the_part_and_the_reason) {
    const std::string hotend =
        "object 1: seaport does not know how far the hot end reaches forward of the nozzle on "
        "Bambu Lab A1 0.4, so it cannot prove the part is off the plate before the heater block "
        "gets to where it was standing. Measure it into machine.hotend_lead_y. The worst case, "
        "and the reason this is a refusal and not a warning, is that the block reaches as far "
        "forward as the ducts and lands on the part alongside them";
    const std::string geometry =
        "object 1: seaport does not know the toolhead geometry for Bambu Lab A1 0.4, and will not "
        "guess it again. It needs machine.body_z and machine.body_lead_y for the shell, and "
        "machine.duct_z and machine.duct_lead_y for the fan ducts: how high each sits above the "
        "nozzle tip and how far each reaches forward of it in -Y";
    struct Case {
        const char* label;
        std::function<void(Machine&)> change;
        double second_height;
        std::string error;
    };
    const Case cases[] = {
        {"built-in profile", [](Machine& m) { m.hotend_lead_y = 0; }, 20, hotend},
        // The geometry is checked before the hot end.
        {"no body height", [](Machine& m) { m.hotend_lead_y = 0; m.body_z = 0; }, 20, geometry},
        {"no body lead", [](Machine& m) { m.body_lead_y = -1; }, 20, geometry},
        {"no duct height", [](Machine& m) { m.duct_z = 0; }, 20, geometry},
        {"no duct lead", [](Machine& m) { m.duct_lead_y = 0; }, 20, geometry},
        {"too short", [](Machine&) {}, 5,
         "object 2: seaport needs a part at least 6.1 mm tall for anything it is allowed to push "
         "with to reach it; this one is 5.0 mm. Everything lower than that is the hot end or the "
         "sock"},
        {"a tenth short of the duct", [](Machine&) {}, 6.0,
         "object 2: seaport needs a part at least 6.1 mm tall for anything it is allowed to push "
         "with to reach it; this one is 6.0 mm. Everything lower than that is the hot end or the "
         "sock"},
        {"hot end as far forward as the duct", [](Machine& m) { m.hotend_lead_y = 26; }, 20,
         "object 1: on Bambu Lab A1 0.4 the hot end reaches 26 mm forward of the nozzle and the "
         "fan duct only 30 mm, so the block would land on the part alongside the face that is "
         "meant to be pushing it"},
        // Every front edge stands 2 mm in, so the shove is 6 mm and needs 10 mm of lead.
        {"lead of 8 mm", [](Machine& m) { m.hotend_lead_y = 22; }, 20,
         "object 1: seaport would have to shove this part 6 mm to clear the plate, but the fan "
         "duct only leads the hot end by 8 mm; the block would reach the part first. Move the "
         "object within 0 mm of the front edge"},
        {"body leads, part too short for anything", [](Machine& m) { m.body_lead_y = 35; m.duct_z = 8; },
         6,
         "object 2: seaport needs a part at least 10.1 mm tall for anything it is allowed to push "
         "with to reach it; this one is 6.0 mm. Everything lower than that is the hot end or the "
         "sock"},
    };
    for (const Case& c : cases) {
        Config config = measured_config();
        c.change(config.machine);
        // The first part is always 20 mm tall, so only the second can be too short, which is why
        // those messages name object 2.
        auto r = slice_seaport_plate(config, two_boxes(20, c.second_height), "boxes");
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
}

// The body shell pushes only when it leads further than the duct (35 > 30) and the part reaches
// its edge at 27.6 mm; otherwise the duct at 4.6 mm does. The trail is contact lead minus hot-end
// lead: 30 − 10 = 20, 30 − 20 = 10, 35 − 10 = 25.
TEST(seaport, the_contact_that_reaches_the_part_pushes_it) {
    struct Case {
        const char* label;
        double body_lead;
        double hotend_lead;
        double height;
        std::string shove;  // the shove comment's tail
        std::string push;   // the move to the start of the push
    };
    // The contact face starts at Y 26 in every case, so the push starts at 26 + 30 = 56 for the
    // duct and 26 + 35 = 61 for the body.
    const Case cases[] = {
        // The duct leads by default; 6.1 mm is just enough for it.
        {"duct, lowest part", 25, 10, 6.1, "contact is the fan duct at 4.6 mm, hot end trails it by 20 mm",
         "G1 X113.000 Y56.000 F30000"},
        // A lead of exactly 10 mm over the hot end clears the 6 mm shove.
        {"duct, lead 10", 25, 20, 20, "contact is the fan duct at 4.6 mm, hot end trails it by 10 mm",
         "G1 X113.000 Y56.000 F30000"},
        {"body leads, part tall enough", 35, 10, 30,
         "contact is the body shell at 27.6 mm, hot end trails it by 25 mm",
         "G1 X113.000 Y61.000 F30000"},
        // The duct pushes, so the hot end trails the duct, not the body.
        {"body leads, part too short for it", 35, 10, 20,
         "contact is the fan duct at 4.6 mm, hot end trails it by 20 mm",
         "G1 X113.000 Y56.000 F30000"},
    };
    for (const Case& c : cases) {
        Config config = measured_config();
        config.machine.body_lead_y = c.body_lead;
        config.machine.hotend_lead_y = c.hotend_lead;
        // Both parts share a height, so the shove comment and push start are the same for each and
        // one find covers them.
        auto r = slice_seaport_plate(config, two_boxes(c.height, c.height), "boxes");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        const std::string& g = r->gcode;
        EXPECT_NE(g.find(c.shove + "\n"), std::string::npos) << c.label;
        EXPECT_NE(g.find("M220 S100 ; ignore the speed dial for this\n"), std::string::npos);
        EXPECT_NE(g.find(c.push + "\n"), std::string::npos) << c.label;
    }
}

// The parts as seaport places them, sliced one by one with slice_plate.
struct PartSlices {
    // The output of each part sliced alone on a plate at the position seaport gives it.
    SliceOutput first, second;
};

// Two 20 mm columns with a 10 mm gap, centred on 256 mm: (256 − 50) / 2 = 103, the second at 133.
// keep_xy stops slice_plate from moving them, and only the first slice is given the second part's
// footprint as an extra rectangle.
PartSlices slice_parts_by_hand(const Config& config, double height) {
    Config keep = clone_config(config);
    keep.print.keep_xy = true;
    // 256 mm bed, 20 mm parts: the two columns start 103 mm in.
    std::vector<Mesh> first, second;
    first.push_back(box(103, 2, 0, 123, 22, height));
    second.push_back(box(133, 2, 0, 153, 22, height));
    auto a = slice_plate(keep, std::move(first), "boxes", {{133, 2, 153, 22}});
    auto b = slice_plate(keep, std::move(second), "boxes", {});
    EXPECT_TRUE(a.ok() && b.ok());
    return {std::move(*a), std::move(*b)};
}

// Rebuilds the expected joined file: the first part's whole text without two motor-off lines, the
// eject block, a lead-in travel, then the second part's text from its layer 1 marker, dropping
// everything before it.
TEST(seaport, two_parts_join_into_one_file) {
    const Config config = measured_config();
    auto r = slice_seaport_plate(config, two_boxes(20, 20), "boxes");
    ASSERT_TRUE(r.ok()) << r.error();
    const PartSlices parts = slice_parts_by_hand(config, 20);

    ShovePlan plan = duct_plan();  // the first part's: x 113, y 56 to 26, 6 mm
    const std::string eject = emit_seaport_eject(config, plan, 20);
    const std::string marker = ";LAYER:1\n; layer num/total_layer_count: 1/";
    const std::string& second = parts.second.gcode;
    const std::size_t from = second.find(marker);
    ASSERT_NE(from, std::string::npos);
    // The first part's end sequence keeps its motors on and their current.
    std::string first = parts.first.gcode;
    // Erasing from one past the leading newline for size − 1 characters removes the line and its
    // own newline while keeping the newline before it; the count of 1 makes the find hit the only
    // copy.
    for (const std::string off : {"\nM906 Z500\n", "\nM18 X Y Z\n"}) {
        ASSERT_EQ(count_of(first, off), 1u) << off;
        first.erase(first.find(off) + 1, off.size() - 1);
    }
    // The second part is reached from the wiper over the plate: up, across
    // to where its own text starts, down.
    const std::size_t travel = second.find("\nG1 X", from) + 1;
    const std::string target = second.substr(travel, second.find(" F", travel) - travel);
    const std::string lead_in = "; -- over the plate to the next part --\nG90\nG1 Z30.000 F1800\n" +
                                target + " F30000\nG1 Z0.280 F1800\n";
    EXPECT_EQ(r->gcode, first + eject + lead_in + second.substr(from));

    const std::string& g = r->gcode;
    // One header, one config block and one eject block; the layer marker appears once per part,
    // and the motor-off and current lines survive only from the second part.
    EXPECT_EQ(count_of(g, "; HEADER_BLOCK_START"), 1u);
    EXPECT_EQ(count_of(g, "; CONFIG_BLOCK_START"), 1u);
    EXPECT_EQ(count_of(g, "; ===== seaport: eject the finished part ====="), 1u);
    EXPECT_EQ(count_of(g, "; ===== seaport end =====\n" + lead_in + marker), 1u);
    EXPECT_EQ(count_of(g, marker), 2u);
    EXPECT_EQ(count_of(g, "\nM18 X Y Z\n"), 1u);
    EXPECT_EQ(count_of(g, "\nM906 Z500\n"), 1u);

    // Counts and lengths are summed, layers take the larger of the two, time adds a fixed 510 s
    // for the eject, size comes from the second part, and timing, per-feature data, outlines and
    // layer tops are left empty.
    const SliceStats& a = parts.first.stats;
    const SliceStats& b = parts.second.stats;
    const SliceStats& st = r->stats;
    EXPECT_EQ(st.source, "boxes");
    EXPECT_EQ(st.objects, 2u);
    EXPECT_EQ(st.triangles, 24u);
    EXPECT_EQ(st.layers, std::max(a.layers, b.layers));
    EXPECT_EQ(st.moves, a.moves + b.moves);
    EXPECT_EQ(st.grams, a.grams + b.grams);
    EXPECT_EQ(st.filament_mm, a.filament_mm + b.filament_mm);
    EXPECT_EQ(st.extrude_mm, a.extrude_mm + b.extrude_mm);
    EXPECT_EQ(st.travel_mm, a.travel_mm + b.travel_mm);
    EXPECT_EQ(st.collisions, 0u);
    EXPECT_EQ(st.secs, a.secs + b.secs + 510);
    EXPECT_EQ(st.size, b.size);
    EXPECT_EQ(st.cruise_fraction, 0);
    EXPECT_EQ(st.ms_total, 0);
    EXPECT_TRUE(st.per_feature.empty());
    EXPECT_TRUE(r->outlines.empty());
    EXPECT_TRUE(r->layer_tops.empty());

    // The built-in print settings: one wall, 5% infill.
    std::vector<std::string> reasons;
    for (int part : {1, 2}) {
        const std::string prefix = "  fragile - object " + std::to_string(part) + ": ";
        reasons.push_back(prefix + "a single 0.48 mm wall: nothing behind the surface the toolhead "
                                   "pushes on");
        reasons.push_back(prefix + "5% infill: the shell has almost nothing bracing it from inside");
        const double grams = part == 1 ? a.grams : b.grams;
        if (grams > 0 && grams < 3)
            reasons.push_back(prefix + "only " + fmt_fixed(grams, 1) +
                              " g: light enough that the drop is the risk, not the push");
    }
    std::vector<std::string> notes{"seaport drops each finished part off the front of the plate. " +
                                   std::to_string(reasons.size()) +
                                   " reason(s) to put something soft there, or not to use seaport "
                                   "for this plate:"};
    notes.insert(notes.end(), reasons.begin(), reasons.end());
    notes.push_back("seaport: 2 parts printed consecutively, each pushed off the plate by the "
                    "toolhead body; 8 min of that is the plate and nozzle cooling for the push and "
                    "heating back up after it");
    EXPECT_EQ(st.notes, notes);
}

// Walks the joined G-code tracking X, Y and Z; homing resets X and Y to -1, which counts as off
// the bed.
TEST(seaport, the_next_part_is_reached_over_the_plate) {
    // Every move after a reheat, followed by absolute position: the first
    // one lifts without moving across, and none comes below the first
    // layer's height off the bed (the wiper sits beside it).
    struct Case {
        const char* label;
        std::vector<double> wiper;
    };
    const Case cases[] = {
        {"at the wiper", {-28.5, -48.2, 254, 5}},
        {"no wiper", {-28.5, -48.2, 254}},
    };
    for (const Case& c : cases) {
        Config config = measured_config();
        config.machine.wiper = c.wiper;
        std::vector<Mesh> plate = two_boxes(12, 15);
        // A third, 30 × 10 × 8 mm part makes three parts, so there are two eject blocks and two
        // end markers to check after.
        plate.push_back(box(0, 0, 0, 30, 10, 8));
        auto r = slice_seaport_plate(config, std::move(plate), "boxes");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        const double first_layer = config.print.first_layer_height;
        const double bed_x = config.machine.bed[0], bed_y = config.machine.bed[1];

        // Homing leaves x and y at an end stop: off the bed as far as this
        // test knows.
        double x = -1, y = -1, z = 0;
        bool after_reheat = false, first_move = false;
        int reheats = 0;
        for (const std::string& line : split_lines(r->gcode)) {
            if (line == "; ===== seaport end =====") {
                after_reheat = first_move = true;
                ++reheats;
                continue;
            }
            if (line.rfind("G28", 0) == 0) x = y = -1;
            if (line.rfind("G0 ", 0) != 0 && line.rfind("G1 ", 0) != 0) continue;
            // Drops any trailing comment before reading words, so a letter inside a comment is
            // never taken for an axis.
            const std::string words = line.substr(0, line.find(';'));
            const auto nx = read_gcode_word(words, 'X');
            const auto ny = read_gcode_word(words, 'Y');
            const auto nz = read_gcode_word(words, 'Z');
            // Moves without X, Y or Z, such as the purge's G1 E40.0, are skipped, so they neither
            // update the position nor use up the first-move check.
            if (!nx && !ny && !nz) continue;
            // was_off is taken before the update and off after it, so a move that crosses the bed
            // edge in either direction must keep both of its ends at or above the first-layer
            // height.
            const bool was_off = x < 0 || x > bed_x || y < 0 || y > bed_y;
            const double from_z = z;
            x = nx.value_or(x);
            y = ny.value_or(y);
            z = nz.value_or(z);
            if (!after_reheat) continue;
            if (first_move) {
                EXPECT_FALSE(nx || ny) << c.label << ": " << line;
                EXPECT_GE(z, from_z) << c.label << ": " << line;
                first_move = false;
            }
            const bool off = x < 0 || x > bed_x || y < 0 || y > bed_y;
            if (was_off || off) {
                EXPECT_GE(std::min(from_z, z), first_layer) << c.label << ": " << line;
            }
        }
        EXPECT_EQ(reheats, 2) << c.label;
    }
}

// Two walls and 20% infill remove the wall and infill reasons, so only shape reasons and perhaps a
// weight reason remain; a sturdy 30 mm cube as object 1 makes the reasons name object 2.
TEST(seaport, fragility_reasons_follow_the_part) {
    Config config = measured_config();
    config.print.walls = 2;
    config.print.infill = 0.2;
    struct Case {
        const char* label;
        Mesh part;
        std::vector<std::string> reasons;
    };
    // The neck is 5 × 5 = 25 mm² from Z 1 to 3, against a 20 × 20 = 400 mm² base: 25 / 400 =
    // 6.25%, printed as 6%.
    Mesh waisted;  // 20 mm square foot and head on a 5 mm neck below the push point
    add_box(waisted, 0, 0, 0, 20, 20, 1);
    add_box(waisted, 7.5, 7.5, 1, 12.5, 12.5, 3);
    add_box(waisted, 0, 0, 3, 20, 20, 10);
    std::vector<Case> cases;
    cases.push_back({"tall and narrow", box(0, 0, 0, 5, 5, 25),
                     {"tall and narrow (25 mm on a 5 mm footprint): a shove near the base still "
                      "levers it over rather than sliding it"}});
    cases.push_back({"waist", std::move(waisted),
                     {"narrowest section is 25 mm2 at 1 mm, under the 5 mm push point and 6% of the "
                      "base: that waist is what the shove bends"}});
    for (Case& c : cases) {
        std::vector<Mesh> plate;
        plate.push_back(box(0, 0, 0, 30, 30, 30));  // sturdy and heavy
        plate.push_back(std::move(c.part));
        auto r = slice_seaport_plate(config, std::move(plate), "parts");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        const auto& notes = r->stats.notes;
        ASSERT_GE(notes.size(), 3u) << c.label;
        // The heading's count leaves out the heading itself and the closing summary, hence size −
        // 2.
        EXPECT_EQ(notes[0], "seaport drops each finished part off the front of the plate. " +
                                std::to_string(notes.size() - 2) +
                                " reason(s) to put something soft there, or not to use seaport "
                                "for this plate:");
        // The weight reason follows the slicer's grams; the shape reasons are fixed.
        std::vector<std::string> shape;
        // Index 0 and the last note are skipped, and the weight reason is filtered out because it
        // depends on the slicer's gram count.
        for (std::size_t i = 1; i + 1 < notes.size(); ++i)
            if (notes[i].find(" g: light enough") == std::string::npos) shape.push_back(notes[i]);
        std::vector<std::string> expected;
        for (const std::string& reason : c.reasons)
            expected.push_back("  fragile - object 2: " + reason);
        EXPECT_EQ(shape, expected) << c.label;
    }
}

// With a single part, slice_seaport_plate gives the same G-code, notes and layer tops as
// slice_plate, and no text mentions seaport; the unmeasured hot end raises no refusal here.
TEST(seaport, one_part_is_an_ordinary_plate) {
    Config config = make_default_config();  // the hot end is not measured: no refusal
    config.print.seaport = true;
    std::vector<Mesh> plate;
    plate.push_back(box(10, 10, 5, 30, 30, 25));
    auto seaport = slice_seaport_plate(config, plate, "box");
    auto plain = slice_plate(config, plate, "box", {});
    ASSERT_TRUE(seaport.ok() && plain.ok());
    EXPECT_EQ(seaport->gcode, plain->gcode);
    EXPECT_EQ(seaport->stats.notes, plain->stats.notes);
    EXPECT_EQ(seaport->stats.objects, 1u);
    EXPECT_EQ(seaport->layer_tops, plain->layer_tops);
    EXPECT_EQ(seaport->gcode.find("seaport"), std::string::npos);
}

}  // namespace
