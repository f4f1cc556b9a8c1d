// The product logo, drawn at any size: a rounded green square (transparent
// corners) carrying a light spade. Shared by the build-time asset generator,
// which bakes the 32 by 32 window icon, and by the packaging-icon script.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace fenwo::icon {

namespace detail {

// Unit coordinates, y grows downward.
inline bool in_rounded_square(double x, double y) {
    constexpr double radius = 0.22;
    const double cx = std::clamp(x, radius, 1.0 - radius);
    const double cy = std::clamp(y, radius, 1.0 - radius);
    const double dx = x - cx, dy = y - cy;
    return x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0 && dx * dx + dy * dy <= radius * radius;
}

// An upside-down heart (the spade's body) plus a flared stem.
inline bool in_spade(double x, double y) {
    constexpr double scale = 0.235, centre_y = 0.43;
    // Heart curve (x^2 + y^2 - 1)^3 - x^2 y^3 <= 0, point downward in its
    // own frame; image y grows downward, so the point ends up on top.
    const double hx = (x - 0.5) / scale * 1.12;
    const double hy = (y - centre_y) / scale;
    const double q = hx * hx + hy * hy - 1.0;
    if (q * q * q - hx * hx * hy * hy * hy <= 0.0)
        return true;
    // Stem: a triangle from the body's underside to a foot.
    constexpr double top = 0.62, foot = 0.83, half_foot = 0.12;
    if (y < top || y > foot)
        return false;
    const double half_width = 0.02 + (half_foot - 0.02) * std::pow((y - top) / (foot - top), 1.6);
    return std::abs(x - 0.5) <= half_width;
}

inline std::uint8_t to_byte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

}  // namespace detail

// RGBA bytes, rows top to bottom, `size` by `size` pixels; each pixel is
// averaged over an 8 by 8 grid of samples for smooth edges. Any thread; the
// caller owns the result.
inline std::vector<std::uint8_t> draw_logo(unsigned size) {
    constexpr int grid = 8;
    // Colours as linear 0..1 components: felt green from top to bottom, ivory suit.
    constexpr double top_rgb[3] = {0.18, 0.53, 0.38};
    constexpr double bottom_rgb[3] = {0.08, 0.34, 0.24};
    constexpr double suit_rgb[3] = {0.97, 0.95, 0.89};

    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    for (unsigned row = 0; row < size; ++row) {
        for (unsigned col = 0; col < size; ++col) {
            double sum_rgb[3] = {0, 0, 0};
            int covered = 0;
            for (int sy = 0; sy < grid; ++sy) {
                for (int sx = 0; sx < grid; ++sx) {
                    const double x = (col + (sx + 0.5) / grid) / size;
                    const double y = (row + (sy + 0.5) / grid) / size;
                    if (!detail::in_rounded_square(x, y))
                        continue;
                    ++covered;
                    const bool suit = detail::in_spade(x, y);
                    for (int c = 0; c < 3; ++c) {
                        const double ground = top_rgb[c] + (bottom_rgb[c] - top_rgb[c]) * y;
                        sum_rgb[c] += suit ? suit_rgb[c] : ground;
                    }
                }
            }
            std::uint8_t* px = &rgba[(static_cast<std::size_t>(row) * size + col) * 4];
            if (covered == 0)
                continue;  // fully transparent, colour zero
            for (int c = 0; c < 3; ++c)
                px[c] = detail::to_byte(sum_rgb[c] / covered);
            px[3] = detail::to_byte(static_cast<double>(covered) / (grid * grid));
        }
    }
    return rgba;
}

}  // namespace fenwo::icon
