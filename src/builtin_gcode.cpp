// The printer maker's start, end and filament-change G-code for the Bambu Lab
// A1, carried by the built-in profile.
//
// The texts are templates: "{expr}" is an expression, "[name]" a variable
// and a whole line "{if cond}" opens a block closed by "{endif}" (optionally
// split by "{else}"). Blocks do not nest, so the tool-change flush stages,
// which only run for a real tool, repeat "next_extruder < 255 &&" in each
// condition instead of sitting inside one outer block. A bracketed variable
// takes no index, so indexed values are always written in braces. Comments
// inside the texts avoid braces and square brackets: the renderer would read
// them as template syntax.
#include "builtin_gcode.hpp"

#include <array>
#include <cstddef>

namespace {

// 476 lines, LF line ends.
constexpr std::string_view kStart = R"gcode(;===== machine: A1 =========================
;===== date: 20260513 ==================
; start sequence of the Bambu Lab A1
; heats, cleans and levels before the first layer
G392 S0 ; clog detection off while preparing
M9833.2
;M400
;M73 P1.717

;===== start to heat heatbead&hotend==========
M1002 gcode_claim_action : 2
M1002 set_filament_type:{filament_type[initial_no_support_extruder]}
M104 S140 ; preheat the nozzle, no oozing yet
M140 S[bed_temperature_initial_layer_single]

;=====avoid end stop =================
G91 ; relative moves
G380 S2 Z40 F1200
G380 S3 Z-15 F1200
G90 ; back to absolute moves
M400

;===== reset machine status =================
;M290 X39 Y39 Z8
M204 S6000 ; travel acceleration

M630 S0 P0
G91
M17 Z0.3 ; soft Z current for the end stop moves

G90
M17 X0.65 Y1.2 Z0.6
M960 S5 P1 ; logo lamp on
G90
M220 S100 ; feed rate back to 100 %
M221 S100 ; flow rate back to 100 %
M73.2 R1.0 ; remaining time factor back to 1
;M1002 set_gcode_claim_speed_level : 5

;====== cog noise reduction=================
M982.2 S1 ; cog noise reduction on
M400

M1002 gcode_claim_action : 13

G28 X ; home X first
G91
G1 Z5 F1200
G90
G0 X128 F30000
G0 Y254 F3000
G91
G1 Z-5 F1200

G1 X-28.5 F30000 ; cold wipe over the brush
G1 X-48.2 F3000
G1 X-28.5 F30000
G1 X-48.2 F3000
M400
M109 S[TEMP_TGT] ; wait for the target temperature

M17 E0.3
M83 ; relative extrusion
G1 E10 F1200 ; push the filament towards the nozzle
G1 E-0.5 F30
M400
M17 D ; extruder current back to default

G28 Z P0 T140 ; low-precision Z home
M400
M104 S{nozzle_temperature_initial_layer[initial_extruder]}

M1002 judge_flag build_plate_detect_flag
M622 J1
  G39.4
  G90
  G1 Z5 F1200
M623

;M400
;M73 P1.717

;===== prepare print temperature and material ==========
M1002 gcode_claim_action : 24

M400
;G392 S1
M211 X0 Y0 Z0
M975 S1

G90
G1 X-28.5 F30000
G1 X-48.2 F3000

; the remap block loads the first filament from the AMS
; and flushes it; without an AMS it is skipped
M620 M ; enable remap
M620 S[initial_no_support_extruder]A   ; switch material if AMS exist
    M1002 gcode_claim_action : 4
    M400
    M1002 set_filament_type:UNKNOWN
    M104 S250
    M400
    T[initial_no_support_extruder]
    G1 X-48.2 F3000
    M400

    M620.1 E F{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60} T240
    M109 S250 ; flush hot
    M106 P1 S0
    G92 E0
    G1 E50 F200 ; flush the new filament through
    M400
    M104 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}
    M1002 set_filament_type:{filament_type[initial_no_support_extruder]}
M621 S[initial_no_support_extruder]A

M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]} H300
G92 E0
G1 E50 F200 ; lower extrusion speed to avoid clog
M400
M106 P1 S178
G92 E0
G1 E5 F200
M104 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}
G92 E0
G1 E-0.5 F300

G1 X-28.5 F30000
G1 X-48.2 F3000
G1 X-28.5 F30000 ;wipe and shake
G1 X-48.2 F3000
G1 X-28.5 F30000 ;wipe and shake
G1 X-48.2 F3000
M400

