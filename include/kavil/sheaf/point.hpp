#pragma once
// A stalk's position in space.
#include <string>

namespace kavil::sheaf {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// "Point(x, y, z)", each coordinate as printf's %f, independent of the locale.
std::string formatPoint(const Point& p);

}  // namespace kavil::sheaf
