/*
 * Parses absolute URL text into normalised components (scheme, username, password, hostname, port,
 * pathname, search and hash), which the grant lookup compares with remote URL patterns. parse_url
 * trims the text, reads the scheme and cuts off fragment and query. It then branches on file,
 * other special and non-special schemes. The authority goes through parse_authority and
 * parse_host: domains are percent-decoded, lowercased and numeric forms rewritten as dotted IPv4,
 * and bracketed hosts become compressed IPv6. Paths go through parse_path, which resolves dot
 * segments and percent-encodes. There is no base URL, so text without a scheme fails, as does any
 * bad host or port.
 */
#include "acl/url.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace tressal::acl::detail {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Lowers ASCII letters only, independent of locale, so non-ASCII bytes pass unchanged.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a hex digit: 'B' lowers to 'b' and gives 11.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return to_lower(c) - 'a' + 10;
}

// The sets nest. C0Control holds only bytes below 0x20 or above 0x7E, so DEL and every non-ASCII
// byte. Fragment and Query each add a few delimiters, SpecialQuery adds the apostrophe to Query,
// and Path adds '?', '^', '`', '{' and '}'. Any other set, such as Userinfo, adds to Path the
// separators '/', ':', ';', '=', '@', brackets, backslash and '|'.
bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::C0Control) return false;
    if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == EncodeSet::Query) return query;
    if (set == EncodeSet::SpecialQuery) return query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    if (set == EncodeSet::Path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '|';
}

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Checked after percent-decoding, so "%25" in a domain decodes to '%' and is rejected.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}


// IPv4 number: decimal, 0x-hex or 0-octal. Nothing on failure; values above
// 2^32 are clamped so that range checks still fail.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // For example, "0x1F" reads as hex 31, "017" as octal 15, "08" fails on '8', and a lone "0" is
    // decimal. "0x" leaves no digits and gives 0.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Clamping to 2^33 keeps long inputs from overflowing while the value stays above 255 and
        // above every limit parse_ipv4 applies.
        if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
    }
    return value;
}

// Splits on every dot and keeps empty parts: "a..b." gives "a", "", "b", "". The result is never
// empty, so callers can take back().
std::vector<std::string_view> split_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    // A single trailing dot is ignored, so "1.2.3.4." looks at "4"; a lone empty text is not a
    // number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    // Besides plain digits, any valid IPv4 number counts. "foo.0x10" ends in a number and goes to
    // parse_ipv4, where "foo" fails, so the host is rejected rather than kept as a domain.
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // More than four parts cannot be IPv4; the same single trailing dot as in ends_in_a_number was
    // dropped above.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t weight = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) weight *= 256;
        address += numbers[i] * weight;
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

