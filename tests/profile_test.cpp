#include "profile.hpp"

#include <gtest/gtest.h>

TEST(profile, built_in_profile_holds_the_a1_defaults) {
    Config c = make_default_config();
    EXPECT_EQ(c.machine.name, "Bambu Lab A1 0.4");
    EXPECT_EQ(c.machine.nozzle, 0.4);
    EXPECT_EQ(c.machine.bed, (std::array<double, 2>{256, 256}));
    EXPECT_EQ(c.machine.wiper, (std::vector<double>{-28.5, -48.2, 254, 5}));
    EXPECT_EQ(c.machine.layer_gcode, "M991 S0 P{layer}");
    EXPECT_EQ(c.machine.start_gcode, a1_start_gcode());
    EXPECT_EQ(c.machine.end_gcode, a1_end_gcode());
    EXPECT_EQ(c.machine.change_filament_gcode, a1_change_filament_gcode());
    EXPECT_EQ(make_default_change_filament_gcode(), a1_change_filament_gcode());
    EXPECT_EQ(c.filament.name, "PLA");
    EXPECT_EQ(c.filament.colour, "");
    EXPECT_EQ(c.filament.flow_ratio, 0.98);
    EXPECT_TRUE(c.filaments.empty());
    EXPECT_EQ(c.print.layer_height, 0.28);
    EXPECT_EQ(c.print.walls, 1u);
    EXPECT_FALSE(c.print.solid_angle.has_value());
    EXPECT_EQ(c.print.plate_text_string, "auto");
    EXPECT_EQ(c.print.spiral_min_layers, 4u);
    EXPECT_EQ(c.machine, make_default_machine());
    EXPECT_EQ(c.print, make_default_print());
}

TEST(profile, clone_is_independent) {
    Config a = make_default_config();
    a.filaments.push_back(Filament{});
    a.print.object_filaments = {0, 1};
    Config b = clone_config(a);
    b.machine.start_gcode += "; changed";
    b.machine.wiper.push_back(1);
    b.filaments[0].name = "PETG";
    b.print.object_filaments[1] = 7;
    b.print.infill_pattern = "gyroid";
    EXPECT_EQ(a.machine.start_gcode, a1_start_gcode());
    EXPECT_EQ(a.machine.wiper.size(), 4u);
    EXPECT_EQ(a.filaments[0].name, "PLA");
    EXPECT_EQ(a.print.object_filaments[1], 1u);
    EXPECT_EQ(a.print.infill_pattern, "grid");
}

TEST(profile, filament_slots_fall_back_to_the_first_filament) {
    Config c = make_default_config();
    EXPECT_EQ(&filament_for_slot(c, 0), &c.filament);
    EXPECT_EQ(&filament_for_slot(c, 1), &c.filament);
    c.filaments.push_back(Filament{});
    c.filaments[0].name = "PETG";
    EXPECT_EQ(filament_for_slot(c, 1).name, "PETG");
    EXPECT_EQ(&filament_for_slot(c, 2), &c.filament);
}
