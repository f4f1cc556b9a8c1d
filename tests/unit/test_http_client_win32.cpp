// The WinHTTP client against a real server on 127.0.0.1: what goes out, what
// comes back, redirects, credentials, cut bodies, error texts and the proxy
// choice from the environment and from the user's Internet settings.
#include "http_fetch_support.hpp"
#include "loopback_http_server.hpp"
#include "win32/http_winhttp_win32.hpp"

#include <plat/http.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

using fenwo_test::closed_loopback_port;
using fenwo_test::direct_client;
using fenwo_test::fetch;
using fenwo_test::Fetched;
using fenwo_test::Gate;
using fenwo_test::HttpConnection;
using fenwo_test::HttpRequest;
using fenwo_test::LoopbackHttpServer;
using fenwo_test::pattern;

namespace {

// Sets or (with nullptr) removes variables in the process's UTF-16
// environment for one scope.
class ScopedWideEnv {
public:
    explicit ScopedWideEnv(const std::vector<std::pair<const wchar_t*, const wchar_t*>>& values) {
        for (const auto& [name, value] : values) {
            wchar_t old[4096];
            DWORD length = GetEnvironmentVariableW(name, old, 4096);
            m_saved.emplace_back(name, length ? std::optional<std::wstring>(std::wstring(old, length)) : std::nullopt);
            SetEnvironmentVariableW(name, value);
        }
    }
    ~ScopedWideEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> m_saved;
};

std::vector<std::pair<const wchar_t*, const wchar_t*>> without_proxies(
    std::vector<std::pair<const wchar_t*, const wchar_t*>> values = {}) {
    std::vector<std::pair<const wchar_t*, const wchar_t*>> all;
    for (const wchar_t* name : {L"HTTP_PROXY", L"HTTPS_PROXY", L"ALL_PROXY", L"NO_PROXY", L"REQUEST_METHOD"})
        all.emplace_back(name, nullptr);
    all.insert(all.end(), values.begin(), values.end());
    return all;
}

// The current user's Internet settings replaced for one scope: the proxy
// values written, or (without a server) switched off.
class ScopedInternetSettings {
public:
    ScopedInternetSettings(std::optional<std::wstring> server, std::optional<std::wstring> bypass = std::nullopt) {
        RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"})
            m_saved.push_back(read(name));
        DWORD enable = server ? 1 : 0;
        RegSetValueExW(m_key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
        write_text(L"ProxyServer", server);
        write_text(L"ProxyOverride", bypass);
    }
    ~ScopedInternetSettings() {
        const wchar_t* names[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};
        for (size_t i = 0; i < 3; ++i) {
            if (m_saved[i])
                RegSetValueExW(m_key, names[i], 0, m_saved[i]->type, m_saved[i]->bytes.data(),
                               static_cast<DWORD>(m_saved[i]->bytes.size()));
            else
                RegDeleteValueW(m_key, names[i]);
        }
        RegCloseKey(m_key);
    }

private:
    static constexpr const wchar_t* KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    struct Value {
        DWORD type;
        std::vector<BYTE> bytes;
    };
    std::optional<Value> read(const wchar_t* name) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        Value value{type, std::vector<BYTE>(size)};
        RegQueryValueExW(m_key, name, nullptr, &type, value.bytes.data(), &size);
        return value;
    }
    void write_text(const wchar_t* name, const std::optional<std::wstring>& text) {
        if (!text) {
            RegDeleteValueW(m_key, name);
            return;
        }
        RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                       static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
    }
    HKEY m_key = nullptr;
    std::vector<std::optional<Value>> m_saved;
};

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

TEST(WinHttpClient, BodiesArriveAsSent) {
    struct Case {
        std::string name;
        std::string response;  // raw, after the request
        long status;
        std::optional<std::uint64_t> length;
        std::string body;
    };
    const std::string big = pattern(3 * 1024 * 1024 + 17);
    const std::string binary("binary\0\xff\x80 body", 15);
    const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
    const std::vector<Case> cases = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world", 200, 12, "hello, world"},
        {"error page", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", 404, 9, "not here!"},
        {"binary", "HTTP/1.1 500 Oops\r\nContent-Length: 15\r\n\r\n" + binary, 500, 15, binary},
        {"large", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 200, big.size(), big},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + HttpConnection::chunk("first part, ") +
             HttpConnection::chunk("second part") + "0\r\nX-Trailer: yes\r\n\r\n",
         200, std::nullopt, "first part, second part"},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 200, std::nullopt, "until the end"},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, 0, ""},
        // Wine's WinHTTP fails the availability query on this one.
        {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, std::nullopt, ""},
        {"compressed, kept as sent",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n" + gzip_bytes, 200, 25, gzip_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.send(c.response); });
        Fetched got = fetch(direct_client(), server.url("/file.bin"));
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.url, server.url("/file.bin"));
        EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes";
        EXPECT_EQ(got.chunks == 0, c.body.empty());
    }
}

