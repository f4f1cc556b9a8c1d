// HTTP client on WinHTTP. One session and one request handle per hop; the
// calling thread drives everything with WinHTTP's blocking calls.
//
// Redirects, Basic credentials and the proxy choice are handled here rather
// than by WinHTTP, so that every hop gets its own proxy choice, credentials
// leave with the origin they were given for, and the texts match the other
// platforms' client. WinHTTP does not report a body cut short of its
// Content-Length; the count is checked here. A chunked body cut short looks
// whole to it (under Wine at least), so that cannot be told here.
#include <plat/env.hpp>
#include <plat/http.hpp>

#include "http_common.hpp"
#include "win32/http_winhttp_win32.hpp"
#include "win32/wide.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace plat {

namespace {

using namespace http_detail;

constexpr int MAX_REDIRECTS = 10;
// WinHttpQueryDataAvailable reports at most 8 KiB; when it reports that much
// a larger read takes what is already buffered in fewer calls.
constexpr DWORD QUERY_CAP = 8 * 1024;
constexpr DWORD READ_BUFFER_SIZE = 64 * 1024;

std::atomic<win32::WinHttpSetOptionFn> g_set_option{&WinHttpSetOption};

const wchar_t* const INTERNET_SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct InternetHandle {
    HINTERNET handle = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    InternetHandle(InternetHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    InternetHandle& operator=(InternetHandle&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~InternetHandle() {
        if (handle)
            WinHttpCloseHandle(handle);
    }
    explicit operator bool() const { return handle != nullptr; }
};

std::optional<std::string> host_to_ascii(std::string_view host) {
    std::wstring wide = win32::to_wide(host);
    int length = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring ascii(static_cast<size_t>(length), L'\0');
    if (IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), ascii.data(), length) != length)
        return std::nullopt;
    return win32::from_wide(ascii);
}

Result<HttpUrl> parse_target(std::string_view text) {
    auto parsed = parse_http_url(text, host_to_ascii);
    if (auto* error = std::get_if<UrlError>(&parsed))
        return make_error(url_error_text(*error));
    return std::get<HttpUrl>(std::move(parsed));
}

std::optional<std::string> env_var(const char* name) {
    // A value that is not Unicode cannot name a proxy: as if unset.
    EnvLookup found = read_env_var(name);
    if (found.status != EnvStatus::Present)
        return std::nullopt;
    return std::move(found.value);
}

std::optional<std::wstring> registry_text(HKEY key, const wchar_t* name) {
    DWORD size = 0;
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

// The current user's Internet settings: ProxyEnable, ProxyServer (one
// "host:port" for every scheme, or "scheme=host:port" entries split by ';')
// and ProxyOverride (the bypass list).
HttpProxySettings internet_settings_proxies() {
    HttpProxySettings settings;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, INTERNET_SETTINGS, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return settings;
    DWORD enabled = 0, size = sizeof enabled;
    bool on = RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled, &size) == ERROR_SUCCESS &&
              enabled != 0;
    auto server = on ? registry_text(key, L"ProxyServer") : std::nullopt;
    auto bypass = on ? registry_text(key, L"ProxyOverride") : std::nullopt;
    RegCloseKey(key);
    if (!server)
        return settings;
    std::string list = win32::from_wide(*server);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(pos, end - pos);
        pos = end + 1;
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            if (!entry.empty())
                settings.http = settings.https = entry;
            continue;
        }
        std::string scheme = entry.substr(0, equals);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme == "http")
            settings.http = entry.substr(equals + 1);
        else if (scheme == "https")
            settings.https = entry.substr(equals + 1);
    }
    if (bypass)
        settings.no_proxy = win32::from_wide(*bypass);
    return settings;
}

// A proxy setting ("host:port" or "http://host:port/") as WinHTTP takes it.
std::wstring proxy_server_text(const std::string& proxy) {
    std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    auto parsed = parse_http_url(text, host_to_ascii);
    if (auto* url = std::get_if<HttpUrl>(&parsed))
        return win32::to_wide(url->host + ":" + std::to_string(url->port));
    // Left to WinHTTP, which refuses it when the request is sent.
    return win32::to_wide(proxy);
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD info) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::optional<std::uint64_t> parse_length(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t'))
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t length = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9' || length > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return length;
}

