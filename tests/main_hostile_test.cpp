// Hostile input end to end: settings through --set and meshes that no sane
// exporter writes, each run by the program under a watchdog. Every case must
// end in a finished slice or one clear error line, never a crash or a hang.
// The watchdog is far above the time a case takes even under sanitizers; it
// only turns a hang into a failure instead of a stuck suite.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "mesh.hpp"

namespace {

// Passed to timeout as its limit. A hang therefore costs at most this plus the 5 s grace of -k
// before the run is reported as hung.
constexpr int kWatchdogSeconds = 120;

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, which is how a
// run that wrote no G-code shows up.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Wraps the text in single quotes for sh and turns each embedded quote into '\'' (close, escaped
// quote, reopen); for example it's becomes 'it'\''s'. No other character needs escaping inside
// single quotes.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// Owns a fresh directory under /tmp made by mkdtemp, which replaces XXXXXX with a unique suffix.
// The destructor removes the directory and everything in it, so each test's files go away when the
// test ends.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/quorvane-hostile-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + shell_quote(path)).c_str()); }
    // Joins a name onto the directory path, so dir / "cube.stl" is that file's full path.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// What one run left behind: its exit code, whether the watchdog stopped it, and the text of
// stdout, stderr and the G-code file.
struct HostileRun {
    bool hung = false;
    int code = -1;  // -1: ended by a signal
    std::string out, err, gcode;
};

// Runs the binary through sh inside the directory, with the args appended and -o out.gcode last.
// out.gcode is deleted first so that an earlier case's file cannot pass as this case's slice.
// XDG_CONFIG_HOME points into the directory so no user configuration leaks in. Stdin is /dev/null
// so that a prompt sees end of input instead of waiting.
HostileRun run_quorvane(const TempDir& dir, const std::vector<std::string>& args) {
    std::string cmd = "cd " + shell_quote(dir.path) + " && rm -f out.gcode && XDG_CONFIG_HOME=" +
                      shell_quote(dir / ".config") + " timeout -k 5 " +
                      std::to_string(kWatchdogSeconds) + " " + shell_quote(QUORVANE_BINARY);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    cmd += " -o out.gcode >.stdout 2>.stderr </dev/null";
    // system returns a wait status. Only a normal exit of the shell sets code; otherwise code
    // stays -1.
    const int status = std::system(cmd.c_str());
    HostileRun r;
    if (WIFEXITED(status)) {
        r.code = WEXITSTATUS(status);
        // timeout exits 124 when it stopped the program with TERM, and 137 (128 + 9) when the
        // program outlived the 5 s grace and got KILL.
        r.hung = r.code == 124 || r.code == 137;
    }
    r.out = slurp(dir / ".stdout");
    r.err = slurp(dir / ".stderr");
    r.gcode = slurp(dir / "out.gcode");
    return r;
}

// A finished slice: exit 0 and a G-code file that ends with the end block;
// or a clear error: exit 1 and one "quorvane: " line on stderr.
void expect_slice_or_clear_error(const HostileRun& r, const std::string& label) {
    // Every assertion below is reported with the case label, so a failure names the --set values
    // or the mesh that caused it.
    SCOPED_TRACE(label);
    // Checked first, because a hung run's 124 or 137 would otherwise fail the exit-code check with
    // a less telling message.
    ASSERT_FALSE(r.hung) << "no end within " << kWatchdogSeconds << " s";
    ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit " << r.code << "\n" << r.err;
    if (r.code == 0) {
        // Only the end marker is looked for; the rest of the G-code is not checked here.
        EXPECT_NE(r.gcode.find("; EXECUTABLE_BLOCK_END"), std::string::npos) << r.gcode.size();
    } else {
        // The last "quorvane: " may follow note lines, but the first newline after it must be
        // stderr's final character. So "  note: x\nquorvane: bad\n" passes, while "quorvane:
        // bad\nmore\n" fails.
        const std::size_t last = r.err.rfind("quorvane: ");
        ASSERT_NE(last, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n', last), r.err.size() - 1) << r.err;
    }
}

// Builds a triangle and fills its z range from the three vertices; z values of 0, 10 and 5 give
// z_min 0 and z_max 10.
Triangle tri(Vec3 a, Vec3 b, Vec3 c) {
    Triangle t;
    t.a = a;
    t.b = b;
    t.c = c;
    t.z_min = std::min({a.z, b.z, c.z});
    t.z_max = std::max({a.z, b.z, c.z});
    return t;
}

// Index triples into the eight corners, two per face, each wound counter-clockwise as seen from
// outside. The bottom's 0, 2, 1 gives the normal (0, 0, -100), pointing down and out.
std::vector<Triangle> cube10() {
    const Vec3 p[8] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0},
                       {0, 0, 10}, {10, 0, 10}, {10, 10, 10}, {0, 10, 10}};
    const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                          {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    std::vector<Triangle> out;
    for (const auto& i : f) out.push_back(tri(p[i[0]], p[i[1]], p[i[2]]));
    return out;
}

// Writes the triangles as binary STL through a temporary stream, which closes the file at the end
// of the statement, before any run reads it.
void write_stl(const std::string& path, const std::vector<Triangle>& triangles) {
    std::ofstream(path, std::ios::binary) << write_binary_stl(triangles);
}

}  // namespace