std::optional<std::string> parse_ipv6(std::string_view input) {
    // address holds eight 16-bit pieces. piece is the next one to fill, and compress is the index
    // where "::" stood, or -1.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    // A leading colon must begin "::", which leaves piece 0 zero and marks compress at 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        // A colon at a piece's start can only be the second of "::", because a single colon is
        // consumed after each piece. A second "::" fails.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Reads at most four hex digits; a fifth leaves a hex digit at p, which the checks below
        // reject.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                // Each decimal part must start with a digit, may not have a leading zero ("01"
                // fails) and must stay within 255.
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal parts fill one 16-bit piece: 192 and 168 give 0xC0A8.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            // The tail must have exactly four parts, and it ends the address.
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces written after compress to the end of the address. For "1::2" the loop
    // leaves 1 and 2 at indices 0 and 1 with compress 1. One swap then puts 2 at index 7 and zero
    // at index 1.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialize, compressing the first longest run of two or more zeros.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        // At the run start the separator is "::" at index 0, and otherwise a single ':' after the
        // previous piece's colon. The run's zeros are then skipped, so 1 followed by seven zeros
        // gives "[1::]".
        if (i == best_start) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Pieces print as lowercase hex without leading zeros.
        unsigned v = address[static_cast<std::size_t>(i)];
        std::string hex;
        do {
            hex.insert(hex.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v);
        out += hex;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// A drive letter is one ASCII letter and ':' or '|', as in "C:" or "c|".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

// Dot segments are also recognised in percent-encoded form, in either case: "%2E" is '.', while
// ".%2e" and "%2E%2E" are "..".
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Fields hold encoded text; port stays empty when absent or equal to the scheme's default.
struct Authority {
    std::string username;
    std::string password;
    std::string hostname;
    std::string port;
};

// Userinfo, host and port of an authority (the text between "//" and the
// path). The last '@' ends the userinfo, so "a@b@host" has host "host".
std::optional<Authority> parse_authority(std::string_view text, std::string_view scheme, HostKind kind) {
    Authority out;
    std::string_view host_port = text;
    bool has_userinfo = false;
    if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        has_userinfo = true;
        std::string_view userinfo = text.substr(0, at);
        host_port = text.substr(at + 1);
        // The password starts after the first colon of the userinfo, so it may itself hold colons.
        std::size_t colon = userinfo.find(':');
        percent_encode_append(out.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos)
            percent_encode_append(out.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    // Colons inside brackets belong to an IPv6 host, so "[::1]:8080" splits at the colon after
    // ']'.
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        if (host_port[i] == '[') in_brackets = true;
        else if (host_port[i] == ']') in_brackets = false;
        else if (host_port[i] == ':' && !in_brackets) {
            port_colon = i;
            break;
        }
    }
    std::string_view host_text = host_port.substr(0, port_colon);
    std::string_view port_text =
        port_colon == std::string_view::npos ? std::string_view{} : host_port.substr(port_colon + 1);
    const bool has_port = port_colon != std::string_view::npos;
    if (host_text.empty()) {
        if (kind == HostKind::Domain || has_userinfo || has_port) return std::nullopt;
    } else {
        auto host = parse_host(host_text, kind);
        if (!host) return std::nullopt;
        out.hostname = std::move(*host);
    }
    if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c)) return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return std::nullopt;
        }
        if (static_cast<int>(port) != default_port(scheme)) out.port = std::to_string(port);
    }
    return out;
}

}  // namespace

// A '%' without two hex digits after it stays as it is; decoded bytes may be anything, including
// non-ASCII.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
            out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// Appends to out rather than replacing it, and writes uppercase hex: byte 0xC3 becomes "%C3".
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char ch : input) {
        auto c = static_cast<unsigned char>(ch);
        if (in_encode_set(c, set)) {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
}

// The special schemes are http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme) { return default_port(scheme) != -1 || scheme == "file"; }

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

std::optional<std::string> parse_host(std::string_view input, HostKind kind) {
    // Bracketed text is parsed as IPv6 for either kind and comes back bracketed; "[" alone fails.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Opaque hosts keep their text, '%' included, apart from encoding controls and non-ASCII
    // bytes; forbidden characters fail.
    if (kind == HostKind::Opaque) {
        for (char c : input)
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
        std::string out;
        percent_encode_append(out, input, EncodeSet::C0Control);
        return out;
    }
    // Domains are decoded first, then any non-ASCII byte fails and letters are lowered:
    // "EXAMPLE.com" gives "example.com".
    std::string domain = percent_decode(input);
    if (domain.empty()) return std::nullopt;
    for (char& c : domain) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || is_forbidden_domain_code_point(u)) return std::nullopt;
        c = to_lower(c);
    }
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

