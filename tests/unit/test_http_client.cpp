// The HTTP client against a real server on 127.0.0.1.
#include "http_fetch_support.hpp"
#include "loopback_http_server.hpp"
#include "test_support.hpp"

#include <plat/http.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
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
using fenwo_test::ScopedEnv;

TEST(HttpClient, StatusIsNotAnErrorAndBodyArrivesWhole) {
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "hello, world"},
        {404, "<h1>not here</h1>"},
        {500, std::string("binary\0\xff\x80 body", 15)},
        {200, pattern(3 * 1024 * 1024 + 17)},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.respond(c.status, c.body); });
        Fetched got = fetch(direct_client(), server.url("/file.bin"));
        SCOPED_TRACE(c.status);
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.length, c.body.size());
        EXPECT_TRUE(got.body == c.body);
    }
}

TEST(HttpClient, ChunkedBodyHasNoLength) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        conn.send(HttpConnection::chunk("first part, "));
        conn.send(HttpConnection::chunk("second part"));
        conn.send("0\r\nX-Trailer: yes\r\n\r\n");
    });
    Fetched got = fetch(direct_client(), server.url("/chunked"));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.length, std::nullopt);
    EXPECT_EQ(got.body, "first part, second part");
}

TEST(HttpClient, BodyUntilCloseHasNoLength) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
    });
    Fetched got = fetch(direct_client(), server.url("/"));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.length, std::nullopt);
    EXPECT_EQ(got.body, "until the end");
}

TEST(HttpClient, EmptyBodyEndsAtOnce) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, ""); });
    Fetched got = fetch(direct_client(), server.url("/empty"));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.length, 0u);
    EXPECT_EQ(got.chunks, 0u);
}

TEST(HttpClient, BodyIsKeptAsSentWithoutDecoding) {
    const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
    LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
        conn.respond(200, gzip_bytes, {"Content-Encoding: gzip", "Content-Type: text/plain"});
    });
    Fetched got = fetch(direct_client(), server.url("/hello.txt"));
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.body == gzip_bytes);
}

TEST(HttpClient, InterimResponseIsSkipped) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 100 Continue\r\n\r\n");
        conn.respond(200, "after interim");
    });
    Fetched got = fetch(direct_client(), server.url("/"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "after interim");
}

TEST(HttpClient, ConnectionCutMidBodyFailsAfterTheBytesReceived) {
    struct Case {
        std::string name;
        std::string response;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial body", "partial body"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + HttpConnection::chunk("some") + "10\r\nabc",
         "someabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.send(c.response); });
        Fetched got = fetch(direct_client(), server.url("/cut"));
        EXPECT_EQ(got.error, "request or response body error");
        EXPECT_EQ(got.body, c.received);
    }
}

TEST(HttpClient, RefusedConnectionNamesTheUrl) {
    std::string url = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
    Fetched got = fetch(direct_client(), url);
    EXPECT_EQ(got.error, "error sending request for url (" + url + "/)");
}

TEST(HttpClient, ServerClosingBeforeHeadersIsASendingError) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection&) {});
    Fetched got = fetch(direct_client(), server.url("/nothing"));
    EXPECT_EQ(got.error, "error sending request for url (" + server.url("/nothing") + ")");
}

TEST(HttpClient, UrlsThatCannotBeRequestedAreBuilderErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a url", "builder error"},
        {"", "builder error"},
        {"http://", "builder error"},
        {"127.0.0.1:8080/file", "builder error"},
        {"http://127.0.0.1:99999/", "builder error"},
        {std::string("http://127.0.0.1/a\0b", 20), "builder error"},
        {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
        {"file:///etc/hostname", "builder error for url (file:///etc/hostname)"},
    };
    auto client = direct_client();
    for (const auto& [url, text] : cases) {
        SCOPED_TRACE(url);
        Fetched got = fetch(client, url);
        EXPECT_EQ(got.error, text);
    }
}

TEST(HttpClient, UrlsAreNormalisedWithoutCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"HTTP://User:secret@LocalHost:80/a/../b/./c?q=1#frag", "http://localhost/b/c?q=1#frag"},
        {"https://example.test:443/x", "https://example.test/x"},
        {"  http://h.test/with space?and space\n", "http://h.test/with%20space?and%20space"},
        {"http://h.test/caf\xc3\xa9", "http://h.test/caf%C3%A9"},
        {"http://h.test/100%25%20done", "http://h.test/100%25%20done"},
        {"http:/h.test/x", "http://h.test/x"},
        {"http://[::1]:8080/v6", "http://[::1]:8080/v6"},
    };
    for (const auto& [url, normalised] : cases) {
        auto got = plat::normalize_http_url(url);
        ASSERT_TRUE(got.has_value()) << url << ": " << got.error().message;
        EXPECT_EQ(*got, normalised) << url;
    }
}

