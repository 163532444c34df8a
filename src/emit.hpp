// The G-code emitter: turns the planned layers of one plate into one complete
// G-code file in the layout the printers' firmware expects, a header block, a
// configuration block and an executable block, and fills the statistics.
//
// Order of work: machine limits and the start template, island scheduling,
// splitting Jobs by filament tool (and grouping them by tool on a plate of
// several), the job loop with its markers and the replay of its moves that
// counts collisions with standing plastic, the end template, then the time
// estimate of the body, which rewrites the progress lines and sizes the
// header. The body is written into one growing text; the head is built apart
// and the three parts are joined once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gcode.hpp"
#include "profile.hpp"
#include "stepup.hpp"
#include "toolpath.hpp"

// One complete file for the plate. Never fails: an empty plate gives a
// complete file too. With `island_layer_time` the minimum layer time is also
// held per island: the schedule times its Jobs, and on the Jobs in print
// order hold_island_layer_times slows them and sets the waits the job loop
// dwells off the part (counted in the time estimate); the
// slicing road asks for it, the re-emission of a read G-code does not.
SliceOutput emit_gcode(const Config& config, const std::vector<Layer>& layers,
                       const Bounds& plate_box, const std::vector<Bounds>& object_boxes,
                       const std::vector<Bounds>& keep_out_boxes, const std::string& source,
                       bool island_layer_time = false);

// The filament tool of a Job's object: entry i of `object_filaments` for the
// first object box holding the centre of the Job's box (low byte), else 0.
std::uint8_t job_object_tool(const Job& job, const std::vector<Bounds>& object_boxes,
                             const std::vector<std::uint64_t>& object_filaments);

// Gives every Job one tool; a Job whose toolpaths use several tools becomes
// one Job per tool, in ascending tool order, at its place in the list.
std::vector<Job> split_jobs_by_tool(std::vector<Job> jobs, const std::vector<Bounds>& object_boxes,
                                    const std::vector<std::uint64_t>& object_filaments);

// Groups the Jobs by tool while they stay within a window above the lowest
// unprinted layer; an island never prints a layer while a lower one of its
// own waits.
std::vector<Job> order_jobs_by_tool(std::vector<Job> jobs, const std::vector<Layer>& layers,
                                    double safe_z);

// Print order of one Job's toolpaths: brim and support first, walls (outer
// first or last), solid, sparse, then the tilted slope passes (solid paths
// with their own z); within a group by tool, then nearest first from `head`,
// open paths reversed when their end is nearer.
void order_job_toolpaths(std::vector<Toolpath>& toolpaths, bool outer_wall_last, Point head);

// Leaves out the specks of one Job's toolpaths in print order: a run of paths
// that the writer prints between one retraction and the next (a travel of at
// least the filament's retract_min_travel that is no support_hop, a tool
// change, or the Job's ends)
// and that extrudes along less than about one bead width (its widest bead,
// at least 1.25 nozzle bores) would be a blob behind a retraction cycle of
// its own. Each speck's plastic widens the nearest other path of its role
// and tool (for fill, else the nearest fill or inner wall), as short fill is
// made up and within the same bound; a run with a path that has no such
// neighbour stays, unless that path is sparse infill or has no length. `from` and `from_tool` are the
// nozzle's place and tool before the Job, `height` the layer's thickness,
// `outline` the layer's outline (support_hop: a hop is no retraction).
// Returns how many toolpaths were left out; none without retraction.
std::size_t fold_specks(std::vector<Toolpath>& toolpaths, const Config& config, std::uint8_t object_tool,
                        Point from, std::uint8_t from_tool, double height, const Region* outline = nullptr);

// Whether the travel from `from` (where `previous` ended; null for none) to
// `next` is a hop between support paths, written without a retraction or a
// lift: both paths Support, at most 5 mm apart, and the travel keeps off
// `outline` (the layer's outline, when given) so no thread lands on the part.
bool support_hop(const Toolpath* previous, const Toolpath& next, Point from, const Region* outline);

// Replays the moves the job loop writes, as it writes them, on a map of the
// plastic laid so far: every move (travels, wipes and per-vertex Z included)
// is tested against what stands at that moment at its own heights, then its
// bead is laid. Counts the Jobs with a move through standing plastic: each
// ";LAYER:" line starts the next Job. This is the count the statistics and
// the collision note report.
class MoveAudit {
public:
    explicit MoveAudit(const Bounds& area) : map_(area) {}

    // Reads the complete lines of text from `from` on; returns where it stopped.
    std::size_t read(const std::string& text, std::size_t from);

    const StandingMap& map() const { return map_; }
    // Job i (in print order) drove the toolhead through standing plastic.
    bool job_hit(std::size_t i) const { return i < hits_.size() && hits_[i]; }

private:
    // The first word of each letter the replay reads, found in one pass: a
    // space, the letter, and the text up to the next space.
    static constexpr std::string_view kLetters = "XYZEIJ";
    std::array<std::string_view, 6> words_{};
    std::array<bool, 6> have_{};

    void scan_words(std::string_view l);
    bool word(char key, double& out) const;
    void line(std::string_view l);

    StandingMap map_;
    std::vector<Point> pts_;  // the current move's polyline, kept for its capacity
    Point at_;
    double z_ = 0.0;
    double half_width_ = 0.225;
    std::uint64_t job_ = 0;
    bool job_hit_ = false;
    bool relative_ = false;
    std::vector<bool> hits_;
};

// Appends the body to `out` with each placeholder remaining length
// "M73 P{p} R{mm}" replaced by seconds: R / total_length × secs, rounded.
// Other lines are kept byte for byte.
void append_progress_lines(std::string& out, std::string_view body, double total_length, double secs);
