/*
 * Builds error text for HTTP failures and prepares URLs before a request is sent. parse_http_url
 * cleans raw text with prepare_url_text and splits off the scheme with take_scheme. It normalises
 * the host through parse_host and normalise_ipv4 and the path through remove_dot_segments, giving
 * an HttpUrl or a UrlError. resolve_location makes a redirect's Location absolute against a base
 * HttpUrl and runs it through the same parser. proxy_settings_from reads proxy variables through a
 * caller's lookup, bypasses_proxy matches a host against a NO_PROXY list, and basic_authorization
 * builds a Basic credential header.
 */
#include "http_common.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace plat {

std::string http_error_text(HttpErrorKind kind, std::optional<std::string_view> url) {
    std::string text;
    switch (kind) {
    case HttpErrorKind::Builder: text = "builder error"; break;
    case HttpErrorKind::Request: text = "error sending request"; break;
    case HttpErrorKind::Redirect: text = "error following redirect"; break;
    case HttpErrorKind::Body: text = "request or response body error"; break;
    case HttpErrorKind::Decode: text = "error decoding response body"; break;
    case HttpErrorKind::Upgrade: text = "error upgrading connection"; break;
    }
    if (url) {
        text += " for url (";
        text += *url;
        text += ")";
    }
    return text;
}

namespace http_detail {

namespace {

// Only A to Z change; bytes of 0x80 and above pass through, so the other characters of UTF-8 text
// are kept.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that passed is_hex; letters of either case map to 10 through 15.
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    return lower_ascii(c) - 'a' + 10;
}

// Each "%" followed by two hex digits becomes one byte, so "%41" gives "A"; any other "%", as in
// "%4g", is copied as it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The scheme before ':' when the text starts with one.
std::optional<std::string> take_scheme(std::string_view& text) {
    if (text.empty() || !is_alpha(text.front()))
        return std::nullopt;
    size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i >= text.size() || text[i] != ':')
        return std::nullopt;
    std::string scheme = to_lower(text.substr(0, i));
    text.remove_prefix(i + 1);
    return scheme;
}

// Dot segments removed as a URL resolver removes them.
std::string remove_dot_segments(std::string_view input) {
    // Expects input starting with '/'. For "/a/./b/../c/" the segments become a and c plus an
    // empty last one, giving "/a/c/"; a ".." at the root is dropped, so "/.." gives "/".
    std::vector<std::string_view> segments;
    bool trailing_slash = false;
    size_t pos = 0;
    // The path starts with '/': each segment follows one.
    while (pos < input.size()) {
        size_t start = pos + 1;
        size_t end = input.find('/', start);
        if (end == std::string_view::npos)
            end = input.size();
        std::string_view segment = input.substr(start, end - start);
        bool last = end == input.size();
        if (segment == ".") {
            trailing_slash = last;
        } else if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
            trailing_slash = last;
        } else {
            segments.push_back(segment);
            trailing_slash = false;
        }
        pos = end;
    }
    std::string out;
    for (auto segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    if (trailing_slash || out.empty())
        out.push_back('/');
    return out;
}

// Dotted IPv4 forms (one to four parts, decimal, octal with a leading 0 or
// hexadecimal with 0x) in their four-part decimal form; none for other text.
std::optional<std::string> normalise_ipv4(std::string_view host) {
    std::vector<std::uint64_t> parts;
    size_t pos = 0;
    while (pos <= host.size()) {
        size_t end = host.find('.', pos);
        if (end == std::string_view::npos)
            end = host.size();
        std::string_view part = host.substr(pos, end - pos);
        if (part.empty() || parts.size() == 4)
            return std::nullopt;
        int base = 10;
        if (part.size() > 1 && part[0] == '0' && lower_ascii(part[1]) == 'x') {
            base = 16;
            part.remove_prefix(2);
        } else if (part.size() > 1 && part[0] == '0') {
            base = 8;
            part.remove_prefix(1);
        }
        std::uint64_t value = 0;
        for (char c : part) {
            int digit = is_hex(c) ? hex_value(c) : 99;
            if (digit >= base)
                return std::nullopt;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            // Checked after each digit, so the 64-bit value never holds more than one digit past
            // 32 bits and cannot wrap.
            if (value > 0xFFFFFFFFu)
                return std::nullopt;
        }
        parts.push_back(value);
        pos = end + 1;
        if (end == host.size())
            break;
    }
    if (parts.empty())
        return std::nullopt;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] > 255)
            return std::nullopt;
    // The last part fills whatever the others leave: 32 bits when alone, 24 after one part, 16
    // after two, 8 after three.
    std::uint64_t last_limit = 0xFFFFFFFFull >> (8 * (parts.size() - 1));
    if (parts.back() > last_limit)
        return std::nullopt;
    std::uint64_t address = parts.back();
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        address |= parts[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// A bracketed host is only checked for hex digits, ':' and '.', then lowered with its brackets
// kept. Other hosts are lowered, non-ASCII ones only after to_ascii, which must be set and must
// give a non-empty name. The name may hold only letters, digits and - . _ ~, and a numeric IPv4
// form is replaced by its dotted decimal one.
std::optional<std::string> parse_host(std::string_view host, const HostToAscii& to_ascii) {
    if (host.empty())
        return std::nullopt;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        for (char c : host.substr(1, host.size() - 2))
            if (!is_hex(c) && c != ':' && c != '.')
                return std::nullopt;
        return to_lower(host);
    }
    bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string name;
    if (ascii) {
        name = to_lower(host);
    } else {
        auto converted = to_ascii ? to_ascii(host) : std::nullopt;
        if (!converted || converted->empty())
            return std::nullopt;
        name = to_lower(*converted);
    }
    for (char c : name)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~')
            return std::nullopt;
    if (auto ipv4 = normalise_ipv4(name))
        return ipv4;
    return name;
}

}  // namespace