;G392 S1 ; clog detection stays off while wiping
M400
M106 P1 S0
;===== prepare print temperature and material end =====

;M400
;M73 P1.717

;===== auto extrude cali skipped (no cali line) ==========
M1002 gcode_claim_action : 8
M975 S1
G90
M83
T1000
G1 X-48.2 Y0 Z10 F10000
M400
M1002 set_filament_type:UNKNOWN
M1002 judge_flag extrude_cali_flag
M622 J0 ; extrusion calibration stays off
    M983.3 F4 A0.4
M623
M1002 set_filament_type:{filament_type[initial_no_support_extruder]}
M400
;===== auto extrude cali end ========================
M104 S170 ; nozzle warm for the wipe, not oozing
M106 P1 S255 ; fan on to cool the nozzle

;M400
;M73 P1.717

M1002 gcode_claim_action : 3
;===== mech mode fast check start =====================
; checks take about a minute
; each axis is shaken at the bed centre and its
; resonance is measured for the input shaper
G1 X128 Y128 F20000 ; bed centre
G1 Z5 F1200
M400 P200
M970.3 Q1 A5 K0 O3 ; first axis check
M974 Q1 S2 P0

M970.2 Q1 K1 W58 Z0.1 ; second axis check
M974 S2

G1 X128 Y128 F20000
G1 Z5 F1200
M400 P200
M970.3 Q0 A10 K0 O1
M974 Q0 S2 P0

M970.2 Q0 K1 W78 Z0.1
M974 S2
M400

M975 S1
G1 F30000
G1 X0 Y5
G28 X ; re-home XY
M400
;===== mech mode fast check end =======================

;M400
;M73 P1.717

;===== wipe nozzle ===============================
M1002 gcode_claim_action : 14

G90
M975 S1
M106 S255 ; turn on fan (G28 has turn off fan)
M211 S ; push soft endstop status
M211 X0 Y0 Z0 ; turn off Z axis endstop

;===== remove waste by touching start =====

M104 S170 ; set temp down to heatbed acceptable

M83
G1 E-1 F500
G90
M83

M109 S170
; touch the front edge every 2 mm from X108 to X148
G0 X108 Y-0.5 F30000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X110 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X112 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X114 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X116 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X118 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X120 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X122 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X124 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X126 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X128 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X130 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X132 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X134 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X136 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X138 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X140 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X142 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X144 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X146 F10000
G380 S3 Z-5 F1200
G1 Z2 F1200
G1 X148 F10000
G380 S3 Z-5 F1200
; 21 touches done

G1 Z5 F30000
;===== remove waste by touching end =====

G1 Z10 F1200
G0 X118 Y261 F30000
G1 Z5 F1200
;M109 S{print_temp - 50} ; left disabled: the scraping runs at 140

M104 S140
G28 Z P0 T300 ; low-precision Z home
G29.2 S0 ; turn off ABL
M400
G0 Z5 F20000

G0 X128 Y261 F20000  ; move to exposed steel surface
G0 Z-1.01 F1200      ; stop the nozzle

; small circles on the steel scrape the tip clean
G91
G2 I1 J0 X2 Y0 F2000.1
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5

G90
G1 Z10 F1200

;===== brush material wipe nozzle =====
; two sets of strokes over the brush at the back edge

G90
G1 Y250 F30000
G1 X55
G1 Z1.300 F1200
G1 Y262.5 F6000
G91
G1 X-35 F30000
G1 Y-0.5
G1 X45
G1 Y-0.5
G1 X-45
G1 Y-0.5
G1 X45
G1 Y-0.5
G1 X-45
G1 Y-0.5
G1 X45
G1 Z5.000 F1200
M400

G90
G1 X30 Y250.000 F30000
G1 Z1.300 F1200
G1 Y262.5 F6000
; second set, starting from the left
G91
G1 X35 F30000
G1 Y-0.5
G1 X-45
G1 Y-0.5
G1 X45
G1 Y-0.5
G1 X-45
G1 Y-0.5
G1 X45
G1 Y-0.5
G1 X-45
G1 Z10.000 F1200
M400

;===== brush material wipe nozzle end =====

G90
;G0 X128 Y261 F20000  ; move to exposed steel surface
G1 Y250 F30000
G1 X138
G1 Y261
G0 Z-1.01 F1200      ; stop the nozzle

