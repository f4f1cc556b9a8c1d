// A small HTTP/1.1 client for downloads: one GET at a time, the response's
// headers first, then its body pulled chunk by chunk by the caller. The body
// is never held whole in memory.
//
// Settings (fixed, the caller sets none): GET only; credentials in the URL go
// out as HTTP Basic authorisation and are dropped when a redirect leaves their
// origin; besides Host and Authorization the request carries "accept: */*"
// only (no user agent, no accept-encoding) and the body is kept byte for byte;
// HTTP/1.1 only; TLS through the system's certificate store; at most 10
// redirects (301, 302, 303, 307, 308) in a row; no time-outs; proxies from
// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (upper case first, then
// lower case), read when the client is made; on Windows, when none of them is
// set, from the current user's Internet settings.
#pragma once

#include <plat/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plat {

enum class HttpErrorKind { Builder, Request, Redirect, Body, Decode, Upgrade };

// The text a page receives for a client failure: the kind's wording, then
// " for url (" + url + ")" when the failure concerns a URL. Any thread.
std::string http_error_text(HttpErrorKind kind, std::optional<std::string_view> url = std::nullopt);

// Proxy choice of one client, taken from the environment when it is made.
struct HttpProxySettings {
    std::string http;      // proxy for http URLs; empty: none
    std::string https;     // proxy for https URLs; empty: none
    // Hosts that bypass the proxy: curl's list syntax; on Windows the
    // Internet settings' form (';' separators, "*." prefixes, <local>) too.
    std::string no_proxy;
};

// Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy
// and NO_PROXY/no_proxy; the upper-case name wins, an empty value counts as
// unset, and ALL_PROXY fills what the scheme's own variable left open.
// HTTP_PROXY (upper case) is ignored when REQUEST_METHOD is set: under CGI a
// request's "Proxy:" header arrives as HTTP_PROXY. On Windows, when none of
// these is set: ProxyEnable, ProxyServer and ProxyOverride of the current
// user's Internet settings. Any thread.
HttpProxySettings proxy_settings_from_env();

// One response: status and headers are in; the body is pulled with
// next_body_chunk. Movable, not copyable; used by one thread at a time (it
// may move between threads). Dropping it closes the connection.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    long status() const;
    // response_content_length: the declared body length; none for a chunked
    // body or one without Content-Length.
    std::optional<std::uint64_t> content_length() const;
    // The URL that gave this response (after redirects), normalised, without
    // credentials.
    const std::string& url() const;

    // next_body_chunk: blocks until the next body bytes (a view valid until
    // the next call), std::nullopt at the end of the body, or the failure.
    Result<std::optional<std::span<const std::byte>>> next_body_chunk();

    struct Impl;

private:
    friend class HttpClient;
    explicit HttpResponse(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

class HttpClient {
public:
    // get (http_get): sends the GET for `url` and returns once the status line
    // and headers of the final response have arrived, or the failure's
    // http_error_text. Blocks the calling thread, which drives the transfer.
    Result<HttpResponse> get(std::string_view url) const;

    const HttpProxySettings& proxies() const { return m_proxies; }

private:
    friend Result<HttpClient> new_http_client();
    friend Result<HttpClient> new_http_client(HttpProxySettings proxies);
    explicit HttpClient(HttpProxySettings proxies) : m_proxies(std::move(proxies)) {}
    HttpProxySettings m_proxies;
};

// A new client with the fixed settings and the environment's proxies; fails
// only when the HTTP library cannot start. Any thread.
Result<HttpClient> new_http_client();
// The same with explicit proxies (tests, tools).
Result<HttpClient> new_http_client(HttpProxySettings proxies);

// The URL text as the client would request it: parsed, normalised, without
// credentials; the error is "builder error" (with the URL when it parsed).
Result<std::string> normalize_http_url(std::string_view url);

}  // namespace plat
