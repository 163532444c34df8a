// G-code read-back; see replicate.hpp. The text is read in one pass, lines
// and words in place; the run being read and the points of one move live in
// buffers that are reused from line to line.
#include "replicate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "cooling.hpp"
#include "emit.hpp"
#include "pipeline.hpp"
#include "sim.hpp"
#include "text.hpp"

namespace {

// Arcs are flattened so that no chord strays further from the circle.
constexpr double kChordError = 0.005;  // mm
constexpr int kMaxArcPieces = 4096;

// The point budget of one read-back: this many points for any file, and one
// more for every kBytesPerPoint bytes of it.
constexpr std::uint64_t kPointFloor = 1'000'000;
constexpr std::uint64_t kBytesPerPoint = 2;

// Runs printed this close together in Z share a layer.
constexpr double kSameLayer = 1e-6;  // mm
// A layer that simplifying shortens by more than this share is named in a note.
constexpr double kMostLost = 0.01;
// A path whose ends lie closer than this is a loop.
constexpr double kClosedGap = 0.08;  // mm

// Names written by this slicer and by the common dialects of others, byte for
// byte. Unknown names, the empty one included, go by shape.
Role role_from_feature(std::string_view name, bool closed) {
    struct Entry {
        std::string_view name;
        Role role;
    };
    static constexpr Entry kRoles[] = {
        {"Outer wall", Role::Outer},         {"Outer Wall", Role::Outer},
        {"WALL-OUTER", Role::Outer},         {"Inner wall", Role::Inner},
        {"Inner Wall", Role::Inner},         {"WALL-INNER", Role::Inner},
        {"Overhang wall", Role::Inner},      {"Top surface", Role::Top},
        {"SKIN", Role::Top},                 {"Bottom surface", Role::Bottom},
        {"Sparse infill", Role::Sparse},     {"FILL", Role::Sparse},
        {"Internal solid infill", Role::Solid}, {"Bridge", Role::Solid},
        {"Bridge infill", Role::Solid},      {"Gap infill", Role::Solid},
        {"Brim", Role::Brim},                {"Skirt", Role::Brim},
        {"SKIRT", Role::Brim},               {"Support", Role::Support},
        {"SUPPORT", Role::Support},          {"Tree support", Role::Support},
        {"Support infill", Role::Support},
    };
    for (const Entry& e : kRoles)
        if (e.name == name) return e.role;
    return closed ? Role::Inner : Role::Solid;
}

// The layer within kSameLayer of z, the first one read when several are;
// else a new one.
ReadLayer& find_or_add_layer(ReadLayers& layers, double z) {
    std::size_t best = layers.list.size();
    for (auto it = layers.by_z.lower_bound(z - kSameLayer);
         it != layers.by_z.end() && it->first <= z + kSameLayer; ++it)
        if (std::fabs(z - it->first) < kSameLayer) best = std::min(best, it->second);
    if (best == layers.list.size()) {
        layers.list.push_back(ReadLayer{z, 0.0, {}, layers.line});
        layers.by_z.emplace(z, best);
    }
    return layers.list[best];
}

// The bead width that carries the fed filament over the length: a rectangle
// with half-round ends, `t` high.
double bead_width(const Config& config, double e_total, double length, double t) {
    const double r = config.filament.diameter / 2;
    const double area = std::numbers::pi * r * r * (e_total / length) /
                        std::max(config.filament.flow_ratio, 1e-6);
    double width = (area - std::numbers::pi * (t / 2) * (t / 2)) / std::max(t, 1e-6) + t;
    // When the bounds cross the upper one wins; a NaN lands on a bound.
    const double lo = 0.6 * config.machine.nozzle;
    const double hi = 3.0 * config.machine.nozzle;
    if (!(width >= lo)) width = lo;
    if (!(width <= hi)) width = hi;
    return width;
}

// The first number after `letter` in the line, as read_gcode_word reads it,
// and with an exponent ("X1.05e2" is 105) when a lower-case "e" and digits
// follow the number: writers that print numbers with printf's %g write
// exponents so. An upper-case "E" there stays the filament word it is.
std::optional<double> read_word(std::string_view line, char letter) {
    for (std::size_t i = line.find(letter); i != std::string_view::npos; i = line.find(letter, i + 1)) {
        std::size_t k = i + 1;
        const bool negative = k < line.size() && line[k] == '-';
        if (k < line.size() && (line[k] == '-' || line[k] == '+')) ++k;
        const std::size_t begin = k;
        while (k < line.size() && ((line[k] >= '0' && line[k] <= '9') || line[k] == '.')) ++k;
        if (k == begin) continue;
        std::size_t x = k + 1;
        if (x < line.size() && (line[x] == '-' || line[x] == '+')) ++x;
        const bool exponent = k < line.size() && line[k] == 'e' && x < line.size() && line[x] >= '0' && line[x] <= '9';
        if (!exponent) {
            if (auto v = read_gcode_word(line.substr(i), letter)) return v;
            continue;
        }
        while (x < line.size() && line[x] >= '0' && line[x] <= '9') ++x;
        // from_chars takes no "+" before the exponent's digits.
        std::string run(line.substr(begin, k - begin));
        run += 'e';
        run.append(line.substr(line[k + 1] == '+' ? k + 2 : k + 1, x - (line[k + 1] == '+' ? k + 2 : k + 1)));
        double v = 0.0;
        const auto r = std::from_chars(run.data(), run.data() + run.size(), v);
        if (r.ptr != run.data() + run.size()) continue;
        if (r.ec == std::errc::result_out_of_range)
            v = line[k + 1] == '-' ? 0.0 : std::numeric_limits<double>::infinity();
        else if (r.ec != std::errc())
            continue;
        return negative ? -v : v;
    }
    return std::nullopt;
}

// What the reader carries from line to line.
struct ReaderState {
    Point position;
    double z = 0.0;
    // "G92 X.. Y.. Z..": what the file calls a position from there on, less
    // where the nozzle really is. The moves after it are shifted back.
    Point shift;
    double z_shift = 0.0;
    bool z_known = false;          // a Z word (or G92 Z) seen
    std::uint64_t no_z_line = 0;   // the first kept extruding move before any Z
    // The file's own block and layer marks, for telling a file cut short.
    bool block_start = false;      // "; EXECUTABLE_BLOCK_START" seen
    bool block_end = false;        // "; EXECUTABLE_BLOCK_END" seen
    std::uint64_t layer_marks = 0;
    std::uint64_t total_layers = 0;  // "; total layer number: N", 0 when not given
    std::uint64_t last_line = 0;
    double e_position = 0.0;
    bool absolute_e = false;
    std::string feature;
    // The feature in force when the run began. Writers put a path's feature
    // comment before the travel to it, so by the time that travel ends the
    // previous run the name already belongs to the next path.
    std::string run_feature;
    std::vector<RunPoint> run;
    std::vector<Point> move_points;  // the points of the current move
    // False while the start sequence primes the nozzle: in a file that marks
    // its layers, until the first marker.
    bool printing = true;
    // Inside one of our own helix blocks ("; HELIX island N a -> b"), the
    // height its loops climb to: they rise along their length, and belong
    // to the layer they finish at rather than to a sliver per move.
    std::optional<double> helix_top;
    // The block's island and start height, and how its loops meet the
    // plastic under them: the emitter starts a run's first loop half its rise
    // up and feeds its first two loops for the gap under them, which here is
    // read back as the bead a steady loop would have fed.
    std::size_t helix_island = 0;
    double helix_start = 0.0;
    bool helix_settled = false;  // its first extruding move seen
    int helix_ramp = 0;          // 0 steady, 1 a run's first loop, 2 its second
    double under_rise = 0.0;     // second loop: the first loop's rise and lift
    double under_lift = 0.0;
    // Per island, the top, rise and lift of its last block that began lifted.
    std::unordered_map<std::size_t, std::array<double, 3>> lifted;
    std::uint64_t points = 0;  // points of extruding moves so far
    std::uint64_t budget = 0;
    bool over_budget = false;
    std::uint64_t line_number = 0;   // of the line being read, from 1
    std::uint64_t outside_line = 0;  // the first extruding move off the machine
    std::string outside;
};

// Notes the first extruding move that leaves the machine: a nozzle below the
// plate, beyond the bed or above the build height. Runs that are dropped
// anyway (start and end sequences, the plate text) are not checked.
void check_inside_machine(const Config& config, ReaderState& st, double z,
                          const std::vector<Point>& points) {
    const std::string_view feature = st.run.empty() ? st.feature : st.run_feature;
    if (feature == "Custom" || feature == "Plate text") return;
    if (!st.z_known && st.no_z_line == 0) st.no_z_line = st.line_number;
    if (st.outside_line != 0) return;
    const Machine& m = config.machine;
    std::string what;
    if (auto z_off = find_z_off_machine(m, z)) {
        what = "extrudes at " + *z_off;
    } else {
        std::optional<Point> off;
        if (st.run.empty() && !is_on_bed(m, st.position)) off = st.position;
        for (const Point& p : points)
            if (!off && !is_on_bed(m, p)) off = p;
        if (!off) return;
        what = "extrudes at " + describe_off_bed(m, *off);
    }
    st.outside_line = st.line_number;
    st.outside = std::move(what);
}

// A comment that opens a layer in this slicer's files or the common dialects
// of others.
bool is_layer_marker(std::string_view line) {
    return line.starts_with(";LAYER:") || line == ";LAYER_CHANGE" || line == "; CHANGE_LAYER" ||
           line.starts_with("; layer num/total_layer_count:");
}

// The top of a helix block opened by this comment, when it is one.
std::optional<double> helix_top_of(std::string_view line) {
    if (!line.starts_with("; HELIX island ")) return std::nullopt;
    const std::size_t arrow = line.find(" -> ");
    double top = 0;
    if (arrow == std::string_view::npos || !parse_double(trim_ws(line.substr(arrow + 4)), top))
        return std::nullopt;
    return top;
}

// The island and start of a helix block opened by this comment.
bool helix_island_and_start(std::string_view line, std::size_t& island, double& start) {
    if (!line.starts_with("; HELIX island ")) return false;
    const std::string_view rest = line.substr(15);
    const std::size_t gap = rest.find(' ');
    const std::size_t arrow = rest.find(" -> ");
    if (gap == std::string_view::npos || arrow == std::string_view::npos || arrow < gap) return false;
    double value = 0;
    if (!parse_double(trim_ws(rest.substr(0, gap)), value) || !(value >= 0) || value > 1e15) return false;
    island = static_cast<std::size_t>(value);
    return parse_double(trim_ws(rest.substr(gap + 1, arrow - gap - 1)), start);
}

// Cross-section of a bead `w` wide and `t` high (rectangle with half-round ends).
double bead_area(double w, double t) { return (w - t) * t + std::numbers::pi * t * t / 4; }

// The amount a steady helix loop would have fed for a move of a ramped one
// from z0 to z1 over `length`.
double steady_amount(const Config& config, const ReaderState& st, double amount, double length, double z0,
                     double z1) {
    if (st.helix_ramp == 0 || !st.helix_top) return amount;
    const double rise = *st.helix_top - st.helix_start;
    if (!(rise > 1e-6)) return amount;
    const double mid = (z0 + z1) / 2;
    double under = st.helix_start;
    if (st.helix_ramp == 2) {
        const double t = std::clamp((mid - st.helix_start) / rise, 0.0, 1.0);
        under = st.helix_start - st.under_rise + st.under_lift + t * (st.under_rise - st.under_lift);
    }
    const double bead = mid - under;
    if (!(bead > 0.01) || !(bead < rise)) return amount;
    const double w = bead_width(config, amount, length, bead);
    return amount * bead_area(w, rise) / std::max(bead_area(w, bead), 1e-12);
}

// The height a run read now belongs to.
double run_z(const ReaderState& st) { return st.helix_top.value_or(st.z); }

// The points of a G2 (clockwise) or G3 arc from `from` to `to` about
// from + (i, j); the last lies on the circle at the end angle.
void flatten_arc(Point from, Point to, double i, double j, bool clockwise,
                 std::vector<Point>& out) {
    const double r = std::hypot(i, j);
    if (r < 1e-6) {
        out.push_back(to);
        return;
    }
    const Point c{from.x + i, from.y + j};
    const double a0 = std::atan2(from.y - c.y, from.x - c.x);
    const double sweep = arc_sweep(from, to, c, clockwise);
    const double step = 2.0 * std::max(std::acos(1.0 - std::min(kChordError / r, 0.5)), 0.001);
    const double pieces = std::ceil(std::fabs(sweep) / step);
    int n = 1;
    if (pieces > kMaxArcPieces) n = kMaxArcPieces;
    else if (pieces > 1.0) n = static_cast<int>(pieces);
    for (int k = 1; k <= n; ++k) {
        const double a = a0 + sweep * k / n;
        out.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
}

void read_move(const Config& config, std::string_view line, ReaderState& st, ReadLayers& layers) {
    line = line.substr(0, line.find(';'));
    const std::optional<double> x = read_word(line, 'X');
    const std::optional<double> y = read_word(line, 'Y');
    const std::optional<double> z_word = read_word(line, 'Z');
    const Point target{x ? *x + st.shift.x : st.position.x, y ? *y + st.shift.y : st.position.y};
    const double z = z_word ? *z_word + st.z_shift : st.z;
    if (z_word) st.z_known = true;
    double amount = 0.0;
    if (auto e = read_word(line, 'E')) {
        if (st.absolute_e) {
            amount = *e - st.e_position;
            st.e_position = *e;
        } else {
            amount = *e;
        }
    }

    // Only extruding moves need their points: any other move ends the run
    // whatever its shape, so a travel arc is never flattened.
    std::vector<Point>& points = st.move_points;
    points.clear();
    const bool extruding = amount > 1e-9 && st.printing;
    if (line[1] == '0' || line[1] == '1') {
        if (std::fabs(target.x - st.position.x) > 1e-9 || std::fabs(target.y - st.position.y) > 1e-9)
            points.push_back(target);
    } else if (extruding) {
        flatten_arc(st.position, target, read_word(line, 'I').value_or(0.0),
                    read_word(line, 'J').value_or(0.0), line[1] == '2', points);
    }

    if (extruding && !points.empty()) {
        check_inside_machine(config, st, z, points);
        st.points += points.size();
        if (st.points > st.budget) {
            st.over_budget = true;
            return;
        }
        if (st.run.empty()) {
            layers.line = st.line_number;
            st.run.push_back({st.position, 0.0});
            st.run_feature = st.feature;
        }
        double sum = 0.0;
        Point prev = st.position;
        for (const Point& p : points) {
            sum += point_distance(prev, p);
            prev = p;
        }
        sum = std::fmax(sum, 1e-12);
        if (st.helix_top && !st.helix_settled) {
            st.helix_settled = true;
            st.helix_ramp = 0;
            const double lift = st.z - st.helix_start;
            const auto below = st.lifted.find(st.helix_island);
            if (lift > 1e-4) {
                st.helix_ramp = 1;
                st.lifted[st.helix_island] = {*st.helix_top, *st.helix_top - st.helix_start, lift};
            } else if (below != st.lifted.end() && std::fabs(below->second[0] - st.helix_start) < 1e-6) {
                st.helix_ramp = 2;
                st.under_rise = below->second[1];
                st.under_lift = below->second[2];
                st.lifted.erase(below);
            }
        }
        amount = steady_amount(config, st, amount, sum, st.z, z);
        prev = st.position;
        for (const Point& p : points) {
            st.run.push_back({p, amount * point_distance(prev, p) / sum});
            prev = p;
        }
    } else if (!st.run.empty()) {
        replicate_toolpath(config, layers, run_z(st), st.run, st.run_feature);
    }

    // A run that climbs with its last move still belongs to the layer below,
    // unless it is a helix loop climbing to its layer.
    if (std::fabs(z - st.z) > 1e-9) {
        const bool climbing = extruding && !points.empty() && st.helix_top;
        if (!st.run.empty() && !climbing)
            replicate_toolpath(config, layers, run_z(st), st.run, st.run_feature);
        st.z = z;
    }
    st.position = target;
}

// Drops leading white space; lines that start with a plain ASCII letter or
// sign, nearly all of them, skip the decoding.
std::string_view drop_indent(std::string_view line) {
    if (!line.empty()) {
        const auto c = static_cast<unsigned char>(line[0]);
        if (c > 0x20 && c < 0x80) return line;
    }
    const std::string_view trimmed = trim_ws(line);
    if (trimmed.empty()) return {};
    return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

// Closed paths of one layer that no larger closed path holds become outer
// walls. Area and the point test use the path's points, closing edge included.
void mark_outer_walls_by_shape(std::vector<ReadPath>& paths) {
    struct Loop {
        std::size_t index;
        double area;
        Bounds box;
    };
    std::vector<Loop> loops;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const ReadPath& p = paths[i];
        if (!p.closed) continue;
        Bounds box{p.points.front(), p.points.front()};
        for (const Point& q : p.points) {
            box.min = {std::min(box.min.x, q.x), std::min(box.min.y, q.y)};
            box.max = {std::max(box.max.x, q.x), std::max(box.max.y, q.y)};
        }
        loops.push_back({i, std::fabs(signed_area(p.points)), box});
    }
    // Largest first: only loops before a loop in this order can hold it.
    std::stable_sort(loops.begin(), loops.end(),
                     [](const Loop& a, const Loop& b) { return a.area > b.area; });
    for (std::size_t k = 0; k < loops.size(); ++k) {
        const Point first = paths[loops[k].index].points.front();
        bool held = false;
        for (std::size_t m = 0; m < k && !held; ++m) {
            if (!(loops[m].area > loops[k].area)) continue;
            held = bounds_contain(loops[m].box, first) &&
                   is_point_in_contour(paths[loops[m].index].points, first.x, first.y);
        }
        if (!held) paths[loops[k].index].role = Role::Outer;
    }
}

double elapsed_ms(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

void replicate_toolpath(const Config& config, ReadLayers& layers, double z,
                        std::vector<RunPoint>& run, std::string_view feature) {
    // Start and end sequences and the plate text prime or park the nozzle;
    // they are no part of the model.
    if (run.size() < 2 || feature == "Custom" || feature == "Plate text" || !std::isfinite(z)) {
        run.clear();
        return;
    }
    double e_total = 0.0;
    double length = 0.0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        e_total += run[i].e;
        if (i > 0) length += point_distance(run[i - 1].point, run[i].point);
    }
    // Coordinates too large for a double come back as infinities; such a run
    // has no length to speak of.
    if (!(length >= 1e-6) || !std::isfinite(length)) {
        run.clear();
        return;
    }
    ReadLayer& layer = find_or_add_layer(layers, z);
    const double t = layer.height > 0.0 ? layer.height : config.print.layer_height;
    ReadPath path;
    path.width = bead_width(config, e_total, length, t);
    path.e_total = e_total;
    path.length = length;
    path.closed = point_distance(run.front().point, run.back().point) < kClosedGap;
    path.role = role_from_feature(feature, path.closed);
    path.points.reserve(run.size());
    for (const RunPoint& p : run) path.points.push_back(p.point);
    layer.paths.push_back(std::move(path));
    run.clear();
}

std::uint64_t read_point_budget(std::size_t bytes) {
    return kPointFloor + bytes / kBytesPerPoint;
}

namespace {

// Calls `each` with every line of the text and its number from 1, carriage
// return and indent dropped, empty lines skipped, until it returns false.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    std::size_t pos = 0;
    std::uint64_t number = 0;
    while (pos < text.size()) {
        ++number;
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = drop_indent(line);
        if (line.empty()) continue;
        if (!each(line, number)) return;
    }
}

bool has_layer_marker(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line, std::uint64_t) {
        found = line[0] == ';' && is_layer_marker(line);
        return !found;
    });
    return found;
}

}  // namespace