G91
G2 I1 J0 X2 Y0 F2000.1
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5
G2 I1 J0 X2
G2 I-0.75 J0 X-1.5

G90
G1 Z10 F1200
M106 S255 ; fan on again after the scraping
M211 R; pop softend status

;===== wipe nozzle end ================================

;M400
;M73 P1.717

;===== bed leveling ==================================
M1002 judge_flag g29_before_print_flag
; the flag is set if the user asked for levelling

G90
G1 Z5 F1200
G1 X0 Y0 F30000
G29.2 S1 ; turn on ABL

M190 S[bed_temperature_initial_layer_single]; ensure bed temp
M109 S140
M106 S0 ; turn off fan , too noisy

M622 J1
    M1002 gcode_claim_action : 1
    G29 A1 X{first_layer_print_min[0]} Y{first_layer_print_min[1]} I{first_layer_print_size[0]} J{first_layer_print_size[1]}
    M400
    M500 ; save cali data
M623
;===== bed leveling end ================================

;===== home after wipe mouth============================
; levelling homes Z itself; otherwise home now
M1002 judge_flag g29_before_print_flag
M622 J0

    M1002 gcode_claim_action : 13
    G28 ; full home when levelling did not run
    M400

M623

;===== home after wipe mouth end =======================

;M400
;M73 P1.717

G1 X108.000 Y-0.500 F30000 ; front edge
M109 S[TEMP_TGT] ; nozzle to the target temperature
G1 Z0.2 F1200
M400

;========turn off light and wait extrude temperature =============
M1002 gcode_claim_action : 0
M960 S5 P0 ; logo lamp off
M109 S[nozzle_temperature_initial_layer]

;===== for Textured PEI Plate , lower the nozzle as the nozzle was touching topmost of the texture when homing ==
;curr_bed_type={curr_bed_type}
{if curr_bed_type=="Textured PEI Plate"}
G29.1 Z{-0.02} ; for Textured PEI Plate
{endif}

M960 S1 P0 ; turn off laser
M960 S2 P0 ; turn off laser
M106 S0 ; turn off fan
M106 P2 S0 ; turn off big fan
M106 P3 S0 ; turn off chamber fan

M975 S1 ; turn on mech mode suppression
M211 X0 Y0 Z0 ; soft endstops off for the purge
M1007 S1 ; mass estimation on
;===== plate signature / purge =========================
{purge}
;===== plate signature end =============================
)gcode";

// 148 lines; kept with LF here and given CRLF line ends at compile time, so
// the source file needs no carriage returns.
constexpr std::string_view kEndLf = R"gcode(;===== date: 20260513 =====================
; end sequence of the Bambu Lab A1
G392 S0 ; clog detection off
M400 ; wait for buffer to clear
G92 E0 ; zero the extruder
G1 E-0.8 F1800 ; retract
; lift clear of the print before moving away
G1 Z{max_layer_z + 0.4} F900 ; lift Z
G1 X0 Y{first_layer_center_no_wipe_tower[1]} F18000 ; move to safe pos
G1 X-13.0 F3000 ; move to safe pos
; timelapse: the camera takes its last frames here
{if !spiral_mode && print_sequence != "by object"}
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

; bed, fans and hot end off
M140 S0 ; turn off bed
M106 S0 ; turn off fan
M106 P2 S0 ; turn off remote part cooling fan
M106 P3 S0 ; turn off chamber cooling fan

; the filament stays loaded; to unload it into the AMS
; uncomment the block below
;G1 X27 F15000 ; wipe
;M620 S255
;G1 X267 F15000
;T255
;G1 X-28.5 F18000
;G1 X-48.2 F3000
;G1 X-28.5 F18000
;G1 X-48.2 F3000
;M621 S255

M104 S0 ; turn off hotend

M400 ; wait all motion done
M17 S
M17 Z0.4 ; lower the Z current
; raise Z by 100 mm, or as high as the axis goes
{if (max_layer_z + 100.0) < 256}
    G1 Z{max_layer_z + 100.0} F600
    G1 Z{max_layer_z +98.0}
{else}
    G1 Z256 F600
    G1 Z256
{endif}
M400 P100
M400
M17 R ; restore z current

; factors back to normal for the next print
M220 S100  ; Reset feedrate magnitude
M201.2 K1.0 ; Reset acc magnitude
M73.2   R1.0 ;Reset left time magnitude
M1002 set_gcode_claim_speed_level : 0

