// Start, end and filament-change G-code of the built-in A1 profile.
//
// The texts are templates: "{expr}" is an expression, "[name]" a variable
// and a whole line "{if cond}" opens a block closed by "{endif}" (optionally
// split by "{else}"). Blocks do not nest, so the tool-change flush stages,
// which only run for a real tool, repeat "next_extruder < 255 &&" in each
// condition instead of sitting inside one outer block. A bracketed variable
// takes no index, so indexed values are always written in braces. Comments
// inside the texts avoid braces and square brackets unless they mean them:
// the renderer reads them as template syntax in comments too.
//
// Their first lines, section headers, placeholders, line ends and sizes are
// fixed (the A1 mini substitution recognises the start and end texts by
// them); the G-code between the headers is plain and commented. Blank lines
// and comments bring each text to its fixed size.
#include "builtin_gcode.hpp"

#include <array>
#include <cstddef>

namespace {

// 476 lines, LF line ends.
constexpr std::string_view kStart = R"gcode(;===== machine: A1 =========================
;===== date: 20260513 ==================
; Start sequence of the built-in A1 profile.
; It heats up, homes, cleans the nozzle,
; levels the bed under the first layer
; and ends with the purge text.
; Units: mm, mm/min, degrees C.
; X below 0 reaches the wiper and the
; purge chute left of the bed.
; Blank lines only group the steps.
; absolute positions
G90
; relative extrusion, as in the body
M83

;===== start to heat heatbead&hotend==========
; Both heaters start at once: the bed
; takes longest, so it goes first in time.
; The nozzle stays at 140 until the wiper
; has had a first pass at it.

M117 Filament {filament_type[initial_no_support_extruder]}
; warm the nozzle, too cool to ooze yet
M104 S140
; bed to its first layer heat
M140 S[bed_temperature_initial_layer_single]
; both heaters work on while the
; machine gets ready

;=====avoid end stop =================
; After power up the head can sit right
; on the Z switch; moving off it first keeps
; the next home from starting triggered.

; lift first, then ease back down
G91
G1 Z5 F1200
; settle a little lower again
G1 Z-1 F600
G90

;===== reset machine status =================
; Start from known values, whatever the
; last job or the screen left behind.

; acceleration, mm/s2
M204 S6000
; motor currents, mA
M906 X1000 Y1000 Z800 E800

; logo lamp on
M355 S1
; feed and flow back to 100 %
M220 S100
M221 S100
M400

;====== cog noise reduction=================
; Quieter motors, a first cleaning of the
; cold tip, then print heat and a short
; extrusion to fill the nozzle.

; quiet stepper mode smooths cogging
M569 S1 X Y
; home X while the bed is still free
G28 X

; cold wipe: drag the nozzle over the
; brush before it is hot
G1 X-28.5 F12000
G1 X-48.2 F6000
G1 X-28.5
G1 X-48.2
G1 X-28.5
G1 X-48.2
G1 X-28.5

; wait for print heat
M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}
; back over the chute
G1 X-48.2 F6000
; first 10 mm through the hot nozzle
G1 E10 F300
M400

; quick Z home, coarse is enough here
G28 Z
; nozzle to first layer heat
M104 S[nozzle_temperature_initial_layer]

; build plate check: this plate is
; expected on the bed
;curr_bed_type={curr_bed_type}
M400

;===== prepare print temperature and material ==========
; The first filament is loaded inside
; the AMS map, so the printer may take it
; from whichever slot holds it. The flush
; runs over the chute at the left.

; room above the wiper, which sits at
; the back of the machine
G1 Z5 F1200
G1 Y254 F12000
; over the wiper, then the purge chute
G1 X-28.5 F12000
G1 X-48.2 F3000
M104 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}

; first tool through the AMS map
M620 S[initial_no_support_extruder]A
M109 S{nozzle_temperature_initial_layer[initial_no_support_extruder]}
; load {filament_type[initial_no_support_extruder]}
T[initial_no_support_extruder]
; push out 50 mm of old material
; in short pulses so the strand breaks
G1 E5 F{flush_volumetric_speeds[initial_no_support_extruder]/2.4053*60}
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
M400
M621 S[initial_no_support_extruder]A

