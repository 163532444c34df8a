// The fixed configuration block, its rewriting for one profile, and the A1
// mini start and end G-code.
//
// The block is data: every row is one source line, except the G-code values,
// which are written one G-code line per raw literal piece (each piece but the
// last ends in the two characters backslash and n) so they stay readable,
// and rows with an empty value are plain literals, so the blank that ends
// them survives editors that trim line ends. The filament-change value is the
// built-in A1 text itself, escaped the same way when the block is first used.
// Only the sixteen rows of make_config_rows ever change; the A1 mini bed and
// model are swapped in before them, so the profile's values win.
//
// The A1 mini texts follow the sections of the A1 mini's own start and end
// sequences; comment lines carry their fixed sizes. As in the A1 texts,
// comments avoid braces and square brackets unless they mean them, since the
// template renderer reads comments too.
#include "config_block.hpp"

#include <cstddef>
#include <cstdint>

#include "builtin_gcode.hpp"
#include "text.hpp"

namespace {

// The block up to the filament-change value, which is the built-in A1 text
// (config_block below puts it in); the rest of the block follows in kBlockTail.
constexpr std::string_view kBlockHead =
R"cfg(; CONFIG_BLOCK_START
; accel_to_decel_enable = 0
; accel_to_decel_factor = 50%
; activate_air_filtration = 0
; additional_cooling_fan_speed = 70
; additional_fan_full_speed_layer = 0
; alternate_extra_wall = 0
; ams_filament_load_time_ams = 29
; ams_filament_load_time_ams_lite = 27
; ams_filament_load_time_n3f_s = 24
; ams_filament_unload_time_ams = 24
; ams_filament_unload_time_ams_lite = 21
; ams_filament_unload_time_n3f_s = 20
; apply_scarf_seam_on_circles = 1
; auxiliary_fan = 0
; avoid_crossing_wall_includes_support = 0
)cfg"
"; bed_custom_model = \n"
"; bed_custom_texture = \n"
"; bed_exclude_area = \n"
"; bed_heat_soak_area = \n"
R"cfg(; bed_temperature_formula = by_first_filament
)cfg"
"; before_layer_change_gcode = \n"
R"cfg(; best_object_pos = 0.5,0.5
; bottom_color_penetration_layers = 3
; bottom_shell_layers = 1
; bottom_shell_thickness = 0
; bottom_surface_density = 100%
; bottom_surface_pattern = monotonic
; bridge_angle = 0
; bridge_flow = 1
; bridge_no_support = 0
; bridge_speed = 50
; brim_object_gap = 0.1
; brim_type = no_brim
; brim_width = 5
; chamber_temperatures = 0
; change_filament_gcode = )cfg";

// Everything after the filament-change value, up to and including the closing marker line and its
// line feed. It opens with a line feed because append_gcode_value drops the last line feed of the
// filament-change text, so this one ends that row; without it the next key would run on inside the
// G-code value. Adjacent literals join at compile time. In each G-code value the raw pieces carry
// backslash-n as two plain characters, and the final piece has none, because the next raw literal
// opens with the real line feed that closes the row. Placeholders in braces and square brackets
// stay as plain text here; nothing in this file expands them.
constexpr std::string_view kBlockTail =
R"cfg(
; circle_compensation_manual_offset = 0
; circle_compensation_speed = 200
; close_additional_fan_first_x_layers = 1
; close_fan_the_first_x_layers = 1
; complete_print_exhaust_fan_speed = 70
; cool_plate_temp = 35
; cool_plate_temp_initial_layer = 35
; cooling_filter_enabled = 0
; cooling_perimeter_transition_distance = 10
; cooling_slowdown_logic = uniform_cooling
; counter_coef_1 = 0
; counter_coef_2 = 0.008
; counter_coef_3 = -0.041
; counter_limit_max = 0.033
; counter_limit_min = -0.035
; counterbore_hole_bridging = none
; curr_bed_type = Textured PEI Plate
; default_acceleration = 6000
; default_ams_type = ams_lite
; default_filament_colour = ""
; default_filament_profile = "Bambu PLA Basic @BBL A1"
; default_jerk = 0
; default_nozzle_volume_type = Standard
; default_print_profile = 0.24mm Draft @BBL A1
; deretraction_speed = 30
; detect_floating_vertical_shell = 1
; detect_narrow_internal_solid_infill = 1
; detect_overhang_wall = 1
; detect_thin_wall = 0
; diameter_limit = 50
; different_settings_to_system = "bottom_shell_layers;bridge_speed;brim_type;default_acceleration;detect_thin_wall;enable_arc_fitting;enable_overhang_speed;gap_infill_speed;infill_direction;infill_wall_overlap;initial_layer_print_height;initial_layer_speed;inner_wall_line_width;inner_wall_speed;layer_height;line_width;outer_wall_acceleration;outer_wall_line_width;outer_wall_speed;overhang_2_4_speed;overhang_3_4_speed;reduce_crossing_wall;seam_position;skirt_loops;sparse_infill_density;sparse_infill_pattern;sparse_infill_speed;support_line_width;top_shell_layers;top_shell_thickness;top_surface_acceleration;top_surface_line_width;top_surface_pattern;top_surface_speed;travel_acceleration;travel_speed;wall_generator;wall_loops;wall_sequence;wipe_speed";"filament_flow_ratio;filament_max_volumetric_speed;nozzle_temperature;nozzle_temperature_initial_layer;pressure_advance;textured_plate_temp;textured_plate_temp_initial_layer";"change_filament_gcode;layer_change_gcode;machine_end_gcode;machine_start_gcode;time_lapse_gcode"
; draft_shield = disabled
; during_print_exhaust_fan_speed = 70
; elefant_foot_compensation = 0.075
; embedding_wall_into_infill = 0
; enable_arc_fitting = 1
; enable_circle_compensation = 0
; enable_filament_dynamic_map = 0
; enable_height_slowdown = 0
; enable_long_retraction_when_cut = 2
; enable_mixed_color_sublayer = 0
; enable_order_independent_overlap_carving = 0
; enable_overhang_bridge_fan = 1
; enable_overhang_speed = 1
; enable_pre_heating = 0
; enable_pressure_advance = 0
; enable_prime_tower = 0
; enable_support = 0
; enable_support_ironing = 0
; enable_tower_interface_features = 0
; enable_wrapping_detection = 0
; enforce_support_layers = 0
; eng_plate_temp = 0
; eng_plate_temp_initial_layer = 0
; ensure_vertical_shell_thickness = enabled
; exclude_object = 1
; extruder_ams_count = 1#0|4#0
; extruder_clearance_dist_to_rod = 56.5
; extruder_clearance_height_to_lid = 256
; extruder_clearance_height_to_rod = 25
; extruder_clearance_max_radius = 73
; extruder_colour = #018001
; extruder_max_nozzle_count = 1
; extruder_nozzle_stats = Standard#1
)cfg"
"; extruder_nozzle_stats_new = \n"
R"cfg(; extruder_offset = 0x0
)cfg"
"; extruder_printable_area = \n"
R"cfg(; extruder_type = DirectDrive
; extruder_variant_list = "Direct Drive Standard"
; fan_cooling_layer_time = 80
; fan_direction = undefine
; fan_max_speed = 100
; fan_min_speed = 60
; farthest_point_timelapse = 0
; filament_adaptive_volumetric_speed = 0
; filament_adhesiveness_category = 100
; filament_bridge_speed = 25
; filament_change_length = 10
; filament_change_length_nc = 10
; filament_colour = #FFFFFF
; filament_colour_type = 0
; filament_cooling_before_tower = 0
; filament_cost = 20
; filament_density = 1.26
; filament_dev_ams_drying_ams_limitations = 1
; filament_dev_ams_drying_heat_distortion_temperature = 45
; filament_dev_ams_drying_temperature = 55
; filament_dev_ams_drying_time = 8
; filament_dev_chamber_drying_bed_temperature = 90
; filament_dev_chamber_drying_time = 12
; filament_dev_drying_cooling_temperature = 40
; filament_dev_drying_softening_temperature = 45
; filament_diameter = 1.75
; filament_enable_overhang_speed = 1
; filament_end_gcode = "; filament end gcode \n"
)cfg"
"; filament_extruder_compatibility = \n"
R"cfg(; filament_extruder_variant = "Direct Drive Standard"
; filament_flow_ratio = 0.98
; filament_flush_temp = 0
; filament_flush_temp_fast = 0
; filament_flush_volumetric_speed = 0
; filament_ids = GFA00
; filament_is_mixed = 0
; filament_is_support = 0
; filament_long_retractions_when_cut = 1
; filament_map = 1
)cfg"
"; filament_map_2 = \n"
R"cfg(; filament_map_mode = Auto For Flush
; filament_max_volumetric_speed = 21
; filament_metal_stickiness = 0
; filament_minimal_purge_on_wipe_tower = 15
)cfg"
"; filament_mixed_components = \n"
R"cfg(; filament_mixed_gradient = 0
)cfg"
"; filament_mixed_gradient_curve = \n"
R"cfg(; filament_mixed_gradient_per_part = 0
)cfg"
"; filament_mixed_gradient_range = \n"
"; filament_mixed_sublayer_ratios = \n"
R"cfg(; filament_multi_colour = #FFFFFF
)cfg"
"; filament_notes = \n"
R"cfg(; filament_nozzle_map = 0
; filament_overhang_1_4_speed = 0
; filament_overhang_2_4_speed = 50
; filament_overhang_3_4_speed = 30
; filament_overhang_4_4_speed = 10
; filament_overhang_totally_speed = 10
; filament_pre_cooling_temperature = 0
; filament_pre_cooling_temperature_nc = 0
; filament_preheat_temperature_delta = 0
; filament_prime_volume = 45
; filament_prime_volume_nc = 60
; filament_printable = 3
; filament_ramming_travel_time = 0
; filament_ramming_travel_time_nc = 0
; filament_ramming_volumetric_speed = -1
; filament_ramming_volumetric_speed_nc = -1
; filament_retract_length_nc = 14
; filament_retraction_distances_when_cut = 18
; filament_scarf_gap = 0%
; filament_scarf_height = 10%
; filament_scarf_length = 10
; filament_scarf_seam_type = none
; filament_self_index = 1
; filament_settings_id = "Bambu PLA Basic @BBL A1"
; filament_shrink = 100%
; filament_soluble = 0
; filament_start_gcode = )cfg"
    R"g(; filament start gcode\n)g"
    R"g(; PLA and PETG soften in warm air: with a hot bed the\n)g"
    R"g(; part fan runs from the first layer on a little harder\n)g"
    R"g(; cooler beds need no help, so the fan stays off there\n)g"
    R"g(; the last line keeps the heatbreak cool as well\n)g"
    R"g({if (bed_temperature[current_extruder] > 55) || (bed_temperature_initial_layer[current_extruder] > 55)}\n)g"
    R"g(M106 P2 S200\n)g"
    R"g({elsif (bed_temperature[current_extruder] > 45) || (bed_temperature_initial_layer[current_extruder] > 45)}\n)g"
    R"g(M106 P2 S120\n)g"
    R"g({else}\n)g"
    R"g(M106 P2 S0\n)g"
    R"g({endif}\n)g"
    R"g(M142 P1 R35 S40)g"
