// A replay of written G-code on a height map of the plastic laid so far,
// kept apart from the production code so tests judge the file it writes:
// every move after the first layer marker is checked against what stands at
// that moment (toolhead hits, a travelling tip below the plastic it crosses,
// ploughing and steepness of tilted beads), then its bead is laid.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace replay {

struct Findings {
    std::size_t moves = 0;
    std::size_t hits = 0;            // moves with the toolhead in standing plastic
    std::set<std::size_t> hit_jobs;  // layer markers (1-based) of those moves
    std::size_t tilted = 0;          // solid infill moves that carry their own Z (slope passes)
    std::size_t ploughs = 0;         // tilted samples under half a layer above the plastic
    std::size_t steep = 0;           // tilted moves steeper than the limit
    std::size_t over_tilted = 0;     // later extruding samples under half a layer above a tilted bead
    double worst_hit_depth = 0.0;    // mm of plastic above the allowed height
    std::size_t tip_dips = 0;        // moves without extrusion whose tip passes under a plastic top
    double worst_tip_depth = 0.0;    // mm of that plastic above the tip
};

// A travelling tip may sit this far under the plastic it crosses: more than
// the rounding of written heights and of the map's cells.
constexpr double kTipSlack = 0.1;  // mm

class Map {
public:
    static constexpr double kCell = 0.25;  // mm
    static constexpr double kCoarse = 5.0;  // mm
    static constexpr int kN = 1400;         // covers -25 .. 325 mm
    static constexpr double kOrigin = -25.0;
    static constexpr int kC = 70;

    Map() : fine_(static_cast<std::size_t>(kN) * kN, -1.0f), coarse_(static_cast<std::size_t>(kC) * kC, -1.0f) {}

    // Cells whose centre lies within r of the segment rise to z.
    void lay(double ax, double ay, double bx, double by, double z, double r) {
        const int i0 = idx(std::min(ax, bx) - r), i1 = idx(std::max(ax, bx) + r);
        const int j0 = idx(std::min(ay, by) - r), j1 = idx(std::max(ay, by) + r);
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i) {
                const double cx = kOrigin + (i + 0.5) * kCell, cy = kOrigin + (j + 0.5) * kCell;
                if (seg_dist(cx, cy, ax, ay, bx, by) > r) continue;
                float& f = fine_[static_cast<std::size_t>(j) * kN + i];
                f = std::max(f, static_cast<float>(z));
                float& c = coarse_[static_cast<std::size_t>(j * kCell / kCoarse) * kC +
                                   static_cast<std::size_t>(i * kCell / kCoarse)];
                c = std::max(c, static_cast<float>(z));
                tallest_ = std::max(tallest_, z);
            }
    }

    // The most any plastic whose cell centre lies in the window rises above `limit`; 0 when none.
    double above(double x, double y, double rx, double ry, double limit) const {
        if (!(tallest_ > limit)) return 0.0;
        double worst = 0.0;
        const int c0 = cidx(x - rx), c1 = cidx(x + rx), d0 = cidx(y - ry), d1 = cidx(y + ry);
        for (int d = d0; d <= d1; ++d)
            for (int c = c0; c <= c1; ++c) {
                if (!(coarse_[static_cast<std::size_t>(d) * kC + c] > limit)) continue;
                const int per = static_cast<int>(kCoarse / kCell);
                for (int j = d * per; j < (d + 1) * per; ++j)
                    for (int i = c * per; i < (c + 1) * per; ++i) {
                        const float f = fine_[static_cast<std::size_t>(j) * kN + i];
                        if (!(f > limit)) continue;
                        const double cx = kOrigin + (i + 0.5) * kCell, cy = kOrigin + (j + 0.5) * kCell;
                        if (std::abs(cx - x) <= rx && std::abs(cy - y) <= ry) worst = std::max(worst, f - limit);
                    }
            }
        return worst;
    }

    double under(double x, double y) const { return fine_[static_cast<std::size_t>(idx(y)) * kN + idx(x)]; }

