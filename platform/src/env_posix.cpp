#include <plat/env.hpp>

#include "quoted_form.hpp"

#include <plat/utf8.hpp>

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

// Invalid bytes are shown one by one as \xNN: on POSIX a raw string is bytes.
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
            detail::append_escaped_bytes(out, bytes.substr(i, bad));
            i += bad;
            continue;
        }
        detail::append_quoted_char(out, c, bytes.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace plat