R"cfg(
; filament_tower_interface_pre_extrusion_dist = 10
; filament_tower_interface_pre_extrusion_length = 0
; filament_tower_interface_print_temp = -1
; filament_tower_interface_purge_volume = 20
; filament_tower_ironing_area = 4
; filament_type = PLA
; filament_velocity_adaptation_factor = 1
; filament_vendor = "Bambu Lab"
; filament_volume_map = 0
; filename_format = {input_filename_base}_{filament_type[0]}_{print_time}.gcode
; fill_multiline = 1
; filter_out_gap_fill = 0
; first_layer_print_sequence = 0
; first_x_layer_fan_speed = 0
; first_x_layer_part_fan_speed = 0
; flush_into_infill = 0
; flush_into_objects = 0
; flush_into_support = 1
; flush_multiplier = 1
; flush_multiplier_fast = 1
; flush_volumes_matrix = 0
; flush_volumes_vector = 140,140
; full_fan_speed_layer = 0
; fuzzy_skin = none
; fuzzy_skin_first_layer = 0
; fuzzy_skin_mode = displacement
; fuzzy_skin_noise_type = classic
; fuzzy_skin_octaves = 4
; fuzzy_skin_persistence = 0.5
; fuzzy_skin_point_distance = 0.8
; fuzzy_skin_scale = 1
; fuzzy_skin_thickness = 0.3
; gap_infill_speed = 250
; gcode_add_line_number = 0
; gcode_flavor = marlin
; grab_length = 17.4
; group_algo_with_time = 0
; has_filament_switcher = 0
; has_scarf_joint_seam = 0
; head_wrap_detect_zone = 226x224,256x224,256x256,226x256
; hole_coef_1 = 0
; hole_coef_2 = -0.008
; hole_coef_3 = 0.23
; hole_limit_max = 0.22
; hole_limit_min = 0.088
; host_type = octoprint
; hot_plate_temp = 65
; hot_plate_temp_initial_layer = 65
; hotend_cooling_rate = 2
; hotend_heating_rate = 2
; impact_strength_z = 13.8
; independent_support_layer_height = 1
; infill_combination = 0
; infill_direction = 45
; infill_instead_top_bottom_surfaces = 0
; infill_jerk = 9
; infill_lock_depth = 1
; infill_rotate_step = 0
; infill_shift_step = 0.4
; infill_wall_overlap = 15%
; inherits_group = ;;
; initial_layer_acceleration = 500
; initial_layer_flow_ratio = 1
; initial_layer_infill_speed = 105
; initial_layer_jerk = 9
; initial_layer_line_width = 0.5
; initial_layer_print_height = 0.24
; initial_layer_speed = 50
; initial_layer_travel_acceleration = 6000
; inner_wall_acceleration = 0
; inner_wall_jerk = 9
; inner_wall_line_width = 0.45
; inner_wall_speed = 300
; interface_shells = 0
; interlocking_beam = 0
; interlocking_beam_layer_count = 2
; interlocking_beam_width = 0.8
; interlocking_boundary_avoidance = 2
; interlocking_depth = 2
; interlocking_orientation = 22.5
; internal_bridge_support_thickness = 0.8
; internal_solid_infill_line_width = 0.42
; internal_solid_infill_pattern = zig-zag
; internal_solid_infill_speed = 250
; ironing_direction = 45
; ironing_fan_speed = -1
; ironing_flow = 10%
; ironing_inset = 0.21
; ironing_pattern = zig-zag
; ironing_spacing = 0.15
; ironing_speed = 30
; ironing_type = no ironing
; is_infill_first = 0
; layer_change_gcode = )cfg"
    R"g(; layer {layer_num+1} of [total_layer_count]\n)g"
    R"g(; shown on the touch screen\n)g"
    R"g(M73 L{layer_num+1}\n)g"
    R"g(M991 S0 P{layer_num} ; tell the printer the layer changed)g"
R"cfg(
; layer_height = 0.24
; line_width = 0.42
; locked_skeleton_infill_pattern = zigzag
; locked_skin_infill_pattern = crosszag
; long_retractions_when_cut = 0
; long_retractions_when_ec = 0
; machine_bed_mass_Y = 0
; machine_end_gcode = )cfg"
    R"g(;===== date: 20260513 =====================\n)g"
    R"g(; End sequence of the A1 0.4 mm nozzle profile.\n)g"
    R"g(; It parks the head, records the closing frames, cools\n)g"
    R"g(; down, lifts clear of the part and plays a short tune.\n)g"
    R"g(G392 S0 ; nozzle clog detection off\n)g"
    R"g(M400 ; wait for the last moves\n)g"
    R"g(G92 E0 ; zero the extruder\n)g"
    R"g(G1 E-0.8 F1800 ; pull back a little\n)g"
    R"g(G90 ; absolute moves\n)g"
    R"g(; lift off the top layer before any travel move\n)g"
    R"g(G1 Z{max_layer_z + 0.4} F900\n)g"
    R"g(; to the safe position at the left edge\n)g"
    R"g(G1 X0 Y{first_layer_center_no_wipe_tower[1]} F18000\n)g"
    R"g(G1 X-13.0 F3000\n)g"
    R"g(M400\n)g"
    R"g(\n)g"
    R"g({if !spiral_mode && print_sequence != "by object"}\n)g"
    R"g(; timelapse: closing frames at the safe position,\n)g"
    R"g(; the head holds still between them\n)g"
    R"g(; (the printer only records them when the user asked for\n)g"
    R"g(; a timelapse; the flag below tells the firmware which)\n)g"
    R"g(M1002 judge_flag timelapse_record_flag\n)g"
    R"g(M622 J1\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M991 S0 P-1 ;end timelapse at safe pos\n)g"
    R"g(M623\n)g"
    R"g({endif}\n)g"
    R"g(\n)g"
    R"g(M140 S0 ; bed off\n)g"
    R"g(M106 S0 ; part fan off\n)g"
    R"g(M106 P2 S0 ; remote part fan off\n)g"
    R"g(M106 P3 S0 ; chamber fan off\n)g"
    R"g(\n)g"
    R"g(; The filament stays loaded: the AMS lite\n)g"
    R"g(; unload steps are kept below as comments only.\n)g"
    R"g(;G1 X-13.5 F3000\n)g"
    R"g(;M620 S255\n)g"
    R"g(;G1 E-28 F600\n)g"
    R"g(;T255\n)g"
    R"g(;M621 S255\n)g"
    R"g(;M400\n)g"
    R"g(\n)g"
    R"g(M104 S0 ; hotend off\n)g"
    R"g(; the plate stays warm a while: let it cool before taking the part\n)g"
    R"g(\n)g"
    R"g(; lift far above the part, at most to Z 256\n)g"
    R"g(; a lower current is enough for the slow lift and keeps\n)g"
    R"g(; the Z motors cool while the printer sits idle after\n)g"
    R"g(M400\n)g"
    R"g(M17 Z0.4 ; lower the Z motor current\n)g"
    R"g({if (max_layer_z + 100.0) < 256}\n)g"
    R"g(G1 Z{max_layer_z + 100.0} F600\n)g"
    R"g(G1 Z{max_layer_z +98.0}\n)g"
    R"g({else}\n)g"
    R"g(G1 Z256 F600\n)g"
    R"g(G1 Z256\n)g"
    R"g({endif}\n)g"
    R"g(M400 P100\n)g"
    R"g(M17 R ; restore the Z motor current\n)g"
    R"g(\n)g"
    R"g(; park at the back left corner of the bed\n)g"
    R"g(G90\n)g"
    R"g(G1 X-13 Y254 F3600\n)g"
    R"g(\n)g"
    R"g(M220 S100 ; reset the feed magnitude\n)g"
    R"g(M201.2 K1.0 ; reset the acceleration magnitude\n)g"
    R"g(M73.2 R1.0 ; reset the remaining-time magnitude\n)g"
    R"g(M1002 set_gcode_claim_speed_level : 0\n)g"
    R"g(\n)g"
    R"g(;=====printer finish  sound=========\n)g"
    R"g(M17\n)g"
    R"g(M400 S1\n)g"
    R"g(M1006 S1\n)g"
    R"g(M1006 A60 B10 L80\n)g"
    R"g(M1006 A64 B10 L80\n)g"
    R"g(M1006 A67 B10 L80\n)g"
    R"g(M1006 A72 B20 L80\n)g"
    R"g(M1006 A0 B5 L0\n)g"
    R"g(M1006 A72 B10 L80\n)g"
    R"g(M1006 A67 B10 L80\n)g"
    R"g(M1006 A64 B10 L80\n)g"
    R"g(M1006 A60 B30 L80\n)g"
    R"g(M1006 W\n)g"
    R"g(;=====printer finish  sound=========\n)g"
    R"g(M400\n)g"
    R"g(M18 X Y Z)g"