bool is_chunked(std::wstring_view encoding) {
    size_t comma = encoding.rfind(L',');
    std::wstring_view last = comma == std::wstring_view::npos ? encoding : encoding.substr(comma + 1);
    while (!last.empty() && (last.front() == L' ' || last.front() == L'\t'))
        last.remove_prefix(1);
    while (!last.empty() && (last.back() == L' ' || last.back() == L'\t'))
        last.remove_suffix(1);
    return CompareStringOrdinal(last.data(), static_cast<int>(last.size()), L"chunked", 7, TRUE) == CSTR_EQUAL;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace win32 {

WinHttpSetOptionFn replace_winhttp_set_option(WinHttpSetOptionFn fn) { return g_set_option.exchange(fn); }

}  // namespace win32

HttpProxySettings proxy_settings_from_env() {
    HttpProxySettings settings = proxy_settings_from(env_var);
    if (settings.http.empty() && settings.https.empty() && settings.no_proxy.empty())
        return internet_settings_proxies();
    return settings;
}

Result<std::string> normalize_http_url(std::string_view url) {
    auto target = PLAT_TRY(parse_target(url));
    return target.text();
}

struct HttpResponse::Impl {
    HttpProxySettings proxies;
    InternetHandle session;
    InternetHandle connection;
    InternetHandle request;

    HttpUrl target;
    std::string shown_url;  // target's text, once the final response is in
    std::optional<HttpUrl> credentials_origin;  // holds the credentials

    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::uint64_t received = 0;
    std::vector<std::byte> buffer;
    bool finished = false;
    std::optional<Error> failure;

    Error request_error() const { return make_error(http_error_text(HttpErrorKind::Request, target.text())); }

    // Sends one hop's request and waits for its headers.
    Result<void> send_hop() {
        request = InternetHandle();
        connection = InternetHandle();
        // One session per hop: the proxy is a session setting (Wine ignores
        // it on a request handle), and each hop makes its own choice.
        const std::string& proxy = target.scheme == "https" ? proxies.https : proxies.http;
        std::wstring proxy_text;
        if (!proxy.empty() && !bypasses_proxy(proxies.no_proxy, target.host))
            proxy_text = proxy_server_text(proxy);
        // No user agent: the request carries only the headers added below.
        session = InternetHandle(WinHttpOpen(nullptr,
                                             proxy_text.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                             proxy_text.empty() ? WINHTTP_NO_PROXY_NAME : proxy_text.c_str(),
                                             WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session)
            return request_error();
        // No time-outs of any kind: 0 waits for ever.
        if (!WinHttpSetTimeouts(session.handle, 0, 0, 0, 0))
            return request_error();
        connection = InternetHandle(WinHttpConnect(session.handle, win32::to_wide(target.bare_host()).c_str(), target.port, 0));
        if (!connection)
            return request_error();
        // The path is already percent-encoded; WinHTTP must not encode it again.
        DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        if (target.scheme == "https")
            flags |= WINHTTP_FLAG_SECURE;
        // A null version is HTTP/1.1; HTTP/2 stays off as long as
        // WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL is not set.
        request = InternetHandle(WinHttpOpenRequest(connection.handle, L"GET", win32::to_wide(target.request_target()).c_str(),
                                                    nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!request)
            return request_error();
        // No connection outlives its hop's session, so keep-alive would only
        // leave idle sockets in WinHTTP's pool.
        DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
                         WINHTTP_DISABLE_KEEP_ALIVE;
        // Unchecked, WinHTTP would follow redirects itself and carry the
        // Authorization header to another origin.
        if (!g_set_option.load()(request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled))
            return request_error();

        std::wstring headers = L"accept: */*\r\n";
        if (credentials_origin && credentials_origin->same_origin(target))
            headers += win32::to_wide("Authorization: " + basic_authorization(credentials_origin->user.value_or(""),
                                                                              credentials_origin->password.value_or(""))) +
                       L"\r\n";
        if (!WinHttpAddRequestHeaders(request.handle, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
            return request_error();
        if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(request.handle, nullptr))
            return request_error();
        return {};
    }

    // Runs hops until the final response's headers are in.
    Result<void> fetch_headers() {
        for (int redirects = 0;; ++redirects) {
            PLAT_TRY(send_hop());
            DWORD code = 0, size = sizeof code;
            if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                     WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
                return request_error();
            status = static_cast<long>(code);
            if (is_followed_redirect(status)) {
                if (auto location = query_header(request.handle, WINHTTP_QUERY_LOCATION)) {
                    auto next = resolve_location(target, win32::from_wide(*location), host_to_ascii);
                    if (next) {
                        auto* url = std::get_if<HttpUrl>(&*next);
                        if (!url || redirects >= MAX_REDIRECTS)
                            return make_error(http_error_text(HttpErrorKind::Redirect, target.text()));
                        target = std::move(*url);
                        continue;
                    }
                    // A Location that does not resolve: this response is the answer.
                }
            }
            break;
        }
        shown_url = target.text();
        auto encoding = query_header(request.handle, WINHTTP_QUERY_TRANSFER_ENCODING);
        if (!encoding || !is_chunked(*encoding))
            if (auto length = query_header(request.handle, WINHTTP_QUERY_CONTENT_LENGTH))
                content_length = parse_length(*length);
        return {};
    }

    // Whether a body was owed that the connection did not bring. Only a
    // declared length can tell: WinHTTP ends a chunked body cut before its
    // last chunk as if it were complete, and does not say which it was.
    bool body_cut_short() const {
        bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
        return !bodiless && content_length && received < *content_length;
    }

    Result<std::optional<std::span<const std::byte>>> fail() {
        finished = true;
        failure = make_error(http_error_text(HttpErrorKind::Body));
        return *failure;
    }

    Result<std::optional<std::span<const std::byte>>> next_chunk() {
        if (finished) {
            if (failure)
                return *failure;
            return std::optional<std::span<const std::byte>>{};
        }
        if (buffer.empty())
            buffer.resize(READ_BUFFER_SIZE);
        DWORD available = 0;
        DWORD wanted = READ_BUFFER_SIZE;
        if (WinHttpQueryDataAvailable(request.handle, &available)) {
            if (available == 0) {
                finished = true;
                if (body_cut_short())
                    return fail();
                return std::optional<std::span<const std::byte>>{};
            }
            if (available < QUERY_CAP)
                wanted = available;
        } else if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || content_length || received != 0) {
            // Wine fails the query with ERROR_INSUFFICIENT_BUFFER on an empty
            // chunked body, and only there; the read below then tells the end.
            return fail();
        }
        if (content_length && *content_length > received)
            wanted = static_cast<DWORD>(std::min<std::uint64_t>(wanted, *content_length - received));
        DWORD read = 0;
        if (!WinHttpReadData(request.handle, buffer.data(), wanted, &read))
            return fail();
        if (read == 0) {
            finished = true;
            if (body_cut_short())
                return fail();
            return std::optional<std::span<const std::byte>>{};
        }
        received += read;
        return std::optional<std::span<const std::byte>>{std::span<const std::byte>(buffer.data(), read)};
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return m_impl->status; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return m_impl->content_length; }
const std::string& HttpResponse::url() const { return m_impl->shown_url; }

Result<std::optional<std::span<const std::byte>>> HttpResponse::next_body_chunk() { return m_impl->next_chunk(); }

Result<HttpResponse> HttpClient::get(std::string_view url) const {
    auto target = PLAT_TRY(parse_target(url));
    auto impl = std::make_unique<HttpResponse::Impl>();
    impl->proxies = m_proxies;
    if (target.has_credentials())
        impl->credentials_origin = target;
    impl->target = std::move(target);
    PLAT_TRY(impl->fetch_headers());
    return HttpResponse(std::move(impl));
}

Result<HttpClient> new_http_client() { return new_http_client(proxy_settings_from_env()); }

Result<HttpClient> new_http_client(HttpProxySettings proxies) { return HttpClient(std::move(proxies)); }

}  // namespace plat
