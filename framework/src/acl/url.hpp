// URL parsing after the WHATWG URL standard, as far as the permission checks
// need it: scheme, userinfo, host (domain, IPv4, IPv6, opaque), port, path,
// query and fragment, each in its serialized (percent-encoded) form.
// Internal to the permission code; pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tressal::acl::detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Replaces each "%XX" (two hex digits) by its byte; other text is kept.
std::string percent_decode(std::string_view input);

// Appends `input` to `out`, percent-encoding every byte in `set`.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);

bool is_special_scheme(std::string_view scheme);
// The scheme's default port, or -1 when it has none.
int default_port(std::string_view scheme);

enum class HostKind { Domain, Opaque };

// Host parser: a domain (special schemes) or an opaque host. Gives the
// serialized host, or nothing on failure. Non-ASCII domains are refused:
// callers hand over URLs whose hosts are already in ASCII form.
std::optional<std::string> parse_host(std::string_view input, HostKind kind);

// The path state applied to `input`: segments split, dot segments resolved,
// percent-encoded; gives the serialized pathname.
enum class PathStyle { Special, File, NonSpecial };
std::string parse_path(std::string_view input, PathStyle style);

struct ParsedUrl {
    std::string scheme;    // lower case, no ':'
    std::string username;  // percent-encoded
    std::string password;
    std::string hostname;  // serialized host, "" when none
    std::string port;      // decimal, "" when none or the default port
    std::string pathname;  // serialized path
    std::string search;    // query without '?', "" when none
    std::string hash;      // fragment without '#', "" when none
};

// Parses an absolute URL (no base). Nothing when it is not a valid URL.
std::optional<ParsedUrl> parse_url(std::string_view input);

}  // namespace tressal::acl::detail