R"cfg(
; machine_hotend_change_time = 0
; machine_load_filament_time = 29
; machine_max_acceleration_e = 5000
; machine_max_acceleration_extruding = 12000
; machine_max_acceleration_retracting = 5000
; machine_max_acceleration_travel = 9000
; machine_max_acceleration_x = 12000
; machine_max_acceleration_y = 12000
; machine_max_acceleration_z = 1500
; machine_max_force_Y = 0
; machine_max_jerk_e = 3
; machine_max_jerk_x = 9
; machine_max_jerk_y = 9
; machine_max_jerk_z = 3
; machine_max_printed_mass = 0
; machine_max_speed_e = 30
; machine_max_speed_x = 500
; machine_max_speed_y = 500
; machine_max_speed_z = 30
; machine_min_extruding_rate = 0
; machine_min_travel_rate = 0
; machine_pause_gcode = M400 U1
; machine_prepare_compensation_time = 260
; machine_start_gcode = )cfg"
    R"g(;===== machine: A1 ==============================\n)g"
    R"g(;===== date: 20260513 ==================\n)g"
    R"g(; Start sequence of the A1 0.4 mm nozzle profile.\n)g"
    R"g(; Bed 256 x 256 mm; the wiper and the purge\n)g"
    R"g(; chute sit left of the bed, below X 0.\n)g"
    R"g(; more touches on the wider bed\n)g"
    R"g(; units: mm, feeds in mm/min\n)g"
    R"g(G90\n)g"
    R"g(M83\n)g"
    R"g(G392 S0\n)g"
    R"g(M9833.2\n)g"
    R"g(\n)g"
    R"g(;===== start to heat heatbead&hotend==========\n)g"
    R"g(; The nozzle only warms to 170 here: hot enough\n)g"
    R"g(; to soften what is left on the tip, too cool\n)g"
    R"g(; to ooze onto the bed while the axes home.\n)g"
    R"g(; The bed goes straight to its first layer heat.\n)g"
    R"g(; both heaters start at once; the bed is slow\n)g"
    R"g(M1002 gcode_claim_action : 2\n)g"
    R"g(M1002 set_filament_type:{filament_type[initial_no_support_extruder]}\n)g"
    R"g(M104 S170\n)g"
    R"g(M140 S[bed_temperature_initial_layer_single]\n)g"
    R"g(G392 S0\n)g"
    R"g(M9833.2\n)g"
    R"g(\n)g"
    R"g(;===== start printer sound ===================\n)g"
    R"g(; Each note: A is the pitch as a note number,\n)g"
    R"g(; B its length in hundredths of a second and\n)g"
    R"g(; L the loudness. A0 is a rest.\n)g"
    R"g(; a short rising chime: the print is under way\n)g"
    R"g(M17\n)g"
    R"g(M400 S1\n)g"
    R"g(M1006 S1\n)g"
    R"g(M1006 A53 B10 L80\n)g"
    R"g(M1006 A57 B10 L80\n)g"
    R"g(M1006 A60 B10 L80\n)g"
    R"g(M1006 A65 B20 L80\n)g"
    R"g(M1006 A0 B5 L80\n)g"
    R"g(M1006 A60 B10 L80\n)g"
    R"g(M1006 A65 B30 L80\n)g"
    R"g(M1006 W\n)g"
    R"g(M18\n)g"
    R"g(\n)g"
    R"g(;=====avoid end stop =================\n)g"
    R"g(; Relative moves: up until the switch frees,\n)g"
    R"g(; then back down until it touches again.\n)g"
    R"g(; the head may rest on the Z switch after power\n)g"
    R"g(; up: step off it before the first home\n)g"
    R"g(G91\n)g"
    R"g(G380 S2 Z30 F1200\n)g"
    R"g(G380 S3 Z-20 F1200\n)g"
    R"g(G1 Z5 F1200\n)g"
    R"g(G90\n)g"
    R"g(\n)g"
    R"g(;===== reset machine status =================\n)g"
    R"g(; Start from known values, whatever the last\n)g"
    R"g(; print or the screen left behind.\n)g"
    R"g(M204 S6000\n)g"
    R"g(M630 S0 P0\n)g"
    R"g(G91\n)g"
    R"g(M17 Z0.3 ; lower the Z current while homing\n)g"
    R"g(G90\n)g"
    R"g(M17 X0.65 Y1.2 Z0.6 ; motor currents\n)g"
    R"g(M960 S5 P1 ; logo lamp on\n)g"
    R"g(G90\n)g"
    R"g(M220 S100 ; feed 100 %\n)g"
    R"g(M221 S100 ; flow 100 %\n)g"
    R"g(M73.2 R1.0 ; remaining time as estimated\n)g"
    R"g(; the plate offset waits for the bed type below\n)g"
    R"g(\n)g"
    R"g(;===== cog noise reduction=================\n)g"
    R"g(; The motors run in their quiet mode. X homes\n)g"
    R"g(; first so the head can reach the chute; the\n)g"
    R"g(; extruder then pushes 10 mm through the\n)g"
    R"g(; warming nozzle before Z homes at 140.\n)g"
    R"g(; quiet stepper mode, then home X and Y\n)g"
    R"g(M982.2 S1\n)g"
    R"g(M1002 gcode_claim_action : 13\n)g"
    R"g(G28 X\n)g"
    R"g(G91\n)g"
    R"g(G1 Z5 F1200\n)g"
    R"g(G90\n)g"
    R"g(G0 X128 F30000\n)g"
    R"g(G0 Y254 F3000\n)g"
    R"g(G91\n)g"
    R"g(G1 Z-5 F1200\n)g"
    R"g(M109 S140\n)g"
    R"g(M17 E0.3\n)g"
    R"g(M83\n)g"
    R"g(G1 E10 F1200\n)g"
    R"g(G1 E-0.5 F30\n)g"
    R"g(M17 D\n)g"
    R"g(G28 Z P0 T140\n)g"
    R"g(M104 S{nozzle_temperature_initial_layer[initial_extruder]}\n)g"
    R"g(M1002 judge_flag build_plate_detect_flag\n)g"
    R"g(M622 S1\n)g"
    R"g(G39.4\n)g"
    R"g(M400\n)g"
    R"g(M623\n)g"
    R"g(G90\n)g"
    R"g(G1 Z5 F1200\n)g"
    R"g(\n)g"
    R"g(;===== prepare print temperature and material ==========\n)g"
    R"g(; The AMS lite may hold the first filament in\n)g"
    R"g(; any slot; M620/M621 frame the change so the\n)g"
    R"g(; printer picks the slot the map names. The\n)g"
    R"g(; flush runs at the material's flush heat and\n)g"
    R"g(; its volumetric limit, with the fan blowing\n)g"
    R"g(; the strand off over the chute.\n)g"
    R"g(; load the first filament through the AMS lite\n)g"
    R"g(; map and flush the old one over the chute\n)g"
    R"g(M1002 gcode_claim_action : 24\n)g"
    R"g(M400\n)g"
    R"g(M211 X0 Y0 Z0 ; soft end stops off\n)g"
    R"g(M975 S1 ; vibration suppression on\n)g"
    R"g(G90\n)g"
    R"g(G1 X-13.5 F18000\n)g"
    R"g(G1 Y40 F6000\n)g"
    R"g(G1 X-8.5 F3000\n)g"
    R"g(M400\n)g"
    R"g(M620 M\n)g"
    R"g(M620 S[initial_no_support_extruder]A\n)g"
    R"g(    M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}\n)g"
    R"g(    G1 X-13.5 F18000\n)g"
    R"g(    G1 E-30 F1200\n)g"
    R"g(    G1 X-8.5 F3000\n)g"
    R"g(    T[initial_no_support_extruder]\n)g"
    R"g(    G1 X-13.5 F18000\n)g"
    R"g(    M400\n)g"
    R"g(    G1 E2 F300\n)g"
    R"g(    G1 E0.6 F300\n)g"
    R"g(    M109 S{flush_temperatures[initial_no_support_extruder]}\n)g"
    R"g(    G1 E80 F{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60}\n)g"
    R"g(    M400\n)g"
    R"g(    M106 P1 S178\n)g"
    R"g(    G92 E0\n)g"
    R"g(    G1 E30 F{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60}\n)g"
    R"g(    M400\n)g"
    R"g(    M106 P1 S0\n)g"
    R"g(    G92 E0\n)g"
    R"g(M621 S[initial_no_support_extruder]A\n)g"
    R"g(\n)g"
    R"g(M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}\n)g"
    R"g(M104 S{nozzle_temperature_initial_layer[initial_no_support_extruder]-20}\n)g"
    R"g(G92 E0\n)g"
    R"g(G1 E-0.5 F300\n)g"
    R"g(M400\n)g"
    R"g(M106 P1 S255\n)g"
    R"g(G1 X-13.5 F18000\n)g"
    R"g(G1 X-8.5 F3000\n)g"
    R"g(G1 X-13.5 F18000\n)g"
    R"g(G1 X-8.5 F3000\n)g"
    R"g(G1 X-13.5 F18000\n)g"
    R"g(M400\n)g"
    R"g(M106 P1 S0\n)g"
    R"g(;===== prepare print temperature and material end =====\n)g"
    R"g(\n)g"
    R"g(;===== mech mode fast check============================\n)g"
    R"g(; Two runs, one per axis pair; each measures\n)g"
    R"g(; and then applies what it found.\n)g"
    R"g(; shake the frame at the bed centre and keep the\n)g"
    R"g(; measured resonance for the input shaper\n)g"
    R"g(M1002 gcode_claim_action : 3\n)g"
    R"g(G0 X128 Y128 Z5 F18000\n)g"
    R"g(M400 P200\n)g"
    R"g(M970.3 Q1 A5 K0 O3\n)g"
    R"g(M974 Q1 S2 P0\n)g"
    R"g(M970.2 Q1 K1 W58 Z0.1\n)g"
    R"g(M974 S2\n)g"
    R"g(G1 X128 Y128 F18000\n)g"
    R"g(M400 P200\n)g"
    R"g(M970.3 Q0 A10 B50 C90 H15 K0 M20 O3\n)g"
    R"g(M974 Q0 S2 P0\n)g"
    R"g(M970.2 Q0 K1 W78 Z0.1\n)g"
    R"g(M974 S2\n)g"
    R"g(M975 S1\n)g"
    R"g(G1 F30000\n)g"
    R"g(G1 X-13.5\n)g"
    R"g(G28 X\n)g"
    R"g(\n)g"
    R"g(;===== wipe nozzle ===============================\n)g"
    R"g(; Soft end stops are off while the head works\n)g"
    R"g(; outside the print area and come back after.\n)g"
    R"g(; The nozzle sits 40 degrees below its first\n)g"
    R"g(; layer heat: soft, but it does not drip.\n)g"
    R"g(; cool the tip, press it on the plate edge to\n)g"
    R"g(; leave the ooze there, then brush it clean\n)g"
    R"g(M1002 gcode_claim_action : 14\n)g"
    R"g(M975 S1\n)g"
    R"g(M106 S255 ; part fan full\n)g"
    R"g(M211 S ; remember the soft end stops\n)g"
    R"g(M211 X0 Y0 Z0 ; and switch them off\n)g"
    R"g(M104 S{nozzle_temperature_initial_layer[initial_no_support_extruder]-40}\n)g"
    R"g(G1 X-13.5 F18000\n)g"
    R"g(G1 Y100 F9000\n)g"
    R"g(M400\n)g"
    R"g(G28 Z P0 T300\n)g"
    R"g(G29.2 S0 ; mesh off while wiping\n)g"
    R"g(M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]-40}\n)g"
    R"g(G1 Z5 F1200\n)g"
    R"g(\n)g"
    R"g(; touch the front edge in 2 mm steps\n)g"
    R"g(G1 X60 Y0 F12000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X62 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X64 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X66 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X68 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X70 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X72 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X74 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X76 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X78 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X80 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X82 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X84 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X86 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X88 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X90 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X92 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X94 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X96 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X98 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X100 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X102 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X104 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X106 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X108 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X110 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X112 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X114 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X116 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X118 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X120 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X122 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X124 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X126 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X128 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X130 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X132 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X134 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 X136 Y0 F10000\n)g"
    R"g(G380 S3 Z-5 F1200\n)g"
    R"g(G1 Z2 F1200\n)g"
    R"g(G1 Z5 F1200\n)g"
    R"g(\n)g"
    R"g(; wipe the tip across the brush\n)g"
    R"g(G1 X-13.5 Y40 F18000\n)g"
    R"g(G1 Z-1.5 F1200\n)g"
    R"g(G1 Y70 F9000\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Y70\n)g"
    R"g(G1 Y40\n)g"
    R"g(G1 Z5 F1200\n)g"
    R"g(\n)g"
    R"g(; small rings on the steel strip\n)g"
    R"g(G1 X70 Y254 F18000\n)g"
    R"g(G1 Z0.2 F1200\n)g"
    R"g(G2 I0.5 J0 F3000\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G2 I0.5 J0\n)g"
    R"g(G1 Z5 F1200\n)g"
    R"g(M106 S0\n)g"
    R"g(M211 R ; soft end stops as before\n)g"
    R"g(;===== wipe nozzle end ================================\n)g"
    R"g(\n)g"
    R"g(;===== wait heatbed  ====================\n)g"
    R"g(; Z homes again once the plate has grown with\n)g"
    R"g(; the heat, so the probe sees its final shape.\n)g"
    R"g(; the mesh must be probed on the hot plate\n)g"
    R"g(M1002 gcode_claim_action : 2\n)g"
    R"g(M104 S0\n)g"
    R"g(M190 S[bed_temperature_initial_layer_single]\n)g"
    R"g(M964\n)g"
    R"g(G28 Z P0 T300\n)g"
    R"g(M400\n)g"
    R"g(\n)g"
    R"g(;===== bed leveling ==================================\n)g"
    R"g(; Skipped when the user turned levelling off\n)g"
    R"g(; before the print; the flag tells which.\n)g"
    R"g(; probe only the area the first layer covers\n)g"
    R"g(M1002 judge_flag g29_before_print_flag\n)g"
    R"g(M622 J1\n)g"
    R"g(    M1002 gcode_claim_action : 1\n)g"
    R"g(    G29 A1 X{first_layer_print_min[0]} Y{first_layer_print_min[1]} I{first_layer_print_size[0]} J{first_layer_print_size[1]}\n)g"
    R"g(    M400\n)g"
    R"g(    M500 ; keep the mesh\n)g"
    R"g(M623\n)g"
    R"g(;===== bed leveling end ================================\n)g"
    R"g(\n)g"
    R"g(;===== home after wipe mouth============================\n)g"
    R"g(; Without levelling the axes still need a\n)g"
    R"g(; fresh home after the wiping above.\n)g"
    R"g(M1002 judge_flag g29_before_print_flag\n)g"
    R"g(M622 J0\n)g"
    R"g(    M1002 gcode_claim_action : 13\n)g"
    R"g(    G28 T145\n)g"
    R"g(M623\n)g"
    R"g(;===== home after wipe mouth end =======================\n)g"
    R"g(\n)g"
    R"g(M975 S1 ; vibration suppression on\n)g"
    R"g(\n)g"
    R"g(;===== nozzle load line ===============================\n)g"
    R"g(; The line runs along the front edge: first at\n)g"
    R"g(; the outer wall's flow, then in short steps\n)g"
    R"g(; of rising speed, then back at full width.\n)g"
    R"g(; a short line at the plate front primes the nozzle\n)g"
    R"g(M1002 gcode_claim_action : 2\n)g"
    R"g(G29.2 S1 ; mesh on\n)g"
    R"g(G90\n)g"
    R"g(M83\n)g"
    R"g(T1000\n)g"
    R"g(G1 X-13.5 Y0 Z10 F10000\n)g"
    R"g(G1 E1.2 F500\n)g"
    R"g(M400\n)g"
    R"g(M1002 set_filament_type:UNKNOWN\n)g"
    R"g(M109 S{nozzle_temperature_initial_layer[initial_extruder]}\n)g"
    R"g(M104 S140\n)g"
    R"g(M400\n)g"
    R"g(M1002 set_filament_type:{filament_type[initial_no_support_extruder]}\n)g"
    R"g(M104 S{nozzle_temperature_initial_layer[initial_extruder]}\n)g"
    R"g(G1 X18 Y1.0 Z0.8 F18000\n)g"
    R"g(G1 Z0.2 F1200\n)g"
    R"g(M109 S{nozzle_temperature_initial_layer[initial_extruder]}\n)g"
    R"g(G1 X30 E1.0 F{outer_wall_volumetric_speed/(24/20)*60}\n)g"
    R"g(G1 X58 E1.6\n)g"
    R"g(G1 X62 E0.4 F{outer_wall_volumetric_speed/(0.3*0.5)/4*60}\n)g"
    R"g(G1 X66 E0.4\n)g"
    R"g(G1 X70 E0.4 F{outer_wall_volumetric_speed/(0.3*0.5)*60}\n)g"
    R"g(G1 X74 E0.4\n)g"
    R"g(G1 X80 E0.6 F{outer_wall_volumetric_speed/2.4*60}\n)g"
    R"g(G1 Y1.5 F1200\n)g"
    R"g(G1 X18 E2.4 F{outer_wall_volumetric_speed/2.4*60}\n)g"
    R"g(M400\n)g"
    R"g(\n)g"
    R"g(;===== extrude cali test ===============================\n)g"
    R"g(; Pressure advance is measured with fast and\n)g"
    R"g(; slow steps; the value found stays in use.\n)g"
    R"g(; PLA through a standard nozzle gets a flow check\n)g"
    R"g(; line; everything else a plain prime\n)g"
    R"g(M400\n)g"
    R"g(M900 S\n)g"
    R"g(M900 C\n)g"
    R"g(G90\n)g"
    R"g(M83\n)g"
    R"g({if (filament_type[initial_no_support_extruder] == "PLA") && (nozzle_diameter != 0.2)}\n)g"
    R"g(M900 K0.02 L1000 M10 ; advance for PLA\n)g"
    R"g(G0 X68 Y-0.5 F30000\n)g"
    R"g(G0 Z0.3 F18000\n)g"
    R"g(G1 X88 E0.8 F{outer_wall_volumetric_speed/2.4*60}\n)g"
    R"g(G1 X93 E0.4 F{outer_wall_volumetric_speed/2.4}\n)g"
    R"g(G1 X98 E0.4 F{outer_wall_volumetric_speed/2.4*60}\n)g"
    R"g(G1 X103 E0.4 F{outer_wall_volumetric_speed/2.4}\n)g"
    R"g(G1 X108 E0.4 F{outer_wall_volumetric_speed/2.4*60}\n)g"
    R"g(G1 X113 E0.4 F{outer_wall_volumetric_speed/2.4}\n)g"
    R"g(G0 X115 Z0 F20000\n)g"
    R"g(G0 Z5\n)g"
    R"g(M400\n)g"
    R"g({else}\n)g"
    R"g(M900 K0.025 L1000 M10 ; advance for other materials\n)g"
    R"g(G0 X68 Y-0.5 F30000\n)g"
    R"g(G0 Z0.3 F18000\n)g"
    R"g(G1 X98 E1.2 F{outer_wall_volumetric_speed/2.4*60}\n)g"
    R"g(G1 X108 E0.4 F{outer_wall_volumetric_speed/2.4}\n)g"
    R"g(G0 X115 Z0 F20000\n)g"
    R"g(G0 Z5\n)g"
    R"g(M400\n)g"
    R"g({endif}\n)g"
    R"g(M900 R ; advance from the filament profile\n)g"
    R"g(\n)g"
    R"g(G1 X-13.5 Y0 Z10 F10000\n)g"
    R"g(M400\n)g"
    R"g(G1 Z10\n)g"
    R"g(G1 F30000\n)g"
    R"g(G28 X ; home X once more after the cali line\n)g"
    R"g(M900 S\n)g"
    R"g(G1 E0.3 F1800\n)g"
    R"g(\n)g"
    R"g(;========turn off light and wait extrude temperature =============\n)g"
    R"g(; Lasers and lamp off, fans off until the\n)g"
    R"g(; first layer asks for them.\n)g"
    R"g(M1002 gcode_claim_action : 0\n)g"
    R"g(M400\n)g"
    R"g(; extrusion stays relative for the body\n)g"
    R"g(M83\n)g"
    R"g(M960 S1 P0 ; lidar laser off\n)g"
    R"g(M960 S2 P0 ; horizontal laser off\n)g"
    R"g(M960 S5 P0 ; logo lamp off\n)g"
    R"g(M106 S0 ; part fan off\n)g"
    R"g(M106 P2 S0 ; remote part fan off\n)g"
    R"g(M106 P3 S0 ; chamber fan off\n)g"
    R"g(M975 S1 ; vibration suppression stays on\n)g"
    R"g(M211 X0 Y0 Z0 ; soft end stops off for the print\n)g"
    R"g(M1007 S1 ; mass estimate on\n)g"
    R"g(M104 S[nozzle_temperature_initial_layer]\n)g"
    R"g(M109 S{nozzle_temperature_initial_layer[initial_extruder]}\n)g"
    R"g(M400\n)g"
    R"g(\n)g"
    R"g(;===== for Textured PEI Plate , lower the nozzle as the nozzle was touching topmost of the texture when homing ==\n)g"
    R"g(; The probe finds the peaks of the texture, so\n)g"
    R"g(; the first layer goes a touch deeper on it.\n)g"
    R"g({if curr_bed_type=="Textured PEI Plate"}\n)g"
    R"g(G29.1 Z{-0.02} ; on top of the texture\n)g"
    R"g({endif}\n)g"
    R"g(; nozzle [nozzle_diameter] mm; the body starts with tool [initial_extruder]\n)g"
    R"g(; bed: {curr_bed_type}\n)g"
    R"g(\n)g"
    R"g(;===== plate signature / purge =========================\n)g"
    R"g(; The plate signature is printed here, in\n)g"
    R"g(; front of the objects, and primes the nozzle;\n)g"
    R"g(; without one this is a plain purge line.\n)g"
    R"g(; The slicer fills the line below.\n)g"
    R"g({purge}\n)g"
    R"g(;===== plate signature end =============================)g"
