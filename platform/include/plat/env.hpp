// The process environment, read as the system stores it: bytes on POSIX,
// UTF-16 on Windows.
#pragma once

#include <string>
#include <string_view>

namespace plat {

enum class EnvStatus {
    Present,     // value holds valid UTF-8
    NotPresent,  // unset, or the name cannot be passed to the system
    NotUnicode,  // set, but not valid Unicode; value holds the raw value (see below)
};

struct EnvLookup {
    EnvStatus status = EnvStatus::NotPresent;
    std::string value;
};

// Looks `name` up in the process environment exactly as the system does
// (case-sensitive on POSIX, letter case ignored on Windows). A name containing
// NUL or '=' counts as not present. A raw value that is not Unicode is kept as
// it is: the bytes on POSIX; on Windows the UTF-16 units in generalized UTF-8,
// each lone surrogate as its own three-byte sequence.
// Any thread, but not while another thread changes the environment.
EnvLookup read_env_var(std::string_view name);

// The quoted, escaped form used to show a raw system string in an error
// text: "..." with \\ \" \0 \t \n \r, invisible and combining characters
// (Grapheme_Extend; Cc Cf Cs Co Cn Zl Zp Zs except the space) as \u{hex};
// on POSIX each byte that is not part of valid UTF-8 as \xNN, on Windows each
// lone surrogate as \u{d800}. Any thread.
std::string quote_os_string(std::string_view bytes);

}  // namespace plat
