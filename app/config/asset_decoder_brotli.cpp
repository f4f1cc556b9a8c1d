// Run-time Brotli decoding of the stored assets, for builds whose backend
// serves them (libbrotlidec).
#include "config/local_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace fenwo::config {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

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

}  // namespace fenwo::config