R"cfg(
; machine_switch_extruder_time = 0
; machine_unload_filament_time = 28
; master_extruder_id = 1
; max_bridge_length = 0
; max_layer_height = 0.28
; max_travel_detour_distance = 0
; min_bead_width = 85%
; min_feature_size = 25%
; min_layer_height = 0.08
; minimum_sparse_infill_area = 15
; mmu_segmented_region_interlocking_depth = 0
; mmu_segmented_region_max_width = 0
; monotonic_travel_into_wall = 0
; no_slow_down_for_cooling_on_outwalls = 0
; nozzle_diameter = 0.4
; nozzle_flush_dataset = 0
; nozzle_height = 4.76
; nozzle_temperature = 220
; nozzle_temperature_initial_layer = 220
; nozzle_temperature_range_high = 240
; nozzle_temperature_range_low = 190
; nozzle_type = stainless_steel
; nozzle_volume = 92
; nozzle_volume_type = Standard
; only_one_wall_first_layer = 0
; ooze_prevention = 0
; other_layers_print_sequence = 0
; other_layers_print_sequence_nums = 0
; outer_wall_acceleration = 5000
; outer_wall_jerk = 9
; outer_wall_line_width = 0.42
; outer_wall_speed = 200
; overhang_1_4_speed = 0
; overhang_2_4_speed = 50
; overhang_3_4_speed = 30
; overhang_4_4_speed = 10
; overhang_fan_speed = 100
; overhang_fan_threshold = 50%
; overhang_threshold_participating_cooling = 95%
; overhang_totally_speed = 10
; override_filament_scarf_seam_setting = 0
; override_process_overhang_speed = 0
; physical_extruder_map = 0
)cfg"
"; post_process = \n"
R"cfg(; pre_start_fan_time = 0
; precise_outer_wall = 0
; precise_z_height = 0
; pressure_advance = 0.02
; prime_tower_brim_width = 3
; prime_tower_enable_framework = 0
; prime_tower_extra_rib_length = 0
; prime_tower_fillet_wall = 1
; prime_tower_flat_ironing = 0
; prime_tower_infill_gap = 150%
; prime_tower_lift_height = -1
; prime_tower_lift_speed = 90
; prime_tower_max_speed = 90
; prime_tower_rib_wall = 1
; prime_tower_rib_width = 8
; prime_tower_skip_points = 1
; prime_tower_width = 35
; prime_volume_mode = Default
; print_compatible_printers = "Bambu Lab A1 0.4 nozzle"
; print_extruder_id = 1
; print_extruder_variant = "Direct Drive Standard"
; print_flow_ratio = 1
; print_in_clockwise = 0
; print_sequence = by layer
; print_settings_id = 0.24mm Draft @BBL A1
; printable_area = 0x0,256x0,256x256,0x256
; printable_height = 256
; printer_extruder_id = 1
; printer_extruder_variant = "Direct Drive Standard"
; printer_model = Bambu Lab A1
; printer_notes = Bambu Lab A1, bed slinger with a 256 mm cube build volume and the AMS lite
; printer_settings_id = Bambu Lab A1 0.4 nozzle
; printer_structure = i3
; printer_technology = FFF
; printer_variant = 0.4
; printhost_authorization_type = key
; printhost_ssl_ignore_revoke = 0
)cfg"
"; printing_by_object_gcode = \n"
R"cfg(; process_notes = Draft profile: 0.24 mm layers, one wall and 6% grid infill, for quick test prints and for fit checks
; raft_contact_distance = 0.1
; raft_expansion = 1.5
; raft_first_layer_density = 90%
; raft_first_layer_expansion = 2
; raft_layers = 0
; reduce_crossing_wall = 0
; reduce_fan_stop_start_freq = 1
; reduce_infill_retraction_mode = 1
; required_nozzle_HRC = 3
; resolution = 0.012
; retract_before_wipe = 0%
; retract_length_toolchange = 2
; retract_lift_above = 0
; retract_lift_below = 255
; retract_restart_extra = 0
; retract_restart_extra_toolchange = 0
; retract_when_changing_layer = 1
; retraction_distances_when_cut = 18
; retraction_distances_when_ec = 0
; retraction_length = 0.8
; retraction_minimum_travel = 1
; retraction_speed = 30
; role_base_wipe_speed = 1
; scan_first_layer = 0
; scarf_angle_threshold = 155
; seam_gap = 15%
; seam_placement_away_from_overhangs = 0
; seam_position = aligned
; seam_slope_conditional = 1
; seam_slope_entire_loop = 0
; seam_slope_gap = 0
; seam_slope_inner_walls = 1
; seam_slope_min_length = 10
; seam_slope_start_height = 10%
; seam_slope_steps = 10
; seam_slope_type = none
; silent_mode = 0
; single_extruder_multi_material = 1
; skeleton_infill_density = 15%
; skeleton_infill_line_width = 0.45
; skin_infill_density = 15%
; skin_infill_depth = 2
; skin_infill_line_width = 0.45
; skirt_distance = 2
; skirt_height = 1
; skirt_loops = 0
; skirt_per_object = 0
; slice_closing_radius = 0.049
; slicing_mode = regular
; slow_down_for_layer_cooling = 1
; slow_down_layer_time = 4
; slow_down_min_speed = 20
; slowdown_end_acc = 100000
; slowdown_end_height = 400
; slowdown_end_speed = 1000
; slowdown_start_acc = 100000
; slowdown_start_height = 0
; slowdown_start_speed = 1000
; small_perimeter_speed = 50%
; small_perimeter_threshold = 0
; smooth_coefficient = 80
; smooth_speed_discontinuity_area = 1
; solid_infill_filament = 1
; sparse_infill_acceleration = 100%
; sparse_infill_anchor = 400%
; sparse_infill_anchor_max = 20
; sparse_infill_density = 6%
; sparse_infill_filament = 1
; sparse_infill_lattice_angle_1 = -45
; sparse_infill_lattice_angle_2 = 45
; sparse_infill_line_width = 0.45
; sparse_infill_pattern = grid
; sparse_infill_speed = 270
; spiral_mode = 0
; spiral_mode_max_xy_smoothing = 200%
; spiral_mode_smooth = 0
; standby_temperature_delta = -5
; start_end_points = 30x-3,54x245
; supertack_plate_temp = 0
; supertack_plate_temp_initial_layer = 0
; support_air_filtration = 0
; support_angle = 0
; support_base_pattern = default
; support_base_pattern_spacing = 2.5
; support_bottom_interface_spacing = 0.5
; support_bottom_z_distance = 0.2
; support_chamber_temp_control = 0
; support_cooling_filter = 0
; support_critical_regions_only = 0
; support_expansion = 0
; support_fast_purge_mode = 0
; support_filament = 0
; support_interface_bottom_layers = 2
; support_interface_filament = 0
; support_interface_loop_pattern = 0
; support_interface_not_for_body = 1
; support_interface_pattern = auto
; support_interface_spacing = 0.5
; support_interface_speed = 80
; support_interface_top_layers = 2
; support_ironing_direction = 45
; support_ironing_flow = 10%
; support_ironing_inset = 0
; support_ironing_pattern = zig-zag
; support_ironing_spacing = 0.1
; support_ironing_speed = 30
; support_line_width = 0.42
; support_object_first_layer_gap = 0.2
; support_object_skip_flush = 0
; support_object_xy_distance = 0.35
; support_on_build_plate_only = 0
; support_remove_small_overhang = 1
; support_speed = 150
; support_style = default
; support_threshold_angle = 30
; support_top_z_distance = 0.2
; support_type = tree(auto)
; symmetric_infill_y_axis = 0
; temperature_vitrification = 45
)cfg"
"; template_custom_gcode = \n"
R"cfg(; textured_plate_temp = 65
; textured_plate_temp_initial_layer = 65
; thick_bridges = 0
; thumbnail_size = 50x50
; time_lapse_gcode = )cfg"
    R"g(;======== A1 timelapse 20260513 ==========\n)g"
    R"g(; at every layer change the head leaves the part,\n)g"
    R"g(; the camera takes one frame and the head returns\n)g"
    R"g(; Only runs when the user records a timelapse: the\n)g"
    R"g(; printer sets the flag below, the slicer does not know\n)g"
    R"g(; it. Spiral prints and prints by object skip it too,\n)g"
    R"g(; since their layers do not end at one common height.\n)g"
    R"g(; In smooth mode the nozzle is wiped on the way back so\n)g"
    R"g(; no string follows it onto the part.\n)g"
    R"g(; each wipe stroke covers 5 mm of X\n)g"
    R"g({if !spiral_mode && print_sequence != "by object"}\n)g"
    R"g(M622.1 S1\n)g"
    R"g(M1002 judge_flag timelapse_record_flag\n)g"
    R"g(M622 J1\n)g"
    R"g({if timelapse_type == 0}\n)g"
    R"g(; traditional: the frame is taken where the head stands\n)g"
    R"g(M971 S11 C10 O0\n)g"
    R"g({else}\n)g"
    R"g(; smooth: park at the left edge for a clean frame\n)g"
    R"g(M83\n)g"
    R"g(G1 E-[retraction_length] F1800\n)g"
    R"g(G1 Z{max_layer_z + 0.4} F1200\n)g"
    R"g(M400\n)g"
    R"g(G1 X-13 F18000\n)g"
    R"g(G1 Y{first_layer_center_no_wipe_tower[1]} F12000\n)g"
    R"g(M400 P300\n)g"
    R"g(M971 S11 C11 O0\n)g"
    R"g(M400 P100\n)g"
    R"g(; prime the few millimetres lost while waiting\n)g"
    R"g(G1 E[retraction_length] F1800\n)g"
    R"g(G1 X-8.5 F3000\n)g"
    R"g(G1 X-13.5 F18000\n)g"
    R"g(G1 X-8.5 F3000\n)g"
    R"g(G1 X-13.5 F18000\n)g"
    R"g(M400\n)g"
    R"g({endif}\n)g"
    R"g(M623\n)g"
    R"g({endif}\n)g"
    R"g(; back to the part: the next travel of the layer\n)g"
    R"g(; starts from here, so no position is restored\n)g"
    R"g(M1002 judge_flag g39_3rd_layer_detect_flag\n)g"
    R"g(M622 J1\n)g"
    R"g(; the third layer is checked for spaghetti once\n)g"
    R"g({if layer_num == 2}\n)g"
    R"g(M400\n)g"
    R"g(G90\n)g"
    R"g(M83\n)g"
    R"g(M204 S5000\n)g"
    R"g(G0 Z2 F4000\n)g"
    R"g(G0 X187 Y178 F20000\n)g"
    R"g(G39 S1 X187 Y168\n)g"
    R"g(G0 Z2 F4000\n)g"
    R"g({endif}\n)g"
    R"g(M623)g"
