// WHATWG Encoding Standard decoders: UTF-8, UTF-16LE/BE and gb18030 (for GBK).
#include <plat/decode.hpp>
#include <plat/utf8.hpp>

#include <algorithm>
#include <cstring>

namespace plat {
namespace {

// One row of the four-byte ranges table: the pointer where a run starts and the code point for
// that pointer. Later pointers in the run count up from it.
struct Gb18030Range {
    std::uint32_t pointer;
    std::uint32_t code_point;
};

#include "../data/gb18030_index.inc"

constexpr char32_t k_replacement = 0xFFFD;

// Length of the run of ASCII bytes starting at `from`, eight at a time where possible.
std::size_t ascii_run(const std::uint8_t* data, std::size_t from, std::size_t size) {
    std::size_t i = from;
    // Tests eight bytes per step, since a word with no high bit in any byte is all ASCII. The byte
    // loop then finds the exact end. For ten ASCII bytes followed by 0xC3, the word check stops at
    // 8, the byte loop stops at 10, and the result is 10.
    while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        if (word & 0x8080808080808080ull)
            break;
        i += 8;
    }
    while (i < size && data[i] < 0x80)
        ++i;
    return i - from;
}

// Well-formed sequences are copied as they are; a malformed one yields one
// U+FFFD and the byte that broke it is looked at again as a new lead.
std::string decode_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        std::size_t run = ascii_run(data, i, size);
        if (run) {
            out.append(reinterpret_cast<const char*>(data + i), run);
            i += run;
            continue;
        }
        const std::uint8_t lead = data[i];
        std::size_t needed = 0;
        // These bounds apply to the first continuation byte only, narrowed for E0, ED, F0 and F4,
        // and are reset to 80..BF once it passes.
        std::uint8_t lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0)
                lower = 0xA0;
            if (lead == 0xED)
                upper = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0)
                lower = 0x90;
            if (lead == 0xF4)
                upper = 0x8F;
        } else {
            // Bytes 80..C1 and F5..FF can never lead a sequence, so each one gives its own U+FFFD.
            append_utf8(out, k_replacement);
            ++i;
            continue;
        }
        std::size_t seen = 0;
        bool broken = false;
        while (seen < needed) {
            const std::size_t at = i + 1 + seen;
            // E2 82 at the very end: 82 passes, the next position is past the end, so one U+FFFD
            // stands for both bytes and decoding stops.
            if (at >= size) {
                // Truncated at the end of input: one error for the whole tail.
                append_utf8(out, k_replacement);
                return out;
            }
            const std::uint8_t byte = data[at];
            if (byte < lower || byte > upper) {
                broken = true;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            ++seen;
        }
        if (broken) {
            append_utf8(out, k_replacement);
            // E2 41 skips only E2, so 41 is read next as 'A'. E2 82 41 skips E2 82 as one error,
            // then reads 'A'.
            i += 1 + seen;
            continue;
        }
        out.append(reinterpret_cast<const char*>(data + i), needed + 1);
        i += needed + 1;
    }
    return out;
}

enum class ByteOrder { Little, Big };

