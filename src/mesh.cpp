// Model input; see mesh.hpp.
//
// ASCII STL and OBJ are streamed through an 8192-byte buffer, so a file is
// never held whole and a line may be of any length. Binary STL is read in one
// pass into one buffer. Every line must be UTF-8, even one that is ignored.
#include "mesh.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <zip.h>

#include "platform.hpp"
#include "text.hpp"
#include "xml.hpp"

Error too_many_triangles(std::uint64_t count) {
    return fail("the model holds " + std::to_string(count) + " triangles, more than the " +
                std::to_string(kMaxMeshTriangles) + " that fit in " + std::to_string(kMaxMeshBytes >> 20) +
                " MiB of memory; refusing to read it");
}

void update_z_range(Triangle& t) {
    t.z_min = nan_min(nan_min(t.a.z, t.b.z), t.c.z);
    t.z_max = nan_max(nan_max(t.a.z, t.b.z), t.c.z);
}

Triangle make_triangle(const Vec3& a, const Vec3& b, const Vec3& c) {
    Triangle t{a, b, c, 0, 0};
    update_z_range(t);
    return t;
}

Mesh clone_mesh(const Mesh& m) {
    Mesh out;
    out.triangles.assign(m.triangles.begin(), m.triangles.end());
    out.paint.assign(m.paint.begin(), m.paint.end());
    return out;
}

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Lines of a file or of bytes in memory, through one 8192-byte buffer. A line
// ends at a line feed, with one carriage return before it removed; the last
// line needs none.
class LineReader {
public:
    explicit LineReader(InputFile& file) : file_(&file) {}

    // True with a line, false at the end, or the read / UTF-8 error.
    Result<bool> next(std::string_view& line) {
        line_.clear();
        for (;;) {
            if (pos_ == len_) {
                if (eof_) break;
                Status st = fill();
                if (!st) return st.take_error();
                if (len_ == 0) {
                    eof_ = true;
                    break;
                }
            }
            const char* start = buf_ + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (nl != nullptr) {
                std::size_t n = static_cast<const char*>(nl) - start;
                line_.append(start, n);
                pos_ += n + 1;
                return finish(line);
            }
            line_.append(start, len_ - pos_);
            pos_ = len_;
        }
        if (line_.empty()) return false;
        return finish(line);
    }

private:
    Result<bool> finish(std::string_view& line) {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (!is_valid_utf8(line_)) return fail(kNotUtf8);
        line = line_;
        return true;
    }

    Status fill() {
        pos_ = 0;
        auto got = read_some(*file_, buf_, sizeof buf_);
        if (!got) return got.take_error();
        len_ = *got;
        return {};
    }

    InputFile* file_ = nullptr;
    char buf_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
    std::string line_;
};

bool ascii_iequal(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// After from_chars reports a value out of range: infinity when the number's
// decimal magnitude is large, zero when it is tiny. `s` has passed the
// syntax check and holds no sign.
double out_of_range_value(std::string_view s) {
    std::size_t i = 0;
    long long point_exp = 0;  // power of ten of the first non-zero digit
    bool seen_nonzero = false;
    bool after_point = false;
    long long int_digits = 0;
    long long leading_frac_zeros = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            after_point = true;
            continue;
        }
        if (!after_point) {
            if (seen_nonzero || s[i] != '0') ++int_digits;
        } else if (!seen_nonzero && s[i] == '0') {
            ++leading_frac_zeros;
        }
        if (s[i] != '0') seen_nonzero = true;
    }
    point_exp = int_digits > 0 ? int_digits : -leading_frac_zeros;
    long long exp = 0;
    if (i < s.size()) {
        ++i;
        bool neg = false;
        if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
        for (; i < s.size(); ++i) {
            if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
        }
        if (neg) exp = -exp;
    }
    return point_exp + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