R"cfg(
; timelapse_type = 0
; top_area_threshold = 200%
; top_color_penetration_layers = 5
; top_one_wall_type = all top
; top_shell_layers = 2
; top_shell_thickness = 0.6
; top_solid_infill_flow_ratio = 1
; top_surface_acceleration = 2000
; top_surface_density = 100%
; top_surface_jerk = 9
; top_surface_line_width = 0.42
; top_surface_pattern = monotonicline
; top_surface_speed = 200
; top_z_overrides_xy_distance = 0
; travel_acceleration = 10000
; travel_jerk = 9
; travel_short_distance_acceleration = 250
; travel_speed = 700
; travel_speed_z = 0
; tree_support_branch_angle = 45
; tree_support_branch_diameter = 2
; tree_support_branch_diameter_angle = 5
; tree_support_branch_distance = 5
; tree_support_wall_count = 0
; upward_compatible_machine = "Bambu Lab A1 mini 0.4 nozzle";"Bambu Lab P1S 0.4 nozzle";"Bambu Lab P1P 0.4 nozzle";"Bambu Lab X1E 0.4 nozzle";"Bambu Lab H2D 0.4 nozzle";"Bambu Lab P2S 0.4 nozzle";"Bambu Lab H2S 0.4 nozzle"
; use_firmware_retraction = 0
; use_relative_e_distances = 1
; vertical_shell_speed = 80%
; volumetric_speed_coefficients = "0 0 0 0 0 0"
; wall_distribution_count = 1
; wall_filament = 1
; wall_generator = classic
; wall_loops = 1
; wall_sequence = inner wall/outer wall
; wall_transition_angle = 10
; wall_transition_filter_deviation = 25%
; wall_transition_length = 100%
; wipe = 1
; wipe_distance = 2
; wipe_speed = 80%
; wipe_tower_no_sparse_layers = 0
; wipe_tower_rotation_angle = 0
; wipe_tower_x = 15
; wipe_tower_y = 220
)cfg"
"; wrapping_detection_gcode = \n"
R"cfg(; wrapping_detection_layers = 20
)cfg"
"; wrapping_exclude_area = \n"
R"cfg(; xy_contour_compensation = 0
; xy_hole_compensation = 0
; z_direction_outwall_speed_continuous = 0
; z_hop = 0.4
; z_hop_types = Auto Lift
; CONFIG_BLOCK_END
)cfg";

