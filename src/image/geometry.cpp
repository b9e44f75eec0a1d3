#include "image/geometry.h"

#include <algorithm>
#include <cmath>

namespace zlk::image {

Rect Rect::integerBounds() const {
    const double left = std::floor(x);
    const double top = std::floor(y);
    return {left, top, std::ceil(width + x - left), std::ceil(height + y - top)};
}

Vec2 Rect::clamp(Vec2 p) const {
    // min/max rather than std::clamp, which is undefined for a negative width.
    return {std::min(std::max(p.x, x), x + width), std::min(std::max(p.y, y), y + height)};
}

}  // namespace zlk::image