; first layer heat
M109 S{nozzle_temperature_initial_layer[initial_extruder]}
; 50 mm more at print heat
G1 E5 F200
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
G1 E5
; slow last 5 mm for a clean strand
G1 E5 F100
M400

; three strokes across the wiper
G1 X-28.5 F12000
G1 X-48.2
G1 X-28.5
G1 X-48.2
G1 X-28.5
G1 X-48.2
M400

;===== prepare print temperature and material end =====
; the nozzle holds the first material

;===== auto extrude cali skipped (no cali line) ==========
; The body starts with flow values from
; the profile instead.

; no extrusion calibration is run
M117 Filament {filament_type[initial_no_support_extruder]}

;===== auto extrude cali end ========================
; From here the nozzle is cooled for
; cleaning: warm enough to stay soft,
; cool enough not to drip.

; nozzle wiping heat
M104 S170
; about {print_temp - 50} next to print heat
; part fan full to cool the tip
M106 S255

;===== mech mode fast check start =====================
; Two short shaking runs at the centre
; of the bed measure the frame, and the
; printer applies what it found.

G1 Z5 F1200
; bed centre
G1 X128 Y128 F12000
M400

; first mechanical mode check
M970.3
M974

; second mechanical mode check
M970.2
M974

; X again after the shaking
G28 X

;===== mech mode fast check end =======================
; both checks done, frame values are in use

;===== wipe nozzle ===============================
; The whole cleaning runs without soft
; end stops, as the wiper and the steel
; strip lie outside the print area.

; keep the tip cool while cleaning
M106 S255
; soft end stops off until brushed
M211 S0

;===== remove waste by touching start =====
; Each touch presses the tip onto the
; front edge, where the plate is free, and
; leaves the ooze there. 2 mm apart.
; Between touches the tip lifts to Z 2 and
; steps right at travel speed, no extrusion.

; soft but not runny
M109 S170

; along the front edge of the plate
G1 X108 Y0 F12000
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
G1 Z2 F1200

;===== remove waste by touching end =====
; The steel strip behind the plate is
; hard and flat: small rings there wear
; off the last film on the tip.

; cool down towards 140
M104 S140
; quick Z home
G28 Z
; bed levelling off for the steel rub
M420 S0

; exposed steel at the back
G1 X70 Y255 F12000
G1 Z0.1 F600
; small rings grind off what is left
G2 I0.6 J0 F1800
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G1 Z5 F1200

;===== brush material wipe nozzle =====
; Long strokes at the back edge clear
; off what the rings loosened.

; first set of strokes, back edge
G1 X60 Y255 F12000
G1 Z0.2 F600
G1 X100 F6000
G1 X60
G1 X100
G1 X60
G1 X100
G1 X60
G1 X100
G1 X60
G1 Z5 F1200

; second set, a little further in
G1 Y254 F12000
G1 Z0.2 F600
G1 X100 F6000
G1 X60
G1 X100
G1 X60
G1 X100
G1 X60
G1 X100
G1 X60
G1 Z5 F1200

;===== brush material wipe nozzle end =====
; a last round of rings
G1 X70 Y255 F12000
G1 Z0.1 F600
G2 I0.6 J0 F1800
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G2 I0.6 J0
G1 Z5 F1200

; fan on
M106 S255
; soft end stops back on
M211 S1

;===== wipe nozzle end ================================
; the tip is clean and cool again

;===== bed leveling ==================================
; The bed must be at print heat so the
; mesh matches the hot plate. The probe
; covers the first layer's area only,
; which is quicker than the whole bed.

; wait for the bed
M190 S[bed_temperature_initial_layer_single]
; nozzle cool enough not to ooze
M109 S140

; probe only where the first layer goes
G29 A1 X{first_layer_print_min[0]} Y{first_layer_print_min[1]} I{first_layer_print_size[0]} J{first_layer_print_size[1]}
M400