;=====printer finish  sound=========
M17
M400 S1
; a short tune tells the user the print is done
M1006 S1
M1006 A0 B10 L100 C37 D10 M60 E37 F10 N60
M1006 A0 B10 L100 C41 D10 M60 E41 F10 N60
M1006 A0 B10 L100 C44 D10 M60 E44 F10 N60
M1006 A0 B20 L100 C49 D20 M60 E49 F20 N60
M1006 A0 B10 L100 C44 D10 M60 E44 F10 N60
M1006 A0 B30 L100 C49 D30 M60 E49 F30 N60
M1006 A0 B10 L100 C0 D10 M60 E0 F10 N60
M1006 A0 B10 L100 C42 D10 M60 E42 F10 N60
M1006 A0 B10 L100 C46 D10 M60 E46 F10 N60
M1006 A0 B20 L100 C49 D20 M60 E49 F20 N60
M1006 A0 B10 L100 C46 D10 M60 E46 F10 N60
M1006 A0 B30 L100 C51 D30 M60 E51 F30 N60
M1006 A0 B10 L100 C0 D10 M60 E0 F10 N60
M1006 A0 B10 L100 C49 D10 M60 E49 F10 N60
M1006 A0 B10 L100 C53 D10 M60 E53 F10 N60
M1006 A0 B20 L100 C56 D20 M60 E56 F20 N60
M1006 A0 B40 L100 C61 D40 M60 E61 F40 N60
M1006 W
;=====printer finish  sound=========
M400
; motors off so the plate can be taken out
M18 X Y Z


)gcode";

// 229 lines, LF line ends.
constexpr std::string_view kChange = R"gcode(;===== A1 20251031 =======================
M1007 S0
G392 S0
M620 S[next_extruder]A
M400
M204 S9000
M83
G1 Z{max_layer_z + 3.0} F1200

M106 P1 S0
M106 P2 S0
{if old_filament_temp > 142 && next_extruder < 255}
M104 S[old_filament_temp]
{endif}

G1 X267 F18000 ; the cutter

{if long_retractions_when_cut[previous_extruder]}
M620.11 S1 I[previous_extruder] E-{retraction_distances_when_cut[previous_extruder]} F1200
{else}
M620.11 S0
{endif}
M400

M620.1 E F{flush_volumetric_speeds[previous_extruder]/2.4053*60} T{flush_temperatures[previous_extruder]}
T[next_extruder]
M620.1 E F{flush_volumetric_speeds[next_extruder]/2.4053*60} L[flush_length] H[nozzle_diameter] T{flush_temperatures[next_extruder]}

G1 Y128 F9000
M400

{if next_extruder < 255 && long_retractions_when_cut[previous_extruder]}
; push back what the cut retraction pulled
M628 S1
G92 E0
G1 E{retraction_distances_when_cut[previous_extruder]} F{flush_volumetric_speeds[previous_extruder]/2.4053*60}
M400
M629 S1
{endif}

{if next_extruder < 255 && flush_length_1 > 1}
; stage 1
; FLUSH_START
M400
M1002 set_filament_type:UNKNOWN
M109 S{flush_temperatures[next_extruder]}
M106 P1 S60
{endif}
{if next_extruder < 255 && flush_length_1 > 23.7}
G1 E23.7 F{flush_volumetric_speeds[previous_extruder]/2.4053*60}
G1 E{(flush_length_1 - 23.7) * 0.02} F50
G1 E{(flush_length_1 - 23.7) * 0.23} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{(flush_length_1 - 23.7) * 0.02} F50
G1 E{(flush_length_1 - 23.7) * 0.23} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{(flush_length_1 - 23.7) * 0.02} F50
G1 E{(flush_length_1 - 23.7) * 0.23} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{(flush_length_1 - 23.7) * 0.02} F50
G1 E{(flush_length_1 - 23.7) * 0.23} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
{endif}
{if next_extruder < 255 && flush_length_1 > 1 && flush_length_1 <= 23.7}
G1 E{flush_length_1} F{flush_volumetric_speeds[previous_extruder]/2.4053*60}
{endif}
{if next_extruder < 255 && flush_length_1 > 1}
; FLUSH_END
G1 E-[old_retract_length_toolchange] F1800
G1 E[old_retract_length_toolchange] F300
M400
M1002 set_filament_type:{filament_type[next_extruder]}
{endif}

{if next_extruder < 255 && flush_length_1 > 45 && flush_length_2 > 1}
; WIPE
M400
M106 P1 S178
M400 S3
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
M400
M106 P1 S0
{endif}

