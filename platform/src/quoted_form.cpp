#include "quoted_form.hpp"

#include <algorithm>
#include <iterator>

namespace plat::detail {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// The ranges must stay sorted by `last` and must not overlap, since the lookup binary-searches on
// `last`.
constexpr CodeRange k_escaped[] = {
#include "unicode_escape_ranges.inc"
};

static_assert(std::size(k_escaped) > 0, "the generated table is empty");

}  // namespace

bool needs_unicode_escape(char32_t c) {
    // First range that ends at or after c; c is in it when it also starts at or before c.
    const auto* it = std::lower_bound(std::begin(k_escaped), std::end(k_escaped), c,
                                      [](const CodeRange& r, char32_t v) { return r.last < v; });
    return it != std::end(k_escaped) && it->first <= c;
}

void append_hex(std::string& out, char32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[8];
    int n = 0;
    // Digits come out lowest first and are reversed on the way out: 0xd800 is stored as 0, 0, 8, d
    // and appended as "d800". The do-while writes 0 as "0".
    do {
        buffer[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
        out += buffer[--n];
}

void append_escaped_bytes(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
}

void append_quoted_char(std::string& out, char32_t c, std::string_view as_is) {
    switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    default: break;
    }
    if (needs_unicode_escape(c)) {
        out += "\\u{";
        append_hex(out, c);
        out += '}';
    } else {
        out.append(as_is);
    }
}

}  // namespace plat::detail