TEST(HttpClient, RequestCarriesOnlyHostAcceptAndBasicAuthorization) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "ok"); });
    auto client = direct_client();
    std::string plain = server.url("/path/file.txt?x=1&y=%20#fragment");
    std::string with_user = "http://us%65r:p%40ss:word@127.0.0.1:" + std::to_string(server.port()) + "/secret";
    std::string user_only = "http://solo@127.0.0.1:" + std::to_string(server.port()) + "/solo";
    for (const auto& url : {plain, with_user, user_only})
        EXPECT_FALSE(fetch(client, url).error) << url;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);

    const auto& first = requests[0];
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.target, "/path/file.txt?x=1&y=%20");
    EXPECT_EQ(first.version, "HTTP/1.1");
    EXPECT_EQ(first.header_names(), (std::vector<std::string>{"accept", "host"}));
    EXPECT_EQ(first.header("accept"), "*/*");
    EXPECT_EQ(first.header("host"), "127.0.0.1:" + std::to_string(server.port()));

    // "user:p@ss:word", decoded from the URL, in Base64.
    EXPECT_EQ(requests[1].header_names(), (std::vector<std::string>{"accept", "authorization", "host"}));
    EXPECT_EQ(requests[1].header("authorization"), "Basic dXNlcjpwQHNzOndvcmQ=");
    EXPECT_EQ(requests[1].target, "/secret");
    // A user without a password: "solo:".
    EXPECT_EQ(requests[2].header("authorization"), "Basic c29sbzo=");
}

TEST(HttpClient, CredentialsNeverShowInErrorTexts) {
    std::string port = std::to_string(closed_loopback_port());
    Fetched got = fetch(direct_client(), "http://user:secret@127.0.0.1:" + port + "/x");
    EXPECT_EQ(got.error, "error sending request for url (http://127.0.0.1:" + port + "/x)");
}

TEST(HttpClient, RedirectStatusesNotFollowedAreTheAnswer) {
    LoopbackHttpServer server([](const HttpRequest& request, HttpConnection& conn) {
        if (request.target == "/300")
            conn.respond(300, "choices", {"Location: /elsewhere"});
        else if (request.target == "/no-location")
            conn.respond(302, "nowhere to go");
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
}

TEST(HttpClient, RedirectToAnotherSchemeIsARedirectError) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.respond(302, "", {"Location: ftp://127.0.0.1/file"});
    });
    Fetched got = fetch(direct_client(), server.url("/to-ftp"));
    EXPECT_EQ(got.error, "error following redirect for url (" + server.url("/to-ftp") + ")");
}

TEST(HttpClient, LargeBodyComesInBoundedChunks) {
    const std::string body = pattern(32 * 1024 * 1024);
    LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.respond(200, body); });
    Fetched got = fetch(direct_client(), server.url("/big"));
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.body == body);
    EXPECT_GT(got.chunks, 1u);
    EXPECT_LE(got.largest_chunk, 256u * 1024u);
}

namespace {

using Variables = std::vector<std::pair<const char*, const char*>>;

// Every proxy variable and REQUEST_METHOD unset, then `values` set: for a
// ScopedEnv, which puts them all back after.
Variables without_proxies(const Variables& values) {
    Variables all;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
        all.emplace_back(name, nullptr);
    all.insert(all.end(), values.begin(), values.end());
    return all;
}

}  // namespace

TEST(HttpClient, ProxySettingsFromEnvironment) {
    struct Case {
        std::string name;
        std::vector<std::pair<const char*, const char*>> env;
        plat::HttpProxySettings expected;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, {}},
        {"lower case", {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "a.test"}}, {"h:1", "s:2", "a.test"}},
        {"upper case", {{"HTTP_PROXY", "H:1"}, {"HTTPS_PROXY", "S:2"}, {"NO_PROXY", "b.test"}}, {"H:1", "S:2", "b.test"}},
        {"upper case wins", {{"HTTP_PROXY", "H:1"}, {"http_proxy", "h:1"}}, {"H:1", "", ""}},
        {"empty upper falls to lower", {{"HTTPS_PROXY", ""}, {"https_proxy", "s:2"}}, {"", "s:2", ""}},
        {"all proxy fills gaps", {{"ALL_PROXY", "all:3"}, {"https_proxy", "s:2"}}, {"all:3", "s:2", ""}},
        {"lower all proxy", {{"all_proxy", "all:4"}}, {"all:4", "all:4", ""}},
        {"CGI ignores HTTP_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}}, {"", "", ""}},
        {"CGI keeps http_proxy", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}, {"http_proxy", "h:1"}},
         {"h:1", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env(without_proxies(c.env));
        auto got = plat::proxy_settings_from_env();
        EXPECT_EQ(got.http, c.expected.http);
        EXPECT_EQ(got.https, c.expected.https);
        EXPECT_EQ(got.no_proxy, c.expected.no_proxy);
    }
}

TEST(HttpClient, UpperCaseHttpProxyCarriesTheRequest) {
    LoopbackHttpServer proxy([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "via proxy"); });
    ScopedEnv env(without_proxies({{"HTTP_PROXY", proxy.url("").c_str()}}));
    auto client = plat::new_http_client();
    ASSERT_TRUE(client.has_value());
    Fetched got = fetch(*client, "http://download.fenwo.invalid/file.bin");
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.body, "via proxy");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://download.fenwo.invalid/file.bin");
    EXPECT_EQ(requests[0].header_names(), (std::vector<std::string>{"accept", "host"}));
    EXPECT_EQ(requests[0].header("host"), "download.fenwo.invalid");
}

TEST(HttpClient, NoProxyBypassesTheProxy) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "direct"); });
    std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
    ScopedEnv env(without_proxies({{"http_proxy", dead_proxy.c_str()}, {"NO_PROXY", "127.0.0.1"}}));
    auto client = plat::new_http_client();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(fetch(*client, server.url("/")).body, "direct");
}
