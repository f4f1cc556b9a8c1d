/*
 * Serves the app's bundled assets to the web view under the local scheme, and registers that
 * scheme with the engine. register_schemes hooks serve_local into the web context. For each
 * request, serve_local turns the URI into an asset key with asset_key and tries a fixed list of
 * fallbacks against the asset provider. It picks a content type by sniffing the bytes, or else by
 * the file extension, and hands the body to finish, which answers with status 200 and a matching
 * Content-Type header. When no candidate is found, the request ends with a not-found error.
 */
#include "gtk/gtk_backend.hpp"

#include "acl/url.hpp"
#include "core/gate.hpp"

#include <cstring>

namespace tressal::gtk {

namespace {

std::string_view extension_type(std::string_view path) {
    // Takes everything after the last dot, so a dot in a directory name gives no match: "/a.b/c"
    // yields "b/c" and falls through to application/octet-stream.
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
        {"svg", "image/svg+xml"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
        {"ico", "image/x-icon"},      {"wasm", "application/wasm"},  {"txt", "text/plain"},
        {"woff2", "font/woff2"},      {"woff", "font/woff"},
    };
    // The comparison is exact and case-sensitive, so "PNG" does not match "png".
    for (const auto& [e, type] : types)
        if (e == ext)
            return type;
    return "application/octet-stream";
}

// Formats that announce themselves in their first bytes win over the name.
std::string_view sniffed_type(const std::vector<std::uint8_t>& bytes) {
    // A prefix check that returns false for a body shorter than the magic, so empty or tiny assets
    // never match.
    auto starts = [&](std::string_view magic) {
        return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (starts("\xff\xd8\xff"))
        return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "image/gif";
    // Built with an explicit length because the magic starts with a NUL byte, which a plain
    // literal would treat as the end of the string.
    if (starts(std::string_view("\0asm", 4)))
        return "application/wasm";
    if (starts("%PDF-"))
        return "application/pdf";
    return {};
}

// Example: ".../docs/?x=1" loses the query, the scheme-and-host prefix and the trailing slash,
// giving "/docs"; after decoding, the leading slash is stripped and one is added back, so the key
// is "/docs".
std::string asset_key(std::string_view uri) {
    std::string_view rest = uri;
    rest = rest.substr(0, rest.find_first_of("?#"));
    static const std::string prefix = std::string(LOCAL_SCHEME) + "://" + std::string(LOCAL_HOST);
    if (rest.starts_with(prefix))
        rest.remove_prefix(prefix.size());
    // Only one trailing slash is removed.
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    std::string path = acl::detail::percent_decode(rest);
    // The bare root maps to index.html, so the key is "/index.html".
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);
    return "/" + path;
}

// Always sets the body's full size as the stream length; the caller keeps its own reference to
// body and releases it.
void finish(WebKitURISchemeRequest* request, int status, std::string_view type, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    // The header set replaces the content type given above; pages read it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", std::string(type).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Candidates are tried in order: the key, key + ".html", key + "/index.html", then "/index.html".
// Any path that matches nothing is therefore served the root index. The request fails only when
// there is no provider or the root index is missing too.
void serve_local(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    const AssetProvider* assets = app->context().assets.get();
    std::string key = asset_key(webkit_uri_scheme_request_get_uri(request));
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string served = key;
    if (assets) {
        for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
            bytes = assets->get_asset(candidate);
            if (bytes) {
                // The type comes from the candidate actually served, so "/about" served from
                // "/about.html" is labelled text/html.
                served = candidate;
                break;
            }
        }
    }
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", key.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string_view type = sniffed_type(*bytes);
    if (type.empty())
        type = extension_type(served);
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    finish(request, 200, type, body);
    g_bytes_unref(body);
}

}  // namespace

// The app pointer is stored without a destroy notify and dereferenced on every request, so the app
// must outlive any request the context can still serve.
void register_schemes(GtkApp& app, WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, std::string(LOCAL_SCHEME).c_str(), serve_local, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The local origin is a secure context with normal web permissions.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(LOCAL_SCHEME).c_str());
    // Lets documents on the local scheme take part in CORS requests.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(LOCAL_SCHEME).c_str());
}

}  // namespace tressal::gtk
