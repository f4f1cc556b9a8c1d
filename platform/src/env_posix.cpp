#include <plat/env.hpp>

#include <plat/utf8.hpp>

#include <unicode/uchar.h>

#include <cstdlib>
#include <string>

namespace plat {

EnvLookup read_env_var(std::string_view name) {
    // A C string cannot carry NUL, and '=' ends a name in "NAME=value", so
    // getenv would match "A=b" against the start of "A=b=c": neither name can
    // be in the environment.
    if (name.find_first_of(std::string_view("\0=", 2)) != std::string_view::npos)
        return {EnvStatus::NotPresent, {}};
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (!value)
        return {EnvStatus::NotPresent, {}};
    std::string bytes(value);
    const EnvStatus status = is_valid_utf8(bytes) ? EnvStatus::Present : EnvStatus::NotUnicode;
    return {status, std::move(bytes)};
}

namespace {

bool needs_unicode_escape(char32_t c) {
    if (c == U' ')
        return false;
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND))
        return true;
    switch (u_charType(cp)) {
    case U_CONTROL_CHAR:          // Cc
    case U_FORMAT_CHAR:           // Cf
    case U_SURROGATE:             // Cs
    case U_PRIVATE_USE_CHAR:      // Co
    case U_UNASSIGNED:            // Cn
    case U_LINE_SEPARATOR:        // Zl
    case U_PARAGRAPH_SEPARATOR:   // Zp
    case U_SPACE_SEPARATOR:       // Zs
        return true;
    default:
        return false;
    }
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t value) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
        out += digits[--n];
}

}  // namespace

std::string quote_os_string(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        std::size_t bad = 0;
        const std::size_t n = decode_utf8(bytes.substr(i), &c, &bad);
        if (n == 0) {
            for (std::size_t j = 0; j < bad; ++j) {
                const auto b = static_cast<unsigned char>(bytes[i + j]);
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
            i += bad;
            continue;
        }
        switch (c) {
        case U'\\': out += "\\\\"; break;
        case U'"': out += "\\\""; break;
        case U'\0': out += "\\0"; break;
        case U'\t': out += "\\t"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        default:
            if (needs_unicode_escape(c)) {
                out += "\\u{";
                append_hex(out, c);
                out += '}';
            } else {
                out.append(bytes.substr(i, n));
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace plat
