// Painted and modifier stages: a sphere 50 mm tall whose every facet is
// painted (a colour per quarter of longitude, a seam strip, support forced
// on the lower third and blocked on one eighth), written into a 3MF archive
// in memory, read back, and run through the painted stage as a printed
// object and through the modifier stage as a modifier, over 0.2 mm layers.
// Prints the time of each stage.
//
//   bench_painted [triangles ...]   (default 200000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>
#include <zip.h>

#include "bench_common.hpp"
#include "mesh.hpp"
#include "painted.hpp"
#include "pipeline.hpp"
#include "platform.hpp"

namespace {


// The model XML of a latitude-longitude sphere of radius r on z = 0 with
// about `target` triangles, every triangle painted.
std::string painted_sphere_xml(std::size_t target, double r) {
    const auto lat = static_cast<std::size_t>(std::max(2.0, std::sqrt(static_cast<double>(target) / 4.0)));
    const std::size_t lon = 2 * lat;
    std::string xml = "<?xml version=\"1.0\"?><model unit=\"millimeter\"><resources><object id=\"1\"><mesh><vertices>";
    char buf[160];
    for (std::size_t i = 0; i <= lat; ++i) {
        const double theta = std::numbers::pi * static_cast<double>(i) / static_cast<double>(lat);
        for (std::size_t j = 0; j < lon; ++j) {
            const double phi = 2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(lon);
            std::snprintf(buf, sizeof buf, "<vertex x=\"%.9f\" y=\"%.9f\" z=\"%.9f\"/>",
                          128 + r * std::sin(theta) * std::cos(phi), 128 + r * std::sin(theta) * std::sin(phi),
                          r + r * std::cos(theta));
            xml += buf;
        }
    }
    xml += "</vertices><triangles>";
    auto triangle = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t i, std::size_t j) {
        const unsigned colour = static_cast<unsigned>(1 + 4 * j / lon);
        std::snprintf(buf, sizeof buf, "<triangle v1=\"%zu\" v2=\"%zu\" v3=\"%zu\" paint_color=\"%u\"%s%s%s/>", a, b,
                      c, colour, j % (lon / 8) < 2 ? " paint_seam=\"1\"" : "",
                      3 * i > 2 * lat ? " paint_supports=\"1\"" : "",
                      8 * j / lon == 5 ? " paint_supports=\"4\"" : "");
        xml += buf;
    };
    for (std::size_t i = 0; i < lat; ++i)
        for (std::size_t j = 0; j < lon; ++j) {
            const std::size_t a = i * lon + j, b = (i + 1) * lon + j, c = (i + 1) * lon + (j + 1) % lon,
                              d = i * lon + (j + 1) % lon;
            if (i != 0) triangle(a, b, c, i, j);
            if (i + 1 != lat) triangle(a, c, d, i, j);
        }
    return xml + "</triangles></mesh></object></resources></model>";
}

// A one-entry archive in memory.
std::string zip_model(const std::string& xml) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_source_keep(buffer);
    zip_file_add(za, "3D/3dmodel.model", zip_source_buffer(za, xml.data(), xml.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_close(za);
    std::string bytes;
    zip_source_open(buffer);
    char chunk[1 << 14];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(n));
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

std::size_t count_points(const std::vector<Region>& layers) {
    std::size_t n = 0;
    for (const Region& r : layers)
        for (const Polygon& p : r)
            for (const Contour& c : p) n += c.size();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {200000});

    Config cfg;
    std::printf("%10s %7s %10s %12s %12s %12s %14s\n", "triangles", "layers", "read_ms", "modifier_ms",
                "painted_ms", "painted_pts", "us_per_layer");
    for (std::size_t target : sizes) {
        // Read from a file, as a model is.
        const std::string path = "/tmp/quorvane-bench-painted-" + std::to_string(getpid()) + ".3mf";
        if (!write_file(path, zip_model(painted_sphere_xml(target, 25))).ok()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        auto model = read_3mf(path);
        const double t_read = ms_since(t0);
        std::remove(path.c_str());
        if (!model.ok()) {
            std::fprintf(stderr, "reading the archive failed: %s\n", model.error().c_str());
            return 1;
        }
        std::vector<Mesh> meshes = std::move(model->objects);
        const std::vector<double> tops = uniform_layer_tops(50, 0.2, 0.2);

        auto t1 = std::chrono::steady_clock::now();
        std::vector<Region> modifiers = cut_modifier_regions(meshes, tops, cfg.print.simplify);
        const double t_mod = ms_since(t1);

        auto t2 = std::chrono::steady_clock::now();
        PaintedRegions painted = build_painted_regions(meshes, {}, tops, {}, cfg.print.width_outer);
        const double t_paint = ms_since(t2);

        std::size_t points = count_points(painted.support_enforce) + count_points(painted.support_block) +
                             count_points(painted.seam);
        for (const auto& c : painted.colors) points += count_points(c);
        std::printf("%10zu %7zu %10.1f %12.1f %12.1f %12zu %14.1f\n", meshes[0].triangles.size(), tops.size(),
                    t_read, t_mod, t_paint, points, 1000 * t_paint / static_cast<double>(tops.size()));
        (void)modifiers;
    }
    return 0;
}