// Fifty runs on the same cube: 12 width cases, 4 height cases, 22 motion cases, 10 huge counts or
// tiny spacing, and two pairs with support on.
TEST(main_hostile, settings_give_a_slice_or_a_clear_error) {
    TempDir dir;
    write_stl(dir / "cube.stl", cube10());
    // Each inner vector is a group of --set values applied together to one run.
    std::vector<std::vector<std::string>> cases;
    for (const char* width : {"width_outer", "width_inner", "width_infill", "width_first"})
        for (const char* v : {"0", "-1", "1e-9"}) cases.push_back({std::string("print.") + width + "=" + v});
    for (const char* height : {"layer_height", "first_layer_height"})
        for (const char* v : {"0", "1e-9"}) cases.push_back({std::string("print.") + height + "=" + v});
    for (const char* motion : {"accel", "accel_outer", "accel_first", "accel_travel", "speed_outer",
                               "speed_inner", "speed_solid", "speed_infill", "speed_top",
                               "speed_first", "speed_travel"})
        for (const char* v : {"0", "-1"}) cases.push_back({std::string("print.") + motion + "=" + v});
    for (const char* c :
         {"print.infill_spacing=1e-6", "print.walls=1000000000", "print.top_layers=1000000000",
          "print.bottom_layers=1000000000", "print.brim=1000000", "print.infill_min_cells=1000000000",
          "print.max_bridge=1000000000", "print.fuzzy_skin=1000000", "print.plate_text_cap=1000000000",
          "print.object_filaments=[18446744073709551615]"})
        cases.push_back({c});
    // These two cases pair support with an absurd extra extrusion or with a zero outer width, so
    // the support path meets the bad value.
    cases.push_back({"print.support=true", "print.extra_extrude=1000000"});
    cases.push_back({"print.support=true", "print.width_outer=0"});

    // The label joins the case's --set values, so a failure names exactly which combination broke.
    for (const auto& sets : cases) {
        std::vector<std::string> args{"cube.stl"};
        std::string label;
        for (const std::string& s : sets) {
            args.insert(args.end(), {"--set", s});
            label += s + " ";
        }
        expect_slice_or_clear_error(run_quorvane(dir, args), label);
    }

    // Layer heights of 0 and 1e-9 are corrected to the nozzle's least.
    for (const char* v : {"0", "1e-9"}) {
        // Both heights are set, so both notes must appear. The note prints the requested value to
        // two places, so 1e-9 reads as 0.00 just as 0 does.
        const HostileRun r = run_quorvane(
            dir, {"cube.stl", "--set", std::string("print.layer_height=") + v, "--set",
                  std::string("print.first_layer_height=") + v});
        ASSERT_EQ(r.code, 0) << v;
        EXPECT_NE(r.err.find("  note: layer_height 0.00 is under the 0.08 mm a 0.4 mm nozzle can lay; "
                             "using 0.08\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("  note: first_layer_height 0.00 is under"), std::string::npos) << r.err;
        // The layer header shows three places: 0.080 is the corrected height, and no layer may
        // carry 0.000.
        EXPECT_NE(r.gcode.find("; LAYER_HEIGHT: 0.080\n"), std::string::npos) << v;
        EXPECT_EQ(r.gcode.find("; LAYER_HEIGHT: 0.000"), std::string::npos) << v;
    }

    // NaN is no JSON number, so it is read as text and the reader's type
    // message names it.
    const HostileRun nan = run_quorvane(dir, {"cube.stl", "--set", "print.layer_height=NaN"});
    EXPECT_EQ(nan.code, 1);
    // The whole stderr is compared, so this one line must be everything the program prints.
    EXPECT_EQ(nan.err, "quorvane: print.layer_height: invalid type: string \"NaN\", expected f64\n");
}

// Two copies of the cube with a beep count of a billion. The run must finish, and the tones must
// be capped per beep block.
TEST(main_hostile, seaport_beeps_a_hundred_times_at_most) {
    TempDir dir;
    write_stl(dir / "cube.stl", cube10());
    const HostileRun r = run_quorvane(dir, {"cube.stl", "cube.stl", "--set", "print.seaport=true", "--set",
                                     "print.seaport_beep=1000000000", "--set",
                                     "machine.hotend_lead_y=20"});
    ASSERT_EQ(r.code, 0) << r.err;
    // One tone command, counted by its exact text including the newline.
    const std::string tone = "M1006 A44 B18 L100 C0 D18 M0 E0 F0 N0\n";
    std::size_t tones = 0, blocks = 0;
    // Each search resumes one character past the last hit, so every occurrence of the tone line is
    // counted.
    for (std::size_t at = r.gcode.find(tone); at != std::string::npos; at = r.gcode.find(tone, at + 1)) ++tones;
    for (std::size_t at = r.gcode.find("; 100 beep(s)"); at != std::string::npos;
         at = r.gcode.find("; 100 beep(s)", at + 1))
        ++blocks;
    EXPECT_GE(blocks, 1u);
    // The total number of tone lines must be 100 for each block labelled "; 100 beep(s)"; two
    // blocks, for example, need exactly 200 tone lines.
    EXPECT_EQ(tones, 100 * blocks);
}

TEST(main_hostile, broken_meshes_give_a_slice_or_a_clear_error) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One mesh case: the extra triangles are appended to the cube, or stand alone when cube is
    // false.
    struct Case {
        const char* label;
        std::vector<Triangle> extra;  // added to a 10 mm cube
        bool cube = true;
    };
    const Case cases[] = {
        {"a NaN vertex", {tri({nan, 0, 0}, {1, 0, 0}, {0, 1, 0})}},
        {"NaN everywhere", std::vector<Triangle>(12, tri({nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan})), false},
        {"NaN height", {tri({1, 1, nan}, {2, 1, 3}, {1, 2, 3})}},
        {"an infinite x", {tri({inf, 0, 0}, {1, 0, 5}, {0, 1, 0})}},
        {"infinite heights", {tri({0, 0, -inf}, {1, 0, 5}, {0, 1, inf})}},
        {"degenerate triangles",
         {tri({1, 1, 1}, {1, 1, 1}, {1, 1, 1}), tri({0, 0, 0}, {5, 5, 5}, {10, 10, 10}),
          tri({0, 0, 2}, {10, 0, 2}, {5, 0, 2})}},
        {"a huge triangle", {tri({-3e38, -3e38, 0}, {3e38, -3e38, 0}, {0, 3e38, 3e38})}},
        {"a triangle as wide as the bed", {tri({-100, -100, 0}, {100, -100, 0}, {0, 100, 5})}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The same part.stl is rewritten for each case before its run.
        std::vector<Triangle> mesh = c.cube ? cube10() : std::vector<Triangle>{};
        mesh.insert(mesh.end(), c.extra.begin(), c.extra.end());
        write_stl(dir / "part.stl", mesh);
        expect_slice_or_clear_error(run_quorvane(dir, {"part.stl"}), c.label);
    }
}

// Heavy: kept out of the sanitizer run.
TEST(main_hostile_heavy, a_hundred_thousand_coincident_triangles) {
    TempDir dir;
    // A part made of nothing but 100,000 copies of one sloped triangle.
    write_stl(dir / "part.stl",
              std::vector<Triangle>(100000, tri({0, 0, 0}, {10, 0, 0}, {0, 10, 5})));
    expect_slice_or_clear_error(run_quorvane(dir, {"part.stl"}), "100,000 coincident triangles");
}