std::string parse_path(std::string_view input, PathStyle style) {
    // Special and file paths also split on backslashes.
    const bool special = style != PathStyle::NonSpecial;
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::vector<std::string> segments;
    // An empty special path becomes "/"; an empty non-special one stays empty.
    if (input.empty()) {
        if (special) segments.emplace_back();
    } else {
        // One leading slash is skipped, and each slash after it ends a segment.
        std::size_t pos = is_slash(input.front()) ? 1 : 0;
        for (;;) {
            std::size_t end = pos;
            while (end < input.size() && !is_slash(input[end])) ++end;
            std::string_view segment = input.substr(pos, end - pos);
            const bool last = end >= input.size();
            // ".." drops the previous segment, except a file path's leading drive letter, and at
            // the end leaves an empty segment for a trailing slash. "/a/b/../c/." gives "/a/c/",
            // and "/a/../../b" gives "/b".
            if (is_double_dot(segment)) {
                const bool keep_drive = style == PathStyle::File && segments.size() == 1 &&
                                        segments[0].size() == 2 && is_windows_drive_letter(segments[0]);
                if (!segments.empty() && !keep_drive) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                std::string encoded;
                // A drive letter as the first file segment is normalised to ':' form, so "C|"
                // becomes "C:".
                if (style == PathStyle::File && segments.empty() && is_windows_drive_letter(segment)) {
                    encoded = std::string{segment[0], ':'};
                } else {
                    percent_encode_append(encoded, segment, EncodeSet::Path);
                }
                segments.push_back(std::move(encoded));
            }
            if (last) break;
            pos = end + 1;
        }
    }
    std::string out;
    for (const std::string& segment : segments) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
    // Leading and trailing bytes up to 0x20 are trimmed, and tabs and newlines are removed
    // anywhere in the text.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string input;
    input.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);

    ParsedUrl url;
    std::size_t i = 0;
    // The scheme must start with a letter and ends at the first ':'. Text without one, such as a
    // relative path, fails.
    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(to_lower(input[k]));
    std::string_view rest = std::string_view(input).substr(i + 1);

    // '#' ends everything before it, then '?' ends authority and path.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment is stored without its '#', and a '?' after the '#' belongs to it.
        percent_encode_append(url.hash, rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    const bool special = is_special_scheme(url.scheme);
    std::optional<std::string_view> query;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // The query is stored without its '?'; special schemes use SpecialQuery, which also encodes
    // the apostrophe.
    if (query) percent_encode_append(url.search, *query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    // For file URLs, "//" is followed by a host unless that text is a drive letter. Without "//",
    // everything is path.
    if (url.scheme == "file") {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t stop = 0;
            while (stop < rest.size() && !is_slash(rest[stop])) ++stop;
            std::string_view host_text = rest.substr(0, stop);
            if (is_windows_drive_letter(host_text)) {
                url.pathname = parse_path(rest, PathStyle::File);
                return url;
            }
            if (!host_text.empty()) {
                auto host = parse_host(host_text, HostKind::Domain);
                if (!host) return std::nullopt;
                if (*host != "localhost") url.hostname = std::move(*host);
            }
            rest.remove_prefix(stop);
        }
        url.pathname = parse_path(rest, PathStyle::File);
        return url;
    }
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
    } else {
        // Without an authority, a path starting with '/' is hierarchical. Anything else, as in
        // "mailto:a@b", is an opaque path that encodes only controls and non-ASCII.
        if (!rest.empty() && rest.front() == '/') {
            url.pathname = parse_path(rest, PathStyle::NonSpecial);
        } else {
            percent_encode_append(url.pathname, rest, EncodeSet::C0Control);  // opaque path
        }
        return url;
    }
    // The authority ends at the first slash, or backslash for special schemes; query and fragment
    // are already gone.
    std::size_t stop = 0;
    while (stop < rest.size() && !is_slash(rest[stop])) ++stop;
    auto authority = parse_authority(rest.substr(0, stop), url.scheme, special ? HostKind::Domain : HostKind::Opaque);
    if (!authority) return std::nullopt;
    url.username = std::move(authority->username);
    url.password = std::move(authority->password);
    url.hostname = std::move(authority->hostname);
    url.port = std::move(authority->port);
    url.pathname = parse_path(rest.substr(stop), special ? PathStyle::Special : PathStyle::NonSpecial);
    return url;
}

}  // namespace tressal::acl::detail
