// Seaport: the eject and reheat blocks line by line, and whole plates sliced
// part after part.
#include "seaport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text.hpp"

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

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

TEST(seaport, eject_block_with_the_built_in_profile) {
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
    const Config config = make_default_config();
    EXPECT_EQ(emit_seaport_eject(config, duct_plan(), 20), expected);

    // The reheat block is the eject block's tail.
    const std::string reheat = emit_seaport_reheat(config, 20);
    EXPECT_EQ(reheat.rfind("; -- back to printing", 0), 0u);
    EXPECT_EQ(expected.find(reheat), expected.find("; -- back to printing"));
}

TEST(seaport, eject_block_beeps_only_when_asked) {
    Config config = make_default_config();
    const std::string tone = "M1006 A44 B18 L100 C0 D18 M0 E0 F0 N0\n";
    config.print.seaport_beep = 0;
    std::string text = emit_seaport_eject(config, duct_plan(), 20);
    EXPECT_EQ(text.find("M1006"), std::string::npos);
    EXPECT_EQ(text.find("beep"), std::string::npos);

    config.print.seaport_beep = 2;
    text = emit_seaport_eject(config, duct_plan(), 20);
    EXPECT_NE(text.find("M106 S0\n"
                        "; 2 beep(s): the plate is about to be swept\n"
                        "M17\nM400 S1\nM1006 S1\n" +
                        tone + tone + "M1006 W\nG1 X113.000 Y56.000 F30000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count_of(text, tone), 2u);
}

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
        EXPECT_EQ(lines[5], c.lift) << c.label;
        std::vector<std::string> after_stops_off, wipes;
        for (std::size_t i = 0; i + 2 < lines.size(); ++i)
            if (lines[i].rfind("M211 X0 Y0 Z0", 0) == 0) after_stops_off.push_back(lines[i + 2]);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("G1 X-28.500 F", 0) == 0 && lines[i - 1].find("F4000") != std::string::npos)
                wipes.push_back(lines[i]);
        ASSERT_EQ(after_stops_off.size(), 2u) << c.label;
        EXPECT_EQ(after_stops_off[0], c.to_wiper) << c.label;
        EXPECT_EQ(after_stops_off[1], c.to_wiper) << c.label;
        ASSERT_FALSE(wipes.empty()) << c.label;
        // The eject strokes follow an F4000 stroke; so do the last two purge strokes.
        EXPECT_EQ(wipes.front() + "|" + wipes.back(), c.wipe) << c.label;
        EXPECT_EQ(lines[lines.size() - 2], c.fan_line) << c.label;
    }
}

TEST(seaport, z_stays_within_the_build_height_while_the_end_stops_are_off) {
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
        // The lifts with the end stops on are left to the firmware.
        EXPECT_NE(text.find("G90\nG1 Z" + fmt_fixed(c.part_height + 10, 3) + " F1800\n"),
                  std::string::npos);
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

}  // namespace
