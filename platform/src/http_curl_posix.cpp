// HTTP client on libcurl. Each response owns a multi handle with one easy
// handle; the calling thread drives it. The body reaches the caller through a
// one-chunk hand-off: while a chunk waits to be taken, the write callback
// pauses the transfer, so at most one chunk is held here.
//
// Redirects are followed here rather than by libcurl, so that every hop gets
// its own proxy choice, credentials leave with the origin they were given for,
// and the end of the final response's headers is known exactly.
#include <plat/http.hpp>

#include "curl_api.hpp"
#include "http_common.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace plat {

namespace {

constexpr int MAX_REDIRECTS = 10;
// Larger reads than libcurl's 16 KiB default: fewer chunks (and progress
// events) per megabyte on fast links.
constexpr long RECEIVE_BUFFER_SIZE = 256 * 1024;
// Most body bytes one chunk gathers: one full socket read.
constexpr size_t CHUNK_CAPACITY = RECEIVE_BUFFER_SIZE;
// Upper bound of one wait for socket activity; the wait loops, so this is not
// a time-out.
constexpr int POLL_SLICE_MS = 60 * 1000;

Result<void> start_curl() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    if (!load_curl())
        return make_error("the HTTP client could not start: libcurl is not available");
    std::call_once(once, [] { rc = curl().global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        return make_error("the HTTP client could not start");
    return {};
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

struct CurlString {
    char* text = nullptr;
    ~CurlString() { curl().free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    CurlString out;
    if (curl().url_get(url, part, &out.text, flags) != CURLUE_OK || !out.text)
        return std::nullopt;
    return std::string(out.text);
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

struct Credentials {
    std::string user, password;
};

// One parsed request target.
struct Target {
    std::string url;  // normalised, credentials removed
    Origin origin;
    std::optional<Credentials> credentials;
};

struct UrlHandle {
    CURLU* handle = nullptr;
    UrlHandle() : handle(curl().url()) {}
    explicit UrlHandle(CURLU* h) : handle(h) {}
    UrlHandle(UrlHandle&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    UrlHandle& operator=(UrlHandle&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~UrlHandle() { curl().url_cleanup(handle); }
};

// Finishes a parsed URL: checks scheme and host, takes out the credentials
// and produces the normalised text.
Result<Target> finish_target(CURLU* url) {
    Target target;
    auto user = url_part(url, CURLUPART_USER, CURLU_URLDECODE);
    auto password = url_part(url, CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (user || password)
        target.credentials = Credentials{user.value_or(""), password.value_or("")};
    curl().url_set(url, CURLUPART_USER, nullptr, 0);
    curl().url_set(url, CURLUPART_PASSWORD, nullptr, 0);
    curl().url_set(url, CURLUPART_OPTIONS, nullptr, 0);

    auto shown = url_part(url, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    auto host = url_part(url, CURLUPART_HOST);
    if (!host || host->empty()) {
        if (shown)
            return make_error(http_error_text(HttpErrorKind::Builder, *shown));
        return make_error(http_error_text(HttpErrorKind::Builder));
    }
    // Host names compare without case; show them in lower case. Non-ASCII
    // names go out in their punycode form below.
    if (std::all_of(host->begin(), host->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lower = *host;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != *host)
            curl().url_set(url, CURLUPART_HOST, lower.c_str(), 0);
    }
    auto normalised = url_part(url, CURLUPART_URL, CURLU_NO_DEFAULT_PORT | CURLU_PUNYCODE);
    if (!normalised)
        return make_error(http_error_text(HttpErrorKind::Builder));
    auto scheme = url_part(url, CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https")
        return make_error(http_error_text(HttpErrorKind::Builder, *normalised));
    target.url = *normalised;
    target.origin = Origin{scheme, url_part(url, CURLUPART_HOST, CURLU_PUNYCODE).value_or(*host),
                           url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
    return target;
}

Result<Target> parse_target(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return make_error(http_error_text(HttpErrorKind::Builder));
    UrlHandle url;
    if (!url.handle)
        return make_error(http_error_text(HttpErrorKind::Builder));
    std::string prepared = http_detail::prepare_url_text(text);
    if (curl().url_set(url.handle, CURLUPART_URL, prepared.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return make_error(http_error_text(HttpErrorKind::Builder));
    return finish_target(url.handle);
}

// A Location value resolved against the URL that sent it.
std::optional<Result<Target>> resolve_redirect(const std::string& base, std::string_view location) {
    UrlHandle url;
    if (!url.handle || curl().url_set(url.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::string prepared = http_detail::prepare_url_text(location);
    if (prepared.empty() || curl().url_set(url.handle, CURLUPART_URL, prepared.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto target = finish_target(url.handle);
    // A Location carries no credentials of its own to use.
    if (target)
        target->credentials.reset();
    return target;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpProxySettings proxy_settings_from_env() {
    return http_detail::proxy_settings_from([](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

Result<std::string> normalize_http_url(std::string_view url) {
    PLAT_TRY(start_curl());
    auto target = PLAT_TRY(parse_target(url));
    return target.url;
}

struct HttpResponse::Impl {
    enum class Phase { Headers, Redirect, Failed, Body };

    HttpProxySettings proxies;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    curl_slist* proxy_headers = nullptr;
    bool attached = false;

    Target target;
    std::optional<Credentials> credentials;
    Origin credentials_origin;
    int redirects = 0;

    // The header block being received.
    bool in_block = false;
    long block_status = 0;
    std::optional<std::string> block_location;
    std::optional<std::uint64_t> block_length;
    bool block_chunked = false;

    Phase phase = Phase::Headers;
    std::optional<Target> redirect_target;
    std::optional<Error> failure;
    long status = 0;
    std::optional<std::uint64_t> content_length;

    std::vector<std::byte> chunk;
    size_t chunk_size = 0;
    bool chunk_ready = false;      // chunk holds bytes not yet handed out
    bool chunk_handed_out = false;  // the caller holds a view of chunk
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    bool finished = false;  // end of body handed out, or failure reported

    ~Impl() {
        if (multi && easy && attached)
            curl().multi_remove_handle(multi, easy);
        if (easy)
            curl().easy_cleanup(easy);
        if (multi)
            curl().multi_cleanup(multi);
        curl().slist_free_all(request_headers);
        curl().slist_free_all(proxy_headers);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        return static_cast<Impl*>(user)->header_line(std::string_view(data, size * count));
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        return static_cast<Impl*>(user)->body_bytes(data, size * count);
    }

    size_t header_line(std::string_view line) {
        if (phase != Phase::Headers)
            return line.size();  // trailers of the final response
        if (line.starts_with("HTTP/")) {
            in_block = true;
            block_status = 0;
            block_location.reset();
            block_length.reset();
            block_chunked = false;
            size_t space = line.find(' ');
            if (space != std::string_view::npos)
                block_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
            return line.size();
        }
        if (line == "\r\n" || line == "\n")
            return end_of_block(line.size());
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return line.size();
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals(name, "location")) {
            if (!block_location)
                block_location = std::string(value);
        } else if (iequals(name, "content-length")) {
            std::uint64_t length = 0;
            bool valid = !value.empty();
            for (char c : value) {
                if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
                    valid = false;
                    break;
                }
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (valid)
                block_length = length;
        } else if (iequals(name, "transfer-encoding")) {
            std::string_view last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
            if (iequals(trim_ows(last), "chunked"))
                block_chunked = true;
        }
        return line.size();
    }

    size_t end_of_block(size_t length) {
        if (!in_block)
            return length;
        in_block = false;
        if (block_status >= 100 && block_status < 200)
            return length;  // an interim response; the real one follows
        if (is_followed_redirect(block_status) && block_location) {
            auto next = resolve_redirect(target.url, *block_location);
            if (next) {
                if (!*next || redirects >= MAX_REDIRECTS) {
                    failure = Error{http_error_text(HttpErrorKind::Redirect, target.url)};
                    phase = Phase::Failed;
                } else {
                    redirect_target = std::move(next->value());
                    phase = Phase::Redirect;
                }
                return 0;  // stop this hop; its body is not wanted
            }
            // A Location that does not resolve: this response is the answer.
        }
        phase = Phase::Body;
        status = block_status;
        content_length = block_chunked ? std::nullopt : block_length;
        return length;
    }

    // libcurl hands the body over in pieces of at most 16 KiB; the pieces of
    // one socket read are gathered into one chunk. The transfer pauses only
    // when the chunk is full, and libcurl keeps the rest until it resumes.
    size_t body_bytes(const char* data, size_t length) {
        if (phase == Phase::Headers) {
            // Defensive: a body without a header block we recognised.
            phase = Phase::Body;
            curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        }
        if (chunk_size > 0 && chunk_size + length > CHUNK_CAPACITY) {
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (chunk.size() < chunk_size + length)
            chunk.resize(std::max(chunk_size + length, CHUNK_CAPACITY));
        std::memcpy(chunk.data() + chunk_size, data, length);
        chunk_size += length;
        chunk_ready = chunk_size > 0;
        return length;
    }

    Result<void> setup() {
        multi = curl().multi_init();
        easy = curl().easy_init();
        if (!multi || !easy)
            return make_error(http_error_text(HttpErrorKind::Builder));
        request_headers = curl().slist_append(nullptr, "accept: */*");
        proxy_headers = curl().slist_append(nullptr, "Proxy-Connection:");
        if (!request_headers || !proxy_headers)
            return make_error(http_error_text(HttpErrorKind::Builder));

        curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl().easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers);
        curl().easy_setopt(easy, CURLOPT_PROXYHEADER, proxy_headers);
        curl().easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // The body is saved as it arrives: no content decoding.
        curl().easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // No time-outs: libcurl's connect phase otherwise gives up after 300 s.
        curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, LONG_MAX);
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
        curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
        curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
        return {};
    }

    void configure_hop() {
        curl().easy_setopt(easy, CURLOPT_URL, target.url.c_str());
        const std::string& proxy = target.origin.scheme == "https" ? proxies.https : proxies.http;
        // An explicit value (even empty) keeps libcurl from reading the
        // environment itself; the choice was made when the client was made.
        curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        curl().easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
        if (credentials && credentials_origin == target.origin) {
            curl().easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl().easy_setopt(easy, CURLOPT_USERNAME, credentials->user.c_str());
            curl().easy_setopt(easy, CURLOPT_PASSWORD, credentials->password.c_str());
        } else {
            curl().easy_setopt(easy, CURLOPT_USERNAME, nullptr);
            curl().easy_setopt(easy, CURLOPT_PASSWORD, nullptr);
        }
        in_block = false;
        phase = Phase::Headers;
        redirect_target.reset();
        done = false;
        result = CURLE_OK;
    }

    // Drives the transfer until `ready` holds or the transfer has ended.
    // False when the multi interface itself failed.
    template <typename Ready>
    bool drive(Ready ready) {
        for (;;) {
            if (ready() || done)
                return true;
            int running = 0;
            if (curl().multi_perform(multi, &running) != CURLM_OK)
                return false;
            int queued = 0;
            while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (ready() || done)
                return true;
            if (curl().multi_poll(multi, nullptr, 0, POLL_SLICE_MS, nullptr) != CURLM_OK)
                return false;
        }
    }

    // Runs hops until the final response's headers are in.
    Result<void> fetch_headers() {
        for (;;) {
            configure_hop();
            if (curl().multi_add_handle(multi, easy) != CURLM_OK)
                return make_error(http_error_text(HttpErrorKind::Request, target.url));
            attached = true;
            bool driven = drive([this] { return phase == Phase::Body; });
            if (driven && phase == Phase::Body)
                return {};
            curl().multi_remove_handle(multi, easy);
            attached = false;
            if (phase == Phase::Redirect && redirect_target) {
                ++redirects;
                target = std::move(*redirect_target);
                continue;
            }
            if (phase == Phase::Failed && failure)
                return *failure;
            return make_error(http_error_text(HttpErrorKind::Request, target.url));
        }
    }

    Result<std::optional<std::span<const std::byte>>> next_chunk() {
        if (finished) {
            if (failure)
                return *failure;
            return std::optional<std::span<const std::byte>>{};
        }
        if (chunk_handed_out) {
            chunk_handed_out = false;
            chunk_ready = false;
            chunk_size = 0;
        }
        if (paused) {
            paused = false;
            // May hand the held-back bytes to on_body at once.
            curl().easy_pause(easy, CURLPAUSE_CONT);
        }
        bool driven = drive([this] { return chunk_ready; });
        if (chunk_ready) {
            chunk_handed_out = true;
            return std::optional<std::span<const std::byte>>{std::span<const std::byte>(chunk.data(), chunk_size)};
        }
        finished = true;
        if (!driven || result != CURLE_OK) {
            HttpErrorKind kind = result == CURLE_BAD_CONTENT_ENCODING ? HttpErrorKind::Decode : HttpErrorKind::Body;
            failure = Error{http_error_text(kind)};
            return *failure;
        }
        return std::optional<std::span<const std::byte>>{};
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return m_impl->status; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return m_impl->content_length; }
const std::string& HttpResponse::url() const { return m_impl->target.url; }

Result<std::optional<std::span<const std::byte>>> HttpResponse::next_body_chunk() { return m_impl->next_chunk(); }

Result<HttpResponse> HttpClient::get(std::string_view url) const {
    PLAT_TRY(start_curl());
    auto target = PLAT_TRY(parse_target(url));
    auto impl = std::make_unique<HttpResponse::Impl>();
    impl->proxies = m_proxies;
    impl->credentials = target.credentials;
    impl->credentials_origin = target.origin;
    impl->target = std::move(target);
    PLAT_TRY(impl->setup());
    PLAT_TRY(impl->fetch_headers());
    return HttpResponse(std::move(impl));
}

Result<HttpClient> new_http_client() { return new_http_client(proxy_settings_from_env()); }

Result<HttpClient> new_http_client(HttpProxySettings proxies) {
    PLAT_TRY(start_curl());
    return HttpClient(std::move(proxies));
}

}  // namespace plat
