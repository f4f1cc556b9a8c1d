// URL handling of the HTTP client: what is requested, what error texts name,
// where redirects lead, which hosts skip the proxy, and Basic credentials.
#include "http_common.hpp"

#include <plat/http.hpp>

#include <gtest/gtest.h>

#include <map>

using namespace plat::http_detail;

namespace {

// Stands in for the system's IDN conversion.
std::optional<std::string> fake_to_ascii(std::string_view host) {
    static const std::map<std::string, std::string, std::less<>> known = {{"caf\xc3\xa9.test", "xn--caf-dma.test"}};
    auto found = known.find(host);
    if (found == known.end())
        return std::nullopt;
    return found->second;
}

std::string parsed_text(const std::string& url) {
    auto parsed = parse_http_url(url, fake_to_ascii);
    if (auto* error = std::get_if<UrlError>(&parsed))
        return url_error_text(*error);
    return std::get<HttpUrl>(parsed).text();
}

}  // namespace

// The same table holds for the client of this platform (normalize_http_url)
// and for the portable parser, so both clients request and name the same URL.
TEST(HttpUrl, NormalisedTextAndBuilderErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"HTTP://User:secret@LocalHost:80/a/../b/./c?q=1#frag", "http://localhost/b/c?q=1#frag"},
        {"https://example.test:443/x", "https://example.test/x"},
        {"https://example.test:80/x", "https://example.test:80/x"},
        {"  http://h.test/with space?and space\n", "http://h.test/with%20space?and%20space"},
        {"http://h.test/caf\xc3\xa9", "http://h.test/caf%C3%A9"},
        {"http://h.test/100%25%20done", "http://h.test/100%25%20done"},
        {"http:/h.test/x", "http://h.test/x"},
        {"http://[::1]:8080/v6", "http://[::1]:8080/v6"},
        {"http://h.test/a/b/../../../c/", "http://h.test/c/"},
        {"http://h.test/a/..", "http://h.test/"},
        {"http://h.test?x=1", "http://h.test/?x=1"},
        {"http://h.test/p#f/../g", "http://h.test/p#f/../g"},
        {"http://h.t\test/x\ny", "http://h.test/xy"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"not a url", "builder error"},
        {"", "builder error"},
        {"http://", "builder error"},
        {"127.0.0.1:8080/file", "builder error"},
        {"http://127.0.0.1:99999/", "builder error"},
        {"http://127.0.0.1:8o/", "builder error"},
        {"http://bad host/", "builder error"},
        {std::string("http://127.0.0.1/a\0b", 20), "builder error"},
        {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
        {"file:///etc/hostname", "builder error for url (file:///etc/hostname)"},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(parsed_text(url), expected);
        auto client = plat::normalize_http_url(url);
        EXPECT_EQ(client ? *client : client.error().message, expected);
    }
}

TEST(HttpUrl, NonAsciiHostsGoOutInAsciiForm) {
    EXPECT_EQ(parsed_text("http://CAF\xc3\xa9.test/menu"), "builder error");  // no conversion known
    EXPECT_EQ(parsed_text("http://caf\xc3\xa9.test/menu"), "http://xn--caf-dma.test/menu");
}

TEST(HttpUrl, CredentialsAreTakenOutAndDecoded) {
    struct Case {
        std::string url;
        std::optional<std::string> user, password;
    };
    const std::vector<Case> cases = {
        {"http://us%65r:p%40ss:word@h.test/", "user", "p@ss:word"},
        {"http://solo@h.test/", "solo", std::nullopt},
        {"http://:only@h.test/", "", "only"},
        {"http://h.test/a@b", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_http_url(c.url, fake_to_ascii);
        ASSERT_TRUE(std::holds_alternative<HttpUrl>(parsed));
        const auto& url = std::get<HttpUrl>(parsed);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.password, c.password);
        EXPECT_EQ(url.text().find('@') == std::string::npos, c.url != "http://h.test/a@b");
    }
}

TEST(HttpUrl, LocationsResolveAgainstTheUrlThatSentThem) {
    auto base = std::get<HttpUrl>(parse_http_url("http://u:p@h.test:8080/dir/page?q=1#top", fake_to_ascii));
    struct Case {
        std::string location;
        std::string expected;  // "" for no redirect
    };
    const std::vector<Case> cases = {
        {"/abs/x", "http://h.test:8080/abs/x"},
        {"rel", "http://h.test:8080/dir/rel"},
        {"../up/./x", "http://h.test:8080/up/x"},
        {"?new", "http://h.test:8080/dir/page?new"},
        {"#frag", "http://h.test:8080/dir/page?q=1#frag"},
        {"//other.test/x", "http://other.test/x"},
        {"HTTPS://S.test/", "https://s.test/"},
        {"http://v:w@h.test:8080/same", "http://h.test:8080/same"},
        {" /trimmed ", "http://h.test:8080/trimmed"},
        {"ftp://h.test/file", "builder error for url (ftp://h.test/file)"},
        {"http://h.test:99999/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto resolved = resolve_location(base, c.location, fake_to_ascii);
        if (c.expected.empty()) {
            EXPECT_FALSE(resolved.has_value());
            continue;
        }
        ASSERT_TRUE(resolved.has_value());
        if (auto* error = std::get_if<UrlError>(&*resolved)) {
            EXPECT_EQ(url_error_text(*error), c.expected);
            continue;
        }
        const auto& url = std::get<HttpUrl>(*resolved);
        EXPECT_EQ(url.text(), c.expected);
        // A Location never brings credentials to use.
        EXPECT_FALSE(url.has_credentials());
    }
}

TEST(HttpUrl, NoProxyMatchesHostsAndTheirSubdomains) {
    struct Case {
        std::string list, host;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"", "h.test", false},
        {"*", "anything.test", true},
        {"h.test", "h.test", true},
        {"h.test", "sub.h.test", true},
        {"h.test", "oh.test", false},
        {".h.test", "sub.h.test", true},
        {"*.h.test", "sub.h.test", true},
        {"H.TEST", "h.test", true},
        {"a.test, b.test", "b.test", true},
        {"a.test;b.test", "b.test", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"::1", "[::1]", true},
        {"<local>", "intranet", true},
        {"<local>", "intranet.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list + " / " + c.host);
        EXPECT_EQ(bypasses_proxy(c.list, c.host), c.bypass);
    }
}

TEST(HttpUrl, BasicAuthorizationIsBase64OfUserColonPassword) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"user", "p@ss:word", "Basic dXNlcjpwQHNzOndvcmQ="},
        {"solo", "", "Basic c29sbzo="},
        {"u", "p", "Basic dTpw"},
        {"", "", "Basic Og=="},
    };
    for (const auto& [user, password, expected] : cases)
        EXPECT_EQ(basic_authorization(user, password), expected);
}