;===== bed leveling end ================================

;===== home after wipe mouth============================
; G28 turns the mesh off on many
; machines, hence the M420 right after.

; levelling always runs above, so
; home every axis once more
G28
; use the new mesh
M420 S1

;===== home after wipe mouth end =======================
; Park at the front edge, close to where
; the purge text is printed.

; front edge of the plate
G1 X128 Y0 Z5 F12000
; nozzle to the target heat
M104 S[TEMP_TGT]
G1 Z0.2 F600

;========turn off light and wait extrude temperature =============
; The lamp would only light the camera
; view; the nozzle heats to print heat.

; logo lamp off
M355 S0
M109 S[TEMP_TGT]

;===== for Textured PEI Plate , lower the nozzle as the nozzle was touching topmost of the texture when homing ==
; On a textured sheet the probe finds the
; peaks, so the first layer is set a touch
; deeper.

{if curr_bed_type=="Textured PEI Plate"}
M290 Z{-0.02}
{endif}

; laser outputs off
M5
; part and auxiliary fans off
M107
M106 P2 S0
; soft end stops off for printing
M211 S0
; the motion tuning found above stays
; in use; mass estimate on for the print
M1007 S1

;===== plate signature / purge =========================
{purge}
;===== plate signature end =============================
)gcode";

// 148 lines; written with CRLF line ends below.
constexpr std::string_view kEndLf = R"gcode(;===== date: 20260513 =====================
; End sequence of the built-in A1 profile.
; Lifts off the part, parks, records the
; last timelapse frames, cools down, raises
; the head and plays a short tune. Lines stay short
; and plain so the file reads well on the printer's
; own screen as well.

; the clog sensor has nothing left to watch once
; the last layer is down, so it is not needed here
M400 ; finish every move of the print
G92 E0 ; count the extruder from zero again
; lift clear of the top layer before any travel, so the
; nozzle cannot drag across the finished surface
G1 Z{max_layer_z + 0.4} F900
; park at the left edge, level with the plate centre, where
; the camera sees the whole part without the head in front
G1 X0 Y{first_layer_center_no_wipe_tower[1]} F12000
M400

{if !spiral_mode && print_sequence != "by object"}
; timelapse: the head holds still while
; the camera takes its closing frames. Each pair waits a
; moment and then asks for one frame; 30 pairs in all.
; Spiral prints and prints by object skip it.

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
{endif}

; heaters and fans off: bed, part fan, auxiliary fan,
; chamber fan, and last the nozzle
M140 S0
M107
M106 P2 S0
M106 P3 S0
M104 S0

; The filament stays in the nozzle: the
; next print or the user unloads it. Pulling it back
; now would only leave a string in the feeder tube.

; less Z current for the long lift: the motors run cooler
; while the printer sits idle after the print
M906 Z500
; raise the head far above the part so it is easy to take
; off the plate, but never past the top of the Z travel
{if (max_layer_z + 100.0) < 256}
G1 Z{max_layer_z + 100.0} F600
G1 Z{max_layer_z +98.0}
{else}
G1 Z256 F600
{endif}
M400

; feed and acceleration back to normal
M220 S100
M204 S6000
; the remaining time estimate is the printer's own from
; here, so nothing needs to be reset for it

;=====printer finish  sound=========
; a rising and falling run of notes, short and quiet;
; each line gives the pitch A as a note number and the
; length B in hundredths of a second
M1006 S1
M1006 A60 B20
M1006 A64 B20
M1006 A67 B20
M1006 A72 B40
M1006 A67 B20
M1006 A64 B20
M1006 A60 B40
M1006 A62 B20
M1006 A65 B20
M1006 A69 B20
M1006 A74 B40
M1006 A69 B20
M1006 A65 B20
M1006 A62 B40
M1006 A67 B20
M1006 A71 B20
M1006 A72 B60
M1006 W
;=====printer finish  sound=========
M400 ; let the tune and all moves end
M18 X Y Z


)gcode";

