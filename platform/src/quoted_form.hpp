// Pieces of the quoted form of raw system strings (plat::quote_os_string)
// shared by every OS. Internal header.
#pragma once

#include <string>
#include <string_view>

namespace plat::detail {

// True for a character the quoted form shows as \u{hex}: Grapheme_Extend, or
// general category Cc Cf Cs Co Cn Zl Zp Zs, the space excepted. The table
// behind it is generated from ICU at build time. Surrogate code points count
// (Cs), so a lone surrogate is shown as \u{d800}.
bool needs_unicode_escape(char32_t c);

// Appends `c` as the quoted form writes it: \\ \" \0 \t \n \r, \u{hex}, or
// else `as_is` (the character's own UTF-8 bytes).
void append_quoted_char(std::string& out, char32_t c, std::string_view as_is);

// Appends each byte of `bytes` as \xNN (lowercase): bytes that are not part
// of any character.
void append_escaped_bytes(std::string& out, std::string_view bytes);

// Appends `value` in lowercase hexadecimal without leading zeros.
void append_hex(std::string& out, char32_t value);

}  // namespace plat::detail