GcodeReading read_gcode_layers(const Config& config, std::string_view text) {
    GcodeReading out;
    ReaderState st;
    st.printing = !has_layer_marker(text);
    st.budget = read_point_budget(text.size());
    for_each_line(text, [&](std::string_view line, std::uint64_t number) {
        st.line_number = number;
        st.last_line = number;
        if (line[0] == ';') {
            if (line == "; EXECUTABLE_BLOCK_START") st.block_start = true;
            if (line == "; EXECUTABLE_BLOCK_END") st.block_end = true;
            // Our files mark a layer twice; the numbered mark says which.
            constexpr std::string_view kNumbered = "; layer num/total_layer_count:";
            if (line.starts_with(kNumbered)) {
                const std::string_view rest = trim_ws(line.substr(kNumbered.size()));
                double n = 0;
                if (parse_double(trim_ws(rest.substr(0, rest.find('/'))), n) && n >= 0 && n < 1e15)
                    st.layer_marks = static_cast<std::uint64_t>(n);
            } else if (is_layer_marker(line)) {
                ++st.layer_marks;
            }
            if (line.starts_with("; total layer number:")) {
                double total = 0;
                if (parse_double(trim_ws(line.substr(21)), total) && total >= 0 && total < 1e15)
                    st.total_layers = static_cast<std::uint64_t>(total);
            }
            // A feature change does not end the run: the next move decides.
            if (line.starts_with("; FEATURE:")) {
                st.feature.assign(trim_ws(line.substr(10)));
                ++out.feature_comments;
            } else if (is_layer_marker(line) || line.starts_with("; HELIX island ")) {
                // A helix block lasts until the next layer or helix opens. A
                // run still open when one opens or closes belongs to the job
                // before it: a helix loop that starts where that job's last
                // path ended would otherwise carry it up into its own layer.
                const bool helix_opens = line.starts_with("; HELIX island ");
                if ((st.helix_top || helix_opens) && !st.run.empty())
                    replicate_toolpath(config, out.layers, run_z(st), st.run, st.run_feature);
                st.helix_top = helix_top_of(line);
                st.helix_settled = false;
                st.helix_ramp = 0;
                // A header without them reads its loops as steady ones.
                if (st.helix_top && !helix_island_and_start(line, st.helix_island, st.helix_start))
                    st.helix_settled = true;
                if (is_layer_marker(line)) st.printing = true;
            }
        } else if (line.starts_with("M82")) {
            st.absolute_e = true;
        } else if (line.starts_with("M83")) {
            st.absolute_e = false;
        } else if (line.starts_with("G92")) {
            const std::string_view words = line.substr(0, line.find(';'));
            if (auto e = read_word(words, 'E')) st.e_position = *e;
            // The nozzle stays where it is; only its name changes.
            if (auto x = read_word(words, 'X')) st.shift.x = st.position.x - *x;
            if (auto y = read_word(words, 'Y')) st.shift.y = st.position.y - *y;
            if (auto z = read_word(words, 'Z')) {
                st.z_shift = st.z - *z;
                st.z_known = true;
            }
        } else if (is_gcode_move_line(line)) {
            read_move(config, line, st, out.layers);
        }
        return !st.over_budget;
    });
    out.points = st.points;
    out.over_budget = st.over_budget;
    out.outside_line = st.outside_line;
    out.outside = std::move(st.outside);
    // Only a file that never sets a height is refused for it: one that sets
    // it late still tells its layers apart.
    out.no_z_line = st.z_known ? 0 : st.no_z_line;
    out.cut_off = st.block_start && !st.block_end;
    out.last_line = st.last_line;
    out.last_layer = st.layer_marks;
    out.total_layers = st.total_layers;
    if (st.over_budget) return out;
    if (!st.run.empty()) replicate_toolpath(config, out.layers, run_z(st), st.run, st.run_feature);
    return out;
}

