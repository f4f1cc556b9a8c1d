// Compiled-in asset streams and window icon, generated at build time by
// tools/gen_assets from the files in src/. Constant data for the program's
// whole life; read it from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fenwo::config::embedded {

inline constexpr std::uint32_t WINDOW_ICON_SIDE = 32;
inline constexpr std::size_t WINDOW_ICON_BYTES = std::size_t{WINDOW_ICON_SIDE} * WINDOW_ICON_SIDE * 4;

struct EmbeddedAsset {
    std::string_view path;                // "/main.js"
    std::span<const std::uint8_t> stored;  // one complete Brotli stream
    std::size_t decoded_size;             // length of the source file
};

// In slot order: "/main.js", "/index.html", "/styles.css".
inline constexpr std::size_t ASSET_SLOTS = 3;
extern const std::span<const EmbeddedAsset, ASSET_SLOTS> ASSETS;

// RGBA, rows top to bottom.
extern const std::uint8_t WINDOW_ICON_RGBA[WINDOW_ICON_BYTES];

}  // namespace fenwo::config::embedded
