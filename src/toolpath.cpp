// Toolpath records: deep copy, box, length and role names.
#include "toolpath.hpp"

Toolpath clone_toolpath(const Toolpath& path) {
    // Every member is a value, so the copy shares nothing with the original;
    // std::optional keeps "absent" apart from "empty".
    return path;
}

void format_role(Role role, std::string& out) {
    switch (role) {
    case Role::Outer: out += "Outer"; return;
    case Role::Inner: out += "Inner"; return;
    case Role::Shape: out += "Shape"; return;
    case Role::Solid: out += "Solid"; return;
    case Role::Top: out += "Top"; return;
    case Role::Bottom: out += "Bottom"; return;
    case Role::Sparse: out += "Sparse"; return;
    case Role::Brim: out += "Brim"; return;
    case Role::Support: out += "Support"; return;
    case Role::Struct: out += "Struct"; return;
    }
    // A byte outside the table cannot be named; show its value rather than
    // writing nothing.
    out += "Role(" + std::to_string(static_cast<unsigned>(role)) + ")";
}

Bounds toolpath_box(const Toolpath& path) {
    if (path.points.empty()) return {};
    Bounds b{path.points[0], path.points[0]};
    for (const Point& p : path.points) {
        if (p.x < b.min.x) b.min.x = p.x;
        if (p.y < b.min.y) b.min.y = p.y;
        if (p.x > b.max.x) b.max.x = p.x;
        if (p.y > b.max.y) b.max.y = p.y;
    }
    if (!(b.min.x <= b.max.x) || !(b.min.y <= b.max.y)) return {};
    return b;
}

double polyline_length(const Toolpath& path) { return polyline_length(path.points); }