TEST(WinHttpClient, LargeBodyComesInBoundedChunks) {
    const std::string body = pattern(16 * 1024 * 1024);
    LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.respond(200, body); });
    Fetched got = fetch(direct_client(), server.url("/big"));
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.body == body);
    EXPECT_GT(got.chunks, 1u);
    EXPECT_LE(got.largest_chunk, 64u * 1024u);
}

// Makes the option call that turns WinHTTP's own redirects off fail.
std::atomic<int> s_refused_options{0};

BOOL WINAPI refuse_disable_feature(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    if (option == WINHTTP_OPTION_DISABLE_FEATURE) {
        ++s_refused_options;
        SetLastError(ERROR_INVALID_OPERATION);
        return FALSE;
    }
    return WinHttpSetOption(handle, option, buffer, length);
}

TEST(WinHttpClient, RedirectsLeftOnFailTheRequestBeforeItIsSent) {
    // Regression: the failure went unnoticed, and WinHTTP would then follow a
    // redirect itself with the Authorization header.
    std::atomic<int> requests{0};
    LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
        ++requests;
        conn.respond(200, "never");
    });
    const auto previous = plat::win32::replace_winhttp_set_option(&refuse_disable_feature);
    Fetched got = fetch(direct_client(), server.url("/secret"));
    plat::win32::replace_winhttp_set_option(previous);
    EXPECT_EQ(s_refused_options.load(), 1);
    EXPECT_EQ(got.error, "error sending request for url (" + server.url("/secret") + ")");
    EXPECT_EQ(requests.load(), 0);
}

TEST(WinHttpClient, BodyCutShortOfItsLengthIsABodyError) {
    // WinHTTP itself ends such a body quietly.
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial body");
    });
    Fetched got = fetch(direct_client(), server.url("/cut"));
    EXPECT_EQ(got.error, "request or response body error");
    EXPECT_EQ(got.body, "partial body");
    EXPECT_EQ(got.length, 1000u);
}

// Regression: with keep-alive on, WinHTTP kept the socket of a finished
// download in its pool for 30 s after the response was dropped.
TEST(WinHttpClient, ConnectionClosesWhenTheResponseIsDropped) {
    Gate peer_closed;
    LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
        // No "Connection: close": the server would keep the connection.
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        conn.wait_for_peer_close();
        peer_closed.open();
    });
    Fetched got = fetch(direct_client(), server.url("/keep"));
    EXPECT_EQ(got.body, "done");
    EXPECT_TRUE(peer_closed.wait(std::chrono::seconds(10)));
}

TEST(WinHttpClient, RequestCarriesOnlyHostAcceptAndBasicAuthorization) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "ok"); });
    auto client = direct_client();
    std::string port = std::to_string(server.port());
    const std::vector<std::string> urls = {
        server.url("/path/file.txt?x=1&y=%20#fragment"),
        "http://us%65r:p%40ss:word@127.0.0.1:" + port + "/secret",
        "http://solo@127.0.0.1:" + port + "/solo",
        server.url("/caf\xc3\xa9 au lait"),
    };
    for (const auto& url : urls)
        EXPECT_FALSE(fetch(client, url).error) << url;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), urls.size());

    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.header("accept"), "*/*");
        EXPECT_EQ(request.header("host"), "127.0.0.1:" + port);
        // WinHTTP always adds its own "Connection"; nothing else may be added.
        for (const auto& name : request.header_names())
            EXPECT_TRUE(name == "accept" || name == "host" || name == "authorization" || name == "connection") << name;
    }
    EXPECT_EQ(requests[0].target, "/path/file.txt?x=1&y=%20");
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    // "user:p@ss:word", decoded from the URL, in Base64.
    EXPECT_EQ(requests[1].header("authorization"), "Basic dXNlcjpwQHNzOndvcmQ=");
    EXPECT_EQ(requests[1].target, "/secret");
    // A user without a password: "solo:".
    EXPECT_EQ(requests[2].header("authorization"), "Basic c29sbzo=");
    EXPECT_EQ(requests[3].target, "/caf%C3%A9%20au%20lait");
}

TEST(WinHttpClient, RequestFailuresAndTheirTexts) {
    LoopbackHttpServer silent([](const HttpRequest&, HttpConnection&) {});
    std::string closed = "127.0.0.1:" + std::to_string(closed_loopback_port());
    struct Case {
        std::string url;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"http://" + closed, "error sending request for url (http://" + closed + "/)"},
        // Credentials never show in a text.
        {"http://user:secret@" + closed + "/x", "error sending request for url (http://" + closed + "/x)"},
        {silent.url("/nothing"), "error sending request for url (" + silent.url("/nothing") + ")"},
        {"not a url", "builder error"},
        {"http://127.0.0.1:99999/", "builder error"},
        {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
    };
    auto client = direct_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(fetch(client, c.url).error, c.text);
    }
}

