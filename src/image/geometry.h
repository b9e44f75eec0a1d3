// Small value types shared by the image code: integer sizes and double-precision rectangles.
#pragma once

#include <cstdint>

namespace zlk::image {

// Size in pixels.
struct USize {
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const USize&) const = default;
    bool nonEmpty() const { return width != 0 && height != 0; }
};

// A point or a size in double precision, with component-wise arithmetic.
struct Vec2 {
    double x = 0;
    double y = 0;

    bool operator==(const Vec2&) const = default;
    friend Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
    friend Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
    friend Vec2 operator*(Vec2 a, Vec2 b) { return {a.x * b.x, a.y * b.y}; }
    friend Vec2 operator/(Vec2 a, Vec2 b) { return {a.x / b.x, a.y / b.y}; }
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const Rect&) const = default;

    Vec2 origin() const { return {x, y}; }
    Vec2 size() const { return {width, height}; }

    // Bounds are inclusive: the right and bottom edges belong to the rectangle.
    bool contains(Vec2 p) const { return x <= p.x && p.x <= x + width && y <= p.y && p.y <= y + height; }
    bool contains(const Rect& r) const { return contains(r.origin()) && contains(r.origin() + r.size()); }

    // Smallest rectangle with integer corners that covers this one.
    Rect integerBounds() const;
    // p limited to this rectangle (inclusive bounds).
    Vec2 clamp(Vec2 p) const;
};

}  // namespace zlk::image