std::string prepare_url_text(std::string_view text) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned.push_back(c);

    size_t rest = 0;
    size_t scheme_end = cleaned.find("://");
    size_t first_delim = cleaned.find_first_of("/?#");
    if (scheme_end != std::string::npos && scheme_end <= first_delim)
        rest = cleaned.find_first_of("/?#", scheme_end + 3);
    else if (cleaned.starts_with("//"))
        rest = cleaned.find_first_of("/?#", 2);
    if (rest == std::string::npos)
        return cleaned;

    static const char HEX[] = "0123456789ABCDEF";
    std::string out = cleaned.substr(0, rest);
    for (size_t i = rest; i < cleaned.size(); ++i) {
        auto byte = static_cast<unsigned char>(cleaned[i]);
        bool encode = byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '<' || byte == '>' || byte == '`';
        if (encode) {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        } else {
            out.push_back(cleaned[i]);
        }
    }
    return out;
}

// lookup gives none for an unset variable, and value_of treats that as empty; either takes the
// upper-case name unless it is empty. A set REQUEST_METHOD counts even when its value is empty.
HttpProxySettings proxy_settings_from(const std::function<std::optional<std::string>(const char*)>& lookup) {
    auto value_of = [&](const char* name) { return lookup(name).value_or(""); };
    auto either = [&](const char* upper, const char* lower) {
        std::string value = value_of(upper);
        return value.empty() ? value_of(lower) : value;
    };
    HttpProxySettings settings;
    // Under CGI the request header "Proxy:" turns up as HTTP_PROXY, so only
    // the lower-case name is trusted there.
    if (lookup("REQUEST_METHOD"))
        settings.http = value_of("http_proxy");
    else
        settings.http = either("HTTP_PROXY", "http_proxy");
    // ALL_PROXY, upper case first, fills in whichever of http and https is still empty.
    settings.https = either("HTTPS_PROXY", "https_proxy");
    std::string all = either("ALL_PROXY", "all_proxy");
    if (settings.http.empty())
        settings.http = all;
    if (settings.https.empty())
        settings.https = all;
    settings.no_proxy = either("NO_PROXY", "no_proxy");
    return settings;
}

std::string HttpUrl::text() const {
    std::string out = scheme + "://" + host;
    if (!default_port)
        out += ":" + std::to_string(port);
    return out + path + query + fragment;
}

std::string HttpUrl::bare_host() const {
    if (host.size() >= 2 && host.front() == '[')
        return host.substr(1, host.size() - 2);
    return host;
}

// Text holding NUL fails outright; the rest is cleaned by prepare_url_text first. A file URL, like
// any scheme other than http and https, is never returned as an HttpUrl but as Unsupported,
// carrying its normalised text for the message.
std::variant<HttpUrl, UrlError> parse_http_url(std::string_view raw, const HostToAscii& to_ascii) {
    const UrlError unparsable{UrlFailure::Unparsable, {}};
    if (raw.find('\0') != std::string_view::npos)
        return unparsable;
    std::string prepared = prepare_url_text(raw);
    std::string_view text = prepared;
    auto scheme = take_scheme(text);
    if (!scheme)
        return unparsable;
    if (*scheme == "file") {
        // Shown, never fetched.
        if (!text.starts_with("//"))
            return unparsable;
        text.remove_prefix(2);
        size_t slash = text.find('/');
        std::string authority(text.substr(0, slash));
        std::string path = slash == std::string_view::npos ? "/" : remove_dot_segments(text.substr(slash));
        return UrlError{UrlFailure::Unsupported, "file://" + to_lower(authority) + path};
    }
    size_t slashes = 0;
    while (slashes < text.size() && text[slashes] == '/')
        ++slashes;
    if (slashes == 0 || slashes > 3)
        return unparsable;
    text.remove_prefix(slashes);

    HttpUrl url;
    url.scheme = *scheme;
    size_t authority_end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, authority_end);
    std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);

    // The last '@' ends the user info, so an earlier '@' stays in the user name; the first ':' in
    // it splits off the password, and both are percent-decoded.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        size_t colon = userinfo.find(':');
        url.user = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos)
            url.password = percent_decode(userinfo.substr(colon + 1));
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    size_t port_colon = std::string_view::npos;
    // After a ']' only a ':' and a port may follow; without brackets the last ':' starts the port,
    // and "host:" leaves the port at its default.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return unparsable;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return unparsable;
            port_colon = close + 1;
        }
    } else {
        port_colon = authority.rfind(':');
    }
    if (port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }
    auto host = parse_host(host_text, to_ascii);
    if (!host)
        return unparsable;
    url.host = *host;

    // Any scheme but https gets 80 here; for schemes other than http and https, default_port is
    // reset below from whether a port was written.
    std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
    url.port = default_port;
    if (!port_text.empty()) {
        unsigned long value = 0;
        for (char c : port_text) {
            if (!is_digit(c))
                return unparsable;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535)
                return unparsable;
        }
        url.port = static_cast<std::uint16_t>(value);
    }

    // The fragment is split off before the query, so a '?' inside "#a?b" stays in the fragment.
    size_t fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        url.fragment = std::string(rest.substr(fragment_at));
        rest = rest.substr(0, fragment_at);
    }
    size_t query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        url.query = std::string(rest.substr(query_at));
        rest = rest.substr(0, query_at);
    }
    url.path = rest.empty() ? std::string("/") : remove_dot_segments(rest);

    bool known = url.scheme == "http" || url.scheme == "https";
    url.default_port = known && url.port == default_port;
    if (!known) {
        url.default_port = port_text.empty();
        return UrlError{UrlFailure::Unsupported, url.text()};
    }
    return url;
}

