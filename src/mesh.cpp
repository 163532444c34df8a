// Model input; see mesh.hpp.
#include "mesh.hpp"

double nan_min(double p, double q) {
    if (p != p) return q;
    if (q != q) return p;
    return q < p ? q : p;
}

double nan_max(double p, double q) {
    if (p != p) return q;
    if (q != q) return p;
    return q > p ? q : p;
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
