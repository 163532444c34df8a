// Plate text: instead of a straight purge line, the nozzle primes by printing
// a short name on a free strip at the front or back edge of the plate.
//
// Every letter of the built-in outline font is printed as its outline with one
// bead, and two rail beads along the baseline tie the letters together so the
// text peels off in one piece. The text is laid out at 100 %, 85 % or 70 % of
// its size, whichever first fits clear of the keep-out boxes, and is written
// as G-code of its own: it does not pass through the path writer, so the
// emitter adds its lengths to the writer's totals.
//
// Font units: capitals stand 1,500 units tall on the baseline y = 0; y runs
// from -480 (descenders) to 1,640. `print.plate_text_cap` millimetres make
// 1,440 units.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"

struct FontPoint {
    float x = 0.0f;  // font units
    float y = 0.0f;
};

// A closed outline; the first point is not repeated at the end. Outer outlines
// run clockwise, holes counter-clockwise.
using FontContour = std::span<const FontPoint>;

struct PlateGlyph {
    std::uint32_t code_point = 0;
    float advance = 0.0f;  // pen advance, font units
    std::span<const FontContour> contours;
};

// The glyph of a code point, or nullptr when the font has none: the font
// holds the 95 of code points 32 to 126.
const PlateGlyph* find_plate_glyph(std::uint32_t code_point);

// Pen advance of a character the font does not hold; it draws nothing.
constexpr double kMissingGlyphAdvance = 720.0;

// The text to print, or none: off, a blank `plate_text_string`, or "auto"
// with no default name. "auto" picks a name from the machine.
std::optional<std::string> select_plate_text(const Config& config);

// Where the text went, or why it did not.
struct PlateTextLayout {
    std::vector<Polyline> strokes;    // plate mm: the glyph outlines closed, then the two rails
    double factor = 1.0;              // size used: 1.0, 0.85 or 0.7
    std::optional<std::string> note;  // size or no-room note
};

// Lays the text out on the front or back strip of the plate clear of the
// keep-out boxes, each widened by 1 mm on every side (the caller passes at
// least the plate box). No strokes means no plate text; a note then says
// when it was for want of room. A text of more characters than the plate has
// bead widths across (bed x less 16 mm, over print.width_first; 4096 at
// most) is cut to that many first, with a note.
PlateTextLayout layout_plate_text(std::string_view text, const Config& config,
                                  const std::vector<Bounds>& keep_out);

std::vector<Polyline> translate_polylines(std::vector<Polyline> polylines, Point offset);

// Nearest first from (0, 0) by first points, continuing from each last point;
// ties keep list order and no polyline is reversed. Empty polylines are left
// out. The starts are kept in a grid, so the search looks only near where
// the pen stands rather than at every polyline.
std::vector<Polyline> order_paths_nearest(std::vector<Polyline> polylines);

// The plate text's G-code and what it feeds and moves.
struct PlateTextBlock {
    std::string text;                 // G-code lines joined by line feeds, no final one
    std::optional<std::string> note;  // from the layout
    double filament = 0.0;            // mm of filament fed
    double extruded = 0.0;            // mm of extruding moves
    double travel = 0.0;              // mm of travel moves
};

// Writes the ordered strokes as G-code at the first layer's height: straight
// runs and fitted arcs, every extruding line with its own feed, travel
// without retraction or lift. The block carries no note.
PlateTextBlock emit_plate_text(const Config& config, const std::vector<Polyline>& strokes);

// The whole plate text for the emitter: chosen, laid out, ordered and
// written. Its text is empty when nothing is printed; its note may still say
// why.
PlateTextBlock make_plate_text(const Config& config, const std::vector<Bounds>& keep_out);