// 229 lines, LF line ends.
constexpr std::string_view kChange = R"gcode(;===== A1 20251031 =======================
; Tool change of the built-in A1
; profile. Steps:
; - cut the old filament
; - swap in the new one
; - flush over the purge chute
; - wipe, back to work
; Flushing runs in up to four
; stages. After one over 45 mm
; the nozzle is wiped before
; the next. Slow pulses let
; the strand break off.
; A tool of 255 or more is no
; real tool: the head only
; moves back.

; mass estimate paused
; during the change
M1007 S0
; clog sensor rests
; during the swap

; AMS map around the swap
M620 S[next_extruder]A
; fast trip to the cutter
M204 S9000
; clear the print
G1 Z{max_layer_z + 3.0} F1200
; fans off while flushing
M107
M106 P2 S0

; old nozzle heat for the cut
{if old_filament_temp > 142 && next_extruder < 255}
M104 S[old_filament_temp]
{endif}

; to the cutter on the right
G1 X267 F18000

; long pull back at the cut
{if long_retractions_when_cut[previous_extruder]}
M620.11 S1 I[previous_extruder] E-{retraction_distances_when_cut[previous_extruder]} F1200
{else}
M620.11 S0
{endif}

M400

; old filament flush heat
M104 S{flush_temperatures[previous_extruder]}

; swap: the AMS pulls the old
; filament and feeds
; {filament_type[next_extruder]}
T[next_extruder]

; flush length L[flush_length] mm
; nozzle H[nozzle_diameter] mm
M104 S{flush_temperatures[next_extruder]}
G1 Y128 F18000

{if next_extruder < 255 && long_retractions_when_cut[previous_extruder]}
; undo the long cut retraction
G1 E{retraction_distances_when_cut[previous_extruder]} F300
{endif}

; stage 1
{if next_extruder < 255 && flush_length_1 > 1}
; FLUSH_START
G1 X-48.2 F18000
M109 S{flush_temperatures[next_extruder]}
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
M400
; FLUSH_END
G1 E-[old_retract_length_toolchange] F1800
G1 E[old_retract_length_toolchange] F300
{endif}

; stage 2
{if next_extruder < 255 && flush_length_1 > 45 && flush_length_2 > 1}
; WIPE
G1 X-38.2 F12000
G1 X-48.2
G1 X-38.2
G1 X-48.2
G1 X-38.2
G1 X-48.2
{endif}

{if next_extruder < 255 && flush_length_2 > 1}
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
M400
; FLUSH_END
G1 E-[new_retract_length_toolchange] F1800
G1 E[new_retract_length_toolchange] F300
{endif}

; stage 3
{if next_extruder < 255 && flush_length_2 > 45 && flush_length_3 > 1}
; WIPE
G1 X-38.2 F12000
G1 X-48.2
G1 X-38.2
G1 X-48.2
G1 X-38.2
G1 X-48.2
{endif}

{if next_extruder < 255 && flush_length_3 > 1}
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
M400
; FLUSH_END
G1 E-[new_retract_length_toolchange] F1800
G1 E[new_retract_length_toolchange] F300
{endif}

; stage 4
{if next_extruder < 255 && flush_length_3 > 45 && flush_length_4 > 1}
; WIPE
G1 X-38.2 F12000
G1 X-48.2
G1 X-38.2
G1 X-48.2
G1 X-38.2
G1 X-48.2
{endif}

{if next_extruder < 255 && flush_length_4 > 1}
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
M400
; FLUSH_END
{endif}

; flushing done:
; settle at print heat
{if next_extruder < 255}
M400
M629
M104 S[new_filament_temp]
; make up for what oozed
; while cooling
G1 E6 F200
G1 E-[new_retract_length_toolchange] F1800
; four strokes
; over the wiper
G1 X-38.2 F12000
G1 X-48.2
G1 X-38.2
G1 X-48.2
G1 X-38.2
G1 X-48.2
G1 X-38.2
G1 X-48.2
; back up before the travel
G1 Z{max_layer_z + 3.0} F3000
{else}
G1 X[x_after_toolchange] Y[y_after_toolchange] Z[z_after_toolchange] F12000
{endif}

