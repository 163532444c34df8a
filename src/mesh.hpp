// Model input: the records every model travels in (Mesh, Triangle,
// FacetPaint), the STL (binary and ASCII), OBJ and 3MF readers, and the binary
// STL writer.
//
// Readers take geometry exactly as stored: vertex order as in the file, no
// transforms, no unit conversion, no repair. Coordinates are not validated, so
// NaN and infinities pass through. Readers skip what they cannot use
// (malformed numbers, short lines, out-of-range indices, unknown keywords) and
// fail only on an unreadable file, a broken container, an empty result or a
// model over the triangle budget (kMaxMeshTriangles, or a caller's lower
// TriangleCap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

struct zip;  // an open libzip archive

// A point in millimetres.
struct Vec3 {
    double x = 0;
    double y = 0;
    double z = 0;
};

// One facet. Invariant: z_min and z_max agree with the three vertices; code
// that moves triangles updates them (see update_z_range).
struct Triangle {
    Vec3 a;
    Vec3 b;
    Vec3 c;
    double z_min = 0;  // smallest z of a, b, c
    double z_max = 0;  // largest z of a, b, c
};

// Paint marks of one triangle.
struct FacetPaint {
    std::uint8_t support_enforce = 0;  // 1: painted to force support
    std::uint8_t support_block = 0;    // 1: painted to forbid support
    std::uint8_t seam = 0;             // 1: preferred seam place
    std::uint8_t color = 0;            // colour number 0..15; 0 = not painted
};

// One object. `paint` is empty or exactly one entry per triangle; consumers
// use it only when the lengths match and otherwise treat the mesh as
// unpainted.
struct Mesh {
    std::vector<Triangle> triangles;
    std::vector<FacetPaint> paint;
};

// The largest mesh a reader builds: 1 GiB of triangles with their paint,
// about 11.7 million, six times a dense scanned model (a 94 MB head holds 1.9
// million). Slicing needs several times the mesh, and the server may slice
// several models at once; a larger model is refused before it is expanded.
constexpr std::uint64_t kMaxMeshBytes = std::uint64_t(1) << 30;
constexpr std::uint64_t kMaxMeshTriangles = kMaxMeshBytes / (sizeof(Triangle) + sizeof(FacetPaint));

// The one-line refusal of a model of `count` triangles, over kMaxMeshTriangles.
Error too_many_triangles(std::uint64_t count);

// The most triangles a reader may build (at most kMaxMeshTriangles) and its
// refusal of a model that holds `count`, more. The count is known before the
// mesh is built (a binary STL's header, 3MF triangle tags) or while it is, so
// a caller that wants fewer pays no more memory than its cap.
struct TriangleCap {
    std::uint64_t most = kMaxMeshTriangles;
    std::function<Error(std::uint64_t count)> refuse = too_many_triangles;
};

// Recomputes z_min and z_max from the vertices (pairwise over a and b, then
// with c).
void update_z_range(Triangle& t);

// A triangle of a, b, c with its z range.
Triangle make_triangle(const Vec3& a, const Vec3& b, const Vec3& c);

// An independent deep copy.
Mesh clone_mesh(const Mesh& m);

// One mesh from a model file chosen by its extension in ASCII lower case:
// "stl", "obj", or "3mf" (its object with the most triangles).
Result<Mesh> load_mesh(const std::string& path, const TriangleCap& cap = {});

// Every object of a model file: one per 3MF object, otherwise one mesh.
Result<std::vector<Mesh>> load_model_objects(const std::string& path);

// Fails when no triangle of the plate can print: every one has a coordinate
// that is not finite or encloses no area, or there are none.
Status check_printable_plate(const std::vector<Mesh>& plate);

// The lower-cased extension of a path's final component; empty when it has
// none ("part", ".stl", "..") or when it is not valid UTF-8.
std::string model_extension(std::string_view path);

// STL file: binary exactly when its size is 84 + 50 x (the count in bytes
// 80..83), otherwise ASCII.
Result<Mesh> read_stl(const std::string& path, const TriangleCap& cap = {});

// ASCII STL, streamed line by line.
Result<Mesh> read_ascii_stl(const std::string& path, const TriangleCap& cap = {});

// OBJ file, streamed line by line; polygons become fans.
Result<Mesh> read_obj(const std::string& path, const TriangleCap& cap = {});

// The vertex index (0-based) of one "f" token given the number of vertices
// read so far; nothing when the token yields none. Zero and negative values
// reaching below the first vertex give an index that is never valid.
std::optional<std::size_t> parse_obj_face_index(std::string_view token, std::size_t vertex_count);

// A real as model files write it: optional sign, digits with an optional
// point and fraction, optional exponent, or inf / infinity / nan in any case.
// Nothing else may stand in the text.
bool parse_model_real(std::string_view s, double& out);

// Binary STL bytes of the triangles: a fixed header, the count and 50 bytes
// per triangle with its unit normal (the raw cross product when degenerate).
std::string write_binary_stl(const std::vector<Triangle>& triangles);

// Binary STL bytes with an all-zero header and all-zero normals: the form the
// front end's viewer is sent, which works its normals out itself.
std::string write_plain_binary_stl(const std::vector<Triangle>& triangles);

// What a 3MF file holds: every object with at least one triangle, in reading
// order (model entries in central-directory order, objects in document
// order), and a copy of the first object with the most triangles. Every mesh
// carries one FacetPaint per triangle.
struct Model3mf {
    Mesh largest;
    std::vector<Mesh> objects;
};

// Several times the model text of the densest real models (a few million
// triangles); a larger entry is refused rather than inflated into memory.
constexpr std::uint64_t kMax3mfEntryBytes = std::uint64_t(512) << 20;

// Reads a 3MF file. Geometry is taken as stored: build items, components,
// transforms and units are ignored. The triangle tags are counted as the
// model text inflates, so a model over the budget is refused before its
// mesh is built (and, when the entry's stated size could hold that many,
// before its text is kept). No entry may inflate to more than
// `max_entry_bytes`.
Result<Model3mf> read_3mf(const std::string& path, std::uint64_t max_entry_bytes = kMax3mfEntryBytes,
                          const TriangleCap& cap = {});

// The objects of one model entry's XML text.
Result<std::vector<Mesh>> parse_3mf_model(std::string_view xml);

// From entry `position` on, the name of the next entry that can be opened and
// whose name ends in ".model"; `position` moves past it. Nothing when no entry
// is left.
std::optional<std::string> find_3mf_model_entry(zip* archive, std::uint64_t& position);

// The value 0..15 of the first hexadecimal digit of the text, if any.
std::optional<std::uint8_t> find_first_hex_digit(std::string_view s);