// 487 lines, LF line ends; the purge text fills the slot before the last line.
constexpr std::string_view kMiniStart = R"gcode(;===== machine: A1 mini =========================
;===== date: 20260513 ==================
; Start sequence of the built-in A1 mini profile.
; Bed 180 x 180 mm; the wiper and the purge
; chute sit left of the bed, below X 0.
; units: mm, feeds in mm/min
G90
M83
G392 S0
M9833.2

;===== start to heat heatbead&hotend==========
; The nozzle only warms to 170 here: hot enough
; to soften what is left on the tip, too cool
; to ooze onto the bed while the axes home.
; The bed goes straight to its first layer heat.
; both heaters start at once; the bed is slow
M1002 gcode_claim_action : 2
M1002 set_filament_type:{filament_type[initial_no_support_extruder]}
M104 S170
M140 S[bed_temperature_initial_layer_single]
G392 S0
M9833.2

;===== start printer sound ===================
; Each note: A is the pitch as a note number,
; B its length in hundredths of a second and
; L the loudness. A0 is a rest.
; a short rising chime: the print is under way
M17
M400 S1
M1006 S1
M1006 A53 B10 L80
M1006 A57 B10 L80
M1006 A60 B10 L80
M1006 A65 B20 L80
M1006 A0 B5 L80
M1006 A60 B10 L80
M1006 A65 B30 L80
M1006 W
M18

;=====avoid end stop =================
; Relative moves: up until the switch frees,
; then back down until it touches again.
; the head may rest on the Z switch after power
; up: step off it before the first home
G91
G380 S2 Z30 F1200
G380 S3 Z-20 F1200
G1 Z5 F1200
G90

;===== reset machine status =================
; Start from known values, whatever the last
; print or the screen left behind.
M204 S6000
M630 S0 P0
G91
M17 Z0.3 ; lower the Z current while homing
G90
M17 X0.65 Y1.2 Z0.6 ; motor currents
M960 S5 P1 ; logo lamp on
G90
M220 S100 ; feed 100 %
M221 S100 ; flow 100 %
M73.2 R1.0 ; remaining time as estimated
; the plate offset waits for the bed type below

;===== cog noise reduction=================
; The motors run in their quiet mode. X homes
; first so the head can reach the chute; the
; extruder then pushes 10 mm through the
; warming nozzle before Z homes at 140.
; quiet stepper mode, then home X and Y
M982.2 S1
M1002 gcode_claim_action : 13
G28 X
G91
G1 Z5 F1200
G90
G0 X90 F30000
G0 Y178 F3000
G91
G1 Z-5 F1200
M109 S140
M17 E0.3
M83
G1 E10 F1200
G1 E-0.5 F30
M17 D
G28 Z P0 T140
M104 S{nozzle_temperature_initial_layer[initial_extruder]}
M1002 judge_flag build_plate_detect_flag
M622 S1
G39.4
M400
M623
G90
G1 Z5 F1200

;===== prepare print temperature and material ==========
; The AMS lite may hold the first filament in
; any slot; M620/M621 frame the change so the
; printer picks the slot the map names. The
; flush runs at the material's flush heat and
; its volumetric limit, with the fan blowing
; the strand off over the chute.
; load the first filament through the AMS lite
; map and flush the old one over the chute
M1002 gcode_claim_action : 24
M400
M211 X0 Y0 Z0 ; soft end stops off
M975 S1 ; vibration suppression on
G90
G1 X-13.5 F18000
G1 Y40 F6000
G1 X-8.5 F3000
M400
M620 M
M620 S[initial_no_support_extruder]A
    M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}
    G1 X-13.5 F18000
    G1 E-30 F1200
    G1 X-8.5 F3000
    T[initial_no_support_extruder]
    G1 X-13.5 F18000
    M400
    G1 E2 F300
    G1 E0.6 F300
    M109 S{flush_temperatures[initial_no_support_extruder]}
    G1 E80 F{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60}
    M400
    M106 P1 S178
    G92 E0
    G1 E30 F{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60}
    M400
    M106 P1 S0
    G92 E0
M621 S[initial_no_support_extruder]A

M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}
M104 S{nozzle_temperature_initial_layer[initial_no_support_extruder]-20}
G92 E0
G1 E-0.5 F300
M400
M106 P1 S255
G1 X-13.5 F18000
G1 X-8.5 F3000
G1 X-13.5 F18000
G1 X-8.5 F3000
G1 X-13.5 F18000
M400
M106 P1 S0
;===== prepare print temperature and material end =====

;===== mech mode fast check============================
; Two runs, one per axis pair; each measures
; and then applies what it found.
; shake the frame at the bed centre and keep the
; measured resonance for the input shaper
M1002 gcode_claim_action : 3
G0 X90 Y90 Z5 F18000
M400 P200
M970.3 Q1 A5 K0 O3
M974 Q1 S2 P0
M970.2 Q1 K1 W58 Z0.1
M974 S2
G1 X90 Y90 F18000
M400 P200
M970.3 Q0 A10 B50 C90 H15 K0 M20 O3
M974 Q0 S2 P0
M970.2 Q0 K1 W78 Z0.1
M974 S2
M975 S1
G1 F30000
G1 X-13.5
G28 X

;===== wipe nozzle ===============================
; Soft end stops are off while the head works
; outside the print area and come back after.
; The nozzle sits 40 degrees below its first
; layer heat: soft, but it does not drip.
; cool the tip, press it on the plate edge to
; leave the ooze there, then brush it clean
M1002 gcode_claim_action : 14
M975 S1
M106 S255 ; part fan full
M211 S ; remember the soft end stops
M211 X0 Y0 Z0 ; and switch them off
M104 S{nozzle_temperature_initial_layer[initial_no_support_extruder]-40}
G1 X-13.5 F18000
G1 Y100 F9000
M400
G28 Z P0 T300
G29.2 S0 ; mesh off while wiping
M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]-40}
G1 Z5 F1200

; touch the front edge in 2 mm steps
G1 X60 Y0 F12000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X62 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X64 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X66 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X68 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X70 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X72 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X74 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X76 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X78 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X80 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X82 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X84 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X86 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X88 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X90 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X92 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X94 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X96 Y0 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 Z5 F1200

