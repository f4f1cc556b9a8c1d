// Text decoders of the WHATWG Encoding Standard, producing UTF-8. They never
// fail: each malformed sequence becomes one U+FFFD and decoding goes on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace plat {

enum class Encoding { Utf8, Utf16Le, Utf16Be, Gbk };

// Decodes `bytes` with the standard's decoder for `encoding` (GBK uses the
// gb18030 decoder). No byte-order mark is looked for or dropped: a leading mark
// decodes to U+FEFF. Pure function, any thread.
std::string decode_bytes(Encoding encoding, std::span<const std::uint8_t> bytes);

// Decodes a child's output: EF BB BF → UTF-8, else FF FE → UTF-16LE, else
// FE FF → UTF-16BE, each without its mark; otherwise all bytes with `fallback`.
// Pure function, any thread.
std::string decode_with_bom(std::span<const std::uint8_t> bytes, Encoding fallback);

}  // namespace plat
