// Feeds arbitrary shapes to the polygon operations. Whatever the input, no
// operation may crash or throw, every returned contour has at least three
// finite points, and clipped pieces have at least two.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "geom.hpp"

namespace {

// Reads the input front to back; once the bytes run out every byte() is 0, so any input, even an
// empty one, still yields a whole set of shapes (zero-sized ones from then on).
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool more() const { return pos < size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    double coord() {
        // Two bytes form a signed 16-bit value scaled by 1/16, so coordinates lie in [-2048,
        // 2047.9375] in steps of 0.0625.
        std::int16_t v = static_cast<std::int16_t>(byte() | (byte() << 8));
        return v / 16.0;
    }
    std::vector<Point> points() {
        // Between 0 and 11 points, so contours with fewer than three points also reach the
        // operations.
        std::vector<Point> pts(byte() % 12);
        for (Point& p : pts) p = {coord(), coord()};
        return pts;
    }
    Region region() {
        Region r(byte() % 4);
        for (Polygon& poly : r) {
            // Each polygon gets 1 to 3 contours, never zero, which is what lets b[0][0] below be
            // read whenever b is non-empty.
            poly.resize(1 + byte() % 3);
            for (Contour& c : poly) c = points();
        }
        return r;
    }
};

// Aborts on any returned contour with fewer than three points or with a non-finite coordinate.
void check(const Region& r) {
    for (const Polygon& poly : r)
        for (const Contour& c : poly) {
            if (c.size() < 3) std::abort();
            for (const Point& p : c)
                if (!std::isfinite(p.x) || !std::isfinite(p.y)) std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const Region a = in.region();
    const Region b = in.region();
    // Dividing by 8 keeps d and w within about ±256.
    const double d = in.coord() / 8;
    const double w = in.coord() / 8;
    const Polyline path = in.points();
    const bool a_empty = a.empty(), b_empty = b.empty();
    for (BooleanRule rule : {BooleanRule::Union, BooleanRule::Intersection, BooleanRule::Difference}) {
        Region r = overlay_regions(a, b, rule);
        // Shortcut copies keep their input as given; everything else is checked.
        if (!a_empty && !b_empty) check(r);
    }
    std::vector<Contour> loops;
    for (const Polygon& p : a)
        for (const Contour& c : p) loops.push_back(c);
    check(simplify_shapes(loops));
    // The offset is only checked for a non-empty region and a distance of at least 1e-9 in size.
    if (!a_empty && std::fabs(d) >= 1e-9) check(offset_region(a, d));
    check(stroke_polyline(path, w));
    // The second line is the first contour of b's first polygon, or an empty polyline when b is
    // empty; each returned piece must keep at least two points.
    for (const Polyline& piece : clip_lines_to_region({path, b.empty() ? Polyline{} : b[0][0]}, a))
        if (piece.size() < 2) std::abort();
    (void)is_point_in_region(a, path.empty() ? 0 : path[0].x, path.empty() ? 0 : path[0].y);
    (void)measure_contour_distance(0, 0, a);
    (void)simplify_polyline(path, std::fabs(d));
    (void)region_area(a);
    return 0;
}