; wipe the tip across the brush
G1 X-13.5 Y40 F18000
G1 Z-1.5 F1200
G1 Y70 F9000
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Y70
G1 Y40
G1 Z5 F1200

; small rings on the steel strip
G1 X45 Y178 F18000
G1 Z0.2 F1200
G2 I0.5 J0 F3000
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G2 I0.5 J0
G1 Z5 F1200
M106 S0
M211 R ; soft end stops as before
;===== wipe nozzle end ================================

;===== wait heatbed  ====================
; Z homes again once the plate has grown with
; the heat, so the probe sees its final shape.
; the mesh must be probed on the hot plate
M1002 gcode_claim_action : 2
M104 S0
M190 S[bed_temperature_initial_layer_single]
M964
G28 Z P0 T300
M400

;===== bed leveling ==================================
; Skipped when the user turned levelling off
; before the print; the flag tells which.
; probe only the area the first layer covers
M1002 judge_flag g29_before_print_flag
M622 J1
    M1002 gcode_claim_action : 1
    G29 A1 X{first_layer_print_min[0]} Y{first_layer_print_min[1]} I{first_layer_print_size[0]} J{first_layer_print_size[1]}
    M400
    M500 ; keep the mesh
M623
;===== bed leveling end ================================

;===== home after wipe mouth============================
; Without levelling the axes still need a
; fresh home after the wiping above.
M1002 judge_flag g29_before_print_flag
M622 J0
    M1002 gcode_claim_action : 13
    G28 T145
M623
;===== home after wipe mouth end =======================

M975 S1 ; vibration suppression on

;===== nozzle load line ===============================
; The line runs along the front edge: first at
; the outer wall's flow, then in short steps
; of rising speed, then back at full width.
; a short line at the plate front primes the nozzle
M1002 gcode_claim_action : 2
G29.2 S1 ; mesh on
G90
M83
T1000
G1 X-13.5 Y0 Z10 F10000
G1 E1.2 F500
M400
M1002 set_filament_type:UNKNOWN
M109 S{nozzle_temperature_initial_layer[initial_extruder]}
M104 S140
M400
M1002 set_filament_type:{filament_type[initial_no_support_extruder]}
M104 S{nozzle_temperature_initial_layer[initial_extruder]}
G1 X18 Y1.0 Z0.8 F18000
G1 Z0.2 F1200
M109 S{nozzle_temperature_initial_layer[initial_extruder]}
G1 X30 E1.0 F{outer_wall_volumetric_speed/(24/20)*60}
G1 X58 E1.6
G1 X62 E0.4 F{outer_wall_volumetric_speed/(0.3*0.5)/4*60}
G1 X66 E0.4
G1 X70 E0.4 F{outer_wall_volumetric_speed/(0.3*0.5)*60}
G1 X74 E0.4
G1 X80 E0.6 F{outer_wall_volumetric_speed/2.4*60}
G1 Y1.5 F1200
G1 X18 E2.4 F{outer_wall_volumetric_speed/2.4*60}
M400

;===== extrude cali test ===============================
; Pressure advance is measured with fast and
; slow steps; the value found stays in use.
; PLA through a standard nozzle gets a flow check
; line; everything else a plain prime
M400
M900 S
M900 C
G90
M83
{if (filament_type[initial_no_support_extruder] == "PLA") && (nozzle_diameter != 0.2)}
M900 K0.02 L1000 M10 ; advance for PLA
G0 X68 Y-0.5 F30000
G0 Z0.3 F18000
G1 X88 E0.8 F{outer_wall_volumetric_speed/2.4*60}
G1 X93 E0.4 F{outer_wall_volumetric_speed/2.4}
G1 X98 E0.4 F{outer_wall_volumetric_speed/2.4*60}
G1 X103 E0.4 F{outer_wall_volumetric_speed/2.4}
G1 X108 E0.4 F{outer_wall_volumetric_speed/2.4*60}
G1 X113 E0.4 F{outer_wall_volumetric_speed/2.4}
G0 X115 Z0 F20000
G0 Z5
M400
{else}
M900 K0.025 L1000 M10 ; advance for other materials
G0 X68 Y-0.5 F30000
G0 Z0.3 F18000
G1 X98 E1.2 F{outer_wall_volumetric_speed/2.4*60}
G1 X108 E0.4 F{outer_wall_volumetric_speed/2.4}
G0 X115 Z0 F20000
G0 Z5
M400
{endif}
M900 R ; advance from the filament profile

G1 X-13.5 Y0 Z10 F10000
M400
G1 Z10
G1 F30000
G28 X ; home X once more after the cali line
M900 S
G1 E0.3 F1800

;========turn off light and wait extrude temperature =============
; Lasers and lamp off, fans off until the
; first layer asks for them.
M1002 gcode_claim_action : 0
M400
; extrusion stays relative for the body
M83
M960 S1 P0 ; lidar laser off
M960 S2 P0 ; horizontal laser off
M960 S5 P0 ; logo lamp off
M106 S0 ; part fan off
M106 P2 S0 ; remote part fan off
M106 P3 S0 ; chamber fan off
M975 S1 ; vibration suppression stays on
M211 X0 Y0 Z0 ; soft end stops off for the print
M1007 S1 ; mass estimate on
M104 S[nozzle_temperature_initial_layer]
M109 S{nozzle_temperature_initial_layer[initial_extruder]}
M400

;===== for Textured PEI Plate , lower the nozzle as the nozzle was touching topmost of the texture when homing ==
; The probe finds the peaks of the texture, so
; the first layer goes a touch deeper on it.
{if curr_bed_type=="Textured PEI Plate"}
G29.1 Z{-0.02} ; on top of the texture
{endif}
; nozzle [nozzle_diameter] mm; the body starts with tool [initial_extruder]
; bed: {curr_bed_type}

;===== plate signature / purge =========================
; The plate signature is printed here, in
; front of the objects, and primes the nozzle;
; without one this is a plain purge line.
; The slicer fills the line below.
{purge}
;===== plate signature end =============================
)gcode";

// 150 lines, LF line ends.
constexpr std::string_view kMiniEnd = R"gcode(;===== date: 20260513 =====================
; End sequence of the built-in A1 mini profile.
; It parks the head, records the closing frames, cools
; down, lifts clear of the part and plays a short tune.
G392 S0 ; nozzle clog detection off
M400 ; wait for the last moves
G92 E0 ; zero the extruder
G1 E-0.8 F1800 ; pull back a little
; the small pull keeps the tip from oozing a blob onto the
; last layer while the head travels to the safe position
G90 ; absolute moves
; lift off the top layer before any travel move
G1 Z{max_layer_z + 0.4} F900
; to the safe position at the left edge
G1 X0 Y{first_layer_center_no_wipe_tower[1]} F18000
G1 X-13.0 F3000
M400

{if !spiral_mode && print_sequence != "by object"}
; timelapse: closing frames at the safe position,
; the head holds still between them
; (the printer only records them when the user asked for
; a timelapse; the flag below tells the firmware which)
M1002 judge_flag timelapse_record_flag
M622 J1
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M400 P100
M971 S11 C11 O0
M991 S0 P-1 ;end timelapse at safe pos
M623
{endif}

M140 S0 ; bed off
M106 S0 ; part fan off
M106 P2 S0 ; remote part fan off
M106 P3 S0 ; chamber fan off
; the nozzle heater stays on a moment longer, so the
; steps below could still move filament if they ran

; The filament stays loaded: the AMS lite
; unload steps are kept below as comments only.
;G1 X-13.5 F3000
;M620 S255
;G1 E-28 F600
;T255
;M621 S255
;M400

M104 S0 ; hotend off

; lift far above the part, at most to Z 180
; a lower current is enough for the slow lift and keeps
; the Z motors cool while the printer sits idle after
M400
M17 Z0.4 ; lower the Z motor current
{if (max_layer_z + 100.0) < 180}
G1 Z{max_layer_z + 100.0} F600
G1 Z{max_layer_z +98.0}
{else}
G1 Z180 F600
G1 Z180
{endif}
M400 P100
M17 R ; restore the Z motor current

; park at the back left corner of the bed
; there the part is easy to reach and take off the plate,
; and the camera sees the whole bed without the head
G90
G1 X-13 Y180 F3600

M220 S100 ; reset the feed magnitude
M201.2 K1.0 ; reset the acceleration magnitude
M73.2 R1.0 ; reset the remaining-time magnitude
M1002 set_gcode_claim_speed_level : 0

;=====printer finish  sound=========
M17
M400 S1
M1006 S1
M1006 A60 B10 L80
M1006 A64 B10 L80
M1006 A67 B10 L80
M1006 A72 B20 L80
M1006 A0 B5 L0
M1006 A72 B10 L80
M1006 A67 B10 L80
M1006 A64 B10 L80
M1006 A60 B30 L80
M1006 W
;=====printer finish  sound=========
M400
M18 X Y Z
)gcode";

// The machine's name as the maker's model name: without its nozzle suffix,
// and on one line, since a line break would start a new G-code line.
std::string model_name(std::string_view name) {
    std::string out;
    // Carriage returns and line feeds are dropped wherever they sit, not only at the end, and no
    // blank takes their place: "Bambu Lab A1\r\n" becomes "Bambu Lab A1", while "A1\nmini" becomes
    // "A1mini".
    for (char c : name)
        if (c != '\r' && c != '\n') out.push_back(c);
    // The longer suffix goes first. If " 0.4" were removed first, "Bambu Lab A1 mini 0.4 nozzle"
    // would keep a stray " nozzle" and end as "Bambu Lab A1 mini nozzle"; in this order it becomes
    // "Bambu Lab A1 mini".
    replace_all(out, " 0.4 nozzle", "");
    // Catches a name that gives the size without the word, such as "Bambu Lab A1 0.4", which
    // becomes "Bambu Lab A1". A name with another size, such as "Bambu Lab A1 0.6 nozzle", matches
    // neither pattern and keeps its suffix.
    replace_all(out, " 0.4", "");
    // Trimming comes after the removals, so blanks left at either end by them or by the input go
    // too: " Bambu Lab A1 0.4 nozzle \n" ends as "Bambu Lab A1". An empty or all-blank name gives
    // an empty string, which becomes the printer_model value as it is.
    return std::string(trim_ws(out));
}