Result<ReadPrint> read_gcode_print(const Config& config, std::string_view text) {
    using Clock = std::chrono::steady_clock;
    const auto t_start = Clock::now();

    GcodeReading reading = read_gcode_layers(config, text);
    if (reading.over_budget)
        return fail("g-code read-back stops at " + std::to_string(read_point_budget(text.size())) +
                    " points for a file of " + std::to_string(text.size()) + " bytes (" +
                    std::to_string(kPointFloor) + " plus one per " +
                    std::to_string(kBytesPerPoint) +
                    " bytes), and the arcs of this one flatten to more. Export it without arc "
                    "moves (G2/G3) to re-slice it");
    // A partial download would be re-sliced into a partial print.
    if (reading.cut_off) {
        std::string where = "line " + std::to_string(reading.last_line);
        if (reading.last_layer > 0) {
            where += ", in layer " + std::to_string(reading.last_layer);
            if (reading.total_layers > 0) where += " of " + std::to_string(reading.total_layers);
        }
        return fail("that g-code is cut off: it stops at " + where +
                    ", before its end block (\"; EXECUTABLE_BLOCK_END\"); copy or download the "
                    "whole file and re-slice that");
    }
    if (reading.no_z_line != 0)
        return fail("line " + std::to_string(reading.no_z_line) +
                    " of that g-code extrudes before any Z height is set, so its layers cannot be "
                    "told apart");
    // Re-slicing writes every move back where the file put it.
    if (reading.outside_line != 0)
        return fail("line " + std::to_string(reading.outside_line) + " of that g-code " +
                    reading.outside + ", so it cannot be re-sliced for this machine");
    std::vector<ReadLayer> read = std::move(reading.layers.list);
    std::erase_if(read, [](const ReadLayer& l) { return l.paths.empty(); });
    if (read.empty()) return fail("no extrusion moves found in that g-code");
    std::stable_sort(read.begin(), read.end(),
                     [](const ReadLayer& a, const ReadLayer& b) { return a.z < b.z; });

    // Stray heights: a purge line or a probing tap printed at a height of its
    // own holds far less than a real layer.
    std::vector<double> lengths;
    lengths.reserve(read.size());
    for (const ReadLayer& l : read) {
        double sum = 0.0;
        for (const ReadPath& p : l.paths) sum += polyline_length(p.points);
        lengths.push_back(sum);
    }
    std::vector<double> sorted = lengths;
    std::sort(sorted.begin(), sorted.end());
    const double threshold = std::max(0.01 * sorted[sorted.size() / 2], 5.0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < read.size(); ++i)
        if (!(lengths[i] < threshold)) {
            if (kept != i) read[kept] = std::move(read[i]);
            ++kept;
        }
    std::size_t stray = read.size() - kept;
    read.resize(kept);
    if (read.empty()) return fail("nothing in that g-code looks like a print layer");

    // A height more than the nozzle's width above the layer under it cannot
    // rest on it: no bead is laid that tall. Alone there (nothing printed
    // within that reach above it either) it is a stray height, dropped; with
    // layers stacked on it, the file prints in the air and is refused.
    const double reach = config.machine.nozzle;
    kept = read.empty() ? 0 : 1;
    for (std::size_t i = 1; i < read.size(); ++i) {
        const double below = read[kept - 1].z;
        if (!(read[i].z - below > reach)) {
            if (kept != i) read[kept] = std::move(read[i]);
            ++kept;
            continue;
        }
        if (i + 1 < read.size() && !(read[i + 1].z - read[i].z > reach))
            return fail("line " + std::to_string(read[i].line) + " of that g-code prints at Z " +
                        fmt_num(read[i].z) + " with nothing printed within " + fmt_num(reach) +
                        " mm below it (the layer under it is at Z " + fmt_num(below) +
                        "), so it would be laid in the air");
        ++stray;
    }
    read.resize(kept);

    double lowest = 0.0;
    double highest = 0.0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        ReadLayer& l = read[i];
        l.height = std::max(l.z - (i == 0 ? 0.0 : read[i - 1].z), 0.02);
        lowest = i == 0 ? l.height : std::min(lowest, l.height);
        highest = i == 0 ? l.height : std::max(highest, l.height);
        // The emitter feeds a bead for the layer's height: a width worked out
        // at any other height would gain or lose plastic on every layer.
        for (ReadPath& p : l.paths) p.width = bead_width(config, p.e_total, p.length, l.height);
    }

    bool first = true;
    Bounds box;
    bool has_outer_or_top = false;
    for (const ReadLayer& l : read)
        for (const ReadPath& p : l.paths) {
            has_outer_or_top = has_outer_or_top || p.role == Role::Outer || p.role == Role::Top;
            for (const Point& q : p.points) {
                if (first) box = {q, q};
                first = false;
                box.min = {std::min(box.min.x, q.x), std::min(box.min.y, q.y)};
                box.max = {std::max(box.max.x, q.x), std::max(box.max.y, q.y)};
            }
        }
    const double top_z = read.back().z;

    std::vector<std::string> notes;
    notes.emplace_back(
        "recovered from toolpaths: the mesh is gone, so wall count, shell count and infill "
        "density are fixed at whatever the source file already had");
    if (reading.feature_comments == 0)
        notes.emplace_back(
            "no FEATURE comments in the source, so path roles come from shape alone: closed "
            "outermost loops are read as outer walls, nested loops as inner walls, and open "
            "paths as fill");
    if (stray > 0)
        notes.push_back(std::to_string(stray) +
                        " stray extrusion heights, from priming or probing rather than printing, "
                        "were left out");
    notes.push_back("layer heights taken from the Z steps in the file, " + fmt_fixed(lowest, 2) +
                    " mm to " + fmt_fixed(highest, 2) + " mm");
    const auto t_slice = Clock::now();

    std::vector<Layer> layers;
    layers.reserve(read.size());
    // Layers whose paths the simplification shortened by more than kMostLost
    // of their length: so many and the worst share, at its height.
    std::size_t shortened = 0;
    double worst_share = 0.0;
    double worst_z = 0.0;
    for (ReadLayer& l : read) {
        double before = 0.0;
        double after = 0.0;
        for (ReadPath& p : l.paths) {
            before += polyline_length(p.points);
            p.points = simplify_polyline_bounded(p.points, config.print.simplify);
            if (p.points.size() >= 2) after += polyline_length(p.points);
        }
        const double lost = before > 0.0 ? (before - after) / before : 0.0;
        if (lost > kMostLost) {
            ++shortened;
            if (lost > worst_share) {
                worst_share = lost;
                worst_z = l.z;
            }
        }
        std::erase_if(l.paths, [](const ReadPath& p) { return p.points.size() < 2; });
        if (!has_outer_or_top) mark_outer_walls_by_shape(l.paths);
        Layer layer;
        layer.z = l.z;
        layer.height = l.height;
        layer.toolpaths.reserve(l.paths.size());
        for (ReadPath& p : l.paths) {
            Toolpath t;
            t.points = std::move(p.points);
            t.width = p.width;
            t.closed = p.closed;
            t.role = p.role;
            layer.toolpaths.push_back(std::move(t));
        }
        layers.push_back(std::move(layer));
    }
    read.clear();
    if (shortened > 0)
        notes.push_back(std::to_string(shortened) + " layers lost more than " + fmt_num(kMostLost * 100) +
                        "% of their path length to simplification (at most " + fmt_fixed(worst_share * 100, 1) +
                        "%, at Z " + fmt_num(worst_z) + "); lower print.simplify to keep them whole");
    const auto t_fill = Clock::now();

    ReadPrint print;
    print.layers = std::move(layers);
    print.box = box;
    print.top_z = top_z;
    print.notes = std::move(notes);
    print.ms_slice = elapsed_ms(t_start, t_slice);
    print.ms_fill = elapsed_ms(t_slice, t_fill);
    return print;
}

