/*
 * Exposes the generated asset streams to the framework. A once-built array of path and stream
 * views backs every table that make_local_asset_table returns, and find_asset scans a table for an
 * exact path. The provider decodes a stream only when get_asset asks for it, lists streams still
 * compressed, and merges policy hashes per page.
 */
#include "config/local_assets.hpp"

#include <algorithm>
#include <array>

namespace fenwo::config {

namespace {

// Slot entries over the generated streams; filled once, never changed.
const std::array<AssetEntry, embedded::ASSET_SLOTS>& compiled_entries() {
    // A function-local static is initialised once even with concurrent first calls, and the spans
    // handed out by make_local_asset_table point into it for the rest of the program.
    static const std::array<AssetEntry, embedded::ASSET_SLOTS> entries = [] {
        std::array<AssetEntry, embedded::ASSET_SLOTS> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = AssetEntry{embedded::ASSETS[i].path, embedded::ASSETS[i].stored};
        return out;
    }();
    return entries;
}

}  // namespace

LocalAssetTable make_local_asset_table() {
    return LocalAssetTable{compiled_entries(), {}, {}};
}

const AssetEntry* find_asset(const LocalAssetTable& table, std::string_view key) {
    const auto it = std::find_if(table.asset_map.begin(), table.asset_map.end(),
                                 [key](const AssetEntry& entry) { return entry.path == key; });
    return it == table.asset_map.end() ? nullptr : &*it;
}

std::optional<std::vector<std::uint8_t>> LocalAssetProvider::get_asset(std::string_view key) const {
    const AssetEntry* entry = find_asset(m_table, key);
    if (!entry)
        return std::nullopt;
    // Decoded afresh on every call; an unknown key and an undecodable stream both give nothing.
    return decode_brotli_stream(entry->stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> LocalAssetProvider::list_assets() const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(m_table.asset_map.size());
    for (const AssetEntry& entry : m_table.asset_map)
        out.emplace_back(entry.path, entry.stored);
    return out;
}

std::vector<std::string> LocalAssetProvider::asset_policy_hashes(std::string_view page_path) const {
    std::vector<std::string> out(m_table.global_policy_hashes.begin(), m_table.global_policy_hashes.end());
    for (const PagePolicyHashes& page : m_table.page_policy_hashes)
        if (page.page_path == page_path)
            out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    return out;
}

}  // namespace fenwo::config