// Rounds to hundredths before formatting, so fmt_fixed gets a value already on that grid. For a
// 0.4 nozzle, 0.4 * 0.7 is held as 0.27999999999999997; times 100 that is just under 28, which
// rounds to 28, and 28 / 100 prints as "0.28". Likewise 0.4 * 0.2 gives "0.08". With halves
// rounded away from zero, 0.125 becomes 12.5 hundredths and then 13, so "0.13", not "0.12".
std::string fixed_cents(double v, int decimals) { return fmt_fixed(round_half_away(v * 100) / 100, decimals); }

std::string whole(double v) { return std::to_string(saturate<std::int64_t>(round_half_away(v))); }

// A G-code text as one block value: its last line feed dropped, the others
// written as backslash and n.
void append_gcode_value(std::string& out, std::string_view text) {
    // Only one trailing line feed is dropped. The row's real line feed comes from whatever follows
    // in the block: kBlockTail's leading line feed for the filament-change value. "G28\nM400\n" is
    // written as the nine characters G28, backslash, n, M400. A text ending in two line feeds
    // keeps one, written as a trailing backslash-n. An empty text appends nothing and leaves the
    // row's value empty.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Bytes are copied one at a time. Each line feed becomes the two characters backslash and n,
    // so the whole text stays on one block row. Carriage returns and backslashes already in the
    // text are copied unchanged, so a text with CRLF line ends keeps its carriage returns inside
    // the row.
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
}

// 570 lines, 43,486 bytes, keys in ascending byte order. Built once on first
// use and never changed, so threads share it safely.
const std::string& config_block() {
    // A function-local static set by an immediately invoked lambda. The lambda runs on the first
    // call only, and C++ makes callers that arrive during that first run wait for it, so the block
    // is never built twice. Later calls skip straight to the return.
    static const std::string block = [] {
        // Head, filament-change text, tail, in that order. kBlockHead stops right after
        // "change_filament_gcode = " and kBlockTail starts with the line feed that ends that row,
        // so the inserted text has to sit between them with no line feed of its own, which
        // append_gcode_value ensures.
        std::string out(kBlockHead);
        // a1_change_filament_gcode is called only here, during that single initialisation. Its
        // text is captured once for the life of the program, and later calls of config_block do
        // not read it again.
        append_gcode_value(out, a1_change_filament_gcode());
        out.append(kBlockTail);
        return out;
    }();
    // A reference to the one static string, valid until the program ends. It is const, so a caller
    // that rewrites rows has to copy it first, as render_config_block does.
    return block;
}

}  // namespace

// Rewrites the value of every match of "; key = ", from just after the " = " up to the next line
// feed, which stays in place. If the key appears nowhere, the text is left unchanged and no row is
// added. The value is inserted as given: a line feed in it would split the row and make its rest
// look like new rows, which is why model_name strips them.
void set_gcode_config_value(std::string& text, std::string_view key, std::string_view value) {
    // The "; " before the key and the " = " after it bound the key on both sides. So "line_width"
    // does not match "; outer_wall_line_width = ", where an underscore, not "; ", comes before it,
    // and "layer_height" would not match a row "; layer_height_extra = ", where " = " does not
    // follow it.
    std::string pattern = "; ";
    pattern.append(key);
    pattern.append(" = ");
    // pos only ever moves forward, so every call scans the text once from start to end, whatever
    // it replaces.
    std::size_t pos = 0;
    // The search runs over the whole text, not only at line starts. An escaped G-code value that
    // held "; key = " would match as well, and the rest of its row would be replaced, so a key set
    // here must not appear in that form inside any G-code value.
    while ((pos = text.find(pattern, pos)) != std::string::npos) {
        // begin is the first byte of the old value. For the row "; wall_loops = 1" and the key
        // "wall_loops", the pattern is 15 bytes long, so begin lies 15 bytes past the match, on
        // the "1".
        std::size_t begin = pos + pattern.size();
        // The value ends at the next real line feed. The block's G-code values hold their line
        // breaks as backslash-n, so for them this stops at the real end of the row and not partway
        // through the G-code.
        std::size_t end = text.find('\n', begin);
        // A match on a last line with no line feed after it runs to the end of the text. The block
        // from config_block always ends in a line feed, so this case arises only for other texts
        // passed in.
        if (end == std::string::npos) end = text.size();
        // end - begin is 0 when the old value is empty, as in "; post_process = ", and the new
        // value is then simply inserted before the line feed. An empty new value leaves "; key = "
        // with its trailing blank.
        text.replace(begin, end - begin, value);
        // The search resumes after the inserted value, not at begin. A value that itself contains
        // "; key = " is then not found again; resuming at begin would find and rewrite it
        // endlessly. With key "a" and value "; a = b", the loop replaces once and moves on.
        pos = begin + value.size();
    }
}

// Sixteen rows, drawn only from the machine and print parts of the config. render_config_block
// applies them in this order; since no key repeats, the order does not change the result. Two
// pairs share a source and so always agree: nozzle_diameter and printer_variant both take the
// nozzle, and line_width and outer_wall_line_width both take width_outer.
std::vector<ConfigRow> make_config_rows(const Config& config) {
    // m and p are references, so the rows reflect the config's values at the moment of this call.
    const Machine& m = config.machine;
    const Print& p = config.print;
    // Worked values for a 0.4 mm nozzle and a bed of 256 by 256 that is 256 high: max_layer_height
    // "0.28", min_layer_height "0.08", printable_height "256", printable_area
    // "0x0,256x0,256x256,0x256". bed[0] is the X size and bed[1] the Y size, and the area lists
    // the four corners starting at the origin. sparse_infill_density treats infill as a fraction
    // and appends a percent sign, so 0.06 gives "6%". The counts go through std::to_string with no
    // rounding.
    return {
        {"nozzle_diameter", fmt_fixed(m.nozzle, 1)},
        {"printer_variant", fmt_fixed(m.nozzle, 1)},
        {"max_layer_height", fixed_cents(m.nozzle * 0.7, 2)},
        {"min_layer_height", fixed_cents(m.nozzle * 0.2, 2)},
        {"printer_model", model_name(m.name)},
        {"printable_height", whole(m.height)},
        {"printable_area", "0x0," + fmt_fixed(m.bed[0], 0) + "x0," + fmt_fixed(m.bed[0], 0) + "x" +
                               fmt_fixed(m.bed[1], 0) + ",0x" + fmt_fixed(m.bed[1], 0)},
        {"layer_height", fmt_fixed(p.layer_height, 2)},
        {"initial_layer_print_height", fmt_fixed(p.first_layer_height, 2)},
        {"line_width", fmt_fixed(p.width_outer, 2)},
        {"outer_wall_line_width", fmt_fixed(p.width_outer, 2)},
        {"inner_wall_line_width", fmt_fixed(p.width_inner, 2)},
        {"wall_loops", std::to_string(p.walls)},
        {"top_shell_layers", std::to_string(p.top_layers)},
        {"bottom_shell_layers", std::to_string(p.bottom_layers)},
        {"sparse_infill_density", whole(p.infill * 100) + "%"},
    };
}

// Builds a new string on each call and leaves the shared block untouched. The copy gets the A1
// mini model and bed rows when the machine is a mini, and then the sixteen rows are written over
// it. Every other row, G-code values included, stays exactly as config_block holds it.
std::string render_config_block(const Config& config) {
    // A copy, since config_block returns the shared const string, and the rewrites below change
    // this copy only.
    std::string block = config_block();
    // The same is_a1_mini test chooses the mini start and end texts below, so for a given machine
    // the block rows and those texts follow the same decision.
    if (is_a1_mini(config.machine)) {
        // These three patterns are whole fixed texts of the block and must match it byte for byte.
        // The trailing line feed here pins the match to a value that is exactly "Bambu Lab A1". If
        // one of these rows in kBlockTail is edited, the pattern stops matching and its swap is
        // skipped without any error.
        replace_all(block, "printer_model = Bambu Lab A1\n", "printer_model = Bambu Lab A1 mini\n");
        // The mini area names the same four corners as the A1 row, with 180 in place of 256 on
        // both axes.
        replace_all(block, "printable_area = 0x0,256x0,256x256,0x256", "printable_area = 0x0,180x0,180x180,0x180");
        // Nothing after "256" is part of this pattern, so a longer number that starts with those
        // digits would also be cut at that point; the block holds only "256" in this row.
        replace_all(block, "printable_height = 256", "printable_height = 180");
    }
    // make_config_rows runs once, before the loop, and each of its rows then goes through
    // set_gcode_config_value on the copy, which rewrites every match of that key.
    for (const ConfigRow& row : make_config_rows(config)) set_gcode_config_value(block, row.key, row.value);
    return block;
}

// Gives a mini the mini text only when its own start text is the built-in A1 text, either exactly
// or by still carrying the A1 header. Any other start text, and every machine that is not a mini,
// gets its own text back untouched. The result views either kMiniStart, which lives for the whole
// run, or machine.start_gcode, which stays valid only while that machine lives and its start text
// is unchanged.
std::string_view select_start_gcode(const Machine& machine) {
    const std::string& own = machine.start_gcode;
    // "machine: A1 ===" appears in the first line of the A1 text but not in kMiniStart, whose
    // header continues with " mini" after "A1 ". So a mini that already holds the mini text gets
    // its own text back. A start text that keeps the A1 header is swapped whole, and any lines
    // edited below that header are not kept.
    if (is_a1_mini(machine) && (own == a1_start_gcode() || own.find("machine: A1 ===") != std::string::npos))
        return kMiniStart;
    return own;
}

// Same choice as select_start_gcode, for the end text: a mini whose end text is the built-in A1
// text, or names the marker below, gets kMiniEnd, and every other machine gets its own text back.
// The returned view follows the same lifetime rule.
std::string_view select_end_gcode(const Machine& machine) {
    const std::string& own = machine.end_gcode;
    // This marker is a template name, not a header, and it appears in both the A1 and the mini end
    // texts. A mini that holds kMiniEnd's own text therefore gets identical text back, while any
    // other end text that uses that name, a custom one included, is replaced by kMiniEnd as a
    // whole.
    if (is_a1_mini(machine) &&
        (own == a1_end_gcode() || own.find("first_layer_center_no_wipe_tower") != std::string::npos))
        return kMiniEnd;
    return own;
}
