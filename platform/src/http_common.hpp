// Pieces of the HTTP client that do not depend on the transport: error
// texts, the proxy choice, and (for the transports without a URL library of
// their own) URL parsing, redirect resolution, NO_PROXY matching and Basic
// credentials. Internal to the platform layer; pure functions, any thread.
#pragma once

#include <plat/http.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plat::http_detail {

// The URL text made acceptable to a URL parser the way a browser's parser
// would take it: outer blanks and controls trimmed, tabs and newlines dropped,
// and bytes that may not stand raw in a URL percent-encoded after the
// authority (the host keeps its own characters for IDN conversion).
std::string prepare_url_text(std::string_view text);

// The proxy choice made from environment variables read through `lookup`
// (the value, or none when unset). See proxy_settings_from_env.
HttpProxySettings proxy_settings_from(const std::function<std::optional<std::string>(const char*)>& lookup);

// A host name with non-ASCII characters in its ASCII (punycode) form, or none
// when it cannot be converted.
using HostToAscii = std::function<std::optional<std::string>(std::string_view)>;

struct HttpUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case ASCII; an IPv6 address in brackets
    std::uint16_t port = 0;
    bool default_port = true;
    std::string path;      // starts with '/', dot segments resolved
    std::string query;     // with its '?', or empty
    std::string fragment;  // with its '#', or empty
    std::optional<std::string> user, password;  // decoded

    bool has_credentials() const { return user.has_value() || password.has_value(); }
    // Normalised text without credentials.
    std::string text() const;
    // What goes on the request line: path and query.
    std::string request_target() const { return path + query; }
    // The host without IPv6 brackets.
    std::string bare_host() const;
    bool same_origin(const HttpUrl& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

enum class UrlFailure {
    Unparsable,   // not a URL at all: "builder error"
    Unsupported,  // a URL, but not one for this client: "builder error for url (...)"
};

struct UrlError {
    UrlFailure failure;
    std::string shown;  // the URL text to name (Unsupported only)
};

// Parses a URL text for a request: http or https, a host, a port that fits.
// `to_ascii` converts non-ASCII host names.
std::variant<HttpUrl, UrlError> parse_http_url(std::string_view text, const HostToAscii& to_ascii);

// The error text for a failed parse.
std::string url_error_text(const UrlError& error);

// A Location value resolved against the URL that sent it; credentials are
// never taken over. Nothing when it does not resolve to a URL (the response
// is then the answer); an UrlError when it names a URL the client refuses.
std::optional<std::variant<HttpUrl, UrlError>> resolve_location(const HttpUrl& base, std::string_view location,
                                                                  const HostToAscii& to_ascii);

// True when `host` is exempt from the proxy under `no_proxy`: entries split at
// ',', ';' or blanks; "*" matches every host; an entry matches the host and
// its sub-domains (a leading "." or "*." is ignored); "<local>" matches names
// without a dot. Letter case is ignored.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// The value of an "Authorization" header for HTTP Basic.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace plat::http_detail