std::string url_error_text(const UrlError& error) {
    if (error.failure == UrlFailure::Unsupported)
        return http_error_text(HttpErrorKind::Builder, error.shown);
    return http_error_text(HttpErrorKind::Builder);
}

// Gives none for empty or unparsable text; an Unsupported result goes back to the caller. An
// absolute URL is kept, "//h" takes the base scheme, "/p" the base origin, "?q" the base path, and
// "#f" the base path and query. Anything else replaces the last segment of the base path, so "c"
// against "/a/b" gives "/a/c". The resolved URL never keeps a user or password.
std::optional<std::variant<HttpUrl, UrlError>> resolve_location(const HttpUrl& base, std::string_view location,
                                                                  const HostToAscii& to_ascii) {
    std::string prepared = prepare_url_text(location);
    if (prepared.empty())
        return std::nullopt;
    std::string_view probe = prepared;
    std::string absolute;
    std::string origin = base.scheme + "://" + base.host + (base.default_port ? "" : ":" + std::to_string(base.port));
    if (take_scheme(probe) && prepared.find_first_of("/?#") > prepared.find(':'))
        absolute = prepared;
    else if (prepared.starts_with("//"))
        absolute = base.scheme + ":" + prepared;
    else if (prepared.starts_with('/'))
        absolute = origin + prepared;
    else if (prepared.starts_with('?'))
        absolute = origin + base.path + prepared;
    else if (prepared.starts_with('#'))
        absolute = origin + base.path + base.query + prepared;
    else
        absolute = origin + base.path.substr(0, base.path.rfind('/') + 1) + prepared;
    auto resolved = parse_http_url(absolute, to_ascii);
    if (auto* error = std::get_if<UrlError>(&resolved); error && error->failure == UrlFailure::Unparsable)
        return std::nullopt;
    if (auto* url = std::get_if<HttpUrl>(&resolved)) {
        url->user.reset();
        url->password.reset();
    }
    return resolved;
}

// Entries are split at commas, semicolons, spaces and tabs and compared without case. "*" matches
// every host, and "<local>" any name with no '.' or ':'. Otherwise brackets and a leading "*." or
// "." are dropped, and the host must equal the entry or end with it after a dot: ".example.com"
// matches "example.com" and "a.example.com" but not "badexample.com".
bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
    std::string name = to_lower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    size_t pos = 0;
    while (pos < no_proxy.size()) {
        size_t end = no_proxy.find_first_of(",; \t", pos);
        if (end == std::string_view::npos)
            end = no_proxy.size();
        std::string entry = to_lower(no_proxy.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos && name.find(':') == std::string::npos)
                return true;
            continue;
        }
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry.starts_with("*."))
            entry.erase(0, 2);
        else if (entry.starts_with('.'))
            entry.erase(0, 1);
        if (entry.empty())
            continue;
        if (name == entry)
            return true;
        if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// Base64 of "user:password" in three-byte groups: "a:b" gives "Basic YTpi". One leftover byte
// gives two characters and "==", two give three characters and "=".
std::string basic_authorization(std::string_view user, std::string_view password) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain = std::string(user) + ":" + std::string(password);
    std::string out = "Basic ";
    size_t i = 0;
    for (; i + 2 < plain.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(plain[i]) << 16 | static_cast<unsigned char>(plain[i + 1]) << 8 |
                     static_cast<unsigned char>(plain[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (size_t left = plain.size() - i) {
        unsigned v = static_cast<unsigned char>(plain[i]) << 16;
        if (left == 2)
            v |= static_cast<unsigned char>(plain[i + 1]) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += left == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace http_detail

}  // namespace plat
