// The slicing pipeline of one plate: the driver that takes a profile and a
// plate of meshes to finished G-code, where the printed objects are put on
// the bed (kept, centred, or laid out in rows from the printable area's
// corner) and where the layers end (uniform layers, or adaptive heights
// measured from probe cuts and snapped to the Z step).
//
// The driver runs the stages in a fixed order: layer tops, outlines and their
// repair (ms_slice), wall insets (ms_walls), then the per-layer planning from
// the bottom up and the whole-plate rules (ms_fill), and lastly the emitter.
// It fails before planning starts on an empty plate, a failed placement or
// a plate that does not fit the machine, and at any stage once a deadline
// given to it has passed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "cooling.hpp"
#include "gcode.hpp"
#include "deadline.hpp"
#include "geom.hpp"
#include "mesh.hpp"
#include "mesh_cut.hpp"
#include "midair.hpp"
#include "profile.hpp"
#include "result.hpp"
#include "structing.hpp"
#include "toolpath.hpp"

// Most layer tops a plate gets (the first layer and 20,000 more), for either
// rule: a tiny layer height must not plan without bound. The plate above the
// last top is not printed.
inline constexpr std::size_t kMaxLayerTops = 20001;

// Uniform rule: first_layer_height + k * layer_height for k = 0..n, the last
// top the first to reach the plate height. A layer height that is not a
// positive finite number gives the first layer alone.
std::vector<double> uniform_layer_tops(double plate_height, double first_layer_height,
                                       double layer_height);

// Probe spacing of the adaptive rule: the larger of print.adaptive_max and
// print.layer_height, a setting that is not a number ignored.
double adaptive_probe_spacing(const Config& config);

// Number of probes: the larger of 2 and ceil(plate_height / spacing), capped
// at kMaxLayerTops + 1.
std::size_t adaptive_probe_count(double plate_height, double spacing);

// One outline per probe number i in [first, end): the plate cut at
// (i + 0.5) * spacing for a layer `spacing` high.
std::vector<Region> cut_layers_at_mid_height(const std::vector<Mesh>& meshes,
                                             const Config& config, double spacing,
                                             std::size_t first, std::size_t end);
std::vector<Region> cut_layers_at_mid_height(const std::vector<Mesh>& meshes,
                                             const std::vector<ZRangeIndex>& indexes,
                                             const Config& config, double spacing,
                                             std::size_t first, std::size_t end);

// Adaptive rule: each layer's height from how steeply the outline shrinks
// between the two probes around it. `probes` holds probe_count outlines cut
// at `spacing`.
std::vector<double> plan_adaptive_layers(const Config& config, double plate_height,
                                         double spacing, std::size_t probe_count,
                                         const std::vector<Region>& probes);

// The layer tops of a placed plate: the uniform or the adaptive rule, as
// print.adaptive_layers chooses.
std::vector<double> plan_layer_tops(const std::vector<Mesh>& meshes,
                                    const std::vector<ZRangeIndex>& indexes,
                                    double plate_height, const Config& config);

// Moves the triangles so that the middle of their XY bounding box lies at
// (x, y) and their lowest vertex at z = 0. An empty list stays as it is.
void centre_on_plate(std::vector<Triangle>& triangles, double x, double y);

// Sets the triangles down on z = 0 when their lowest vertex lies 1e-12 mm or
// more away from it; X and Y stay.
void drop_to_bed(std::vector<Triangle>& triangles);

// XY bounding box of the triangles' vertices; for no vertices, min holds the
// largest finite number and max the most negative one.
void xy_bounds(const std::vector<Triangle>& triangles, Point& min, Point& max);

// Puts the printed objects on the bed: keep mode (print.modifier_objects not
// empty, or print.keep_xy), centre mode (one object) or row mode. Fails only
// in row mode, when an object or the arrangement does not fit.
Result<std::vector<PlacedObject>> place_objects(std::vector<Mesh> printed, const Config& config);

// An extra keep-out rectangle: min x, min y, max x, max y in mm.
using PlateBox = std::array<double, 4>;

// Angle (degrees) of the solid fills: print.solid_angle when set, else 90 for
// a plate deeper in Y than wide in X (or one whose size is not a number), 0
// otherwise. `size` is the plate's extent X, Y, Z in mm.
double choose_solid_angle(const Print& print, const std::array<double, 3>& size);

// What the planning stages of one slice found, for the notes and the
// statistics. Each stage adds to its own fields; a stage that is not part of
// this build leaves its fields at 0.
struct PlanCounters {
    std::uint64_t short_fill_runs = 0;     // fill runs given a second pass
    double makeup_mm3 = 0.0;               // make-up volume, summed
    std::uint64_t slopes = 0;              // slopes given a tilted pass
    StructingReport structing;
    std::uint64_t small_loops = 0;         // held back to the small-loop speed
    CoolingReport cooling;                 // the minimum layer time per layer
    CoolingReport island;                  // the emitter's minimum time per island layer
    HushReport hush;
    MidAirCounters midair;
    // mm, with support on: the layer of midair.overhang_z when a painted
    // blocker keeps support from it, or no support clears the part below it.
    std::optional<double> support_blocked_z;
    std::optional<double> support_no_room_z;
    // mm, with support on: the layer of midair.overhang_z when the support
    // under its wall stands a layer or more below it.
    std::optional<double> support_lower_z;
    // mm, with support on: the layer of midair.overhang_z when part of what
    // needs support there lies in air the part closes in.
    std::optional<double> support_enclosed_z;
};

// Appends the pipeline's notes to `notes` (after the emitter's own), in a
// fixed order, each only when its counts are not 0. `collisions` is the
// emitter's standing-plastic count.
void append_pipeline_notes(const PlanCounters& counters, const Config& config,
                           std::uint64_t collisions, std::vector<std::string>& notes);

// The refusal of a file whose move (SliceOutput::off_machine) leaves the
// machine or has no feed.
std::string off_machine_refusal(const std::string& move);

// Slices a whole plate; with slope mode on and collisions, slices again
// without it and keeps the run with strictly fewer collisions. Both runs
// share the deadline; past it, the slice fails with its message.
Result<SliceOutput> slice_plate(const Config& config, std::vector<Mesh> meshes,
                                const std::string& source, const std::vector<PlateBox>& extra_boxes,
                                const SliceDeadline& deadline = {});

// Slices one mesh as a one-object plate.
Result<SliceOutput> slice_object(const Config& config, Mesh mesh, const std::string& source);

// slice_plate with the pipeline run given, so tests can stand in for it.
using PipelineRun = std::function<Result<SliceOutput>(
    const Config&, std::vector<Mesh>, const std::string&, const std::vector<PlateBox>&)>;
Result<SliceOutput> slice_plate_using(const PipelineRun& run, const Config& config,
                                      std::vector<Mesh> meshes, const std::string& source,
                                      const std::vector<PlateBox>& extra_boxes);

// One run of the pipeline over a plate, given up with the deadline's message
// once it has passed: checked between stages and before each layer of the
// stages that go layer by layer.
Result<SliceOutput> run_pipeline(const Config& config, std::vector<Mesh> meshes,
                                 const std::string& source, const std::vector<PlateBox>& extra_boxes,
                                 const SliceDeadline& deadline = {});
