// UTF-8 <-> UTF-16 for the Win32 forms of the OS layer. Windows-only header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plat::win32 {

// UTF-8 to UTF-16; each malformed sequence becomes one U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-16 to UTF-8; each lone surrogate becomes U+FFFD.
std::string from_wide(std::wstring_view utf16);

// UTF-16 to UTF-8 that keeps every unit: a lone surrogate is written as its
// own three-byte sequence (generalized UTF-8, as WTF-8 does), so a raw system
// string survives the trip into the OS-neutral interfaces.
std::string to_wtf8(std::wstring_view utf16);

// True when `utf16` holds no lone surrogate.
bool is_valid_utf16(std::wstring_view utf16);

// A path from the system as UTF-8 text, or nothing when it holds a lone
// surrogate: such a path has no UTF-8 name, and U+FFFD in its place would
// name another folder. Every system path goes through here.
std::optional<std::string> path_to_utf8(std::wstring_view utf16);

}  // namespace plat::win32