Result<SliceOutput> reslice_gcode(const Config& config, std::string_view text,
                                  const std::string& source) {
    using Clock = std::chrono::steady_clock;
    const auto t_start = Clock::now();
    auto print = read_gcode_print(config, text);
    if (!print.ok()) return fail(print.error());

    // The speeds read back are role speeds again, so the cooling rules of a
    // sliced plate apply as they would to it: small loops held, short layers
    // slowed with the fan boosted, each island given its minimum layer time.
    PlanCounters cooling;
    cooling.small_loops = hold_small_loops(print->layers, config.print.small_perimeter,
                                           config.print.small_perimeter_speed);
    cooling.cooling = slow_short_layers(config, print->layers);
    SliceOutput out = emit_gcode(config, print->layers, print->box, {}, {}, source, true);
    // The writer's own moves get the rule the read file got.
    if (!out.off_machine.empty()) return fail(off_machine_refusal(out.off_machine));
    cooling.island = out.island_cooling;
    const auto t_end = Clock::now();

    SliceStats& st = out.stats;
    st.size = {print->box.max.x - print->box.min.x, print->box.max.y - print->box.min.y,
               print->top_z};
    for (std::string& n : print->notes) st.notes.push_back(std::move(n));
    append_pipeline_notes(cooling, config, 0, st.notes);
    st.ms_slice = print->ms_slice;
    st.ms_fill = print->ms_fill;
    st.ms_total = elapsed_ms(t_start, t_end);
    return out;
}
