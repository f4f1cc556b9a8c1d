#include "config/local_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace fenwo::config {

namespace {

// Slot entries over the generated streams; filled once, never changed.
const std::array<AssetEntry, embedded::ASSET_SLOTS>& compiled_entries() {
    static const std::array<AssetEntry, embedded::ASSET_SLOTS> entries = [] {
        std::array<AssetEntry, embedded::ASSET_SLOTS> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = AssetEntry{embedded::ASSETS[i].path, embedded::ASSETS[i].stored};
        return out;
    }();
    return entries;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

LocalAssetTable make_local_asset_table() {
    return LocalAssetTable{compiled_entries(), {}, {}};
}

const AssetEntry* find_asset(const LocalAssetTable& table, std::string_view key) {
    const auto it = std::find_if(table.asset_map.begin(), table.asset_map.end(),
                                 [key](const AssetEntry& entry) { return entry.path == key; });
    return it == table.asset_map.end() ? nullptr : &*it;
}

std::optional<std::vector<std::uint8_t>> decode_brotli_stream(std::span<const std::uint8_t> stored) {
    constexpr std::size_t window = 4096;
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        throw std::bad_alloc();

    std::vector<std::uint8_t> out;
    out.reserve(stored.size());
    std::array<std::uint8_t, window> chunk;
    std::size_t offset = 0;  // into `stored`
    for (;;) {
        // Offer the decoder at most one window of input at a time.
        const std::size_t offered = std::min(window, stored.size() - offset);
        std::size_t available_in = offered;
        const std::uint8_t* next_in = stored.data() + offset;
        BrotliDecoderResult result;
        do {
            std::size_t available_out = chunk.size();
            std::uint8_t* next_out = chunk.data();
            result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                                   nullptr);
            out.insert(out.end(), chunk.data(), next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        offset += offered - available_in;

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean this is not one stream.
            if (offset != stored.size())
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (offset == stored.size())
                return std::nullopt;  // truncated
            break;
        default:
            return std::nullopt;  // malformed
        }
    }
}

std::optional<std::vector<std::uint8_t>> LocalAssetProvider::get_asset(std::string_view key) const {
    const AssetEntry* entry = find_asset(m_table, key);
    if (!entry)
        return std::nullopt;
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