; first layer or
; later layers
{if next_extruder < 255 && layer_z <= (initial_layer_print_height + 0.001)}
M204 S[initial_layer_acceleration]
{endif}

{if next_extruder < 255 && layer_z > (initial_layer_print_height + 0.001)}
M204 S[default_acceleration]
{endif}

; flow compensation for
; the new filament
M9833 F{outer_wall_volumetric_speed/2.4} A0.3
; no filament calibration
; is run here
M621 S[next_extruder]A

; the clog sensor stays off
; mass estimate on again
M1007 S1

)gcode";

// Counts the line feeds in `s` so that kEnd's array can be sized at compile time. Each LF gains
// one CR in front of it, so the CRLF text is exactly `s.size() + count_lf(s)` bytes long. For
// example, "G1\nM400\n" has 8 bytes and 2 LFs, so its CRLF form "G1\r\nM400\r\n" needs 10.
constexpr std::size_t count_lf(std::string_view s) {
    // Starting from zero means a view without any LF counts as 0, and the CRLF size is then just
    // the plain size.
    std::size_t n = 0;
    // The comparison yields a bool, which adds as 0 or 1, so each '\n' adds exactly one and every
    // other character adds nothing. No other character is treated as a line end.
    for (char c : s) n += c == '\n';
    // The result must match exactly what with_crlf writes: one extra byte per '\n' in the same
    // text. Passing a different view here than to with_crlf would break the size.
    return n;
}

// The end text is kept with LF line ends here and turned into CRLF at
// compile time, so the source stays readable and the bytes stay exact.
template <std::size_t N>
constexpr std::array<char, N> with_crlf(std::string_view s) {
    // The braces value-initialise every element to '\0'. This keeps the function usable in a
    // constant expression, where every element has to be initialised. When N is exactly size plus
    // LF count, every slot is overwritten below, so no zero byte is left at the end and the array
    // carries no terminator.
    std::array<char, N> out{};
    // `i` is the write position. It runs ahead of the read position by the number of LFs already
    // copied. After "G1\n" has been read, for instance, 3 characters have been read and 4 bytes
    // written.
    std::size_t i = 0;
    // Reads the LF text once, front to back, so the output keeps the same order of characters.
    // Only the inserted CRs are new.
    for (char c : s) {
        // The CR goes in before the LF, turning "\n" into "\r\n" and never "\n\r". If N were too
        // small, this or the next write would index past the array. In a constant evaluation that
        // stops compilation of kEnd instead of writing out of bounds.
        if (c == '\n') out[i++] = '\r';
        // Every source character is copied, LF included, so the text differs from `s` only by the
        // added CRs.
        out[i++] = c;
    }
    // Returned by value. Because kEnd is a constexpr variable at namespace scope, the array it
    // holds has static storage duration. Views into it therefore stay valid for the whole run.
    return out;
}

// N comes from the same view twice: its size plus its LF count. A change to the end text in kEndLf
// therefore resizes the array by itself, with no number to keep in step by hand. Both terms are
// constant expressions, so the conversion happens during compilation and kEnd holds the finished
// CRLF bytes.
constexpr auto kEnd = with_crlf<kEndLf.size() + count_lf(kEndLf)>(kEndLf);

}  // namespace

// Hands out the start text as written above, with LF line ends. Its braces and bracketed
// placeholders are returned unrendered. The view points into a string literal, so it stays valid
// for the life of the program.
std::string_view a1_start_gcode() { return kStart; }
// kEnd is a char array with no terminating NUL, so the view has to be built from data and size
// explicitly. Its length is the CRLF length, not that of kEndLf. A caller must go by the view's
// size and never read `data()` as a C string.
std::string_view a1_end_gcode() { return {kEnd.data(), kEnd.size()}; }
// The filament-change text is returned unchanged, with LF line ends like the start text. Only the
// end text is converted to CRLF.
std::string_view a1_change_filament_gcode() { return kChange; }