bool parse_model_real(std::string_view s, double& out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (ascii_iequal(s, "nan")) {
        out = neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // Check the syntax ourselves: from_chars also takes hex-free forms we
    // must refuse, such as "nan(1)".
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    if (i != s.size()) return false;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        v = out_of_range_value(s);
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

// ---------------------------------------------------------------- STL

namespace {

float read_f32(const unsigned char* p) {
    std::uint32_t bits = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
                         (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint32_t read_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

Vec3 read_vertex(const unsigned char* p) {
    return {read_f32(p), read_f32(p + 4), read_f32(p + 8)};
}

// Facets of a binary STL body: while i < count and a whole facet is there.
Result<Mesh> decode_binary_facets(const unsigned char* body, std::size_t len, std::uint32_t count,
                                  const TriangleCap& cap) {
    if (count > cap.most) return cap.refuse(count);
    Mesh m;
    std::size_t n = std::min<std::size_t>(count, len / 50);
    try {
        m.triangles.reserve(n);
    } catch (const std::bad_alloc&) {
        return fail("not enough memory for " + std::to_string(n) + " triangles");
    }
    advise_large_pages(m.triangles.data(), n * sizeof(Triangle));
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* f = body + 50 * i;
        m.triangles.push_back(make_triangle(read_vertex(f + 12), read_vertex(f + 24), read_vertex(f + 36)));
    }
    return m;
}

bool is_binary_stl_size(std::uint64_t size, std::uint32_t count) {
    return size == 84 + 50 * static_cast<std::uint64_t>(count);
}

// A file whose size does not match its facet count is read as ASCII. When it
// is no ASCII STL either (it holds bytes no text holds, or does not start
// with "solid"), it is a binary one cut short or grown, and that is the
// thing to say.
Result<Mesh> ascii_or_truncated(Result<Mesh> ascii, const unsigned char* head,
                                std::uint64_t size, std::uint32_t count) {
    if (ascii.ok()) return ascii;
    if (std::memcmp(head, "solid", 5) == 0 && ascii.error() != kNotUtf8) return ascii;
    // Facets past the count would be lost: said plainly rather than read.
    const char* what = size > 84 + 50 * static_cast<std::uint64_t>(count) ? "binary STL longer than its count"
                                                                          : "binary STL truncated";
    return fail(std::string(what) + ": the header says " + std::to_string(count) + " facets, the file holds " +
                std::to_string((size - 84) / 50));
}

// Adds the vertex of a "vertex" line; every third closes a triangle, counted
// in `made`. Past the budget the mesh is dropped and triangles only counted:
// 39 bytes of text make 88 of mesh.
void add_vertex_line(std::string_view rest, std::vector<Vec3>& pending, Mesh& m, std::uint64_t& made,
                     const TriangleCap& cap) {
    double v[3];
    int n = 0;
    std::size_t pos = 0;
    for (auto tok = next_ws_token(rest, pos); !tok.empty(); tok = next_ws_token(rest, pos)) {
        double d;
        if (!parse_model_real(tok, d)) continue;
        if (n < 3) v[n] = d;
        ++n;
    }
    if (n != 3) return;
    pending.push_back({v[0], v[1], v[2]});
    if (pending.size() == 3) {
        if (++made > cap.most) {
            if (m.triangles.capacity() != 0) m.triangles = {};
        } else {
            m.triangles.push_back(make_triangle(pending[0], pending[1], pending[2]));
        }
        pending.clear();
    }
}

Result<Mesh> ascii_stl_from(LineReader& lines, const TriangleCap& cap) {
    Mesh m;
    std::vector<Vec3> pending;
    pending.reserve(3);
    std::uint64_t made = 0;
    std::string_view line;
    for (;;) {
        auto got = lines.next(line);
        if (!got) return got.take_error();
        if (!*got) break;
        std::string_view t = trim_ws(line);
        if (t.size() >= 7 && t.substr(0, 7) == "vertex ") add_vertex_line(t.substr(7), pending, m, made, cap);
    }
    if (made > cap.most) return cap.refuse(made);
    if (m.triangles.empty()) return fail("no triangles found in STL");
    return m;
}

}  // namespace

Result<Mesh> read_ascii_stl(const std::string& path, const TriangleCap& cap) {
    auto file = open_input_file(path);
    if (!file) return file.take_error();
    LineReader lines(*file);
    return ascii_stl_from(lines, cap);
}

Result<Mesh> read_stl(const std::string& path, const TriangleCap& cap) {
    auto file = open_input_file(path);
    if (!file) return file.take_error();
    unsigned char head[84];
    // A single request for the header: a short answer means a small file,
    // which can only be ASCII.
    auto got = read_some(*file, head, sizeof head);
    if (!got) return got.take_error();
    if (*got < 84) return read_ascii_stl(path, cap);
    std::uint32_t count = read_u32(head + 80);
    auto size = input_file_size(*file);
    if (!size) return size.take_error();
    if (!is_binary_stl_size(*size, count)) {
        // Fewer bytes than a facet after the counted ones are a trailer some
        // exporters add: the facets are read and the trailer left.
        const std::uint64_t counted = 84 + 50 * static_cast<std::uint64_t>(count);
        const bool trailer = *size > counted && *size - counted < 50;
        if (!trailer) return ascii_or_truncated(read_ascii_stl(path, cap), head, *size, count);
        if (std::memcmp(head, "solid", 5) == 0) {
            auto ascii = read_ascii_stl(path, cap);
            if (ascii.ok()) return ascii;
        }
    }
    if (count > cap.most) return cap.refuse(count);

    // The whole facet block in one buffer; the file may have changed since it
    // was measured, so decode only what was really read.
    std::size_t want = 50 * static_cast<std::size_t>(count);
    std::unique_ptr<unsigned char[]> body;
    try {
        body.reset(new unsigned char[want == 0 ? 1 : want]);
    } catch (const std::bad_alloc&) {
        return fail("not enough memory to read " + std::to_string(want) + " bytes of STL facets");
    }
    advise_large_pages(body.get(), want);
    std::size_t have = 0;
    while (have < want) {
        auto n = read_some(*file, body.get() + have, want - have);
        if (!n) return n.take_error();
        if (*n == 0) break;
        have += *n;
    }
    return decode_binary_facets(body.get(), have, count, cap);
}

// ---------------------------------------------------------------- OBJ

std::optional<std::size_t> parse_obj_face_index(std::string_view token, std::size_t vertex_count) {
    std::size_t slash = token.find('/');
    std::string_view s = slash == std::string_view::npos ? token : token.substr(0, slash);
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Magnitude up to 2^63 (the most negative 64-bit value).
    constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
    std::uint64_t mag = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (mag > (kLimit - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    if (!neg && mag == kLimit) return std::nullopt;
    constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
    if (mag == 0) return kNever;
    if (!neg) return static_cast<std::size_t>(mag - 1);
    if (mag > vertex_count) return kNever;
    return vertex_count - static_cast<std::size_t>(mag);
}

namespace {

Result<Mesh> obj_from(LineReader& lines, const TriangleCap& cap) {
    Mesh m;
    std::vector<Vec3> verts;
    std::vector<std::size_t> idx;
    // A face line of n indices makes n - 2 triangles: two bytes of text can
    // make 88 of mesh. A line is counted before it is expanded; past the
    // budget the mesh is dropped and the faces only counted.
    std::uint64_t faces = 0;
    std::string_view line;
    for (;;) {
        auto got = lines.next(line);
        if (!got) return got.take_error();
        if (!*got) break;
        std::size_t pos = 0;
        std::string_view key = next_ws_token(line, pos);
        if (key == "v") {
            double v[3];
            int n = 0;
            for (auto tok = next_ws_token(line, pos); !tok.empty() && n < 3; tok = next_ws_token(line, pos)) {
                double d;
                if (parse_model_real(tok, d)) v[n++] = d;
            }
            if (n == 3) verts.push_back({v[0], v[1], v[2]});
        } else if (key == "f") {
            idx.clear();
            for (auto tok = next_ws_token(line, pos); !tok.empty(); tok = next_ws_token(line, pos)) {
                if (auto i = parse_obj_face_index(tok, verts.size())) idx.push_back(*i);
            }
            const std::size_t nv = verts.size();
            auto usable = [&](std::size_t j) { return idx[0] < nv && idx[j - 1] < nv && idx[j] < nv; };
            std::size_t made = 0;
            for (std::size_t j = 2; j < idx.size(); ++j) made += usable(j) ? 1 : 0;
            faces += made;
            if (faces > cap.most) {
                if (m.triangles.capacity() != 0) m.triangles = {};
                continue;
            }
            for (std::size_t j = 2; j < idx.size(); ++j)
                if (usable(j)) m.triangles.push_back(make_triangle(verts[idx[0]], verts[idx[j - 1]], verts[idx[j]]));
        }
    }
    if (faces > cap.most) return cap.refuse(faces);
    if (m.triangles.empty()) return fail("no faces found in OBJ");
    return m;
}

}  // namespace

Result<Mesh> read_obj(const std::string& path, const TriangleCap& cap) {
    auto file = open_input_file(path);
    if (!file) return file.take_error();
    LineReader lines(*file);
    return obj_from(lines, cap);
}

// ---------------------------------------------------------------- dispatch

std::string model_extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string_view ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return {};
    return ascii_lower(ext);
}

Result<Mesh> load_mesh(const std::string& path, const TriangleCap& cap) {
    std::string ext = model_extension(path);
    if (ext == "stl") return read_stl(path, cap);
    if (ext == "obj") return read_obj(path, cap);
    if (ext == "3mf") {
        auto model = read_3mf(path, kMax3mfEntryBytes, cap);
        if (!model) return model.take_error();
        return std::move(model->largest);
    }
    return fail("unsupported input format: ." + ext);
}

Result<std::vector<Mesh>> load_model_objects(const std::string& path) {
    if (model_extension(path) == "3mf") {
        auto model = read_3mf(path);
        if (!model) return model.take_error();
        if (model->objects.empty()) return fail("3mf contained no triangles");
        return std::move(model->objects);
    }
    auto mesh = load_mesh(path);
    if (!mesh) return mesh.take_error();
    std::vector<Mesh> out;
    out.push_back(std::move(*mesh));
    return out;
}

Status check_printable_plate(const std::vector<Mesh>& plate) {
    std::uint64_t count = 0;
    for (const Mesh& m : plate)
        for (const Triangle& t : m.triangles) {
            const Vec3 u{t.b.x - t.a.x, t.b.y - t.a.y, t.b.z - t.a.z};
            const Vec3 v{t.c.x - t.a.x, t.c.y - t.a.y, t.c.z - t.a.z};
            const double cx = u.y * v.z - u.z * v.y;
            const double cy = u.z * v.x - u.x * v.z;
            const double cz = u.x * v.y - u.y * v.x;
            // A NaN or infinite corner makes some difference non-finite.
            const bool finite = std::isfinite(u.x) && std::isfinite(u.y) && std::isfinite(u.z) &&
                                std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) &&
                                std::isfinite(t.a.x) && std::isfinite(t.a.y) && std::isfinite(t.a.z);
            if (finite && (cx != 0 || cy != 0 || cz != 0)) return {};
            ++count;
        }
    if (count == 0) return fail("no triangles found on the plate");
    return fail("no triangle on the plate can print (" + std::to_string(count) +
                " read): each is flat, with no area, or has a corner that is not a finite number");
}

// ---------------------------------------------------------------- writer

namespace {

// Round to nearest f32; finite values beyond the f32 range round to the
// largest f32 or to infinity as IEEE rounding would (a plain cast is
// undefined there).
float to_f32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isfinite(v) && std::fabs(v) > kMax) {
        // Halfway between the largest f32 and 2^128 rounds to even: infinity.
        const double halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        double mag = std::fabs(v) >= halfway ? std::numeric_limits<double>::infinity() : kMax;
        return static_cast<float>(v < 0 ? -mag : mag);
    }
    return static_cast<float>(v);
}

void put_u32(std::string& out, std::uint32_t v) {
    char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    out.append(b, 4);
}

void put_f32(std::string& out, double v) {
    float f = to_f32(v);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(out, bits);
}

void put_vec(std::string& out, const Vec3& p) {
    put_f32(out, p.x);
    put_f32(out, p.y);
    put_f32(out, p.z);
}

}  // namespace

std::string write_binary_stl(const std::vector<Triangle>& triangles) {
    std::string out;
    out.reserve(84 + 50 * triangles.size());
    // Every STL we write carries this one title, whatever the part: that is
    // deliberate, and the header must stay byte for byte.
    static constexpr char kTitle[] = "quorvane slope gauge";
    out.append(kTitle, sizeof kTitle - 1);
    out.append(80 - (sizeof kTitle - 1), '\0');
    // The count field is 32 bits wide; a longer list cannot be stored.
    put_u32(out, static_cast<std::uint32_t>(triangles.size()));
    for (const Triangle& t : triangles) {
        Vec3 u{t.b.x - t.a.x, t.b.y - t.a.y, t.b.z - t.a.z};
        Vec3 v{t.c.x - t.a.x, t.c.y - t.a.y, t.c.z - t.a.z};
        Vec3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        double len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        if (len > 1e-12) n = {n.x / len, n.y / len, n.z / len};
        put_vec(out, n);
        put_vec(out, t.a);
        put_vec(out, t.b);
        put_vec(out, t.c);
        out.append(2, '\0');
    }
    return out;
}

std::string write_plain_binary_stl(const std::vector<Triangle>& triangles) {
    std::string out;
    out.reserve(84 + 50 * triangles.size());
    out.append(80, '\0');
    put_u32(out, static_cast<std::uint32_t>(triangles.size()));
    for (const Triangle& t : triangles) {
        out.append(12, '\0');
        put_vec(out, t.a);
        put_vec(out, t.b);
        put_vec(out, t.c);
        out.append(2, '\0');
    }
    return out;
}

// ---------------------------------------------------------------- 3MF

std::optional<std::uint8_t> find_first_hex_digit(std::string_view s) {
    for (char c : s) {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

namespace {

// A vertex index attribute: optional '+', digits, within 64 bits. Anything
// else gives an index no vertex list reaches.
std::uint64_t parse_3mf_index(std::string_view s) {
    constexpr std::uint64_t kInvalid = std::numeric_limits<std::uint64_t>::max();
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return kInvalid;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return kInvalid;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kInvalid;
        v = v * 10 + d;
    }
    return v;
}

std::string_view local_name(std::string_view name) {
    std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

struct EntryState {
    std::vector<Vec3> vertices;
    Mesh current;
    std::vector<Mesh> objects;

    void finish_object() {
        if (current.triangles.empty()) return;
        objects.push_back(std::move(current));
        current = Mesh{};
    }
};

void read_vertex_element(const XmlReader& r, EntryState& st) {
    Vec3 p;
    for (const XmlAttr& a : r.attrs) {
        if (!a.usable) continue;
        double* target = a.name == "x" ? &p.x : a.name == "y" ? &p.y : a.name == "z" ? &p.z : nullptr;
        if (target == nullptr) continue;
        double v;
        *target = parse_model_real(a.value, v) ? v : 0.0;
    }
    st.vertices.push_back(p);
}

void read_triangle_element(const XmlReader& r, EntryState& st) {
    constexpr std::uint64_t kInvalid = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t idx[3] = {kInvalid, kInvalid, kInvalid};
    FacetPaint paint;
    for (const XmlAttr& a : r.attrs) {
        if (!a.usable) continue;
        if (a.name == "v1") idx[0] = parse_3mf_index(a.value);
        else if (a.name == "v2") idx[1] = parse_3mf_index(a.value);
        else if (a.name == "v3") idx[2] = parse_3mf_index(a.value);
        std::string_view local = local_name(a.name);
        // The whole entry was checked to be UTF-8, so every value is.
        std::string_view value = a.value;
        if (local == "paint_seam" || local == "seam_painted") {
            paint.seam = value.empty() ? 0 : 1;
        } else if (local == "paint_color" || local == "mmu_segmentation") {
            paint.color = find_first_hex_digit(value).value_or(0);
        } else if (local == "paint_supports" || local == "support_painted") {
            if (!value.empty()) {
                auto digit = find_first_hex_digit(value);
                if (digit && *digit % 2 == 0) paint.support_block = 1;
                else paint.support_enforce = 1;
            }
        }
    }
    const std::uint64_t n = st.vertices.size();
    if (idx[0] >= n || idx[1] >= n || idx[2] >= n) return;
    st.current.triangles.push_back(make_triangle(st.vertices[idx[0]], st.vertices[idx[1]], st.vertices[idx[2]]));
    st.current.paint.push_back(paint);
}

// Owns an open archive; discarding never writes anything back.
struct Archive {
    zip* za = nullptr;
    explicit Archive(zip* z) : za(z) {}
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive() {
        if (za != nullptr) zip_discard(za);
    }
};

struct EntryFile {
    zip_file_t* zf = nullptr;
    explicit EntryFile(zip_file_t* f) : zf(f) {}
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;
    ~EntryFile() {
        if (zf != nullptr) zip_fclose(zf);
    }
};

std::string zip_code_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

Error too_big(const std::string& name, std::uint64_t limit) {
    return fail("3mf entry \"" + name + "\" inflates to more than " + std::to_string(limit) +
                " bytes; refusing to read it");
}

// Counts the triangle start tags of a text that arrives in pieces: "<triangle"
// followed by what ends a name for the XML reader. Every triangle the parse
// can make has one, so the count bounds the mesh before it is built.
class TriangleTags {
public:
    void add(std::string_view piece) {
        constexpr std::string_view kTag = "<triangle";
        window_.append(piece);
        const std::string_view w = window_;
        for (std::size_t at = 0;;) {
            const std::size_t p = w.find(kTag, at);
            if (p == std::string_view::npos || p + kTag.size() >= w.size()) break;
            const char c = w[p + kTag.size()];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>') ++count_;
            at = p + 1;
        }
        // The last bytes may begin a tag that the next piece ends.
        window_.erase(0, window_.size() - std::min(window_.size(), kTag.size()));
    }
    std::uint64_t count() const { return count_; }

private:
    std::string window_;
    std::uint64_t count_ = 0;
};

// The shortest text of a triangle the parse keeps: <triangle v1="0" v2="1" v3="2"/>.
constexpr std::uint64_t kMinTriangleTextBytes = 32;

// Inflates one entry, never more than `limit` bytes, counting its triangle
// tags on top of the `before` of earlier entries; the text goes to `out`
// while the count stays within the mesh budget. Past the budget the text is
// dropped and the rest only counted, so that the refusal names the count
// without holding the text.
Result<std::uint64_t> inflate_entry(zip* za, zip_uint64_t index, const std::string& name, std::uint64_t limit,
                                    std::uint64_t before, std::string* out, const TriangleCap& cap) {
    EntryFile file(zip_fopen_index(za, index, 0));
    if (file.zf == nullptr) return fail("zip entry " + name + ": " + zip_strerror(za));
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    std::uint64_t inflated = 0;
    TriangleTags tags;
    for (;;) {
        zip_int64_t n = zip_fread(file.zf, buf.get(), 1 << 16);
        if (n < 0) return fail("zip entry " + name + ": " + zip_file_strerror(file.zf));
        if (n == 0) break;
        inflated += static_cast<std::uint64_t>(n);
        if (inflated > limit) return too_big(name, limit);
        const std::string_view piece(buf.get(), static_cast<std::size_t>(n));
        tags.add(piece);
        if (out == nullptr) continue;
        if (before + tags.count() > cap.most) {
            *out = std::string();
            out = nullptr;
            continue;
        }
        out->append(piece);
    }
    if (before + tags.count() > cap.most) return cap.refuse(before + tags.count());
    return before + tags.count();
}

// The whole content of one entry, never more than `limit` bytes, with
// `triangles`, the tag count of the entries so far, carried on past it.
Result<std::string> read_entry(zip* za, const std::string& name, std::uint64_t limit, std::uint64_t& triangles,
                               const TriangleCap& cap) {
    zip_int64_t index = zip_name_locate(za, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return fail("zip entry " + name + ": " + zip_strerror(za));
    zip_stat_t st;
    zip_stat_init(&st);
    std::uint64_t hint = 0;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
        if (st.size > limit) return too_big(name, limit);
        // Text long enough to hold more triangles than the budget is counted
        // before any of it is kept: a refusal then costs no memory.
        if (st.size >= cap.most * kMinTriangleTextBytes) {
            auto counted = inflate_entry(za, static_cast<zip_uint64_t>(index), name, limit, triangles, nullptr, cap);
            if (!counted) return counted.take_error();
        }
        hint = st.size;
        // Deflate expands at most about 1032 times, so a small entry that
        // claims a huge size reserves little.
        if (st.valid & ZIP_STAT_COMP_SIZE) hint = std::min<std::uint64_t>(hint, st.comp_size * 1100 + 65536);
    }
    std::string out;
    // The stored size may lie, so it only guides the first reservation.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint, 64u << 20)));
    auto counted = inflate_entry(za, static_cast<zip_uint64_t>(index), name, limit, triangles, &out, cap);
    if (!counted) return counted.take_error();
    triangles = *counted;
    return out;
}

Result<Model3mf> read_archive(zip* za, std::uint64_t limit, const TriangleCap& cap) {
    std::vector<std::string> names;
    std::uint64_t position = 0;
    while (auto name = find_3mf_model_entry(za, position)) names.push_back(std::move(*name));
    if (names.empty()) return fail("3mf contains no .model part");

    Model3mf out;
    std::size_t largest = 0;
    bool have_largest = false;
    std::uint64_t triangles = 0;
    for (const std::string& name : names) {
        auto text = read_entry(za, name, limit, triangles, cap);
        if (!text) return text.take_error();
        if (!is_valid_utf8(*text)) return fail(kNotUtf8);
        auto objects = parse_3mf_model(*text);
        if (!objects) return objects.take_error();
        for (Mesh& m : *objects) {
            if (!have_largest || m.triangles.size() > out.objects[largest].triangles.size()) {
                largest = out.objects.size();
                have_largest = true;
            }
            out.objects.push_back(std::move(m));
        }
    }
    if (out.objects.empty()) return fail("3mf contained no triangles");
    out.largest = clone_mesh(out.objects[largest]);
    return out;
}

}  // namespace

Result<std::vector<Mesh>> parse_3mf_model(std::string_view xml) {
    XmlReader r = xml_reader(xml);
    EntryState st;
    for (;;) {
        auto ev = xml_next(r);
        if (!ev) return fail("3mf xml: " + ev.error());
        if (*ev == XmlEvent::Eof) break;
        if (*ev != XmlEvent::Start && *ev != XmlEvent::Empty) continue;
        if (r.name == "object") {
            st.finish_object();
            st.vertices.clear();
        } else if (r.name == "vertex") {
            read_vertex_element(r, st);
        } else if (r.name == "triangle") {
            read_triangle_element(r, st);
        }
    }
    st.finish_object();
    return std::move(st.objects);
}

std::optional<std::string> find_3mf_model_entry(zip* archive, std::uint64_t& position) {
    zip_int64_t count = zip_get_num_entries(archive, 0);
    while (count > 0 && position < static_cast<std::uint64_t>(count)) {
        std::uint64_t index = position++;
        // Entries we could not read later (encrypted, unknown compression)
        // are passed over here.
        // Only stored and Deflate entries are model entries we read.
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, index, 0, &st) != 0) continue;
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
            st.comp_method != ZIP_CM_DEFLATE)
            continue;
        zip_file_t* f = zip_fopen_index(archive, index, 0);
        if (f == nullptr) continue;
        zip_fclose(f);
        const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        if (raw == nullptr) continue;
        std::string_view name(raw);
        if (name.size() >= 6 && name.substr(name.size() - 6) == ".model") return std::string(name);
    }
    return std::nullopt;
}

Result<Model3mf> read_3mf(const std::string& path, std::uint64_t max_entry_bytes, const TriangleCap& cap) {
    auto file = open_input_file(path);
    if (!file) return file.take_error();
    int code = 0;
    // The archive takes the descriptor over only when it opens.
    zip* za = zip_fdopen(file->fd, ZIP_RDONLY, &code);
    if (za == nullptr) return fail("invalid zip archive: " + zip_code_text(code));
    file->release();
    Archive archive(za);
    return read_archive(za, max_entry_bytes, cap);
}
