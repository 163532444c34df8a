#include "mesh.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// The process's folder for the files the tests write, removed at exit.
const std::filesystem::path& scratch_root() {
    struct Root {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("quorvane-mesh-" + std::to_string(::getpid()));
        ~Root() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Root root;
    return root.path;
}

// A folder per test, emptied when the test first asks for it.
std::string scratch_dir() {
    static std::string current;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = scratch_root() / info->name();
    if (current != dir.string()) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        current = dir.string();
    }
    return current;
}

std::string put_file(const std::string& name, std::string_view bytes) {
    std::string path = scratch_dir() + "/" + name;
    EXPECT_TRUE(write_file(path, bytes).ok()) << path;
    return path;
}

// The readers of a file holding the bytes.
Result<Mesh> stl_of(std::string_view bytes) { return load_mesh(put_file("bytes.stl", bytes)); }
Result<Mesh> obj_of(std::string_view text) { return load_mesh(put_file("text.obj", text)); }

bool same_vec(const Vec3& p, const Vec3& q) { return p.x == q.x && p.y == q.y && p.z == q.z; }

void expect_vec(const Vec3& got, double x, double y, double z) {
    EXPECT_EQ(got.x, x);
    EXPECT_EQ(got.y, y);
    EXPECT_EQ(got.z, z);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_f32(std::string& out, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
}

float get_f32(std::string_view s, std::size_t at) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A binary STL image by hand: `header` fills the first 80 bytes, `count` is
// stored as given, and the facets are written whatever the count says.
std::string binary_stl(const std::vector<std::array<float, 9>>& facets, std::uint32_t count,
                       std::string_view header = "solid by hand") {
    std::string out(header.substr(0, 80));
    out.resize(80, '\0');
    put_u32(out, count);
    for (const auto& f : facets) {
        for (int i = 0; i < 3; ++i) put_f32(out, 7.0f);  // a normal that must be ignored
        for (float v : f) put_f32(out, v);
        out.append("\x12\x34", 2);
    }
    return out;
}

// Two triangles of a square, with coordinates exact in f32.
const std::vector<std::array<float, 9>> kSquare = {
    {{0.5f, -3.75f, 10.25f, 20.0f, 0.125f, 10.25f, 0.5f, 8.0f, 1e-3f}},
    {{20.0f, 0.125f, 10.25f, 20.0f, 8.0f, -2.5f, 0.5f, 8.0f, 1e-3f}},
};

std::string ascii_of(const std::vector<std::array<float, 9>>& facets) {
    std::string out = "solid square\n";
    char buf[256];
    for (const auto& f : facets) {
        out += "  facet normal 0 0 1\n    outer loop\n";
        for (int v = 0; v < 3; ++v) {
            std::snprintf(buf, sizeof buf, "      vertex %.17g %.17g %.17g\n", double(f[3 * v]), double(f[3 * v + 1]), double(f[3 * v + 2]));
            out += buf;
        }
        out += "    endloop\n  endfacet\n";
    }
    return out + "endsolid square\n";
}

}  // namespace

TEST(mesh, z_range_skips_nan_pairwise) {
    struct Case {
        double az, bz, cz, lo, hi;
    };
    const Case cases[] = {
        {1, 2, 3, 1, 3},
        {3, -1, 2, -1, 3},
        {kNaN, 2, 5, 2, 5},
        {4, kNaN, -1, -1, 4},
        {1, 2, kNaN, 1, 2},
    };
    for (const Case& c : cases) {
        Triangle t = make_triangle({0, 0, c.az}, {0, 0, c.bz}, {0, 0, c.cz});
        EXPECT_EQ(t.z_min, c.lo) << c.az << " " << c.bz << " " << c.cz;
        EXPECT_EQ(t.z_max, c.hi) << c.az << " " << c.bz << " " << c.cz;
    }
    Triangle all_nan = make_triangle({0, 0, kNaN}, {0, 0, kNaN}, {0, 0, kNaN});
    EXPECT_TRUE(std::isnan(all_nan.z_min));
    EXPECT_TRUE(std::isnan(all_nan.z_max));
}

TEST(mesh, clone_is_independent) {
    Mesh m;
    m.triangles.push_back(make_triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 1}));
    m.paint.push_back(FacetPaint{1, 0, 1, 7});
    Mesh copy = clone_mesh(m);
    m.triangles[0].a.x = 9;
    m.paint[0].color = 2;
    ASSERT_EQ(copy.triangles.size(), 1u);
    EXPECT_EQ(copy.triangles[0].a.x, 0);
    EXPECT_EQ(copy.paint[0].color, 7);
    EXPECT_NE(copy.triangles.data(), m.triangles.data());
}

