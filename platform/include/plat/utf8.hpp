// UTF-8 checks shared by every layer.
#pragma once

#include <cstddef>
#include <string_view>

namespace plat {

// Decodes the UTF-8 sequence at the start of non-empty `s` (overlongs,
// surrogates and values above U+10FFFF are ill-formed). Returns its length
// and sets `*cp`; or returns 0 and sets `*bad` to the length of the maximal
// ill-formed part, which a decoder replaces with one U+FFFD.
std::size_t decode_utf8(std::string_view s, char32_t* cp, std::size_t* bad);

// True when all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace plat
