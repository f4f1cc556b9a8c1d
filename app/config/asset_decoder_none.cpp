// Builds without a window backend serve no assets, so they carry no Brotli
// decoder: every stream reads as undecodable. The stored streams stay
// available through list_assets.
#include "config/local_assets.hpp"

namespace fenwo::config {

std::optional<std::vector<std::uint8_t>> decode_brotli_stream(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace fenwo::config
