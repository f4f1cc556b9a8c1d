/*
 * Converts between UTF-8 and the UTF-16 of Windows wide strings. to_wide decodes with decode_utf8
 * and writes U+FFFD for each invalid run. from_wide writes U+FFFD for an unpaired surrogate, while
 * to_wtf8 passes it to append_utf8 as its own value. path_to_utf8 refuses such a string instead of
 * replacing anything.
 */
#include "win32/wide.hpp"

#include <plat/utf8.hpp>

namespace plat::win32 {

namespace {

bool is_high(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::wstring to_wide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t n = decode_utf8(utf8, &cp, &bad);
        // Only the bad bytes are dropped: C3 28 gives U+FFFD, then '(' decoded anew.
        if (n == 0) {
            out += L'\xFFFD';
            utf8.remove_prefix(bad);
            continue;
        }
        // Above U+FFFF the value is split into a pair: U+1F600 minus 0x10000 is 0xF600, giving
        // D800+0x3D = D83D and DC00+0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        utf8.remove_prefix(n);
    }
    return out;
}

std::string from_wide(std::wstring_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        wchar_t unit = utf16[i];
        // A high unit counts as a pair only when a low unit follows: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600.
        if (is_high(unit) && i + 1 < utf16.size() && is_low(utf16[i + 1])) {
            char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (is_high(unit) || is_low(unit)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, static_cast<char32_t>(unit));
        }
    }
    return out;
}

std::string to_wtf8(std::wstring_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        wchar_t unit = utf16[i];
        if (is_high(unit) && i + 1 < utf16.size() && is_low(utf16[i + 1])) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(utf16[i + 1]) - 0xDC00));
            ++i;
        } else {
            append_utf8(out, static_cast<char32_t>(unit));
        }
    }
    return out;
}

// Valid means every surrogate sits in a high-then-low pair; a lone DC00, or a D800 at the end,
// fails.
bool is_valid_utf16(std::wstring_view utf16) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        if (is_high(utf16[i]) && i + 1 < utf16.size() && is_low(utf16[i + 1]))
            ++i;
        else if (is_high(utf16[i]) || is_low(utf16[i]))
            return false;
    }
    return true;
}

// Unlike from_wide, nothing is replaced: a path holding a lone surrogate gives nullopt rather than
// a different name.
std::optional<std::string> path_to_utf8(std::wstring_view utf16) {
    if (!is_valid_utf16(utf16))
        return std::nullopt;
    return from_wide(utf16);
}

}  // namespace plat::win32
