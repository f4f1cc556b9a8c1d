// The compiled-in local web assets, the provider through which the framework
// reads them, and the default window icon.
#pragma once

#include "config/embedded_assets.hpp"

#include <tressal/config.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fenwo::config {

// One asset: its path with the leading "/" and its stored Brotli stream.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> stored;
};

// The content-policy hashes of one page.
struct PagePolicyHashes {
    std::string_view page_path;
    std::span<const std::string_view> hashes;
};

// Borrowed views of constant data: copying a table copies only the views.
struct LocalAssetTable {
    std::span<const AssetEntry> asset_map;  // in slot order
    std::span<const std::string_view> global_policy_hashes;
    std::span<const PagePolicyHashes> page_policy_hashes;
};

// The table of the three compiled-in assets ("/main.js", "/index.html",
// "/styles.css" in that slot order) with no policy hashes. Any thread.
LocalAssetTable make_local_asset_table();

// The entry whose path has exactly the bytes of `key` (no case folding, no
// normalisation), or null. Any thread; the result borrows from the table.
const AssetEntry* find_asset(const LocalAssetTable& table, std::string_view key);

// Decodes one complete Brotli stream; nothing when it is malformed,
// truncated or followed by stray bytes. Builds without a window backend (the
// Windows build) serve no assets and carry no decoder: there it always gives
// nothing. Any thread; the caller owns the result.
std::optional<std::vector<std::uint8_t>> decode_brotli_stream(std::span<const std::uint8_t> stored);

// The framework's view of a LocalAssetTable. Holds its own copy of the table;
// read-only, so any thread may call it at any time.
class LocalAssetProvider final : public tressal::AssetProvider {
public:
    explicit LocalAssetProvider(const LocalAssetTable& table) : m_table(table) {}

    void prepare_assets(tressal::App&) override {}
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const override;
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override;
    std::vector<std::string> asset_policy_hashes(std::string_view page_path) const override;

    const LocalAssetTable& table() const { return m_table; }

private:
    LocalAssetTable m_table;
};

// The default window icon: 32 by 32 RGBA, 4,096 bytes, rows top to bottom,
// transparent corners. A view of constant data in the program image, never a
// copy; any thread.
inline constexpr tressal::IconView DEFAULT_WINDOW_ICON{
    std::span<const std::uint8_t>(embedded::WINDOW_ICON_RGBA), embedded::WINDOW_ICON_SIDE,
    embedded::WINDOW_ICON_SIDE};

}  // namespace fenwo::config