{if next_extruder < 255 && flush_length_2 > 1}
; stage 2
M106 P1 S60
; FLUSH_START
G1 E{flush_length_2 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_2 * 0.02} F50
G1 E{flush_length_2 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_2 * 0.02} F50
G1 E{flush_length_2 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_2 * 0.02} F50
G1 E{flush_length_2 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_2 * 0.02} F50
G1 E{flush_length_2 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_2 * 0.02} F50
; FLUSH_END
G1 E-[new_retract_length_toolchange] F1800
G1 E[new_retract_length_toolchange] F300
{endif}

{if next_extruder < 255 && flush_length_2 > 45 && flush_length_3 > 1}
; WIPE
M400
M106 P1 S178
M400 S3
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
M400
M106 P1 S0
{endif}

{if next_extruder < 255 && flush_length_3 > 1}
; stage 3
M106 P1 S60
; FLUSH_START
G1 E{flush_length_3 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_3 * 0.02} F50
G1 E{flush_length_3 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_3 * 0.02} F50
G1 E{flush_length_3 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_3 * 0.02} F50
G1 E{flush_length_3 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_3 * 0.02} F50
G1 E{flush_length_3 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_3 * 0.02} F50
; FLUSH_END
G1 E-[new_retract_length_toolchange] F1800
G1 E[new_retract_length_toolchange] F300
{endif}

{if next_extruder < 255 && flush_length_3 > 45 && flush_length_4 > 1}
; WIPE
M400
M106 P1 S178
M400 S3
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
M400
M106 P1 S0
{endif}

{if next_extruder < 255 && flush_length_4 > 1}
; stage 4
M106 P1 S60
; FLUSH_START
G1 E{flush_length_4 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_4 * 0.02} F50
G1 E{flush_length_4 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_4 * 0.02} F50
G1 E{flush_length_4 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_4 * 0.02} F50
G1 E{flush_length_4 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_4 * 0.02} F50
G1 E{flush_length_4 * 0.18} F{flush_volumetric_speeds[next_extruder]/2.4053*60}
G1 E{flush_length_4 * 0.02} F50
; FLUSH_END
{endif}

{if next_extruder < 255}
M629
M400

M400
M106 P1 S60
M109 S[new_filament_temp]
G1 E6 F{flush_volumetric_speeds[next_extruder]/2.4053*60}
M400
G92 E0
G1 E-[new_retract_length_toolchange] F1800
M400
M106 P1 S178
M400 S3
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
G1 X-38.2 F18000
G1 X-48.2 F3000
M400
G1 Z{max_layer_z + 3.0} F3000
M106 P1 S0
{else}
G1 X[x_after_toolchange] Y[y_after_toolchange] Z[z_after_toolchange] F12000
{endif}
{if next_extruder < 255 && layer_z <= (initial_layer_print_height + 0.001)}
M204 S[initial_layer_acceleration]
{endif}
{if next_extruder < 255 && layer_z > (initial_layer_print_height + 0.001)}
M204 S[default_acceleration]
{endif}

M622.1 S0
M9833 F{outer_wall_volumetric_speed/2.4} A0.3 ; cali dynamic extrusion compensation
M1002 judge_flag filament_need_cali_flag
M622 J1
  G92 E0
  G1 E-[new_retract_length_toolchange] F1800
  M400

  M106 P1 S178
  M400 S7
  G1 X0 F18000
  G1 X-13.5 F3000
  G1 X0 F18000 ;wipe and shake
  G1 X-13.5 F3000
  G1 X0 F12000 ;wipe and shake
  G1 X-13.5 F3000
  M400
  M106 P1 S0
M623

M621 S[next_extruder]A
G392 S0
M1007 S1

)gcode";

constexpr std::size_t count_lf(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

template <std::size_t N>
constexpr std::array<char, N> with_crlf(std::string_view s) {
    std::array<char, N> out{};
    std::size_t i = 0;
    for (char c : s) {
        if (c == '\n') out[i++] = '\r';
        out[i++] = c;
    }
    return out;
}

constexpr auto kEnd = with_crlf<kEndLf.size() + count_lf(kEndLf)>(kEndLf);

}  // namespace

std::string_view a1_start_gcode() { return kStart; }
std::string_view a1_end_gcode() { return {kEnd.data(), kEnd.size()}; }
std::string_view a1_change_filament_gcode() { return kChange; }