private:
    static int idx(double v) { return std::clamp(static_cast<int>(std::floor((v - kOrigin) / kCell)), 0, kN - 1); }
    static int cidx(double v) { return std::clamp(static_cast<int>(std::floor((v - kOrigin) / kCoarse)), 0, kC - 1); }
    static double seg_dist(double px, double py, double ax, double ay, double bx, double by) {
        const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
        double t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0.0;
        t = std::clamp(t, 0.0, 1.0);
        return std::hypot(px - ax - t * dx, py - ay - t * dy);
    }
    std::vector<float> fine_;
    std::vector<float> coarse_;
    double tallest_ = -1.0;
};

inline bool word(std::string_view line, char key, double& out) {
    for (std::size_t p = line.find(' '); p != std::string_view::npos; p = line.find(' ', p + 1)) {
        if (p + 1 < line.size() && line[p + 1] == key) {
            out = std::strtod(std::string(line.substr(p + 2, 16)).c_str(), nullptr);
            return true;
        }
    }
    return false;
}

// Replays the file; tilted extruding moves are held to `climb_deg`.
inline Findings replay_gcode(const std::string& gcode, double climb_deg = 90.0) {
    Findings f;
    Map map;
    double x = 0, y = 0, z = 0, width = 0.45, layer_h = 0.2;
    std::size_t job = 0;
    bool started = false;
    bool solid = false;
    // The previous bead is laid only once the next move was judged, so a
    // move is never judged against the bead it continues.
    struct Bead {
        double ax, ay, bx, by, z, r;
        bool tilted;
    };
    std::vector<Bead> pending;
    // The tilted beads alone, so the paths laid over them later are judged
    // against them.
    Map tilted_map;
    auto flush = [&] {
        for (const Bead& b : pending) {
            map.lay(b.ax, b.ay, b.bx, b.by, b.z, b.r);
            if (b.tilted) tilted_map.lay(b.ax, b.ay, b.bx, b.by, b.z, b.r);
        }
        pending.clear();
    };
    const double climb = std::tan(climb_deg * M_PI / 180.0);
    std::size_t pos = 0;
    while (pos < gcode.size()) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string::npos) end = gcode.size();
        const std::string_view line(gcode.data() + pos, end - pos);
        pos = end + 1;
        if (line.rfind(";LAYER:", 0) == 0) {
            started = true;
            ++job;
            continue;
        }
        if (line.rfind("; LINE_WIDTH:", 0) == 0) {
            width = std::strtod(std::string(line.substr(13)).c_str(), nullptr);
            continue;
        }
        if (line.rfind("; FEATURE: ", 0) == 0) {
            solid = line == "; FEATURE: Internal solid infill";
            continue;
        }
        if (line.rfind("; LAYER_HEIGHT:", 0) == 0) {
            layer_h = std::strtod(std::string(line.substr(15)).c_str(), nullptr);
            continue;
        }
        if (line.rfind("; EXECUTABLE_BLOCK_END", 0) == 0 || line.rfind("; MACHINE_END_GCODE_START", 0) == 0) break;
        const bool arc = line.rfind("G2 ", 0) == 0 || line.rfind("G3 ", 0) == 0;
        if (!(line.rfind("G1 ", 0) == 0 || line.rfind("G0 ", 0) == 0 || arc)) continue;
        double nx = x, ny = y, nz = z, e = 0, i = 0, j = 0;
        word(line, 'X', nx);
        word(line, 'Y', ny);
        const bool has_z = word(line, 'Z', nz);
        word(line, 'E', e);
        if (!started) {
            x = nx, y = ny, z = nz;
            continue;
        }
        // The move as straight pieces.
        std::vector<double> px{x}, py{y}, pz{z};
        if (arc && word(line, 'I', i) && word(line, 'J', j)) {
            const double cx = x + i, cy = y + j, r = std::hypot(i, j);
            double a0 = std::atan2(y - cy, x - cx), a1 = std::atan2(ny - cy, nx - cx);
            double sweep = a1 - a0;
            if (line[1] == '2') {
                while (sweep >= -1e-12) sweep -= 2 * M_PI;
            } else {
                while (sweep <= 1e-12) sweep += 2 * M_PI;
            }
            const int n = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) * r / 0.5)));
            for (int k = 1; k <= n; ++k) {
                const double a = a0 + sweep * k / n;
                px.push_back(k == n ? nx : cx + r * std::cos(a));
                py.push_back(k == n ? ny : cy + r * std::sin(a));
                pz.push_back(z + (nz - z) * k / n);
            }
        } else {
            px.push_back(nx), py.push_back(ny), pz.push_back(nz);
        }
        const bool moves = std::hypot(nx - x, ny - y) > 1e-9 || std::abs(nz - z) > 1e-9;
        const bool extruding = e > 0 && std::hypot(nx - x, ny - y) > 1e-9;
        const bool tilted = extruding && has_z && !arc && solid;
        if (!extruding) flush();
        if (moves) {
            ++f.moves;
            bool hit = false, dip = false;
            // A tip only drags where it moves on from where it stands: a
            // straight rise cannot, and its start was judged with the move
            // before.
            const bool rises_only = std::hypot(nx - x, ny - y) <= 1e-9 && nz > z;
            for (std::size_t k = 1; k < px.size(); ++k) {
                const double len = std::hypot(px[k] - px[k - 1], py[k] - py[k - 1]);
                const int n = std::max(1, static_cast<int>(std::ceil(len / 0.5)));
                for (int v = 0; v <= n; ++v) {
                    const double t = static_cast<double>(v) / n;
                    const double sx = px[k - 1] + (px[k] - px[k - 1]) * t, sy = py[k - 1] + (py[k] - py[k - 1]) * t;
                    const double sz = pz[k - 1] + (pz[k] - pz[k - 1]) * t;
                    const double depth = std::max(map.above(sx, sy, 2.5, 2.5, sz + 2.2), map.above(sx, sy, 20, 25, sz + 5.5));
                    if (depth > 0) {
                        hit = true;
                        f.worst_hit_depth = std::max(f.worst_hit_depth, depth);
                    }
                    if (tilted && sz - map.under(sx, sy) < 0.5 * layer_h - 1e-6) ++f.ploughs;
                    if (extruding && !tilted && tilted_map.under(sx, sy) > 0 &&
                        sz - tilted_map.under(sx, sy) < 0.5 * layer_h - 1e-6)
                        ++f.over_tilted;
                    if (!extruding && v > 0 && !rises_only && map.under(sx, sy) > sz + kTipSlack) {
                        dip = true;
                        f.worst_tip_depth = std::max(f.worst_tip_depth, map.under(sx, sy) - sz);
                    }
                }
            }
            if (dip) ++f.tip_dips;
            if (hit) {
                ++f.hits;
                f.hit_jobs.insert(job);
            }
            if (tilted) {
                ++f.tilted;
                const double d = std::hypot(nx - x, ny - y);
                // Z is written to 3 decimals.
                if (std::abs(nz - z) > climb * d + 2e-3) ++f.steep;
            }
        }
        if (extruding) {
            flush();
            // Tilted beads in short pieces, each at its higher end.
            for (std::size_t k = 1; k < px.size(); ++k) {
                const double len = std::hypot(px[k] - px[k - 1], py[k] - py[k - 1]);
                const int n = std::abs(pz[k] - pz[k - 1]) > 1e-9 ? std::max(1, static_cast<int>(std::ceil(len / 0.25))) : 1;
                for (int v = 1; v <= n; ++v) {
                    const double t0 = static_cast<double>(v - 1) / n, t1 = static_cast<double>(v) / n;
                    pending.push_back({px[k - 1] + (px[k] - px[k - 1]) * t0, py[k - 1] + (py[k] - py[k - 1]) * t0,
                                       px[k - 1] + (px[k] - px[k - 1]) * t1, py[k - 1] + (py[k] - py[k - 1]) * t1,
                                       std::max(pz[k - 1] + (pz[k] - pz[k - 1]) * t0, pz[k - 1] + (pz[k] - pz[k - 1]) * t1),
                                       width / 2, tilted});
                }
            }
        }
        x = nx, y = ny, z = nz;
    }
    return f;
}

}  // namespace replay
