// Seaport: the parts of a plate printed one after another. Each part is
// printed alone near the front edge of the plate; then the toolhead's body
// shell or fan duct shoves it off the front, the plate and nozzle are brought
// back to printing temperature, and the next part starts where the plate is
// free again.
//
// slice_seaport_plate places the parts, refuses plates the toolhead cannot
// clear safely, slices every part on its own and joins their G-code with the
// eject and reheat blocks written here. The blocks are plain text builders:
// they read the profile and never fail.
#pragma once

#include <string>
#include <vector>

#include "gcode.hpp"
#include "mesh.hpp"
#include "profile.hpp"
#include "result.hpp"

// How one finished part is pushed off the plate. Y grows away from the front
// edge (y = 0), so the push runs towards smaller y.
struct ShovePlan {
    std::string contact;        // what pushes: "body shell" or "fan duct"
    double nozzle_z = 0.6;      // mm, nozzle height during the push
    double contact_z = 0.0;     // mm above the bed where the contact meets the part
    double x = 0.0;             // mm, middle of the part's box
    double y_start = 0.0;       // mm, nozzle y before the push, behind the part
    double y_end = 0.0;         // mm, nozzle y at the end of the push
    double shove = 0.0;         // mm the part travels to clear the plate
};

// The block that lets a finished part of height `height` (mm) go, pushes it
// off the plate, wipes the nozzle cold and ends with the reheat block. It
// beeps at most 100 times, whatever seaport_beep says.
std::string emit_seaport_eject(const Config& config, const ShovePlan& plan, double height);

// Back to first-layer temperatures, a purge over the chute and the fan, ready
// for the next part; `height` is the finished part's height in mm.
std::string emit_seaport_reheat(const Config& config, double height);

// Slices the plate part after part, each moved onto its place near the front
// edge. A plate of fewer than two parts is sliced as an ordinary plate. Fails
// with "object N: ..." when the toolhead cannot push part N off safely, or
// with the slicer's own error.
Result<SliceOutput> slice_seaport_plate(const Config& config, std::vector<Mesh> plate,
                                        const std::string& source);
