// The process environment on Windows: UTF-16, names matched by the system
// without regard to letter case.
#include <plat/env.hpp>

#include "quoted_form.hpp"
#include "win32/system_text.hpp"
#include "win32/wide.hpp"

#include <plat/utf8.hpp>

#include <windows.h>

#include <string>

namespace plat {

EnvLookup read_env_var(std::string_view name) {
    // The system takes NUL-terminated names, and '=' ends a name in the
    // environment block (only its hidden "=C:" entries begin with one): no
    // name holding either is looked up, as on every system.
    if (name.find_first_of(std::string_view("\0=", 2)) != std::string_view::npos)
        return {EnvStatus::NotPresent, {}};
    const std::wstring key = win32::to_wide(name);
    auto read = win32::read_system_text(
        [&](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(key.c_str(), buffer, size); });
    if (!read)
        return {EnvStatus::NotPresent, {}};
    const std::wstring& value = *read;
    if (win32::is_valid_utf16(value))
        return {EnvStatus::Present, win32::from_wide(value)};
    return {EnvStatus::NotUnicode, win32::to_wtf8(value)};
}

// A raw string here is the generalized UTF-8 of its UTF-16 units: a lone
// surrogate arrives as its own three-byte sequence and is shown as \u{d800}.
std::string quote_os_string(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < raw.size()) {
        char32_t c;
        std::size_t bad = 0;
        const std::size_t n = decode_utf8(raw.substr(i), &c, &bad);
        if (n != 0) {
            detail::append_quoted_char(out, c, raw.substr(i, n));
            i += n;
            continue;
        }
        const auto b0 = static_cast<unsigned char>(raw[i]);
        if (b0 == 0xED && raw.size() - i >= 3) {
            const auto b1 = static_cast<unsigned char>(raw[i + 1]);
            const auto b2 = static_cast<unsigned char>(raw[i + 2]);
            if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
                const char32_t unit = 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
                detail::append_quoted_char(out, unit, {});
                i += 3;
                continue;
            }
        }
        // Not from the system (it gives UTF-16): shown byte by byte.
        detail::append_escaped_bytes(out, raw.substr(i, bad));
        i += bad;
    }
    out += '"';
    return out;
}

}  // namespace plat
