/*
 * Decodes one UTF-8 character at a time under the strict rules, narrowing the allowed second byte
 * to refuse overlong forms, surrogates and values above U+10FFFF. is_valid_utf8 walks a whole
 * string with decode_utf8.
 */
#include <plat/utf8.hpp>

namespace plat {

// `s` must not be empty, since byte 0 is read unchecked. The result is the byte count, or 0 with
// *bad set to the bytes to skip.
std::size_t decode_utf8(std::string_view s, char32_t* cp, std::size_t* bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        value = b0 & 0x0F;
        // E0 needs A0 or more, since lower is overlong below U+0800; ED is capped at 9F to keep
        // out D800–DFFF.
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        value = b0 & 0x07;
        // F0 needs 90 or more to reach U+10000; F4 capped at 8F ends at U+10FFFF.
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        const bool ok = i < s.size() && (i == 1 ? (byte(i) >= lo && byte(i) <= hi) : (byte(i) >= 0x80 && byte(i) <= 0xBF));
        // *bad counts the bytes before the fault: E2 41 gives 1, so a caller skips E2 and decodes
        // 41 anew.
        if (!ok) {
            *bad = i;
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    *cp = value;
    return need;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad = 0;
        const std::size_t n = decode_utf8(bytes.substr(i), &cp, &bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

}  // namespace plat