TEST(mesh, real_number_syntax) {
    struct Case {
        const char* text;
        bool ok;
        double want;
    };
    const Case cases[] = {
        {"1", true, 1},          {"+1.5", true, 1.5},     {"-2", true, -2},
        {".5", true, 0.5},       {"5.", true, 5},         {"1e3", true, 1000},
        {"1E+3", true, 1000},    {"-2.5e-1", true, -0.25}, {"0.1", true, 0.1},
        {"inf", true, kInf},     {"-Infinity", true, -kInf}, {"+INF", true, kInf},
        {"1e999", true, kInf},   {"-1e999", true, -kInf}, {"1e-999", true, 0},
        {"123456789e305", true, kInf}, {"0.000001e-320", true, 0},
        {"", false, 0},          {".", false, 0},         {"+", false, 0},
        {"-.", false, 0},        {"1e", false, 0},        {"1e+", false, 0},
        {"e5", false, 0},        {"nan(1)", false, 0},    {"0x10", false, 0},
        {"1.5x", false, 0},      {"1,5", false, 0},       {"infinit", false, 0},
        {"++1", false, 0},       {" 1", false, 0},        {"1..2", false, 0},
    };
    for (const Case& c : cases) {
        double got = -12345;
        EXPECT_EQ(parse_model_real(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
    double n = 0;
    ASSERT_TRUE(parse_model_real("NaN", n));
    EXPECT_TRUE(std::isnan(n));
    ASSERT_TRUE(parse_model_real("-nan", n));
    EXPECT_TRUE(std::isnan(n));
}

TEST(mesh, extension_picks_the_reader) {
    struct Case {
        const char* path;
        const char* ext;
    };
    const Case cases[] = {
        {"Part.STL", "stl"},     {"dir/part.Stl", "stl"}, {"a.b/part.stl", "stl"},
        {"x/y.tar.3MF", "3mf"},  {"part.STEP", "step"},   {"part", ""},
        {".stl", ""},            {"dir/.obj", ""},        {"..", ""},
        {"dir.stl/part", ""},    {"part.", ""},           {"part.\xFF", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(model_extension(c.path), c.ext) << c.path;

    struct Fail {
        const char* path;
        const char* message;
    };
    const Fail fails[] = {
        {"part.STEP", "unsupported input format: .step"},
        {"part", "unsupported input format: ."},
        {".stl", "unsupported input format: ."},
    };
    for (const Fail& f : fails) {
        auto m = load_mesh(f.path);
        ASSERT_FALSE(m.ok()) << f.path;
        EXPECT_EQ(m.error(), f.message);
        auto objs = load_model_objects(f.path);
        ASSERT_FALSE(objs.ok()) << f.path;
        EXPECT_EQ(objs.error(), f.message);
    }
}

TEST(mesh, missing_file_gives_os_error) {
    for (const char* name : {"absent.stl", "absent.obj", "absent.3mf"}) {
        std::string path = scratch_dir() + "/" + name;
        auto m = load_mesh(path);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error(), "No such file or directory (os error 2)") << name;
    }
    auto ascii = read_ascii_stl(scratch_dir() + "/none.stl");
    ASSERT_FALSE(ascii.ok());
    EXPECT_EQ(ascii.error(), "No such file or directory (os error 2)");
    // A folder opens but cannot be read.
    auto dir = load_mesh(scratch_dir() + "/");
    EXPECT_FALSE(dir.ok());
    for (const char* name : {"folder.stl", "folder.obj", "folder.3mf"}) {
        std::string folder = scratch_dir() + "/" + name;
        std::filesystem::create_directory(folder);
        auto f = load_mesh(folder);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), "Is a directory (os error 21)") << name;
    }
}

TEST(mesh, binary_and_ascii_stl_give_equal_meshes) {
    std::string bin = put_file("bin.stl", binary_stl(kSquare, 2, "solid looks like text"));
    std::string txt = put_file("txt.STL", ascii_of(kSquare));
    auto b = load_mesh(bin);
    auto t = load_mesh(txt);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_EQ(b->triangles.size(), 2u);
    ASSERT_EQ(t->triangles.size(), 2u);
    EXPECT_TRUE(b->paint.empty());
    EXPECT_TRUE(t->paint.empty());
    for (std::size_t i = 0; i < 2; ++i) {
        const Triangle& p = b->triangles[i];
        const Triangle& q = t->triangles[i];
        EXPECT_TRUE(same_vec(p.a, q.a) && same_vec(p.b, q.b) && same_vec(p.c, q.c)) << i;
        EXPECT_EQ(p.z_min, q.z_min);
        EXPECT_EQ(p.z_max, q.z_max);
        expect_vec(p.a, kSquare[i][0], kSquare[i][1], kSquare[i][2]);
        expect_vec(p.c, kSquare[i][6], kSquare[i][7], kSquare[i][8]);
    }
    EXPECT_EQ(b->triangles[1].z_min, -2.5);
    EXPECT_EQ(b->triangles[1].z_max, 10.25);
}

TEST(mesh, stl_size_rule_tells_binary_from_ascii) {
    // Text whose size happens to be 84 + 50 x (its bytes 80..83) is binary.
    std::string text = ascii_of({kSquare[0]});
    text.resize(84, ' ');
    text[80] = 1, text[81] = 0, text[82] = 0, text[83] = 0;
    text.append(50, ' ');
    auto as_binary = stl_of(text);
    ASSERT_TRUE(as_binary.ok()) << as_binary.error();
    EXPECT_EQ(as_binary->triangles.size(), 1u);

    struct Case {
        const char* label;
        std::string bytes;
        std::size_t triangles;  // when it reads
        const char* error;      // otherwise
    };
    std::string cut = binary_stl(kSquare, 2);
    cut.resize(cut.size() - 1);
    std::string short_header = binary_stl({}, 0).substr(0, 83);
    const Case cases[] = {
        {"count 0, 84 bytes", binary_stl({}, 0), 0, nullptr},
        {"two facets", binary_stl(kSquare, 2), 2, nullptr},
        // A size that does not match the count: a binary file cut short or grown,
        // which is no text either.
        {"cut short", cut, 0, "binary STL truncated: the header says 2 facets, the file holds 1"},
        {"count too high", binary_stl(kSquare, 1000), 0,
         "binary STL truncated: the header says 1000 facets, the file holds 2"},
        // Whole facets past the count would be lost: said so, not read.
        {"count too low", binary_stl(kSquare, 1), 0,
         "binary STL longer than its count: the header says 1 facets, the file holds 2"},
        // Bytes after the last facet, fewer than a facet, are a trailer.
        {"trailer after the facets", binary_stl(kSquare, 2) + std::string(49, 'x'), 2, nullptr},
        {"count 2^32-1", binary_stl({}, 0xFFFFFFFFu), 0,
         "binary STL truncated: the header says 4294967295 facets, the file holds 0"},
        // 84 + 50 x 2^31 wraps to 84 in 32 bits; the size rule must not wrap.
        {"count 2^31, 84 bytes", binary_stl({}, 0x80000000u), 0,
         "binary STL truncated: the header says 2147483648 facets, the file holds 0"},
        {"83 zero bytes", short_header, 0, "no triangles found in STL"},
        {"empty file", "", 0, "no triangles found in STL"},
        {"short ascii", "solid x\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\n", 1, nullptr},
    };
    for (const Case& c : cases) {
        auto m = stl_of(c.bytes);
        if (c.error == nullptr) {
            ASSERT_TRUE(m.ok()) << c.label << ": " << m.error();
            EXPECT_EQ(m->triangles.size(), c.triangles) << c.label;
        } else {
            ASSERT_FALSE(m.ok()) << c.label;
            EXPECT_EQ(m.error(), c.error) << c.label;
        }
    }
    // An empty binary mesh is a plate entry, not an error.
    auto objs = load_model_objects(put_file("empty.stl", binary_stl({}, 0)));
    ASSERT_TRUE(objs.ok()) << objs.error();
    ASSERT_EQ(objs->size(), 1u);
    EXPECT_TRUE((*objs)[0].triangles.empty());
}

TEST(mesh, binary_stl_keeps_nan_and_infinity) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    float inf = std::numeric_limits<float>::infinity();
    auto m = stl_of(binary_stl({{{nan, 0, nan, 1, inf, 2, 0, 1, -inf}}}, 1));
    ASSERT_TRUE(m.ok());
    const Triangle& t = m->triangles[0];
    EXPECT_TRUE(std::isnan(t.a.x));
    EXPECT_EQ(t.b.y, kInf);
    EXPECT_EQ(t.z_min, -kInf);  // NaN of a is passed over
    EXPECT_EQ(t.z_max, 2);
}

TEST(mesh, ascii_stl_vertex_lines) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<Vec3> points;  // a, b, c of every triangle in order
    };
    const std::string three = "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\n";
    const Case cases[] = {
        {"seven lines make two triangles",
         "solid s\n" + three + three + "vertex 0 0 0\nendsolid\n",
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        {"wrong counts add nothing",
         "vertex 1 2\nvertex 1 2 3 4\n" + three, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        {"bad tokens are skipped",
         "vertex 1 x 2 3\nvertex 4 5 6\nvertex +7 8e0 .9e1\n", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        {"blanks around and inside, CR LF",
         "  \t vertex   1\t2  3  \r\nvertex 4 5 6\r\n\xC2\xA0vertex 7 8 9\xE3\x80\x80\r\n",
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        {"tab, capitals and no space are ignored",
         "vertex\t9 9 9\nVERTEX 9 9 9\nvertex9 9 9\nVertex 9 9 9\n" + three,
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        {"facet lines play no part",
         "facet normal 1 1 1\nvertex 1 2 3\nendfacet\nfacet\nvertex 4 5 6\nvertex 7 8 9\nendloop",
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        {"last line without line end", "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9",
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
    };
    for (const Case& c : cases) {
        auto m = read_ascii_stl(put_file("text.stl", c.text));
        ASSERT_TRUE(m.ok()) << c.label << ": " << m.error();
        ASSERT_EQ(m->triangles.size() * 3, c.points.size()) << c.label;
        for (std::size_t i = 0; i < m->triangles.size(); ++i) {
            const Triangle& t = m->triangles[i];
            EXPECT_TRUE(same_vec(t.a, c.points[3 * i]) && same_vec(t.b, c.points[3 * i + 1]) &&
                        same_vec(t.c, c.points[3 * i + 2]))
                << c.label << " triangle " << i;
        }
    }
}

TEST(mesh, ascii_stl_lines_cross_the_read_buffer) {
    // A vertex line far longer than the 8192-byte buffer, and lines that
    // straddle buffer boundaries, read whole.
    std::string text = "vertex 1" + std::string(20000, ' ') + "2 3\n";
    for (int i = 0; i < 3000; ++i) text += "vertex 4 5 6\nvertex 7 8 9\nvertex 1 2 3\n";
    auto m = read_ascii_stl(put_file("long.stl", text));
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(m->triangles.size(), 3000u);
    expect_vec(m->triangles[0].a, 1, 2, 3);
    expect_vec(m->triangles[2999].c, 7, 8, 9);
}

TEST(mesh, ascii_stl_errors) {
    struct Case {
        const char* label;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"no vertex lines", "solid x\nendsolid x\n", "no triangles found in STL"},
        {"two points only", "vertex 1 2 3\nvertex 4 5 6\n", "no triangles found in STL"},
        {"garbage numbers", "vertex a b c\nvertex 1 2\nvertex nan(1) 0x1 --1\n", "no triangles found in STL"},
        {"invalid UTF-8 on an ignored line", "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\nsolid \xC3(\n",
         "stream did not contain valid UTF-8"},
        {"overlong encoding", "solid \xC0\xAF\n", "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto m = read_ascii_stl(put_file("bad.stl", c.text));
        ASSERT_FALSE(m.ok()) << c.label;
        EXPECT_EQ(m.error(), c.error) << c.label;
    }
}

TEST(mesh, obj_face_index_tokens) {
    struct Case {
        const char* token;
        std::size_t count;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {"1", 3, 0},
        {"+2", 3, 1},
        {"-1", 3, 2},
        {"-3", 3, 0},
        {"-4", 3, kNever},
        {"0", 3, kNever},
        {"-0", 3, kNever},
        {"9", 3, 8},  // out of range, rejected by the face
        {"1/2/3", 3, 0},
        {"4//5", 3, 3},
        {"6/", 3, 5},
        {"/1", 3, std::nullopt},
        {"", 3, std::nullopt},
        {"-", 3, std::nullopt},
        {"+", 3, std::nullopt},
        {"1a", 3, std::nullopt},
        {"1.0", 3, std::nullopt},
        {" 1", 3, std::nullopt},
        {"9223372036854775807", 3, 9223372036854775806u},
        {"9223372036854775808", 3, std::nullopt},
        {"-9223372036854775808", 3, kNever},
        {"-9223372036854775809", 3, std::nullopt},
        {"99999999999999999999", 3, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_obj_face_index(c.token, c.count), c.want) << c.token;
}

TEST(mesh, obj_faces) {
    // Vertex k (1-based) lies at (k, 10k, 100k), so a triangle names its
    // vertices by its x coordinates.
    auto verts = [](int from, int to) {
        std::string out;
        for (int k = from; k <= to; ++k)
            out += "v " + std::to_string(k) + " " + std::to_string(10 * k) + " " + std::to_string(100 * k) + "\n";
        return out;
    };
    const std::string quad = verts(1, 4);
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::array<int, 3>> faces;
    };
    const Case cases[] = {
        {"plain and polygon fan", quad + "f 1 2 3 4\n", {{1, 2, 3}, {1, 3, 4}}},
        {"pentagon", verts(1, 5) + "f 1 2 3 4 5\n", {{1, 2, 3}, {1, 3, 4}, {1, 4, 5}}},
        {"slashes", quad + "f 1/1 2/2/2 3//3\nf 4/9/9 1//1 2\n", {{1, 2, 3}, {4, 1, 2}}},
        {"negative indices", verts(1, 3) + "f -1 -2 -3\n", {{3, 2, 1}}},
        {"negative counts from this line", quad + "f -1 -2 -3\n" + verts(5, 5) + "f -1 -2 -3\n",
         {{4, 3, 2}, {5, 4, 3}}},
        {"zero and out of range skip that triangle", quad + "f 0 1 2\nf 1 2 9\nf 1 2 3 9\nf -9 1 2\n",
         {{1, 2, 3}}},
        {"two indices add nothing", quad + "f 1 2\nf\nf 1 2 3\n", {{1, 2, 3}}},
        {"later vertex not yet read", verts(1, 2) + "f 1 2 3\n" + verts(3, 3) + "f 1 2 3\n", {{1, 2, 3}}},
        {"short v line does not count", "v 9 9\n" + verts(1, 3) + "f 1 2 3\n", {{1, 2, 3}}},
        {"extra v numbers ignored, bad ones skipped", "v 1 x 10 100 7\n" + verts(2, 3) + "f 1 2 3\n",
         {{1, 2, 3}}},
        {"bad face tokens skipped", quad + "f 1 x 2 3\n", {{1, 2, 3}}},
        {"other keywords ignored", "o a\ng b\nvn 0 0 1\nvt 0 0\n# c\nusemtl m\nV 7 7 7\n" + quad + "F 1 2 3\nf 1 2 3\n",
         {{1, 2, 3}}},
        {"CR LF, tabs, leading blanks, no last line end", quad + "  f\t1 2 3\r\nf 1 3 4", {{1, 2, 3}, {1, 3, 4}}},
    };
    for (const Case& c : cases) {
        auto m = obj_of(c.text);
        ASSERT_TRUE(m.ok()) << c.label << ": " << m.error();
        EXPECT_TRUE(m->paint.empty());
        ASSERT_EQ(m->triangles.size(), c.faces.size()) << c.label;
        for (std::size_t i = 0; i < c.faces.size(); ++i) {
            const Triangle& t = m->triangles[i];
            const auto& f = c.faces[i];
            expect_vec(t.a, f[0], 10 * f[0], 100 * f[0]);
            expect_vec(t.b, f[1], 10 * f[1], 100 * f[1]);
            expect_vec(t.c, f[2], 10 * f[2], 100 * f[2]);
            EXPECT_EQ(t.z_min, 100 * std::min({f[0], f[1], f[2]})) << c.label;
            EXPECT_EQ(t.z_max, 100 * std::max({f[0], f[1], f[2]})) << c.label;
        }
    }
}

TEST(mesh, obj_errors) {
    struct Case {
        const char* label;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"empty", "", "no faces found in OBJ"},
        {"vertices only", "v 0 0 0\nv 1 0 0\nv 0 1 0\n", "no faces found in OBJ"},
        {"every index out of range", "v 0 0 0\nf 1 2 3\nf -1 -2 -3\n", "no faces found in OBJ"},
        {"invalid UTF-8 in a comment", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n# \xFF\n",
         "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto m = load_mesh(put_file("bad.obj", c.text));
        ASSERT_FALSE(m.ok()) << c.label;
        EXPECT_EQ(m.error(), c.error) << c.label;
    }
}

// A model over the triangle budget is refused before its mesh is built,
// with one line naming its count and the limit.
TEST(mesh, models_over_the_triangle_budget_are_refused_before_they_expand) {
    const std::uint64_t over = kMaxMeshTriangles + 1;
    const std::string refusal = too_many_triangles(over).message;
    EXPECT_EQ(refusal, "the model holds " + std::to_string(over) + " triangles, more than the " +
                           std::to_string(kMaxMeshTriangles) + " that fit in 1024 MiB of memory; refusing to read it");
    EXPECT_GT(kMaxMeshTriangles, 6u * 1900000u);

    // One OBJ face line: two bytes of text per triangle of its fan.
    std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1";
    for (std::uint64_t i = 0; i < over + 1; ++i) obj += i % 2 ? " 3" : " 2";
    obj += "\n";
    auto fan = obj_of(obj);
    ASSERT_FALSE(fan.ok());
    EXPECT_EQ(fan.error(), refusal);
    // Under the budget, the same line still makes its fan.
    auto small = obj_of("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 2 3\n");
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_EQ(small->triangles.size(), 3u);

    // A binary STL whose size agrees with its count: a sparse file, refused
    // before its facets are read.
    const std::string path = scratch_dir() + "/over_budget.stl";
    std::string head(84, '\0');
    const auto count = static_cast<std::uint32_t>(over);
    for (int i = 0; i < 4; ++i) head[80 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
    ASSERT_TRUE(write_file(path, head).ok());
    std::filesystem::resize_file(path, 84 + 50 * std::uint64_t(count));
    auto stl = load_mesh(path);
    ASSERT_FALSE(stl.ok());
    EXPECT_EQ(stl.error(), refusal);
    std::filesystem::remove(path);
}

// ASCII STL makes 88 bytes of mesh of 39 of text: past the budget a file
// of vertex lines is counted, not built, and refused.
TEST(mesh_heavy, an_ascii_stl_over_the_triangle_budget_is_refused) {
    const std::uint64_t over = kMaxMeshTriangles + 1;
    const std::string path = scratch_dir() + "/over_budget_ascii.stl";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string block = "solid x\n";
        for (std::uint64_t i = 0; i < over; ++i) {
            block += "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n";
            if (block.size() > (1u << 20) || i + 1 == over) {
                ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
                block.clear();
            }
        }
        std::fclose(f);
    }
    // Through the command line, so that the mesh built up to the budget
    // stays out of this process.
    const std::string command =
        std::string(QUORVANE_BINARY) + " " + path + " -o " + scratch_dir() + "/over_budget.gcode 2>&1 >/dev/null";
    std::FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
    const int status = pclose(p);
    std::filesystem::remove(path);
    EXPECT_EQ(said, "quorvane: " + too_many_triangles(over).message + "\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(mesh, write_binary_stl_bytes) {
    std::string empty = write_binary_stl({});
    ASSERT_EQ(empty.size(), 84u);
    EXPECT_EQ(empty.substr(0, 20), "quorvane slope gauge");
    EXPECT_EQ(empty.substr(20, 64), std::string(64, '\0'));  // rest of header and a zero count

    const std::vector<Triangle> tris = {
        make_triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
        make_triangle({2, 2, 2}, {2, 2, 2}, {2, 2, 2}),
        make_triangle({0, 0, 0}, {0, 3, 0}, {0, 0, 4}),
        make_triangle({0.1, 1e300, -1e39}, {kInf, kNaN, 5}, {0, 0, 0}),
    };
    std::string out = write_binary_stl(tris);
    ASSERT_EQ(out.size(), 84u + 50 * tris.size());
    EXPECT_EQ(out.substr(80, 4), std::string("\x04\0\0\0", 4));
    struct Normal {
        float x, y, z;
    };
    const Normal normals[] = {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t f = 84 + 50 * i;
        EXPECT_EQ(get_f32(out, f), normals[i].x) << i;
        EXPECT_EQ(get_f32(out, f + 4), normals[i].y) << i;
        EXPECT_EQ(get_f32(out, f + 8), normals[i].z) << i;
        EXPECT_EQ(out.substr(f + 48, 2), std::string(2, '\0'));
    }
    // Coordinates round to the nearest f32; beyond its range they become
    // infinities.
    std::size_t f = 84 + 50 * 3;
    EXPECT_EQ(get_f32(out, f + 12), 0.1f);
    EXPECT_EQ(get_f32(out, f + 16), std::numeric_limits<float>::infinity());
    EXPECT_EQ(get_f32(out, f + 20), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(get_f32(out, f + 28)));

    // A normal of length 1e-14 is at or below the 1e-12 threshold: written raw,
    // not made a unit vector.
    std::string tiny = write_binary_stl({make_triangle({0, 0, 0}, {1e-7, 0, 0}, {0, 1e-7, 0})});
    EXPECT_EQ(get_f32(tiny, 84), 0.0f);
    EXPECT_EQ(get_f32(tiny, 88), 0.0f);
    EXPECT_EQ(get_f32(tiny, 92), static_cast<float>(1e-7 * 1e-7));
    EXPECT_NEAR(get_f32(tiny, 92), 1e-14, 1e-20);
}

TEST(mesh, written_stl_reads_back) {
    std::vector<Triangle> tris;
    for (int i = 0; i < 50; ++i) {
        double d = i * 0.37;
        tris.push_back(make_triangle({d, 0.1 * i, 1.0 / 3}, {d + 1, -d, 2.7}, {0, d * d, -0.05 * i}));
    }
    std::string path = put_file("round.stl", write_binary_stl(tris));
    auto m = load_mesh(path);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(m->triangles.size(), tris.size());
    auto f32 = [](const Vec3& p) { return Vec3{float(p.x), float(p.y), float(p.z)}; };
    for (std::size_t i = 0; i < tris.size(); ++i) {
        const Triangle& got = m->triangles[i];
        EXPECT_TRUE(same_vec(got.a, f32(tris[i].a)) && same_vec(got.b, f32(tris[i].b)) &&
                    same_vec(got.c, f32(tris[i].c)))
            << i;
        EXPECT_EQ(got.z_min, float(tris[i].z_min));
    }
}

// ---------------------------------------------------------------- 3MF

namespace {

struct ZipEntry {
    std::string name;
    std::string data;
    bool encrypt = false;
    zip_int32_t method = ZIP_CM_DEFAULT;
};

// Writes a ZIP archive with the entries in the given order.
std::string put_zip(const std::string& name, const std::vector<ZipEntry>& entries) {
    std::string path = scratch_dir() + "/" + name;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const ZipEntry& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(idx, 0) << e.name;
        if (e.encrypt) {
            EXPECT_EQ(zip_file_set_encryption(za, idx, ZIP_EM_AES_256, "secret"), 0);
        }
        if (e.method != ZIP_CM_DEFAULT) {
            EXPECT_EQ(zip_set_file_compression(za, idx, e.method, 0), 0);
        }
    }
    EXPECT_EQ(zip_close(za), 0);
    return path;
}

// One object element with `n` triangles in a fan around vertex 0; the first
// vertex sits at x = `tag` so objects can be told apart.
std::string object_xml(int id, int n, double tag = 0) {
    std::string out = "<object id=\"" + std::to_string(id) + "\" type=\"model\"><mesh><vertices>";
    out += "<vertex x=\"" + std::to_string(tag) + "\" y=\"0\" z=\"0\"/>";
    for (int i = 0; i <= n; ++i)
        out += "<vertex x=\"" + std::to_string(i) + "\" y=\"1\" z=\"" + std::to_string(i % 3) + "\"/>";
    out += "</vertices><triangles>";
    for (int i = 0; i < n; ++i)
        out += "<triangle v1=\"0\" v2=\"" + std::to_string(i + 1) + "\" v3=\"" + std::to_string(i + 2) + "\"/>";
    return out + "</triangles></mesh></object>";
}

std::string model_xml(const std::string& objects) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
           "<resources>" + objects + "</resources><build><item objectid=\"1\"/></build></model>";
}

const char* kContentTypes = "<?xml version=\"1.0\"?><Types/>";

}  // namespace

TEST(mesh, first_hex_digit) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> want;
    };
    const Case cases[] = {{"3", 3}, {"A", 10}, {"fz", 15}, {"z", std::nullopt}, {"", std::nullopt},
                          {"xyz9", 9}, {"-g0", 0}, {"\xC3\xA9" "B", 11}};
    for (const Case& c : cases) EXPECT_EQ(find_first_hex_digit(c.text), c.want) << c.text;
}

// A caller's cap below the budget is held by every reader, each refusing
// with the caller's own line and the model's count.
TEST(mesh, readers_hold_a_callers_triangle_cap) {
    std::vector<std::array<float, 9>> twelve;
    for (int i = 0; i < 12; ++i) {
        const float x = static_cast<float>(i);
        twelve.push_back({{x, 0, 0, x + 1, 0, 0, x, 1, 0}});
    }
    std::string obj;
    for (int i = 0; i < 12; ++i) obj += "v " + std::to_string(i) + " 0 0\nv " + std::to_string(i + 1) + " 0 0\nv " +
                                        std::to_string(i) + " 1 0\n";
    for (int i = 0; i < 12; ++i)
        obj += "f " + std::to_string(3 * i + 1) + " " + std::to_string(3 * i + 2) + " " + std::to_string(3 * i + 3) + "\n";
    struct Case {
        const char* label;
        std::string path;
    };
    const Case cases[] = {
        {"binary STL", put_file("cap.stl", binary_stl(twelve, 12))},
        {"ascii STL", put_file("cap_ascii.stl", ascii_of(twelve))},
        {"OBJ", put_file("cap.obj", obj)},
        {"3MF", put_zip("cap.3mf", {{"[Content_Types].xml", kContentTypes},
                                    {"3D/3dmodel.model", model_xml(object_xml(1, 12))}})},
    };
    for (const Case& c : cases) {
        TriangleCap cap;
        cap.most = 11;
        cap.refuse = [](std::uint64_t count) { return fail("over the cap: " + std::to_string(count)); };
        auto refused = load_mesh(c.path, cap);
        ASSERT_FALSE(refused.ok()) << c.label;
        EXPECT_EQ(refused.error(), "over the cap: 12") << c.label;
        cap.most = 12;
        auto kept = load_mesh(c.path, cap);
        ASSERT_TRUE(kept.ok()) << c.label << ": " << kept.error();
        EXPECT_EQ(kept->triangles.size(), 12u) << c.label;
    }
}

TEST(mesh, three_mf_objects_and_paint) {
    // Two objects in a model entry below 3D/, with paint on some triangles,
    // and a unit and transforms that must change nothing.
    std::string xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
        "<model unit=\"inch\" xmlns:slic3rpe=\"http://x\"><metadata name=\"Title\">t</metadata><resources>"
        "<object id=\"1\"><mesh><vertices>"
        "<vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/>"
        "<vertex x=\"0\" y=\"10\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"10.5\"/>"
        "</vertices><triangles>"
        "<triangle v1=\"0\" v2=\"2\" v3=\"1\" paint_supports=\"4\"/>"
        "<triangle v1=\"0\" v2=\"1\" v3=\"3\" slic3rpe:support_painted=\"1\" paint_seam=\"1\"/>"
        "<triangle v1=\"1\" v2=\"2\" v3=\"3\" mmu_segmentation=\"A\"/>"
        "<triangle v1=\"0\" v2=\"3\" v3=\"2\"/>"
        "</triangles></mesh></object>"
        "<object id=\"2\"><mesh><vertices>"
        "<vertex x=\"-1\" y=\"-2\" z=\"-3\"/><vertex x=\"1\" y=\"2\" z=\"3\"/><vertex x=\"5\" y=\"5\" z=\"5\"/>"
        "</vertices><triangles><triangle v1=\"2\" v2=\"1\" v3=\"0\" p:paint_color=\"3\"/></triangles></mesh></object>"
        "<object id=\"3\"><components><component objectid=\"1\" transform=\"2 0 0 0 2 0 0 0 2 9 9 9\"/></components></object>"
        "</resources><build><item objectid=\"3\" transform=\"1 0 0 0 1 0 0 0 1 50 50 0\"/></build></model>";
    std::string path = put_zip("two.3mf", {{"[Content_Types].xml", kContentTypes},
                                           {"3D/3dmodel.model", xml},
                                           {"Metadata/thumbnail.png", "png"}});
    auto objs = load_model_objects(path);
    ASSERT_TRUE(objs.ok()) << objs.error();
    ASSERT_EQ(objs->size(), 2u);
    const Mesh& first = (*objs)[0];
    const Mesh& second = (*objs)[1];
    ASSERT_EQ(first.triangles.size(), 4u);
    ASSERT_EQ(first.paint.size(), 4u);
    ASSERT_EQ(second.triangles.size(), 1u);
    ASSERT_EQ(second.paint.size(), 1u);

    expect_vec(first.triangles[0].b, 0, 10, 0);
    expect_vec(first.triangles[1].c, 0, 0, 10.5);
    EXPECT_EQ(first.triangles[1].z_max, 10.5);
    expect_vec(second.triangles[0].a, 5, 5, 5);
    expect_vec(second.triangles[0].c, -1, -2, -3);

    struct Marks {
        int enforce, block, seam, color;
    };
    const Marks want[] = {{0, 1, 0, 0}, {1, 0, 1, 0}, {0, 0, 0, 10}, {0, 0, 0, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        const FacetPaint& p = first.paint[i];
        EXPECT_EQ(p.support_enforce, want[i].enforce) << i;
        EXPECT_EQ(p.support_block, want[i].block) << i;
        EXPECT_EQ(p.seam, want[i].seam) << i;
        EXPECT_EQ(p.color, want[i].color) << i;
    }
    EXPECT_EQ(second.paint[0].color, 3);

    auto largest = load_mesh(path);
    ASSERT_TRUE(largest.ok()) << largest.error();
    EXPECT_EQ(largest->triangles.size(), 4u);
    EXPECT_EQ(largest->paint.size(), 4u);
    EXPECT_EQ(largest->paint[2].color, 10);
}

TEST(mesh, three_mf_largest_object_and_entry_order) {
    // 100, 200 and 200 triangles: all three in order, the first 200 is largest.
    std::string path = put_zip("three.3mf", {{"3D/3dmodel.model",
                                              model_xml(object_xml(1, 100, 1) + object_xml(2, 200, 2) +
                                                        object_xml(3, 200, 3))}});
    auto objs = load_model_objects(path);
    ASSERT_TRUE(objs.ok()) << objs.error();
    ASSERT_EQ(objs->size(), 3u);
    EXPECT_EQ((*objs)[0].triangles.size(), 100u);
    EXPECT_EQ((*objs)[2].triangles[0].a.x, 3);
    auto one = load_mesh(path);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->triangles.size(), 200u);
    EXPECT_EQ(one->triangles[0].a.x, 2);

    // Entries in central-directory order; ".MODEL", entries that cannot be
    // opened and entries packed other than stored or Deflate are not model
    // entries.
    std::string order = put_zip("order.3mf", {
                                                 {"b/part.model", model_xml(object_xml(1, 2, 10))},
                                                 {"CAPS.MODEL", model_xml(object_xml(1, 50, 20))},
                                                 {"locked.model", model_xml(object_xml(1, 60, 30)), true},
                                                 {"bz.model", model_xml(object_xml(1, 70, 50)), false,
                                                  ZIP_CM_BZIP2},
                                                 {"a.model", model_xml(object_xml(1, 3, 40))},
                                             });
    auto listed = load_model_objects(order);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].triangles[0].a.x, 10);
    EXPECT_EQ((*listed)[1].triangles[0].a.x, 40);
    auto biggest = load_mesh(order);
    ASSERT_TRUE(biggest.ok());
    EXPECT_EQ(biggest->triangles[0].a.x, 40);

    // Across model entries: a tie keeps the earlier object, and each entry
    // starts with no vertices, so a triangle ahead of the second entry's first
    // vertex is skipped rather than built from the first entry's vertices.
    const std::string tri = "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>";
    std::string entries = put_zip("entries.3mf", {
                                                     {"a.model", model_xml(object_xml(1, 5, 60))},
                                                     {"b.model", model_xml(tri + object_xml(1, 5, 70))},
                                                 });
    auto per_entry = load_model_objects(entries);
    ASSERT_TRUE(per_entry.ok()) << per_entry.error();
    ASSERT_EQ(per_entry->size(), 2u);
    EXPECT_EQ((*per_entry)[0].triangles.size(), 5u);
    EXPECT_EQ((*per_entry)[1].triangles.size(), 5u);
    EXPECT_EQ((*per_entry)[1].triangles[0].a.x, 70);
    auto tie = load_mesh(entries);
    ASSERT_TRUE(tie.ok()) << tie.error();
    EXPECT_EQ(tie->triangles.size(), 5u);
    EXPECT_EQ(tie->triangles[0].a.x, 60);

    // The listing step on its own.
    int err = 0;
    zip_t* za = zip_open(order.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    std::uint64_t pos = 0;
    EXPECT_EQ(find_3mf_model_entry(za, pos), std::optional<std::string>("b/part.model"));
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(find_3mf_model_entry(za, pos), std::optional<std::string>("a.model"));
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(find_3mf_model_entry(za, pos), std::nullopt);
    zip_discard(za);
}

TEST(mesh, three_mf_model_elements) {
    struct Case {
        const char* label;
        std::string xml;
        std::vector<std::size_t> sizes;  // triangles per object
    };
    const std::string v3 = "<vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/>";
    const std::string tri = "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>";
    const Case cases[] = {
        {"triangles before the first object form their own", v3 + tri + "<object>" + v3 + tri + tri + "</object>", {1, 2}},
        {"components only contribute nothing", "<object id=\"1\"><components/></object><object>" + v3 + tri + "</object>", {1}},
        {"an object resets the vertex list", "<object>" + v3 + "</object><object>" + tri + "</object>", {}},
        {"a vertex without attributes still counts", "<object><vertex/><vertex/><vertex/>" + tri + "</object>", {1}},
        {"bad indices skip the triangle",
         "<object>" + v3 + "<triangle v1=\"0\" v2=\"1\" v3=\"-1\"/><triangle v1=\"0\" v2=\"1\" v3=\"\"/>"
         "<triangle v1=\"0\" v2=\"1\" v3=\"1.0\"/><triangle v1=\"0\" v2=\"1\" v3=\"3\"/><triangle v1=\"0\" v2=\"1\"/>"
         "<triangle v1=\"0\" v2=\"1\" v3=\"99999999999999999999\"/><triangle v1=\"+0\" v2=\"1\" v3=\"2\"/></object>",
         {1}},
        {"prefixed core elements are not recognised", "<m:object>" + v3 + "<m:triangle v1=\"0\" v2=\"1\" v3=\"2\"/></m:object>", {}},
        {"index attributes by full name only", "<object>" + v3 + "<triangle p:v1=\"0\" v2=\"1\" v3=\"2\"/></object>", {}},
        {"start and empty tags alike", "<object>" + v3 + "<triangle v1=\"0\" v2=\"1\" v3=\"2\"></triangle></object>", {1}},
        {"comments, CDATA, doctype ignored",
         "<!DOCTYPE m [<!ENTITY e \"<object>\">]><!-- <object> --><object>" + v3 + "<![CDATA[<object>]]>" + tri + "</object>", {1}},
        {"doctype comments and instructions with quotes",
         "<!DOCTYPE model [<!-- it's ours --><?note x?>]><object>" + v3 + tri + "</object>", {1}},
        {"repeated index: first counts", "<object>" + v3 + "<triangle v1=\"0\" v2=\"1\" v3=\"2\" v3=\"9\"/></object>", {1}},
        {"repeated index: first counts even when bad", "<object>" + v3 + "<triangle v1=\"0\" v2=\"1\" v3=\"9\" v3=\"2\"/></object>", {}},
    };
    for (const Case& c : cases) {
        auto objs = parse_3mf_model(c.xml);
        ASSERT_TRUE(objs.ok()) << c.label << ": " << objs.error();
        ASSERT_EQ(objs->size(), c.sizes.size()) << c.label;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ((*objs)[i].triangles.size(), c.sizes[i]) << c.label;
            EXPECT_EQ((*objs)[i].paint.size(), c.sizes[i]) << c.label;
        }
    }

    auto coords = parse_3mf_model(
        "<object><vertex x=\"abc\" y=\"+2.5\" z=\"1e1\"/><vertex x=\"1\" x=\"7\" Y=\"9\" z=\" 3\"/>"
        "<vertex x=\"&#49;\" y=\"-inf\" z=\"NaN\" zz=\"4\"/><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></object>");
    ASSERT_TRUE(coords.ok());
    const Triangle& t = (*coords)[0].triangles[0];
    expect_vec(t.a, 0, 2.5, 10);
    expect_vec(t.b, 1, 0, 0);  // first x counts; Y is not y; " 3" does not parse
    EXPECT_EQ(t.c.x, 0);        // character references are not resolved
    EXPECT_EQ(t.c.y, -kInf);
    EXPECT_TRUE(std::isnan(t.c.z));
    EXPECT_EQ(t.z_min, 0);
    EXPECT_EQ(t.z_max, 10);
}

TEST(mesh, three_mf_paint_values) {
    struct Case {
        const char* attrs;
        int enforce, block, seam, color;
    };
    const Case cases[] = {
        {"paint_color=\"3\"", 0, 0, 0, 3},
        {"paint_color=\"A\"", 0, 0, 0, 10},
        {"mmu_segmentation=\"fz\"", 0, 0, 0, 15},
        {"mmu_segmentation=\"z\"", 0, 0, 0, 0},
        {"ns:mmu_segmentation=\"8\"", 0, 0, 0, 8},
        {"a:b:paint_color=\"c\"", 0, 0, 0, 12},
        {"paint_color=\"&#52;\"", 0, 0, 0, 5},  // raw text: its first hex digit
        {"paint_supports=\"4\"", 0, 1, 0, 0},
        {"paint_supports=\"1\"", 1, 0, 0, 0},
        {"support_painted=\"x\"", 1, 0, 0, 0},
        {"paint_supports=\"\"", 0, 0, 0, 0},
        {"paint_supports=\"4\" support_painted=\"3\"", 1, 1, 0, 0},
        {"paint_seam=\"1\"", 0, 0, 1, 0},
        {"seam_painted=\"0\"", 0, 0, 1, 0},
        {"paint_seam=\"1\" seam_painted=\"\"", 0, 0, 0, 0},
        {"paint_color=\"5\" mmu_segmentation=\"\"", 0, 0, 0, 0},
        {"paint_color=\"5\" paint_color=\"6\"", 0, 0, 0, 5},
        {"PAINT_COLOR=\"5\" paint_colour=\"6\"", 0, 0, 0, 0},
        {"paint_seam", 0, 0, 0, 0},           // malformed: no value
        {"paint_seam=1 paint_color=\"2\"", 0, 0, 0, 2},  // unquoted value skipped
    };
    for (const Case& c : cases) {
        std::string xml = std::string("<object><vertex/><vertex/><vertex/><triangle v1=\"0\" v2=\"1\" v3=\"2\" ") +
                          c.attrs + "/></object>";
        auto objs = parse_3mf_model(xml);
        ASSERT_TRUE(objs.ok()) << c.attrs << ": " << objs.error();
        ASSERT_EQ(objs->size(), 1u) << c.attrs;
        const FacetPaint& p = (*objs)[0].paint.at(0);
        EXPECT_EQ(p.support_enforce, c.enforce) << c.attrs;
        EXPECT_EQ(p.support_block, c.block) << c.attrs;
        EXPECT_EQ(p.seam, c.seam) << c.attrs;
        EXPECT_EQ(p.color, c.color) << c.attrs;
    }
}

TEST(mesh, three_mf_errors) {
    const std::string good = model_xml(object_xml(1, 2));
    struct Case {
        const char* label;
        std::string path;
        std::string error;  // exact, or a prefix when it ends in "*"
    };
    const Case cases[] = {
        {"not a zip", put_file("text.3mf", "solid x\n"), "invalid zip archive: Not a zip archive"},
        {"empty file", put_file("empty.3mf", ""), "invalid zip archive: *"},
        {"truncated zip", put_file("cut.3mf", read_file(put_zip("whole.3mf", {{"3D/3dmodel.model", good}}))->substr(0, 60)),
         "invalid zip archive: *"},
        {"no model entry", put_zip("none.3mf", {{"[Content_Types].xml", kContentTypes}}), "3mf contains no .model part"},
        {"only a locked model entry", put_zip("locked.3mf", {{"3D/3dmodel.model", good, true}}),
         "3mf contains no .model part"},
        {"components only", put_zip("comp.3mf", {{"3D/3dmodel.model", model_xml("<object id=\"1\"><components/></object>")}}),
         "3mf contained no triangles"},
        {"prefixed core elements",
         put_zip("prefix.3mf", {{"3D/3dmodel.model",
                                 "<m:model><m:object><m:vertex x=\"1\"/><m:vertex/><m:vertex/>"
                                 "<m:triangle v1=\"0\" v2=\"1\" v3=\"2\"/></m:object></m:model>"}}),
         "3mf contained no triangles"},
        {"cut off inside a tag", put_zip("cutxml.3mf", {{"3D/3dmodel.model", good.substr(0, good.size() / 2) + "<vertex x=\"1"}}),
         "3mf xml: *"},
        {"a good entry, then a broken one",
         put_zip("mixed.3mf", {{"a.model", good}, {"b.model", "<object><vertex x=\"1\" y="}}), "3mf xml: *"},
        {"not UTF-8", put_zip("latin.3mf", {{"3D/3dmodel.model", "<model name=\"caf\xE9\">" + good + "</model>"}}),
         "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto objs = load_model_objects(c.path);
        ASSERT_FALSE(objs.ok()) << c.label;
        if (c.error.back() == '*') {
            EXPECT_EQ(objs.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
                << c.label << ": " << objs.error();
        } else {
            EXPECT_EQ(objs.error(), c.error) << c.label;
        }
        auto one = load_mesh(c.path);
        ASSERT_FALSE(one.ok()) << c.label;
        EXPECT_EQ(one.error(), objs.error()) << c.label;
    }
}

TEST(mesh, three_mf_entry_inflation_is_capped) {
    // 3 MiB of model text deflates to a few kilobytes; with a 1 MiB cap the
    // read stops with a message naming the entry.
    std::string big = model_xml(object_xml(1, 2)) + std::string(3 << 20, ' ');
    std::string path = put_zip("bomb.3mf", {{"3D/huge.model", big}});
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_LT(bytes->size(), 64u << 10);
    auto capped = read_3mf(path, 1 << 20);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error(), "3mf entry \"3D/huge.model\" inflates to more than 1048576 bytes; refusing to read it");
    // At the cap exactly it still reads.
    auto fits = read_3mf(path, big.size());
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->objects.size(), 1u);
    EXPECT_EQ(kMax3mfEntryBytes, std::uint64_t(512) << 20);
}

namespace {

// Rewrites the uncompressed size that the first entry's local and central
// headers state, as a hostile archive would; false without both headers.
bool state_entry_size(std::string& bytes, std::uint32_t size) {
    const std::size_t local = bytes.find(std::string("PK\x03\x04", 4));
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    if (local == std::string::npos || central == std::string::npos) return false;
    for (const std::size_t at : {local + 22, central + 24})
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return true;
}

}  // namespace

TEST(mesh, three_mf_entry_over_512_mib_is_refused_before_it_inflates) {
    // A small file whose headers say its model inflates to 1.5 GiB, as a
    // 1.5 MB file of white space would: refused from the size alone.
    auto bytes = read_file(put_zip("claims.3mf", {{"3D/3dmodel.model", model_xml(object_xml(1, 2))}}));
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(state_entry_size(*bytes, 0x60000000));
    const std::string path = scratch_dir() + "/claims.3mf";
    ASSERT_TRUE(write_file(path, *bytes).ok());
    auto refused = load_mesh(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "3mf entry \"3D/3dmodel.model\" inflates to more than 536870912 bytes; refusing to read it");
}

TEST(mesh, three_mf_entry_that_understates_its_size_is_stopped_while_it_inflates) {
    // The same bomb with both headers claiming 1000 bytes: the size check up
    // front passes, so the cap must stop the read as the data comes out.
    std::string big = model_xml(object_xml(1, 2)) + std::string(3 << 20, ' ');
    auto bytes = read_file(put_zip("liar.3mf", {{"3D/huge.model", big}}));
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(state_entry_size(*bytes, 1000));
    auto capped = read_3mf(put_file("liar.3mf", *bytes), 1 << 20);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error(), "3mf entry \"3D/huge.model\" inflates to more than 1048576 bytes; refusing to read it");
}

TEST(mesh, three_mf_corrupt_entry_data) {
    // The archive lists fine, but the entry's data no longer matches its
    // checksum: a read error, not a silently damaged model.
    std::string xml = model_xml(object_xml(1, 2));
    std::string path = put_zip("crc.3mf", {{"3D/3dmodel.model", xml}});
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes.ok());
    std::string damaged = *bytes;
    // Flip one bit in the middle of the packed data (after the local header).
    damaged[30 + std::string("3D/3dmodel.model").size() + 20] ^= 0x01;
    auto objs = load_model_objects(put_file("damaged.3mf", damaged));
    ASSERT_FALSE(objs.ok());
    EXPECT_EQ(objs.error().substr(0, 24), "zip entry 3D/3dmodel.mod") << objs.error();
}