TEST(WinHttpClient, RedirectsThatAreNotFollowed) {
    LoopbackHttpServer server([](const HttpRequest& request, HttpConnection& conn) {
        if (request.target == "/300")
            conn.respond(300, "choices", {"Location: /elsewhere"});
        else if (request.target == "/no-location")
            conn.respond(302, "nowhere to go");
        else if (request.target == "/to-ftp")
            conn.respond(302, "", {"Location: ftp://127.0.0.1/file"});
        else
            conn.respond(200, "elsewhere");
    });
    auto client = direct_client();
    Fetched choices = fetch(client, server.url("/300"));
    EXPECT_EQ(choices.status, 300);
    EXPECT_EQ(choices.body, "choices");
    Fetched nowhere = fetch(client, server.url("/no-location"));
    EXPECT_EQ(nowhere.status, 302);
    EXPECT_EQ(nowhere.body, "nowhere to go");
    Fetched ftp = fetch(client, server.url("/to-ftp"));
    EXPECT_EQ(ftp.error, "error following redirect for url (" + server.url("/to-ftp") + ")");
}

TEST(WinHttpClient, ProxyChoiceFromEnvironmentThenInternetSettings) {
    struct Case {
        std::string name;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> env;
        std::optional<std::wstring> server, bypass;
        plat::HttpProxySettings expected;
    };
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, std::nullopt, std::nullopt, {}},
        {"environment, any letter case", {{L"http_proxy", L"h:1"}, {L"NO_PROXY", L"a.test"}}, L"ignored:9", std::nullopt,
         {"h:1", "", "a.test"}},
        {"all proxy fills gaps", {{L"ALL_PROXY", L"all:3"}, {L"HTTPS_PROXY", L"s:2"}}, std::nullopt, std::nullopt,
         {"all:3", "s:2", ""}},
        {"one server for every scheme", {}, L"p.test:8080", L"<local>;*.corp.test", {"p.test:8080", "p.test:8080", "<local>;*.corp.test"}},
        {"a server per scheme", {}, L"http=h.test:1;https=s.test:2;ftp=f.test:3", std::nullopt, {"h.test:1", "s.test:2", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWideEnv env(without_proxies(c.env));
        ScopedInternetSettings settings(c.server, c.bypass);
        auto got = plat::proxy_settings_from_env();
        EXPECT_EQ(got.http, c.expected.http);
        EXPECT_EQ(got.https, c.expected.https);
        EXPECT_EQ(got.no_proxy, c.expected.no_proxy);
    }
}

TEST(WinHttpClient, ProxiesCarryTheRequestUnlessBypassed) {
    LoopbackHttpServer proxy([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "via proxy"); });
    LoopbackHttpServer direct([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "direct"); });
    std::wstring proxy_address = widen("127.0.0.1:" + std::to_string(proxy.port()));
    std::wstring proxy_url = widen(proxy.url(""));
    struct Case {
        std::string name;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> env;
        std::optional<std::wstring> server, bypass;
        std::string url;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"environment", {{L"HTTP_PROXY", proxy_url.c_str()}}, std::nullopt, std::nullopt,
         "http://download.fenwo.invalid/file.bin", "via proxy"},
        {"Internet settings", {}, proxy_address, std::nullopt, "http://download.fenwo.invalid/file.bin", "via proxy"},
        {"environment NO_PROXY", {{L"HTTP_PROXY", proxy_url.c_str()}, {L"NO_PROXY", L"127.0.0.1"}}, std::nullopt,
         std::nullopt, direct.url("/"), "direct"},
        {"Internet settings bypass", {}, proxy_address, L"localhost;127.0.0.1", direct.url("/"), "direct"},
    };
    size_t proxied = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWideEnv env(without_proxies(c.env));
        ScopedInternetSettings settings(c.server, c.bypass);
        auto client = plat::new_http_client();
        ASSERT_TRUE(client.has_value());
        Fetched got = fetch(*client, c.url);
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.body, c.body);
        if (c.body != "via proxy")
            continue;
        auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), ++proxied);
        // The absolute form; WinHTTP may name the default port.
        const std::string& target = requests.back().target;
        EXPECT_TRUE(target == "http://download.fenwo.invalid/file.bin" || target == "http://download.fenwo.invalid:80/file.bin")
            << target;
        EXPECT_EQ(requests.back().header("host"), "download.fenwo.invalid");
        EXPECT_EQ(requests.back().header("user-agent"), std::nullopt);
    }
}

TEST(WinHttpClient, EachSchemeUsesItsOwnProxy) {
    // The proxy sees the tunnel request of an https URL and refuses it.
    LoopbackHttpServer proxy([](const HttpRequest&, HttpConnection& conn) { conn.respond(502, "no tunnel"); });
    LoopbackHttpServer direct([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "direct"); });
    std::wstring proxy_address = widen("127.0.0.1:" + std::to_string(proxy.port()));
    ScopedWideEnv env(without_proxies({{L"HTTPS_PROXY", proxy_address.c_str()}}));
    ScopedInternetSettings settings(std::nullopt);
    auto client = plat::new_http_client();
    ASSERT_TRUE(client.has_value());

    EXPECT_EQ(fetch(*client, direct.url("/plain")).body, "direct");
    EXPECT_TRUE(proxy.requests().empty());

    Fetched secure = fetch(*client, "https://download.fenwo.invalid/file.bin");
    EXPECT_EQ(secure.error, "error sending request for url (https://download.fenwo.invalid/file.bin)");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, "download.fenwo.invalid:443");
}