std::string decode_utf16(std::span<const std::uint8_t> bytes, ByteOrder order) {
    std::string out;
    // A 2-byte unit yields at most 3 UTF-8 bytes, so 1.5 times the input covers whole units.
    out.reserve(bytes.size() + bytes.size() / 2);
    char32_t lead_surrogate = 0;
    std::size_t i = 0;
    // D83D is stored as a lead, then DE00 forms 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The loop
    // stops with i short of the size when one odd byte is left.
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = order == ByteOrder::Little ? (bytes[i] | (bytes[i + 1] << 8))
                                                         : ((bytes[i] << 8) | bytes[i + 1]);
        if (lead_surrogate) {
            const char32_t lead = lead_surrogate;
            lead_surrogate = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The unit is not a trail: the lone lead is an error and the unit
            // is decoded on its own.
            append_utf8(out, k_replacement);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A trail unit with no lead before it is an error on its own.
            append_utf8(out, k_replacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // An odd final byte and a pending lead surrogate end in a single error.
    if (lead_surrogate || i < bytes.size())
        append_utf8(out, k_replacement);
    return out;
}

// Index gb18030 ranges code point; 0 stands for null.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // Pointers in these two spans have no code point; 0 makes the caller write U+FFFD.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575)
        return 0;
    if (pointer == 7457)
        return 0xE7C7;
    const auto* end = std::end(k_gb18030_ranges);
    // Needs the table sorted by pointer. The row before the first larger start is the run holding
    // pointer, and the result is that run's code point plus the offset into it.
    const auto* next = std::upper_bound(std::begin(k_gb18030_ranges), end, pointer,
                                        [](std::uint32_t p, const Gb18030Range& r) { return p < r.pointer; });
    const Gb18030Range& range = *(next - 1);
    return range.code_point + (pointer - range.pointer);
}

std::string decode_gb18030(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // Bytes given back to the input, read before the rest (last pushed, first read).
    std::uint8_t pending[3];
    // Acts as a stack of at most three given-back bytes.
    int pending_count = 0;
    std::size_t i = 0;
    // Bytes of the open sequence, where 0 means unset. Lead, second and third bytes are never 0,
    // so 0 cannot be confused with a real byte.
    std::uint8_t first = 0, second = 0, third = 0;
    auto error = [&] { append_utf8(out, k_replacement); };
    for (;;) {
        std::uint8_t byte;
        if (pending_count) {
            byte = pending[--pending_count];
        } else if (i < bytes.size()) {
            // The ASCII fast path runs only with no sequence open, since a byte after a lead
            // belongs to that sequence.
            if (!first) {
                std::size_t run = ascii_run(bytes.data(), i, bytes.size());
                if (run) {
                    out.append(reinterpret_cast<const char*>(bytes.data() + i), run);
                    i += run;
                    continue;
                }
            }
            byte = bytes[i++];
        } else {
            // Input ended inside a sequence, which gives one U+FFFD.
            if (first || second || third)
                error();
            return out;
        }

        if (third) {
            if (byte < 0x30 || byte > 0x39) {
                // Give back second, third and byte, to be read in that order.
                pending[pending_count++] = byte;
                pending[pending_count++] = third;
                pending[pending_count++] = second;
                first = second = third = 0;
                error();
                continue;
            }
            // 81 30 81 30 gives pointer 0, and 81 30 81 31 gives pointer 1.
            const std::uint32_t pointer =
                (((first - 0x81u) * 10 + (second - 0x30u)) * 126 + (third - 0x81u)) * 10 + (byte - 0x30u);
            first = second = third = 0;
            const char32_t cp = gb18030_ranges_code_point(pointer);
            if (cp)
                append_utf8(out, cp);
            else
                error();
            continue;
        }
        if (second) {
            if (byte >= 0x81 && byte <= 0xFE) {
                third = byte;
                continue;
            }
            // Gives back the trail and the second byte; only the lead is dropped.
            pending[pending_count++] = byte;
            pending[pending_count++] = second;
            first = second = 0;
            error();
            continue;
        }
        if (first) {
            if (byte >= 0x30 && byte <= 0x39) {
                second = byte;
                continue;
            }
            const std::uint8_t lead = first;
            first = 0;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE)) {
                // Trail 7F is skipped, so each lead has 190 trails. For lead 81: 40 gives 0, 7E
                // gives 62, 80 gives 63 and FE gives 189.
                const unsigned offset = byte < 0x7F ? 0x40 : 0x41;
                // Every two-byte pointer has a code point in the index.
                append_utf8(out, k_gb18030_index[(lead - 0x81u) * 190 + (byte - offset)]);
                continue;
            }
            // A failing trail below 0x80 is read again on its own; only FF is swallowed with the
            // error.
            if (byte < 0x80)
                pending[pending_count++] = byte;
            error();
            continue;
        }
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
        } else if (byte == 0x80) {
            // The single byte 0x80 maps to U+20AC; 0x81..0xFE open a sequence and 0xFF is an
            // error.
            append_utf8(out, 0x20AC);
        } else if (byte <= 0xFE) {
            first = byte;
        } else {
            error();
        }
    }
}

}  // namespace

std::string decode_bytes(Encoding encoding, std::span<const std::uint8_t> bytes) {
    switch (encoding) {
    case Encoding::Utf8:
        return decode_utf8(bytes);
    case Encoding::Utf16Le:
        return decode_utf16(bytes, ByteOrder::Little);
    case Encoding::Utf16Be:
        return decode_utf16(bytes, ByteOrder::Big);
    case Encoding::Gbk:
        return decode_gb18030(bytes);
    }
    // Reached only for an Encoding value outside the listed cases.
    return decode_utf8(bytes);
}

// The byte-order mark is removed before decoding, so EF BB BF 41 gives "A". Without a mark, the
// whole input goes to fallback.
std::string decode_with_bom(std::span<const std::uint8_t> bytes, Encoding fallback) {
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return decode_bytes(Encoding::Utf8, bytes.subspan(3));
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return decode_bytes(Encoding::Utf16Le, bytes.subspan(2));
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return decode_bytes(Encoding::Utf16Be, bytes.subspan(2));
    return decode_bytes(fallback, bytes);
}

}  // namespace plat
