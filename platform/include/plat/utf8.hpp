// UTF-8 checks shared by every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Decodes the UTF-8 sequence at the start of non-empty `s` (overlongs,
// surrogates and values above U+10FFFF are ill-formed). Returns its length
// and sets `*cp`; or returns 0 and sets `*bad` to the length of the maximal
// ill-formed part, which a decoder replaces with one U+FFFD.
std::size_t decode_utf8(std::string_view s, char32_t* cp, std::size_t* bad);

// True when all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`. Inline because
// the decoders call it once per character.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace plat
