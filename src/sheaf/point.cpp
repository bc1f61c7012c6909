// Text form of a stalk position.
#include "kavil/sheaf/point.hpp"

#include "kavil/core/text_format.hpp"

namespace kavil::sheaf {

std::string formatPoint(const Point& p) {
    std::string out = "Point(";
    text::appendFixed(out, p.x);
    out += ", ";
    text::appendFixed(out, p.y);
    out += ", ";
    text::appendFixed(out, p.z);
    out += ')';
    return out;
}

}  // namespace kavil::sheaf
